// Trial transcriptions of an owner's audio file, one engine at a time, and
// the comparison of two engines on one file. Nothing of a trial stays
// behind: no job, no statistics, and the decoder's WAV in a folder of its
// own that goes with the trial.
#include <fmt/format.h>

#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "audio.h"
#include "model_control.h"
#include "model_control_compare.h"
#include "platform/os.h"
#include "transcribe/engine.h"
#include "transcribe/shellout.h"

namespace fs = std::filesystem;

namespace quillfen::model_control {

namespace {

using Json = nlohmann::json;

// Runs speech-to-text engines on an audio file and reports their speed and output, alone or as a
// pair handed to compare_report. A trial checks the file, decodes it in a temporary folder, opens
// the engine and then times the transcription. The OpError code tells the stage that failed:
// "invalid_params" for audio or a reference that cannot be read, "unavailable" for an engine that
// does not open, "failed" for a transcription that breaks off. A comparison runs its two trials in
// turn, each decoding the file anew.
constexpr std::string_view kTrialScratch = "quillfen-trial";

Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// A regular file at the path, links followed; a FIFO or a device is none,
// so that a trial never waits on one.
bool is_regular_file(const std::string& path) {
  // The error_code overload does not throw; a missing or unreachable path yields a status that is
  // not a regular file, hence false.
  std::error_code ec;
  return fs::is_regular_file(fs::status(path, ec));
}

DecodedAudio decode_for_trial(const std::string& file) {
  fs::path scratch;
  try {
    scratch = transcribe::make_temp_dir(kTrialScratch);
  } catch (const std::exception& e) {
    // Failing to make the folder says nothing about the caller's file, so it is not reported as
    // "invalid_params" the way a decoding failure is.
    throw op_failed(e);
  }
  // The destructor removes the folder on return and on a throw alike. It uses the error_code
  // overload because an exception leaving a destructor would end the process.
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } remove{scratch};
  try {
    return audio::decode_to_samples_in(file, scratch);
  } catch (const std::exception& e) {
    throw op_error("invalid_params", fmt::format("decoding {}: {}", file, e.what()));
  }
}

std::optional<std::string> read_reference(const std::optional<std::string>& path) {
  // No path gives nullopt, while an empty file gives an empty string; compare_report leaves out
  // the reference figures for both.
  if (!path) return std::nullopt;
  std::string text;
  try {
    text = os::read_file(*path);
  } catch (const std::exception& e) {
    throw op_error("invalid_params", fmt::format("reference {}: {}", *path, e.what()));
  }
  if (!os::is_valid_utf8(text)) {
    throw op_error("invalid_params", fmt::format("reference {}: stream did not contain valid UTF-8", *path));
  }
  return text;
}

}  // namespace

Trial run_trial_blocking(const std::string& engine, const std::optional<std::string>& model,
                         const std::optional<std::string>& language, const fs::path& file, const DecodedAudio& audio) {
  std::unique_ptr<transcribe::Transcriber> transcriber;
  try {
    transcriber = transcribe::open_transcriber(engine, model, language, [](const transcribe::ModelProgress&) {});
  } catch (const std::exception& e) {
    throw op_error("unavailable", fmt::format("{}: {}", engine, e.what()));
  }
  // The clock starts after the engine is open, so the cost of opening it stays out of wall_seconds
  // and of the realtime figure.
  const auto started = std::chrono::steady_clock::now();
  transcribe::Transcript transcript;
  try {
    // The engine chooses its input: the caller's original file, not the scratch copy, or the
    // samples already decoded.
    const auto input = transcriber->wants_file() ? transcribe::AudioInput::file(file) : transcribe::AudioInput::decoded(audio);
    transcript = transcriber->transcribe(input, [](double) {});
  } catch (const std::exception& e) {
    throw op_error("failed", fmt::format("{}: {}", engine, e.what()));
  }
  Trial trial;
  trial.engine = transcriber->name();
  trial.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  trial.cues = std::move(transcript.cues);
  trial.language = std::move(transcript.language);
  trial.audio_seconds = transcript.audio_duration;
  return trial;
}

Trial run_trial(const std::string& file, const std::string& engine, const std::optional<std::string>& model,
                const std::optional<std::string>& language) {
  if (!is_regular_file(file)) throw op_error("invalid_params", fmt::format("{} is not a file", file));
  const DecodedAudio audio = decode_for_trial(file);
  return run_trial_blocking(engine, model, language, file, audio);
}

Json trial_report(const Trial& trial) {
  // Seconds of audio handled per second of work: 60 s transcribed in 15 s gives 4. A zero wall
  // time reports 0 instead of dividing by it.
  const double realtime = trial.wall_seconds > 0 ? trial.audio_seconds / trial.wall_seconds : 0.0;
  // wordCount goes through timed_words, so it equals the wordsA or wordsB that compare_report
  // gives for the same cues.
  return {{"audioSeconds", finite_or_null(trial.audio_seconds)},
          {"cueCount", trial.cues.size()},
          {"engine", trial.engine},
          {"language", trial.language ? Json(*trial.language) : Json(nullptr)},
          {"realtime", finite_or_null(realtime)},
          {"wallSeconds", finite_or_null(trial.wall_seconds)},
          {"wordCount", timed_words(trial.cues).size()}};
}

Json stt_transcribe(const Json& params) {
  // The parameters are read before the trial starts, so a missing file name is refused before any
  // decoding.
  const std::string file = required_param(params, "file");
  const auto engine = engine_or_routed(optional_param(params, "engine"));
  const auto spec = parse_engine_spec(engine, optional_param(params, "model"));
  const auto language = optional_param(params, "language");
  const bool cues = bool_param(params, "cues") == true;
  const Trial trial = run_trial(file, spec.engine, spec.model, language);
  Json report = trial_report(trial);
  // These are the engine's cues as returned, not the normalised words behind wordCount.
  if (cues) report["cues"] = json::to_value(trial.cues);
  return report;
}

Json stt_compare(const Json& params) {
  const std::string file = required_param(params, "file");
  const auto language = optional_param(params, "language");
  // No separate model is passed for either side, unlike in stt_transcribe, so a model choice has
  // to come from the text of a or b.
  const auto a = parse_engine_spec(required_param(params, "a"), std::nullopt);
  const auto b = parse_engine_spec(required_param(params, "b"), std::nullopt);
  // Running one after the other keeps the two engines from competing for the machine and
  // distorting each other's wall time.
  const Trial first = run_trial(file, a.engine, a.model, language);
  const Trial second = run_trial(file, b.engine, b.model, language);
  const auto reference = read_reference(optional_param(params, "reference"));
  // The order of the arguments ties the report's A and B to the parameters: missingInA lists what
  // engine a missed. The trial reports then join the same object.
  Json report = compare_report(first.cues, second.cues, reference);
  report["a"] = trial_report(first);
  report["b"] = trial_report(second);
  report["file"] = file;
  return report;
}

}  // namespace quillfen::model_control
