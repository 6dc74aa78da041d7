// The status documents, the configuration view and patch, and the
// run-priority routes, through the dashboard's whole router.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <optional>
#include <stop_token>
#include <fstream>

#include <nlohmann/json.hpp>

#include "api.h"
#include "config.h"
#include "device.h"
#include "model_control.h"
#include "models.h"
#include "run_priority_store.h"
#include "spool.h"
#include "support/speech.h"
#include "support/temp_dir.h"
#include "support/test_state.h"
#include "worker_gates.h"

using namespace quillfen;
using http::Method;
using http::Request;

namespace {

// The body is kept twice: parsed for looking up fields, and as text for checks on key order and
// exact bytes, which parsing would lose.
struct Answer {
  int status;
  nlohmann::json body;
  std::string text;
};

// Sends one request through a newly built router on the given state, so whatever carries over from
// call to call lives in the state or on disk, not in the router.
Answer call(const AppState& state, Method m, const std::string& target, const std::optional<std::string>& body = {},
            std::string content_type = "application/json") {
  const auto router = api::build_router(state, "127.0.0.1");
  // The token is put on reads as well as writes, so no answer in these tests is about a missing
  // one. The state must hold a token, as the pointer is followed without a check.
  std::vector<Request::Header> headers{{"x-tavro-csrf", *state.csrf_token}};
  // Without a body no content type is sent; the cases that expect 415 pass a body with another
  // type.
  if (body) headers.emplace_back("Content-Type", content_type);
  Request req(m, target, std::move(headers), body.value_or(""));
  auto res = router.handle(req);
  // Parsing without exceptions turns a body that is not JSON into a discarded value, so a test can
  // still report the status and the text.
  return {res.status, nlohmann::json::parse(res.body, nullptr, false), res.body};
}

std::vector<std::string> keys_of(const nlohmann::json& j) {
  // The JSON library keeps object keys sorted, so the list comes out in that order whatever the
  // answer's text had. Comparing it with a full list catches extra keys as well as missing ones.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened gives an empty text. Comparing before and after therefore also
  // works when the file did not exist at first, and notices if it has been created.
  return {std::istreambuf_iterator<char>(in), {}};
}

// A JSON array, so comparing with it checks the order of the engine names as well as the names.
const nlohmann::json kCompiled = {"whisper-cli", "auto", "parakeet", "whisper", "routed"};

}  // namespace

TEST(StatusDocument, PhoneModeKeysAccountSummaryAndAnEngineThatCannotBeBuilt) {
  test::TestState ts;
  // Written after the state was built: whatever the status makes of a stored engine name that does
  // not exist, it has to answer 200 with all its keys.
  test::write_file(ts.data_dir() / "settings.json", R"({"backend": "nope"})");
  auto a = call(*ts, Method::Get, "/api/status");
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(keys_of(a.body), (std::vector<std::string>{"account", "accountInfo", "apiBase", "backend", "backendDetail",
                                                        "backendReady", "compiled", "device", "mode", "phonePaired",
                                                        "runPriority", "runPriorityChoiceNice",
                                                        "runPriorityEffective", "version"}));
  // The keys are written in byte order, not only held so.
  EXPECT_LT(a.text.find("\"account\""), a.text.find("\"accountInfo\""));
  EXPECT_EQ(a.body["compiled"], kCompiled);
  EXPECT_EQ(a.body["version"], "0.7.4");
  EXPECT_EQ(a.body["apiBase"], "");
  EXPECT_EQ(a.body["device"], "http://127.0.0.1:9");
  EXPECT_EQ(a.body["mode"], "phone");
  EXPECT_EQ(a.body["phonePaired"], true);
  EXPECT_EQ(a.body["runPriority"], "balanced");
  // The balanced choice stands for a nice value of 5; the run-priority tests below find 0 for
  // high.
  EXPECT_EQ(a.body["runPriorityChoiceNice"], 5);
  EXPECT_EQ(a.body["accountInfo"], nlohmann::json::parse(R"({"account":"","environment":"prod","lastHeartbeat":null,
                                                              "paired":false,"state":"not paired","userId":null})"));
  // Only the kind of value is checked, since the effective priority belongs to the process running
  // the tests and may differ from the choice.
  EXPECT_EQ(a.body["runPriorityEffective"]["nice"].is_number(), true);
  EXPECT_TRUE(a.body["runPriorityEffective"].contains("processType"));
  // The backend as configured at start (the test state pins none), checked
  // afresh: whatever it is, ready and detail agree.
  if (a.body["backendReady"] == false) {
    // An engine that is not ready has to come with a reason; an empty detail would leave the
    // reader with nothing to act on.
    EXPECT_FALSE(a.body["backendDetail"].get<std::string>().empty());
  }
}

