// Keep-alive GETs of one fixture route through every layer of the dashboard
// router (security headers, Host check, token guard, routing) on our HTTP
// server, and, beside it in the same run, of a bare cpp-httplib handler
// answering the same body. Prints both rates and their ratio.
//
//   router_bench [--requests N] [--clients C]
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

namespace {

using namespace quillfen;

// Requests per second of GETs of `path`.
double rate(int port, const char* path, int clients, int per_client) {
  return bench::keep_alive_rate(port, clients, per_client, [&](httplib::Client& cl) {
    auto r = cl.Get(path);
    return r && r->status == 200;
  });
}

}  // namespace

int main(int argc, char** argv) {
  const auto [clients, per_client] = bench::load_size(argc, argv);

  auto dir = std::filesystem::temp_directory_path() / fmt::format("router-bench-{}", ::getpid());
  AppState state = bench::bench_state(dir);

  const std::string body = R"({"ok":true})";

  http::Server ours(http::Router{});
  ours.bind("127.0.0.1:0");
  http::Router read;
  read.get("/api/ping", [&](http::Request&) { return http::json_text(body); });
  ours.set_router(api::assemble_router(state, ours.bound_host(), http::Router{}, std::move(read)));
  ours.start();

  http::Server plain(http::Router{});
  plain.bind("127.0.0.1:0");
  {
    http::Router r;
    r.get("/api/ping", [&](http::Request&) { return http::json_text(body); });
    plain.set_router(std::move(r));
  }
  plain.start();

  httplib::Server bare;
  bare.set_tcp_nodelay(true);  // as our server sets it
  bare.Get("/api/ping", [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); });
  const int bare_port = bare.bind_to_any_port("127.0.0.1");
  std::thread bare_thread([&] { bare.listen_after_bind(); });
  while (!bare.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // Warm both up, then alternate so that neither side gets the quieter half
  // of a loaded machine.
  rate(ours.port(), "/api/ping", clients, 200);
  rate(bare_port, "/api/ping", clients, 200);
  double ours_rate = 0, bare_rate = 0, plain_rate = 0;
  for (int round = 0; round < 3; ++round) {
    ours_rate = std::max(ours_rate, rate(ours.port(), "/api/ping", clients, per_client));
    plain_rate = std::max(plain_rate, rate(plain.port(), "/api/ping", clients, per_client));
    bare_rate = std::max(bare_rate, rate(bare_port, "/api/ping", clients, per_client));
  }
  std::printf("router (every layer): %.0f requests/s\n", ours_rate);
  std::printf("router, no layers:    %.0f requests/s\n", plain_rate);
  std::printf("bare cpp-httplib:     %.0f requests/s\n", bare_rate);
  std::printf("ratio: %.2f\n", ours_rate / bare_rate);

  bare.stop();
  bare_thread.join();
  ours.stop();
  std::filesystem::remove_all(dir);
  return 0;
}
