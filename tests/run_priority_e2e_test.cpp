// The run priority in force in the built daemon: the nice value of every
// thread (field 19 of /proc/PID/task/TID/stat) and of the programs it runs,
// at its start, after each change while it runs, and without the privilege
// to lower it again.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/daemon.h"
#include "support/eventually.h"
#include "support/served_job.h"
#include "support/speech.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"
#include "support/thread_nice.h"

using namespace quillfen;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Field 19 of a stat line; the name in parentheses may hold spaces.
std::optional<int> nice_in_stat(const std::string& line) {
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  for (int n = 3; fields >> field; ++n) {
    if (n == 19) return std::stoi(field);
  }
  return std::nullopt;
}

// The nice value of every thread of `pid`, by thread id.
std::map<long, int> thread_nices(pid_t pid) {
  std::map<long, int> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;  // ended meanwhile
    if (auto nice = nice_in_stat(line)) out[std::stol(task.path().filename().string())] = *nice;
  }
  return out;
}

// The set of values the threads of `pid` run at: one value when they agree.
std::set<int> nice_values(pid_t pid) {
  std::set<int> values;
  for (const auto& [tid, nice] : thread_nices(pid)) values.insert(nice);
  return values;
}

void write_priority(const fs::path& data, const std::string& name) {
  fs::create_directories(data);
  test::write_file(data / "run-priority.json", "{\n  \"priority\": \"" + name + "\"\n}");
}

// A script that writes its own nice value (one line per run) to `record`,
// then runs `real` in its place with the same arguments.
fs::path recording(const fs::path& path, const fs::path& record, const fs::path& real) {
  // The fields are split in a subshell, which keeps the arguments; $$ is
  // still the script's own process there.
  return test::write_script(path, "echo $(read -r s < /proc/$$/stat; s=${s##*) }; set -- $s; shift 16; echo $1) >> '" +
                                      record.string() + "'\nexec '" + real.string() + "' \"$@\"");
}

// A whisper-cli stand-in that takes almost no CPU, so that a job at nice 10
// ends in seconds however loaded the machine is: it writes its own nice
// value to `record`, runs `work` (shell text; nothing by default), then
// writes one cue where the daemon reads the transcript.
fs::path quiet_whisper(const fs::path& path, const fs::path& record, const std::string& work = ":") {
  const std::string cues =
      R"({"transcription":[{"text":" A tone.","timestamps":{"from":"00:00:01,000","to":"00:00:05,000"}}]})";
  return test::write_script(path, "echo $(read -r s < /proc/$$/stat; s=${s##*) }; set -- $s; shift 16; echo $1) >> '" +
                                      record.string() +
                                      "'\n"
                                      "out=; prev=; for a in \"$@\"; do [ \"$prev\" = -of ] && out=$a; prev=$a; done\n" +
                                      work + "\nprintf '%s' '" + cues + "' > \"$out.json\"");
}

// Whether a daemon started here may lower its nice value: it inherits this
// process's privilege (CAP_SYS_NICE, or an RLIMIT_NICE that allows it).
bool daemon_may_lower() { return test::may_lower_nice_to(0); }

// Whether a daemon started here can run at nice 0: not when this test runs
// above it without the privilege to go back. Root that has dropped
// CAP_SYS_NICE has no such privilege.
bool can_run_at_zero() { return ::getpriority(PRIO_PROCESS, 0) <= 0 || daemon_may_lower(); }

// The built daemon at nice 0 without the right to lower its nice value: as
// itself when this test runs unprivileged at 0, else (with the privilege)
// put back to 0 first and then run under setpriv without CAP_SYS_NICE, so
// that the case is tested under `nice -n 19` too. The reason it cannot be
// had here otherwise.
struct Unprivileged {
  std::optional<fs::path> program;
  std::string why_not;
};

Unprivileged unprivileged_daemon(const fs::path& dir) {
  const int here = ::getpriority(PRIO_PROCESS, 0);
  if (!daemon_may_lower()) {
    if (here > 0) return {std::nullopt, "this test runs above nice 0 without the privilege to go back"};
    return {fs::path(QUILLFEN_BINARY), ""};
  }
  if (::geteuid() != 0) return {std::nullopt, "this test may lower its nice without being root: nothing to drop"};
  if (!fs::exists("/usr/bin/setpriv")) return {std::nullopt, "running with the privilege without setpriv"};
  const std::string to_zero = here > 0 ? "/usr/bin/nice -n " + std::to_string(-here) + " " : "";
  return {test::write_script(dir / "quillfen-without-sys-nice",
                             "exec " + to_zero + "/usr/bin/setpriv --bounding-set=-sys_nice --inh-caps=-sys_nice '" +
                                 std::string(QUILLFEN_BINARY) + "' \"$@\""),
          ""};
}

