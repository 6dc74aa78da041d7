// `quillfen models`: the listing and its text form, downloads and removals
// of built-in targets, as the owner runs them.
#include <sys/utsname.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "main_models.h"
#include "models.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs the built program as a child process, so exit status, stdout and stderr are checked as a
// user would see them. Runs within one test share the same data and models folders, so later calls
// see what earlier ones changed.
class ModelsCommand : public ::testing::Test {
 protected:
  ModelsCommand() { fs::create_directories(models); }
  Ran run(const std::vector<std::string>& args) {
    process::Options o;
    o.program = QUILLFEN_BINARY;
    o.args = args;
    // The two engine programs point into a folder that is never created, and the web addresses
    // point at this machine, so the listing does not depend on installed tools or the network.
    o.env = {{"ZADODIZEV_DATA_DIR", (dir / "data").string()},
             {"ZADODIZEV_MODELS_DIR", models.string()},
             {"ZADODIZEV_HF_ENDPOINT", "http://127.0.0.1:9"},
             {"ZADODIZEV_CATALOG_URL", "http://127.0.0.1:9/catalog.json"},
             {"ZADODIZEV_WHISPER_CLI", (dir / "absent" / "whisper-cli").string()},
             {"ZADODIZEV_TRANSCRIBE_CLI", (dir / "absent" / "quillfen-transcribe").string()},
             {"PATH", "/usr/bin:/bin"}};
    o.timeout = std::chrono::seconds(60);
    auto r = process::run(o);
    // A run that ends without an exit code becomes -1, which matches neither the 0 nor the 1 that
    // the tests expect.
    return {r.exit_code.value_or(-1), r.out, r.err};
  }
  test::TempDir dir;
  fs::path models = dir / "models";
};

