// Decoded audio: what the decode step hands the speech engines.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace quillfen {

// A 16-bit mono WAV on disk whose samples, from `data_offset` on, are the
// very bytes that write_wav makes of the decoded floats: the decode's own
// file, kept while its holders need it, so that an engine's input WAV is a
// copy of it instead of the floats converted again.
struct SourceWav {
  std::filesystem::path path;
  std::uint64_t data_offset = 0;  // where the first sample's two bytes lie
  std::uint64_t samples = 0;      // how many follow there
};

// Mono samples, nominally -1 to 1, at `sample_rate` per second.
struct DecodedAudio {
  std::vector<float> samples;
  std::uint32_t sample_rate = 16000;
  // The decode's WAV of exactly these samples, when it kept one (removed
  // when the last holder lets go). Whoever changes the samples drops it.
  std::shared_ptr<const SourceWav> wav = nullptr;
};

// Seconds: the sample count over the rate, 0 when the rate is 0.
inline double duration_seconds(const DecodedAudio& audio) {
  return audio.sample_rate == 0 ? 0.0 : static_cast<double>(audio.samples.size()) / audio.sample_rate;
}

}  // namespace quillfen

namespace quillfen::transcribe {
using quillfen::DecodedAudio;
using quillfen::SourceWav;
}
