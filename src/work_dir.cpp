#include "work_dir.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "config.h"
#include "platform/error.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/os.h"
#include "platform/text_utf8.h"

namespace quillfen::config {
namespace {

namespace fs = std::filesystem;

std::atomic<std::uint64_t> g_probe_counter{0};
std::atomic<std::uint64_t> g_retire_counter{0};

// The components of a path as compared: "." and the empty component a
// trailing separator leaves are dropped; ".." and links stay as written.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p) {
    if (!c.empty() && c != ".") out.push_back(c);
  }
  return out;
}

bool exists_following(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Present in any form, a dangling link included.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::string display(const fs::path& p) { return utf8::lossy(p.native()); }

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return ec ? fs::absolute(p).lexically_normal() : r;
}

// One folder on its way to the new work directory.
struct Moved {
  std::string name;
  fs::path source;
  fs::path destination;
  bool renamed = false;          // false: copied, the source is still in place
  std::optional<fs::path> retired;  // the source's hidden name once set aside
};

// Puts everything moved so far back under the old work directory. Failures
// are logged: the caller is already failing and reports its own error.
void move_back(std::vector<Moved>& moved) {
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    std::error_code ec;
    if (it->retired) {
      fs::rename(*it->retired, it->source, ec);
      if (ec) {
        log::write(log::Level::Error, kLogTarget, "could not restore old work data",
                   {{"from", display(*it->retired)}, {"to", display(it->source)}, {"err", ec.message()}});
        continue;
      }
      it->retired.reset();
    }
    if (it->renamed) {
      fs::rename(it->destination, it->source, ec);
      if (ec) {
        log::write(log::Level::Error, kLogTarget, "could not move work data back",
                   {{"from", display(it->destination)}, {"to", display(it->source)}, {"err", ec.message()}});
      }
    } else {
      fs::remove_all(it->destination, ec);
      if (ec) {
        log::write(log::Level::Warn, kLogTarget, "could not remove a copy of work data",
                   {{"path", display(it->destination)}, {"err", ec.message()}});
      }
    }
  }
}

// Removes a partial copy this move made itself.
void remove_partial_copy(const fs::path& destination) {
  std::error_code ec;
  fs::remove_all(destination, ec);
  if (ec) {
    log::write(log::Level::Warn, kLogTarget, "could not remove a partial copy of work data",
               {{"path", display(destination)}, {"err", ec.message()}});
  }
}

std::optional<std::uint64_t> free_bytes_on(const fs::path& dir) {
  const auto table = os::read_file_if_readable("/proc/self/mountinfo");
  if (!table) return std::nullopt;
  auto mounts = parse_mountinfo(*table);
  auto best = best_mount(resolved(dir), mounts);
  // Inside a chroot or some containers the table leaves out the mount that
  // holds the folder; the folder itself still tells its file system's space.
  const fs::path probe = best ? mounts[*best].mount_point : dir;
  struct statvfs st {};
  if (::statvfs(probe.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

std::string decode_mount_escapes(std::string_view s) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out += static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

}  // namespace

std::string next_probe_file_name() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (nanos < 0) nanos = 0;
  return fmt::format(".quillfen-write-check-{}-{}-{}", ::getpid(), nanos, g_probe_counter.fetch_add(1));
}

void check_dir_writable(const fs::path& dir) {
  {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      Error e = os::io_error(ec);
      e.push_context(fmt::format("creating work directory {}", display(dir)));
      throw e;
    }
  }
  const fs::path probe = dir / next_probe_file_name();
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    throw os_error(fmt::format("work directory is not writable: {}", display(dir)), err);
  }
  int write_err = 0;
  const char data[] = {'o', 'k'};
  size_t off = 0;
  while (off < sizeof data) {
    ssize_t n = ::write(fd, data + off, sizeof data - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      write_err = errno;
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && write_err == 0) write_err = errno;
  int delete_err = ::unlink(probe.c_str()) == 0 ? 0 : errno;
  if (write_err != 0) throw os::io_error(write_err);
  if (delete_err != 0) throw os::io_error(delete_err);
}

