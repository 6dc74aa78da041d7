// The heartbeat against a stand-in account: its body, what each kind of
// reply stores, and the host facts it reports.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <deque>
#include <latch>
#include <thread>

#include <nlohmann/json.hpp>

#include "activity.h"
#include "api.h"
#include "build_info.h"
#include "build_trust.h"
#include "config.h"
#include "heartbeat.h"
#include "heartbeat_reply.h"
#include "platform/log.h"
#include "remote_config_store.h"
#include "run_priority_in_force.h"
#include "run_priority_store.h"
#include "spool.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"
#include "support/test_state.h"
#include "support/thread_nice.h"

using namespace quillfen;
using namespace std::chrono_literals;

namespace {

// The defaults double as the answer once the script has run out: a default-constructed Reply is a
// 200 with an empty JSON object.
struct Reply {
  int status = 200;
  std::string body = "{}";
};

// An account that answers heartbeats from a script (then {} forever) and
// lists no devices.
class Account {
 public:
  // The handlers capture this, so an Account has to stay at one address while its server runs.
  // Both routes are registered before start().
  Account() {
    server.post("/v1/companions/heartbeat", [this](const httplib::Request&, httplib::Response& res) {
      Reply r;
      {
        // The lock covers only the look at the script. The reply is copied out and popped under
        // it, so a test thread calling then() can't disturb the deque while a request is being
        // answered.
        std::lock_guard lock(mutex);
        if (!script.empty()) {
          r = script.front();
          script.pop_front();
        }
      }
      res.status = r.status;
      res.set_content(r.body, "application/json");
    });
    server.get("/v1/devices", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("[]", "application/json");
    });
    server.start();
  }
  // Replies are used up in the order they were added, one for each heartbeat request.
  void then(int status, std::string body) {
    std::lock_guard lock(mutex);
    script.push_back({status, std::move(body)});
  }
  // Filters on the exact path, so look-ups of the device list are left out and a heartbeat sent to
  // a differently spelled path would not be counted.
  std::vector<test::Recorded> heartbeats() const {
    std::vector<test::Recorded> out;
    for (auto& r : server.requests())
      if (r.path == "/v1/companions/heartbeat") out.push_back(r);
    return out;
  }
  test::StandIn server;
  std::mutex mutex;
  std::deque<Reply> script;
};

// A missing file gives nullopt and an empty one gives "", so comparing two results also notices a
// file that was created or removed, not just one whose text changed.
std::optional<std::string> file_if_any(const std::filesystem::path& p) {
  if (!std::filesystem::exists(p)) return std::nullopt;
  return test::read_file(p);
}

// Every file a heartbeat may write, as it stands.
std::vector<std::optional<std::string>> written(const std::filesystem::path& dir) {
  return {file_if_any(dir / "settings.json"), file_if_any(dir / "remote_config.json"),
          file_if_any(dir / "run-priority.json")};
}

// Collects log output while it is in scope. The log holds a pointer to the text member, so the
// destructor has to detach it before that string goes away.
struct Logged {
  Logged() { log::capture(&text); }
  ~Logged() { log::capture(nullptr); }
  std::size_t count(std::string_view what) const {
    std::size_t n = 0;
    // Restarts one character after each hit, so overlapping matches count too: "aa" occurs twice
    // in "aaa".
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
  }
  std::string text;
};

test::TestStateOptions account_at(const std::string& base) {
  test::TestStateOptions o;
  o.account_api_base = base;
  return o;
}

Event entry(std::string kind, std::optional<std::string> episode = std::nullopt,
            std::optional<std::string> title = std::nullopt, std::optional<std::string> detail = std::nullopt) {
  Event e;
  e.kind = std::move(kind);
  e.episode_id = std::move(episode);
  e.title = std::move(title);
  e.detail = std::move(detail);
  return e;
}

// Returns the text of the exception f throws, or "" when it returns normally, which no expected
// prefix in these tests matches. Something thrown that isn't a std::exception passes through and
// fails the test.
std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

