// Operating-system services the rest of the daemon reaches through one
// interface: environment values, the per-user folders, the system version,
// and the atomic file writer every owned file goes through.
//
// Where the folder rule is fixed, it is a pure function of its inputs
// (`user_folders_from`) so that it can be tested without touching the real
// environment; the functions without "_from" read the live process state.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/error.h"

namespace quillfen::os {

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing
// above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The value of an environment variable when it is set and valid UTF-8;
// nullopt otherwise. An empty value is returned as "" (callers that treat
// empty as unset say so).
std::optional<std::string> env_var(const char* name);

// The per-user folders the system reports. On Linux the profile is the home
// folder, and the roaming and the local application-data folders are both
// the XDG data folder.
struct UserFolders {
  std::optional<std::filesystem::path> profile;
  std::optional<std::filesystem::path> roaming_data;
  std::optional<std::filesystem::path> local_data;
};

// The Linux rule: the profile is `home` when it is an absolute path; the data
// folders are `xdg_data_home` when it is an absolute path, else the profile
// joined with ".local/share", else unknown. Relative or empty values count as
// unset, as the XDG rules ask.
UserFolders user_folders_from(const std::optional<std::string>& home,
                              const std::optional<std::string>& xdg_data_home);

// user_folders_from with $HOME (falling back to the password database when it
// is unset or empty) and $XDG_DATA_HOME.
UserFolders user_folders();

// The operating system's version as the system reports it (the kernel
// release from uname on Linux), or nullopt when it reports none.
std::optional<std::string> os_version();

// An Error holding only the system's text for `ec`:
// "No such file or directory (os error 2)".
Error io_error(const std::error_code& ec);
// The same for an errno value.
Error io_error(int err);

// The whole content of a file. Throws the system's error without a context
// line (callers add "reading {path}").
std::string read_file(const std::filesystem::path& path);

// The whole content of a file, or nullopt when it is missing or unreadable:
// for files where anything unusable means "use the defaults".
std::optional<std::string> read_file_if_readable(const std::filesystem::path& path);

// Writes `bytes` to `path` so that a reader only ever sees the old content or
// the complete new one: the bytes go to `path` + ".tmp" in the same folder,
// created with `mode` (never wider, whatever the umask), are synced to disk,
// and the temporary file is then renamed over `path`. On failure the
// temporary file is removed, `path` is left as it was, and the system's error
// is thrown without a context line (callers add "writing {path}"). Writers of
// the same path within this process are serialised.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);

// Creates `data_dir` when missing ("creating {dir}") and writes `data_dir/name`
// with write_file_atomic ("writing {path}").
void save_in_folder(const std::filesystem::path& data_dir, std::string_view name, std::string_view bytes,
                    unsigned mode = 0600);

}  // namespace quillfen::os
