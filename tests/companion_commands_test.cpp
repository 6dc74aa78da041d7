// The account's command queue: the dispatcher's kinds against a real spool,
// and the poller against a recording stand-in account service.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <deque>

#include "companion_commands.h"
#include "platform/log.h"
#include "priority_policy.h"
#include "spool.h"
#include "support/stand_in.h"
#include "support/temp_spool.h"
#include "support/test_state.h"

using namespace quillfen;
using namespace std::chrono_literals;
using companion_commands::dispatch_command;
using companion_commands::RemoteCommand;
using Json = nlohmann::json;

namespace {

// The account service as the poller sees it: the poll answers the queued
// replies in order (the last one again and again), result reports answer
// `result_status` unless the id names another status, and episodes whose id
// begins with "seen" are already processed.
class Account {
 public:
  struct Reply {
    int status;
    std::string body;
  };

  // Routes are registered first and the server starts last, so no request can arrive before its
  // handler exists. Handlers run on the server's own threads while the test body queues replies,
  // hence the mutex.
  Account() {
    server.get("/v1/companions/commands", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      // The reply is copied before the pop, and the pop is skipped when one entry is left. With
      // 403 then 200 queued, the first poll gets 403 and every later one 200. Nothing queued reads
      // as an empty command list.
      Reply r = replies.empty() ? Reply{200, R"({"commands":[]})"} : replies.front();
      if (replies.size() > 1) replies.pop_front();
      res.status = r.status;
      // A reply queued with an empty body goes out as "-", which is not JSON, so it cannot pass
      // for a parsed answer.
      res.set_content(r.body.empty() ? std::string("-") : r.body, "application/json");
    });
    server.post("/v1/companions/commands/.*/result", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex);
        // `req.path` is already percent-decoded, so only the target still shows how the sender
        // escaped the id: "a%2Fb" here is "a/b" in the path.
        targets.push_back(req.target);
      }
      res.status = req.path.find("report500") != std::string::npos   ? 500
                   : req.path.find("report404") != std::string::npos ? 404
                                                                     : 204;
      // A 204 carries no body: bytes after its head would be read as the
      // start of the next answer on the kept-alive connection.
      if (res.status != 204) res.set_content(res.status == 500 ? "store down" : "ok", "text/plain");
    });
    server.get("/v1/companions/processed/.*", [](const httplib::Request& req, httplib::Response& res) {
      // `rfind` with position 0 is a prefix test: "seen-1" answers true, "e9" false.
      bool seen = req.path.rfind("/v1/companions/processed/seen", 0) == 0;
      res.set_content(Json{{"processed", seen}}.dump(), "application/json");
    });
    server.get("/v1/devices", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"devices":[]})", "application/json");
    });
    server.start();
  }

  // Replaces whatever is still queued; it does not append.
  void queue(std::vector<Reply> r) {
    std::lock_guard lock(mutex);
    replies.assign(r.begin(), r.end());
  }

  // The reports posted so far: path and parsed body.
  std::vector<std::pair<std::string, Json>> reports() const {
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& r : server.requests()) {
      // The parse throws on a body that is not JSON, so a malformed report fails the calling test
      // instead of being skipped.
      if (r.method == "POST") out.emplace_back(r.path, Json::parse(r.body));
    }
    return out;
  }
  std::vector<test::Recorded> requests() const { return server.requests(); }
  std::string url() const { return server.url(); }

  // Mutable so that the const accessors above can call into it.
  mutable test::StandIn server;
  std::mutex mutex;
  std::deque<Reply> replies;
  std::vector<std::string> targets;  // result reports as sent, undecoded
};

// Captures the log at debug level for the life of the object.
struct LogCapture {
  std::string text;
  LogCapture() {
    // At debug level a check for an empty log also rules out debug lines, not just warnings.
    log::init(*log::Filter::parse("debug"), false);
    log::capture(&text);
  }
  // The log holds a pointer to `text`. The destructor body runs before members are destroyed, so
  // the pointer is cleared while the string still exists.
  ~LogCapture() { log::capture(nullptr); }
  std::size_t count(std::string_view needle) const {
    std::size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
};

// Member order matters: `state` is built from `account.url()`, so the account must come first.
// Destruction runs in reverse, so the state goes away while its account still exists.
struct Fixture {
  Account account;
  test::TestState state{[this] {
    test::TestStateOptions o;
    o.account_api_base = account.url();
    return o;
  }()};

