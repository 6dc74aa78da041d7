// `quillfen tui` run from the built binary in a real terminal (tmux), against
// nothing, a served daemon and a stand-in daemon with odd documents.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "platform/sqlite.h"
#include "support/daemon.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"
#include "support/tmux.h"

namespace test = quillfen::test;
namespace process = quillfen::process;
namespace sqlite = quillfen::sqlite;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Defaults go in first and `extra` last, and a default that `extra` sets itself is left out, so no
// name appears twice. With {"TERM=dumb"} the result is PATH, HOME, the data directory,
// LANG=C.UTF-8 and then TERM=dumb. The default data directory is a path that nothing creates,
// which lets a test check afterwards that the view did not make it.
std::vector<std::string> tui_env(const test::TempDir& tmp, std::vector<std::string> extra = {}) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + tmp.path().string()};
  bool term = false, lang = false, data = false;
  for (const auto& e : extra) {
    term |= e.starts_with("TERM=");
    // LC_ALL counts as a language too: with {"LC_ALL=C"} no LANG is added beside it.
    lang |= e.starts_with("LANG=") || e.starts_with("LC_ALL=");
    data |= e.starts_with("ZADODIZEV_DATA_DIR=");
  }
  if (!data) env.push_back("ZADODIZEV_DATA_DIR=" + (tmp / "never-made").string());
  if (!term) env.push_back("TERM=tmux-256color");
  if (!lang) env.push_back("LANG=C.UTF-8");
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// `--listen` is a top-level option and stands before the subcommand, as in ServedDaemon::start().
std::vector<std::string> tui_command(const std::string& listen) { return {QUILLFEN_BINARY, "--listen", listen, "tui"}; }

// Pins the engine in the data directory's settings.json, keeping what it
// holds: the daemon then runs without --backend, and may change its engine.
void pin_in_settings(const std::filesystem::path& data, const std::string& engine) {
  // An empty object is the start for a missing file. An existing file that is not valid JSON makes
  // json::parse throw, which fails the test instead of overwriting the file. Call this before
  // ServedDaemon::start(), so that the daemon starts with the choice in place.
  json settings = json::object();
  if (std::filesystem::exists(data / "settings.json")) settings = json::parse(test::read_file(data / "settings.json"));
  settings["backend"] = engine;
  test::write_file(data / "settings.json", settings.dump(2));
}

// Rows count from 0, so the footer of a 30-row terminal is line(s, 29). A row past the end gives
// an empty string, the same as a blank row.
std::string line(const std::string& screen, size_t n) {
  std::istringstream in(screen);
  std::string l;
  for (size_t i = 0; std::getline(in, l); ++i)
    if (i == n) return l;
  return "";
}

// The cells before `needle` in a screen line (every character here is one
// cell wide); -1 when it is not there.
int column_of(const std::string& text, const std::string& needle) {
  const auto at = text.find(needle);
  if (at == std::string::npos) return -1;
  int cells = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx, and leaving them out counts characters
  // instead of bytes. For "│ ab" and needle "ab", find() gives byte 4 (three for the border, one
  // for the blank) and the result is 2.
  for (size_t i = 0; i < at; ++i) cells += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
  return cells;
}

std::string listen_on(int port) { return "127.0.0.1:" + std::to_string(port); }

// /proc/PID/io's read-call count.
long read_calls(pid_t pid) {
  // The file holds "name: value" pairs, which the loop reads two words at a time. A process that
  // is gone or may not be read gives -1, so a caller has to check for that before it subtracts two
  // counts.
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long value = -1;
  while (io >> key >> value)
    if (key == "syscr:") return value;
  return -1;
}

// A phone-mode daemon on `port` with two jobs in its spool: Morning Show
// done and one failed.
struct ServedDaemon {
  // The jobs are made by the built binary's own `add`, so the spool has the layout the daemon
  // expects. Nothing listens on `port` until start(); a test can therefore change settings.json,
  // `extra_args` or `extra_env` first, or show the view an address where nobody answers.
  ServedDaemon(const test::TempDir& tmp, int port) : data(tmp / "data"), listen(listen_on(port)) {
    phone.get("/capabilities", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"capabilities":[]})", "application/json");
    });
    phone.start();
    for (auto [episode, title] : {std::pair{"ep-1", "Morning Show"}, std::pair{"ep-2", "Evening News"}}) {
      process::Options o;
      o.program = QUILLFEN_BINARY;
      o.args = {"--device", phone.url(), "add", episode, "--title", title};
      o.env = {{"ZADODIZEV_DATA_DIR", data.string()}, {"ZADODIZEV_WORK_DIR", (data / "work").string()},
               {"QUILLFEN_DEVICE_TOKEN", "t"}, {"NO_COLOR", "1"}, {"ZADODIZEV_WEBHOOKS", ""}};
      o.timeout = 60s;
      // The constructor checks with EXPECT, since gtest's ASSERT macros contain a `return` that a
      // constructor does not accept.
      auto r = process::run(o);
      EXPECT_TRUE(r.success()) << r.out << r.err;
    }
    // No audio is ever processed here, so the end states are written straight into the spool. This
    // happens before start(), so the daemon finds no queued job to work on. The views then show 1
    // failed and 1 done, with progress 1 drawn as 100%.
    auto db = sqlite::Connection::open(data / "spool.sqlite3", sqlite::open_flags::kReadWrite);
    db.exec("UPDATE jobs SET state='done', progress=1 WHERE episode_id='ep-1'");
    db.exec("UPDATE jobs SET state='failed', error='no audio' WHERE episode_id='ep-2'");
  }
  // Builds the command line afresh on each call, so options changed between stop() and start()
  // take effect. A failed ASSERT leaves this method only: the calling test goes on and fails at
  // its next wait.
  void start() {
    std::vector<std::string> args = {"--device", phone.url(), "--listen", listen};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    args.push_back("serve");
    std::vector<std::string> env = {"QUILLFEN_DEVICE_TOKEN=t"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    daemon.emplace(args, data, env);
    // This line in the daemon's output tells that the dashboard address is up; going on earlier
    // would let a test's first request race the start.
    ASSERT_TRUE(daemon->wait_for_output(" dashboard address=" + listen)) << daemon->out() << daemon->err();
  }
  // Needs a daemon from start(), because the optional is dereferenced without a check. Exit status
  // 0 is part of the test: SIGTERM must end the daemon in an orderly way. The reset leaves the
  // member empty for the next start().
  void stop() {
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0) << daemon->err();
    daemon.reset();
  }
  test::StandIn phone;
  std::filesystem::path data;
  std::string listen;
  std::vector<std::string> extra_args, extra_env;  // top-level options, "NAME=value"
  // Empty before start() and after stop(). A test that returns without stop() leaves the daemon to
  // be cleaned up when this member is destroyed.
  std::optional<test::Daemon> daemon;
};

