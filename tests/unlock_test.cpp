// Sign-in, lock and the session cookie: the cookie's value and its checks,
// the attempt limit, and the routes through the whole router off loopback.
#include "unlock.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "api.h"
#include "app_state.h"
#include "config.h"
#include "platform/crypto.h"
#include "support/descriptor_limit.h"
#include "support/eventually.h"
#include "support/peer_closed.h"
#include "support/test_state.h"

using namespace quillfen;
using http::Method;
using http::Request;
using http::Response;

namespace {

constexpr std::int64_t kNow = 1'780'000'000'000;  // Unix ms
constexpr std::string_view kToken = "dash-token";

// The "{issued}.{mac}" value of a cookie issued at `issued`.
std::string value_at(std::int64_t issued, std::string_view token = kToken) {
  const std::string set = unlock::session_cookie(token, issued, false);
  const auto start = set.find('=') + 1;
  return set.substr(start, set.find(';') - start);
}

std::string with_mac(std::string_view issued, std::string_view message_issued) {
  auto mac = crypto::hmac_sha256(kToken, "tavro-session-1." + std::string(message_issued));
  return std::string(issued) + "." + crypto::hex_lower(mac.data(), mac.size());
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

struct OffLoopback {
  OffLoopback() : ts(options()), router(api::build_router(*ts, "0.0.0.0")) {}
  static test::TestStateOptions options() {
    test::TestStateOptions o;
    o.listen = "0.0.0.0:7788";
    o.dashboard_token = std::string(kToken);
    return o;
  }
  Response call(Method m, const std::string& target, std::vector<Request::Header> headers = {},
                std::string body = {}, const std::string& peer = "192.168.1.20") const {
    Request req(m, target, std::move(headers), std::move(body));
    req.set_remote(peer, 51000);
    return router.handle(req);
  }
  Response unlock(std::string_view token, const std::string& peer = "192.168.1.20",
                  std::vector<Request::Header> extra = {}) const {
    extra.emplace_back("Content-Type", "application/json");
    extra.emplace_back("x-tavro-csrf", *ts->csrf_token);
    return call(Method::Post, "/unlock", std::move(extra), nlohmann::json{{"token", token}}.dump(), peer);
  }
  mutable test::TestState ts;
  http::Router router;
};

// The Set-Cookie values of an answer.
std::vector<std::string> set_cookies(const Response& r) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.headers)
    if (k == "Set-Cookie") out.push_back(v);
  return out;
}

// "tavro_session=V" from a Set-Cookie value.
std::string cookie_pair(const std::string& set_cookie) { return set_cookie.substr(0, set_cookie.find(';')); }

std::string error_of(const Response& r) { return nlohmann::json::parse(r.body).at("error").get<std::string>(); }

// Sends `bytes` on a fresh connection from `source` to 127.0.0.1:port and
// reads until the server closes it (or 20 s pass).
std::string exchange(int port, std::string_view bytes, const char* source = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

}  // namespace

