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
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config.h"
#include "contrib.h"
#include "platform/os.h"
#include "proxy.h"
#include "spool.h"
#include "support/crowd_sharing.h"
#include "support/eventually.h"
#include "support/router_client.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"
#include "support/test_state.h"

using namespace quillfen;
using Json = nlohmann::json;

namespace {

// Plays the Quillfen account over HTTP. Tests change the plain fields between requests to steer
// the next answer. `hold` and `contributions` are atomic because a test touches them while a
// handler is running on another thread.
struct Account {
  test::StandIn server;
  Json guidelines = {{"version", "v1"}, {"accepted", false}, {"markdown", "# Be kind"}};
  int accept_status = 200;
  std::string moderation = R"({"status":"accepted"})";
  int moderation_status = 200;
  // While set, POST /contrib waits for `release`.
  std::atomic<bool> hold{false};
  std::promise<void> release;
  // Taken from `release`, so it has to be declared after it. A shared future lets several handlers
  // wait on the one promise, and once that is set later waits return at once.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> contributions{0};

  Account() {
    // The helper is local to the constructor, so the handlers capture it by copy. Those that read
    // the fields also capture `this` and therefore see the values current at the time of the
    // request.
    auto answer = [](httplib::Response& res, int status, const std::string& body) {
      res.status = status;
      res.set_content(body, "application/json");
    };
    server.get("/contrib/guidelines", [this, answer](const httplib::Request&, httplib::Response& res) {
      answer(res, 200, guidelines.dump());
    });
    server.post("/contrib/guidelines/accept", [this, answer](const httplib::Request&, httplib::Response& res) {
      // The refusal body turns up again in the accountError text that the acceptance test
      // compares.
      answer(res, accept_status, accept_status == 200 ? "{}" : "no such route");
    });
    // The same episode is returned whatever id is asked for, which is enough for tests that use
    // only E1.
    server.get("/v1/companions/episodes/(.*)", [answer](const httplib::Request&, httplib::Response& res) {
      answer(res, 200, R"({"id":"E1","title":"One","guid":"g-1"})");
    });
    // The list is empty on both routes, so no private feed can claim E1.
    server.get("/v1/(tavro|companions)/private-feeds", [answer](const httplib::Request&, httplib::Response& res) {
      answer(res, 200, R"({"privateFeeds":[]})");
    });
    server.get("/v1/companions/results/(.*)", [answer](const httplib::Request&, httplib::Response& res) {
      // The result has cues, segments, chapters and an empty contentSpans list. The submission
      // test expects one outcome for each of the four, the empty one included.
      answer(res, 200,
             R"({"audioDuration":60,"language":"en","cues":[{"start":0,"end":1,"text":"hi"}],
                 "segments":[{"kind":"ad"}],"chapters":[{"startTime":0,"title":"A"}],"contentSpans":[]})");
    });
    server.post("/contrib", [this, answer](const httplib::Request&, httplib::Response& res) {
      // Counted before the wait, so that a test can tell a held request has arrived.
      ++contributions;
      if (hold) released.wait();
      answer(res, 200, R"({"id":"c1"})");
    });
    server.get("/v1/admin/contrib/(.*)", [this](const httplib::Request&, httplib::Response& res) {
      res.status = moderation_status;
      // The redirect leads to a route that would answer "rejected", so a client that followed it
      // would leave a recorded request and a different status.
      if (moderation_status == 302) {
        res.set_header("Location", "/elsewhere");
        return;
      }
      res.set_content(moderation, "application/json");
    });
    server.get("/elsewhere", [answer](const httplib::Request&, httplib::Response& res) {
      answer(res, 200, R"({"status":"rejected"})");
    });
    // Started last, once every route is registered.
    server.start();
  }
  // Picks the recorded requests with this method whose path begins with the prefix, in the order
  // they were recorded. An empty result is how tests show that nothing was sent.
  std::vector<test::Recorded> to(const std::string& method, const std::string& prefix) const {
    std::vector<test::Recorded> out;
    for (auto& r : server.requests())
      if (r.method == method && r.path.rfind(prefix, 0) == 0) out.push_back(r);
    return out;
  }
};

test::TestStateOptions account_mode(const Account& account) { return test::account_mode(account.server.url()); }

// Writes the acceptance into the data directory directly, without the route and so without telling
// the account.
void accept(const test::TestState& st, const std::string& version) { test::accept_guidelines(st.data_dir(), version); }

// Sets (or, with none, unsets) an environment variable for one test.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // Changing the environment while another thread reads it is undefined, and servers are running
    // during these tests, so both changes are made under the shared lock.
    std::lock_guard lock(os::environment_lock());
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Leaves the variable unset whatever it held before the test, so two objects for the same name
  // should not overlap: the inner one would clear the outer one's value.
  ~EnvVar() {
    std::lock_guard lock(os::environment_lock());
    ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name has to outlive the object. The tests pass string
  // literals.
  const char* name_;
};

// Queues a job and then writes its state straight into the table, so a test can put a job in any
// state without running it. Despite the name, the list test also uses it for queued, working and
// failed jobs. The state goes into the SQL text as it is, so pass only plain words.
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

  // The limit is held between 1 and 200: 0 and -5 become 1, and 500 becomes 200. A negative offset
  // becomes 0. An unknown parameter such as page is ignored and the defaults of 100 and 0 apply.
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
  // A repeated parameter is refused instead of letting one value win, and text that is not a
  // number is refused instead of being replaced by the default.
  EXPECT_EQ(r.call(http::Method::Get, "/api/episodes?limit=1&limit=2").status, 400);
  EXPECT_EQ(r.call(http::Method::Get, "/api/episodes?limit=x").status, 400);

  // Six jobs, but only the pending one and the two done ones belong in the list.
  for (auto [id, state] : {std::pair{"q", "queued"}, {"w", "working"}, {"f", "failed"}, {"p", "pending"},
                           {"d1", "done"}, {"d2", "done"}})
    finished_job(*st, id, state);
  res = r.call(http::Method::Get, "/api/episodes?limit=2");
  auto page = Json::parse(res.body);
  ASSERT_EQ(page["episodes"].size(), 2u);
  EXPECT_EQ(page["hasMore"], true);
  // The order within and across pages is not fixed here, so ids go into a set. If the second page
  // repeated a job, the set would end up one short of three.
  std::set<std::string> listed;
  for (auto& e : page["episodes"]) listed.insert(e["episodeId"].get<std::string>());
  page = Json::parse(r.call(http::Method::Get, "/api/episodes?limit=2&offset=2").body);
  ASSERT_EQ(page["episodes"].size(), 1u);
  EXPECT_EQ(page["hasMore"], false);
  listed.insert(page["episodes"][0]["episodeId"].get<std::string>());
  EXPECT_EQ(listed, (std::set<std::string>{"p", "d1", "d2"}));
  // An offset past the end gives an empty list, not an error.
  EXPECT_EQ(Json::parse(r.call(http::Method::Get, "/api/episodes?offset=9").body)["episodes"], Json::array());
}

