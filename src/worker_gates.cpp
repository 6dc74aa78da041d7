#include "worker_gates.h"

#include "app_state.h"
#include "quiet_hours.h"
#include "stats.h"

namespace quillfen::worker {

bool may_start_work(bool storage_available, bool account_mode, const std::filesystem::path& data_dir,
                    std::chrono::system_clock::time_point now) {
  if (!storage_available) return false;
  if (!account_mode) return true;
  try {
    return !remote_config::quiet_hours_active(data_dir, now);
  } catch (...) {
    return true;
  }
}

std::atomic<bool>& work_files_moving() {
  static std::atomic<bool> moving{false};
  return moving;
}

bool may_start_work(const AppState& state) {
  if (work_files_moving().load()) return false;
  const bool available = stats::work_storage_status(state.storage, state.config->work_dir()).available;
  return may_start_work(available, state.config->mode == config::Mode::account, state.config->data_dir,
                        std::chrono::system_clock::now());
}

}  // namespace quillfen::worker
