// The spool file: its place, how the connection is opened and tuned, the
// schema and the migrations that bring an older file up to date.
#include <fmt/format.h>

#include "activity.h"
#include "spool.h"

namespace quillfen::spool {

namespace {

// Runs at each open, but IF NOT EXISTS makes it do nothing to a table that is already there. A
// column added to this text would therefore reach new files only; an existing file gets new
// columns through ALTER TABLE in open. UNIQUE on jobs.episode_id keeps one job per episode.
constexpr std::string_view kBaseSchema = R"sql(
CREATE TABLE IF NOT EXISTS jobs (
  id INTEGER PRIMARY KEY,
  episode_id TEXT NOT NULL UNIQUE,
  title TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL DEFAULT 'queued',
  progress REAL NOT NULL DEFAULT 0,
  attempts INTEGER NOT NULL DEFAULT 0,
  engine TEXT,
  error TEXT,
  cues TEXT,
  created_at INTEGER NOT NULL DEFAULT (strftime('%s','now')),
  updated_at INTEGER NOT NULL DEFAULT (strftime('%s','now'))
);
CREATE INDEX IF NOT EXISTS jobs_state ON jobs(state);
CREATE TABLE IF NOT EXISTS seen_downloads (
  episode_id TEXT PRIMARY KEY,
  device_id TEXT NOT NULL,
  first_seen INTEGER NOT NULL DEFAULT (strftime('%s','now'))
);
CREATE TABLE IF NOT EXISTS seen_upnext (
  episode_id TEXT PRIMARY KEY,
  first_seen INTEGER NOT NULL DEFAULT (strftime('%s','now'))
);
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS stats_events (
  id INTEGER PRIMARY KEY,
  at INTEGER NOT NULL DEFAULT (strftime('%s','now')),
  kind TEXT NOT NULL,
  episode_id TEXT,
  title TEXT,
  audio_minutes REAL NOT NULL DEFAULT 0,
  processing_minutes REAL NOT NULL DEFAULT 0,
  transcripts INTEGER NOT NULL DEFAULT 0,
  chapters INTEGER NOT NULL DEFAULT 0,
  segments INTEGER NOT NULL DEFAULT 0,
  ad_minutes REAL NOT NULL DEFAULT 0,
  fingerprints_account INTEGER NOT NULL DEFAULT 0,
  fingerprints_crowdsource INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS stats_events_at ON stats_events(at DESC);
)sql";

// Both texts are pasted unchanged into an ALTER TABLE statement, so the declaration must be one
// that SQLite accepts for an added column.
struct ColumnDecl {
  std::string_view name;
  std::string_view declaration;
};

// The later jobs columns up to failures, in the order they are appended.
constexpr ColumnDecl kLaterJobColumns[] = {
    {"audio_seconds", "REAL"},
    {"audio_sha256", "TEXT"},
    {"audio_bytes", "INTEGER"},
    {"classifier_version", "TEXT"},
    {"chapters", "TEXT"},
    {"not_before", "INTEGER"},
    {"segments", "TEXT"},
    {"priority", "INTEGER NOT NULL DEFAULT 0"},
    {"why_queued", "TEXT"},
    {"fingerprint", "TEXT"},
    {"content_spans", "TEXT"},
    {"detected_language", "TEXT"},
    {"language_confidence", "REAL"},
    {"requested_language", "TEXT"},
    {"language", "TEXT"},
    {"suggested_chapters", "TEXT"},
    {"show_title", "TEXT"},
    {"artwork_url", "TEXT"},
};

// The primary key allows one preview per job. There is no foreign key to jobs, so deleting a job
// does not remove its preview by itself.
constexpr std::string_view kJobPreviews = R"sql(
CREATE TABLE IF NOT EXISTS job_previews (
  job_id INTEGER PRIMARY KEY,
  payload TEXT NOT NULL
);
)sql";

// A job may have many rows here, one per insert. The usage text is JSON, from which the rollup
// statements below extract their numbers by key.
constexpr std::string_view kProcessingStages = R"sql(
CREATE TABLE IF NOT EXISTS processing_stages (
  id INTEGER PRIMARY KEY,
  job_id INTEGER NOT NULL,
  stage TEXT NOT NULL,
  provider TEXT NOT NULL,
  model TEXT NOT NULL,
  params TEXT NOT NULL,
  usage TEXT NOT NULL,
  at INTEGER NOT NULL DEFAULT (strftime('%s','now'))
);
CREATE INDEX IF NOT EXISTS processing_provider_at ON processing_stages(provider,at);
)sql";

