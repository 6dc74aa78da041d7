/*
 * Starts POSIX threads with a chosen stack size and wraps them in two owning types. The first ends
 * the process if it is dropped while joinable; the second is built on it and requests a stop and
 * joins instead. The callable reaches the new thread through the heap, and its ownership passes
 * over only once creation has succeeded.
 */
#include "platform/sized_thread.h"

#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

namespace quillfen::threads {
namespace {

void* run_function(void* arg) {
  std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(arg));
  (*run)();
  return nullptr;
}

}  // namespace

SizedThread::SizedThread(std::size_t stack_bytes, std::function<void()> run) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) throw std::system_error(rc, std::generic_category(), "thread");
  // A refused size is held in rc rather than thrown, so that attr is destroyed first.
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  auto owned = std::make_unique<std::function<void()>>(std::move(run));
  if (rc == 0) rc = pthread_create(&id_, &attr, run_function, owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "thread");
  // The new thread deletes the callable in run_function; keeping it here would free it twice.
  owned.release();
  joinable_ = true;
}

SizedThread::SizedThread(SizedThread&& other) noexcept
    : id_(other.id_), joinable_(std::exchange(other.joinable_, false)) {}

SizedThread& SizedThread::operator=(SizedThread&& other) noexcept {
  // Overwriting id_ would lose the only handle to a running thread.
  if (joinable_) std::terminate();
  id_ = other.id_;
  joinable_ = std::exchange(other.joinable_, false);
  return *this;
}

SizedThread::~SizedThread() {
  if (joinable_) std::terminate();
}

void SizedThread::join() {
  if (!joinable_) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "join");
  if (int rc = pthread_join(id_, nullptr); rc != 0) throw std::system_error(rc, std::generic_category(), "join");
  joinable_ = false;
}

void SizedThread::detach() {
  if (!joinable_) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "detach");
  pthread_detach(id_);
  joinable_ = false;
}

SizedJThread::SizedJThread(std::size_t stack_bytes, std::function<void(std::stop_token)> run)
    : thread_(stack_bytes, [run = std::move(run), token = stop_.get_token()] { run(token); }) {}

SizedJThread& SizedJThread::operator=(SizedJThread&& other) noexcept {
  if (thread_.joinable()) {
    stop_.request_stop();
    thread_.join();
  }
  // Replaced only after the join, because the stop request must go through the old source.
  stop_ = std::move(other.stop_);
  thread_ = std::move(other.thread_);
  return *this;
}

SizedJThread::~SizedJThread() {
  if (thread_.joinable()) {
    stop_.request_stop();
    thread_.join();
  }
}

}  // namespace quillfen::threads
