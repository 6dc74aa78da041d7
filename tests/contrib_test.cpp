// Crowd sharing against a stand-in account on loopback with a real spool:
// the protocol's replies and refusals, the verdict, the stored acceptance,
// one kind's contribution, whole-episode sharing and the automatic run
// after a delivery.
#include "contrib.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "config.h"
#include "episode_key.h"
#include "platform/ascii.h"
#include "platform/detached.h"
#include "platform/json.h"
#include "spool.h"
#include "spool/private_episodes.h"
#include "support/daemon.h"
#include "support/crowd_sharing.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/read_error.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"
#include "support/temp_spool.h"
#include "support/test_state.h"
#include "transcript.h"
#include "worker.h"

using namespace quillfen;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// The account service with the crowd's routes behind it. Tests change the
// answers before the requests that read them.
struct Account {
  // The route handlers capture this and read the fields below at the moment a request arrives. An
  // Account must therefore stay at the address where it was built, and a test has to set a field
  // before it triggers the request that should see it.
  test::StandIn server;
  int episode_status = 200;
  // The default episode has a publisher guid but no feed or audio URL, so nothing about it can
  // match a private feed. Tests add feedUrl or blank the guid to reach the refusals.
  Json episode = {{"id", "E1"}, {"title", "One"}, {"guid", "g-1"}};
  int feeds_status = 200;
  // An empty list is a successful listing with no private feeds, which is a different thing from a
  // listing that fails. Tests set feeds_status to 503 for the failure.
  Json feeds = {{"privateFeeds", Json::array()}};
  Json settings = {{"settings", Json::object()}};
  int result_status = 200;
  // The default result holds content for transcript, segments and chapters, an empty contentSpans
  // and no fingerprint. A full share of it gives four ledger rows and three posts: contentSpans is
  // skipped for want of content, and a missing fingerprint gets no row at all.
  Json result = {{"audioDuration", 1800},
                 {"language", "en"},
                 {"cues", Json::array({{{"start", 0}, {"end", 2}, {"text", "hello"}}})},
                 {"segments", Json::array({{{"kind", "ad"}, {"startTime", 1}, {"endTime", 2}}})},
                 {"chapters", Json::array({{{"startTime", 0}, {"title", "Start"}}})},
                 {"contentSpans", Json::array()}};
  // With accepted false, a gate that passes must first post the user's stored acceptance to the
  // account. Tests that expect no such post set accepted to true.
  Json guidelines = {{"version", "3"}, {"accepted", false}, {"markdown", "Be kind."}};
  int accept_status = 200;
  int contrib_status = 200;
  // The reply has an id but no status, which the client reads as "pending". That is why successful
  // rows throughout these tests show pending.
  std::string contrib_body = R"({"id":"c1"})";
  int fingerprint_status = 200;
  std::string fingerprint_body = R"({"id":"f1"})";

  Account() {
    // Captures nothing and is copied into each handler, since the handlers go on running after
    // this constructor has returned.
    auto json_answer = [](httplib::Response& res, int status, const std::string& body) {
      res.status = status;
      res.set_content(body, "application/json");
    };
    server.get("/v1/companions/episodes/(.*)", [this, json_answer](const httplib::Request&, httplib::Response& res) {
      json_answer(res, episode_status, episode.dump());
    });
    server.get("/v1/(tavro|companions)/private-feeds", [this, json_answer](const httplib::Request&, httplib::Response& res) {
      json_answer(res, feeds_status, feeds.dump());
    });
    server.get("/sync/settings", [this, json_answer](const httplib::Request&, httplib::Response& res) {
      json_answer(res, 200, settings.dump());
    });
    server.get("/v1/companions/results/(.*)", [this, json_answer](const httplib::Request&, httplib::Response& res) {
      json_answer(res, result_status, result.dump());
    });
    // Takes a delivered result without keeping it. A later GET still answers with the result
    // field, so what is shared after a delivery is that field's content and not the job's output.
    server.put("/v1/companions/results/(.*)", [json_answer](const httplib::Request&, httplib::Response& res) {
      json_answer(res, 200, "{}");
    });
    server.get("/v1/devices", [json_answer](const httplib::Request&, httplib::Response& res) {
      json_answer(res, 200, R"({"devices":[]})");
    });
    server.get("/contrib/guidelines", [this, json_answer](const httplib::Request&, httplib::Response& res) {
      json_answer(res, 200, guidelines.dump());
    });
    server.post("/contrib/guidelines/accept", [this, json_answer](const httplib::Request&, httplib::Response& res) {
      // The failure body is plain text on purpose: it has to appear word for word at the end of
      // the gate's error message.
      json_answer(res, accept_status, accept_status == 200 ? "{}" : "down for maintenance");
    });
    server.post("/contrib", [this, json_answer](const httplib::Request&, httplib::Response& res) {
      json_answer(res, contrib_status, contrib_body);
    });
    server.post("/contrib/fingerprint", [this, json_answer](const httplib::Request&, httplib::Response& res) {
      json_answer(res, fingerprint_status, fingerprint_body);
    });
    // Starts after the last route is registered, so the first request already finds them all.
    server.start();
  }

  // Compares the whole path, so asking for /contrib leaves out /contrib/fingerprint and the
  // guidelines routes. The copies keep the order in which the server recorded the requests, which
  // tests rely on when they use back() or an index.
  std::vector<test::Recorded> to(const std::string& method, const std::string& path) const {
    std::vector<test::Recorded> out;
    for (auto& r : server.requests())
      if (r.method == method && r.path == path) out.push_back(r);
    return out;
  }
  // Counts by prefix, so the guidelines query, the acceptance, contributions and fingerprints all
  // add one. Tests use it to show that a run did not contact the crowd at all, or did so exactly
  // once.
  std::size_t crowd_requests() const {
    std::size_t n = 0;
    for (auto& r : server.requests()) n += r.path.rfind("/contrib", 0) == 0;
    return n;
  }
};

test::TestStateOptions account_mode(const Account& account) { return test::account_mode(account.server.url()); }

// Stores the acceptance in the state's data directory. A second call replaces the version, which
// the gate test uses to move from "3" to "v3" and back.
void accept(const test::TestState& st, const std::string& version) { test::accept_guidelines(st.data_dir(), version); }

// Having this row is what makes an episode private to the verdict, whether or not the catalogue
// knows it. The guid is fixed, so a test can work out the crowd key expected for the episode.
void add_private_row(const AppState& state, const std::string& id, const std::string& subscription,
                     const std::string& enclosure) {
  spool::PrivateEpisode row;
  row.episode_id = id;
  row.subscription_id = subscription;
  row.feed_host = "f.ex";
  row.enclosure_url = enclosure;
  row.guid = "priv-guid";
  state.spool.with([&](Spool& s) { spool::upsert_private_episode(s, row); });
}

// Gives one string per row with the columns joined by a bar, and a NULL error as empty text: a
// sent chapters row reads "chapters|pending|". Ordering by kind makes the comparison independent
// of the order in which rows were written.
std::vector<std::string> ledger(const AppState& state) {
  return test::rows(state, "SELECT kind, status, coalesce(error, '') FROM crowd_submissions ORDER BY kind");
}

// If f does not throw, the result is "(no error)", so a missing exception shows up as a plain text
// mismatch.
std::string error_of(const std::function<void()>& f) { return test::error_text(f, "(no error)"); }

// A pending job of `episode` holding `out` (its engine "M").
void pending_job(Spool& s, const std::string& episode, const spool::JobOutput& out) {
  // The SQL moves the job to working and names its engine, as if a worker had taken it, before
  // mark_job_pending stores the output.
  const std::int64_t id = spool::enqueue(s, episode, "One");
  s.db().exec(fmt::format("UPDATE jobs SET state='working', engine='M' WHERE id={}", id));
  spool::mark_job_pending(s, id, out);
}

