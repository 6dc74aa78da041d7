// What the tests read of a process's threads from /proc (their nice values
// and their number), and what a test may do with its own nice value.
#pragma once
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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

// Whether this process may lower a nice value to `nice`: with
// CAP_SYS_NICE, or where RLIMIT_NICE allows that value. Root without the
// capability may not. Tried in a child that first goes to 19, so that the
// answer says whether lowering is allowed and nothing here changes.
inline bool may_lower_nice_to(int nice) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const bool taken = ::setpriority(PRIO_PROCESS, 0, 19) == 0 && ::setpriority(PRIO_PROCESS, 0, nice) == 0;
    ::_exit(taken ? 0 : 1);
  }
  if (pid < 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The calling thread at `nice` while it lives, where this process may take
// that value, and back at the value it found when it goes (going up is
// always allowed). A test that runs under `nice -n 19` with the privilege
// then tests its case from 0 instead of skipping it. Threads and children
// started meanwhile from this thread inherit the value.
class ScopedThreadNice {
 public:
  explicit ScopedThreadNice(int nice) : before_(::getpriority(PRIO_PROCESS, 0)) {
    ::setpriority(PRIO_PROCESS, 0, nice);
  }
  ~ScopedThreadNice() { ::setpriority(PRIO_PROCESS, 0, before_); }
  ScopedThreadNice(const ScopedThreadNice&) = delete;
  ScopedThreadNice& operator=(const ScopedThreadNice&) = delete;

 private:
  int before_;
};

}  // namespace quillfen::test
