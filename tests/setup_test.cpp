// The setup server: its address rules, guard, pages and browser pairing, on
// a real listener on loopback.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "build_info.h"
#include "build_trust.h"
#include "config.h"
#include "setup.h"
#include "support/temp_dir.h"

using namespace quillfen;

namespace {

// Counts matches that do not overlap, since each search starts after the previous match: "aa"
// occurs once in "aaa". The needle must not be empty, or the search would stay on the same spot
// for ever.
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// What the pairing route handed to the exchange, and what the exchange does.
struct Exchange {
  struct Call {
    std::optional<std::filesystem::path> token_file;
    std::string code, api_base;
  };
  // Guards calls, because the exchange runs on server threads or on several test threads at once.
  // The tests set accept and delay before an exchange can run.
  std::mutex mutex;
  std::vector<Call> calls;
  // Off by default, so a test has to ask for a successful pairing.
  bool accept = false;
  std::chrono::milliseconds delay{0};
};

// Puts a recording exchange in place of the real one for a scope.
class ScopedExchange {
 public:
  // The exchange is a global, and the replacement keeps a reference to ex. Declare the Exchange
  // first, then this, then the server: destruction runs in reverse, so the server has stopped
  // before the real exchange returns and ex goes away.
  explicit ScopedExchange(Exchange& ex) : saved_(setup::pair_exchange) {
    setup::pair_exchange = [&ex](const std::optional<std::filesystem::path>& file, const std::string& code,
                                 const std::string& base) {
      // The delay comes before the lock. Inside it, concurrent calls would queue up here instead
      // of overlapping.
      std::this_thread::sleep_for(ex.delay);
      std::lock_guard lock(ex.mutex);
      // The call is recorded before the refusal, so tests can check what was sent even when the
      // pairing fails.
      ex.calls.push_back({file, code, base});
      if (!ex.accept) throw Error("pairing code was NOT accepted");
    };
  }
  ~ScopedExchange() { setup::pair_exchange = saved_; }

 private:
  setup::PairExchange saved_;
};

// setup::serve on its own thread, with the state it serves.
class Running {
 public:
  explicit Running(const std::filesystem::path& data_dir, config::Settings settings = {},
                   std::string listen = "127.0.0.1:0") {
    std::promise<setup::SetupState> ready;
    auto got = ready.get_future();
    // The address, settings and directory are captured by value because the server goes on running
    // after the constructor has returned.
    returned_ = std::async(std::launch::async, [&ready, data_dir, settings, listen] {
      try {
        // The callback delivers the state with the address really bound, which is how a test that
        // asked for port 0 learns its port.
        setup::serve(listen, settings, data_dir, [&](const setup::SetupState& s) { ready.set_value(s); });
      } catch (...) {
        // An error before the server is ready, such as an address in use, travels through the
        // promise and is thrown again in the constructor instead of leaving it waiting.
        ready.set_exception(std::current_exception());
      }
    });
    // Blocks until the server is ready or has failed, so a finished Running can be sent requests
    // at once.
    state_ = got.get();
    // Searches for the last colon because an IPv6 address has colons of its own: "[::1]:40123"
    // gives 40123.
    port_ = std::stoi(state_.listen.substr(state_.listen.rfind(':') + 1));
  }
  ~Running() {
    // Firing done makes serve() return, and the wait keeps the data directory and any replaced
    // exchange in place until it has. After a successful pairing done has already fired, so firing
    // it twice has to be harmless.
    state_.done->fire();
    returned_.wait();
  }
  const setup::SetupState& state() const { return state_; }
  int port() const { return port_; }
  // Makes a new client for each call, so one request's connection does not carry over to the next.
  // It speaks IPv4 only, which is why the IPv6 test builds its own.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    return c;
  }
  httplib::Headers csrf() const { return {{"x-tavro-csrf", *state_.csrf}}; }
  // Whether serve() returned within a generous bound.
  bool returns() { return returned_.wait_for(std::chrono::seconds(30)) == std::future_status::ready; }

