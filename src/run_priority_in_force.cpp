#include "run_priority_in_force.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>
#include <utility>

#include "platform/log.h"
#include "platform/process.h"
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

}  // namespace

NiceOps system_nice_ops() {
  return NiceOps{
      proc_threads,
      thread_nice,
      set_thread_nice,
      [] { return thread_nice(own_tid()).value_or(0); },
      [](int nice) { process::set_child_nice(nice); },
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
  const int err = set_every_thread(ops_, wanted);
  const int in_force = ops_.own();
  // Children take what the threads hold, so one refused change leaves
  // every program at the same value as the daemon.
  ops_.children(in_force);
  const std::string name(as_str(p));
  if (err != 0 || in_force != wanted) {
    log::warn(kTarget,
              "run priority saved but not in force until the service manager next starts the daemon; "
              "a restart in place keeps the nice value in force",
              {{"priority", name},
               {"nice", std::to_string(wanted)},
               {"in_force", std::to_string(in_force)},
               {"err", err != 0 ? std::generic_category().message(err) : std::string("not changed")}});
    return;
  }
  if (at_start) {
    log::debug(kTarget, "run priority in force", {{"priority", name}, {"nice", std::to_string(in_force)}});
  } else {
    log::info(kTarget, "run priority in force", {{"priority", name}, {"nice", std::to_string(in_force)}});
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
