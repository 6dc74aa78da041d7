// The private-feed step's fetchers against publishers that trickle, stall
// after a burst or never answer: what the other feeds get, what the log says
// ended a feed, and how the step ends when its fetchers cannot start.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/sized_thread.h"
#include "priority_policy.h"
#include "private_feeds.h"
#include "support/log_capture.h"
#include "support/stand_in.h"
#include "support/test_state.h"
#include "watch.h"

using namespace quillfen;
using Json = nlohmann::json;

namespace {

// A feed of `count` dated items named "{show} {i}", the last the newest.
std::string feed_doc(const std::string& show, int count = 5) {
  std::string out = "<rss><channel><title>" + show + "</title>";
  for (int i = 0; i < count; ++i) {
    out += "<item><title>" + show + " " + std::to_string(i) + "</title><pubDate>0" + std::to_string(i + 1) +
           " Jan 2024 00:00:00 GMT</pubDate><enclosure url=\"https://cdn.example/" + show + "/" + std::to_string(i) +
           ".mp3\"/></item>";
  }
  return out + "</channel></rss>";
}

// Waits (bounded, for a loaded machine) until `done` holds.
bool eventually(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The account as the step sees it: the private feeds, and nothing processed.
struct Account {
  Account() {
    server.get("/v1/tavro/private-feeds", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard l(m);
      res.set_content(Json{{"privateFeeds", feeds}}.dump(), "application/json");
    });
    server.get("/v1/companions/processed/(.*)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"processed":false})", "application/json");
    });
    server.put("/v1/tavro/status/(.*)", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    server.start();
  }
  void add(const std::string& id, const std::string& url) {
    std::lock_guard l(m);
    feeds.push_back({{"subscriptionId", id}, {"feedUrl", url}});
  }
  std::mutex m;
  Json feeds = Json::array();
  test::StandIn server;
};

struct PassFixture {
  Account account;
  test::TestState state{[this] {
    test::TestStateOptions o;
    o.account_api_base = account.server.url();
    return o;
  }()};

  explicit PassFixture(std::size_t max_new_per_pass = 100) {
    priority::Policy p = priority::default_policy();
    p.private_feeds.max_new_per_pass = max_new_per_pass;
    priority::save_policy(state.data_dir(), p);
  }
  void poll(const private_feeds::FeedPassLimits& limits) {
    watch::PassState pass = watch::begin_pass(*state, {});
    private_feeds::poll_private_feeds(pass, limits);
  }
  std::vector<std::string> rows(const std::string& sql) { return test::rows(*state, sql); }
};

// Publishers that hold their reader: /trickle sends 150 bytes every 100 ms
// (1,500 B/s), /stall sends 65 KB at once and then nothing, /silent never
// answers. Each sends the rest of its feed once released; until then its
// feed cannot be read whole.
struct SlowHost {
  SlowHost() {
    const auto provider = [this](const std::string& show, std::size_t burst, std::size_t piece) {
      return [this, show, burst, piece](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/rss+xml", [this, show, burst, piece](std::size_t,
                                                                                           httplib::DataSink& sink) {
          const std::string open = "<rss><!--" + std::string(burst, 'p');
          if (!sink.write(open.data(), open.size())) return false;
          const std::string filler(piece, 'p');
          while (!released) {
            if (piece > 0 && !sink.write(filler.data(), filler.size())) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
          const std::string rest = "-->" + feed_doc(show).substr(5);
          sink.write(rest.data(), rest.size());
          sink.done();
          return true;
        });
      };
    };
    server.get("/trickle", provider("trickle", 0, 150));
    server.get("/stall", provider("stall", 65'000, 0));
    server.get("/silent", [this](const httplib::Request&, httplib::Response& res) {
      while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      res.set_content(feed_doc("silent"), "application/rss+xml");
    });
    server.start();
  }
  ~SlowHost() { released = true; }
  std::string url(const std::string& path) const { return server.url() + path; }
  std::atomic<bool> released{false};
  test::StandIn server;
};

struct SmallHost {
  SmallHost() {
    server.get("/small/(\\w+)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(feed_doc(req.matches[1].str()), "application/rss+xml");
    });
    server.start();
  }
  std::string url(const std::string& show) const { return server.url() + "/small/" + show; }
  test::StandIn server;
};

}  // namespace

