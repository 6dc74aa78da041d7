// The built `quillfen` binary, run as a user would.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <pty.h>
#include <termios.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <fstream>
#include <optional>
#include <thread>
#include <regex>

#include <csignal>

#include <nlohmann/json.hpp>

#include "main_app.h"
#include "platform/os.h"
#include "platform/process.h"
#include "support/audio.h"
#include "support/daemon.h"
#include "support/temp_dir.h"

using namespace quillfen;

namespace {

// Both runners fill this. The -1 in status also stands for a run that gave no exit code, a value
// no test here expects, so a killed or unstarted program fails the status check.
struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs the binary with a fresh data directory that does not exist yet.
Ran run_quillfen(const std::vector<std::string>& args, const std::filesystem::path& data_dir,
                 std::chrono::seconds timeout = std::chrono::seconds(30)) {
  process::Options o;
  o.program = QUILLFEN_BINARY;
  o.args = args;
  // The work directory lies inside the data directory, so a single check that data_dir still does
  // not exist covers both.
  o.env = {{"ZADODIZEV_DATA_DIR", data_dir.string()}, {"ZADODIZEV_WORK_DIR", (data_dir / "work").string()}};
  o.timeout = timeout;
  auto r = process::run(o);
  // A run without an exit code becomes -1 here. It then fails the caller's comparison with 0, 1 or
  // 2 instead of needing a case of its own.
  return {r.exit_code.value_or(-1), r.out, r.err};
}

using test::spawn_quillfen;

// Runs the binary with standard output on a pipe whose reading end is
// already closed, and standard error in a file. Returns the wait status.
int run_into_closed_pipe(const std::vector<std::string>& args, const std::filesystem::path& data_dir,
                         const std::filesystem::path& err_file) {
  int fds[2];
  // A result of -1 read as a Linux wait status has 0x7f in its low seven bits, so WIFEXITED is
  // false and the caller's assertion stops the test. A failed pipe or spawn can thus not pass for
  // an exit code.
  if (pipe(fds) != 0) return -1;
  // The reading end has to be gone before the child starts. With a reader still open the child's
  // writes would land in the pipe's buffer and succeed, and no EPIPE would show up.
  close(fds[0]);
  // The test runner may itself ignore SIGPIPE; the child must start with
  // the default action, as it would from a shell.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  // The set names the signals to put back to their default action. It has no effect until the flag
  // on the next line is set as well.
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = spawn_quillfen(args, {"ZADODIZEV_DATA_DIR=" + data_dir.string(), "ZADODIZEV_LOG=off"}, fds[1],
                             err_file, &attr);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// Whether this machine can hand out a pseudo-terminal at all.
bool terminals_available() {
  // Probes by opening one pair and giving both ends back. The tests that need a terminal can then
  // skip, where run_on_terminal would return its default Ran and fail them.
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
  close(master);
  close(slave);
  return true;
}

// Runs the binary with standard output on a terminal (a pty with output
// processing off, so line feeds arrive as written), standard error in a file
// and exactly the environment given.
Ran run_on_terminal(const std::vector<std::string>& args, const std::vector<std::string>& env,
                    const std::filesystem::path& err_file) {
  int master = -1, slave = -1;
  // Without a terminal the caller gets the default Ran: status -1 and empty text.
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};
  termios t{};
  tcgetattr(slave, &t);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  // The mode belongs to the terminal, not to the descriptor, so setting it here before the spawn
  // is enough for the child. With OPOST left on, each "\n" could arrive as "\r\n" and the exact
  // comparisons would fail.
  tcsetattr(slave, TCSANOW, &t);
  pid_t pid = spawn_quillfen(args, env, slave, err_file, nullptr, {master, slave});
  // The parent has to drop its own copy of the child's side. While it stays open the terminal
  // still has a user, so the read loop below would block after the child ends instead of getting
  // EIO.
  close(slave);
  Ran r;
  if (pid >= 0) {
    // Read while it runs: a long text would otherwise fill the terminal's
    // buffer. The read fails (EIO) once the child has closed its side.
    char buf[4096];
    for (;;) {
      ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) {
        r.out.append(buf, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    int status = 0;
    // Waiting comes after the loop has drained the terminal. The other way round, a child with
    // more text than the terminal buffers would block in write while the parent blocks here.
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Read after the wait, so that the file holds all the child wrote to it.
    r.err = test::read_file(err_file);
  }
  close(master);
  return r;
}

}  // namespace

TEST(EndToEnd, ClosedStandardOutputIsAWriteErrorNotASignal) {
  test::TempDir tmp;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err_start;  // nullptr: nothing on standard error
  };
  // The --licenses row pins the whole message with its cause. The other rows pin the first line
  // alone, which is enough to show that each form of output goes through the same check.
  const Case cases[] = {
      {{"--licenses"}, 1, "Error: writing to standard output\n\nCaused by:\n    Broken pipe"},
      {{"version"}, 1, "Error: writing to standard output\n"},
      {{"--help"}, 1, "Error: writing to standard output\n"},
      {{"-V"}, 1, "Error: writing to standard output\n"},
      {{"--version"}, 1, "Error: writing to standard output\n"},
  };
  for (const auto& c : cases) {
    const auto err_file = tmp / "err.txt";
    int status = run_into_closed_pipe(c.args, tmp / "data", err_file);
    // WEXITSTATUS means something for a normal exit alone, hence the assertion first. A child
    // killed by the closed pipe would be reported here as ended by signal 13, SIGPIPE on Linux.
    ASSERT_TRUE(WIFEXITED(status)) << c.args[0] << ": ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.args[0];
    const std::string err = test::read_file(err_file);
    if (c.err_start) {
      // rfind with position 0 can match at the very start and nowhere else, so comparing its
      // result with 0 is a prefix test. The same idiom recurs throughout these tests.
      EXPECT_EQ(err.rfind(c.err_start, 0), 0u) << c.args[0] << "\n" << err;
    } else {
      EXPECT_EQ(err, "") << c.args[0];
    }
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "data")) << "nothing may run after the failed write";
}

TEST(EndToEnd, VersionTextAndJson) {
  test::TempDir tmp;
  const auto data = tmp / "data";
  // The expected text comes from the function linked into the test, not from a literal. The test
  // program and the binary therefore have to be built with the same version data.
  const std::string expected = "quillfen " + main::version_text() + "\n";
  for (const char* form : {"-V", "--version", "version"}) {
    auto r = run_quillfen({form}, data);
    EXPECT_EQ(r.status, 0) << form;
    EXPECT_EQ(r.out, expected) << form;
    EXPECT_EQ(r.err, "") << form;
  }
  auto lines = std::count(expected.begin(), expected.end(), '\n');
  // The count includes the line feed appended above, so version_text() itself holds three: four
  // lines, the last without an ending.
  EXPECT_EQ(lines, 4);

  auto j = run_quillfen({"version", "--json"}, data);
  EXPECT_EQ(j.status, 0);
  // This has to stop the test. On empty output find gives npos and size() - 1 wraps round to the
  // same value, so the one-line check below would pass.
  ASSERT_FALSE(j.out.empty());
  EXPECT_EQ(j.out.find('\n'), j.out.size() - 1) << "one line: " << j.out;
  // The ordered type keeps the keys as they were printed, so the comparison below checks their
  // order too. The plain json type would sort them and hide a change.
  auto doc = nlohmann::ordered_json::parse(j.out);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"built", "commit", "copyright", "homepage", "name", "product", "target",
                                            "version"}));
  EXPECT_EQ(doc["commit"].get<std::string>().size(), 12u);
  // Plain json sorts its keys and dump() without an indent adds no spaces. The round trip
  // therefore gives back the same bytes only if the output was already sorted and compact.
  EXPECT_EQ(nlohmann::json::parse(j.out).dump() + "\n", j.out) << "compact";

  EXPECT_FALSE(std::filesystem::exists(data)) << "version touched the data directory";
}

TEST(EndToEnd, LicencesAreTheCompiledNoticesAndTouchNothing) {
  test::TempDir tmp;
  const auto data = tmp / "data";
  auto r = run_quillfen({"--licenses"}, data);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Byte for byte against the file in the source tree, so a binary built before the last edit of
  // that file fails here.
  EXPECT_EQ(r.out, test::read_file(std::filesystem::path(QUILLFEN_SOURCE_DIR) / "assets/licenses.txt"));
  // The comparison above would also hold if the file itself lost an entry. These names catch that.
  for (const char* component : {"cpp-httplib", "nlohmann-json", "SQLite", "OpenSSL", "libcurl", "ICU"}) {
    EXPECT_NE(r.out.find(component), std::string::npos) << component;
  }
  EXPECT_FALSE(std::filesystem::exists(data)) << "--licenses touched the data directory";
}

