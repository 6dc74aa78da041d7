// Queues N jobs, then claims and completes them all, through the spool's own
// operations and, beside it, as the plainest loop over the SQLite C API with
// the same pragmas and statements on a file with the same schema. Prints both
// times and their ratio.
//
//   spool_bench [--jobs N] [--rounds R]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "spool.h"
#include "timing.h"

using quillfen::bench::median;

namespace {

using Clock = std::chrono::steady_clock;
using quillfen::SharedSpool;
using quillfen::Spool;
namespace spool = quillfen::spool;

// The completion both sides run on each claimed job.
constexpr const char* kComplete =
    "UPDATE jobs SET state='done', progress=1, updated_at=strftime('%s','now') WHERE id=?1 AND state='working'";

// Statements as the spool runs them.
constexpr const char* kEnqueue =
    "INSERT INTO jobs (episode_id, title) VALUES (?1, ?2) "
    "ON CONFLICT(episode_id) DO UPDATE SET "
    "fail_code = CASE WHEN state='failed' AND fail_code IS NULL AND failures >= ?3 THEN ?4 ELSE fail_code END, "
    "state = CASE WHEN state='failed' AND fail_code IS NULL AND failures < ?3 THEN 'queued' ELSE state END, "
    "error = CASE WHEN state='failed' AND (fail_code IS NOT NULL OR failures >= ?3) THEN error ELSE NULL END, "
    "updated_at = strftime('%s','now')";
// The upsert may update an existing row instead of inserting one, so the id is looked up by
// episode rather than taken from the last insert.
constexpr const char* kReadBack = "SELECT id FROM jobs WHERE episode_id = ?1";
// A NULL not_before counts as 0 and so is due at once; a NULL priority also counts as 0. Ties go
// to the lowest id: priorities 0, 5, 5 on ids 1, 2, 3 give the order 2, 3, 1.
constexpr const char* kSelectNext =
    "SELECT " QF_JOB_COLUMNS " FROM jobs WHERE state='queued' AND coalesce(not_before, 0) <= CAST(strftime('%s','now') AS INTEGER)"
    " ORDER BY coalesce(priority,0) DESC, id LIMIT 1";
// The state test makes this a no-op on a row that has left 'queued' since the select. It must run
// before kComplete, which changes only rows in 'working'.
constexpr const char* kClaim =
    "UPDATE jobs SET state='working', attempts=attempts+1, not_before=NULL, updated_at=strftime('%s','now') "
    "WHERE id=?1 AND state='queued'";

// Serves plain calls and steps alike: a step reports SQLITE_ROW or SQLITE_DONE where other calls
// report SQLITE_OK. Any other code ends the process with status 1.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// Returns the seconds for queueing and draining. Opening the database stays outside the clock and
// formatting the strings inside it, as in run_plain.
double run_ours(const std::filesystem::path& path, int jobs) {
  SharedSpool shared(spool::open(path));
  const auto start = Clock::now();
  for (int i = 0; i < jobs; ++i) {
    const std::string episode = fmt::format("episode-{}", i);
    const std::string title = fmt::format("Title {}", i);
    shared.with([&](Spool& s) { return spool::enqueue(s, episode, title); });
  }
  int completed = 0;
  for (;;) {
    auto job = shared.with([](Spool& s) { return spool::claim_next_job(s); });
    if (!job) break;
    shared.with([&](Spool& s) {
      auto st = s.db().cached(kComplete);
      st.bind(1, job->id).run();
    });
    ++completed;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (completed != jobs) {
    std::fprintf(stderr, "ours completed %d of %d\n", completed, jobs);
    std::exit(1);
  }
  return seconds;
}

double run_plain(const std::filesystem::path& path, int jobs) {
  spool::open(path);  // same schema; closed again before the timed part
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr),
        db, "open");
  sqlite3_busy_timeout(db, 10000);
  // WAL mode is kept in the file, but synchronous belongs to the connection, so it has to be set
  // on this one whatever an earlier connection used.
  check(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), db, "wal");
  check(sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr), db, "sync");
  sqlite3_stmt *enq, *back, *next, *claim, *done;
  check(sqlite3_prepare_v2(db, kEnqueue, -1, &enq, nullptr), db, "prepare");
  check(sqlite3_prepare_v2(db, kReadBack, -1, &back, nullptr), db, "prepare");
  check(sqlite3_prepare_v2(db, kSelectNext, -1, &next, nullptr), db, "prepare");
  check(sqlite3_prepare_v2(db, kClaim, -1, &claim, nullptr), db, "prepare");
  check(sqlite3_prepare_v2(db, kComplete, -1, &done, nullptr), db, "prepare");
  const auto start = Clock::now();
  char episode[64], title[64];
  for (int i = 0; i < jobs; ++i) {
    std::snprintf(episode, sizeof episode, "episode-%d", i);
    std::snprintf(title, sizeof title, "Title %d", i);
    // SQLITE_STATIC makes SQLite keep the pointer without copying, so the buffers must stay
    // unchanged until the step is done. The next pass rewrites them after the reset and binds them
    // again.
    sqlite3_bind_text(enq, 1, episode, -1, SQLITE_STATIC);
    sqlite3_bind_text(enq, 2, title, -1, SQLITE_STATIC);
    // Parameters 3 and 4, the failure limit and the code for reaching it, matter only when the
    // episode already exists. Here each name is new to the file, so the plain insert runs.
    sqlite3_bind_int64(enq, 3, 8);
    sqlite3_bind_text(enq, 4, "attempts_exhausted", -1, SQLITE_STATIC);
    check(sqlite3_step(enq), db, "enqueue");
    // A stepped statement must be reset before it is bound again, or the bind fails with
    // SQLITE_MISUSE.
    sqlite3_reset(enq);
    sqlite3_bind_text(back, 1, episode, -1, SQLITE_STATIC);
    check(sqlite3_step(back), db, "read back");
    (void)sqlite3_column_int64(back, 0);
    sqlite3_reset(back);
  }
  int completed = 0;
  for (;;) {
    int rc = sqlite3_step(next);
    check(rc, db, "select next");
    if (rc != SQLITE_ROW) {
      sqlite3_reset(next);
      break;
    }
    const sqlite3_int64 id = sqlite3_column_int64(next, 0);
    // The id is read before the reset, after which the row is gone; the reset also closes the read
    // before the claim writes.
    sqlite3_reset(next);
    sqlite3_bind_int64(claim, 1, id);
    check(sqlite3_step(claim), db, "claim");
    sqlite3_reset(claim);
    sqlite3_bind_int64(done, 1, id);
    check(sqlite3_step(done), db, "complete");
    sqlite3_reset(done);
    ++completed;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Statements go before the connection, since sqlite3_close refuses with SQLITE_BUSY while one is
  // left. The clock has already stopped.
  for (auto* s : {enq, back, next, claim, done}) sqlite3_finalize(s);
  sqlite3_close(db);
  if (completed != jobs) {
    std::fprintf(stderr, "plain completed %d of %d\n", completed, jobs);
    std::exit(1);
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int jobs = 100000, rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--jobs")) jobs = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
  }
  // mkdtemp fills in the X's in place, so this must be a writable array.
  char tmpl[] = "/tmp/spool-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::filesystem::path dir = tmpl;
  std::vector<double> ours, plain;
  for (int r = 0; r < rounds; ++r) {
    plain.push_back(run_plain(dir / fmt::format("plain-{}.sqlite3", r), jobs));
    ours.push_back(run_ours(dir / fmt::format("ours-{}.sqlite3", r), jobs));
    std::printf("round %d: plain %.3f s, spool %.3f s\n", r + 1, plain.back(), ours.back());
  }
  std::filesystem::remove_all(dir);
  const double p = median(plain), o = median(ours);
  std::printf("%d jobs queued, claimed and completed: plain C API %.3f s, spool %.3f s, ratio %.3f\n", jobs, p, o,
              o / p);
  // Status 2 marks a ratio above the limit, 1 a failed run: plain 2.0 s against spool 2.5 s gives
  // 1.25 and status 0, against 2.8 s gives 1.4 and status 2.
  return o / p <= 1.3 ? 0 : 2;
}
