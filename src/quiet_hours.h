// Quiet hours: the account's daily window in which an account-paired daemon
// starts no new job.
//
// The window is always tested on the UTC clock; the section's `timezone` is
// kept and shown but never consulted. Nothing here keeps state or logs, and
// an unusable window is simply never active, so it can never block work.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "remote_config.h"

namespace quillfen::remote_config {

// A clock time: hour 0..23, minute 0..59.
struct ClockTime {
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  bool operator==(const ClockTime&) const = default;
  std::uint32_t minute_of_day() const { return hour * 60 + minute; }
};

// "H:M": the text split at its first colon, each part at most one "+" and
// then one or more ASCII digits (leading zeros of any length) fitting in 32
// bits. "7:5", "+7:30" and "0007:0030" are valid; "24:00", "12:60", "1230",
// " 12:30", "12:30:00", "++7:30" and "-1:00" are not.
std::optional<ClockTime> parse_clock(std::string_view text);

// Whether minute `now_minute` (0..1439) of the UTC day lies inside the
// window: the start minute is inside, the end minute is not, a start after
// the end crosses midnight, and a start equal to the end is an empty window.
// A missing or invalid start or end gives false.
bool window_active(const QuietHours& window, std::uint32_t now_minute);

// Whether the stored remote configuration (remote_config.json in
// `data_dir`) has a quiet-hours window that is active at `now`, taken as UTC
// with seconds dropped. No document, no section and an unusable window all
// give false.
bool quiet_hours_active(const std::filesystem::path& data_dir, std::chrono::system_clock::time_point now);

// The same at the present moment of the system clock.
bool quiet_hours_active(const std::filesystem::path& data_dir);

}  // namespace quillfen::remote_config
