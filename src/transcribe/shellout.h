// The whisper-cli engines ("whisper-cli" and "whisper"), and the pieces other
// engines reuse: the WAV writer, the scratch-folder maker, the reading of
// whisper.cpp's full JSON output and the rule that decides a run's language.
#pragma once
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transcribe/engine.h"

namespace quillfen::transcribe {

// A 16-bit PCM mono WAV of the samples (clamped to -1..1, times 32767,
// truncated; NaN as 0).
void write_wav(const std::filesystem::path& path, const DecodedAudio& audio);

// A fresh, empty folder "{prefix}-{pid}-{counter}-XXXXXX" in the temporary
// directory, mode 700, made by mkdtemp: never an existing folder. The
// caller removes it.
std::filesystem::path make_temp_dir(std::string_view prefix);
// The same inside `parent` (which must exist), for scratch that belongs on
// another disk than the temporary directory's.
std::filesystem::path make_temp_dir(std::string_view prefix, const std::filesystem::path& parent);

// The scratch folder prefixes of the engines' runs.
inline constexpr std::string_view kWhisperCliScratch = "doruz";
inline constexpr std::string_view kTranscribeCppScratch = "tavro-tcpp";
inline constexpr std::string_view kLanguageVoteScratch = "tavro-lid";
// The proxy's decode of a cached episode, made in "<work>/proxy".
inline constexpr std::string_view kDecodeScratch = "tavro-decode";

// Removes the scratch folders a daemon that is gone left in `temp_dir` (by
// default the temporary directory make_temp_dir uses): only folders of this
// user named "{prefix}-{pid}-{counter}-XXXXXX" with one of the engines'
// prefixes above, whose pid is not this process and no longer alive. Returns
// what it removed; failures are skipped.
std::vector<std::filesystem::path> remove_orphaned_scratch_dirs(
    const std::optional<std::filesystem::path>& temp_dir = std::nullopt);
// The same in `dir` for the given prefixes only.
std::vector<std::filesystem::path> remove_orphaned_scratch_dirs(const std::filesystem::path& dir,
                                                                std::initializer_list<std::string_view> prefixes);

// A scratch folder removed, with its contents, when the holder goes out of
// scope on any path.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix) : path_(make_temp_dir(prefix)) {}
  ScratchDir(std::string_view prefix, const std::filesystem::path& parent) : path_(make_temp_dir(prefix, parent)) {}
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quillfen::transcribe

namespace quillfen::transcribe::shellout {

// The "whisper-cli" record for a model setting ("default", a file, a size
// name); throws the model setting's refusal.
WhisperCli whisper_cli_settings(std::string_view model);
// ZADODIZEV_THREADS as an unsigned number (a leading "+" allowed), else the
// processor count, else 4.
unsigned thread_count();
// "whisper-cli/" and the model's file stem, or "whisper-cli/unknown".
std::string whisper_cli_name(const WhisperCli& record);
// The program must be found and the model present.
void whisper_cli_check(const WhisperCli& record);

// The "whisper" engine.
std::string whisper_label(const LocalEngine& engine);
std::string whisper_engine_name(const LocalEngine& engine);
void whisper_check();
WhisperCli resolve_whisper_model(const LocalEngine& engine, const PrepareProgress* progress);
void whisper_prepare(const LocalEngine& engine, const PrepareProgress& progress);
Transcript transcribe_whisper(const LocalEngine& engine, const AudioInput& input, const RunProgress& progress);

// The marks a run reports before and after the program; its own progress
// lines fall between them.
inline constexpr double kRunStartProgress = 0.05;
inline constexpr double kRunEndProgress = 0.95;

// The percentage of a progress line the program prints on standard error
// with "-pp" ("whisper_print_progress_callback: progress =  45%"), or none
// for any other line.
std::optional<int> parse_progress_line(std::string_view line);
// A percentage of the program's work as the run's progress: 0..100
// (clamped) mapped onto kRunStartProgress..kRunEndProgress.
double run_progress(int percent);

// One run of whisper-cli over decoded audio, in its own scratch folder; the
// program's progress lines are published through `progress` as they come.
Transcript run_whisper_cli(const WhisperCli& record, const AudioInput& input, const RunProgress& progress);

// The command line of a run (without the program).
std::vector<std::string> whisper_cli_args(const WhisperCli& record, const std::filesystem::path& wav,
                                          const std::filesystem::path& out_base);

// whisper.cpp's full JSON output, read as bytes: token texts may hold raw
// control bytes and split UTF-8 characters. Tokens are joined into words
// before anything still ill-formed becomes U+FFFD.
std::vector<Cue> parse_whisper_json(std::string_view text);
// "HH:MM:SS,mmm" in seconds.
double parse_timestamp(std::string_view text);
// "result"."language" normalised, or none (also for unparsable text).
std::optional<std::string> parse_whisper_language(std::string_view text);

std::optional<std::string> choose_language(const std::optional<std::string>& fixed,
                                           const std::optional<std::string>& voted,
                                           const std::optional<std::string>& reported);
std::optional<std::string> language_for_model(const std::optional<std::string>& language,
                                              const std::filesystem::path& model);
bool is_english_only_model(const std::filesystem::path& model);

}  // namespace quillfen::transcribe::shellout
