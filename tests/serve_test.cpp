// The start sequence, the engine move, the serve lock and device presence.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "config.h"
#include "main_serve.h"
#include "platform/log.h"
#include "support/daemon.h"
#include "support/stand_in.h"
#include "support/temp_spool.h"
#include "support/test_state.h"

using namespace quillfen;

namespace {

// Parses the file itself rather than going through config::load_settings, so a check sees the keys
// as they are on disk.
nlohmann::json settings_json(const std::filesystem::path& dir) {
  return nlohmann::json::parse(test::read_file(dir / "settings.json"));
}

}  // namespace

TEST(EngineMove, MovesAPinnedWhisperOnceOnARoutedBuild) {
  struct Case {
    std::string settings;  // settings.json, or "" for none
    bool routed_default;
    bool moves;
  };
  // The backend is compared whole and with its case after outer spaces are dropped: " whisper "
  // moves, "Whisper" and "whisper-cli" do not. An engine_migration already in the file blocks the
  // move, even one with an unfamiliar id.
  const Case cases[] = {
      {R"({"backend":"whisper"})", true, true},
      {R"({"backend":" whisper "})", true, true},
      {R"({"backend":"whisper"})", false, false},
      {R"({"backend":"Whisper"})", true, false},
      {R"({"backend":"whisper-cli"})", true, false},
      {R"({})", true, false},
      {"", true, false},
      {R"({"backend":"whisper","engine_migration":{"id":"x","from":"a","to":"b","ranAt":1}})", true, false},
      {R"({"backend":"whisper",)", true, false},  // unreadable: nothing moves, nothing is written
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings + (c.routed_default ? " routed" : " auto"));
    test::TempDir dir;
    if (!c.settings.empty()) test::write_file(dir / "settings.json", c.settings);
    // The time is passed in rather than read from the clock, so the record can be compared exactly
    // below.
    auto moved = main::apply_engine_move(dir.path(), c.routed_default, 1700000000);
    EXPECT_EQ(moved.has_value(), c.moves);
    // When nothing moves, the file has to stay byte for byte the same, and a missing file must not
    // be created.
    if (!c.moves) {
      if (c.settings.empty()) {
        EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
      } else {
        EXPECT_EQ(test::read_file(dir / "settings.json"), c.settings);
      }
      continue;
    }
    EXPECT_EQ(*moved, (migrate::Record{"whisper-to-routed-0.7.4", "whisper", "routed", 1700000000, false}));
    // The result is read twice, as raw JSON and through load_settings, so the backend key on disk
    // and the loaded record are both covered.
    auto j = settings_json(dir.path());
    EXPECT_EQ(j["backend"], "routed");
    EXPECT_EQ(config::load_settings(dir.path()).engine_migration, *moved);
    // The record keeps it from ever running again, even when the owner pins
    // whisper once more.
    auto again = config::load_settings(dir.path());
    // With the backend back on whisper and a routed build, the record is the one thing left that
    // can stop a second move.
    again.backend = "whisper";
    again.save(dir.path());
    EXPECT_FALSE(main::apply_engine_move(dir.path(), true, 1800000000));
  }
}

// The same settings do move in the table above, so the exception here comes from the save and not
// from a refusal to move.
TEST(EngineMove, AFailedSaveLeavesSettingsAsTheyWere) {
  test::TempDir dir;
  const std::string before = R"({"backend":"whisper"})";
  test::write_file(dir / "settings.json", before);
  std::filesystem::create_directory(dir / "settings.json.tmp");  // the atomic write cannot make its file
  EXPECT_THROW(main::apply_engine_move(dir.path(), true, 1), Error);
  EXPECT_EQ(test::read_file(dir / "settings.json"), before);
}

