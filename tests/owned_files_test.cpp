// The daemon's own small files under concurrency and faults: writers in
// several processes, reads of things that are not files, saves of text that
// is not UTF-8, token writes that fail, and secrets kept out of errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "config.h"
#include "heartbeat.h"
#include "platform/json.h"
#include "platform/os.h"
#include "platform/process.h"
#include "run_priority_store.h"
#include "support/temp_dir.h"
#include "support/read_error.h"

using namespace quillfen;
namespace fs = std::filesystem;

namespace {

std::string error_of(const std::function<void()>& f) { return test::error_text(f, "ok"); }

// Runs `body` in a forked child; the child's exit status (0: body returned,
// 1: it threw).
pid_t fork_child(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  // The child leaves through _exit, so it never returns into the test runner to run the remaining
  // tests a second time, and never runs destructors for objects copied from the parent's stack. A
  // gtest failure recorded in the child would not reach the parent, so `body` has to report
  // trouble by throwing.
  if (pid == 0) {
    int status = 0;
    try {
      body();
    } catch (...) {
      status = 1;
    }
    ::_exit(status);
  }
  return pid;
}

// A child ended by a signal gives 128 plus the signal number, for example 137 for SIGKILL, so it
// cannot be mistaken for a clean exit.
int wait_child(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// ---- The folder lock

TEST(FolderLock, HeldAcrossProcessesOnTheFolderItselfAndReentrantInOneThread) {
  test::TempDir dir;
  {
    os::FolderLock outer(dir.path());
    // The inner atomic write takes the same lock again without waiting.
    os::write_file_atomic(dir / "a.json", "1");
    os::FolderLock inner(dir.path());

    // Another process cannot take it meanwhile.
    const pid_t child = fork_child([&] {
      // The child opens the folder afresh because flock belongs to the open file description. A
      // descriptor inherited through fork would share the parent's lock and so would not be
      // refused. Checking for EWOULDBLOCK tells a held lock from other failures.
      const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
      if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) throw 1;
    });
    // Waiting inside the block makes sure the child tries while both locks are still held.
    EXPECT_EQ(wait_child(child), 0) << "the folder was not locked for another process";
  }
  const pid_t child = fork_child([&] {
    const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) throw 1;
  });
  EXPECT_EQ(wait_child(child), 0) << "released once the outermost holder let go";
  std::vector<std::string> names;
  // The exact list also shows that the atomic write left no temporary file.
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"a.json"}) << "no lock file beside the owned ones";
}

TEST(FolderLock, AnotherThreadWaitsForTheHolder) {
  test::TempDir dir;
  std::atomic<bool> written{false};
  // Declared outside the block so that it can be joined after the lock is released. Joining while
  // `held` is alive would deadlock, since the thread is waiting for that same lock.
  std::thread other;
  {
    os::FolderLock held(dir.path());
    other = std::thread([&] {
      os::write_file_atomic(dir / "b.json", "x");
      written = true;
    });
    // Gives the other thread time to reach the lock. A slow start cannot make the next check fail
    // wrongly, because `written` is set only after the write returns.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(written.load()) << "a thread of the same process wrote while the lock was held";
  }
  other.join();
  EXPECT_TRUE(written.load());
}

TEST(FolderLock, AMissingFolderIsTheSystemsError) {
  test::TempDir dir;
  // The lock is taken on an existing folder and does not create one.
  EXPECT_EQ(error_of([&] { os::FolderLock l(dir / "missing"); }), "No such file or directory (os error 2)");
}

// ---- Read-modify-write across processes

TEST(ModifySettings, TwoProcessesChangingDifferentKeysLoseNothing) {
  test::TempDir dir;
  const fs::path data = dir / "data";
  constexpr int kRounds = 200;
  const pid_t a = fork_child([&] {
    for (int i = 0; i < kRounds; ++i)
      config::modify_settings(data, [&](config::Settings& s) { s.work_dir = "/w/" + std::to_string(i); });
  });
  const pid_t b = fork_child([&] {
    for (int i = 0; i < kRounds; ++i)
      config::modify_settings(data, [&](config::Settings& s) { s.backend = "engine-" + std::to_string(i); });
  });
  EXPECT_EQ(wait_child(a), 0) << "a call failed";
  EXPECT_EQ(wait_child(b), 0) << "a call failed";
  const config::Settings s = config::load_settings(data);
  // Each child's last round writes index 199, so both "/w/199" and "engine-199" must survive,
  // whichever child finished last.
  EXPECT_EQ(s.work_dir, "/w/" + std::to_string(kRounds - 1));
  EXPECT_EQ(s.backend, "engine-" + std::to_string(kRounds - 1));
  EXPECT_FALSE(fs::exists(data / "settings.json.tmp"));
}

