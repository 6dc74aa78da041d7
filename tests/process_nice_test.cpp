// The nice value of the programs already running: every thread of every
// unreaped child of spawn and run, and of the programs in its process
// group; no child that was reaped, no session child.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/process.h"
#include "support/alloc_faults.h"
#include "support/thread_nice.h"

using namespace quillfen;
using namespace std::chrono_literals;

namespace {

using test::thread_count;


// A program that prints its pid, then sleeps on four threads.
const std::string kThreads =
    "import os, threading, time\n"
    "[threading.Thread(target=time.sleep, args=(120,), daemon=True).start() for _ in range(3)]\n"
    "print(os.getpid(), flush=True)\n"
    "time.sleep(120)\n";

bool wait_for_threads(const std::atomic<pid_t>& pid) {
  for (int i = 0; i < 6000; ++i) {
    if (pid != 0 && thread_count(pid) >= 4) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace

TEST(ProcessRunningNice, ReachesEveryThreadOfTheRunningChildrenAndTheirGroupsOnly) {
  const test::ScopedThreadNice at_zero(0);
  const int base = ::getpriority(PRIO_PROCESS, 0);
  if (base > 14) GTEST_SKIP() << "this test runs at nice " << base << ", too near 19 to raise its children, without the privilege to go back";

  // A shell and the program it started in its group.
  std::atomic<pid_t> grandchild = 0;
  process::Options shell;
  shell.program = "/bin/sh";
  shell.args = {"-c", "python3 -c '" + kThreads + "' & wait"};
  shell.on_stdout_line = [&](const std::string& line) { grandchild = std::atoi(line.c_str()); };
  process::Child a = process::spawn(shell);
  // A program started by run, on a thread of its own.
  std::atomic<pid_t> by_run = 0;
  process::Options direct;
  direct.program = "python3";
  direct.args = {"-c", kThreads};
  direct.stop = process::make_stop_flag();
  direct.on_stdout_line = [&](const std::string& line) { by_run = std::atoi(line.c_str()); };
  std::thread runner([&] { process::run(direct); });
  // One reaped, one apart in a session of its own.
  process::Options done;
  done.program = "true";
  process::Child reaped = process::spawn(done);
  reaped.wait();
  process::SessionChild apart = process::spawn_session({"sleep", {"120"}, std::nullopt});

  ASSERT_TRUE(wait_for_threads(grandchild));
  ASSERT_TRUE(wait_for_threads(by_run));
  process::RunningNice r = process::set_running_children_nice(base + 3);
  EXPECT_EQ(r.children, 2u);
  EXPECT_EQ(r.missed, 0u);
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(test::thread_nice_values(a.pid()), std::set<int>{base + 3});
  EXPECT_EQ(test::thread_nice_values(grandchild), std::set<int>{base + 3});
  EXPECT_EQ(test::thread_nice_values(by_run), std::set<int>{base + 3});
  EXPECT_EQ(test::thread_nice_values(apart.pid()), std::set<int>{base});
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), base);

  // Back down needs the privilege; without it each program keeps its value
  // and the refusal is told.
  r = process::set_running_children_nice(base + 1);
  EXPECT_EQ(r.children, 2u);
  if (test::may_lower_nice_to(base + 1)) {
    EXPECT_EQ(r.missed, 0u);
    EXPECT_EQ(test::thread_nice_values(grandchild), std::set<int>{base + 1});
  } else {
    EXPECT_EQ(r.missed, 2u);
    EXPECT_EQ(r.error, EACCES);
    EXPECT_EQ(test::thread_nice_values(grandchild), std::set<int>{base + 3});
  }

  // A child that ended leaves the list when it is reaped.
  direct.stop->store(true);
  runner.join();
  a.kill();
  a.wait();
  EXPECT_EQ(process::set_running_children_nice(base + 4).children, 0u);
  apart.kill_and_wait();
}

// A child started after the value for children changed takes it from its
// first instruction, and one that is listed later is given what is in force
// by then.
TEST(ProcessRunningNice, AChildStartedAroundAChangeEndsAtTheValueInForce) {
  const test::ScopedThreadNice at_zero(0);
  const int base = ::getpriority(PRIO_PROCESS, 0);
  if (base > 14) GTEST_SKIP() << "this test runs at nice " << base << ", too near 19 to raise its children, without the privilege to go back";
  std::atomic<bool> stop = false;
  std::atomic<int> started = base;
  // Children started over and over while the value goes up step by step:
  // each one, once handed out, runs at the value in force or a later one.
  std::thread starter([&] {
    while (!stop) {
      process::Options o;
      o.program = "sleep";
      o.args = {"30"};
      process::Child c = process::spawn(o);
      // A change done by now reached it, whether it was listed before the
      // change's pass or after it.
      const int floor = started.load();
      const std::set<int> now = test::thread_nice_values(c.pid());
      if (now.empty() || *now.begin() < floor) ADD_FAILURE() << "below " << floor << ": " << ::testing::PrintToString(now);
      c.kill();
      c.wait();
    }
  });
  for (int v = base + 1; v <= base + 4; ++v) {
    process::set_child_nice(v);
    process::set_running_children_nice(v);
    started = v;
    std::this_thread::sleep_for(200ms);
  }
  stop = true;
  starter.join();
  process::set_child_nice(std::nullopt);
}

// Memory that runs out while a change is read back is a program not
// reached, told as such, and not an exception that leaves the other
// children unvisited.
TEST(ProcessRunningNice, AReadBackThatRunsOutOfMemoryCountsAsAProgramNotReached) {
  const test::ScopedThreadNice at_zero(0);
  const int base = ::getpriority(PRIO_PROCESS, 0);
  if (base > 18) GTEST_SKIP() << "this test runs at nice 19 without the privilege to go back";
  process::Options o;
  o.program = "sleep";
  o.args = {"120"};
  process::Child a = process::spawn(o);
  process::Child b = process::spawn(o);
  process::RunningNice r;
  {
    test::FailAllocations refused(1, true);
    r = process::set_running_children_nice(base + 1);
  }
  EXPECT_EQ(r.children, 2u);
  EXPECT_EQ(r.missed, 2u);
  EXPECT_EQ(r.error, ENOMEM);
  // The value itself was given before the read-back failed.
  EXPECT_EQ(test::thread_nice_values(a.pid()), std::set<int>{base + 1});
  EXPECT_EQ(test::thread_nice_values(b.pid()), std::set<int>{base + 1});
  // The next change reads back as usual.
  r = process::set_running_children_nice(base + 1);
  EXPECT_EQ(r.missed, 0u);
  a.kill();
  a.wait();
  b.kill();
  b.wait();
  EXPECT_EQ(process::set_running_children_nice(base + 1).children, 0u);
}