// A feed that trickles above the floor, one that stalls after a burst and one
// that never answers, listed first and holding on for as long as the test
// lets them, with two fetchers: the small feeds after them are fetched, and
// their items recorded and queued, in list order within the per-pass cap,
// while all three still hold on. Once they end, their items are recorded
// too, after the prompt feeds'.
TEST(PrivateFeedPass, SlowFeedsHoldNoOtherFeedsItems) {
  PassFixture f(7);
  SlowHost slow;
  SmallHost small;
  for (const std::string path : {"trickle", "stall", "silent"}) f.account.add(path, slow.url("/" + path));
  for (const std::string show : {"a", "b", "c", "d"}) f.account.add(show, small.url(show));
  private_feeds::FeedBudget budget;
  private_feeds::FeedPassLimits limits;
  limits.concurrency = 2;
  // Far more than a small feed takes on a loaded machine.
  limits.prompt_within = std::chrono::seconds(3);
  limits.feed_deadline = std::chrono::minutes(5);
  limits.budget = std::chrono::minutes(10);
  limits.rate_window = std::chrono::seconds(60);  // the burst meets the first window
  limits.memory = &budget;

  test::LogCapture logs("quillfen=info");
  auto pass = std::async(std::launch::async, [&] { f.poll(limits); });
  const bool queued = eventually([&] { return f.rows("SELECT count(*) FROM jobs") == std::vector<std::string>{"7"}; });
  const std::vector<std::string> slow_rows =
      f.rows("SELECT count(*) FROM private_episodes WHERE subscription_id IN ('trickle', 'stall', 'silent')");
  slow.released = true;
  ASSERT_EQ(pass.wait_for(std::chrono::minutes(2)), std::future_status::ready) << logs.text();
  pass.get();
  ASSERT_TRUE(queued) << logs.text();
  // While the slow feeds held on: the newest three of a, then of b, then the
  // newest of c; d recorded, nothing of the slow feeds.
  EXPECT_EQ(slow_rows, std::vector<std::string>{"0"});
  EXPECT_EQ(f.rows("SELECT title FROM jobs ORDER BY id"),
            (std::vector<std::string>{"a 4", "a 3", "a 2", "b 4", "b 3", "b 2", "c 4"}));
  EXPECT_EQ(f.rows("SELECT subscription_id, count(*) FROM private_episodes GROUP BY 1 ORDER BY 1"),
            (std::vector<std::string>{"a|3", "b|3", "c|3", "d|3", "silent|3", "stall|3", "trickle|3"}));
  EXPECT_EQ(f.rows("SELECT count(*) FROM private_feed_polls"), std::vector<std::string>{"7"});
  EXPECT_NE(logs.text().find("private feeds polled feeds=7 fetched=7 failed=0 queued=7"), std::string::npos)
      << logs.text();
  EXPECT_EQ(budget.in_flight(), 0u);
}

