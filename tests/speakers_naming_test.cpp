/*
 * Drives the speaker-naming rules from the smallest text helper up to the whole decision. The
 * phrase and word helpers are tested first, each on plain strings, because name_from_transcript
 * rests on what they return. Later tests build a NamingInput, run it through name_from_transcript
 * and check label, confidence and source for each speaker index. Many of them change one field of
 * the same input and run it again, so the order of statements inside a test matters. The last test
 * checks the text that build_llm_prompt makes from the same kind of input.
 */
#include "speakers/naming.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

using namespace quillfen;
using namespace quillfen::speakers;
using naming::NameKind;
using naming::NamingInput;

namespace {

// The last flag decides whether a guest belongs to the episode: item_guests below counts the guest
// built with true and skips the one built with false.
feed::FeedPerson fp(std::string name, std::string role = "host", bool from_item = false) {
  return {std::move(name), std::move(role), std::nullopt, std::nullopt, from_item};
}

// Two speakers of 300 s each; cues (start, speaker, text) last 5 s.
NamingInput two_speakers(const std::vector<std::tuple<double, int, std::string>>& cues,
                         std::vector<feed::FeedPerson> persons = {}) {
  // Cues and cue_speakers are parallel lists, so each pass adds one entry to both. A negative
  // speaker number becomes nullopt, a cue that belongs to nobody.
  NamingInput in;
  for (auto& [start, speaker, text] : cues) {
    in.cues.push_back(Cue{start, start + 5, text, std::nullopt, std::nullopt});
    in.cue_speakers.push_back(speaker < 0 ? std::nullopt : std::optional<std::uint32_t>(speaker));
  }
  in.seconds = {300, 300};
  in.speaker_count = 2;
  in.feed_persons = std::move(persons);
  return in;
}

// The person id is fixed at 7 so that a test can tell that the match itself came through, not just
// its name.
library::VoiceprintMatch match(std::string name, float score, library::SpeakerState state) {
  library::VoiceprintMatch m;
  m.person_id = 7;
  m.name = std::move(name);
  m.score = score;
  m.state = state;
  return m;
}

}  // namespace

TEST(NamePhrases, CasedNames) {
  struct Case {
    const char* text;
    const char* phrase;
    std::vector<std::string> want;
  };
  // The rows fix where a name starts and stops. It ends at the first word without a capital and
  // after three words, so a fourth surname is cut. A possessive, straight or curly apostrophe,
  // refuses the name entirely, as it points to someone else. "Really" and "The" are refused in
  // spite of their capitals. "Hi'm" contains the phrase but inside a longer word, so it does not
  // count. A phrase that occurs twice gives both names, in text order.
  const std::vector<Case> cases = {
      {"Hi, my name is Dana Whitlock.", "my name is ", {"Dana Whitlock"}},
      {"I'm Dana Whitlock Smith Jones", "i'm ", {"Dana Whitlock Smith"}},
      {"I'm really glad", "i'm ", {}},
      {"I'm Really glad", "i'm ", {}},
      {"I'm Dana's sister", "i'm ", {}},
      {"I'm Dana\u2019s sister", "i'm ", {}},
      {"I'm Dana and I host", "i'm ", {"Dana"}},
      {"My guest is The Doctor", "my guest is ", {}},
      {"Ahoy, I'm Dana", "i'm ", {"Dana"}},
      {"Hi'm Dana", "i'm ", {}},
      {"Thanks, Dana!", "thanks, ", {"Dana"}},
      {"Please welcome Dana Whitlock", "welcome ", {"Dana Whitlock"}},
      {"I'm Ana, I'm Bo", "i'm ", {"Ana", "Bo"}},
      // Lower-casing "İ" grows it by a byte: the name is still read from the
      // right place in the original.
      {"İİİ I'm Zoë Ärlig", "i'm ", {"Zoë Ärlig"}},
  };
  for (const auto& c : cases) EXPECT_EQ(naming::names_after_phrase(c.text, c.phrase), c.want) << c.text;
}

