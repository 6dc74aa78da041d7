/*
 * Exercises the spool database from opening the file to sharing it between threads: schema
 * creation and migration, decoding and writing of job records, and the life of a job. A job is
 * enqueued, claimed, and then fails, is retried or is recovered, with its whole state in one row
 * of the jobs table. Tests often put a row into the wanted state with plain SQL, call one
 * operation, and compare the row as pipe-separated text. Time is handled by moving stored times
 * relative to the current one, not by sleeping.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fmt/format.h>

#include <limits>

#include "activity.h"
#include "platform/json.h"
#include "spool.h"
#include "support/temp_dir.h"
#include "support/temp_spool.h"

using namespace quillfen;
using test::query_int;
using test::query_rows;
using test::query_text;

namespace {

std::vector<std::string> column_names(sqlite::Connection& db, const std::string& table) {
  std::vector<std::string> names;
  sqlite::Statement s = db.prepare(fmt::format("PRAGMA table_info({})", table));
  while (s.step()) names.push_back(s.column_text(1));
  return names;
}

// Includes the stored CREATE text of each object, so a changed definition shows up as well as an
// added or dropped name.
std::vector<std::string> schema(sqlite::Connection& db) {
  return query_rows(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
}

// Directory iteration has no defined order, so the names are sorted to make two listings
// comparable.
std::vector<std::string> listing(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The first eleven are the base columns that the oldest file in these tests has. SQLite appends a
// column added by ALTER TABLE at the end, so this order also fixes the order of the migrations: a
// new column belongs at the end of the list.
const std::vector<std::string> kAllJobColumns = {
    "id", "episode_id", "title", "state", "progress", "attempts", "engine", "error", "cues", "created_at",
    "updated_at", "audio_seconds", "audio_sha256", "audio_bytes", "classifier_version", "chapters", "not_before",
    "segments", "priority", "why_queued", "fingerprint", "content_spans", "detected_language",
    "language_confidence", "requested_language", "language", "suggested_chapters", "show_title", "artwork_url",
    "failures", "fail_code", "cancel_requested", "phone_segments", "phone_segments_outcome"};

void exec(test::TempSpool& s, const std::string& sql) { s.db().exec(sql); }

// A spool file at `path` as schema version 0 left it (no rollup tables or
// triggers), then `sql` run on it.
void version_zero_file(const std::filesystem::path& path, std::string_view sql) {
  // Starts from a current file and takes the rollups away, so everything else in the schema stays
  // as open creates it. The connection closes on return, and the caller then opens the file
  // afresh.
  Spool s = spool::open(path);
  s.db().exec(R"sql(
    DROP TRIGGER stats_rollup_insert; DROP TRIGGER usage_rollup_insert;
    DROP TABLE stats_rollup; DROP TABLE usage_rollup;
    PRAGMA user_version = 0;
  )sql");
  // Runs after the triggers are gone, so the rows it inserts are counted nowhere yet and may hold
  // usage text that a trigger would refuse.
  s.db().exec(sql);
}

}  // namespace

// ---- File, schema and migrations

TEST(SpoolOpen, NewFileHasTheWholeSchemaAndReopeningChangesNothing) {
  test::TempDir dir;
  const auto path = spool::spool_path(dir.path());
  EXPECT_EQ(path, dir.path() / "spool.sqlite3");
  // Lives outside the block so that the schema can be compared after the first connection has
  // closed.
  std::vector<std::string> first;
  {
    Spool s = spool::open(path);
    auto& db = s.db();
    EXPECT_EQ(query_int(db, "PRAGMA user_version"), 1);
    // The journal mode is recorded in the database file, while synchronous belongs to the
    // connection and has to be set on every open.
    EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(query_int(db, "PRAGMA synchronous"), 1);  // NORMAL
    EXPECT_EQ(column_names(db, "jobs"), kAllJobColumns);
    EXPECT_EQ(column_names(db, "activity"),
              (std::vector<std::string>{"id", "at", "kind", "episode_id", "title", "detail", "count"}));
    EXPECT_EQ(column_names(db, "private_episodes").back(), "feed_port");
    // The single statistics row and the all/all usage row exist from the start with zeros. Stage
    // and provider rows appear only when a first stage is inserted.
    EXPECT_EQ(query_rows(db, "SELECT * FROM stats_rollup"),
              (std::vector<std::string>{"1|0|0.0|0.0|0|0|0|0.0|0|0|0"}));
    EXPECT_EQ(query_rows(db, "SELECT * FROM usage_rollup"), (std::vector<std::string>{"all|all|0|0|0.0|0|0|0.0"}));
    EXPECT_EQ(query_rows(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
              (std::vector<std::string>{"activity", "crowd_submissions", "job_previews", "jobs", "meta",
                                        "private_episodes", "private_feed_polls", "processing_stages",
                                        "seen_downloads", "seen_upnext", "stats_events", "stats_rollup",
                                        "usage_rollup"}));
    // SQLite's own indexes for UNIQUE and PRIMARY KEY have no SQL text, so this condition leaves
    // only the ones created by name.
    EXPECT_EQ(query_rows(db, "SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY name"),
              (std::vector<std::string>{"activity_at", "activity_at_id", "crowd_submissions_episode", "jobs_claim_ready",
                                        "jobs_claim_waiting", "jobs_queue_order",
                                        "jobs_state", "jobs_state_updated_at", "jobs_updated_at", "processing_job_id",
                                        "processing_provider_at", "processing_stage_at", "stats_episode_kind_at",
                                        "stats_events_at", "stats_shares_id"}));
    EXPECT_EQ(query_rows(db, "SELECT name FROM sqlite_master WHERE type='trigger' ORDER BY name"),
              (std::vector<std::string>{"stats_rollup_insert", "usage_rollup_insert"}));
    first = schema(db);
    // A rollup that is not rebuilt on the next open keeps this odd value.
    db.exec("UPDATE stats_rollup SET transcripts=99");
  }
  Spool again = spool::open(path);
  EXPECT_EQ(schema(again.db()), first);
  EXPECT_EQ(query_int(again.db(), "PRAGMA user_version"), 1);
  // The version is already 1, so the second open skips the fill; had it run, 99 would have become
  // 0.
  EXPECT_EQ(query_int(again.db(), "SELECT transcripts FROM stats_rollup"), 99);
}

TEST(SpoolOpen, FileWithOnlyTheBaseJobColumnsMigratesKeepingItsRows) {
  test::TempDir dir;
  const auto path = dir / "spool.sqlite3";
  {
    // Uses a bare connection, since spool::open would migrate the file while it is being built.
    // The block ends the connection before the migration under test begins.
    auto db = sqlite::Connection::open(path, sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate);
    db.exec(R"sql(
      CREATE TABLE jobs (id INTEGER PRIMARY KEY, episode_id TEXT NOT NULL UNIQUE, title TEXT NOT NULL DEFAULT '',
        state TEXT NOT NULL DEFAULT 'queued', progress REAL NOT NULL DEFAULT 0, attempts INTEGER NOT NULL DEFAULT 0,
        engine TEXT, error TEXT, cues TEXT, created_at INTEGER NOT NULL DEFAULT (strftime('%s','now')),
        updated_at INTEGER NOT NULL DEFAULT (strftime('%s','now')));
      INSERT INTO jobs (episode_id, title, state, attempts, error, cues) VALUES
        ('ep-failed', 'Failed one', 'failed', 3, 'boom', NULL),
        ('ep-done', 'Done one', 'done', 2, NULL, '[]'),
        ('ep-queued', '', 'queued', 0, NULL, NULL);
      CREATE TABLE activity (id INTEGER PRIMARY KEY, at INTEGER NOT NULL DEFAULT (strftime('%s','now')),
        kind TEXT NOT NULL, episode_id TEXT, title TEXT, detail TEXT);
      INSERT INTO activity (kind, episode_id) VALUES ('queued', 'ep-queued');
      CREATE TABLE private_episodes (episode_id TEXT PRIMARY KEY, subscription_id TEXT NOT NULL,
        feed_host TEXT NOT NULL, feed_https INTEGER NOT NULL DEFAULT 1, title TEXT NOT NULL DEFAULT '',
        show_title TEXT, enclosure_url TEXT NOT NULL, language TEXT, duration REAL,
        first_seen INTEGER NOT NULL DEFAULT (strftime('%s','now')));
      INSERT INTO private_episodes (episode_id, subscription_id, feed_host, enclosure_url)
        VALUES ('priv-1', 'sub', 'feeds.example', 'https://feeds.example/a.mp3');
    )sql");
  }
  Spool s = spool::open(path);
  auto& db = s.db();
  EXPECT_EQ(column_names(db, "jobs"), kAllJobColumns);
  // The new failures column is filled from attempts, but only for failed jobs: the failed one gets
  // 3 from its 3 attempts, while the done one gets 0 despite its 2.
  EXPECT_EQ(query_rows(db, "SELECT episode_id, title, state, attempts, failures, error, cues, priority, "
                           "cancel_requested, fail_code FROM jobs ORDER BY id"),
            (std::vector<std::string>{"ep-failed|Failed one|failed|3|3|boom|NULL|0|0|NULL",
                                      "ep-done|Done one|done|2|0|NULL|[]|0|0|NULL",
                                      "ep-queued||queued|0|0|NULL|NULL|0|0|NULL"}));
  // An activity row from before the count column reads as a single event.
  EXPECT_EQ(query_rows(db, "SELECT kind, episode_id, count FROM activity"),
            (std::vector<std::string>{"queued|ep-queued|1"}));
  EXPECT_EQ(column_names(db, "private_episodes").back(), "feed_port");
  // Columns that an old row has no value for stay NULL, and the stored feed_https keeps its value.
  EXPECT_EQ(query_rows(db, "SELECT episode_id, feed_https, guid, feed_port FROM private_episodes"),
            (std::vector<std::string>{"priv-1|1|NULL|NULL"}));
  EXPECT_EQ(query_int(db, "PRAGMA user_version"), 1);
}

TEST(SpoolOpen, VersionZeroFileGetsRollupsFromExistingRows) {
  test::TempDir dir;
  const auto path = dir / "spool.sqlite3";
  // The rows cover both counted kinds of event, a share that carries only fingerprint counts,
  // usage with missing fields, and usage that is not JSON at all.
  version_zero_file(path, R"sql(
      INSERT INTO stats_events (kind, audio_minutes, processing_minutes, transcripts, chapters, segments,
                                ad_minutes, fingerprints_account, fingerprints_crowdsource)
        VALUES ('transcribed', 10.5, 2.0, 1, 3, 4, 1.5, 0, 0),
               ('transcribed', 20.0, 3.0, 1, 0, 2, 0.0, 0, 0),
               ('failed', 0, 0, 0, 0, 0, 0, 0, 0),
               ('shared_account', 0, 0, 0, 0, 0, 0, 5, 2);
      INSERT INTO processing_stages (job_id, stage, provider, model, params, usage) VALUES
        (1, 'transcription', 'local', 'm', '{}', '{"inputTokens":0,"audioSeconds":60.5,"requests":1}'),
        (1, 'classification', 'openai', 'm', '{}', '{"inputTokens":100,"outputTokens":20,"requests":1,"latencyMs":300,"estimatedCostUsd":0.25}'),
        (2, 'classification', 'openai', 'm', '{}', 'not json'),
        (2, 'titles', 'openai', 'm', '{}', '{"inputTokens":5,"outputTokens":1,"requests":1,"latencyMs":10,"estimatedCostUsd":0.5}');
    )sql");
  Spool s = spool::open(path);
  auto& db = s.db();
  EXPECT_EQ(query_int(db, "PRAGMA user_version"), 1);
  // Two transcribed events give 10.5 + 20.0 = 30.5 audio minutes and 4 + 2 = 6 segments. The
  // failed event adds only the final 1, and the share only its 5 and 2 fingerprints.
  EXPECT_EQ(query_rows(db, "SELECT * FROM stats_rollup"),
            (std::vector<std::string>{"1|2|30.5|5.0|2|3|6|1.5|5|2|1"}));
  // The row that is not JSON adds nothing and does not stop the fill. Input tokens are 0 + 100 + 5
  // = 105, requests are 3 from the three readable rows, and cost is 0.25 + 0.5 = 0.75.
  EXPECT_EQ(query_rows(db, "SELECT * FROM usage_rollup ORDER BY dimension, key"),
            (std::vector<std::string>{"all|all|105|21|60.5|3|310|0.75", "provider|local|0|0|60.5|1|0|0.0",
                                      "provider|openai|105|21|0.0|2|310|0.75",
                                      "stage|classification|100|20|0.0|1|300|0.25",
                                      "stage|titles|5|1|0.0|1|10|0.5", "stage|transcription|0|0|60.5|1|0|0.0"}));
}

TEST(SpoolOpen, TriggersKeepTheRollupsCurrent) {
  test::TempSpool s;
  // The kind decides which counter goes up: transcribed raises episodes_processed and failed
  // raises failed_jobs. Amounts the insert doesn't name count as zero.
  exec(s, "INSERT INTO stats_events (kind, audio_minutes) VALUES ('transcribed', 12.5)");
  exec(s, "INSERT INTO stats_events (kind) VALUES ('failed')");
  EXPECT_EQ(query_rows(s.db(), "SELECT episodes_processed, audio_minutes, failed_jobs FROM stats_rollup"),
            (std::vector<std::string>{"1|12.5|1"}));
  exec(s, "INSERT INTO processing_stages (job_id, stage, provider, model, params, usage) VALUES "
          "(1, 's', 'p', 'm', '{}', '{\"inputTokens\":10,\"estimatedCostUsd\":0.02}')");
  EXPECT_EQ(query_rows(s.db(), "SELECT * FROM usage_rollup ORDER BY dimension, key"),
            (std::vector<std::string>{"all|all|10|0|0.0|0|0|0.02", "provider|p|10|0|0.0|0|0|0.02",
                                      "stage|s|10|0|0.0|0|0|0.02"}));
  // Unlike the fill, the trigger refuses usage text that is not JSON.
  EXPECT_THROW(exec(s, "INSERT INTO processing_stages (job_id, stage, provider, model, params, usage) VALUES "
                       "(1, 's', 'p', 'm', '{}', 'nope')"),
               sqlite::SqliteError);
  // Only the earlier valid row remains, because the trigger's error takes the refused row with it.
  EXPECT_EQ(query_int(s.db(), "SELECT count(*) FROM processing_stages"), 1);
}

TEST(SpoolOpen, ExistingColumnIsNotAddedTwice) {
  struct Case {
    const char* column;
    const char* declaration;
    const char* error_part;  // nullptr: success
  };
  const Case cases[] = {
      {"priority", "INTEGER NOT NULL DEFAULT 0", nullptr},
      // Not equal byte for byte, so the change runs and SQLite, whose column
      // names ignore case, refuses it as a duplicate: that counts as success.
      {"PRIORITY", "INTEGER NOT NULL DEFAULT 0", nullptr},
      // Any other refusal of the change is returned.
      {"brand_new", "INTEGER UNIQUE", "Cannot add a UNIQUE column"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    // A fresh spool for each case, so an earlier attempt to alter the table can't affect a later
    // one.
    test::TempSpool s;
    // The refusal is caught by hand because the message matters: it must be SQLite's own reason
    // for this column, not just some error.
    if (c.error_part) {
      try {
        spool::migrate_job_columns(s.db(), c.column, c.declaration);
        ADD_FAILURE() << "added";
      } catch (const sqlite::SqliteError& e) {
        EXPECT_NE(std::string(e.what()).find(c.error_part), std::string::npos) << e.what();
      }
    } else {
      EXPECT_NO_THROW(spool::migrate_job_columns(s.db(), c.column, c.declaration));
    }
    // Holds for the refused column as well, which must not be left half added.
    EXPECT_EQ(column_names(s.db(), "jobs"), kAllJobColumns);
    // The transaction is closed whatever happened.
    EXPECT_EQ(sqlite3_get_autocommit(s.db().raw()), 1);
  }
}

TEST(SpoolOpen, RefusedWalJournalModeDoesNotStopTheOpen) {
  test::TempDir dir;
  // This file system layer has no shared memory, so WAL cannot be used.
  const std::filesystem::path uri = "file:" + (dir / "spool.sqlite3").string() + "?vfs=unix-dotfile";
  Spool s = spool::open(uri);
  // SQLite answers a journal mode it can't use by keeping the current one, here its default,
  // delete, so open has to carry on with whatever it got.
  EXPECT_EQ(query_text(s.db(), "PRAGMA journal_mode"), "delete");
  EXPECT_EQ(query_int(s.db(), "PRAGMA user_version"), 1);
  EXPECT_EQ(column_names(s.db(), "jobs"), kAllJobColumns);
  // The spool must also be writable in this mode; the first job gets id 1.
  EXPECT_EQ(spool::enqueue(s, "ep", "T"), 1);
}

TEST(SpoolOpen, FailedRollupMigrationLeavesVersionZeroAndNothingPartial) {
  test::TempDir dir;
  const auto path = dir / "spool.sqlite3";
  // The two indexes are dropped so that the failed open has something to recreate. If they were
  // still there, the later check could not tell undone work from work never done.
  version_zero_file(path, R"sql(
      DROP INDEX jobs_updated_at; DROP INDEX stats_shares_id;
      INSERT INTO stats_events (kind, audio_minutes) VALUES ('transcribed', 4.5);
      -- A table of that name but another shape: the usage fill cannot write it.
      CREATE TABLE usage_rollup (x);
    )sql");
  EXPECT_THROW(spool::open(path), Error);
  {
    // Bare connection without the create flag, so the file is seen just as the failed open left it
    // and a missing file would be an error.
    auto db = sqlite::Connection::open(path, sqlite::open_flags::kReadWrite);
    EXPECT_EQ(query_int(db, "PRAGMA user_version"), 0);
    // These are the names the migration would have created. None may exist, which shows that the
    // steps before the failing one were rolled back together with it.
    EXPECT_EQ(query_rows(db, "SELECT name FROM sqlite_master WHERE name IN ('stats_rollup', 'stats_rollup_insert', "
                             "'usage_rollup_insert', 'jobs_updated_at', 'stats_shares_id')"),
              std::vector<std::string>{});
    EXPECT_EQ(sqlite3_get_autocommit(db.raw()), 1);
    // Removes the obstacle; with version still 0, the next open runs the whole migration again.
    db.exec("DROP TABLE usage_rollup");
  }
  // The next open tries again and builds everything.
  Spool s = spool::open(path);
  EXPECT_EQ(query_int(s.db(), "PRAGMA user_version"), 1);
  EXPECT_EQ(query_rows(s.db(), "SELECT episodes_processed, audio_minutes FROM stats_rollup"),
            std::vector<std::string>{"1|4.5"});
  // This file has no processing stages, so the usage fill yields only the zero all/all row.
  EXPECT_EQ(query_rows(s.db(), "SELECT * FROM usage_rollup"), (std::vector<std::string>{"all|all|0|0|0.0|0|0|0.0"}));
}

// Three ways to fail: the path is a directory, the file is not a database, and the parent
// directory doesn't exist.
TEST(SpoolOpen, BadPathsFailNamingThePathAndCreateNothing) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "a-directory");
  test::write_file(dir / "not-a-database", "this is plain text and certainly no SQLite file\n");
  // Taken before the attempts, so a leftover journal or an empty database file would show as a
  // difference.
  const auto before = listing(dir.path());
  for (const auto& path : {dir / "a-directory", dir / "not-a-database", dir / "missing" / "spool.sqlite3"}) {
    SCOPED_TRACE(path.string());
    try {
      spool::open(path);
      ADD_FAILURE() << "opened";
    } catch (const Error& e) {
      // The outermost message names the path, and a chain of at least two entries means that the
      // underlying cause is kept beneath it.
      EXPECT_EQ(e.top(), "opening " + path.string());
      EXPECT_GE(e.chain().size(), 2u);
    }
    EXPECT_EQ(listing(dir.path()), before);
  }
  EXPECT_EQ(test::read_file(dir / "not-a-database"), "this is plain text and certainly no SQLite file\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "a-directory"));
}

// ---- Job records

TEST(JobRecords, StateTextsRoundTripAndEverythingElseReadsAsQueued) {
  // Writing a state and reading it back must give the same state, since jobs keep their state as
  // text.
  for (JobState st : {JobState::Queued, JobState::Working, JobState::Pending, JobState::Done, JobState::Failed}) {
    EXPECT_EQ(spool::parse_job_state(spool::job_state_text(st)), st);
  }
  const std::pair<std::string_view, JobState> cases[] = {
      {"working", JobState::Working}, {"pending", JobState::Pending}, {"done", JobState::Done},
      {"failed", JobState::Failed},   {"queued", JobState::Queued},   {"Done", JobState::Queued},
      {" done", JobState::Queued},    {"FAILED", JobState::Queued},   {"", JobState::Queued},
      {"cancelled", JobState::Queued}};
  // Matching is exact, so a capital letter, a leading blank or an unknown word all fall back to
  // Queued without an error.
  for (auto [text, want] : cases) EXPECT_EQ(spool::parse_job_state(text), want) << '"' << text << '"';
}

TEST(JobRecords, RowDecodingRejectsNullsAndWrongTypesInRequiredColumns) {
  test::TempSpool s;
  // Selects literals instead of table rows, which lets a test put any type or NULL in any
  // position. job_from_row reads by position, so the ten values must come in the order id,
  // episode_id, title, state, progress, attempts, engine, error, priority, why_queued.
  auto decode = [&](const std::string& select) {
    sqlite::Statement st = s.db().prepare(select);
    EXPECT_TRUE(st.step());
    return spool::job_from_row(st);
  };
  // The unknown spelling 'Done' is still text, so it decodes as Queued. Only NULL or a non-text
  // value in that column is an error.
  Job j = decode("SELECT 4, 'ep', 'T', 'Done', 1, 2, NULL, 'e', 3, NULL");
  EXPECT_EQ(j.id, 4);
  EXPECT_EQ(j.state, JobState::Queued);
  EXPECT_EQ(j.progress, 1.0);  // an integer widens
  EXPECT_EQ(j.engine, std::nullopt);
  EXPECT_EQ(j.error, "e");
  EXPECT_EQ(j.priority_rank, 3);
  // Each entry has one bad value and names its column. Engine may be NULL, but the last entry
  // shows that it may not be a number.
  const std::pair<std::string, std::string> bad[] = {
      {"SELECT NULL, 'ep', 'T', 'queued', 0, 0, NULL, NULL, 0, NULL", "id"},
      {"SELECT 1, 'ep', NULL, 'queued', 0, 0, NULL, NULL, 0, NULL", "title"},
      {"SELECT 1, 'ep', 'T', NULL, 0, 0, NULL, NULL, 0, NULL", "state"},
      {"SELECT 1, 'ep', 'T', 'queued', 'x', 0, NULL, NULL, 0, NULL", "progress"},
      {"SELECT 1, 'ep', 'T', 'queued', 0, 1.5, NULL, NULL, 0, NULL", "attempts"},
      {"SELECT 1, 'ep', 'T', 'queued', 0, 0, NULL, NULL, NULL, NULL", "priority"},
      {"SELECT 1, 'ep', 'T', 'queued', 0, 0, 7, NULL, 0, NULL", "engine"},
  };
  for (auto& [select, column] : bad) {
    try {
      decode(select);
      ADD_FAILURE() << select;
    } catch (const Error& e) {
      // The blank after the name makes the match cover the whole column name and not just its
      // beginning.
      EXPECT_NE(std::string(e.what()).find("column " + column + " "), std::string::npos) << e.what();
    }
  }
}

TEST(JobRecords, JsonFormsWriteEveryMemberWithNulls) {
  Job job;
  job.id = 7;
  job.episode_id = "ep-7";
  job.title = "A \"quoted\" title";
  job.state = JobState::Queued;
  job.progress = 0.5;
  job.attempts = 2;
  job.priority_rank = 3;
  // The direct writer keeps the members in record order, while the value form below comes out
  // sorted by key. Both must carry the same ten members, with null for the absent ones.
  EXPECT_EQ(json::write(job),
            R"({"id":7,"episode_id":"ep-7","title":"A \"quoted\" title","state":"queued","progress":0.5,)"
            R"("attempts":2,"engine":null,"error":null,"priority_rank":3,"why_queued":null})");
  EXPECT_EQ(json::dump(json::to_value(job)),
            R"({"attempts":2,"engine":null,"episode_id":"ep-7","error":null,"id":7,"priority_rank":3,)"
            R"("progress":0.5,"state":"queued","title":"A \"quoted\" title","why_queued":null})");
  job.engine = "parakeet";
  job.error = "boom";
  job.why_queued = "Explicit request";
  job.state = JobState::Failed;
  // NaN can't be written in JSON and becomes null, though progress is otherwise a plain number.
  job.progress = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(json::write(job),
            R"({"id":7,"episode_id":"ep-7","title":"A \"quoted\" title","state":"failed","progress":null,)"
            R"("attempts":2,"engine":"parakeet","error":"boom","priority_rank":3,"why_queued":"Explicit request"})");

  // serialize_job_state writes a key and its value, not a complete document, so the caller must
  // have an object open around it.
  std::string out;
  json::Writer w(out);
  w.begin_object();
  spool::serialize_job_state(w, JobState::Pending);
  w.end_object();
  EXPECT_EQ(out, R"({"state":"pending"})");

  // The last two arguments are separate counts that are added together, here 3 + 0 = 3, and the
  // kind is turned into the destination "account".
  const FingerprintShare share = spool::fingerprint_share(1700000000, "shared_account", std::nullopt, "Title", 3, 0);
  EXPECT_EQ(json::write(share),
            R"({"at":1700000000,"destination":"account","episode_id":null,"title":"Title","count":3})");
  EXPECT_EQ(json::dump(json::to_value(share)),
            R"({"at":1700000000,"count":3,"destination":"account","episode_id":null,"title":"Title"})");
}

TEST(JobRecords, StoredStateInAnotherCaseReadsAndWritesAsQueued) {
  test::TempSpool s;
  const auto id = spool::enqueue(*s, "ep", "T");
  exec(s, "UPDATE jobs SET state='Done'");
  const auto job = spool::job_by_id(*s, id);
  EXPECT_EQ(job->state, JobState::Queued);
  EXPECT_EQ(json::to_value(*job).at("state"), "queued");
  // The claim looks for the stored text itself, so it leaves such a row alone.
  EXPECT_EQ(spool::claim_next_job(*s), std::nullopt);
}

TEST(JobRecords, BackoffAndShareDestination) {
  // The wait is 300 seconds doubled for each failure after the first and capped at 21600: 7
  // failures give 300 * 64 = 19200, and an eighth would give 38400 and is cut. Counts below 1 are
  // treated as 1, and a count of 1000 must reach the cap without the doubling overflowing.
  const std::pair<std::int64_t, std::int64_t> waits[] = {{-3, 300},   {0, 300},    {1, 300},    {2, 600},
                                                         {3, 1200},   {4, 2400},   {5, 4800},   {6, 9600},
                                                         {7, 19200},  {8, 21600},  {21, 21600}, {22, 21600},
                                                         {1000, 21600}};
  for (auto [f, want] : waits) EXPECT_EQ(spool::backoff_seconds(f), want) << f;
  EXPECT_EQ(spool::share_destination("shared_crowdsource"), "crowdsource");
  EXPECT_EQ(spool::share_destination("shared_account"), "account");
  // Only the exact lower-case text means crowdsource; everything else, even empty text, counts as
  // account.
  EXPECT_EQ(spool::share_destination("Shared_Crowdsource"), "account");
  EXPECT_EQ(spool::share_destination(""), "account");
  // The two counts add up, 2 + 4 = 6, and a missing title stays missing instead of becoming empty
  // text.
  const FingerprintShare crowd = spool::fingerprint_share(5, "shared_crowdsource", "ep", std::nullopt, 2, 4);
  EXPECT_EQ(crowd.destination, "crowdsource");
  EXPECT_EQ(crowd.count, 6);
  EXPECT_EQ(crowd.episode_id, "ep");
  EXPECT_EQ(crowd.title, std::nullopt);
}

// ---- Job lifecycle

TEST(JobLifecycle, EnqueueCreatesOnceAndKeepsTheFirstTitle) {
  test::TempSpool s;
  const auto id = spool::enqueue(*s, "ep-1", "First title");
  auto j = spool::job_by_id(*s, id);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->episode_id, "ep-1");
  EXPECT_EQ(j->title, "First title");
  EXPECT_EQ(j->state, JobState::Queued);
  EXPECT_EQ(j->progress, 0);
  EXPECT_EQ(j->attempts, 0);
  EXPECT_EQ(j->priority_rank, 0);
  // Gives the queued job a leftover error, to show that enqueueing again clears it while the title
  // stays.
  exec(s, "UPDATE jobs SET error='old'");
  // The episode id is the unique key, so the second call finds the same row and returns the same
  // job id.
  EXPECT_EQ(spool::enqueue(*s, "ep-1", "Second title"), id);
  j = spool::job_by_episode(*s, "ep-1");
  EXPECT_EQ(j->title, "First title");
  EXPECT_EQ(j->error, std::nullopt);
  EXPECT_NE(spool::enqueue(*s, "ep-2", ""), id);
  EXPECT_EQ(spool::job_by_episode(*s, "nope"), std::nullopt);
  EXPECT_EQ(spool::job_by_id(*s, 999), std::nullopt);
}

// Enqueueing an existing job requeues it only if it failed fewer than 8 times and has no fail
// code. At 8 or more it stays failed and gets the code attempts_exhausted if it had none. A job
// that stays failed keeps its error; in the other states the error is cleared and nothing else
// about the state changes.
TEST(JobLifecycle, EnqueueUpsertRulesForEachExistingState) {
  struct Case {
    const char* state;
    int failures;
    const char* fail_code;  // nullptr for NULL
    const char* want;       // state|fail_code|error|failures|not_before kept
  };
  const Case cases[] = {
      {"failed", 3, nullptr, "queued|NULL|NULL|3|1"},
      {"failed", 7, nullptr, "queued|NULL|NULL|7|1"},
      {"failed", 8, nullptr, "failed|attempts_exhausted|boom|8|1"},
      {"failed", 12, nullptr, "failed|attempts_exhausted|boom|12|1"},
      {"failed", 2, "cancelled", "failed|cancelled|boom|2|1"},
      {"failed", 8, "attempts_exhausted", "failed|attempts_exhausted|boom|8|1"},
      {"done", 0, nullptr, "done|NULL|NULL|0|1"},
      {"pending", 0, nullptr, "pending|NULL|NULL|0|1"},
      {"working", 1, nullptr, "working|NULL|NULL|1|1"},
      {"queued", 0, nullptr, "queued|NULL|NULL|0|1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} failures={} fail_code={}", c.state, c.failures, c.fail_code ? c.fail_code : "NULL"));
    test::TempSpool s;
    const auto id = spool::enqueue(*s, "ep", "Title");
    // Every column gets a recognisable value first, so one that is wrongly reset stands out.
    // Setting updated_at to 0 makes any refresh visible.
    sqlite::Statement u = s.db().prepare(
        "UPDATE jobs SET state=?2, failures=?3, fail_code=?4, error='boom', not_before=4102444800, title='Kept', "
        "priority=4, attempts=5, updated_at=0 WHERE id=?1");
    // Values bind by parameter number, so the id comes first although ?1 is the last placeholder
    // in the statement.
    u.bind_all(id, std::string_view(c.state), c.failures,
               c.fail_code ? std::optional<std::string>(c.fail_code) : std::nullopt)
        .run();
    EXPECT_EQ(spool::enqueue(*s, "ep", "Other"), id);
    // The comparison in the last field yields 1 if not_before is unchanged. It is kept even when
    // the job is requeued, so enqueueing again is no way round the backoff.
    EXPECT_EQ(query_rows(s.db(), "SELECT state, fail_code, error, failures, not_before=4102444800 FROM jobs"),
              std::vector<std::string>{c.want});
    // updated_at moves in every case, also where the state stays the same, while title, priority
    // and attempts are left alone.
    EXPECT_EQ(query_rows(s.db(), "SELECT title, priority, attempts, updated_at > 0 FROM jobs"),
              std::vector<std::string>{"Kept|4|5|1"});
  }
}

TEST(JobLifecycle, FailedJobQueuedAgainWaitsForItsBackoff) {
  test::TempSpool s;
  const auto id = spool::enqueue(*s, "ep", "T");
  ASSERT_TRUE(spool::claim_next_job(*s));
  ASSERT_TRUE(spool::record_job_failure(*s, id, "boom"));
  // This puts the job back to queued but leaves the wait set by the failure, which is why the next
  // claim finds nothing.
  spool::enqueue(*s, "ep", "T");
  EXPECT_EQ(spool::job_by_id(*s, id)->state, JobState::Queued);
  EXPECT_EQ(spool::claim_next_job(*s), std::nullopt);
  // Moves the wait one second into the past, which stands in for 300 seconds going by.
  exec(s, "UPDATE jobs SET not_before = CAST(strftime('%s','now') AS INTEGER) - 1");
  EXPECT_TRUE(spool::claim_next_job(*s));
}

TEST(JobLifecycle, ClaimTakesHighestPriorityThenLowestIdPastItsWait) {
  test::TempSpool s;
  const auto a = spool::enqueue(*s, "a", "");
  const auto b = spool::enqueue(*s, "b", "");
  const auto c = spool::enqueue(*s, "c", "");
  const auto later = spool::enqueue(*s, "later", "");
  const auto done = spool::enqueue(*s, "done", "");
  const auto past = spool::enqueue(*s, "past", "");
  // a and b tie at 5, so their ids must decide. The job called later has the highest priority but
  // is not due, and the one called done is not queued, so neither may be claimed.
  exec(s, fmt::format("UPDATE jobs SET priority=5 WHERE id IN ({},{})", a, b));
  exec(s, fmt::format("UPDATE jobs SET priority=9 WHERE id={}", c));
  exec(s, fmt::format("UPDATE jobs SET priority=100, not_before=CAST(strftime('%s','now') AS INTEGER)+60 "
                      "WHERE id={}",
                      later));
  exec(s, fmt::format("UPDATE jobs SET priority=50, state='done' WHERE id={}", done));
  exec(s, fmt::format("UPDATE jobs SET not_before=CAST(strftime('%s','now') AS INTEGER)-5, attempts=2 WHERE id={}",
                      past));
  std::vector<std::int64_t> order;
  while (auto j = spool::claim_next_job(*s)) {
    // The returned job is the row as it was before the claim, still Queued and with the old
    // attempt count. The stored row is already Working with one attempt more.
    EXPECT_EQ(j->state, JobState::Queued);
    const auto row = spool::job_by_id(*s, j->id);
    EXPECT_EQ(row->state, JobState::Working);
    EXPECT_EQ(row->attempts, j->attempts + 1);
    order.push_back(j->id);
  }
  EXPECT_EQ(order, (std::vector<std::int64_t>{c, a, b, past}));
  // A claim clears the wait of the job it takes: the job called past had one, and now only the
  // unclaimed later still does.
  EXPECT_EQ(query_int(s.db(), fmt::format("SELECT count(*) FROM jobs WHERE not_before IS NOT NULL AND id<>{}", later)),
            0);
  EXPECT_EQ(spool::job_by_id(*s, later)->state, JobState::Queued);
}

TEST(JobLifecycle, AWaitThatPassesBetweenClaimsTakesItsPlaceByPriority) {
  test::TempSpool s;
  const auto low = spool::enqueue(*s, "low", "");
  const auto top = spool::enqueue(*s, "top", "");
  const auto zero = spool::enqueue(*s, "zero", "");
  exec(s, fmt::format("UPDATE jobs SET priority=9, not_before=CAST(strftime('%s','now') AS INTEGER)+600 WHERE id={}",
                      top));
  // A wait of 0 counts as due and ranks the same as no wait, so this job competes on priority and
  // id alone.
  exec(s, fmt::format("UPDATE jobs SET not_before=0 WHERE id={}", zero));
  // The job called top would win with priority 9 but waits another 600 seconds. The other two tie
  // at 0, and low has the smaller id.
  EXPECT_EQ(spool::claim_next_job(*s)->id, low);
  // Once its wait has passed, top must come before zero by priority, although zero was claimable
  // earlier.
  exec(s, fmt::format("UPDATE jobs SET not_before=CAST(strftime('%s','now') AS INTEGER)-1 WHERE id={}", top));
  EXPECT_EQ(spool::claim_next_job(*s)->id, top);
  EXPECT_EQ(spool::claim_next_job(*s)->id, zero);
  EXPECT_EQ(spool::claim_next_job(*s), std::nullopt);
}

// The claim reads its own partial indexes; whatever the rows hold, it must
// take jobs in the order of the one plain statement it stands for: queued,
// coalesce(not_before, 0) not later than now, coalesce(priority, 0) highest,
// then the lowest id. Waits at the edges (now, just past, just ahead, a
// fractional time, text that never compares as due), negative
// priorities and jobs in other states, drained from identical spools.
TEST(JobLifecycle, ClaimOrderIsThatOfThePlainStatementWhateverTheRowsHold) {
  // The neighbours 4999999 and 5000000 make sure that large priorities differing by one are still
  // told apart, and the negative ones must sort below 0.
  const char* const priorities[] = {"0", "-3", "5", "5000000", "4999999", "-5000000"};
  // The SQL fragments are pasted in unquoted, so SQLite evaluates them at insert time. 'soon'
  // never falls due because SQLite orders text after every number.
  const char* const waits[] = {"NULL",
                               "0",
                               "-1",
                               "CAST(strftime('%s','now') AS INTEGER)",
                               "CAST(strftime('%s','now') AS INTEGER) - 1",
                               "CAST(strftime('%s','now') AS INTEGER) + 3600",
                               "CAST(strftime('%s','now') AS INTEGER) - 0.5",
                               "CAST(strftime('%s','now') AS INTEGER) + 0.5 + 3600",
                               "'soon'"};
  // queued appears three times so that roughly three rows in seven are candidates, about 26 of the
  // 60; the rest must be passed over.
  const char* const states[] = {"queued", "queued", "queued", "done", "failed", "working", "pending"};
  constexpr std::string_view kPlain =
      "SELECT id FROM jobs WHERE state='queued' AND coalesce(not_before, 0) <= CAST(strftime('%s','now') AS INTEGER) "
      "ORDER BY coalesce(priority,0) DESC, id LIMIT 1";
  for (std::uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE(seed);
    test::TempSpool ours, plain;
    // A small generator with its own arithmetic gives the same rows for a seed on each run.
    // Unsigned overflow wraps by definition, so the multiplication is well defined.
    std::uint32_t rng = seed * 2654435761u;
    auto pick = [&](std::size_t n) {
      rng = rng * 1664525u + 1013904223u;
      // Drops the low eight bits, which repeat with short periods in this kind of generator,
      // before taking the remainder.
      return static_cast<std::size_t>(rng >> 8) % n;
    };
    for (int i = 0; i < 60; ++i) {
      // The text is formatted once and run on both spools, so ids and column values correspond row
      // by row and the claimed ids can be compared directly.
      const std::string row = fmt::format(
          "INSERT INTO jobs (episode_id, title, state, priority, not_before) VALUES ('ep-{}', '', '{}', {}, {})", i,
          states[pick(std::size(states))], priorities[pick(std::size(priorities))], waits[pick(std::size(waits))]);
      exec(ours, row);
      exec(plain, row);
    }
    std::vector<std::int64_t> claimed, expected;
    while (auto j = spool::claim_next_job(*ours)) claimed.push_back(j->id);
    // Drains the second spool with the plain statement and then makes the same changes a claim
    // makes to state and wait. If a claim starts to change what later claims depend on, this
    // update must follow it.
    for (;;) {
      const auto next = query_rows(plain.db(), std::string(kPlain));
      if (next.empty()) break;
      expected.push_back(std::stoll(next[0]));
      exec(plain, "UPDATE jobs SET state='working', not_before=NULL WHERE id=" + next[0]);
    }
    // Guards against two empty lists agreeing with each other.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(claimed, expected);
    // What was not due is still queued and waiting as it was.
    EXPECT_EQ(query_rows(ours.db(), "SELECT id, not_before FROM jobs WHERE state='queued' ORDER BY id"),
              query_rows(plain.db(), "SELECT id, not_before FROM jobs WHERE state='queued' ORDER BY id"));
  }
}

TEST(JobLifecycle, ClaimStatementsUseTheirIndexesAndNeverSort) {
  test::TempSpool s;
  for (auto text : spool::claim_statement_texts()) {
    SCOPED_TRACE(std::string(text));
    const auto plan = query_rows(s.db(), "EXPLAIN QUERY PLAN " + std::string(text));
    std::string all;
    // The plan's detail text is the last field of a row, so the added newline marks its end. That
    // makes "SCAN jobs" followed by a newline match only a scan without an index, while a scan
    // that uses one has more text after it.
    for (const auto& row : plan) all += row + "\n";
    // SQLite reports a temporary B-tree when it has to sort. Its absence means the order comes
    // from an index and a claim need not read every queued job.
    EXPECT_EQ(all.find("TEMP B-TREE"), std::string::npos) << all;
    EXPECT_EQ(all.find("SCAN jobs\n"), std::string::npos) << all;
  }
}

TEST(JobLifecycle, EightFailuresBackOffAndThenExhaust) {
  test::TempSpool s;
  const auto id = spool::enqueue(*s, "ep", "T");
  const std::int64_t waits[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 21600};
  for (int f = 1; f <= 8; ++f) {
    SCOPED_TRACE(f);
    // The job is never claimed in this loop, so a failure must be accepted for a queued job in the
    // first pass and for an already failed one after that.
    EXPECT_TRUE(spool::record_job_failure(*s, id, fmt::format("failure {}", f)));
    // The difference of the two stored times gives the wait without depending on the clock. The
    // third failure, for example, gives 1200.
    EXPECT_EQ(query_rows(s.db(), "SELECT state, failures, error, not_before - updated_at FROM jobs"),
              std::vector<std::string>{fmt::format("failed|{}|failure {}|{}", f, f, waits[f - 1])});
    // The code is set by the eighth failure itself, not by a later enqueue.
    EXPECT_EQ(spool::job_fail_code(*s, id), f < 8 ? std::nullopt : std::optional<std::string>("attempts_exhausted"));
  }
  // Exhausted: queueing it again leaves it failed with its error.
  spool::enqueue(*s, "ep", "T");
  EXPECT_EQ(spool::job_by_id(*s, id)->state, JobState::Failed);
  EXPECT_EQ(spool::job_by_id(*s, id)->error, "failure 8");
  // A ninth failure stays capped and keeps the code.
  EXPECT_TRUE(spool::record_job_failure(*s, id, "again"));
  EXPECT_EQ(query_rows(s.db(), "SELECT failures, fail_code, not_before - updated_at FROM jobs"),
            std::vector<std::string>{"9|attempts_exhausted|21600"});
}

TEST(JobLifecycle, FailureBelowTheLimitClearsAnEarlierCode) {
  test::TempSpool s;
  const auto id = spool::enqueue(*s, "ep", "T");
  // Two failures become three, still below the limit of 8, so the code left from before has to go.
  // If it stayed, a later enqueue would refuse to requeue the job.
  exec(s, "UPDATE jobs SET state='working', fail_code='something', failures=2");
  EXPECT_TRUE(spool::record_job_failure(*s, id, "boom"));
  EXPECT_EQ(spool::job_fail_code(*s, id), std::nullopt);
  EXPECT_EQ(query_int(s.db(), "SELECT failures FROM jobs"), 3);
}

// Each operation changes a job only if the row is still in a state the operation is meant for. The
// pending job here fits none of them, so a caller acting on old information leaves it untouched.
TEST(JobLifecycle, LateWritersWithAStaleStateChangeNothing) {
  test::TempSpool s;
  const auto id = spool::enqueue(*s, "ep", "T");
  exec(s, "UPDATE jobs SET state='pending', progress=1, failures=0, priority=2, why_queued='r'");
  EXPECT_FALSE(spool::record_job_failure(*s, id, "late"));  // results already stored
  EXPECT_FALSE(spool::retry_failed_job(*s, id));            // not failed
  spool::raise_queued_priority(*s, "ep", 9, "other");       // not queued
  // The normaliser accepts any text, so it is the job's state that keeps "fr" from being stored.
  spool::enqueue_with_language(*s, "ep", "T", "fr", [](std::string_view t) { return std::string(t); });
  EXPECT_EQ(spool::recover_interrupted_jobs(*s), 0);  // not working
  EXPECT_EQ(spool::claim_next_job(*s), std::nullopt);
  EXPECT_EQ(query_rows(s.db(), "SELECT state, progress, failures, priority, why_queued, requested_language FROM jobs"),
            std::vector<std::string>{"pending|1.0|0|2|r|NULL"});
  // An unknown id gives false as well, so the caller can't tell it from a job in the wrong state.
  EXPECT_FALSE(spool::record_job_failure(*s, 12345, "no such job"));
  EXPECT_FALSE(spool::retry_failed_job(*s, 12345));
}

TEST(JobLifecycle, RetryClearsTheWholeFailureHistory) {
  test::TempSpool s;
  const auto id = spool::enqueue(*s, "ep", "T");
  // Carries both a cancelled code and 8 failures, either of which would make a plain enqueue leave
  // the job failed. An explicit retry overrides both.
  exec(s, "UPDATE jobs SET state='failed', progress=0.5, error='x', not_before=4102444800, fail_code='cancelled', "
          "failures=8, attempts=9, cancel_requested=1");
  EXPECT_TRUE(spool::retry_failed_job(*s, id));
  EXPECT_EQ(query_rows(s.db(), "SELECT state, progress, error, not_before, fail_code, failures, attempts, "
                               "cancel_requested FROM jobs"),
            std::vector<std::string>{"queued|0.0|NULL|NULL|NULL|0|0|0"});
  // The retry also removed the wait, so the job can be claimed at once instead of after its
  // backoff.
  EXPECT_EQ(spool::claim_next_job(*s)->id, id);
  // The claim above made it a working job, and only failed jobs can be retried.
  EXPECT_FALSE(spool::retry_failed_job(*s, id));
}

// Recovery deals with jobs still marked working. One with a cancel request ends as failed with the
// code cancelled, and the others go back to the queue.
TEST(JobLifecycle, RecoveryCancelsRequeuesAndDropsFinishedPreviews) {
  test::TempSpool s;
  const auto cancelled = spool::enqueue(*s, "cancelled", "");
  const auto working = spool::enqueue(*s, "working", "");
  const auto failed = spool::enqueue(*s, "failed", "");
  const auto done = spool::enqueue(*s, "done", "");
  const auto pending = spool::enqueue(*s, "pending", "");
  const auto queued = spool::enqueue(*s, "queued", "");
  // The progress 0.4 and the time 7 are markers: the cancel branch must leave both as they are,
  // while a requeued job has its progress reset.
  exec(s, fmt::format("UPDATE jobs SET state='working', progress=0.4, cancel_requested=1, updated_at=7 WHERE id={}",
                      cancelled));
  exec(s, fmt::format("UPDATE jobs SET state='working', progress=0.6, attempts=2, failures=1 WHERE id={}", working));
  exec(s, fmt::format("UPDATE jobs SET state='failed' WHERE id={}", failed));
  exec(s, fmt::format("UPDATE jobs SET state='done' WHERE id={}", done));
  exec(s, fmt::format("UPDATE jobs SET state='pending' WHERE id={}", pending));
  for (auto id : {cancelled, working, failed, done, pending, queued}) {
    // The job id ties each preview to its job, so the ids left at the end show which states keep
    // one. The doubled braces store an empty object.
    exec(s, fmt::format("INSERT INTO job_previews VALUES ({}, '{{}}')", id));
  }
  // Two jobs were working, but the result counts only the requeued one and not the cancelled one.
  EXPECT_EQ(spool::recover_interrupted_jobs(*s), 1);
  EXPECT_EQ(query_rows(s.db(), fmt::format("SELECT state, fail_code, error, progress, updated_at FROM jobs WHERE id={}",
                                           cancelled)),
            std::vector<std::string>{"failed|cancelled|cancelled by owner|0.4|7"});
  // Being interrupted is not a failure: attempts and failures stay at 2 and 1, so a restart
  // doesn't bring the job closer to its limit.
  EXPECT_EQ(query_rows(s.db(), fmt::format("SELECT state, progress, attempts, failures FROM jobs WHERE id={}", working)),
            std::vector<std::string>{"queued|0.0|2|1"});
  // Previews are kept for queued jobs, including the one just requeued. The cancelled job now
  // counts as finished, so its preview goes with those of the failed, done and pending jobs.
  EXPECT_EQ(query_rows(s.db(), "SELECT job_id FROM job_previews ORDER BY job_id"),
            (std::vector<std::string>{std::to_string(working), std::to_string(queued)}));
}

TEST(JobLifecycle, CancelRequestAndFailCodeReads) {
  test::TempSpool s;
  const auto id = spool::enqueue(*s, "ep", "T");
  EXPECT_FALSE(spool::is_cancel_requested(*s, id));
  EXPECT_FALSE(spool::is_cancel_requested(*s, id + 100));
  // Any value other than zero counts as a request, not just 1.
  exec(s, "UPDATE jobs SET cancel_requested=2");
  EXPECT_TRUE(spool::is_cancel_requested(*s, id));
  EXPECT_EQ(spool::job_fail_code(*s, id), std::nullopt);
  // A job without a code and a job that doesn't exist both read as no code.
  EXPECT_EQ(spool::job_fail_code(*s, id + 100), std::nullopt);
  exec(s, "UPDATE jobs SET fail_code='cancelled'");
  EXPECT_EQ(spool::job_fail_code(*s, id), "cancelled");
}

TEST(JobLifecycle, EnqueueWithLanguage) {
  struct Case {
    std::optional<std::string> hint;
    const char* state;  // state the job is in before
    std::optional<std::string> want;
  };
  // Declared outside the loop, so it records the normaliser's calls over all the cases together.
  std::vector<std::string> seen;
  auto normalize = [&](std::string_view t) -> std::optional<std::string> {
    seen.emplace_back(t);
    if (t == "English") return "en";
    if (t == "fr") return "fr";
    return std::nullopt;
  };
  // The hint is trimmed first, and "auto" is recognised in either case and stored in lower case. A
  // hint the normaliser doesn't know is dropped without an error. The language is stored for
  // queued and failed jobs, but not for working or done ones.
  const Case cases[] = {
      {"  AUTO ", "queued", "auto"},
      {"auto", "failed", "auto"},
      {"English", "queued", "en"},
      {"\u3000fr\u00a0\t", "queued", "fr"},  // Unicode white space trimmed
      {"", "queued", std::nullopt},
      {" \u2003 ", "queued", std::nullopt},
      {"Klingon", "queued", std::nullopt},
      {std::nullopt, "queued", std::nullopt},
      {"fr", "working", std::nullopt},
      {"fr", "done", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} in {}", c.hint.value_or("(none)"), c.state));
    test::TempSpool s;
    const auto id = spool::enqueue(*s, "ep", "T");
    exec(s, fmt::format("UPDATE jobs SET state='{}'", c.state));
    // The job id comes back even when the hint is ignored, so the result says nothing about
    // whether the language was stored.
    EXPECT_EQ(spool::enqueue_with_language(*s, "ep", "T", c.hint, normalize), id);
    EXPECT_EQ(query_text(s.db(), "SELECT requested_language FROM jobs"), c.want);
  }
  // Blank hints never reach the normaliser, and "auto" is not normalised.
  EXPECT_EQ(seen, (std::vector<std::string>{"English", "fr", "Klingon", "fr", "fr"}));
}

// A new priority replaces the old one, along with its reason, if it is at least as high or if the
// reason is the same. Repeating a reason can therefore lower a priority, as the step from 5 to 2
// shows, but a different reason can't.
TEST(JobLifecycle, RaiseQueuedPriority) {
  test::TempSpool s;
  spool::enqueue(*s, "ep", "T");
  auto state = [&] { return query_rows(s.db(), "SELECT priority, why_queued FROM jobs"); };
  spool::raise_queued_priority(*s, "ep", 5, "Explicit request");
  EXPECT_EQ(state(), std::vector<std::string>{"5|Explicit request"});
  spool::raise_queued_priority(*s, "ep", 3, "Up next");  // lower, other reason
  EXPECT_EQ(state(), std::vector<std::string>{"5|Explicit request"});
  spool::raise_queued_priority(*s, "ep", 5, "Up next");  // equal counts as at least
  EXPECT_EQ(state(), std::vector<std::string>{"5|Up next"});
  spool::raise_queued_priority(*s, "ep", 2, "Up next");  // lower, same reason
  EXPECT_EQ(state(), std::vector<std::string>{"2|Up next"});
  // An unknown episode is ignored and no job is created for it.
  spool::raise_queued_priority(*s, "other", 9, "x");  // no such episode
  exec(s, "UPDATE jobs SET state='working'");
  spool::raise_queued_priority(*s, "ep", 9, "Up next");
  EXPECT_EQ(state(), std::vector<std::string>{"2|Up next"});
}

TEST(JobLifecycle, CountPrioritizedLeavesOutProxyFetchesAndPriorityZero) {
  test::TempSpool s;
  struct Row {
    const char* episode;
    const char* title;
    const char* state;
    int priority;
  };
  const Row rows[] = {{"q1", "A", "queued", 1},       {"q10", "B", "queued", 10},  {"q11", "C", "queued", 11},
                      {"p5", "D", "pending", 5},      {"w5", "E", "working", 5},   {"d5", "F", "done", 5},
                      {"f5", "G", "failed", 5},       {"z", "H", "queued", 0},     {"neg", "I", "queued", -1},
                      {"px", "proxy fetch", "queued", 5}, {"px2", "proxy fetch", "pending", 5}};
  // enqueue gives each job state queued and priority 0, so the update supplies the state and
  // priority under test.
  for (const Row& r : rows) {
    spool::enqueue(*s, r.episode, r.title);
    exec(s, fmt::format("UPDATE jobs SET state='{}', priority={} WHERE episode_id='{}'", r.state, r.priority,
                        r.episode));
  }
  // The limit is inclusive: q10 counts at 10, and raising the limit to 100 adds just q11, taking
  // the count from 3 to 4.
  EXPECT_EQ(spool::count_prioritized_jobs(*s, 10), 3);
  // The priority must also be above zero, so a limit of 0 counts nothing although job z sits
  // exactly at 0.
  EXPECT_EQ(spool::count_prioritized_jobs(*s, 0), 0);
  EXPECT_EQ(spool::count_prioritized_jobs(*s, 100), 4);
}

TEST(JobLifecycle, RecentJobsNewestChangeFirst) {
  test::TempSpool s;
  for (int i = 0; i < 5; ++i) spool::enqueue(*s, fmt::format("ep{}", i), "");
  // Spreads the times so that they follow neither the id order nor its reverse. Id 3, for
  // instance, gets 100 + 9 % 5 = 104 and becomes the newest.
  exec(s, "UPDATE jobs SET updated_at = 100 + ((id * 3) % 5)");
  std::vector<std::string> eps;
  for (const Job& j : spool::recent_jobs(*s, 3)) eps.push_back(j.episode_id);
  // updated_at: ep0 103, ep1 101, ep2 104, ep3 102, ep4 100.
  EXPECT_EQ(eps, (std::vector<std::string>{"ep2", "ep0", "ep3"}));
  // A limit of 0 means no rows, not no limit, and a limit above the number of jobs returns them
  // all.
  EXPECT_TRUE(spool::recent_jobs(*s, 0).empty());
  EXPECT_EQ(spool::recent_jobs(*s, 100).size(), 5u);
}

TEST(JobLifecycle, SharedSpoolSerialisesOperationsFromManyThreads) {
  test::TempDir dir;
  // Takes over the opened spool; from here on the threads reach it only through with or lock.
  SharedSpool shared(spool::open(dir / "spool.sqlite3"));
  constexpr int kThreads = 6, kPerThread = 50;
  std::vector<std::thread> threads;
  std::atomic<int> claimed{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Enqueue and claim are two separate turns, so another thread may take this job in
        // between. Each thread adds a job before it claims one, so at least one queued job is
        // there for every claim and all 300 must succeed.
        shared.with([&](Spool& sp) { return spool::enqueue(sp, fmt::format("ep-{}-{}", t, i), ""); });
        if (shared.with([](Spool& sp) { return spool::claim_next_job(sp); })) ++claimed;
      }
    });
  }
  // All threads must have finished before the counter and the table are compared.
  for (auto& th : threads) th.join();
  EXPECT_EQ(claimed.load(), kThreads * kPerThread);
  // Holds the lock for as long as the connection is used directly.
  auto lock = shared.lock();
  // attempts=1 on all 300 rows shows that no job was handed out twice.
  EXPECT_EQ(query_int(lock->db(), "SELECT count(*) FROM jobs WHERE state='working' AND attempts=1"),
            kThreads * kPerThread);
}