TEST_F(ModelsCommand, ListsThisComputersEngines) {
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  auto listed = run({"models"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // Release and machine come from uname because they differ between hosts. Only the beginning of
  // the listing is compared, up to the line of the first engine.
  const std::string head = fmt::format("This computer: linux {} ({})\nRecommended engine: auto   Selected: auto\n\n"
                                       "Auto (recommended) (selected)  [missing]\n",
                                       u.release, u.machine);
  EXPECT_EQ(listed.out.substr(0, head.size()), head) << listed.out;
  EXPECT_EQ(run({"models", "list"}).out, listed.out);

  auto json = run({"models", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  // Checked on the raw text, since parsing would lose both the indentation and the order of the
  // keys.
  EXPECT_TRUE(json.out.starts_with("{\n  \"host\": {\n    \"os\": \"linux\",")) << json.out;
  const Json document = Json::parse(json.out);
  EXPECT_EQ(document.size(), 7u);
  EXPECT_EQ(document["selectedEngine"], "auto");
}

// The engine settings.json names, as `models --json` and `models` show it:
// one row selected, the one selectedEngine names, and one "(selected)".
TEST_F(ModelsCommand, MarksOneEngineSelected) {
  // whisper-cli has no row of its own here: it selects the whisper row, and selectedEngine reports
  // whisper too.
  const std::vector<std::pair<std::string, std::string>> cases{
      // engine in settings.json, the row selected and its name
      {"whisper", "whisper"}, {"whisper-cli", "whisper"}, {"parakeet", "parakeet"}, {"auto", "auto"}};
  const std::map<std::string, std::string> names{{"whisper", "Whisper"}, {"parakeet", "Parakeet"}, {"auto", "Auto"}};
  for (const auto& [engine, selected] : cases) {
    // Rewritten on each pass; the next child process reads it afresh. The key in the file is
    // backend, while the JSON output calls it selectedEngine.
    test::write_file(dir / "data" / "settings.json", Json{{"backend", engine}}.dump());
    auto json = run({"models", "--json"});
    ASSERT_EQ(json.status, 0) << engine << ": " << json.err;
    const Json document = Json::parse(json.out);
    EXPECT_EQ(document["selectedEngine"], selected) << engine;
    std::vector<std::string> rows;
    for (const auto& e : document["engines"])
      if (e["selected"] == true) rows.push_back(e["id"]);
    EXPECT_EQ(rows, std::vector<std::string>{selected}) << engine;

    auto listed = run({"models"});
    ASSERT_EQ(listed.status, 0) << engine << ": " << listed.err;
    // The name is what stands before the first " (", so "Auto (recommended) (selected)" gives
    // "Auto". Collecting all marked lines also catches a second selection.
    std::vector<std::string> marked;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);)
      if (line.find("(selected)") != std::string::npos) marked.push_back(line.substr(0, line.find(" (")));
    EXPECT_EQ(marked, std::vector<std::string>{names.at(selected)}) << engine << ":\n" << listed.out;
  }
}

TEST_F(ModelsCommand, DownloadsAndRemovalsOfBuiltInTargets) {
  auto unknown = run({"models", "download", "Parakeet"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_NE(unknown.err.find("Error: unknown model \"Parakeet\""), std::string::npos) << unknown.err;

  test::write_file(models / "ggml-mine.bin", "mine");
  // With --json the refusal still goes to stderr as plain "Error:" text.
  auto again = run({"models", "--json", "download", "ggml-mine"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("Error: This model was added by you, so it cannot be downloaded again."), std::string::npos)
      << again.err;
  EXPECT_TRUE(fs::exists(models / "ggml-mine.bin"));

  auto removed = run({"models", "remove", "ggml-mine"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "ggml-mine removed.\n");
  EXPECT_FALSE(fs::exists(models / "ggml-mine.bin"));
  // The file is gone, so the same id no longer names a local model and the second removal fails.
  EXPECT_EQ(run({"models", "remove", "ggml-mine"}).status, 1);
}

TEST(ModelsListing, SizesStatesAndEngines) {
  // The unit is chosen from the exact byte count before rounding, so 999'999'999 stays in
  // megabytes and reads "1000 MB", while one byte more gives "1.0 GB". Units are decimal, and zero
  // is shown in KB.
  for (auto [bytes, text] : std::vector<std::pair<std::uint64_t, std::string>>{
           {1'000'000'000, "1.0 GB"}, {999'999'999, "1000 MB"}, {999'999, "1000 KB"}, {1'000'000, "1 MB"}, {0, "0 KB"}})
    EXPECT_EQ(main::model_size_text(bytes), text) << bytes;

  models::ModelsDocument doc;
  // The second value is empty, which leaves two spaces after "linux" in the expected text.
  doc.host = {"linux", std::nullopt, "x86_64", std::nullopt};
  doc.recommended_engine = "auto";
  doc.selected_engine = "whisper";
  models::EngineInfo engine;
  engine.name = "Whisper";
  engine.selected = true;
  engine.status = "ready";
  engine.detail = "Runs everywhere";
  // The engine's list decides what is printed and in which order: "absent" has no entry in
  // doc.models and is skipped, and "not-listed" has an entry that no engine names, so it does not
  // appear either.
  engine.model_ids = {"ggml-base", "absent", "ggml-small"};
  doc.engines = {engine};
  models::ModelInfo base;
  base.id = "ggml-base";
  base.status = "downloading";
  // 0.426 is rounded to 43%. The 2'500'000 bytes below are a tie at 2.5 MB and come out as "2 MB".
  base.progress = 0.426;
  base.on_disk_bytes = 2'500'000;
  base.languages_label = "99 languages";
  base.location = "/m/ggml-base.bin";
  models::ModelInfo small = base;
  small.id = "ggml-small";
  // Without these values the percentage and the location line disappear, but the size column keeps
  // its width, so the languages still line up.
  small.progress.reset();
  small.on_disk_bytes.reset();
  small.location.reset();
  models::ModelInfo hidden = small;
  hidden.id = "not-listed";
  doc.models = {base, small, hidden};
  EXPECT_EQ(main::models_listing(doc),
            "This computer: linux  (x86_64)\n"
            "Recommended engine: auto   Selected: whisper\n"
            "\n"
            "Whisper (selected)  [ready]\n"
            "    Runs everywhere\n"
            "    ggml-base                    downloading 43%     2 MB  99 languages\n"
            "        /m/ggml-base.bin\n"
            "    ggml-small                   downloading            99 languages\n");
}

// The listener remembers the last percentage it printed. An unknown value prints nothing, 0.03 is
// no multiple of five, and 0.1049 repeats 10%. The jump from 0.1049 to 0.999 does not print the
// steps in between. New means different, not higher: NaN counts as 0 and prints "  0%" again after
// 100%.
TEST(ModelsListing, PercentLinesAtNewMultiplesOfFive) {
  std::vector<std::string> lines;
  auto listener = main::percent_listener([&](const std::string& line) { lines.push_back(line); });
  for (std::optional<double> report : std::vector<std::optional<double>>{
           std::nullopt, 0.0, 0.0, 0.03, 0.05, 0.051, 0.07, 0.10, 0.10, 0.1049, 0.999, 1.0, std::nan("")})
    listener(report);
  EXPECT_EQ(lines, (std::vector<std::string>{"  0%", "  5%", "  10%", "  100%", "  0%"}));
}

}  // namespace
}  // namespace quillfen
