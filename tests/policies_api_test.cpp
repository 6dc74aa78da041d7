// The settings routes: queue policy, compute lanes, processing settings and
// provider keys, through the whole router on a real data directory.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api.h"
#include "live_jobs.h"
#include "platform/os.h"
#include "support/log_capture.h"
#include "support/router_client.h"
#include "support/test_state.h"

using namespace quillfen;
using http::Method;
using http::Response;
using Json = nlohmann::json;

namespace {

using Client = test::RouterClient;

// Throws when the body is not JSON, so use it only on JSON replies. Refusals that come back as
// plain text are checked with find on the raw body instead.
Json body_of(const Response& r) { return Json::parse(r.body); }

// Pasted unparsed into both the request bodies and the expected reply prefix, so its spacing must
// match the server's compact output byte for byte.
constexpr std::string_view kOrder =
    R"(["explicit","upNext","ruleOrPlaylistDownloads","newDownloads","backfill"])";

// A complete policy body with one member replaced (or dropped when the
// replacement is empty).
std::string policy_body(const std::string& key = "", const std::string& value = "") {
  // Doubled braces are fmt escapes for single ones. Json keeps object keys sorted, so the dumped
  // request starts with "backfill"; a saved file that starts with "order" therefore cannot be a
  // plain echo of the request.
  Json p = Json::parse(fmt::format(R"({{"order":{},"maxNewJobsPerPass":10,"power":{{"requireAC":false}},
      "backfill":{{"enabled":true,"maxPerShow":2}}}})",
                                   kOrder));
  if (!key.empty()) {
    // The value must itself be JSON text, since it is parsed: "0" becomes a number, and a string
    // needs its own quotes. Assigning to a key that is not there adds it, which is how the
    // unknown-key case gets its extra member.
    if (value.empty())
      p.erase(key);
    else
      p[key] = Json::parse(value);
  }
  return p.dump();
}

// The benchmark goes in unescaped, so pass either a gate() object or the literal text null. The
// second engine is asked for in each body built here, leaving the benchmark and the memory to
// decide whether it is granted.
std::string lanes_body(const std::string& benchmark) {
  return fmt::format(R"({{"overlap":true,"appleFastPass":false,"secondEngine":true,"benchmark":{}}})", benchmark);
}

// Evidence is given as a length: gate(5) carries "xxxxx". The default speedup of 1.5 sits exactly
// on the accepted limit, as the 1.49 row in the lanes test shows.
std::string gate(std::size_t evidence, double speedup = 1.5, bool thermal = true) {
  return fmt::format(R"({{"evidence":"{}","strategy":"two-whisper-gpu","speedup":{},"qualityPassed":true,
      "thermalPassed":{}}})",
                     std::string(evidence, 'x'), speedup, thermal);
}

// Both arguments are raw JSON, an array for the providers and an object for the parameters. The
// body leaves out chapterTitles, which the server has to fill in.
std::string processing_body(const std::string& providers = "[]", const std::string& transcription_params = "{}") {
  return fmt::format(R"({{"transcription":{{"provider":"local","model":"default","params":{}}},
      "classification":{{"provider":"local","model":"heuristics"}},
      "diarization":{{"provider":"local","model":"none"}},"providers":{}}})",
                     transcription_params, providers);
}

}  // namespace

