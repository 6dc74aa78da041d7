// What the built binary writes where: a served job's log holds log lines
// only, a command's result stands alone on standard output, and an error
// keeps the cause that says why.
#include <httplib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "platform/sqlite.h"
#include "support/audio.h"
#include "support/daemon.h"
#include "support/eventually.h"
#include "support/served_job.h"
#include "support/speech.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// One log line without colour: UTC timestamp, level, target, message.
bool is_log_line(const std::string& line) {
  static const std::regex form(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z +(ERROR|WARN|INFO|DEBUG|TRACE) [A-Za-z0-9_:-]+: .*$)");
  return std::regex_match(line, form);
}

// The same with the colour sequences taken out first.
bool is_log_line_in_colour(const std::string& line) {
  static const std::regex sgr("\x1b\\[[0-9;]*m");
  return is_log_line(std::regex_replace(line, sgr, ""));
}

// A fresh home: nothing migrated yet, no data directory, nothing of the
// caller's environment but PATH.
struct FreshHome {
  test::TempDir tmp;
  std::vector<std::string> env() const {
    return {"HOME=" + tmp.path().string(), "XDG_DATA_HOME=" + (tmp / "share").string(), "PATH=/usr/bin:/bin",
            "ZADODIZEV_WEBHOOKS=", "ZADODIZEV_TOKEN_FILE=", "QUILLFEN_DEVICE_TOKEN=t"};
  }
  test::Finished run(const std::vector<std::string>& args) const {
    fs::create_directories(tmp / "scratch");
    return test::run_quillfen(args, env(), tmp / "scratch", 60s);
  }
};

TEST(ResultStreams, EachResultParsesOnItsOwnOnAFreshHome) {
  struct Case {
    std::vector<std::string> args;
    bool json;  // the result is one JSON document
  } cases[] = {
      {{"--device", "http://127.0.0.1:9", "jobs", "--json"}, true},
      {{"--device", "http://127.0.0.1:9", "jobs"}, false},
      {{"version", "--json"}, true},
      {{"commands", "--json"}, true},
      {{"models", "--json"}, true},
      {{"processing", "get"}, true},
      {{"processing", "usage"}, true},
      {{"processing", "job", "999"}, true},
      {{"proxy", "get"}, true},
      {{"priority", "get"}, false},
      {{"dashboard-token"}, false},
  };
  for (const auto& c : cases) {
    const std::string shown = fmt::format("{}", fmt::join(c.args, " "));
    FreshHome home;
    const auto r = home.run(c.args);
    EXPECT_EQ(r.status, 0) << shown << "\n" << r.out << r.err;
    for (const auto& line : lines_of(r.out)) {
      EXPECT_FALSE(is_log_line_in_colour(line)) << shown << ": a log line on standard output: " << line;
    }
    if (c.json) {
      EXPECT_TRUE(nlohmann::json::accept(r.out)) << shown << ":\n" << r.out;
    }
    // The log lines went to standard error, the migration's among them.
    for (const auto& line : lines_of(r.err)) {
      EXPECT_TRUE(is_log_line_in_colour(line)) << shown << ": " << line;
    }
  }
  // `add` prints its report alone too, and logs the migration on standard error.
  FreshHome home;
  const auto added = home.run({"--device", "http://127.0.0.1:9", "add", "ep-1", "--title", "T"});
  EXPECT_EQ(added.status, 0) << added.out << added.err;
  EXPECT_FALSE(added.out.empty());
  for (const auto& line : lines_of(added.out)) EXPECT_FALSE(is_log_line_in_colour(line)) << line;
  EXPECT_NE(added.err.find("app-identity migration"), std::string::npos) << added.err;
}

TEST(ErrorCauses, FailuresSayWhyAndNameWhatFailed) {
  FreshHome home;
  test::write_file(home.tmp / "a-file", "not a folder");
  const std::string file_dir = (home.tmp / "a-file").string();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;  // added to the fresh home's
    int status;
    std::vector<std::string> err;  // in this order on standard error
  } cases[] = {
      {{"segments", "/nonexistent.mp3"},
       {},
       1,
       {"Error: decoding the primary file", "Caused by:", "ffmpeg exited with exit status: 1",
        "/nonexistent.mp3: No such file or directory"}},
      {{"dashboard-token"}, {"ZADODIZEV_DATA_DIR=" + file_dir}, 1, {"Error: creating " + file_dir, "Not a directory"}},
      {{"processing", "key", "openai"},
       {},
       1,
       {"Error: unknown provider id\n\nCaused by:\n    ", "provider"}},
      {{"diarize", "x.wav", "--start", "-1"},
       {},
       2,
       {"a value is required for '--start <START>' but none was supplied; '-1' reads as an option, write "
        "--start=-1"}},
      // No hint where the negative value would fail too.
      {{"retitle", "--limit", "-1"}, {}, 2, {"a value is required for '--limit <LIMIT>' but none was supplied\n"}},
      {{"jobs"}, {"ZADODIZEV_DATA_DIR=" + file_dir}, 1, {"Error: the data directory " + file_dir + " cannot be read",
                                                          "it is a file, not a folder"}},
      {{"pair", "--device", "not-a-url"}, {}, 1, {"Error: --device not-a-url is not a URL", "Caused by:"}},
  };
  for (const auto& c : cases) {
    const std::string shown = fmt::format("{}", fmt::join(c.args, " "));
    auto env = home.env();
    env.insert(env.end(), c.env.begin(), c.env.end());
    fs::create_directories(home.tmp / "scratch");
    const auto r = test::run_quillfen(c.args, env, home.tmp / "scratch", 60s);
    EXPECT_EQ(r.status, c.status) << shown << "\n" << r.out << r.err;
    std::size_t at = 0;
    for (const auto& piece : c.err) {
      at = r.err.find(piece, at);
      ASSERT_NE(at, std::string::npos) << shown << ": no \"" << piece << "\" in order in\n" << r.err;
    }
  }
}