// A result of one cue and 30 minutes of audio.
spool::JobOutput one_cue(std::string text) {
  // No chapters, segments, fingerprint or detected language are set, so a test that needs one adds
  // it to the returned output. The 30 minutes come from audio_seconds; the cue itself ends after
  // one second.
  spool::JobOutput out;
  out.engine = "M";
  Cue cue;
  cue.end = 1;
  cue.text = std::move(text);
  out.cues = {cue};
  out.audio_seconds = 1800;
  return out;
}

}  // namespace

// ---------------------------------------------------------------- protocol

TEST(ContribProtocol, RepliesAndTheirClassification) {
  Account account;
  const DeviceClient client = DeviceClient::account(account.server.url(), "tok");
  struct Case {
    int status;
    std::string body;
    // A reply is written as id, slash, status, with "-" for a missing id, and a failure as a bare
    // word. The slash keeps the two apart, so a case that expects "error" cannot pass by getting a
    // reply.
    std::string outcome;  // the reply's id/status, or the ledger status of the failure
    std::optional<std::string> code;
  };
  // A 2xx reply needs a JSON body: an empty one or "ok" is an error worth retrying. A missing
  // status becomes pending, and an id that is not a string is dropped. Among refusals, 401, 408,
  // 429 and the 5xx statuses are errors while the other 4xx are blocked. The code
  // private_feed_sharing_off blocks even with a 500. A code of 5 or an array body yields no code.
  const Case cases[] = {
      {200, R"({"id":"c1"})", "c1/pending", std::nullopt},
      {200, R"({"id":5,"status":"accepted"})", "-/accepted", std::nullopt},
      {201, R"({"status":"queued"})", "-/queued", std::nullopt},
      {200, "", "error", std::nullopt},
      {200, "ok", "error", std::nullopt},
      {403, R"({"code":"private_feed_sharing_off"})", "blocked", "private_feed_sharing_off"},
      {500, R"({"code":"private_feed_sharing_off"})", "blocked", "private_feed_sharing_off"},
      {403, "nope", "blocked", std::nullopt},
      {404, R"({"code":"gone"})", "blocked", "gone"},
      {403, R"({"code":5})", "blocked", std::nullopt},
      {422, "[1]", "blocked", std::nullopt},
      {401, "login expired", "error", std::nullopt},
      {408, "", "error", std::nullopt},
      {429, "", "error", std::nullopt},
      {500, "", "error", std::nullopt},
      {503, "later", "error", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.status, c.body));
    // One server answers the whole table, so status and body are replaced before each send.
    account.contrib_status = c.status;
    account.contrib_body = c.body;
    try {
      const auto reply = contrib::send_contribution(client, R"({"kind":"transcript"})");
      EXPECT_EQ(reply.id.value_or("-") + "/" + reply.status, c.outcome);
    } catch (const std::exception& e) {
      EXPECT_EQ(contrib::failure_status(e), c.outcome) << e.what();
      const auto* refusal = dynamic_cast<const ContribRefusal*>(&e);
      // An unreadable 2xx reply is a decoding error and not a ContribRefusal, because the service
      // did not refuse anything. Here rfind with position 0 tests whether the text starts with the
      // prefix.
      if (c.status < 300) {
        EXPECT_EQ(refusal, nullptr);
        EXPECT_EQ(std::string(e.what()).rfind("decoding the reply to POST /contrib: ", 0), 0u) << e.what();
      } else {
        ASSERT_NE(refusal, nullptr) << e.what();
        EXPECT_EQ(refusal->label(), "POST /contrib");
        EXPECT_EQ(refusal->code(), c.code);
      }
    }
  }
  // The display of a refusal names the status by its phrase.
  account.contrib_status = 403;
  account.contrib_body = "nope";
  EXPECT_EQ(error_of([&] { contrib::send_contribution(client, "{}"); }), "POST /contrib \u2192 403 Forbidden: nope");
  // The fingerprint's send reads only its id.
  EXPECT_EQ(contrib::send_fingerprint(client, "{}"), "f1");
  // A reply without an id is still a success for a fingerprint and yields nullopt. Text that is
  // not JSON throws, as it does for a contribution.
  account.fingerprint_body = "{}";
  EXPECT_EQ(contrib::send_fingerprint(client, "{}"), std::nullopt);
  account.fingerprint_body = "not json";
  EXPECT_EQ(error_of([&] { contrib::send_fingerprint(client, "{}"); }).rfind("decoding the reply to POST /contrib/fingerprint: ", 0),
            0u);

  // No answer at all is worth another try.
  test::StandIn gone;
  // Starting and stopping a server yields the address of a port that nothing listens on any more,
  // so the send fails at the connection and no status ever arrives.
  gone.start();
  const DeviceClient closed = DeviceClient::account(gone.url(), "tok");
  gone.stop();
  try {
    contrib::send_contribution(closed, "{}");
    // Without this line a send that returned normally would skip the catch block, and the test
    // would pass without checking anything.
    ADD_FAILURE() << "a closed port answered";
  } catch (const std::exception& e) {
    EXPECT_EQ(contrib::failure_status(e), "error");
    EXPECT_NE(std::string(e.what()).find("POST /contrib"), std::string::npos) << e.what();
  }
}

TEST(ContribProtocol, RefusalDetailIsCutAtACharacter) {
  // 199 ASCII bytes then "é": byte 200 is inside the two-byte character.
  const std::string body = std::string(199, 'a') + "\u00e9" + std::string(99, 'b');
  ASSERT_EQ(body.size(), 300u);
  // The limit is 200 bytes, but a cut there would keep half of the two-byte character. The cut
  // moves back to 199 bytes and the ellipsis follows. The ellipsis is not counted: 300 plain
  // letters keep 200 and then get it.
  const ContribRefusal r = contrib::crowd_error("POST /contrib", 403, body);
  EXPECT_EQ(r.detail(), std::string(199, 'a') + "\u2026");
  EXPECT_EQ(contrib::crowd_error("POST /contrib", 403, std::string(300, 'x')).detail(), std::string(200, 'x') + "\u2026");
  // White space around the body is trimmed before it becomes the detail. Status 599 has no
  // standard phrase, so the message in the next check carries a placeholder where the phrase would
  // be.
  EXPECT_EQ(contrib::crowd_error("POST /contrib", 599, " x ").detail(), "x");
  EXPECT_EQ(std::string(contrib::crowd_error("POST /contrib", 599, "x").what()),
            "POST /contrib \u2192 599 <unknown status code>: x");
}

// ---------------------------------------------------------------- verdict

