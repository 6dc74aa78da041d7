// The jobs routes, the job preview and processing views, the activity log,
// the flush and the fingerprint-share log, through the whole router on a
// real spool; the phone that takes a flushed result is a loopback stand-in.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api.h"
#include "api_bodies.h"
#include "events.h"
#include "live_jobs.h"
#include "spool.h"
#include "spool/results.h"
#include "support/stand_in.h"
#include "support/router_client.h"
#include "support/test_state.h"

using namespace quillfen;
using http::Method;
using http::Response;
using Json = nlohmann::json;

namespace {

using Client = test::RouterClient;

Json body_of(const Response& r) { return Json::parse(r.body); }

// The messages on the bus since `rx` subscribed.
std::vector<events::Message> drain(events::Receiver& rx) {
  std::vector<events::Message> out;
  // Reading consumes: a second call gets what was sent since the first. Items that are not
  // messages are skipped.
  while (auto m = rx.try_recv())
    if (auto* msg = std::get_if<events::Message>(&*m)) out.push_back(*msg);
  return out;
}

std::vector<std::string> kinds(const std::vector<events::Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.emplace_back(events::kind_name(m.kind()));
  return out;
}

std::string sql_one(AppState& s, const std::string& sql) {
  auto r = test::rows(s, sql);
  return r.empty() ? "<none>" : r.front();
}

// Changes the spool without going through a route, to put jobs into states such as working or
// failed with no worker running.
void exec(AppState& s, const std::string& sql) {
  s.spool.with([&](Spool& sp) {
    sp.db().exec(sql);
    return 0;
  });
}

}  // namespace

TEST(JobsApi, EnqueueListsTheJobAtTheExplicitTier) {
  test::TestState ts;
  Client c(*ts);
  auto rx = ts->events->subscribe();

  // One body covers three leniencies: `episodeId` is accepted beside `episode_id`, an unknown
  // field is ignored, and the language is trimmed and lower-cased, so " AUTO " is stored as
  // "auto".
  auto r = c.call(Method::Post, "/api/jobs", R"({"episodeId":"E","language":" AUTO ","extra":1})");
  ASSERT_EQ(r.status, 202) << r.body;
  const auto id = body_of(r)["id"].get<std::int64_t>();
  EXPECT_EQ(r.body, fmt::format(R"({{"id":{}}})", id));
  // The order counts: the activity is announced before the job.
  EXPECT_EQ(kinds(drain(rx)), (std::vector<std::string>{"activity", "job"}));

  r = c.call(Method::Get, "/api/jobs");
  ASSERT_EQ(r.status, 200);
  const Json job = body_of(r)["jobs"].at(0);
  std::vector<std::string> keys;
  // The parsed object hands out its keys sorted, so this list pins the exact set of fields but not
  // their order in the answer. The raw text is searched below for that.
  for (auto& [k, v] : job.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"attempts", "engine", "episode_id", "error", "fail_code", "id",
                                            "priority_rank", "progress", "state", "title", "why_queued"}));
  EXPECT_EQ(job["fail_code"], nullptr);
  EXPECT_NE(r.body.find(R"("attempts":0,"engine":null,"episode_id":"E")"), std::string::npos) << r.body;
  EXPECT_EQ(job["why_queued"], "Explicit request");
  EXPECT_EQ(job["priority_rank"], 5000000);
  EXPECT_EQ(job["state"], "queued");
  EXPECT_EQ(sql_one(*ts, "SELECT requested_language FROM jobs"), "auto");
  EXPECT_EQ(sql_one(*ts, "SELECT count(*) FROM activity WHERE kind='queued'"), "1");

  // A language of spaces counts as none; the body's title is kept.
  r = c.call(Method::Post, "/api/jobs", R"({"episode_id":"S","title":"T","language":"   "})");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(sql_one(*ts, "SELECT title || '|' || coalesce(requested_language,'NULL') FROM jobs WHERE episode_id='S'"),
            "T|NULL");
}

