// The audio route end to end inside the process: the real router and server
// on loopback, a stand-in phone and a counting stand-in publisher, the real
// spool and cache folder.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api.h"
#include "platform/crypto.h"
#include "platform/http_server.h"
#include "platform/os.h"
#include "platform/sized_thread.h"
#include "proxy.h"
#include "proxy/internal.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/raw_peer.h"
#include "support/stand_in.h"
#include "support/test_state.h"

using namespace quillfen;
namespace fs = std::filesystem;

namespace {

std::string audio_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + 7) % 251);
  return s;
}

// Holds whoever waits on it until it is opened.
class Gate {
 public:
  void wait() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard l(m_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Opens the gate when the test ends, however it ends, before the rig's
// stand-ins are stopped (declare it after the rig).
struct OpenAtEnd {
  Gate& gate;
  ~OpenAtEnd() { gate.open(); }
};

// Publisher requests in flight, and the most there were at once.
struct InFlight {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  void enter() {
    const int n = ++now;
    int seen = most.load();
    while (n > seen && !most.compare_exchange_weak(seen, n)) {
    }
  }
  void leave() { --now; }
};

// Waits (generously) for a condition the fill thread brings about.
bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

class Rig {
 public:
  explicit Rig(std::string audio = audio_bytes(1000)) : audio_(std::move(audio)) {
    publisher_.get("/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits_;
      if (on_publisher_) return on_publisher_(req, res);
      res.set_content(audio_, "audio/mpeg");
    });
    publisher_.start();
    phone_.get("/library/episodes/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string id = req.matches[1];
      if (phone_gate_) phone_gate_->wait();
      std::string audio_url = publisher_.url() + "/" + id + ".mp3";
      {
        std::lock_guard l(episodes_mutex_);
        if (missing_.count(id)) {
          res.status = 404;
          return;
        }
        if (auto it = urls_.find(id); it != urls_.end()) audio_url = it->second;
      }
      res.set_content(nlohmann::json{{"id", id}, {"title", "T"}, {"audioURL", audio_url}, {"guid", "g-" + id}}.dump(),
                      "application/json");
    });
    phone_.start();
    test::TestStateOptions options;
    options.device_url = phone_.url();
    ts_ = std::make_unique<test::TestState>(options);
    http::ServerOptions server_options;
    server_options.threads = 32;  // ten readers wait for one fill at once
    server_options.long_header_fields = {std::string(proxy::kPublisherHeadersField)};  // as serve sets it
    server_ = std::make_unique<http::Server>(api::build_router(**ts_, "127.0.0.1"), server_options);
    server_->bind("127.0.0.1:0");
    server_->start();
  }
  ~Rig() {
    (*ts_)->proxy->stop();
    if (phone_gate_) phone_gate_->open();
    server_->stop();
  }

  int port() const { return server_->port(); }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_read_timeout(60, 0);
    return c;
  }
  httplib::Result get(const std::string& id, httplib::Headers headers = {}) const {
    return client().Get(("/proxy/episodes/" + id + "/audio").c_str(), headers);
  }
  void set_policy(const std::function<void(proxy::Settings&)>& change) {
    proxy::Settings s = proxy::default_settings();
    change(s);
    os::write_file_atomic(ts_->data_dir() / "proxy-settings.json", proxy::serialize_settings(s, true));
  }

  fs::path base(const std::string& id) const { return proxy::cache_base_path(**ts_, id); }
  bool cached(const std::string& id) const { return proxy::read_cache_meta(base(id)).has_value(); }
  std::vector<std::string> jobs() const {
    return test::rows(**ts_, "SELECT episode_id || '|' || title || '|' || coalesce(why_queued,'') || '|' || "
                             "coalesce(priority,'') FROM jobs ORDER BY id");
  }
  std::vector<std::string> cache_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(proxy::episode_cache_dir(**ts_), ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  const std::string& audio() const { return audio_; }
  int hits() const { return hits_; }
  AppState& state() { return **ts_; }
  void on_publisher(std::function<void(const httplib::Request&, httplib::Response&)> f) { on_publisher_ = std::move(f); }
  void missing(const std::string& id) {
    std::lock_guard l(episodes_mutex_);
    missing_.insert(id);
  }
  // The phone answers no episode lookup until the gate opens (set before
  // the first request).
  void hold_phone(Gate& gate) { phone_gate_ = &gate; }
  std::size_t phone_requests() const { return phone_.requests().size(); }
  void url_of(const std::string& id, std::string url) {
    std::lock_guard l(episodes_mutex_);
    urls_[id] = std::move(url);
  }
  std::string publisher_url() const { return publisher_.url(); }
  std::vector<test::Recorded> publisher_requests() const { return publisher_.requests(); }

 private:
  std::string audio_;
  std::atomic<int> hits_{0};
  std::function<void(const httplib::Request&, httplib::Response&)> on_publisher_;
  // The phone stand-in's episodes, set while its handler may read them.
  std::mutex episodes_mutex_;
  std::set<std::string> missing_;            // guarded by episodes_mutex_
  std::map<std::string, std::string> urls_;  // guarded by episodes_mutex_
  Gate* phone_gate_ = nullptr;
  test::StandIn publisher_;
  test::StandIn phone_;
  std::unique_ptr<test::TestState> ts_;
  std::unique_ptr<http::Server> server_;
};

std::string b64(const std::string& s) { return crypto::base64_encode(s); }

// Every reader got the whole episode from one publisher request, and the
// entry was stored and queued once.
void expect_readers_shared_one_fill(const Rig& rig, std::vector<std::future<httplib::Result>>& readers) {
  for (auto& f : readers) {
    auto r = f.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body == rig.audio()) << r->body.size();
  }
  EXPECT_EQ(rig.hits(), 1) << "one publisher request for every reader";
  ASSERT_TRUE(eventually([&] { return rig.cached("ep1"); }));
  EXPECT_EQ(rig.jobs().size(), 1u);
}

}  // namespace

TEST(ProxyRoute, FetchFillQueueThenServeFromCache) {
  Rig rig;
  auto first = rig.get("ep1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, rig.audio());
  EXPECT_EQ(first->get_header_value("Content-Length"), "1000");
  EXPECT_FALSE(first->has_header("x-tavro-audio-sha256"));
  EXPECT_EQ(first->get_header_value("Content-Type"), "audio/mpeg");

  ASSERT_TRUE(eventually([&] { return !rig.jobs().empty(); }));
  const std::string sha = crypto::sha256_hex(rig.audio());
  const auto meta = proxy::read_cache_meta(rig.base("ep1"));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->sha256, sha);
  EXPECT_EQ(meta->size, 1000u);
  EXPECT_EQ(meta->episode_id, "ep1");
  EXPECT_EQ(meta->guid, "g-ep1");
  EXPECT_EQ(meta->content_type, "audio/mpeg");
  EXPECT_EQ(rig.base("ep1").filename(), crypto::sha256_hex("ep1"));
  EXPECT_EQ(rig.jobs(), (std::vector<std::string>{"ep1|proxy fetch|Streamed through Tavro|2000000"}));
  EXPECT_FALSE(fs::exists(proxy::with_extension(rig.base("ep1"), "part")));

  auto again = rig.get("ep1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, rig.audio());
  EXPECT_EQ(again->get_header_value("etag"), "\"" + sha + "\"");
  EXPECT_EQ(again->get_header_value("x-tavro-audio-sha256"), sha);
  EXPECT_EQ(rig.hits(), 1);
}

TEST(ProxyRoute, CachedRanges) {
  Rig rig;
  ASSERT_EQ(rig.get("ep1")->status, 200);
  ASSERT_TRUE(eventually([&] { return rig.cached("ep1"); }));
  struct Case {
    const char* range;  // nullptr: none
    int status;
    std::string content_range;
    std::size_t start, length;
  };
  const Case cases[] = {
      {nullptr, 200, "", 0, 1000},
      {"bytes=0-", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=-200", 206, "bytes 800-999/1000", 800, 200},
      {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=990-2000", 206, "bytes 990-999/1000", 990, 10},
      {"bytes=100-199", 206, "bytes 100-199/1000", 100, 100},
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=abc-", 416, "bytes */1000", 0, 0},
      {"bytes=+-5", 416, "bytes */1000", 0, 0},
      {"bytes=5-3", 416, "bytes */1000", 0, 0},
      {"bytes=-0", 416, "bytes */1000", 0, 0},
      // Only one range of bytes is served: another unit, a unit in other
      // letters, a list and an overlapping list are refused.
      {"items=0-9", 416, "bytes */1000", 0, 0},
      {"BYTES=0-9", 416, "bytes */1000", 0, 0},
      {"bytes=0-1,5-9", 416, "bytes */1000", 0, 0},
      {"bytes=0-99,50-149", 416, "bytes */1000", 0, 0},
  };
  for (const auto& c : cases) {
    httplib::Headers h;
    if (c.range) h.emplace("Range", c.range);
    auto r = rig.get("ep1", h);
    ASSERT_TRUE(r) << (c.range ? c.range : "none");
    EXPECT_EQ(r->status, c.status) << (c.range ? c.range : "none");
    EXPECT_EQ(r->get_header_value("Content-Range"), c.content_range) << (c.range ? c.range : "none");
    EXPECT_EQ(r->body, rig.audio().substr(c.start, c.length)) << (c.range ? c.range : "none");
    if (c.status == 416) {
      EXPECT_EQ(r->body, "");
    }
  }
  EXPECT_EQ(rig.hits(), 1);
}

TEST(ProxyRoute, ConcurrentRequestsShareOneFetchAndARangeIsNotKeptWaiting) {
  Rig rig(audio_bytes(300000));
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  rig.on_publisher([&](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Range")) {
      res.status = 206;
      res.set_header("Content-Range", "bytes 0-99/300000");
      res.set_content(rig.audio().substr(0, 100), "audio/mpeg");
      return;
    }
    // The whole body waits until the test lets it go.
    res.set_content_provider(rig.audio().size(), "audio/mpeg",
                             [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               if (offset == 0) {
                                 std::unique_lock l(m);
                                 cv.wait(l, [&] { return release; });
                               }
                               sink.write(rig.audio().data() + offset, std::min<std::size_t>(length, 65536));
                               return true;
                             });
  });
  // One request fills and eight may wait for its entry: a ninth that came
  // before the fill announced its length would read the publisher beside
  // it, so the share is checked at that limit.
  std::vector<std::future<httplib::Result>> all;
  for (int i = 0; i < 9; ++i) all.push_back(std::async(std::launch::async, [&] { return rig.get("ep1"); }));
  ASSERT_TRUE(eventually([&] { return rig.hits() >= 1; }));
  auto ranged = rig.get("ep1", {{"Range", "bytes=0-99"}});
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 206);
  EXPECT_EQ(ranged->body, rig.audio().substr(0, 100));
  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  for (auto& f : all) {
    auto r = f.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, rig.audio());
  }
  EXPECT_EQ(rig.hits(), 2) << "one fill and one ranged relay";
  EXPECT_EQ(rig.jobs().size(), 1u);
}

