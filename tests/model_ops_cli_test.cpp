// `quillfen models op`: the parameter texts, finding a daemon by its
// dashboard page, the forwarded request and the reading of its answer, and
// the command as the owner runs it, against stand-in daemons and a served
// one.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "main_models.h"
#include "model_choice.h"
#include "model_registry.h"
#include "platform/crypto.h"
#include "model_control.h"
#include "platform/process.h"
#include "support/daemon.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
namespace mc = model_control;
using Json = nlohmann::json;

// Code and message are compared together, so a table of cases can state a complete refusal as one
// value.
struct Failure {
  std::string code;
  std::string message;
  bool operator==(const Failure&) const = default;
};
// Lets googletest print a failed comparison as "busy: m" and not as raw bytes.
std::ostream& operator<<(std::ostream& os, const Failure& f) { return os << f.code << ": " << f.message; }

// Runs the call and turns its OpError into a value that can be compared. Other exceptions pass
// through and fail the test. Success gives an empty code with the message "succeeded", which
// matches none of the expected refusals, so a call that should have failed is noticed.
template <class F>
Failure failure_of(F&& f) {
  try {
    f();
  } catch (const mc::OpError& e) {
    return {e.code(), e.message()};
  }
  return {"", "succeeded"};
}

// A daemon stand-in: its page carries `page`, and every operation POST is
// answered with the status and body the test sets.
struct FakeDaemon {
  // Set while the stand-in serves (the command runs in another process),
  // and read by its handlers.
  test::Locked<std::string> page{R"(<!doctype html><html lang="en" data-csrf="tok"><body></body></html>)"};
  // With the defaults of 200 and an empty object an operation succeeds, so a test sets these two
  // just for the answers it cares about.
  test::Locked<int> status{200};
  test::Locked<std::string> body{"{}"};
  test::StandIn peer;
  FakeDaemon() {
    peer.get("/", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(page.get(), "text/html");
    });
    peer.post(".*", [this](const httplib::Request&, httplib::Response& res) {
      res.status = status.get();
      res.set_content(body.get(), "application/json");
    });
    peer.start();
  }
  std::string listen() const { return "127.0.0.1:" + std::to_string(peer.port()); }
  // Leaves out the GET that fetched the page and keeps the order of arrival, so back() is the
  // latest operation sent. It must not be called on an empty list.
  std::vector<test::Recorded> posts() const {
    std::vector<test::Recorded> out;
    for (auto& r : peer.requests())
      if (r.method == "POST") out.push_back(r);
    return out;
  }
};

// A text is split at its first equals sign, so "model=a=b" gives the value "a=b". White space
// around the key is dropped, the ideographic and no-break spaces included.
TEST(ModelOpParams, TextsBecomeOneObject) {
  struct Case {
    std::vector<std::string> texts;
    Json want;
  } cases[] = {
      {{}, Json::object()},
      {{"id=ggml-base"}, {{"id", "ggml-base"}}},
      {{"enabled=true", "size=10", "n=null"}, {{"enabled", true}, {"n", nullptr}, {"size", 10}}},
      {{"a=1", "a=2"}, {{"a", 2}}},
      {{"model=a=b"}, {{"model", "a=b"}}},
      {{" id =x"}, {{"id", "x"}}},
      {{"\u3000id\u00a0=x"}, {{"id", "x"}}},
      {{"language=\"fr\""}, {{"language", "\"fr\""}}},
      {{"list=[1, \"a\"]", "o= {\"k\":1} "}, {{"list", {1, "a"}}, {"o", {{"k", 1}}}}},
      {{"=v", "e="}, {{"", "v"}, {"e", ""}}},
      {{"t= x "}, {{"t", " x "}}},
  };
  // A value that reads as JSON keeps its type, so size=10 is a number and n=null a null. Text is
  // the exception: a quoted "fr" keeps its quotes, and a value that is not JSON, such as " x ",
  // keeps its spaces. Of two equal keys the later one wins.
  for (const auto& c : cases) EXPECT_EQ(main::parse_op_params(c.texts), c.want) << c.want;
  // One bad text fails the whole call, even between two good ones, and the message names the text
  // at fault.
  EXPECT_EQ(failure_of([] { main::parse_op_params({"a=1", "catalog", "b=2"}); }),
            (Failure{"invalid_params", "catalog is not key=value"}));
}

