// `quillfen bench-stt`, run as the owner runs it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "errors.h"
#include "platform/process.h"
#include "support/stand_in.h"
#include "support/speech.h"
#include "support/temp_dir.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;

struct Bench {
  test::TempDir dir;
  test::TempDir tmp;
  fs::path models = dir / "models";
  fs::path wav = dir / "a.wav";
  fs::path out = dir / "o.json";
  fs::path program = QUILLFEN_BINARY;
  std::map<std::string, std::string> env;

  Bench() {
    fs::create_directories(models);
    process::Options o;
    o.program = "ffmpeg";
    o.args = {"-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=5", "-ar", "16000", "-ac",
              "1", wav.string()};
    if (!process::run(o).success()) throw std::runtime_error("ffmpeg could not make the fixture");
    env = {{"ZADODIZEV_DATA_DIR", (dir / "data").string()},
           {"ZADODIZEV_MODELS_DIR", models.string()},
           {"ZADODIZEV_WHISPER_CLI", test::whisper_cli().string()},
           {"ZADODIZEV_THREADS", "2"},
           {"TMPDIR", tmp.path().string()}};
  }

  process::Result run(const std::vector<std::string>& extra) {
    process::Options o;
    o.program = program;
    o.args = {"bench-stt", wav.string(), "--output", out.string()};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.env = env;
    o.timeout = std::chrono::seconds(120);
    return process::run(o);
  }

  std::string last_line(const std::string& text) {
    std::string t = text;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    auto nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
  }
};

