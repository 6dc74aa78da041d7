// The job spool: one SQLite database (spool.sqlite3 in the data directory)
// that holds every job from the moment a source queues it until its results
// are delivered, beside the watch bookkeeping, private episodes, crowd
// submissions, processing stages, statistics events and the activity log.
//
// Layout: this header declares every spool operation; the definitions live in
// src/spool/*.cpp, one file per area (database.cpp: file, schema and
// migrations; jobs.cpp: job lifecycle; records.cpp: job records). An area
// added later gets its own file there and its declarations in a section here.
//
// Locking: a Spool is one connection and is not safe for use by two threads at
// once. The daemon keeps it in a SharedSpool and each operation below is called
// with the lock held, for that one operation only: never across a download, an
// engine run or a network call. Every operation throws Error (SqliteError for
// the database's own failures) and leaves nothing half-written beyond what its
// comment says.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quillfen {

// Stored in jobs.state as its text: "queued", "working", "pending", "done",
// "failed".
enum class JobState { Queued, Working, Pending, Done, Failed };

// The job summary shown everywhere (event stream, local API, heartbeat).
struct Job {
  std::int64_t id = 0;
  std::string episode_id;
  std::string title;  // "" until a title is known
  JobState state = JobState::Queued;
  double progress = 0;  // 0 to 1
  std::int64_t attempts = 0;
  std::optional<std::string> engine;
  std::optional<std::string> error;
  std::int64_t priority_rank = 0;  // higher runs first
  std::optional<std::string> why_queued;
};

// One delivery of fingerprints, built from a "shared_account" or
// "shared_crowdsource" statistics event.
struct FingerprintShare {
  std::int64_t at = 0;      // Unix seconds
  std::string destination;  // "account" or "crowdsource"
  std::optional<std::string> episode_id;
  std::optional<std::string> title;
  std::int64_t count = 0;
};

}  // namespace quillfen

// JSON forms: every member always present (absent texts as null), in
// declaration order as text and in byte order of the keys as a value.
namespace quillfen::json {

template <>
struct Shape<JobState> {
  static constexpr std::array<std::string_view, 5> variants = {"queued", "working", "pending", "done", "failed"};
};

template <>
struct Shape<Job> {
  static constexpr std::string_view name = "Job";
  static constexpr auto fields = std::tuple{
      required("id", &Job::id),
      required("episode_id", &Job::episode_id),
      required("title", &Job::title),
      required("state", &Job::state),
      required("progress", &Job::progress),
      required("attempts", &Job::attempts),
      optional("engine", &Job::engine),
      optional("error", &Job::error),
      required("priority_rank", &Job::priority_rank),
      optional("why_queued", &Job::why_queued),
  };
};

template <>
struct Shape<FingerprintShare> {
  static constexpr std::string_view name = "FingerprintShare";
  static constexpr auto fields = std::tuple{
      required("at", &FingerprintShare::at),
      required("destination", &FingerprintShare::destination),
      optional("episode_id", &FingerprintShare::episode_id),
      optional("title", &FingerprintShare::title),
      required("count", &FingerprintShare::count),
  };
};

}  // namespace quillfen::json

namespace quillfen {

// The handle of the job spool: one SQLite connection, opened without SQLite's
// own mutex. Move-only; made by spool::open.
class Spool {
 public:
  explicit Spool(sqlite::Connection db) : db_(std::move(db)) {}
  Spool(Spool&&) = default;
  Spool& operator=(Spool&&) = default;

  sqlite::Connection& db() { return db_; }

 private:
  sqlite::Connection db_;
};

// The spool behind its mutex, shared by every task (copies share one spool).
class SharedSpool {
 public:
  // Holds the mutex for its lifetime; use it for one spool operation.
  class Lock {
   public:
    Spool& operator*() const { return *spool_; }
    Spool* operator->() const { return spool_; }

   private:
    friend class SharedSpool;
    Lock(std::mutex& m, Spool& s) : lock_(m), spool_(&s) {}
    Lock(std::unique_lock<std::mutex> l, Spool& s) : lock_(std::move(l)), spool_(&s) {}
    std::unique_lock<std::mutex> lock_;
    Spool* spool_;
  };

