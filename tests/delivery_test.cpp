// Result delivery: the client's transcript, segments and account-result
// operations, the delivery pass in both pairing modes, live apply, the
// ticker and the last pipeline step that stores a job's results.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "device.h"
#include "errors.h"
#include "platform/detached.h"
#include "speakers/privacy.h"
#include "spool.h"
#include "spool/phone_segments.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/raw_peer.h"
#include "support/stand_in.h"
#include "support/temp_spool.h"
#include "support/test_state.h"
#include "worker.h"

using namespace quillfen;
using namespace std::chrono_literals;
using test::StandIn;

namespace {

void answer(httplib::Response& res, int status, const std::string& body, const char* type = "application/json") {
  res.status = status;
  res.set_content(body, type);
}

std::string closed_url() {
  StandIn gone;
  gone.start();
  return gone.url();
}


// Each cue lasts one second. AdChaptersDropped relies on this: a cue that starts at 99.6 ends at
// 100.6 and so reaches into the span that starts at 100.
Cue cue(double start, std::string text) {
  Cue c;
  c.start = start;
  c.end = start + 1;
  c.text = std::move(text);
  return c;
}

// Start and end are taken as given, in any order; FinishJob passes a segment that runs from 50 to
// 44.
Segment seg(segments::Kind kind, double start, double end) {
  return Segment{kind, segments::Source::transcript_pattern, start, end, 0.9};
}

// A finished transcription with cues at 0, 1, 2 and so on. Fingerprint, segments and chapters are
// left as they are by default, and a test adds those it needs. The 60 seconds of audio become the
// 1.0 audio minutes in FinishJob.
spool::JobOutput output(std::size_t cues = 2) {
  spool::JobOutput o;
  o.engine = "M";
  for (std::size_t i = 0; i < cues; ++i) o.cues.push_back(cue(static_cast<double>(i), fmt::format("cue {}", i)));
  o.audio_seconds = 60;
  o.audio_sha256 = std::string(64, 'a');
  o.audio_bytes = 1000;
  o.classifier_version = "v1";
  return o;
}

// Brings a job to pending without running the worker. The state is set to working by plain SQL,
// which leaves attempts alone, so a job from here shows attempts 1 after its first deferral.
std::int64_t pending_job(AppState& state, const std::string& episode, const spool::JobOutput& out) {
  return state.spool.with([&](Spool& s) {
    const std::int64_t id = spool::enqueue(s, episode, "Title " + episode);
    s.db().exec(fmt::format("UPDATE jobs SET state='working', engine='M' WHERE id={}", id));
    spool::mark_job_pending(s, id, out);
    return id;
  });
}

// Each row comes back as one string with its columns joined by "|". A NULL is written as NULL and
// an empty text as nothing, so "transcribed||120 cues" has an empty title in the middle.
std::vector<std::string> rows(AppState& state, const std::string& sql) {
  return state.spool.with([&](Spool& s) { return test::query_rows(s.db(), sql); });
}
// Gives nullopt when the query finds no row, which PhoneOutcomes uses to show that no sharing
// event was recorded.
std::optional<std::string> text(AppState& state, const std::string& sql) {
  return state.spool.with([&](Spool& s) { return test::query_text(s.db(), sql); });
}

std::vector<test::Recorded> requests_to(const StandIn& peer, const std::string& method, const std::string& prefix) {
  std::vector<test::Recorded> out;
  for (auto& r : peer.requests())
    if (r.method == method && r.path.rfind(prefix, 0) == 0) out.push_back(r);
  return out;
}

// nlohmann::json keeps an object's members sorted by name, so the keys come out in alphabetical
// order whatever the order in the text. For the written order use written_keys.
std::vector<std::string> keys_of(const nlohmann::json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The member names of a JSON object's text, in the order written.
std::vector<std::string> written_keys(const std::string& body) {
  std::vector<std::string> keys;
  // The parser reports each key as it reads it, before the object sorts its members. Depth 1 is
  // the outermost object, so the keys inside a cue or a chapter are passed over. Returning true
  // lets the parser keep the value and go on.
  nlohmann::json::parser_callback_t cb = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (depth == 1 && event == nlohmann::json::parse_event_t::key) keys.push_back(parsed.get<std::string>());
    return true;
  };
  const nlohmann::json ignored = nlohmann::json::parse(body, cb);
  return keys;
}

// Of the four devices, d1 can take both commands and d2 transcripts only. d3 is offline, and d4
// spells the capability with a capital letter, which does not match. A transcript therefore goes
// to d1 and d2, and segments to d1.
const std::string kDevicesBody =
    R"({"devices":[{"deviceId":"d1","name":"A","connection":"live","capabilities":["transcripts","segments"]},
                   {"deviceId":"d2","name":"B","connection":"live","capabilities":["transcripts"]},
                   {"deviceId":"d3","name":"C","connection":"offline","capabilities":["transcripts"]},
                   {"deviceId":"d4","name":"D","connection":"live","capabilities":["Transcripts"]}]})";

}  // namespace

// ===========================================================================
// The client's operations

TEST(ResultClient, PhoneBodiesAndReplies) {
  StandIn phone;
  // The route holds both variables by reference, so assigning to them between calls changes the
  // next answer. "OK" is not JSON, and a successful reply like that gives a null result instead of
  // an error.
  std::string reply = "OK";
  int status = 200;
  phone.put("/episodes/.*", [&](const httplib::Request&, httplib::Response& res) { answer(res, status, reply, "text/plain"); });
  phone.start();
  const auto client = DeviceClient::phone(phone.url(), "tok");

  // No chapters, duration 0, no dry run: none of those keys.
  EXPECT_TRUE(client.put_transcript("a b/c", {cue(0, "hi")}, "M", {}, std::nullopt, std::nullopt, 0.0).is_null());
  // Fills in every optional part, so that the order of all eight keys can be checked below.
  client.put_transcript("e", {}, "M", {{5, "Ch"}}, std::string("abc"), std::string("en"), 1.5, true);
  // The duration of -1.0 must leave no trace: the body checked below is just the empty segment
  // list.
  client.put_segments("e", {}, std::nullopt, -1.0);
  const auto got = phone.requests();
  ASSERT_EQ(got.size(), 3u);
  // The target is the request line's text before decoding. The slash inside the episode id has to
  // be sent as %2F, or the id would be split into two path parts.
  EXPECT_EQ(got[0].target, "/episodes/a%20b%2Fc/transcript");
  EXPECT_EQ(got[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(written_keys(got[0].body), (std::vector<std::string>{"cues", "source", "engine"}));
  EXPECT_EQ(nlohmann::json::parse(got[0].body)["source"], "companion");
  EXPECT_EQ(written_keys(got[1].body), (std::vector<std::string>{"cues", "language", "audioDuration", "audioSha256",
                                                                 "chapters", "source", "engine", "dry_run"}));
  EXPECT_EQ(nlohmann::json::parse(got[1].body)["audioDuration"], 1.5);
  EXPECT_EQ(got[2].path, "/episodes/e/segments");
  EXPECT_EQ(got[2].body, R"({"segments":[]})");

  // Once the reply is JSON, the caller gets it back parsed.
  reply = R"({"alignment":"same"})";
  EXPECT_EQ(client.put_segments("e", {}, std::nullopt, std::nullopt), nlohmann::json::parse(reply));
  status = 500;
  // The error message carries the body with the blanks and the newline around it removed.
  reply = "  boom \n";
  try {
    client.put_transcript("e", {}, "M", {}, std::nullopt, std::nullopt, std::nullopt);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "PUT transcript → 500 Internal Server Error: boom");
  }
  status = 403;  // no scope message on these PUTs
  reply = R"({"error":{"code":"insufficient_scope"}})";
  // The inner catch checks the message and throws again, so that EXPECT_THROW can still check the
  // type; without the second throw the expectation would fail. rfind(text, 0) == 0 means "starts
  // with text".
  EXPECT_THROW(
      try { client.put_segments("e", {}, std::nullopt, std::nullopt); } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("PUT segments → 403 Forbidden: {", 0), 0u) << e.what();
        throw;
      },
      Error);
}

