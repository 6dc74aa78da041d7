// What a daemon that was killed outright leaves behind: its children must die
// with it, and its scratch and job folders are removed at the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/os.h"
#include "platform/process.h"
#include "support/daemon.h"
#include "support/temp_dir.h"
#include "transcribe/shellout.h"
#include "worker.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kRole = "QUILLFEN_TEST_ORPHAN_ROLE";

// A pid that was in use a moment ago and is not any more.
long dead_pid() {
  process::Options o;
  o.program = "true";
  process::Child c = process::spawn(o);
  const long pid = c.pid();
  c.wait();
  return pid;
}

using test::not_running;

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

}  // namespace

// Runs only as the helper of the next test: starts a long child through the
// process layer, says its pid and waits to be killed.
TEST(Orphans, HelperThatStartsAChild) {
  if (!os::env_bytes(kRole)) GTEST_SKIP() << "a helper of ChildrenDieWithTheDaemon";
  process::Options o;
  o.program = "sleep";
  o.args = {"300"};
  process::Child child = process::spawn(o);
  std::printf("child-pid %d\n", child.pid());
  std::fflush(stdout);
  std::this_thread::sleep_for(300s);
}

namespace {

// One of the helper tests above, run in a child process; `grandchild` is
// the pid of the child it started in turn, once it said it (0 until then).
struct Helper {
  std::mutex mu;
  std::condition_variable cv;
  long grandchild = 0;  // guarded by mu
  std::optional<process::Child> child;

  explicit Helper(const std::string& name) {
    process::Options o;
    o.program = "/proc/self/exe";
    o.args = {"--gtest_filter=Orphans." + name};
    o.env = {{kRole, "1"}};
    o.on_stdout_line = [this](const std::string& line) {
      if (!line.starts_with("child-pid ")) return;
      std::lock_guard lock(mu);
      grandchild = std::stol(line.substr(10));
      cv.notify_all();
    };
    child.emplace(process::spawn(o));
    std::unique_lock lock(mu);
    cv.wait_for(lock, 60s, [&] { return grandchild > 0; });
  }
};

}  // namespace

TEST(Orphans, ChildrenDieWithTheDaemon) {
  Helper helper_run("HelperThatStartsAChild");
  const long grandchild = helper_run.grandchild;
  ASSERT_GT(grandchild, 0);
  process::Child& helper = *helper_run.child;
  ASSERT_FALSE(not_running(grandchild));
  // As kill -9 of the daemon: nothing of ours runs in the helper after it.
  ::kill(helper.pid(), SIGKILL);
  EXPECT_EQ(helper.wait().signal, SIGKILL);
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!not_running(grandchild) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(not_running(grandchild)) << "pid " << grandchild << " outlived the process that started it";
  if (!not_running(grandchild)) ::kill(static_cast<pid_t>(grandchild), SIGKILL);
}

// Runs only as the helper of the next test: starts a session child, lets
// it go, says its pid and waits to be killed.
TEST(Orphans, HelperThatStartsASessionChild) {
  if (!os::env_bytes(kRole)) GTEST_SKIP() << "a helper of SessionChildrenOutliveTheirStarter";
  process::SessionChild child = process::spawn_session({"sleep", {"300"}, std::nullopt});
  child.release();
  std::printf("child-pid %d\n", child.pid());
  std::fflush(stdout);
  std::this_thread::sleep_for(300s);
}

TEST(Orphans, SessionChildrenOutliveTheirStarter) {
  Helper helper_run("HelperThatStartsASessionChild");
  const long grandchild = helper_run.grandchild;
  ASSERT_GT(grandchild, 0);
  process::Child& helper = *helper_run.child;
  ::kill(helper.pid(), SIGKILL);
  EXPECT_EQ(helper.wait().signal, SIGKILL);
  // No parent-death signal: it still runs, in a session of its own.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(not_running(grandchild));
  EXPECT_EQ(::getsid(static_cast<pid_t>(grandchild)), grandchild);
  ::kill(static_cast<pid_t>(grandchild), SIGKILL);
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!not_running(grandchild) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(not_running(grandchild));
}

