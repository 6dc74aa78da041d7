/*
 * Runs an external speech program, first to ask whether a locale can be used and then to
 * transcribe a file, and turns its JSON answers into plain records. Setup settles the program and
 * the locale, the probe turns an unavailable locale into an error, and the run converts cues and
 * settles the language. Both kinds of child process go through one routine that waits, collects
 * standard output and ranks the possible failures. The job function chains the three steps with
 * the caller's stop flag in force.
 */
#include "transcribe/speech_helper.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include <fmt/format.h>

#include "compute.h"
#include "errors.h"
#include "language.h"
#include "models.h"
#include "platform/error.h"
#include "platform/log.h"
#include "platform/os.h"

namespace quillfen::transcribe {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultHelper = "quillfen-speech";
constexpr std::string_view kFallbackHelper = "tamb-speech";

std::string trimmed(std::string_view s) {
  // std::isspace is undefined for negative values, so a byte above 0x7F, as in UTF-8 text, has to
  // pass through unsigned char first.
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Runs the command with its standard output read whole: the bytes and the
// exit code. `no_stdout` and `reader_stopped` are the texts of the two
// failures that name the caller.
HelperProbeRun run_reading_stdout(const process::Options& command, std::string_view no_stdout,
                                  std::string_view reader_stopped, const std::string& start_context) {
  // Inherited output leaves nothing here to read, so such a command is refused before a process
  // exists.
  if (command.inherit_output) throw Error(std::string(no_stdout));
  // The optional lets the child be built inside the lambda below and outlive it. An empty context
  // means the caller wraps the failure itself, as probe() does.
  std::optional<process::Child> started;
  if (start_context.empty()) {
    started.emplace(process::spawn(command));
  } else {
    with_context(start_context, [&] { started.emplace(process::spawn(command)); });
  }
  process::Child& child = *started;

  int code = 0;
  // A failed wait is kept, not thrown at once, because the reader's state must be looked at first.
  // An aborted reader is reported before a read error, and a read error before the wait failure.
  // The exit code is only handed back; each caller decides what it means.
  std::exception_ptr wait_failure;
  try {
    code = compute::wait_child(child);
  } catch (...) {
    wait_failure = std::current_exception();
    // The reader is collected only from a reaped child.
    try {
      // Errors of this cleanup are swallowed so that they cannot replace the wait failure saved
      // above.
      child.kill();
      child.wait();
    } catch (...) {
    }
  }
  const process::Child::ReaderEnd end = child.out_reader_end();
  if (end.aborted) throw Error(std::string(reader_stopped));
  if (end.read_errno != 0) throw os_error("reading the speech helper's output", end.read_errno);
  if (wait_failure) std::rethrow_exception(wait_failure);
  return HelperProbeRun{child.out(), code};
}

std::string missing_helper_context(const fs::path& program) {
  return fmt::format("running {} \u2014 the Swift helper is missing from this build", program.string());
}

ProbeOutput probe(const fs::path& program, const std::string& locale) {
  // Running and parsing carry separate contexts, so a helper that cannot start reads differently
  // from one that answers with something else than the expected JSON.
  HelperProbeRun run =
      with_context(missing_helper_context(program), [&] { return run_helper_probe(probe_command(program, locale)); });
  // The exit code is not looked at: the answer is what counts.
  return with_context("the speech helper did not answer with JSON",
                      [&] { return json::read<ProbeOutput>(run.out); });
}

}  // namespace

fs::path find_speech_helper() {
  if (auto program = os::env_var("ZADODIZEV_SPEECH_HELPER")) return fs::path(*program);
  if (auto folder = models::daemon_folder()) {
    for (std::string_view name : {kDefaultHelper, kFallbackHelper}) {
      std::error_code ec;
      const fs::path candidate = *folder / std::string(name);
      // symlink_status looks at the link itself, so a link counts as present whatever it points
      // to. With the error code overload a failed lookup does not throw; it counts as absent and
      // the next name is tried.
      if (fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    }
  }
  return fs::path(std::string(kDefaultHelper));
}

SpeechHelper speech_helper_setup(const std::optional<std::string>& language) {
  SpeechHelper helper;
  helper.program = find_speech_helper();
  // Trimming comes before the empty test, so a language of "  " is handled like no language at
  // all.
  const std::string wanted = language ? trimmed(*language) : std::string();
  if (wanted.empty()) {
    helper.locale = os::env_var("ZADODIZEV_SPEECH_LOCALE").value_or("en-US");
    return helper;
  }
  LocaleProber prober = speech_helper_prober(helper.program);
  try {
    helper.locale = expand_language_to_locales(wanted, prober);
  } catch (const NoSpeechModel&) {
    // When a probe itself broke, "no model" would hide the real cause, so the first recorded
    // failure is thrown in its place.
    if (prober.first_failure) std::rethrow_exception(prober.first_failure);
    throw;
  }
  return helper;
}

process::Options probe_command(const fs::path& program, const std::string& locale) {
  process::Options opts;
  opts.program = program;
  opts.args = {"probe", "--locale", locale};
  opts.discard_stderr = true;
  return opts;
}

HelperProbeRun run_helper_probe(const process::Options& probe) {
  return run_reading_stdout(probe, "speech probe has no stdout", "speech probe reader stopped", {});
}

bool probe_speech_locale(const fs::path& program, const std::string& locale) {
  return probe(program, locale).available;
}

// Setup runs no probe when no language was given, so this is where an unusable default locale is
// caught before the transcription starts.
void probe_speech_helper(const SpeechHelper& helper) {
  const ProbeOutput answer = probe(helper.program, helper.locale);
  if (answer.available) return;
  throw Error(fmt::format(
      "the Apple speech language pack for {} is not installed ({}). Fix: open Settings -> Models and download it, "
      "or run `quillfen models download apple-speech:{}`.",
      helper.locale, answer.status, helper.locale));
}

Transcript run_speech_helper(const SpeechHelper& helper, const AudioInput& input, const RunProgress& progress) {
  const auto* file = std::get_if<fs::path>(&input.value);
  if (!file) throw Error("this backend wants a file, got decoded audio");
  // The progress callback may be empty, and calling an empty std::function would throw.
  auto report = [&](double x) {
    if (progress) progress(x);
  };
  report(0.02);

  process::Options command;
  command.program = helper.program;
  command.args = {"transcribe", file->string(), "--locale", helper.locale};
  command.discard_stderr = true;
  const HelperProbeRun run = run_reading_stdout(command, "speech stdout missing", "speech output reader stopped",
                                                fmt::format("running {}", helper.program.string()));
  // Unlike in a probe, the exit code counts here. It is tested before parsing so that a failed run
  // is reported as such and not as bad JSON.
  if (run.exit_code != 0) throw Error(fmt::format("{} exited with {}", helper.program.string(), run.exit_code));
  HelperOutput answer =
      with_context("the speech helper did not answer with JSON", [&] { return json::read<HelperOutput>(run.out); });
  report(0.98);

  Transcript transcript;
  for (HelperCue& c : answer.cues) {
    // Cues of zero or negative length are dropped: 3.2 to 3.2 goes, 3.2 to 3.5 stays.
    if (!(c.end > c.start)) continue;
    Cue cue;
    cue.start = c.start;
    cue.end = c.end;
    cue.text = std::move(c.text);
    // Without a word list cue.words stays unset, which is not the same as an empty list.
    if (c.words) {
      std::vector<Word> words;
      words.reserve(c.words->size());
      for (HelperWord& w : *c.words) words.push_back(Word{w.start, w.end, std::move(w.text)});
      cue.words = std::move(words);
    }
    transcript.cues.push_back(std::move(cue));
  }
  if (transcript.cues.empty()) throw Error(fmt::format("{} recognised no speech", answer.engine));
  report(1.0);

  std::optional<std::string> language;
  // An answer without a locale, or with one that cannot be normalised, falls back to the locale
  // asked for. If that fails too, the transcript has no language.
  if (answer.locale) language = normalize_language_tag(*answer.locale);
  if (!language) language = normalize_language_tag(helper.locale);
  transcript.language = std::move(language);
  transcript.audio_duration = answer.audio_duration;
  return transcript;
}

Transcript speech_helper_job(const process::StopFlag& stop, const SpeechHelperRequest& request) {
  // The scope opens before setup because setup may already run probes, and those waits must be
  // cancellable too.
  compute::StopScope scope(stop);
  try {
    const SpeechHelper helper = speech_helper_setup(request.language);
    probe_speech_helper(helper);
    return run_speech_helper(helper, AudioInput::file(request.audio), request.progress);
  } catch (const std::exception& e) {
    log::debug("quillfen::transcribe", "speech helper failed", {{"err", e.what()}});
    // A bare throw passes on the same exception object, so callers can still catch it by its exact
    // type.
    throw;
  }
}

}  // namespace quillfen::transcribe
