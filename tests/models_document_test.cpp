// The models document: engines and model entries over fake hosts, sparse
// model files and download registry entries.
#include <functional>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config_runtime.h"
#include "model_control.h"
#include "model_registry.h"
#include "models.h"
#include "platform/json.h"
#include "support/router_client.h"
#include "support/temp_dir.h"
#include "support/test_state.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using models::HostInfo;
using models::ModelInfo;

// The boundary is inclusive: a macOS host with exactly this much memory is expected to get whisper
// recommended, while kRoomy - 1 falls back to auto.
constexpr std::uint64_t kRoomy = 16642998272;

// A file of `size` bytes that takes no room.
void sparse(const fs::path& p, std::uint64_t size) {
  fs::create_directories(p.parent_path());
  // resize_file fails on a path that does not exist, so an empty file is written first and then
  // stretched. The added bytes read as zeros, which satisfies a size check but would not match a
  // real model's hash.
  test::write_file(p, "");
  fs::resize_file(p, size);
}

// Lays down the whole Parakeet folder at the listed sizes. adjust_last changes the last file only,
// so -1 gives a complete set of names whose total is 670478771 instead of 670478772.
void parakeet_files(const fs::path& models, std::int64_t adjust_last = 0) {
  const auto& rows = models::PARAKEET_FILES;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto extra = i + 1 == rows.size() ? adjust_last : 0;
    // The sum is done in signed arithmetic so that a negative adjustment subtracts. It must not
    // take the size below zero, because the result is converted back to an unsigned size.
    sparse(models / "parakeet-tdt-0.6b-v3-int8" / std::string(rows[i].name),
           static_cast<std::uint64_t>(static_cast<std::int64_t>(rows[i].size) + extra));
  }
}

// The ids of the engine rows marked selected, in order.
std::vector<std::string> selected_rows(const nlohmann::json& doc) {
  std::vector<std::string> ids;
  // at() throws when a key is absent, so a document without engine rows, or a row without
  // "selected", fails the test instead of passing for an empty selection.
  for (const auto& e : doc.at("engines"))
    if (e.at("selected") == true) ids.push_back(e.at("id"));
  return ids;
}

// "id:status[:rec][:sel]" for each engine in order.
std::string engines_of(const models::ModelsDocument& doc) {
  std::string out;
  for (const auto& e : doc.engines) {
    if (!out.empty()) out += ' ';
    // A row that is not ready gets "!" straight after its status, which the format above leaves
    // out. A missing engine that is both recommended and selected reads "auto:missing!:rec:sel",
    // and a ready one without marks reads "parakeet:ready".
    out += e.id + ":" + e.status + (e.ready ? "" : "!") + (e.recommended ? ":rec" : "") + (e.selected ? ":sel" : "");
  }
  return out;
}

// Returns a reference into the document, so the document must outlive it, and a reference taken
// before the document is reassigned must not be used afterwards. An unknown id throws, which fails
// the calling test with the id in the message.
const models::EngineInfo& engine(const models::ModelsDocument& doc, const std::string& id) {
  for (const auto& e : doc.engines) {
    if (e.id == id) return e;
  }
  throw std::runtime_error("no engine " + id);
}

// The counterpart of engine() for model entries, with the same lifetime rule: pass a named
// document, not a temporary, when the result is kept.
const ModelInfo& entry(const models::ModelsDocument& doc, const std::string& id) {
  for (const auto& m : doc.models) {
    if (m.id == id) return m;
  }
  throw std::runtime_error("no model " + id);
}

// Gives each test its own folder tree and an environment in which the transcription helper cannot
// be found. The member order matters: the paths and env are initialised from dir, so dir must stay
// first.
class ModelsDocumentTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path models = dir / "models";
  fs::path cli = dir / "bin" / "whisper-cli";
  fs::path helper = dir / "bin" / "quillfen-transcribe";
  // The helper variable names a path that is never created. The helper file does exist under bin,
  // but it is out of reach until with_helper() points the variable at it.
  test::ScopedEnv env{{{"ZADODIZEV_PARAKEET_MODEL_DIR", std::nullopt},
                       {"ZADODIZEV_TRANSCRIBE_CLI", (dir / "none").string()},
                       {"ZADODIZEV_CATALOG_URL", std::nullopt}}};
  void SetUp() override {
    fs::create_directories(models);
    test::write_file(cli, "");
    test::write_file(helper, "");
  }
  // Works through the environment alone, so the effect lasts until the variable is set again. A
  // table of cases has to reset it between rows.
  void with_helper() { env.set("ZADODIZEV_TRANSCRIBE_CLI", helper.string()); }
};

