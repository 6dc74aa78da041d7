// Operating-system services the rest of the daemon reaches through one
// interface: environment values, the per-user folders, the system version,
// and the atomic file writer every owned file goes through.
//
// Where the folder rule is fixed, it is a pure function of its inputs
// (`user_folders_from`) so that it can be tested without touching the real
// environment; the functions without "_from" read the live process state.
#pragma once
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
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

// The value as it is set, bytes unchecked (paths need not be text); nullopt
// when unset.
std::optional<std::string> env_bytes(const char* name);

// The folders of a PATH-style list in order; an empty entry is ".".
std::vector<std::filesystem::path> split_path_list(std::string_view list);

// Held while this process's environment is read from a thread that may run
// beside a change to it (a child's environment copy, env_var); whoever calls
// setenv or unsetenv then takes it too, since both rewrite the array readers walk.
std::mutex& environment_lock();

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

// The path of the running executable, read from /proc/self/exe once when
// the process starts: once an install has replaced the file, the link would
// read "{path} (deleted)". Nothing when the system cannot tell.
const std::optional<std::filesystem::path>& executable_path();

// The program that hands a URL to the owner's browser on this platform.
inline constexpr std::string_view kUrlOpener = "xdg-open";

// Asks the owner's browser to open `url`: the opener with the URL as its one
// argument (no shell), in a session of its own with every stream on
// /dev/null, so a browser it runs in the foreground outlives this process.
// Waits up to `limit` for it to end. True when it exited with 0 or still
// runs then; false when it exited otherwise. Throws the system's error
// naming the opener when it cannot start.
bool open_url(const std::string& url, std::chrono::milliseconds limit = std::chrono::seconds(5));

// An Error holding only the system's text for `ec`:
// "No such file or directory (os error 2)".
Error io_error(const std::error_code& ec);
// The same for an errno value.
Error io_error(int err);

// The most an owned small file (settings, policies, tokens, markers) may
// hold; anything longer is refused before it is read whole.
inline constexpr std::size_t kOwnedFileLimit = 16u << 20;

// The whole content of a regular file of at most `max_bytes`. The file is
// opened without blocking, so a FIFO or a device at the name is refused at
// once ("{path} is not a regular file"), and one that holds more is refused
// after reading one byte past the limit ("{path} is larger than {n} bytes").
// Throws the system's error without a context line (callers add
// "reading {path}").
std::string read_file(const std::filesystem::path& path, std::size_t max_bytes = kOwnedFileLimit);

// No process with this id exists any more (a process of another user still
// counts as alive).
bool process_is_gone(long pid);

// Hands memory that freed blocks still hold back to the system. The
// allocator keeps what large pieces of work took in the arenas of the
// threads that did them, where nothing else would reuse it for long.
void give_back_memory();

// The same file read in order, handed to `piece` a buffer at a time (each
// view lives only for its call), so that a large file is never held whole.
// The same refusals and errors as read_file; a refusal for size comes before
// the piece that would pass the limit.
void read_file_in_pieces(const std::filesystem::path& path, std::size_t max_bytes,
                         const std::function<void(std::string_view)>& piece);

// The whole content of a file, or nullopt when it is missing, unreadable or
// refused as above: for files where anything unusable means "use the
// defaults".
std::optional<std::string> read_file_if_readable(const std::filesystem::path& path);

// An exclusive lock on a folder, shared by every process: a flock on the
// folder's own descriptor, so no lock file appears beside the owned files.
// Held by one thread at a time; the thread that holds it may take it again
// (an atomic write inside a read-modify-write reuses the caller's lock, where
// a second flock on another descriptor would wait forever). Throws the
// system's error when the folder cannot be opened.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& folder);
  // Takes the lock only when no other thread or process holds it; see
  // owns_lock().
  FolderLock(const std::filesystem::path& folder, std::try_to_lock_t);
  ~FolderLock();
  bool owns_lock() const { return entry_ != nullptr; }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  struct Entry;  // the process's record of one folder's lock

 private:
  void take(const std::filesystem::path& folder, bool wait);
  Entry* entry_ = nullptr;
};

// Writes `bytes` to `path` so that a reader only ever sees the old content or
// the complete new one: the bytes go to `path` + ".tmp" in the same folder,
// created with `mode` (never wider, whatever the umask), are synced to disk,
// the temporary file is renamed over `path` and the folder is synced. The
// whole write holds the folder's FolderLock, so writers in other processes
// never share the temporary file. A temporary file left by a crash is
// replaced; one that is not a regular file fails the write with an error
// naming it. On failure the temporary file is removed, `path` is left as it
// was, and the error is thrown without a context line (callers add
// "writing {path}").
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);

// Flushes a file's or a folder's content (for a folder: its entries, so
// renames and links made in it survive a power cut) to disk. Throws the
// system's error without a context line.
void sync_to_disk(const std::filesystem::path& path);

// Creates `data_dir` when missing ("creating {dir}") and writes `data_dir/name`
// with write_file_atomic ("writing {path}").
void save_in_folder(const std::filesystem::path& data_dir, std::string_view name, std::string_view bytes,
                    unsigned mode = 0600);

// The folder or file name made from an identifier that came from outside
// (an episode id, a show name): the bytes A-Z, a-z, 0-9 and "._~-" stay,
// every other byte becomes "%XX" (upper-case hex), so distinct ids give
// distinct names and no name holds a separator. A result over 200 bytes is
// cut to a prefix of whole escapes, "-" and the id's SHA-256 (200 bytes in
// all). Throws Error for "", "." and "..", which name no folder of their own.
std::string safe_name(std::string_view id);

// Removes `target` and everything under it, only when it lies strictly
// inside `root` once both are resolved (symbolic links in the parents
// followed; the target itself, when a link, is removed, never followed).
// Throws Error "refusing to remove {target}: not inside {root}" otherwise,
// and the system's error when the removal fails. A missing target is no
// error. Returns the number of entries removed.
std::uintmax_t remove_all_inside(const std::filesystem::path& target, const std::filesystem::path& root);

}  // namespace quillfen::os
