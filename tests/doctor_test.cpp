// The `doctor` / `status` report: the built binary against stand-in phones
// and account services over a real spool, and the report's wording of
// failures and engines in this process.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <iostream>
#include <sstream>

#include <fmt/format.h>
#include <httplib.h>

#include "errors.h"
#include "main_doctor.h"
#include "platform/http_client.h"
#include "spool.h"
#include "support/daemon.h"
#include "support/fake_engine.h"
#include "support/speech.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"
#include "support/test_state.h"
#include "transcribe/engine.h"

using namespace quillfen;
namespace fs = std::filesystem;

namespace {

// Every report here is made with one engine, whatever this machine has
// installed: whisper-cli, the test program, with a ggml-base model in the
// models folder. Its two lines always read so.
const std::vector<std::string> kPinnedEngineArgs = {"--backend", "whisper-cli"};
// The report names the chosen engine first and then the whole compiled list, so this line changes
// when either does. The pinned one comes from `--backend`, not from what the report finds for
// itself.
const std::string kPinnedBackendLine =
    R"(backend  whisper-cli (compiled: ["whisper-cli", "auto", "parakeet", "whisper", "routed"]))";
// The nine leading spaces are the width of the label column ("backend" plus two), since this line
// continues the backend line above it and has no label of its own.
const std::string kPinnedEngineReady = "         ready — whisper-cli/ggml-base";
constexpr const char* kPhoneGrants =
    R"({"routes":[{"method":"PUT","path":"/episodes/{id}/transcript"}],"scopes":{"granted":["derive"]}})";

// A closing newline adds no empty last entry: "a\nb\n" gives two lines, the same as "a\nb". Tests
// can therefore compare the size with the number of printed lines, but a missing final newline has
// to be checked on the raw text. A blank line in the middle does count, and empty text gives an
// empty vector.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A data directory and the environment every run gets: nothing of this
// user's own folders, and the pinned engine.
struct Install {
  // Must stay the first member: `data`, and `token_file` in the derived AccountInstall, are built
  // from it during initialization. Destruction runs the other way round, so the directory outlives
  // whatever still uses paths inside it.
  test::TempDir tmp;
  fs::path data = tmp / "data";
  std::vector<std::string> env;
  Install() {
    fs::create_directories(data);
    fs::create_directories(tmp / "models");
    test::make_ggml_model(tmp / "models" / "ggml-base.bin");
    env = {"ZADODIZEV_DATA_DIR=" + data.string(), "ZADODIZEV_WORK_DIR=" + (data / "work").string(),
           "ZADODIZEV_MODELS_DIR=" + (tmp / "models").string(), "HOME=" + tmp.path().string(), "NO_COLOR=1",
           "PATH=/usr/bin:/bin", "ZADODIZEV_WHISPER_CLI=" + test::whisper_cli().string()};
  }
  // `extra` wins over the installation's own environment, entry by entry, while the engine
  // arguments stay pinned. A test that needs another engine calls run_with_engine directly.
  test::Finished run(const std::string& command, std::vector<std::string> extra = {}) const {
    return run_with_engine(kPinnedEngineArgs, command, std::move(extra));
  }
  // The environment's entries that `extra` names again are left out, so the
  // test's own value is the one the program sees.
  test::Finished run_with_engine(std::vector<std::string> args, const std::string& command,
                                 std::vector<std::string> extra) const {
    // The key keeps its '=', so an entry matches on the whole variable name and not on a shared
    // beginning. If `extra` holds "ZADODIZEV_WHISPER_CLI=/x", the pinned entry of that name is
    // dropped and the others are appended. Appending to the list being searched does no harm,
    // because each search is over before the push and the names in `env` are all different.
    for (const auto& e : env) {
      const std::string key = e.substr(0, e.find('=') + 1);
      if (std::none_of(extra.begin(), extra.end(), [&](const std::string& x) { return x.starts_with(key); }))
        extra.push_back(e);
    }
    // The command goes after the engine options, giving `--backend whisper-cli doctor`; with no
    // options it stands alone.
    args.push_back(command);
    return test::run_quillfen(args, extra, tmp.path());
  }
  // Asks the program's own path function, so the expected report line follows the spool if its
  // file name ever changes.
  std::string spool_file() const { return spool::spool_path(data).string(); }
};

// The handler runs later, on requests that arrive after this function has returned, so it holds
// its own copies of status and body. Capturing them by reference would leave it reading dead
// parameters.
void serve_capabilities(test::StandIn& phone, int status, std::string body) {
  phone.get("/capabilities", [status, body](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  });
}

// "H:M" of the UTC clock `minutes` from now.
std::string utc_clock(int minutes) {
  // The offset is added to the full time and only then cut down to a clock reading, so midnight
  // needs no special case: at 23:30, +60 gives "0:30", and at 0:30, -60 gives "23:30". The hour is
  // not padded, the minutes are.
  std::time_t t = std::time(nullptr) + minutes * 60;
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}:{:02}", tm.tm_hour, tm.tm_min);
}

}  // namespace

