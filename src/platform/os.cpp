/*
 * Wraps POSIX calls for environment values, per-user folders, child start, file reads and writes,
 * folder locks and removal. A save runs from save_in_folder to write_file_atomic, which holds a
 * FolderLock while it fills, syncs and renames a temporary file. Threads of this process meet in
 * one registry guarded by a mutex, and other processes are kept out by flock, so a lock is claimed
 * in the registry first and on the folder second. Most failures leave as Error built from errno,
 * which is why errno is saved before a cleanup call can overwrite it.
 */
#include "platform/os.h"

#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/file.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "platform/crypto.h"
#include "platform/process.h"

namespace quillfen::os {

namespace fs = std::filesystem;

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Runs of ASCII, eight bytes at a time: long documents are mostly ASCII.
    while (end - p >= 8) {
      std::uint64_t word;
      // Copied rather than read through a cast pointer, since p may have any alignment. A set top
      // bit in one of the eight bytes sends the run to the byte-wise decoder below.
      std::memcpy(&word, p, 8);
      if (word & 0x8080808080808080ull) break;
      p += 8;
    }
    // The eight-byte loop can stop exactly at the end, as it does for an 8-byte ASCII text, and *p
    // must not be read then.
    if (p >= end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int len;
    char32_t cp;
    if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its continuation bytes are read.
    if (end - p < len) return false;
    for (int i = 1; i < len; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    // Indexed by sequence length, the smallest code point that needs that length. E2 82 AC gives
    // 0x2, 0x82, then 0x20AC, which passes 0x800; C0 80 gives 0, below 0x80, and is refused as
    // overlong.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    p += len;
  }
  return true;
}

std::mutex& environment_lock() {
  static std::mutex m;
  return m;
}

std::optional<std::string> env_bytes(const char* name) {
  std::lock_guard lock(environment_lock());
  // The pointer from getenv reaches into the environment itself, so the string is copied before
  // the lock is let go.
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_var(const char* name) {
  auto v = env_bytes(name);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::vector<fs::path> split_path_list(std::string_view list) {
  std::vector<fs::path> out;
  std::size_t start = 0;
  // "<=" lets a trailing colon yield its empty entry: "/bin:" has size 5, start becomes 5, and the
  // list is "/bin" and ".". An empty list gives a single ".".
  while (start <= list.size()) {
    const std::size_t colon = list.find(':', start);
    const std::string_view dir =
        list.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    out.emplace_back(dir.empty() ? std::string(".") : std::string(dir));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return out;
}

UserFolders user_folders_from(const std::optional<std::string>& home,
                              const std::optional<std::string>& xdg_data_home) {
  UserFolders f;
  if (home && !home->empty() && fs::path(*home).is_absolute()) f.profile = fs::path(*home);
  std::optional<fs::path> data;
  if (xdg_data_home && !xdg_data_home->empty() && fs::path(*xdg_data_home).is_absolute()) {
    data = fs::path(*xdg_data_home);
  } else if (f.profile) {
    data = *f.profile / ".local" / "share";
  }
  f.roaming_data = data;
  f.local_data = data;
  return f;
}

namespace {

std::optional<std::string> home_from_passwd() {
  // sysconf may answer -1 when it has no fixed limit, hence the fallback size; the loop below
  // doubles the buffer for as long as the entry does not fit.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  while (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == ERANGE) buf.resize(buf.size() * 2);
  if (!result || !result->pw_dir || !*result->pw_dir) return std::nullopt;
  // pw_dir points into buf, so the text has to be copied before buf goes away.
  return std::string(result->pw_dir);
}

}  // namespace

UserFolders user_folders() {
  auto home = env_var("HOME");
  // A HOME that is not valid UTF-8 reads as unset and falls back too. A relative HOME does not: it
  // is passed on, and user_folders_from then leaves the profile empty.
  if (!home || home->empty()) home = home_from_passwd();
  return user_folders_from(home, env_var("XDG_DATA_HOME"));
}

const std::optional<std::filesystem::path>& executable_path() {
  // Computed once, on the first call, and a failure is kept just like a path: later calls never
  // read the link again.
  static const std::optional<std::filesystem::path> path = []() -> std::optional<std::filesystem::path> {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
  }();
  return path;
}

namespace {
// Read before main runs, while the link still names the file we started from.
[[maybe_unused]] const auto& kExecutableAtStart = executable_path();
}  // namespace

std::optional<std::string> os_version() {
  struct utsname u {};
  if (uname(&u) != 0 || u.release[0] == '\0') return std::nullopt;
  return std::string(u.release);
}

bool open_url(const std::string& url, std::chrono::milliseconds limit) {
  process::SessionChild opener = process::spawn_session({std::string(kUrlOpener), {url}, std::nullopt});
  auto status = opener.wait_for(limit);
  if (!status) {
    opener.release();
    return true;
  }
  return status->code == 0;
}

Error io_error(const std::error_code& ec) {
  return Error(fmt::format("{} (os error {})", ec.message(), ec.value()));
}

Error io_error(int err) { return io_error(std::error_code(err, std::generic_category())); }

namespace {

[[noreturn]] void throw_errno(int err) { throw io_error(err); }

// The folder is empty when the file was named without one, as in "a.txt", and then stands for the
// current folder.
void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // Best effort: the rename itself has happened; a folder that cannot be
  // synced only weakens durability across a power cut.
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

void read_file_in_pieces(const fs::path& path, std::size_t max_bytes,
                         const std::function<void(std::string_view)>& piece) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw_errno(errno);
  // Closes the descriptor on each way out, including an exception thrown by piece.
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{fd};
  struct stat st {};
  // Checked on the open descriptor, not on the name, so the answer is about the very file that is
  // read even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) throw io_error(errno);
  if (!S_ISREG(st.st_mode)) throw Error(fmt::format("{} is not a regular file", path.string()));
  std::size_t total = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw io_error(errno);
    }
    if (n == 0) break;
    // Sizes of /proc files read as 0, so the limit is kept while reading.
    if (total + static_cast<size_t>(n) > max_bytes) {
      throw Error(fmt::format("{} is larger than {} bytes", path.string(), max_bytes));
    }
    total += static_cast<size_t>(n);
    // Pieces end wherever a read ends, so a line or a multi-byte character may be split between
    // two calls.
    piece(std::string_view(buf, static_cast<size_t>(n)));
  }
}

std::string read_file(const fs::path& path, std::size_t max_bytes) {
  std::string out;
  read_file_in_pieces(path, max_bytes, [&](std::string_view bytes) { out.append(bytes); });
  return out;
}

// ---------------------------------------------------------------------------
// FolderLock

struct FolderLock::Entry {
  std::thread::id owner;
  int depth = 0;
  int fd = -1;
};

namespace {

// Device and inode identify the folder itself, so a relative path, an absolute path or a symbolic
// link to it all find the same entry.
struct FolderKey {
  dev_t dev;
  ino_t ino;
  bool operator==(const FolderKey&) const = default;
};

struct FolderKeyHash {
  size_t operator()(const FolderKey& k) const {
    return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(k.dev) * 0x9e3779b97f4a7c15ull ^
                                      static_cast<std::uint64_t>(k.ino));
  }
};

// Every folder lock of the process. Entries stay once made (one per folder
// ever locked), so the pointer a FolderLock keeps never dangles.
struct FolderRegistry {
  std::mutex mutex;
  std::condition_variable released;
  std::unordered_map<FolderKey, std::unique_ptr<FolderLock::Entry>, FolderKeyHash> entries;
};

FolderRegistry& folder_registry() {
  static FolderRegistry* r = new FolderRegistry;  // never destroyed: locks may be released during exit
  return *r;
}

}  // namespace

FolderLock::FolderLock(const fs::path& folder) { take(folder, true); }

FolderLock::FolderLock(const fs::path& folder, std::try_to_lock_t) { take(folder, false); }

// Leaves entry_ set only when the lock is held. With wait false, a lock held elsewhere is a normal
// return with entry_ null, while other failures throw in both modes.
void FolderLock::take(const fs::path& folder, bool wait) {
  const fs::path dir = folder.empty() ? fs::path(".") : folder;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_errno(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throw_errno(err);
  }
  FolderRegistry& r = folder_registry();
  std::unique_lock lock(r.mutex);
  auto& slot = r.entries[FolderKey{st.st_dev, st.st_ino}];
  if (!slot) slot = std::make_unique<Entry>();
  Entry* entry = slot.get();
  const auto me = std::this_thread::get_id();
  // Taken again by its holder: only the count rises. The new descriptor can be closed because the
  // flock belongs to the outer one, which stays open.
  if (entry->depth > 0 && entry->owner == me) {
    ++entry->depth;
    ::close(fd);
    entry_ = entry;
    return;
  }
  if (!wait && entry->depth > 0) {
    ::close(fd);
    return;
  }
  // With wait false the depth is already 0 here, so this returns at once.
  r.released.wait(lock, [&] { return entry->depth == 0; });
  // Claimed before the mutex is released, so that other threads see the folder as taken while this
  // one may block in flock.
  entry->owner = me;
  entry->depth = 1;
  entry->fd = fd;
  lock.unlock();
  // Other threads wait on the registry; only this one waits for the flock.
  while (::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    // The claim is undone and waiters are woken, or the folder would stay taken in this process
    // with no one to release it.
    lock.lock();
    entry->depth = 0;
    entry->fd = -1;
    entry->owner = {};
    ::close(fd);
    r.released.notify_all();
    if (!wait && err == EWOULDBLOCK) return;
    throw_errno(err);
  }
  entry_ = entry;
}

FolderLock::~FolderLock() {
  if (!entry_) return;
  FolderRegistry& r = folder_registry();
  std::lock_guard lock(r.mutex);
  // An inner lock only lowers the count, for example from 2 to 1; the outermost one closes the
  // descriptor. The mutex is held throughout, so no waiter sees depth 0 before the flock is
  // dropped.
  if (--entry_->depth > 0) return;
  ::close(entry_->fd);  // drops the flock
  entry_->fd = -1;
  entry_->owner = {};
  r.released.notify_all();
}

void write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
  // Held until the function returns, past the folder sync. If the calling thread already holds
  // this folder, only the depth goes up.
  FolderLock folder_lock(path.parent_path());
  fs::path tmp = path;
  tmp += ".tmp";
  const mode_t m = static_cast<mode_t>(mode & 07777);

