/*
 * Tests HTTP routing and serving at three depths. The router is first called as a plain function,
 * with a request built in memory and the answer inspected directly. Then a real server is bound to
 * a loopback port and driven by an httplib client, which shows what reaches the wire: limits,
 * draining, streams and stopping. The last tests cover JSON bodies, whose refusals must come
 * before the handler's own work, and the reading of an answer's body without a server. Handlers
 * capture test locals by reference, so those locals must outlive the server that runs them.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/http_server.h"

using namespace quillfen;
using http::Method;
using http::Request;
using http::Response;

namespace {

// Puts the route's name, and its captures if it has any, in the body, so that a case can tell
// which route answered and not just that one did.
Response named(std::string name) { return http::text(200, std::move(name)); }

// Some patterns overlap on purpose: /api/models/ops also fits :id, and .../audio also fits :kind.
// The cases expect the literal route to answer in both.
http::Router table_router() {
  http::Router r;
  r.get("/", [](Request&) { return named("root"); });
  r.get("/api/models/ops", [](Request&) { return named("ops list"); });
  r.get("/api/models/:id", [](Request& q) { return named("model " + q.capture("id")); });
  r.post("/api/models/ops/:op", [](Request& q) { return named("op " + q.capture("op")); });
  r.get("/proxy/episodes/:id/audio", [](Request& q) { return named("audio " + q.capture("id")); });
  r.get("/proxy/episodes/:id/:kind", [](Request& q) { return named("artifact " + q.capture("id") + " " + q.capture("kind")); });
  r.get("/assets/*path", [](Request& q) { return named("asset " + q.capture("path")); });
  // The one path with POST alone, so GET and HEAD on it must both be 405 with an Allow of just
  // POST. HEAD is allowed only where GET is.
  r.post("/api/flush", [](Request&) { return named("flush"); });
  r.get("/api/jobs", [](Request&) { return named("list jobs"); });
  r.post("/api/jobs", [](Request&) { return named("enqueue"); });
  return r;
}

}  // namespace

// Each case is one request and the full outcome: status, then the body for a match or the Allow
// list for a wrong method. An empty allow means that the answer must not name any method.
TEST(Router, MatchesTheTable) {
  struct Case {
    Method method;
    const char* target;
    int status;
    const char* body;   // for 200
    const char* allow;  // for 405
  };
  // Captures are decoded after the path is split: in /api/models/a%20b%2Fc the %2F does not start
  // a new segment, so :id matches once and yields "a b/c". The query is cut off before matching,
  // which is why %41?x=1 captures just "A".
  const Case cases[] = {
      {Method::Get, "/", 200, "root", ""},
      {Method::Get, "/api/models/ops", 200, "ops list", ""},
      {Method::Get, "/api/models/whisper-small", 200, "model whisper-small", ""},
      {Method::Get, "/api/models/a%20b%2Fc", 200, "model a b/c", ""},
      {Method::Get, "/api/models/%41?x=1", 200, "model A", ""},
      {Method::Post, "/api/models/ops/download", 200, "op download", ""},
      {Method::Get, "/proxy/episodes/e1/audio", 200, "audio e1", ""},
      {Method::Get, "/proxy/episodes/e1/cues", 200, "artifact e1 cues", ""},
      {Method::Get, "/assets/js/app.js", 200, "asset js/app.js", ""},
      {Method::Head, "/api/jobs", 200, "list jobs", ""},
      {Method::Post, "/api/jobs", 200, "enqueue", ""},
      {Method::Get, "/api/flush", 405, "", "POST"},
      {Method::Delete, "/api/jobs", 405, "", "GET,HEAD,POST"},
      {Method::Head, "/api/flush", 405, "", "POST"},
      {Method::Get, "/api/jobs/", 404, "", ""},        // trailing slash is another path
      {Method::Get, "/API/jobs", 404, "", ""},         // case counts
      {Method::Get, "/api/models/", 404, "", ""},      // a capture is never empty
      {Method::Get, "/assets/", 404, "", ""},          // nor the rest
      {Method::Get, "/api/%6Aobs", 404, "", ""},       // literals are compared undecoded
      {Method::Get, "/proxy/episodes/e1/a/b", 404, "", ""},
  };
  auto router = table_router();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::method_name(c.method)) + " " + c.target);
    Request req(c.method, c.target);
    Response res = router.handle(req);
    EXPECT_EQ(res.status, c.status);
    // HEAD on /api/jobs runs the GET handler, and at this level its body is still there. Dropping
    // it is left to the server, as the loopback HEAD request further down shows.
    if (c.status == 200) {
      EXPECT_EQ(res.body, c.body);
    }
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(res.body, "");
      EXPECT_EQ(res.content_type, "");
    }
    // Checked for each case, so a 200 or a 404 that carries an Allow header fails as well.
    EXPECT_EQ(res.header("Allow").value_or(""), c.allow);
  }
}

// The bytes FF and FE never occur in UTF-8. The path does match the pattern, so the answer is 400
// and not 404, and it names the offending capture in backquotes.
TEST(Router, RefusesCapturesThatAreNotUtf8) {
  auto router = table_router();
  Request req(Method::Get, "/api/models/%FF%FE");
  Response res = router.handle(req);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.content_type, http::kTextPlain);
  EXPECT_NE(res.body.find("`id`"), std::string::npos);
}

TEST(Router, LayersWrapEverythingAndRouteLayersOnlyTheirGroup) {
  // Layers and handlers note themselves here as they are entered, so the vector holds the order of
  // the calls from the outside in.
  std::vector<std::string> seen;
  http::Router writes;
  writes.post("/api/jobs", [&](Request&) {
    seen.push_back("handler");
    return http::empty(202);
  });
  // Added to this group before the merge, so it guards the POST route alone. The GET on the same
  // path, registered in the other router, must not pass through it.
  writes.route_layer([&](Request& req, const http::Next& next) {
    seen.push_back("csrf");
    // Returning without calling next ends the chain here: the handler does not run, and the outer
    // layers still get the 403 on its way back. The lookup ignores case, so a header sent as
    // X-CSRF is found.
    if (!req.header("x-csrf")) return http::text(403, "csrf");
    return next(req);
  });
  http::Router reads;
  reads.get("/api/jobs", [&](Request&) {
    seen.push_back("read");
    return http::empty(200);
  });
  // Both groups have /api/jobs, but under different methods, so the merge joins them and does not
  // count them as a double route. The layers added below come after it and cover both groups.
  reads.merge(std::move(writes));
  reads.layer([&](Request& req, const http::Next& next) {
    seen.push_back("guard");
    return next(req);
  });
  // The layer added last is the outermost: "headers" is entered before "guard", though guard was
  // added first.
  reads.layer([&](Request& req, const http::Next& next) {
    seen.push_back("headers");
    // Takes the answer first and adds the header on the way back, so it also lands on answers made
    // further in, such as the 403 from the csrf layer.
    Response res = next(req);
    res.set_header("X-Frame-Options", "DENY");
    return res;
  });

  // Clears the record first, so each expectation on it sees the calls of one request.
  auto run = [&](Method m, const std::string& target, std::vector<Request::Header> headers = {}) {
    seen.clear();
    Request req(m, target, std::move(headers));
    return reads.handle(req);
  };
  Response r = run(Method::Post, "/api/jobs");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(seen, (std::vector<std::string>{"headers", "guard", "csrf"}));
  EXPECT_EQ(r.header("x-frame-options").value_or(""), "DENY");

  r = run(Method::Post, "/api/jobs", {{"X-CSRF", "t"}});
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(seen, (std::vector<std::string>{"headers", "guard", "csrf", "handler"}));

  r = run(Method::Get, "/api/jobs");
  EXPECT_EQ(seen, (std::vector<std::string>{"headers", "guard", "read"}));

  // 404 and 405 pass the outer layers too.
  r = run(Method::Get, "/nowhere");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.header("X-Frame-Options").value_or(""), "DENY");
  r = run(Method::Delete, "/api/jobs");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("X-Frame-Options").value_or(""), "DENY");
  // The path has a POST route, yet "csrf" is missing: with no route chosen for DELETE, a route
  // layer has nothing to wrap, while the outer layers still run.
  EXPECT_EQ(seen, (std::vector<std::string>{"headers", "guard"}));
}

// An exception must be turned into an answer before it reaches the layers. If it passed through
// them, the code after next would be skipped and X-Seen would be absent.
TEST(Router, ExceptionsBecomeAnswersInsideTheLayers) {
  http::Router r;
  // A Refusal carries its own status and text. It is answered with those and not by the on_error
  // handler, which would have given a 500 with a JSON body.
  r.get("/refuse", [](Request&) -> Response { throw http::Refusal(409, "busy"); });
  r.get("/fail", [](Request&) -> Response { throw Error("disk on fire"); });
  r.get("/custom", [](Request&) -> Response { throw std::runtime_error("boom"); });
  r.layer([](Request& req, const http::Next& next) {
    Response res = next(req);
    res.set_header("X-Seen", "1");
    return res;
  });
  std::string handled;
  // Makes the answer for the Error thrown by /fail. It keeps the message in a local, which shows
  // that the handler was given the original exception.
  r.on_error([&](Request&, const std::exception& e) {
    handled = e.what();
    return http::json_text("{\"error\":\"x\"}", 500);
  });

  Request a(Method::Get, "/refuse");
  Response ra = r.handle(a);
  EXPECT_EQ(ra.status, 409);
  EXPECT_EQ(ra.body, "busy");
  EXPECT_EQ(ra.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(ra.header("X-Seen").value_or(""), "1");

  Request b(Method::Get, "/fail");
  Response rb = r.handle(b);
  EXPECT_EQ(rb.status, 500);
  EXPECT_EQ(handled, "disk on fire");
  EXPECT_EQ(rb.header("X-Seen").value_or(""), "1");
}

// Bad routes fail when they are registered, not when a request comes in. The patterns lack the
// leading slash, have a segment after the rest capture, and have a capture with no name.
TEST(Router, RefusesMalformedPatternsAndDoubleRoutes) {
  http::Router r;
  EXPECT_THROW(r.get("nope", [](Request&) { return http::empty(200); }), std::logic_error);
  EXPECT_THROW(r.get("/a/*rest/b", [](Request&) { return http::empty(200); }), std::logic_error);
  EXPECT_THROW(r.get("/a/:", [](Request&) { return http::empty(200); }), std::logic_error);
  // The first registration must succeed. It is the same method on the same path a second time that
  // throws.
  r.get("/a", [](Request&) { return http::empty(200); });
  EXPECT_THROW(r.get("/a", [](Request&) { return http::empty(200); }), std::logic_error);
}

// The query splits into limit, offset, q, flag and limit again: five pairs, because the empty
// piece between the two ampersands is skipped and a repeated name is kept.
TEST(Request, QueryAndHeaders) {
  Request req(Method::Get, "/x?limit=20&offset=40&&q=a+b%26c&flag&limit=3",
              {{"Content-Type", "application/json"}, {"X-A", "1"}, {"x-a", "2"}});
  EXPECT_EQ(req.path(), "/x");
  EXPECT_EQ(req.raw_query(), "limit=20&offset=40&&q=a+b%26c&flag&limit=3");
  auto q = req.query();
  // ASSERT and not EXPECT, since the indexing below would run past the end of a shorter list.
  ASSERT_EQ(q.size(), 5u);
  // Decoding follows the split: + becomes a blank, and %26 becomes an ampersand that no longer
  // separates pairs.
  EXPECT_EQ(q[2], (Request::Header{"q", "a b&c"}));
  EXPECT_EQ(q[3], (Request::Header{"flag", ""}));
  EXPECT_EQ(req.header("content-type").value_or(""), "application/json");
  // Values come from both spellings of the name, in the order the headers were given.
  EXPECT_EQ(req.header_values("X-A"), (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(req.header("Accept"));
}

TEST(ContentType, JsonMediaTypes) {
  struct Case {
    const char* value;
    bool json;
  };
  // Parameters must be whole name=value pairs, so "; charset" and ";;a=b" spoil an otherwise good
  // type. A +json suffix counts only with something before it, which refuses application/+json.
  const Case cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON;charset=\"utf-8\"", true},
      {"application/problem+json", true},
      {"application/vnd.api+json; ext=1", true},
      {"application/+json", false},
      {"application/jsonx", false},
      {"text/json", false},
      {"text/plain", false},
      {"application/x-www-form-urlencoded", false},
      {"application/json; charset", false},
      {"application/json;;a=b", false},
      {"application", false},
      {"application/json\x7f", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(http::is_json_content_type(c.value), c.json);
  }
  // A request with no Content-Type at all is refused just like one with the wrong type.
  Request none(Method::Post, "/");
  try {
    http::require_json_content_type(none);
    FAIL() << "no refusal";
  } catch (const http::Refusal& r) {
    EXPECT_EQ(r.status(), 415);
    EXPECT_EQ(r.answer_text(), "Expected request with `Content-Type: application/json`");
  }
}

// ---------------------------------------------------------------- on loopback

namespace {

// Runs a server for one test. The constructor binds and then starts, so the port is known and the
// server is up before client() is first called.
struct Loopback {
  explicit Loopback(http::Router router, http::ServerOptions options = {})
      : server(std::move(router), options) {
    // Port 0 lets the system pick a free port, so tests do not collide with each other or with a
    // running service. The real number is then read from server.port().
    server.bind("127.0.0.1:0");
    server.start();
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", server.port());
    // A server that never answers makes the request fail after five seconds, so the test does not
    // hang.
    c.set_read_timeout(5, 0);
    return c;
  }
  http::Server server;
};

// /echo reads the body and so meets the size limit, while /ignore leaves it unread. That
// difference is what the body limit test needs.
http::Router body_router() {
  http::Router r;
  r.post("/echo", [](Request& req) { return http::text(200, req.body()); });
  r.post("/ignore", [](Request&) { return http::empty(204); });
  r.get("/hello", [](Request& req) { return http::text(200, "hello " + req.remote_addr()); });
  return r;
}

}  // namespace

TEST(Server, BindErrorsNameTheAddress) {
  // Keeps its port for the whole test, so the second bind to the same address must fail.
  Loopback first(body_router());
  const std::string taken = "127.0.0.1:" + std::to_string(first.server.port());
  http::Server second(body_router());
  try {
    second.bind(taken);
    FAIL() << "a port in use was bound twice";
  } catch (const Error& e) {
    EXPECT_EQ(e.top(), "binding " + taken);
    ASSERT_EQ(e.causes().size(), 1u);
    // 98 is EADDRINUSE on Linux; the number differs on other systems, so this expectation is tied
    // to Linux.
    EXPECT_EQ(e.causes()[0], "Address already in use (os error 98)");
  }
  // No port, a port that is not a number, one above 65535, a name under the reserved .invalid
  // domain, and brackets without a colon after them. All end in the same message. The final dot
  // keeps the resolver from appending a search domain.
  for (const char* bad : {"no-port", "127.0.0.1:http", "127.0.0.1:70000", "host.invalid.:7788", "[::1]7788"}) {
    SCOPED_TRACE(bad);
    http::Server s(body_router());
    try {
      s.bind(bad);
      FAIL() << "bound";
    } catch (const Error& e) {
      EXPECT_EQ(e.chain(), (std::vector<std::string>{std::string("binding ") + bad, "could not resolve to any address"}));
    }
  }
}

TEST(Server, ServesRoutesOverLoopback) {
  Loopback lb(body_router());
  auto c = lb.client();
  auto r = c.Get("/hello");
  // A result without an answer must not be dereferenced, so each request is asserted before its
  // fields are read.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello 127.0.0.1");
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");

  // Only a sized body is sliced by Range; other answers are sent whole.
  r = c.Get("/hello", {{"Range", "bytes=0-1"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello 127.0.0.1");

  r = c.Head("/hello");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->get_header_value("Content-Length"), "15");

  r = c.Get("/echo");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->get_header_value("Allow"), "POST");
  EXPECT_EQ(r->body, "");

  r = c.Options("/nowhere");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "");

  r = c.Post("/echo", "abc", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "abc");
}

// The library never compresses on its own: what an answer says about its
// encoding is what the router set, and the handler still sees the header.
TEST(Server, LeavesCompressionToTheRouter) {
  http::Router r;
  // Long and repetitive, so compression would be worthwhile for a library that did it. The
  // handlers hold it by reference; it is declared before the server and so outlives it.
  const std::string big(4096, 'a');
  r.get("/json", [&](Request& req) {
    return http::json({{"accept", req.header("Accept-Encoding").value_or("")}, {"pad", big}});
  });
  r.get("/stream", [&](Request&) {
    Response res;
    res.content_type = "text/plain";
    res.chunked = [&](http::BodySink& sink) { sink.write(big); };
    return res;
  });
  r.get("/preset", [&](Request&) {
    // The body is not really gzip. The header only has to arrive unchanged, with the body as it
    // was set.
    Response res = http::text(200, "already encoded");
    res.set_header("Content-Encoding", "gzip");
    return res;
  });
  Loopback lb(std::move(r));
  auto c = lb.client();
  // Otherwise the client could undo an encoding before the test sees it, and would try to unpack
  // the /preset body, which is plain text under a gzip header.
  c.set_decompress(false);
  for (const char* accept : {"gzip", "br", "gzip, deflate, br, zstd", "*"}) {
    for (const char* path : {"/json", "/stream"}) {
      auto res = c.Get(path, {{"Accept-Encoding", accept}});
      ASSERT_TRUE(res) << path;
      EXPECT_FALSE(res->has_header("Content-Encoding")) << path << " " << accept;
      EXPECT_NE(res->body.find(big), std::string::npos) << path << " " << accept;
      if (std::string(path) == "/json") {
        // The handler put the header it saw into its answer, so this shows that the request's
        // Accept-Encoding came through untouched.
        EXPECT_EQ(nlohmann::json::parse(res->body).at("accept"), accept);
      }
    }
    auto res = c.Get("/preset", {{"Accept-Encoding", accept}});
    ASSERT_TRUE(res);
    // Exactly one: a second Content-Encoding would mean that something below the router had added
    // its own.
    EXPECT_EQ(res->get_header_value_count("Content-Encoding"), 1u) << accept;
    EXPECT_EQ(res->body, "already encoded");
  }
}

TEST(Server, BodyLimitAndUnreadBodies) {
  http::ServerOptions opts;
  // Small enough that 16 and 17 byte bodies test both sides of the limit.
  opts.body_limit = 16;
  Loopback lb(body_router(), opts);
  auto c = lb.client();
  c.set_keep_alive(true);

  // Declared too long: refused without reading it, and the connection closes.
  auto r = c.Post("/echo", std::string(17, 'x'), "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded");
  // The body was not read, so its bytes would otherwise be taken for the start of the next request
  // on this connection.
  EXPECT_EQ(r->get_header_value("Connection"), "close");

  // Exactly at the limit is fine.
  r = c.Post("/echo", std::string(16, 'y'), "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::string(16, 'y'));

  // A chunked body over the limit is cut off while it streams.
  r = c.Post(
      "/echo",
      [](size_t offset, httplib::DataSink& sink) {
        // Sends ten bytes at offsets 0, 10, 20 and 30, forty in all. No length is declared, so the
        // server can tell only by counting: the second piece brings it to 20, past the 16 allowed.
        if (offset < 40) {
          sink.write("0123456789", 10);
        } else {
          sink.done();
        }
        return true;
      },
      "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded");

  // A body the route never reads is drained: the next request on the same
  // connection still works.
  httplib::Client keep("127.0.0.1", lb.server.port());
  keep.set_keep_alive(true);
  r = keep.Post("/ignore", "some body", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  // The client would quietly reconnect after a close, so the requests below could succeed anyway.
  // This check is what shows that the server kept the connection open.
  EXPECT_NE(r->get_header_value("Connection"), "close");
  r = keep.Post("/nowhere", "more body", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  r = keep.Post("/echo", "last", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "last");
}

TEST(Server, StreamsAndStopsOpenStreams) {
  http::Router router;
  // Set on a server thread and read by the test, hence atomic.
  std::atomic<bool> stream_ended{false};
  router.get("/events", [&](Request&) {
    Response res;
    res.content_type = "text/event-stream";
    // Runs after the handler has returned, so it may refer to the test's locals but not to the
    // handler's. It writes one event and then stays open until the server asks it to stop.
    res.chunked = [&](http::BodySink& sink) {
      sink.write("data: first\n\n");
      while (!sink.stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      stream_ended = true;
    };
    return res;
  });
  router.get("/file", [](Request&) {
    Response res;
    res.content_type = "audio/mpeg";
    res.sized_length = 10;
    // Writes the slice it is asked for. With sized_length 10, the full body is offset 0 and length
    // 10, and that is what must arrive even though the client asked for bytes 2 to 4.
    res.sized = [](std::uint64_t offset, std::uint64_t length, http::BodySink& sink) {
      std::string all = "0123456789";
      return sink.write(std::string_view(all).substr(offset, length));
    };
    return res;
  });
  auto lb = std::make_unique<Loopback>(std::move(router));
  auto c = lb->client();
  // Ranges are the route's business: the library never slices a body.
  auto r = c.Get("/file", {{"Range", "bytes=2-4"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "0123456789");
  EXPECT_FALSE(r->has_header("Content-Range"));

  std::string got;  // written by the reader thread until it is joined
  // Tells the test that the stream is really open. Stopping earlier might end the server before
  // there was a stream to stop.
  std::atomic<bool> first{false};
  // Takes the port by value, so the thread never touches the server object that the test is
  // stopping.
  std::thread reader([&, port = lb->server.port()] {
    httplib::Client sc("127.0.0.1", port);
    sc.Get("/events", [&](const char* data, size_t n) {
      got.append(data, n);
      first = true;
      return true;
    });
  });
  while (!first) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto t0 = std::chrono::steady_clock::now();
  lb->server.stop();
  // Joining comes before got is read: the string has no lock, and the join makes the thread's
  // writes visible here.
  reader.join();
  EXPECT_TRUE(stream_ended);
  EXPECT_EQ(got, "data: first\n\n");
  // The clock starts before stop(), so the limit covers both the stop and the client seeing its
  // stream end.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

// ---------------------------------------------------------------- JSON bodies

#include "api_bodies.h"
#include "platform/log.h"
#include "priority.h"

namespace {

// One request and the answer it must get. The method is not kept here; the loop derives it from
// the path.
struct BodyCase {
  const char* path;
  const char* content_type;  // nullptr: no Content-Type
  std::string body;
  int status;
  std::string text;  // whole answer, or a prefix ending in "..."
};

}  // namespace

TEST(JsonBody, RefusalsBeforeTheHandler) {
  // Each handler counts up only after json_body has returned, so a body refused by an exception
  // leaves the count unchanged.
  std::atomic<int> handled{0};
  http::Router router;
  router.put("/run-priority", [&](Request& req) {
    auto b = http::json_body<api::RunPriorityBody>(req);
    ++handled;
    return http::text(200, "priority " + b.priority);
  });
  router.patch("/config", [&](Request& req) {
    auto b = http::json_body<api::ConfigPatch>(req);
    ++handled;
    return http::text(200, "backend " + b.backend.value_or("-"));
  });
  router.put("/priority", [&](Request& req) {
    auto b = http::json_body<priority::Policy>(req);
    ++handled;
    return http::text(200, "order " + std::to_string(b.order.size()));
  });
  router.post("/jobs", [&](Request& req) {
    auto b = http::json_body<api::Enqueue>(req);
    ++handled;
    // The doubles show how numbers are written, and the keys are given out of order to show that
    // the answer sorts them.
    return http::json(nlohmann::json{{"id", b.episode_id}, {"ratio", 0.5}, {"n", 2.0}}, 202);
  });
  http::ServerOptions opts;
  // Every body in the table must fit in 64 bytes except the 65 blanks, which are there to exceed
  // it and are refused for length before any parsing.
  opts.body_limit = 64;
  Loopback lb(std::move(router), opts);

  const std::string parse = "Failed to parse the request body as JSON: ";
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  // Text that is not JSON is 400; JSON of the wrong shape is 422. Columns count the characters
  // read when the error is found: in {"priority":2} the colon is the 12th and the 2 is the 13th.
  // "engine" and "backend" fill the same field, so giving both is a duplicate, reported at column
  // 23 where the second name ends. An unknown field is ignored by /run-priority but refused by
  // /priority.
  const BodyCase cases[] = {
      {"/run-priority", "text/plain", R"({"priority":"high"})", 415, "Expected request with `Content-Type: application/json`"},
      {"/run-priority", nullptr, R"({"priority":"high"})", 415, "Expected request with `Content-Type: application/json`"},
      {"/run-priority", "application/json", "", 400, parse + "EOF while parsing a value at line 1 column 0"},
      {"/run-priority", "application/json", R"({"priority":)", 400, parse + "EOF while parsing a value at line 1 column 12"},
      {"/run-priority", "application/json", R"({"priority":"high")", 400, parse + "EOF while parsing an object at line 1 column 18"},
      {"/run-priority", "application/json", R"(["high","low"])", 422,
       shape + "invalid length 2, expected fewer elements in array at line 1 column 14"},
      {"/jobs", "application/json", R"(["e","t","en",4])", 422,
       shape + "invalid length 4, expected fewer elements in array at line 1 column 16"},
      {"/run-priority", "application/json", R"({"priority" "x"})", 400, parse + "expected `:` at line 1 column 13"},
      {"/run-priority", "application/json", R"({"priority":"high"} {})", 400, parse + "trailing characters at line 1 column 21"},
      {"/run-priority", "application/json", R"({"priority":2})", 422,
       shape + "priority: invalid type: integer `2`, expected a string at line 1 column 13"},
      {"/run-priority", "application/json", "{}", 422, shape + "missing field `priority` at line 1 column 2"},
      {"/run-priority", "application/json", std::string(65, ' '), 413, "Failed to buffer the request body: length limit exceeded"},
      {"/run-priority", "application/problem+json", R"({"priority":"high","note":1})", 200, "priority high"},
      {"/run-priority", "application/json; charset=utf-8", R"({"priority":"low"})", 200, "priority low"},
      {"/config", "application/json", R"({"engine":"a","backend":"b"})", 422, shape + "duplicate field `backend` at line 1 column 23"},
      {"/config", "application/json", R"({"sharing":{"toAccount":"yes"}})", 422, shape + "sharing: invalid type: string \"yes\"..."},
      {"/config", "application/json", R"({"engine":"whisper"})", 200, "backend whisper"},
      {"/priority", "application/json", R"({"order":[],"maxNewJobsPerPass":-1})", 422,
       shape + "maxNewJobsPerPass: invalid value: integer `-1`, expected usize at line 1 column 34"},
      {"/priority", "application/json", R"({"order":[],"foo":1})", 422, shape + "unknown field `foo`, expected one of `order`, ..."},
      {"/priority", "application/json", R"({"backfill":{"enabled":1}})", 422, shape + "backfill.enabled: invalid type: integer `1`..."},
      {"/jobs", "application/json", R"("e1")", 422, shape + "invalid type: string \"e1\", expected struct Enqueue at line 1 column 4"},
  };
  auto c = lb.client();
  int expected_handled = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.path) + " " + (k.content_type ? k.content_type : "(none)") + " " + k.body);
    httplib::Headers headers;
    if (k.content_type) headers.emplace("Content-Type", k.content_type);
    httplib::Request hreq;
    // PATCH for /config, POST for /jobs and PUT for the rest, matching the routes above. A new
    // path with another method must be added here, or its case gets a 405.
    hreq.method = std::string(k.path) == "/config" ? "PATCH" : std::string(k.path) == "/jobs" ? "POST" : "PUT";
    hreq.path = k.path;
    hreq.headers = headers;
    hreq.body = k.body;
    if (!k.content_type) hreq.set_header("Content-Length", std::to_string(k.body.size()));
    auto r = c.send(hreq);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    // Cuts off the three dots and compares only the start, for messages whose tail is not pinned
    // down here.
    if (k.text.ends_with("...")) {
      EXPECT_TRUE(r->body.starts_with(k.text.substr(0, k.text.size() - 3))) << r->body;
    } else {
      EXPECT_EQ(r->body, k.text);
    }
    if (k.status == 200) {
      ++expected_handled;
    } else {
      EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    }
    // Compared after each case and not once at the end, so a handler that ran on a refused body is
    // reported under the case that caused it.
    EXPECT_EQ(handled, expected_handled);
  }

  // Only episodeId is given, so the other fields of the body must be optional.
  auto r = c.Post("/jobs", R"({"episodeId":"e1"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  // Keys come out sorted, and 2.0 keeps its fraction and does not shrink to 2.
  EXPECT_EQ(r->body, R"({"id":"e1","n":2.0,"ratio":0.5})");
}

TEST(JsonBody, SecretsStayOutOfTheLog) {
  std::string captured;
  // The log's filter and capture are global state, changed here and put back below. The debug
  // filter lets the lines about refused bodies through.
  log::init(*log::Filter::parse("debug"), false);
  log::capture(&captured);
  http::Router router;
  router.post("/unlock", [](Request& req) {
    http::json_body<api::UnlockBody>(req);
    return http::empty(204);
  });
  router.put("/keys/:id", [](Request& req) {
    http::json_body<api::ProviderKeyBody>(req);
    return http::empty(204);
  });
  router.put("/jobs", [](Request& req) {
    http::json_body<api::Enqueue>(req);
    return http::empty(204);
  });
  // A bare string is valid JSON of the wrong type, so the error message quotes the value itself.
  // That makes it a direct test of whether a secret can reach the log.
  Request unlock(Method::Post, "/unlock", {{"Content-Type", "application/json"}}, R"("hunter2-token")");
  Response a = router.handle(unlock);
  Request key(Method::Put, "/keys/openai", {{"Content-Type", "application/json"}}, R"("sk-live-secret")");
  Response b = router.handle(key);
  Request job(Method::Put, "/jobs", {{"Content-Type", "application/json"}}, R"("not-a-secret")");
  Response c = router.handle(job);
  // Must happen before captured goes out of scope, since the log holds a pointer to it. The
  // default filter is then restored for the tests that follow.
  log::capture(nullptr);
  log::init(*log::Filter::parse(log::kDefaultFilter), false);

  // The client gets the reader's full message back ...
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(a.body,
            "Failed to deserialize the JSON body into the target type: invalid type: string \"hunter2-token\", "
            "expected struct UnlockBody at line 1 column 15");
  EXPECT_EQ(b.status, 422);
  EXPECT_NE(b.body.find("sk-live-secret"), std::string::npos) << b.body;
  // ... but the log line keeps only the frame and the position.
  EXPECT_EQ(captured.find("hunter2"), std::string::npos) << captured;
  EXPECT_EQ(captured.find("sk-live"), std::string::npos) << captured;
  EXPECT_NE(captured.find("withheld"), std::string::npos) << captured;
  // The token has 13 characters and two quotes, so the error is at column 15. The position stays
  // in the log to help find the fault without showing the value.
  EXPECT_NE(captured.find("at line 1 column 15"), std::string::npos) << captured;
  // Bodies without a secret are logged as they are.
  EXPECT_EQ(c.status, 422);
  EXPECT_NE(captured.find("not-a-secret"), std::string::npos) << captured;
}

// Callers of a handler as a function read its body with read_body: a sized
// body that writes less than it is asked for is asked again from where it
// stopped, and a refusal, a failure or a stop ends the reading as false.
TEST(ReadBody, PlainChunkedAndShortSizedBodies) {
  const std::string text(1000, 'x');
  // Gathers the pieces into out and refuses a piece whole if it would pass cap, so out never grows
  // beyond cap. The result is whatever read_body makes of that.
  auto collect = [](const Response& res, std::string& out, std::size_t cap = SIZE_MAX) {
    http::BodySink sink{[&out, cap](std::string_view piece) {
                          if (out.size() + piece.size() > cap) return false;
                          out.append(piece);
                          return true;
                        },
                        {}};
    return http::read_body(res, sink);
  };
  Response plain;
  plain.body = text;
  Response chunked;
  chunked.chunked = [&text](http::BodySink& sink) {
    // The && stops after a refused piece. With a cap of 500 the first 300 bytes are taken and the
    // other 700 are refused.
    sink.write(std::string_view(text).substr(0, 300)) && sink.write(std::string_view(text).substr(300));
  };
  Response sized;  // at most 64 bytes a call, whatever it is asked for
  sized.sized_length = text.size();
  // A full read of 1000 bytes takes at least 16 calls: fifteen of 64 make 960, and 40 remain. The
  // reader has to advance the offset by what was written, not by what it asked for.
  sized.sized = [&text](std::uint64_t offset, std::uint64_t length, http::BodySink& sink) {
    return sink.write(std::string_view(text).substr(offset, std::min<std::uint64_t>(length, 64)));
  };
  for (const Response* res : {&plain, &chunked, &sized}) {
    std::string out;
    EXPECT_TRUE(collect(*res, out));
    EXPECT_EQ(out, text);
    out.clear();
    // The same three answers with too small a cap: the plain body is refused at once, and the
    // sized one once a further piece would pass 500.
    EXPECT_FALSE(collect(*res, out, 500)) << "a refused piece";
  }
  Response stalled = sized;  // writes nothing: no endless loop
  // Reports success without writing anything, so the reader cannot go by the return value alone
  // and must notice that no bytes came.
  stalled.sized = [](std::uint64_t, std::uint64_t, http::BodySink&) { return true; };
  std::string out;
  EXPECT_FALSE(collect(stalled, out));
  Response broken;
  // A chunked body returns nothing, so this flag is how it reports a failure.
  broken.chunked = [](http::BodySink& sink) { sink.failed = true; };
  EXPECT_FALSE(collect(broken, out));
  std::stop_source stop;
  // The stop is requested before reading starts, and the sink below accepts any piece, so only the
  // stop token can make the result false.
  stop.request_stop();
  http::BodySink stopped{[](std::string_view) { return true; }, stop.get_token()};
  EXPECT_FALSE(http::read_body(sized, stopped));
}