TEST(StatusDocument, AnUnknownBackendIsReportedNotReadyWithTheFactorysMessage) {
  test::TestState ts;
  // This changes the running configuration, not settings.json, and the status checks the engine it
  // finds there at each request.
  ts->config->set_backend("nope");
  auto a = call(*ts, Method::Get, "/api/status");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["backend"], "nope");
  EXPECT_EQ(a.body["backendReady"], false);
  EXPECT_NE(a.body["backendDetail"].get<std::string>().find("no transcriber \"nope\""), std::string::npos)
      << a.body["backendDetail"];
}

TEST(StatusDocument, ReadinessNamesWhatTheNextJobsFetchAndTheModelsRowsAgree) {
  test::TempDir dir;
  // Set before the state is built. A text sets a variable and nullopt removes it, so models or
  // programs on the tester's machine cannot change the answers.
  test::ScopedEnv env({{"ZADODIZEV_WHISPER_CLI", test::whisper_cli().string()},
                       {"ZADODIZEV_MODELS_DIR", (dir / "models").string()},
                       {"ZADODIZEV_PARAKEET_MODEL_DIR", std::nullopt},
                       {"ZADODIZEV_WHISPER_MODEL", std::nullopt},
                       {"ZADODIZEV_TRANSCRIBE_CLI", std::nullopt}});
  test::TestState ts;
  ts->config->set_backend("auto");
  // Asks for the model list anew at each call, so a row shows the disk as it is now. An unknown id
  // gives a null value, and the checks on it then fail instead of crashing.
  auto engine_row = [&](const std::string& id) {
    const auto doc = call(*ts, Method::Get, "/api/models").body;
    for (const auto& e : doc["engines"])
      if (e["id"] == id) return e;
    return nlohmann::json();
  };

  // Nothing downloaded. This test process cannot reach the Parakeet
  // recognizer, so every job here runs whisper-cli, whose model comes first.
  const std::string fetches = "jobs first fetch ggml-base (148 MB), and ggml-tiny (78 MB) when their language is unknown";
  auto status = call(*ts, Method::Get, "/api/status").body;
  // Ready means that a job can run, not that its model is on disk: the downloads to come are named
  // in the detail and do not hold readiness back.
  EXPECT_EQ(status["backendReady"], true);
  EXPECT_EQ(status["backendDetail"], "whisper-cli/ggml-base; " + fetches);
  auto row = engine_row("auto");
  EXPECT_EQ(row["ready"], true) << row;
  // The row tells the two apart: ready is true because jobs can run, and the status is "missing"
  // because files still have to be fetched.
  EXPECT_EQ(row["status"], "missing") << row;
  EXPECT_EQ(row["detail"], fetches) << row;
  EXPECT_EQ(row["selected"], true) << row;
  row = engine_row("whisper");
  EXPECT_EQ(row["ready"], true) << row;
  // Unlike "auto", this engine names no ggml-tiny, which is fetched there for jobs of unknown
  // language.
  EXPECT_EQ(row["detail"], "jobs first fetch ggml-base (148 MB)") << row;

  // The files arrive: each answer looks at the disk again.
  for (const auto& m : models::BUILTIN_WHISPER_MODELS) {
    // Left out on purpose: the rows below have to turn ready without it.
    if (m.id == "ggml-large-v3-turbo") continue;
    test::write_file(dir / "models" / std::string(m.file), "");
    // Stretches the empty file to the listed length without writing the data. That is enough for
    // the answers below, which therefore rest on the file's size and not on its contents.
    std::filesystem::resize_file(dir / "models" / std::string(m.file), m.size);
  }
  status = call(*ts, Method::Get, "/api/status").body;
  EXPECT_EQ(status["backendDetail"], "whisper-cli/ggml-base");
  row = engine_row("auto");
  EXPECT_EQ(row["ready"], true) << row;
  EXPECT_EQ(row["status"], "ready") << row;
  // The note about downloads has to go once nothing is left to fetch; an old text here would
  // contradict the status.
  EXPECT_EQ(row["detail"], nullptr) << row;

  // No whisper-cli: "auto" runs on Parakeet alone; "whisper" cannot run, and
  // its row says why in the same words as the status would.
  env.set("ZADODIZEV_WHISPER_CLI", (dir / "no-cli").string());
  status = call(*ts, Method::Get, "/api/status").body;
  EXPECT_EQ(status["backendReady"], true);
  EXPECT_EQ(status["backendDetail"], "parakeet-tdt-0.6b-v3-int8");
  row = engine_row("whisper");
  EXPECT_EQ(row["ready"], false) << row;
  EXPECT_EQ(row["status"], "unavailable") << row;
  // The status speaks of the configured engine alone, so it has to be switched to "whisper" before
  // its words can be compared with the row taken above.
  ts->config->set_backend("whisper");
  status = call(*ts, Method::Get, "/api/status").body;
  EXPECT_EQ(status["backendReady"], false);
  EXPECT_EQ(row["detail"], status["backendDetail"]) << row;
  EXPECT_NE(status["backendDetail"].get<std::string>().find("whisper-cli is not installed"), std::string::npos);
}