TEST(EndToEnd, UsageErrorsExitTwoBeforeAnythingRuns) {
  test::TempDir tmp;
  const auto data = tmp / "data";
  // The rows cover different ways to be wrong: --device behind the subcommand where the daemon
  // tests put it in front, an option given twice, an unknown command, a missing argument, two
  // options that exclude each other, and values that do not parse.
  const std::vector<std::vector<std::string>> cases = {
      {"serve", "--device", "http://127.0.0.1:1"},
      {"--backend", "a", "--backend", "b", "serve"},
      {"nosuch"},
      {"seek"},
      {"update", "--install", "--rollback"},
      {"retitle", "--limit", "-1"},
      {"processing", "job", "abc"},
      {"pair", "--device", "http://x:1", "--code", "c"},
      {"proxy"},
  };
  for (const auto& args : cases) {
    auto r = run_quillfen(args, data);
    // Status 2 marks a usage error. Failures while a command runs exit with 1 in the other tests,
    // so the two must not be mixed up.
    EXPECT_EQ(r.status, 2) << args[0] << "\n" << r.err;
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_NE(r.err.find("Usage: quillfen"), std::string::npos) << args[0] << "\n" << r.err;
  }
  // All cases share one data directory, so a single check at the end catches any of them that got
  // as far as creating it.
  EXPECT_FALSE(std::filesystem::exists(data));
}

TEST(EndToEnd, HelpAndDashboardSecure) {
  test::TempDir tmp;
  const auto data = tmp / "data";
  auto help = run_quillfen({"--help"}, data);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  // Standard output is a pipe here: no banner, the help starts with the about text.
  EXPECT_EQ(help.out.rfind("Tavro by Quillfen, from Brellam Labs LLC", 0), 0u) << help.out;
  // The subcommand of this name has to stay out of the listing that users see.
  EXPECT_EQ(help.out.find("update-watchdog"), std::string::npos);
  // Both spellings have to print the same page. It is compared with itself, so its wording can
  // change without touching this test.
  EXPECT_EQ(run_quillfen({"help", "run"}, data).out, run_quillfen({"run", "--help"}, data).out);

  auto secure = run_quillfen({"dashboard-secure"}, data);
  EXPECT_EQ(secure.status, 0);
  EXPECT_EQ(secure.out,
            "Enable Settings → Require an access token on the network, or restart with --require-token / "
            "ZADODIZEV_DASHBOARD_REQUIRE_TOKEN=1. Retrieve the token locally with `quillfen dashboard-token`. For a "
            "narrower bind, set --listen to 127.0.0.1:7788 or a specific LAN IP instead of 0.0.0.0:7788. Restart the "
            "LaunchAgent after changing its arguments.\n");
}

TEST(EndToEnd, BannerOnATerminal) {
  // A bare build root (a chroot without /dev/pts) has no terminals to offer.
  if (!terminals_available()) GTEST_SKIP() << "no pseudo-terminal available";
  test::TempDir tmp;
  const std::string data = "ZADODIZEV_DATA_DIR=" + (tmp / "data").string();
  // The two expected banners differ in the last argument alone: true gives the form expected under
  // a UTF-8 locale, false the one expected under C or POSIX.
  const std::string blocks = main::banner_text_for(true, nullptr, nullptr, true);
  const std::string ascii = main::banner_text_for(true, nullptr, nullptr, false);
  const std::string help_start = "Tavro by Quillfen, from Brellam Labs LLC";
  const std::string licences = test::read_file(std::filesystem::path(QUILLFEN_SOURCE_DIR) / "assets/licenses.txt");
  // With out_exact the output must equal out_start. Without it the output only has to begin that
  // way, which suits the help pages, whose remaining text is not pinned here.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string out_start;
    bool out_exact;
  };
  // The locale picks the form and LC_ALL wins over LANG: LC_ALL=C with LANG=en_US.UTF-8 gives the
  // ascii banner, while no locale variable at all gives the blocks. NO_COLOR and TERM=dumb drop
  // the banner. In the last row the subcommand takes over, so neither banner nor licences appear.
  const Case cases[] = {
      // The top-level help leads with the banner and two line feeds.
      {{"--help"}, {"TERM=xterm", "LANG=en_US.UTF-8"}, blocks + "\n\n" + help_start, false},
      {{"--help"}, {}, blocks + "\n\n" + help_start, false},
      {{"--help"}, {"TERM=xterm", "LC_ALL=C", "LANG=en_US.UTF-8"}, ascii + "\n\n" + help_start, false},
      {{"--help"}, {"NO_COLOR=1"}, help_start, false},
      {{"--help"}, {"TERM=dumb", "LANG=en_US.UTF-8"}, help_start, false},
      // A subcommand's help never shows it.
      {{"version", "--help"}, {"TERM=xterm"}, "Print this build's version", false},
      // Without a subcommand the banner comes first, unchanged.
      {{"--licenses"}, {"TERM=xterm", "LC_ALL=POSIX"}, ascii + licences, true},
      {{"--licenses"}, {"NO_COLOR=1"}, licences, true},
      {{"--licenses", "version"}, {"TERM=xterm"}, "quillfen " + main::version_text() + "\n", true},
  };
  for (const auto& c : cases) {
    // A copy, because the two settings added below must not show up in the label, which is built
    // from c.env.
    auto env = c.env;
    env.push_back(data);
    env.push_back("ZADODIZEV_LOG=off");
    auto r = run_on_terminal(c.args, env, tmp / "err.txt");
    const std::string shown = c.args[0] + (c.env.empty() ? "" : " with " + c.env[0]);
    EXPECT_EQ(r.status, 0) << shown << "\n" << r.err;
    EXPECT_EQ(r.err, "") << shown;
    if (c.out_exact) {
      EXPECT_EQ(r.out, c.out_start) << shown;
    } else {
      EXPECT_EQ(r.out.rfind(c.out_start, 0), 0u) << shown << "\n" << r.out.substr(0, 400);
    }
  }

  // A bare `quillfen` prints the banner before it goes on as `serve`.
  // Nothing is paired, so the setup gate refuses a listener off loopback.
  auto bare = run_on_terminal({"--listen", "0.0.0.0:7788"}, {"TERM=xterm", data, "ZADODIZEV_LOG=off"}, tmp / "err.txt");
  // The whole output is the banner, without the two line feeds that the help puts after it. With
  // no locale variable set, the blocks form is the one expected.
  EXPECT_EQ(bare.out, blocks);
  EXPECT_EQ(bare.status, 1);
  EXPECT_EQ(bare.err, "Error: Pair Tavro locally first, using a loopback --listen address\n");
  // The same refusal with the banner switched off. Its output is empty, which shows that the text
  // in the run above was the banner and nothing else.
  auto plain = run_on_terminal({"--listen", "0.0.0.0:7788"}, {"NO_COLOR=1", data, "ZADODIZEV_LOG=off"}, tmp / "err.txt");
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(plain.status, 1);
}

// ---------------------------------------------------------------- serve

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "support/eventually.h"
#include "support/served_job.h"
#include "support/speech.h"
#include "support/stand_in.h"
#include "support/temp_spool.h"

namespace {

using test::Daemon;

}  // namespace