TEST(ContribVerdict, RulesInOrder) {
  const std::string feed = "https://f.ex/members";
  const std::string feed_hash = private_feeds::short_hash(feed);
  // A private episode's id contains the short hash of its feed URL. The verdict can therefore
  // recognise a listed feed from the id alone, even when the catalogue gives no feed URL.
  const std::string private_id = private_feeds::private_episode_id(feed, "https://cdn.f.ex/1.mp3");
  auto ep = [](std::optional<std::string> feed_url, std::optional<std::string> audio = std::nullopt) {
    Episode e;
    e.id = "E1";
    e.feed_url = std::move(feed_url);
    e.audio_url = std::move(audio);
    return e;
  };
  // This episode has no URL at all, so the feed_login record by itself must be enough to mark it
  // as private.
  Episode logged_in = ep(std::nullopt);
  logged_in.feed_login.emplace();
  logged_in.feed_login->subscription_id = "sub";
  using F = contrib::Verdict::Form;
  const std::vector<std::string> other{private_feeds::short_hash("https://elsewhere/feed")};
  const std::vector<std::string> listed{feed_hash};
  struct Case {
    std::string name, id;
    // unreadable means that the local records could not be read, and row that they hold a private
    // episode under this id. When both are set, unreadable wins, since a failed read proves
    // nothing about the row.
    bool unreadable, row;
    // nullopt means that the catalogue does not know the episode. That leads to a refusal, unless
    // a private row has already settled the matter.
    std::optional<Episode> catalogue;
    // nullopt means that the list of private feeds could not be read, while a vector is a list
    // that was read. Without a list, an episode that has a feed URL or an id in private form is
    // refused, because the check cannot be made.
    std::optional<std::vector<std::string>> hashes;
    F form;
    std::string reason;
  };
  // Several cases also meet a later rule, which pins the order: the first has a private row as
  // well, yet is refused. An audio URL without a login is nothing to look up, so that case is
  // public even without a list. The upper-case id shows that the hash inside an id matches in
  // either letter case. The last case has two things to look up and a list that holds neither, so
  // it is public.
  const Case cases[] = {
      {"unreadable records", "E1", true, true, ep(std::nullopt), listed, F::Refused,
       "could not read this Tavro's records for this episode, so it was not shared"},
      {"a private row", "E1", false, true, std::nullopt, std::nullopt, F::Private, ""},
      {"no catalogue episode", "E1", false, false, std::nullopt, listed, F::Refused,
       "not found in the public catalogue, so it is treated as private and not shared"},
      {"a private-feed source", "E1", false, false, logged_in, listed, F::Refused,
       "private feed: its work stays on your account unless you opt this show in"},
      {"a feed login", "E1", false, false, ep("https://u:p@host/feed"), listed, F::Refused,
       "this feed needs a login, so it is treated as private and not shared"},
      {"an audio user name", "E1", false, false, ep(std::nullopt, "https://u@cdn/a.mp3"), listed, F::Refused,
       "this feed needs a login, so it is treated as private and not shared"},
      {"no candidates, no list", "E1", false, false, ep(std::nullopt, "https://cdn/a.mp3"), std::nullopt, F::Public, ""},
      {"a feed URL, no list", "E1", false, false, ep("https://pub/feed"), std::nullopt, F::Refused,
       "could not confirm this is not one of your private feeds, so it was not shared"},
      {"a private-form id, no list", private_id, false, false, ep(std::nullopt), std::nullopt, F::Refused,
       "could not confirm this is not one of your private feeds, so it was not shared"},
      {"a listed feed URL", "E1", false, false, ep(feed), listed, F::Refused,
       "private feed: its work stays on your account unless you opt this show in"},
      {"a listed id's feed hash", private_id, false, false, ep(std::nullopt), listed, F::Refused,
       "private feed: its work stays on your account unless you opt this show in"},
      {"an upper-case id's feed hash", "feed." + ascii::uppered(feed_hash) + "." + std::string(32, 'A'),
       false, false, ep(std::nullopt), listed, F::Refused,
       "private feed: its work stays on your account unless you opt this show in"},
      {"unlisted", private_id, false, false, ep("https://pub/feed"), other, F::Public, ""},
  };
  for (const auto& c : cases) {
    const auto v = contrib::private_feed_verdict(c.id, c.unreadable, c.row, c.catalogue, c.hashes);
    EXPECT_EQ(v, (contrib::Verdict{c.form, c.reason})) << c.name;
  }
  // Text that does not parse as a URL counts as having no login, and a user in the query string is
  // not one. A password with an empty user name is.
  EXPECT_FALSE(contrib::url_has_login("not a url"));
  EXPECT_FALSE(contrib::url_has_login("https://host/feed?user=u"));
  EXPECT_TRUE(contrib::url_has_login("https://:secret@host/feed"));

  Episode blank = ep(std::nullopt);
  // The guid is trimmed before it is judged, so one made of a space and a tab is as unknown as a
  // missing one. When it is known, the same function returns it trimmed: "  g-1 " becomes "g-1".
  blank.guid = " \t ";
  const std::string unknown =
      "this episode's publisher guid is not known to this Tavro, so it cannot be keyed for the crowd (nothing was sent)";
  EXPECT_EQ(error_of([&] { contrib::unknown_guid_error(blank); }), unknown);
  blank.guid.reset();
  EXPECT_EQ(error_of([&] { contrib::unknown_guid_error(blank); }), unknown);
  blank.guid = "  g-1 ";
  EXPECT_EQ(contrib::unknown_guid_error(blank), "g-1");
}

TEST(ContribVerdict, KindsByTheShowsPolicy) {
  contrib::PrivateFeedContext c;
  c.subscription_id = "sub";
  // With fingerprints on and transcripts off for the whole account, each kind follows its own
  // switch. A kind name that belongs to neither group is let through.
  c.policy.share_fingerprints = true;
  EXPECT_TRUE(contrib::kind_allowed(c, "fingerprint"));
  EXPECT_FALSE(contrib::kind_allowed(c, "transcript"));
  EXPECT_TRUE(contrib::kind_allowed(c, "anything else"));
  // A show's own entry takes precedence over the account-wide switch, so false here turns
  // fingerprints off for this show. The nullopt leaves the transcript choice to the account-wide
  // value, which is false, and so chapters stay refused.
  c.policy.shows["sub"] = private_feeds::ShowSharing{false, std::nullopt};
  EXPECT_FALSE(contrib::kind_allowed(c, "fingerprint"));
  EXPECT_FALSE(contrib::kind_allowed(c, "chapters"));
  // The transcript switch covers four kinds: the transcript itself and everything derived from it.
  // Fingerprints have their own.
  c.policy.shows["sub"].share_transcripts = true;
  for (auto kind : {"transcript", "segments", "contentSpans", "chapters"}) EXPECT_TRUE(contrib::kind_allowed(c, kind));
  c.policy.shows.clear();
  // Another show's entry has no effect on this one. Had it been applied, segments would be
  // allowed.
  c.policy.shows["other"] = private_feeds::ShowSharing{true, true};
  EXPECT_FALSE(contrib::kind_allowed(c, "segments"));
}

TEST(ContribVerdict, PrivateMaterialInTextAndStrings) {
  contrib::PrivateFeedContext c;
  // The three values cover a plain match, a value of 7 bytes that falls under the minimum length,
  // and one whose quote changes form when the payload is written out as JSON.
  c.private_values = {"https://cdn.f.ex/1.mp3", "1234567", "pa\"ss\u00e9word"};
  // A null context stands for a public episode: there are no values to look for, so even the URL
  // passes.
  EXPECT_FALSE(contrib::carries_private_material(nullptr, Json{{"t", "https://cdn.f.ex/1.mp3"}}));
  EXPECT_TRUE(contrib::carries_private_material(&c, Json{{"t", "see https://cdn.f.ex/1.mp3 now"}}));
  // Shorter than 8 bytes: never a marker.
  EXPECT_FALSE(contrib::carries_private_material(&c, Json{{"t", "1234567"}}));
  // An escaped quote in the text hides nothing: the decoded string holds it.
  EXPECT_TRUE(contrib::carries_private_material(&c, Json{{"t", "x pa\"ss\u00e9word"}}));
  // Object keys are searched as well as values; here the private text is the key and its value is
  // just a number.
  EXPECT_TRUE(contrib::carries_private_material(&c, Json{{"pa\"ss\u00e9word", 1}}));
  EXPECT_FALSE(contrib::carries_private_material(&c, Json{{"t", "nothing private"}}));
}

// ---------------------------------------------------------------- acceptance

TEST(ContribGuidelines, StoredAcceptanceForms) {
  struct Case {
    std::string name;
    std::optional<std::string> file;
    std::optional<config::GuidelinesAcceptance> expected;
  };
  // Acceptance can be stored as an object or as an array with the version first and the time
  // second. Extra keys are ignored. A missing version, a time that is not an integer or a broken
  // file all read as not accepted, and none of them throws, so damaged settings lead to sharing
  // nothing.
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"no key", R"({"mode":"phone"})", std::nullopt},
      {"object", R"({"crowd_guidelines":{"version":"3","accepted_at":1700000000,"extra":1}})",
       config::GuidelinesAcceptance{"3", 1700000000}},
      {"array", R"({"crowd_guidelines":["3",1700000000]})", config::GuidelinesAcceptance{"3", 1700000000}},
      {"accepted_at a string", R"({"crowd_guidelines":{"version":"3","accepted_at":"x"}})", std::nullopt},
      {"accepted_at a fraction", R"({"crowd_guidelines":{"version":"3","accepted_at":1.5}})", std::nullopt},
      {"version missing", R"({"crowd_guidelines":{"accepted_at":1}})", std::nullopt},
      {"not JSON", "{", std::nullopt},
  };
  for (const auto& c : cases) {
    test::TestState st;
    // Removed first so that the case without a file really starts without one, whatever the test
    // state put there.
    std::filesystem::remove(st.data_dir() / "settings.json");
    if (c.file) {
      std::ofstream(st.data_dir() / "settings.json") << *c.file;
    }
    EXPECT_EQ(contrib::accepted_guidelines(*st->config), c.expected) << c.name;
  }
}

