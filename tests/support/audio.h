// Audio fixtures made on the spot: seeded white noise, and espeak-ng speech
// decoded by ffmpeg, as mono 32-bit float samples.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quillfen::test {

// `n` samples of uniform white noise in [−amplitude, amplitude) from a
// fixed-seed generator: the same seed gives the same samples everywhere.
std::vector<float> white_noise(std::size_t n, std::uint32_t seed, float amplitude = 0.5f);

// `text` spoken by espeak-ng (voice `voice`), resampled by ffmpeg to mono at
// `rate`. A failure of either program is a test failure (empty result).
std::vector<float> speech(const std::string& text, std::uint32_t rate = 16000, const std::string& voice = "en");

// Writes mono samples as a 16-bit PCM WAV file (clipped to [−1, 1]).
void write_wav(const std::filesystem::path& path, const std::vector<float>& samples, std::uint32_t rate = 16000);

// Adds `part` into `into` from sample `at` on (growing `into` when needed).
void mix_in(std::vector<float>& into, const std::vector<float>& part, std::size_t at);

}  // namespace quillfen::test