  explicit SharedSpool(Spool spool) : state_(std::make_shared<State>(std::move(spool))) {}

  Lock lock() const { return Lock(state_->mutex, state_->spool); }
  // The lock when it is free right now; nullopt while someone holds it.
  std::optional<Lock> try_lock() const {
    std::unique_lock<std::mutex> l(state_->mutex, std::try_to_lock);
    if (!l.owns_lock()) return std::nullopt;
    return Lock(std::move(l), state_->spool);
  }
  // Runs f(Spool&) with the lock held and returns its result.
  template <class F>
  auto with(F&& f) const -> decltype(f(std::declval<Spool&>())) {
    Lock l = lock();
    return f(*l);
  }

 private:
  struct State {
    explicit State(Spool s) : spool(std::move(s)) {}
    std::mutex mutex;
    Spool spool;  // guarded by mutex
  };
  std::shared_ptr<State> state_;
};

namespace spool {

// ---- File, schema and migrations

inline constexpr std::string_view kFileName = "spool.sqlite3";
inline constexpr int kBusyTimeoutMs = 10000;
inline constexpr std::int64_t kSchemaVersion = 1;

// The data directory joined with "spool.sqlite3".
std::filesystem::path spool_path(const std::filesystem::path& data_dir);

// Opens the spool at `path`, creating the file when missing, and brings its
// schema up to date: every column, table and index that is missing is added,
// and below schema version 1 the rollup tables and triggers are built. Every
// failure names the path ("opening {path}: ..."); a refused WAL journal mode
// alone is not a failure.
Spool open(const std::filesystem::path& path);

// Adds one column to `jobs` when it is missing, in its own BEGIN IMMEDIATE
// transaction. A "duplicate column name" failure (another process added it
// first) counts as success. `column` and `declaration` are program constants.
void migrate_job_columns(sqlite::Connection& db, std::string_view column, std::string_view declaration);

// Creates the later indexes and, below schema version 1, the statistics and
// usage rollup tables, fills them from existing rows, creates their triggers
// and sets the version to 1; all in one transaction, so a failure leaves
// version 0 and nothing partial.
void migrate_indexes_and_rollups(sqlite::Connection& db);

// ---- Job records

inline constexpr std::int64_t kFailureLimit = 8;
inline constexpr std::int64_t kBackoffBaseSeconds = 300;
inline constexpr std::int64_t kBackoffCapSeconds = 21600;
inline constexpr std::string_view kAttemptsExhausted = "attempts_exhausted";
inline constexpr std::string_view kCancelledCode = "cancelled";
inline constexpr std::string_view kCancelledText = "cancelled by owner";
inline constexpr std::string_view kProxyJobTitle = "proxy fetch";

// Exactly "working", "pending", "done" and "failed" give those states; every
// other text, "queued" included, reads as queued (byte-exact).
JobState parse_job_state(std::string_view text);
std::string_view job_state_text(JobState state);
// Writes the member "state" with the state's text into an object begun.
void serialize_job_state(json::Writer& w, JobState state);

// The ten columns every Job query selects, in job_from_row's order. A macro,
// so that each query stays one literal for the statement cache.
#define QF_JOB_COLUMNS "id, episode_id, title, state, progress, attempts, engine, error, priority, why_queued"

// Decodes the first ten columns of the current row (QF_JOB_COLUMNS). A NULL or a
// value of the wrong type in a required column is an error naming the column.
Job job_from_row(const sqlite::Statement& row);

// Wait after the f-th failure: 300 * 2^(f-1) seconds, capped at 21600.
std::int64_t backoff_seconds(std::int64_t failures);

// "crowdsource" when the statistics event kind is exactly
// "shared_crowdsource", "account" otherwise.
std::string_view share_destination(std::string_view event_kind);

// A FingerprintShare from one share event's columns: the destination by the
// rule above, the count the sum of both fingerprint counts.
FingerprintShare fingerprint_share(std::int64_t at, std::string_view event_kind,
                                   std::optional<std::string> episode_id, std::optional<std::string> title,
                                   std::int64_t fingerprints_account, std::int64_t fingerprints_crowdsource);

// ---- Job lifecycle
//
// Each state change is guarded in its statement by the state it expects, so a
// late writer cannot undo a newer state.

// Queues the episode, or updates its existing row: a failed job with retries
// left goes back to queued (keeping its back-off); a failed job at the failure
// limit gains "attempts_exhausted"; the error is cleared except for failed
// jobs that stay failed; every other state is kept. Returns the job id.
std::int64_t enqueue(Spool& spool, std::string_view episode_id, std::string_view title);

// Turns a language hint into a language code, or nothing when it holds none.
using LanguageNormalizer = std::function<std::optional<std::string>(std::string_view)>;

// What a requested language is stored as: "auto" for "auto" in any ASCII
// case, else the normalised text; nothing when it does not normalise (or
// there is no normaliser).
std::optional<std::string> requested_language_value(std::string_view text, const LanguageNormalizer& normalize);

// enqueue, then stores the requested language (trimmed; "auto" in any ASCII
// case as "auto", else the normalised tag) on a queued or failed job. A blank
// hint, or one that does not normalise, stores nothing.
std::int64_t enqueue_with_language(Spool& spool, std::string_view episode_id, std::string_view title,
                                   const std::optional<std::string>& language, const LanguageNormalizer& normalize);
// The same with the system's language-tag normalisation.
std::int64_t enqueue_with_language(Spool& spool, std::string_view episode_id, std::string_view title,
                                   const std::optional<std::string>& language);

// Takes the queued job with the highest priority (then the lowest id) whose
// not_before has passed, marks it working with attempts + 1 and no wait, and
// returns it as it was before the claim (state queued, old attempts).
std::optional<Job> claim_next_job(Spool& spool);
// The statements a claim runs, in order, for plan checks.
std::vector<std::string_view> claim_statement_texts();

// Fails the job unless it is pending: failures + 1, not_before now + back-off,
// fail code "attempts_exhausted" at the failure limit (cleared below it).
// Returns whether a row changed.
bool record_job_failure(Spool& spool, std::int64_t job_id, std::string_view error);

// The job's fail code; nothing when none is set or there is no such job.
std::optional<std::string> job_fail_code(Spool& spool, std::int64_t job_id);

// Puts a failed job back in the queue with its whole failure history cleared.
// Returns whether a row changed (false for a job that is not failed).
bool retry_failed_job(Spool& spool, std::int64_t job_id);

// Marks a working job for cancelling; whether it was working.
bool request_cancel(Spool& spool, std::int64_t job_id);
// Deletes a job that is still queued; whether there was one.
bool delete_queued_job(Spool& spool, std::int64_t job_id);

// At start: working jobs with a cancel request end failed ("cancelled"),
// previews of finished jobs are deleted, every other working job is queued
// again with progress 0. Returns the number queued again.
std::int64_t recover_interrupted_jobs(Spool& spool);

// Whether the owner asked to cancel the job; false when there is no such job.
bool is_cancel_requested(Spool& spool, std::int64_t job_id);

// Sets priority and reason of the episode's queued job when the priority is at
// least its current one or the reason is the one it was queued for.
void raise_queued_priority(Spool& spool, std::string_view episode_id, std::int64_t priority,
                           std::string_view why_queued);

// Queued and pending jobs with priority 1 to `bound`, audio-proxy jobs left out.
std::int64_t count_prioritized_jobs(Spool& spool, std::int64_t bound);

std::optional<Job> job_by_id(Spool& spool, std::int64_t job_id);
std::optional<Job> job_by_episode(Spool& spool, std::string_view episode_id);
// Newest change first.
std::vector<Job> recent_jobs(Spool& spool, std::int64_t limit);

}  // namespace spool
}  // namespace quillfen

// ---- Results, watch bookkeeping, private episodes, crowd submissions,
// processing stages, statistics events
//
// Their declarations live beside their definitions under src/spool/.
#include "spool/crowd.h"
#include "spool/private_episodes.h"
#include "spool/results.h"
#include "spool/stages.h"
#include "spool/stats_events.h"
#include "spool/watch.h"
