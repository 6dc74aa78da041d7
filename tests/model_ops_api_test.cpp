// The model operations over HTTP and the busy answer, through the dashboard
// router of a test state with a models folder of its own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api.h"
#include "model_control.h"
#include "models.h"
#include "spool.h"
#include "support/router_client.h"
#include "support/temp_dir.h"
#include "support/test_state.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using http::Method;

// Googletest builds a new fixture for each test, so the state, the models folder and the
// environment are a test's own. The hook and the download register in the models namespace are
// not: they belong to the process, which is why the tests that register a download also finish it.
class ModelOpsApi : public ::testing::Test {
 protected:
  // The variables are set in the body because their values derive from the state's data directory.
  // Both addresses are loopback ones, so a stray fetch reaches no public host, and both program
  // paths lie in a folder the fixture does not create, so the answers do not depend on a
  // whisper-cli installed on the machine.
  ModelOpsApi() {
    env.set("ZADODIZEV_DATA_DIR", state.data_dir().string());
    env.set("ZADODIZEV_MODELS_DIR", models.string());
    env.set("ZADODIZEV_HF_ENDPOINT", "http://127.0.0.1:9");
    env.set("ZADODIZEV_CATALOG_URL", "http://127.0.0.1:9/catalog.json");
    env.set("ZADODIZEV_WHISPER_CLI", (state.data_dir() / "absent" / "whisper-cli").string());
    env.set("ZADODIZEV_TRANSCRIBE_CLI", (state.data_dir() / "absent" / "quillfen-transcribe").string());
    models::daemon_folder = [] { return std::optional<fs::path>(); };
  }
  // The hook is a variable of the namespace and outlives the fixture. Left replaced, it would also
  // be what the next fixture in this process saves as the original.
  ~ModelOpsApi() override { models::daemon_folder = saved_folder; }

  struct Answer {
    int status;
    Json body;
  };
  // Parsing without exceptions turns a body that is not JSON into a discarded value, so a wrong
  // answer shows up as a failed comparison and not as a throw. Leaving out the body passes
  // nullopt, which is distinct from passing an empty text.
  Answer call(Method m, const std::string& target, std::optional<std::string> body = std::nullopt) {
    auto res = client.call(m, target, std::move(body));
    return {res.status, Json::parse(res.body, nullptr, false)};
  }
  // The error shape of the operation routes, an object with code and message. The routes for
  // single models answer with a plain text under "error" instead, so those tests spell out their
  // JSON.
  static Json failure(std::string code, std::string message) {
    return Json{{"error", {{"code", std::move(code)}, {"message", std::move(message)}}}};
  }
  // Queueing alone is not enough: claiming the job is what makes it count as working, so that
  // /api/busy reports workingJobs 1. Nothing here finishes the job, so the tests call this after
  // the steps that need an idle state.
  void start_working_job() {
    state->spool.with([](Spool& s) {
      spool::enqueue(s, "ep-1", "One");
      return spool::claim_next_job(s);
    });
  }

  // Declared first because the initialisers of the models path and of the client read it. Members
  // are built in the order of their declaration, so moving it below them would hand them an
  // unbuilt state.
  test::TestState state;
  fs::path models = state.data_dir() / "models";
  test::ScopedEnv env;
  test::RouterClient client{*state};
  // Member initialisers run before the constructor's body, so this copy is taken while the hook
  // still has its former value.
  std::function<std::optional<fs::path>()> saved_folder = models::daemon_folder;
};

// The number of operations and the position of the last one are fixed here, and the count is
// repeated in other tests of the listing. A new operation means changing them together.
TEST_F(ModelOpsApi, ListsTheTableAndRefusesGetsThatWouldChangeOrReadFiles) {
  auto list = call(Method::Get, "/api/models/ops");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body["ops"].size(), 22u);
  // The whole entry is compared, so an added key fails the test as well. The summary is taken from
  // the table itself and can be reworded freely.
  EXPECT_EQ(list.body["ops"][0], (Json{{"mutates", false},
                                       {"op", "catalog.list"},
                                       {"params", ""},
                                       {"summary", std::string(model_control::OPS[0].summary)}}));
  EXPECT_EQ(list.body["ops"][21]["op"], "stt.compare");

  // A refused GET gets 405 with or without a query, so the refusal does not wait for valid
  // parameters. Operations that read a caller's file are refused like those that change something,
  // and names are matched by case: Catalog.list is a 404 although catalog.list exists.
  struct Case {
    std::string target;
    int status;
    Json body;
  } cases[] = {
      {"/api/models/ops/models.remove?id=x", 405, failure("invalid_params", "models.remove changes something; POST it")},
      {"/api/models/ops/models.remove", 405, failure("invalid_params", "models.remove changes something; POST it")},
      {"/api/models/ops/guards.set?enabled=false", 405, failure("invalid_params", "guards.set changes something; POST it")},
      {"/api/models/ops/stt.compare", 405, failure("invalid_params", "stt.compare reads a local file; POST it")},
      {"/api/models/ops/stt.transcribe?file=/etc/hostname", 405,
       failure("invalid_params", "stt.transcribe reads a local file; POST it")},
      {"/api/models/ops/nope", 404, failure("not_found", "no operation nope; see `quillfen models op ops`")},
      {"/api/models/ops/Catalog.list", 404, failure("not_found", "no operation Catalog.list; see `quillfen models op ops`")},
  };
  for (const auto& c : cases) {
    auto a = call(Method::Get, c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
  }
  // Nothing was removed or switched by the refused GETs.
  EXPECT_FALSE(fs::exists(models / "engine-choice.json"));
  // The listing is also reachable as an operation named ops, and must be the same document by GET
  // and by a POST with an empty body.
  EXPECT_EQ(call(Method::Get, "/api/models/ops/ops").body, list.body);
  EXPECT_EQ(call(Method::Post, "/api/models/ops/ops", "").body, list.body);
}

