// The owner's model choices, the own models and the guard statistics files.
#include "model_choice.h"

#include <gtest/gtest.h>

#include "platform/error.h"
#include "platform/log.h"
#include "support/temp_dir.h"
#include "transcribe/guards.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using model_choice::EngineChoice;
using model_choice::GuardStats;

// Builds an entry as the own-models file holds it, with an id-based title and file name so that
// entries differ from each other.
model_registry::ModelEntry own_model(const std::string& id) {
  model_registry::ModelEntry m;
  m.id = id;
  m.title = "Own " + id;
  m.runtime = "whisper.cpp";
  m.format = "ggml";
  m.license = "MIT";
  m.languages = {"*"};
  m.platforms = {"*"};
  m.status = "available";
  m.files = {{id + ".bin", "me/models", std::string(40, 'a'), std::string(64, 'b'), 3}};
  // Having a local path or being unverified is what parse_catalog refuses in a catalog, so these
  // two fields must survive the separate own-models file. The tests create nothing at this path,
  // so loading and merging do not depend on the file being there.
  m.local_path = "/somewhere/" + id + ".bin";
  m.unverified = true;
  return m;
}

TEST(ModelChoice, EngineChoiceFilesThatReadAsDefaults) {
  test::TempDir dir;
  EXPECT_EQ(model_choice::load_engine_choice(dir.path()), EngineChoice{}) << "missing file";
  EXPECT_TRUE(model_choice::load_engine_choice(dir.path()).guards_enabled);
  struct Case {
    const char* text;
    EngineChoice want;
  };
  // One bad value discards the whole file: with guardsEnabled "x" the valid "de" choice is lost
  // too. A repeated key counts as damage, so false given twice still reads as the default true. An
  // absent key keeps its default, and an unknown key is ignored.
  const Case cases[] = {
      {"not json", {}},
      {R"({"languages": {"de": "ggml-base"}, "guardsEnabled": "x"})", {}},
      {R"({"guardsEnabled": false, "guardsEnabled": false})", {}},
      {R"({"languages": {"de": 3}})", {}},
      {R"([{"de": "ggml-base"}, false])", {}},
      {R"({"languages": {"de": "ggml-base"}})", {{{"de", "ggml-base"}}, true}},
      {R"({"guardsEnabled": false, "other": 1})", {{}, false}},
  };
  for (const auto& c : cases) {
    test::write_file(dir / "engine-choice.json", c.text);
    EXPECT_EQ(model_choice::load_engine_choice(dir.path()), c.want) << c.text;
  }
  // The file has to go first, because a directory cannot be created under a name that a file
  // holds.
  fs::remove(dir / "engine-choice.json");
  fs::create_directory(dir / "engine-choice.json");
  EXPECT_EQ(model_choice::load_engine_choice(dir.path()), EngineChoice{}) << "a folder at the name";
}

TEST(ModelChoice, SavesAreTwoSpaceJsonWithoutFinalNewline) {
  test::TempDir dir;
  // Neither folder exists, so the save has to create the whole path.
  const fs::path models = dir / "not" / "yet";
  // The languages are given as fr, de and written as de, fr. The top level is not sorted, though:
  // "languages" precedes "guardsEnabled", so a writer that sorts all keys would fail here.
  model_choice::save_engine_choice(models, {{{"fr", "x"}, {"de", "ggml-base"}}, false});
  EXPECT_EQ(test::read_file(models / "engine-choice.json"),
            "{\n  \"languages\": {\n    \"de\": \"ggml-base\",\n    \"fr\": \"x\"\n  },\n  \"guardsEnabled\": false\n}");
  // No temporary file may stay behind after a successful save.
  EXPECT_FALSE(fs::exists(models / "engine-choice.json.tmp"));
  EXPECT_EQ(model_choice::load_engine_choice(models), (EngineChoice{{{"de", "ggml-base"}, {"fr", "x"}}, false}));

  model_registry::ByomStore store{{own_model("mine")}};
  model_choice::save_own_models(models, store);
  const std::string byom = test::read_file(models / "byom.json");
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(byom.rfind("{\n  \"models\": [\n    {\n      \"id\": \"mine\",", 0), 0u) << byom;
  EXPECT_NE(byom.back(), '\n');
  // The round trip covers every compared field, including the local path and the unverified flag.
  EXPECT_EQ(model_choice::load_own_models(models), store.models);

  // A rename that cannot replace the file keeps what was there.
  fs::create_directories(dir / "blocked" / "engine-choice.json" / "inside");
  // A folder with content stands at the target name, so the save must throw, name the full path
  // and leave the folder as it was.
  try {
    model_choice::save_engine_choice(dir / "blocked", {});
    ADD_FAILURE() << "saved over a folder";
  } catch (const Error& e) {
    EXPECT_EQ(e.top(), "saving " + (dir / "blocked" / "engine-choice.json").string());
  }
  EXPECT_TRUE(fs::is_directory(dir / "blocked" / "engine-choice.json" / "inside"));
}