// ---------------------------------------------------------------- guidelines

TEST(CrowdGuidelinesApi, PhoneModeHasNone) {
  // A state built without options is in phone mode, with no account behind it.
  test::TestState st;
  test::RouterClient r(*st);
  auto res = r.call(http::Method::Get, "/api/crowd/guidelines");
  EXPECT_EQ(res.body,
            R"({"accepted":null,"available":false,"note":"Crowd sharing needs this Tavro paired to a Quillfen account."})");
  // The body is well formed and names a version, so the missing account is the reason for the
  // refusal.
  res = r.call(http::Method::Post, "/api/crowd/guidelines/accept", R"({"version":"v1"})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, R"({"error":"Crowd sharing needs this Tavro paired to a Quillfen account."})");
}

// Walks through one acceptance in order: refused versions leave no trace, a good one is stored
// locally and then sent to the account, and a failure at either end is reported without harming
// the other.
TEST(CrowdGuidelinesApi, AcceptanceStoredThenTold) {
  Account account;
  test::TestState st(account_mode(account));
  test::RouterClient r(*st);
  auto doc = Json::parse(r.call(http::Method::Get, "/api/crowd/guidelines").body);
  // "accepted" is this machine's own record and "accountAccepted" is what the account answered.
  // They are separate, and both start out negative.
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
  // A version of the wrong type fails as a malformed body with 422, apart from the 409 for a
  // version that is merely out of date.
  EXPECT_EQ(r.call(http::Method::Post, "/api/crowd/guidelines/accept", R"({"version":1})").status, 422);
  // Covers all three refusals above: no local record and no request to the account.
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
  // The text is built from the method, the path, the status with its reason and the answer's body,
  // so the owner can see which call failed.
  EXPECT_EQ(answer["accountError"], "POST /contrib/guidelines/accept \u2192 404 Not Found: no such route");
  EXPECT_EQ(contrib::accepted_guidelines(*st->config)->version, "v1");

  // settings.json broken while serving: 500, the file as it was, nothing sent.
  const std::size_t sent = account.to("POST", "/contrib/guidelines/accept").size();
  { std::ofstream(st.data_dir() / "settings.json") << "{not json"; }
  res = r.call(http::Method::Post, "/api/crowd/guidelines/accept", R"({"version":"v1"})");
  EXPECT_EQ(res.status, 500);
  // The bytes are compared to show that the broken file was not overwritten with fresh settings.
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
  // The guidelines are still not accepted here, so the message below also shows that the sharing
  // switch is looked at before the acceptance.
  st->config->share_to_crowdsource = false;
  res = r.call(http::Method::Post, "/api/episodes/E1/crowd/submit");
  EXPECT_EQ(Json::parse(res.body)["error"],
            "Sharing to crowdsource is off (Settings \u2192 Sharing \u2192 \"Share to crowdsource\"). The owner opted "
            "out; turn it back on to share public-feed episodes again.");
  st->config->share_to_crowdsource = true;

  // Written while the router is already serving; the next request has to pick it up without a
  // restart.
  accept(st, "v1");
  res = r.call(http::Method::Post, "/api/episodes/E1/crowd/submit");
  ASSERT_EQ(res.status, 200) << res.body;
  const auto answer = Json::parse(res.body);
  std::vector<std::string> kinds;
  for (auto& o : answer["outcomes"]) kinds.push_back(o["kind"]);
  // The outcomes keep this order, and the check of the first one below relies on the transcript
  // leading.
  EXPECT_EQ(kinds, (std::vector<std::string>{"transcript", "segments", "contentSpans", "chapters"}));
  // The account's answer holds only an id, so "pending" is the state given to a submission that
  // was just taken.
  EXPECT_EQ(answer["outcomes"][0], (Json{{"id", "c1"}, {"kind", "transcript"}, {"status", "pending"}}));
  EXPECT_EQ(answer["crowd"]["submissions"].size(), 4u);
  EXPECT_EQ(answer["crowd"]["guidelinesAccepted"], true);
  EXPECT_EQ(answer["crowd"]["accountMode"], true);

  // A second submission while the first waits on the crowd.
  account.hold = true;
  // Remembers the count from the first submission, so the wait below looks for a new request and
  // not for an old one.
  const int before = account.contributions;
  std::thread first([&] { r.call(http::Method::Post, "/api/episodes/E1/crowd/submit"); });
  // The second call may go out only once the first is known to be held inside the account. Without
  // this wait it could arrive first and be the one that runs.
  ASSERT_TRUE(test::eventually([&] { return account.contributions > before; }));
  res = r.call(http::Method::Post, "/api/episodes/E1/crowd/submit");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, R"({"error":"a crowd submission for this episode is already running"})");
  // Setting the promise also covers the contributions that the first submission has yet to send:
  // `hold` is still true for them, but their wait returns immediately.
  account.release.set_value();
  first.join();
  account.hold = false;
}

