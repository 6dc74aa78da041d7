#include "speakers/stage.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "platform/log.h"
#include "speakers/settings.h"
#include "support/provider_stand_in.h"
#include "support/temp_dir.h"
#include "support/log_capture.h"

using namespace quillfen;
using namespace quillfen::speakers;
using naming::NameKind;
using naming::SpeakerName;

namespace {

// The filter admits only the speakers module from info upwards, so an empty capture means that
// this module said nothing.
struct LogCapture : test::LogCapture {
  LogCapture() : test::LogCapture("quillfen::speakers=info") {}
};

// Scales the pair to length 1, as a voiceprint direction; the two arguments must not both be zero.
std::vector<float> unit(float a, float b) {
  const float n = std::sqrt(a * a + b * b);
  return {a / n, b / n};
}

// Two speakers talking 100 s each; speaker 1 introduces itself.
stage::StageInput two_voice_episode(const std::filesystem::path& data) {
  stage::StageInput in;
  in.data_dir = data;
  in.episode.id = "ep-1";
  in.episode.title = "Episode";
  in.episode.show = "Show";
  in.cues = {Cue{0, 5, "Hello there", std::nullopt, std::nullopt},
             Cue{105, 110, "Hi, I'm Dana Whitlock", std::nullopt, std::nullopt},
             Cue{500, 505, "Nobody here", std::nullopt, std::nullopt}};
  // Voiceprints and consistency are indexed by the speaker number in the turns. The cue at 105
  // falls into speaker 1's turn, the one at 500 lies 300 s after the last turn.
  in.diarization.turns = {{0, 100, 0}, {100, 200, 1}};
  in.diarization.voiceprints = {unit(1, 0), unit(0, 1)};
  in.diarization.consistency = {0.9f, 0.9f};
  in.preset = {"pyannote-titanet-small", 0.62f, 0.48f};
  in.processing = processing::bundled_presets();
  return in;
}

// The person carries a name but no library id, as for someone not yet known there.
SpeakerName evidence(double confidence, bool from_feed, std::string source = "self-introduction") {
  SpeakerName n;
  n.label = "Dana Whitlock";
  n.kind = NameKind::Evidence;
  n.source = std::move(source);
  n.person = naming::PersonRef{"Dana Whitlock", std::nullopt};
  n.confidence = confidence;
  n.from_feed = from_feed;
  return n;
}

// The stage without a model to ask, so nothing waits.
stage::NamingOutcome name(stage::StageInput in) {
  return stage::name_speakers(std::move(in), stage::StageOptions(processing::plain_sleep()));
}

}  // namespace

TEST(NamingStage, DefaultSettingsStoreTheRunWithoutLearning) {
  test::TempDir tmp;
  auto out = name(two_voice_episode(tmp.path()));
  ASSERT_EQ(out.speakers.size(), 2u);
  EXPECT_EQ(out.speakers[0].label, "Speaker 1");
  EXPECT_EQ(out.speakers[1].label, "Dana Whitlock");
  ASSERT_EQ(out.cues.size(), 3u);
  EXPECT_EQ(out.cues[0].speaker, "Speaker 1");
  EXPECT_EQ(out.cues[1].speaker, "Dana Whitlock");
  EXPECT_EQ(out.cues[2].speaker, std::nullopt);  // no turn near it
  // No model was asked, so no tokens are counted.
  EXPECT_EQ(out.usage, processing::Usage{});
  auto rows = library::episode_rows(tmp.path(), "ep-1");
  ASSERT_EQ(rows.size(), 2u);
  // The library is off by default, so the rows record the run but hold no voice data.
  for (auto& r : rows) {
    EXPECT_FALSE(r.contributes);
    EXPECT_FALSE(r.has_voiceprint);
  }

  // Zero speakers: nothing named, no cue labelled, the run still stored.
  auto none = two_voice_episode(tmp.path());
  none.episode.id = "ep-0";
  // Clears turns, voiceprints and consistency together, which leaves the stage with no speakers.
  // The separate episode id keeps the rows stored above out of the last check.
  none.diarization = {};
  auto empty = name(none);
  EXPECT_TRUE(empty.speakers.empty());
  for (auto& c : empty.cues) EXPECT_EQ(c.speaker, std::nullopt);
  EXPECT_TRUE(library::episode_rows(tmp.path(), "ep-0").empty());
}

TEST(NamingStage, LibraryOnStoresVoiceprintsOfEveryRow) {
  test::TempDir tmp;
  // By position: library on, learning on, model naming off, 30 days. With model naming off the
  // outcome depends on the cues alone.
  speakers::api::save_settings(tmp.path(), Settings{true, true, false, 30});
  auto in = two_voice_episode(tmp.path());
  in.episode.feed_url = std::nullopt;
  in.cues[1].text = "I'm Dana Whitlock, and this is the show";  // 0.75: named but not learned
  name(in);
  auto rows = library::episode_rows(tmp.path(), "ep-1");
  ASSERT_EQ(rows.size(), 2u);
  // Storing a voiceprint and learning from it are separate: the row keeps the voiceprint, yet it
  // does not contribute to a person.
  EXPECT_TRUE(rows[1].has_voiceprint);
  EXPECT_FALSE(rows[1].contributes);
}