TEST(StartSequence, BuildsTheStateOrStopsAtTheFirstFailure) {
  test::TempDir dir;
  // An entry with std::nullopt stands for a variable without a value, which is not the same as one
  // set to an empty string.
  test::ScopedEnv env({{"ZADODIZEV_DATA_DIR", (dir / "data").string()},
                       {"QUILLFEN_DEVICE_TOKEN", "t"},
                       {"QUILLFEN_DEVICE_URL", std::nullopt},
                       {"ZADODIZEV_DASHBOARD_REQUIRE_TOKEN", "1"}});
  cli::Cli cli;
  cli.device = "http://127.0.0.1:9";
  cli.listen = "127.0.0.1:7799";
  // A first start makes the data directory it needs for the spool.
  auto state = main::build_app_state(cli);
  EXPECT_TRUE(std::filesystem::exists(dir / "data" / "spool.sqlite3"));
  EXPECT_EQ(state.config->listen, "127.0.0.1:7799");
  EXPECT_TRUE(state.config->require_token);
  EXPECT_FALSE(state.has_device->load());
  EXPECT_FALSE(state.current_job_id);
  EXPECT_EQ(state.csrf_token->size(), 64u);
  // The second state is built while the first is still alive, so building one must not need sole
  // use of the data directory or its spool.
  EXPECT_NE(*state.csrf_token, *main::build_app_state(cli).csrf_token);  // one per process start
  // Copies share every part.
  AppState copy = state;
  // Writing through the copy and reading through the original shows that both point at one flag. A
  // copy of the value would leave state at false.
  copy.has_device->store(true);
  EXPECT_TRUE(state.has_device->load());
  auto rx = state.events->subscribe();
  // The receiver was subscribed through state and the message is sent through copy. A count of 1
  // means both use the same channel, and rx has to stay alive to be counted.
  EXPECT_EQ(copy.events->send(events::Message{events::JobRemoved{1}}), 1u);
  { auto lock = copy.spool.lock(); }

  // A spool that cannot be opened names where it looked.
  test::TempDir blocked;
  test::ScopedEnv env2({{"ZADODIZEV_DATA_DIR", (blocked / "data").string()}});
  // SQLite cannot open a directory as its database, so a directory with the spool's name makes the
  // open fail while the data directory itself is fine.
  std::filesystem::create_directories(blocked / "data" / "spool.sqlite3");
  try {
    main::build_app_state(cli);
    FAIL() << "built a state without a spool";
  } catch (const Error& e) {
    // top() is the outermost message, the one that says what was being attempted. Underlying
    // causes come after it in the chain.
    EXPECT_EQ(e.top(), "opening the spool at " + (blocked / "data" / "spool.sqlite3").string());
  }
  // A data directory that is a file says so before anything reads it.
  test::ScopedEnv env3({{"ZADODIZEV_DATA_DIR", (blocked / "not-a-dir").string()}});
  test::write_file(blocked / "not-a-dir", "a file where the data directory should be");
  try {
    main::build_app_state(cli);
    FAIL() << "built a state in a file";
  } catch (const Error& e) {
    EXPECT_EQ(e.top(), "the data directory " + (blocked / "not-a-dir").string() + " cannot be read");
  }
}

TEST(ServeLock, OneDaemonPerDataDirectory) {
  test::TempDir dir;
  {
    // The lock lives as long as this object, so the inner block decides when it is released.
    auto first = main::ServeLock::acquire(dir.path(), "127.0.0.1:7788");
    auto info = main::read_serve_lock(dir.path());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->pid, static_cast<long>(::getpid()));
    EXPECT_EQ(info->listen, "127.0.0.1:7788");
    try {
      // Both attempts come from one process. A lock owned by the process, such as a POSIX fcntl
      // record lock, would let this second one through, so the lock has to conflict between two
      // holders inside the same process as well.
      main::ServeLock::acquire(dir.path(), "127.0.0.1:7789");
      FAIL() << "a second lock was taken";
    } catch (const Error& e) {
      const auto path = (dir / "serve.lock").string();
      // The outer context comes first, then the cause. The cause gives the holder's address, port
      // 7788, and not the 7789 that was asked for, so it comes from what the first holder
      // recorded.
      EXPECT_EQ(e.chain(), (std::vector<std::string>{"locking " + path,
                                                     fmt::format("another quillfen serve uses this data directory "
                                                                 "(pid {}, listening on 127.0.0.1:7788)",
                                                                 ::getpid())}));
    }
  }
  // Released with its holder; the next one records itself.
  auto next = main::ServeLock::acquire(dir.path(), "[::1]:1");
  EXPECT_EQ(main::read_serve_lock(dir.path())->listen, "[::1]:1");

  // A record is a pid line followed by an address line. These are an empty file, a missing
  // address, a pid that is not a number, a pid of zero and an empty address. Each reads as no
  // record rather than as an error or a half-filled one.
  for (const char* text : {"", "12\n", "x\n127.0.0.1:1\n", "0\n127.0.0.1:1\n", "12\n\n"}) {
    test::TempDir other;
    test::write_file(other / "serve.lock", text);
    EXPECT_FALSE(main::read_serve_lock(other.path())) << text;
  }
}