TEST(EndToEndServe, PhoneModeAnswersAndStopsOnSignal) {
  test::TempDir tmp;
  // Nothing listens on the first port, so the daemon's question to its phone is refused at once.
  // The daemon has to report that and serve all the same.
  const int closed = test::free_port(), port = test::free_port();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  Daemon d({"--device", "http://127.0.0.1:" + std::to_string(closed), "--listen", listen, "serve"}, tmp / "data",
           {"QUILLFEN_DEVICE_TOKEN=t"});
  // Requests may start once this line is out. Connecting earlier would race with the bind.
  ASSERT_TRUE(d.wait_for_output(" dashboard address=" + listen)) << d.out() << d.err();
  const std::string out = d.out();
  auto warn = out.find("WARN quillfen: not ready yet — the dashboard will say so err=GET /capabilities");
  EXPECT_NE(warn, std::string::npos) << out;
  // The order counts: the warning has to be in the log before the address that invites the user to
  // open the page. A missing warning would be npos, the largest value, and fail here too.
  EXPECT_LT(warn, out.find("INFO quillfen: dashboard address=")) << out;
  EXPECT_EQ(out.find("requires an access token"), std::string::npos) << out;

  httplib::Client c("127.0.0.1", port);
  auto r = c.Get("/nosuch");
  // A request that got no answer yields an empty result, so each one is asserted before it is
  // dereferenced.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->get_header_value("cache-control"), "no-store");
  for (const char* h : {"content-security-policy", "x-content-type-options", "referrer-policy", "x-frame-options"})
    EXPECT_TRUE(r->has_header(h)) << h;
  // A missing asset is answered with a different cache rule than the no-store of a missing page,
  // although both are 404.
  r = c.Get("/assets/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->get_header_value("cache-control"), "public, max-age=3600");
  r = c.Post("/api/events", "", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->get_header_value("Allow"), "GET,HEAD");
  // The same unknown path that gave 404 above now gives 403, so the Host header is judged before
  // the path is looked up. The next request shows that localhost with the right port is accepted.
  r = c.Get("/nosuch", {{"Host", "evil.example:" + std::to_string(port)}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, R"({"error":"unexpected Host header"})");
  r = c.Get("/nosuch", {{"Host", "localhost:" + std::to_string(port)}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);

  // The lock file names this daemon.
  EXPECT_NE(test::read_file(tmp / "data" / "serve.lock").find("\n" + listen + "\n"), std::string::npos);

  // An open event stream does not hold the stop up.
  std::atomic<bool> first{false};
  std::string stream, type;
  // Get does not return while the stream is open, so it needs a thread and a client of its own.
  // The main thread touches `first` alone until the join, after which `stream` and `type` can be
  // read without a lock.
  std::thread reader([&] {
    httplib::Client sc("127.0.0.1", port);
    sc.Get(
        "/api/events",
        [&](const httplib::Response& res) {
          type = res.get_header_value("Content-Type");
          return true;
        },
        [&](const char* data, size_t n) {
          stream.append(data, n);
          first = true;
          return true;
        });
  });
  // Waits up to about 10 s for the first bytes. The signal below has to arrive while the stream is
  // really open, or the test would show nothing about it.
  for (int i = 0; i < 2000 && !first; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(first);
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(std::chrono::seconds(10)), 0) << d.err();
  // The daemon is gone by now, which ends the connection and with it the Get in the thread.
  reader.join();
  EXPECT_EQ(type, "text/event-stream");
  EXPECT_EQ(stream.rfind("event: stats\n", 0), 0u) << stream;
  EXPECT_EQ(d.err(), "");
}

TEST(EndToEndServe, TakenPortAndSecondDaemon) {
  test::TempDir tmp;
  // Two phones, so that the requests of the first daemon can be told from those of the two that
  // must fail.
  test::StandIn phone_a, phone_b;
  phone_a.start();
  phone_b.start();
  const int port = test::free_port();
  Daemon first({"--device", phone_a.url(), "--listen", "127.0.0.1:" + std::to_string(port), "serve"}, tmp / "a",
               {"QUILLFEN_DEVICE_TOKEN=t"});
  ASSERT_TRUE(first.wait_for_output(" dashboard address=")) << first.out() << first.err();

  // Another data directory, the same port.
  Daemon taken({"--device", phone_b.url(), "--listen", "127.0.0.1:" + std::to_string(port), "serve"}, tmp / "b",
               {"QUILLFEN_DEVICE_TOKEN=t"});
  // The data directory differs from the first daemon's, so the port is all the two can clash over.
  EXPECT_EQ(taken.wait(), 1);
  EXPECT_EQ(taken.err(), fmt::format("Error: binding 127.0.0.1:{}\n\nCaused by:\n    Address already in use (os error 98)\n", port))
      << taken.err();

  // The same data directory, another port: refused before it asks anyone.
  Daemon second({"--device", phone_b.url(), "--listen", "127.0.0.1:" + std::to_string(test::free_port()), "serve"},
                tmp / "a" / ".." / "a", {"QUILLFEN_DEVICE_TOKEN=t"});
  EXPECT_EQ(second.wait(), 1);
  EXPECT_NE(second.err().find("Error: locking " + (tmp / "a" / ".." / "a" / "serve.lock").string()), std::string::npos)
      << second.err();
  EXPECT_NE(second.err().find("another quillfen serve uses this data directory"), std::string::npos);
  // Both failed daemons were pointed at this phone, so the empty list also shows that the one with
  // the taken port gave up before asking.
  EXPECT_TRUE(phone_b.requests().empty());

  // The first daemon asked its phone once, and never for account devices.
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
  auto seen = phone_a.requests();
  // Exactly one request over the daemon's whole life, counted after it has ended so that a late
  // one would be seen.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/capabilities");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer t");
}

TEST(EndToEndServe, OffLoopbackAsksForTheToken) {
  test::TempDir tmp;
  const int port = test::free_port();
  Daemon d({"--device", "http://127.0.0.1:" + std::to_string(test::free_port()), "--listen", "0.0.0.0:" + std::to_string(port),
            "serve"},
           tmp / "data", {"QUILLFEN_DEVICE_TOKEN=t"});
  ASSERT_TRUE(d.wait_for_output("INFO quillfen: dashboard requires an access token on the network\n"))
      << d.out() << d.err();
  ASSERT_TRUE(d.wait_for_output("INFO quillfen: run `quillfen dashboard-token` on this computer to print the "
                                "dashboard's access token\n"))
      << d.out() << d.err();
  // The hint about the command has to follow the line that says why a token is needed. Both lines
  // were waited for above, so neither position is npos.
  EXPECT_LT(d.out().find("dashboard requires an access token"), d.out().find("`quillfen dashboard-token`"));
  httplib::Client c("127.0.0.1", port);
  auto r = c.Get("/api/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(nlohmann::json::parse(r->body).at("error"),
            "this dashboard is bound off loopback; sign in at / or provide Authorization: Bearer <token> — see the "
            "daemon's startup log");
  // The sign-in page's own files load without a token.
  for (const char* path : {"/favicon.ico", "/assets/app.css", "/assets/unlock.js"}) {
    r = c.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << path;
  }
  r = c.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("id=\"unlock-form\""), std::string::npos) << r->body;

  // The test never sets a token. The daemon made this one and stored it by the time it logged the
  // two lines above.
  const std::string token =
      nlohmann::json::parse(test::read_file(tmp / "data" / "settings.json")).at("dashboard_token").get<std::string>();
  // The log names the command that prints the token, never the token.
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(d.out().find(token), std::string::npos) << d.out();
  EXPECT_EQ(d.err().find(token), std::string::npos) << d.err();
  // The pattern spans the whole page and keeps the 64 hex digits alone; [\s\S] is used because a
  // dot would stop at a line end. If nothing matches, the page comes back unchanged and the length
  // check below fails.
  const std::string csrf = std::regex_replace(r->body, std::regex("^[\\s\\S]*data-csrf=\"([0-9a-f]{64})\"[\\s\\S]*$"), "$1");
  ASSERT_EQ(csrf.size(), 64u);
  const httplib::Headers write{{"x-tavro-csrf", csrf}};
  // The token is sent with a line feed on each side, as a paste from a terminal may carry, and has
  // to be accepted still.
  r = c.Post("/unlock", write, nlohmann::json{{"token", "\n" + token + "\n"}}.dump(), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"ok":true})");
  ASSERT_EQ(r->get_header_value_count("Set-Cookie"), 1u);
  const std::string set = r->get_header_value("Set-Cookie");
  // The session value is a decimal number, a dot and 64 hex digits. The age of 2592000 s is 30
  // days of 86400 s.
  EXPECT_TRUE(std::regex_match(set, std::regex("tavro_session=\\d+\\.[0-9a-f]{64}; Path=/; HttpOnly; SameSite=Strict; "
                                               "Max-Age=2592000")))
      << set;
  // What stands before the first semicolon is the name and value, the part a browser sends back.
  // The test client keeps no cookies, so it is passed by hand from here on.
  const std::string cookie = set.substr(0, set.find(';'));
  r = c.Get("/api/stats", {{"Cookie", cookie}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  r = c.Post("/unlock", write, R"({"token":"wrong"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, R"({"error":"wrong token"})");

  // A token in the link signs in as well. The answer sends the browser to "/", which drops the
  // path and the query and with them the token from the address.
  r = c.Get(("/jobs?a=1&token=" + token).c_str());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->get_header_value("Location"), "/");
  const std::string linked = r->get_header_value("Set-Cookie").substr(0, r->get_header_value("Set-Cookie").find(';'));
  EXPECT_TRUE(linked.starts_with("tavro_session=")) << linked;

  // Locking is a write, so it carries the page's token as well as the session cookie.
  httplib::Headers locking = write;
  locking.emplace("Cookie", cookie);
  r = c.Post("/lock", locking, "", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Set-Cookie"), "tavro_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  // Clearing the cookie in the browser is not enough: the values themselves have to stop working.
  // The list includes the session opened through the link, so one lock ends both sessions, not
  // just the one that asked for it.
  for (const auto& old : {cookie, linked}) {
    r = c.Get("/api/stats", {{"Cookie", old}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << old;
  }
  d.signal(SIGINT);
  // The old daemon has to be gone before the next one starts, since that one takes the same port
  // and the same data directory. Keeping the port also lets the client `c` serve on.
  EXPECT_EQ(d.wait(), 0);

  // The lock outlives a restart; a fresh sign-in works.
  Daemon again({"--device", "http://127.0.0.1:" + std::to_string(test::free_port()), "--listen",
                "0.0.0.0:" + std::to_string(port), "serve"},
               tmp / "data", {"QUILLFEN_DEVICE_TOKEN=t"});
  ASSERT_TRUE(again.wait_for_output("INFO quillfen: dashboard requires an access token on the network\n"))
      << again.out() << again.err();
  r = c.Get("/api/stats", {{"Cookie", cookie}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  // Locking ended the sessions but did not change the token, which still opens a new one.
  r = c.Get(("/?token=" + token).c_str());
  ASSERT_TRUE(r);
  const std::string fresh = r->get_header_value("Set-Cookie").substr(0, r->get_header_value("Set-Cookie").find(';'));
  r = c.Get("/api/stats", {{"Cookie", fresh}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  again.signal(SIGINT);
  EXPECT_EQ(again.wait(), 0);
}

TEST(EndToEndServe, AccountModeChecksAndWatchesItsDevices) {
  test::TempDir tmp;
  test::StandIn account;
  account.get("/v1/devices", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"devices":[]})", "application/json");
  });
  account.get("/v1/companions/commands", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"commands":[]})", "application/json");
  });
  account.start();
  std::filesystem::create_directories(tmp / "data");
  test::write_file(tmp / "data" / "settings.json",
                   nlohmann::json{{"mode", "account"}, {"api_base", account.url()}}.dump());
  Daemon d({"--listen", "127.0.0.1:" + std::to_string(test::free_port()), "serve"}, tmp / "data",
           {"QUILLFEN_DEVICE_TOKEN=t"});
  ASSERT_TRUE(d.wait_for_output(" dashboard address=")) << d.out() << d.err();
  // Takes a fresh list of requests at each call, so the loop below sees the new ones. The
  // comparison adds 1 or 0.
  const auto count = [&](const std::string& method, const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : account.requests()) n += r.method == method && r.path == path;
    return n;
  };
  // Gives the background tasks up to about 30 s for their first round. Stopping earlier would make
  // the counts below depend on how fast the machine is.
  for (int i = 0; i < 3000 && (count("GET", "/v1/devices") < 2 || count("POST", "/v1/companions/heartbeat") < 1 ||
                               count("GET", "/v1/companions/commands") < 1);
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0);
  // The capability check and the presence task's first cycle ask for the
  // devices (the heartbeat's own check may ask once more); the heartbeat
  // loop posts its first one and the command poller polls once at once.
  EXPECT_GE(count("GET", "/v1/devices"), 2u);
  EXPECT_EQ(count("POST", "/v1/companions/heartbeat"), 1u);
  EXPECT_EQ(count("GET", "/v1/companions/commands"), 1u);
  for (const auto& r : account.requests()) {
    EXPECT_EQ(r.header("authorization"), "Bearer t") << r.path;
    // The proxy's prefetch pass asks for Up Next (its sweep, then its
    // candidates) and the download history.
    EXPECT_TRUE(r.path == "/v1/devices" || r.path == "/v1/companions/commands" ||
                r.path == "/v1/companions/heartbeat" || r.path == "/sync/upnext" || r.path == "/sync/history")
        << r.path;
  }
}

TEST(EndToEndServe, AccountModeRunsTheQueuedCommands) {
  test::TempDir tmp;
  test::StandIn account;
  account.get("/v1/devices", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"devices":[]})", "application/json");
  });
  // Each poll would get the same two commands again. The long poll interval given to the daemon
  // below leaves room for the first poll alone, so exactly two reports can be expected.
  account.get("/v1/companions/commands", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"commands":[{"id":"c1","kind":"Doctor"},)"
                    R"({"id":"c2","kind":"queue_episode","params":{"episodeId":"e9"}}]})",
                    "application/json");
  });
  // Tells the daemon that neither command was handled before.
  account.get("/v1/companions/processed/.*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"processed":false})", "application/json");
  });
  account.post("/v1/companions/commands/.*/result", [](const httplib::Request&, httplib::Response& res) {
    res.status = 204;
  });
  account.start();
  std::filesystem::create_directories(tmp / "data");
  test::write_file(tmp / "data" / "settings.json",
                   nlohmann::json{{"mode", "account"}, {"api_base", account.url()}}.dump());
  Daemon d({"--listen", "127.0.0.1:" + std::to_string(test::free_port()), "serve"}, tmp / "data",
           {"QUILLFEN_DEVICE_TOKEN=t", "ZADODIZEV_COMMAND_POLL_INTERVAL=3600"});
  ASSERT_TRUE(d.wait_for_output(" dashboard address=")) << d.out() << d.err();
  auto reports = [&] {
    std::vector<test::Recorded> out;
    for (auto& r : account.requests()) {
      if (r.method == "POST" && r.path.find("/v1/companions/commands/") == 0) out.push_back(r);
    }
    return out;
  };
  for (int i = 0; i < 3000 && reports().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0);
  auto seen = reports();
  // Checked again after the daemon has ended, so a third report sent during the stop would be
  // noticed.
  ASSERT_EQ(seen.size(), 2u) << d.err();
  EXPECT_EQ(seen[0].path, "/v1/companions/commands/c1/result");
  // An unknown kind is reported as failed and does not keep the next command from running. The
  // whole body is compared, its key order included.
  EXPECT_EQ(seen[0].body, R"({"result":{"error":"unknown command kind \"Doctor\""},"status":"failed"})");
  EXPECT_EQ(seen[1].path, "/v1/companions/commands/c2/result");
  auto c2 = nlohmann::json::parse(seen[1].body);
  EXPECT_EQ(c2["status"], "done");
  EXPECT_EQ(c2["result"]["episodeId"], "e9");
  // The id is used below as an integer to find the row, so another type has to stop the test here.
  ASSERT_TRUE(c2["result"]["jobId"].is_number_integer());

  // Opened once the daemon has ended, so the row read is what it left behind.
  auto db = sqlite::Connection::open(tmp / "data" / "spool.sqlite3", sqlite::open_flags::kReadWrite);
  auto rows = test::query_rows(db, "SELECT id, title, priority, why_queued FROM jobs WHERE episode_id='e9'");
  ASSERT_EQ(rows.size(), 1u);
  // The row's columns are joined by "|". The command brought no title, so the episode's id stands
  // in its place; the priority and the reason are those of an explicit request.
  EXPECT_EQ(rows[0], std::to_string(c2["result"]["jobId"].get<std::int64_t>()) + "|e9|5000000|Explicit MCP request");
}

