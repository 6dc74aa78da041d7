/*
 * Runs one command in a detached tmux session on a private server, which the constructor starts as
 * a direct child and the destructor ends and reaps. Input, screen reads and format queries each
 * run a short-lived tmux client that finds the server by socket name and folder. The waits poll
 * the captured screen until a text appears, disappears or the limit passes. The exit status also
 * comes from the screen, where a wrapping shell prints it.
 */
#include "support/tmux.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "platform/process.h"

namespace quillfen::test {

namespace {

constexpr auto kPoll = std::chrono::milliseconds(50);

}  // namespace

Tmux::Tmux(const std::filesystem::path& folder, int width, int height, const std::vector<std::string>& command,
           const std::vector<std::string>& env)
    : folder_(folder) {
  // The process id keeps parallel test programs apart and the counter keeps terminals within one
  // program apart: the first in process 4321 is quillfen-test-4321-1.
  static std::atomic<int> made{0};
  socket_ = "quillfen-test-" + std::to_string(getpid()) + "-" + std::to_string(++made);
  std::filesystem::create_directories(folder_);
  {
    // No status line (the pane is the whole window), panes kept after their
    // command ends, no configuration of the user's.
    std::ofstream conf(folder_ / "tmux.conf");
    conf << "set -g status off\nset -g remain-on-exit on\nset -g history-limit 100\n";
  }
  // The server runs in the foreground as this process's child: a server
  // that daemonizes is an orphan, and orphans do not always live long on a
  // shared test machine.
  {
    std::vector<std::string> words = {"/usr/bin/tmux", "-L", socket_, "-D", "-f", (folder_ / "tmux.conf").string()};
    std::vector<char*> argv;
    // argv points into the strings of words, so words must stay unchanged until the spawn.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::string tmpdir = "TMUX_TMPDIR=" + folder_.string(), path = "PATH=/usr/bin:/bin";
    char* envp[] = {tmpdir.data(), path.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawn(&server_, "/usr/bin/tmux", &fa, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("tmux did not start");
    const auto socket = folder_ / ("tmux-" + std::to_string(getuid())) / socket_;
    // Looks up to 500 times, 10 ms apart, so about 5 s. The client below must find this socket,
    // since new-session would otherwise start a daemonized server of its own.
    for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::string> args = {"new-session", "-d", "-s", "t", "-x", std::to_string(width), "-y",
                                   std::to_string(height), "/usr/bin/env", "-i"};
  // env -i clears everything, including the TERM that tmux sets, so the command has just what the
  // entries supply. They must precede the program, because env reads leading NAME=value words as
  // assignments.
  args.insert(args.end(), env.begin(), env.end());
  // A shell runs the command and stays: tmux does not always collect a
  // pane's status, the shell does, and shows it with the terminal's
  // settings as the command left them.
  args.insert(args.end(), {"/bin/sh", "-c", "\"$@\"; s=$?; stty -a; echo \"[exited $s]\"; exec sleep 100000", "sh"});
  // These words follow the "sh" that fills $0, so they become "$@" and reach the command unsplit,
  // with no quoting needed.
  args.insert(args.end(), command.begin(), command.end());
  tmux(args);
}

// A failed kill-server is swallowed because a destructor must not throw. The server then gets
// about 5 s to end before SIGKILL, and the final blocking wait collects it so that no zombie
// stays.
Tmux::~Tmux() {
  try {
    tmux({"kill-server"});
  } catch (const std::exception&) {
  }
  if (server_ > 0) {
    bool reaped = false;
    for (int i = 0; i < 500 && !reaped; ++i) {
      reaped = waitpid(server_, nullptr, WNOHANG) == server_;
      if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!reaped) {
      kill(server_, SIGKILL);
      waitpid(server_, nullptr, 0);
    }
  }
}

std::string Tmux::tmux(const std::vector<std::string>& args) const {
  process::Options o;
  o.program = "/usr/bin/tmux";
  o.args = {"-L", socket_};
  o.args.insert(o.args.end(), args.begin(), args.end());
  // TMUX_TMPDIR must equal the server's value, because -L looks its socket name up under that
  // folder.
  o.env = {{"TMUX_TMPDIR", folder_.string()}, {"TMUX", ""}};
  o.timeout = std::chrono::seconds(20);
  auto r = process::run(o);
  if (!r.success()) throw std::runtime_error("tmux " + (args.empty() ? "" : args[0]) + " failed: " + r.err);
  return r.out;
}

void Tmux::keys(const std::vector<std::string>& names) {
  std::vector<std::string> args = {"send-keys", "-t", "t"};
  args.insert(args.end(), names.begin(), names.end());
  tmux(args);
}

// With -l the text is not looked up as key names: "Enter" arrives as five letters.
void Tmux::type(const std::string& text) { tmux({"send-keys", "-t", "t", "-l", text}); }

std::string Tmux::screen(bool escapes) const {
  std::vector<std::string> args = {"capture-pane", "-p", "-t", "t"};
  if (escapes) args.push_back("-e");
  return tmux(args);
}

bool Tmux::wait_for(const std::string& needle, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    // The look comes before the deadline check, so even a zero limit reads the screen once.
    if (screen().find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

bool Tmux::wait_without(const std::string& needle, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (screen().find(needle) == std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

std::string Tmux::format(const std::string& fmt) const {
  // The trailing newline has to go, since command_pid builds a /proc path from the result.
  std::string out = tmux({"display-message", "-p", "-t", "t", fmt});
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

void Tmux::resize(int width, int height) {
  tmux({"resize-window", "-t", "t", "-x", std::to_string(width), "-y", std::to_string(height)});
}

// env and then sh replace each other in the pane's process, so pane_pid is the shell and the
// command is its child. Once the shell has become sleep it has no children, the read fails and pid
// stays -1.
pid_t Tmux::command_pid() const {
  const std::string shell = format("#{pane_pid}");
  std::ifstream children("/proc/" + shell + "/task/" + shell + "/children");
  long pid = -1;
  children >> pid;
  return static_cast<pid_t>(pid);
}

std::optional<int> Tmux::wait_exit(std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    const std::string s = screen();
    // "[exited " is 8 characters long and stoi stops at the bracket, so "[exited 3]" gives 3. A
    // command ended by a signal shows the shell's 128 plus the number, such as 143 for SIGTERM.
    if (auto at = s.find("[exited "); at != std::string::npos) return std::stoi(s.substr(at + 8));
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace quillfen::test
