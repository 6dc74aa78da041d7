// The run priority: parsing, run-priority.json, the effective report and
// the nice value a serving daemon holds in force.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "run_priority_in_force.h"
#include "run_priority_store.h"
#include "support/log_capture.h"
#include "support/thread_nice.h"
#include "support/temp_dir.h"

using namespace quillfen;
using run_priority::RunPriority;

TEST(RunPriority, ParseTrimsAndFoldsAsciiCase) {
  struct Case {
    const char* text;
    std::optional<RunPriority> want;
  };
  const Case cases[] = {
      {"low", RunPriority::Low},
      {"BALANCED", RunPriority::Balanced},
      {" high\n", RunPriority::High},
      {"\t HiGh \r\n", RunPriority::High},
      {"\xe2\x80\x83low\xc2\xa0", RunPriority::Low},  // Unicode white space around
      {"", std::nullopt},
      {" \n\t", std::nullopt},
      {"medium", std::nullopt},
      {"h igh", std::nullopt},
      {"h\xc3\xafgh", std::nullopt},  // an accented letter
      {"H\xc4\xb0GH", std::nullopt},  // a non-ASCII capital I
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_priority::parse_run_priority(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(RunPriority, StoredFileIsReadCaseSensitively) {
  struct Case {
    const char* text;
    RunPriority want;
  };
  const Case cases[] = {
      {R"({"priority": "low"})", RunPriority::Low},
      {R"({"priority": "high", "note": [1, 2]})", RunPriority::High},
      {"{\"priority\": \"low\"}\n\n", RunPriority::Low},
      {R"({"priority": "High"})", RunPriority::Balanced},
      {R"({"priority": " low"})", RunPriority::Balanced},
      {R"({"priority": "medium"})", RunPriority::Balanced},
      {R"({"priority": null})", RunPriority::Balanced},
      {R"({})", RunPriority::Balanced},
      {R"({"priority": "low"} x)", RunPriority::Balanced},
      {"not json", RunPriority::Balanced},
      {"", RunPriority::Balanced},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    test::write_file(tmp / "run-priority.json", c.text);
    EXPECT_EQ(run_priority::load(tmp.path()), c.want) << c.text;
  }
  test::TempDir tmp;
  EXPECT_EQ(run_priority::load(tmp / "missing"), RunPriority::Balanced) << "no file";
}

TEST(RunPriority, SaveWritesThreeLinesAndReadsBack) {
  test::TempDir tmp;
  const auto dir = tmp / "a" / "b";
  for (auto p : {RunPriority::High, RunPriority::Low, RunPriority::Balanced}) {
    run_priority::save(dir, p);
    EXPECT_EQ(test::read_file(dir / "run-priority.json"),
              "{\n  \"priority\": \"" + std::string(run_priority::as_str(p)) + "\"\n}");
    EXPECT_EQ(run_priority::load(dir), p);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "run-priority.json.tmp"));

  // A folder in the file's place: the error names the file, nothing changes.
  test::TempDir other;
  std::filesystem::create_directories(other / "run-priority.json" / "x");
  try {
    run_priority::save(other.path(), RunPriority::Low);
    FAIL() << "replaced a folder";
  } catch (const Error& e) {
    EXPECT_EQ(e.top(), "writing " + (other / "run-priority.json").string());
  }
}

TEST(RunPriority, PlistKeys) {
  EXPECT_EQ(run_priority::plist_keys(RunPriority::Low), (std::vector<std::string>{"ProcessType=Background"}));
  EXPECT_EQ(run_priority::plist_keys(RunPriority::Balanced),
            (std::vector<std::string>{"ProcessType=Standard", "Nice=5"}));
  EXPECT_EQ(run_priority::plist_keys(RunPriority::High), (std::vector<std::string>{"ProcessType=Standard"}));
}

TEST(RunPriority, EffectiveReportReadsTheInstalledLaunchAgent) {
  struct Case {
    const char* plist;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"<dict><key>Label</key><string>x</string><key>ProcessType</key>\n  <string>Background</string></dict>",
       "Background"},
      {"<key>ProcessType</key><string> Standard &amp;</string>", " Standard &amp;"},
      {"<key>ProcessType</key><integer>1</integer><string>Later</string>", "Later"},
      {"<dict><key>Label</key><string>x</string></dict>", std::nullopt},
      {"<key>ProcessType</key><string>unterminated", std::nullopt},
      {"<key>ProcessType</key>", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_priority::process_type_in_plist(c.plist), c.want) << c.plist;
  }

  test::TempDir home;
  EXPECT_EQ(run_priority::installed_process_type(home.path().string()), std::nullopt) << "no property list";
  EXPECT_EQ(run_priority::installed_process_type(std::nullopt), std::nullopt) << "no home";
  test::write_file(home / std::string(run_priority::kLaunchAgentPlist),
                   "<plist><dict><key>ProcessType</key><string>Background</string></dict></plist>");
  EXPECT_EQ(run_priority::installed_process_type(home.path().string()), "Background");

  {
    test::ScopedEnv env({{"HOME", home.path().string()}});
    const auto report = run_priority::effective();
    EXPECT_EQ(report.process_type, "Background");
    EXPECT_EQ(report.nice, getpriority(PRIO_PROCESS, 0));
  }
  {
    test::ScopedEnv env({{"HOME", std::nullopt}});
    const auto report = run_priority::effective();
    EXPECT_EQ(report.process_type, std::nullopt);
    EXPECT_EQ(json::write(report), "{\"nice\":" + std::to_string(report.nice) + ",\"processType\":null}");
  }
}

namespace {

// A process of stand-in threads, each with its nice value. Without the
// privilege a thread may raise its value but not lower it (EACCES), as on
// Linux.
struct FakeProcess {
  std::map<long, int> nice;
  bool privileged = false;
  long own = 1;
  std::vector<int> children;  // every value handed to the children, in order
  // The programs running now, by name, and their values; `refusing` ones
  // may not be set at all.
  std::map<std::string, int> programs;
  std::set<std::string> refusing;
  // The child value in force each time a thread was set: what a child
  // started at that moment would take.
  std::vector<int> child_value_during_pass;
  // Autogroup on, and whether this process leads its own session; every
  // value written to its session's share.
  bool autogroup = false;
  bool leads_session = false;
  int autogroup_refusals = 0;  // the next writes refused
  std::vector<int> autogroup_writes;
  // When the key is first set, the value's thread appears at the key's old
  // value: a thread its creator started just before the pass reached it.
  std::map<long, long> starts_before_set;
  // Gone by the time the pass sets it.
  std::set<long> ends_before_set;

  run_priority::NiceOps ops() {
    return {
        [this] {
          std::vector<long> ids;
          for (const auto& [tid, value] : nice) ids.push_back(tid);
          return ids;
        },
        [this](long tid) -> std::optional<int> {
          const auto it = nice.find(tid);
          if (it == nice.end()) return std::nullopt;
          return it->second;
        },
        [this](long tid, int value) {
          if (ends_before_set.erase(tid) > 0) {
            nice.erase(tid);
            return ESRCH;
          }
          const auto it = nice.find(tid);
          if (it == nice.end()) return ESRCH;
          if (value < it->second && !privileged) return EACCES;
          if (auto started = starts_before_set.find(tid); started != starts_before_set.end()) {
            nice[started->second] = it->second;
            starts_before_set.erase(started);
          }
          nice[tid] = value;
          child_value_during_pass.push_back(children.empty() ? -100 : children.back());
          return 0;
        },
        [this] { return nice.at(own); },
        [this](int value) { children.push_back(value); },
        [this](int value) {
          process::RunningNice r;
          r.children = programs.size();
          for (auto& [name, at] : programs) {
            if (refusing.count(name) > 0 || (value < at && !privileged)) {
              ++r.missed;
              if (r.error == 0) r.error = EACCES;
              continue;
            }
            at = value;
          }
          return r;
        },
        [this] { return autogroup; },
        [this] { return leads_session; },
        [this](int value) {
          if (autogroup_refusals > 0) {
            --autogroup_refusals;
            return EACCES;
          }
          autogroup_writes.push_back(value);
          return 0;
        },
    };
  }

  std::set<int> values() const {
    std::set<int> out;
    for (const auto& [tid, value] : nice) out.insert(value);
    return out;
  }
};

constexpr std::string_view kNotInForce = "not in force until the daemon is stopped and started again";
constexpr std::string_view kNotEveryProgram = "not for every program the daemon runs";
constexpr std::string_view kOwnSessionOnly = "only against the programs of its own session";

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

}  // namespace

TEST(RunPriorityKeeper, TheStartSetsEveryThreadAndChildOrWarnsOnce) {
  struct Case {
    const char* what;
    int running_at;
    bool privileged;
    RunPriority stored;
    int in_force;
    std::size_t warnings;
  };
  const Case cases[] = {
      {"low from 0", 0, false, RunPriority::Low, 10, 0},
      {"balanced, the default, from 0", 0, false, RunPriority::Balanced, 5, 0},
      {"high from 0", 0, false, RunPriority::High, 0, 0},
      // A restart in place keeps the old value; without the privilege the
      // start cannot lower it.
      {"high after a restart in place at 10", 10, false, RunPriority::High, 10, 1},
      {"balanced after a restart in place at 10", 10, false, RunPriority::Balanced, 10, 1},
      {"high at 10 with the privilege", 10, true, RunPriority::High, 0, 0},
  };
  for (const auto& c : cases) {
    FakeProcess proc;
    proc.privileged = c.privileged;
    proc.nice = {{1, c.running_at}, {2, c.running_at}, {3, c.running_at}};
    run_priority::Keeper keeper(proc.ops());
    test::LogCapture log("quillfen=debug");
    keeper.start(c.stored);
    EXPECT_EQ(proc.values(), std::set<int>{c.in_force}) << c.what;
    // The wanted value first, for a child started during the pass; then
    // the value in force.
    EXPECT_EQ(proc.children, (std::vector<int>{run_priority::nice_for(c.stored), c.in_force})) << c.what;
    EXPECT_EQ(count(log.text(), kNotInForce), c.warnings) << c.what << "\n" << log.text();
    EXPECT_TRUE(keeper.started());
  }
}

TEST(RunPriorityKeeper, FollowsEachChangeAndWarnsOncePerChangeItMayNotMake) {
  FakeProcess proc;
  proc.nice = {{1, 0}, {2, 0}};
  run_priority::Keeper keeper(proc.ops());
  test::LogCapture log("quillfen=info");
  keeper.start(RunPriority::High);

  keeper.follow(RunPriority::Low);
  EXPECT_EQ(proc.values(), std::set<int>{10});
  EXPECT_EQ(proc.children.back(), 10);
  EXPECT_EQ(count(log.text(), "run priority in force"), 1u) << log.text();

  // Back up needs the privilege: the choice stays stored, 10 stays in force,
  // and the ticks that read the same choice again say nothing more.
  keeper.follow(RunPriority::High);
  for (int tick = 0; tick < 3; ++tick) keeper.follow(RunPriority::High);
  EXPECT_EQ(proc.values(), std::set<int>{10});
  EXPECT_EQ(proc.children.back(), 10);
  EXPECT_EQ(count(log.text(), kNotInForce), 1u) << log.text();
  EXPECT_NE(log.text().find("priority=high"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("in_force=10"), std::string::npos) << log.text();

  // Another change it may not make is another warning; one back to the
  // value in force is none.
  keeper.follow(RunPriority::Balanced);
  keeper.follow(RunPriority::Balanced);
  EXPECT_EQ(count(log.text(), kNotInForce), 2u) << log.text();
  keeper.follow(RunPriority::Low);
  EXPECT_EQ(count(log.text(), kNotInForce), 2u) << log.text();
  EXPECT_EQ(proc.values(), std::set<int>{10});
}

TEST(RunPriorityKeeper, NothingChangesBeforeTheStart) {
  FakeProcess proc;
  proc.nice = {{1, 0}};
  run_priority::Keeper keeper(proc.ops());
  keeper.follow(RunPriority::Low);
  EXPECT_FALSE(keeper.started());
  EXPECT_EQ(proc.values(), std::set<int>{0});
  EXPECT_TRUE(proc.children.empty());
}

TEST(RunPriorityKeeper, ThreadsStartedOrEndedDuringThePassAreNoEscapeAndNoError) {
  FakeProcess proc;
  proc.nice = {{1, 0}, {2, 0}, {3, 0}, {4, 0}};
  // 30 is started by 3 and 300 by 30 just before each is set; 4 ends.
  proc.starts_before_set = {{3, 30}, {2, 20}, {30, 300}};
  proc.ends_before_set = {4};
  EXPECT_EQ(run_priority::set_every_thread(proc.ops(), 10), 0);
  EXPECT_EQ(proc.nice, (std::map<long, int>{{1, 10}, {2, 10}, {3, 10}, {20, 10}, {30, 10}, {300, 10}}));

  // A refusal is reported, and the others are still set.
  FakeProcess refusing;
  refusing.nice = {{1, 10}, {2, 0}};
  EXPECT_EQ(run_priority::set_every_thread(refusing.ops(), 5), EACCES);
  EXPECT_EQ(refusing.nice, (std::map<long, int>{{1, 10}, {2, 5}}));
}

using test::thread_count;


// The exit status of the check below, run in a child process: 0 when it held.
static int keeper_in_this_process() {
  auto child_nice = [] {
    process::Options o;
    o.program = "/bin/sh";
    o.args = {"-c", "read -r s < /proc/self/stat; s=${s##*) }; set -- $s; shift 16; echo $1"};
    o.timeout = std::chrono::seconds(30);
    const auto r = process::run(o);
    return r.success() ? std::atoi(r.out.c_str()) : -100;
  };
  // From 0 where this process may go back there; above 10 without the
  // privilege nothing is to be seen (the test skips then).
  setpriority(PRIO_PROCESS, 0, 0);
  if (getpriority(PRIO_PROCESS, 0) > 10) return 0;
  std::atomic<pid_t> tid = 0;
  std::atomic<bool> stop = false;
  std::thread early([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (tid == 0) std::this_thread::yield();
  // A program already running: a shell and the program it started in turn,
  // which runs threads of its own.
  std::atomic<pid_t> grandchild = 0;
  process::Options busy;
  busy.program = "/bin/sh";
  busy.args = {"-c",
               "python3 -c 'import threading, time\n"
               "[threading.Thread(target=time.sleep, args=(120,), daemon=True).start() for _ in range(3)]\n"
               "time.sleep(120)' & echo $!; wait"};
  busy.on_stdout_line = [&](const std::string& line) { grandchild = std::atoi(line.c_str()); };
  process::Child running = process::spawn(busy);
  for (int i = 0; i < 6000 && (grandchild == 0 || thread_count(grandchild) < 4); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (grandchild == 0 || thread_count(grandchild) < 4) return 2;
  int status = 0;
  run_priority::Keeper keeper(run_priority::system_nice_ops());
  keeper.start(RunPriority::Low);
  if (test::thread_nice_values(running.pid()) != std::set<int>{10}) status = 12;
  if (test::thread_nice_values(grandchild) != std::set<int>{10}) status = 13;
  if (getpriority(PRIO_PROCESS, 0) != 10) status = 3;
  if (getpriority(PRIO_PROCESS, static_cast<id_t>(tid.load())) != 10) status = 4;
  if (run_priority::effective().nice != 10) status = 5;
  int later = -100;
  std::thread([&] { later = getpriority(PRIO_PROCESS, 0); }).join();
  if (later != 10) status = 6;
  if (child_nice() != 10) status = 7;
  // Back up: allowed with the privilege, refused without it, and then
  // everything stays at 10.
  keeper.follow(RunPriority::High);
  const int want = test::may_lower_nice_to(0) ? 0 : 10;
  if (getpriority(PRIO_PROCESS, 0) != want) status = 8;
  if (getpriority(PRIO_PROCESS, static_cast<id_t>(tid.load())) != want) status = 9;
  if (run_priority::effective().nice != want) status = 10;
  if (child_nice() != want) status = 11;
  if (test::thread_nice_values(grandchild) != std::set<int>{want}) status = 14;
  running.kill();
  running.wait();
  stop = true;
  early.join();
  return status;
}

// The system's own threads and children, in a child process so that the
// test's own priority stays as it was.
TEST(RunPriorityKeeperDeathTest, HoldsEveryRealThreadAndChildAtTheStoredChoice) {
  if (getpriority(PRIO_PROCESS, 0) > 10 && !test::may_lower_nice_to(0))
    GTEST_SKIP() << "this test runs above nice 10 without the privilege to go back";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(keeper_in_this_process()), ::testing::ExitedWithCode(0), "");
}

TEST(RunPriority, NiceValues) {
  EXPECT_EQ(run_priority::nice_for(RunPriority::Low), 10);
  EXPECT_EQ(run_priority::nice_for(RunPriority::Balanced), 5);
  EXPECT_EQ(run_priority::nice_for(RunPriority::High), 0);
}

TEST(RunPriorityKeeper, AChangeReachesTheRunningProgramsAndAChildStartedDuringItTakesTheNewValue) {
  FakeProcess proc;
  proc.privileged = true;
  proc.nice = {{1, 5}, {2, 5}, {3, 5}};
  proc.programs = {{"whisper-cli", 5}, {"ffmpeg", 5}};
  run_priority::Keeper keeper(proc.ops());
  test::LogCapture log("quillfen=info");
  keeper.start(RunPriority::Balanced);
  proc.child_value_during_pass.clear();

  keeper.follow(RunPriority::Low);
  EXPECT_EQ(proc.values(), std::set<int>{10});
  EXPECT_EQ(proc.programs, (std::map<std::string, int>{{"whisper-cli", 10}, {"ffmpeg", 10}}));
  EXPECT_EQ(proc.children.back(), 10);
  // Every thread set while a child could have started saw the new value.
  EXPECT_EQ(proc.child_value_during_pass, (std::vector<int>{10, 10, 10}));
  EXPECT_NE(log.text().find("run priority in force priority=low nice=10 programs=2"), std::string::npos)
      << log.text();
  EXPECT_EQ(count(log.text(), kNotEveryProgram), 0u) << log.text();

  // A program the change cannot reach is named in the change's one warning.
  proc.refusing = {"ffmpeg"};
  keeper.follow(RunPriority::Balanced);
  EXPECT_EQ(count(log.text(), kNotInForce), 0u) << log.text();
  keeper.follow(RunPriority::Low);
  EXPECT_EQ(proc.programs.at("whisper-cli"), 10);
  EXPECT_EQ(count(log.text(), kNotEveryProgram), 2u) << log.text();
  EXPECT_NE(log.text().find("programs_not_reached=1"), std::string::npos) << log.text();

  // Without the privilege back up: the daemon's own warning says it, with
  // the programs it did not reach, and says nothing else.
  proc.refusing.clear();
  FakeProcess unprivileged;
  unprivileged.nice = {{1, 10}};
  unprivileged.programs = {{"whisper-cli", 10}, {"ffmpeg", 19}};
  run_priority::Keeper other(unprivileged.ops());
  test::LogCapture log2("quillfen=info");
  other.start(RunPriority::High);
  EXPECT_EQ(unprivileged.programs, (std::map<std::string, int>{{"whisper-cli", 10}, {"ffmpeg", 19}}));
  EXPECT_EQ(count(log2.text(), kNotInForce), 1u) << log2.text();
  EXPECT_EQ(count(log2.text(), kNotEveryProgram), 0u) << log2.text();
  EXPECT_NE(log2.text().find("in_force=10"), std::string::npos) << log2.text();
  EXPECT_NE(log2.text().find("programs_not_reached=1"), std::string::npos) << log2.text();
}

TEST(RunPriorityKeeper, TheSessionsShareFollowsOnlyInASessionOfItsOwn) {
  struct Case {
    const char* what;
    bool autogroup;
    bool leads_session;
    std::vector<int> writes;
    std::size_t said_shared;
  };
  const Case cases[] = {
      {"its own session", true, true, {5, 10, 0}, 0},
      {"a shared session", true, false, {}, 1},
      {"no autogroup", false, true, {}, 0},
      {"no autogroup, shared", false, false, {}, 0},
  };
  for (const auto& c : cases) {
    FakeProcess proc;
    proc.privileged = true;
    proc.nice = {{1, 0}};
    proc.autogroup = c.autogroup;
    proc.leads_session = c.leads_session;
    run_priority::Keeper keeper(proc.ops());
    test::LogCapture log("quillfen=info");
    keeper.start(RunPriority::Balanced);
    keeper.follow(RunPriority::Low);
    keeper.follow(RunPriority::High);
    EXPECT_EQ(proc.autogroup_writes, c.writes) << c.what;
    EXPECT_EQ(count(log.text(), kOwnSessionOnly), c.said_shared) << c.what << "\n" << log.text();
  }

  // The share is the choice's even where the threads may not follow it:
  // any process may set its session's share from 0 to 19. A write refused
  // is said and changes nothing else.
  FakeProcess proc;
  proc.nice = {{1, 10}};
  proc.autogroup = proc.leads_session = true;
  proc.autogroup_refusals = 1;
  run_priority::Keeper keeper(proc.ops());
  test::LogCapture log("quillfen=info");
  keeper.start(RunPriority::Low);
  keeper.follow(RunPriority::High);
  EXPECT_EQ(proc.autogroup_writes, std::vector<int>{0});
  EXPECT_EQ(proc.values(), std::set<int>{10});
  EXPECT_EQ(count(log.text(), "left the session's share as it was"), 1u) << log.text();
  EXPECT_EQ(count(log.text(), kNotInForce), 1u) << log.text();
}
