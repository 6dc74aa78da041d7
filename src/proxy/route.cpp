// GET /proxy/episodes/:id/audio: the policy, the episode, its override, the
// cache, and on a miss the publisher with the fill thread.
#include <fcntl.h>
#include <unistd.h>

#include <limits>
#include <system_error>

#include "language.h"
#include "platform/ascii.h"
#include "platform/log.h"
#include "platform/peer_key.h"
#include "proxy/internal.h"

namespace quillfen::proxy {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> mode_under(const Settings& policy, const std::string& key) {
  auto it = policy.overrides.find(key);
  if (it == policy.overrides.end()) return std::nullopt;
  return it->second.mode;
}

// The episode's override: its own key, then the playlists that hold it (a
// "publisherDirect" one first), then its show; else "proxy".
std::string stream_override_mode(const AppState& state, const Settings& policy, std::string_view id,
                                 const device::Episode& episode, const fs::path& base) {
  std::optional<std::string> playlist_mode;
  {
    StateParts& p = parts(state);
    std::lock_guard lock(p.playlists_mutex);
    if (auto it = p.playlist_memberships.find(base.string()); it != p.playlist_memberships.end()) {
      for (const auto& playlist : it->second) {
        if (mode_under(policy, "playlist:" + playlist) == "publisherDirect") {
          playlist_mode = "publisherDirect";
          break;
        }
      }
      if (!playlist_mode) {
        for (const auto& playlist : it->second) {
          if ((playlist_mode = mode_under(policy, "playlist:" + playlist))) break;
        }
      }
    }
  }
  const std::string key(id);
  if (auto m = mode_under(policy, key)) return *m;
  if (auto m = mode_under(policy, "episode:" + key)) return *m;
  if (playlist_mode) return *playlist_mode;
  if (episode.show_id) {
    if (auto m = mode_under(policy, "show:" + *episode.show_id)) return *m;
  }
  if (episode.show) {
    if (auto m = mode_under(policy, "show:" + *episode.show)) return *m;
  }
  return "proxy";
}

bool without_cache(const std::optional<std::string>& mode) {
  return mode == "publisherDirect" || mode == "processedOnly" || mode == "neverCache";
}

std::chrono::milliseconds retry_wait(std::uint64_t backoff_ms, std::uint32_t n) {
  std::uint64_t wait = 0;
  const std::uint64_t factor = n >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << n);
  if (__builtin_mul_overflow(backoff_ms, factor, &wait)) wait = std::numeric_limits<std::uint64_t>::max();
  const auto limit = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(wait, limit)));
}

// How long the fill's own publisher request may take to its head: every
// attempt's bound, and the waits between attempts (the policy is clamped,
// so this cannot overflow).
std::chrono::milliseconds head_bound(const Settings& policy) {
  std::chrono::milliseconds total{0};
  for (std::uint32_t n = 0; n <= policy.retry_count; ++n) {
    total += attempt_bound(policy);
    if (n > 0) total += retry_wait(policy.retry_backoff_ms, n);
  }
  return total;
}

// A reader's bound is its holder's, and the time a holder takes to end
// once its bound has raised its flag (the client looks every 20 ms; the
// rest is room for a busy machine): a reader that came just after the
// holder is woken by the holder's failure, not by its own bound.
constexpr std::chrono::milliseconds kReaderMargin{500};

// What the first steps of one request resolved (1-9), kept for the rest of
// its road and across its wakes: a request woken from its wait for the
// entry neither loads its policy nor asks the phone for its episode again.
struct AudioRoad {
  std::string id;
  // Whose request it is (a peer key; empty for the prefetch), and the end
  // of its wait for a turn: the entry's holder, a place among the
  // publisher requests in flight.
  std::string peer;
  std::chrono::steady_clock::time_point until;
  Settings policy;  // clamped; the one loaded when the request began
  device::Episode episode;
  fs::path base;
  bool cache = true;
  std::string url;
  http::Headers extra;
  std::optional<std::string> enclosure;
  std::optional<std::string> language;
  std::optional<std::string> range;
};

