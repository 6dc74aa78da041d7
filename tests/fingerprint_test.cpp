/*
 * Checks the audio fingerprint code from samples to stored index files, mostly through tables of
 * cases with exact expected values. Samples are resampled to 8 kHz, cut into frames, reduced to
 * spectral peaks and paired into marks; two mark lists are then matched into runs, and the frames
 * that no run covers become ad segments. One slow, literal computation of the marks serves as the
 * reference for the fast path, and the streaming path is in turn compared with the fast one. The
 * index tests each work in a temporary folder of their own and look at the files directly as well
 * as through the loaders.
 */
#include <gtest/gtest.h>

#include "support/read_error.h"
#include "fingerprint.h"
#include "fingerprint_stream.h"
#include "support/audio.h"
#include "support/temp_dir.h"
#include "platform/crypto.h"
#include "platform/os.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include <cmath>
#include <complex>
#include <optional>
#include <set>

using namespace quillfen;

namespace quillfen {
// GoogleTest finds PrintTo through the namespace of the argument's type, so these overloads stand
// inside quillfen and not in the anonymous namespace below.
static void PrintTo(const Segment& s, std::ostream* os) { *os << json::write(s); }
namespace fingerprint {
// The members are printed in the order of the brace initialisers in the tables: {0, 59, 5, 60}
// reads as start 0, end 59, offset 5, votes 60.
static void PrintTo(const MatchRun& r, std::ostream* os) {
  *os << "{start " << r.start << ", end " << r.end << ", offset " << r.offset << ", votes " << r.votes << "}";
}
// Mark puts the frame first and the hash second. The marks inside an IndexEntry are the other way
// round, hash first, so the two kinds of braces must not be copied from one to the other.
static void PrintTo(const Mark& m, std::ostream* os) { *os << "{frame " << m.frame << ", hash " << m.hash << "}"; }
}  // namespace fingerprint
}  // namespace quillfen

namespace {

// Goes through the streaming writer, which puts its text into `out`, so the tests see exactly the
// bytes that this serializer produces for one entry.
std::string entry_text(const IndexEntry& e) {
  std::string out;
  json::Writer w(out);
  fingerprint::serialize_index_entry(w, e);
  return out;
}

// Fixes the record type, so that each refusal test is just a text and the message expected for it.
std::string read_error(std::string_view text) { return test::read_error<IndexEntry>(text); }

}  // namespace

// Each entry is checked twice: against its literal text, which fixes the file format, and by
// reading that text back. A whole-number duration keeps its decimal point, so 3600 is written as
// 3600.0.
TEST(IndexEntry, WrittenCompactAndReadBack) {
  const IndexEntry empty{"ep1", 3600, {}};
  EXPECT_EQ(entry_text(empty), R"({"episode_id":"ep1","duration":3600.0,"marks":[]})");
  EXPECT_EQ(json::read<IndexEntry>(entry_text(empty)), empty);
  // The largest 32-bit hash and the largest 64-bit frame. 18446744073709551615 has no exact
  // double, so a reader or writer that went through floating point would fail here.
  const IndexEntry full{"ep2", 12.5, {{4294967295u, 18446744073709551615u}, {0, 7}}};
  EXPECT_EQ(entry_text(full),
            R"({"episode_id":"ep2","duration":12.5,"marks":[[4294967295,18446744073709551615],[0,7]]})");
  EXPECT_EQ(json::read<IndexEntry>(entry_text(full)), full);
  EXPECT_EQ(json::write(std::vector<IndexEntry>{empty, empty}),
            R"([{"episode_id":"ep1","duration":3600.0,"marks":[]},{"episode_id":"ep1","duration":3600.0,"marks":[]}])");
}

