#include "platform/process.h"

#include "platform/os.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/ascii.h"
#include "platform/error.h"
#include "platform/log.h"
#include "platform/text_utf8.h"

extern char** environ;

namespace quillfen::process {

namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  void make(const std::string& what) {
    if (pipe2(fd, O_CLOEXEC) != 0) throw os_error(fmt::format("creating {} pipe", what), errno);
  }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  ~Pipe() {
    close_end(0);
    close_end(1);
  }
};

// What a reader keeps of its stream: everything, or the last `keep` bytes.
// The tail is trimmed in steps of at least `keep` bytes, so keeping it costs
// a copy per `keep` bytes read, not per read.
struct Kept {
  std::string bytes;
  std::size_t keep = kKeepAll;
  std::size_t dropped = 0;
  // Lines left out of `bytes` altogether (see Options::unkept_stderr_line);
  // with one set, the stream is kept a whole line at a time.
  std::function<bool(std::string_view)> unkept_line;
  void append(const char* data, std::size_t n) {
    bytes.append(data, n);
    if (keep != kKeepAll && bytes.size() > keep && bytes.size() - keep > keep) trim();
  }
  void trim() {
    if (keep == kKeepAll || bytes.size() <= keep) return;
    const std::size_t cut = bytes.size() - keep;
    bytes.erase(0, cut);
    dropped += cut;
  }
};

// One stream as its bytes arrive: kept, and cut into lines for the caller's
// callback.
struct LineSplitter {
  Kept& kept;
  const std::function<void(const std::string&)>& on_line;
  std::string partial;

  void feed(const char* data, std::size_t n) {
    const bool by_line = static_cast<bool>(kept.unkept_line);
    if (!by_line) kept.append(data, n);
    if (!on_line && !by_line) return;
    partial.append(data, n);
    size_t pos;
    while ((pos = partial.find('\n')) != std::string::npos) {
      std::string line = partial.substr(0, pos);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (by_line && !kept.unkept_line(line)) kept.append(partial.data(), pos + 1);
      if (on_line) on_line(line);
      partial.erase(0, pos + 1);
    }
  }
  void end() {
    if (!partial.empty()) {
      if (kept.unkept_line && !kept.unkept_line(partial)) kept.append(partial.data(), partial.size());
      if (on_line) on_line(partial);
    }
    partial.clear();
  }
};

// Reads `fd` to its end; returns 0, or the errno of a failed read.
int drain(int fd, Kept& kept, const std::function<void(const std::string&)>& on_line) {
  LineSplitter lines{kept, on_line, {}};
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    lines.feed(buf, static_cast<size_t>(n));
  }
  lines.end();
  return 0;
}

// Runs one reader; an exception inside it marks it aborted instead of
// ending the process.
void read_into(int fd, Kept& kept, const std::function<void(const std::string&)>& on_line, Child::ReaderEnd& end) {
  try {
    end.read_errno = drain(fd, kept, on_line);
  } catch (...) {
    end.aborted = true;
  }
  kept.trim();
  ::close(fd);
}

constexpr int kInheritNice = INT_MIN;
// Every child's nice value (set_child_nice).
std::atomic<int> g_child_nice{kInheritNice};

// The children of spawn and run that are not reaped yet. A child leaves the
// list, under the mutex, after it has ended and before the waitpid that
// reaps it; so a pid read under the mutex names an unreaped child of ours,
// which no other process can share its pid or process group with.
struct RunningList {
  std::mutex mutex;
  std::set<pid_t> pids;  // guarded by mutex
};

RunningList& running_list() {
  // Never destroyed: a Child may end after static destruction began.
  static auto* list = new RunningList;
  return *list;
}

// Whether every thread of `pid` runs at `nice` (field 19 of each
// /proc/PID/task/TID/stat); nullopt without /proc.
std::optional<bool> every_thread_at(pid_t pid, int nice) {
  const std::string dir = fmt::format("/proc/{}/task", pid);
  const std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir(dir.c_str()), ::closedir);
  if (!tasks) return std::nullopt;
  while (const dirent* e = ::readdir(tasks.get())) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(dir + "/" + e->d_name + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;  // the thread ended meanwhile
    // The name in parentheses may hold anything; the fields follow the
    // last parenthesis, from field 3 on.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::size_t at = close + 1;
    for (int field = 3; field < 19 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
    if (at == std::string::npos) continue;
    int value = 0;
    const char* begin = line.data() + at + 1;
    if (std::from_chars(begin, line.data() + line.size(), value).ec != std::errc()) continue;
    if (value != nice) return false;
  }
  return true;
}

