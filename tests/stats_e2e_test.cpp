// GET /api/stats, /api/metrics/history and the event stream's first event
// from the running daemon.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "support/daemon.h"
#include "support/served_job.h"
#include "support/speech.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"

using namespace quillfen;

namespace {

// Gathers the three answers first and checks them once the daemon has been stopped and waited for.
TEST(StatsView, ServeAnswersTheSnapshotTheHistoryAndStreamsStats) {
  test::TempDir dir;
  const int port = test::free_port();
  test::Daemon child({"--device", "http://127.0.0.1:9", "--listen", "127.0.0.1:" + std::to_string(port), "serve"},
                     dir / "data", {"ZADODIZEV_WORK_DIR=" + (dir / "work").string(), "QUILLFEN_DEVICE_TOKEN=t",
                                    "ZADODIZEV_LOG=off"});
  httplib::Client client("127.0.0.1", port);

  std::string stats;
  // A refused connection and a status other than 200 both lead to another try, since the daemon
  // may still be starting. The pauses add up to 20 seconds at most.
  for (int i = 0; i < 200 && stats.empty(); ++i) {
    if (auto res = client.Get("/api/stats"); res && res->status == 200) stats = res->body;
    else std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  nlohmann::json history;
  for (int i = 0; i < 200; ++i) {
    if (auto res = client.Get("/api/metrics/history"); res && res->status == 200) {
      history = nlohmann::json::parse(res->body, nullptr, false);
      // The endpoint can answer before the first sample is taken, so a good status is not enough.
      // A missing "samples" key reads as null, which also counts as empty and keeps the loop
      // going.
      if (history.is_object() && !history["samples"].empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::string stream;
  httplib::Client events("127.0.0.1", port);
  events.set_read_timeout(std::chrono::seconds(5));
  events.Get("/api/events", [&](const char* data, size_t n) {
    stream.append(data, n);
    // A blank line ends an event, and it may be split between two chunks, so the search covers the
    // whole text gathered. Returning false makes the client drop the otherwise endless stream.
    return stream.find("\n\n") == std::string::npos;  // the first event is enough
  });
  child.signal(SIGKILL);
  child.wait();

  // Compared as raw text because the parsed object sorts its keys and would hide their order.
  ASSERT_TRUE(stats.starts_with(R"({"schema":1,"generatedAt":")")) << stats;
  auto v = nlohmann::json::parse(stats);
  EXPECT_EQ(v["companion"]["version"], "0.7.4");
  EXPECT_TRUE(v["companion"].contains("startedAt"));
  EXPECT_EQ(v["window7d"], nlohmann::json::parse(R"({"failedJobs":0})"));
  EXPECT_EQ(v["queue"], nlohmann::json::parse(R"({"pending":0,"inProgress":0})"));
  EXPECT_EQ(v["transcription"]["device"], "cpu");

  // Has to stop the test: looking up a key by name in an array or a discarded parse result throws.
  ASSERT_TRUE(history.is_object()) << history;
  EXPECT_EQ(history["sampling"], true);
  EXPECT_EQ(history["intervalSec"], 5);
  EXPECT_EQ(history["capacity"], 180);
  EXPECT_FALSE(history.contains("note"));
  EXPECT_FALSE(history["samples"].empty());

  EXPECT_TRUE(stream.starts_with("event: stats\ndata: {\"kind\":\"stats\",\"schema\":1,")) << stream.substr(0, 80);
}

// A whisper-cli job of a minute's clip through a stand-in that, like the
// real program, prints a progress line per tenth of its work on standard
// error when asked with -pp, evenly paced. The statistics show the
// progress move, and no estimate runs away from a figure that has not.
TEST(StatsView, AWhisperCliJobsProgressMovesAndItsEstimateStaysNearTheTruth) {
  test::ServedJob job(60);
  const std::string cues =
      R"({"transcription":[)"
      R"({"text":" One.","timestamps":{"from":"00:00:01,000","to":"00:00:09,000"}},)"
      R"({"text":" Two.","timestamps":{"from":"00:00:21,000","to":"00:00:29,000"}},)"
      R"({"text":" Three.","timestamps":{"from":"00:00:41,000","to":"00:00:49,000"}}]})";
  // Ten steps of a second each, silent unless -pp is among the arguments. The result goes to the
  // seventh argument plus ".json", so the script depends on the order in which the daemon passes
  // its arguments. The cues sit in single quotes in the shell and must not contain one.
  const std::filesystem::path paced = test::write_script(
      job.tmp / "whisper-cli",
      "pp=0; for a in \"$@\"; do [ \"$a\" = -pp ] && pp=1; done\n"
      "for p in 10 20 30 40 50 60 70 80 90 100; do\n"
      "  sleep 1\n"
      "  [ $pp = 1 ] && printf 'whisper_print_progress_callback: progress = %3d%%\\n' $p >&2\n"
      "done\n"
      "printf '%s' '" + cues + "' > \"$7.json\"");
  job.add();
  const int port = test::free_port();
  test::Daemon child(job.serve(port), job.data, job.env(paced));
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(std::chrono::seconds(10));

  struct Sample {
    // Taken before the request is sent, so the time left computed from it includes the request
    // itself.
    std::chrono::steady_clock::time_point asked;
    std::string stage;
    double progress;
    std::optional<std::uint64_t> eta;
  };
  std::vector<Sample> samples;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  // Ends when the result is accepted, when the daemon dies, or after 240 seconds, whichever comes
  // first.
  while (!job.accepted_at() && !child.exited() && std::chrono::steady_clock::now() < until) {
    const auto asked = std::chrono::steady_clock::now();
    if (auto res = client.Get("/api/stats"); res && res->status == 200) {
      const auto v = nlohmann::json::parse(res->body, nullptr, false);
      if (v.is_object() && v["queue"].contains("current")) {
        const auto& current = v["queue"]["current"];
        // A missing progress becomes -1, which falls under the starting mark below, so such a
        // sample may not carry an estimate either.
        Sample s{asked, current.value("stage", ""), current.value("progress", -1.0), std::nullopt};
        if (current.contains("etaSec")) s.eta = current["etaSec"].get<std::uint64_t>();
        samples.push_back(s);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto done = job.accepted_at();
  child.signal(SIGINT);
  child.wait();
  // The checks below dereference this time.
  ASSERT_TRUE(done) << child.out() << child.err();

  std::set<double> moving;
  for (const Sample& s : samples) {
    // The set keeps each figure once however often it was polled. The 1e-9 margins keep rounding
    // from letting 0.05 or 0.95 themselves in.
    if (s.stage == "transcribing" && s.progress > 0.05 + 1e-9 && s.progress < 0.95 - 1e-9) moving.insert(s.progress);
  }
  EXPECT_GE(moving.size(), 3u) << "progress seen: " << ::testing::PrintToString(moving);
  for (const Sample& s : samples) {
    const double remaining = std::chrono::duration<double>(*done - s.asked).count();
    if (s.eta) {
      // Only too long an estimate fails. With 8 seconds left, up to 4 * 8 + 30 = 62 is accepted.
      EXPECT_LE(static_cast<double>(*s.eta), 4 * remaining + 30) << s.stage << " at " << s.progress;
    }
    // The mark set before the program runs is not the program's progress.
    if (s.stage == "transcribing" && s.progress <= 0.05 + 1e-9) {
      EXPECT_FALSE(s.eta) << "an estimate from the starting mark: " << *s.eta;
    }
  }
}

}  // namespace
