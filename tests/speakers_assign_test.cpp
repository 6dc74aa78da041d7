// Labelling cues by diarization turns and scoring a diarization.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "speakers/assign.h"
#include "speakers/eval.h"

using namespace quillfen;
using speakers::RefTurn;
using speakers::SpeakerTurn;
using speakers::assign::assign_speakers;
using speakers::assign::word_speakers;

namespace {

// Without words the cue can only be labelled as a whole; a split needs word times. The speaker
// stays unset unless a test sets it.
Cue cue(double start, double end, std::string text, std::optional<std::vector<Word>> words = std::nullopt) {
  Cue c;
  c.start = start;
  c.end = end;
  c.text = std::move(text);
  c.words = std::move(words);
  return c;
}

}  // namespace

TEST(CueAssignment, CueLevelSpeaker) {
  using Opt = std::optional<std::uint32_t>;
  struct Case {
    const char* name;
    std::vector<SpeakerTurn> turns;
    double start, end;
    Opt want;
  };
  // Turns are start, end and speaker index. In the near tie the overlaps differ by 0.5e-9 s, which
  // counts as equal, while 0.1 s decides. A cue that overlaps no turn goes by its midpoint: 10.8
  // is 0.8 s past the turn's end and takes its speaker, 11.2 is too far. In the last case the
  // midpoint 2.0 lies exactly 1 s from both turns, which is still near enough, and the first one
  // wins.
  const Case cases[] = {
      {"no turns", {}, 0, 5, std::nullopt},
      {"largest overlap", {{0, 2, 0}, {2, 5, 1}}, 0, 5, 1u},
      {"near tie goes to the lower index", {{0, 2.0, 0}, {10, 12.0 + 0.5e-9, 1}}, 0, 12.0 + 0.5e-9, 0u},
      {"clear win by the higher index", {{0, 2.0, 0}, {10, 12.1, 1}}, 0, 12.1, 1u},
      {"midpoint 0.8 s after", {{0, 10, 2}}, 10.3, 11.3, 2u},
      {"midpoint 1.2 s after", {{0, 10, 2}}, 10.7, 11.7, std::nullopt},
      {"first of two equally near turns", {{0, 1, 0}, {3, 4, 1}}, 1.5, 2.5, 0u},
  };
  for (const auto& c : cases) {
    auto out = assign_speakers({cue(c.start, c.end, "hi")}, c.turns);
    ASSERT_EQ(out.cues.size(), 1u) << c.name;
    // The speakers run parallel to the cues, one entry each, and the label text inside the cue
    // isn't where the answer is given.
    EXPECT_EQ(out.speakers[0], c.want) << c.name;
    EXPECT_EQ(out.cues[0].text, "hi") << c.name;
  }
  auto empty = assign_speakers({}, {{0, 1, 0}});
  EXPECT_TRUE(empty.cues.empty());
  EXPECT_TRUE(empty.speakers.empty());
}