TEST(StatusDocument, AnEngineRowTakesTheReadinessAsItIs) {
  auto row_of = [](bool ready, std::string status, std::optional<std::string> detail) {
    models::EngineInfo row;
    row.ready = ready;
    row.status = std::move(status);
    row.detail = std::move(detail);
    return row;
  };
  auto readiness = [](std::optional<std::string> failure, std::vector<std::string> fetches) {
    heartbeat::EngineReadiness r;
    r.name = "engine-name";
    // The error carries two messages, and the cases expect only the first in the row, so the inner
    // cause is not shown there.
    if (failure) r.check_failure = std::make_exception_ptr(Error(std::vector<std::string>{*failure, "a cause"}));
    r.fetches = std::move(fetches);
    return r;
  };
  // A failed check wins and makes the row unavailable with its message. Otherwise the row is
  // ready: with fetches its status is "missing" and the detail joins them by "; ", and without any
  // it is "ready".
  struct Case {
    models::EngineInfo row;
    heartbeat::EngineReadiness readiness;
    models::EngineInfo want;
  } cases[] = {
      {row_of(false, "missing", "Needs the model"), readiness("no program", {}), row_of(false, "unavailable", "no program")},
      {row_of(false, "missing", "Needs the model"), readiness({}, {"jobs first fetch a (1 MB)", "b"}),
       row_of(true, "missing", "jobs first fetch a (1 MB); b")},
      // A row that said ready keeps its own note; one that did not loses it.
      {row_of(true, "ready", "Zizu downloads later"), readiness({}, {}), row_of(true, "ready", "Zizu downloads later")},
      {row_of(false, "missing", "Needs the model"), readiness({}, {}), row_of(true, "ready", std::nullopt)},
      {row_of(true, "ready", std::nullopt), readiness("gone", {}), row_of(false, "unavailable", "gone")},
  };
  for (auto& c : cases) {
    // The row is changed in place, which is why the loop takes the cases by non-const reference.
    model_control::apply_engine_readiness(c.row, c.readiness);
    EXPECT_EQ(c.row.ready, c.want.ready) << c.want.status;
    EXPECT_EQ(c.row.status, c.want.status);
    EXPECT_EQ(c.row.detail, c.want.detail) << c.want.status;
  }
}

// The environment follows from the server address: a host with "dev" in any letter case, or
// localhost, is "dev", and the others here are "prod". The account name comes from settings.json,
// and pairing from a user id in either that file or the running configuration.
TEST(StatusDocument, AccountSummaryAcrossModesAndSettings) {
  struct Case {
    std::string base;
    std::string settings;  // settings.json written after start (empty: left alone)
    std::string environment;
    bool paired;
    std::string state;
    nlohmann::json user_id;
    std::string account;
    // With this set, an unreadable settings.json still reports a paired account, because the
    // running configuration knows the user id. The same file without it reads as not paired.
    std::optional<std::string> running_user_id = std::nullopt;  // brought by a heartbeat since the start
  };
  const Case cases[] = {
      {"https://api.DEV.example", R"({"mode":"account","api_base":"https://api.DEV.example","account_email":"o@x"})",
       "dev", false, "account configured · Tavro pairing required", nullptr, "o@x"},
      {"http://localhost:9", R"({"mode":"account","account_user_id":"u1"})", "dev", true, "paired", "u1", ""},
      {"https://api.example", R"({"mode":"account"})", "prod", false, "account configured · Tavro pairing required",
       nullptr, ""},
      {"https://api.example", "{not json", "prod", false, "account configured · Tavro pairing required", nullptr, ""},
      {"https://api.example", "{not json", "prod", true, "paired", "u-9", "", "u-9"},
      {"https://api.example", R"({"mode":"account","account_user_id":"u-9"})", "prod", true, "paired", "u-9", "",
       "u-9"},
  };
  for (const auto& c : cases) {
    test::TestStateOptions o;
    // An account address is what puts the test state into account mode; the states built without
    // options answer "phone".
    o.account_api_base = c.base;
    test::TestState ts(o);
    test::write_file(ts.data_dir() / "settings.json", c.settings);
    // Set after the start and not written to the file by this test, so the file and the running
    // configuration can disagree.
    if (c.running_user_id) ts->config->set_account_user_id(*c.running_user_id);
    auto a = call(*ts, Method::Get, "/api/status");
    ASSERT_EQ(a.status, 200) << c.settings;
    const auto& info = a.body["accountInfo"];
    EXPECT_EQ(info["environment"], c.environment) << c.base;
    EXPECT_EQ(info["paired"], c.paired) << c.settings;
    EXPECT_EQ(info["state"], c.state) << c.settings;
    EXPECT_EQ(info["userId"], c.user_id) << c.settings;
    EXPECT_EQ(info["account"], c.account) << c.settings;
    EXPECT_EQ(a.body["account"], c.account);
    EXPECT_EQ(a.body["mode"], "account");
    EXPECT_EQ(a.body["device"], "");
    // Until the presence check has found a device.
    EXPECT_EQ(a.body["phonePaired"], false);
    // The flag belongs to the running state, and the next request has to see it without a restart.
    ts->has_device->store(true);
    EXPECT_EQ(call(*ts, Method::Get, "/api/status").body["phonePaired"], true);
  }
}