  // Goes straight to the dispatcher: no poll and no result report. The default null `params`
  // stands for a command sent without any.
  companion_commands::Dispatched run(const std::string& kind, Json params = nullptr) {
    return dispatch_command(*state, RemoteCommand{"c", kind, std::move(params)});
  }
  // Each row comes back as one string with its columns joined by "|", which is the form the
  // expectations below are written in.
  std::vector<std::string> rows(std::string_view sql) {
    return state->spool.with([&](Spool& s) { return test::query_rows(s.db(), sql); });
  }
  void sql(const std::string& statement) {
    state->spool.with([&](Spool& s) { s.db().exec(statement); });
  }
  // One poll with a fresh `refused` flag, so nothing is remembered between ticks. Tests about
  // repeated refusals use `run_command_poller`, which goes through many polls in one call.
  void tick() {
    bool refused = false;
    companion_commands::poll_once(*state, refused);
  }
};

}  // namespace

// Kinds match by exact case: "Doctor" is unknown although "doctor" works. The echoed kind is
// escaped, so a quote, a backslash and a newline each appear as two characters. A value of the
// wrong type, such as a numeric `episodeId` or `params` given as an array, gets the same error as
// a missing one.
TEST(CompanionCommands, FixedAndUnknownKinds) {
  Fixture f;
  struct Case {
    std::string kind;
    Json params;
    std::string status;
    Json result;
  } cases[] = {
      {"Doctor", nullptr, "failed", {{"error", "unknown command kind \"Doctor\""}}},
      {"", nullptr, "failed", {{"error", "unknown command kind \"\""}}},
      {"a\"b\\c\n", nullptr, "failed", {{"error", "unknown command kind \"a\\\"b\\\\c\\n\""}}},
      {"update_check",
       nullptr,
       "failed",
       {{"currentVersion", "0.7.4"},
        {"error",
         "not implemented in this build — no auto-update channel exists yet; see deploy/DOWNLOAD.md for the current "
         "release."}}},
      {"restart_processing",
       Json::object(),
       "failed",
       {{"error",
         "not implemented in this build — there is no in-process restart; restart the service (see "
         "deploy/install-*.sh) if it is stuck."}}},
      {"models", nullptr, "failed", {{"error", "models needs params.op; op \"ops\" lists them"}}},
      {"models", {{"op", 3}}, "failed", {{"error", "models needs params.op; op \"ops\" lists them"}}},
      {"models",
       {{"op", "Models.list"}},
       "failed",
       {{"code", "not_found"}, {"error", "no operation Models.list; see `quillfen models op ops`"}}},
      {"retry_job", "e1", "failed", {{"error", "retry_job needs params.episodeId"}}},
      {"queue_episode", {{"episodeId", 9}}, "failed", {{"error", "queue_episode needs params.episodeId"}}},
      {"queue_episode", Json::array({"e1"}), "failed", {{"error", "queue_episode needs params.episodeId"}}},
  };
  for (const auto& c : cases) {
    auto out = f.run(c.kind, c.params);
    EXPECT_EQ(out.status, c.status) << c.kind;
    EXPECT_EQ(out.result, c.result) << c.kind;
  }
  // None of them touched the spool.
  EXPECT_TRUE(f.rows("SELECT id FROM jobs").empty());
}

