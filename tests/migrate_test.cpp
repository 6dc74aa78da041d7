// The app-identity migration: the data and keychain steps with a map-backed
// keychain, the marker, and how the environment picks the mode.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "migrate.h"
#include "platform/error.h"
#include "platform/keychain.h"
#include "platform/log.h"
#include "platform/sqlite.h"
#include "support/temp_dir.h"

using namespace quillfen;
namespace fs = std::filesystem;
using migrate::DataStatus;
using migrate::KeychainStatus;
using migrate::Report;

namespace {

// The outermost messages of the two steps. Error chains list the outer message first, so the front
// of a chain tells which step failed.
constexpr std::string_view kDataContext = "migrating the data directory to the new app identity";
constexpr std::string_view kKeychainContext = "migrating the keychain item to the new app identity";
// What a run returns when it finds the marker. The two AlreadyPresent values are fixed answers
// then, not the result of a look at the folder or the keychain.
const Report kMarkerFound{true, DataStatus::AlreadyPresent, KeychainStatus::AlreadyPresent, true};

// A keychain held in a map that records every service it was asked about.
struct FakeKeychain {
  std::map<std::string, std::string> items;
  // Kept in the order of the calls, because the order in which services are asked is part of what
  // the tests check.
  std::vector<std::string> reads;
  // What the writer stores in place of the value it is given, when set.
  std::optional<std::string> stores_instead;
  // The write is dropped without an error, so only reading the item back can reveal it.
  bool stores_nothing = false;

  // The returned function points back at this object, which therefore has to outlive it. The
  // service is noted before the lookup, so a miss is recorded as well: with no items at all, a run
  // leaves "new-svc" and "old-svc" in the list.
  migrate::KeychainReader reader() {
    return [this](const std::string& service) -> std::optional<std::string> {
      reads.push_back(service);
      auto it = items.find(service);
      if (it == items.end()) return std::nullopt;
      return it->second;
    };
  }
  migrate::KeychainWriter writer() {
    return [this](const std::string& service, const std::string& value) {
      // Checked first, so it wins if both switches are set.
      if (stores_nothing) return;
      items[service] = stores_instead ? *stores_instead : value;
    };
  }
};

// A small real spool with one table and a row.
void make_spool(const fs::path& file) {
  auto db = sqlite::Connection::open(file, sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate);
  db.exec("CREATE TABLE jobs(id INTEGER PRIMARY KEY, title TEXT); INSERT INTO jobs(title) VALUES ('episode one');");
}

// A spool whose schema promises NOT NULL for a column that holds NULL:
// quick_check answers "NULL value in jobs.title".
void make_spool_failing_quick_check(const fs::path& file) {
  auto db = sqlite::Connection::open(file, sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate);
  // The NULL row has to go in while the column still allows it; a table declared NOT NULL from the
  // start would refuse the insert. Rewriting the stored schema text afterwards leaves the row
  // alone, so the file opens normally and only an integrity check sees the conflict.
  db.exec("CREATE TABLE jobs(id INTEGER PRIMARY KEY, title TEXT); INSERT INTO jobs(title) VALUES (NULL);"
          "PRAGMA writable_schema=ON;"
          "UPDATE sqlite_schema SET sql='CREATE TABLE jobs(id INTEGER PRIMARY KEY, title TEXT NOT NULL)' "
          "WHERE name='jobs';");
}

// The former data directory: settings, a nested folder and a valid spool.
void make_former_dir(const fs::path& dir) {
  // The settings file is written before the spool because that brings the folder into being, and
  // SQLite does not create a missing folder.
  test::write_file(dir / "settings.json", "{\"device_url\": null}");
  test::write_file(dir / "speakers" / "library.json", "[1, 2, 3]");
  make_spool(dir / "spool.sqlite3");
}

fs::path staging_of(const fs::path& new_dir) {
  fs::path p = new_dir;
  // The += operator adds to the text without a separator, so "new" gives its neighbour
  // "new.migrating". The / operator would name a folder inside it instead.
  p += ".migrating";
  return p;
}

// Gives the messages of a thrown Error, the outer one first, or an empty list when nothing was
// thrown. A test can thus compare the whole chain, and an unexpected success shows up as an empty
// one.
std::vector<std::string> chain_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.chain();
  }
  return {};
}

