#include "audio.h"

#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "compute.h"
#include "errors.h"
#include "platform/error.h"
#include "platform/os.h"
#include "platform/process.h"

namespace quillfen::audio {

namespace {

std::uint32_t le32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(k)]);
  return v;
}

std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

}  // namespace

DecodedAudio read_wav_samples(std::string_view b) {
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") throw Error("not a WAV file");
  std::uint16_t format = 0, channels = 0, bits = 0;
  std::uint32_t rate = 0;
  std::string_view data;
  bool have_fmt = false, have_data = false;
  for (std::size_t at = 12; at + 8 <= b.size();) {
    auto id = b.substr(at, 4);
    std::size_t size = le32(b, at + 4);
    std::size_t body = at + 8;
    std::size_t avail = std::min(size, b.size() - body);
    if (id == "fmt " && avail >= 16) {
      format = le16(b, body);
      channels = le16(b, body + 2);
      rate = le32(b, body + 4);
      bits = le16(b, body + 14);
      if (format == 0xFFFE && avail >= 26) format = le16(b, body + 24);
      have_fmt = true;
    } else if (id == "data") {
      data = b.substr(body, avail);  // ffmpeg writing to a pipe may leave the size unset
      have_data = true;
      break;
    }
    at = body + size + (size & 1);
  }
  if (!have_fmt || !have_data || channels == 0) throw Error("WAV file without fmt and data chunks");
  DecodedAudio out;
  out.sample_rate = rate;
  const std::size_t frame = static_cast<std::size_t>(channels) * (bits / 8);
  if (frame == 0) throw Error("WAV file with zero-sized frames");
  const std::size_t frames = data.size() / frame;
  out.samples.reserve(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    double sum = 0;
    for (std::size_t ch = 0; ch < channels; ++ch) {
      std::size_t at = f * frame + ch * (bits / 8);
      if (format == 1 && bits == 16) {
        sum += static_cast<std::int16_t>(le16(data, at)) / 32768.0;
      } else if (format == 3 && bits == 32) {
        std::uint32_t u = le32(data, at);
        float v;
        std::memcpy(&v, &u, sizeof v);
        sum += v;
      } else {
        throw Error(fmt::format("unsupported WAV sample format {} with {} bits", format, bits));
      }
    }
    out.samples.push_back(static_cast<float>(sum / channels));
  }
  return out;
}

DecodedAudio decode_to_samples(const std::filesystem::path& input) {
  auto output = input;
  output.replace_extension("quillfen-decode.wav");
  process::Options opts;
  opts.program = "ffmpeg";
  opts.args = {"-nostdin", "-loglevel", "error", "-y", "-i", input.string(), "-ac", "1", "-ar", "16000",
               "-f", "wav", output.string()};
  if (auto flag = compute::current_stop_flag()) opts.stop = *flag;
  process::Result r = with_context("running ffmpeg (brew install ffmpeg)", [&] { return process::run(opts); });
  struct Remove {
    std::filesystem::path p;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove(p, ec);
    }
  } remove{output};
  if (r.stopped) throw JobCancelled();
  if (!r.success()) {
    throw Error(fmt::format("ffmpeg exited with {}",
                            process::status_text(process::ExitStatus{r.exit_code, r.signal})));
  }
  return read_wav_samples(os::read_file(output));
}

}  // namespace quillfen::audio
