// What the tests read of a process's threads from /proc: their nice values
// and their number.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

namespace quillfen::test {

// The nice values of the threads of `pid` (field 19 of each stat line).
inline std::set<int> thread_nice_values(pid_t pid) {
  std::set<int> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int n = 3; fields >> field; ++n) {
      if (n == 19) out.insert(std::stoi(field));
    }
  }
  return out;
}

inline std::size_t thread_count(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

}  // namespace quillfen::test