// The messages are compared whole, position included. The column is that of the last character
// taken in: in the first text 41 characters run up to and including `[[`, and the ten digits of
// 4294967296 end at column 51.
TEST(IndexEntry, Refusals) {
  EXPECT_EQ(read_error(R"({"episode_id":"e","duration":1,"marks":[[4294967296,0]]})"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 51");
  EXPECT_EQ(read_error(R"({"episode_id":"e","duration":1,"marks":[[1,-2]]})"),
            "invalid value: integer `-2`, expected u64 at line 1 column 45");
  EXPECT_EQ(read_error(R"({"episode_id":"e","duration":1,"marks":[[1]]})"),
            "invalid length 1, expected a tuple of size 2 at line 1 column 43");
  // A missing field is noticed only when the object closes, hence column 31, the closing brace.
  EXPECT_EQ(read_error(R"({"episode_id":"e","duration":1})"), "missing field `marks` at line 1 column 31");
  // An array is read as the record's members by position, so the complaint is about its length and
  // not about its type.
  EXPECT_EQ(read_error(R"(["e",1])"), "invalid length 2, expected struct IndexEntry with 3 elements at line 1 column 7");
}

// ---------------------------------------------------------------------------
// Marks

namespace {

using fingerprint::Mark;
using fingerprint::MatchRun;
using fingerprint::Peak;
// Used for all the calls under test. The reference below writes frame size, hop and pairing zones
// as plain numbers instead, so a change to the standard parameters shows up as a difference.
constexpr auto kParams = fingerprint::kStandardParams;

// The marks as the definition reads, step by step, through the public
// pieces and a plain pairing loop: the reference for compute_marks.
std::vector<Mark> reference_marks(const std::vector<float>& samples, std::uint32_t rate) {
  // Resampling and the magnitudes come from the public functions, which have tests of their own;
  // the framing, the window and the pairing are done here by hand.
  const auto x = fingerprint::resample_to_8k(samples, rate);
  // Less than one full frame gives no marks. The test must come before the frame count, whose
  // unsigned subtraction would wrap around for a shorter signal.
  if (x.size() < 1024) return {};
  std::vector<float> window(1024);
  // A symmetric Hann window: dividing by 1023 and not 1024 makes both ends zero. It is worked out
  // in double and narrowed once at the end, because the marks are compared for equality and not
  // within a tolerance.
  for (int k = 0; k < 1024; ++k) window[k] = static_cast<float>(0.5 * (1 - std::cos(2 * M_PI * k / 1023.0)));
  // Frames start every 512 samples and a tail that does not fill a frame is left out: 1024 to 1535
  // samples give one frame, 1536 give two.
  const std::size_t frames = (x.size() - 1024) / 512 + 1;
  std::vector<float> mags;
  for (std::size_t f = 0; f < frames; ++f) {
    std::vector<float> re(1024), im(1024, 0.0f);
    // Neighbouring frames share half of their samples, since the step of 512 is half the length of
    // 1024.
    for (int k = 0; k < 1024; ++k) re[k] = x[f * 512 + k] * window[k];
    const auto m = fingerprint::fft_magnitudes(re, im);
    // The magnitudes lie end to end, 512 to a frame, so frame f starts at f * 512. frame_peaks
    // expects this flat layout and cuts it up again.
    mags.insert(mags.end(), m.begin(), m.end());
  }
  const auto peaks = fingerprint::frame_peaks(mags, kParams);
  std::vector<Mark> out;
  for (std::size_t f = 0; f < frames; ++f) {
    // These two lists run in parallel: entry i of one is the peak, entry i of the other the frame
    // it was found in.
    std::vector<Peak> targets;
    std::vector<std::size_t> target_frames;
    // Each frame looks ahead into five zones and takes at most one target from each. Relative to f
    // they cover frames 2 to 13, 14 to 25, 26 to 37, 38 to 49 and 50 to 64, the last being 15
    // frames long where the others have 12.
    for (std::size_t z = 0; z < 5; ++z) {
      const std::size_t lo = f + 2 + z * 12;
      // Near the end of the signal the zone is cut at the last frame. It may then end before it
      // begins, in which case the loop below does not run and the zone gives no target.
      const std::size_t hi = std::min(z == 4 ? f + 64 : f + 2 + (z + 1) * 12 - 1, frames - 1);
      std::optional<Peak> best;
      std::size_t best_frame = 0;
      for (std::size_t t = lo; t <= hi && lo <= hi; ++t) {
        // The tie rules matter for equality with compute_marks. Within a frame `>=` lets the later
        // of two equal peaks win, which is the higher bin; between frames `>` keeps the earlier
        // frame.
        std::optional<Peak> in_frame;
        for (const Peak& p : peaks[t])
          if (!in_frame || p.magnitude >= in_frame->magnitude) in_frame = p;
        if (in_frame && (!best || in_frame->magnitude > best->magnitude)) {
          best = in_frame;
          best_frame = t;
        }
      }
      if (best) {
        targets.push_back(*best);
        target_frames.push_back(best_frame);
      }
    }
    // The hash packs three numbers: the anchor's bin in the top 9 bits, the target's bin in the
    // next 9 and the frame distance in the low 14. Anchor bin 10, target bin 20 and distance 5
    // give 83886080 + 327680 + 5 = 84213765. The loop order, anchors by bin and then targets by
    // zone, is the order expected of the result.
    for (const Peak& a : peaks[f])
      for (std::size_t i = 0; i < targets.size(); ++i)
        out.push_back(Mark{f, (a.bin << 23) | ((targets[i].bin << 14) & 0x7fc000u) |
                                  (static_cast<std::uint32_t>(target_frames[i] - f) & 0x3fffu)});
  }
  return out;
}

std::vector<float> concat(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(Fingerprint, ResampleTo8k) {
  // An odd length, so that halving the rate leaves one sample without a partner. On a ramp each
  // value is its own index, so an output value tells which inputs it came from.
  std::vector<float> ramp(2049);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);

  EXPECT_EQ(fingerprint::resample_to_8k(ramp, 8000), ramp);
  // From 16 kHz each pair is averaged: samples 2i and 2i + 1 give 2i + 0.5. The 2049th sample has
  // no partner and is dropped, which leaves 1024.
  const auto pairs = fingerprint::resample_to_8k(ramp, 16000);
  ASSERT_EQ(pairs.size(), 1024u);
  for (std::size_t i = 0; i < pairs.size(); ++i) EXPECT_EQ(pairs[i], static_cast<float>(2 * i) + 0.5f) << i;

  // 441 samples at 44.1 kHz last 10 ms, which is 80 samples at 8 kHz.
  const std::vector<float> cd(ramp.begin(), ramp.begin() + 441);
  const auto picked = fingerprint::resample_to_8k(cd, 44100);
  ASSERT_EQ(picked.size(), 80u);
  // Other rates pick the nearest sample at or before the wanted place, without averaging. The
  // integer division rounds down: output 1 falls on 5.5 and takes sample 5, output 2 takes sample
  // 11.
  for (std::size_t i = 0; i < picked.size(); ++i) EXPECT_EQ(picked[i], static_cast<float>(i * 44100 / 8000)) << i;

  // A rate of 0 must give an empty result before anything is divided by it or scaled with it.
  EXPECT_TRUE(fingerprint::resample_to_8k(ramp, 0).empty());
  EXPECT_TRUE(fingerprint::resample_to_8k({}, 22050).empty());
}

TEST(Fingerprint, FftMagnitudesMatchTheDft) {
  // A fixed seed makes the noise the same on each run; noise has energy in all bins, so an error
  // in any checked bin would show.
  const auto noise = test::white_noise(1024, 99);
  std::vector<float> re = noise, im(1024, 0.0f);
  const auto mags = fingerprint::fft_magnitudes(re, im);
  ASSERT_EQ(mags.size(), 512u);
  // 1024 real samples give 512 magnitudes, bins 0 to 511. The bins checked include both ends and
  // the two around the middle.
  for (std::size_t k : {0u, 1u, 2u, 100u, 255u, 256u, 511u}) {
    std::complex<double> sum = 0;
    // The transform by its definition, summed in double, as a reference that shares no code with
    // the fast one.
    for (std::size_t n = 0; n < 1024; ++n) sum += double(noise[n]) * std::polar(1.0, -2 * M_PI * double(k * n) / 1024);
    EXPECT_NEAR(mags[k], std::abs(sum), 1e-3) << "bin " << k;
  }
  // A pure cosine on bin 5 puts half its energy there (unnormalised: 512).
  std::vector<float> tone(1024), zero(1024, 0.0f);
  for (std::size_t n = 0; n < 1024; ++n) tone[n] = static_cast<float>(std::cos(2 * M_PI * 5 * double(n) / 1024));
  const auto peak = fingerprint::fft_magnitudes(tone, zero);
  EXPECT_NEAR(peak[5], 512.0f, 1e-2);
  // Five whole cycles fit the frame, so nothing leaks into the neighbouring bin.
  EXPECT_NEAR(peak[6], 0.0f, 1e-2);
  // Not a power of two: nothing.
  std::vector<float> odd(1000), odd_im(1000);
  EXPECT_TRUE(fingerprint::fft_magnitudes(odd, odd_im).empty());
}

TEST(Fingerprint, FramePeaks) {
  // Mean of a frame of ones plus a few raised bins stays near 1, so a
  // threshold near 3: the raised bins are the candidates.
  auto frame = [](std::initializer_list<std::pair<std::uint32_t, float>> raised) {
    // The raised bins also lift the mean. In the first case the sum is 505 + 340 = 845, the mean
    // 1.65 and the threshold about 4.95, still below the weakest raised bin of 10. Cases with
    // larger or more numerous raised bins need this sum checked again.
    std::vector<float> m(512, 1.0f);
    for (auto [bin, mag] : raised) m[bin] = mag;
    return m;
  };
  struct Case {
    const char* name;
    std::vector<float> mags;
    std::vector<Peak> want;
  } cases[] = {
      {"seven candidates keep the five strongest, listed by bin",
       frame({{10, 50}, {20, 40}, {30, 90}, {40, 10}, {50, 60}, {60, 70}, {70, 20}}),
       {{10, 50}, {20, 40}, {30, 90}, {50, 60}, {60, 70}}},
      {"equal magnitudes compete in bin order",
       frame({{11, 30}, {12, 30}, {13, 30}, {14, 30}, {15, 30}, {16, 30}, {17, 30}}),
       {{11, 30}, {12, 30}, {13, 30}, {14, 30}, {15, 30}}},
      {"bins 0 and 1 never qualify", frame({{0, 90}, {1, 90}, {2, 90}}), {{2, 90}}},
      {"a bin equal to the threshold is not above it", [] {
         // 511 bins of 509 and one of 1533: mean 511, threshold exactly 1533.
         std::vector<float> m(512, 509.0f);
         // All values are whole and their sum, 261632, is far below 2^24, so float holds it
         // exactly and the bin really equals the threshold. Silence works on the same rule: a
         // magnitude of 0 is not above a threshold of 0.
         m[100] = 1533.0f;
         return m;
       }(), {}},
      {"silence", std::vector<float>(512, 0.0f), {}},
  };
  for (const auto& c : cases) {
    const auto got = fingerprint::frame_peaks(c.mags, kParams);
    // The result has one list per 512 magnitudes, even when that list is empty, so a quiet frame
    // still keeps its place. Asserted because the next line reads element 0.
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0], c.want) << c.name;
  }
  // Several frames, one after another.
  auto two = concat(frame({{9, 80}}), frame({{99, 80}}));
  // Bins count from 0 again in each frame: the second peak is bin 99, not 512 + 99.
  EXPECT_EQ(fingerprint::frame_peaks(two, kParams), (std::vector<std::vector<Peak>>{{{9, 80}}, {{99, 80}}}));
}

// A mark needs an anchor and a target at least two frames later, so a signal needs three frames,
// 2048 samples at 8 kHz, before it can have any. The first three cases fall short of that; silence
// has frames but no peaks, and rate 0 leaves no samples.
TEST(Fingerprint, ComputeMarksEdges) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::uint32_t rate;
  } cases[] = {
      {"1023 samples at 8 kHz", test::white_noise(1023, 1), 8000},
      {"1024 samples at 8 kHz: one frame, no targets", test::white_noise(1024, 1), 8000},
      {"2049 samples at 16 kHz: one frame", test::white_noise(2049, 1), 16000},
      {"silence", std::vector<float>(16000 * 3, 0.0f), 16000},
      {"rate 0", test::white_noise(16000, 1), 0},
  };
  for (const auto& c : cases) EXPECT_TRUE(fingerprint::compute_marks(c.samples, c.rate, kParams).empty()) << c.name;
}

