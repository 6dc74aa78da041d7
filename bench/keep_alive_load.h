// The load the HTTP benches put on a server: keep-alive clients in parallel,
// each sending its share of requests, and the `--requests N --clients C`
// arguments that size it.
#pragma once
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace quillfen::bench {

struct LoadSize {
  int clients = 4;
  int per_client = 5000;
};

inline LoadSize load_size(int argc, char** argv) {
  int requests = 20000, clients = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--requests")) requests = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--clients")) clients = std::atoi(argv[i + 1]);
  }
  return {clients, std::max(1, requests / clients)};
}

// Requests per second from `clients` keep-alive connections to `port`, each
// calling `one` `per_client` times; `one` sends a request and says whether
// its answer was right. Wrong answers are counted on standard error.
// `decompress` is the client library's own decoding (and the Accept-Encoding
// it then sends).
inline double keep_alive_rate(int port, int clients, int per_client,
                              const std::function<bool(httplib::Client&)>& one, bool decompress = true) {
  std::atomic<int> failures{0};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      httplib::Client cl("127.0.0.1", port);
      cl.set_keep_alive(true);
      cl.set_tcp_nodelay(true);
      cl.set_decompress(decompress);
      for (int i = 0; i < per_client; ++i) {
        if (!one(cl)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (failures) std::fprintf(stderr, "%d failed requests\n", failures.load());
  return clients * per_client / secs;
}

}  // namespace quillfen::bench
