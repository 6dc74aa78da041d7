// GET /proxy/episodes/:id/audio: the policy, the episode, its override, the
// cache, and on a miss the publisher with the fill thread.
#include <fcntl.h>
#include <unistd.h>

#include <limits>
#include <system_error>

#include "language.h"
#include "platform/ascii.h"
#include "platform/log.h"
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
// attempt's connect and a publisher silent for the idle time-out, and the
// waits between attempts (the policy is clamped, so this cannot overflow).
std::chrono::milliseconds head_bound(const Settings& policy) {
  std::chrono::milliseconds total{0};
  for (std::uint32_t n = 0; n <= policy.retry_count; ++n) {
    total += std::chrono::milliseconds(policy.connect_timeout_ms + policy.read_idle_timeout_ms);
    if (n > 0) total += retry_wait(policy.retry_backoff_ms, n);
  }
  return total;
}

// A reader of an entry that another request holds, waiting for what that
// request does with it: a fill it can follow, an entry stored, the entry
// let go (which this reader then holds, one reader at a time), a relay
// slot beside a fill nobody can follow, the daemon's stop, or the end of
// its bound. Over a server connection it waits parked, holding no thread.
class EntryWait final : public http::Parked {
 public:
  EntryWait(const AppState& state, fs::path base, std::chrono::milliseconds bound)
      : state_(state),
        base_(std::move(base)),
        stored_(entry_traffic(state, base_).stored),
        until_(std::chrono::steady_clock::now() + bound) {}

  bool ready() override {
    if (state_.proxy->stop_token().stop_requested()) return true;
    const TrafficView t = entry_traffic(state_, base_);
    if (t.followable || t.stored != stored_ || (t.unfollowable && t.relays < kRelaysBeside)) return true;
    if ((lock = try_lock_cache_entry(state_, base_))) return true;
    if (std::chrono::steady_clock::now() < until_) return false;
    expired = true;
    return true;
  }

  const fs::path& base() const { return base_; }

  std::optional<EntryLock> lock;  // the entry, when it was let go to this reader
  bool expired = false;

 private:
  AppState state_;
  fs::path base_;
  std::uint64_t stored_;
  std::chrono::steady_clock::time_point until_;
};

// Only a request that is all head can be served again from its start.
bool bodiless(const http::Request& req) {
  const auto length = req.header("content-length");
  return (!length || *length == "0") && !req.header("transfer-encoding");
}

}  // namespace

std::optional<std::string> requested_language(const http::Request& req) {
  const auto value = visible_header(req, "x-tavro-language");
  if (!value) return std::nullopt;
  const std::string_view text = ascii::trimmed(*value);
  if (text.size() == 4 && ascii::iequals(text, "auto")) return std::string("auto");
  return normalize_language_tag(text);
}

