#include "compute.h"

#include <chrono>

#include <unistd.h>

#include <algorithm>

#include "errors.h"
#include "platform/json.h"
#include "platform/os.h"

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

std::unique_ptr<transcribe::Transcriber> open_engine_blocking(const process::StopFlag& stop, const std::string& name,
                                                              const std::optional<std::string>& model,
                                                              const std::optional<std::string>& language,
                                                              const transcribe::PrepareProgress& progress) {
  StopScope scope(stop);
  const auto compiled = transcribe::compiled_engines();
  if (std::find(compiled.begin(), compiled.end(), name) == compiled.end()) {
    throw NoSpeechModel(language.value_or("auto"), {}, false);
  }
  return transcribe::open_transcriber(name, model, language, progress);
}

std::optional<std::uint64_t> total_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
}

Policy load_lane_policy(const std::filesystem::path& data_dir) {
  auto text = os::read_file_if_readable(data_dir / "compute-lanes.json");
  if (!text) return {};
  try {
    return json::read<Policy>(*text);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace quillfen::compute