TEST(Fingerprint, ComputeMarksFollowTheDefinition) {
  // White noise at 16 kHz and speech at 22.05 kHz (the picking resampler).
  const auto noise = test::white_noise(16000 * 6 + 777, 4242);
  const auto marks = fingerprint::compute_marks(noise, 16000, kParams);
  // Without a lower bound, two empty lists would compare equal and the test would prove nothing.
  ASSERT_GT(marks.size(), 50u);
  EXPECT_EQ(marks, reference_marks(noise, 16000));
  // Repeated because the result must not depend on how the work happens to be scheduled.
  EXPECT_EQ(marks, fingerprint::compute_marks(noise, 16000, kParams)) << "two runs differ";

  const auto voice = test::speech("Thanks for listening, see you next week on the show.", 22050);
  ASSERT_FALSE(voice.empty());
  const auto spoken = fingerprint::compute_marks(voice, 22050, kParams);
  ASSERT_GT(spoken.size(), 100u);
  EXPECT_EQ(spoken, reference_marks(voice, 22050));

  // Long enough to be shared out over several threads: the marks near each
  // range's edges pair with targets from the next one.
  const auto long_noise = test::white_noise(16000 * 60 * 18, 99);
  // 18 minutes give 8,640,000 samples at 8 kHz and so 16,874 frames.
  const auto long_marks = fingerprint::compute_marks(long_noise, 16000, kParams);
  EXPECT_EQ(long_marks, reference_marks(long_noise, 16000));

  // Properties checked apart from the reference, so that a mistake made in both computations would
  // still show.
  for (const auto* list : {&marks, &spoken}) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      const Mark& m = (*list)[i];
      const std::uint32_t delta = m.hash & 0x3fff;
      // The low 14 bits hold the distance to the target. The five zones reach from 2 to 64 frames
      // ahead, so no other value can occur.
      ASSERT_TRUE(delta >= 2 && delta <= 64) << "mark " << i << " delta " << delta;
      if (i > 0) {
        const Mark& p = (*list)[i - 1];
        // Within a frame only the anchor's bin, the top 9 bits, is in order. One anchor can have
        // up to five marks, which follow the zones and not the size of the hash, so comparing
        // whole hashes would be wrong here.
        ASSERT_TRUE(p.frame < m.frame || (p.frame == m.frame && (p.hash >> 23) <= (m.hash >> 23)))
            << "out of order at " << i;
      }
    }
  }
}

// Fed in pieces of any size, odd ones included, the stream gives the marks
// of the whole signal: pieces that end mid-pair or mid-frame, signals
// shorter than one frame, and ones long enough to be handed to several
// helpers.
TEST(Fingerprint, MarkStreamGivesTheMarksOfTheWhole) {
  // 2049 samples at 16 kHz become 1024, exactly one frame with one sample over.
  const auto short_noise = test::white_noise(2049, 7);
  const auto speech = test::speech("The stream must see exactly what the whole signal holds.", 16000);
  const auto long_noise = test::white_noise(16000 * 60 * 5 + 333, 31);
  struct Case {
    const char* name;
    const std::vector<float>* signal;
    std::size_t piece;  // 0: all at once
  } cases[] = {
      {"shorter than a frame, sample by sample", nullptr, 1},
      {"one frame, in threes", &short_noise, 3},
      {"speech, sample by sample", &speech, 1},
      {"speech, in odd pieces", &speech, 777},
      {"five minutes, in decode-sized pieces", &long_noise, 1 << 19},
      {"five minutes, in odd pieces", &long_noise, 100001},
      {"five minutes, all at once", &long_noise, 0},
  };
  // 1500 samples become 750, less than a frame. The table stands above this line and so marks this
  // signal with a null pointer.
  const std::vector<float> tiny = test::white_noise(1500, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float>& signal = c.signal ? *c.signal : tiny;
    fingerprint::MarkStream stream(kParams);
    // A piece size of 0 in the table becomes the whole signal, so that the step of the loop below
    // is at least 1.
    const std::size_t piece = c.piece ? c.piece : std::max<std::size_t>(signal.size(), 1);
    for (std::size_t at = 0; at < signal.size(); at += piece) {
      // The last piece is cut to what is left, since a subspan past the end would be undefined.
      stream.feed(std::span<const float>(signal).subspan(at, std::min(piece, signal.size() - at)));
    }
    // The marks are collected only here: the end of the signal has to be known before the last
    // frames can be paired with the targets that remain.
    const auto got = stream.finish();
    const auto whole = fingerprint::compute_marks(signal, 16000, kParams);
    // Compared inside EXPECT_TRUE so that a failure prints two counts and not thousands of marks.
    EXPECT_TRUE(got == whole) << got.size() << " marks against " << whole.size();
    if (c.signal == &long_noise) {
      EXPECT_GT(whole.size(), 5000u);
    }
  }
  // Dropped unfinished, it stops its helpers.
  fingerprint::MarkStream abandoned(kParams);
  // finish is not called on this stream, so its destructor runs at the end of the test with a
  // signal fed but not collected.
  abandoned.feed(long_noise);
}