// Two readings are compared with each other and not with the clock, so the test also holds when
// something earlier in this process has already recorded the time.
TEST(StartTime, SetOnce) {
  main::record_start_time();
  auto first = main::start_time();
  ASSERT_TRUE(first);
  main::record_start_time();
  EXPECT_EQ(main::start_time()->utc, first->utc);
  EXPECT_EQ(main::start_time()->instant, first->instant);
}

TEST(DevicePresence, FollowsTheAccountsDeviceList) {
  test::StandIn account;
  // Atomic because the handler reads it on a server thread while the test changes it.
  std::atomic<int> mode{0};  // 0: one device, 1: none, 2: error, 3: late
  account.get("/v1/devices", [&](const httplib::Request&, httplib::Response& res) {
    switch (mode.load()) {
      case 0:
        res.set_content(R"({"devices":[{"deviceId":"d1","name":"Phone","connection":"offline"}]})", "application/json");
        break;
      case 1: res.set_content(R"({"devices":[]})", "application/json"); break;
      case 2: res.status = 500; break;
      default:
        // The reply takes 1500 ms against a limit of 300 ms. It lists no devices, so if the cycle
        // took it after all, the flag would turn false and the check would notice.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        res.set_content(R"({"devices":[]})", "application/json");
    }
  });
  account.start();
  test::TestStateOptions o;
  o.account_api_base = account.url();
  test::TestState ts(o);
  const auto limit = std::chrono::milliseconds(300);

  // The flag is brought to true first, so that the failing cycles after it have something they
  // could wrongly clear.
  EXPECT_TRUE(main::device_presence_cycle(*ts, limit));
  EXPECT_TRUE(ts->has_device->load());  // an offline device counts
  mode = 2;
  // False means that no usable answer came. The last known presence stays, so an error at the
  // account service does not look like a removed device.
  EXPECT_FALSE(main::device_presence_cycle(*ts, limit));
  EXPECT_TRUE(ts->has_device->load());
  mode = 3;  // a reply after the limit changes nothing
  EXPECT_FALSE(main::device_presence_cycle(*ts, limit));
  EXPECT_TRUE(ts->has_device->load());
  mode = 1;
  // True means that an answer was taken, not that a device exists: an empty list is a good answer,
  // and it alone clears the flag here.
  EXPECT_TRUE(main::device_presence_cycle(*ts, limit));
  EXPECT_FALSE(ts->has_device->load());

  auto seen = account.requests();
  ASSERT_FALSE(seen.empty());
  for (const auto& r : seen) EXPECT_EQ(r.header("authorization"), "Bearer t");
}

TEST(DevicePresence, TaskAsksAtOnceAndEndsOnStop) {
  test::StandIn account;
  account.get("/v1/devices", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"devices":[{"deviceId":"d1","name":"Phone","connection":"live"}]})", "application/json");
  });
  account.start();
  test::TestStateOptions o;
  o.account_api_base = account.url();
  test::TestState ts(o);
  std::jthread task([state = *ts](std::stop_token stop) { main::device_presence_task(state, stop); });
  // Waits at most 1000 times 10 ms, about 10 seconds, and goes on as soon as the flag is set.
  for (int i = 0; i < 1000 && !ts->has_device->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ts->has_device->load());
  auto t0 = std::chrono::steady_clock::now();
  task.request_stop();
  task.join();  // the 60 s sleep ends with the stop
  // The bound is well under the 60 s sleep, so a sleep that ignored the stop would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  // One request is the one made at the start. Being woken by the stop must not lead to another.
  EXPECT_EQ(account.requests().size(), 1u);
}

