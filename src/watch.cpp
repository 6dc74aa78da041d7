#include "watch.h"

#include <algorithm>
#include <charconv>

#include "platform/os.h"
#include "remote_config_store.h"

namespace quillfen::watch {

namespace {
constexpr std::uint64_t kDefaultInterval = 120;
constexpr std::uint64_t kRemoteFloor = 30;
}  // namespace

bool watch_enabled(const std::filesystem::path& data_dir) {
  if (auto v = os::env_var("ZADODIZEV_WATCH")) return *v != "0";
  if (auto stored = remote_config::load(data_dir); stored && stored->config.watch && stored->config.watch->enabled)
    return *stored->config.watch->enabled;
  return true;
}

std::uint64_t interval_from_env() {
  auto v = os::env_var("ZADODIZEV_WATCH_INTERVAL");
  if (!v) return kDefaultInterval;
  std::string_view text = *v;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return kDefaultInterval;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return kDefaultInterval;
  return value;
}

std::uint64_t watch_interval_secs(const std::filesystem::path& data_dir) {
  if (os::env_var("ZADODIZEV_WATCH_INTERVAL")) return interval_from_env();
  if (auto stored = remote_config::load(data_dir);
      stored && stored->config.watch && stored->config.watch->interval_seconds)
    return std::max(*stored->config.watch->interval_seconds, kRemoteFloor);
  return kDefaultInterval;
}

}  // namespace quillfen::watch
