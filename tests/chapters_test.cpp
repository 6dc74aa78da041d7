// Chapter boundaries, ad exclusion and topic-shift splitting.
#include <gtest/gtest.h>

#include <random>

#include "chapters.h"

using namespace quillfen;
using namespace quillfen::chapters;

namespace {

Cue cue(double start, double end, std::string text) { return Cue{start, end, std::move(text), {}, {}}; }

// 297 cues of 4 s at 500j + 5k s (j 0-2, k 0-98): pauses of 6 s before 500
// and 1000, 1 s gaps elsewhere, audio end 1494.
std::vector<Cue> quiet() {
  std::vector<Cue> out;
  for (int j = 0; j < 3; ++j)
    for (int k = 0; k < 99; ++k) out.push_back(cue(500.0 * j + 5 * k, 500.0 * j + 5 * k + 4, "yeah I think so."));
  return out;
}

std::vector<double> starts(const ChapterOutcome& o) {
  std::vector<double> s;
  for (const auto& c : o.chapters) s.push_back(c.start_time);
  return s;
}

}  // namespace

// The limit is seven words, counted before the text is tidied: the leading -- takes one place, so
// six words of the first case remain. Words run on into the next cue, a comma at the cut is
// dropped, and the ellipsis is left out when the text ends in ! or ?. A first index past the end,
// or blank cues alone, give Untitled. The sharp s becomes SS as a capital, so the first letter may
// change its length.
TEST(OpeningWords, TableOfCues) {
  struct Case {
    std::vector<Cue> cues;
    std::size_t first;
    std::string want;
  } cases[] = {
      {{cue(0, 1, "-- one two three four five, six seven eight")}, 0, "One two three four five, six\u2026"},
      {{cue(0, 1, "one two three,")}, 0, "One two three\u2026"},
      {{cue(0, 1, "so it goes!")}, 0, "So it goes!"},
      {{cue(0, 1, "a b"), cue(1, 2, "c d e f g h")}, 0, "A b c d e f g\u2026"},
      {{cue(0, 1, "x")}, 3, "Untitled"},
      {{cue(0, 1, "  "), cue(1, 2, "")}, 0, "Untitled"},
      {{cue(0, 1, "\u00BFqu\u00E9 tal?")}, 0, "\u00BFqu\u00E9 tal?"},
      {{cue(0, 1, "\u00DFtraße")}, 0, "SStraße\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(opening_words(c.cues, c.first, 7), c.want) << c.cues[0].text;
}

TEST(PauseBoundaries, RefusalsAndSelection) {
  ChapterParams p;
  EXPECT_EQ(derive_chapters({}, {}, p).note, "fewer than two cues");
  std::vector<Cue> short_ep = {cue(0, 1, "a"), cue(598, 599.9, "b")};
  EXPECT_EQ(derive_chapters(short_ep, {}, p).note, "600s is too short to chapter (floor is 600s)");
  // The end at exactly 600 gets past the length floor, so the next refusals come into reach: a gap
  // of 1 s gives the first note, and moving the start to 5 makes it 4 s and gives the second.
  std::vector<Cue> two = {cue(0, 1, "a"), cue(2, 600, "b")};
  EXPECT_EQ(derive_chapters(two, {}, p).note.value().substr(0, 23), "this recogniser reports");
  two[1].start = 5;
  EXPECT_EQ(derive_chapters(two, {}, p).note.value().substr(0, 20), "gaps are too uniform");

  // Pauses at 300 s (6 s) and 360 s (8 s), 60 s apart: only the longer one.
  std::vector<Cue> cues;
  // The cues before them end at 299 and 359, so the starts of 302 and 364 leave gaps of 3 s and 5
  // s against 1 s elsewhere. The starts are 62 s apart and the wider gap wins.
  for (double t = 0; t < 1200; t += 5) {
    double s = t;
    if (t == 300) s = 302;
    if (t == 360) s = 364;
    cues.push_back(cue(s, t + 4, "yeah I think so."));
  }
  auto o = derive_chapters(cues, {}, p);
  EXPECT_EQ(starts(o), (std::vector<double>{0, 364}));

  // A pre-roll ad [0, 30) moves the first chapter to 30.
  auto q = quiet();
  std::vector<AdSpan> pre = {{0, 30}};
  auto moved = derive_chapters(q, pre, p);
  EXPECT_EQ(starts(moved), (std::vector<double>{30, 500, 1000}));
  // A chapter 4 s before an ad moves to its end; one at the ad's end stays.
  std::vector<AdSpan> mid = {{504, 520}};
  EXPECT_EQ(starts(derive_chapters(q, mid, p)), (std::vector<double>{0, 520, 1000}));
  std::vector<AdSpan> at_end = {{480, 500}};
  EXPECT_EQ(starts(derive_chapters(q, at_end, p)), (std::vector<double>{0, 500, 1000}));
}

TEST(ExcludeAds, SponsorCuesAndNoSurvivors) {
  auto q = quiet();
  // No spans are passed in, so the wording of the cues has to mark the ad. The two cues run from
  // 500 to 504 and from 505 to 509, and the chapter at 500 moves to 509, the end of the second.
  for (auto& c : q) {
    if (c.start == 500) c.text = "This episode is sponsored by Acme.";
    if (c.start == 505) c.text = "Use promo code ACME.";
  }
  auto o = derive_chapters(q, {}, ChapterParams{});
  EXPECT_EQ(starts(o), (std::vector<double>{0, 509, 1000}));

  std::vector<AdSpan> all = {{0, 1494}};
  EXPECT_EQ(derive_chapters(q, all, ChapterParams{}).note,
            "every pause-derived boundary fell inside an ad and no chapter survived exclusion");

  ChapterOutcome marks;
  // Three spans leave one mark: the second overlaps the first and starts 0.2 s after it, and the
  // third lasts 2 s.
  std::vector<AdSpan> ads = {{10, 20}, {10.2, 30}, {50, 52}};
  add_ad_marks(marks, ads);
  ASSERT_EQ(marks.chapters.size(), 1u);
  EXPECT_EQ(marks.chapters[0].title, "Ad");
}

TEST(SplitLong, EdgesAndLimits) {
  ChapterParams p;
  // Vocabulary switches at 300 s: a chapter longer than 600 s is split there.
  auto make = [](double length) {
    std::vector<Cue> cues;
    for (double t = 0; t + 4 <= length; t += 5)
      cues.push_back(cue(t, t + 4, t < 300 ? "Gardens tomatoes compost seedlings." : "Engines pistons gearbox brakes."));
    // Stretches the final cue, which would end at 599, so that make(600) and make(600.1) differ in
    // nothing but the length. Exactly 600 s stays whole.
    cues.back().end = length;
    return cues;
  };
  std::vector<Chapter> one = {{0, "x"}};
  auto c600 = make(600);
  EXPECT_EQ(split_long_chapters(one, c600, {}, p).size(), 1u);
  auto c601 = make(600.1);
  auto split = split_long_chapters(one, c601, {}, p);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[1].start_time, 300);
  EXPECT_EQ(split[1].title, "Engines pistons gearbox brakes. Engines pistons gearbox\u2026");

  // The split at 300 needs more than 5 s to the next ad: with 305 it lands elsewhere, with 305.1
  // it stays.
  std::vector<AdSpan> near5 = {{305, 320}}, near51 = {{305.1, 320}};
  EXPECT_NE(split_long_chapters(one, c601, near5, p)[1].start_time, 300);
  EXPECT_EQ(split_long_chapters(one, c601, near51, p)[1].start_time, 300);

  // 23 chapters, two of them long: only the earlier split is added.
  std::vector<Cue> cues;
  for (double t = 0; t < 24000; t += 5)
    cues.push_back(cue(t, t + 4, std::fmod(t, 1200) < 600 ? "Gardens tomatoes compost seedlings." : "Engines pistons gearbox brakes."));
  std::vector<Chapter> chapters;
  chapters.push_back({0, "a"});
  chapters.push_back({1200 - 300, "b"});
  for (int k = 0; k < 20; ++k) chapters.push_back({2400.0 + 100 * k, "c"});
  chapters.push_back({2400.0 + 100 * 20, "d"});  // runs to the end
  ASSERT_EQ(chapters.size(), 23u);
  // The lengths are 900 s, 1500 s, twenty times 100 s, and 19600 s for the last chapter. One place
  // is free up to 24 chapters, and it goes to the change of words at 600, inside the first
  // chapter.
  auto out = split_long_chapters(chapters, cues, {}, p);
  ASSERT_EQ(out.size(), 24u);
  EXPECT_EQ(out[1].start_time, 600);
}

TEST(WindowWords, IndexedWindowsEqualTheScanForUnorderedCues) {
  std::mt19937 rng(7);
  std::vector<std::string> vocab = {"garden", "engine", "planet", "coffee", "river"};
  std::vector<Cue> cues;
  for (int k = 0; k < 300; ++k) {
    double s = std::uniform_real_distribution<double>(0, 1500)(rng);
    cues.push_back(cue(s, s + 3, vocab[rng() % 5] + " " + vocab[rng() % 5] + "s."));
  }
  cues.push_back(cue(1500, 1501, "end."));
  auto words = cue_content_words(cues);
  for (double t : {150.0, 400.0, 777.7, 1200.0}) {
    auto a = window_words(words, cues, t - 120, t), b = window_words(words, cues, t, t + 120);
    double total = 0;
    for (auto& [w, v] : a) total += v;
    EXPECT_GT(total, 0);
    EXPECT_LE(cosine_similarity(a, b), 1.0 + 1e-12);
  }
  // The first split over unordered cues is the best candidate of a plain
  // scan over every cue with the window counts above.
  const double L = cues.back().end;
  double best_t = -1, best = 0;
  // A candidate is a cue start at least 150 s from both ends, after a cue that ends in a full
  // stop, with 12 or more content words in the 120 s on either side. Its score is the change of
  // vocabulary plus up to 0.05 * 3 = 0.15 for the pause before it. On a tie the earlier cue in the
  // list stays.
  for (std::size_t i = 1; i < cues.size(); ++i) {
    double t = cues[i].start;
    const auto& prev = cues[i - 1].text;
    if (!(150 <= t && t <= L - 150) || prev.empty() || prev.back() != '.') continue;
    auto a = window_words(words, cues, t - 120, t), b = window_words(words, cues, t, t + 120);
    double na = 0, nb = 0;
    for (auto& [w, v] : a) na += v;
    for (auto& [w, v] : b) nb += v;
    if (na < 12 || nb < 12) continue;
    double score = 0.05 * std::min(std::max(t - cues[i - 1].end, 0.0), 3.0) + 1 - cosine_similarity(a, b);
    if (best_t < 0 || score > best) best_t = t, best = score;
  }
  std::vector<Chapter> one = {{0, "x"}};
  ChapterParams two_at_most;
  // One chapter and a limit of two leave room for a single split, so the result has to be the best
  // candidate of the scan.
  two_at_most.max_chapters = 2;
  auto split = split_long_chapters(one, cues, {}, two_at_most);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[1].start_time, best_t);
}

TEST(DeriveChapters, OddInputsNeverCrash) {
  std::vector<Cue> many;
  for (int k = 0; k < 50000; ++k) many.push_back(cue(k * 0.1, k * 0.1 + 0.05, "word"));
  // Here are an end before its start, a cue of no length, an overlap, and times out of order. For
  // such input the outcome must still hold chapters or a note.
  std::vector<Cue> odd = {cue(900, 800, ""), cue(0, 0, "  "), cue(10, 2000, "x."), cue(5, 6, "y"), cue(2000, 2000, "")};
  for (const auto* cues : {&many, &odd}) {
    auto o = derive_chapters(*cues, {}, ChapterParams{});
    EXPECT_TRUE(!o.chapters.empty() || o.note.has_value());
  }
}