TEST(CompanionCommands, DoctorAndModels) {
  Fixture f;
  auto doctor = f.run("doctor");
  EXPECT_EQ(doctor.status, "done");
  // Indexing a non-const JSON object with a missing key inserts null, so a missing "checks" fails
  // here and ends the test before the loop.
  ASSERT_TRUE(doctor.result["checks"].is_array());
  ASSERT_FALSE(doctor.result["checks"].empty());
  for (const auto& c : doctor.result["checks"]) {
    EXPECT_TRUE(c.contains("name") && c.contains("status") && c.contains("message")) << c.dump();
  }

  // The inner `params` is a string on purpose: "ops" must answer even when it is not an object.
  auto ops = f.run("models", {{"op", "ops"}, {"params", "ignored"}});
  EXPECT_EQ(ops.status, "done");
  // Pins the size of the operation list, so adding or removing an operation means changing this
  // number.
  EXPECT_EQ(ops.result["ops"].size(), 22u);

  const std::filesystem::path models = f.state.data_dir() / "models";
  // Both variables point into the test's own data directory, so the operations below work there
  // and not on the models of the machine running the test.
  test::ScopedEnv env({{"ZADODIZEV_DATA_DIR", f.state.data_dir().string()},
                       {"ZADODIZEV_MODELS_DIR", models.string()}});
  auto shown = f.run("models", {{"op", "engine.show"}});
  EXPECT_EQ(shown.status, "done");
  EXPECT_EQ(shown.result.size(), 6u) << shown.result.dump();

  // What would make this computer read, run or fetch a file of the sender's
  // choosing runs only for callers on this computer.
  const std::string local = " works only on this computer: use `quillfen models op` or the dashboard";
  struct Case {
    Json params;
    std::string error;
  };
  const Case refused[] = {
      {{{"op", "stt.transcribe"}, {"params", {{"file", "/etc/hostname"}}}}, "stt.transcribe" + local},
      {{{"op", "stt.compare"}}, "stt.compare" + local},
      {{{"op", "models.add"}, {"params", {{"path", "/etc/hostname"}}}}, "models.add with path" + local},
      {{{"op", "models.add"}, {"params", {{"repo", "a/b"}, {"url", "https://x/m.gguf"}}}}, "models.add with url" + local},
  };
  // Results are compared whole, so no extra key may appear. For `models.add`, one local parameter
  // is enough to refuse: the last case also names a repo, yet fails because of its url.
  for (const auto& c : refused) {
    auto out = f.run("models", c.params);
    EXPECT_EQ(out.status, "failed") << c.params.dump();
    EXPECT_EQ(out.result, (Json{{"code", "unsupported"}, {"error", c.error}})) << c.params.dump();
  }
  // The refused adds must stop before writing anything.
  EXPECT_FALSE(std::filesystem::exists(models / "byom.json"));
  // A repository file is the phone's to add: here the hub cannot be reached.
  env.set("ZADODIZEV_HF_ENDPOINT", "http://127.0.0.1:9");
  // The blank url counts as not given. Otherwise this would end as "unsupported" like the url case
  // above, and never get as far as the hub.
  auto hub = f.run("models", {{"op", "models.add"}, {"params", {{"repo", "a/b"}, {"file", "m.gguf"}, {"url", " "}}}});
  EXPECT_EQ(hub.result["code"], "unavailable") << hub.result.dump();

  // Removing a model waits for the running transcription; idle it reaches
  // the operation itself.
  auto remove = [&] { return f.run("models", {{"op", "models.remove"}, {"params", {{"id", "base"}}}}); };
  EXPECT_EQ(remove().result["code"], "not_found");
  auto id = f.state->spool.with([](Spool& s) { return spool::enqueue(s, "e-working", "t"); });
  // Writing the state by SQL imitates a running transcription without starting one.
  f.sql("UPDATE jobs SET state='working' WHERE id=" + std::to_string(id));
  auto busy = remove();
  EXPECT_EQ(busy.status, "failed");
  // The model "base" is still absent, so "busy" in place of "not_found" shows that the check for a
  // working job comes before the lookup.
  EXPECT_EQ(busy.result["code"], "busy");
  EXPECT_TRUE(busy.result["error"].is_string());
}