// Answers a stand-in holds until the test lets them go, or a minute has
// passed: a phone that is asleep, an account service that is slow.
struct HeldAnswers {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;  // guarded by mutex
  void hold() {
    std::unique_lock lock(mutex);
    // The condition is tested before waiting as well, so a release that came first is not missed
    // and a spurious wake-up does not let the answer go. The limit keeps a handler thread from
    // hanging for good if nobody releases it.
    opened.wait_for(lock, std::chrono::minutes(1), [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      // Set under the lock, so a waiter cannot check the flag and fall asleep between the change
      // and the notification. It is never set back: later calls of hold() return at once.
      open = true;
    }
    opened.notify_all();
  }
};

// Lets the held answers go before the stand-in declared ahead of it stops.
struct ReleaseOnExit {
  HeldAnswers& held;
  ~ReleaseOnExit() { held.release(); }
};

// The check of the pairing target runs before the daemon serves; a target
// that holds it keeps neither the stop nor the exit waiting.
TEST(EndToEndServe, AStopDuringTheStartsCheckEndsTheDaemonAtOnce) {
  struct Case {
    const char* name;
    bool account;
    const char* path;  // what the start asks
  } cases[] = {{"phone", false, "/capabilities"}, {"account", true, "/v1/devices"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    HeldAnswers held;
    test::StandIn peer;
    peer.get(c.path, [&held](const httplib::Request&, httplib::Response& res) {
      held.hold();
      res.status = 503;
    });
    peer.start();
    ReleaseOnExit release{held};
    std::vector<std::string> args = {"--listen", "127.0.0.1:" + std::to_string(test::free_port()), "serve"};
    if (c.account) {
      std::filesystem::create_directories(tmp / "data");
      test::write_file(tmp / "data" / "settings.json",
                       nlohmann::json{{"mode", "account"}, {"api_base", peer.url()}}.dump());
    } else {
      // The option goes in front of the others and so stays ahead of the subcommand. The account
      // case needs no such option, since its target comes from the settings file.
      args.insert(args.begin(), {"--device", peer.url()});
    }
    Daemon d(args, tmp / "data", {"QUILLFEN_DEVICE_TOKEN=t"});
    // Ends early when the daemon exits, so a failed start shows its log after a moment and not
    // after half a minute.
    for (int i = 0; i < 3000 && peer.requests().empty() && !d.exited(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The request has arrived and its handler is holding the answer, so the check is under way and
    // cannot have finished.
    ASSERT_EQ(peer.requests().size(), 1u) << d.out() << d.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    d.signal(SIGTERM);
    // Well within a few seconds, while the target still holds its answer
    // for most of a minute.
    EXPECT_EQ(d.wait(std::chrono::seconds(5)), 0) << d.out() << d.err();
    // A stopped check is not the target's failure, and nothing was served.
    EXPECT_EQ(d.out().find("not ready yet"), std::string::npos) << d.out();
    EXPECT_EQ(d.out().find(" dashboard address="), std::string::npos) << d.out();
  }
}

// A whisper-cli that prints its progress and then fails without a word: the
// job's error, as the local API and `jobs --json` show it, is its exit alone.
TEST(EndToEndJob, AFailedRunsErrorIsItsExitNotItsProgress) {
  test::ServedJob job;
  // The progress goes to standard error, where an error text would be looked for first, and the
  // script ends with status 3 and no message of its own.
  const auto program = test::write_script(
      job.tmp / "whisper-fails",
      "for p in ' 25' ' 50' ' 75'; do echo \"whisper_print_progress_callback: progress = $p%\" >&2; done\nexit 3");
  job.add();
  const int port = test::free_port();
  Daemon d(job.serve(port), job.data, job.env(program));
  // Also returns when the daemon exits, so a crash does not use up the two minutes.
  ASSERT_TRUE(test::eventually([&] { return job.settled().has_value() || d.exited(); }, std::chrono::seconds(120)))
      << d.out() << d.err();
  // The expected error is the program's full path and its status, for example
  // "/tmp/x/whisper-fails exited with 3".
  const std::string want = program.string() + " exited with 3";
  ASSERT_EQ(job.settled()->second, want) << d.out();

  httplib::Client api("127.0.0.1", port);
  const auto listed = api.Get("/api/jobs");
  ASSERT_TRUE(listed && listed->status == 200) << d.out();
  const auto jobs = nlohmann::json::parse(listed->body);
  // Takes the list either bare or under "jobs", since the shape of the answer is not what this
  // test is about.
  const auto& rows = jobs.is_array() ? jobs : jobs.at("jobs");
  ASSERT_EQ(rows.size(), 1u) << listed->body;
  EXPECT_EQ(rows[0].at("error"), want) << listed->body;

  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0) << d.err();
  std::filesystem::create_directories(job.tmp / "cli");
  // The daemon has ended, so this listing cannot come from its API. The environment names the same
  // data and work directories, which is where the job was left.
  const auto cli = test::run_quillfen(
      {"--device", job.phone.url(), "jobs", "--json"},
      {"PATH=/usr/bin:/bin", "HOME=" + job.tmp.path().string(), "ZADODIZEV_DATA_DIR=" + job.data.string(),
       "ZADODIZEV_WORK_DIR=" + (job.data / "work").string(), "QUILLFEN_DEVICE_TOKEN=t", "ZADODIZEV_WEBHOOKS="},
      job.tmp / "cli", std::chrono::seconds(60));
  ASSERT_EQ(cli.status, 0) << cli.out << cli.err;
  const auto listing = nlohmann::json::parse(cli.out);
  ASSERT_EQ(listing.size(), 1u) << cli.out;
  EXPECT_EQ(listing[0].at("error"), want) << cli.out;
  // Searches the whole listing, so progress text in any other field would be found too.
  EXPECT_EQ(cli.out.find("progress ="), std::string::npos) << cli.out;
}

// ---------------------------------------------------------------------------
// The `segments` tool on audio made here

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  // Blank lines in the middle are kept, but a final line feed does not add an empty entry:
  // "a\n\nb\n" gives "a", "" and "b". A last line without an ending is still returned by the step
  // after the loop, and empty text gives no lines.
  for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
    out.push_back(text.substr(from, nl - from));
  }
  if (from < text.size()) out.push_back(text.substr(from));
  return out;
}

// The line that starts with `prefix`, or "" when there is none.
std::string line_starting(const std::string& text, std::string_view prefix) {
  for (const auto& l : lines_of(text)) {
    if (l.starts_with(prefix)) return l;
  }
  return {};
}

// The pretty JSON array printed between the fuse line and the total line.
nlohmann::json printed_segments(const std::string& out) {
  const auto fuse = out.find("fuse -> ");
  // The array begins after the line feed that ends the fuse line. If there is no fuse line this
  // comes out as 0, but the check below returns before it is used.
  const auto open = out.find('\n', fuse) + 1;
  const auto total = out.find("total wall time");
  // Returns JSON null when either marker is missing, which the caller's is_array() check turns
  // into a failure that shows the output.
  if (fuse == std::string::npos || total == std::string::npos) return nullptr;
  return nlohmann::json::parse(out.substr(open, total - open));
}

// Speech at 0, 60, 80 and 95 s over a quiet noise floor, with 50 ms of
// digital silence at 59.10 s, and the cues of what is said.
void write_sponsored_episode(const test::TempDir& dir) {
  // Positions are counted in samples at 16000 a second: 100 s make 1600000 samples, and speech at
  // 60 s starts at sample 960000.
  std::vector<float> audio = test::white_noise(100 * 16000, 7, 0.003f);
  test::mix_in(audio, test::speech("Welcome to the show, today we talk about gardens."), 0);
  test::mix_in(audio, test::speech("This episode is brought to you by Acme."), 60 * 16000);
  test::mix_in(audio, test::speech("Go to acme dot com slash deal."), 80 * 16000);
  test::mix_in(audio, test::speech("We're back."), 95 * 16000);
  // Comes after all the mixing so that these samples, about 800 of them, are exactly zero. The
  // noise floor lies under everything else, which makes this the one place of digital silence in
  // the file.
  std::fill(audio.begin() + 59.10 * 16000, audio.begin() + 59.15 * 16000, 0.0f);
  test::write_wav(dir / "ep.wav", audio);
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // before the tool starts.
  std::ofstream(dir / "cues.json") << R"([
    {"start": 0, "end": 4, "text": "Welcome to the show, today we talk about gardens."},
    {"start": 60, "end": 65, "text": "This episode is brought to you by Acme"},
    {"start": 80, "end": 85, "text": "Go to acme dot com slash deal"},
    {"start": 95, "end": 98, "text": "We're back"}])";
}

}  // namespace