TEST(ResultClient, AccountDevicesGetCommandsInTurn) {
  StandIn account;
  // What each device answers, by device id. The map is changed between the calls below.
  std::map<std::string, std::string> outcome_of = {
      {"d1", R"({"status":"pending"})"},
      {"d2", R"({"status":"applied","result":{"alignment":"differs","alignmentGapSeconds":4.2}})"}};
  account.get("/v1/devices", [&](const httplib::Request&, httplib::Response& res) { answer(res, 200, kDevicesBody); });
  account.post("/v1/commands", [&](const httplib::Request& req, httplib::Response& res) {
    const auto body = nlohmann::json::parse(req.body);
    // Each command names one device, the first in its target list, and so two devices mean two
    // commands.
    answer(res, 200, outcome_of[body["target"]["devices"][0].get<std::string>()]);
  });
  account.start();
  const auto client = DeviceClient::account(account.url(), "tok");

  const nlohmann::json reply = client.put_transcript("ep1", {cue(0, "hi")}, "M", {}, std::nullopt, std::nullopt, 0.0);
  // The result of d2, which applied the transcript, is merged into the top level of the reply. d1
  // is still pending and adds nothing but its entry in the list. One applied device is enough for
  // the call to succeed.
  EXPECT_EQ(reply, nlohmann::json::parse(R"({"alignment":"differs","alignmentGapSeconds":4.2,
      "devices":[{"deviceId":"d1","name":"A","status":"pending"},{"deviceId":"d2","name":"B","status":"applied"}]})"));
  const auto commands = requests_to(account, "POST", "/v1/commands");
  ASSERT_EQ(commands.size(), 2u);
  const auto first = nlohmann::json::parse(commands[0].body);
  EXPECT_EQ(first["command"], "putTranscript");
  EXPECT_EQ(first["params"], nlohmann::json({{"episodeID", "ep1"}}));
  // As in a phone's body, an empty chapter list, a duration of 0 and an absent dry run give no
  // keys.
  EXPECT_FALSE(first["body"].contains("chapters"));
  EXPECT_FALSE(first["body"].contains("audioDuration"));
  EXPECT_FALSE(first["body"].contains("dry_run"));

  // Segments go only to d1, and merge nothing.
  outcome_of["d1"] = R"({"status":"applied","result":{"x":1}})";
  EXPECT_EQ(client.put_segments("ep1", {}, std::nullopt, std::nullopt),
            nlohmann::json::parse(R"({"devices":[{"deviceId":"d1","name":"A","status":"applied"}]})"));

  // A reply that cannot be decoded is noted as d2's detail and does not end the call there. The
  // call throws since neither device applied the transcript.
  outcome_of = {{"d1", R"({"status":"pending"})"}, {"d2", "not json"}};
  try {
    client.put_transcript("ep1", {}, "M", {}, std::nullopt, std::nullopt, std::nullopt);
    FAIL() << "no error";
  } catch (const Error& e) {
    const std::string what = e.what();
    // The expected text stops where the JSON parser's own words begin. "detail" stands first in
    // the second entry because the members are sorted.
    EXPECT_EQ(what.rfind(R"(no device applied the transcript: [{"deviceId":"d1","name":"A","status":"pending"},{"detail":"decoding the reply to putTranscript)", 0), 0u) << what;
  }
}

TEST(ResultClient, NoLiveDeviceAndGuardedTranscripts) {
  StandIn account;
  account.get("/v1/devices", [](const httplib::Request&, httplib::Response& res) {
    answer(res, 200, R"({"devices":[{"deviceId":"d3","name":"C","connection":"offline","capabilities":["transcripts"]}]})");
  });
  account.start();
  const auto client = DeviceClient::account(account.url(), "tok");
  // The one device has the capability but is offline, so it does not count.
  try {
    client.put_transcript("ep", {}, "M", {}, std::nullopt, std::nullopt, std::nullopt);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "no live device on this account grants `transcripts`");
  }
  // The nested braces build the object {"voiceprint": [1, 2]}. The payload is checked before
  // anything is sent, and the request list below shows that no PUT went out.
  EXPECT_THROW(client.put_account_result("ep", nlohmann::json{{"voiceprint", {1, 2}}}),
               speakers::privacy::BiometricPayloadRefused);
  EXPECT_TRUE(requests_to(account, "PUT", "/").empty());
}