// Steps 5-7: the override, the cache flag and the URL; "publisherDirect"
// is refused.
std::optional<http::Response> take_override(const AppState& state, AudioRoad& road) {
  const std::string mode = stream_override_mode(state, road.policy, road.id, road.episode, road.base);
  if (mode == "publisherDirect") return error_response(503, "publisher-direct policy");
  road.cache = mode != "neverCache" && mode != "processedOnly";
  road.url = road.episode.audio_url.value_or("");
  return std::nullopt;
}

// A cache answer, whose entry is in use while its body goes out.
http::Response read_entry(const AppState& state, const CacheEntry& hit, const std::optional<std::string>& range) {
  http::Response res = stream_from_cache(hit.meta, hit.base, range);
  note_reader(state, hit.base, res.file);
  return res;
}

// Steps 9 and 11: the answer from the cache, when it holds the episode.
std::optional<http::Response> cached_answer(const AppState& state, const AudioRoad& road) {
  if (!road.cache) return std::nullopt;
  auto hit = find_cached_entry(state, road.id, road.enclosure, &road.episode);
  if (!hit) return std::nullopt;
  return read_entry(state, *hit, road.range);
}

// A reader whose wait ended without anything to read and without a turn of
// its own is told to come back.
constexpr int kRetryAfterSeconds = 10;
http::Response busy_response() {
  http::Response res = error_response(503, "episode audio busy");
  res.set_header("retry-after", std::to_string(kRetryAfterSeconds));
  return res;
}

// A reader of an entry that another request holds, waiting for what that
// request does with it: a fill it can follow, an entry stored, the entry
// let go (which this reader then holds, one reader at a time), a relay
// slot beside a fill nobody can follow, the daemon's stop, or the end of
// its bound. The bound is set once, when the reader first waits, and holds
// across its wakes. Over a server connection it waits parked, holding no
// thread, with its request's road.
//
// A reader whose client has half-closed starts nothing: it is handed no
// entry and takes no relay slot, and wakes only for what it can answer
// with at once (a fill to follow, a stored entry, the failure of the
// holder's request, a fill it cannot follow, an entry nobody holds, its
// bound).
class EntryWait final : public http::Parked {
 public:
  EntryWait(const AppState& state, AudioRoad road)
      : road(std::move(road)), state_(state), seen_(entry_traffic(state, this->road.base)) {}

  bool ready() override {
    if (state_.proxy->stop_token().stop_requested()) return true;
    const TrafficView t = entry_traffic(state_, road.base);
    if (t.followable || t.stored != seen_.stored) return true;
    if (peer_half_closed()) return failed_since(t) || expired() || !holder_may_serve();
    if (expired()) return true;
    if (t.unfollowable && t.relays < kRelaysBeside) return true;
    return (lock = try_lock_cache_entry(state_, road.base)).has_value();
  }

  bool expired() const { return std::chrono::steady_clock::now() >= road.until; }
  // Whether less of its bound is left than one attempt of its own takes.
  bool short_of_an_attempt() const {
    return std::chrono::steady_clock::now() + attempt_bound(road.policy) > road.until;
  }
  // Whether the entry's holder may still serve a reader that starts
  // nothing: it holds the entry and runs a fill that is not known to be
  // unfollowable.
  bool holder_may_serve() const {
    return !entry_traffic(state_, road.base).unfollowable && entry_held(state_, road.base);
  }
  // Whether an entry was stored since the reader last looked (it looks now).
  bool take_stored() {
    const std::uint64_t stored = entry_traffic(state_, road.base).stored;
    return std::exchange(seen_.stored, stored) != stored;
  }
  // When the last publisher request of the entry's holders since this
  // reader came failed: the error it met.
  std::optional<std::string> failure_since() const {
    TrafficView t = entry_traffic(state_, road.base);
    if (!failed_since(t)) return std::nullopt;
    return std::move(t.last_failure);
  }
  // The cache moved while it waited: it waits for the entry where it is
  // now, under the same bound.
  void rebase(fs::path base) {
    lock.reset();
    road.base = std::move(base);
    seen_ = entry_traffic(state_, road.base);
  }

  AudioRoad road;
  std::optional<EntryLock> lock;  // the entry, when it was let go to this reader