// Text without capitals gives no sign of where a name ends, so here only names already listed in
// the feed can be returned, and they come back in the feed's spelling.
TEST(NamePhrases, UncasedFeedNames) {
  const std::vector<feed::FeedPerson> dana = {fp("Dana Whitlock")};
  const std::vector<feed::FeedPerson> danas = {fp("Dana Whitlock"), fp("Dana Smith")};
  const std::vector<feed::FeedPerson> hyphen = {fp("Dana Whitlock-Smith")};
  // The table is taken by value, and the span views that parameter, which lives until the call has
  // returned.
  auto run = [](const char* text, auto table, const std::vector<feed::FeedPerson>& persons) {
    return naming::feed_names_after_phrases(text, std::span<const std::string_view>(table), persons);
  };
  EXPECT_EQ(run("my name is dana whitlock", naming::kUncasedSelfIntro, dana), std::vector<std::string>{"Dana Whitlock"});
  EXPECT_EQ(run("i'm dana", naming::kUncasedSelfIntro, dana), std::vector<std::string>{"Dana Whitlock"});
  // Two feed persons share this first name, so it settles nothing and no name is returned rather
  // than the first one.
  EXPECT_TRUE(run("i'm dana", naming::kUncasedSelfIntro, danas).empty());
  // The phrase match is exact here: a single capital in "My" is enough to give nothing.
  EXPECT_TRUE(run("My name is dana whitlock", naming::kUncasedSelfIntro, dana).empty());
  // The hyphen in the feed's name counts as a word break, so the two spoken words match it.
  EXPECT_EQ(run("my guest is dana whitlock smith", naming::kUncasedIntro, hyphen),
            std::vector<std::string>{"Dana Whitlock-Smith"});
  EXPECT_TRUE(run("my name is dana", naming::kUncasedSelfIntro, {}).empty());
}

TEST(NamingHelpers, WordsMatchesAndMainSpeakers) {
  // A long dash splits words, a curly apostrophe turns into a straight one and stays inside its
  // word, and closing punctuation is dropped.
  EXPECT_EQ(naming::words("one\u2014two 2nd don\u2019t!"), (std::vector<std::string>{"one", "two", "2nd", "don't"}));
  auto p = fp("Ada Maria Lind");
  // A key matches as the first word, the last word, or a leading part that runs past the first
  // word. "ada ma" therefore passes, while "ad" cuts the first word short and the middle word
  // alone is refused.
  for (auto [key, want] : std::vector<std::pair<const char*, bool>>{
           {"ada", true}, {"lind", true}, {"maria", false}, {"ada maria", true}, {"ada ma", true}, {"ad", false}})
    EXPECT_EQ(naming::name_matches(p, key), want) << key;
  const std::vector<feed::FeedPerson> persons = {fp("H", "host"), fp("C", "co-host"), fp("G", "guest", true),
                                                 fp("G2", "guest", false)};
  EXPECT_EQ(naming::feed_hosts(persons).size(), 2u);
  ASSERT_EQ(naming::item_guests(persons).size(), 1u);
  // In the first call only 30 passes. In the next one 99 fails although it is above 30, and 100
  // passes, so the bound grows with the last argument and includes its own value.
  EXPECT_EQ(naming::main_speakers({29, 30, 25}, 0, 3, 500), (std::vector<std::size_t>{1}));
  EXPECT_EQ(naming::main_speakers({99, 100}, 0, 2, 2000), (std::vector<std::size_t>{1}));
  // Longest first, with equal times in index order. The NaN entry is dropped; it compares false
  // with everything, so leaving it in would upset a sort.
  EXPECT_EQ(naming::major_speakers({40, 100, 100, std::nan("")}), (std::vector<std::size_t>{1, 2, 0}));
  // Halves round up, 41.5 to 42 and 40.5 to 41, where rounding to even would give 40. A speaker
  // without lines still gets an empty list.
  auto s = naming::speaker_summaries({0, 1}, {41.5, 40.5}, {{0, {"a"}}});
  EXPECT_EQ(json::dump(s), R"([{"index":0,"lines":["a"],"secondsSpoken":42.0},{"index":1,"lines":[],"secondsSpoken":41.0}])");
  std::vector<SpeakerTurn> turns = {{0, 1, 0}, {1, 2, 1}, {2, 3, 0}};
  EXPECT_EQ(naming::speaker_spans(turns, 0), (std::vector<std::pair<double, double>>{{0, 1}, {2, 3}}));
}

