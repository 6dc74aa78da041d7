// The count of detached threads that the exit waits for before the statics
// are destroyed, and the stop it gives the long-running ones.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/detached.h"
#include "platform/runtime.h"

using namespace quillfen;
using namespace std::chrono_literals;

namespace {

// A capture whose destruction takes a while: the last copy of a state that
// closes its database and logs as it goes.
struct SlowToDrop {
  explicit SlowToDrop(std::shared_ptr<std::atomic<bool>> dropped) : dropped(std::move(dropped)) {}
  ~SlowToDrop() {
    std::this_thread::sleep_for(300ms);
    dropped->store(true);
  }
  std::shared_ptr<std::atomic<bool>> dropped;
};

}  // namespace

TEST(Detached, ATaskCountsUntilItsCapturesAreDestroyed) {
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "the task throws" : "the task returns");
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    auto capture = std::make_shared<SlowToDrop>(dropped);
    auto ran = std::make_shared<std::atomic<bool>>(false);
    detached::spawn([capture = std::move(capture), ran, throws] {
      ran->store(true);
      if (throws) throw std::runtime_error("a failed send");
    });
    ASSERT_TRUE(detached::wait_idle(30s));
    EXPECT_TRUE(ran->load());
    EXPECT_TRUE(dropped->load()) << "wait_idle returned while the capture was still being destroyed";
  }
}

TEST(Detached, StopAllEndsTheStoppableTasksStartedBeforeIt) {
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto capture = std::make_shared<SlowToDrop>(dropped);
  const auto until_stopped = [ended](std::stop_token stop) {
    while (runtime::sleep_for(stop, std::chrono::hours(1))) {
    }
    ++*ended;
  };
  detached::spawn_stoppable(until_stopped);
  detached::spawn_stoppable([until_stopped, capture = std::move(capture)](std::stop_token stop) { until_stopped(stop); });
  EXPECT_GE(detached::running(), 2u);
  detached::stop_all();
  ASSERT_TRUE(detached::wait_idle(30s));
  EXPECT_EQ(ended->load(), 2);
  EXPECT_TRUE(dropped->load());

  // One started after the stop gets a token of its own.
  auto stopped_at_start = std::make_shared<std::atomic<bool>>(true);
  detached::spawn_stoppable([stopped_at_start](std::stop_token stop) { stopped_at_start->store(stop.stop_requested()); });
  ASSERT_TRUE(detached::wait_idle(30s));
  EXPECT_FALSE(stopped_at_start->load());
}
