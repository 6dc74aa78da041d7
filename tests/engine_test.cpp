#include "transcribe/engine.h"

#include <gtest/gtest.h>

#include "models.h"
#include "support/speech.h"
#include "support/read_error.h"
#include "support/temp_dir.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;

using test::error_text;

TEST(EngineFactory, NamesAreExactAndListedInOrder) {
  EXPECT_EQ(transcribe::compiled_engines(), (std::vector<std::string>{"whisper-cli", "auto", "parakeet", "whisper", "routed"}));
  EXPECT_EQ(transcribe::default_engine(), "auto");
  for (std::string name : {"Auto", "WHISPER", "say \"hi\"\\"}) {
    std::string quoted = name == "say \"hi\"\\" ? "\"say \\\"hi\\\"\\\\\"" : "\"" + name + "\"";
    EXPECT_EQ(error_text([&] { transcribe::make_transcriber(name, std::nullopt, std::nullopt); }),
              "no transcriber " + quoted + " in this build; compiled: [\"whisper-cli\", \"auto\", \"parakeet\", \"whisper\", \"routed\"]");
  }
}

TEST(EngineFactory, OpenChecksBeforePreparing) {
  test::TempDir dir;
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
  EXPECT_EQ(prepared, 0);
  EXPECT_FALSE(fs::exists(dir / "models"));

  EXPECT_EQ(error_text([&] { transcribe::open_transcriber("whisper-cli", std::nullopt, std::nullopt, {}); }),
            (dir / "missing-cli").string() +
                " is not installed or not on PATH. Install whisper.cpp (on a Mac: brew install whisper-cpp), or "
                "choose the Auto engine in Settings, which needs nothing extra.");

  // With the program there, the model check speaks.
  env.set("ZADODIZEV_WHISPER_CLI", test::whisper_cli().string());
  EXPECT_EQ(error_text([&] { transcribe::open_transcriber("whisper-cli", "base", std::nullopt, {}); }),
            "no Whisper speech model is installed (" + (dir / "models" / "ggml-base.bin").string() +
                " is missing). Fix: open Settings -> Models and download one, or run `quillfen models download "
                "ggml-base`.");
  EXPECT_NE(error_text([&] { transcribe::make_transcriber("whisper-cli", "large", std::nullopt); }).find("\"large\" is not a speech model"),
            std::string::npos);
}

TEST(EngineFactory, WhisperEngineNamesTheModelItWouldUse) {
  test::TempDir dir;
  test::ScopedEnv env({{"ZADODIZEV_WHISPER_CLI", test::whisper_cli().string()},
                       {"ZADODIZEV_MODELS_DIR", dir.path().string()},
                       {"ZADODIZEV_WHISPER_MODEL", std::nullopt}});
  auto engine = transcribe::make_transcriber("whisper", std::nullopt, std::nullopt);
  EXPECT_EQ(engine->name(), "whisper-cli/ggml-base") << "nothing installed yet";
  test::write_file(dir / "ggml-tiny.bin", "x");
  test::write_file(dir / "ggml-small.bin", "x");
  EXPECT_EQ(engine->name(), "whisper-cli/ggml-small");
  EXPECT_EQ(transcribe::make_transcriber("whisper", "turbo", std::nullopt)->name(), "whisper-cli/ggml-large-v3-turbo");
  EXPECT_EQ(transcribe::make_transcriber("whisper", "bad", std::nullopt)->name(), "bad");
  EXPECT_FALSE(engine->wants_file());
  engine->check();
  // An installed multilingual model: prepare downloads nothing.
  engine->prepare([](const transcribe::ModelProgress&) { ADD_FAILURE() << "no download expected"; });
}

TEST(LocalEngineConfig, ParakeetChoice) {
  test::TempDir dir;
  test::ScopedEnv env({{"ZADODIZEV_WHISPER_CLI", (dir / "none").string()}});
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
    env.set("ZADODIZEV_WHISPER_CLI", c.cli ? test::whisper_cli().string() : (dir / "none").string());
    transcribe::LocalEngine e;
    transcribe::local_engine_config(e, c.language, c.force);
    EXPECT_EQ(e.language, c.want_language) << c.language.value_or("none");
    EXPECT_EQ(e.force_parakeet, c.force);
    EXPECT_EQ(e.use_parakeet, c.use_parakeet) << c.language.value_or("none") << " force " << c.force;
  }
  for (std::string yes : {"en", "pt-BR", "UK", "sv_SE", " fr ", "French"}) EXPECT_TRUE(transcribe::parakeet::supports_language(yes)) << yes;
  for (std::string no : {"ja", "zh-CN", "", "eng-x"}) EXPECT_FALSE(transcribe::parakeet::supports_language(no)) << no;
}

}  // namespace
}  // namespace quillfen