TEST(ResultClient, AccountResultLookups) {
  StandIn account;
  account.get("/v1/companions/results/(.*)", [](const httplib::Request& req, httplib::Response& res) {
    // The first group of the route's pattern, which is the episode id.
    const std::string id = req.matches[1];
    if (id == "missing") answer(res, 404, "{}");
    else if (id == "broken") answer(res, 500, "{}");
    else answer(res, 200, R"({"episodeId":"ep"})");
  });
  account.put("/v1/companions/results/(.*)", [](const httplib::Request&, httplib::Response& res) { answer(res, 200, ""); });
  account.start();
  const auto client = DeviceClient::account(account.url(), "tok");
  EXPECT_EQ(client.account_result("ep", std::string("abc")), nlohmann::json::parse(R"({"episodeId":"ep"})"));
  EXPECT_EQ(account.requests().back().query, "audioSha256=abc");
  // A 404 means that there is no result yet and gives nullopt. Any other failure must not look
  // like that, so the 500 below throws.
  EXPECT_EQ(client.account_result("missing", std::nullopt), std::nullopt);
  EXPECT_THROW(
      try { client.account_result("broken", std::nullopt); } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "account result lookup failed");
        throw;
      },
      Error);
  // An empty body with status 200 is a success and gives null.
  EXPECT_TRUE(client.put_account_result("a b/c", nlohmann::json{{"k", 1}}).is_null());
  EXPECT_EQ(account.requests().back().target, "/v1/companions/results/a%20b%2Fc");

  StandIn phone;
  phone.start();
  const auto phone_client = DeviceClient::phone(phone.url(), "tok");
  // In phone mode a lookup answers nullopt and a store throws, both without a request, as the
  // empty request list at the end shows.
  EXPECT_EQ(phone_client.account_result("ep", std::nullopt), std::nullopt);
  EXPECT_THROW(
      try { phone_client.put_account_result("ep", nlohmann::json::object()); } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "account result requires account mode");
        throw;
      },
      Error);
  EXPECT_TRUE(phone.requests().empty());
}

// ===========================================================================
// Helpers of the pass

TEST(DeliveryHelpers, AdChaptersDropped) {
  const std::vector<chapters::AdSpan> ads = {{100, 160}};
  const std::vector<Cue> cues = {cue(10, "Welcome back"), cue(99.6, "This episode's brought to you by Acme"),
                                 cue(130, "Acme makes things")};
  struct Case {
    Chapter chapter;
    bool kept;
  };
  // Titles and cues are compared word by word without case or punctuation. An apostrophe does not
  // split a word, so "episode's" equals "episodes". The first cue in the span is the one that
  // starts at 99.6, ahead of the span itself.
  const std::vector<Case> cases = {
      {{100, "Anything"}, false},                   // starts at the span's start
      {{160, "After"}, true},                       // starts at its end
      {{50, "This episodes brought"}, false},       // same opening words as the first cue in the span
      {{50, "THIS episode's, brought to you!"}, false},
      {{50, "This episodes"}, false},               // shorter title: compared as far as it goes
      {{50, "This show"}, true},
      {{50, "!!!"}, true},                          // no words never match
      {{50, "Acme makes things"}, true},            // only the first cue in the span counts
  };
  for (const auto& c : cases) {
    // One chapter is passed at a time, so a size of 1 or 0 says whether it was kept.
    const auto kept = worker::drop_ad_chapters({c.chapter}, ads, cues);
    EXPECT_EQ(kept.size(), c.kept ? 1u : 0u) << c.chapter.title;
  }
  // Without ad spans the list comes back unchanged, even in its order, which here is not by time.
  const std::vector<Chapter> all = {{100, "a"}, {5, "b"}};
  EXPECT_EQ(worker::drop_ad_chapters(all, {}, cues), all);
}

TEST(DeliveryHelpers, PhoneDetailAndWarnings) {
  struct Case {
    std::string reply;
    std::string want;
  };
  // The text is filled in at run time, hence fmt::runtime below. The gap is rounded to whole
  // seconds with halves away from zero: 12.6 gives 13 and -2.5 gives -3. A gap that is missing or
  // not a number counts as 0.
  const std::string differs = " cues — but this device's copy is {}s different; probably another ad insertion, so ad detection will not use it";
  const std::vector<Case> cases = {
      {R"({"alignment":"differs","alignmentGapSeconds":12.6})", "400" + fmt::format(fmt::runtime(differs), 13)},
      {R"({"alignment":"differs","alignmentGapSeconds":-2.5})", "400" + fmt::format(fmt::runtime(differs), -3)},
      {R"({"alignment":"differs","alignmentGapSeconds":4})", "400" + fmt::format(fmt::runtime(differs), 4)},
      {R"({"alignment":"differs","alignmentGapSeconds":"12"})", "400" + fmt::format(fmt::runtime(differs), 0)},
      {R"({"alignment":"differs"})", "400" + fmt::format(fmt::runtime(differs), 0)},
      {R"({"alignmentGapSeconds":12})", "400 cues"},
      {"null", "400 cues"},
      {R"("OK")", "400 cues"},
  };
  for (const auto& c : cases) EXPECT_EQ(worker::phone_written_detail(400, nlohmann::json::parse(c.reply)), c.want) << c.reply;

  // Entries that are not strings are skipped. A "warnings" that is not a list, or a reply that is
  // not an object, gives no warnings and no error.
  EXPECT_EQ(worker::warning_texts(nlohmann::json::parse(R"({"warnings":["a",3,"b"]})")),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(worker::warning_texts(nlohmann::json::parse(R"({"warnings":"x"})")).empty());
  EXPECT_TRUE(worker::warning_texts(nlohmann::json::parse(R"(["a"])")).empty());
}

TEST(DeliveryHelpers, AccountResultDocument) {
  JobResult r;
  r.job.episode_id = "ep1";
  r.cues = {cue(0, "hi")};
  r.audio_seconds = 0.0;
  // The chapter at 35 and the suggestion at 31 start inside the sponsor segment from 30 to 40, so
  // both are left out of the document. The chapter at 0 lies in the intro segment, which is no ad,
  // and stays.
  r.chapters = {{0, "Intro"}, {35, "Sponsor"}};
  r.suggested_chapters = {{31, "Also an ad"}};
  r.segments = {seg(segments::Kind::sponsor_read, 30, 40), seg(segments::Kind::intro, 0, 5)};
  // JSON has no NaN, so this value has to come out as null.
  r.language_confidence = std::nan("");
  const std::vector<nlohmann::json> stages = {
      {{"stage", "transcription"}}, {{"stage", "chapterTitles"}}, {{"stage", "classification"}}};
  const nlohmann::json d = worker::account_result_document(r, stages);
  // All 18 members are present in every document: a value that is not set is written as null and
  // its key is kept. The list is alphabetical because keys_of sorts.
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"audioBytes", "audioDuration", "audioSha256", "canonicalDurationSec",
                                                  "chapters", "classifierVersion", "contentSpans", "cues",
                                                  "detectedLanguage", "engine", "episodeId", "fingerprint", "language",
                                                  "languageConfidence", "processingStages", "segments", "source",
                                                  "suggestedChapters"}));
  EXPECT_EQ(d["engine"], "companion");
  EXPECT_EQ(d["source"], "companion");
  EXPECT_EQ(d["audioDuration"], 0.0);
  EXPECT_TRUE(d["canonicalDurationSec"].is_null());
  EXPECT_TRUE(d["languageConfidence"].is_null());
  EXPECT_TRUE(d["fingerprint"].is_null());
  EXPECT_EQ(d["chapters"].size(), 1u);
  EXPECT_TRUE(d["suggestedChapters"].empty());
  // One of the three stages is left out of the document.
  EXPECT_EQ(d["processingStages"].size(), 2u);
  // Both segments stay, the sponsor read too: ad segments remove chapters but are themselves
  // delivered.
  EXPECT_EQ(d["segments"].size(), 2u);
}

