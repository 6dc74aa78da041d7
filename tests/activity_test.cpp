/*
 * Exercises the activity log against a real SQLite database: recording entries, folding repeated
 * deferred ones into a single counted row, listing, trimming to 500 rows, migrating an older table
 * and writing JSON. Most tests open a fresh TempSpool, so ids start at 1 and can be written as
 * literals, then record through the small helper and check both the returned Event and the raw
 * rows. Where order or renewal of times matters, the `at` column is overwritten with SQL, so
 * results do not hang on the clock.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "activity.h"
#include "platform/json.h"
#include "spool.h"
#include "support/temp_dir.h"
#include "support/temp_spool.h"

using namespace quillfen;
using test::query_int;
using test::query_rows;

namespace {

using Opt = std::optional<std::string>;
// An absent episode, title or detail, which ends up as SQL NULL.
const Opt kNone;

Event rec(test::TempSpool& s, ActivityKind kind, Opt episode, Opt title, Opt detail) {
  return activity::record(s.db(), kind, episode, title, detail);
}

// Each row comes back as its columns joined by `|`. The `at` column is left out because it follows
// the clock.
std::vector<std::string> rows(test::TempSpool& s) {
  return query_rows(s.db(), "SELECT id, kind, episode_id, title, detail, count FROM activity ORDER BY id");
}

}  // namespace

// These texts are what the kind column stores and what the JSON carries, so a changed text no
// longer matches rows already written.
TEST(Activity, KindTexts) {
  const std::pair<ActivityKind, std::string_view> kinds[] = {
      {ActivityKind::Queued, "queued"},     {ActivityKind::Started, "started"},   {ActivityKind::Transcribed, "transcribed"},
      {ActivityKind::Written, "written"},   {ActivityKind::Deferred, "deferred"}, {ActivityKind::Failed, "failed"},
      {ActivityKind::Settings, "settings"}};
  for (auto [k, text] : kinds) EXPECT_EQ(activity::kind_text(k), text);
}

TEST(Activity, RecordReturnsTheStoredEntry) {
  test::TempSpool s;
  Event e = rec(s, ActivityKind::Queued, "E", "Title", kNone);
  EXPECT_EQ(e.id, 1);
  EXPECT_EQ(e.kind, "queued");
  EXPECT_EQ(e.episode_id, "E");
  EXPECT_EQ(e.title, "Title");
  EXPECT_EQ(e.detail, std::nullopt);
  EXPECT_EQ(e.count, 1);
  EXPECT_EQ(e.at, query_int(s.db(), "SELECT at FROM activity WHERE id=1"));
  // Two seconds of slack, since this query reads the clock later than the insert did and a second
  // may turn in between.
  EXPECT_LE(std::abs(e.at - query_int(s.db(), "SELECT CAST(strftime('%s','now') AS INTEGER)").value()), 2);
  auto listed = activity::recent(s.db(), 10);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, e.id);
  EXPECT_EQ(listed[0].at, e.at);
  EXPECT_EQ(listed[0].title, "Title");
  EXPECT_EQ(listed[0].detail, std::nullopt);
}

TEST(Activity, RepeatedDeferredFoldsIntoOneRowWithItsCount) {
  test::TempSpool s;
  rec(s, ActivityKind::Deferred, "E", "First title", "x");
  // Moves the row far into the past, so that the check on e.at below proves the repeat renewed the
  // time. Without it both records could fall in the same second.
  s.db().exec("UPDATE activity SET at=10");
  Event e = rec(s, ActivityKind::Deferred, "E", "Second title", "x");
  EXPECT_EQ(e.id, 1);
  EXPECT_EQ(e.count, 2);
  EXPECT_EQ(e.title, "Second title");  // the caller's, while the row keeps the first
  EXPECT_GT(e.at, 10);
  EXPECT_EQ(rows(s), std::vector<std::string>{"1|deferred|E|First title|x|2"});
  EXPECT_EQ(query_int(s.db(), "SELECT at FROM activity"), e.at);
  // The title is absent this time and the entry still folds: the title takes no part in the match.
  EXPECT_EQ(rec(s, ActivityKind::Deferred, "E", kNone, "x").count, 3);
}

// In SQL, NULL = NULL is not true, so plain equality would never fold rows with an absent episode
// or detail. Here null must match null, and must not match "x" or "E".
TEST(Activity, DeferredMatchesEpisodeAndDetailIncludingNulls) {
  test::TempSpool s;
  rec(s, ActivityKind::Deferred, "E", kNone, kNone);     // 1
  rec(s, ActivityKind::Deferred, kNone, kNone, "x");     // 2
  rec(s, ActivityKind::Deferred, kNone, kNone, kNone);   // 3
  rec(s, ActivityKind::Deferred, "E", kNone, "x");       // 4
  rec(s, ActivityKind::Deferred, "E", kNone, "y");       // 5
  rec(s, ActivityKind::Failed, kNone, kNone, kNone);     // 6: never folds
  rec(s, ActivityKind::Failed, kNone, kNone, kNone);     // 7
  // Rows 1 and 2 each share just one null with this entry; only row 3 has both, so its count
  // becomes 2.
  EXPECT_EQ(rec(s, ActivityKind::Deferred, kNone, "t", kNone).id, 3);
  EXPECT_EQ(rec(s, ActivityKind::Deferred, "E", kNone, kNone).id, 1);
  EXPECT_EQ(rec(s, ActivityKind::Deferred, "F", kNone, "x").id, 8);  // other episode: new row
  EXPECT_EQ(query_rows(s.db(), "SELECT id, count FROM activity ORDER BY id"),
            (std::vector<std::string>{"1|2", "2|1", "3|2", "4|1", "5|1", "6|1", "7|1", "8|1"}));
}

TEST(Activity, FoldedRowIsListedAtItsLatestOccurrence) {
  test::TempSpool s;
  rec(s, ActivityKind::Deferred, "E", "T", "x");
  rec(s, ActivityKind::Started, "E", "T", kNone);
  // The started entry in between does not stop the fold; the repeat need not directly follow the
  // first.
  Event again = rec(s, ActivityKind::Deferred, "E", "T", "x");
  EXPECT_EQ(again.id, 1);
  EXPECT_EQ(again.count, 2);
  EXPECT_EQ(query_int(s.db(), "SELECT count(*) FROM activity"), 2);
  auto ids = [&] {
    std::vector<std::int64_t> out;
    for (const Event& e : activity::recent(s.db(), 10)) out.push_back(e.id);
    return out;
  };
  s.db().exec("UPDATE activity SET at=100");  // same second: higher id first
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{2, 1}));
  s.db().exec("UPDATE activity SET at=101 WHERE id=1");  // repeat in a later second
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{1, 2}));
  // A limit of 0 means no entries, not an unlimited list.
  EXPECT_TRUE(activity::recent(s.db(), 0).empty());
  EXPECT_EQ(activity::recent(s.db(), 1).size(), 1u);
}

TEST(Activity, TableKeepsTheFiveHundredHighestIds) {
  test::TempSpool s;
  rec(s, ActivityKind::Deferred, "E", kNone, "x");  // id 1, raised again below
  // Queued entries do not fold, so these add ids 2 to 500 and bring the table exactly to its
  // limit.
  for (int i = 2; i <= 500; ++i) rec(s, ActivityKind::Queued, fmt::format("ep{}", i), kNone, kNone);
  EXPECT_EQ(query_int(s.db(), "SELECT count(*) FROM activity"), 500);
  EXPECT_EQ(rec(s, ActivityKind::Deferred, "E", kNone, "x").id, 1);  // raising adds no row
  EXPECT_EQ(query_int(s.db(), "SELECT count(*) FROM activity"), 500);
  // The 501st row pushes out the lowest id, though its time is the newest.
  EXPECT_EQ(rec(s, ActivityKind::Failed, "ep501", kNone, kNone).id, 501);
  EXPECT_EQ(query_int(s.db(), "SELECT count(*) FROM activity"), 500);
  EXPECT_EQ(query_int(s.db(), "SELECT min(id) FROM activity"), 2);
  // One more insert drops one more row: ids 3 to 502 remain, which is 500.
  rec(s, ActivityKind::Failed, "ep502", kNone, kNone);
  EXPECT_EQ(query_rows(s.db(), "SELECT min(id), max(id), count(*) FROM activity"),
            std::vector<std::string>{"3|502|500"});
}

TEST(Activity, MigrationAddsCountAndFoldsOldDeferredRowsOnce) {
  test::TempDir dir;
  const auto path = dir / "spool.sqlite3";
  {
    // The inner scope closes this connection before spool::open takes the same file.
    auto db = sqlite::Connection::open(path, sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate);
    db.exec(R"sql(
      CREATE TABLE activity (id INTEGER PRIMARY KEY, at INTEGER NOT NULL DEFAULT (strftime('%s','now')),
        kind TEXT NOT NULL, episode_id TEXT, title TEXT, detail TEXT);
      INSERT INTO activity (id, at, kind, episode_id, title, detail) VALUES
        (1, 10, 'deferred', 'E', 'one', 'x'),
        (2, 20, 'deferred', 'E', 'two', 'x'),
        (3, 30, 'deferred', 'E', 'three', 'x'),
        (4, 25, 'failed', 'E', 'four', 'x'),
        (5, 5, 'deferred', NULL, NULL, NULL),
        (6, 6, 'deferred', NULL, NULL, NULL),
        (7, 7, 'deferred', 'E', NULL, 'y');
    )sql");
    activity::migrate(db);
    // Rows 1 to 3 fold into the last of them, which keeps its own id, time and title; recording a
    // repeat keeps the first title instead. Row 4 has the same episode and detail but is not
    // deferred, so it stays apart with count 1. Rows 5 and 6 fold through their nulls.
    const std::vector<std::string> want = {"3|30|deferred|E|three|x|3", "4|25|failed|E|four|x|1",
                                           "6|6|deferred|NULL|NULL|NULL|2", "7|7|deferred|E|NULL|y|1"};
    EXPECT_EQ(query_rows(db, "SELECT * FROM activity ORDER BY id"), want);
    // The migration must leave no temporary table or other temporary object behind on the
    // connection.
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM sqlite_temp_master"), 0);
    activity::migrate(db);  // current table: nothing changes
    EXPECT_EQ(query_rows(db, "SELECT * FROM activity ORDER BY id"), want);
  }
  // The spool's own open takes the migrated table as it is.
  Spool s = spool::open(path);
  // The counts 3, 1, 2 and 1 add up to the seven rows there were before folding.
  EXPECT_EQ(query_int(s.db(), "SELECT sum(count) FROM activity"), 7);
  Event e = activity::record(s.db(), ActivityKind::Deferred, "E", "again", "x");
  EXPECT_EQ(e.id, 3);
  EXPECT_EQ(e.count, 4);
}

TEST(Activity, EventJsonFormsWriteEveryMemberWithNulls) {
  // Title and detail stay unset, and must be written as null rather than left out.
  Event e;
  e.id = 12;
  e.at = 1700000000;
  e.kind = "deferred";
  e.episode_id = "E";
  e.count = 3;
  EXPECT_EQ(json::write(e),
            R"({"id":12,"at":1700000000,"kind":"deferred","episode_id":"E","title":null,"detail":null,"count":3})");
  // Going through a JSON value puts the keys in byte order, while the direct write above has its
  // own fixed order.
  EXPECT_EQ(json::dump(json::to_value(e)),
            R"({"at":1700000000,"count":3,"detail":null,"episode_id":"E","id":12,"kind":"deferred","title":null})");
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("event");
  // Writes a complete object as the value of the key just opened, so an event can sit inside a
  // larger document.
  activity::serialize_event(w, e);
  w.end_object();
  EXPECT_EQ(out, R"({"event":{"id":12,"at":1700000000,"kind":"deferred","episode_id":"E","title":null,)"
                 R"("detail":null,"count":3}})");
}