 private:
  bool failed_since(const TrafficView& t) const { return t.outcomes != seen_.outcomes && !t.last_failure.empty(); }

  AppState state_;
  TrafficView seen_;
};

// Only a request that is all head can be served again from its start.
bool bodiless(const http::Request& req) {
  const auto length = req.header("content-length");
  return (!length || *length == "0") && !req.header("transfer-encoding");
}

// What the fill's thread met at the publisher for a request of the route:
// the relayed answer, or the refusal its request ended in.
struct PublisherCall {
  std::mutex m;
  std::condition_variable_any cv;
  std::optional<http::Response> answer;  // guarded by m
  std::atomic<bool> done{false};

  void give(http::Response res) {
    {
      std::lock_guard l(m);
      answer = std::move(res);
    }
    finish();
  }
  // Also without an answer (when not even a refusal could be made): the
  // request is not left waiting. Under `m`, so that a waiter between its
  // look at `done` and its sleep cannot miss the wake.
  void finish() noexcept {
    {
      std::lock_guard l(m);
      done.store(true, std::memory_order_release);
    }
    cv.notify_all();
  }
  http::Response take() {
    std::optional<http::Response> res;
    {
      std::lock_guard l(m);
      res = std::exchange(answer, std::nullopt);
    }
    if (!res) return error_response(502, "publisher unavailable");
    return std::move(*res);
  }
};

// A request parked while the fill's thread asks the publisher for it: it
// holds no server thread and, woken, is answered from this record. The
// thread's request is bounded itself, so this wait needs no bound.
class PublisherWait final : public http::Parked {
 public:
  PublisherWait(std::string id, std::shared_ptr<PublisherCall> call) : id(std::move(id)), call(std::move(call)) {}
  bool ready() override { return call->done.load(std::memory_order_acquire); }

  const std::string id;
  const std::shared_ptr<PublisherCall> call;
};

// What a request hands to the fill's thread for steps 12-17.
struct PublisherJob {
  AppState state;
  AudioRoad road;
  std::optional<EntryLock> lock;  // released last
  PublisherSlot slot;
  TrafficMark relay;
  bool may_fill = false;
  std::shared_ptr<PublisherCall> call;
};

// 12-13. The publisher, its retries waiting with the entry held; each
// attempt ends at its bound, a publisher that takes the connection and
// never answers counting as one that failed; all end at the daemon's stop.
// The client goes with this call, so that the answer's stream holds the
// only handle on its connection: its end closes the connection.
std::optional<http::ClientStream> ask_publisher(const AppState& state, const AudioRoad& road) {
  const std::stop_token stop = state.proxy->stop_token();
  const http::Client client =
      publisher_client(road.policy, !road.extra.empty() || road.episode.feed_login.has_value());
  for (std::uint32_t n = 0;;) {
    try {
      return publisher_attempt(client, road.url, road.episode.feed_login, road.extra, road.range,
                               parts(state).deadlines, attempt_bound(road.policy), stop);
    } catch (const std::exception&) {
      if (n >= road.policy.retry_count || stop.stop_requested()) return std::nullopt;
      ++n;
      if (!runtime::sleep_for(stop, retry_wait(road.policy.retry_backoff_ms, n))) return std::nullopt;
      log::debug(kTarget, "retrying publisher connection", {{"attempt", n}});
    }
  }
}