TEST_F(ModelsDocumentTest, EnginesForHostsAndSelections) {
  const HostInfo linux_host{"linux", "6.1", "x86_64", 8u << 30};
  const HostInfo mac{"macos", "15.1", "arm64", kRoomy};
  // One byte under the boundary, and with the other spelling of the processor name. The expected
  // row has auto recommended where the roomy mac has whisper.
  const HostInfo small_mac{"macos", "15.1", "aarch64", kRoomy - 1};
  // Unknown memory is expected to behave like too little memory: auto is recommended, not whisper.
  const HostInfo unknown_mac{"macos", std::nullopt, "arm64", std::nullopt};
  // One row of the table: the inputs to build_models_document, a step that prepares the disk or
  // the environment, and the two expected results. Without a whisper-cli path the whisper row is
  // "unavailable"; with a path but no model it is "missing".
  struct Case {
    const char* name;
    HostInfo host;
    std::string selected;
    bool cli;
    std::function<void()> setup;
    // The chosen engine after aliases are resolved: "whisper-cli" becomes "whisper" and "apple"
    // becomes "apple-speech". A misspelt name such as "wisper" comes through unchanged, and then
    // no row is marked selected.
    std::string selected_engine;
    // The rows in engines_of form. A routed row leads the list when the helper is found or when
    // routed itself is selected; otherwise it is absent. One row carries ":rec" in each expected
    // string, whatever the selection is.
    std::string engines;
  } cases[] = {
      {"this platform", linux_host, "auto", true, [] {}, "auto",
       "auto:missing!:rec:sel parakeet:missing! whisper:missing!"},
      {"whisper-cli is whisper", linux_host, "whisper-cli", true, [] {}, "whisper",
       "auto:missing!:rec parakeet:missing! whisper:missing!:sel"},
      {"apple is apple-speech", linux_host, "apple", false, [] {}, "apple-speech",
       "auto:missing!:rec parakeet:missing! whisper:unavailable!"},
      {"a misspelt engine", linux_host, "wisper", true, [] {}, "wisper",
       "auto:missing!:rec parakeet:missing! whisper:missing!"},
      {"routed without the helper", linux_host, "routed", true, [] {}, "routed",
       "routed:ready:sel auto:missing!:rec parakeet:missing! whisper:missing!"},
      {"roomy Apple Silicon", mac, "auto", true, [] {}, "auto",
       "auto:missing!:sel parakeet:missing! whisper:missing!:rec"},
      {"one byte less", small_mac, "auto", true, [] {}, "auto",
       "auto:missing!:rec:sel parakeet:missing! whisper:missing!"},
      {"memory unknown", unknown_mac, "auto", true, [] {}, "auto",
       "auto:missing!:rec:sel parakeet:missing! whisper:missing!"},
      {"roomy mac without whisper-cli", mac, "auto", false, [] {}, "auto",
       "auto:missing!:rec:sel parakeet:missing! whisper:unavailable!"},
      {"Apple Silicon with the helper", mac, "auto", true, [this] { with_helper(); }, "auto",
       "routed:ready:rec auto:missing!:sel parakeet:missing! whisper:missing!"},
      {"the helper here", linux_host, "parakeet", true, [this] { with_helper(); }, "parakeet",
       "routed:ready auto:missing!:rec parakeet:missing!:sel whisper:missing!"},
      {"Parakeet installed", linux_host, "auto", true, [this] { parakeet_files(models); }, "auto",
       "auto:ready:rec:sel parakeet:ready whisper:missing!"},
      {"only an owner's Whisper file", linux_host, "auto", true,
       [this] { test::write_file(models / "ggml-medium.en.bin", "x"); }, "auto",
       "auto:missing!:rec:sel parakeet:missing! whisper:ready"},
  };
  for (const auto& c : cases) {
    // The cases share one folder, so it is emptied before each of them. Otherwise the Parakeet
    // files of one row would still make parakeet ready in the next, which expects it missing.
    fs::remove_all(models);
    fs::create_directories(models);
    // Undoes with_helper() from an earlier row. Without this the rows after "the helper here"
    // would gain a routed engine. It has to come before setup(), which may set the variable again.
    env.set("ZADODIZEV_TRANSCRIBE_CLI", (dir / "none").string());
    c.setup();
    const auto doc =
        models::build_models_document(models, c.selected, c.host, c.cli ? std::optional(cli) : std::nullopt);
    EXPECT_EQ(doc.selected_engine, c.selected_engine) << c.name;
    EXPECT_EQ(engines_of(doc), c.engines) << c.name;
    EXPECT_EQ(doc.host, c.host) << c.name;
    // The builder leaves the free space unset; EngineTexts checks that this is written as a null
    // and not dropped.
    EXPECT_EQ(doc.disk_free_bytes, std::nullopt) << c.name;
    EXPECT_EQ(doc.models_dir, models.string()) << c.name;
    // The leading space belongs to the check: the sentence is appended to a summary that already
    // has text of its own.
    const bool memory_sentence = engine(doc, "whisper").summary.ends_with(
        " Whisper is available for better accuracy; it uses about 2 GB of memory while it works.");
    // An empty optional compares as less than a number, so unknown memory makes the comparison
    // false and its negation true. The sentence is thus expected for the small mac and the mac of
    // unknown memory, and not for the roomy mac or for Linux.
    EXPECT_EQ(memory_sentence, c.host.os == "macos" && !(c.host.memory_bytes >= kRoomy)) << c.name;
  }
}

