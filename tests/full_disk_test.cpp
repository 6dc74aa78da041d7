// A data folder on a disk that is full: errors say which file, the speakers
// routes answer 503 rather than 500, and freeing space lets work go on.
// The disk is a small tmpfs, which needs root; without it the tests skip.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>

#include <nlohmann/json.hpp>

#include "api.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/sqlite.h"
#include "speakers/api.h"
#include "support/daemon.h"
#include "support/temp_dir.h"
#include "support/test_state.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A tmpfs of 2 MiB over `dir`, filled to the last byte on request.
class SmallDisk {
 public:
  explicit SmallDisk(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    mounted_ = ::geteuid() == 0 && ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=2m,mode=0700") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }

  void fill() {
    std::FILE* f = std::fopen((dir_ / "filler").c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::setvbuf(f, nullptr, _IONBF, 0);
    const std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    // The last partial block, byte by byte.
    while (std::fwrite("f", 1, 1, f) == 1) {
    }
    std::fclose(f);
  }
  void free_space() { fs::remove(dir_ / "filler"); }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

struct Ran {
  int status = -1;
  std::string out;
};

Ran run_quillfen(const std::vector<std::string>& args, const fs::path& data) {
  process::Options o;
  o.program = QUILLFEN_BINARY;
  o.args = {"--device", "http://127.0.0.1:9"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = {{"ZADODIZEV_DATA_DIR", data.string()}, {"QUILLFEN_DEVICE_TOKEN", "t"}, {"NO_COLOR", "1"},
           {"ZADODIZEV_WEBHOOKS", ""}};
  o.timeout = 60s;
  auto r = process::run(o);
  return {r.exit_code.value_or(-1), r.out + r.err};
}

}  // namespace

TEST(FullDisk, AddNamesTheSpoolFileAndNothingIsLost) {
  test::TempDir tmp;
  const fs::path data = tmp / "data";
  SmallDisk disk(data);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  auto first = run_quillfen({"add", "ep-1", "--title", "T"}, data);
  ASSERT_EQ(first.status, 0) << first.out;

  disk.fill();
  auto full = run_quillfen({"add", "ep-2", "--title", "T"}, data);
  EXPECT_NE(full.status, 0) << full.out;
  EXPECT_NE(full.out.find("writing " + (data / "spool.sqlite3").string()), std::string::npos) << full.out;
  // SQLite says "database or disk is full", or (the shared-memory file of
  // its write-ahead log being the first to need room) an I/O error that
  // says why.
  EXPECT_TRUE(full.out.find("database or disk is full") != std::string::npos ||
              full.out.find("disk I/O error (the -shm file could not grow: the disk may be full)") != std::string::npos)
      << full.out;

  disk.free_space();
  auto again = run_quillfen({"add", "ep-2", "--title", "T"}, data);
  ASSERT_EQ(again.status, 0) << again.out;
  auto db = sqlite::Connection::open(data / "spool.sqlite3", sqlite::open_flags::kReadWrite);
  EXPECT_EQ(db.query_int64("SELECT count(*) FROM jobs WHERE state='queued'"), 2);
}

// However the last run ended (never run, stopped, killed), a full data disk
// stops `serve` the same way, naming the spool, and leaves no empty spool.
TEST(FullDisk, ServeRefusesAFullDataDiskWhateverTheLastRunLeft) {
  enum class Before { nothing, stopped, killed };
  const struct Case {
    const char* name;
    Before before;
  } cases[] = {{"a fresh folder", Before::nothing}, {"after a stop", Before::stopped}, {"after a kill", Before::killed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const fs::path data = tmp / "data";
    SmallDisk disk(data);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    if (c.before != Before::nothing) {
      test::Daemon d({"--device", "http://127.0.0.1:9", "--listen", "127.0.0.1:0", "serve"}, data,
                     {"QUILLFEN_DEVICE_TOKEN=t", "ZADODIZEV_WEBHOOKS="});
      ASSERT_TRUE(d.wait_for_output("dashboard")) << d.out() << d.err();
      d.signal(c.before == Before::stopped ? SIGTERM : SIGKILL);
      d.wait();
    }
    disk.fill();
    auto full = run_quillfen({"--listen", "127.0.0.1:0", "serve"}, data);
    EXPECT_EQ(full.status, 1) << full.out;
    EXPECT_NE(full.out.find("writing " + (data / "spool.sqlite3").string()), std::string::npos) << full.out;
    EXPECT_NE(full.out.find("the disk is full"), std::string::npos) << full.out;
    if (c.before == Before::nothing) {
      EXPECT_FALSE(fs::exists(data / "spool.sqlite3"));
      // A command that opens the spool there fails too, and takes back the
      // empty file its open made.
      auto add = run_quillfen({"add", "ep-1", "--title", "T"}, data);
      EXPECT_NE(add.status, 0) << add.out;
      EXPECT_FALSE(fs::exists(data / "spool.sqlite3")) << add.out;
    }
  }
}

TEST(FullDisk, SpeakersRoutesAnswer503UntilTheLibraryCanBeMade) {
  test::TestState ts;
  SmallDisk disk(ts.data_dir());  // hides the data folder; the open spool stays where it was
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  disk.fill();
  speakers::api::prepare_library(*ts);  // logs, does not throw
  const http::Router router = api::build_router(*ts, "127.0.0.1");
  auto get = [&](const std::string& target) {
    http::Request req(http::Method::Get, target, {{"Host", "127.0.0.1:7788"}});
    return router.handle(req);
  };
  for (const char* target : {"/api/speakers", "/api/speakers/episodes/ep1"}) {
    SCOPED_TRACE(target);
    auto r = get(target);
    EXPECT_EQ(r.status, 503) << r.body;
    const auto error = nlohmann::json::parse(r.body).at("error").get<std::string>();
    EXPECT_NE(error.find("speakers.sqlite3"), std::string::npos) << error;
  }
  disk.free_space();
  EXPECT_EQ(get("/api/speakers").status, 200);
  EXPECT_TRUE(fs::exists(ts.data_dir() / "speakers.sqlite3"));
}

TEST(FullDisk, SpeakersRoutesAnswer503WhenTheLibraryCannotBeOpened) {
  // Needs no root: a folder where the file should be.
  test::TestState ts;
  fs::create_directory(ts.data_dir() / "speakers.sqlite3");
  const http::Router router = api::build_router(*ts, "127.0.0.1");
  http::Request req(http::Method::Get, "/api/speakers", {{"Host", "127.0.0.1:7788"}});
  auto r = router.handle(req);
  EXPECT_EQ(r.status, 503) << r.body;
  // Once the way is clear the file is made on first use.
  fs::remove(ts.data_dir() / "speakers.sqlite3");
  http::Request ok(http::Method::Get, "/api/speakers", {{"Host", "127.0.0.1:7788"}});
  EXPECT_EQ(router.handle(ok).status, 200);
}

}  // namespace quillfen
