// Child processes with piped standard output and error.
//
// Both pipes are drained while the child runs (by reader threads, or by
// run()'s own thread), so a chatty child never blocks on a full pipe. What is kept of each stream is the caller's
// choice: all of it (a caller that parses it), or a bounded tail (a caller
// that only needs the last words of a failing program). The caller's stop flag is polled every
// 100 ms; when it is raised the child is killed and the run reports it.
//
// Every child dies with the daemon, however it ends (kill -9 included): the
// kernel sends it SIGKILL when the thread that started it goes away. A
// Child must therefore be started on the thread that waits for it (or on one
// that outlives it), which is how every caller uses it. The one exception is
// a session child (spawn_session): a program meant to outlive its starter.
#pragma once
#include <atomic>
#include <cstddef>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace quillfen::process {

// Per-job stop flag shared by everything the job runs.
using StopFlag = std::shared_ptr<std::atomic<bool>>;
inline StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Keep every byte of a stream.
inline constexpr std::size_t kKeepAll = static_cast<std::size_t>(-1);

struct Options {
  std::filesystem::path program;          // a path, or a bare name looked up on PATH
  std::vector<std::string> args;          // without argv[0]
  std::map<std::string, std::string> env; // added to (or replacing in) the inherited environment
  std::optional<std::filesystem::path> cwd;
  std::optional<std::string> stdin_data;  // written then closed; /dev/null when unset
  StopFlag stop;                          // optional
  std::optional<std::chrono::milliseconds> timeout;
  // Called with each complete line (no line end): from spawn()'s reader
  // threads, or from run()'s own thread.
  std::function<void(const std::string&)> on_stdout_line;
  std::function<void(const std::string&)> on_stderr_line;
  // At most this many of the last bytes of each stream are kept in out()
  // and err() (everything by default); the pipes are read to their end
  // either way, and the line callbacks see every line.
  std::size_t keep_stdout = kKeepAll;
  std::size_t keep_stderr = kKeepAll;
  // A line of standard error (no line end) for which this answers true is
  // still given to on_stderr_line but left out of err(), and so out of
  // exit_error's cause and log_output's line: what a caller reads as
  // progress says nothing about why a program failed.
  std::function<bool(std::string_view)> unkept_stderr_line;
  // The child writes to the daemon's own standard output and error instead
  // of pipes; nothing is captured and the line callbacks are not called.
  // No child of the daemon uses it: its output would land in the log.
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
  // Bytes read but not kept (see Options::keep_stdout / keep_stderr).
  std::size_t out_dropped = 0;
  std::size_t err_dropped = 0;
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

// The last `max_lines` non-blank lines of a child's output as one line of
// text, joined by " | ": ill-formed bytes and control characters replaced;
// past `max_bytes`, its last `max_bytes` behind an ellipsis. `partial_start` says the text is a
// tail whose first line was cut, so that line is left out. Made for an
// error's cause or a log field, neither of which may span lines.
std::string last_lines(std::string_view text, std::size_t max_lines, std::size_t max_bytes = 2048,
                       bool partial_start = false);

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
  // Bytes read from each stream but not kept (see Options::keep_stdout).
  std::size_t out_dropped() const;
  std::size_t err_dropped() const;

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
  friend class SessionChild;
  friend Child start(const Options& opts, bool new_session, std::optional<int> output_fd, bool drain_here);
  friend Result run(const Options& opts);
  explicit Child(int pid, int pidfd, std::unique_ptr<State> state);
  // Forgets the child without killing or reaping it.
  void let_go();
  std::optional<ExitStatus> reaped(int status);
  // Puts the child, started at the child nice value `started_at`, in the
  // list of running children (set_running_children_nice).
  void list(int started_at);
  // A listed child leaves the list once it has ended, just before it is
  // reaped.
  void unlist();
  // Once the child has ended (waiting for it when `block`), and while it is
  // still unreaped: unlists it and, when it was killed, kills what is left
  // of its process group. False when it has not ended yet.
  bool settle_once_ended(bool block);
  int pid_ = -1;
  bool listed_ = false;  // in the list of running children
  int pidfd_ = -1;
  std::optional<ExitStatus> status_;
  bool released_ = false;  // let go: never killed or reaped here
  std::unique_ptr<State> state_;
};

// What a caller keeps of a child's stream when it reads none of it: the
// tail that names why the child failed.
inline constexpr std::size_t kKeptTail = 16 * 1024;

