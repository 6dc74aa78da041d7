// Status reports: the memory's spacing and forgetting with injected clocks,
// the time stamps, the body, and the sends to a stand-in account service.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/detached.h"
#include "platform/log.h"
#include "support/stand_in.h"
#include "support/test_state.h"
#include "tavro_status.h"

using namespace quillfen;
using namespace std::chrono_literals;
using tavro_status::Status;

namespace {

// Both clocks advance together when the test says so.
struct FakeClocks {
  std::shared_ptr<std::chrono::nanoseconds> offset = std::make_shared<std::chrono::nanoseconds>(0);
  std::chrono::steady_clock::time_point mono0 = std::chrono::steady_clock::time_point() + 1000h;
  std::chrono::system_clock::time_point wall0 = std::chrono::sys_days(std::chrono::year{2026} / 3 / 1) + 9h + 12min + 45s;
  tavro_status::Clocks clocks() const {
    return {[o = offset, m = mono0] { return m + *o; }, [o = offset, w = wall0] { return w + *o; }};
  }
  void advance(std::chrono::nanoseconds d) { *offset += d; }
};

std::string stamp(std::chrono::nanoseconds since_wall0) {
  FakeClocks c;
  return tavro_status::rfc3339(c.wall0 + since_wall0);
}

std::optional<tavro_status::StatusSnapshot> entry(const tavro_status::StatusMemory& m, const std::string& id) {
  for (auto& s : m.snapshot()) {
    if (s.episode_id == id) return s;
  }
  return std::nullopt;
}

}  // namespace

TEST(TavroStatus, Rfc3339Forms) {
  using namespace std::chrono;
  const sys_time<nanoseconds> base = sys_days(year{2026} / 3 / 1) + 9h + 12min + 45s;
  struct Case {
    sys_time<nanoseconds> t;
    std::string text;
  } cases[] = {
      {base, "2026-03-01T09:12:45Z"},
      {base + 500ms, "2026-03-01T09:12:45.5Z"},
      {base + 123456700ns, "2026-03-01T09:12:45.1234567Z"},
      {base + 1ns, "2026-03-01T09:12:45.000000001Z"},
      {sys_days(year{1970} / 1 / 1) + 0s, "1970-01-01T00:00:00Z"},
      {sys_days(year{1969} / 12 / 31) + 23h + 59min + 59s + 250ms, "1969-12-31T23:59:59.25Z"},
      {sys_days(year{2024} / 2 / 29) + 23h + 59min + 59s, "2024-02-29T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tavro_status::rfc3339(time_point_cast<system_clock::duration>(c.t)), c.text);
  }
}

TEST(TavroStatus, RepeatsAreSpacedChangesGoAtOnce) {
  FakeClocks c;
  tavro_status::StatusMemory m(c.clocks());

  // First report: due, stamped now.
  auto first = m.note("ep", Status::Transcribing);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, stamp(0s));

  // 1.5 s later the same status: not due; updatedAt moves, the stage does not.
  c.advance(1500ms);
  EXPECT_FALSE(m.note("ep", Status::Transcribing));
  EXPECT_EQ(entry(m, "ep")->updated_at, stamp(1500ms));
  EXPECT_EQ(entry(m, "ep")->stage_started_at, stamp(0s));

  // 2 s after the first send: due again, with the first stage stamp.
  c.advance(500ms);
  auto again = m.note("ep", Status::Transcribing);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, stamp(0s));

  // 0.5 s later a change: due at once with a new stamp; and back again.
  c.advance(500ms);
  auto changed = m.note("ep", Status::Analyzing);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, stamp(2500ms));
  c.advance(100ms);
  auto back = m.note("ep", Status::Transcribing);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, stamp(2600ms));

  // A monotonic clock that goes back counts as no time passed.
  c.advance(-10s);
  EXPECT_FALSE(m.note("ep", Status::Transcribing));
  c.advance(10s + 2s);
  EXPECT_TRUE(m.note("ep", Status::Transcribing));
}

TEST(TavroStatus, SettledEntriesAreForgottenAfterTenMinutes) {
  FakeClocks c;
  tavro_status::StatusMemory m(c.clocks());
  ASSERT_TRUE(m.note("done-ep", Status::Done));
  ASSERT_TRUE(m.note("running-ep", Status::Transcribing));
  ASSERT_TRUE(m.note("skipped-ep", Status::Skipped));

  // A repeated settled report 3 s later is sent and restarts its 600 s.
  c.advance(3s);
  ASSERT_TRUE(m.note("skipped-ep", Status::Skipped));

  c.advance(598s);  // 601 s after done-ep's send, 598 s after skipped-ep's
  ASSERT_TRUE(m.note("other", Status::Queued));
  EXPECT_FALSE(entry(m, "done-ep"));
  EXPECT_TRUE(entry(m, "skipped-ep"));
  EXPECT_TRUE(entry(m, "running-ep")) << "unsettled entries stay";

  // The next done report of the forgotten episode is new: sent, new stamp.
  auto again = m.note("done-ep", Status::Done);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, stamp(601s));

  // forget_settled on its own: boundaries at exactly 600 s and in the future.
  tavro_status::Entries e;
  const auto now = c.mono0;
  e["at-600"] = {Status::Failed, "", "", now - 600s};
  e["at-599"] = {Status::Failed, "", "", now - 599s};
  e["future"] = {Status::Done, "", "", now + 5s};
  e["never-sent"] = {Status::Done, "", "", std::nullopt};
  e["queued-old"] = {Status::Queued, "", "", now - 9000s};
  tavro_status::forget_settled(e, now);
  std::vector<std::string> left;
  for (auto& [k, v] : e) left.push_back(k);
  EXPECT_EQ(left, (std::vector<std::string>{"at-599", "future", "never-sent", "queued-old"}));
}

