// Model operations through the dispatcher: parameters, engines and guards,
// the catalog and its routing, installs and the owner's own models, over a
// temporary data directory and models folder, a hub stand-in, an https
// stand-in with a certificate made for the run, and sparse model files.
#include "model_control.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "compute.h"
#include "config.h"
#include "config_runtime.h"
#include "language.h"
#include "model_choice.h"
#include "model_registry.h"
#include "models.h"
#include "models_hub.h"
#include "platform/crypto.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "support/daemon.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"
#include "support/test_state.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
namespace mc = model_control;
using Json = nlohmann::json;

// turbo_fits compares the machine's memory with this number, and the expected rows and routes
// follow from the answer. It has to agree with what the catalog asks for ggml-large-v3-turbo, or
// the tests expect the wrong model on some machines.
constexpr std::uint64_t kTurboRam = 16642998272;
// The size the catalog states for ggml-base, checked against `sizeBytes` below. A file one byte
// shorter must not count as installed.
constexpr std::uint64_t kBaseSize = 147951465;

// Gives a file of the wanted length without writing its bytes. The content reads as zeros, so such
// a file passes a check of size and fails a check of digest, and the tests use both effects.
void sparse(const fs::path& p, std::uint64_t size) {
  // The models folder may not exist yet, because Folders creates only the data and bin
  // directories.
  fs::create_directories(p.parent_path());
  test::write_file(p, "");
  fs::resize_file(p, size);
}

// Holds code and message together, so a single comparison covers both and a mismatch prints both.
struct Failure {
  std::string code;
  std::string message;
  bool operator==(const Failure&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Failure& f) { return os << f.code << ": " << f.message; }

// The failure of `f`, or {"", the answer} when it succeeded.
Failure failure_of(const std::function<void()>& f) {
  // Only OpError becomes a Failure. Any other exception passes through and fails the test, so an
  // unexpected error type cannot be taken for a refusal. A call that succeeds has an empty code,
  // which is what callers test.
  try {
    f();
  } catch (const mc::OpError& e) {
    return {e.code(), e.message()};
  }
  return {"", "succeeded"};
}

// When the total memory cannot be read, the model counts as fitting. Expected values go through
// this function so that the tests hold on small and large machines alike.
bool turbo_fits() {
  const auto memory = compute::total_memory_bytes();
  return !memory || *memory >= kTurboRam;
}

// A data directory and models folder of the test's own, whisper-cli present
// (or not), no transcribe.cpp helper, nothing found beside the test binary.
class Folders {
 public:
  // Builds the surroundings that the operations read from the environment. The whisper-cli here is
  // a script with no commands, enough to be found. Passing false points the setting at a path that
  // does not exist, and then no Whisper model can run. The models folder itself is not created, so
  // a test that writes there directly makes it first.
  explicit Folders(bool whisper_cli = true) {
    fs::create_directories(data);
    fs::create_directories(tmp / "bin");
    test::write_file(tmp / "bin" / "whisper-cli", "#!/bin/sh\n");
    env.set("ZADODIZEV_DATA_DIR", data.string());
    env.set("ZADODIZEV_MODELS_DIR", models.string());
    env.set("ZADODIZEV_WHISPER_CLI", (tmp / (whisper_cli ? "bin/whisper-cli" : "absent/whisper-cli")).string());
    env.set("ZADODIZEV_TRANSCRIBE_CLI", (tmp / "absent" / "quillfen-transcribe").string());
    env.set("ZADODIZEV_HF_ENDPOINT", "http://127.0.0.1:9");
    env.set("ZADODIZEV_CATALOG_URL", "http://127.0.0.1:9/catalog.json");
    // This hook is shared by the whole process. Answering "no folder" keeps files beside the test
    // binary out of the results, and the destructor puts the earlier hook back.
    models::daemon_folder = [] { return std::optional<fs::path>(); };
  }
  ~Folders() { models::daemon_folder = saved_folder_; }

  // With `live` null the operation works as if no daemon were running and goes to settings.json in
  // the data directory. `busy` says that a transcription is running.
  Json op(std::string_view name, const Json& params = Json::object(), bool busy = false,
          config::Config* live = nullptr) {
    return mc::run_model_op(live, busy, name, params);
  }
  // Passes no live configuration. Tests that have one wrap `op` in failure_of themselves.
  Failure fails(std::string_view name, const Json& params = Json::object(), bool busy = false) {
    return failure_of([&] { op(name, params, busy); });
  }

  // Has to stay ahead of `data` and `models`, whose initialisers use it. Members are initialised
  // in the order they are declared.
  test::TempDir tmp;
  fs::path data = tmp / "data";
  fs::path models = tmp / "models";
  test::ScopedEnv env;

 private:
  // The initialiser runs before the constructor's body, so it takes the hook as it was before
  // being replaced there.
  std::function<std::optional<fs::path>()> saved_folder_ = models::daemon_folder;
};

// An own model as byom.json stores one.
model_registry::ModelEntry own_model(const std::string& id, const std::string& file, std::string runtime,
                                     std::vector<std::string> languages = {"*"}) {
  model_registry::ModelEntry m;
  m.id = id;
  m.title = id + " (your own)";
  m.runtime = std::move(runtime);
  // Reads the member and not the parameter, which was moved from on the line above.
  m.format = m.runtime == "whisper.cpp" ? "ggml" : "gguf";
  m.license = "unknown (supplied by the user)";
  m.languages = std::move(languages);
  m.platforms = {"*"};
  m.status = "available";
  // A single file with made-up pins. No such bytes exist anywhere, so the entry serves tests of
  // lists and choices, not of downloads.
  m.files = {{file, "owner/repo", std::string(40, 'c'), std::string(64, 'a'), 1000}};
  m.unverified = true;
  return m;
}

// The model hub: HEAD and ranged GET of "/{owner}/{name}/resolve/{rev}/{file}"
// for the files it holds, pinned to one commit.
struct Hub {
  // Filled before the server starts and not changed afterwards. The handler hands out pointers
  // into this map while it is answering.
  std::map<std::string, std::string> files;  // "owner/name/file" -> bytes
  // Pins the hub states otherwise than the bytes would, by the same key.
  std::map<std::string, std::string> etags, sizes;
  // Sent with every file found, whatever revision was asked for. An add must store this commit in
  // place of the branch name it asked with.
  std::string commit = "0123456789abcdef0123456789abcdef01234567";
  test::StandIn peer;
  explicit Hub(std::map<std::string, std::string> held, std::map<std::string, std::string> etag_of = {},
               std::map<std::string, std::string> size_of = {})
      : files(std::move(held)), etags(std::move(etag_of)), sizes(std::move(size_of)) {
    // The three groups are owner and name, revision, and the path of the file, which may contain
    // slashes. The key leaves the revision out: /owner/repo/resolve/v2/sub/other.gguf looks up
    // owner/repo/sub/other.gguf. The handler keeps `this`, so a Hub has to stay where it was
    // built.
    peer.get(R"(/([^/]+/[^/]+)/resolve/([^/]+)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string key = req.matches[1].str() + "/" + req.matches[3].str();
      auto it = files.find(key);
      if (it == files.end()) {
        res.status = 404;
        return;
      }
      // The content provider below runs after this handler has returned, so it needs the stored
      // string itself and not a local copy.
      const std::string* body = &it->second;
      const auto etag = etags.find(key);
      const auto size = sizes.find(key);
      res.set_header("x-repo-commit", commit);
      // Without an override the digest and the size are computed from the bytes, so they are true
      // by default. A test that wants the hub to state something else fills `etags` or `sizes`.
      res.set_header("x-linked-etag", "\"" + (etag != etags.end() ? etag->second : crypto::sha256_hex(*body)) + "\"");
      res.set_header("x-linked-size", size != sizes.end() ? size->second : std::to_string(body->size()));
      // Giving the full length together with a provider lets httplib answer a HEAD and a ranged
      // GET from the same handler. Each call writes the piece that starts at `off`.
      res.set_content_provider(body->size(), "application/octet-stream",
                               [body](size_t off, size_t len, httplib::DataSink& sink) {
                                 sink.write(body->data() + off, len);
                                 return true;
                               });
    });
    peer.start();
  }
};