TEST(ContribGuidelines, GateTexts) {
  Account account;
  test::TestState st(account_mode(account));
  const DeviceClient client = DeviceClient::account(account.server.url(), "tok");
  EXPECT_EQ(error_of([&] { contrib::guidelines_gate(*st->config, client); }),
            "community guidelines gate: Tavro shares nothing with the crowd until you accept the community "
            "guidelines (dashboard → Sharing → Community guidelines). Nothing was sent.");
  accept(st, "3");
  // The account is now one version ahead of the stored "3". The old acceptance does not carry
  // over; the user has to accept the new text.
  account.guidelines = {{"version", "4"}};
  EXPECT_EQ(error_of([&] { contrib::guidelines_gate(*st->config, client); }),
            "community guidelines gate: The community guidelines changed (now version 4); accept the new version on "
            "the dashboard's Sharing page. Nothing was sent.");
  account.guidelines = Json::object();
  EXPECT_EQ(error_of([&] { contrib::guidelines_gate(*st->config, client); }),
            "community guidelines gate: GET /contrib/guidelines answered with no version: {}");
  // Letter case counts.
  accept(st, "v3");
  // The versions differ just in letter case, and the account reports accepted as true. The gate
  // still refuses, since the version stored here must match exactly, whatever the account says
  // about acceptance.
  account.guidelines = {{"version", "V3"}, {"accepted", true}};
  EXPECT_NE(error_of([&] { contrib::guidelines_gate(*st->config, client); }).find("now version V3"), std::string::npos);
  // None of the gate's failures so far may have sent an acceptance, as that would agree to a text
  // the user has not accepted.
  EXPECT_TRUE(account.to("POST", "/contrib/guidelines/accept").empty());

  accept(st, "3");
  // The versions match and the account already has the acceptance, so the gate passes and posts
  // nothing.
  account.guidelines = {{"version", "3"}, {"accepted", true}};
  EXPECT_NO_THROW(contrib::guidelines_gate(*st->config, client));
  EXPECT_TRUE(account.to("POST", "/contrib/guidelines/accept").empty());
  // Just the boolean true counts as accepted. The string "yes" makes the gate post the acceptance,
  // and when that post fails the gate fails too, so no contribution can go out ahead of it.
  account.guidelines = {{"version", "3"}, {"accepted", "yes"}};
  account.accept_status = 500;
  EXPECT_EQ(error_of([&] { contrib::guidelines_gate(*st->config, client); }),
            "community guidelines gate: sending your guidelines acceptance to the account: POST "
            "/contrib/guidelines/accept → 500 Internal Server Error: down for maintenance");
  account.accept_status = 200;
  EXPECT_NO_THROW(contrib::guidelines_gate(*st->config, client));
  const auto posts = account.to("POST", "/contrib/guidelines/accept");
  // Two posts: the one answered with 500 and the repeat that succeeded. The gates that passed or
  // failed earlier sent none.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].body, R"({"version":"3"})");
  EXPECT_EQ(posts[1].header("authorization"), "Bearer tok");
}

// ---------------------------------------------------------------- ledger

TEST(ContribLedger, RowsReplaceEachOther) {
  test::TestState st;
  // Holding an episode back writes one skipped row for each of the five kinds, in the order of
  // kKinds, and returns them in that order.
  const auto held = contrib::record_held_back(st->spool, "E1", {contrib::kKinds.begin(), contrib::kKinds.end()}, "why");
  ASSERT_EQ(held.size(), 5u);
  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(held[i], (contrib::CrowdSubmission{std::string(contrib::kKinds[i]), "skipped", std::nullopt, "held back: why"}));
  }
  // The comparison gives 1 for a row whose two times are equal, so a minimum of 1 says that this
  // is true of all five.
  EXPECT_EQ(test::rows(*st, "SELECT count(*), min(submitted_at = checked_at) FROM crowd_submissions"),
            std::vector<std::string>{"5|1"});
  // Episode and kind together identify a row, and the new one replaces the old one whole: the
  // contribution id appears and the held-back text goes back to NULL.
  contrib::record(st->spool, "E1", contrib::submitted_row("chapters", "c9", "approved"));
  EXPECT_EQ(test::rows(*st, "SELECT contribution_id, status, error FROM crowd_submissions WHERE kind='chapters'"),
            std::vector<std::string>{"c9|approved|NULL"});
  // The replacement works the other way too: an error row clears the earlier contribution id.
  // Nested errors are written from the outside in, joined by a colon.
  contrib::record(st->spool, "E1", contrib::error_row("chapters", Error("outer", Error("inner"))));
  EXPECT_EQ(test::rows(*st, "SELECT contribution_id, status, error FROM crowd_submissions WHERE kind='chapters'"),
            std::vector<std::string>{"NULL|error|outer: inner"});

  // Absent fields are left out and not written as null, so a sent row has no error key and a
  // skipped one has no id.
  EXPECT_EQ(json::dump(contrib::outcome_json(contrib::submitted_row("chapters", "c1", "pending"))),
            R"({"id":"c1","kind":"chapters","status":"pending"})");
  EXPECT_EQ(json::dump(contrib::outcome_json(contrib::skipped_row("chapters", "no"))),
            R"({"error":"no","kind":"chapters","status":"skipped"})");

  // A ledger that cannot take the row still hands it back.
  st->spool.with([](Spool& s) { s.db().exec("DROP TABLE crowd_submissions"); });
  EXPECT_EQ(contrib::record(st->spool, "E1", contrib::skipped_row("transcript", "x")).status, "skipped");
}

// ---------------------------------------------------------------- one kind

