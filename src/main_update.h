// The `update`, `update-helpers` and `update-watchdog` commands, the
// helper-files task of `serve`, and how a command asks a serving daemon to
// restart.
#pragma once
#include <filesystem>
#include <optional>

#include "app_state.h"

namespace quillfen::cli {
struct Update;
struct UpdateWatchdog;
}  // namespace quillfen::cli

namespace quillfen::main {

// The `update` arm; returns its exit code (0, 1 or 10).
int update_command(const AppState& state, const cli::Update& args);

// `update-helpers --data-dir D`: installs the missing helpers of D's saved
// manifest and prints their names.
void update_helpers_command(const std::filesystem::path& data_dir);

// `update-watchdog --data-dir D --exe E`.
void update_watchdog_command(const cli::UpdateWatchdog& args);

// Once at `serve` start: the same as update-helpers, reporting through the
// log only.
void helper_files_task(const std::filesystem::path& data_dir);

// Sends SIGHUP to the daemon serving `data_dir` when it holds serve.lock
// and runs from `exe`; answers whether it did.
bool signal_serving_daemon(const std::filesystem::path& data_dir, const std::filesystem::path& exe);

// Makes request_service_restart in this command process signal the daemon
// of `data_dir` when it runs from `exe`.
void restart_by_signal(const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& exe);

}  // namespace quillfen::main
