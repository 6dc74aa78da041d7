// Cached audio through the proxy route against nginx serving the same file
// (sendfile on), both on loopback in the same run: a whole 100 MB file, an
// 80 MB range, and 50 concurrent readers of 1 MiB ranges (medians of five
// bursts after one unmeasured), against nginx with one worker. Then the
// built daemon itself (`serve`, phone mode, against a stand-in phone and
// publisher), its cached file fetched from outside by curl beside nginx
// with `auto` workers, and the daemon's threads after an idle minute.
// Prints our throughput, nginx's, and the ratio.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <fcntl.h>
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
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "support/stand_in.h"
#include "timing.h"

// Measures transfer rates from the client side, first against an HTTP server living in this
// process and then against a spawned daemon, with an nginx child as the yardstick each time. One
// temporary directory named by process id holds the nginx configurations, the cache and the
// daemon's data, and is removed at the end. The same random 100 MB string is stored for both sides
// and also serves as the expected answer in the byte checks. Sequential and concurrent rates come
// from a small socket client, the daemon's from curl. Each server must be up before its rates are
// taken, so the start-up steps poll with real requests.
extern char** environ;

using namespace quillfen;
namespace fs = std::filesystem;

namespace {

// A multiple of 8, so the fill loop in main, which writes 8 bytes at a time, covers the whole
// string with 12,500,000 steps and leaves no zero tail.
constexpr std::size_t kFileSize = 100'000'000;

// A status of 0 means no connection or no complete head; the polling loops read it as "not up
// yet".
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
    // End of stream and a read error both end the loop, so a cut-off body shows up as a short one
    // when the caller compares it.
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    if (in_body) {
      have += static_cast<std::size_t>(n);
      if (keep_body) got.body.append(buf.data(), static_cast<std::size_t>(n));
    } else {
      // The head can arrive split over several reads, so it is gathered until the blank line is
      // found; only then are status and length parsed.
      head.append(buf.data(), static_cast<std::size_t>(n));
      const auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      // "HTTP/1.1 " is 9 characters, so for "HTTP/1.1 206 Partial Content" parsing starts at the 2
      // and stops at the space.
      got.status = std::atoi(head.c_str() + 9);
      // Leaving out the first letter matches both "Content-" and "content-". The pattern is 15
      // characters long, hence the offset below, and a match past the end of the head is ignored
      // because it would be body data.
      const auto cl = head.find("ontent-Length: ") != std::string::npos ? head.find("ontent-Length: ")
                                                                           : head.find("ontent-length: ");
      if (cl != std::string::npos && cl < end) length = std::strtoull(head.c_str() + cl + 15, nullptr, 10);
      in_body = true;
      // The read that completes the head may already carry body bytes. With the blank line at 196
      // and 1200 bytes gathered, 1200 - 196 - 4 = 1000 of them count towards the length.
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
    // The rate uses the caller's byte count, not what arrived, so `bytes` must equal the size that
    // `path` and `range` select.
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
  // The clock covers thread creation, the transfers, the comparisons and the joins, the same for
  // both servers.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      // Seeding by reader index gives reader i the same range in every burst and against both
      // servers, so the two sides do equal work.
      std::mt19937_64 rng(static_cast<std::uint64_t>(i) * 7919);
      // The largest start is 98,951,423, whose slice ends at byte 99,999,998, so a range cannot
      // run past the file and come back shortened.
      const std::size_t start = rng() % (kFileSize - kSlice);
      const Got g = fetch(port, path, fmt::format("bytes={}-{}", start, start + kSlice - 1), true);
      if (g.status != 206 || g.body != std::string_view(file).substr(start, kSlice)) ++wrong;
    });
  }
  // The threads hold references to locals of this function and add to `wrong`, so all must be
  // joined before the count is read or the function returns.
  for (auto& t : readers) t.join();
  all_right = wrong == 0;
  return static_cast<double>(kReaders * kSlice) / bench::seconds_since(t0);
}