std::int64_t now_seconds() {
  // Cut to whole seconds like the time in the marker. The bounds taken before and after a run
  // include equality, as a run often starts and ends within the same second.
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Goes through three runs on the same folders: a real copy, a run stopped by the marker, and a run
// after the marker was deleted. The third must recognise the data by the folder alone and write
// the marker anew.
TEST(AppIdentityMigration, CopiesTheFormerDataOnceAndRecordsIt) {
  test::TempDir tmp;
  const fs::path old_dir = tmp / "old";
  const fs::path new_dir = tmp / "share" / "new";  // its parent does not exist yet
  make_former_dir(old_dir);
  FakeKeychain kc;

  const auto before = now_seconds();
  Report r = migrate::migrate_app_identity(old_dir, new_dir, "old-svc", "new-svc", kc.reader(), kc.writer());
  EXPECT_EQ(r, (Report{false, DataStatus::Copied, KeychainStatus::NothingToMigrate, true}));

  EXPECT_EQ(test::read_file(new_dir / "settings.json"), "{\"device_url\": null}");
  EXPECT_EQ(test::read_file(new_dir / "speakers" / "library.json"), "[1, 2, 3]");
  {
    // Opened read-only in a block of its own, so the check cannot change the copy and the
    // connection is closed before the later runs.
    auto db = sqlite::Connection::open(new_dir / "spool.sqlite3", sqlite::open_flags::kReadOnly);
    auto st = db.prepare("SELECT title FROM jobs");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column_text(0), "episode one");
  }
  EXPECT_FALSE(fs::exists(staging_of(new_dir)));
  EXPECT_TRUE(fs::exists(old_dir / "spool.sqlite3")) << "the former data stays in place";

  const std::string marker_text = test::read_file(migrate::marker_path(new_dir));
  // The ordered type keeps the keys as they stand in the file, so the comparison below covers
  // their order too.
  auto marker = nlohmann::ordered_json::parse(marker_text);
  std::vector<std::string> keys;
  for (auto& [k, v] : marker.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"migratedFrom", "migratedTo", "migratedAt", "dataCopied", "keychainCopied"}));
  EXPECT_EQ(marker["migratedFrom"], "old-svc");
  EXPECT_EQ(marker["migratedTo"], "new-svc");
  EXPECT_GE(marker["migratedAt"].get<std::int64_t>(), before);
  EXPECT_LE(marker["migratedAt"].get<std::int64_t>(), now_seconds());
  EXPECT_EQ(marker["dataCopied"], true);
  // False because the former service had no item; the marker records what was copied, not merely
  // that the step ran.
  EXPECT_EQ(marker["keychainCopied"], false);
  EXPECT_EQ(marker_text.substr(0, 19), "{\n  \"migratedFrom\":") << "pretty with two spaces";
  // No half-written marker may stay behind under the temporary name.
  EXPECT_FALSE(fs::exists(migrate::marker_path(new_dir).string() + ".tmp"));

  // With the marker present, nothing is looked at again.
  kc.reads.clear();
  // Removes part of the former data on purpose. If a later run copied again, the new folder would
  // lose its library, and the last check of this test would see it.
  fs::remove_all(old_dir / "speakers");
  EXPECT_EQ(migrate::migrate_app_identity(old_dir, new_dir, "old-svc", "new-svc", kc.reader(), kc.writer()),
            kMarkerFound);
  EXPECT_TRUE(kc.reads.empty());

  // Without it, the run goes again and finds the data in place.
  fs::remove(migrate::marker_path(new_dir));
  EXPECT_EQ(migrate::migrate_app_identity(old_dir, new_dir, "old-svc", "new-svc", kc.reader(), kc.writer()),
            (Report{false, DataStatus::AlreadyPresent, KeychainStatus::NothingToMigrate, true}));
  EXPECT_TRUE(fs::exists(new_dir / "speakers" / "library.json"));
}