// The seven lines have a fixed order, and the other phone-mode tests index into it: 2 is the
// phone, 3 the backend, 4 the engine.
TEST(Doctor, PhoneModeReportAndItsStatusAlias) {
  test::StandIn phone;
  serve_capabilities(phone, 200, kPhoneGrants);
  phone.start();
  Install install;
  const std::vector<std::string> pairing = {"QUILLFEN_DEVICE_URL=" + phone.url(), "QUILLFEN_DEVICE_TOKEN=tok"};

  auto doctor = install.run("doctor", pairing);
  ASSERT_EQ(doctor.status, 0) << doctor.err;
  auto lines = lines_of(doctor.out);
  // Fatal on purpose: the indexing below would run past the end of a shorter report. The full
  // output is printed because a bare count would not show which line is missing.
  ASSERT_EQ(lines.size(), 7u) << doctor.out;
  EXPECT_EQ(lines[0], "device   " + phone.url());
  EXPECT_EQ(lines[1], "token    from QUILLFEN_DEVICE_TOKEN");
  EXPECT_EQ(lines[2], "phone    reachable, `derive` granted");
  EXPECT_EQ(lines[3], kPinnedBackendLine);
  EXPECT_EQ(lines[4], kPinnedEngineReady);
  EXPECT_EQ(lines[5], "spool    0 at " + install.spool_file());
  EXPECT_EQ(lines[6], "webhooks none (ZADODIZEV_WEBHOOKS)");
  EXPECT_EQ(doctor.out.back(), '\n');
  ASSERT_FALSE(phone.requests().empty());
  EXPECT_EQ(phone.requests()[0].header("authorization"), "Bearer tok");

  auto status = install.run("status", pairing);
  EXPECT_EQ(status.status, 0) << status.err;
  // Byte-for-byte equality works because both runs share one installation and one phone, so the
  // address and the spool path in the two reports are the same.
  EXPECT_EQ(status.out, doctor.out);
}

TEST(Doctor, PhoneThatIsNotReadyIsALineNotAFailure) {
  struct Case {
    int status;
    std::string body;
    std::string line;
  } cases[] = {
      {500, "oops", "phone   NOT READY — GET /capabilities → 500 Internal Server Error: oops"},
      // A reply body is the peer's text: no escape sequence reaches the terminal.
      {502, "bad\x1b[2Jgateway", "phone   NOT READY — GET /capabilities → 502 Bad Gateway: bad\uFFFD[2Jgateway"},
      {200, R"({"routes":[],"scopes":{"granted":["derive"]}})",
       "phone   NOT READY — this build does not serve PUT /episodes/{id}/transcript"},
  };
  for (const auto& c : cases) {
    test::StandIn phone;
    serve_capabilities(phone, c.status, c.body);
    phone.start();
    Install install;
    auto doctor = install.run("doctor", {"QUILLFEN_DEVICE_URL=" + phone.url(), "QUILLFEN_DEVICE_TOKEN=tok"});
    EXPECT_EQ(doctor.status, 0) << doctor.err;
    auto lines = lines_of(doctor.out);
    ASSERT_EQ(lines.size(), 7u) << doctor.out;
    EXPECT_EQ(lines[2], c.line);
  }

  // Nobody at the address: the request's label and the first cause only.
  Install install;
  const std::string url = "http://127.0.0.1:" + std::to_string(test::free_port());
  auto doctor = install.run("doctor", {"QUILLFEN_DEVICE_URL=" + url, "QUILLFEN_DEVICE_TOKEN=tok"});
  EXPECT_EQ(doctor.status, 0) << doctor.err;
  auto lines = lines_of(doctor.out);
  ASSERT_EQ(lines.size(), 7u) << doctor.out;
  EXPECT_EQ(lines[2], "phone   NOT READY — GET /capabilities: the phone did not answer");
}