TEST(ProxyRoute, Refusals) {
  Rig rig;
  rig.set_policy([](proxy::Settings& s) { s.enabled = false; });
  auto r = rig.get("ep1");
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, R"({"error":"proxy disabled"})");

  rig.set_policy([](proxy::Settings& s) { s.overrides["show:nothing"] = {"x"}, s.overrides["ep1"] = {"publisherDirect"}; });
  r = rig.get("ep1");
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, R"({"error":"publisher-direct policy"})");

  rig.set_policy([](proxy::Settings&) {});
  rig.missing("gone");
  r = rig.get("gone");
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, R"({"error":"episode unavailable in this account"})");

  rig.on_publisher([](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  r = rig.get("ep5");
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(r->body, R"({"error":"publisher rejected audio request"})");
  EXPECT_EQ(rig.hits(), 1) << "a status is never retried";

  r = rig.get("ep1", {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, R"({"detail":"cross-origin request","error":"csrf"})");
  EXPECT_EQ(rig.hits(), 1);
  EXPECT_TRUE(rig.jobs().empty());
}

TEST(ProxyRoute, UnreachablePublisherIsRetriedThenRefused) {
  Rig rig;
  rig.url_of("ep1", "http://127.0.0.1:" + std::to_string(test::free_port()) + "/a.mp3");
  rig.set_policy([](proxy::Settings& s) { s.retry_count = 2, s.retry_backoff_ms = 300; });
  test::LogCapture log("quillfen::proxy=debug");
  const auto t0 = std::chrono::steady_clock::now();
  auto r = rig.get("ep1");
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(r->body, R"({"error":"publisher unavailable"})");
  EXPECT_GE(took, std::chrono::milliseconds(1800)) << "waits of 600 and 1200 ms";
  EXPECT_NE(log.text().find("retrying publisher connection"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("attempt=1"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("attempt=2"), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("attempt=3"), std::string::npos) << log.text();
}

// The publisher's client follows ten redirects after the first request; an
// eleventh fails the attempt like a refused connection, and with no retry
// left the phone is told the publisher is unavailable.
TEST(ProxyRoute, TenRedirectsAreFollowedAndTheEleventhFails) {
  Rig rig;
  rig.set_policy([](proxy::Settings& s) { s.retry_count = 0; });
  rig.on_publisher([&](const httplib::Request& req, httplib::Response& res) {
    const std::string& path = req.path;  // "/hops-N-left/<episode>.mp3"
    const auto left = std::stoi(path.substr(6, path.find("-left") - 6));
    if (left == 0) return res.set_content(rig.audio(), "audio/mpeg");
    const std::string rest = path.substr(path.find("-left"));
    res.status = 302;
    res.set_header("Location", rig.publisher_url() + "/hops-" + std::to_string(left - 1) + rest);
  });
  struct Case {
    int redirects;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {10, 200, rig.audio()},
      {11, 502, R"({"error":"publisher unavailable"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redirects);
    const std::string id = "ep" + std::to_string(c.redirects);
    rig.url_of(id, rig.publisher_url() + "/hops-" + std::to_string(c.redirects) + "-left/" + id + ".mp3");
    const int before = rig.hits();
    auto r = rig.get(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    // The first request and ten redirected ones; the eleventh is not sent.
    EXPECT_EQ(rig.hits() - before, 11);
  }
}

TEST(ProxyRoute, BadInputLeavesNothingBehind) {
  Rig rig;
  struct Case {
    std::string value;
    std::string error;
  };
  const Case cases[] = {
      {"not base64!", "invalid publisher headers"},
      {b64("[1]"), "invalid publisher headers"},
      {b64(R"({"X-A":"b\n"})"), "invalid publisher header value"},
      {b64(R"({"a b":"c"})"), "invalid publisher header name"},
      {b64(R"({"X-A":1})"), "invalid publisher headers"},
      // Over the server library's own line limit, still answered here.
      {std::string(16385, 'A'), "publisher headers too large"},
  };
  for (const auto& c : cases) {
    auto r = rig.get("ep1", {{"x-tavro-publisher-headers", c.value}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << c.value;
    EXPECT_EQ(r->body, (nlohmann::json{{"error", c.error}}.dump())) << c.value;
  }
  EXPECT_EQ(rig.hits(), 0);
  EXPECT_TRUE(rig.jobs().empty());

  // Dropped names pass; the rest reach the publisher, and the answer still
  // fills (redirects are then the route's to refuse).
  std::string seen_accept, seen_agent, seen_x;
  rig.on_publisher([&](const httplib::Request& req, httplib::Response& res) {
    seen_accept = req.get_header_value("Accept");
    seen_agent = req.get_header_value("User-Agent");
    seen_x = req.get_header_value("X-A");
    res.set_content(rig.audio(), "audio/mpeg");
  });
  auto r = rig.get("ep1", {{"x-tavro-publisher-headers", b64(R"({"Host":"evil","X-Tavro-Language":"x","X-A":"b"})")}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, rig.audio());
  EXPECT_EQ(seen_x, "b");
  EXPECT_EQ(seen_accept, "*/*");
  EXPECT_EQ(seen_agent, proxy::PUBLISHER_USER_AGENT());
  ASSERT_TRUE(eventually([&] { return rig.cached("ep1"); }));

  // A value of exactly 16,384 bytes reaches the publisher (in pieces the
  // stand-in publisher's own line limit takes).
  std::string object = "{";
  for (int i = 0; i < 11; ++i) object += fmt::format(R"("x-p{}":"{}",)", i, std::string(1000, 'v'));
  object += R"("X-A":")";
  object += std::string(12288 - object.size() - 2, 'w') + "\"}";
  const std::string exact = b64(object);
  ASSERT_EQ(exact.size(), 16384u);
  r = rig.get("ep2", {{"x-tavro-publisher-headers", exact}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body.substr(0, 200);
  EXPECT_EQ(seen_x.find_first_not_of('w'), std::string::npos);
  EXPECT_GT(seen_x.size(), 1000u);
}

TEST(ProxyRoute, ReadersOfAFillingEntryFollowItWithoutHoldingThreads) {
  Rig rig(audio_bytes(2'000'000));
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  // The publisher sends its first piece, then waits until the test lets
  // the rest go.
  rig.on_publisher([&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(rig.audio().size(), "audio/mpeg",
                             [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               if (offset > 0) {
                                 std::unique_lock l(m);
                                 cv.wait(l, [&] { return release; });
                               }
                               sink.write(rig.audio().data() + offset, std::min<std::size_t>(length, 65536));
                               return true;
                             });
  });
  constexpr int kReaders = 200;
  std::vector<std::future<httplib::Result>> readers;
  readers.push_back(std::async(std::launch::async, [&] { return rig.get("ep1"); }));
  ASSERT_TRUE(eventually([&] { return fs::exists(proxy::with_extension(rig.base("ep1"), "part")); }));
  for (int i = 1; i < kReaders; ++i) readers.push_back(std::async(std::launch::async, [&] { return rig.get("ep1"); }));
  // The server's 32 threads stay free for the dashboard meanwhile.
  for (int i = 0; i < 10; ++i) {
    httplib::Client c = rig.client();
    c.set_read_timeout(1, 0);
    auto host = c.Get("/api/host");
    ASSERT_TRUE(host) << "probe " << i;
    EXPECT_EQ(host->status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  expect_readers_shared_one_fill(rig, readers);
}

TEST(ProxyRoute, AWaitForAnEntryThatCannotBeFollowedIsBounded) {
  Rig rig(audio_bytes(300000));
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  // The first answer has no announced length, so nobody can follow its
  // fill; its body waits while it holds the entry.
  rig.on_publisher([&](const httplib::Request&, httplib::Response& res) {
    if (rig.hits() > 1) {
      res.set_content(rig.audio(), "audio/mpeg");
      return;
    }
    res.set_chunked_content_provider("audio/mpeg", [&](std::size_t, httplib::DataSink& sink) {
      std::unique_lock l(m);
      cv.wait(l, [&] { return release; });
      sink.write(rig.audio().data(), rig.audio().size());
      sink.done();
      return true;
    });
  });
  auto first = std::async(std::launch::async, [&] { return rig.get("ep1"); });
  ASSERT_TRUE(eventually([&] { return rig.hits() == 1; }));
  // The second reader waits a while, then reads the publisher beside the
  // first without filling.
  auto second = rig.get("ep1");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  EXPECT_TRUE(second->body == rig.audio());
  EXPECT_EQ(rig.hits(), 2);
  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  auto r = first.get();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->body == rig.audio());
  EXPECT_FALSE(rig.cached("ep1"));
  EXPECT_TRUE(rig.jobs().empty());
}

TEST(ProxyRoute, BodiesThatCannotBeCachedStillStream) {
  Rig rig(audio_bytes(2 << 20));
  // Chunked: streams whole, nothing cached.
  rig.on_publisher([&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("audio/mpeg", [&](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= 5000) {
        sink.done();
        return true;
      }
      sink.write(rig.audio().data() + offset, 1000);
      return true;
    });
  });
  auto r = rig.get("chunked");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, rig.audio().substr(0, 5000));

  // A body over the disk budget streams whole and is not kept.
  rig.on_publisher(nullptr);
  rig.set_policy([](proxy::Settings& s) { s.disk_budget_bytes = 1 << 20; });
  r = rig.get("big");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), rig.audio().size());
  EXPECT_EQ(r->body, rig.audio());

  // A range from the phone is relayed and never cached.
  rig.set_policy([](proxy::Settings&) {});
  r = rig.get("ranged", {{"Range", "bytes=0-"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);

  // Nothing of the three was kept or queued, and no part file is left.
  ASSERT_EQ(rig.get("other")->status, 200);
  ASSERT_TRUE(eventually([&] { return !rig.jobs().empty(); }));
  EXPECT_TRUE(rig.cached("other"));
  EXPECT_FALSE(rig.cached("chunked"));
  EXPECT_FALSE(rig.cached("big"));
  EXPECT_FALSE(rig.cached("ranged"));
  EXPECT_EQ(rig.jobs(), (std::vector<std::string>{"other|proxy fetch|Streamed through Tavro|2000000"}));
  for (const auto& name : rig.cache_files()) EXPECT_EQ(name.find(".part"), std::string::npos) << name;
}

TEST(ProxyRoute, CutAndStalledBodiesCommitNothing) {
  Rig rig;
  // Content-Length 2000, cut at 1000.
  test::RawPeer cut("HTTP/1.1 200 OK\r\nContent-Length: 2000\r\nContent-Type: audio/mpeg\r\nConnection: close\r\n\r\n" +
                    rig.audio());
  rig.url_of("cut", cut.url() + "/cut.mp3");
  std::string got;
  auto r = rig.client().Get("/proxy/episodes/cut/audio", [&](const char* d, std::size_t n) {
    got.append(d, n);
    return true;
  });
  EXPECT_FALSE(r) << "the phone sees the body cut";
  EXPECT_EQ(got, rig.audio());

  // Half a body, then silence past the idle time-out.
  rig.set_policy([](proxy::Settings& s) { s.read_idle_timeout_ms = 5000; });
  test::RawPeer stall(
      "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nContent-Type: audio/mpeg\r\n\r\n" + rig.audio().substr(0, 500), true);
  rig.url_of("stall", stall.url() + "/stall.mp3");
  got.clear();
  r = rig.client().Get("/proxy/episodes/stall/audio", [&](const char* d, std::size_t n) {
    got.append(d, n);
    return true;
  });
  EXPECT_FALSE(r);
  EXPECT_EQ(got, rig.audio().substr(0, 500));

  ASSERT_TRUE(eventually([&] {
    const auto files = rig.cache_files();
    return std::none_of(files.begin(), files.end(), [](const std::string& f) { return f.ends_with(".part"); });
  }));
  EXPECT_FALSE(rig.cached("cut"));
  EXPECT_FALSE(rig.cached("stall"));
  EXPECT_TRUE(rig.jobs().empty());
  // The next request is served.
  EXPECT_EQ(rig.get("ep1")->body, rig.audio());
}

TEST(ProxyRoute, AFillStoppedMidwayLeavesNoEntry) {
  Rig rig(audio_bytes(200000));
  std::atomic<bool> sent_some{false};
  rig.on_publisher([&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(rig.audio().size(), "audio/mpeg",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) {
                                 sink.write(rig.audio().data(), 1000);
                                 sent_some = true;
                                 return true;
                               }
                               std::this_thread::sleep_for(std::chrono::milliseconds(50));
                               return sink.is_writable();
                             });
  });
  auto phone = std::async(std::launch::async, [&] { return rig.get("ep1"); });
  ASSERT_TRUE(eventually([&] { return sent_some.load() && fs::exists(proxy::with_extension(rig.base("ep1"), "part")); }));
  rig.state().proxy->stop();
  EXPECT_FALSE(fs::exists(proxy::with_extension(rig.base("ep1"), "part")));
  EXPECT_FALSE(rig.cached("ep1"));
  EXPECT_FALSE(fs::exists(proxy::with_extension(rig.base("ep1"), "audio")));
  EXPECT_TRUE(rig.jobs().empty());
  auto r = phone.get();
  EXPECT_FALSE(r && r->body.size() == rig.audio().size());
}

TEST(ProxyRoute, HeadFillsTheCache) {
  Rig rig;
  auto r = rig.client().Head("/proxy/episodes/ep1/audio");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->get_header_value("Content-Length"), "1000");
  ASSERT_TRUE(eventually([&] { return !rig.jobs().empty(); }));
  EXPECT_TRUE(rig.cached("ep1"));
}

// A publisher slow to send its head: the readers that come meanwhile wait
// for that one fill without holding server threads (the dashboard answers
// throughout), then follow it; one publisher request serves them all.
TEST(ProxyRoute, ReadersOfASlowHeadWaitWithoutThreadsAndShareItsFill) {
  Gate head;
  Rig rig(audio_bytes(1'550'000));
  OpenAtEnd open_head{head};
  // The fill's own bound is what its readers wait: made long, so that
  // none of them gives up on it here.
  rig.set_policy([](proxy::Settings& s) { s.read_idle_timeout_ms = 120'000; });
  rig.on_publisher([&](const httplib::Request&, httplib::Response& res) {
    head.wait();
    res.set_content_provider(rig.audio().size(), "audio/mpeg",
                             [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               sink.write(rig.audio().data() + offset, std::min<std::size_t>(length, 65536));
                               return true;
                             });
  });
  constexpr int kReaders = 200;
  std::vector<std::future<httplib::Result>> readers;
  for (int i = 0; i < kReaders; ++i) readers.push_back(std::async(std::launch::async, [&] { return rig.get("ep1"); }));
  ASSERT_TRUE(eventually([&] { return rig.hits() == 1; }));
  // Longer than a reader ever waited before reading the publisher beside
  // the fill: the server's 32 threads stay free for the dashboard.
  for (int i = 0; i < 30; ++i) {
    httplib::Client c = rig.client();
    c.set_read_timeout(15, 0);
    auto host = c.Get("/api/host");
    ASSERT_TRUE(host) << "probe " << i;
    EXPECT_EQ(host->status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(rig.hits(), 1) << "nobody asked the publisher beside the fill";
  head.open();
  expect_readers_shared_one_fill(rig, readers);
}

// A fill that fails before its head lets its readers go on one at a time,
// each under the entry: the first to go fetches again, and the others
// follow it when it succeeds, or each asks in turn when every answer fails.
TEST(ProxyRoute, ReadersOfAFailedFillGoOnOneAtATime) {
  struct Case {
    const char* name;
    bool later_succeed;
  };
  for (const Case c : {Case{"the second answer serves", true}, Case{"every answer fails", false}}) {
    SCOPED_TRACE(c.name);
    Gate first;
    InFlight flight;
    Rig rig(audio_bytes(300'000));
    OpenAtEnd open_first{first};
    rig.on_publisher([&](const httplib::Request&, httplib::Response& res) {
      flight.enter();
      if (rig.hits() == 1) {
        first.wait();
        res.status = 500;
      } else if (c.later_succeed) {
        res.set_content(rig.audio(), "audio/mpeg");
      } else {
        // Long enough that answers asked at once would overlap.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        res.status = 404;
      }
      flight.leave();
    });
    constexpr int kReaders = 12;
    std::vector<std::future<httplib::Result>> readers;
    readers.push_back(std::async(std::launch::async, [&] { return rig.get("ep1"); }));
    ASSERT_TRUE(eventually([&] { return rig.hits() == 1; }));
    for (int i = 1; i < kReaders; ++i) readers.push_back(std::async(std::launch::async, [&] { return rig.get("ep1"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let them come
    first.open();
    int refused = 0, served = 0;
    for (auto& f : readers) {
      auto r = f.get();
      ASSERT_TRUE(r);
      if (r->status == 502) {
        ++refused;
        EXPECT_EQ(r->body, R"({"error":"publisher rejected audio request"})");
      } else {
        EXPECT_EQ(r->status, 200);
        EXPECT_TRUE(r->body == rig.audio());
        ++served;
      }
    }
    EXPECT_EQ(flight.most.load(), 1) << "never two publisher requests at once";
    if (c.later_succeed) {
      EXPECT_EQ(refused, 1);
      EXPECT_EQ(served, kReaders - 1);
      EXPECT_EQ(rig.hits(), 2) << "the one that failed, and the one that filled";
    } else {
      EXPECT_EQ(refused, kReaders);
      EXPECT_EQ(rig.hits(), kReaders);
    }
  }
}

// Beside a fill nobody can follow (no announced length), a few readers
// read the publisher themselves; the others wait for their turn.
TEST(ProxyRoute, RelaysBesideAFillNobodyCanFollowAreFew) {
  Gate body;
  InFlight flight;
  Rig rig(audio_bytes(100'000));
  OpenAtEnd open_body{body};
  rig.on_publisher([&](const httplib::Request&, httplib::Response& res) {
    flight.enter();
    res.set_chunked_content_provider("audio/mpeg", [&](std::size_t, httplib::DataSink& sink) {
      body.wait();
      sink.write(rig.audio().data(), rig.audio().size());
      flight.leave();
      sink.done();
      return true;
    });
  });
  constexpr int kReaders = 10;
  std::vector<std::future<httplib::Result>> readers;
  readers.push_back(std::async(std::launch::async, [&] { return rig.get("ep1"); }));
  ASSERT_TRUE(eventually([&] { return rig.hits() == 1; }));
  for (int i = 1; i < kReaders; ++i) readers.push_back(std::async(std::launch::async, [&] { return rig.get("ep1"); }));
  ASSERT_TRUE(eventually([&] { return flight.now.load() == 4; })) << "the fill and three relays";
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // longer than readers once waited for the entry
  EXPECT_EQ(flight.now.load(), 4);
  body.open();
  for (auto& f : readers) {
    auto r = f.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body == rig.audio());
  }
  EXPECT_EQ(flight.most.load(), 4);
  EXPECT_EQ(rig.hits(), kReaders) << "a body nobody can follow is never stored, so each reader reads one";
  EXPECT_FALSE(rig.cached("ep1"));
}

// A fill whose thread cannot be started: the request is told to come back,
// nothing is left behind, and the next request fetches afresh.
TEST(ProxyRoute, AFillWhoseThreadCannotStartLeavesNothingBehind) {
  Rig rig(audio_bytes(300'000));
  const auto start = proxy::start_fill_thread;
  struct Restore {
    decltype(proxy::start_fill_thread) saved;
    ~Restore() { proxy::start_fill_thread = saved; }
  } restore{start};
  proxy::start_fill_thread = [](std::function<void()>) -> threads::SizedThread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
  };
  test::LogCapture logs("quillfen=info");
  auto first = rig.get("ep1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 503);
  EXPECT_EQ(first->get_header_value("Retry-After"), "10");
  EXPECT_FALSE(fs::exists(proxy::with_extension(rig.base("ep1"), "part")));
  EXPECT_FALSE(proxy::entry_held(rig.state(), rig.base("ep1")));
  EXPECT_NE(logs.text().find("could not start an audio fill"), std::string::npos) << logs.text();
  EXPECT_EQ(rig.hits(), 0);

  proxy::start_fill_thread = start;
  auto second = rig.get("ep1");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  EXPECT_TRUE(second->body == rig.audio());
  EXPECT_EQ(rig.hits(), 1);
  EXPECT_TRUE(eventually([&] { return rig.cached("ep1"); }));
}

// Whatever a fill's thread meets, of a type no handler expects or an
// allocation that fails, is caught there: its request is answered, its
// entry let go, and the episode plays at the next request.
TEST(ProxyRoute, AFillThreadSurvivesWhatItThrows) {
  struct Case {
    const char* name;
    std::function<void()> fail;
  };
  for (const Case& c : {Case{"not a std::exception", [] { throw 42; }},
                        Case{"out of memory", [] { throw std::bad_alloc(); }}}) {
    SCOPED_TRACE(c.name);
    Rig rig(audio_bytes(300'000));
    const fs::path note = proxy::with_extension(rig.base("ep1"), "episode");
    // The part file is made on the fill's thread, after the resolution on
    // the request's has written the episode's note.
    proxy::entry_folder_made = [&](const fs::path&) {
      if (fs::exists(note)) c.fail();
    };
    struct Clear {
      ~Clear() { proxy::entry_folder_made = nullptr; }
    } clear;
    test::LogCapture logs("quillfen=info");
    auto first = rig.get("ep1");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 502);
    EXPECT_TRUE(eventually([&] { return !proxy::entry_held(rig.state(), rig.base("ep1")); }));
    EXPECT_TRUE(eventually([&] { return logs.text().find("audio fill failed") != std::string::npos; })) << logs.text();

    proxy::entry_folder_made = nullptr;
    auto second = rig.get("ep1");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 200);
    EXPECT_TRUE(second->body == rig.audio());
    EXPECT_TRUE(eventually([&] { return rig.cached("ep1"); }));
  }
}

// The daemon's stop ends a request whose phone lookup never answers.
TEST(ProxyRoute, TheStopEndsAPhoneLookupThatNeverAnswers) {
  Gate phone;
  Rig rig;
  rig.hold_phone(phone);
  auto answer = std::async(std::launch::async, [&] { return rig.get("ep1"); });
  ASSERT_TRUE(eventually([&] { return rig.phone_requests() == 1; }));
  rig.state().proxy->stop();
  // Well within the lookup's own 30 s time-out.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  auto r = answer.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, R"({"error":"episode unavailable in this account"})");
  EXPECT_EQ(rig.hits(), 0);
}

// ===========================================================================
// Readers that wait for an entry: their bound, their wakes, their clients

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The shortest wait the policy allows: one attempt, its connect and a
// publisher silent for the idle time-out.
constexpr milliseconds kShortBound{200 + 5000};
void short_bound(proxy::Settings& s) {
  s.connect_timeout_ms = 200;
  s.read_idle_timeout_ms = 5000;
  s.retry_count = 0;
}

// A socket listening on a free loopback port, which it puts in `port`.
static int listen_on_loopback(int& port, const char* who) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error(std::string(who) + ": cannot listen");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// A loopback listener that hands each connection it takes to `handle`, on
// a thread of its own, and closes it after. A handler may hold its
// connection with hold(), until the listener is destroyed.
class HoldingPeer {
 public:
  using Handle = std::function<void(int connection)>;
  HoldingPeer(const char* who, Handle handle) : handle_(std::move(handle)) {
    fd_ = listen_on_loopback(port_, who);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        ++accepted_;
        std::lock_guard l(m_);
        held_.emplace_back([this, c] {
          handle_(c);
          ::close(c);
        });
      }
    });
  }
  ~HoldingPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard l(m_);
      closing_ = true;
    }
    cv_.notify_all();
    for (auto& t : held_) t.join();
    ::close(fd_);
  }
  // Until the listener is being destroyed, or `most` has passed.
  void hold(std::optional<milliseconds> most = std::nullopt) {
    std::unique_lock wait(m_);
    if (most) {
      cv_.wait_for(wait, *most, [&] { return closing_; });
    } else {
      cv_.wait(wait, [&] { return closing_; });
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

 private:
  Handle handle_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex m_;
  std::condition_variable cv_;
  bool closing_ = false;           // guarded by m_
  std::vector<std::thread> held_;  // guarded by m_
  std::thread acceptor_;
};

// A publisher that takes each connection, holds it a while without a word,
// then resets it: every request fails before a status.
class ResettingPublisher {
 public:
  explicit ResettingPublisher(milliseconds hold)
      : peer_("resetting publisher", [this, hold](int c) {
          peer_.hold(hold);
          linger off{1, 0};
          ::setsockopt(c, SOL_SOCKET, SO_LINGER, &off, sizeof off);
        }) {}
  std::string url() const { return peer_.url(); }
  int accepted() const { return peer_.accepted(); }

 private:
  HoldingPeer peer_;
};

// Reads a request's head from a stand-in's socket: false when the peer
// went away first.
bool read_head(int c, std::string& head) {
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) return false;
    head.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// A publisher that takes each connection and says nothing, until it is told
// to answer: from then on every new connection gets the audio whole.
class SilentPublisher {
 public:
  explicit SilentPublisher(std::string audio)
      : audio_(std::move(audio)), peer_("silent publisher", [this](int c) {
          if (answering_.load()) {
            serve(c);
          } else {
            peer_.hold();
          }
        }) {}
  void start_answering() { answering_ = true; }
  std::string url() const { return peer_.url(); }
  int accepted() const { return peer_.accepted(); }

 private:
  void serve(int c) {
    std::string head;
    if (!read_head(c, head)) return;
    const std::string answer = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
        audio_.size()) + audio_;
    std::string_view left = answer;
    while (!left.empty()) {
      const ssize_t n = ::send(c, left.data(), left.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(c, SHUT_WR);
  }

  std::string audio_;
  std::atomic<bool> answering_{false};
  HoldingPeer peer_;  // last: its threads use the members above
};

// The records of the readers that parked, as the server keeps them (not
// kept alive here: a record holds what its reader was handed).
class ParkedReaders {
 public:
  ParkedReaders() {
    proxy::reader_parked = [this](const std::shared_ptr<http::Parked>& p) {
      std::lock_guard l(m_);
      records_.emplace(p.get(), p);
    };
  }
  ~ParkedReaders() { proxy::reader_parked = nullptr; }
  std::size_t count() {
    std::lock_guard l(m_);
    return records_.size();
  }
  // What the server does when a parked reader's client half-closes.
  void mark_half_closed() {
    std::lock_guard l(m_);
    for (auto& [key, record] : records_) {
      if (auto p = record.lock()) p->mark_peer_half_closed();
    }
  }
  bool all_marked() {
    std::lock_guard l(m_);
    for (auto& [key, record] : records_) {
      auto p = record.lock();
      if (p && !p->peer_half_closed()) return false;
    }
    return true;
  }

 private:
  std::mutex m_;
  std::map<const void*, std::weak_ptr<http::Parked>> records_;
};

struct Timed {
  httplib::Result result;
  Clock::duration took;
};

std::future<Timed> timed_get(const Rig& rig, const std::string& id, httplib::Headers headers = {}) {
  return std::async(std::launch::async, [&rig, id, headers] {
    const auto start = Clock::now();
    auto r = rig.get(id, headers);
    return Timed{std::move(r), Clock::now() - start};
  });
}

}  // namespace

// A publisher that sends a byte every `pause`, chunked, until the test
// ends it (or ends, however it ends: declare it after the rig).
class TrickleUntilEnd {
 public:
  TrickleUntilEnd(Rig& rig, std::chrono::milliseconds pause) {
    rig.on_publisher([done = done_, pause](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("audio/mpeg", [done, pause](std::size_t, httplib::DataSink& sink) {
        if (*done) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(pause);
        return sink.write("x", 1);
      });
    });
  }
  ~TrickleUntilEnd() { end(); }
  void end() { *done_ = true; }

 private:
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
};

// Beside a fill nobody can follow and its three relays, a reader waits at
// most its bound, which its wakes do not renew, and is then told to come
// back, never before the bound. Woken again and again, the readers did not
// ask the phone for their episode again.
TEST(ProxyRoute, AReadersBoundHoldsAcrossItsWakes) {
  Rig rig;
  rig.set_policy(short_bound);
  // Chunked, a byte at a time, so that no idle time-out ends the four
  // answers that hold the entry and the relay slots.
  TrickleUntilEnd trickle(rig, milliseconds(200));
  const httplib::Headers enclosure{{"X-Tavro-Enclosure", rig.publisher_url() + "/ep1.mp3"}};
  std::vector<std::future<Timed>> streaming;
  streaming.push_back(timed_get(rig, "ep1", enclosure));
  ASSERT_TRUE(eventually([&] { return rig.hits() == 1; }));
  for (int i = 0; i < 3; ++i) streaming.push_back(timed_get(rig, "ep1", enclosure));
  ASSERT_TRUE(eventually([&] { return rig.hits() == 4; })) << "the fill and three relays";

  ParkedReaders parked;
  constexpr int kWaiting = 6;
  std::vector<std::future<Timed>> waiting;
  for (int i = 0; i < kWaiting; ++i) waiting.push_back(timed_get(rig, "ep1", enclosure));
  ASSERT_TRUE(eventually([&] { return parked.count() == kWaiting; }));
  // Wake them every 300 ms, well past their bound.
  const auto all_answered = [&] {
    return std::all_of(waiting.begin(), waiting.end(),
                       [](auto& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  };
  const auto give_up = Clock::now() + std::chrono::seconds(40);
  while (!all_answered() && Clock::now() < give_up) {
    proxy::note_entry_stored(rig.state(), rig.base("ep1"));
    std::this_thread::sleep_for(milliseconds(300));
  }
  ASSERT_TRUE(all_answered()) << "woken every 300 ms, no reader's wait ended";
  for (auto& f : waiting) {
    Timed t = f.get();
    ASSERT_TRUE(t.result);
    EXPECT_EQ(t.result->status, 503);
    EXPECT_EQ(t.result->body, R"({"error":"episode audio busy"})");
    EXPECT_EQ(t.result->get_header_value("Retry-After"), "10");
    EXPECT_GE(t.took, kShortBound) << "told to come back before its bound";
  }
  EXPECT_EQ(rig.hits(), 4) << "no reader asked the publisher at its bound";
  EXPECT_EQ(rig.phone_requests(), 4u + kWaiting) << "one episode lookup per reader, however often it woke";
  trickle.end();
  for (auto& f : streaming) {
    Timed t = f.get();
    ASSERT_TRUE(t.result);
    EXPECT_EQ(t.result->status, 200);
  }
}

// Readers behind holders whose publisher requests fail, at their bound,
// answer the error those requests met without a request of their own.
TEST(ProxyRoute, ReadersBehindFailingFillsGetTheirErrorAtTheBound) {
  struct Case {
    const char* name;
    bool resets;  // else the publisher answers 500
    const char* body;
  };
  for (const Case c : {Case{"resets", true, R"({"error":"publisher unavailable"})"},
                       Case{"refuses", false, R"({"error":"publisher rejected audio request"})"}}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.set_policy(short_bound);
    ResettingPublisher resetting(milliseconds(2000));
    if (c.resets) rig.url_of("ep1", resetting.url() + "/ep1.mp3");
    rig.on_publisher([&](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(milliseconds(2000));
      res.status = 500;
    });
    const auto requests = [&] { return c.resets ? resetting.accepted() : rig.hits(); };
    constexpr int kReaders = 8;
    std::vector<std::future<Timed>> readers;
    readers.push_back(timed_get(rig, "ep1"));
    ASSERT_TRUE(eventually([&] { return requests() == 1; }));
    for (int i = 1; i < kReaders; ++i) readers.push_back(timed_get(rig, "ep1"));
    for (auto& f : readers) {
      Timed t = f.get();
      ASSERT_TRUE(t.result);
      EXPECT_EQ(t.result->status, 502);
      EXPECT_EQ(t.result->body, c.body);
    }
    // Holders take two seconds each: at most three, and one more that took
    // the entry before the others' bound ended.
    EXPECT_LE(requests(), 4);
  }
}

// A publisher that takes the connection and never answers: the holder's
// attempt ends at its bound as a failed one, the entry is let go, and the
// readers behind it end too; once the publisher answers, a new reader of
// the episode is served and the entry stored.
TEST(ProxyRoute, APublisherThatNeverAnswersFailsAtItsBound) {
  Rig rig(audio_bytes(300'000));
  rig.set_policy(short_bound);
  SilentPublisher silent(rig.audio());
  rig.url_of("ep1", silent.url() + "/ep1.mp3");
  auto holder = timed_get(rig, "ep1");
  ASSERT_TRUE(eventually([&] { return silent.accepted() == 1; }));
  std::vector<std::future<Timed>> behind;
  for (int i = 0; i < 3; ++i) behind.push_back(timed_get(rig, "ep1"));

  Timed t = holder.get();
  ASSERT_TRUE(t.result) << "the holder was never answered";
  EXPECT_EQ(t.result->status, 502);
  EXPECT_EQ(t.result->body, R"({"error":"publisher unavailable"})");
  for (auto& f : behind) {
    Timed b = f.get();
    ASSERT_TRUE(b.result) << "a reader behind the holder was never answered";
    EXPECT_EQ(b.result->status, 502);
    EXPECT_EQ(b.result->body, R"({"error":"publisher unavailable"})");
  }
  EXPECT_TRUE(eventually([&] { return !proxy::entry_held(rig.state(), rig.base("ep1")); }));

  silent.start_answering();
  const int asked = silent.accepted();
  auto later = rig.get("ep1");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 200);
  EXPECT_TRUE(later->body == rig.audio()) << later->body.size();
  EXPECT_EQ(silent.accepted(), asked + 1) << "the publisher asked afresh";
  EXPECT_TRUE(eventually([&] { return rig.cached("ep1"); }));
}

// Requests waiting on publishers that never answer hold no server thread:
// with more such episodes than the server has threads, every one reaches
// its publisher and the dashboard's routes go on answering; the daemon's
// stop ends their waits with the publisher's failure.
TEST(ProxyRoute, RequestsWaitingOnSilentPublishersHoldNoServerThread) {
  Rig rig;
  // A bound far longer than the test: only parking frees the threads.
  rig.set_policy([](proxy::Settings& s) {
    s.connect_timeout_ms = 200;
    s.read_idle_timeout_ms = 120'000;
    s.retry_count = 0;
  });
  SilentPublisher silent(rig.audio());
  constexpr int kEpisodes = 48;  // the rig's server has 32 threads
  std::vector<std::future<Timed>> readers;
  for (int i = 0; i < kEpisodes; ++i) {
    const std::string id = "silent" + std::to_string(i);
    rig.url_of(id, silent.url() + "/" + id + ".mp3");
    readers.push_back(timed_get(rig, id));
  }
  ASSERT_TRUE(eventually([&] { return silent.accepted() == kEpisodes; })) << silent.accepted();
  for (int i = 0; i < 5; ++i) {
    httplib::Client c = rig.client();
    c.set_read_timeout(15, 0);
    auto host = c.Get("/api/host");
    ASSERT_TRUE(host) << "probe " << i;
    EXPECT_EQ(host->status, 200);
  }
  rig.state().proxy->stop();
  for (auto& f : readers) {
    Timed t = f.get();
    ASSERT_TRUE(t.result);
    EXPECT_EQ(t.result->status, 502);
    EXPECT_EQ(t.result->body, R"({"error":"publisher unavailable"})");
  }
}

// Readers whose clients have half-closed stay parked but start nothing:
// they are handed no entry and take no relay slot. They follow a fill, or
// answer at once with what the holder's request met; a reader that stays
// beside them still gets its turn.
TEST(ProxyRoute, ReadersWhoseClientHasGoneStartNothing) {
  enum class Publisher { Resets, Sized, Chunked };
  struct Case {
    const char* name;
    Publisher publisher;
  };
  for (const Case c : {Case{"the holder's request fails", Publisher::Resets},
                       Case{"the fill can be followed", Publisher::Sized},
                       Case{"the fill cannot be followed", Publisher::Chunked}}) {
    SCOPED_TRACE(c.name);
    Gate head;
    Rig rig(audio_bytes(300'000));
    OpenAtEnd open_head{head};
    rig.set_policy([](proxy::Settings& s) { s.retry_count = 0; });
    ResettingPublisher resetting(milliseconds(1500));
    if (c.publisher == Publisher::Resets) rig.url_of("ep1", resetting.url() + "/ep1.mp3");
    rig.on_publisher([&](const httplib::Request&, httplib::Response& res) {
      head.wait();
      if (c.publisher == Publisher::Sized) return res.set_content(rig.audio(), "audio/mpeg");
      res.set_chunked_content_provider("audio/mpeg", [&](std::size_t, httplib::DataSink& sink) {
        sink.write(rig.audio().data(), rig.audio().size());
        sink.done();
        return true;
      });
    });
    const auto requests = [&] { return c.publisher == Publisher::Resets ? resetting.accepted() : rig.hits(); };
    auto holder = timed_get(rig, "ep1");
    ASSERT_TRUE(eventually([&] { return requests() == 1; }));
    ParkedReaders parked;
    constexpr int kGone = 6;
    std::vector<std::future<Timed>> gone;
    for (int i = 0; i < kGone; ++i) gone.push_back(timed_get(rig, "ep1"));
    ASSERT_TRUE(eventually([&] { return parked.count() == kGone; }));
    parked.mark_half_closed();
    // Parked after the others were marked: its client is there.
    auto stays = timed_get(rig, "ep1");
    ASSERT_TRUE(eventually([&] { return parked.count() == kGone + 1; }));
    head.open();

    for (auto& f : gone) {
      Timed t = f.get();
      ASSERT_TRUE(t.result);
      switch (c.publisher) {
        case Publisher::Resets:
          EXPECT_EQ(t.result->status, 502);
          EXPECT_EQ(t.result->body, R"({"error":"publisher unavailable"})");
          break;
        case Publisher::Sized:
          EXPECT_EQ(t.result->status, 200);
          EXPECT_TRUE(t.result->body == rig.audio());
          break;
        case Publisher::Chunked:
          EXPECT_EQ(t.result->status, 503);
          EXPECT_EQ(t.result->get_header_value("Retry-After"), "10");
          break;
      }
    }
    ASSERT_TRUE(holder.get().result);
    Timed t = stays.get();
    ASSERT_TRUE(t.result);
    if (c.publisher == Publisher::Resets) {
      // Woken by the holder's failure with less of its bound left than an
      // attempt: that failure is its answer too.
      EXPECT_EQ(t.result->status, 502);
      EXPECT_EQ(t.result->body, R"({"error":"publisher unavailable"})");
      EXPECT_EQ(requests(), 1) << "the reader that stayed asked the publisher with too little of its bound left";
    } else {
      EXPECT_EQ(t.result->status, 200);
      EXPECT_TRUE(t.result->body == rig.audio());
      EXPECT_EQ(requests(), c.publisher == Publisher::Sized ? 1 : 2) << "no relay for a client that has gone";
    }
  }
}

// A proxy turned off while its readers wait starts nothing more for them.
TEST(ProxyRoute, AProxyTurnedOffWhileReadersWaitServesThemNothingMore) {
  Gate head;
  Rig rig(audio_bytes(300'000));
  OpenAtEnd open_head{head};
  rig.on_publisher([&](const httplib::Request&, httplib::Response& res) {
    head.wait();
    res.set_content(rig.audio(), "audio/mpeg");
  });
  auto holder = timed_get(rig, "ep1");
  ASSERT_TRUE(eventually([&] { return rig.hits() == 1; }));
  ParkedReaders parked;
  std::vector<std::future<Timed>> waiting;
  for (int i = 0; i < 4; ++i) waiting.push_back(timed_get(rig, "ep1"));
  ASSERT_TRUE(eventually([&] { return parked.count() == 4; }));
  rig.set_policy([](proxy::Settings& s) { s.enabled = false; });
  head.open();
  for (auto& f : waiting) {
    Timed t = f.get();
    ASSERT_TRUE(t.result);
    EXPECT_EQ(t.result->status, 503);
    EXPECT_EQ(t.result->body, R"({"error":"proxy disabled"})");
  }
  Timed t = holder.get();
  ASSERT_TRUE(t.result);
  EXPECT_TRUE(t.result->body == rig.audio()) << "the answer under way goes on";
  EXPECT_EQ(rig.hits(), 1);
}

// Over real sockets: readers that half-close after their request, behind a
// holder whose publisher resets, get their answer and make no request of
// their own. Needs the server to watch parked connections (it marks their
// records); skipped where it does not.
TEST(ProxyRoute, HalfClosedSocketsOfParkedReadersStartNothing) {
  Rig rig;
  rig.set_policy([](proxy::Settings& s) { s.retry_count = 0; });
  ResettingPublisher resetting(milliseconds(3000));
  rig.url_of("ep1", resetting.url() + "/ep1.mp3");
  auto holder = timed_get(rig, "ep1");
  ASSERT_TRUE(eventually([&] { return resetting.accepted() == 1; }));
  ParkedReaders parked;
  constexpr int kReaders = 5;
  std::vector<int> sockets;
  for (int i = 0; i < kReaders; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(rig.port()));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval patience{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    const std::string request = "GET /proxy/episodes/ep1/audio HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    sockets.push_back(fd);
  }
  ASSERT_TRUE(eventually([&] { return parked.count() == kReaders; }));
  for (int fd : sockets) ::shutdown(fd, SHUT_WR);
  const bool watched = test::eventually([&] { return parked.all_marked(); }, std::chrono::seconds(2));
  if (!watched) {
    for (int fd : sockets) ::close(fd);
    GTEST_SKIP() << "the server does not watch parked connections for a half-close";
  }
  for (int fd : sockets) {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 502")) << got.substr(0, 200);
    EXPECT_NE(got.find(R"({"error":"publisher unavailable"})"), std::string::npos) << got.substr(0, 400);
  }
  ASSERT_TRUE(holder.get().result);
  EXPECT_EQ(resetting.accepted(), 1);
}

// ===========================================================================
// Publisher work in flight: its bound, and publishers that trickle

namespace {

// The proxy's bounds for one test, set before the rig's threads start and
// put back once they have ended (declare it before the rig).
class Bounds {
 public:
  explicit Bounds(proxy::PublisherBounds bounds, std::optional<proxy::BodyFloor> floor = std::nullopt)
      : bounds_(std::exchange(proxy::publisher_bounds, bounds)), floor_(proxy::body_floor) {
    if (floor) proxy::body_floor = *floor;
  }
  ~Bounds() {
    proxy::publisher_bounds = bounds_;
    proxy::body_floor = floor_;
  }

 private:
  proxy::PublisherBounds bounds_;
  proxy::BodyFloor floor_;
};

void never_cached(proxy::Settings& s, const std::string& id) { s.overrides["episode:" + id].mode = "neverCache"; }

// A reader's answer as it arrived: its status once the head came, the body
// bytes, and whether the body came whole.
struct Streamed {
  std::atomic<int> status{0};
  std::atomic<std::size_t> bytes{0};
  bool whole = false;
};

std::future<void> stream_get(const Rig& rig, const std::string& id, Streamed& out, httplib::Headers headers = {}) {
  return std::async(std::launch::async, [&rig, id, &out, headers] {
    httplib::Client c = rig.client();
    auto r = c.Get(("/proxy/episodes/" + id + "/audio").c_str(), headers,
                   [&](const httplib::Response& res) {
                     out.status = res.status;
                     return true;
                   },
                   [&](const char*, std::size_t n) {
                     out.bytes += n;
                     return true;
                   });
    out.whole = static_cast<bool>(r);
  });
}

// A publisher that sends the head of its whole audio (a 206 of all of it
// to a range; no length, in chunks, to a path with "chunked" in it), its
// first 100 bytes, and then a byte every 100 ms until it is told to cut
// its bodies: a connection of its own each, as a publisher's many
// listeners would.
class TricklingPublisher {
 public:
  explicit TricklingPublisher(std::string audio)
      : audio_(std::move(audio)), peer_("trickling publisher", [this](int c) { serve(c); }) {}
  ~TricklingPublisher() { cut(); }
  void cut() { cut_ = true; }
  std::string url() const { return peer_.url(); }
  int accepted() const { return peer_.accepted(); }

 private:
  void serve(int c) {
    std::string head;
    if (!read_head(c, head)) return;
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char ch) { return std::tolower(ch); });
    const std::size_t size = audio_.size();
    const bool chunked = head.find("chunked") != std::string::npos;
    // "huge": more than any file the daemon would keep of it.
    const std::uint64_t announced = head.find("huge") != std::string::npos ? 5'000'000'000 : size;
    std::string answer = head.find("\r\nrange:") != std::string::npos
                             ? fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-{}/{}\r\n", size - 1, size)
                             : std::string("HTTP/1.1 200 OK\r\n");
    answer += chunked ? std::string("Content-Type: audio/mpeg\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n64\r\n") +
                            audio_.substr(0, 100) + "\r\n"
                      : fmt::format("Content-Type: audio/mpeg\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", announced) +
                            audio_.substr(0, 100);
    if (::send(c, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) return;
    for (std::size_t at = 100; at < size && !cut_; ++at) {
      std::this_thread::sleep_for(milliseconds(100));
      const std::string piece = chunked ? "1\r\n" + audio_.substr(at, 1) + "\r\n" : audio_.substr(at, 1);
      if (::send(c, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) return;
    }
  }

  std::string audio_;
  std::atomic<bool> cut_{false};
  HoldingPeer peer_;  // last: its threads use the members above
};

}  // namespace

// Past the bound of publisher requests in flight for one reader's peer,
// requests wait parked, holding what they hold, and each goes on once a
// place is free: every reader is served, the publisher never had more of
// them at once than the bound, and the dashboard answered meanwhile.
TEST(ProxyRoute, PublisherRequestsPastTheirBoundWaitParkedForAPlace) {
  Bounds bounds({.total = 8, .per_peer = 3});
  Rig rig;
  rig.set_policy([](proxy::Settings& s) {
    s.connect_timeout_ms = 200;
    s.read_idle_timeout_ms = 60'000;  // no bound ends within the test
    s.retry_count = 0;
    never_cached(s, "ep5");
  });
  Gate gate;
  InFlight in;
  rig.on_publisher([&](const httplib::Request&, httplib::Response& res) {
    in.enter();
    gate.wait();
    in.leave();
    res.set_content(rig.audio(), "audio/mpeg");
  });
  OpenAtEnd open_at_end{gate};
  ParkedReaders parked;
  std::vector<std::future<Timed>> readers;
  for (int i = 0; i < 3; ++i) readers.push_back(timed_get(rig, "ep" + std::to_string(i)));
  ASSERT_TRUE(eventually([&] { return rig.hits() == 3; }));
  // Holders of their entries, one without the cache and a ranged one.
  readers.push_back(timed_get(rig, "ep3"));
  readers.push_back(timed_get(rig, "ep4"));
  readers.push_back(timed_get(rig, "ep5"));
  readers.push_back(timed_get(rig, "ep6", {{"Range", "bytes=0-"}}));
  ASSERT_TRUE(eventually([&] { return parked.count() == 4; })) << parked.count();
  auto host = rig.client().Get("/api/host");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->status, 200);
  EXPECT_EQ(rig.hits(), 3) << "a request past the bound reached the publisher";
  gate.open();
  for (auto& f : readers) {
    Timed t = f.get();
    ASSERT_TRUE(t.result);
    EXPECT_TRUE(t.result->status == 200 || t.result->status == 206) << t.result->status;  // 206: the range
    EXPECT_TRUE(t.result->body == rig.audio()) << t.result->body.size();
  }
  EXPECT_EQ(rig.hits(), 7);
  EXPECT_EQ(in.most.load(), 3);
}

// A request that finds no place within its own bound is told to come back
// at that bound, never before, and the publisher is not asked for it.
TEST(ProxyRoute, ARequestWithoutAPlaceWithinItsBoundIsToldToComeBack) {
  Bounds bounds({.total = 8, .per_peer = 1});
  Rig rig;
  rig.set_policy(short_bound);
  // Chunked, a byte at a time, so that no idle time-out ends the answer
  // that holds the one place.
  TrickleUntilEnd trickle(rig, milliseconds(100));
  auto holder = timed_get(rig, "ep0");
  ASSERT_TRUE(eventually([&] { return rig.hits() == 1; }));
  for (const httplib::Headers& headers : {httplib::Headers{}, httplib::Headers{{"Range", "bytes=0-"}}}) {
    Timed t = timed_get(rig, "ep1", headers).get();
    ASSERT_TRUE(t.result);
    EXPECT_EQ(t.result->status, 503);
    EXPECT_EQ(t.result->body, R"({"error":"episode audio busy"})");
    EXPECT_EQ(t.result->get_header_value("Retry-After"), "10");
    EXPECT_GE(t.took, kShortBound) << "told to come back before its bound";
  }
  EXPECT_EQ(rig.hits(), 1);
  trickle.end();
  Timed t = holder.get();
  ASSERT_TRUE(t.result);
  EXPECT_EQ(t.result->status, 200);
}

// Publishers that send their head and then trickle hold no server thread:
// with more such episodes than the server has threads, every reader gets
// its head (the fills' holders, relays without the cache, ranged ones,
// answers of no announced length, and lengths past every file cap, relayed
// through their window) and the dashboard answers; a publisher that cuts
// its body cuts theirs.
TEST(ProxyRoute, TricklingPublishersHoldNoServerThread) {
  Bounds bounds(proxy::publisher_bounds, proxy::BodyFloor{.window = milliseconds(600'000), .bytes = 1});
  constexpr int kEpisodes = 40;  // the rig's server has 32 threads
  // Bodies of an announced length (some of them ranges), bodies in chunks,
  // then lengths past every file cap: each more than the server has
  // threads.
  struct Road {
    const char* name;
    const char* suffix;  // tells the publisher how to answer
  };
  for (const Road road : {Road{"announced", ""}, Road{"in chunks", "-chunked"}, Road{"past every file cap", "-huge"}}) {
    SCOPED_TRACE(road.name);
    const bool in_chunks = std::string_view(road.suffix) == "-chunked";
    const bool huge = std::string_view(road.suffix) == "-huge";
    const bool may_range = !in_chunks && !huge;
    Rig rig(audio_bytes(50'000));
    rig.set_policy([](proxy::Settings& s) {
      s.connect_timeout_ms = 200;
      s.read_idle_timeout_ms = 60'000;
      s.retry_count = 0;
      for (int i = 0; i < kEpisodes; i += 3) never_cached(s, "t" + std::to_string(i));
    });
    TricklingPublisher trickling(rig.audio());
    std::vector<Streamed> streamed(kEpisodes);
    std::vector<std::future<void>> readers;
    for (int i = 0; i < kEpisodes; ++i) {
      const std::string id = "t" + std::to_string(i);
      const bool ranged = may_range && i % 3 == 1;
      rig.url_of(id, trickling.url() + "/" + id + road.suffix + ".mp3");
      httplib::Headers headers;
      if (ranged) headers.emplace("Range", "bytes=0-");
      readers.push_back(stream_get(rig, id, streamed[i], headers));
    }
    ASSERT_TRUE(eventually([&] {
      return std::all_of(streamed.begin(), streamed.end(), [](const Streamed& s) { return s.status.load() != 0; });
    })) << "not every reader got its head";
    if (huge) {
      ASSERT_TRUE(eventually([&] {
        return std::all_of(streamed.begin(), streamed.end(), [](const Streamed& s) { return s.bytes.load() >= 100; });
      })) << "not every reader got its first bytes";
    }
    for (int i = 0; i < 5; ++i) {
      auto host = rig.client().Get("/api/host");
      ASSERT_TRUE(host) << "probe " << i;
      EXPECT_EQ(host->status, 200);
    }
    trickling.cut();
    for (auto& f : readers) f.get();
    for (int i = 0; i < kEpisodes; ++i) {
      EXPECT_EQ(streamed[i].status.load(), may_range && i % 3 == 1 ? 206 : 200);
      EXPECT_FALSE(streamed[i].whole);
      EXPECT_LT(streamed[i].bytes.load(), rig.audio().size());
      EXPECT_FALSE(rig.cached("t" + std::to_string(i)));
    }
    EXPECT_EQ(trickling.accepted(), kEpisodes);
    EXPECT_TRUE(rig.jobs().empty());
  }
}

// A body that the publisher delivers under the floor ends as a stall, with
// no new request once its head has gone to the reader, whichever road it
// takes; one far above the floor comes whole and is stored.
TEST(ProxyRoute, ABodyUnderTheFloorEndsAsAStall) {
  Bounds bounds(proxy::publisher_bounds, proxy::BodyFloor{.window = milliseconds(500), .bytes = 64 * 1024});
  Rig rig(audio_bytes(50'000));
  rig.set_policy([](proxy::Settings& s) {
    s.connect_timeout_ms = 200;
    s.read_idle_timeout_ms = 60'000;
    s.retry_count = 0;
    never_cached(s, "uncached");
  });
  TricklingPublisher trickling(rig.audio());
  struct Case {
    const char* id;
    httplib::Headers headers;
  };
  const std::vector<Case> cases = {{"filled", {}}, {"uncached", {}}, {"ranged", {{"Range", "bytes=0-"}}}};
  std::vector<Streamed> streamed(cases.size());
  std::vector<std::future<void>> readers;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    rig.url_of(cases[i].id, trickling.url() + "/" + cases[i].id + ".mp3");
    readers.push_back(stream_get(rig, cases[i].id, streamed[i], cases[i].headers));
  }
  for (auto& f : readers) f.get();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].id);
    EXPECT_EQ(streamed[i].status.load(), cases[i].headers.empty() ? 200 : 206);
    EXPECT_FALSE(streamed[i].whole);
    EXPECT_FALSE(rig.cached(cases[i].id));
  }
  EXPECT_EQ(trickling.accepted(), 3) << "a body cut at the floor was asked for again";
  EXPECT_TRUE(rig.jobs().empty());

  auto fast = rig.get("fast");  // from the rig's publisher, whole at once
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->status, 200);
  EXPECT_TRUE(fast->body == rig.audio());
  EXPECT_TRUE(eventually([&] { return rig.cached("fast"); }));
}

// ===========================================================================
// Relay windows, coded and doubly framed answers, and the disk budget

namespace {

// A phone that reads its answer at its own pace over a connection of its
// own, with a small receive buffer, so that what it has not read stays
// with the daemon.
class PacedPhone {
 public:
  PacedPhone(int port, const std::string& id) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 64 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const std::string request =
        "GET /proxy/episodes/" + id + "/audio HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
  }
  ~PacedPhone() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Reads until the body holds `n` bytes, or the daemon ends the
  // connection (false).
  bool read_body_to(std::size_t n) {
    char buf[16 * 1024];
    while (!eof_ && (head_.empty() || body_.size() < n)) {
      const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) {
        eof_ = true;
        break;
      }
      if (head_.empty()) {
        raw_.append(buf, static_cast<std::size_t>(got));
        if (const auto end = raw_.find("\r\n\r\n"); end != std::string::npos) {
          head_ = raw_.substr(0, end + 4);
          body_ = raw_.substr(end + 4);
        }
      } else {
        body_.append(buf, static_cast<std::size_t>(got));
      }
    }
    return !eof_;
  }
  void read_to_end() { read_body_to(std::string::npos); }
  const std::string& head() const { return head_; }
  const std::string& body() const { return body_; }

 private:
  int fd_ = -1;
  bool eof_ = false;
  std::string raw_, head_, body_;
};

// The bytes the relay files of this process hold now (memory files, so
// only their descriptors find them).
std::uint64_t relay_file_blocks() {
  std::uint64_t total = 0;
  std::set<std::pair<dev_t, ino_t>> seen;  // the relay's and its reader's descriptors share a file
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(e.path(), link_ec).string();
    if (link_ec || target.find("/memfd:quillfen-relay") == std::string::npos) continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0 && seen.emplace(st.st_dev, st.st_ino).second)
      total += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

// A publisher that answers each request with one raw answer, made from
// the request's head, and records the heads it got.
class RawPublisher {
 public:
  using Answer = std::function<void(int connection, const std::string& head)>;
  explicit RawPublisher(Answer answer)
      : answer_(std::move(answer)), peer_("raw publisher", [this](int c) {
          std::string head;
          if (!read_head(c, head)) return;
          {
            std::lock_guard l(m_);
            heads_.push_back(head);
          }
          answer_(c, head);
        }) {}
  std::string url() const { return peer_.url(); }
  std::vector<std::string> heads() const {
    std::lock_guard l(m_);
    return heads_;
  }

 private:
  Answer answer_;
  mutable std::mutex m_;
  std::vector<std::string> heads_;  // guarded by m_
  HoldingPeer peer_;                // last: its threads use the members above
};

bool send_all(int c, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string chunked(const std::string& body) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += 4096) {
    const std::string piece = body.substr(at, 4096);
    out += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::string lowered(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

// A relay reads the publisher only a window ahead of what its phone has
// taken and holds no more than that window on disk, however long the body;
// the time a paused phone takes is not counted against the publisher's
// floor, and the phone gets the whole body, byte for byte, once it reads
// on.
TEST(ProxyRoute, ARelayHoldsOnlyAWindowAheadOfAPausedPhone) {
  // A floor the publisher meets only while it is read: a pause counted
  // against it would end the body as a stall.
  Bounds bounds(proxy::publisher_bounds, proxy::BodyFloor{.window = milliseconds(300), .bytes = 64 * 1024});
  Rig rig(audio_bytes(24 * 1024 * 1024));
  rig.set_policy([](proxy::Settings& s) {
    s.read_idle_timeout_ms = 60'000;
    never_cached(s, "paced");
  });
  PacedPhone phone(rig.port(), "paced");
  ASSERT_TRUE(phone.read_body_to(1024 * 1024));
  EXPECT_NE(phone.head().find("200 OK"), std::string::npos) << phone.head();
  // Paused: a few looks while the phone reads nothing.
  std::uint64_t most = 0;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    most = std::max(most, relay_file_blocks());
  }
  EXPECT_LE(most, proxy::kRelayWindow) << "the relay held more than its window on disk";
  phone.read_to_end();
  const auto differ = std::mismatch(phone.body().begin(), phone.body().end(), rig.audio().begin(), rig.audio().end());
  EXPECT_TRUE(phone.body() == rig.audio()) << phone.body().size() << " first differs at "
                                           << (differ.first - phone.body().begin());
  EXPECT_FALSE(rig.cached("paced"));
}

// A publisher that ends its connection while the phone pauses leaves the
// phone's body cut short of what was announced, never framed as whole.
TEST(ProxyRoute, APublisherThatEndsWhileThePhonePausesCutsThePhonesBody) {
  const std::string audio = audio_bytes(8 * 1024 * 1024);
  RawPublisher publisher([&](int c, const std::string&) {
    const std::string head = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", audio.size());
    send_all(c, head + audio.substr(0, audio.size() / 2));
  });
  Rig rig(audio);
  rig.set_policy([](proxy::Settings& s) {
    s.read_idle_timeout_ms = 60'000;
    never_cached(s, "ends");
  });
  rig.url_of("ends", publisher.url() + "/ends.mp3");
  PacedPhone phone(rig.port(), "ends");
  ASSERT_TRUE(phone.read_body_to(256 * 1024));
  std::this_thread::sleep_for(milliseconds(1500));
  phone.read_to_end();
  EXPECT_LT(phone.body().size(), audio.size());
  EXPECT_TRUE(audio.starts_with(phone.body())) << phone.body().size();
}

// An answer coded anyway is refused and stored nowhere, although the
// proxy asked for the audio's own bytes (dropping the phone's own
// accept-encoding); a Content-Length beside chunked framing, too short or
// too long, is not the body's length: the phone gets the whole audio,
// read after read, with no Content-Length of the publisher's.
TEST(ProxyRoute, CodedAnswersAreRefusedAndChunkedOnesIgnoreTheirContentLength) {
  const std::string audio = audio_bytes(300'000);
  RawPublisher publisher([&](int c, const std::string& head) {
    const std::string path = head.substr(0, head.find("\r\n"));
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nConnection: close\r\n";
    if (path.find("coded") != std::string::npos) {
      answer += fmt::format("Content-Encoding: gzip\r\nContent-Length: {}\r\n\r\n", audio.size()) + audio;
    } else {
      const std::size_t announced = path.find("short") != std::string::npos ? audio.size() / 2 : audio.size() * 2;
      answer += fmt::format("Content-Length: {}\r\nTransfer-Encoding: chunked\r\n\r\n", announced) + chunked(audio);
    }
    send_all(c, answer);
  });
  Rig rig(audio);
  for (const char* id : {"coded", "short", "long"}) rig.url_of(id, publisher.url() + "/" + id + ".wav");
  const httplib::Headers asks_gzip{{"x-tavro-publisher-headers", b64(R"({"Accept-Encoding":"gzip"})")}};
  for (int read = 0; read < 2; ++read) {
    SCOPED_TRACE(read);
    auto coded = rig.get("coded", asks_gzip);
    ASSERT_TRUE(coded);
    EXPECT_EQ(coded->status, 502);
    EXPECT_EQ(coded->body, R"({"error":"publisher audio is content-coded"})");
    for (const char* id : {"short", "long"}) {
      SCOPED_TRACE(id);
      auto r = rig.get(id);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_TRUE(r->body == audio) << r->body.size();
      EXPECT_FALSE(r->has_header("Content-Length"));
    }
  }
  for (const char* id : {"coded", "short", "long"}) EXPECT_FALSE(rig.cached(id)) << id;
  EXPECT_TRUE(rig.jobs().empty());
  const auto heads = publisher.heads();
  ASSERT_EQ(heads.size(), 6u);
  for (const auto& head : heads) {
    EXPECT_NE(lowered(head).find("\r\naccept-encoding: identity\r\n"), std::string::npos) << head;
    EXPECT_EQ(lowered(head).find("gzip"), std::string::npos) << head;
  }
}

// Fills in flight take their room before they write: with more fills at
// once than the budget holds, the others are relayed without an entry
// (saying why), every reader gets the whole audio, and the cache ends
// within its budget.
TEST(ProxyRoute, FillsAtOnceStayWithinTheDiskBudget) {
  constexpr std::size_t kSize = 1536 * 1024;
  constexpr std::uint64_t kBudget = 4 * 1024 * 1024;  // two of them
  const std::string audio = audio_bytes(kSize);
  Gate gate;
  RawPublisher publisher([&](int c, const std::string&) {
    const std::string head = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", kSize);
    if (!send_all(c, head + audio.substr(0, 65536))) return;
    gate.wait();
    send_all(c, std::string_view(audio).substr(65536));
  });
  OpenAtEnd open_at_end{gate};
  test::LogCapture log("quillfen=info");
  Rig rig(audio);
  rig.set_policy([&](proxy::Settings& s) {
    s.read_idle_timeout_ms = 60'000;
    s.disk_budget_bytes = kBudget;
    for (int i = 0; i < 3; ++i) never_cached(s, "r" + std::to_string(i));
  });
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back("f" + std::to_string(i));
  for (int i = 0; i < 3; ++i) ids.push_back("r" + std::to_string(i));
  std::vector<Streamed> streamed(ids.size());
  std::vector<std::future<void>> readers;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    rig.url_of(ids[i], publisher.url() + "/" + ids[i] + ".mp3");
    readers.push_back(stream_get(rig, ids[i], streamed[i]));
  }
  ASSERT_TRUE(eventually([&] {
    return std::all_of(streamed.begin(), streamed.end(), [](const Streamed& s) { return s.status.load() != 0; });
  }));
  // Every answer is in flight: the parts being written fit the budget.
  const auto parts = rig.cache_files();
  EXPECT_EQ(std::count_if(parts.begin(), parts.end(), [](const std::string& f) { return f.ends_with(".part"); }), 2)
      << fmt::format("{}", fmt::join(parts, " "));
  EXPECT_LE(proxy::disk_in_use(rig.state()), kBudget + proxy::kDiskSlack);
  gate.open();
  for (auto& f : readers) f.get();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    EXPECT_EQ(streamed[i].status.load(), 200);
    EXPECT_TRUE(streamed[i].whole);
    EXPECT_EQ(streamed[i].bytes.load(), kSize);
  }
  ASSERT_TRUE(eventually([&] { return rig.jobs().size() == 2; })) << rig.jobs().size();
  std::uint64_t cached = 0;
  for (const auto& id : ids) {
    if (auto meta = proxy::read_cache_meta(rig.base(id))) cached += meta->size;
  }
  EXPECT_EQ(cached, 2 * kSize);
  EXPECT_LE(cached, kBudget);
  EXPECT_NE(log.text().find("audio relayed without storing it"), std::string::npos);
}

// An entry a phone is reading is not swept away under it (its file would
// stay on disk, unseen, while the phone holds it); once nobody reads it, it
// goes like any other.
TEST(ProxyRoute, TheSweepLeavesAnEntryBeingRead) {
  // More than the socket buffers take at once: the answer is still being
  // sent from the file while the phone pauses.
  Rig rig(audio_bytes(12 * 1024 * 1024));
  for (const char* id : {"read", "idle"}) {
    auto r = rig.get(id);
    ASSERT_TRUE(r);
    ASSERT_TRUE(eventually([&] { return rig.cached(id); })) << id;
  }
  PacedPhone phone(rig.port(), "read");
  ASSERT_TRUE(phone.read_body_to(128 * 1024));
  proxy::Settings tight = proxy::default_settings();
  tight.disk_budget_bytes = 1024 * 1024;
  tight.hold_hours = 0;
  proxy::sweep_cache(rig.state(), tight);
  EXPECT_TRUE(rig.cached("read"));
  EXPECT_FALSE(rig.cached("idle")) << "the sweep did not run";
  phone.close();
  EXPECT_TRUE(eventually([&] {
    proxy::sweep_cache(rig.state(), tight);
    return !rig.cached("read");
  }));
}