// The row of the screen that holds `id`, or empty.
std::string row_with(const std::string& screen, const std::string& id) {
  // The first matching row wins, so an id that also begins a longer one needs a trailing blank, as
  // in "ggml-base ".
  std::istringstream in(screen);
  std::string l;
  while (std::getline(in, l))
    if (l.find(id) != std::string::npos) return l;
  return "";
}

// Looks beside the built binary, not in the system's library directories.
bool speech_library_missing() {
  return !std::filesystem::exists(std::filesystem::path(QUILLFEN_BINARY).parent_path() / "lib/libsherpa-onnx-c-api.so");
}

// A file of exactly `size` bytes (sparse: nothing is written).
void sized_file(const std::filesystem::path& path, std::uintmax_t size) {
  std::filesystem::create_directories(path.parent_path());
  // Opening the stream creates the file, or empties an existing one, and resize_file then extends
  // it with zeros. The file must be there first, as resize_file does not create it.
  std::ofstream(path).close();
  std::filesystem::resize_file(path, size);
}

}  // namespace

TEST(TuiEndToEnd, RefusesAFileAsItsScreenAndTouchesNothing) {
  test::TempDir tmp;
  test::StandIn daemon;
  daemon.get(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  daemon.start();
  process::Options o;
  o.program = QUILLFEN_BINARY;
  o.args = {"--listen", listen_on(daemon.port()), "tui"};
  o.env = {{"ZADODIZEV_DATA_DIR", (tmp / "never-made").string()}};
  o.timeout = 30s;
  auto r = process::run(o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: `quillfen tui` needs an interactive terminal; for scripts use `quillfen models op ... --json` or "
            "the local API\n");
  EXPECT_TRUE(daemon.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(tmp / "never-made"));

  // Off loopback the view never asks the address, even on a terminal.
  test::Tmux term(tmp / "t", 100, 30, tui_command("0.0.0.0:" + std::to_string(daemon.port())), tui_env(tmp));
  ASSERT_TRUE(term.wait_for(" Not connected ")) << term.screen();
  std::this_thread::sleep_for(2500ms);  // past one retry
  EXPECT_TRUE(term.wait_for(" Not connected "));
  EXPECT_TRUE(daemon.requests().empty());
  term.keys({"q"});
  EXPECT_EQ(term.wait_exit(), 0);
}

// One view process lives through the daemon being absent, started, stopped and started again, and
// has to notice each change by itself. Quitting must then give the terminal back as it was.
TEST(TuiEndToEnd, NothingThereThenAServedDaemonComesAndGoes) {
  test::TempDir tmp;
  // The port is chosen ahead of the daemon, because the view needs its address while nothing is
  // listening there yet.
  const int port = test::free_port();
  ServedDaemon served(tmp, port);
  test::Tmux term(tmp / "t", 100, 30, tui_command(listen_on(port)), tui_env(tmp));
  ASSERT_TRUE(term.wait_for("daemon  not running")) << term.screen();
  std::string s = term.screen();
  // Values that only a daemon can give are drawn as "-" while there is none.
  EXPECT_NE(s.find("pairing -"), std::string::npos) << s;
  EXPECT_NE(s.find("engine  -   update -"), std::string::npos) << s;
  // (tmux leaves out the blanks that end a line)
  EXPECT_EQ(line(s, 3), " 1 Overview | 2 Jobs | 3 Models | 4 Settings | 5 Activity") << s;
  EXPECT_NE(line(s, 4).find(" Not connected "), std::string::npos) << s;
  EXPECT_NE(s.find("Tavro is not running on this computer (or wants a dashboard token)."), std::string::npos) << s;
  // The compared text is 46 characters long; whatever the footer holds after it is left open.
  EXPECT_EQ(line(s, 29).substr(0, 46), " Tab/1-5 views  Up/Down select  ? help  q quit") << s;
  term.keys({"3", "R"});
  // The line breaks on both sides pin the match to the footer, a row with nothing else on it. The
  // box title " Not connected " sits inside a border row and does not match.
  ASSERT_TRUE(term.wait_for("\n Not connected\n")) << term.screen();
  EXPECT_EQ(line(term.screen(), 29), " Not connected");
  EXPECT_FALSE(std::filesystem::exists(tmp / "never-made"));

  // The daemon starts: data without a key.
  served.start();
  ASSERT_TRUE(term.wait_for("daemon  running")) << term.screen();
  // The view was left on Models by the "3" pressed while offline, and the connection must not
  // change that.
  ASSERT_TRUE(term.wait_for(" Models ")) << term.screen();
  // It stops and comes back.
  served.stop();
  ASSERT_TRUE(term.wait_for("daemon  not running")) << term.screen();
  EXPECT_TRUE(term.wait_for(" Not connected "));
  served.start();
  ASSERT_TRUE(term.wait_for("daemon  running")) << term.screen();

  term.keys({"q"});
  ASSERT_EQ(term.wait_exit(), 0) << term.screen();
  // tmux reports 0 once the program has left the alternate screen, where full-screen programs
  // draw.
  EXPECT_EQ(term.format("#{alternate_on}"), "0");
  s = term.screen();
  // The words have the form `stty -a` prints, in which a leading dash means that a mode is off.
  // Line input and echo must both be on again after the view has ended.
  EXPECT_NE(s.find(" icanon "), std::string::npos) << s;
  EXPECT_NE(s.find(" echo "), std::string::npos) << s;
  EXPECT_EQ(s.find("-icanon"), std::string::npos) << s;
  EXPECT_FALSE(std::filesystem::exists(tmp / "never-made"));
}

// Walks through the views against a real daemon, then changes guards, engine and language from the
// Models view. Each change is looked for twice: as the answer in the footer, and in another view
// that shows the daemon's new state.
TEST(TuiEndToEnd, ServedDaemonViewsAndOperations) {
  test::TempDir tmp;
  ServedDaemon served(tmp, test::free_port());
  // The engine comes from the settings and not from `--backend`, because with the option set R
  // would be refused and the reset below could not be tested.
  pin_in_settings(served.data, "whisper-cli");
  served.start();
  test::Tmux term(tmp / "t", 100, 30, tui_command(served.listen), tui_env(tmp));
  ASSERT_TRUE(term.wait_for("daemon  running")) << term.screen();
  std::string s = term.screen();
  for (const char* text : {"pairing paired to a phone", "engine  whisper-cli   update stable",
                           "Jobs          0 working, 0 queued, 1 failed, 1 done (last 100)",
                           "Catalog       revision 1, guards on"})
    EXPECT_NE(s.find(text), std::string::npos) << text << "\n" << s;

  term.keys({"2"});
  ASSERT_TRUE(term.wait_for(" Jobs (2) ")) << term.screen();
  s = term.screen();
  for (const char* text : {"done", "100%", "Morning Show", "failed", "no audio"})
    EXPECT_NE(s.find(text), std::string::npos) << text << "\n" << s;

  term.keys({"3"});
  ASSERT_TRUE(term.wait_for("ggml-large-v3-turbo")) << term.screen();
  s = term.screen();
  // Hides the function of the same name and captures `s` by reference, so it searches the screen
  // last stored there.
  auto row_with = [&](const std::string& id) {
    std::istringstream in(s);
    std::string l;
    while (std::getline(in, l))
      if (l.find(id) != std::string::npos) return l;
    // An empty std::string rather than "": the two returns of a lambda without a declared return
    // type must have the same type.
    return std::string();
  };
  EXPECT_NE(row_with("ggml-large-v3-turbo").find("1.6 GB"), std::string::npos) << s;
  EXPECT_NE(row_with("ggml-large-v3-turbo").find("any"), std::string::npos) << s;
  EXPECT_NE(row_with("cohere-transcribe-2.0-nano-q8").find("14 langs"), std::string::npos) << s;
  // Neither runs on this computer: nothing calls them installed or recommended.
  for (const char* id : {"apple-speech", "cohere-transcribe-2.0-nano-q8"}) {
    EXPECT_NE(row_with(id).find("not on this computer"), std::string::npos) << s;
    EXPECT_EQ(row_with(id).find("installed"), std::string::npos) << s;
    EXPECT_EQ(row_with(id).find("recommended"), std::string::npos) << s;
  }

  term.keys({"4"});
  ASSERT_TRUE(term.wait_for("Updates         channel stable, check false, install false")) << term.screen();

  // The Models view's operations, each answered in the footer.
  term.keys({"3", "g"});
  // The footer's answer is awaited before the view changes, so the Overview is read only after the
  // daemon has carried out the switch. Guards were on at the start, hence "guards off" next.
  ASSERT_TRUE(term.wait_for(" guards.set: done")) << term.screen();
  term.keys({"1"});
  ASSERT_TRUE(term.wait_for("guards off")) << term.screen();
  // The recommended engine and ggml-base must download first: each asks.
  term.keys({"3", "R"});
  ASSERT_TRUE(term.wait_for(" (y/n) Back to the recommended routing? auto ")) << term.screen();
  term.keys({"y"});
  ASSERT_TRUE(term.wait_for(" engine.reset: done")) << term.screen();
  term.keys({"1"});
  // The reset puts back more than the engine: the guards that "g" turned off are on again.
  ASSERT_TRUE(term.wait_for("guards on")) << term.screen();
  // Two Downs bring the selection to ggml-base, which the question below confirms by name. If the
  // order of the model list changes, the number of Downs has to follow.
  term.keys({"3", "Down", "Down", "s"});
  ASSERT_TRUE(term.wait_for("(e.g. fr): _")) << term.screen();
  term.type("fr");
  term.keys({"Enter"});
  ASSERT_TRUE(term.wait_for(" (y/n) Use ggml-base for fr? It is not installed")) << term.screen();
  term.keys({"y"});
  ASSERT_TRUE(term.wait_for(" engine.language: done")) << term.screen();
  term.keys({"4"});
  ASSERT_TRUE(term.wait_for("Per language    fr=ggml-base")) << term.screen();
  term.keys({"q"});
  EXPECT_EQ(term.wait_exit(), 0);
}

// Here the view gets no `--listen` and has to find the daemon through the data directory. The test
// then compares the two ways an engine can be chosen: the option makes R refuse, while the
// settings make it ask. After each answer both the running daemon and settings.json are examined.
TEST(TuiEndToEnd, FoundWithoutListenTheOptionRefusesAndAResetAsksFirst) {
  test::TempDir tmp;
  ServedDaemon served(tmp, test::free_port());
  const std::vector<std::string> view = {QUILLFEN_BINARY, "tui"};
  // Passing the data directory replaces the default of tui_env(), so the view looks where the
  // daemon keeps its files.
  const auto env = tui_env(tmp, {"ZADODIZEV_DATA_DIR=" + served.data.string()});
  httplib::Client client("127.0.0.1", std::stoi(served.listen.substr(served.listen.find(':') + 1)));
  auto engine_now = [&] {
    auto config = client.Get("/api/config");
    // A failed request gives an empty result, which must not be dereferenced; the substitute text
    // makes the comparison fail with a readable reason.
    return config ? json::parse(config->body)["backend"]["current"].get<std::string>() : "(no answer)";
  };
  // Reads the file anew on every call, so it shows what has been saved, while engine_now() shows
  // what the daemon is using.
  auto settings = [&] { return json::parse(test::read_file(served.data / "settings.json")); };

  // `--backend whisper-cli`: the view finds the daemon through its lock, and
  // R changes nothing and names the option.
  served.start();
  {
    test::Tmux term(tmp / "t1", 200, 30, view, env);
    ASSERT_TRUE(term.wait_for("daemon  running")) << term.screen();
    term.keys({"3", "R"});
    ASSERT_TRUE(term.wait_for(" engine.reset: The engine is set by the option --backend whisper-cli")) << term.screen();
    // The refusal comes in place of the question: asking first and refusing after a "y" would be
    // wrong here.
    EXPECT_EQ(term.screen().find("(y/n)"), std::string::npos) << term.screen();
    // The refusal is boxed, even at 200 columns: the first q closes it only.
    term.keys({"q"});
    ASSERT_TRUE(term.wait_without("┌ Message ")) << term.screen();
    term.keys({"q"});
    EXPECT_EQ(term.wait_exit(), 0);
  }
  // Neither side may have changed: the daemon still uses whisper-cli, and no engine choice was
  // written to the settings.
  EXPECT_EQ(engine_now(), "whisper-cli");
  EXPECT_FALSE(settings().contains("backend")) << settings();
  served.stop();

  // The settings choose whisper-cli; the recommended engine must download
  // first: R asks, "n" changes nothing, "y" switches.
  pin_in_settings(served.data, "whisper-cli");
  served.start();
  test::Tmux term(tmp / "t2", 200, 30, view, env);
  ASSERT_TRUE(term.wait_for("daemon  running")) << term.screen();
  term.keys({"3", "R"});
  ASSERT_TRUE(term.wait_for(" (y/n) Back to the recommended routing? auto ")) << term.screen();
  const std::string asked = term.screen();
  // Either reason for asking is accepted, so the test does not fix which of them the computer it
  // runs on gives.
  EXPECT_TRUE(asked.find("needs a download first") != std::string::npos ||
              asked.find("is not ready here") != std::string::npos)
      << asked;
  term.keys({"n"});
  ASSERT_TRUE(term.wait_for(" engine.reset: not changed")) << term.screen();
  EXPECT_EQ(engine_now(), "whisper-cli");
  EXPECT_EQ(settings()["backend"], "whisper-cli");
  term.keys({"R"});
  ASSERT_TRUE(term.wait_for(" (y/n) Back to the recommended routing?")) << term.screen();
  term.keys({"y"});
  ASSERT_TRUE(term.wait_for(" engine.reset: done")) << term.screen();
  EXPECT_EQ(engine_now(), "auto");
  // Going back to the recommended engine removes the key from the file; it is not stored as
  // "auto", although the daemon reports that name.
  EXPECT_FALSE(settings().contains("backend")) << settings();
  term.keys({"q"});
  EXPECT_EQ(term.wait_exit(), 0);
  served.stop();
}

namespace {

// The UTF-8 characters of a screen line, one per cell (every character here
// is one cell wide).
std::vector<std::string> cells_of(const std::string& text) {
  // Each continuation byte is added to the cell before it: the five bytes of "┌ M" become three
  // cells. A text that begins with a continuation byte gives it a cell of its own, since back() on
  // an empty vector is undefined.
  std::vector<std::string> cells;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80 && !cells.empty()) {
      cells.back() += static_cast<char>(c);
    } else {
      cells.emplace_back(1, static_cast<char>(c));
    }
  }
  return cells;
}

