// The local engine of "auto" and "parakeet": Parakeet in process for the
// languages it covers, whisper-cli for the rest and when Parakeet fails.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transcribe/engine.h"

namespace quillfen::transcribe::parakeet {

inline constexpr std::string_view kModelId = "parakeet-tdt-0.6b-v3-int8";
inline constexpr size_t kChunkSamples = 480000;  // 30 s at 16 kHz

// One offline recognizer, alive for one run: each call decodes one chunk
// and returns the recognizer's result document (JSON text).
class Recognizer {
 public:
  virtual ~Recognizer() = default;
  virtual std::string decode(std::span<const float> samples) = 0;
};

// Builds a recognizer from the model folder; throws when it cannot.
using RecognizerMaker = std::function<std::unique_ptr<Recognizer>(const std::filesystem::path& folder)>;

// The engine's recognizer: loads the speech library (failing with "could not
// initialize sherpa-onnx Parakeet" over the cause, as it does when the build
// has no digests to check the model files with), then makes sure the model
// files in `folder` are present and pass their digests (download errors pass
// through unchanged), then opens them.
std::unique_ptr<Recognizer> make_builtin_recognizer(const std::filesystem::path& folder);

// A recognizer on the model files in `folder` as they are. The library can
// end the whole process on a damaged file, so callers pass only files they
// trust. Throws "could not initialize sherpa-onnx Parakeet" over the cause.
std::unique_ptr<Recognizer> open_recognizer(const std::filesystem::path& folder);

// Whether the speech library loads here (the right release); loads it.
bool recognizer_available();

// What the engine reads of one chunk's result document.
struct ChunkResult {
  std::string text;
  std::vector<std::string> tokens;
  std::optional<std::vector<float>> timestamps;
  std::optional<std::vector<float>> durations;
};

// Throws "Parakeet returned no result for chunk {index}" over the reader's
// error for a document it cannot read.
ChunkResult read_result(std::string_view json, size_t index);

// The chunk's timed words, times in seconds from the start of the audio;
// the chunk starts at `offset` and lasts `length` seconds.
std::vector<Word> chunk_words(const ChunkResult& result, double offset, double length);

// Groups one chunk's words into cues.
std::vector<Cue> group_cues(const std::vector<Word>& words);

// One cue from a non-empty list of words.
Cue make_cue(const std::vector<Word>& words);

// Decodes the audio chunk by chunk with a recognizer from `maker`.
Transcript run_parakeet(const std::filesystem::path& folder, const AudioInput& input, const RunProgress& progress,
                        const RecognizerMaker& maker);

// The "auto"/"parakeet" engine; `maker` stands in for the built-in
// recognizer when given.
std::unique_ptr<Transcriber> make_local_engine(LocalEngine engine, RecognizerMaker maker = {});

}  // namespace quillfen::transcribe::parakeet
