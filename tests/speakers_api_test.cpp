// The speakers routes, the relabelling after a correction and the remote
// speaker_correct command, on real libraries, spools and a loopback account.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api.h"
#include "speakers/api.h"
#include "speakers/library.h"
#include "speakers/settings.h"
#include "spool.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"
#include "support/test_state.h"

using namespace quillfen;
namespace lib = quillfen::speakers::library;
using http::Method;
using http::Request;
using http::Response;
using Json = nlohmann::json;

namespace {

// Cluster n is labelled "Speaker n+1", so cluster 0 is "Speaker 1"; the tests below rely on that
// shift when they match a cluster to its cues. Clusters 0 and 1 get embeddings at right angles,
// (1,0,0) and (0,1,0), so the two voices share no similarity. Any cluster above 1 would repeat the
// embedding of cluster 1.
lib::RunSpeaker run_speaker(std::int64_t cluster) {
  lib::RunSpeaker s;
  s.cluster = cluster;
  s.label = fmt::format("Speaker {}", cluster + 1);
  s.source = "diarization";
  s.model = "m1";
  s.embedding = std::vector<float>{cluster == 0 ? 1.0f : 0.0f, cluster == 0 ? 0.0f : 1.0f, 0.0f};
  s.learn = true;
  s.confidence = 0.5;
  s.seconds = 30;
  s.segments = {{0.0, 30.0}};
  return s;
}

// ep1 with two anonymous speakers, clusters 0 and 1.
void store_episode(const std::filesystem::path& data_dir, const std::string& episode = "ep1") {
  // Written through the library's own code into the state's data directory, where the routes look
  // it up. Both rows carry an embedding, and tests that count prints expect exactly these two.
  auto db = lib::open_library(lib::library_path(data_dir));
  lib::store_run(db, episode, "Show", "Title", {run_speaker(0), run_speaker(1)});
}

// Returns the first value of any integer query, so it also serves to look up a person's id. A
// query without a value gives -1, which no COUNT can yield, so it can't be mistaken for an empty
// table.
std::int64_t count(const std::filesystem::path& data_dir, const std::string& sql) {
  auto db = lib::open_library(lib::library_path(data_dir));
  return db.query_int64(sql).value_or(-1);
}

Json cue(const std::string& speaker, double start) {
  return {{"start", start}, {"end", start + 1}, {"text", "hi"}, {"speaker", speaker}};
}

// A job of the episode whose result waits in the spool with these cues.
void pending_job(AppState& state, const std::string& episode, const Json& cues) {
  // The real enqueue creates the row, then plain SQL moves it to pending, so no transcription has
  // to run first. The parameters are numbered: id fills ?1 and the cue text ?2, although ?2 stands
  // first in the statement.
  state.spool.with([&](Spool& s) {
    const std::int64_t id = spool::enqueue(s, episode, "Title");
    auto st = s.db().prepare("UPDATE jobs SET state='pending', cues=?2 WHERE id=?1");
    st.bind_all(id, cues.dump()).run();
    return 0;
  });
}

// Reads the cues back from the spool rather than from a reply, so a test sees what the next
// delivery would carry. An episode without a job gives a null Json.
Json stored_cues(AppState& state, const std::string& episode) {
  return state.spool.with([&](Spool& s) {
    auto st = s.db().prepare("SELECT cues FROM jobs WHERE episode_id=?1");
    st.bind(1, episode);
    return st.step() ? Json::parse(st.column_text(0)) : Json();
  });
}

// Drives the router in process, without a socket. The state is taken by value, yet tests read the
// router's changes back through their own TestState, so both must refer to the same spool and data
// directory.
struct Client {
  http::Router router;
  explicit Client(AppState state) : router(api::build_router(std::move(state), "127.0.0.1")) {}
  Response call(Method m, const std::string& target, std::optional<std::string> body = std::nullopt) {
    // Each request carries a loopback Host and the CSRF header, so a refusal seen in a test comes
    // from the path or body under test.
    std::vector<Request::Header> headers{{"Host", "127.0.0.1:7788"},
                                         {std::string(api::kCsrfHeader), std::string(64, 'c')}};
    // A request without a body goes out without a content type, as the reject and forget calls do.
    if (body) headers.emplace_back("Content-Type", "application/json");
    Request req(m, target, std::move(headers), body.value_or(""));
    return router.handle(req);
  }
};

Json body_of(const Response& r) { return Json::parse(r.body); }

test::TestStateOptions account_mode(const std::string& url) {
  test::TestStateOptions o;
  o.account_api_base = url;
  return o;
}

}  // namespace