TEST(Orphans, ScratchFoldersOfGoneDaemonsAreRemoved) {
  test::TempDir tmp;
  const long gone = dead_pid();
  const long self = ::getpid();
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {fmt::format("doruz-{}-0-AbC123", gone), true},
      {fmt::format("tavro-tcpp-{}-7-zzzzzz", gone), true},
      {fmt::format("tavro-lid-{}-12-000000", gone), true},
      {fmt::format("doruz-{}-3-AbC123", self), false},   // this daemon's own run
      {"doruz-1-0-AbC123", false},                        // a live process
      {fmt::format("doruz-{}-0-AbC12", gone), false},    // not mkdtemp's six letters
      {fmt::format("doruz-{}-x-AbC123", gone), false},
      {fmt::format("doruzz-{}-0-AbC123", gone), false},
      {fmt::format("other-{}-0-AbC123", gone), false},
      {fmt::format("doruz-{}-0-AbC123-more", gone), false},
  };
  for (const auto& c : cases) {
    fs::create_directory(tmp / c.name);
    touch(tmp / c.name / "audio.wav");
  }
  // Right names that are not folders of ours: a file and a link to a folder.
  const fs::path file = tmp / fmt::format("doruz-{}-1-file00", gone);
  touch(file);
  fs::create_directory(tmp / "target");
  touch(tmp / "target" / "keep");
  const fs::path link = tmp / fmt::format("doruz-{}-2-link00", gone);
  fs::create_directory_symlink(tmp / "target", link);

  const auto removed = transcribe::remove_orphaned_scratch_dirs(tmp.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(tmp / c.name), !c.removed);
    EXPECT_EQ(std::count(removed.begin(), removed.end(), tmp / c.name), c.removed ? 1 : 0);
  }
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(tmp / "target" / "keep"));
  EXPECT_EQ(removed.size(), 3u);
}

TEST(Orphans, JobFoldersOfGoneDaemonsAreRemoved) {
  test::TempDir work;
  const long gone = dead_pid();
  struct Case {
    std::string name;
    std::optional<std::string> owner;  // the owner file's text; none: no file
    bool removed;
  };
  const Case cases[] = {
      {"ep-gone", fmt::format("{}\n", gone), true},
      {"ep-gone-selfdiff", fmt::format("{}", gone), true},
      {"ep-mine", fmt::format("{}\n", ::getpid()), false},
      {"ep-live", "1\n", false},
      {"ep-unmarked", std::nullopt, false},
      {"ep-garbled", fmt::format("{}x\n", gone), false},
      {"ep-empty", "", false},
  };
  for (const auto& c : cases) {
    fs::create_directories(work / "work" / c.name);
    touch(work / "work" / c.name / "episode.audio");
    if (c.owner) std::ofstream(work / "work" / c.name / std::string(worker::kJobFolderOwner)) << *c.owner;
  }
  const auto removed = worker::remove_orphaned_job_folders(work.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(work / "work" / c.name), !c.removed);
  }
  EXPECT_EQ(removed.size(), 2u);

  // A folder this process marks is its own: never removed while it lives.
  const fs::path mine = worker::job_folder(work.path(), "new episode");
  worker::mark_job_folder(mine);
  EXPECT_EQ(os::read_file(mine / std::string(worker::kJobFolderOwner)), fmt::format("{}\n", ::getpid()));
  EXPECT_TRUE(worker::remove_orphaned_job_folders(work.path()).empty());
  EXPECT_TRUE(fs::exists(mine));
  // No work folder at all is nothing to do.
  test::TempDir empty;
  EXPECT_TRUE(worker::remove_orphaned_job_folders(empty.path()).empty());
}

}  // namespace quillfen
