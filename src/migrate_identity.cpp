// The one-time copy of the former app identity's data and keychain item.
#include <sys/stat.h>

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "config.h"
#include "heartbeat.h"
#include "migrate.h"
#include "platform/error.h"
#include "platform/log.h"
#include "platform/os.h"
#include "platform/sqlite.h"

namespace quillfen::migrate {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDataContext = "migrating the data directory to the new app identity";
constexpr std::string_view kKeychainContext = "migrating the keychain item to the new app identity";
constexpr std::string_view kSpoolFileName = "spool.sqlite3";

// Metadata readable, following links.
bool present(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

[[noreturn]] void throw_io(const std::error_code& ec, std::string context) {
  Error e = os::io_error(ec);
  e.push_context(std::move(context));
  throw e;
}

void create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw_io(ec, fmt::format("creating {}", dir.string()));
}

// Runs SQLite's quick_check on the spool at `file`; `shown` is the path the
// messages name (where the spool will live once the copy is in place).
void check_spool(const fs::path& file, const fs::path& shown) {
  auto db = with_context(fmt::format("opening copied spool at {}", shown.string()),
                         [&] { return sqlite::Connection::open(file, sqlite::open_flags::kReadOnly); });
  std::string answer = with_context(fmt::format("quick_check on copied spool at {}", shown.string()), [&] {
    auto st = db.prepare("PRAGMA quick_check");
    return st.step() ? st.column_text(0) : std::string();
  });
  if (answer != "ok") {
    throw Error(fmt::format("copied spool at {} failed its own integrity check: {}", shown.string(), answer));
  }
}

// The copy is built beside `new_dir` and renamed into place only after every
// check passed: a copy that stopped half-way or is damaged must never become
// the data directory, or the next start would find it "present" and write
// the marker over it.
DataStatus migrate_data(const fs::path& old_dir, const fs::path& new_dir) {
  if (present(new_dir)) return DataStatus::AlreadyPresent;
  if (!present(old_dir)) return DataStatus::NothingToMigrate;

  // "/data/dir/" and "/data/dir/." name the folder "/data/dir", and their
  // lexical parent is that folder itself: creating it, or a staging folder
  // inside it, would leave an empty data directory that the next start takes
  // for a finished copy.
  fs::path target = new_dir;
  while (target.has_relative_path() && (target.filename().empty() || target.filename() == "."))
    target = target.parent_path();
  if (target.empty()) target = new_dir;
  if (target.has_parent_path()) create_dirs(target.parent_path());

  fs::path staging = target;
  staging += ".migrating";
  std::error_code ec;
  // Left over from a run that was interrupted; never mixed into a new copy.
  fs::remove_all(staging, ec);
  if (ec) throw_io(ec, fmt::format("removing the unfinished copy at {}", staging.string()));

  try {
    with_context(fmt::format("copying {} to {}", old_dir.string(), new_dir.string()),
                 [&] { config::copy_tree(old_dir, staging); });
    if (!config::verify_copy(old_dir, staging)) {
      throw Error(fmt::format("copy from {} to {} did not verify (file count or size mismatch)", old_dir.string(),
                              new_dir.string()));
    }
    if (present(staging / kSpoolFileName)) check_spool(staging / kSpoolFileName, new_dir / kSpoolFileName);
    fs::rename(staging, target, ec);
    if (ec) throw_io(ec, fmt::format("moving {} to {}", staging.string(), new_dir.string()));
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    throw;
  }
  return DataStatus::Copied;
}

KeychainStatus migrate_keychain(const std::string& old_service, const std::string& new_service,
                                const KeychainReader& read, const KeychainWriter& write) {
  if (read(new_service)) return KeychainStatus::AlreadyPresent;
  auto value = read(old_service);
  if (!value) return KeychainStatus::NothingToMigrate;
  write(new_service, *value);
  auto back = read(new_service);
  if (!back || *back != *value) {
    throw Error(fmt::format("keychain item copied to {} did not read back the same value", new_service));
  }
  return KeychainStatus::Copied;
}

std::int64_t now_unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string_view variant_name(DataStatus s) {
  switch (s) {
    case DataStatus::NothingToMigrate: return "NothingToMigrate";
    case DataStatus::AlreadyPresent: return "AlreadyPresent";
    case DataStatus::Copied: return "Copied";
  }
  return "?";
}

std::string_view variant_name(KeychainStatus s) {
  switch (s) {
    case KeychainStatus::Unsupported: return "Unsupported";
    case KeychainStatus::NothingToMigrate: return "NothingToMigrate";
    case KeychainStatus::AlreadyPresent: return "AlreadyPresent";
    case KeychainStatus::Copied: return "Copied";
  }
  return "?";
}

constexpr Report kMarkerFound{true, DataStatus::AlreadyPresent, KeychainStatus::AlreadyPresent, true};

}  // namespace