TEST(Fingerprint, WholeFrameShiftMovesEveryMark) {
  const auto noise = test::white_noise(16000 * 8, 7);
  const auto before = fingerprint::compute_marks(noise, 16000, kParams);
  ASSERT_FALSE(before.empty());
  for (std::uint64_t k : {1u, 3u, 10u}) {
    // 1024 samples at 16 kHz are 512 at 8 kHz, exactly one frame step. Putting k times as many in
    // front makes the old frames fall on the same samples again, k frames later, and the hash
    // holds only a distance between frames, so it stays the same.
    const auto shifted = fingerprint::compute_marks(concat(test::white_noise(1024 * k, 555), noise), 16000, kParams);
    std::set<std::pair<std::uint64_t, std::uint32_t>> after;
    for (const Mark& m : shifted) after.emplace(m.frame, m.hash);
    std::size_t missing = 0;
    // Only one direction is checked: the shifted signal has further marks from the noise in front,
    // and these are expected.
    for (const Mark& m : before) missing += !after.contains({m.frame + k, m.hash});
    EXPECT_EQ(missing, 0u) << "shift of " << k << " frames";
    // And the two lists align at offset k over the whole noise.
    const auto runs = fingerprint::match_marks(before, shifted, 45);
    ASSERT_FALSE(runs.empty());
    // An offset is the frame in the second list minus the frame in the first, so a delay in the
    // second is positive.
    EXPECT_EQ(runs.front().offset, static_cast<std::int64_t>(k));
    // Nine tenths and not all, which leaves room for marks whose hash occurs too often in the
    // second list to vote.
    EXPECT_GE(runs.front().votes, before.size() * 9 / 10);
  }
}

// ---------------------------------------------------------------------------
// Matching

