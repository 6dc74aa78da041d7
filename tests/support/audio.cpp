/*
 * Makes mono float samples, either from a seeded generator or by running espeak-ng and ffmpeg one
 * after the other, and mixes them or stores them as WAV. The speech path passes its audio through
 * a file in a temporary directory, then takes raw samples from ffmpeg's standard output. No state
 * is kept between calls.
 */
#include "support/audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace quillfen::test {

// A zero seed is replaced by a constant, since xorshift maps zero to zero and every sample would
// come out as -amplitude.
std::vector<float> white_noise(std::size_t n, std::uint32_t seed, float amplitude) {
  // xorshift32: tiny, portable and the same on every library.
  std::uint32_t x = seed ? seed : 0x9e3779b9u;
  std::vector<float> out(n);
  for (float& s : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // The top 24 bits fit a float exactly: 0 gives -1, 8388608 gives 0, and 16777215 stays just
    // below 1.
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
  // Whole floats only: 10 bytes of output would give 2 samples.
  std::vector<float> out(decoded.out.size() / sizeof(float));
  std::memcpy(out.data(), decoded.out.data(), out.size() * sizeof(float));
  return out;
}

void write_wav(const std::filesystem::path& path, const std::vector<float>& samples, std::uint32_t rate) {
  std::string out;
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto u16 = [&](std::uint16_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
  };
  const auto data = static_cast<std::uint32_t>(samples.size() * 2);
  out += "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the fmt chunk and 8 for the
  // data header make 36.
  u32(36 + data);
  out += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out += "data";
  u32(data);
  for (float s : samples) {
    const float c = std::clamp(s, -1.0f, 1.0f);
    // Full scale is symmetric: 1 becomes 32767 and -1 becomes -32767.
    u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(c * 32767.0f))));
  }
  std::ofstream(path, std::ios::binary) << out;
}

void mix_in(std::vector<float>& into, const std::vector<float>& part, std::size_t at) {
  // Growth fills with zeros, so a part placed past the end leaves silence in the gap.
  if (into.size() < at + part.size()) into.resize(at + part.size());
  for (std::size_t i = 0; i < part.size(); ++i) into[at + i] += part[i];
}

}  // namespace quillfen::test