TEST(DaemonLink, ReadsTheTokenOfALoopbackDaemonsPage) {
  FakeDaemon daemon;
  struct Case {
    std::string page;
    std::optional<std::string> token;
  } cases[] = {
      {R"(<html data-csrf="tok">)", "tok"},
      {R"(<p data-csrf="a1">x</p><html data-csrf="b2">)", "a1"},
      {R"(<html data-csrf="open-ended)", "open-ended"},
      {R"(<html data-csrf="">)", std::nullopt},
      {R"(<html data-csrf="{{CSRF_TOKEN}}">)", std::nullopt},
      {R"(<html data-csrf='tok'>)", std::nullopt},
      {"no page here", std::nullopt},
  };
  // The token is what follows the first data-csrf=" on the page, whichever tag carries it, up to
  // the next quote or the end of the page. An empty token, the unfilled placeholder and single
  // quotes give no link at all, so the caller does not take such a page for a usable daemon.
  for (const auto& c : cases) {
    daemon.page.set(c.page);
    auto link = mc::fetch_csrf_token(daemon.listen());
    ASSERT_EQ(link.has_value(), c.token.has_value()) << c.page;
    if (!link) continue;
    EXPECT_EQ(link->csrf_token, *c.token);
    EXPECT_EQ(link->base_url, "http://" + daemon.listen());
  }
  const auto asked = daemon.peer.requests().size();
  EXPECT_FALSE(mc::fetch_csrf_token("0.0.0.0:" + std::to_string(daemon.peer.port())));
  EXPECT_EQ(daemon.peer.requests().size(), asked);
  EXPECT_EQ(daemon.peer.requests().front().header("user-agent"), "");
  // A port where nobody listens gives an empty result and no exception.
  EXPECT_FALSE(mc::fetch_csrf_token("127.0.0.1:" + std::to_string(test::free_port())));
}

TEST(DaemonLink, ReadsTheDaemonsAnswerOrItsRefusal) {
  FakeDaemon daemon;
  auto link = mc::fetch_csrf_token(daemon.listen());
  ASSERT_TRUE(link);
  // The code comes from the body and not from the HTTP status. A code outside the known ones, such
  // as "BUSY", becomes "failed" but keeps its message. A message that is not a text is replaced by
  // the general sentence while the code stays. A body without an error object, like the answer to
  // a wrong token, becomes "failed" with that sentence.
  struct Case {
    int status;
    std::string body;
    Failure want;
  } cases[] = {
      {409, R"({"error":{"code":"busy","message":"m"}})", {"busy", "m"}},
      {404, R"({"error":{"code":"not_found","message":"no operation x"}})", {"not_found", "no operation x"}},
      {503, R"({"error":{"code":"unavailable","message":""}})", {"unavailable", ""}},
      {400, R"({"error":{"code":"invalid_params","message":"bad"}})", {"invalid_params", "bad"}},
      {400, R"({"error":{"code":"unsupported","message":"no"}})", {"unsupported", "no"}},
      {500, R"({"error":{"code":"failed","message":"broke"}})", {"failed", "broke"}},
      {500, R"({"error":{"code":"BUSY","message":"odd"}})", {"failed", "odd"}},
      {403, R"({"error":"csrf","detail":"missing or wrong X-Tavro-CSRF header"})",
       {"failed", "the daemon refused the request"}},
      {409, R"({"error":{"code":"busy","message":3}})", {"busy", "the daemon refused the request"}},
      {400, R"([1])", {"failed", "the daemon refused the request"}},
  };
  for (const auto& c : cases) {
    daemon.status.set(c.status);
    daemon.body.set(c.body);
    EXPECT_EQ(failure_of([&] { mc::daemon_op_request(*link, "models.remove", Json{{"id", "x"}}); }), c.want)
        << c.body;
  }
  // A success status does not help a body that cannot be read. Only the code is compared, since
  // the message is not fixed here.
  daemon.status.set(200);
  daemon.body.set("not json");
  EXPECT_EQ(failure_of([&] { mc::daemon_op_request(*link, "engine.show", Json::object()); }).code, "failed");
  daemon.body.set(R"({"engine":"auto"})");
  EXPECT_EQ(mc::daemon_op_request(*link, "engine.show", Json::object()), (Json{{"engine", "auto"}}));

  // The newest request is the engine.show above. It must carry the token read from the page, and
  // neither of the two headers by which a browser tells where a request came from.
  const auto sent = daemon.posts().back();
  EXPECT_EQ(sent.target, "/api/models/ops/engine.show");
  EXPECT_EQ(sent.header("x-tavro-csrf"), "tok");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.header("origin"), "");
  EXPECT_EQ(sent.header("sec-fetch-site"), "");
  // Without parameters the body is still an object, not an empty text.
  EXPECT_EQ(Json::parse(sent.body), Json::object());
}

