// The routed engine: routes over test catalogs, the owner's choices, the
// stand-in model while the chosen one downloads, and the guard statistics.
#include "transcribe/routed.h"

#include <httplib.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "errors.h"
#include "model_choice.h"
#include "models.h"
#include "platform/log.h"
#include "support/read_error.h"
#include "support/speech.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using model_registry::ModelEntry;
using transcribe::RoutedEngine;
using namespace transcribe::routed;
using test::error_text;

// Builds a catalog entry with a single file, "<id>.bin". The defaults give an available model of
// 4096 bytes with no memory minimum, and that size is what the readiness tests and
// RunFixture::install later measure files against.
ModelEntry entry(const std::string& id, const std::string& runtime, std::vector<std::string> languages,
                 std::vector<std::string> platforms, std::uint64_t min_ram = 0, const std::string& status = "available",
                 std::uint64_t size = 4096) {
  ModelEntry m;
  m.id = id;
  m.title = "Model " + id;
  m.runtime = runtime;
  m.languages = std::move(languages);
  m.platforms = std::move(platforms);
  m.min_ram_bytes = min_ram;
  m.status = status;
  m.files = {{id + ".bin", "org/repo", std::string(40, 'd'), std::string(64, 'e'), size}};
  return m;
}

// The ull suffix keeps the arithmetic in 64 bits: 16 * kGiB and 64 * kGiB would not fit in 32.
constexpr std::uint64_t kGiB = 1ull << 30;

// "*" and "en" rows over models that each fail (or pass) one test.
RoutedEngine test_engine(std::optional<std::uint64_t> memory = 8 * kGiB) {
  // The default of 8 GiB rules out "big" (16 GiB) and "huge" (64 GiB), while std::nullopt stands
  // for a computer whose memory could not be read.
  RoutedEngine e;
  e.memory_bytes = memory;
  e.platform = "linux-x86_64";
  e.catalog.models = {
      entry("big", "whisper.cpp", {"*"}, {"linux-x86_64"}, 16 * kGiB),
      entry("small", "whisper.cpp", {"*"}, {"*"}),
      entry("pk", "sherpa-onnx", {"en", "sv"}, {"*"}),
      entry("mac", "transcribe.cpp", {"en"}, {"macos-aarch64"}, 0, "recommended"),
      entry("gone", "sherpa-onnx", {"*"}, {"*"}, 0, "withdrawn"),
      entry("elsewhere", "whisper.cpp", {"*"}, {"windows-x86_64"}),
      entry("needs-helper", "transcribe.cpp", {"*"}, {"*"}),
      entry("huge", "sherpa-onnx", {"*"}, {"*"}, 64 * kGiB),
  };
  // Order within a row is preference. The "en" row starts with two models that must be skipped, so
  // a route that ends at "small" shows that "mac", "gone" and "big" were each refused.
  // "elsewhere", "needs-helper" and "huge" stand in no row and can only be reached by a choice or
  // an override.
  e.catalog.routing = {{"*", {"big", "small", "pk"}}, {"en", {"mac", "gone", "big", "small", "pk"}}, {"de", {"mac"}}};
  return e;
}

// Refuses "transcribe.cpp", which is what keeps "needs-helper" out of a route even though it
// covers all languages and platforms.
bool test_runtimes(std::string_view runtime) { return runtime == "whisper.cpp" || runtime == "sherpa-onnx"; }

// Flattens a route to "model+fallback" so that a table row can hold it as one string: "small+pk",
// "small+none" without a fallback, or "none" without a route.
std::string route_text(const std::optional<ModelRoute>& r) {
  if (!r) return "none";
  return r->model.id + "+" + (r->fallback ? r->fallback->id : "none");
}

