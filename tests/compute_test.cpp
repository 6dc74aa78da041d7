/*
 * Tests waiting for child processes and the stop flag that can end such a wait. start() runs a
 * shell script as a child, and wait_child() returns its exit code or, once the calling thread's
 * flag is raised, kills it and throws JobCancelled. StopScope installs that flag for one thread
 * and puts the previous one back when it ends. Two tests probe the process table with waitpid() to
 * see that no child is left unreaped.
 */
#include "compute.h"

#include <sys/wait.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "errors.h"

namespace quillfen {
namespace {

using namespace std::chrono_literals;

process::Child start(const std::string& script) {
  process::Options o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  return process::spawn(o);
}

TEST(WaitChild, ReportsExitCodesAndSignalsAsTheShellDoes) {
  struct Case {
    std::string script;
    int code;
    std::string text;
  } cases[] = {{"exit 0", 0, "exit status: 0"},
               {"exit 3", 3, "exit status: 3"},
               {"kill -9 $$", 128 + 9, "signal: 9"},
               {"kill -6 $$", 128 + 6, "signal: 6"}};
  for (const auto& c : cases) {
    auto child = start(c.script);
    EXPECT_EQ(compute::wait_child(child), c.code) << c.script;
    // The status is still there after wait_child() has reaped the child. A signal shows as 128
    // plus its number in the code, 137 for signal 9, but by its plain number in the text.
    EXPECT_EQ(process::status_text(*child.try_wait()), c.text) << c.script;
  }
}

TEST(WaitChild, ReturnsWhenTheChildEndsNotAtTheNextPoll) {
  // Ten short children: a fixed 100 ms sleep per wait would take a second.
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    auto child = start("exit 0");
    EXPECT_EQ(compute::wait_child(child), 0);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);
}

TEST(WaitChild, TheThreadsStopFlagKillsAndReapsTheChild) {
  auto flag = process::make_stop_flag();
  // The scope belongs to this thread, which is also the one that waits; the raiser thread just
  // stores into the shared flag.
  compute::StopScope scope(flag);
  // With exec, sleep takes over the shell's process, so the kill reaches it directly and pid is
  // its own.
  auto child = start("exec sleep 30");
  const int pid = child.pid();
  std::thread raiser([&] {
    std::this_thread::sleep_for(200ms);
    flag->store(true);
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(compute::wait_child(child), JobCancelled);
  auto took = std::chrono::steady_clock::now() - started;
  raiser.join();
  EXPECT_LT(took, 2s) << "generous bound for a loaded machine; the poll is 100 ms";
  // Reaped: no zombie is left under that pid.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(StopScope, NestsAndRestoresTheOuterFlagAlsoAfterAThrow) {
  EXPECT_FALSE(compute::current_stop_flag());
  auto outer = process::make_stop_flag();
  auto inner = process::make_stop_flag();
  {
    compute::StopScope a(outer);
    EXPECT_EQ(*compute::current_stop_flag(), outer);
    try {
      compute::StopScope b(inner);
      EXPECT_EQ(*compute::current_stop_flag(), inner);
      inner->store(true);
      EXPECT_TRUE(compute::stop_requested());
      throw std::runtime_error("unwinding");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(*compute::current_stop_flag(), outer);
    // inner is still raised, but the unwinding has put outer back, and that one was never set.
    EXPECT_FALSE(compute::stop_requested());
  }
  EXPECT_FALSE(compute::current_stop_flag());

  // The explicit pair gives the same.
  auto prev = compute::enter_stop_scope(outer);
  EXPECT_FALSE(prev);
  // Restoring the empty value from before removes the flag instead of leaving outer in place.
  compute::restore_stop_scope(prev);
  EXPECT_FALSE(compute::current_stop_flag());
}

TEST(StopScope, IsPerThread) {
  compute::StopScope scope(process::make_stop_flag());
  bool other_has_one = true;
  std::thread([&] { other_has_one = compute::current_stop_flag().has_value(); }).join();
  EXPECT_FALSE(other_has_one);
}

TEST(Child, CapturesBothPipesAndKillsOnDestruction) {
  {
    auto child = start("echo out; echo err >&2");
    child.wait();
    EXPECT_EQ(child.out(), "out\n");
    EXPECT_EQ(child.err(), "err\n");
  }
  int pid = 0;
  {
    auto child = start("exec sleep 30");
    pid = child.pid();
  }
  // The block's end had to kill and reap the sleeping child, since nothing waited for it.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace quillfen
