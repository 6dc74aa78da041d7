// The transcript phrase detector and the cue-text tests it shares.
#include <gtest/gtest.h>

#include <ostream>

#include "segments.h"
#include "transcript.h"

using namespace quillfen;
using segments::Kind;

namespace {

Cue cue(double start, double end, std::string text) { return Cue{start, end, std::move(text), {}, {}}; }

// The source is fixed because whole segments are compared, so phrase_pass must report
// transcript_pattern as well as the right times and confidence.
Segment found(Kind kind, double start, double end, double confidence) {
  return Segment{kind, segments::Source::transcript_pattern, start, end, confidence};
}

struct PassCase {
  std::string name;
  std::vector<Cue> cues;
  // The show's title as a caller would give it, or nullopt when there is none and only the general
  // return phrases can close a break.
  std::optional<std::string> show;
  // Compared as a whole, so order, kind, times and confidence must all match exactly.
  std::vector<Segment> want;
};

// Prints the row's name when the comparison in the loop fails.
std::ostream& operator<<(std::ostream& os, const PassCase& c) { return os << c.name; }

}  // namespace

// Scores add up by evidence. A 10 s break with just its opening phrase gets 0.45; at 60 s the
// length addition makes it 0.55; a return phrase adds 0.25, giving 0.8 for the 30 s break. An
// offer such as "visit acme" gives 0.65 at 121 s and 0.75 at 120 s, where the length addition
// still applies.
TEST(PhrasePass, BreaksAreOpenedExtendedClosedAndScored) {
  // The stray spaces, capitals and leading "The" are deliberate input: the title must still match
  // cues that say "daily thing" and "the daily thing".
  const std::optional<std::string> daily = "  The Daily Thing ";
  const std::vector<PassCase> cases = {
      {"no cues", {}, std::nullopt, {}},
      {"no opening phrase", {cue(0, 10, "hello there"), cue(10, 30, "go to the shop")}, std::nullopt, {}},
      {"opened, offer, closed by a return phrase",
       {cue(0, 5, "This episode is brought to you by Acme"), cue(20, 25, "Go to acme dot com slash deal"),
        cue(35, 38, "We're back")},
       std::nullopt,
       {found(Kind::sponsor_read, 0, 35, 0.95)}},
      {"a lone sponsor cue of 10 s", {cue(0, 10, "Our sponsor today is Acme")}, std::nullopt,
       {found(Kind::sponsor_read, 0, 10, 0.45)}},
      {"no phrase and no return within 180 s: the 60 s cap",
       {cue(0, 10, "brought to you by acme"), cue(30, 100, "so anyway"), cue(150, 170, "more talk")},
       std::nullopt,
       {found(Kind::sponsor_read, 0, 60, 0.55)}},
      {"shorter than 8 s", {cue(0, 5, "brought to you by acme")}, std::nullopt, {}},
      {"the show's name at a cue's start closes",
       {cue(0, 10, "brought to you by acme"), cue(30, 35, "This is daily thing, back again")},
       daily,
       {found(Kind::sponsor_read, 0, 30, 0.8)}},
      {"a curly apostrophe closes too",
       {cue(0, 10, "brought to you by acme"), cue(30, 35, "You\u2019re listening to the daily thing")},
       daily,
       {found(Kind::sponsor_read, 0, 30, 0.8)}},
      {"the show's name in the middle does not close",
       {cue(0, 10, "brought to you by acme"), cue(30, 35, "and this is the daily thing")},
       daily,
       {found(Kind::sponsor_read, 0, 35, 0.55)}},
      {"a two-byte title gives no show phrases",
       {cue(0, 10, "brought to you by acme"), cue(30, 35, "this is ab")},
       std::optional<std::string>("Ab"),
       {found(Kind::sponsor_read, 0, 35, 0.55)}},
      {"a cross-show promo is not closed by a return phrase and is cut at 180 s",
       {cue(0, 10, "Another show from us"), cue(50, 55, "we're back"), cue(170, 200, "more talk")},
       std::nullopt,
       {found(Kind::promo, 0, 180, 0.45)}},
      {"two sponsor breaks 1.5 s apart merge",
       {cue(0, 10, "brought to you by acme"), cue(20, 25, "we're back"), cue(21.5, 31.5, "sponsored by bar"),
        cue(40, 45, "welcome back")},
       std::nullopt,
       {found(Kind::sponsor_read, 0, 40, 0.8)}},
      {"a sponsor break and a promo 1.5 s apart stay apart",
       {cue(0, 10, "brought to you by acme"), cue(20, 25, "we're back"), cue(21.5, 31.5, "another show from us")},
       std::nullopt,
       {found(Kind::sponsor_read, 0, 20, 0.8), found(Kind::promo, 21.5, 31.5, 0.45)}},
      {"a 120 s break gets the length addition",
       {cue(0, 10, "brought to you by acme"), cue(100, 120, "visit acme")},
       std::nullopt,
       {found(Kind::sponsor_read, 0, 120, 0.75)}},
      {"a 121 s break does not",
       {cue(0, 10, "brought to you by acme"), cue(100, 121, "visit acme")},
       std::nullopt,
       {found(Kind::sponsor_read, 0, 121, 0.65)}},
      {"a gap of more than 65 s after an extension stops the look-ahead",
       {cue(0, 10, "brought to you by acme"), cue(12, 20, "use code pod"), cue(90, 100, "unrelated"),
        cue(110, 115, "brought to you by beta")},
       std::nullopt,
       {found(Kind::sponsor_read, 0, 20, 0.9)}},
  };
  for (const auto& c : cases) {
    // Each row is a separate call, and EXPECT lets the remaining rows run after a failure.
    EXPECT_EQ(segments::phrase_pass(c.cues, c.show), c.want) << c;
  }
}

