// Comparing two transcripts: normalised words, timed words of cues, the
// word alignment against the whole-table form it replaces, timing, gaps,
// the reference and the size limit.
#include "model_control_compare.h"

#include <random>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model_control.h"

namespace quillfen {
namespace {

namespace mc = model_control;
using Json = nlohmann::json;

// Leaving out `words` gives a cue that has only text, so its word times must be worked out from
// the span. An empty vector is a different input from no vector, and the timing test passes both.
Cue cue(double start, double end, std::string text, std::optional<std::vector<Word>> words = std::nullopt) {
  Cue c;
  c.start = start;
  c.end = end;
  c.text = std::move(text);
  c.words = std::move(words);
  return c;
}

// One cue per word, each a second long starting at the given times.
std::vector<Cue> words_at(const std::vector<std::pair<std::string, double>>& words) {
  std::vector<Cue> out;
  // Every word ends one second after its start. That fixes the expected numbers further down:
  // words at 1, 3 and 8 reach from 1 to 9.
  for (const auto& [text, start] : words) out.push_back(cue(start, start + 1, text));
  return out;
}

// The alignment the way it is defined: the whole table of counts, then the
// backtrace over it.
mc::Alignment full_table_alignment(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t n = a.size(), m = b.size();
  // One extra row and column stand for the empty prefix. Reaching an empty side costs one edit per
  // word, hence the counting values 0, 1, 2 and so on along both borders.
  std::vector<std::vector<std::uint32_t>> t(n + 1, std::vector<std::uint32_t>(m + 1));
  for (std::size_t j = 0; j <= m; ++j) t[0][j] = static_cast<std::uint32_t>(j);
  for (std::size_t i = 0; i <= n; ++i) t[i][0] = static_cast<std::uint32_t>(i);
  for (std::size_t i = 1; i <= n; ++i)
    for (std::size_t j = 1; j <= m; ++j)
      t[i][j] = std::min({t[i - 1][j] + 1, t[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0u : 1u), t[i][j - 1] + 1});
  mc::Alignment out;
  out.distance = t[n][m];
  std::size_t i = n, j = m;
  // Once one side is used up, the words left on the other have no partner. They are already
  // counted in the distance, so the walk can stop.
  while (i > 0 && j > 0) {
    // The order of these branches decides between alignments of equal cost: match, then
    // substitution, then a word of `a` dropped, then one of `b`. For a = {x} and b = {x, x},
    // t[1][2] and t[0][1] are both 1, so the walk pairs x with the second x, giving (0, 1).
    // Another order could give other pairs with the same distance.
    if (a[i - 1] == b[j - 1] && t[i][j] == t[i - 1][j - 1]) {
      out.pairs.emplace_back(i - 1, j - 1);
      --i, --j;
    } else if (t[i][j] == t[i - 1][j - 1] + 1) {
      --i, --j;
    } else if (t[i][j] == t[i - 1][j] + 1) {
      --i;
    } else {
      --j;
    }
  }
  // The walk runs from the last words to the first, so the pairs come out backwards.
  std::reverse(out.pairs.begin(), out.pairs.end());
  return out;
}

TEST(TranscriptComparison, NormalisesWords) {
  for (auto [word, want] : std::vector<std::pair<std::string, std::string>>{
           {"Don't", "dont"},
           {"Hello,", "hello"},
           {"\u00c9COLE", "\u00e9cole"},
           {"\u2014", ""},
           {"\u2026", ""},
           {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},  // a final capital sigma lowers to a final sigma
           {"x\u00b2", "x\u00b2"},
           {"\u6f22\u5b57!", "\u6f22\u5b57"},
           {"well-known", "wellknown"},
           {"", ""},
       })
    EXPECT_EQ(mc::normalize_word(word), want) << word;
}

TEST(TranscriptComparison, TimesTheWordsOfCues) {
  using W = mc::TimedWord;
  // Without words of its own, a cue shares its span equally among its tokens: 3 seconds over three
  // tokens gives one second each.
  EXPECT_EQ(mc::timed_words({cue(0, 3, "one two three")}),
            (std::vector<W>{{"one", 0, 1}, {"two", 1, 2}, {"three", 2, 3}}));
  // A token that normalises away keeps its slot.
  EXPECT_EQ(mc::timed_words({cue(0, 3, " well \u2014 yes ")}), (std::vector<W>{{"well", 0, 1}, {"yes", 2, 3}}));
  // An empty word list counts as no list, so the text is used.
  EXPECT_EQ(mc::timed_words({cue(0, 3, "one two three", std::vector<Word>{})}),
            (std::vector<W>{{"one", 0, 1}, {"two", 1, 2}, {"three", 2, 3}}));
  // The cue's own words win over its text.
  EXPECT_EQ(mc::timed_words({cue(0, 3, "ignored text", std::vector<Word>{{0.5, 0.9, "Hi!"}, {1, 2, "..."}})}),
            (std::vector<W>{{"hi", 0.5, 0.9}}));
  EXPECT_TRUE(mc::timed_words({cue(0, 1, "   ")}).empty());
  EXPECT_EQ(mc::reference_words("  Hello,  World! \u2014 "), (std::vector<std::string>{"hello", "world"}));
}

TEST(TranscriptComparison, TheTwoBitBacktraceGivesTheWholeTablesPairs) {
  // The fixed seed repeats the same 400 pairs on every run, so a round number in a failure can be
  // reproduced.
  std::mt19937 random(7);
  const std::vector<std::string> vocabulary{"a", "b", "c", "d"};
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> a(random() % 14), b(random() % 14);
    // The vocabulary grows from one word to four with round % 4. Few distinct words make many
    // alignments of equal cost, which is where the two backtraces could part. Lengths run from 0
    // to 13, so empty sides can occur too.
    for (auto& w : a) w = vocabulary[random() % (1 + round % 4)];
    for (auto& w : b) w = vocabulary[random() % (1 + round % 4)];
    ASSERT_EQ(mc::word_alignment(a, b), full_table_alignment(a, b)) << "round " << round;
  }
  EXPECT_EQ(mc::word_alignment({}, {"x"}), (mc::Alignment{1, {}}));
  EXPECT_EQ(mc::word_alignment({"x", "y"}, {"y", "x"}).distance, 2u);
}

TEST(TranscriptComparison, ReportsTheEdgeCases) {
  // With no matched words there is no time difference to measure, so the three figures are null
  // rather than zero.
  const Json nothing_timed = {{"medianStartDiffSeconds", nullptr}, {"p90StartDiffSeconds", nullptr}, {"within250ms", nullptr}};
  const Json no_gaps = {{"missingInA", Json::array()}, {"missingInB", Json::array()}};
  struct Case {
    std::string name;
    std::vector<Cue> a, b;
    std::optional<std::string> reference;
    // The rate divides by the words of a: three added words against one give 3.0, and an empty a
    // gives null. For start differences of 0.125 and 0.375 the median is the upper one, 0.375, and
    // one of two within 250 ms gives 0.5.
    Json want;  // the keys it checks
  } cases[] = {
      {"empty", {}, {}, std::nullopt,
       {{"agreement", {{"matchedWords", 0}, {"werBvsA", nullptr}, {"wordsA", 0}, {"wordsB", 0}}},
        {"gaps", no_gaps},
        {"timing", nothing_timed}}},
      {"identical", {cue(0, 3, "one two three")}, {cue(0, 3, "one two three")}, std::nullopt,
       {{"agreement", {{"matchedWords", 3}, {"werBvsA", 0.0}, {"wordsA", 3}, {"wordsB", 3}}},
        {"gaps", no_gaps},
        {"timing", {{"medianStartDiffSeconds", 0.0}, {"p90StartDiffSeconds", 0.0}, {"within250ms", 1.0}}}}},
      {"case and punctuation", {cue(0, 2, "Hello, World!")}, {cue(0, 2, "hello world")}, std::nullopt,
       {{"agreement", {{"matchedWords", 2}, {"werBvsA", 0.0}, {"wordsA", 2}, {"wordsB", 2}}}}},
      {"b heard what a missed", {}, words_at({{"a", 1}, {"b", 3}, {"c", 8}}), std::nullopt,
       {{"gaps", {{"missingInA", {{0.0, 9.0}}}, {"missingInB", Json::array()}}}}},
      {"two differences", words_at({{"x", 0}, {"y", 2}}), words_at({{"x", 0.125}, {"y", 2.375}}), std::nullopt,
       {{"timing", {{"medianStartDiffSeconds", 0.375}, {"p90StartDiffSeconds", 0.375}, {"within250ms", 0.5}}}}},
      {"only punctuation as reference", {cue(0, 1, "a")}, {cue(0, 1, "a")}, std::string(" \u2014 ... !"),
       {{"agreement", {{"matchedWords", 1}, {"werBvsA", 0.0}, {"wordsA", 1}, {"wordsB", 1}}}}},
      {"reference against nothing", {}, {cue(0, 2, "one two")}, std::string("One two three four."),
       {{"reference", {{"werA", 1.0}, {"werB", 0.5}, {"words", 4}}}}},
      {"b adds much", {cue(0, 1, "a")}, {cue(0, 4, "a b c d")}, std::nullopt,
       {{"agreement", {{"matchedWords", 1}, {"werBvsA", 3.0}, {"wordsA", 1}, {"wordsB", 4}}}}},
  };
  for (const auto& c : cases) {
    const Json got = mc::compare_report(c.a, c.b, c.reference);
    // Each listed section must match in full, while sections a case does not list go unchecked.
    for (auto it = c.want.begin(); it != c.want.end(); ++it) EXPECT_EQ(got[it.key()], it.value()) << c.name;
    // A reference made of punctuation alone has no words left after normalising, so the report
    // must have no reference section at all.
    EXPECT_EQ(got.contains("reference"), c.want.contains("reference")) << c.name;
  }
}

TEST(TranscriptComparison, GapsNeedEightSecondsAndThreeWords) {
  const auto x = mc::timed_words(words_at({{"p", 0}, {"q", 9}}));  // words end at 1 and start at 9: 8 s between
  struct Case {
    std::vector<std::pair<std::string, double>> y;
    std::size_t spans;
  } cases[] = {
      {{{"a", 1}, {"b", 4}, {"c", 8}}, 1},    // exactly 8.0 s with three words inside
      {{{"a", 1}, {"b", 4}}, 0},              // two words
      {{{"a", 1}, {"b", 4}, {"c", 8.5}}, 0},  // the third ends past the gap
  };
  for (const auto& c : cases) {
    const auto spans = mc::missing_spans(x, mc::timed_words(words_at(c.y)));
    ASSERT_EQ(spans.size(), c.spans);
    if (c.spans) {
      EXPECT_EQ(spans[0], (std::pair<double, double>{1.0, 9.0}));
    }
  }
  // The gap runs from 1 to 8.99, which is 7.99 seconds. All three words fit inside it, the last
  // ending at 8.5, so its length alone rules it out.
  const auto short_gap = mc::timed_words(words_at({{"p", 0}, {"q", 8.99}}));
  EXPECT_TRUE(mc::missing_spans(short_gap, mc::timed_words(words_at({{"a", 1}, {"b", 4}, {"c", 7.5}}))).empty());
  // Overlapping words of x never make a span.
  const auto overlapping = mc::timed_words({cue(0, 20, "long", std::vector<Word>{{0, 20, "long"}, {5, 6, "inner"}})});
  EXPECT_TRUE(mc::missing_spans(overlapping, mc::timed_words(words_at({{"a", 7}, {"b", 9}, {"c", 11}}))).empty());
}

TEST(TranscriptComparison, RefusesTranscriptsTooLongToCompare) {
  std::string text;
  for (int i = 0; i < 40'000; ++i) text += "word ";
  const std::vector<Cue> long_one{cue(0, 40'000, text)};
  try {
    mc::compare_report(long_one, long_one, std::nullopt);
    // Reached when nothing was thrown. The plain try block is used because the code and the
    // message are both checked.
    ADD_FAILURE() << "compared";
  } catch (const mc::OpError& e) {
    EXPECT_EQ(e.code(), "invalid_params");
    EXPECT_EQ(e.message(), "the transcripts are too long to compare (40000 and 40000 words)");
  }
  // A reference counts too, before any table is built.
  std::string reference;
  // The other transcript is empty here, so the size that is refused comes from the 40,000
  // reference words against the 40,000 of `long_one`.
  for (int i = 0; i < 40'000; ++i) reference += "r ";
  EXPECT_THROW(mc::compare_report(long_one, {}, reference), mc::OpError);
  // These two calls pin the limit from both sides. With the extra row and column of a full table,
  // 32,767 words a side make 32,768 squared, or 2^30 cells; one more word a side goes past that.
  EXPECT_NO_THROW(mc::alignment_fits(32'767, 32'767));
  EXPECT_THROW(mc::alignment_fits(32'768, 32'768), mc::OpError);
}

}  // namespace
}  // namespace quillfen
