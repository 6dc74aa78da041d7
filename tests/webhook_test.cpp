// Webhooks: the entry grammar, the posted document, refusals, failures,
// redirects and the recorder never waiting for a dead endpoint.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "main_jobs.h"
#include "platform/detached.h"
#include "platform/log.h"
#include "support/stand_in.h"
#include "support/test_state.h"
#include "webhook.h"

using namespace quillfen;
using namespace std::chrono_literals;

namespace {

// Listens on loopback and never accepts: connections queue in the kernel and
// requests are never answered.
class Silent {
 public:
  // The address is zeroed, so sin_port is 0 and the kernel picks a free port at bind. That keeps
  // runs from clashing over a fixed number. The backlog of 512 is well above the 100 deliveries
  // the recorder test sends here.
  Silent() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 512);
    // getsockname reads len as the size of the buffer, so it must be set before the call. The port
    // it fills in is in network byte order, hence ntohs below.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // Closing the listener also drops the connections still queued on it, so the object has to
  // outlive the deliveries under test.
  ~Silent() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The search resumes one character after the start of a match, so overlapping matches count too:
// "aa" occurs twice in "aaa".
std::size_t count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// Log lines of everything run inside `f`, after the sends it started ended.
template <class F>
std::string logged_during(F&& f) {
  std::string text;
  // The trace level keeps quiet lines from being filtered out, so an empty result can be read as
  // "nothing was logged".
  log::init(*log::Filter::parse("trace"), false);
  log::capture(&text);
  f();
  // Sends run detached and may log after f has returned. Waiting here, before the capture ends,
  // gets their lines into the text and keeps them from writing to a local string that is gone.
  detached::wait_idle(30s);
  log::capture(nullptr);
  return text;
}

// These values reappear one by one in the JSON that the posting test compares, with the nullopt as
// "detail":null. A change here needs the same change there.
Event sample(std::string kind = "queued") {
  return Event{1, 1700000000, std::move(kind), std::string("ep-1"), std::string("T"), std::nullopt, 1};
}

}  // namespace

