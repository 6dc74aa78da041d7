// The live job table: one entry for every job being processed right now,
// with its phase, progress, compute lane and cancel flag.
//
// The worker inserts an entry when it takes a job and removes it when the
// job's processing has ended; pipeline steps, compute-lane waits and progress
// callbacks update it; the statistics snapshot reads the job in progress.
// Entries are keyed by the job id of the AppState copy that works for the job
// (negative for a job's provisional first pass); no entry is ever stored
// under key 0.
//
// Locking: one mutex over the whole map, held only for a lookup and a field
// update, an insertion, a removal or a copy; never while the spool's mutex is
// held and never across any other wait.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace quillfen {

// One running job. Phase, lane and lane-state labels are static texts (views
// of string literals): the frequent updates store a view and allocate
// nothing.
struct LiveJob {
  std::string episode_id;
  std::string title;
  std::chrono::steady_clock::time_point started;
  std::string_view lane = "io";            // "io", "cpu", "gpu" or "system"
  std::string_view lane_state = "running";  // "running" or "waiting"
  process::StopFlag cancel;                 // set at most once, never cleared
  std::string_view phase = "starting";
  std::int64_t job_id = 0;
  double progress = 0;  // of the current phase, 0 to 1
  // When the phase first became "transcribing": the estimate counts from
  // here, as the download before it says nothing about the engine's pace.
  std::optional<std::chrono::steady_clock::time_point> transcribing_since;
  // The first progress figure published while transcribing: the mark an
  // engine sets before its work starts. Only a figure past it is progress
  // the engine reported of its own.
  std::optional<double> transcribing_first_progress;
};

// A fresh entry as the worker creates it: now, lane "io" running, phase
// "starting", progress 0 and a new clear cancel flag.
LiveJob new_live_job(std::int64_t job_id, std::string episode_id, std::string title);

// A shared handle: copies share one table. Built empty; never null.
class LiveJobTable {
 public:
  LiveJobTable() : state_(std::make_shared<State>()) {}

  // Stores `job` under key `job.job_id` (ignored for 0), replacing an entry
  // already there (its cancel flag is released, not set).
  void insert(LiveJob job) const;
  // Removes and drops the entry; nothing when there is none.
  void remove(std::int64_t key) const;
  // Runs f(LiveJob&) on the entry under `key` with the mutex held; returns
  // whether there was one. `f` must not wait for anything.
  bool update(std::int64_t key, const std::function<void(LiveJob&)>& f) const;
  // A copy of the entry under `key`.
  std::optional<LiveJob> get(std::int64_t key) const;
  // The job in progress: a copy of the first entry, in ascending key order,
  // whose job_id is positive (first passes never show; with several jobs the
  // lowest id does).
  std::optional<LiveJob> in_progress() const;
  // A copy of every entry with its key, in ascending key order.
  std::vector<std::pair<std::int64_t, LiveJob>> entries() const;
  std::size_t size() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::map<std::int64_t, LiveJob> jobs;  // guarded by mutex
  };
  std::shared_ptr<State> state_;
};

}  // namespace quillfen
