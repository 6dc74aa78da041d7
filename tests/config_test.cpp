#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "build_info.h"
#include "config.h"
#include "platform/log.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"

using namespace quillfen;
namespace fs = std::filesystem;

namespace {

// Captures the config log events of one test.
class LogCapture {
 public:
  LogCapture() {
    log::init(*log::Filter::parse("quillfen::config=info"), false);
    log::capture(&text_);
  }
  ~LogCapture() { log::capture(nullptr); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// A small tree with nested folders, an empty folder and files of several sizes.
void make_tree(const fs::path& root) {
  fs::create_directories(root / "models" / "deep");
  fs::create_directories(root / "empty");
  test::write_file(root / "settings.json", "{\"mode\": \"phone\"}");
  test::write_file(root / "models" / "a.bin", std::string(70000, 'a'));
  test::write_file(root / "models" / "deep" / "b.txt", "");
}

void expect_same_tree(const fs::path& a, const fs::path& b) {
  EXPECT_EQ(test::read_file(a / "settings.json"), test::read_file(b / "settings.json"));
  EXPECT_EQ(test::read_file(a / "models" / "a.bin"), test::read_file(b / "models" / "a.bin"));
  EXPECT_TRUE(fs::exists(b / "models" / "deep" / "b.txt"));
  EXPECT_TRUE(fs::is_directory(b / "empty"));
}

bool other_volume_available() {
  struct stat a {}, b {};
  return ::stat("/dev/shm", &a) == 0 && ::stat(fs::temp_directory_path().c_str(), &b) == 0 && a.st_dev != b.st_dev;
}

// HOME and XDG_DATA_HOME in a fresh folder, no explicit data directory.
struct DataDirEnv {
  test::TempDir home;
  fs::path xdg = home / "xdg";
  test::ScopedEnv env{{{"HOME", home.path().string()},
                       {"XDG_DATA_HOME", (home / "xdg").string()},
                       {"ZADODIZEV_DATA_DIR", std::nullopt}}};
  fs::path new_dir() const { return xdg / "com.brellam.quillfen.tavro"; }
  fs::path legacy1() const { return xdg / "Brellam" / "QuillfenCompanion" / "data"; }
  fs::path legacy2() const { return xdg / "Tamb" / "doruz" / "data"; }
};

}  // namespace

TEST(DataDir, LayoutFollowsTheReportedFolders) {
  os::UserFolders all{fs::path("/home/ann"), fs::path("/d"), fs::path("/d")};
  auto l = config::data_dir_layout(all);
  EXPECT_EQ(l.data_dir, fs::path("/d/com.brellam.quillfen.tavro"));
  EXPECT_EQ(l.legacy[0], fs::path("/d/Brellam/QuillfenCompanion/data"));
  EXPECT_EQ(l.legacy[1], fs::path("/d/Tamb/doruz/data"));

  // Without a profile the relative fallback is used; the legacy folders still
  // exist because both data folders are known.
  auto no_profile = config::data_dir_layout({std::nullopt, fs::path("/d"), fs::path("/d")});
  EXPECT_EQ(no_profile.data_dir, fs::path(".zadodizev"));
  EXPECT_TRUE(no_profile.legacy[0]);

  auto none = config::data_dir_layout({});
  EXPECT_EQ(none.data_dir, fs::path(".zadodizev"));
  EXPECT_FALSE(none.legacy[0]);
  EXPECT_FALSE(none.legacy[1]);
}

TEST(DataDir, FirstLegacyFolderIsMovedInByRename) {
  DataDirEnv e;
  LogCapture logs;
  make_tree(e.legacy1());
  test::write_file(e.legacy2() / "settings.json", "{}");
  const auto perms_before = fs::status(e.legacy1() / "models" / "a.bin").permissions();

  EXPECT_EQ(config::data_dir(), e.new_dir());
  EXPECT_FALSE(fs::exists(e.legacy1()));
  EXPECT_EQ(test::read_file(e.new_dir() / "settings.json"), "{\"mode\": \"phone\"}");
  EXPECT_EQ(fs::status(e.new_dir() / "models" / "a.bin").permissions(), perms_before);
  // The second legacy folder stays where it is.
  EXPECT_TRUE(fs::exists(e.legacy2() / "settings.json"));
  EXPECT_NE(logs.text().find(" INFO quillfen::config: migrated the data directory from=" + e.legacy1().string() +
                             " to=" + e.new_dir().string()),
            std::string::npos)
      << logs.text();

  // Later calls find the directory present and leave the second folder alone.
  EXPECT_EQ(config::data_dir(), e.new_dir());
  EXPECT_TRUE(fs::exists(e.legacy2() / "settings.json"));
}

TEST(DataDir, SecondLegacyFolderWhenTheFirstIsMissing) {
  DataDirEnv e;
  test::write_file(e.legacy2() / "settings.json", "{\"backend\": \"whisper\"}");
  EXPECT_EQ(config::data_dir(), e.new_dir());
  EXPECT_EQ(test::read_file(e.new_dir() / "settings.json"), "{\"backend\": \"whisper\"}");
  EXPECT_FALSE(fs::exists(e.legacy2()));
}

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
    test::ScopedEnv set;
    set.set("ZADODIZEV_DATA_DIR", explicit_dir.string());
    EXPECT_EQ(config::data_dir(), explicit_dir);
    EXPECT_FALSE(fs::exists(explicit_dir));
    EXPECT_FALSE(fs::exists(e.new_dir()));
    EXPECT_TRUE(fs::exists(e.legacy1() / "settings.json"));
  }
  // Empty counts as unset: the default is used and the legacy move runs.
  test::ScopedEnv empty;
  empty.set("ZADODIZEV_DATA_DIR", "");
  EXPECT_EQ(config::data_dir(), e.new_dir());
  EXPECT_TRUE(fs::exists(e.new_dir() / "settings.json"));
  EXPECT_FALSE(fs::exists(e.legacy1()));
  // A value that is not UTF-8 is ignored like an unset one.
  test::ScopedEnv bad;
  bad.set("ZADODIZEV_DATA_DIR", "/tmp/\xff");
  EXPECT_EQ(config::data_dir(), e.new_dir());
}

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
  test::TempDir shm("/dev/shm");
  test::TempDir tmp;
  LogCapture logs;
  const fs::path old_dir = shm / "Brellam" / "QuillfenCompanion" / "data";
  const fs::path new_dir = tmp / "xdg" / "com.brellam.quillfen.tavro";
  make_tree(old_dir);
  test::TempDir reference;
  make_tree(reference.path());

  config::migrate_legacy_data_dir(old_dir, new_dir);

  expect_same_tree(reference.path(), new_dir);
  EXPECT_FALSE(fs::exists(old_dir));
  EXPECT_FALSE(fs::exists(tmp / "xdg" / "com.brellam.quillfen.tavro.partial"));
  EXPECT_NE(logs.text().find(
                " INFO quillfen::config: migrated the data directory (copied — the rename crossed a volume — and "
                "verified) from=" +
                old_dir.string() + " to=" + new_dir.string()),
            std::string::npos)
      << logs.text();
}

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
  fs::create_symlink(shm / "target.txt", old_dir / "link");

  config::migrate_legacy_data_dir(old_dir, new_dir);

  EXPECT_TRUE(fs::exists(old_dir / "settings.json"));
  EXPECT_TRUE(fs::is_symlink(old_dir / "link"));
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
  fs::create_symlink(shm / "gone", old_dir / "dangling");

  config::migrate_legacy_data_dir(old_dir, new_dir);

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
  config::migrate_legacy_data_dir(old_dir, new_dir);
  EXPECT_TRUE(fs::exists(new_dir / "models" / "a.bin"));
  EXPECT_FALSE(fs::exists(old_dir));
}