// The text of the box titled `title` on the screen: its rows between the
// side borders, each trimmed, joined by one space; empty when there is none.
std::string box_text(const std::string& screen, const std::string& title) {
  // Works on cells because borders take three bytes each, so byte offsets would not line up
  // between rows. The first box with the title is used. A message wrapped over the rows "ab" and
  // "cd" comes back as "ab cd", which lets a test compare whole sentences without knowing where
  // the lines break.
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(screen);
  for (std::string l; std::getline(in, l);) rows.push_back(cells_of(l));
  for (size_t y = 0; y < rows.size(); ++y) {
    std::string joined_row;
    for (const auto& c : rows[y]) joined_row += c;
    const int left = column_of(joined_row, "┌" + title);
    // The check comes before the cast below, as -1 turned into size_t would be a huge column.
    if (left < 0) continue;
    size_t right = static_cast<size_t>(left) + 1;
    while (right < rows[y].size() && rows[y][right] != "┐") ++right;
    std::string text;
    // Ends at the bottom border, and also at a row too short to reach the left one. Rows can be
    // short because blanks at their ends are left out of the screen text, and indexing past them
    // would be undefined.
    for (size_t k = y + 1; k < rows.size() && static_cast<size_t>(left) < rows[k].size() && rows[k][left] != "└"; ++k) {
      // Blanks are removed at the end of the row only. An empty row inside the box still adds the
      // one joining blank.
      std::string part;
      for (size_t x = static_cast<size_t>(left) + 1; x < right && x < rows[k].size(); ++x) part += rows[k][x];
      while (!part.empty() && part.back() == ' ') part.pop_back();
      if (!text.empty()) text += ' ';
      text += part;
    }
    return text;
  }
  return "";
}

}  // namespace

