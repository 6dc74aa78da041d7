// `add` and `transcribe`, run from the built binary as the owner would: the
// job row, the activity, the webhook post and the account's status report.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "platform/sqlite.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"

using namespace quillfen;
using namespace std::chrono_literals;

namespace {

struct Ran {
  int status = -1;
  std::string out;
  std::chrono::steady_clock::duration took{};
};

Ran run_quillfen(const std::vector<std::string>& args, const std::filesystem::path& data,
             std::map<std::string, std::string> env = {}) {
  process::Options o;
  o.program = QUILLFEN_BINARY;
  o.args = args;
  o.env = {{"ZADODIZEV_DATA_DIR", data.string()}, {"QUILLFEN_DEVICE_TOKEN", "t"}, {"NO_COLOR", "1"}};
  o.env.insert({"ZADODIZEV_WEBHOOKS", ""});
  for (auto& [k, v] : env) o.env[k] = v;
  o.timeout = 60s;
  const auto start = std::chrono::steady_clock::now();
  auto r = process::run(o);
  return {r.exit_code.value_or(-1), r.out + r.err, std::chrono::steady_clock::now() - start};
}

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

Row job_row(const std::filesystem::path& data, const std::string& episode) {
  auto db = sqlite::Connection::open(data / "spool.sqlite3", sqlite::open_flags::kReadWrite);
  auto s = db.prepare("SELECT state, priority, why_queued, requested_language FROM jobs WHERE episode_id=?1");
  s.bind(1, episode);
  EXPECT_TRUE(s.step()) << episode;
  return {s.column_text(0), s.column_text(2), s.column_int64(1), s.column_optional_text(3)};
}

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
  EXPECT_NE(add.out.find("queued job 1 for ep-1\n"), std::string::npos) << add.out;
  Row r = job_row(data, "ep-1");
  EXPECT_EQ(r.state, "queued");
  EXPECT_EQ(r.priority, 5000000);
  EXPECT_EQ(r.why, "Explicit CLI request");
  EXPECT_EQ(count_rows(data, "SELECT count(*) FROM activity WHERE kind='queued' AND episode_id='ep-1'"), 1);

  auto tr = run_quillfen(phone({"transcribe", "ep-2", "--title", "T", "--language", "AUTO"}), data);
  ASSERT_EQ(tr.status, 0) << tr.out;
  EXPECT_NE(tr.out.find("queued job 2 for ep-2\n"), std::string::npos);
  EXPECT_EQ(job_row(data, "ep-2").language, "auto");
  EXPECT_EQ(job_row(data, "ep-2").priority, 5000000);

  auto junk = run_quillfen(phone({"add", "ep-3", "--title", "T", "--language", "12!"}), data);
  ASSERT_EQ(junk.status, 0) << junk.out;
  EXPECT_EQ(job_row(data, "ep-3").language, std::nullopt);

  // A done job stays done with its priority and is not announced as queued
  // again; the line still prints its id.
  {
    auto db = sqlite::Connection::open(data / "spool.sqlite3", sqlite::open_flags::kReadWrite);
    db.exec("UPDATE jobs SET state='done', priority=7 WHERE episode_id='ep-1'");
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

TEST(AddCommandEndToEnd, WebhookHoldsThePostWhenAddReturns) {
  test::StandIn receiver;
  receiver.post("/ok", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  receiver.post("/broken", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  receiver.start();
  test::TempDir tmp;
  const auto data = tmp / "data";
  auto add = run_quillfen(phone({"add", "ep-1", "--title", "T"}), data,
                      {{"ZADODIZEV_WEBHOOKS", receiver.url() + "/ok|queued;failed|sekret," + receiver.url() + "/broken"}});
  ASSERT_EQ(add.status, 0) << add.out;
  auto got = receiver.requests();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) {
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("x-quillfen-client"), "");
    auto body = nlohmann::json::parse(r.body);
    ASSERT_TRUE(body["event"]["at"].is_number_integer());
    const auto at = body["event"]["at"].get<std::int64_t>();
    EXPECT_EQ(r.body, R"({"event":{"id":1,"at":)" + std::to_string(at) +
                          R"(,"kind":"queued","episode_id":"ep-1","title":"T","detail":null,"count":1},"source":"zadodizev"})");
    EXPECT_EQ(r.header("authorization"), r.path == "/ok" ? "Bearer sekret" : "");
  }
  EXPECT_NE(add.out.find("webhook refused"), std::string::npos) << add.out;
  EXPECT_NE(add.out.find("status=500 Internal Server Error"), std::string::npos) << add.out;
  EXPECT_EQ(add.out.find("sekret"), std::string::npos);
}

TEST(AddCommandEndToEnd, SilentWebhookEndsWithinItsLimit) {
  // Listens, never accepts.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  test::TempDir tmp;
  auto add = run_quillfen(phone({"add", "ep-1", "--title", "T"}), tmp / "data",
                      {{"ZADODIZEV_WEBHOOKS", "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/h"}});
  ::close(fd);
  ASSERT_EQ(add.status, 0) << add.out;
  EXPECT_NE(add.out.find("webhook failed"), std::string::npos) << add.out;
  EXPECT_LT(add.took, 10s) << "the 5 s limit, with room for a loaded machine";
}

TEST(AddCommandEndToEnd, AccountModeReportsQueued) {
  std::vector<std::string> targets;  // guarded by m
  std::mutex m;
  test::StandIn account;
  account.put("/v1/tavro/status/.*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard l(m);
    targets.push_back(req.target);
    res.status = 204;
  });
  account.start();
  test::TempDir tmp;
  const auto data = tmp / "data";
  std::filesystem::create_directories(data);
  test::write_file(data / "settings.json",
                   nlohmann::json{{"mode", "account"}, {"api_base", account.url()}}.dump());
  auto add = run_quillfen({"add", "a/b", "--title", "T"}, data);
  ASSERT_EQ(add.status, 0) << add.out;
  auto got = account.requests();
  ASSERT_EQ(got.size(), 1u) << add.out;
  {
    std::lock_guard l(m);
    EXPECT_EQ(targets, (std::vector<std::string>{"/v1/tavro/status/a%2Fb"}));
  }
  EXPECT_EQ(got[0].header("authorization"), "Bearer t");
  const std::string& body = got[0].body;
  EXPECT_EQ(body.find(' '), std::string::npos);
  auto j = nlohmann::json::parse(body);
  EXPECT_EQ(j.size(), 6u);
  EXPECT_EQ(j["status"], "queued");
  EXPECT_TRUE(j["progress"].is_null());
  EXPECT_TRUE(j["position"].is_null());
  const std::string stamp = j["stageStartedAt"];
  EXPECT_TRUE(stamp.size() >= 20 && stamp[4] == '-' && stamp[10] == 'T' && stamp.back() == 'Z') << stamp;
  EXPECT_EQ(body.substr(0, 12), R"({"position":)") << "keys in byte order";

  // Phone mode: no request.
  auto phone_add = run_quillfen(phone({"add", "a/b", "--title", "T"}), tmp / "phone");
  ASSERT_EQ(phone_add.status, 0);
  EXPECT_EQ(account.requests().size(), 1u);
}
