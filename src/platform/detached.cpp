#include "platform/detached.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace quillfen::detached {

namespace {

struct Tracker {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t running = 0;  // guarded by mutex
};

// Never destroyed: a detached thread may still finish after static
// destruction has begun.
Tracker& tracker() {
  static Tracker* t = new Tracker;
  return *t;
}

void finished() {
  Tracker& t = tracker();
  std::lock_guard l(t.mutex);
  if (--t.running == 0) t.idle.notify_all();
}

void run(const std::function<void()>& task) {
  try {
    task();
  } catch (...) {
  }
  finished();
}

}  // namespace

void spawn(std::function<void()> task) {
  Tracker& t = tracker();
  {
    std::lock_guard l(t.mutex);
    ++t.running;
  }
  auto shared = std::make_shared<std::function<void()>>(std::move(task));
  try {
    std::thread([shared] { run(*shared); }).detach();
  } catch (const std::system_error&) {
    run(*shared);
  }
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
