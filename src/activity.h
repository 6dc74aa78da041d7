// The activity log: a short, bounded history of notable job events, kept in
// the spool's `activity` table. Repeated "deferred" entries for the same
// episode and detail fold into one row with a count; the table keeps the 500
// rows with the highest ids.
//
// Every operation runs on the spool's connection, which the caller holds
// locked for the whole call (SharedSpool::Lock). The steps of one call are
// separate statements: when a later step fails, what an earlier one wrote
// stays and the caller gets the error.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/sqlite.h"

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

namespace quillfen::json {

// Every member always present (absent texts as null), in declaration order
// as text and in byte order of the keys as a value.
template <>
struct Shape<Event> {
  static constexpr std::string_view name = "Event";
  static constexpr auto fields = std::tuple{
      required("id", &Event::id),
      required("at", &Event::at),
      required("kind", &Event::kind),
      optional("episode_id", &Event::episode_id),
      optional("title", &Event::title),
      optional("detail", &Event::detail),
      required("count", &Event::count),
  };
};

}  // namespace quillfen::json

namespace quillfen {

// The kind of an entry, stored and sent as its text.
enum class ActivityKind { Queued, Started, Transcribed, Written, Deferred, Failed, Settings };

namespace activity {

inline constexpr std::int64_t kRetainedRows = 500;

// "queued", "started", "transcribed", "written", "deferred", "failed",
// "settings".
std::string_view kind_text(ActivityKind kind);

// Creates the table and its index when missing; on a table without the count
// column adds it and folds the existing "deferred" rows once.
void migrate(sqlite::Connection& db);

// Appends an entry (or raises the count and time of the newest earlier
// "deferred" row with the same episode and detail), trims the table to its
// newest 500 rows, and returns the entry as it now stands. A folded entry
// carries the given title, while the stored row keeps its first one.
Event record(sqlite::Connection& db, ActivityKind kind, const std::optional<std::string>& episode_id,
             const std::optional<std::string>& title, const std::optional<std::string>& detail);

// Writes the entry as a JSON object value, for the member "event" of a
// webhook delivery (the caller writes the key).
void serialize_event(json::Writer& w, const Event& event);

// Up to `limit` entries, latest occurrence first (equal times: higher id first).
std::vector<Event> recent(sqlite::Connection& db, std::int64_t limit);

}  // namespace activity
}  // namespace quillfen
