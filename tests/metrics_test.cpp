/*
 * Exercises the activity history and the processor measurement behind it. Finished work adds to
 * counters shared by the whole process; recording a sample takes what they hold and appends it to
 * a ring, and the JSON view is worked out from that ring. Tests that depend on those counts
 * therefore drain the counters first. The processor part is checked once on a made-up process
 * table and once on a real child process.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "metrics.h"
#include "spool/stats_events.h"
#include "support/temp_spool.h"

// POSIX leaves this declaration to the program; the spawned shell gets the environment through it.
extern char** environ;

namespace quillfen {
namespace {

using nlohmann::json;

// Throws away what earlier tests left in the counters. Otherwise the first sample recorded would
// take that work as its own and report a speed or job count the test did not cause.
void drain_counters() {
  auto& c = spool::activity_counters();
  c.audio_milliminutes.exchange(0);
  c.processing_milliminutes.exchange(0);
  c.transcribed_events.exchange(0);
}

// An empty history still yields every current value, as zeros, and only the speed is null. The
// second argument says whether sampling is going on; the note appears only when it is false.
TEST(MetricsHistory, NeverSampledIsAnEmptyHistoryWithTheNote) {
  metrics::History h;
  const std::string text = metrics::history_json(h, false).dump();
  EXPECT_TRUE(text.starts_with(R"({"capacity":180,"current":{"audioMinutes":)")) << text;
  auto v = json::parse(text);
  EXPECT_EQ(v["sampling"], false);
  EXPECT_EQ(v["samples"], json::array());
  EXPECT_EQ(v["current"]["cpu"], 0);
  EXPECT_EQ(v["current"]["workingJobs"], 0);
  EXPECT_EQ(v["current"]["downloading"], 0);
  EXPECT_EQ(v["current"]["jobs"], 0);
  EXPECT_TRUE(v["current"]["realtime"].is_null());
  EXPECT_EQ(v["summary"], "CPU 0% \xc2\xb7 idle");
  EXPECT_EQ(v["note"], "Tavro is not running here, so there is no activity history");
  EXPECT_FALSE(metrics::history_json(h, true).contains("note"));
}

TEST(MetricsHistory, RingKeepsTheLatest180) {
  drain_counters();
  metrics::History h;
  // One sample more than the ring holds: the sample of second 1 is pushed out, so the oldest left
  // is 2.
  for (std::uint64_t t = 1; t <= 181; ++t) metrics::record_sample(h, t, 1.0f, 0, 0);
  auto samples = h.samples();
  ASSERT_EQ(samples.size(), 180u);
  EXPECT_EQ(samples.front().t, 2u);
  EXPECT_EQ(samples.back().t, 181u);
}

// Speed is audio time over processing time: 10 + 20 minutes of audio in 1 + 1.5 minutes of work
// gives 30 / 2.5 = 12.
TEST(MetricsHistory, FinishedWorkGivesTheSpeedUntilItAgesOut) {
  drain_counters();
  test::TempSpool spool;
  spool::insert_stats_event(*spool, spool::kTranscribedEvent, "a", "A", 10, 1, 1, 0, 0, 0);
  spool::insert_stats_event(*spool, spool::kTranscribedEvent, "b", "B", 20, 1.5, 1, 0, 0, 0);
  metrics::History h;
  auto sample = metrics::record_sample(h, 10000, 20.0f, 1, 0);
  EXPECT_EQ(sample.jobs, 2u);
  EXPECT_DOUBLE_EQ(sample.audio_minutes, 30);
  // The counters were taken: the next sample has nothing new.
  EXPECT_EQ(metrics::record_sample(h, 10005, 20.0f, 1, 0).jobs, 0u);

  auto v = metrics::history_json(h, true);
  EXPECT_EQ(v["current"]["jobs"], 2);
  EXPECT_EQ(v["current"]["audioMinutes"], 30.0);
  EXPECT_EQ(v["current"]["realtime"], 12.0);
  EXPECT_EQ(v["summary"], "CPU 20% \xc2\xb7 1 job \xc2\xb7 12\xc3\x97 realtime");

  metrics::record_sample(h, 10900, 0.0f, 0, 0);  // exactly 900 s later: still counted
  EXPECT_EQ(metrics::history_json(h, true)["current"]["realtime"], 12.0);
  // Now the work lies 901 s back, one past the window, and the speed becomes null, not 0.
  metrics::record_sample(h, 10901, 0.0f, 0, 0);
  v = metrics::history_json(h, true);
  EXPECT_TRUE(v["current"]["realtime"].is_null());
  EXPECT_EQ(v["summary"], "CPU 0% \xc2\xb7 idle");
  // Its sample is still in the ring, so the job still counts there.
  EXPECT_EQ(v["current"]["jobs"], 2);

  // Early clocks drop nothing.
  metrics::History early;
  // One minute of work without audio gives 0 / 1 = 0, and a number here proves the work was
  // counted. At clock 800 a window of 900 s would begin below zero, which must not wrap round in
  // unsigned arithmetic and drop the sample.
  spool::activity_counters().transcribed_events += 1;
  spool::activity_counters().processing_milliminutes += 1000;
  metrics::record_sample(early, 5, 0.0f, 0, 0);
  metrics::record_sample(early, 800, 0.0f, 0, 0);
  EXPECT_EQ(metrics::history_json(early, true)["current"]["realtime"], 0.0);
}

// Halves round to the even number, so 2.5 shows as 2 and 3.5 as 4. "idle" depends on the working
// jobs alone: one job at 0% is still "1 job". No speed is shown because the counters were drained.
TEST(MetricsHistory, SummaryParts) {
  struct Case {
    float cpu;
    std::uint32_t working;
    std::string summary;
  };
  const Case cases[] = {
      {0.0f, 1, "CPU 0% \xc2\xb7 1 job"},  {12.4f, 3, "CPU 12% \xc2\xb7 3 jobs"},
      {2.5f, 0, "CPU 2% \xc2\xb7 idle"},   {3.5f, 0, "CPU 4% \xc2\xb7 idle"},
      {99.6f, 2, "CPU 100% \xc2\xb7 2 jobs"},
  };
  drain_counters();
  for (const auto& c : cases) {
    metrics::History h;
    metrics::record_sample(h, 100, c.cpu, c.working, 0);
    auto v = metrics::history_json(h, true);
    EXPECT_EQ(v["summary"], c.summary);
    EXPECT_EQ(v["current"]["workingJobs"], c.working);
  }
}

TEST(MetricsHistory, SampleJson) {
  metrics::MetricsSample s{7, 1.5, 0.1f, 2, 1, 3};
  auto v = metrics::sample_to_json(s);
  EXPECT_EQ(v.dump().substr(0, 16), R"({"audioMinutes":)");
  EXPECT_EQ(v["cpu"].get<double>(), static_cast<double>(0.1f));  // widened exactly
  EXPECT_EQ(v["t"], 7);
  EXPECT_EQ(v["downloading"], 3);
  // JSON has no NaN or infinity. The library would keep such a value as a number and only write it
  // as null, so is_null holds only if the conversion stores null itself.
  s.cpu = std::numeric_limits<float>::quiet_NaN();
  s.audio_minutes = std::numeric_limits<double>::infinity();
  v = metrics::sample_to_json(s);
  EXPECT_TRUE(v["cpu"].is_null());
  EXPECT_TRUE(v["audioMinutes"].is_null());
}

// Each entry is a parent and a percentage of one processor. Busy adds the whole family, (100 + 200
// + 100) / 8 = 50; idle takes the own process alone, 100 / 8 = 12.5. On two processors the family
// would reach 200 and is cut to 100.
TEST(MetricsCpu, ShareCountsDescendantsOnlyWhileBusy) {
  // own 1 -> child 2 -> grandchild 3; 4 is someone else's.
  const std::map<int, metrics::ProcessUsage> table{
      {1, {0, 100}}, {2, {1, 200}}, {3, {2, 100}}, {4, {0, 300}}};
  EXPECT_FLOAT_EQ(metrics::cpu_share(table, 1, 8, true), 50);
  EXPECT_FLOAT_EQ(metrics::cpu_share(table, 1, 8, false), 12.5);
  EXPECT_FLOAT_EQ(metrics::cpu_share(table, 1, 2, true), 100);   // clamped
  EXPECT_FLOAT_EQ(metrics::cpu_share(table, 9, 4, true), 0);     // own process not seen
  EXPECT_FLOAT_EQ(metrics::cpu_share(table, 1, 0, false), 100);  // no count reported: one processor
}

TEST(MetricsCpu, SpinningChildIsMeasuredFromTheProcessTable) {
  auto sampler = metrics::new_cpu_sampler();
  EXPECT_GE(sampler.processors, 1u);
  pid_t child = 0;
  const char* argv[] = {"sh", "-c", "while :; do :; done", nullptr};
  ASSERT_EQ(posix_spawnp(&child, "sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);

  metrics::measure_cpu(sampler, false);
  EXPECT_FALSE(sampler.table.contains(child));  // idle: only the own process
  metrics::measure_cpu(sampler, true);
  // Lets the endless loop use processor time between the two busy readings.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const float busy = metrics::measure_cpu(sampler, true);
  ASSERT_TRUE(sampler.table.contains(child));
  EXPECT_GT(sampler.table.at(child).percent, 1.0);
  EXPECT_EQ(sampler.table.at(child).parent, ::getpid());
  // The same table without the descendants must give less, which shows that the child's share went
  // into the result.
  EXPECT_GT(busy, metrics::cpu_share(sampler.table, sampler.own_pid, sampler.processors, false));

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // One more whole refresh after busy; the ended child drops out.
  metrics::measure_cpu(sampler, false);
  EXPECT_FALSE(sampler.table.contains(child));
}

}  // namespace
}  // namespace quillfen
