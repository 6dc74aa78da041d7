// Speech-to-text trials through the dispatcher: the whisper-cli test
// program with its tiny model over spoken audio, real ffmpeg, and the
// refusals of files a trial must not read.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model_control.h"
#include "model_control_compare.h"
#include "platform/process.h"
#include "support/audio.h"
#include "support/speech.h"
#include "support/temp_dir.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
namespace mc = model_control;
using Json = nlohmann::json;

// Sorted because directory_iterator promises no order, and the callers compare the whole list.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// nlohmann::json keeps object keys sorted by default, so the expected lists are alphabetical and
// say nothing about the order in which the report was filled.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// Every test gets a fresh fixture with its own folders, one model and one spoken WAV. The
// operations run in this process, so the settings reach them through real environment variables.
class Trials : public ::testing::Test {
 protected:
  Trials() {
    fs::create_directories(models);
    fs::create_directories(input);
    fs::create_directories(scratch);
    // The only model in the folder, which is why a bare "whisper-cli" is reported as
    // whisper-cli/ggml-base and why asking for ggml-small fails.
    test::make_ggml_model(models / "ggml-base.bin");
    // Six spoken words; the word counts and matchedWords expected below depend on this sentence
    // and change with it.
    test::write_wav(wav, test::speech("hello world, this is a trial"));
    env.set("ZADODIZEV_DATA_DIR", (dir / "data").string());
    env.set("ZADODIZEV_MODELS_DIR", models.string());
    env.set("ZADODIZEV_WHISPER_CLI", test::whisper_cli().string());
    env.set("ZADODIZEV_HF_ENDPOINT", "http://127.0.0.1:9");
    env.set("ZADODIZEV_THREADS", "2");
    // Temporary files of a trial land here, so an empty scratch folder afterwards shows that the
    // trial cleaned up.
    env.set("TMPDIR", scratch.string());
  }
  Json op(std::string_view name, const Json& params) { return mc::run_model_op(nullptr, false, name, params); }
  // Turns a refusal into its code and message. An unexpected success gives {"", "succeeded"},
  // which matches no expected pair, and an exception of another type passes through and fails the
  // test.
  std::pair<std::string, std::string> fails(std::string_view name, const Json& params) {
    try {
      op(name, params);
    } catch (const mc::OpError& e) {
      return {e.code(), e.message()};
    }
    return {"", "succeeded"};
  }

  // Members are built in this order, so dir must come before the paths derived from it. env is
  // declared last and therefore destroyed first, while the folders still exist.
  test::TempDir dir;
  fs::path models = dir / "models";
  fs::path input = dir / "in";
  fs::path scratch = dir / "tmp";
  fs::path wav = input / "ep.wav";
  test::ScopedEnv env;
};

TEST_F(Trials, TranscribesOneFileAndLeavesNothingBehind) {
  const Json report = op("stt.transcribe", {{"file", wav.string()}, {"engine", "whisper-cli"}, {"cues", "true"}});
  EXPECT_EQ(keys_of(report), (std::vector<std::string>{"audioSeconds", "cueCount", "cues", "engine", "language",
                                                       "realtime", "wallSeconds", "wordCount"}));
  EXPECT_EQ(report["engine"], "whisper-cli/ggml-base");
  EXPECT_GT(report["audioSeconds"].get<double>(), 0.5);
  EXPECT_EQ(report["cueCount"], report["cues"].size());
  EXPECT_GE(report["cueCount"].get<int>(), 1);
  EXPECT_EQ(report["wordCount"], 6) << report["cues"];
  EXPECT_TRUE(report["cues"][0].contains("words"));
  // The decoder's WAV went into a folder of the trial's own, which is gone.
  EXPECT_EQ(names_in(input), (std::vector<std::string>{"ep.wav"}));
  EXPECT_TRUE(fs::is_empty(scratch));

  // Values that do not mean yes are no error: "maybe" and the number 2 leave the cues out just as
  // false does. Only true, "true" and "on" are shown here to switch them on.
  for (const Json& flag : {Json("false"), Json("maybe"), Json(2), Json(false)})
    EXPECT_FALSE(op("stt.transcribe", {{"file", wav.string()}, {"engine", "whisper-cli"}, {"cues", flag}}).contains("cues"))
        << flag;
  for (const Json& flag : {Json(true), Json("on")})
    EXPECT_TRUE(op("stt.transcribe", {{"file", wav.string()}, {"engine", "whisper-cli"}, {"cues", flag}}).contains("cues"))
        << flag;
}

