/*
 * Checks how a speech engine is picked by name, what it demands before it runs, and what it says
 * jobs will fetch first. The factory tests go through make_transcriber, which builds an engine,
 * and open_transcriber, which also checks and prepares it. The others hand LocalEngine settings or
 * ready-made facts straight to the functions that decide. Where programs or model files matter,
 * environment variables point into a temporary directory, so the outcome follows from what the
 * test puts there. Steps inside a test depend on their order, because the same engine or settings
 * are asked again after the files change.
 */
#include "transcribe/engine.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "models.h"
#include "support/speech.h"
#include "support/read_error.h"
#include "support/temp_dir.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;

using test::error_text;

// The error text repeats the list in the order of compiled_engines(), so adding or moving an
// engine means changing both the vector and the message here. Names match by exact case: "Auto"
// fails although "auto" is the default.
TEST(EngineFactory, NamesAreExactAndListedInOrder) {
  EXPECT_EQ(transcribe::compiled_engines(), (std::vector<std::string>{"whisper-cli", "auto", "parakeet", "whisper", "routed"}));
  EXPECT_EQ(transcribe::default_engine(), "auto");
  for (std::string name : {"Auto", "WHISPER", "say \"hi\"\\"}) {
    // The name in the message is quoted with escapes. The third name has nine characters, two of
    // them quotes and one a backslash, so it comes out as nine plus three escapes plus the two
    // outer quotes, fourteen in all.
    std::string quoted = name == "say \"hi\"\\" ? "\"say \\\"hi\\\"\\\\\"" : "\"" + name + "\"";
    EXPECT_EQ(error_text([&] { transcribe::make_transcriber(name, std::nullopt, std::nullopt); }),
              "no transcriber " + quoted + " in this build; compiled: [\"whisper-cli\", \"auto\", \"parakeet\", \"whisper\", \"routed\"]");
  }
}

TEST(EngineFactory, OpenChecksBeforePreparing) {
  test::TempDir dir;
  // Neither path exists yet. The model variable gets no value, so a setting on the machine running
  // the test cannot choose the model.
  test::ScopedEnv env({{"ZADODIZEV_WHISPER_CLI", (dir / "missing-cli").string()},
                       {"ZADODIZEV_MODELS_DIR", (dir / "models").string()},
                       {"ZADODIZEV_WHISPER_MODEL", std::nullopt}});
  int prepared = 0;
  // "whisper" would download ggml-base in prepare; the failing check comes first.
  EXPECT_EQ(error_text([&] {
              transcribe::open_transcriber("whisper", std::nullopt, std::nullopt,
                                           [&](const transcribe::ModelProgress&) { ++prepared; });
            }),
            "whisper-cli is not installed or not on PATH. Install whisper.cpp (on a Mac: brew install whisper-cpp), or "
            "choose the Auto engine in Settings, which needs nothing extra.");
  // The callback counts progress reports, so zero means that preparing never got as far as
  // reporting a download.
  EXPECT_EQ(prepared, 0);
  // Nothing in this test creates the folder, so finding it here would mean that opening wrote to
  // disk before the check failed.
  EXPECT_FALSE(fs::exists(dir / "models"));

  // The same missing program is reported by its configured path here, while the "whisper" engine
  // above calls it by its plain name.
  EXPECT_EQ(error_text([&] { transcribe::open_transcriber("whisper-cli", std::nullopt, std::nullopt, {}); }),
            (dir / "missing-cli").string() +
                " is not installed or not on PATH. Install whisper.cpp (on a Mac: brew install whisper-cpp), or "
                "choose the Auto engine in Settings, which needs nothing extra.");

  // With the program there, the model check speaks.
  env.set("ZADODIZEV_WHISPER_CLI", test::whisper_cli().string());
  // The short name "base" is resolved to the id ggml-base, which then appears both in the file
  // path and in the suggested command.
  EXPECT_EQ(error_text([&] { transcribe::open_transcriber("whisper-cli", "base", std::nullopt, {}); }),
            "no Whisper speech model is installed (" + (dir / "models" / "ggml-base.bin").string() +
                " is missing). Fix: open Settings -> Models and download one, or run `quillfen models download "
                "ggml-base`.");
  // An unknown model name is refused while the engine is being built, before any check of programs
  // or files. Only part of the message is compared.
  EXPECT_NE(error_text([&] { transcribe::make_transcriber("whisper-cli", "large", std::nullopt); }).find("\"large\" is not a speech model"),
            std::string::npos);
}

