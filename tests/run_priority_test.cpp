// The run priority: parsing, run-priority.json, the effective report and
// the process priority on Linux.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "run_priority_store.h"
#include "support/temp_dir.h"

using namespace quillfen;
using run_priority::RunPriority;

TEST(RunPriority, ParseTrimsAndFoldsAsciiCase) {
  struct Case {
    const char* text;
    std::optional<RunPriority> want;
  };
  const Case cases[] = {
      {"low", RunPriority::Low},
      {"BALANCED", RunPriority::Balanced},
      {" high\n", RunPriority::High},
      {"\t HiGh \r\n", RunPriority::High},
      {"\xe2\x80\x83low\xc2\xa0", RunPriority::Low},  // Unicode white space around
      {"", std::nullopt},
      {" \n\t", std::nullopt},
      {"medium", std::nullopt},
      {"h igh", std::nullopt},
      {"h\xc3\xafgh", std::nullopt},  // an accented letter
      {"H\xc4\xb0GH", std::nullopt},  // a non-ASCII capital I
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_priority::parse_run_priority(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(RunPriority, StoredFileIsReadCaseSensitively) {
  struct Case {
    const char* text;
    RunPriority want;
  };
  const Case cases[] = {
      {R"({"priority": "low"})", RunPriority::Low},
      {R"({"priority": "high", "note": [1, 2]})", RunPriority::High},
      {"{\"priority\": \"low\"}\n\n", RunPriority::Low},
      {R"({"priority": "High"})", RunPriority::Balanced},
      {R"({"priority": " low"})", RunPriority::Balanced},
      {R"({"priority": "medium"})", RunPriority::Balanced},
      {R"({"priority": null})", RunPriority::Balanced},
      {R"({})", RunPriority::Balanced},
      {R"({"priority": "low"} x)", RunPriority::Balanced},
      {"not json", RunPriority::Balanced},
      {"", RunPriority::Balanced},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    test::write_file(tmp / "run-priority.json", c.text);
    EXPECT_EQ(run_priority::load(tmp.path()), c.want) << c.text;
  }
  test::TempDir tmp;
  EXPECT_EQ(run_priority::load(tmp / "missing"), RunPriority::Balanced) << "no file";
}

TEST(RunPriority, SaveWritesThreeLinesAndReadsBack) {
  test::TempDir tmp;
  const auto dir = tmp / "a" / "b";
  for (auto p : {RunPriority::High, RunPriority::Low, RunPriority::Balanced}) {
    run_priority::save(dir, p);
    EXPECT_EQ(test::read_file(dir / "run-priority.json"),
              "{\n  \"priority\": \"" + std::string(run_priority::as_str(p)) + "\"\n}");
    EXPECT_EQ(run_priority::load(dir), p);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "run-priority.json.tmp"));

  // A folder in the file's place: the error names the file, nothing changes.
  test::TempDir other;
  std::filesystem::create_directories(other / "run-priority.json" / "x");
  try {
    run_priority::save(other.path(), RunPriority::Low);
    FAIL() << "replaced a folder";
  } catch (const Error& e) {
    EXPECT_EQ(e.top(), "writing " + (other / "run-priority.json").string());
  }
}

TEST(RunPriority, PlistKeys) {
  EXPECT_EQ(run_priority::plist_keys(RunPriority::Low), (std::vector<std::string>{"ProcessType=Background"}));
  EXPECT_EQ(run_priority::plist_keys(RunPriority::Balanced),
            (std::vector<std::string>{"ProcessType=Standard", "Nice=5"}));
  EXPECT_EQ(run_priority::plist_keys(RunPriority::High), (std::vector<std::string>{"ProcessType=Standard"}));
}

TEST(RunPriority, EffectiveReportReadsTheInstalledLaunchAgent) {
  struct Case {
    const char* plist;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"<dict><key>Label</key><string>x</string><key>ProcessType</key>\n  <string>Background</string></dict>",
       "Background"},
      {"<key>ProcessType</key><string> Standard &amp;</string>", " Standard &amp;"},
      {"<key>ProcessType</key><integer>1</integer><string>Later</string>", "Later"},
      {"<dict><key>Label</key><string>x</string></dict>", std::nullopt},
      {"<key>ProcessType</key><string>unterminated", std::nullopt},
      {"<key>ProcessType</key>", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_priority::process_type_in_plist(c.plist), c.want) << c.plist;
  }

  test::TempDir home;
  EXPECT_EQ(run_priority::installed_process_type(home.path().string()), std::nullopt) << "no property list";
  EXPECT_EQ(run_priority::installed_process_type(std::nullopt), std::nullopt) << "no home";
  test::write_file(home / std::string(run_priority::kLaunchAgentPlist),
                   "<plist><dict><key>ProcessType</key><string>Background</string></dict></plist>");
  EXPECT_EQ(run_priority::installed_process_type(home.path().string()), "Background");

  {
    test::ScopedEnv env({{"HOME", home.path().string()}});
    const auto report = run_priority::effective();
    EXPECT_EQ(report.process_type, "Background");
    EXPECT_EQ(report.nice, getpriority(PRIO_PROCESS, 0));
  }
  {
    test::ScopedEnv env({{"HOME", std::nullopt}});
    const auto report = run_priority::effective();
    EXPECT_EQ(report.process_type, std::nullopt);
    EXPECT_EQ(json::write(report), "{\"nice\":" + std::to_string(report.nice) + ",\"processType\":null}");
  }
}

// Runs in a child process: the test's own priority stays as it was.
TEST(RunPriorityDeathTest, ApplySetsEveryThreadsNiceValue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<pid_t> tid = 0;
        std::atomic<bool> stop = false;
        std::thread worker([&] {
          tid = static_cast<pid_t>(syscall(SYS_gettid));
          while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        while (tid == 0) std::this_thread::yield();
        int status = 0;
        try {
          run_priority::apply(RunPriority::Low);
        } catch (const std::exception&) {
          status = 2;
        }
        if (getpriority(PRIO_PROCESS, 0) != 10) status = 3;
        if (getpriority(PRIO_PROCESS, static_cast<id_t>(tid.load())) != 10) status = 4;
        if (run_priority::effective().nice != 10) status = 5;
        // Going back up needs a privilege an ordinary user lacks; then the
        // failure is reported rather than ignored.
        if (geteuid() != 0) {
          bool threw = false;
          try {
            run_priority::apply(RunPriority::High);
          } catch (const Error&) {
            threw = true;
          }
          if (!threw || getpriority(PRIO_PROCESS, 0) != 10) status = 6;
        }
        stop = true;
        worker.join();
        std::_Exit(status);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RunPriority, NiceValues) {
  EXPECT_EQ(run_priority::nice_for(RunPriority::Low), 10);
  EXPECT_EQ(run_priority::nice_for(RunPriority::Balanced), 5);
  EXPECT_EQ(run_priority::nice_for(RunPriority::High), 0);
}
