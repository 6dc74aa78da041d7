/*
 * Keeps the running jobs in a mutex-guarded map shared by all copies of a table handle. Readers
 * receive copies, so they hold no reference into the map once the lock is released; changes to a
 * stored entry go through a callback that runs under the lock.
 */
#include "live_jobs.h"

namespace quillfen {

LiveJob new_live_job(std::int64_t job_id, std::string episode_id, std::string title) {
  LiveJob job;
  job.episode_id = std::move(episode_id);
  job.title = std::move(title);
  job.started = std::chrono::steady_clock::now();
  job.cancel = process::make_stop_flag();
  job.job_id = job_id;
  return job;
}

void LiveJobTable::insert(LiveJob job) const {
  if (job.job_id == 0) return;
  std::lock_guard l(state_->mutex);
  // Read before the job is moved into the map.
  const std::int64_t key = job.job_id;
  state_->jobs.insert_or_assign(key, std::move(job));
}

void LiveJobTable::remove(std::int64_t key) const {
  // The entry is destroyed after the mutex is released.
  std::optional<LiveJob> gone;
  std::lock_guard l(state_->mutex);
  auto it = state_->jobs.find(key);
  if (it == state_->jobs.end()) return;
  gone = std::move(it->second);
  state_->jobs.erase(it);
}

// The mutex is not recursive, so `f` must not call back into the same table: it would deadlock.
bool LiveJobTable::update(std::int64_t key, const std::function<void(LiveJob&)>& f) const {
  std::lock_guard l(state_->mutex);
  auto it = state_->jobs.find(key);
  if (it == state_->jobs.end()) return false;
  f(it->second);
  return true;
}

std::optional<LiveJob> LiveJobTable::get(std::int64_t key) const {
  std::lock_guard l(state_->mutex);
  auto it = state_->jobs.find(key);
  if (it == state_->jobs.end()) return std::nullopt;
  return it->second;
}

std::optional<LiveJob> LiveJobTable::in_progress() const {
  std::lock_guard l(state_->mutex);
  // Starts past key 0, which skips the negative keys of first passes. With keys -7, 3 and 5, the
  // entry under 3 is looked at first.
  for (auto it = state_->jobs.upper_bound(0); it != state_->jobs.end(); ++it) {
    if (it->second.job_id > 0) return it->second;
  }
  return std::nullopt;
}

std::vector<std::pair<std::int64_t, LiveJob>> LiveJobTable::entries() const {
  std::lock_guard l(state_->mutex);
  return {state_->jobs.begin(), state_->jobs.end()};
}

std::size_t LiveJobTable::size() const {
  std::lock_guard l(state_->mutex);
  return state_->jobs.size();
}

}  // namespace quillfen