TEST(NamingRules, CueEvidence) {
  struct Case {
    const char* what;
    NamingInput input;
    std::vector<std::string> labels;
    double confidence1;  // speaker 1's
    std::string source1;
  };
  // An unnamed speaker keeps a numbered label, confidence 0 and source "none". A two-word
  // introduction is worth 0.6, 0.75 when it also opens the show, and 0.8 when the feed resolves
  // it. An introduction by someone else names the next speaker: the cue ends at 5, so a start at
  // 15 counts and one at 130 does not.
  const std::vector<Case> cases = {
      {"opener", two_speakers({{0, 1, "Hi, I'm Dana Whitlock, and this is the show"}}), {"Speaker 1", "Dana Whitlock"},
       0.75, "self-introduction"},
      {"two words, no opener", two_speakers({{0, 1, "Hi, I'm Dana Whitlock"}}), {"Speaker 1", "Dana Whitlock"}, 0.6,
       "self-introduction"},
      {"one word, no feed", two_speakers({{0, 1, "I'm Dana"}}), {"Speaker 1", "Speaker 2"}, 0, "none"},
      {"one word resolved by the feed", two_speakers({{0, 1, "I'm Dana"}}, {fp("Dana Whitlock", "guest")}),
       {"Speaker 1", "Dana Whitlock"}, 0.8, "self-introduction"},
      {"introduced 10 s later", two_speakers({{0, 0, "Joining me today is Dana Whitlock"}, {15, 1, "Hello"}}),
       {"Speaker 1", "Dana Whitlock"}, 0.55, "introduced"},
      {"introduced too late", two_speakers({{0, 0, "Joining me today is Dana Whitlock"}, {130, 1, "Hello"}}),
       {"Speaker 1", "Speaker 2"}, 0, "none"},
      {"one host alone stays below", two_speakers({{0, 0, "Hello"}, {10, 1, "Hi"}}, {fp("Hal Host")}),
       {"Speaker 1", "Speaker 2"}, 0, "none"},
      {"two thanks stay below", two_speakers({{0, 0, "Thanks, Dana Whitlock."}, {10, 0, "Thanks, Dana Whitlock."}}),
       {"Speaker 1", "Speaker 2"}, 0, "none"},
  };
  for (const auto& c : cases) {
    auto got = naming::name_from_transcript(c.input);
    // The size must hold before the indexing below, so a wrong count ends the test here.
    ASSERT_EQ(got.size(), 2u) << c.what;
    EXPECT_EQ(got[0].label, c.labels[0]) << c.what;
    EXPECT_EQ(got[1].label, c.labels[1]) << c.what;
    EXPECT_NEAR(got[1].confidence, c.confidence1, 1e-9) << c.what;
    EXPECT_EQ(got[1].source, c.source1) << c.what;
  }
}

