// The episode list, an episode's crowd status with its moderation refresh,
// the crowd guidelines routes and the on-demand submission, through the
// dashboard router against a stand-in account on loopback.
#include "episode_view.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config.h"
#include "contrib.h"
#include "platform/os.h"
#include "spool.h"
#include "support/crowd_sharing.h"
#include "support/eventually.h"
#include "support/router_client.h"
#include "support/stand_in.h"
#include "support/test_state.h"

using namespace quillfen;
using Json = nlohmann::json;

namespace {

struct Account {
  test::StandIn server;
  Json guidelines = {{"version", "v1"}, {"accepted", false}, {"markdown", "# Be kind"}};
  int accept_status = 200;
  std::string moderation = R"({"status":"accepted"})";
  int moderation_status = 200;
  // While set, POST /contrib waits for `release`.
  std::atomic<bool> hold{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> contributions{0};

  Account() {
    auto answer = [](httplib::Response& res, int status, const std::string& body) {
      res.status = status;
      res.set_content(body, "application/json");
    };
    server.get("/contrib/guidelines", [this, answer](const httplib::Request&, httplib::Response& res) {
      answer(res, 200, guidelines.dump());
    });
    server.post("/contrib/guidelines/accept", [this, answer](const httplib::Request&, httplib::Response& res) {
      answer(res, accept_status, accept_status == 200 ? "{}" : "no such route");
    });
    server.get("/v1/companions/episodes/(.*)", [answer](const httplib::Request&, httplib::Response& res) {
      answer(res, 200, R"({"id":"E1","title":"One","guid":"g-1"})");
    });
    server.get("/v1/(tavro|companions)/private-feeds", [answer](const httplib::Request&, httplib::Response& res) {
      answer(res, 200, R"({"privateFeeds":[]})");
    });
    server.get("/v1/companions/results/(.*)", [answer](const httplib::Request&, httplib::Response& res) {
      answer(res, 200,
             R"({"audioDuration":60,"language":"en","cues":[{"start":0,"end":1,"text":"hi"}],
                 "segments":[{"kind":"ad"}],"chapters":[{"startTime":0,"title":"A"}],"contentSpans":[]})");
    });
    server.post("/contrib", [this, answer](const httplib::Request&, httplib::Response& res) {
      ++contributions;
      if (hold) released.wait();
      answer(res, 200, R"({"id":"c1"})");
    });
    server.get("/v1/admin/contrib/(.*)", [this](const httplib::Request&, httplib::Response& res) {
      res.status = moderation_status;
      if (moderation_status == 302) {
        res.set_header("Location", "/elsewhere");
        return;
      }
      res.set_content(moderation, "application/json");
    });
    server.get("/elsewhere", [answer](const httplib::Request&, httplib::Response& res) {
      answer(res, 200, R"({"status":"rejected"})");
    });
    server.start();
  }
  std::vector<test::Recorded> to(const std::string& method, const std::string& prefix) const {
    std::vector<test::Recorded> out;
    for (auto& r : server.requests())
      if (r.method == method && r.path.rfind(prefix, 0) == 0) out.push_back(r);
    return out;
  }
};

test::TestStateOptions account_mode(const Account& account) { return test::account_mode(account.server.url()); }

void accept(const test::TestState& st, const std::string& version) { test::accept_guidelines(st.data_dir(), version); }

// Sets (or, with none, unsets) an environment variable for one test.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    std::lock_guard lock(os::environment_lock());
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    std::lock_guard lock(os::environment_lock());
    ::unsetenv(name_);
  }

 private:
  const char* name_;
};

std::int64_t finished_job(AppState& state, const std::string& episode, const std::string& job_state) {
  return state.spool.with([&](Spool& s) {
    const std::int64_t id = spool::enqueue(s, episode, "Title " + episode);
    s.db().exec(fmt::format("UPDATE jobs SET state='{}' WHERE id={}", job_state, id));
    return id;
  });
}

}  // namespace

// ---------------------------------------------------------------- list

