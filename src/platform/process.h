// Child processes with piped standard output and error.
//
// Reader threads drain both pipes while the child runs, so a chatty child
// never blocks on a full pipe. The caller's stop flag is polled every
// 100 ms; when it is raised the child is killed and the run reports it.
//
// Every child dies with the daemon, however it ends (kill -9 included): the
// kernel sends it SIGKILL when the thread that started it goes away. A
// Child must therefore be started on the thread that waits for it (or on one
// that outlives it), which is how every caller uses it.
#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillfen::process {

// Per-job stop flag shared by everything the job runs.
using StopFlag = std::shared_ptr<std::atomic<bool>>;
inline StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

struct Options {
  std::filesystem::path program;          // a path, or a bare name looked up on PATH
  std::vector<std::string> args;          // without argv[0]
  std::map<std::string, std::string> env; // added to (or replacing in) the inherited environment
  std::optional<std::filesystem::path> cwd;
  std::optional<std::string> stdin_data;  // written then closed; /dev/null when unset
  StopFlag stop;                          // optional
  std::optional<std::chrono::milliseconds> timeout;
  // Called from the reader threads with each complete line (no line end).
  std::function<void(const std::string&)> on_stdout_line;
  std::function<void(const std::string&)> on_stderr_line;
  // The child writes to the daemon's own standard output and error instead
  // of pipes; nothing is captured and the line callbacks are not called.
  bool inherit_output = false;
  // The child's standard error goes to /dev/null: not captured, no reader,
  // no error line callback.
  bool discard_stderr = false;
};

struct Result {
  std::optional<int> exit_code;  // set when the child exited
  std::optional<int> signal;     // set when a signal ended it
  bool stopped = false;          // killed because the stop flag was raised
  bool timed_out = false;        // killed because the time-out passed
  std::string out;
  std::string err;
  bool success() const { return exit_code && *exit_code == 0; }
};

// How a child ended: its exit code, or the signal that killed it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  // The exit code, or 128 + N for a child ended by signal N (the shell's
  // convention).
  int code_or_signal() const { return code ? *code : 128 + signal.value_or(0); }
  bool operator==(const ExitStatus&) const = default;
};

// "exit status: N" or "signal: N".
std::string status_text(const ExitStatus& status);

// A started child. Reader threads drain its pipes from the start (see
// Options); out() and err() are complete once the child was reaped and the
// readers joined (wait() or the first try_wait() that sees the end does
// both). Destroying a Child that still runs kills and reaps it, so no
// zombie outlives its handle. Used by one thread at a time.
class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();

  int pid() const { return pid_; }
  // The status when the child has ended (reaping it), nullopt while it runs.
  // Throws the operating-system error of the wait.
  std::optional<ExitStatus> try_wait();
  // Like try_wait, but blocks up to `timeout` for the child to end; returns
  // as soon as it does.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  // Blocks until the child ends.
  ExitStatus wait();
  // Sends SIGKILL to the child and its process group; a child already gone
  // is no error.
  void kill();

  const std::string& out() const;
  const std::string& err() const;

  // How the standard-output reader ended, once the child was reaped: read
  // to the end of the pipe, or stopped by a read error (its errno), or
  // ended abnormally (an exception inside it, such as running out of
  // memory; what it read so far is kept).
  struct ReaderEnd {
    int read_errno = 0;
    bool aborted = false;
  };
  ReaderEnd out_reader_end() const;

  struct State;

 private:
  friend Child spawn(const Options& opts);
  explicit Child(int pid, int pidfd, std::unique_ptr<State> state);
  std::optional<ExitStatus> reaped(int status);
  int pid_ = -1;
  int pidfd_ = -1;
  std::optional<ExitStatus> status_;
  std::unique_ptr<State> state_;
};

// Starts the child and returns at once. `stop` and `timeout` of the options
// are not watched here (run() and compute::wait_child do that). Throws
// Error when it cannot start ("starting {program}: No such file or
// directory"), and when a reader thread cannot start (the child is then
// killed and reaped).
Child spawn(const Options& opts);

// Starts and waits for the child. Throws Error when it cannot start
// ("starting {program}: No such file or directory").
Result run(const Options& opts);

// Starts `program` with `args` (without argv[0]) fully apart from this
// process: a double fork with a new session, standard streams on /dev/null,
// no descriptor of ours inherited, the signal mask cleared, and not killed
// when we end. Nobody waits for it. Throws "{program}: {system error}"
// when the fork or the exec fails.
void spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// The arguments this process was started with, argv[0] included, as read
// from /proc/self/cmdline when the process started.
const std::vector<std::string>& start_arguments();

// Replaces this process's image with `program` run with `argv` (argv[0]
// included) and the current environment, keeping its pid; every
// descriptor above 2 is closed by the exec; the signal mask is kept.
// When the exec fails, the process exits with code 1.
[[noreturn]] void exec_in_place(const std::filesystem::path& program, const std::vector<std::string>& argv);

// The first match of `name` on PATH, or the path itself when it has a slash.
std::optional<std::filesystem::path> find_program(const std::string& name);

}  // namespace quillfen::process