TEST(CompanionCommands, QueueEpisode) {
  Fixture f;
  auto queued = f.run("queue_episode", {{"episodeId", "e9"}});
  EXPECT_EQ(queued.status, "done");
  ASSERT_TRUE(queued.result["jobId"].is_number_integer());
  // The expected `jobId` is taken from the answer itself, so this line pins the set of keys and
  // the episode id; the line above has already checked the number's type.
  EXPECT_EQ(queued.result, (Json{{"episodeId", "e9"}, {"jobId", queued.result["jobId"]}}));
  // Without a title the episode id takes its place, hence "e9" in the first column.
  EXPECT_EQ(f.rows("SELECT title, priority, why_queued FROM jobs WHERE episode_id='e9'"),
            std::vector<std::string>{"e9|5000000|Explicit MCP request"});

  auto titled = f.run("queue_episode", {{"episodeId", "e10"}, {"title", "Ten"}, {"language", "de"}});
  EXPECT_EQ(titled.status, "done");
  EXPECT_EQ(f.rows("SELECT title FROM jobs WHERE episode_id='e10'"), std::vector<std::string>{"Ten"});

  // Already processed on the account: nothing queued.
  auto seen = f.run("queue_episode", {{"episodeId", "seen-1"}});
  EXPECT_EQ(seen.status, "done");
  EXPECT_EQ(seen.result, (Json{{"alreadyProcessed", true}, {"episodeId", "seen-1"}}));
  EXPECT_TRUE(f.rows("SELECT id FROM jobs WHERE episode_id='seen-1'").empty());

  // With "explicit" third of five, the explicit tier tops at 3,000,000.
  auto policy = priority::default_policy();
  // The e9 row got 5,000,000 under the default policy. Here "explicit" sits at index 2, which
  // gives (5 - 2) * 1,000,000 = 3,000,000.
  policy.order = {"upNext", "backfill", "explicit", "newDownloads", "ruleOrPlaylistDownloads"};
  // Saved after the state was built and had already queued jobs, so the next command has to pick
  // up the new order without a restart.
  priority::save_policy(f.state.data_dir(), policy);
  EXPECT_EQ(f.run("queue_episode", {{"episodeId", "e11"}}).status, "done");
  EXPECT_EQ(f.rows("SELECT priority FROM jobs WHERE episode_id='e11'"), std::vector<std::string>{"3000000"});
}

// The account is asked about the episode before anything is enqueued. If it cannot answer, the
// command fails and does not queue on the chance that the episode is new.
TEST(CompanionCommands, QueueEpisodeUnreachableAccountQueuesNothing) {
  test::TestStateOptions o;
  o.account_api_base = "http://127.0.0.1:9";
  test::TestState state(o);
  auto out = dispatch_command(*state, RemoteCommand{"c", "queue_episode", {{"episodeId", "e1"}}});
  EXPECT_EQ(out.status, "failed");
  ASSERT_TRUE(out.result["error"].is_string());
  EXPECT_FALSE(out.result["error"].get<std::string>().empty());
  EXPECT_EQ(state->spool.with([](Spool& s) { return test::query_int(s.db(), "SELECT count(*) FROM jobs"); }), 0);
}

TEST(CompanionCommands, RetryJob) {
  Fixture f;
  auto failed_id = f.state->spool.with([](Spool& s) { return spool::enqueue(s, "e-failed", "F"); });
  f.sql("UPDATE jobs SET state='failed', error='boom' WHERE id=" + std::to_string(failed_id));
  auto done_id = f.state->spool.with([](Spool& s) { return spool::enqueue(s, "e-done", "D"); });
  f.sql("UPDATE jobs SET state='done' WHERE id=" + std::to_string(done_id));

  auto retried = f.run("retry_job", {{"episodeId", "e-failed"}});
  EXPECT_EQ(retried.status, "done");
  // The answer carries the original id: the failed row itself goes back to "queued", and no second
  // job is made for the episode.
  EXPECT_EQ(retried.result, (Json{{"episodeId", "e-failed"}, {"jobId", failed_id}}));
  EXPECT_EQ(f.rows("SELECT state FROM jobs WHERE id=" + std::to_string(failed_id)), std::vector<std::string>{"queued"});

  // A done job is not requeued as a failure; the answer is what enqueue gives.
  auto again = f.run("retry_job", {{"episodeId", "e-done"}});
  EXPECT_EQ(again.status, "done");
  // This enqueue runs after the retry, so the comparison relies on a repeated enqueue of the same
  // episode giving the same id.
  auto expected = f.state->spool.with([](Spool& s) { return spool::enqueue(s, "e-done", "D"); });
  EXPECT_EQ(again.result["jobId"], expected);

  // A title that is not a string is ignored and the job is still queued. The title column stays
  // empty, unlike `queue_episode`, which falls back to the episode id.
  auto fresh = f.run("retry_job", {{"episodeId", "e-new"}, {"title", 5}});
  EXPECT_EQ(fresh.status, "done");
  EXPECT_EQ(f.rows("SELECT title, state FROM jobs WHERE episode_id='e-new'"), std::vector<std::string>{"|queued"});
}

