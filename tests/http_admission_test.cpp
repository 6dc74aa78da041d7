// The server's bounds on connections, heads and bodies against clients
// from several addresses: a connection total and per-address shares with
// replacement in place of refusal, a budget of unfinished head bytes, and
// off loopback strangers held apart from the owner.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/http_server.h"
#include "support/descriptor_limit.h"
#include "support/eventually.h"
#include "support/peer_closed.h"

namespace quillfen {
namespace {

using http::Method;
using http::Request;
using namespace std::chrono_literals;

// A client socket from a given loopback source address.
class Client {
 public:
  Client(const std::string& source, int port, const std::string& server = "127.0.0.1") {
    if (source.find(':') != std::string::npos) {
      fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
      sockaddr_in6 from{}, to{};
      from.sin6_family = to.sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, source.c_str(), &from.sin6_addr);
      ::inet_pton(AF_INET6, server.c_str(), &to.sin6_addr);
      to.sin6_port = htons(static_cast<std::uint16_t>(port));
      connected_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                   ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
      return;
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, server.c_str(), &to.sin_addr);
    connected_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // The status of the next answer, read whole (its Content-Length body
  // too), that comes within `limit`; 0 when the connection closed (or
  // nothing came).
  int status(std::chrono::milliseconds limit = 20s) {
    std::string got = std::exchange(pending_, {});
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        const auto cl = got.find("Content-Length: ");
        const std::size_t length = cl == std::string::npos || cl > end ? 0 : std::stoul(got.substr(cl + 16));
        if (got.size() >= end + 4 + length) {
          pending_ = got.substr(end + 4 + length);
          return got.starts_with("HTTP/1.1 ") ? std::stoi(got.substr(9, 3)) : 0;
        }
      }
      if (!read_some(got, until)) return 0;
    }
  }
  // Reads the whole answer (until the server closes or `limit`).
  std::string rest(std::chrono::milliseconds limit = 20s) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (read_some(got, until)) {
    }
    return got;
  }
  // Whether the server has closed this connection (a read sees its end).
  bool closed_by_server() const { return test::peer_closed(fd_); }

 private:
  bool read_some(std::string& out, std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;  // read past the last answer
};

using test::DescriptorLimit;

// "Owner" requests carry Authorization: Bearer right; the token check is a layer, as
// the dashboard's is, and tells the server its verdict.
http::Router router(bool strangers_apart) {
  http::Router r;
  r.get("/ping", [](Request&) { return http::text(200, "pong"); });
  r.post("/size", [](Request& req) { return http::text(200, std::to_string(req.body().size())); });
  r.post("/unlock", [](Request& req) { return http::text(200, std::to_string(req.body(4096).size())); },
         {[](Request& req, const http::Next& next) {
           http::limit_body(req, 4096);
           return next(req);
         }});
  r.layer([strangers_apart](Request& req, const http::Next& next) {
    if (!strangers_apart) return next(req);
    const bool owner = req.header("Authorization") == "Bearer right";
    http::note_token(req, owner);
    if (!owner && req.path() != "/unlock") return http::text(401, "token required");
    return next(req);
  });
  r.tell_strangers_apart(strangers_apart);
  r.tell_credential([](const Request& req) { return req.header("Authorization") == "Bearer right"; });
  return r;
}

// Deadlines far beyond what a test waits, so that only the bounds close
// a connection.
http::ServerOptions patient() {
  http::ServerOptions o;
  o.head_timeout = 120s;
  o.keep_alive_timeout = 120s;
  return o;
}

struct Running {
  explicit Running(bool strangers_apart, http::ServerOptions options = patient(),
                   const std::string& address = "127.0.0.1:0")
      : server(router(strangers_apart), options) {
    server.bind(address);
    server.start();
  }
  int port() const { return server.port(); }
  http::Server server;
};

