// The built `quillfen` binary started in the background, the way the served
// tests run it: standard input from /dev/null, standard output and error in
// files beside the data directory.
//
// Every daemon started here pins its engine: unless the arguments name a
// `--backend`, it runs whisper-cli with the test program. The default engine
// would fetch its model files (about 670 MB) from the public hub the first
// time a job needed them; no test may reach that hub.
//
// Every daemon started here also finds update-settings.json {"autoCheck":
// false} in its data directory unless the test wrote its own, so that no
// daemon asks a release service on its own, and runs with ZADODIZEV_WATCH=0
// unless the test's environment names the variable, so that an account-mode
// daemon runs no watch pass of its own.
#pragma once
#include <sys/types.h>
#include <spawn.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace quillfen::test {

// Starts the binary with `args` and exactly the environment `env`: standard
// input from /dev/null, standard output on `out_fd`, standard error into
// `err_file`, and `close_in_child` closed once those are in place. Returns
// the child's pid, or -1 when it did not start.
pid_t spawn_quillfen(const std::vector<std::string>& args, std::vector<std::string> env, int out_fd,
                     const std::filesystem::path& err_file, const posix_spawnattr_t* attr,
                     std::initializer_list<int> close_in_child = {},
                     const std::filesystem::path& program = QUILLFEN_BINARY);

// `args` with the engine pinned as above, and `env` ("NAME=value" entries)
// with the test program as whisper-cli unless it names one.
std::vector<std::string> pinned_engine_args(const std::vector<std::string>& args);
std::vector<std::string> pinned_engine_env(std::vector<std::string> env);

class Daemon {
 public:
  // `env` comes first, so its entries win over the data and work
  // directories, NO_COLOR and PATH set here. `program` is the built daemon
  // unless a test names another build of it.
  Daemon(const std::vector<std::string>& args, const std::filesystem::path& data_dir, std::vector<std::string> env = {},
         const std::filesystem::path& program = QUILLFEN_BINARY);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Waits (generously) until standard output holds `needle`.
  bool wait_for_output(const std::string& needle);
  bool exited();
  // The exit status, waiting up to `limit` for it; -1 when it did not end.
  int wait(std::chrono::seconds limit = std::chrono::seconds(30));
  void signal(int sig);
  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace quillfen::test