TEST(DaemonLink, NamesStayOneSegmentAndAVanishedDaemonIsUnavailable) {
  FakeDaemon daemon;
  auto link = mc::fetch_csrf_token(daemon.listen());
  ASSERT_TRUE(link);
  // The name is escaped so that it cannot add a segment or begin a query. A segment of one or two
  // dots has its dots escaped too, as URL handling would otherwise resolve it and change the path.
  // In "../x" escaping the slash is enough, because "..%2Fx" is no longer a dot segment.
  for (auto [op, target] : std::vector<std::pair<std::string, std::string>>{
           {"../x", "/api/models/ops/..%2Fx"},
           {"..", "/api/models/ops/%2E%2E"},
           {".", "/api/models/ops/%2E"},
           {"a b?c", "/api/models/ops/a%20b%3Fc"},
       }) {
    mc::daemon_op_request(*link, op, Json::object());
    EXPECT_EQ(daemon.posts().back().target, target) << op;
  }
  daemon.peer.stop();
  auto gone = failure_of([&] { mc::daemon_op_request(*link, "engine.show", Json::object()); });
  EXPECT_EQ(gone.code, "unavailable");
  EXPECT_TRUE(gone.message.starts_with("the Tavro daemon stopped answering: ")) << gone.message;
}

// ---------------------------------------------------------------- the command

struct Ran {
  // Stays -1 when the process gave no exit code, so that case cannot be mistaken for one of the
  // command's own codes from 0 to 3.
  int status = -1;
  std::string out, err;
};

// Runs the built program as a separate process, with data, models and working folders below one
// temporary directory per test. What a command leaves there can then be read from the test.
class ModelOpCommand : public ::testing::Test {
 protected:
  // The working folder must exist before a process can be started in it.
  ModelOpCommand() { fs::create_directories(tmp / "work"); }
  Ran run(const std::vector<std::string>& args) {
    process::Options o;
    o.program = QUILLFEN_BINARY;
    o.args = args;
    o.cwd = tmp / "work";
    o.env = {{"ZADODIZEV_DATA_DIR", (tmp / "data").string()},
             {"ZADODIZEV_MODELS_DIR", (tmp / "models").string()},
             {"ZADODIZEV_HF_ENDPOINT", "http://127.0.0.1:9"},
             {"ZADODIZEV_CATALOG_URL", "http://127.0.0.1:9/catalog.json"},
             {"ZADODIZEV_WHISPER_CLI", (tmp / "absent" / "whisper-cli").string()},
             {"ZADODIZEV_TRANSCRIBE_CLI", (tmp / "absent" / "quillfen-transcribe").string()}};
    o.timeout = std::chrono::seconds(60);
    auto r = process::run(o);
    return {r.exit_code.value_or(-1), r.out, r.err};
  }
  test::TempDir tmp;
};

// With --json the refusal is one line on standard output, without it a line on standard error and
// nothing on standard output. The exit code is 2 in both forms.
TEST_F(ModelOpCommand, AParameterWithoutEqualsFailsBeforeAnyConnection) {
  FakeDaemon daemon;
  auto compact = run({"--listen", daemon.listen(), "models", "--json", "op", "catalog.list", "x"});
  EXPECT_EQ(compact.status, 2);
  EXPECT_EQ(compact.out, "{\"error\":{\"code\":\"invalid_params\",\"message\":\"x is not key=value\"}}\n");
  auto plain = run({"--listen", daemon.listen(), "models", "op", "catalog.list", "x"});
  EXPECT_EQ(plain.status, 2);
  EXPECT_EQ(plain.out, "");
  EXPECT_NE(plain.err.find("error: x is not key=value\n"), std::string::npos) << plain.err;
  // Not even the page was asked for, so the parameters are checked before the search for a daemon
  // begins.
  EXPECT_TRUE(daemon.peer.requests().empty());
}