// At 80 columns neither the reset's question nor the option's refusal fits
// the footer: each is on the screen whole, and y/n answers as before.
TEST(TuiEndToEnd, AtEightyColumnsTheQuestionAndTheRefusalAreWhole) {
  test::TempDir tmp;
  ServedDaemon served(tmp, test::free_port());
  const auto view = tui_command(served.listen);
  httplib::Client client("127.0.0.1", std::stoi(served.listen.substr(served.listen.find(':') + 1)));
  auto engine_now = [&] {
    auto config = client.Get("/api/config");
    return config ? json::parse(config->body)["backend"]["current"].get<std::string>() : "(no answer)";
  };

  // `--backend whisper-cli` decides: the Settings say so, and offer no
  // engine change; R is refused with the whole sentence.
  served.start();
  {
    test::Tmux term(tmp / "t1", 80, 24, view, tui_env(tmp));
    ASSERT_TRUE(term.wait_for("daemon  running")) << term.screen();
    term.keys({"4"});
    ASSERT_TRUE(term.wait_for("Other settings are in the dashboard.")) << term.screen();
    // With the option in charge, the Settings name it as the source and must not suggest a change
    // that would be refused.
    const std::string settings = term.screen();
    EXPECT_NE(settings.find("Engine          whisper-cli (set by --backend)"), std::string::npos) << settings;
    EXPECT_EQ(settings.find("Change engine choices"), std::string::npos) << settings;
    EXPECT_EQ(settings.find("(recommended)"), std::string::npos) << settings;
    term.keys({"3", "R"});
    ASSERT_TRUE(term.wait_for("┌ Message ")) << term.screen();
    const std::string s = term.screen();
    // box_text() undoes the wrapping, so the whole sentence is compared although no row of 80
    // columns could hold it.
    EXPECT_EQ(box_text(s, " Message "),
              "engine.reset: The engine is set by the option --backend whisper-cli, which decides it at every start; "
              "nothing was changed. To change the engine, start Tavro with another --backend, or without it to "
              "choose the engine here.")
        << s;
    EXPECT_EQ(line(s, 23).rfind(" engine.reset: The engine is set by the option", 0), 0u) << s;
    // The key that closes the box does nothing else: g posts no guards
    // change (its answer would be in the footer at once), and a view key
    // leaves the view on Models.
    term.keys({"g"});
    ASSERT_TRUE(term.wait_without("┌ Message ")) << term.screen();
    // The key hints return to the footer once the box is gone, which shows that the message was
    // cleared there as well.
    ASSERT_TRUE(term.wait_for(" d download  x remove")) << term.screen();
    EXPECT_EQ(term.screen().find("guards.set"), std::string::npos) << term.screen();
    term.keys({"R"});
    ASSERT_TRUE(term.wait_for("┌ Message ")) << term.screen();
    term.keys({"1"});
    ASSERT_TRUE(term.wait_without("┌ Message ")) << term.screen();
    EXPECT_NE(term.screen().find("┌ Models "), std::string::npos) << term.screen();
    // No box is open any more, so this q ends the view instead of closing a message.
    term.keys({"q"});
    EXPECT_EQ(term.wait_exit(), 0);
  }
  served.stop();

  // The settings choose whisper-cli: R asks first, whole; "n" keeps it, "y"
  // switches.
  pin_in_settings(served.data, "whisper-cli");
  served.start();
  test::Tmux term(tmp / "t2", 80, 24, view, tui_env(tmp));
  ASSERT_TRUE(term.wait_for("daemon  running")) << term.screen();
  term.keys({"3", "R"});
  ASSERT_TRUE(term.wait_for("┌ Question ")) << term.screen();
  const std::string asked = term.screen();
  const std::string question = box_text(asked, " Question ");
  // The beginning and the ending are tested apart, since the middle depends on what is installed
  // where the test runs. Finding the ending shows that the question was not cut off.
  EXPECT_EQ(question.rfind("(y/n) Back to the recommended routing? auto ", 0), 0u) << asked;
  EXPECT_TRUE(question.ends_with(". Without internet access its jobs fail.") ||
              question.ends_with(". Jobs fail until it is."))
      << asked;
  EXPECT_EQ(line(asked, 23).rfind(" (y/n) Back to the recommended routing?", 0), 0u) << asked;
  term.keys({"n"});
  ASSERT_TRUE(term.wait_for(" engine.reset: not changed")) << term.screen();
  EXPECT_EQ(term.screen().find("┌ Question "), std::string::npos) << term.screen();
  EXPECT_EQ(engine_now(), "whisper-cli");
  term.keys({"R"});
  ASSERT_TRUE(term.wait_for("┌ Question ")) << term.screen();
  term.keys({"y"});
  ASSERT_TRUE(term.wait_for(" engine.reset: done")) << term.screen();
  EXPECT_EQ(engine_now(), "auto");
  term.keys({"q"});
  EXPECT_EQ(term.wait_exit(), 0);
  served.stop();
}