TEST(ContribKind, ChecksBodiesAndSends) {
  Account account;
  test::TestState st(account_mode(account));
  const DeviceClient client = DeviceClient::account(account.server.url(), "tok");
  // The language is left unset at first, so that the early checks can tell the kinds that need one
  // from those that do not.
  contrib::CrowdResult result;
  result.audio_sha256 = std::string(64, 'a');
  result.audio_duration = 1800;
  contrib::PrivateFeedContext context;
  context.subscription_id = "sub";
  context.private_values = {"https://cdn.f.ex/1.mp3", "short"};
  context.policy.share_transcripts = true;

  // The contribution holds pointers to result and to the context, so changes made to them between
  // calls show up in the next submission. Whether there is nothing to share is the caller's
  // statement and is passed separately from the payload. Without a context the episode counts as
  // public.
  auto input = [&](std::string kind, Json payload, bool nothing, const contrib::PrivateFeedContext* ctx = nullptr) {
    return contrib::KindContribution{"E1", "g-1", std::move(kind), std::move(payload), nothing, &result, ctx};
  };
  auto submit = [&](contrib::KindContribution in) { return contrib::submit_kind(st->spool, client, std::move(in)); };
  const Json cues = {{"cues", Json::array({{{"start", 0}, {"end", 1}, {"text", "hi"}}})}};

  // Nothing to share comes before the language.
  EXPECT_EQ(submit(input("transcript", {{"cues", Json::array()}}, true)).error, contrib::kNothingToShare);
  // This chapters payload has content, so it gets past the first check and stops at the missing
  // language.
  EXPECT_EQ(submit(input("chapters", {{"chapters", Json::array({1})}}, false)).error, contrib::kNoLanguage);
  EXPECT_EQ(account.to("POST", "/contrib").size(), 0u);

  // Segments need no language, and a public body carries no private keys.
  result.audio_duration = std::nan("");
  EXPECT_EQ(submit(input("segments", {{"segments", Json::array({1})}}, false)).status, "pending");
  auto body = Json::parse(account.to("POST", "/contrib").back().body);
  // The whole body is compared, which also proves that language, fingerprintId and the two
  // private-feed keys are absent. The duration that is not a number arrives as null, since JSON
  // cannot express it.
  EXPECT_EQ(body, (Json{{"episodeGuid", "g-1"},
                        {"kind", "segments"},
                        {"payload", {{"segments", {1}}}},
                        {"audioDuration", nullptr},
                        {"origin", "companion"},
                        {"audioSha256", std::string(64, 'a')}}));

  // A fingerprint row with an id links every later body.
  result.language = "en";
  result.audio_duration = 1800;
  result.audio_sha256.reset();
  // The id is not passed to submit_kind. It is read from the ledger, which is why a fingerprint
  // has to be recorded before the other kinds of its episode are sent.
  contrib::record(st->spool, "E1", contrib::submitted_row("fingerprint", "f1", "submitted"));
  EXPECT_EQ(submit(input("transcript", cues, false, &context)).contribution_id, "c1");
  body = Json::parse(account.to("POST", "/contrib").back().body);
  EXPECT_EQ(body["fingerprintId"], "f1");
  EXPECT_EQ(body["language"], "en");
  EXPECT_EQ(body["feedIsPrivate"], true);
  EXPECT_EQ(body["privateFeedId"], "sub");
  // An unknown audio hash is left out of the body altogether, unlike the duration, which is sent
  // as null.
  EXPECT_FALSE(body.contains("audioSha256"));
  // The error row replaces the fingerprint row and its id with it, so the next body must not link
  // to a fingerprint that is no longer on record.
  contrib::record(st->spool, "E1", contrib::error_row("fingerprint", Error("x")));
  submit(input("transcript", cues, false));
  EXPECT_FALSE(Json::parse(account.to("POST", "/contrib").back().body).contains("fingerprintId"));

  const std::size_t sent = account.to("POST", "/contrib").size();
  // The private feed's material, the show's policy and biometric data stay here.
  EXPECT_EQ(submit(input("transcript", {{"cues", {{{"text", "at https://cdn.f.ex/1.mp3"}}}}}, false, &context)).error,
            contrib::kPrivateMaterial);
  // The context is held by pointer, so this change reaches the next call. Chapters fall under the
  // transcript switch, hence the refusal.
  context.policy.share_transcripts = false;
  EXPECT_EQ(submit(input("chapters", {{"chapters", Json::array({1})}}, false, &context)).error,
            "chapters: sharing from this private feed is off in your Quillfen settings");
  // No context is given, so the biometric check applies to public episodes too. The message gives
  // the path inside the whole outgoing body, which is why it starts at the payload. The status is
  // blocked and not skipped.
  const auto blocked = submit(input("transcript", {{"cues", {{{"text", "x"}, {"voiceprint", {1, 2}}}}}}, false));
  EXPECT_EQ(blocked.status, "blocked");
  EXPECT_EQ(blocked.error, "crowd contribution was not sent: outbound payload carries a biometric field at "
                           "$.payload.cues[0].voiceprint");
  EXPECT_EQ(account.to("POST", "/contrib").size(), sent);

  // Failed sends: logged, and recorded by their class.
  test::LogCapture log("quillfen::contrib=warn");
  account.contrib_status = 503;
  EXPECT_EQ(submit(input("segments", {{"segments", Json::array({1})}}, false)).status, "error");
  // A 503 may pass, so its row was an error. A 403 is a decision by the service, so this one is
  // blocked.
  account.contrib_status = 403;
  account.contrib_body = "nope";
  const auto refused = submit(input("segments", {{"segments", Json::array({1})}}, false));
  EXPECT_EQ(refused, (contrib::CrowdSubmission{"segments", "blocked", std::nullopt,
                                               "POST /contrib \u2192 403 Forbidden: nope"}));
  // Two failures leave one row, because the second replaced the first.
  EXPECT_EQ(test::rows(*st, "SELECT status, error FROM crowd_submissions WHERE kind='segments'"),
            std::vector<std::string>{"blocked|POST /contrib \u2192 403 Forbidden: nope"});
  // The ledger keeps just the last failure, so the log is where both can be seen. The loop steps
  // one character past each hit to find the next one.
  std::size_t warned = 0;
  for (auto at = log.text().find("crowd contribution submission failed"); at != std::string::npos;
       at = log.text().find("crowd contribution submission failed", at + 1))
    ++warned;
  EXPECT_EQ(warned, 2u) << log.text();
  EXPECT_NE(log.text().find("kind=segments"), std::string::npos) << log.text();
}

// ---------------------------------------------------------------- episode sharing

TEST(ContribShare, EntryRefusalsBeforeAnyRequest) {
  Account account;
  {
    test::TestState st(account_mode(account));
    // The acceptance is in place first, so the owner's switch is the one thing left to refuse the
    // share.
    accept(st, "3");
    st->config->share_to_crowdsource = false;
    EXPECT_EQ(error_of([&] { contrib::share_episode(*st, "E1"); }),
              "Sharing to crowdsource is off (Settings → Sharing → \"Share to crowdsource\"). The owner opted out; "
              "turn it back on to share public-feed episodes again.");
    st->config->share_to_crowdsource = true;
    // The acceptance lives in this file, while the switch was set on the loaded configuration and
    // stays on. Removing the file therefore takes away the acceptance alone.
    std::filesystem::remove(st.data_dir() / "settings.json");
    EXPECT_NE(error_of([&] { contrib::share_episode(*st, "E1"); }).find("until you accept the community guidelines"),
              std::string::npos);
  }
  // Default options give a state that is paired to a phone and has no account.
  test::TestState phone;
  accept(phone, "3");
  EXPECT_EQ(error_of([&] { contrib::share_episode(*phone, "E1"); }),
            "Crowd submission needs account mode (this Tavro is paired to a phone, not a Quillfen account).");
  // All three refusals must come from local state, before the catalogue or the feed list is asked.
  EXPECT_TRUE(account.server.requests().empty());
  EXPECT_TRUE(test::rows(*phone, "SELECT * FROM crowd_submissions").empty());
}

TEST(ContribShare, HeldBackEpisodes) {
  Account account;
  test::TestState st(account_mode(account));
  accept(st, "3");
  private_feeds::PrivateFeedCache cache;
  // A user name and password in the feed URL count as a login, so this episode is held back
  // although the catalogue knows it and the feed list is empty.
  account.episode["feedUrl"] = "https://u:p@host/feed";
  const auto rows = contrib::share_episode(*st, "E1", cache);
  ASSERT_EQ(rows.size(), 5u);
  for (const auto& r : rows) {
    EXPECT_EQ(r.status, "skipped");
    EXPECT_EQ(r.error, "held back: this feed needs a login, so it is treated as private and not shared");
  }
  EXPECT_EQ(ledger(*st).size(), 5u);
  // The verdict comes before the guidelines gate and before the result is fetched, so a held-back
  // episode causes neither request.
  EXPECT_TRUE(account.to("GET", "/contrib/guidelines").empty());
  EXPECT_TRUE(account.to("GET", "/v1/companions/results/E1").empty());

  // A private episode whose feed list cannot be read is not checked, so it
  // stays here; so does one whose show shares nothing.
  const std::string feed = "https://f.ex/members";
  const std::string id = private_feeds::private_episode_id(feed, "https://cdn.f.ex/2.mp3");
  add_private_row(*st, id, "sub", "https://cdn.f.ex/2.mp3");
  account.feeds_status = 503;
  // A new cache has no listing from the earlier calls, so this run has to ask for the list and
  // meets the 503.
  private_feeds::PrivateFeedCache failing;
  EXPECT_EQ(contrib::share_episode(*st, id, failing)[0].error,
            "held back: could not confirm this is not one of your private feeds, so it was not shared");
  account.feeds_status = 200;
  // The list can be read now and names the subscription, but the settings hold no sharing choice
  // for it. The refusal changes from an unchecked feed to a show that shares nothing.
  account.feeds = {{"privateFeeds", {{{"subscriptionId", "sub"}, {"feedUrl", feed}}}}};
  private_feeds::PrivateFeedCache listed;
  const auto off = contrib::share_episode(*st, id, listed);
  ASSERT_EQ(off.size(), 5u);
  EXPECT_EQ(off[4].error, "held back: private feed: sharing is off for this show (it stays on your account) — opt it "
                          "in per show in your Quillfen settings");
  EXPECT_TRUE(account.to("GET", "/contrib/guidelines").empty());
}