TEST(PhoneCrowdSubmit, NeedsAccountMode) {
  test::TestState st;
  // With the guidelines accepted, the mode is what is left to refuse the submission.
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
  // Each row comes back as its columns joined by a bar, such as "chapters|approved", sorted by
  // kind so that the comparison is stable.
  auto rows = [&] { return test::rows(*st, "SELECT kind, status FROM crowd_submissions ORDER BY kind"); };

  // No rows: the not-yet note, no lookup.
  auto doc = episode_view::crowd_status("E1", *st);
  EXPECT_EQ(doc["submissions"], Json::array());
  EXPECT_EQ(doc["note"].get<std::string>().rfind("Not yet submitted.", 0), 0u);
  EXPECT_EQ(doc["adminKeyConfigured"], false);
  EXPECT_EQ(doc["guidelinesAccepted"], false);

  // Four rows, of which one qualifies for a lookup. The fingerprint is a kind that is not asked
  // about, the segments row has no id, and the chapters are already decided. The slash in the
  // transcript's id is there to test escaping.
  contrib::record(st->spool, "E1", contrib::submitted_row("transcript", "a/b", "pending"));
  contrib::record(st->spool, "E1", contrib::submitted_row("fingerprint", "f1", "pending"));
  contrib::record(st->spool, "E1", contrib::submitted_row("segments", std::nullopt, "pending"));
  contrib::record(st->spool, "E1", contrib::submitted_row("chapters", "c9", "approved"));
  {
    // An empty value counts as no key. The inner scope ends, and the variable is unset, before the
    // real key is set below.
    EnvVar empty("ZADODIZEV_CONTRIB_ADMIN_KEY", "");
    EXPECT_EQ(episode_view::crowd_status("E1", *st)["adminKeyConfigured"], false);
  }
  // The pending transcript was there during the last status call, so it is the missing key that
  // kept the lookup from being made.
  EXPECT_TRUE(account.to("GET", "/v1/admin/").empty());

  // Stays set to the end of the test, so the phone-mode check there also runs with a key present.
  EnvVar key("ZADODIZEV_CONTRIB_ADMIN_KEY", "k");
  // Failed lookups leave the row pending.
  for (auto [status, body] : {std::pair{404, R"({"status":"accepted"})"}, {200, "not json"}, {200, R"({"s":1})"},
                              {302, ""}}) {
    account.moderation_status = status;
    account.moderation = body;
    doc = episode_view::crowd_status("E1", *st);
    // Index 3 is the transcript: the four rows come in the order chapters, fingerprint, segments,
    // transcript. The 404 carries a body that would be valid, so the status code alone is enough
    // to reject an answer.
    EXPECT_EQ(doc["submissions"][3]["status"], "pending") << status << " " << body;
  }
  EXPECT_TRUE(account.to("GET", "/elsewhere").empty());  // the redirect is not followed

  // The same state changes nothing, not even checkedAt.
  st->spool.with([](Spool& s) { s.db().exec("UPDATE crowd_submissions SET checked_at = 5"); });
  account.moderation_status = 200;
  account.moderation = R"({"status":"pending"})";
  doc = episode_view::crowd_status("E1", *st);
  // The value 5 was written to every row beforehand as a marker. Had the lookup rewritten the row
  // with the current time, it would be gone.
  EXPECT_EQ(doc["submissions"][3]["checkedAt"], 5);

  account.moderation = R"({"status":"accepted"})";
  doc = episode_view::crowd_status("E1", *st);
  EXPECT_EQ(doc["submissions"][3]["status"], "accepted");
  // A real change of state stamps the row with a new time, which is far above the marker.
  EXPECT_GT(doc["submissions"][3]["checkedAt"].get<std::int64_t>(), 5);
  EXPECT_EQ(doc["adminKeyConfigured"], true);
  EXPECT_EQ(doc["note"].get<std::string>().rfind("Every contribution is pre-moderated", 0), 0u);
  EXPECT_EQ(rows(), (std::vector<std::string>{"chapters|approved", "fingerprint|pending", "segments|pending",
                                              "transcript|accepted"}));

  // Only the pending transcript was ever looked up: by its escaped id, with
  // the key and without the pairing's token.
  const auto lookups = account.to("GET", "/v1/admin/");
  // Needed because the loop below would pass without checking anything if the list were empty.
  ASSERT_FALSE(lookups.empty());
  for (const auto& l : lookups) {
    // The raw target is compared. The slash inside the id has to travel as %2F, or it would split
    // the id into two path segments.
    EXPECT_EQ(l.target, "/v1/admin/contrib/a%2Fb");
    EXPECT_EQ(l.header("x-admin-key"), "k");
    EXPECT_EQ(l.header("authorization"), "");
  }
  const std::size_t asked = lookups.size();
  // Puts the transcript back to pending, so it would qualify for a lookup again.
  contrib::record(st->spool, "E1", contrib::submitted_row("transcript", "a/b", "pending"));
  // The last argument switches the refresh off, so the status is built from the stored rows alone.
  episode_view::crowd_status("E1", *st, false);
  EXPECT_EQ(account.to("GET", "/v1/admin/").size(), asked);

  // Phone mode never looks up.
  test::TestState phone;
  // The row is pending and has an id, and the key is still set, so phone mode is the reason that
  // no lookup follows.
  contrib::record(phone->spool, "E1", contrib::submitted_row("transcript", "x", "pending"));
  EXPECT_EQ(episode_view::crowd_status("E1", *phone)["accountMode"], false);
  EXPECT_EQ(account.to("GET", "/v1/admin/").size(), asked);
}

// ---------------------------------------------------------------- detail

namespace {

// The account's episode lookup, answering per episode id (404 for an id
// without an answer), and its stored results (404 without one). An answer
// of kSilent holds the request until the stand-in goes.
struct EpisodeLookup {
  // A marker body, recognised by its text. It is never sent: the handler replaces it with an empty
  // object once it is let go.
  static constexpr const char* kSilent = "(silent)";
  test::StandIn server;
  // The handlers run on the server's threads while the test changes the maps, so both sides take
  // this lock.
  std::mutex mutex;
  std::map<std::string, std::pair<int, std::string>> answers;  // guarded by mutex
  std::map<std::string, Json> results;                         // guarded by mutex
  std::promise<void> wake;
  std::shared_future<void> woken = wake.get_future().share();