// nlohmann::json keeps object keys sorted, so walking the body yields them in byte order and the
// expected list has to be written that way: "runPriority" comes before "runPriorityEffective"
// because it is its prefix. A key added to or dropped from the body must be changed here as well.
TEST(HeartbeatBody, CarriesTheNineteenKeysInByteOrder) {
  Account account;
  test::TestState state(account_at(account.server.url()));
  {
    // The inner scope gives the spool back before build_heartbeat runs, since the queue depth and
    // recent jobs it reports come from that same spool.
    auto spool = state->spool.lock();
    spool::enqueue(*spool, "ep-1", "One");
  }
  const nlohmann::json body = heartbeat::build_heartbeat(*state);
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {
      "configSummary", "dashboardSecurity", "diskFreeBytes", "doctorChecks", "hostname",       "lanAddresses",
      "os",            "port",              "processing",    "queueDepth",   "recentErrors",   "recentJobs",
      "runPriority",   "runPriorityEffective", "serviceState", "speechBackend", "speechModel", "uptimeSeconds",
      "version"};
  EXPECT_EQ(keys, expected);
  EXPECT_TRUE(body["diskFreeBytes"].is_null());
  EXPECT_TRUE(body["speechModel"].is_null());
  EXPECT_EQ(body["serviceState"], "running");
  EXPECT_EQ(body["os"], "linux");
  EXPECT_EQ(body["version"], build::version());
  EXPECT_EQ(body["queueDepth"], 1);
  EXPECT_EQ(body["recentJobs"].size(), 1u);
  // The port is the number at the end of the listenAddress checked below.
  EXPECT_EQ(body["port"], 7788);
  EXPECT_EQ(body["lanAddresses"], nlohmann::json::array());
  EXPECT_EQ(body["dashboardSecurity"],
            (nlohmann::json{{"lanExposed", false}, {"listenAddress", "127.0.0.1:7788"}, {"requireToken", false}}));
  EXPECT_EQ(body["configSummary"]["watchEnabled"], true);
  EXPECT_EQ(body["configSummary"]["webhooksCount"], 0);
  EXPECT_EQ(body["runPriority"], "balanced");
  EXPECT_EQ(body["doctorChecks"].size(), 2u);
  EXPECT_TRUE(body["processing"].is_object());
  // The loop's start is kept for the whole process, and HeartbeatLoop sets it. Uptime is therefore
  // known to be 0 only if no loop has run yet, which depends on the order of the tests.
  if (!heartbeat::loop_start()) {
    EXPECT_EQ(body["uptimeSeconds"], 0);
  }
}

// Jobs 201 to 1200 get update times from 2000000201 to 2000001200, and jobs 1 to 200 get 1001 to
// 1200. The newest thousand are then exactly the finished ones, so the 200 jobs still queued fall
// outside the window and the depth is 0, not 200.
TEST(HeartbeatBody, CountsOnlyTheNewestThousandJobsInTheQueueDepth) {
  Account account;
  test::TestState state(account_at(account.server.url()));
  {
    auto spool = state->spool.lock();
    auto& db = spool->db();
    // One transaction around the inserts and both updates spares a separate commit for each of the
    // 1200 jobs.
    db.exec("BEGIN");
    for (int i = 0; i < 1200; ++i) spool::enqueue(*spool, "ep-" + std::to_string(i), "t");
    // The 200 oldest stay queued; the newer ones are done.
    db.exec("UPDATE jobs SET state='done', updated_at=2000000000 + id WHERE id > 200");
    db.exec("UPDATE jobs SET updated_at=1000 + id WHERE id <= 200");
    db.exec("COMMIT");
  }
  EXPECT_EQ(heartbeat::build_heartbeat(*state)["queueDepth"], 0);
}