TEST_F(ModelOpCommand, ForwardsToTheDaemonAndExitsByItsCode) {
  FakeDaemon daemon;
  struct Case {
    int status;
    std::string body;
    int exit;
    std::string err;
  } cases[] = {
      {409, R"({"error":{"code":"busy","message":"m"}})", 3, "error: m\n"},
      {403, R"({"error":"csrf","detail":"cross-origin request"})", 1, "error: the daemon refused the request\n"},
      {404, R"({"error":{"code":"not_found","message":"no operation nope"}})", 2, "error: no operation nope\n"},
  };
  // The exit code follows the code in the answer: busy gives 3, not_found gives 2, and the token
  // refusal, which has no code of its own, counts as failed and gives 1.
  for (const auto& c : cases) {
    daemon.status.set(c.status);
    daemon.body.set(c.body);
    auto r = run({"--listen", daemon.listen(), "models", "op", "models.remove", "id=x"});
    EXPECT_EQ(r.status, c.exit) << c.body;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  EXPECT_EQ(daemon.posts().back().header("x-tavro-csrf"), "tok");

  daemon.status.set(200);
  daemon.body.set("not json");
  // An unreadable answer counts as failed although its status is 200, hence exit code 1.
  EXPECT_EQ(run({"--listen", daemon.listen(), "models", "op", "engine.show"}).status, 1);

  // The keys are sent as b and then a but printed as a and then b, so the output shows the parsed
  // answer and not the bytes received. Without --json it is indented by two spaces, with it one
  // line.
  daemon.body.set(R"({"b":[1],"a":"x"})");
  auto pretty = run({"--listen", daemon.listen(), "models", "op", "stt.transcribe", "file=ep.mp3", "reference=/r.txt"});
  EXPECT_EQ(pretty.status, 0) << pretty.err;
  EXPECT_EQ(pretty.out, "{\n  \"a\": \"x\",\n  \"b\": [\n    1\n  ]\n}\n");
  // A relative path is the caller's file, wherever the daemon runs.
  const Json sent = Json::parse(daemon.posts().back().body);
  // The file ep.mp3 does not exist, and fs::canonical fails on a missing path, so the folder is
  // resolved and the name appended. The absolute /r.txt must arrive unchanged.
  EXPECT_EQ(sent, (Json{{"file", (fs::canonical(tmp / "work") / "ep.mp3").string()}, {"reference", "/r.txt"}}));
  auto compact = run({"--listen", daemon.listen(), "models", "--json", "op", "engine.show"});
  EXPECT_EQ(compact.out, "{\"a\":\"x\",\"b\":[1]}\n");
}

TEST_F(ModelOpCommand, RunsInThisProcessWhenNoLoopbackDaemonAnswers) {
  FakeDaemon daemon;
  const auto before = daemon.peer.requests().size();
  auto off_loopback = run({"--listen", "0.0.0.0:" + std::to_string(daemon.peer.port()), "models", "--json", "op",
                           "engine.set", "engine=whisper"});
  EXPECT_EQ(off_loopback.status, 0) << off_loopback.err;
  EXPECT_EQ(daemon.peer.requests().size(), before);
  EXPECT_EQ(Json::parse(std::ifstream(tmp / "data" / "settings.json"))["backend"], "whisper");

  // Here the page is fetched but holds no usable token, so no operation is posted and the refusal
  // of the unknown name comes from the command's own process.
  daemon.page.set(R"(<html data-csrf="{{CSRF_TOKEN}}">)");
  auto unfilled = run({"--listen", daemon.listen(), "models", "op", "nope"});
  EXPECT_EQ(unfilled.status, 2);
  EXPECT_NE(unfilled.err.find("error: no operation nope; see `quillfen models op ops`\n"), std::string::npos)
      << unfilled.err;
  EXPECT_TRUE(daemon.posts().empty());

  // With no listener at all the operation also runs in the command's process. The capital letter
  // in the id is deliberate input: ids are matched by case, so this is not_found with exit code 2
  // and no download begins.
  auto nobody = run({"--listen", "127.0.0.1:" + std::to_string(test::free_port()), "models", "--json", "op",
                     "models.download", "id=Parakeet"});
  EXPECT_EQ(nobody.status, 2);
  EXPECT_EQ(Json::parse(nobody.out)["error"]["code"], "not_found") << nobody.out;
}

// An own model of one 4 MB file on a hub stand-in that sends it at about
// 2 MB/s, and the command that downloads it in its own process.
class InProcessDownload : public ModelOpCommand {
 protected:
  // The content follows a pattern that repeats after 251 bytes. A piece of 262144 bytes is no
  // multiple of that, so neighbouring pieces differ and a piece written to the wrong place would
  // change the hash.
  InProcessDownload() {
    std::string bytes(4u << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
    body = bytes;
    hub.get(R"(/owner/repo/resolve/.*)", [this](const httplib::Request&, httplib::Response& res) {
      // The provider is called again for each further piece until the stated size is sent. 4 MB in
      // pieces of 256 KB makes 16 calls of 125 ms, so about two seconds, long enough for progress
      // to be seen. Returning true keeps the transfer going.
      res.set_content_provider(body.size(), "application/octet-stream",
                               [this](size_t off, size_t len, httplib::DataSink& sink) {
                                 const size_t piece = std::min<size_t>(len, 256u << 10);
                                 std::this_thread::sleep_for(std::chrono::milliseconds(125));
                                 sink.write(body.data() + off, piece);
                                 return true;
                               });
    });
    hub.start();
  }
  // Writes the store before the command starts, because the command reads it from the models
  // folder in another process. The size is the true one in both tests, so the hash handed in
  // decides whether the finished file is accepted.
  void own_model(const std::string& sha256) {
    model_registry::ModelEntry m;
    m.id = "byom-x";
    m.title = "x (your own)";
    m.runtime = "whisper.cpp";
    m.format = "ggml";
    m.license = "unknown (supplied by the user)";
    m.languages = {"*"};
    m.platforms = {"*"};
    m.status = "available";
    m.files = {{"ggml-x.bin", "owner/repo", std::string(40, 'c'), sha256, body.size()}};
    m.unverified = true;
    model_choice::save_own_models(tmp / "models", model_registry::ByomStore{{m}});
  }
  // A free port is given as the address so that no daemon is found and the download runs in the
  // command's own process. The --json flag belongs between "models" and "op".
  Ran download(bool json) {
    std::vector<std::string> args{"--listen", "127.0.0.1:" + std::to_string(test::free_port()), "models"};
    if (json) args.push_back("--json");
    args.insert(args.end(), {"op", "models.download", "id=byom-x"});
    return run_with({{"ZADODIZEV_HF_ENDPOINT", hub.url()}}, args);
  }
  // Unlike run, this sets no working folder and allows 120 seconds, since it waits for a transfer.
  // The extra variables are applied last and replace a default of the same name.
  Ran run_with(const std::map<std::string, std::string>& extra, const std::vector<std::string>& args) {
    process::Options o;
    o.program = QUILLFEN_BINARY;
    o.args = args;
    o.env = {{"ZADODIZEV_DATA_DIR", (tmp / "data").string()},
             {"ZADODIZEV_MODELS_DIR", (tmp / "models").string()},
             {"ZADODIZEV_CATALOG_URL", "http://127.0.0.1:9/catalog.json"}};
    for (const auto& [k, v] : extra) o.env[k] = v;
    o.timeout = std::chrono::seconds(120);
    auto r = process::run(o);
    return {r.exit_code.value_or(-1), r.out, r.err};
  }
  // Declared before the hub because members are destroyed in reverse order: the hub, whose
  // handlers read these bytes, goes first.
  std::string body;
  test::StandIn hub;
};

TEST_F(InProcessDownload, WaitsShowingEachNewProgressLine) {
  // The real hash of the served bytes, so the download passes its check.
  own_model(crypto::sha256_hex(body));
  auto r = download(false);
  ASSERT_EQ(r.status, 0) << r.err;
  // The result is printed after the transfer has ended, so it says "downloaded" and no longer
  // names a running download.
  EXPECT_EQ(r.out, "{\n  \"download\": null,\n  \"downloaded\": true,\n  \"id\": \"byom-x\"\n}\n");
  std::vector<std::string> lines;
  std::istringstream err(r.err);
  for (std::string line; std::getline(err, line);)
    if (line.starts_with("byom-x: ")) lines.push_back(line);
  ASSERT_FALSE(lines.empty()) << r.err;
  // How many lines appear depends on timing, so no number is expected. What must hold is that a
  // line has the agreed form and differs from the one before it, as an unchanged percentage is not
  // printed again.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with("byom-x: downloading ") && lines[i].ends_with("%")) << lines[i];
    if (i > 0) {
      EXPECT_NE(lines[i], lines[i - 1]);
    }
  }
  EXPECT_EQ(fs::file_size(tmp / "models" / "ggml-x.bin"), body.size());

  // With the file gone the second run has something to fetch. It must be silent about progress,
  // because --json is meant for programs.
  fs::remove(tmp / "models" / "ggml-x.bin");
  auto quiet = download(true);
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "{\"download\":null,\"downloaded\":true,\"id\":\"byom-x\"}\n");
  EXPECT_EQ(quiet.err.find("byom-x: "), std::string::npos) << quiet.err;
}