TEST_F(Trials, RefusesWhatIsNoAudioFile) {
  test::write_file(input / "notes.txt", "not audio at all\n");
  const fs::path fifo = input / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No engine is named in these calls, and the complaint is still about the file.
  EXPECT_EQ(fails("stt.transcribe", {{"file", input.string()}}),
            (std::pair<std::string, std::string>{"invalid_params", input.string() + " is not a file"}));
  // A FIFO is refused without opening it, so nothing waits on a writer.
  EXPECT_EQ(fails("stt.transcribe", {{"file", fifo.string()}}),
            (std::pair<std::string, std::string>{"invalid_params", fifo.string() + " is not a file"}));
  EXPECT_EQ(fails("stt.transcribe", {{"file", (input / "absent.mp3").string()}}).second,
            (input / "absent.mp3").string() + " is not a file");
  // An explicit empty object: a default-constructed Json would be null, which is a different
  // input.
  EXPECT_EQ(fails("stt.transcribe", Json::object()),
            (std::pair<std::string, std::string>{"invalid_params", "missing parameter file"}));
  // A regular file passes the check that stops folders and FIFOs, so this one gets as far as
  // ffmpeg. The failure still counts as invalid_params. Only the start of the message is compared,
  // as the rest depends on what ffmpeg reports.
  const auto decoding = fails("stt.transcribe", {{"file", (input / "notes.txt").string()}, {"engine", "whisper-cli"}});
  EXPECT_EQ(decoding.first, "invalid_params");
  EXPECT_TRUE(decoding.second.starts_with("decoding " + (input / "notes.txt").string() + ": ffmpeg exited with"))
      << decoding.second;
  EXPECT_TRUE(fs::is_empty(scratch));
  // A name that reads as an ffmpeg option or protocol is still the file.
  fs::copy_file(wav, input / "-i");
  EXPECT_EQ(op("stt.transcribe", {{"file", (input / "-i").string()}, {"engine", "whisper-cli"}})["wordCount"], 6);

  // The part after the colon picks a model. The file is fine here and the model is not installed,
  // so the code is unavailable and not invalid_params.
  const auto engine = fails("stt.transcribe", {{"file", wav.string()}, {"engine", "whisper-cli:ggml-small"}});
  EXPECT_EQ(engine.first, "unavailable");
  EXPECT_TRUE(engine.second.starts_with("whisper-cli: ")) << engine.second;
}

// Both sides use the same engine on the same audio, so the expected result is perfect agreement:
// an error rate of 0, all 6 words matched, and a share of 1.0 within 250 ms.
TEST_F(Trials, ComparesTwoRunsOfOneFile) {
  const Json report = op("stt.compare", {{"file", wav.string()}, {"a", "whisper-cli"}, {"b", "whisper-cli"}});
  EXPECT_EQ(keys_of(report),
            (std::vector<std::string>{"a", "agreement", "b", "file", "gaps", "timing"}));
  EXPECT_EQ(report["agreement"]["werBvsA"], 0.0);
  EXPECT_EQ(report["agreement"]["matchedWords"], 6);
  EXPECT_EQ(report["timing"]["within250ms"], 1.0);
  // Each inner pair starts with a string, so the braces build an object with two keys, not an
  // array of arrays.
  EXPECT_EQ(report["gaps"], (Json{{"missingInA", Json::array()}, {"missingInB", Json::array()}}));
  EXPECT_EQ(report["file"], wav.string());
  EXPECT_EQ(report["a"]["engine"], "whisper-cli/ggml-base");

  // Six words once the comma is ignored. Only the first two occur in the speech, so the test asks
  // for a numeric werA without fixing its value.
  test::write_file(input / "ref.txt", "Hello world, quoted back slash end");
  const Json with_reference = op(
      "stt.compare", {{"file", wav.string()}, {"a", "whisper-cli"}, {"b", "whisper-cli"}, {"reference", (input / "ref.txt").string()}});
  EXPECT_EQ(with_reference["reference"]["words"], 6);
  EXPECT_TRUE(with_reference["reference"]["werA"].is_number());
}

TEST_F(Trials, CompareReadsItsParametersFirstAndTheReferenceLast) {
  // b is missing: refused before the file is even looked at.
  EXPECT_EQ(fails("stt.compare", {{"file", "/nowhere.mp3"}, {"a", "whisper-cli"}}),
            (std::pair<std::string, std::string>{"invalid_params", "missing parameter b"}));
  // In UTF-8 the byte 0xE9 opens a three-byte sequence, and here nothing follows it, so the text
  // is invalid. The temporary stream closes at the end of the statement, so the file is complete
  // before it is read.
  std::ofstream(input / "latin1.txt") << "caf\xe9";
  const fs::path fifo = input / "ref-pipe";
  // Nothing ever writes to this FIFO, so a compare that opened it for a blocking read would hang
  // instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& [reference, reason] : std::vector<std::pair<fs::path, std::string>>{
           {input / "latin1.txt", "stream did not contain valid UTF-8"},
           {fifo, fifo.string() + " is not a regular file"},
       }) {
    EXPECT_EQ(fails("stt.compare", {{"file", wav.string()},
                                     {"a", "whisper-cli"},
                                     {"b", "whisper-cli"},
                                     {"reference", reference.string()}}),
              (std::pair<std::string, std::string>{"invalid_params",
                                                   "reference " + reference.string() + ": " + reason}));
  }
  // Here the reason is the system's own error text; 2 is ENOENT.
  const auto missing = fails("stt.compare", {{"file", wav.string()}, {"a", "whisper-cli"}, {"b", "whisper-cli"},
                                             {"reference", (input / "absent.txt").string()}});
  EXPECT_EQ(missing.second, "reference " + (input / "absent.txt").string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quillfen
