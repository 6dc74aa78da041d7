// The cost of one spool::claim_next_job as the queue grows. For each layout
// the queue is built at 100 and at 100,000 jobs; the mean of 1,000 claims is
// timed (each claimed job put back outside the timing) and the two means are
// printed with their ratio, the 100-job mean being the reference the large
// queue must stay within 1.5 times of. Beside them, the claim's earlier
// statement (one SELECT over coalesce(not_before, 0)) is timed on the same
// files. Also prints every claim statement's query plan and fails when one
// sorts in a temporary B-tree.
//
//   claim_bench [--claims N] [--big N]
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "spool.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace spool = quillfen::spool;
using quillfen::Spool;

constexpr const char* kEarlierSelect =
    "SELECT " QF_JOB_COLUMNS
    " FROM jobs WHERE state='queued' AND coalesce(not_before, 0) <= CAST(strftime('%s','now') AS INTEGER)"
    " ORDER BY coalesce(priority,0) DESC, id LIMIT 1";
constexpr const char* kPutBack = "UPDATE jobs SET state='queued', attempts=attempts-1 WHERE id=?1";

enum class Layout { AllDueFiveTiers, WaitingAheadOfOneDue, HalfWaitingAtTop };

const char* layout_name(Layout l) {
  switch (l) {
    case Layout::AllDueFiveTiers: return "all due, five tiers";
    case Layout::WaitingAheadOfOneDue: return "all but one waiting, ahead of the due one";
    case Layout::HalfWaitingAtTop: return "half waiting at the top tier";
  }
  return "";
}

// Fills the jobs table directly (enqueue would take minutes at 100,000).
void fill(Spool& s, Layout layout, int n) {
  auto& db = s.db();
  db.immediate_transaction([&] {
    auto ins = db.prepare("INSERT INTO jobs (episode_id, title, priority, not_before) VALUES (?1, '', ?2, ?3)");
    for (int i = 0; i < n; ++i) {
      std::int64_t priority = 0;
      bool waiting = false;
      switch (layout) {
        case Layout::AllDueFiveTiers: priority = (i % 5) * 1000000; break;
        case Layout::WaitingAheadOfOneDue:
          waiting = i < n - 1;
          priority = waiting ? 5000000 : 0;
          break;
        case Layout::HalfWaitingAtTop:
          waiting = i % 2 == 0;
          priority = waiting ? 5000000 : (i % 5) * 1000000;
          break;
      }
      ins.reset();
      ins.bind(1, fmt::format("ep-{}", i));
      ins.bind(2, priority);
      if (waiting) {
        ins.bind(3, static_cast<std::int64_t>(std::time(nullptr)) + 86400 + i % 1000);
      } else {
        ins.bind(3, std::nullopt);
      }
      ins.run();
    }
  });
}

struct Means {
  double claim_ms = 0;
  double earlier_ms = 0;
};

Means measure(const fs::path& dir, Layout layout, int n, int claims) {
  const fs::path path = dir / fmt::format("claim-{}-{}.sqlite3", static_cast<int>(layout), n);
  fs::remove(path);
  Means out;
  {
  Spool s = spool::open(path);
  fill(s, layout, n);
  s.db().exec("ANALYZE");
  // Warm the cache and the statement cache.
  for (int i = 0; i < 10; ++i) {
    auto job = spool::claim_next_job(s);
    if (!job) std::exit((std::fprintf(stderr, "nothing to claim\n"), 1));
    auto put = s.db().cached(kPutBack);
    put.bind(1, job->id);
    put.run();
  }
  Clock::duration total{};
  for (int i = 0; i < claims; ++i) {
    const auto t0 = Clock::now();
    auto job = spool::claim_next_job(s);
    total += Clock::now() - t0;
    auto put = s.db().cached(kPutBack);
    put.bind(1, job->id);
    put.run();
  }
  out.claim_ms = std::chrono::duration<double, std::milli>(total).count() / claims;
  // The earlier statement on the same rows (waiting ones keep their waits,
  // since none has passed).
  total = {};
  for (int i = 0; i < claims; ++i) {
    const auto t0 = Clock::now();
    auto sel = s.db().cached(kEarlierSelect);
    bool got = sel.step();
    total += Clock::now() - t0;
    if (!got) std::exit((std::fprintf(stderr, "the earlier select found nothing\n"), 1));
  }
  out.earlier_ms = std::chrono::duration<double, std::milli>(total).count() / claims;
  }
  fs::remove(path);
  fs::remove(fs::path(path.string() + "-wal"));
  fs::remove(fs::path(path.string() + "-shm"));
  return out;
}

bool print_plans(const fs::path& dir) {
  Spool s = spool::open(dir / "plans.sqlite3");
  bool ok = true;
  for (auto text : spool::claim_statement_texts()) {
    auto plan = s.db().prepare(std::string("EXPLAIN QUERY PLAN ") + std::string(text));
    std::printf("plan of: %.*s\n", static_cast<int>(text.size()), text.data());
    while (plan.step()) {
      std::string detail = plan.column_text(3);
      std::printf("  %s\n", detail.c_str());
      if (detail.find("TEMP B-TREE") != std::string::npos) ok = false;
    }
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int claims = 1000, big = 100000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--claims")) claims = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--big")) big = std::atoi(argv[i + 1]);
  }
  const fs::path dir = fs::temp_directory_path() / fmt::format("claim-bench-{}", ::getpid());
  fs::create_directories(dir);
  const bool plans_ok = print_plans(dir);
  bool within = true;
  std::printf("\n%-44s %12s %12s %7s %16s\n", "layout", "mean @100", "mean @big", "ratio", "earlier @big");
  for (Layout l : {Layout::AllDueFiveTiers, Layout::WaitingAheadOfOneDue, Layout::HalfWaitingAtTop}) {
    const Means small = measure(dir, l, 100, claims);
    const Means large = measure(dir, l, big, claims);
    const double ratio = large.claim_ms / small.claim_ms;
    if (ratio > 1.5) within = false;
    std::printf("%-44s %9.4f ms %9.4f ms %7.2f %13.4f ms\n", layout_name(l), small.claim_ms, large.claim_ms, ratio,
                large.earlier_ms);
  }
  fs::remove_all(dir);
  std::printf("\nclaim plans without a temporary B-tree: %s; every big-queue mean within 1.5x: %s\n",
              plans_ok ? "yes" : "NO", within ? "yes" : "NO");
  return plans_ok ? 0 : 1;
}
