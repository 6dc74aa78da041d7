// The cost of one spool::claim_next_job as the queue grows. For each layout
// the queue is built at 100 and at 100,000 jobs; 5,000 claims of each are
// timed, taking turns between the two queues (each claimed job put back
// outside the timing), and the two means are printed with their ratio, the
// 100-job mean being the reference the large queue must stay within 1.5
// times of. A claim's cost is its own time plus its share of the log
// checkpoints, charged by the write-ahead log frames it wrote (see
// WalCounter). Beside them: the ratio of the medians of the own times, and
// the claim's earlier statement (one SELECT over coalesce(not_before, 0))
// timed on the same files. Also prints every claim statement's query plan and fails when
// one sorts in a temporary B-tree.
//
//   claim_bench [--claims N] [--big N]
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "spool.h"
#include "timing.h"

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

struct Side {
  std::vector<double> claim_ms;
  std::vector<double> earlier_ms;
  double frames_per_claim = 0;
  double checkpoint_ms = 0;
  std::int64_t checkpoint_frames = 0;
};

// Counts the write-ahead log frames each commit adds. Setting a hook
// replaces SQLite's own, which checkpoints inside the commit that takes the
// log to 1,000 frames; here that checkpoint runs right after the claim or
// put-back whose commit asked for it, timed on its own, so that each claim
// is charged its share of the checkpoints by the frames it wrote instead of
// whichever claim happened to cross the line paying for all of them.
struct WalCounter {
  int last = 0;
  bool in_claim = false;
  bool checkpoint_due = false;
  std::int64_t claim_frames = 0;
  std::int64_t claims = 0;

  static int hook(void* self, sqlite3*, const char*, int frames) {
    auto& c = *static_cast<WalCounter*>(self);
    const int added = frames > c.last ? frames - c.last : frames;
    c.last = frames;
    if (c.in_claim) c.claim_frames += added;
    if (frames >= 1000) c.checkpoint_due = true;
    return SQLITE_OK;
  }
};

struct Queue {
  fs::path path;
  Spool spool;
  Side side;
  WalCounter wal;
};

