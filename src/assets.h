// Files from assets/ and contract/, compiled into the binary.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quillfen::assets {

// Every embedded file keyed by its path relative to the source root,
// for example "assets/licenses.txt". Constant after start.
const std::map<std::string, std::string_view>& all();

// One embedded file, or nullopt when no such file was compiled in.
inline std::optional<std::string_view> find(const std::string& path) {
  auto& m = all();
  auto it = m.find(path);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

}  // namespace quillfen::assets