namespace {

// An account pairing with a token file, a stand-in account answering
// `devices`, and the files of the acceptance installation.
struct AccountInstall : Install {
  // Read by the account's handler: set under their locks, and declared
  // before it, so that it stops before they go.
  test::Locked<std::string> devices;
  // Starts as a success, so a test that only cares about the device list sets the body and leaves
  // this alone.
  test::Locked<int> devices_status{200};
  test::StandIn account;
  fs::path token_file = tmp / "token";

  AccountInstall() {
    // Both values are read anew for each request, so a test can set them after the server has
    // started, and change them between two runs. The handler keeps `this`, so the object has to
    // stay where it was constructed.
    account.get("/v1/devices", [this](const httplib::Request&, httplib::Response& res) {
      res.status = devices_status.get();
      res.set_content(devices.get(), "application/json");
    });
    account.start();
    test::write_file(token_file, "tok\n");
    // Doubled braces are fmt's way of writing a literal one. The address and the path go in
    // without JSON escaping, so neither may contain a quote or a backslash.
    test::write_file(data / "settings.json", fmt::format(R"({{"mode":"account","api_base":"{}","token_file":"{}"}})",
                                                         account.url(), token_file.string()));
  }
  // Both settings are fixed here so that the watch and webhooks lines read the same in each
  // account test. The hook's address is not printed; the report only says that webhooks are
  // configured.
  test::Finished doctor(std::vector<std::string> extra = {}) {
    extra.push_back("ZADODIZEV_WATCH=0");
    extra.push_back("ZADODIZEV_WEBHOOKS=http://127.0.0.1:9/hook");
    return run("doctor", extra);
  }
};

}  // namespace

TEST(Doctor, AccountModeReport) {
  AccountInstall install;
  // The name column is 24 characters wide plus a space: "Kitchen" is followed by 18 spaces. Thirty
  // characters overflow it, which shows that a long name pushes the rest of the line along and is
  // not cut.
  const std::string long_name(30, 'n');
  install.devices.set(R"({"devices":[{"deviceId":"d1","name":"Kitchen","connection":"online",
      "capabilities":["transcripts","downloads"]},{"deviceId":"d2","name":")" +
                      long_name + R"(","connection":"offline","capabilities":["downloads"]}]})");
  // The window reaches an hour to each side of now, so a slow run cannot fall out of it. Between
  // 23:00 and 1:00 UTC it spans midnight, as in "22:30" to "0:30", and has to count as active then
  // too.
  test::write_file(install.data / "remote_config.json",
                   fmt::format(R"({{"revision": 7, "config": {{"quietHours": {{"start": "{}", "end": "{}"}}}}}})",
                               utc_clock(-60), utc_clock(60)));
  {
    // The inner scope closes this connection before the program opens the same file.
    Spool spool = spool::open(spool::spool_path(install.data));
    for (int i = 1; i <= 8; ++i) spool::enqueue(spool, fmt::format("ep-{}", i), fmt::format("Episode {}", i));
  }

  auto doctor = install.doctor();
  ASSERT_EQ(doctor.status, 0) << doctor.err;
  auto lines = lines_of(doctor.out);
  ASSERT_EQ(lines.size(), 13u) << doctor.out;
  EXPECT_EQ(lines[0], "account  unknown");
  EXPECT_EQ(lines[1], "api      " + install.account.url());
  EXPECT_EQ(lines[2], "token    from " + install.token_file.string());
  EXPECT_EQ(lines[3], "account  token verified, at least one device is ready");
  EXPECT_EQ(lines[4], "devices  2 registered");
  EXPECT_EQ(lines[5], "         Kitchen                  online   transcripts:true downloads:true");
  // Downloads without transcripts are of no use; a long name is kept whole.
  EXPECT_EQ(lines[6], "         " + long_name + " offline  transcripts:false downloads:false");
  EXPECT_EQ(lines[7], "watch    off (ZADODIZEV_WATCH=0 or a remote override) interval=120s baseline=not yet seen=0");
  EXPECT_EQ(lines[8], "config   remote, revision 7 (quiet hours ACTIVE now)");
  EXPECT_EQ(lines[9], kPinnedBackendLine);
  EXPECT_EQ(lines[10], kPinnedEngineReady);
  // Eight jobs were queued above and 5 is expected here, so this figure is not the total number
  // queued.
  EXPECT_EQ(lines[11], "spool    5 at " + install.spool_file());
  EXPECT_EQ(lines[12], "webhooks configured");
  // The log lines of the start went to standard error, not into the report.
  EXPECT_NE(doctor.err.find("webhooks configured"), std::string::npos) << doctor.err;

  // Quiet hours elsewhere in the day, and no remote configuration at all.
  test::write_file(install.data / "remote_config.json",
                   fmt::format(R"({{"revision": 8, "config": {{"quietHours": {{"start": "{}", "end": "{}"}}}}}})",
                               utc_clock(120), utc_clock(180)));
  // A window two to three hours ahead stays inactive even when it wraps: at 23:00 it reads "1:00"
  // to "2:00", which does not contain the present time.
  lines = lines_of(install.doctor().out);
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[8], "config   remote, revision 8 (quiet hours not active now)");
  fs::remove(install.data / "remote_config.json");
  lines = lines_of(install.doctor().out);
  // The config line exists only while there is a remote configuration. Without the file the report
  // is one line shorter, and the backend line moves up from index 9 to 8.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[8], kPinnedBackendLine);
}