// ===========================================================================
// The pass, account mode

namespace {

// An account stand-in whose results route answers what the test sets, with
// one live device behind /v1/commands.
struct Account {
  StandIn peer;
  std::mutex mutex;
  int status = 200;
  std::string body = R"({"ok":true})";
  Account() {
    peer.put("/v1/companions/results/(.*)", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex);
      answer(res, status, body);
    });
    peer.get("/v1/devices", [](const httplib::Request&, httplib::Response& res) {
      answer(res, 200, R"({"devices":[{"deviceId":"d1","name":"A","connection":"live","capabilities":["transcripts"]}]})");
    });
    peer.post("/v1/commands", [](const httplib::Request&, httplib::Response& res) {
      answer(res, 200, R"({"status":"applied"})");
    });
    peer.start();
  }
  void set(int s, std::string b) {
    std::lock_guard<std::mutex> lock(mutex);
    status = s;
    body = std::move(b);
  }
};

// Setting the account address is what puts the state in account mode. phone_mode below sets the
// device URL instead.
test::TestStateOptions account_mode(const std::string& url) {
  test::TestStateOptions o;
  o.account_api_base = url;
  o.device_token = "tok";
  return o;
}

}  // namespace

TEST(DeliveryPass, AccountSuccessClearsAndPushesLive) {
  Account account;
  test::TestState state(account_mode(account.peer.url()));
  spool::JobOutput out = output();
  out.fingerprint = nlohmann::json{{"v", 2}};
  out.segments = {seg(segments::Kind::ad_mid_roll, 10, 20)};
  const std::int64_t id = pending_job(*state, "ep1", out);

  // The return value counts the results delivered in this pass; refused and deferred ones are not
  // in it.
  EXPECT_EQ(worker::deliver_pending_results(*state), 1);
  const auto puts = requests_to(account.peer, "PUT", "/v1/companions/results/");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].path, "/v1/companions/results/ep1");
  EXPECT_EQ(puts[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(written_keys(puts[0].body).size(), 18u);
  // keys_of sorts and written_keys does not, so equal lists mean that the body's members were sent
  // in alphabetical order.
  EXPECT_EQ(written_keys(puts[0].body), keys_of(nlohmann::json::parse(puts[0].body)));

  // After the account has taken the result, the row gives up its cues, fingerprint and segments,
  // and just the job's state is left.
  EXPECT_EQ(rows(*state, fmt::format("SELECT state, cues, fingerprint, segments, error FROM jobs WHERE id={}", id)),
            (std::vector<std::string>{"done|NULL|NULL|NULL|NULL"}));
  EXPECT_EQ(rows(*state, "SELECT kind, detail FROM activity WHERE kind='written'"),
            (std::vector<std::string>{"written|Saved to account; devices sync on their next connection"}));
  EXPECT_EQ(rows(*state, "SELECT kind, episode_id, fingerprints_account, fingerprints_crowdsource FROM stats_events "
                         "WHERE kind='shared_account'"),
            (std::vector<std::string>{"shared_account|ep1|1|0"}));

  // Live apply: the transcript, then the segments, to the live device.
  ASSERT_TRUE(test::eventually([&] { return requests_to(account.peer, "POST", "/v1/commands").size() >= 1; }));
  const auto command = nlohmann::json::parse(requests_to(account.peer, "POST", "/v1/commands")[0].body);
  EXPECT_EQ(command["command"], "putTranscript");
  EXPECT_EQ(command["target"]["devices"][0], "d1");
  // A second pass finds nothing to send.
  EXPECT_EQ(worker::deliver_pending_results(*state), 0);
  EXPECT_EQ(requests_to(account.peer, "PUT", "/v1/companions/results/").size(), 1u);
  detached::wait_idle(20s);
}

// Three ways a send can end. The 422 fails the job for good. 503, 429, 401 and a refused
// connection leave it pending for a later try. A 200 makes it done even when the body cannot be
// read, since the server has already accepted the result.
TEST(DeliveryPass, AccountOutcomes) {
  struct Case {
    std::string name;
    int status;  // 0: nothing listening
    std::string body;
    std::string state;
    std::string error_prefix;
    std::string activity;  // kind
    std::string detail_suffix;
  };
  const std::string rejected =
      "The account server rejected this result (HTTP 422 Unprocessable Entity). Review the details and retry after "
      "correcting the issue.";
  const std::vector<Case> cases = {
      {"422", 422, R"({"error":"bad cues"})", "failed", rejected, "failed", "\n Details: {\"error\":\"bad cues\"}"},
      {"503", 503, "later", "pending", "PUT account result → 503 Service Unavailable: later", "deferred", ""},
      {"429", 429, "slow down", "pending", "PUT account result → 429 Too Many Requests: slow down", "deferred", ""},
      {"401", 401, "", "pending", "PUT account result → 401 Unauthorized: ", "deferred", ""},
      {"nothing listening", 0, "", "pending", "PUT account result: the phone did not answer: ", "deferred", ""},
      {"not json", 200, "not json", "done", "", "written", ""},
      {"warnings not a list", 200, R"({"warnings":"x"})", "done", "", "written", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Account account;
    account.set(c.status, c.body);
    test::TestState state(account_mode(c.status == 0 ? closed_url() : account.peer.url()));
    const std::int64_t id = pending_job(*state, "ep1", output());
    EXPECT_EQ(worker::deliver_pending_results(*state), c.state == "done" ? 1 : 0);
    EXPECT_EQ(text(*state, fmt::format("SELECT state FROM jobs WHERE id={}", id)), c.state);
    const std::string error = text(*state, fmt::format("SELECT error FROM jobs WHERE id={}", id)).value_or("");
    // An empty prefix matches any text, so the done cases check nothing here.
    EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << error;
    if (c.state == "pending") {
      // The first deferral waits 10 s. The lower bound of 5 leaves room for the seconds that pass
      // before the query runs. "1|1" reads: one attempt, and the wait is in range.
      EXPECT_EQ(rows(*state, fmt::format("SELECT attempts, not_before - CAST(strftime('%s','now') AS INTEGER) BETWEEN 5 AND 10 "
                                         "FROM jobs WHERE id={}", id)),
                (std::vector<std::string>{"1|1"}));
      // The second deferral waits 20 s.
      state->spool.with([&](Spool& s) { s.db().exec(fmt::format("UPDATE jobs SET not_before=0 WHERE id={}", id)); });
      // not_before was set to 0 just above, so the job is due again and the test need not wait.
      worker::deliver_pending_results(*state);
      EXPECT_EQ(rows(*state, fmt::format("SELECT attempts, not_before - CAST(strftime('%s','now') AS INTEGER) BETWEEN 15 AND 20 "
                                         "FROM jobs WHERE id={}", id)),
                (std::vector<std::string>{"2|1"}));
    }
    if (c.state == "failed") {
      // The stored results stay; the failure count does not move.
      EXPECT_EQ(rows(*state, fmt::format("SELECT cues IS NOT NULL, failures, fail_code FROM jobs WHERE id={}", id)),
                (std::vector<std::string>{"1|0|NULL"}));
    }
    const auto detail = text(*state, fmt::format("SELECT detail FROM activity WHERE kind='{}'", c.activity));
    ASSERT_TRUE(detail) << c.activity;
    if (c.activity == "failed") {
      // The reason comes first and the server's own body follows on a new line.
      EXPECT_EQ(*detail, rejected + c.detail_suffix);
    }
    if (c.activity == "deferred") {
      EXPECT_EQ(*detail, error);
    }
    detached::wait_idle(20s);
  }
}

// Two jobs fail before any request is made, one by the privacy check and one because its stored
// cues do not parse. Neither stops the pass, and the third job is still delivered.
TEST(DeliveryPass, RefusedBeforeSending) {
  Account account;
  test::TestState state(account_mode(account.peer.url()));
  spool::JobOutput print = output();
  print.fingerprint = nlohmann::json{{"voiceprint", {0.1, 0.2}}};
  const std::int64_t guarded = pending_job(*state, "ep1", print);
  const std::int64_t damaged = pending_job(*state, "ep2", output());
  const std::int64_t fine = pending_job(*state, "ep3", output());
  // The cues are broken in the database after the job was stored, because output() itself gives
  // valid ones.
  state->spool.with([&](Spool& s) { s.db().exec(fmt::format("UPDATE jobs SET cues='not json' WHERE id={}", damaged)); });

  EXPECT_EQ(worker::deliver_pending_results(*state), 1);
  // The error names the path of the refused field but does not repeat its values.
  EXPECT_EQ(rows(*state, fmt::format("SELECT state, error FROM jobs WHERE id={}", guarded)),
            (std::vector<std::string>{
                "failed|account result was not sent: outbound payload carries a biometric field at $.fingerprint.voiceprint"}));
  const auto damaged_row = rows(*state, fmt::format("SELECT state, error, cues FROM jobs WHERE id={}", damaged));
  ASSERT_EQ(damaged_row.size(), 1u);
  EXPECT_EQ(damaged_row[0].rfind("failed|the stored cues do not parse: ", 0), 0u) << damaged_row[0];
  // The last nine characters of the joined row are the separator and the eight of "not json", so
  // the damaged cues are still in the row after the failure.
  EXPECT_EQ(damaged_row[0].substr(damaged_row[0].size() - 9), "|not json");
  EXPECT_EQ(text(*state, fmt::format("SELECT state FROM jobs WHERE id={}", fine)), "done");
  const auto puts = requests_to(account.peer, "PUT", "/v1/companions/results/");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].path, "/v1/companions/results/ep3");
  EXPECT_EQ(rows(*state, "SELECT episode_id FROM activity WHERE kind='failed' ORDER BY id"),
            (std::vector<std::string>{"ep1", "ep2"}));
  detached::wait_idle(20s);
}

