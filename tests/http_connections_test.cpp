// The server's connections against clients that misbehave: heads that
// never end, heads too long, bodies that trickle or hide a request, and
// connections left open when it stops.
#include <gtest/gtest.h>
#include <httplib.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <pthread.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/http_server.h"
#include "platform/http_transport.h"
#include "support/eventually.h"

// Every thread-local object with a destructor registers it, at its thread's
// first touch, through this call, which allocates; glibc aborts the process
// when that fails. Counted here (only while a test asks, and only on other
// threads than the test's) before glibc's own does the work.
namespace tls_watch {
std::atomic<bool> counting{false};
std::atomic<int> registered{0};
pthread_t test_thread;
}  // namespace tls_watch

extern "C" int __cxa_thread_atexit_impl(void (*dtor)(void*), void* obj, void* dso_symbol) {
  using Real = int (*)(void (*)(void*), void*, void*);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "__cxa_thread_atexit_impl"));
  if (tls_watch::counting.load() && !pthread_equal(pthread_self(), tls_watch::test_thread)) ++tls_watch::registered;
  return real(dtor, obj, dso_symbol);
}

namespace quillfen {
namespace {

using http::Method;
using http::Request;
using http::transport::HeadLimits;
using http::transport::HeadScan;
using namespace std::chrono_literals;

// A client socket that sends exactly the bytes it is given.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // False once the server has closed its side (or reset it).
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Everything until the server closes, or what came within `limit`.
  std::string read_to_end(std::chrono::milliseconds limit = 20s) {
    std::string out = std::exchange(pending_, {});
    const auto until = std::chrono::steady_clock::now() + limit;
    while (read_some(out, until)) {
    }
    return out;
  }
  // Reads one answer with a Content-Length body; bytes of the next answer
  // that came with it are kept for the next call.
  std::string read_answer(std::chrono::milliseconds limit = 20s) {
    std::string out = std::exchange(pending_, {});
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
      auto end = out.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto cl = out.find("Content-Length: ");
        std::size_t length = cl == std::string::npos || cl > end ? 0 : std::stoul(out.substr(cl + 16));
        if (out.size() >= end + 4 + length) {
          pending_ = out.substr(end + 4 + length);
          return out.substr(0, end + 4 + length);
        }
      }
    } while (read_some(out, until));
    return out;
  }
  // Reads an answer's head; what came after it is kept for the next call.
  std::string read_head(std::chrono::milliseconds limit = 20s) {
    std::string out = std::exchange(pending_, {});
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
      if (auto end = out.find("\r\n\r\n"); end != std::string::npos) {
        pending_ = out.substr(end + 4);
        return out.substr(0, end + 4);
      }
    } while (read_some(out, until));
    return out;
  }
  // Reads until `text` has come (after what was read before); false when
  // it did not within `limit`.
  bool read_until(std::string_view text, std::chrono::milliseconds limit = 20s) {
    std::string out = std::exchange(pending_, {});
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
      if (out.find(text) != std::string::npos) return true;
    } while (read_some(out, until));
    return false;
  }
  // The server closed the connection (seen by a read).
  bool closed() const { return closed_; }
  // No more is sent; the answer can still be read.
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  // Closes with a reset instead of a close's FIN.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }
  // Nothing to read now and the connection still open.
  bool open_and_quiet() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

 private:
  // Appends what arrives before `until`; false once nothing more will.
  bool read_some(std::string& out, std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string pending_;
  bool connected_ = false;
  bool closed_ = false;
};

std::string file_content() {
  std::string s(256 * 1024, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 7 + 3) % 253);
  return s;
}

// How much of /growing's file is there; negative: its writer gave up.
std::atomic<std::int64_t> growing{0};
std::atomic<bool> growing_done{false};

// A body in chunks, decoded as far as it is well formed: its bytes, and
// whether its last chunk came (then `rest` is what follows it).
struct Dechunked {
  std::string body;
  bool ended = false;
  std::string rest;
};
Dechunked dechunk(std::string_view raw) {
  Dechunked d;
  // What follows the answer's head, when it is all there.
  if (const auto head_end = raw.find("\r\n\r\n"); raw.starts_with("HTTP/") && head_end != std::string_view::npos)
    raw.remove_prefix(head_end + 4);
  else if (raw.starts_with("HTTP/"))
    return d;
  for (;;) {
    const auto line_end = raw.find("\r\n");
    if (line_end == std::string_view::npos) return d;
    std::size_t size = 0;
    const auto [at, ec] = std::from_chars(raw.data(), raw.data() + line_end, size, 16);
    if (ec != std::errc() || at != raw.data() + line_end) return d;
    if (raw.size() < line_end + 2 + size + 2) return d;
    if (size == 0) {
      d.ended = raw.substr(line_end + 2, 2) == "\r\n";
      d.rest = raw.substr(line_end + 4);
      return d;
    }
    d.body += raw.substr(line_end + 2, size);
    raw.remove_prefix(line_end + 2 + size + 2);
  }
}

// The record of a request parked by /parked: ready once opened.
struct Gate : http::Parked {
  std::atomic<bool> open{false};
  bool ready() override { return open.load(); }
};
std::mutex gates_mu;
std::weak_ptr<Gate> last_gate;  // under gates_mu

std::shared_ptr<Gate> parked_gate() {
  std::lock_guard l(gates_mu);
  return last_gate.lock();
}

// /until-peer-goes: once `check_peer` is set, the stream asks once whether
// its peer is there and puts the answer in `peer_was_open` (1 or 0).
std::atomic<bool> check_peer{false};
std::atomic<int> peer_was_open{-1};

// `finished` set: a body of no known length, sent in chunks as the file
// grows until it says its writer is done.
http::Response file_answer(const std::string& content, std::uint64_t offset, std::uint64_t length,
                           std::function<std::optional<std::uint64_t>()> written,
                           std::function<bool()> finished = {}) {
  char path[] = "/tmp/quillfen-file-body-XXXXXX";
  const int fd = ::mkstemp(path);
  [[maybe_unused]] auto n = ::write(fd, content.data(), content.size());
  ::unlink(path);
  http::Response res;
  res.content_type = "application/octet-stream";
  auto file = std::make_shared<http::FileBody>(fd, offset, length);
  file->written = std::move(written);
  res.file = file;
  // Never read over a connection: the server sends the file itself.
  if (finished) {
    file->chunked = true;
    file->finished = std::move(finished);
    res.chunked = [](http::BodySink& sink) { sink.failed = true; };
    return res;
  }
  res.sized_length = length;
  res.sized = [](std::uint64_t, std::uint64_t, http::BodySink&) { return false; };
  return res;
}