TEST(PriorityApi, ReadsValidatesAndSaves) {
  test::TestState ts;
  Client c(*ts);
  auto r = c.call(Method::Get, "/api/priority");
  ASSERT_EQ(r.status, 200);
  // rfind with position 0 looks only at the start, so this is a prefix test. It works on the raw
  // text because parsing would sort the keys and lose the order being checked.
  EXPECT_EQ(r.body.rfind(fmt::format(R"({{"order":{},"maxNewJobsPerPass":10,"maxQueuedJobs":25,)", kOrder), 0), 0u)
      << r.body;
  EXPECT_EQ(r.body.find("privateFeeds"), std::string::npos);

  // Values sit just outside the rules: 0 against 1–100, 1001 against 1–1000, a source name wrong
  // only in its case, and a list one source short.
  struct Case {
    std::string key, value;
    std::string error;
  } refused[] = {
      {"maxNewJobsPerPass", "0", "maxNewJobsPerPass must be 1–100"},
      {"order", R"(["explicit","upnext","ruleOrPlaylistDownloads","newDownloads","backfill"])",
       "order must list each of the five known sources exactly once"},
      {"order", R"(["explicit","upNext","ruleOrPlaylistDownloads","newDownloads"])",
       "order must list each of the five known sources exactly once"},
      {"maxQueuedJobs", "1001", "maxQueuedJobs must be 1–1000"},
      {"processingPlaylistIds", R"([""])", "processingPlaylistIds must contain at most 100 valid ids"},
  };
  // These bodies have the right shape and types, so they get as far as the policy rules and earn a
  // 400 with a JSON error. Bodies of the wrong shape get 422 in the next test.
  for (const auto& k : refused) {
    r = c.call(Method::Put, "/api/priority", policy_body(k.key, k.value));
    EXPECT_EQ(r.status, 400) << k.key;
    EXPECT_EQ(body_of(r)["error"], k.error) << k.key;
  }
  // Has to come before the valid save below, which creates this file.
  EXPECT_FALSE(std::filesystem::exists(ts.data_dir() / "priority-policy.json"));

  r = c.call(Method::Put, "/api/priority", policy_body());
  ASSERT_EQ(r.status, 200) << r.body;
  // The request never sent includeExistingDownloads, so its presence here shows that the reply is
  // the completed policy, with defaults filled in.
  EXPECT_EQ(r.body.rfind(R"({"policy":{"backfill":{"enabled":true,"includeExistingDownloads":true,)", 0), 0u)
      << r.body;
  EXPECT_EQ(r.body.find("privateFeeds"), std::string::npos);
  // The file is checked as text because its layout matters: "order" first, two-space indentation
  // and no newline at the end.
  const std::string file = os::read_file(ts.data_dir() / "priority-policy.json");
  EXPECT_EQ(file.rfind("{\n  \"order\": [", 0), 0u) << file;
  EXPECT_NE(file.back(), '\n');
  EXPECT_EQ(file.find("privateFeeds"), std::string::npos);
  EXPECT_EQ(body_of(c.call(Method::Get, "/api/priority"))["power"]["requireAC"], false);

  // An explicitly disabled block is still kept and returned; only a policy that never mentioned
  // privateFeeds leaves it out.
  r = c.call(Method::Put, "/api/priority",
             policy_body("privateFeeds", R"({"enabled":false,"maxPerShow":3,"maxNewPerPass":5})"));
  EXPECT_EQ(body_of(r)["policy"]["privateFeeds"]["enabled"], false);
}