TEST(SpeakersRoutes, AnEmptyLibraryAndTheErrorAnswers) {
  test::TestState ts;
  Client c(*ts);

  auto r = c.call(Method::Get, "/api/speakers");
  ASSERT_EQ(r.status, 200) << r.body;
  // Json equality ignores key order, so this pins keys and values but not their layout. The same
  // defaults come back in SwitchingTheLibraryOff when a body leaves a key out.
  EXPECT_EQ(body_of(r), Json::parse(R"({"settings":{"library":false,"autoLearn":true,"modelNaming":true,
                                       "retentionDays":30},"persons":[],"review":[]})"));
  // Listing an unknown episode is no error and gives an empty list, whereas correcting a speaker
  // that isn't there gives 404 in the cases below.
  r = c.call(Method::Get, "/api/speakers/episodes/nope");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r), Json::parse(R"({"speakers":[]})"));

  store_episode(ts.data_dir());
  struct Case {
    Method method;
    std::string target;
    std::optional<std::string> body;
    int status;
    std::string error;
  };
  // The cases share one state and run in order, so each has to leave the library as it found it.
  // Limits are hit one step outside: 0 days where 1 is the least, and 121 letters where 120 is the
  // most.
  const Case cases[] = {
      {Method::Put, "/api/speakers/settings", R"({"retentionDays":0})", 400, "retentionDays must be 1-3650"},
      {Method::Post, "/api/speakers/episodes/ep1/7/confirm", R"({"name":"Ann"})", 404,
       "no speaker 7 recorded for episode ep1"},
      {Method::Post, "/api/speakers/episodes/ep1/7/reject", std::nullopt, 404, "no speaker 7 recorded for episode ep1"},
      {Method::Post, "/api/speakers/episodes/ep1/0/confirm", Json{{"name", std::string(121, 'a')}}.dump(), 400,
       "a speaker name must be 1-120 characters"},
      {Method::Put, "/api/speakers/persons/999", R"({"name":"Ann"})", 404, "no such person"},
      {Method::Post, "/api/speakers/persons/999/forget", std::nullopt, 404, "Query returned no rows"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    r = c.call(k.method, k.target, k.body);
    EXPECT_EQ(r.status, k.status) << r.body;
    // Compares the whole body, so an error answer may hold nothing besides its error key.
    EXPECT_EQ(body_of(r), Json({{"error", k.error}}));
  }
  // The refused settings change must not have created the settings file, and the refused
  // confirmations must not have left a person behind.
  EXPECT_FALSE(std::filesystem::exists(ts.data_dir() / "speakers.json"));
  EXPECT_EQ(count(ts.data_dir(), "SELECT COUNT(*) FROM persons"), 0);

  r = c.call(Method::Post, "/api/speakers/forget-all");
  EXPECT_EQ(r.status, 200);
  // The two episode prints are clusters 0 and 1 from store_episode. Persons and voiceprints are 0
  // because no confirmation above succeeded.
  EXPECT_EQ(body_of(r), Json::parse(R"({"forgotten":{"persons":0,"voiceprints":0,"episodePrints":2}})"));
  // Forgetting everything removes the episode rows themselves. Switching the library off, tested
  // further down, keeps the rows and clears only their embeddings.
  EXPECT_EQ(count(ts.data_dir(), "SELECT COUNT(*) FROM episode_speakers"), 0);
}

