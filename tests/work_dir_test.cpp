// The work directory: the writability probe, the status record with its
// free space, the mount table, and moving the working folders.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "platform/error.h"
#include "support/temp_dir.h"
#include "work_dir.h"

using namespace quillfen;
namespace fs = std::filesystem;
using test::TempDir;

namespace {

// The command goes through the shell, so callers must quote paths. The result is true only when
// the shell ran and the command exited with 0.
bool run_quiet(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// An immutable folder; the flag is lifted again when the object goes, so the
// temp folder can be removed.
class Immutable {
 public:
  // The body reads path_ because p has already been moved from. Setting the flag can fail for want
  // of privilege or file system support, so callers must look at ok() first.
  explicit Immutable(fs::path p) : path_(std::move(p)) { ok_ = run_quiet("chattr +i '" + path_.string() + "'"); }
  ~Immutable() {
    // The flag is lifted only if this object set it.
    if (ok_) run_quiet("chattr -i '" + path_.string() + "'");
  }
  bool ok() const { return ok_; }

 private:
  fs::path path_;
  bool ok_ = false;
};

// The first of the usual temp folders where chattr works (not tmpfs or
// overlay on every machine).
std::unique_ptr<TempDir> temp_dir_supporting_chattr() {
  for (const char* base : {"/tmp", "/dev/shm", "/var/tmp"}) {
    if (!fs::is_directory(base)) continue;
    auto dir = std::make_unique<TempDir>(base);
    fs::path probe = dir->path() / "probe";
    fs::create_directory(probe);
    // The temporary Immutable dies at the end of this statement, so the flag is already lifted
    // when the probe folder is removed on the next line.
    bool ok = Immutable(probe).ok();
    fs::remove(probe);
    // A folder that fails the trial is destroyed with its unique_ptr before the next base is
    // tried. Callers skip their test on a null result.
    if (ok) return dir;
  }
  return nullptr;
}

// A failed stat gives false, so a missing path reads as "another device". Callers pass folders
// that exist. Across devices a rename is impossible, which forces a move to copy and delete.
bool same_device(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// work/a.bin, cache/sub/b.bin, fingerprints/c.json under `root`.
void fill_work_tree(const fs::path& root) {
  test::write_file(root / "work" / "a.bin", std::string(1000, 'a'));
  test::write_file(root / "cache" / "sub" / "b.bin", "bee");
  test::write_file(root / "fingerprints" / "c.json", "{}");
}

void expect_work_tree(const fs::path& root) {
  EXPECT_EQ(test::read_file(root / "work" / "a.bin"), std::string(1000, 'a')) << root;
  EXPECT_EQ(test::read_file(root / "cache" / "sub" / "b.bin"), "bee") << root;
  EXPECT_EQ(test::read_file(root / "fingerprints" / "c.json"), "{}") << root;
}

void expect_no_moved_folders(const fs::path& root) {
  for (auto name : config::kMovedWorkFolders) EXPECT_FALSE(fs::exists(root / std::string(name))) << root << " " << name;
}

// Counts direct entries only, hidden files included, so a leftover probe file would show.
size_t entries_in(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Other exception types pass through and fail the test. The fixed text for "no error" makes an
// unexpected success show up in the comparison.
std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace

TEST(WorkDirProbe, NamesAreUniqueEvenWithinOneNanosecond) {
  // Group 1 is checked against the process id and group 3 against the counter.
  const std::regex form(R"(\.quillfen-write-check-(\d+)-(\d+)-(\d+))");
  std::set<std::string> names;
  std::mutex m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // The name is made outside the lock so that the threads really compete for it; the mutex
        // guards only the set.
        auto n = config::next_probe_file_name();
        std::lock_guard lock(m);
        names.insert(n);
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads times 500 names. The set swallows duplicates, so a single repeat would lower the
  // size.
  EXPECT_EQ(names.size(), 2000u);

  std::smatch a, b;
  // The matches keep iterators into these strings, so both must be named variables that outlive a
  // and b.
  const std::string first = config::next_probe_file_name(), second = config::next_probe_file_name();
  ASSERT_TRUE(std::regex_match(first, a, form)) << first;
  ASSERT_TRUE(std::regex_match(second, b, form)) << second;
  EXPECT_EQ(a[1].str(), std::to_string(::getpid()));
  // The counter alone tells two probes apart when the clock does not.
  EXPECT_EQ(std::stoull(b[3].str()), std::stoull(a[3].str()) + 1);
}

TEST(WorkDirProbe, CreatesMissingFoldersAndLeavesNothingBehind) {
  TempDir t;
  // Three levels are missing, so the probe has to create the parents too.
  const fs::path dir = t / "a" / "b" / "work";
  config::check_dir_writable(dir);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(entries_in(dir), 0u);

  // A file where the directory should be.
  test::write_file(t / "plain", "x");
  EXPECT_EQ(error_text([&] { config::check_dir_writable(t / "plain" / "sub"); }),
            "creating work directory " + (t / "plain" / "sub").string() + ": Not a directory (os error 20)");
}

TEST(WorkDirProbe, ImmutableFolderIsNotWritable) {
  auto t = temp_dir_supporting_chattr();
  if (!t) GTEST_SKIP() << "chattr +i does not work on any temp folder here";
  const fs::path dir = t->path() / "locked";
  fs::create_directory(dir);
  // Declared after the temp folder, the lock is destroyed before it, and the folder can then be
  // deleted.
  Immutable lock(dir);
  ASSERT_TRUE(lock.ok());

  try {
    config::check_dir_writable(dir);
    FAIL() << "no error";
  } catch (const Error& e) {
    // The top message and its causes are checked apart here; the status reason further down joins
    // the two with ": ".
    EXPECT_EQ(e.top(), "work directory is not writable: " + dir.string());
    EXPECT_EQ(e.causes(), std::vector<std::string>{"Operation not permitted (os error 1)"});
  }
  const std::string reason = "work directory is not writable: " + dir.string() + ": Operation not permitted (os error 1)";
  auto status = config::work_dir_status(dir);
  EXPECT_EQ(status.path, dir.string());
  EXPECT_FALSE(status.available);
  EXPECT_FALSE(status.free_bytes);
  EXPECT_EQ(status.reason, reason);
  EXPECT_EQ(config::work_dir_status_json(status),
            "{\"path\":\"" + dir.string() + "\",\"available\":false,\"freeBytes\":null,\"reason\":\"" + reason +
                "\"}");

  // A missing folder below it cannot be created there either.
  auto below = config::work_dir_status(dir / "new");
  EXPECT_FALSE(below.available);
  // The reason names the existing folder that refused, not the missing "new" below it.
  EXPECT_EQ(below.reason, reason);
}

// Out of descriptors the folder is as writable as ever, yet the probe cannot
// open its file: the reason says why, not only that it failed.
TEST(WorkDirStatus, OutOfDescriptorsTheReasonNamesTheSystemError) {
  TempDir t;
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The next open takes the lowest free descriptor: a limit at it refuses it.
  const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  struct rlimit exhausted = saved;
  // The limit is one more than the highest descriptor allowed. If the lowest free one is 5, a
  // limit of 5 still permits 0 to 4, and the next open fails with error 24.
  exhausted.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);
  const auto status = config::work_dir_status(t.path());
  // The old limit comes back before anything is checked, because listing the folder below needs a
  // descriptor of its own.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_FALSE(status.available);
  EXPECT_FALSE(status.free_bytes);
  EXPECT_EQ(status.reason, "work directory is not writable: " + t.path().string() + ": Too many open files (os error 24)");
  EXPECT_EQ(entries_in(t.path()), 0u);
  // The same folder is available again at once, so the failure was not remembered.
  EXPECT_TRUE(config::work_dir_status(t.path()).available);
}

TEST(WorkDirStatus, ReportsFreeSpaceWithoutCreatingAMissingFolder) {
  TempDir t;
  auto here = config::work_dir_status(t.path());
  EXPECT_TRUE(here.available);
  EXPECT_FALSE(here.reason);
  ASSERT_TRUE(here.free_bytes);
  EXPECT_GT(*here.free_bytes, 0u);

  const fs::path missing = t / "not" / "yet";
  auto status = config::work_dir_status(missing);
  // A missing folder counts as available when the nearest existing one above it can be written to;
  // the free space is reported for it as well.
  EXPECT_TRUE(status.available);
  EXPECT_EQ(status.path, missing.string());
  EXPECT_TRUE(status.free_bytes);
  // Creating the path would have made "not" first, so its absence shows that no level was created.
  EXPECT_FALSE(fs::exists(t / "not"));
  EXPECT_EQ(entries_in(t.path()), 0u);
  EXPECT_EQ(config::work_dir_status_json(config::WorkDirStatus{"/w", true, 42, std::nullopt}),
            R"({"path":"/w","available":true,"freeBytes":42,"reason":null})");
}

TEST(MountTable, ParsesAndPicksTheLongestMatch) {
  // The mount point is the fifth field and the type follows the lone "-". Before that dash stand
  // zero, one or two optional fields, so the type cannot be found by a fixed position. \040 is the
  // octal escape for a space.
  const std::string table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "23 22 0:5 / /proc rw,nosuid - proc proc rw\n"
      "30 22 8:2 / /data rw - ext4 /dev/sda2 rw\n"
      "31 22 8:3 / /data2 rw - ext4 /dev/sda3 rw\n"
      "32 30 8:4 / /data/my\\040disk rw master:2 shared:3 - xfs /dev/sdb1 rw\n"
      "garbage line\n"
      "33 30 8:5 / /data rw - tmpfs none rw\n";
  auto mounts = config::parse_mountinfo(table);
  // Seven lines, of which the garbage one is skipped without taking an index: /data2 is 3,
  // "/data/my disk" is 4 and the second /data is 5.
  ASSERT_EQ(mounts.size(), 6u);
  EXPECT_EQ(mounts[4].mount_point, "/data/my disk");
  EXPECT_EQ(mounts[4].fs_type, "xfs");
  EXPECT_EQ(mounts[1].fs_type, "proc");

  struct Case {
    const char* dir;
    // An index into mounts, in table order.
    std::optional<size_t> expect;
  };
  const std::vector<Case> cases = {
      {"/home/me/work", 0},
      {"/data/x", 5},           // two mounts at /data: the later wins
      {"/data2/x", 3},          // not inside /data: components, not text
      {"/datax", 0},
      {"/data/my disk/w", 4},
      {"/data/my disk", 4},
      {"/data/my diskette", 5},
      {"/proc/self", 1},
  };
  // "/data/my diskette" begins with the text of mount 4 but is a different component, so it falls
  // back to /data, where the later mount 5 wins.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(config::best_mount(c.dir, mounts), c.expect);
  }
  // With no mounts, or with a relative path that not even "/" contains, there is no answer.
  EXPECT_FALSE(config::best_mount("/x", {}));
  EXPECT_FALSE(config::best_mount("relative/x", mounts));
}

TEST(WorkDirMove, CrossVolumeMovesAllThreeAndRemovesTheOld) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  TempDir from("/tmp"), to("/dev/shm");
  if (same_device(from.path(), to.path())) GTEST_SKIP() << "/tmp and /dev/shm are one volume here";
  fill_work_tree(from.path());
  test::write_file(from / "proxy" / "keep.bin", "stays");

  config::move_work_dir(from.path(), to / "new");
  expect_work_tree(to / "new");
  expect_no_moved_folders(from.path());
  // Only the three folders move, and no set-aside copies are left.
  EXPECT_EQ(test::read_file(from / "proxy" / "keep.bin"), "stays");
  // The one entry left is "proxy".
  EXPECT_EQ(entries_in(from.path()), 1u);
}

TEST(WorkDirMove, SameVolumeRenamesWhatExists) {
  TempDir t;
  test::write_file(t / "old" / "cache" / "x", "1");
  config::move_work_dir(t / "old", t / "new");
  EXPECT_EQ(test::read_file(t / "new" / "cache" / "x"), "1");
  EXPECT_FALSE(fs::exists(t / "old" / "cache"));
  // Folders absent at the old place are passed over and not created empty at the new one.
  EXPECT_FALSE(fs::exists(t / "new" / "work"));
  EXPECT_FALSE(fs::exists(t / "new" / "fingerprints"));

  // A move onto itself skips every folder.
  config::move_work_dir(t / "new", t / "new/.");
  // "new/." is another spelling of the same folder, so comparing the two paths as plain text would
  // miss it.
  EXPECT_EQ(test::read_file(t / "new" / "cache" / "x"), "1");
}

TEST(WorkDirMove, ConflictFailsBeforeAnythingMoves) {
  TempDir t;
  fill_work_tree(t / "old");
  // Only fingerprints collides; work and cache could move freely. That they stay put shows that
  // every destination is checked before the first move.
  test::write_file(t / "new" / "fingerprints" / "theirs.json", "[]");
  EXPECT_EQ(error_text([&] { config::move_work_dir(t / "old", t / "new"); }),
            "cannot move existing fingerprints data: destination already exists at " +
                (t / "new" / "fingerprints").string());
  expect_work_tree(t / "old");
  EXPECT_FALSE(fs::exists(t / "new" / "work"));
  EXPECT_FALSE(fs::exists(t / "new" / "cache"));
  EXPECT_EQ(test::read_file(t / "new" / "fingerprints" / "theirs.json"), "[]");

  // The new work directory inside a folder that moves would copy itself.
  EXPECT_EQ(error_text([&] { config::move_work_dir(t / "old", t / "old" / "work" / "inner"); }),
            "cannot move existing work data into itself at " + (t / "old" / "work" / "inner" / "work").string());
  expect_work_tree(t / "old");
}

TEST(WorkDirMove, FailureOnTheSecondFolderLeavesAllAtTheOldPlace) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  TempDir from("/tmp"), to("/dev/shm");
  if (same_device(from.path(), to.path())) GTEST_SKIP() << "/tmp and /dev/shm are one volume here";
  fill_work_tree(from.path());
  // A dangling link cannot be copied, so "cache" fails after "work" was copied.
  fs::create_symlink(from / "nowhere", from / "cache" / "dangling");