TEST(Doctor, AccountDevicesThatAreNotReady) {
  struct Case {
    int status;
    std::string body;
    std::vector<std::string> lines;  // from the check line to the devices
  } cases[] = {
      {200,
       R"({"devices":[]})",
       {"account   NOT READY — no device on this account grants `transcripts` — pair a phone or update the app before "
        "queuing work",
        "devices  none registered"}},
      {503,
       "down",
       {"account   NOT READY — GET /v1/devices → 503 Service Unavailable: down",
        "devices  could not list — GET /v1/devices → 503 Service Unavailable: down"}},
      // A name and a connection the account chose cannot drive the terminal;
      // each replaced byte is one character of the padding.
      {200,
       R"({"devices":[{"deviceId":"d","name":"Den\u001b]0;x\u0007","connection":"li\u009bve","capabilities":["transcripts"]}]})",
       {"account  token verified, at least one device is ready", "devices  1 registered",
        "         Den\uFFFD]0;x\uFFFD                li\uFFFDve    transcripts:true downloads:false"}},
  };
  for (const auto& c : cases) {
    AccountInstall install;
    install.devices_status.set(c.status);
    install.devices.set(c.body);
    auto doctor = install.doctor();
    EXPECT_EQ(doctor.status, 0) << doctor.err;
    auto lines = lines_of(doctor.out);
    ASSERT_GE(lines.size(), 3 + c.lines.size()) << doctor.out;
    for (std::size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(lines[3 + i], c.lines[i]) << c.body;
    EXPECT_TRUE(lines[3 + c.lines.size()].starts_with("watch    ")) << doctor.out;
  }
}

// The report is printed as it is worked out: the six lines up to the devices are already on
// standard output when reading the watch state fails, and they stay there. Unlike an unready phone
// or account, this failure ends the command with status 1.
TEST(Doctor, ABrokenSpoolQueryFailsTheCommandWhereItStands) {
  AccountInstall install;
  install.devices.set(R"({"devices":[{"deviceId":"d","name":"K","connection":"live","capabilities":["transcripts"]}]})");
  {
    Spool spool = spool::open(spool::spool_path(install.data));
    // Written straight into the table, since the point is a stored value that does not parse as a
    // time.
    spool.db().exec("INSERT INTO meta (key, value) VALUES ('watch_baseline_at', 'x1')");
  }
  auto doctor = install.doctor();
  EXPECT_EQ(doctor.status, 1);
  EXPECT_TRUE(doctor.err.find("Error: parsing watch_baseline_at") != std::string::npos) << doctor.err;
  auto lines = lines_of(doctor.out);
  ASSERT_EQ(lines.size(), 6u) << doctor.out;
  EXPECT_EQ(lines[5], "         K                        live     transcripts:true downloads:false");
  // The search covers the whole output, paths and device names included, so the test's own data
  // must not contain these words. The device is called just "K".
  for (const char* label : {"watch", "backend", "spool"}) EXPECT_EQ(doctor.out.find(label), std::string::npos) << label;
}

