// The application state: what the command arms, the background tasks and the
// request handlers share. The start sequence (main::build_app_state) builds
// it once per process; every task and every request then works on its own
// copy. Copies are cheap and share every part (each member but
// `current_job_id` is a shared handle), so a change through one copy is seen
// by all.
//
// Adding a member: put it in the place its comment below reserves, make it a
// shared handle (std::shared_ptr, or a type that is one inside), and build it
// at its step in main::build_app_state.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "compute.h"
#include "config_runtime.h"
#include "events.h"
#include "live_jobs.h"
#include "proxy/state.h"
#include "spool.h"
#include "stats.h"
#include "tavro_status.h"
#include "unlock.h"
#include "webhook.h"

namespace quillfen {

// The results whose delivery keeps failing, by job id: a run of failed sends
// is logged once when it begins and once when a send goes through, and its
// lines keep naming the attempt that made the result.
struct FailingDeliveries {
  struct Run {
    std::int64_t attempt = 0;
    std::int64_t failures = 0;
    std::chrono::steady_clock::time_point since;
  };
  std::mutex mutex;
  std::map<std::int64_t, Run> runs;  // guarded by mutex
};

struct AppState {
  // The job a copy works for; set only in the copies the worker makes for a
  // job (a job's provisional first pass carries the negated id).
  std::optional<std::int64_t> current_job_id;

  // The runtime configuration. Constant after start but for its own atomic
  // flags and locked members.
  std::shared_ptr<config::Config> config;

  // The host record and the work-storage check, each a cell of its own that
  // a sampler thread refreshes (stats.h). Never null once built.
  stats::SharedHost host;
  stats::SharedStorage storage;

  // The compute-lane slot counters (a shared handle).
  compute::LaneTable lanes;

  // Whether the account has at least one registered device. Written only by
  // main::device_presence_task (account mode); false until its first reply.
  std::shared_ptr<std::atomic<bool>> has_device;

  // The job spool behind its mutex; lock it for one spool operation only.
  SharedSpool spool;

  // The webhooks read at start, with their shared client; null: none.
  std::shared_ptr<const webhook::Webhooks> webhooks;

  // The running jobs' live entries (a shared handle, never null).
  LiveJobTable live_jobs;

  // The sending end of the event bus (capacity 64).
  events::Sender events;

  // The dashboard's CSRF token for this process (64 lower-case hex digits),
  // never written anywhere.
  std::shared_ptr<const std::string> csrf_token;

  // The dashboard access token (main::dashboard_token), read once at start.
  // An empty token matches no request.
  std::shared_ptr<const std::string> dashboard_token;

  // The sign-in attempt table (a shared handle).
  unlock::UnlockAttempts unlock_attempts;

  // Unix milliseconds of the last POST /lock (from settings.json at start);
  // session cookies issued until then are invalid. Never null.
  std::shared_ptr<std::atomic<std::int64_t>> sessions_revoked_at = std::make_shared<std::atomic<std::int64_t>>(0);

  // What was last reported to the account per episode (a shared handle,
  // never null).
  tavro_status::StatusMemory status_reports;

  // Whether the worker's last attempt to claim a job failed: a run of
  // failures is logged once, at its first.
  std::shared_ptr<std::atomic<bool>> claim_failing = std::make_shared<std::atomic<bool>>(false);

  // The delivery passes' runs of failed sends. Never null.
  std::shared_ptr<FailingDeliveries> failing_deliveries = std::make_shared<FailingDeliveries>();

  // The audio proxy's memo, lock table and fill threads. Never null.
  std::shared_ptr<proxy::State> proxy = std::make_shared<proxy::State>();
};

}  // namespace quillfen