// ---- Reading owned files

TEST(OwnedFileReads, ThingsThatAreNotSmallRegularFilesAreRefusedAtOnce) {
  test::TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data);
  const fs::path file = data / "run-priority.json";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;
  };
  // A plain open of a fifo for reading blocks until a writer appears, and /dev/zero never ends, so
  // the kind of file has to be settled before any reading. The last case is 20971520 bytes, above
  // the limit of 16777216.
  const Case cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, file.string() + " is not a regular file"},
      {"device", [&] { fs::create_symlink("/dev/zero", file); }, file.string() + " is not a regular file"},
      {"folder", [&] { fs::create_directory(file); }, file.string() + " is not a regular file"},
      {"20 MiB",
       [&] {
         test::write_file(file, "");
         fs::resize_file(file, 20u << 20);
       },
       file.string() + " is larger than 16777216 bytes"},
  };
  for (const Case& c : cases) {
    // Clears what the previous case made. For the device case this removes the symlink, not
    // /dev/zero.
    fs::remove_all(file);
    c.make();
    // The same obstacle is seen at three levels: read_file throws, read_file_if_readable gives no
    // value, and the loader falls back to Balanced.
    EXPECT_EQ(error_of([&] { os::read_file(file); }), c.error) << c.name;
    EXPECT_EQ(os::read_file_if_readable(file), std::nullopt) << c.name;
    EXPECT_EQ(run_priority::load(data), RunPriority::Balanced) << c.name << ": the loader never fails";
  }

  fs::remove_all(file);
  test::write_file(file, std::string(os::kOwnedFileLimit, ' '));
  EXPECT_EQ(os::read_file(file).size(), os::kOwnedFileLimit) << "the limit itself is allowed";
  // The reported size cannot be used as the amount to read; the reader has to go on until end of
  // file.
  EXPECT_FALSE(os::read_file("/proc/self/mountinfo").empty()) << "files whose size reads as 0";
}

TEST(OwnedFileReads, AFifoAtSettingsFailsTheLoadNamingIt) {
  test::TempDir dir;
  const fs::path path = dir / "settings.json";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Unlike the run priority loader, this one passes the failure on. The path appears twice because
  // the loader puts its own prefix before the reader's message.
  EXPECT_EQ(error_of([&] { config::load_settings(dir.path()); }),
            "reading " + path.string() + ": " + path.string() + " is not a regular file");
}

// ---- Text that is not UTF-8

TEST(JsonWriterUtf8, RefusesInvalidTextNamingTheMember) {
  test::TempDir dir;
  config::Settings good;
  good.work_dir = "/home/ok/work";
  good.save(dir.path());
  const std::string before = test::read_file(dir / "settings.json");

  config::Settings bad;
  // The byte 0xE9 opens a three-byte sequence in UTF-8, but a "/" follows it, so the text is
  // invalid.
  bad.work_dir = "/home/caf\xe9/work";
  EXPECT_EQ(error_of([&] { bad.save(dir.path()); }), "writing `work_dir`: the text is not valid UTF-8");
  // The old bytes must be untouched, so the refusal has to come before the file is replaced.
  EXPECT_EQ(test::read_file(dir / "settings.json"), before);
  EXPECT_EQ(config::load_settings(dir.path()).work_dir, "/home/ok/work");
  EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));

  const nlohmann::json in_array = {{"paths", {"ok", "\xff"}}};
  // An array element has no name of its own, so the error gives the member that holds the array.
  EXPECT_EQ(error_of([&] { json::dump(in_array); }), "writing `paths`: the text is not valid UTF-8");
  const nlohmann::json bad_key = {{"k\xc3", 1}};
  // The key is itself the invalid text, so the message does not quote it.
  EXPECT_EQ(error_of([&] { json::dump(bad_key); }), "writing a member name: the text is not valid UTF-8");
  EXPECT_EQ(error_of([&] { json::write(std::string("\xed\xa0\x80")); }), "writing a text: it is not valid UTF-8")
      << "an encoded surrogate";
  EXPECT_EQ(json::write(std::string("caf\xc3\xa9 \xf0\x9f\x8e\x99")), "\"caf\xc3\xa9 \xf0\x9f\x8e\x99\"");
}

// ---- The device token

