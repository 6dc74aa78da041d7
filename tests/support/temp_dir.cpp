#include "support/temp_dir.h"

#include "platform/os.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

namespace quillfen::test {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "quillfen-test-";

// The start time of process `pid` in clock ticks since boot (field 22 of
// its stat line), or nullopt when there is no such process.
std::optional<std::string> start_time_of(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!f || !std::getline(f, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  // After the name come the state (field 3) and so on: field 22 is the
  // 20th of the rest.
  for (int i = 3; i <= 22 && rest >> field; ++i) {
    if (i == 22) return field;
  }
  return std::nullopt;
}

// "<pid>.<start time>": a pid is reused, the pair is not.
std::string owner_tag() {
  static const std::string tag = [] {
    const long pid = static_cast<long>(::getpid());
    return std::to_string(pid) + "." + start_time_of(pid).value_or("0");
  }();
  return tag;
}

// Whether the folder name `name` is one of ours whose owning test process
// has ended (a name of another shape is never touched).
bool owner_gone(std::string_view name) {
  if (!name.starts_with(kPrefix)) return false;
  name.remove_prefix(kPrefix.size());
  const auto dot = name.find('.');
  const auto dash = name.find('-');
  if (dot == std::string_view::npos || dash == std::string_view::npos || dot > dash) return false;
  long pid = 0;
  const auto pid_text = name.substr(0, dot);
  if (std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid).ec != std::errc() || pid <= 0)
    return false;
  const auto start = name.substr(dot + 1, dash - dot - 1);
  const auto now = start_time_of(pid);
  return !now || *now != start;
}

std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Ends what a killed test run left working inside `folder`: a program
// started from it, or one told a path inside it (a daemon's data folder, a
// watchdog's install folder). Only this user's processes can be read and
// signalled here.
void end_processes_inside(const fs::path& folder) {
  const std::string inside = folder.string() + "/";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    long pid = 0;
    const std::string name = e.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc() || pid <= 1) continue;
    if (pid == static_cast<long>(::getpid())) continue;
    std::error_code link_ec;
    const std::string exe = fs::read_symlink(e.path() / "exe", link_ec).string();
    const std::string cmdline = read_all(e.path() / "cmdline");
    if (link_ec) continue;
    // A program of ours or the browser the page tests drive; an owner's
    // shell that merely names the folder is left alone.
    const std::string program = fs::path(exe).filename().string();
    bool ours = exe.starts_with(inside);
    const bool known = program.starts_with("quillfen") || program.find("chrom") != std::string::npos;
    for (std::size_t at = 0; known && !ours && at < cmdline.size();) {
      const std::size_t end = std::min(cmdline.find('\0', at), cmdline.size());
      const std::string_view arg(cmdline.data() + at, end - at);
      ours = arg.find(inside) != std::string_view::npos || arg == folder.string();
      at = end + 1;
    }
    if (ours) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

// Once per folder and test process: the folders of test processes that
// ended without removing them (killed by a time-out, a harness or Ctrl-C),
// with whatever they left running inside.
void sweep_stale_folders(const fs::path& base) {
  static std::mutex m;
  static std::set<fs::path> swept;  // guarded by m
  std::lock_guard l(m);
  if (!swept.insert(base).second) return;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(base, ec)) {
    if (!owner_gone(e.path().filename().string())) continue;
    end_processes_inside(e.path());
    std::error_code rm;
    fs::remove_all(e.path(), rm);
  }
}

}  // namespace

TempDir::TempDir(const std::filesystem::path& base) {
  sweep_stale_folders(base);
  // Named after the owning process, so that the next run can tell a folder
  // whose owner is gone.
  std::string tmpl = (base / (std::string(kPrefix) + owner_tag() + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed under " + base.string());
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only or immutable entries; best effort.
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
  for (auto& [k, v] : vars) set(k, v);
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  // Samplers left running by an earlier step may be starting children now.
  std::lock_guard lock(os::environment_lock());
  if (!saved_.count(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  std::lock_guard lock(os::environment_lock());
  for (auto& [k, v] : saved_) {
    if (v) {
      setenv(k.c_str(), v->c_str(), 1);
    } else {
      unsetenv(k.c_str());
    }
  }
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + p.string());
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& content) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + p.string());
  f << content;
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

}  // namespace quillfen::test
