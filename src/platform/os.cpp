#include "platform/os.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace quillfen::os {

namespace fs = std::filesystem;

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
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
    if (end - p < len) return false;
    for (int i = 1; i < len; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    p += len;
  }
  return true;
}

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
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
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  while (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == ERANGE) buf.resize(buf.size() * 2);
  if (!result || !result->pw_dir || !*result->pw_dir) return std::nullopt;
  return std::string(result->pw_dir);
}

}  // namespace

UserFolders user_folders() {
  auto home = env_var("HOME");
  if (!home || home->empty()) home = home_from_passwd();
  return user_folders_from(home, env_var("XDG_DATA_HOME"));
}

std::optional<std::string> os_version() {
  struct utsname u {};
  if (uname(&u) != 0 || u.release[0] == '\0') return std::nullopt;
  return std::string(u.release);
}

Error io_error(const std::error_code& ec) {
  return Error(fmt::format("{} (os error {})", ec.message(), ec.value()));
}

Error io_error(int err) { return io_error(std::error_code(err, std::generic_category())); }

namespace {

[[noreturn]] void throw_errno(int err) { throw io_error(err); }

// Writers of one path must not share its temporary file; a few stripes keep
// writers of different files from waiting on each other's fsync.
std::mutex& path_lock(const fs::path& path) {
  static std::array<std::mutex, 16> stripes;
  return stripes[std::hash<std::string>{}(path.lexically_normal().string()) % stripes.size()];
}

void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // Best effort: the rename itself has happened; a folder that cannot be
  // synced only weakens durability across a power cut.
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw_errno(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

void write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
  std::lock_guard lock(path_lock(path));
  fs::path tmp = path;
  tmp += ".tmp";
  const mode_t m = static_cast<mode_t>(mode & 07777);

  // A temporary file left by a crash (or a link planted at its name) is
  // removed, and the new one must be created afresh: the write can then
  // never land in another file, and the mode holds from the first byte.
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, m & 0777);
  if (fd < 0) throw_errno(errno);
  auto fail = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw_errno(err);
  };
  // The umask may have narrowed the mode; set exactly what was asked.
  if (::fchmod(fd, m) != 0) fail(errno);
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) fail(errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail(errno);
  sync_folder(path.parent_path());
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

}  // namespace quillfen::os