TEST(EndToEnd, SegmentsToolFindsTheSponsorReadAndMovesItsStartToTheSilence) {
  test::TempDir tmp;
  write_sponsored_episode(tmp);
  const auto ep = (tmp / "ep.wav").string();
  const auto cues = (tmp / "cues.json").string();

  auto r = run_quillfen({"segments", ep, "--cues", cues, "--json"}, tmp / "data", std::chrono::seconds(120));
  ASSERT_EQ(r.status, 0) << r.err;
  // The candidate runs from the start of the first sponsor cue at 60 s to the start of the "We're
  // back" cue at 95 s. This line shows the transcript pass alone, before the start is moved and
  // the confidence rises.
  EXPECT_NE(line_starting(r.out, "transcript 4 cue(s) -> 1 candidate(s) in ")
                .find(": [Segment { kind: SponsorRead, source: TranscriptPattern, start: 60.0, end: 95.0, "
                      "confidence: 0.95 }]"),
            std::string::npos)
      << r.out;
  auto segments = printed_segments(r.out);
  ASSERT_TRUE(segments.is_array()) << r.out;
  ASSERT_EQ(segments.size(), 1u) << r.out;
  EXPECT_EQ(segments[0]["kind"], "sponsorRead");
  EXPECT_EQ(segments[0]["source"], "transcriptPattern");
  // 59.125 is the middle of the silence from 59.10 to 59.15 s. The start has moved back by 0.875 s
  // from the cue's 60.0.
  EXPECT_NEAR(segments[0]["startTime"].get<double>(), 59.125, 0.001);
  EXPECT_EQ(segments[0]["confidence"], 0.99);

  // The text form of the same run: one right-aligned line per segment.
  auto text = run_quillfen({"segments", ep, "--cues", cues}, tmp / "data", std::chrono::seconds(120));
  ASSERT_EQ(text.status, 0) << text.err;
  // The start of 59.125 prints as 59.1 with one decimal. The end is matched loosely as 94 or 95 s,
  // since the exact place is not what is being checked.
  EXPECT_TRUE(std::regex_search(text.out, std::regex("\n     59\\.1s \\.\\.    9[45]\\.\\ds  SponsorRead  "
                                                     "TranscriptPattern  confidence 0\\.99\n")))
      << text.out;
}

TEST(EndToEnd, SegmentsToolWithOnlyThePrimaryPrintsEveryStepInOrder) {
  test::TempDir tmp;
  // 20 s at 16000 samples a second are the 320000 samples that the first line of the output has to
  // name.
  test::write_wav(tmp / "noise.wav", test::white_noise(20 * 16000, 3, 0.2f));
  auto r = run_quillfen({"segments", (tmp / "noise.wav").string(), "--json"}, tmp / "data", std::chrono::seconds(60));
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = lines_of(r.out);
  // Stops the test here, because each line is then taken by its index.
  ASSERT_EQ(lines.size(), 8u) << r.out;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(decode   primary 20\.0s of audio in \d+\.\d\ds \(320000 samples @ 16000 Hz\))")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(fingerprint primary: \d+ landmarks in \d+\.\d\ds)"))) << lines[1];
  // The steps without their input still print a line that says why they were skipped. Lines
  // holding measured times are matched by pattern, while these fixed ones are compared whole.
  EXPECT_EQ(lines[2], "self-diff skipped (no --secondary)");
  EXPECT_EQ(lines[3], "transcript pass skipped (no --cues)");
  EXPECT_EQ(lines[4],
            "recurrence skipped in this standalone tool (needs a populated local index — see worker::detect_segments)");
  EXPECT_TRUE(std::regex_match(lines[5], std::regex(R"(fuse -> 0 final segment\(s\) in \d+\.\d\d\ds)"))) << lines[5];
  EXPECT_EQ(lines[6], "[]");
  EXPECT_TRUE(std::regex_match(lines[7], std::regex(R"(total wall time \d+\.\d\ds)"))) << lines[7];
}