TEST(NamingStage, LearningRule) {
  // The identification threshold of 0.62 lies below both scores used in the table, so 0.69 is a
  // valid match and still not enough to learn from.
  const library::MatchThresholds th{0.62f, 0.48f, 0.06f};
  library::VoiceprintMatch strong;
  strong.name = "Dana Whitlock";
  strong.person_id = 3;
  strong.state = library::SpeakerState::Identified;
  struct Case {
    const char* what;
    SpeakerName name;
    std::optional<float> score;  // an identified match
    double seconds;
    float consistency;
    bool library_on;
    bool want;
  };
  // Learning needs the library on, at least 60 s of speech, consistency of at least 0.6 and
  // confidence of at least 0.8, all at once. It also needs strong evidence: a name from the feed,
  // a publisher transcript, or a match scoring 0.70 or more. Each refused row misses one of these,
  // so a failure points at the condition that changed.
  const std::vector<Case> cases = {
      {"feed-matched self-introduction", evidence(0.8, true), {}, 60.0, 0.6f, true, true},
      {"plain self-introduction", evidence(0.8, false), {}, 60.0, 0.6f, true, false},
      {"59.9 s", evidence(0.9, true), {}, 59.9, 0.9f, true, false},
      {"consistency 0.59", evidence(0.9, true), {}, 100, 0.59f, true, false},
      {"library off", evidence(0.9, true), {}, 100, 0.9f, false, false},
      {"below 0.8", evidence(0.79, true), {}, 100, 0.9f, true, false},
      {"publisher transcript is strong", evidence(0.9, false, "publisher-transcript"), {}, 100, 0.9f, true, true},
      {"match 0.69 is not strong", evidence(0.9, false, "library"), 0.69f, 100, 0.9f, true, false},
      {"match 0.70 is strong", evidence(0.9, false, "library"), 0.70f, 100, 0.9f, true, true},
  };
  for (const auto& c : cases) {
    // One slot for the one speaker; it stays empty in the rows without a score.
    std::vector<std::optional<library::VoiceprintMatch>> matches(1);
    if (c.score) {
      matches[0] = strong;
      matches[0]->score = *c.score;
    }
    stage::Diarization d{{{0, c.seconds, 0}}, {unit(1, 0)}, {c.consistency}};
    auto rows = stage::learn_rows({c.name}, matches, th, c.library_on, true, {c.seconds}, d, "m");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].speaker.learn, c.want) << c.what;
    // A person is attached only to a row that is learned from.
    EXPECT_EQ(rows[0].person.has_value(), c.want) << c.what;
    // The embedding follows the library switch alone, so rows that are not learned from carry it
    // too.
    EXPECT_EQ(rows[0].speaker.embedding.has_value(), c.library_on) << c.what;
    EXPECT_EQ(rows[0].speaker.state, library::SpeakerState::Identified) << c.what;
    // The id comes from the match, so the 0.69 row keeps its link to the person although nothing
    // is learned.
    EXPECT_EQ(rows[0].speaker.person_id.has_value(), c.score.has_value()) << c.what;
  }
}

TEST(NamingStage, ModelReply) {
  // Names are trimmed, and empty or non-string ones dropped. Keys must be numbers below the
  // speaker count: "7" and "x" fail, while "+01" reads as 1. It sorts before "1", whose empty name
  // comes later and does not erase the one already taken.
  auto reply = nlohmann::json::parse(
      R"({"speakers":{"0":"  Dana Whitlock  ","7":"Far","x":"Bad","1":"","+01":"Bo","2":5}})");
  auto got = stage::parse_model_reply(reply, 3);
  EXPECT_EQ(got, (std::map<std::size_t, std::string>{{0, "Dana Whitlock"}, {1, "Bo"}}));
  EXPECT_EQ(stage::parse_model_reply(reply, 2), (std::map<std::size_t, std::string>{{0, "Dana Whitlock"}, {1, "Bo"}}));
  auto later = nlohmann::json::parse(R"({"speakers":{"1":"One","01":"Zero-one"}})");
  EXPECT_EQ(stage::parse_model_reply(later, 2).at(1), "One");  // "1" sorts after "01"
  // The last key is 2 to the power of 64, one past the largest 64-bit index; it must be dropped,
  // not wrapped round to 0.
  for (const char* bad : {R"([1,2])", R"({"speakers":[1]})", R"({"speakers":{"0":1}})", R"("text")",
                          R"({"speakers":{"18446744073709551616":"X"}})"})
    EXPECT_TRUE(stage::parse_model_reply(nlohmann::json::parse(bad), 100).empty()) << bad;
}

namespace {

// The content is a string that usually holds JSON of its own, so the reply is parsed twice: first
// the envelope, then the names inside it.
std::string chat_reply(const std::string& content) {
  nlohmann::json r = {{"choices", {{{"message", {{"content", content}}}}}},
                      {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}}}};
  return r.dump();
}