void wait_until_settled(const std::string& id) {
  // Waits for at most 3,000 rounds of 10 ms, about half a minute, and then returns either way. The
  // checks after the call are what notice a download that never settled.
  for (int i = 0; i < 3000 && models::is_downloading(id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// ===========================================================================
// Parameters and errors

TEST(ModelOpParams, EdgeCasesOfEveryReader) {
  struct TextCase {
    Json value;
    std::optional<std::string> text;
  };
  // Text is trimmed, and numbers and booleans are turned into text. White space alone, null,
  // arrays and objects count as no parameter, just as a missing key does.
  const TextCase texts[] = {
      {"  ggml-base\t", "ggml-base"},
      {"   ", std::nullopt},
      {"\u00a0\u2003", std::nullopt},  // Unicode white space only
      {"", std::nullopt},
      {42, "42"},
      {1.5, "1.5"},
      {true, "true"},
      {nullptr, std::nullopt},
      {Json::array({"x"}), std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (const auto& c : texts) {
    const Json params = {{"id", c.value}};
    EXPECT_EQ(mc::optional_param(params, "id"), c.text) << c.value.dump();
    // The same values go through the strict reader. Whatever the lenient one calls absent must be
    // refused there under the parameter's name.
    if (c.text) {
      EXPECT_EQ(mc::required_param(params, "id"), *c.text);
    } else {
      EXPECT_EQ(failure_of([&] { mc::required_param(params, "id"); }),
                (Failure{"invalid_params", "missing parameter id"}))
          << c.value.dump();
    }
  }
  EXPECT_EQ(mc::optional_param(Json::object(), "id"), std::nullopt);
  // Parameter names are compared with their case, so "Id" does not supply "id".
  EXPECT_EQ(mc::optional_param({{"Id", "x"}}, "id"), std::nullopt);

  struct BoolCase {
    Json value;
    std::optional<bool> flag;
  };
  // An empty pair of braces means no flag could be read. The accepted words must match exactly,
  // with no trimming and no change of case. The text "1" is a flag, while the number 1 is not.
  const BoolCase flags[] = {
      {true, true},   {false, false}, {"true", true},          {"yes", true},          {"on", true},
      {"1", true},    {"false", false}, {"no", false},         {"off", false},         {"0", false},
      {1, {}},        {0, {}},        {" on", {}},             {"True", {}},           {"YES", {}},
      {"y", {}},      {"", {}},       {nullptr, {}},           {Json::array(), {}},    {Json::object(), {}},
  };
  for (const auto& c : flags) {
    const Json params = {{"enabled", c.value}};
    EXPECT_EQ(mc::bool_param(params, "enabled"), c.flag) << c.value.dump();
    // An unreadable flag has to become an error. If it fell back to false, a mistyped value would
    // switch something off without a word.
    const Failure f = failure_of([&] { mc::enabled_flag_error(mc::bool_param(params, "enabled")); });
    const Failure want = c.flag ? Failure{"", "succeeded"} : Failure{"invalid_params", "enabled must be true or false"};
    EXPECT_EQ(f, want) << c.value.dump();
  }
  EXPECT_EQ(failure_of([] { mc::enabled_flag_error(mc::bool_param(Json::object(), "enabled")); }).code,
            "invalid_params");

  using List = std::optional<std::vector<std::string>>;
  // Text and arrays follow different rules. Splitting text at commas drops empty items, while an
  // array keeps an empty string and skips what is not a string. A lone comma gives an empty list,
  // which is not the same as nullopt for a value that is no list.
  const std::pair<Json, List> lists[] = {
      {"en, de,, fr ", List({"en", "de", "fr"})},
      {Json::array({" en", 3, ""}), List({" en", ""})},
      {",", List(std::vector<std::string>{})},
      {" , ,", List(std::vector<std::string>{})},
      {Json::array({1, 2}), List(std::vector<std::string>{})},
      {7, std::nullopt},
      {nullptr, std::nullopt},
      {true, std::nullopt},
  };
  for (const auto& [value, want] : lists) {
    EXPECT_EQ(mc::list_param({{"languages", value}}, "languages"), want) << value.dump();
  }

  // The second column holds either the tag or the error message. An empty failure code tells the
  // loop below which of the two to compare.
  const std::pair<std::string, std::string> languages[] = {
      {"en_US", "en"}, {"en-GB", "en"}, {"*", "* is not a language tag"}, {"12", "12 is not a language tag"}};
  for (const auto& [text, want] : languages) {
    std::string got;
    const Failure f = failure_of([&] { got = mc::language_tag_error(language_tag_or_none(text), text); });
    if (f.code.empty()) {
      EXPECT_EQ(got, want) << text;
    } else {
      EXPECT_EQ(f, (Failure{"invalid_params", want})) << text;
    }
  }

  struct SpecCase {
    std::string text;
    std::optional<std::string> model;
    mc::EngineSpec want;
  };
  // The text is split at a colon only when the part before it names a compiled engine;
  // "apple-speech:en-US" goes to the routed engine whole. A separate model beats the one after the
  // colon, so whisper:ggml-tiny with ggml-base gives ggml-base, but it does not replace a bare
  // model name. "parakeet:" yields an empty model, not an absent one.
  const SpecCase specs[] = {
      {"whisper-cli:ggml-base", std::nullopt, {"whisper-cli", "ggml-base"}},
      {"whisper:ggml-tiny", "ggml-base", {"whisper", "ggml-base"}},
      {"apple-speech:en-US", std::nullopt, {"routed", "apple-speech:en-US"}},
      {"parakeet", std::nullopt, {"parakeet", std::nullopt}},
      {"parakeet:", std::nullopt, {"parakeet", ""}},
      {":x", std::nullopt, {"routed", ""}},
      {"ggml-base", "ignored", {"routed", "ggml-base"}},
      {"Auto", std::nullopt, {"routed", "Auto"}},
      {"auto:m", std::nullopt, {"auto", "m"}},
  };
  for (const auto& c : specs) EXPECT_EQ(mc::parse_engine_spec(c.text, c.model), c.want) << c.text;
  EXPECT_EQ(mc::engine_or_routed(std::nullopt), "routed");
  EXPECT_EQ(mc::engine_or_routed("whisper"), "whisper");
}

TEST(ModelOpParams, FindModelAndTheEngineInUse) {
  Folders f;
  EXPECT_EQ(mc::find_model(f.models, "ggml-base").model.title, "Whisper base");
  // Model ids are compared with their case, and the message repeats the id as it was given.
  EXPECT_EQ(failure_of([&] { mc::find_model(f.models, "GGML-base"); }),
            (Failure{"not_found", "no model GGML-base; see catalog.list"}));
  // An own model repeating a catalog id loses to the catalog's.
  model_choice::save_own_models(f.models, {{own_model("ggml-base", "x.bin", "whisper.cpp"),
                                            own_model("byom-x", "x.bin", "whisper.cpp")}});
  // own_model marks its entries unverified, so a false here proves that the catalog's entry was
  // the one found.
  EXPECT_FALSE(mc::find_model(f.models, "ggml-base").model.unverified);
  const auto found = mc::find_model(f.models, "byom-x");
  EXPECT_TRUE(found.model.unverified);
  // Own models are appended after the catalog's in the merged list.
  EXPECT_EQ(found.merged.models.back().id, "byom-x");

  EXPECT_EQ(mc::configured_engine(), "auto");
  test::write_file(f.data / "settings.json", R"({"backend": "whisper"})");
  EXPECT_EQ(mc::configured_engine(), "whisper");
  // This reader falls back to "auto" when the settings cannot be parsed. The operations that write
  // the file do not, as the pin test shows.
  test::write_file(f.data / "settings.json", "{");
  EXPECT_EQ(mc::configured_engine(), "auto");

  // The parts of an Error are joined with ": ", from the outer step to the cause.
  EXPECT_EQ(mc::op_failed(Error(std::vector<std::string>{"saving /m/x.json", "disk full"})).message(),
            "saving /m/x.json: disk full");
  EXPECT_EQ(mc::op_failed_io(std::make_error_code(std::errc::permission_denied)).code(), "failed");
}

// ===========================================================================
// Engines and guards

TEST(EngineOps, PinUnpinAndResetWithoutALiveConfiguration) {
  Folders f;
  // The other two keys have nothing to do with the engine. They are here to show that a reset
  // rewrites the file without losing them.
  test::write_file(f.data / "settings.json", R"({"backend": "whisper", "work_dir": "/w", "share_to_account": false})");
  model_choice::save_engine_choice(f.models, {{{"de", "ggml-base"}}, false});

  // Comparing the printed text also fixes the types, for instance `pinned` as a boolean and the
  // overrides as an object even when empty.
  EXPECT_EQ(f.op("engine.reset").dump(), R"({"engine":"auto","guardsEnabled":true,"languageOverrides":{},"pinned":false})");
  const auto settings = Json::parse(test::read_file(f.data / "settings.json"));
  // A reset removes the key instead of writing "auto", so the file reads as never pinned.
  EXPECT_FALSE(settings.contains("backend"));
  EXPECT_EQ(settings["work_dir"], "/w");
  EXPECT_EQ(settings["share_to_account"], false);
  EXPECT_EQ(model_choice::load_engine_choice(f.models), model_choice::EngineChoice{});

  // Kept as text because the error message must contain exactly this list. The check of
  // engine.show parses the same string, so the two cannot drift apart.
  const std::string compiled = R"(["whisper-cli", "auto", "parakeet", "whisper", "routed"])";
  // One name belongs to an engine that is not compiled in, the other differs from a valid one only
  // in case. Both get the same answer.
  for (const char* name : {"apple-speech", "Auto"}) {
    EXPECT_EQ(f.fails("engine.set", {{"engine", name}}),
              (Failure{"invalid_params", fmt::format("engine {} is not in this build; compiled: {}", name, compiled)}));
  }
  EXPECT_EQ(f.fails("engine.set"), (Failure{"invalid_params", "missing parameter engine"}));

  EXPECT_EQ(f.op("engine.set", {{"engine", " whisper "}}), (Json{{"engine", "whisper"}, {"pinned", true}}));
  EXPECT_EQ(Json::parse(test::read_file(f.data / "settings.json"))["backend"], "whisper");
  const Json shown = f.op("engine.show");
  // Here `pinned` holds the name of the engine, or null when there is none, while engine.set and
  // engine.unpin answer with a boolean under the same key.
  EXPECT_EQ(shown, (Json{{"compiled", Json::parse(compiled)},
                         {"engine", "whisper"},
                         {"guardsEnabled", true},
                         {"languageOverrides", Json::object()},
                         {"pinned", "whisper"},
                         {"recommended", "auto"}}));

  EXPECT_EQ(f.op("engine.unpin"), (Json{{"engine", "auto"}, {"pinned", false}}));
  // Unpinning twice gives the same answer, so a caller need not ask first whether an engine is
  // pinned.
  EXPECT_EQ(f.op("engine.unpin"), (Json{{"engine", "auto"}, {"pinned", false}}));
  EXPECT_EQ(f.op("engine.show")["pinned"], nullptr);
  EXPECT_EQ(f.op("engine.show")["engine"], "auto");

  // A settings.json that does not read is never saved over.
  test::write_file(f.data / "settings.json", R"({"backend": "whisper", "work_dir": )");
  // Saving a setting means reading the whole file, changing one key and writing it back. If a
  // failed read counted as empty, the write would wipe out the rest, here the broken `work_dir`.
  // The error must name the file, and the bytes must be unchanged afterwards.
  const Failure broken = f.fails("engine.set", {{"engine", "parakeet"}});
  EXPECT_EQ(broken.code, "failed");
  EXPECT_NE(broken.message.find("settings.json"), std::string::npos) << broken;
  EXPECT_EQ(f.fails("engine.unpin").code, "failed");
  EXPECT_EQ(test::read_file(f.data / "settings.json"), R"({"backend": "whisper", "work_dir": )");
  // Showing the engine changes nothing, so it may treat the unreadable file as having no pin.
  EXPECT_EQ(f.op("engine.show")["pinned"], nullptr);
}

TEST(EngineOps, PinThroughTheLiveConfiguration) {
  test::TestState state;
  Folders f;
  // The live configuration has a data directory of its own, apart from the one Folders puts in the
  // environment. That is how the test can tell which settings.json was written.
  config::Config* live = state->config.get();
  EXPECT_EQ(f.op("engine.set", {{"engine", "parakeet"}}, false, live), (Json{{"engine", "parakeet"}, {"pinned", true}}));
  EXPECT_EQ(live->backend(), "parakeet");
  // A pin is a choice made on this computer, so the configuration stops following the account.
  // Unpinning below turns following on again.
  EXPECT_FALSE(live->backend_follows_account);
  EXPECT_EQ(config::load_settings(state.data_dir()).backend, "parakeet");
  EXPECT_EQ(f.op("engine.show", {}, false, live)["engine"], live->effective_backend());
  EXPECT_EQ(f.op("catalog.engine", {}, false, live)["engine"], "parakeet");
  // settings.json of the environment's data directory was not touched.
  EXPECT_FALSE(fs::exists(f.data / "settings.json"));

  EXPECT_EQ(f.op("engine.unpin", {}, false, live), (Json{{"engine", "auto"}, {"pinned", false}}));
  EXPECT_TRUE(live->backend_follows_account);
  EXPECT_EQ(live->backend(), "auto");
  // The unpinned state is stored as no value at all, although the live configuration answers
  // "auto".
  EXPECT_EQ(config::load_settings(state.data_dir()).backend, std::nullopt);
}

TEST(EngineOps, AnEngineDecidedAtStartIsNotChangedAndSaysWhere) {
  test::TestState state;
  Folders f;
  config::Config* live = state->config.get();
  live->set_backend("whisper-cli");
  // A text here means that a start option decides the engine. The text itself appears in the
  // refusal and as `fixedBy` in engine.show.
  live->backend_fixed_by = "--backend";
  // Stores an override first, so that engine-choice.json exists and holds something a reset would
  // clear.
  f.op("engine.language", {{"language", "en"}, {"model", "ggml-base"}}, false, live);
  const std::string settings_before = test::read_file(state.data_dir() / "settings.json");
  const std::string choice_before = test::read_file(f.models / "engine-choice.json");
  // These three operations would change the engine. A reset would also clear the language choices,
  // so it has to be refused before any part of it is done; both files are compared after each
  // call.
  for (const auto& [op, params] : std::vector<std::pair<std::string, Json>>{
           {"engine.set", {{"engine", "whisper"}}}, {"engine.unpin", Json::object()}, {"engine.reset", Json::object()}}) {
    // Caught here and not through failure_of, which keeps the code and the message but drops the
    // HTTP status.
    try {
      f.op(op, params, false, live);
      ADD_FAILURE() << op << " went through";
    } catch (const mc::OpError& e) {
      EXPECT_EQ(e.code(), "unsupported") << op;
      EXPECT_EQ(e.http_status(), 409) << op;
      EXPECT_EQ(e.message(), "The engine is set by the option --backend whisper-cli, which decides it at every start; "
                             "nothing was changed. To change the engine, start Tavro with another --backend, or "
                             "without it to choose the engine here.")
          << op;
    }
    EXPECT_EQ(live->backend(), "whisper-cli") << op;
    EXPECT_EQ(test::read_file(state.data_dir() / "settings.json"), settings_before) << op;
    EXPECT_EQ(test::read_file(f.models / "engine-choice.json"), choice_before) << op;
  }
  // A bad name is still told as such; engine.show says what decides.
  EXPECT_EQ(failure_of([&] { f.op("engine.set", {{"engine", "Auto"}}, false, live); }).code, "invalid_params");
  EXPECT_EQ(f.op("engine.show", {}, false, live)["fixedBy"], "--backend");
  // What the option does not decide still changes.
  EXPECT_EQ(f.op("guards.set", {{"enabled", false}}, false, live), (Json{{"guardsEnabled", false}}));

  // Without it, the same live configuration switches, and engine.show has
  // no fixedBy.
  live->backend_fixed_by.clear();
  EXPECT_FALSE(f.op("engine.show", {}, false, live).contains("fixedBy"));
  EXPECT_EQ(f.op("engine.set", {{"engine", "whisper"}}, false, live), (Json{{"engine", "whisper"}, {"pinned", true}}));
  EXPECT_EQ(live->backend(), "whisper");
}

TEST(EngineOps, LanguageOverrides) {
  Folders f;
  // The region is dropped before storing: "en-GB" is kept under "en", and the answer shows the
  // short form.
  const Json first = f.op("engine.language", {{"language", "en-GB"}, {"model", "ggml-base"}});
  EXPECT_EQ(first["language"], "en");
  EXPECT_EQ(first["override"], "ggml-base");
  EXPECT_EQ(first["effective"]["language"], "en");
  EXPECT_EQ(first["effective"]["override"], "ggml-base");
  // The exact text is fixed, including the indent of two spaces and `languages` ahead of
  // `guardsEnabled`. Any change to how the file is written shows up here.
  EXPECT_EQ(test::read_file(f.models / "engine-choice.json"),
            "{\n  \"languages\": {\n    \"en\": \"ggml-base\"\n  },\n  \"guardsEnabled\": true\n}");

  struct Case {
    Json params;
    Failure want;
  };
  // Each step that can refuse has a row: a missing language, text that is no tag, an unknown
  // model, and a catalog model that does not list the language. The tag in a message is the
  // trimmed text, so " 12 " is reported as 12.
  const Case refused[] = {
      {{{"model", "ggml-base"}}, {"invalid_params", "missing parameter language"}},
      {{{"language", "*"}, {"model", "ggml-base"}}, {"invalid_params", "* is not a language tag"}},
      {{{"language", " 12 "}, {"model", "ggml-base"}}, {"invalid_params", "12 is not a language tag"}},
      {{{"language", "de"}, {"model", "nope"}}, {"not_found", "no model nope; see catalog.list"}},
      {{{"language", "sv"}, {"model", "cohere-transcribe-2.0-nano-q8"}},
       {"invalid_params", "cohere-transcribe-2.0-nano-q8 does not list sv among its languages"}},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(f.fails("engine.language", c.params), c.want) << c.params.dump();
    // The override stored earlier must survive each refusal, which shows that nothing is saved
    // before the checks are over.
    EXPECT_EQ(model_choice::load_engine_choice(f.models).languages,
              (std::map<std::string, std::string>{{"en", "ggml-base"}}));
  }

  // An own model may serve any language.
  model_choice::save_own_models(f.models, {{own_model("byom-de", "de.bin", "whisper.cpp", {"de"})}});
  // This model lists only "de" and is still accepted for English. The list of languages binds
  // catalog models, not the owner's own.
  EXPECT_EQ(f.op("engine.language", {{"language", "en_US"}, {"model", "byom-de"}})["override"], "byom-de");
  // Accepted although this model cannot run here, since Folders provides no helper for it. A
  // choice is stored first; whether it can run is settled when a language is resolved.
  EXPECT_EQ(f.op("engine.language", {{"language", "ja"}, {"model", "cohere-transcribe-2.0-nano-q8"}})["override"],
            "cohere-transcribe-2.0-nano-q8");

  // No model, or an empty one, clears; clearing what is not there is fine.
  EXPECT_EQ(f.op("engine.language", {{"language", "en"}, {"model", "  "}})["override"], nullptr);
  EXPECT_EQ(f.op("engine.language", {{"language", "fr"}})["override"], nullptr);
  EXPECT_EQ(model_choice::load_engine_choice(f.models).languages,
            (std::map<std::string, std::string>{{"ja", "cohere-transcribe-2.0-nano-q8"}}));

  EXPECT_EQ(f.op("guards.set", {{"enabled", "off"}}), (Json{{"guardsEnabled", false}}));
  EXPECT_EQ(model_choice::load_engine_choice(f.models),
            (model_choice::EngineChoice{{{"ja", "cohere-transcribe-2.0-nano-q8"}}, false}));
  // The busy flag is set for this call and the switch still goes through, so a running
  // transcription does not hold it back.
  EXPECT_EQ(f.op("guards.set", {{"enabled", "yes"}}, true), (Json{{"guardsEnabled", true}}));
  for (const Json& bad : {Json(1), Json(" on"), Json("True")}) {
    EXPECT_EQ(f.fails("guards.set", {{"enabled", bad}}), (Failure{"invalid_params", "enabled must be true or false"}));
  }
  EXPECT_EQ(f.fails("guards.set"), (Failure{"invalid_params", "enabled must be true or false"}));
}

TEST(EngineOps, ADamagedChoiceFileIsLeftAsItIs) {
  Folders f;
  fs::create_directories(f.models);
  // This is valid JSON with the wrong type for the flag. Damage therefore covers content that
  // parses but does not fit, not just broken syntax.
  const std::string damaged = R"({"guardsEnabled":"x"})";
  test::write_file(f.models / "engine-choice.json", damaged);
  // Only this prefix is compared, as the reason after it comes from the reader. A later check
  // makes sure that some reason follows.
  const std::string want =
      fmt::format("{} could not be read; it was left as it is: ", (f.models / "engine-choice.json").string());
  // The last row clears an override that is not there. Even that must fail, because the operation
  // cannot know what the file holds.
  for (const auto& [name, params] : {std::pair<std::string, Json>{"guards.set", {{"enabled", "off"}}},
                                     {"engine.language", {{"language", "en"}, {"model", "ggml-base"}}},
                                     {"engine.language", {{"language", "en"}}}}) {
    const Failure got = f.fails(name, params);
    EXPECT_EQ(got.code, "failed") << name;
    EXPECT_EQ(got.message.substr(0, want.size()), want) << got;
    EXPECT_GT(got.message.size(), want.size()) << got;
    EXPECT_EQ(test::read_file(f.models / "engine-choice.json"), damaged);
  }
  // Reading for a report stays lenient; a reset writes the defaults.
  EXPECT_EQ(f.op("engine.show")["guardsEnabled"], true);
  // A reset does not build on the old content, so it is the way out of a damaged file. The strict
  // reader then confirms that the new file is sound.
  f.op("engine.reset");
  EXPECT_EQ(model_choice::read_engine_choice(f.models), model_choice::EngineChoice{});
}

TEST(EngineOps, GuardStatsAndMetrics) {
  Folders f;
  // A single call counts as one job. The figures come back under their names below: 2 cuts, 3.5
  // seconds of silence, 7 words recovered.
  model_choice::record_guard_counts(f.models, "ggml-base", {2, 3.5, 1, 1, 7});
  // Turning the guards off must not hide the counts gathered earlier or the settings they use.
  f.op("guards.set", {{"enabled", false}});
  const Json stats = f.op("guards.stats");
  EXPECT_EQ(stats["guardsEnabled"], false);
  EXPECT_EQ(stats["settings"], model_registry::guard_settings_to_json(model_registry::GuardSettings{}));
  EXPECT_EQ(stats["stats"], (Json{{"byModel", {{"ggml-base", 1}}},
                                  {"gapWordsRecovered", 7},
                                  {"gapsRedecoded", 1},
                                  {"jobs", 1},
                                  {"repeats", 1},
                                  {"silenceCuts", 2},
                                  {"silenceSeconds", 3.5}}));
  // No live configuration is passed, so there is no history to report and the answer says why.
  EXPECT_EQ(f.op("metrics")["note"], "Tavro is not running here, so there is no activity history");
}

// ===========================================================================
// Catalog and routing

const Json& row_of(const Json& list, const std::string& id) {
  // Returns a reference into `list`. A temporary list is fine within one expression, as in several
  // checks below, but a row kept in a variable needs a list that lives as long.
  for (const auto& r : list["models"]) {
    if (r["id"] == id) return r;
  }
  throw std::runtime_error("no row " + id);
}

TEST(CatalogOps, ListRowsOverSparseFiles) {
  Folders f;
  // A parameter the operation does not know is ignored, not refused.
  Json list = f.op("catalog.list", {{"ignored", 1}});
  EXPECT_EQ(list["revision"], 1);
  std::vector<std::string> ids;
  for (const auto& r : list["models"]) ids.push_back(r["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"cohere-transcribe-2.0-nano-q8", "ggml-large-v3-turbo", "ggml-base",
                                           "ggml-tiny", "apple-speech"}));
  // A model without files counts as installed and still need not be runnable. The two flags answer
  // different questions, and this row has them apart.
  const Json& apple = row_of(list, "apple-speech");
  EXPECT_EQ(apple["installed"], true);
  EXPECT_EQ(apple["runnableHere"], false);
  EXPECT_EQ(apple["sizeBytes"], 0);
  EXPECT_EQ(apple["paths"], Json::array());
  EXPECT_EQ(apple["download"], nullptr);
  EXPECT_EQ(apple["source"], "catalog");
  EXPECT_EQ(apple["verified"], true);
  // Fixes the number of keys in a row, so a field that is added or lost has to be noted here on
  // purpose.
  EXPECT_EQ(apple.size(), 18u);
  EXPECT_EQ(row_of(list, "cohere-transcribe-2.0-nano-q8")["runnableHere"], false);
  EXPECT_EQ(row_of(list, "ggml-large-v3-turbo")["runnableHere"], turbo_fits());
  const Json& base = row_of(list, "ggml-base");
  EXPECT_EQ(base["runnableHere"], true);
  EXPECT_EQ(base["installed"], false);
  EXPECT_EQ(base["paths"], Json::array({(f.models / "ggml-base.bin").string()}));
  EXPECT_EQ(base["sizeBytes"], kBaseSize);
  EXPECT_EQ(base["quality"], Json::object());

  // One byte short, the file is not installed; at the full size it is, although it holds nothing
  // but zeros. The list compares sizes and leaves digests to models.verify.
  sparse(f.models / "ggml-base.bin", kBaseSize - 1);
  EXPECT_EQ(row_of(f.op("catalog.list"), "ggml-base")["installed"], false);
  sparse(f.models / "ggml-base.bin", kBaseSize);
  EXPECT_EQ(row_of(f.op("catalog.list"), "ggml-base")["installed"], true);

  models::register_download("ggml-tiny", models::DownloadPhase::Downloading, 400);
  // 100 of 400 bytes gives the fraction 0.25 expected below.
  models::add_download_progress("ggml-tiny", 100);
  EXPECT_EQ(row_of(f.op("catalog.list"), "ggml-tiny")["download"],
            (Json{{"doneBytes", 100}, {"error", nullptr}, {"fraction", 0.25}, {"phase", "downloading"}, {"totalBytes", 400}}));
  // The record of downloads is shared by the whole process, so an entry left behind would show up
  // in later tests.
  models::finish_download("ggml-tiny");

  model_choice::save_own_models(f.models, {{own_model("byom-x", "x.bin", "whisper.cpp")}});
  list = f.op("catalog.list");
  // ASSERT stops the test here if the count is wrong, before index 5 is read. The five catalog
  // rows come first and the own model last.
  ASSERT_EQ(list["models"].size(), 6u);
  EXPECT_EQ(list["models"][5]["source"], "own");
  EXPECT_EQ(list["models"][5]["verified"], false);

  // Without whisper-cli no Whisper model runs here.
  f.env.set("ZADODIZEV_WHISPER_CLI", (f.tmp / "absent").string());
  EXPECT_EQ(row_of(f.op("catalog.list"), "ggml-base")["runnableHere"], false);
}

TEST(CatalogOps, VersionAndRefresh) {
  Folders f;
  EXPECT_EQ(f.op("catalog.version"), (Json{{"builtinRevision", 1},
                                           {"issued", "2026-12-08"},
                                           {"revision", 1},
                                           {"schema", 1},
                                           {"source", "builtin"},
                                           {"url", "http://127.0.0.1:9/catalog.json"}}));

  // The port was free a moment ago and nothing is listening on it, so the refresh fails while
  // connecting.
  f.env.set("ZADODIZEV_CATALOG_URL", fmt::format("http://127.0.0.1:{}/catalog.json", test::free_port()));
  const Failure unreachable = f.fails("catalog.refresh");
  EXPECT_EQ(unreachable.code, "unavailable");
  // A result of 0 from rfind with position 0 means that the message starts with this text. What
  // follows depends on the cause and is left open.
  EXPECT_EQ(unreachable.message.rfind("the published catalog could not be used: ", 0), 0u) << unreachable;

  // A catalog the release key did not sign is refused; nothing is stored.
  test::StandIn release;
  // Serves the built-in catalog itself, so the content is well formed and the signature is what
  // remains to be refused.
  release.get("/catalog.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(model_registry::BUILTIN_CATALOG_JSON), "application/json");
  });
  release.get("/catalog.json.sig", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"kid":"quillfen-2026","sig":"AAAA"})", "application/json");
  });
  release.start();
  f.env.set("ZADODIZEV_CATALOG_URL", release.url() + "/catalog.json");
  const Failure unsigned_catalog = f.fails("catalog.refresh");
  EXPECT_EQ(unsigned_catalog.code, "unavailable");
  EXPECT_EQ(unsigned_catalog.message.rfind("the published catalog could not be used: ", 0), 0u) << unsigned_catalog;
  // The stored copy must not appear before the signature has been checked, or the next start could
  // read a catalog that was refused.
  EXPECT_FALSE(fs::exists(f.models / "catalog.json"));
}

