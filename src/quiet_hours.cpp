/*
 * Decides whether a moment falls in the configured daily quiet window. The stored configuration is
 * loaded anew on each call, the moment is reduced to its UTC minute of day, and the window's two
 * clock texts are parsed and compared with it.
 */
#include "quiet_hours.h"

#include <limits>

#include "remote_config_store.h"

namespace quillfen::remote_config {

namespace {

// One part of a clock time: at most one leading "+", then digits only.
std::optional<std::uint32_t> clock_part(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so the 64-bit value can never wrap however long the text is, and
    // leading zeros cost nothing.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<ClockTime> parse_clock(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto hour = clock_part(text.substr(0, colon));
  const auto minute = clock_part(text.substr(colon + 1));
  if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
  return ClockTime{*hour, *minute};
}

bool window_active(const QuietHours& window, std::uint32_t now_minute) {
  if (!window.start || !window.end) return false;
  const auto start = parse_clock(*window.start);
  const auto end = parse_clock(*window.end);
  if (!start || !end) return false;
  const std::uint32_t s = start->minute_of_day();
  const std::uint32_t e = end->minute_of_day();
  if (s == e) return false;
  if (s < e) return s <= now_minute && now_minute < e;
  // The window crosses midnight, so either side suffices: for 22:00 to 06:00 (1320 and 360), 23:30
  // (1410) passes the first test and 05:00 (300) the second.
  return now_minute >= s || now_minute < e;
}

bool quiet_hours_active(const std::filesystem::path& data_dir, std::chrono::system_clock::time_point now) {
  const auto stored = load(data_dir);
  if (!stored || !stored->config.quiet_hours) return false;
  using namespace std::chrono;
  // floor, not a cast: a time before the epoch still has a proper minute of day.
  const auto since_midnight = floor<minutes>(now) - floor<days>(now);
  return window_active(*stored->config.quiet_hours, static_cast<std::uint32_t>(since_midnight.count()));
}

bool quiet_hours_active(const std::filesystem::path& data_dir) {
  return quiet_hours_active(data_dir, std::chrono::system_clock::now());
}

}  // namespace quillfen::remote_config
