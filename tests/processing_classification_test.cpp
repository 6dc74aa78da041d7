// The remote classification stage against a stand-in provider on loopback,
// and its window helpers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "processing/classify.h"
#include "support/audio.h"
#include "support/provider_stand_in.h"
#include "support/temp_dir.h"
#include "support/read_error.h"

using namespace quillfen;
using processing::Processing;
using segments::Kind;
using test::ScriptedReply;

namespace {

// Each test here that runs the stage first scripts the replies of a loopback provider, because the
// fixture needs its address to save settings and a key in a temporary directory. The fixture's
// run() then hands the stage its current settings, the cues and the evidence, and records the
// waits the stage asks for between attempts. Afterwards the tests compare the returned spans and
// usage with the requests the provider recorded. The window, gap and boundary helpers are also
// called directly, with no provider in between.
Cue cue(double start, double end, std::string text) { return Cue{start, end, std::move(text), {}, {}}; }

// The default source matters where results are compared: an expected span built without a source
// carries transcript_pattern.
Segment seg(Kind kind, double start, double end, double confidence,
            segments::Source source = segments::Source::transcript_pattern) {
  return Segment{kind, source, start, end, confidence};
}

// A chat-completions answer whose content is `content` (a JSON value).
std::string answer_with(const nlohmann::json& content) {
  // The extra brace level makes choices an array with one object in it: nlohmann turns a list of
  // string-led pairs into an object and other lists into an array. The token counts are fixed so
  // that tests can find them again in the usage.
  return nlohmann::json{{"choices", {{{"message", {{"content", content}}}}}},
                        {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 2}}}}
      .dump();
}

std::string segments_answer(const std::vector<nlohmann::json>& segments) {
  // Dumped before it is wrapped, so that content is a string holding JSON. Content of another
  // type, such as the number 5 in a case below, counts as no content.
  return answer_with(nlohmann::json{{"segments", segments}}.dump());
}

struct Fixture {
  test::TempDir tmp;
  Processing settings;
  std::vector<std::chrono::milliseconds> waits;

  explicit Fixture(const std::string& base_url, bool store_key = true) {
    // The presets fill in the stages these tests leave alone; just the providers and the
    // classification stage are replaced.
    settings = processing::bundled_presets();
    settings.providers = {processing::Provider{"p1", base_url, false, {}}};
    settings.classification = processing::Stage{"p1", "gpt-test", {}};
    // Saved before the key is stored: storing looks the provider id up in the saved settings and
    // keeps the origin of its address beside the key. The other way round the id would be unknown.
    processing::save_settings(tmp.path(), settings);
    if (store_key) processing::store_provider_key(tmp.path(), "p1", "sk-test");
  }
  processing::Classified run(const std::vector<Cue>& cues, const std::vector<Segment>& evidence, double duration,
                             const segments::AudioRef* audio = nullptr) {
    // The settings member is passed as it is now, not read back from the file, so a test can
    // change parameters after construction without saving again.
    return processing::classify_with_provider(tmp.path(), settings, cues, evidence, audio, duration,
                                              [this](std::chrono::milliseconds d) {
                                                // Recorded instead of slept, so that retry cases
                                                // take no real time. Returning true lets the next
                                                // attempt go ahead.
                                                waits.push_back(d);
                                                return true;
                                              });
  }
};

// Gives the text of what f threw, or an empty string when it threw nothing; the success cases
// below rely on that.
std::string error_of(const std::function<void()>& f) { return test::error_text(f); }

}  // namespace