TEST(RoutedEngine, RoutingTable) {
  // An empty language means that none was given, and choices maps a language to the model id the
  // owner picked for it.
  struct Case {
    std::optional<std::string> language;
    std::optional<std::string> override_model;
    std::map<std::string, std::string> choices;
    std::optional<std::uint64_t> memory;
    std::string want;
  };
  const std::optional<std::uint64_t> mem = 8 * kGiB;
  // The fallback is the first candidate of another runtime, not simply the next one. With 16 GiB,
  // "sv" has the candidates big, small and pk; big is chosen, small is passed over because it is
  // whisper.cpp too, and the result is "big+pk". A choice that is withdrawn, unknown, too large or
  // of a refused runtime is dropped, and the row decides as if nothing had been chosen.
  const Case cases[] = {
      {"sv", {}, {}, mem, "small+pk"},  // no row of its own: "*"
      {"ja", {}, {}, mem, "small+none"},  // pk does not cover ja
      {std::nullopt, {}, {}, mem, "small+pk"},
      {"sv", {}, {}, 16 * kGiB, "big+pk"},
      {"sv", {}, {}, std::nullopt, "big+pk"},  // memory unknown: no minimum applies
      {"en", {}, {}, mem, "small+pk"},  // mac: other platform and runtime; gone: withdrawn
      {"en-GB", {}, {}, mem, "small+pk"},
      {"de", {}, {}, mem, "none"},  // its own row never falls back to "*"
      {"en", {}, {{"en", "gone"}}, mem, "small+pk"},
      {"en", {}, {{"en", "needs-helper"}}, mem, "small+pk"},
      {"en", {}, {{"en", "huge"}}, mem, "small+pk"},
      {"en", {}, {{"en", "nosuch"}}, mem, "small+pk"},
      {"en", {}, {{"en", "small"}}, mem, "small+pk"},
      {"en", {}, {{"en", "elsewhere"}}, mem, "elsewhere+pk"},  // platforms are not asked of a choice
      {"en", {}, {{"en", "pk"}}, mem, "pk+small"},
      {"en-GB", {}, {{"en", "pk"}}, mem, "pk+small"},
      {"sv", {}, {{"en", "pk"}}, mem, "small+pk"},
      {"en", "elsewhere", {{"en", "pk"}}, mem, "elsewhere+pk"},  // the override wins
      {std::nullopt, "pk", {}, mem, "pk+small"},
  };
  for (const auto& c : cases) {
    auto e = test_engine(c.memory);
    e.model_override = c.override_model;
    // The second member is the guards switch; it stays on here, and GuardsSwitchAndFallbackEngine
    // covers both positions.
    model_choice::EngineChoice choice{c.choices, true};
    EXPECT_EQ(route_text(resolve_route(e, c.language, test_runtimes, choice)), c.want)
        << c.language.value_or("(none)") << " override " << c.override_model.value_or("-") << " memory "
        << (c.memory ? std::to_string(*c.memory) : "-");
  }
  auto e = test_engine();
  // Three names give two candidates: the repeated "small" is kept twice, and the id that the
  // catalog does not hold is dropped without an error.
  e.catalog.routing = {{"*", {"small", "small", "nosuch"}}};
  auto twice = model_registry::route_candidates(e.catalog, std::nullopt, e, test_runtimes);
  ASSERT_EQ(twice.size(), 2u);
  e.catalog.routing = {{"en", {"small"}}};
  EXPECT_TRUE(model_registry::route_candidates(e.catalog, "sv", e, test_runtimes).empty()) << "no \"*\" row";
}

TEST(RoutedEngine, NewEngineReadsOverridesAndLanguages) {
  test::TempDir dir;
  test::ScopedEnv env({{"ZADODIZEV_MODELS_DIR", dir.path().string()}});
  struct Case {
    std::optional<std::string> model;
    std::optional<std::string> want;
  };
  // The text is trimmed first, then blank or "default" means no override. The comparison is
  // case-sensitive, so "Default" is taken as a model id.
  const Case cases[] = {{std::nullopt, std::nullopt}, {"default", std::nullopt}, {" default ", std::nullopt},
                        {"   ", std::nullopt},          {" pk\t", "pk"},           {"Default", "Default"}};
  for (const auto& c : cases) {
    EXPECT_EQ(new_engine(std::nullopt, c.model).model_override, c.want) << c.model.value_or("(none)");
  }
  // A language may be given by name and is stored as its code, while "und" counts as no language
  // at all.
  auto e = new_engine("English", std::nullopt);
  EXPECT_EQ(e.language, "en");
  EXPECT_FALSE(new_engine("und", std::nullopt).language);
  EXPECT_EQ(e.platform, "linux-x86_64");
  EXPECT_EQ(e.catalog.models, model_registry::builtin_catalog().models);
}