TEST(DeliveryPass, RejectionExcerptAndCutReplies) {
  Account account;
  account.set(422, std::string(300, 'x'));
  test::TestState state(account_mode(account.peer.url()));
  pending_job(*state, "ep1", output());
  worker::deliver_pending_results(*state);
  const auto detail = text(*state, "SELECT detail FROM activity WHERE kind='failed'");
  ASSERT_TRUE(detail);
  // "Details: " is nine characters long, so the rest is the excerpt: the first 200 of the 300
  // characters and an ellipsis.
  EXPECT_EQ(detail->substr(detail->find("Details: ") + 9), std::string(200, 'x') + "…");

  // A 2xx whose body is cut short: the head decides.
  // Later connections (live apply, status reports) are closed at once.
  test::RawPeer cut(std::vector<std::string>{
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"warn",
      "", "", "", "", "", ""});
  test::TestState cut_state(account_mode(cut.url()));
  const std::int64_t id = pending_job(*cut_state, "ep2", output());
  // The status line with 200 has arrived, though only 6 of the promised 100 bytes of the body
  // follow. The job must count as delivered, or a result the server has accepted would be sent
  // again.
  EXPECT_EQ(worker::deliver_pending_results(*cut_state), 1);
  EXPECT_EQ(text(*cut_state, fmt::format("SELECT state FROM jobs WHERE id={}", id)), "done");
  detached::wait_idle(20s);
}

// A database error differs from a failed send: it ends the whole pass with an exception and does
// not just defer the one job.
TEST(DeliveryPass, SpoolFailureStopsThePass) {
  Account account;
  test::TestState state(account_mode(account.peer.url()));
  std::vector<std::int64_t> ids;
  for (int i = 1; i <= 5; ++i) ids.push_back(pending_job(*state, fmt::format("ep{}", i), output()));
  state->spool.with([&](Spool& s) {
    // The trigger refuses the change of the third job to done. The failure therefore comes after
    // its PUT has been answered, at the moment the outcome is to be stored.
    s.db().exec(fmt::format("CREATE TRIGGER refuse_third BEFORE UPDATE OF state ON jobs WHEN NEW.id={} "
                            "AND NEW.state='done' BEGIN SELECT RAISE(ABORT, 'disk full'); END",
                            ids[2]));
  });
  EXPECT_THROW(worker::deliver_pending_results(*state), std::exception);
  // The third job is still pending although its PUT went out, which is why three PUTs are counted
  // below. A later pass would send it again, so the account can get the same result twice. Jobs
  // four and five were not reached.
  EXPECT_EQ(rows(*state, "SELECT state FROM jobs ORDER BY id"),
            (std::vector<std::string>{"done", "done", "pending", "pending", "pending"}));
  EXPECT_EQ(requests_to(account.peer, "PUT", "/v1/companions/results/").size(), 3u);
  detached::wait_idle(20s);
}