TEST(EngineFactory, WhisperEngineNamesTheModelItWouldUse) {
  test::TempDir dir;
  test::ScopedEnv env({{"ZADODIZEV_WHISPER_CLI", test::whisper_cli().string()},
                       {"ZADODIZEV_MODELS_DIR", dir.path().string()},
                       {"ZADODIZEV_WHISPER_MODEL", std::nullopt}});
  // The engine is built once, before any model file exists. Its name is worked out at each call,
  // which is why the same object gives two answers below.
  auto engine = transcribe::make_transcriber("whisper", std::nullopt, std::nullopt);
  EXPECT_EQ(engine->name(), "whisper-cli/ggml-base") << "nothing installed yet";
  test::write_file(dir / "ggml-tiny.bin", "x");
  test::write_file(dir / "ggml-small.bin", "x");
  // With both tiny and small present, small is the one named. The files hold a single byte, so
  // naming a model does not depend on its size.
  EXPECT_EQ(engine->name(), "whisper-cli/ggml-small");
  EXPECT_EQ(transcribe::make_transcriber("whisper", "turbo", std::nullopt)->name(), "whisper-cli/ggml-large-v3-turbo");
  // Unlike "whisper-cli", this engine accepts an unknown model when built and gives the bare word
  // as its name, without the program's prefix.
  EXPECT_EQ(transcribe::make_transcriber("whisper", "bad", std::nullopt)->name(), "bad");
  EXPECT_FALSE(engine->wants_file());
  // There is nothing to compare: an exception from check() would fail the test.
  engine->check();
  // An installed multilingual model: prepare downloads nothing.
  engine->prepare([](const transcribe::ModelProgress&) { ADD_FAILURE() << "no download expected"; });
}

