// Audio fixtures made on the spot: seeded white noise, and espeak-ng speech
// decoded by ffmpeg, as mono 32-bit float samples.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace quillfen::test {

// `n` samples of uniform white noise in [−amplitude, amplitude) from a
// fixed-seed generator: the same seed gives the same samples everywhere.
std::vector<float> white_noise(std::size_t n, std::uint32_t seed, float amplitude = 0.5f);

// `text` spoken by espeak-ng (voice `voice`), resampled by ffmpeg to mono at
// `rate`. A failure of either program is a test failure (empty result).
std::vector<float> speech(const std::string& text, std::uint32_t rate = 16000, const std::string& voice = "en");

}  // namespace quillfen::test