// The dashboard's document, whichever way the engine in use was chosen: one
// row selected, the one selectedEngine names, with the one-file row beside
// "whisper" never selected alongside it.
TEST_F(ModelsDocumentTest, OneEngineSelectedHoweverTheDaemonWasToldItsEngine) {
  struct Case {
    std::string engine;
    bool option;  // --backend, else settings.json
    std::string selected;
  };
  std::vector<Case> cases;
  // Four engine names times two ways of setting them make eight cases. The "whisper-cli" pair
  // shows that the alias is resolved for both sources.
  for (const bool option : {false, true})
    for (const auto& [engine, selected] : std::vector<std::pair<std::string, std::string>>{
             {"whisper", "whisper"}, {"whisper-cli", "whisper"}, {"parakeet", "parakeet"}, {"auto", "auto"}})
      cases.push_back({engine, option, selected});
  for (const auto& c : cases) {
    const std::string name = c.engine + (c.option ? " by --backend" : " by settings.json");
    // A new state for each case, so a settings.json written for one case cannot decide the engine
    // in another.
    test::TestState ts;
    test::ScopedEnv daemon_env({{"ZADODIZEV_DATA_DIR", ts.data_dir().string()},
                                {"ZADODIZEV_MODELS_DIR", models.string()},
                                {"ZADODIZEV_WHISPER_CLI", cli.string()},
                                {"ZADODIZEV_CATALOG_URL", "http://127.0.0.1:9/catalog.json"},
                                {"ZADODIZEV_HF_ENDPOINT", "http://127.0.0.1:9"},
                                {"QUILLFEN_DEVICE_TOKEN", "t"},
                                {"QUILLFEN_DEVICE_URL", std::nullopt},
                                {"ZADODIZEV_TOKEN_FILE", std::nullopt}});
    config::LoadOptions load;
    load.device = "http://127.0.0.1:9";
    // Only one of the two sources is filled in, so the engine that load() reports can have come
    // from nowhere else. The file has to be written before load() reads it.
    if (c.option) {
      load.backend = c.engine;
    } else {
      test::write_file(ts.data_dir() / "settings.json", nlohmann::json{{"backend", c.engine}}.dump());
    }
    ts->config = config::Config::load(load);
    // The configuration keeps the name as it was given, "whisper-cli" included; it is the models
    // document further down that answers "whisper".
    ASSERT_EQ(ts->config->effective_backend(), c.engine) << name;

    test::RouterClient client(*ts);
    const auto answer = client.call(http::Method::Get, "/api/models");
    ASSERT_EQ(answer.status, 200) << name << ": " << answer.body;
    const auto doc = nlohmann::json::parse(answer.body);
    EXPECT_EQ(doc["selectedEngine"], c.selected) << name;
    // Comparing the whole list catches both a second selected row and no selected row at all. The
    // check on selectedEngine alone would miss either.
    EXPECT_EQ(selected_rows(doc), std::vector<std::string>{c.selected}) << name;
  }
}