TEST(PriorityApi, BodiesRefusedBeforeAnyWork) {
  test::TestState ts;
  Client c(*ts);
  // Each status marks the stage that refuses: 415 for the content type, 413 for the length, 400
  // for text that is not one JSON value, 422 for JSON that does not fit the policy. So -1 gives
  // 422 because it cannot be read into the field, while 0 in the test above is readable and fails
  // the range rule with 400. The oversized body is one byte over 2 MiB (2,097,152) and all spaces,
  // so a 413 rather than a parse error shows that length is checked first.
  struct Case {
    std::string name, body, type;
    int status;
    std::string contains;
  } cases[] = {
      {"text/plain", policy_body(), "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"two values", "{}{}", "application/json", 400, "Failed to parse the request body as JSON: "},
      {"no order", policy_body("order"), "application/json", 422, "missing field `order`"},
      {"backfill without enabled", policy_body("backfill", R"({"maxPerShow":2})"), "application/json", 422,
       "backfill: missing field `enabled`"},
      {"unknown key", policy_body("surprise", "1"), "application/json", 422, "unknown field `surprise`"},
      {"negative", policy_body("maxNewJobsPerPass", "-1"), "application/json", 422, "Failed to deserialize"},
      {"too big", std::string(2'097'153, ' '), "application/json", 413, "length limit exceeded"},
  };
  for (const auto& k : cases) {
    auto r = c.call(Method::Put, "/api/priority", k.body, k.type);
    EXPECT_EQ(r.status, k.status) << k.name << ": " << r.body;
    EXPECT_NE(r.body.find(k.contains), std::string::npos) << k.name << ": " << r.body;
    // Unlike rule violations, these refusals are plain text, so body_of would throw on them.
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8") << k.name;
  }
  // A charset parameter after the media type must not trigger the 415.
  EXPECT_EQ(c.call(Method::Put, "/api/priority", policy_body(), "application/json; charset=utf-8").status, 200);
}

TEST(PriorityApi, AFailedWriteNamesTheFile) {
  test::TestState ts;
  Client c(*ts);
  // A folder where the file goes: the rename cannot replace it.
  std::filesystem::create_directories(ts.data_dir() / "priority-policy.json" / "x");
  auto r = c.call(Method::Put, "/api/priority", policy_body());
  // A failed write is reported in the same way as a refused value: status 400 with a JSON error.
  EXPECT_EQ(r.status, 400);
  const std::string error = body_of(r)["error"];
  EXPECT_EQ(error.rfind("priority-policy.json: ", 0), 0u) << error;
  // The message gives the bare file name and must not reveal where the data directory is.
  EXPECT_EQ(error.find(ts.data_dir().string()), std::string::npos) << error;
}

TEST(ComputeLanesApi, FiguresByMemoryAndBenchmark) {
  test::TestState ts;
  Client c(*ts);
  auto r = c.call(Method::Get, "/api/compute-lanes");
  ASSERT_EQ(r.status, 200);
  const Json lanes = body_of(r);
  std::vector<std::string> keys;
  for (auto& [k, v] : lanes.items()) keys.push_back(k);
  // Json iterates in sorted key order, so this compares the complete set of fields. A field added
  // to the route has to be added here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"config", "firstPassAvailable", "jobs", "maxInFlight", "ramBytes", "ready",
                                            "secondEngineEnabled"}));
  EXPECT_EQ(lanes["jobs"], Json::array());
  // What a fresh data directory reports before anything has been saved.
  EXPECT_EQ(lanes["config"].dump(),
            R"({"appleFastPass":true,"benchmark":null,"overlap":true,"secondEngine":false})");

  // 16 GiB and 32 GiB in bytes.
  constexpr std::uint64_t k16 = 17'179'869'184ULL, k32 = 2 * k16;
  // The first row meets all the conditions and gets three lanes. The others each change one thing:
  // half the memory, a speedup of 1.49, a failed thermal check, blank evidence or no benchmark at
  // all drop the second engine and leave two lanes, while a memory figure of 0 leaves one.
  struct Case {
    std::string benchmark;
    std::uint64_t ram;
    int max_in_flight;
    bool second;
  } cases[] = {{gate(5), k32, 3, true},           {gate(5), k16, 2, false},
               {gate(5, 1.49), k32, 2, false},    {gate(5, 1.5, false), k32, 2, false},
               {R"({"evidence":"   ","strategy":"two-whisper-gpu","speedup":2,"qualityPassed":true,"thermalPassed":true})",
                k32, 2, false},
               {gate(5), 0, 1, false},            {"null", k32, 2, false}};
  for (const auto& k : cases) {
    // Stops the test on failure, because otherwise the figures below would belong to the previous
    // row's configuration.
    ASSERT_EQ(c.call(Method::Put, "/api/compute-lanes", lanes_body(k.benchmark)).body, R"({"ok":true})");
    // Calls the handler directly instead of going through the router, so that each row can choose
    // the memory size.
    const Json got = body_of(api::get_compute_lanes(*ts, k.ram));
    EXPECT_EQ(got["maxInFlight"], k.max_in_flight) << k.benchmark << " " << k.ram;
    EXPECT_EQ(got["secondEngineEnabled"], k.second) << k.benchmark << " " << k.ram;
    EXPECT_EQ(got["ramBytes"], k.ram);
    // This build has no recogniser of its own: the first pass never runs, at any memory.
    EXPECT_EQ(got["firstPassAvailable"], false) << k.ram;
  }
  ASSERT_EQ(c.call(Method::Put, "/api/compute-lanes",
                   R"({"overlap":false,"appleFastPass":true,"secondEngine":true,"benchmark":)" + gate(5) + "}")
                .status,
            200);
  // With overlap off there is one lane, even though the same benchmark and memory gave three
  // above.
  EXPECT_EQ(body_of(api::get_compute_lanes(*ts, k32))["maxInFlight"], 1);

  // A running job and a first pass, in key order, as the lanes see them.
  auto job = new_live_job(4, "ep4", "Four");
  // The reply renames two of these fields: lane_state comes out as "admission" and phase as
  // "stage".
  job.lane = "gpu";
  job.lane_state = "waiting";
  job.phase = "transcribing";
  job.progress = 0.25;
  ts->live_jobs.insert(job);
  auto first = new_live_job(-4, "ep4", "Four");
  // JSON has no NaN, so the reply must carry null for this progress.
  first.progress = std::nan("");
  ts->live_jobs.insert(first);
  const Json jobs = body_of(c.call(Method::Get, "/api/compute-lanes"))["jobs"];
  ASSERT_EQ(jobs.size(), 2u);
  // Inserted second but listed first, since -4 sorts before 4.
  EXPECT_EQ(jobs[0]["id"], -4);
  EXPECT_TRUE(jobs[0]["progress"].is_null());
  EXPECT_EQ(jobs[1].dump(), R"({"admission":"waiting","cancelling":false,"episodeId":"ep4","id":4,"lane":"gpu",)"
                            R"("progress":0.25,"stage":"transcribing","title":"Four"})");
}

