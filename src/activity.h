// The activity log: a short, bounded history of notable job events, kept in
// the spool's `activity` table.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace quillfen {

// One activity-log entry as callers see it.
struct Event {
  std::int64_t id = 0;
  std::int64_t at = 0;  // Unix seconds of the latest occurrence
  std::string kind;     // an ActivityKind text
  std::optional<std::string> episode_id;
  std::optional<std::string> title;
  std::optional<std::string> detail;
  std::int64_t count = 1;  // how many like entries this row stands for
};

}  // namespace quillfen