TEST(CatalogOps, RoutingListsEveryKeyAndTheOwnersChoices) {
  Folders f;
  model_choice::save_engine_choice(f.models, {{{"ja", "ggml-base"}, {"en", "ggml-base"}}, true});
  const Json routing = f.op("catalog.routing");
  const auto builtin = model_registry::builtin_catalog();
  EXPECT_EQ(routing["routing"], Json(builtin.routing));
  EXPECT_EQ(routing["overrides"], (Json{{"en", "ggml-base"}, {"ja", "ggml-base"}}));
  EXPECT_EQ(routing["guardsEnabled"], true);
  // The expected order is that of the JSON object, which sorts its keys, so "*" comes ahead of the
  // letters. A new language in the routing table has to be added to this list.
  std::vector<std::string> keys;
  for (const auto& [key, value] : routing["effective"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"*", "de", "en", "es", "fr", "it", "ja", "nl", "pl", "pt"}));
  // The "*" row stands for any other language, so it has no language of its own and no override.
  EXPECT_EQ(routing["effective"]["*"]["language"], nullptr);
  EXPECT_EQ(routing["effective"]["*"]["override"], nullptr);
  EXPECT_EQ(routing["effective"]["ja"]["language"], "ja");
  EXPECT_EQ(routing["effective"]["ja"]["model"], "ggml-base");
  EXPECT_EQ(routing["effective"]["ja"]["override"], "ggml-base");
  EXPECT_FALSE(routing["effective"]["ja"].contains("overrideIgnored"));
}

