// Detached background work (webhook posts, status uploads, model downloads,
// the host samplers): each runs on a thread of its own that nobody joins,
// while a process-wide count lets the exit wait, within a bound, for what
// is still running. A task counts as running until its captures have been
// destroyed too: a capture can be the last copy of the application state,
// whose destructors must not meet the statics' destruction.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>

namespace quillfen::detached {

// Starts `task` on a new detached thread. An exception escaping it is
// swallowed (the task logs its own failures). When no thread can be
// started, the task runs on the calling thread.
void spawn(std::function<void()> task);

// Starts long-running `task` on a new detached thread, handing it the
// token that stop_all() raises. An exception escaping it is swallowed.
// Throws std::system_error when no thread can be started; the task (and
// its captures) are then dropped uncounted.
void spawn_stoppable(std::function<void(std::stop_token)> task);

// Asks every task spawn_stoppable started so far to stop. Tasks started
// afterwards get a fresh token.
void stop_all();

// Waits until no spawned task is running or `limit` has passed; returns
// whether none is left.
bool wait_idle(std::chrono::milliseconds limit);

// Tasks still running.
std::size_t running();

}  // namespace quillfen::detached
