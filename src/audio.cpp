#include "audio.h"
#include "decode_marks.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "build_info.h"
#include "build_trust.h"
#include "compute.h"
#include "errors.h"
#include "fingerprint_stream.h"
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

using SampleTap = std::function<void(std::span<const float>)>;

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
  return DownloadedAudio{path, digest.finish_hex(), got.written, got.response.header("content-type")};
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

// Fixed blocks of samples, mapped straight from the system and put together
// once at the end. A growing vector would copy itself at each doubling and,
// at the last one, hold its old and its new buffer at once (three hours:
// 537 MB beside 1 GB); here each block goes back to the system the moment
// it was copied, so the end holds the samples once and a block beside them.
class SampleBlocks {
 public:
  static constexpr std::size_t kBlockSamples = std::size_t{1} << 20;  // 4 MB

  SampleBlocks() = default;
  SampleBlocks(const SampleBlocks&) = delete;
  SampleBlocks& operator=(const SampleBlocks&) = delete;

  bool empty() const { return blocks_.empty(); }
  std::size_t size() const { return blocks_.empty() ? 0 : (blocks_.size() - 1) * kBlockSamples + used_; }

  // Up to `want` (at least one) new samples at the end, to be filled.
  std::span<float> grow(std::size_t want) {
    if (blocks_.empty() || used_ == kBlockSamples) {
      blocks_.push_back(Block::make());
      used_ = 0;
    }
    const std::size_t n = std::min(want, kBlockSamples - used_);
    float* at = blocks_.back().data + used_;
    used_ += n;
    return {at, n};
  }

  // Appends every sample to `out` (whose room the caller reserved) and
  // releases each block once copied.
  void move_into(std::vector<float>& out) {
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      const std::size_t n = i + 1 == blocks_.size() ? used_ : kBlockSamples;
      out.insert(out.end(), blocks_[i].data, blocks_[i].data + n);
      blocks_[i] = Block{};
    }
    blocks_.clear();
    used_ = 0;
  }

 private:
  struct Block {
    float* data = nullptr;
    static Block make() {
      void* p = ::mmap(nullptr, kBlockSamples * sizeof(float), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      return Block{static_cast<float*>(p)};
    }
    Block() = default;
    explicit Block(float* p) : data(p) {}
    Block(Block&& o) noexcept : data(std::exchange(o.data, nullptr)) {}
    Block& operator=(Block&& o) noexcept {
      if (this != &o) {
        release();
        data = std::exchange(o.data, nullptr);
      }
      return *this;
    }
    ~Block() { release(); }
    void release() {
      if (data) ::munmap(data, kBlockSamples * sizeof(float));
      data = nullptr;
    }
  };
  std::vector<Block> blocks_;
  std::size_t used_ = 0;
};

// Makes the pages under [from, from + bytes) resident in one call, where
// the system can: one fault per 4 KiB page across hundreds of megabytes of
// samples costs more than the batch. Only pages about to be written are
// asked for, so nothing is made resident that would not have been anyway.
void populate_for_write(void* from, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  static std::atomic<bool> unsupported{false};
  if (bytes == 0 || unsupported.load(std::memory_order_relaxed)) return;
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(from) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(from) + bytes;
  // Failing leaves the pages to fault in as they are written.
  if (::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE) != 0 && errno == EINVAL) {
    unsupported.store(true, std::memory_order_relaxed);  // a kernel older than 5.14
  }
#else
  (void)from;
  (void)bytes;
#endif
}

// Where converted samples go: straight into one vector while the room
// reserved for it lasts (the count known or foreseen), the rest into blocks.
// Room reserved but never filled is address space only: no page of it is
// ever touched.
class SampleSink {
 public:
  // Room for `n` samples, taken only while nothing is reserved yet; what
  // arrived before moves into it.
  void reserve(std::size_t n) {
    if (direct_.capacity() != 0 || n <= overflow_.size()) return;
    direct_.reserve(n);
    overflow_.move_into(direct_);
  }

  // Up to `want` (at least one) new samples at the end, to be filled.
  std::span<float> grow(std::size_t want) {
    if (overflow_.empty() && direct_.size() < direct_.capacity()) {
      const std::size_t at = direct_.size();
      const std::size_t n = std::min(want, direct_.capacity() - at);
      direct_.resize(at + n);
      return {direct_.data() + at, n};
    }
    return overflow_.grow(want);
  }

