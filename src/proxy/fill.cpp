// The fill thread of one publisher answer: it relays the body to the phone
// through the channel and, when the route allows it, writes the same bytes
// into the entry's part file while hashing them; a whole body becomes the
// entry (audio, then metadata), is queued as "proxy fetch" and the cache is
// swept. The entry lock it was handed goes last.
#include <fcntl.h>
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

// A relay file holds no more than one download may take.
std::uint64_t relay_cap() { return audio::DownloadLimits{}.max_bytes; }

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

void run_upstream_fetch(UpstreamFetch f) {
  const std::stop_token stop = f.state.proxy->stop_token();
  const fs::path part_path = with_extension(f.base_path, "part");
  const std::uint64_t cap = fill_cap(f.policy);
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

  // 1-2. The part file, which the route opened together with its folder;
  // none when the answer cannot fill, is announced over the cap, or the
  // file could not be made.
  std::optional<PartFile> part;
  if (f.part_fd.get() >= 0) part.emplace(part_path, f.part_fd.release());
  std::optional<PartFile> relay_file;
  if (f.relay_fd.get() >= 0) relay_file.emplace(fs::path(), f.relay_fd.release());
  crypto::Sha256 digest;
  std::uint64_t count = 0;
  bool intact = true;
  auto give_up_part = [&] {
    intact = false;
    part.reset();
    if (f.progress) f.progress->failed = true;
  };
  const auto fail = [&](BodyError error) {
    intact = false;
    if (f.sender) f.sender->send(std::move(error), stop);
  };

  // 3. Relay, write and hash each piece. The publisher's idle time-out
  // bounds each wait, its floor what it delivers over each window.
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
        fail(BodyError{true, "publisher stalled"});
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
      if (stop.stop_requested()) {
        fail(BodyError{false, "the daemon is stopping"});
      } else if (e.is_timeout()) {
        // The wait ended for the window's look: the idle time-out has not
        // passed yet.
        if (Clock::now() < last_piece + idle) continue;
        fail(BodyError{true, "publisher stalled"});
      } else {
        fail(BodyError{false, e.what()});
      }
      break;
    } catch (const std::exception& e) {
      fail(BodyError{false, e.what()});
      break;
    }
    if (!piece) break;
    if (piece->empty()) continue;
    last_piece = Clock::now();
    digest.update(*piece);
    count += piece->size();
    if (part && (count > cap || !part->write(*piece))) give_up_part();
    if (part && f.progress) f.progress->written = count;
    if (relay_file) {
      // A relay reads on while its reader reads, at most what the
      // publisher announced (or one download's worth).
      const bool written = count <= (f.relay->unknown_length ? relay_cap() : f.relay->length) &&
                           relay_file->write(*piece);
      if (written) f.relay->written = count;
      if (!written || f.relay_reader.expired()) {
        f.relay->failed = true;
        relay_file.reset();
        // A fill reads on to its end without its reader; a relay stops.
        if (stop.stop_requested() || !f.fill || !part) {
          intact = false;
          break;
        }
      }
    } else if (f.sender && !f.sender->send(std::move(*piece), stop)) {
      // The phone went away: a fill reads on to the end, a relay stops.
      if (stop.stop_requested() || !f.fill || !part) {
        intact = false;
        break;
      }
    }
  }
  // 4. The phone's body ends here.
  if (f.sender) f.sender->close();
  if (relay_file && intact && f.relay->unknown_length) f.relay->finished = true;
  relay_file.reset();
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
  // 8. Commit, queue and sweep under the entry lock.
  if (!commit_cache_entry(f, digest.finish_hex(), count)) return;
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
  return following(state, progress, fd);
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
      if (*written > offset) return send_file_piece(*file, offset, std::min(want, *written - offset), sink) > 0;
      if (!runtime::sleep_for(stop, std::chrono::milliseconds(10)) || sink.stop.stop_requested()) return false;
    }
  };
  return res;
}

std::optional<std::pair<std::shared_ptr<FillProgress>, OwnedFd>> open_relay_file(
    const AppState& state, std::optional<std::uint64_t> length, const http::Response& head) {
  // No more on disk than one download may take (see relay_cap).
  if (length && *length > relay_cap()) return std::nullopt;
  // Beside the cache, on its disk; a name of its own only until it is open.
  std::string name = (state.config->data_dir / ".relay-XXXXXX").string();
  OwnedFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  ::unlink(name.c_str());
  auto progress = std::make_shared<FillProgress>();
  progress->length = length.value_or(0);
  progress->unknown_length = !length;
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