// What ended a feed is what its line says: a body above the floor cut when
// the pass's time ran out, and a feed whose turn would have come with too
// little of the pass left, left for the next pass. The small feed between
// them is queued.
TEST(PrivateFeedPass, AFeedCutOrLeftByThePassSaysSo) {
  PassFixture f;
  SlowHost slow;
  SmallHost small;
  f.account.add("t0", slow.url("/trickle?n=0"));
  f.account.add("t1", slow.url("/trickle?n=1"));
  f.account.add("a", small.url("a"));
  private_feeds::FeedPassLimits limits;
  limits.concurrency = 1;
  limits.prompt_within = std::chrono::seconds(1);
  limits.feed_deadline = std::chrono::minutes(5);
  limits.budget = std::chrono::seconds(10);
  limits.min_rate = 100;  // far under the trickle, on a loaded machine too
  limits.rate_window = std::chrono::seconds(1);

  test::LogCapture logs("quillfen=info");
  f.poll(limits);
  EXPECT_NE(logs.text().find(" WARN quillfen::private_feeds: a private feed could not be fetched subscription=t0 "
                             "error=download failed: the body was not whole when the time given to the fetch ran "
                             "out\n"),
            std::string::npos)
      << logs.text();
  EXPECT_NE(logs.text().find(" INFO quillfen::private_feeds: a private feed was left for the next pass: too little "
                             "of the pass's time for feeds was left subscription=t1\n"),
            std::string::npos)
      << logs.text();
  EXPECT_NE(logs.text().find("private feeds polled feeds=3 fetched=1 failed=2 queued=3"), std::string::npos)
      << logs.text();
  EXPECT_EQ(f.rows("SELECT subscription_id FROM private_feed_polls"), std::vector<std::string>{"a"});
}

// The deepest document the reader accepts (512 levels) is read on a fetcher
// thread, whose stack is sized to the work.
TEST(PrivateFeedPass, TheDeepestFeedIsReadOnAFetcherThread) {
  PassFixture f;
  std::string deep = "<rss><channel><item><title>Deep</title>"
                     "<enclosure url=\"https://cdn.example/deep.mp3\"/><description>";
  for (int i = 0; i < 512 - 4; ++i) deep += "<d>";
  deep += "text";
  for (int i = 0; i < 512 - 4; ++i) deep += "</d>";
  deep += "</description></item></channel></rss>";
  test::StandIn host;
  host.get("/deep", [&](const httplib::Request&, httplib::Response& res) { res.set_content(deep, "text/xml"); });
  host.start();
  f.account.add("deep", host.url() + "/deep");

  test::LogCapture logs("quillfen=info");
  f.poll({});
  EXPECT_NE(logs.text().find("private feeds polled feeds=1 fetched=1 failed=0 queued=1"), std::string::npos)
      << logs.text();
  EXPECT_EQ(f.rows("SELECT title FROM jobs"), std::vector<std::string>{"Deep"});
}

// A fetcher that cannot be started, with another already fetching a feed that
// never answers: the step ends with the reason, having ended the running
// fetch (it would otherwise hold the step for its deadline), whatever the
// start threw.
TEST(PrivateFeedPass, AFetcherThatCannotStartEndsTheRunningOnes) {
  PassFixture f;
  SlowHost slow;
  f.account.add("s0", slow.url("/silent?n=0"));
  f.account.add("s1", slow.url("/silent?n=1"));
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[] { throw std::bad_alloc(); }, "std::bad_alloc"},
      {[] { throw 42; }, "an unexpected error"},
  };
  for (const auto& c : cases) {
    const std::string& reason = c.second;
    SCOPED_TRACE(reason);
    const std::size_t asked = slow.server.requests().size();
    int started = 0;
    private_feeds::FeedPassLimits limits;
    limits.concurrency = 2;
    limits.feed_deadline = std::chrono::minutes(10);
    limits.budget = std::chrono::minutes(10);
    limits.start_thread = [&](std::function<void(std::stop_token)> run) {
      if (started++ == 1) {
        // The first fetcher is waiting on its feed by now.
        eventually([&] { return slow.server.requests().size() > asked; });
        c.first();
      }
      return threads::SizedJThread(threads::kWorkStack, std::move(run));
    };
    auto pass = std::async(std::launch::async, [&]() -> std::string {
      try {
        f.poll(limits);
      } catch (const std::exception& e) {
        return e.what();
      }
      return "(no error)";
    });
    const bool ended = pass.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!ended) slow.released = true;  // lets the held fetch end, so that the test does
    ASSERT_TRUE(ended) << "the step waited on its running fetcher";
    EXPECT_EQ(pass.get(), "could not start a thread to fetch the private feeds: " + reason);
    EXPECT_TRUE(f.rows("SELECT 1 FROM private_feed_polls").empty());
  }
}
