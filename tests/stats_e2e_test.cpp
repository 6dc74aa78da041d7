// GET /api/stats, /api/metrics/history and the event stream's first event
// from the running daemon.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "support/daemon.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"

using namespace quillfen;

namespace {

TEST(StatsView, ServeAnswersTheSnapshotTheHistoryAndStreamsStats) {
  test::TempDir dir;
  const int port = test::free_port();
  test::Daemon child({"--device", "http://127.0.0.1:9", "--listen", "127.0.0.1:" + std::to_string(port), "serve"},
                     dir / "data", {"ZADODIZEV_WORK_DIR=" + (dir / "work").string(), "QUILLFEN_DEVICE_TOKEN=t",
                                    "ZADODIZEV_LOG=off"});
  httplib::Client client("127.0.0.1", port);

  std::string stats;
  for (int i = 0; i < 200 && stats.empty(); ++i) {
    if (auto res = client.Get("/api/stats"); res && res->status == 200) stats = res->body;
    else std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  nlohmann::json history;
  for (int i = 0; i < 200; ++i) {
    if (auto res = client.Get("/api/metrics/history"); res && res->status == 200) {
      history = nlohmann::json::parse(res->body, nullptr, false);
      if (history.is_object() && !history["samples"].empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::string stream;
  httplib::Client events("127.0.0.1", port);
  events.set_read_timeout(std::chrono::seconds(5));
  events.Get("/api/events", [&](const char* data, size_t n) {
    stream.append(data, n);
    return stream.find("\n\n") == std::string::npos;  // the first event is enough
  });
  child.signal(SIGKILL);
  child.wait();

  ASSERT_TRUE(stats.starts_with(R"({"schema":1,"generatedAt":")")) << stats;
  auto v = nlohmann::json::parse(stats);
  EXPECT_EQ(v["companion"]["version"], "0.7.4");
  EXPECT_TRUE(v["companion"].contains("startedAt"));
  EXPECT_EQ(v["window7d"], nlohmann::json::parse(R"({"failedJobs":0})"));
  EXPECT_EQ(v["queue"], nlohmann::json::parse(R"({"pending":0,"inProgress":0})"));
  EXPECT_EQ(v["transcription"]["device"], "cpu");

  ASSERT_TRUE(history.is_object()) << history;
  EXPECT_EQ(history["sampling"], true);
  EXPECT_EQ(history["intervalSec"], 5);
  EXPECT_EQ(history["capacity"], 180);
  EXPECT_FALSE(history.contains("note"));
  EXPECT_FALSE(history["samples"].empty());

  EXPECT_TRUE(stream.starts_with("event: stats\ndata: {\"kind\":\"stats\",\"schema\":1,")) << stream.substr(0, 80);
}

}  // namespace
