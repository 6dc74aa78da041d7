/*
 * Decides whether a daemon is running by testing the lock on its file, so an address left in the
 * file by a stopped daemon is not used.
 */
#include "main_client.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "config.h"
#include "platform/os.h"

namespace quillfen::main {

bool serve_lock_held(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kServeLockName;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Another holder's exclusive lock makes the shared request fail with EWOULDBLOCK; other errors
  // count as not held. A lock gained here ends with the close.
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

std::optional<ServeLockInfo> live_serve_lock(const std::filesystem::path& data_dir) {
  if (!serve_lock_held(data_dir)) return std::nullopt;
  return read_serve_lock(data_dir);
}

std::string daemon_listen(const std::string& listen, bool given, const std::filesystem::path& data_dir) {
  if (given) return listen;
  if (auto info = live_serve_lock(data_dir)) return info->listen;
  return listen;
}

std::filesystem::path client_data_dir() {
  if (auto v = os::env_var("ZADODIZEV_DATA_DIR"); v && !v->empty()) return std::filesystem::path(*v);
  return config::data_dir_layout(os::user_folders()).data_dir;
}

}  // namespace quillfen::main