TEST(LanguageResolution, WhatAJobWouldUseHere) {
  Folders f;
  const std::string note = "the engine in use is auto, not routed: the routing table applies only to the routed engine";
  // The routing table offers the larger model first, so the expected answer depends on whether
  // this machine has the memory for it.
  const std::string expected = turbo_fits() ? "ggml-large-v3-turbo" : "ggml-base";
  // Nothing is on disk, so the answer names what a job would use and says it is not installed. The
  // language is echoed as given, "en-GB", though the lookup goes by the short tag. The note
  // appears because the engine is "auto".
  EXPECT_EQ(f.op("catalog.engine", {{"language", "en-GB"}}), (Json{{"engine", "auto"},
                                                                   {"fallback", nullptr},
                                                                   {"installed", false},
                                                                   {"language", "en-GB"},
                                                                   {"model", expected},
                                                                   {"note", note},
                                                                   {"override", nullptr},
                                                                   {"runtime", "whisper.cpp"},
                                                                   {"untilDownloaded", nullptr}}));

  // No language, or a text that is none: the "*" row, echoed as given.
  const Json none = f.op("catalog.engine");
  EXPECT_EQ(none["language"], nullptr);
  EXPECT_EQ(none["model"], expected);
  EXPECT_EQ(f.op("catalog.engine", {{"language", " * "}})["language"], "*");
  EXPECT_EQ(f.op("catalog.engine", {{"language", "ja"}})["model"], expected);

  // The owner's choice: absent from the list, then the first candidate.
  model_choice::save_engine_choice(f.models, {{{"en", "nope"}}, true});
  const Json ignored = f.op("catalog.engine", {{"language", "en"}});
  EXPECT_EQ(ignored["model"], expected);
  EXPECT_EQ(ignored["override"], "nope");
  EXPECT_EQ(ignored["overrideIgnored"],
            "nope cannot run on this computer (runtime missing, platform or memory); using the routing table");
  // This picks the very model the table would have given. What changes is that the choice now
  // counts, so there is nothing to explain.
  model_choice::save_engine_choice(f.models, {{{"en", expected}}, true});
  EXPECT_FALSE(f.op("catalog.engine", {{"language", "en"}}).contains("overrideIgnored"));

  // A chosen own model that is not on disk: an installed candidate stands in.
  model_choice::save_own_models(f.models, {{own_model("byom-en", "byom-en.bin", "whisper.cpp")}});
  model_choice::save_engine_choice(f.models, {{{"en", "byom-en"}}, true});
  // The chosen model stays the answer even though its file is absent. ggml-base now has its full
  // size on disk, so it is named as the one to use until the other has arrived.
  sparse(f.models / "ggml-base.bin", kBaseSize);
  const Json chosen = f.op("catalog.engine", {{"language", "en"}});
  EXPECT_EQ(chosen["model"], "byom-en");
  EXPECT_EQ(chosen["installed"], false);
  EXPECT_EQ(chosen["untilDownloaded"], "ggml-base");
  EXPECT_EQ(chosen["fallback"], nullptr);
  EXPECT_FALSE(chosen.contains("overrideIgnored"));

  // The note depends on the engine in use, so switching to "routed" removes it.
  test::write_file(f.data / "settings.json", R"({"backend": "routed"})");
  EXPECT_FALSE(f.op("catalog.engine", {{"language", "en"}}).contains("note"));
}

