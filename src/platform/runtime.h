// The little concurrency the daemon needs: named long-running tasks with a
// shared stop request, interruptible sleeps, a bounded pool for blocking
// work, a blocking queue and a broadcast channel that tells a slow receiver
// how many messages it lost.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace quillfen::runtime {

// Sleeps for `d` or until a stop is requested. Returns false when stopped.
bool sleep_for(const std::stop_token& stop, std::chrono::milliseconds d);

// Fixed-period ticks that do not drift: the first tick is immediate. After a
// delay, missed ticks are skipped (the next tick waits for the next multiple
// of the period) unless the interval catches up, firing them one after
// another.
class Interval {
 public:
  enum class Missed { skip, catch_up };
  explicit Interval(std::chrono::milliseconds period, Missed missed = Missed::skip)
      : period_(period), missed_(missed) {}
  // Waits for the next tick; false when stopped first.
  bool tick(const std::stop_token& stop);

 private:
  std::chrono::milliseconds period_;
  Missed missed_;
  std::optional<std::chrono::steady_clock::time_point> next_;
};

// A pool of worker threads for blocking work, sized to the processor count
// unless told otherwise. Jobs queue when every thread is busy. Destroying
// the pool waits for the jobs that are running and drops the queued ones.
class BlockingPool {
 public:
  explicit BlockingPool(size_t threads = 0);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  template <class F>
  auto submit(F&& f) -> std::future<decltype(f())> {
    using R = decltype(f());
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto fut = task->get_future();
    post([task] { (*task)(); });
    return fut;
  }
  size_t size() const { return threads_.size(); }

 private:
  void post(std::function<void()> job);
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  bool stopping_ = false;                   // guarded by mutex_
  std::vector<std::thread> threads_;
};

// Named long-running tasks sharing one stop source. Ctrl-C (after
// install_signal_handlers) requests stop; join() waits for every task.
class Runtime {
 public:
  explicit Runtime(size_t blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts `name` on its own thread. An exception escaping the task ends
  // only that task; it is logged under target "quillfen".
  void spawn(std::string name, std::function<void(std::stop_token)> task);
  void request_stop() { stop_.request_stop(); }
  bool stop_requested() const { return stop_.stop_requested(); }
  std::stop_token stop_token() const { return stop_.get_token(); }
  // Waits until stop is requested.
  void wait_for_stop();
  // Requests stop and joins every task.
  void join();
  BlockingPool& blocking() { return pool_; }

 private:
  std::stop_source stop_;
  std::mutex mutex_;
  std::vector<std::jthread> tasks_;  // guarded by mutex_
  BlockingPool pool_;
};

// The stop signals (SIGINT and SIGTERM). install_stop_signals() blocks them
// in the calling thread, so it must run before any other thread starts (every
// later thread inherits the mask), and starts one watcher thread that takes
// them with sigwait. While a StopOnSignal is alive, the first signal requests
// stop on its source and later ones are ignored; with none alive, a signal
// ends the process at once with status 128 + the signal's number, so Ctrl-C
// works in every command that does not watch a stop token. Throws Error when
// the mask or the watcher cannot be set up.
void install_stop_signals();
// Whether install_stop_signals() succeeded in this process.
bool stop_signals_installed();

// SIGHUP is watched with them: while a handler is set, each SIGHUP calls it
// on the watcher thread; without one it ends the process like a stop signal
// nobody watches (128 + 1). An empty function clears the handler.
void on_hangup(std::function<void()> handler);

class StopOnSignal {
 public:
  // Throws Error when the signals are not being watched (install failed or
  // never ran): a daemon that could not be stopped must not start serving.
  explicit StopOnSignal(std::stop_source source);
  ~StopOnSignal();
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;
  // The signal that fired, or 0.
  int fired() const;
};

// A multi-producer queue. pop() waits until an item arrives or stop.
template <class T>
class Queue {
 public:
  void push(T v) {
    {
      std::lock_guard l(m_);
      q_.push_back(std::move(v));
    }
    cv_.notify_one();
  }
  std::optional<T> try_pop() {
    std::lock_guard l(m_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  std::optional<T> pop(const std::stop_token& stop, std::chrono::milliseconds timeout = std::chrono::hours(24 * 365)) {
    std::unique_lock l(m_);
    if (!cv_.wait_for(l, stop, timeout, [&] { return !q_.empty(); })) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  size_t size() const {
    std::lock_guard l(m_);
    return q_.size();
  }

 private:
  mutable std::mutex m_;
  std::condition_variable_any cv_;
  std::deque<T> q_;
};

// A receiver that fell behind the channel's capacity learns how many
// messages it lost and then reads the oldest message still kept.
struct Lagged {
  uint64_t missed;
};

template <class T>
class Broadcast : public std::enable_shared_from_this<Broadcast<T>> {
 public:
  class Receiver;
  static std::shared_ptr<Broadcast> create(size_t capacity) {
    return std::shared_ptr<Broadcast>(new Broadcast(capacity));
  }

  // Returns the number of receivers that existed when it was sent.
  size_t send(T v) {
    size_t n;
    {
      std::lock_guard l(m_);
      buf_.push_back(std::move(v));
      ++next_seq_;
      if (buf_.size() > capacity_) buf_.pop_front();
      n = receivers_;
    }
    cv_.notify_all();
    return n;
  }
  Receiver subscribe() {
    std::lock_guard l(m_);
    ++receivers_;
    return Receiver(this->shared_from_this(), next_seq_);
  }
  size_t receiver_count() const {
    std::lock_guard l(m_);
    return receivers_;
  }

  class Receiver {
   public:
    Receiver(Receiver&& o) noexcept : ch_(std::move(o.ch_)), pos_(o.pos_) {}
    Receiver& operator=(Receiver&&) = delete;
    Receiver(const Receiver&) = delete;
    ~Receiver() {
      if (ch_) {
        std::lock_guard l(ch_->m_);
        --ch_->receivers_;
      }
    }
    using Result = std::variant<T, Lagged>;
    // Waits for the next message; nullopt on stop or timeout.
    std::optional<Result> recv(const std::stop_token& stop,
                               std::chrono::milliseconds timeout = std::chrono::hours(24 * 365)) {
      std::unique_lock l(ch_->m_);
      if (!ch_->cv_.wait_for(l, stop, timeout, [&] { return pos_ < ch_->next_seq_; })) return std::nullopt;
      return take_locked();
    }
    std::optional<Result> try_recv() {
      std::lock_guard l(ch_->m_);
      if (pos_ >= ch_->next_seq_) return std::nullopt;
      return take_locked();
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<Broadcast> ch, uint64_t pos) : ch_(std::move(ch)), pos_(pos) {}
    Result take_locked() {
      uint64_t oldest = ch_->next_seq_ - ch_->buf_.size();
      if (pos_ < oldest) {
        uint64_t missed = oldest - pos_;
        pos_ = oldest;
        return Lagged{missed};
      }
      T v = ch_->buf_[pos_ - oldest];
      ++pos_;
      return v;
    }
    std::shared_ptr<Broadcast> ch_;
    uint64_t pos_;
  };

 private:
  explicit Broadcast(size_t capacity) : capacity_(capacity) {}
  mutable std::mutex m_;
  std::condition_variable_any cv_;
  size_t capacity_;
  std::deque<T> buf_;      // guarded by m_
  uint64_t next_seq_ = 0;  // guarded by m_
  size_t receivers_ = 0;   // guarded by m_
};

}  // namespace quillfen::runtime
