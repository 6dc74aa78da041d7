// The speech-to-text engine interface: every engine sits behind Transcriber,
// returns a Transcript, and is built by name through make_transcriber.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "transcribe/decoded_audio.h"
#include "transcript.h"

namespace quillfen::transcribe {

// What transcribe() runs over: decoded audio (borrowed from the caller) or
// an audio file's path, for engines that read the file themselves.
struct AudioInput {
  std::variant<const DecodedAudio*, std::filesystem::path> value;
  static AudioInput decoded(const DecodedAudio& audio) { return AudioInput{&audio}; }
  static AudioInput file(std::filesystem::path path) { return AudioInput{std::move(path)}; }
  const DecodedAudio* audio() const {
    auto* p = std::get_if<const DecodedAudio*>(&value);
    return p ? *p : nullptr;
  }
};

// What prepare() reports: a model download advanced (fraction when the
// total is known), or a platform language pack is being installed.
struct ModelProgress {
  struct Download {
    std::optional<double> fraction;
  };
  struct LanguagePack {
    std::string locale;
  };
  std::variant<Download, LanguagePack> event;
};

struct Transcript {
  std::vector<Cue> cues;
  std::optional<std::string> language;           // normalised tag, when known
  std::optional<std::string> detected_language;  // only when found by detection
  std::optional<double> language_confidence;     // only when a vote produced it
  double audio_duration = 0;
};

using PrepareProgress = std::function<void(const ModelProgress&)>;
using RunProgress = std::function<void(double)>;

// One engine. Used by one thread at a time; what it learns while running
// (the model its last run used) is what name() reports afterwards.
class Transcriber {
 public:
  virtual ~Transcriber() = default;
  // The label recorded with a job's results.
  virtual std::string name() const = 0;
  // Throws, with a sentence for the owner, when the engine cannot run here.
  virtual void check() const = 0;
  // True when the engine reads the audio file itself.
  virtual bool wants_file() const { return false; }
  // Makes the model files present; may download for minutes.
  virtual void prepare(const PrepareProgress& progress) const = 0;
  // What prepare (or a run) would download before jobs can run, worked out
  // from the files on disk now: one clause per kind of job that lacks files,
  // such as "jobs in a Parakeet language first fetch its 4 files (670 MB)".
  // Empty when nothing is missing or the engine fetches nothing itself.
  virtual std::vector<std::string> fetch_notes() const { return {}; }
  virtual Transcript transcribe(const AudioInput& input, const RunProgress& progress) const = 0;
};

// The record of the "auto", "parakeet" and "whisper" engines.
struct LocalEngine {
  std::string model = "default";
  std::optional<std::string> language;  // normalised; absent when unknown
  bool force_parakeet = false;
  mutable bool use_parakeet = false;
};

// The record of the "whisper-cli" engine.
struct WhisperCli {
  std::string program;
  std::filesystem::path model;
  std::optional<std::string> language;
  unsigned threads = 4;
};

// Builds an engine by its exact name; throws "no transcriber "X" in this
// build; compiled: [...]" for a name this build lacks.
std::unique_ptr<Transcriber> make_transcriber(std::string_view name, const std::optional<std::string>& model,
                                              const std::optional<std::string>& language);

// make_transcriber, then check, then prepare; the first error is thrown and
// the engine destroyed.
std::unique_ptr<Transcriber> open_transcriber(std::string_view name, const std::optional<std::string>& model,
                                              const std::optional<std::string>& language,
                                              const PrepareProgress& progress);

// The "whisper-cli" engine over a filled record, without checks.
std::unique_ptr<Transcriber> whisper_cli_engine(WhisperCli record);

// One download a kind of job waits for: what it is ("its 4 files",
// "ggml-base") and how many bytes.
struct PendingFetch {
  std::string what;
  std::uint64_t bytes = 0;
  bool operator==(const PendingFetch&) const = default;
};

// What the local engines ("auto", "parakeet", "whisper") would fetch, from
// facts about this computer; the clauses of Transcriber::fetch_notes.
struct LocalFetchFacts {
  bool have_cli = false;        // whisper-cli is found
  bool force_parakeet = false;  // unknown languages go to Parakeet too
  bool whisper_only = false;    // the "whisper" engine: every job runs whisper-cli
  bool parakeet_runs = true;    // the recognizer can be reached here
  std::optional<std::string> language;  // the engine's own language, when set
  std::optional<PendingFetch> parakeet;  // missing Parakeet files
  std::optional<PendingFetch> whisper;   // the missing Whisper model of whisper-cli runs
  std::optional<PendingFetch> tiny;      // the missing language-vote model
};
std::vector<std::string> local_fetch_notes(const LocalFetchFacts& facts);

// The same facts gathered from the models folder and the program lookups
// (parakeet_runs is left to the caller).
LocalFetchFacts local_fetch_facts(const LocalEngine& engine);

// The engine names this build has, in their fixed order.
std::vector<std::string> compiled_engines();
// The same as texts report them: ["whisper-cli", "auto", ...].
std::string compiled_engines_text();

// "auto": the engine used when none was chosen.
std::string default_engine();

// Fills the local engine's language, force flag and use_parakeet choice.
void local_engine_config(LocalEngine& engine, const std::optional<std::string>& language, bool force);

// The "this backend wants decoded audio" check every engine of this build
// makes; returns the audio.
const DecodedAudio& require_decoded(const AudioInput& input);

}  // namespace quillfen::transcribe

namespace quillfen::transcribe::parakeet {

// Whether the built-in Parakeet model covers the language (a primary
// subtag or a full tag).
bool supports_language(std::string_view language);

}  // namespace quillfen::transcribe::parakeet
