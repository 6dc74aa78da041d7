// The run priority in force: the serving daemon holds its threads and the
// programs it runs at the nice value of the stored choice.
//
// No service manager key carries the choice on Linux, so `serve` applies it
// itself: at its start, and again whenever the stored choice changes while
// it runs (the local API and the heartbeat right after they save it; a save
// from the command line on the worker's next tick). Linux keeps a nice value
// per thread, and a new thread or child takes its creator's, so every thread
// is set, the children started from then on take the value before their
// exec, and the programs already running (the engine, ffmpeg) take it at
// once with every thread of theirs.
//
// Where the kernel shares CPU time out by session first (autogroup), a nice
// value orders a thread only against the others of its session. A daemon
// that leads a session of its own (the desktop launch, a service manager
// that starts it so) sets its session's share as well; one that shares a
// session (a terminal, a test run) leaves it alone, since it belongs to the
// owner's shell and everything started from it, and says so once.
//
// A process without the privilege may raise its nice value but never lower
// it again. A change it may not make leaves the stored choice as it is, the
// old value in force, and one warning: the choice takes effect when the
// daemon is stopped and started again, however it was started. A restart in
// place (an update's re-exec, SIGHUP) keeps the process and so the value in
// force; its start tries again and warns again when it still may not. A
// running program the change cannot reach is named in the same warning.
//
// The keeper's state is guarded by its own mutex, held for one pass over
// the threads; nothing else is taken under it but the log.
#pragma once
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/process.h"
#include "run_priority.h"

namespace quillfen::run_priority {

// How nice values are read and set; the system's below, others in tests.
struct NiceOps {
  // The ids of this process's threads, read afresh on each call.
  std::function<std::vector<long>()> threads;
  // A thread's nice value; nullopt when the thread is gone.
  std::function<std::optional<int>(long tid)> get;
  // Sets a thread's nice value: 0, or the error number (ESRCH: it is gone).
  std::function<int(long tid, int nice)> set;
  // The calling thread's nice value, read back.
  std::function<int()> own;
  // The nice value every child started from now on takes.
  std::function<void(int nice)> children;
  // Gives the value to every program running now, on all its threads.
  std::function<process::RunningNice(int nice)> running;
  // Whether the kernel shares CPU time out by session (autogroup).
  std::function<bool()> autogroup_enabled;
  // Whether this process leads its own session.
  std::function<bool()> leads_session;
  // Sets the nice value of this process's session: 0, or the error number.
  std::function<int(int nice)> set_autogroup;
};

// /proc/self/task, getpriority and setpriority, process::set_child_nice and
// set_running_children_nice, /proc/sys/kernel/sched_autogroup_enabled,
// getsid and /proc/self/autogroup (a write refused as too soon after the
// last, by any process, is tried again). Without /proc the thread list is
// the calling thread alone and autogroup is off.
NiceOps system_nice_ops();

// Sets every thread to `nice`, pass after pass until a pass finds none left
// at another value: a thread started during a pass by one not yet set holds
// the old value and is listed by the next pass. A thread that ends meanwhile
// is no error. Returns 0, or the first error of a thread that refused (it
// keeps its value; the others are still tried). The passes are bounded.
int set_every_thread(const NiceOps& ops, int nice);

class Keeper {
 public:
  explicit Keeper(NiceOps ops);
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // The start of serve: sets every thread and every later child to
  // nice_for(p); warns when the process may not. From then on the keeper
  // follows the stored choice.
  void start(RunPriority p);

  // A stored choice seen. Before start, or when `p` is the choice last
  // applied or warned about, nothing happens (a tick that reads the same
  // file again changes nothing and logs nothing). Otherwise as start, with
  // an info line when the change took effect.
  void follow(RunPriority p);

  bool started() const;

 private:
  void apply_locked(RunPriority p, bool at_start);
  void session_locked(int nice);

  const NiceOps ops_;
  mutable std::mutex mutex_;
  std::optional<RunPriority> choice_;  // guarded by mutex_; set by start
  bool said_shared_session_ = false;   // guarded by mutex_
};

// The process's keeper, over system_nice_ops. Only `serve` starts it, so a
// command or a test that saves a choice leaves its own process alone.
Keeper& keeper();

// keeper().follow of the choice stored in `data_dir` (run_priority::load).
void follow_stored(const std::filesystem::path& data_dir);

}  // namespace quillfen::run_priority
