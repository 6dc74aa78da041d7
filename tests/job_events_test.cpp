// Job events: the bus messages, the activity log with its webhooks, the
// status reported per activity kind, progress, and the failure and age
// texts.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "main_jobs.h"
#include "platform/detached.h"
#include "platform/log.h"
#include "support/stand_in.h"
#include "support/test_state.h"

using namespace quillfen;

namespace {

// Takes whatever is waiting, without blocking, and leaves the receiver empty, so a later call
// counts from zero. An item that is not a `Message` is dropped here and does not show in the
// counts the tests compare.
std::vector<events::Message> drain(events::Receiver& rx) {
  std::vector<events::Message> out;
  while (auto m = rx.try_recv()) {
    if (auto* msg = std::get_if<events::Message>(&*m)) out.push_back(*msg);
  }
  return out;
}

std::optional<tavro_status::StatusSnapshot> status_of(const AppState& state, const std::string& episode) {
  for (auto& s : state.status_reports.snapshot()) {
    if (s.episode_id == episode) return s;
  }
  return std::nullopt;
}

// Captures log lines at every level until destroyed; reads only after the
// background sends have ended.
class Logged {
 public:
  // The capture writes through a pointer to `text_`, so the object has to stay where it is; a copy
  // or a move would not take the capture along.
  Logged() {
    log::init(*log::Filter::parse("trace"), false);
    log::capture(&text_);
  }
  ~Logged() { log::capture(nullptr); }
  // Background work may still be logging, hence the wait of up to 15 seconds. The capture is then
  // switched off while the text is copied, so the buffer is not appended to during the read.
  std::string text() {
    detached::wait_idle(std::chrono::seconds(15));
    log::capture(nullptr);
    std::string t = text_;
    log::capture(&text_);
    return t;
  }