  // Copies `in` to the end, telling `tap` of each piece where it landed.
  // Unlike grow(), the room is never zeroed first: written once, not twice.
  void append(std::span<const float> in, const SampleTap& tap) {
    while (!in.empty()) {
      std::span<float> to;
      if (overflow_.empty() && direct_.size() < direct_.capacity()) {
        const std::size_t at = direct_.size();
        const std::size_t n = std::min(in.size(), direct_.capacity() - at);
        populate_for_write(direct_.data() + at, n * sizeof(float));
        direct_.insert(direct_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
        to = {direct_.data() + at, n};
      } else {
        to = overflow_.grow(in.size());
        std::copy_n(in.begin(), to.size(), to.begin());
      }
      if (tap) tap(to);
      in = in.subspan(to.size());
    }
  }

  std::vector<float> take() {
    if (overflow_.empty()) return std::move(direct_);
    // More came than foreseen: the one copy the blocks exist to keep rare.
    std::vector<float> out;
    out.reserve(direct_.size() + overflow_.size());
    out.insert(out.end(), direct_.begin(), direct_.end());
    direct_ = {};
    overflow_.move_into(out);
    return out;
  }

 private:
  std::vector<float> direct_;
  SampleBlocks overflow_;
};

// Walks a WAV's chunks as its bytes arrive and turns the first "data"
// chunk's 16-bit samples into floats on the way, so that neither the file
// nor a second copy of its samples is ever held whole. With the file's size
// known the samples get room of their size at once; a file still being
// written gets it when expect() foresees the count.
class WavReader {
 public:
  // `size_hint`: the whole file's bytes, or none while it is being written.
  explicit WavReader(std::optional<std::size_t> size_hint) : size_hint_(size_hint) {}

  // Sees every sample as it is converted, in order.
  void tap(SampleTap tap) { tap_ = std::move(tap); }

  // The number of samples the stream will most likely hold.
  void expect(std::size_t samples) {
    if (size_hint_) return;
    try {
      sink_.reserve(samples);
    } catch (const std::bad_alloc&) {
      // Only a hint: the blocks take the samples instead.
    }
  }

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
            data_offset_ = offset_;
            if (size_hint_) {
              // The declared size may run past the end of the file.
              const std::size_t left = *size_hint_ > offset_ ? *size_hint_ - offset_ : 0;
              sink_.reserve(std::min<std::size_t>(size, left) / 2);
            }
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

  // Where the data chunk's first sample lies in the file.
  std::uint64_t data_offset() const { return data_offset_; }
  // Whether a sample of -32768 came by: the floats give it back as -32767,
  // so the file's bytes are no longer those the floats make.
  bool saw_lowest() const { return saw_lowest_; }

  std::vector<float> finish(const fs::path& path) {
    if (not_wav_ || (!found_ && state_ == State::header)) throw Error(fmt::format("{} is not a WAV", path.string()));
    if (!found_) throw Error(fmt::format("no `data` chunk in {}", path.string()));
    return sink_.take();
  }

 private:
  enum class State { header, chunk_header, skip, data, done };

  void take_header(std::string_view& bytes, std::size_t want) {
    const std::size_t n = std::min(want - header_.size(), bytes.size());
    header_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }

  static float sample(unsigned char lo, unsigned char hi, bool& lowest) {
    const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    lowest |= s == -32768;
    return static_cast<float>(s) / 32767.0f;
  }

  void take_data(std::string_view& bytes) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
    remaining_ -= n;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    bytes = {};
    if (have_odd_ && n > 0) {
      const std::span<float> one = sink_.grow(1);
      one[0] = sample(odd_, p[0], saw_lowest_);
      if (tap_) tap_(one);
      have_odd_ = false;
      ++p;
      --n;
    }
    const std::size_t pairs = n / 2;
    // Converted a cache-sized piece at a time, then copied into place.
    if (pairs > 0 && chunk_.empty()) chunk_.resize(kChunk);
    for (std::size_t done = 0; done < pairs;) {
      const std::size_t count = std::min(kChunk, pairs - done);
      const unsigned char* in = p + 2 * done;
      // The least sample seen as a plain minimum, so that the loop vectorises.
      std::int16_t least = 0;
      float* __restrict to = chunk_.data();
      for (std::size_t i = 0; i < count; ++i) {
        const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(in[2 * i] | (in[2 * i + 1] << 8)));
        least = std::min(least, s);
        to[i] = static_cast<float>(s) / 32767.0f;
      }
      saw_lowest_ |= least == -32768;
      sink_.append({chunk_.data(), count}, tap_);
      done += count;
    }
    if (n % 2) {
      odd_ = p[n - 1];
      have_odd_ = true;
    }
    // A byte left over when the chunk (or the file) ends is no sample.
    if (remaining_ == 0) state_ = State::done;
  }

  std::optional<std::size_t> size_hint_;
  State state_ = State::header;
  std::string header_;
  std::uint64_t offset_ = 0;
  std::uint64_t remaining_ = 0;
  std::uint64_t data_offset_ = 0;
  bool saw_lowest_ = false;
  bool found_ = false;
  bool not_wav_ = false;
  bool have_odd_ = false;
  unsigned char odd_ = 0;
  static constexpr std::size_t kChunk = std::size_t{1} << 15;
  SampleSink sink_;
  SampleTap tap_;
  std::vector<float> chunk_;
};

}  // namespace

