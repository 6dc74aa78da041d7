#include <gtest/gtest.h>

#include "support/read_error.h"
#include "fingerprint.h"
#include "support/audio.h"

#include <cmath>
#include <complex>
#include <optional>
#include <set>

using namespace quillfen;

namespace {

std::string entry_text(const IndexEntry& e) {
  std::string out;
  json::Writer w(out);
  fingerprint::serialize_index_entry(w, e);
  return out;
}

std::string read_error(std::string_view text) { return test::read_error<IndexEntry>(text); }

}  // namespace

TEST(IndexEntry, WrittenCompactAndReadBack) {
  const IndexEntry empty{"ep1", 3600, {}};
  EXPECT_EQ(entry_text(empty), R"({"episode_id":"ep1","duration":3600.0,"marks":[]})");
  EXPECT_EQ(json::read<IndexEntry>(entry_text(empty)), empty);
  const IndexEntry full{"ep2", 12.5, {{4294967295u, 18446744073709551615u}, {0, 7}}};
  EXPECT_EQ(entry_text(full),
            R"({"episode_id":"ep2","duration":12.5,"marks":[[4294967295,18446744073709551615],[0,7]]})");
  EXPECT_EQ(json::read<IndexEntry>(entry_text(full)), full);
  EXPECT_EQ(json::write(std::vector<IndexEntry>{empty, empty}),
            R"([{"episode_id":"ep1","duration":3600.0,"marks":[]},{"episode_id":"ep1","duration":3600.0,"marks":[]}])");
}

