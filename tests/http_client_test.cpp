/*
 * Drives the HTTP client against servers on the loopback address and checks both what the client
 * returns and what the server received. Two kinds of peer are used: StandIn runs real handlers and
 * records the requests it gets, while RawPeer sends a fixed string of bytes, so that cut or
 * contradictory answers can be served. A test registers its StandIn handlers, calls start(),
 * builds a client, then reads back requests() or, for RawPeer, head(). Handlers run on the
 * server's threads, so whatever they share with the test body is atomic, locked or left unchanged
 * while the server runs. The later tests cover streams, which return once the head is in and hand
 * out the body piece by piece.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/http_client.h"
#include "platform/http_server.h"  // both layers share the namespace
#include "support/raw_peer.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"

using namespace quillfen;
using namespace std::chrono_literals;
using test::RawPeer;
namespace fs = std::filesystem;

namespace {

// Lets handlers that hang on purpose finish before the stand-in stops.
struct Hold {
  // Atomic because the test thread sets it while a handler thread polls it.
  std::atomic<bool> released{false};
  void wait() const {
    // The wait is bounded: if nobody sets released, the handler still returns after 5 s, so a
    // failed test cannot hang the run. Tests that measure time must expect their client to give up
    // well before that.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!released && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  }
};
// Declare it after the StandIn whose handlers wait. Locals are destroyed in reverse order, so
// released turns true before the server's destructor runs, also when an assertion or exception
// leaves the test early.
struct ReleaseOnExit {
  Hold& hold;
  ~ReleaseOnExit() { hold.released = true; }
};

// Builds n lower-case letters that depend only on the index, so a handler and a test can each make
// the same body, and a shorter pattern is a prefix of a longer one.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  // i * 7 alone would repeat every 26 bytes and hide a shift by a multiple of 26. The i / 251 term
  // moves the sequence on by one letter every 251 bytes: index 250 gives 'i' (1750 % 26 = 8) and
  // index 251 gives 'q' (1758 % 26 = 16), where 'p' would follow without it.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Compares long bodies without printing them.
::testing::AssertionResult same(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  // If one string is a prefix of the other, the loop stops at the shorter length, and that length
  // is reported as the first difference.
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return ::testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size() << ", first difference at "
                                       << i;
}

// Runs f and hands back the TransportError it throws, so the caller can check kind, status and
// text after the catch. Exceptions of other types pass through and fail the test.
template <class F>
http::TransportError expect_transport_error(F&& f) {
  try {
    f();
  } catch (const http::TransportError& e) {
    return e;
  }
  // ADD_FAILURE records the failure and carries on, since the fatal FAIL() cannot be used in a
  // function that returns a value. The placeholder error below lets the caller's remaining checks
  // run.
  ADD_FAILURE() << "no transport error";
  return http::TransportError(http::TransportKind::Other, "none");
}

}  // namespace

TEST(HttpClient, SendsMethodsHeadersBodiesAndBearer) {
  test::StandIn peer;
  // One handler serves three routes. It answers 201 rather than the default 200, so the status
  // check proves that the handler's own value came through.
  auto answer = [](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_header("X-Answer", "42");
    res.set_content("made", "text/plain");
  };
  peer.post("/items", answer);
  peer.put("/items/1", answer);
  peer.del("/items/1", answer);
  peer.get("/fail", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("broken", "text/plain");
  });
  peer.start();

  // Both settings belong to the client and should appear on its requests without being named
  // again. The first recorded request is checked for them.
  auto client = http::ClientBuilder().default_header("X-Default", "d").user_agent("agent/1").build();
  auto r = client.send(http::ClientRequest::post(peer.url() + "/items").bearer("tok-1").json(R"({"a":1})"));
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.reason, "Created");
  // The lookup ignores case: the handler set "X-Answer".
  EXPECT_EQ(r.header("x-ANSWER"), "42");
  EXPECT_EQ(r.body, "made");
  EXPECT_EQ(r.url, peer.url() + "/items");

  // The name is spelled in lower case on purpose: it must still match the builder's "X-Default"
  // and replace it, not add a second line.
  client.send(http::ClientRequest::post(peer.url() + "/items").header("x-default", "mine"));
  client.send(http::ClientRequest::put(peer.url() + "/items/1").body("\x01\x02", "application/octet-stream"));
  client.send(http::ClientRequest::del(peer.url() + "/items/1"));
  // An error status is an answer, not a failure.
  auto fail = client.send(http::ClientRequest::get(peer.url() + "/fail"));
  EXPECT_EQ(fail.status, 500);
  EXPECT_FALSE(fail.success());
  EXPECT_EQ(fail.body, "broken");

  auto reqs = peer.requests();
  // Fatal, because the indexing below would run past the end if a request were missing.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"a":1})");
  EXPECT_EQ(reqs[0].header("x-default"), "d");
  EXPECT_EQ(reqs[0].header("user-agent"), "agent/1");
  // A small body held in memory goes out without an Expect header, so no round trip is spent
  // asking for leave to send it.
  EXPECT_EQ(reqs[0].headers.count("expect"), 0u);

  // The request's own header replaces the default; a POST without a body
  // carries no content type.
  EXPECT_EQ(reqs[1].header("x-default"), "mine");
  EXPECT_EQ(reqs[1].headers.count("x-default"), 1u);
  EXPECT_EQ(reqs[1].headers.count("content-type"), 0u);
  EXPECT_EQ(reqs[1].header("content-length"), "0");
  // The bearer token belonged to the first request and must not linger in the client for later
  // ones.
  EXPECT_EQ(reqs[1].headers.count("authorization"), 0u);

  EXPECT_EQ(reqs[2].method, "PUT");
  EXPECT_EQ(reqs[2].body, "\x01\x02");
  EXPECT_EQ(reqs[2].header("content-type"), "application/octet-stream");
  EXPECT_EQ(reqs[3].method, "DELETE");
}

// Sends one part from memory and one from a file, then checks the parts as the server parsed them.
TEST(HttpClient, MultipartBody) {
  test::TempDir dir;
  test::write_file(dir / "clip.wav", "RIFF....WAVE");
  test::StandIn peer;
  // The handler fills got on a server thread, so both that write and the reads at the end of the
  // test take this lock.
  std::mutex m;
  std::vector<httplib::MultipartFormData> got;
  peer.post("/upload", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard l(m);
    got = {req.get_file_value("meta"), req.get_file_value("audio")};
    res.set_content("ok", "text/plain");
  });
  peer.start();

  auto client = http::ClientBuilder().build();
  std::vector<http::FormPart> parts;
  // The fields are the part's name, inline content, source path, file name to send and content
  // type. A part with a path takes its bytes from that file, and the inline content stays empty.
  parts.push_back({"meta", R"({"id":"e1"})", std::nullopt, std::nullopt, "application/json"});
  // The name sent differs from the name on disk, which shows that "episode.wav" comes from this
  // field and not from the path.
  parts.push_back({"audio", "", dir / "clip.wav", "episode.wav", "audio/wav"});
  EXPECT_EQ(client.send(http::ClientRequest::post(peer.url() + "/upload").multipart(parts)).status, 200);

  std::lock_guard l(m);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].content, R"({"id":"e1"})");
  EXPECT_EQ(got[0].content_type, "application/json");
  EXPECT_EQ(got[1].content, "RIFF....WAVE");
  EXPECT_EQ(got[1].filename, "episode.wav");
  EXPECT_EQ(got[1].content_type, "audio/wav");
  EXPECT_NE(peer.requests().at(0).header("content-type").find("multipart/form-data; boundary="), std::string::npos);
}

// Three ways to set a limit must end in the same kind of error: on the whole transfer for a
// client, on the whole transfer for one request, and on the silence between bytes.
TEST(HttpClient, TimeOuts) {
  Hold hold;
  test::StandIn peer;
  ReleaseOnExit release{hold};
  peer.get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    hold.wait();
    res.set_content("late", "text/plain");
  });
  peer.get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      // The provider is called again with the offset reached so far. The first call sends one
      // byte, so the head and some body get through; the second, at offset 1, blocks, and only
      // then does the read limit have a silence to measure.
      if (offset == 0) return sink.write("a", 1);
      hold.wait();
      sink.done();
      return true;
    });
  });
  peer.start();

  struct Case {
    const char* name;
    http::Client client;
    http::ClientRequest request;
  };
  const Case cases[] = {
      {"total", http::ClientBuilder().timeout(300ms).build(), http::ClientRequest::get(peer.url() + "/slow")},
      {"per request", http::ClientBuilder().build(), http::ClientRequest::get(peer.url() + "/slow").timeout(300ms)},
      {"read", http::ClientBuilder().read_timeout(300ms).build(), http::ClientRequest::get(peer.url() + "/stall")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    auto e = expect_transport_error([&] { c.client.send(c.request); });
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(e.is_timeout()) << e.what();
    EXPECT_FALSE(e.is_connect());
    // The limit is 300 ms; 50 ms of slack below it absorbs timer rounding. The upper bound stays
    // under Hold's 5 s, so a client that merely waited for the handler to finish would fail here.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2500ms);
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
  }
}

// Walks through the redirect policies against one peer. The second server, other, counts as a
// different host for credentials because its port differs.
TEST(HttpClient, RedirectsRefusedFollowedAndBounded) {
  test::StandIn other;
  other.get("/landing", [](const httplib::Request&, httplib::Response& res) { res.set_content("there", "text/plain"); });
  other.start();
  test::StandIn peer;
  // set_redirect answers 302 unless told otherwise, which is the status expected when the client
  // does not follow.
  peer.get("/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new"); });
  peer.get("/new", [](const httplib::Request&, httplib::Response& res) { res.set_content("new body", "text/plain"); });
  peer.get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
  peer.get("/away", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(other.url() + "/landing"); });
  peer.get("/file", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/hostname"); });
  peer.start();

  // Refused: the 3xx answer itself comes back.
  auto manual = http::ClientBuilder().no_redirects().build();
  auto r = manual.send(http::ClientRequest::get(peer.url() + "/old"));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("location"), "/new");
  // One recorded request proves that /new was not fetched.
  EXPECT_EQ(peer.requests().size(), 1u);

  // Followed.
  auto follow = http::ClientBuilder().follow_redirects(3).build();
  r = follow.send(http::ClientRequest::get(peer.url() + "/old"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "new body");
  // The response carries the address finally reached, not the one asked for.
  EXPECT_EQ(r.url, peer.url() + "/new");

  // Too many.
  auto e = expect_transport_error([&] { follow.send(http::ClientRequest::get(peer.url() + "/loop")); });
  // /loop points at itself, so with a limit of 3 the client follows three times and fails on the
  // next redirect instead of returning the last 302.
  EXPECT_EQ(e.kind(), http::TransportKind::Redirect);
  EXPECT_NE(std::string(e.what()).find("Maximum (3) redirects followed"), std::string::npos) << e.what();

  // The credential stays with the host it was meant for.
  r = follow.send(http::ClientRequest::get(peer.url() + "/away").bearer("secret"));
  EXPECT_EQ(r.body, "there");
  // The body "there" shows the redirect was followed; this request is then inspected to see that
  // the bearer token was dropped on the way.
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].headers.count("authorization"), 0u);

  // Only web schemes, also after a redirect.
  e = expect_transport_error([&] { follow.send(http::ClientRequest::get(peer.url() + "/file")); });
  EXPECT_EQ(e.kind(), http::TransportKind::Other);
  EXPECT_NE(std::string(e.what()).find("file"), std::string::npos) << e.what();
}

// The handler knows nothing of ranges: httplib cuts the requested piece out of the content and
// answers 206.
TEST(HttpClient, ByteRanges) {
  test::StandIn peer;
  peer.get("/data", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("0123456789abcdefghij", "application/octet-stream");
  });
  peer.start();
  auto client = http::ClientBuilder().build();
  // With one argument the range is open-ended: from offset 15 to the end of 20 bytes, which is the
  // five bytes 15 to 19.
  auto tail = client.send(http::ClientRequest::get(peer.url() + "/data").range(15));
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, "fghij");
  EXPECT_EQ(tail.header("content-range"), "bytes 15-19/20");
  // Both ends are inclusive, so range(2, 4) asks for three bytes, "234".
  auto middle = client.send(http::ClientRequest::get(peer.url() + "/data").range(2, 4));
  EXPECT_EQ(middle.body, "234");
  EXPECT_EQ(peer.requests().at(1).header("range"), "bytes=2-4");
}

TEST(HttpClient, StreamedDownloads) {
  test::TempDir dir;
  // The 17 odd bytes keep the size from being a multiple of the 65536-byte pieces served below:
  // 3145745 bytes make 48 full pieces and one of 17.
  const std::string content = pattern(3 * 1024 * 1024 + 17);
  test::StandIn peer;
  peer.get("/model.bin", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(content.size(), "application/octet-stream",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               // Writes at most 64 KiB per call and relies on being called again
                               // with a larger offset. A resumed download starts with offset
                               // 100000, so the provider must honour offset rather than count its
                               // own calls.
                               sink.write(content.data() + offset, std::min<size_t>(length, 65536));
                               return true;
                             });
  });
  peer.get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such model", "text/plain");
  });
  peer.start();
  auto client = http::ClientBuilder().build();

  // A fresh download, with progress.
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> seen;
  http::DownloadOptions opts;
  opts.progress = [&](std::uint64_t done, std::optional<std::uint64_t> total) { seen.emplace_back(done, total); };
  auto d = client.download(http::ClientRequest::get(peer.url() + "/model.bin"), dir / "a.part", opts);
  EXPECT_EQ(d.response.status, 200);
  // A successful download puts the body in the file and leaves the response's body empty. An error
  // answer does the reverse, as checked further down.
  EXPECT_TRUE(d.response.body.empty());
  EXPECT_EQ(d.written, content.size());
  EXPECT_EQ(d.resumed_from, 0u);
  EXPECT_TRUE(same(test::read_file(dir / "a.part"), content));
  // More than one report shows that progress comes during the transfer. The fatal form also guards
  // the back() calls below.
  ASSERT_GT(seen.size(), 1u);
  // Pairs compare by bytes done first, so sorted order means that progress never runs backwards.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back().first, content.size());
  EXPECT_EQ(seen.back().second, content.size());

  // Resumed where the file ends.
  test::write_file(dir / "b.part", content.substr(0, 100000));
  // Drops the first download's reports, so that back() below belongs to the resumed one. The
  // callback in opts stays in place.
  seen.clear();
  opts.resume = true;
  d = client.download(http::ClientRequest::get(peer.url() + "/model.bin"), dir / "b.part", opts);
  EXPECT_EQ(d.response.status, 206);
  EXPECT_EQ(d.resumed_from, 100000u);
  // written counts this transfer's bytes alone: 3145745 - 100000 = 3045745. Progress, checked
  // below, counts the whole file, so its last report is 3145745 of 3145745.
  EXPECT_EQ(d.written, content.size() - 100000);
  EXPECT_EQ(peer.requests().at(1).header("range"), "bytes=100000-");
  EXPECT_TRUE(same(test::read_file(dir / "b.part"), content));
  EXPECT_EQ(seen.back(), std::make_pair(std::uint64_t{content.size()}, std::optional<std::uint64_t>(content.size())));

  // An error answer leaves the file alone and keeps its body.
  test::write_file(dir / "d.part", "keep");
  d = client.download(http::ClientRequest::get(peer.url() + "/missing"), dir / "d.part");
  EXPECT_EQ(d.response.status, 404);
  EXPECT_EQ(d.response.body, "no such model");
  EXPECT_EQ(test::read_file(dir / "d.part"), "keep");
  d = client.download(http::ClientRequest::get(peer.url() + "/missing"), dir / "e.part");
  // A refused download does not leave an empty file behind either, which a later resume could
  // mistake for a started one.
  EXPECT_FALSE(fs::exists(dir / "e.part"));

  // A file that cannot be written is that file's error, not a transport one.
  const fs::path bad = dir / "no-such-folder" / "f.part";
  try {
    client.download(http::ClientRequest::get(peer.url() + "/model.bin"), bad);
    FAIL() << "no error";
  } catch (const http::TransportError& e) {
    // This handler stands first so that a TransportError fails the test even if the next handler
    // would also accept it.
    FAIL() << "transport error: " << e.what();
  } catch (const Error& e) {
    // The chain runs from the outermost context to the cause: what was being done and to which
    // path, then the system's own message.
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"writing " + bad.string(), "No such file or directory (os error 2)"}));
  }
}

TEST(HttpClient, TransportErrorsCarryCurlsMessageAndKind) {
  std::string url;
  {
    // Starts a server to learn a port that was just in use, then lets it go at the end of the
    // block. Connecting to that port afterwards is refused.
    test::StandIn gone;
    gone.start();
    url = gone.url();
  }
  auto client = http::ClientBuilder().connect_timeout(2s).build();
  auto e = expect_transport_error([&] { client.send(http::ClientRequest::get(url + "/x")); });
  EXPECT_EQ(e.kind(), http::TransportKind::Connect);
  EXPECT_TRUE(e.is_connect());
  const std::string port = url.substr(url.rfind(':') + 1);
  // "Failed to connect to 127.0.0.1 port N after T ms: Couldn't connect to server"
  const std::string text = e.what();
  const std::string head = "Failed to connect to 127.0.0.1 port " + port + " after ";
  const std::string tail = " ms: Couldn't connect to server";
  // rfind with position 0 can match only at the start, so this is a "starts with" test.
  ASSERT_EQ(text.rfind(head, 0), 0u) << text;
  // The text must be longer than head and tail together. That ensures at least one digit between
  // them and keeps the unsigned subtraction for ms from wrapping round.
  ASSERT_GT(text.size(), head.size() + tail.size()) << text;
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  const std::string ms = text.substr(head.size(), text.size() - head.size() - tail.size());
  EXPECT_EQ(ms.find_first_not_of("0123456789"), std::string::npos) << text;

  // Context added on the way up keeps the type.
  try {
    // with_context must rethrow the same type with one more message on top, so that callers can
    // still ask is_connect(). The original message becomes the single cause.
    with_context("GET /x", [&] { return client.send(http::ClientRequest::get(url + "/x")); });
    FAIL() << "no error";
  } catch (const http::TransportError& t) {
    EXPECT_TRUE(t.is_connect());
    EXPECT_EQ(t.top(), "GET /x");
    EXPECT_EQ(t.causes().size(), 1u);
  }

  // A scheme other than the web ones is refused on the first address too, and is not mistaken for
  // a connect failure.
  auto malformed = expect_transport_error([&] { client.send(http::ClientRequest::get("ftp://127.0.0.1/")); });
  EXPECT_EQ(malformed.kind(), http::TransportKind::Other);
  EXPECT_FALSE(malformed.is_connect());
}

// One client is shared by reference among eight threads without a lock here, so send() itself must
// tolerate concurrent calls.
TEST(HttpClient, OneClientServesManyThreads) {
  test::StandIn peer;
  peer.get("/n", [](const httplib::Request&, httplib::Response& res) { res.set_content("n", "text/plain"); });
  peer.start();
  auto client = http::ClientBuilder().timeout(10s).build();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        if (client.send(http::ClientRequest::get(peer.url() + "/n")).body == "n") ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads times 20 requests. The joins come first, so the count is final when it is read.
  EXPECT_EQ(ok.load(), 160);
}

TEST(HttpClient, ResumeAgainstAServerThatIgnoresTheRange) {
  test::TempDir dir;
  test::write_file(dir / "f.part", "stale-prefix");
  // Answers 200 with the full content although a range was asked for. "stale-prefix" is 12 bytes
  // long, hence "bytes=12-" in the request.
  RawPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nwhole");
  http::DownloadOptions opts;
  opts.resume = true;
  auto d = http::ClientBuilder().build().download(http::ClientRequest::get(peer.url() + "/f"), dir / "f.part", opts);
  EXPECT_NE(peer.head().find("Range: bytes=12-\r\n"), std::string::npos) << peer.head();
  EXPECT_EQ(d.response.status, 200);
  EXPECT_EQ(d.resumed_from, 0u);
  // The old content must go before the body is written: appending would give "stale-prefixwhole",
  // and overwriting in place would give "whole-prefix".
  EXPECT_EQ(test::read_file(dir / "f.part"), "whole");
}

// The file holds 10 bytes, so the client asks from offset 10, but this 206 declares bytes 0 to 4.
// Appending them would corrupt the file, so Content-Range must be checked before anything is
// written.
TEST(HttpClient, ResumeFromTheWrongOffsetIsRefused) {
  test::TempDir dir;
  test::write_file(dir / "f.part", "0123456789");
  RawPeer peer(
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-4/20\r\nContent-Length: 5\r\n"
      "Connection: close\r\n\r\n01234");
  http::DownloadOptions opts;
  opts.resume = true;
  try {
    http::ClientBuilder().build().download(http::ClientRequest::get(peer.url() + "/f"), dir / "f.part", opts);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "resuming " + (dir / "f.part").string() + ": the server sent bytes from 0 instead of 10");
  }
  // The file is untouched, so another attempt can still resume from it.
  EXPECT_EQ(test::read_file(dir / "f.part"), "0123456789");
}

// In both cases the connection was made and then failed, so the kind is Receive and is_connect()
// stays false. Callers can tell this from a server that was not reached.
TEST(HttpClient, BrokenAnswersAreReceiveErrors) {
  struct Case {
    const char* name;
    const char* answer;
  };
  const Case cases[] = {
      {"closed without a word", ""},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nshort"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(c.answer);
    auto e = expect_transport_error([&] { http::ClientBuilder().build().send(http::ClientRequest::get(peer.url() + "/")); });
    EXPECT_EQ(e.kind(), http::TransportKind::Receive) << e.what();
    EXPECT_FALSE(e.is_connect());
  }
}

// An error carries a status once a final head has arrived complete. A head without its closing
// blank line does not count, nor does an interim 100, even though a status line was seen in both.
TEST(HttpClient, FailuresAfterTheHeadKeepItsStatus) {
  struct Case {
    const char* name;
    const char* answer;
    std::optional<int> status;
  };
  const Case cases[] = {
      {"closed without a word", "", std::nullopt},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n", std::nullopt},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nshort", 200},
      {"error body cut short", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 50\r\n\r\nbusy", 503},
      {"interim answer only", "HTTP/1.1 100 Continue\r\n\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(c.answer);
    auto e = expect_transport_error([&] { http::ClientBuilder().build().send(http::ClientRequest::get(peer.url() + "/")); });
    EXPECT_EQ(e.status(), c.status) << e.what();
  }

  // A stall after the head, until the read time-out.
  Hold hold;
  test::StandIn stall;
  ReleaseOnExit release{hold};
  stall.get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    // Not the default 200, so the status found in the error must have come from this answer.
    res.status = 201;
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("a", 1);
      hold.wait();
      sink.done();
      return true;
    });
  });
  // A redirect followed to a peer that is gone is no answer at all.
  std::string gone_url;
  {
    test::StandIn gone;
    gone.start();
    gone_url = gone.url();
  }
  stall.get("/away", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(gone_url + "/x"); });
  stall.start();
  auto client = http::ClientBuilder().read_timeout(300ms).connect_timeout(2s).build();
  auto e = expect_transport_error([&] { client.send(http::ClientRequest::get(stall.url() + "/stall")); });
  EXPECT_TRUE(e.is_timeout()) << e.what();
  EXPECT_EQ(e.status(), 201);
  e = expect_transport_error([&] { client.send(http::ClientRequest::get(stall.url() + "/away")); });
  EXPECT_TRUE(e.is_connect()) << e.what();
  // The 302 head did arrive complete, but its status must be forgotten once the client moves on to
  // the next address.
  EXPECT_EQ(e.status(), std::nullopt);
}

// The route takes the body size from the path. It answers 404 so that the cap is seen to hold for
// error bodies as well.
TEST(HttpClient, BodyCapStopsALongerBody) {
  test::StandIn peer;
  peer.get("/n/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 404;
    res.set_content(pattern(std::stoul(req.matches[1])), "text/plain");
  });
  peer.start();
  auto capped = http::ClientBuilder().max_body_bytes(100000).build();
  // The limit is inclusive: exactly 100000 bytes pass, and one more fails below.
  auto r = capped.send(http::ClientRequest::get(peer.url() + "/n/100000"));
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(same(r.body, pattern(100000)));
  auto e = expect_transport_error([&] { capped.send(http::ClientRequest::get(peer.url() + "/n/100001")); });
  EXPECT_EQ(e.kind(), http::TransportKind::Receive);
  EXPECT_EQ(std::string(e.what()), "the reply body is larger than the limit of 100000 bytes");
  EXPECT_EQ(e.status(), 404);
  // No cap by default.
  r = http::ClientBuilder().build().send(http::ClientRequest::get(peer.url() + "/n/3000000"));
  EXPECT_EQ(r.body.size(), 3000000u);
}

TEST(HttpClient, HeaderValuesThatWouldBreakTheHeadAreRefusedUnsent) {
  test::StandIn peer;
  peer.get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  peer.start();
  // The third value needs its explicit length of 3, because a string built from the bare literal
  // would end at the NUL and hold just "a".
  const std::string bad[] = {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3), std::string("x\r\nInjected: 1")};
  for (const auto& value : bad) {
    SCOPED_TRACE(::testing::PrintToString(value));
    // Each value is tried as a request header, as a client default and as a bearer token, since
    // all three end up in the request head.
    auto e = expect_transport_error(
        [&] { http::ClientBuilder().build().send(http::ClientRequest::get(peer.url() + "/").header("X-Thing", value)); });
    EXPECT_EQ(e.kind(), http::TransportKind::Other);
    EXPECT_EQ(std::string(e.what()), "header x-thing not sent: its value holds a line break or NUL byte");
    e = expect_transport_error([&] {
      http::ClientBuilder().default_header("X-Default", value).build().send(http::ClientRequest::get(peer.url() + "/"));
    });
    EXPECT_EQ(std::string(e.what()), "header x-default not sent: its value holds a line break or NUL byte");
    e = expect_transport_error(
        [&] { http::ClientBuilder().build().send(http::ClientRequest::get(peer.url() + "/").bearer(value)); });
    // The message may name the header but must not repeat the value, which here is a credential
    // and could end up in a log.
    EXPECT_EQ(std::string(e.what()).find(value), std::string::npos);
  }
  // Nothing reached the server in any of the twelve attempts: the check comes before sending, not
  // after a failed exchange.
  EXPECT_TRUE(peer.requests().empty());
  // Tabs and other bytes pass as they are.
  auto r = http::ClientBuilder().build().send(http::ClientRequest::get(peer.url() + "/").header("X-Thing", "a\tb é"));
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].header("x-thing"), "a\tb é");
}

// ---------------------------------------------------------------- streams

TEST(ClientStream, ReturnsAtTheHeadAndReadsPiecesUntilTheEnd) {
  // Opens a stream through a redirect, reads it to the end, then does the same with a body whose
  // coding label is false.
  test::StandIn server;
  const std::string body = pattern(3 << 20);
  server.get("/a", [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "audio/mpeg"); });
  server.get("/gz", [&](const httplib::Request&, httplib::Response& res) {
    // The label is false on purpose: a client that tried to decode the body would fail or change
    // it, while one that passes it on returns these very bytes.
    res.set_header("Content-Encoding", "gzip");
    res.set_content("not really gzip", "text/plain");
  });
  server.get("/r", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/a"); });
  server.start();
  const http::Client client = http::ClientBuilder().build();

  auto stream = client.open(http::ClientRequest::get(server.url() + "/r"));
  // head() describes the final answer, after the redirect, and is available before any piece has
  // been read.
  EXPECT_EQ(stream.head().status, 200);
  EXPECT_EQ(stream.head().url, server.url() + "/a");
  EXPECT_EQ(stream.announced_length(), body.size());
  std::string got;
  while (auto piece = stream.next_piece(5s)) got += *piece;
  EXPECT_EQ(got, body) << "a body over the held buffer pauses and resumes intact";
  // The end is lasting: asking again gives an empty result once more instead of waiting or
  // throwing.
  EXPECT_FALSE(stream.next_piece(5s));

  // Bodies are passed on as they came, never decoded.
  auto raw = client.open(http::ClientRequest::get(server.url() + "/gz"));
  std::string encoded;
  while (auto piece = raw.next_piece(5s)) encoded += *piece;
  EXPECT_EQ(encoded, "not really gzip");
}

TEST(ClientStream, IdleCutAndAbandonedBodies) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  {
    // A stall: only the wait for bytes counts.
    RawPeer stall(head + "12345", true);
    // The client is a temporary that is gone after this statement, so a stream must keep alive
    // whatever it needs from the client that opened it.
    auto s = http::Client().open(http::ClientRequest::get(stall.url() + "/x"));
    EXPECT_EQ(s.next_piece(5s), "12345");
    try {
      // Half of the 10 announced bytes have been read and the peer, told by true to hold the
      // connection open, sends no more. The limit is given per call, so time the reader spends
      // between calls does not count against it.
      s.next_piece(300ms);
      ADD_FAILURE() << "no stall reported";
    } catch (const http::TransportError& e) {
      EXPECT_TRUE(e.is_timeout()) << e.what();
      EXPECT_EQ(e.status(), 200);
    }
  }
  {
    // A body cut short of its length is an error, not an end.
    RawPeer cut(head + "12345");
    auto s = http::Client().open(http::ClientRequest::get(cut.url() + "/x"));
    std::string got;
    EXPECT_THROW(
        {
          while (auto p = s.next_piece(5s)) got += *p;
        },
        http::TransportError);
    // The bytes received before the cut are delivered first; the error comes only once they are
    // used up.
    EXPECT_EQ(got, "12345");
  }
  {
    // Dropping the stream abandons the transfer at once.
    RawPeer hold(head + "1", true);
    // Held by pointer so that the stream can be destroyed at a chosen point, while the peer still
    // holds the connection open with 9 bytes owed.
    auto s = std::make_unique<http::ClientStream>(http::Client().open(http::ClientRequest::get(hold.url() + "/x")));
    s.reset();
  }
  // No answer at all throws from open().
  EXPECT_THROW(http::Client().open(http::ClientRequest::get("http://127.0.0.1:" + std::to_string(test::free_port()))),
               http::TransportError);
}

TEST(HttpClient, AnAnswerBeforeTheBodyIsSentIsTheAnswer) {
  // A peer that refuses the body by its head answers at once and closes
  // without reading it: the client hears the answer, whether the body came
  // from a file (asked for first) or from memory (sent at once).
  test::TempDir dir;
  const std::string big = pattern(8 << 20);
  test::write_file(dir / "episode.wav", big);
  const std::string refusal = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // The limit ends the test if the client goes on waiting for an upload that the peer will not
  // read.
  const http::Client client = http::ClientBuilder().timeout(60s).build();
  {
    RawPeer peer(refusal);
    std::vector<http::FormPart> parts;
    parts.push_back({"file", "", dir / "episode.wav", "episode.wav", "audio/wav"});
    const auto reply = client.send(http::ClientRequest::post(peer.url() + "/up").multipart(parts));
    EXPECT_EQ(reply.status, 413);
    // The body comes from a file, so the client asks before sending it and can take the 413
    // without pushing 8 MiB.
    EXPECT_NE(peer.head().find("Expect: 100-continue"), std::string::npos) << peer.head();
  }
  {
    RawPeer peer(refusal);
    std::vector<http::FormPart> parts;
    // The same bytes held in memory: the content field is filled and there is no path, yet a file
    // name is still sent.
    parts.push_back({"file", big, std::nullopt, "episode.wav", "audio/wav"});
    const auto reply = client.send(http::ClientRequest::post(peer.url() + "/up").multipart(parts));
    EXPECT_EQ(reply.status, 413);
  }
}

TEST(ClientStream, FramingAndCodingAsTheAnswerGivesThem) {
  // A transfer-encoding overrides a content-length beside it: no length is
  // announced and the reader gets the whole de-chunked body, whether the
  // stray length is shorter or longer than it.
  const std::string chunked_body = "10\r\n0123456789abcdef\r\n4\r\nwxyz\r\n0\r\n\r\n";
  // Chunk sizes are hexadecimal, so "10" introduces 16 bytes and "4" four more, 20 in all.
  // Trusting the stray length of 5 would cut the body to "01234", and trusting 400 would report a
  // complete body as cut short.
  const struct {
    const char* name;
    std::string head;
    std::string body;
    std::optional<std::uint64_t> length;
    std::string got;
    // The content coding exactly as the header spells it, case and list included. "identity" means
    // no coding, so it is reported as absent, like a missing header.
    std::optional<std::string> coding;
  } cases[] = {
      {"short length beside chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", chunked_body,
       std::nullopt, "0123456789abcdefwxyz", std::nullopt},
      {"long length beside chunked", "Transfer-Encoding: chunked\r\nContent-Length: 400\r\n", chunked_body,
       std::nullopt, "0123456789abcdefwxyz", std::nullopt},
      {"length alone", "Content-Length: 5\r\n", "12345", 5, "12345", std::nullopt},
      {"gzip", "Content-Length: 5\r\nContent-Encoding: gzip\r\n", "\x1f\x8b\x08\x01\x02", 5,
       "\x1f\x8b\x08\x01\x02", "gzip"},
      {"two codings", "Content-Length: 3\r\nContent-Encoding: GZIP, br\r\n", "abc", 3, "abc", "GZIP, br"},
      {"identity", "Content-Length: 3\r\nContent-Encoding: identity\r\n", "abc", 3, "abc", std::nullopt},
  };
  for (const auto& c : cases) {
    RawPeer peer("HTTP/1.1 200 OK\r\n" + c.head + "Connection: close\r\n\r\n" + c.body);
    auto stream = http::Client().open(http::ClientRequest::get(peer.url() + "/a"));
    EXPECT_EQ(stream.announced_length(), c.length) << c.name;
    EXPECT_EQ(stream.content_coding(), c.coding) << c.name;
    std::string got;
    EXPECT_NO_THROW({
      while (auto piece = stream.next_piece(5s)) got += *piece;
    }) << c.name;
    EXPECT_EQ(got, c.got) << c.name;
    // The body is asked for as it is, since it is passed on undecoded.
    EXPECT_NE(peer.head().find("accept-encoding: identity"), std::string::npos) << c.name << "\n" << peer.head();
  }
  // A request that names its own accept-encoding keeps it.
  RawPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx");
  auto stream = http::Client().open(http::ClientRequest::get(peer.url() + "/a").header("Accept-Encoding", "br"));
  // Drains the one-byte body so that the exchange is complete before the request head is examined.
  while (stream.next_piece(5s)) {
  }
  EXPECT_NE(peer.head().find("accept-encoding: br"), std::string::npos) << peer.head();
  // The caller's value replaces the stream's default instead of being sent beside it.
  EXPECT_EQ(peer.head().find("identity"), std::string::npos) << peer.head();
}