  // A temporary file left by a crash is removed, and the new one must be
  // created afresh: the mode then holds from the first byte. Anything else at
  // that name (a folder, a link) is not ours to remove.
  struct stat st {};
  // lstat reports a link as a link, so one at the temporary name is refused below instead of being
  // judged by its target.
  if (::lstat(tmp.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) throw Error(fmt::format("{} is not a regular file", tmp.string()));
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) throw os_error(fmt::format("removing {}", tmp.string()), errno);
  }
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, m & 0777);
  if (fd < 0) throw os_error(fmt::format("creating {}", tmp.string()), errno);
  // Takes the error number by value, because close and unlink may change errno before it is
  // thrown. It never returns.
  auto fail = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw_errno(err);
  };
  // The umask may have narrowed the mode; set exactly what was asked.
  if (::fchmod(fd, m) != 0) fail(errno);
  const char* p = bytes.data();
  size_t left = bytes.size();
  // write may accept fewer bytes than asked, so the rest is offered again until none is left.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Must come before the rename: otherwise a power cut could leave the final name on content that
  // never reached the disk.
  if (::fsync(fd) != 0) fail(errno);
  int rc = ::close(fd);
  // Marks the descriptor as closed, so that fail does not close the number again after another
  // thread may have been given it.
  fd = -1;
  if (rc != 0) fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail(errno);
  sync_folder(path.parent_path());
}

