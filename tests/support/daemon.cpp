/*
 * Runs the program as a child process with its output in files, either as a Daemon that lives as
 * long as its object or as one time-limited run through run_quillfen. Both go through
 * spawn_quillfen, which sets up the standard streams and points unset peer addresses at a closed
 * loopback URL. Daemon first prepares the data directory and pins an engine where none is named.
 * The end of a child is found by polling waitpid, and an exit by signal is reported as 128 plus
 * the signal number.
 */
#include "support/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/os.h"
#include "support/speech.h"
#include "support/temp_dir.h"

namespace quillfen::test {

namespace {

// A null-terminated array of pointers into `words`, which must outlive it.
std::vector<char*> c_array(std::vector<std::string>& words) {
  // The pointers go straight to the strings' own buffers, so a later change to `words` can leave
  // them dangling; callers finish adding entries before the call.
  std::vector<char*> out;
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

// Beside the data directory, one pair per daemon started.
std::filesystem::path output_file(const std::filesystem::path& data_dir, const char* kind) {
  static std::atomic<int> started{0};
  static thread_local int n = 0;
  // Only the "out" name takes a new number; "err" reuses the last one taken on this thread. The
  // pair therefore matches only when "out" is asked for first.
  if (kind[0] == 'o') n = ++started;
  return data_dir.parent_path() / fmt::format("daemon-{}-{}.txt", n, kind);
}

// The '=' must follow the name directly, so "AB=1" does not count as naming "A". The size test
// keeps the index in range.
bool names(const std::vector<std::string>& env, std::string_view variable) {
  return std::any_of(env.begin(), env.end(), [&](const std::string& e) {
    return e.size() > variable.size() && e.starts_with(variable) && e[variable.size()] == '=';
  });
}

}  // namespace

std::vector<std::string> loopback_peers_env(std::vector<std::string> env) {
  for (const char* variable : {"ZADODIZEV_CATALOG_URL", "ZADODIZEV_HF_ENDPOINT"}) {
    if (!names(env, variable)) env.push_back(fmt::format("{}={}", variable, kClosedLoopbackUrl));
  }
  return env;
}

void point_account_at_loopback(const std::filesystem::path& data_dir) {
  const auto file = data_dir / "settings.json";
  nlohmann::json settings = nlohmann::json::object();
  if (std::filesystem::exists(file)) {
    try {
      settings = nlohmann::json::parse(read_file(file));
    } catch (const std::exception&) {
      return;  // a test of a broken file keeps it as it wrote it
    }
    // An api_base set by the test stays, and so does a file whose top level is not an object.
    if (!settings.is_object() || settings.contains("api_base")) return;
  }
  settings["api_base"] = kClosedLoopbackUrl;
  write_file(file, settings.dump(2));
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A missing or unparsable settings file counts as naming no engine.
bool settings_name_backend(const std::filesystem::path& data_dir) {
  try {
    const auto settings = nlohmann::json::parse(read_file(data_dir / "settings.json"));
    return settings.is_object() && (settings.contains("backend") || settings.contains("engine"));
  } catch (const std::exception&) {
    return false;
  }
}

// Gives the child's pid, or -1 when the spawn fails. The caller keeps `out_fd` and must close its
// own copy, and must also reap the child.
pid_t spawn_quillfen(const std::vector<std::string>& args, std::vector<std::string> env, int out_fd,
                     const std::filesystem::path& err_file, const posix_spawnattr_t* attr,
                     std::initializer_list<int> close_in_child, const std::filesystem::path& program) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // File actions run in the order they were added, so output is already on descriptor 1 when the
  // `close_in_child` list is worked through.
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  for (int fd : close_in_child) posix_spawn_file_actions_addclose(&fa, fd);
  // Through the helper that ties the program's life to this process, so
  // that a test killed half-way (a time-out, Ctrl-C) leaves no daemon
  // working in its folders. The spawning thread must outlive the program:
  // the tie is to it.
  std::vector<std::string> argv_s{QUILLFEN_DIE_WITH_PARENT, std::to_string(::getpid()), program.string(),
                                  program.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  auto argv = c_array(argv_s);
  env = loopback_peers_env(std::move(env));
  auto envp = c_array(env);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, QUILLFEN_DIE_WITH_PARENT, &fa, attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// The default goes in front of the caller's arguments: {"x"} becomes {"--backend", "whisper-cli",
// "x"}. Both spellings, "--backend y" and "--backend=y", leave the list as it was.
std::vector<std::string> pinned_engine_args(const std::vector<std::string>& args) {
  const bool named = std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a == "--backend" || a.starts_with("--backend=");
  });
  if (named) return args;
  std::vector<std::string> out = {"--backend", "whisper-cli"};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::vector<std::string> pinned_engine_env(std::vector<std::string> env) {
  const bool named = std::any_of(env.begin(), env.end(),
                                 [](const std::string& e) { return e.starts_with("ZADODIZEV_WHISPER_CLI="); });
  if (!named) env.push_back("ZADODIZEV_WHISPER_CLI=" + whisper_cli().string());
  return env;
}

// A zombie counts as not running, although its pid still exists until it is reaped.
bool not_running(long pid) {
  if (os::process_is_gone(pid)) return true;
  auto stat = os::read_file_if_readable(fmt::format("/proc/{}/stat", pid));
  if (!stat) return true;
  // The command name stands in parentheses and may itself contain one, so the search is for the
  // last. In "42 (a) b) Z 1" the state is two characters after it.
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// If the output file cannot be opened or the spawn fails, the result comes back as
// default-constructed.
Finished run_quillfen(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const std::filesystem::path& scratch, std::chrono::seconds limit,
                      const std::function<void(pid_t)>& started) {
  static std::atomic<int> runs{0};
  // The number keeps the files of several runs in one scratch directory apart.
  const int n = ++runs;
  const auto out_file = scratch / fmt::format("run-{}-out.txt", n);
  const auto err_file = scratch / fmt::format("run-{}-err.txt", n);
  Finished f;
  int fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return f;
  const pid_t pid = spawn_quillfen(args, env, fd, err_file, nullptr);
  close(fd);
  if (pid < 0) return f;
  // Called before the deadline is set, so time spent in the callback does not count against
  // `limit`.
  if (started) started(pid);
  const auto end = std::chrono::steady_clock::now() + limit;
  int st = 0;
  bool done = false;
  // waitpid comes first in the condition, so even a zero limit checks the child once.
  while (!(done = waitpid(pid, &st, WNOHANG) == pid) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!done) {
    kill(pid, SIGKILL);
    // Blocks until the killed child is reaped, so no zombie remains; the status keeps its initial
    // value to mark the time-out.
    waitpid(pid, &st, 0);
  } else {
    // A child ended by SIGKILL (9) gives 137.
    f.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  f.out = read_file(out_file);
  f.err = read_file(err_file);
  return f;
}

Daemon::Daemon(const std::vector<std::string>& args, const std::filesystem::path& data_dir,
               std::vector<std::string> env, const std::filesystem::path& program)
    : out_(output_file(data_dir, "out")), err_(output_file(data_dir, "err")) {
  std::filesystem::create_directories(data_dir);
  // Written only when absent, so a test can put its own update settings in place beforehand.
  if (!std::filesystem::exists(data_dir / "update-settings.json"))
    write_file(data_dir / "update-settings.json", R"({"autoCheck":false})");
  point_account_at_loopback(data_dir);
  // Built in place: g++ 12 at -O3 misreads a long literal pushed as a
  // temporary string as a read past its inline buffer (-Wstringop-overread).
  env.emplace_back("ZADODIZEV_DATA_DIR=" + data_dir.string());
  env.emplace_back("ZADODIZEV_WORK_DIR=" + (data_dir / "work").string());
  env.emplace_back("NO_COLOR=1");
  env.emplace_back("PATH=/usr/bin:/bin");
  // An account-mode daemon would otherwise start its own watch passes
  // against the stand-in; tests of the watcher switch it on themselves.
  env.emplace_back("ZADODIZEV_WATCH=0");
  int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // A daemon whose settings.json pins its engine gets no --backend, which
  // would decide the engine and refuse every change of it.
  const auto pinned = settings_name_backend(data_dir) ? args : pinned_engine_args(args);
  pid_ = spawn_quillfen(pinned, pinned_engine_env(std::move(env)), fd, err_, nullptr, {}, program);
  close(fd);
}

Daemon::~Daemon() {
  // A set status means the child was already reaped and its pid may belong to another process, so
  // it must not be signalled.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool Daemon::wait_for_output(const std::string& needle) {
  // 3000 rounds of 10 ms make a limit of about 30 seconds, plus the time taken by the reads.
  for (int i = 0; i < 3000; ++i) {
    if (out().find(needle) != std::string::npos) return true;
    // Reads again after the exit, to catch text written between the first read and the end of the
    // process.
    if (exited()) return out().find(needle) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The status is stored because a child can be reaped only once; later calls answer from the stored
// value.
bool Daemon::exited() {
  if (status_) return true;
  int st = 0;
  if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_.has_value();
}

// Returns -1 if the limit passes first. The daemon is then still running and can be waited for
// again.
int Daemon::wait(std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!exited() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return status_.value_or(-1);
}

void Daemon::signal(int sig) { kill(pid_, sig); }
// The file is read anew on each call, so it shows what has been written so far, also while the
// daemon runs.
std::string Daemon::out() const { return read_file(out_); }
std::string Daemon::err() const { return read_file(err_); }

}  // namespace quillfen::test
