// The fill thread of one publisher answer: it relays the body to the phone
// through the channel and, when the route allows it, writes the same bytes
// into the entry's part file while hashing them; a whole body becomes the
// entry (audio, then metadata), is queued as "proxy fetch" and the cache is
// swept. The entry lock it was handed goes last.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/crypto.h"
#include "platform/log.h"
#include "priority_policy.h"
#include "proxy/internal.h"
#include "spool.h"

namespace quillfen::proxy {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWhyQueued = "Streamed through Tavro";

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
  // Readers that follow this fill see it end, whichever way it ends, before
  // the entry lock goes.
  struct Followed {
    UpstreamFetch& f;
    ~Followed() {
      if (!f.progress) return;
      if (f.progress->written.load() != f.progress->length) f.progress->failed = true;
      end_fill(f.state, f.base_path, f.progress);
    }
  } followed{f};

  // 1-2. The part file, which the route opened together with its folder;
  // none when the answer cannot fill, is announced over the cap, or the
  // file could not be made.
  std::optional<PartFile> part;
  if (f.part_fd >= 0) part.emplace(part_path, std::exchange(f.part_fd, -1));
  crypto::Sha256 digest;
  std::uint64_t count = 0;
  bool intact = true;
  auto give_up_part = [&] {
    intact = false;
    part.reset();
    if (f.progress) f.progress->failed = true;
  };

  // 3. Relay, write and hash each piece.
  const auto idle = std::chrono::milliseconds(f.policy.read_idle_timeout_ms);
  for (;;) {
    std::optional<std::string> piece;
    try {
      piece = f.response.next_piece(idle, stop);
    } catch (const http::TransportError& e) {
      intact = false;
      if (stop.stop_requested()) {
        f.sender.send(BodyError{false, "the daemon is stopping"}, stop);
      } else if (e.is_timeout()) {
        f.sender.send(BodyError{true, "publisher stalled"}, stop);
      } else {
        f.sender.send(BodyError{false, e.what()}, stop);
      }
      break;
    } catch (const std::exception& e) {
      intact = false;
      f.sender.send(BodyError{false, e.what()}, stop);
      break;
    }
    if (!piece) break;
    if (piece->empty()) continue;
    digest.update(*piece);
    count += piece->size();
    if (part && (count > cap || !part->write(*piece))) give_up_part();
    if (part && f.progress) f.progress->written = count;
    if (!f.sender.send(std::move(*piece), stop)) {
      // The phone went away: a fill reads on to the end, a relay stops.
      if (stop.stop_requested() || !f.fill || !part) {
        intact = false;
        break;
      }
    }
  }
  // 4. The phone's body ends here.
  f.sender.close();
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
  auto file = std::make_shared<http::FileBody>(fd, 0, progress->length);
  file->written = [progress]() -> std::optional<std::uint64_t> {
    if (progress->failed) return std::nullopt;
    return progress->written.load();
  };
  http::Response res = progress->head;
  res.sized_length = progress->length;
  res.file = file;
  // A reader in this process (the prefetch) waits for the bytes here.
  const std::stop_token stop = state.proxy->stop_token();
  res.sized = [file, stop](std::uint64_t offset, std::uint64_t want, http::BodySink& sink) {
    for (;;) {
      const auto written = file->written();
      if (!written) return false;
      if (*written > offset) return send_file_piece(*file, offset, std::min(want, *written - offset), sink);
      if (!runtime::sleep_for(stop, std::chrono::milliseconds(10)) || sink.stop.stop_requested()) return false;
    }
  };
  return res;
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