// Only a whole string of digits with at most one leading plus, and a value above zero, is
// accepted; anything else gives 30 seconds. 18446744073709551616 is 2^64, one past the largest
// 64-bit value, so it must fall back and not wrap round to 0.
TEST(CompanionCommands, PollInterval) {
  using companion_commands::poll_interval_from;
  struct Case {
    std::optional<std::string> value;
    std::chrono::seconds expected;
  } cases[] = {
      {std::nullopt, 30s}, {"", 30s},   {"0", 30s},    {"abc", 30s}, {"-5", 30s},  {" 10", 30s},
      {"1.5", 30s},        {"+", 30s},  {"++1", 30s},  {"10 ", 30s}, {"+10", 10s}, {"10", 10s},
      {"007", 7s},         {"18446744073709551616", 30s},
  };
  for (const auto& c : cases) EXPECT_EQ(poll_interval_from(c.value), c.expected) << c.value.value_or("(unset)");

  test::ScopedEnv env;
  env.set("ZADODIZEV_COMMAND_POLL_INTERVAL", "12");
  EXPECT_EQ(companion_commands::poll_interval(), 12s);
}

// Four commands arrive but three are run and reported: the one whose id is ".." is dropped, since
// as a path segment it would mean the parent. The unknown keys "extra" and "more" do no harm.
TEST(CompanionCommands, TickRunsEachCommandAndReportsIt) {
  Fixture f;
  f.account.queue({{200, R"({"commands":[{"id":"c1","kind":"Doctor"},)"
                         R"({"id":"c2","kind":"queue_episode","params":{"episodeId":"e9"}},)"
                         R"({"id":"a/b","kind":"nope","extra":1},)"
                         R"({"id":"..","kind":"queue_episode","params":{"episodeId":"dots"}}],"more":true})"}});
  LogCapture logs;
  f.tick();

  auto reports = f.account.reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].first, "/v1/companions/commands/c1/result");
  // Parsed JSON compares equal whatever the key order, so the order is checked separately on the
  // raw body below.
  EXPECT_EQ(reports[0].second, Json::parse(R"({"result":{"error":"unknown command kind \"Doctor\""},"status":"failed"})"));
  EXPECT_EQ(reports[1].first, "/v1/companions/commands/c2/result");
  EXPECT_EQ(reports[1].second["status"], "done");
  EXPECT_EQ(reports[1].second["result"]["episodeId"], "e9");
  EXPECT_TRUE(reports[1].second["result"]["jobId"].is_number_integer());
  // The id travels as one path segment.
  {
    // The server's thread appends to `targets`, so reading it needs the same lock.
    std::lock_guard lock(f.account.mutex);
    EXPECT_EQ(f.account.targets.at(2), "/v1/companions/commands/a%2Fb/result");
  }

  // The report body is written with its keys in byte order.
  for (const auto& r : f.account.requests()) {
    if (r.method != "POST") continue;
    EXPECT_EQ(r.header("authorization"), "Bearer t");
    EXPECT_EQ(r.body.rfind("{\"result\":", 0), 0u) << r.body;
  }
  // The query has no filter, so it also proves that the episode "dots" was never queued.
  EXPECT_EQ(f.rows("SELECT title, priority, why_queued FROM jobs"),
            std::vector<std::string>{"e9|5000000|Explicit MCP request"});
  EXPECT_EQ(logs.count("running a remote command"), 3u);
}