TEST(RoutedEngine, BuiltInCatalogOnThisComputer) {
  test::TempDir dir;
  test::ScopedEnv env({{"ZADODIZEV_MODELS_DIR", dir.path().string()}});
  RoutedEngine e;
  e.platform = models::host_platform();
  e.catalog = model_registry::builtin_catalog();
  // Fixed runtime tests keep the routes independent of the helpers installed on this computer.
  // With whisper.cpp alone there is no second runtime, hence "+none" in the results below.
  auto with_cli = [](std::string_view r) { return r == "whisper.cpp"; };
  auto without_cli = [](std::string_view) { return false; };
  // The memory minimum is inclusive: with exactly this many bytes the large model is still chosen,
  // and one byte less, as below, moves the route to the base model.
  e.memory_bytes = 16642998272ull;
  EXPECT_EQ(route_text(load_route(e, "en", with_cli)), "ggml-large-v3-turbo+none");
  e.memory_bytes = 16642998271ull;
  EXPECT_EQ(route_text(load_route(e, "en", with_cli)), "ggml-base+none");
  EXPECT_EQ(route_text(load_route(e, "ja", with_cli)), "ggml-base+none");
  EXPECT_EQ(route_text(load_route(e, "en", without_cli)), "none");
  e.language = "en";
  // check takes no runtime test as an argument, so the missing helper has to be arranged through
  // the environment.
  test::ScopedEnv no_cli({{"ZADODIZEV_WHISPER_CLI", (dir / "missing").string()}});
  EXPECT_EQ(error_text([&] { check(e); }), UnsupportedLanguage("en").what());
}

TEST(RoutedEngine, InterimModelIsAReadyCandidateOtherThanTheChosenOne) {
  auto e = test_engine();
  std::set<std::string> ready_ids;
  // Captures ready_ids by reference, so the assignments below change what counts as ready without
  // a new lambda.
  auto ready = [&](const ModelEntry& m) { return ready_ids.contains(m.id); };
  // A copy of the entry at index 1, which is "small"; the index depends on the order of models in
  // test_engine.
  const auto small = e.catalog.models[1];
  EXPECT_FALSE(fallback_route(e, small, "sv", test_runtimes, ready));
  ready_ids = {"pk"};
  EXPECT_EQ(fallback_route(e, small, "sv", test_runtimes, ready)->id, "pk");
  EXPECT_FALSE(fallback_route(e, small, "ja", test_runtimes, ready)) << "pk is no candidate for ja";
  ready_ids = {"small", "pk"};
  EXPECT_FALSE(fallback_route(e, small, "sv", test_runtimes, ready)) << "the chosen model is ready";

  test::TempDir dir;
  test::ScopedEnv env({{"ZADODIZEV_MODELS_DIR", dir.path().string()}});
  // An entry without files has nothing to wait for and is ready at once. Later tests clear the
  // files of an entry to get a model that needs no download.
  ModelEntry no_files = small;
  no_files.files.clear();
  EXPECT_TRUE(model_ready(no_files));
  EXPECT_FALSE(model_ready(small));
  test::write_file(dir / "small.bin", std::string(4095, 'x'));
  EXPECT_FALSE(model_ready(small)) << "one byte short";
  // Growing the file by one byte to the catalog size is enough to make it ready, although its
  // content is only filler.
  fs::resize_file(dir / "small.bin", 4096);
  EXPECT_TRUE(model_ready(small));
}

// ---------------------------------------------------------------------------
// Runs over scripted engines

struct Script {
  std::vector<std::string> built;  // ids the maker was asked for, in order
  // Ids whose construction throws an ordinary Error; they still appear in built.
  std::set<std::string> failing_build;
  std::set<std::string> cancelled_build;  // the job is cancelled while these are built
  // Ids that are built normally and fail only when they transcribe.
  std::set<std::string> failing_run;
  // What a successful run returns. The cue ends at 1.5 s and so lies within the two seconds of
  // tone the tests use.
  std::vector<Cue> cues = {Cue{0.5, 1.5, "Hello there.", std::nullopt, std::nullopt}};
};