struct Running {
  explicit Running(http::ServerOptions options = {}) : server(router(), with_long_field(options)) {
    server.bind("127.0.0.1:0");
    server.start();
  }
  static http::ServerOptions with_long_field(http::ServerOptions options) {
    options.long_header_fields = {"x-long"};
    return options;
  }
  static http::Router router() {
    http::Router r;
    r.get("/ping", [](Request& req) { return http::text(200, "pong " + std::to_string(req.headers().size())); });
    r.post("/echo", [](Request& req) { return http::text(200, req.body()); });
    // A guard decided from the head, as the CSRF guard is.
    r.post("/guarded", [](Request& req) { return http::text(200, req.body()); },
           {[](Request& req, const http::Next& next) {
             if (!req.header("X-Token")) return http::text(403, "no token");
             return next(req);
           }});
    // A body of 300,000 bytes written as it is asked for.
    r.get("/sized", [](Request&) {
      http::Response res;
      res.content_type = "application/octet-stream";
      res.sized_length = 300'000;
      res.sized = [](std::uint64_t offset, std::uint64_t length, http::BodySink& sink) {
        const std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(length, 10'000)),
                                static_cast<char>('a' + offset % 26));
        return sink.write(piece);
      };
      return res;
    });
    r.post("/size", [](Request& req) { return http::text(200, std::to_string(req.body().size())); });
    r.get("/host", [](Request& req) { return http::text(200, req.header("Host").value_or("(none)")); });
    // Faults where the server's own threads meet them: in the writer of an
    // answer (a pool thread), and in what the head reader asks of a file
    // body or of a parked request.
    r.get("/throws-while-writing", [](Request&) {
      http::Response res;
      res.content_type = "text/plain";
      res.chunked = [](http::BodySink& sink) {
        sink.write("first");
        throw std::bad_alloc();
      };
      return res;
    });
    r.get("/file-throws", [](Request&) {
      static const std::string content = file_content();
      return file_answer(content, 0, content.size(), []() -> std::optional<std::uint64_t> { throw std::bad_alloc(); });
    });
    r.get("/park-throws", [](Request& req) {
      struct Throws : http::Parked {
        bool ready() override { throw std::bad_alloc(); }
      };
      if (!http::parked_request(req)) http::park_request(req, std::make_shared<Throws>());
      return http::text(200, "resumed");
    });
    r.get("/parked", [](Request& req) {
      if (auto record = http::parked_request(req))
        return http::text(200, record->peer_half_closed() ? "resumed, peer half-closed" : "resumed");
      auto gate = std::make_shared<Gate>();
      {
        std::lock_guard l(gates_mu);
        last_gate = gate;
      }
      http::park_request(req, gate);
      return http::text(500, "never sent");
    });
    r.get("/until-peer-goes", [](Request&) {
      http::Response res;
      res.content_type = "text/event-stream";
      res.chunked = [](http::BodySink& sink) {
        if (!sink.write(": open\n\n")) return;
        while (!check_peer) std::this_thread::sleep_for(5ms);
        peer_was_open = sink.peer_open && sink.peer_open() ? 1 : 0;
      };
      return res;
    });
    r.get("/long", [](Request& req) { return http::text(200, std::to_string(req.header("X-Long").value_or("").size())); });
    // Bytes 3.. of a file of 256 KiB, sent by the server from the file.
    r.get("/file", [](Request&) {
      static const std::string content = file_content();
      return file_answer(content, 3, content.size() - 3, {});
    });
    // A file still being written: its bytes come as `growing` says.
    r.get("/growing", [](Request&) {
      static const std::string content = file_content();
      return file_answer(content, 0, content.size(), [] { return growing.load() < 0 ? std::nullopt : std::optional<std::uint64_t>(growing.load()); });
    });
    // The same of no known length: in chunks, until `growing_done`.
    r.get("/growing-chunked", [](Request&) {
      static const std::string content = file_content();
      return file_answer(
          content, 0, 0, [] { return growing.load() < 0 ? std::nullopt : std::optional<std::uint64_t>(growing.load()); },
          [] { return growing_done.load(); });
    });
    r.get("/stream", [](Request&) {
      http::Response res;
      res.content_type = "text/event-stream";
      res.chunked = [](http::BodySink& sink) {
        if (!sink.write(": open\n\n")) return;
        while (!sink.stop.stop_requested()) std::this_thread::sleep_for(5ms);
      };
      return res;
    });
    return r;
  }
  int port() const { return server.port(); }
  http::Server server;
};

std::string head_with_lines(std::size_t lines, std::size_t line_length = 10) {
  std::string head = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (std::size_t i = 1; i < lines; ++i)
    head += "X-" + std::to_string(i) + ": " + std::string(line_length, 'v') + "\r\n";
  return head + "\r\n";
}

constexpr std::string_view k431Body = R"({"error":"request header fields too large"})";

// Keeps every slow client sending `byte` a tenth of a second apart until
// each is closed, without an answer or with one ending in `answer_end`: a
// byte at a time does not keep a request alive past its deadline.
void trickle_until_closed(std::vector<std::unique_ptr<RawClient>>& slow, const char* byte,
                          std::string_view answer_end = {}) {
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (auto& client : slow) client->send(byte);
      std::this_thread::sleep_for(100ms);
    }
  });
  for (auto& client : slow) {
    const std::string got = client->read_to_end();
    if (answer_end.empty()) {
      EXPECT_EQ(got, "");  // closed without an answer
    } else {
      EXPECT_TRUE(got.ends_with(answer_end)) << got;
    }
    EXPECT_TRUE(client->closed());
  }
  done = true;
  trickle.join();
}

}  // namespace