TEST(TuiEndToEnd, ADownloadSaysStartedAndThenWhyItFailed) {
  test::TempDir tmp;
  // The hub holds its refusal until the view has shown the start.
  std::atomic<bool> answer{false};
  test::StandIn hub;
  hub.get(".*", [&](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 1200 && !answer; ++i) std::this_thread::sleep_for(50ms);
    res.status = 404;
    res.set_content("no such file", "text/plain");
  });
  hub.start();
  ServedDaemon served(tmp, test::free_port());
  served.extra_env = {"ZADODIZEV_HF_ENDPOINT=" + hub.url(), "ZADODIZEV_MODELS_DIR=" + (tmp / "models").string()};
  served.start();
  test::Tmux term(tmp / "t", 160, 45, tui_command(served.listen), tui_env(tmp));
  ASSERT_TRUE(term.wait_for("daemon  running")) << term.screen();
  term.keys({"3"});
  ASSERT_TRUE(term.wait_for("ggml-base")) << term.screen();
  term.keys({"Down", "Down", "d"});
  // The leading line break ties the match to the start of a row, here the footer.
  ASSERT_TRUE(term.wait_for("\n models.download: started")) << term.screen();
  // The blank after the name keeps row_with() from stopping at a model whose longer name begins
  // the same way.
  EXPECT_NE(row_with(term.screen(), "ggml-base ").find("downloading"), std::string::npos) << term.screen();
  EXPECT_EQ(term.screen().find("models.download: done"), std::string::npos) << term.screen();

  // Lets the waiting handler send its 404. Until here the download could not end, so "started" was
  // certain to be seen.
  answer = true;
  ASSERT_TRUE(term.wait_for("\n models.download: The download did not finish")) << term.screen();
  const std::string s = term.screen();
  // The reason has to name the hub's status, not just say that the download failed. Row 44 is the
  // footer of a 45-row terminal.
  EXPECT_NE(line(s, 44).find("404"), std::string::npos) << s;
  EXPECT_NE(row_with(s, "ggml-base ").find("failed"), std::string::npos) << s;
  // The next key clears it, as any message.
  term.keys({"Down"});
  ASSERT_TRUE(term.wait_for("\n d download  x remove")) << term.screen();
  term.keys({"q"});
  EXPECT_EQ(term.wait_exit(), 0);
}