TEST(CueAssignment, SplitsWhereWordsChangeVoice) {
  // The voice changes at 2.0, in the pause between "two" (ending at 1.5) and "three" (starting at
  // 2.1), so each word lies wholly inside one turn.
  std::vector<SpeakerTurn> turns = {{0, 2.0, 0}, {2.0, 4.0, 1}};
  std::vector<Word> four = {{0.0, 0.7, "one"}, {0.8, 1.5, "two"}, {2.1, 2.8, "three"}, {2.9, 3.6, "four"}};
  auto c = cue(0, 4, "one two three four", four);
  c.speaker = "Old label";
  auto out = assign_speakers({c}, turns);
  ASSERT_EQ(out.cues.size(), 2u);
  EXPECT_EQ(out.cues[0].text, "one two");
  EXPECT_EQ(out.cues[1].text, "three four");
  EXPECT_EQ(out.cues[0].start, 0.0);  // the cue's own start and end at the outer edges
  // At the cut, the parts take the times of the words beside it, which leaves the pause from 1.5
  // to 2.1 outside both.
  EXPECT_EQ(out.cues[0].end, 1.5);
  EXPECT_EQ(out.cues[1].start, 2.1);
  EXPECT_EQ(out.cues[1].end, 4.0);
  // The old label was given to the whole cue and may fit only one part, so a split clears it.
  EXPECT_FALSE(out.cues[0].speaker.has_value());
  EXPECT_EQ(out.speakers, (std::vector<std::optional<std::uint32_t>>{0u, 1u}));
  ASSERT_TRUE(out.cues[1].words.has_value());
  EXPECT_EQ(out.cues[1].words->size(), 2u);

  // Three words are never split; the cue keeps its label.
  std::vector<Word> three = {{0.0, 0.9, "one"}, {2.1, 2.9, "two"}, {3.0, 3.9, "three"}};
  auto kept = assign_speakers({cue(0, 4, "one two three", three)}, turns);
  ASSERT_EQ(kept.cues.size(), 1u);

  // A lone word of another voice is absorbed; the cue stays whole with its label.
  std::vector<SpeakerTurn> island = {{0, 2.0, 0}, {2.0, 2.3, 1}, {2.3, 6.0, 0}};
  // Word "c" lies within the 0.3 s turn of speaker 1, with two words of speaker 0 on either side.
  std::vector<Word> words = {{0.0, 0.9, "a"}, {1.0, 1.9, "b"}, {2.0, 2.25, "c"}, {2.4, 3.5, "d"}, {3.6, 5.0, "e"}};
  auto whole = cue(0, 6, "a b c d e", words);
  whole.speaker = "Ann";
  auto absorbed = assign_speakers({whole}, island);
  ASSERT_EQ(absorbed.cues.size(), 1u);
  // Compares the whole cue, so times, text, words and label must all come through unchanged.
  EXPECT_EQ(absorbed.cues[0], whole);
  EXPECT_EQ(absorbed.speakers[0], 0u);
}

TEST(CueAssignment, WholeCueKeepsTheOverallSpeaker) {
  // Words fall to speaker 0, but the cue's overall overlap favours speaker 1.
  std::vector<SpeakerTurn> turns = {{0, 2.0, 0}, {2.0, 10.0, 1}};
  // The words end at 1.9, all within the first turn, so there is no change of voice to split at.
  // The cue itself runs to 10 and overlaps speaker 0 for 2 s and speaker 1 for 8 s, and that
  // larger overlap decides.
  std::vector<Word> words = {{0.0, 0.4, "a"}, {0.5, 0.9, "b"}, {1.0, 1.4, "c"}, {1.5, 1.9, "d"}};
  auto out = assign_speakers({cue(0, 10, "a b c d", words)}, turns);
  ASSERT_EQ(out.cues.size(), 1u);
  EXPECT_EQ(out.speakers[0], 1u);
}

TEST(CueAssignment, WordSpeakers) {
  std::vector<SpeakerTurn> turns = {{9.0, 10.02, 0}, {10.02, 10.05, 1}, {20, 21, 1}};
  // The word "gap" lies almost 5 s after one turn and 4 s before the next, too far from either to
  // get a speaker.
  std::vector<Word> words = {{10.0, 10.0, "zero-length"}, {15.0, 16.0, "gap"}, {20.5, 20.6, "in"}};
  auto got = word_speakers(words, turns, 2);
  // 0.02 s for speaker 0 against 0.03 s for speaker 1 within the 0.05 s floor.
  EXPECT_EQ(got, (std::vector<std::optional<std::uint32_t>>{1u, std::nullopt, 1u}));
  std::vector<SpeakerTurn> tie = {{0, 1.0, 0}, {1.0, 2.0 + 1e-10, 1}};
  // The overlaps are 1 s and 1 s plus 1e-10. So small a lead counts as a tie, which goes to the
  // lower index, as it does for whole cues.
  EXPECT_EQ(word_speakers({{0, 2.0 + 1e-10, "w"}}, tie, 2)[0], 0u);
  EXPECT_EQ(word_speakers({{20.5, 20.6, "w"}}, turns, 1)[0], std::nullopt);  // index beyond the count
}