 private:
  setup::SetupState state_;
  std::future<void> returned_;
  int port_ = 0;
};

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Answers that get past the guard carry all four of these. Its refusals carry none of them.
const char* kHeaders[] = {"cache-control", "x-content-type-options", "referrer-policy", "content-security-policy"};

}  // namespace

TEST(SetupAddress, NumericLoopbackAddressesOnly) {
  struct Case {
    const char* text;
    bool parses;
    bool loopback;
    // The address written back in its normal form: "[0:0:0:0:0:0:0:1]:5" comes out as "[::1]:5".
    // Rows that do not parse leave this and loopback unused.
    const char* written;
  } cases[] = {
      {"127.0.0.1:7788", true, true, "127.0.0.1:7788"},
      {"127.1.2.3:0", true, true, "127.1.2.3:0"},
      {"[::1]:7788", true, true, "[::1]:7788"},
      {"[0:0:0:0:0:0:0:1]:5", true, true, "[::1]:5"},
      {"0.0.0.0:7788", true, false, "0.0.0.0:7788"},
      {"192.168.1.20:7788", true, false, "192.168.1.20:7788"},
      {"128.0.0.1:80", true, false, "128.0.0.1:80"},
      {"[::ffff:127.0.0.1]:7788", true, false, "[::ffff:127.0.0.1]:7788"},
      {"[::]:7788", true, false, "[::]:7788"},
      {"localhost:7788", false, false, ""},
      {"127.0.0.1", false, false, ""},
      {"127.1:80", false, false, ""},
      {"127.0.0.1:", false, false, ""},
      {"127.0.0.1:65536", false, false, ""},
      {"127.0.0.1:-1", false, false, ""},
      {"127.0.0.1:80x", false, false, ""},
      {"::1:7788", false, false, ""},
      {"[::1]", false, false, ""},
      {"[::1]7788", false, false, ""},
      {"[localhost]:7788", false, false, ""},
      {"", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (!c.parses) {
      EXPECT_THROW(setup::parse_listen_address(c.text), Error);
      continue;
    }
    auto a = setup::parse_listen_address(c.text);
    EXPECT_EQ(a.loopback, c.loopback);
    EXPECT_EQ(a.text(), c.written);
  }
}

TEST(SetupServe, RefusesBeforeServing) {
  test::TempDir dir;
  try {
    setup::serve("localhost:7788", {}, dir.path());
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.top(), "invalid setup listen address");
    // The one cause is the parser's own error, kept beneath the general message.
    EXPECT_EQ(e.causes().size(), 1u);
  }
  try {
    setup::serve("0.0.0.0:7788", {}, dir.path());
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.top(), "Pair Tavro locally first, using a loopback --listen address");
    // The address itself was readable, so the refusal stands alone without a cause.
    EXPECT_TRUE(e.causes().empty());
  }
  // A port another listener holds.
  Running first(dir.path());
  try {
    setup::serve(first.state().listen, {}, dir.path());
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.top(), "starting Tavro setup");
    // The text for EADDRINUSE on Linux, whose number is 98. Other systems number it differently.
    EXPECT_EQ(e.chain().back(), "Address already in use (os error 98)");
  }
  // Neither the refused starts nor the server still running may write to the data directory before
  // a pairing is tried.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(SetupServe, StateOfOneRun) {
  test::TempDir dir;
  config::Settings settings;
  settings.api_base = "http://127.0.0.1:9/base";
  // Both ask for port 0, so the system picks two different ports and the servers can run side by
  // side.
  Running a(dir.path(), settings), b(dir.path());
  EXPECT_EQ(a.state().listen, "127.0.0.1:" + std::to_string(a.port()));
  EXPECT_NE(a.port(), 0);
  EXPECT_EQ(a.state().api_base, "http://127.0.0.1:9/base");
  // Settings without an api_base fall back to the built-in one.
  EXPECT_EQ(b.state().api_base, config::DEFAULT_API_BASE());
  EXPECT_EQ(a.state().csrf->size(), 64u);
  // find_first_not_of returns npos when every character is a lower-case hex digit. Sixty-four of
  // them stand for 32 bytes.
  EXPECT_EQ(a.state().csrf->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a.state().csrf, *b.state().csrf);
  // A page of one run cannot pair against the other.
  auto r = b.client().Post("/api/setup/pair", a.csrf(), R"({"code":"x","local_store":true})", "application/json");
  ASSERT_TRUE(r);
  // The body is well formed and has consent, so the token from the other run is what gets it
  // refused.
  EXPECT_EQ(r->status, 403);
}