// Holds a reference to the script, not a copy: the script must outlive the engine, and a change
// made between two runs takes effect in the next one.
class ScriptedEngine final : public transcribe::Transcriber {
 public:
  ScriptedEngine(std::string id, Script& script) : id_(std::move(id)), script_(script) {}
  std::string name() const override { return "scripted/" + id_; }
  void check() const override {}
  void prepare(const transcribe::PrepareProgress&) const override {}
  // Leaves the transcript's language unset on purpose, which lets a test see the routing language
  // being filled in.
  transcribe::Transcript transcribe(const transcribe::AudioInput& input,
                                    const transcribe::RunProgress& progress) const override {
    if (script_.failing_run.contains(id_)) throw Error("engine " + id_ + " failed");
    transcribe::Transcript t;
    t.cues = script_.cues;
    // Measures the samples this engine was handed: 32000 samples at 16000 per second give 2.0
    // seconds.
    t.audio_duration = static_cast<double>(input.audio()->samples.size()) / 16000.0;
    if (progress) progress(1.0);
    return t;
  }

 private:
  std::string id_;
  Script& script_;
};

transcribe::RouteEngineMaker scripted(Script& script) {
  return [&script](const ModelEntry& m, const std::optional<std::string>&, const transcribe::PrepareProgress&) {
    // Recorded before the throws below, so built lists attempts and not successes. The prepare
    // test relies on this when it expects "wb" although its build fails.
    script.built.push_back(m.id);
    if (script.failing_build.contains(m.id)) throw Error("cannot build " + m.id);
    // Thrown as its own type, because a cancelled job must end the work where an ordinary Error
    // from a fallback only warns.
    if (script.cancelled_build.contains(m.id)) throw JobCancelled();
    return std::unique_ptr<transcribe::Transcriber>(new ScriptedEngine(m.id, script));
  };
}

// A tone without silences or loops.
DecodedAudio speech(double seconds) { return test::tone(seconds); }

struct RunFixture {
  test::TempDir dir;
  // Initialised from dir, so it has to stay declared after it.
  fs::path models = dir / "models";
  test::ScopedEnv env;
  std::string log_sink;
  RunFixture() {
    fs::create_directories(models);
    // whisper-cli is present, so both "whisper.cpp" and "sherpa-onnx" pass
    // the runtime test; the scripted maker stands in for both engines.
    env.set("ZADODIZEV_MODELS_DIR", models.string());
    env.set("ZADODIZEV_WHISPER_CLI", test::whisper_cli().string());
    // Sets a fixed level, so the log lines the tests look for do not depend on the environment of
    // the test run.
    log::init(*log::Filter::parse("quillfen=info"), false);
    log::capture(&log_sink);
  }
  // The capture has to end before log_sink is destroyed, or the log would keep a pointer to a dead
  // string. The log then returns to the settings of the environment.
  ~RunFixture() {
    log::capture(nullptr);
    log::init_from_env();
  }
  // What was logged so far, while a background thread may still log: the
  // sink is taken away and given back under the log's own lock.
  std::string logged() {
    log::capture(nullptr);
    std::string copy = log_sink;
    log::capture(&log_sink);
    return copy;
  }
  // The model's files as sparse files of their catalog size.
  void install(const ModelEntry& m) {
    for (const auto& file : m.files) {
      auto path = models::model_file_path(m, models, file);
      // resize_file works only on an existing file, so an empty one is written first.
      test::write_file(path, "");
      fs::resize_file(path, file.size);
    }
  }
};

// "sa" (sherpa-onnx, no files: always ready) before "wb" (whisper.cpp).
RoutedEngine two_runtimes(Script& script) {
  RoutedEngine e;
  e.memory_bytes = 8 * kGiB;
  e.platform = "linux-x86_64";
  auto a = entry("sa", "sherpa-onnx", {"*"}, {"*"});
  a.files.clear();
  // "wb" keeps its 4096-byte file and is therefore missing at first; a test that wants it ready
  // clears models[1].files.
  e.catalog.models = {a, entry("wb", "whisper.cpp", {"*"}, {"*"})};
  e.catalog.routing = {{"*", {"sa", "wb"}}};
  e.language = "sv";
  e.make_engine = scripted(script);
  return e;
}

