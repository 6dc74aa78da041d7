// The AppState the benchmarks serve from: phone mode against a phone that is
// not there, a fresh spool in `dir` (created), fixed dashboard token.
#pragma once
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "api.h"
#include "app_state.h"
#include "config_runtime.h"
#include "spool.h"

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

}  // namespace quillfen::bench
