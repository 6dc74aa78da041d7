// The desktop launch: the status probe against stand-ins, the dashboard
// address rules, the browser opener, and the built binary's `dashboard`
// against served daemons, stand-ins and empty ports. Every run puts a
// recording `xdg-open` first on PATH; no browser is ever asked.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "desktop.h"
#include "main_serve.h"
#include "platform/error.h"
#include "platform/http_client.h"
#include "platform/os.h"
#include "support/daemon.h"
#include "support/read_error.h"
#include "support/speech.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"

using namespace quillfen;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// An `xdg-open` in `bin` that appends its argument count and arguments to
// `record` and exits with `status`; with `linger` it stays running (its pid
// in `record` + ".pid") as a browser in the foreground would.
void fake_opener(const fs::path& bin, const fs::path& record, int status, bool linger = false) {
  fs::create_directories(bin);
  const fs::path script = bin / "xdg-open";
  test::write_file(script, fmt::format("#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '{0}'\n{1}exit {2}\n",
                                       record.string(),
                                       linger ? fmt::format("echo $$ > '{}.pid'\nexec /bin/sleep 60\n", record.string()) : "",
                                       status));
  fs::permissions(script, fs::perms::owner_all);
}

}  // namespace

TEST(Desktop, LaunchStatusProbe) {
  struct Case {
    int status;
    std::string body;
    bool daemon;
  } cases[] = {
      {200, R"({"product":"Tavro by Quillfen","setupRequired":true})", true},
      {200, R"({"mode":"account","compiled":[],"backendReady":false})", true},
      {200, R"({"mode":"phone","compiled":["auto"],"backendReady":true,"product":"other"})", true},
      {200, R"({"product":"other"})", false},
      {200, R"({"product":"Tavro by Quillfen "})", false},
      {200, R"({"mode":"desk","compiled":[],"backendReady":true})", false},
      {200, R"({"mode":"phone","compiled":{},"backendReady":true})", false},
      {200, R"({"mode":"phone","compiled":[],"backendReady":"yes"})", false},
      {200, R"({"mode":"phone","compiled":[]})", false},
      {500, R"({"product":"Tavro by Quillfen"})", false},
      {200, "not json", false},
      {200, R"(["product","Tavro by Quillfen"])", false},
      {204, "", false},
  };
  std::mutex mu;
  const Case* current = nullptr;
  test::StandIn peer;
  peer.get("/api/status", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    res.status = current->status;
    res.set_content(current->body, "application/json");
  });
  test::StandIn redirecting;
  redirecting.get("/api/status", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", peer.url() + "/api/status");
  });
  test::StandIn stalling;
  stalling.get("/api/status", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(3s);
    res.set_content(R"({"product":"Tavro by Quillfen"})", "application/json");
  });
  peer.start();
  redirecting.start();
  stalling.start();
  const http::Client client = desktop::probe_client();
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu);
      current = &c;
    }
    EXPECT_EQ(desktop::fetch_launch_status(client, peer.url()), c.daemon) << c.status << " " << c.body;
  }
  ASSERT_FALSE(peer.requests().empty());
  EXPECT_EQ(peer.requests().back().path, "/api/status");
  EXPECT_EQ(peer.requests().back().header("authorization"), "");

  // A redirect is not followed; a peer slower than the probe's second, and
  // one that is not there at all, are no daemon either.
  {
    std::lock_guard lock(mu);
    current = &cases[0];
  }
  const auto asked = peer.requests().size();
  EXPECT_FALSE(desktop::fetch_launch_status(client, redirecting.url()));
  EXPECT_EQ(peer.requests().size(), asked);
  EXPECT_FALSE(desktop::fetch_launch_status(client, stalling.url()));
  EXPECT_FALSE(desktop::fetch_launch_status(client, "http://127.0.0.1:" + std::to_string(test::free_port())));
}