struct GroupNice {
  bool reached = true;
  int error = 0;
};

// A thread being started while the group was set may attach with its
// creator's old value; a few passes settle that.
constexpr int kGroupPasses = 8;

// Gives `nice` to the listed child `pid`: the process group it leads, which
// the kernel sets thread by thread, the programs it started in the group
// included. Each thread of the child itself is read back. Never throws: a
// read-back that fails (memory ran out) counts as a program not reached.
GroupNice set_group_nice(pid_t pid, int nice) noexcept {
  const auto id = static_cast<id_t>(pid);
  for (int pass = 0; pass < kGroupPasses; ++pass) {
    int error = 0;
    if (::setpriority(PRIO_PGRP, id, nice) != 0) {
      error = errno;
      // A program that made a group of its own: the child alone.
      if (error == ESRCH) error = ::setpriority(PRIO_PROCESS, id, nice) == 0 ? 0 : errno;
    }
    if (error == ESRCH) return {};  // nothing of it runs any more
    std::optional<bool> at;
    try {
      at = every_thread_at(pid, nice);
    } catch (const std::bad_alloc&) {
      return {false, ENOMEM};
    } catch (...) {
      return {false, error};
    }
    // A refusal (a lower value without the privilege) refuses again.
    if (error != 0) return {false, error};
    if (!at || *at) return {};
  }
  return {false, 0};
}

// What the child arranges between fork and exec. A descriptor of -1 is
// /dev/null, -2 the daemon's own.
struct ChildSetup {
  const char* program = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;
  int stdin_fd = -1;
  int stdout_fd = -2;
  int stderr_fd = -2;
  const char* cwd = nullptr;
  // A session child: setsid in place of the process group and the
  // parent-death signal, every signal reset, no descriptor but 0 to 2.
  bool new_session = false;
  // The child's nice value; kInheritNice keeps the starting thread's.
  int nice = kInheritNice;
};

// Every descriptor above 2 closes at the next exec.
void close_on_exec_above_stderr() {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) == 0) return;
#endif
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::closedir(dir);
}

// Tells the parent why the child could not start, and ends the child.
[[noreturn]] void report_and_exit(int report_fd) {
  const int err = errno;
  [[maybe_unused]] auto n = ::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

// In the child only: calls that are safe after fork in a threaded process.
[[noreturn]] void exec_child(const ChildSetup& s, pid_t parent, int report_fd) {
  auto fail = [report_fd] { report_and_exit(report_fd); };
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  if (s.new_session) {
    // Its own session (and so its own process group), with no tie to the
    // starter's death, terminal or signal choices.
    if (::setsid() < 0) fail();
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    // Descriptors some library opened without close-on-exec stay here.
    close_on_exec_above_stderr();
  } else {
    // Sharing the parent's memory until the exec, the child must never run
    // one of the parent's handlers: each goes back to its default (the exec
    // would drop them anyway), while every signal is still blocked.
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction cur {};
      if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &cur) != 0) continue;
      const bool handled = (cur.sa_flags & SA_SIGINFO) ? cur.sa_sigaction != nullptr
                                                       : cur.sa_handler != SIG_DFL && cur.sa_handler != SIG_IGN;
      if (handled) ::sigaction(sig, &dfl, nullptr);
    }
    // The child dies with the daemon, even by SIGKILL; a daemon that died
    // before this line is noticed by the parent check that follows.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
    if (::getppid() != parent) ::_exit(127);
    // Its own process group, so a kill reaches what it starts in turn.
    if (::setpgid(0, 0) != 0) fail();
    for (int sig : {SIGPIPE, SIGINT, SIGTERM}) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  auto place = [&](int fd, int target, int flags) {
    if (fd == -2) return;
    if (fd == -1) {
      fd = ::open("/dev/null", flags | O_CLOEXEC);
      if (fd < 0) fail();
    }
    if (::dup2(fd, target) < 0) fail();
  };
  place(s.stdin_fd, 0, O_RDONLY);
  place(s.stdout_fd, 1, O_WRONLY);
  place(s.stderr_fd, 2, O_WRONLY);
  if (s.cwd && ::chdir(s.cwd) != 0) fail();
  // Before the exec, so the program and whatever it starts run at it from
  // their first instruction. A value this process may not take (a lower
  // one, unprivileged) leaves the child at the starting thread's.
  if (s.nice != kInheritNice) ::setpriority(PRIO_PROCESS, 0, s.nice);
  ::execve(s.program, s.argv, s.envp);
  report_and_exit(report_fd);
}