TEST(CompanionCommands, BadPollRepliesRunNothing) {
  // The brackets balance, so the text is well-formed JSON; the poll must still reject it, and
  // survive 10,000 levels of nesting.
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  // A reply is accepted or rejected as a whole. In several cases c1 is valid on its own, yet it
  // must not run because its neighbour is broken.
  struct Case {
    std::string name;
    int status;
    std::string body;
  } cases[] = {
      {"not json", 200, "<html>"},
      {"kind a number", 200, R"({"commands":[{"id":"c1","kind":"doctor"},{"id":"c2","kind":7}]})"},
      {"one lacks kind", 200, R"({"commands":[{"id":"c1","kind":"doctor"},{"id":"c2"}]})"},
      {"nested arrays", 200, R"({"commands":)" + deep + "}"},
      {"duplicate key", 200, R"({"commands":[{"id":"c1","kind":"doctor","kind":"rescan"}]})"},
      {"commands an object", 200, R"({"commands":{"id":"c1","kind":"doctor"}})"},
      {"server error", 500, "oops"},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The broken reply, then a good one: the next tick still works.
    f.account.queue({{c.status, c.body},
                     {200, R"({"commands":[{"id":"ok","kind":"queue_episode","params":"text"}]})"}});
    LogCapture logs;
    std::atomic<int> ticks = 0;
    std::stop_source stop;
    // The poller asks the callback for its interval once per round, so the callback doubles as a
    // tick counter. Stopping on the second call lets both replies be handled, and 1 ms keeps the
    // wait short.
    companion_commands::run_command_poller(*f.state, stop.get_token(), [&] {
      if (++ticks == 2) stop.request_stop();
      return 1ms;
    });
    EXPECT_EQ(logs.count("command poll failed this tick"), 1u) << c.name << "\n" << logs.text;
    auto reports = f.account.reports();
    ASSERT_EQ(reports.size(), 1u) << c.name;
    EXPECT_EQ(reports[0].first, "/v1/companions/commands/ok/result") << c.name;
    // `params` that is no object reads as one without keys.
    EXPECT_EQ(reports[0].second,
              Json::parse(R"({"result":{"error":"queue_episode needs params.episodeId"},"status":"failed"})"));
  }
}

// An answer without "commands" is an ordinary empty poll: no report and not a single log line.
TEST(CompanionCommands, QuietReplies) {
  Fixture f;
  f.account.queue({{200, "{}"}});
  LogCapture logs;
  f.tick();
  EXPECT_TRUE(f.account.reports().empty());
  EXPECT_EQ(logs.text, "");
}

TEST(CompanionCommands, RefusalsWarnOncePerRun) {
  Fixture f;
  // The 404 continues the run begun by the first 403, so it adds no warning. The 200 ends that
  // run, and the next 403 warns again: two warnings for five refusals.
  f.account.queue({{403, ""}, {404, ""}, {403, ""}, {200, "{}"}, {403, ""}, {403, ""}});
  LogCapture logs;
  std::atomic<int> ticks = 0;
  std::stop_source stop;
  companion_commands::run_command_poller(*f.state, stop.get_token(), [&] {
    if (++ticks == 6) stop.request_stop();
    return 1ms;
  });
  // The first run of refusals, then the one after the answered poll.
  EXPECT_EQ(logs.count("command poll refused"), 2u) << logs.text;
  EXPECT_EQ(logs.count("403 Forbidden"), 2u) << logs.text;
  // A refusal is a category of its own and is not also logged as a failed tick.
  EXPECT_EQ(logs.count("command poll failed this tick"), 0u);
  int polls = 0;
  // The comparison adds 1 for a poll and 0 for any other request.
  for (const auto& r : f.account.requests()) polls += r.path == "/v1/companions/commands";
  EXPECT_EQ(polls, 6);
}

TEST(CompanionCommands, FailedReportsAreLoggedAndTheNextCommandRuns) {
  Fixture f;
  f.account.queue({{200, R"({"commands":[{"id":"report500","kind":"x"},{"id":"report404","kind":"y"},)"
                         R"({"id":"last","kind":"z"}]})"}});
  LogCapture logs;
  f.tick();
  EXPECT_EQ(f.account.reports().size(), 3u);
  // All three reports were sent, but only the 500 is logged as a failure; a 404 answer to a report
  // does not count as one.
  EXPECT_EQ(logs.count("could not report a command's result"), 1u) << logs.text;
  EXPECT_NE(logs.text.find("report500"), std::string::npos);
  EXPECT_EQ(logs.count("500 Internal Server Error"), 1u) << logs.text;
}

// `poll_once` lets the error out to its caller; it is the poller loop that turns such errors into
// a log line. The base ends in a slash here, and the message must still name the plain path.
TEST(CompanionCommands, UnreachableAccountFailsTheTick) {
  test::TestStateOptions o;
  o.account_api_base = "http://127.0.0.1:9/";
  test::TestState state(o);
  bool refused = false;
  try {
    companion_commands::poll_once(*state, refused);
    // `FAIL` records the failure and returns without throwing, so the catch below does not swallow
    // it.
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.top(), "GET /v1/companions/commands");
    // The request line is only the outermost message; at least one underlying cause must be kept
    // beneath it.
    EXPECT_GE(e.chain().size(), 2u);
  }
}