// The serve command line of a phone-mode daemon on `port`.
using ServeArgs = std::function<std::vector<std::string>(int port)>;

std::vector<std::string> phone_serve(int port) {
  return {"--device", test::kClosedLoopbackUrl, "--listen", "127.0.0.1:" + std::to_string(port), "serve"};
}

class Served {
 public:
  Served(const fs::path& data, const ServeArgs& args, std::vector<std::string> env,
         const fs::path& program = QUILLFEN_BINARY)
      : port_(test::free_port()),
        daemon_(args(port_), data, std::move(env), program),
        client_("127.0.0.1", port_) {
    client_.set_read_timeout(30s);
    ready_ = daemon_.wait_for_output(" dashboard address=127.0.0.1:" + std::to_string(port_));
  }

  bool ready() const { return ready_; }
  test::Daemon& daemon() { return daemon_; }
  pid_t pid() const { return daemon_.pid(); }

  nlohmann::json get(const std::string& path) {
    auto res = client_.Get(path);
    if (!res || res->status != 200) return nullptr;
    return nlohmann::json::parse(res->body, nullptr, false);
  }

  // PUT /api/run-priority as the page does; the status and the body.
  std::pair<int, std::string> put_priority(const std::string& name) {
    if (csrf_.empty()) {
      auto page = client_.Get("/");
      if (page) {
        const auto at = page->body.find("data-csrf=\"");
        if (at != std::string::npos) csrf_ = page->body.substr(at + 11, 64);
      }
    }
    auto res = client_.Put("/api/run-priority", {{"x-tavro-csrf", csrf_}},
                           nlohmann::json{{"priority", name}}.dump(), "application/json");
    if (!res) return {-1, ""};
    return {res->status, res->body};
  }

  // The nice value that GET /api/run-priority and GET /api/status report.
  std::pair<int, int> reported() {
    const auto priority = get("/api/run-priority");
    const auto status = get("/api/status");
    return {priority.is_object() ? priority["effective"]["nice"].get<int>() : -100,
            status.is_object() ? status["runPriorityEffective"]["nice"].get<int>() : -100};
  }

 private:
  int port_;
  test::Daemon daemon_;
  httplib::Client client_;
  bool ready_ = false;
  std::string csrf_;
};

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

constexpr std::string_view kNotInForce = "not in force until the daemon is stopped and started again";
constexpr std::string_view kNotEveryProgram = "not for every program the daemon runs";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

TEST(RunPriorityServed, EveryThreadStartsAtTheStoredChoice) {
  if (!can_run_at_zero()) GTEST_SKIP() << "this test runs above nice 0 without the privilege to go back";
  struct Case {
    std::optional<std::string> stored;
    int nice;
  };
  for (const Case& c : {Case{"low", 10}, Case{std::nullopt, 5}, Case{"high", 0}}) {
    SCOPED_TRACE(c.stored.value_or("no file"));
    test::TempDir tmp;
    const auto data = tmp / "data";
    if (c.stored) write_priority(data, *c.stored);
    Served d(data, phone_serve, {"QUILLFEN_DEVICE_TOKEN=t"});
    ASSERT_TRUE(d.ready()) << d.daemon().out() << d.daemon().err();
    // Threads that requests start count too.
    EXPECT_EQ(d.reported(), std::make_pair(c.nice, c.nice));
    EXPECT_EQ(d.get("/api/run-priority")["priority"], c.stored.value_or("balanced"));
    const auto threads = thread_nices(d.pid());
    EXPECT_GT(threads.size(), 5u);
    EXPECT_EQ(nice_values(d.pid()), std::set<int>{c.nice}) << ::testing::PrintToString(threads);
    EXPECT_EQ(count(d.daemon().out(), kNotInForce), 0u) << d.daemon().out();
  }
}