TEST(ContribShare, PrivateShowSharingTranscriptsOnly) {
  Account account;
  test::TestState st(account_mode(account));
  accept(st, "3");
  const std::string feed = "https://f.ex/members";
  const std::string enclosure = "https://cdn.f.ex/episode-7.mp3";
  const std::string id = private_feeds::private_episode_id(feed, enclosure);
  add_private_row(*st, id, "sub", enclosure);
  account.feeds = {{"privateFeeds",
                    {{{"subscriptionId", "sub"},
                      {"feedUrl", feed},
                      {"privateAuth", {{"scheme", "basic"}, {"username", "member"}, {"password", "correct-horse"}}}}}}};
  // The show shares transcripts and what is derived from them, and says nothing about
  // fingerprints, which stay off.
  account.settings = {{"settings", {{"privateFeeds", {{"shows", {{"sub", {{"shareTranscripts", true}}}}}}}}}};
  // The result does have a fingerprint, so the skipped row below comes from the show's policy and
  // not from missing content.
  account.result["fingerprint"] = {{"marks", Json::array({1, 2})}};
  // One private value goes into the cues and another into a segment, while the chapters hold
  // neither. Each kind is checked by itself, so the chapters can still be sent.
  account.result["cues"] = Json::array({{{"start", 0}, {"end", 2}, {"text", "download " + enclosure}}});
  account.result["segments"][0]["note"] = "password correct-horse";
  private_feeds::PrivateFeedCache cache;

  // The rows follow the order of kKinds: fingerprint, transcript, segments, contentSpans,
  // chapters. The indexes below depend on it.
  const auto rows = contrib::share_episode(*st, id, cache);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], (contrib::CrowdSubmission{"fingerprint", "skipped", std::nullopt,
                                               "fingerprint: sharing from this private feed is off in your Quillfen "
                                               "settings"}));
  EXPECT_EQ(rows[1].error, contrib::kPrivateMaterial);  // the cue holds the enclosure URL
  EXPECT_EQ(rows[2].error, contrib::kPrivateMaterial);  // the login's password
  EXPECT_EQ(rows[3].error, contrib::kNothingToShare);
  EXPECT_EQ(rows[4].status, "pending");
  const auto posts = account.to("POST", "/contrib");
  ASSERT_EQ(posts.size(), 1u);
  const auto body = Json::parse(posts[0].body);
  EXPECT_EQ(body["kind"], "chapters");
  EXPECT_EQ(body["feedIsPrivate"], true);
  EXPECT_EQ(body["privateFeedId"], "sub");
  // The key is derived from the guid of the local private row and not from the catalogue's "g-1".
  // It starts with "pf1:", which tells it from a public guid sent as it is.
  EXPECT_EQ(body["episodeGuid"], episode_key::episode_key("priv-guid", true));
  EXPECT_EQ(body["episodeGuid"].get<std::string>().rfind("pf1:", 0), 0u);
  EXPECT_TRUE(account.to("POST", "/contrib/fingerprint").empty());
}

TEST(ContribShare, FingerprintOutcomesAndBadInput) {
  Account account;
  test::TestState st(account_mode(account));
  accept(st, "3");
  private_feeds::PrivateFeedCache cache;
  // The guid inside the stored fingerprint is out of date on purpose. The body that is sent must
  // carry the guid of the episode being shared, "g-1".
  account.result["fingerprint"] = {{"marks", Json::array({1, 2})}, {"episodeGuid", "stale"}};
  // The biometric field sits in the cues, so it stops the transcript, while segments and chapters
  // of the same run go out.
  account.result["cues"][0]["voiceprint"] = Json::array({0.5, 0.25});
  account.guidelines["accepted"] = true;

  auto rows = contrib::share_episode(*st, "E1", cache);
  ASSERT_EQ(rows.size(), 5u);
  // A fingerprint that was taken is recorded as submitted with the id from the reply, and the
  // later kinds of the run link to that id.
  EXPECT_EQ(rows[0], (contrib::CrowdSubmission{"fingerprint", "submitted", "f1", std::nullopt}));
  EXPECT_EQ(Json::parse(account.to("POST", "/contrib/fingerprint")[0].body),
            (Json{{"marks", {1, 2}}, {"episodeGuid", "g-1"}}));
  EXPECT_EQ(rows[1], (contrib::CrowdSubmission{"transcript", "blocked", std::nullopt,
                                               "crowd contribution was not sent: outbound payload carries a biometric "
                                               "field at $.payload.cues[0].voiceprint"}));
  EXPECT_EQ(rows[2].status, "pending");
  EXPECT_EQ(rows[4].status, "pending");
  for (const auto& post : account.to("POST", "/contrib")) {
    EXPECT_EQ(Json::parse(post.body)["fingerprintId"], "f1");
    EXPECT_NE(Json::parse(post.body)["kind"], "transcript");
  }
  EXPECT_TRUE(account.to("POST", "/contrib/guidelines/accept").empty());

  // A refused fingerprint does not stop the other kinds; the list holds
  // this run's fingerprint row.
  account.fingerprint_status = 429;
  // The reply is a 200 whose body is not JSON, so each kind that is sent ends as a decoding error.
  account.contrib_body = "ok";
  rows = contrib::share_episode(*st, "E1", cache);
  EXPECT_EQ(rows[0].status, "error");
  EXPECT_EQ(rows[0].error, "POST /contrib/fingerprint \u2192 429 Too Many Requests: {\"id\":\"f1\"}");
  EXPECT_EQ(rows[2].status, "error");
  EXPECT_EQ(rows[2].error.value_or("").rfind("decoding the reply to POST /contrib: ", 0), 0u);
  // The same send moves from error to blocked when 429 becomes 403: the first may pass, the second
  // is a refusal.
  account.fingerprint_status = 403;
  EXPECT_EQ(contrib::share_episode(*st, "E1", cache)[0].status, "blocked");

  // Errors that end the run record nothing.
  const auto before = ledger(*st);
  // A duration of zero counts as not measured. The run ends with an exception, and no kind gets a
  // row.
  account.result["audioDuration"] = 0;
  EXPECT_EQ(error_of([&] { contrib::share_episode(*st, "E1", cache); }),
            "The account's copy of this result has no measured audio duration to submit.");
  account.result_status = 404;
  EXPECT_EQ(error_of([&] { contrib::share_episode(*st, "E1", cache); }),
            "No transcribed result found — neither a local one (nothing pending) nor one on the account yet.");
  // A 404 means that there is no result yet, while a 500 means that the lookup itself failed. The
  // two have different texts, so a fault in the service is not reported as a missing transcript.
  account.result_status = 500;
  EXPECT_EQ(error_of([&] { contrib::share_episode(*st, "E1", cache); }),
            "fetching the account's copy of this episode's result: account result lookup failed");
  account.result_status = 200;
  // The result is made usable again so that the guidelines answer, which lacks a version, is what
  // ends this run.
  account.result["audioDuration"] = 60;
  account.guidelines = Json::object();
  EXPECT_EQ(error_of([&] { contrib::share_episode(*st, "E1", cache); }),
            "community guidelines gate: GET /contrib/guidelines answered with no version: {}");
  // The guidelines answer still has no version, yet the error is about the guid. The guid is
  // therefore checked before the gate.
  account.episode["guid"] = "   ";
  EXPECT_NE(error_of([&] { contrib::share_episode(*st, "E1", cache); }).find("publisher guid is not known"),
            std::string::npos);
  EXPECT_EQ(ledger(*st), before);
}