TEST(CompanionStatus, NodeNameFromTheOverrideNoIdAndNoStatuses) {
  test::ScopedEnv env;
  // The override fixes the node name; otherwise it would depend on the machine that runs the
  // tests.
  env.set("ZADODIZEV_HOSTNAME_OVERRIDE", "box");
  test::TestState ts;
  // Saved straight to the data directory after the state was built, so "low" in the answer shows
  // that the route looks at the stored choice.
  run_priority::save(ts.data_dir(), RunPriority::Low);
  auto a = call(*ts, Method::Get, "/v1/status");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(keys_of(a.body), (std::vector<std::string>{"generatedAt", "nodeId", "nodeName", "runPriority", "statuses"}));
  EXPECT_EQ(a.body["nodeName"], "box");
  // The state is not paired with an account, so there is no id, but the key stays in the document
  // with null.
  EXPECT_TRUE(a.body["nodeId"].is_null());
  EXPECT_EQ(a.body["statuses"], nlohmann::json::array());
  EXPECT_EQ(a.body["runPriority"], "low");
  EXPECT_TRUE(a.body["generatedAt"].get<std::string>().ends_with("Z")) << a.body["generatedAt"];
}

TEST(RunPriorityApi, StoresTheCanonicalNameAndRefusesOtherTexts) {
  test::TestState ts;
  const auto file = ts.data_dir() / "run-priority.json";
  auto got = call(*ts, Method::Get, "/api/run-priority");
  EXPECT_EQ(keys_of(got.body), (std::vector<std::string>{"choiceNice", "effective", "options", "priority"}));
  EXPECT_EQ(got.body["priority"], "balanced");
  EXPECT_EQ(got.body["choiceNice"], 5);
  EXPECT_EQ(got.body["options"], (nlohmann::json{"low", "balanced", "high"}));

  // Blanks around the name and capital letters are accepted; what is stored and answered is the
  // plain lower-case name.
  auto put = call(*ts, Method::Put, "/api/run-priority", R"({"priority":"  HIGH "})");
  ASSERT_EQ(put.status, 200) << put.text;
  EXPECT_EQ(put.text, R"({"priority":"high","reloading":false})");
  // The exact bytes of the file: two blanks of indent and no newline at the end.
  EXPECT_EQ(slurp(file), "{\n  \"priority\": \"high\"\n}");
  EXPECT_EQ(call(*ts, Method::Get, "/api/run-priority").body["priority"], "high");
  EXPECT_EQ(call(*ts, Method::Get, "/api/run-priority").body["choiceNice"], 0);

  // A name that is not known and an empty one are both refused, and the file keeps "high", so a
  // refusal neither clears nor resets the choice.
  for (const char* bad : {R"({"priority":"medium"})", R"({"priority":""})"}) {
    auto r = call(*ts, Method::Put, "/api/run-priority", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body["error"], "priority must be low, balanced or high") << bad;
    EXPECT_EQ(slurp(file), "{\n  \"priority\": \"high\"\n}");
  }
  // The name itself would be accepted, so the refusal is due to the content type alone, and the
  // choice stays as it was.
  EXPECT_EQ(call(*ts, Method::Put, "/api/run-priority", R"({"priority":"low"})", "text/plain").status, 415);
  EXPECT_EQ(slurp(file), "{\n  \"priority\": \"high\"\n}");
}

TEST(RunPriorityApi, AFailedSaveAnswers500AndKeepsNothingHalfWritten) {
  test::TestState ts;
  // The data directory's run-priority.json.tmp cannot be made: a folder
  // stands in its place.
  std::filesystem::create_directories(ts.data_dir() / "run-priority.json.tmp" / "x");
  auto r = call(*ts, Method::Put, "/api/run-priority", R"({"priority":"low"})");
  EXPECT_EQ(r.status, 500) << r.text;
  EXPECT_TRUE(r.body["error"].is_string());
  // The text goes to the temporary name first, so when that step fails the real file must not
  // appear at all.
  EXPECT_FALSE(std::filesystem::exists(ts.data_dir() / "run-priority.json"));
}

// ---------------------------------------------------------------- config

