#include "platform/detached.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace quillfen::detached {

namespace {

struct Tracker {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t running = 0;  // guarded by mutex
  std::stop_source stop;    // guarded by mutex; replaced by stop_all()
};

// Never destroyed: a detached thread may still finish after static
// destruction has begun.
Tracker& tracker() {
  static Tracker* t = new Tracker;
  return *t;
}

using Task = std::unique_ptr<std::function<void()>>;

void finished() {
  Tracker& t = tracker();
  std::lock_guard l(t.mutex);
  if (--t.running == 0) t.idle.notify_all();
}

// The task and everything it captured are gone before it counts as done.
void run(Task task) {
  try {
    (*task)();
  } catch (...) {
  }
  task.reset();
  finished();
}

// Counts `task` and starts its thread. When none can be started, the task
// runs here (`fallback`) or is dropped and the failure thrown.
void start(Task task, bool fallback) {
  {
    Tracker& t = tracker();
    std::lock_guard l(t.mutex);
    ++t.running;
  }
  std::function<void()>* raw = task.get();
  try {
    // The thread owns the task from its first instruction; until the
    // constructor returns, `task` still does, so a refused thread leaks
    // nothing.
    std::thread([raw] { run(Task(raw)); }).detach();
    (void)task.release();
  } catch (const std::system_error&) {
    if (fallback) return run(std::move(task));
    task.reset();
    finished();
    throw;
  }
}

}  // namespace

void spawn(std::function<void()> task) {
  start(std::make_unique<std::function<void()>>(std::move(task)), true);
}

void spawn_stoppable(std::function<void(std::stop_token)> task) {
  std::stop_token token;
  {
    Tracker& t = tracker();
    std::lock_guard l(t.mutex);
    token = t.stop.get_token();
  }
  start(std::make_unique<std::function<void()>>([task = std::move(task), token] { task(token); }), false);
}

void stop_all() {
  std::stop_source current;
  {
    Tracker& t = tracker();
    std::lock_guard l(t.mutex);
    current = std::exchange(t.stop, std::stop_source());
  }
  // Outside the lock: the tasks' stop callbacks run here.
  current.request_stop();
}

bool wait_idle(std::chrono::milliseconds limit) {
  Tracker& t = tracker();
  std::unique_lock l(t.mutex);
  return t.idle.wait_for(l, limit, [&] { return t.running == 0; });
}

std::size_t running() {
  Tracker& t = tracker();
  std::lock_guard l(t.mutex);
  return t.running;
}

}  // namespace quillfen::detached
