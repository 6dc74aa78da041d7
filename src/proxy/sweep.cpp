// The cache sweep: age, idle time and the disk budget, with Up Next and
// "keepUntilPlayedEverywhere" entries kept within the age limit; and the
// leftovers of entries that are gone.
#include <algorithm>
#include <limits>
#include <set>
#include <system_error>
#include <unordered_set>

#include "platform/log.h"
#include "proxy/internal.h"

namespace quillfen::proxy {

namespace fs = std::filesystem;

namespace {

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

std::uint64_t hours_in_seconds(std::uint64_t hours) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(hours, std::uint64_t{3600}, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// The base path of a cache file name, and whether it is one of ours.
std::optional<fs::path> leftover_base(const fs::path& file) {
  const std::string name = file.filename().string();
  for (std::string_view ext : {".json.tmp", ".part", ".fingerprint", ".episode", ".audio"}) {
    if (name.size() > ext.size() && name.ends_with(ext)) {
      fs::path base = file;
      base.replace_filename(name.substr(0, name.size() - ext.size()));
      return base;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> up_next_ids(const AppState& state) {
  const auto document = pairing_client(state).up_next();
  if (!document) return {};
  const auto& entries = document->entries;
  if (!document->current_index) return entries;
  const std::uint64_t next = *document->current_index + 1;
  if (next >= entries.size()) return {};
  return {entries.begin() + static_cast<std::ptrdiff_t>(next), entries.end()};
}

std::optional<std::unordered_set<std::string>> up_next_set(const AppState& state) {
  std::unordered_set<std::string> up_next;
  try {
    for (auto& id : up_next_ids(state)) up_next.insert(std::move(id));
  } catch (const std::exception& e) {
    log::debug(kTarget, "preserving cache until Up Next can be checked", {{"err", e.what()}});
    return std::nullopt;
  }
  return up_next;
}

bool kept_for_listener(const Settings& policy, const std::unordered_set<std::string>& up_next, const CacheMeta& meta) {
  const auto age = static_cast<std::uint64_t>(saturating_sub(unix_now(), meta.fetched_at));
  if (age > hours_in_seconds(policy.max_age_hours)) return false;
  const auto in_up_next = [&](const std::string& id) { return !id.empty() && up_next.contains(id); };
  if (in_up_next(meta.episode_id) || std::any_of(meta.aliases.begin(), meta.aliases.end(), in_up_next)) return true;
  const auto o = policy.overrides.find(meta.episode_id);
  return o != policy.overrides.end() && o->second.mode == "keepUntilPlayedEverywhere";
}

std::vector<CacheEntry> entries_by_last_fetch(const AppState& state) {
  std::vector<CacheEntry> entries = scan_cache_dir(episode_cache_dir(state));
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CacheEntry& a, const CacheEntry& b) { return a.meta.last_fetch_at < b.meta.last_fetch_at; });
  return entries;
}

void delete_entry_files(const fs::path& base) {
  for (std::string_view ext : {"audio", "json", "fingerprint", "episode"}) remove_quietly(with_extension(base, ext));
}

void sweep_cache(const AppState& state, const Settings& given) {
  const Settings policy = clamped(given);
  // 1-2. Without Up Next nothing may go.
  const auto listed = up_next_set(state);
  if (!listed) return;
  const std::unordered_set<std::string>& up_next = *listed;
  // 3-4. The valid entries, and every other file the folder holds.
  const fs::path dir = episode_cache_dir(state);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<CacheEntry> entries;
  std::vector<fs::path> others;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() == ".json") {
      fs::path base = p;
      base.replace_extension();
      if (auto meta = read_cache_meta(base)) {
        entries.push_back({std::move(base), std::move(*meta)});
        continue;
      }
    }
    others.push_back(p);
  }
  // 5-7. Least recently fetched first.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CacheEntry& a, const CacheEntry& b) { return a.meta.last_fetch_at < b.meta.last_fetch_at; });
  std::uint64_t total = 0;
  for (const auto& e : entries) total += e.meta.size;
  const std::uint64_t max_age = hours_in_seconds(policy.max_age_hours);
  const std::uint64_t hold = hours_in_seconds(policy.hold_hours);
  std::set<fs::path> kept;
  for (const auto& e : entries) {
    const auto age = static_cast<std::uint64_t>(saturating_sub(unix_now(), e.meta.fetched_at));
    const auto idle = static_cast<std::uint64_t>(saturating_sub(unix_now(), e.meta.last_fetch_at));
    const bool keep = kept_for_listener(policy, up_next, e.meta) ||
                      (age <= max_age && idle <= hold && total <= policy.disk_budget_bytes);
    // An entry that an answer or a job reads stays, and still counts: its
    // file would stay on disk while it is open, unseen.
    if (keep || entry_in_use(state, e.base)) {
      kept.insert(e.base);
      continue;
    }
    delete_entry_files(e.base);
    total -= std::min(total, e.meta.size);
  }
  // Leftovers: files of no valid entry count against no budget, so they go
  // unless a fill holds their entry right now.
  for (const auto& file : others) {
    const auto base = leftover_base(file);
    if (!base || kept.contains(*base)) continue;
    if (auto lock = try_lock_cache_entry(state, *base)) {
      if (!read_cache_meta(*base)) remove_quietly(file);
    }
  }
}

}  // namespace quillfen::proxy