TEST_F(InProcessDownload, ADamagedDownloadIsUnavailable) {
  // Sixty-four times "a" has the length of a SHA-256 in hex but is not the hash of the served
  // bytes. The transfer itself succeeds and the check afterwards fails, which gives exit code 3
  // and leaves no file under the model's name.
  own_model(std::string(64, 'a'));
  auto r = download(false);
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("error: The download was damaged and was discarded. Try again.\n"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(tmp / "models" / "ggml-x.bin"));
}

TEST_F(ModelOpCommand, TrialsReadTheCallersFiles) {
  // The address is not a loopback one, so no daemon is asked and the command looks at the file
  // itself. A folder is refused before decoding is tried.
  auto folder = run({"--listen", "0.0.0.0:1", "models", "op", "stt.transcribe", "file=/tmp"});
  EXPECT_EQ(folder.status, 2);
  EXPECT_NE(folder.err.find("error: /tmp is not a file\n"), std::string::npos) << folder.err;
  test::write_file(tmp / "work" / "notes.txt", "words, not audio\n");
  auto text = run({"--listen", "0.0.0.0:1", "models", "op", "stt.transcribe", "file=notes.txt"});
  EXPECT_EQ(text.status, 2);
  // The relative name was resolved against the working folder, so the message shows the full path.
  // The reason after the colon comes from the decoding and is left open.
  EXPECT_NE(text.err.find("error: decoding " + (fs::canonical(tmp / "work") / "notes.txt").string() + ": "),
            std::string::npos)
      << text.err;
}