  EpisodeLookup() {
    server.get("/v1/companions/episodes/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::pair<int, std::string> answer{404, R"({"error":"not here"})"};
      {
        // The lock covers only the copying of the answer. If it were kept during the wait below, a
        // silent request would block answer() in the test and each further lookup.
        std::lock_guard lock(mutex);
        if (auto it = answers.find(req.matches[1]); it != answers.end()) answer = it->second;
      }
      if (answer.second == kSilent) {
        // Thirty seconds is only an upper bound; the destructor ends the wait earlier.
        woken.wait_for(std::chrono::seconds(30));
        answer.second = "{}";
      }
      res.status = answer.first;
      res.set_content(answer.second, "application/json");
    });
    test::serve_account_results(server, mutex, results);
    server.start();
  }
  // A held request is let go, and the stand-in stopped, before the promise
  // and the future its handler waits on go.
  ~EpisodeLookup() {
    wake.set_value();
    server.stop();
  }
  // Replaces any earlier answer for the id, so a test can have an episode fail first and succeed
  // on the next view.
  void answer(const std::string& id, std::string body, int status = 200) {
    std::lock_guard lock(mutex);
    answers[id] = {status, std::move(body)};
  }
};

// Fetches the episode page as JSON. A status other than 200 is reported together with the body,
// and a body that is not JSON then throws.
Json detail(test::RouterClient& r, const std::string& id) {
  const auto res = r.call(http::Method::Get, "/api/episodes/" + id);
  EXPECT_EQ(res.status, 200) << id << ": " << res.body;
  return Json::parse(res.body);
}

// Makes a job that is marked done but has no stored result. The two attempts and the reason for
// queueing are fixed values that the bare-job test compares.
std::int64_t done_job(AppState& state, const std::string& episode, const std::string& title) {
  return state.spool.with([&](Spool& s) {
    const std::int64_t id = spool::enqueue(s, episode, title);
    s.db().exec(fmt::format("UPDATE jobs SET state='done', attempts=2, why_queued='Explicit request' WHERE id={}", id));
    return id;
  });
}

// Stores `out` as the job's result, the way a finished run does.
void store_result(Spool& s, std::int64_t job, spool::JobOutput out) {
  // The job is put to work under engine M before the result is handed in, and the output carries
  // the same name, so the two agree as they would after a run.
  s.db().exec(fmt::format("UPDATE jobs SET state='working', engine='M' WHERE id={}", job));
  out.engine = "M";
  // A test that cares only about other fields gets a single cue, so the stored transcript is never
  // empty.
  if (out.cues.empty()) out.cues = {Cue{0, 1, "hi", std::nullopt, std::nullopt}};
  spool::mark_job_pending(s, job, out);
}

void activity_entry(AppState& state, ActivityKind kind, const std::string& episode) {
  state.spool.with([&](Spool& s) { activity::record(s.db(), kind, episode, std::string("T"), std::nullopt); });
}

}  // namespace

// A job has two times: when processing ended and when the result was delivered. This test keeps
// them apart by giving each its own value and by adding entries that must not be taken for either.
TEST(EpisodeList, DeliveryTimeBesideTheProcessingEnd) {
  // No account listening: the detail's lookup fails at once.
  test::TestState st(test::account_mode(fmt::format("http://127.0.0.1:{}", test::free_port())));
  test::RouterClient r(*st);
  done_job(*st, "sent", "Sent");
  // Processed but still waiting to go out, so it has the first time and not the second.
  finished_job(*st, "held", "pending");
  // "sent" ended at 1000, its first send was refused, the second went
  // through at 1021; a later delivery of another episode is not its own.
  st->spool.with([&](Spool& s) {
    s.db().exec(
        "INSERT INTO stats_events (kind, episode_id, title, at) VALUES ('transcribed', 'sent', 'Sent', 1000), "
        "('transcribed', 'held', 'Held', 1002)");
    // Of the four entries only the one at 1021 counts as the delivery of "sent". The one at 1000
    // tells of the transcription, the one at 1005 is a postponed send, and the one at 1030 belongs
    // to another episode.
    s.db().exec(
        "INSERT INTO activity (at, kind, episode_id, title, detail, count) VALUES "
        "(1000, 'transcribed', 'sent', 'Sent', '1 cues', 1), (1005, 'deferred', 'sent', 'Sent', 'refused', 1), "
        "(1021, 'written', 'sent', 'Sent', '1 cues', 1), (1030, 'written', 'other', 'Other', '1 cues', 1)");
  });
  const Json page = Json::parse(r.call(http::Method::Get, "/api/episodes").body);
  std::map<std::string, Json> rows;
  // Indexed by episode id, because this test does not settle the order of the list.
  for (const auto& row : page["episodes"]) rows[row["episodeId"].get<std::string>()] = row;
  ASSERT_EQ(rows.size(), 2u) << page.dump();
  EXPECT_EQ(rows["sent"]["processedAt"], 1000);
  EXPECT_EQ(rows["sent"]["deliveredAt"], 1021);
  EXPECT_EQ(rows["held"]["processedAt"], 1002);
  EXPECT_EQ(rows["held"]["deliveredAt"], nullptr);
  std::vector<std::string> keys;
  for (auto& [key, value] : rows["sent"].items()) keys.push_back(key);
  // The parsed object iterates its keys in sorted order, so the vector pins down the exact set of
  // fields: one added or removed fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"artworkURL", "classifierVersion", "costUsd", "deliveredAt",
                                            "durationSeconds", "episodeId", "id", "processedAt", "show", "state",
                                            "title"}));
  // The episode page tells the same moment.
  EXPECT_EQ(detail(r, "sent")["delivery"]["deliveredAt"], 1021);
}

TEST(EpisodeDetail, RefusesWhatHasNoJob) {
  test::TestState st;
  test::RouterClient r(*st);
  // One real job, so the refusals below cannot come from an empty spool. It is also the job asked
  // for once the table is gone.
  done_job(*st, "x", "X");
  // A pair of dots and an id of 5000 characters are treated as ordinary unknown ids. A lone FF
  // byte is not valid UTF-8, so it is refused before any search for a job, with plain text instead
  // of JSON.
  const std::tuple<std::string, int, std::string> cases[] = {
      {"/api/episodes/nope", 404, R"({"error":"no job for this episode"})"},
      {"/api/episodes/..", 404, R"({"error":"no job for this episode"})"},
      {"/api/episodes/" + std::string(5000, 'a'), 404, R"({"error":"no job for this episode"})"},
      {"/api/episodes/%FF", 400, "Invalid URL: the path parameter `id` is not valid UTF-8 once percent-decoded"},
  };
  for (const auto& [target, status, body] : cases) {
    const auto res = r.call(http::Method::Get, target);
    EXPECT_EQ(res.status, status) << target.substr(0, 40);
    EXPECT_EQ(res.body, body) << target.substr(0, 40);
  }
  // A spool that cannot be read answers its error.
  st->spool.with([](Spool& s) { s.db().exec("ALTER TABLE jobs RENAME TO jobs_gone"); });
  // This job exists and would be found. Renaming the table spoils the spool for the rest of the
  // test, so this check comes last.
  const auto res = r.call(http::Method::Get, "/api/episodes/x");
  EXPECT_EQ(res.status, 500);
  EXPECT_NE(Json::parse(res.body)["error"].get<std::string>().find("no such table"), std::string::npos) << res.body;
}