TEST(DeviceTokenWrite, AFullDiskKeepsTheOldTokenAndNamesTheFile) {
  test::TempDir dir;
  const fs::path mnt = dir / "small";
  fs::create_directories(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  // Declared after `dir`, so it is destroyed first and the mount is gone before the temporary
  // folder is cleaned up, even when the test returns early. MNT_DETACH lets the unmount go through
  // while something still uses it.
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};
  const fs::path data = mnt / "data";
  const fs::path token_file = heartbeat::data_dir_token_file(data);
  // Both variables are cleared so that settings on the machine running the test play no part in
  // where the token goes.
  test::ScopedEnv env({{"ZADODIZEV_TOKEN_FILE", std::nullopt}, {"ZADODIZEV_KEYCHAIN_PATH", std::nullopt}});
  heartbeat::store_device_token("old-token", std::nullopt, data);
  // Fill the disk so that 6,000 more bytes cannot fit.
  test::write_file(mnt / "filler", std::string(56 * 1024, 'f'));

  // With 4 KiB pages, the 64 KiB disk has 16: the filler takes 14 and the old token one. The page
  // left holds 4096 bytes, too few for the 6000 of the new token, so the write fails part-way.
  const std::string err = error_of([&] { heartbeat::store_device_token(std::string(6000, 't'), std::nullopt, data); });
  // rfind with position 0 only matches at the start, so this checks the prefix and leaves the
  // system's own wording open.
  EXPECT_EQ(err.rfind("writing " + token_file.string() + ": ", 0), 0u) << err;
  EXPECT_NE(err.find("credentials/device-token"), std::string::npos) << err;
  EXPECT_EQ(heartbeat::read_token_file(token_file), "old-token");
  EXPECT_EQ(test::mode_of(token_file), 0600u);
  EXPECT_FALSE(fs::exists(token_file.string() + ".tmp"));
}

TEST(DeviceTokenWrite, KilledAtItsFirstWriteLeavesTheOldToken) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  test::TempDir dir;
  const fs::path token_file = dir / "token";
  // The newline is part of the file but not of the token; read_token_file returns the text without
  // it.
  test::write_file(token_file, "old-token\n");
  ::chmod(token_file.c_str(), 0600);

  process::Options o;
  o.program = "/usr/bin/strace";
  // strace sends SIGKILL as the tool enters its first write call, so the tool gets no chance to
  // clean up or report. The trace itself goes to /dev/null, which keeps strace's own complaints
  // readable in r.err.
  o.args = {"-qq", "-o", "/dev/null", "-e", "trace=write", "-e", "inject=write:signal=KILL:when=1",
            QUILLFEN_WRITE_TOKEN_TOOL, token_file.string(), "new-token"};
  o.timeout = std::chrono::seconds(60);
  const auto r = process::run(o);
  // Containers often forbid ptrace. The tool was then never traced, so the run says nothing about
  // a kill.
  if (r.err.find("PTRACE") != std::string::npos || r.err.find("ptrace") != std::string::npos) {
    GTEST_SKIP() << "tracing is not permitted here: " << r.err;
  }
  EXPECT_FALSE(r.success()) << "the writer was not killed: " << r.err;
  EXPECT_EQ(heartbeat::read_token_file(token_file), "old-token");
  EXPECT_EQ(test::mode_of(token_file), 0600u);

  // Untraced, the same tool replaces the token.
  process::Options plain;
  plain.program = QUILLFEN_WRITE_TOKEN_TOOL;
  plain.args = {token_file.string(), "new-token"};
  ASSERT_TRUE(process::run(plain).success());
  EXPECT_EQ(heartbeat::read_token_file(token_file), "new-token");
}

// ---- Secrets in errors

TEST(SecretRedaction, EveryQuotedFormOfTheSecretIsHidden) {
  struct Case {
    const char* secret;
    std::string text;
  };
  const Case cases[] = {
      {"hunter2", "bad: hunter2"},
      {"tok\"1", "line: -w \"tok\\\"1\" more"},                 // keychain / JSON quoting
      {"a\\b", "json: \"a\\\\b\""},                              // escaped backslash
      {"it's", "sh: 'it'\\''s'"},                                // shell single quotes
      {"p$w`d", "sh: \"p\\$w\\`d\""},                            // shell double quotes
      {"tab\there", "json: \"tab\\there\""},                     // JSON control escape
      {"x\xffy", "lossy: x\xef\xbf\xbdy"},                       // bytes shown as replacement
  };
  for (const Case& c : cases) {
    const std::string out = heartbeat::redact_secret(c.text, c.secret);
    // In the escaped rows the raw secret does not occur in the text to begin with, so the check
    // after this one would pass even if nothing were replaced. This one proves that the quoted
    // form was found.
    EXPECT_NE(out.find("[redacted]"), std::string::npos) << c.secret << ": " << out;
    EXPECT_EQ(out.find(c.secret), std::string::npos) << out;
  }
  EXPECT_EQ(heartbeat::redact_secret("nothing here", "s3cret"), "nothing here");
  // An empty string matches at every position, so it has to be left out of the search and the text
  // returned as it came.
  EXPECT_EQ(heartbeat::redact_secret("empty secret", ""), "empty secret");
}
