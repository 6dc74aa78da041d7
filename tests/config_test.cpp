/*
 * Checks the config module from outside, working on real files in temporary folders. The DataDir
 * tests set the environment and call data_dir(), which both picks the directory and moves a legacy
 * folder into it; the LegacyMove, CopyTree and VerifyCopy tests then drive the parts of that move
 * directly, reading the captured log to tell which path was taken. The UserAgent tests check the
 * identity string as text and then as a local HTTP peer receives it. The Settings tests cover the
 * exact bytes of settings.json, the reader's rules and messages, and saves that fail, race or
 * change nothing. Environment variables, the file size limit and signal handlers belong to the
 * whole process, so tests that alter them must put them back.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <thread>

#include "build_info.h"
#include "build_trust.h"
#include "config.h"
#include "platform/log.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"
#include "support/log_capture.h"

using namespace quillfen;
namespace fs = std::filesystem;

namespace {

// Captures the config log events of one test.
struct LogCapture : test::LogCapture {
  // The tests look for INFO lines as well as WARN lines, so the filter must let info through.
  LogCapture() : test::LogCapture("quillfen::config=info") {}
};

// A small tree with nested folders, an empty folder and files of several sizes.
void make_tree(const fs::path& root) {
  fs::create_directories(root / "models" / "deep");
  // A copy that walks files alone would lose this folder; expect_same_tree looks for it.
  fs::create_directories(root / "empty");
  test::write_file(root / "settings.json", "{\"mode\": \"phone\"}");
  // 70000 bytes is more than 64 KiB (65536), so a copy that stopped after one buffer of that size
  // would show up when the contents are compared.
  test::write_file(root / "models" / "a.bin", std::string(70000, 'a'));
  test::write_file(root / "models" / "deep" / "b.txt", "");
}

// Compares b against the layout that make_tree builds, so it suits trees made by that function and
// would not notice extra entries. For b.txt existence is enough, because the file is empty.
void expect_same_tree(const fs::path& a, const fs::path& b) {
  EXPECT_EQ(test::read_file(a / "settings.json"), test::read_file(b / "settings.json"));
  EXPECT_EQ(test::read_file(a / "models" / "a.bin"), test::read_file(b / "models" / "a.bin"));
  EXPECT_TRUE(fs::exists(b / "models" / "deep" / "b.txt"));
  EXPECT_TRUE(fs::is_directory(b / "empty"));
}

// A rename fails between two file systems, and that failure is what sends the legacy move down its
// copy path. Differing st_dev values show that /dev/shm and the temporary folder are separate file
// systems. If either stat fails the answer is false and the callers skip their test.
bool other_volume_available() {
  struct stat a {}, b {};
  return ::stat("/dev/shm", &a) == 0 && ::stat(fs::temp_directory_path().c_str(), &b) == 0 && a.st_dev != b.st_dev;
}

// HOME and XDG_DATA_HOME in a fresh folder, no explicit data directory.
struct DataDirEnv {
  // Members are initialised in the order they are declared, and both xdg and env are built from
  // home, so home has to stay first. Destruction runs the other way: env goes before the folder it
  // points to.
  test::TempDir home;
  fs::path xdg = home / "xdg";
  // The explicit directory is unset here because a value inherited from the developer's shell
  // would win over the default and bypass the legacy folders.
  test::ScopedEnv env{{{"HOME", home.path().string()},
                       {"XDG_DATA_HOME", (home / "xdg").string()},
                       {"ZADODIZEV_DATA_DIR", std::nullopt}}};
  fs::path new_dir() const { return xdg / "com.brellam.quillfen.tavro"; }
  fs::path legacy1() const { return xdg / "Brellam" / "QuillfenCompanion" / "data"; }
  fs::path legacy2() const { return xdg / "Tamb" / "doruz" / "data"; }
};

}  // namespace

TEST(DataDir, LayoutFollowsTheReportedFolders) {
  // The first value is the home folder and the other two are the data folders. Only the data
  // folders show up in the expected paths; home matters by being present or not, as the next case
  // shows.
  os::UserFolders all{fs::path("/home/ann"), fs::path("/d"), fs::path("/d")};
  auto l = config::data_dir_layout(all);
  EXPECT_EQ(l.data_dir, fs::path("/d/com.brellam.quillfen.tavro"));
  EXPECT_EQ(l.legacy[0], fs::path("/d/Brellam/QuillfenCompanion/data"));
  EXPECT_EQ(l.legacy[1], fs::path("/d/Tamb/doruz/data"));

  // Without a profile the relative fallback is used; the legacy folders still
  // exist because both data folders are known.
  auto no_profile = config::data_dir_layout({std::nullopt, fs::path("/d"), fs::path("/d")});
  // The fallback is a relative path, so it resolves against the current working directory.
  EXPECT_EQ(no_profile.data_dir, fs::path(".zadodizev"));
  EXPECT_TRUE(no_profile.legacy[0]);

  auto none = config::data_dir_layout({});
  EXPECT_EQ(none.data_dir, fs::path(".zadodizev"));
  // With no data folder known there is nowhere to look for old data, so both entries are empty
  // optionals. migrate_legacy_data_dir accepts such an empty source and does nothing with it.
  EXPECT_FALSE(none.legacy[0]);
  EXPECT_FALSE(none.legacy[1]);
}

// Both legacy folders exist here, which shows that one call moves a single folder and that the
// first in the list wins.
TEST(DataDir, FirstLegacyFolderIsMovedInByRename) {
  DataDirEnv e;
  LogCapture logs;
  make_tree(e.legacy1());
  test::write_file(e.legacy2() / "settings.json", "{}");
  // Must be read before data_dir() runs, because the move takes this path away.
  const auto perms_before = fs::status(e.legacy1() / "models" / "a.bin").permissions();

  EXPECT_EQ(config::data_dir(), e.new_dir());
  EXPECT_FALSE(fs::exists(e.legacy1()));
  EXPECT_EQ(test::read_file(e.new_dir() / "settings.json"), "{\"mode\": \"phone\"}");
  EXPECT_EQ(fs::status(e.new_dir() / "models" / "a.bin").permissions(), perms_before);
  // The second legacy folder stays where it is.
  EXPECT_TRUE(fs::exists(e.legacy2() / "settings.json"));
  // In this message " from=" follows "directory" at once, while the copying path puts a bracketed
  // note between them. A match therefore proves that the folder was renamed and not copied.
  EXPECT_NE(logs.text().find(" INFO quillfen::config: migrated the data directory from=" + e.legacy1().string() +
                             " to=" + e.new_dir().string()),
            std::string::npos)
      << logs.text();

  // Later calls find the directory present and leave the second folder alone.
  EXPECT_EQ(config::data_dir(), e.new_dir());
  EXPECT_TRUE(fs::exists(e.legacy2() / "settings.json"));
}

// The search goes on to the second entry when the first does not exist, and the source is gone
// afterwards just as with the first.
TEST(DataDir, SecondLegacyFolderWhenTheFirstIsMissing) {
  DataDirEnv e;
  test::write_file(e.legacy2() / "settings.json", "{\"backend\": \"whisper\"}");
  EXPECT_EQ(config::data_dir(), e.new_dir());
  EXPECT_EQ(test::read_file(e.new_dir() / "settings.json"), "{\"backend\": \"whisper\"}");
  EXPECT_FALSE(fs::exists(e.legacy2()));
}

// Existence decides, not content: even an empty directory stops the move. The old data then stays
// in the legacy folder, untouched.
TEST(DataDir, AnExistingDirectoryIsNeverReplaced) {
  DataDirEnv e;
  fs::create_directories(e.new_dir());  // empty, still counts
  make_tree(e.legacy1());
  EXPECT_EQ(config::data_dir(), e.new_dir());
  EXPECT_TRUE(fs::is_empty(e.new_dir()));
  EXPECT_TRUE(fs::exists(e.legacy1() / "settings.json"));
}

TEST(DataDir, ExplicitDirectoryAndEmptyValue) {
  DataDirEnv e;
  make_tree(e.legacy1());
  {
    // Set: returned as given, even missing, and no legacy folder is touched.
    const fs::path explicit_dir = e.home / "elsewhere" / "data";
    // The inner block ends this override before the next one begins. Overrides nest on top of the
    // one in DataDirEnv, so the variable is unset again in between.
    test::ScopedEnv set;
    set.set("ZADODIZEV_DATA_DIR", explicit_dir.string());
    EXPECT_EQ(config::data_dir(), explicit_dir);
    EXPECT_FALSE(fs::exists(explicit_dir));
    // The default directory must not appear either: with an explicit directory the whole legacy
    // step is left out, not merely pointed elsewhere.
    EXPECT_FALSE(fs::exists(e.new_dir()));
    EXPECT_TRUE(fs::exists(e.legacy1() / "settings.json"));
  }
  // Empty counts as unset: the default is used and the legacy move runs.
  test::ScopedEnv empty;
  empty.set("ZADODIZEV_DATA_DIR", "");
  // This is the first call in the test to use the default directory, so the legacy folder is still
  // there to be moved.
  EXPECT_EQ(config::data_dir(), e.new_dir());
  EXPECT_TRUE(fs::exists(e.new_dir() / "settings.json"));
  EXPECT_FALSE(fs::exists(e.legacy1()));
  // A value that is not UTF-8 is ignored like an unset one.
  test::ScopedEnv bad;
  // The byte 0xff never occurs in valid UTF-8. The default directory exists by now, so this call
  // just returns it.
  bad.set("ZADODIZEV_DATA_DIR", "/tmp/\xff");
  EXPECT_EQ(config::data_dir(), e.new_dir());
}

// Three sources give nothing to move: no path at all, a path that does not exist, and the
// destination itself. Each must pass silently, so the log is expected to be completely empty; the
// last case also shows that the folder survives being both source and destination.
TEST(LegacyMove, NothingToDo) {
  test::TempDir dir;
  LogCapture logs;
  config::migrate_legacy_data_dir(std::nullopt, dir / "new");
  config::migrate_legacy_data_dir(dir / "missing", dir / "new");
  make_tree(dir / "same");
  config::migrate_legacy_data_dir(dir / "same", dir / "same");
  EXPECT_FALSE(fs::exists(dir / "new"));
  EXPECT_TRUE(fs::exists(dir / "same" / "settings.json"));
  EXPECT_EQ(logs.text(), "");
}

TEST(LegacyMove, AcrossVolumesCopiesVerifiesAndRemovesTheOld) {
  if (!other_volume_available()) GTEST_SKIP() << "/dev/shm is not another volume here";
  // The source lies on /dev/shm and the destination in the normal temporary folder, so a plain
  // rename between them cannot succeed.
  test::TempDir shm("/dev/shm");
  test::TempDir tmp;
  LogCapture logs;
  const fs::path old_dir = shm / "Brellam" / "QuillfenCompanion" / "data";
  const fs::path new_dir = tmp / "xdg" / "com.brellam.quillfen.tavro";
  make_tree(old_dir);
  // A second tree with the same content stands in for the source in the comparison, since old_dir
  // is deleted once the copy has been verified.
  test::TempDir reference;
  make_tree(reference.path());

  config::migrate_legacy_data_dir(old_dir, new_dir);

  expect_same_tree(reference.path(), new_dir);
  EXPECT_FALSE(fs::exists(old_dir));
  // No sibling with the ".partial" suffix may be left beside the finished directory.
  EXPECT_FALSE(fs::exists(tmp / "xdg" / "com.brellam.quillfen.tavro.partial"));
  EXPECT_NE(logs.text().find(
                " INFO quillfen::config: migrated the data directory (copied — the rename crossed a volume — and "
                "verified) from=" +
                old_dir.string() + " to=" + new_dir.string()),
            std::string::npos)
      << logs.text();
}

// Covers the outcome between success and failure: the copy completes but its check does not pass.
// The old tree must survive, and the new one is kept and used as well.
TEST(LegacyMove, ASizeMismatchKeepsBothTrees) {
  if (!other_volume_available()) GTEST_SKIP() << "/dev/shm is not another volume here";
  test::TempDir shm("/dev/shm");
  test::TempDir tmp;
  LogCapture logs;
  const fs::path old_dir = shm / "data";
  const fs::path new_dir = tmp / "new";
  make_tree(old_dir);
  // A link is copied as the file it points to, but checked by its own size:
  // the copy cannot verify.
  test::write_file(shm / "target.txt", std::string(5000, 't'));
  // The link's own size is the length of its target path, far below the 5000 bytes of the file
  // that gets copied, so the two sizes differ. The target sits outside old_dir and is not an entry
  // of the tree itself.
  fs::create_symlink(shm / "target.txt", old_dir / "link");

  config::migrate_legacy_data_dir(old_dir, new_dir);

  EXPECT_TRUE(fs::exists(old_dir / "settings.json"));
  EXPECT_TRUE(fs::is_symlink(old_dir / "link"));
  // The copy holds an ordinary file's content where the source holds a link, and it stays in place
  // although verification failed.
  EXPECT_EQ(test::read_file(new_dir / "link"), std::string(5000, 't'));
  EXPECT_EQ(test::read_file(new_dir / "settings.json"), test::read_file(old_dir / "settings.json"));
  EXPECT_NE(logs.text().find(" WARN quillfen::config: copied the data directory but the copy did not verify against "
                             "the original; leaving BOTH in place rather than deleting anything — using the new "
                             "copy from=" +
                             old_dir.string() + " to=" + new_dir.string()),
            std::string::npos)
      << logs.text();
}

TEST(LegacyMove, AFailedCopyLeavesNoPartialDirectory) {
  if (!other_volume_available()) GTEST_SKIP() << "/dev/shm is not another volume here";
  test::TempDir shm("/dev/shm");
  test::TempDir tmp;
  LogCapture logs;
  const fs::path old_dir = shm / "data";
  const fs::path new_dir = tmp / "new";
  make_tree(old_dir);
  // The target does not exist, so following the link to copy it fails with "No such file or
  // directory", which is system error 2 in the log line below.
  fs::create_symlink(shm / "gone", old_dir / "dangling");

  config::migrate_legacy_data_dir(old_dir, new_dir);

  // A half-filled new directory would do lasting harm: data_dir() leaves an existing directory
  // alone, so a later start would settle for the incomplete copy and never go back to the old one.
  EXPECT_FALSE(fs::exists(new_dir));
  EXPECT_FALSE(fs::exists(tmp / "new.partial"));
  EXPECT_TRUE(fs::exists(old_dir / "models" / "a.bin"));
  EXPECT_NE(logs.text().find(" WARN quillfen::config: could not migrate the data directory; starting fresh at the new "
                             "path from=" +
                             old_dir.string() + " to=" + new_dir.string() +
                             " err=No such file or directory (os error 2)"),
            std::string::npos)
      << logs.text();

  // Once the cause is gone, a later start moves the folder in.
  fs::remove(old_dir / "dangling");
  // The retry works because the failed attempt removed nothing from the source and left nothing at
  // the destination.
  config::migrate_legacy_data_dir(old_dir, new_dir);
  EXPECT_TRUE(fs::exists(new_dir / "models" / "a.bin"));
  EXPECT_FALSE(fs::exists(old_dir));
}

TEST(CopyTree, CopiesAndReportsTheBareSystemError) {
  test::TempDir dir;
  make_tree(dir / "src");
  // Neither "a" nor "a/b" exists yet; copy_tree has to create the missing parents of its
  // destination.
  config::copy_tree(dir / "src", dir / "a" / "b" / "copy");
  expect_same_tree(dir / "src", dir / "a" / "b" / "copy");
  EXPECT_TRUE(config::verify_copy(dir / "src", dir / "a" / "b" / "copy"));

  try {
    config::copy_tree(dir / "missing", dir / "copy2");
    FAIL() << "no error";
  } catch (const Error& e) {
    // The chain has exactly one entry: copy_tree adds no context of its own. That is why the
    // failed move above can log the same bare text after "err=".
    EXPECT_EQ(e.chain(), std::vector<std::string>{"No such file or directory (os error 2)"});
  }
}

// Pins down how far the check goes: it walks the source and looks up each entry in the copy,
// comparing sizes and not bytes. Extra files in the copy and changed content of equal length
// therefore pass, while a missing file or a different length fails. An unreadable source must give
// false and not count as an empty tree.
TEST(VerifyCopy, Table) {
  struct Case {
    const char* name;
    // Receives two folders that already exist and are empty.
    std::function<void(const fs::path& src, const fs::path& copy)> setup;
    bool expected;
  };
  const Case cases[] = {
      {"empty source", [](const fs::path&, const fs::path&) {}, true},
      {"equal trees", [](const fs::path& s, const fs::path& c) { make_tree(s); make_tree(c); }, true},
      {"extra entries in the copy are not looked at",
       [](const fs::path& s, const fs::path& c) { make_tree(s); make_tree(c); test::write_file(c / "extra", "x"); },
       true},
      {"same size, other content",
       [](const fs::path& s, const fs::path& c) { test::write_file(s / "f", "abc"); test::write_file(c / "f", "xyz"); },
       true},
      {"a file missing in the copy",
       [](const fs::path& s, const fs::path& c) { make_tree(s); make_tree(c); fs::remove(c / "settings.json"); },
       false},
      {"a nested file of another length",
       [](const fs::path& s, const fs::path& c) {
         make_tree(s);
         make_tree(c);
         // The file grows from 0 bytes to 1, so the check must descend into subfolders to see it.
         test::write_file(c / "models" / "deep" / "b.txt", "x");
       },
       false},
      {"a missing source", [](const fs::path& s, const fs::path&) { fs::remove(s); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets fresh folders, so what one leaves behind cannot affect the next. They start
    // empty, which is also why the last case can delete its source with a plain remove.
    test::TempDir dir;
    fs::create_directories(dir / "src");
    fs::create_directories(dir / "copy");
    c.setup(dir / "src", dir / "copy");
    EXPECT_EQ(config::verify_copy(dir / "src", dir / "copy"), c.expected);
  }
}

// ---------------------------------------------------------------------------
// Outgoing HTTP defaults

namespace {

// "QuillfenTavro/{version} (linux {release}; x86_64; build {12 hex digits})",
// the release free of "(", ")" and ";".
bool agent_has_form(const std::string& agent, const std::string& version) {
  // The release has no fixed length, so the string is matched from both ends and whatever lies
  // between is taken as the release.
  const std::string head = "QuillfenTavro/" + version + " (linux ";
  const std::string mid = "; x86_64; build ";
  // The 13 stands for the 12 hex digits plus the closing bracket. This length check also keeps the
  // unsigned subtractions below from wrapping round.
  if (agent.rfind(head, 0) != 0 || agent.size() < head.size() + mid.size() + 13 || agent.back() != ')') return false;
  const std::string commit = agent.substr(agent.size() - 13, 12);
  if (commit.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
  // For "QuillfenTavro/0.7.4 (linux 6.1; x86_64; build 0123456789ab)" the size is 59, head is 27
  // and mid is 16, so mid_at is 59 - 13 - 16 = 30 and the release is the 3 characters from 27. An
  // empty release would put mid_at at 27, which the next line rejects.
  const size_t mid_at = agent.size() - 13 - mid.size();
  if (agent.compare(mid_at, mid.size(), mid) != 0 || mid_at <= head.size()) return false;
  const std::string release = agent.substr(head.size(), mid_at - head.size());
  return release.find_first_of("();") == std::string::npos;
}

}  // namespace

TEST(UserAgent, CleaningTable) {
  struct Case {
    std::string in, out;
  };
  // A replaced character costs one underscore however many bytes it takes: the two-byte and the
  // four-byte character each become a single "_". Bytes that form no valid character are replaced
  // one by one, so "\xff\xfe" gives two. Brackets and semicolons go because they delimit the parts
  // of the agent string.
  const Case cases[] = {
      {"6.1.0-18-amd64", "6.1.0-18-amd64"},
      {"10.0 (19045)", "10.0 _19045_"},
      {"a;b", "a_b"},
      {"tab\there", "tab_here"},
      {"caf\xc3\xa9 \xf0\x9f\x8e\x99!", "caf_ _!"},
      {"line\nend\x7f", "line_end_"},
      {"\xff\xfe", "__"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(config::clean_agent_value(c.in), c.out) << c.in;
}

TEST(UserAgent, FormatAndUnknownVersion) {
  // In the release the opening bracket, the semicolon, the closing bracket, the tab and the
  // two-byte letter each turn into "_", while spaces stay. The last three stand together, which
  // gives "y___".
  EXPECT_EQ(config::format_user_agent("0.7.4", "linux", std::string("6.1 (x; y)\t\xc3\xa9"), "x86_64", "0123456789ab"),
            "QuillfenTavro/0.7.4 (linux 6.1 _x_ y___; x86_64; build 0123456789ab)");
  EXPECT_EQ(config::format_user_agent("0.7.4", "linux", std::nullopt, "x86_64", "0123456789ab"),
            "QuillfenTavro/0.7.4 (linux unknown; x86_64; build 0123456789ab)");
}

TEST(UserAgent, DefaultApiBaseIsSchemeAndHostOnly) {
  const std::string& base = config::DEFAULT_API_BASE();
  ASSERT_EQ(base.rfind("https://", 0), 0u) << base;
  const std::string host = base.substr(8);
  EXPECT_FALSE(host.empty());
  EXPECT_EQ(host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-"), std::string::npos) << base;
  // Equal addresses show that each call returns the same object, so callers may hold on to the
  // reference.
  EXPECT_EQ(&base, &config::DEFAULT_API_BASE());
}

TEST(UserAgent, ClientsFromTheBuilderIdentifyTheDaemon) {
  test::StandIn peer;
  peer.get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  peer.start();

  auto a = config::http_client_builder().build();
  // Setting an unrelated option must not drop the default headers; request 1 is compared with
  // request 0 for that.
  auto b = config::http_client_builder().timeout(std::chrono::seconds(5)).build();
  EXPECT_EQ(a.send(http::ClientRequest::get(peer.url() + "/ping")).status, 200);
  EXPECT_EQ(b.send(http::ClientRequest::get(peer.url() + "/ping")).status, 200);
  // A caller's own values replace the defaults for its client only.
  auto c = config::http_client_builder().user_agent("custom/1").default_header("X-Quillfen-Client", "other").build();
  c.send(http::ClientRequest::get(peer.url() + "/ping"));

  auto reqs = peer.requests();
  // The entries are in sending order: a, b, c. This has to stop the test on a mismatch, because
  // the lines below index the list.
  ASSERT_EQ(reqs.size(), 3u);
  const std::string version(build::version());
  EXPECT_TRUE(agent_has_form(reqs[0].header("user-agent"), version)) << reqs[0].header("user-agent");
  EXPECT_EQ(reqs[0].header("user-agent"), config::USER_AGENT());
  EXPECT_EQ(reqs[0].header("x-quillfen-client"), "tavro/" + version);
  EXPECT_EQ(reqs[1].header("user-agent"), reqs[0].header("user-agent"));
  EXPECT_EQ(reqs[1].header("x-quillfen-client"), reqs[0].header("x-quillfen-client"));
  EXPECT_EQ(reqs[2].header("user-agent"), "custom/1");
  EXPECT_EQ(reqs[2].header("x-quillfen-client"), "other");
  // The caller's value replaces the default header; sending both would give a count of 2.
  EXPECT_EQ(reqs[2].headers.count("x-quillfen-client"), 1u);
  // The release in the agent is the system's, cleaned.
  EXPECT_NE(config::USER_AGENT().find("(linux " + config::clean_agent_value(os::os_version().value_or("unknown")) + ";"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// settings.json

namespace {

// Returns the message of a failed load, or a marker that equals none of the expected messages, so
// that an unexpected success shows up as an ordinary mismatch in the table.
std::string read_error(const fs::path& dir) {
  try {
    config::load_settings(dir);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace

TEST(Settings, EmptyRecordSavesSixLinesOwnerOnly) {
  test::TempDir dir;
  const fs::path data = dir / "not" / "yet" / "there";
  // A missing file, even under missing folders, is an empty record and not an error.
  EXPECT_EQ(config::load_settings(data), config::Settings{});
  // The save has to create three levels of folders first.
  config::Settings{}.save(data);
  EXPECT_EQ(config::settings_path(data), data / "settings.json");
  // Among the unset fields device_url alone is written, as null; the others are left out. The
  // dashboard object is written even when it holds its default, and the text has no final newline.
  EXPECT_EQ(test::read_file(data / "settings.json"),
            "{\n  \"device_url\": null,\n  \"dashboard\": {\n    \"requireToken\": false\n  }\n}");
  // The file can hold a dashboard token, so nobody but its owner may read it.
  EXPECT_EQ(test::mode_of(data / "settings.json"), 0600u);
  EXPECT_FALSE(fs::exists(data / "settings.json.tmp"));
  // An existing file with a wider mode is narrowed by the next save.
  ::chmod((data / "settings.json").c_str(), 0644);
  config::Settings{}.save(data);
  EXPECT_EQ(test::mode_of(data / "settings.json"), 0600u);
}

TEST(Settings, EveryFieldInFileOrder) {
  test::TempDir dir;
  config::Settings s;
  s.device_url = "http://192.168.1.20:8765";
  s.token_file = "/home/ann/.tok";
  s.companion_token_file = "/home/ann/.ctok";
  s.mode = config::Mode::account;
  s.api_base = "https://example.test";
  s.account_email = "ann@example.test";
  s.account_user_id = "u1";
  s.companion_id = "c1";
  // This is -(2^53 + 1), which a double cannot hold: a number passing through floating point would
  // come back as -9007199254740992.
  s.last_heartbeat = -9007199254740993;
  s.work_dir = "/srv/work";
  s.backend = "routed";
  s.engine_migration = migrate::Record{"whisper-to-routed-0.7.4", "whisper", "routed", 1700000000, true};
  s.share_to_account = true;
  // Set to false on purpose: false is written out, unlike an unset value, so the two stay distinct
  // in the file.
  s.share_to_crowdsource = false;
  s.auto_contribute = true;
  // 4102444800 is above 2147483647, so it would not fit a signed 32-bit integer.
  s.crowd_guidelines = config::GuidelinesAcceptance{"3", 4102444800};
  s.dashboard_token = "tok";
  s.dashboard.require_token = true;
  s.save(dir.path());
  // Compares the whole text, which fixes the field order, the two-space indent and the key
  // spelling. Top-level keys use underscores, while ranAt, noticeDismissed and requireToken do
  // not; changing any of them would stop existing files from being read correctly.
  EXPECT_EQ(test::read_file(dir / "settings.json"), R"({
  "device_url": "http://192.168.1.20:8765",
  "token_file": "/home/ann/.tok",
  "companion_token_file": "/home/ann/.ctok",
  "mode": "account",
  "api_base": "https://example.test",
  "account_email": "ann@example.test",
  "account_user_id": "u1",
  "companion_id": "c1",
  "last_heartbeat": -9007199254740993,
  "work_dir": "/srv/work",
  "backend": "routed",
  "engine_migration": {
    "id": "whisper-to-routed-0.7.4",
    "from": "whisper",
    "to": "routed",
    "ranAt": 1700000000,
    "noticeDismissed": true
  },
  "share_to_account": true,
  "share_to_crowdsource": false,
  "auto_contribute": true,
  "crowd_guidelines": {
    "version": "3",
    "accepted_at": 4102444800
  },
  "dashboard_token": "tok",
  "dashboard": {
    "requireToken": true
  }
})");
  EXPECT_EQ(config::load_settings(dir.path()), s);
}

TEST(Settings, ReadingRules) {
  test::TempDir dir;
  // Replaces the file each time, so every call starts from exactly the given text.
  auto load = [&](const std::string& text) {
    test::write_file(dir / "settings.json", text);
    return config::load_settings(dir.path());
  };

  // The second name of `backend` is written back under the first.
  auto s = load(R"({"engine": "whisper", "unknown_key": {"deep": [1, 2]}})");
  EXPECT_EQ(s.backend, "whisper");
  s.save(dir.path());
  const std::string saved = test::read_file(dir / "settings.json");
  EXPECT_NE(saved.find("\"backend\": \"whisper\""), std::string::npos) << saved;
  // The bare word would also match "engine_migration", but that field is unset here and so is not
  // written.
  EXPECT_EQ(saved.find("engine"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("unknown_key"), std::string::npos) << saved;

  // null leaves a field unset; a missing dashboard is requireToken false.
  s = load(R"({"mode": null, "device_url": null, "last_heartbeat": null})");
  EXPECT_EQ(s, config::Settings{});
  EXPECT_EQ(load(R"({"mode": "phone"})").mode, config::Mode::phone);
  EXPECT_FALSE(load(R"({"dashboard": {"other": 1}})").dashboard.require_token);

  // Record defaults and ignored keys inside nested records.
  s = load(R"({"engine_migration": {"id": "m", "from": "a", "to": "b", "ranAt": 5, "extra": 1}})");
  // "noticeDismissed" is absent from the text and defaults to false; the unknown "extra" key is
  // skipped.
  EXPECT_EQ(s.engine_migration, (migrate::Record{"m", "a", "b", 5, false}));

  // Integers keep every bit.
  for (std::int64_t v : {std::int64_t{-1}, std::int64_t{1} << 40, std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::int64_t>::max()}) {
    // 2^40 does not fit 32 bits and 2^63 - 1 has no exact double, so narrowing on the way out or
    // back would change a value.
    config::Settings w;
    w.last_heartbeat = v;
    w.save(dir.path());
    EXPECT_EQ(config::load_settings(dir.path()).last_heartbeat, v);
  }

  // The array form holds the values in field order.
  s = load(R"(["http://p", null, null, "phone", null, null, null, null, 7, null, "auto", null, null, null, null,
              null, null, {"requireToken": true}])");
  // The array needs all 18 positions, in the order a full save writes them. Counting from one, 7
  // is ninth (last_heartbeat), "auto" is eleventh (backend) and the dashboard object is last, so
  // inserting a field in the middle would shift the meaning of existing arrays.
  EXPECT_EQ(s.device_url, "http://p");
  EXPECT_EQ(s.last_heartbeat, 7);
  EXPECT_EQ(s.backend, "auto");
  EXPECT_TRUE(s.dashboard.require_token);
}

TEST(Settings, ReaderErrors) {
  test::TempDir dir;
  struct Case {
    std::string text;
    std::string error;
  };
  // The position is that of the last character read when the error was found. In the first case
  // the closing quote of the second key is column 23; in the second the shorter key comes later
  // but ends at column 23 too. Both name `backend`, the main name, even when the text repeats it
  // as "engine". A missing field is reported at the closing brace of its record, once no more keys
  // can follow.
  const Case cases[] = {
      {R"({"engine":"a","backend":"b"})", "duplicate field `backend` at line 1 column 23"},
      {R"({"backend":"a","engine":"b"})", "duplicate field `backend` at line 1 column 23"},
      {"{\"mode\": \"phone\",\n \"mode\": \"phone\"}", "duplicate field `mode` at line 2 column 7"},
      {R"({"mode":"Phone"})", "unknown variant `Phone`, expected `phone` or `account` at line 1 column 15"},
      {R"({"crowd_guidelines": {"version": "3"}})", "missing field `accepted_at` at line 1 column 37"},
      {R"({"engine_migration": {"id": "m", "from": "a", "ranAt": 1}})", "missing field `to` at line 1 column 57"},
      {R"({"dashboard": {"requireToken": true, "requireToken": false}})",
       "duplicate field `requireToken` at line 1 column 51"},
      {R"({"dashboard": null})", "invalid type: null, expected struct DashboardSettings at line 1 column 18"},
      {R"({"last_heartbeat": 1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 22"},
      {R"("settings")", "invalid type: string \"settings\", expected struct Settings at line 1 column 10"},
      {R"(["a"])", "invalid length 1, expected struct Settings with 18 elements at line 1 column 5"},
      {R"({} x)", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    test::write_file(dir / "settings.json", c.text);
    EXPECT_EQ(read_error(dir.path()), c.error) << c.text;
  }
  // White space around the object is fine.
  test::write_file(dir / "settings.json", "\n  {\"mode\": \"account\"}  \n");
  EXPECT_EQ(config::load_settings(dir.path()).mode, config::Mode::account);
}

TEST(Settings, ReadAndWriteErrorsNameTheFile) {
  test::TempDir dir;
  // A settings path that cannot be read.
  fs::create_directories(dir / "a" / "settings.json");
  // A directory sits where the file should be. Loading reports that itself as not a regular file,
  // while saving passes on the system's error 21; both put the path and the action first in the
  // chain.
  try {
    config::load_settings(dir / "a");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"reading " + (dir / "a" / "settings.json").string(),
                                                   (dir / "a" / "settings.json").string() + " is not a regular file"}));
  }
  try {
    config::Settings{}.save(dir / "a");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"writing " + (dir / "a" / "settings.json").string(),
                                                   "Is a directory (os error 21)"}));
  }
  // A data directory that cannot be created names itself over the system's reason.
  test::write_file(dir / "file", "x");
  try {
    // The parent of the new folder is a regular file, so creating it fails with system error 20
    // before any settings are written.
    config::Settings{}.save(dir / "file" / "data");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"creating " + (dir / "file" / "data").string(),
                                                   "Not a directory (os error 20)"}));
  }
}

TEST(Settings, AFailedSaveKeepsTheOldFile) {
  test::TempDir dir;
  config::Settings old;
  old.dashboard_token = "keep-this-token";
  old.mode = config::Mode::phone;
  old.save(dir.path());
  const std::string before = test::read_file(dir / "settings.json");

  // The disk fills up part-way through the write.
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Exceeding the size limit raises SIGXFSZ, whose default action ends the process. With the
  // signal ignored the write fails with error 27 instead, so this must come before the limit is
  // lowered.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
  // soft one again afterwards. 16 bytes is less than any saved record needs.
  small.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  config::Settings next = old;
  next.backend = "whisper";
  // The chain is kept and compared later, because the limit covers every file the process writes,
  // including test output sent to a file.
  std::vector<std::string> chain;
  try {
    next.save(dir.path());
  } catch (const Error& e) {
    chain = e.chain();
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);

  EXPECT_EQ(chain, (std::vector<std::string>{"writing " + (dir / "settings.json").string(),
                                             "File too large (os error 27)"}));
  // The old content can survive only if the new text is written elsewhere first and takes the
  // file's place when complete.
  EXPECT_EQ(test::read_file(dir / "settings.json"), before);
  EXPECT_EQ(config::load_settings(dir.path()), old);
  EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));
}

// Each thread changes one field of the same file. If loading, changing and saving were not one
// exclusive step, a thread could write back a record read earlier and undo another thread's field.
TEST(Settings, ConcurrentChangesOfDifferentFieldsAllLand) {
  test::TempDir dir;
  using Change = std::function<void(config::Settings&, int)>;
  const Change changes[] = {
      [](config::Settings& s, int) { s.backend = "whisper"; },
      [](config::Settings& s, int i) { s.last_heartbeat = i; },
      [](config::Settings& s, int) { s.dashboard.require_token = true; },
      [](config::Settings& s, int) { s.companion_id = "c"; },
  };
  std::vector<std::thread> threads;
  for (const auto& change : changes) {
    // Capturing the reference by reference binds to the array element, not to the loop variable,
    // so each thread keeps its own change. The array outlives the threads because they are joined
    // before the test ends.
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) config::modify_settings(dir.path(), [&](config::Settings& s) { change(s, i); });
    });
  }
  for (auto& t : threads) t.join();
  auto s = config::load_settings(dir.path());
  EXPECT_EQ(s.backend, "whisper");
  // That thread writes 0 to 19 in order, so a smaller number would mean that a stale record
  // overwrote the last one.
  EXPECT_EQ(s.last_heartbeat, 19);
  EXPECT_TRUE(s.dashboard.require_token);
  EXPECT_EQ(s.companion_id, "c");

  // A file that does not parse is not replaced by a change.
  test::write_file(dir / "settings.json", "{\"mode\": \"Phone\", \"dashboard_token\": \"t\"}");
  // Falling back to an empty record here would wipe the token still readable in the broken file,
  // so the change must fail and leave the text as it is.
  EXPECT_THROW(config::modify_settings(dir.path(), [](config::Settings& s) { s.backend = "auto"; }), Error);
  EXPECT_EQ(test::read_file(dir / "settings.json"), "{\"mode\": \"Phone\", \"dashboard_token\": \"t\"}");
}

TEST(Settings, AChangeThatChangesNothingIsNotWritten) {
  test::TempDir dir;
  const fs::path file = dir / "settings.json";
  // A missing file is written even when the change sets nothing.
  config::modify_settings(dir.path(), [](config::Settings&) {});
  ASSERT_TRUE(fs::exists(file));
  config::modify_settings(dir.path(), [](config::Settings& s) { s.last_heartbeat = 5; });
  const std::string text = test::read_file(file);
  // A second name for the file as it is: a save replaces the file behind
  // settings.json, and the held one stays the old.
  fs::create_hard_link(file, dir / "held");

  // The same value again: the file is the one already there.
  const auto saved = config::modify_settings(dir.path(), [](config::Settings& s) { s.last_heartbeat = 5; });
  // The resulting settings are returned even when no write takes place.
  EXPECT_EQ(saved.last_heartbeat, 5);
  // Comparing the text alone could not tell a skipped write from one with identical bytes. A
  // replaced file is a different file on disk, so it would no longer be equivalent to the held
  // link.
  EXPECT_TRUE(fs::equivalent(file, dir / "held"));
  EXPECT_EQ(test::read_file(file), text);

  config::modify_settings(dir.path(), [](config::Settings& s) { s.last_heartbeat = 6; });
  EXPECT_FALSE(fs::equivalent(file, dir / "held"));
  EXPECT_EQ(config::load_settings(dir.path()).last_heartbeat, 6);

  // A file laid out by hand is rewritten in the saved form.
  test::write_file(file, R"({"last_heartbeat": 5})");
  // The value already equals 5, yet the file is written: what counts is whether the text differs
  // from the saved form, not whether a field changed.
  config::modify_settings(dir.path(), [](config::Settings& s) { s.last_heartbeat = 5; });
  EXPECT_EQ(test::read_file(file), text);
}