// Everything model_naming needs to send a request: a provider, its stored key and two speakers
// with enough speech. Tests then spoil one part. The folder is the first member, so it exists
// before the constructor body writes into it.
struct ModelSetup {
  test::TempDir tmp;
  std::vector<std::chrono::milliseconds> pauses;
  naming::NamingInput input;
  processing::Processing settings = processing::bundled_presets();
  explicit ModelSetup(const std::string& base_url) {
    settings.providers = {processing::Provider{"p1", base_url, false, {}}};
    settings.classification.provider = "p1";
    settings.classification.model = "m1";
    // The settings are saved before the key because store_provider_key gets only the provider's
    // id, while the key is tied to that provider's address.
    processing::save_settings(tmp.path(), settings);
    processing::store_provider_key(tmp.path(), "p1", "sk-secret");
    input.speaker_count = 2;
    input.seconds = {100, 100};
  }
  std::optional<stage::ModelNames> run() {
    // Records each pause and returns true at once, which lets the retries go on without any real
    // waiting.
    return stage::model_naming(input, settings, tmp.path(), [this](std::chrono::milliseconds d) {
      pauses.push_back(d);
      return true;
    });
  }
};

}  // namespace

TEST(NamingStage, OwnersModelRetriesAndSendsTheStoredKey) {
  test::ProviderStandIn provider({{503, "{}"}, {503, "{}"}, {200, chat_reply(R"({"speakers":{"1":"Dana"}})")}});
  // The base address ends in a slash on purpose; the path checked below must not contain a double
  // one.
  ModelSetup s(provider.url() + "/v1/");
  auto got = s.run();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->names, (std::map<std::size_t, std::string>{{1, "Dana"}}));
  EXPECT_EQ(got->usage.input_tokens, 10u);
  // One pause before each retry, doubling from 2 s to 4 s, and none after the success.
  EXPECT_EQ(s.pauses, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2), std::chrono::seconds(4)}));
  auto reqs = provider.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // A retry repeats the full request, key included.
  for (auto& r : reqs) {
    EXPECT_EQ(r.path, "/v1/chat/completions");
    EXPECT_EQ(r.authorization, "Bearer sk-secret");
    auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body["model"], "m1");
    EXPECT_EQ(body["response_format"], nlohmann::json::parse(R"({"type":"json_object"})"));
    EXPECT_EQ(body["messages"][0]["content"], std::string(naming::kSystemPrompt));
    // Checked in the raw text, since the parsed value would compare equal whether it was written
    // as 0 or 0.0.
    EXPECT_NE(r.body.find("\"temperature\":0.0"), std::string::npos) << r.body;
  }
}

TEST(NamingStage, OwnersModelSkips) {
  struct Case {
    const char* what;
    std::vector<test::ScriptedReply> script;
    std::string provider;  // the classification stage's
    bool move_origin;
    std::size_t requests;
    std::string log;
  };
  // Each row makes model_naming return nothing. A count of 0 shows that it gave up before any
  // request went out, a count of 1 that the failure was not retried. The "local" provider is the
  // one case that is skipped without a log line.
  const std::vector<Case> cases = {
      {"404 is not retried", {{404, "{}"}}, "p1", false, 1,
       "speaker naming by the owner's model skipped: model provider returned 404 Not Found"},
      {"plain-text content", {{200, chat_reply("Dana is speaker 1")}}, "p1", false, 1,
       "speaker naming by the owner's model skipped: model provider returned invalid JSON: "},
      {"reply not JSON", {{200, "<html>"}}, "p1", false, 1, "model provider returned invalid JSON"},
      {"no content", {{200, R"({"choices":[]})"}}, "p1", false, 1, "model provider returned no content"},
      {"local", {{200, "{}"}}, "local", false, 0, ""},
      {"unknown provider", {{200, "{}"}}, "nope", false, 0,
       "speaker naming by the owner's model skipped: provider missing"},
      {"key stored for another origin", {{200, "{}"}}, "p1", true, 0, "was stored for another address"},
  };
  for (const auto& c : cases) {
    test::ProviderStandIn provider(c.script);
    ModelSetup s(provider.url());
    // Changed after the constructor has saved, so only the settings passed to run() differ from
    // those on disk.
    s.settings.classification.provider = c.provider;
    if (c.move_origin) {
      test::ProviderStandIn elsewhere({{200, "{}"}});
      s.settings.providers[0].base_url = elsewhere.url();
    }
    // Created after the setup, so the capture holds just what run() logs.
    LogCapture logs;
    EXPECT_FALSE(s.run()) << c.what;
    EXPECT_EQ(provider.requests().size(), c.requests) << c.what;
    if (c.log.empty()) {
      EXPECT_EQ(logs.text(), "") << c.what;
    } else {
      EXPECT_NE(logs.text().find(c.log), std::string::npos) << c.what << ": " << logs.text();
    }
  }
  // No speaker talks enough: nothing is asked.
  test::ProviderStandIn provider({{200, "{}"}});
  ModelSetup quiet(provider.url());
  // 10 s each is under the 30 s a speaker needs to appear in the prompt, so there is nobody to ask
  // about.
  quiet.input.seconds = {10, 10};
  EXPECT_FALSE(quiet.run());
  EXPECT_TRUE(provider.requests().empty());
}