TEST(HeartbeatSend, TakesTheAccountsPriorityOncePerRevision) {
  Account account;
  // The base URL ends in a slash here on purpose. Joined carelessly it would give "//v1/...",
  // which heartbeats() would not match, so the size check below also covers the joining.
  test::TestState state(account_at(account.server.url() + "/"));
  const auto dir = state.data_dir();
  // The padding and capitals show that the priority is trimmed and compared without regard to
  // case: " HIGH " is stored as High and logged as "high".
  const std::string reply = R"({"configRevision":3,"config":{"runPriority":" HIGH "}})";
  account.then(200, reply);
  account.then(200, reply);
  Logged log;
  heartbeat::send_heartbeat(*state);
  ASSERT_EQ(account.heartbeats().size(), 1u);
  const test::Recorded sent = account.heartbeats()[0];
  EXPECT_EQ(sent.header("authorization"), "Bearer t");
  // Parsing the body and dumping it again gives compact JSON with sorted keys, so equality means
  // the bytes sent already had that form.
  EXPECT_EQ(nlohmann::json::parse(sent.body).dump(), sent.body) << "compact, keys in byte order";
  EXPECT_NE(sent.body.find(R"("diskFreeBytes":null)"), std::string::npos);
  EXPECT_NE(sent.body.find(R"("serviceState":"running")"), std::string::npos);
  EXPECT_EQ(remote_config::load(dir)->revision, 3);
  EXPECT_EQ(run_priority::load(dir), RunPriority::High);
  EXPECT_EQ(log.count("applying the account's Tavro priority"), 1u);
  EXPECT_NE(log.text.find("high"), std::string::npos);
  EXPECT_GT(state->config->last_heartbeat.load(), 0);

  // The same revision again: neither file is rewritten, even after the local
  // priority changed.
  run_priority::save(dir, RunPriority::Low);
  const auto before = file_if_any(dir / "remote_config.json");
  // The modification time is compared as well as the content, because writing the same bytes again
  // would leave the content equal.
  const auto mtime = std::filesystem::last_write_time(dir / "remote_config.json");
  heartbeat::send_heartbeat(*state);
  EXPECT_EQ(file_if_any(dir / "remote_config.json"), before);
  EXPECT_EQ(std::filesystem::last_write_time(dir / "remote_config.json"), mtime);
  // Low survives although the reply still says HIGH: revision 3 was already stored, so its
  // priority is not applied a second time and the local choice stands.
  EXPECT_EQ(run_priority::load(dir), RunPriority::Low);
  EXPECT_EQ(log.count("applying the account's Tavro priority"), 1u);
}

// The exit status of the check below, run in a child process: 0 when it held.
static int heartbeat_priority_in_this_process() {
  // From 0 where this process may go back there; above 5 without the
  // privilege nothing is to be seen (the test skips then).
  ::setpriority(PRIO_PROCESS, 0, 0);
  // Balanced means nice 5 here, and without privilege a process can raise its nice value but not
  // lower it. Starting above 5, it could never show the step from 5 to 10.
  if (::getpriority(PRIO_PROCESS, 0) > 5) return 0;
  Account account;
  test::TestState state(account_at(account.server.url() + "/"));
  // The keeper has to be running before the first heartbeat: it puts nice 5 in force, which the
  // first body reports, and it is what later carries out the change to 10.
  run_priority::keeper().start(RunPriority::Balanced);
  account.then(200, R"({"configRevision":5,"config":{"runPriority":"low"}})");
  // A body is built before its reply is known. The first therefore still reports nice 5, its reply
  // brings "low", and only the second body can report 10. The second reply is the plain {} and
  // changes nothing here.
  heartbeat::send_heartbeat(*state);
  heartbeat::send_heartbeat(*state);
  // Each check has its own exit code, so a failing child tells which one broke. If several fail,
  // the last one wins, except for code 4, which returns at once because the checks after it index
  // both bodies.
  int status = 0;
  if (run_priority::load(state.data_dir()) != RunPriority::Low) status = 2;
  if (::getpriority(PRIO_PROCESS, 0) != 10) status = 3;
  const auto sent = account.heartbeats();
  if (sent.size() != 2) return 4;
  if (nlohmann::json::parse(sent[0].body)["runPriorityEffective"]["nice"] != 5) status = 5;
  if (nlohmann::json::parse(sent[1].body)["runPriorityEffective"]["nice"] != 10) status = 6;
  return status;
}

// In a child process, whose own nice value the keeper changes: the
// account's priority is in force once stored, and the next body says so.
TEST(HeartbeatSendDeathTest, TheAccountsPriorityTakesEffectAndTheNextBodyReportsIt) {
  if (::getpriority(PRIO_PROCESS, 0) > 5 && !test::may_lower_nice_to(0))
    GTEST_SKIP() << "this test runs above nice 5 without the privilege to go back";
  // In the threadsafe style googletest starts the test binary afresh for the child instead of
  // going on from a bare fork, which matters in a process that may already have server threads.
  // The changed nice value ends with the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The check returns first, so its account and state are torn down normally. _Exit then ends the
  // child without running exit handlers or static destructors.
  EXPECT_EXIT(std::_Exit(heartbeat_priority_in_this_process()), ::testing::ExitedWithCode(0), "");
}