TEST_F(ModelsDocumentTest, EngineTexts) {
  const HostInfo host{"linux", "6.1", "x86_64", std::nullopt};
  // The document is rebuilt further down, which ends the life of the rows that automatic and
  // whisper refer to. Their checks therefore come before the second build.
  auto doc = models::build_models_document(models, "auto", host, std::nullopt);
  const auto& automatic = engine(doc, "auto");
  EXPECT_EQ(automatic.detail, "Needs the Parakeet model (about 640 MB). It downloads the first time it is needed, "
                              "or you can download it now.");
  EXPECT_EQ(automatic.model_ids, std::vector<std::string>{"parakeet-tdt-0.6b-v3-int8"});
  EXPECT_EQ(engine(doc, "parakeet").detail, std::nullopt) << "only auto carries the 640 MB detail";
  // The location is the folder where Parakeet would go; it is given although nothing has been
  // installed there yet.
  EXPECT_EQ(engine(doc, "parakeet").location, (models / "parakeet-tdt-0.6b-v3-int8").string());
  const auto& whisper = engine(doc, "whisper");
  EXPECT_EQ(whisper.detail, "Needs whisper.cpp's whisper-cli. On an Apple Silicon Mac, updating Tavro installs it; "
                            "elsewhere install it yourself (brew install whisper-cpp) to use Whisper.");
  EXPECT_EQ(whisper.location, std::nullopt);

  // Memory unknown: the key is left out; the document's other nulls stay.
  const auto value = nlohmann::json::parse(json::write(doc));
  EXPECT_FALSE(value["host"].contains("memoryBytes"));
  EXPECT_TRUE(value["diskFreeBytes"].is_null());
  EXPECT_FALSE(value["engines"][0].contains("addLanguages"));
  // Pins the shape of a model entry as the dashboard receives it. A null member such as phase
  // still counts as a key, so adding, dropping or omitting a field changes this number.
  EXPECT_EQ(value["models"][0].size(), 17u);
  EXPECT_TRUE(value["models"][0]["phase"].is_null());

  with_helper();
  test::write_file(models / "ggml-small.bin", "x");
  doc = models::build_models_document(models, "auto", host, cli);
  EXPECT_EQ(engine(doc, "auto").model_ids,
            (std::vector<std::string>{"parakeet-tdt-0.6b-v3-int8", "ggml-tiny", "ggml-base"}));
  // The ggml-small file just written joins whisper's list, after the three models listed without
  // being on disk. It does not join auto's list, which holds Parakeet, ggml-tiny and ggml-base.
  EXPECT_EQ(engine(doc, "whisper").model_ids,
            (std::vector<std::string>{"ggml-tiny", "ggml-base", "ggml-large-v3-turbo", "ggml-small"}));
  EXPECT_EQ(engine(doc, "whisper").location, cli.string());
  const auto& routed = engine(doc, "routed");
  EXPECT_TRUE(routed.model_ids.empty()) << "the built-in catalog's model is for another platform";
  EXPECT_EQ(routed.detail, "Zizu (528 MB) downloads in the background the first time it is needed; until then those "
                           "languages use the model you already have. You can download it now.");
  std::vector<std::string> order;
  for (const auto& m : doc.models) order.push_back(m.id);
  EXPECT_EQ(order, (std::vector<std::string>{"parakeet-tdt-0.6b-v3-int8", "ggml-tiny", "ggml-base",
                                             "ggml-large-v3-turbo", "ggml-small"}));
}

// "status phase progress onDisk detail canDownload canRemove error" of one entry.
std::string summary(const ModelInfo& m) {
  // Writes an absent number as "-" so that it stays distinct from zero: an empty model file gives
  // "0" for its bytes on disk and a missing one gives "-". It is generic because progress and byte
  // counts have different types.
  auto num = [](const auto& v) { return v ? fmt::format("{}", *v) : std::string("-"); };
  // The detail and error texts contain spaces themselves, so the result is meant for comparison as
  // a whole and cannot be split back into fields.
  return fmt::format("{} {} {} {} {} {} {} {}", m.status, m.phase.value_or("-"), num(m.progress),
                     num(m.on_disk_bytes), m.detail.value_or("-"), m.can_download ? "dl" : "-",
                     m.can_remove ? "rm" : "-", m.error.value_or("-"));
}