TEST(ServerConnections, HeadsOverTheLimitsGet431AndAClose) {
  Running s;
  struct Case {
    std::string name;
    std::string head;
    bool refused;
  };
  // Long lines stay under the library's own 8,192 bytes per line.
  std::string long_lines = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 9; ++i) long_lines += "X-Long-" + std::to_string(i) + ": " + std::string(7600, 'a') + "\r\n";
  long_lines += "\r\n";
  const Case cases[] = {
      {"100 header lines", head_with_lines(100), false},
      {"101 header lines", head_with_lines(101), true},
      {"65 KiB in long lines", long_lines, true},
      {"200,000 header lines", head_with_lines(200'000), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(s.port());
    ASSERT_TRUE(client.connected());
    client.send(c.head);  // the server may stop reading part-way
    if (c.refused) {
      const std::string got = client.read_to_end();
      EXPECT_TRUE(got.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << got.substr(0, 200);
      EXPECT_TRUE(got.ends_with(k431Body)) << got.substr(0, 200);
      EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos);
      EXPECT_TRUE(client.closed());
    } else {
      const std::string got = client.read_answer();
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
      // Every line reached the handler (the library adds four of its own).
      EXPECT_TRUE(got.ends_with("pong 104")) << got;
    }
  }
  // The server answers as before.
  httplib::Client c("127.0.0.1", s.port());
  auto r = c.Get("/ping");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(ServerConnections, SlowHeadsHoldNoThreadAndAreClosedAtTheirDeadline) {
  http::ServerOptions options;
  options.threads = 2;
  // Long beside one local GET, so the heads are still arriving while it is
  // answered even on a loaded machine.
  options.head_timeout = 4s;
  Running s(options);
  // More slow clients than threads, each still sending.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 6; ++i) {
    slow.push_back(std::make_unique<RawClient>(s.port()));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->send("GET /ping HTTP/1.1\r\n");
  }
  // Answered while every slow head is still arriving.
  {
    httplib::Client c("127.0.0.1", s.port());
    c.set_read_timeout(20, 0);
    auto r = c.Get("/ping");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  for (auto& client : slow) EXPECT_TRUE(client->open_and_quiet());
  // A byte at a time does not keep a head alive past its deadline.
  trickle_until_closed(slow, "X");
}

TEST(ServerConnections, KeptAliveConnectionsServeInTurnAndThenMeetTheDeadline) {
  http::ServerOptions options;
  options.head_timeout = 3s;  // room for a loaded machine between the two answers
  Running s(options);
  RawClient client(s.port());
  ASSERT_TRUE(client.connected());
  // Two requests in one write, the second with a body.
  ASSERT_TRUE(client.send("GET /ping HTTP/1.1\r\nHost: a\r\n\r\n"
                          "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello"));
  std::string first = client.read_answer();
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK")) << first;
  EXPECT_TRUE(first.ends_with("pong 5")) << first;
  std::string second = client.read_answer();
  EXPECT_TRUE(second.ends_with("hello")) << second;
  // A third head begun after the answer but never finished.
  ASSERT_TRUE(client.send("GET /ping HTTP/1.1\r\nHost: a\r\n"));
  EXPECT_EQ(client.read_to_end(), "");
  EXPECT_TRUE(client.closed());
}

TEST(ServerConnections, StopClosesIdleConnectionsAndStreamsAtOnce) {
  http::ServerOptions options;
  // Long enough that waiting them out could not pass the bound below.
  options.keep_alive_timeout = std::chrono::seconds(120);
  options.read_timeout = std::chrono::seconds(120);
  options.head_timeout = std::chrono::seconds(120);
  auto s = std::make_unique<Running>(options);
  std::vector<std::unique_ptr<RawClient>> idle, streams, half;
  for (int i = 0; i < 5; ++i) {
    idle.push_back(std::make_unique<RawClient>(s->port()));
    idle.back()->send("GET /ping HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(idle.back()->read_answer().ends_with("pong 5"));
    streams.push_back(std::make_unique<RawClient>(s->port()));
    streams.back()->send("GET /stream HTTP/1.1\r\nHost: a\r\n\r\n");
    half.push_back(std::make_unique<RawClient>(s->port()));
    half.back()->send("GET /ping HTTP/1.1\r\n");
  }
  for (auto& st : streams) {
    // Each stream has begun: its first chunk arrived.
    std::string got;
    for (int i = 0; i < 200 && got.find(": open") == std::string::npos; ++i) got += st->read_to_end(100ms);
    ASSERT_NE(got.find(": open"), std::string::npos);
  }
  auto stopped = std::async(std::launch::async, [&] { s->server.stop(); });
  ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
  for (auto* group : {&idle, &streams, &half}) {
    for (auto& client : *group) {
      client->read_to_end(5s);
      EXPECT_TRUE(client->closed());
    }
  }
}

TEST(ServerConnections, AmbiguousHeadsGet400AndAClose) {
  Running s;
  const std::pair<const char*, std::string> cases[] = {
      // A bad request line, then a good request in the same head: the
      // second must not be served.
      {"smuggled after a bad request line", "get /x HTTP/1.1\r\nHost: a\r\n\r\nGET /ping HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"differing lengths", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 30\r\n\r\nx"},
      {"chunked and a length",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n"},
      {"obs-fold", "GET /ping HTTP/1.1\r\nHost: a\r\nX-A: 1\r\n 2\r\n\r\n"},
      {"no colon", "GET /ping HTTP/1.1\r\nHost: a\r\nnocolon\r\n\r\n"},
      {"no Host", "GET /ping HTTP/1.1\r\n\r\nGET /ping HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"bare line feeds", "GET /ping HTTP/1.1\nHost: a\n\n"},
      {"a bare CR in a value", "POST /echo HTTP/1.1\r\nHost: a\r\nX: a\rContent-Length: 5\r\n\r\nhello"},
      {"a chunked body with a bad size", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      // Only the fields the server names may pass the library's line limit.
      {"a long line of another field",
       "GET /ping HTTP/1.1\r\nHost: a\r\nX-Other: " + std::string(9000, 'v') + "\r\n\r\nGET /ping HTTP/1.1\r\nHost: a\r\n\r\n"},
  };
  for (const auto& [name, head] : cases) {
    SCOPED_TRACE(name);
    RawClient client(s.port());
    ASSERT_TRUE(client.connected());
    client.send(head);
    const std::string got = client.read_to_end();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
    // One answer, and the connection closed after it.
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << got;
    EXPECT_EQ(got.find("pong"), std::string::npos) << got;
    EXPECT_TRUE(client.closed());
  }
}

TEST(ServerConnections, AbsoluteTargetsNameTheHostAndLongLinesReachTheHandler) {
  Running s;
  struct Case {
    const char* name;
    std::string head;
    std::string body;
  };
  const Case cases[] = {
      {"absolute form", "GET http://other.example:81/host HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "other.example:81"},
      {"absolute form with a query", "GET http://b.example/host?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", "b.example"},
      {"origin form", "GET /host HTTP/1.1\r\nHost: a\r\n\r\n", "a"},
      // Over the library's 8,192 bytes per line, within the head's limit.
      {"a 16,000-byte header", "GET /long HTTP/1.1\r\nHost: a\r\nX-Long: " + std::string(16000, 'v') + "\r\n\r\n", "16000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(s.port());
    client.send(c.head);
    const std::string got = client.read_answer();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 300);
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.body)) << got.substr(0, 300);
  }
}

TEST(ServerConnections, FileBodiesAreSentWholeAndTheConnectionServesOn) {
  Running s;
  const std::string content = file_content();
  RawClient client(s.port());
  ASSERT_TRUE(client.send("GET /file HTTP/1.1\r\nHost: a\r\n\r\nGET /ping HTTP/1.1\r\nHost: a\r\n\r\n"));
  const std::string first = client.read_answer();
  ASSERT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first.substr(0, 300);
  EXPECT_NE(first.find("Content-Length: " + std::to_string(content.size() - 3) + "\r\n"), std::string::npos);
  EXPECT_TRUE(first.ends_with("\r\n\r\n" + content.substr(3)));
  EXPECT_TRUE(client.read_answer().ends_with("pong 5"));
  // HEAD gets the head only, and the connection stays usable.
  ASSERT_TRUE(client.send("HEAD /file HTTP/1.1\r\nHost: a\r\n\r\nGET /ping HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string head_and_next = client.read_to_end(3s);
  EXPECT_TRUE(head_and_next.starts_with("HTTP/1.1 200 OK\r\n")) << head_and_next.substr(0, 300);
  EXPECT_TRUE(head_and_next.ends_with("pong 5")) << head_and_next.substr(0, 300);
}

// `n` clients, each having sent `request`.
std::vector<std::unique_ptr<RawClient>> readers_of(int port, std::string_view request, int n) {
  std::vector<std::unique_ptr<RawClient>> readers;
  for (int i = 0; i < n; ++i) {
    readers.push_back(std::make_unique<RawClient>(port));
    readers.back()->send(request);
  }
  return readers;
}

TEST(ServerConnections, AGrowingFileIsFollowedWithoutAThreadAndCutWhenItsWriterGivesUp) {
  http::ServerOptions options;
  options.threads = 2;
  Running s(options);
  const std::string content = file_content();
  for (const bool gives_up : {false, true}) {
    SCOPED_TRACE(gives_up ? "writer gives up" : "writer finishes");
    growing = 1000;
    growing_done = false;
    // More readers than threads, each waiting for bytes not written yet.
    auto readers = readers_of(s.port(), "GET /growing HTTP/1.1\r\nHost: a\r\n\r\n", 6);
    for (auto& r : readers) {
      std::string got;
      for (int i = 0; i < 200 && got.size() < 1000; ++i) got += r->read_to_end(100ms);
      const auto end = got.find("\r\n\r\n");
      ASSERT_NE(end, std::string::npos);
      EXPECT_EQ(got.substr(end + 4), content.substr(0, 1000));
    }
    // The two threads are free for others meanwhile.
    httplib::Client c("127.0.0.1", s.port());
    auto pong = c.Get("/ping");
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->status, 200);
    growing = gives_up ? -1 : static_cast<std::int64_t>(content.size());
    for (auto& r : readers) {
      const std::string rest = r->read_to_end(20s);
      EXPECT_EQ(rest, gives_up ? "" : content.substr(1000));
      if (gives_up) {
        EXPECT_TRUE(r->closed());
      }
    }
  }
}

// The same for a body of no known length: each reader gets the file in
// chunks as it grows, the last chunk once its writer is done (and the
// connection serves on), or a cut with no last chunk when it gives up.
TEST(ServerConnections, AGrowingFileOfNoKnownLengthGoesOutInChunksWithoutAThread) {
  http::ServerOptions options;
  options.threads = 2;
  Running s(options);
  const std::string content = file_content();
  for (const bool gives_up : {false, true}) {
    SCOPED_TRACE(gives_up ? "writer gives up" : "writer finishes");
    growing = 1000;
    growing_done = false;
    auto readers = readers_of(s.port(), "GET /growing-chunked HTTP/1.1\r\nHost: a\r\n\r\n", 6);
    std::vector<std::string> got(readers.size());
    for (std::size_t i = 0; i < readers.size(); ++i) {
      for (int n = 0; n < 200 && dechunk(got[i]).body.size() < 1000; ++n)
        got[i] += readers[i]->read_to_end(100ms);
      const auto end = got[i].find("\r\n\r\n");
      ASSERT_NE(end, std::string::npos);
      EXPECT_NE(got[i].substr(0, end).find("Transfer-Encoding: chunked"), std::string::npos) << got[i].substr(0, end);
      EXPECT_EQ(got[i].substr(0, end).find("Content-Length"), std::string::npos);
      EXPECT_EQ(dechunk(got[i]).body, content.substr(0, 1000));
    }
    httplib::Client c("127.0.0.1", s.port());
    auto pong = c.Get("/ping");
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->status, 200);
    if (gives_up) {
      growing = -1;
    } else {
      growing = 100'000;  // grows once more, then is done at its end
      std::this_thread::sleep_for(50ms);
      growing = static_cast<std::int64_t>(content.size());
      growing_done = true;
    }
    for (std::size_t i = 0; i < readers.size(); ++i) {
      auto& r = *readers[i];
      if (gives_up) {
        got[i] += r.read_to_end(20s);
        const Dechunked d = dechunk(got[i]);
        EXPECT_FALSE(d.ended);
        EXPECT_EQ(d.body, content.substr(0, 1000));
        EXPECT_TRUE(r.closed());
        continue;
      }
      for (int n = 0; n < 400 && !dechunk(got[i]).ended; ++n)
        got[i] += r.read_to_end(50ms);
      const Dechunked d = dechunk(got[i]);
      EXPECT_TRUE(d.ended);
      EXPECT_TRUE(d.body == content) << d.body.size();
      EXPECT_EQ(d.rest, "");
      ASSERT_TRUE(r.send("GET /ping HTTP/1.1\r\nHost: a\r\n\r\n"));
      EXPECT_TRUE(r.read_answer().ends_with("pong 5"));
    }
  }
}

TEST(ServerConnections, ThePoolGrowsWithDemandAndShrinksWhenIdle) {
  http::ServerOptions options;
  options.threads = 16;
  options.idle_thread_end = 200ms;
  http::Router r;
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  r.get("/hold", [&](Request&) {
    std::unique_lock l(m);
    ++inside;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    return http::text(200, "held");
  });
  http::Server server(std::move(r), options);
  server.bind("127.0.0.1:0");
  server.start();
  std::vector<std::future<int>> held;
  for (int i = 0; i < 12; ++i) {
    held.push_back(std::async(std::launch::async, [&] {
      httplib::Client c("127.0.0.1", server.port());
      c.set_read_timeout(60, 0);
      auto res = c.Get("/hold");
      return res ? res->status : 0;
    }));
  }
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return inside == 12; })) << inside;
  }
  EXPECT_GE(server.pool_threads(), 12u);
  EXPECT_LE(server.pool_threads(), 16u);
  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  for (auto& f : held) EXPECT_EQ(f.get(), 200);
  // Idle threads end, down to the few kept warm.
  for (int i = 0; i < 300 && server.pool_threads() > 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_LE(server.pool_threads(), 2u);
  server.stop();
}

// Everything the server sends until it closes, or until a last request
// marked "Connection: close" is answered.
std::size_t answers_in(const std::string& got) {
  std::size_t n = 0;
  for (std::size_t at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) ++n;
  return n;
}

TEST(ServerBodies, ABodyIsNeverReadAsTheNextRequestWhateverTheMethod) {
  Running s;
  // A body that is a whole request of its own.
  const std::string hidden = "GET /host HTTP/1.1\r\nHost: hidden\r\n\r\n";
  const std::string chunked_hidden = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", hidden.size(), hidden);
  const std::string last = "GET /host HTTP/1.1\r\nHost: last\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string name;
    std::string head;  // its framing names the body
    std::string body;
  };
  const auto with_length = [&](std::string_view method) {
    return fmt::format("{} /ping HTTP/1.1\r\nHost: a\r\nContent-Length: {}\r\n\r\n", method, hidden.size());
  };
  const Case cases[] = {
      {"GET", with_length("GET"), hidden},
      {"HEAD", with_length("HEAD"), hidden},
      {"OPTIONS", with_length("OPTIONS"), hidden},
      {"DELETE (not routed)", with_length("DELETE"), hidden},
      {"chunked GET", "GET /ping HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", chunked_hidden},
  };
  for (const auto& c : cases) {
    // With the body in the head's write, the next request after it is
    // served; with the body late, the answer comes before it, and the
    // connection closes. Either way the hidden request is never answered.
    for (const bool late : {false, true}) {
      SCOPED_TRACE(c.name + (late ? ", body late" : ", body with the head"));
      RawClient client(s.port());
      ASSERT_TRUE(client.connected());
      std::string got;
      if (late) {
        ASSERT_TRUE(client.send(c.head));
        got = client.read_head();
        EXPECT_TRUE(got.starts_with("HTTP/1.1 ")) << got;
        client.send(c.body + last);
      } else {
        ASSERT_TRUE(client.send(c.head + c.body + last));
      }
      got += client.read_to_end();
      EXPECT_EQ(got.find("hidden"), std::string::npos) << got;
      EXPECT_EQ(answers_in(got), late ? 1u : 2u) << got;
      if (late) {
        EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
      } else {
        EXPECT_TRUE(got.ends_with("last")) << got;
      }
      EXPECT_TRUE(client.closed());
    }
  }
}

TEST(ServerBodies, RefusalsFromTheHeadAreAnsweredAtOnceAndClose) {
  http::ServerOptions options;
  options.body_limit = 1000;
  Running s(options);
  struct Case {
    std::string name;
    std::string head;
    std::string status_line;
  };
  const Case cases[] = {
      {"a guard", "POST /guarded HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n", "HTTP/1.1 403 Forbidden\r\n"},
      {"no route", "POST /nothing HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
      {"a method the path lacks", "PUT /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\n"},
      {"over the body limit", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\n"},
      {"a chunked body, refused", "POST /guarded HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 403 Forbidden\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(s.port());
    ASSERT_TRUE(client.connected());
    // One byte of the body, then nothing: the answer does not wait for it.
    ASSERT_TRUE(client.send(c.head + "x"));
    const std::string got = client.read_to_end();
    EXPECT_TRUE(got.starts_with(c.status_line)) << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
    EXPECT_EQ(answers_in(got), 1u) << got;
    EXPECT_TRUE(client.closed());
  }
}

TEST(ServerBodies, BodiesThatComeLateAreGatheredAndServedWhole) {
  Running s;
  struct Case {
    std::string name;
    std::string head;
    std::vector<std::string> pieces;
    std::string echoed;
  };
  const Case cases[] = {
      {"a length", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\n", {"hel", "lo w", "orld"},
       "hello world"},
      {"chunked", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
       {"5\r\nhel", "lo\r\n6\r\n worl", "d\r\n0\r\n", "\r\n"}, "hello world"},
      {"past the guard", "POST /guarded HTTP/1.1\r\nHost: a\r\nX-Token: t\r\nContent-Length: 5\r\n\r\n", {"ab", "cde"},
       "abcde"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(s.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(c.head));
    for (const auto& piece : c.pieces) {
      std::this_thread::sleep_for(30ms);
      ASSERT_TRUE(client.send(piece));
    }
    const std::string first = client.read_answer();
    EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
    EXPECT_TRUE(first.ends_with(c.echoed)) << first;
    // The connection serves on after a gathered body.
    ASSERT_TRUE(client.send("GET /ping HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_TRUE(client.read_answer().ends_with("pong 5"));
  }
  // A client that waits for 100 Continue gets it once, then the answer.
  RawClient client(s.port());
  ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  std::string interim;
  for (int i = 0; i < 200 && interim.find("\r\n\r\n") == std::string::npos; ++i) interim += client.read_answer(100ms);
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.send("hello"));
  const std::string got = client.read_answer();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_TRUE(got.ends_with("hello")) << got;
}

TEST(ServerBodies, SlowBodiesHoldNoThreadAndAreClosedAtTheirDeadline) {
  http::ServerOptions options;
  options.threads = 2;
  // Long beside the requests below, so the bodies are still arriving while
  // they are answered even on a loaded machine.
  options.body_timeout = 4s;
  Running s(options);
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<RawClient>(s.port()));
    ASSERT_TRUE(slow.back()->connected());
    ASSERT_TRUE(slow.back()->send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\nx"));
  }
  // Answered, and refused from the head, while every slow body still
  // arrives.
  {
    httplib::Client c("127.0.0.1", s.port());
    c.set_read_timeout(20, 0);
    auto r = c.Get("/ping");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    auto refused = c.Post("/guarded", "body", "text/plain");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
  }
  for (auto& client : slow) EXPECT_TRUE(client->open_and_quiet());
  // A byte at a time does not keep a body alive past its deadline; the
  // client is told.
  trickle_until_closed(slow, "x", "\r\n\r\nFailed to buffer the request body: the body did not arrive in time");
}

TEST(ServerBodies, AClientThatHalfClosesGetsTheWholeBody) {
  Running s;
  for (const char* path : {"/sized", "/file"}) {
    SCOPED_TRACE(path);
    RawClient client(s.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(fmt::format("GET {} HTTP/1.1\r\nHost: a\r\n\r\n", path)));
    client.shutdown_write();
    const std::string got = client.read_to_end();
    const auto end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got.substr(0, 200);
    const std::size_t expected = std::string_view(path) == "/sized" ? 300'000 : 256 * 1024 - 3;
    EXPECT_NE(got.find(fmt::format("Content-Length: {}\r\n", expected)), std::string::npos) << got.substr(0, end);
    EXPECT_EQ(got.size() - end - 4, expected);
  }
}

// A chunked body of `size` bytes in chunks of `chunk` bytes, each size
// line carrying an extension of `extension` bytes.
std::string chunked_body(std::size_t size, std::size_t chunk, std::size_t extension) {
  std::string out;
  for (std::size_t done = 0; done < size; done += chunk) {
    const std::size_t n = std::min(chunk, size - done);
    out += fmt::format("{:x};{}\r\n", n, std::string(extension, 'e'));
    out.append(n, 'x');
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(ServerBodies, RefusedBodiesAreAnsweredThroughTheLayersAndClose) {
  http::ServerOptions options;
  options.body_limit = 1000;
  // Long beside the moments below, so that only the late body meets it.
  options.body_timeout = 2s;
  http::Router r;
  r.post("/size", [](Request& req) { return http::text(200, std::to_string(req.body().size())); });
  // What every answer of the server carries, as the security headers do.
  r.layer([](Request& req, const http::Next& next) {
    auto res = next(req);
    res.set_header("X-Stamp", "layered");
    return res;
  });
  http::Server server(std::move(r), options);
  server.bind("127.0.0.1:0");
  server.start();
  const std::string chunked = "POST /size HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string sized = "POST /size HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n";
  struct Case {
    std::string name;
    std::string head, body;
    bool half_close;
    std::string status_line, text;
  };
  const Case cases[] = {
      {"a chunked body over the limit", chunked, "7d0\r\n" + std::string(2000, 'x') + "\r\n0\r\n\r\n", false,
       "HTTP/1.1 413 Payload Too Large\r\n", "length limit exceeded"},
      // 20 bytes of body in 80 KB of framing: the wire limit is the body
      // limit and as much again.
      {"framing past the wire limit", chunked, chunked_body(20, 1, 4000), false, "HTTP/1.1 413 Payload Too Large\r\n",
       "length limit exceeded"},
      {"a bad chunk-size line", chunked, "zz\r\n", false, "HTTP/1.1 400 Bad Request\r\n", "invalid chunked encoding"},
      {"a body cut short", sized, "abcdef", true, "HTTP/1.1 400 Bad Request\r\n",
       "the connection closed before the body ended"},
      {"a body that misses its deadline", sized, "abcdef", false, "HTTP/1.1 400 Bad Request\r\n",
       "the body did not arrive in time"},
  };
  for (const auto& c : cases) {
    // With the head, the body meets the thread that read the head; late,
    // the head reader.
    for (const bool late : {false, true}) {
      SCOPED_TRACE(c.name + (late ? ", body late" : ", body with the head"));
      RawClient client(server.port());
      ASSERT_TRUE(client.connected());
      if (late) {
        ASSERT_TRUE(client.send(c.head));
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(client.open_and_quiet());  // waiting for the body
        client.send(c.body);
      } else {
        ASSERT_TRUE(client.send(c.head + c.body));
      }
      if (c.half_close) client.shutdown_write();
      const std::string got = client.read_to_end();
      EXPECT_TRUE(got.starts_with(c.status_line)) << got;
      EXPECT_NE(got.find("X-Stamp: layered\r\n"), std::string::npos) << got;
      EXPECT_NE(got.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << got;
      EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
      EXPECT_TRUE(got.ends_with("\r\n\r\nFailed to buffer the request body: " + c.text)) << got;
      EXPECT_EQ(answers_in(got), 1u) << got;
      EXPECT_TRUE(client.closed());
    }
  }
}

TEST(ServerBodies, BodiesOfTheLimitFitInTheChunkingsClientsUse) {
  Running s;
  for (const std::size_t chunk : {4096u, 256u}) {
    SCOPED_TRACE(chunk);
    RawClient client(s.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("POST /size HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" +
                            chunked_body(http::kDefaultBodyLimit, chunk, 5)));
    const std::string got = client.read_answer();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n2097152")) << got;
  }
}

TEST(ServerBodies, BodiesBeyondTheBudgetWaitTheirTurnAndGetTheirWholeDeadline) {
  {
    http::ServerOptions options;
    options.threads = 2;
    options.body_budget = 250'000;
    options.body_timeout = 1s;
    Running s(options);
    // The first holds 200,000 bytes of room (more than a small body, which
    // would have a room of its own) and sends no more; the second, whole in
    // the kernel (beyond what comes with its head), waits for room, holding
    // no thread. It is chunked, so that its room is its wire limit.
    RawClient holder(s.port()), next(s.port());
    ASSERT_TRUE(holder.send("POST /size HTTP/1.1\r\nHost: a\r\nContent-Length: 200000\r\n\r\nxx"));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(next.send("POST /size HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n13880\r\n" +
                          std::string(80'000, 'y') + "\r\n0\r\n\r\n"));
    {
      httplib::Client c("127.0.0.1", s.port());
      c.set_read_timeout(20, 0);
      auto r = c.Get("/ping");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
    }
    EXPECT_TRUE(next.open_and_quiet());
    // The holder's deadline ends it; only then is the second read, and its
    // own deadline runs from there: it has waited past it, and is served.
    EXPECT_TRUE(holder.read_to_end().ends_with("Failed to buffer the request body: the body did not arrive in time"));
    const std::string got = next.read_answer();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n80000")) << got;
  }
  {
    // Room for one body of the limit at a time: sixteen at once are each
    // read in turn and answered.
    http::ServerOptions options;
    options.body_budget = 3 * 1024 * 1024;
    Running s(options);
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < 16; ++i) {
      answers.push_back(std::async(std::launch::async, [&] {
        httplib::Client c("127.0.0.1", s.port());
        c.set_read_timeout(60, 0);
        c.set_write_timeout(60, 0);
        auto r = c.Post("/size", std::string(http::kDefaultBodyLimit, 'z'), "application/json");
        return r ? std::to_string(r->status) + " " + r->body : std::string("(failed)");
      }));
    }
    for (auto& a : answers) EXPECT_EQ(a.get(), "200 2097152");
  }
}

TEST(ServerConnections, AnExceptionClosesItsConnectionAndTheServerGoesOn) {
  http::ServerOptions options;
  // One pool thread: what a failed answer left on it must not reach the next.
  options.threads = 1;
  Running s(options);
  for (const char* path : {"/throws-while-writing", "/file-throws", "/park-throws"}) {
    SCOPED_TRACE(path);
    RawClient client(s.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(fmt::format("GET {} HTTP/1.1\r\nHost: a\r\n\r\n", path)));
    const std::string got = client.read_to_end();
    EXPECT_EQ(got.find("resumed"), std::string::npos) << got;
    EXPECT_TRUE(client.closed());
    httplib::Client c("127.0.0.1", s.port());
    c.set_read_timeout(20, 0);
    auto ping = c.Get("/ping");
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->status, 200);
    auto file = c.Get("/file");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->body.size(), 256u * 1024 - 3);
  }
}

TEST(ServerConnections, AParkedRequestIsWatchedForItsPeer) {
  Running s;
  const auto park = [&](RawClient& client) {
    {
      std::lock_guard l(gates_mu);
      last_gate.reset();
    }
    EXPECT_TRUE(client.send("GET /parked HTTP/1.1\r\nHost: a\r\n\r\n"));
    std::shared_ptr<Gate> gate;
    EXPECT_TRUE(test::eventually([&] { return (gate = parked_gate()) != nullptr; }));
    return gate;
  };
  {
    // A half-close is marked on the record; the request stays parked and
    // its peer still gets the whole answer.
    RawClient client(s.port());
    auto gate = park(client);
    ASSERT_TRUE(gate);
    client.shutdown_write();
    EXPECT_TRUE(test::eventually([&] { return gate->peer_half_closed(); }));
    gate->open = true;
    const std::string got = client.read_to_end();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\nresumed, peer half-closed")) << got;
  }
  {
    // A reset drops the connection, and its record with it.
    RawClient client(s.port());
    std::weak_ptr<Gate> gate = park(client);
    ASSERT_FALSE(gate.expired());
    client.reset();
    EXPECT_TRUE(test::eventually([&] { return gate.expired(); }));
  }
  {
    // Bytes a parked peer sends ahead stay for after its answer.
    RawClient client(s.port());
    auto gate = park(client);
    ASSERT_TRUE(gate);
    ASSERT_TRUE(client.send("GET /ping HTTP/1.1\r\nHost: a\r\n\r\n"));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(gate->peer_half_closed());
    gate->open = true;
    EXPECT_TRUE(client.read_answer().ends_with("\r\n\r\nresumed"));
    const std::string next = client.read_answer();
    EXPECT_TRUE(next.starts_with("HTTP/1.1 200 OK\r\n")) << next;
    EXPECT_NE(next.find("\r\n\r\npong "), std::string::npos) << next;
  }
}

TEST(ServerConnections, AStreamSeesAResetPeerGoneAtTheFirstLook) {
  Running s;
  check_peer = false;
  peer_was_open = -1;
  RawClient client(s.port());
  ASSERT_TRUE(client.send("GET /until-peer-goes HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_TRUE(client.read_head().starts_with("HTTP/1.1 200 OK\r\n"));
  // The route's first chunk is read before the reset, so that the reset
  // cannot come before the route has written anything.
  EXPECT_TRUE(client.read_until(": open\n\n"));
  client.reset();
  check_peer = true;
  EXPECT_TRUE(test::eventually([] { return peer_was_open.load() >= 0; }));
  EXPECT_EQ(peer_was_open.load(), 0);
}

TEST(ServerConnections, StopCutsRequestsStillInProgressAtItsBound) {
  http::ServerOptions options;
  // Without the cut, a write to a client that reads nothing would wait
  // this long.
  options.write_timeout = 120s;
  http::Router r;
  std::atomic<bool> write_failed{false};
  r.get("/flood", [&](Request&) {
    http::Response res;
    res.content_type = "text/plain";
    // Ignores the stop: only a failed write ends it.
    res.chunked = [&](http::BodySink& sink) {
      const std::string piece(64 * 1024, 'f');
      while (sink.write(piece)) {
      }
      write_failed = true;
    };
    return res;
  });
  http::Server server(std::move(r), options);
  server.bind("127.0.0.1:0");
  server.start();
  RawClient reader_that_never_reads(server.port());
  ASSERT_TRUE(reader_that_never_reads.send("GET /flood HTTP/1.1\r\nHost: a\r\n\r\n"));
  // Until the socket's buffers are full.
  std::this_thread::sleep_for(300ms);
  auto stopped = std::async(std::launch::async, [&] { server.stop(std::chrono::steady_clock::now() + 200ms); });
  ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(write_failed);
}

TEST(ServerConnections, AThreadThatCannotStartIsARefusalNotACrash) {
  std::atomic<int> starts_left{0};
  http::ServerOptions options;
  options.threads = 8;
  options.thread_start = [&](std::function<void()> fn) {
    if (starts_left.fetch_sub(1) <= 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return threads::SizedThread(threads::kWorkStack, std::move(fn));
  };
  http::Router r;
  std::mutex m;
  std::condition_variable cv;
  bool holding = false, release = false;
  r.get("/ping", [](Request&) { return http::text(200, "pong"); });
  r.get("/hold", [&](Request&) {
    std::unique_lock l(m);
    holding = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    return http::text(200, "held");
  });
  http::Server server(std::move(r), options);
  server.bind("127.0.0.1:0");
  server.start();
  {
    // No thread at all: the connection is closed unanswered.
    RawClient client(server.port());
    ASSERT_TRUE(client.send("GET /ping HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(client.read_to_end(), "");
    EXPECT_TRUE(client.closed());
  }
  // One thread, held: a request waits for it rather than failing.
  starts_left = 1;
  auto held = std::async(std::launch::async, [&] {
    httplib::Client c("127.0.0.1", server.port());
    c.set_read_timeout(60, 0);
    auto res = c.Get("/hold");
    return res ? res->body : std::string("(failed)");
  });
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return holding; }));
  }
  RawClient waiting(server.port());
  ASSERT_TRUE(waiting.send("GET /ping HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(waiting.open_and_quiet());
  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(held.get(), "held");
  EXPECT_TRUE(waiting.read_to_end().ends_with("pong"));
  EXPECT_LE(server.pool_threads(), 1u);
  server.stop();
}

TEST(ServerThreads, AFreshThreadsFirstRequestsRegisterNoThreadLocalDestructor) {
  http::ServerOptions options;
  options.threads = 4;
  Running s(options);
  tls_watch::test_thread = pthread_self();
  tls_watch::registered = 0;
  tls_watch::counting = true;
  // Every way an answer goes, each on a fresh connection (and so, at first,
  // on a fresh thread): plain, a body gathered after its head, a body sent
  // from a file, a parked request woken, and a refused body.
  {
    RawClient c(s.port());
    ASSERT_TRUE(c.send("GET /ping HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_TRUE(c.read_answer().starts_with("HTTP/1.1 200 OK\r\n"));
  }
  {
    RawClient c(s.port());
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n"));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(c.send("hello"));
    EXPECT_TRUE(c.read_answer().ends_with("hello"));
  }
  {
    RawClient c(s.port());
    ASSERT_TRUE(c.send("GET /file HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_TRUE(c.read_answer().starts_with("HTTP/1.1 200 OK\r\n"));
  }
  {
    RawClient c(s.port());
    ASSERT_TRUE(c.send("GET /parked HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(test::eventually([] { return parked_gate() != nullptr; }));
    parked_gate()->open = true;
    EXPECT_TRUE(c.read_answer().ends_with("resumed"));
  }
  {
    RawClient c(s.port());
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"));
    EXPECT_TRUE(c.read_to_end().ends_with("Failed to buffer the request body: invalid chunked encoding"));
  }
  tls_watch::counting = false;
  EXPECT_EQ(tls_watch::registered.load(), 0);
  // The watch sees what it watches for.
  tls_watch::counting = true;
  std::thread([] {
    thread_local std::string text;
    text = "registered";
  }).join();
  tls_watch::counting = false;
  EXPECT_EQ(tls_watch::registered.load(), 1);
}

TEST(ServerThreads, TheDeepestJsonBodyTheReaderTakesIsReadOnAPoolThread) {
  http::Router r;
  r.post("/depth", [](Request& req) {
    const auto value = http::json_body<nlohmann::json>(req);
    int depth = 0;
    for (const nlohmann::json* v = &value; v->is_array() && !v->empty(); v = &(*v)[0]) ++depth;
    return http::text(200, std::to_string(depth));
  });
  http::Server server(std::move(r));
  server.bind("127.0.0.1:0");
  server.start();
  httplib::Client c("127.0.0.1", server.port());
  c.set_read_timeout(30, 0);
  // The reader's nesting limit is 128 levels: 127 arrays around a number
  // are read whole, one more is refused.
  const auto nested = [](int levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); };
  auto deepest = c.Post("/depth", nested(127), "application/json");
  ASSERT_TRUE(deepest);
  EXPECT_EQ(deepest->status, 200);
  EXPECT_EQ(deepest->body, "127");
  auto deeper = c.Post("/depth", nested(128), "application/json");
  ASSERT_TRUE(deeper);
  EXPECT_EQ(deeper->status, 400) << deeper->body;
  server.stop();
}

TEST(ServerBodies, TrailersAreDroppedAndABareLfIsRefusedAtOnce) {
  Running s;
  struct Case {
    const char* name;
    std::string body;  // after a chunked POST /echo head
    std::string answer_end;
    bool closes;
  };
  const Case cases[] = {
      {"no trailer", "5\r\nhello\r\n0\r\n\r\n", "\r\n\r\nhello", false},
      {"one trailer field", "5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n", "\r\n\r\nhello", false},
      {"a hundred trailer fields of 4,000 bytes",
       [] {
         std::string b = "5\r\nhello\r\n0\r\n";
         for (int i = 0; i < 100; ++i) b += "X-T" + std::to_string(i) + ": " + std::string(4000, 't') + "\r\n";
         return b + "\r\n";
       }(),
       "\r\n\r\nhello", false},
      {"a bare LF after a chunk size", "7\n{\"x\":1}\n0\n\n",
       "Failed to buffer the request body: invalid chunked encoding", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(s.port());
    ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"));
    std::this_thread::sleep_for(20ms);  // the body comes after its head
    ASSERT_TRUE(client.send(c.body));
    if (c.closes) {
      // Answered at once, well before any deadline would have ended it.
      const std::string got = client.read_to_end(5s);
      EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << got;
      EXPECT_TRUE(got.ends_with(c.answer_end)) << got;
      EXPECT_TRUE(client.closed());
    } else {
      const std::string got = client.read_answer();
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
      EXPECT_TRUE(got.ends_with(c.answer_end)) << got;
      // The connection serves on: the trailer was not read as a request.
      ASSERT_TRUE(client.send("GET /host HTTP/1.1\r\nHost: next\r\n\r\n"));
      EXPECT_TRUE(client.read_answer().ends_with("next"));
    }
  }
}

TEST(ServerBodies, ABodyThatStallsLosesItsRoomAndAWaitForRoomEndsIn503) {
  http::ServerOptions options;
  options.body_budget = 3 * 1024 * 1024;
  options.head_timeout = 2s;  // the wait for room is as long
  options.body_timeout = 60s;
  Running s(options);
  const std::string head = "POST /size HTTP/1.1\r\nHost: a\r\nContent-Length: 2000000\r\n\r\n";
  // The first holds the room and sends a few bytes, then stops: past the
  // stall bound it loses its room. The second, of the same address, waits
  // for room past its own bound.
  RawClient holder(s.port());
  ASSERT_TRUE(holder.send(head + "xx"));
  std::this_thread::sleep_for(100ms);
  RawClient waiter(s.port());
  ASSERT_TRUE(waiter.send(head));
  const std::string refused = waiter.read_to_end(30s);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused;
  EXPECT_NE(refused.find("Retry-After: 10\r\n"), std::string::npos) << refused;
  EXPECT_NE(refused.find("Connection: close\r\n"), std::string::npos) << refused;
  EXPECT_TRUE(refused.ends_with("Failed to buffer the request body: too many bodies are being received; try again later"))
      << refused;
  const std::string late = holder.read_to_end(30s);
  EXPECT_TRUE(late.starts_with("HTTP/1.1 400 ")) << late;
  EXPECT_NE(late.find("Connection: close\r\n"), std::string::npos) << late;
  EXPECT_TRUE(late.ends_with("Failed to buffer the request body: the body did not arrive in time")) << late;
  // Everything went back: a body of the whole budget is read at once.
  httplib::Client c("127.0.0.1", s.port());
  c.set_read_timeout(30, 0);
  auto r = c.Post("/size", std::string(2'000'000, 'z'), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "2000000");
}

namespace {

// How a reader takes an answer: `piece` bytes every `every` until it has
// `paced_until` bytes (head included), then as fast as it can; once it has
// `pause_after` bytes, nothing for `pause`.
struct Pace {
  std::size_t piece = 256 * 1024;
  std::chrono::milliseconds every{0};
  std::size_t paced_until = std::numeric_limits<std::size_t>::max();
  std::size_t pause_after = 0;
  std::chrono::milliseconds pause{0};
};

// A client with a small receive buffer, so that what it has not read stays
// in the server's socket, as with a phone behind a slow link.
class PacedReader {
 public:
  explicit PacedReader(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 32 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~PacedReader() { ::close(fd_); }
  PacedReader(const PacedReader&) = delete;
  PacedReader& operator=(const PacedReader&) = delete;

  bool ask(std::string_view request) {
    return connected_ && ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  // The answer's body as it came, until its Content-Length is all there or
  // the server closes (or nothing comes for long).
  std::string body(const Pace& pace) {
    std::string got;
    std::optional<std::size_t> whole;
    bool paused = pace.pause.count() == 0;
    std::vector<char> buf(std::max<std::size_t>(pace.piece, 256 * 1024));
    for (;;) {
      const bool paced = got.size() < pace.paced_until;
      if (!whole) {
        if (const auto end = got.find("\r\n\r\n"); end != std::string::npos) {
          const auto cl = got.find("Content-Length: ");
          whole = end + 4 + (cl < end ? std::stoul(got.substr(cl + 16)) : 0);
        }
      }
      if (whole && got.size() >= *whole) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 120'000) <= 0) break;
      const ssize_t n = ::recv(fd_, buf.data(), paced ? pace.piece : buf.size(), 0);
      if (n <= 0) break;
      got.append(buf.data(), static_cast<std::size_t>(n));
      if (!paused && got.size() >= pace.pause_after) {
        paused = true;
        std::this_thread::sleep_for(pace.pause);
      }
      if (paced && pace.every.count() > 0) std::this_thread::sleep_for(pace.every);
    }
    const auto end = got.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : got.substr(end + 4);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::string big_content(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 31 + i / 4093) % 251);
  return s;
}

// A server with one request thread and a short send idle, answering a body
// of `size` bytes from a file (/file-body) and from memory (/memory-body).
struct BigBodies {
  BigBodies(std::size_t size, std::chrono::milliseconds send_idle) : content(big_content(size)), server(router(), options(send_idle)) {
    server.bind("127.0.0.1:0");
    server.start();
  }
  static http::ServerOptions options(std::chrono::milliseconds send_idle) {
    http::ServerOptions o;
    o.threads = 1;
    o.send_idle = send_idle;
    return o;
  }
  http::Router router() {
    http::Router r;
    r.get("/ping", [](Request&) { return http::text(200, "pong"); });
    r.get("/file-body", [this](Request&) { return file_answer(content, 0, content.size(), {}); });
    r.get("/memory-body", [this](Request&) {
      http::Response res;
      res.content_type = "application/octet-stream";
      res.body = content;
      return res;
    });
    return r;
  }
  // The one request thread is free: another request is answered meanwhile.
  bool thread_free() {
    httplib::Client c("127.0.0.1", server.port());
    c.set_read_timeout(30, 0);
    auto r = c.Get("/ping");
    return r && r->body == "pong";
  }
  const std::string content;
  http::Server server;
};

}  // namespace

// A reader that takes its bytes slowly, far below what fills the socket's
// buffers within the send idle, gets the whole body byte for byte and holds
// no request thread meanwhile; one that takes nothing at all is cut, from a
// file or from memory alike. The body is larger than the kernel's buffers
// hold, so that the cut one cannot have it all.
TEST(ServerBodies, ASlowReaderGetsTheWholeBodyAndOneThatTakesNothingIsCut) {
  BigBodies s(6 * 1024 * 1024, 1500ms);
  {
    PacedReader slow(s.server.port());
    ASSERT_TRUE(slow.ask("GET /file-body HTTP/1.1\r\nHost: a\r\n\r\n"));
    std::future<std::string> got =
        std::async(std::launch::async, [&] { return slow.body(Pace{.piece = 16 * 1024, .every = 25ms}); });
    EXPECT_TRUE(s.thread_free());
    const std::string body = got.get();
    EXPECT_EQ(body.size(), s.content.size());
    EXPECT_TRUE(body == s.content);
  }
  for (const char* path : {"/file-body", "/memory-body"}) {
    SCOPED_TRACE(path);
    PacedReader idle(s.server.port());
    ASSERT_TRUE(idle.ask(fmt::format("GET {} HTTP/1.1\r\nHost: a\r\n\r\n", path)));
    EXPECT_TRUE(s.thread_free());
    // Well past two send idles (the first look still sees what the
    // kernel's buffers took): then only what they hold is left to read.
    std::this_thread::sleep_for(6s);
    const std::string cut = idle.body(Pace{});
    EXPECT_LT(cut.size(), s.content.size());
    EXPECT_TRUE(s.content.starts_with(cut));
  }
}

// Real pace (labelled slow): a phone reading at 64 KB/s for 40 s, and
// ones that pause for 10 s after their first MiB, each then reading fast,
// get the whole body, under the server's own send idle.
TEST(SlowReaders, AReaderAtAPlayersPaceOrOneThatPausesGetsTheWholeBody) {
  if (!std::getenv("QUILLFEN_SLOW_TESTS")) GTEST_SKIP() << "run as the ctest slow_readers (label slow)";
  BigBodies s(8 * 1024 * 1024, http::ServerOptions{}.send_idle);
  struct Case {
    const char* name;
    const char* path;
    Pace pace;
  };
  const Case cases[] = {
      {"64 KB/s from a file", "/file-body", Pace{.piece = 8 * 1024, .every = 125ms, .paced_until = 2'560'000}},
      {"64 KB/s from memory", "/memory-body", Pace{.piece = 8 * 1024, .every = 125ms, .paced_until = 2'560'000}},
      {"a pause of 10 s from a file", "/file-body", Pace{.pause_after = 1024 * 1024, .pause = 10s}},
      {"a pause of 10 s from memory", "/memory-body", Pace{.pause_after = 1024 * 1024, .pause = 10s}},
  };
  std::vector<std::future<std::string>> got;
  std::vector<std::unique_ptr<PacedReader>> readers;
  for (const Case& c : cases) {
    readers.push_back(std::make_unique<PacedReader>(s.server.port()));
    ASSERT_TRUE(readers.back()->ask(fmt::format("GET {} HTTP/1.1\r\nHost: a\r\n\r\n", c.path)));
    got.push_back(std::async(std::launch::async, [r = readers.back().get(), pace = c.pace] { return r->body(pace); }));
  }
  EXPECT_TRUE(s.thread_free());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string body = got[i].get();
    EXPECT_EQ(body.size(), s.content.size());
    EXPECT_TRUE(body == s.content);
  }
}

}  // namespace quillfen
