#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

#include <fmt/format.h>

#include "platform/error.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/runtime.h"
#include "support/temp_dir.h"
#include "support/thread_nice.h"

using namespace quillfen;
namespace fs = std::filesystem;

TEST(ErrorReport, ZeroOneAndSeveralCauses) {
  EXPECT_EQ(error_report(Error("boom")), "Error: boom\n");
  EXPECT_EQ(error_report(Error(std::vector<std::string>{"writing /x/settings.json", "Permission denied (os error 13)"})),
            "Error: writing /x/settings.json\n\nCaused by:\n    Permission denied (os error 13)\n");
  EXPECT_EQ(error_report(Error(std::vector<std::string>{"top", "middle", "bottom\nsecond line"})),
            "Error: top\n\nCaused by:\n    0: middle\n    1: bottom\n       second line\n");
}

TEST(ErrorReport, ContextKeepsTypeAndOrder) {
  struct Typed : Error {
    using Error::Error;
  };
  try {
    try {
      with_context("outer", [] {
        with_context("inner", []() -> int { throw Typed("cause"); });
        return 0;
      });
    } catch (Typed& t) {
      EXPECT_EQ(std::string(t.what()), "outer: inner: cause");
      EXPECT_EQ(t.top(), "outer");
      throw;
    }
    FAIL() << "not thrown";
  } catch (Error& e) {
    EXPECT_EQ(e.causes(), (std::vector<std::string>{"inner", "cause"}));
  }
  // A foreign exception becomes the cause.
  try {
    with_context("reading x", []() -> int { throw std::runtime_error("bad"); });
  } catch (Error& e) {
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"reading x", "bad"}));
  }
}

TEST(LogFilter, Table) {
  struct Case {
    const char* filter;
    bool valid;
    // expected level per target: quillfen, quillfen::worker, quillfend, other
    log::Level q, qw, qd, other;
  };
  using L = log::Level;
  const Case cases[] = {
      {"info", true, L::Info, L::Info, L::Info, L::Info},
      {"quillfen::worker=debug,warn", true, L::Warn, L::Debug, L::Warn, L::Warn},
      {"bogus=", false, L::Info, L::Info, L::Info, L::Off},
      {"", false, L::Info, L::Info, L::Info, L::Off},
      {"quillfen=trace", true, L::Trace, L::Trace, L::Off, L::Off},
      {"quillfen=info,quillfend=info", true, L::Info, L::Info, L::Info, L::Off},
  };
  for (const auto& c : cases) {
    auto f = log::Filter::parse(c.filter);
    EXPECT_EQ(f.has_value(), c.valid) << c.filter;
    // An invalid filter behaves exactly like the default.
    auto used = f ? *f : *log::Filter::parse(log::kDefaultFilter);
    EXPECT_EQ(used.level_for("quillfen"), c.q) << c.filter;
    EXPECT_EQ(used.level_for("quillfen::worker"), c.qw) << c.filter;
    EXPECT_EQ(used.level_for("quillfend"), c.qd) << c.filter;
    EXPECT_EQ(used.level_for("other"), c.other) << c.filter;
  }
}