TEST(EpisodeList, PagesOfFinishedJobs) {
  test::TestState st;
  test::RouterClient r(*st);
  auto res = r.call(http::Method::Get, "/api/episodes");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"episodes":[],"hasMore":false,"limit":100,"offset":0})");

  const std::pair<std::string, std::string> paging[] = {
      {"?limit=0", R"("limit":1,"offset":0)"},     {"?limit=-5", R"("limit":1,"offset":0)"},
      {"?limit=500", R"("limit":200,"offset":0)"}, {"?offset=-3", R"("limit":100,"offset":0)"},
      {"?page=2", R"("limit":100,"offset":0)"},    {"?limit=2&offset=1", R"("limit":2,"offset":1)"},
  };
  for (const auto& [query, echo] : paging) {
    res = r.call(http::Method::Get, "/api/episodes" + query);
    EXPECT_EQ(res.status, 200) << query;
    EXPECT_NE(res.body.find(echo), std::string::npos) << query << " → " << res.body;
  }
  EXPECT_EQ(r.call(http::Method::Get, "/api/episodes?limit=1&limit=2").status, 400);
  EXPECT_EQ(r.call(http::Method::Get, "/api/episodes?limit=x").status, 400);

  for (auto [id, state] : {std::pair{"q", "queued"}, {"w", "working"}, {"f", "failed"}, {"p", "pending"},
                           {"d1", "done"}, {"d2", "done"}})
    finished_job(*st, id, state);
  res = r.call(http::Method::Get, "/api/episodes?limit=2");
  auto page = Json::parse(res.body);
  ASSERT_EQ(page["episodes"].size(), 2u);
  EXPECT_EQ(page["hasMore"], true);
  std::set<std::string> listed;
  for (auto& e : page["episodes"]) listed.insert(e["episodeId"].get<std::string>());
  page = Json::parse(r.call(http::Method::Get, "/api/episodes?limit=2&offset=2").body);
  ASSERT_EQ(page["episodes"].size(), 1u);
  EXPECT_EQ(page["hasMore"], false);
  listed.insert(page["episodes"][0]["episodeId"].get<std::string>());
  EXPECT_EQ(listed, (std::set<std::string>{"p", "d1", "d2"}));
  EXPECT_EQ(Json::parse(r.call(http::Method::Get, "/api/episodes?offset=9").body)["episodes"], Json::array());
}

// ---------------------------------------------------------------- guidelines

