/*
 * Checks how marks shared with stored episodes become recurrence segments. The table test builds
 * synthetic marks whose overlap is known frame by frame, passes them to recurrence_spans as index
 * or pool entries, and compares kind, source, times and confidence. The speech test takes the
 * longer path: audio to marks, thinned marks recorded on disk, entries loaded back for the same
 * show or another one, then matched against a new episode. Entries given as the index can yield
 * intro, outro, bumper or theme music, while pool entries yield promos.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>

#include "fingerprint.h"
#include "recurrence.h"
#include "support/audio.h"
#include "support/temp_dir.h"

using namespace quillfen;
using fingerprint::Mark;
using segments::Kind;

namespace {

// `per_frame` marks on every frame below `frames`, each with its own hash.
std::vector<Mark> dense(std::uint64_t frames, std::uint32_t per_frame = 1) {
  // Hashes run on without a gap, so no two marks share one: with per_frame 3, frame 2 gets 6, 7
  // and 8. A stored mark can therefore match just one mark of the episode, and the vote count of a
  // case equals the number of marks stored for it.
  std::vector<Mark> out;
  for (std::uint64_t f = 0; f < frames; ++f)
    for (std::uint32_t j = 0; j < per_frame; ++j) out.push_back(Mark{f, static_cast<std::uint32_t>(f * per_frame + j)});
  return out;
}

// A stored episode holding the marks of `marks` on frames first..last (every
// `step`-th frame), at the same frames.
IndexEntry stored(const std::vector<Mark>& marks, std::uint64_t first, std::uint64_t last, std::uint64_t step = 1) {
  // The pairs are (hash, frame), the reverse of the member order in Mark. The test against first
  // comes before the subtraction because frames are unsigned and would wrap below it. A step of 0
  // is not allowed, since it is used as a divisor.
  IndexEntry e{"earlier", 3600, {}};
  for (const Mark& m : marks)
    if (m.frame >= first && m.frame <= last && (m.frame - first) % step == 0) e.marks.emplace_back(m.hash, m.frame);
  return e;
}

// One entry holding the marks of both.
IndexEntry join_entries(IndexEntry a, const IndexEntry& b) {
  // The entry is taken by value, so the caller's copy stays as it was. Marks of the second entry
  // go to the end even when their frames are earlier, which the ordering case in the table relies
  // on.
  a.marks.insert(a.marks.end(), b.marks.begin(), b.marks.end());
  return a;
}

// The end time is where the last frame starts, not where it ends. Frames 0 to 16 are 17 frames but
// give 16 * 0.064 = 1.024 s, which is why the limits in the table fall between neighbouring frame
// numbers.
Segment seg(Kind kind, std::uint64_t first, std::uint64_t last, double confidence) {
  return Segment{kind, segments::Source::recurrence, first * fingerprint::kFrameSeconds,
                 last * fingerprint::kFrameSeconds, confidence};
}

}  // namespace

TEST(Recurrence, KindsAndConfidences) {
  // A frame lasts 0.064 s, so 56250 frames make 3600 s. Frame 1000 is at 64 s, frame 28000 at 1792
  // s and frame 55313 at about 3540 s, inside the last 90 s.
  const auto hour = dense(56250);
  // Three marks per frame let a very short span collect enough votes, so that its length alone
  // decides. Frames 0 to 15 give 48 votes, above the 45 that suffice elsewhere, and are still
  // dropped for lasting 0.96 s.
  const auto hour3 = dense(56250, 3);
  const auto short_episode = dense(3125);  // 200 s
  // Expected confidences follow the votes: 0.55 + 0.0025 per vote against the index, capped at
  // 0.85, and 0.50 + 0.0025 per vote against the pool, capped at 0.75. Frames 1000 to 1088 in
  // steps of 2 are 45 votes, giving 0.6625 and 0.6125. The caps are reached at 120 and 100 votes.
  struct Case {
    const char* name;
    // Points at one of the mark lists above, which outlive the table, so the large lists are not
    // copied for each case.
    const std::vector<Mark>* marks;
    double duration;
    std::vector<IndexEntry> index, pool;
    // The order matters, because results are compared position by position.
    std::vector<Segment> want;
  } cases[] = {
      {"nothing stored", &hour, 3600, {}, {}, {}},
      {"30 s at the start: intro", &hour, 3600, {stored(hour, 0, 468)}, {}, {seg(Kind::intro, 0, 468, 0.85)}},
      {"30 s in the last 90 s: outro", &hour, 3600, {stored(hour, 55313, 55781)}, {},
       {seg(Kind::outro, 55313, 55781, 0.85)}},
      {"10 s mid-episode: bumper", &hour, 3600, {stored(hour, 28000, 28156)}, {},
       {seg(Kind::bumper, 28000, 28156, 0.85)}},
      {"40 s mid-episode: theme music", &hour, 3600, {stored(hour, 28000, 28625)}, {},
       {seg(Kind::theme_music, 28000, 28625, 0.85)}},
      {"0-170 s of a 200 s episode: theme music, not intro", &short_episode, 200, {stored(short_episode, 0, 2656)},
       {}, {seg(Kind::theme_music, 0, 2656, 0.85)}},
      {"no duration: intro before 90 s", &hour, 0, {stored(hour, 1000, 1156)}, {}, {seg(Kind::intro, 1000, 1156, 0.85)}},
      {"no duration: bumper after 90 s", &hour, -1, {stored(hour, 28000, 28156)}, {},
       {seg(Kind::bumper, 28000, 28156, 0.85)}},
      {"no duration: theme music after 90 s", &hour, std::nan(""), {stored(hour, 28000, 28625)}, {},
       {seg(Kind::theme_music, 28000, 28625, 0.85)}},
      {"0.96 s against the index: dropped", &hour3, 3600, {stored(hour3, 0, 15)}, {}, {}},
      {"1.024 s against the index: kept", &hour3, 3600, {stored(hour3, 0, 16)}, {}, {seg(Kind::intro, 0, 16, 0.6775)}},
      {"2.944 s against the pool: dropped", &hour3, 3600, {}, {stored(hour3, 0, 46)}, {}},
      {"3.008 s against the pool: promo", &hour3, 3600, {}, {stored(hour3, 0, 47)}, {seg(Kind::promo, 0, 47, 0.75)}},
      {"45 votes against the index", &hour, 3600, {stored(hour, 1000, 1088, 2)}, {},
       {seg(Kind::intro, 1000, 1088, 0.6625)}},
      {"45 votes against the pool", &hour, 3600, {}, {stored(hour, 1000, 1088, 2)},
       {seg(Kind::promo, 1000, 1088, 0.6125)}},
      {"44 votes: nothing", &hour, 3600, {stored(hour, 1000, 1086, 2)}, {stored(hour, 1000, 1086, 2)}, {}},
      {"119 votes", &hour, 3600, {stored(hour, 1000, 1118)}, {stored(hour, 1000, 1098)},
       {seg(Kind::intro, 1000, 1118, 0.8475), seg(Kind::promo, 1000, 1098, 0.7475)}},
      {"120 and 100 votes: the caps", &hour, 3600, {stored(hour, 1000, 1119)}, {stored(hour, 1000, 1099)},
       {seg(Kind::intro, 1000, 1119, 0.85), seg(Kind::promo, 1000, 1099, 0.75)}},
      {"index entries first, each in start order, then the pool; overlaps stay", &hour, 3600,
       {stored(hour, 28000, 28625), join_entries(stored(hour, 40000, 40156), stored(hour, 100, 568))},
       {stored(hour, 28000, 28625)},
       {seg(Kind::theme_music, 28000, 28625, 0.85), seg(Kind::intro, 100, 568, 0.85),
        seg(Kind::bumper, 40000, 40156, 0.85), seg(Kind::promo, 28000, 28625, 0.75)}},
  };
  for (const auto& c : cases) {
    const auto got = segments::recurrence_spans(*c.marks, c.duration, c.index, c.pool);
    // The sizes must agree before the loop below indexes both lists. A mismatch ends the whole
    // test, so later cases do not run.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, c.want[i].kind) << c.name;
      EXPECT_EQ(got[i].source, segments::Source::recurrence) << c.name;
      EXPECT_DOUBLE_EQ(got[i].start_time, c.want[i].start_time) << c.name;
      EXPECT_DOUBLE_EQ(got[i].end_time, c.want[i].end_time) << c.name;
      // Confidence is the result of arithmetic on the votes, so it gets a small tolerance.
      EXPECT_NEAR(got[i].confidence, c.want[i].confidence, 1e-12) << c.name;
    }
  }
}

// Real speech through the whole path: an earlier episode's thinned marks go
// into the index, and the theme it shares with the new episode, heard at a
// shift that is not a whole frame, comes back as recurrence.
TEST(Recurrence, SharedThemeInSpeech) {
  // All clips must share the 16000 Hz rate used below, since they are joined sample by sample and
  // their sizes are turned into seconds.
  const auto theme = test::speech(
      "You are listening to the morning garden hour, the show about soil, seeds and everything that grows, "
      "with your hosts who have been digging since nineteen ninety.");
  const auto talk_a = test::speech("Last week we planted tomatoes and argued about compost for a very long time.", 16000,
                                   "en-us");
  const auto talk_b = test::speech("Hello again. A short note before we begin today.", 16000, "en-us");
  ASSERT_FALSE(theme.empty());
  ASSERT_FALSE(talk_a.empty());
  ASSERT_FALSE(talk_b.empty());
  auto cat = [](std::initializer_list<const std::vector<float>*> parts) {
    std::vector<float> out;
    for (const auto* p : parts) out.insert(out.end(), p->begin(), p->end());
    return out;
  };
  const auto earlier = cat({&theme, &talk_a});
  std::vector<float> gap(777, 0.0f);  // moves the theme off the frame grid
  // The second talk follows the theme in both episodes, so the match may run on past the theme to
  // the end of the audio. That is why the end times below are held against the duration and not
  // against theme_end.
  const auto now = cat({&talk_b, &gap, &theme, &talk_a});
  const double theme_start = (talk_b.size() + gap.size()) / 16000.0;
  const double theme_end = theme_start + theme.size() / 16000.0;

  test::TempDir work;
  const auto earlier_marks = fingerprint::compute_marks(earlier, 16000, fingerprint::kStandardParams);
  fingerprint::record_episode(
      work.path(), "Garden Hour",
      IndexEntry{"ep1", earlier.size() / 16000.0, fingerprint::to_pairs(fingerprint::sample_marks(earlier_marks, 8))});

  const auto marks = fingerprint::compute_marks(now, 16000, fingerprint::kStandardParams);
  const double duration = now.size() / 16000.0;
  // Reads back what record_episode wrote, so the match below also depends on the marks surviving
  // the trip through the file.
  const auto index = fingerprint::load_show_index(work.path(), "Garden Hour");
  ASSERT_EQ(index.size(), 1u);
  // The pool is left empty, so what is found can come from the show's own index alone.
  const auto found = segments::recurrence_spans(marks, duration, index, {});
  ASSERT_FALSE(found.empty());
  for (const Segment& s : found) {
    // The opening talk is not in the earlier episode, so a span starting well before the theme
    // would be a false match. One second is allowed for the thinned marks and the frame grid.
    EXPECT_GE(s.start_time, theme_start - 1.0) << json::write(s);
    EXPECT_LE(s.end_time, duration + 0.1) << json::write(s);
  }
  // The first span must also start near the beginning of the theme; without this, a match on the
  // shared talk alone would pass.
  EXPECT_LE(found.front().start_time, theme_start + 2.0);

  // Another show sees the same episode through the pool, as a promo.
  const auto pool = fingerprint::load_cross_show_pool(work.path(), "Other Show");
  ASSERT_EQ(pool.size(), 1u);
  const auto promos = segments::recurrence_spans(marks, duration, {}, pool);
  ASSERT_FALSE(promos.empty());
  EXPECT_EQ(promos.front().kind, Kind::promo);
  EXPECT_LT(promos.front().start_time, theme_end);
  // The name differs from the recorded one in case alone, so a show is recognised as itself
  // whatever the case.
  EXPECT_TRUE(fingerprint::load_cross_show_pool(work.path(), "garden hour").empty()) << "its own entry is left out";
}