// The same statement on readiness is expected from four places: the status API, the models API,
// the Overview and `doctor`. With Whisper's models present the engine counts as ready, although
// some jobs would need a further download first.
TEST(TuiEndToEnd, ReadinessNamesWhatTheNextJobFetchesAndEveryAnswerAgrees) {
  if (speech_library_missing()) GTEST_SKIP() << "speech library not installed (scripts/install-deps.sh)";
  test::TempDir tmp;
  const auto models = tmp / "models";
  // Whisper's two models are there, Parakeet's files are not.
  sized_file(models / "ggml-base.bin", 147951465);
  sized_file(models / "ggml-tiny.bin", 77691713);
  ServedDaemon served(tmp, test::free_port());
  served.extra_args = {"--backend", "auto"};
  served.extra_env = {"ZADODIZEV_MODELS_DIR=" + models.string()};
  served.start();
  // Written once and used in every expectation below, so a changed wording in one answer alone
  // shows up as a failure.
  const std::string fetch = "jobs in a Parakeet language first fetch its 4 files (670 MB)";

  httplib::Client client(served.listen.substr(0, served.listen.find(':')),
                         std::stoi(served.listen.substr(served.listen.find(':') + 1)));
  auto status = client.Get("/api/status");
  ASSERT_TRUE(status) << "no answer";
  const json doc = json::parse(status->body);
  EXPECT_EQ(doc["backend"], "auto") << doc;
  EXPECT_EQ(doc["backendReady"], true) << doc;
  EXPECT_EQ(doc["backendDetail"], "whisper-cli/ggml-base; " + fetch) << doc;
  auto listed = client.Get("/api/models");
  ASSERT_TRUE(listed);
  const json models_doc = json::parse(listed->body);
  // Stays null when no engine has the id "auto"; the expectations below then fail and print it.
  json automatic;
  for (const auto& e : models_doc["engines"])
    if (e["id"] == "auto") automatic = e;
  EXPECT_EQ(automatic["ready"], true) << automatic;
  EXPECT_EQ(automatic["detail"], fetch) << automatic;

  test::Tmux term(tmp / "t", 160, 45, tui_command(served.listen), tui_env(tmp));
  ASSERT_TRUE(term.wait_for("Transcriber   auto (ready)")) << term.screen();
  // The detail stands on a row of its own, indented so that it begins under the value after
  // "Transcriber".
  EXPECT_NE(term.screen().find("\n│              whisper-cli/ggml-base; " + fetch), std::string::npos) << term.screen();
  term.keys({"q"});
  EXPECT_EQ(term.wait_exit(), 0);

  // `doctor` is a separate process with its own command line. It gets the same engine, data
  // directory and models directory as the daemon, and so must come to the same sentence.
  test::Finished doctor = test::run_quillfen(
      {"--device", served.phone.url(), "--backend", "auto", "doctor"},
      test::pinned_engine_env({"ZADODIZEV_DATA_DIR=" + (tmp / "data").string(), "ZADODIZEV_MODELS_DIR=" + models.string(),
                               "QUILLFEN_DEVICE_TOKEN=t", "HOME=" + tmp.path().string(), "PATH=/usr/bin:/bin",
                               "NO_COLOR=1"}),
      tmp.path());
  EXPECT_EQ(doctor.status, 0) << doctor.err;
  EXPECT_NE(doctor.out.find("\n         ready — whisper-cli/ggml-base; " + fetch + "\n"), std::string::npos) << doctor.out;
}