TEST(Webhook, EntryGrammar) {
  using W = webhook::Webhook;
  struct Case {
    std::string entry;
    std::optional<W> hook;
  } cases[] = {
      {"http://h/x", W{"http://h/x", {}, std::nullopt}},
      {"https://h/x|queued;failed", W{"https://h/x", {"queued", "failed"}, std::nullopt}},
      {"http://h||tok", W{"http://h", {}, std::string("tok")}},
      {"http://h|TOKEN", W{"http://h", {"TOKEN"}, std::nullopt}},
      {" http://h | ; queued ;  | tok |ignored", W{"http://h", {"queued"}, std::string("tok")}},
      {"http://h|queued|   ", W{"http://h", {"queued"}, std::nullopt}},
      {"httpnot a url", W{"httpnot a url", {}, std::nullopt}},
      {"HTTP://h", std::nullopt},
      {"ftp://h/x|queued", std::nullopt},
      {"|queued|tok", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(webhook::parse_entry(c.entry), c.hook) << c.entry;
}

TEST(Webhook, ListLoadingAndItsLogLines) {
  std::vector<webhook::Webhook> hooks;
  // One bad entry costs only itself: the ftp one is dropped with a warning and its neighbours load
  // in their written order.
  std::string text = logged_during([&] { hooks = webhook::parse_webhooks("http://a, ftp://b/x ,https://c|queued").hooks; });
  ASSERT_EQ(hooks.size(), 2u);
  EXPECT_EQ(hooks[0].url, "http://a");
  EXPECT_EQ(hooks[1].url, "https://c");
  EXPECT_EQ(count(text, "ignoring a webhook that is not an http URL"), 1u);
  EXPECT_NE(text.find("url=ftp://b/x"), std::string::npos) << text;
  // The count covers the accepted hooks, 2 of the 3 entries.
  EXPECT_NE(text.find("count=2"), std::string::npos) << text;

  // Blank entries between commas are not mistakes, so they bring no warning, and an empty list
  // does not log a count either.
  for (const char* none : {"", " , ,, ", ","}) {
    std::string quiet = logged_during([&] { EXPECT_TRUE(webhook::parse_webhooks(none).hooks.empty()); });
    EXPECT_EQ(quiet, "") << none;
  }
}

TEST(Webhook, LoggedUrlsDropUserInfoAndQuery) {
  // The fragment goes as well. The last two rows hold text that is no valid URL, and its secrets
  // must be cut all the same.
  struct Case {
    std::string url, shown;
  } cases[] = {
      {"https://user:pw@hooks.example/x?key=secret#f", "https://hooks.example/x"},
      {"http://127.0.0.1:9/h", "http://127.0.0.1:9/h"},
      {"httpnot a url?token=1", "httpnot a url"},
      {"http://us er:pw@bad host/x?k=1", "http://bad host/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(webhook::loggable_url(c.url), c.shown) << c.url;
}

TEST(Webhook, PostsTheDocumentToEveryMatchingHook) {
  test::StandIn receiver;
  receiver.post("/.*", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  receiver.start();
  const std::string u = receiver.url();
  // The hook for "started" must stay silent on a "queued" event. The repeated /all entry is not
  // merged with the first, so it brings a second post.
  auto hooks = std::make_shared<const webhook::Webhooks>(webhook::parse_webhooks(
      u + "/all," + u + "/queued|queued;failed|sekret," + u + "/started|started|x," + u + "/all"));
  std::string text = logged_during([&] { webhook::emit(hooks, sample("queued")); });
  EXPECT_EQ(text.find("webhook"), std::string::npos) << "a 204 logs nothing: " << text;

  auto got = receiver.requests();
  ASSERT_EQ(got.size(), 3u) << "both /all entries and the queued hook";
  // Deliveries may arrive in any order and /all comes twice, so the paths are compared as a
  // multiset.
  std::multiset<std::string> paths;
  for (const auto& r : got) {
    paths.insert(r.path);
    // The body is compared as text, which fixes the order of the keys as well as their values.
    EXPECT_EQ(r.body,
              R"({"event":{"id":1,"at":1700000000,"kind":"queued","episode_id":"ep-1","title":"T","detail":null,)"
              R"("count":1},"source":"zadodizev"})");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("x-quillfen-client"), "");
    EXPECT_EQ(r.header("user-agent"), "");
    EXPECT_EQ(r.header("authorization"), r.path == "/queued" ? "Bearer sekret" : "") << r.path;
  }
  EXPECT_EQ(paths, (std::multiset<std::string>{"/all", "/all", "/queued"}));
}

TEST(Webhook, RefusalsAreOneWarningWithoutRetry) {
  test::StandIn receiver;
  receiver.post("/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
    // The path names the status to answer with: a post to /410 gets 410.
    res.status = std::stoi(req.matches[1]);
    res.set_content(std::string(100000, 'z'), "text/plain");
  });
  receiver.start();
  // (Not 404: the stand-in records a handler's 404 twice, as its own too.)
  struct Case {
    // 299 and 300 sit on either side of the line between success and refusal. 599 has no standard
    // phrase, so it shows what is logged in its place.
    int status;
    std::string logged;  // "" for success
  } cases[] = {{200, ""}, {299, ""}, {300, "300 Multiple Choices"}, {410, "410 Gone"},
               {500, "500 Internal Server Error"}, {599, "599 <unknown status code>"}};
  // A list without hooks still yields a usable client.
  const http::Client client = webhook::parse_webhooks("").client;
  for (const auto& c : cases) {
    const std::string url = receiver.url() + "/" + std::to_string(c.status);
    // The hooks' own client, which stops reading a body after its head.
    std::string text = logged_during([&] { webhook::deliver(client, url, "{}", std::nullopt); });
    if (c.logged.empty()) {
      EXPECT_EQ(text, "") << c.status;
    } else {
      EXPECT_EQ(count(text, "webhook refused"), 1u) << text;
      EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    }
  }
  std::string paths;
  for (const auto& r : receiver.requests()) paths += r.path + " ";
  // One request per case, even for the 500s, shows that no refusal was tried again.
  EXPECT_EQ(receiver.requests().size(), std::size(cases)) << "no second attempt: " << paths;
}

TEST(Webhook, AuthorizationNeverFollowsARedirectToAnotherOrigin) {
  // Both servers run on the same host and differ in port, which is enough to make them two
  // origins. This one is declared first because a handler of the other refers to it.
  test::StandIn elsewhere;
  elsewhere.post("/.*", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  elsewhere.start();
  test::StandIn first;
  first.post("/away", [&](const httplib::Request&, httplib::Response& res) {
    // A 307 keeps the method and the body, so the second request is again a POST and finds the
    // /landed handler.
    res.status = 307;
    res.set_header("Location", elsewhere.url() + "/landed");
  });
  first.post("/here", [](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    // A relative Location resolves against the server that sent it, so this redirect stays on the
    // same origin.
    res.set_header("Location", "/landed");
  });
  first.post("/landed", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  first.start();
  const http::Client client = webhook::parse_webhooks("").client;
  std::string text = logged_during([&] {
    webhook::deliver(client, first.url() + "/away", "{}", std::string("sekret"));
    webhook::deliver(client, first.url() + "/here", "{}", std::string("sekret"));
  });
  EXPECT_EQ(text, "");
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  EXPECT_EQ(elsewhere.requests()[0].header("authorization"), "");
  std::string landed_auth;
  for (const auto& r : first.requests()) {
    // The first requests to /away and /here carry the token too; only the one that followed the
    // redirect matters here.
    if (r.path == "/landed") landed_auth = r.header("authorization");
  }
  EXPECT_EQ(landed_auth, "Bearer sekret") << "the same origin keeps it";
}

TEST(Webhook, DeadEndpointsNeverHoldUpTheRecorder) {
  Silent silent;
  test::StandIn nobody;  // started and stopped: nothing listens at its port
  nobody.start();
  // The address is taken while the server still runs; after the stop, connections to that port are
  // refused. So one hook hangs and the other fails at once.
  const std::string closed = nobody.url();
  nobody.stop();
  test::TestStateOptions o;
  // The first hook has a token so that the later search for it in the log means something. The
  // second lists no kinds and so gets every event.
  o.webhooks = silent.url() + "/hook|queued;failed|sekret," + closed + "/gone";
  test::TestState t(o);

  std::chrono::steady_clock::duration took{};
  const auto start = std::chrono::steady_clock::now();
  std::string text = logged_during([&] {
    for (int i = 0; i < 100; ++i) {
      main::record_activity(*t, ActivityKind::Queued, "ep-" + std::to_string(i), std::string("T"), std::nullopt);
    }
    // Taken inside the lambda, this leaves out the wait for the sends, which all_done includes.
    took = std::chrono::steady_clock::now() - start;
  });
  const auto all_done = std::chrono::steady_clock::now() - start;
  // Each call is an activity row and a few spawned threads; waiting for
  // even one endpoint would take seconds.
  EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  std::cout << "100 record_activity calls took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  // 100 events to 2 hooks make 200 failures, one line each.
  EXPECT_EQ(count(text, "webhook failed"), 200u);
  EXPECT_EQ(text.find("sekret"), std::string::npos);
  // One after another, 100 sends at 5 s each would need 500 s, so this also shows that they
  // overlap.
  EXPECT_LT(all_done, 12s) << "each delivery ends at its own 5 s limit";
}
