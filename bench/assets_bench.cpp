// Keep-alive gzip GETs of /assets/app.js through the whole dashboard router
// (security headers, Host check, token guard, routing, the asset lookup and
// its compression) on our HTTP server, and, beside it in the same run, of a
// bare cpp-httplib handler sending the same pre-compressed bytes. Prints both
// rates and their ratio.
//
//   assets_bench [--requests N] [--clients C]
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api.h"
#include "bench_state.h"
#include "keep_alive_load.h"
#include "config_runtime.h"
#include "platform/compress.h"

namespace {

using namespace quillfen;

// Requests per second of gzip GETs of /assets/app.js; every answer must be
// the gzip bytes.
double rate(int port, int clients, int per_client, std::size_t expected_size) {
  const httplib::Headers accept{{"Accept-Encoding", "gzip"}};
  return bench::keep_alive_rate(
      port, clients, per_client,
      [&](httplib::Client& cl) {
        auto r = cl.Get("/assets/app.js", accept);
        return r && r->status == 200 && r->get_header_value("Content-Encoding") == "gzip" &&
               r->body.size() == expected_size;
      },
      false);
}

}  // namespace

int main(int argc, char** argv) {
  const auto [clients, per_client] = bench::load_size(argc, argv);

  auto dir = std::filesystem::temp_directory_path() / fmt::format("assets-bench-{}", ::getpid());
  AppState state = bench::bench_state(dir);


  const auto app = api::find_web_asset("app.js");
  if (!app) {
    std::fprintf(stderr, "app.js was not compiled in\n");
    return 1;
  }
  const std::string gzipped = compress::encode(compress::Coding::Gzip, app->bytes);

  http::Server ours(http::Router{});
  ours.bind("127.0.0.1:0");
  ours.set_router(api::build_router(state, ours.bound_host()));
  ours.start();

  httplib::Server bare;
  bare.set_tcp_nodelay(true);  // as our server sets it
  bare.Get("/assets/app.js", [&](const httplib::Request& req, httplib::Response& res) {
    // As our transport does: the library must not compress these bytes again.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    res.set_header("Content-Encoding", "gzip");
    res.set_content(gzipped, "text/javascript");
  });
  const int bare_port = bare.bind_to_any_port("127.0.0.1");
  std::thread bare_thread([&] { bare.listen_after_bind(); });
  while (!bare.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // Warm both up (ours compresses app.js once here), then alternate so that
  // neither side gets the quieter half of a loaded machine.
  rate(ours.port(), clients, 200, gzipped.size());
  rate(bare_port, clients, 200, gzipped.size());
  double ours_rate = 0, bare_rate = 0;
  for (int round = 0; round < 3; ++round) {
    ours_rate = std::max(ours_rate, rate(ours.port(), clients, per_client, gzipped.size()));
    bare_rate = std::max(bare_rate, rate(bare_port, clients, per_client, gzipped.size()));
  }
  std::printf("app.js (%zu bytes, %zu gzipped)\n", app->bytes.size(), gzipped.size());
  std::printf("router (every layer): %.0f requests/s\n", ours_rate);
  std::printf("bare cpp-httplib:     %.0f requests/s\n", bare_rate);
  std::printf("ratio: %.2f\n", ours_rate / bare_rate);

  bare.stop();
  bare_thread.join();
  ours.stop();
  std::filesystem::remove_all(dir);
  return 0;
}