void sync_to_disk(const fs::path& path) {
  int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw_errno(errno);
  // A descriptor opened for reading is enough for fsync, which is what lets this work on folders.
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw_errno(err);
}

std::optional<std::string> read_file_if_readable(const fs::path& path) {
  try {
    return read_file(path);
  } catch (const Error&) {
    return std::nullopt;
  }
}

void save_in_folder(const fs::path& data_dir, std::string_view name, std::string_view bytes, unsigned mode) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) {
    Error e = io_error(ec);
    e.push_context(fmt::format("creating {}", data_dir.string()));
    throw e;
  }
  const fs::path path = data_dir / name;
  with_context(fmt::format("writing {}", path.string()), [&] { write_file_atomic(path, bytes, mode); });
}

std::string safe_name(std::string_view id) {
  if (id.empty() || id == "." || id == "..") throw Error(fmt::format("{:?} cannot name a folder", std::string(id)));
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  // "%" is itself escaped, which keeps names distinct: "a/" becomes "a%2F", while the id "a%2F"
  // becomes "a%252F".
  for (unsigned char c : id) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
        c == '~' || c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  constexpr std::size_t kMax = 200;
  if (out.size() <= kMax) return out;
  const std::string digest = crypto::sha256_hex(id);
  // The digest has 64 characters, so 200 - 1 - 64 leaves 135. If "%" is at index 133, its escape
  // would lose its last digit; keep drops to 133 and the name comes to 198 bytes.
  std::size_t keep = kMax - 1 - digest.size();
  // Never end the prefix inside an escape.
  for (std::size_t back = 1; back <= 2 && keep >= back; ++back) {
    if (out[keep - back] == '%') {
      keep -= back;
      break;
    }
  }
  return out.substr(0, keep) + "-" + digest;
}