TEST(DiarizationScore, Cases) {
  using speakers::eval::score_diarization;
  std::vector<RefTurn> ref = {{0, 10, "Ann"}, {10, 20, "Bo"}};
  std::vector<SpeakerTurn> same = {{0, 10, 0}, {10, 20, 1}};

  // The last argument is a margin in seconds around the reference boundaries that isn't scored; 0
  // scores everything, here all 20 s.
  auto identical = score_diarization(ref, same, std::nullopt, 0);
  EXPECT_DOUBLE_EQ(identical.der, 0);
  EXPECT_EQ(identical.mapping, (std::vector<std::pair<std::uint32_t, std::string>>{{0, "Ann"}, {1, "Bo"}}));
  EXPECT_NEAR(identical.scored_seconds, 20, 1e-9);

  // With nothing to score the rate is 0, not the NaN that dividing zero by zero would give.
  auto nothing = score_diarization({}, {}, std::nullopt, 0.25);
  EXPECT_EQ(nothing.der, 0);
  EXPECT_EQ(nothing.ref_speakers, 0u);
  EXPECT_TRUE(nothing.mapping.empty());

  auto only_hyp = score_diarization({}, {{0, 2, 0}}, std::nullopt, 0);
  EXPECT_EQ(only_hyp.scored_seconds, 0);
  EXPECT_EQ(only_hyp.missed, 0);
  // There is no reference speech to divide by, so the 2 s of false alarm are divided by a tiny
  // floor: 2 / 1e-9 = 2e9. The reported scored_seconds still stays at 0.
  EXPECT_NEAR(only_hyp.false_alarm, 2e9, 1);
  EXPECT_NEAR(only_hyp.der, 2e9, 1);

  auto no_hyp = score_diarization(ref, {}, std::nullopt, 0);
  EXPECT_DOUBLE_EQ(no_hyp.missed, 1);
  EXPECT_DOUBLE_EQ(no_hyp.der, 1);
  EXPECT_EQ(no_hyp.hyp_speakers, 0u);
  EXPECT_TRUE(no_hyp.mapping.empty());

  // The count is the highest index plus one, so indices 0 and 5 give 6, although only two speakers
  // occur.
  EXPECT_EQ(score_diarization(ref, {{0, 10, 0}, {10, 20, 5}}, std::nullopt, 0).hyp_speakers, 6u);

  std::vector<SpeakerTurn> late = {{0, 10.2, 0}, {10.2, 20, 1}};
  // The hypothesis changes speaker 0.2 s late. A margin of 0.25 s hides that entirely; without it,
  // 0.2 of 20 s are confused, a rate of 0.01.
  EXPECT_DOUBLE_EQ(score_diarization(ref, late, std::nullopt, 0.25).der, 0);
  EXPECT_NEAR(score_diarization(ref, late, std::nullopt, 0).confusion, 0.2 / 20, 1e-9);

  auto names = score_diarization({{0, 1, "Bob"}, {1, 2, "alice"}, {2, 3, "Alice"}}, {{0, 1, 0}}, std::nullopt, 0);
  // Names are compared exactly, so "alice" and "Alice" are two speakers. Those without a
  // hypothesis speaker are counted here but left out of the mapping.
  EXPECT_EQ(names.ref_speakers, 3u);
  EXPECT_EQ(names.mapping, (std::vector<std::pair<std::uint32_t, std::string>>{{0, "Bob"}}));

  // The optional pair limits scoring to a time window. One that ends before it starts is treated
  // as empty and doesn't yield negative seconds.
  auto backwards = score_diarization(ref, same, std::make_pair(5.0, 1.0), 0);
  EXPECT_EQ(backwards.der, 0);
  EXPECT_EQ(backwards.scored_seconds, 0);

  // Two reference speakers at once against one hypothesis speaker.
  auto overlapped = score_diarization({{0, 1, "A"}, {0, 1, "B"}}, {{0, 1, 0}}, std::nullopt, 0);
  // One second with two voices holds 2 s of reference speech. The single hypothesis speaker can
  // cover 1 s of it, so 1 of 2 is missed.
  EXPECT_NEAR(overlapped.missed, 0.5, 1e-9);
}