// The errno a child wrote to its report pipe before exec failed, or 0 when
// the pipe closed at a successful exec. Closes the read end.
int reported_errno(int fd) {
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(fd, &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n == static_cast<ssize_t>(sizeof child_errno) ? child_errno : 0;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer tracks every stack it runs on and reports the child that
// runs on one it did not make (and on this process's shared memory) as a
// fault before the exec, so a sanitizer build forks instead: slower for a
// large process, the same child otherwise. Every signal stays blocked in
// the child until exec_child has put the handlers back to their defaults.
pid_t clone_child(const ChildSetup&, pid_t, int) {
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) return 0;
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return pid;
}
#else
struct CloneStart {
  const ChildSetup* setup;
  pid_t parent;
  int report_fd;
};

int clone_entry(void* arg) {
  const auto* start = static_cast<const CloneStart*>(arg);
  exec_child(*start->setup, start->parent, start->report_fd);
}

// Starts the child sharing this process's memory until its exec, this
// thread waiting meanwhile (a vfork on a stack of its own). A fork copies
// the page tables of everything resident (a job holding its samples: tens
// of milliseconds per child) and makes each page written afterwards fault
// once more; this copies nothing. Every signal stays blocked in this
// thread while the child runs on shared memory. Returns -1 with errno set
// when the child could not be made.
pid_t clone_child(const ChildSetup& setup, pid_t parent, int report_fd) {
  constexpr std::size_t kStack = 64 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  CloneStart start{&setup, parent, report_fd};
  const pid_t pid = ::clone(clone_entry, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStack);
  errno = err;
  return pid;
}
#endif

// Starts the child and execs; throws "starting {prog}" with the child's
// errno when the program could not be started. A session child is forked:
// it may walk /proc to mark descriptors, which allocates.
pid_t start_child(const ChildSetup& setup, const std::string& prog) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw os_error(fmt::format("starting {}", prog), errno);
  const pid_t parent = ::getpid();
  const pid_t pid = setup.new_session ? ::fork() : clone_child(setup, parent, report[1]);
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw os_error(fmt::format("starting {}", prog), err);
  }
  if (pid == 0) {
    ::close(report[0]);
    exec_child(setup, parent, report[1]);
  }
  ::close(report[1]);
  if (const int child_errno = reported_errno(report[0]); child_errno != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw os_error(fmt::format("starting {}", prog), child_errno);
  }
  return pid;
}

}  // namespace