TEST(ConfigView, KeysRemoteSectionsAndTheStoredAcceptance) {
  test::TestState ts;
  auto a = call(*ts, Method::Get, "/api/config");
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(keys_of(a.body), (std::vector<std::string>{"account", "backend", "engineMigration", "lanMode",
                                                        "listenAddress", "remote", "requireToken", "sharing",
                                                        "workStorage"}));
  EXPECT_EQ(a.body["backend"]["compiled"], kCompiled);
  // Nothing decides the engine or the folder at start: no fixedBy, no reason.
  EXPECT_EQ(keys_of(a.body["backend"]), (std::vector<std::string>{"compiled", "current"}));
  EXPECT_FALSE(a.body["workStorage"].contains("fixedBy")) << a.body["workStorage"];
  EXPECT_FALSE(a.body["workStorage"].contains("fixedReason")) << a.body["workStorage"];
  EXPECT_EQ(a.body["lanMode"], false);
  EXPECT_EQ(a.body["listenAddress"], "127.0.0.1:7788");
  const auto& remote = a.body["remote"];
  EXPECT_EQ(remote["managed"], false);
  for (const char* k : {"processing", "quietHours", "revision", "segments", "watch"})
    EXPECT_TRUE(remote[k].is_null()) << k;
  // The list of kinds is there even though no remote configuration exists and the sections above
  // it are null.
  EXPECT_EQ(remote["knownSegmentKinds"].size(), 11u);
  EXPECT_EQ(remote["knownSegmentKinds"][0], "Intro");
  EXPECT_TRUE(a.body["sharing"]["guidelinesAccepted"].is_null());
  EXPECT_EQ(a.body["sharing"]["toAccount"], true);

  // The file is written after the start and shows up in the next answer, so the view reads it at
  // each request. The stored pair of version and time becomes an object with named fields.
  test::write_file(ts.data_dir() / "settings.json",
                   R"({"crowd_guidelines": ["v3", 1700000000],
                       "engine_migration": {"id":"m1","from":"whisper","to":"routed","ranAt":5,"noticeDismissed":false}})");
  a = call(*ts, Method::Get, "/api/config");
  EXPECT_EQ(a.body["sharing"]["guidelinesAccepted"], (nlohmann::json{{"acceptedAt", 1700000000}, {"version", "v3"}}));
  // The label is not in the stored record; the view adds it.
  EXPECT_EQ(a.body["engineMigration"]["revertLabel"], "Switch back");
  EXPECT_EQ(a.body["engineMigration"]["from"], "whisper");

  // An unreadable settings.json hides both, and the view still answers.
  test::write_file(ts.data_dir() / "settings.json", R"({"crowd_guidelines": ["v3", "soon"]})");
  a = call(*ts, Method::Get, "/api/config");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.body["sharing"]["guidelinesAccepted"].is_null());
  EXPECT_TRUE(a.body["engineMigration"].is_null());
}

TEST(ConfigPatch, BackendChangeIsExactStoredAndHidesTheMoveNotice) {
  test::TestState ts;
  test::write_file(ts.data_dir() / "settings.json",
                   R"({"engine_migration": {"id":"m1","from":"whisper","to":"routed","ranAt":5,"noticeDismissed":false}})");
  // "engine" is another name for "backend" in the patch, and the answer is the new configuration
  // view.
  auto a = call(*ts, Method::Patch, "/api/config", R"({"engine":"routed"})");
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body["backend"]["current"], "routed");
  EXPECT_TRUE(a.body["engineMigration"].is_null());
  const auto settings = config::load_settings(ts.data_dir());
  EXPECT_EQ(settings.backend, "routed");
  ASSERT_TRUE(settings.engine_migration);
  // The record of the move stays in the settings and is only marked as dismissed; the view then
  // shows null for it.
  EXPECT_TRUE(settings.engine_migration->notice_dismissed);

  // Names are compared exactly: "Routed" is refused with a capital letter, unlike the run
  // priority, and the message repeats what was sent.
  auto bad = call(*ts, Method::Patch, "/api/config", R"({"backend":"Routed"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error"],
            "backend must be one of [\"whisper-cli\", \"auto\", \"parakeet\", \"whisper\", \"routed\"], this build "
            "has no \"Routed\"");
  EXPECT_EQ(config::load_settings(ts.data_dir()).backend, "routed");
}