TEST(NamingRules, FeedHostThanksLibraryAndGuest) {
  // One feed host alone: 1 - 0.65 * 0.75 = 0.5125 is not enough; one thanks
  // from the other speaker lifts it to 0.65875.
  auto in = two_speakers({{0, 0, "Hello"}, {10, 1, "Thanks, Hal."}}, {fp("Hal Host")});
  auto got = naming::name_from_transcript(in);
  EXPECT_EQ(got[0].label, "Hal Host");
  // Working back from the two figures, one thanks weighs 0.3: 1 - 0.4875 * 0.7 = 0.65875. Two
  // thanks combined the same way make only 0.51, below the 0.5125 that already fails.
  EXPECT_NEAR(got[0].confidence, 0.65875, 1e-9);
  EXPECT_EQ(got[0].source, "thanked,feed-host");
  EXPECT_TRUE(got[0].from_feed);

  // A 0.7 voiceprint and a self-introduction of the same name.
  auto lib = two_speakers({{0, 1, "I'm Dana Whitlock"}});
  // Matches are indexed by speaker, so the empty first slot keeps this one on speaker 1.
  lib.matches = {std::nullopt, match("Dana Whitlock", 0.7f, library::SpeakerState::Identified)};
  got = naming::name_from_transcript(lib);
  EXPECT_EQ(got[1].label, "Dana Whitlock");
  // 1 - 0.3 * 0.4 = 0.88. The tolerance is wider than elsewhere because 0.7f is not exactly 0.7
  // once widened to double.
  EXPECT_NEAR(got[1].confidence, 0.88, 1e-6);
  EXPECT_EQ(got[1].source, "self-introduction,library");
  // ... of another name: the voiceprint's name wins.
  lib.cues[0].text = "I'm Bo Diaz";
  got = naming::name_from_transcript(lib);
  EXPECT_EQ(got[1].label, "Dana Whitlock");
  EXPECT_EQ(got[1].source, "library");

  // An unsure match at index 2 shows as a hint.
  NamingInput unsure;
  unsure.speaker_count = 3;
  unsure.seconds = {10, 10, 10};
  unsure.matches = {std::nullopt, std::nullopt, match("Ann", 0.5f, library::SpeakerState::Unsure)};
  got = naming::name_from_transcript(unsure);
  EXPECT_EQ(got[2].label, "Speaker 3");
  // The label stays numbered, so kind Library alone does not mean that the speaker has been named.
  EXPECT_EQ(got[2].kind, NameKind::Library);
  EXPECT_EQ(got[2].source, "library");
  ASSERT_TRUE(got[2].library);
  EXPECT_EQ(got[2].library->person_id, 7);
  EXPECT_EQ(got[0].kind, NameKind::None);

  // The episode guest goes to the speaker who is not the named host.
  auto guest = two_speakers({{0, 0, "Hello, I'm Hal Host"}, {10, 1, "Hi"}},
                            {fp("Hal Host"), fp("Gia Guest", "guest", true)});
  got = naming::name_from_transcript(guest);
  EXPECT_EQ(got[0].label, "Hal Host");
  EXPECT_EQ(got[1].label, "Gia Guest");
  EXPECT_NEAR(got[1].confidence, 0.55, 1e-12);
  EXPECT_EQ(got[1].source, "feed-guest");
}

TEST(NamingRules, OneNamePerSpeakerAndPublisherOverlap) {
  // Both speakers say the same name; the higher confidence wins, equal
  // confidences go to the lower index.
  auto in = two_speakers({{0, 0, "I'm Dana Whitlock"}, {10, 1, "I'm Dana Whitlock, and this is it"}});
  // The second cue also opens the show, so speaker 1 has 0.75 against 0.6.
  auto got = naming::name_from_transcript(in);
  EXPECT_EQ(got[1].label, "Dana Whitlock");
  EXPECT_EQ(got[0].label, "Speaker 1");
  // Without the opener both stand at 0.6, which leaves the index to decide.
  in.cues[1].text = "I'm Dana Whitlock";
  got = naming::name_from_transcript(in);
  EXPECT_EQ(got[0].label, "Dana Whitlock");
  EXPECT_EQ(got[1].label, "Speaker 2");

  // Publisher transcript: 20 s of overlap names the speaker, 19.9 s never.
  NamingInput pub = two_speakers({{0, 0, "a"}});
  // The cue is stretched from 5 to 30 s so that it covers both segments; the overlap with the
  // named one is then exactly 20 s.
  pub.cues[0].end = 30;
  pub.publisher_segments = std::vector<feed::JsonSegment>{{"Ada Lind", 0, 20, "x"}, {std::nullopt, 20, 30, "y"}};
  got = naming::name_from_transcript(pub);
  EXPECT_EQ(got[0].label, "Ada Lind");
  EXPECT_EQ(got[0].source, "publisher-transcript");
  (*pub.publisher_segments)[0].end_time = 19.9;
  EXPECT_EQ(naming::name_from_transcript(pub)[0].label, "Speaker 1");

  // Model names: a feed match is worth 0.75, others 0.65; an index beyond n is ignored.
  NamingInput model = two_speakers({}, {fp("Dana Whitlock", "guest")});
  // The bare first name becomes the feed's full name and earns the higher value. With two
  // speakers, index 5 has nobody to go to.
  model.model_names = std::map<std::size_t, std::string>{{0, "Dana"}, {1, "Bo Diaz"}, {5, "Zed"}};
  got = naming::name_from_transcript(model);
  EXPECT_EQ(got[0].label, "Dana Whitlock");
  EXPECT_NEAR(got[0].confidence, 0.75, 1e-12);
  EXPECT_NEAR(got[1].confidence, 0.65, 1e-12);

  // A 121-character name is never taken.
  NamingInput longname = two_speakers({});
  // 120 characters is the longest name accepted, so the two entries sit on either side of the
  // limit.
  longname.model_names = std::map<std::size_t, std::string>{{0, std::string(121, 'a')}, {1, std::string(120, 'b')}};
  got = naming::name_from_transcript(longname);
  EXPECT_EQ(got[0].label, "Speaker 1");
  EXPECT_EQ(got[1].label, std::string(120, 'b'));
  EXPECT_TRUE(naming::name_from_transcript(NamingInput{}).empty());
}