TEST(ComputeLanesApi, ReceiptLimitsAndRefusedBodies) {
  test::TestState ts;
  Client c(*ts);
  // The evidence limit is 2048 characters inclusive: 2049 is refused here and 2048 is accepted
  // below.
  auto r = c.call(Method::Put, "/api/compute-lanes", lanes_body(gate(2049)));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"invalid benchmark receipt"})");
  EXPECT_FALSE(std::filesystem::exists(ts.data_dir() / "compute-lanes.json"));
  r = c.call(Method::Put, "/api/compute-lanes", lanes_body(gate(2048)));
  EXPECT_EQ(r.body, R"({"ok":true})");
  const std::string file = os::read_file(ts.data_dir() / "compute-lanes.json");
  // "overlap" comes before "appleFastPass", so the file keeps its own field order rather than the
  // sorted one used in replies.
  EXPECT_EQ(file.rfind("{\n  \"overlap\": true,\n  \"appleFastPass\": false,", 0), 0u) << file.substr(0, 80);
  EXPECT_NE(file.back(), '\n');

  // Leaves out appleFastPass, which is required. The next body has all the flags but adds an
  // unknown member, and is refused with the same status.
  r = c.call(Method::Put, "/api/compute-lanes", R"({"overlap":true,"secondEngine":true})");
  EXPECT_EQ(r.status, 422);
  r = c.call(Method::Put, "/api/compute-lanes", R"({"overlap":true,"appleFastPass":true,"secondEngine":true,"x":1})");
  EXPECT_EQ(r.status, 422);
  // The benchmark is the one member that may be left out; it is then stored as an explicit null.
  r = c.call(Method::Put, "/api/compute-lanes", R"({"overlap":true,"appleFastPass":true,"secondEngine":false})");
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_NE(os::read_file(ts.data_dir() / "compute-lanes.json").find("\"benchmark\": null"), std::string::npos);
}

