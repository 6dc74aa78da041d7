// Quiet hours: clock times and the UTC window test.
#include <gtest/gtest.h>

#include <chrono>

#include "quiet_hours.h"
#include "remote_config_store.h"
#include "support/temp_dir.h"

using namespace quillfen;
using remote_config::ClockTime;

namespace {

// A UTC moment on 2026-03-14 (or on another day given as days since the epoch).
std::chrono::system_clock::time_point utc(int h, int m, int s = 0,
                                          std::chrono::sys_days day = std::chrono::sys_days{
                                              std::chrono::year{2026} / 3 / 14}) {
  // A sys_days value is midnight UTC, so adding the parts gives the same moment whatever the
  // machine's local zone.
  return day + std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(s);
}

// Stores a config in which quiet_hours is the one section set. Passing nullopt for start or end
// produces a half-defined window.
void store_window(const std::filesystem::path& dir, std::int64_t revision, std::optional<std::string> start,
                  std::optional<std::string> end, std::optional<std::string> timezone = std::nullopt) {
  RemoteConfig c;
  c.quiet_hours = remote_config::QuietHours{std::move(start), std::move(end), std::move(timezone)};
  remote_config::store(dir, revision, c);
}

}  // namespace

TEST(QuietHours, ParseClock) {
  struct Case {
    const char* text;
    std::optional<ClockTime> want;
  };
  // Each part may have one leading '+' and extra zeros, but no spaces, and must lie within 0 to 23
  // or 0 to 59. Size is judged by value, not digit count: the long run of zeros before 23 is
  // accepted, while 4294967296 is 2^32 and would wrap to a valid hour 0 in 32 bits.
  const Case cases[] = {
      {"22:00", ClockTime{22, 0}},
      {"07:30", ClockTime{7, 30}},
      {"7:30", ClockTime{7, 30}},
      {"7:5", ClockTime{7, 5}},
      {"+7:30", ClockTime{7, 30}},
      {"7:+30", ClockTime{7, 30}},
      {"0007:0030", ClockTime{7, 30}},
      {"000000000000000000023:59", ClockTime{23, 59}},
      {"0:0", ClockTime{0, 0}},
      {"24:00", std::nullopt},
      {"12:60", std::nullopt},
      {"1230", std::nullopt},
      {"12:", std::nullopt},
      {":30", std::nullopt},
      {"+:30", std::nullopt},
      {"12:30:00", std::nullopt},
      {" 12:30", std::nullopt},
      {"12:30 ", std::nullopt},
      {"-1:00", std::nullopt},
      {"12h30", std::nullopt},
      {"++7:30", std::nullopt},
      {"9.30", std::nullopt},
      {"4294967296:00", std::nullopt},  // does not fit in 32 bits
      {"", std::nullopt},
      {"\xd9\xa1:00", std::nullopt},  // a non-ASCII digit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(remote_config::parse_clock(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(QuietHours, WindowOnTheUtcClock) {
  struct Case {
    const char* start;
    const char* end;
    std::chrono::system_clock::time_point at;
    bool active;
  };
  // Start is inclusive and end exclusive, in whole minutes. 22:00 to 07:00 is 1320 to 420, so it
  // wraps: minute 419 (06:59:59) is inside and 420 is not. Equal times give an empty window, not a
  // full day, and a time that does not parse turns the window off. In the 1969 row the moment is
  // 30 minutes before the epoch; rounding toward zero would give minute -30 instead of 1410, which
  // lies past the start at 1380.
  const Case cases[] = {
      {"22:00", "07:00", utc(22, 0), true},
      {"22:00", "07:00", utc(23, 59), true},
      {"22:00", "07:00", utc(0, 0), true},
      {"22:00", "07:00", utc(6, 59, 59), true},
      {"22:00", "07:00", utc(7, 0), false},
      {"22:00", "07:00", utc(21, 59, 59), false},
      {"22:00", "7:00", utc(6, 59), true},
      {"22:00", "7:00", utc(7, 0), false},
      {"09:00", "17:00", utc(9, 0), true},
      {"09:00", "17:00", utc(16, 59), true},
      {"09:00", "17:00", utc(17, 0), false},
      {"09:00", "17:00", utc(8, 59), false},
      {"00:00", "00:00", utc(0, 0), false},
      {"00:00", "00:00", utc(12, 0), false},
      {"00:00", "00:00", utc(23, 59), false},
      {"23:59", "00:00", utc(23, 59), true},
      {"23:59", "00:00", utc(23, 58), false},
      {"23:59", "00:00", utc(0, 0), false},
      {"00:00", "23:59", utc(0, 0), true},
      {"00:00", "23:59", utc(23, 58), true},
      {"00:00", "23:59", utc(23, 59), false},
      {"22:01", "23:00", utc(22, 0, 59), false},  // seconds are dropped
      {"22:01", "23:00", utc(22, 1), true},
      {"24:00", "07:00", utc(3, 0), false},
      {"9.30", "17:00", utc(12, 0), false},
      {"09:00", "17:60", utc(12, 0), false},
      // Before the epoch the minute of the day is still the UTC one.
      {"23:00", "00:00", utc(23, 30, 0, std::chrono::sys_days{std::chrono::year{1969} / 12 / 31}), true},
  };
  test::TempDir tmp;
  std::int64_t revision = 0;
  for (const auto& c : cases) {
    // The cases share one directory, so each store replaces the window left by the previous case.
    store_window(tmp.path(), ++revision, c.start, c.end);
    EXPECT_EQ(remote_config::quiet_hours_active(tmp.path(), c.at), c.active)
        << c.start << "-" << c.end << " at " << std::chrono::floor<std::chrono::seconds>(c.at).time_since_epoch().count();
  }
}

TEST(QuietHours, IncompleteWindowsAndTheTimezoneChangeNothing) {
  test::TempDir tmp;
  const auto noon = utc(12, 0);
  EXPECT_FALSE(remote_config::quiet_hours_active(tmp.path(), noon)) << "no remote_config.json";

  remote_config::store(tmp.path(), 1, RemoteConfig{});
  EXPECT_FALSE(remote_config::quiet_hours_active(tmp.path(), noon)) << "no quietHours section";

  store_window(tmp.path(), 2, "11:00", std::nullopt);
  EXPECT_FALSE(remote_config::quiet_hours_active(tmp.path(), noon)) << "only start";
  store_window(tmp.path(), 3, std::nullopt, "13:00");
  EXPECT_FALSE(remote_config::quiet_hours_active(tmp.path(), noon)) << "only end";

  // Noon UTC on this date is 08:00 in New York and 17:30 in Kolkata, both outside 11:00 to 13:00,
  // so applying the zone would fail the first check. An unknown zone name must not disable the
  // window either.
  for (const char* tz : {"America/New_York", "Asia/Kolkata", "not a zone", ""}) {
    // Later passes store revision 4 after 5, so this check also relies on store replacing a higher
    // revision.
    store_window(tmp.path(), 4, "11:00", "13:00", tz);
    EXPECT_TRUE(remote_config::quiet_hours_active(tmp.path(), noon)) << tz;
    store_window(tmp.path(), 5, "13:00", "14:00", tz);
    EXPECT_FALSE(remote_config::quiet_hours_active(tmp.path(), noon)) << tz;
  }

  // An invalid document never blocks work.
  test::write_file(remote_config::file_path(tmp.path()),
                   R"({"revision": 6, "config": {"quietHours": {"start": "00:00", "end": "23:59"}, "engine": "a", "engine": "b"}})");
  // The window would cover noon, but the repeated "engine" key makes the whole document invalid,
  // so its quietHours section is not used either.
  EXPECT_FALSE(remote_config::quiet_hours_active(tmp.path(), noon));
}
