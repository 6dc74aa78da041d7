#include "audio.h"

#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "build_info.h"
#include "build_trust.h"
#include "compute.h"
#include "errors.h"
#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/http_client.h"
#include "platform/http_status.h"
#include "platform/log.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/url.h"
#include "text_unicode.h"
#include "watch.h"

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

// Removes a file when a download step fails before it is disarmed.
struct RemoveUnlessKept {
  fs::path path;
  bool keep = false;
  ~RemoveUnlessKept() {
    if (keep) return;
    std::error_code ec;
    fs::remove(path, ec);
  }
};

}  // namespace

const std::string& DOWNLOAD_USER_AGENT() {
  static const std::string agent = fmt::format("QuillfenTavro/{} (+{})", build::version(), build::kHomepage);
  return agent;
}

const std::string& PROBE_USER_AGENT() {
  static const std::string agent = DOWNLOAD_USER_AGENT() + " SelfDiffProbe/1";
  return agent;
}

std::string redacted_url(std::string_view text) {
  auto parsed = url::try_parse(text);
  if (!parsed || (parsed->username.empty() && parsed->password.empty())) return std::string(text);
  parsed->username.clear();
  parsed->password.clear();
  return parsed->href();
}

void check_enclosure(const std::optional<std::string>& raw) {
  const auto code = watch::check_enclosure_url(raw);
  if (!code) return;
  if (*code == watch::IneligibleReason::NoEnclosure) {
    throw PermanentFailure("no_enclosure",
                           "the episode has no enclosure URL (a live item, or one the feed has not published yet)");
  }
  throw PermanentFailure(std::string(watch::reason_code(*code)),
                         fmt::format("the enclosure {} is not an absolute http(s) URL", redacted_url(*raw)));
}

DownloadedAudio transfer_to_file(const fs::path& folder, std::string_view file_name, const DownloadLimits& limits,
                                 const PartFetch& fetch) {
  const fs::path path = folder / std::string(file_name);
  const fs::path part = folder / (std::string(file_name) + ".part");
  // Whatever an earlier attempt left under either name goes first, so that a
  // failure of this one leaves nothing behind.
  RemoveUnlessKept final_file{path};
  RemoveUnlessKept part_file{part};
  std::error_code ec;
  fs::remove(path, ec);
  fs::create_directories(folder, ec);  // a folder that cannot be made fails the file's creation

  crypto::Sha256 digest;
  http::DownloadOptions options;
  options.data = [&](std::string_view bytes) { digest.update(bytes); };
  options.max_bytes = limits.max_bytes;
  options.stop = limits.stop;
  http::Download got;
  try {
    got = fetch(part, options);
  } catch (...) {
    if (limits.stop && limits.stop->load()) throw JobCancelled();
    throw;
  }
  fs::rename(part, path, ec);
  if (ec) throw os::io_error(ec);
  final_file.keep = true;
  return DownloadedAudio{path, digest.finish_hex(), got.written};
}

DownloadedAudio download(std::string_view url, const fs::path& folder, std::string_view file_name,
                         std::string_view user_agent, const DownloadLimits& limits) {
  check_enclosure(std::string(url));
  const std::string shown = redacted_url(url);
  http::Client client = http::ClientBuilder()
                            .user_agent(std::string(user_agent))
                            .follow_redirects(10)
                            .connect_timeout(limits.connect_timeout)
                            .read_timeout(limits.idle_timeout)
                            .build();
  return transfer_to_file(folder, file_name, limits, [&](const fs::path& part, const http::DownloadOptions& options) {
    http::Download got;
    try {
      got = client.download(http::ClientRequest::get(std::string(url)), part, options);
    } catch (const http::TransportError& e) {
      throw Error(fmt::format("fetching {}", shown), e);
    }
    if (!got.response.success()) {
      throw Error(fmt::format("{} → {}", shown, http::status_text(got.response.status)));
    }
    return got;
  });
}

void wait_before_probe(const DownloadLimits& limits, std::chrono::milliseconds delay) {
  const auto until = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < until) {
    if (limits.stop && limits.stop->load()) throw JobCancelled();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(50), until - std::chrono::steady_clock::now()));
  }
}

DownloadedAudio download_probe(std::string_view url, const fs::path& folder, const DownloadLimits& limits,
                               std::chrono::milliseconds delay) {
  wait_before_probe(limits, delay);
  return download(url, folder, "episode2.audio", PROBE_USER_AGENT(), limits);
}