TEST(DeliveryPass, OnePassAtATime) {
  StandIn account;
  std::atomic<bool> release{false};
  std::atomic<int> puts{0};
  account.put("/v1/companions/results/(.*)", [&](const httplib::Request&, httplib::Response& res) {
    ++puts;
    // Keeps the first pass inside its PUT, and so holding the lock, until the test sets release.
    test::eventually([&] { return release.load(); });
    answer(res, 200, "{}");
  });
  account.start();
  test::TestState state(account_mode(account.url()));
  pending_job(*state, "ep1", output());

  std::thread first([&] { worker::delivery_pass_task(*state); });
  // When the PUT has arrived the first pass surely holds the lock. Without this wait the call
  // below could get the lock itself.
  ASSERT_TRUE(test::eventually([&] { return puts.load() == 1; }));
  worker::delivery_pass_task(*state);  // the lock is held: ends at once, sends nothing
  std::atomic<bool> flushed{false};
  // A plain integer is enough, because it is read after flush has been joined. flushed is read
  // while the thread runs and so has to be atomic.
  std::int64_t flush_count = -1;
  std::thread flush([&] {
    flush_count = worker::flush_pending_results(*state);
    flushed = true;
  });
  // Gives a flush that does not wait the time to finish, which the next check would then notice.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(flushed.load());  // waits for the running pass
  release = true;
  first.join();
  flush.join();
  EXPECT_EQ(puts.load(), 1);
  EXPECT_EQ(flush_count, 0);  // the running pass delivered it
  detached::wait_idle(20s);
}

// ===========================================================================
// The pass, phone mode

namespace {

// The phone's side, with a status of its own for each of the two PUTs, so that a test can accept
// the transcript and refuse the segments. The mutex guards the fields that the handlers read. A
// test that changes them while requests may come has to lock it, since there is no setter as in
// Account.
struct Phone {
  StandIn peer;
  std::mutex mutex;
  int transcript_status = 200;
  std::string transcript_reply = "OK";
  int segments_status = 200;
  Phone() {
    peer.put("/episodes/.*/transcript", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex);
      answer(res, transcript_status, transcript_reply);
    });
    peer.put("/episodes/.*/segments", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex);
      answer(res, segments_status, "{}");
    });
    peer.start();
  }
};

test::TestStateOptions phone_mode(const std::string& url) {
  test::TestStateOptions o;
  o.device_url = url;
  return o;
}

}  // namespace

TEST(DeliveryPass, PhoneOutcomes) {
  struct Case {
    std::string name;
    int transcript_status;
    std::string reply;
    int segments_status;
    std::size_t segments;
    std::string state;
    std::string detail;  // of the activity: written or deferred (prefix)
    std::string segments_record;  // what the row keeps of the segments' fate: "count|outcome", "" for none
  };
  // The transcript decides the job's state. When it fails, the job stays pending and no segments
  // are sent. When the phone refuses the segments, as with the 404, the job is done all the same
  // and the row records "failed".
  const std::vector<Case> cases = {
      {"differs", 200, R"({"alignment":"differs","alignmentGapSeconds":12.6})", 200, 1, "done",
       "400 cues — but this device's copy is 13s different; probably another ad insertion, so ad detection will not use it",
       "1|sent"},
      {"plain OK", 200, "OK", 200, 0, "done", "400 cues", "0|none"},
      {"transcript 500", 500, "oops", 200, 1, "pending", "PUT transcript → 500 Internal Server Error: oops", ""},
      {"segments 404", 200, "{}", 404, 2, "done", "400 cues", "2|failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Phone phone;
    // These can be set without the lock because no request has been made yet.
    phone.transcript_status = c.transcript_status;
    phone.transcript_reply = c.reply;
    phone.segments_status = c.segments_status;
    test::TestState state(phone_mode(phone.peer.url()));
    spool::JobOutput out = output(400);
    for (std::size_t i = 0; i < c.segments; ++i) out.segments.push_back(seg(segments::Kind::promo, 10.0 * i, 10.0 * i + 5));
    const std::int64_t id = pending_job(*state, "E", out);
    worker::deliver_pending_results(*state);
    EXPECT_EQ(text(*state, fmt::format("SELECT state FROM jobs WHERE id={}", id)), c.state);
    // There is no record as long as the transcript has not gone through, and that shows as an
    // empty string below.
    const auto record = [&] {
      return state->spool.with([&](Spool& s) { return spool::phone_segments_delivery(s, id); });
    }();
    EXPECT_EQ(record ? fmt::format("{}|{}", record->count, spool::phone_segments_outcome_text(record->outcome)) : "",
              c.segments_record);
    const auto detail = text(*state, "SELECT detail FROM activity WHERE kind IN ('written','deferred')");
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->rfind(c.detail, 0), 0u) << *detail;
    const auto got = requests_to(phone.peer, "PUT", "/episodes/");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].path, "/episodes/E/transcript");
    // The segments PUT follows a transcript that was accepted, and is left out when there are no
    // segments.
    const bool pushed_segments = c.state == "done" && c.segments > 0;
    EXPECT_EQ(requests_to(phone.peer, "PUT", "/episodes/E/transcript").size(), 1u);
    EXPECT_EQ(requests_to(phone.peer, "PUT", "/episodes/E/segments").empty(), !pushed_segments);
    // The sharing event is recorded when the phone has taken the segments, with their number as
    // its count. After the 404, or with no segments, there is no such event.
    const auto shared = text(*state, "SELECT fingerprints_account FROM stats_events WHERE kind='shared_account'");
    if (c.segments_status == 200 && pushed_segments) {
      EXPECT_EQ(shared, std::to_string(c.segments));
    } else {
      EXPECT_FALSE(shared);
    }
  }
}

