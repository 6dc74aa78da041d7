// Decoded audio: what the decode step hands the speech engines.
#pragma once
#include <cstdint>
#include <vector>

namespace quillfen {

// Mono samples, nominally -1 to 1, at `sample_rate` per second.
struct DecodedAudio {
  std::vector<float> samples;
  std::uint32_t sample_rate = 16000;
};

// Seconds: the sample count over the rate, 0 when the rate is 0.
inline double duration_seconds(const DecodedAudio& audio) {
  return audio.sample_rate == 0 ? 0.0 : static_cast<double>(audio.samples.size()) / audio.sample_rate;
}

}  // namespace quillfen

namespace quillfen::transcribe {
using quillfen::DecodedAudio;
}
