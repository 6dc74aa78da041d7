// GET /api/episodes?limit=200 through the whole dashboard router on a spool
// of 100,000 done jobs, each with a processing stage and a "transcribed"
// statistics event, and the activity log full of their deliveries, beside
// the same page of a spool of 1,000 such jobs in the same run. The page
// walks the index by update time, sums each row's cost and latest event
// through their indexes and reads the bounded activity log once, so the
// large spool should cost at most 1.5 times the small one.
//
//   episodes_bench [--jobs N] [--rounds R]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "api.h"
#include "bench_state.h"
#include "spool.h"
#include "timing.h"

namespace {

using namespace quillfen;

constexpr double kAllowed = 1.5;
constexpr const char* kPath = "/api/episodes?limit=200";

void fill(AppState& state, int jobs) {
  state.spool.with([&](Spool& s) {
    auto& db = s.db();
    db.exec("BEGIN");
    auto job = db.prepare(
        "INSERT INTO jobs(episode_id, title, state, progress, attempts, audio_seconds, classifier_version, "
        "updated_at) VALUES (?1, ?2, 'done', 1, 1, ?3, 'v3', ?4)");
    auto stage = db.prepare(
        "INSERT INTO processing_stages(job_id, stage, provider, model, params, usage) VALUES (?1, 'transcription', "
        "'local', 'parakeet', '{}', ?2)");
    auto event = db.prepare(
        "INSERT INTO stats_events(at, kind, episode_id, title, audio_minutes) VALUES (?1, 'transcribed', ?2, ?3, 30)");
    for (int i = 0; i < jobs; ++i) {
      const std::string episode = fmt::format("ep-{}", i);
      const std::string title = fmt::format("Episode {}", i);
      const std::int64_t at = 1'700'000'000 + i;
      job.reset();
      job.bind_all(episode, title, 1800.0 + i % 60, at);
      job.run();
      stage.reset();
      stage.bind_all(db.last_insert_rowid(),
                     fmt::format(R"({{"inputTokens":0,"outputTokens":0,"audioSeconds":1800,"requests":1,)"
                                 R"("latencyMs":10,"estimatedCostUsd":{}}})",
                                 0.01 * (i % 7)));
      stage.run();
      event.reset();
      event.bind_all(at, episode, title);
      event.run();
    }
    // The activity log full (it keeps 500 rows), each row the delivery of a
    // job on the page, as the page reads them for its delivery times.
    auto written = db.prepare(
        "INSERT INTO activity(at, kind, episode_id, title, detail, count) VALUES (?1, 'written', ?2, ?3, '1 cues', 1)");
    for (int i = std::max(0, jobs - 500); i < jobs; ++i) {
      written.reset();
      written.bind_all(std::int64_t{1'700'000'020} + i, fmt::format("ep-{}", i), fmt::format("Episode {}", i));
      written.run();
    }
    db.exec("COMMIT");
    return 0;
  });
}

}  // namespace

int main(int argc, char** argv) {
  int jobs = 100'000, rounds = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--jobs")) jobs = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
  }
  const auto base = std::filesystem::temp_directory_path() / fmt::format("episodes-bench-{}", ::getpid());
  AppState small = bench::bench_state(base / "small");
  fill(small, 1'000);
  AppState large = bench::bench_state(base / "large");
  fill(large, jobs);
  http::Router small_router = api::build_router(small, "127.0.0.1");
  http::Router large_router = api::build_router(large, "127.0.0.1");

  std::size_t small_bytes = 0, large_bytes = 0;
  // Warm both (statement caches, page cache), then measure in turns.
  bench::median_get_seconds(small_router, kPath, rounds / 10 + 1, small_bytes);
  bench::median_get_seconds(large_router, kPath, rounds / 10 + 1, large_bytes);
  const double ours = bench::median_get_seconds(large_router, kPath, rounds, large_bytes);
  const double reference = bench::median_get_seconds(small_router, kPath, rounds, small_bytes);
  const double ratio = ours / reference;
  std::printf("%s  %d jobs: %8.1f us  (%zu bytes)   1000 jobs: %8.1f us  (%zu bytes)   ratio %.2f%s\n", kPath, jobs,
              ours * 1e6, large_bytes, reference * 1e6, small_bytes, ratio,
              ratio <= kAllowed ? "" : fmt::format("  OVER {}", kAllowed).c_str());
  std::filesystem::remove_all(base);
  return ratio <= kAllowed ? 0 : 1;
}