TEST(LocalEngineConfig, ParakeetChoice) {
  test::TempDir dir;
  test::ScopedEnv env({{"ZADODIZEV_WHISPER_CLI", (dir / "none").string()}});
  // Without a language, Parakeet is used when forced or when whisper-cli is missing. A language it
  // does not support rules it out even when forced and without the program, as "ja" shows, and a
  // supported one picks it although the program is there. The word "auto" is turned into no
  // language and then decided like the second row.
  struct Case {
    std::optional<std::string> language;
    bool force;
    bool cli;
    std::optional<std::string> want_language;
    bool use_parakeet;
  } cases[] = {
      {std::nullopt, false, false, std::nullopt, true},
      {std::nullopt, false, true, std::nullopt, false},
      {std::nullopt, true, true, std::nullopt, true},
      {"ja", true, false, "ja", false},
      {"de-AT", false, true, "de-AT", true},
      {"auto", false, true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Set before the configuration is made, because the presence of the program is part of the
    // decision.
    env.set("ZADODIZEV_WHISPER_CLI", c.cli ? test::whisper_cli().string() : (dir / "none").string());
    transcribe::LocalEngine e;
    transcribe::local_engine_config(e, c.language, c.force);
    // The language is kept as written, region included: "de-AT" is not cut down to "de".
    EXPECT_EQ(e.language, c.want_language) << c.language.value_or("none");
    EXPECT_EQ(e.force_parakeet, c.force);
    EXPECT_EQ(e.use_parakeet, c.use_parakeet) << c.language.value_or("none") << " force " << c.force;
  }
  // Region suffixes with a hyphen or an underscore, upper case, surrounding spaces and a full
  // English name are all accepted.
  for (std::string yes : {"en", "pt-BR", "UK", "sv_SE", " fr ", "French"}) EXPECT_TRUE(transcribe::parakeet::supports_language(yes)) << yes;
  // "eng-x" shows that beginning with a supported code is not enough; the part before the hyphen
  // has to match.
  for (std::string no : {"ja", "zh-CN", "", "eng-x"}) EXPECT_FALSE(transcribe::parakeet::supports_language(no)) << no;
}

// ---- What jobs fetch before their first run

TEST(FetchNotes, EachKindOfJobAndWhatItFetchesFirst) {
  using transcribe::PendingFetch;
  // Sizes are printed in decimal units and rounded: 670478772 bytes reads as 670 MB, 147951465 as
  // 148 MB and 77691713 as 78 MB.
  const PendingFetch P{"its 4 files", 670478772}, W{"ggml-base", 147951465}, T{"ggml-tiny", 77691713};
  struct Case {
    const char* what;
    transcribe::LocalFetchFacts facts;
    std::vector<std::string> notes;
  };
  // An optional left empty means that this download is not needed. The three flags come first and
  // share a type, so a swapped pair would compile and quietly test another case.
  auto facts = [](bool cli, bool force, bool runs, std::optional<PendingFetch> p, std::optional<PendingFetch> w,
                  std::optional<PendingFetch> t) {
    transcribe::LocalFetchFacts f;
    f.have_cli = cli;
    f.force_parakeet = force;
    f.parakeet_runs = runs;
    f.parakeet = std::move(p);
    f.whisper = std::move(w);
    f.tiny = std::move(t);
    return f;
  };
  // The facts are taken by value, so a row can change one field of a base set without touching
  // other rows.
  auto with_language = [](transcribe::LocalFetchFacts f, std::string language) {
    f.language = std::move(language);
    return f;
  };
  auto whisper_only = [](transcribe::LocalFetchFacts f) {
    f.whisper_only = true;
    return f;
  };
  const std::string parakeet_jobs = "jobs in a Parakeet language first fetch its 4 files (670 MB)";
  const std::string other_jobs =
      "other jobs first fetch ggml-base (148 MB), and ggml-tiny (78 MB) when their language is unknown";
  // An empty fetch drops its part of the text, and a group with nothing to fetch drops its note.
  // The tiny model is mentioned only where an unknown language has to be found out first: with
  // Parakeet forced, with Whisper alone or with a known language it is left out although T is
  // passed in.
  const Case cases[] = {
      {"auto, Parakeet missing", facts(true, false, true, P, {}, {}), {parakeet_jobs}},
      {"auto, nothing there", facts(true, false, true, P, W, T), {parakeet_jobs, other_jobs}},
      {"auto, only the vote's model missing", facts(true, false, true, {}, {}, T),
       {"jobs of unknown language first fetch ggml-tiny (78 MB)"}},
      {"auto, only Whisper's model missing", facts(true, false, true, {}, W, {}),
       {"other jobs first fetch ggml-base (148 MB)"}},
      {"auto, everything there", facts(true, false, true, {}, {}, {}), {}},
      // Without whisper-cli every job that can run runs on Parakeet.
      {"auto without whisper-cli", facts(false, false, true, P, W, T), {"jobs first fetch its 4 files (670 MB)"}},
      {"auto without whisper-cli or recognizer", facts(false, false, false, P, W, T), {}},
      // Parakeet's road falls back to whisper-cli before fetching its files.
      {"auto without the recognizer", facts(true, false, false, P, W, T),
       {"jobs first fetch ggml-base (148 MB), and ggml-tiny (78 MB) when their language is unknown"}},
      {"parakeet", facts(true, true, true, P, W, T),
       {"jobs in a Parakeet language or of unknown language first fetch its 4 files (670 MB)",
        "jobs in other languages first fetch ggml-base (148 MB)"}},
      {"parakeet without the recognizer", facts(true, true, false, P, W, T), {"jobs first fetch ggml-base (148 MB)"}},
      {"whisper", whisper_only(facts(true, false, true, P, W, T)), {"jobs first fetch ggml-base (148 MB)"}},
      {"whisper without whisper-cli", whisper_only(facts(false, false, true, P, W, T)), {}},
      {"a Parakeet language", with_language(facts(true, false, true, P, W, T), "de-AT"),
       {"jobs first fetch its 4 files (670 MB)"}},
      {"another language", with_language(facts(true, false, true, P, W, T), "ja"),
       {"jobs first fetch ggml-base (148 MB)"}},
      {"another language without whisper-cli", with_language(facts(false, false, true, P, W, T), "ja"), {}},
      {"units", facts(true, false, true, PendingFetch{"its 1 file", 93939}, PendingFetch{"ggml-large-v3-turbo", 1624555275}, {}),
       {"jobs in a Parakeet language first fetch its 1 file (94 KB)", "other jobs first fetch ggml-large-v3-turbo (1.6 GB)"}},
  };
  // The whole vector is compared, so the order of the notes counts as well as their wording.
  for (const auto& c : cases) EXPECT_EQ(transcribe::local_fetch_notes(c.facts), c.notes) << c.what;
}

TEST(FetchNotes, FactsComeFromTheFilesOnDiskEachTime) {
  test::TempDir dir;
  const fs::path models = dir / "models";
  test::ScopedEnv env({{"ZADODIZEV_WHISPER_CLI", test::whisper_cli().string()},
                       {"ZADODIZEV_MODELS_DIR", models.string()},
                       {"ZADODIZEV_PARAKEET_MODEL_DIR", std::nullopt},
                       {"ZADODIZEV_WHISPER_MODEL", std::nullopt}});
  std::uint64_t parakeet_bytes = 0;
  for (const auto& row : models::parakeet_files) parakeet_bytes += row.size;
  const std::uint64_t tiny = models::BUILTIN_WHISPER_MODELS[0].size, base = models::BUILTIN_WHISPER_MODELS[1].size;
  // The sizes above are read by position. These two checks stop the test if the table is
  // reordered, instead of letting it compare the wrong model's size.
  ASSERT_EQ(models::BUILTIN_WHISPER_MODELS[0].id, "ggml-tiny");
  ASSERT_EQ(models::BUILTIN_WHISPER_MODELS[1].id, "ggml-base");

  transcribe::LocalEngine engine;
  auto facts = transcribe::local_fetch_facts(engine);
  EXPECT_TRUE(facts.have_cli);
  EXPECT_EQ(facts.parakeet, (transcribe::PendingFetch{fmt::format("its {} files", models::parakeet_files.size()),
                                                      parakeet_bytes}));
  EXPECT_EQ(facts.whisper, (transcribe::PendingFetch{"ggml-base", base}));
  EXPECT_EQ(facts.tiny, (transcribe::PendingFetch{"ggml-tiny", tiny}));

  // Complete files have their exact size; one byte short is still missing.
  const fs::path folder = models::parakeet_model_dir(models);
  fs::create_directories(folder);
  for (const auto& row : models::parakeet_files) {
    const fs::path file = folder / std::string(row.name);
    test::write_file(file, "");
    // Growing an empty file gives it the expected length without real model data, so these facts
    // rest on size and not on content.
    fs::resize_file(file, row.size);
  }
  const auto& last = models::parakeet_files.back();
  fs::resize_file(folder / std::string(last.name), last.size - 1);
  test::write_file(models / "ggml-tiny.bin", "");
  fs::resize_file(models / "ggml-tiny.bin", tiny);
  test::write_file(models / "ggml-small.bin", "x");  // any multilingual model serves the default setting
  facts = transcribe::local_fetch_facts(engine);
  // One byte is missing, yet the whole file counts as pending: the size is last.size, not 1. The
  // wording also changes to the singular.
  EXPECT_EQ(facts.parakeet, (transcribe::PendingFetch{"its 1 file", last.size}));
  EXPECT_EQ(facts.whisper, std::nullopt);
  EXPECT_EQ(facts.tiny, std::nullopt);

  // A named model is never fetched: its absence is the run's own error.
  fs::remove(models / "ggml-small.bin");
  engine.model = "base";
  EXPECT_EQ(transcribe::local_fetch_facts(engine).whisper, std::nullopt);
  // The word "default" behaves like no model at all, so with ggml-small gone the built-in choice
  // is pending again.
  engine.model = "default";
  EXPECT_EQ(transcribe::local_fetch_facts(engine).whisper, (transcribe::PendingFetch{"ggml-base", base}));

  // The engines answer from the same facts. This process cannot reach the
  // recognizer, so Parakeet's road falls back to whisper-cli here.
  EXPECT_EQ(transcribe::make_transcriber("auto", std::nullopt, std::nullopt)->fetch_notes(),
            (std::vector<std::string>{"jobs first fetch ggml-base (148 MB)"}));
  EXPECT_EQ(transcribe::make_transcriber("whisper", std::nullopt, std::nullopt)->fetch_notes(),
            (std::vector<std::string>{"jobs first fetch ggml-base (148 MB)"}));
  // This engine announces no download even though ggml-base is still missing at this point.
  EXPECT_TRUE(transcribe::make_transcriber("whisper-cli", std::nullopt, std::nullopt)->fetch_notes().empty());
  test::write_file(models / "ggml-base.bin", "");
  fs::resize_file(models / "ggml-base.bin", base);
  // One Parakeet file is still a byte short, but it is not announced: jobs fall back to
  // whisper-cli here, and both of its models are now complete.
  EXPECT_TRUE(transcribe::make_transcriber("auto", std::nullopt, std::nullopt)->fetch_notes().empty());
}

}  // namespace
}  // namespace quillfen