TEST(CopyTree, CopiesAndReportsTheBareSystemError) {
  test::TempDir dir;
  make_tree(dir / "src");
  config::copy_tree(dir / "src", dir / "a" / "b" / "copy");
  expect_same_tree(dir / "src", dir / "a" / "b" / "copy");
  EXPECT_TRUE(config::verify_copy(dir / "src", dir / "a" / "b" / "copy"));

  try {
    config::copy_tree(dir / "missing", dir / "copy2");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), std::vector<std::string>{"No such file or directory (os error 2)"});
  }
}

TEST(VerifyCopy, Table) {
  struct Case {
    const char* name;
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
         test::write_file(c / "models" / "deep" / "b.txt", "x");
       },
       false},
      {"a missing source", [](const fs::path& s, const fs::path&) { fs::remove(s); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    fs::create_directories(dir / "src");
    fs::create_directories(dir / "copy");
    c.setup(dir / "src", dir / "copy");
    EXPECT_EQ(config::verify_copy(dir / "src", dir / "copy"), c.expected);
  }
}

// ---------------------------------------------------------------------------
// Outgoing HTTP defaults

TEST(UserAgent, CleaningTable) {
  struct Case {
    std::string in, out;
  };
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
  EXPECT_EQ(config::format_user_agent("0.7.4", "linux", std::string("6.1 (x; y)\t\xc3\xa9"), "x86_64", "0123456789ab"),
            "QuillfenTavro/0.7.4 (linux 6.1 _x_ y___; x86_64; build 0123456789ab)");
  EXPECT_EQ(config::format_user_agent("0.7.4", "linux", std::nullopt, "x86_64", "0123456789ab"),
            "QuillfenTavro/0.7.4 (linux unknown; x86_64; build 0123456789ab)");
}