// Here only the status matters, not the wording. Cluster 0 of ep1 does exist, so the cases aimed
// at it can fail only because of their input.
TEST(SpeakersRoutes, BadInputIsRefusedAndChangesNothing) {
  test::TestState ts;
  store_episode(ts.data_dir());
  Client c(*ts);
  struct Case {
    Method method;
    std::string target;
    std::optional<std::string> body;
    int status;
  };
  // The 20-digit cluster doesn't fit in 64 bits, and "+0" must be refused even though a lenient
  // parser would read it as the existing cluster 0. Broken JSON gives 400, while valid JSON
  // without the required name gives 422. A URL with a leading space is refused, not trimmed,
  // unlike a name.
  const Case cases[] = {
      {Method::Post, "/api/speakers/episodes/ep1/1.5/confirm", R"({"name":"Ann"})", 400},
      {Method::Post, "/api/speakers/episodes/ep1/x/reject", std::nullopt, 400},
      {Method::Post, "/api/speakers/episodes/ep1/99999999999999999999/reject", std::nullopt, 400},
      {Method::Post, "/api/speakers/episodes/ep1/+0/reject", std::nullopt, 400},
      {Method::Put, "/api/speakers/persons/abc", R"({"name":"Ann"})", 400},
      {Method::Post, "/api/speakers/persons/abc/forget", std::nullopt, 400},
      {Method::Post, "/api/speakers/episodes/ep1/0/confirm", "{name", 400},
      {Method::Post, "/api/speakers/episodes/ep1/0/confirm", R"({"url":"https://a.example"})", 422},
      {Method::Post, "/api/speakers/episodes/ep1/0/confirm", R"({"name":"Ann","url":" https://a.example"})", 400},
      {Method::Put, "/api/speakers/settings", "{bad", 400},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target + " " + k.body.value_or(""));
    auto r = c.call(k.method, k.target, k.body);
    EXPECT_EQ(r.status, k.status) << r.body;
  }
  EXPECT_EQ(count(ts.data_dir(), "SELECT COUNT(*) FROM persons"), 0);
  // Both rows must still be in one of the two states that come before a correction; a confirm or
  // reject that slipped through would lower the count to 1.
  EXPECT_EQ(count(ts.data_dir(), "SELECT COUNT(*) FROM episode_speakers WHERE state='unknown' OR state='identified'"),
            2);
  EXPECT_FALSE(std::filesystem::exists(ts.data_dir() / "speakers.json"));
}

// The account has no routes and only records requests, so its empty log shows that a pending
// result is relabelled locally. The coming delivery carries the new labels, and a second upload
// isn't needed.
TEST(SpeakersRoutes, ConfirmRelabelsThePendingResultWithoutAskingTheAccount) {
  test::StandIn account;
  account.start();
  test::TestState ts(account_mode(account.url()));
  store_episode(ts.data_dir());
  // Two of the three cues carry the label of cluster 0, so exactly two must change and the middle
  // one must stay.
  pending_job(*ts, "ep1", Json::array({cue("Speaker 1", 0), cue("Speaker 2", 1), cue("Speaker 1", 2)}));
  Client c(*ts);

  // The name is stored without its outer spaces, and a URL of blanks only counts as none: the
  // person row checked at the end has a NULL url.
  auto r = c.call(Method::Post, "/api/speakers/episodes/ep1/0/confirm", R"({"name":"  Ann Lee  ","url":"   "})");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json reply = body_of(r);
  EXPECT_EQ(reply["relabelledLocalCues"], 2);
  EXPECT_EQ(reply["redelivered"], "pending result relabelled; it goes out with the next delivery");
  // Each change is a pair of old and new label. Only the corrected cluster is listed, since the
  // label of the other one stays the same.
  EXPECT_EQ(reply["changes"], Json::parse(R"([["Speaker 1","Ann Lee"]])"));
  EXPECT_EQ(reply["speaker"]["personName"], "Ann Lee");
  EXPECT_EQ(reply["speaker"]["state"], "confirmed");
  const Json cues = stored_cues(*ts, "ep1");
  EXPECT_EQ(cues[0]["speaker"], "Ann Lee");
  EXPECT_EQ(cues[1]["speaker"], "Speaker 2");
  EXPECT_EQ(cues[2]["speaker"], "Ann Lee");
  EXPECT_TRUE(account.requests().empty());
  EXPECT_EQ(count(ts.data_dir(), "SELECT COUNT(*) FROM persons WHERE name='Ann Lee' AND url IS NULL"), 1);

  // The same confirmation again changes no label and touches nothing.
  r = c.call(Method::Post, "/api/speakers/episodes/ep1/0/confirm", R"({"name":"Ann Lee"})");
  EXPECT_EQ(body_of(r)["changes"], Json::array());
  EXPECT_EQ(body_of(r)["relabelledLocalCues"], 0);
  // With no label changed, redelivered is null rather than a message, even though the job is still
  // pending.
  EXPECT_TRUE(body_of(r)["redelivered"].is_null());
  EXPECT_TRUE(account.requests().empty());
}

// No job waits in the spool here, so the correction turns to the copy held by the account: a GET
// fetches it, and a PUT sends it back only if some cue carried the old label. Each case varies one
// answer of the account or the shape of its document.
TEST(SpeakersRelabel, TheAccountCopy) {
  // Three of the four cues say "Speaker 1", the label of cluster 0, which is where the "3
  // relabelled cues" in the first case comes from.
  const Json three_old = Json::array({cue("Speaker 1", 0), cue("Speaker 1", 1), cue("Speaker 2", 2), cue("Speaker 1", 3)});
  struct Case {
    std::string name;
    int get_status;
    Json doc;
    int put_status;
    // Compared as a prefix, so a case may leave out the tail of a longer message.
    std::string redelivered;  // "" for null
    bool sent;
  };
  // A cue field that relabelling knows nothing about; it has to survive the round trip.
  Json with_extra = three_old;
  with_extra[0]["emphasis"] = "loud";
  // Holds both kinds of top-level field: title has to be kept, while the timestamps and the two
  // node fields have to be gone from what is sent. The revision of 0 has to be replaced.
  const Json full = {{"cues", with_extra}, {"createdAt", 1}, {"updatedAt", 2}, {"tavroNodeId", "n"},
                     {"tavroNode", {{"a", 1}}}, {"title", "kept"}, {"speakerLabelsRevision", 0}};
  // A missing copy (404) and a copy without the old label both give null, because there is nothing
  // to do. A failed lookup, a copy without usable cues and a refused PUT are reported in words.
  // The document with an embedding is stopped before sending, so its case expects no PUT.
  const Case cases[] = {
      {"re-sent", 200, full, 200, "account copy re-sent with 3 relabelled cues", true},
      {"conflict", 200, full, 409,
       "account copy not relabelled: PUT account result (speaker labels) → 409 Conflict: already newer", true},
      {"embedding", 200, {{"cues", three_old}, {"embedding", Json::array({0.1, 0.2})}}, 200,
       "account copy not relabelled: speaker labels was not sent: ", false},
      {"no cues", 200, {{"title", "x"}}, 200, "account copy has no cues to relabel", false},
      {"bad cues", 200, {{"cues", Json::array({1, 2})}}, 200, "account copy has no cues to relabel", false},
      {"no old labels", 200, {{"cues", Json::array({cue("Speaker 2", 0)})}}, 200, "", false},
      {"no copy", 404, Json::object(), 200, "", false},
      {"lookup failed", 500, Json::object(), 200, "account copy not relabelled: account result lookup failed", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    test::StandIn account;
    // A 404 comes from the stand-in having no route.
    if (k.get_status != 404)
      account.get("/v1/companions/results/ep1", [&](const httplib::Request&, httplib::Response& res) {
        res.status = k.get_status;
        res.set_content(k.doc.dump(), "application/json");
      });
    account.put("/v1/companions/results/ep1", [&](const httplib::Request&, httplib::Response& res) {
      res.status = k.put_status;
      // The padded text shows that the account's answer is trimmed before it becomes part of the
      // message.
      res.set_content(k.put_status == 409 ? "  already newer  " : "{}", "application/json");
    });
    account.start();
    test::TestState ts(account_mode(account.url()));
    store_episode(ts.data_dir());

    // Called directly, not through a route, with the correction given as episode, cluster and
    // person. Cluster 0 is the one labelled "Speaker 1".
    const Json reply = speakers::api::relabel_delivered(*ts, {"ep1", std::int64_t{0}, api::PersonBody{"Ann", {}, {}}});
    // Counts only cues in the spool, so it stays 0 even when three cues of the account copy were
    // relabelled; that number appears in the message alone.
    EXPECT_EQ(reply["relabelledLocalCues"], 0);
    if (k.redelivered.empty()) {
      EXPECT_TRUE(reply["redelivered"].is_null()) << reply.dump();
    } else {
      EXPECT_TRUE(reply["redelivered"].get<std::string>().starts_with(k.redelivered)) << reply.dump();
    }
    const auto requests = account.requests();
    ASSERT_GE(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer t");
    // The exact count also shows that a 409 isn't retried: the conflict case stops at one GET and
    // one PUT. The ASSERT guards requests[1] below.
    ASSERT_EQ(requests.size(), k.sent ? 2u : 1u);
    if (!k.sent) continue;
    EXPECT_EQ(requests[1].method, "PUT");
    EXPECT_EQ(requests[1].path, "/v1/companions/results/ep1");
    const Json sent = Json::parse(requests[1].body);
    EXPECT_EQ(sent["source"], "companion");
    EXPECT_TRUE(sent["speakerLabelsRevision"].is_number_integer());
    // The fetched document had revision 0, so a value this large can't have been copied from it.
    EXPECT_GT(sent["speakerLabelsRevision"].get<std::int64_t>(), 1700000000);
    for (const char* gone : {"createdAt", "updatedAt", "tavroNodeId", "tavroNode"}) EXPECT_FALSE(sent.contains(gone));
    EXPECT_EQ(sent["title"], "kept");
    EXPECT_EQ(sent["cues"][0]["emphasis"], "loud");
    EXPECT_EQ(sent["cues"][0]["speaker"], "Ann");
    // The cue of the other speaker, in the midst of relabelled ones, keeps its label and its
    // place.
    EXPECT_EQ(sent["cues"][2]["speaker"], "Speaker 2");
    EXPECT_EQ(sent["cues"][3]["speaker"], "Ann");
  }
}

// Unencoded, the slash in "a/b?c" would start another path segment and the question mark would
// start a query, so the request would name a different resource.
TEST(SpeakersRelabel, AnEpisodeIdIsOneEncodedPathSegment) {
  test::StandIn account;
  std::string target;
  // Matches any path, so a wrongly built one is still captured and shown by the final comparison.
  // The raw target is kept because httplib decodes the path, which would hide the encoding.
  account.get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    target = req.target;
    res.set_content(R"({"cues":[]})", "application/json");
  });
  account.start();
  test::TestState ts(account_mode(account.url()));
  store_episode(ts.data_dir(), "a/b?c");
  const Json reply = speakers::api::relabel_delivered(*ts, {"a/b?c", std::int64_t{1}, api::PersonBody{"Bo", {}, {}}});
  // An empty cues array counts as nothing to relabel and gives null, unlike a document that has no
  // cues field at all.
  EXPECT_TRUE(reply["redelivered"].is_null());
  ASSERT_EQ(account.requests().size(), 1u);
  EXPECT_EQ(target, "/v1/companions/results/a%2Fb%3Fc");
}

TEST(SpeakersSettingsRoute, SwitchingTheLibraryOff) {
  test::TestState ts;
  store_episode(ts.data_dir());
  Client c(*ts);
  // Counts the rows that still hold an embedding, apart from the rows themselves; the last checks
  // tell the two numbers apart.
  const std::string prints = "SELECT COUNT(*) FROM episode_speakers WHERE embedding IS NOT NULL";
  auto r = c.call(Method::Put, "/api/speakers/settings", R"({"library":true,"retentionDays":10})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r)["settings"]["library"], true);

  // A body without the library key keeps it on and erases nothing.
  r = c.call(Method::Put, "/api/speakers/settings", R"({"autoLearn":false})");
  // The previous call set retentionDays to 10, and here it is back at 30: a key left out falls
  // back to its default rather than keeping its stored value. Only library behaves differently,
  // since falling back to false would erase the prints.
  EXPECT_EQ(body_of(r)["settings"], Json::parse(R"({"library":true,"autoLearn":false,"modelNaming":true,
                                                   "retentionDays":30})"));
  EXPECT_EQ(count(ts.data_dir(), prints), 2);

  // Off with a bad value: refused before anything is erased.
  r = c.call(Method::Put, "/api/speakers/settings", R"({"library":false,"retentionDays":4000})");
  // The limit is 3650 days, so 4000 fails. Validation has to come before the erasure, because lost
  // embeddings can't be brought back by refusing the request afterwards.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(count(ts.data_dir(), prints), 2);
  // Read from disk, so this checks the stored setting and not merely the reply.
  EXPECT_EQ(speakers::api::load_settings(ts.data_dir()).library, true);

  r = c.call(Method::Put, "/api/speakers/settings", R"({"library":false})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(count(ts.data_dir(), prints), 0);
  // The rows outlive their embeddings, so the episode still knows its speakers and labels.
  EXPECT_EQ(count(ts.data_dir(), "SELECT COUNT(*) FROM episode_speakers"), 2);
  EXPECT_EQ(speakers::api::load_settings(ts.data_dir()).library, false);
}

TEST(SpeakerCorrectCommand, ParamsAndOutcomes) {
  struct Case {
    std::string params;
    std::string status;
    std::string error_or_label;  // the error, or the new label of cluster 1's change
  };
  // A missing action means confirm, and action names are case-sensitive. The cluster must be a
  // JSON integer: 2.0 is a float, and the 20-digit number overflows and is parsed as one too, so
  // both count as no cluster given. In the last case cluster 1 wins over the label of cluster 0.
  const Case cases[] = {
      {R"([])", "failed", "speaker_correct needs params.episodeId"},
      {R"({"episodeId":3})", "failed", "speaker_correct needs params.episodeId"},
      {R"({"episodeId":"ep1"})", "failed", "speaker_correct needs params.speaker (the label shown) or params.cluster"},
      {R"({"episodeId":"ep1","cluster":2.0})", "failed",
       "speaker_correct needs params.speaker (the label shown) or params.cluster"},
      {R"({"episodeId":"ep1","cluster":99999999999999999999})", "failed",
       "speaker_correct needs params.speaker (the label shown) or params.cluster"},
      {R"({"episodeId":"ep1","speaker":"Speaker 2"})", "failed", "confirm needs params.name"},
      {R"({"episodeId":"ep1","speaker":"Speaker 2","action":"Confirm","name":"A"})", "failed",
       "unknown speaker_correct action \"Confirm\""},
      {R"({"episodeId":"ep1","cluster":1,"name":"  "})", "failed", "a speaker name must be 1-120 characters"},
      {R"({"episodeId":"ep1","cluster":1,"name":"A","personUrl":"ftp://x"})", "failed",
       "a person URL must be http(s) and at most 500 characters"},
      {R"({"episodeId":"ep1","cluster":7,"action":"reject"})", "failed", "no speaker 7 recorded for episode ep1"},
      {R"({"episodeId":"ep1","speaker":"Nobody","name":"A"})", "failed",
       "no speaker labelled \"Nobody\" in episode ep1"},
      {R"({"episodeId":"ep1","speaker":"Speaker 2","name":"  Cy Ray  "})", "done", "Cy Ray"},
      {R"({"episodeId":"ep1","cluster":1,"speaker":"Speaker 1","action":"correct","name":"Di"})", "done", "Di"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.params);
    test::TestState ts;  // phone mode: nothing pending means nothing to send
    // Each case starts from a fresh library, so a name confirmed by one can't alter the labels
    // that the next one looks up.
    store_episode(ts.data_dir());
    const auto [status, result] = speakers::api::run_speaker_correct(*ts, Json::parse(k.params));
    EXPECT_EQ(status, k.status) << result.dump();
    if (status == "failed") {
      EXPECT_EQ(result, Json({{"error", k.error_or_label}}));
      continue;
    }
    // Both successful cases correct cluster 1, one by its label and one by its number, so the old
    // label is "Speaker 2" in each.
    EXPECT_EQ(result["changes"], Json::array({Json::array({"Speaker 2", k.error_or_label})}));
    EXPECT_EQ(result["speaker"]["cluster"], 1);
    EXPECT_EQ(result["speaker"]["personName"], k.error_or_label);
    EXPECT_EQ(result["relabelledLocalCues"], 0);
    EXPECT_TRUE(result["redelivered"].is_null());
    std::vector<std::string> keys;
    // Json objects iterate in key order, so the expected list is alphabetical. It pins the exact
    // set of keys in the result.
    for (const auto& [key, _] : result.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"changes", "redelivered", "relabelledLocalCues", "speaker"}));
  }
}

TEST(SpeakerCorrectCommand, RejectByClusterIgnoresTheLabelAndRelabelsThePendingResult) {
  test::TestState ts;
  store_episode(ts.data_dir());
  // The confirmation comes first, so that the label shown for cluster 1 is "Ed" and the rejection
  // has something to undo.
  ASSERT_EQ(speakers::api::run_speaker_correct(
                *ts, Json::parse(R"({"episodeId":"ep1","cluster":1,"action":"confirm","name":"Ed"})"))
                .first,
            "done");
  // Queued after the confirmation, with the label already changed, so the cue to be relabelled
  // says "Ed" and not "Speaker 2".
  pending_job(*ts, "ep1", Json::array({cue("Ed", 0), cue("Speaker 1", 1)}));
  const auto [status, result] = speakers::api::run_speaker_correct(
      *ts, Json::parse(R"({"episodeId":"ep1","cluster":1,"speaker":"Speaker 1","action":"reject"})"));
  ASSERT_EQ(status, "done") << result.dump();
  EXPECT_EQ(result["speaker"]["cluster"], 1);
  EXPECT_EQ(result["speaker"]["state"], "rejected");
  // Rejecting gives the cluster its diarization label back. Had the label in the params been
  // followed instead, the change would concern cluster 0 and "Speaker 1".
  EXPECT_EQ(result["changes"], Json::parse(R"([["Ed","Speaker 2"]])"));
  EXPECT_EQ(result["relabelledLocalCues"], 1);
  EXPECT_EQ(result["redelivered"], "pending result relabelled; it goes out with the next delivery");
  EXPECT_EQ(stored_cues(*ts, "ep1")[0]["speaker"], "Speaker 2");
}

TEST(SpeakersRoutes, EditingAndForgettingAPerson) {
  test::TestState ts;
  store_episode(ts.data_dir());
  Client c(*ts);
  ASSERT_EQ(c.call(Method::Post, "/api/speakers/episodes/ep1/1/confirm", R"({"name":"Ann"})").status, 200);
  // Uses count to fetch the id, which the person routes need in their path.
  const std::int64_t id = count(ts.data_dir(), "SELECT id FROM persons WHERE name='Ann'");
  const std::string person = "/api/speakers/persons/" + std::to_string(id);

  auto r = c.call(Method::Put, person, R"({"name":" Ann Lee ","guid":"  "})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r), Json::parse(R"({"ok":true})"));
  // The outer spaces are removed from the name, and a guid of blanks only is stored as NULL.
  EXPECT_EQ(count(ts.data_dir(), "SELECT COUNT(*) FROM persons WHERE name='Ann Lee' AND guid IS NULL"), 1);

  r = c.call(Method::Get, "/api/speakers");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r)["persons"][0]["name"], "Ann Lee");
  r = c.call(Method::Get, "/api/speakers/episodes/ep1");
  // The episode was confirmed as "Ann" and not touched since, yet it shows the new name, so
  // renaming a person reaches earlier confirmations. Index 1 is cluster 1.
  EXPECT_EQ(body_of(r)["speakers"][1]["personName"], "Ann Lee");
  // The stored row does hold an embedding, but the listing must not expose it, not even as a key.
  EXPECT_FALSE(r.body.find("embedding") != std::string::npos);

  r = c.call(Method::Post, person + "/forget");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r)["forgotten"]["persons"], 1);
  EXPECT_EQ(count(ts.data_dir(), "SELECT COUNT(*) FROM persons"), 0);
}