// The upsert in crowd.cpp names (episode_id, kind) as its conflict target, and SQLite rejects that
// statement without the UNIQUE constraint.
constexpr std::string_view kCrowdSubmissions = R"sql(
CREATE TABLE IF NOT EXISTS crowd_submissions (
  id INTEGER PRIMARY KEY,
  episode_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  contribution_id TEXT,
  status TEXT NOT NULL DEFAULT 'pending',
  error TEXT,
  submitted_at INTEGER NOT NULL DEFAULT (strftime('%s','now')),
  checked_at INTEGER,
  UNIQUE(episode_id, kind)
);
CREATE INDEX IF NOT EXISTS crowd_submissions_episode ON crowd_submissions(episode_id);
)sql";

// The columns guid and feed_port are not part of this text; open adds them afterwards, to new and
// old files alike.
constexpr std::string_view kPrivateEpisodes = R"sql(
CREATE TABLE IF NOT EXISTS private_episodes (
  episode_id TEXT PRIMARY KEY,
  subscription_id TEXT NOT NULL,
  feed_host TEXT NOT NULL,
  feed_https INTEGER NOT NULL DEFAULT 1,
  title TEXT NOT NULL DEFAULT '',
  show_title TEXT,
  enclosure_url TEXT NOT NULL,
  language TEXT,
  duration REAL,
  first_seen INTEGER NOT NULL DEFAULT (strftime('%s','now'))
);
CREATE TABLE IF NOT EXISTS private_feed_polls (
  subscription_id TEXT PRIMARY KEY,
  first_polled INTEGER NOT NULL DEFAULT (strftime('%s','now'))
);
)sql";

// These indexes cover columns and tables added during open (priority, not_before, activity,
// processing_stages), so all of those must exist first. An index on an expression serves only
// queries that write the same expression, so a claim has to order by coalesce(priority,0) as well.
// With jobs 3 (priority 0), 12 (priority 5) and 9 (priority 5) the order is 9, 12, 3: higher
// priority first, then lower id.
constexpr std::string_view kLaterIndexes = R"sql(
CREATE INDEX IF NOT EXISTS jobs_updated_at ON jobs(updated_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS jobs_state_updated_at ON jobs(state, updated_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS activity_at_id ON activity(at DESC, id DESC);
CREATE INDEX IF NOT EXISTS processing_job_id ON processing_stages(job_id, id);
CREATE INDEX IF NOT EXISTS processing_stage_at ON processing_stages(stage, at);
CREATE INDEX IF NOT EXISTS stats_shares_id ON stats_events(id DESC)
  WHERE kind IN ('shared_account','shared_crowdsource');
CREATE INDEX IF NOT EXISTS stats_episode_kind_at ON stats_events(episode_id, kind, at DESC);
-- The claim's own order: without it every claim sorts the whole queue, which
-- makes draining a long queue quadratic.
CREATE INDEX IF NOT EXISTS jobs_queue_order ON jobs(state, coalesce(priority,0) DESC, id);
-- The claim reads these two alone (named with INDEXED BY, which SQLite needs
-- before it uses a partial index here): queued jobs free to run, in claim
-- order, and queued jobs still waiting, by when their wait ends. A claim
-- first frees the waiting jobs whose time has come, so it never walks the
-- ones still waiting, however many there are.
CREATE INDEX IF NOT EXISTS jobs_claim_ready ON jobs(coalesce(priority,0) DESC, id)
  WHERE state='queued' AND not_before IS NULL;
CREATE INDEX IF NOT EXISTS jobs_claim_waiting ON jobs(not_before)
  WHERE state='queued' AND not_before IS NOT NULL;
)sql";

// CHECK(id=1) holds the totals to a single row. Over an empty stats_events the SELECT still yields
// one row, and COALESCE turns its NULL sums into the 0 that the NOT NULL columns need. From then
// on the trigger keeps the totals current: a comparison such as NEW.kind='failed' is 1 or 0, so it
// adds one only for a matching event. Only inserts are followed; deleting or changing an event
// leaves the totals as they were.
constexpr std::string_view kStatsRollup = R"sql(
CREATE TABLE IF NOT EXISTS stats_rollup (
  id INTEGER PRIMARY KEY CHECK(id=1),
  episodes_processed INTEGER NOT NULL,
  audio_minutes REAL NOT NULL,
  processing_minutes REAL NOT NULL,
  transcripts INTEGER NOT NULL,
  chapters INTEGER NOT NULL,
  segments INTEGER NOT NULL,
  ad_minutes REAL NOT NULL,
  fingerprints_account INTEGER NOT NULL,
  fingerprints_crowdsource INTEGER NOT NULL,
  failed_jobs INTEGER NOT NULL
);
INSERT OR REPLACE INTO stats_rollup (id, episodes_processed, audio_minutes, processing_minutes, transcripts,
    chapters, segments, ad_minutes, fingerprints_account, fingerprints_crowdsource, failed_jobs)
  SELECT 1,
    COUNT(*) FILTER (WHERE kind='transcribed'),
    COALESCE(SUM(audio_minutes),0),
    COALESCE(SUM(processing_minutes),0),
    COALESCE(SUM(transcripts),0),
    COALESCE(SUM(chapters),0),
    COALESCE(SUM(segments),0),
    COALESCE(SUM(ad_minutes),0),
    COALESCE(SUM(fingerprints_account),0),
    COALESCE(SUM(fingerprints_crowdsource),0),
    COUNT(*) FILTER (WHERE kind='failed')
  FROM stats_events;
CREATE TRIGGER IF NOT EXISTS stats_rollup_insert AFTER INSERT ON stats_events BEGIN
  UPDATE stats_rollup SET
    episodes_processed=episodes_processed+(NEW.kind='transcribed'),
    audio_minutes=audio_minutes+NEW.audio_minutes,
    processing_minutes=processing_minutes+NEW.processing_minutes,
    transcripts=transcripts+NEW.transcripts,
    chapters=chapters+NEW.chapters,
    segments=segments+NEW.segments,
    ad_minutes=ad_minutes+NEW.ad_minutes,
    fingerprints_account=fingerprints_account+NEW.fingerprints_account,
    fingerprints_crowdsource=fingerprints_crowdsource+NEW.fingerprints_crowdsource,
    failed_jobs=failed_jobs+(NEW.kind='failed')
  WHERE id=1;
END;
CREATE TABLE IF NOT EXISTS usage_rollup (
  dimension TEXT NOT NULL,
  key TEXT NOT NULL,
  input_tokens INTEGER NOT NULL,
  output_tokens INTEGER NOT NULL,
  audio_seconds REAL NOT NULL,
  requests INTEGER NOT NULL,
  latency_ms INTEGER NOT NULL,
  estimated_cost_usd REAL NOT NULL,
  PRIMARY KEY(dimension,key)
);
)sql";

