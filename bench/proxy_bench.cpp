// Cached audio through the proxy route against nginx serving the same file
// (sendfile on), both on loopback in the same run: a whole 100 MB file, an
// 80 MB range, and 50 concurrent readers of 1 MiB ranges (medians of five
// bursts after one unmeasured). Prints our throughput, nginx's, and the
// ratio.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_state.h"
#include "platform/crypto.h"
#include "platform/http_server.h"
#include "platform/os.h"
#include "proxy.h"
#include "support/stand_in.h"
#include "timing.h"

extern char** environ;

using namespace quillfen;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFileSize = 100'000'000;

struct Got {
  int status = 0;
  std::string body;
};

// One GET on a fresh connection: the head, then the body by its
// Content-Length.
Got fetch(int port, const std::string& path, const std::string& range, bool keep_body) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!range.empty()) req += "Range: " + range + "\r\n";
  req += "\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string head;
  std::vector<char> buf(1 << 20);
  Got got;
  std::size_t length = 0, have = 0;
  bool in_body = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    if (in_body) {
      have += static_cast<std::size_t>(n);
      if (keep_body) got.body.append(buf.data(), static_cast<std::size_t>(n));
    } else {
      head.append(buf.data(), static_cast<std::size_t>(n));
      const auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      got.status = std::atoi(head.c_str() + 9);
      const auto cl = head.find("ontent-Length: ") != std::string::npos ? head.find("ontent-Length: ")
                                                                           : head.find("ontent-length: ");
      if (cl != std::string::npos && cl < end) length = std::strtoull(head.c_str() + cl + 15, nullptr, 10);
      in_body = true;
      have = head.size() - end - 4;
      if (keep_body) got.body = head.substr(end + 4);
    }
    if (in_body && have >= length) break;
  }
  ::close(fd);
  if (!keep_body) got.body.resize(0);
  return got;
}

// Bytes per second of `runs` sequential fetches of the same thing.
double throughput(int port, const std::string& path, const std::string& range, std::size_t bytes, int runs) {
  std::vector<double> rates;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fetch(port, path, range, false);
    rates.push_back(static_cast<double>(bytes) / bench::seconds_since(t0));
  }
  return bench::median(rates);
}

// 50 readers at once, each of one random 1 MiB range, checked byte for byte.
double concurrent(int port, const std::string& path, const std::string& file, bool& all_right) {
  constexpr int kReaders = 50;
  constexpr std::size_t kSlice = 1 << 20;
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      std::mt19937_64 rng(static_cast<std::uint64_t>(i) * 7919);
      const std::size_t start = rng() % (kFileSize - kSlice);
      const Got g = fetch(port, path, fmt::format("bytes={}-{}", start, start + kSlice - 1), true);
      if (g.status != 206 || g.body != std::string_view(file).substr(start, kSlice)) ++wrong;
    });
  }
  for (auto& t : readers) t.join();
  all_right = wrong == 0;
  return static_cast<double>(kReaders * kSlice) / bench::seconds_since(t0);
}