TEST(EpisodeDetail, JobWithoutResultOrMetadata) {
  // No account listening: the lookup fails at once.
  test::TestState st(test::account_mode(fmt::format("http://127.0.0.1:{}", test::free_port())));
  test::RouterClient r(*st);
  const std::int64_t job = done_job(*st, "detail-bare", "Bare title");
  auto res = r.call(http::Method::Get, "/api/episodes/detail-bare");
  ASSERT_EQ(res.status, 200) << res.body;
  // Compares the raw text, because parsing sorts the keys and would hide the order in which they
  // were sent.
  EXPECT_EQ(res.body.rfind(R"({"audio":{"bytes":null,"complete":false,"sha256":null,)"
                           R"("url":"/proxy/episodes/detail-bare/audio"},"canonicalDurationSec":null,)"
                           R"("classifierVersion":null,"contentSpans":null,"crowd":{)",
                           0),
            0u)
      << res.body;
  auto doc = Json::parse(res.body);
  std::vector<std::string> keys;
  for (auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"audio", "canonicalDurationSec", "classifierVersion", "contentSpans",
                                            "crowd", "delivery", "episode", "job", "processing", "segments",
                                            "segmentsUrl", "timeline", "transcriptUrl"}));
  // Without metadata the title comes from the job, and the fields that nobody knows are null
  // instead of missing.
  EXPECT_EQ(doc["episode"], (Json{{"durationSeconds", nullptr}, {"publisherUrl", nullptr}, {"show", nullptr},
                                  {"title", "Bare title"}}));
  EXPECT_EQ(doc["job"], (Json{{"attempts", 2},
                              {"engine", nullptr},
                              {"episodeId", "detail-bare"},
                              {"error", nullptr},
                              {"failCode", nullptr},
                              {"id", job},
                              {"priorityRank", 0},
                              {"state", "done"},
                              {"whyQueued", "Explicit request"}}));
  EXPECT_EQ(doc["delivery"], (Json{{"deliveredAt", nullptr}, {"note", "Not yet delivered."}, {"phoneSegments", nullptr}}));
  // No stages gives an empty list and a total of 0, not null.
  EXPECT_EQ(doc["processing"], (Json{{"stages", Json::array()}, {"totalCostUsd", 0}}));
  EXPECT_EQ(doc["segments"], nullptr);
  EXPECT_EQ(doc["segmentsUrl"], "/proxy/episodes/detail-bare/segments");
  EXPECT_EQ(doc["transcriptUrl"], "/proxy/episodes/detail-bare/transcript");
  // The page embeds the same document that crowd_status builds on its own, so the two cannot drift
  // apart unnoticed.
  EXPECT_EQ(doc["crowd"], episode_view::crowd_status("detail-bare", *st));
  EXPECT_EQ(doc["timeline"], Json::array());
  // A failed lookup leaves nothing in the cache. The cache is reached without any state object, so
  // tests should use ids of their own to keep out of each other's entries.
  EXPECT_FALSE(episode_view::meta_cache().find("detail-bare"));

  // A delivery, among other entries: the newest "written" one dates it.
  activity_entry(*st, ActivityKind::Queued, "detail-bare");
  activity_entry(*st, ActivityKind::Written, "detail-bare");
  activity_entry(*st, ActivityKind::Written, "another");
  doc = detail(r, "detail-bare");
  EXPECT_EQ(doc["delivery"]["note"], "Delivered to your Quillfen account; devices sync on their next connection.");
  EXPECT_TRUE(doc["delivery"]["deliveredAt"].is_number_integer());
  // Three entries were written, but one belongs to "another", which leaves two here, the newest
  // first.
  ASSERT_EQ(doc["timeline"].size(), 2u);
  EXPECT_EQ(doc["timeline"][0]["kind"], "written");
  EXPECT_EQ(doc["timeline"][1]["kind"], "queued");
  std::vector<std::string> entry_keys;
  for (auto& [key, value] : doc["timeline"][0].items()) entry_keys.push_back(key);
  EXPECT_EQ(entry_keys, (std::vector<std::string>{"at", "count", "detail", "kind"}));

  // A cancel writes no entry: the job itself says how it ended.
  st->spool.with([&](Spool& s) {
    // Changes the job row alone, as the timeline check below needs: the count has to stay at two.
    s.db().exec(fmt::format("UPDATE jobs SET state='failed', fail_code='cancelled', error='cancelled by owner' "
                            "WHERE id={}", job));
  });
  doc = detail(r, "detail-bare");
  EXPECT_EQ(doc["job"]["failCode"], "cancelled");
  EXPECT_EQ(doc["job"]["error"], "cancelled by owner");
  EXPECT_EQ(doc["timeline"].size(), 2u);
}