TEST(NamingPrompt, Texts) {
  // Pins the length of the prompt, so an edit to its text has to be repeated here.
  EXPECT_EQ(naming::kSystemPrompt.size(), 383u);
  NamingInput in;
  in.speaker_count = 3;
  in.seconds = {312.5, 29, 400};
  in.show_title = "The Show";
  in.feed_persons = {fp("Hal Host")};
  // Far more lines than the prompt takes: twelve of the forty survive, the first among them, and
  // its start of 125.4 is cut to whole seconds.
  for (int i = 0; i < 40; ++i) {
    in.cues.push_back(Cue{125.4 + i, 126.0 + i, "line " + std::to_string(i), std::nullopt, std::nullopt});
    in.cue_speakers.push_back(0);
  }
  in.cues.push_back(Cue{0.2, 1, "short", std::nullopt, std::nullopt});
  in.cue_speakers.push_back(1);
  auto prompt = naming::build_llm_prompt(in);
  EXPECT_EQ(prompt.system, naming::kSystemPrompt);
  auto user = nlohmann::json::parse(prompt.user);
  EXPECT_EQ(prompt.user.substr(0, 15), R"({"candidates":[)");
  // The first space after the "show" key has to be the one inside the title, which proves that the
  // JSON is written without spaces between its tokens.
  EXPECT_EQ(prompt.user.find(' ', prompt.user.find("\"show\"")), prompt.user.find("The Show") + 3);
  EXPECT_EQ(user["candidates"], nlohmann::json::parse(R"([{"name":"Hal Host","role":"host"}])"));
  EXPECT_EQ(user["show"], "The Show");
  ASSERT_EQ(user["speakers"].size(), 2u);  // 29 s is below the 30 s floor
  // Speakers come longest first, so the 400 s one leads although it has no lines at all.
  EXPECT_EQ(user["speakers"][0]["index"], 2);
  EXPECT_EQ(user["speakers"][0]["lines"].size(), 0u);
  EXPECT_EQ(user["speakers"][1]["index"], 0);
  ASSERT_EQ(user["speakers"][1]["lines"].size(), 12u);
  EXPECT_EQ(user["speakers"][1]["lines"][0], "[125s] line 0");
  EXPECT_NE(prompt.user.find(R"("secondsSpoken":313.0)"), std::string::npos) << prompt.user;

  NamingInput empty;
  // With no input the three keys remain, and a missing title is written as null.
  EXPECT_EQ(naming::build_llm_prompt(empty).user, R"({"candidates":[],"show":null,"speakers":[]})");
}