std::vector<float> read_wav_samples(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  WavReader reader(ec ? std::size_t{0} : static_cast<std::size_t>(size));
  with_context(fmt::format("reading {}", path.string()), [&] {
    os::read_file_in_pieces(path, kMaxWavBytes, [&](std::string_view bytes) { reader.feed(bytes); });
  });
  return reader.finish(path);
}

namespace {

// Removes the decode's WAV on every way out.
struct RemoveOnExit {
  fs::path path;  // empty: kept
  ~RemoveOnExit() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove(path, ec);
  }
};

// ffmpeg's own words (at "-loglevel error", only its errors) are the cause.
[[noreturn]] void throw_exit(const process::ExitStatus& status, const process::Child& child) {
  throw process::exit_error(fmt::format("ffmpeg exited with {}", process::status_text(status)), child);
}

// ffprobe reading the input's duration from its container, started beside
// ffmpeg: it answers within a fraction of a second, long before the samples
// are in, so that they get their room at once instead of being copied
// together at the end (a page of fresh memory costs as much as the copy
// itself). Only a hint: a missing ffprobe or an answer it cannot give
// changes nothing but that.
class DurationProbe {
 public:
  // The answer of a probe already running elsewhere.
  explicit DurationProbe(DurationHint hint) : hint_(std::move(hint)) {}

  explicit DurationProbe(const std::string& input) {
    process::Options opts;
    opts.program = "ffprobe";
    opts.args = {"-v", "error", "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1", input};
    opts.discard_stderr = true;
    try {
      child_.emplace(process::spawn(opts));
    } catch (const std::exception&) {
    }
  }

  // The number of samples foreseen at `rate`, once, when the answer is in.
  std::optional<std::size_t> samples(std::uint32_t rate) {
    if (hint_) {
      const double seconds = hint_->load();
      if (std::isnan(seconds)) return std::nullopt;
      hint_.reset();
      return foreseen(seconds, rate);
    }
    if (!child_) return std::nullopt;
    std::optional<process::ExitStatus> status;
    try {
      status = child_->try_wait();
    } catch (const std::exception&) {
      child_.reset();
      return std::nullopt;
    }
    if (!status) return std::nullopt;
    const std::string out = child_->out();
    child_.reset();
    if (status->code != 0) return std::nullopt;
    char* end = nullptr;
    const double seconds = std::strtod(out.c_str(), &end);
    if (end == out.c_str()) return std::nullopt;
    return foreseen(seconds, rate);
  }

 private:
  static std::optional<std::size_t> foreseen(double seconds, std::uint32_t rate) {
    if (!(seconds > 0) || seconds > kMaxSeconds) return std::nullopt;
    // A little over: a container's duration may be a bitrate estimate, and
    // room left over is never touched.
    return static_cast<std::size_t>((seconds * 1.05 + 2) * rate);
  }

  // Past the most a WAV's 32-bit sizes can hold at 16 kHz.
  static constexpr double kMaxSeconds = static_cast<double>(kMaxWavBytes / 2 / 16000);
  std::optional<process::Child> child_;
  DurationHint hint_;
};

// Runs ffmpeg and reads its WAV while it is being written, turning each
// piece into floats as it lands: the conversion runs beside ffmpeg's
// decoding instead of after it. Bytes below the file's current end are
// whole, and ffmpeg patches the header's sizes only at its end, so a reader
// that took the header early sees the open-ended size and reads to the end
// of the file, which is the end of the data. The stop flag is polled as
// process::run does.
// The WAV as the decode left it: where its samples start, and whether its
// bytes are the ones the floats make (see WavReader::saw_lowest).
struct WavFacts {
  std::uint64_t data_offset = 0;
  bool exact = false;
};

