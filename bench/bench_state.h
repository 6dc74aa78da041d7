// The AppState the benchmarks serve from: phone mode against a phone that is
// not there, a fresh spool in `dir` (created), fixed dashboard token.
#pragma once
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api.h"
#include "app_state.h"
#include "config_runtime.h"
#include "spool.h"
#include "timing.h"

namespace quillfen::bench {

// The state over the configuration `load` gives, with its spool in
// `spool_dir` (which exists).
inline AppState bench_state(const config::LoadOptions& load, const std::filesystem::path& spool_dir) {
  return AppState{
      .current_job_id = std::nullopt,
      .config = config::Config::load(load),
      .host = std::make_shared<stats::HostCell>(),
      .storage = std::make_shared<stats::StorageCell>(),
      .lanes = {},
      .has_device = std::make_shared<std::atomic<bool>>(false),
      .spool = SharedSpool(spool::open(spool::spool_path(spool_dir))),
      .webhooks = nullptr,
      .live_jobs = LiveJobTable(),
      .events = events::new_bus(),
      .csrf_token = std::make_shared<const std::string>(api::new_csrf_token()),
      .dashboard_token = std::make_shared<const std::string>("token"),
      .unlock_attempts = {},
      .sessions_revoked_at = std::make_shared<std::atomic<std::int64_t>>(0),
      .status_reports = tavro_status::StatusMemory(),
  };
}

inline AppState bench_state(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  ::setenv("ZADODIZEV_DATA_DIR", dir.c_str(), 1);
  ::setenv("QUILLFEN_DEVICE_TOKEN", "t", 1);
  config::LoadOptions load;
  load.device = "http://127.0.0.1:9";
  load.listen = "127.0.0.1:0";
  return bench_state(load, dir);
}

// Median seconds of one GET of `path` through `router` with a loopback
// Host, over `rounds` requests; `bytes` is the last answer's size. An answer
// other than 200 ends the benchmark.
inline double median_get_seconds(http::Router& router, const char* path, int rounds, std::size_t& bytes) {
  std::vector<double> runs;
  for (int i = 0; i < rounds; ++i) {
    http::Request req(http::Method::Get, path, {{"Host", "127.0.0.1:7788"}});
    const auto t0 = std::chrono::steady_clock::now();
    http::Response res = router.handle(req);
    runs.push_back(seconds_since(t0));
    if (res.status != 200) {
      std::fprintf(stderr, "%s answered %d: %s\n", path, res.status, res.body.c_str());
      std::exit(1);
    }
    bytes = res.body.size();
  }
  return median(runs);
}

}  // namespace quillfen::bench
