// What a daemon that was killed outright leaves behind: its children must die
// with it, and its scratch and job folders are removed at the next start.
#include <httplib.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/os.h"
#include "platform/process.h"
#include "platform/sqlite.h"
#include "support/audio.h"
#include "support/daemon.h"
#include "support/speech.h"
#include "support/stand_in.h"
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

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The folders directly in `dir` whose name contains `part`.
std::vector<fs::path> folders_named(const fs::path& dir, const std::string& part) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory() && it->path().filename().string().find(part) != std::string::npos) out.push_back(it->path());
  return out;
}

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

// The proxy decodes a cached episode in a folder beside its cache; a daemon
// killed mid-decode leaves it there, and the next start clears it by the
// same rule as the engines' scratch.
TEST(Orphans, AStartClearsTheProxyDecodeFoldersOfGoneDaemons) {
  test::TempDir tmp;
  const fs::path data = tmp / "data", work = tmp / "work", proxy = work / "proxy";
  fs::create_directories(proxy);
  const long gone = dead_pid();
  const fs::path dead = proxy / fmt::format("tavro-decode-{}-0-AbC123", gone);
  const fs::path live = proxy / "tavro-decode-1-0-AbC123";  // pid 1 always runs
  const fs::path engine = proxy / fmt::format("doruz-{}-0-AbC123", gone);  // engines' scratch is never here
  for (const auto& dir : {dead, live, engine}) {
    fs::create_directory(dir);
    touch(dir / "episode.wav");
  }
  fs::create_directory(tmp / "target");
  touch(tmp / "target" / "keep");
  const fs::path link = proxy / fmt::format("tavro-decode-{}-1-link00", gone);
  fs::create_directory_symlink(tmp / "target", link);

  test::Daemon d({"--device", "http://127.0.0.1:9", "--listen", "127.0.0.1:0", "serve"}, data,
                 {"ZADODIZEV_WORK_DIR=" + work.string(), "QUILLFEN_DEVICE_TOKEN=t"});
  // The sweep runs before the listener binds.
  ASSERT_TRUE(d.wait_for_output(" dashboard address=")) << d.out() << d.err();
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_NE(d.out().find("removed a folder left by a daemon that is gone path=" + dead.string()), std::string::npos)
      << d.out();
  EXPECT_TRUE(fs::exists(live / "episode.wav"));
  EXPECT_TRUE(fs::exists(engine / "episode.wav"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(tmp / "target" / "keep"));
  d.signal(SIGTERM);
  d.wait();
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

// The whole road of a daemon that ends in the middle of a job, killed
// outright (SIGKILL) or stopped (SIGTERM): its engine dies with it, the next
// start clears what it left and runs the job again, and the phone gets the
// result once. A stop does not wait for the engine: the daemon is gone at
// once, leaving the job for the next start to queue again.
void job_completes_once_after(int signal) {
  test::TempDir tmp;
  const fs::path data = tmp / "data", work = tmp / "work", scratch = tmp / "scratch";
  fs::create_directories(scratch);
  fs::create_directories(tmp / "models");
  test::make_ggml_model(tmp / "models" / "ggml-base.bin");
  test::write_wav(tmp / "episode.wav", test::tone(12).samples);
  test::write_file(tmp / "answer.json", R"({"result":{"language":"en"},"transcription":[
    {"timestamps":{"from":"00:00:00,000","to":"00:00:06,000"},"text":" A steady tone.","tokens":[]},
    {"timestamps":{"from":"00:00:06,000","to":"00:00:12,000"},"text":" Still the tone.","tokens":[]}]})");
  // The engine's first run says who it is and where it works, then blocks;
  // every later run answers.
  const fs::path engine = test::write_script(tmp / "whisper-cli",
                                             "out=''\n"
                                             "while [ $# -gt 0 ]; do [ \"$1\" = -of ] && out=\"$2\"; shift; done\n"
                                             "[ -n \"$out\" ] || exit 1\n"
                                             "here=\"$(dirname \"$0\")\"\n"
                                             "if [ ! -e \"$here/blocked\" ]; then\n"
                                             "  echo \"$$ $(dirname \"$out\")\" > \"$here/blocked.part\"\n"
                                             "  mv \"$here/blocked.part\" \"$here/blocked\"\n"
                                             "  exec sleep 300\n"
                                             "fi\n"
                                             "cp \"$here/answer.json\" \"$out.json\"\n");

  const std::string wav = test::read_file(tmp / "episode.wav");
  test::Locked<std::string> episode;  // names the phone's address, known once it serves
  test::StandIn phone;  // after what its handlers read, so that it stops first
  phone.get("/capabilities", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"routes": [{"method": "PUT", "path": "/episodes/{id}/transcript"}],
                        "scopes": {"granted": ["derive"]}})",
                    "application/json");
  });
  phone.get("/episode.wav", [&wav](const httplib::Request&, httplib::Response& res) {
    res.set_content(wav, "audio/wav");
  });
  phone.get("/library/episodes/ep-1", [&episode](const httplib::Request&, httplib::Response& res) {
    res.set_content(episode.get(), "application/json");
  });
  phone.put("/episodes/ep-1/.*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  phone.start();
  episode.set(nlohmann::json{{"id", "ep-1"}, {"title", "A tone"}, {"show", "Tones"},
                              {"audioURL", phone.url() + "/episode.wav"}, {"duration", 12.0}, {"language", "en"}}
                  .dump());
  auto transcripts = [&phone] {
    const auto seen = phone.requests();
    return std::count_if(seen.begin(), seen.end(), [](const test::Recorded& r) {
      return r.method == "PUT" && r.path == "/episodes/ep-1/transcript";
    });
  };

  const std::vector<std::string> env = {"ZADODIZEV_WORK_DIR=" + work.string(),
                                        "ZADODIZEV_MODELS_DIR=" + (tmp / "models").string(),
                                        "ZADODIZEV_WHISPER_CLI=" + engine.string(),
                                        "TMPDIR=" + scratch.string(),
                                        "QUILLFEN_DEVICE_TOKEN=t",
                                        "ZADODIZEV_WEBHOOKS="};
  test::write_file(data / "processing.json", R"({"diarization": {"provider": "local", "model": "none"}})");
  {
    process::Options add;
    add.program = QUILLFEN_BINARY;
    add.args = {"--device", phone.url(), "add", "ep-1", "--title", "A tone"};
    for (const auto& e : env) add.env[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
    add.env["ZADODIZEV_DATA_DIR"] = data.string();
    add.timeout = 60s;
    const auto added = process::run(add);
    ASSERT_TRUE(added.success()) << added.out << added.err;
  }
  const std::vector<std::string> serve = {"--device", phone.url(), "--listen", "127.0.0.1:0", "serve"};

  long engine_pid = 0, daemon_pid = 0;
  fs::path engine_dir;
  {
    test::Daemon first(serve, data, env);
    daemon_pid = first.pid();
    ASSERT_TRUE(wait_until([&] { return fs::exists(tmp / "blocked") || first.exited(); }, 120s))
        << first.out() << first.err();
    ASSERT_TRUE(fs::exists(tmp / "blocked")) << first.out() << first.err();
    std::istringstream said(test::read_file(tmp / "blocked"));
    said >> engine_pid >> engine_dir;
    ASSERT_GT(engine_pid, 0);
    // Its scratch folder and its job folder are the dead daemon's to clear.
    EXPECT_EQ(engine_dir.parent_path(), scratch);
    EXPECT_TRUE(engine_dir.filename().string().starts_with(fmt::format("doruz-{}-", daemon_pid))) << engine_dir;
    ASSERT_TRUE(fs::is_directory(engine_dir));
    ASSERT_FALSE(folders_named(work / "work", "ep-1").empty());
    ASSERT_FALSE(not_running(engine_pid));

    const auto signalled = std::chrono::steady_clock::now();
    first.signal(signal);
    const int status = first.wait();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
    ::testing::Test::RecordProperty("stop_ms", static_cast<int>(took.count()));
    if (signal == SIGTERM) {
      EXPECT_EQ(status, 0) << first.out() << first.err();
      // The bound is one second; a shared machine gets a generous margin.
      EXPECT_LT(took, 5s) << "the stop took " << took.count() << " ms\n" << first.out();
      EXPECT_NE(first.out().find("stopped; the job runs again at the next start episode=ep-1"), std::string::npos)
          << first.out();
      EXPECT_EQ(first.out().find("job failed"), std::string::npos) << first.out();
      auto db = sqlite::Connection::open(data / "spool.sqlite3", sqlite::open_flags::kReadWrite);
      auto st = db.prepare("SELECT state, failures, coalesce(fail_code, '') FROM jobs WHERE episode_id = 'ep-1'");
      ASSERT_TRUE(st.step());
      EXPECT_EQ(st.column_text(0), "working");
      EXPECT_EQ(st.column_int64(1), 0);
      EXPECT_EQ(st.column_text(2), "");
    }
  }
  EXPECT_TRUE(wait_until([&] { return not_running(engine_pid); }, 30s))
      << "the engine (pid " << engine_pid << ") outlived its daemon";
  if (!not_running(engine_pid)) ::kill(static_cast<pid_t>(engine_pid), SIGKILL);
  if (signal == SIGKILL) {
    EXPECT_TRUE(fs::is_directory(engine_dir));  // nobody cleared it yet
  }
  EXPECT_EQ(transcripts(), 0);

  {
    test::Daemon second(serve, data, env);
    EXPECT_TRUE(wait_until([&] { return transcripts() > 0 || second.exited(); }, 120s))
        << second.out() << second.err();
    // The job is done: nothing is left to run again.
    EXPECT_TRUE(wait_until(
        [&] {
          auto db = sqlite::Connection::open(data / "spool.sqlite3", sqlite::open_flags::kReadWrite);
          auto st = db.prepare("SELECT count(*) FROM jobs WHERE state NOT LIKE 'done%'");
          return st.step() && st.column_int64(0) == 0;
        },
        60s));
    // Cleared by the start (after a kill), not by a run that happened to
    // reuse the name.
    EXPECT_FALSE(fs::exists(engine_dir));
    if (signal == SIGKILL) {
      EXPECT_NE((second.out() + second.err()).find(engine_dir.string()), std::string::npos) << second.out();
    }
    EXPECT_NE(second.out().find("requeued work that was in flight when we stopped jobs=1"), std::string::npos)
        << second.out();
    EXPECT_TRUE(folders_named(scratch, fmt::format("-{}-", daemon_pid)).empty());
    for (const auto& folder : folders_named(work / "work", "")) {
      const auto owner = os::read_file_if_readable(folder / std::string(worker::kJobFolderOwner));
      EXPECT_NE(owner, fmt::format("{}\n", daemon_pid)) << folder << " belongs to the killed daemon";
    }
    second.signal(SIGINT);
    EXPECT_EQ(second.wait(), 0) << second.err();
  }
  EXPECT_EQ(transcripts(), 1);
  auto db = sqlite::Connection::open(data / "spool.sqlite3", sqlite::open_flags::kReadWrite);
  auto st = db.prepare("SELECT count(*), sum(state LIKE 'done%') FROM jobs WHERE episode_id = 'ep-1'");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_int64(0), 1);
  EXPECT_EQ(st.column_int64(1), 1);
}

TEST(Orphans, AKilledDaemonsJobCompletesOnceAfterTheRestart) {
  if (!std::getenv("QUILLFEN_SLOW_TESTS")) GTEST_SKIP() << "run as the ctest killed_daemon_job (label slow)";
  job_completes_once_after(SIGKILL);
}

TEST(Orphans, AStoppedDaemonsJobCompletesOnceAfterTheRestart) {
  if (!std::getenv("QUILLFEN_SLOW_TESTS")) GTEST_SKIP() << "run as the ctest stopped_daemon_job (label slow)";
  job_completes_once_after(SIGTERM);
}

}  // namespace quillfen
