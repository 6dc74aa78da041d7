// GET /api/host from the running daemon.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "support/daemon.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"

using namespace quillfen;

namespace {

std::uint64_t mem_total_kb() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kb = 0;
  while (in >> key >> kb) {
    if (key == "MemTotal:") return kb;
    in.ignore(1 << 10, '\n');
  }
  return 0;
}

// Starts `serve` and polls /api/host until `ready` accepts the answer (at
// most 20 s); returns the last answer.
nlohmann::json host_answer(const std::filesystem::path& data_dir, const std::filesystem::path& work_dir,
                           const std::function<bool(const nlohmann::json&)>& ready) {
  const int port = test::free_port();
  test::Daemon child({"--device", "http://127.0.0.1:9", "--listen", "127.0.0.1:" + std::to_string(port), "serve"},
                     data_dir, {"ZADODIZEV_WORK_DIR=" + work_dir.string(), "QUILLFEN_DEVICE_TOKEN=t", "ZADODIZEV_LOG=off"});
  httplib::Client client("127.0.0.1", port);
  nlohmann::json last;
  for (int i = 0; i < 200; ++i) {
    if (auto res = client.Get("/api/host"); res && res->status == 200) {
      last = nlohmann::json::parse(res->body, nullptr, false);
      if (ready(last)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  child.signal(SIGKILL);
  child.wait();
  return last;
}

TEST(HostView, ServesTheSampledHostAndTheWorkStorage) {
  test::TempDir dir;
  const auto work = dir / "work dir";
  auto j = host_answer(dir / "data", work, [](const nlohmann::json& j) {
    return j.is_object() && j["cpu"]["cores"] != 0 && j["workStorage"]["available"] == true;
  });
  ASSERT_TRUE(j.is_object()) << j;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Always at least one processor and a load average on Linux.
  EXPECT_EQ(keys, (std::vector<std::string>{"arch", "cpu", "disk", "gpu", "hostname", "load1", "memory", "os",
                                            "workStorage"}));
  EXPECT_EQ(j["cpu"]["cores"], static_cast<std::uint64_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_EQ(j["memory"]["totalMB"], mem_total_kb() / 1024);
  EXPECT_EQ(j["arch"], "x86_64");
  const auto& ws = j["workStorage"];
  EXPECT_EQ(ws["path"], work.string());
  EXPECT_TRUE(ws["freeBytes"].is_number_unsigned()) << ws;
  EXPECT_TRUE(ws["reason"].is_null()) << ws;
}

TEST(HostView, AWorkDirectoryUnderAFileIsReportedUnavailable) {
  test::TempDir dir;
  test::write_file(dir / "plain", "x");
  const auto work = dir / "plain" / "work";
  auto j = host_answer(dir / "data", work, [](const nlohmann::json& j) {
    return j.is_object() && j["workStorage"]["reason"].is_string() &&
           j["workStorage"]["reason"] != "Checking work storage; no fresh snapshot yet";
  });
  const auto& ws = j["workStorage"];
  EXPECT_EQ(ws["available"], false) << j;
  EXPECT_TRUE(ws["freeBytes"].is_null()) << ws;
  EXPECT_NE(ws["reason"].get<std::string>().find(dir.path().string()), std::string::npos) << ws;
  EXPECT_EQ(ws["path"], work.string());
}

}  // namespace