TEST(PhrasePass, TheWalkResumesAfterTheBreakWithoutLosingALaterOne) {
  // The first break ends at its 60 s cap; the promo cue at 70 s, which its
  // look-ahead passed over, lies past that end and opens a break of its own.
  const std::vector<Cue> cues = {cue(0, 10, "brought to you by acme"), cue(20, 40, "so"),
                                 cue(70, 80, "another show from us"), cue(200, 210, "and so on")};
  // Resuming after the last cue examined would lose the promo. The promo itself runs from 70 to
  // 210, which is 140 s and so under its 180 s cut, but too long for the length addition, hence
  // 0.45.
  EXPECT_EQ(segments::phrase_pass(cues, std::nullopt),
            (std::vector<Segment>{found(Kind::sponsor_read, 0, 60, 0.55), found(Kind::promo, 70, 210, 0.45)}));
}

// Two tests of differing strictness: the explicit one also wants the statement tied to a show or
// sponsor, so "supported by listeners" passes just the looser test, while "This podcast is
// supported by listeners" passes both.
TEST(PhraseTests, SponsorAndExplicitSponsorTexts) {
  struct Case {
    std::string text;
    bool sponsor, explicit_sponsor;
  };
  // Word order matters: "comes from support" has the right words but matches neither test. The
  // upper-case rows show that case is ignored.
  const std::vector<Case> cases = {
      {"Support for this show comes from Acme", true, true},
      {"SUPPORT COMES FROM ACME", true, true},
      {"comes from support for the arts", false, false},
      {"This podcast is supported by listeners", true, true},
      {"supported by listeners", true, false},
      {"SPONSORED BY ÄCME", true, true},
      {"we'll be right back", true, false},
      {"This show is made possible by you", true, false},
      {"nothing to see", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(segments::has_sponsor_phrase(c.text), c.sponsor) << c.text;
    EXPECT_EQ(segments::is_explicit_sponsor_text(c.text), c.explicit_sponsor) << c.text;
  }
  // Case is ignored on both sides, even for É, and one matching phrase is enough although "Zzz" is
  // absent.
  EXPECT_TRUE(segments::contains_any_phrase("Visit ÉCOLE dot com", {"Zzz", "école DOT"}));
  // With no phrases to look for, the answer is false, not vacuously true.
  EXPECT_FALSE(segments::contains_any_phrase("visit", {}));
  // Four phrases per name, grouped in the order the names are given. Even "x" yields phrases, so
  // this function sets no minimum length; the refusal of the title "Ab" in the phrase pass happens
  // outside it.
  EXPECT_EQ(segments::show_return_phrases({"daily thing", "x"}),
            (std::vector<std::string>{"this is daily thing", "welcome back to daily thing", "back to daily thing",
                                      "you're listening to daily thing", "this is x", "welcome back to x", "back to x",
                                      "you're listening to x"}));
}