TEST(JobsApi, EnqueueRefusalsChangeNothing) {
  test::TestState ts;
  Client c(*ts);
  auto rx = ts->events->subscribe();
  struct Case {
    std::string body, type;
    int status;
    std::string answer;  // whole body, or a prefix ending in "…"
  } cases[] = {
      {R"({"episode_id":"F","language":"Klingon"})", "application/json", 400,
       R"j({"code":"language_invalid","error":"language must be a BCP-47 tag such as en or en-US (or auto)"})j"},
      {R"({"title":"x"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `episode_id`…"},
      {R"({"episode_id":"F"})", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {R"({}{})", "application/json", 400, "Failed to parse the request body as JSON: …"},
  };
  for (const auto& k : cases) {
    auto r = c.call(Method::Post, "/api/jobs", k.body, k.type);
    EXPECT_EQ(r.status, k.status) << k.body;
    // The ellipsis is three bytes in UTF-8, so dropping three leaves the prefix, and `rfind` from
    // position 0 matches at the start of the body or not at all.
    if (k.answer.ends_with("…"))
      EXPECT_EQ(r.body.rfind(k.answer.substr(0, k.answer.size() - 3), 0), 0u) << r.body;
    else
      EXPECT_EQ(r.body, k.answer);
  }
  // Checked after all four requests, since a refusal has to come before the first write: no job,
  // no activity row, no message.
  EXPECT_EQ(sql_one(*ts, "SELECT count(*) FROM jobs"), "0");
  EXPECT_EQ(sql_one(*ts, "SELECT count(*) FROM activity"), "0");
  EXPECT_TRUE(drain(rx).empty());
}

TEST(JobsApi, EnqueueOfAFinishedJobAnnouncesNoQueuedActivity) {
  test::TestState ts;
  Client c(*ts);
  const auto id = body_of(c.call(Method::Post, "/api/jobs", R"({"episode_id":"D"})"))["id"];
  // Subscribing after the first enqueue and this change keeps their messages out of `rx`. The
  // unusual priority 7 would change visibly if the second request raised a finished job.
  exec(*ts, "UPDATE jobs SET state='done', priority=7");
  auto rx = ts->events->subscribe();

  auto r = c.call(Method::Post, "/api/jobs", R"({"episode_id":"D"})");
  ASSERT_EQ(r.status, 202);
  EXPECT_EQ(body_of(r)["id"], id);
  EXPECT_EQ(sql_one(*ts, "SELECT state || '|' || priority FROM jobs"), "done|7");
  // The one row is from the first enqueue. The repeat still answers 202 with the same id and sends
  // the job in its unchanged state, so a listener learns how it stands.
  EXPECT_EQ(sql_one(*ts, "SELECT count(*) FROM activity"), "1");
  const auto sent = drain(rx);
  ASSERT_EQ(kinds(sent), (std::vector<std::string>{"job"}));
  EXPECT_EQ(std::get<Job>(sent[0].payload).state, JobState::Done);

  // A queued job of a higher source keeps its rank; a lower one is raised.
  exec(*ts, "INSERT INTO jobs(episode_id, title, state, priority, why_queued) VALUES "
            "('hi','', 'queued', 9000000, 'Up Next'), ('lo','', 'queued', 3, 'Backfill')");
  ASSERT_EQ(c.call(Method::Post, "/api/jobs", R"({"episode_id":"hi"})").status, 202);
  ASSERT_EQ(c.call(Method::Post, "/api/jobs", R"({"episode_id":"lo"})").status, 202);
  // The explicit tier is 5000000: 9000000 stays above it, 3 is lifted to it. The reason moves with
  // the rank, so `why_queued` names the source that set the priority.
  EXPECT_EQ(test::rows(*ts, "SELECT episode_id, priority, why_queued FROM jobs WHERE episode_id IN ('hi','lo') "
                            "ORDER BY episode_id"),
            (std::vector<std::string>{"hi|9000000|Up Next", "lo|5000000|Explicit request"}));
}

TEST(JobsApi, CancelAndRetryByState) {
  test::TestState ts;
  Client c(*ts);
  const auto id = body_of(c.call(Method::Post, "/api/jobs", R"({"episode_id":"Q"})"))["id"].get<std::int64_t>();
  const std::string cancel = fmt::format("/api/jobs/{}/cancel", id);
  const std::string kNoQueued = R"({"error":"no queued job at this id — it may already be running, done, or gone"})";

  auto r = c.call(Method::Post, fmt::format("/api/jobs/{}/retry", id));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"no failed job at this id"})");

  auto rx = ts->events->subscribe();
  // A queued job is deleted outright, not marked, which is why the same request finds nothing the
  // second time. Listeners get the bare id, as there is no row left to send.
  r = c.call(Method::Post, cancel);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(sql_one(*ts, "SELECT count(*) FROM jobs"), "0");
  const auto sent = drain(rx);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(events::to_json(sent[0]), fmt::format(R"({{"kind":"job_removed","id":{}}})", id));
  r = c.call(Method::Post, cancel);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, kNoQueued);

  // A working job is flagged, in the row and in its live entry.
  const auto w = body_of(c.call(Method::Post, "/api/jobs", R"({"episode_id":"W"})"))["id"].get<std::int64_t>();
  // The queued job is gone by now, so W is the sole row and the updates need no WHERE.
  exec(*ts, "UPDATE jobs SET state='working'");
  // Plays the entry a running job has. Cancel has to reach two places, the flag in the row and the
  // one in the entry; the row itself stays, still working.
  ts->live_jobs.insert(new_live_job(w, "W", ""));
  r = c.call(Method::Post, fmt::format("/api/jobs/{}/cancel", w));
  EXPECT_EQ(r.body, R"({"cancelling":true,"ok":true})");
  EXPECT_EQ(sql_one(*ts, "SELECT state || '|' || cancel_requested FROM jobs"), "working|1");
  EXPECT_TRUE(ts->live_jobs.get(w)->cancel->load());

  // A first pass: only its live entry, never the row.
  r = c.call(Method::Post, "/api/jobs/-5/cancel");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "");
  // A first pass lives under the negated job id, so `-w` is an entry of its own beside `w`.
  // Without such an entry the answer is a 404 with an empty body, as for -5.
  ts->live_jobs.insert(new_live_job(-w, "W", ""));
  // Clears the flag the earlier cancel set, so that a 0 afterwards proves this cancel left the row
  // alone.
  exec(*ts, "UPDATE jobs SET cancel_requested=0");
  r = c.call(Method::Post, fmt::format("/api/jobs/{}/cancel", -w));
  EXPECT_EQ(r.body, R"({"ok":true,"previewOnly":true})");
  EXPECT_EQ(sql_one(*ts, "SELECT cancel_requested FROM jobs"), "0");

  r = c.call(Method::Post, "/api/jobs/abc/cancel");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");

  // Retry clears the whole failure history of an exhausted job; the list
  // says how a failed job ended until then.
  exec(*ts, "UPDATE jobs SET state='failed', fail_code='attempts_exhausted', failures=8, attempts=8");
  EXPECT_EQ(body_of(c.call(Method::Get, "/api/jobs"))["jobs"].at(0)["fail_code"], "attempts_exhausted");
  r = c.call(Method::Post, fmt::format("/api/jobs/{}/retry", w));
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(sql_one(*ts, "SELECT state || '|' || failures || '|' || attempts || '|' || coalesce(fail_code,'NULL') "
                         "FROM jobs"),
            "queued|0|0|NULL");
}

