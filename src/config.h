// Where the daemon's state lives, what settings.json holds, and how outgoing
// HTTP identifies the daemon.
//
// The data directory is stored nowhere: every caller recomputes it with
// data_dir(), and the first resolution on a machine that still has a data
// folder of an earlier installation moves that folder in. Log events carry
// the target "quillfen::config".
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "migrate.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/os.h"

namespace quillfen::config {

inline constexpr std::string_view kLogTarget = "quillfen::config";
inline constexpr std::string_view kAppFolderName = "com.brellam.quillfen.tavro";
inline constexpr std::string_view kFallbackDataDir = ".zadodizev";

// ---------------------------------------------------------------------------
// Data directory

// ZADODIZEV_DATA_DIR when set, valid UTF-8 and not empty (returned as it is,
// and no legacy folder is looked at). Otherwise the roaming application-data
// folder joined with "com.brellam.quillfen.tavro" when the system reports
// the profile and both application-data folders, else ".zadodizev"; before
// returning it, each legacy folder in turn is offered to
// migrate_legacy_data_dir. Never fails; does not create the directory (only
// a legacy move brings it into being).
std::filesystem::path data_dir();

// The default directory and the two legacy folders for the given system
// folders, in the order they are tried. A legacy folder is unset unless both
// application-data folders are known.
struct DataDirLayout {
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> legacy[2];
};
DataDirLayout data_dir_layout(const os::UserFolders& folders);

// Moves one legacy data folder to `new_dir` unless `new_dir` already exists,
// `old_dir` is unset or missing, or both are the same path. A rename is tried
// first; when it fails (another volume) the tree is copied into a temporary
// sibling of `new_dir`, renamed into place once complete, checked with
// verify_copy, and the old tree removed only when it verifies. Everything is
// reported through log events and nothing fails: a failed copy leaves no
// data directory behind and the old folder untouched.
void migrate_legacy_data_dir(const std::optional<std::filesystem::path>& old_dir,
                             const std::filesystem::path& new_dir);

// Copies the tree at `source` into `target` (created with its parents).
// Directories that are not links recurse; every other entry, links included,
// is copied as a file (following the link). Throws the first I/O error as the
// system's text alone, without a context line.
void copy_tree(const std::filesystem::path& source, const std::filesystem::path& target);

// True when every non-directory entry of the `source` tree has a counterpart
// in `copy` whose length (following links) equals the entry's own size as
// listed (a link's own size, not its target's). Contents are not compared and
// extra entries in the copy are not looked at. Never throws.
bool verify_copy(const std::filesystem::path& source, const std::filesystem::path& copy);

// ---------------------------------------------------------------------------
// settings.json

// Paired to one phone, or to an account. Written "phone" / "account".
enum class Mode : std::uint8_t { phone, account };

struct DashboardSettings {
  bool require_token = false;  // the dashboard asks for the access token
  // Unix milliseconds of the last POST /lock: session cookies issued until
  // then are no longer valid.
  std::optional<std::int64_t> sessions_revoked_at;
  bool operator==(const DashboardSettings&) const = default;
};

// Which crowd-sharing guidelines the owner accepted, and when.
struct GuidelinesAcceptance {
  std::string version;
  std::int64_t accepted_at = 0;  // Unix seconds
  bool operator==(const GuidelinesAcceptance&) const = default;
};

// settings.json in the data directory. Every field but `dashboard` is
// optional; unset ones are left out of the file except `device_url`, which is
// written as null. Paths are kept as the text the file holds.
struct Settings {
  std::optional<std::string> device_url;            // the paired phone's device API (phone mode)
  std::optional<std::string> token_file;            // path of the phone-mode device token
  std::optional<std::string> companion_token_file;  // path of the account-mode credential
  std::optional<Mode> mode;
  std::optional<std::string> api_base;  // the account service's base URL
  std::optional<std::string> account_email;
  std::optional<std::string> account_user_id;
  std::optional<std::string> companion_id;       // this machine's id at the account service
  std::optional<std::int64_t> last_heartbeat;    // Unix seconds of the last successful heartbeat
  std::optional<std::string> work_dir;           // the owner's work directory
  std::optional<std::string> backend;            // also read as "engine"
  std::optional<migrate::Record> engine_migration;
  std::optional<bool> share_to_account;
  std::optional<bool> share_to_crowdsource;
  std::optional<bool> auto_contribute;
  std::optional<GuidelinesAcceptance> crowd_guidelines;
  std::optional<std::string> dashboard_token;
  DashboardSettings dashboard;