TEST(BenchStt, AnEngineThisBuildLacks) {
  Bench b;
  auto r = b.run({"--engine", "Auto"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("no transcriber \"Auto\" in this build; compiled: [\"whisper-cli\", \"auto\", \"parakeet\", \"whisper\", \"routed\"]"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(b.out));
}

TEST(BenchStt, RoutedEngineRefusesALanguageNoModelHereServes) {
  Bench b;
  auto r = b.run({"--engine", "nosuch"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(R"(no transcriber "nosuch" in this build; compiled: ["whisper-cli", "auto", "parakeet", "whisper", "routed"])"),
            std::string::npos)
      << r.err;

  // Without whisper-cli no model of the "en" row runs here, although the
  // "*" row exists; nothing is fetched.
  test::StandIn hub;
  hub.start();
  b.env["ZADODIZEV_WHISPER_CLI"] = (b.dir / "no-whisper-cli").string();
  b.env["ZADODIZEV_HF_ENDPOINT"] = hub.url();
  r = b.run({"--engine", "routed", "--language", "en"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(UnsupportedLanguage("en").what()), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("English (en)"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(b.out));
  EXPECT_TRUE(hub.requests().empty());
}

TEST(BenchStt, TranscribesWithTheRealProgram) {
  Bench b;
  test::make_ggml_model(b.models / "ggml-base.bin");
  auto r = b.run({"--engine", "whisper-cli", "--model", (b.models / "ggml-base.bin").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string line = b.last_line(r.out);
  EXPECT_EQ(line.rfind("whisper-cli/ggml-base: 5.0s audio in ", 0), 0u) << line;
  EXPECT_EQ(line.substr(line.size() - b.out.string().size() - 5), "s -> " + b.out.string()) << line;

  const std::string text = test::read_file(b.out);
  EXPECT_NE(text.back(), '\n');
  auto doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc["engine"], "whisper-cli/ggml-base");
  EXPECT_TRUE(doc["languageHint"].is_null());
  EXPECT_EQ(doc["audioSeconds"], 5.0);
  EXPECT_TRUE(doc["wallSeconds"].is_number());

  // The program's own segments for the same WAV, run by hand.
  process::Options o;
  o.program = test::whisper_cli();
  o.args = {"-m", (b.models / "ggml-base.bin").string(), "-f", b.wav.string(), "-ojf", "-of",
            (b.dir / "own").string(), "-t", "2", "-np", "-l", "auto"};
  ASSERT_TRUE(process::run(o).success());
  const std::string own = test::read_file(b.dir / "own.json");
  ASSERT_EQ(doc["cues"].size(), 1u);
  const auto& cue = doc["cues"][0];
  // The segment's text (valid UTF-8 at segment level) and its times.
  EXPECT_NE(own.find("\"text\": \" Hello world, \xe4\xb8\xad\xe6\x96\x87 \\\"quoted\\\" back\\\\slash end.\""),
            std::string::npos);
  EXPECT_EQ(cue["text"], "Hello world, \xe4\xb8\xad\xe6\x96\x87 \"quoted\" back\\slash end.");
  EXPECT_NE(own.find("\"from\": \"00:00:00,000\",\n\t\t\t\t\"to\": \"00:00:30,000\""), std::string::npos);
  EXPECT_EQ(cue["start"], 0.0);
  EXPECT_EQ(cue["end"], 30.0);
  std::vector<std::string> words;
  for (const auto& w : cue["words"]) words.push_back(w["text"]);
  EXPECT_EQ(words, (std::vector<std::string>{"Hello", "world,", "\xe4\xb8\xad\xe6\x96\x87", "\"quoted\"",
                                             "back\\slash", "end."}));
  EXPECT_TRUE(fs::is_empty(b.tmp.path())) << "no scratch folder is left";
}

TEST(BenchStt, BadInputWritesNothingAndLeavesNothing) {
  Bench b;
  test::make_ggml_model(b.models / "ggml-base.bin");
  const auto scripted = test::write_script(b.dir / "empty-cli", "exit 0");
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{{"ZADODIZEV_WHISPER_CLI", "/x"}},
       {"--engine", "whisper-cli"},
       "/x is not installed or not on PATH. Install whisper.cpp"},
      {{{"ZADODIZEV_MODELS_DIR", (b.dir / "empty").string()}},
       {"--engine", "whisper-cli", "--model", "large-v3"},
       "no Whisper speech model is installed ("},
      {{}, {"--engine", "whisper-cli", "--model", "large-v3"}, "the speech model "},
      {{{"ZADODIZEV_WHISPER_CLI", scripted.string()}}, {"--engine", "whisper-cli"}, "whisper-cli produced no JSON"},
      {{}, {"--engine", "whisper-cli", "--model", "ggml-base.bin", "--language", "en"}, ""},
  };
  for (const auto& c : cases) {
    auto saved = b.env;
    for (const auto& [k, v] : c.env) b.env[k] = v;
    if (c.error.empty()) {
      // The output in a folder that does not exist: the bare file-system
      // error, after the transcription ran.
      b.out = b.dir / "no-such-folder" / "o.json";
    }
    auto r = b.run(c.args);
    b.env = saved;
    EXPECT_EQ(r.exit_code, 1) << c.error;
    EXPECT_NE(r.err.find(c.error.empty() ? "Error: No such file or directory (os error 2)" : c.error),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(b.out));
    EXPECT_TRUE(fs::is_empty(b.tmp.path())) << c.error;
    b.out = b.dir / "o.json";
  }
}

// The daemon as installed in `folder`: it looks for the speech library in
// lib/ beside itself first. A hard link keeps the program's own path there.
fs::path install_daemon(const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path program = folder / "quillfen";
  std::error_code ec;
  fs::create_hard_link(QUILLFEN_BINARY, program, ec);
  if (ec) fs::copy_file(QUILLFEN_BINARY, program);
  return program;
}

TEST(BenchStt, ParakeetHandsALanguageItLacksToWhisperCli) {
  Bench b;
  test::make_ggml_model(b.models / "ggml-base.bin");
  auto r = b.run({"--engine", "parakeet", "--language", "ja"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto doc = nlohmann::json::parse(test::read_file(b.out));
  EXPECT_EQ(doc["engine"], "whisper-cli/ggml-base");
  EXPECT_FALSE(fs::exists(b.models / "parakeet-tdt-0.6b-v3-int8")) << "nothing of Parakeet is fetched";
}

TEST(BenchStt, ParakeetAloneRefusesWhatItCannotRun) {
  Bench b;
  b.env["ZADODIZEV_WHISPER_CLI"] = "/nonexistent";
  // A language Parakeet does not cover, with no whisper-cli to hand it to.
  auto ja = b.run({"--engine", "parakeet", "--language", "ja"});
  EXPECT_EQ(ja.exit_code, 1);
  EXPECT_NE(ja.err.find("cannot transcribe Japanese (ja) with its built-in speech engine"), std::string::npos)
      << ja.err;
  EXPECT_FALSE(fs::exists(b.out));

  // No speech library beside the program, or one of another release.
  const fs::path bare = install_daemon(b.dir / "bare");
  const fs::path other = install_daemon(b.dir / "other");
  fs::create_directories(other.parent_path() / "lib");
  fs::copy_file(QUILLFEN_OTHER_SHERPA, other.parent_path() / "lib" / "libsherpa-onnx-c-api.so");
  const struct {
    fs::path program;
    std::string cause;
  } cases[] = {
      {bare, "sherpa-onnx is not available: libsherpa-onnx-c-api.so: cannot open shared object file"},
      {other, "sherpa-onnx 1.13.8 at " + (other.parent_path() / "lib" / "libsherpa-onnx-c-api.so").string() +
                  " is not the supported 2.0.3"},
  };
  for (const auto& c : cases) {
    b.program = c.program;
    auto r = b.run({"--engine", "parakeet", "--language", "en"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("Error: could not initialize sherpa-onnx Parakeet\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(b.out));
    EXPECT_FALSE(fs::exists(b.models / "parakeet-tdt-0.6b-v3-int8")) << "nothing is fetched";
  }
}

}  // namespace
}  // namespace quillfen
