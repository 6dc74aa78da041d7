// `add` and `transcribe`, run from the built binary as the owner would: the
// job row, the activity, and the webhook post and the account's status
// report that it starts and does not wait for.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "platform/sqlite.h"
#include "support/daemon.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"

using namespace quillfen;
using namespace std::chrono_literals;

namespace {

// A status of -1 means the process gave no exit code, so it cannot pass for success.
struct Ran {
  int status = -1;
  std::string out;
  std::chrono::steady_clock::duration took{};
};

// Runs the command to its end and returns stdout followed by stderr as one string, so a search for
// a message, or for its absence, covers both streams.
Ran run_quillfen(const std::vector<std::string>& args, const std::filesystem::path& data,
             std::map<std::string, std::string> env = {}) {
  process::Options o;
  o.program = QUILLFEN_BINARY;
  o.args = args;
  o.env = {{"ZADODIZEV_DATA_DIR", data.string()}, {"QUILLFEN_DEVICE_TOKEN", "t"}, {"NO_COLOR", "1"}};
  o.env.insert({"ZADODIZEV_WEBHOOKS", ""});
  // The caller's entries come last and overwrite the defaults, which is how a test brings its own
  // webhooks.
  for (auto& [k, v] : env) o.env[k] = v;
  // Shorter than the 120 seconds a HeldPeer holds its answer, so a command that waited for the
  // peer would meet this limit first.
  o.timeout = 60s;
  const auto start = std::chrono::steady_clock::now();
  auto r = process::run(o);
  return {r.exit_code.value_or(-1), r.out + r.err, std::chrono::steady_clock::now() - start};
}

// Global options go before the command name, so the device option is put in front of the given
// arguments.
std::vector<std::string> phone(std::vector<std::string> rest) {
  std::vector<std::string> a = {"--device", "http://127.0.0.1:9"};
  a.insert(a.end(), rest.begin(), rest.end());
  return a;
}

struct Row {
  std::string state, why;
  std::int64_t priority = 0;
  std::optional<std::string> language;
};

// Opens the database anew on each call, so it reads what the finished command left on disk.
Row job_row(const std::filesystem::path& data, const std::string& episode) {
  auto db = sqlite::Connection::open(data / "spool.sqlite3", sqlite::open_flags::kReadWrite);
  auto s = db.prepare("SELECT state, priority, why_queued, requested_language FROM jobs WHERE episode_id=?1");
  s.bind(1, episode);
  // An ASSERT returns without a value and so cannot be used in a function that returns a Row.
  EXPECT_TRUE(s.step()) << episode;
  // Row lists why before priority while the query selects priority first, hence column 2 ahead of
  // column 1. Reordering either one means changing this line.
  return {s.column_text(0), s.column_text(2), s.column_int64(1), s.column_optional_text(3)};
}

// Gives -1 when the query yields no value, which no count can equal.
std::int64_t count_rows(const std::filesystem::path& data, const std::string& sql) {
  auto db = sqlite::Connection::open(data / "spool.sqlite3", sqlite::open_flags::kReadWrite);
  return db.query_int64(sql).value_or(-1);
}

}  // namespace

