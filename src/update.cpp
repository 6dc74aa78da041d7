// The update view.
#include "update.h"

#include <system_error>

namespace quillfen::update {

namespace {

std::optional<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

}  // namespace

UpdateStatus status(const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& executable) {
  (void)data_dir;  // update-state.json lives here once updates are checked
  UpdateStatus out;
  if (executable) {
    auto previous = *executable;
    previous.replace_extension("previous");
    std::error_code ec;
    const auto st = std::filesystem::status(previous, ec);  // follows links
    out.rollback_available = !ec && std::filesystem::exists(st);
  }
  return out;
}

UpdateStatus status(const std::filesystem::path& data_dir) { return status(data_dir, running_executable()); }

std::string serialize_status(const UpdateStatus& status) { return json::write(status); }

}  // namespace quillfen::update