// From "high": a `priority set` from the command line on the worker's next
// tick, a PUT at once, and the programs of the next job at the new value.
TEST(RunPriorityServed, AChangeWhileServingTakesEffectForTheThreadsAndTheNextJobsPrograms) {
  if (!can_run_at_zero()) GTEST_SKIP() << "this test runs above nice 0 without the privilege to go back";
  test::ServedJob job;
  write_priority(job.data, "high");
  const fs::path bin = job.tmp / "bin";
  fs::create_directories(bin);
  const fs::path whisper = quiet_whisper(job.tmp / "whisper-cli", job.tmp / "whisper.nice");
  recording(bin / "ffmpeg", job.tmp / "ffmpeg.nice", "/usr/bin/ffmpeg");
  auto env = job.env(whisper);
  env.push_back("PATH=" + bin.string() + ":/usr/bin:/bin");
  Served d(job.data, [&](int port) { return job.serve(port); }, env);
  ASSERT_TRUE(d.ready()) << d.daemon().out() << d.daemon().err();
  EXPECT_EQ(nice_values(d.pid()), std::set<int>{0});

  test::Finished set = test::run_quillfen({"priority", "set", "balanced"},
                                          {"ZADODIZEV_DATA_DIR=" + job.data.string(), "ZADODIZEV_LOG=off"}, job.tmp.path());
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_TRUE(test::eventually([&] { return nice_values(d.pid()) == std::set<int>{5}; }, 60s))
      << ::testing::PrintToString(thread_nices(d.pid()));
  EXPECT_EQ(d.reported(), std::make_pair(5, 5));

  // The handler applies it before it answers.
  EXPECT_EQ(d.put_priority("low"), std::make_pair(200, std::string(R"({"priority":"low","reloading":false})")));
  EXPECT_EQ(nice_values(d.pid()), std::set<int>{10}) << ::testing::PrintToString(thread_nices(d.pid()));
  EXPECT_EQ(d.reported(), std::make_pair(10, 10));

  job.add();
  ASSERT_TRUE(test::eventually([&] { return !job.transcripts().empty() || d.daemon().exited(); }, 180s))
      << d.daemon().out() << d.daemon().err();
  EXPECT_EQ(test::read_file(job.tmp / "whisper.nice"), "10\n");
  const auto decodes = lines_of(test::read_file(job.tmp / "ffmpeg.nice"));
  EXPECT_FALSE(decodes.empty());
  for (const auto& nice : decodes) EXPECT_EQ(nice, "10");
  // The job's own threads included.
  EXPECT_EQ(nice_values(d.pid()), std::set<int>{10});
  EXPECT_EQ(count(d.daemon().out(), kNotInForce), 0u) << d.daemon().out();

  if (daemon_may_lower()) {
    // With the privilege, back up at once.
    EXPECT_EQ(d.put_priority("high").first, 200);
    EXPECT_EQ(nice_values(d.pid()), std::set<int>{0});
    EXPECT_EQ(d.reported(), std::make_pair(0, 0));
  }
  d.daemon().signal(SIGINT);
  EXPECT_EQ(d.daemon().wait(), 0) << d.daemon().err();
}

// Without the privilege to lower its nice value the daemon keeps the choice,
// warns once per change, and keeps the value in force through a restart in
// place, whose start warns again.
TEST(RunPriorityServed, WithoutThePrivilegeAChangeBackUpWaitsForTheServiceManager) {
  test::TempDir tmp;
  const auto unprivileged = unprivileged_daemon(tmp.path());
  if (!unprivileged.program) GTEST_SKIP() << unprivileged.why_not;
  const auto data = tmp / "data";
  write_priority(data, "high");
  Served d(data, phone_serve, {"QUILLFEN_DEVICE_TOKEN=t"}, *unprivileged.program);
  ASSERT_TRUE(d.ready()) << d.daemon().out() << d.daemon().err();
  EXPECT_EQ(nice_values(d.pid()), std::set<int>{0});

  EXPECT_EQ(d.put_priority("low").first, 200);
  EXPECT_EQ(nice_values(d.pid()), std::set<int>{10});
  EXPECT_EQ(d.put_priority("high"), std::make_pair(200, std::string(R"({"priority":"high","reloading":false})")));
  EXPECT_EQ(d.get("/api/run-priority")["priority"], "high");
  EXPECT_EQ(d.reported(), std::make_pair(10, 10));
  EXPECT_EQ(nice_values(d.pid()), std::set<int>{10});
  // The worker's ticks read the same choice again and say nothing more.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(count(d.daemon().out(), kNotInForce), 1u) << d.daemon().out();

  // A restart in place (SIGHUP) is the same process: still 10, and its
  // start says once more why.
  d.daemon().signal(SIGHUP);
  ASSERT_TRUE(test::eventually([&] { return count(d.daemon().out(), " dashboard address=") == 2; }, 60s))
      << d.daemon().out() << d.daemon().err();
  EXPECT_TRUE(test::eventually([&] { return d.get("/api/status").is_object(); }, 30s));
  EXPECT_EQ(d.reported(), std::make_pair(10, 10));
  EXPECT_EQ(nice_values(d.pid()), std::set<int>{10});
  EXPECT_EQ(count(d.daemon().out(), kNotInForce), 2u) << d.daemon().out();
  d.daemon().signal(SIGINT);
  EXPECT_EQ(d.daemon().wait(), 0) << d.daemon().err();
}