TEST(ConfigPatch, RefusedBodiesChangeNothing) {
  test::TestState ts;
  test::write_file(ts.data_dir() / "settings.json", R"({"share_to_account": true})");
  // Comparing bytes, not parsed values, also catches a refused request that rewrote the file with
  // the same content.
  const auto before = slurp(ts.data_dir() / "settings.json");
  struct Case {
    std::string body;
    std::string content_type;
    int status;
  };
  // A null or a text where another type is due, and "engine" together with "backend", are 422; the
  // wrong content type is 415. The last case pairs an unknown engine with a valid sharing switch,
  // so all parts have to be checked before one is applied.
  const Case cases[] = {
      {R"({"moveExisting":null})", "application/json", 422},
      {R"({"sharing":"on"})", "application/json", 422},
      {R"({"engine":"routed","backend":"routed"})", "application/json", 422},
      {R"({"backend":"routed"})", "text/plain", 415},
      {R"({"backend":"x","sharing":{"toAccount":false}})", "application/json", 400},
  };
  for (const auto& c : cases) {
    auto r = call(*ts, Method::Patch, "/api/config", c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.text;
    EXPECT_EQ(slurp(ts.data_dir() / "settings.json"), before) << c.body;
    // The running value has to stay as well, since it could have been switched before the refusal.
    EXPECT_TRUE(ts->config->share_to_account.load()) << c.body;
  }
  // An empty object asks for no change and is a success, not an error.
  EXPECT_EQ(call(*ts, Method::Patch, "/api/config", "{}").status, 200);
}

TEST(ConfigPatch, SwitchesAndAnUnreadableSettingsFileLeftByteForByte) {
  test::TestState ts;
  auto a = call(*ts, Method::Patch, "/api/config",
                R"({"sharing":{"toAccount":false,"toCrowdsource":false},"dashboard":{"requireToken":true}})");
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body["sharing"]["toAccount"], false);
  EXPECT_EQ(a.body["sharing"]["toCrowdsource"], false);
  EXPECT_EQ(a.body["requireToken"], true);
  const auto s = config::load_settings(ts.data_dir());
  EXPECT_EQ(s.share_to_account, false);
  EXPECT_EQ(s.share_to_crowdsource, false);
  EXPECT_TRUE(s.dashboard.require_token);

  // Cut off in the middle of a value. A save that took this for empty settings would replace the
  // user's file with defaults, so it has to fail instead.
  const std::string broken = "{\"share_to_account\": tru";
  test::write_file(ts.data_dir() / "settings.json", broken);
  auto r = call(*ts, Method::Patch, "/api/config", R"({"sharing":{"toAccount":true}})");
  EXPECT_EQ(r.status, 500) << r.text;
  EXPECT_EQ(slurp(ts.data_dir() / "settings.json"), broken);
  r = call(*ts, Method::Patch, "/api/config", R"({"dashboard":{"requireToken":false}})");
  EXPECT_EQ(r.status, 500);
  // The first patch turned the token on, so still true here means that the failed request did not
  // switch it off.
  EXPECT_TRUE(ts->config->require_token.load()) << "the switch follows only a successful save";
  EXPECT_EQ(slurp(ts.data_dir() / "settings.json"), broken);
}

TEST(ConfigPatch, WorkDirectoryMoveIsRefusedWhileAJobWorksAndOtherwiseMovesTheFiles) {
  test::TestState ts;
  test::TempDir dirs;
  const auto old_dir = dirs / "old";
  const auto target = dirs / "new";
  ts->config->set_work_dir(old_dir);
  test::write_file(old_dir / "work" / "a.wav", "audio");
  // The move takes the work folder and leaves the proxy folder where it is, which the answer later
  // names as left behind.
  test::write_file(old_dir / "proxy" / "p.bin", "cached");
  const std::string body = nlohmann::json{{"workDir", target.string()}, {"moveExisting", true}}.dump();

  // An unknown backend in the same request: refused before anything moves.
  auto bad = call(*ts, Method::Patch, "/api/config",
                  nlohmann::json{{"workDir", target.string()}, {"moveExisting", true}, {"backend", "x"}}.dump());
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(std::filesystem::exists(old_dir / "work" / "a.wav"));
  EXPECT_EQ(ts->config->work_dir(), old_dir);

  // Claiming the job makes it active, which is what blocks the move; the test marks it done
  // further down to clear the way.
  ts->spool.with([](Spool& s) {
    spool::enqueue(s, "ep-1", "t");
    spool::claim_next_job(s);
  });
  auto busy = call(*ts, Method::Patch, "/api/config", body);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body["error"], "Wait for the active job to finish before moving work files.");
  EXPECT_TRUE(std::filesystem::exists(old_dir / "work" / "a.wav"));
  // The flag is shared by the whole process, so it has to be down again after a refusal just as
  // after a finished move, or it would outlive this request.
  EXPECT_FALSE(worker::work_files_moving().load());

  // Changes the job's row directly, in place of a worker finishing it.
  test::rows(*ts, "UPDATE jobs SET state='done'");
  auto moved = call(*ts, Method::Patch, "/api/config", body);
  ASSERT_EQ(moved.status, 200) << moved.text;
  EXPECT_EQ(slurp(target / "work" / "a.wav"), "audio");
  EXPECT_FALSE(std::filesystem::exists(old_dir / "work"));
  EXPECT_EQ(moved.body["workStorage"]["path"], target.string());
  EXPECT_EQ(moved.body["leftBehind"], (old_dir / "proxy").string());
  // The running configuration and, in the next check, the stored one both have to name the new
  // folder, or a restart would go back to the old one.
  EXPECT_EQ(ts->config->work_dir(), target);
  EXPECT_EQ(config::load_settings(ts.data_dir()).work_dir, target.string());
  EXPECT_FALSE(worker::work_files_moving().load());
}