TEST(CrowdGuidelinesApi, PhoneModeHasNone) {
  test::TestState st;
  test::RouterClient r(*st);
  auto res = r.call(http::Method::Get, "/api/crowd/guidelines");
  EXPECT_EQ(res.body,
            R"({"accepted":null,"available":false,"note":"Crowd sharing needs this Tavro paired to a Quillfen account."})");
  res = r.call(http::Method::Post, "/api/crowd/guidelines/accept", R"({"version":"v1"})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, R"({"error":"Crowd sharing needs this Tavro paired to a Quillfen account."})");
}

TEST(CrowdGuidelinesApi, AcceptanceStoredThenTold) {
  Account account;
  test::TestState st(account_mode(account));
  test::RouterClient r(*st);
  auto doc = Json::parse(r.call(http::Method::Get, "/api/crowd/guidelines").body);
  EXPECT_EQ(doc, (Json{{"accepted", nullptr},
                       {"accountAccepted", false},
                       {"available", true},
                       {"markdown", "# Be kind"},
                       {"needsAcceptance", true},
                       {"version", "v1"}}));

  // Not the current version, in any letter case: nothing stored or sent.
  for (auto body : {R"({"version":"v0"})", R"({"version":"V1"})"}) {
    const auto res = r.call(http::Method::Post, "/api/crowd/guidelines/accept", body);
    EXPECT_EQ(res.status, 409);
    EXPECT_EQ(res.body,
              R"({"currentVersion":"v1","error":"Those are not the current community guidelines; reload and review them again."})");
  }
  EXPECT_EQ(r.call(http::Method::Post, "/api/crowd/guidelines/accept", R"({"version":1})").status, 422);
  EXPECT_EQ(contrib::accepted_guidelines(*st->config), std::nullopt);
  EXPECT_TRUE(account.to("POST", "/contrib/guidelines/accept").empty());

  auto res = r.call(http::Method::Post, "/api/crowd/guidelines/accept", R"({"version":"v1"})");
  ASSERT_EQ(res.status, 200) << res.body;
  auto answer = Json::parse(res.body);
  EXPECT_EQ(answer["accountRecorded"], true);
  EXPECT_TRUE(answer["accountError"].is_null());
  EXPECT_EQ(answer["accepted"]["version"], "v1");
  const auto settings = config::load_settings(st.data_dir());
  EXPECT_EQ(settings.crowd_guidelines->version, "v1");
  EXPECT_EQ(settings.mode, config::Mode::account);  // other keys kept
  doc = Json::parse(r.call(http::Method::Get, "/api/crowd/guidelines").body);
  EXPECT_EQ(doc["needsAcceptance"], false);
  EXPECT_EQ(doc["accepted"], answer["accepted"]);

  // The account's refusal is reported; the local acceptance stays.
  account.accept_status = 404;
  answer = Json::parse(r.call(http::Method::Post, "/api/crowd/guidelines/accept", R"({"version":"v1"})").body);
  EXPECT_EQ(answer["accountRecorded"], false);
  EXPECT_EQ(answer["accountError"], "POST /contrib/guidelines/accept \u2192 404 Not Found: no such route");
  EXPECT_EQ(contrib::accepted_guidelines(*st->config)->version, "v1");

  // settings.json broken while serving: 500, the file as it was, nothing sent.
  const std::size_t sent = account.to("POST", "/contrib/guidelines/accept").size();
  { std::ofstream(st.data_dir() / "settings.json") << "{not json"; }
  res = r.call(http::Method::Post, "/api/crowd/guidelines/accept", R"({"version":"v1"})");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(os::read_file(st.data_dir() / "settings.json"), "{not json");
  EXPECT_EQ(account.to("POST", "/contrib/guidelines/accept").size(), sent);
}

// ---------------------------------------------------------------- submission

TEST(CrowdSubmitApi, RefusalsOutcomesAndOneAtATime) {
  Account account;
  test::TestState st(account_mode(account));
  test::RouterClient r(*st);
  auto res = r.call(http::Method::Post, "/api/episodes/E1/crowd/submit");
  EXPECT_EQ(res.status, 400);
  EXPECT_NE(res.body.find("until you accept the community guidelines"), std::string::npos) << res.body;
  st->config->share_to_crowdsource = false;
  res = r.call(http::Method::Post, "/api/episodes/E1/crowd/submit");
  EXPECT_EQ(Json::parse(res.body)["error"],
            "Sharing to crowdsource is off (Settings \u2192 Sharing \u2192 \"Share to crowdsource\"). The owner opted "
            "out; turn it back on to share public-feed episodes again.");
  st->config->share_to_crowdsource = true;

  accept(st, "v1");
  res = r.call(http::Method::Post, "/api/episodes/E1/crowd/submit");
  ASSERT_EQ(res.status, 200) << res.body;
  const auto answer = Json::parse(res.body);
  std::vector<std::string> kinds;
  for (auto& o : answer["outcomes"]) kinds.push_back(o["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"transcript", "segments", "contentSpans", "chapters"}));
  EXPECT_EQ(answer["outcomes"][0], (Json{{"id", "c1"}, {"kind", "transcript"}, {"status", "pending"}}));
  EXPECT_EQ(answer["crowd"]["submissions"].size(), 4u);
  EXPECT_EQ(answer["crowd"]["guidelinesAccepted"], true);
  EXPECT_EQ(answer["crowd"]["accountMode"], true);

  // A second submission while the first waits on the crowd.
  account.hold = true;
  const int before = account.contributions;
  std::thread first([&] { r.call(http::Method::Post, "/api/episodes/E1/crowd/submit"); });
  ASSERT_TRUE(test::eventually([&] { return account.contributions > before; }));
  res = r.call(http::Method::Post, "/api/episodes/E1/crowd/submit");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, R"({"error":"a crowd submission for this episode is already running"})");
  account.release.set_value();
  first.join();
  account.hold = false;
}

TEST(PhoneCrowdSubmit, NeedsAccountMode) {
  test::TestState st;
  accept(st, "v1");
  test::RouterClient r(*st);
  const auto res = r.call(http::Method::Post, "/api/episodes/E1/crowd/submit");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(Json::parse(res.body)["error"],
            "Crowd submission needs account mode (this Tavro is paired to a phone, not a Quillfen account).");
}

// ---------------------------------------------------------------- crowd status

TEST(CrowdStatus, ModerationRefresh) {
  Account account;
  test::TestState st(account_mode(account));
  auto rows = [&] { return test::rows(*st, "SELECT kind, status FROM crowd_submissions ORDER BY kind"); };

  // No rows: the not-yet note, no lookup.
  auto doc = episode_view::crowd_status("E1", *st);
  EXPECT_EQ(doc["submissions"], Json::array());
  EXPECT_EQ(doc["note"].get<std::string>().rfind("Not yet submitted.", 0), 0u);
  EXPECT_EQ(doc["adminKeyConfigured"], false);
  EXPECT_EQ(doc["guidelinesAccepted"], false);

  contrib::record(st->spool, "E1", contrib::submitted_row("transcript", "a/b", "pending"));
  contrib::record(st->spool, "E1", contrib::submitted_row("fingerprint", "f1", "pending"));
  contrib::record(st->spool, "E1", contrib::submitted_row("segments", std::nullopt, "pending"));
  contrib::record(st->spool, "E1", contrib::submitted_row("chapters", "c9", "approved"));
  {
    EnvVar empty("ZADODIZEV_CONTRIB_ADMIN_KEY", "");
    EXPECT_EQ(episode_view::crowd_status("E1", *st)["adminKeyConfigured"], false);
  }
  EXPECT_TRUE(account.to("GET", "/v1/admin/").empty());

  EnvVar key("ZADODIZEV_CONTRIB_ADMIN_KEY", "k");
  // Failed lookups leave the row pending.
  for (auto [status, body] : {std::pair{404, R"({"status":"accepted"})"}, {200, "not json"}, {200, R"({"s":1})"},
                              {302, ""}}) {
    account.moderation_status = status;
    account.moderation = body;
    doc = episode_view::crowd_status("E1", *st);
    EXPECT_EQ(doc["submissions"][3]["status"], "pending") << status << " " << body;
  }
  EXPECT_TRUE(account.to("GET", "/elsewhere").empty());  // the redirect is not followed

  // The same state changes nothing, not even checkedAt.
  st->spool.with([](Spool& s) { s.db().exec("UPDATE crowd_submissions SET checked_at = 5"); });
  account.moderation_status = 200;
  account.moderation = R"({"status":"pending"})";
  doc = episode_view::crowd_status("E1", *st);
  EXPECT_EQ(doc["submissions"][3]["checkedAt"], 5);

  account.moderation = R"({"status":"accepted"})";
  doc = episode_view::crowd_status("E1", *st);
  EXPECT_EQ(doc["submissions"][3]["status"], "accepted");
  EXPECT_GT(doc["submissions"][3]["checkedAt"].get<std::int64_t>(), 5);
  EXPECT_EQ(doc["adminKeyConfigured"], true);
  EXPECT_EQ(doc["note"].get<std::string>().rfind("Every contribution is pre-moderated", 0), 0u);
  EXPECT_EQ(rows(), (std::vector<std::string>{"chapters|approved", "fingerprint|pending", "segments|pending",
                                              "transcript|accepted"}));

  // Only the pending transcript was ever looked up: by its escaped id, with
  // the key and without the pairing's token.
  const auto lookups = account.to("GET", "/v1/admin/");
  ASSERT_FALSE(lookups.empty());
  for (const auto& l : lookups) {
    EXPECT_EQ(l.target, "/v1/admin/contrib/a%2Fb");
    EXPECT_EQ(l.header("x-admin-key"), "k");
    EXPECT_EQ(l.header("authorization"), "");
  }
  const std::size_t asked = lookups.size();
  contrib::record(st->spool, "E1", contrib::submitted_row("transcript", "a/b", "pending"));
  episode_view::crowd_status("E1", *st, false);
  EXPECT_EQ(account.to("GET", "/v1/admin/").size(), asked);

  // Phone mode never looks up.
  test::TestState phone;
  contrib::record(phone->spool, "E1", contrib::submitted_row("transcript", "x", "pending"));
  EXPECT_EQ(episode_view::crowd_status("E1", *phone)["accountMode"], false);
  EXPECT_EQ(account.to("GET", "/v1/admin/").size(), asked);
}
