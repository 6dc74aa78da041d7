// `quillfen migrate-app-id` and the start-up migration, run through the built
// binary with a home folder of the test's own.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process.h"
#include "platform/sqlite.h"
#include "support/temp_dir.h"

using namespace quillfen;
namespace fs = std::filesystem;

namespace {

struct Ran {
  int status = -1;
  std::string out;
};

// A home folder whose data folder holds nothing but what the test puts
// there. The variables the migration reads are cleared in this process, so
// the binary inherits none of the caller's.
struct Home {
  // Declared first because the paths below are built from it, and members are initialised in the
  // order of declaration.
  test::TempDir tmp;
  fs::path share = tmp / "share";
  fs::path former = share / "com.brellam.quillfen.companion";
  fs::path current = share / "com.brellam.quillfen.tavro";
  test::ScopedEnv env;
  Home() {
    env.set("HOME", tmp.path().string());
    env.set("XDG_DATA_HOME", share.string());
    for (const char* v : {"ZADODIZEV_DATA_DIR", "ZADODIZEV_MIGRATE_FROM_DATA_DIR", "ZADODIZEV_MIGRATE_FROM_SERVICE",
                          "ZADODIZEV_KEYCHAIN_PATH", "ZADODIZEV_KEYCHAIN_SERVICE", "ZADODIZEV_LOG"}) {
      env.set(v, std::nullopt);
    }
    env.set("NO_COLOR", "1");
  }

  // Runs the binary to its end or for 30 seconds at most. A run that ends without an exit code
  // gives -1, which matches neither the 0 nor the 1 that the tests expect.
  Ran run(const std::vector<std::string>& args) const {
    process::Options o;
    o.program = QUILLFEN_BINARY;
    o.args = args;
    o.timeout = std::chrono::seconds(30);
    auto r = process::run(o);
    return {r.exit_code.value_or(-1), r.out};
  }

  // SQLite creates the database file but not the folder it lies in, so the folder has to be made
  // first. The connection is local and gone before the binary starts.
  void make_former_spool(const std::string& sql) const {
    fs::create_directories(former);
    auto db = sqlite::Connection::open(former / "spool.sqlite3",
                                       sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate);
    db.exec(sql);
  }
};

// Builds the exact text the command prints, including the two-space indent and the final newline.
// Doubled braces are how fmt writes a single literal one.
std::string report(bool already_done, const char* data, const char* keychain, bool marker_written) {
  return fmt::format("{{\n  \"alreadyDone\": {},\n  \"data\": \"{}\",\n  \"keychain\": \"{}\",\n  \"markerWritten\": {}\n}}\n",
                     already_done, data, keychain, marker_written);
}

bool ends_with(const std::string& text, const std::string& end) {
  // The length is compared first, because the unsigned subtraction would wrap for a text shorter
  // than the ending.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

constexpr const char* kValidSpool = "CREATE TABLE jobs(id INTEGER PRIMARY KEY, title TEXT); INSERT INTO jobs(title) "
                                    "VALUES ('episode one');";
// The schema says NOT NULL; the row holds NULL.
constexpr const char* kDamagedSpool =
    "CREATE TABLE jobs(id INTEGER PRIMARY KEY, title TEXT); INSERT INTO jobs(title) VALUES (NULL);"
    "PRAGMA writable_schema=ON;"
    "UPDATE sqlite_schema SET sql='CREATE TABLE jobs(id INTEGER PRIMARY KEY, title TEXT NOT NULL)' WHERE name='jobs';";

}  // namespace

// The first run copies and leaves a marker; the second finds the marker and stops there. Its
// report says "alreadyPresent" for the keychain too, though the first run found it unsupported,
// because with a marker neither step is carried out. The second output is compared whole, so it
// must hold no log line either.
TEST(MigrateAppIdCommand, CopiesTheFormerIdentityOnceThenConfirms) {
  Home h;
  h.make_former_spool(kValidSpool);

  auto first = h.run({"migrate-app-id"});
  EXPECT_EQ(first.status, 0) << first.out;
  // The report is the last thing printed, after the migration's own log line.
  EXPECT_TRUE(ends_with(first.out, report(false, "copied", "unsupported", true))) << first.out;
  EXPECT_TRUE(fs::exists(h.current / "spool.sqlite3"));
  EXPECT_TRUE(fs::exists(h.current / "app-id-migration.json"));

  auto second = h.run({"migrate-app-id"});
  EXPECT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(second.out, report(true, "alreadyPresent", "alreadyPresent", true));
}

// A data folder set by the user cuts the run off from the default place. A valid former spool lies
// there, yet nothing is copied and no folder is created. The report has alreadyDone true together
// with markerWritten false.
TEST(MigrateAppIdCommand, IsolatedInstallations) {
  Home h;
  const fs::path iso = h.tmp / "iso";
  h.env.set("ZADODIZEV_DATA_DIR", iso.string());
  h.make_former_spool(kValidSpool);

  auto alone = h.run({"migrate-app-id"});
  EXPECT_EQ(alone.status, 0);
  EXPECT_EQ(alone.out, report(true, "nothingToMigrate", "unsupported", false));
  EXPECT_FALSE(fs::exists(iso));
  EXPECT_FALSE(fs::exists(h.current));

  // With all three sources named the run becomes an explicit migration. An empty service then
  // counts as given but invalid, and the run fails before it writes a marker.
  h.env.set("ZADODIZEV_MIGRATE_FROM_DATA_DIR", h.former.string());
  h.env.set("ZADODIZEV_MIGRATE_FROM_SERVICE", "");
  h.env.set("ZADODIZEV_KEYCHAIN_PATH", (h.tmp / "k.keychain").string());
  auto empty_service = h.run({"migrate-app-id"});
  EXPECT_EQ(empty_service.status, 1);
  EXPECT_EQ(empty_service.out, "migration failed: isolated migration requires explicit nonempty paths and service\n");
  EXPECT_FALSE(fs::exists(iso / "app-id-migration.json"));
}

// The second attempt has to fail just like the first. That works only because a failed copy leaves
// no current folder: an existing one would be taken for finished data, and the damage would go
// unnoticed.
TEST(MigrateAppIdCommand, DamagedFormerSpoolFailsEveryTimeAndOtherCommandsGoOn) {
  Home h;
  h.make_former_spool(kDamagedSpool);

  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto r = h.run({"migrate-app-id"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(ends_with(r.out, "migration failed: migrating the data directory to the new app identity\n")) << r.out;
    EXPECT_NE(r.out.find("failed its own integrity check: NULL value in jobs.title"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(h.current));
  }

  // The same failure during the start of another command is only a warning. The command still runs
  // and exits 0, and the missing marker means that a later start tries again.
  auto other = h.run({"dashboard-secure"});
  EXPECT_EQ(other.status, 0);
  EXPECT_NE(other.out.find("app-identity migration did not complete; continuing with whatever identity is already on "
                           "disk err=migrating the data directory to the new app identity"),
            std::string::npos)
      << other.out;
  EXPECT_NE(other.out.find("quillfen dashboard-token"), std::string::npos) << "the command still ran";
  EXPECT_FALSE(fs::exists(h.current / "app-id-migration.json"));
}