// The spool of a data directory this user may not write, opened by another
// user: the spool's path and the system's reason.
TEST(ErrorCauses, AnUnwritableDataDirectoryGivesTheSpoolPathAndTheSystemsReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the binary as another user";
  if (!process::find_program("setpriv")) GTEST_SKIP() << "no setpriv here";
  constexpr int kOther = 65534;
  // Every folder above the binary must let the other user through.
  for (fs::path p = fs::path(QUILLFEN_BINARY).parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
      GTEST_SKIP() << p << " does not let another user reach the binary";
    }
  }
  test::TempDir tmp;
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path data = tmp / "data";
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  // A work folder the other user may use, so that only the data folder is
  // out of its reach.
  const fs::path work = tmp / "work";
  fs::create_directories(work);
  fs::permissions(work, fs::perms::all);
  process::Options o;
  o.program = "setpriv";
  o.args = {"--reuid=" + std::to_string(kOther), "--regid=" + std::to_string(kOther), "--clear-groups",
            QUILLFEN_BINARY, "processing", "job", "1"};
  o.env = {{"HOME", tmp.path().string()}, {"ZADODIZEV_DATA_DIR", data.string()},
           {"ZADODIZEV_WORK_DIR", work.string()}, {"NO_COLOR", "1"}};
  o.timeout = 60s;
  const auto r = process::run(o);
  if (r.exit_code == 127 || r.err.find("setpriv:") != std::string::npos) {
    GTEST_SKIP() << "setpriv could not switch users here: " << r.err;
  }
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const std::string spool = (data / "spool.sqlite3").string();
  const auto at = r.err.find(spool);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Permission denied", at), std::string::npos) << r.err;
}

// ---------------------------------------------------------------------------
// A served job

using test::ServedJob;

TEST(ServedJobLog, OnlyLogLinesThatNameTheJobAndNoTranscriptText) {
  ServedJob job;
  job.add();
  test::Daemon d(job.serve(), job.data, job.env(test::whisper_cli()));
  ASSERT_TRUE(test::eventually([&] { return !job.transcripts().empty() || d.exited(); }, 180s)) << d.out() << d.err();
  ASSERT_TRUE(test::eventually([&] { return d.out().find(" written ") != std::string::npos || d.exited(); }, 60s))
      << d.out() << d.err();
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0) << d.err();
  const std::string out = d.out(), err = d.err();

  for (const auto& [name, text] : {std::pair{"stdout", out}, std::pair{"stderr", err}}) {
    for (const auto& line : lines_of(text)) EXPECT_TRUE(is_log_line(line)) << name << ": " << line;
    EXPECT_EQ(text.find("-->"), std::string::npos) << name << " holds the program's transcript:\n" << text;
    EXPECT_EQ(text.find("output_json"), std::string::npos) << name << " holds the program's notes:\n" << text;
  }
  const auto sent = job.transcripts();
  ASSERT_FALSE(sent.empty());
  for (const auto& cue : sent.front().at("cues")) {
    const std::string words = cue.at("text").get<std::string>();
    // Short texts ("a", "the") could be in any line; longer ones cannot.
    if (words.size() < 8) continue;
    EXPECT_EQ((out + err).find(words), std::string::npos) << "cue words in the log: " << words;
  }

  // The job's lines name it and its attempt; each step's end says how long
  // it took, and the last line says how it ended and where the result went.
  std::size_t worker_lines = 0;
  for (const auto& line : lines_of(out)) {
    if (line.find(" quillfen::worker: ") == std::string::npos || line.find("episode=ep-1") == std::string::npos) {
      continue;
    }
    ++worker_lines;
    EXPECT_NE(line.find(" job=1"), std::string::npos) << line;
    EXPECT_NE(line.find(" attempt=1"), std::string::npos) << line;
  }
  EXPECT_GE(worker_lines, 4u) << out;
  const std::regex elapsed(R"( elapsed=\d+\.\d{3}s)");
  for (const char* end : {" fetched ", " transcribed ", " job ended "}) {
    const auto at = out.find(end);
    ASSERT_NE(at, std::string::npos) << end << "\n" << out;
    const std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_TRUE(std::regex_search(line, elapsed)) << line;
  }
  EXPECT_NE(out.find(" job ended episode=ep-1 outcome=stored result=spool delivery=phone elapsed="), std::string::npos)
      << out;

  // The one start-up line says what runs, and on what.
  const auto start = out.find(" quillfen: dashboard address=127.0.0.1:0 version=");
  ASSERT_NE(start, std::string::npos) << out;
  const std::string line = out.substr(start, out.find('\n', start) - start);
  for (const std::string& field : std::vector<std::string>{" mode=phone", " data_dir=" + job.data.string(),
                                                           " work_dir=" + (job.data / "work").string(),
                                                           " engine=whisper-cli"}) {
    EXPECT_NE(line.find(field), std::string::npos) << field << " in " << line;
  }
}

