// Job rows from the side of their life: queueing, claiming, failing,
// retrying, recovering, cancel checks, priorities and listings.
#include <algorithm>

#include "spool.h"

#include "language.h"
#include "platform/ascii.h"
#include "text_unicode.h"

namespace quillfen::spool {

namespace {

// strftime returns text; the cast makes it a number to compare with not_before or add to. As a
// macro it joins the neighbouring string literals at compile time.
#define QF_NOW "CAST(strftime('%s','now') AS INTEGER)"

// Each CASE reads the row as it was before the update. A failed job one short of the limit ?3 goes
// back to queued; at the limit it stays failed, keeps its error and gets fail code ?4. Other
// states stay as they are but lose their error. not_before is not touched, so a requeued job still
// waits out its backoff, and failures keeps counting from where it was.
constexpr std::string_view kEnqueue =
    "INSERT INTO jobs (episode_id, title) VALUES (?1, ?2) "
    "ON CONFLICT(episode_id) DO UPDATE SET "
    "fail_code = CASE WHEN state='failed' AND fail_code IS NULL AND failures >= ?3 THEN ?4 ELSE fail_code END, "
    "state = CASE WHEN state='failed' AND fail_code IS NULL AND failures < ?3 THEN 'queued' ELSE state END, "
    "error = CASE WHEN state='failed' AND (fail_code IS NOT NULL OR failures >= ?3) THEN error ELSE NULL END, "
    "updated_at = strftime('%s','now')";
constexpr std::string_view kJobIdByEpisode = "SELECT id FROM jobs WHERE episode_id = ?1";
constexpr std::string_view kStoreRequestedLanguage =
    "UPDATE jobs SET requested_language=?2 WHERE id=?1 AND state IN ('queued','failed')";

// A queued job whose wait has passed is as free to run as one that never
// waited; clearing its not_before moves it into the ready index.
constexpr std::string_view kReleaseWaitedJobs =
    "UPDATE jobs INDEXED BY jobs_claim_waiting SET not_before=NULL "
    "WHERE state='queued' AND not_before IS NOT NULL AND not_before <= " QF_NOW;
// Sees only rows whose not_before is NULL, so kReleaseWaitedJobs has to run first. A NULL priority
// ranks as 0 and the lowest id wins a tie. INDEXED BY makes SQLite refuse the statement when that
// index is gone or cannot serve it.
constexpr std::string_view kSelectNextJob =
    "SELECT " QF_JOB_COLUMNS " FROM jobs INDEXED BY jobs_claim_ready WHERE state='queued' AND not_before IS NULL"
    " ORDER BY coalesce(priority,0) DESC, id LIMIT 1";
// Guarded by the state it expects, in case another process took the job
// between our select and this update.
constexpr std::string_view kClaimJob =
    "UPDATE jobs SET state='working', attempts=attempts+1, not_before=NULL, updated_at=strftime('%s','now') "
    "WHERE id=?1 AND state='queued'";

constexpr std::string_view kSelectFailures = "SELECT failures FROM jobs WHERE id=?1";
// A pending job is left out: its result is waiting for delivery, and mark_result_refused is what
// fails such a job.
constexpr std::string_view kRecordFailure =
    "UPDATE jobs SET state='failed', error=?2, failures=?3, fail_code=?4, not_before=" QF_NOW
    " + ?5, updated_at=strftime('%s','now') WHERE id=?1 AND state <> 'pending'";
constexpr std::string_view kSelectFailCode = "SELECT fail_code FROM jobs WHERE id=?1";
constexpr std::string_view kRetryFailed =
    "UPDATE jobs SET state='queued', progress=0, error=NULL, not_before=NULL, fail_code=NULL, failures=0, "
    "attempts=0, cancel_requested=0, updated_at=strftime('%s','now') WHERE id=?1 AND state='failed'";

constexpr std::string_view kRecoverCancelled =
    "UPDATE jobs SET state='failed',fail_code='cancelled',error='cancelled by owner' "
    "WHERE state='working' AND cancel_requested=1";
constexpr std::string_view kDeleteFinishedPreviews =
    "DELETE FROM job_previews WHERE job_id IN (SELECT id FROM jobs WHERE state IN ('failed','done','pending'))";
constexpr std::string_view kRequeueWorking =
    "UPDATE jobs SET state='queued', progress=0, updated_at=strftime('%s','now') WHERE state='working'";

constexpr std::string_view kSelectCancelRequested = "SELECT cancel_requested FROM jobs WHERE id=?1";
// A new rank applies if it is at least the stored one, or if the reason is the same, which also
// allows lowering. With rank 5 stored for reason A, a call with 3 for reason B changes nothing,
// while 3 for reason A lowers it to 3.
constexpr std::string_view kRaisePriority =
    "UPDATE jobs SET priority=?2, why_queued=?3 WHERE episode_id=?1 AND state='queued' "
    "AND (coalesce(priority,0) <= ?2 OR why_queued=?3)";
// A NULL priority fails the > 0 test, so unranked jobs are not counted.
constexpr std::string_view kCountPrioritized =
    "SELECT count(*) FROM jobs WHERE state IN ('queued','pending') "
    "AND priority > 0 AND priority <= ?1 AND title != 'proxy fetch'";

constexpr std::string_view kJobById =
    "SELECT " QF_JOB_COLUMNS " FROM jobs WHERE id = ?1";
constexpr std::string_view kJobByEpisode =
    "SELECT " QF_JOB_COLUMNS " FROM jobs WHERE episode_id=?1";
constexpr std::string_view kRecentJobs =
    "SELECT " QF_JOB_COLUMNS " FROM jobs ORDER BY updated_at DESC LIMIT ?1";

#undef QF_NOW

std::optional<Job> one_job(sqlite::Statement& s) {
  if (!s.step()) return std::nullopt;
  return job_from_row(s);
}

}  // namespace

// Doubles the wait per failure up to the cap: 1 failure gives the base, 3 give four times the
// base. Counts below 1 are treated as 1, and the exponent stops at 20 so that a large count cannot
// shift past the width of the integer.
std::int64_t backoff_seconds(std::int64_t failures) {
  const std::int64_t exponent = std::min<std::int64_t>(std::max<std::int64_t>(failures, 1), 21) - 1;
  return std::min(kBackoffBaseSeconds << exponent, kBackoffCapSeconds);
}

std::int64_t enqueue(Spool& spool, std::string_view episode_id, std::string_view title) {
  sqlite::Connection& db = spool.db();
  {
    sqlite::Statement s = db.cached(kEnqueue);
    s.bind_all(episode_id, title, kFailureLimit, kAttemptsExhausted).run();
  }
  // The id is looked up by episode because the conflict path updates an existing row, and SQLite's
  // last insert id would not name it.
  return with_context("reading back the queued job", [&] {
    sqlite::Statement s = db.cached(kJobIdByEpisode);
    s.bind(1, episode_id);
    if (!s.step()) throw Error("the queued job has no row");
    return s.column_int64(0);
  });
}

// "auto" in any letter case is stored in lower case and needs no normalizer. With an empty
// normalizer it is the only accepted value.
std::optional<std::string> requested_language_value(std::string_view text, const LanguageNormalizer& normalize) {
  if (ascii::iequals(text, "auto")) return "auto";
  if (!normalize) return std::nullopt;
  return normalize(text);
}

std::int64_t enqueue_with_language(Spool& spool, std::string_view episode_id, std::string_view title,
                                   const std::optional<std::string>& language) {
  return enqueue_with_language(spool, episode_id, title, language, &normalize_language_tag);
}

// A missing, blank or unrecognised language does not fail the call: the job is queued and its
// stored requested_language stays as it was. The store also skips a job that is working, pending
// or done.
std::int64_t enqueue_with_language(Spool& spool, std::string_view episode_id, std::string_view title,
                                   const std::optional<std::string>& language, const LanguageNormalizer& normalize) {
  const std::int64_t id = enqueue(spool, episode_id, title);
  if (!language) return id;
  const std::string_view trimmed = text::trim_unicode(*language);
  if (trimmed.empty()) return id;
  const std::optional<std::string> value = requested_language_value(trimmed, normalize);
  if (!value) return id;
  sqlite::Statement s = spool.db().cached(kStoreRequestedLanguage);
  s.bind_all(id, *value).run();
  return id;
}

std::optional<Job> claim_next_job(Spool& spool) {
  sqlite::Connection& db = spool.db();
  // Another process may take the selected job first; then look again. Each
  // round that loses leaves one job fewer queued, so this ends.
  db.cached(kReleaseWaitedJobs).run();
  for (;;) {
    std::optional<Job> job;
    {
      sqlite::Statement s = db.cached(kSelectNextJob);
      job = one_job(s);
    }
    if (!job) return std::nullopt;
    sqlite::Statement u = db.cached(kClaimJob);
    u.bind(1, job->id).run();
    // The job was read before the claim, so the returned copy still says Queued and its attempts
    // does not count this run.
    if (db.changes() > 0) return job;
  }
}

// Listed in the order claim_next_job runs them.
std::vector<std::string_view> claim_statement_texts() { return {kReleaseWaitedJobs, kSelectNextJob, kClaimJob}; }

// Counts the failure, then stores the error and the backoff. For an unknown id the count falls
// back to 1, the update matches no row and the result is false, as it is for a pending job.
bool record_job_failure(Spool& spool, std::int64_t job_id, std::string_view error) {
  sqlite::Connection& db = spool.db();
  std::int64_t failures = 1;
  {
    sqlite::Statement s = db.cached(kSelectFailures);
    s.bind(1, job_id);
    if (s.step()) failures = s.column_int64(0) + 1;
  }
  std::optional<std::string_view> fail_code;
  // Below the limit a NULL is bound, which erases an earlier code. Once the code is set, enqueue
  // leaves the job failed, and retry_failed_job is the way back to the queue.
  if (failures >= kFailureLimit) fail_code = kAttemptsExhausted;
  sqlite::Statement u = db.cached(kRecordFailure);
  u.bind_all(job_id, error, failures, fail_code, backoff_seconds(failures)).run();
  return db.changes() > 0;
}

// An unknown job and a job without a code both give nullopt.
std::optional<std::string> job_fail_code(Spool& spool, std::int64_t job_id) {
  sqlite::Statement s = spool.db().cached(kSelectFailCode);
  s.bind(1, job_id);
  if (!s.step()) return std::nullopt;
  return s.column_optional_text(0);
}

// Unlike a requeue through enqueue, this starts the job afresh: failures, attempts, fail code,
// backoff and a leftover cancel request are all reset.
bool retry_failed_job(Spool& spool, std::int64_t job_id) {
  sqlite::Connection& db = spool.db();
  sqlite::Statement s = db.cached(kRetryFailed);
  s.bind(1, job_id).run();
  return db.changes() > 0;
}

// Only sets a flag on a working job; the work itself has to notice it through is_cancel_requested.
// False means the job was not working.
bool request_cancel(Spool& spool, std::int64_t job_id) {
  sqlite::Connection& db = spool.db();
  db.cached("UPDATE jobs SET cancel_requested=1 WHERE id=?1 AND state='working'").bind(1, job_id).run();
  return db.changes() > 0;
}

// The state test keeps a job that was claimed in the meantime, and the call then returns false.
bool delete_queued_job(Spool& spool, std::int64_t job_id) {
  sqlite::Connection& db = spool.db();
  db.cached("DELETE FROM jobs WHERE id=?1 AND state='queued'").bind(1, job_id).run();
  return db.changes() > 0;
}

// Takes every working row for an interrupted one, so it must run before any job is being worked
// on.
std::int64_t recover_interrupted_jobs(Spool& spool) {
  sqlite::Connection& db = spool.db();
  // Cancelled jobs have to be failed first, or the requeue below would run them again. The
  // previews go next, so those of the jobs just failed are deleted too.
  db.prepare(kRecoverCancelled).run();
  db.prepare(kDeleteFinishedPreviews).run();
  db.prepare(kRequeueWorking).run();
  // Counts the requeued jobs only, since changes() covers just the last statement.
  return db.changes();
}

// A job whose row is gone reads as not cancelled.
bool is_cancel_requested(Spool& spool, std::int64_t job_id) {
  sqlite::Statement s = spool.db().cached(kSelectCancelRequested);
  s.bind(1, job_id);
  if (!s.step()) return false;
  return s.column_int64(0) != 0;
}

void raise_queued_priority(Spool& spool, std::string_view episode_id, std::int64_t priority,
                           std::string_view why_queued) {
  sqlite::Statement s = spool.db().cached(kRaisePriority);
  s.bind_all(episode_id, priority, why_queued).run();
}

std::int64_t count_prioritized_jobs(Spool& spool, std::int64_t bound) {
  sqlite::Statement s = spool.db().cached(kCountPrioritized);
  s.bind(1, bound);
  return s.step() ? s.column_int64(0) : 0;
}

std::optional<Job> job_by_id(Spool& spool, std::int64_t job_id) {
  sqlite::Statement s = spool.db().cached(kJobById);
  s.bind(1, job_id);
  return one_job(s);
}

std::optional<Job> job_by_episode(Spool& spool, std::string_view episode_id) {
  sqlite::Statement s = spool.db().cached(kJobByEpisode);
  s.bind(1, episode_id);
  return one_job(s);
}

// SQLite takes a negative limit as no limit.
std::vector<Job> recent_jobs(Spool& spool, std::int64_t limit) {
  sqlite::Statement s = spool.db().cached(kRecentJobs);
  s.bind(1, limit);
  std::vector<Job> jobs;
  while (s.step()) jobs.push_back(job_from_row(s));
  return jobs;
}

}  // namespace quillfen::spool