TEST_F(ModelsDocumentTest, ModelEntries) {
  const std::string parakeet = "parakeet-tdt-0.6b-v3-int8";
  const std::string repair = "Some files are missing or incomplete. Download again to repair.";
  const std::string other_build = "A different build of this model is installed.";
  const auto full = std::to_string(670478772);
  // Each row prepares files, registry entries or both, then checks one entry. Parakeet with a file
  // missing or short counts as missing and offers both download and removal. A ggml file of
  // another size, even an empty one, stays ready and only gains the different-build detail.
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string id;
    std::string want;
  } cases[] = {
      {"no Parakeet file", [] {}, parakeet, "missing - - - - dl - -"},
      {"only tokens.txt", [&] { sparse(models / parakeet / "tokens.txt", 93939); }, parakeet,
       "missing - - 93939 " + repair + " dl rm -"},
      {"one byte short", [this] { parakeet_files(models, -1); }, parakeet,
       "missing - - " + std::to_string(670478771) + " " + repair + " dl rm -"},
      {"installed", [this] { parakeet_files(models); }, parakeet, "ready - - " + full + " - - rm -"},
      {"downloading, total unknown",
       [&] {
         // With no total there is nothing to divide by, so the expected progress stays empty
         // although 10 bytes have been counted.
         models::register_download(parakeet, models::DownloadPhase::Downloading, std::nullopt);
         models::add_download_progress(parakeet, 10);
       },
       parakeet, "downloading downloading - - - dl - -"},
      {"done past the total",
       [&] {
         models::register_download(parakeet, models::DownloadPhase::Installing, 100);
         // 150 of 100 bytes would be 1.5; the expected progress of 1 shows that the fraction is
         // capped.
         models::add_download_progress(parakeet, 150);
       },
       parakeet, "downloading installing 1 - - dl - -"},
      {"a quarter done",
       [&] {
         models::register_download(parakeet, models::DownloadPhase::Downloading, 400);
         // 100 of 400 bytes gives the expected 0.25.
         models::add_download_progress(parakeet, 100);
       },
       parakeet, "downloading downloading 0.25 - - dl - -"},
      {"failed", [&] { models::fail_download(parakeet, "Try again."); }, parakeet, "failed - - - - dl - Try again."},
      {"ggml-base another build", [this] { test::write_file(models / "ggml-base.bin", "short"); }, "ggml-base",
       "ready - - 5 " + other_build + " - rm -"},
      {"ggml-base exact", [this] { sparse(models / "ggml-base.bin", 147951465); }, "ggml-base",
       "ready - - 147951465 - - rm -"},
      {"ggml-base empty", [this] { test::write_file(models / "ggml-base.bin", ""); }, "ggml-base",
       "ready - - 0 " + other_build + " - rm -"},
      {"ggml-base a folder", [this] { fs::create_directories(models / "ggml-base.bin"); }, "ggml-base",
       "missing - - - - dl - -"},
      {"failed but present",
       [this] {
         test::write_file(models / "ggml-tiny.bin", "x");
         // A failed download does not hide a file that is present: the entry stays ready and
         // removable, and carries the failure's sentence as its error.
         models::fail_download("ggml-tiny", "The download was damaged and was discarded. Try again.");
       },
       "ggml-tiny", "ready - - 1 " + other_build + " - rm The download was damaged and was discarded. Try again."},
      {"owner's English file", [this] { test::write_file(models / "ggml-medium.en.bin", "abc"); }, "ggml-medium.en",
       "ready - - 3 - - rm -"},
  };
  const HostInfo host{"linux", "6.1", "x86_64", 1u << 30};
  for (const auto& c : cases) {
    fs::remove_all(models);
    fs::create_directories(models);
    // Download entries live outside the models folder, so emptying the folder does not clear them.
    // These two ids are the ones the setups register or fail.
    for (const auto& id : {parakeet, std::string("ggml-tiny")}) models::finish_download(id);
    c.setup();
    const auto doc = models::build_models_document(models, "auto", host, cli);
    EXPECT_EQ(summary(entry(doc, c.id)), c.want) << c.name;
  }
  // Clears what the last rows left behind, because the registry outlives this test within the
  // process.
  for (const auto& id : {parakeet, std::string("ggml-tiny")}) models::finish_download(id);

  test::write_file(models / "ggml-medium.en.bin", "abc");
  test::write_file(models / "ggml-large-v2.bin", "abc");
  const auto doc = models::build_models_document(models, "auto", host, cli);
  const auto& english = entry(doc, "ggml-medium.en");
  EXPECT_EQ(english.name, "Whisper medium.en");
  EXPECT_EQ(english.languages, std::vector<std::string>{"en"});
  EXPECT_EQ(english.languages_label, "English");
  EXPECT_EQ(english.purpose, "Added by you");
  // There is no listed size for a file the owner added. That is also why its row in the table
  // above has no different-build detail, although the file holds just three bytes.
  EXPECT_EQ(english.size_bytes, std::nullopt);
  EXPECT_EQ(entry(doc, "ggml-large-v2").languages_label, "About 99 languages");
  const auto& p = entry(doc, parakeet);
  EXPECT_EQ(p.size_bytes, 670478772u);
  EXPECT_EQ(p.languages.size(), 25u);
  EXPECT_EQ(p.location, (models / parakeet).string());
}