// What a phone delivery did with the segments, as its done statement
// recorded it; a job queued again tells nothing of its last delivery.
TEST(EpisodeDetail, ThePhoneDeliverysSegmentsAsRecorded) {
  test::TestState st;
  test::RouterClient r(*st);
  const std::int64_t job = done_job(*st, "phone-done", "Phone");
  // A finished job with no recorded outcome gives null, not a count of zero.
  EXPECT_EQ(detail(r, "phone-done")["delivery"]["phoneSegments"], nullptr);
  // Delivered: the note names the phone, where a phone-mode result went,
  // not the account it never reached.
  activity_entry(*st, ActivityKind::Written, "phone-done");
  EXPECT_EQ(detail(r, "phone-done")["delivery"]["note"], "Delivered to your phone: the transcript is on it now.");
  for (const auto& [count, outcome] : std::vector<std::pair<int, std::string>>{
           {3, "sent"}, {2, "sharingOff"}, {1, "failed"}, {0, "none"}}) {
    // Each turn overwrites the same row. The last pair shows that a recorded zero is still an
    // answer, different from the null above.
    st->spool.with([&](Spool& s) {
      s.db().exec(fmt::format("UPDATE jobs SET phone_segments={}, phone_segments_outcome='{}' WHERE id={}", count,
                              outcome, job));
    });
    EXPECT_EQ(detail(r, "phone-done")["delivery"]["phoneSegments"], (Json{{"count", count}, {"outcome", outcome}}));
  }
  st->spool.with([&](Spool& s) {
    // The count is still stored, but an outcome word that is not known makes the whole entry null.
    s.db().exec(fmt::format("UPDATE jobs SET phone_segments_outcome='unheard of' WHERE id={}", job));
  });
  EXPECT_EQ(detail(r, "phone-done")["delivery"]["phoneSegments"], nullptr);
  st->spool.with([&](Spool& s) {
    // The outcome is valid again, so it is the queued state that hides it.
    s.db().exec(fmt::format("UPDATE jobs SET state='queued', phone_segments_outcome='sent' WHERE id={}", job));
  });
  EXPECT_EQ(detail(r, "phone-done")["delivery"]["phoneSegments"], nullptr);
}

TEST(EpisodeDetail, MetadataWrittenToTheJobAndCached) {
  EpisodeLookup account;
  test::TestState st(test::account_mode(account.server.url()));
  test::RouterClient r(*st);
  // Reads the job's row directly, to tell what was stored from what the page shows. An SQL null
  // appears as the word NULL.
  auto row = [&](std::int64_t id) {
    return test::rows(*st, fmt::format("SELECT title, show_title, artwork_url FROM jobs WHERE id={}", id)).at(0);
  };
  account.answer("detail-meta", R"({"id":"detail-meta","title":"From the account","showTitle":"The Show",
      "artworkURL":"https://img.example/a.png","audioURL":"https://pub.example/a.mp3","duration":1234.5})");
  // The empty title leaves room for the account's title to be written into the row.
  const std::int64_t job = done_job(*st, "detail-meta", "");
  auto doc = detail(r, "detail-meta");
  EXPECT_EQ(doc["episode"], (Json{{"durationSeconds", 1234.5}, {"publisherUrl", "https://pub.example/a.mp3"},
                                  {"show", "The Show"}, {"title", "From the account"}}));
  EXPECT_EQ(doc["canonicalDurationSec"], 1234.5);
  EXPECT_EQ(row(job), "From the account|The Show|https://img.example/a.png");

  // The stored title is kept once there is one; show and artwork stay when
  // the metadata has none.
  account.answer("detail-sparse", R"({"id":"detail-sparse","title":"Account title"})");
  // This job has a title of its own, which the lookup must not replace in the table.
  const std::int64_t sparse = done_job(*st, "detail-sparse", "Own title");
  st->spool.with([&](Spool& s) {
    s.db().exec(fmt::format("UPDATE jobs SET show_title='Kept', artwork_url='https://img/k.png' WHERE id={}", sparse));
  });
  doc = detail(r, "detail-sparse");
  // The page shows the account's title while the row keeps its own: display and storage follow
  // different rules.
  EXPECT_EQ(doc["episode"]["title"], "Account title");
  // The row has a show name, but once metadata is present the page uses only that, and it has
  // none.
  EXPECT_EQ(doc["episode"]["show"], nullptr);
  EXPECT_EQ(row(sparse), "Own title|Kept|https://img/k.png");

  // A private-feed id: no publisher address, and its artwork is the
  // metadata's (none).
  const std::string feed_id = "feed." + std::string(32, 'a') + "." + std::string(32, 'b');
  account.answer(feed_id, R"({"id":"x","title":"Private","audioURL":"https://secret.example/p.mp3"})");
  const std::int64_t priv = done_job(*st, feed_id, "");
  st->spool.with([&](Spool& s) {
    s.db().exec(fmt::format("UPDATE jobs SET show_title='Feed', artwork_url='https://img/p.png' WHERE id={}", priv));
  });
  doc = detail(r, feed_id);
  // The lookup did return an audio address, and it has to stay off the page because a private
  // feed's address is not public.
  EXPECT_EQ(doc["episode"]["publisherUrl"], nullptr);
  // Three rules in one row: the empty title is filled in, the show name is kept, and the artwork
  // is cleared because the metadata has none. For an ordinary episode the old artwork would have
  // stayed.
  EXPECT_EQ(row(priv), "Private|Feed|NULL");

  // With the account gone the cache still knows the episode.
  account.server.stop();
  // No lookup can succeed any more, so the show name has to come from what the first view cached.
  doc = detail(r, "detail-meta");
  EXPECT_EQ(doc["episode"]["show"], "The Show");
  EXPECT_EQ(doc["episode"]["title"], "From the account");
}

TEST(EpisodeDetail, UnusableLookupsLeaveNoMetadata) {
  EpisodeLookup account;
  test::TestState st(test::account_mode(account.server.url()));
  test::RouterClient r(*st);
  // Four ways to be unusable: not JSON, a duration of the wrong type, a title of 64 MiB, and an
  // account that does not answer in time. Each has to end in a normal page without metadata.
  const std::pair<std::string, std::string> bad[] = {
      {"detail-not-json", "not json"},
      {"detail-bad-duration", R"({"id":"a","title":"T","duration":"x"})"},
      {"detail-huge", R"({"id":"a","title":")" + std::string(std::size_t{64} << 20, 'x') + "\"}"},
      {"detail-silent", EpisodeLookup::kSilent},
  };
  for (const auto& [id, body] : bad) {
    account.answer(id, body);
    // The title is empty, so anything taken from a bad answer would show up in the row.
    const std::int64_t job = done_job(*st, id, "");
    const auto doc = detail(r, id);
    EXPECT_EQ(doc["episode"], (Json{{"durationSeconds", nullptr}, {"publisherUrl", nullptr}, {"show", nullptr},
                                    {"title", ""}}))
        << id;
    EXPECT_FALSE(episode_view::meta_cache().find(id)) << id;
    // An empty title and a null show name: the row is as it was queued.
    EXPECT_EQ(test::rows(*st, fmt::format("SELECT title, show_title FROM jobs WHERE id={}", job)).at(0), "|NULL") << id;
  }
  // The body would be fine with status 200, so only the 500 makes it unusable.
  account.answer("detail-500", R"({"id":"a","title":"T"})", 500);
  done_job(*st, "detail-500", "");
  EXPECT_EQ(detail(r, "detail-500")["episode"]["title"], "");
  EXPECT_FALSE(episode_view::meta_cache().find("detail-500"));
  // The next view asks again.
  account.answer("detail-500", R"({"id":"a","title":"T"})");
  // The failure was not remembered: the same id gets its title as soon as the account answers
  // properly.
  EXPECT_EQ(detail(r, "detail-500")["episode"]["title"], "T");
}