std::string post_head(std::string_view path, std::size_t length, bool owner) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n", path,
                     length,
                     owner ? "Authorization: Bearer right\r\n" : "");
}
std::string chunked_head(std::string_view path, bool owner) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n{}\r\n", path,
                     owner ? "Authorization: Bearer right\r\n" : "");
}
std::string chunk(std::size_t n) { return fmt::format("{:x}\r\n{}\r\n", n, std::string(n, 'c')); }
constexpr std::string_view kPing = "GET /ping HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer right\r\n\r\n";

std::vector<std::unique_ptr<Client>> open_many(const std::string& source, int port, std::size_t n,
                                               std::string_view first_bytes) {
  std::vector<std::unique_ptr<Client>> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(std::make_unique<Client>(source, port));
    EXPECT_TRUE(out.back()->connected());
    out.back()->send(first_bytes);
  }
  return out;
}

std::size_t closed_count(const std::vector<std::unique_ptr<Client>>& clients) {
  std::size_t n = 0;
  for (const auto& c : clients) n += c->closed_by_server();
  return n;
}

// Bounds from a limit of 256 descriptors: 128 connections in all, 32 per
// address, 96 for strangers.
constexpr rlim_t kDescriptors = 256;
constexpr std::size_t kShare = 32;

TEST(ServerAdmission, AtAnAddressShareANewcomerReplacesASlowHeadAndAlwaysGetsIn) {
  std::unique_ptr<Running> s;
  {
    DescriptorLimit limit(kDescriptors);
    s = std::make_unique<Running>(false);
  }
  // One address holds its share with heads that never end.
  auto slow = open_many("127.0.0.2", s->port(), kShare, "GET /ping HTTP/1.1\r\nHost: x\r\n");
  std::this_thread::sleep_for(2500ms);  // past the head time no connection is replaced within
  // Newcomers from that address that send their head at once are served
  // (and kept), each in the place of one slow head; another address is
  // not touched.
  std::vector<std::unique_ptr<Client>> newcomers;
  for (int i = 0; i < 5; ++i) {
    newcomers.push_back(std::make_unique<Client>("127.0.0.2", s->port()));
    ASSERT_TRUE(newcomers.back()->send(kPing));
    EXPECT_EQ(newcomers.back()->status(), 200) << i;
  }
  Client other("127.0.0.3", s->port());
  ASSERT_TRUE(other.send(kPing));
  EXPECT_EQ(other.status(), 200);
  test::eventually([&] { return closed_count(slow) >= 5; });
  EXPECT_EQ(closed_count(slow), 5u);
}

TEST(ServerAdmission, AtTheTotalTheAddressHoldingTheMostGivesWay) {
  std::unique_ptr<Running> s;
  {
    DescriptorLimit limit(kDescriptors);
    s = std::make_unique<Running>(false);
  }
  // Four addresses hold all but two of the total with slow heads; new
  // addresses take the last two places, then each newcomer takes one of
  // the address holding the most.
  std::vector<std::vector<std::unique_ptr<Client>>> held;
  held.push_back(open_many("127.0.0.2", s->port(), kShare, "GET /ping HTTP/1.1\r\n"));
  held.push_back(open_many("127.0.0.3", s->port(), kShare, "GET /ping HTTP/1.1\r\n"));
  held.push_back(open_many("127.0.0.4", s->port(), kShare, "GET /ping HTTP/1.1\r\n"));
  held.push_back(open_many("127.0.0.5", s->port(), kShare - 2, "GET /ping HTTP/1.1\r\n"));
  std::this_thread::sleep_for(2500ms);
  std::vector<std::unique_ptr<Client>> newcomers;
  for (int i = 0; i < 8; ++i) {
    newcomers.push_back(std::make_unique<Client>(fmt::format("127.0.0.{}", 10 + i), s->port()));
    ASSERT_TRUE(newcomers.back()->send(kPing));
    EXPECT_EQ(newcomers.back()->status(), 200) << i;
  }
  const auto fullest = [&] { return closed_count(held[0]) + closed_count(held[1]) + closed_count(held[2]); };
  test::eventually([&] { return fullest() >= 6; });
  // Only the three fullest addresses gave way, six connections in all.
  EXPECT_EQ(closed_count(held[0]) + closed_count(held[1]) + closed_count(held[2]), 6u);
  EXPECT_EQ(closed_count(held[3]), 0u);
}