namespace {

// Walks a WAV's chunks as its bytes arrive and turns the first "data"
// chunk's 16-bit samples into floats on the way, so that neither the file
// nor a second copy of its samples is ever held whole.
class WavReader {
 public:
  explicit WavReader(std::size_t size_hint) : size_hint_(size_hint) {}

  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      switch (state_) {
        case State::header:
          take_header(bytes, 12);
          if (header_.size() < 12) return;
          if (header_.compare(0, 4, "RIFF") != 0 || header_.compare(8, 4, "WAVE") != 0) {
            state_ = State::done;
            not_wav_ = true;
            return;
          }
          header_.clear();
          offset_ = 12;
          state_ = State::chunk_header;
          break;
        case State::chunk_header: {
          take_header(bytes, 8);
          if (header_.size() < 8) return;
          const std::uint32_t size = le32(header_, 4);
          offset_ += 8;
          if (header_.compare(0, 4, "data") == 0) {
            remaining_ = size;
            // The declared size may run past the end of the file.
            const std::size_t left = size_hint_ > offset_ ? size_hint_ - offset_ : 0;
            samples_.reserve(std::min<std::size_t>(size, left) / 2);
            found_ = true;
            state_ = State::data;
          } else {
            remaining_ = std::uint64_t{size} + (size % 2);
            state_ = State::skip;
          }
          header_.clear();
          break;
        }
        case State::skip: {
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
          remaining_ -= n;
          offset_ += n;
          bytes.remove_prefix(n);
          if (remaining_ == 0) state_ = State::chunk_header;
          break;
        }
        case State::data:
          take_data(bytes);
          break;
        case State::done:
          return;
      }
    }
  }

  std::vector<float> finish(const fs::path& path) {
    if (not_wav_ || (!found_ && state_ == State::header)) throw Error(fmt::format("{} is not a WAV", path.string()));
    if (!found_) throw Error(fmt::format("no `data` chunk in {}", path.string()));
    return std::move(samples_);
  }

 private:
  enum class State { header, chunk_header, skip, data, done };

  void take_header(std::string_view& bytes, std::size_t want) {
    const std::size_t n = std::min(want - header_.size(), bytes.size());
    header_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }

  void push(unsigned char lo, unsigned char hi) {
    const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    samples_.push_back(static_cast<float>(s) / 32767.0f);
  }

  void take_data(std::string_view& bytes) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
    remaining_ -= n;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    bytes = {};
    if (have_odd_ && n > 0) {
      push(odd_, p[0]);
      have_odd_ = false;
      ++p;
      --n;
    }
    const std::size_t pairs = n / 2;
    const std::size_t at = samples_.size();
    samples_.resize(at + pairs);
    float* out = samples_.data() + at;
    for (std::size_t i = 0; i < pairs; ++i) {
      const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[2 * i] | (p[2 * i + 1] << 8)));
      out[i] = static_cast<float>(s) / 32767.0f;
    }
    if (n % 2) {
      odd_ = p[n - 1];
      have_odd_ = true;
    }
    // A byte left over when the chunk (or the file) ends is no sample.
    if (remaining_ == 0) state_ = State::done;
  }

  std::size_t size_hint_;
  State state_ = State::header;
  std::string header_;
  std::uint64_t offset_ = 0;
  std::uint64_t remaining_ = 0;
  bool found_ = false;
  bool not_wav_ = false;
  bool have_odd_ = false;
  unsigned char odd_ = 0;
  std::vector<float> samples_;
};

}  // namespace

std::vector<float> read_wav_samples(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  WavReader reader(ec ? 0 : static_cast<std::size_t>(size));
  with_context(fmt::format("reading {}", path.string()), [&] {
    os::read_file_in_pieces(path, kMaxWavBytes, [&](std::string_view bytes) { reader.feed(bytes); });
  });
  return reader.finish(path);
}

namespace {

DecodedAudio run_decode(const std::string& input, const fs::path& out) {
  process::Options opts;
  opts.program = "ffmpeg";
  opts.args = {"-nostdin", "-loglevel", "error", "-y", "-i", input, "-ac", "1", "-ar", "16000", "-f", "wav",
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

}  // namespace

DecodedAudio decode_to_samples(const fs::path& path) {
  fs::path out = path;
  out.replace_extension("quillfen-decode.wav");
  return run_decode(path.string(), out);
}

DecodedAudio decode_to_samples_in(const fs::path& path, const fs::path& wav_folder) {
  // The "file:" protocol with a whole path: a name that starts with "-" or
  // looks like a URL stays a local file for ffmpeg.
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  return run_decode("file:" + (ec ? path : absolute).string(), wav_folder / "quillfen-decode.wav");
}

}  // namespace quillfen::audio