TEST(ConfigPatch, AWorkDirectoryDecidedAtStartIsNotChangedHere) {
  for (const char* source : {"ZADODIZEV_WORK_DIR", "--work-dir"}) {
    // The refusal has to come with and without moving files, since changing the path alone would
    // go against the start option just as much.
    for (const bool move : {true, false}) {
      test::TestState ts;
      test::TempDir dirs;
      const auto old_dir = dirs / "old";
      const auto target = dirs / "new";
      ts->config->set_work_dir(old_dir);
      // A non-empty source is what marks the folder as decided at start, and the message has to
      // name it.
      ts->config->work_dir_fixed_by = source;
      test::write_file(old_dir / "work" / "a.wav", "audio");
      const auto settings_before = slurp(ts.data_dir() / "settings.json");
      auto r = call(*ts, Method::Patch, "/api/config",
                    nlohmann::json{{"workDir", target.string()}, {"moveExisting", move}}.dump());
      EXPECT_EQ(r.status, 409) << source << ": " << r.text;
      // A missing "error" gives an empty text here, so the searches below fail with a message
      // instead of an exception.
      const std::string error = r.body.value("error", "");
      EXPECT_NE(error.find(source), std::string::npos) << error;
      EXPECT_NE(error.find("nothing was changed or moved"), std::string::npos) << error;
      // The view said so before the change was asked for, in the same words.
      const auto view = call(*ts, Method::Get, "/api/config").body["workStorage"];
      EXPECT_EQ(view["fixedBy"], source) << view;
      EXPECT_EQ(view["fixedReason"], error) << view;
      EXPECT_EQ(view["path"], old_dir.string()) << view;
      EXPECT_EQ(slurp(old_dir / "work" / "a.wav"), "audio");
      // The refusal has to come before the target is tried out, as trying it could already create
      // the folder.
      EXPECT_FALSE(std::filesystem::exists(target)) << "the target was created";
      EXPECT_EQ(ts->config->work_dir(), old_dir);
      EXPECT_EQ(slurp(ts.data_dir() / "settings.json"), settings_before);
      EXPECT_FALSE(worker::work_files_moving().load());

      // Other changes still go through.
      auto other = call(*ts, Method::Patch, "/api/config", R"({"sharing":{"toAccount":false}})");
      // Only the folder is fixed; a patch that does not mention it is saved as usual.
      EXPECT_EQ(other.status, 200) << other.text;
    }
  }
}

TEST(ConfigPatch, AnEngineDecidedAtStartIsNotChangedHere) {
  test::TestState ts;
  ts->config->set_backend("whisper-cli");
  // Together with the engine set above, this stands for a start with "--backend whisper-cli",
  // which the message has to quote in full.
  ts->config->backend_fixed_by = "--backend";
  const auto settings_before = slurp(ts.data_dir() / "settings.json");
  // The Settings page's choice and the operation route answer alike: 409,
  // naming the option and what to change instead.
  auto page = call(*ts, Method::Patch, "/api/config", R"({"backend":"whisper"})");
  EXPECT_EQ(page.status, 409) << page.text;
  const std::string error = page.body.value("error", "");
  EXPECT_NE(error.find("--backend whisper-cli"), std::string::npos) << error;
  EXPECT_NE(error.find("nothing was changed"), std::string::npos) << error;
  auto op = call(*ts, Method::Post, "/api/models/ops/engine.set", R"({"engine":"whisper"})");
  EXPECT_EQ(op.status, 409) << op.text;
  // The two routes wrap the same sentence differently: the page gets it as "error" itself, the
  // operation route as a message beside a code.
  EXPECT_EQ(op.body["error"]["code"], "unsupported") << op.text;
  EXPECT_EQ(op.body["error"]["message"], error);
  // The view says so before any change is asked for, in the same words.
  const auto view = call(*ts, Method::Get, "/api/config").body["backend"];
  EXPECT_EQ(view["fixedBy"], "--backend") << view;
  EXPECT_EQ(view["fixedReason"], error) << view;
  EXPECT_EQ(view["current"], "whisper-cli") << view;
  // A reset would change the engine too, so it is refused in the same way as a choice.
  EXPECT_EQ(call(*ts, Method::Post, "/api/models/ops/engine.reset").status, 409);
  EXPECT_EQ(ts->config->effective_backend(), "whisper-cli");
  EXPECT_EQ(slurp(ts.data_dir() / "settings.json"), settings_before);
  // An engine this build lacks is still a 400; other changes still go.
  EXPECT_EQ(call(*ts, Method::Patch, "/api/config", R"({"backend":"nope"})").status, 400);
  EXPECT_EQ(call(*ts, Method::Patch, "/api/config", R"({"sharing":{"toAccount":false}})").status, 200);

  // Lifting the mark makes the same patch pass, which shows that the mark alone caused the
  // refusals above.
  ts->config->backend_fixed_by.clear();
  auto chosen = call(*ts, Method::Patch, "/api/config", R"({"backend":"whisper"})");
  EXPECT_EQ(chosen.status, 200) << chosen.text;
  EXPECT_EQ(chosen.body["backend"]["current"], "whisper");
  EXPECT_FALSE(chosen.body["backend"].contains("fixedBy")) << chosen.body["backend"];
  EXPECT_FALSE(chosen.body["backend"].contains("fixedReason")) << chosen.body["backend"];
}