TEST(Doctor, ReadinessSaysWhatTheNextJobsFetchFirst) {
  if (!fs::exists(fs::path(QUILLFEN_BINARY).parent_path() / "lib/libsherpa-onnx-c-api.so"))
    GTEST_SKIP() << "speech library not installed (scripts/install-deps.sh)";
  test::StandIn phone;
  serve_capabilities(phone, 200, kPhoneGrants);
  phone.start();
  // Growing an empty file gives it its full length without writing the contents, so a model of
  // several hundred megabytes costs almost nothing. Parent folders are made first because some
  // names lie in a subfolder.
  auto sized = [](const fs::path& path, std::uintmax_t size) {
    fs::create_directories(path.parent_path());
    test::write_file(path, "");
    fs::resize_file(path, size);  // sparse: only the size is looked at
  };
  // A file counts as present only at its exact size. In the third case tokens.txt is 93938 bytes,
  // one short of the 93939 in the last, so it is to be fetched whole: "1 file (94 KB)". Amounts
  // are decimal and rounded: the four Parakeet files add up to 670478772 bytes, shown as 670 MB,
  // and ggml-base's 147951465 as 148 MB.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::uintmax_t>> files;  // under the models folder
    std::string line;
  } cases[] = {
      {"nothing there", {},
       "         ready — whisper-cli/ggml-base; jobs in a Parakeet language first fetch its 4 files (670 MB); other jobs "
       "first fetch ggml-base (148 MB), and ggml-tiny (78 MB) when their language is unknown"},
      {"Whisper's models there", {{"ggml-base.bin", 147951465}, {"ggml-tiny.bin", 77691713}},
       "         ready — whisper-cli/ggml-base; jobs in a Parakeet language first fetch its 4 files (670 MB)"},
      {"one Parakeet file short",
       {{"ggml-base.bin", 147951465},
        {"ggml-tiny.bin", 77691713},
        {"parakeet-tdt-0.6b-v3-int8/encoder.int8.onnx", 652184281},
        {"parakeet-tdt-0.6b-v3-int8/decoder.int8.onnx", 11845275},
        {"parakeet-tdt-0.6b-v3-int8/joiner.int8.onnx", 6355277},
        {"parakeet-tdt-0.6b-v3-int8/tokens.txt", 93938}},
       "         ready — whisper-cli/ggml-base; jobs in a Parakeet language first fetch its 1 file (94 KB)"},
      {"everything there",
       {{"ggml-base.bin", 147951465},
        {"ggml-tiny.bin", 77691713},
        {"parakeet-tdt-0.6b-v3-int8/encoder.int8.onnx", 652184281},
        {"parakeet-tdt-0.6b-v3-int8/decoder.int8.onnx", 11845275},
        {"parakeet-tdt-0.6b-v3-int8/joiner.int8.onnx", 6355277},
        {"parakeet-tdt-0.6b-v3-int8/tokens.txt", 93939}},
       "         ready — whisper-cli/ggml-base"},
  };
  // This test is about the default engine, so it runs unpinned and without
  // the pinned engine's model.
  const std::string default_backend_line =
      R"(backend  auto (compiled: ["whisper-cli", "auto", "parakeet", "whisper", "routed"]))";
  for (const auto& c : cases) {
    Install install;
    // Install puts its own ggml-base model here. Left in place, it would add a file to the cases
    // that do not list one and upset the count at the end of the loop.
    fs::remove(install.tmp / "models" / "ggml-base.bin");
    const fs::path cli = install.tmp / "bin" / "whisper-cli";
    // An empty file is enough for the readiness line to name whisper-cli, so "ready" here does not
    // show that the program can run.
    sized(cli, 0);
    for (const auto& [name, size] : c.files) sized(install.tmp / "models" / name, size);
    auto doctor = install.run_with_engine({}, "doctor",
                                          {"QUILLFEN_DEVICE_URL=" + phone.url(), "QUILLFEN_DEVICE_TOKEN=tok",
                                           "ZADODIZEV_WHISPER_CLI=" + cli.string()});
    EXPECT_EQ(doctor.status, 0) << doctor.err;
    const auto lines = lines_of(doctor.out);
    ASSERT_EQ(lines.size(), 7u) << doctor.out;
    EXPECT_EQ(lines[3], default_backend_line);
    EXPECT_EQ(lines[4], c.line) << c.what;
    // Nothing was fetched or begun to find that out.
    size_t files = 0;
    if (fs::exists(install.tmp / "models"))
      for (const auto& e : fs::recursive_directory_iterator(install.tmp / "models")) files += e.is_regular_file();
    // Counting every regular file below the folder also catches a partly written download,
    // whatever its name.
    EXPECT_EQ(files, c.files.size()) << c.what;
  }
}

// ---- In this process: the wording of failures and of the engine