TEST(AddCommandEndToEnd, QueuesAtTheExplicitTier) {
  test::TempDir tmp;
  const auto data = tmp / "data";
  auto add = run_quillfen(phone({"add", "ep-1", "--title", "T"}), data);
  ASSERT_EQ(add.status, 0) << add.out;
  // The newline is part of the searched text, so a longer id such as ep-10 would not match.
  EXPECT_NE(add.out.find("queued job 1 for ep-1\n"), std::string::npos) << add.out;
  Row r = job_row(data, "ep-1");
  EXPECT_EQ(r.state, "queued");
  EXPECT_EQ(r.priority, 5000000);
  EXPECT_EQ(r.why, "Explicit CLI request");
  EXPECT_EQ(count_rows(data, "SELECT count(*) FROM activity WHERE kind='queued' AND episode_id='ep-1'"), 1);

  // The same tier is expected from `transcribe`, and the language is stored in lower case.
  auto tr = run_quillfen(phone({"transcribe", "ep-2", "--title", "T", "--language", "AUTO"}), data);
  ASSERT_EQ(tr.status, 0) << tr.out;
  EXPECT_NE(tr.out.find("queued job 2 for ep-2\n"), std::string::npos);
  EXPECT_EQ(job_row(data, "ep-2").language, "auto");
  EXPECT_EQ(job_row(data, "ep-2").priority, 5000000);

  // A language that cannot be used does not fail the command: the job is queued with none.
  auto junk = run_quillfen(phone({"add", "ep-3", "--title", "T", "--language", "12!"}), data);
  ASSERT_EQ(junk.status, 0) << junk.out;
  EXPECT_EQ(job_row(data, "ep-3").language, std::nullopt);

  // A done job stays done with its priority and is not announced as queued
  // again; the line still prints its id.
  {
    auto db = sqlite::Connection::open(data / "spool.sqlite3", sqlite::open_flags::kReadWrite);
    // 7 lies far below the explicit tier of 5000000, so a repeated add that touched the done job's
    // priority would show.
    db.exec("UPDATE jobs SET state='done', priority=7 WHERE episode_id='ep-1'");
    // 9000000 lies above the explicit tier, so this row shows whether a repeated add lowers a
    // priority.
    db.exec("UPDATE jobs SET priority=9000000, why_queued='Up Next' WHERE episode_id='ep-2'");
  }
  auto again = run_quillfen(phone({"add", "ep-1", "--title", "T"}), data);
  ASSERT_EQ(again.status, 0);
  EXPECT_NE(again.out.find("queued job 1 for ep-1\n"), std::string::npos);
  EXPECT_EQ(job_row(data, "ep-1").state, "done");
  EXPECT_EQ(job_row(data, "ep-1").priority, 7);
  EXPECT_EQ(count_rows(data, "SELECT count(*) FROM activity WHERE kind='queued' AND episode_id='ep-1'"), 1);
  ASSERT_EQ(run_quillfen(phone({"add", "ep-2", "--title", "T"}), data).status, 0);
  EXPECT_EQ(job_row(data, "ep-2").priority, 9000000) << "a higher priority is kept";
}

// A peer that takes a request and holds its answer until released, so that
// a command that waited for it could not end before the test lets it go.
class HeldPeer {
 public:
  HeldPeer() {
    auto hold = [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock l(m_);
      // The flag is tested as well as the signal, so a request arriving after release() is
      // answered at once. Waiting gives up the mutex, so several requests can be held together,
      // and the time limit ends the wait if release() never comes.
      released_cv_.wait_for(l, std::chrono::seconds(120), [&] { return released_; });
      res.status = 204;
    };
    peer.post("/hook", hold);
    peer.put("/v1/tavro/status/.*", hold);
    peer.start();
  }
  // Lets held requests go even when a failed ASSERT leaves the test early.
  ~HeldPeer() { release(); }
  void release() {
    {
      // The flag changes under the mutex, so a handler cannot test it, miss the notification and
      // then sleep.
      std::lock_guard l(m_);
      released_ = true;
    }
    released_cv_.notify_all();
  }
  test::StandIn peer;

 private:
  std::mutex m_;
  std::condition_variable released_cv_;
  bool released_ = false;  // guarded by m_
};

