#include "support/audio.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace quillfen::test {

std::vector<float> white_noise(std::size_t n, std::uint32_t seed, float amplitude) {
  // xorshift32: tiny, portable and the same on every library.
  std::uint32_t x = seed ? seed : 0x9e3779b9u;
  std::vector<float> out(n);
  for (float& s : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s = amplitude * (static_cast<float>(x >> 8) / 8388608.0f - 1.0f);
  }
  return out;
}

std::vector<float> speech(const std::string& text, std::uint32_t rate, const std::string& voice) {
  TempDir dir;
  const auto wav = dir / "speech.wav";
  process::Options say;
  say.program = "espeak-ng";
  say.args = {"-v", voice, "-w", wav.string(), text};
  const auto spoken = process::run(say);
  EXPECT_TRUE(spoken.success()) << "espeak-ng: " << spoken.err;
  if (!spoken.success()) return {};
  process::Options decode;
  decode.program = "ffmpeg";
  decode.args = {"-nostdin", "-loglevel", "error", "-i", wav.string(), "-ac", "1", "-ar", std::to_string(rate),
                 "-f", "f32le", "pipe:1"};
  const auto decoded = process::run(decode);
  EXPECT_TRUE(decoded.success()) << "ffmpeg: " << decoded.err;
  if (!decoded.success()) return {};
  std::vector<float> out(decoded.out.size() / sizeof(float));
  std::memcpy(out.data(), decoded.out.data(), out.size() * sizeof(float));
  return out;
}

}  // namespace quillfen::test