namespace {

// One mark per frame in [first, last], hashes `seed` + frame (distinct).
std::vector<Mark> run_of(std::uint64_t first, std::uint64_t last, std::uint32_t seed = 1000) {
  // Frame 3 gets hash 1003 with the default seed. Stretches meant to stay apart need seeds whose
  // ranges do not overlap, or they would vote for each other.
  std::vector<Mark> out;
  for (std::uint64_t f = first; f <= last; ++f) out.push_back(Mark{f, seed + static_cast<std::uint32_t>(f)});
  return out;
}

// The same marks `shift` frames later.
std::vector<Mark> shifted(std::vector<Mark> marks, std::uint64_t shift) {
  // Only the frames move. The hashes stay, so matching the original against the result votes for
  // offset `shift`.
  for (Mark& m : marks) m.frame += shift;
  return marks;
}

std::vector<Mark> join(std::initializer_list<std::vector<Mark>> parts) {
  std::vector<Mark> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One mark at frame 0 in A whose hash B holds `times` times, 100 frames apart.
std::pair<std::vector<Mark>, std::vector<Mark>> common_hash(std::uint64_t times) {
  std::vector<Mark> b;
  // The B marks are 100 frames apart, so each match lands on an offset of its own with a single
  // vote.
  for (std::uint64_t i = 0; i < times; ++i) b.push_back(Mark{i * 100, 77});
  return {{Mark{0, 77}}, b};
}

}  // namespace

TEST(Fingerprint, MatchMarks) {
  const auto sixty = run_of(0, 59);
  // The second stretch of a pair: 60 marks starting `gap` frames after the
  // first one's end, found in B at `offset`, with hashes of their own.
  auto second = [](std::uint64_t gap, std::uint64_t offset, std::uint64_t length = 60) {
    // `gap` is the distance from frame 59 to the next matched frame, not the number of empty
    // frames between them: a gap of 48 starts at frame 107 and, with 60 marks, ends at 166.
    const std::uint64_t start = 59 + gap;
    return std::pair{run_of(start, start + length - 1, 5000), shifted(run_of(start, start + length - 1, 5000), offset)};
  };
  const auto [merge_a, merge_b] = second(48, 12);
  const auto [far_a, far_b] = second(49, 12);
  const auto [drift_a, drift_b] = second(48, 13);
  // 61 marks against the first stretch's 60, so the later offset has strictly more votes and wins.
  // With 60 each, as in the first pair above, the earlier offset 0 is kept.
  const auto [strong_a, strong_b] = second(48, 12, 61);
  const auto [hash16_a, hash16_b] = common_hash(16);
  const auto [hash17_a, hash17_b] = common_hash(17);
  std::vector<MatchRun> sixteen;
  // Sixteen separate runs of one frame and one vote each, expected by rising offset as they all
  // start at frame 0.
  for (std::int64_t i = 0; i < 16; ++i) sixteen.push_back(MatchRun{0, 0, i * 100, 1});

  struct Case {
    const char* name;
    std::vector<Mark> a, b;
    std::uint64_t min_votes;
    std::vector<MatchRun> want;
  } cases[] = {
      {"identical lists", sixty, sixty, 45, {{0, 59, 0, 60}}},
      {"B five frames later", sixty, shifted(sixty, 5), 45, {{0, 59, 5, 60}}},
      {"too few votes", sixty, sixty, 61, {}},
      {"empty A", {}, sixty, 1, {}},
      {"empty B", sixty, {}, 1, {}},
      {"a hash held 16 times in B votes 16 times", hash16_a, hash16_b, 1, sixteen},
      {"a hash held 17 times in B does not vote", hash17_a, hash17_b, 1, {}},
      {"48 frames apart, offsets 0 and 12: merged", join({sixty, merge_a}), join({sixty, merge_b}), 45,
       {{0, 166, 0, 120}}},
      {"the merged run takes the offset of strictly more votes", join({sixty, strong_a}), join({sixty, strong_b}),
       45, {{0, 167, 12, 121}}},
      {"49 frames apart: not merged", join({sixty, far_a}), join({sixty, far_b}), 45,
       {{0, 59, 0, 60}, {108, 167, 12, 60}}},
      {"offsets 0 and 13: not merged", join({sixty, drift_a}), join({sixty, drift_b}), 45,
       {{0, 59, 0, 60}, {107, 166, 13, 60}}},
      // One offset: frames 48 apart stay one stretch, 49 apart are cut.
      {"one offset, a gap of 48 frames", join({sixty, run_of(107, 166)}), join({sixty, run_of(107, 166)}), 45,
       {{0, 166, 0, 120}}},
      {"one offset, a gap of 49 frames", join({sixty, run_of(108, 167)}), join({sixty, run_of(108, 167)}), 45,
       {{0, 59, 0, 60}, {108, 167, 0, 60}}},
      {"a cut-off stretch below the minimum is dropped", join({sixty, run_of(200, 230)}),
       join({sixty, run_of(200, 230)}), 45, {{0, 59, 0, 60}}},
  };
  // The list of runs is compared whole, so the cases also fix the order of the runs and that a
  // merged run adds up the votes of both parts, 60 + 60 = 120.
  for (const auto& c : cases) EXPECT_EQ(fingerprint::match_marks(c.a, c.b, c.min_votes), c.want) << c.name;
  // A list matched against itself (the same span, which walks the index)
  // gives what it gives against a copy of itself.
  for (const auto& c : cases) {
    const std::vector<Mark> copy = c.b;
    EXPECT_EQ(fingerprint::match_marks(c.b, c.b, c.min_votes), fingerprint::match_marks(copy, c.b, c.min_votes))
        << c.name;
  }

  // Order within A does not matter: each offset's frames are sorted.
  auto reversed = sixty;
  // The frames now fall from 59 to 0, and the run must still come out as 0 to 59.
  std::reverse(reversed.begin(), reversed.end());
  EXPECT_EQ(fingerprint::match_marks(reversed, sixty, 45), (std::vector<MatchRun>{{0, 59, 0, 60}}));
  // Offsets far apart (frames from a damaged file) take the other grouping.
  const std::vector<Mark> far = join({sixty, shifted(run_of(0, 59, 9000), 1ull << 40)});
  // Both stretches match at offset 0, but the gap between them is far above 48 frames, so they
  // stay two runs.
  EXPECT_EQ(fingerprint::match_marks(far, far, 45),
            (std::vector<MatchRun>{{0, 59, 0, 60}, {1ll << 40, (1ll << 40) + 59, 0, 60}}));
  // A list long enough for several threads gives the runs that the other
  // grouping gives: one mark far away (voting alone) sends the same list
  // there.
  std::vector<Mark> many;
  // A simple generator with a fixed start, so the list is the same on each platform and run.
  std::uint32_t state = 12345;
  // 150,000 frames of five marks make 750,000 marks over 2^20 possible hashes, less than one per
  // hash on average. Few hashes therefore reach the limit of 16, and chance matches stay thinly
  // spread over the offsets.
  for (std::uint64_t f = 0; f < 150'000; ++f) {
    for (int i = 0; i < 5; ++i) {
      state = state * 1664525u + 1013904223u;
      many.push_back(Mark{f, (state >> 8) & 0xfffffu});
    }
  }
  // With five marks to a frame, index 5000 is frame 1000 and index 250,000 is frame 50,000;
  // copying 5000 hashes repeats 1000 frames.
  for (std::size_t i = 0; i < 5000; ++i) many[250'000 + i].hash = many[5000 + i].hash;  // frames 1000.. again at 50000..
  auto with_far = many;
  // This hash lies above 0xfffff, the largest that the loop can make, so the mark matches only
  // itself. Its one vote is below the minimum of 45 and adds no run.
  with_far.push_back(Mark{1ull << 40, 0xabcdefu});
  const auto many_runs = fingerprint::match_marks(many, many, 45);
  EXPECT_EQ(many_runs, fingerprint::match_marks(with_far, with_far, 45));
  const std::vector<Mark> many_copy = many;
  EXPECT_EQ(many_runs, fingerprint::match_marks(many_copy, many, 45));
  // Frames 50,000 to 50,999 are found again at 1000 to 1999, so their offset is 1000 - 50,000 =
  // -49,000. Without this check two equal but wrong lists would pass.
  EXPECT_TRUE(std::any_of(many_runs.begin(), many_runs.end(), [](const MatchRun& r) {
    return r.offset == -49'000 && r.start == 50'000 && r.end == 50'999;
  })) << many_runs.size();

  // Frames past 32 bits are held whole.
  const auto high = shifted(join({sixty, merge_a}), 1ull << 33);
  // 2^33 cut to 32 bits would be 0, and the run would come back as frames 0 to 166.
  EXPECT_EQ(fingerprint::match_marks(high, shifted(join({sixty, merge_b}), 1ull << 33), 45),
            (std::vector<MatchRun>{{1ll << 33, (1ll << 33) + 166, 0, 120}}));
}

TEST(Fingerprint, SelfDifference) {
  // Subject and reference share the marks of `shared` frame ranges.
  auto shared = [](std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> ranges) {
    // The hash follows from the frame, so ranges that do not overlap share no hashes.
    std::vector<Mark> out;
    for (auto [first, last] : ranges) {
      const auto r = run_of(first, last);
      out.insert(out.end(), r.begin(), r.end());
    }
    return out;
  };
  using segments::Kind;
  // The expected segments differ in kind and times; source and the last value are the same for
  // all. Times are written as frame * 0.064, since one step of 512 samples at 8 kHz lasts 0.064 s.
  auto ad = [](Kind kind, double start, double end) {
    return Segment{kind, segments::Source::self_alignment, start, end, 0.85};
  };
  const std::uint64_t hour = 56250;  // frames of 3600 s
  // The limits in frames: a gap counts from 5 s on (78 frames are 4.992 s, 79 are 5.056 s); one
  // that starts by 120 s, frame 1875, is a pre-roll; one that ends in the last 120 s, from frame
  // 54375 of an hour, is a post-roll. Pre-roll is decided first: the 300 s case starts at 3.84 s
  // and ends at 299.968 s, which fits both.
  struct Case {
    const char* name;
    std::vector<Mark> marks;
    double duration;
    std::vector<Segment> want;
  } cases[] = {
      {"59 votes in all: nothing", shared({{0, 58}}), 300, {}},
      {"60 votes: the rest is a gap", shared({{0, 59}}), 300, {ad(Kind::ad_pre_roll, 60 * 0.064, 4687 * 0.064)}},
      {"a gap of 78 frames is not reported", shared({{0, 99}, {178, 277}}), 278 * 0.064, {}},
      {"a gap of 79 frames is", shared({{0, 99}, {179, 278}}), 279 * 0.064,
       {ad(Kind::ad_pre_roll, 100 * 0.064, 179 * 0.064)}},
      {"matching from frame 2000 on", shared({{2000, 4687}}), 300, {ad(Kind::ad_pre_roll, 0, 128)}},
      {"a gap from frame 1875 is a pre-roll", shared({{0, 1874}, {2375, hour}}), 3600,
       {ad(Kind::ad_pre_roll, 1875 * 0.064, 2375 * 0.064)}},
      {"from frame 1876 a mid-roll", shared({{0, 1875}, {2376, hour}}), 3600,
       {ad(Kind::ad_mid_roll, 1876 * 0.064, 2376 * 0.064)}},
      {"ending at frame 54375 a post-roll", shared({{0, 49999}, {54375, hour}}), 3600,
       {ad(Kind::ad_post_roll, 50000 * 0.064, 54375 * 0.064)}},
      {"ending at frame 54374 a mid-roll", shared({{0, 49999}, {54374, hour}}), 3600,
       {ad(Kind::ad_mid_roll, 50000 * 0.064, 54374 * 0.064)}},
      {"a gap's end is cut at the duration", shared({{0, 99}, {300, 399}}), 10,
       {ad(Kind::ad_pre_roll, 100 * 0.064, 10)}},
      {"a duration that is not a number ends at frame 0", shared({{0, 999}}), std::nan(""), {}},
  };
  // The same list on both sides makes the matched frames exactly the ranges given, so the gaps
  // between them, and up to the duration, are what is left to report.
  for (const auto& c : cases) EXPECT_EQ(fingerprint::self_difference(c.marks, c.marks, c.duration), c.want) << c.name;

  // The subject is list A: its own frames are reported, not the reference's.
  const auto reference = run_of(0, 999);
  // The second half moves 200 frames later, so the subject has its own frames 500 to 699 without a
  // partner, while the reference has no gap at all.
  const auto subject = join({run_of(0, 499), shifted(run_of(500, 999), 200)});
  EXPECT_EQ(fingerprint::self_difference(reference, subject, 1200 * 0.064),
            (std::vector<Segment>{ad(Kind::ad_pre_roll, 500 * 0.064, 700 * 0.064)}));
}

TEST(Fingerprint, SelfDifferenceOfSpeechWithAnInsertedAd) {
  const auto show = test::speech(
      "Welcome back to the program. Today we talk about gardens, rivers and the long history of bread. "
      "Our guest has baked for thirty years and knows every kind of flour there is.");
  const auto ad = test::speech("This episode is brought to you by Acme mattresses. Sleep better tonight, wake up rested, "
      "and save twenty percent on your first order at acme dot example.", 16000,
                               "en-us");
  ASSERT_FALSE(show.empty());
  ASSERT_FALSE(ad.empty());
  // 64,333 samples are about 4.02 s. The show has to be longer than that, because the copies below
  // split it at this point.
  const std::size_t cut = 16000 * 4 + 333;  // not on a frame boundary
  std::vector<float> with_ad(show.begin(), show.begin() + cut);
  with_ad.insert(with_ad.end(), ad.begin(), ad.end());
  with_ad.insert(with_ad.end(), show.begin() + cut, show.end());

  const auto reference = fingerprint::compute_marks(show, 16000, kParams);
  const auto subject = fingerprint::compute_marks(with_ad, 16000, kParams);
  const double duration = with_ad.size() / 16000.0;
  const auto spans = fingerprint::self_difference(reference, subject, duration);
  // Asserted, as the lines below read the first span.
  ASSERT_EQ(spans.size(), 1u) << "one inserted ad";
  const double ad_start = cut / 16000.0, ad_end = ad_start + ad.size() / 16000.0;
  // A pre-roll because the ad starts about 4 s in, well within the first 120 s.
  EXPECT_EQ(spans[0].kind, segments::Kind::ad_pre_roll);
  // The edges come from the matched marks and not from the samples, so they are only near the
  // splice; 1.5 s is about 23 frames.
  EXPECT_NEAR(spans[0].start_time, ad_start, 1.5);
  EXPECT_NEAR(spans[0].end_time, ad_end, 1.5);
  // The clean download lacks nothing of the one with the ad.
  EXPECT_TRUE(fingerprint::self_difference(subject, reference, show.size() / 16000.0).empty());
}

TEST(Fingerprint, SampleMarks) {
  std::vector<Mark> marks;
  // 20 marks a frame over 4000 frames. Multiplying by an odd number modulo 2^32 maps different i
  // to different hashes, so the set of hashes below loses none.
  for (std::uint32_t i = 0; i < 80000; ++i) marks.push_back(Mark{i / 20, i * 2654435761u});
  EXPECT_EQ(fingerprint::sample_marks(marks, 1), marks);
  const auto eighth = fingerprint::sample_marks(marks, 8);
  // One in eight of 80,000 is 10,000. The choice depends on the hash, so the count is near that
  // and not exact.
  EXPECT_NEAR(static_cast<double>(eighth.size()), 10000.0, 400.0);
  // Chosen by hash alone and kept in order: the same hash is kept at any
  // frame, and every kept mark is also kept by a divisor of n.
  EXPECT_TRUE(std::is_sorted(eighth.begin(), eighth.end(), [](auto& x, auto& y) { return x.frame < y.frame; }));
  const auto quarter = fingerprint::sample_marks(marks, 4);
  std::set<std::uint32_t> kept4;
  for (const Mark& m : quarter) kept4.insert(m.hash);
  // A mark is kept when its mixed hash is divisible by n, and what 8 divides 4 divides too. Lists
  // sampled at 4 and at 8 can therefore still be matched against each other.
  for (const Mark& m : eighth) EXPECT_TRUE(kept4.contains(m.hash));
  // Hashes whose mixed values are known: 0 → 0 (kept by every n),
  // 1 → 0x688990c0 (divisible by 64, not 128), 0xdeadbeef → 0xe628c683 (odd).
  const std::vector<Mark> known{{0, 0u}, {1, 1u}, {2, 0xdeadbeefu}};
  EXPECT_EQ(fingerprint::sample_marks(known, 64), (std::vector<Mark>{{0, 0u}, {1, 1u}}));
  EXPECT_EQ(fingerprint::sample_marks(known, 128), (std::vector<Mark>{{0, 0u}}));
  EXPECT_EQ(fingerprint::sample_marks(known, 2), (std::vector<Mark>{{0, 0u}, {1, 1u}}));
}

// Between the two lengths a difference of 1 is still a no and 1.5 a yes; from the feed's length 5
// is a no and 6 a yes. Either is enough: with 1800, 1810 and 1805 the feed is only 5 away, and the
// 10 between the two decides. A feed of 0 counts as no figure, otherwise 1800.5 against 0 would be
// a yes.
TEST(Fingerprint, ShouldSelfDifference) {
  struct Case {
    double primary, secondary;
    std::optional<double> feed;
    bool want;
  } cases[] = {
      {1800, 1790, std::nullopt, true},  {1800, 1800.5, 1802, false}, {1800, 1801, std::nullopt, false},
      {1800, 1801.5, std::nullopt, true}, {1800, 1800, 1806, true},    {1800, 1810, 1805, true},
      {1800, 1800.5, 0, false},          {1800, 1790, -1, true},       {1800, 1800, 1805, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fingerprint::should_self_difference(c.primary, c.secondary, c.feed), c.want)
        << c.primary << " " << c.secondary << " " << (c.feed ? std::to_string(*c.feed) : "none");
}

// ---------------------------------------------------------------------------
// Index and pool files

namespace {

// The mark is hash first, then frame 3. Passing another hash lets a test tell a new entry from an
// older one with the same id.
IndexEntry entry_of(const std::string& id, std::uint32_t hash = 1) { return IndexEntry{id, 60.5, {{hash, 3}}}; }

std::vector<std::string> ids(const std::vector<IndexEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.episode_id);
  return out;
}

// Sorted because a directory is listed in no fixed order.
std::vector<std::string> files_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& f : std::filesystem::directory_iterator(dir)) out.push_back(f.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Reads the pool file itself, since load_cross_show_pool leaves out the asking show and returns
// entries without their keys.
std::vector<std::string> pool_keys(const std::filesystem::path& work) {
  std::vector<std::string> out;
  for (const auto& [key, entry] : json::read<fingerprint::Pool>(test::read_file(work / "fingerprints" / "_cross_show_pool.json")).by_show)
    out.push_back(key);
  return out;
}

}  // namespace

TEST(FingerprintIndex, ShowKey) {
  // Space is trimmed at both ends, letters are lowered, and each other character that is no letter
  // or decimal digit becomes one "-", with runs kept: "№ 5" gives two dashes and the 5. A name
  // with nothing left gets the common key unknown-show. As "_" turns into "-", no show's file can
  // take the name of the pool file. The literal with \xff is split because the escape would
  // otherwise swallow the b as a hex digit.
  const std::pair<const char*, const char*> cases[] = {
      {"  The Daily Show! ", "the-daily-show-"},
      {"", "unknown-show"},
      {" \t\u3000 ", "unknown-show"},
      {"Café", "café"},
      {"№ 5", "--5"},
      {"a__b..c", "a--b--c"},
      {"ΑΘΗΝΑ 2024", "αθηνα-2024"},
      {"日本語ラジオ", "日本語ラジオ"},
      {"٣ digits", "٣-digits"},        // Arabic-Indic digit: Nd
      {"x²", "x-"},                     // superscript two: No, not Nd
      {"_cross_show_pool", "-cross-show-pool"},
      {"a\xff" "b", "a-b"},             // ill-formed byte
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(fingerprint::show_key(name), key) << name;
}

TEST(FingerprintIndex, ShowIndexPath) {
  // This folder need not exist, since the function only puts a path together.
  const std::filesystem::path work = "/w";
  EXPECT_EQ(fingerprint::show_index_path(work, "The Daily Show!"), "/w/fingerprints/the-daily-show-.json");
  // 200 bytes is the longest key that is used whole.
  EXPECT_EQ(fingerprint::show_index_path(work, std::string(200, 'a')),
            "/w/fingerprints/" + std::string(200, 'a') + ".json");
  // Longer keys: a prefix, "-" and the key's SHA-256; distinct long titles
  // stay distinct, and a multi-byte character is never cut.
  for (const std::string& title : {std::string(201, 'a'), std::string(5000, 'b'), std::string(150, 'c') + "éééééééééééééééééééééééééééééééééééééééééééééééééé"}) {
    const auto name = fingerprint::show_index_path(work, title).filename().string();
    // 200 bytes plus the five of ".json", the same limit as for a key used whole.
    EXPECT_LE(name.size(), 205u) << title;
    // The fixed ending is 1 + 64 + 5 = 70 bytes: the dash, the hash in hex and the extension. The
    // hash is taken over the full key, not over the prefix.
    EXPECT_EQ(name.substr(name.size() - 70), "-" + crypto::sha256_hex(fingerprint::show_key(title)) + ".json");
    EXPECT_TRUE(os::is_valid_utf8(name)) << name;
  }
  // Both keys begin with the same letters, so only the hash keeps the files apart.
  EXPECT_NE(fingerprint::show_index_path(work, std::string(300, 'a')),
            fingerprint::show_index_path(work, std::string(301, 'a')));
}

TEST(FingerprintIndex, ShowIndexRollsAndReplaces) {
  test::TempDir work;
  // One more than the 20 entries an index holds, so ep1 drops out.
  for (int i = 1; i <= 21; ++i) fingerprint::record_episode(work.path(), "The Daily Show!", entry_of("ep" + std::to_string(i)));
  const auto file = work / "fingerprints" / "the-daily-show-.json";
  const std::string text = test::read_file(file);
  // rfind with position 0 can match only at the start, so this is a test for a prefix.
  EXPECT_EQ(text.rfind(R"([{"episode_id":"ep2","duration":60.5,"marks":[[1,3]]},{"episode_id":"ep3")", 0), 0u)
      << "compact, oldest first: " << text.substr(0, 100);
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
  std::vector<std::string> want;
  for (int i = 2; i <= 21; ++i) want.push_back("ep" + std::to_string(i));
  // Loaded under another spelling, which trims and lowers to the same key and so finds the same
  // file.
  EXPECT_EQ(ids(fingerprint::load_show_index(work.path(), " the daily show! ")), want);

  // Re-recording an episode replaces its entry and moves it to the end.
  fingerprint::record_episode(work.path(), "The Daily Show!", entry_of("ep5", 99));
  const auto index = fingerprint::load_show_index(work.path(), "The Daily Show!");
  // Still 20 with ep2 in front: the old ep5 goes before the new one is added, so the index does
  // not overflow and no other episode is pushed out.
  ASSERT_EQ(index.size(), 20u);
  EXPECT_EQ(index.back(), entry_of("ep5", 99));
  EXPECT_EQ(std::count_if(index.begin(), index.end(), [](auto& e) { return e.episode_id == "ep5"; }), 1);
  EXPECT_EQ(index.front().episode_id, "ep2");

  EXPECT_EQ(files_in(work / "fingerprints"), (std::vector<std::string>{"_cross_show_pool.json", "the-daily-show-.json"}))
      << "no .tmp stays";
  // The pool holds one entry per show, the one recorded last, here ep5 with its new hash 99.
  EXPECT_EQ(test::read_file(work / "fingerprints" / "_cross_show_pool.json"),
            R"({"by_show":{"the-daily-show-":{"episode_id":"ep5","duration":60.5,"marks":[[99,3]]}}})");
}

TEST(FingerprintIndex, PoolKeepsTwelveShows) {
  test::TempDir work;
  // Shows b to m fill the pool and leave "a" free as a key that sorts before all of them.
  for (char c = 'b'; c < 'b' + 12; ++c) fingerprint::record_episode(work.path(), std::string(1, c), entry_of(std::string(1, c)));
  const std::vector<std::string> twelve{"b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m"};
  EXPECT_EQ(pool_keys(work.path()), twelve);

  // A 13th key that sorts first is removed again at once.
  fingerprint::record_episode(work.path(), "a", entry_of("a"));
  // The pool drops its first key in sort order, not its oldest entry, so the newcomer "a" is the
  // one to go.
  EXPECT_EQ(pool_keys(work.path()), twelve);
  EXPECT_EQ(ids(fingerprint::load_show_index(work.path(), "a")), std::vector<std::string>{"a"}) << "the index keeps it";
  // A new episode of a pooled show replaces its entry and evicts nothing.
  fingerprint::record_episode(work.path(), "b", entry_of("b2"));
  EXPECT_EQ(pool_keys(work.path()), twelve);
  // A 13th key sorting later evicts the first key.
  fingerprint::record_episode(work.path(), "z", entry_of("z"));
  EXPECT_EQ(pool_keys(work.path()), (std::vector<std::string>{"c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "z"}));

  // The pool as a show sees it: every other show, in key order.
  const auto others = fingerprint::load_cross_show_pool(work.path(), "Z ");
  // "Z " becomes the key z, so the show's own entry is left out and 11 of the 12 remain.
  EXPECT_EQ(ids(others), (std::vector<std::string>{"c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m"}));
  EXPECT_EQ(fingerprint::load_cross_show_pool(work.path(), "new show").size(), 12u);
}

TEST(FingerprintIndex, DamagedFilesLoadAsEmpty) {
  test::TempDir work;
  const auto dir = work / "fingerprints";
  std::filesystem::create_directories(dir);
  // A good entry stands beside each damaged one, which shows that a single bad entry empties the
  // whole file and is not merely skipped.
  const std::string valid_entry = R"({"episode_id":"e","duration":1,"marks":[[1,2]]})";
  // Each damaged entry as the show index's element and as a pool entry.
  const std::pair<const char*, std::string> cases[] = {
      {"invalid JSON", "{\"episode_id\":"},
      {"a hash of 2^32", R"({"episode_id":"e","duration":1,"marks":[[4294967296,0]]})"},
      {"a negative frame", R"({"episode_id":"e","duration":1,"marks":[[1,-1]]})"},
      {"a mark of three numbers", R"({"episode_id":"e","duration":1,"marks":[[1,2,3]]})"},
      {"a missing key", R"({"episode_id":"e","marks":[]})"},
  };
  for (const auto& [name, text] : cases) {
    test::write_file(dir / "show.json", "[" + valid_entry + "," + text + "]");
    EXPECT_TRUE(fingerprint::load_show_index(work.path(), "Show").empty()) << name;
    test::write_file(dir / "_cross_show_pool.json", "{\"by_show\":{\"one\":" + valid_entry + ",\"two\":" + text + "}}");
    EXPECT_TRUE(fingerprint::load_cross_show_pool(work.path(), "Show").empty()) << name;
  }
  // Valid JSON of the wrong shape must be treated like broken JSON.
  test::write_file(dir / "show.json", valid_entry);
  EXPECT_TRUE(fingerprint::load_show_index(work.path(), "Show").empty()) << "an object, not an array";
  test::write_file(dir / "_cross_show_pool.json", "{\"shows\":{}}");
  EXPECT_TRUE(fingerprint::load_cross_show_pool(work.path(), "Show").empty()) << "no by_show";
  // Keys outside the records are skipped.
  test::write_file(dir / "show.json", R"([{"episode_id":"e","extra":[1],"duration":1,"marks":[[1,2]]}])");
  // The frame comes second in the stored pair, so [1,2] is hash 1 at frame 2.
  EXPECT_EQ(fingerprint::load_show_index(work.path(), "show"), (std::vector<IndexEntry>{{"e", 1, {{1, 2}}}}));
  // The next recording starts a damaged file afresh.
  test::write_file(dir / "show.json", "[{");
  test::write_file(dir / "_cross_show_pool.json", "{");
  // Recording loads the old files first. As both load as empty, the new entry becomes their only
  // content.
  fingerprint::record_episode(work.path(), "show", entry_of("new"));
  EXPECT_EQ(ids(fingerprint::load_show_index(work.path(), "show")), std::vector<std::string>{"new"});
  EXPECT_EQ(pool_keys(work.path()), std::vector<std::string>{"show"});
  // Nothing at all: empty, and no folder made by loading.
  test::TempDir fresh;
  EXPECT_TRUE(fingerprint::load_show_index(fresh.path(), "show").empty());
  EXPECT_TRUE(fingerprint::load_cross_show_pool(fresh.path(), "show").empty());
  // Looking up a show that has no recordings must leave the work folder as it was.
  EXPECT_FALSE(std::filesystem::exists(fresh / "fingerprints"));
}

TEST(FingerprintIndex, FailedStepsAreReported) {
  test::TempDir work;
  // The folder cannot be made: a file is in its way.
  test::write_file(work / "fingerprints", "");
  try {
    fingerprint::record_episode(work.path(), "show", entry_of("e"));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    // Only the step and the path are compared; the rest of the message is left open. The step's
    // name tells which part of the recording failed.
    EXPECT_EQ(std::string(e.what()).rfind("creating " + (work / "fingerprints").string(), 0), 0u) << e.what();
  }
  // The file has to go before the next part, which needs a real folder of this name.
  std::filesystem::remove(work / "fingerprints");

  // The index cannot be written (a folder holds its name): the pool stays.
  fingerprint::record_episode(work.path(), "other", entry_of("o"));
  const std::string pool_before = test::read_file(work / "fingerprints" / "_cross_show_pool.json");
  // A folder with something in it cannot be replaced by a file, so writing the index fails even
  // for a user whom file permissions would not stop.
  std::filesystem::create_directories(work / "fingerprints" / "show.json" / "x");
  try {
    fingerprint::record_episode(work.path(), "show", entry_of("e"));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("writing " + (work / "fingerprints" / "show.json").string(), 0), 0u)
        << e.what();
  }
  // The index is written before the pool, so when the first step fails the pool still holds
  // exactly its old bytes.
  EXPECT_EQ(test::read_file(work / "fingerprints" / "_cross_show_pool.json"), pool_before);
}

TEST(FingerprintIndex, ConcurrentRecordingsLoseNothing) {
  test::TempDir work;
  std::vector<std::thread> threads;
  // Four threads with five episodes each make 20 entries per show, exactly what an index holds. A
  // lost update would therefore show as a smaller count, and no entry drops out for age.
  for (const std::string show : {"Show One", "Show Two"})
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&work, show, t] {
        // The ids hold show, thread and round, so no two recordings replace each other. The thread
        // has its own copies of `show` and `t`, which change while it runs.
        for (int i = 0; i < 5; ++i)
          fingerprint::record_episode(work.path(), show, entry_of(show + " " + std::to_string(t) + "." + std::to_string(i)));
      });
  for (auto& t : threads) t.join();
  EXPECT_EQ(fingerprint::load_show_index(work.path(), "Show One").size(), 20u);
  EXPECT_EQ(fingerprint::load_show_index(work.path(), "Show Two").size(), 20u);
  // All eight threads rewrite the one pool file, so a recording of one show must not undo that of
  // the other.
  EXPECT_EQ(pool_keys(work.path()), (std::vector<std::string>{"show-one", "show-two"}));
  // Exactly three files: no temporary file is left behind by writers that ran at the same time.
  EXPECT_EQ(files_in(work / "fingerprints"),
            (std::vector<std::string>{"_cross_show_pool.json", "show-one.json", "show-two.json"}));
}