pid_t start_nginx(const fs::path& dir, int port) {
  const std::string conf = fmt::format(
      "daemon off; worker_processes 1; pid {0}/nginx.pid; error_log {0}/error.log;\n"
      "events {{ worker_connections 1024; }}\n"
      "http {{ sendfile on; tcp_nopush on; access_log off; client_body_temp_path {0}/t1; proxy_temp_path {0}/t2;\n"
      "  fastcgi_temp_path {0}/t3; uwsgi_temp_path {0}/t4; scgi_temp_path {0}/t5; types {{ audio/mpeg mp3; }}\n"
      "  server {{ listen 127.0.0.1:{1}; root {0}/www; }} }}\n",
      dir.string(), port);
  os::write_file_atomic(dir / "nginx.conf", conf);
  const std::string conf_path = (dir / "nginx.conf").string();
  const std::string prefix = dir.string() + "/";
  std::vector<std::string> args = {"/usr/sbin/nginx", "-p", prefix, "-c", conf_path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  for (int i = 0; i < 200; ++i) {
    if (fetch(port, "/e.mp3", "bytes=0-0", false).status == 206) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pid;
}

void report(const char* what, double ours, double reference) {
  std::printf("%-34s ours %8.1f MB/s   nginx %8.1f MB/s   ratio %.2f\n", what, ours / 1e6, reference / 1e6,
              ours / reference);
}

}  // namespace

int main() {
  if (!fs::exists("/usr/sbin/nginx")) {
    std::fprintf(stderr, "nginx is not installed (scripts/install-deps.sh)\n");
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() / fmt::format("quillfen-proxy-bench-{}", ::getpid());
  fs::create_directories(dir / "www");
  AppState state = bench::bench_state(dir / "data");

  std::string file(kFileSize, '\0');
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i + 8 <= file.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(file.data() + i, &v, 8);
  }
  const fs::path base = proxy::cache_base_path(state, "bench-ep");
  fs::create_directories(base.parent_path());
  os::write_file_atomic(proxy::with_extension(base, "audio"), file, 0644);
  os::write_file_atomic(dir / "www" / "e.mp3", file, 0644);
  proxy::CacheMeta meta;
  meta.episode_id = "bench-ep";
  meta.source_url = "https://example.invalid/e.mp3";
  meta.sha256 = crypto::sha256_hex(file);
  meta.size = file.size();
  meta.fetched_at = meta.last_fetch_at = std::time(nullptr);
  meta.content_type = "audio/mpeg";
  proxy::write_cache_meta(base, meta);

  http::ServerOptions options;
  options.threads = 64;
  http::Server server(api::build_router(state, "127.0.0.1"), options);
  server.bind("127.0.0.1:0");
  server.start();
  const int nginx_port = test::free_port();
  const pid_t nginx = start_nginx(dir, nginx_port);
  const std::string ours_path = "/proxy/episodes/bench-ep/audio";

  const Got check = fetch(server.port(), ours_path, "", true);
  if (check.status != 200 || check.body != file) {
    std::fprintf(stderr, "the route did not answer the cached file (status %d)\n", check.status);
  }
  const std::string range = fmt::format("bytes={}-{}", 10'000'000, 10'000'000 + 80'000'000 - 1);
  report("whole file (100 MB)", throughput(server.port(), ours_path, "", kFileSize, 5),
         throughput(nginx_port, "/e.mp3", "", kFileSize, 5));
  report("range (80 MB)", throughput(server.port(), ours_path, range, 80'000'000, 5),
         throughput(nginx_port, "/e.mp3", range, 80'000'000, 5));
  // The readers run in this process, beside our server but not nginx, so
  // the first burst also pays their own start-up (the allocator maps their
  // buffers afresh), for whichever server comes first; and one burst lasts
  // tens of milliseconds, which a shared machine's load swings widely. Each
  // server gets one burst unmeasured, then five, alternating which goes
  // first; the medians are compared. Every burst must be right.
  bool ours_right = true, nginx_right = true;
  const auto burst = [&](bool of_ours, std::vector<double>* rates) {
    bool right = false;
    const double rate = of_ours ? concurrent(server.port(), ours_path, file, right)
                                : concurrent(nginx_port, "/e.mp3", file, right);
    (of_ours ? ours_right : nginx_right) &= right;
    if (rates) rates->push_back(rate);
  };
  burst(true, nullptr);
  burst(false, nullptr);
  std::vector<double> ours_rates, nginx_rates;
  for (int i = 0; i < 5; ++i) {
    const bool ours_first = i % 2 == 0;
    burst(ours_first, ours_first ? &ours_rates : &nginx_rates);
    burst(!ours_first, ours_first ? &nginx_rates : &ours_rates);
  }
  report("50 concurrent 1 MiB ranges", bench::median(ours_rates), bench::median(nginx_rates));
  std::printf("all 206 with the right bytes: ours %s, nginx %s\n", ours_right ? "yes" : "NO", nginx_right ? "yes" : "NO");

  if (nginx > 0) {
    ::kill(nginx, SIGTERM);
    ::waitpid(nginx, nullptr, 0);
  }
  state.proxy->stop();
  server.stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ours_right ? 0 : 1;
}