TEST(RoutedEngine, NameFollowsTheLastBuiltEngine) {
  RunFixture f;
  Script script;
  auto e = two_runtimes(script);
  e.catalog.models[1].files.clear();
  e.language = "en";
  // Nothing is built yet at this point, so the engine can only give its general name until the
  // first run.
  auto engine = make_engine(e);
  EXPECT_EQ(engine->name(), "routed");
  auto audio = speech(2);
  auto t = engine->transcribe(transcribe::AudioInput::decoded(audio), {});
  EXPECT_EQ(engine->name(), "scripted/sa");
  ASSERT_EQ(t.cues.size(), 1u);
  EXPECT_EQ(t.language, "en") << "the routing language fills an engine's silence";

  // A failed run still names the engine it built, and books nothing.
  script.failing_run = {"wb"};
  // The engine already exists when this choice is saved, and the next run still follows it:
  // choices are read from the models directory for each run, not once at construction.
  model_choice::save_engine_choice(f.models, {{{"en", "wb"}}, true});
  EXPECT_EQ(error_text([&] { engine->transcribe(transcribe::AudioInput::decoded(audio), {}); }), "engine wb failed");
  EXPECT_EQ(engine->name(), "scripted/wb");
  // The count stays at 1 from the successful run above.
  EXPECT_EQ(model_choice::load_guard_stats(f.models).jobs, 1u);

  // "wb" is still set to fail, yet its own error does not appear: the input is refused before the
  // engine gets to run.
  EXPECT_EQ(error_text([&] { engine->transcribe(transcribe::AudioInput::file("/x/a.wav"), {}); }),
            "this backend wants decoded audio, got the file /x/a.wav");
  // The choice of "wb" for "en" is still saved, but with an empty row it yields no route either.
  e.catalog.routing = {{"*", {}}};
  EXPECT_EQ(error_text([&] { transcribe::routed::transcribe_routed(e, transcribe::AudioInput::decoded(audio), {}); }),
            UnsupportedLanguage("en").what());
}

TEST(RoutedEngine, GuardsSwitchAndFallbackEngine) {
  RunFixture f;
  Script script;
  auto e = two_runtimes(script);
  e.catalog.models[1].files.clear();
  // Three silent seconds between two of tone: one silence cut.
  DecodedAudio audio = speech(2);
  audio.samples.insert(audio.samples.end(), 3 * 16000, 0.0f);
  auto tail = speech(2);
  audio.samples.insert(audio.samples.end(), tail.samples.begin(), tail.samples.end());
  std::vector<double> progress;
  auto t = transcribe::routed::transcribe_routed(e, transcribe::AudioInput::decoded(audio),
                                     [&](double x) { progress.push_back(x); });
  EXPECT_EQ(script.built, (std::vector<std::string>{"sa", "wb"})) << "guards on: the fallback is built";
  // The scripted engine reports the length of the samples it receives, so this checks that the
  // result is in the time of the original input, 2 + 3 + 2 seconds, with the cut silence counted.
  EXPECT_DOUBLE_EQ(t.audio_duration, 7.0);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0);
  auto stats = model_choice::load_guard_stats(f.models);
  EXPECT_EQ(stats.jobs, 1u);
  EXPECT_EQ(stats.silence_cuts, 1u);
  // The job is booked under the main model alone; building "wb" as a fallback adds no entry for
  // it.
  EXPECT_EQ(stats.by_model, (std::map<std::string, std::uint64_t>{{"sa", 1}}));

  // Guards off: no fallback built, no silence cut, the job still counted.
  script.built.clear();
  model_choice::save_engine_choice(f.models, {{}, false});
  transcribe::routed::transcribe_routed(e, transcribe::AudioInput::decoded(audio), {});
  EXPECT_EQ(script.built, (std::vector<std::string>{"sa"}));
  stats = model_choice::load_guard_stats(f.models);
  EXPECT_EQ(stats.jobs, 2u);
  // The statistics add up over runs. This run raised jobs from 1 to 2 and cut nothing, so the
  // earlier cut remains the only one.
  EXPECT_EQ(stats.silence_cuts, 1u);
  EXPECT_EQ(stats.by_model["sa"], 2u);

  // A fallback that cannot be built only warns.
  model_choice::save_engine_choice(f.models, {{}, true});
  script.failing_build = {"wb"};
  EXPECT_NO_THROW(transcribe::routed::transcribe_routed(e, transcribe::AudioInput::decoded(audio), {}));
  // Neither model has files, so no download thread is logging and the sink can be read directly
  // instead of through logged().
  EXPECT_NE(f.log_sink.find("guard fallback unavailable"), std::string::npos) << f.log_sink;
  EXPECT_NE(f.log_sink.find("cannot build wb"), std::string::npos) << f.log_sink;

  // prepare builds both, and a fallback that fails is no error there either.
  script.built.clear();
  EXPECT_NO_THROW(transcribe::routed::prepare(e, {}));
  EXPECT_EQ(script.built, (std::vector<std::string>{"sa", "wb"}));
  // A cancel while the fallback is fetched is no fallback failure: it ends the prepare.
  script.failing_build.clear();
  script.cancelled_build = {"wb"};
  EXPECT_THROW(transcribe::routed::prepare(e, {}), JobCancelled);
  e.catalog.routing = {{"*", {}}};
  EXPECT_EQ(error_text([&] { transcribe::routed::prepare(e, {}); }), "no speech model for sv on this computer");
}