TEST(EndToEnd, SegmentsToolSelfDifferencesTwoDownloads) {
  test::TempDir tmp;
  // b: 600 s of fixed-seed noise; a: the same with 32 s of other noise at 300 s.
  const auto b = test::white_noise(600 * 16000, 11, 0.3f);
  // The insertion makes a 632 s long, and what follows it equals b from 300 s on. The gap to be
  // found is thus 300 to 332 s in a.
  std::vector<float> a(b.begin(), b.begin() + 300 * 16000);
  const auto ad = test::white_noise(32 * 16000, 99, 0.3f);
  a.insert(a.end(), ad.begin(), ad.end());
  a.insert(a.end(), b.begin() + 300 * 16000, b.end());
  test::write_wav(tmp / "a.wav", a);
  test::write_wav(tmp / "b.wav", b);
  const auto pa = (tmp / "a.wav").string(), pb = (tmp / "b.wav").string();

  auto r = run_quillfen({"segments", pa, "--secondary", pb, "--feed-duration", "632"}, tmp / "data",
                        std::chrono::seconds(240));
  ASSERT_EQ(r.status, 0) << r.err;
  // The difference of 32.0 s is 632 less 600.
  EXPECT_TRUE(std::regex_match(line_starting(r.out, "self-diff secondary"),
                               std::regex(R"(self-diff secondary 600\.0s, \d+ landmarks; duration delta 32\.0s )"
                                          R"(\(would trigger automatically: true\))")))
      << r.out;
  std::smatch m;
  // Kept in a variable because the match results point into this text and are read further down.
  // If no such line exists it is empty, and the match below fails with the full output.
  const auto found = line_starting(r.out, "self-diff 1 candidate(s) IN PRIMARY in ");
  ASSERT_TRUE(std::regex_match(found, m,
                               std::regex(R"(self-diff 1 candidate\(s\) IN PRIMARY in \d+\.\d\ds: \[Segment \{ kind: )"
                                          R"(AdMidRoll, source: SelfAlignment, start: ([0-9.]+), end: ([0-9.]+), )"
                                          R"(confidence: 0\.85 \}\])")))
      << r.out;
  // The edges come from matching fingerprints, not samples, hence 1.5 s of room on either side.
  EXPECT_NEAR(std::stod(m[1]), 300, 1.5);
  EXPECT_NEAR(std::stod(m[2]), 332, 1.5);

  // The other way round the primary lacks nothing; the secondary's extra
  // stretch is only reported. A copy of itself has no gap at all.
  auto swapped = run_quillfen({"segments", pb, "--secondary", pa}, tmp / "data", std::chrono::seconds(240));
  ASSERT_EQ(swapped.status, 0) << swapped.err;
  // Accepts an extra stretch of 30.0 to 33.9 s around the true 32. The text has to say that it
  // lies in the secondary, so it is not taken for something to cut from the primary.
  EXPECT_TRUE(std::regex_search(swapped.out, std::regex(R"(\nself-diff: nothing in primary, but the SECONDARY has )"
                                                         R"(~3[0-3]\.\ds primary lacks \(primary is the )"
                                                         R"(shorter/cleaner fetch this time\) in \d+\.\d\ds: \[Segment)")))
      << swapped.out;
  EXPECT_NE(swapped.out.find("(would trigger automatically: true)"), std::string::npos);
  auto same = run_quillfen({"segments", pb, "--secondary", pb, "--feed-duration", "0"}, tmp / "data",
                           std::chrono::seconds(240));
  ASSERT_EQ(same.status, 0) << same.err;
  EXPECT_NE(same.out.find("(would trigger automatically: false)"), std::string::npos) << same.out;
  EXPECT_TRUE(std::regex_search(same.out, std::regex(R"(\nself-diff: no gap in either direction in \d+\.\d\ds\n)")))
      << same.out;
}

TEST(EndToEnd, SegmentsToolFailuresNameTheirStep) {
  test::TempDir tmp;
  test::write_wav(tmp / "ok.wav", test::white_noise(3 * 16000, 5, 0.2f));
  // Each line is valid JSON by itself, but the file as a whole is neither an array nor an object
  // with "cues".
  std::ofstream(tmp / "lines.json") << "{\"start\":0,\"end\":1,\"text\":\"a\"}\n{\"start\":1,\"end\":2,\"text\":\"b\"}\n";
  std::ofstream(tmp / "broken.wav") << "not audio at all";
  const auto ok = (tmp / "ok.wav").string();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // In all rows but the first the primary file decodes, so the error has to come from the later
  // step. The order of the steps decides which message a run gives.
  const std::vector<Case> cases = {
      {{"segments", (tmp / "missing.wav").string()}, "Error: decoding the primary file"},
      {{"segments", ok, "--secondary", (tmp / "broken.wav").string()}, "Error: decoding the secondary file"},
      {{"segments", ok, "--cues", (tmp / "nope.json").string()}, "Error: reading " + (tmp / "nope.json").string()},
      {{"segments", ok, "--cues", (tmp / "lines.json").string()},
       "Error: cues file is neither a bare array nor {\"cues\": [...]}"},
  };
  for (const auto& c : cases) {
    auto r = run_quillfen(c.args, tmp / "data", std::chrono::seconds(60));
    // These are failures of the work itself, so they exit with 1 and not with the 2 of a usage
    // error.
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_TRUE(r.err.starts_with(c.err)) << c.args.back() << "\n" << r.err;
  }
}

namespace {

// The port of a "Tavro setup ready listen=127.0.0.1:P" line.
int setup_port(const std::string& out) {
  const std::string needle = "INFO quillfen::setup: Tavro setup ready listen=127.0.0.1:";
  auto at = out.find(needle);
  if (at == std::string::npos) return 0;
  return std::stoi(out.substr(at + needle.size()));
}

// The per-run token the setup page hands its script.
std::string page_token(httplib::Client& c) {
  auto r = c.Get("/");
  if (!r || r->status != 200) return "";
  const std::string needle = "\"X-Tavro-CSRF\": \"";
  auto at = r->body.find(needle);
  if (at == std::string::npos) return "";
  // Takes the 64 characters after the header's name in the page's script. A page cut short would
  // give fewer, which the caller's length check catches, as it does the "" returned above.
  return r->body.substr(at + needle.size(), 64);
}

}  // namespace