TEST(SessionCookie, ValueAndItsChecks) {
  const std::string good = value_at(kNow - 1000);
  const std::string mac = good.substr(good.find('.') + 1);
  const std::string issued = good.substr(0, good.find('.'));
  ASSERT_EQ(mac.size(), 64u);
  struct Case {
    std::string what;
    std::string value;
    bool valid;
    std::int64_t revoked = 0;
  };
  const Case cases[] = {
      {"as issued", good, true},
      {"upper-case hex", issued + "." + upper(mac), true},
      {"63 hex digits", issued + "." + mac.substr(1), false},
      {"65 hex digits", issued + "." + mac + "0", false},
      {"66 hex digits", issued + "." + mac + "00", false},
      {"not hex", issued + "." + mac.substr(0, 63) + "g", false},
      {"empty mac", issued + ".", false},
      {"no issue time", "." + mac, false},
      {"no dot", mac, false},
      {"empty", "", false},
      {"another digit in the issue time", std::to_string(kNow - 999) + "." + mac, false},
      {"a sign before the issue time", "+" + good, false},
      {"the mac of another token", value_at(kNow - 1000, "other-token"), false},
      {"the mac without the issue time", with_mac(issued, ""), false},
      {"a mac made by the same rule", with_mac(issued, issued), true},
      {"300 s ahead", value_at(kNow + 300'000), true},
      {"301 s ahead", value_at(kNow + 301'000), false},
      {"just under 30 days old", value_at(kNow - 2'592'000'000 + 1), true},
      {"30 days old", value_at(kNow - 2'592'000'000), false},
      {"issued at the lock", good, false, kNow - 1000},
      {"issued just after the lock", good, true, kNow - 1001},
      {"20-digit issue time", with_mac("12345678901234567890", "12345678901234567890"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(unlock::cookie_valid_at(kToken, c.revoked, c.value, kNow), c.valid) << c.what << ": " << c.value;
  EXPECT_FALSE(unlock::cookie_valid_at("", 0, value_at(kNow, ""), kNow));

  std::smatch m;
  const std::string set = unlock::session_cookie(kToken, kNow, false);
  EXPECT_TRUE(std::regex_match(
      set, m, std::regex("tavro_session=1780000000000\\.[0-9a-f]{64}; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000")))
      << set;
  EXPECT_NE(unlock::session_cookie(kToken, kNow, true).find("; SameSite=Strict; Secure; Max-Age=2592000"),
            std::string::npos);
  EXPECT_EQ(unlock::clearing_cookie(false), "tavro_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  EXPECT_EQ(unlock::clearing_cookie(true), "tavro_session=; Path=/; HttpOnly; SameSite=Strict; Secure; Max-Age=0");
}

TEST(SessionCookie, FoundInTheFirstCookieHeaderOnly) {
  struct Case {
    std::vector<Request::Header> headers;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"Cookie", "tavro_session=abc"}}, "abc"},
      {{{"Cookie", "theme=dark; tavro_session=abc; x=1"}}, "abc"},
      {{{"Cookie", "  tavro_session=a=b  ;"}}, "a=b"},
      {{{"Cookie", "tavro_session=first; tavro_session=second"}}, "first"},
      {{{"Cookie", "Tavro_session=abc"}}, std::nullopt},
      {{{"Cookie", "tavro_session2=abc; flag; tavro_session"}}, std::nullopt},
      {{{"Cookie", "tavro_session="}}, ""},
      {{{"Cookie", "theme=dark"}, {"Cookie", "tavro_session=abc"}}, std::nullopt},
      {{{"Cookie", "tavro_session=ab\x01"}}, std::nullopt},
      {{{"Cookie", "x=\xc3\xa9; tavro_session=abc"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    Request req(Method::Get, "/", c.headers);
    EXPECT_EQ(unlock::session_cookie_value(req), c.value) << (c.headers.empty() ? "" : c.headers[0].second);
  }
}

TEST(SessionCookie, HttpsOnlyByTheFirstForwardedProto) {
  struct Case {
    std::vector<Request::Header> headers;
    bool https;
  };
  const Case cases[] = {
      {{}, false},
      {{{"x-forwarded-proto", "https"}}, true},
      {{{"X-Forwarded-Proto", "https"}}, true},
      {{{"x-forwarded-proto", "HTTPS"}}, false},
      {{{"x-forwarded-proto", "https "}}, false},
      {{{"x-forwarded-proto", "http"}, {"x-forwarded-proto", "https"}}, false},
  };
  for (const auto& c : cases) {
    Request req(Method::Post, "/unlock", c.headers);
    EXPECT_EQ(unlock::is_https(req), c.https);
  }
}

TEST(UnlockAttempts, TenPerFixedWindowThenTheWindowGoes) {
  unlock::UnlockAttempts attempts;
  const auto t0 = unlock::UnlockAttempts::Clock::time_point{} + std::chrono::hours(1);
  using std::chrono::seconds;
  for (std::uint32_t i = 1; i <= 12; ++i) {
    const auto got = attempts.count("10.0.0.1", i % 2 == 0, t0 + seconds(i));
    EXPECT_EQ(got.count, i);
    EXPECT_EQ(got.refused, i > unlock::kAttemptLimit) << i;  // right or wrong alike
  }
  EXPECT_EQ(attempts.count("10.0.0.2", false, t0 + seconds(20)).count, 1u);  // per address
  // The window does not slide: 60 s after its start a fresh one begins.
  EXPECT_EQ(attempts.count("10.0.0.1", true, t0 + seconds(59)).count, 13u);
  EXPECT_TRUE(attempts.spent("10.0.0.1", t0 + seconds(60)));
  EXPECT_FALSE(attempts.spent("10.0.0.1", t0 + seconds(61)));
  const auto fresh = attempts.count("10.0.0.1", true, t0 + seconds(61));
  EXPECT_EQ(fresh.count, 1u);
  EXPECT_FALSE(fresh.refused);
  EXPECT_EQ(attempts.count("10.0.0.1", false, t0 + seconds(62)).count, 2u);
  EXPECT_EQ(attempts.size(), 2u);
  // An entry goes with its window, at the next attempt from anyone; the
  // wrong guesses it held leave the total with it.
  EXPECT_EQ(attempts.wrong_total(), 2u);
  EXPECT_EQ(attempts.count("10.0.0.3", true, t0 + seconds(85)).count, 1u);
  EXPECT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts.wrong_total(), 1u);
  // An instant older than one already seen counts as that one.
  EXPECT_EQ(attempts.count("10.0.0.1", false, t0 + seconds(10)).count, 3u);

  // Copies share one table.
  unlock::UnlockAttempts copy = attempts;
  EXPECT_EQ(copy.count("10.0.0.3", true, t0 + seconds(90)).count, 2u);
}

// Many peers at once: who the total refuses, what spends it, and what the
// bound on the table's entries forgets.
TEST(UnlockAttempts, TheTotalRefusesOnlyWrongGuessersAndTheBoundForgetsTheOldest) {
  using std::chrono::seconds;
  using Attempts = unlock::UnlockAttempts;
  const auto t0 = Attempts::Clock::time_point{} + std::chrono::hours(1);
  // Every instant below is an offset from t0.
  const auto guess = [&](Attempts& a, const std::string& key, int times, bool right, seconds at) {
    for (int i = 0; i < times; ++i) a.count(key, right, t0 + at);
  };
  // `peers` peers of ten wrong guesses each: a spent total.
  const auto spend_total = [&](Attempts& a, seconds at, int peers = 10) {
    for (int p = 0; p < peers; ++p) guess(a, fmt::format("10.1.0.{}", p), 10, false, at);
  };
  struct Case {
    std::string name;
    std::function<void(Attempts&)> before;
    std::string key;
    bool right;
    seconds at;
    bool refused;
    std::uint32_t count;
  };
  const std::string fresh = "192.0.2.7";
  const Case cases[] = {
      {"a guesser past its own limit, with the right token", [&](Attempts& a) { guess(a, fresh, 10, false, seconds(1)); },
       fresh, true, seconds(2), true, 11},
      {"a clean key at a spent total, right", [&](Attempts& a) { spend_total(a, seconds(1)); }, fresh, true,
       seconds(2), false, 1},
      {"a clean key at a spent total, wrong: its first guess is its own", [&](Attempts& a) { spend_total(a, seconds(1)); },
       fresh, false, seconds(2), false, 1},
      {"a key whose attempts were all right, at a spent total",
       [&](Attempts& a) {
         guess(a, fresh, 3, true, seconds(1));
         spend_total(a, seconds(1));
       },
       fresh, true, seconds(2), false, 4},
      {"a key with a wrong guess, at a spent total, with the right token",
       [&](Attempts& a) {
         spend_total(a, seconds(1));
         guess(a, fresh, 1, false, seconds(1));
       },
       fresh, true, seconds(2), true, 2},
      {"attempts past a key's own limit add nothing to the total",
       [&](Attempts& a) {
         spend_total(a, seconds(1), 8);
         guess(a, "10.2.0.1", 500, false, seconds(1));  // 10 of them count: 90 in all
         guess(a, fresh, 1, false, seconds(1));
       },
       fresh, false, seconds(2), false, 2},
      {"the total's guesses go with their windows",
       [&](Attempts& a) {
         spend_total(a, seconds(1));
         guess(a, fresh, 1, false, seconds(30));
       },
       fresh, false, seconds(61), false, 2},
      {"a spent key's window ends", [&](Attempts& a) { guess(a, fresh, 30, false, seconds(1)); }, fresh, false,
       seconds(61), false, 1},
      {"at the bound the oldest window goes",
       [&](Attempts& a) {
         guess(a, fresh, 10, false, seconds(1));
         for (std::size_t i = 0; i < unlock::kAttemptKeys; ++i) a.count(fmt::format("k{}", i), true, t0 + seconds(2));
       },
       fresh, true, seconds(3), false, 1},
      {"at the bound the newer windows stay",
       [&](Attempts& a) {
         a.count("old", true, t0 + seconds(1));
         guess(a, fresh, 10, false, seconds(2));
         for (std::size_t i = 1; i < unlock::kAttemptKeys; ++i) a.count(fmt::format("k{}", i), true, t0 + seconds(3));
       },
       fresh, true, seconds(4), true, 11},
      {"a newcomer at the bound is counted",
       [&](Attempts& a) {
         for (std::size_t i = 0; i < unlock::kAttemptKeys; ++i) a.count(fmt::format("k{}", i), false, t0 + seconds(1));
       },
       fresh, true, seconds(2), false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attempts a;
    c.before(a);
    EXPECT_EQ(a.spent(c.key, t0 + c.at), c.refused);
    const auto got = a.count(c.key, c.right, t0 + c.at);
    EXPECT_EQ(got.refused, c.refused);
    EXPECT_EQ(got.count, c.count);
    EXPECT_LE(a.size(), unlock::kAttemptKeys);
  }
}

TEST(SignIn, OneSlash64SharesOneBudgetAndWrongBearerTokensSpendIt) {
  OffLoopback d;
  const std::string cookie = cookie_pair(set_cookies(d.unlock(kToken, "10.9.9.9")).at(0));
  // Twenty addresses of one /64 get one budget between them.
  int wrong = 0, refused = 0;
  for (int i = 1; i <= 20; ++i) {
    const int status = d.unlock("nope", "2001:db8:0:1::" + std::to_string(i)).status;
    wrong += status == 401;
    refused += status == 429;
  }
  EXPECT_EQ(wrong, 10);
  EXPECT_EQ(refused, 10);
  // Another /64 is another peer; a wrong bearer token on any route is a
  // guess as a wrong sign-in token is.
  const std::string peer = "2001:db8:0:2::7";
  for (int i = 1; i <= 10; ++i)
    EXPECT_EQ(d.call(Method::Get, "/api/host", {{"Authorization", "Bearer nope"}}, {}, peer).status, 401) << i;
  const auto r = d.call(Method::Get, "/api/jobs", {{"Authorization", "Bearer nope"}}, {}, peer);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(error_of(r), "too many attempts — wait a minute and try again");
  EXPECT_EQ(d.unlock(kToken, "2001:db8:0:2::8").status, 429);  // the same /64, spent
  // Whoever is signed in is not refused for what the peer guessed.
  EXPECT_EQ(d.call(Method::Get, "/api/host", {{"Authorization", "Bearer " + std::string(kToken)}}, {}, peer).status,
            200);
  EXPECT_EQ(d.call(Method::Get, "/api/host", {{"Cookie", cookie}}, {}, peer).status, 200);
}

TEST(SignIn, UnlockSetsOneCookieThatOpensTheApi) {
  OffLoopback d;
  EXPECT_EQ(d.call(Method::Get, "/api/host").status, 401);

  auto r = d.unlock("\n " + std::string(kToken) + " \n");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, http::kApplicationJson);
  EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json({{"ok", true}}));
  auto cookies = set_cookies(r);
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_TRUE(std::regex_match(cookies[0], std::regex("tavro_session=\\d+\\.[0-9a-f]{64}; Path=/; HttpOnly; "
                                                      "SameSite=Strict; Max-Age=2592000")))
      << cookies[0];
  const std::string cookie = cookie_pair(cookies[0]);

  EXPECT_EQ(d.call(Method::Get, "/api/host", {{"Cookie", cookie}}).status, 200);
  EXPECT_EQ(d.call(Method::Get, "/api/host", {{"Cookie", "a=b; " + cookie}}).status, 200);
  EXPECT_EQ(d.call(Method::Get, "/api/host", {{"Authorization", "Bearer wrong"}, {"Cookie", cookie}}).status, 200);
  EXPECT_EQ(d.call(Method::Get, "/api/host", {{"Cookie", "a=b"}, {"Cookie", cookie}}).status, 401);
  auto page = d.call(Method::Get, "/", {{"Cookie", cookie}});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Overview · Tavro by Quillfen</title>"), std::string::npos);

  // Wrong tokens, and the token in another letter case.
  r = d.unlock("dash-tokeN", "192.168.1.21");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(error_of(r), "wrong token");
  EXPECT_TRUE(set_cookies(r).empty());
  EXPECT_EQ(d.unlock("", "192.168.1.21").status, 401);

  // Through a TLS proxy the cookie is Secure.
  r = d.unlock(kToken, "192.168.1.22", {{"x-forwarded-proto", "https"}});
  ASSERT_EQ(set_cookies(r).size(), 1u);
  EXPECT_NE(set_cookies(r)[0].find("; Secure;"), std::string::npos);
  r = d.unlock(kToken, "192.168.1.22", {{"x-forwarded-proto", "HTTPS"}});
  EXPECT_EQ(set_cookies(r)[0].find("Secure"), std::string::npos);
}

TEST(SignIn, TheEleventhAttemptInAWindowIsRefusedEvenWhenRight) {
  OffLoopback d;
  // Refused bodies are not attempts.
  const std::string csrf = *d.ts->csrf_token;
  struct Bad {
    std::string type, body;
    int status;
  };
  const Bad bad[] = {{"text/plain", R"({"token":"dash-token"})", 415},
                     {"application/json", R"({"token":1})", 422},
                     {"application/json", "{", 400},
                     {"application/json", std::string(2'097'153, ' '), 413}};
  for (const auto& b : bad) {
    auto r = d.call(Method::Post, "/unlock", {{"Content-Type", b.type}, {"x-tavro-csrf", csrf}}, b.body);
    EXPECT_EQ(r.status, b.status) << b.type;
    EXPECT_TRUE(set_cookies(r).empty());
  }
  // Nor are requests the CSRF guard refuses.
  EXPECT_EQ(d.call(Method::Post, "/unlock", {{"Content-Type", "application/json"}}, R"({"token":"x"})").status, 403);

  for (int i = 1; i <= 9; ++i) EXPECT_EQ(d.unlock("nope").status, 401) << i;
  EXPECT_EQ(d.unlock(kToken).status, 200);  // the tenth, and successes count too
  auto r = d.unlock(kToken);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(error_of(r), "too many attempts — wait a minute and try again");
  EXPECT_TRUE(set_cookies(r).empty());
  // The same peer as IPv4-mapped IPv6 shares the count; x-forwarded-for
  // changes nothing; another address has its own.
  EXPECT_EQ(d.unlock(kToken, "::ffff:192.168.1.20").status, 429);
  EXPECT_EQ(d.unlock(kToken, "192.168.1.20", {{"x-forwarded-for", "10.9.9.9"}}).status, 429);
  EXPECT_EQ(d.unlock(kToken, "192.168.1.99").status, 200);
  // Sign-in links from the same address are over the limit as well.
  auto link = d.call(Method::Get, "/?token=dash-token");
  EXPECT_EQ(link.status, 429);
  EXPECT_NE(link.body.find(">too many attempts — wait a minute and try again</p>"), std::string::npos);
  EXPECT_TRUE(set_cookies(link).empty());
}

TEST(SignIn, PageRequestsGetTheSignInOrTheLinkSignIn) {
  OffLoopback d;
  auto r = d.call(Method::Get, "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("<html lang=\"en\" data-csrf=\"" + *d.ts->csrf_token + "\">"), std::string::npos);
  EXPECT_NE(r.body.find("id=\"unlock-form\""), std::string::npos);
  EXPECT_NE(r.body.find("<title>Sign in · Tavro by Quillfen</title>"), std::string::npos);
  EXPECT_NE(r.body.find("src=\"/assets/unlock.js\""), std::string::npos);
  EXPECT_EQ(r.body.find("{{"), std::string::npos);
  EXPECT_EQ(r.body.find("unlock-error"), std::string::npos);
  EXPECT_EQ(r.body.find(std::string(kToken)), std::string::npos);
  EXPECT_EQ(d.call(Method::Head, "/").status, 401);
  EXPECT_EQ(d.call(Method::Get, "/episodes/x").status, 200);
  EXPECT_EQ(d.call(Method::Get, "/episodes/x/y").status, 401);
  // The sign-in page's own files load without a token.
  for (const char* path : {"/assets/unlock.js", "/assets/app.css", "/favicon.svg", "/favicon.ico"})
    EXPECT_EQ(d.call(Method::Get, path).status, 200) << path;

  r = d.call(Method::Get, "/jobs?a=1&token=dash-token");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location"), "/");
  EXPECT_TRUE(r.body.empty());
  auto cookies = set_cookies(r);
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_TRUE(unlock::cookie_valid(*d.ts, cookie_pair(cookies[0]).substr(14)));

  struct Wrong {
    std::string target;
    std::string shown;  // "": the page without an error
  };
  const Wrong wrong[] = {
      {"/?token=", "Wrong token."},
      {"/?token=dash-tokeN", "Wrong token."},
      {"/?token=dash%2Dtoken", "Wrong token."},  // not percent-decoded
      {"/?token=nope&token=dash-token", "Wrong token."},  // only the first counts
      {"/?tokens=dash-token", ""},
      {"/?a=1", ""},
  };
  for (const auto& w : wrong) {
    r = d.call(Method::Get, w.target, {}, {}, "192.168.1.30");
    EXPECT_EQ(r.status, 200) << w.target;
    EXPECT_TRUE(set_cookies(r).empty()) << w.target;
    if (w.shown.empty()) {
      EXPECT_EQ(r.body.find("unlock-error"), std::string::npos) << w.target;
    } else {
      EXPECT_NE(r.body.find("<p id=\"unlock-error\" class=\"unlock-error\">" + w.shown + "</p>"), std::string::npos)
          << w.target;
    }
  }
  // Three of those were guesses; an empty one was not.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(d.unlock("nope", "192.168.1.30").status, 401) << i;
  EXPECT_EQ(d.unlock("nope", "192.168.1.30").status, 429);

  // Messages are escaped, the apostrophe left as it is.
  const std::string page = api::render_sign_in_page("c", "<b>&\"it's\"</b>");
  EXPECT_NE(page.find("<p id=\"unlock-error\" class=\"unlock-error\">&lt;b&gt;&amp;&quot;it's&quot;&lt;/b&gt;</p>"),
            std::string::npos);
}

TEST(SignIn, LockSignsEveryBrowserOut) {
  OffLoopback d;
  const std::string cookie = cookie_pair(set_cookies(d.unlock(kToken))[0]);
  const std::string other = cookie_pair(set_cookies(d.unlock(kToken, "192.168.1.40"))[0]);
  const std::string csrf = *d.ts->csrf_token;

  // Without credentials the lock is the guard's 401; with them and without
  // the CSRF header, the CSRF guard's 403.
  EXPECT_EQ(d.call(Method::Post, "/lock", {{"x-tavro-csrf", csrf}}).status, 401);
  EXPECT_EQ(d.call(Method::Post, "/lock", {{"Cookie", cookie}}).status, 403);
  EXPECT_EQ(d.call(Method::Post, "/lock", {{"Cookie", cookie}, {"x-tavro-csrf", csrf}, {"Sec-Fetch-Site", "same-site"}})
                .status,
            403);
  EXPECT_EQ(d.call(Method::Get, "/api/host", {{"Cookie", cookie}}).status, 200);

  auto r = d.call(Method::Post, "/lock", {{"Cookie", cookie}, {"x-tavro-csrf", csrf}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json({{"ok", true}}));
  EXPECT_EQ(set_cookies(r), std::vector<std::string>{"tavro_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0"});
  for (const auto& c : {cookie, other}) EXPECT_EQ(d.call(Method::Get, "/api/host", {{"Cookie", c}}).status, 401);

  // Kept for the next start.
  const auto settings = config::load_settings(d.ts.data_dir());
  ASSERT_TRUE(settings.dashboard.sessions_revoked_at);
  EXPECT_EQ(*settings.dashboard.sessions_revoked_at, d.ts->sessions_revoked_at->load());
  std::ifstream in(config::settings_path(d.ts.data_dir()));
  const auto file = nlohmann::json::parse(in);
  EXPECT_EQ(file.at("dashboard").at("sessionsRevokedAt"), *settings.dashboard.sessions_revoked_at);

  // A new sign-in works at once, and the bearer token still locks.
  const std::string fresh = cookie_pair(set_cookies(d.unlock(kToken, "192.168.1.41"))[0]);
  EXPECT_EQ(d.call(Method::Get, "/api/host", {{"Cookie", fresh}}).status, 200);
  r = d.call(Method::Post, "/lock",
             {{"Authorization", "Bearer dash-token"}, {"x-tavro-csrf", csrf}, {"x-forwarded-proto", "https"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(set_cookies(r),
            std::vector<std::string>{"tavro_session=; Path=/; HttpOnly; SameSite=Strict; Secure; Max-Age=0"});
  EXPECT_EQ(d.call(Method::Get, "/api/host", {{"Cookie", fresh}}).status, 401);

  // A sign-in and a lock in the same millisecond as the lock before: the
  // lock still signs that browser out.
  for (int i = 0; i < 40; ++i) {
    const std::string again = cookie_pair(set_cookies(d.unlock(kToken, fmt::format("192.168.2.{}", i)))[0]);
    ASSERT_EQ(d.call(Method::Get, "/api/host", {{"Cookie", again}}).status, 200) << i;
    ASSERT_EQ(d.call(Method::Post, "/lock", {{"Cookie", again}, {"x-tavro-csrf", csrf}}).status, 200) << i;
    ASSERT_EQ(d.call(Method::Get, "/api/host", {{"Cookie", again}}).status, 401) << "round " << i;
  }
}

TEST(SignIn, OnLoopbackTheRoutesAnswerAlike) {
  test::TestState ts;
  const auto router = api::build_router(*ts, "127.0.0.1");
  Request req(Method::Post, "/unlock", {{"Content-Type", "application/json"}, {"x-tavro-csrf", *ts->csrf_token}},
              R"({"token":"dash-token"})");
  req.set_remote("127.0.0.1", 1);
  auto r = router.handle(req);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(set_cookies(r).size(), 1u);
  Request lock(Method::Post, "/lock", {{"x-tavro-csrf", *ts->csrf_token}});
  EXPECT_EQ(router.handle(lock).status, 200);
  Request page(Method::Get, "/?token=dash-token");
  EXPECT_EQ(router.handle(page).status, 200);  // the dashboard itself; no sign-in here
}

TEST(SignIn, AClientThatSpentItsAttemptsIsRefusedFromTheHead) {
  OffLoopback d;
  http::Server server(api::build_router(*d.ts, "0.0.0.0"));
  server.bind("127.0.0.1:0");
  server.start();
  const std::string csrf = *d.ts->csrf_token;
  httplib::Client c("127.0.0.1", server.port());
  c.set_read_timeout(20, 0);
  for (int i = 1; i <= 10; ++i) {
    auto r = c.Post("/unlock", {{"x-tavro-csrf", csrf}}, R"({"token":"nope"})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << i;
  }
  // The head of a large body and none of it: the 429 comes without it,
  // with what every answer carries.
  const std::string got =
      exchange(server.port(), "POST /unlock HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "x-tavro-csrf: " + csrf + "\r\nContent-Length: 2000000\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 429 Too Many Requests\r\n")) << got;
  EXPECT_NE(got.find("x-frame-options: DENY\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with(R"({"error":"too many attempts — wait a minute and try again"})")) << got;
  // A whole body is refused the same way, even with the right token.
  auto r = c.Post("/unlock", {{"x-tavro-csrf", csrf}}, R"({"token":"dash-token"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 429);
  EXPECT_FALSE(r->has_header("Set-Cookie"));
  // Neither was counted: the next attempt of the window is the eleventh.
  EXPECT_EQ(d.ts->unlock_attempts.count("127.0.0.1", false, unlock::UnlockAttempts::Clock::now()).count, 11u);
  server.stop();
}

namespace {

// A served router off loopback whose dashboard token is `token`.
struct ServedOffLoopback {
  explicit ServedOffLoopback(std::string token) : ts(options(std::move(token))), server(http::Router{}) {
    server.set_router(api::build_router(*ts, "0.0.0.0"));
    server.bind("127.0.0.1:0");
    server.start();
  }
  static test::TestStateOptions options(std::string token) {
    test::TestStateOptions o;
    o.listen = "0.0.0.0:7788";
    o.dashboard_token = std::move(token);
    return o;
  }
  std::string head(std::string_view framing, std::string_view type = "application/json") {
    return "POST /unlock HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " + std::string(type) +
           "\r\nx-tavro-csrf: " + *ts->csrf_token + "\r\n" + std::string(framing) + "\r\n";
  }
  test::TestState ts;
  http::Server server;
};

// A connection to 127.0.0.1:port that sends requests and reads their
// answers one at a time.
class KeptConnection {
 public:
  explicit KeptConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~KeptConnection() { ::close(fd_); }
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;
  bool send(std::string_view bytes) {
    return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // The next answer's status line, once its Content-Length body is read;
  // empty when the server closed first.
  std::string answer() {
    std::string got;
    for (;;) {
      const auto end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::regex length("content-length: *([0-9]+)", std::regex::icase);
        std::smatch m;
        const std::string head = got.substr(0, end);
        const std::size_t body = std::regex_search(head, m, length) ? std::stoul(m[1]) : 0;
        if (got.size() >= end + 4 + body) return got.substr(0, got.find("\r\n"));
      }
      pollfd p{fd_, POLLIN, 0};
      char buf[4096];
      if (::poll(&p, 1, 20'000) <= 0) return {};
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return {};
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  bool closed_by_server() const { return test::peer_closed(fd_); }

 private:
  int fd_;
  bool connected_ = false;
};

// Off loopback the router tells the server whose each request is: the
// connections that show the token count against no stranger's share, so an
// address's strangers still get their share beside however many of the
// owner's connections, and the owner's connections stay open.
TEST(SignIn, TheOwnersConnectionsCountAgainstNoStrangersShareOfTheirAddress) {
  std::unique_ptr<ServedOffLoopback> served;
  {
    test::DescriptorLimit limit(256);  // an address's strangers may hold 32
    served = std::make_unique<ServedOffLoopback>("dash-token");
  }
  const int port = served->server.port();
  const std::string owner = "GET /api/host HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer dash-token\r\n\r\n";
  std::vector<std::unique_ptr<KeptConnection>> owners;
  for (int i = 0; i < 40; ++i) {
    owners.push_back(std::make_unique<KeptConnection>(port));
    ASSERT_TRUE(owners.back()->send(owner));
    ASSERT_EQ(owners.back()->answer(), "HTTP/1.1 200 OK") << i;
  }
  for (std::size_t i = 0; i < owners.size(); ++i) {
    ASSERT_TRUE(owners[i]->send(owner));
    EXPECT_EQ(owners[i]->answer(), "HTTP/1.1 200 OK") << "a second request on the owner's connection " << i;
  }
  // Strangers of that address: their share is whole, and no more.
  std::vector<std::unique_ptr<KeptConnection>> strangers;
  for (int i = 0; i < 34; ++i) {
    strangers.push_back(std::make_unique<KeptConnection>(port));
    ASSERT_TRUE(strangers.back()->send("GET /api/host HTTP/1.1\r\n"));
  }
  const auto closed = [&] {
    return std::count_if(strangers.begin(), strangers.end(), [](const auto& c) { return c->closed_by_server(); });
  };
  EXPECT_TRUE(test::eventually([&] { return closed() >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_GE(static_cast<long>(strangers.size()) - closed(), 30) << "the owner's connections took the strangers' share";
  for (const auto& o : owners) EXPECT_FALSE(o->closed_by_server());
  served->server.stop();
}

// {"token":"..."} with every byte of `token` written as \u00XX, padded with
// blanks to `size` bytes.
std::string escaped_body(std::string_view token, std::size_t size) {
  std::string body = R"({"token":")";
  for (unsigned char c : token) body += fmt::format("\\u{:04x}", c);
  body += "\"}";
  if (body.size() < size) body.append(size - body.size(), ' ');
  return body;
}

std::string chunked(std::string_view body) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += 1000) {
    const auto piece = body.substr(at, 1000);
    out += fmt::format("{:x}\r\n", piece.size()) + std::string(piece) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string send_raw(int port, const std::string& bytes) { return exchange(int(port), std::string_view(bytes)); }

}  // namespace

// The sign-in body has a limit of its own, room for any token the owner
// set written in its longest form; past it the 413 comes from the head,
// before any body byte is sent, and the 415 before it as a body reader
// refuses. Nothing refused is counted.
TEST(SignIn, TheBodyLimitFitsTheTokenAndIsRefusedFromTheHead) {
  const std::string long_token(3000, 't');
  EXPECT_EQ(unlock::body_limit("dash-token"), 4096u);
  EXPECT_EQ(unlock::body_limit(long_token), 18'064u);
  struct Case {
    std::string name, token;
    std::string framing;  // the framing header line(s)
    std::string body;     // sent after the head; empty: the head alone
    std::string type = "application/json";
    std::string status;
    std::string answer;  // the body's end
  };
  const std::size_t short_limit = 4096, long_limit = 18'064;
  const std::string over_text = "Failed to buffer the request body: length limit exceeded";
  const Case cases[] = {
      {"at the limit", "dash-token", fmt::format("Content-Length: {}\r\n", short_limit),
       escaped_body("dash-token", short_limit), "application/json", "HTTP/1.1 200 OK", R"({"ok":true})"},
      {"one over, head alone", "dash-token", fmt::format("Content-Length: {}\r\n", short_limit + 1), "",
       "application/json", "HTTP/1.1 413 Payload Too Large", over_text},
      {"far over, head alone", "dash-token", "Content-Length: 2097152\r\n", "", "application/json",
       "HTTP/1.1 413 Payload Too Large", over_text},
      {"over, not JSON", "dash-token", "Content-Length: 2097152\r\n", "", "text/plain",
       "HTTP/1.1 415 Unsupported Media Type", "Expected request with `Content-Type: application/json`"},
      {"a long owner-set token, every byte escaped", long_token, fmt::format("Content-Length: {}\r\n", long_limit),
       escaped_body(long_token, long_limit), "application/json", "HTTP/1.1 200 OK", R"({"ok":true})"},
      {"the long token's limit, one over", long_token, fmt::format("Content-Length: {}\r\n", long_limit + 1), "",
       "application/json", "HTTP/1.1 413 Payload Too Large", over_text},
      {"chunked at the limit", "dash-token", "Transfer-Encoding: chunked\r\n",
       chunked(escaped_body("dash-token", short_limit)), "application/json", "HTTP/1.1 200 OK", R"({"ok":true})"},
      {"chunked over the limit", "dash-token", "Transfer-Encoding: chunked\r\n",
       chunked(escaped_body("dash-token", short_limit + 1)), "application/json", "HTTP/1.1 413 Payload Too Large",
       over_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServedOffLoopback served(c.token);
    const std::string got = send_raw(served.server.port(), served.head(c.framing, c.type) + c.body);
    EXPECT_EQ(status_line(got), c.status) << got;
    EXPECT_TRUE(got.ends_with(c.answer)) << got;
    EXPECT_NE(got.find("x-frame-options: DENY\r\n"), std::string::npos) << got;
    const bool counted = c.status == "HTTP/1.1 200 OK";
    EXPECT_EQ(served.ts->unlock_attempts.count("127.0.0.1", false, unlock::UnlockAttempts::Clock::now()).count,
              counted ? 2u : 1u);
    served.server.stop();
  }
}

// Over its budget a client gets the 429 from the head first, whatever the
// length it announces; a 413 before that does not use up an attempt.
TEST(SignIn, TheSpentBudgetIsAnsweredBeforeTheBodyLimit) {
  ServedOffLoopback served("dash-token");
  const int port = served.server.port();
  const std::string wrong = R"({"token":"nope"})";
  const std::string over = served.head("Content-Length: 4097\r\n");
  for (int i = 1; i <= 9; ++i)
    EXPECT_EQ(status_line(send_raw(port, served.head(fmt::format("Content-Length: {}\r\n", wrong.size())) + wrong)),
              "HTTP/1.1 401 Unauthorized")
        << i;
  EXPECT_EQ(status_line(send_raw(port, over)), "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(status_line(send_raw(port, served.head(fmt::format("Content-Length: {}\r\n", wrong.size())) + wrong)),
            "HTTP/1.1 401 Unauthorized");  // the tenth
  const std::string refused = send_raw(port, over);
  EXPECT_EQ(status_line(refused), "HTTP/1.1 429 Too Many Requests") << refused;
  EXPECT_TRUE(refused.ends_with(R"({"error":"too many attempts — wait a minute and try again"})")) << refused;
  EXPECT_EQ(status_line(send_raw(port, served.head("Transfer-Encoding: chunked\r\n") + chunked(wrong))),
            "HTTP/1.1 429 Too Many Requests");
  served.server.stop();
}

// Served off loopback from many source addresses: strangers that guess,
// alone in a burst or together past the total, never refuse the right token
// from an address that has not guessed wrong.
TEST(SignIn, GuessesFromOtherAddressesNeverRefuseTheOwnersRightToken) {
  ServedOffLoopback served("dash-token");
  const int port = served.server.port();
  const auto post = [&](std::string_view token) {
    const std::string body = fmt::format(R"({{"token":"{}"}})", token);
    return served.head(fmt::format("Content-Length: {}\r\n", body.size())) + body;
  };
  const auto get = [](std::string_view target, std::string_view extra = {}) {
    return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}Connection: close\r\n\r\n", target, extra);
  };
  const std::string wrong[] = {get("/api/host", "Authorization: Bearer nope\r\n"), get("/?token=nope"), post("nope")};

  // One stranger's burst, every way of guessing at once.
  std::vector<std::string> answers(24);
  {
    std::vector<std::jthread> burst;
    for (std::size_t i = 0; i < answers.size(); ++i)
      burst.emplace_back([&, i] { answers[i] = status_line(exchange(port, wrong[i % 3], "127.0.0.5")); });
  }
  const auto not_refused = std::count_if(answers.begin(), answers.end(), [](const std::string& a) {
    return !a.empty() && a != "HTTP/1.1 429 Too Many Requests";
  });
  EXPECT_LE(not_refused, 10);
  EXPECT_EQ(status_line(exchange(port, post("dash-token"), "127.0.0.5")), "HTTP/1.1 429 Too Many Requests");
  EXPECT_LE(served.ts->unlock_attempts.wrong_total(), unlock::kAttemptLimit);  // the burst's excess added nothing

  // Strangers on ten more addresses spend the total between them; one more
  // has its first guess, and its second is refused.
  for (int peer = 6; peer <= 15; ++peer)
    for (int i = 0; i < 10; ++i) exchange(port, wrong[i % 3], fmt::format("127.0.0.{}", peer).c_str());
  EXPECT_GE(served.ts->unlock_attempts.wrong_total(), unlock::kAttemptTotal);
  EXPECT_EQ(status_line(exchange(port, post("nope"), "127.0.0.16")), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(status_line(exchange(port, post("nope"), "127.0.0.16")), "HTTP/1.1 429 Too Many Requests");

  // The owner, from addresses that guessed nothing, by link and by POST.
  for (int peer = 20; peer <= 25; ++peer) {
    const std::string source = fmt::format("127.0.0.{}", peer);
    const std::string link = exchange(port, get("/jobs?token=dash-token"), source.c_str());
    EXPECT_EQ(status_line(link), "HTTP/1.1 303 See Other") << source << link;
    EXPECT_NE(link.find("tavro_session="), std::string::npos) << source;
    const std::string unlocked = exchange(port, post("dash-token"), source.c_str());
    EXPECT_EQ(status_line(unlocked), "HTTP/1.1 200 OK") << source << unlocked;
  }
  // A stranger that guessed wrong is refused now, even with the right
  // token: within its own ten, by the total.
  EXPECT_EQ(status_line(exchange(port, post("dash-token"), "127.0.0.16")), "HTTP/1.1 429 Too Many Requests");
  EXPECT_EQ(status_line(exchange(port, get("/?token=dash-token"), "127.0.0.16")), "HTTP/1.1 429 Too Many Requests");
  served.server.stop();
}
