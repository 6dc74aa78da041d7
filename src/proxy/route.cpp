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

// A request that could fill waits this long for another request's hold on
// the entry, and only so many wait at once: a waiting request holds a
// server thread. Past either it reads the publisher without filling; one
// that finds a fill of an announced length running follows it instead.
constexpr std::chrono::milliseconds kEntryWait{2'000};
constexpr std::size_t kEntryWaiters = 8;

bool fill_running(const AppState& state, const fs::path& base) {
  StateParts& p = parts(state);
  std::lock_guard lock(p.following_mutex);
  return p.following.contains(base.string());
}

std::chrono::milliseconds retry_wait(std::uint64_t backoff_ms, std::uint32_t n) {
  std::uint64_t wait = 0;
  const std::uint64_t factor = n >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << n);
  if (__builtin_mul_overflow(backoff_ms, factor, &wait)) wait = std::numeric_limits<std::uint64_t>::max();
  const auto limit = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(wait, limit)));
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

  // 10-13. The publisher. An answer that can fill waits for the entry and
  // holds it to the end of its fill, so one download serves every reader;
  // one that cannot (a phone range, a mode without cache) never waits: it
  // takes the lock only when free, to clear a stale part file.
  bool may_fill = cache && !range;
  const std::stop_token stop = state.proxy->stop_token();
  if (may_fill) {
    if (auto followed = follow_running_fill(state, base)) return std::move(*followed);
  }
  const http::Client client = publisher_client(policy, !extra.headers.empty() || episode.feed_login.has_value());
  std::optional<EntryLock> lock;
  std::optional<http::ClientStream> answer;
  for (std::uint32_t n = 0;;) {
    if (may_fill) {
      lock = lock_cache_entry_within(state, base, kEntryWait, kEntryWaiters, [&] { return fill_running(state, base); });
      if (!lock) {
        if (stop.stop_requested()) return error_response(502, "publisher unavailable");
        if (auto followed = follow_running_fill(state, base)) return std::move(*followed);
        // The entry stays with the request that holds it; this one reads
        // the publisher beside it.
        may_fill = false;
        continue;
      }
    } else if ((lock = try_lock_cache_entry(state, base))) {
      std::error_code ec;
      fs::remove(with_extension(base, "part"), ec);
    }
    if (cache && lock) {
      if (auto hit = find_cached_entry(state, id, enclosure, &episode)) {
        lock.reset();
        return stream_from_cache(hit->meta, hit->base, range);
      }
    }
    try {
      answer.emplace(publisher_attempt(client, url, episode.feed_login, extra.headers, range, stop));
      break;
    } catch (const std::exception&) {
      // Retries wait without the entry, and end at the daemon's stop.
      lock.reset();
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

  // 15-16. The fill flag, and the folder it writes in.
  const bool fill = may_fill && head.status == 200;
  if (fill) {
    std::error_code ec;
    fs::create_directories(episode_cache_dir(state), ec);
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
                      episode.guid, language, state, policy, -1, nullptr};
  // A fill of an announced length can be followed by the readers that come
  // while it runs; its part file is opened here, before they can look.
  if (fill && length && *length > 0 && *length <= fill_cap(policy)) {
    const int fd = ::open(with_extension(base, "part").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      fetch.part_fd = fd;
      fetch.progress = register_fill(state, base, *length, relayed);
    }
  }
  start_upstream_fetch(std::move(fetch));
  return relayed;
}

}  // namespace quillfen::proxy
