// The terminal's device commands: key=value and --body reading, the outcome
// lines, and whole runs against a recording stand-in account service, in
// process and through the binary.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "cli.h"
#include "device_cli.h"
#include "platform/error.h"
#include "platform/process.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"
#include "support/test_state.h"
#include "support/read_error.h"

using namespace quillfen;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// Gives the text of the error `f` throws, or "(no error)" when it returns, so a call that wrongly
// succeeds shows up as a mismatch in the comparison.
std::string error_of(const std::function<void()>& f) { return test::error_text(f, "(no error)"); }

// The account service answering /v1/commands with `reply` (status 200) and
// /v1/devices with two devices.
struct Account {
  // Set while the stand-in serves, and read by its handler.
  test::Locked<std::string> reply{R"({"status":"applied"})"};
  // `reply` and `status` are locked separately, so a request arriving between two `set` calls
  // could see one new value and one old. The tests change them only between runs, when no request
  // is under way.
  test::Locked<int> status{200};
  // Declared after the two values its handlers read, so it is destroyed before them.
  test::StandIn server;
  // The /v1/commands handler keeps `this`, so an Account must stay where it was built. Both routes
  // are registered before the server starts.
  Account() {
    server.post("/v1/commands", [this](const httplib::Request&, httplib::Response& res) {
      res.status = status.get();
      res.set_content(reply.get(), "application/json");
    });
    server.get("/v1/devices", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"devices":[{"deviceId":"d1","name":"kitchen","connection":"live"},)"
                      R"({"deviceId":"d2","name":"Car","platform":"ios","connection":"offline"}]})",
                      "application/json");
    });
    server.start();
  }
  std::vector<test::Recorded> requests() const { return server.requests(); }
  // The bodies posted to /v1/commands.
  std::vector<Json> posted() const {
    // Keeps only the POSTs, so once a device list has been fetched the indices here no longer
    // match those of `requests()`. A posted body that is not JSON makes the parse throw.
    std::vector<Json> out;
    for (const auto& r : server.requests()) {
      if (r.method == "POST") out.push_back(Json::parse(r.body));
    }
    return out;
  }
};

struct Fixture {
  Account account;
  test::TestState state{[this] {
    test::TestStateOptions o;
    o.account_api_base = account.server.url();
    return o;
  }()};
  device::CliOutcome run(const cli::Run& r) { return device::run_cli_command(*state->config, r); }
};

// Fills in only the command and its params. Tests that need a body, a query or JSON output set
// those fields on the returned value.
cli::Run run_of(std::string id, std::vector<std::string> params = {}) {
  cli::Run r;
  r.command_id = std::move(id);
  r.params = std::move(params);
  return r;
}

}  // namespace