TEST(RemoteClassification, RequestBodyAndUserMessage) {
  test::ProviderStandIn provider({ScriptedReply(200, segments_answer({}))});
  // The trailing slash is deliberate input: the request path must still come out as
  // /v1/chat/completions, with a single slash at the join.
  Fixture f(provider.url() + "/v1/");
  const std::vector<Cue> cues = {cue(0, 4, "hello"), cue(10, 12, "brought to you by acme")};
  const std::vector<Segment> evidence = {seg(Kind::intro, 0, 5, 0.6, segments::Source::recurrence)};
  auto result = f.run(cues, evidence, 3600);
  EXPECT_TRUE(result.segments.empty());
  EXPECT_EQ(result.usage.requests, 1u);
  EXPECT_EQ(result.usage.input_tokens, 10u);

  const auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].authorization, "Bearer sk-test");
  const std::string& body = requests[0].body;
  // Compared as text, not as parsed JSON, to pin the key order too. Keys are sorted, so content
  // comes before role and messages before model. The end of the body also shows that an unset seed
  // is left out and that temperature is 0 unless set.
  EXPECT_TRUE(body.starts_with(R"({"messages":[{"content":")")) << body.substr(0, 80);
  EXPECT_TRUE(body.ends_with(R"(],"model":"gpt-test","response_format":{"type":"json_object"},"temperature":0})"))
      << body.substr(body.size() - 120);
  const auto doc = nlohmann::json::parse(body);
  ASSERT_EQ(doc["messages"].size(), 2u);
  EXPECT_EQ(doc["messages"][0]["role"], "system");
  EXPECT_EQ(doc["messages"][0]["content"], std::string(processing::classification_prompt()));
  // Pins the length of the built-in prompt, so an edit that makes it longer or shorter has to
  // change this number as well.
  EXPECT_EQ(processing::classification_prompt().size(), 2493u);
  EXPECT_TRUE(processing::classification_prompt().starts_with("Classify podcast spans using transcript"));
  EXPECT_EQ(doc["messages"][1]["role"], "user");

  const std::string user = doc["messages"][1]["content"];
  // The one gap lies between the cues, from 4 to 10; the silence after the last cue, from 12 to
  // 3600, is not listed. Without a chunk length the window is the whole duration, and without
  // audio there are no acoustic boundaries.
  EXPECT_EQ(user,
            R"({"acousticBoundaries":[],"audioEvidence":[{"confidence":0.6,"endTime":5.0,"kind":"intro",)"
            R"("source":"recurrence","startTime":0.0}],"duration":3600.0,"speechGaps":[{"end":10.0,"start":4.0}],)"
            R"("transcript":[{"end":4.0,"start":0.0,"text":"hello"},{"end":12.0,"start":10.0,)"
            R"("text":"brought to you by acme"}],"window":{"end":3600.0,"start":0.0}})");
}

TEST(RemoteClassification, SeedTemperatureAndOwnPrompt) {
  test::ProviderStandIn provider({ScriptedReply(200, segments_answer({}))});
  Fixture f(provider.url());
  f.settings.classification.params.seed = 7;
  f.settings.classification.params.temperature = 0.2;
  f.settings.classification.params.prompt = "Find ads.";
  // No cues and no evidence still make one request, since a duration of 60 gives one window.
  f.run({}, {}, 60);
  const auto doc = nlohmann::json::parse(provider.requests().at(0).body);
  EXPECT_EQ(doc["seed"], 7);
  EXPECT_EQ(doc["temperature"], 0.2);
  EXPECT_EQ(doc["messages"][0]["content"], "Find ads.");
}

TEST(RemoteClassification, WindowsKeepASpanOnlyWhereItsMiddleLies) {
  // One scripted reply serves all three requests, so the same span comes back from every window
  // and has to be kept exactly once. Its middle is (590 + 630) / 2 = 610, which lies in the second
  // window, 600 to 1200.
  test::ProviderStandIn provider({ScriptedReply(
      200, segments_answer({{{"kind", "sponsorRead"}, {"source", "recurrence"}, {"startTime", 590},
                             {"endTime", 630}, {"confidence", 0.9}}}))});
  Fixture f(provider.url());
  f.settings.classification.params.chunk_seconds = 600;
  // The last window ends on the next whole second: 1500.2 becomes 1501.
  EXPECT_EQ(processing::classification_windows(1500.2, 600),
            (std::vector<processing::Window>{{0, 600}, {600, 1200}, {1200, 1501}}));
  auto result = f.run({}, {}, 1500.2);
  ASSERT_EQ(result.segments.size(), 1u);
  // The expected span has the default source, transcript_pattern, although the answer names
  // recurrence.
  EXPECT_EQ(result.segments[0], seg(Kind::sponsor_read, 590, 630, 0.9));
  EXPECT_EQ(result.usage.requests, 3u);
  const auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 3u);
  std::vector<nlohmann::json> windows;
  for (const auto& r : requests) {
    windows.push_back(nlohmann::json::parse(
        nlohmann::json::parse(r.body)["messages"][1]["content"].get<std::string>())["window"]);
  }
  // What is sent is the window widened by 20 seconds on each side and cut to the episode: 0 to 600
  // becomes 0 to 620, 600 to 1200 becomes 580 to 1220, and the last one stops at the true end,
  // 1500.2, not at 1501.
  EXPECT_EQ(windows[0], (nlohmann::json{{"start", 0.0}, {"end", 620.0}}));
  EXPECT_EQ(windows[1], (nlohmann::json{{"start", 580.0}, {"end", 1220.0}}));
  EXPECT_EQ(windows[2], (nlohmann::json{{"start", 1180.0}, {"end", 1500.2}}));
}

