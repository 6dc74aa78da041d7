// `pair`, run from the built binary against a stand-in phone and account:
// what each road prints, sends and stores, and what a failure leaves.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "build_info.h"
#include "build_trust.h"
#include "config.h"
#include "config_runtime.h"
#include "main_app.h"
#include "platform/crypto.h"
#include "platform/process.h"
#include "support/daemon.h"
#include "support/eventually.h"
#include "support/provider_stand_in.h"
#include "support/speech.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"

using namespace quillfen;
using namespace std::chrono_literals;

namespace {

// What a phone answers when pairing should succeed: it has the transcript route and grants
// `derive`, the scope the success output reports.
constexpr std::string_view kCaps =
    R"({"routes":[{"method":"PUT","path":"/episodes/{id}/transcript"}],"scopes":{"granted":["derive"]}})";

// One finished run. The status stays -1 when the process gave no exit code, so such a run equals
// neither the 0 nor the 1 that the tests expect.
struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs the real binary with `pair` first and the given arguments after it, and feeds input to its
// stdin. The data directory is the test's own, and the token and URL variables are blank unless a
// test sets them, so that pairing depends on the arguments and stdin.
Ran run_pair(const std::vector<std::string>& args, const std::filesystem::path& data, const std::string& input = "",
             std::map<std::string, std::string> env = {}) {
  process::Options o;
  o.program = QUILLFEN_BINARY;
  o.args = {"pair"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = {{"ZADODIZEV_DATA_DIR", data.string()}, {"ZADODIZEV_TOKEN_FILE", ""}, {"QUILLFEN_DEVICE_TOKEN", ""},
           {"NO_COLOR", "1"}, {"ZADODIZEV_WEBHOOKS", ""}, {"ZADODIZEV_HOSTNAME_OVERRIDE", "box-1"},
           {"QUILLFEN_DEVICE_URL", ""}};
  // Assignment by key lets a test replace a default; inserting would keep the blank value already
  // there.
  for (auto& [k, v] : env) o.env[k] = v;
  o.stdin_data = input;
  // A hung child ends the run with a failure instead of blocking the suite.
  o.timeout = 60s;
  auto r = process::run(o);
  return {r.exit_code.value_or(-1), r.out, r.err};
}

int mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  // Only the permission bits are kept, so the result compares directly with 0600 or 0700. A
  // missing file gives -1, which matches no mode.
  return static_cast<int>(st.st_mode & 0777);
}

// Throws if the file is missing or is not JSON, which GoogleTest reports as a failure of the
// calling test.
nlohmann::json settings_of(const std::filesystem::path& data) {
  return nlohmann::json::parse(test::read_file(data / "settings.json"));
}

void reply(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

// The account service: the pairing route with a scripted answer, the
// heartbeat, /auth/me and the device list.
struct Account {
  // The defaults describe an account that accepts a code, so a test passes only the answers it
  // wants to differ. The routes are registered before the server starts, so no early request can
  // miss one.
  explicit Account(int pair_status = 200,
                   std::string pair_body = R"({"companionId":"c-1","userId":"u-1","accountEmail":"a@x","token":"sec"})",
                   std::string me = R"({"email":"me@x"})") {
    // Captured by value because the handler runs long after the constructor's parameters are gone;
    // a reference would dangle.
    server.post("/v1/companions/pair", [=](const httplib::Request&, httplib::Response& res) {
      reply(res, pair_status, pair_body);
    });
    server.post("/v1/companions/heartbeat", [](const httplib::Request&, httplib::Response& res) {
      reply(res, 200, R"({"configRevision":1})");
    });
    server.get("/auth/me", [=](const httplib::Request&, httplib::Response& res) { reply(res, 200, me); });
    server.get("/v1/devices", [](const httplib::Request&, httplib::Response& res) {
      reply(res, 200,
            R"({"devices":[{"deviceId":"d1","name":"Phone","connection":"live","capabilities":["transcripts"]}]})");
    });
    server.start();
  }
  // Copies the requests for one path in the order they were recorded, so a test can count pairings
  // without minding heartbeats or other calls.
  std::vector<test::Recorded> at(const std::string& path) const {
    std::vector<test::Recorded> out;
    for (auto& r : server.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
  test::StandIn server;
};

}  // namespace

TEST(PairPhone, StoresTheTokenInThePrivateFileAndRecordsIt) {
  test::StandIn phone;
  phone.get("/capabilities", [](const httplib::Request&, httplib::Response& res) { reply(res, 200, std::string(kCaps)); });
  phone.start();
  test::TempDir tmp;
  const auto data = tmp / "data";
  // The trailing slash is deliberate: the URL is stored as typed, yet the request must reach
  // /capabilities and not //capabilities.
  const std::string url = phone.url() + "/";
  // Blank lines and spaces around the token must go. The header below carries "tok" alone, and the
  // file holds it with exactly one newline.
  auto r = run_pair({"--device", url}, data, "\n tok \n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto token_file = data / "credentials" / "device-token";
  // The whole output is compared, so any change of wording or column width has to be made here
  // too.
  EXPECT_EQ(r.out, "phone    reachable, `derive` granted\n"
                   "token    stored in " + token_file.string() + " (mode 600)\n"
                   "device   " + url + " saved to " + (data / "settings.json").string() + "\n"
                   "\nThe canonical copy belongs in the fleet vault as /tamb DEVICE_TOKEN — this machine reads " +
                   token_file.string() + " because it has no vault identity.\n");
  // Asserted, not just expected, because the next lines index the first request.
  ASSERT_EQ(phone.requests().size(), 1u);
  EXPECT_EQ(phone.requests()[0].path, "/capabilities");
  EXPECT_EQ(phone.requests()[0].header("authorization"), "Bearer tok");
  // The folder is closed to other users as well as the file inside it.
  EXPECT_EQ(mode_of(data / "credentials"), 0700);
  EXPECT_EQ(mode_of(token_file), 0600);
  EXPECT_EQ(test::read_file(token_file), "tok\n");
  const auto s = settings_of(data);
  EXPECT_EQ(s["mode"], "phone");
  EXPECT_EQ(s["device_url"], url);
  EXPECT_EQ(s["token_file"], token_file.string());
  // Reads the result back through the program's own loader, which shows that the stored settings
  // count as a pairing and not merely that the keys are there.
  EXPECT_FALSE(config::nothing_paired(config::load_settings(data), false));
}

TEST(PairPhone, AConfiguredTokenFileIsTrimmedAndRecorded) {
  test::StandIn phone;
  phone.get("/capabilities", [](const httplib::Request&, httplib::Response& res) { reply(res, 200, std::string(kCaps)); });
  phone.start();
  test::TempDir tmp;
  const auto data = tmp / "data";
  const auto file = tmp / "keys" / "phone-token";
  // The blanks around the path are part of the test: kept, they would name a different file. The
  // token has no newline here, and the file still ends in one.
  auto r = run_pair({"--device", phone.url()}, data, "tok", {{"ZADODIZEV_TOKEN_FILE", "  " + file.string() + " "}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("token    stored in " + file.string() + " (mode 600)\n"), std::string::npos) << r.out;
  EXPECT_EQ(test::read_file(file), "tok\n");
  EXPECT_EQ(settings_of(data)["token_file"], file.string());
  // With a file configured, the default credentials folder is not even created.
  EXPECT_FALSE(std::filesystem::exists(data / "credentials"));
}

TEST(PairAccount, ChecksTheTokenThenStoresIt) {
  // The pairing answer is an empty object because this road asks only /auth/me. The address sits
  // under "user", the second place where it is looked for.
  Account account(200, "{}", R"({"user":{"email":"nested@x"}})");
  test::TempDir tmp;
  const auto data = tmp / "data";
  // Left over from an earlier pairing. Saving must drop companion_id but keep work_dir, which has
  // nothing to do with pairing.
  test::write_file(data / "settings.json", R"({"mode":"account","companion_id":"old","work_dir":"/w"})");
  auto r = run_pair({"--account", "--api", account.server.url()}, data, "acct\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto token_file = data / "credentials" / "device-token";
  EXPECT_EQ(r.out, "account  reachable, nested@x\napi      " + account.server.url() +
                       "\ntoken    stored in " + token_file.string() + " (mode 600)\nmode     account, saved to " +
                       (data / "settings.json").string() + "\n");
  // The second at() is the vector's and throws when there was no such request, so the test fails
  // cleanly instead of reading past the end.
  EXPECT_EQ(account.at("/auth/me").at(0).header("authorization"), "Bearer acct");
  const auto s = settings_of(data);
  EXPECT_EQ(s["mode"], "account");
  EXPECT_EQ(s["api_base"], account.server.url());
  EXPECT_EQ(s["account_email"], "nested@x");
  EXPECT_EQ(s["work_dir"], "/w");
  EXPECT_FALSE(s.contains("companion_id")) << "left, it would ask for a companion credential at the next start";
  EXPECT_EQ(s["token_file"], token_file.string());
}

TEST(PairCode, ExchangesTheCodeAndSendsTheFirstHeartbeat) {
  Account account;
  test::TempDir tmp;
  const auto data = tmp / "data";
  // Two trailing slashes: the settings keep them as typed, while the requests below must arrive at
  // paths without doubled slashes.
  const std::string api = account.server.url() + "//";
  auto r = run_pair({"--code", "ABC", "--api", api}, data);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const auto pairs = account.at("/v1/companions/pair");
  ASSERT_EQ(pairs.size(), 1u);
  // The code itself is the credential at this point. No token exists yet, so no authorization
  // header may be sent.
  EXPECT_EQ(pairs[0].header("authorization"), "");
  EXPECT_EQ(nlohmann::json::parse(pairs[0].body),
            (nlohmann::json{{"arch", "x86_64"}, {"code", "ABC"}, {"hostname", "box-1"}, {"os", "linux"},
                            {"version", build::version()}}));
  // Comparing parsed JSON ignores spacing, so compactness is checked separately. None of the
  // expected values contains a space, which makes this search valid.
  EXPECT_EQ(pairs[0].body.find(' '), std::string::npos);

  const auto beats = account.at("/v1/companions/heartbeat");
  ASSERT_EQ(beats.size(), 1u);
  // The first heartbeat already uses the token that came back from the pairing request.
  EXPECT_EQ(beats[0].header("authorization"), "Bearer sec");
  const auto body = nlohmann::json::parse(beats[0].body);
  EXPECT_EQ(body.size(), 19u);
  // The JSON library keeps object keys sorted and dumps without spaces, so parsing and dumping
  // gives back the same bytes only if they were sent that way.
  EXPECT_EQ(body.dump(), beats[0].body) << "compact, keys in byte order";
  EXPECT_NE(beats[0].body.find(R"("diskFreeBytes":null)"), std::string::npos);
  EXPECT_NE(beats[0].body.find(R"("serviceState":"running")"), std::string::npos);
  EXPECT_NE(beats[0].body.find(R"("uptimeSeconds":0)"), std::string::npos);

  const auto token_file = data / "credentials" / "device-token";
  EXPECT_EQ(test::read_file(token_file), "sec\n");
  EXPECT_EQ(mode_of(token_file), 0600);
  const auto s = settings_of(data);
  EXPECT_EQ(s["mode"], "account");
  EXPECT_EQ(s["api_base"], api);
  EXPECT_EQ(s["companion_id"], "c-1");
  EXPECT_EQ(s["account_user_id"], "u-1");
  EXPECT_EQ(s["account_email"], "a@x");
  // This road records its token under companion_token_file and leaves token_file unset, the
  // reverse of `pair --account`, although both store it in the same file.
  EXPECT_EQ(s["companion_token_file"], token_file.string());
  EXPECT_FALSE(s.contains("token_file"));
  EXPECT_TRUE(s.contains("last_heartbeat"));
  EXPECT_TRUE(std::filesystem::exists(data / "remote_config.json"));
  // A result of 0 means that the output begins with this text; a match further on would not do.
  EXPECT_EQ(r.out.find("companion  paired as box-1 (c-1)\napi        " + api + "\n"), 0u) << r.out;
  const std::string next = "\nNext: start the service (see deploy/install-*.sh for your OS), then `quillfen doctor`.\n";
  // Checked first because the subtraction below is unsigned: on a shorter output it would wrap to
  // a huge offset and substr would throw.
  ASSERT_GE(r.out.size(), next.size());
  EXPECT_EQ(r.out.substr(r.out.size() - next.size()), next);
}

// Each row breaks pairing in one way and then checks four things: exit status 1, the error text,
// the exact requests the account saw, and that settings and token are as they were before.
TEST(PairFailures, LeaveNothingBehind) {
  // Longer than the error report quotes. The expected text has 300 characters and then a newline,
  // so the other 700 must have been cut off.
  const std::string long_body(1000, 'z');
  // A row sets only what differs from a working run. An empty requested list is itself a check:
  // the run must fail before it contacts the account.
  struct Case {
    std::string name;
    std::vector<std::string> args = {};  // "{api}" stands for the stand-in
    std::string input = "";
    std::optional<std::string> settings = std::nullopt;  // settings.json before
    bool credentials_file = false;        // `credentials` a regular file
    int pair_status = 200;
    std::string pair_body = R"({"companionId":"c","token":"t"})";
    std::string me = R"({"email":"me@x"})";
    std::vector<std::string> error;  // pieces of the error report, outer first
    std::vector<std::string> requested = {};  // paths the account saw
  };
  // The order of checks shows in the requested paths. Broken settings or an unusable credentials
  // folder must be noticed before the code is sent, so those rows expect no request. A token is
  // likewise refused before sending if it is missing, is not UTF-8, or would travel over plain
  // http to a host off loopback. Only faults in the account's own answer follow a request.
  const std::vector<Case> cases = {
      {.name = "no road", .args = {}, .error = {"pair needs one of --device <url>, --account or --code <CODE>"}},
      {.name = "unparsable settings", .args = {"--code", "ABC", "--api", "{api}"}, .settings = "{oops",
       .error = {"Error"}},
      {.name = "credentials is a file", .args = {"--code", "ABC", "--api", "{api}"}, .credentials_file = true,
       .error = {"is not a folder"}},
      {.name = "code refused", .args = {"--code", "ABC", "--api", "{api}"}, .pair_status = 410,
       .pair_body = long_body,
       .error = {"pairing code was NOT accepted (410 Gone): " + std::string(300, 'z') + "\n", "Codes expire"},
       .requested = {"/v1/companions/pair"}},
      {.name = "reply without token", .args = {"--code", "ABC", "--api", "{api}"},
       .pair_body = R"({"companionId":"c"})", .error = {"decoding the pairing response"},
       .requested = {"/v1/companions/pair"}},
      {.name = "reply with a repeated key", .args = {"--code", "ABC", "--api", "{api}"},
       .pair_body = R"({"companionId":"c","token":"t","token":"u"})",
       .error = {"decoding the pairing response", "duplicate field `token`"}, .requested = {"/v1/companions/pair"}},
      {.name = "empty stdin, phone", .args = {"--device", "{api}"}, .input = " \n\n ",
       .error = {"no token on stdin. Mint one in Settings -> Remote control on the phone"}},
      {.name = "empty stdin, account", .args = {"--account", "--api", "{api}"}, .input = "",
       .error = {"no token on stdin. Create one in the app: Settings -> API access -> New token, then:\n",
                 "pbpaste | quillfen pair --account"}},
      {.name = "stdin not UTF-8", .args = {"--account", "--api", "{api}"}, .input = "\xff\xfe",
       .error = {"reading the token from stdin"}},
      {.name = "no e-mail", .args = {"--account", "--api", "{api}"}, .input = "tok", .me = R"({"email":3})",
       .error = {"this token was NOT stored", "/auth/me answered with no `email` field: {\"email\":3}"},
       .requested = {"/auth/me"}},
      {.name = "clear text off loopback", .args = {"--account", "--api", "http://192.0.2.1"}, .input = "tok",
       .error = {"refusing to send a credential over plain http"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new account and a new directory per row, so neither recorded requests nor files carry over
    // to the next.
    Account account(c.pair_status, c.pair_body, c.me);
    test::TempDir tmp;
    const auto data = tmp / "data";
    std::filesystem::create_directories(data);
    if (c.settings) test::write_file(data / "settings.json", *c.settings);
    if (c.credentials_file) test::write_file(data / "credentials", "x");
    std::vector<std::string> args;
    for (auto a : c.args) args.push_back(a == "{api}" ? account.server.url() : a);
    auto r = run_pair(args, data, c.input);
    EXPECT_EQ(r.status, 1) << r.out;
    std::size_t at = 0;
    for (const auto& piece : c.error) {
      // Each search starts where the previous piece was found, so the pieces must appear in order:
      // "decoding the pairing response" first, then the duplicate field that caused it.
      at = r.err.find(piece, at);
      ASSERT_NE(at, std::string::npos) << piece << "\n" << r.err;
    }
    std::vector<std::string> paths;
    for (auto& q : account.server.requests()) paths.push_back(q.path);
    EXPECT_EQ(paths, c.requested);
    // An existing settings file must keep its exact bytes, even the unparsable one; otherwise none
    // may appear.
    if (c.settings) {
      EXPECT_EQ(test::read_file(data / "settings.json"), *c.settings);
    } else {
      EXPECT_FALSE(std::filesystem::exists(data / "settings.json"));
    }
    // This also holds in the row where `credentials` is a regular file: a path below a file counts
    // as not existing and does not throw.
    EXPECT_FALSE(std::filesystem::exists(data / "credentials" / "device-token"));
  }
}

namespace {

}  // namespace

// Follows one process from the setup page to the dashboard. The page is fetched for its token,
// five pairing requests race, one wins, and the same address then has to answer as the dashboard.
TEST(PairSetupPage, PairsOnceAndTheSameProcessGoesOnToServe) {
  Account account;
  test::TempDir tmp;
  const auto data = tmp / "data";
  // An API address but no pairing, so `serve` has to begin with the setup page.
  test::write_file(data / "settings.json", nlohmann::json{{"api_base", account.server.url()}}.dump());
  // Picked beforehand because the test must know the address before the process starts, and uses
  // it again after the switch to the dashboard.
  const int port = test::free_port();
  const std::string listen = "127.0.0.1:" + std::to_string(port);

  process::Options o;
  o.program = QUILLFEN_BINARY;
  o.args = test::pinned_engine_args({"--listen", listen, "serve"});
  o.env = {{"ZADODIZEV_DATA_DIR", data.string()}, {"ZADODIZEV_WORK_DIR", (data / "work").string()},
           {"ZADODIZEV_TOKEN_FILE", ""}, {"QUILLFEN_DEVICE_TOKEN", ""}, {"NO_COLOR", "1"},
           {"ZADODIZEV_WEBHOOKS", ""}, {"ZADODIZEV_HOSTNAME_OVERRIDE", "box-1"},
           {"ZADODIZEV_WHISPER_CLI", test::whisper_cli().string()}};
  // The lambda below copies the options, but the copy shares this flag, so setting it here stops
  // the running process.
  o.stop = process::make_stop_flag();
  // If an assertion returns early, the flag is never set and the future's destructor waits for the
  // process. The timeout bounds that wait.
  o.timeout = 120s;
  auto daemon = std::async(std::launch::async, [o] { return process::run(o); });

  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(30, 0);
  const httplib::Headers host = {{"Host", listen}};
  std::string csp;
  // Up to 3000 tries with 10 ms between them, so about 30 seconds for the server to come up.
  // Refused connections just count as another try.
  for (int i = 0; i < 3000 && csp.empty(); ++i) {
    if (auto r = c.Get("/", host); r && r->status == 200) csp = r->get_header_value("content-security-policy");
    if (csp.empty()) std::this_thread::sleep_for(10ms);
  }
  const auto nonce = csp.find("'nonce-");
  ASSERT_NE(nonce, std::string::npos) << csp;
  // The page's nonce also serves as its CSRF token. The 7 skips the characters of 'nonce- with its
  // opening quote, and the token is the 64 characters after it.
  const std::string csrf = csp.substr(nonce + 7, 64);

  std::vector<std::future<std::pair<int, std::string>>> posts;
  for (int i = 0; i < 5; ++i) {
    // Forced onto a thread of its own, since a deferred task would run only at get() and the
    // requests would follow each other. Each also has its own client, so that they can overlap on
    // the server.
    posts.push_back(std::async(std::launch::async, [&] {
      httplib::Client one("127.0.0.1", port);
      one.set_read_timeout(30, 0);
      auto r = one.Post("/api/setup/pair", {{"Host", listen}, {"x-tavro-csrf", csrf}},
                        R"({"code":" AB C ","local_store":true})", "application/json");
      return r ? std::make_pair(r->status, r->body) : std::make_pair(-1, std::string());
    }));
  }
  // A request that got no answer returns -1 and is counted in neither, so the total below would
  // fall short of 5.
  int ok = 0, conflicts = 0;
  for (auto& p : posts) {
    auto [status, body] = p.get();
    if (status == 200) {
      ++ok;
      EXPECT_EQ(nlohmann::json::parse(body), (nlohmann::json{{"paired", true}}));
    } else if (status == 409) {
      ++conflicts;
      EXPECT_EQ(body, "");
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(ok + conflicts, 5);
  const auto pairs = account.at("/v1/companions/pair");
  ASSERT_EQ(pairs.size(), 1u);
  // The blanks around the code are trimmed, but the one inside is kept.
  EXPECT_EQ(nlohmann::json::parse(pairs[0].body)["code"], "AB C");

  // The setup page stores its token as pairing-token, not the device-token that the command line
  // writes.
  const auto token_file = data / "credentials" / "pairing-token";
  EXPECT_EQ(mode_of(token_file), 0600);
  EXPECT_EQ(settings_of(data)["companion_token_file"], token_file.string());

  // The dashboard comes up on the same address.
  bool dashboard = false;
  // Connections may fail while one server gives way to the other, so a failed call is retried, not
  // reported.
  for (int i = 0; i < 3000 && !dashboard; ++i) {
    auto r = c.Get("/api/host", host);  // a route the setup server does not have
    dashboard = r && r->status == 200;
    if (!dashboard) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(dashboard);
  // Must come before get(), which otherwise waits until the timeout ends the process.
  o.stop->store(true);
  auto ran = daemon.get();
  EXPECT_EQ(ran.err.find("paired companion credential missing"), std::string::npos) << ran.err;
}

TEST(PairAccount, FindsTheEmailOfAuthMe) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"email":"a@x"})", "a@x"},
      {R"({"email":""})", ""},
      {R"({"user":{"email":"n@x"}})", "n@x"},
      {R"({"email":3,"user":{"email":"n@x"}})", "n@x"},
      {R"({"email":3})", std::nullopt},
      {R"({"user":"n@x"})", std::nullopt},
      {R"(["a@x"])", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& [reply, email] : cases) EXPECT_EQ(main::auth_me_email(nlohmann::json::parse(reply)), email) << reply;
}

// `pair --account`, then `serve` left alone: the first heartbeat's user id
// makes the running daemon paired and its proxy work, and a restart goes
// on from what it stored.
TEST(PairAccount, TheDaemonSaysItIsPairedAndProxiesWithoutARestart) {
  // The body repeats the id, so audio served for the wrong episode cannot compare equal, and the
  // same id gives the same bytes each time. Whole phrases are added until at least 5000 bytes are
  // reached.
  const auto audio_of = [](const std::string& id) {
    std::string s = "ID3\x04";
    while (s.size() < 5000) s += "frames of " + id + ";";
    return s;
  };
  // Declared before the account, whose episode handler asks it for its URL, so it is also
  // destroyed after it.
  test::StandIn publisher;
  publisher.get("/(.*)\\.mp3", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(audio_of(req.matches[1]), "audio/mpeg");
  });
  publisher.start();
  test::StandIn account;
  account.get("/auth/me", [](const httplib::Request&, httplib::Response& res) {
    reply(res, 200, R"({"email":"me@x"})");
  });
  account.get("/v1/devices", [](const httplib::Request&, httplib::Response& res) {
    reply(res, 200,
          R"({"devices":[{"deviceId":"d1","name":"Phone","connection":"live","capabilities":["transcripts"]}]})");
  });
  // The first place where the user id appears: /auth/me gives only the address, so pairing alone
  // cannot know it.
  account.post("/v1/companions/heartbeat", [](const httplib::Request&, httplib::Response& res) {
    reply(res, 200, R"({"userId":"u-7","accountEmail":"me@x","configRevision":1})");
  });
  account.get("/v1/companions/commands", [](const httplib::Request&, httplib::Response& res) {
    reply(res, 200, R"({"commands":[]})");
  });
  // Index 0 is the entry now playing, which makes next-up the one the prefetch should fetch.
  account.get("/sync/upnext", [](const httplib::Request&, httplib::Response& res) {
    reply(res, 200,
          R"({"queues":[{"queueId":"up-next","document":{"currentIndex":0,"entries":["playing","next-up"]}}]})");
  });
  account.get("/sync/history", [](const httplib::Request&, httplib::Response& res) {
    reply(res, 200, R"({"events":[]})");
  });
  account.get("/v1/companions/episodes/(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1];
    reply(res, 200,
          nlohmann::json{{"id", id}, {"title", "T"}, {"audioURL", publisher.url() + "/" + id + ".mp3"}}.dump());
  });
  account.start();

  test::TempDir tmp;
  const auto data = tmp / "data";
  auto paired = run_pair({"--account", "--api", account.url()}, data, "acct-token\n");
  ASSERT_EQ(paired.status, 0) << paired.out << paired.err;
  // Makes sure that pairing did not store the id already, or the rest would prove nothing about
  // the heartbeat.
  ASSERT_FALSE(settings_of(data).contains("account_user_id"));
  // Jobs the proxy queues fail at once at a provider that refuses: no
  // engine runs.
  test::ProviderStandIn provider({test::ScriptedReply(400, R"({"error":{"message":"no"}})")});
  test::write_file(data / "processing.json",
                   nlohmann::json{{"providers", {{{"id", "p"}, {"baseUrl", provider.url() + "/v1"}, {"audioInput", true}}}},
                                  {"transcription", {{"provider", "p"}, {"model", "m"}}},
                                  {"classification", {{"provider", "local"}, {"model", "m"}}},
                                  {"diarization", {{"provider", "local"}, {"model", "none"}}}}
                       .dump());

  // Counts the publisher's requests for one file. The comparison adds 1 or 0, and this number is
  // how the test tells a cache hit from a new download.
  const auto fetches = [&](const std::string& id) {
    std::size_t n = 0;
    for (const auto& r : publisher.requests()) n += r.path == "/" + id + ".mp3";
    return n;
  };
  // The cache folder is named by a hash over the user id, so it can be predicted only for the id
  // that the heartbeat delivers.
  const std::filesystem::path folder = data / "work" / "proxy" / crypto::sha256_hex("account:u-7");
  const int port = test::free_port();
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(60, 0);
  // Gives JSON null when the call fails. Indexing that yields null again, so the polling below
  // simply sees "not paired yet" and does not throw.
  const auto status = [&] {
    auto r = c.Get("/api/status");
    return r && r->status == 200 ? nlohmann::json::parse(r->body) : nlohmann::json();
  };
  {
    test::Daemon d({"--listen", "127.0.0.1:" + std::to_string(port), "serve"}, data);
    ASSERT_TRUE(d.wait_for_output(" dashboard address=")) << d.out() << d.err();
    // Also stops waiting once the daemon has exited, so a crash is reported at once with its error
    // output and not after a minute. The assertions that follow then fail on their own.
    ASSERT_TRUE(test::eventually([&] { return status()["accountInfo"]["paired"] == true || d.exited(); },
                                 std::chrono::seconds(60)))
        << status().dump() << d.err();
    const auto info = status()["accountInfo"];
    EXPECT_EQ(info["userId"], "u-7");
    EXPECT_EQ(info["state"], "paired");
    EXPECT_EQ(status()["mode"], "account");
    // The running daemon takes the id first; the file follows in the same
    // heartbeat.
    EXPECT_TRUE(test::eventually([&] { return settings_of(data)["account_user_id"] == "u-7"; })) << settings_of(data);

    // An uncached episode: one publisher fetch, the same bytes, its type.
    auto first = c.Get("/proxy/episodes/ep-1/audio");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200) << first->body;
    EXPECT_EQ(first->body, audio_of("ep-1"));
    EXPECT_EQ(first->get_header_value("Content-Type"), "audio/mpeg");
    EXPECT_EQ(fetches("ep-1"), 1u);
    // The fill commits after the last byte; then the cache answers.
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(folder / (crypto::sha256_hex("ep-1") + ".json")); }));
    // Same bytes as before, but the publisher's count stays at 1, so they came from the cache; the
    // hash header must match them.
    auto second = c.Get("/proxy/episodes/ep-1/audio");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 200);
    EXPECT_EQ(second->body, audio_of("ep-1"));
    EXPECT_EQ(second->get_header_value("x-tavro-audio-sha256"), crypto::sha256_hex(audio_of("ep-1")));
    EXPECT_EQ(fetches("ep-1"), 1u);

    // The prefetch warms what Up Next plays next, in the account's folder.
    EXPECT_TRUE(test::eventually(
        [&] { return std::filesystem::exists(folder / (crypto::sha256_hex("next-up") + ".json")) || d.exited(); },
        std::chrono::seconds(60)))
        << d.out() << d.err();
    EXPECT_EQ(fetches("next-up"), 1u);
    // The entry already playing is not prefetched.
    EXPECT_EQ(fetches("playing"), 0u);
    d.signal(SIGINT);
    EXPECT_EQ(d.wait(), 0) << d.err();
  }
  {
    // Same data directory and port, which the first daemon has released by exiting above. The
    // status is read once without polling, because the pairing should now come from the stored
    // settings.
    test::Daemon d({"--listen", "127.0.0.1:" + std::to_string(port), "serve"}, data);
    ASSERT_TRUE(d.wait_for_output(" dashboard address=")) << d.out() << d.err();
    const auto info = status()["accountInfo"];
    EXPECT_EQ(info["paired"], true) << status().dump();
    EXPECT_EQ(info["userId"], "u-7");
    auto again = c.Get("/proxy/episodes/ep-1/audio");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(again->body, audio_of("ep-1"));
    EXPECT_EQ(fetches("ep-1"), 1u) << "still the cache's";
    d.signal(SIGINT);
    EXPECT_EQ(d.wait(), 0) << d.err();
    EXPECT_EQ(d.err().find("paired companion credential missing"), std::string::npos) << d.err();
  }
}