// Each block starts a fresh view against an address where nobody listens, since only the drawing
// matters. Size, colour, locale and terminal type are varied one after the other through the
// terminal and its environment.
TEST(TuiEndToEnd, SizesColoursAndLocales) {
  test::TempDir tmp;
  const std::string nowhere = listen_on(test::free_port());
  {
    test::Tmux term(tmp / "a", 200, 60, tui_command(nowhere), tui_env(tmp));
    ASSERT_TRUE(term.wait_for(" Not connected ")) << term.screen();
    term.keys({"?"});
    ASSERT_TRUE(term.wait_for(" Help ")) << term.screen();
    std::string s = term.screen();
    // The position fits a box of 56 by 20 cells in the centre: (200 - 56) / 2 = 72 and (60 - 20) /
    // 2 = 20. After the resize to 80 by 24 the same sums give column 12 and row 2.
    EXPECT_EQ(column_of(line(s, 20), "┌ Help"), 72) << s;
    // A resize is drawn without a key.
    term.resize(80, 24);
    ASSERT_TRUE(term.wait_for(" █ ▀   ▀ █  ┌ Help")) << term.screen();
    ASSERT_TRUE(term.wait_for("Any key closes this.")) << term.screen();
    s = term.screen();
    EXPECT_EQ(column_of(line(s, 2), "┌ Help"), 12) << s;
    // With the help open any key closes it and does nothing else; the Escape after it finds no box
    // and ends the view.
    term.keys({"x"});
    ASSERT_TRUE(term.wait_without(" Help ")) << term.screen();
    term.keys({"Escape"});
    EXPECT_EQ(term.wait_exit(), 0) << term.screen();
  }
  {
    test::Tmux term(tmp / "b", 100, 30, tui_command(nowhere), tui_env(tmp, {"TERM=tmux-direct"}));
    ASSERT_TRUE(term.wait_for(" Not connected ")) << term.screen();
    const std::string s = term.screen(true);
    // screen(true) keeps the escape sequences. "38;2;r;g;b" sets the text colour and "48;2;r;g;b"
    // the background directly, without a palette; they are looked for in the tab row and in the
    // footer.
    EXPECT_NE(line(s, 3).find("38;2;204;241;63"), std::string::npos) << line(s, 3);
    EXPECT_NE(line(s, 29).find("48;2;26;45;69"), std::string::npos) << line(s, 29);
    term.keys({"C-c"});
    // Ctrl-C ends the view with status 0, like q.
    EXPECT_EQ(term.wait_exit(), 0);
  }
  {
    test::Tmux term(tmp / "c", 100, 30, tui_command(nowhere), tui_env(tmp, {"TERM=tmux-direct", "NO_COLOR=1"}));
    ASSERT_TRUE(term.wait_for(" Not connected ")) << term.screen();
    const std::string s = term.screen(true);
    // NO_COLOR removes both colour sequences, even on a terminal that has direct colour. The
    // chosen tab must still stand out, so bold and reverse ("1;7") remain.
    EXPECT_EQ(s.find("38;"), std::string::npos) << s;
    EXPECT_EQ(s.find("48;"), std::string::npos) << s;
    EXPECT_NE(line(s, 3).find("\x1b[1;7m1 Overview"), std::string::npos) << line(s, 3);
    term.keys({"q"});
    EXPECT_EQ(term.wait_exit(), 0);
  }
  {
    test::Tmux term(tmp / "d", 100, 30, tui_command(nowhere), tui_env(tmp, {"LC_ALL=C"}));
    ASSERT_TRUE(term.wait_for(" Not connected ")) << term.screen();
    // In the C locale the logo is drawn with ASCII characters in place of the block characters
    // seen in the first part of the test.
    EXPECT_NE(term.screen().find(" | .   . |   Tavro"), std::string::npos) << term.screen();
    term.keys({"q"});
    EXPECT_EQ(term.wait_exit(), 0);
  }
  {
    // A terminal without a usable description draws with xterm's.
    test::Tmux term(tmp / "e", 100, 30, tui_command(nowhere), tui_env(tmp, {"TERM=dumb"}));
    ASSERT_TRUE(term.wait_for(" Not connected ")) << term.screen();
    // The locale is still C.UTF-8 here, as the extra TERM replaces only that default, yet the
    // ASCII logo is expected.
    EXPECT_NE(term.screen().find(" | .   . |   Tavro"), std::string::npos) << term.screen();
    term.keys({"q"});
    EXPECT_EQ(term.wait_exit(), 0);
  }
}

TEST(TuiEndToEnd, OddDocumentsAreDrawnAndTheViewLives) {
  test::TempDir tmp;
  std::atomic<bool> failing_jobs{false};
  test::StandIn daemon;
  auto doc = [](std::string body) {
    // The handler keeps its own copy of the body, because it is called long after doc() has
    // returned.
    return [body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); };
  };
  daemon.get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(<!doctype html><html lang="en" data-csrf="tok">)", "text/html");
  });
  // The version is a number instead of a string, and the view takes such a daemon for one older
  // than 0.7.3.
  daemon.get("/api/status", doc(R"({"version":7})"));
  daemon.get("/api/jobs", [&](const httplib::Request&, httplib::Response& res) {
    if (failing_jobs) {
      res.status = 500;
      res.set_content(R"({"error":"x"})", "application/json");
      return;
    }
    res.set_content(json{{"jobs",
                          {{{"state", "done"}, {"title", "before"}},
                           {{"state", "queued"}, {"title", "evil \x1b[2J \u009b \u061c end"}},
                           {{"state", "done"}, {"title", "after"}}}}}
                        .dump(),
                    "application/json");
  });
  daemon.get("/api/models/ops/catalog.list",
             doc(R"({"models":[{"id":7,"sizeBytes":-1,"languages":"en","download":{"phase":"x","fraction":"y"}}]})"));
  // Three times to be drawn: a fraction, the first second of the year 10000, and 0. Only the last
  // gets a date, as the Activity rows below show.
  daemon.get("/api/activity", doc(R"({"events":[{"at":1.5,"kind":"a1","title":"first"},
    {"at":253402300800,"kind":"a2","title":"second"},{"at":0,"kind":"a3","title":"third"}]})"));
  daemon.get("/api/metrics/history", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><body>metrics</body></html>", "text/html");
  });
  // Every POST would succeed and be recorded, so the check near the end finds any that was sent.
  daemon.post(".*", doc("{}"));
  daemon.start();

  test::Tmux term(tmp / "t", 100, 30, tui_command(listen_on(daemon.port())), tui_env(tmp));
  ASSERT_TRUE(term.wait_for("daemon  running, older than 0.7.3")) << term.screen();
  std::string s = term.screen();
  EXPECT_NE(s.find("Activity      -"), std::string::npos) << s;
  EXPECT_NE(s.find("CPU, 15 min   no history yet"), std::string::npos) << s;

  term.keys({"2"});
  ASSERT_TRUE(term.wait_for(" Jobs (3) ")) << term.screen();
  s = term.screen();
  // Each control character becomes one replacement character. Of the clear-screen sequence only
  // the escape byte is replaced, so "[2J" stays behind as plain text and clears nothing.
  EXPECT_NE(s.find("evil \uFFFD[2J \uFFFD \uFFFD end"), std::string::npos) << s;
  // The Arabic letter mark, a bidirectional control, never reaches the pane.
  EXPECT_EQ(s.find("\u061c"), std::string::npos) << s;
  // The rows above and below the hostile title are where they belong, so its control characters
  // moved nothing on the screen.
  EXPECT_NE(line(s, 6).find("before"), std::string::npos) << s;
  EXPECT_NE(line(s, 8).find("after"), std::string::npos) << s;
  EXPECT_NE(line(s, 1).find("pairing not paired"), std::string::npos) << s;

  term.keys({"3"});
  ASSERT_TRUE(term.wait_for(" Models ")) << term.screen();
  s = term.screen();
  // The numeric id is shown as "7", the negative size as "-" and the unusable fraction as 0%. The
  // languages, a string where a list is expected, are not drawn.
  const std::string model = line(s, 6);
  EXPECT_EQ(model.substr(0, std::string("│7 ").size()), "│7 ") << s;
  EXPECT_NE(model.find(" - "), std::string::npos) << model;
  EXPECT_NE(model.find("x 0%"), std::string::npos) << model;
  EXPECT_EQ(model.find("en"), std::string::npos) << model;
  // An id that is not a string can be shown but not used: the language prompt below names no
  // model, and this key must not start a download.
  term.keys({"d"});
  // The prompt promises no clearing, and an empty answer sends nothing.
  term.keys({"s"});
  ASSERT_TRUE(term.wait_for("\n Language for  (e.g. fr): _")) << term.screen();
  EXPECT_EQ(term.screen().find("clears"), std::string::npos) << term.screen();
  term.keys({"Enter"});
  ASSERT_TRUE(term.wait_for("\n No language given")) << term.screen();
  term.keys({"5"});
  ASSERT_TRUE(term.wait_for(" Recent activity ")) << term.screen();
  s = term.screen();
  // The two times without a date leave 12 blanks, the width of "01-01 00:00 ", so the kinds stay
  // in one column.
  EXPECT_TRUE(line(s, 6).starts_with("│            a1")) << s;
  EXPECT_TRUE(line(s, 7).starts_with("│            a2")) << s;
  EXPECT_TRUE(line(s, 8).starts_with("│01-01 00:00 a3")) << s;

  failing_jobs = true;
  term.keys({"1"});
  // A failed jobs request leaves no old rows standing: the counts drop to 0 here and the Jobs view
  // is empty.
  ASSERT_TRUE(term.wait_for("Jobs          0 working, 0 queued, 0 failed, 0 done (last 100)")) << term.screen();
  term.keys({"2"});
  ASSERT_TRUE(term.wait_for(" Jobs (0) ")) << term.screen();
  for (const auto& r : daemon.requests()) EXPECT_NE(r.method, "POST") << r.path;
  term.keys({"q"});
  EXPECT_EQ(term.wait_exit(), 0);

  // A page whose token was never filled in: no link, so no API request.
  test::StandIn unfilled;
  unfilled.get(".*", [](const httplib::Request&, httplib::Response& res) {
    // The page holds the template's placeholder instead of a token. Every path gets this page, so
    // a view that took the placeholder for a token would go on to request API paths.
    res.set_content(R"(<html data-csrf="{{csrf}}">)", "text/html");
  });
  unfilled.start();
  test::Tmux second(tmp / "u", 100, 30, tui_command(listen_on(unfilled.port())), tui_env(tmp));
  ASSERT_TRUE(second.wait_for(" Not connected ")) << second.screen();
  std::this_thread::sleep_for(2500ms);  // past one retry
  second.keys({"q"});
  EXPECT_EQ(second.wait_exit(), 0);
  // Without any request the loop below would pass without checking anything.
  ASSERT_FALSE(unfilled.requests().empty());
  for (const auto& r : unfilled.requests()) EXPECT_EQ(r.path, "/");
}