// Expects `dir`/www/e.mp3 to exist, since readiness is a 206 for its first byte. Returns -1 if the
// spawn fails; after 200 tries with 20 ms pauses, about 4 s, it returns the pid even without that
// answer. "daemon off" keeps nginx in the spawned process, so the pid is the one stop_child must
// signal.
pid_t start_nginx(const fs::path& dir, int port, const char* workers = "1") {
  const std::string conf = fmt::format(
      "daemon off; worker_processes {2}; pid {0}/nginx.pid; error_log {0}/error.log;\n"
      "events {{ worker_connections 1024; }}\n"
      "http {{ sendfile on; tcp_nopush on; access_log off; client_body_temp_path {0}/t1; proxy_temp_path {0}/t2;\n"
      "  fastcgi_temp_path {0}/t3; uwsgi_temp_path {0}/t4; scgi_temp_path {0}/t5; types {{ audio/mpeg mp3; }}\n"
      "  server {{ listen 127.0.0.1:{1}; root {0}/www; }} }}\n",
      dir.string(), port, workers);
  os::write_file_atomic(dir / "nginx.conf", conf);
  const std::string conf_path = (dir / "nginx.conf").string();
  const std::string prefix = dir.string() + "/";
  std::vector<std::string> args = {"/usr/sbin/nginx", "-p", prefix, "-c", conf_path};
  // These pointers refer to the strings in `args`, which must stay unchanged until the spawn has
  // returned.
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

void stop_child(pid_t pid) {
  // A failed spawn is reported as -1, and kill with -1 would signal every process this user may
  // signal.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// The child gets exactly `env` and inherits nothing from this process's environment, so settings
// in the caller's shell do not reach it. Returns -1 if it could not be started.
pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& env, const fs::path& out) {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> e = env;
  for (auto& v : e) envp.push_back(v.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Has to follow the opening of descriptor 1, so that stderr lands in the same log file as
  // stdout.
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  return rc == 0 ? pid : -1;
}

// Bytes per second of one whole-file GET by the curl program, from outside
// both servers.
double curl_rate(const std::string& url) {
  const std::string cmd = "curl -s -o /dev/null -w '%{size_download} %{time_total}' '" + url + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  double size = 0, secs = 0;
  if (std::fscanf(p, "%lf %lf", &size, &secs) != 2) size = 0;
  ::pclose(p);
  // A download that is not exactly the whole file rates as 0, so an error page or a broken
  // transfer cannot pass for a fast run.
  return secs > 0 && size == static_cast<double>(kFileSize) ? size / secs : 0;
}

std::size_t thread_count(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  // Linux keeps one entry per thread in this directory. If it cannot be opened, for instance
  // because the process is gone, the count is 0.
  for (fs::directory_iterator it(fmt::format("/proc/{}/task", pid), ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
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
  // The fixed seed makes the content the same in every run, and random data makes a slice taken
  // from the wrong offset fail the comparison.
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i + 8 <= file.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(file.data() + i, &v, 8);
  }
  // The audio and its metadata are written before the server starts, so the route finds a finished
  // entry. The source address uses the reserved "invalid" domain, which does not resolve.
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
  // More than the 50 readers that concurrent() starts at once.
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
  // Range ends are inclusive, hence the -1: bytes=10000000-89999999 is exactly 80,000,000 bytes.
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
  // A null `rates` marks the unmeasured burst, whose bytes are still checked: one wrong burst
  // leaves that server's flag false for good.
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

  stop_child(nginx);
  state.proxy->stop();
  server.stop();

  // The built daemon from outside, beside nginx with as many workers as it
  // likes. Its first GET fills the cache from the stand-in publisher.
  test::StandIn publisher;
  publisher.get("/e.mp3", [&](const httplib::Request&, httplib::Response& res) { res.set_content(file, "audio/mpeg"); });
  publisher.start();
  test::StandIn phone;
  phone.get("/library/episodes/(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1];
    res.set_content(nlohmann::json{{"id", id}, {"title", "T"}, {"audioURL", publisher.url() + "/e.mp3"}, {"guid", "g"}}
                        .dump(),
                    "application/json");
  });
  phone.start();
  // The daemon's program must lie in the same directory as this benchmark's.
  const fs::path program = fs::canonical("/proc/self/exe").parent_path() / "quillfen";
  const int served_port = test::free_port();
  fs::create_directories(dir / "served");
  os::write_file_atomic(dir / "served" / "update-settings.json", R"({"autoCheck":false})");
  const pid_t daemon = spawn({program.string(), "--device", phone.url(), "--listen", fmt::format("127.0.0.1:{}", served_port), "serve"},
                             {"ZADODIZEV_DATA_DIR=" + (dir / "served").string(),
                              "ZADODIZEV_WORK_DIR=" + (dir / "served" / "work").string(), "ZADODIZEV_WATCH=0",
                              "QUILLFEN_DEVICE_TOKEN=bench", "NO_COLOR=1", "PATH=/usr/bin:/bin", "HOME=" + (dir / "served").string()},
                             dir / "served.log");
  const std::string served_url = fmt::format("http://127.0.0.1:{}/proxy/episodes/bench-ep/audio", served_port);
  bool filled = false;
  // Early tries fail while the daemon is still starting. Success needs the right bytes and also
  // the proxy directory under the work directory passed to it.
  for (int i = 0; i < 600 && !filled; ++i) {
    const Got g = fetch(served_port, "/proxy/episodes/bench-ep/audio", "", true);
    filled = g.status == 200 && g.body == file && fs::exists(dir / "served" / "work" / "proxy");
    // The fill commits just after the body; the next GET is a hit.
    std::this_thread::sleep_for(std::chrono::milliseconds(filled ? 500 : 50));
  }
  const int auto_port = test::free_port();
  // A directory of its own keeps this instance's configuration, pid file and logs apart from the
  // first one's.
  fs::create_directories(dir / "auto" / "www");
  fs::copy_file(dir / "www" / "e.mp3", dir / "auto" / "www" / "e.mp3");
  const pid_t nginx_auto = start_nginx(dir / "auto", auto_port, "auto");
  if (!filled) std::fprintf(stderr, "the daemon did not serve the file (see %s)\n", (dir / "served.log").c_str());
  std::vector<double> ours_curl, nginx_curl;
  for (int i = 0; i < 5; ++i) {
    const bool ours_first = i % 2 == 0;
    // `a` is whichever server goes first and `b` the other; in round 1 `a` is nginx, so the lines
    // below sort them into the matching lists.
    const double a = curl_rate(ours_first ? served_url : fmt::format("http://127.0.0.1:{}/e.mp3", auto_port));
    const double b = curl_rate(ours_first ? fmt::format("http://127.0.0.1:{}/e.mp3", auto_port) : served_url);
    (ours_first ? ours_curl : nginx_curl).push_back(a);
    (ours_first ? nginx_curl : ours_curl).push_back(b);
  }
  report("served, whole file by curl (auto)", bench::median(ours_curl), bench::median(nginx_curl));
  stop_child(nginx_auto);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  std::printf("served, threads after an idle minute: %zu (goal at most 48)\n", thread_count(daemon));
  stop_child(daemon);
  std::error_code ec;
  fs::remove_all(dir, ec);
  // The exit status reflects the byte checks of our concurrent bursts; rates, ratios and the
  // daemon's results are printed without affecting it.
  return ours_right ? 0 : 1;
}