// The note carries "already warned" from one send to the next. The script runs 403 (warns), 404
// (silent), 200 (re-arms), 403 (warns again), which makes two warnings. Neither refusal throws,
// unlike the 500 in the next test.
TEST(HeartbeatSend, RefusalsStoreNothingAndWarnOncePerRun) {
  Account account;
  test::TestState state(account_at(account.server.url()));
  const auto dir = state.data_dir();
  const auto before = written(dir);
  account.then(403, "no");
  account.then(404, "no");
  account.then(200, "{}");
  account.then(403, "no");
  Logged log;
  heartbeat::RefusalNote note;
  heartbeat::send_heartbeat(*state, &note);
  heartbeat::send_heartbeat(*state, &note);
  // Compared before the 200 is sent, since an accepted reply does write files.
  EXPECT_EQ(written(dir), before);
  EXPECT_EQ(log.count(heartbeat::kRefusedWarning), 1u);
  heartbeat::send_heartbeat(*state, &note);  // a 2xx re-arms the warning
  heartbeat::send_heartbeat(*state, &note);
  EXPECT_EQ(log.count(heartbeat::kRefusedWarning), 2u);
}

TEST(HeartbeatSend, FailedRepliesStoreNothing) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    // Only the start is compared for decoding errors, as the parser's own wording may follow. The
    // 500 case is compared in full below.
    std::string failure;  // a prefix of the whole failure text
  };
  std::string long_body;
  // Alternating one-byte and two-byte characters tell a cut by characters from a cut by bytes: 200
  // characters are 300 bytes in UTF-8, while a cut at 200 bytes would end in the middle of an "é".
  for (int i = 0; i < 300; ++i) long_body += (i % 2) ? "é" : "x";
  std::string first_200;
  for (int i = 0; i < 200; ++i) first_200 += (i % 2) ? "é" : "x";
  const std::vector<Case> cases = {
      {"500 with 300 characters", 500, long_body,
       "POST /v1/companions/heartbeat → 500 Internal Server Error: " + first_200},
      {"duplicate key", 200, R"({"configRevision":3,"configRevision":4})", "decoding the heartbeat reply: duplicate field `configRevision`"},
      {"revision as text", 200, R"({"configRevision":"3"})", "decoding the heartbeat reply: invalid type"},
      {"revision with a fraction", 200, R"({"configRevision":3.5})", "decoding the heartbeat reply: invalid type"},
      {"trailing junk", 200, R"({} x)", "decoding the heartbeat reply: "},
      {"two megabytes of junk", 200, std::string(2 << 20, '#'), "decoding the heartbeat reply: "},
      {"not an object", 200, "[]", "decoding the heartbeat reply: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Account account;
    test::TestState state(account_at(account.server.url()));
    const auto before = written(state.data_dir());
    account.then(c.status, c.body);
    const std::string failure = failure_of([&] { heartbeat::send_heartbeat(*state); });
    // rfind with position 0 can match only at the very start, so this is a test for a prefix.
    EXPECT_EQ(failure.rfind(c.failure, 0), 0u) << failure.substr(0, 400);
    if (c.status == 500) {
      // Equality shows that nothing follows the 200th character of the reply's body.
      EXPECT_EQ(failure, c.failure);
    }
    EXPECT_EQ(written(state.data_dir()), before);
    // A failed exchange does not count as a heartbeat: the time stays at its initial 0.
    EXPECT_EQ(state->config->last_heartbeat.load(), 0);
  }
}

TEST(HeartbeatSend, NoReplyNamesTheRoute) {
  // Nothing is expected to listen on this port, so the request gets no status at all. The failure
  // then has a colon right after the route, where a bad status would put an arrow and the code.
  test::TestState state(account_at("http://127.0.0.1:9"));
  const std::string failure = failure_of([&] { heartbeat::send_heartbeat(*state); });
  EXPECT_EQ(failure.rfind("POST /v1/companions/heartbeat: ", 0), 0u) << failure;
}