// The existence of the new folder alone settles this step, whatever it holds. In the second case
// the former folder is full and the new one empty, and still nothing is copied. All three cases
// end with a marker, so the new folder exists afterwards even on a new installation.
TEST(AppIdentityMigration, DataStepOutcomes) {
  struct Case {
    const char* name;
    bool old_exists, new_exists;
    DataStatus expect;
  };
  const std::vector<Case> cases = {
      {"new installation", false, false, DataStatus::NothingToMigrate},
      {"current directory already there, even empty", true, true, DataStatus::AlreadyPresent},
      {"only the current directory", false, true, DataStatus::AlreadyPresent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const fs::path old_dir = tmp / "old", new_dir = tmp / "new";
    if (c.old_exists) make_former_dir(old_dir);
    if (c.new_exists) fs::create_directories(new_dir);
    FakeKeychain kc;
    Report r = migrate::migrate_app_identity(old_dir, new_dir, "old-svc", "new-svc", kc.reader(), kc.writer());
    EXPECT_EQ(r, (Report{false, c.expect, KeychainStatus::NothingToMigrate, true}));
    EXPECT_FALSE(fs::exists(new_dir / "settings.json")) << "nothing copied over an existing directory";
    auto marker = nlohmann::json::parse(test::read_file(migrate::marker_path(new_dir)));
    // Only a copy made by this very run counts, so data found in place gives false as well.
    EXPECT_EQ(marker["dataCopied"], false);
  }
}

// The current service is read first, and an item there ends the step. Otherwise the former item is
// read, written under the new service and read back, which is the third read in the middle case.
TEST(AppIdentityMigration, KeychainStepOutcomes) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> items;
    KeychainStatus expect;
    std::vector<std::string> reads;
    std::optional<std::string> new_item_after;
  };
  const std::vector<Case> cases = {
      {"no item anywhere", {}, KeychainStatus::NothingToMigrate, {"new-svc", "old-svc"}, std::nullopt},
      {"former item copied and read back", {{"old-svc", "tok-1"}}, KeychainStatus::Copied,
       {"new-svc", "old-svc", "new-svc"}, "tok-1"},
      {"current item wins, former one not read", {{"old-svc", "tok-1"}, {"new-svc", "tok-2"}},
       KeychainStatus::AlreadyPresent, {"new-svc"}, "tok-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    FakeKeychain kc;
    kc.items = c.items;
    // Neither folder exists, so the data step has nothing to do and the outcome depends on the
    // keychain alone.
    Report r = migrate::migrate_app_identity(tmp / "old", tmp / "new", "old-svc", "new-svc", kc.reader(), kc.writer());
    EXPECT_EQ(r, (Report{false, DataStatus::NothingToMigrate, c.expect, true}));
    EXPECT_EQ(kc.reads, c.reads);
    auto it = kc.items.find("new-svc");
    // Turns "no such item" into an empty optional, so a missing item and a stored one can be
    // compared in a single line.
    EXPECT_EQ(it == kc.items.end() ? std::nullopt : std::optional(it->second), c.new_item_after);
    // Each case that has items includes the former one; the case without items has to be left out
    // because at() would throw.
    if (!c.items.empty()) {
      EXPECT_EQ(kc.items.at("old-svc"), "tok-1") << "the former item is kept";
    }
    auto marker = nlohmann::json::parse(test::read_file(migrate::marker_path(tmp / "new")));
    EXPECT_EQ(marker["keychainCopied"], c.expect == KeychainStatus::Copied);
  }
}