TEST(DeliveryPass, PhoneSegmentsUnansweredOrKeptLocal) {
  // The segments PUT's connection closes without an answer: still pending,
  // so the whole result goes again later.
  {
    test::RawPeer peer(std::vector<std::string>{
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}", ""});
    test::TestState state(phone_mode(peer.url()));
    spool::JobOutput out = output(3);
    out.segments = {seg(segments::Kind::promo, 0, 5)};
    const std::int64_t id = pending_job(*state, "E", out);
    EXPECT_EQ(worker::deliver_pending_results(*state), 0);
    // No answer is treated unlike a refusal: a 404 ends the matter, but here the job goes back to
    // pending with its cues, and the transcript will be sent a second time too.
    const auto row = rows(*state, fmt::format("SELECT state, attempts, cues IS NOT NULL, error FROM jobs WHERE id={}", id));
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0].rfind("pending|1|1|PUT segments: the phone did not answer: ", 0), 0u) << row[0];
    EXPECT_EQ(peer.head().rfind("PUT /episodes/E/transcript ", 0), 0u);
  }
  // share_to_account off: no segments push, the job is done and keeps them.
  Phone phone;
  test::TestState state(phone_mode(phone.peer.url()));
  spool::JobOutput out = output(3);
  out.segments = {seg(segments::Kind::promo, 0, 5)};
  const std::int64_t id = pending_job(*state, "E", out);
  // Changed after the job was stored, so the setting has to be read when the result is delivered.
  state->config->share_to_account = false;
  EXPECT_EQ(worker::deliver_pending_results(*state), 1);
  // The cues are cleared because the phone has them. The segments went nowhere else, so the row
  // keeps them, with the count 1 and the outcome sharingOff.
  EXPECT_EQ(rows(*state, fmt::format("SELECT state, segments IS NOT NULL, cues IS NULL, phone_segments, "
                                     "phone_segments_outcome FROM jobs WHERE id={}", id)),
            (std::vector<std::string>{"done|1|1|1|sharingOff"}));
  EXPECT_EQ(requests_to(phone.peer, "PUT", "/episodes/").size(), 1u);
}

// A result whose sends fail several times and then go through, in either
// pairing: one warning with the reason when the run begins, quiet tries
// after it, one line when it is written, and every line names the attempt
// that made the result.
TEST(DeliveryPass, ARunOfFailedSendsIsToldAtItsStartAndItsEnd) {
  for (const bool to_account : {false, true}) {
    SCOPED_TRACE(to_account ? "account" : "phone");
    Phone phone;
    Account account;
    auto refuse_sends = [&](bool refuse) {
      account.set(refuse ? 503 : 200, refuse ? "busy" : "{}");
      std::lock_guard<std::mutex> lock(phone.mutex);
      phone.transcript_status = refuse ? 503 : 200;
      phone.transcript_reply = refuse ? "busy" : "OK";
    };
    test::TestState state(to_account ? account_mode(account.peer.url()) : phone_mode(phone.peer.url()));
    const std::int64_t id = pending_job(*state, "E", output(3));
    // Claimed once, as a job the worker ran.
    state->spool.with([&](Spool& s) { s.db().exec(fmt::format("UPDATE jobs SET attempts=1 WHERE id={}", id)); });
    auto due_now = [&] {
      state->spool.with([&](Spool& s) { s.db().exec(fmt::format("UPDATE jobs SET not_before=0 WHERE id={}", id)); });
    };
    auto count = [](const std::string& haystack, const std::string& needle) {
      std::size_t n = 0;
      for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
      return n;
    };

    // Starts after the job was prepared, so the counts below cover the delivery tries alone.
    test::LogCapture log("quillfen=info");
    refuse_sends(true);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(worker::deliver_pending_results(*state), 0);
      // Takes away the wait that the failed try has just set. Otherwise the next pass would find
      // no job that is due.
      due_now();
    }
    refuse_sends(false);
    EXPECT_EQ(worker::deliver_pending_results(*state), 1);
    const std::string logged = log.text();

    ASSERT_EQ(count(logged, "delivery failed; trying again later"), 1u) << logged;
    const auto warn_at = logged.find("WARN quillfen::worker: delivery failed; trying again later");
    ASSERT_NE(warn_at, std::string::npos) << logged;
    // Cuts out the one log line, from the level up to the newline, so that the checks below cannot
    // match text in another line.
    const std::string warn = logged.substr(warn_at, logged.find('\n', warn_at) - warn_at);
    const std::string reason = to_account ? "PUT account result → 503 Service Unavailable: busy"
                                          : "PUT transcript → 503 Service Unavailable: busy";
    EXPECT_NE(warn.find(to_account ? " to=account " : " to=phone "), std::string::npos) << warn;
    EXPECT_NE(warn.find(reason), std::string::npos) << warn;
    // The wait grows with the job's attempts. This job already had one from its claim, so its
    // first failed send waits 20 s, while the unclaimed jobs in AccountOutcomes start at 10 s.
    EXPECT_NE(warn.find(" retry_in=20s"), std::string::npos) << warn;

    ASSERT_EQ(count(logged, "INFO quillfen::worker: written "), 1u) << logged;
    const auto written_at = logged.find("INFO quillfen::worker: written ");
    const std::string written = logged.substr(written_at, logged.find('\n', written_at) - written_at);
    // Counts the failed sends of this run, three here, and not the job's attempts, which stand at
    // 4 by now.
    EXPECT_NE(written.find(" failed_sends=3 "), std::string::npos) << written;
    EXPECT_NE(written.find(" failing_for="), std::string::npos) << written;
    EXPECT_EQ(count(logged, "job ended"), 0u) << logged;
    // The push-back counts each try in the spool; the lines keep the
    // attempt that made the result.
    EXPECT_EQ(count(logged, " attempt="), count(logged, " attempt=1")) << logged;
    EXPECT_EQ(count(logged, " attempt=1"), 2u) << logged;
    // The claim gives 1 and each of the three push-backs adds 1, which makes 4; the send that
    // succeeds adds nothing. The SQL operator || joins the number and the state into "4done".
    EXPECT_EQ(text(*state, fmt::format("SELECT attempts || state FROM jobs WHERE id={}", id)), "4done");
    detached::wait_idle(20s);
  }
}

// A refused result is told with its reason; the job fails for good.
TEST(DeliveryPass, ARefusedResultIsToldWithItsReason) {
  Account account;
  account.set(422, R"({"error":"bad cues"})");
  test::TestState state(account_mode(account.peer.url()));
  pending_job(*state, "E", output());
  test::LogCapture log("quillfen=info");
  worker::deliver_pending_results(*state);
  const std::string text = log.text();
  const auto at = text.find("WARN quillfen::worker: delivery refused; the job failed episode=E to=account reason=");
  ASSERT_NE(at, std::string::npos) << text;
  // The search starts at the warning, so the reason has to stand in that line or after it.
  EXPECT_NE(text.find("The account server rejected this result (HTTP 422 Unprocessable Entity).", at),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("trying again later"), std::string::npos) << text;
}

