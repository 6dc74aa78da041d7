#include "worker_gates.h"

#include "app_state.h"
#include "platform/log.h"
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

void claim_failed(const AppState& state, std::string_view message, std::initializer_list<log::Field> fields) {
  if (state.claim_failing->exchange(true)) return;
  log::warn("quillfen::worker", message, fields);
}

void claim_went_through(const AppState& state) {
  if (state.claim_failing->exchange(false)) log::info("quillfen::worker", "claiming queued jobs again");
}

std::atomic<bool>& work_files_moving() {
  static std::atomic<bool> moving{false};
  return moving;
}

bool may_start_work(const AppState& state) {
  if (work_files_moving().load()) return false;
  const config::WorkDirStatus storage = stats::work_storage_status(state.storage, state.config->work_dir());
  // The supervisor asks here before any claim could say why nothing runs:
  // the pause is logged once, until a claim goes through again. The first
  // seconds of a daemon, before the storage was ever checked, are no pause.
  if (!storage.available && storage.reason != stats::kNoFreshStorage) {
    claim_failed(state, "work storage unavailable; queued jobs paused",
                 {{"path", storage.path}, {"reason", storage.reason.value_or("")}});
  }
  const bool available = storage.available;
  return may_start_work(available, state.config->mode == config::Mode::account, state.config->data_dir,
                        std::chrono::system_clock::now());
}

}  // namespace quillfen::worker