// Covers the ways a view ends without a key, and what it costs while nothing happens. In each case
// the alternate screen must have been left afterwards.
TEST(TuiEndToEnd, IdleWaitsAndEndsOnEndOfInputOrSignals) {
  test::TempDir tmp;
  const std::string nowhere = listen_on(test::free_port());
  {
    test::Tmux term(tmp / "a", 100, 30, tui_command(nowhere), tui_env(tmp));
    ASSERT_TRUE(term.wait_for(" Not connected ")) << term.screen();
    const pid_t pid = term.command_pid();
    const long before = read_calls(pid);
    std::this_thread::sleep_for(10s);
    const long after = read_calls(pid);
    // If the count could not be read, both values would be -1 and their difference 0, which would
    // pass; so the first is checked.
    ASSERT_GE(before, 0);
    // 200 reads in 10 seconds allow about 20 a second, enough for retries and timers but far below
    // a loop that reads without waiting.
    EXPECT_LE(after - before, 200) << "reads while idle";
    // SIGTERM ends the view as "q" does, the terminal given back.
    kill(pid, SIGTERM);
    EXPECT_EQ(term.wait_exit(), 0);
    EXPECT_EQ(term.format("#{alternate_on}"), "0");
  }
  {
    // End of input: the error, at once, not a spinning loop.
    test::Tmux term(tmp / "b", 100, 30,
                    {"/bin/sh", "-c", "exec \"$0\" --listen \"$1\" tui </dev/null", QUILLFEN_BINARY, nowhere},
                    tui_env(tmp));
    // The shell takes the binary as $0 and the address as $1, and `exec` puts the view in its
    // place, so the status is the view's own. Only its input is /dev/null; the output is still a
    // terminal, so it gets further than the refusal in the first test.
    ASSERT_EQ(term.wait_exit(), 1) << term.screen();
    EXPECT_NE(term.screen().find("Error: reading the terminal"), std::string::npos) << term.screen();
    EXPECT_EQ(term.format("#{alternate_on}"), "0");
  }
  {
    // A fatal signal gives the terminal back before the process dies of it.
    test::Tmux term(tmp / "c", 100, 30, tui_command(nowhere), tui_env(tmp));
    ASSERT_TRUE(term.wait_for(" Not connected ")) << term.screen();
    // Makes sure the alternate screen was in use, so that the 0 afterwards means it was left.
    ASSERT_EQ(term.format("#{alternate_on}"), "1");
    kill(term.command_pid(), SIGSEGV);
    // 139 is 128 + 11, the shell's way of reporting death by SIGSEGV: the view must still die of
    // the signal, not turn it into an ordinary exit.
    ASSERT_EQ(term.wait_exit(), 139) << term.screen();
    EXPECT_EQ(term.format("#{alternate_on}"), "0");
    EXPECT_NE(term.screen().find(" icanon "), std::string::npos) << term.screen();
  }
}
