// One-time migrations of the daemon's own configuration.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/json.h"

// ---------------------------------------------------------------------------
// Records

namespace quillfen::migrate {

// A one-time change of a configured value (kept in settings.json under
// `engine_migration`), and whether the owner dismissed the notice about it.
struct Record {
  std::string id;    // names the change, e.g. "whisper-to-routed-0.7.4"
  std::string from;  // the value before
  std::string to;    // the value after
  std::int64_t ran_at = 0;  // Unix seconds when the change ran
  bool notice_dismissed = false;
  bool operator==(const Record&) const = default;
};

}  // namespace quillfen::migrate

namespace quillfen::json {

template <>
struct Shape<migrate::Record> {
  static constexpr std::string_view name = "Record";
  static constexpr auto fields = std::tuple{
      required("id", &migrate::Record::id),
      required("from", &migrate::Record::from),
      required("to", &migrate::Record::to),
      required("ranAt", &migrate::Record::ran_at),
      defaulted("noticeDismissed", &migrate::Record::notice_dismissed),
  };
};

}  // namespace quillfen::json

// ---------------------------------------------------------------------------
// App-identity migration
//
// The daemon once ran as "com.brellam.quillfen.companion". Once per machine,
// what belonged to that identity (its data directory and the keychain item
// of the device credential) is copied to the current identity, and the
// marker app-id-migration.json in the current data directory records it.
// While the marker exists nothing runs. The former data and keychain item are
// never changed. Log events carry the target "quillfen::migrate".

namespace quillfen::migrate {

inline constexpr std::string_view kLogTarget = "quillfen::migrate";
// The former app identifier: the former data folder's name and keychain service.
inline constexpr std::string_view kFormerAppId = "com.brellam.quillfen.companion";
inline constexpr std::string_view kMarkerFileName = "app-id-migration.json";

// What the data step did.
enum class DataStatus : std::uint8_t {
  NothingToMigrate,  // neither data directory exists
  AlreadyPresent,    // the current data directory exists; nothing copied
  Copied,            // copied, and the copy passed its checks
};

// What the keychain step did.
enum class KeychainStatus : std::uint8_t {
  Unsupported,       // this run does not use a keychain
  NothingToMigrate,  // no item under the former service
  AlreadyPresent,    // the current service already holds an item
  Copied,            // copied and read back unchanged
};

// The outcome of one run.
struct Report {
  bool already_done = false;  // marker found, or isolated mode without explicit sources
  DataStatus data = DataStatus::NothingToMigrate;
  KeychainStatus keychain = KeychainStatus::Unsupported;
  bool marker_written = false;  // the marker exists after the run, from this run or an earlier one
  bool operator==(const Report&) const = default;
};

// The content of app-id-migration.json. Nothing reads it back; only the
// file's existence counts.
struct Marker {
  std::string migrated_from;  // the former keychain service
  std::string migrated_to;    // the current keychain service
  std::int64_t migrated_at = 0;  // Unix seconds, UTC
  bool data_copied = false;
  bool keychain_copied = false;
  bool operator==(const Marker&) const = default;
};

// The text stored under a keychain service, nullopt when there is no item.
using KeychainReader = std::function<std::optional<std::string>(const std::string& service)>;
// Stores a value under a keychain service, replacing an existing item.
using KeychainWriter = std::function<void(const std::string& service, const std::string& value)>;

// The migration as start-up runs it, with mode and sources taken from the
// environment:
// - ZADODIZEV_DATA_DIR set and non-empty, and ZADODIZEV_MIGRATE_FROM_DATA_DIR,
//   ZADODIZEV_MIGRATE_FROM_SERVICE and ZADODIZEV_KEYCHAIN_PATH all set: an
//   explicit isolated migration from that folder and service into
//   ZADODIZEV_DATA_DIR with the real keychain functions. Any of the three
//   empty throws "isolated migration requires explicit nonempty paths and
//   service". Not logged.
// - ZADODIZEV_DATA_DIR set and non-empty otherwise: nothing is touched;
//   {already_done, NothingToMigrate, Unsupported, marker not written}.
// - Otherwise the default run: config::data_dir() from the former identity's
//   folder beside it, without a keychain (the report says Unsupported).
//   Logs the report at info, or a failure at warn before rethrowing it.
Report run_app_identity_migration();

// One migration from `old_dir` and `old_service` to `new_dir` and
// `new_service`: marker check, data step, keychain step, marker.
//
// The data step copies `old_dir` into a temporary sibling of `new_dir`
// ("{new_dir}.migrating"), checks the copy against the original and runs
// SQLite's quick_check on a copied spool.sqlite3, and only then renames it
// to `new_dir`. A copy that fails any of this is removed, so a damaged copy
// never becomes the data directory. A failure of the data step has the outer
// context "migrating the data directory to the new app identity", one of the
// keychain step "migrating the keychain item to the new app identity"; no
// marker is written after a failure, so the next run tries again.
Report migrate_app_identity(const std::filesystem::path& old_dir, const std::filesystem::path& new_dir,
                            const std::string& old_service, const std::string& new_service,
                            const KeychainReader& read, const KeychainWriter& write);

// new_dir joined with "app-id-migration.json".
std::filesystem::path marker_path(const std::filesystem::path& new_dir);

// The report as the log shows it:
// "Report { already_done: false, data: Copied, keychain: Unsupported, marker_written: true }".
std::string debug_string(const Report& report);

}  // namespace quillfen::migrate

namespace quillfen::json {

template <>
struct Shape<migrate::DataStatus> {
  static constexpr std::array<std::string_view, 3> variants = {"nothingToMigrate", "alreadyPresent", "copied"};
};

template <>
struct Shape<migrate::KeychainStatus> {
  static constexpr std::array<std::string_view, 4> variants = {"unsupported", "nothingToMigrate", "alreadyPresent",
                                                               "copied"};
};

template <>
struct Shape<migrate::Report> {
  static constexpr std::string_view name = "Report";
  static constexpr auto fields = std::tuple{
      required("alreadyDone", &migrate::Report::already_done),
      required("data", &migrate::Report::data),
      required("keychain", &migrate::Report::keychain),
      required("markerWritten", &migrate::Report::marker_written),
  };
};

template <>
struct Shape<migrate::Marker> {
  static constexpr std::string_view name = "Marker";
  static constexpr auto fields = std::tuple{
      required("migratedFrom", &migrate::Marker::migrated_from),
      required("migratedTo", &migrate::Marker::migrated_to),
      required("migratedAt", &migrate::Marker::migrated_at),
      required("dataCopied", &migrate::Marker::data_copied),
      required("keychainCopied", &migrate::Marker::keychain_copied),
  };
};

}  // namespace quillfen::json