TEST(Doctor, FindingMessages) {
  // Copies keep their type: the message depends on it.
  auto labelled = [](auto e, const char* label) {
    // The label goes onto the copy, so `unreachable` and `transport` stay bare for the cases that
    // use them again. Each call adds one layer on the outside: after two, "listing" is the
    // outermost.
    e.push_context(label);
    return e;
  };
  PhoneUnreachable unreachable(Error("Failed to connect to 127.0.0.1 port 9: Connection refused"));
  http::TransportError transport(http::TransportKind::Other, "the request was stopped");
  struct Case {
    std::exception_ptr failure;
    std::string shown;
  } cases[] = {
      {std::make_exception_ptr(labelled(unreachable, "GET /capabilities")),
       "GET /capabilities: the phone did not answer"},
      {std::make_exception_ptr(unreachable), "the phone did not answer"},
      {std::make_exception_ptr(labelled(transport, "GET /v1/devices")), "GET /v1/devices: the request was stopped"},
      {std::make_exception_ptr(labelled(labelled(transport, "GET /v1/devices"), "listing")), "listing"},
      {std::make_exception_ptr(Error(std::vector<std::string>{"outer", "inner", "cause"})), "outer"},
      {std::make_exception_ptr(std::runtime_error("plain")), "plain"},
  };
  // An unanswered request with one label shows the label and its cause. A second label hides both,
  // and an ordinary Error shows its outermost text alone. Other exceptions show their what(). The
  // connection detail given to `unreachable` appears in none of them.
  for (const auto& c : cases) EXPECT_EQ(main::finding_message(c.failure), c.shown);
}

namespace {

// The report writes to std::cout, so its buffer is swapped for the length of the call. It has to
// be put back on both ways out: `captured` is a local, and std::cout would otherwise go on writing
// into a destroyed buffer. The swap affects the whole process, so anything else printed meanwhile
// is captured as well.
std::string report(const AppState& state, const heartbeat::EngineFactory& factory) {
  std::ostringstream captured;
  auto* old = std::cout.rdbuf(captured.rdbuf());
  try {
    main::doctor_report(state, factory);
  } catch (...) {
    std::cout.rdbuf(old);
    throw;
  }
  std::cout.rdbuf(old);
  return captured.str();
}

}  // namespace

TEST(Doctor, EngineReadiness) {
  test::TestState t;
  std::vector<std::optional<std::string>> models;
  std::optional<std::string> check_failure;
  bool build_fails = false;
  // The switches are captured by reference, so each report sees their values at that moment and
  // one factory serves the whole test.
  auto factory = [&](std::string_view, const std::optional<std::string>& model,
                     const std::optional<std::string>&) -> std::unique_ptr<transcribe::Transcriber> {
    // Recorded before the possible throw, because the last checks of the test read this list while
    // `build_fails` is still set.
    models.push_back(model);
    if (build_fails) throw Error(std::vector<std::string>{"no engine here", "deeper"});
    return std::make_unique<test::FakeEngine>("fake-engine", check_failure);
  };
  // ASSERT macros work only in functions returning void, so a report of the wrong length comes
  // back as a text that matches no expected line and tells how many lines there were.
  auto engine_line = [&] {
    auto lines = lines_of(report(*t, factory));
    return lines.size() == 7 ? lines[4] : "(report of " + std::to_string(lines.size()) + " lines)";
  };

  EXPECT_EQ(engine_line(), "         ready — fake-engine");
  check_failure = "the model is missing";
  EXPECT_EQ(engine_line(), "         NOT READY — the model is missing");
  build_fails = true;
  // The error has two layers and only the outer one is shown; "deeper" is left out.
  EXPECT_EQ(engine_line(), "         NOT READY — no engine here");

  // The processing settings' model goes to the engine only when it runs locally.
  ASSERT_FALSE(models.empty());
  EXPECT_EQ(models.back(), "default");
  test::write_file(t.data_dir() / "processing.json",
                   R"({"transcription":{"provider":"openai","model":"whisper-1"},"classification":{"provider":"local","model":"heuristics"},
                       "diarization":{"provider":"local","model":"none"}})");
  // Called only so that the factory runs again; the line itself is not needed. The report picks up
  // the file just written although the state is the same object as before.
  engine_line();
  EXPECT_EQ(models.back(), std::nullopt);
}

// The same list is spelled out in kPinnedBackendLine and default_backend_line, so adding, removing
// or reordering an engine means changing all three. This test fails without running the program,
// which points to the list itself and not to the report around it.
TEST(Doctor, TheCompiledListIsPinned) {
  EXPECT_EQ(transcribe::compiled_engines_text(), R"(["whisper-cli", "auto", "parakeet", "whisper", "routed"])");
}