// The error of a child that ended unsuccessfully: `top` ("ffmpeg exited
// with exit status: 1"), caused by the last lines of its standard error when
// it wrote any. Call once the child was reaped.
Error exit_error(std::string top, const Child& child);

// The one log line (at debug, with `target`) that keeps what a child wrote:
// its program and the last lines of each stream. Nothing when it wrote
// nothing. A child's output reaches the log no other way.
void log_output(std::string_view target, std::string_view program, const Child& child);

// Starts the child and returns at once. `stop` and `timeout` of the options
// are not watched here (run() and compute::wait_child do that). Throws
// Error when it cannot start ("starting {program}: No such file or
// directory"), and when a reader thread cannot start (the child is then
// killed and reaped).
Child spawn(const Options& opts);

// Starts and waits for the child, serving its pipes on the calling thread
// (no thread is started). Throws Error when it cannot start ("starting
// {program}: No such file or directory").
Result run(const Options& opts);

// Starts `program` with `args` (without argv[0]) fully apart from this
// process: a double fork with a new session, standard streams on /dev/null,
// no descriptor of ours inherited, the signal mask cleared, and not killed
// when we end. Nobody waits for it. Throws "{program}: {system error}"
// when the fork or the exec fails.
void spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// The nice value every child started from now on (spawn, run, spawn_session)
// takes before its exec; nullopt, the default, leaves each at the nice of
// the thread that starts it. A value the child may not take (a lower one,
// without the privilege) leaves it at that thread's. Safe from any thread.
void set_child_nice(std::optional<int> nice);

// What set_running_children_nice reached.
struct RunningNice {
  std::size_t children = 0;  // children running when it was called
  std::size_t missed = 0;    // of them, those with a thread still at another value
  int error = 0;             // the first refusal's error number, or 0
};

// Gives `nice` to every child of spawn and run that has not been reaped yet
// (session children are not the daemon's work and keep theirs), on all of
// its threads and to every program in its process group. A child is only
// ever named by its pid while it is unreaped, so the pid, and the process
// group the child leads, can name no other process meanwhile. A child
// started during the call takes the value set_child_nice holds once it is
// listed. Raising a value always succeeds; lowering one needs the privilege.
RunningNice set_running_children_nice(int nice);

// The arguments this process was started with, argv[0] included, as read
// from /proc/self/cmdline when the process started.
const std::vector<std::string>& start_arguments();

// Replaces this process's image with `program` run with `argv` (argv[0]
// included) and the current environment, keeping its pid; every
// descriptor above 2 is closed by the exec; the signal mask is kept.
// When the exec fails, the process exits with code 1.
[[noreturn]] void exec_in_place(const std::filesystem::path& program, const std::vector<std::string>& argv);

// A program started to outlive this process (the daemon a launcher starts,
// a browser opener): its own session and process group, no parent-death
// signal, every signal at its default action and none blocked, standard
// input on /dev/null, standard output and error both on `output_fd` (or
// /dev/null), and no other descriptor of this process. Environment and
// current folder are inherited.
struct SessionOptions {
  std::filesystem::path program;  // a path, or a bare name looked up on PATH
  std::vector<std::string> args;  // without argv[0]
  std::optional<int> output_fd;   // the caller keeps its own descriptor
};

// The handle of a session child. It stays unreaped until kill_and_wait, so
// its pid (and process group) can never name another process meanwhile.
// Destroying a handle that was neither released nor reaped kills and reaps
// the child. Used by one thread at a time.
class SessionChild {
 public:
  SessionChild(SessionChild&&) noexcept = default;
  SessionChild& operator=(SessionChild&&) = delete;
  ~SessionChild() = default;

  int pid() const { return child_.pid(); }
  // Waits up to `timeout` for the child to end, reaping it when it does.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout) { return child_.wait_for(timeout); }
  // SIGKILL to the child's process group, then reaps it.
  ExitStatus kill_and_wait();
  // Lets the child run on after this process: the handle no longer kills
  // or reaps it (pid() still names it).
  void release() { child_.let_go(); }

 private:
  friend SessionChild spawn_session(const SessionOptions& opts);
  explicit SessionChild(Child child) : child_(std::move(child)) {}
  Child child_;
};

// Starts a session child and returns at once. Throws Error "starting
// {program}" over the system's reason when it cannot start.
SessionChild spawn_session(const SessionOptions& opts);

// The first match of `name` on PATH, or the path itself when it has a slash.
std::optional<std::filesystem::path> find_program(const std::string& name);

}  // namespace quillfen::process