TEST(ContribShare, LocalResultBeforeTheAccountsCopy) {
  Account account;
  test::TestState st(account_mode(account));
  accept(st, "3");
  // The account already holds the acceptance, so the gate sends none.
  account.guidelines["accepted"] = true;
  spool::JobOutput out = one_cue("local words");
  out.chapters = {Chapter{0, "Local"}};
  out.audio_seconds = 90;
  // The engine reports the language by name, and the body must carry its code: "English" goes out
  // as "en".
  out.detected_language = "English";
  st->spool.with([&](Spool& s) { pending_job(s, "E1", out); });
  private_feeds::PrivateFeedCache cache;
  const auto rows = contrib::share_episode(*st, "E1", cache);
  // Four rows and not five: a result without a fingerprint gets no fingerprint row, while empty
  // segments and contentSpans do get skipped rows.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_TRUE(account.to("GET", "/v1/companions/results/E1").empty());
  const auto posts = account.to("POST", "/contrib");
  // Transcript and chapters are sent. The account's copy has segments too, but the two results are
  // not merged: a pending local result is used alone.
  ASSERT_EQ(posts.size(), 2u);
  const auto transcript = Json::parse(posts[0].body);
  EXPECT_EQ(transcript["payload"]["cues"][0]["text"], "local words");
  EXPECT_EQ(transcript["language"], "en");
  EXPECT_EQ(transcript["audioDuration"], 90);
  EXPECT_EQ(Json::parse(posts[1].body)["payload"]["chapters"][0]["title"], "Local");
}

// ---------------------------------------------------------------- after delivery

TEST(ContribAuto, DeliveredEpisodeIsSharedOnce) {
  Account account;
  test::TestState st(account_mode(account));
  accept(st, "3");
  spool::JobOutput out = one_cue("hello");
  out.audio_sha256 = std::string(64, 'b');
  st->spool.with([&](Spool& s) { pending_job(s, "E1", out); });
  test::LogCapture log("quillfen::contrib=info");
  // Delivery returns the number of results delivered and starts the share in the background, so
  // the ledger cannot be read straight away.
  EXPECT_EQ(worker::deliver_pending_results(*st), 1);
  // Polls for the rows first and then waits for the background work to end, so that the requests
  // and log lines read below are complete.
  ASSERT_TRUE(test::eventually([&] { return ledger(*st).size() == 4; }));
  ASSERT_TRUE(detached::wait_idle(20s));
  // The job held just one cue, so the segments and chapters sent here come from the account's
  // copy, which is read after the delivery.
  EXPECT_EQ(ledger(*st), (std::vector<std::string>{
                             "chapters|pending|", "contentSpans|skipped|" + std::string(contrib::kNothingToShare),
                             "segments|pending|", "transcript|pending|"}));
  const auto accepts = account.to("POST", "/contrib/guidelines/accept");
  // The account reported the guidelines as not accepted, so the run sent the stored acceptance,
  // once for the whole episode and not once per kind.
  ASSERT_EQ(accepts.size(), 1u);
  EXPECT_EQ(accepts[0].body, R"({"version":"3"})");
  const auto posts = account.to("POST", "/contrib");
  ASSERT_EQ(posts.size(), 3u);
  for (const auto& p : posts) {
    const auto body = Json::parse(p.body);
    EXPECT_EQ(body["origin"], "companion");
    EXPECT_EQ(body["episodeGuid"], "g-1");
    EXPECT_EQ(body["audioDuration"], 1800);
    EXPECT_EQ(p.header("authorization"), "Bearer t");
  }
  EXPECT_NE(log.text().find("crowd contribution sent"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("outcomes=4"), std::string::npos) << log.text();

  // Once shared, never again by itself.
  contrib::spawn_share(*st, "E1");
  ASSERT_TRUE(detached::wait_idle(20s));
  // The rows of the first run stop the second one. The count of posts stays at three.
  EXPECT_EQ(account.to("POST", "/contrib").size(), 3u);
}

// The same through a running daemon: `serve` delivers the pending E1 and
// then shares the account's copy of its result by itself.
TEST(ContribAuto, ServeSharesWhatItDelivered) {
  Account account;
  test::TempDir tmp;
  const auto data = tmp / "data";
  std::filesystem::create_directories(data);
  // The daemon reads its mode, its account address and the acceptance from this file, so it must
  // be written before the process starts.
  test::write_file(data / "settings.json",
                   Json{{"mode", "account"},
                        {"api_base", account.server.url()},
                        {"crowd_guidelines", {{"version", "3"}, {"accepted_at", 1700000000}}}}
                       .dump());
  {
    // The inner block closes the spool before the daemon opens the same database.
    Spool s = spool::open(data / "spool.sqlite3");
    pending_job(s, "E1", one_cue("hello"));
  }
  test::Daemon d({"--listen", "127.0.0.1:" + std::to_string(test::free_port()), "serve"}, data,
                 {"QUILLFEN_DEVICE_TOKEN=t", "ZADODIZEV_WATCH=0", "ZADODIZEV_WEBHOOKS="});
  // Waits for the line that ends a share, after which the recorded requests can be checked while
  // the daemon still runs.
  ASSERT_TRUE(d.wait_for_output("crowd contribution sent")) << d.out() << d.err();
  EXPECT_NE(d.out().find("outcomes=4"), std::string::npos) << d.out();
  EXPECT_EQ(account.to("POST", "/contrib/guidelines/accept").size(), 1u);
  const auto posts = account.to("POST", "/contrib");
  ASSERT_EQ(posts.size(), 3u);
  for (const auto& p : posts) EXPECT_EQ(Json::parse(p.body)["episodeGuid"], "g-1");
  // An interrupt must end the daemon with exit code 0. Waiting for the exit before opening the
  // spool means that its rows are final.
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0) << d.out() << d.err();
  Spool s = spool::open(data / "spool.sqlite3");
  EXPECT_EQ(test::query_rows(s.db(), "SELECT kind, status FROM crowd_submissions ORDER BY kind"),
            (std::vector<std::string>{"chapters|pending", "contentSpans|skipped", "segments|pending",
                                      "transcript|pending"}));
}