void checkpoint_if_due(Queue& q) {
  if (!q.wal.checkpoint_due) return;
  q.wal.checkpoint_due = false;
  int copied = 0;
  const auto t0 = Clock::now();
  sqlite3_wal_checkpoint_v2(q.spool.db().raw(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, &copied);
  q.side.checkpoint_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  q.side.checkpoint_frames += copied;
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

fs::path queue_path(const fs::path& dir, Layout layout, int n) {
  return dir / fmt::format("claim-{}-{}.sqlite3", static_cast<int>(layout), n);
}

void remove_queue(const fs::path& path) {
  fs::remove(path);
  fs::remove(fs::path(path.string() + "-wal"));
  fs::remove(fs::path(path.string() + "-shm"));
}

void claim_and_put_back(Queue& q, bool timed) {
  q.wal.in_claim = timed;
  const auto t0 = Clock::now();
  auto job = spool::claim_next_job(q.spool);
  const auto t1 = Clock::now();
  q.wal.in_claim = false;
  if (timed) ++q.wal.claims;
  if (!job) std::exit((std::fprintf(stderr, "nothing to claim\n"), 1));
  if (timed) q.side.claim_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  checkpoint_if_due(q);
  auto put = q.spool.db().cached(kPutBack);
  put.bind(1, job->id);
  put.run();
  checkpoint_if_due(q);
}

void earlier_select(Queue& q) {
  const auto t0 = Clock::now();
  auto sel = q.spool.db().cached(kEarlierSelect);
  const bool got = sel.step();
  const auto t1 = Clock::now();
  if (!got) std::exit((std::fprintf(stderr, "the earlier select found nothing\n"), 1));
  q.side.earlier_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
}

// Both queues are built, then claimed from in turns (the one that goes
// first alternating), so that whatever else the machine does at a moment
// falls on both alike.
std::pair<Side, Side> measure(const fs::path& dir, Layout layout, int small_n, int big_n, int claims) {
  std::vector<std::unique_ptr<Queue>> queues;
  for (int n : {small_n, big_n}) {
    const fs::path path = queue_path(dir, layout, n);
    remove_queue(path);
    queues.push_back(std::unique_ptr<Queue>(new Queue{path, spool::open(path), {}, {}}));
    sqlite3_wal_hook(queues.back()->spool.db().raw(), &WalCounter::hook, &queues.back()->wal);
    fill(queues.back()->spool, layout, n);
    queues.back()->spool.db().exec("ANALYZE");
  }
  // Warm the cache and the statement cache.
  for (int i = 0; i < 10; ++i)
    for (auto& q : queues) claim_and_put_back(*q, false);
  for (int i = 0; i < claims; ++i) {
    claim_and_put_back(*queues[static_cast<size_t>(i % 2)], true);
    claim_and_put_back(*queues[static_cast<size_t>(1 - i % 2)], true);
  }
  // The earlier statement on the same rows (waiting ones keep their waits,
  // since none has passed); fewer rounds, as it walks every waiting job.
  for (int i = 0; i < std::min(claims, 200); ++i) {
    earlier_select(*queues[static_cast<size_t>(i % 2)]);
    earlier_select(*queues[static_cast<size_t>(1 - i % 2)]);
  }
  for (auto& q : queues) q->side.frames_per_claim = static_cast<double>(q->wal.claim_frames) / q->wal.claims;
  std::pair<Side, Side> out{std::move(queues[0]->side), std::move(queues[1]->side)};
  for (auto& q : queues) {
    const fs::path path = q->path;
    q.reset();
    remove_queue(path);
  }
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
  int claims = 5000, big = 100000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--claims")) claims = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--big")) big = std::atoi(argv[i + 1]);
  }
  const fs::path dir = fs::temp_directory_path() / fmt::format("claim-bench-{}", ::getpid());
  fs::create_directories(dir);
  const bool plans_ok = print_plans(dir);
  bool within = true;
  std::printf("\nms per claim at %d queued (big) and at 100 queued (the reference), the two queues claimed from in"
              " turns:\n"
              "  own: the claim itself, log checkpoints run outside it; frames: write-ahead log frames per claim;\n"
              "  with share: own + frames x the checkpoint cost per frame measured in this run over both queues\n",
              big);
  std::printf("%-42s %9s %9s %11s %8s %10s %10s %7s %9s %12s %12s\n", "layout", "own big", "own 100", "frames",
              "ckpt/fr", "share big", "share 100", "ratio", "median r", "earlier big", "earlier 100");
  for (Layout l : {Layout::AllDueFiveTiers, Layout::WaitingAheadOfOneDue, Layout::HalfWaitingAtTop}) {
    const auto [small, large] = measure(dir, l, 100, big, claims);
    const double frames = static_cast<double>(small.checkpoint_frames + large.checkpoint_frames);
    const double per_frame = frames > 0 ? (small.checkpoint_ms + large.checkpoint_ms) / frames : 0;
    const double with_big = mean(large.claim_ms) + large.frames_per_claim * per_frame;
    const double with_small = mean(small.claim_ms) + small.frames_per_claim * per_frame;
    const double ratio = with_big / with_small;
    if (ratio > 1.5) within = false;
    std::printf("%-42s %9.4f %9.4f %5.1f/%5.1f %8.4f %10.4f %10.4f %7.2f %9.2f %12.4f %12.4f\n", layout_name(l),
                mean(large.claim_ms), mean(small.claim_ms), large.frames_per_claim, small.frames_per_claim, per_frame,
                with_big, with_small, ratio,
                quillfen::bench::median(large.claim_ms) / quillfen::bench::median(small.claim_ms),
                mean(large.earlier_ms), mean(small.earlier_ms));
  }
  fs::remove_all(dir);
  std::printf("\nclaim plans without a temporary B-tree: %s; every big-queue mean within 1.5x: %s\n",
              plans_ok ? "yes" : "NO", within ? "yes" : "NO");
  return plans_ok ? 0 : 1;
}