TEST(ServerAdmission, AWholeHeadGetsInWhenEverySlowHeadIsYoung) {
  std::unique_ptr<Running> s;
  {
    DescriptorLimit limit(kDescriptors);
    s = std::make_unique<Running>(false);
  }
  // Those who churn keep every slow head younger than the head time: with
  // nobody old enough to replace, a newcomer whose head comes at once
  // still gets in, in the place of a slow head, at an address's share and
  // at the total alike.
  auto own = open_many("127.0.0.2", s->port(), kShare, "GET /ping HTTP/1.1\r\n");
  std::vector<std::unique_ptr<Client>> newcomers;  // kept open: each holds the place it took
  const auto newcomer = [&](const std::string& source) {
    newcomers.push_back(std::make_unique<Client>(source, s->port()));
    return newcomers.back()->send(kPing) ? newcomers.back()->status() : -1;
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(newcomer("127.0.0.2"), 200) << i;
  EXPECT_TRUE(test::eventually([&] { return closed_count(own) >= 3; }));
  EXPECT_EQ(closed_count(own), 3u);
  std::vector<std::vector<std::unique_ptr<Client>>> held;
  for (int a = 3; a <= 5; ++a) held.push_back(open_many(fmt::format("127.0.0.{}", a), s->port(), kShare, "GET /"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(newcomer(fmt::format("127.0.0.{}", 20 + i)), 200) << i;
  const auto gave_way = [&] {
    std::size_t n = closed_count(own);
    for (const auto& h : held) n += closed_count(h);
    return n;
  };
  EXPECT_TRUE(test::eventually([&] { return gave_way() >= 3u + 3u; }));
  // A newcomer that sends nothing at once is not let in over the bounds.
  Client silent("127.0.0.30", s->port());
  EXPECT_EQ(silent.status(5s), 0);
  EXPECT_TRUE(silent.closed_by_server());
}

TEST(ServerAdmission, UnfinishedHeadsShareABudgetAndTheOldestGoes) {
  http::ServerOptions options = patient();
  options.head_budget = 1024 * 1024;
  Running s(false, options);
  // Heads of 60 KB without their blank line, from several addresses: the
  // budget holds about sixteen of them.
  const std::string partial = "GET /ping HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(60'000, 'p') + "\r\n";
  std::vector<std::unique_ptr<Client>> heads;
  for (int i = 0; i < 40; ++i) {
    heads.push_back(std::make_unique<Client>(fmt::format("127.0.0.{}", 2 + i % 4), s.port()));
    heads.back()->send(partial);
  }
  EXPECT_TRUE(test::eventually([&] { return closed_count(heads) >= 40u - 17u; }));
  // The first ones were the oldest.
  EXPECT_TRUE(heads.front()->closed_by_server());
  // A whole head is still served at once.
  Client c("127.0.0.9", s.port());
  ASSERT_TRUE(c.send(kPing));
  EXPECT_EQ(c.status(), 200);
}

TEST(ServerAdmission, SmallBodiesAskedInOneBurstAreNotRefusedWhileTheRoomHasSpace) {
  Running s(false);
  // Seventeen heads from one address, their bodies a moment later: more
  // than an address may have waiting, but the room takes them at once.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 17; ++i) {
    clients.push_back(std::make_unique<Client>("127.0.0.1", s.port()));
    clients.back()->send(post_head("/size", 1024, false));
  }
  std::this_thread::sleep_for(50ms);
  for (auto& c : clients) c->send(std::string(1024, 'b'));
  for (std::size_t i = 0; i < clients.size(); ++i) EXPECT_EQ(clients[i]->status(), 200) << i;
}

TEST(ServerStrangers, AChunkedSignInBodyIsRefusedOnceItPassesItsRoutesLimit) {
  Running s(true);
  Client c("127.0.0.2", s.port());
  ASSERT_TRUE(c.send(chunked_head("/unlock", false) + chunk(3000)));
  ASSERT_TRUE(c.send(chunk(3000)));  // past 4 KiB: no more is read, whatever else comes
  const std::string answer = c.rest();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
  EXPECT_NE(answer.find("Failed to buffer the request body: length limit exceeded"), std::string::npos) << answer;
  // Within the limit it is served.
  Client ok("127.0.0.2", s.port());
  ASSERT_TRUE(ok.send(chunked_head("/unlock", false) + chunk(3000) + "0\r\n\r\n"));
  EXPECT_EQ(ok.status(), 200);
}

TEST(ServerStrangers, TheOwnersBodiesNeverWaitBehindStrangersFromAnyAddress) {
  Running s(true);
  // Strangers from four addresses, one of them the owner's, hold chunked
  // sign-in bodies that never end, as many as their room takes and more.
  std::vector<std::unique_ptr<Client>> strangers;
  for (int a = 0; a < 4; ++a)
    for (int i = 0; i < 20; ++i) {
      strangers.push_back(std::make_unique<Client>(fmt::format("127.0.0.{}", 2 + a), s.port()));
      strangers.back()->send(chunked_head("/unlock", false) + chunk(100));
    }
  std::this_thread::sleep_for(300ms);
  // The owner, from one of those addresses, posts bodies of every size:
  // each is read at once (none gets the 503 of a full room).
  for (const std::size_t size : {1'000u, 100'000u, 2'000'000u, 2'000'000u}) {
    Client owner("127.0.0.2", s.port());
    ASSERT_TRUE(owner.send(post_head("/size", size, true)));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(owner.send(std::string(size, 'o')));
    const std::string answer = owner.rest(20s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << size << ": " << answer.substr(0, 200);
    EXPECT_TRUE(answer.ends_with(std::to_string(size))) << size;
  }
}

TEST(ServerStrangers, AStrangerOnTheOwnersAddressCannotCrowdTheOwnersConnectionsOut) {
  std::unique_ptr<Running> s;
  {
    DescriptorLimit limit(kDescriptors);
    s = std::make_unique<Running>(true);
  }
  // The owner's own connections, kept alive after a request that showed
  // the token, then strangers' slow heads from the same address, past the
  // address's share.
  std::vector<std::unique_ptr<Client>> owner;
  for (int i = 0; i < 8; ++i) {
    owner.push_back(std::make_unique<Client>("127.0.0.2", s->port()));
    owner.back()->send(kPing);
    EXPECT_EQ(owner.back()->status(), 200);
  }
  auto slow = open_many("127.0.0.2", s->port(), kShare + 10, "GET /ping HTTP/1.1\r\n");
  std::this_thread::sleep_for(2500ms);
  // The owner's kept connections still serve, and its new ones get in.
  for (auto& c : owner) {
    ASSERT_TRUE(c->send(kPing));
    EXPECT_EQ(c->status(), 200);
  }
  for (int i = 0; i < 4; ++i) {
    Client c("127.0.0.2", s->port());
    ASSERT_TRUE(c.send(kPing));
    EXPECT_EQ(c.status(), 200) << i;
  }
  // The strangers beyond the share were never let in, and the owner's
  // first newcomer took a stranger's place: once it showed the token it
  // left the strangers' count, and the next found a place free (unless it
  // came before the server had judged the one before: at most one place
  // a newcomer). Had the owner's eight counted, 18 would have gone.
  EXPECT_TRUE(test::eventually([&] { return closed_count(slow) >= 11u; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(closed_count(slow), 10u + 4u);
}

TEST(ServerStrangers, AtTheTotalTheOwnersHeadTakesTheFirstStrangersPlaceWhateverItsPhase) {
  std::unique_ptr<Running> s;
  {
    DescriptorLimit limit(kDescriptors);
    s = std::make_unique<Running>(true);
  }
  // Strangers hold their whole total with whole heads whose body never
  // comes, three addresses a share each; the owner's kept-alive
  // connections hold the rest of the total.
  std::vector<std::unique_ptr<Client>> strangers;
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.5"}) {
    auto more = open_many(source, s->port(), kShare, post_head("/unlock", 100, false));
    for (auto& c : more) strangers.push_back(std::move(c));
  }
  std::vector<std::unique_ptr<Client>> owner;
  for (std::size_t i = 0; i < 128 - 3 * kShare; ++i) {
    owner.push_back(std::make_unique<Client>("127.0.0.9", s->port()));
    ASSERT_TRUE(owner.back()->send(kPing));
    ASSERT_EQ(owner.back()->status(), 200) << i;
  }
  // A stranger's newcomer finds no place, whatever its head.
  Client late("127.0.0.6", s->port());
  ASSERT_TRUE(late.send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(late.status(), 0);
  // The owner's newcomers, one of them on a stranger's own address, are
  // served and kept, each in the place of a stranger waiting for a body.
  for (const char* source : {"127.0.0.2", "127.0.0.7", "127.0.0.8"}) {
    owner.push_back(std::make_unique<Client>(source, s->port()));
    ASSERT_TRUE(owner.back()->send(kPing));
    EXPECT_EQ(owner.back()->status(), 200) << source;
    ASSERT_TRUE(owner.back()->send(kPing));
    EXPECT_EQ(owner.back()->status(), 200) << source;
  }
  EXPECT_TRUE(test::eventually([&] { return closed_count(strangers) >= 3u; }));
}

// Runs `body` in a child process with a network namespace of its own, in
// which the loopback device holds `addresses`: the child's exit code (77
// when the namespace cannot be made).
int in_own_network(const std::vector<std::string>& addresses, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    std::string script = "ip link set lo up";
    for (const auto& a : addresses) script += " && ip -6 addr add " + a + " dev lo nodad";
    if (std::system((script + " >/dev/null 2>&1").c_str()) != 0) ::_exit(77);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

TEST(ServerStrangers, ManyAddressesOfOneSlash64HoldOneAddresssShare) {
  std::vector<std::string> addresses = {"2001:db8::1/64", "2001:db8:0:1::5/64"};
  for (int i = 0; i < 20; ++i) addresses.push_back(fmt::format("2001:db8::{:x}/64", 0x100 + i));
  const int code = in_own_network(addresses, [] {
    std::unique_ptr<Running> s;
    {
      DescriptorLimit limit(kDescriptors);
      s = std::make_unique<Running>(true, patient(), "[2001:db8::1]:0");
    }
    // Twenty addresses of one /64, four slow heads each: one peer, one
    // share of 32.
    std::vector<std::unique_ptr<Client>> slow;
    for (int i = 0; i < 20; ++i)
      for (int k = 0; k < 4; ++k) {
        slow.push_back(std::make_unique<Client>(fmt::format("2001:db8::{:x}", 0x100 + i), s->port(), "2001:db8::1"));
        if (!slow.back()->connected()) return 2;
        slow.back()->send("GET /ping HTTP/1.1\r\n");
      }
    test::eventually([&] { return closed_count(slow) >= slow.size() - kShare; });
    const std::size_t closed = closed_count(slow);
    // The owner, on another /64, gets in at once.
    Client owner("2001:db8:0:1::5", s->port(), "2001:db8::1");
    if (!owner.send(kPing) || owner.status() != 200) return 3;
    std::fprintf(stderr, "closed %zu of %zu\n", closed, slow.size());
    return closed == slow.size() - kShare ? 0 : 4;
  });
  if (code == 77) GTEST_SKIP() << "no network namespace of the test's own here (needs root and ip)";
  EXPECT_EQ(code, 0) << "2: a client could not connect, 3: the owner was not served, 4: the /64 held more or less "
                        "than one share";
}

}  // namespace
}  // namespace quillfen