TEST_F(ModelOpsApi, QueryValuesArriveAsStrings) {
  auto a = call(Method::Get, "/api/models/ops/catalog.engine?language=de");
  ASSERT_EQ(a.status, 200) << a.body;
  // Running the operation directly with the text "de" gives the expected value, so this checks how
  // the route passes the query on and not what the catalog holds.
  EXPECT_EQ(a.body, model_control::run_model_op(nullptr, false, "catalog.engine", Json{{"language", "de"}}));

  http::Request req(Method::Get, "/api/models/ops/x?a=1&b=true&a=2&c");
  // The last of two equal keys wins, so a is "2" and not "1", and a key without an equals sign
  // becomes an empty text. The value true stays the text "true", whereas the command line turns it
  // into a boolean.
  EXPECT_EQ(api::query_params(req), (Json{{"a", "2"}, {"b", "true"}, {"c", ""}}));
  // The escape decodes to a byte that cannot stand alone in UTF-8. The refusal is plain text and
  // not JSON, so the test reads the raw response through the client.
  auto bad = client.call(Method::Get, "/api/models/ops/catalog.engine?language=%FF");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Failed to deserialize query string: invalid UTF-8");
}

TEST_F(ModelOpsApi, PostBodiesMustBeOneObject) {
  // Valid JSON of another type and broken JSON get one and the same answer. "{} x" shows that text
  // after a complete object is refused too.
  for (std::string body : {"[]", "{} x", "null", "\"x\"", "3", "{", "true"}) {
    auto a = call(Method::Post, "/api/models/ops/engine.show", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.body, failure("invalid_params", "the body must be a JSON object")) << body;
  }
  // An empty body or one of white space counts as an object without parameters.
  for (std::string body : {"", " \t\r\n", "{}"}) {
    auto a = call(Method::Post, "/api/models/ops/engine.show", body);
    EXPECT_EQ(a.status, 200) << body;
    EXPECT_TRUE(a.body.contains("engine")) << a.body;
  }
  // Here the body is a proper object, so the 400 comes from the missing parameter and the message
  // names it.
  auto missing = call(Method::Post, "/api/models/ops/models.cancel", "{}");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, failure("invalid_params", "missing parameter id"));
  // The live configuration is the one the operation changes.
  auto pinned = call(Method::Post, "/api/models/ops/engine.set", R"({"engine":"whisper"})");
  ASSERT_EQ(pinned.status, 200) << pinned.body;
  EXPECT_EQ(state->config->effective_backend(), "whisper");
}

TEST_F(ModelOpsApi, StatusFollowsTheCode) {
  // The last pair stands for a code outside the known set, which falls back to 500 just as
  // "failed" does.
  for (auto [code, status] : std::vector<std::pair<std::string, int>>{{"invalid_params", 400},
                                                                      {"unsupported", 400},
                                                                      {"not_found", 404},
                                                                      {"busy", 409},
                                                                      {"unavailable", 503},
                                                                      {"failed", 500},
                                                                      {"other", 500}})
    EXPECT_EQ(api::op_error_status(code), status) << code;
}

TEST_F(ModelOpsApi, AWorkingJobMakesTheOperationsBusyAndTheAnswer) {
  EXPECT_EQ(call(Method::Get, "/api/busy").body, (Json{{"busy", false}, {"downloading", Json::array()}, {"workingJobs", 0}}));
  // A failed download is no running one.
  models::register_download("ggml-gone", models::DownloadPhase::Failed, std::nullopt);
  EXPECT_EQ(call(Method::Get, "/api/busy").body, (Json{{"busy", false}, {"downloading", Json::array()}, {"workingJobs", 0}}));
  // Finishing takes the entry out of the register, so the next step starts from an empty one and
  // the downloading list can name ggml-tiny alone.
  models::finish_download("ggml-gone");
  models::register_download("ggml-tiny", models::DownloadPhase::Downloading, 10);
  EXPECT_EQ(call(Method::Get, "/api/busy").body, (Json{{"busy", true}, {"downloading", {"ggml-tiny"}}, {"workingJobs", 0}}));
  models::finish_download("ggml-tiny");

  start_working_job();
  EXPECT_EQ(call(Method::Get, "/api/busy").body, (Json{{"busy", true}, {"downloading", Json::array()}, {"workingJobs", 1}}));
  // No download is registered at this point, so the working job is what makes the removal answer
  // 409.
  auto removal = call(Method::Post, "/api/models/ops/models.remove", R"({"id":"ggml-base"})");
  EXPECT_EQ(removal.status, 409);
  EXPECT_EQ(removal.body["error"]["code"], "busy");
}