// Sums of the usage JSON over processing_stages; text that is not valid JSON
// counts as 0.
#define QF_USAGE_SUM(path) "COALESCE(SUM(CASE WHEN json_valid(usage) THEN json_extract(usage,'" path "') END),0)"
// The six sums stand in the same order as the value columns named in QF_USAGE_INSERT; the two
// lists must change together.
#define QF_USAGE_SUMS                                                                                   \
  QF_USAGE_SUM("$.inputTokens") ", " QF_USAGE_SUM("$.outputTokens") ", " QF_USAGE_SUM("$.audioSeconds") \
      ", " QF_USAGE_SUM("$.requests") ", " QF_USAGE_SUM("$.latencyMs") ", " QF_USAGE_SUM("$.estimatedCostUsd")
// Replacing instead of adding means that a fill over an existing row cannot count the same usage
// twice.
#define QF_USAGE_INSERT                                                                              \
  "INSERT OR REPLACE INTO usage_rollup (dimension, key, input_tokens, output_tokens, audio_seconds, " \
  "requests, latency_ms, estimated_cost_usd) "

// Each processing row is counted under three dimensions: 100 input tokens for stage "a" at
// provider "b" go into ('all','all'), ('stage','a') and ('provider','b'). Adding totals across
// dimensions would thus triple them. On an empty table the first statement still writes a row of
// zeros, while the grouped ones write nothing.
constexpr std::string_view kUsageFill[] = {
    QF_USAGE_INSERT "SELECT 'all', 'all', " QF_USAGE_SUMS " FROM processing_stages",
    QF_USAGE_INSERT "SELECT 'stage', stage, " QF_USAGE_SUMS " FROM processing_stages GROUP BY stage",
    QF_USAGE_INSERT "SELECT 'provider', provider, " QF_USAGE_SUMS " FROM processing_stages GROUP BY provider",
};

