// Reads the statistics' spool figures on a spool with 100 recent events and
// on the same spool grown by 100,000 events older than seven days and
// 10,000 processing-stage rows. The all-time figures come from the rollup
// rows and the windows read recent events by time, so the grown spool should
// cost about the same. Prints both times and their ratio.
//
//   stats_bench [--rounds R]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "spool.h"
#include "stats.h"

namespace {

using Clock = std::chrono::steady_clock;
using quillfen::SharedSpool;
using quillfen::Spool;
namespace spool = quillfen::spool;

void add_recent(Spool& s) {
  for (int i = 0; i < 100; ++i)
    spool::insert_stats_event(s, spool::kTranscribedEvent, fmt::format("recent-{}", i), "Recent", 30, 2, 1, 3, 5, 1);
}

void add_history(Spool& s) {
  auto& db = s.db();
  db.exec("BEGIN");
  db.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
      "INSERT INTO stats_events (at, kind, episode_id, title, audio_minutes, processing_minutes, transcripts) "
      "SELECT CAST(strftime('%s','now') AS INTEGER) - 8 * 86400 - i, "
      "CASE WHEN i % 10 = 0 THEN 'failed' ELSE 'transcribed' END, 'old-' || i, 'Old', 40, 3, 1 FROM n");
  db.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
      "INSERT INTO processing_stages (job_id, stage, provider, model, params, usage) "
      "SELECT i, CASE i % 3 WHEN 0 THEN 'transcription' WHEN 1 THEN 'classification' ELSE 'diarization' END, "
      "'groq', 'm', '{}', "
      "'{\"inputTokens\":10,\"outputTokens\":5,\"audioSeconds\":1.5,\"requests\":1,\"latencyMs\":20,"
      "\"estimatedCostUsd\":0.001}' FROM n");
  db.exec("COMMIT");
}

double per_call_us(const SharedSpool& shared, int rounds) {
  quillfen::stats::SpoolFigures sink;
  for (int i = 0; i < 10; ++i) sink = quillfen::stats::spool_figures(shared);  // warm the page cache
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) sink = quillfen::stats::spool_figures(shared);
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
  if (sink.day.episodes_processed != 100) {
    std::fprintf(stderr, "unexpected 24-hour count %lld\n", static_cast<long long>(sink.day.episodes_processed));
    std::exit(1);
  }
  return us;
}

}  // namespace

namespace stats = quillfen::stats;

int main(int argc, char** argv) {
  int rounds = 2000;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));

  const auto dir = std::filesystem::temp_directory_path() / fmt::format("stats_bench_{}", ::getpid());
  std::filesystem::create_directories(dir);
  const auto small_path = dir / "small.sqlite3";
  const auto grown_path = dir / "grown.sqlite3";
  {
    SharedSpool small(spool::open(small_path));
    small.with(add_recent);
    SharedSpool grown(spool::open(grown_path));
    grown.with(add_recent);
    grown.with(add_history);

    const double ref = per_call_us(small, rounds);
    const double ours = per_call_us(grown, rounds);
    std::printf("spool_figures, 100 recent events:                      %9.1f us/call (reference)\n", ref);
    std::printf("spool_figures, + 100,000 old events, 10,000 stage rows: %9.1f us/call\n", ours);
    std::printf("ratio grown / reference: %.2f (limit 1.50)\n", ours / ref);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