DecodedAudio decode_following(const process::Options& opts, const std::string& input, const fs::path& out,
                              const SampleTap& tap, WavFacts& facts, const DurationHint& duration) {
  std::error_code ec;
  fs::remove(out, ec);  // nothing an earlier attempt left may be taken for this one's output
  DurationProbe probe = duration ? DurationProbe(duration) : DurationProbe(input);
  std::optional<process::Child> child;
  with_context("running ffmpeg (brew install ffmpeg)", [&] { child.emplace(process::spawn(opts)); });
  WavReader reader(std::nullopt);
  if (tap) reader.tap(tap);
  std::vector<char> buffer(std::size_t{1} << 20);
  int fd = -1;
  struct CloseFd {
    int& fd;
    ~CloseFd() {
      if (fd >= 0) ::close(fd);
    }
  } close_fd{fd};
  // Takes what has been written so far; false while ffmpeg has not yet
  // made the file.
  auto take = [&]() -> bool {
    if (fd < 0) {
      fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return false;
    }
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n > 0) {
        reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        continue;
      }
      if (n == 0) return true;
      if (errno == EINTR) continue;
      throw os_error(fmt::format("reading {}", out.string()), errno);
    }
  };
  std::optional<process::ExitStatus> status;
  for (;;) {
    if (opts.stop && opts.stop->load()) {
      try {
        child->kill();
        child->wait();
      } catch (...) {
      }
      throw JobCancelled();
    }
    if (const auto foreseen = probe.samples(16000)) reader.expect(*foreseen);
    take();
    // A short wait between reads, which ends the moment ffmpeg exits. Each
    // wake costs a switch and a few calls; at ffmpeg's pace 20 ms is a few
    // hundred kilobytes, still warm when read.
    status = child->wait_for(std::chrono::milliseconds(20));
    if (status) break;
  }
  process::log_output("quillfen::audio", "ffmpeg", *child);
  if (!status->code || *status->code != 0) throw_exit(*status, *child);
  // The rest, up to the end ffmpeg left; a file it never made reads as the
  // WAV reader reports it.
  if (!take()) return DecodedAudio{read_wav_samples(out), 16000};
  DecodedAudio got{reader.finish(out), 16000};
  facts.data_offset = reader.data_offset();
  facts.exact = !reader.saw_lowest();
  return got;
}

// `keep_wav`: the WAV stays while the samples' SourceWav is held, when its
// bytes are those of the floats; otherwise it goes at once.
DecodedAudio run_decode(const std::string& input, const fs::path& out, const SampleTap& tap = {},
                        bool keep_wav = false, const DurationHint& duration = {}) {
  process::Options opts;
  opts.program = "ffmpeg";
  opts.keep_stdout = process::kKeptTail;
  opts.keep_stderr = process::kKeptTail;
  // Without the input's tags and the muxer's own, the WAV's header is the
  // plain 44 bytes an engine's input has, so that input can be this very
  // file. The samples are the same either way.
  opts.args = {"-nostdin", "-loglevel", "error", "-y", "-i", input, "-ac", "1", "-ar", "16000",
               "-map_metadata", "-1", "-fflags", "+bitexact", "-f", "wav", out.string()};
  if (auto flag = compute::current_stop_flag()) opts.stop = *flag;
  RemoveOnExit remove{out};
  WavFacts facts;
  DecodedAudio got = decode_following(opts, input, out, tap, facts, duration);
  if (keep_wav && facts.exact) {
    // The file goes with the last holder of its record.
    got.wav = std::shared_ptr<const SourceWav>(new SourceWav{out, facts.data_offset, got.samples.size()},
                                               [](const SourceWav* wav) {
                                                 std::error_code ec;
                                                 fs::remove(wav->path, ec);
                                                 delete wav;
                                               });
    remove.path.clear();
  }
  return got;
}

}  // namespace

DecodedAudio decode_to_samples(const fs::path& path) {
  fs::path out = path;
  out.replace_extension("quillfen-decode.wav");
  return run_decode(path.string(), out);
}

DecodedWithMarks decode_with_marks(const fs::path& path, DurationHint duration) {
  fs::path out = path;
  out.replace_extension("quillfen-decode.wav");
  fingerprint::MarkStream marks(fingerprint::kStandardParams);
  std::size_t seen = 0;
  DecodedWithMarks got;
  got.audio = run_decode(
      path.string(), out,
      [&](std::span<const float> samples) {
        marks.feed(samples);
        seen += samples.size();
      },
      true, duration);
  // Samples that reached the result some other way have no marks here.
  if (seen == got.audio.samples.size()) got.marks = marks.finish();
  // The marks' helpers freed a piece of the signal each, in arenas of
  // their own, and are gone: the memory goes back before the samples'
  // next holders take theirs.
  os::give_back_memory();
  return got;
}

DecodedAudio decode_to_samples_in(const fs::path& path, const fs::path& wav_folder) {
  // The "file:" protocol with a whole path: a name that starts with "-" or
  // looks like a URL stays a local file for ffmpeg.
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  return run_decode("file:" + (ec ? path : absolute).string(), wav_folder / "quillfen-decode.wav");
}

}  // namespace quillfen::audio
