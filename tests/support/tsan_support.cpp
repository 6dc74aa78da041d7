// What the test binary needs to run cleanly under ThreadSanitizer; empty in
// every other build.
#include "support/tsan_suppressions.h"

#if defined(__SANITIZE_THREAD__)
#include <cstdlib>
#include <string>
#include <thread>

#include <httplib.h>

namespace {

// Every instrumented process sleeps a second before it exits, by default,
// so that late reports reach the log; the tests start hundreds of the
// daemon and its tools, which inherit this.
struct QuickExits {
  QuickExits() {
    const char* set = std::getenv("TSAN_OPTIONS");
    // First, so that a setting of the caller's own wins.
    const std::string options = std::string("atexit_sleep_ms=0 ") + (set ? set : "");
    ::setenv("TSAN_OPTIONS", options.c_str(), 1);
  }
} const quick_exits;

// cpp-httplib comes from the distribution, built without the sanitizer. It
// makes some function-local statics on first use: the request methods it
// knows, the chunked body's end marker, the regexes of a status line, a
// range, a URL and a multipart part's headers. Their guards are checked in
// uninstrumented code, so TSan never sees that the first use happened
// before a later one in another thread, and reports the later read. Making them here, before any
// test starts a thread, orders them before every use.
struct HttpStatics {
  HttpStatics() {
    httplib::Server server;
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
        sink.write("x", 1);
        sink.done();
        return true;
      });
    });
    server.Get("/fixed", [](const httplib::Request&, httplib::Response& res) { res.set_content("xy", "text/plain"); });
    server.Post("/form", [](const httplib::Request&, httplib::Response&, const httplib::ContentReader& read) {
      read([](const httplib::MultipartFormData&) { return true; }, [](const char*, std::size_t) { return true; });
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return;
    std::thread listener([&] { server.listen_after_bind(); });
    {
      httplib::Client client("http://127.0.0.1:" + std::to_string(port));
      client.Get("/");
      client.Get("/fixed", {{"Range", "bytes=0-0"}});
      client.Get("/fixed", {{"Range", "bytes=0-0,1-1"}});
      client.Post("/form", httplib::MultipartFormDataItems{{"a", "b", "f.txt", "text/plain"}});
    }
    server.stop();
    listener.join();
  }
} const http_statics;

}  // namespace
#endif