TEST(HeartbeatSend, StoresTheIdentityTheReplyBrings) {
  struct Case {
    std::string name;
    nlohmann::json settings;  // besides mode and api_base
    std::string reply;
    std::optional<std::string> email, user;
  };
  // A field that is absent or null keeps the saved value, and any other value replaces it, each
  // field on its own. Which credential the settings record, if any, makes no difference to whether
  // the user id is stored.
  const std::vector<Case> cases = {
      {"empty reply keeps both", {{"account_email", "old@x"}}, "{}", "old@x", std::nullopt},
      {"e-mail only keeps the user id",
       {{"account_email", "old@x"}, {"account_user_id", "u-0"}, {"companion_token_file", "/nonexistent"}},
       R"({"accountEmail":"new@x"})", "new@x", "u-0"},
      {"null counts as absent", {{"account_email", "old@x"}}, R"({"accountEmail":null,"userId":null})", "old@x",
       std::nullopt},
      {"user id with the companion credential",
       {{"companion_token_file", "/nonexistent"}}, R"({"userId":"u-1","accountEmail":"a@x"})", "a@x", "u-1"},
      {"user id of an account token pairing", {{"token_file", "/nonexistent"}}, R"({"userId":"u-1"})",
       std::nullopt, "u-1"},
      {"user id with no credential recorded", {}, R"({"userId":"u-1"})", std::nullopt, "u-1"},
      {"a new user id replaces the old", {{"account_user_id", "u-0"}}, R"({"userId":"u-2"})", std::nullopt, "u-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Account account;
    test::TestState state(account_at(account.server.url()));
    nlohmann::json s = c.settings;
    s["mode"] = "account";
    s["api_base"] = account.server.url();
    // Written after the state was built, so a user id in this file is not in the running
    // configuration. That is why a reply without an id leaves the running one empty, even in the
    // case where "u-0" is on disk.
    test::write_file(state.data_dir() / "settings.json", s.dump());
    account.then(200, c.reply);
    heartbeat::send_heartbeat(*state);
    const auto saved = config::load_settings(state.data_dir());
    EXPECT_EQ(saved.account_email, c.email);
    EXPECT_EQ(saved.account_user_id, c.user);
    // The running daemon takes the id it stored (it began with none).
    if (c.reply.find("\"u-") != std::string::npos) {
      EXPECT_EQ(state->config->account_user_id(), c.user);
    } else {
      EXPECT_FALSE(state->config->account_user_id());
    }
    EXPECT_TRUE(saved.last_heartbeat.has_value());
    // A reply without configRevision is stored as revision 0.
    EXPECT_EQ(remote_config::load(state.data_dir())->revision, 0);
  }
}

// Settings that can't be parsed are not an error for the heartbeat: it returns normally, leaves
// the bytes as they were and still does its other steps. A failed save, as in the next test, does
// throw.
TEST(HeartbeatSend, LeavesAnUnreadableSettingsFileAlone) {
  Account account;
  test::TestState state(account_at(account.server.url()));
  test::write_file(state.data_dir() / "settings.json", "{not json");
  account.then(200, R"({"accountEmail":"a@x","userId":"u-3","configRevision":2})");
  heartbeat::send_heartbeat(*state);
  EXPECT_EQ(test::read_file(state.data_dir() / "settings.json"), "{not json");
  EXPECT_GT(state->config->last_heartbeat.load(), 0);
  EXPECT_EQ(remote_config::load(state.data_dir())->revision, 2);
  // The file could not take the id; the running daemon still knows it.
  EXPECT_EQ(state->config->account_user_id(), "u-3");
}

TEST(HeartbeatSend, TheRunningDaemonTakesTheIdBeforeTheFileDoes) {
  // /api/status reads the file: a phone told "paired" from it must find the
  // proxy knowing the id too. A folder where the save writes its temporary
  // file makes the save fail after the running id is set.
  Account account;
  test::TestState state(account_at(account.server.url()));
  test::write_file(state.data_dir() / "settings.json",
                   nlohmann::json{{"mode", "account"}, {"api_base", account.server.url()}}.dump());
  // settings.json itself stays readable, so the identity step gets past loading and fails only
  // when it saves.
  std::filesystem::create_directory(state.data_dir() / "settings.json.tmp");
  account.then(200, R"({"userId":"u-4","configRevision":1})");
  EXPECT_THROW(heartbeat::send_heartbeat(*state), std::exception);
  EXPECT_FALSE(config::load_settings(state.data_dir()).account_user_id);
  EXPECT_EQ(state->config->account_user_id(), "u-4");
}

// Both threads load settings.json, change their own part and save it. If one saved from a copy
// read before the other's save, the other's change would vanish, so the two updates must not
// interleave.
TEST(HeartbeatSend, ADashboardChangeMadeWhileTheIdIsSavedIsKept) {
  // The owner switches the token on (PATCH /api/config) just as a heartbeat
  // saves the account's id: both land, however the two meet.
  test::TestState state;
  const auto data = state.data_dir();
  int lost = 0;
  // Whether the two overlap is up to the scheduler, so a single round would prove little.
  for (int round = 0; round < 200; ++round) {
    test::write_file(data / "settings.json",
                     nlohmann::json{{"mode", "account"}, {"dashboard", {{"requireToken", false}}}}.dump());
    heartbeat::HeartbeatReply reply;
    // An id of its own for each round keeps one left over from an earlier round from passing as
    // saved.
    reply.user_id = "u-" + std::to_string(round);
    reply.account_email = "a@x";
    // The latch holds each thread until both have arrived, so that the two saves start as close
    // together as possible.
    std::latch go(2);
    std::thread beat([&] {
      go.arrive_and_wait();
      heartbeat::save_identity(*state, reply);
    });
    std::thread patch([&] {
      go.arrive_and_wait();
      api::save_require_token(*state->config, true);
    });
    beat.join();
    patch.join();
    const auto saved = config::load_settings(data);
    // A missing token means the heartbeat overwrote the dashboard's change. A missing id or
    // heartbeat time means the reverse.
    if (!saved.dashboard.require_token || saved.account_user_id != reply.user_id || !saved.last_heartbeat) ++lost;
  }
  EXPECT_EQ(lost, 0);
}

TEST(HeartbeatLoop, GoesOnAfterAFailureUntilStopped) {
  Account account;
  test::TestState state(account_at(account.server.url()));
  // send_heartbeat throws on this 500. The loop has to catch it, since an exception leaving the
  // thread's function would end the whole process.
  account.then(500, "down");
  account.then(200, R"({"configRevision":7})");
  std::stop_source stop;
  std::thread loop([&] { heartbeat::run_heartbeat_loop(*state, stop.get_token(), 10ms); });
  // The deadline keeps a loop that died or stalled from hanging the test: the wait ends and the
  // count below fails instead.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (account.heartbeats().size() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  stop.request_stop();
  // Joining first lets the heartbeat in progress finish, so the third reply has been stored before
  // the revision is read. That revision goes from 7 down to 0: a lower number replaces a higher
  // one.
  loop.join();
  EXPECT_GE(account.heartbeats().size(), 3u);
  EXPECT_EQ(remote_config::load(state.data_dir())->revision, 0) << "the last reply, {}, is revision 0";
  EXPECT_TRUE(heartbeat::loop_start().has_value());
}

// ---- Host facts

TEST(HostFacts, LanAddressesFromProgramOutput) {
  struct Case {
    std::string output;
    std::vector<std::string> expected;
  };
  // An address counts only as the word right after an exact "inet", so "inet6", "addr:" and the
  // broadcast address are passed over. A "/24" is cut off. It must have four parts up to 255
  // without leading zeros and lie in a private range: 172.16 to 172.31 pass, 172.15 and 172.32
  // don't. Repeats are dropped, order is kept, and the list stops at eight.
  const std::vector<Case> cases = {
      {"inet 127.0.0.1/8 inet 169.254.10.1/16 inet 8.8.8.8 inet 172.15.0.1 inet 172.32.0.1 inet 010.0.0.1", {}},
      {"inet 172.16.0.1 inet 172.31.255.255 inet 10.0.0.1/8", {"172.16.0.1", "172.31.255.255", "10.0.0.1"}},
      {"2: eth0    inet 192.168.1.20/24 brd 192.168.1.255 scope global eth0", {"192.168.1.20"}},
      {"inet6 10.0.0.1 inet addr:10.0.0.2 inet 10.0.0.3", {"10.0.0.3"}},
      {"inet 10.0.0.1 inet 10.0.0.1", {"10.0.0.1"}},
      {"inet 10.0.0.256 inet 10.0.0 inet 10.0.0.1.2 inet 10.0.0.1x inet", {}},
      {"inet 10.0.0.1 inet 10.0.0.2 inet 10.0.0.3 inet 10.0.0.4 inet 10.0.0.5 inet 10.0.0.6 inet 10.0.0.7 "
       "inet 10.0.0.8 inet 10.0.0.9",
       {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.8"}},
      {"no addresses here", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(heartbeat::lan_addresses_in(c.output), c.expected) << c.output;
}

TEST(HostFacts, ListenPort) {
  // The port is what follows the last colon, which is what makes "[::1]:8080" work. It must be
  // digits from 0 to 65535, with a leading plus allowed. No colon, no digits or trailing letters
  // give no port, while port 0 is a real answer and distinct from none.
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"127.0.0.1:7788", 7788}, {"0.0.0.0:0", 0},        {"localhost", std::nullopt}, {"h:65536", std::nullopt},
      {"h:-1", std::nullopt},   {"h:+80", 80},            {"h:", std::nullopt},        {"h:+", std::nullopt},
      {"[::1]:8080", 8080},     {"h:80x", std::nullopt}, {"h:65535", 65535},
  };
  for (const auto& [listen, port] : cases) EXPECT_EQ(heartbeat::listen_port(listen), port) << listen;
}

TEST(HostFacts, RecentErrorsTakeTheOldestFirst) {
  std::vector<Event> newest_first;
  for (int i = 14; i >= 1; --i) {
    Event e;
    e.kind = i % 7 == 0 ? "written" : "failed";  // 12 failed, 2 written
    e.episode_id = "ep-" + std::to_string(i);
    newest_first.push_back(e);
  }
  // Read from the oldest, the failures are 1 to 6 and then 8 to 13. The limit of ten is reached at
  // ep-11, so it is the newest two, 12 and 13, that are dropped.
  const auto lines = heartbeat::recent_errors(newest_first, 10);
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines.front(), "failed ep-1");
  EXPECT_EQ(lines[5], "failed ep-6");
  EXPECT_EQ(lines[6], "failed ep-8");  // ep-7 was written
  EXPECT_EQ(lines.back(), "failed ep-11");

  struct Case {
    Event event;
    std::string line;
  };
  // A line is the kind, the episode id or "?" if there is none, the title in quotes and the detail
  // after a dash, with absent parts left out. Other kinds, such as "queued", give no line, shown
  // here as "".
  const std::vector<Case> cases = {
      {entry("deferred"), "deferred ?"},
      {entry("failed", "e", "T"), "failed e \"T\""},
      {entry("failed", "e", std::nullopt, "boom"), "failed e — boom"},
      {entry("deferred", "e", "T", "later"), "deferred e \"T\" — later"},
      {entry("queued", "e"), ""},
  };
  for (const auto& c : cases) {
    const auto got = heartbeat::recent_errors({c.event}, 10);
    EXPECT_EQ(got.empty() ? "" : got.front(), c.line);
  }
  EXPECT_TRUE(heartbeat::recent_errors({}, 10).empty());
}

TEST(HostFacts, HostnameSources) {
  test::TempDir bin;
  // Writes a small shell script to stand in for a system program. It needs the execute bit set
  // below before it can be run.
  const auto fake = [&](const std::string& name, const std::string& script) {
    test::write_file(bin.path() / name, "#!/bin/sh\n" + script + "\n");
    ::chmod((bin.path() / name).c_str(), 0755);
    return (bin.path() / name).string();
  };
  struct Case {
    std::string name;
    std::optional<std::string> override_value, env_value;
    std::string script;
    std::string expected;
  };
  // The sources are tried in turn: the override, then HOSTNAME, then the program. An empty
  // override counts as unset, but one with text is taken as it is, spaces included. Program output
  // is trimmed and used whatever the exit status. The hanging script uses exec so that the sleep
  // replaces the shell and killing that one process ends it.
  const std::vector<Case> cases = {
      {"override kept untrimmed", " Box ", "env", "echo prog", " Box "},
      {"empty override falls to HOSTNAME", "", "env-host", "echo prog", "env-host"},
      {"program output trimmed", std::nullopt, std::nullopt, "echo '  Long-Name.Example  '", "Long-Name.Example"},
      {"failed exit still counts", std::nullopt, std::nullopt, "echo name; exit 3", "name"},
      {"white space only", std::nullopt, std::nullopt, "echo '   '", "unknown-host"},
      {"hanging program", std::nullopt, std::nullopt, "exec /bin/sleep 30", "unknown-host"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    test::ScopedEnv env({{"ZADODIZEV_HOSTNAME_OVERRIDE", c.override_value}, {"HOSTNAME", c.env_value}});
    const std::string program = fake("hostname-" + std::to_string(i), c.script);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(heartbeat::hostname_with(program, 500ms), c.expected);
    // Well under the script's 30 seconds, so passing means the program was cut off and not waited
    // out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  }
  // Both variables stay unset to the end of the test, so the real look-up below also has to turn
  // to the program.
  test::ScopedEnv env({{"ZADODIZEV_HOSTNAME_OVERRIDE", std::nullopt}, {"HOSTNAME", std::nullopt}});
  EXPECT_EQ(heartbeat::hostname_with((bin.path() / "missing").string(), 500ms), "unknown-host");

  // The real look-up on a PATH whose "hostname" hangs: killed within 6 s.
  fake("hostname", "exec /bin/sleep 30");
  // With only this folder on the PATH, the fake is the one "hostname" to be found. Its script
  // names the shell and sleep by full path and still runs.
  test::ScopedEnv path({{"PATH", bin.path().string()}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(heartbeat::hostname(), "unknown-host");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s + 10s);  // generous on a loaded machine
}

TEST(HostFacts, LanAddressesFromThePrograms) {
  test::TempDir bin;
  const auto fake = [&](const std::string& name, const std::string& script) {
    test::write_file(bin.path() / name, "#!/bin/sh\n" + script + "\n");
    ::chmod((bin.path() / name).c_str(), 0755);
  };
  // The temporary folder comes first, so the fakes hide any real ip and ifconfig.
  test::ScopedEnv path({{"PATH", bin.path().string() + ":/bin:/usr/bin"}});
  fake("ip", "exit 1");
  fake("ifconfig", "echo 'inet 192.168.0.5 netmask 255.255.255.0'");
  // When ip fails, ifconfig is asked instead. The netmask does not follow "inet", so it is not
  // taken for an address.
  EXPECT_EQ(heartbeat::lan_addresses(), std::vector<std::string>{"192.168.0.5"});
  fake("ip", "echo 'lo UP'");  // runs well but lists nothing: ifconfig is not asked
  EXPECT_TRUE(heartbeat::lan_addresses().empty());
}

TEST(HeartbeatSend, FailedWritesNameTheirStep) {
  {
    SCOPED_TRACE("remote_config.json cannot be written");
    Account account;
    test::TestState state(account_at(account.server.url()));
    // A folder with something in it takes the file's name, so the file can be neither opened for
    // writing nor replaced by a rename.
    std::filesystem::create_directories(state.data_dir() / "remote_config.json" / "x");
    account.then(200, R"({"configRevision":4,"config":{"runPriority":"high"}})");
    const std::string failure = failure_of([&] { heartbeat::send_heartbeat(*state); });
    EXPECT_EQ(failure.rfind("caching the remote config: ", 0), 0u) << failure;
    // The configuration is cached before the priority is applied, so a failure there throws first
    // and "high" never gets to the priority file.
    EXPECT_EQ(run_priority::load(state.data_dir()), RunPriority::Balanced) << "the priority is left alone";
  }
  {
    SCOPED_TRACE("run-priority.json cannot be written");
    Account account;
    test::TestState state(account_at(account.server.url()));
    std::filesystem::create_directories(state.data_dir() / "run-priority.json" / "x");
    account.then(200, R"({"configRevision":4,"config":{"runPriority":"high"}})");
    Logged log;
    // Unlike the failed cache above, a priority that can't be saved is only logged. The heartbeat
    // returns normally, and revision 4 stays cached.
    heartbeat::send_heartbeat(*state);
    EXPECT_EQ(log.count("could not apply the account's Tavro priority"), 1u) << log.text;
    EXPECT_EQ(remote_config::load(state.data_dir())->revision, 4);
  }
}
