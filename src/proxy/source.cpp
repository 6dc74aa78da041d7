// Which episode the phone means, and where its publisher keeps the audio.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <nlohmann/json.hpp>

#include "platform/os.h"
#include "platform/url.h"
#include "private_feeds.h"
#include "proxy/internal.h"
#include "spool/private_episodes.h"

namespace quillfen::proxy {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kFeedListAge{300};

bool is_web_url_with_host(std::string_view text) {
  auto u = url::try_parse(text);
  return u && (u->scheme == "http" || u->scheme == "https") && u->host && !u->host->empty();
}

// Step 3: a private id named together with its enclosure, when the
// enclosure hashes to the id and the id's feed is one of the account's.
std::optional<device::Episode> private_by_enclosure(const AppState& state, std::string_view episode_id,
                                                    const std::string& hint,
                                                    const std::optional<std::string>& feed_authorization) {
  const auto halves = private_feeds::parse_private_episode_id(episode_id);
  if (!halves || private_feeds::short_hash(hint) != halves->second) return std::nullopt;
  if (!is_web_url_with_host(hint)) return std::nullopt;
  std::vector<private_feeds::PrivateFeed> feeds;
  try {
    feeds = private_feeds::list_private_feeds(state, kFeedListAge);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const auto feed = find_private_feed(std::move(feeds), halves->first);
  if (!feed) return std::nullopt;
  const auto scope = private_feeds::feed_url_parts(*feed);
  if (!scope) return std::nullopt;

  spool::PrivateEpisode row;
  row.episode_id = std::string(episode_id);
  row.subscription_id = feed->subscription_id;
  row.feed_host = scope->host;
  row.feed_https = scope->https;
  row.feed_port = scope->port;
  row.title = "Private episode";
  row.show_title = feed->title;
  row.enclosure_url = hint;
  try {
    state.spool.with([&](Spool& s) { spool::upsert_private_episode(s, row); });
  } catch (const std::exception&) {
  }
  std::optional<std::string> login =
      feed_authorization ? private_feeds::normalize_basic_login(*feed_authorization) : std::nullopt;
  if (!login) login = scope->authorization;
  return private_feeds::episode_from_private_row(std::move(row), std::move(login));
}

std::optional<std::string> read_note(const fs::path& base) {
  auto text = os::read_file_if_readable(with_extension(base, "episode"));
  if (!text) return std::nullopt;
  try {
    auto v = nlohmann::json::parse(*text);
    if (v.is_string()) return v.get<std::string>();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A temporary note older than this was left by a run that stopped while
// writing it; a younger one is another resolution's, writing the same note.
constexpr std::chrono::seconds kStaleNote{60};

// The note of the episode's audio URL beside its entry, written through a
// temporary file and a rename. The folder lock is held only to make the
// folder with that file in it (so that it is not removed as empty
// meanwhile) and for the rename, never across the disk syncs. Best effort:
// the note only spares a later start a lookup.
void write_note(const AppState& state, const fs::path& base, const std::string& text) {
  const fs::path note = with_extension(base, "episode");
  const fs::path tmp = with_extension(base, "episode.tmp");
  int fd = -1;
  const auto create = [&] { fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644); };
  if (with_entry_folder(state, base, create)) return;
  if (fd < 0 && errno == EEXIST) {
    struct stat st {};
    if (::lstat(tmp.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime);
    if (age < kStaleNote) return;
    ::unlink(tmp.c_str());
    if (with_entry_folder(state, base, create)) return;
  }
  if (fd < 0) return;
  bool ok = ::fchmod(fd, 0644) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok) {
    std::lock_guard lock(parts(state).folder_mutex);
    ok = ::rename(tmp.c_str(), note.c_str()) == 0;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return;
  }
  try {
    os::sync_to_disk(base.parent_path());
  } catch (const std::exception&) {
  }
}

Resolved refused(int status, std::string_view message) { return Resolved{std::nullopt, error_response(status, message)}; }

}  // namespace

device::DeviceClient pairing_client(const AppState& state) {
  device::DeviceClient client = device::client_for_pairing(*state.config);
  client.stop_on(parts(state).stop_flag);
  return client;
}

bool identity_pending(const AppState& state) {
  const config::Config& config = *state.config;
  return device::client_for_pairing(config).kind() == device::TargetKind::Account && !config.account_user_id();
}

bool is_hex32(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::optional<private_feeds::PrivateFeed> find_private_feed(std::vector<private_feeds::PrivateFeed> feeds,
                                                            std::string_view feed_hash) {
  for (auto& feed : feeds) {
    if (private_feeds::short_hash(feed.feed_url) == feed_hash) return std::move(feed);
  }
  return std::nullopt;
}

Resolved resolve_audio_source(const AppState& state, std::string_view episode_id,
                              const std::optional<std::string>& enclosure_hint,
                              const std::optional<std::string>& feed_authorization) {
  // 1. An account pairing needs its user id before anything else.
  if (identity_pending(state)) return refused(503, "account identity pending");
  // 2. A stored private episode.
  if (auto episode = private_feeds::resolve_private_episode(state, episode_id, feed_authorization)) {
    return Resolved{std::move(*episode), std::nullopt};
  }
  // 3. A private id named with its enclosure.
  if (enclosure_hint) {
    if (auto episode = private_by_enclosure(state, episode_id, *enclosure_hint, feed_authorization)) {
      return Resolved{std::move(*episode), std::nullopt};
    }
  }
  // 4-5. The memo and the note file, without a hint.
  const fs::path base = cache_base_path(state, episode_id);
  const std::string key = episode_cache_dir(state).string() + ":" + std::string(episode_id);
  StateParts& p = parts(state);
  std::optional<std::string> enclosure = enclosure_hint;
  if (!enclosure_hint) {
    {
      std::lock_guard lock(p.resolved_mutex);
      if (auto it = p.resolved.find(key); it != p.resolved.end()) return Resolved{it->second, std::nullopt};
    }
    enclosure = read_note(base);
  }
  // 6. The paired target's record.
  device::Episode episode;
  try {
    episode = pairing_client(state).account_episode(episode_id, enclosure);
  } catch (const std::exception&) {
    return refused(404, "episode unavailable in this account");
  }
  // 7. Only a web URL with a host is fetched.
  if (!episode.audio_url || !is_web_url_with_host(*episode.audio_url)) {
    return refused(502, "episode has no valid publisher audio URL");
  }
  // 8. Remember it, in memory and beside the cache entry.
  {
    std::lock_guard lock(p.resolved_mutex);
    p.resolved.insert_or_assign(key, episode);
  }
  write_note(state, base, nlohmann::json(*episode.audio_url).dump());
  return Resolved{std::move(episode), std::nullopt};
}

}  // namespace quillfen::proxy
