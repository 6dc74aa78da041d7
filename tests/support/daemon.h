// The built `quillfen` binary started in the background, the way the served
// tests run it: standard input from /dev/null, standard output and error in
// files beside the data directory.
//
// Every daemon started here pins its engine: unless the arguments name a
// `--backend` or its settings.json names a backend, it runs with
// `--backend whisper-cli` (the test program). The option decides the engine,
// so such a daemon refuses every change of it; a test that changes the
// engine writes "backend": "whisper-cli" into settings.json instead. The default engine
// would fetch its model files (about 670 MB) from the public hub the first
// time a job needed them; no test may reach that hub.
//
// Every daemon started here also finds update-settings.json {"autoCheck":
// false} in its data directory unless the test wrote its own, so that no
// daemon asks a release service on its own, and runs with ZADODIZEV_WATCH=0
// unless the test's environment names the variable, so that an account-mode
// daemon runs no watch pass of its own.
//
// Every program started here dies with the test process, even when that is
// killed (SIGKILL at its parent's death, asked for before the exec), and
// what the daemon starts dies with the daemon as in production. The update
// watchdog lives in a session of its own by design and outlives a killed
// test; the next run's TempDir ends it with the folder it works in.
//
// No daemon started here addresses anything outside loopback: its
// settings.json names an account base (api_base) unless the test's own
// file names one (a closed loopback port: kClosedLoopbackUrl), and every
// run of the binary gets the model catalog and the model hub at that port
// unless its environment names them.
#pragma once
#include <sys/types.h>
#include <spawn.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace quillfen::test {

// Nothing listens there: a request is refused at once.
inline constexpr const char* kClosedLoopbackUrl = "http://127.0.0.1:9";

// `env` with ZADODIZEV_CATALOG_URL and ZADODIZEV_HF_ENDPOINT at
// kClosedLoopbackUrl unless it names them.
std::vector<std::string> loopback_peers_env(std::vector<std::string> env);

// Adds "api_base": kClosedLoopbackUrl to the data directory's settings.json
// (made when missing, 0600) unless it names one or cannot be read as an
// object.
void point_account_at_loopback(const std::filesystem::path& data_dir);

// Starts the binary with `args` and the environment `env` (with the loopback
// peers of loopback_peers_env added): standard
// input from /dev/null, standard output on `out_fd`, standard error into
// `err_file`, and `close_in_child` closed once those are in place. Returns
// the child's pid, or -1 when it did not start.
pid_t spawn_quillfen(const std::vector<std::string>& args, std::vector<std::string> env, int out_fd,
                     const std::filesystem::path& err_file, const posix_spawnattr_t* attr,
                     std::initializer_list<int> close_in_child = {},
                     const std::filesystem::path& program = QUILLFEN_BINARY);

// Whether the data directory's settings.json names a backend.
bool settings_name_backend(const std::filesystem::path& data_dir);

// `args` with the engine pinned as above, and `env` ("NAME=value" entries)
// with the test program as whisper-cli unless it names one.
std::vector<std::string> pinned_engine_args(const std::vector<std::string>& args);
std::vector<std::string> pinned_engine_env(std::vector<std::string> env);

// Gone, or a zombie nobody has reaped yet (which runs nothing).
bool not_running(long pid);

// How a run of the binary ended.
struct Finished {
  int status = -1;  // the exit code, 128 + N for signal N, -1 when it did not end in time
  std::string out, err;
};

// Runs the binary with `args` and exactly `env` to its end (standard input
// from /dev/null), within `limit`; one still running then is killed.
// `started`, when given, sees its pid once it runs (to signal it).
Finished run_quillfen(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const std::filesystem::path& scratch, std::chrono::seconds limit = std::chrono::seconds(120),
                      const std::function<void(pid_t)>& started = {});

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