TEST(Desktop, DashboardAddress) {
  struct Case {
    std::string listen;
    std::string url_or_error;
  } cases[] = {
      {"127.0.0.1:7788", "http://127.0.0.1:7788"},
      {"127.0.0.2:7788", "http://127.0.0.2:7788"},
      {"[::1]:7788", "http://[::1]:7788"},
      {"[0:0:0:0:0:0:0:1]:7788", "http://[::1]:7788"},
      {"0.0.0.0:7788", "Desktop launch requires a loopback --listen address"},
      {"[::]:7788", "Desktop launch requires a loopback --listen address"},
      {"[::ffff:127.0.0.1]:7788", "Desktop launch requires a loopback --listen address"},
      {"192.168.1.10:7788", "Desktop launch requires a loopback --listen address"},
      {"localhost:7788",
       "invalid dashboard listen address: invalid socket address syntax: expected IPv4:port or [IPv6]:port"},
      {"127.0.0.1", "invalid dashboard listen address: invalid socket address syntax: expected IPv4:port or [IPv6]:port"},
      {"127.0.0.1:0", "invalid dashboard listen address: port 0 names no fixed address"},
      {"0.0.0.0:0", "invalid dashboard listen address: port 0 names no fixed address"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = desktop::dashboard_url(c.listen);
    } catch (const Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.url_or_error) << c.listen;
  }
}