TEST(RemoteClassification, WindowsOfEdgeDurations) {
  EXPECT_EQ(processing::classification_windows(3600, std::nullopt), (std::vector<processing::Window>{{0, 3600}}));
  EXPECT_TRUE(processing::classification_windows(0, 600).empty());
  EXPECT_TRUE(processing::classification_windows(std::nan(""), 600).empty());
  // A duration that is an exact multiple of the chunk length gets no empty window at its end.
  EXPECT_EQ(processing::classification_windows(1200, 600), (std::vector<processing::Window>{{0, 600}, {600, 1200}}));
  EXPECT_EQ(processing::classification_windows(0.1, 600), (std::vector<processing::Window>{{0, 1}}));

  // No windows: no request, but the key is still needed.
  test::ProviderStandIn provider({ScriptedReply(200, "{}")});
  Fixture with_key(provider.url());
  with_key.settings.classification.params.chunk_seconds = 600;
  EXPECT_TRUE(with_key.run({}, {}, 0).segments.empty());
  EXPECT_TRUE(provider.requests().empty());
  Fixture without_key(provider.url(), false);
  without_key.settings.classification.params.chunk_seconds = 600;
  // The key is looked up even though nothing would be sent, so a missing key shows up on an empty
  // episode too.
  EXPECT_NE(error_of([&] { without_key.run({}, {}, 0); }), "");
}

TEST(RemoteClassification, AnswersThatFailTheStageOrAreDropped) {
  struct Case {
    std::string name;
    std::vector<ScriptedReply> script;
    std::string error;  // "" for success; "*" for any error not of this stage
    std::size_t kept = 0;
  };
  const auto span = [](nlohmann::json overrides) {
    nlohmann::json s = {{"kind", "adMidRoll"}, {"startTime", 10}, {"endTime", 50}, {"confidence", 0.9}};
    // Overrides replace single members of a valid span. A null leaves it as it is, which is how
    // span(nullptr) yields the one span worth keeping.
    if (overrides.is_object()) s.update(overrides);
    return s;
  };
  // A malformed element, such as 5, an unknown kind or a missing confidence, fails the whole
  // answer, while a well-formed span with unusable values is dropped alone. In the mixed case five
  // spans go in: kind content, confidence 1.2, an end of 4000 past the duration 3600, an end of 10
  // equal to the start, and the plain one, so 1 is kept.
  const std::vector<Case> cases = {
      {"not JSON", {ScriptedReply(200, "<html>", "text/html")}, "*"},
      {"no choices", {ScriptedReply(200, "{}")}, "classification provider returned no content"},
      {"content a number", {ScriptedReply(200, answer_with(5))}, "classification provider returned no content"},
      {"content in code fences", {ScriptedReply(200, answer_with("```json\n{\"segments\": []}\n```"))},
       "classification provider returned invalid JSON"},
      {"segments an object", {ScriptedReply(200, answer_with(R"({"segments": {}})"))},
       "classification provider returned no segments array"},
      {"an element 5", {ScriptedReply(200, segments_answer({5}))}, "invalid classified span"},
      {"kind Content", {ScriptedReply(200, segments_answer({span({{"kind", "Content"}})}))}, "invalid classified span"},
      {"a span without confidence",
       {ScriptedReply(200, segments_answer({nlohmann::json{{"kind", "promo"}, {"startTime", 1}, {"endTime", 9}}}))},
       "invalid classified span"},
      {"kind content, confidence 1.2, past the end, empty: dropped",
       {ScriptedReply(200, segments_answer({span({{"kind", "content"}}), span({{"confidence", 1.2}}),
                                            span({{"endTime", 4000}}), span({{"endTime", 10}}), span(nullptr)}))},
       "",
       1},
      {"429", {ScriptedReply(429, "slow down")}, "classification provider returned 429 Too Many Requests"},
      {"500 three times", {ScriptedReply(500, "")}, "classification provider returned 500 Internal Server Error"},
      {"17 MiB", {ScriptedReply(200, std::string(17u << 20, ' '))}, "*"},
  };
  for (const auto& c : cases) {
    // A new provider and fixture for each case, so that requests and waits count from zero.
    test::ProviderStandIn provider(c.script);
    Fixture f(provider.url());
    std::size_t kept = 0;
    const std::string err = error_of([&] { kept = f.run({}, {}, 3600).segments.size(); });
    if (c.error.empty()) {
      EXPECT_EQ(err, "") << c.name;
      EXPECT_EQ(kept, c.kept) << c.name;
    } else if (c.error == "*") {
      EXPECT_NE(err, "") << c.name;
      EXPECT_FALSE(err.starts_with("classification provider returned")) << c.name << ": " << err;
    } else {
      // Just the start is compared, which leaves room for more detail after it.
      EXPECT_TRUE(err.starts_with(c.error)) << c.name << ": " << err;
    }
    if (c.name == "500 three times") {
      EXPECT_EQ(provider.requests().size(), 3u);
      // Three attempts have two waits between them, 2 then 4 seconds; nothing is waited for after
      // the last attempt.
      EXPECT_EQ(f.waits, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2), std::chrono::seconds(4)}));
    }
  }
}