// Steps 12-17 and the fill, on the fill's own thread.
void publisher_road(PublisherJob job) {
  const AppState& state = job.state;
  const AudioRoad& road = job.road;
  // However this ends, the request is answered.
  struct Answered {
    std::shared_ptr<PublisherCall>& call;
    ~Answered() {
      if (call) call->finish();
    }
  } answered{job.call};
  // A holder that could fill tells the entry's readers how its publisher
  // request ended, before it lets the entry go.
  const bool holder = job.may_fill && job.lock.has_value();
  const auto refuse = [&](std::string_view message) {
    if (holder) note_fill_outcome(state, road.base, std::string(message));
    std::exchange(job.call, nullptr)->give(error_response(502, message));
  };

  std::optional<http::ClientStream> answer = ask_publisher(state, road);
  if (!answer) return refuse("publisher unavailable");

  // 14. Only a success is relayed.
  const http::ClientResponse head = answer->head();
  if (head.status < 200 || head.status > 299) return refuse("publisher rejected audio request");
  // A coded body is not the audio's bytes: neither relayed nor stored.
  if (answer->content_coding()) return refuse("publisher audio is content-coded");
  if (holder) note_fill_outcome(state, road.base, {});

  // 15. The fill flag.
  const bool fill = job.may_fill && head.status == 200;

  // 17. The hand-off: the fill owns the answer (and, for a fill, the entry
  // lock); the reader follows the file it writes as the readers of a
  // running fill do, written by the server without a thread of its own.
  const auto length = answer->announced_length();
  std::optional<std::string> content_type = head.header("content-type");
  if (content_type && !ascii::is_visible(*content_type)) content_type.reset();
  if (!fill) job.lock.reset();
  const http::Response head_only = relayed_head(head);
  UpstreamFetch fetch{.entry_lock = std::move(job.lock),
                      .slot = std::move(job.slot),
                      .mark = std::move(job.relay),
                      .response = std::move(*answer),
                      .length_known = length.has_value(),
                      .expected_length = length.value_or(0),
                      .relay_fd = {},
                      .window = {},
                      .relay = nullptr,
                      .relay_reader = {},
                      .fill = fill,
                      .base_path = road.base,
                      .episode_id = road.id,
                      .source_url = road.url,
                      .content_type = std::move(content_type),
                      .guid = road.episode.guid,
                      .language = road.language,
                      .state = state,
                      .policy = road.policy,
                      .part_fd = {},
                      .progress = nullptr,
                      .stored = {}};
  answer.reset();
  // 16. A fill's part file, made together with its folder: the one the
  // entry's base was made in, even if a first account user id has moved
  // the cache since (the entry follows the others once the fill lets it
  // go). A failure is ignored: the answer then streams without filling.
  // Its room on disk is set aside first (all of an announced length, else
  // a first step); without room the answer is relayed and nothing stored.
  if (fill && !(length && *length > fill_cap(road.policy))) {
    std::string why;
    if (auto room = charge_disk(state, road.policy, length.value_or(kReserveStep), DiskCharge::Use::Entry, &why)) {
      fetch.stored = std::move(*room);
      with_entry_folder(state, road.base, [&] {
        fetch.part_fd = OwnedFd(
            ::open(with_extension(road.base, "part").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      });
      if (fetch.part_fd.get() < 0) fetch.stored = DiskCharge();
    } else {
      log::info(kTarget, "audio relayed without storing it", {{"episode", road.id}, {"why", why}});
    }
  }
  std::optional<http::Response> relayed;
  // A fill of an announced length can be followed by the readers that come
  // while it runs: it is registered before they can look, and its holder
  // is the first of them.
  if (fetch.part_fd.get() >= 0 && length && *length > 0) {
    fetch.progress = register_fill(state, road.base, *length, head_only);
    const int fd = ::open(fetch.progress->part.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      relayed = following(state, fetch.progress, fd);
      note_reader(state, road.base, relayed->file);
    }
  }
  // Any other body goes through a file of its own (in chunks as it grows,
  // when no length was announced), which holds a window of it.
  if (!relayed) {
    std::string why;
    if (auto window = charge_disk(state, road.policy, kRelayWindow, DiskCharge::Use::Window, &why)) {
      if (auto file = open_relay_file(length, head_only)) {
        const int fd = ::fcntl(file->second.get(), F_DUPFD_CLOEXEC, 0);
        if (fd >= 0) {
          fetch.window = std::move(*window);
          fetch.relay = std::move(file->first);
          fetch.relay_fd = std::move(file->second);
          relayed = following(state, fetch.relay, fd);
          fetch.relay_reader = relayed->file;
        }
      }
    } else {
      log::warn(kTarget, "publisher audio cannot be relayed", {{"episode", road.id}, {"why", why}});
    }
  }
  // A body with no file for it is not relayed: a reader's thread would
  // wait on the publisher for as long as the body lasts.
  if (!relayed) {
    if (fetch.progress) end_fill(state, road.base, fetch.progress);
    if (fetch.part_fd.get() >= 0) {
      fetch.part_fd.reset();
      std::error_code ec;
      fs::remove(with_extension(road.base, "part"), ec);
    }
    return refuse("publisher audio cannot be relayed");
  }
  // One that cannot be followed says so, so that a few read beside it.
  if (fill && !fetch.progress) fetch.mark = mark_unfollowable(state, road.base);
  // The request is woken with the answer; this thread lets go of it, so
  // that a request that has gone takes its file with it, and the relay
  // sees its reader gone.
  std::exchange(job.call, nullptr)->give(std::move(*relayed));
  run_upstream_fetch(std::move(fetch));
  settle_moved_entry(state, road.base);
}

// A request with its turn (the entry, a relay slot, or no need of either)
// but no place among the publisher requests in flight: it waits parked for
// one within its own bound, keeping what it holds, and is told to come back
// at that bound. A reader whose client has half-closed starts nothing: it
// takes no place, and waits for its bound.
class SlotWait final : public http::Parked {
 public:
  SlotWait(const AppState& state, AudioRoad road, std::optional<EntryLock> lock, TrafficMark relay, bool may_fill)
      : road(std::move(road)), lock(std::move(lock)), relay(std::move(relay)), may_fill(may_fill), state_(state) {}
  bool ready() override {
    if (state_.proxy->stop_token().stop_requested() || expired()) return true;
    if (peer_half_closed()) return false;
    return (slot = take_publisher_slot(state_, road.peer)).has_value();
  }
  bool expired() const { return std::chrono::steady_clock::now() >= road.until; }

  AudioRoad road;
  std::optional<EntryLock> lock;
  TrafficMark relay;
  bool may_fill = false;
  std::optional<PublisherSlot> slot;

 private:
  AppState state_;
};

// Steps 11-17, for a request that holds the entry (`lock`), reads the
// publisher beside its fill (`relay`), or cannot fill. The publisher is
// asked on the fill's own thread, once a place among the publisher
// requests in flight is free; the request waits for the place and then for
// its answer head parked, holding no server thread (or on its own thread
// when it is not a server's request: the prefetch).
http::Response from_publisher(const AppState& state, const http::Request& req, const AudioRoad& road,
                              std::optional<EntryLock> lock, TrafficMark relay, bool may_fill,
                              std::optional<PublisherSlot> slot = std::nullopt) {
  // 11. The second lookup, under the entry.
  if (road.cache && lock) {
    if (auto hit = find_cached_entry(state, road.id, road.enclosure, &road.episode)) {
      lock.reset();
      return read_entry(state, *hit, road.range);
    }
  }
  const std::stop_token stop = state.proxy->stop_token();
  if (!slot) slot = take_publisher_slot(state, road.peer);
  if (!slot) {
    // The answer returned here is never sent: the request runs again, and
    // goes on from this wait.
    if (bodiless(req)) {
      auto wait = std::make_shared<SlotWait>(state, road, std::move(lock), std::move(relay), may_fill);
      if (http::park_request(req, wait)) {
        if (reader_parked) reader_parked(wait);
        return http::empty(503);
      }
      lock = std::move(wait->lock);
      relay = std::move(wait->relay);
    }
    while (!(slot = take_publisher_slot(state, road.peer))) {
      if (stop.stop_requested()) return error_response(502, "publisher unavailable");
      if (std::chrono::steady_clock::now() >= road.until) return busy_response();
      runtime::sleep_for(stop, std::chrono::milliseconds(10));
    }
  }
  auto call = std::make_shared<PublisherCall>();
  // Shared, so that a thread that does not start leaves the job here, and
  // with it the entry.
  auto job = std::make_shared<std::optional<PublisherJob>>(
      PublisherJob{state, road, std::move(lock), std::move(*slot), std::move(relay), may_fill, call});
  bool started = false;
  try {
    started = start_fill(state, [job] { publisher_road(std::move(**job)); });
  } catch (const std::exception& e) {
    log::warn(kTarget, "could not start an audio fill", {{"err", e.what()}});
    return busy_response();
  }
  if (!started) return error_response(502, "publisher unavailable");  // the daemon is stopping

  // The answer returned here is never sent: the request runs again, and is
  // answered from its record.
  if (bodiless(req) && http::park_request(req, std::make_shared<PublisherWait>(road.id, call))) return http::empty(503);
  {
    std::unique_lock l(call->m);
    call->cv.wait(l, stop, [&] { return call->done.load(std::memory_order_acquire); });
  }
  return call->take();
}

// 10, for an answer that cannot fill (a phone range, a mode without
// cache): it never waits, and takes the lock only when free, to clear a
// stale part file.
http::Response without_fill(const AppState& state, const http::Request& req, const AudioRoad& road) {
  std::optional<EntryLock> lock = try_lock_cache_entry(state, road.base);
  if (lock) {
    std::error_code ec;
    fs::remove(with_extension(road.base, "part"), ec);
  }
  return from_publisher(state, req, road, std::move(lock), {}, false);
}

// 10. The entry, for an answer that can fill: it waits for it and holds it
// to the end of its fill, so one download serves every reader. While
// another request holds it, a reader follows that fill once it has
// announced its length, and until then waits for it (parked, holding no
// server thread) up to what that fill's publisher request may take; when
// the holder lets go without an entry, its readers go on one at a time.
// Beside a fill nobody can follow, or at the end of the wait, a few read
// the publisher themselves without filling; the others are told to come
// back, or get the error the holders' requests met.
http::Response wait_for_entry(const AppState& state, const http::Request& req, std::shared_ptr<EntryWait> wait) {
  const AudioRoad& road = wait->road;
  const std::stop_token stop = state.proxy->stop_token();
  std::optional<EntryLock> lock = std::exchange(wait->lock, std::nullopt);
  TrafficMark relay;
  for (;;) {
    const bool gone = wait->peer_half_closed();
    // A client that has gone is handed nothing: the entry goes on to the
    // next reader.
    if (lock && gone) lock.reset();
    // Woken by the failure of the holders' requests with less of its bound
    // left than an attempt of its own would take: that failure is its
    // answer, and the entry goes on to the next reader.
    if (wait->short_of_an_attempt()) {
      if (auto failure = wait->failure_since()) return error_response(502, *failure);
    }
    if (lock) break;
    if (auto followed = follow_running_fill(state, road.base)) return std::move(*followed);
    if (wait->take_stored()) {
      if (auto hit = cached_answer(state, road)) return std::move(*hit);
    }
    if (stop.stop_requested()) return error_response(502, "publisher unavailable");
    // A reader at its bound starts no publisher request: its first byte
    // would come after the bound, which is what the phone waits for.
    const bool expired = wait->expired();
    if (gone || expired) {
      // The holders' requests failed: their error, without one of its own.
      if (auto failure = wait->failure_since()) return error_response(502, *failure);
      // A reader whose client has gone waits on while the holder may yet
      // give it a fill to follow or an entry to read: it can be woken
      // between the end of a fill and the store that follows it.
      if (expired || !wait->holder_may_serve()) return busy_response();
    } else {
      if ((lock = try_lock_cache_entry(state, road.base))) break;
      if (auto slot = claim_relay(state, road.base)) {
        relay = std::move(*slot);
        break;
      }
    }
    // The answer returned here is never sent: the request runs again, and
    // goes on from this wait.
    if (bodiless(req) && http::park_request(req, wait)) {
      if (reader_parked) reader_parked(wait);
      return http::empty(503);
    }
    while (!wait->ready()) runtime::sleep_for(stop, std::chrono::milliseconds(10));
    lock = std::exchange(wait->lock, std::nullopt);
  }
  const bool may_fill = !relay;
  return from_publisher(state, req, road, std::move(lock), std::move(relay), may_fill);
}

// A request woken from its wait for the entry.
http::Response resume(const AppState& state, const http::Request& req, std::shared_ptr<EntryWait> wait) {
  // It keeps the policy it began with, but the owner's switch wins over a
  // wait: a proxy turned off meanwhile starts nothing more.
  if (!load_settings(state.config->data_dir).enabled) return error_response(503, "proxy disabled");
  // A first account user id moved the cache while it waited: the entry is
  // looked for where it is now, with the episode already resolved.
  if (fs::path base = cache_base_path(state, wait->road.id); base != wait->road.base) {
    wait->rebase(std::move(base));
    if (auto refusal = take_override(state, wait->road)) return std::move(*refusal);
    if (auto hit = cached_answer(state, wait->road)) return std::move(*hit);
    if (!wait->road.cache) return without_fill(state, req, wait->road);
  }
  return wait_for_entry(state, req, std::move(wait));
}

}  // namespace

std::function<void(const std::shared_ptr<http::Parked>&)> reader_parked;

std::optional<std::string> requested_language(const http::Request& req) {
  const auto value = visible_header(req, "x-tavro-language");
  if (!value) return std::nullopt;
  const std::string_view text = ascii::trimmed(*value);
  if (text.size() == 4 && ascii::iequals(text, "auto")) return std::string("auto");
  return normalize_language_tag(text);
}

http::Response serve_episode_audio(const AppState& state, std::string_view id, const http::Request& req) {
  // A request woken from its wait goes on from there: one that waited for
  // its publisher answer is answered with it, one that waited for the entry
  // goes on waiting or takes its turn.
  const std::shared_ptr<http::Parked> parked = http::parked_request(req);
  if (auto asked = std::dynamic_pointer_cast<PublisherWait>(parked); asked && asked->id == id) {
    return asked->call->take();
  }
  if (auto waited = std::dynamic_pointer_cast<EntryWait>(parked); waited && waited->road.id == id) {
    return resume(state, req, std::move(waited));
  }
  if (auto turn = std::dynamic_pointer_cast<SlotWait>(parked); turn && turn->road.id == id) {
    if (!turn->slot) {
      if (state.proxy->stop_token().stop_requested()) return error_response(502, "publisher unavailable");
      return busy_response();
    }
    return from_publisher(state, req, turn->road, std::exchange(turn->lock, std::nullopt), std::move(turn->relay),
                          turn->may_fill, std::exchange(turn->slot, std::nullopt));
  }

  // 1. The policy in force; the fetch works with its values in range.
  const Settings loaded = load_settings(state.config->data_dir);
  if (!loaded.enabled) return error_response(503, "proxy disabled");
  AudioRoad road;
  road.id = std::string(id);
  road.policy = clamped(loaded);
  road.peer = req.remote_addr().empty() ? std::string() : http::peer_key(req.remote_addr());
  road.until = std::chrono::steady_clock::now() + head_bound(road.policy) + kReaderMargin;

  // 2. The phone's headers.
  road.enclosure = visible_header(req, "x-tavro-enclosure");
  road.language = requested_language(req);
  road.range = visible_header(req, "range");
  const auto feed_login = visible_header(req, "x-tavro-feed-authorization");

  // 3-4. The episode; without it, cached audio still plays.
  Resolved resolved = resolve_audio_source(state, id, road.enclosure, feed_login);
  if (!resolved.episode) {
    auto mode = mode_under(road.policy, road.id);
    if (!mode) mode = mode_under(road.policy, "episode:" + road.id);
    if (without_cache(mode)) return std::move(*resolved.refusal);
    if (auto hit = find_cached_entry(state, id, road.enclosure, nullptr)) {
      return read_entry(state, *hit, road.range);
    }
    return std::move(*resolved.refusal);
  }
  road.episode = std::move(*resolved.episode);

  // 5-7. The override, the cache flag and the URL.
  road.base = cache_base_path(state, id);
  if (auto refusal = take_override(state, road)) return std::move(*refusal);

  // 8. Bad publisher headers are refused even for cached audio.
  PublisherHeaders extra = publisher_headers(req);
  if (extra.refusal) return std::move(*extra.refusal);
  road.extra = std::move(extra.headers);

  // 9. The cache, without the entry lock.
  if (auto hit = cached_answer(state, road)) return std::move(*hit);

  // 10 and on.
  if (!road.cache || road.range) return without_fill(state, req, road);
  return wait_for_entry(state, req, std::make_shared<EntryWait>(state, std::move(road)));
}

}  // namespace quillfen::proxy
