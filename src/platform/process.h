// Child processes with piped standard output and error.
//
// Reader threads drain both pipes while the child runs, so a chatty child
// never blocks on a full pipe. The caller's stop flag is polled every
// 100 ms; when it is raised the child is killed and the run reports it.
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

// Starts and waits for the child. Throws Error when it cannot start
// ("starting {program}: No such file or directory").
Result run(const Options& opts);

// The first match of `name` on PATH, or the path itself when it has a slash.
std::optional<std::filesystem::path> find_program(const std::string& name);

}  // namespace quillfen::process
