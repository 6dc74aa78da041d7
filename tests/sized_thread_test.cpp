/*
 * Checks that a thread started with a chosen stack size gets it and can be joined or moved into,
 * and that the stop-token kind ends on destruction.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <stop_token>
#include <thread>

#include "platform/sized_thread.h"

namespace quillfen {
namespace {

// Measures the calling thread, so it must run inside the thread under test.
std::size_t own_stack_size() {
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  std::size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

TEST(SizedThread, RunsWithTheStackItWasGivenAndJoins) {
  std::size_t seen = 0;
  threads::SizedThread t(threads::kWorkStack, [&] { seen = own_stack_size(); });
  ASSERT_TRUE(t.joinable());
  t.join();
  EXPECT_FALSE(t.joinable());
  EXPECT_GE(seen, threads::kWorkStack);
  // Keeps a far larger default stack from passing.
  EXPECT_LT(seen, 2 * threads::kWorkStack);

  threads::SizedThread moved;
  moved = threads::SizedThread(threads::kWorkStack, [] {});
  moved.join();
}

TEST(SizedThread, AJThreadIsAskedToStopAndJoinedWhenDestroyed) {
  std::atomic<bool> stopped{false};
  {
    threads::SizedJThread t(threads::kWorkStack, [&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::yield();
      // Reached after a stop request, so true below means the destructor asked and waited.
      stopped = true;
    });
  }
  EXPECT_TRUE(stopped.load());
}

}  // namespace
}  // namespace quillfen