TEST(RemoteClassification, UnreachableProviderAndCostCap) {
  // Nothing listens on the port of a stand-in that has stopped.
  std::string dead;
  {
    test::ProviderStandIn gone({ScriptedReply(200, "{}")});
    dead = gone.url();
  }
  Fixture f(dead);
  EXPECT_NE(error_of([&] { f.run({}, {}, 60); }), "");
  // Two waits mean three attempts: a refused connection is retried just like a 500.
  EXPECT_EQ(f.waits.size(), 2u);

  test::ProviderStandIn provider({ScriptedReply(200, segments_answer({}))});
  Fixture capped(provider.url());
  // The first figure is the price of a million input tokens, so one token costs 0.001 dollars, ten
  // times the cap set below. Even the smallest request is over the limit before it is sent.
  capped.settings.prices["gpt-test"] = processing::Price{1000, 0, 0};
  capped.settings.classification.params.max_cost_usd = 0.0001;
  EXPECT_EQ(error_of([&] { capped.run({cue(0, 1, "x")}, {}, 60); }),
            "classification stage cost limit reached before request");
  EXPECT_TRUE(provider.requests().empty());
  // Without a price a cap cannot be enforced and nothing is sent.
  capped.settings.prices.clear();
  // The model is renamed as well, so that neither the owner's prices nor the built-in ones can
  // supply a price.
  capped.settings.classification.model = "no-such-model";
  EXPECT_EQ(error_of([&] { capped.run({}, {}, 60); }),
            "set a JSON price for this classification model before using a cost cap");
}

TEST(RemoteClassification, WindowHelpers) {
  // Gaps from 1.0 s on, at most 200.
  EXPECT_EQ(processing::speech_gaps_json({cue(0, 1, "a"), cue(1.9, 2, "b"), cue(3, 4, "c")}),
            nlohmann::json::parse(R"([{"end":3.0,"start":2.0}])"));
  std::vector<Cue> many;
  // 251 cues, each one second long and one second apart, leave 250 gaps, enough to reach the
  // limit.
  for (int i = 0; i < 251; ++i) many.push_back(cue(i * 2, i * 2 + 1, "x"));
  EXPECT_EQ(processing::speech_gaps_json(many).size(), 200u);

  const processing::Window padded{10, 20};
  // A cue that ends exactly where the window starts is kept, one that starts exactly where it ends
  // is not.
  const auto in = processing::cues_in_window({cue(5, 10, "ends at the start"), cue(20, 25, "starts at the end"),
                                              cue(19, 21, "inside")},
                                             padded);
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0].text, "ends at the start");
  EXPECT_EQ(in[1].text, "inside");
  // Evidence has to overlap the window: unlike a cue, a span that merely touches its start at 10
  // is left out.
  EXPECT_EQ(processing::evidence_in_window({seg(Kind::promo, 5, 10, 0.5), seg(Kind::promo, 20, 25, 0.5),
                                            seg(Kind::promo, 9, 11, 0.5)},
                                           padded),
            (std::vector<Segment>{seg(Kind::promo, 9, 11, 0.5)}));

  // Boundaries: the silence nearest each edge and the level step there.
  std::vector<float> x = test::white_noise(30 * 16000, 4, 0.01f);
  // 800 samples at 16 kHz are 0.05 seconds of silence from 9.0 on, so the middle, which is what
  // gets reported, is 9.025.
  std::fill(x.begin() + 9 * 16000, x.begin() + 9 * 16000 + 800, 0.0f);
  // Ten times the amplitude from second 20 on is a step of 20 dB. The noise differs on either side
  // of the edge, hence the tolerance in the check.
  for (std::size_t i = 20 * 16000; i < x.size(); ++i) x[i] *= 10;
  const segments::AudioRef audio{x, 16000};
  const auto b = processing::acoustic_boundaries_json({seg(Kind::promo, 10, 20, 0.5)}, audio);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_NEAR(b[0]["startSilence"].get<double>(), 9.025, 1e-9);
  // The one silence is about 11 seconds away from this edge, too far to be taken for it.
  EXPECT_TRUE(b[0]["endSilence"].is_null());
  EXPECT_NEAR(b[0]["endLevelJumpDb"].get<double>(), 20.0, 0.5);
  EXPECT_EQ(b[0]["start"], 10.0);
  EXPECT_EQ(b[0]["end"], 20.0);
  // A span beyond the 30 seconds of audio still gets its entry, with null where there is nothing
  // to measure.
  EXPECT_EQ(processing::acoustic_boundaries_json({seg(Kind::promo, 100, 110, 0.5)}, audio)[0]["startLevelJumpDb"],
            nullptr);
}