TEST_F(ModelOpsApi, TheOperationPostNeedsTheCsrfToken) {
  // Built by hand and given straight to the router, so that the request carries a Host but no
  // token header. The "error" in this answer is a text and not an object with a code.
  http::Request req(Method::Post, "/api/models/ops/engine.unpin", {{"Host", "127.0.0.1:7788"}}, "{}");
  auto res = client.router.handle(req);
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(Json::parse(res.body), (Json{{"detail", "missing or wrong X-Tavro-CSRF header"}, {"error", "csrf"}}));
}


TEST_F(ModelOpsApi, TheModelsDocumentAndOneModel) {
  auto res = client.call(Method::Get, "/api/models");
  ASSERT_EQ(res.status, 200);
  // The order of keys is checked on the raw text because parsing into nlohmann::json sorts them
  // and would hide a change. The same holds for the single model below.
  EXPECT_TRUE(res.body.starts_with("{\"host\":{\"os\":\"linux\"")) << res.body;
  const Json document = Json::parse(res.body);
  EXPECT_EQ(document.size(), 7u);
  EXPECT_TRUE(res.body.find("\"recommendedEngine\"") < res.body.find("\"modelsDir\""));

  auto one = client.call(Method::Get, "/api/models/ggml-base");
  ASSERT_EQ(one.status, 200);
  EXPECT_TRUE(one.body.starts_with("{\"id\":\"ggml-base\",\"engine\":")) << one.body;
  const Json info = Json::parse(one.body);
  EXPECT_TRUE(info["phase"].is_null());
  EXPECT_TRUE(info["progress"].is_null());
  // Model ids are matched by case as well, and the message repeats the id as it was asked for.
  EXPECT_EQ(call(Method::Get, "/api/models/GGML-BASE").body, (Json{{"error", "unknown model \"GGML-BASE\""}}));
  // This path has the same form as that of a single model, so the listing must win over a model
  // with the id "ops".
  EXPECT_EQ(call(Method::Get, "/api/models/ops").body["ops"].size(), 22u);
}

TEST_F(ModelOpsApi, DownloadsAndRemovalsOfBuiltInModels) {
  auto unknown = call(Method::Post, "/api/models/nope/download");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, (Json{{"error", "unknown model \"nope\""}}));
  fs::create_directories(models);
  // A file placed in the folder becomes a model whose id is the file name without its extension,
  // so ggml-mine.bin is ggml-mine. It has no source to fetch from, hence the 400.
  test::write_file(models / "ggml-mine.bin", "mine");
  auto mine = call(Method::Post, "/api/models/ggml-mine/download");
  EXPECT_EQ(mine.status, 400);
  EXPECT_EQ(mine.body, (Json{{"error", "This model was added by you, so it cannot be downloaded again."}}));

  models::register_download("ggml-tiny", models::DownloadPhase::Downloading, 100);
  // Removal has two routes, DELETE on the model and POST on its remove path, and both must refuse
  // while the download is registered.
  for (auto [method, target] : std::vector<std::pair<Method, std::string>>{{Method::Delete, "/api/models/ggml-tiny"},
                                                                           {Method::Post, "/api/models/ggml-tiny/remove"}}) {
    auto downloading = call(method, target);
    EXPECT_EQ(downloading.status, 400) << target;
    EXPECT_EQ(downloading.body, (Json{{"error", "This model is downloading right now. Wait for it to finish."}}));
  }
  // Asked again while it runs: the same answer, no second download.
  auto started = call(Method::Post, "/api/models/ggml-tiny/download");
  EXPECT_EQ(started.status, 202);
  EXPECT_EQ(started.body["id"], "ggml-tiny");
  EXPECT_EQ(started.body["status"], "downloading");
  models::finish_download("ggml-tiny");

  auto removed = call(Method::Delete, "/api/models/ggml-mine");
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_FALSE(fs::exists(models / "ggml-mine.bin"));
  EXPECT_EQ(removed.body, (Json{{"id", "ggml-mine"}, {"status", "missing"}}));

  // Started last, because a working job blocks removals and the deletion of ggml-mine above has to
  // succeed.
  start_working_job();
  auto working = call(Method::Delete, "/api/models/parakeet");
  EXPECT_EQ(working.status, 409);
  EXPECT_EQ(working.body, (Json{{"error", "A transcription is running. Wait for it to finish before removing a model."}}));
  // A transcribe.cpp model goes through the operation, and its busy code.
  auto catalog = call(Method::Post, "/api/models/cohere-transcribe-2.0-nano-q8/remove");
  EXPECT_EQ(catalog.status, 409);
  EXPECT_EQ(catalog.body["error"]["code"], "busy");
}

}  // namespace
}  // namespace quillfen