TEST(JobsApi, PreviewAndProcessingViews) {
  test::TestState ts;
  Client c(*ts);
  auto r = c.call(Method::Get, "/api/jobs/999/preview");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  r = c.call(Method::Get, "/api/jobs/999/processing");
  EXPECT_EQ(r.body, R"({"stages":[]})");

  const auto id = body_of(c.call(Method::Post, "/api/jobs", R"({"episode_id":"P"})"))["id"].get<std::int64_t>();
  exec(*ts, fmt::format(R"(INSERT INTO job_previews(job_id, payload) VALUES ({}, '{{"segments":[],"cues":[],"audioSeconds":3}}'))",
                        id));
  // The payload went in as segments, cues, audioSeconds and comes out sorted, so it is parsed and
  // written anew, not passed through. Text that does not parse counts as no preview.
  r = c.call(Method::Get, fmt::format("/api/jobs/{}/preview", id));
  EXPECT_EQ(r.body, R"({"audioSeconds":3,"cues":[],"segments":[]})");
  exec(*ts, fmt::format("UPDATE job_previews SET payload='not json' WHERE job_id={}", id));
  EXPECT_EQ(c.call(Method::Get, fmt::format("/api/jobs/{}/preview", id)).status, 204);

  exec(*ts, fmt::format(R"(INSERT INTO processing_stages(job_id, stage, provider, model, params, usage) VALUES
       ({0}, 'transcription', 'local', 'm1', '{{"z":1,"a":2}}', '{{"requests":1}}'),
       ({0}, 'classification', 'local', 'm2', '{{}}', '{{}}'))",
                        id));
  r = c.call(Method::Get, fmt::format("/api/jobs/{}/processing", id));
  ASSERT_EQ(r.status, 200) << r.body;
  const Json stages = body_of(r)["stages"];
  ASSERT_EQ(stages.size(), 2u);
  EXPECT_EQ(stages[0]["stage"], "transcription");
  // A string would dump with quotes and escapes; this shows that the stored text arrives as an
  // object.
  EXPECT_EQ(stages[0]["params"].dump(), R"({"a":2,"z":1})");
  EXPECT_EQ(stages[1]["model"], "m2");

  // Unlike the preview, one unreadable stage fails the whole request with a 500, even though the
  // other stage is intact.
  exec(*ts, "UPDATE processing_stages SET params='{broken' WHERE stage='classification'");
  r = c.call(Method::Get, fmt::format("/api/jobs/{}/processing", id));
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(body_of(r)["error"].is_string());
}

