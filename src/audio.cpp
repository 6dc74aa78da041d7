#include "audio.h"

#include <cstring>

#include <fmt/format.h>

#include "compute.h"
#include "errors.h"
#include "platform/error.h"
#include "platform/os.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace quillfen::audio {

namespace {

// A WAV's sizes are 32-bit: no decoded file can be larger.
constexpr std::size_t kMaxWavBytes = std::size_t{4} << 30;

std::uint32_t le32(const std::string& b, size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}
}  // namespace

std::vector<float> read_wav_samples(const fs::path& path) {
  const std::string bytes = with_context(fmt::format("reading {}", path.string()), [&] { return os::read_file(path, kMaxWavBytes); });
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
    throw Error(fmt::format("{} is not a WAV", path.string()));
  }
  size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::uint32_t size = le32(bytes, at + 4);
    if (bytes.compare(at, 4, "data") == 0) {
      const size_t begin = at + 8;
      const size_t end = std::min(bytes.size(), begin + static_cast<size_t>(size));
      std::vector<float> out;
      out.reserve((end - begin) / 2);
      for (size_t i = begin; i + 1 < end; i += 2) {
        auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[i]) |
                                                                      (static_cast<unsigned char>(bytes[i + 1]) << 8)));
        out.push_back(static_cast<float>(s) / 32767.0f);
      }
      return out;
    }
    at += 8 + static_cast<size_t>(size) + (size % 2);
  }
  throw Error(fmt::format("no `data` chunk in {}", path.string()));
}

DecodedAudio decode_to_samples(const fs::path& path) {
  fs::path out = path;
  out.replace_extension("quillfen-decode.wav");
  process::Options opts;
  opts.program = "ffmpeg";
  opts.args = {"-nostdin", "-loglevel", "error", "-y", "-i", path.string(), "-ac", "1", "-ar", "16000", "-f", "wav",
               out.string()};
  if (auto flag = compute::current_stop_flag()) opts.stop = *flag;
  process::Result r = with_context("running ffmpeg (brew install ffmpeg)", [&] { return process::run(opts); });
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } remove{out};
  if (r.stopped) throw JobCancelled();
  if (!r.success()) {
    throw Error(fmt::format("ffmpeg exited with {}",
                            process::status_text(process::ExitStatus{r.exit_code, r.signal})));
  }
  return DecodedAudio{read_wav_samples(out), 16000};
}

}  // namespace quillfen::audio