fs::path marker_path(const fs::path& new_dir) { return new_dir / kMarkerFileName; }

std::string debug_string(const Report& r) {
  return fmt::format("Report {{ already_done: {}, data: {}, keychain: {}, marker_written: {} }}", r.already_done,
                     variant_name(r.data), variant_name(r.keychain), r.marker_written);
}

Report migrate_app_identity(const fs::path& old_dir, const fs::path& new_dir, const std::string& old_service,
                            const std::string& new_service, const KeychainReader& read, const KeychainWriter& write) {
  if (present(marker_path(new_dir))) return kMarkerFound;

  const DataStatus data = with_context(std::string(kDataContext), [&] { return migrate_data(old_dir, new_dir); });
  const KeychainStatus keychain = with_context(
      std::string(kKeychainContext), [&] { return migrate_keychain(old_service, new_service, read, write); });

  const Marker marker{old_service, new_service, now_unix_seconds(), data == DataStatus::Copied,
                      keychain == KeychainStatus::Copied};
  os::save_in_folder(new_dir, kMarkerFileName, json::write_pretty(marker));
  return Report{false, data, keychain, true};
}

Report run_app_identity_migration() {
  const auto data_env = os::env_var("ZADODIZEV_DATA_DIR");
  if (data_env && !data_env->empty()) {
    const auto from_dir = os::env_var("ZADODIZEV_MIGRATE_FROM_DATA_DIR");
    const auto from_service = os::env_var("ZADODIZEV_MIGRATE_FROM_SERVICE");
    const auto keychain_file = os::env_var("ZADODIZEV_KEYCHAIN_PATH");
    if (!from_dir || !from_service || !keychain_file) {
      // An installation placed by the environment migrates only what it is told to.
      return Report{true, DataStatus::NothingToMigrate, KeychainStatus::Unsupported, false};
    }
    if (from_dir->empty() || from_service->empty() || keychain_file->empty()) {
      throw Error("isolated migration requires explicit nonempty paths and service");
    }
    // The keychain functions find ZADODIZEV_KEYCHAIN_PATH themselves.
    return migrate_app_identity(fs::path(*from_dir), fs::path(*data_env), *from_service, heartbeat::keychain_service(),
                                heartbeat::keychain_read, heartbeat::keychain_store);
  }

  const fs::path new_dir = config::data_dir();
  if (present(marker_path(new_dir))) return kMarkerFound;
  const os::UserFolders folders = os::user_folders();
  const fs::path old_dir = folders.profile && folders.roaming_data && folders.local_data
                               ? *folders.roaming_data / kFormerAppId
                               : fs::path("." + std::string(kFormerAppId));

  // The default run copies data only; the former keychain item stays where it is.
  const KeychainReader no_item = [](const std::string&) { return std::optional<std::string>(); };
  const KeychainWriter discard = [](const std::string&, const std::string&) {};
  try {
    Report report = migrate_app_identity(old_dir, new_dir, std::string(kFormerAppId), heartbeat::keychain_service(),
                                         no_item, discard);
    report.keychain = KeychainStatus::Unsupported;
    log::info(kLogTarget, "app-identity migration", {{"report", debug_string(report)}});
    return report;
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "app-identity migration failed; will retry on next start", {{"err", e.what()}});
    throw;
  }
}

}  // namespace quillfen::migrate
