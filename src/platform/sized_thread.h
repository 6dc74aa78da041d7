// Threads whose stack is sized to their work. std::thread takes the
// process's default (8 MiB on Linux), which reserves address space that a
// pool of a hundred threads does not use but an address-space limit counts;
// a thread that serves requests, reads a feed or relays audio runs only our
// own bounded code (the JSON reader's and the XML reader's nesting limits
// keep their depth small) and gets kWorkStack. Threads that run an engine or
// another library's deep code keep std::thread's default.
#pragma once
#include <pthread.h>

#include <cstddef>
#include <functional>
#include <stop_token>

namespace quillfen::threads {

// Enough for the deepest input a server, fill or feed thread accepts (JSON at
// the reader's nesting limit, XML at 512 levels), with SQLite, curl and TLS
// beneath it; tests run those inputs on threads of this size.
inline constexpr std::size_t kWorkStack = 1024 * 1024;

// Like std::thread, with a stack of a given size. Starting throws
// std::system_error when the system refuses the thread (as std::thread
// does). The function must not throw: an exception leaving it ends the
// process, as with std::thread. Destroying a joinable thread ends the
// process too, unless it was made with `join_on_destroy`.
class SizedThread {
 public:
  SizedThread() noexcept = default;
  SizedThread(std::size_t stack_bytes, std::function<void()> run);
  SizedThread(SizedThread&& other) noexcept;
  SizedThread& operator=(SizedThread&& other) noexcept;
  SizedThread(const SizedThread&) = delete;
  SizedThread& operator=(const SizedThread&) = delete;
  ~SizedThread();

  bool joinable() const noexcept { return joinable_; }
  void join();
  void detach();

 private:
  pthread_t id_{};
  bool joinable_ = false;
};

// Like std::jthread, with a stack of a given size: destroying it requests a
// stop and joins.
class SizedJThread {
 public:
  SizedJThread() noexcept = default;
  SizedJThread(std::size_t stack_bytes, std::function<void(std::stop_token)> run);
  SizedJThread(SizedJThread&&) noexcept = default;
  SizedJThread& operator=(SizedJThread&& other) noexcept;
  ~SizedJThread();

  bool joinable() const noexcept { return thread_.joinable(); }
  void request_stop() noexcept { stop_.request_stop(); }
  std::stop_source get_stop_source() const noexcept { return stop_; }
  void join() { thread_.join(); }

 private:
  std::stop_source stop_;
  SizedThread thread_;
};

}  // namespace quillfen::threads