namespace {

std::vector<char*> argv_of(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

void spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> all{program.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv = argv_of(all);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw os_error(program.string(), errno);
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw os_error(program.string(), err);
  }
  if (middle == 0) {
    ::close(report[0]);
    ::setsid();
    const pid_t pid = ::fork();
    if (pid < 0) report_and_exit(report[1]);
    if (pid > 0) ::_exit(0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) report_and_exit(report[1]);
    for (int fd = 0; fd < 3; ++fd) {
      if (::dup2(null, fd) < 0) report_and_exit(report[1]);
    }
    if (null > 2) ::close(null);
    close_on_exec_above_stderr();
    ::execv(argv[0], argv.data());
    report_and_exit(report[1]);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (const int child_errno = reported_errno(report[0]); child_errno != 0) throw os_error(program.string(), child_errno);
}

void set_child_nice(std::optional<int> nice) { g_child_nice.store(nice ? *nice : kInheritNice); }

RunningNice set_running_children_nice(int nice) {
  RunningList& list = running_list();
  std::lock_guard lock(list.mutex);
  RunningNice out;
  out.children = list.pids.size();
  for (const pid_t pid : list.pids) {
    const GroupNice r = set_group_nice(pid, nice);
    if (r.reached) continue;
    ++out.missed;
    if (out.error == 0) out.error = r.error;
  }
  return out;
}

const std::vector<std::string>& start_arguments() {
  static const std::vector<std::string> args = [] {
    std::vector<std::string> out;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t at = 0;
    while (at < all.size()) {
      const auto end = all.find('\0', at);
      out.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return out;
  }();
  return args;
}

namespace {
// Read before main runs, like the executable's path.
[[maybe_unused]] const auto& kArgumentsAtStart = start_arguments();
}  // namespace

void exec_in_place(const std::filesystem::path& program, const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  if (args.empty()) args.push_back(program.string());
  std::vector<char*> argv = argv_of(args);
  std::fflush(nullptr);
  close_on_exec_above_stderr();
  // The signal mask stays: a stop signal that arrives now waits, blocked,
  // for the new image's own watcher instead of killing us mid-exec.
  ::execv(program.c_str(), argv.data());
  ::_exit(1);
}

std::optional<std::filesystem::path> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return std::filesystem::path(name);
    return std::nullopt;
  }
  const std::string path = os::env_bytes("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  for (const auto& dir : os::split_path_list(path)) {
    auto candidate = dir / name;
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string status_text(const ExitStatus& status) {
  if (status.code) return fmt::format("exit status: {}", *status.code);
  return fmt::format("signal: {}", status.signal.value_or(0));
}

std::string last_lines(std::string_view text, std::size_t max_lines, std::size_t max_bytes, bool partial_start) {
  if (partial_start) {
    const auto nl = text.find('\n');
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  // Walk back from the end, one line at a time; progress bars rewrite
  // their line with carriage returns, so those end a line too.
  std::vector<std::string_view> lines;
  std::size_t end = text.size();
  while (end > 0 && lines.size() < max_lines) {
    std::size_t start = end;
    while (start > 0 && text[start - 1] != '\n' && text[start - 1] != '\r') --start;
    const std::string_view line = ascii::trimmed(text.substr(start, end - start));
    if (!line.empty()) lines.push_back(line);
    end = start > 0 ? start - 1 : 0;
  }
  std::string joined;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!joined.empty()) joined += " | ";
    joined.append(*it);
  }
  std::string out = utf8::printable(joined);
  if (out.size() > max_bytes) {
    // Cut at a character boundary, keeping the end: the last words of a
    // failing program are the ones that say why.
    std::size_t from = out.size() - max_bytes;
    while (from < out.size() && (static_cast<unsigned char>(out[from]) & 0xC0) == 0x80) ++from;
    out = "\u2026" + out.substr(from);
  }
  return out;
}

struct Child::State {
  Kept out;
  Kept err;
  std::function<void(const std::string&)> on_out, on_err;
  std::string stdin_data;
  std::thread out_reader, err_reader, in_writer;
  // The parent's ends of the pipes when the starting thread drains them
  // itself (run()): no reader threads then.
  int out_fd = -1, err_fd = -1, in_fd = -1;
  Child::ReaderEnd out_end;
  Child::ReaderEnd err_end;
  bool killed = false;

  void join() {
    if (in_writer.joinable()) in_writer.join();
    if (out_reader.joinable()) out_reader.join();
    if (err_reader.joinable()) err_reader.join();
  }
  void close_fds() {
    for (int* fd : {&out_fd, &err_fd, &in_fd}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
  ~State() { close_fds(); }
};

const std::string& Child::out() const { return state_->out.bytes; }
const std::string& Child::err() const { return state_->err.bytes; }
std::size_t Child::out_dropped() const { return state_->out.dropped; }
std::size_t Child::err_dropped() const { return state_->err.dropped; }
Child::ReaderEnd Child::out_reader_end() const { return state_->out_end; }

Child::Child(int pid, int pidfd, std::unique_ptr<State> state) : pid_(pid), pidfd_(pidfd), state_(std::move(state)) {}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      listed_(std::exchange(o.listed_, false)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      status_(std::move(o.status_)),
      released_(std::exchange(o.released_, false)),
      state_(std::move(o.state_)) {}

Child::~Child() {
  if (pid_ > 0 && !status_ && !released_) {
    kill();
    try {
      wait();
    } catch (...) {
    }
  }
  // A wait that failed may mean the pid is no longer ours to name.
  unlist();
  if (state_) state_->join();
  if (pidfd_ >= 0) ::close(pidfd_);
}

std::optional<ExitStatus> Child::reaped(int status) {
  ExitStatus st;
  if (WIFEXITED(status)) st.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) st.signal = WTERMSIG(status);
  state_->join();
  status_ = st;
  return st;
}

// Listed before any renice, so that whatever happens next the pid leaves
// the list when the child is reaped; one started while the value changed
// gets the value now in force.
void Child::list(int started_at) {
  RunningList& list = running_list();
  std::lock_guard lock(list.mutex);
  list.pids.insert(pid_);  // when this throws, the child is not listed
  listed_ = true;
  const int now = g_child_nice.load();
  if (now != started_at && now != kInheritNice) set_group_nice(pid_, now);
}

void Child::unlist() {
  if (!listed_) return;
  RunningList& list = running_list();
  std::lock_guard lock(list.mutex);
  list.pids.erase(pid_);
  listed_ = false;
}

bool Child::settle_once_ended(bool block) {
  // Seen ended but left unreaped: the zombie still holds its pid and the
  // number of the group it led, so neither can name another process yet.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) != 0) {
    if (errno != EINTR) throw os_error(fmt::format("waiting for process {}", pid_), errno);
  }
  if (info.si_pid == 0) return false;
  unlist();
  // A grandchild holding the pipes open must not keep the readers alive
  // after the child was killed.
  if (state_->killed) ::kill(-pid_, SIGKILL);
  return true;
}

std::optional<ExitStatus> Child::try_wait() {
  if (status_) return status_;
  if (!settle_once_ended(false)) return std::nullopt;
  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid_, &status, WNOHANG);
    if (w == pid_) return reaped(status);
    if (w == 0) return std::nullopt;
    if (errno == EINTR) continue;
    throw os_error(fmt::format("waiting for process {}", pid_), errno);
  }
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds timeout) {
  if (auto st = try_wait()) return st;
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (rc < 0 && errno != EINTR) throw os_error(fmt::format("waiting for process {}", pid_), errno);
  } else {
    // No process descriptor (an old kernel): poll the status in short steps.
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (auto st = try_wait()) return st;
    }
  }
  return try_wait();
}