TEST(ModelChoice, OwnModelsMergeAfterTheCatalog) {
  test::TempDir dir;
  const auto builtin = model_registry::builtin_catalog();
  // Unreadable text, a missing list and a list of the wrong type each count as no own models,
  // leaving the built-in catalog unchanged.
  for (const char* text : {"not json", "{}", R"({"models": 3})"}) {
    test::write_file(dir / "byom.json", text);
    EXPECT_TRUE(model_choice::load_own_models(dir.path()).empty()) << text;
    auto merged = model_choice::catalog_with_own_models(dir.path());
    EXPECT_EQ(merged.models, builtin.models) << text;
    EXPECT_EQ(merged.routing, builtin.routing);
  }
  auto a = own_model("a");
  auto a_again = own_model("a");
  a_again.title = "second a";
  // Of these four, two are added: the first "a" wins over "second a", and "ggml-base" gives way to
  // the built-in entry. The survivors keep their order after the built-in models.
  model_choice::save_own_models(dir.path(), {{a, own_model("ggml-base"), a_again, own_model("b")}});
  auto merged = model_choice::catalog_with_own_models(dir.path());
  // Fatal on purpose, since the lines below index by this size.
  ASSERT_EQ(merged.models.size(), builtin.models.size() + 2);
  EXPECT_EQ(merged.models[builtin.models.size()], a);
  EXPECT_EQ(merged.models.back().id, "b");
  EXPECT_EQ(merged.models[2], builtin.models[2]) << "the catalog's ggml-base stays";
  EXPECT_EQ(merged.guards, builtin.guards);
  EXPECT_EQ(merged.revision, builtin.revision);
}

TEST(ModelChoice, GuardStatsCountJobsPerModelAndTotals) {
  test::TempDir dir;
  EXPECT_EQ(model_choice::load_guard_stats(dir.path()), GuardStats{});
  // A job with no guard activity still counts, both in the total and for its model.
  model_choice::record_guard_counts(dir.path(), "m1", {});
  model_choice::record_guard_counts(dir.path(), "m1", {2, 3.5, 1, 1, 7});
  model_choice::record_guard_counts(dir.path(), "m2", {0, 0, 0, 2, 5});
  // Three calls give 3 jobs. The sums are 2+0 cuts, 3.5+0 seconds, 1+0 repeats, 1+2 gaps and 7+5
  // words, with two jobs for m1 and one for m2.
  GuardStats want{3, 2, 3.5, 1, 3, 12, {{"m1", 2}, {"m2", 1}}};
  EXPECT_EQ(model_choice::load_guard_stats(dir.path()), want);
  EXPECT_EQ(test::read_file(dir / "guard-stats.json"),
            "{\n  \"jobs\": 3,\n  \"silenceCuts\": 2,\n  \"silenceSeconds\": 3.5,\n  \"repeats\": 1,\n"
            "  \"gapsRedecoded\": 3,\n  \"gapWordsRecovered\": 12,\n  \"byModel\": {\n    \"m1\": 2,\n"
            "    \"m2\": 1\n  }\n}");

  // Outcomes of a guard pass, summed by kind.
  model_choice::record_guard_stats(
      dir.path(), "m2",
      {transcribe::SilenceCut{0, 1.5}, transcribe::SilenceCut{4, 6}, transcribe::RepeatRedecoded{1, 2, std::nullopt},
       transcribe::GapRedecoded{8, 20, "whisper-cli/ggml-base", 4}});
  // The cuts last 1.5 and 2 seconds, so 3.5 becomes 7.0 and the cut count goes from 2 to 4. The
  // repeat makes 2, the gap makes 4, and its 4 words lift 12 to 16. Four outcomes in one call are
  // still one job for m2.
  want = GuardStats{4, 4, 7.0, 2, 4, 16, {{"m1", 2}, {"m2", 2}}};
  EXPECT_EQ(model_choice::load_guard_stats(dir.path()), want);

  // A damaged file starts again from zero and is replaced.
  test::write_file(dir / "guard-stats.json", R"({"jobs": "many", "byModel": {"m1": 9}})");
  // The bad "jobs" value also drops the readable count of 9 for m1, so only this job remains.
  model_choice::record_guard_counts(dir.path(), "m3", {});
  EXPECT_EQ(model_choice::load_guard_stats(dir.path()), (GuardStats{1, 0, 0, 0, 0, 0, {{"m3", 1}}}));
}

TEST(ModelChoice, UnsavableGuardStatsAreOnlyLogged) {
  test::TempDir dir;
  // Blocks the save in the same way as the engine choice test, but here the caller must not see an
  // exception.
  fs::create_directories(dir / "guard-stats.json" / "inside");
  std::string sink;
  // Sets the level for this module explicitly, so the result does not depend on the environment's
  // log settings.
  log::init(*log::Filter::parse("quillfen::model_choice=debug"), false);
  log::capture(&sink);
  EXPECT_NO_THROW(model_choice::record_guard_counts(dir.path(), "m", {1, 2.0, 0, 0, 0}));
  // The capture holds a pointer to a local string, so it must end before the test returns. The
  // next line then puts back the environment's log setup for the tests that follow.
  log::capture(nullptr);
  log::init_from_env();
  // The log has to carry both the summary and the underlying save error with its path.
  EXPECT_NE(sink.find("guard stats not saved"), std::string::npos) << sink;
  EXPECT_NE(sink.find("saving " + (dir / "guard-stats.json").string()), std::string::npos) << sink;
  EXPECT_TRUE(fs::is_directory(dir / "guard-stats.json" / "inside"));
}

}  // namespace
}  // namespace quillfen
