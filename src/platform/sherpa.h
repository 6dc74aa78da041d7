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

// 16 bytes in 2.0.3: a segment array read with a 12-byte stride shows the
// first segment right and every later one shifted into garbage.
struct DiarizationSegment {
  float start;
  float end;
  std::int32_t speaker;
  float confidence;  // written only when the clustering computes it
};
static_assert(sizeof(DiarizationSegment) == 16);

// --- offline recognizer -----------------------------------------------------

struct OfflineRecognizer;
struct OfflineStream;

struct FeatureConfig {
  std::int32_t sample_rate;
  std::int32_t feature_dim;
};

struct TransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};

struct OneModelConfig {
  const char* model;
};

struct WhisperModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  const char* task;
  std::int32_t tail_paddings;
  std::int32_t enable_token_timestamps;
  std::int32_t enable_segment_timestamps;
};

struct SenseVoiceModelConfig {
  const char* model;
  const char* language;
  std::int32_t use_itn;
};

struct MoonshineModelConfig {
  const char* preprocessor;
  const char* encoder;
  const char* uncached_decoder;
  const char* cached_decoder;
  const char* merged_decoder;
};

struct EncoderDecoderModelConfig {
  const char* encoder;
  const char* decoder;
};

struct CanaryModelConfig {
  const char* encoder;
  const char* decoder;
  const char* src_lang;
  const char* tgt_lang;
  std::int32_t use_pnc;
};

struct FunAsrNanoModelConfig {
  const char* encoder_adaptor;
  const char* llm;
  const char* embedding;
  const char* tokenizer;
  const char* system_prompt;
  const char* user_prompt;
  std::int32_t max_new_tokens;
  float temperature;
  float top_p;
  std::int32_t seed;
  const char* language;
  std::int32_t itn;
  const char* hotwords;
};

struct Qwen3AsrModelConfig {
  const char* conv_frontend;
  const char* encoder;
  const char* decoder;
  const char* tokenizer;
  std::int32_t max_total_len;
  std::int32_t max_new_tokens;
  float temperature;
  float top_p;
  std::int32_t seed;
  const char* hotwords;
};

struct CohereTranscribeModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  std::int32_t use_punct;
  std::int32_t use_itn;
};

struct OfflineModelConfig {
  TransducerModelConfig transducer;
  OneModelConfig paraformer;
  OneModelConfig nemo_ctc;
  WhisperModelConfig whisper;
  OneModelConfig tdnn;
  const char* tokens;
  std::int32_t num_threads;
  std::int32_t debug;
  const char* provider;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* telespeech_ctc;
  SenseVoiceModelConfig sense_voice;
  MoonshineModelConfig moonshine;
  EncoderDecoderModelConfig fire_red_asr;
  OneModelConfig dolphin;
  OneModelConfig zipformer_ctc;
  CanaryModelConfig canary;
  OneModelConfig wenet_ctc;
  OneModelConfig omnilingual;
  OneModelConfig medasr;
  FunAsrNanoModelConfig funasr_nano;
  OneModelConfig fire_red_asr_ctc;
  Qwen3AsrModelConfig qwen3_asr;
  CohereTranscribeModelConfig cohere_transcribe;
};

struct LmConfig {
  const char* model;
  float scale;
};

struct HomophoneReplacerConfig {
  const char* dict_dir;
  const char* lexicon;
  const char* rule_fsts;
};

struct OfflineRecognizerConfig {
  FeatureConfig feat_config;
  OfflineModelConfig model_config;
  LmConfig lm_config;
  const char* decoding_method;
  std::int32_t max_active_paths;
  const char* hotwords_file;
  float hotwords_score;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  HomophoneReplacerConfig hr;
  const char* ctc_fst_graph;  // new in 2.0.3, as is the next
  std::int32_t ctc_fst_max_active;
};

// Every function the daemon calls, resolved once. Constant after loading.
struct Api {
  const char* (*version)();

  const OfflineRecognizer* (*create_recognizer)(const OfflineRecognizerConfig*);
  void (*destroy_recognizer)(const OfflineRecognizer*);
  const OfflineStream* (*create_offline_stream)(const OfflineRecognizer*);
  void (*offline_accept_waveform)(const OfflineStream*, std::int32_t sample_rate, const float*, std::int32_t);
  void (*decode_offline_stream)(const OfflineRecognizer*, const OfflineStream*);
  const char* (*offline_result_json)(const OfflineStream*);
  void (*destroy_offline_result_json)(const char*);
  void (*destroy_offline_stream)(const OfflineStream*);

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

// Where the loader looks: library_path unless a test points it elsewhere
// (the test program keeps the real library out of its own process). Read
// once, at the first load.
extern std::filesystem::path (*locate_library)();

// Loads the library on first use (thread-safe) and returns its functions.
// Throws Error "sherpa-onnx is not available: ..." when the file cannot be
// loaded or lacks a function, and "sherpa-onnx {v} at {path} is not the
// supported 2.0.3" for another release; later calls throw the same again.
const Api& api();

// Whether api() succeeds; never throws.
bool available();

}  // namespace quillfen::sherpa
