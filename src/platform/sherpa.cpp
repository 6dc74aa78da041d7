/*
 * Loads the speech library with dlopen at most once per process, fills a table of function
 * pointers from it and hands that table out by reference. The outcome, good or bad, is kept in a
 * function-local static that both api() and available() consult, so a recorded failure is not
 * tried again. The loader checks the release string before it resolves the rest and stores a
 * failure as text; api() turns that text into an Error. The path comes through the locate_library
 * pointer, so changing it has an effect only before the first load.
 */
#include "platform/sherpa.h"

#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "platform/error.h"
#include "platform/os.h"

namespace quillfen::sherpa {

namespace {

constexpr const char* kLibraryName = "libsherpa-onnx-c-api.so";
constexpr std::string_view kVersion = "2.0.3";

// When failure is set, api may hold pointers into a library that has been closed again, so test
// failure before using api.
struct Loaded {
  Api api{};
  std::optional<std::string> failure;
};

// Keeps only the first missing name, so a caller can resolve a long list without checking each
// result and look at `missing` once at the end. The slot of a function that is not found is left
// as it was.
template <class F>
bool resolve(void* handle, const char* name, F& slot, std::string& missing) {
  void* p = ::dlsym(handle, name);
  if (p == nullptr) {
    if (missing.empty()) missing = name;
    return false;
  }
  // dlsym gives an untyped address. F is deduced from the Api field, so the signature declared
  // there alone decides how the function is called.
  slot = reinterpret_cast<F>(p);
  return true;
}

Loaded load() {
  Loaded out;
  auto path = locate_library();
  // RTLD_LOCAL keeps its onnxruntime symbols out of everyone else's way;
  // the library finds onnxruntime beside itself by its own rpath.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Reading dlerror also clears it, so the text is fetched once and kept for both the test and
    // the message.
    const char* why = ::dlerror();
    out.failure = fmt::format("sherpa-onnx is not available: {}", why ? why : path.string());
    return out;
  }
  std::string missing;
  Api& a = out.api;
  // Our layouts are one release's: any other reads or writes past the ends
  // of its structs, so it is refused before anything else is called.
  if (!resolve(handle, "SherpaOnnxGetVersionStr", a.version, missing)) {
    out.failure = fmt::format("sherpa-onnx is not available: {} has no {}", path.string(), missing);
    ::dlclose(handle);
    return out;
  }
  const char* version = a.version();
  if (version == nullptr || std::string_view(version) != kVersion) {
    // The version text belongs to the library, so the message is formatted before dlclose can
    // unmap it.
    out.failure = fmt::format("sherpa-onnx {} at {} is not the supported {}", version ? version : "(unknown)",
                              path.string(), kVersion);
    ::dlclose(handle);
    return out;
  }
  // `missing` is still empty here, because the version lookup succeeded. The results below can be
  // ignored: if the create and destroy functions of the recognizer were both absent, the message
  // would name the create function.
  resolve(handle, "SherpaOnnxCreateOfflineRecognizer", a.create_recognizer, missing);
  resolve(handle, "SherpaOnnxDestroyOfflineRecognizer", a.destroy_recognizer, missing);
  resolve(handle, "SherpaOnnxCreateOfflineStream", a.create_offline_stream, missing);
  resolve(handle, "SherpaOnnxAcceptWaveformOffline", a.offline_accept_waveform, missing);
  resolve(handle, "SherpaOnnxDecodeOfflineStream", a.decode_offline_stream, missing);
  resolve(handle, "SherpaOnnxGetOfflineStreamResultAsJson", a.offline_result_json, missing);
  resolve(handle, "SherpaOnnxDestroyOfflineStreamResultJson", a.destroy_offline_result_json, missing);
  resolve(handle, "SherpaOnnxDestroyOfflineStream", a.destroy_offline_stream, missing);
  resolve(handle, "SherpaOnnxCreateOfflineSpeakerDiarization", a.create_diarization, missing);
  resolve(handle, "SherpaOnnxDestroyOfflineSpeakerDiarization", a.destroy_diarization, missing);
  resolve(handle, "SherpaOnnxOfflineSpeakerDiarizationGetSampleRate", a.diarization_sample_rate, missing);
  resolve(handle, "SherpaOnnxOfflineSpeakerDiarizationProcess", a.diarization_process, missing);
  resolve(handle, "SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments", a.result_num_segments, missing);
  resolve(handle, "SherpaOnnxOfflineSpeakerDiarizationResultGetNumSpeakers", a.result_num_speakers, missing);
  resolve(handle, "SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime", a.result_sorted_segments, missing);
  resolve(handle, "SherpaOnnxOfflineSpeakerDiarizationDestroySegment", a.destroy_segments, missing);
  resolve(handle, "SherpaOnnxOfflineSpeakerDiarizationDestroyResult", a.destroy_result, missing);
  resolve(handle, "SherpaOnnxCreateSpeakerEmbeddingExtractor", a.create_extractor, missing);
  resolve(handle, "SherpaOnnxDestroySpeakerEmbeddingExtractor", a.destroy_extractor, missing);
  resolve(handle, "SherpaOnnxSpeakerEmbeddingExtractorDim", a.extractor_dim, missing);
  resolve(handle, "SherpaOnnxSpeakerEmbeddingExtractorCreateStream", a.extractor_create_stream, missing);
  resolve(handle, "SherpaOnnxOnlineStreamAcceptWaveform", a.stream_accept_waveform, missing);
  resolve(handle, "SherpaOnnxOnlineStreamInputFinished", a.stream_input_finished, missing);
  resolve(handle, "SherpaOnnxSpeakerEmbeddingExtractorIsReady", a.extractor_is_ready, missing);
  resolve(handle, "SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding", a.extractor_compute, missing);
  resolve(handle, "SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding", a.extractor_destroy_embedding, missing);
  resolve(handle, "SherpaOnnxDestroyOnlineStream", a.destroy_stream, missing);
  // One absent function refuses the whole library, so users of api() need not test single pointers
  // for null.
  if (!missing.empty()) {
    out.failure = fmt::format("sherpa-onnx is not available: {} has no {}", path.string(), missing);
    ::dlclose(handle);
  }
  // A loaded library stays loaded for the life of the process.
  return out;
}

const Loaded& loaded() {
  // Threads that arrive together wait for one initialisation. If load() itself throws, the static
  // stays unset and the next call tries again.
  static const Loaded l = load();
  return l;
}

}  // namespace

std::filesystem::path (*locate_library)() = &library_path;

std::filesystem::path library_path() {
  std::error_code ec;
  if (const auto& exe = os::executable_path()) {
    auto dir = exe->parent_path();
    // For a program at /opt/app/daemon this tries /opt/app/lib/ first, then /opt/app/.
    for (auto candidate : {dir / "lib" / kLibraryName, dir / kLibraryName}) {
      // With the error code overload, a folder that cannot be read counts as "not here" and the
      // search goes on instead of throwing.
      if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
  }
  // A name without a slash makes dlopen search the system's library paths. Whether the file exists
  // there shows only when it is loaded.
  return kLibraryName;
}

const Api& api() {
  const auto& l = loaded();
  if (l.failure) throw Error(*l.failure);
  return l.api;
}

// The first call pays for the load itself, so this is not always a cheap test.
bool available() { return !loaded().failure; }

}  // namespace quillfen::sherpa