TEST(LanguageResolution, NothingRunsWithoutWhisperCli) {
  // With no whisper-cli and no other helper, no row of the table can run. The answer then has a
  // null model and a `reason`, and leaves out the keys that describe a model, such as `runtime`
  // and `installed`. The text on the ignored override also drops its ending about using the table.
  Folders f(false);
  model_choice::save_engine_choice(f.models, {{{"en", "ggml-base"}}, true});
  EXPECT_EQ(f.op("catalog.engine", {{"language", "en-GB"}}),
            (Json{{"engine", "auto"},
                  {"language", "en-GB"},
                  {"model", nullptr},
                  {"note", "the engine in use is auto, not routed: the routing table applies only to the routed engine"},
                  {"override", "ggml-base"},
                  {"overrideIgnored", "ggml-base cannot run on this computer (runtime missing, platform or memory)"},
                  {"reason", "no model in the routing table can run on this computer"}}));
}

// ===========================================================================
// Installs

TEST(InstallOps, VerifyDownloadRemoveStatusAndCancel) {
  Folders f;
  const std::string base_path = (f.models / "ggml-base.bin").string();
  // A file that is absent is reported as not present and with a digest that is not right, never as
  // an error.
  EXPECT_EQ(f.op("models.verify", {{"id", "ggml-base"}}).dump(),
            Json({{"files", {{{"name", "ggml-base.bin"}, {"path", base_path}, {"present", false}, {"sha256Ok", false}}}},
                  {"id", "ggml-base"},
                  {"ok", false}})
                .dump());
  sparse(f.models / "ggml-base.bin", kBaseSize);
  // The file has the right size and the wrong bytes. The catalog list would call it installed;
  // this operation reads the content and finds the difference.
  const Json damaged = f.op("models.verify", {{"id", "ggml-base"}});
  EXPECT_EQ(damaged["files"][0]["present"], true);
  EXPECT_EQ(damaged["files"][0]["sha256Ok"], false);
  // With no files to check, the result is ok, in line with the list calling this model installed.
  EXPECT_EQ(f.op("models.verify", {{"id", "apple-speech"}}), (Json{{"files", Json::array()}, {"id", "apple-speech"}, {"ok", true}}));
  EXPECT_EQ(f.fails("models.verify", {{"id", "nope"}}), (Failure{"not_found", "no model nope; see catalog.list"}));

  struct Case {
    std::string op;
    Json params;
    Failure want;
  };
  // These cases show which question is asked first. A blank id counts as missing, and an Apple
  // language pack is told where it can be removed, not that it is unknown.
  const Case refused[] = {
      {"models.download", {{"id", "apple-speech"}},
       {"unsupported", "this model needs no download; Apple language packs are added with id apple-speech:<locale>"}},
      {"models.download", {{"id", "nope"}}, {"not_found", "no model nope; see catalog.list"}},
      {"models.download", {{"id", "   "}}, {"invalid_params", "missing parameter id"}},
      {"models.cancel", Json::object(), {"invalid_params", "missing parameter id"}},
      {"models.remove", {{"id", "nope"}}, {"not_found", "no model nope; see catalog.list"}},
      {"models.remove", {{"id", "apple-speech:en-US"}},
       {"failed", "Apple language packs are kept by macOS. Remove them in System Settings."}},
  };
  for (const auto& c : refused) EXPECT_EQ(f.fails(c.op, c.params), c.want) << c.op << c.params.dump();

  // The busy flag holds removals only, after their id is read.
  EXPECT_EQ(f.fails("models.remove", Json::object(), true), (Failure{"invalid_params", "missing parameter id"}));
  // While busy, even an unknown id gets the busy answer, so the flag is tested before the model is
  // looked up.
  EXPECT_EQ(f.fails("models.remove", {{"id", "nope"}}, true),
            (Failure{"busy", "a transcription is running; remove the model when it finishes"}));
  EXPECT_TRUE(fs::exists(f.models / "ggml-base.bin"));

  // `removed` says whether anything was deleted. The second removal succeeds as well and answers
  // false.
  EXPECT_EQ(f.op("models.remove", {{"id", "ggml-base"}}), (Json{{"id", "ggml-base"}, {"removed", true}}));
  EXPECT_FALSE(fs::exists(f.models / "ggml-base.bin"));
  EXPECT_EQ(f.op("models.remove", {{"id", "ggml-base"}}), (Json{{"id", "ggml-base"}, {"removed", false}}));
  // A partial file alone is enough to count as removed. If it stayed, the owner would see an
  // absent model still taking up space.
  test::write_file(f.models / "ggml-base.bin.partial", "half");
  EXPECT_EQ(f.op("models.remove", {{"id", "ggml-base"}}), (Json{{"id", "ggml-base"}, {"removed", true}}));
  EXPECT_FALSE(fs::exists(f.models / "ggml-base.bin.partial"));

  // A Whisper file the owner placed can be removed but not downloaded.
  test::write_file(f.models / "ggml-small.bin", "lmgg mine");
  EXPECT_EQ(f.fails("models.download", {{"id", "ggml-small"}}), (Failure{"not_found", "no model ggml-small; see catalog.list"}));
  EXPECT_EQ(f.op("models.remove", {{"id", "ggml-small"}}), (Json{{"id", "ggml-small"}, {"removed", true}}));
  EXPECT_FALSE(fs::exists(f.models / "ggml-small.bin"));

  // A total of 0 means the size is unknown. The fraction must then be null, as there is nothing to
  // divide by.
  models::register_download("ggml-base", models::DownloadPhase::Downloading, 0);
  EXPECT_EQ(f.fails("models.remove", {{"id", "ggml-base"}}), (Failure{"busy", "this model is downloading; cancel it first"}));
  EXPECT_EQ(mc::download_status_json("ggml-base"),
            (Json{{"doneBytes", 0}, {"error", nullptr}, {"fraction", nullptr}, {"phase", "downloading"}, {"totalBytes", 0}}));
  EXPECT_EQ(f.op("models.status"), (Json{{"downloads", {{{"download", mc::download_status_json("ggml-base")}, {"id", "ggml-base"}}}}}));
  EXPECT_EQ(f.op("models.cancel", {{"id", "ggml-base"}}), (Json{{"cancelled", true}, {"id", "ggml-base"}}));
  // A failed download leaves the general list, which shows running ones, but can still be asked
  // for by id so that the reason can be read. finish_download then drops the record, and the same
  // question answers null.
  models::fail_download("ggml-base", "The disk is full. Free up some space and try again.");
  EXPECT_EQ(f.op("models.status"), (Json{{"downloads", Json::array()}}));
  EXPECT_EQ(f.op("models.status", {{"id", "ggml-base"}}),
            (Json{{"download",
                   {{"doneBytes", 0},
                    {"error", "The disk is full. Free up some space and try again."},
                    {"fraction", nullptr},
                    {"phase", "failed"},
                    {"totalBytes", nullptr}}},
                  {"id", "ggml-base"}}));
  models::finish_download("ggml-base");
  EXPECT_EQ(f.op("models.status", {{"id", "ggml-base"}}), (Json{{"download", nullptr}, {"id", "ggml-base"}}));
  EXPECT_EQ(f.op("models.cancel", {{"id", "ggml-base"}}), (Json{{"cancelled", false}, {"id", "ggml-base"}}));
}

TEST(InstallOps, ParakeetStartsItsBuiltInDownload) {
  Folders f;
  // No route is set, so each file request gets an error and the download ends soon. The test is
  // about starting it and recording the failure, not about the content.
  test::StandIn hub;  // has none of the files
  hub.start();
  const std::string saved = models::public_hub_base;
  models::public_hub_base = hub.url();
  // The busy flag is set here, and the download still starts: a running transcription holds back
  // removals, not downloads.
  const Json started = f.op("models.download", {{"id", "parakeet"}}, true);
  EXPECT_EQ(started["id"], "parakeet");
  EXPECT_EQ(started["started"], true);
  ASSERT_TRUE(started["download"].is_object()) << started.dump();
  // The request used the short name, while the download is recorded under the full model id.
  // Waiting on "parakeet" would return at once.
  wait_until_settled(std::string(models::PARAKEET_MODEL_ID));
  EXPECT_EQ(models::download_status(std::string(models::PARAKEET_MODEL_ID))->phase, models::DownloadPhase::Failed);
  EXPECT_FALSE(hub.requests().empty());
  // The base address and the record of the failure are both shared by the process, so both are put
  // back for the tests that follow.
  models::public_hub_base = saved;
  models::finish_download(std::string(models::PARAKEET_MODEL_ID));
}

// ===========================================================================
// Own models

std::string gguf(std::string_view rest = "model bytes") { return "GGUF" + std::string(rest); }

TEST(OwnModels, SlugsAndFormats) {
  // Letters become lower case and dots are kept, while a space or an underscore turns into "-".
  EXPECT_EQ(mc::own_model_id("My Model.Q5_K"), "byom-my-model.q5-k");
  // The slug is cut at 48 characters, so a long file name still gives an id of bounded length.
  EXPECT_EQ(mc::own_model_slug(std::string(70, 'A')), std::string(48, 'a'));
  EXPECT_EQ(mc::own_model_id("!!! ()"), "byom-");
  // The accented letters take two bytes each in UTF-8 and still give a single "-". Dashes at both
  // ends are trimmed.
  EXPECT_EQ(mc::own_model_slug("--a\u00dcb\u00efc--"), "a-b-c");  // one "-" per character
  // The trimming comes before the cut. Here the cut at 48 falls right after the dash, which
  // therefore stays at the end.
  EXPECT_EQ(mc::own_model_slug(std::string(47, 'a') + "-b"), std::string(47, 'a') + "-");

  test::TempDir dir;
  test::write_file(dir / "a.gguf", gguf());
  test::write_file(dir / "b.bin", "lmggxyz");
  test::write_file(dir / "short", "GGU");
  test::write_file(dir / "other", "PK\x03\x04");
  // Opening a pipe for reading blocks until someone writes to it. The format check has to notice
  // that this is no regular file, or the test would hang here.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(mc::detect_model_format(dir / "a.gguf"), "gguf");
  EXPECT_EQ(mc::detect_model_format(dir / "b.bin"), "ggml");
  // The short file has three bytes, fewer than the four that mark a format. The last name is the
  // directory itself. None of them may throw.
  for (const char* none : {"short", "other", "fifo", "missing", "."}) {
    EXPECT_EQ(mc::detect_model_format(dir / none), std::nullopt) << none;
  }
  EXPECT_EQ(mc::file_sha256(dir / "a.gguf"), crypto::sha256_hex(gguf()));
  EXPECT_THROW(mc::file_sha256(dir / "missing"), Error);
}

