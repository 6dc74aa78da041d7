/*
 * Runs the os helpers against the real file system, environment and kernel, with no fakes in
 * between. UTF-8 checking, folder choice and name escaping go through tables of inputs and
 * expected results. The write and remove tests build a small tree in a temporary folder, make the
 * call, then look at contents, mode bits and what was left behind. Some of them change state that
 * belongs to the whole process, such as the umask, the file-size limit and a signal's handling, so
 * they must put it back before going on.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <filesystem>
#include <thread>

#include "platform/os.h"
#include "support/temp_dir.h"

using namespace quillfen;
namespace fs = std::filesystem;

TEST(OsUtf8, Table) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\x99", true},
      {"\xff", false},
      {"\xc3", false},               // cut short
      {"\xc0\xaf", false},           // overlong "/"
      {"\xed\xa0\x80", false},       // surrogate
      {"\xf4\x90\x80\x80", false},   // above U+10FFFF
      {"a\x80z", false},             // stray continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(os::is_valid_utf8(c.text), c.valid) << c.text;
}

// The data folder comes from `xdg` when that is an absolute path, and from `home` only as a
// fallback. That is why an unset home with "/srv/xdg" still gives a data folder but no profile,
// while a relative home with no `xdg` gives neither.
TEST(OsUserFolders, LinuxRule) {
  struct Case {
    std::optional<std::string> home, xdg;
    std::optional<std::string> profile, data;
  };
  const Case cases[] = {
      {"/home/ann", std::nullopt, "/home/ann", "/home/ann/.local/share"},
      {"/home/ann", "/srv/xdg", "/home/ann", "/srv/xdg"},
      {"/home/ann", "", "/home/ann", "/home/ann/.local/share"},              // empty counts as unset
      {"/home/ann", "relative/xdg", "/home/ann", "/home/ann/.local/share"},  // relative is ignored
      {std::nullopt, "/srv/xdg", std::nullopt, "/srv/xdg"},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"not/absolute", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto f = os::user_folders_from(c.home, c.xdg);
    SCOPED_TRACE(c.home.value_or("<unset>") + " / " + c.xdg.value_or("<unset>"));
    EXPECT_EQ(f.profile, c.profile ? std::optional<fs::path>(*c.profile) : std::nullopt);
    EXPECT_EQ(f.roaming_data, c.data ? std::optional<fs::path>(*c.data) : std::nullopt);
    EXPECT_EQ(f.local_data, f.roaming_data);
  }
}

TEST(OsUserFolders, ReadsTheEnvironment) {
  test::TempDir home;
  test::ScopedEnv env({{"HOME", home.path().string()}, {"XDG_DATA_HOME", std::nullopt}});
  auto f = os::user_folders();
  EXPECT_EQ(f.profile, home.path());
  EXPECT_EQ(f.roaming_data, home.path() / ".local" / "share");
  // The variable changes between two calls in one process, so a result cached by the first call
  // would fail here.
  env.set("XDG_DATA_HOME", (home / "xdg").string());
  EXPECT_EQ(os::user_folders().roaming_data, home / "xdg");
  // An environment value that is not UTF-8 does not count.
  env.set("XDG_DATA_HOME", "/srv/\xff");
  EXPECT_EQ(os::user_folders().roaming_data, home.path() / ".local" / "share");
  EXPECT_EQ(os::env_var("XDG_DATA_HOME"), std::nullopt);
}

TEST(OsVersion, IsTheKernelRelease) {
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(os::os_version(), std::string(u.release));
}

TEST(OsWriteFileAtomic, WritesOwnerOnlyAndReplaces) {
  test::TempDir dir;
  const fs::path file = dir / "settings.json";
  mode_t old_mask = ::umask(0);  // a wide umask must not widen the file
  test::write_file(file, "old content that is longer than the new");
  ::chmod(file.c_str(), 0644);
  // A temporary file left by a crash, world-readable.
  test::write_file(dir / "settings.json.tmp", "stale");
  ::chmod((dir / "settings.json.tmp").c_str(), 0666);

  // The target was 0644 and the leftover 0666, so a result of 0600 cannot have been inherited from
  // either of them.
  os::write_file_atomic(file, "{\n  \"a\": 1\n}", 0600);
  ::umask(old_mask);

  EXPECT_EQ(test::read_file(file), "{\n  \"a\": 1\n}");
  EXPECT_EQ(test::mode_of(file), 0600u);
  EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));

  os::write_file_atomic(dir / "other.json", "x", 0644);
  EXPECT_EQ(test::mode_of(dir / "other.json"), 0644u);
}

TEST(OsWriteFileAtomic, ATemporaryNameThatIsNotAFileFailsTheWriteNamingIt) {
  for (const bool link : {true, false}) {
    test::TempDir dir;
    test::write_file(dir / "victim", "keep me");
    test::write_file(dir / "f.json", "old");
    const fs::path tmp = dir / "f.json.tmp";
    if (link) {
      // Opening the temporary name through this link would write into "victim", which is why its
      // contents are checked afterwards.
      fs::create_symlink(dir / "victim", tmp);
    } else {
      fs::create_directory(tmp);
    }
    try {
      os::write_file_atomic(dir / "f.json", "new", 0600);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // The message names the temporary path, not the target, because that is the entry someone
      // has to clear away.
      EXPECT_EQ(std::string(e.what()), tmp.string() + " is not a regular file");
    }
    EXPECT_EQ(test::read_file(dir / "victim"), "keep me");
    EXPECT_EQ(test::read_file(dir / "f.json"), "old");
    EXPECT_TRUE(link ? fs::is_symlink(tmp) : fs::is_directory(tmp)) << "not ours to remove";
  }
}

TEST(OsWriteFileAtomic, AStaleTemporaryFileFromACrashIsReplaced) {
  test::TempDir dir;
  // The leftover is longer than "new", so writing over it without emptying it first would leave
  // old bytes at the end.
  test::write_file(dir / "f.json.tmp", "half a wri");
  fs::permissions(dir / "f.json.tmp", fs::perms(0666));
  os::write_file_atomic(dir / "f.json", "new", 0600);
  EXPECT_EQ(test::read_file(dir / "f.json"), "new");
  EXPECT_EQ(test::mode_of(dir / "f.json"), 0600u);
  EXPECT_FALSE(fs::exists(dir / "f.json.tmp"));
}

TEST(OsWriteFileAtomic, AFailedWriteLeavesTheOldFile) {
  test::TempDir dir;
  const fs::path file = dir / "f.json";
  const std::string old = "{\"kept\": true}";
  test::write_file(file, old);

  // The disk fills up part-way: files may not grow beyond 4 bytes.
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going past the limit raises SIGXFSZ, which by default kills the process. Ignored, it lets
  // write() fail with EFBIG, error 27, instead. This has to happen before the limit is lowered.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit drops; an unprivileged process could not raise a lowered hard limit again.
  small.rlim_cur = 4;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  try {
    os::write_file_atomic(file, std::string(100, 'x'), 0600);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "File too large (os error 27)");
  }
  // The limit goes back before the handler. In the other order, an oversized write between the two
  // calls would kill the test program.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(test::read_file(file), old);
  EXPECT_FALSE(fs::exists(dir / "f.json.tmp"));

  // Something that is not ours sits at the temporary name.
  fs::create_directory(dir / "f.json.tmp");
  EXPECT_THROW(os::write_file_atomic(file, "new", 0600), Error);
  EXPECT_EQ(test::read_file(file), old);
  EXPECT_TRUE(fs::is_directory(dir / "f.json.tmp"));

  // A missing folder is an error, not a created one.
  EXPECT_THROW(os::write_file_atomic(dir / "missing" / "f.json", "x", 0600), Error);
}

TEST(OsWriteFileAtomic, ConcurrentWritersNeverMixTheirBytes) {
  test::TempDir dir;
  const fs::path file = dir / "f.json";
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Each thread writes 4096 copies of its own letter, 'a' to 'h', to the same target. An
      // exception leaving the lambda would end the whole program, so every write has to succeed.
      for (int k = 0; k < 20; ++k) os::write_file_atomic(file, std::string(4096, static_cast<char>('a' + i)), 0600);
    });
  }
  for (auto& t : threads) t.join();
  std::string content = test::read_file(file);
  ASSERT_EQ(content.size(), 4096u);
  // Any thread may win the last replace, so the expected letter is taken from the file itself; a
  // single foreign byte breaks the comparison.
  EXPECT_EQ(content, std::string(4096, content[0]));
}

TEST(OsSafeName, Table) {
  struct Case {
    std::string id;
    std::string name;
  };
  // "%" is escaped too, or the ids "%41" and "A" could be confused once decoded. Escaping works on
  // bytes, so the two-byte "é" becomes two escapes.
  const std::vector<Case> cases = {
      {"A", "A"},
      {"ep-1.mp3_~", "ep-1.mp3_~"},
      {"../x", "..%2Fx"},
      {"a/b", "a%2Fb"},
      {"%41", "%2541"},
      {"a b\\c", "a%20b%5Cc"},
      {"\xc3\xa9", "%C3%A9"},
      {"...", "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(os::safe_name(c.id), c.name) << c.id;
  for (const char* bad : {"", ".", ".."}) EXPECT_THROW(os::safe_name(bad), Error) << bad;

  // Long ids: at most 200 bytes, distinct for distinct ids, never cut inside
  // an escape.
  const std::string long_a(300, 'a');
  // The two ids differ only in byte 300, far beyond the cut, so plain truncation would give both
  // the same name.
  const std::string long_b = std::string(299, 'a') + "b";
  EXPECT_EQ(os::safe_name(long_a).size(), 200u);
  EXPECT_NE(os::safe_name(long_a), os::safe_name(long_b));
  const std::string slashes(150, '/');
  const std::string n = os::safe_name(slashes);
  EXPECT_LE(n.size(), 200u);
  // Sets the last 65 characters aside and expects whole three-character "%2F" groups before them.
  // For a name of 200 that leaves 135 characters, or 45 escapes.
  EXPECT_EQ(n.substr(0, n.size() - 65).size() % 3, 0u) << n;
}

TEST(OsRemoveAllInside, RemovesOnlyStrictlyInside) {
  test::TempDir dir;
  const fs::path root = dir / "work";
  fs::create_directories(root / "job/sub");
  test::write_file(root / "job/sub/f", "x");
  fs::create_directories(dir / "outside");
  test::write_file(dir / "outside/keep", "k");
  // A link inside the root to a folder outside it: the link goes, the
  // folder it names stays.
  fs::create_directory_symlink(dir / "outside", root / "link");

  // Two of these resolve to the root itself and "root/../outside" merely begins with the root's
  // text, so comparing unresolved path prefixes would let them through.
  for (const fs::path& bad : {root, root / ".", root / "job/..", dir / "outside", root / "../outside", fs::path("/")}) {
    EXPECT_THROW(os::remove_all_inside(bad, root), Error) << bad;
  }
  EXPECT_TRUE(fs::exists(root / "job/sub/f"));
  // Three entries go: the file "f", then "sub", then "job".
  EXPECT_EQ(os::remove_all_inside(root / "job", root), 3u);
  EXPECT_FALSE(fs::exists(root / "job"));
  EXPECT_EQ(os::remove_all_inside(root / "job", root), 0u);  // gone already
  os::remove_all_inside(root / "link", root);
  EXPECT_FALSE(fs::exists(root / "link"));
  EXPECT_TRUE(fs::exists(dir / "outside/keep"));
  // Through a link in the parents, the target resolves outside the root.
  fs::create_directory_symlink(dir / "outside", root / "link2");
  // Links in the parent folders are followed when deciding what is inside, but a link as the last
  // component is not, which is why removing "link" itself worked above.
  EXPECT_THROW(os::remove_all_inside(root / "link2/keep", root), Error);
  EXPECT_TRUE(fs::exists(dir / "outside/keep"));
}