 private:
  std::string text_;
};

// The search resumes one character after a match, so overlapping matches count: "aa" occurs twice
// in "aaa".
std::size_t count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(JobEvents, DescribeFailure) {
  const std::string sentence = "no_enclosure: it has no enclosure URL";
  const std::string long_text = std::string(499, 'a') + "é";  // 500 characters, 501 bytes
  struct Case {
    std::string text;
    std::string_view code;
    std::string detail;
  } cases[] = {
      {sentence, "no_enclosure", sentence},
      {"no_enclosure", "other", "no_enclosure"},
      {"relative_enclosure: x", "relative_enclosure", "relative_enclosure: x"},
      {"attempts_exhausted: gave up", "attempts_exhausted", "attempts_exhausted: gave up"},
      {"attempts_exhausted gave up", "other", "attempts_exhausted gave up"},
      {"transcribing: the recogniser produced no cues", "no_transcript_produced",
       "transcribing: the recogniser produced no cues"},
      {"", "other", ""},
      {std::string(500, 'x'), "other", std::string(500, 'x')},
      {std::string(501, 'x'), "other", std::string(497, 'x') + "..."},
      {long_text, "other", long_text},
      // 497 characters kept whole: the two-byte one at the cut is not split.
      {std::string(496, 'b') + "éé" + std::string(10, 'c'), "other", std::string(496, 'b') + "é..."},
  };
  // A known code counts only with its colon: a bare `no_enclosure` falls to "other". The limit is
  // 500 characters, not bytes, so `long_text` stays whole, while 501 characters become 497 plus
  // three dots. The last case has 496 + 2 + 10 = 508 characters; the first é is the 497th and is
  // kept, where a cut after 497 bytes would have halved it.
  for (const auto& c : cases) {
    auto r = main::describe_failure(c.text);
    EXPECT_EQ(r.code, c.code) << c.text;
    EXPECT_EQ(r.detail, c.detail) << c.text;
  }
}

TEST(JobEvents, FormatAge) {
  const std::int64_t now = 1'700'000'000;
  struct Case {
    std::optional<std::int64_t> age;
    std::string text;
  } cases[] = {{0, "0s ago"},     {59, "59s ago"},    {60, "1m ago"},    {3599, "59m ago"}, {3600, "1h ago"},
               {86399, "23h ago"}, {86400, "1d ago"}, {-30, "0s ago"}, {std::nullopt, "not yet"}};
  for (const auto& c : cases) {
    std::optional<std::int64_t> at;
    // Ages become moments before `now`, so -30 lies in the future and shows as 0. Units round
    // down: 3599 / 60 gives 59 minutes, 86399 / 3600 gives 23 hours.
    if (c.age) at = now - *c.age;
    EXPECT_EQ(main::format_age(at, now), c.text) << (c.age ? *c.age : -1);
  }
  EXPECT_EQ(main::format_age(now, -5), "0s ago") << "a clock before 1970 counts as age 0";
}

TEST(JobEvents, RecordActivityReportsStatusByKind) {
  test::TestState t;
  auto rx = t->events->subscribe();
  struct Case {
    ActivityKind kind;
    std::optional<std::string> status;  // nothing: no report
  } cases[] = {{ActivityKind::Queued, "queued"},     {ActivityKind::Started, "downloading"},
               {ActivityKind::Written, "done"},      {ActivityKind::Failed, "failed"},
               {ActivityKind::Transcribed, std::nullopt}, {ActivityKind::Deferred, std::nullopt},
               {ActivityKind::Settings, std::nullopt}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string episode = "ep-" + std::to_string(n++);
    main::record_activity(*t, c.kind, episode, std::string("T"), std::nullopt);
    auto s = status_of(*t, episode);
    ASSERT_EQ(s.has_value(), c.status.has_value()) << episode;
    if (s) {
      EXPECT_EQ(s->status, *c.status);
    }
    // The bus gets one message for every kind in the table, with or without a status report.
    // Draining inside the loop ties the count to this case alone.
    auto messages = drain(rx);
    ASSERT_EQ(messages.size(), 1u) << episode;
    ASSERT_EQ(messages[0].kind(), events::Kind::Activity);
    EXPECT_EQ(std::get<Event>(messages[0].payload).episode_id, episode);
    EXPECT_EQ(std::get<Event>(messages[0].payload).kind, activity::kind_text(c.kind));
  }

  // Without an episode id nothing is reported, for any kind.
  const std::size_t before = t->status_reports.snapshot().size();
  // The bus message does not depend on the episode id: seven calls add seven messages, while the
  // number of reports stays as it was.
  for (const auto& c : cases) main::record_activity(*t, c.kind, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(t->status_reports.snapshot().size(), before);
  EXPECT_EQ(drain(rx).size(), std::size(cases));
}

TEST(JobEvents, FailingSpoolStillReportsQueuedButSendsNothingElse) {
  test::StandIn hook;
  hook.post("/.*", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  hook.start();
  test::TestStateOptions o;
  o.webhooks = hook.url() + "/h";
  test::TestState t(o);
  auto rx = t->events->subscribe();
  Logged logged;
  // Without its table the event cannot be written. The status report does not depend on that
  // write, but the bus message and the webhook do.
  t->spool.with([](Spool& s) { s.db().exec("DROP TABLE activity"); });
  main::record_activity(*t, ActivityKind::Queued, std::string("ep-1"), std::string("T"), std::nullopt);
  // Reading the log also waits for the background sends. It has to come before the look at the
  // hook, whose list could otherwise be empty just because a send was still under way.
  const std::string text = logged.text();
  EXPECT_EQ(count(text, "could not record activity"), 1u) << text;
  EXPECT_EQ(status_of(*t, "ep-1")->status, "queued");
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_TRUE(hook.requests().empty());
}

TEST(JobEvents, AccountReceivesTheReportOfEachKind) {
  test::StandIn account;
  account.put("/v1/tavro/status/.*", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  account.start();
  test::TestStateOptions o;
  o.account_api_base = account.url();
  test::TestState t(o);
  main::record_activity(*t, ActivityKind::Failed, std::string("ep-f"), std::nullopt, std::nullopt);
  main::record_activity(*t, ActivityKind::Failed, std::string("ep-g"), std::nullopt,
                        std::string("no_enclosure: it has none"));
  main::record_activity(*t, ActivityKind::Written, std::string("ep-w"), std::nullopt, std::nullopt);
  // The reports go out in the background, so the account's list is read after this wait. Looking
  // them up by path makes their order of arrival irrelevant.
  ASSERT_TRUE(detached::wait_idle(std::chrono::seconds(15)));
  std::map<std::string, nlohmann::json> bodies;
  for (const auto& r : account.requests()) bodies[r.path] = nlohmann::json::parse(r.body);
  ASSERT_EQ(bodies.size(), 3u);
  auto f = bodies["/v1/tavro/status/ep-f"];
  EXPECT_EQ(f["status"], "failed");
  EXPECT_EQ(f["reasonCode"], "other");
  EXPECT_EQ(f["reasonDetail"], "") << "an activity without detail reports an empty detail, not null";
  EXPECT_TRUE(f["progress"].is_null());
  auto g = bodies["/v1/tavro/status/ep-g"];
  EXPECT_EQ(g["reasonCode"], "no_enclosure");
  EXPECT_EQ(g["reasonDetail"], "no_enclosure: it has none");
  auto w = bodies["/v1/tavro/status/ep-w"];
  EXPECT_EQ(w["status"], "done");
  EXPECT_EQ(w["progress"], 1.0);
  EXPECT_TRUE(w["reasonCode"].is_null());
  EXPECT_TRUE(w["reasonDetail"].is_null());
}

TEST(JobEvents, PublishJobUpdateSendsTheStoredJob) {
  test::TestState t;
  auto rx = t->events->subscribe();
  const std::int64_t id = t->spool.with([](Spool& s) { return spool::enqueue(s, "ep-1", "Title"); });
  main::publish_job_update(*t, id);
  main::publish_job_update(*t, id + 100);  // no such job: nothing
  auto messages = drain(rx);
  ASSERT_EQ(messages.size(), 1u);
  ASSERT_EQ(messages[0].kind(), events::Kind::Job);
  EXPECT_EQ(std::get<Job>(messages[0].payload).id, id);
  EXPECT_EQ(std::get<Job>(messages[0].payload).title, "Title");

  Logged logged;
  // Here the read itself fails, unlike the absent id above. The error stays inside the call: it is
  // logged with the id and does not reach the caller.
  t->spool.with([](Spool& s) { s.db().exec("DROP TABLE jobs"); });
  main::publish_job_update(*t, id);
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_NE(logged.text().find(fmt::format("could not re-read job {} to publish it", id)), std::string::npos);
}

TEST(JobEvents, TheTranscriptionStartIsKeptFromTheFirstTranscribingPhase) {
  test::TestState t;
  // The copy shares the live table with `t`, as the reads through `t` below show, but has its own
  // `current_job_id`, which tells the calls which live entry to change.
  AppState job = *t;
  job.current_job_id = 8;
  main::add_live_job(job, "ep-8", "Eight");
  main::set_job_phase(job, "downloading");
  EXPECT_FALSE(t->live_jobs.get(8)->transcribing_since) << "a download is not the transcription";
  main::set_job_phase(job, "transcribing");
  const auto first = t->live_jobs.get(8)->transcribing_since;
  ASSERT_TRUE(first);
  // Leaving the phase and coming back must not restart the clock; the entry keeps the moment it
  // first began transcribing.
  main::set_job_phase(job, "detecting segments");
  main::set_job_phase(job, "transcribing");
  EXPECT_EQ(t->live_jobs.get(8)->transcribing_since, first);
  main::remove_live_job(job);
}

TEST(JobEvents, TheTranscriptionsFirstFigureIsKeptAsItsStartingMark) {
  test::TestState t;
  AppState job = *t;
  job.current_job_id = 9;
  main::add_live_job(job, "ep-9", "Nine");
  main::set_job_phase(job, "downloading speech model");
  main::publish_download_progress_blocking(job, 0.6);
  EXPECT_FALSE(t->live_jobs.get(9)->transcribing_first_progress) << "a download is not the transcription";
  main::set_job_phase(job, "transcribing");
  // The first of these becomes the mark and the later ones leave it: 0.05 stays while `progress`
  // moves on to 0.95. Had the download's 0.6 been taken, the transcription could no longer set its
  // own.
  for (double x : {0.05, 0.3, 0.95}) main::publish_progress_blocking(job, x);
  EXPECT_EQ(t->live_jobs.get(9)->transcribing_first_progress, 0.05);
  EXPECT_EQ(t->live_jobs.get(9)->progress, 0.95);
  main::remove_live_job(job);
}

TEST(JobEvents, ProgressIsClampedStoredSentAndReported) {
  test::TestState t;
  auto rx = t->events->subscribe();
  AppState job = *t;
  job.current_job_id = 5;
  main::add_live_job(job, "ep-5", "Five");
  main::set_job_phase(job, "downloading speech model");
  struct Case {
    double given, stored;
  } cases[] = {{1.7, 1.0}, {-0.2, 0.0}, {0.42, 0.42}};
  for (const auto& c : cases) {
    // The call passes just a number; episode, title and stage come from the live entry filled
    // above. Clamping precedes both storing and sending, so 1.7 is 1.0 in the table and on the
    // bus.
    main::publish_progress_blocking(job, c.given);
    EXPECT_EQ(t->live_jobs.get(5)->progress, c.stored);
    auto messages = drain(rx);
    ASSERT_EQ(messages.size(), 1u);
    const auto& p = std::get<events::Progress>(messages[0].payload);
    EXPECT_EQ(p.progress, c.stored);
    EXPECT_EQ(p.episode_id, "ep-5");
    EXPECT_EQ(p.title, "Five");
    EXPECT_EQ(p.stage, "downloading speech model");
  }
  EXPECT_EQ(status_of(*t, "ep-5")->status, "transcribing") << "whatever the phase";

  // Without a live entry: nothing at all.
  AppState other = *t;
  // Id 6 has no live entry to take an episode or title from, so the call ends without a message, a
  // report or an error.
  other.current_job_id = 6;
  main::publish_progress_blocking(other, 0.5);
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_FALSE(status_of(*t, "ep-6"));
}