TEST(Desktop, BrowserOpener) {
  test::TempDir tmp;
  const fs::path record = tmp / "opened.txt";
  test::ScopedEnv env({{"PATH", (tmp / "bin").string()}});

  fake_opener(tmp / "bin", record, 0);
  EXPECT_TRUE(os::open_url("http://127.0.0.1:7788"));
  EXPECT_EQ(test::read_file(record), "1\nhttp://127.0.0.1:7788\n");

  // The URL is one argument, never a shell's words.
  fs::remove(record);
  EXPECT_TRUE(os::open_url("http://[::1]:7788/;touch x $(id)"));
  EXPECT_EQ(test::read_file(record), "1\nhttp://[::1]:7788/;touch x $(id)\n");

  fake_opener(tmp / "bin", record, 3);
  EXPECT_FALSE(os::open_url("http://127.0.0.1:7788"));

  // Still running when the wait ends: the browser came up in the
  // foreground, which counts as opened; it is left running.
  fake_opener(tmp / "bin", record, 0, true);
  EXPECT_TRUE(os::open_url("http://127.0.0.1:7788", 300ms));
  std::string pid_text;
  for (int i = 0; i < 3000 && pid_text.empty(); ++i) {
    pid_text = os::read_file_if_readable(record.string() + ".pid").value_or("");
    if (pid_text.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(pid_text.empty());
  const long pid = std::stol(pid_text);
  EXPECT_FALSE(test::not_running(pid));
  ::kill(static_cast<pid_t>(pid), SIGKILL);

  fs::remove(tmp / "bin" / "xdg-open");
  EXPECT_EQ(test::error_text([] { os::open_url("http://127.0.0.1:7788"); }),
            "starting xdg-open: No such file or directory (os error 2)");
}

namespace {

// One data directory with a phone pairing in the environment, the update
// check off, the engine pinned to the test's program, and a recording
// opener first on PATH.
struct Desk {
  test::TempDir tmp;
  fs::path data = tmp / "data";
  fs::path bin = tmp / "bin";
  fs::path opened = tmp / "opened.txt";
  int port = test::free_port();
  std::string listen = fmt::format("127.0.0.1:{}", port);
  std::string url = "http://" + listen;
  std::string phone_url = "http://127.0.0.1:" + std::to_string(test::free_port());

  Desk() {
    fs::create_directories(data);
    test::write_file(data / "update-settings.json", R"({"autoCheck":false})");
    test::write_file(data / "settings.json",
                     fmt::format(R"({{"backend":"whisper-cli","api_base":"{}"}})", test::kClosedLoopbackUrl));
    fake_opener(bin, opened, 0);
  }
  std::vector<std::string> env() const {
    return {"ZADODIZEV_DATA_DIR=" + data.string(),
            "ZADODIZEV_WORK_DIR=" + (data / "work").string(),
            "ZADODIZEV_MODELS_DIR=" + (tmp / "models").string(),
            "ZADODIZEV_WHISPER_CLI=" + test::whisper_cli().string(),
            "QUILLFEN_DEVICE_URL=" + phone_url,
            "QUILLFEN_DEVICE_TOKEN=tok",
            "HOME=" + tmp.path().string(),
            "NO_COLOR=1",
            // Last, so that a test can narrow it.
            "PATH=" + bin.string() + ":/usr/bin:/bin"};
  }
  test::Finished dashboard(std::vector<std::string> args = {}, const std::function<void(pid_t)>& started = {}) const {
    std::vector<std::string> all = {"--listen", listen, "dashboard"};
    all.insert(all.end(), args.begin(), args.end());
    return test::run_quillfen(all, env(), tmp.path(), 120s, started);
  }
  std::string opener_calls() const { return os::read_file_if_readable(opened).value_or(""); }
  fs::path launch_log() const { return data / std::string(desktop::kLaunchLogName); }
  bool answers() const { return desktop::fetch_launch_status(desktop::probe_client(), url); }
};

// A daemon this test started itself, serving on the desk's address.
struct Served {
  test::Daemon daemon;
  explicit Served(const Desk& desk) : daemon({"--listen", desk.listen, "serve"}, desk.data, desk.env()) {}
  bool ready(const Desk& desk) {
    for (int i = 0; i < 600; ++i) {
      if (desk.answers()) return true;
      if (daemon.exited()) return false;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

// Ends a daemon that `dashboard` started (no child of this test) when it
// goes, and waits for it to be gone.
struct Ender {
  long pid = 0;
  ~Ender() {
    if (pid <= 0) return;
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    for (int i = 0; i < 3000 && !test::not_running(pid); ++i) std::this_thread::sleep_for(10ms);
    if (!test::not_running(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
};

}  // namespace

TEST(Desktop, ARunningDaemonIsOpenedAtOnce) {
  Desk desk;
  Served served(desk);
  ASSERT_TRUE(served.ready(desk)) << served.daemon.err();

  auto launch = desk.dashboard();
  EXPECT_EQ(launch.status, 0) << launch.err;
  EXPECT_EQ(launch.out, "");
  EXPECT_EQ(launch.err, "");
  EXPECT_EQ(desk.opener_calls(), "1\n" + desk.url + "\n");
  EXPECT_FALSE(fs::exists(desk.launch_log()));

  // The opener refuses: the address is still named, the daemon still serves.
  fake_opener(desk.bin, desk.opened, 3);
  launch = desk.dashboard();
  EXPECT_EQ(launch.status, 1);
  EXPECT_EQ(launch.err, "Error: Could not open your browser; visit " + desk.url + "\n");
  EXPECT_TRUE(desk.answers());

  // No opener at all (not even the system's): the system's error names it.
  fs::remove(desk.bin / "xdg-open");
  auto env = desk.env();
  env.back() = "PATH=" + desk.bin.string();
  launch = test::run_quillfen({"--listen", desk.listen, "dashboard"}, env, desk.tmp.path());
  EXPECT_EQ(launch.status, 1);
  EXPECT_NE(launch.err.find("xdg-open"), std::string::npos) << launch.err;
  EXPECT_TRUE(desk.answers());
  EXPECT_FALSE(fs::exists(desk.launch_log()));
}

TEST(Desktop, StartsTheDaemonInASessionOfItsOwn) {
  Desk desk;
  auto launch = desk.dashboard();
  auto lock = main::read_serve_lock(desk.data);
  ASSERT_TRUE(lock.has_value()) << launch.err;
  const long pid = lock->pid;
  Ender ender{pid};
  EXPECT_EQ(launch.status, 0) << launch.err;
  EXPECT_EQ(launch.out, "");
  EXPECT_EQ(desk.opener_calls(), "1\n" + desk.url + "\n");
  EXPECT_TRUE(desk.answers());
  EXPECT_EQ(lock->listen, desk.listen);
  EXPECT_EQ(::getsid(static_cast<pid_t>(pid)), pid) << "its own session";
  const std::string log = test::read_file(desk.launch_log());
  EXPECT_NE(log.find("dashboard"), std::string::npos) << log;
  EXPECT_EQ(test::mode_of(desk.launch_log()) & 0777, 0600u);

  // A second launch finds it and leaves the log alone.
  launch = desk.dashboard();
  EXPECT_EQ(launch.status, 0) << launch.err;
  EXPECT_EQ(test::read_file(desk.launch_log()), log);
  EXPECT_EQ(main::read_serve_lock(desk.data)->pid, pid);
  EXPECT_EQ(desk.opener_calls(), "1\n" + desk.url + "\n1\n" + desk.url + "\n");
}

TEST(Desktop, BadAddressesStartNothing) {
  Desk desk;
  struct Case {
    std::string listen;
    std::string err;
  } cases[] = {
      {"0.0.0.0:7788", "Error: Desktop launch requires a loopback --listen address\n"},
      {"localhost:7788",
       "Error: invalid dashboard listen address\n\nCaused by:\n    invalid socket address syntax: expected IPv4:port or "
       "[IPv6]:port\n"},
      {"127.0.0.1:0", "Error: invalid dashboard listen address\n\nCaused by:\n    port 0 names no fixed address\n"},
  };
  for (const auto& c : cases) {
    auto launch = test::run_quillfen({"--listen", c.listen, "dashboard"}, desk.env(), desk.tmp.path());
    EXPECT_EQ(launch.status, 1) << c.listen;
    EXPECT_EQ(launch.err, c.err) << c.listen;
  }
  EXPECT_EQ(desk.opener_calls(), "");
  EXPECT_FALSE(fs::exists(desk.launch_log()));
  EXPECT_FALSE(fs::exists(desk.data / std::string(main::kServeLockName)));
}

TEST(Desktop, WaitingWithoutStartingGivesUp) {
  Desk desk;
  auto launch = desk.dashboard({"--no-start"});
  EXPECT_EQ(launch.status, 1);
  EXPECT_EQ(launch.err, "Error: " + std::string(desktop::kNotStarted) + "\n");
  EXPECT_EQ(desk.opener_calls(), "");
  EXPECT_FALSE(fs::exists(desk.launch_log()));
  EXPECT_FALSE(fs::exists(desk.data / std::string(main::kServeLockName)));
}

TEST(Desktop, AnotherServiceOnThePortIsNoDaemon) {
  Desk desk;
  test::StandIn other;
  other.get("/api/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"product":"other"})", "application/json");
  });
  other.start();
  desk.listen = fmt::format("127.0.0.1:{}", other.port());
  desk.url = "http://" + desk.listen;

  auto launch = desk.dashboard();
  EXPECT_EQ(launch.status, 1);
  EXPECT_EQ(launch.err, "Error: " + std::string(desktop::kNotStarted) + "\n");
  EXPECT_EQ(desk.opener_calls(), "");
  // The daemon it started could not bind; its words are in the log, and it
  // was reaped before the launcher ended.
  const std::string log = test::read_file(desk.launch_log());
  EXPECT_NE(log.find("binding " + desk.listen), std::string::npos) << log;
  if (auto lock = main::read_serve_lock(desk.data)) {
    EXPECT_TRUE(test::not_running(lock->pid));
  }
}

TEST(Desktop, InterruptedWaitKillsTheDaemonItStarted) {
  Desk desk;
  // The started daemon asks the phone once it has bound its address, and
  // answers nobody while this phone keeps it waiting.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<pid_t> launcher{0};
  std::atomic<long> daemon{0};
  test::StandIn phone;
  phone.get("/capabilities", [&](const httplib::Request&, httplib::Response& res) {
    if (auto lock = main::read_serve_lock(desk.data)) daemon = lock->pid;
    for (int i = 0; i < 3000 && launcher == 0; ++i) std::this_thread::sleep_for(10ms);
    ::kill(launcher, SIGINT);
    std::unique_lock l(mu);
    cv.wait_for(l, 60s, [&] { return release; });
    res.status = 500;
  });
  phone.start();
  desk.phone_url = phone.url();

  auto launch = desk.dashboard({}, [&](pid_t pid) { launcher = pid; });
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(launch.status, 128 + SIGINT) << launch.err;
  EXPECT_EQ(launch.err, "");
  ASSERT_NE(daemon, 0) << "the daemon never asked the phone";
  EXPECT_TRUE(test::not_running(daemon));
  EXPECT_EQ(desk.opener_calls(), "");
  Ender ender{test::not_running(daemon) ? 0 : daemon.load()};
}
