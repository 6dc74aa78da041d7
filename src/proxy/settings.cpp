// The proxy policy: the built-in defaults, the choice between the owner's
// file and the account's section, and the save with its rules.
#include <algorithm>
#include <mutex>
#include <system_error>

#include <stdexcept>
#include "platform/error.h"
#include "platform/os.h"
#include "proxy.h"
#include "remote_config_store.h"

namespace quillfen::proxy {

namespace fs = std::filesystem;

namespace {

// default_settings parses this text with the same reader as a stored file. The age limit of 168
// hours is seven days, and the disk budget is 10 GiB.
constexpr std::string_view kDefaultText = R"({
  "enabled": true,
  "connectTimeoutMs": 1200,
  "readIdleTimeoutMs": 15000,
  "retryCount": 2,
  "retryBackoffMs": 300,
  "holdHours": 24,
  "maxAgeHours": 168,
  "diskBudgetBytes": 10737418240,
  "prefetch": {"upNext": true, "playlists": true, "downloadRules": true},
  "prefetchPlaylistIds": [],
  "overrides": {}
})";

// settings_problem accepts an override only if its mode matches one of these exactly, case
// included. The cache sweep compares against the last one as its own literal, so the two spellings
// must stay equal.
constexpr std::string_view kModes[] = {"proxy", "neverCache", "processedOnly", "publisherDirect",
                                       "keepUntilPlayedEverywhere"};

// An unreadable file and one that does not parse both give nullopt, so load_settings moves on to
// its next source instead of failing. Ranges are not checked here.
std::optional<Settings> read_local(const fs::path& data_dir) {
  auto text = os::read_file_if_readable(data_dir / kSettingsFile);
  if (!text) return std::nullopt;
  try {
    return deserialize_settings(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Two saves in this process never share the one temporary file.
std::mutex& save_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

Settings deserialize_settings(std::string_view text) { return json::read<Settings>(text); }

std::string serialize_settings(const Settings& settings, bool pretty) {
  return pretty ? json::write_pretty(settings) : json::write(settings);
}

Settings default_settings() {
  try {
    return deserialize_settings(kDefaultText);
  } catch (const std::exception&) {
    // A build whose defaults do not read must not run at all.
    throw std::logic_error("valid proxy defaults");
  }
}

Settings load_settings(const fs::path& data_dir) {
  std::optional<Settings> local = read_local(data_dir);
  std::optional<Settings> remote;
  if (auto stored = remote_config::load(data_dir)) remote = std::move(stored->config.proxy);
  const bool remote_first = remote_config::remote_wins(data_dir, kSettingsFile);
  // The flag only sets the order: if the preferred source is empty the other still serves, and the
  // defaults apply when both are empty.
  std::optional<Settings>& preferred = remote_first ? remote : local;
  std::optional<Settings>& other = remote_first ? local : remote;
  if (preferred) return std::move(*preferred);
  if (other) return std::move(*other);
  return default_settings();
}

// Returns the first broken rule, or nullopt when all hold. The views point at string literals, so
// they outlive the call.
std::optional<std::string_view> settings_problem(const Settings& s) {
  if (s.connect_timeout_ms < 200 || s.connect_timeout_ms > 10000) return "connectTimeoutMs must be 200..10000";
  if (s.read_idle_timeout_ms < 5000 || s.read_idle_timeout_ms > 120000) return "readIdleTimeoutMs must be 5000..120000";
  if (s.retry_count > 8 || s.retry_backoff_ms > 10000) return "invalid retry policy";
  // The first test also bounds the hold time: it can't exceed the age limit, itself at most 8760
  // hours. A hold of 200 with an age limit of 168 is refused.
  if (s.hold_hours > s.max_age_hours || s.max_age_hours > 8760) return "invalid hold policy";
  if (s.disk_budget_bytes < 1048576) return "diskBudgetBytes must be at least 1 MiB";
  if (s.prefetch_playlist_ids.size() > 100 ||
      std::any_of(s.prefetch_playlist_ids.begin(), s.prefetch_playlist_ids.end(),
                  [](const std::string& id) { return id.empty() || id.size() > 200; })) {
    return "prefetchPlaylistIds must contain at most 100 valid ids";
  }
  for (const auto& [key, entry] : s.overrides) {
    if (std::find(std::begin(kModes), std::end(kModes), entry.mode) == std::end(kModes)) return "invalid override mode";
  }
  return std::nullopt;
}

void save_settings(const fs::path& data_dir, const Settings& settings) {
  // Checked before any disk access, so a refused policy leaves the existing file as it was.
  if (auto problem = settings_problem(settings)) throw Error(std::string(*problem));
  const std::string text = serialize_settings(settings, true);
  std::lock_guard lock(save_mutex());
  std::error_code ec;
  // A folder that already exists is not an error here.
  fs::create_directories(data_dir, ec);
  if (ec) throw Error(ec.message());
  os::write_file_atomic(data_dir / kSettingsFile, text);
}

// Pulls numbers into the ranges settings_problem demands, for callers that must go on with a
// loaded policy. Playlist ids and override modes pass through unchanged.
Settings clamped(Settings s) {
  s.connect_timeout_ms = std::clamp<std::uint64_t>(s.connect_timeout_ms, 200, 10000);
  s.read_idle_timeout_ms = std::clamp<std::uint64_t>(s.read_idle_timeout_ms, 5000, 120000);
  s.retry_count = std::min<std::uint32_t>(s.retry_count, 8);
  s.retry_backoff_ms = std::min<std::uint64_t>(s.retry_backoff_ms, 10000);
  s.max_age_hours = std::min<std::uint64_t>(s.max_age_hours, 8760);
  // Must follow the cap on the age limit: 9000 and a hold of 8900 both become 8760, while the
  // reverse order would leave the hold at 8900, above the limit.
  s.hold_hours = std::min(s.hold_hours, s.max_age_hours);
  s.disk_budget_bytes = std::max<std::uint64_t>(s.disk_budget_bytes, 1048576);
  return s;
}

}  // namespace quillfen::proxy