ExitStatus Child::wait() {
  if (status_) return *status_;
  settle_once_ended(true);
  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid_, &status, 0);
    if (w == pid_) return *reaped(status);
    if (errno == EINTR) continue;
    throw os_error(fmt::format("waiting for process {}", pid_), errno);
  }
}

void Child::let_go() {
  released_ = true;
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
}

void Child::kill() {
  if (pid_ <= 0 || status_ || released_) return;
  state_->killed = true;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

// Starts the child of `opts`; a session child (`new_session`) writes both
// output streams to `output_fd` (-1: /dev/null) and gets no pipes. With
// `drain_here` no thread is started: the pipes' ends stay in the state, for
// the caller to serve (run()).
Child start(const Options& opts, bool new_session, std::optional<int> output_fd, bool drain_here) {
  const std::string prog = opts.program.string();
  auto resolved = find_program(prog);
  if (!resolved) {
    throw Error(std::vector<std::string>{fmt::format("starting {}", prog), "No such file or directory (os error 2)"});
  }

  Pipe out, err, in;
  const bool pipe_out = !opts.inherit_output && !output_fd;
  const bool pipe_err = pipe_out && !opts.discard_stderr;
  if (pipe_out) out.make("stdout");
  if (pipe_err) err.make("stderr");
  if (opts.stdin_data) in.make("stdin");

  std::vector<std::string> argv_s;
  argv_s.push_back(prog);
  argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s;
  std::unique_lock env_lock(os::environment_lock());
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos && opts.env.count(kv.substr(0, eq))) continue;
    env_s.push_back(std::move(kv));
  }
  env_lock.unlock();
  for (auto& [k, v] : opts.env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  ChildSetup setup;
  setup.program = resolved->c_str();
  setup.argv = argv.data();
  setup.envp = envp.data();
  setup.stdin_fd = opts.stdin_data ? in.fd[0] : -1;
  if (output_fd) {
    setup.stdout_fd = setup.stderr_fd = *output_fd;
  } else {
    setup.stdout_fd = opts.inherit_output ? -2 : out.fd[1];
    setup.stderr_fd = pipe_err ? err.fd[1] : (opts.discard_stderr ? -1 : -2);
  }
  setup.cwd = opts.cwd ? opts.cwd->c_str() : nullptr;
  setup.new_session = new_session;
  setup.nice = g_child_nice.load();
  const pid_t pid = start_child(setup, prog);

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  auto state = std::make_unique<Child::State>();
  Child::State* st = state.get();
  st->on_out = opts.on_stdout_line;
  st->on_err = opts.on_stderr_line;
  st->out.keep = opts.keep_stdout;
  st->err.keep = opts.keep_stderr;
  st->err.unkept_line = opts.unkept_stderr_line;
  out.close_end(1);
  err.close_end(1);
  in.close_end(0);
  if (drain_here) {
    st->out_fd = std::exchange(out.fd[0], -1);
    st->err_fd = std::exchange(err.fd[0], -1);
    st->in_fd = std::exchange(in.fd[1], -1);
    if (opts.stdin_data) st->stdin_data = *opts.stdin_data;
    for (int fd : {st->out_fd, st->err_fd, st->in_fd}) {
      if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    Child child(pid, pidfd, std::move(state));
    if (!new_session) child.list(setup.nice);
    return child;
  }
  try {
    if (pipe_out) {
      // Each descriptor leaves its pipe only once its thread owns it.
      const int ofd = out.fd[0];
      st->out_reader = std::thread([st, ofd] { read_into(ofd, st->out, st->on_out, st->out_end); });
      out.fd[0] = -1;
    }
    if (pipe_err) {
      const int efd = err.fd[0];
      st->err_reader = std::thread([st, efd] { read_into(efd, st->err, st->on_err, st->err_end); });
      err.fd[0] = -1;
    }
    if (opts.stdin_data) {
      const int wfd = in.fd[1];
      st->stdin_data = *opts.stdin_data;
      st->in_writer = std::thread([wfd, st] {
        const std::string& d = st->stdin_data;
        size_t off = 0;
        while (off < d.size()) {
          ssize_t n = ::write(wfd, d.data() + off, d.size() - off);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
        ::close(wfd);
      });
      in.fd[1] = -1;
    }
  } catch (const std::exception& e) {
    // No thread to drain a pipe means no way to run the child safely: it is
    // killed and reaped, and the threads already started end with its pipes.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    out.close_end(0);
    err.close_end(0);
    in.close_end(1);
    state->join();
    if (pidfd >= 0) ::close(pidfd);
    throw Error(std::vector<std::string>{fmt::format("starting {}", prog), "could not start a pipe thread",
                                         e.what()});
  }
  // Listed once it is handed out; a session child is not the daemon's work.
  Child child(pid, pidfd, std::move(state));
  if (!new_session) child.list(setup.nice);
  return child;
}

Child spawn(const Options& opts) { return start(opts, false, std::nullopt, false); }

namespace {
constexpr std::size_t kCauseLines = 5;
constexpr std::size_t kLoggedLines = 20;
}  // namespace

Error exit_error(std::string top, const Child& child) {
  std::string cause = last_lines(child.err(), kCauseLines, 2048, child.err_dropped() > 0);
  if (cause.empty()) return Error(std::move(top));
  return Error(std::vector<std::string>{std::move(top), std::move(cause)});
}

void log_output(std::string_view target, std::string_view program, const Child& child) {
  if (!log::enabled(target, log::Level::Debug)) return;
  const std::string out = last_lines(child.out(), kLoggedLines, 4096, child.out_dropped() > 0);
  const std::string err = last_lines(child.err(), kLoggedLines, 4096, child.err_dropped() > 0);
  if (out.empty() && err.empty()) return;
  log::debug(target, "child output",
             {{"program", program},
              {"stdout_bytes", child.out().size() + child.out_dropped()},
              {"stdout", out},
              {"stderr_bytes", child.err().size() + child.err_dropped()},
              {"stderr", err}});
}

SessionChild spawn_session(const SessionOptions& opts) {
  Options o;
  o.program = opts.program;
  o.args = opts.args;
  return SessionChild(start(o, true, opts.output_fd.value_or(-1), false));
}

ExitStatus SessionChild::kill_and_wait() {
  child_.kill();
  return child_.wait();
}

Result run(const Options& opts) {
  // The calling thread waits anyway: it serves the pipes itself, so a run
  // starts no thread beside its child.
  Child child = start(opts, false, std::nullopt, true);
  Child::State& st = *child.state_;
  LineSplitter out_lines{st.out, st.on_out, {}};
  LineSplitter err_lines{st.err, st.on_err, {}};
  std::size_t written = 0;
  auto started = std::chrono::steady_clock::now();
  Result result;
  std::optional<ExitStatus> status;
  std::vector<char> buf(64 * 1024);

  // Reads what is there; at the end of the stream (or a failed read) the
  // descriptor is closed.
  auto serve_read = [&](int& fd, LineSplitter& lines, Child::ReaderEnd& end) {
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n > 0) {
        try {
          lines.feed(buf.data(), static_cast<std::size_t>(n));
        } catch (...) {
          end.aborted = true;
        }
        if (end.aborted) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0) end.read_errno = errno;
      break;
    }
    try {
      lines.end();
    } catch (...) {
      end.aborted = true;
    }
    lines.kept.trim();
    ::close(fd);
    fd = -1;
  };
  auto serve_write = [&] {
    while (written < st.stdin_data.size()) {
      const ssize_t n = ::write(st.in_fd, st.stdin_data.data() + written, st.stdin_data.size() - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      break;
    }
    ::close(st.in_fd);
    st.in_fd = -1;
  };
  if (st.in_fd >= 0) serve_write();

  for (;;) {
    if (!status) status = child.try_wait();
    if (status && st.out_fd < 0 && st.err_fd < 0) break;
    if (!status) {
      const bool stop = opts.stop && opts.stop->load();
      const bool late = opts.timeout && std::chrono::steady_clock::now() - started > *opts.timeout;
      if ((stop || late) && !result.stopped && !result.timed_out) {
        result.stopped = stop;
        result.timed_out = !stop && late;
        child.kill();
      }
    }
    pollfd fds[4];
    nfds_t n = 0;
    int at_out = -1, at_err = -1, at_in = -1;
    if (st.out_fd >= 0) {
      at_out = static_cast<int>(n);
      fds[n++] = pollfd{st.out_fd, POLLIN, 0};
    }
    if (st.err_fd >= 0) {
      at_err = static_cast<int>(n);
      fds[n++] = pollfd{st.err_fd, POLLIN, 0};
    }
    if (st.in_fd >= 0) {
      at_in = static_cast<int>(n);
      fds[n++] = pollfd{st.in_fd, POLLOUT, 0};
    }
    // The child's end wakes the wait when there is a process descriptor;
    // without one the status is polled in short steps.
    if (!status && child.pidfd_ >= 0) fds[n++] = pollfd{child.pidfd_, POLLIN, 0};
    const int wait_ms = status ? -1 : (child.pidfd_ < 0 || result.stopped || result.timed_out) ? 5 : 100;
    const int rc = ::poll(fds, n, wait_ms);
    if (rc < 0 && errno != EINTR) throw os_error(fmt::format("waiting for process {}", child.pid()), errno);
    if (rc <= 0) continue;
    if (at_out >= 0 && fds[at_out].revents) serve_read(st.out_fd, out_lines, st.out_end);
    if (at_err >= 0 && fds[at_err].revents) serve_read(st.err_fd, err_lines, st.err_end);
    if (at_in >= 0 && fds[at_in].revents) serve_write();
  }
  if (st.in_fd >= 0) {
    ::close(st.in_fd);
    st.in_fd = -1;
  }
  result.exit_code = status->code;
  result.signal = status->signal;
  result.out = child.out();
  result.err = child.err();
  result.out_dropped = child.out_dropped();
  result.err_dropped = child.err_dropped();
  return result;
}

}  // namespace quillfen::process
