/*
 * Follows the stats snapshot from spool rows and live jobs to JSON text, then through the task and
 * routes that hand it out. Spool figures, the current job and the transcription info come from
 * separate functions; assemble_snapshot joins them, and the size guard then shortens a title where
 * needed. Most tests call one of these steps directly with made-up input, passing in the current
 * time where an estimate depends on it. The last test covers the interval timer and how it treats
 * missed ticks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "api.h"
#include "platform/error.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "spool/stats_events.h"
#include "stats.h"
#include "support/temp_dir.h"
#include "support/temp_spool.h"
#include "support/test_state.h"

namespace quillfen {
namespace {

using nlohmann::json;

TEST(StatsSnapshot, FreshDataDirectoryShowsZerosInRecordOrder) {
  test::TestState ts;
  auto snap = stats::build_snapshot(*ts);
  const std::string text = stats::snapshot_to_json(snap);
  EXPECT_TRUE(text.starts_with(R"({"schema":1,"generatedAt":")")) << text.substr(0, 60);
  auto v = json::parse(text);
  // Key order is read from the raw text because nlohmann's json sorts object keys and would lose
  // it. The first match counts, so "transcription" means the top-level key and not the later one
  // under stageUsage.
  auto pos = [&](std::string_view key) { return text.find("\"" + std::string(key) + "\":"); };
  const char* order[] = {"schema", "generatedAt", "companion", "host", "transcription", "totals", "window24h",
                         "window7d", "savings", "queue", "processingUsage", "stageUsage", "update"};
  for (std::size_t i = 1; i < std::size(order); ++i) EXPECT_LT(pos(order[i - 1]), pos(order[i])) << order[i];

  EXPECT_EQ(v["companion"]["version"], "0.7.4");
  for (auto& [k, value] : v["totals"].items()) EXPECT_EQ(value.get<double>(), 0) << k;
  EXPECT_EQ(v["totals"]["realtimeFactor"], 0);
  EXPECT_EQ(v["window7d"], json::parse(R"({"failedJobs":0})"));
  EXPECT_EQ(v["queue"], json::parse(R"({"pending":0,"inProgress":0})"));
  std::vector<std::string> stages;
  for (auto& [k, _] : v["stageUsage"].items()) stages.push_back(k);
  // The parsed object yields its keys sorted, so this checks which stages exist, not the order
  // they were written in.
  EXPECT_EQ(stages, (std::vector<std::string>{"classification", "diarization", "transcription"}));
  EXPECT_EQ(v["savings"]["basis"].get<std::string>(),
            "adMinutesFound \xe2\x80\x94 minutes of ads/promos the player can skip for this account");
  // Counts bytes: the dash takes three in UTF-8, so the 75 characters come to 77.
  EXPECT_EQ(v["savings"]["basis"].get<std::string>().size(), 77u);
  EXPECT_EQ(v["transcription"]["device"], "cpu");
  EXPECT_EQ(v["update"]["currentVersion"], "0.7.4");
  // The two absent values are written differently: the block reason is an explicit null, while an
  // unknown latest version leaves its key out.
  EXPECT_TRUE(v["update"]["installBlockReason"].is_null());
  EXPECT_FALSE(v["update"].contains("latestVersion"));
  EXPECT_TRUE(v["generatedAt"].get<std::string>().ends_with("Z"));
}

TEST(StatsSnapshot, SpoolFiguresCountEventsAndAFailedReadGivesZeros) {
  test::TestState ts;
  ts->spool.with([](Spool& s) {
    spool::insert_stats_event(s, spool::kTranscribedEvent, "e1", "One", 30, 3, 1, 2, 4, 1.5);
    spool::insert_stats_event(s, spool::kFailedEvent, "e2", "Two", 0, 0, 0, 0, 0, 0);
  });
  auto f = stats::spool_figures(ts->spool);
  EXPECT_EQ(f.all_time.episodes_processed, 1);
  EXPECT_EQ(f.all_time.failed_jobs, 1);
  EXPECT_EQ(f.day.episodes_processed, 1);
  EXPECT_EQ(f.week.failed_jobs, 1);
  auto snap = stats::assemble_snapshot(f, {}, {}, std::nullopt, {});
  // The factor is 3 / 30, from the figures of the transcribed event. The failed event adds zeros
  // and does not change it.
  EXPECT_DOUBLE_EQ(snap.totals.realtime_factor, 0.1);
  EXPECT_DOUBLE_EQ(snap.savings.listener_minutes_saved_estimate, 1.5);

  // Without the rollup row the all-time read fails; the windows still count.
  ts->spool.with([](Spool& s) { s.db().exec("DELETE FROM stats_rollup"); });
  std::string logged;
  log::capture(&logged);
  f = stats::spool_figures(ts->spool);
  log::capture(nullptr);
  // The failed read is expected to leave no log line. Capturing ends before this check, as
  // `logged` is a local string that the log must not keep writing to.
  EXPECT_EQ(logged, "");
  EXPECT_EQ(f.all_time, spool::StatsTotals{});
  EXPECT_EQ(f.day.episodes_processed, 1);
}

TEST(StatsSnapshot, CurrentJobAndItsEstimate) {
  // One fixed instant serves both the job's start times and the calls, so elapsed time is exact
  // and the estimates can be compared for equality.
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    double progress;
    std::optional<double> first;  // the transcription's first published figure
    std::optional<std::uint64_t> eta;
  };
  // With 60 seconds elapsed the estimate is 60 * (1 - p) / p: progress 0.5 gives 60 and 0.25 gives
  // 180. A first figure of 0.05 still gives 180, so it is not subtracted; it serves to tell
  // whether progress has moved. Very small progress (0.02) and finished work (1.0) give no
  // estimate.
  for (const Case& c : {Case{0.5, 0.0, 60}, Case{0.02, 0.0, std::nullopt}, Case{0.01, 0.0, std::nullopt},
                        Case{1.0, 0.0, std::nullopt}, Case{0.25, 0.0, 180}, Case{0.25, 0.05, 180},
                        // The engine has not moved its starting mark, or has
                        // published nothing: no estimate from a frozen figure.
                        Case{0.05, 0.05, std::nullopt}, Case{0.25, 0.25, std::nullopt},
                        Case{0.25, std::nullopt, std::nullopt}}) {
    LiveJobTable live;
    auto job = new_live_job(5, "ep", "Title");
    // A long download before the transcription's 60 seconds is not counted.
    job.started = now - std::chrono::seconds(3600);
    job.transcribing_since = now - std::chrono::seconds(60);
    job.transcribing_first_progress = c.first;
    job.progress = c.progress;
    job.phase = "transcribing";
    live.insert(job);
    auto cur = stats::current_job(live, now);
    ASSERT_TRUE(cur);
    EXPECT_EQ(cur->eta_sec, c.eta) << c.progress << " from " << c.first.value_or(-1);
    EXPECT_EQ(cur->stage, "transcribing");
    const std::string text = json::parse(stats::snapshot_to_json(stats::assemble_snapshot({}, {}, {}, cur, {})))
                                 .at("queue").at("current").dump();
    // A missing estimate must leave the key out of the JSON, not write it as null.
    EXPECT_EQ(text.find("etaSec") != std::string::npos, c.eta.has_value()) << text;
  }

  LiveJobTable live;
  live.insert(new_live_job(7, "seven", "Seven"));
  live.insert(new_live_job(3, "three", "Three"));
  live.insert(new_live_job(-1, "first-pass", "Pass"));
  // The lowest positive id wins, whatever the insertion order: 3 was added after 7. The job with
  // id -1 is passed over although it is lower still.
  EXPECT_EQ(stats::current_job(live, now)->episode_id, "three");

  LiveJobTable passes;
  passes.insert(new_live_job(-1, "first-pass", "Pass"));
  passes.insert(new_live_job(0, "zero", "Zero"));
  // Ids of zero and below do not count as current, so a table holding just those gives no job.
  EXPECT_FALSE(stats::current_job(passes, now));

  // A start instant after now counts as no time elapsed.
  LiveJobTable future;
  auto job = new_live_job(2, "ep", "T");
  job.transcribing_since = now + std::chrono::seconds(30);
  job.transcribing_first_progress = 0.05;
  job.progress = 0.5;
  future.insert(job);
  // Half done after zero seconds gives 0, which is an estimate and not a missing one. The result
  // is unsigned, so a negative elapsed time must not get into it.
  EXPECT_EQ(stats::current_job(future, now)->eta_sec, 0u);

  // Before the transcription starts (a download with progress of its own)
  // there is no estimate.
  LiveJobTable downloading;
  auto fetching = new_live_job(4, "ep", "T");
  // Were this start time used, progress 0.5 after 90 seconds would give an estimate of 90.
  fetching.started = now - std::chrono::seconds(90);
  fetching.phase = "downloading";
  fetching.progress = 0.5;
  downloading.insert(fetching);
  auto cur = stats::current_job(downloading, now);
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->stage, "downloading");
  EXPECT_FALSE(cur->eta_sec);
}

TEST(StatsSnapshot, TranscriptionMethod) {
  struct Case {
    std::string provider, model, backend;
    std::string method;
    std::optional<std::string> model_out;
    std::string device;
  };
  // A remote provider is itself the method: the backend is ignored and an empty model stays an
  // empty string. For the local provider the backend splits at its first slash, so "nope/model/v2"
  // gives "nope" and "model/v2", and without a slash there is no model. The device is "metal" for
  // the exact name "apple-speech"; "apple" gets "cpu".
  const Case cases[] = {
      {"groq", "", "auto", "groq", "", "remote"},
      {"groq", "whisper-large", "apple-speech", "groq", "whisper-large", "remote"},
      {"local", "", "nope/model/v2", "nope", "model/v2", "cpu"},
      {"local", "", "parakeet-tdt-0.6b-v3-int8", "parakeet-tdt-0.6b-v3-int8", std::nullopt, "cpu"},
      {"local", "", "apple-speech", "apple-speech", std::nullopt, "metal"},
      {"local", "", "apple", "apple", std::nullopt, "cpu"},
  };
  for (const auto& c : cases) {
    processing::Processing settings;
    settings.transcription.provider = c.provider;
    settings.transcription.model = c.model;
    auto info = stats::transcription_info(settings, c.backend);
    EXPECT_EQ(info.method, c.method) << c.backend;
    EXPECT_EQ(info.model, c.model_out) << c.backend;
    EXPECT_EQ(info.device, c.device) << c.backend;
  }
}

// A snapshot whose compact JSON is `bytes` long, with a running job titled
// `title`.
stats::TavroStats sized(std::size_t bytes, const std::string& title) {
  stats::CurrentJob job{"ep", title, "transcribing", 0.5, std::nullopt};
  auto s = stats::assemble_snapshot({}, {"m", std::nullopt, "cpu"}, {}, job, {});
  // Measures the snapshot first, then pads the host name by the difference. The letter h needs no
  // escaping in JSON, so one letter adds one byte. `bytes` must be at least `base`, as the
  // unsigned subtraction would wrap.
  const std::size_t base = stats::snapshot_to_json(s).size();
  EXPECT_LE(base, bytes);
  s.host.hostname.assign(bytes - base, 'h');
  EXPECT_EQ(stats::snapshot_to_json(s).size(), bytes);
  return s;
}

TEST(StatsSnapshot, SizeGuardShortensOnlyTheTitle) {
  const std::string title(400, 't');
  // Exactly 16384 bytes still fits, so the title stays whole. One byte more triggers the cut.
  auto at_limit = sized(16384, title);
  stats::apply_size_guard(at_limit);
  EXPECT_EQ(at_limit.queue.current->title, title);

  auto over = sized(16385, title);
  stats::apply_size_guard(over);
  // One pass keeps three quarters of the title, 300 of 400 bytes, and adds a three-byte ellipsis.
  // That frees 97 bytes, enough for the single byte over.
  EXPECT_EQ(over.queue.current->title, std::string(300, 't') + "\xe2\x80\xa6");
  EXPECT_LE(stats::snapshot_to_json(over).size(), 16384u);

  // Short titles no longer shrink: the guard ends and lets the snapshot by.
  for (std::size_t n : {0, 8, 15}) {
    // These snapshots stay above the limit, as the padding sits in the host name, which the guard
    // leaves alone. The call must still return.
    auto s = sized(20000, std::string(n, 'x'));
    stats::apply_size_guard(s);
    EXPECT_EQ(s.queue.current->title, std::string(n, 'x'));
  }

  // A cut inside a three-byte character falls back to its first byte.
  std::string euros = "a";
  while (euros.size() < 400) euros += "\xe2\x82\xac";
  ASSERT_EQ(euros.size(), 400u);
  auto multi = sized(16385, euros);
  stats::apply_size_guard(multi);
  // The string is one letter and 133 characters of three bytes, so characters start at 1, 4, 7 and
  // on to 298. A cut at 300 lands inside the one starting at 298 and moves back there.
  EXPECT_EQ(multi.queue.current->title, euros.substr(0, 298) + "\xe2\x80\xa6");

  // A title far over the limit shrinks pass by pass until it fits.
  auto huge = sized(16384 + 5000, std::string(6000, 'y'));
  // The title has to lose about 5000 of its 6000 bytes, more than one cut by a quarter can give.
  stats::apply_size_guard(huge);
  EXPECT_LE(stats::snapshot_to_json(huge).size(), 16384u);
}

TEST(StatsTask, PublishesAtOnceAndGoesOnAfterAFailedSnapshot) {
  test::TestState ts;
  // Subscribed before the task starts, so its first message cannot be missed.
  auto receiver = ts->events->subscribe();
  std::atomic<int> calls{0};
  stats::StatsTaskOptions options;
  options.period = std::chrono::milliseconds(50);
  // Replaces the reading of the spool: the first call throws, later ones return real figures. A
  // message can therefore arrive only if the task outlives the failure.
  options.figures = [&calls](const SharedSpool& spool) {
    if (calls.fetch_add(1) == 0) throw Error("disk went away");
    return stats::spool_figures(spool);
  };
  std::string logged;
  log::capture(&logged);
  std::stop_source stop;
  std::thread task([&] { stats::stats_task(*ts, stop.get_token(), options); });
  std::stop_source wait;
  // `wait` is never asked to stop, so the receive ends with a message or after 20 seconds.
  auto message = receiver.recv(wait.get_token(), std::chrono::seconds(20));
  stop.request_stop();
  // Joined ahead of the ASSERT checks, because leaving the test with a joinable std::thread would
  // end the program. It also means the task no longer writes to `logged` when the text is read.
  task.join();
  log::capture(nullptr);
  ASSERT_TRUE(message);
  auto* msg = std::get_if<events::Message>(&*message);
  ASSERT_TRUE(msg);
  ASSERT_EQ(msg->kind(), events::Kind::Stats);
  const auto text = events::to_json(*msg);
  EXPECT_TRUE(text.starts_with(R"({"kind":"stats","schema":1,)")) << text.substr(0, 80);
  EXPECT_NE(logged.find("WARN"), std::string::npos) << logged;
  EXPECT_NE(logged.find("spool stats task"), std::string::npos) << logged;
  EXPECT_GE(calls.load(), 2);
}

TEST(StatsRoutes, AnswerTheSnapshotAndTheHistory) {
  test::TestState ts;
  // The route functions are called directly, with no server in between.
  auto stats_res = api::get_stats(*ts);
  EXPECT_EQ(stats_res.status, 200);
  EXPECT_EQ(stats_res.content_type, "application/json");
  EXPECT_TRUE(stats_res.body.starts_with(R"({"schema":1,)"));

  auto history = api::get_metrics_history();
  EXPECT_EQ(history.status, 200);
  auto v = json::parse(history.body);
  EXPECT_TRUE(history.body.starts_with(R"({"capacity":180,"current":)")) << history.body;
  EXPECT_EQ(v["intervalSec"], 5);
}

TEST(RuntimeInterval, CatchUpFiresMissedTicksAndSkipDoesNot) {
  using namespace std::chrono;
  std::stop_source never;
  for (auto mode : {runtime::Interval::Missed::catch_up, runtime::Interval::Missed::skip}) {
    runtime::Interval interval(milliseconds(300), mode);
    ASSERT_TRUE(interval.tick(never.get_token()));
    // 1700 ms holds five periods of 300 ms, the last ending at 1500. The four ticks asked for
    // below are fewer than that backlog, so catching up has no need to wait.
    std::this_thread::sleep_for(milliseconds(1700));  // five ticks missed
    const auto before = steady_clock::now();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(interval.tick(never.get_token()));
    const auto took = steady_clock::now() - before;
    // Catching up returns at once; skipping waits out about two more
    // periods. The bounds sit well apart from both, for a loaded machine.
    if (mode == runtime::Interval::Missed::catch_up)
      EXPECT_LT(took, milliseconds(300));
    else
      EXPECT_GE(took, milliseconds(450));
  }
}

}  // namespace
}  // namespace quillfen