TEST(SetupServe, IPv6Loopback) {
  test::TempDir dir;
  Running s(dir.path(), {}, "[::1]:0");
  EXPECT_EQ(s.state().listen, "[::1]:" + std::to_string(s.port()));
  httplib::Client c("::1", s.port());
  // The Host header is written out because the guard expects exactly the listen text, here with
  // brackets and port.
  auto r = c.Get("/api/status", {{"Host", s.state().listen}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(SetupGuard, RefusesAnythingButItsOwnPage) {
  test::TempDir dir;
  Running s(dir.path());
  const std::string listen = s.state().listen, port = std::to_string(s.port());
  // The altered tokens below are one character shorter, one longer, and of equal length with the
  // first character swapped. The swap picks b for a and a for anything else, so it differs
  // whatever token this run drew.
  const std::string token = *s.state().csrf;
  const std::string pair = R"({"code":"  ","local_store":true})";  // the code check answers 400
  // The status shows how far a request got. 403 is the guard, 400 means the guard let it through
  // to the code check, and 404 and 405 come from the routes behind the guard. The 405 row
  // therefore carries a valid token: a POST without one would stop at 403.
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"own page", "GET", "/", {{"Sec-Fetch-Site", "none"}}, 200},
      {"host as localhost", "GET", "/", {{"Host", "localhost:" + port}}, 403},
      {"host without port", "GET", "/", {{"Host", "127.0.0.1"}}, 403},
      {"host not ASCII", "GET", "/", {{"Host", "127.0.0.1:" + port + "\xc3\xa9"}}, 403},
      {"long host", "GET", "/", {{"Host", std::string(4000, 'a')}}, 403},
      {"own host twice", "GET", "/", {{"Host", listen}, {"Host", listen}}, 403},
      {"own host, then another", "GET", "/", {{"Host", listen}, {"Host", "evil.example"}}, 403},
      {"own origin", "GET", "/api/status", {{"Origin", "http://" + listen}}, 200},
      {"secure origin", "GET", "/api/status", {{"Origin", "https://" + listen}}, 403},
      {"null origin", "GET", "/api/status", {{"Origin", "null"}}, 403},
      {"other origin", "GET", "/api/status", {{"Origin", "http://evil.example"}}, 403},
      {"same-origin", "GET", "/api/status", {{"Sec-Fetch-Site", "same-origin"}}, 200},
      {"same-site", "GET", "/api/status", {{"Sec-Fetch-Site", "same-site"}}, 403},
      {"cross-site", "GET", "/api/status", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"upper-case none", "GET", "/api/status", {{"Sec-Fetch-Site", "None"}}, 403},
      {"no token", "POST", "/api/setup/pair", {}, 403},
      {"token one short", "POST", "/api/setup/pair", {{"x-tavro-csrf", token.substr(1)}}, 403},
      {"token one longer", "POST", "/api/setup/pair", {{"x-tavro-csrf", token + "0"}}, 403},
      {"token one changed", "POST", "/api/setup/pair",
       {{"x-tavro-csrf", (token[0] == 'a' ? "b" : "a") + token.substr(1)}}, 403},
      {"token", "POST", "/api/setup/pair", {{"x-tavro-csrf", token}}, 400},
      {"token, foreign site", "POST", "/api/setup/pair", {{"x-tavro-csrf", token}, {"Sec-Fetch-Site", "same-site"}},
       403},
      {"no such path", "GET", "/nosuch", {}, 404},
      {"no such method", "POST", "/api/status", {{"x-tavro-csrf", token}}, 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A GET needs no token but still has to pass the Host, Origin and Sec-Fetch-Site checks. These
    // compare exactly: "None" with a capital is refused, and so is the right Host sent twice.
    auto client = s.client();
    auto r = c.method == "GET" ? client.Get(c.path, c.headers)
                               : client.Post(c.path, c.headers, pair, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 403) {
      // A refusal is a bare status, with no body, no content type and none of the page headers.
      EXPECT_EQ(r->body, "");
      for (const char* h : kHeaders) EXPECT_FALSE(r->has_header(h)) << h;
      EXPECT_FALSE(r->has_header("content-type"));
    } else {
      EXPECT_EQ(r->get_header_value("cache-control"), "no-store");
      EXPECT_EQ(r->get_header_value("x-content-type-options"), "nosniff");
      EXPECT_EQ(r->get_header_value("referrer-policy"), "no-referrer");
      // The policy is built from this run's token, so it matches the pages of this server and no
      // other run's.
      EXPECT_EQ(r->get_header_value("content-security-policy"), setup::content_security_policy(token));
    }
  }
}

TEST(SetupGuard, RefusesAWriteBeforeReadingItsBody) {
  // The guard answers from the request head: a refused POST never reaches
  // the body limit. The server closes on the unread rest, which may reset
  // the connection before the client has read the answer.
  std::signal(SIGPIPE, SIG_IGN);
  test::TempDir dir;
  Running s(dir.path());
  // One MiB without a token. If the body were looked at first, the size limit would answer 413
  // instead of 403.
  auto r = s.client().Post("/api/setup/pair", std::string(1 << 20, 'x'), "application/json");
  // With the connection reset there is no answer to check, and that outcome is allowed.
  if (r) {
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->body, "");
  }
  // Whichever way the refused write ended, the server must go on answering others.
  auto status = s.client().Get("/api/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
}

TEST(SetupPages, PageStatusAndIcon) {
  test::TempDir dir;
  Running s(dir.path());
  const std::string token = *s.state().csrf;
  auto r = s.client().Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("content-type"), "text/html; charset=utf-8");
  // Two of the three are the nonces of the style and script tags checked below.
  EXPECT_EQ(count(r->body, token), 3u);
  // An opening double brace left in the page would be a placeholder that was not filled in.
  EXPECT_EQ(r->body.find("{{"), std::string::npos);
  // The policy names the token twice, as the page has two tags with a nonce. If the two disagreed,
  // the browser would block the style or the script.
  EXPECT_EQ(count(r->get_header_value("content-security-policy"), token), 2u);
  EXPECT_EQ(count(r->body, "<style nonce=\"" + token + "\">"), 1u);
  EXPECT_EQ(count(r->body, "<script nonce=\"" + token + "\">"), 1u);
  EXPECT_EQ(count(r->body, "Tavro by Quillfen " + std::string(build::version())), 1u);
  EXPECT_NE(r->body.find("<title>Set up Tavro by Quillfen</title>"), std::string::npos);
  EXPECT_NE(r->body.find("<label class=consent><input type=checkbox id=local-store required> Store the pairing "
                         "credential locally on this computer.</label>"),
            std::string::npos);
  EXPECT_NE(r->body.find("<button id=\"submit\" type=\"submit\">Connect Tavro</button>"), std::string::npos);

  r = s.client().Get("/api/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("content-type"), "application/json");
  // The doubled braces are fmt's escape for single ones, so the expected body is plain JSON on one
  // line. The order of the keys is part of the check.
  EXPECT_EQ(r->body, fmt::format(R"({{"product":"Tavro by Quillfen","version":"{}","setupRequired":true,"paired":false}})",
                                 build::version()));

  r = s.client().Get("/favicon.svg");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("content-type"), "image/svg+xml");
  EXPECT_NE(r->body.find("viewBox=\"0 0 1024 1024\""), std::string::npos);
  EXPECT_NE(r->body.find("role=\"img\""), std::string::npos);

  r = s.client().Head("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // HEAD answers with the status of the GET but must not send the page.
  EXPECT_EQ(r->body, "");
}

TEST(SetupPair, RefusesBadRequestsBeforeTheExchange) {
  test::TempDir dir;
  Exchange ex;
  ScopedExchange scoped(ex);
  Running s(dir.path());
  const std::string invalid = R"({"error":"Enter a valid pairing code."})";
  const std::string consent = R"({"error":"Allow local credential storage to pair this computer."})";
  // store is pasted in as raw JSON, so "true" becomes a boolean. The code is set through the
  // library instead, which escapes tabs and line feeds, so they reach the server as part of the
  // value and do not break the JSON.
  auto body = [](const std::string& code, const char* store = "true") {
    auto j = nlohmann::json::parse(fmt::format(R"({{"local_store":{}}})", store));
    j["code"] = code;
    return j.dump();
  };
  // The length limit counts bytes after decoding: 171 characters of three bytes make 513, one too
  // many, while 512 gets as far as the consent question. The code is checked before consent, so a
  // row with both wrong gets the code's message. Leaving out local_store counts as no consent
  // (400), but a value of the wrong type is a 422.
  struct Case {
    std::string name;
    std::string body;
    std::string type;
    int status;          // 4: any 4xx
    std::string answer;  // empty: not compared
  } cases[] = {
      {"empty", body(""), "application/json", 400, invalid},
      {"spaces", body("   "), "application/json", 400, invalid},
      {"Unicode spaces", body("\u3000\u00a0"), "application/json", 400, invalid},
      {"513 bytes", body(std::string(513, 'a')), "application/json", 400, invalid},
      {"171 three-byte characters", body(repeat("\u20ac", 171)), "application/json", 400, invalid},
      {"a tab inside", body("AB\tC"), "application/json", 400, invalid},
      {"a line feed inside", body("AB\nC"), "application/json", 400, invalid},
      {"DEL inside", body("AB\x7f" "C"), "application/json", 400, invalid},
      {"U+0085 inside", body("AB\u0085C"), "application/json", 400, invalid},
      {"invalid and no consent", body("\t", "false"), "application/json", 400, invalid},
      {"512 bytes without consent", R"({"code":")" + std::string(512, 'a') + R"("})", "application/json", 400, consent},
      {"consent false", body("ABC", "false"), "application/json", 400, consent},
      {"no code", R"({"local_store":true})", "application/json", 422, ""},
      {"code not text", R"({"code":5,"local_store":true})", "application/json", 422, ""},
      {"consent not boolean", R"({"code":"ABC","local_store":"yes"})", "application/json", 422, ""},
      {"not JSON", R"({"code":)", "application/json", 400, ""},
      {"200 nested arrays", std::string(200, '[') + std::string(200, ']'), "application/json", 4, ""},
      {"not JSON content", body("ABC"), "text/plain", 415, ""},
      {"3,000 bytes", body(std::string(3000, 'a')), "application/json", 413, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.client().Post("/api/setup/pair", s.csrf(), c.body, c.type.c_str());
    // Past the limit the server closes on the unread rest, which may reset
    // the connection first; the router answers the same request below.
    if (!r && c.status == 413) continue;
    ASSERT_TRUE(r);
    // The exact status for the deeply nested body is left open. It only has to be a client error.
    if (c.status == 4) {
      EXPECT_EQ(r->status / 100, 4) << r->body;
    } else {
      EXPECT_EQ(r->status, c.status) << r->body;
    }
    if (!c.answer.empty()) {
      EXPECT_EQ(r->body, c.answer);
      EXPECT_EQ(r->get_header_value("content-type"), "application/json");
    }
    // Errors must not be cached either, including those given before the code is looked at.
    EXPECT_EQ(r->get_header_value("cache-control"), "no-store");
  }
  // Goes straight to the router without a socket, so no reset can hide the 413. The guard still
  // applies there, so the Host and token are supplied by hand.
  http::Request big(http::Method::Post, "/api/setup/pair",
                    {{"Host", s.state().listen}, {"x-tavro-csrf", *s.state().csrf}, {"Content-Type", "application/json"}},
                    body(std::string(3000, 'a')));
  auto res = setup::router(s.state()).handle(big);
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(res.header("cache-control"), "no-store");

  // After all these refusals nothing may have happened: no exchange, no credentials folder and no
  // stop of the server.
  EXPECT_TRUE(ex.calls.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "credentials"));
  EXPECT_FALSE(s.state().done->fired());
}

TEST(SetupPair, AFailedExchangeKeepsServing) {
  test::TempDir dir;
  Exchange ex;
  ScopedExchange scoped(ex);
  config::Settings settings;
  settings.api_base = "http://127.0.0.1:9";
  // The test does not create the data folder, so by the time of the pairing the program has to
  // have made it as well as the credentials folder inside.
  Running s(dir / "data", settings);
  const std::string failed = R"({"error":"Pairing did not finish. Check the code and try again."})";

  // The code goes out trimmed; the credentials folder is private.
  auto r = s.client().Post("/api/setup/pair", s.csrf(), "{\"code\":\" \\n AB C \\u3000\",\"local_store\":true,\"x\":1}",
                           "application/json");
  ASSERT_TRUE(r);
  // The exchange's own message, "pairing code was NOT accepted", stays out of the answer. The
  // browser gets one fixed sentence.
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, failed);
  // ASSERT rather than EXPECT, because the next lines index into calls.
  ASSERT_EQ(ex.calls.size(), 1u);
  // The space, line feed and ideographic space around the code are gone, while the single space
  // inside it stays. The unknown field x in the body is ignored.
  EXPECT_EQ(ex.calls[0].code, "AB C");
  EXPECT_EQ(ex.calls[0].token_file, dir / "data" / "credentials" / "pairing-token");
  EXPECT_EQ(ex.calls[0].api_base, "http://127.0.0.1:9");
  // Mode 0700 lets the owner alone list or enter the folder.
  EXPECT_EQ(test::mode_of(dir / "data" / "credentials"), 0700u);

  // 512 bytes pass the code check; an existing folder is narrowed again.
  std::filesystem::permissions(dir / "data" / "credentials", std::filesystem::perms(0755));
  r = s.client().Post("/api/setup/pair", s.csrf(),
                      R"({"code":")" + std::string(512, 'a') + R"(","local_store":true})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, failed);
  ASSERT_EQ(ex.calls.size(), 2u);
  EXPECT_EQ(ex.calls[1].code.size(), 512u);
  // Creating a folder that already exists leaves its mode alone, so the mode has to be set
  // separately on every attempt.
  EXPECT_EQ(test::mode_of(dir / "data" / "credentials"), 0700u);
  // A failed exchange must not fire done, or the user could not try a second code.
  EXPECT_FALSE(s.state().done->fired());
  r = s.client().Get("/api/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(SetupPair, NoPrivateFolderNoExchange) {
  test::TempDir dir;
  Exchange ex;
  // The exchange would accept, so the 500 below can only come from the step before it.
  ex.accept = true;
  ScopedExchange scoped(ex);
  Running s(dir.path());
  // A plain file with the folder's name makes it impossible to create the folder.
  test::write_file(dir / "credentials", "a file where the folder should be");
  auto r = s.client().Post("/api/setup/pair", s.csrf(), R"({"code":"ABC","local_store":true})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, R"({"error":"Could not prepare private credential storage."})");
  EXPECT_TRUE(ex.calls.empty());
  // The file in the way is left as it was, neither replaced nor removed.
  EXPECT_EQ(test::read_file(dir / "credentials"), "a file where the folder should be");
  EXPECT_FALSE(s.state().done->fired());
}

TEST(SetupPair, RealExchangeIsNotThereYet) {
  // Until the code exchange exists every code fails with the endpoint's
  // own sentence, and the server goes on.
  test::TempDir dir;
  // No ScopedExchange is set up here, so the request runs into the exchange the program itself
  // installs.
  Running s(dir.path());
  auto r = s.client().Post("/api/setup/pair", s.csrf(), R"({"code":"ABC","local_store":true})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, R"({"error":"Pairing did not finish. Check the code and try again."})");
  EXPECT_FALSE(s.state().done->fired());
}

TEST(SetupPair, SuccessEndsTheServerAndFreesTheAddress) {
  test::TempDir dir;
  Exchange ex;
  ex.accept = true;
  ScopedExchange scoped(ex);
  Running s(dir.path());
  auto r = s.client().Post("/api/setup/pair", s.csrf(), R"({"code":"ABC","local_store":true})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"paired":true})");
  // The answer that ends the server still carries the page's policy. The state is usable here
  // because its parts are shared with this copy.
  EXPECT_EQ(r->get_header_value("content-security-policy"), setup::content_security_policy(*s.state().csrf));
  // Running's destructor has not fired done yet, so it is the pairing itself that made serve()
  // return.
  EXPECT_TRUE(s.returns());
  // The listener is closed: the daemon can bind the same address.
  Running again(dir.path(), {}, s.state().listen);
  // s is still in scope, so the address was freed by serve() returning. Were it still held, the
  // constructor of again would have thrown the bind error.
  EXPECT_EQ(again.state().listen, s.state().listen);
}

TEST(SetupPair, ConcurrentAttemptsPairOnce) {
  test::TempDir dir;
  Exchange ex;
  ex.accept = true;
  // Holds the first exchange open for 200 ms, so that the other attempts arrive while it is still
  // running.
  ex.delay = std::chrono::milliseconds(200);
  ScopedExchange scoped(ex);
  // The state is made by hand and no server runs. The listen address is a label here and is not
  // bound.
  setup::SetupState state{.listen = "127.0.0.1:1",
                          .api_base = "http://127.0.0.1:9",
                          .data_dir = dir.path(),
                          .csrf = std::make_shared<const std::string>(64, 'a'),
                          .done = std::make_shared<setup::Done>(),
                          .paired = std::make_shared<setup::Paired>()};
  std::vector<std::future<http::Response>> answers;
  for (int i = 0; i < 5; ++i) {
    // The threads borrow state by reference. The futures are declared after it and wait for their
    // threads when destroyed, so state outlives them.
    answers.push_back(std::async(std::launch::async, [&] {
      // No Host or token is needed, because setup::pair is called directly, behind the guard.
      http::Request req(http::Method::Post, "/api/setup/pair", {{"Content-Type", "application/json"}},
                        R"({"code":"ABC","local_store":true})");
      return setup::pair(state, req);
    }));
  }
  std::vector<int> statuses;
  for (auto& a : answers) {
    auto res = a.get();
    statuses.push_back(res.status);
    if (res.status == 409) {
      EXPECT_EQ(res.body, "");
    }
  }
  // Which attempt wins depends on timing, so the statuses are sorted before they are compared.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 409, 409, 409, 409}));
  // The losers are turned away before the exchange. A second call could spend the same code twice.
  EXPECT_EQ(ex.calls.size(), 1u);
  // One success both stops the server and marks the state as paired, so an attempt that comes
  // later is refused too.
  EXPECT_TRUE(state.done->fired());
  EXPECT_TRUE(state.paired->value);
}

TEST(SetupGate, OpensOnlyWhenNothingIsPaired) {
  // A listen address off loopback shows whether the gate opened without
  // binding anything.
  const std::string refused = "Pair Tavro locally first, using a loopback --listen address";
  // In device_url_env an empty string is a variable set to nothing, and that already counts as a
  // device given. In the settings a null device_url does not count, nor does a mode of phone or an
  // account_email alone. In those rows the gate still opens.
  struct Case {
    std::string name;
    std::optional<std::string> settings;
    bool device_given;
    std::optional<std::string> device_url_env;
    bool opens;
  } cases[] = {
      {"no settings", std::nullopt, false, std::nullopt, true},
      {"empty settings", "{}", false, std::nullopt, true},
      {"--device", std::nullopt, true, std::nullopt, false},
      {"QUILLFEN_DEVICE_URL empty", std::nullopt, false, "", false},
      {"QUILLFEN_DEVICE_URL", std::nullopt, false, "http://127.0.0.1:9", false},
      {"mode account", R"({"mode":"account"})", false, std::nullopt, false},
      {"mode phone only", R"({"mode":"phone"})", false, std::nullopt, true},
      {"account_email only", R"({"account_email":"a@b.c"})", false, std::nullopt, true},
      {"device_url null", R"({"device_url":null})", false, std::nullopt, true},
      {"device_url", R"({"device_url":"http://127.0.0.1:9"})", false, std::nullopt, false},
      {"token_file", R"({"token_file":"/t"})", false, std::nullopt, false},
      {"companion_token_file", R"({"companion_token_file":"/t"})", false, std::nullopt, false},
      {"account_user_id", R"({"account_user_id":"u"})", false, std::nullopt, false},
      {"companion_id", R"({"companion_id":"c"})", false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::ScopedEnv env({{"ZADODIZEV_DATA_DIR", dir.path().string()}, {"QUILLFEN_DEVICE_URL", c.device_url_env}});
    if (c.settings) test::write_file(dir / "settings.json", *c.settings);
    try {
      setup::run_if_unpaired("0.0.0.0:7788", c.device_given);
      EXPECT_FALSE(c.opens);
    } catch (const Error& e) {
      EXPECT_TRUE(c.opens);
      // The message is compared so that another error, say from reading the settings, does not
      // pass for an open gate.
      EXPECT_EQ(e.top(), refused);
    }
  }

  // An unreadable settings.json is its own error; nothing is parsed further.
  test::TempDir dir;
  test::ScopedEnv env({{"ZADODIZEV_DATA_DIR", dir.path().string()}, {"QUILLFEN_DEVICE_URL", std::nullopt}});
  test::write_file(dir / "settings.json", "{not json");
  try {
    setup::run_if_unpaired("0.0.0.0:7788", false);
    FAIL();
  } catch (const Error& e) {
    // The refusal would mean that broken settings had been taken for empty ones and the gate had
    // opened.
    EXPECT_NE(e.top(), refused);
  }
  // Read first, whatever else says the machine is paired.
  EXPECT_THROW(setup::run_if_unpaired("127.0.0.1:0", true), Error);

  // Something paired: the address is never looked at.
  test::TempDir fresh;
  test::ScopedEnv env2({{"ZADODIZEV_DATA_DIR", fresh.path().string()}});
  // The parser refuses localhost, as the address table shows, so returning quietly proves that the
  // address was not parsed.
  EXPECT_NO_THROW(setup::run_if_unpaired("localhost:7788", true));
}

// Covers the check on its own, without the trimming the route does first. Control characters are
// refused in all their ranges: those below U+0020, DEL, and U+0080 to U+009F. U+00A0 is the first
// character past the last range and is allowed inside a code.
TEST(SetupPair, ValidCodes) {
  struct Case {
    // A std::string rather than a char pointer, so that one row can hold a NUL in the middle. That
    // row gives its length of 3, since without it the text would end after the A.
    std::string code;
    bool valid;
  } cases[] = {
      {"A", true},
      {"AB C", true},
      {std::string(512, 'x'), true},
      {"\u00e9\u4e2d", true},
      {"", false},
      {std::string(513, 'x'), false},
      {std::string("A\0B", 3), false},
      {"A\x1f", false},
      {"A\x7f", false},
      {"A\u009f", false},
      {"A\u00a0B", true},
  };
  for (const auto& c : cases) EXPECT_EQ(setup::valid_code(c.code), c.valid) << c.code;
}