TEST(OwnModels, AddALocalFileThenValidateAndForgetIt) {
  Folders f;
  const fs::path file = f.tmp / "My Model.Q5_K.gguf";
  test::write_file(file, gguf());
  // A licence of blanks counts as none given, so the default text is stored. The languages come as
  // text here and as an array in the repository test; both forms are accepted.
  const Json answer = f.op("models.add", {{"path", file.string()}, {"license", "   "}, {"languages", "en, de"}});
  EXPECT_EQ(answer["note"],
            "Unverified: no catalog hash vouches for this model. Use engine.language to route a language to it.");
  const Json& row = answer["added"];
  // Both id and title come from the file name without its ending: "My Model.Q5_K" gives
  // my-model.q5-k for the id and is kept as written in the title.
  EXPECT_EQ(row["id"], "byom-my-model.q5-k");
  EXPECT_EQ(row["title"], "My Model.Q5_K (your own)");
  EXPECT_EQ(row["source"], "own");
  EXPECT_EQ(row["verified"], false);
  EXPECT_EQ(row["runtime"], "transcribe.cpp");
  EXPECT_EQ(row["format"], "gguf");
  EXPECT_EQ(row["license"], "unknown (supplied by the user)");
  EXPECT_EQ(row["languages"], Json::array({"en", "de"}));
  // The entry points at the owner's file where it lies. Nothing is copied into the models folder,
  // which is why a removal later must not delete it.
  EXPECT_EQ(row["paths"], Json::array({file.string()}));
  EXPECT_EQ(row["installed"], true);

  const Json stored = Json::parse(test::read_file(f.models / "byom.json"));
  ASSERT_EQ(stored["models"].size(), 1u);
  const Json& m = stored["models"][0];
  EXPECT_EQ(m["unverified"], true);
  EXPECT_EQ(m["localPath"], file.string());
  // A local file has no repository, so those two fields get fixed fillers. The digest and the size
  // are taken from the file at the time it is added, and later checks compare against them.
  EXPECT_EQ(m["files"], Json::array({{{"name", "my-model.q5-k"},
                                      {"repo", "local/file"},
                                      {"revision", std::string(40, '0')},
                                      {"sha256", crypto::sha256_hex(gguf())},
                                      {"size", gguf().size()}}}));

  const Json valid = f.op("models.validate", {{"id", "byom-my-model.q5-k"}});
  // The result is ok although the runtime is not installed. It speaks for the file, meaning its
  // digest and a format that suits the runtime; the helper is reported separately.
  EXPECT_EQ(valid, (Json{{"format", "gguf"},
                         {"id", "byom-my-model.q5-k"},
                         {"ok", true},
                         {"present", true},
                         {"runtime", "transcribe.cpp"},
                         {"runtimeInstalled", false},
                         {"runtimeMatches", true},
                         {"sha256Ok", true},
                         {"verified", false}}));
  // The file still starts like a GGUF model, so its format is fine, but it no longer matches the
  // digest stored when it was added.
  test::write_file(file, gguf("edited"));
  const Json edited = f.op("models.validate", {{"id", "byom-my-model.q5-k"}});
  EXPECT_EQ(edited["present"], true);
  EXPECT_EQ(edited["sha256Ok"], false);
  EXPECT_EQ(edited["ok"], false);
  EXPECT_EQ(f.fails("models.validate", {{"id", "ggml-base"}}),
            (Failure{"unsupported", "models.validate is for your own models; use models.verify for catalog models"}));
  EXPECT_EQ(f.fails("models.download", {{"id", "byom-my-model.q5-k"}}),
            (Failure{"unsupported", "a model added from a local file has nothing to download"}));

  // Adding again under the same id replaces the entry and moves it last.
  test::write_file(f.tmp / "other.bin", "lmgg other");
  // A second model is put in between, so that replacing the first shows its move to the end of the
  // list.
  f.op("models.add", {{"path", (f.tmp / "other.bin").string()}});
  f.op("models.add", {{"path", file.string()}, {"id", "byom-my-model.q5-k"}});
  std::vector<std::string> ids;
  for (const auto& e : model_choice::load_own_models(f.models)) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"byom-other", "byom-my-model.q5-k"}));

  // The entry is forgotten and the answer names the file that stays. This differs from a
  // downloaded model, whose file is deleted.
  EXPECT_EQ(f.op("models.remove", {{"id", "byom-my-model.q5-k"}}),
            (Json{{"forgotten", true}, {"id", "byom-my-model.q5-k"}, {"removed", true}, {"userFileKept", file.string()}}));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(model_choice::load_own_models(f.models).size(), 1u);
}

TEST(OwnModels, RefusedAddsStoreNothing) {
  Folders f;
  const fs::path file = f.tmp / "m.gguf";
  test::write_file(file, gguf());
  // Another pipe, this time through models.add: it has to be refused before anything tries to read
  // it.
  ASSERT_EQ(::mkfifo((f.tmp / "pipe.gguf").c_str(), 0600), 0);
  const std::string path = file.string();
  // A well-formed digest, so the URL cases that use it fail for the reason under test and not for
  // a bad digest.
  const std::string hex(64, 'a');
  struct Case {
    Json params;
    Failure want;
  };
  // Each row breaks a single rule. Paths may not leave the repository, with either kind of slash.
  // ggml-base.bin is refused though no such file exists yet, because the catalog claims the name,
  // and everything under own/ is kept for files fetched by URL.
  const Case cases[] = {
      {Json::object(),
       {"invalid_params", "give path=<local file>, or repo=<owner/name> file=<name>, or url=<https URL> sha256=<hex>"}},
      {{{"path", (f.tmp / "pipe.gguf").string()}},
       {"unsupported", (f.tmp / "pipe.gguf").string() + " is not a GGUF or whisper.cpp ggml model"}},
      {{{"path", (f.tmp / "missing.gguf").string()}},
       {"unsupported", (f.tmp / "missing.gguf").string() + " is not a GGUF or whisper.cpp ggml model"}},
      {{{"path", path}, {"id", "ggml-base"}}, {"invalid_params", "ggml-base is a catalog model id; pass id=<another name>"}},
      {{{"path", path}, {"id", "parakeet"}}, {"invalid_params", "parakeet cannot be an own model id"}},
      {{{"path", path}, {"id", "parakeet-tdt-0.6b-v3-int8"}},
       {"invalid_params", "parakeet-tdt-0.6b-v3-int8 cannot be an own model id"}},
      {{{"path", path}, {"id", "apple-speech:en-US"}}, {"invalid_params", "apple-speech:en-US cannot be an own model id"}},
      {{{"path", path}, {"id", "../x"}}, {"invalid_params", "../x cannot be an own model id"}},
      {{{"path", path}, {"id", ".hidden"}}, {"invalid_params", ".hidden cannot be an own model id"}},
      {{{"url", "http://x/m.gguf"}, {"sha256", hex}}, {"invalid_params", "a URL must be https"}},
      {{{"url", "HTTPS://x/m.gguf"}, {"sha256", hex}}, {"invalid_params", "a URL must be https"}},
      {{{"url", "https://x/m.gguf"}},
       {"invalid_params", "a URL model needs sha256=<64 hex digits> so it is checked before it is used"}},
      {{{"url", "https://x/m.gguf"}, {"sha256", hex.substr(1) + "g"}},
       {"invalid_params", "a URL model needs sha256=<64 hex digits> so it is checked before it is used"}},
      {{{"repo", "a/b"}}, {"invalid_params", "a Hugging Face model needs file=<name in the repo>"}},
      {{{"repo", "a/b"}, {"file", "model.GGUF"}},
       {"unsupported", "only .gguf (transcribe.cpp) and ggml .bin (whisper.cpp) files can run"}},
      {{{"repo", "a/b"}, {"file", "../up.bin"}}, {"invalid_params", "file=../up.bin must be a path inside the repository"}},
      {{{"repo", "a/b"}, {"file", "dir\\..\\up.bin"}},
       {"invalid_params", "file=dir\\..\\up.bin must be a path inside the repository"}},
      {{{"repo", "a/b"}, {"file", "/etc/x.bin"}}, {"invalid_params", "file=/etc/x.bin must be a path inside the repository"}},
      {{{"repo", "a/b"}, {"file", "ggml-base.bin"}}, {"invalid_params", "ggml-base.bin would overwrite a file of the models folder"}},
      {{{"repo", "a/b"}, {"file", "own/x.bin"}}, {"invalid_params", "own/x.bin would overwrite a file of the models folder"}},
      {{{"repo", "a/b"}, {"file", "parakeet-tdt-0.6b-v3-int8/tokens.bin"}},
       {"invalid_params", "parakeet-tdt-0.6b-v3-int8/tokens.bin would overwrite a file of the models folder"}},
      {{{"repo", "a/b"}, {"file", "ggml-small.bin"}},
       {"invalid_params", "ggml-small.bin would overwrite a file of the models folder"}},
  };
  fs::create_directories(f.models);
  // Present before the cases run, because the last of them asks for this name. No model claims the
  // file, and it still may not be overwritten.
  test::write_file(f.models / "ggml-small.bin", "lmgg placed by hand");
  for (const auto& c : cases) {
    EXPECT_EQ(f.fails("models.add", c.params), c.want) << c.params.dump();
    // Checked after every case, so a refusal that had already written the list would be pinned to
    // its own row.
    EXPECT_FALSE(fs::exists(f.models / "byom.json")) << c.params.dump();
  }
  EXPECT_EQ(test::read_file(f.models / "ggml-small.bin"), "lmgg placed by hand");

  // A byom.json that does not read is neither saved over nor worked past.
  test::write_file(f.models / "byom.json", "{");
  const std::string want = (f.models / "byom.json").string() + " could not be read; it was left as it is: ";
  // The second row has a URL that would be refused as invalid. It gets the error about the list
  // instead, which shows that the list is read before the parameters are judged.
  for (const Json& params : {Json{{"path", path}}, Json{{"url", "http://x/m.gguf"}}}) {
    const Failure damaged = f.fails("models.add", params);
    EXPECT_EQ(damaged.code, "failed");
    EXPECT_EQ(damaged.message.substr(0, want.size()), want) << damaged;
  }
  // With the list unreadable, it cannot be said whether this model exists. "not_found" would be a
  // guess, so the damage is reported.
  const Failure unknown = f.fails("models.remove", {{"id", "byom-m"}});
  EXPECT_EQ(unknown.code, "failed");
  EXPECT_EQ(unknown.message.substr(0, want.size()), want) << unknown;
  // A catalog model can still be removed, since finding it does not need the owner's list.
  EXPECT_EQ(f.op("models.remove", {{"id", "ggml-base"}}), (Json{{"id", "ggml-base"}, {"removed", false}}));
  EXPECT_EQ(test::read_file(f.models / "byom.json"), "{");
}