TEST(RoutedEngine, StatsThatCannotBeSavedKeepTheTranscript) {
  RunFixture f;
  // Replaces the fixture's info filter, so that debug lines reach the sink as well.
  log::init(*log::Filter::parse("quillfen=debug"), false);
  Script script;
  auto e = two_runtimes(script);
  e.catalog.models[1].files.clear();
  // A directory with another one inside takes the place of the statistics file, so it can neither
  // be opened for writing nor replaced by a file.
  fs::create_directories(f.models / "guard-stats.json" / "inside");
  auto audio = speech(2);
  auto t = transcribe::routed::transcribe_routed(e, transcribe::AudioInput::decoded(audio), {});
  ASSERT_EQ(t.cues.size(), 1u);
  EXPECT_EQ(t.cues[0].text, "Hello there.");
  EXPECT_NE(f.log_sink.find("guard stats not saved"), std::string::npos) << f.log_sink;
  EXPECT_TRUE(fs::is_directory(f.models / "guard-stats.json" / "inside"));
}

// The chosen model (whisper.cpp, missing) and a stand-in (sherpa-onnx,
// installed) of the same row.
struct Interim {
  RunFixture f;
  // Declared before e, whose engine maker refers to it: members are destroyed in reverse order, so
  // the script outlives the maker.
  Script script;
  RoutedEngine e;
  Interim() {
    e.memory_bytes = 8 * kGiB;
    e.platform = "linux-x86_64";
    e.catalog.models = {entry("chosen", "whisper.cpp", {"*"}, {"*"}), entry("standin", "sherpa-onnx", {"*"}, {"*"})};
    e.catalog.routing = {{"*", {"chosen", "standin"}}};
    e.language = "sv";
    e.make_engine = scripted(script);
    f.install(e.catalog.models[1]);
  }
  // Waits for the background download to end, at most 3000 times 10 ms, about 30 seconds, and then
  // returns whatever state is recorded, even if the time ran out.
  std::optional<models::DownloadState> settled() {
    for (int i = 0; i < 3000 && models::is_downloading("chosen"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return models::download_status("chosen");
  }
};

TEST(RoutedEngine, StandInTranscribesWhileTheChosenModelDownloads) {
  Interim in;
  test::StandIn hub;
  hub.get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  hub.start();
  in.f.env.set("ZADODIZEV_HF_ENDPOINT", hub.url());
  auto audio = speech(2);
  auto t = transcribe::routed::transcribe_routed(in.e, transcribe::AudioInput::decoded(audio), {});
  EXPECT_EQ(t.cues.size(), 1u);
  EXPECT_EQ(in.script.built, (std::vector<std::string>{"standin"})) << "no guard fallback with a stand-in";
  const std::string logged = in.f.logged();
  EXPECT_NE(logged.find("speech model not downloaded yet; downloading in the background"), std::string::npos);
  EXPECT_NE(logged.find("model=chosen"), std::string::npos) << logged;
  EXPECT_NE(logged.find("stand_in=standin"), std::string::npos) << logged;
  EXPECT_EQ(model_choice::load_guard_stats(in.f.models).by_model, (std::map<std::string, std::uint64_t>{{"standin", 1}}));
  // The requests can be counted only once the background download is over. Waiting also keeps it
  // from running on after the fixture has removed its directory.
  in.settled();
  ASSERT_EQ(hub.requests().size(), 1u);
  // The path joins the entry's repository, its 40-character string and the file name, as set in
  // entry.
  EXPECT_EQ(hub.requests()[0].path, "/org/repo/resolve/" + std::string(40, 'd') + "/chosen.bin");
  // Download state is looked up by model id alone, and the next test uses the id "chosen" too, so
  // it is finished here.
  models::finish_download("chosen");
}

TEST(RoutedEngine, RefusedHubLeavesTheStandInAndThePartialFile) {
  Interim in;
  int closed_port = 0;
  {
    // A server is started only to learn a port and is destroyed at the end of the block, which
    // leaves a local port where connections are refused at once.
    test::StandIn gone;
    gone.start();
    closed_port = gone.port();
  }
  in.f.env.set("ZADODIZEV_HF_ENDPOINT", "http://127.0.0.1:" + std::to_string(closed_port));
  const fs::path partial = models::partial_path(in.f.models / "chosen.bin");
  // Stands for an earlier download that was broken off. Its 100 bytes must survive both failures
  // below.
  test::write_file(partial, std::string(100, 'p'));
  auto audio = speech(2);

  // In the background, behind the stand-in.
  EXPECT_NO_THROW(transcribe::routed::transcribe_routed(in.e, transcribe::AudioInput::decoded(audio), {}));
  auto st = in.settled();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->error, "Could not reach the download server. Check the internet connection and try again.");
  EXPECT_EQ(fs::file_size(in.f.models / "standin.bin"), 4096u);
  EXPECT_TRUE(models::model_installed(in.f.models, in.e.catalog.models[1]));
  EXPECT_EQ(fs::file_size(partial), 100u);

  // Inside the run, when no stand-in is there: the download's error ends it.
  fs::remove(in.f.models / "standin.bin");
  // Without the scripted maker the run builds the real engine, which has to fetch the missing
  // model first; the scripted one would succeed without any file.
  in.e.make_engine = nullptr;
  auto message = error_text([&] { transcribe::routed::transcribe_routed(in.e, transcribe::AudioInput::decoded(audio), {}); });
  EXPECT_NE(message.find("downloading " + (in.f.models / "chosen.bin").string()), std::string::npos) << message;
  EXPECT_EQ(fs::file_size(partial), 100u);
  models::finish_download("chosen");
}

TEST(RoutedEngine, EngineForRouteRefusals) {
  RunFixture f;
  auto odd = entry("odd", "onnx", {"*"}, {"*"});
  EXPECT_EQ(error_text([&] { engine_for_route(odd, "en", {}); }), "this Tavro cannot run onnx models");
  auto apple = entry("apple-speech", "apple", {"*"}, {"*"});
  // rfind with position 0 can match only at the start, so this compares the beginning of the
  // message and leaves its ending open.
  EXPECT_EQ(error_text([&] { engine_for_route(apple, "en", {}); }).rfind("no transcriber \"apple-speech\" in this build", 0),
            0u);
  auto bare = entry("bare", "whisper.cpp", {"*"}, {"*"});
  // model_ready accepts an entry without files, but a whisper.cpp engine needs one to load, so
  // building it is refused.
  bare.files.clear();
  EXPECT_EQ(error_text([&] { engine_for_route(bare, "en", {}); }), "bare has no files");
  // Points to a file that does not exist, so the refusal is the same on a computer that has the
  // helper.
  f.env.set("ZADODIZEV_TRANSCRIBE_CLI", (f.dir / "no-helper").string());
  auto helper = entry("helper", "transcribe.cpp", {"*"}, {"*"});
  EXPECT_EQ(error_text([&] { engine_for_route(helper, "en", {}); }),
            "quillfen-transcribe is not installed beside Tavro. It ships with Tavro on Apple Silicon; choose another "
            "engine in Settings on this computer.");
}
}  // namespace
}  // namespace quillfen