void move_work_dir(const fs::path& old_dir, const fs::path& new_dir) {
  check_dir_writable(new_dir);

  // Every folder that will move is checked before the first one does.
  std::vector<Moved> pending;
  for (std::string_view name_v : kMovedWorkFolders) {
    Moved m;
    m.name = std::string(name_v);
    m.source = old_dir / m.name;
    m.destination = new_dir / m.name;
    if (!exists_following(m.source) || same_path(m.source, m.destination)) continue;
    if (exists_no_follow(m.destination)) {
      throw Error(fmt::format("cannot move existing {} data: destination already exists at {}", m.name,
                              display(m.destination)));
    }
    // A destination inside its own source would copy itself without end.
    if (path_starts_with(resolved(m.destination), resolved(m.source))) {
      throw Error(fmt::format("cannot move existing {} data into itself at {}", m.name, display(m.destination)));
    }
    pending.push_back(std::move(m));
  }

  std::vector<Moved> moved;
  for (Moved& m : pending) {
    std::error_code ec;
    fs::rename(m.source, m.destination, ec);
    if (!ec) {
      m.renamed = true;
      moved.push_back(std::move(m));
      continue;
    }
    try {
      copy_tree(m.source, m.destination);
    } catch (Error& e) {
      remove_partial_copy(m.destination);
      move_back(moved);
      e.push_context(fmt::format("copying {} to {}", display(m.source), display(m.destination)));
      throw;
    }
    if (!verify_copy(m.source, m.destination)) {
      remove_partial_copy(m.destination);
      move_back(moved);
      throw Error(fmt::format("copy verification failed for {}; original data was kept", display(m.source)));
    }
    moved.push_back(std::move(m));
  }

  // Every folder has arrived. The old copies are first set aside under
  // hidden names in the same folder (a rename, which either happens or not),
  // so a failure here can still put everything back; only then are they
  // deleted.
  for (auto& m : moved) {
    if (m.renamed) continue;
    fs::path retired =
        m.source.parent_path() /
        fmt::format(".{}.quillfen-moved-{}-{}", m.name, ::getpid(), g_retire_counter.fetch_add(1));
    std::error_code ec;
    fs::rename(m.source, retired, ec);
    if (ec) {
      move_back(moved);
      Error e = os::io_error(ec);
      e.push_context(fmt::format("removing old data at {}", display(m.source)));
      throw e;
    }
    m.retired = retired;
  }
  for (auto& m : moved) {
    if (!m.retired) continue;
    std::error_code ec;
    fs::remove_all(*m.retired, ec);
    if (ec) {
      // The move itself is complete; what is left is a duplicate nobody reads.
      log::write(log::Level::Warn, kLogTarget, "moved the work data but could not remove the old copy",
                 {{"old", display(*m.retired)}, {"err", ec.message()}});
    }
  }
}

WorkDirStatus work_dir_status(const fs::path& dir) {
  WorkDirStatus status;
  status.path = display(dir);
  fs::path target = dir;
  if (!exists_following(target)) {
    fs::path p = fs::absolute(dir).lexically_normal();
    while (!exists_following(p) && p.has_relative_path()) p = p.parent_path();
    target = p;
  }
  try {
    check_dir_writable(target);
  } catch (const Error& e) {
    // The whole chain: the context line alone says "not writable" for a
    // folder that is writable when the process is out of descriptors (or
    // the disk is full); the system's error beneath it says which.
    status.available = false;
    status.reason = e.what();
    return status;
  }
  status.available = true;
  status.free_bytes = free_bytes_on(target);
  return status;
}

std::string work_dir_status_json(const WorkDirStatus& s) { return json::write(s); }

std::vector<Mount> parse_mountinfo(std::string_view text) {
  std::vector<Mount> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;

    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && line[i] == ' ') ++i;
      size_t j = i;
      while (j < line.size() && line[j] != ' ') ++j;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    // id parent major:minor root mount-point options [optional...] - type source super-options
    if (fields.size() < 7) continue;
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 1 >= fields.size()) continue;
    std::string mount_point = decode_mount_escapes(fields[4]);
    if (mount_point.empty() || mount_point[0] != '/') continue;
    out.push_back(Mount{fs::path(mount_point), std::string(fields[dash + 1])});
  }
  return out;
}

std::optional<size_t> best_mount(const fs::path& dir, const std::vector<Mount>& mounts) {
  std::optional<size_t> best;
  size_t best_len = 0;
  for (size_t i = 0; i < mounts.size(); ++i) {
    if (!path_starts_with(dir, mounts[i].mount_point)) continue;
    size_t len = mounts[i].mount_point.native().size();
    if (!best || len >= best_len) {
      best = i;
      best_len = len;
    }
  }
  return best;
}

bool path_starts_with(const fs::path& path, const fs::path& prefix) {
  auto p = components(path);
  auto q = components(prefix);
  if (q.size() > p.size()) return false;
  return std::equal(q.begin(), q.end(), p.begin());
}

bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

}  // namespace quillfen::config