TEST(JobsApi, ActivityAndFingerprintPages) {
  test::TestState ts;
  Client c(*ts);
  EXPECT_EQ(c.call(Method::Get, "/api/activity").body, R"({"events":[]})");
  c.call(Method::Post, "/api/jobs", R"({"episode_id":"A","title":"T"})");
  const Json events = body_of(c.call(Method::Get, "/api/activity"))["events"];
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["kind"], "queued");
  EXPECT_EQ(events[0]["episode_id"], "A");

  exec(*ts, "INSERT INTO stats_events(kind, episode_id, title, fingerprints_account, fingerprints_crowdsource) "
            "VALUES ('shared_account','e1','t1',2,1), ('transcribed','e2','t2',0,0), "
            "('shared_crowdsource', NULL, NULL, 0, 4)");
  // The row of kind `transcribed` is no share, so the total is 2, and the last inserted share
  // comes first. A share's count adds both columns: 2 + 1 = 3 for the account, 0 + 4 = 4 for the
  // other.
  auto r = c.call(Method::Get, "/api/fingerprints");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json page = body_of(r);
  EXPECT_EQ(page["limit"], 50);
  EXPECT_EQ(page["offset"], 0);
  EXPECT_EQ(page["total"], 2);
  ASSERT_EQ(page["shares"].size(), 2u);
  EXPECT_EQ(page["shares"][0]["destination"], "crowdsource");
  EXPECT_EQ(page["shares"][0]["count"], 4);
  EXPECT_TRUE(page["shares"][0]["episode_id"].is_null());
  EXPECT_EQ(page["shares"][1]["destination"], "account");
  EXPECT_EQ(page["shares"][1]["count"], 3);

  struct Case {
    std::string query;
    std::int64_t limit, offset;
    std::size_t shares;
  } cases[] = {{"limit=1000&offset=-3", 200, 0, 2}, {"limit=0", 1, 0, 1}, {"limit=-5&offset=1", 1, 1, 1},
               {"offset=9", 50, 9, 0}};
  // Out-of-range numbers move to the nearest bound, 1 or 200 for the limit and 0 for the offset,
  // and the answer tells the values used. Offset 9 lies past both shares: an empty page, with the
  // total still 2.
  for (const auto& k : cases) {
    const Json p = body_of(c.call(Method::Get, "/api/fingerprints?" + k.query));
    EXPECT_EQ(p["limit"], k.limit) << k.query;
    EXPECT_EQ(p["offset"], k.offset) << k.query;
    EXPECT_EQ(p["shares"].size(), k.shares) << k.query;
    EXPECT_EQ(p["total"], 2) << k.query;
  }
  // A value that is no number, or a parameter given twice, has no nearest bound and is refused.
  for (const std::string bad : {"limit=abc", "limit=1&limit=2"}) {
    r = c.call(Method::Get, "/api/fingerprints?" + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8") << bad;
  }
}

