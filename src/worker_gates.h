// Whether new work may start now: the start gate that the worker asks
// before it takes a job and that every lane wait asks at each attempt.
#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string_view>

#include "platform/log.h"

namespace quillfen {
struct AppState;
}  // namespace quillfen

namespace quillfen::worker {

// False while the work storage is unavailable (a missing or stale check
// counts as unavailable); in account mode also false while the account's
// quiet hours hold at the present UTC time; false while the dashboard moves
// the work files. An unreadable remote
// configuration counts as no quiet hours. Never fails.
bool may_start_work(const AppState& state);

// The first failure of a run (a claim, or the storage check before one) is
// logged with its cause; the rest of the run is quiet until a claim goes
// through again.
void claim_failed(const AppState& state, std::string_view message, std::initializer_list<log::Field> fields);
void claim_went_through(const AppState& state);

// Raised while the dashboard moves the work files; the worker reads it
// again under the spool lock before it claims a job.
std::atomic<bool>& work_files_moving();

// The same decision from its inputs, for a given moment.
bool may_start_work(bool storage_available, bool account_mode, const std::filesystem::path& data_dir,
                    std::chrono::system_clock::time_point now);

}  // namespace quillfen::worker
