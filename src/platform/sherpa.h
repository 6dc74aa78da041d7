// The speech library (sherpa-onnx 2.0.3's C API), loaded at run time so that
// the daemon runs without it and reports the engines that need it as
// unavailable.
//
// The package ships no header: these declarations are ours, written to the
// 2.0.3 layouts. Zero-initialise every configuration struct (`Config c{};`)
// before filling it: a field left unset must read as 0 / NULL.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

namespace quillfen::sherpa {

// Opaque library objects.
struct Diarization;
struct DiarizationResult;
struct Extractor;
struct OnlineStream;

// --- offline speaker diarization --------------------------------------------

struct PyannoteConfig {
  const char* model;
  float window_shift_ratio;  // (0, 1]; new in 2.0.3
};

struct SegmentationConfig {
  PyannoteConfig pyannote;
  std::int32_t num_threads;
  std::int32_t debug;
  const char* provider;
};

// Also the embedding extractor's own configuration.
struct EmbeddingConfig {
  const char* model;
  std::int32_t num_threads;
  std::int32_t debug;
  const char* provider;
};

struct ClusteringConfig {
  std::int32_t num_clusters;  // -1 or 0: by threshold
  float threshold;
  std::int32_t compute_confidence;  // new in 2.0.3
};

struct DiarizationConfig {
  SegmentationConfig segmentation;
  EmbeddingConfig embedding;
  ClusteringConfig clustering;
  float min_duration_on;
  float min_duration_off;
};

struct DiarizationSegment {
  float start;
  float end;
  std::int32_t speaker;
};

// Every function the daemon calls, resolved once. Constant after loading.
struct Api {
  const char* (*version)();

  const Diarization* (*create_diarization)(const DiarizationConfig*);
  void (*destroy_diarization)(const Diarization*);
  std::int32_t (*diarization_sample_rate)(const Diarization*);
  const DiarizationResult* (*diarization_process)(const Diarization*, const float*, std::int32_t);
  std::int32_t (*result_num_segments)(const DiarizationResult*);
  std::int32_t (*result_num_speakers)(const DiarizationResult*);
  const DiarizationSegment* (*result_sorted_segments)(const DiarizationResult*);
  void (*destroy_segments)(const DiarizationSegment*);
  void (*destroy_result)(const DiarizationResult*);

  const Extractor* (*create_extractor)(const EmbeddingConfig*);
  void (*destroy_extractor)(const Extractor*);
  std::int32_t (*extractor_dim)(const Extractor*);
  const OnlineStream* (*extractor_create_stream)(const Extractor*);
  void (*stream_accept_waveform)(const OnlineStream*, std::int32_t sample_rate, const float*, std::int32_t);
  void (*stream_input_finished)(const OnlineStream*);
  std::int32_t (*extractor_is_ready)(const Extractor*, const OnlineStream*);
  const float* (*extractor_compute)(const Extractor*, const OnlineStream*);
  void (*extractor_destroy_embedding)(const float*);
  void (*destroy_stream)(const OnlineStream*);
};

// The library file: lib/libsherpa-onnx-c-api.so beside the running program,
// else the same name beside it, else the bare name for the loader's search.
std::filesystem::path library_path();

// Loads the library on first use (thread-safe) and returns its functions.
// Throws Error "sherpa-onnx is not available: ..." when the file cannot be
// loaded or lacks a function; later calls throw the same again.
const Api& api();

// Whether api() succeeds; never throws.
bool available();

}  // namespace quillfen::sherpa
