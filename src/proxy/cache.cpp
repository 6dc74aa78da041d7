// The cache store: layout, entry metadata, matching, the lookup with its
// memo, and the entry lock table. Also the process-wide proxy state.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/ascii.h"
#include "platform/crypto.h"
#include "platform/os.h"
#include "proxy/internal.h"
#include "proxy/result.h"
#include "spool/results.h"

namespace quillfen::proxy {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// The process-wide state

State::State() : parts_(std::make_unique<StateParts>()) {}

State::~State() { stop(); }

void State::stop() {
  parts_->stop.request_stop();
  parts_->stop_flag->store(true);
  parts_->deadlines.stop();
  std::list<StateParts::Fill> fills;
  {
    std::lock_guard lock(parts_->fills_mutex);
    parts_->stopped = true;
    fills.swap(parts_->fills);
  }
  // Waiters on entry locks end at the stop, and so do the fills.
  {
    std::lock_guard lock(parts_->locks_mutex);
    for (auto& [key, slot] : parts_->locks) slot->cv.notify_all();
  }
  for (auto& f : fills) {
    if (!f.thread.joinable()) continue;
    // The last copy of the application state may go with a fill's own
    // record; that fill is ending and cannot join itself.
    if (f.self->id.load() == std::this_thread::get_id()) {
      f.thread.detach();
    } else {
      f.thread.join();
    }
  }
}

std::stop_token State::stop_token() const { return parts_->stop.get_token(); }

// ---------------------------------------------------------------------------
// Answers and headers

http::Response error_response(int status, std::string_view message) {
  return http::json(nlohmann::json{{"error", message}}, status);
}

std::optional<std::string> visible_header(const http::Request& req, std::string_view name) {
  auto value = req.header(name);
  if (!value || !ascii::is_visible(*value)) return std::nullopt;
  return value;
}

// ---------------------------------------------------------------------------
// Layout

namespace {

fs::path pairing_folder(const config::Config& c, const std::optional<std::string>& user_id) {
  std::string key;
  if (user_id) {
    key = "account:" + *user_id;
  } else {
    key = "phone:" + c.device_url;
    key.push_back('\0');
    key += c.token;
  }
  return c.work_dir() / "proxy" / crypto::sha256_hex(key);
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

fs::path episode_cache_dir(const AppState& state) {
  const config::Config& c = *state.config;
  return pairing_folder(c, c.account_user_id());
}

namespace {

// One entry's files into the account's folder, under its lock.
void move_entry(const fs::path& old_base, const fs::path& new_base) {
  std::error_code ec;
  // No fill runs while the lock is held: a part file is a leftover.
  remove_quietly(with_extension(old_base, "part"));
  remove_quietly(with_extension(old_base, "json.tmp"));
  if (read_cache_meta(new_base)) {
    for (const char* ext : {"audio", "json", "episode", "fingerprint"}) remove_quietly(with_extension(old_base, ext));
    return;
  }
  // The metadata goes last: the entry exists once it is in place beside
  // its audio, and an audio file that did not move leaves it behind.
  bool audio_moved = true;
  for (const char* ext : {"audio", "episode", "fingerprint", "json"}) {
    const fs::path source = with_extension(old_base, ext);
    if (!fs::exists(source, ec)) continue;
    if (std::string_view(ext) == "json" && !audio_moved) break;
    fs::rename(source, with_extension(new_base, ext), ec);
    if (ec && std::string_view(ext) == "audio") audio_moved = false;
  }
}

}  // namespace

void move_entries_to_account_folder(const AppState& state, const std::string& user_id) {
  const config::Config& c = *state.config;
  const fs::path from = pairing_folder(c, std::nullopt);
  const fs::path to = pairing_folder(c, user_id);
  if (from == to) return;
  // Said before any entry is tried: one held now is moved by its holder
  // once it lets go (settle_moved_entry).
  {
    StateParts& p = parts(state);
    std::lock_guard lock(p.move_mutex);
    p.moved.emplace(from, to);
  }
  std::error_code ec;
  if (!fs::is_directory(from, ec)) return;
  fs::create_directories(to, ec);
  if (ec) return;
  // Every base that has a file here, entries and bare episode notes alike.
  std::set<std::string> bases;
  fs::directory_iterator it(from, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto dot = name.find('.');
    if (dot != std::string::npos && dot > 0) bases.insert(name.substr(0, dot));
  }
  for (const auto& name : bases) {
    const auto lock = try_lock_cache_entry(state, from / name);
    if (lock) move_entry(from / name, to / name);
  }
  remove_empty_folder(state, from);
  clear_lookup_memo(state);
}

void settle_moved_entry(const AppState& state, const fs::path& base) {
  std::optional<std::pair<fs::path, fs::path>> moved;
  {
    StateParts& p = parts(state);
    std::lock_guard lock(p.move_mutex);
    moved = p.moved;
  }
  if (!moved || base.parent_path() != moved->first) return;
  // Held again: whoever holds it now settles it when done.
  const auto lock = try_lock_cache_entry(state, base);
  if (!lock) return;
  std::error_code ec;
  fs::create_directories(moved->second, ec);
  if (ec) return;
  move_entry(base, moved->second / base.filename());
  remove_empty_folder(state, moved->first);
  clear_lookup_memo(state);
}

std::function<void(const fs::path&)> entry_folder_made;

std::error_code with_entry_folder(const AppState& state, const fs::path& base, const std::function<void()>& make) {
  const fs::path dir = base.parent_path();
  std::lock_guard lock(parts(state).folder_mutex);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ec;
  if (entry_folder_made) entry_folder_made(dir);
  make();
  return {};
}

void remove_empty_folder(const AppState& state, const fs::path& dir) {
  std::lock_guard lock(parts(state).folder_mutex);
  std::error_code ec;
  fs::remove(dir, ec);  // a folder that still holds a file stays
}

fs::path cache_base_path(const AppState& state, std::string_view episode_id) {
  return episode_cache_dir(state) / crypto::sha256_hex(episode_id);
}

fs::path with_extension(const fs::path& base, std::string_view extension) {
  fs::path p = base;
  p += ".";
  p += std::string(extension);
  return p;
}

// ---------------------------------------------------------------------------
// Metadata

std::string cache_meta_text(const CacheMeta& meta) { return json::write(meta); }

std::optional<CacheMeta> read_cache_meta(const fs::path& base) {
  auto text = os::read_file_if_readable(with_extension(base, "json"));
  if (!text) return std::nullopt;
  CacheMeta meta;
  try {
    meta = json::read<CacheMeta>(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  struct stat st {};
  if (::stat(with_extension(base, "audio").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) != meta.size) return std::nullopt;
  return meta;
}

void write_cache_meta(const fs::path& base, const CacheMeta& meta) {
  // Every answer from the cache rewrites its entry's record, so this write
  // is not synced to the disk (a synced one cost four fifths of the
  // throughput of many readers at once): a reader still sees the old or the
  // new record whole, through the rename. Writes in this process share one
  // temporary name, so they take turns. Replacing the file costs about a
  // millisecond, and many answers of one entry within one second renew it
  // to the same text: a file that already holds exactly that text stays.
  static std::mutex writing;
  const std::string text = cache_meta_text(meta);
  const fs::path tmp = with_extension(base, "json.tmp");
  std::lock_guard lock(writing);
  if (os::read_file_if_readable(with_extension(base, "json")) == text) return;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string_view left = text;
  bool ok = true;
  while (!left.empty()) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  ok = ::close(fd) == 0 && ok;
  if (!ok) return;
  std::error_code ec;
  fs::rename(tmp, with_extension(base, "json"), ec);
}

void touch_cache_meta(const fs::path& base, CacheMeta meta) {
  meta.last_fetch_at = unix_now();
  write_cache_meta(base, meta);
}

void add_cache_alias(const fs::path& base, CacheMeta& meta, std::string_view episode_id) {
  if (episode_id.empty() || episode_id == meta.episode_id) return;
  if (std::find(meta.aliases.begin(), meta.aliases.end(), episode_id) != meta.aliases.end()) return;
  if (meta.aliases.size() >= kMaxAliases) meta.aliases.erase(meta.aliases.begin());
  meta.aliases.emplace_back(episode_id);
  write_cache_meta(base, meta);
}

// ---------------------------------------------------------------------------
// Matching and choosing

bool entry_matches(const CacheMeta& meta, const CacheQuery& query, bool loose) {
  if (query.audio_url && same_enclosure_url(meta.source_url, *query.audio_url)) return true;
  for (const auto& hint : query.enclosure_hints) {
    if (same_enclosure_url(meta.source_url, hint)) return true;
  }
  bool named = false;
  for (const auto& id : query.ids) {
    const bool by_alias =
        std::any_of(meta.aliases.begin(), meta.aliases.end(), [&](const std::string& a) { return !a.empty() && a == id; });
    if ((!meta.episode_id.empty() && meta.episode_id == id) || by_alias || (meta.guid && *meta.guid == id) ||
        same_enclosure_url(meta.source_url, id)) {
      named = true;
      break;
    }
  }
  if (!named) named = meta.guid && query.guid && *meta.guid == *query.guid;
  if (!named) return false;
  return loose || !query.audio_url;
}

bool has_processed_result(const AppState& state, const CacheMeta& meta, const std::vector<std::string>& ids) {
  std::vector<std::string> tried;
  push_unique_id(tried, meta.episode_id);
  for (const auto& a : meta.aliases) push_unique_id(tried, a);
  for (const auto& id : ids) push_unique_id(tried, id);
  return local_result_for_audio(state, tried, meta.sha256).has_value();
}

std::vector<CacheEntry> scan_cache_dir(const fs::path& dir) {
  std::vector<CacheEntry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() != ".json") continue;
    fs::path base = p;
    base.replace_extension();
    if (auto meta = read_cache_meta(base)) out.push_back({std::move(base), std::move(*meta)});
  }
  return out;
}

const CacheCandidate& pick_best_entry(const std::vector<CacheCandidate>& candidates) {
  const CacheCandidate* best = &candidates.front();
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    const CacheCandidate& c = candidates[i];
    if (std::pair(c.processed, c.entry.meta.fetched_at) >= std::pair(best->processed, best->entry.meta.fetched_at)) {
      best = &c;
    }
  }
  return *best;
}

std::optional<CacheEntry> find_cached_entry(const AppState& state, std::string_view episode_id,
                                            const std::optional<std::string>& enclosure_hint,
                                            const device::Episode* episode) {
  // 1. The folder, the memo key and the query.
  const fs::path dir = episode_cache_dir(state);
  const std::string key = dir.string() + ":" + std::string(episode_id);
  CacheQuery query;
  query.ids.emplace_back(episode_id);
  if (episode && episode->id != episode_id) query.ids.push_back(episode->id);
  if (enclosure_hint) query.enclosure_hints.push_back(*enclosure_hint);
  if (episode) {
    query.audio_url = episode->audio_url;
    if (episode->guid && !episode->guid->empty()) query.guid = episode->guid;
  }
  StateParts& p = parts(state);

  // 2. The memo's entry, when it still answers.
  {
    std::lock_guard lock(p.memo_mutex);
    if (auto it = p.memo.find(key); it != p.memo.end()) {
      if (auto meta = read_cache_meta(it->second)) {
        if (entry_matches(*meta, query, false) ||
            (entry_matches(*meta, query, true) && has_processed_result(state, *meta, query.ids))) {
          return CacheEntry{it->second, std::move(*meta)};
        }
      }
    }
  }

  // 3-6. A scan of the folder.
  std::vector<CacheCandidate> candidates;
  for (auto& entry : scan_cache_dir(dir)) {
    if (!entry_matches(entry.meta, query, true)) continue;
    const bool processed = has_processed_result(state, entry.meta, query.ids);
    if (processed || entry_matches(entry.meta, query, false)) candidates.push_back({std::move(entry), processed});
  }
  if (candidates.empty()) return std::nullopt;
  CacheEntry chosen = pick_best_entry(candidates).entry;

  // 7-8. The query's ids become aliases; the memo remembers the choice.
  for (const auto& id : query.ids) add_cache_alias(chosen.base, chosen.meta, id);
  {
    std::lock_guard lock(p.memo_mutex);
    p.memo[key] = chosen.base;
  }
  return chosen;
}

void clear_lookup_memo(const AppState& state) {
  StateParts& p = parts(state);
  std::lock_guard lock(p.memo_mutex);
  p.memo.clear();
}

// ---------------------------------------------------------------------------
// Entry locks

EntryLock::EntryLock(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}

EntryLock& EntryLock::operator=(EntryLock&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

EntryLock::~EntryLock() { release(); }

void EntryLock::release() {
  if (!slot_) return;
  {
    std::lock_guard lock(slot_->m);
    slot_->held = false;
  }
  slot_->cv.notify_all();
  slot_.reset();
}

namespace {

std::shared_ptr<EntryLock::Slot> slot_for(const AppState& state, const fs::path& base) {
  StateParts& p = parts(state);
  std::lock_guard lock(p.locks_mutex);
  auto& slot = p.locks[base.string()];
  if (!slot) slot = std::make_shared<EntryLock::Slot>();
  return slot;
}

}  // namespace

std::optional<EntryLock> lock_cache_entry(const AppState& state, const fs::path& base) {
  auto slot = slot_for(state, base);
  const std::stop_token stop = state.proxy->stop_token();
  std::unique_lock lock(slot->m);
  if (!slot->cv.wait(lock, stop, [&] { return !slot->held; })) return std::nullopt;
  slot->held = true;
  return EntryLock(std::move(slot));
}

bool entry_held(const AppState& state, const fs::path& base) {
  auto slot = slot_for(state, base);
  std::lock_guard lock(slot->m);
  return slot->held;
}

std::optional<EntryLock> try_lock_cache_entry(const AppState& state, const fs::path& base) {
  auto slot = slot_for(state, base);
  std::lock_guard lock(slot->m);
  if (slot->held) return std::nullopt;
  slot->held = true;
  return EntryLock(std::move(slot));
}

}  // namespace quillfen::proxy
