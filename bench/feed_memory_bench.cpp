// Memory of one private-feed pass over five feeds of about 30 MB beside
// eight small ones, served by a loopback publisher in its own process. The
// pass runs in a fresh child process each time, once through the byte budget
// the watch passes use and once, as the reference, with a budget that never
// makes a document wait (every fetch holds its whole body at once, four at
// a time). Prints each run's resident memory before the pass, its peak
// during the pass and 10 s after it, the jobs queued, and the ratio of the
// peaks ours / reference. Want: peak under 160 MB, under 60 MB 10 s after.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench_state.h"
#include "platform/log.h"
#include "priority_policy.h"
#include "private_feeds.h"
#include "watch.h"

namespace {

constexpr int kLarge = 5;
constexpr int kSmall = 8;
constexpr int kItemsPerShow = 3;

// A members' feed of `items` items with show notes, about `items` × 3 KB.
std::string feed(int show, int items) {
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\"><channel><title>Show " +
                    std::to_string(show) + "</title><language>en</language>\n";
  const std::string notes(2900, 'n');
  for (int i = 0; i < items; ++i) {
    const std::string n = std::to_string(i);
    doc += "<item><title>Episode " + n + " &amp; friends</title><guid>g-" + std::to_string(show) + "-" + n +
           "</guid><pubDate>Tue, 02 Jan 2024 03:04:05 +0200</pubDate><itunes:duration>1:02:03</itunes:duration>"
           "<description>" + notes + "</description><enclosure url=\"https://cdn.example/" +
           std::to_string(show) + "/" + n + ".mp3\"/></item>\n";
  }
  return doc + "</channel></rss>\n";
}

// The publisher and the account in one loopback server; answers on `port`
// until killed.
[[noreturn]] void serve(int ready_fd) {
  std::vector<std::string> docs;
  for (int i = 0; i < kLarge + kSmall; ++i) docs.push_back(feed(i, i < kLarge ? 10'000 : 5));
  httplib::Server server;
  int port = 0;
  server.Get("/v1/tavro/private-feeds", [&](const httplib::Request&, httplib::Response& res) {
    nlohmann::json feeds = nlohmann::json::array();
    for (int i = 0; i < kLarge + kSmall; ++i) {
      // The large ones first, where they would all be fetched at once.
      feeds.push_back({{"subscriptionId", "s" + std::to_string(i)},
                       {"feedUrl", "http://127.0.0.1:" + std::to_string(port) + "/feed/" + std::to_string(i)}});
    }
    res.set_content(nlohmann::json{{"privateFeeds", feeds}}.dump(), "application/json");
  });
  server.Get("/feed/(\\d+)", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string& doc = docs.at(std::stoul(req.matches[1].str()));
    res.set_content_provider(doc.size(), "application/rss+xml",
                             [&doc](std::size_t at, std::size_t length, httplib::DataSink& sink) {
                               return sink.write(doc.data() + at, std::min<std::size_t>(length, 1 << 16));
                             });
  });
  server.Get("/v1/companions/processed/.*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"processed":false})", "application/json");
  });
  server.Put(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  port = server.bind_to_any_port("127.0.0.1");
  if (write(ready_fd, &port, sizeof port) != sizeof port) std::_Exit(1);
  close(ready_fd);
  server.listen_after_bind();
  std::_Exit(0);
}

// A field of /proc/self/status in kB.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    long value = 0;
    if (key == std::string(field) + ":" && in >> value) return value;
    std::getline(in, key);
  }
  return -1;
}

struct Figures {
  long before_kb = 0, peak_kb = 0, after_kb = 0;
  int queued = 0;
};

// One pass in this process (a fresh child): the figures, written to `fd`.
[[noreturn]] void run_pass(int port, bool reference, int fd) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("quillfen-feed-memory-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    std::ofstream(dir / "settings.json")
        << nlohmann::json{{"mode", "account"}, {"api_base", "http://127.0.0.1:" + std::to_string(port)}}.dump();
  }
  ::setenv("ZADODIZEV_DATA_DIR", dir.c_str(), 1);
  ::setenv("QUILLFEN_DEVICE_TOKEN", "t", 1);
  ::setenv("ZADODIZEV_LOG", "quillfen=warn", 1);  // not a line per queued episode
  ::setenv("NO_COLOR", "1", 1);
  quillfen::log::init_from_env();
  quillfen::priority::Policy policy = quillfen::priority::default_policy();
  policy.private_feeds.max_new_per_pass = 100;
  quillfen::priority::save_policy(dir, policy);
  quillfen::config::LoadOptions load;
  load.listen = "127.0.0.1:0";
  Figures f;
  {
    quillfen::AppState state = quillfen::bench::bench_state(load, dir);
    quillfen::private_feeds::FeedBudget unbounded(std::uint64_t{1} << 40, quillfen::private_feeds::kFeedDocumentLimit);
    quillfen::private_feeds::FeedPassLimits limits;
    limits.memory = reference ? &unbounded : nullptr;
    f.before_kb = status_kb("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak counts from here
    {
      quillfen::watch::PassState pass = quillfen::watch::begin_pass(state, {});
      quillfen::private_feeds::poll_private_feeds(pass, limits);
    }
    f.peak_kb = status_kb("VmHWM");
    std::this_thread::sleep_for(std::chrono::seconds(10));
    f.after_kb = status_kb("VmRSS");
    f.queued = static_cast<int>(state.spool.with([](quillfen::Spool& s) {
      auto st = s.db().prepare("SELECT count(*) FROM jobs");
      return st.step() ? st.column_int64(0) : std::int64_t{0};
    }));
  }
  fs::remove_all(dir);
  if (write(fd, &f, sizeof f) != sizeof f) std::_Exit(1);
  std::_Exit(0);
}

Figures measure(int port, bool reference) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    run_pass(port, reference, fds[1]);
  }
  close(fds[1]);
  Figures f;
  const bool got = read(fds[0], &f, sizeof f) == sizeof f;
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!got) {
    std::puts("the pass did not report");
    std::exit(1);
  }
  return f;
}

double mb(long kb) { return static_cast<double>(kb) * 1024 / 1e6; }

}  // namespace

int main() {
  int fds[2];
  if (pipe(fds) != 0) return 1;
  const pid_t server = fork();
  if (server == 0) {
    close(fds[0]);
    serve(fds[1]);
  }
  close(fds[1]);
  int port = 0;
  if (read(fds[0], &port, sizeof port) != sizeof port) return 1;
  close(fds[0]);

  const Figures ours = measure(port, false);
  const Figures ref = measure(port, true);
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);

  std::printf("one pass: %d feeds of about 30 MB beside %d small ones, %d jobs to queue\n", kLarge, kSmall,
              (kLarge + kSmall) * kItemsPerShow);
  std::printf("budget (ours):      before %.0f MB, peak %.0f MB, 10 s after %.0f MB, %d queued\n", mb(ours.before_kb),
              mb(ours.peak_kb), mb(ours.after_kb), ours.queued);
  std::printf("no budget (ref):    before %.0f MB, peak %.0f MB, 10 s after %.0f MB, %d queued\n", mb(ref.before_kb),
              mb(ref.peak_kb), mb(ref.after_kb), ref.queued);
  std::printf("ratio of peaks ours / reference: %.2f (want: peak < 160 MB, 10 s after < 60 MB)\n",
              static_cast<double>(ours.peak_kb) / static_cast<double>(ref.peak_kb));
  const bool all = ours.queued == (kLarge + kSmall) * kItemsPerShow;
  return all && mb(ours.peak_kb) < 160 && mb(ours.after_kb) < 60 ? 0 : 1;
}
