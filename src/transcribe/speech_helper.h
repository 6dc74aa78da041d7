// The platform speech helper (`quillfen-speech`, or `tamb-speech` beside
// the daemon): a program outside the daemon that transcribes with the
// operating system's own recogniser and answers in JSON. It serves only the
// job's provisional first pass; no engine name of the factory reaches it.
//
// Command lines (standard output read whole, standard error discarded,
// standard input, environment and working folder inherited):
//   {program} probe --locale {locale}
//   {program} transcribe {audio file} --locale {locale}
// Each answer is one JSON object on standard output. No time limit applies:
// the helper runs until it exits or this thread's stop flag is raised.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json.h"
#include "platform/process.h"
#include "transcribe/engine.h"

namespace quillfen::transcribe {

// The helper and the locale it is asked for, for one job.
struct SpeechHelper {
  std::filesystem::path program;  // a path, or a bare name found on PATH
  std::string locale;             // "en-US"
};

// The answer to "probe".
struct ProbeOutput {
  bool available = false;             // the locale can be transcribed now
  std::string status;                 // the helper's word for the locale's state
  std::optional<std::string> detail;  // read and not used
};

struct HelperWord {
  double start = 0;
  double end = 0;
  std::string text;
};

struct HelperCue {
  double start = 0;
  double end = 0;
  std::string text;
  std::optional<std::vector<HelperWord>> words;  // absent or null: no word list
};

// The answer to "transcribe".
struct HelperOutput {
  std::string engine;  // the recogniser that ran
  double audio_duration = 0;
  std::vector<HelperCue> cues;
  std::optional<std::string> locale;  // the locale the recogniser used
};

// What a probe run gives back.
struct HelperProbeRun {
  std::string out;
  int exit_code = 0;
};

// ZADODIZEV_SPEECH_HELPER as given (not checked), else quillfen-speech or
// tamb-speech in the daemon's own folder, else the bare name
// "quillfen-speech".
std::filesystem::path find_speech_helper();

// The helper and its locale. With a language (not blank): the first locale
// of the language's candidates that the helper reports available; a probe
// failure (the first one) when none is and a probe failed, else
// NoSpeechModel. Without one: ZADODIZEV_SPEECH_LOCALE as given (even empty),
// else "en-US", and no probe runs.
SpeechHelper speech_helper_setup(const std::optional<std::string>& language);

// Runs a prepared probe command: its standard output and exit code. Waits
// with compute::wait_child, so this thread's stop flag kills the helper
// (JobCancelled). Fails with "speech probe has no stdout" for a command
// whose output is not piped and "speech probe reader stopped" when the
// reader ended abnormally; a read failure wins over a failed wait.
HelperProbeRun run_helper_probe(const process::Options& probe);

// The probe command of `program` for `locale`.
process::Options probe_command(const std::filesystem::path& program, const std::string& locale);

// Whether the helper can transcribe in `locale` now; its exit code is not
// looked at. A probe that cannot run fails under "running {program} — the
// Swift helper is missing from this build", an answer that is no
// ProbeOutput under "the speech helper did not answer with JSON".
bool probe_speech_locale(const std::filesystem::path& program, const std::string& locale);

// The same probe for the helper's locale; a locale that is not available
// fails with the language-pack message naming its status.
void probe_speech_helper(const SpeechHelper& helper);

// Transcribes the input file (decoded audio is refused) with progress 0.02,
// 0.98 and 1.0. Cues of no length are dropped; none left fails with
// "{engine} recognised no speech". The language is the answer's locale,
// else the asked one, normalised.
Transcript run_speech_helper(const SpeechHelper& helper, const AudioInput& input, const RunProgress& progress);

// What the first pass asks of the helper.
struct SpeechHelperRequest {
  std::optional<std::string> language;
  std::filesystem::path audio;
  RunProgress progress;
};

// Setup, probe and run with `stop` as this thread's stop flag, restored on
// every way out.
Transcript speech_helper_job(const process::StopFlag& stop, const SpeechHelperRequest& request);

}  // namespace quillfen::transcribe

namespace quillfen::json {

template <>
struct Shape<transcribe::ProbeOutput> {
  using T = transcribe::ProbeOutput;
  static constexpr std::string_view name = "ProbeOutput";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::tuple{required("available", &T::available), required("status", &T::status),
                                            optional("detail", &T::detail)};
};

template <>
struct Shape<transcribe::HelperWord> {
  using T = transcribe::HelperWord;
  static constexpr std::string_view name = "HelperWord";
  static constexpr bool object_only = true;
  static constexpr auto fields =
      std::tuple{required("start", &T::start), required("end", &T::end), required("text", &T::text)};
};

template <>
struct Shape<transcribe::HelperCue> {
  using T = transcribe::HelperCue;
  static constexpr std::string_view name = "HelperCue";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::tuple{required("start", &T::start), required("end", &T::end),
                                            required("text", &T::text), optional("words", &T::words)};
};

template <>
struct Shape<transcribe::HelperOutput> {
  using T = transcribe::HelperOutput;
  static constexpr std::string_view name = "HelperOutput";
  static constexpr bool object_only = true;
  static constexpr auto fields =
      std::tuple{required("engine", &T::engine), defaulted("audioDuration", &T::audio_duration),
                 defaulted("cues", &T::cues), optional("locale", &T::locale)};
};

}  // namespace quillfen::json
