// Speaker diarization: the two model presets and their files, the run that
// tells the voices of one episode apart over 30-minute chunks, and the
// voiceprints of the speakers it finds.
//
// The run drives two library objects through small interfaces (a segmenter
// that diarizes one chunk, an embedding extractor that turns samples into a
// vector), so the algorithm around them runs without any model.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "speakers/turns.h"
#include "transcribe/decoded_audio.h"

namespace quillfen::speakers::diarize {

using AudioSamples = DecodedAudio;
using Clock = std::chrono::steady_clock;

// ===========================================================================
// Presets

struct PresetModelFile {
  std::string_view repo;
  std::string_view revision;
  std::string_view file;
  std::string_view sha256;
  std::string_view licence;
  std::uint64_t size = 0;
};

struct DiarizationPreset {
  std::string_view id;
  std::string_view title;
  PresetModelFile segmentation;
  PresetModelFile embedding;
  float clustering_threshold = 0;
  float merge_threshold = 0;
  float window_shift = 0;
  float identify_threshold = 0;
  float unsure_threshold = 0;
};

// The hub account both model repositories are published under.
inline constexpr std::string_view kModelOwner = "csukuangfj";
// "<owner>/sherpa-onnx-pyannote-segmentation-3-0": files of this repository
// get a "pyannote-segmentation-3.0-" prefix on disk.
extern const std::string_view kSegmentationRepo;

// The presets in table order, the built-in two unless `preset_table` was
// given other rows.
std::span<const DiarizationPreset> presets();
// The table presets() and find_preset() read. A seam for test programs,
// which set it before main to add presets over their own model files; the
// daemon never changes it.
extern std::span<const DiarizationPreset> preset_table;
// The preset with exactly this id (case-sensitive), or none.
const DiarizationPreset* find_preset(std::string_view id);

// <models>/diarization/<local name>. Touches no file.
std::filesystem::path model_files(const std::filesystem::path& models, const PresetModelFile& file);

// One file the download service is asked to make present and verified.
struct PinnedFile {
  std::filesystem::path path;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
};

using DownloadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Segmentation first; URLs "<hub>/<repo>/resolve/<revision>/<file>".
std::vector<PinnedFile> pinned_files(const DiarizationPreset& preset, const std::filesystem::path& models,
                                     std::string_view hub);

struct ModelPaths {
  std::filesystem::path segmentation;
  std::filesystem::path embedding;
};

// Makes both files present and verified (downloading what is missing or
// damaged under the id "diarization:<id>") and returns their paths. Blocks.
// A failure's top line is "preparing the diarization model <id>".
ModelPaths prepare_models(const DiarizationPreset& preset, const std::filesystem::path& models,
                          const DownloadProgress& progress);

// ===========================================================================
// The library behind the run

// One diarized segment as the library reports it; untrusted.
struct LibrarySegment {
  float start = 0;
  float end = 0;
  std::int32_t speaker = 0;
};

struct ChunkDiarization {
  std::vector<LibrarySegment> segments;  // sorted by start
  std::int32_t speakers = 0;             // as the library counts them
};

// One diarization object. Used from one thread.
class Segmenter {
 public:
  virtual ~Segmenter() = default;
  // None when the library gives no result.
  virtual std::optional<ChunkDiarization> process(std::span<const float> samples) = 0;
};

// One speaker-embedding extractor. Used from one thread.
class EmbeddingExtractor {
 public:
  virtual ~EmbeddingExtractor() = default;
  virtual std::int32_t dimension() const = 0;
  // The raw vector for 16 kHz samples, or none when the stream is not ready
  // or no embedding comes out.
  virtual std::optional<std::vector<float>> compute(std::span<const float> samples, std::uint32_t sample_rate) = 0;
};

struct SegmenterConfig {
  std::filesystem::path segmentation;
  std::filesystem::path embedding;
  float window_shift = 0.1f;
  std::uint32_t threads = 1;
  std::int32_t clusters = -1;  // -1: by threshold
  float threshold = 0.7f;
};

// Makers of the two objects; a null result means the models did not load.
struct Backend {
  std::function<std::unique_ptr<Segmenter>(const SegmenterConfig&)> segmenter;
  std::function<std::unique_ptr<EmbeddingExtractor>(const std::filesystem::path& model, std::uint32_t threads)>
      extractor;
};

// The sherpa-onnx objects. Loading the library fails the maker with the
// loader's error.
Backend sherpa_backend();

// ===========================================================================
// The run

struct DiarizeOptions {
  std::optional<std::uint32_t> speakers;  // fixed count: no voiceprint merge
  std::optional<float> threshold;
  std::optional<float> merge;
  std::optional<float> shift;
  std::optional<Clock::time_point> deadline;
  std::uint32_t threads = 1;
};

struct DiarizationResult {
  std::vector<SpeakerTurn> turns;  // by start, speakers 0..n-1 by first appearance
  std::vector<std::optional<std::vector<float>>> embeddings;  // per speaker
  std::vector<float> consistency;                              // per speaker
  std::string model;                                           // the preset id
  double seconds = 0;
};

// Blocking. Fails on a rate other than 16 kHz, a shift outside (0, 1],
// models that do not load, a chunk without result and a passed deadline;
// never with a partial result.
DiarizationResult diarize(const AudioSamples& audio, const DiarizationPreset& preset,
                          const std::filesystem::path& models, const DiarizeOptions& options,
                          const Backend& backend);
DiarizationResult diarize(const AudioSamples& audio, const DiarizationPreset& preset,
                          const std::filesystem::path& models, const DiarizeOptions& options);

// Stable sort by start, speakers renumbered by first appearance, a turn
// joined to the previous one of its speaker when it starts less than 0.5 s
// after that one's end.
std::vector<SpeakerTurn> renumber_by_first_appearance(std::vector<SpeakerTurn> turns);
// Speakers with less than max(0.25 % of all speech, 6 s) hand their turns to
// the kept speaker nearest each turn's midpoint; then renumbers.
std::vector<SpeakerTurn> tidy_speakers(std::vector<SpeakerTurn> turns);
std::vector<SpeakerTurn> kept_turns(const std::vector<SpeakerTurn>& turns, const std::vector<bool>& kept);
std::vector<SpeakerTurn> reassign_short_speakers(std::vector<SpeakerTurn> turns, const std::vector<bool>& kept);

// ===========================================================================
// Voiceprints

struct WindowEmbedding {
  std::vector<float> embedding;  // unit length
  double weight = 0;             // the window's nominal seconds
};

struct SpeakerVoiceprint {
  std::optional<std::vector<float>> embedding;  // unit length
  float consistency = 0;
  bool operator==(const SpeakerVoiceprint&) const = default;
};

using Window = std::pair<double, double>;

// Each turn of `speaker` trimmed by 0.25 s at both ends, kept when at least
// 1.5 s remain; in turn order.
std::vector<Window> speech_windows(const std::vector<SpeakerTurn>& turns, std::uint32_t speaker);
// The speaker's windows cut into pieces of at most 10 s from its longest
// turns first, stopping once 120 s are taken (the last piece may overshoot).
std::vector<Window> embedding_windows(const std::vector<SpeakerTurn>& turns, std::uint32_t speaker);
std::optional<WindowEmbedding> compute_embedding(EmbeddingExtractor& extractor, const AudioSamples& audio,
                                                 const Window& window);
std::vector<WindowEmbedding> window_embeddings(const std::vector<Window>& windows, EmbeddingExtractor& extractor,
                                               const AudioSamples& audio);
std::vector<float> to_f32(const std::vector<double>& values);

// Fails only with "diarization time budget exceeded" when the deadline has
// passed before the speaker is begun.
SpeakerVoiceprint speaker_voiceprint(std::uint32_t speaker, const std::vector<SpeakerTurn>& turns,
                                     const AudioSamples& audio, EmbeddingExtractor& extractor,
                                     std::optional<Clock::time_point> deadline);
// Speakers 0..count-1 in order; the first error ends it.
std::vector<SpeakerVoiceprint> speaker_voiceprints(std::optional<Clock::time_point> deadline,
                                                   EmbeddingExtractor& extractor, const AudioSamples& audio,
                                                   const std::vector<SpeakerTurn>& turns, std::uint32_t count);

// Dot product summed in 32-bit floats; -1 when the lengths differ.
float similarity(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace quillfen::speakers::diarize
