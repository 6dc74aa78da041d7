/*
 * Checks the banner and the command dispatch by calling them inside the test process, with no
 * child binary. The banner tests are plain calls that compare text. The dispatch tests share a
 * fixture that swaps the migration hook for a harmless one and points the log at a string. Its run
 * helper redirects standard output and turns a thrown Error into a value. A test can therefore
 * look at status, output, error, log and migration count side by side after each command.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "heartbeat.h"
#include "main_app.h"
#include "platform/error.h"
#include "platform/log.h"
#include "support/temp_dir.h"

using namespace quillfen;

// Both styles draw the same three rows, one with block characters and a middle dot, the other in
// ASCII with a hyphen. Rows one and two are compared whole. The third is held only to its
// separator and, with glyphs, its prefix and the absence of a web address.
TEST(Banner, LinesWithAndWithoutGlyphs) {
  auto g = main::banner_lines(true);
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0], " █ ▄   ▄ █   Tavro");
  EXPECT_EQ(g[1], " █ █ █ █ █   by Quillfen");
  // With a start position of 0, rfind can match only at the very front, so a result of 0 means
  // "starts with" and anything else is npos.
  EXPECT_EQ(g[2].rfind(" █ ▀   ▀ █   ", 0), 0u);
  EXPECT_NE(g[2].find(" · "), std::string::npos);
  EXPECT_EQ(g[2].find("https://"), std::string::npos);
  auto a = main::banner_lines(false);
  EXPECT_EQ(a[0], " | .   . |   Tavro");
  EXPECT_EQ(a[1], " | | | | |   by Quillfen");
  EXPECT_NE(a[2].find(" - "), std::string::npos);
}

// An empty string is how the function says "print no banner". A false first argument, a non-empty
// NO_COLOR and the terminal type "dumb" each lead to it on their own.
TEST(Banner, Decision) {
  EXPECT_EQ(main::banner_text_for(false, nullptr, nullptr, true), "");
  EXPECT_EQ(main::banner_text_for(true, "1", nullptr, true), "");
  // An empty NO_COLOR counts as not set, so the banner stays.
  EXPECT_NE(main::banner_text_for(true, "", nullptr, true), "");
  // Any non-empty NO_COLOR removes the banner, even one that is not UTF-8.
  EXPECT_EQ(main::banner_text_for(true, "\xff", nullptr, true), "");
  EXPECT_EQ(main::banner_text_for(true, nullptr, "dumb", true), "");
  EXPECT_NE(main::banner_text_for(true, nullptr, "xterm", true), "");
  auto t = main::banner_text_for(true, nullptr, nullptr, false);
  // The false last argument picks the ASCII rows. Each row is coloured and reset before its text
  // gets a style of its own, bold here and dim on the second row, so the colour cannot run on into
  // the words.
  EXPECT_EQ(t.rfind("\x1b[38;2;204;241;63m | .   . |\x1b[0m\x1b[1m   Tavro\x1b[0m\n", 0), 0u) << t;
  auto u = main::banner_text_for(true, nullptr, nullptr, true);
  EXPECT_NE(u.find("\x1b[38;2;204;241;63m █ █ █ █ █\x1b[0m\x1b[2m   by Quillfen\x1b[0m\n"), std::string::npos);
  EXPECT_EQ(u.back(), '\n');
}

// The variables are asked in the order LC_ALL, LC_CTYPE, LANG, and the first one that is non-empty
// and valid UTF-8 decides alone. A German ISO-8859-1 LC_CTYPE thus beats a UTF-8 LANG. When none
// decides, the answer is true.
TEST(Banner, LocaleRule) {
  struct Case {
    std::optional<std::string> lc_all, lc_ctype, lang;
    bool utf8;
  };
  // The spelling is matched without regard to case, and "utf8" is as good as "UTF-8". The literal
  // before "C" is split in two because C is a hex digit and would otherwise be swallowed by the
  // escape.
  const Case cases[] = {
      {"C", std::nullopt, "en_US.UTF-8", false},
      {std::nullopt, std::nullopt, std::nullopt, true},
      {"", "", "en_US.utf8", true},
      {std::nullopt, "de_DE.ISO-8859-1", "en_US.UTF-8", false},
      {"EN_us.Utf-8", std::nullopt, std::nullopt, true},
      // A value that is not valid UTF-8 (overlong, surrogate) is skipped,
      // not read as a non-UTF-8 locale.
      {"\xc0\xaf" "C", std::nullopt, "en_US.UTF-8", true},
      {"\xed\xa0\x80", "C", std::nullopt, false},
      {"\xff", "\xfe", std::nullopt, true},
  };
  for (const auto& c : cases) {
    // All three variables are given in every round, so the locale of whoever runs the tests cannot
    // decide a case.
    test::ScopedEnv env({{"LC_ALL", c.lc_all}, {"LC_CTYPE", c.lc_ctype}, {"LANG", c.lang}});
    EXPECT_EQ(main::locale_is_utf8(), c.utf8) << c.lc_all.value_or("-") << "/" << c.lang.value_or("-");
  }
}

// ---- Dispatch ----

namespace {

// Runs async_main in this process with stdout captured and the migration
// replaced by one that does nothing, unless a test sets its own.
class Dispatch : public ::testing::Test {
 protected:
  // The hook is a global, so its value has to be saved before it is overwritten; TearDown puts
  // that value back for the tests that follow.
  void SetUp() override {
    saved_ = main::app_identity_migration;
    // The real migration would look at this user's own data folder.
    main::app_identity_migration = [] { return migrate::Report{}; };
    log::capture(&log_);
  }
  void TearDown() override {
    // The log holds a pointer to a member of this fixture, so the capture has to end before the
    // fixture is destroyed.
    log::capture(nullptr);
    main::app_identity_migration = saved_;
  }

  struct Outcome {
    // Stays -1 when the command throws, so a failed run can never be taken for exit status 0.
    int status = -1;
    std::string out;
    std::optional<std::string> error;  // the top message of a thrown Error
  };

  // Puts the program name in front, as async_main expects a full argument list. The list is taken
  // by value, so the caller's table entry is left as it was.
  Outcome run(std::vector<std::string> args) {
    args.insert(args.begin(), "quillfen");
    std::ostringstream captured;
    auto* old = std::cout.rdbuf(captured.rdbuf());
    Outcome o;
    try {
      o.status = main::async_main(args);
    } catch (const Error& e) {
      o.error = e.top();
    }
    // Reached after a thrown Error as well. The buffer belongs to a local stream, and std::cout
    // would point at a dead object if it were not handed back before the return.
    std::cout.rdbuf(old);
    o.out = captured.str();
    return o;
  }

  // The stub captures this fixture. TearDown replaces it, so it is not called once the counter is
  // gone.
  void count_migrations() {
    main::app_identity_migration = [this] {
      ++migrations_;
      return migrate::Report{};
    };
  }

  int migrations_ = 0;
  std::string log_;
  std::function<migrate::Report()> saved_;
};

}  // namespace

// Every way to pair, and the setup page.
const char* const kUnpaired =
    "no device address. Pair this machine once:\n  quillfen pair --device http://<phone>:<port>   (token on stdin)\n"
    "  quillfen pair --account   (an account token on stdin)\n  quillfen pair --code CODE   (a short-lived pairing code)\n"
    "or start `quillfen serve` unpaired and open the setup page it serves, http://127.0.0.1:7788 by default.";

// A plain file where the folder should be makes reads fail for a reason other than "not there".
// That must surface as its own message, since advice to pair would send the user the wrong way.
TEST_F(Dispatch, ADataDirectoryThatCannotBeReadIsReportedAsSuch) {
  test::TempDir tmp;
  test::write_file(tmp / "plain", "a file, not a folder");
  test::ScopedEnv env({{"ZADODIZEV_DATA_DIR", (tmp / "plain").string()}, {"QUILLFEN_DEVICE_URL", std::nullopt}});
  for (const char* command : {"jobs", "status"}) {
    const auto o = run({command});
    EXPECT_EQ(o.error, "the data directory " + (tmp / "plain").string() + " cannot be read") << command;
  }
  // One that is not there yet is a first start: still told how to pair.
  test::ScopedEnv fresh({{"ZADODIZEV_DATA_DIR", (tmp / "fresh").string()}});
  EXPECT_EQ(run({"jobs"}).error, kUnpaired);
}

TEST_F(Dispatch, MigrationRunsForEveryRoadButTheFirst) {
  test::ScopedEnv env({{"ZADODIZEV_LOG", std::nullopt}});
  count_migrations();
  struct Case {
    std::vector<std::string> args;
    bool migrates;
    std::optional<std::string> error;
  };
  // The two --listen rows show the order of the checks. With "dashboard" the address is refused
  // before the migration, so the count stays 0. Without a command the migration runs first and the
  // setup gate refuses afterwards, so the count is 1.
  const Case cases[] = {
      {{"version"}, false, std::nullopt},
      {{"version", "--json"}, false, std::nullopt},
      {{"--licenses"}, false, std::nullopt},
      {{"--licenses", "dashboard"}, false, std::nullopt},
      {{"tui"},
       false,
       "`quillfen tui` needs an interactive terminal; for scripts use `quillfen models op ... --json` or the local API"},
      {{"commands", "--json", "zzz"}, false, std::nullopt},
      {{"--listen", "0.0.0.0:7788", "dashboard"}, false, "Desktop launch requires a loopback --listen address"},
      {{"dashboard-secure"}, true, std::nullopt},
      {{"migrate-app-id"}, true, std::nullopt},
      {{"pair"}, true, "pair needs one of --device <url>, --account or --code <CODE>"},
      {{"models", "download", "Nope"}, true, "unknown model \"Nope\""},
      // A client command of road D runs the start sequence, which needs a pairing.
      {{"seek", "3"}, true,
       kUnpaired},
      {{"doctor"}, true,
       kUnpaired},
      // Nothing is paired: the setup gate refuses an address off loopback.
      {{"--listen", "0.0.0.0:7788"}, true, "Pair Tavro locally first, using a loopback --listen address"},
  };
  for (const auto& c : cases) {
    // On a terminal of its own the view would take that terminal over.
    if (c.args == std::vector<std::string>{"tui"} && isatty(STDOUT_FILENO)) continue;
    // The counter belongs to the fixture and would add up over the table, while each row expects
    // exactly 0 or 1.
    migrations_ = 0;
    auto o = run(c.args);
    std::string shown = c.args.empty() ? "(bare)" : c.args[0];
    EXPECT_EQ(migrations_, c.migrates ? 1 : 0) << shown;
    EXPECT_EQ(o.error, c.error) << shown;
    if (!c.error) {
      EXPECT_EQ(o.status, 0) << shown;
    }
  }
  // The serve road's start says how it raised its descriptor limit and how
  // its run priority orders it; nothing else may be logged.
  std::string rest;
  // By now the log holds the lines of every row, so this one pass covers the whole table.
  std::istringstream lines(log_);
  for (std::string line; std::getline(lines, line);)
    if (line.find("open-descriptor limit") == std::string::npos && line.find("quillfen::run_priority:") == std::string::npos)
      rest += line + "\n";
  EXPECT_EQ(rest, "");
}

// The version command wins over --licenses, while --licenses wins over "dashboard" and
// "migrate-app-id", which then do not run.
TEST_F(Dispatch, RoadAOutputs) {
  EXPECT_EQ(run({"version"}).out, "quillfen " + main::version_text() + "\n");
  EXPECT_EQ(run({"--licenses", "version"}).out, "quillfen " + main::version_text() + "\n");
  EXPECT_EQ(run({"--licenses"}).out, std::string(main::licence_notices()));
  EXPECT_EQ(run({"--licenses", "dashboard"}).out, std::string(main::licence_notices()));
  EXPECT_EQ(run({"--licenses", "migrate-app-id"}).out, std::string(main::licence_notices()));
  EXPECT_EQ(run({"dashboard-secure"}).out, std::string(main::kDashboardSecureLine) + "\n");

  auto json = run({"version", "--json"}).out;
  ASSERT_EQ(json.back(), '\n');
  // The first newline is also the last character, so the JSON takes exactly one line.
  EXPECT_EQ(json.find('\n'), json.size() - 1);
  // The ordered type keeps the keys as they were printed. The plain json type would sort them
  // itself and hide a wrong order.
  auto parsed = nlohmann::ordered_json::parse(json);
  std::vector<std::string> keys;
  for (auto& [k, v] : parsed.items()) {
    keys.push_back(k);
    EXPECT_TRUE(v.is_string()) << k;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"built", "commit", "copyright", "homepage", "name", "product", "target",
                                            "version"}));
  EXPECT_EQ(parsed["name"], "quillfen");
  EXPECT_EQ(parsed["product"], "Tavro by Quillfen");
  // The search starts at the last key because earlier values, such as the product name, contain
  // spaces of their own.
  EXPECT_EQ(json.find(' ', json.find("\"version\"")), std::string::npos) << "compact";
}

TEST_F(Dispatch, FailedMigrationWarnsAndGoesOn) {
  test::ScopedEnv env({{"ZADODIZEV_LOG", std::nullopt}, {"NO_COLOR", "1"}});
  // The return type is spelled out because a body that only throws would be deduced as void, which
  // does not convert to the hook's type.
  main::app_identity_migration = []() -> migrate::Report {
    throw Error(std::vector<std::string>{"copying the former data folder", "Permission denied (os error 13)"});
  };
  auto o = run({"dashboard-secure"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, std::string(main::kDashboardSecureLine) + "\n");
  EXPECT_NE(log_.find("WARN"), std::string::npos) << log_;
  EXPECT_NE(log_.find(std::string(main::kMigrationWarning)), std::string::npos) << log_;
  EXPECT_NE(log_.find("err=copying the former data folder"), std::string::npos) << log_;
  EXPECT_EQ(log_.find("Permission denied"), std::string::npos) << "only the top message: " << log_;

  // A command that fails on its own still fails with its own error.
  test::TempDir data;
  // Gives the command an empty data folder of the test's own. The action names are case-sensitive,
  // so "Get" is unknown though "get" exists.
  env.set("ZADODIZEV_DATA_DIR", data.path().string());
  EXPECT_EQ(run({"priority", "Get"}).error, "unknown action \"Get\": get, set or plist-keys");
}

// Here the migration is the command itself, so its failure becomes status 1 and a line on standard
// output. Nothing is thrown, which is why the error stays empty.
TEST_F(Dispatch, MigrateAppIdReportsItsOwnOutcome) {
  main::app_identity_migration = [] {
    return migrate::Report{false, migrate::DataStatus::Copied, migrate::KeychainStatus::Unsupported, true};
  };
  auto ok = run({"migrate-app-id"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out,
            "{\n  \"alreadyDone\": false,\n  \"data\": \"copied\",\n  \"keychain\": \"unsupported\",\n"
            "  \"markerWritten\": true\n}\n");

  main::app_identity_migration = []() -> migrate::Report {
    throw Error(std::vector<std::string>{"writing app-id-migration.json", "No space left on device"});
  };
  auto failed = run({"migrate-app-id"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.error, std::nullopt);
  EXPECT_EQ(failed.out, "migration failed: writing app-id-migration.json\n");
  EXPECT_EQ(log_, "") << "reported, not logged";
}

// A bad command line yields status 2 as a return value, not as an Error, and both it and the help
// text end the run before the migration hook.
TEST_F(Dispatch, ParseErrorsAndHelpRunNothing) {
  count_migrations();
  EXPECT_EQ(run({"nosuch"}).status, 2);
  EXPECT_EQ(run({"serve", "--device", "http://127.0.0.1:1"}).status, 2);
  auto help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: quillfen [OPTIONS] [COMMAND]"), std::string::npos);
  EXPECT_EQ(migrations_, 0);
}