TEST(JobsApi, FlushDeliversWhatIsDue) {
  test::StandIn phone;
  phone.put("/episodes/.*", [](const httplib::Request&, httplib::Response& res) { res.set_content("OK", "text/plain"); });
  phone.start();
  test::TestStateOptions o;
  o.device_url = phone.url();
  test::TestState ts(o);
  Client c(*ts);
  EXPECT_EQ(c.call(Method::Post, "/api/flush").body, R"({"flushed":0})");

  const auto id = ts->spool.with([](Spool& s) {
    const std::int64_t job = spool::enqueue(s, "ep1", "T");
    // The job is walked from queued through working to pending with a stored result, which is what
    // the flush below picks up.
    s.db().exec(fmt::format("UPDATE jobs SET state='working', engine='M' WHERE id={}", job));
    spool::JobOutput out;
    out.engine = "M";
    Cue cue;
    cue.end = 1;
    cue.text = "hello";
    out.cues.push_back(cue);
    out.audio_seconds = 1;
    spool::mark_job_pending(s, job, out);
    return job;
  });
  // A second one still waits out its back-off: a flush leaves it alone.
  const auto later = ts->spool.with([](Spool& s) {
    const std::int64_t job = spool::enqueue(s, "ep2", "T");
    // An hour ahead in Unix seconds, so this job does not fall due while the test runs.
    s.db().exec(fmt::format("UPDATE jobs SET state='pending', not_before=strftime('%s','now')+3600 WHERE id={}", job));
    return job;
  });
  // The body and its type are ignored here, whereas the enqueue route refuses text/plain with a
  // 415.
  auto r = c.call(Method::Post, "/api/flush", "ignored", "text/plain");
  EXPECT_EQ(r.body, R"({"flushed":1})");
  EXPECT_EQ(sql_one(*ts, fmt::format("SELECT state FROM jobs WHERE id={}", id)), "done");
  EXPECT_EQ(sql_one(*ts, fmt::format("SELECT state FROM jobs WHERE id={}", later)), "pending");
  EXPECT_EQ(c.call(Method::Post, "/api/flush").body, R"({"flushed":0})");
}

TEST(JobsApi, FingerprintPageBounds) {
  struct Case {
    std::optional<std::int64_t> limit, offset;
    api::FingerprintPage want;
  } cases[] = {{std::nullopt, std::nullopt, {50, 0}},
               {0, 0, {1, 0}},
               {201, 1, {200, 1}},
               {INT64_MIN, INT64_MIN, {1, 0}},
               {INT64_MAX, INT64_MAX, {200, INT64_MAX}}};
  // An absent value takes the default, 50 or 0, while a given limit of 0 is raised to 1. The
  // offset has no upper bound: INT64_MAX passes unchanged, so whatever uses the page has to cope
  // with it.
  for (const auto& k : cases) EXPECT_EQ(api::fingerprint_page({k.limit, k.offset}), k.want);
}

TEST(LiveJobTableEntries, ACopyInKeyOrder) {
  LiveJobTable table;
  for (std::int64_t id : {7, -7, 3}) table.insert(new_live_job(id, fmt::format("e{}", id), ""));
  // Inserted as 7, -7, 3 and read as -7, 3, 7, so entries under negated ids come before the
  // others.
  const auto entries = table.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].first, -7);
  EXPECT_EQ(entries[1].first, 3);
  EXPECT_EQ(entries[2].second.episode_id, "e7");
  table.remove(3);
  // The earlier list is a copy, so the removal does not reach it; a caller can walk it while the
  // table changes.
  EXPECT_EQ(entries.size(), 3u);
  EXPECT_EQ(table.entries().size(), 2u);
}