TEST(ProcessingApi, SettingsPresetsAndUsage) {
  test::TestState ts;
  Client c(*ts);
  auto r = c.call(Method::Get, "/api/processing");
  ASSERT_EQ(r.status, 200);
  Json got = body_of(r);
  EXPECT_EQ(got["keys"], Json::object());
  EXPECT_EQ(got["providerUsage"], Json::object());
  EXPECT_EQ(got["prices"].size(), 7u);
  EXPECT_EQ(got["prices"]["whisper-1"]["audioPerSecond"], 0.0001);
  EXPECT_EQ(got["presets"]["openai"]["providers"][0]["budgetUsd"], 10);
  EXPECT_EQ(got["presets"]["openrouter"]["providers"][0]["budgetUsd"], 10);
  EXPECT_EQ(got["presets"]["openrouter"]["transcription"]["model"], "openai/whisper-large-v3-turbo");

  // A temperature above 2, a provider id that clashes with the built-in "local", and a base URL
  // with a query. The "local" row is well formed and alone in its list, so it is the reserved name
  // that gets it refused.
  struct Case {
    std::string body, error;
  } refused[] = {
      {processing_body("[]", R"({"temperature":2.5})"),
       "transcription.temperature must be finite and between 0 and 2"},
      {processing_body(R"([{"id":"local","baseUrl":"https://x.test","audioInput":true}])"),
       "provider id must be unique and use letters, digits, _ or -"},
      {processing_body(R"([{"id":"p","baseUrl":"https://x.test/?q=1","audioInput":true}])"),
       "provider base URL must use http(s), without credentials, query or fragment"},
  };
  for (const auto& k : refused) {
    r = c.call(Method::Put, "/api/processing", k.body);
    EXPECT_EQ(r.status, 400) << k.body;
    // Compares the whole body, so the reply may hold nothing besides the error.
    EXPECT_EQ(r.body, Json({{"error", k.error}}).dump()) << k.body;
  }
  EXPECT_FALSE(std::filesystem::exists(ts.data_dir() / "processing.json"));

  r = c.call(Method::Put, "/api/processing",
             processing_body(R"([{"id":"openai","baseUrl":"https://api.example.test/v1","audioInput":true,
                                  "budgetUsd":10}])"));
  ASSERT_EQ(r.status, 200) << r.body;
  // The request had no chapterTitles, so this model is the server's default.
  EXPECT_EQ(body_of(r)["config"]["chapterTitles"]["model"], "topic");
  got = body_of(c.call(Method::Get, "/api/processing"));
  // Configuring a provider is enough to list it here; false means that no key has been stored for
  // it yet.
  EXPECT_EQ(got["keys"].dump(), R"({"openai":false})");
  EXPECT_EQ(got["providerUsage"]["openai"]["budgetUsd"], 10);
  EXPECT_EQ(got["providerUsage"]["openai"]["paused"], false);
  EXPECT_EQ(got["providerUsage"]["openai"]["usage"]["requests"], 0);

  // Spending the whole budget pauses the provider.
  ts->spool.with([](Spool& s) {
    // Writes a finished stage straight into the table, with an estimated cost of 10 against the
    // budget of 10. Reaching the budget is enough to pause, and no settings are saved in between,
    // so the next read has to work out the usage from the stored rows.
    s.db().exec(R"(INSERT INTO processing_stages(job_id, stage, provider, model, params, usage)
                   VALUES (1, 'transcription', 'openai', 'whisper-1', '{}',
                   '{"inputTokens":0,"outputTokens":0,"audioSeconds":1,"requests":1,"latencyMs":5,"estimatedCostUsd":10}'))");
    return 0;
  });
  got = body_of(c.call(Method::Get, "/api/processing"));
  EXPECT_EQ(got["providerUsage"]["openai"]["paused"], true) << got["providerUsage"].dump();
}

TEST(ProcessingApi, ProviderKeysAreWriteOnly) {
  test::TestState ts;
  Client c(*ts);
  const std::string secret = "sk-very-secret-value";
  // Starts before the first request that carries the secret and records down to trace level, so
  // the check at the end covers each of the requests below.
  test::LogCapture logs("trace");
  // No provider is configured yet, so the key is refused even though a preset named openai exists.
  auto r = c.call(Method::Put, "/api/processing/keys/openai", Json({{"key", secret}}).dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"unknown provider"})");

  ASSERT_EQ(c.call(Method::Put, "/api/processing",
                   processing_body(R"([{"id":"openai","baseUrl":"https://api.example.test/v1","audioInput":true}])"))
                .status,
            200);
  // Provider ids are matched with case, so "OpenAI" does not find "openai".
  EXPECT_EQ(c.call(Method::Put, "/api/processing/keys/OpenAI", Json({{"key", secret}}).dump()).body,
            R"({"error":"unknown provider"})");
  r = c.call(Method::Put, "/api/processing/keys/openai", Json({{"key", secret}}).dump());
  EXPECT_EQ(r.body, R"({"stored":true})");
  // Whitespace alone counts as empty. The refusal must also leave the key stored just before
  // untouched, which the file check at the end confirms.
  r = c.call(Method::Put, "/api/processing/keys/openai", R"({"key":"   "})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"provider key cannot be empty"})");
  // The JSON string is never closed, so parsing fails on text that contains the secret. An error
  // message that quoted its input would put the key in the log, and the last check would catch it.
  r = c.call(Method::Put, "/api/processing/keys/openai", R"({"key":)" + std::string("\"") + secret);
  EXPECT_EQ(r.status, 400);

  r = c.call(Method::Get, "/api/processing");
  // Reading the settings tells only whether a key is stored, never the key itself.
  EXPECT_EQ(body_of(r)["keys"].dump(), R"({"openai":true})");
  EXPECT_EQ(r.body.find(secret), std::string::npos);
  // The file holds exactly the key text, with no newline or wrapper around it.
  EXPECT_EQ(os::read_file(ts.data_dir() / "provider-secrets" / "openai"), secret);
  EXPECT_EQ(logs.text().find(secret), std::string::npos);
}