// A value is read as JSON when it parses and kept as a string otherwise: `b=10` gives the number
// 10, but `c=007` stays "007" because JSON allows no leading zeros. The split is at the first `=`,
// so `e=x=y` gives "x=y", and a repeated key keeps its last value.
TEST(DeviceCli, KeyValues) {
  struct Case {
    std::vector<std::string> args;
    Json expected;
  } cases[] = {
      {{}, Json::object()},
      {{"a=abc", "b=10", "c=007", "d=", "e=x=y", "f=true", "g=null", "h=[1,2]", "i=\"q\"", "j= 7 "},
       {{"a", "abc"}, {"b", 10}, {"c", "007"}, {"d", ""}, {"e", "x=y"}, {"f", true}, {"g", nullptr},
        {"h", {1, 2}}, {"i", "q"}, {"j", 7}}},
      {{"k=1", "k=two"}, {{"k", "two"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(device::parse_key_values(c.args), c.expected) << c.expected.dump();

  // An argument with no `=` or with an empty key is refused. The message quotes it with escapes,
  // so a real tab or newline appears as `\t` or `\n` and the error stays on one line.
  struct Bad {
    std::string arg;
    std::string message;
  } bad[] = {
      {"novalue", R"(expected key=value, got "novalue")"},
      {"=1", R"(expected key=value, got "=1")"},
      {"a\"b\\c\td", R"(expected key=value, got "a\"b\\c\td")"},
      {"line\nbreak", R"(expected key=value, got "line\nbreak")"},
  };
  for (const auto& b : bad) EXPECT_EQ(error_of([&] { device::parse_key_values({b.arg}); }), b.message) << b.arg;
}

TEST(DeviceCli, BodyArgument) {
  test::TempDir dir;
  // The trailing U+3000 is not whitespace in JSON, so the parser alone would reject this file. The
  // expected success depends on the text being trimmed of Unicode spaces first.
  test::write_file(dir / "body.json", "\n  {\"a\": [1]}\u3000\n");
  test::write_file(dir / "bad.json", "{");
  // The extra parentheses around the expected value keep the commas inside its braces from
  // splitting the macro's arguments.
  EXPECT_EQ(device::read_body_arg("  {\"x\":1}\n"), (Json{{"x", 1}}));
  EXPECT_EQ(device::read_body_arg("42"), Json(42));
  EXPECT_EQ(device::read_body_arg("@" + (dir / "body.json").string()), (Json{{"a", {1}}}));

  struct Bad {
    std::string arg;
    std::string top;
  } bad[] = {
      {"", "parsing --body as JSON"},
      {"   ", "parsing --body as JSON"},
      {"{", "parsing --body as JSON"},
      {"@" + (dir / "bad.json").string(), "parsing --body as JSON"},
      {"@" + (dir / "missing.json").string(), "reading --body file " + (dir / "missing.json").string()},
  };
  for (const auto& b : bad) {
    // Caught by hand instead of through `error_of`, because the outermost message and the length
    // of the chain are checked separately, which needs the Error object itself.
    try {
      device::read_body_arg(b.arg);
      ADD_FAILURE() << "no error for " << b.arg;
    } catch (const Error& e) {
      EXPECT_EQ(e.top(), b.top);
      EXPECT_GE(e.chain().size(), 2u) << "the cause is kept";
    }
  }
}

// Malformed replies still print. A reply that is no object, or whose status is no string, reads
// "unknown"; missing names and ids become `?`; a `canApply` that is not a boolean counts as false;
// null errors and results print no line. The name column is padded by characters, not bytes:
// "Küche" gets 20 spaces and `?` gets 24, so both fill 25 columns although ü takes two bytes in
// UTF-8.
TEST(DeviceCli, OutcomeLines) {
  struct Case {
    std::string reply;
    std::string text;
  } cases[] = {
      {R"([1,2])", "status    unknown\n"},
      {R"("applied")", "status    unknown\n"},
      {R"({})", "status    unknown\n"},
      {R"({"status":7})", "status    unknown\n"},
      {R"({"status":"applied","error":null,"result":null})", "status    applied\n"},
      {R"({"status":"needs_target","question":"Which device?",)"
       R"("candidates":[{"name":"Kitchen","deviceId":"d1","connection":"live","canApply":true}]})",
       "status    needs_target\n"
       "question  Which device?\n"
       "candidate Kitchen                  d1  live     canApply=true\n"},
      {R"({"status":"partial","devices":[{"name":"Küche","result":"applied"},{"name":3},"x"],)"
       R"("candidates":[{"canApply":"yes"}]})",
       "status    partial\n"
       "device    Küche                    applied\n"
       "device    ?                        ?\n"
       "device    ?                        ?\n"
       "candidate ?                        ?  ?        canApply=false\n"},
      {R"({"status":"failed","error":"boom"})", "status    failed\nerror     error: \n"},
      {R"({"status":"failed","error":{"code":"no_route","message":"gone"}})",
       "status    failed\nerror     no_route: gone\n"},
      {R"({"status":"applied","result":"text"})", "status    applied\nresult    \"text\"\n"},
      {R"({"status":"applied","result":{"b":[1],"a":2}})",
       "status    applied\nresult    {\n  \"a\": 2,\n  \"b\": [\n    1\n  ]\n}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(device::outcome_text(Json::parse(c.reply)), c.text) << c.reply;
}

TEST(DeviceCli, RefusedBeforeAnyRequest) {
  Fixture f;
  struct Case {
    cli::Run run;
    std::string message;
  } cases[] = {
      {run_of("getEpisode"), "getEpisode needs --param episodeID=<value>"},
      {run_of("nosuchCommand"), "unknown command nosuchCommand — see `quillfen commands`"},
      {run_of("play", {"x"}), R"(expected key=value, got "x")"},
      {[] {
         // `run_of` takes no body, so this lambda is called on the spot to set one inside the
         // table.
         auto r = run_of("play");
         r.body = "{";
         return r;
       }(),
       "parsing --body as JSON: "},
  };
  for (const auto& c : cases) {
    std::string got = error_of([&] { f.run(c.run); });
    // Only the start is compared, since the --body case goes on with the JSON parser's own words
    // after the colon.
    EXPECT_EQ(got.substr(0, c.message.size()), c.message);
  }
  // Neither a command nor a device list was requested, so these checks come before any contact
  // with the account.
  EXPECT_TRUE(f.account.requests().empty());

  // Phone mode: the account-mode text, nothing sent anywhere.
  test::TestState phone;
  // This state was built without an `account_api_base`, which leaves it in phone mode.
  EXPECT_EQ(error_of([&] { device::run_cli_command(*phone->config, cli::as_run(cli::Now{})); }),
            "this needs account mode — this machine is paired to a phone. Pair an account instead: `quillfen pair "
            "--account`");
}

// In the expected requests `params` is present even when empty, while `body` and `query` appear
// only when the command has something to put there. A Skip left at its default sends 30 seconds,
// and a Seek's `seconds` goes out under the name `position`.
TEST(DeviceCli, RequestsSent) {
  Fixture f;
  auto with_param = run_of("getEpisode", {"episodeID=e1", "extra=2"});
  with_param.query = {"limit=5"};
  cli::Skip skip;
  cli::Seek seek;
  seek.seconds = 95.5;
  cli::Skip skip_inf;
  // JSON has no infinity and the library writes a non-finite number as null, so the expected body
  // holds null.
  skip_inf.seconds = std::numeric_limits<double>::infinity();
  cli::Play play_one;
  play_one.episode_id = "e7";
  struct Case {
    cli::Run run;
    Json request;
  } cases[] = {
      {with_param, {{"command", "getEpisode"}, {"params", {{"episodeID", "e1"}, {"extra", 2}}}, {"query", {{"limit", 5}}}}},
      {cli::as_run(skip), {{"body", {{"seconds", 30.0}}}, {"command", "skip"}, {"params", Json::object()}}},
      {cli::as_run(seek), {{"body", {{"position", 95.5}}}, {"command", "seek"}, {"params", Json::object()}}},
      {cli::as_run(skip_inf), {{"body", {{"seconds", nullptr}}}, {"command", "skip"}, {"params", Json::object()}}},
      {cli::as_run(cli::Play{}), {{"command", "play"}, {"params", Json::object()}}},
      {cli::as_run(play_one), {{"body", {{"episodeId", "e7"}}}, {"command", "play"}, {"params", Json::object()}}},
      {cli::as_run(cli::Now{}), {{"command", "status"}, {"params", Json::object()}}},
      {cli::as_run(cli::Pause{}), {{"command", "pause"}, {"params", Json::object()}}},
  };
  // Each run posts once and ends before the next begins, which is what lets `posted[i]` be matched
  // with `cases[i]` below.
  for (const auto& c : cases) EXPECT_EQ(f.run(c.run).exit_code, 0);
  auto posted = f.account.posted();
  // Fatal on a mismatch, because the loop below indexes `cases` by the number of posted bodies.
  ASSERT_EQ(posted.size(), std::size(cases));
  for (std::size_t i = 0; i < posted.size(); ++i) EXPECT_EQ(posted[i], cases[i].request) << i;
  // No device named: no device list fetched; the body went out as written.
  for (const auto& r : f.account.requests()) {
    EXPECT_EQ(r.path, "/v1/commands");
    EXPECT_EQ(r.header("authorization"), "Bearer t");
  }
  // The comparison above treats 30 and 30.0 as equal, so the raw text of the skip request, at
  // index 1, is searched to pin the decimal form.
  EXPECT_NE(f.account.requests()[1].body.find(R"("body":{"seconds":30.0})"), std::string::npos)
      << f.account.requests()[1].body;
}

TEST(DeviceCli, TargetsNamedDevicesFromTheAccountList) {
  Fixture f;
  cli::Now now;
  now.target.devices = {"kitchen"};
  EXPECT_EQ(f.run(cli::as_run(now)).exit_code, 0);
  auto requests = f.account.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v1/devices");
  // The name given was "kitchen"; the request carries the id d1 that the fetched list pairs with
  // it.
  EXPECT_EQ(Json::parse(requests[1].body)["target"], (Json{{"devices", {"d1"}}}));

  cli::Pause all;
  all.target.all = true;
  EXPECT_EQ(f.run(cli::as_run(all)).exit_code, 0);
  EXPECT_EQ(f.account.posted().back()["target"], "all");
  // Two requests from the named run plus this single POST make three.
  EXPECT_EQ(f.account.requests().size(), 3u) << "--all fetches no device list";

  cli::Pause unknown;
  unknown.target.devices = {"attic"};
  EXPECT_NE(error_of([&] { f.run(cli::as_run(unknown)); }), "(no error)");
  // Still the two commands from the runs above: a name absent from the list stops the run before
  // its command is posted.
  EXPECT_EQ(f.account.posted().size(), 2u);
}

// Applied, dry_run, pending and partial end with 0, needs_target with 2 and device_offline with 3.
// The other replies here give 1, among them "Applied", since case matters, and an array that
// merely contains an applied object.
TEST(DeviceCli, ExitCodesAndOutput) {
  Fixture f;
  struct Case {
    std::string reply;
    int exit_code;
  } cases[] = {
      {R"({"status":"applied"})", 0},   {R"({"status":"dry_run"})", 0},      {R"({"status":"pending"})", 0},
      {R"({"status":"partial"})", 0},   {R"({"status":"needs_target"})", 2}, {R"({"status":"device_offline"})", 3},
      {R"({"status":"Applied"})", 1},   {R"({"status":1})", 1},             {R"({})", 1},
      {R"([{"status":"applied"}])", 1},
  };
  for (const auto& c : cases) {
    // Each reply is served twice, once for the plain text and once for `json`, to show that the
    // output format does not change the exit code.
    f.account.reply.set(c.reply);
    auto plain = f.run(run_of("pause"));
    EXPECT_EQ(plain.exit_code, c.exit_code) << c.reply;
    EXPECT_EQ(plain.output, device::outcome_text(Json::parse(c.reply)));
    auto r = run_of("pause");
    r.json = true;
    auto json = f.run(r);
    EXPECT_EQ(json.exit_code, c.exit_code) << c.reply;
    EXPECT_EQ(json.output, Json::parse(c.reply).dump() + "\n");
  }

  f.account.reply.set("not json");
  // With status 200, a body that is not JSON is an error and not an "unknown" outcome. `rfind`
  // from position 0 serves as a prefix test, leaving the parser's own text unchecked.
  EXPECT_EQ(error_of([&] { f.run(run_of("pause")); }).rfind("decoding the reply to pause", 0), 0u);
  f.account.status.set(500);
  f.account.reply.set("down");
  // "down" is not JSON either, yet the error names the HTTP status, so the status is looked at
  // before the body is decoded.
  EXPECT_EQ(error_of([&] { f.run(run_of("pause")); }), "pause → 500 Internal Server Error: down");
}

TEST(DeviceCli, BinaryEndsWithTheOutcomesCode) {
  Account account;
  account.reply.set(R"({"status":"needs_target","question":"Which one?",)"
                    R"("candidates":[{"name":"Kitchen","deviceId":"d1","connection":"live","canApply":true}]})");
  test::TempDir tmp;
  std::filesystem::create_directories(tmp / "data");
  test::write_file(tmp / "data" / "settings.json",
                   Json{{"mode", "account"}, {"api_base", account.server.url()}}.dump());
  auto run = [&](std::vector<std::string> args) {
    process::Options o;
    o.program = QUILLFEN_BINARY;
    o.args = std::move(args);
    o.env = {{"ZADODIZEV_DATA_DIR", (tmp / "data").string()}, {"QUILLFEN_DEVICE_TOKEN", "t"}, {"NO_COLOR", "1"}};
    o.timeout = 60s;
    return process::run(o);
  };
  auto r = run({"skip"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_EQ(r.out,
            "status    needs_target\nquestion  Which one?\n"
            "candidate Kitchen                  d1  live     canApply=true\n");
  // `at(0)` throws if nothing was posted, where `[0]` would be undefined. The dump sorts its keys,
  // so the text can be compared exactly.
  EXPECT_EQ(account.posted().at(0).dump(), R"({"body":{"seconds":30.0},"command":"skip","params":{}})");

  r = run({"run", "getEpisode"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("getEpisode needs --param episodeID=<value>"), std::string::npos) << r.err;
  // The count is still that of the skip, so the missing parameter was caught before sending.
  EXPECT_EQ(account.posted().size(), 1u);

  // Phone mode: refused before anything is sent.
  test::TempDir phone;
  process::Options o;
  o.program = QUILLFEN_BINARY;
  o.args = {"--device", account.server.url(), "devices"};
  o.env = {{"ZADODIZEV_DATA_DIR", (phone / "data").string()}, {"QUILLFEN_DEVICE_TOKEN", "t"}, {"NO_COLOR", "1"}};
  o.timeout = 60s;
  auto p = process::run(o);
  EXPECT_EQ(p.exit_code, 1);
  EXPECT_NE(p.err.find("Error: this needs account mode — this machine is paired to a phone. Pair an account instead: "
                       "`quillfen pair --account`"),
            std::string::npos)
      << p.err;
  // The one request is the earlier skip; this run added none.
  EXPECT_EQ(account.requests().size(), 1u);
}