TEST(DiarizationScore, EqualOverlapsMapBySearchOrGreedily) {
  using speakers::eval::score_diarization;
  // Exhaustive (at most 7 a side): the later hypothesis speaker wins a tie.
  auto small = score_diarization({{0, 2, "R"}}, {{0, 1, 0}, {1, 2, 1}}, std::nullopt, 0);
  ASSERT_EQ(small.mapping.size(), 1u);
  // Both hypothesis speakers overlap "R" for exactly 1 s, so nothing but the search order decides.
  EXPECT_EQ(small.mapping[0].first, 1u);
  // Greedy (8 or more hypothesis speakers): the earlier one does.
  std::vector<SpeakerTurn> many = {{0, 1, 0}, {1, 2, 1}};
  // Adds speakers 2 to 7, which makes eight and so forces the greedy method. They all start after
  // 100 s, far from "R", so the tie between 0 and 1 remains as it was.
  for (std::uint32_t s = 2; s < 8; ++s) many.push_back({100.0 + s, 100.5 + s, s});
  auto large = score_diarization({{0, 2, "R"}}, many, std::nullopt, 0);
  ASSERT_FALSE(large.mapping.empty());
  EXPECT_EQ(large.mapping[0], (std::pair<std::uint32_t, std::string>{0, "R"}));
  // No overlap at all: the last hypothesis speaker maps to reference 0.
  auto apart = score_diarization({{0, 1, "R"}}, {{5, 6, 0}, {7, 8, 1}}, std::nullopt, 0);
  EXPECT_EQ(apart.mapping, (std::vector<std::pair<std::uint32_t, std::string>>{{1, "R"}}));
  auto json = speakers::eval::score_to_json(apart);
  EXPECT_EQ(json.dump().substr(0, 14), R"({"confusion":0)");
  // The mapping is written as pairs of index and name, not as an object keyed by index.
  EXPECT_EQ(json["mapping"].dump(), R"([[1,"R"]])");
}

TEST(CueAssignment, DisorderedWordsNeitherCrashNorLoseText) {
  std::vector<SpeakerTurn> turns = {{0, 5, 0}, {5, 10, 1}};
  struct Case {
    const char* name;
    std::vector<Word> words;
  };
  // The third case matters most for sorting and comparing: any ordered comparison with NaN is
  // false, so code that assumes one of two times must be the smaller goes astray on it.
  const Case cases[] = {
      {"out of order", {{8, 9, "d"}, {1, 2, "a"}, {6, 7, "c"}, {2, 3, "b"}}},
      {"ending before they start", {{3, 1, "a"}, {4, 2, "b"}, {9, 6, "c"}, {9.5, 7, "d"}}},
      {"NaN times", {{NAN, 1, "a"}, {1, NAN, "b"}, {6, 7, "c"}, {7, 8, "d"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = assign_speakers({cue(0, 10, "a b c d", c.words)}, turns);
    // However the cue is cut, each part needs its own speaker entry. Which speaker it gets is left
    // open, since such times have no right answer.
    ASSERT_EQ(out.cues.size(), out.speakers.size());
    std::size_t words = 0;
    // Adds up the words over all parts, so a word dropped or duplicated at a cut changes the total
    // of 4.
    for (const auto& part : out.cues) words += part.words ? part.words->size() : 0;
    EXPECT_EQ(words, 4u) << "every word stays in exactly one cue";
    auto per_word = word_speakers(c.words, turns, 2);
    // The word-level function also has to give one answer per word, even where a word has no
    // usable time.
    EXPECT_EQ(per_word.size(), 4u);
  }
}