TEST(OwnModels, RepositoryFilesArePinnedThenDownloaded) {
  Folders f;
  const std::string body = "lmgg" + std::string(3000, 'w');
  const std::string other = gguf(std::string(500, 'o'));
  Hub hub({{"owner/repo/ggml-own.bin", body}, {"owner/repo/sub/other.gguf", other}});
  // Set before the add, which takes the address of the hub from the environment and also builds
  // the licence link from it.
  f.env.set("ZADODIZEV_HF_ENDPOINT", hub.peer.url());

  const Json added = f.op("models.add", {{"repo", "owner/repo"}, {"file", "ggml-own.bin"}, {"languages", Json::array({"sv"})}})["added"];
  EXPECT_EQ(added["id"], "byom-ggml-own.bin");
  EXPECT_EQ(added["title"], "owner/repo/ggml-own.bin (your own)");
  EXPECT_EQ(added["runtime"], "whisper.cpp");
  EXPECT_EQ(added["licenseUrl"], hub.peer.url() + "/owner/repo");
  EXPECT_EQ(added["installed"], false);
  // The size and the digest come from the headers of the answer. The file itself has not been
  // fetched yet.
  EXPECT_EQ(added["sizeBytes"], body.size());
  EXPECT_EQ(added["paths"], Json::array({(f.models / "ggml-own.bin").string()}));
  const auto own = model_choice::load_own_models(f.models);
  ASSERT_EQ(own.size(), 1u);
  // The stored revision is the commit the hub named, not "main". If the branch moves later, the
  // download still asks for the bytes that were pinned here.
  EXPECT_EQ(own[0].files, (std::vector<model_registry::FileEntry>{
                              {"ggml-own.bin", "owner/repo", hub.commit, crypto::sha256_hex(body), body.size()}}));
  EXPECT_EQ(own[0].local_path, std::nullopt);
  // Exactly one request, and a HEAD: adding a model must not download it.
  ASSERT_EQ(hub.peer.requests().size(), 1u);
  EXPECT_EQ(hub.peer.requests()[0].method, "HEAD");
  EXPECT_EQ(hub.peer.requests()[0].path, "/owner/repo/resolve/main/ggml-own.bin");

  const Json unloaded = f.op("models.validate", {{"id", "byom-ggml-own.bin"}});
  EXPECT_EQ(unloaded["present"], false);
  // Without a file there is no format to detect, so the match with the runtime is false and the
  // whole result is not ok.
  EXPECT_EQ(unloaded["format"], nullptr);
  EXPECT_EQ(unloaded["runtimeMatches"], false);
  EXPECT_EQ(unloaded["ok"], false);

  const Json started = f.op("models.download", {{"id", "byom-ggml-own.bin"}});
  EXPECT_EQ(started["started"], true);
  // The operation returns as soon as the download has started, so the file can be read only after
  // this wait.
  wait_until_settled("byom-ggml-own.bin");
  EXPECT_EQ(test::read_file(f.models / "ggml-own.bin"), body);
  const Json valid = f.op("models.validate", {{"id", "byom-ggml-own.bin"}});
  EXPECT_EQ(valid["format"], "ggml");
  EXPECT_EQ(valid["runtimeInstalled"], true);
  EXPECT_EQ(valid["ok"], true);
  EXPECT_EQ(f.op("models.verify", {{"id", "byom-ggml-own.bin"}})["ok"], true);

  // The file is this id's: adding it again replaces, another id may not.
  EXPECT_EQ(f.op("models.add", {{"repo", "owner/repo"}, {"file", "ggml-own.bin"}})["added"]["installed"], true);
  // The other id would share one file between two models, and removing either would take it from
  // both.
  EXPECT_EQ(f.fails("models.add", {{"repo", "owner/repo"}, {"file", "ggml-own.bin"}, {"id", "byom-twin"}}),
            (Failure{"invalid_params", "ggml-own.bin would overwrite a file of the models folder"}));
  const Failure missing = f.fails("models.add", {{"repo", "owner/repo"}, {"file", "absent.bin"}});
  EXPECT_EQ(missing.code, "unavailable");
  EXPECT_NE(missing.message.find("404"), std::string::npos) << missing;

  const Json nested = f.op("models.add", {{"repo", "owner/repo"}, {"file", "sub/other.gguf"}, {"revision", "v2"}})["added"];
  // The slash of the subfolder becomes a dash in the id, while the request keeps the path and uses
  // the revision that was given.
  EXPECT_EQ(nested["id"], "byom-sub-other.gguf");
  EXPECT_EQ(hub.peer.requests().back().path, "/owner/repo/resolve/v2/sub/other.gguf");

  // This file was downloaded by the program and not placed by the owner, so it is deleted along
  // with the entry and no kept file is named.
  EXPECT_EQ(f.op("models.remove", {{"id", "byom-ggml-own.bin"}}),
            (Json{{"forgotten", true}, {"id", "byom-ggml-own.bin"}, {"removed", true}, {"userFileKept", nullptr}}));
  EXPECT_FALSE(fs::exists(f.models / "ggml-own.bin"));
}

// What the hub states is kept the way the file is later checked: a digest in
// capitals still admits the good file, a digest that is no hex is refused at
// once, and a size of 0 is kept as stated and shows as unknown once the
// download it pins has failed.
TEST(OwnModels, TheHubsPinsAreKeptAsTheFileIsChecked) {
  Folders f;
  const std::string body = "lmgg" + std::string(2000, 'h');
  std::string upper = crypto::sha256_hex(body);
  // The cast matters because toupper is undefined for negative values, which a plain char may
  // hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // All three files have the same good bytes. They differ only in what the hub says: a digest in
  // capitals, a digest with a letter that is no hex digit, and a size of 0.
  Hub hub({{"o/r/ggml-caps.bin", body}, {"o/r/ggml-nohex.bin", body}, {"o/r/ggml-empty.bin", body}},
          {{"o/r/ggml-caps.bin", upper}, {"o/r/ggml-nohex.bin", std::string(63, 'a') + "z"}},
          {{"o/r/ggml-empty.bin", "0"}});
  f.env.set("ZADODIZEV_HF_ENDPOINT", hub.peer.url());
  struct Case {
    std::string file;
    Failure add;                      // code "" when the add succeeds
    std::string sha256;               // as stored
    std::uint64_t size = 0;           // as stored
    bool verified = false;            // models.verify after models.download
    Json download = nullptr;          // the download state afterwards
  };
  // The error text is left out because its wording is not under test. The loop removes it from the
  // real state before comparing.
  const Json failed_state = {{"doneBytes", 0}, {"fraction", nullptr}, {"phase", "failed"}, {"totalBytes", nullptr}};
  const Case cases[] = {
      {"ggml-caps.bin", {"", "succeeded"}, crypto::sha256_hex(body), body.size(), true, nullptr},
      {"ggml-nohex.bin",
       {"unavailable", "ggml-nohex.bin is not stored with a SHA-256 on Hugging Face (not an LFS file)"},
       "",
       0,
       false,
       nullptr},
      {"ggml-empty.bin", {"", "succeeded"}, crypto::sha256_hex(body), 0, false, failed_state},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string id = "byom-" + c.file;
    EXPECT_EQ(failure_of([&] { f.op("models.add", {{"repo", "o/r"}, {"file", c.file}}); }), c.add);
    const auto own = model_choice::load_own_models(f.models);
    const auto stored = std::find_if(own.begin(), own.end(), [&](const auto& m) { return m.id == id; });
    // A refused add must leave no entry, and there is nothing to download, so the round ends here.
    if (!c.add.code.empty()) {
      EXPECT_EQ(stored, own.end());
      continue;
    }
    // The iterator is used on the next lines, so the test has to stop if the entry is missing.
    ASSERT_NE(stored, own.end());
    EXPECT_EQ(stored->files.at(0).sha256, c.sha256);
    EXPECT_EQ(stored->files.at(0).size, c.size);
    f.op("models.download", {{"id", id}});
    wait_until_settled(id);
    // The capitals were stored in lower case, so the good file passes. With a size of 0 pinned,
    // the download fails and there is no valid file to verify.
    EXPECT_EQ(f.op("models.verify", {{"id", id}})["ok"], c.verified);
    Json state = mc::download_status_json(id);
    if (state.is_object()) state.erase("error");
    EXPECT_EQ(state, c.download);
    // Drops the failed state, which would otherwise stay on record after this round.
    models::finish_download(id);
  }
}

