/*
 * Waits and background threads here end through stop tokens, and process signals are turned into a
 * request on the same kind of stop source. Runtime hands its one token to the tasks it spawns, so
 * a single request reaches them all, and join() then collects their threads. The signal part keeps
 * its state in file-level variables under one mutex, shared by a detached watcher thread and the
 * functions that set a target or handler. Signals must be installed before a StopOnSignal is
 * built, or its constructor throws.
 */
#include "platform/runtime.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "platform/error.h"
#include "platform/log.h"

namespace quillfen::runtime {

// Nothing notifies this private condition variable and the predicate stays false, so only the
// time-out or the stop token ends the wait. The final check tells the two apart.
bool sleep_for(const std::stop_token& stop, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  return !cv.wait_for(l, stop, d, [] { return false; }) && !stop.stop_requested();
}

// With a 100 ms period and a first tick at 0, a caller that returns at 350 gets a tick at once.
// Skipping then moves next_ to 400, while catching up leaves it at 200, so the following calls
// also fire without waiting.
bool Interval::tick(const std::stop_token& stop) {
  auto now = std::chrono::steady_clock::now();
  if (!next_) {
    next_ = now + period_;
    return !stop.stop_requested();
  }
  auto wait = *next_ - now;
  if (wait > std::chrono::steady_clock::duration::zero()) {
    // The cast truncates to whole milliseconds, so the extra one keeps the sleep from ending
    // before the tick is due.
    if (!sleep_for(stop, std::chrono::duration_cast<std::chrono::milliseconds>(wait) + std::chrono::milliseconds(1)))
      return false;
  }
  *next_ += period_;
  if (missed_ == Missed::catch_up) return !stop.stop_requested();
  now = std::chrono::steady_clock::now();
  while (*next_ <= now) *next_ += period_;
  return !stop.stop_requested();
}

BlockingPool::BlockingPool(size_t threads) {
  if (threads == 0) threads = std::max<size_t>(1, std::thread::hardware_concurrency());
  for (size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock l(mutex_);
          cv_.wait(l, [&] { return stopping_ || !jobs_.empty(); });
          // At shutdown only the work already running is waited for; what
          // is still queued is dropped (its future reports a broken promise).
          if (stopping_) return;
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        // A job that throws ends only itself (those of submit() carry
        // their failure to their future).
        try {
          // Runs with mutex_ released, so other workers can take jobs and a job can itself submit
          // more.
          job();
        } catch (...) {
        }
      }
    });
  }
}

BlockingPool::~BlockingPool() {
  {
    // Setting the flag under the mutex keeps a worker from missing the wake-up between testing its
    // condition and going to sleep.
    std::lock_guard l(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
  jobs_.clear();
}

void BlockingPool::post(std::function<void()> job) {
  {
    std::lock_guard l(mutex_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

Runtime::Runtime(size_t blocking_threads) : pool_(blocking_threads) {}

Runtime::~Runtime() { join(); }

void Runtime::spawn(std::string name, std::function<void(std::stop_token)> task) {
  auto token = stop_.get_token();
  std::jthread t([name = std::move(name), task = std::move(task), token](std::stop_token) {
    // Linux limits thread names to 15 characters plus the terminator and rejects longer ones,
    // hence the cut; the log lines keep the full name.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    // Whatever leaves the task ends its thread here, never the process:
    // not an exception of another kind, nor a log line that cannot be
    // written for want of memory.
    try {
      task(token);
    } catch (const std::exception& e) {
      try {
        log::error("quillfen", "task ended with an error", {{"task", name}, {"err", std::string(e.what())}});
      } catch (...) {
      }
    } catch (...) {
      try {
        log::error("quillfen", "task ended with an error", {{"task", name}, {"err", "unknown failure"}});
      } catch (...) {
      }
    }
  });
  std::lock_guard l(mutex_);
  tasks_.push_back(std::move(t));
}

void Runtime::wait_for_stop() {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  auto token = stop_.get_token();
  cv.wait(l, token, [] { return false; });
}

void Runtime::join() {
  stop_.request_stop();
  std::vector<std::jthread> tasks;
  {
    // The list is swapped out so that no lock is held while joining: a task still running may call
    // spawn(), which needs this mutex. A repeated join() finds the list empty.
    std::lock_guard l(mutex_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.joinable()) t.join();
  }
}

namespace {

// Guarded by g_signal_mutex.
std::mutex g_signal_mutex;
bool g_signals_installed = false;
std::optional<std::stop_source> g_signal_target;  // set while a StopOnSignal lives
int g_signal_fired = 0;
std::string g_install_failure;  // why install_stop_signals() failed, if it did
std::function<void()> g_hangup;   // set while a process asks to hear SIGHUP

void signal_watcher(sigset_t set) {
  int sig = 0;
  while (sigwait(&set, &sig) == 0) {
    std::unique_lock l(g_signal_mutex);
    if (sig == SIGHUP && g_hangup) {
      // The handler is copied and called unlocked, so it may call on_hangup() itself without
      // deadlock.
      auto handler = g_hangup;
      l.unlock();
      handler();
      continue;
    }
    if (!g_signal_target || sig == SIGHUP) {
      l.unlock();
      // _Exit flushes no stdio buffers and runs no exit handlers or static destructors, so pending
      // output is flushed first. SIGINT (2) gives status 130.
      std::fflush(nullptr);
      std::_Exit(128 + sig);
    }
    // Only the first signal is taken; the stop already under way decides.
    if (g_signal_fired == 0) {
      g_signal_fired = sig;
      // Stop callbacks registered on the source run here, on the watcher thread with
      // g_signal_mutex held, so they must not call fired() or on_hangup().
      g_signal_target->request_stop();
    }
  }
}

}  // namespace

void install_stop_signals() {
  std::lock_guard l(g_signal_mutex);
  if (g_signals_installed) return;
  g_install_failure = "install_stop_signals() never ran";
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    Error e = os_error("blocking SIGINT and SIGTERM", err);
    g_install_failure = e.what();
    throw e;
  }
  try {
    // Started after the mask is set, so the watcher inherits the blocked signals that sigwait
    // needs.
    std::thread(signal_watcher, set).detach();
  } catch (const std::system_error& cause) {
    // Without a watcher, blocked signals would stay pending unseen, so this thread takes them
    // again.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    Error e("starting the stop-signal watcher", cause);
    g_install_failure = e.what();
    throw e;
  }
  g_signals_installed = true;
}

bool stop_signals_installed() {
  std::lock_guard l(g_signal_mutex);
  return g_signals_installed;
}

StopOnSignal::StopOnSignal(std::stop_source source) {
  std::lock_guard l(g_signal_mutex);
  if (!g_signals_installed)
    throw Error(std::vector<std::string>{"the stop signals (SIGINT, SIGTERM) are not being watched",
                                         g_install_failure.empty() ? "install_stop_signals() never ran"
                                                                   : g_install_failure});
  // There is one target slot: a later StopOnSignal replaces the earlier target, and destroying
  // either empties it.
  g_signal_target = std::move(source);
  g_signal_fired = 0;
}

StopOnSignal::~StopOnSignal() {
  std::lock_guard l(g_signal_mutex);
  g_signal_target.reset();
}

void on_hangup(std::function<void()> handler) {
  std::lock_guard l(g_signal_mutex);
  g_hangup = std::move(handler);
}

int StopOnSignal::fired() const {
  std::lock_guard l(g_signal_mutex);
  return g_signal_fired;
}

}  // namespace quillfen::runtime