TEST(SpeakersRelabel, ADamagedPendingResultIsReportedAndTheAccountLeftAlone) {
  test::StandIn account;
  account.start();
  test::TestState ts(account_mode(account.url()));
  store_episode(ts.data_dir());
  ts->spool.with([&](Spool& s) {
    const std::int64_t id = spool::enqueue(s, "ep1", "Title");
    // The text breaks off inside an object, so parsing the stored cues fails while the job still
    // counts as pending.
    s.db().prepare("UPDATE jobs SET state='pending', cues='[{' WHERE id=?1").bind_all(id).run();
    return 0;
  });
  const Json reply = speakers::api::relabel_delivered(*ts, {"ep1", std::int64_t{0}, api::PersonBody{"Ann", {}, {}}});
  EXPECT_EQ(reply["relabelledLocalCues"], 0);
  // The failure is reported in the reply instead of ending the call. Only the start is compared,
  // since the rest depends on the parser's wording.
  EXPECT_TRUE(reply["redelivered"].get<std::string>().starts_with("pending result not relabelled: reading the stored cues"))
      << reply.dump();
  // A pending job decides the route even if it can't be read: the account isn't asked as a
  // fallback.
  EXPECT_TRUE(account.requests().empty());
  EXPECT_EQ(reply["speaker"]["personName"], "Ann");  // the correction itself stands
}