// The URL form at an https stand-in whose certificate only the test's client
// trusts.
class UrlForm : public ::testing::Test {
 protected:
  // The certificate has to exist before the https server is built with it, which is why that
  // server is a pointer filled here and not a plain member.
  void SetUp() override {
    tls_ = test::make_loopback_certificate(folders_.tmp.path().string());
    web_ = std::make_unique<test::StandIn>(tls_);
    // Answers any path with bytes that look like a model. If a redirect to plain http were
    // followed, the request would show up in this server's list.
    plain_.get("/.*", [](const httplib::Request&, httplib::Response& res) { res.set_content("lmgg", "text/plain"); });
    plain_.start();
    // The map is read when a request arrives, so a test can add a file after the server has
    // started.
    web_->get("/files/([^/]*)", [this](const httplib::Request& req, httplib::Response& res) {
      auto it = bodies_.find(req.matches[1].str());
      if (it == bodies_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    web_->get("/to-http.gguf", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", plain_.url() + "/m.gguf");
    });
    // Bigger than any model file without a pinned size may be.
    web_->get("/huge.gguf", [](const httplib::Request&, httplib::Response& res) {
      // Offers 4 GiB and 16 bytes without holding them in memory: each call writes at most 64 KiB,
      // and httplib asks again until the length is reached.
      res.set_content_provider((std::uint64_t{4} << 30) + 16, "application/octet-stream",
                               [](size_t, size_t len, httplib::DataSink& sink) {
                                 const std::string block(std::min<size_t>(len, 65536), 'x');
                                 sink.write(block.data(), block.size());
                                 return true;
                               });
    });
    web_->start();
    saved_ = mc::own_download_client;
    const std::string cert = tls_.certificate;
    // Starts from the builder the program itself uses and adds one certificate, so the other
    // download rules stay as they are. The text is captured by value, and the hook does not depend
    // on the fixture.
    mc::own_download_client = [cert] { return mc::own_download_builder().trusted_certificates(cert).build(); };
  }
  // The hook belongs to the process, and one test replaces it a second time. Putting back the
  // value saved in SetUp covers both.
  void TearDown() override { mc::own_download_client = saved_; }

  // Declared first, so the temporary folder exists before the other members and is still there
  // when they are destroyed.
  Folders folders_;
  test::TlsFiles tls_;
  std::unique_ptr<test::StandIn> web_;
  test::StandIn plain_;
  std::map<std::string, std::string> bodies_ = {{"tiny.gguf", gguf("tiny")}, {"notes.gguf", "plain text"}};
  std::function<http::Client()> saved_;
};

TEST_F(UrlForm, DownloadsCheckedFilesIntoTheOwnFolder) {
  Folders& f = folders_;
  const std::string digest = crypto::sha256_hex(gguf("tiny"));
  // The digest is handed over in capitals and expected back in lower case in the stored entry.
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string url = web_->url() + "/files/tiny.gguf";
  const Json added = f.op("models.add", {{"url", url}, {"sha256", upper}})["added"];
  const fs::path target = f.models / "own" / "tiny.gguf";
  EXPECT_EQ(added["id"], "byom-tiny.gguf");
  EXPECT_EQ(added["title"], url + " (your own)");
  EXPECT_EQ(added["paths"], Json::array({target.string()}));
  // There is no wait here, unlike for a repository file: the URL form fetches and checks the file
  // before it answers.
  EXPECT_EQ(test::read_file(target), gguf("tiny"));
  const auto own = model_choice::load_own_models(f.models);
  ASSERT_EQ(own.size(), 1u);
  // The entry has a local path because the file comes from no repository. Its file record has
  // fillers for repo and revision, as with a file added from disk.
  EXPECT_EQ(own[0].local_path, target.string());
  EXPECT_EQ(own[0].files, (std::vector<model_registry::FileEntry>{
                              {"tiny.gguf", "local/url", std::string(40, '0'), digest, gguf("tiny").size()}}));

  // Anything else at the target is never replaced.
  EXPECT_EQ(f.fails("models.add", {{"url", url}, {"sha256", digest}, {"id", "byom-other"}}),
            (Failure{"invalid_params", "own/tiny.gguf would overwrite a file of the models folder"}));
  // A name that is no safe name becomes "model".
  bodies_[".hidden.gguf"] = gguf("dots");
  const Json dots =
      f.op("models.add", {{"url", web_->url() + "/files/.hidden.gguf"}, {"sha256", crypto::sha256_hex(gguf("dots"))}});
  EXPECT_EQ(dots["added"]["id"], "byom-model");
  EXPECT_EQ(test::read_file(f.models / "own" / "model"), gguf("dots"));
}

// A file an earlier add fetched but could not keep (its id refused, its
// list not saved) belongs to no model: an add of the same file under any id
// takes it; other bytes at that place stay refused.
TEST_F(UrlForm, AFileNoModelClaimsIsTakenOnlyForItsOwnDigest) {
  Folders& f = folders_;
  const std::string url = web_->url() + "/files/tiny.gguf";
  const fs::path left = f.models / "own" / "tiny.gguf";
  struct Case {
    std::string left_bytes;
    Failure want;
  };
  const Case cases[] = {
      {gguf("tiny"), {"", "succeeded"}},
      {gguf("other bytes"), {"invalid_params", "own/tiny.gguf would overwrite a file of the models folder"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left_bytes);
    // Without the list no model claims the file, which is the state an interrupted add leaves. It
    // also makes the two rounds independent of each other.
    fs::remove(f.models / "byom.json");
    // The first round leaves the very bytes the URL serves, the second leaves others. Only the
    // digest can tell the two situations apart.
    test::write_file(left, c.left_bytes);
    EXPECT_EQ(failure_of([&] {
                f.op("models.add", {{"url", url}, {"sha256", crypto::sha256_hex(gguf("tiny"))}, {"id", "byom-later"}});
              }),
              c.want);
    // Holds for both rounds: an accepted file is kept as it is, and a refused one is not touched.
    EXPECT_EQ(test::read_file(left), c.left_bytes);
    const auto own = model_choice::load_own_models(f.models);
    // A success gives one entry and a refusal none, so the list follows the outcome exactly.
    EXPECT_EQ(own.size(), c.want.code.empty() ? 1u : 0u);
    if (!own.empty()) {
      EXPECT_EQ(own[0].local_path, left.string());
    }
  }
}

TEST_F(UrlForm, RefusedDownloadsLeaveNothingBehind) {
  Folders& f = folders_;
  const std::string tiny = crypto::sha256_hex(gguf("tiny"));
  // Each call differs only in path and digest, so the checks below read as pairs of what was asked
  // and what was refused.
  const auto fails = [&](const std::string& path, const std::string& digest) {
    return f.fails("models.add", {{"url", web_->url() + path}, {"sha256", digest}});
  };
  const Failure mismatch = fails("/files/tiny.gguf", std::string(64, 'b'));
  EXPECT_EQ(mismatch.code, "unavailable");
  EXPECT_NE(mismatch.message.find("SHA-256 mismatch"), std::string::npos) << mismatch;
  // The partial file must go as well. A later attempt would otherwise resume from bytes that
  // already failed the check.
  EXPECT_FALSE(fs::exists(f.models / "own" / "tiny.gguf.partial"));

  // The digest is correct, so the download passes that check and is refused for its format alone.
  // The file must then be deleted, although it is exactly what was asked for.
  EXPECT_EQ(fails("/files/notes.gguf", crypto::sha256_hex("plain text")),
            (Failure{"unsupported", "the downloaded file is not a GGUF or whisper.cpp ggml model"}));
  EXPECT_FALSE(fs::exists(f.models / "own" / "notes.gguf"));

  // Redirects stay on https.
  EXPECT_EQ(fails("/to-http.gguf", tiny).code, "unavailable");
  // An empty request list shows that the redirect was refused before any connection over plain
  // http, not after reading the answer.
  EXPECT_TRUE(plain_.requests().empty());

  // Past 4 GiB without a pinned size: a sparse partial file of exactly that
  // much is resumed, and the bytes after it end the download.
  const fs::path partial = f.models / "own" / "huge.gguf.partial";
  // The partial file already has 4 << 30 = 4294967296 bytes, so the limit is reached after a few
  // more instead of after a real transfer of that length. That same number is looked for in the
  // message.
  sparse(partial, std::uint64_t{4} << 30);
  const Failure huge = fails("/huge.gguf", tiny);
  EXPECT_EQ(huge.code, "unavailable");
  EXPECT_NE(huge.message.find("4294967296"), std::string::npos) << huge;
  EXPECT_FALSE(fs::exists(partial));

  // The system does not trust the stand-in's certificate: only the seam does.
  mc::own_download_client = [] { return mc::own_download_builder().build(); };
  EXPECT_EQ(fails("/files/tiny.gguf", tiny).code, "unavailable");
  EXPECT_FALSE(fs::exists(f.models / "own" / "tiny.gguf"));
  // Looks back over all the refusals in this test: not one of them may have left an entry.
  EXPECT_FALSE(fs::exists(f.models / "byom.json"));
}

// ===========================================================================
// The phone's remote command in a served daemon

TEST(RemoteModelOps, AnAccountModeDaemonAnswersAndRefusesLocalFiles) {
  test::TempDir tmp;
  test::StandIn account;
  account.get("/v1/devices", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"devices":[]})", "application/json");
  });
  // Both commands come in a single answer, one that reads and one that would add a file of this
  // computer. The daemon has to report on each of them.
  account.get("/v1/companions/commands", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"commands":[{"id":"m1","kind":"models","params":{"op":"engine.show"}},)"
                    R"({"id":"m2","kind":"models","params":{"op":"models.add","params":{"path":"/etc/hostname"}}}]})",
                    "application/json");
  });
  account.post("/v1/companions/commands/.*/result", [](const httplib::Request&, httplib::Response& res) {
    res.status = 204;
  });
  account.start();
  fs::create_directories(tmp / "data");
  test::write_file(tmp / "data" / "settings.json", Json{{"mode", "account"}, {"api_base", account.url()}}.dump());
  test::Daemon d({"--listen", "127.0.0.1:" + std::to_string(test::free_port()), "serve"}, tmp / "data",
                 {"QUILLFEN_DEVICE_TOKEN=t", "ZADODIZEV_COMMAND_POLL_INTERVAL=3600"});
  // Waits until the daemon says it is serving, and prints both of its outputs if that never
  // happens.
  ASSERT_TRUE(d.wait_for_output(" dashboard address=")) << d.out() << d.err();
  // Keyed by path, so a result sent twice counts once and the loop below waits for two different
  // commands. Each call reads the requests afresh.
  auto reports = [&] {
    std::map<std::string, Json> out;
    for (auto& r : account.requests()) {
      if (r.method == "POST" && r.path.rfind("/v1/companions/commands/", 0) == 0) out[r.path] = Json::parse(r.body);
    }
    return out;
  };
  for (int i = 0; i < 3000 && reports().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  d.signal(SIGINT);
  // The daemon must end by itself with code 0 after the signal. Its reports are read once it has
  // stopped, so they can no longer change.
  EXPECT_EQ(d.wait(), 0);
  auto seen = reports();
  ASSERT_EQ(seen.size(), 2u) << d.err();
  const Json& shown = seen["/v1/companions/commands/m1/result"];
  EXPECT_EQ(shown["status"], "done");
  // The test daemon's engine is decided by --backend, and the answer says so.
  EXPECT_EQ(shown["result"].size(), 7u) << shown.dump();
  EXPECT_EQ(shown["result"]["engine"], "whisper-cli");
  EXPECT_EQ(shown["result"]["fixedBy"], "--backend");
  // A refusal is reported back as a failed command with its code, so the sender is not left
  // waiting for an answer.
  const Json& add = seen["/v1/companions/commands/m2/result"];
  EXPECT_EQ(add["status"], "failed");
  EXPECT_EQ(add["result"]["code"], "unsupported");
  // The refused command must not have created the list in the daemon's own data directory.
  EXPECT_FALSE(fs::exists(tmp / "data" / "models" / "byom.json"));
}

}  // namespace
}  // namespace quillfen