TEST(ServedModelOps, TheDaemonAnswersTheRoutesAndTheCommand) {
  test::TempDir tmp;
  const int port = test::free_port();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  const std::vector<std::string> env = {"ZADODIZEV_MODELS_DIR=" + (tmp / "models").string(),
                                        "ZADODIZEV_HF_ENDPOINT=http://127.0.0.1:9",
                                        "ZADODIZEV_CATALOG_URL=http://127.0.0.1:9/catalog.json",
                                        "QUILLFEN_DEVICE_TOKEN=t"};
  // The settings choose the engine (not --backend), so the command may change it.
  test::write_file(tmp / "data" / "settings.json", R"({"backend": "whisper-cli"})");
  test::Daemon d({"--device", "http://127.0.0.1:9", "--listen", listen, "serve"}, tmp / "data", env);
  // The address line is waited for before the first request, which could otherwise arrive before
  // the daemon listens.
  ASSERT_TRUE(d.wait_for_output(" dashboard address=")) << d.out() << d.err();
  httplib::Client client("127.0.0.1", port);
  auto ops = client.Get("/api/models/ops");
  // An httplib result is empty when no answer came, and reading through it would be invalid, so
  // the test has to stop here.
  ASSERT_TRUE(ops);
  EXPECT_EQ(Json::parse(ops->body)["ops"].size(), 22u);
  auto busy = client.Get("/api/busy");
  ASSERT_TRUE(busy);
  EXPECT_EQ(Json::parse(busy->body), (Json{{"busy", false}, {"downloading", Json::array()}, {"workingJobs", 0}}));

  process::Options o;
  o.program = QUILLFEN_BINARY;
  o.args = {"--listen", listen, "models", "--json", "op", "engine.set", "engine=whisper"};
  // Its own, empty data directory: only the daemon can change the engine
  // the daemon reports.
  o.env = {{"ZADODIZEV_DATA_DIR", (tmp / "elsewhere").string()}};
  o.timeout = std::chrono::seconds(60);
  auto r = process::run(o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto config = client.Get("/api/models/ops/engine.show");
  ASSERT_TRUE(config);
  EXPECT_EQ(Json::parse(config->body)["engine"], "whisper") << config->body;
  // No settings were written in the command's own directory, so the change did travel through the
  // daemon.
  EXPECT_FALSE(fs::exists(tmp / "elsewhere" / "settings.json"));
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0);
}