TEST(ConfigPatch, AFailedSwitchAfterTheMoveBringsTheFilesBack) {
  test::TestState ts;
  test::TempDir dirs;
  const auto old_dir = dirs / "old";
  ts->config->set_work_dir(old_dir);
  test::write_file(old_dir / "work" / "a.wav", "audio");
  // The move itself goes through (it probes the target), but the settings
  // save that records the switch cannot: settings.json is unreadable.
  const std::string broken = "{";
  test::write_file(ts.data_dir() / "settings.json", broken);
  auto r = call(*ts, Method::Patch, "/api/config",
                nlohmann::json{{"workDir", (dirs / "new").string()}, {"moveExisting", true}}.dump());
  EXPECT_EQ(r.status, 500) << r.text;
  // The file is back at its old place with its content, so a failed save does not leave the work
  // folder in one place and the configuration pointing to another.
  EXPECT_EQ(slurp(old_dir / "work" / "a.wav"), "audio");
  EXPECT_EQ(ts->config->work_dir(), old_dir);
  EXPECT_EQ(slurp(ts.data_dir() / "settings.json"), broken);
}

TEST(EventStreamCap, PastTheCapANewStreamIsRefusedUntilOneCloses) {
  test::TestState ts;
  // The count covers the whole process, so the cap and the checks are set relative to what is open
  // already.
  const int before = api::open_event_streams().load();
  api::EventStreamOptions options;
  options.max_streams = before + 2;
  // Keeping the responses alive is what keeps their slots taken; a slot belongs to the response
  // and not to the call that made it.
  std::vector<http::Response> open;
  for (int i = 0; i < 2; ++i) {
    open.push_back(api::events_handler(*ts, options));
    EXPECT_EQ(open.back().status, 200);
  }
  auto refused = api::events_handler(*ts, options);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(nlohmann::json::parse(refused.body)["error"], "too many open event streams");
  // The refused request must not hold a slot, or repeated tries would use up the cap.
  EXPECT_EQ(api::open_event_streams().load(), before + 2);
  open.pop_back();  // that stream's answer is gone: its slot is free
  EXPECT_EQ(api::events_handler(*ts, options).status, 200);
  // The response made in the check above was a temporary and has gone by now, so only the one left
  // in the list counts.
  EXPECT_EQ(api::open_event_streams().load(), before + 1);
}

// A tab that closed frees its slot as soon as the stream looks, not at the
// next keep-alive (15 s), and nothing is written to it meanwhile.
TEST(EventStreamCap, AStreamWhosePeerClosedEndsBeforeItsKeepAlive) {
  test::TestState ts;
  const int before = api::open_event_streams().load();
  api::EventStreamOptions options;
  // How often the stream looks whether its peer is still there, made short so that the end comes
  // quickly.
  options.peer_check = std::chrono::milliseconds(20);
  // Held in an optional so that the response can be destroyed before the end of the test and the
  // count read afterwards.
  std::optional<http::Response> res = api::events_handler(*ts, options);
  ASSERT_EQ(res->status, 200);
  std::atomic<bool> open{true};
  std::vector<std::string> written;  // read once the body has returned
  std::stop_source server;
  http::BodySink sink{[&](std::string_view w) {
                        written.emplace_back(w);
                        return true;  // the socket takes every write
                      },
                      server.get_token()};
  sink.peer_open = [&] { return open.load(); };
  // The body blocks for as long as the stream lives, so it needs a thread of its own. The future's
  // destructor waits for that thread.
  auto body = std::async(std::launch::async, [&] { res->chunked(sink); });
  // Declared after the future and so destroyed before it: when the assertion below fails and
  // leaves the test, the stop is requested first, and the future's destructor does not wait for a
  // stream that would go on.
  struct EndOnExit {
    std::stop_source& server;
    ~EndOnExit() { server.request_stop(); }
  } end_on_exit{server};
  open = false;
  // The limit lies below the 15 s keep-alive, so a stream that notices the closed peer only at its
  // next write fails here.
  ASSERT_EQ(body.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the stream waited for its keep-alive";
  // The first stats event is due even if the peer closed before the thread got going, and nothing
  // may follow it, so there is exactly one write.
  ASSERT_EQ(written.size(), 1u);
  EXPECT_TRUE(written[0].starts_with("event: stats\n")) << written[0];
  // The slot is given back when the response is destroyed, so the count is read after that.
  res.reset();
  EXPECT_EQ(api::open_event_streams().load(), before);
}