// Builds a catalog entry with files of 10 and 5 bytes, 15 in total, the first named after the id.
// The hashes merely have the right length: the test below reaches "ready" with filler bytes, so
// this status rests on sizes and not on content.
model_registry::ModelEntry catalog_model(std::string id, std::string runtime, std::vector<std::string> platforms,
                                         std::string status) {
  model_registry::ModelEntry m;
  m.id = std::move(id);
  m.title = "T " + m.id;
  m.runtime = std::move(runtime);
  m.platforms = std::move(platforms);
  m.status = std::move(status);
  m.languages = {"en", "de"};
  m.files = {{m.id + ".gguf", "o/r", std::string(40, 'a'), std::string(64, 'b'), 10},
             {"extra.bin", "o/r", std::string(40, 'a'), std::string(64, 'b'), 5}};
  return m;
}

TEST_F(ModelsDocumentTest, CatalogEntries) {
  auto own = catalog_model("mine", "transcribe.cpp", {"*"}, "available");
  own.unverified = true;
  // The copy keeps the file names made from "mine"; changing the id afterwards does not rename
  // them. One file is kept, to go with the single local path, and that path is never created.
  auto local = own;
  local.id = "local";
  local.files.resize(1);
  local.local_path = (dir / "gone.gguf").string();
  // The first three are left out, each for a different reason: another runtime, a withdrawn
  // status, another platform. A deprecated model stays listed, and "*" matches this platform.
  const std::vector<model_registry::ModelEntry> list = {
      catalog_model("whispery", "whisper.cpp", {"*"}, "available"),
      catalog_model("withdrawn", "transcribe.cpp", {"*"}, "withdrawn"),
      catalog_model("elsewhere", "transcribe.cpp", {"macos-aarch64"}, "available"),
      catalog_model("here", "transcribe.cpp", {"linux-x86_64"}, "deprecated"),
      own,
      local,
  };
  test::write_file(models / "here" / "here.gguf", std::string(10, 'x'));
  test::write_file(models / "here" / "extra.bin", "yy");
  const auto infos = model_control::catalog_model_infos(list, "linux-x86_64", models);
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos[0].id, "here");
  // 10 bytes of the first file and 2 of the 5 in the second make 12. The model is incomplete, so
  // it can be both downloaded and removed.
  EXPECT_EQ(summary(infos[0]), "missing - - 12 - dl rm -");
  EXPECT_EQ(infos[0].engine, "routed");
  EXPECT_EQ(infos[0].name, "T here");
  EXPECT_EQ(infos[0].size_bytes, 15u);
  EXPECT_EQ(infos[0].languages_label, "en, de");
  // The location is the models folder itself, not the model's own subfolder where the two files
  // lie.
  EXPECT_EQ(infos[0].location, models.string());
  EXPECT_EQ(infos[0].purpose, "Fast and accurate for English and 7 more languages; runs on the graphics processor");
  EXPECT_EQ(summary(infos[1]), "missing - - - Added by you: unverified. dl - -");
  EXPECT_EQ(summary(infos[2]), "missing - - - Added by you: unverified. - - -") << "a local file is not fetched";
  // The same model is listed for "linux-x86_64" above, so the capital letter alone makes the
  // difference: platform names are compared exactly.
  EXPECT_FALSE(model_control::catalog_model_runs_here(list[3], "Linux-x86_64"));

  // Completes the second file to 5 bytes, which brings the total to 15. The next call looks at the
  // disk again, so the entry turns ready.
  test::write_file(models / "here" / "extra.bin", "yyyyy");
  EXPECT_EQ(summary(model_control::catalog_model_info(list[3], models)), "ready - - 15 - - rm -");
}

}  // namespace
}  // namespace quillfen
