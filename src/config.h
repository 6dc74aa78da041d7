// Where the daemon's state lives and how outgoing HTTP identifies it.
//
// The data directory is stored nowhere: every caller recomputes it with
// data_dir(), and the first resolution on a machine that still has a data
// folder of an earlier installation moves that folder in. Log events carry
// the target "quillfen::config".
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_client.h"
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