// A change while the engine runs: every thread of the running whisper-cli,
// and of the program it started in turn, takes the new value, from a
// `priority set` on the worker's tick and from a PUT before it answers.
TEST(RunPriorityServed, AChangeReachesEveryThreadOfTheProgramsAlreadyRunning) {
  if (!can_run_at_zero()) GTEST_SKIP() << "this test runs above nice 0 without the privilege to go back";
  test::ServedJob job;
  write_priority(job.data, "high");
  const fs::path engine_pid = job.tmp / "engine.pid", helper_pid = job.tmp / "helper.pid", go = job.tmp / "go";
  // The shell starts a program with threads that waits for `go`, as an
  // engine at work would run on; it takes no CPU meanwhile.
  const std::string work = "echo $$ > '" + engine_pid.string() +
                           "'\npython3 -c 'import os, threading, time\n"
                           "[threading.Thread(target=time.sleep, args=(300,), daemon=True).start() for _ in range(3)]\n"
                           "open(\"" + helper_pid.string() + "\", \"w\").write(str(os.getpid()))\n"
                           "start = time.time()\n"
                           "while not os.path.exists(\"" + go.string() + "\") and time.time() - start < 280: time.sleep(0.1)'";
  const fs::path whisper = quiet_whisper(job.tmp / "whisper-cli", job.tmp / "whisper.nice", work);
  Served d(job.data, [&](int port) { return job.serve(port); }, job.env(whisper));
  ASSERT_TRUE(d.ready()) << d.daemon().out() << d.daemon().err();
  job.add();

  pid_t engine = 0, helper = 0;
  ASSERT_TRUE(test::eventually(
      [&] {
        try {
          engine = std::stoi(test::read_file(engine_pid));
          helper = std::stoi(test::read_file(helper_pid));
        } catch (const std::exception&) {
          return false;
        }
        return thread_nices(helper).size() >= 4;
      },
      120s))
      << d.daemon().out() << d.daemon().err();
  EXPECT_EQ(nice_values(engine), std::set<int>{0});
  EXPECT_EQ(nice_values(helper), std::set<int>{0});

  test::Finished set = test::run_quillfen({"priority", "set", "balanced"},
                                          {"ZADODIZEV_DATA_DIR=" + job.data.string(), "ZADODIZEV_LOG=off"}, job.tmp.path());
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_TRUE(test::eventually(
      [&] { return nice_values(engine) == std::set<int>{5} && nice_values(helper) == std::set<int>{5}; }, 60s))
      << ::testing::PrintToString(thread_nices(engine)) << ::testing::PrintToString(thread_nices(helper));
  EXPECT_EQ(nice_values(d.pid()), std::set<int>{5});

  // The handler gives it to the running programs before it answers.
  EXPECT_EQ(d.put_priority("low").first, 200);
  EXPECT_EQ(nice_values(engine), std::set<int>{10}) << ::testing::PrintToString(thread_nices(engine));
  EXPECT_EQ(nice_values(helper), std::set<int>{10}) << ::testing::PrintToString(thread_nices(helper));
  EXPECT_EQ(nice_values(d.pid()), std::set<int>{10});

  test::write_file(go, "");
  ASSERT_TRUE(test::eventually([&] { return !job.transcripts().empty() || d.daemon().exited(); }, 180s))
      << d.daemon().out() << d.daemon().err();
  EXPECT_EQ(test::read_file(job.tmp / "whisper.nice"), "0\n");
  EXPECT_EQ(count(d.daemon().out(), kNotInForce), 0u) << d.daemon().out();
  EXPECT_EQ(count(d.daemon().out(), kNotEveryProgram), 0u) << d.daemon().out();
  d.daemon().signal(SIGINT);
  EXPECT_EQ(d.daemon().wait(), 0) << d.daemon().err();
}
