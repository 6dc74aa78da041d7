#include "run_priority_in_force.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/log.h"
#include "platform/os.h"
#include "run_priority_store.h"

namespace quillfen::run_priority {

namespace {

constexpr std::string_view kTarget = "quillfen::run_priority";

// A thread started during a pass shows up in the next; a handful of passes
// settle any real process. The bound only keeps a thread storm from
// holding the caller.
constexpr int kMaxPasses = 16;

long own_tid() { return static_cast<long>(::syscall(SYS_gettid)); }

std::vector<long> proc_threads() {
  std::vector<long> out;
  std::error_code ec;
  std::filesystem::directory_iterator tasks("/proc/self/task", ec);
  if (ec) return {own_tid()};
  for (const auto& entry : tasks) {
    const std::string name = entry.path().filename().string();
    long tid = 0;
    auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), tid);
    if (err == std::errc() && end == name.data() + name.size()) out.push_back(tid);
  }
  return out;
}

std::optional<int> thread_nice(long tid) {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (nice == -1 && errno != 0) return std::nullopt;
  return nice;
}

int set_thread_nice(long tid, int nice) {
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0 ? 0 : errno;
}

bool autogroup_on() {
  const auto text = os::read_file_if_readable("/proc/sys/kernel/sched_autogroup_enabled");
  return text && !text->empty() && (*text)[0] == '1';
}

bool own_session() { return ::getsid(0) == ::getpid(); }

// The kernel refuses a session's nice value written within a tenth of a
// second of the last one, whoever wrote that; a second settles it.
constexpr int kAutogroupTries = 10;
constexpr auto kAutogroupPause = std::chrono::milliseconds(110);

int write_autogroup(int nice) {
  const std::string text = std::to_string(nice);
  for (int attempt = 0;; ++attempt) {
    const int fd = ::open("/proc/self/autogroup", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const ssize_t n = ::write(fd, text.data(), text.size());
    const int err = n < 0 ? errno : 0;
    ::close(fd);
    if (err != EAGAIN || attempt + 1 == kAutogroupTries) return err;
    std::this_thread::sleep_for(kAutogroupPause);
  }
}

}  // namespace

NiceOps system_nice_ops() {
  return NiceOps{
      proc_threads,
      thread_nice,
      set_thread_nice,
      [] { return thread_nice(own_tid()).value_or(0); },
      [](int nice) { process::set_child_nice(nice); },
      process::set_running_children_nice,
      autogroup_on,
      own_session,
      write_autogroup,
  };
}

int set_every_thread(const NiceOps& ops, int nice) {
  int first_error = 0;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    bool changed = false;
    for (const long tid : ops.threads()) {
      const std::optional<int> now = ops.get(tid);
      if (!now || *now == nice) continue;
      const int err = ops.set(tid, nice);
      if (err == 0) {
        changed = true;
      } else if (err != ESRCH && first_error == 0) {
        first_error = err;
      }
    }
    // Nothing changed: every listed thread is at the value or refused it,
    // and a thread started since took its creator's.
    if (!changed) break;
  }
  return first_error;
}

Keeper::Keeper(NiceOps ops) : ops_(std::move(ops)) {}

void Keeper::start(RunPriority p) {
  std::lock_guard lock(mutex_);
  apply_locked(p, true);
}

void Keeper::follow(RunPriority p) {
  std::lock_guard lock(mutex_);
  if (!choice_ || *choice_ == p) return;
  apply_locked(p, false);
}

bool Keeper::started() const {
  std::lock_guard lock(mutex_);
  return choice_.has_value();
}

void Keeper::apply_locked(RunPriority p, bool at_start) {
  choice_ = p;
  const int wanted = nice_for(p);
  // A child started while the threads are set starts at the new value...
  ops_.children(wanted);
  const int err = set_every_thread(ops_, wanted);
  const int in_force = ops_.own();
  // ...and from here on at what the threads hold, so one refused change
  // leaves every program at the same value as the daemon. One started
  // from now on is either listed for the pass below or takes it itself.
  ops_.children(in_force);
  const process::RunningNice running = ops_.running ? ops_.running(in_force) : process::RunningNice{};
  session_locked(wanted);
  const std::string name(as_str(p));
  const auto why = [](int e) { return e != 0 ? std::generic_category().message(e) : std::string("not changed"); };
  if (err != 0 || in_force != wanted) {
    log::warn(kTarget,
              "run priority saved but not in force until the daemon is stopped and started again: "
              "this process may not raise its own priority",
              {{"priority", name},
               {"nice", wanted},
               {"in_force", in_force},
               {"err", why(err)},
               {"programs_not_reached", running.missed}});
    return;
  }
  if (running.missed > 0) {
    log::warn(kTarget,
              "run priority in force, but not for every program the daemon runs: those keep their nice value "
              "until they end",
              {{"priority", name},
               {"nice", in_force},
               {"programs_not_reached", running.missed},
               {"err", why(running.error)}});
    return;
  }
  if (at_start) {
    log::debug(kTarget, "run priority in force", {{"priority", name}, {"nice", in_force}, {"programs", running.children}});
  } else {
    log::info(kTarget, "run priority in force", {{"priority", name}, {"nice", in_force}, {"programs", running.children}});
  }
}

void Keeper::session_locked(int nice) {
  if (!ops_.autogroup_enabled || !ops_.autogroup_enabled()) return;
  if (!ops_.leads_session()) {
    if (!said_shared_session_) {
      said_shared_session_ = true;
      log::info(kTarget,
                "run priority orders the daemon only against the programs of its own session: the kernel shares "
                "CPU time out by session, and this session is not the daemon's own",
                {{"session", ::getsid(0)}});
    }
    return;
  }
  if (const int err = ops_.set_autogroup(nice); err != 0) {
    log::info(kTarget, "run priority left the session's share as it was",
              {{"nice", nice}, {"err", std::generic_category().message(err)}});
  }
}

Keeper& keeper() {
  static Keeper k(system_nice_ops());
  return k;
}

void follow_stored(const std::filesystem::path& data_dir) {
  Keeper& k = keeper();
  // Not serving: nothing to read the file for.
  if (!k.started()) return;
  k.follow(load(data_dir));
}

}  // namespace quillfen::run_priority
