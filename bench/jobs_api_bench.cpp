// GET /api/jobs and GET /api/activity through the whole dashboard router
// (security headers, Host checks, token guard, routing, the handler and its
// spool read) on a spool of 100,000 jobs, beside the same requests on a
// spool of 100 jobs in the same run. The answers are capped (100 jobs, 200
// entries), so the large spool should cost no more than the small one.
//
//   jobs_api_bench [--jobs N] [--rounds R]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "activity.h"
#include "api.h"
#include "bench_state.h"
#include "spool.h"
#include "timing.h"

namespace {

using namespace quillfen;

// `jobs` jobs with distinct update times and 500 activity entries (the
// log's own cap).
void fill(AppState& state, int jobs) {
  state.spool.with([&](Spool& s) {
    auto& db = s.db();
    db.exec("BEGIN");
    auto insert = db.prepare(
        "INSERT INTO jobs(episode_id, title, state, progress, attempts, updated_at) VALUES (?1, ?2, ?3, 0, 1, ?4)");
    static constexpr const char* kStates[] = {"queued", "done", "failed", "pending"};
    for (int i = 0; i < jobs; ++i) {
      insert.reset();
      insert.bind_all(fmt::format("ep-{}", i), fmt::format("Episode {}", i), kStates[i % 4],
                      static_cast<std::int64_t>(1'700'000'000 + i));
      insert.run();
    }
    auto entry = db.prepare(
        "INSERT INTO activity(at, kind, episode_id, title, detail, count) VALUES (?1, 'queued', ?2, ?3, NULL, 1)");
    for (int i = 0; i < 500; ++i) {
      entry.reset();
      entry.bind_all(static_cast<std::int64_t>(1'700'000'000 + i), fmt::format("ep-{}", i),
                     fmt::format("Episode {}", i));
      entry.run();
    }
    db.exec("COMMIT");
    return 0;
  });
}

}  // namespace

int main(int argc, char** argv) {
  int jobs = 100'000, rounds = 400;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--jobs")) jobs = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
  }
  const auto base = std::filesystem::temp_directory_path() / fmt::format("jobs-api-bench-{}", ::getpid());
  AppState small = bench::bench_state(base / "small");
  fill(small, 100);
  AppState large = bench::bench_state(base / "large");
  fill(large, jobs);
  http::Router small_router = api::build_router(small, "127.0.0.1");
  http::Router large_router = api::build_router(large, "127.0.0.1");

  int status = 0;
  for (const char* path : {"/api/jobs", "/api/activity"}) {
    std::size_t small_bytes = 0, large_bytes = 0;
    // Warm both (statement caches, page cache), then measure in turns.
    bench::median_get_seconds(small_router, path, rounds / 10 + 1, small_bytes);
    bench::median_get_seconds(large_router, path, rounds / 10 + 1, large_bytes);
    const double ours = bench::median_get_seconds(large_router, path, rounds, large_bytes);
    const double reference = bench::median_get_seconds(small_router, path, rounds, small_bytes);
    const double ratio = ours / reference;
    std::printf("%-14s %d jobs: %8.1f us  (%zu bytes)   100 jobs: %8.1f us  (%zu bytes)   ratio %.2f%s\n", path,
                jobs, ours * 1e6, large_bytes, reference * 1e6, small_bytes, ratio, ratio <= 1.3 ? "" : "  OVER 1.3");
    if (ratio > 1.3) status = 1;
  }
  std::filesystem::remove_all(base);
  return status;
}
