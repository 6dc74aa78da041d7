/*
 * Keeps a log of job events in one SQLite table and reads it back newest first. migrate must have
 * run on the database before record or recent, since both use the count column it adds. record
 * either raises an earlier matching row or inserts a new one, reads the stored time back, then
 * trims the table. Ids grow with each insert and decide what is trimmed, while times decide the
 * order recent returns.
 */
#include "activity.h"

namespace quillfen::activity {

namespace {

constexpr std::string_view kCreate = R"sql(
CREATE TABLE IF NOT EXISTS activity (
  id INTEGER PRIMARY KEY,
  at INTEGER NOT NULL DEFAULT (strftime('%s','now')),
  kind TEXT NOT NULL,
  episode_id TEXT,
  title TEXT,
  detail TEXT
);
CREATE INDEX IF NOT EXISTS activity_at ON activity(at DESC);
)sql";

// LIMIT 0 is enough because the statement is only prepared, never stepped: a missing column
// already fails there.
constexpr std::string_view kProbeCount = "SELECT count FROM activity LIMIT 0";
constexpr std::string_view kAddCount = "ALTER TABLE activity ADD COLUMN count INTEGER NOT NULL DEFAULT 1";
// Rows with ids 4, 7 and 9 that share episode and detail become row 9 with count 3 and the latest
// of their times; 4 and 7 go. GROUP BY puts null episodes or details in one group. The update must
// come before the delete, and both before the rollup table is dropped.
constexpr std::string_view kFoldDeferred = R"sql(
CREATE TEMP TABLE activity_rollup AS
  SELECT kind, episode_id, detail, MAX(id) AS keep_id, MAX(at) AS last_at, SUM(count) AS repeats
  FROM activity WHERE kind='deferred' GROUP BY kind, episode_id, detail;
UPDATE activity SET
  count=(SELECT repeats FROM activity_rollup WHERE keep_id=activity.id),
  at=(SELECT last_at FROM activity_rollup WHERE keep_id=activity.id)
  WHERE id IN (SELECT keep_id FROM activity_rollup);
DELETE FROM activity WHERE kind='deferred' AND id NOT IN (SELECT keep_id FROM activity_rollup);
DROP TABLE activity_rollup;
)sql";

// IS instead of = lets a null episode or detail match a stored null.
constexpr std::string_view kFindDeferred =
    "SELECT id FROM activity WHERE kind=?1 AND episode_id IS ?2 AND detail IS ?3 ORDER BY id DESC LIMIT 1";
// The id stays as it was, so a raised row moves up in recent but not in the trim order.
constexpr std::string_view kRaiseDeferred = "UPDATE activity SET count=count+1, at=strftime('%s','now') WHERE id=?1";
constexpr std::string_view kReadAtCount = "SELECT at, count FROM activity WHERE id=?1";
constexpr std::string_view kInsert = "INSERT INTO activity (kind, episode_id, title, detail) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kReadAt = "SELECT at FROM activity WHERE id = ?1";
// With ids 1 to 501 and an offset of 500 the subquery gives 1, so only row 1 goes. With 500 rows
// or fewer it gives null, and the comparison deletes nothing.
constexpr std::string_view kTrim =
    "DELETE FROM activity WHERE id <= (SELECT id FROM activity ORDER BY id DESC LIMIT 1 OFFSET ?1)";
constexpr std::string_view kRecent =
    "SELECT id, at, kind, episode_id, title, detail, count FROM activity ORDER BY at DESC, id DESC LIMIT ?1";

bool has_count_column(sqlite::Connection& db) {
  try {
    db.prepare(kProbeCount);
    return true;
  } catch (const sqlite::SqliteError&) {
    return false;
  }
}

}  // namespace

std::string_view kind_text(ActivityKind kind) {
  switch (kind) {
    case ActivityKind::Queued: return "queued";
    case ActivityKind::Started: return "started";
    case ActivityKind::Transcribed: return "transcribed";
    case ActivityKind::Written: return "written";
    case ActivityKind::Deferred: return "deferred";
    case ActivityKind::Failed: return "failed";
    case ActivityKind::Settings: return "settings";
  }
  return "settings";
}

void migrate(sqlite::Connection& db) {
  // The created table has no count column, so a new database also takes the path below, where the
  // fold finds no rows.
  db.exec(kCreate);
  if (has_count_column(db)) return;
  // The column and the fold go together, and the write lock is taken before
  // looking again, so a second process migrating at the same moment waits and
  // then finds the table current instead of folding twice.
  db.immediate_transaction([&] {
    if (has_count_column(db)) return;
    db.exec(kAddCount);
    db.exec(kFoldDeferred);
  });
}

Event record(sqlite::Connection& db, ActivityKind kind, const std::optional<std::string>& episode_id,
             const std::optional<std::string>& title, const std::optional<std::string>& detail) {
  const std::string_view text = kind_text(kind);
  Event event;
  event.kind = std::string(text);
  event.episode_id = episode_id;
  event.title = title;
  event.detail = detail;

  std::optional<std::int64_t> earlier;
  if (kind == ActivityKind::Deferred) {
    sqlite::Statement s = db.cached(kFindDeferred);
    s.bind_all(text, episode_id, detail);
    if (s.step()) earlier = s.column_int64(0);
  }
  if (earlier) {
    db.cached(kRaiseDeferred).bind(1, *earlier).run();
    // SQLite's clock sets the time, so it is read back rather than computed here.
    sqlite::Statement s = db.cached(kReadAtCount);
    s.bind(1, *earlier);
    if (!s.step()) throw Error("the raised activity entry has no row");
    event.id = *earlier;
    event.at = s.column_int64(0);
    event.count = s.column_int64(1);
  } else {
    db.cached(kInsert).bind_all(text, episode_id, title, detail).run();
    event.id = db.last_insert_rowid();
    sqlite::Statement s = db.cached(kReadAt);
    s.bind(1, event.id);
    if (!s.step()) throw Error("the new activity entry has no row");
    event.at = s.column_int64(0);
    event.count = 1;
  }
  db.cached(kTrim).bind(1, kRetainedRows).run();
  return event;
}

void serialize_event(json::Writer& w, const Event& event) { w.value(event); }

std::vector<Event> recent(sqlite::Connection& db, std::int64_t limit) {
  // SQLite takes a negative limit as no limit; zero gives an empty list.
  sqlite::Statement s = db.cached(kRecent);
  s.bind(1, limit);
  std::vector<Event> events;
  while (s.step()) {
    Event e;
    e.id = s.column_int64(0);
    e.at = s.column_int64(1);
    e.kind = s.column_text(2);
    e.episode_id = s.column_optional_text(3);
    e.title = s.column_optional_text(4);
    e.detail = s.column_optional_text(5);
    e.count = s.column_int64(6);
    events.push_back(std::move(e));
  }
  return events;
}

}  // namespace quillfen::activity