TEST(UserAgent, DefaultApiBaseIsSchemeAndHostOnly) {
  const std::string& base = config::DEFAULT_API_BASE();
  EXPECT_TRUE(std::regex_match(base, std::regex("https://[a-z0-9.-]+"))) << base;
  EXPECT_EQ(&base, &config::DEFAULT_API_BASE());
}

TEST(UserAgent, ClientsFromTheBuilderIdentifyTheDaemon) {
  test::StandIn peer;
  peer.get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  peer.start();

  auto a = config::http_client_builder().build();
  auto b = config::http_client_builder().timeout(std::chrono::seconds(5)).build();
  EXPECT_EQ(a.send(http::Request::get(peer.url() + "/ping")).status, 200);
  EXPECT_EQ(b.send(http::Request::get(peer.url() + "/ping")).status, 200);
  // A caller's own values replace the defaults for its client only.
  auto c = config::http_client_builder().user_agent("custom/1").default_header("X-Quillfen-Client", "other").build();
  c.send(http::Request::get(peer.url() + "/ping"));

  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 3u);
  const std::string version = build::kVersion;
  const std::regex agent("QuillfenTavro/" + std::regex_replace(version, std::regex("\\."), "\\.") +
                         R"( \(linux [^();]+; x86_64; build [0-9a-f]{12}\))");
  EXPECT_TRUE(std::regex_match(reqs[0].header("user-agent"), agent)) << reqs[0].header("user-agent");
  EXPECT_EQ(reqs[0].header("user-agent"), config::USER_AGENT());
  EXPECT_EQ(reqs[0].header("x-quillfen-client"), "tavro/" + version);
  EXPECT_EQ(reqs[1].header("user-agent"), reqs[0].header("user-agent"));
  EXPECT_EQ(reqs[1].header("x-quillfen-client"), reqs[0].header("x-quillfen-client"));
  EXPECT_EQ(reqs[2].header("user-agent"), "custom/1");
  EXPECT_EQ(reqs[2].header("x-quillfen-client"), "other");
  EXPECT_EQ(reqs[2].headers.count("x-quillfen-client"), 1u);
  // The release in the agent is the system's, cleaned.
  EXPECT_NE(config::USER_AGENT().find("(linux " + config::clean_agent_value(os::os_version().value_or("unknown")) + ";"),
            std::string::npos);
}
