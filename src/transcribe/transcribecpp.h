// The transcribe.cpp helper engine: catalog models of the "transcribe.cpp"
// runtime run in the helper program quillfen-transcribe, started once per
// transcription on a WAV file and read back as line-oriented text. Built
// only for routes of the routed engine (engine_for_model), never by name.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model_registry.h"
#include "transcribe/engine.h"

namespace quillfen::transcribe {

// The engine record.
struct TranscribeCpp {
  std::string model_id;                          // the route model's id; names the engine
  model_registry::ModelEntry model;              // the route's catalog model
  std::optional<std::filesystem::path> program;  // absent when the helper is not installed
  std::optional<std::string> language;           // normalised; absent when none or not a language
  unsigned threads = 4;
  std::filesystem::path models;                  // the models folder the model's files live in
};

}  // namespace quillfen::transcribe

namespace quillfen::transcribe::transcribecpp {

// The owner's sentence when the helper is missing on a route.
extern const std::string_view kNotInstalled;

// The record for a route model; never fails (a missing helper or language
// shows in check). The first form takes the models folder from models_dir.
TranscribeCpp helper_settings(const model_registry::ModelEntry& model, const std::optional<std::string>& language);
TranscribeCpp helper_settings(const model_registry::ModelEntry& model, const std::optional<std::string>& language,
                              std::filesystem::path models);

// "transcribe-cpp/{model id}".
std::string engine_name(const TranscribeCpp& record);
// The helper must be installed and the language known (in that order).
void check(const TranscribeCpp& record);
// Downloads the model's files when missing, forwarding the fractions.
void prepare(const TranscribeCpp& record, const PrepareProgress& progress);
// One run of the helper over decoded audio, in its own scratch folder that
// is removed on every path. Cancellable through the thread's stop flag.
Transcript run_transcribecpp(const TranscribeCpp& record, const AudioInput& input, const RunProgress& progress);

// The boxed engine, without checks.
std::unique_ptr<Transcriber> make_engine(TranscribeCpp record);

// What the routed engine builds for a "transcribe.cpp" route: the record,
// the two refusals of check, prepare with `progress`, then the engine.
std::unique_ptr<Transcriber> engine_for_model(const model_registry::ModelEntry& model,
                                              const std::optional<std::string>& language,
                                              const std::filesystem::path& models, const PrepareProgress& progress);

// The helper's command line (without the program).
std::vector<std::string> helper_args(const TranscribeCpp& record, const std::filesystem::path& wav);

// The cues of the helper's standard output; throws "transcribe.cpp
// reported {line}" or "transcribe.cpp printed no transcript".
std::vector<Cue> parse_helper_output(std::string_view out, const std::optional<std::string>& language);

// Cues grown from timed words; `separator` joins their texts.
std::vector<Cue> cues_from_words(std::vector<Word> words, std::string_view separator);

}  // namespace quillfen::transcribe::transcribecpp
