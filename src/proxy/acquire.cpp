// A job's audio through the proxy cache: a copy of the cached file when the
// cache holds the episode, else a download that then becomes the entry.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "errors.h"
#include "platform/ascii.h"
#include "platform/log.h"
#include "platform/os.h"
#include "platform/runtime.h"
#include "private_feeds.h"
#include "proxy/internal.h"
#include "proxy/tasks.h"

namespace quillfen::proxy {

namespace fs = std::filesystem;

namespace {

constexpr auto kLockPoll = std::chrono::milliseconds(100);

// The episode's override as a job sees it: its id, "episode:" and its id,
// then "show:" and its show id; the first key present wins.
std::optional<std::string> job_override_mode(const Settings& policy, const device::Episode& episode) {
  std::vector<std::string> keys{episode.id, "episode:" + episode.id};
  if (episode.show_id) keys.push_back("show:" + *episode.show_id);
  for (const auto& key : keys) {
    if (auto it = policy.overrides.find(key); it != policy.overrides.end()) return it->second.mode;
  }
  return std::nullopt;
}

bool uses_cache(const Settings& policy, const device::Episode& episode) {
  if (!policy.enabled) return false;
  const auto mode = job_override_mode(policy, episode);
  return !(mode == "neverCache" || mode == "processedOnly" || mode == "publisherDirect");
}

audio::DownloadedAudio download_direct(const device::Episode& episode, const fs::path& folder,
                                       const audio::DownloadLimits& limits) {
  return private_feeds::fetch_episode_audio(episode, *episode.audio_url, folder, limits);
}

bool raised(const process::StopFlag& flag) { return flag && flag->load(); }

// The entry's lock, waited for as long as a phone's fill holds it; the job's
// cancel ends the wait (JobCancelled), and so does the proxy's stop (none).
std::optional<EntryLock> wait_for_entry(const AppState& state, const fs::path& base, const process::StopFlag& cancel) {
  const std::stop_token stop = state.proxy->stop_token();
  for (;;) {
    if (raised(cancel)) throw JobCancelled();
    if (auto lock = try_lock_cache_entry(state, base)) return lock;
    if (!runtime::sleep_for(stop, kLockPoll)) return std::nullopt;
  }
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Hit, steps 1-4: the cached file copied into the job folder; false when the
// copy failed (the caller downloads instead).
bool copy_from_cache(const CacheEntry& hit, const fs::path& target) {
  remove_quietly(target);
  std::error_code ec;
  fs::copy_file(with_extension(hit.base, "audio"), target, ec);
  return !ec;
}

// The media type of the audio as its first bytes show it, or none.
std::optional<std::string> sniffed_audio_type(const fs::path& file) {
  std::string head(12, '\0');
  std::ifstream in(file, std::ios::binary);
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(in ? head.size() : static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  const auto at = [&](std::size_t i) { return i < head.size() ? static_cast<unsigned char>(head[i]) : 0u; };
  if (head.starts_with("ID3")) return "audio/mpeg";
  // An MPEG audio frame: eleven sync bits, then a layer other than the
  // reserved 0 (which is how AAC's ADTS frames begin).
  if (at(0) == 0xFF && (at(1) & 0xE0) == 0xE0 && ((at(1) >> 1) & 0x03) != 0) return "audio/mpeg";
  if (head.size() >= 8 && head.substr(4, 4) == "ftyp") return "audio/mp4";
  if (head.starts_with("OggS")) return "audio/ogg";
  if (head.starts_with("RIFF") && head.size() >= 12 && head.substr(8, 4) == "WAVE") return "audio/wav";
  return std::nullopt;
}

// What the entry answers as its Content-Type: the publisher's when it
// names audio, else what the file's first bytes show. A publisher that
// calls an MP3 application/octet-stream would make some players refuse it.
std::optional<std::string> entry_content_type(const audio::DownloadedAudio& got) {
  if (got.content_type && ascii::is_visible(*got.content_type)) {
    const std::string type = ascii::lowered(ascii::trimmed(got.content_type->substr(0, got.content_type->find(';'))));
    if (type.starts_with("audio/") && type.size() > 6) return got.content_type;
  }
  return sniffed_audio_type(got.path);
}

// Miss, steps 2-8: the downloaded file becomes the entry, in the folder its
// base was made in (a first account user id may have moved the cache
// meanwhile; the entry follows once the lock is let go). Throws the file
// system's error; no part file is left behind.
void fill_entry(const AppState& state, const fs::path& base, const device::Episode& episode,
                const audio::DownloadedAudio& got) {
  const fs::path part = with_extension(base, "part");
  // The part file is the entry's first file in its folder: made with the
  // folder, so that no move of the cache removes the folder before it.
  bool linked = false;
  std::error_code ec = with_entry_folder(state, base, [&] {
    remove_quietly(part);
    std::error_code link_ec;
    fs::create_hard_link(got.path, part, link_ec);
    linked = !link_ec;
    if (linked) return;
    // Another file system (the work folder elsewhere), or none that links:
    // an empty part file holds the folder while the copy fills it.
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  });
  if (ec) throw os::io_error(ec);
  if (!linked) {
    fs::copy_file(got.path, part, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      remove_quietly(part);
      throw os::io_error(ec);
    }
  }
  remove_quietly(with_extension(base, "json"));
  fs::rename(part, with_extension(base, "audio"), ec);
  if (ec) {
    remove_quietly(part);
    throw os::io_error(ec);
  }
  CacheMeta meta;
  meta.episode_id = episode.id;
  meta.source_url = *episode.audio_url;
  meta.sha256 = got.sha256;
  meta.size = got.size;
  meta.fetched_at = unix_now();
  meta.last_fetch_at = unix_now();
  meta.content_type = entry_content_type(got);
  meta.guid = episode.guid;
  // Synced, unlike a hit's renewal: this write makes the entry exist.
  os::write_file_atomic(with_extension(base, "json"), cache_meta_text(meta), 0644);
  clear_lookup_memo(state);
}

}  // namespace

audio::DownloadedAudio acquire_audio_for_job(const AppState& state, const device::Episode& episode,
                                             const fs::path& folder, const audio::DownloadLimits& limits) {
  // Choosing the way: nothing is read before the URL is known to exist.
  if (!episode.audio_url) throw Error("episode has no audio URL");
  const Settings policy = load_settings(state.config->data_dir);
  if (!uses_cache(policy, episode)) return download_direct(episode, folder, limits);

  // 1-2. The entry, locked until the return. A daemon that is stopping
  // fills no entry: the job downloads as it would without the cache.
  const fs::path base = cache_base_path(state, episode.id);
  std::optional<EntryLock> lock = wait_for_entry(state, base, limits.stop);
  if (!lock) return download_direct(episode, folder, limits);

  // 3-4. A hit is copied, its record renewed; its hash is the record's.
  if (auto hit = find_cached_entry(state, episode.id, std::nullopt, &episode)) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw os::io_error(ec);
    const fs::path target = folder / "episode.audio";
    if (copy_from_cache(*hit, target)) {
      touch_cache_meta(hit->base, hit->meta);
      return audio::DownloadedAudio{target, hit->meta.sha256, hit->meta.size};
    }
  }

  // 5. A miss (or a hit that would not copy): download, then fill.
  // The store is charged to the disk first, as a phone's fill is; without
  // room the job keeps its download and the cache stays as it is.
  audio::DownloadedAudio got = download_direct(episode, folder, limits);
  std::string why;
  std::optional<DiskCharge> room = charge_disk(state, policy, got.size, DiskCharge::Use::Entry, &why);
  if (!room) {
    log::info(kTarget, "job audio not stored in the cache", {{"episode", episode.id}, {"why", why}});
    return got;
  }
  fill_entry(state, base, episode, got);
  room->settle();
  sweep_cache(state, policy);
  lock.reset();
  settle_moved_entry(state, base);
  return got;
}

}  // namespace quillfen::proxy