TEST(TavroStatus, BodyHasSixSortedKeys) {
  EXPECT_EQ(tavro_status::report_body(Status::Queued, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                      "2026-03-01T09:12:45Z"),
            R"({"position":null,"progress":null,"reasonCode":null,"reasonDetail":null,)"
            R"("stageStartedAt":"2026-03-01T09:12:45Z","status":"queued"})");
  EXPECT_EQ(tavro_status::report_body(Status::Transcribing, 0.42, 7, std::string("c"), std::string(""), "s"),
            R"({"position":7,"progress":0.42,"reasonCode":"c","reasonDetail":"","stageStartedAt":"s","status":"transcribing"})");
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    auto body = nlohmann::json::parse(
        tavro_status::report_body(Status::Transcribing, bad, std::nullopt, std::nullopt, std::nullopt, "s"));
    EXPECT_TRUE(body["progress"].is_null());
  }
}

TEST(TavroStatus, AccountModeSendsEncodedPutsPhoneModeNothing) {
  test::StandIn account;
  account.put("/v1/tavro/status/.*", [](const httplib::Request& req, httplib::Response& res) {
    res.status = req.path.find("refuse") != std::string::npos ? 503 : 204;
    if (res.status == 503) res.set_content("  busy right now  ", "text/plain");
  });
  account.start();
  test::TestStateOptions o;
  o.account_api_base = account.url();
  test::TestState t(o);
  std::string logged;
  log::init(*log::Filter::parse("trace"), false);
  log::capture(&logged);
  for (const char* id : {"a/b", "x?y", "refuse", "", ".", ".."}) tavro_status::report(*t, id, Status::Queued);
  ASSERT_TRUE(detached::wait_idle(15s));
  log::capture(nullptr);

  std::vector<std::string> paths;
  for (const auto& r : account.requests()) {
    paths.push_back(r.path);
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.header("authorization"), "Bearer t");
    EXPECT_EQ(r.header("content-type"), "application/json");
    auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body.size(), 6u);
    EXPECT_EQ(body["status"], "queued");
  }
  std::sort(paths.begin(), paths.end());
  // httplib decodes the path it shows; the raw bytes are checked in the add
  // command's end-to-end test.
  EXPECT_EQ(paths, (std::vector<std::string>{"/v1/tavro/status/a/b", "/v1/tavro/status/refuse",
                                             "/v1/tavro/status/x?y"}));
  EXPECT_NE(logged.find("err=PUT tavro status → 503 Service Unavailable: busy right now"), std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("Bearer"), std::string::npos);
  EXPECT_EQ(logged.find("stageStartedAt"), std::string::npos) << "the body is never logged";
  // The memory holds every episode, sent or not.
  EXPECT_EQ(t->status_reports.snapshot().size(), 6u);

  test::TestState phone;
  tavro_status::report(*phone, "ep", Status::Queued);
  ASSERT_TRUE(detached::wait_idle(15s));
  EXPECT_EQ(phone->status_reports.snapshot().size(), 1u);
  EXPECT_EQ(account.requests().size(), 3u);
}

TEST(TavroStatus, OneEpisodesReportsArriveInOrderNewestWaiting) {
  test::StandIn account;
  std::atomic<int> seen{0};
  account.put("/v1/tavro/status/.*", [&](const httplib::Request&, httplib::Response& res) {
    if (seen++ == 0) std::this_thread::sleep_for(1s);  // the first PUT is held
    res.status = 204;
  });
  account.start();
  test::TestStateOptions o;
  o.account_api_base = account.url();
  test::TestState t(o);
  tavro_status::report(*t, "ep", Status::Queued);
  // Wait until the first PUT is in the stand-in's hands.
  for (int i = 0; i < 500 && seen == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(seen, 1);
  tavro_status::report(*t, "ep", Status::Downloading);
  tavro_status::report(*t, "ep", Status::Transcribing);
  ASSERT_TRUE(detached::wait_idle(15s));
  std::vector<std::string> statuses;
  for (const auto& r : account.requests()) statuses.push_back(nlohmann::json::parse(r.body)["status"]);
  EXPECT_EQ(statuses, (std::vector<std::string>{"queued", "transcribing"}));
}
