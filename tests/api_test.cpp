/*
 * Checks request guarding, routing and error answers at three depths: the api predicates are
 * called directly on tables of inputs, a small fixture router runs in process behind the assembled
 * layers, and the same router is served on a real loopback socket for streaming and raw bytes. A
 * test builds a test state first and hands it to the router, then reads the CSRF token or sends
 * bus events through that same state. Most expectations sit in case tables, so a new rule is
 * usually one more row.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "api.h"
#include "api/error_answers.h"
#include "main_serve.h"
#include "platform/log.h"
#include "support/alloc_faults.h"
#include "support/test_state.h"

using namespace quillfen;
using http::Method;
using http::Request;
using http::Response;

namespace {

// Looked up by name on in-process answers, refusals and 404s included. The loops check presence;
// just cache-control and x-frame-options also have their values compared.
const std::vector<std::string> kSecurityHeaders = {"content-security-policy", "x-content-type-options",
                                                   "referrer-policy", "x-frame-options", "cache-control"};

// The write and read groups of a fixture table, through every layer.
http::Router fixture_router(AppState state, const std::string& bound_host) {
  // The two groups stay separate until assemble_router joins them. The tables below show the
  // effect: a POST without the CSRF token gets 403, while a GET needs none.
  http::Router write, read;
  write.post("/api/jobs", [](Request&) { return http::text(202, "enqueued"); });
  // Echoes the number of body bytes received, so a test can tell a complete upload from a
  // truncated one.
  write.post("/api/big", [](Request& r) { return http::text(200, std::to_string(r.body().size())); });
  read.get("/api/jobs", [](Request&) { return http::text(200, "jobs"); });
  // Overlaps with the :id route below; the test expects the literal path to win, giving "ops" and
  // not "model ops".
  read.get("/api/models/ops", [](Request&) { return http::text(200, "ops"); });
  read.get("/api/models/:id", [](Request& r) { return http::text(200, "model " + r.capture("id")); });
  read.get("/api/broken", [](Request&) -> Response {
    // The messages run from the outermost step to the innermost cause. The tests rely on this
    // order: the first may reach the client and the log, the second must reach neither.
    throw Error(std::vector<std::string>{"reading /x/settings.json", "Permission denied (os error 13)"});
  });
  // The lambda copies state here, before the return statement moves it away, so this line must
  // stay above that one. The 100 ms is the idle time after which the stream test expects a
  // keep-alive.
  read.get("/api/events", [state](Request&) { return api::events_handler(state, {std::chrono::milliseconds(100)}); });
  return api::assemble_router(std::move(state), bound_host, std::move(write), std::move(read));
}

// Runs a request through the layers without a socket. Headers go in exactly as given, so a case
// can hold duplicates, NUL bytes or control characters that an HTTP client might refuse to send.
Response call(const http::Router& router, Method m, const std::string& target,
              std::vector<Request::Header> headers = {}) {
  Request req(m, target, std::move(headers));
  return router.handle(req);
}

// Throws if the body is not JSON or has no string "error", so a wrong kind of answer fails the
// test here instead of comparing as empty text.
std::string error_of(const Response& r) { return nlohmann::json::parse(r.body).at("error").get<std::string>(); }

}  // namespace

// ---------------------------------------------------------------- predicates

TEST(ApiPredicates, LoopbackListenAddresses) {
  // A leading "127." is not enough: "127.evil.example" and "127.0.0.1.nip.io" are names that could
  // resolve anywhere. The port is optional, the name is matched by case, and the long spelling of
  // ::1 is not recognised.
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:7788", true},  {"127.1.2.3:80", true},       {"[::1]:7788", true},
      {"localhost:7788", true},  {"localhost", true},          {"127.0.0.1", true},
      {"0.0.0.0:7788", false},   {"192.168.1.5:7788", false},  {"LOCALHOST:7788", false},
      {"[0:0:0:0:0:0:0:1]:7788", false}, {"127.evil.example:7788", false}, {"127.:7788", false},
      {"127.0.0.1.nip.io:80", false}, {":7788", false},        {"", false},
  };
  for (auto [listen, loopback] : cases) EXPECT_EQ(api::is_loopback_listen(listen), loopback) << listen;

  const std::pair<const char*, bool> ips[] = {{"127.0.0.1", true}, {"127.9.9.9", true},   {"::1", true},
                                              {"::ffff:127.0.0.1", true}, {"0.0.0.0", false}, {"::", false},
                                              {"10.0.0.1", false}, {"::ffff:10.0.0.1", false}, {"", false}};
  for (auto [ip, loopback] : ips) EXPECT_EQ(api::is_loopback_ip(ip), loopback) << ip;
}

TEST(ApiPredicates, HostHeadersOfALoopbackListener) {
  // The whole field must parse, not just its start: "[::1]x" and "localhost.evil.example" fail. A
  // port may be absent, but after a colon it must be a number up to 65535, so 65535 passes and
  // 65536 fails.
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},        {"localhost:7788", true},   {"127.0.0.1:7788", true},
      {"127.3.2.1", true},        {"[::1]:7788", true},       {"[::1]", true},
      {"evil.example:7788", false}, {"evil.example", false},  {"127.evil.example", false},
      {"localhost.evil.example", false}, {"localhost:", false}, {"localhost:abc", false},
      {"[::2]:7788", false},      {"[::1]x", false},          {"", false},
      {"10.0.0.1:7788", false},   {"127.0.0.1:99999", false}, {"127.0.0.1:65535", true},
      {"127.0.0.1:65536", false},
  };
  for (auto [host, ok] : cases) EXPECT_EQ(api::is_loopback_host_header(host), ok) << host;
  // A NUL inside must not end the name early.
  EXPECT_FALSE(api::is_loopback_host_header(std::string("127.0.0.1\0.evil.example", 22)));
  // The length 11 counts nine letters, the NUL and the x. Without it the string would end at the
  // NUL and the test would check plain "localhost", which is accepted.
  EXPECT_FALSE(api::is_loopback_host_header(std::string("localhost\0x", 11)));
}

TEST(ApiPredicates, HostFieldsAnyListenerTakes) {
  // A looser rule than the loopback one: foreign names pass, and so do "host:abc" and an empty
  // port. Refused are control characters and numeric ports above 65535, also when padded with
  // zeros. The names are std::string because one row contains a NUL.
  const std::pair<std::string, bool> cases[] = {
      {"localhost", true},          {"127.0.0.1:7788", true},       {"[::1]:7788", true},
      {"evil.example:8080", true},  {"box.lan", true},              {"host:abc", true},
      {"127.0.0.1:65535", true},    {"[::1]", true},                {"127.0.0.1:", true},
      {"127.0.0.1:99999", false},   {"127.0.0.1:65536", false},     {"[::1]:70000", false},
      {"127.0.0.1:0000099999", false},
      {std::string("127.0.0.1\0x", 11), false}, {"127.0.0.1\tx", false}, {"a\x7f", false},
      {"line\r\nX-Evil: 1", false},
  };
  for (const auto& [host, ok] : cases) EXPECT_EQ(api::is_acceptable_host_field(host), ok) << host;
}

TEST(ApiPredicates, PathClasses) {
  // Holds the expected results of three independent functions for one path, so a row also shows
  // how they combine.
  struct Case {
    const char* path;
    const char* cache;
    bool public_file;
    bool page;
  };
  // Public and cacheable are different things: /unlock needs no token yet must not be stored.
  // Matching is exact about slashes and case: /episodes/abc is a page, while /episodes/,
  // /episodes/abc/def and /Settings are not.
  const Case cases[] = {
      {"/", "no-store", false, true},
      {"/settings", "no-store", false, true},
      {"/episodes", "no-store", false, true},
      {"/episodes/", "no-store", false, false},
      {"/episodes/abc", "no-store", false, true},
      {"/episodes/abc/def", "no-store", false, false},
      {"/assets/", "public, max-age=3600", true, false},
      {"/assets/app.css", "public, max-age=3600", true, false},
      {"/assets", "no-store", false, false},
      {"/favicon.ico", "public, max-age=3600", true, false},
      {"/site.webmanifest", "public, max-age=3600", true, false},
      {"/favicon.ico/x", "no-store", false, false},
      {"/unlock", "no-store", true, false},
      {"/api/status", "no-store", false, false},
      {"/Settings", "no-store", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api::cache_control_for(c.path), c.cache) << c.path;
    EXPECT_EQ(api::is_public_file(c.path), c.public_file) << c.path;
    EXPECT_EQ(api::is_page_path(c.path), c.page) << c.path;
  }
}

TEST(ApiPredicates, SameOrigin) {
  struct Case {
    std::vector<Request::Header> headers;
    bool same;
  };
  const Case cases[] = {
      {{}, true},  // a command-line client sends neither
      {{{"Sec-Fetch-Site", "same-origin"}}, true},
      {{{"Sec-Fetch-Site", "none"}}, true},
      {{{"Sec-Fetch-Site", "same-site"}, {"Origin", "http://127.0.0.1:7788"}, {"Host", "127.0.0.1:7788"}}, false},
      {{{"Sec-Fetch-Site", "cross-site"}}, false},
      {{{"Sec-Fetch-Site", ""}}, false},
      {{{"Sec-Fetch-Site", "Same-Origin"}}, false},
      // An unreadable Sec-Fetch-Site is ignored and the Origin decides.
      {{{"Sec-Fetch-Site", "same\x01origin"}, {"Origin", "http://evil"}, {"Host", "127.0.0.1:7788"}}, false},
      {{{"Origin", "http://127.0.0.1:7788"}, {"Host", "127.0.0.1:7788"}}, true},
      {{{"Origin", "https://127.0.0.1:7788"}, {"Host", "127.0.0.1:7788"}}, true},
      {{{"Origin", "http://localhost:7788"}, {"Host", "127.0.0.1:7788"}}, false},
      {{{"Origin", "http://127.0.0.1:7789"}, {"Host", "127.0.0.1:7788"}}, false},
      {{{"Origin", "http://127.0.0.1:7788"}}, false},  // no Host: only an empty rest passes
      {{{"Origin", "http://"}}, true},
      {{{"Origin", "caf\xc3\xa9"}, {"Host", "x"}}, true},  // unreadable Origin counts as none
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The headers are copied into a fresh request for each row. Failures are labelled by index,
    // since some values hold unprintable bytes.
    Request req(Method::Post, "/api/jobs", cases[i].headers);
    EXPECT_EQ(api::same_origin(req), cases[i].same) << "case " << i;
  }
}

TEST(ApiPredicates, RequireTokenDecision) {
  struct Case {
    bool flag;
    std::optional<std::string> env;
    bool required;
  };
  // Just the exact text "1" switches the requirement on from the environment; blanks around it or
  // "true" do not count. The flag wins over the environment, so true with "0" still requires the
  // token.
  const Case cases[] = {{false, "1", true},     {false, " 1", false}, {false, "1 ", false}, {false, "true", false},
                        {false, "yes", false},  {false, "", false},   {false, std::nullopt, false},
                        {true, std::nullopt, true}, {true, "0", true}};
  for (const auto& c : cases)
    EXPECT_EQ(main::require_token_decision(c.flag, c.env), c.required) << c.flag << " " << c.env.value_or("(unset)");
}

TEST(ApiPredicates, CsrfTokensAreFreshHex) {
  auto a = api::new_csrf_token(), b = api::new_csrf_token();
  // 64 lower-case hex digits carry 32 bytes.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  // Guards against a token that is fixed or computed once per process.
  EXPECT_NE(a, b);
}

// ---------------------------------------------------------------- layers

TEST(ApiRouter, LoopbackRoutingCsrfAndHeaders) {
  test::TestState ts;
  const auto router = fixture_router(*ts, "127.0.0.1");
  // Read from the state the router was built with; a token from another test state would be
  // refused.
  const std::string csrf = *ts->csrf_token;
  struct Case {
    Method method;
    std::string target;
    std::vector<Request::Header> headers;
    int status;
    std::string body;  // exact; for JSON answers the "error" or "detail"
    // Rows that leave this out expect no-store, so a cacheable answer has to be stated. The
    // /assets/x row shows that the value follows the path even when the answer is a 404.
    std::string cache = "no-store";
  };
  // The rows also pin which check answers first. A foreign Host gets 403 even with the right CSRF
  // token, a malformed or repeated Host gets 400 in either order and letter case, and DELETE
  // without a token gets 405, not 403. The token plus "0" shows that a matching prefix is not
  // enough.
  const Case cases[] = {
      {Method::Get, "/api/jobs", {}, 200, "jobs"},
      {Method::Post, "/api/jobs", {{"x-tavro-csrf", csrf}}, 202, "enqueued"},
      {Method::Post, "/api/jobs", {{"X-Tavro-CSRF", csrf}, {"Origin", "http://127.0.0.1:7788"}, {"Host", "127.0.0.1:7788"}},
       202, "enqueued"},
      {Method::Post, "/api/jobs", {}, 403, "missing or wrong X-Tavro-CSRF header"},
      {Method::Post, "/api/jobs", {{"x-tavro-csrf", csrf + "0"}}, 403, "missing or wrong X-Tavro-CSRF header"},
      {Method::Post, "/api/jobs", {{"x-tavro-csrf", csrf}, {"Sec-Fetch-Site", "same-site"}}, 403, "cross-origin request"},
      {Method::Get, "/api/jobs/", {}, 404, ""},
      {Method::Get, "/api/models/ops", {}, 200, "ops"},
      {Method::Get, "/api/models/a%2Fb", {}, 200, "model a/b"},
      {Method::Get, "/api/models/%FF", {}, 400, "Invalid URL: the path parameter `id` is not valid UTF-8 once percent-decoded"},
      {Method::Delete, "/api/jobs", {}, 405, ""},
      {Method::Get, "/assets/x", {}, 404, "", "public, max-age=3600"},
      {Method::Get, "/nosuch", {{"Host", "localhost:7788"}}, 404, ""},
      {Method::Get, "/nosuch", {{"Host", "evil.example:7788"}}, 403, "unexpected Host header"},
      {Method::Post, "/api/jobs", {{"Host", "evil.example"}, {"x-tavro-csrf", csrf}}, 403, "unexpected Host header"},
      {Method::Get, "/api/broken", {}, 500, "reading /x/settings.json"},
      {Method::Get, "/nosuch", {{"Host", "127.0.0.1:7788"}, {"Host", "evil.example"}}, 400, "invalid Host header"},
      {Method::Get, "/nosuch", {{"Host", "evil.example"}, {"host", "127.0.0.1:7788"}}, 400, "invalid Host header"},
      {Method::Get, "/nosuch", {{"Host", std::string("127.0.0.1\0.evil.example", 22)}}, 400, "invalid Host header"},
      {Method::Get, "/nosuch", {{"Host", "127.0.0.1:99999"}}, 400, "invalid Host header"},
      {Method::Post, "/api/jobs", {{"Host", "127.0.0.1:99999"}, {"x-tavro-csrf", csrf}}, 400, "invalid Host header"},
  };
  std::string log;
  // The local string does not hide the log namespace, because name lookup before :: ignores
  // variables. Capture is switched off again below, before the string goes out of scope.
  log::capture(&log);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::method_name(c.method)) + " " + c.target);
    auto r = call(router, c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    // JSON refusals come in two shapes: those of the CSRF guard put the text in "detail" and the
    // fixed word "csrf" in "error", the others put the text in "error". Handler and router answers
    // in plain text are compared whole.
    if (r.content_type == http::kApplicationJson) {
      auto j = nlohmann::json::parse(r.body);
      EXPECT_EQ(j.contains("detail") ? j["detail"].get<std::string>() : j["error"].get<std::string>(), c.body);
      if (j.contains("detail")) {
        EXPECT_EQ(j["error"], "csrf");
      }
    } else {
      EXPECT_EQ(r.body, c.body);
    }
    for (const auto& h : kSecurityHeaders) EXPECT_TRUE(r.header(h)) << h;
    EXPECT_EQ(r.header("cache-control").value_or(""), c.cache);
    EXPECT_EQ(r.header("x-frame-options").value_or(""), "DENY");
  }
  log::capture(nullptr);
  // The list joins both groups: GET comes from the read router, POST from the write router, and
  // HEAD comes along with GET.
  EXPECT_EQ(call(router, Method::Delete, "/api/jobs").header("Allow"), "GET,HEAD,POST");
  // The 500 names only the outermost step, in the answer and in the log.
  EXPECT_NE(log.find("request failed method=GET path=/api/broken err=reading /x/settings.json"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("Permission denied"), std::string::npos) << log;
  EXPECT_NE(log.find("rejected a state-changing request"), std::string::npos) << log;
}

// A request whose handler fails, with one allocation of its thread failing
// in turn, each allocation of the whole road once, then with every
// allocation from some point on failing: the process goes on, and the
// answer is a 500. Where building the error answer ran out of memory, it is
// the one made in advance. (Building the chain of layers itself may throw
// std::bad_alloc out of the router; the server's thread catches that and
// closes the connection.)
TEST(ApiRouter, AnErrorAnswerOutOfMemoryIsStillAnAnswer) {
  test::TestState ts;
  const auto router = fixture_router(*ts, "127.0.0.1");
  // Two full bodies are acceptable besides the prepared one: the handler's own error, or
  // std::bad_alloc when the handler failed before it could throw that error.
  const std::string whole = R"({"error":"reading /x/settings.json"})";
  const std::string failed_early = R"({"error":"std::bad_alloc"})";
  std::string log;
  log::capture(&log);
  std::size_t made_in_advance = 0, runs = 0;
  for (bool and_after : {false, true}) {
    // Each round moves the failure one allocation further along. The upper bound just keeps the
    // loop finite; the normal way out is the break on a round in which nothing was refused.
    for (std::size_t nth = 1; nth < 100'000; ++nth) {
      SCOPED_TRACE(std::to_string(nth) + (and_after ? " and after" : ""));
      // Request and response are built before the fault is armed, so the counting starts with the
      // router's own work.
      Request req(Method::Get, "/api/broken");
      Response res;
      std::size_t refused = 0;
      bool thrown = false;
      {
        // The inner block limits the fault to the call under test. The gtest macros and the trace
        // string allocate too, and would fail if the object were still alive.
        test::FailAllocations fault(nth, and_after);
        try {
          res = router.handle(req);
        } catch (const std::bad_alloc&) {
          thrown = true;
        }
        // Has to be read inside the block, while the fault object exists.
        refused = fault.refused();
      }
      if (refused == 0) break;  // past the road's last allocation
      ++runs;
      // No answer exists in this case. The round still counts as a run, since surviving the
      // exception is part of what is tested.
      if (thrown) continue;
      EXPECT_EQ(res.status, 500);
      // When all later allocations fail as well, just the status is checked; with a single failure
      // the body and content type must be intact too.
      if (!and_after) {
        EXPECT_TRUE(res.body == whole || res.body == failed_early || res.body == api::kOutOfMemoryBody) << res.body;
        EXPECT_EQ(res.content_type, http::kApplicationJson);
      }
      if (res.body == api::kOutOfMemoryBody) ++made_in_advance;
    }
  }
  log::capture(nullptr);
  // These two counts keep the test from passing emptily: failures must really have been injected,
  // and the prepared answer must have been used at least once.
  EXPECT_GT(runs, 20u);
  EXPECT_GT(made_in_advance, 0u);
  // With memory available again the same router must give the full error, so the failed rounds
  // left no damage behind.
  auto after = call(router, Method::Get, "/api/broken");
  EXPECT_EQ(after.status, 500);
  EXPECT_EQ(after.body, whole);
  EXPECT_TRUE(after.header("x-frame-options"));
}

TEST(ApiRouter, OffLoopbackTheTokenIsAlwaysRequired) {
  struct Listener {
    std::string listen, bound;
  };
  // Off loopback by the listen text, and by the bound address alone (a
  // "localhost" that resolves elsewhere).
  for (const auto& l : {Listener{"0.0.0.0:7788", "0.0.0.0"}, Listener{"localhost:7788", "192.168.1.5"}}) {
    SCOPED_TRACE(l.listen + " bound " + l.bound);
    test::TestStateOptions o;
    o.listen = l.listen;
    o.dashboard_token = "s3cret";
    test::TestState ts(o);
    // Set before the router is built, so the layers see the switch off from the start.
    ts->config->require_token = false;  // the switch does not open the door
    const auto router = fixture_router(*ts, l.bound);
    struct Case {
      Method method;
      std::string target;
      std::vector<Request::Header> headers;
      int status;
    };
    // Without a token, a GET for a page path gets the sign-in page with 200, while HEAD and API
    // paths get 401. Public files pass the guard and end in 404, as the fixture has no such
    // routes. The word Bearer is optional but matched by case, and blanks around the token are
    // dropped. Port 77880 is above 65535, so that Host is malformed, not merely foreign.
    const Case cases[] = {
        {Method::Get, "/api/jobs", {}, 401},
        {Method::Get, "/nosuch", {}, 401},
        {Method::Get, "/", {}, 200},  // the sign-in page
        {Method::Get, "/jobs?token=nope", {}, 200},
        {Method::Head, "/", {}, 401},
        {Method::Get, "/episodes/a/b", {}, 401},
        {Method::Head, "/api/jobs", {}, 401},
        {Method::Get, "/favicon.ico", {}, 404},
        {Method::Get, "/assets/app.css", {}, 404},
        {Method::Post, "/unlock", {}, 404},
        {Method::Get, "/api/jobs", {{"Authorization", "Bearer s3cret"}}, 200},
        {Method::Get, "/api/jobs", {{"Authorization", "s3cret"}}, 200},
        {Method::Get, "/api/jobs", {{"Authorization", "Bearer   s3cret  "}}, 200},
        {Method::Get, "/api/jobs", {{"Authorization", "bearer s3cret"}}, 401},
        {Method::Get, "/api/jobs", {{"Authorization", "Bearer s3cre"}}, 401},
        {Method::Get, "/api/jobs", {{"Authorization", "Bearer s3cret\x01"}}, 401},
        // The Host check is for loopback listeners only.
        {Method::Get, "/api/jobs", {{"Authorization", "Bearer s3cret"}, {"Host", "nas.example:7788"}}, 200},
        // Every listener takes one well-formed Host line only.
        {Method::Get, "/api/jobs", {{"Authorization", "Bearer s3cret"}, {"Host", "nas.example:7788"}, {"Host", "x"}},
         400},
        {Method::Get, "/api/jobs", {{"Authorization", "Bearer s3cret"}, {"Host", "nas.example:77880"}}, 400},
        // Bearer passes the token guard, not the CSRF guard.
        {Method::Post, "/api/jobs", {{"Authorization", "Bearer s3cret"}}, 403},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(http::method_name(c.method)) + " " + c.target);
      auto r = call(router, c.method, c.target, c.headers);
      EXPECT_EQ(r.status, c.status);
      // The status alone would not show which layer refused; the fixed text ties it to the token
      // guard.
      if (c.status == 401) {
        EXPECT_EQ(error_of(r), api::kTokenRequired);
      }
      for (const auto& h : kSecurityHeaders) EXPECT_TRUE(r.header(h)) << h;
    }
  }

  // An empty dashboard token matches nothing, not even an empty bearer.
  test::TestStateOptions eo;
  eo.listen = "0.0.0.0:7788";
  eo.dashboard_token = "";
  test::TestState empty(eo);
  // Off loopback the token is required, so an empty setting locks the API instead of opening it.
  const auto router = fixture_router(*empty, "0.0.0.0");
  for (const char* auth : {"", "Bearer ", "Bearer  "})
    EXPECT_EQ(call(router, Method::Get, "/api/jobs", {{"Authorization", auth}}).status, 401) << auth;
}

// ---------------------------------------------------------------- event stream

TEST(EventStream, ItemsAndWireForm) {
  auto bus = events::new_bus();
  auto rx = bus->subscribe();
  // The receiver reads nothing meanwhile and falls behind. Six of the 70 messages are lost, ids 0
  // to 5, leaving the last 64.
  for (int i = 0; i < 70; ++i) bus->send(events::Message{events::JobRemoved{i}});
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  // The first read reports the loss instead of a message, so a client learns that it must reload
  // its state. The next read goes on with the oldest message kept, id 6.
  auto resync = api::sse_stream_item(*first);
  EXPECT_EQ(resync.event, "resync");
  EXPECT_EQ(resync.data, "{\"skipped\":6}");
  auto next = api::sse_stream_item(*rx.try_recv());
  EXPECT_EQ(api::sse_wire(next), "event: job_removed\ndata: {\"kind\":\"job_removed\",\"id\":6}\n\n");
}

namespace {

// The fixture router on a real listener.
struct Served {
  // Starts with an empty router because the real one needs the bound host, which is known only
  // after bind. The order bind, set_router, start means that no request meets the empty router.
  explicit Served(AppState state) : server(http::Router{}) {
    // Port 0 lets the system pick a free port, so tests can run side by side; read the real one
    // from server.port().
    server.bind("127.0.0.1:0");
    server.set_router(fixture_router(std::move(state), server.bound_host()));
    server.start();
  }
  httplib::Client client() const { return httplib::Client("127.0.0.1", server.port()); }
  http::Server server;
};

}  // namespace

TEST(EventStream, StatsFirstThenBusMessagesKeepAliveAndStop) {
  test::TestState ts;
  // Held by pointer so that the test can destroy the server at a chosen moment, while the stream
  // is still open.
  auto served = std::make_unique<Served>(*ts);
  std::mutex m;
  std::string got;  // guarded by m
  // Written by the reader thread without the lock, and therefore read only after join.
  std::string content_type, cache;
  // The port is copied into the lambda, so the thread never touches served, which the main thread
  // resets while the reader is running.
  std::thread reader([&, port = served->server.port()] {
    httplib::Client c("127.0.0.1", port);
    c.Get(
        "/api/events", {{"Accept-Encoding", "gzip"}},
        [&](const httplib::Response& res) {
          content_type = res.get_header_value("Content-Type");
          // Compression could hold back small events, so the client offers gzip and the stream
          // must decline it. A Content-Encoding header would add a suffix here and fail the
          // comparison with "no-store".
          cache = res.get_header_value("cache-control") + (res.has_header("Content-Encoding") ? " compressed" : "");
          return true;
        },
        [&](const char* data, size_t n) {
          std::lock_guard l(m);
          got.append(data, n);
          return true;
        });
  });
  // Polls up to 2000 times with 5 ms between, so about 10 s at most. The lock is released before
  // the sleep, or the reader could not append.
  auto wait_for = [&](const std::string& needle) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard l(m);
        if (got.find(needle) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  ASSERT_TRUE(wait_for("event: stats\n"));
  // The stream subscribed before its first event went out, so everything
  // sent from here on reaches it.
  ts->events->send(events::Message{events::JobRemoved{41}});
  ts->events->send(events::Message{events::JobRemoved{42}});
  ASSERT_TRUE(wait_for("\"id\":42"));
  // A line holding just a colon is a comment in the event stream format, which clients skip. The
  // leading newline of the needle ends the event before it.
  ASSERT_TRUE(wait_for("\n:\n\n"));  // 100 ms without an event

  auto t0 = std::chrono::steady_clock::now();
  served.reset();  // the server stops: the open stream ends at once
  // After the join no other thread uses got, so the checks below read it without the lock.
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(content_type, "text/event-stream");
  EXPECT_EQ(cache, "no-store");
  // The first event is the statistics snapshot, then the bus in order.
  EXPECT_EQ(got.rfind("event: stats\ndata: {\"kind\":\"stats\",\"schema\":1,\"generatedAt\":", 0), 0u) << got;
  const auto first_end = got.find("\n\n");
  ASSERT_NE(first_end, std::string::npos);
  const std::string bus = "event: job_removed\ndata: {\"kind\":\"job_removed\",\"id\":41}\n\n"
                          "event: job_removed\ndata: {\"kind\":\"job_removed\",\"id\":42}\n\n";
  // The 2 skips the blank line that ends the first event. Comparing one joined string checks
  // order, framing and that nothing stands between the two messages.
  EXPECT_EQ(got.substr(first_end + 2, bus.size()), bus)
      << got;
}

// ---------------------------------------------------------------- bad input

namespace {

// Sends raw bytes on a new connection and returns the answer: its head and
// the Content-Length bytes after it (or whatever came before the server
// closed the connection or 5 s passed).
std::string raw_exchange(int port, const std::string& bytes) {
  // A plain socket is used because an HTTP client would not send broken request lines or a
  // declared length without its body.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    // An empty answer gives an empty status line, so the caller's comparison fails with a readable
    // message.
    return "";
  }
  // The timeout applies to each recv call, not to the exchange as a whole.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and
    // end the test process. A send may also take just part of the bytes, hence the loop.
    auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // Leaves the loop but not the function: the server may refuse a request before reading all of
    // it, and its answer can still be waiting.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    auto end = out.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    std::size_t length = 0;
    // The position check keeps a match inside the body from being taken for the header. The 16 is
    // the length of "Content-Length: ", and stoul stops at the line end after the digits.
    auto cl = out.find("Content-Length: ");
    if (cl != std::string::npos && cl < end) length = std::stoul(out.substr(cl + 16));
    // The 4 is the blank line after the head. Stopping here avoids waiting for the timeout on a
    // connection the server keeps open.
    if (out.size() >= end + 4 + length) break;
  }
  ::close(fd);
  return out;
}

// With no line end in the answer, find gives npos and the whole text is returned.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

}  // namespace

TEST(ApiRouter, BadInputGetsAClearRefusalAndServingGoesOn) {
  test::TestState ts;
  Served served(*ts);
  const int port = served.server.port();
  const std::string csrf = *ts->csrf_token;

  EXPECT_EQ(status_line(raw_exchange(port, "HELLO\r\n\r\n")), "HTTP/1.1 400 Bad Request");
  // "X-Long: " is 8 characters, so with the 8185 letters the header line is 8193 bytes long.
  EXPECT_EQ(status_line(raw_exchange(port, "GET /api/jobs HTTP/1.1\r\nHost: localhost\r\nX-Long: " +
                                               std::string(8193 - 8, 'a') + "\r\n\r\n")),
            "HTTP/1.1 400 Bad Request");
  auto bad_capture = raw_exchange(port, "GET /api/models/%FF HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_line(bad_capture), "HTTP/1.1 400 Bad Request");
  // A refusal for an undecodable path still passes through the layer that adds the security
  // headers.
  EXPECT_NE(bad_capture.find("x-frame-options: DENY"), std::string::npos);

  // A body one byte over the 2 MiB limit is refused from its declared
  // length, before any of it is read.
  auto big = raw_exchange(port, "POST /api/big HTTP/1.1\r\nHost: localhost\r\nx-tavro-csrf: " + csrf +
                                    "\r\nContent-Length: 2097153\r\n\r\n");
  EXPECT_EQ(status_line(big), "HTTP/1.1 413 Payload Too Large");
  EXPECT_NE(big.find("Failed to buffer the request body: length limit exceeded"), std::string::npos) << big;
  auto c = served.client();
  httplib::Headers csrf_header{{"x-tavro-csrf", csrf}};
  // Exactly at the limit is allowed. The handler's count of 2097152 shows that the full body
  // arrived.
  auto fits = c.Post("/api/big", csrf_header, std::string(2 * 1024 * 1024, 'x'), "application/octet-stream");
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->body, "2097152");

  // A new client means a new connection, which shows that the listener itself survived the bad
  // input.
  auto after = served.client().Get("/api/jobs");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(after->body, "jobs");
}

// The HTTP library drops a field whose value is empty; the CSRF guard must
// still see it: an empty Sec-Fetch-Site is cross-origin, an absent one is
// not, over a real connection.
TEST(ApiRouter, AnEmptySecFetchSiteOnTheWireIsCrossOrigin) {
  test::TestState ts;
  Served served(*ts);
  const int port = served.server.port();
  const std::string csrf = *ts->csrf_token;
  struct Case {
    // The fields text is pasted into the request as it stands, so each header in it brings its own
    // line end, and an empty text adds no line at all.
    std::string name, fields, status;
  };
  const Case cases[] = {
      {"absent", "", "HTTP/1.1 202 Accepted"},
      {"same-origin", "Sec-Fetch-Site: same-origin\r\n", "HTTP/1.1 202 Accepted"},
      {"empty", "Sec-Fetch-Site:\r\n", "HTTP/1.1 403 Forbidden"},
      {"blanks only", "Sec-Fetch-Site: \t \r\n", "HTTP/1.1 403 Forbidden"},
      // An empty Origin is no browser's, and no Host equals it.
      {"empty Origin", "Origin:\r\n", "HTTP/1.1 403 Forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The Host port 7788 differs from the port really bound, and the accepted rows show that this
    // does not matter. Host and CSRF token are valid in all rows, so the extra field alone decides
    // the result.
    const auto got = raw_exchange(port, "POST /api/jobs HTTP/1.1\r\nHost: 127.0.0.1:7788\r\nx-tavro-csrf: " + csrf +
                                            "\r\n" + c.fields + "Content-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_line(got), c.status) << got;
    // A wrong Host or a missing token would also give 403, so the body is checked to prove that
    // the cross-origin rule refused.
    if (c.status.ends_with("403 Forbidden")) {
      EXPECT_NE(got.find(R"({"detail":"cross-origin request","error":"csrf"})"), std::string::npos) << got;
    }
  }
}