TEST(DeliveryPass, TickerDeliversAtOnce) {
  Phone phone;
  test::TestState state(phone_mode(phone.peer.url()));
  const std::int64_t id = pending_job(*state, "E", output());
  {
    // The destructor of std::jthread asks for a stop and then joins, so leaving the block ends the
    // ticker before state is destroyed.
    std::jthread ticker([&](std::stop_token stop) { worker::delivery_ticker(*state, stop); });
    EXPECT_TRUE(test::eventually([&] { return text(*state, fmt::format("SELECT state FROM jobs WHERE id={}", id)) == "done"; }));
  }  // stopping the ticker ends it within its sleep
  detached::wait_idle(20s);
}

// ===========================================================================
// Result assembly

TEST(FinishJob, StoresRecordsAndStartsAPass) {
  Phone phone;
  test::TestState state(phone_mode(phone.peer.url()));
  // A job in the state the worker leaves it in while it runs; finish_job then takes it on to
  // pending.
  const std::int64_t id = state->spool.with([](Spool& s) {
    const std::int64_t id = spool::enqueue(s, "ep1", "Stored title");
    s.db().exec(fmt::format("UPDATE jobs SET state='working' WHERE id={}", id));
    return id;
  });
  worker::FinishedJob f;
  f.job.id = id;
  f.job.episode_id = "ep1";
  f.job.title = "";  // as claimed: the stored title is not seen
  f.output = output(120);
  for (int i = 0; i < 5; ++i) f.output.chapters.push_back({i * 10.0, fmt::format("Chapter {}", i)});
  // These give the 0.5 ad minutes below. The pre-roll is 30 s and the intro is no ad. The sponsor
  // read ends before it starts and counts as 0; taken as -6 s it would bring the sum down to 24 s,
  // which is 0.4.
  f.output.segments = {seg(segments::Kind::ad_pre_roll, 0, 30), seg(segments::Kind::intro, 30, 40),
                       seg(segments::Kind::sponsor_read, 50, 44)};
  f.language = "en";
  f.speaker_summary = "2 speakers: A, B";
  f.started = std::chrono::steady_clock::now();
  f.folder = state.data_dir() / "work" / "ep1";
  // A work folder with a file in it, to show that finish_job removes the folder together with its
  // contents.
  std::filesystem::create_directories(f.folder);
  std::ofstream(f.folder / "left.txt") << "x";

  worker::finish_job(*state, f);
  EXPECT_EQ(rows(*state, "SELECT kind, title, detail FROM activity WHERE kind='transcribed'"),
            (std::vector<std::string>{"transcribed||120 cues via M, 5 chapters, 3 segments; 2 speakers: A, B"}));
  // The title is empty as in the claimed job, although the spool has "Stored title". The 60 s of
  // audio give 1.0 minutes.
  EXPECT_EQ(rows(*state, "SELECT title, audio_minutes, transcripts, chapters, segments, ad_minutes FROM stats_events "
                         "WHERE kind='transcribed'"),
            (std::vector<std::string>{"|1.0|1|5|3|0.5"}));
  EXPECT_FALSE(std::filesystem::exists(f.folder));
  // The language is stored with the job itself and can still be read by its id afterwards.
  EXPECT_EQ(state->spool.with([&](Spool& s) { return spool::job_language(s, id); }), "en");
  // The pass it started delivers the job.
  EXPECT_TRUE(test::eventually([&] { return text(*state, fmt::format("SELECT state FROM jobs WHERE id={}", id)) == "done"; }));
  EXPECT_EQ(requests_to(phone.peer, "PUT", "/episodes/").at(0).path, "/episodes/ep1/transcript");
  detached::wait_idle(20s);

  // Embedded chapters present: only suggestions, counted as no chapters.
  worker::FinishedJob g = f;
  g.job.id = state->spool.with([](Spool& s) {
    const std::int64_t id = spool::enqueue(s, "ep2", "T");
    s.db().exec(fmt::format("UPDATE jobs SET state='working' WHERE id={}", id));
    return id;
  });
  g.output.suggested_chapters = {{0, "a"}, {1, "b"}, {2, "c"}, {3, "d"}};
  g.output.chapters.clear();
  g.output.segments.clear();
  g.speaker_summary.reset();
  // With no segments and no speaker summary, those parts of the text are left out together with
  // their separators.
  EXPECT_EQ(worker::transcribed_detail(g), "120 cues via M, 4 suggested (embedded chapters present)");

  // A job whose cancel was requested stores nothing.
  state->spool.with([&](Spool& s) { s.db().exec(fmt::format("UPDATE jobs SET cancel_requested=1 WHERE id={}", g.job.id)); });
  EXPECT_THROW(worker::finish_job(*state, g), JobCancelled);
  detached::wait_idle(20s);
}

// ===========================================================================
// Live apply

TEST(LiveApply, TranscriptThenSegmentsBestEffort) {
  struct Case {
    std::string name;
    std::string devices;
    std::size_t segments;
    std::vector<std::string> want;  // commands sent, in order
  };
  const std::string live = R"({"devices":[{"deviceId":"d1","name":"A","connection":"live","capabilities":["transcripts","segments"]}]})";
  // A device that is offline gets no command at all, and an empty segment list makes no
  // putSegments. The last case refuses the segments after the transcript was applied, and live
  // apply has to take that quietly.
  const std::vector<Case> cases = {
      {"no live device", R"({"devices":[{"deviceId":"d1","name":"A","connection":"offline","capabilities":["transcripts"]}]})", 2, {}},
      {"no segments", live, 0, {"putTranscript"}},
      {"segments refused", live, 2, {"putTranscript", "putSegments"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn account;
    account.get("/v1/devices", [&](const httplib::Request&, httplib::Response& res) { answer(res, 200, c.devices); });
    account.post("/v1/commands", [](const httplib::Request& req, httplib::Response& res) {
      // Only the segments command is refused, so the transcript before it still succeeds.
      if (nlohmann::json::parse(req.body)["command"] == "putSegments") answer(res, 500, "no");
      else answer(res, 200, R"({"status":"applied"})");
    });
    account.start();
    worker::LiveApply apply;
    apply.episode_id = "ep1";
    apply.engine = "M";
    apply.cues = {cue(0, "hi")};
    for (std::size_t i = 0; i < c.segments; ++i) apply.segments.push_back(seg(segments::Kind::promo, 0, 5));
    worker::live_apply_task(DeviceClient::account(account.url(), "tok"), apply);  // never throws
    std::vector<std::string> sent;
    for (const auto& r : requests_to(account, "POST", "/v1/commands"))
      sent.push_back(nlohmann::json::parse(r.body)["command"].get<std::string>());
    // Compares the order as well as the names: the transcript has to come before the segments.
    EXPECT_EQ(sent, c.want);
  }
}