TEST(EpisodeDetail, StoredResultAndStageCosts) {
  test::TestState st;
  test::RouterClient r(*st);
  const std::int64_t job = st->spool.with([&](Spool& s) {
    const std::int64_t id = spool::enqueue(s, "detail-result", "Result");
    spool::JobOutput out;
    out.audio_seconds = 61.5;
    out.audio_sha256 = "abc123";
    out.audio_bytes = 4096;
    out.classifier_version = "v7";
    // Stores the result under engine M and leaves the job pending, which the checks below rely on.
    store_result(s, id, out);
    // The costs add up to 2 + 0.25 = 2.25. A stage without a cost adds nothing, and neither does
    // one whose cost is a string, even though it reads as a number.
    for (auto usage : {R"({"estimatedCostUsd":2})", R"({"estimatedCostUsd":0.25,"requests":1})", R"({"requests":3})",
                       R"({"estimatedCostUsd":"1"})"}) {
      s.db()
          .prepare("INSERT INTO processing_stages(job_id, stage, provider, model, params, usage) "
                   "VALUES (?1, 'classification', 'p', 'm', '{}', ?2)")
          .bind_all(id, std::string(usage))
          .run();
    }
    return id;
  });
  const auto doc = detail(r, "detail-result");
  EXPECT_EQ(doc["job"]["id"], job);
  EXPECT_EQ(doc["job"]["state"], "pending");
  EXPECT_EQ(doc["job"]["engine"], "M");
  // There is no metadata here, so the duration is that of the stored result.
  EXPECT_EQ(doc["episode"]["durationSeconds"], 61.5);
  EXPECT_EQ(doc["canonicalDurationSec"], 61.5);
  EXPECT_EQ(doc["classifierVersion"], "v7");
  EXPECT_EQ(doc["audio"]["sha256"], "abc123");
  EXPECT_EQ(doc["audio"]["bytes"], 4096);
  EXPECT_EQ(doc["processing"]["totalCostUsd"], 2.25);
  ASSERT_EQ(doc["processing"]["stages"].size(), 4u);
  // The usage and the parameters are kept as text in the table but come back as JSON objects, not
  // as strings.
  EXPECT_EQ(doc["processing"]["stages"][0],
            (Json{{"model", "m"}, {"params", Json::object()}, {"provider", "p"}, {"stage", "classification"},
                  {"usage", {{"estimatedCostUsd", 2}}}}));
}

TEST(EpisodeDetail, CachedAudioFromTheProxy) {
  EpisodeLookup account;
  test::TestState st(test::account_mode(account.server.url()));
  test::RouterClient r(*st);
  const std::string hash(64, 'a');
  // A hand-made cache entry for a complete download. Its size of 4 matches the four bytes written
  // below. The hash is not computed from them, so the page must be repeating the recorded one.
  proxy::CacheMeta entry;
  entry.episode_id = "detail-cached";
  entry.source_url = "https://pub.example/c.mp3";
  entry.sha256 = hash;
  entry.size = 4;
  entry.fetched_at = entry.last_fetch_at = 100;
  const auto base = proxy::cache_base_path(*st, entry.episode_id);
  std::filesystem::create_directories(base.parent_path());
  test::write_file(proxy::with_extension(base, "audio"), "abcd");
  proxy::write_cache_meta(base, entry);
  const Json segments = Json::array({{{"kind", "adMidRoll"}, {"startTime", 10}, {"endTime", 40}}});
  const Json spans = Json::array({{{"startTime", 40}, {"endTime", 90}}});
  {
    // The account's handler reads this map under the same lock.
    std::lock_guard lock(account.mutex);
    // The result names the same audio hash as the cached file, so the two describe the same audio.
    account.results["detail-cached"] = {{"audioSha256", hash},   {"canonicalDurationSec", 1800},
                                        {"classifierVersion", "acct-v2"}, {"segments", segments},
                                        {"contentSpans", spans}, {"cues", Json::array()}};
  }
  const std::int64_t job = done_job(*st, "detail-cached", "Cached");

  // No stored result and no metadata: the proxy's answers fill in.
  auto doc = detail(r, "detail-cached");
  // Size and completeness come from the proxy's cache, since the job itself has no result yet.
  EXPECT_EQ(doc["audio"], (Json{{"bytes", 4}, {"complete", true}, {"sha256", hash},
                                {"url", "/proxy/episodes/detail-cached/audio"}}));
  EXPECT_EQ(doc["classifierVersion"], "acct-v2");
  // Neither metadata nor a stored result gives a length, so the account's canonical duration of
  // 1800 seconds is used.
  EXPECT_EQ(doc["episode"]["durationSeconds"], 1800.0);
  EXPECT_EQ(doc["canonicalDurationSec"], 1800.0);
  EXPECT_EQ(doc["segments"], segments);
  EXPECT_EQ(doc["contentSpans"], spans);

  // A stored result of other audio: its classifier version comes first, the
  // cached file's hash and size do.
  st->spool.with([&](Spool& s) {
    // Leaves out the audio length, so the duration can still be seen to come from the account
    // afterwards.
    spool::JobOutput out;
    out.audio_sha256 = std::string(64, 'b');
    out.audio_bytes = 999;
    out.classifier_version = "local-v1";
    store_result(s, job, out);
  });
  doc = detail(r, "detail-cached");
  // Each field picks its source separately: the audio facts follow the file that is actually
  // cached, while the classifier version follows the local result.
  EXPECT_EQ(doc["audio"]["sha256"], hash);
  EXPECT_EQ(doc["audio"]["bytes"], 4);
  EXPECT_EQ(doc["classifierVersion"], "local-v1");
  EXPECT_EQ(doc["episode"]["durationSeconds"], 1800.0);
}