// A daemon served from the fixture's data directory and models folder, on a
// port other than the default, seeing the same programs as the commands.
class ServedDaemonOps : public ModelOpCommand {
 protected:
  // Called by the test and not by the constructor, so that a test can write settings.json first
  // and choose the options. The options go before "serve". The function returns void because the
  // ASSERT macros need that.
  void serve(const std::vector<std::string>& options) {
    port = test::free_port();
    listen = "127.0.0.1:" + std::to_string(port);
    std::vector<std::string> args = {"--device", "http://127.0.0.1:9", "--listen", listen};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("serve");
    daemon.emplace(args, tmp / "data",
                   std::vector<std::string>{"ZADODIZEV_MODELS_DIR=" + (tmp / "models").string(),
                                            "ZADODIZEV_WHISPER_CLI=" + (tmp / "absent" / "whisper-cli").string(),
                                            "ZADODIZEV_TRANSCRIBE_CLI=" +
                                                (tmp / "absent" / "quillfen-transcribe").string(),
                                            "QUILLFEN_DEVICE_TOKEN=t"});
    ASSERT_TRUE(daemon->wait_for_output(" dashboard address=" + listen)) << daemon->out() << daemon->err();
    client.emplace("127.0.0.1", port);
    auto page = client->Get("/");
    ASSERT_TRUE(page);
    // The 11 is the length of data-csrf=" with its quote, so the position is that of the token's
    // first character, and the token runs to the next quote.
    const auto at = page->body.find("data-csrf=\"") + 11;
    csrf = page->body.substr(at, page->body.find('"', at) - at);
  }
  // Asks the running daemon and not the settings file, since the two can differ when an option
  // decides the engine. A failed request gives a text that equals no engine, so the comparison
  // fails readably.
  std::string current_engine() {
    auto config = client->Get("/api/config");
    return config ? Json::parse(config->body)["backend"]["current"].get<std::string>() : "(no answer)";
  }
  httplib::Result patch_engine(const std::string& engine) {
    return client->Patch("/api/config", {{"x-tavro-csrf", csrf}}, Json{{"backend", engine}}.dump(),
                         "application/json");
  }
  std::string settings() { return test::read_file(tmp / "data" / "settings.json"); }
  // Waits for the process to end, so its hold on the data directory is gone when this returns and
  // a command may then act alone.
  void stop() {
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0) << daemon->err();
    daemon.reset();
  }

  int port = 0;
  std::string listen, csrf;
  // Both are empty until serve fills them, because the port and the options are not known when the
  // fixture is built.
  std::optional<test::Daemon> daemon;
  std::optional<httplib::Client> client;
};

TEST_F(ServedDaemonOps, TheBackendOptionDecidesAndEveryChangeSaysSo) {
  serve({"--backend", "whisper-cli"});
  // Read after the start, so that whatever the daemon writes on starting is not counted as a
  // change. The text is compared whole at the end.
  const std::string before = settings();
  auto page = patch_engine("whisper");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 409) << page->body;
  const std::string text = Json::parse(page->body)["error"].get<std::string>();
  EXPECT_NE(text.find("the option --backend whisper-cli"), std::string::npos) << text;
  // The command, told the address and finding it through the lock alike.
  for (bool given : {true, false}) {
    std::vector<std::string> args = {"models", "op", "engine.set", "engine=whisper"};
    // Without --listen the command has to find the daemon through the data directory they share,
    // and it must then report the page's refusal word for word.
    if (given) args.insert(args.begin(), {"--listen", listen});
    auto r = run(args);
    EXPECT_EQ(r.status, 2) << given << " " << r.out << r.err;
    EXPECT_NE(r.err.find("error: " + text + "\n"), std::string::npos) << given << r.err;
  }
  // Going back to the default is a change of engine too, so it is refused with the same exit code.
  EXPECT_EQ(run({"models", "op", "engine.reset"}).status, 2);
  EXPECT_EQ(current_engine(), "whisper-cli");
  EXPECT_EQ(settings(), before);
  stop();
}