TEST(AddCommandEndToEnd, ReturnsBesideADaemonWithoutWaitingForItsNotifications) {
  HeldPeer held;
  test::TempDir tmp;
  const auto data = tmp / "data";
  // The port is chosen beforehand because the daemon and the commands must be given the same
  // address.
  const int port = test::free_port();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  test::Daemon daemon({"--device", "http://127.0.0.1:9", "--listen", listen, "serve"}, data,
                      {"ZADODIZEV_WORK_DIR=" + (tmp / "work").string(), "QUILLFEN_DEVICE_TOKEN=t",
                       "ZADODIZEV_WEBHOOKS="});
  // The commands must run beside a daemon that is already up, so the test waits for the line it
  // prints with its address.
  ASSERT_TRUE(daemon.wait_for_output(" dashboard address=" + listen)) << daemon.out() << daemon.err();

  // The fields between the bars are the address, the event kind to post and a token, which comes
  // back below as the Bearer header.
  const std::map<std::string, std::string> hooked = {
      {"ZADODIZEV_WEBHOOKS", held.peer.url() + "/hook|queued|sekret"}};
  for (const std::string command : {"add", "transcribe"}) {
    SCOPED_TRACE(command);
    const std::string episode = "ep-" + command;
    auto ran = run_quillfen({"--device", "http://127.0.0.1:9", "--listen", listen, command, episode, "--title", "T"},
                            data, hooked);
    ASSERT_EQ(ran.status, 0) << ran.out;
    EXPECT_NE(ran.out.find("queued job"), std::string::npos) << ran.out;
    // The peer has not answered yet; a command that waited for it would
    // have seen the webhook's own limit run out and said so.
    EXPECT_EQ(ran.out.find("webhook failed"), std::string::npos) << ran.out;
    EXPECT_EQ(job_row(data, episode).why, "Explicit CLI request");
  }
  EXPECT_FALSE(daemon.exited()) << daemon.err();
  // A post cut off by the exit never arrives, which the command allows;
  // one that arrived carries the queued event.
  auto got = held.peer.requests();
  // The requests were copied before this. The loop below may run zero times, and a check that some
  // arrived would make the test depend on timing.
  held.release();
  for (const auto& r : got) {
    EXPECT_EQ(r.path, "/hook");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("authorization"), "Bearer sekret");
    auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body["event"]["kind"], "queued") << r.body;
    EXPECT_TRUE(body["event"]["episode_id"] == "ep-add" || body["event"]["episode_id"] == "ep-transcribe") << r.body;
    EXPECT_EQ(body["source"], "zadodizev");
  }
}

TEST(AddCommandEndToEnd, AccountModeReturnsBeforeTheStatusReportIsAnswered) {
  HeldPeer held;
  test::TempDir tmp;
  const auto data = tmp / "data";
  // Elsewhere the program creates its data directory itself; here settings.json has to be in it
  // before the first run.
  std::filesystem::create_directories(data);
  test::write_file(data / "settings.json",
                   nlohmann::json{{"mode", "account"}, {"api_base", held.peer.url()}}.dump());
  // No device option is given, so the account mode from the settings applies. The slash in the id
  // is there for the escaping check below.
  auto add = run_quillfen({"add", "a/b", "--title", "T"}, data,
                          {{"ZADODIZEV_WEBHOOKS", held.peer.url() + "/hook|queued"}});
  ASSERT_EQ(add.status, 0) << add.out;
  EXPECT_NE(add.out.find("queued job 1 for a/b\n"), std::string::npos) << add.out;
  EXPECT_EQ(add.out.find("webhook failed"), std::string::npos) << add.out;
  auto got = held.peer.requests();
  held.release();
  // At most one webhook post and one status report, either of which may be cut off by the exit.
  ASSERT_LE(got.size(), 2u);
  for (const auto& r : got) {
    if (r.path == "/hook") continue;
    // The target is the path as sent: a bare slash would split the id into two path segments.
    EXPECT_EQ(r.target, "/v1/tavro/status/a%2Fb");
    EXPECT_EQ(r.header("authorization"), "Bearer t");
    EXPECT_EQ(r.body.find(' '), std::string::npos);
    auto j = nlohmann::json::parse(r.body);
    // The size is checked first, because operator[] on a non-const nlohmann::json adds a missing
    // key as null and would change the count.
    EXPECT_EQ(j.size(), 6u);
    EXPECT_EQ(j["status"], "queued");
    EXPECT_TRUE(j["progress"].is_null());
    // The raw text is compared, since a parsed object sorts its keys itself. `{"position":` is 12
    // characters long.
    EXPECT_EQ(r.body.substr(0, 12), R"({"position":)") << "keys in byte order";
  }

  // Phone mode: no request.
  auto phone_add = run_quillfen(phone({"add", "a/b", "--title", "T"}), tmp / "phone");
  // This run has a data directory of its own, so the account settings written above do not reach
  // it.
  ASSERT_EQ(phone_add.status, 0);
  EXPECT_EQ(held.peer.requests().size(), got.size()) << "phone mode reports nothing to the account";
}