  const fs::path dest = to / "new";
  std::string err = error_text([&] { config::move_work_dir(from.path(), dest); });
  // rfind with position 0 tests for a prefix. What follows it is the system's own wording, which
  // is left open.
  EXPECT_EQ(err.rfind("copying " + (from / "cache").string() + " to " + (dest / "cache").string() + ": ", 0), 0u)
      << err;
  expect_work_tree(from.path());
  // The finished copy of "work" has to be taken away again, or the data would exist in both
  // places.
  expect_no_moved_folders(dest);
}

TEST(WorkDirMove, OldFolderThatCannotBeRemovedPutsEverythingBack) {
  auto base = temp_dir_supporting_chattr();
  if (!base || !fs::is_directory("/dev/shm")) GTEST_SKIP() << "chattr +i unavailable";
  TempDir to("/dev/shm");
  if (same_device(base->path(), to.path())) GTEST_SKIP() << "no second volume";
  const fs::path old_dir = base->path() / "old";
  // The tree is filled before the lock, as an immutable folder takes no new entries.
  fill_work_tree(old_dir);
  // Entries of an immutable folder can be read and copied but not removed.
  Immutable lock(old_dir);
  ASSERT_TRUE(lock.ok());

  const fs::path dest = to / "new";
  std::string err = error_text([&] { config::move_work_dir(old_dir, dest); });
  EXPECT_EQ(err, "removing old data at " + (old_dir / "work").string() + ": Operation not permitted (os error 1)");
  // The flag protects only the direct entries of the old folder. Files inside "work" could still
  // be deleted, so this check shows that none were lost before the move gave up.
  expect_work_tree(old_dir);
  expect_no_moved_folders(dest);
}