TEST(AppIdentityMigration, DamagedSpoolLeavesNoCopyAndNoMarker) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    // A function and not a fixed list, since the path in the message is known only once the
    // temporary folder exists.
    std::function<std::vector<std::string>(const std::string& spool)> expect_after_context;
  };
  const std::vector<Case> cases = {
      {"quick_check reports a fault", make_spool_failing_quick_check,
       [](const std::string& spool) {
         return std::vector<std::string>{"copied spool at " + spool + " failed its own integrity check: NULL value in "
                                         "jobs.title"};
       }},
      {"not a database at all",
       [](const fs::path& f) { test::write_file(f, std::string(4096, 'x')); },
       [](const std::string& spool) {
         // SQLite looks at the header on first use, not when the file is opened, so 4096 letters
         // are turned down only when quick_check runs. The message therefore has the check as
         // context and the library's own text as cause.
         return std::vector<std::string>{"quick_check on copied spool at " + spool, "file is not a database"};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const fs::path old_dir = tmp / "old", new_dir = tmp / "new";
    test::write_file(old_dir / "settings.json", "{}");
    c.damage(old_dir / "spool.sqlite3");
    FakeKeychain kc;
    // Gives the keychain step something to copy, so the empty list of reads below proves that it
    // was not reached.
    kc.items["old-svc"] = "tok";

    std::vector<std::string> expect{std::string(kDataContext)};
    // The messages name the spool under the new folder, not under the staging one.
    for (auto& line : c.expect_after_context((new_dir / "spool.sqlite3").string())) expect.push_back(line);
    // A second start does not take the damaged copy for a finished one.
    for (int attempt = 0; attempt < 2; ++attempt) {
      SCOPED_TRACE(attempt);
      // Both rounds must give the same chain. A new folder left by the first would turn the second
      // into AlreadyPresent, and the damaged spool would be accepted.
      EXPECT_EQ(chain_of([&] {
                  migrate::migrate_app_identity(old_dir, new_dir, "old-svc", "new-svc", kc.reader(), kc.writer());
                }),
                expect);
      EXPECT_FALSE(fs::exists(new_dir));
      EXPECT_FALSE(fs::exists(staging_of(new_dir)));
      EXPECT_TRUE(kc.reads.empty()) << "the keychain step does not run after a failed data step";
      EXPECT_FALSE(kc.items.count("new-svc"));
    }
    EXPECT_TRUE(fs::exists(old_dir / "spool.sqlite3"));
  }
}

// Two ways for the copy itself to go wrong, both before any look at the spool. Each must leave
// neither the new folder nor the staging folder.
TEST(AppIdentityMigration, CopyThatFailsOrDoesNotVerifyIsRemoved) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& old_dir)> add;
    std::function<std::vector<std::string>(const fs::path& old_dir, const fs::path& new_dir)> expect;
  };
  const std::vector<Case> cases = {
      {"a link to nothing cannot be copied",
       [](const fs::path& old_dir) { fs::create_symlink(old_dir / "gone", old_dir / "dangling"); },
       [](const fs::path& old_dir, const fs::path& new_dir) {
         // The link has no target, so opening it for the copy fails with "no such file", and that
         // system message becomes the innermost entry of the chain.
         return std::vector<std::string>{std::string(kDataContext),
                                         "copying " + old_dir.string() + " to " + new_dir.string(),
                                         "No such file or directory (os error 2)"};
       }},
      // A link is copied as the file it names, but checked by its own length.
      {"a copy whose sizes differ",
       [](const fs::path& old_dir) { fs::create_symlink("settings.json", old_dir / "link"); },
       [](const fs::path& old_dir, const fs::path& new_dir) {
         // The link's own length is that of its target name, 13 bytes for "settings.json". The
         // copy is a real file with the 20 bytes of the settings. The file count agrees, the total
         // size does not.
         return std::vector<std::string>{std::string(kDataContext),
                                         "copy from " + old_dir.string() + " to " + new_dir.string() +
                                             " did not verify (file count or size mismatch)"};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const fs::path old_dir = tmp / "old", new_dir = tmp / "new";
    make_former_dir(old_dir);
    c.add(old_dir);
    FakeKeychain kc;
    EXPECT_EQ(chain_of([&] {
                migrate::migrate_app_identity(old_dir, new_dir, "old-svc", "new-svc", kc.reader(), kc.writer());
              }),
              c.expect(old_dir, new_dir));
    EXPECT_FALSE(fs::exists(new_dir));
    EXPECT_FALSE(fs::exists(staging_of(new_dir)));
  }
}

TEST(AppIdentityMigration, UnfinishedCopyOfAnEarlierRunIsNotMixedIn) {
  test::TempDir tmp;
  const fs::path old_dir = tmp / "old", new_dir = tmp / "new";
  make_former_dir(old_dir);
  // Leftovers of two kinds: a file the former folder does not have, and one that it does have with
  // other contents. Copying over them would cure only the second, so the staging folder has to be
  // emptied first.
  test::write_file(staging_of(new_dir) / "stale.txt", "from a run that was cut off");
  test::write_file(staging_of(new_dir) / "settings.json", "half");
  FakeKeychain kc;
  EXPECT_EQ(migrate::migrate_app_identity(old_dir, new_dir, "old-svc", "new-svc", kc.reader(), kc.writer()).data,
            DataStatus::Copied);
  EXPECT_FALSE(fs::exists(new_dir / "stale.txt"));
  EXPECT_EQ(test::read_file(new_dir / "settings.json"), "{\"device_url\": null}");
  EXPECT_FALSE(fs::exists(staging_of(new_dir)));
}

// A data directory named with a trailing separator (as an environment
// variable may give it) is the same folder: the copy must land there, and a
// failed copy must not leave that folder behind for the next start.
TEST(AppIdentityMigration, TargetNamedWithATrailingSeparator) {
  for (const char* suffix : {"/", "/."}) {
    SCOPED_TRACE(suffix);
    test::TempDir tmp;
    const fs::path old_dir = tmp / "old";
    // Joined as text so that the ending survives. A path ending in a separator has an empty last
    // component, and a staging name made by simply adding to it would lie inside the new folder.
    const fs::path new_dir = (tmp / "new").string() + suffix;
    make_former_dir(old_dir);
    FakeKeychain kc;
    EXPECT_EQ(migrate::migrate_app_identity(old_dir, new_dir, "old-svc", "new-svc", kc.reader(), kc.writer()),
              (Report{false, DataStatus::Copied, KeychainStatus::NothingToMigrate, true}));
    EXPECT_EQ(test::read_file(tmp / "new" / "speakers" / "library.json"), "[1, 2, 3]");
    EXPECT_TRUE(fs::exists(tmp / "new" / "app-id-migration.json"));
    // The two entries are the old folder and the new one.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2)
        << "no staging folder left beside or inside the copy";
    // The four entries are the settings, the speakers folder, the spool and the marker.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "new"), fs::directory_iterator()), 4);

    test::TempDir damaged;
    const fs::path damaged_new = (damaged / "new").string() + suffix;
    test::write_file(damaged / "old" / "settings.json", "{}");
    // The spool comes after the settings file because its folder must exist by then.
    make_spool_failing_quick_check(damaged / "old" / "spool.sqlite3");
    EXPECT_FALSE(chain_of([&] {
                   migrate::migrate_app_identity(damaged / "old", damaged_new, "old-svc", "new-svc", kc.reader(),
                                                 kc.writer());
                 }).empty());
    EXPECT_FALSE(fs::exists(damaged / "new")) << "an empty data directory would pass for a finished copy";
  }
}

// The data step comes first and succeeds in every case, so only the keychain step is undone. A
// missing marker with the data in place is the state that lets the next start pick up where this
// one stopped.
TEST(AppIdentityMigration, KeychainFailuresWriteNoMarkerAndKeepTheData) {
  struct Case {
    const char* name;
    std::function<void(FakeKeychain&)> arrange;
    // Reader and writer are made from the keychain of the current round, because the table is
    // built before any such object exists. Most cases use the plain ones and change only how the
    // keychain behaves.
    std::function<migrate::KeychainWriter(FakeKeychain&)> writer;
    std::function<migrate::KeychainReader(FakeKeychain&)> reader;
    std::vector<std::string> expect;
  };
  auto plain_writer = [](FakeKeychain& kc) { return kc.writer(); };
  auto plain_reader = [](FakeKeychain& kc) { return kc.reader(); };
  const std::vector<Case> cases = {
      {"stores another value", [](FakeKeychain& kc) { kc.stores_instead = "mangled"; }, plain_writer, plain_reader,
       {std::string(kKeychainContext), "keychain item copied to new-svc did not read back the same value"}},
      {"stores nothing", [](FakeKeychain& kc) { kc.stores_nothing = true; }, plain_writer, plain_reader,
       {std::string(kKeychainContext), "keychain item copied to new-svc did not read back the same value"}},
      {"writer fails", [](FakeKeychain&) {},
       [](FakeKeychain&) -> migrate::KeychainWriter {
         return [](const std::string&, const std::string&) { throw Error("could not write isolated keychain: no"); };
       },
       plain_reader, {std::string(kKeychainContext), "could not write isolated keychain: no"}},
      {"reader fails", [](FakeKeychain&) {}, plain_writer,
       [](FakeKeychain&) -> migrate::KeychainReader {
         // The return type is written out because a body that only throws gives the compiler
         // nothing to deduce an optional from.
         return [](const std::string&) -> std::optional<std::string> { throw Error("the login keychain is locked"); };
       },
       {std::string(kKeychainContext), "the login keychain is locked"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const fs::path old_dir = tmp / "old", new_dir = tmp / "new";
    make_former_dir(old_dir);
    FakeKeychain kc;
    // Without a former item the run would never get as far as writing, and the writer cases would
    // test nothing.
    kc.items["old-svc"] = "tok-1";
    c.arrange(kc);
    EXPECT_EQ(chain_of([&] {
                migrate::migrate_app_identity(old_dir, new_dir, "old-svc", "new-svc", c.reader(kc), c.writer(kc));
              }),
              c.expect);
    EXPECT_FALSE(fs::exists(migrate::marker_path(new_dir)));
    EXPECT_TRUE(fs::exists(new_dir / "spool.sqlite3")) << "a good data copy stays";

    // The next start takes the data as present and tries the keychain again.
    FakeKeychain good;
    good.items["old-svc"] = "tok-1";
    // The second run does not copy the data again, yet it does copy the item, so a failed keychain
    // step costs only itself.
    EXPECT_EQ(migrate::migrate_app_identity(old_dir, new_dir, "old-svc", "new-svc", good.reader(), good.writer()),
              (Report{false, DataStatus::AlreadyPresent, KeychainStatus::Copied, true}));
  }
}

// ---- Mode selection from the environment ----

namespace {

// Every variable the run reads, cleared; HOME and XDG_DATA_HOME in a fresh
// folder, and no keychain program.
struct MigrationEnv {
  // Stays ahead of the paths, which are built from it when the members are initialised in order.
  test::TempDir tmp;
  fs::path share = tmp / "share";
  fs::path former = share / "com.brellam.quillfen.companion";
  fs::path current = share / "com.brellam.quillfen.tavro";
  test::ScopedEnv env;
  std::string log;
  MigrationEnv() {
    env.set("HOME", tmp.path().string());
    env.set("XDG_DATA_HOME", share.string());
    for (const char* v : {"ZADODIZEV_DATA_DIR", "ZADODIZEV_MIGRATE_FROM_DATA_DIR", "ZADODIZEV_MIGRATE_FROM_SERVICE",
                          "ZADODIZEV_KEYCHAIN_PATH", "ZADODIZEV_KEYCHAIN_SERVICE"}) {
      env.set(v, std::nullopt);
    }
    // Names a program that does not exist, so no test can reach a real keychain by accident.
    keychain::set_security_program_for_testing(tmp / "no-such-security");
    // The report of a finished migration is expected in the captured log, so the level is set here
    // and not left to what an earlier test chose.
    log::init(*log::Filter::parse("info"), false);
    log::capture(&log);
  }
  // The log and the keychain setting are global and outlive this object. The body runs before the
  // members are destroyed, so the string is still there while the capture is ended.
  ~MigrationEnv() {
    log::capture(nullptr);
    keychain::set_security_program_for_testing(std::nullopt);
  }
};

}  // namespace

// With no variable set, the former and current folders are found under XDG_DATA_HOME. The keychain
// is reported as unsupported, but that is no failure: the marker is written and the migration
// counts as done.
TEST(AppIdentityMigrationRun, DefaultModeCopiesTheFormerFolderAndLogs) {
  MigrationEnv m;
  make_former_dir(m.former);

  EXPECT_EQ(migrate::run_app_identity_migration(),
            (Report{false, DataStatus::Copied, KeychainStatus::Unsupported, true}));
  EXPECT_TRUE(fs::exists(m.current / "speakers" / "library.json"));
  auto marker = nlohmann::json::parse(test::read_file(migrate::marker_path(m.current)));
  EXPECT_EQ(marker["migratedFrom"], "com.brellam.quillfen.companion");
  EXPECT_EQ(marker["migratedTo"], "com.brellam.quillfen.tavro");
  EXPECT_NE(m.log.find("quillfen::migrate: app-identity migration report=Report { already_done: false, data: Copied, "
                       "keychain: Unsupported, marker_written: true }"),
            std::string::npos)
      << m.log;

  // Leaves only the lines of the second run to be compared.
  m.log.clear();
  EXPECT_EQ(migrate::run_app_identity_migration(), kMarkerFound);
  EXPECT_EQ(m.log, "") << "a finished migration is silent";
}

TEST(AppIdentityMigrationRun, DefaultModeFailureIsLoggedAndThrown) {
  MigrationEnv m;
  test::write_file(m.former / "settings.json", "{}");
  make_spool_failing_quick_check(m.former / "spool.sqlite3");
  std::vector<std::string> chain = chain_of([] { migrate::run_app_identity_migration(); });
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain.front(), kDataContext);
  // The log line carries the whole chain joined by ": ", here the context followed by its cause.
  // The caller gets the same failure as an exception, so it is both logged and thrown.
  EXPECT_NE(m.log.find("app-identity migration failed; will retry on next start err=" + std::string(kDataContext) +
                       ": copied spool at "),
            std::string::npos)
      << m.log;
  EXPECT_FALSE(fs::exists(m.current));
}

// A non-empty data folder variable switches the default mode off. If all three source variables
// are set as well, the run is an explicit migration; if one is missing, it does nothing.
TEST(AppIdentityMigrationRun, EnvironmentPicksTheMode) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;  // "{tmp}" stands for the test's folder
    std::optional<Report> expect;             // nullopt: fails with the isolated-mode message
    const char* created;                      // the folder that holds the marker afterwards, or ""
  };
  const char* kIsolatedFailure = "isolated migration requires explicit nonempty paths and service";
  // Nothing was looked at, so the report has alreadyDone true although no marker exists or is
  // written.
  const Report kUntouched{true, DataStatus::NothingToMigrate, KeychainStatus::Unsupported, false};
  // Empty values are treated in two ways. An empty data folder is the same as none and leads to
  // the default mode, where the other three variables are ignored. An empty service or keychain
  // path counts as set, so the explicit mode is chosen and then refuses it.
  const std::vector<Case> cases = {
      {"data dir alone", {{"ZADODIZEV_DATA_DIR", "{tmp}/iso"}}, kUntouched, ""},
      {"data dir with only two explicit sources",
       {{"ZADODIZEV_DATA_DIR", "{tmp}/iso"},
        {"ZADODIZEV_MIGRATE_FROM_DATA_DIR", "{tmp}/from"},
        {"ZADODIZEV_MIGRATE_FROM_SERVICE", "old-svc"}},
       kUntouched, ""},
      {"explicit with an empty service",
       {{"ZADODIZEV_DATA_DIR", "{tmp}/iso"},
        {"ZADODIZEV_MIGRATE_FROM_DATA_DIR", "{tmp}/from"},
        {"ZADODIZEV_MIGRATE_FROM_SERVICE", ""},
        {"ZADODIZEV_KEYCHAIN_PATH", "{tmp}/k.keychain"}},
       std::nullopt, ""},
      {"explicit with an empty keychain path",
       {{"ZADODIZEV_DATA_DIR", "{tmp}/iso"},
        {"ZADODIZEV_MIGRATE_FROM_DATA_DIR", "{tmp}/from"},
        {"ZADODIZEV_MIGRATE_FROM_SERVICE", "old-svc"},
        {"ZADODIZEV_KEYCHAIN_PATH", ""}},
       std::nullopt, ""},
      {"explicit, without a keychain program",
       {{"ZADODIZEV_DATA_DIR", "{tmp}/iso"},
        {"ZADODIZEV_MIGRATE_FROM_DATA_DIR", "{tmp}/from"},
        {"ZADODIZEV_MIGRATE_FROM_SERVICE", "old-svc"},
        {"ZADODIZEV_KEYCHAIN_PATH", "{tmp}/k.keychain"}},
       Report{false, DataStatus::Copied, KeychainStatus::NothingToMigrate, true}, "iso"},
      {"empty data dir means the default mode",
       {{"ZADODIZEV_DATA_DIR", ""},
        {"ZADODIZEV_MIGRATE_FROM_DATA_DIR", "{tmp}/from"},
        {"ZADODIZEV_MIGRATE_FROM_SERVICE", "old-svc"},
        {"ZADODIZEV_KEYCHAIN_PATH", "{tmp}/k.keychain"}},
       Report{false, DataStatus::NothingToMigrate, KeychainStatus::Unsupported, true},
       "share/com.brellam.quillfen.tavro"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MigrationEnv m;
    // Present in every round, so a run that copies nothing does so by its mode and not for want of
    // data.
    make_former_dir(m.tmp / "from");
    for (const auto& [k, v] : c.vars) {
      std::string value = v;
      // Puts the real folder in place of the five characters of "{tmp}". Values without it, such
      // as a service name or an empty string, pass through unchanged.
      if (auto at = value.find("{tmp}"); at != std::string::npos) value.replace(at, 5, m.tmp.path().string());
      m.env.set(k, value);
    }
    if (c.expect) {
      EXPECT_EQ(migrate::run_app_identity_migration(), *c.expect);
    } else {
      EXPECT_EQ(chain_of([] { migrate::run_app_identity_migration(); }), std::vector<std::string>{kIsolatedFailure});
    }
    for (const char* dir : {"iso", "share/com.brellam.quillfen.tavro"}) {
      // One side is a string_view, so the texts are compared and not the addresses of two C
      // strings.
      const bool expect_marker = std::string_view(c.created) == dir;
      EXPECT_EQ(fs::exists(m.tmp / dir / "app-id-migration.json"), expect_marker) << dir;
      if (!expect_marker) {
        // Stronger than a missing marker: a mode that leaves a place alone may not even create the
        // folder there.
        EXPECT_FALSE(fs::exists(m.tmp / dir)) << dir << " created";
      }
    }
    if (std::string_view(c.created) == "iso") {
      EXPECT_TRUE(fs::exists(m.tmp / "iso" / "speakers" / "library.json"));
      EXPECT_EQ(m.log, "") << "an explicit migration is not logged";
    }
  }
}

// The explicit mode hands the real keychain functions over: an isolated
// keychain stood in by a script that keeps one item per service in a folder.
TEST(AppIdentityMigrationRun, ExplicitModeCopiesTheKeychainItem) {
  MigrationEnv m;
  // The script below calls tr and cat by name, so the path is fixed to where the system keeps
  // them.
  m.env.set("PATH", "/usr/bin:/bin");
  const fs::path items = m.tmp / "items";
  fs::create_directories(items);
  test::write_file(items / "old-svc", "tok-9\n");
  // When reading, the service is the third argument. When writing, the script splits the command
  // line at spaces, takes the fourth word as service and the tenth as token, and strips the
  // quotes. For an unknown service it prints nothing and still exits 0. The outcome expected below
  // holds only if such empty output counts as "no item".
  const fs::path prog = m.tmp / "security";
  // find-generic-password -s SVC ...: print the item; "-q -i": take the
  // command line from stdin and store its token under its service.
  test::write_file(prog,
                   "#!/bin/sh\nd=\"" + items.string() +
                       "\"\n"
                       "if [ \"$1\" = -q ]; then read -r line; set -- $line; "
                       "svc=$(echo \"$4\" | tr -d '\"'); tok=$(echo \"${10}\" | tr -d '\"'); "
                       "echo \"$tok\" > \"$d/$svc\"; exit 0; fi\n"
                       "[ -f \"$d/$3\" ] && cat \"$d/$3\"\nexit 0\n");
  // The script is started as a program of its own, so it needs the execute permission.
  fs::permissions(prog, fs::perms::owner_all);
  // Takes the place of the missing program that the environment's constructor had set.
  keychain::set_security_program_for_testing(prog);
  make_former_dir(m.tmp / "from");
  m.env.set("ZADODIZEV_DATA_DIR", (m.tmp / "iso").string());
  m.env.set("ZADODIZEV_MIGRATE_FROM_DATA_DIR", (m.tmp / "from").string());
  m.env.set("ZADODIZEV_MIGRATE_FROM_SERVICE", "old-svc");
  m.env.set("ZADODIZEV_KEYCHAIN_PATH", (m.tmp / "k.keychain").string());
  m.env.set("ZADODIZEV_KEYCHAIN_SERVICE", "new-svc");

  EXPECT_EQ(migrate::run_app_identity_migration(),
            (Report{false, DataStatus::Copied, KeychainStatus::Copied, true}));
  // The value passed on is "tok-9" alone; the newline is the one that echo adds in the script.
  // This file also proves that the item went through the program and not just into the report.
  EXPECT_EQ(test::read_file(items / "new-svc"), "tok-9\n");
  auto marker = nlohmann::json::parse(test::read_file(migrate::marker_path(m.tmp / "iso")));
  // In this mode the marker names the services given in the environment, not the built-in ones.
  EXPECT_EQ(marker["migratedFrom"], "old-svc");
  EXPECT_EQ(marker["migratedTo"], "new-svc");
  EXPECT_EQ(marker["keychainCopied"], true);
}