TEST_F(ServedDaemonOps, CommandsFindTheDaemonThroughItsLockAndNeverActBesideIt) {
  // The settings choose the engine here, so every change goes through.
  test::write_file(tmp / "data" / "settings.json", R"({"backend": "whisper-cli"})");
  serve({});
  // No address is given and the daemon is on a port of its own, so success means that the command
  // found it. The daemon's answer about its engine confirms where the change was made.
  auto found = run({"models", "--json", "op", "engine.set", "engine=whisper"});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(found.out, "{\"engine\":\"whisper\",\"pinned\":true}\n");
  EXPECT_EQ(current_engine(), "whisper");
  auto page = patch_engine("parakeet");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200) << page->body;
  EXPECT_EQ(current_engine(), "parakeet");

  // Sent where nothing answers while the daemon holds the data directory:
  // nothing runs here.
  const std::string closed = "127.0.0.1:" + std::to_string(test::free_port());
  // The change must not be made here, since the running daemon would not know of it. The command
  // exits with 3, names the address it tried and tells the one to use, and the settings keep
  // "parakeet".
  auto beside = run({"--listen", closed, "models", "op", "engine.set", "engine=whisper"});
  EXPECT_EQ(beside.status, 3) << beside.out << beside.err;
  EXPECT_NE(beside.err.find("nothing answered at " + closed), std::string::npos) << beside.err;
  EXPECT_NE(beside.err.find("give --listen " + listen), std::string::npos) << beside.err;
  EXPECT_EQ(Json::parse(settings())["backend"], "parakeet");
  // A daemon that holds the lock and does not answer: the same, without --listen.
  daemon->signal(SIGSTOP);
  // A suspended process keeps its lock and its listening socket but answers nothing. It is resumed
  // before the first check, because current_engine below needs an answer from it.
  auto stuck = run({"models", "op", "engine.set", "engine=whisper"});
  daemon->signal(SIGCONT);
  EXPECT_EQ(stuck.status, 3) << stuck.out << stuck.err;
  EXPECT_NE(stuck.err.find("listening on " + listen + ") did not answer"), std::string::npos) << stuck.err;
  EXPECT_EQ(Json::parse(settings())["backend"], "parakeet");
  EXPECT_EQ(current_engine(), "parakeet");

  // Once it has stopped, the command works on its own.
  stop();
  // The same command that was refused twice now succeeds and writes the settings itself, as the
  // data directory is free again.
  auto alone = run({"models", "--json", "op", "engine.set", "engine=whisper"});
  EXPECT_EQ(alone.status, 0) << alone.err;
  EXPECT_EQ(Json::parse(settings())["backend"], "whisper");
}

TEST_F(ServedDaemonOps, TheListingAndTheRouteShowOneDocument) {
  test::write_file(tmp / "data" / "settings.json", R"({"backend": "whisper-cli"})");
  serve({});
  auto route = client->Get("/api/models");
  ASSERT_TRUE(route);
  const Json served = Json::parse(route->body);
  auto listed = run({"models", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const Json printed = Json::parse(listed.out);
  // The sizes must agree before the loop, which uses one index for both lists. The order of the
  // engines is compared along with their content.
  ASSERT_EQ(served["engines"].size(), printed["engines"].size()) << served << printed;
  std::map<std::string, std::string> summaries;
  for (std::size_t i = 0; i < served["engines"].size(); ++i) {
    const Json& a = served["engines"][i];
    const Json& b = printed["engines"][i];
    EXPECT_EQ(a["id"], b["id"]);
    EXPECT_EQ(a["ready"], b["ready"]) << a["id"];
    EXPECT_EQ(a["status"], b["status"]) << a["id"];
    EXPECT_EQ(a["detail"], b["detail"]) << a["id"];
    // Collected by id so that the two engines can be found wherever they stand in the list.
    summaries[a["id"].get<std::string>()] = a["summary"].get<std::string>();
  }
  // The two engines of the one program say how they differ.
  ASSERT_TRUE(summaries.count("whisper") && summaries.count("whisper-cli")) << served["engines"];
  EXPECT_NE(summaries["whisper"], summaries["whisper-cli"]);
  EXPECT_NE(summaries["whisper"].find("whisper-cli engine"), std::string::npos) << summaries["whisper"];
  EXPECT_NE(summaries["whisper-cli"].find("never downloads a model"), std::string::npos) << summaries["whisper-cli"];
  stop();
}

}  // namespace
}  // namespace quillfen