// A key absent from the JSON extracts as NULL, which COALESCE makes 0; the rollup columns are NOT
// NULL and would refuse it otherwise.
#define QF_USAGE_VALUES                                                                                    \
  "COALESCE(json_extract(NEW.usage,'$.inputTokens'),0), COALESCE(json_extract(NEW.usage,'$.outputTokens'),0), " \
  "COALESCE(json_extract(NEW.usage,'$.audioSeconds'),0), COALESCE(json_extract(NEW.usage,'$.requests'),0), "    \
  "COALESCE(json_extract(NEW.usage,'$.latencyMs'),0), COALESCE(json_extract(NEW.usage,'$.estimatedCostUsd'),0)"
// `key` supplies two SQL expressions, the dimension and its key, and must be a string literal so
// that it joins its neighbours. In the update a bare column name is the stored total and excluded
// is the new row: 100 stored and 40 arriving give 140. The closing semicolon is needed, as several
// of these follow one another in the trigger body.
#define QF_USAGE_UPSERT(key)                                                                                  \
  "  INSERT INTO usage_rollup (dimension, key, input_tokens, output_tokens, audio_seconds, requests, "        \
  "latency_ms, estimated_cost_usd)\n    VALUES (" key ", " QF_USAGE_VALUES ")\n"                              \
  "    ON CONFLICT(dimension,key) DO UPDATE SET input_tokens=input_tokens+excluded.input_tokens, "            \
  "output_tokens=output_tokens+excluded.output_tokens, audio_seconds=audio_seconds+excluded.audio_seconds, "  \
  "requests=requests+excluded.requests, latency_ms=latency_ms+excluded.latency_ms, "                         \
  "estimated_cost_usd=estimated_cost_usd+excluded.estimated_cost_usd;\n"

// Keeps the same three dimensions as kUsageFill, so that totals go on from the filled values. A
// dimension added to one must be added to the other. IF NOT EXISTS leaves a trigger of this name
// as it is, so editing this text does not change files that already have it.
constexpr std::string_view kUsageTrigger =
    "CREATE TRIGGER IF NOT EXISTS usage_rollup_insert AFTER INSERT ON processing_stages BEGIN\n" QF_USAGE_UPSERT(
        "'all', 'all'") QF_USAGE_UPSERT("'stage', NEW.stage") QF_USAGE_UPSERT("'provider', NEW.provider") "END";

#undef QF_USAGE_SUM
#undef QF_USAGE_SUMS
#undef QF_USAGE_INSERT
#undef QF_USAGE_VALUES
#undef QF_USAGE_UPSERT

// Matches byte for byte, although SQLite itself ignores ASCII case in column names, so pass the
// name exactly as declared. A table that does not exist yields no rows and so reads as lacking the
// column.
bool has_column(sqlite::Connection& db, std::string_view table_info_sql, std::string_view column) {
  sqlite::Statement s = db.prepare(table_info_sql);
  while (s.step()) {
    // Column 1 of a table_info row is the column's name; column 0 is its position.
    if (s.column_text(1) == column) return true;
  }
  return false;
}

// Runs one part of the opening under its own context, so that a failure tells which part it came
// from.
template <class F>
void step(std::string_view what, F&& f) {
  with_context(std::string(what), std::forward<F>(f));
}

}  // namespace

std::filesystem::path spool_path(const std::filesystem::path& data_dir) { return data_dir / kFileName; }

void migrate_job_columns(sqlite::Connection& db, std::string_view column, std::string_view declaration) {
  try {
    // Check and change share one write transaction; when the column is already there, nothing is
    // altered.
    db.immediate_transaction([&] {
      if (!has_column(db, "PRAGMA table_info(jobs)", column)) {
        // SQLite cannot bind identifiers or declarations as parameters, hence the formatted text.
        // ADD COLUMN refuses NOT NULL without a non-null default, which is why such declarations
        // carry DEFAULT 0.
        db.exec(fmt::format("ALTER TABLE jobs ADD COLUMN {} {}", column, declaration));
      }
    });
  } catch (const sqlite::SqliteError& e) {
    // Another process added the column between our check and our change.
    if (std::string_view(e.what()).find("duplicate column name") == std::string_view::npos) throw;
  }
}