TEST(EndToEndSetup, FreshInstallServesTheSetupPage) {
  test::TempDir tmp;
  // With port 0 the system picks a free one, so no other test can hold it already. The number is
  // then read back from the log.
  Daemon d({"--listen", "127.0.0.1:0", "serve"}, tmp / "data");
  // The launcher's own file, naming a closed loopback port as the account:
  // the failed pairings below must leave it as it is.
  const std::string launcher_settings = test::read_file(tmp / "data" / "settings.json");
  ASSERT_TRUE(d.wait_for_output("Tavro setup ready")) << d.out() << d.err();
  const int port = setup_port(d.out());
  ASSERT_GT(port, 0) << d.out();
  // The line names the page to open beside the address.
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  EXPECT_NE(d.out().find("Tavro setup ready listen=" + listen + " url=http://" + listen + "/"), std::string::npos)
      << d.out();
  httplib::Client c("127.0.0.1", port);
  auto r = c.Get("/api/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The body is compared whole, so the version written here has to change together with the
  // program's.
  EXPECT_EQ(r->body, R"({"product":"Tavro by Quillfen","version":"0.7.4","setupRequired":true,"paired":false})");
  EXPECT_EQ(r->get_header_value("cache-control"), "no-store");
  EXPECT_EQ(r->get_header_value("x-content-type-options"), "nosniff");
  EXPECT_EQ(r->get_header_value("referrer-policy"), "no-referrer");
  const std::string token = page_token(c);
  ASSERT_EQ(token.size(), 64u);
  // This header belongs to the earlier status answer, while the token was read from the page
  // afterwards. That both agree shows one token for the whole run, not one per answer.
  const std::string csp = r->get_header_value("content-security-policy");
  EXPECT_NE(csp.find("script-src 'nonce-" + token + "'; style-src 'nonce-" + token + "'"), std::string::npos) << csp;

  // Bad input: each a 4xx, and the server goes on.
  const httplib::Headers csrf{{"x-tavro-csrf", token}};
  r = c.Get("/api/status", {{"Host", std::string(6000, 'h')}});
  ASSERT_TRUE(r);
  // Any 4xx will do: the test wants the request refused, not a particular code.
  EXPECT_EQ(r->status / 100, 4);
  r = c.Get("/api/status", {{"Host", "127.0.0.1:" + std::to_string(port) + "\xc3\xa9"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  // Past the body limit the server closes on the unread rest, which may
  // reset the connection before the answer is read.
  std::signal(SIGPIPE, SIG_IGN);
  // 1 MiB of opening brackets, which is both over the limit and not valid JSON. Where an answer
  // arrives it has to be about the size, so the body was refused before being parsed.
  r = c.Post("/api/setup/pair", csrf, std::string(1 << 20, '['), "application/json");
  if (r) {
    EXPECT_EQ(r->status, 413);
  }
  // Small enough to pass the size limit and valid JSON, but nested 200 deep and not the object
  // that is expected.
  r = c.Post("/api/setup/pair", csrf, std::string(200, '[') + std::string(200, ']'), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status / 100, 4);
  EXPECT_EQ(test::read_file(tmp / "data" / "settings.json"), launcher_settings);
  // None of the bad requests came as far as making the folder. The well-formed one below does, so
  // the order of these checks matters.
  EXPECT_FALSE(std::filesystem::exists(tmp / "data" / "credentials"));

  // Any code fails for now with the endpoint's own sentence; the folder
  // for the credential is made private all the same.
  r = c.Post("/api/setup/pair", csrf, R"({"code":"ABC-123","local_store":true})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, R"({"error":"Pairing did not finish. Check the code and try again."})");
  EXPECT_EQ(test::mode_of(tmp / "data" / "credentials"), 0700u);
  r = c.Get("/api/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  // A stop signal while waiting ends the process as the signal would.
  d.signal(SIGTERM);
  // For SIGTERM, number 15 on Linux, this is 143. The other tests stop a serving daemon and expect
  // 0, so the two phases end differently.
  EXPECT_EQ(d.wait(), 128 + SIGTERM);
  EXPECT_EQ(test::read_file(tmp / "data" / "settings.json"), launcher_settings);
}

TEST(EndToEndSetup, TheGateRefusesBeforeItListens) {
  test::TempDir tmp;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string settings;  // empty: no file
    std::string err_start;
  } cases[] = {
      {"off loopback", {"--listen", "0.0.0.0:7788", "serve"}, {}, "",
       "Error: Pair Tavro locally first, using a loopback --listen address\n"},
      {"a host name", {"--listen", "localhost:7788"}, {}, "", "Error: invalid setup listen address\n\nCaused by:\n"},
      {"mode phone only", {"--listen", "0.0.0.0:7788", "serve"}, {}, R"({"mode":"phone"})",
       "Error: Pair Tavro locally first"},
      {"unparsable settings", {"--listen", "127.0.0.1:0", "serve"}, {}, "{not json", "Error: "},
  };
  // Each case gets a numbered directory of its own, so settings left by one cannot reach the next.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto data = tmp / std::to_string(++n);
    std::filesystem::create_directories(data);
    if (!c.settings.empty()) test::write_file(data / "settings.json", c.settings);
    Daemon d(c.args, data, c.env);
    EXPECT_EQ(d.wait(), 1);
    EXPECT_EQ(d.err().rfind(c.err_start, 0), 0u) << d.err();
    EXPECT_EQ(d.out().find("setup ready"), std::string::npos) << d.out();
    // Compares two truths: the advice to pair locally has to be missing in exactly these two cases
    // and present in the others. An unreadable file or address must show its own error and not the
    // advice.
    EXPECT_EQ(d.err().find("Pair Tavro") == std::string::npos, c.name == "unparsable settings" || c.name == "a host name");
  }

  // A port in use.
  const int port = test::free_port();
  // Given no subcommand, this daemon goes on as `serve` and reaches the setup page like the
  // others.
  Daemon first({"--listen", "127.0.0.1:" + std::to_string(port)}, tmp / "a");
  ASSERT_TRUE(first.wait_for_output("Tavro setup ready")) << first.out() << first.err();
  // Its own data directory leaves the port as the only thing the two can clash over.
  Daemon second({"--listen", "127.0.0.1:" + std::to_string(port), "serve"}, tmp / "b");
  EXPECT_EQ(second.wait(), 1);
  // With two causes the list is numbered from 0. A single cause, as in the serve test for a taken
  // port, is printed without a number.
  EXPECT_EQ(second.err(),
            fmt::format("Error: starting Tavro setup\n\nCaused by:\n    0: binding 127.0.0.1:{}\n    1: Address already "
                        "in use (os error 98)\n",
                        port));
}

TEST(EndToEndSetup, SomethingPairedSkipsTheGate) {
  test::TempDir tmp;
  test::StandIn account;
  account.get("/v1/devices", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"devices":[]})", "application/json");
  });
  account.start();
  std::filesystem::create_directories(tmp / "acct");
  test::write_file(tmp / "acct" / "settings.json", nlohmann::json{{"mode", "account"}, {"api_base", account.url()}}.dump());
  struct Case {
    std::string name;
    std::filesystem::path data;
    std::vector<std::string> env;
  } cases[] = {
      {"QUILLFEN_DEVICE_URL empty", tmp / "env", {"QUILLFEN_DEVICE_URL=", "QUILLFEN_DEVICE_TOKEN=t"}},
      {"mode account", tmp / "acct", {"QUILLFEN_DEVICE_TOKEN=t"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon d({"--listen", "127.0.0.1:" + std::to_string(test::free_port()), "serve"}, c.data, c.env);
    // Past the gate either way: the start sequence runs (and judges what
    // it finds).
    for (int i = 0; i < 3000 && !d.exited() && d.out().find(" dashboard address=") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // By now the daemon has either exited or started to serve, so a setup line would already be in
    // the log.
    EXPECT_EQ(d.out().find("setup ready"), std::string::npos) << d.out();
    d.signal(SIGTERM);
    // The status is not checked, since a start that judged its target and gave up is as good here
    // as one that served.
    d.wait();
  }
}

TEST(EndToEndDashboardToken, PrintsTheStoredToken) {
  test::TempDir tmp;
  auto first = run_quillfen({"dashboard-token"}, tmp / "data");
  EXPECT_EQ(first.status, 0) << first.err;
  // 64 hex digits and a line feed.
  ASSERT_EQ(first.out.size(), 65u) << first.out;
  EXPECT_EQ(first.out.back(), '\n');
  // The first character that is no hex digit sits at index 64, so all before it are digits and the
  // line feed is the one exception.
  EXPECT_EQ(first.out.find_first_not_of("0123456789abcdef"), 64u);
  // The second run has to print the stored token, not make another.
  EXPECT_EQ(run_quillfen({"dashboard-token"}, tmp / "data").out, first.out);
  EXPECT_EQ(nlohmann::json::parse(test::read_file(tmp / "data" / "settings.json")).at("dashboard_token"),
            first.out.substr(0, 64));
  EXPECT_EQ(test::mode_of(tmp / "data" / "settings.json"), 0600u);

  // The environment's token, even over a file that does not parse; without
  // it, that file's error.
  std::filesystem::create_directories(tmp / "bad");
  test::write_file(tmp / "bad" / "settings.json", "{not json");
  // Calls process::run directly, because run_quillfen has no way to pass a further variable.
  process::Options o;
  o.program = QUILLFEN_BINARY;
  o.args = {"dashboard-token"};
  o.env = {{"ZADODIZEV_DATA_DIR", (tmp / "bad").string()}, {"ZADODIZEV_DASHBOARD_TOKEN", " abc "}};
  o.timeout = std::chrono::seconds(30);
  auto r = process::run(o);
  EXPECT_EQ(r.exit_code, 0);
  // The value is printed exactly as set, its spaces kept, with a line feed added.
  EXPECT_EQ(r.out, " abc \n");
  auto bad = run_quillfen({"dashboard-token"}, tmp / "bad");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err.rfind("Error: ", 0), 0u);
  EXPECT_EQ(bad.out, "");
  // The failed run must leave the broken file alone and not replace it with new settings.
  EXPECT_EQ(test::read_file(tmp / "bad" / "settings.json"), "{not json");
}

TEST(EndToEndDashboardToken, OffLoopbackTheTokenGetsIn) {
  test::TempDir tmp;
  // The command runs before any daemon has used this directory, so the daemons below have to take
  // over the token it stored.
  auto printed = run_quillfen({"dashboard-token"}, tmp / "data");
  ASSERT_EQ(printed.status, 0);
  const std::string token = printed.out.substr(0, printed.out.size() - 1);

  // GET /api/events answers 200 with a stream; read its head only.
  auto events_status = [](int port, const std::string& bearer) {
    httplib::Client c("127.0.0.1", port);
    int status = 0;
    // Returning false from the first callback cancels the request once the status is known.
    // Without that the call would stay in the endless stream.
    c.Get("/api/events", {{"Authorization", "Bearer " + bearer}},
          [&](const httplib::Response& res) {
            status = res.status;
            return false;
          },
          [](const char*, size_t) { return false; });
    return status;
  };

  // A free port on every address can be taken by another test's
  // connection between the probe and the bind: that start is tried again
  // on another port.
  auto serving = [&](std::vector<std::string> env, int& port) {
    std::unique_ptr<Daemon> d;
    // Tries again for a taken port alone. Any other failure leaves the loop, and the daemon is
    // returned as it is for the caller's assertion to report.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = test::free_port();
      d = std::make_unique<Daemon>(std::vector<std::string>{"--device",
                                                            "http://127.0.0.1:" + std::to_string(test::free_port()),
                                                            "--listen", "0.0.0.0:" + std::to_string(port), "serve"},
                                   tmp / "data", env);
      if (d->wait_for_output(" dashboard address=")) break;
      if (d->err().find("Address already in use") == std::string::npos &&
          d->out().find("Address already in use") == std::string::npos)
        break;
      // The failed daemon has to be gone before the next attempt. The new one is constructed
      // before the assignment destroys the old one, and both use the same data directory.
      d->wait();
    }
    return d;
  };
  {
    int port = 0;
    auto d = serving({"QUILLFEN_DEVICE_TOKEN=t"}, port);
    ASSERT_TRUE(d->wait_for_output(" dashboard address=")) << d->out() << d->err();
    EXPECT_EQ(events_status(port, token), 200);
    // The right token with one character more is refused, so a matching beginning is not enough.
    EXPECT_EQ(events_status(port, token + "x"), 401);
    d->signal(SIGINT);
    EXPECT_EQ(d->wait(), 0);
  }
  {
    int port2 = 0;
    // The block above has closed by now, so its daemon no longer uses the data directory this one
    // needs.
    auto d = serving({"QUILLFEN_DEVICE_TOKEN=t", "ZADODIZEV_DASHBOARD_TOKEN=tok"}, port2);
    ASSERT_TRUE(d->wait_for_output(" dashboard address=")) << d->out() << d->err();
    EXPECT_EQ(events_status(port2, "tok"), 200);
    // The token from the environment replaces the stored one while it is set; it is not accepted
    // beside it.
    EXPECT_EQ(events_status(port2, token), 401);
    d->signal(SIGINT);
    EXPECT_EQ(d->wait(), 0);
  }
  // The quotes matter: they look for the value "tok" as a whole JSON string, where a bare tok
  // would also be found inside the key dashboard_token.
  EXPECT_EQ(test::read_file(tmp / "data" / "settings.json").find("\"tok\""), std::string::npos);
}

// ---------------------------------------------------------------------------
// A daemon started the way the tests start one addresses only loopback: in a
// network namespace that holds nothing but loopback, with a recorder as the
// only name server, its start (the release check included) asks for no name.

namespace {

// Doubles as a switch: the recorder skips itself unless this variable is set. The shell script
// below spells the name out, so both have to change together.
constexpr const char* kDnsRole = "QUILLFEN_TEST_DNS_LOG";

// The name a DNS query asks for ("" when the packet is no query).
std::string query_name(const unsigned char* p, std::size_t n) {
  std::string name;
  // The name starts after the 12-byte header as a row of labels, each led by its length and ended
  // by a zero byte: 7 "updates" 7 "example" 0 becomes "updates.example". A packet no longer than
  // the header gives "".
  for (std::size_t at = 12; at < n && p[at] != 0;) {
    const std::size_t len = p[at++];
    // A label has at most 63 bytes; larger values are not plain lengths. The second test keeps the
    // read within the packet when the length promises more than arrived.
    if (len > 63 || at + len > n) return "";
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(p + at), len);
    at += len;
  }
  return name;
}

}  // namespace

// The name server of the namespace below: every name asked goes, one a
// line, into the file the role names. Ends with its parent.
TEST(EndToEndLoopback, NameQueryRecorder) {
  const char* log = std::getenv(kDnsRole);
  // In an ordinary run of the tests the variable is not set and this ends at once. It does its
  // work only when the script below starts the test program a second time.
  if (!log) GTEST_SKIP() << "a helper of ADaemonStartedByTheTestsResolvesNoName";
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 53 of this namespace's own loopback, so a name server running on the host is not in the
  // way.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  // Written after the bind, because the script starts the daemon as soon as this file exists.
  // Queries sent before the bind would be lost from the record.
  test::write_file(std::string(log) + ".ready", "");
  // Records but never answers, so each lookup has to run into its time limit. The loop has no way
  // out: the signal set up above ends the process together with its parent.
  for (;;) {
    unsigned char packet[1500];
    const ssize_t n = ::recv(fd, packet, sizeof packet, 0);
    if (n <= 0) continue;
    // Opens and closes the file for each query, so the line is there for the other process to read
    // at once. The file does not exist until the first query comes.
    std::ofstream(log, std::ios::app) << query_name(packet, static_cast<std::size_t>(n)) << "\n";
  }
}

// The same namespace also shows the release check's bound: with an account
// known only by name and a name server that never answers (30 s), the check
// still ends within its 10 s.
TEST(EndToEndLoopback, ADaemonStartedByTheTestsResolvesNoName) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  {
    // A container or a chroot may refuse the namespaces themselves (a root
    // that is no mount point has no propagation to change): then there is
    // nothing here to run the daemon in.
    process::Options probe;
    probe.program = "/usr/bin/unshare";
    // The same two namespaces that the real run asks for, with a program that does nothing, so a
    // refusal is found before anything is set up.
    probe.args = {"-n", "-m", "/bin/true"};
    probe.timeout = std::chrono::seconds(30);
    process::Result r;
    try {
      r = process::run(probe);
    } catch (const std::exception& e) {
      GTEST_SKIP() << "no network namespace here: " << e.what();
    }
    if (!r.success()) GTEST_SKIP() << "no network namespace here: " << r.err;
  }
  const struct Case {
    const char* name;
    std::optional<std::string> api_base;  // none: the launcher's
    std::string asked;                    // the names the recorder saw
  } cases[] = {{"the launcher's account", std::nullopt, ""},
               {"an account known by name", "http://updates.example", "updates.example\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const auto data = tmp / "data";
    const auto log = tmp / "names.txt";
    std::filesystem::create_directories(data);
    // One attempt of 30 s, longer than both the check's own limit and the 25 s this test allows. A
    // check that waited for the resolver would therefore be caught.
    test::write_file(tmp / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
    // The release check runs at the start; the launcher points it at loopback.
    test::write_file(data / "update-settings.json", R"({"autoCheck":true})");
    if (c.api_base) test::write_file(data / "settings.json", nlohmann::json{{"api_base", *c.api_base}}.dump());
    test::point_account_at_loopback(data);
    // The script takes $1 as the resolver file, $2 as the log and $3 as this test program; after
    // the shift the daemon's command line remains. A new namespace has its loopback down, hence
    // the first line. Statuses 90 and 91 mark a refused setup. The final exec keeps the process
    // id, so signals sent to the spawned process reach the daemon and the recorder's parent is the
    // daemon itself.
    const std::string script =
        "ip link set lo up || exit 90\n"
        "mount --bind \"$1\" /etc/resolv.conf || exit 91\n"
        "QUILLFEN_TEST_DNS_LOG=\"$2\" \"$3\" --gtest_filter=EndToEndLoopback.NameQueryRecorder >/dev/null 2>&1 &\n"
        "while [ ! -e \"$2.ready\" ]; do sleep 0.05; done\n"
        "shift 3\n"
        "exec \"$@\"\n";
    // The "sh" after the script fills $0, so that the paths begin at $1. The link is resolved here
    // because /proc/self/exe, used inside the shell, would name the shell.
    std::vector<std::string> args = {"-n", "-m", "/bin/sh", "-c", script, "sh", (tmp / "resolv.conf").string(),
                                     log.string(), std::filesystem::read_symlink("/proc/self/exe").string(),
                                     QUILLFEN_BINARY};
    for (const auto& a : test::pinned_engine_args({"--device", "http://127.0.0.1:9", "--listen", "127.0.0.1:0", "serve"}))
      args.push_back(a);
    const auto env = test::pinned_engine_env({"ZADODIZEV_DATA_DIR=" + data.string(), "QUILLFEN_DEVICE_TOKEN=t",
                                              "NO_COLOR=1", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                              "ZADODIZEV_WEBHOOKS="});
    const auto out_file = tmp / "out.txt";
    const int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Taken before the spawn, so the time measured includes the setup of the namespace and the
    // recorder's start.
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = spawn_quillfen(args, env, fd, tmp / "err.txt", nullptr, {}, "/usr/bin/unshare");
    ::close(fd);
    ASSERT_GT(pid, 0);
    // Ends and collects the daemon when an assertion leaves the test early. Setting pid to -1
    // disarms it once the process has been collected, since the number could by then belong to
    // another one.
    struct Reap {
      pid_t pid;
      ~Reap() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    } reap{pid};
    // Started, and its release check has an outcome.
    bool checked = false;
    int status = 0;
    // Polls for at least a minute in steps of 10 ms.
    for (int i = 0; i < 6000 && !checked; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        // Only the script's own two statuses count as a machine that refuses the setup. Any other
        // early end is a failure of the daemon.
        if (WIFEXITED(status) && (WEXITSTATUS(status) == 90 || WEXITSTATUS(status) == 91)) {
          reap.pid = -1;
          GTEST_SKIP() << "no network namespace here: " << test::read_file(tmp / "err.txt");
        }
        FAIL() << "the daemon ended: " << test::read_file(out_file) << test::read_file(tmp / "err.txt");
      }
      // The file is missing until the check has written its outcome, which reads as empty text and
      // keeps the loop going.
      const auto state = os::read_file_if_readable(data / "update-state.json").value_or("");
      // Both are needed: the log shows that the dashboard came up, the state file that the check
      // has ended, and either may come first.
      checked = test::read_file(out_file).find("dashboard") != std::string::npos &&
                state.find("lastCheckedAt") != std::string::npos;
      if (!checked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(checked) << test::read_file(out_file) << test::read_file(tmp / "err.txt");
    // Bounded at 10 s as a whole, name resolution included; the margin is the
    // shared machine's, well short of the name server's 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));
    ::kill(pid, SIGTERM);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    reap.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test::read_file(out_file);
    // A missing file means that no query arrived, which is what the first case wants, so it is
    // read as "".
    const std::string asked = os::read_file_if_readable(log).value_or("");
    if (c.asked.empty()) {
      EXPECT_EQ(asked, "") << "names asked for";
    } else {
      // Looks for the name and does not compare the whole text, as a resolver may ask for the same
      // name more than once, for instance for each address family.
      EXPECT_NE(asked.find(c.asked), std::string::npos) << asked;
    }
    const auto state = nlohmann::json::parse(test::read_file(data / "update-state.json"));
    // The check has to fail in both cases, once on an account address on loopback and once on a
    // name that gets no answer, and the state file has to say so.
    EXPECT_NE(state.value("lastError", "").find("update check request failed"), std::string::npos) << state.dump();
  }
}