http::Response serve_episode_audio(const AppState& state, std::string_view id, const http::Request& req) {
  // 1. The policy in force; the fetch works with its values in range.
  const Settings loaded = load_settings(state.config->data_dir);
  if (!loaded.enabled) return error_response(503, "proxy disabled");
  const Settings policy = clamped(loaded);

  // 2. The phone's headers.
  const auto enclosure = visible_header(req, "x-tavro-enclosure");
  const auto language = requested_language(req);
  const auto range = visible_header(req, "range");
  const auto feed_login = visible_header(req, "x-tavro-feed-authorization");

  // 3-4. The episode; without it, cached audio still plays.
  Resolved resolved = resolve_audio_source(state, id, enclosure, feed_login);
  if (!resolved.episode) {
    auto mode = mode_under(policy, std::string(id));
    if (!mode) mode = mode_under(policy, "episode:" + std::string(id));
    if (without_cache(mode)) return std::move(*resolved.refusal);
    if (auto hit = find_cached_entry(state, id, enclosure, nullptr)) return stream_from_cache(hit->meta, hit->base, range);
    return std::move(*resolved.refusal);
  }
  const device::Episode& episode = *resolved.episode;

  // 5-7. The override, the cache flag and the URL.
  const fs::path base = cache_base_path(state, id);
  const std::string mode = stream_override_mode(state, policy, id, episode, base);
  if (mode == "publisherDirect") return error_response(503, "publisher-direct policy");
  const bool cache = mode != "neverCache" && mode != "processedOnly";
  const std::string url = episode.audio_url.value_or("");

  // 8. Bad publisher headers are refused even for cached audio.
  PublisherHeaders extra = publisher_headers(req);
  if (extra.refusal) return std::move(*extra.refusal);

  // 9. The cache, without the entry lock.
  if (cache) {
    if (auto hit = find_cached_entry(state, id, enclosure, &episode)) return stream_from_cache(hit->meta, hit->base, range);
  }

  // 10. The entry. An answer that can fill waits for it and holds it to
  // the end of its fill, so one download serves every reader: while
  // another request holds it, a reader follows that fill once it has
  // announced its length, and until then waits for it (parked, holding no
  // server thread) up to what that fill's publisher request may take; when
  // the holder lets go without an entry, its readers go on one at a time.
  // Beside a fill nobody can follow, or past the wait, a few read the
  // publisher themselves without filling. An answer that cannot fill (a
  // phone range, a mode without cache) never waits: it takes the lock only
  // when free, to clear a stale part file.
  bool may_fill = cache && !range;
  const std::stop_token stop = state.proxy->stop_token();
  std::optional<EntryLock> lock;
  TrafficMark relay;
  if (may_fill) {
    bool expired = false;
    if (auto waited = std::dynamic_pointer_cast<EntryWait>(http::parked_request())) {
      // The entry it was let go, unless the cache has moved since.
      if (waited->base() == base) {
        lock = std::move(waited->lock);
        expired = waited->expired;
      }
      waited->lock.reset();
    }
    while (!lock) {
      if (auto followed = follow_running_fill(state, base)) return std::move(*followed);
      if ((lock = try_lock_cache_entry(state, base))) break;
      if (stop.stop_requested()) return error_response(502, "publisher unavailable");
      if (auto slot = claim_relay(state, base, expired)) {
        relay = std::move(*slot);
        may_fill = false;
        break;
      }
      auto wait = std::make_shared<EntryWait>(state, base, head_bound(policy));
      // The answer returned here is never sent: the request runs again.
      if (bodiless(req) && http::park_request(wait)) return http::empty(503);
      while (!wait->ready()) runtime::sleep_for(stop, std::chrono::milliseconds(10));
      lock = std::move(wait->lock);
      expired = wait->expired;
    }
  } else if ((lock = try_lock_cache_entry(state, base))) {
    std::error_code ec;
    fs::remove(with_extension(base, "part"), ec);
  }

  // 11. The second lookup, under the entry.
  if (cache && lock) {
    if (auto hit = find_cached_entry(state, id, enclosure, &episode)) {
      lock.reset();
      return stream_from_cache(hit->meta, hit->base, range);
    }
  }

  // 12-13. The publisher, its retries waiting with the entry held; they end
  // at the daemon's stop.
  const http::Client client = publisher_client(policy, !extra.headers.empty() || episode.feed_login.has_value());
  std::optional<http::ClientStream> answer;
  for (std::uint32_t n = 0;;) {
    try {
      answer.emplace(publisher_attempt(client, url, episode.feed_login, extra.headers, range, stop));
      break;
    } catch (const std::exception&) {
      if (n >= policy.retry_count || stop.stop_requested()) return error_response(502, "publisher unavailable");
      ++n;
      if (!runtime::sleep_for(stop, retry_wait(policy.retry_backoff_ms, n))) {
        return error_response(502, "publisher unavailable");
      }
      log::debug(kTarget, "retrying publisher connection", {{"attempt", n}});
    }
  }

  // 14. Only a success is relayed.
  const http::ClientResponse head = answer->head();
  if (head.status < 200 || head.status > 299) return error_response(502, "publisher rejected audio request");

  // 15-16. The fill flag, and the folder it writes in: the one the entry's
  // base was made in, even if a first account user id has moved the cache
  // since (the entry follows the others once the fill lets it go).
  const bool fill = may_fill && head.status == 200;
  if (fill) {
    std::error_code ec;
    fs::create_directories(base.parent_path(), ec);
  }

  // 17. The hand-off: the fill thread owns the answer (and, for a fill, the
  // entry lock); the phone gets the channel.
  const auto length = answer->announced_length();
  auto [sender, receiver] = BodyChannel::make(kBodyChannelCapacity);
  std::optional<std::string> content_type = head.header("content-type");
  if (content_type && !ascii::is_visible(*content_type)) content_type.reset();
  if (!fill) lock.reset();
  http::Response relayed = relay_response(head, std::move(receiver));
  UpstreamFetch fetch{std::move(lock), std::move(*answer), length.has_value(), length.value_or(0),
                      std::move(sender), fill, base, std::string(id), url, std::move(content_type),
                      episode.guid, language, state, policy, -1, nullptr, std::move(relay)};
  // A fill of an announced length can be followed by the readers that come
  // while it runs; its part file is opened here, before they can look. One
  // that cannot be followed says so, so that a few read beside it.
  if (fill && length && *length > 0 && *length <= fill_cap(policy)) {
    const int fd = ::open(with_extension(base, "part").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      fetch.part_fd = fd;
      fetch.progress = register_fill(state, base, *length, relayed);
    }
  }
  if (fill && !fetch.progress) fetch.mark = mark_unfollowable(state, base);
  start_upstream_fetch(std::move(fetch));
  return relayed;
}

}  // namespace quillfen::proxy