TEST(IndexEntry, Refusals) {
  EXPECT_EQ(read_error(R"({"episode_id":"e","duration":1,"marks":[[4294967296,0]]})"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 51");
  EXPECT_EQ(read_error(R"({"episode_id":"e","duration":1,"marks":[[1,-2]]})"),
            "invalid value: integer `-2`, expected u64 at line 1 column 45");
  EXPECT_EQ(read_error(R"({"episode_id":"e","duration":1,"marks":[[1]]})"),
            "invalid length 1, expected a tuple of size 2 at line 1 column 43");
  EXPECT_EQ(read_error(R"({"episode_id":"e","duration":1})"), "missing field `marks` at line 1 column 31");
  EXPECT_EQ(read_error(R"(["e",1])"), "invalid length 2, expected struct IndexEntry with 3 elements at line 1 column 7");
}

// ---------------------------------------------------------------------------
// Marks

namespace {

using fingerprint::Mark;
using fingerprint::MatchRun;
using fingerprint::Peak;
constexpr auto kParams = fingerprint::kStandardParams;

// The marks as the definition reads, step by step, through the public
// pieces and a plain pairing loop: the reference for compute_marks.
std::vector<Mark> reference_marks(const std::vector<float>& samples, std::uint32_t rate) {
  const auto x = fingerprint::resample_to_8k(samples, rate);
  if (x.size() < 1024) return {};
  std::vector<float> window(1024);
  for (int k = 0; k < 1024; ++k) window[k] = static_cast<float>(0.5 * (1 - std::cos(2 * M_PI * k / 1023.0)));
  const std::size_t frames = (x.size() - 1024) / 512 + 1;
  std::vector<float> mags;
  for (std::size_t f = 0; f < frames; ++f) {
    std::vector<float> re(1024), im(1024, 0.0f);
    for (int k = 0; k < 1024; ++k) re[k] = x[f * 512 + k] * window[k];
    const auto m = fingerprint::fft_magnitudes(re, im);
    mags.insert(mags.end(), m.begin(), m.end());
  }
  const auto peaks = fingerprint::frame_peaks(mags, kParams);
  std::vector<Mark> out;
  for (std::size_t f = 0; f < frames; ++f) {
    std::vector<Peak> targets;
    std::vector<std::size_t> target_frames;
    for (std::size_t z = 0; z < 5; ++z) {
      const std::size_t lo = f + 2 + z * 12;
      const std::size_t hi = std::min(z == 4 ? f + 64 : f + 2 + (z + 1) * 12 - 1, frames - 1);
      std::optional<Peak> best;
      std::size_t best_frame = 0;
      for (std::size_t t = lo; t <= hi && lo <= hi; ++t) {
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
  std::vector<float> ramp(2049);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);

  EXPECT_EQ(fingerprint::resample_to_8k(ramp, 8000), ramp);
  const auto pairs = fingerprint::resample_to_8k(ramp, 16000);
  ASSERT_EQ(pairs.size(), 1024u);
  for (std::size_t i = 0; i < pairs.size(); ++i) EXPECT_EQ(pairs[i], static_cast<float>(2 * i) + 0.5f) << i;

  const std::vector<float> cd(ramp.begin(), ramp.begin() + 441);
  const auto picked = fingerprint::resample_to_8k(cd, 44100);
  ASSERT_EQ(picked.size(), 80u);
  for (std::size_t i = 0; i < picked.size(); ++i) EXPECT_EQ(picked[i], static_cast<float>(i * 44100 / 8000)) << i;

  EXPECT_TRUE(fingerprint::resample_to_8k(ramp, 0).empty());
  EXPECT_TRUE(fingerprint::resample_to_8k({}, 22050).empty());
}

TEST(Fingerprint, FftMagnitudesMatchTheDft) {
  const auto noise = test::white_noise(1024, 99);
  std::vector<float> re = noise, im(1024, 0.0f);
  const auto mags = fingerprint::fft_magnitudes(re, im);
  ASSERT_EQ(mags.size(), 512u);
  for (std::size_t k : {0u, 1u, 2u, 100u, 255u, 256u, 511u}) {
    std::complex<double> sum = 0;
    for (std::size_t n = 0; n < 1024; ++n) sum += double(noise[n]) * std::polar(1.0, -2 * M_PI * double(k * n) / 1024);
    EXPECT_NEAR(mags[k], std::abs(sum), 1e-3) << "bin " << k;
  }
  // A pure cosine on bin 5 puts half its energy there (unnormalised: 512).
  std::vector<float> tone(1024), zero(1024, 0.0f);
  for (std::size_t n = 0; n < 1024; ++n) tone[n] = static_cast<float>(std::cos(2 * M_PI * 5 * double(n) / 1024));
  const auto peak = fingerprint::fft_magnitudes(tone, zero);
  EXPECT_NEAR(peak[5], 512.0f, 1e-2);
  EXPECT_NEAR(peak[6], 0.0f, 1e-2);
  // Not a power of two: nothing.
  std::vector<float> odd(1000), odd_im(1000);
  EXPECT_TRUE(fingerprint::fft_magnitudes(odd, odd_im).empty());
}

TEST(Fingerprint, FramePeaks) {
  // Mean of a frame of ones plus a few raised bins stays near 1, so a
  // threshold near 3: the raised bins are the candidates.
  auto frame = [](std::initializer_list<std::pair<std::uint32_t, float>> raised) {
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
         m[100] = 1533.0f;
         return m;
       }(), {}},
      {"silence", std::vector<float>(512, 0.0f), {}},
  };
  for (const auto& c : cases) {
    const auto got = fingerprint::frame_peaks(c.mags, kParams);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0], c.want) << c.name;
  }
  // Several frames, one after another.
  auto two = concat(frame({{9, 80}}), frame({{99, 80}}));
  EXPECT_EQ(fingerprint::frame_peaks(two, kParams), (std::vector<std::vector<Peak>>{{{9, 80}}, {{99, 80}}}));
}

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
  ASSERT_GT(marks.size(), 50u);
  EXPECT_EQ(marks, reference_marks(noise, 16000));
  EXPECT_EQ(marks, fingerprint::compute_marks(noise, 16000, kParams)) << "two runs differ";

  const auto voice = test::speech("Thanks for listening, see you next week on the show.", 22050);
  ASSERT_FALSE(voice.empty());
  const auto spoken = fingerprint::compute_marks(voice, 22050, kParams);
  ASSERT_GT(spoken.size(), 100u);
  EXPECT_EQ(spoken, reference_marks(voice, 22050));

  for (const auto* list : {&marks, &spoken}) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      const Mark& m = (*list)[i];
      const std::uint32_t delta = m.hash & 0x3fff;
      ASSERT_TRUE(delta >= 2 && delta <= 64) << "mark " << i << " delta " << delta;
      if (i > 0) {
        const Mark& p = (*list)[i - 1];
        ASSERT_TRUE(p.frame < m.frame || (p.frame == m.frame && (p.hash >> 23) <= (m.hash >> 23)))
            << "out of order at " << i;
      }
    }
  }
}

TEST(Fingerprint, WholeFrameShiftMovesEveryMark) {
  const auto noise = test::white_noise(16000 * 8, 7);
  const auto before = fingerprint::compute_marks(noise, 16000, kParams);
  ASSERT_FALSE(before.empty());
  for (std::uint64_t k : {1u, 3u, 10u}) {
    const auto shifted = fingerprint::compute_marks(concat(test::white_noise(1024 * k, 555), noise), 16000, kParams);
    std::set<std::pair<std::uint64_t, std::uint32_t>> after;
    for (const Mark& m : shifted) after.emplace(m.frame, m.hash);
    std::size_t missing = 0;
    for (const Mark& m : before) missing += !after.contains({m.frame + k, m.hash});
    EXPECT_EQ(missing, 0u) << "shift of " << k << " frames";
    // And the two lists align at offset k over the whole noise.
    const auto runs = fingerprint::match_marks(before, shifted, 45);
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.front().offset, static_cast<std::int64_t>(k));
    EXPECT_GE(runs.front().votes, before.size() * 9 / 10);
  }
}
