#include "compute.h"

#include <chrono>

#include "errors.h"

namespace quillfen::compute {

namespace {
thread_local std::optional<process::StopFlag> t_stop_flag;
}  // namespace

std::optional<process::StopFlag> enter_stop_scope(process::StopFlag flag) {
  return std::exchange(t_stop_flag, std::optional<process::StopFlag>(std::move(flag)));
}

void restore_stop_scope(std::optional<process::StopFlag> previous) { t_stop_flag = std::move(previous); }

std::optional<process::StopFlag> current_stop_flag() { return t_stop_flag; }

bool stop_requested() { return t_stop_flag && *t_stop_flag && (*t_stop_flag)->load(); }

void leave_stop_scope(StopScope& scope) {
  if (scope.left_) return;
  scope.left_ = true;
  restore_stop_scope(std::move(scope.previous_));
}

int wait_child(process::Child& child) {
  for (;;) {
    if (stop_requested()) {
      try {
        child.kill();
        child.wait();
      } catch (...) {
      }
      throw JobCancelled();
    }
    if (auto status = child.wait_for(std::chrono::milliseconds(100))) return status->code_or_signal();
  }
}

}  // namespace quillfen::compute