  bool operator==(const Settings&) const = default;

  // Creates the data directory when missing (its error has no context line)
  // and replaces settings.json atomically with the pretty form, owner-only
  // (mode 600): a failed or interrupted save leaves the old file as it was.
  // A write error has the context line "writing {path}".
  void save(const std::filesystem::path& data_dir) const;
};

// data_dir joined with "settings.json".
std::filesystem::path settings_path(const std::filesystem::path& data_dir);

// The settings, or all unset when the file does not exist. A read error has
// the context line "reading {path}"; a parse error is the reader's alone
// (with line and column).
Settings load_settings(const std::filesystem::path& data_dir);

// One read-modify-write cycle under the data directory's os::FolderLock
// (shared by every process), so that concurrent changes of different fields
// never lose one another: loads, calls `change`,
// saves, and returns what was saved. A file that already holds exactly what
// would be saved is not written again. A file that cannot be read or parsed
// fails the cycle with the load error and is left untouched.
Settings modify_settings(const std::filesystem::path& data_dir, const std::function<void(Settings&)>& change);

// ---------------------------------------------------------------------------
// Outgoing HTTP defaults

// "QuillfenTavro/{version} ({os} {os version}; {arch}; build {commit})", built
// once on first use from the build facts and os::os_version(). Safe to read
// from any thread.
const std::string& USER_AGENT();

// The account service's built-in base URL: https scheme and host, no path.
const std::string& DEFAULT_API_BASE();

// The user agent for the given values, each cleaned with clean_agent_value;
// an unset os version reads "unknown".
std::string format_user_agent(std::string_view version, std::string_view os,
                              const std::optional<std::string>& os_version, std::string_view arch,
                              std::string_view commit);

// A space stays; every other character outside printable ASCII, and "(", ")"
// and ";", becomes "_" (one "_" per UTF-8 character, not per byte).
std::string clean_agent_value(std::string_view value);

// A fresh builder with exactly two settings: the user agent USER_AGENT() and
// the default header "x-quillfen-client: tavro/{version}". Callers add their
// own time-outs, redirect policy and headers, then build.
http::ClientBuilder http_client_builder();

}  // namespace quillfen::config

namespace quillfen::json {

template <>
struct Shape<config::Mode> {
  static constexpr std::array<std::string_view, 2> variants = {"phone", "account"};
};

template <>
struct Shape<config::DashboardSettings> {
  static constexpr std::string_view name = "DashboardSettings";
  static constexpr auto fields =
      std::tuple{defaulted("requireToken", &config::DashboardSettings::require_token),
                 optional("sessionsRevokedAt", &config::DashboardSettings::sessions_revoked_at, omit_when_unset)};
};

template <>
struct Shape<config::GuidelinesAcceptance> {
  static constexpr std::string_view name = "GuidelinesAcceptance";
  static constexpr auto fields = std::tuple{
      required("version", &config::GuidelinesAcceptance::version),
      required("accepted_at", &config::GuidelinesAcceptance::accepted_at),
  };
};

template <>
struct Shape<config::Settings> {
  using S = config::Settings;
  static constexpr std::string_view name = "Settings";
  static constexpr auto fields = std::tuple{
      optional("device_url", &S::device_url),
      optional("token_file", &S::token_file, omit_when_unset),
      optional("companion_token_file", &S::companion_token_file, omit_when_unset),
      optional("mode", &S::mode, omit_when_unset),
      optional("api_base", &S::api_base, omit_when_unset),
      optional("account_email", &S::account_email, omit_when_unset),
      optional("account_user_id", &S::account_user_id, omit_when_unset),
      optional("companion_id", &S::companion_id, omit_when_unset),
      optional("last_heartbeat", &S::last_heartbeat, omit_when_unset),
      optional("work_dir", &S::work_dir, omit_when_unset),
      optional("backend", &S::backend, alias("engine"), omit_when_unset),
      optional("engine_migration", &S::engine_migration, omit_when_unset),
      optional("share_to_account", &S::share_to_account, omit_when_unset),
      optional("share_to_crowdsource", &S::share_to_crowdsource, omit_when_unset),
      optional("auto_contribute", &S::auto_contribute, omit_when_unset),
      optional("crowd_guidelines", &S::crowd_guidelines, omit_when_unset),
      optional("dashboard_token", &S::dashboard_token, omit_when_unset),
      defaulted("dashboard", &S::dashboard),
  };
};

}  // namespace quillfen::json