TEST(ContribAuto, ChangedGuidelinesAreLogged) {
  Account account;
  test::TestState st(account_mode(account));
  accept(st, "3");
  account.guidelines = {{"version", "4"}, {"accepted", false}};
  test::LogCapture log("quillfen::contrib=info");
  // A background run has no caller to throw to, so the gate's refusal has to reach the user
  // through the log, with the full text.
  contrib::spawn_share(*st, "E1");
  ASSERT_TRUE(detached::wait_idle(20s));
  EXPECT_NE(log.text().find("crowd contribution not sent"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("community guidelines gate: The community guidelines changed (now version 4); accept "
                            "the new version on the dashboard's Sharing page. Nothing was sent."),
            std::string::npos)
      << log.text();
  EXPECT_EQ(account.crowd_requests(), 1u);  // the guidelines query alone
  EXPECT_TRUE(ledger(*st).empty());
}

TEST(ContribAuto, SilentWhenNotAllowed) {
  struct Case {
    std::string name;
    std::function<void(test::TestState&)> arrange;
    // True unless a case says otherwise; the phone case is the one that turns it off.
    bool account_mode = true;
  };
  // Each case takes away one condition of the automatic run. The last shows that an earlier
  // failure also counts as a row: the run does not retry by itself.
  const Case cases[] = {
      {"auto_contribute false",
       [](test::TestState& st) {
         config::modify_settings(st.data_dir(), [](config::Settings& s) { s.auto_contribute = false; });
       }},
      {"switch off", [](test::TestState& st) { st->config->share_to_crowdsource = false; }},
      {"no acceptance",
       [](test::TestState& st) {
         config::modify_settings(st.data_dir(), [](config::Settings& s) { s.crowd_guidelines.reset(); });
       }},
      {"unreadable settings",
       [](test::TestState& st) { std::ofstream(st.data_dir() / "settings.json") << "{"; }},
      {"phone mode", [](test::TestState&) {}, false},
      {"an earlier error row",
       [](test::TestState& st) { contrib::record(st->spool, "E1", contrib::error_row("transcript", Error("x"))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server and the state are new for each case, so no setting, row or request carries over.
    Account account;
    test::TestState st(c.account_mode ? account_mode(account) : test::TestStateOptions{});
    // The acceptance is stored before arrange runs, so that a case can remove or spoil it.
    accept(st, "3");
    c.arrange(st);
    // Read after arrange, because the last case starts with a row of its own that must stay
    // unchanged.
    const auto before = ledger(*st);
    // Captures down to debug level, so silence here means that no crowd line was written at any of
    // the levels it covers, unlike the changed guidelines, which are logged.
    test::LogCapture log("quillfen::contrib=debug");
    contrib::spawn_share(*st, "E1");
    ASSERT_TRUE(detached::wait_idle(20s));
    EXPECT_EQ(account.crowd_requests(), 0u);
    EXPECT_EQ(ledger(*st), before);
    EXPECT_EQ(log.text().find("crowd contribution"), std::string::npos) << log.text();
  }
}

// ---------------------------------------------------------------- retitle --crowd

TEST(ContribCommand, ChaptersOfTheCommand) {
  Account account;
  test::TestState st(account_mode(account));
  const Json chapters = Json::array({{{"startTime", 0}, {"title", "New"}}});
  // No acceptance is stored yet. The text comes without the "community guidelines gate" prefix
  // that share_episode's gate errors carry.
  EXPECT_EQ(error_of([&] { contrib::submit_command(*st, "E1", chapters); }),
            "Tavro shares nothing with the crowd until you accept the community guidelines (dashboard → Sharing → "
            "Community guidelines). Nothing was sent.");
  accept(st, "3");
  private_feeds::PrivateFeedCache cache;
  const auto row = contrib::submit_command(*st, "E1", chapters, cache);
  EXPECT_EQ(row, (contrib::CrowdSubmission{"chapters", "pending", "c1", std::nullopt}));
  const auto posts = account.to("POST", "/contrib");
  ASSERT_EQ(posts.size(), 1u);
  // The chapters given to the command are sent, "New" and not the "Start" of the account's result.
  // That result still supplies the language, as the next check shows.
  EXPECT_EQ(Json::parse(posts[0].body)["payload"], (Json{{"chapters", chapters}}));
  EXPECT_EQ(Json::parse(posts[0].body)["language"], "en");
  EXPECT_TRUE(account.to("POST", "/contrib/fingerprint").empty());

  // Not an array, or empty: the gate still runs, nothing is posted.
  EXPECT_EQ(contrib::submit_command(*st, "E1", Json::object(), cache).error, contrib::kNothingToShare);
  // The command has no language of its own, so removing it from the account's result leaves the
  // chapters without one, and they are skipped.
  account.result.erase("language");
  EXPECT_EQ(contrib::submit_command(*st, "E1", chapters, cache).error, contrib::kNoLanguage);
  EXPECT_EQ(account.to("POST", "/contrib").size(), 1u);
  // A held-back episode writes its chapters row alone.
  account.episode_status = 404;
  // The catalogue answers 404 for this id. The command deals with one kind, so it writes one
  // held-back row where share_episode would write five.
  const auto held = contrib::submit_command(*st, "E2", chapters, cache);
  EXPECT_EQ(held.error, "held back: not found in the public catalogue, so it is treated as private and not shared");
  EXPECT_EQ(test::rows(*st, "SELECT kind FROM crowd_submissions WHERE episode_id='E2'"),
            std::vector<std::string>{"chapters"});

  st->config->share_to_crowdsource = false;
  EXPECT_EQ(error_of([&] { contrib::submit_command(*st, "E1", chapters, cache); }),
            "Sharing to crowdsource is off; nothing was sent.");
  // The command's refusals are shorter than those of share_episode for the same conditions, so
  // both sets of texts are pinned.
  test::TestState phone;
  EXPECT_EQ(error_of([&] { contrib::submit_command(*phone, "E1", chapters, cache); }),
            "Crowd submission needs account mode.");
}

// ---------------------------------------------------------------- private context

namespace {

// Answers just the feed list and the settings, which is all that building a private context asks
// for. Its settings allow fingerprints for the whole account and transcripts for one show.
struct FeedsAccount {
  test::StandIn server;
  int feeds_status = 200;
  // The first feed URL has spaces around it, which must be gone from the collected values. The
  // second feed has no login and so adds no credentials.
  std::string feeds = R"({"privateFeeds":[
      {"subscriptionId":"sub","feedUrl":" https://f.ex/members ","privateAuth":{"scheme":"basic","username":"u","password":"p"}},
      {"subscriptionId":"open","feedUrl":"https://f.ex/open"}]})";
  FeedsAccount() {
    server.get("/sync/settings", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"settings":{"privateFeeds":{"shareFingerprints":true,"shows":{"sub":{"shareTranscripts":true}}}}})",
                      "application/json");
    });
    server.get("/v1/(tavro|companions)/private-feeds", [this](const httplib::Request&, httplib::Response& res) {
      res.status = feeds_status;
      res.set_content(feeds, "application/json");
    });
    server.start();
  }
};

}  // namespace

TEST(PrivateFeedContext, ValuesAndPolicyOfAPrivateEpisode) {
  FeedsAccount account;
  test::TestStateOptions o;
  o.account_api_base = account.server.url();
  test::TestState st(o);
  // The three rows cover a listed feed with a login, a listed feed without one, and a subscription
  // that the list does not name.
  for (auto [id, sub] : {std::pair{"feed.a", "sub"}, {"feed.b", "open"}, {"feed.c", "unlisted"}})
    add_private_row(*st, id, sub, fmt::format("https://cdn.f.ex/{}.mp3", id));
  private_feeds::PrivateFeedCache cache;

  const auto a = contrib::private_feed_context(*st, "feed.a", cache);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->subscription_id, "sub");
  // In order: the enclosure, the trimmed feed URL, the ready-made Basic header and the password.
  // "u:p" in Base64 is "dTpw". The user name is not a value of its own. The one-byte password is
  // collected, though it is too short to count as a marker in a payload.
  EXPECT_EQ(a->private_values,
            (std::vector<std::string>{"https://cdn.f.ex/feed.a.mp3", "https://f.ex/members", "Basic dTpw", "p"}));
  EXPECT_TRUE(a->policy.share_fingerprints);
  EXPECT_EQ(a->policy.shows.at("sub").share_transcripts, true);

  EXPECT_EQ(contrib::private_feed_context(*st, "feed.b", cache)->private_values,
            (std::vector<std::string>{"https://cdn.f.ex/feed.b.mp3", "https://f.ex/open"}));
  // A subscription missing from the list does not fail the context. The enclosure from the local
  // row is still a value to look for.
  EXPECT_EQ(contrib::private_feed_context(*st, "feed.c", cache)->private_values,
            std::vector<std::string>{"https://cdn.f.ex/feed.c.mp3"});

  // An episode without a row is not private, and costs no request.
  const std::size_t asked = account.server.requests().size();
  EXPECT_EQ(contrib::private_feed_context(*st, "episode-9", cache), std::nullopt);
  EXPECT_EQ(account.server.requests().size(), asked);

  // A listing that fails fails the context: nothing unchecked is shared.
  account.feeds_status = 503;
  // The first cache could still answer from the list it read before. A new one has to ask, so the
  // 503 reaches the caller as an Error.
  private_feeds::PrivateFeedCache empty;
  EXPECT_THROW(contrib::private_feed_context(*st, "feed.a", empty), Error);
}
