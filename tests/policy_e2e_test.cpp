// The `priority` command, run from the built binary as the owner would.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "platform/process.h"
#include "support/temp_dir.h"

using namespace quillfen;

namespace {

// What one run of the command leaves behind. A status of -1 stands for a run that gave no exit
// code.
struct Ran {
  int status = -1;
  std::string out, err;
};

// Puts `priority` in front of the arguments, so {"set", "low"} runs as `priority set low`. Each
// call is a new process, so the files in data_dir are what carries a value from one call to the
// next.
Ran quillfen_priority(const std::vector<std::string>& args, const std::filesystem::path& data_dir) {
  process::Options o;
  o.program = QUILLFEN_BINARY;
  o.args = {"priority"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = {{"ZADODIZEV_DATA_DIR", data_dir.string()}, {"ZADODIZEV_LOG", "off"}};
  o.timeout = std::chrono::seconds(30);
  auto r = process::run(o);
  // The tests expect 0 or 1, so a run without an exit code can't pass as either.
  return {r.exit_code.value_or(-1), r.out, r.err};
}

}  // namespace

TEST(PolicyEndToEnd, PrioritySetGetAndPlistKeys) {
  test::TempDir tmp;
  const auto data = tmp / "data";
  const auto file = data / "run-priority.json";

  // The data folder doesn't exist yet: with nothing stored, `get` still exits with 0 and answers
  // balanced.
  auto get = quillfen_priority({"get"}, data);
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out, "balanced\n");
  auto keys = quillfen_priority({"plist-keys"}, data);
  EXPECT_EQ(keys.status, 0) << keys.err;
  EXPECT_EQ(keys.out, "ProcessType=Standard\nNice=5\n");

  // `set` accepts surrounding white space and capitals, and both prints and stores the plain
  // lower-case word.
  auto set = quillfen_priority({"set", " HIGH\n"}, data);
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "high\n");
  // The stored text ends at the brace, without the newline that the printed answer has.
  EXPECT_EQ(test::read_file(file), "{\n  \"priority\": \"high\"\n}");
  EXPECT_EQ(quillfen_priority({"get"}, data).out, "high\n");
  EXPECT_EQ(quillfen_priority({"plist-keys"}, data).out, "ProcessType=Standard\n");

  EXPECT_EQ(quillfen_priority({"set", "low"}, data).out, "low\n");
  EXPECT_EQ(quillfen_priority({"plist-keys"}, data).out, "ProcessType=Background\n");
}

TEST(PolicyEndToEnd, StoredFileIsCaseSensitive) {
  test::TempDir tmp;
  // Written by hand, so the value skips the clean-up that `set` does. "High" matches no known
  // value here and reads as balanced, not as high or as an error.
  test::write_file(tmp / "run-priority.json", R"({"priority": "High"})");
  auto get = quillfen_priority({"get"}, tmp.path());
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out, "balanced\n");
  EXPECT_EQ(quillfen_priority({"plist-keys"}, tmp.path()).out, "ProcessType=Standard\nNice=5\n");
}

TEST(PolicyEndToEnd, PriorityErrors) {
  test::TempDir tmp;
  const auto file = tmp / "run-priority.json";
  // This one-line text differs from the indented form `set` writes, so the last check would notice
  // even a rewrite of the same value.
  test::write_file(file, R"({"priority": "low"})");

  auto unknown = quillfen_priority({"Get"}, tmp.path());
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "Error: unknown action \"Get\": get, set or plist-keys\n");

  // The argument holds a quote, a backslash and a real tab. The message must show them escaped,
  // the tab as a backslash and a t, so that it stays on one line.
  auto quoted = quillfen_priority({"a\"b\\c\td"}, tmp.path());
  EXPECT_EQ(quoted.status, 1);
  EXPECT_EQ(quoted.err, "Error: unknown action \"a\\\"b\\\\c\\td\": get, set or plist-keys\n");

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"set"}, {"set", "fast"}, {"set", ""}, {"set", "lów"}}) {
    auto r = quillfen_priority(args, tmp.path());
    EXPECT_EQ(r.status, 1) << args.back();
    EXPECT_EQ(r.out, "") << args.back();
    EXPECT_EQ(r.err, "Error: usage: quillfen priority set low|balanced|high\n") << args.back();
  }
  EXPECT_EQ(test::read_file(file), R"({"priority": "low"})") << "a refused value changed the file";
}

TEST(PolicyEndToEnd, ConcurrentSetsOnOneFreshFolderAllSucceed) {
  test::TempDir tmp;
  const auto data = tmp / "data";
  // Each round starts both commands at once; a failed one prints its status.
  process::Options o;
  o.program = "/bin/sh";
  o.args = {"-c",
            "for i in $(seq 300); do\n"
            "  \"$Q\" priority set high >/dev/null || echo \"high failed: $?\" &\n"
            "  \"$Q\" priority set low >/dev/null || echo \"low failed: $?\" &\n"
            "  wait\n"
            "done"};
  o.env = {{"Q", QUILLFEN_BINARY}, {"ZADODIZEV_DATA_DIR", data.string()}, {"ZADODIZEV_LOG", "off"},
           {"PATH", "/usr/bin:/bin"}};
  o.timeout = std::chrono::seconds(280);
  const auto r = process::run(o);
  // A plain `wait` returns 0 whatever the background commands returned, so this covers just the
  // shell itself. Their failures show up in r.out, checked next.
  EXPECT_TRUE(r.success()) << r.err;
  EXPECT_EQ(r.out, "") << "some commands failed";
  const auto get = quillfen_priority({"get"}, data);
  // Either command may finish last in the final round, so both values are right.
  EXPECT_TRUE(get.out == "high\n" || get.out == "low\n") << get.out;
  EXPECT_FALSE(std::filesystem::exists(data / "run-priority.json.tmp"));
}

TEST(PolicyEndToEnd, UnreadableStoredFilesAnswerBalancedAndABlockedTemporaryNameFailsTheSet) {
  test::TempDir tmp;
  const auto data = tmp / "data";
  const auto file = data / "run-priority.json";
  std::filesystem::create_directories(data);
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"/dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", file); }},
      {"20 MiB",
       [&] {
         test::write_file(file, "{\"priority\": \"high\"}");
         // Growing the file pads it with zero bytes after the valid JSON. An answer of high would
         // mean that the start had been used on its own.
         std::filesystem::resize_file(file, 20u << 20);
       }},
  };
  for (const Case& c : cases) {
    // For a symbolic link this removes the link and not its target.
    std::filesystem::remove_all(file);
    c.make();
    const auto get = quillfen_priority({"get"}, data);  // a hang ends at the 30 s timeout
    EXPECT_EQ(get.status, 0) << c.name << ": " << get.err;
    EXPECT_EQ(get.out, "balanced\n") << c.name;
  }

  std::filesystem::remove_all(file);
  EXPECT_EQ(quillfen_priority({"set", "low"}, data).status, 0);
  const auto tmp_name = data / "run-priority.json.tmp";
  // A directory can't be opened for writing, so the next `set` fails at its temporary file, before
  // the stored value is touched.
  std::filesystem::create_directory(tmp_name);
  const auto set = quillfen_priority({"set", "high"}, data);
  EXPECT_EQ(set.status, 1);
  EXPECT_NE(set.err.find(tmp_name.string()), std::string::npos) << set.err;
  EXPECT_EQ(test::read_file(file), "{\n  \"priority\": \"low\"\n}");
}