void migrate_indexes_and_rollups(sqlite::Connection& db) {
  db.immediate_transaction([&] {
    // Stands before the version test, so an index added to this text also reaches files whose
    // rollups are already built.
    db.exec(kLaterIndexes);
    // A new file has user_version 0 and goes on. Reading it inside the write transaction makes a
    // second process wait and then see 1, so the fill runs once. The return leaves just the
    // lambda. Since the test is for anything above 0, raising kSchemaVersion alone would run
    // nothing on a file at version 1.
    if (db.query_int64("PRAGMA user_version").value_or(0) > 0) return;
    db.exec(kStatsRollup);
    // Fill and trigger creation share the transaction, so no other connection can insert a row
    // between them that neither would count.
    for (std::string_view fill : kUsageFill) db.exec(fill);
    db.exec(kUsageTrigger);
    db.exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion));
  });
}

// The order of the steps matters: tables before the columns added to them, and both before the
// indexes and rollups that use them. The steps do not share one transaction, so a failure midway
// keeps what earlier ones committed, and the next open passes over it and continues.
Spool open(const std::filesystem::path& path) {
  return with_context(fmt::format("opening {}", path.string()), [&] {
    using namespace sqlite::open_flags;
    Spool spool(sqlite::Connection::open(path, kReadWrite | kCreate | kUri | kNoMutex));
    sqlite::Connection& db = spool.db();
    // Set before the first statement, so that the schema work below can wait up to 10 seconds for
    // another process's lock instead of failing at once.
    db.set_busy_timeout(kBusyTimeoutMs);
    try {
      // A file system that refuses WAL keeps its previous journal mode.
      db.exec("PRAGMA journal_mode=WAL");
    } catch (const sqlite::SqliteError&) {
    }
    // Under WAL this setting does not sync at each commit: a power loss may drop the latest
    // commits but does not corrupt the database.
    step("setting synchronous mode", [&] { db.exec("PRAGMA synchronous=NORMAL"); });
    step("creating the base schema", [&] { db.exec(kBaseSchema); });
    for (const ColumnDecl& c : kLaterJobColumns) {
      step(fmt::format("adding column jobs.{}", c.name), [&] { migrate_job_columns(db, c.name, c.declaration); });
    }
    step("adding column jobs.failures", [&] {
      // Must be read before the next line adds the column; afterwards the answer would be true in
      // every case and the carry-over would not run. A failed job with 3 attempts starts with
      // failures 3, other jobs with the default 0. On later opens the column exists, so newer
      // counts are not overwritten.
      const bool had_failures = has_column(db, "PRAGMA table_info(jobs)", "failures");
      migrate_job_columns(db, "failures", "INTEGER NOT NULL DEFAULT 0");
      // Jobs that failed under the older schema carry their attempts over.
      if (!had_failures) db.exec("UPDATE jobs SET failures=attempts WHERE state='failed'");
    });
    step("adding column jobs.fail_code", [&] { migrate_job_columns(db, "fail_code", "TEXT"); });
    step("adding column jobs.cancel_requested",
         [&] { migrate_job_columns(db, "cancel_requested", "INTEGER NOT NULL DEFAULT 0"); });
    step("adding column jobs.phone_segments", [&] { migrate_job_columns(db, "phone_segments", "INTEGER"); });
    step("adding column jobs.phone_segments_outcome",
         [&] { migrate_job_columns(db, "phone_segments_outcome", "TEXT"); });
    step("creating table job_previews", [&] { db.exec(kJobPreviews); });
    step("creating table processing_stages", [&] { db.exec(kProcessingStages); });
    step("creating table crowd_submissions", [&] { db.exec(kCrowdSubmissions); });
    step("creating the private episode tables", [&] { db.exec(kPrivateEpisodes); });
    // Needs the table from the step before. The column is nullable, so rows stored earlier read as
    // NULL.
    step("adding column private_episodes.guid", [&] {
      if (!has_column(db, "PRAGMA table_info(private_episodes)", "guid")) {
        db.exec("ALTER TABLE private_episodes ADD COLUMN guid TEXT");
      }
    });
    step("adding column private_episodes.feed_port", [&] {
      if (!has_column(db, "PRAGMA table_info(private_episodes)", "feed_port")) {
        db.exec("ALTER TABLE private_episodes ADD COLUMN feed_port INTEGER");
      }
    });
    // Comes before the indexes because one of them is on the activity table.
    step("migrating the activity log", [&] { activity::migrate(db); });
    step("migrating indexes and rollups", [&] { migrate_indexes_and_rollups(db); });
    return spool;
  });
}

}  // namespace quillfen::spool
