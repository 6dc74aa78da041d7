/*
 * Tests how many jobs may compute at once and how a job waits for its turn. overlap_level() turns
 * a policy and a memory size into a level, try_take_slot() grants or refuses a slot in a LaneTable
 * at a given level, and acquire_lane() waits until it gets one. A granted slot belongs to a guard
 * whose end gives it back, so scopes and reset() calls decide when a lane is free. The waiting
 * tests run acquire_lane() on a second thread and steer it from the first through a held slot, an
 * atomic flag or a cancel hook.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "compute.h"
#include "errors.h"

namespace quillfen {
namespace {

using namespace std::chrono_literals;
using compute::Lane;

// Meets each condition for level 3 apart from memory, so a case can spoil one condition and see
// the level drop. A speedup of 1.5 passes where 1.49 does not.
compute::Policy gated_policy() {
  compute::Policy p = compute::default_policy();
  p.second_engine = true;
  p.benchmark = compute::BenchmarkGate{"receipt", "two-whisper-gpu", 1.5, true, true};
  return p;
}

TEST(OverlapLevel, FollowsMemoryPolicyAndTheBenchmarkGate) {
  using Edit = void (*)(compute::Policy&);
  struct Case {
    const char* name;
    // Memory limits are inclusive: with the full gate kTwoGpuMemory gives level 3 and one byte
    // less gives 2. Zero stands for an unknown size and gives 1.
    std::uint64_t memory;
    Edit edit;
    int level;
  } cases[] = {
      {"default policy at the overlap memory", compute::kOverlapMemory, [](compute::Policy& p) { p.benchmark.reset(); }, 2},
      {"one byte below it", compute::kOverlapMemory - 1, [](compute::Policy&) {}, 1},
      {"memory unknown", 0, [](compute::Policy&) {}, 1},
      {"16 GB as sold", 16'000'000'000ULL, [](compute::Policy&) {}, 1},
      {"full gate", compute::kTwoGpuMemory, [](compute::Policy&) {}, 3},
      {"full gate, one byte short", compute::kTwoGpuMemory - 1, [](compute::Policy&) {}, 2},
      {"thermal check failed", compute::kTwoGpuMemory, [](compute::Policy& p) { p.benchmark->thermal_passed = false; }, 2},
      {"quality check failed", compute::kTwoGpuMemory, [](compute::Policy& p) { p.benchmark->quality_passed = false; }, 2},
      {"speedup 1.49", compute::kTwoGpuMemory, [](compute::Policy& p) { p.benchmark->speedup = 1.49; }, 2},
      {"speedup infinite", compute::kTwoGpuMemory,
       [](compute::Policy& p) { p.benchmark->speedup = std::numeric_limits<double>::infinity(); }, 2},
      {"blank evidence", compute::kTwoGpuMemory, [](compute::Policy& p) { p.benchmark->evidence = " \t\n "; }, 2},
      {"strategy in other case", compute::kTwoGpuMemory, [](compute::Policy& p) { p.benchmark->strategy = "Two-Whisper-GPU"; }, 2},
      {"no second engine", compute::kTwoGpuMemory, [](compute::Policy& p) { p.second_engine = false; }, 2},
      {"no benchmark", compute::kTwoGpuMemory, [](compute::Policy& p) { p.benchmark.reset(); }, 2},
      {"overlap off", compute::kTwoGpuMemory, [](compute::Policy& p) { p.overlap = false; }, 1},
  };
  for (const auto& c : cases) {
    // A fresh policy for each case keeps one case's edit out of the next. It must have its
    // benchmark set, since several edits write through p.benchmark without a check.
    auto policy = gated_policy();
    c.edit(policy);
    auto level = compute::overlap_level(policy, c.memory);
    EXPECT_EQ(level.level, c.level) << c.name;
    EXPECT_EQ(level.two_gpu, c.level == 3) << c.name;
  }
}

TEST(LaneTable, GrantsSlotsByLevel) {
  compute::LaneTable table;
  {
    // Level 1: one holder across all lanes.
    auto cpu = compute::try_take_slot(table, Lane::cpu, 1, false);
    // A refusal comes back as an empty result, so the guard itself tells whether the slot was
    // granted.
    ASSERT_TRUE(cpu);
    EXPECT_FALSE(compute::try_take_slot(table, Lane::gpu, 1, false));
    EXPECT_FALSE(compute::try_take_slot(table, Lane::system, 1, false));
  }
  // The guard ended with the block above, which must have given its slot back before level 2 is
  // tried on the same table.
  EXPECT_EQ(table.holders(Lane::cpu), 0u);
  {
    // Level 2: one per lane.
    auto cpu = compute::try_take_slot(table, Lane::cpu, 2, false);
    auto gpu = compute::try_take_slot(table, Lane::gpu, 2, false);
    ASSERT_TRUE(cpu && gpu);
    EXPECT_FALSE(compute::try_take_slot(table, Lane::gpu, 2, false));
    EXPECT_FALSE(compute::try_take_slot(table, Lane::cpu, 2, false));
    // This guard is a temporary, so the system slot is free again at the end of the statement.
    EXPECT_TRUE(compute::try_take_slot(table, Lane::system, 2, false));
  }
  {
    // Level 3: two in the gpu lane, a third waits; cpu still one.
    auto a = compute::try_take_slot(table, Lane::gpu, 3, true);
    auto b = compute::try_take_slot(table, Lane::gpu, 3, true);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(compute::try_take_slot(table, Lane::gpu, 3, true));
    auto cpu = compute::try_take_slot(table, Lane::cpu, 3, true);
    ASSERT_TRUE(cpu);
    EXPECT_FALSE(compute::try_take_slot(table, Lane::cpu, 3, true));
    EXPECT_EQ(table.holders(Lane::gpu), 2u);
    // An early release and a moved guard count once each.
    compute::release_slot(*a);
    EXPECT_EQ(table.holders(Lane::gpu), 1u);
    // Moving out of *b leaves b engaged with an emptied guard. Destroying that guard in reset()
    // must not give back the slot that now belongs to moved, so the count stays at 1.
    compute::LaneGuard moved = std::move(*b);
    b.reset();
    EXPECT_EQ(table.holders(Lane::gpu), 1u);
  }
  // Here a, released early, has also been destroyed; its slot must not have been counted off a
  // second time.
  for (auto lane : {Lane::cpu, Lane::gpu, Lane::system}) EXPECT_EQ(table.holders(lane), 0u);
}

// Builds inputs with a 10 ms poll to keep the tests short. A null may_start means work may start
// at once; otherwise the pointer is read on each call, so the atomic must outlive the wait.
compute::LaneWaitInputs fast_inputs(std::uint64_t memory, std::atomic<bool>* may_start = nullptr) {
  compute::LaneWaitInputs in;
  in.may_start = [may_start] { return !may_start || may_start->load(); };
  in.policy = [] { return compute::default_policy(); };
  in.memory_bytes = [memory] { return memory; };
  in.poll = 10ms;
  return in;
}

TEST(AcquireLane, WaitsForTheHolderAndShowsItsState) {
  compute::LaneTable table;
  auto held = compute::try_take_slot(table, Lane::cpu, 1, false);
  std::vector<std::string> shown;
  std::mutex shown_mutex;
  compute::LaneWaitHooks hooks;
  // The hook is called from within acquire_lane() on the waiter's thread, hence the lock around
  // the shared vector.
  hooks.set_live_info = [&](std::string_view lane, std::string_view state) {
    std::lock_guard lock(shown_mutex);
    shown.push_back(std::string(lane) + " " + std::string(state));
  };
  // Level 1 (too little memory): "gpu" waits for the "cpu" holder.
  auto waiter = std::async(std::launch::async, [&] { return compute::acquire_lane(table, Lane::gpu, hooks, fast_inputs(1)); });
  // Ten polls' worth of time without a result shows that the waiter is blocked by the cpu holder,
  // although its own lane is empty.
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  held.reset();
  auto guard = waiter.get();
  EXPECT_EQ(guard.lane(), Lane::gpu);
  EXPECT_EQ(table.holders(Lane::gpu), 1u);
  // Read without the lock, which is fine once waiter.get() has returned. The exact list also shows
  // that repeated polls do not report "waiting" again.
  EXPECT_EQ(shown, (std::vector<std::string>{"gpu waiting", "gpu running"}));

  // Level 2: a "cpu" job runs beside the gpu holder at once.
  auto cpu = compute::acquire_lane(table, Lane::cpu, {}, fast_inputs(compute::kOverlapMemory));
  EXPECT_EQ(table.holders(Lane::cpu), 1u);
}

TEST(AcquireLane, WaitsWhileWorkMayNotStart) {
  compute::LaneTable table;
  std::atomic<bool> may_start{false};
  auto waiter = std::async(std::launch::async,
                           [&] { return compute::acquire_lane(table, Lane::cpu, {}, fast_inputs(1, &may_start)); });
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  // The lane is free the whole time, so an empty count shows that a waiter takes no slot before
  // may_start turns true.
  EXPECT_EQ(table.holders(Lane::cpu), 0u);
  may_start = true;
  auto guard = waiter.get();
  EXPECT_EQ(table.holders(Lane::cpu), 1u);
}

TEST(AcquireLane, ACancelledWaiterEndsWithoutASlot) {
  compute::LaneTable table;
  // Held to the end of the test, so the cancel is the one thing that can end the wait.
  auto held = compute::try_take_slot(table, Lane::gpu, 2, false);
  std::atomic<bool> cancelled{false};
  compute::LaneWaitHooks hooks;
  // Cancelling works by throwing from the hook; the exception leaves acquire_lane() and is kept in
  // the future until get() rethrows it.
  hooks.check_cancel = [&] {
    if (cancelled) throw JobCancelled();
  };
  auto in = fast_inputs(compute::kOverlapMemory);
  in.poll = 250ms;  // the real poll: a cancel must end the wait within one
  auto waiter = std::async(std::launch::async, [&] { (void)compute::acquire_lane(table, Lane::gpu, hooks, in); });
  // Gives the waiter time to enter its wait, so that the cancel meets a sleeping poll and not the
  // first attempt.
  std::this_thread::sleep_for(50ms);
  cancelled = true;
  const auto raised = std::chrono::steady_clock::now();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - raised, 1s);  // one 250 ms poll, loaded machine
  EXPECT_THROW(waiter.get(), JobCancelled);
  // The remaining holder is held itself; a count of 2 would mean that the cancelled waiter had
  // left a slot behind.
  EXPECT_EQ(table.holders(Lane::gpu), 1u);
  EXPECT_EQ(table.holders(Lane::cpu), 0u);
}

}  // namespace
}  // namespace quillfen