namespace {

// A POST whose body never ends: one byte every 300 ms from a thread of its
// own, for as long as the test lets it.
class TricklingClient {
 public:
  // The head promises 100,000 bytes and brings one of them. At one byte every 300 ms the rest
  // would take more than eight hours, so the server cannot see the end of the body during the
  // test.
  explicit TricklingClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const std::string head = "POST /api/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Content-Length: 100000\r\n\r\n{";
    // A constructor has no result to return, so success is kept for started(): connected, and the
    // whole head handed to the kernel. It is written before the thread starts and not changed
    // afterwards.
    sent_ = connected_ && ::send(fd_, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
    thread_ = std::thread([this] {
      while (!done_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // MSG_NOSIGNAL turns a write to a closed connection into an error. Without it SIGPIPE
        // would end the whole test process as soon as the daemon drops the client. The error ends
        // the loop.
        if (::send(fd_, " ", 1, MSG_NOSIGNAL) != 1) break;
      }
    });
  }
  ~TricklingClient() {
    // The order matters: the flag ends the loop, the join waits out at most the current sleep and
    // send, and the descriptor is closed last, so the thread cannot write to a number the system
    // has given to something else.
    done_ = true;
    thread_.join();
    ::close(fd_);
  }
  // The thread holds this and the destructor closes the descriptor, so a second object with the
  // same members would break both. Deleting the copies also leaves the class without moves.
  TricklingClient(const TricklingClient&) = delete;
  TricklingClient& operator=(const TricklingClient&) = delete;
  bool started() const { return sent_; }

 private:
  int fd_;
  bool connected_ = false;
  bool sent_ = false;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Tries up to 300 times with 100 ms between tries, about 30 seconds when connections are refused
// at once. A failed connection gives an empty result and counts as not ready yet.
bool host_answers(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(5, 0);
  for (int i = 0; i < 300; ++i) {
    if (auto res = client.Get("/api/host"); res && res->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace

// A request whose body never ends holds neither a restart nor the stop:
// SIGHUP restarts the daemon in place, and SIGTERM ends it with status 0,
// each while such a client is still sending.
TEST(ServeStop, ABodyThatNeverEndsHoldsNeitherTheRestartNorTheStop) {
  test::TempDir dir;
  const int port = test::free_port();
  test::Daemon d({"--device", test::kClosedLoopbackUrl, "--listen", "127.0.0.1:" + std::to_string(port), "serve"},
                 dir / "data", {"QUILLFEN_DEVICE_TOKEN=t"});
  // The daemon has to be up before it gets a signal. The default action of SIGHUP is to end the
  // process, so one sent before its handler is in place would kill it.
  ASSERT_TRUE(host_answers(port)) << d.out() << d.err();
  {
    // The client lives to the end of this block, so it goes on sending through the whole restart.
    TricklingClient slow(port);
    ASSERT_TRUE(slow.started());
    d.signal(SIGHUP);
    ASSERT_TRUE(d.wait_for_output("restarting")) << d.out();
    // The same process, serving again.
    bool again = false;
    for (int i = 0; i < 300 && !again; ++i) {
      const std::string out = d.out();
      // The search for the second start begins at the restart message. From the beginning of the
      // output, a line printed by the first start could satisfy it.
      again = out.find("dashboard", out.find("restarting")) != std::string::npos;
      if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(again) << d.out();
    EXPECT_FALSE(d.exited());
    EXPECT_TRUE(host_answers(port)) << d.out();
  }
  TricklingClient slow(port);
  ASSERT_TRUE(slow.started());
  // Gives the daemon time to accept the connection and start on the body, so that the stop arrives
  // in the middle of a request.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  d.signal(SIGTERM);
  // Status 0 means that the daemon handled the signal and left in order. A process killed by
  // SIGTERM would not report it.
  EXPECT_EQ(d.wait(), 0) << d.out() << d.err();
}

// The serve arm raises the soft descriptor limit to the hard one and says
// what it became.
TEST(ServeStart, TheDescriptorLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 64) GTEST_SKIP() << "a hard limit this low leaves nothing to raise";
  // Only the soft limit is changed. An unprivileged process cannot raise a lowered hard limit
  // again, which would affect the tests that run later.
  rlimit lowered = before;
  // Half of the hard limit leaves something to raise, for instance 2048 under 4096. An unlimited
  // hard limit has no useful half, so a fixed number is used instead.
  lowered.rlim_cur = before.rlim_max == RLIM_INFINITY ? 1024 : before.rlim_max / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::string log;
  log::capture(&log);
  main::raise_descriptor_limit();
  log::capture(nullptr);
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  ::setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  // The log has to carry both numbers, the new soft limit and the one it replaced. With a hard
  // limit of 4096 that is soft=4096 was=2048.
  EXPECT_NE(log.find(fmt::format("open-descriptor limit soft={} was={}", after.rlim_cur, lowered.rlim_cur)),
            std::string::npos)
      << log;
}
