// Detached background sends (webhook posts, status uploads): each runs on a
// thread of its own that nobody joins, while a process-wide count lets a
// short-lived command wait, within a bound, for the ones it started before
// it exits.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>

namespace quillfen::detached {

// Starts `task` on a new detached thread. An exception escaping it is
// swallowed (the task logs its own failures). When no thread can be
// started, the task runs on the calling thread.
void spawn(std::function<void()> task);

// Waits until no spawned task is running or `limit` has passed; returns
// whether none is left.
bool wait_idle(std::chrono::milliseconds limit);

// Tasks still running.
std::size_t running();

}  // namespace quillfen::detached