std::uintmax_t remove_all_inside(const fs::path& target, const fs::path& root) {
  std::error_code ec;
  // weakly_canonical accepts a path whose last parts do not exist, so a missing root or parent is
  // not an error here.
  const fs::path base = fs::weakly_canonical(fs::absolute(root), ec);
  if (ec) throw io_error(ec);
  // The parent is resolved, the last name kept, so a link there is removed
  // as a link.
  const fs::path abs = fs::absolute(target).lexically_normal();
  fs::path name = abs.filename();
  fs::path parent = abs.parent_path();
  if (name.empty()) {  // "dir/" normalises to "dir/" with an empty name
    name = parent.filename();
    parent = parent.parent_path();
  }
  const fs::path resolved = fs::weakly_canonical(parent, ec) / name;
  if (ec) throw io_error(ec);
  // The path from root to target decides: for root "/data", "/data/a" gives "a" and is allowed,
  // "/data" gives "." and "/etc" gives "../etc", both refused. Whole components are compared, so
  // "/database" does not count as inside "/data".
  const fs::path rel = resolved.lexically_relative(base);
  const bool inside = !name.empty() && name != "." && name != ".." && !rel.empty() && rel != "." &&
                      *rel.begin() != "..";
  if (!inside) {
    throw Error(fmt::format("refusing to remove {}: not inside {}", target.string(), root.string()));
  }
  std::uintmax_t n = fs::remove_all(resolved, ec);
  if (ec) throw io_error(ec);
  return n;
}

bool process_is_gone(long pid) {
  // Zero and negative numbers address process groups in kill, so they are never passed on and are
  // reported as not gone.
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only checks the target. Just ESRCH means gone; a refusal for
  // lack of permission proves the process exists.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Does nothing where the C library is not glibc.
void give_back_memory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

}  // namespace quillfen::os