// A phone that refuses the result a while, then takes it: the log tells
// the run of failed sends once with its reason and once when the result is
// written, and the tries in between neither end the job again nor count as
// new attempts of it.
TEST(ServedJobLog, APhoneThatRefusesTheResultAWhileIsToldOnceAndWrittenOnce) {
  ServedJob job;
  job.refuse_transcripts(2);
  job.add();
  test::Daemon d(job.serve(), job.data, job.env(test::whisper_cli()));
  // Each refusal pushes the next try back by 20 s and more; the test lets
  // that wait pass at once, so the next ten-second pass takes the result.
  const auto until = std::chrono::steady_clock::now() + 240s;
  while (!job.accepted_at() && !d.exited() && std::chrono::steady_clock::now() < until) {
    if (job.transcript_puts() > 0) {
      job.exec("UPDATE jobs SET not_before=0 WHERE episode_id='ep-1' AND state='pending' AND not_before > 0");
    }
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(job.accepted_at()) << d.out() << d.err();
  ASSERT_TRUE(test::eventually([&] { return d.out().find(" written ") != std::string::npos || d.exited(); }, 60s))
      << d.out() << d.err();
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0) << d.err();
  const std::string out = d.out();
  EXPECT_EQ(job.transcript_puts(), 3) << out;

  std::vector<std::string> warned, written, ended;
  for (const auto& line : lines_of(out)) {
    if (line.find(" quillfen::worker: ") == std::string::npos || line.find("episode=ep-1") == std::string::npos) {
      continue;
    }
    // Every try is the work of the job's one run.
    EXPECT_NE(line.find(" attempt=1"), std::string::npos) << line;
    if (line.find(" delivery failed; trying again later ") != std::string::npos) warned.push_back(line);
    if (line.find(" written ") != std::string::npos) written.push_back(line);
    if (line.find(" job ended ") != std::string::npos) ended.push_back(line);
  }
  ASSERT_EQ(warned.size(), 1u) << out;
  EXPECT_NE(warned[0].find(" WARN "), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find(" to=phone reason=PUT transcript → 503 Service Unavailable: busy retry_in=20s"), std::string::npos)
      << warned[0];
  ASSERT_EQ(written.size(), 1u) << out;
  EXPECT_NE(written[0].find(" INFO "), std::string::npos) << written[0];
  EXPECT_NE(written[0].find(" failed_sends=2 "), std::string::npos) << written[0];
  ASSERT_EQ(ended.size(), 1u) << out;
  EXPECT_NE(ended[0].find(" outcome=stored "), std::string::npos) << ended[0];
  EXPECT_EQ(job.settled(), std::make_optional(std::make_pair(std::string("done"), std::string())));
}

TEST(ServedJobLog, AProgramThatFloodsItsOutputThenFailsFailsTheJobWithItsLastWords) {
  ServedJob job;
  // A megabyte of "transcript" on standard output, then notes and an error.
  const fs::path flood = test::write_script(
      job.tmp / "whisper-cli",
      "head -c 1048576 /dev/zero | tr '\\0' 'w'\n"
      "i=0; while [ $i -lt 50 ]; do echo \"loading part $i\" >&2; i=$((i+1)); done\n"
      "echo 'error: the audio could not be read' >&2\n"
      "exit 3");
  job.add();
  test::Daemon d(job.serve(), job.data, job.env(flood));
  std::optional<std::pair<std::string, std::string>> ended;
  ASSERT_TRUE(test::eventually(
      [&] {
        ended = job.settled();
        return ended || d.exited();
      },
      180s))
      << d.out() << d.err();
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0) << d.err();
  ASSERT_TRUE(ended) << d.out() << d.err();
  EXPECT_EQ(ended->first, "failed");
  EXPECT_EQ(ended->second,
            flood.string() + " exited with 3: loading part 46 | loading part 47 | loading part 48 | "
                             "loading part 49 | error: the audio could not be read");
  EXPECT_EQ(d.out().find("wwww"), std::string::npos);
  EXPECT_EQ(d.err().find("wwww"), std::string::npos);
  EXPECT_NE(d.out().find(" job ended episode=ep-1 outcome=failed result=none delivery=none elapsed="),
            std::string::npos)
      << d.out();
}

}  // namespace
}  // namespace quillfen