// ---------------------------------------------------------------- in-process answers

TEST(EpisodeDetailAnswers, ReadJsonAnswer) {
  auto plain = [](int status, std::string body) {
    http::Response r = http::json_text(std::move(body), status);
    return r;
  };
  EXPECT_EQ(episode_view::read_json_answer(plain(200, R"({"a":1})")), (Json{{"a", 1}}));
  // Any success status counts, not just 200, and the top level need not be an object.
  EXPECT_EQ(episode_view::read_json_answer(plain(204, "[1]")), Json::array({1}));
  EXPECT_FALSE(episode_view::read_json_answer(plain(404, R"({"a":1})")));
  // The body is valid JSON, so it is the status that rules this answer out. A redirect is neither
  // followed nor read.
  EXPECT_FALSE(episode_view::read_json_answer(plain(302, R"({"a":1})")));
  EXPECT_FALSE(episode_view::read_json_answer(plain(200, "{not json")));
  // An empty body is no answer, which is different from an empty object.
  EXPECT_FALSE(episode_view::read_json_answer(plain(200, "")));

  // A streamed body, whole, cut short, or past the limit.
  auto chunked = [](std::vector<std::string> pieces, bool fail) {
    http::Response r;
    // The pieces are captured by copy, because the function runs after the lambda that built it
    // has returned.
    r.chunked = [pieces, fail](http::BodySink& sink) {
      for (const auto& p : pieces)
        if (!sink.write(p)) return;
      // Marks the stream as cut short. The pieces may still form valid JSON, so a reader has to
      // look at this flag and not only at whether the text parses.
      sink.failed = fail;
    };
    return r;
  };
  // The split falls inside a key, so the pieces have to be joined before parsing.
  EXPECT_EQ(episode_view::read_json_answer(chunked({R"({"segm)", R"(ents":[]})"}, false)),
            (Json{{"segments", Json::array()}}));
  // The same two pieces as above; only the failure flag differs.
  EXPECT_FALSE(episode_view::read_json_answer(chunked({R"({"segm)", R"(ents":[]})"}, true)));
  // JSON allows white space after the value, so "[1]" followed by 64 MiB of spaces is still valid.
  // Only its size, three bytes over 64 MiB, can get it refused.
  const std::string mib(std::size_t{1} << 20, ' ');
  std::vector<std::string> over(64, mib);
  over.insert(over.begin(), "[1]");
  EXPECT_FALSE(episode_view::read_json_answer(chunked(over, false)));

  http::Response sized;
  const std::string text = R"({"complete":true})";
  sized.sized_length = text.size();
  // A sized body is fetched by range: the reader gives an offset and a length, and the function
  // writes that slice of the text.
  sized.sized = [text](std::uint64_t offset, std::uint64_t length, http::BodySink& sink) {
    return sink.write(std::string_view(text).substr(offset, length));
  };
  EXPECT_EQ(episode_view::read_json_answer(sized), (Json{{"complete", true}}));
  // The declared length is one byte over the limit while the text itself stays short and valid.
  sized.sized_length = episode_view::kMaxAnswerBytes + 1;
  EXPECT_FALSE(episode_view::read_json_answer(sized));
}

TEST(EpisodeDetailAnswers, LateCallsDroppedOnePerEpisode) {
  using namespace std::chrono_literals;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Counts calls that really started. A call refused at once or dropped from the queue leaves it
  // unchanged, and the checks below rest on that.
  std::atomic<int> runs{0};
  // Captures the locals by reference and runs on another thread. The test therefore has to let it
  // go and wait for it to end before it returns.
  auto stuck = [&] {
    ++runs;
    released.wait();
    return http::json_text(R"({"late":true})");
  };
  auto quick = [&] {
    ++runs;
    return http::json_text(R"({"quick":true})");
  };

  EXPECT_EQ(episode_view::proxy_answer_json("answers-a", quick), (Json{{"quick", true}}));
  // A call past its limit is given up; while it runs no other starts for
  // its episode, others still answer.
  EXPECT_FALSE(episode_view::proxy_answer_json("answers-a", stuck, 50ms));
  // The caller gives up after 50 ms whether or not the work has begun, so wait until the second
  // run is counted before relying on it being stuck.
  ASSERT_TRUE(test::eventually([&] { return runs == 2; }));
  // This call would answer instantly if it ran. It is turned away because the stuck one still
  // holds the episode, and the count stays at 2.
  EXPECT_FALSE(episode_view::proxy_answer_json("answers-a", quick));
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(episode_view::proxy_answer_json("answers-b", quick), (Json{{"quick", true}}));
  EXPECT_EQ(runs, 3);

  // Both threads held: a third episode's call waits in the queue, is given
  // up there and never runs.
  EXPECT_FALSE(episode_view::proxy_answer_json("answers-c", stuck, 50ms));
  ASSERT_TRUE(test::eventually([&] { return runs == 4; }));
  // The two stuck calls are those of "answers-a" and "answers-c". This episode has none of its
  // own, so it is the lack of a free thread that stops it.
  EXPECT_FALSE(episode_view::proxy_answer_json("answers-d", quick, 50ms));
  EXPECT_EQ(runs, 4);

  // Once the stuck calls end, their episodes answer again; the dropped
  // answers never show up.
  release.set_value();
  // Retried, because the stuck call needs a moment to finish after the release. Attempts refused
  // meanwhile are not counted.
  ASSERT_TRUE(test::eventually([&] { return episode_view::proxy_answer_json("answers-a", quick).has_value(); }));
  ASSERT_TRUE(test::eventually([&] { return episode_view::proxy_answer_json("answers-c", quick).has_value(); }));
  EXPECT_EQ(episode_view::proxy_answer_json("answers-d", quick), (Json{{"quick", true}}));
  // Four runs before the release and one each for a, c and d after it. An eighth would mean that
  // the call dropped from the queue had run after all.
  EXPECT_EQ(runs, 7);
  EXPECT_FALSE(episode_view::proxy_answer_json("answers-e", [] { return http::json_text("{}", 500); }));
  // An exception on the worker thread reaches the caller as no answer, just like the error status
  // above.
  EXPECT_FALSE(episode_view::proxy_answer_json("answers-e", []() -> http::Response { throw Error("broken"); }));
}
