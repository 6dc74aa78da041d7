// The fill thread of one publisher answer: it relays the body to the phone
// through a file its answer follows and, when the route allows it, writes the same bytes
// into the entry's part file while hashing them; a whole body becomes the
// entry (audio, then metadata), is queued as "proxy fetch" and the cache is
// swept. The entry lock it was handed goes last.
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "audio.h"
#include "platform/crypto.h"
#include "platform/log.h"
#include "priority_policy.h"
#include "proxy/internal.h"
#include "spool.h"

namespace quillfen::proxy {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWhyQueued = "Streamed through Tavro";
// How long the readers of a failed fill or relay go on getting the bytes it
// wrote before they are cut.
constexpr std::chrono::seconds kDrainAfterFailure{2};

// The part file while it is written; closed (and given up) at the first
// failure.
class PartFile {
 public:
  // The route opens it, with its folder.
  PartFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PartFile() { close(); }
  bool write(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool close() {
    if (fd_ < 0) return true;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0;
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Step 3 of the commit and on: the part file becomes the audio file, then
// the metadata makes the entry visible.
bool commit_cache_entry(const UpstreamFetch& f, std::string sha256, std::uint64_t size) {
  CacheMeta meta;
  meta.episode_id = f.episode_id;
  meta.source_url = f.source_url;
  meta.sha256 = std::move(sha256);
  meta.size = size;
  meta.fetched_at = unix_now();
  meta.last_fetch_at = unix_now();
  meta.content_type = f.content_type;
  meta.guid = f.guid;
  remove_quietly(with_extension(f.base_path, "json"));
  std::error_code ec;
  fs::rename(with_extension(f.base_path, "part"), with_extension(f.base_path, "audio"), ec);
  if (ec) return false;
  write_cache_meta(f.base_path, meta);
  clear_lookup_memo(f.state);
  note_entry_stored(f.state, f.base_path);
  return true;
}

}  // namespace

BodyFloor body_floor;
PublisherBounds publisher_bounds;

void OwnedFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void PublisherSlot::release() noexcept {
  if (!slots_) return;
  {
    std::lock_guard lock(slots_->m);
    --slots_->total;
    if (!peer_.empty()) {
      if (auto it = slots_->by_peer.find(peer_); it != slots_->by_peer.end() && --it->second == 0) {
        slots_->by_peer.erase(it);
      }
    }
  }
  slots_ = nullptr;
}

std::optional<PublisherSlot> take_publisher_slot(const AppState& state, const std::string& peer) {
  PublisherSlots& slots = parts(state).slots;
  std::lock_guard lock(slots.m);
  const PublisherBounds bounds = publisher_bounds;
  if (slots.total >= bounds.total) return std::nullopt;
  if (!peer.empty()) {
    std::size_t& mine = slots.by_peer[peer];
    if (mine >= bounds.per_peer) return std::nullopt;
    ++mine;
  }
  ++slots.total;
  return PublisherSlot(&slots, peer);
}

std::function<threads::SizedThread(std::function<void()>)> start_fill_thread = [](std::function<void()> run) {
  return threads::SizedThread(threads::kWorkStack, std::move(run));
};

void queue_proxied_episode(const AppState& state, std::string_view episode_id,
                           const std::optional<std::string>& language) {
  // The fill waits for the spool: a proxied episode is always queued.
  auto lock = state.spool.lock();
  try {
    spool::enqueue_with_language(*lock, episode_id, "proxy fetch", language);
  } catch (const std::exception&) {
  }
  try {
    const auto policy = priority::load_policy(state.config->data_dir);
    spool::raise_queued_priority(*lock, episode_id, priority::tier_ceiling(policy, "newDownloads"), kWhyQueued);
  } catch (const std::exception&) {
  }
}

namespace {

// A relay's file holds the body from what its reader has taken to where
// the relay has written: the bytes behind the reader are given back to the
// file system, and the relay waits while the window ahead is full. Only
// the time the publisher takes counts against the publisher; the time
// spent here waiting for the phone is told back, to be left out.
class RelayWindow {
 public:
  RelayWindow(int fd, std::shared_ptr<FillProgress> progress) : fd_(fd), progress_(std::move(progress)) {}
  ~RelayWindow() { ::close(fd_); }
  RelayWindow(const RelayWindow&) = delete;
  RelayWindow& operator=(const RelayWindow&) = delete;

  // Writes `piece` at `at` once the window has room for it; false when
  // the write failed, the reader went or the daemon stops first.
  bool write(std::uint64_t at, std::string_view piece, const std::weak_ptr<const http::FileBody>& reader,
             const std::stop_token& stop) {
    const std::uint64_t end = at + piece.size();
    for (;;) {
      const std::uint64_t seen = progress_->taken.load();
      give_back(seen);
      if (end <= punched_ + kRelayWindow - kBlock) break;
      if (reader.expired() || stop.stop_requested()) return false;
      progress_->waiting = true;
      {
        std::unique_lock l(progress_->m);
        progress_->cv.wait_for(l, std::chrono::milliseconds(100), [&] { return progress_->taken.load() != seen; });
      }
      progress_->waiting = false;
    }
    while (!piece.empty()) {
      const ssize_t n = ::pwrite(fd_, piece.data(), piece.size(), static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      piece.remove_prefix(static_cast<std::size_t>(n));
      at += static_cast<std::uint64_t>(n);
    }
    return true;
  }

 private:
  static constexpr std::uint64_t kBlock = 4096;
  // Hands back the whole blocks the reader has passed.
  void give_back(std::uint64_t taken) {
    const std::uint64_t upto = taken / kBlock * kBlock;
    if (upto <= punched_) return;
    if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(punched_),
                    static_cast<off_t>(upto - punched_)) == 0) {
      punched_ = upto;
    }
  }

  int fd_;
  std::shared_ptr<FillProgress> progress_;
  std::uint64_t punched_ = 0;
};

}  // namespace

void run_upstream_fetch(UpstreamFetch f) {
  const std::stop_token stop = f.state.proxy->stop_token();
  const fs::path part_path = with_extension(f.base_path, "part");
  // Readers that follow this fill, or this relay's reader, see it end,
  // whichever way it ends, before the entry lock goes.
  struct Followed {
    UpstreamFetch& f;
    ~Followed() {
      if (f.relay && (f.relay->unknown_length ? !f.relay->finished.load() : f.relay->written.load() != f.relay->length))
        f.relay->failed = true;
      f.relay_fd.reset();
      if (!f.progress) return;
      if (f.progress->written.load() != f.progress->length) f.progress->failed = true;
      end_fill(f.state, f.base_path, f.progress);
    }
  } followed{f};

  // 1-2. The part file, which the route opened together with its folder
  // and charged to the disk; none when the answer cannot fill, or there
  // was no room or no file for it.
  std::optional<PartFile> part;
  if (f.part_fd.get() >= 0) part.emplace(part_path, f.part_fd.release());
  std::optional<RelayWindow> relay_file;
  if (f.relay_fd.get() >= 0) relay_file.emplace(f.relay_fd.release(), f.relay);
  crypto::Sha256 digest;
  std::uint64_t count = 0;
  bool intact = true;
  auto give_up_part = [&] {
    intact = false;
    part.reset();
    if (f.progress) f.progress->failed = true;
  };

  // 3. Relay, write and hash each piece. The publisher's idle time-out
  // bounds each wait for it, its floor what it delivers over each window
  // of time spent waiting for it.
  const auto idle = std::chrono::milliseconds(f.policy.read_idle_timeout_ms);
  const BodyFloor floor = body_floor;
  using Clock = std::chrono::steady_clock;
  auto last_piece = Clock::now();
  auto window_start = last_piece;
  std::uint64_t window_count = 0;
  for (;;) {
    const auto now = Clock::now();
    if (now - window_start >= floor.window) {
      if (count - window_count < floor.bytes) {
        intact = false;  // the publisher stalled
        break;
      }
      window_start = now;
      window_count = count;
    }
    const auto idle_left = std::chrono::duration_cast<std::chrono::milliseconds>(last_piece + idle - now);
    const auto window_left =
        std::chrono::duration_cast<std::chrono::milliseconds>(window_start + floor.window - now);
    std::optional<std::string> piece;
    try {
      piece = f.response.next_piece(std::max(std::chrono::milliseconds(1), std::min(idle_left, window_left)), stop);
    } catch (const http::TransportError& e) {
      // The wait ended for the window's look: the idle time-out has not
      // passed yet.
      if (!stop.stop_requested() && e.is_timeout() && Clock::now() < last_piece + idle) continue;
      intact = false;
      break;
    } catch (const std::exception&) {
      intact = false;
      break;
    }
    if (!piece) break;
    if (piece->empty()) continue;
    digest.update(*piece);
    const std::uint64_t at = count;
    count += piece->size();
    if (part && count > f.stored.bytes()) {
      // Room for a body of no announced length is taken in steps; a body
      // longer than it announced cannot become the entry.
      if (f.length_known || !f.stored.grow_to(count + kReserveStep)) give_up_part();
    }
    if (part && !part->write(*piece)) give_up_part();
    if (part && f.progress) f.progress->written = count;
    if (relay_file) {
      const auto waited_from = Clock::now();
      const bool written = relay_file->write(at, *piece, f.relay_reader, stop);
      // What the phone took to make room is no time of the publisher's.
      const auto waited = Clock::now() - waited_from;
      window_start += waited;
      if (written) f.relay->written = count;
      if (!written) {
        f.relay->failed = true;
        relay_file.reset();
        // A fill reads on to its end without its reader; a relay stops.
        if (stop.stop_requested() || !f.fill || !part) {
          intact = false;
          break;
        }
      }
    }
    last_piece = Clock::now();
  }
  // 4. The phone's body ends here.
  if (relay_file && intact && f.relay->unknown_length) f.relay->finished = true;
  relay_file.reset();
  f.window = DiskCharge();
  if (stop.stop_requested()) intact = false;

  // 5-7. Only a whole body of the announced length becomes the entry.
  const bool had_part = part.has_value();
  const bool flushed = part && part->close();
  const bool complete = had_part && flushed && intact && count > 0 && f.length_known && count == f.expected_length;
  part.reset();
  if (!complete) {
    // A part file is ours to remove only when this answer wrote it or holds
    // the entry: a relay beside a running fill must not take its file.
    if (had_part || f.entry_lock) remove_quietly(part_path);
    return;
  }
  // 8. Commit, queue and sweep under the entry lock; the room it took is
  // the entry's from now on.
  if (!commit_cache_entry(f, digest.finish_hex(), count)) return;
  f.stored.settle();
  queue_proxied_episode(f.state, f.episode_id, f.language);
  sweep_cache(f.state, f.policy);
}

// ---------------------------------------------------------------------------
// Following a running fill

std::shared_ptr<FillProgress> register_fill(const AppState& state, const fs::path& base, std::uint64_t length,
                                            const http::Response& head) {
  auto progress = std::make_shared<FillProgress>();
  progress->part = with_extension(base, "part");
  progress->length = length;
  progress->head.status = head.status;
  progress->head.headers = head.headers;
  progress->head.content_type = head.content_type;
  StateParts& p = parts(state);
  std::lock_guard lock(p.traffic_mutex);
  p.traffic[base.string()].fill = progress;
  return progress;
}

void end_fill(const AppState& state, const fs::path& base, const std::shared_ptr<FillProgress>& progress) {
  StateParts& p = parts(state);
  std::lock_guard lock(p.traffic_mutex);
  if (auto it = p.traffic.find(base.string()); it != p.traffic.end() && it->second.fill == progress)
    it->second.fill.reset();
}

TrafficView entry_traffic(const AppState& state, const fs::path& base) {
  StateParts& p = parts(state);
  std::lock_guard lock(p.traffic_mutex);
  auto it = p.traffic.find(base.string());
  if (it == p.traffic.end()) return {};
  const EntryTraffic& t = it->second;
  return TrafficView{t.fill && !t.fill->failed, t.unfollowable, t.relays, t.stored, t.outcomes, t.last_failure};
}

void note_fill_outcome(const AppState& state, const fs::path& base, std::string failure) {
  StateParts& p = parts(state);
  std::lock_guard lock(p.traffic_mutex);
  EntryTraffic& t = p.traffic[base.string()];
  ++t.outcomes;
  t.last_failure = std::move(failure);
}

void note_entry_stored(const AppState& state, const fs::path& base) {
  StateParts& p = parts(state);
  std::lock_guard lock(p.traffic_mutex);
  ++p.traffic[base.string()].stored;
}

TrafficMark::TrafficMark(AppState state, fs::path base, Kind kind)
    : state_(std::move(state)), base_(std::move(base)), kind_(kind) {}

TrafficMark::TrafficMark(TrafficMark&& other) noexcept
    : state_(std::exchange(other.state_, std::nullopt)), base_(std::move(other.base_)), kind_(other.kind_) {}

TrafficMark& TrafficMark::operator=(TrafficMark&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::exchange(other.state_, std::nullopt);
    base_ = std::move(other.base_);
    kind_ = other.kind_;
  }
  return *this;
}

TrafficMark::~TrafficMark() { release(); }

void TrafficMark::release() {
  if (!state_) return;
  {
    StateParts& p = parts(*state_);
    std::lock_guard lock(p.traffic_mutex);
    EntryTraffic& t = p.traffic[base_.string()];
    if (kind_ == Kind::Unfollowable) {
      t.unfollowable = false;
    } else if (t.relays > 0) {
      --t.relays;
    }
  }
  state_.reset();
}

std::optional<TrafficMark> claim_relay(const AppState& state, const fs::path& base) {
  StateParts& p = parts(state);
  {
    std::lock_guard lock(p.traffic_mutex);
    EntryTraffic& t = p.traffic[base.string()];
    if (!t.unfollowable || t.relays >= kRelaysBeside) return std::nullopt;
    ++t.relays;
  }
  return TrafficMark(state, base, TrafficMark::Kind::Relay);
}

TrafficMark mark_unfollowable(const AppState& state, const fs::path& base) {
  StateParts& p = parts(state);
  {
    std::lock_guard lock(p.traffic_mutex);
    p.traffic[base.string()].unfollowable = true;
  }
  return TrafficMark(state, base, TrafficMark::Kind::Unfollowable);
}

std::optional<http::Response> follow_running_fill(const AppState& state, const fs::path& base) {
  std::shared_ptr<FillProgress> progress;
  {
    StateParts& p = parts(state);
    std::lock_guard lock(p.traffic_mutex);
    auto it = p.traffic.find(base.string());
    if (it == p.traffic.end() || !it->second.fill) return std::nullopt;
    progress = it->second.fill;
  }
  if (progress->failed) return std::nullopt;
  // Opened while the fill runs: the part file keeps its bytes for this
  // reader even once it becomes the audio file, or is removed.
  const int fd = ::open(progress->part.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  http::Response res = following(state, progress, fd);
  note_reader(state, base, res.file);
  return res;
}

http::Response following(const AppState& state, const std::shared_ptr<FillProgress>& progress, int fd) {
  auto file = std::make_shared<http::FileBody>(fd, 0, progress->length);
  file->chunked = progress->unknown_length;
  if (file->chunked) file->finished = [progress] { return progress->finished.load(); };
  // What a writer that gave up had written still goes out: its reader is
  // cut a moment after the failure, not at once.
  auto failed_at = std::make_shared<std::atomic<std::int64_t>>(0);
  file->written = [progress, failed_at]() -> std::optional<std::uint64_t> {
    const std::uint64_t written = progress->written.load();
    if (!progress->failed) return written;
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::int64_t first = 0;
    if (!failed_at->compare_exchange_strong(first, now)) {
      if (std::chrono::steady_clock::duration(now - first) >= kDrainAfterFailure) return std::nullopt;
    }
    return written;
  };
  if (progress->windowed) {
    file->taken = [progress](std::uint64_t n) {
      progress->taken.store(n);
      if (progress->waiting.load()) {
        std::lock_guard l(progress->m);
        progress->cv.notify_all();
      }
    };
  }
  http::Response res = progress->head;
  res.file = file;
  // A reader in this process (the prefetch) waits for the bytes here.
  const std::stop_token stop = state.proxy->stop_token();
  if (file->chunked) {
    res.chunked = [file, stop](http::BodySink& sink) {
      for (std::uint64_t offset = 0;;) {
        const bool finished = file->finished();
        const auto written = file->written();
        if (!written) break;
        if (*written > offset) {
          const std::uint64_t n = send_file_piece(*file, offset, *written - offset, sink);
          if (n == 0) break;
          offset += n;
          if (file->taken) file->taken(offset);
          continue;
        }
        if (finished) return;
        if (!runtime::sleep_for(stop, std::chrono::milliseconds(10)) || sink.stop.stop_requested()) break;
      }
      sink.failed = true;
    };
    return res;
  }
  res.sized_length = progress->length;
  res.sized = [file, stop](std::uint64_t offset, std::uint64_t want, http::BodySink& sink) {
    for (;;) {
      const auto written = file->written();
      if (!written) return false;
      if (*written > offset) {
        const std::uint64_t n = send_file_piece(*file, offset, std::min(want, *written - offset), sink);
        if (n > 0 && file->taken) file->taken(offset + n);
        return n > 0;
      }
      if (!runtime::sleep_for(stop, std::chrono::milliseconds(10)) || sink.stop.stop_requested()) return false;
    }
  };
  return res;
}

std::optional<std::pair<std::shared_ptr<FillProgress>, OwnedFd>> open_relay_file(
    std::optional<std::uint64_t> length, const http::Response& head) {
  // In memory, in pages of their own: the server sends the file without a
  // copy, so a page it handed to a socket may still be read from there
  // when the relay gives it back; a page cache of larger folios would
  // clear such a page in place where a hole cuts through it.
  OwnedFd fd(::memfd_create("quillfen-relay", MFD_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  if (::fallocate(fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096) != 0) {
    log::warn(kTarget, "publisher audio cannot be relayed", {{"err", "its window cannot be given back"}});
    return std::nullopt;
  }
  auto progress = std::make_shared<FillProgress>();
  progress->length = length.value_or(0);
  progress->unknown_length = !length;
  progress->windowed = true;
  progress->head.status = head.status;
  progress->head.headers = head.headers;
  progress->head.content_type = head.content_type;
  return std::make_pair(std::move(progress), std::move(fd));
}

bool start_fill(const AppState& state, std::function<void()> run) {
  StateParts& p = parts(state);
  std::lock_guard lock(p.fills_mutex);
  if (p.stopped) return false;
  // Fills that ended are joined here, so the list stays short.
  for (auto it = p.fills.begin(); it != p.fills.end();) {
    if (it->self->done.load()) {
      it->thread.join();
      it = p.fills.erase(it);
    } else {
      ++it;
    }
  }
  auto self = std::make_shared<StateParts::FillThread>();
  threads::SizedThread thread = start_fill_thread([self, run = std::move(run)]() noexcept {
    self->id.store(std::this_thread::get_id());
    // Nothing a fill meets ends the process: what it held (the entry, its
    // request's answer) is let go on the way out, and the failure logged
    // if even that can be done.
    try {
      run();
    } catch (const std::exception& e) {
      try {
        log::warn(kTarget, "audio fill failed", {{"err", e.what()}});
      } catch (...) {
      }
    } catch (...) {
      try {
        log::warn(kTarget, "audio fill failed", {{"err", "an unknown error"}});
      } catch (...) {
      }
    }
    self->done.store(true);
  });
  p.fills.push_back({std::move(thread), std::move(self)});
  return true;
}

}  // namespace quillfen::proxy