TEST(Log, LinesCarryLevelTargetMessageAndFields) {
  std::string out;
  log::init(*log::Filter::parse("quillfen=debug"), false);
  log::capture(&out);
  log::debug("quillfen::worker", "claimed job", {{"id", 42}, {"episode", "e1"}});
  log::trace("quillfen::worker", "hidden");
  log::info("other", "hidden too");
  log::capture(nullptr);
  log::init(*log::Filter::parse(log::kDefaultFilter), false);
  EXPECT_NE(out.find("DEBUG quillfen::worker: claimed job id=42 episode=e1\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

TEST(Log, FieldValuesKeepOneEventOnOneLine) {
  struct Case {
    std::string value, written;
  };
  const std::vector<Case> cases = {
      {"plain /path/to a file.mp3", "plain /path/to a file.mp3"},
      {"caf\xc3\xa9 \xe2\x80\x94 \\x1b stays \\n", "caf\xc3\xa9 \xe2\x80\x94 \\x1b stays \\n"},
      {"\xff\xfe ill-formed stays", "\xff\xfe ill-formed stays"},
      {"", ""},
      {"one\ntwo", "one\\ntwo"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"next line \xc2\x85 csi \xc2\x9b end \xc2\xa0", "next line \\u{85} csi \\u{9b} end \xc2\xa0"},
      {"cut \xc2", "cut \xc2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log::format_line(log::Level::Warn, "quillfen::api", "a line", {{"path", c.value}}, false),
              " WARN quillfen::api: a line path=" + c.written)
        << c.value;
  }

  // Written through the log, a value with a line feed is one line, and so
  // is a job's scoped field.
  std::string out;
  log::capture(&out);
  {
    log::ScopedFields job({{"job", "7\n8"}});
    log::warn("quillfen::api", "request failed", {{"err", "first\nsecond"}});
  }
  log::capture(nullptr);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_NE(out.find("request failed err=first\\nsecond job=7\\n8\n"), std::string::npos) << out;
}

// Reads what a forked child wrote to one pipe until it closes.
static std::string drain(int fd) {
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

TEST(Log, StderrModeKeepsStandardOutputForTheResult) {
  // A child process: the mode is process-wide and must not leak into other tests.
  int out_pipe[2], err_pipe[2];
  ASSERT_EQ(::pipe(out_pipe), 0);
  ASSERT_EQ(::pipe(err_pipe), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::close(out_pipe[0]), ::close(err_pipe[0]);
    log::info("quillfen", "before the switch");
    log::to_stderr();
    log::info("quillfen", "after the switch");
    log::init(*log::Filter::parse(log::kDefaultFilter), false);  // a later init keeps stderr
    log::info("quillfen", "after init");
    std::fputs("the result\n", stdout);
    std::fflush(stdout);
    ::_exit(0);
  }
  ::close(out_pipe[1]), ::close(err_pipe[1]);
  std::string err = drain(err_pipe[0]);
  std::string out = drain(out_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_NE(out.find("before the switch"), std::string::npos) << out;
  EXPECT_NE(out.find("the result\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("after"), std::string::npos) << out;
  EXPECT_NE(err.find("after the switch"), std::string::npos) << err;
  EXPECT_NE(err.find("after init"), std::string::npos) << err;
}

TEST(Log, SetUpFromTheEnvironment) {
  struct Case {
    std::optional<std::string> filter, no_color;
    // which of: quillfen INFO, quillfend INFO, quillfen::worker DEBUG, other DEBUG
    bool q_info, qd_info, qw_debug, other_debug;
    bool colour;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true, true, false, false, true},
      {"debug", "1", true, true, true, true, false},
      {"quillfen::worker=debug", "", false, false, true, false, true},
      // Rejected values behave exactly as if the variable were unset.
      {"bogus=", "1", true, true, false, false, false},
      {"", "1", true, true, false, false, false},
      {"debug\xff", "1", true, true, false, false, false},
      {"info,quillfen=nonsense", "1", true, true, false, false, false},
      // NO_COLOR that is not valid UTF-8 leaves the colours on.
      {"info", "\xff", true, true, false, false, true},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env({{"ZADODIZEV_LOG", c.filter}, {"NO_COLOR", c.no_color}});
    log::init_from_env();
    std::string out;
    log::capture(&out);
    log::info("quillfen", "q-info");
    log::info("quillfend", "qd-info");
    log::debug("quillfen::worker", "qw-debug");
    log::debug("other", "other-debug");
    log::capture(nullptr);
    const std::string shown = c.filter.value_or("(unset)") + " / NO_COLOR=" + c.no_color.value_or("(unset)");
    EXPECT_EQ(out.find("q-info") != std::string::npos, c.q_info) << shown << "\n" << out;
    EXPECT_EQ(out.find("qd-info") != std::string::npos, c.qd_info) << shown << "\n" << out;
    EXPECT_EQ(out.find("qw-debug") != std::string::npos, c.qw_debug) << shown << "\n" << out;
    EXPECT_EQ(out.find("other-debug") != std::string::npos, c.other_debug) << shown << "\n" << out;
    EXPECT_EQ(out.find('\x1b') != std::string::npos, c.colour) << shown << "\n" << out;
  }
  log::init(*log::Filter::parse(log::kDefaultFilter), false);
}

TEST(Broadcast, SlowReceiverLearnsHowManyItLost) {
  auto ch = runtime::Broadcast<int>::create(64);
  auto rx = ch->subscribe();
  for (int i = 0; i < 70; ++i) ch->send(i);
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<runtime::Lagged>(*first));
  EXPECT_EQ(std::get<runtime::Lagged>(*first).missed, 6u);
  auto next = rx.try_recv();
  ASSERT_TRUE(next && std::holds_alternative<int>(*next));
  EXPECT_EQ(std::get<int>(*next), 6);
}

TEST(Broadcast, EachSubscriberSeesEveryLaterMessageInOrder) {
  auto ch = runtime::Broadcast<int>::create(8);
  ch->send(-1);  // before anyone listens: nobody sees it
  auto a = ch->subscribe();
  auto b = ch->subscribe();
  EXPECT_EQ(ch->receiver_count(), 2u);
  std::jthread producer([&] {
    for (int i = 0; i < 5; ++i) ch->send(i);
  });
  std::stop_source never;
  for (auto* rx : {&a, &b}) {
    for (int i = 0; i < 5; ++i) {
      auto m = rx->recv(never.get_token(), std::chrono::seconds(5));
      ASSERT_TRUE(m && std::holds_alternative<int>(*m));
      EXPECT_EQ(std::get<int>(*m), i);
    }
  }
}

TEST(Runtime, SleepEndsEarlyOnStopAndTasksJoin) {
  runtime::Runtime rt(2);
  std::atomic<bool> ended{false};
  rt.spawn("sleeper", [&](std::stop_token st) {
    runtime::sleep_for(st, std::chrono::hours(1));
    ended = true;
  });
  auto t0 = std::chrono::steady_clock::now();
  rt.join();
  EXPECT_TRUE(ended);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  auto fut = rt.blocking().submit([] { return 7; });
  EXPECT_EQ(fut.get(), 7);
}

TEST(Runtime, ShutdownWaitsForRunningBlockingWorkAndDropsTheQueued) {
  std::atomic<bool> first_done{false}, second_ran{false};
  std::promise<void> started;
  std::future<void> first, second;
  {
    runtime::BlockingPool pool(1);
    first = pool.submit([&] {
      started.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      first_done = true;
    });
    second = pool.submit([&] { second_ran = true; });
    started.get_future().wait();
  }
  EXPECT_TRUE(first_done);
  EXPECT_NO_THROW(first.get());
  EXPECT_FALSE(second_ran);
  try {
    second.get();
    ADD_FAILURE() << "the queued job's future should be broken";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
}

TEST(Process, CapturesOutputAndExitStatus) {
  process::Options o;
  o.program = "sh";
  o.args = {"-c", "echo out; echo err >&2; exit 3"};
  std::vector<std::string> lines;
  o.on_stdout_line = [&](const std::string& l) { lines.push_back(l); };
  auto r = process::run(o);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(lines, std::vector<std::string>{"out"});
}

TEST(Process, BoundedTailsKeepTheEndOfEachStreamWhileBothAreDrained) {
  process::Options o;
  o.program = "sh";
  // Each stream far past a pipe's 64 KiB and past the kept tail: a stream
  // that were not drained would stall the child for good.
  o.args = {"-c",
            "i=0; while [ $i -lt 40000 ]; do echo \"out line $i\"; echo \"err line $i\" >&2; i=$((i+1)); done; "
            "echo 'last words' >&2; exit 4"};
  o.keep_stdout = 1000;
  o.keep_stderr = 1000;
  std::size_t out_lines = 0;
  o.on_stdout_line = [&](const std::string&) { ++out_lines; };
  process::Child child = process::spawn(o);
  const auto status = child.wait();
  EXPECT_EQ(status.code, 4);
  EXPECT_EQ(out_lines, 40000u) << "the line callback sees every line, kept or not";
  EXPECT_EQ(child.out().size(), 1000u);
  EXPECT_TRUE(child.out().ends_with("out line 39999\n")) << child.out();
  EXPECT_TRUE(child.err().ends_with("err line 39999\nlast words\n")) << child.err();
  std::size_t total = 0;
  for (int i = 0; i < 40000; ++i) total += fmt::format("out line {}\n", i).size();
  EXPECT_EQ(child.out().size() + child.out_dropped(), total);

  // The error keeps the caller's top line with the tail as its one cause.
  const Error e = process::exit_error("sh exited with 4", child);
  ASSERT_EQ(e.chain().size(), 2u) << e.what();
  EXPECT_EQ(e.top(), "sh exited with 4");
  EXPECT_EQ(e.chain()[1], "err line 39996 | err line 39997 | err line 39998 | err line 39999 | last words");

  // Without limits everything is kept, as parsers need.
  process::Options whole;
  whole.program = "sh";
  whole.args = {"-c", "head -c 300000 /dev/zero | tr '\\0' x"};
  const auto r = process::run(whole);
  EXPECT_EQ(r.out.size(), 300000u);
  EXPECT_EQ(r.out_dropped, 0u);

  // A child that wrote nothing on standard error fails with the top line alone.
  process::Options quiet;
  quiet.program = "sh";
  quiet.args = {"-c", "exit 1"};
  process::Child q = process::spawn(quiet);
  q.wait();
  EXPECT_EQ(process::exit_error("sh exited with 1", q).chain(), std::vector<std::string>{"sh exited with 1"});
}

TEST(Process, LastLinesTable) {
  struct Case {
    std::string text;
    std::size_t lines;
    std::size_t bytes;
    bool partial;
    std::string want;
  } cases[] = {
      {"", 5, 100, false, ""},
      {"one\n", 5, 100, false, "one"},
      {"a\nb\nc\n", 2, 100, false, "b | c"},
      {"a\n\n  \nb  \n\n", 5, 100, false, "a | b"},  // blank lines and edge blanks dropped
      {"no line end", 5, 100, false, "no line end"},
      {"progress 10%\rprogress 90%\rfailed\n", 2, 100, false, "progress 90% | failed"},
      {"cut-off line\nwhole line\n", 5, 100, true, "whole line"},  // a tail's first line was cut
      {"only a cut line", 5, 100, true, ""},
      {"bad \xff byte and \x1b[2J escape\n", 5, 100, false, "bad \uFFFD byte and \uFFFD[2J escape"},
      {"0123456789abcdef\n", 5, 8, false, "\u202689abcdef"},  // the end kept
      {"x\n\u00e9\u00e9\u00e9\n", 5, 5, false, "\u2026\u00e9\u00e9"},    // never half a character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(process::last_lines(c.text, c.lines, c.bytes, c.partial), c.want) << c.text;
  }
}

TEST(Process, DiscardedStandardErrorIsNeitherReadNorAllowedToBlockTheChild) {
  process::Options o;
  o.program = "sh";
  // Far more than a pipe holds: a child writing into an undrained pipe would
  // never end.
  o.args = {"-c", "head -c 300000 /dev/zero >&2; echo done"};
  o.discard_stderr = true;
  bool called = false;
  o.on_stderr_line = [&](const std::string&) { called = true; };
  process::Child child = process::spawn(o);
  EXPECT_EQ(child.wait().code, 0);
  EXPECT_EQ(child.out(), "done\n");
  EXPECT_EQ(child.err(), "");
  EXPECT_FALSE(called);
  EXPECT_EQ(child.out_reader_end().read_errno, 0);
  EXPECT_FALSE(child.out_reader_end().aborted);
}

TEST(Process, StopFlagKillsChildPromptly) {
  process::Options o;
  o.program = "sh";
  // The grandchild holds the pipes too; the readers must still end.
  o.args = {"-c", "sleep 30 & sleep 30"};
  o.stop = process::make_stop_flag();
  auto flag = o.stop;
  std::jthread raiser([flag] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    flag->store(true);
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = process::run(o);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.signal, SIGKILL);
  // Far under the grandchild's 30 s, with room for a loaded machine.
  EXPECT_LT(took, std::chrono::milliseconds(150 + 1850));
}

TEST(Process, RunServesThePipesOnItsOwnThreadAndStartsNone) {
  const auto threads_now = [] {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
      (void)e;
      ++n;
    }
    return n;
  };
  const std::size_t before = threads_now();
  process::Options o;
  o.program = "sh";
  // Its input echoed back while it is still being written, then as much on
  // standard error: each far past a pipe's 64 KiB, so a run that served one
  // stream at a time would stall for good.
  o.args = {"-c", "cat; head -c 300000 /dev/zero | tr '\\0' e >&2; echo end"};
  o.stdin_data = std::string(300000, 'i') + "\nlast input line\n";
  std::size_t most = 0;
  std::vector<std::string> lines;
  o.on_stdout_line = [&](const std::string& l) {
    most = std::max(most, threads_now());
    lines.push_back(l);
  };
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id called_on;
  o.on_stderr_line = [&](const std::string&) { called_on = std::this_thread::get_id(); };
  const auto r = process::run(o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(lines, (std::vector<std::string>{std::string(300000, 'i'), "last input line", "end"}));
  EXPECT_EQ(r.err, std::string(300000, 'e'));
  EXPECT_EQ(called_on, caller);
  EXPECT_EQ(most, before);

  // A child past its time-out is killed, with the grandchild that holds its
  // pipes.
  process::Options slow;
  slow.program = "sh";
  slow.args = {"-c", "sleep 30 & sleep 30"};
  slow.timeout = std::chrono::milliseconds(100);
  const auto t = process::run(slow);
  EXPECT_TRUE(t.timed_out);
  EXPECT_FALSE(t.stopped);
  EXPECT_EQ(t.signal, SIGKILL);
}

TEST(Process, MissingProgramIsAnError) {
  process::Options o;
  o.program = "quillfen-no-such-program";
  try {
    process::run(o);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.top(), "starting quillfen-no-such-program");
  }
}

namespace {
std::atomic<int> g_usr2_caught{0};

// /proc/PID/status once the child runs `program` (the shell before it
// blocks some signals while it works).
std::string status_once_running(int pid, const std::string& program) {
  const auto proc = "/proc/" + std::to_string(pid);
  for (int i = 0; i < 3000 && test::read_file(proc + "/comm") != program + "\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return test::read_file(proc + "/status");
}

void count_usr2(int) { g_usr2_caught.fetch_add(1); }
}  // namespace

// The child runs on this process's memory until its exec: it must leave
// this thread's signal mask and handlers as they were, start the program
// with nothing blocked in a group of its own, and report a failed exec or
// start-up step as its reason.
TEST(Process, ChildStartsCleanAndLeavesItsStarterAsItWas) {
  test::TempDir tmp;
  struct sigaction count {}, old_usr2 {};
  count.sa_handler = count_usr2;
  ::sigaction(SIGUSR2, &count, &old_usr2);
  sigset_t usr1, old_mask, mask_after;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

  process::Options o;
  o.program = "sh";
  o.args = {"-c", "echo ready; exec sleep 60"};
  o.cwd = tmp.path();
  process::Child child = process::spawn(o);
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_after);
  EXPECT_EQ(sigismember(&mask_after, SIGUSR1), 1);
  EXPECT_EQ(sigismember(&mask_after, SIGUSR2), 0);
  EXPECT_EQ(sigismember(&mask_after, SIGTERM), sigismember(&old_mask, SIGTERM));

  const std::string status = status_once_running(child.pid(), "sleep");
  EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_NE(status.find("SigCgt:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_EQ(::getpgid(child.pid()), child.pid());
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(child.pid()) + "/cwd"), tmp.path());
  // This process still handles its own signal.
  ::raise(SIGUSR2);
  EXPECT_EQ(g_usr2_caught.load(), 1);
  child.kill();
  EXPECT_EQ(child.wait().signal, SIGKILL);
  ::sigaction(SIGUSR2, &old_usr2, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  // Failures between the start and the exec come back as the child's reason.
  const fs::path junk = tmp / "not-a-program";
  test::write_file(junk, "\x7f" "ELF but not really");
  fs::permissions(junk, fs::perms::owner_all);
  struct Case {
    std::string name;
    fs::path program;
    std::optional<fs::path> cwd;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"exec fails", junk, std::nullopt, "Exec format error"},
      {"folder missing", "sh", tmp / "gone", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    process::Options bad;
    bad.program = c.program;
    bad.cwd = c.cwd;
    try {
      process::spawn(bad);
      ADD_FAILURE() << "started";
    } catch (const Error& e) {
      EXPECT_EQ(e.top(), "starting " + c.program.string());
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}
TEST(Channel, BoundedInOrderAndEndsWithEitherSide) {
  auto [tx, rx] = runtime::Channel<int>::make(2);
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.send(2));
  std::stop_source stop;
  std::atomic<bool> third{false};
  std::thread sender([&] { third = tx.send(3, stop.get_token()); });
  EXPECT_EQ(rx.recv(), 1) << "a full channel waits for the receiver";
  sender.join();
  EXPECT_TRUE(third);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 3);
  tx.close();
  EXPECT_EQ(rx.recv(), std::nullopt) << "the sender's end";

  auto [tx2, rx2] = runtime::Channel<int>::make(1);
  EXPECT_TRUE(tx2.send(1));
  std::thread blocked([&] { EXPECT_FALSE(tx2.send(2)); });
  rx2.close();  // a send into a dropped receiver fails at once
  blocked.join();
  EXPECT_FALSE(tx2.send(3));
  EXPECT_TRUE(tx2.receiver_gone());

  auto [tx3, rx3] = runtime::Channel<int>::make(1);
  EXPECT_TRUE(tx3.send(1));
  std::stop_source s3;
  std::thread stopped([&] { EXPECT_FALSE(tx3.send(2, s3.get_token())); });
  s3.request_stop();
  stopped.join();
}

// The exit status of the check below, run in a child process: 0 when it held.
static int child_nice_in_this_process() {
  // The shell reads its own nice value (field 19) before it runs
  // anything else.
  const std::string own = "read -r s < /proc/self/stat; s=${s##*) }; set -- $s; shift 16; echo $1";
  auto by_run = [&] {
    process::Options o;
    o.program = "sh";
    o.args = {"-c", own};
    const auto r = process::run(o);
    return r.success() ? std::atoi(r.out.c_str()) : -100;
  };
  auto by_spawn = [&] {
    process::Options o;
    o.program = "sh";
    o.args = {"-c", own};
    process::Child child = process::spawn(o);
    child.wait();
    return std::atoi(child.out().c_str());
  };
  // From 0 where this process may go back there, so that 19 below differs
  // from the starter's value even under `nice -n 19`.
  ::setpriority(PRIO_PROCESS, 0, 0);
  const int starter = ::getpriority(PRIO_PROCESS, 0);
  int status = 0;
  if (by_run() != starter || by_spawn() != starter) status = 2;
  process::set_child_nice(19);
  if (by_run() != 19 || by_spawn() != 19) status = 3;
  if (::getpriority(PRIO_PROCESS, 0) != starter) status = 4;
  // Lower than the starter: only with the privilege; without it the
  // child keeps the starter's value and still runs.
  process::set_child_nice(starter - 1);
  if (by_run() != (test::may_lower_nice_to(starter - 1) ? starter - 1 : starter)) status = 5;
  process::set_child_nice(std::nullopt);
  if (by_spawn() != starter) status = 6;
  return status;
}

// In a child process: the nice value for children is process-wide.
TEST(ProcessDeathTest, ChildrenTakeTheNiceValueSetForThemBeforeTheirExec) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(child_nice_in_this_process()), ::testing::ExitedWithCode(0), "");
}

TEST(Process, SessionChildStandsAlone) {
  test::TempDir tmp;
  const auto out_file = tmp / "out.txt";
  const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  // A descriptor some library left open across exec, an ignored signal and
  // a blocked one: none of them may reach a program meant to run alone.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  struct sigaction ignore {}, old_hup {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGHUP, &ignore, &old_hup);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

  process::SessionChild child = process::spawn_session(
      {"sh",
       {"-c", "ls /proc/$$/fd; readlink /proc/$$/fd/0; echo to-err >&2; echo ready; exec sleep 60"},
       out});
  ::sigaction(SIGHUP, &old_hup, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::close(leaked);
  ::close(out);

  for (int i = 0; i < 3000 && test::read_file(out_file).find("ready") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string report = test::read_file(out_file);
  EXPECT_EQ(::getsid(child.pid()), child.pid()) << "a session of its own";
  EXPECT_EQ(::getpgid(child.pid()), child.pid());
  // The signals as the program it finally ran has them (the shell itself
  // blocks some while it works).
  const std::string status = status_once_running(child.pid(), "sleep");
  EXPECT_NE(status.find("SigIgn:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_EQ(report.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("/dev/null\n"), std::string::npos) << report;
  EXPECT_NE(report.find("to-err\nready\n"), std::string::npos) << "one descriptor for both: " << report;
  EXPECT_EQ(child.wait_for(std::chrono::milliseconds(10)), std::nullopt);

  // Killed with its group, then reaped: no zombie holds the pid.
  EXPECT_EQ(child.kill_and_wait().signal, SIGKILL);
  EXPECT_EQ(::kill(child.pid(), 0), -1);

  // A program that cannot start says which.
  try {
    process::spawn_session({"quillfen-no-such-program", {}, std::nullopt});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.top(), "starting quillfen-no-such-program");
  }
}
