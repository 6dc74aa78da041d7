/*
 * Lets the owner check for, install and roll back releases, and fills in helper files a release
 * should have. update_command works from the manifest it has just fetched, while the helper
 * routines use the one saved in the data directory's state. Commands that can lead to a restart
 * call restart_by_signal first, because it registers the hook that a later request_service_restart
 * relies on to reach the serving daemon. The check and the install print their failures and return
 * 1, whereas helper trouble never changes the exit code of update_command.
 */
#include "main_update.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "build_info.h"
#include "cli.h"
#include "config.h"
#include "main_app.h"
#include "main_client.h"
#include "main_serve.h"
#include "platform/error.h"
#include "platform/log.h"
#include "platform/os.h"
#include "update.h"

namespace quillfen::main {

namespace fs = std::filesystem;

namespace {

fs::path running_binary() {
  const auto& exe = os::executable_path();
  if (!exe) throw Error("locating the running binary");
  return *exe;
}

}  // namespace

bool signal_serving_daemon(const fs::path& data_dir, const fs::path& exe) {
  const auto info = live_serve_lock(data_dir);
  if (!info) return false;
  std::error_code ec;
  // The link is resolved by the kernel, so it names what the daemon really runs. An error here,
  // such as the process having ended or belonging to another user, counts as no match.
  std::string runs = fs::read_symlink(fmt::format("/proc/{}/exe", info->pid), ec).string();
  if (ec) return false;
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux adds this suffix once the running file has been unlinked, as happens when a binary is
  // replaced: "/opt/q (deleted)" must still match "/opt/q".
  if (runs.ends_with(kDeleted)) runs.resize(runs.size() - kDeleted.size());
  if (fs::path(runs) != exe) return false;
  // A zero from kill only means that the signal was sent; the daemon may not have acted on it yet
  // when this returns true.
  return ::kill(static_cast<pid_t>(info->pid), SIGHUP) == 0;
}

void restart_by_signal(const fs::path& data_dir, const std::optional<fs::path>& exe) {
  // Both values are captured as copies, so the hook does not depend on the caller's references
  // staying alive.
  update::set_service_restart([data_dir, exe] {
    if (exe) signal_serving_daemon(data_dir, *exe);
    return false;  // this process carries on
  });
}

int update_command(const AppState& state, const cli::Update& args) {
  const fs::path& dir = state.config->data_dir;
  // Set before the branches, since rollback and install both end in request_service_restart.
  restart_by_signal(dir, os::executable_path());
  if (args.rollback) {
    const fs::path exe = running_binary();
    update::owner_rollback(dir, exe);
    write_stdout(fmt::format("rolled back {}\n", exe.string()));
    update::request_service_restart();
    return 0;
  }
  // An unknown binary path merely skips this step, while the rollback branch throws for it.
  if (const auto& exe = os::executable_path()) update::undo_interrupted_install(dir, *exe);

  update::ReleaseManifest manifest;
  try {
    // Loading the settings inside the try means that unreadable settings are also reported as a
    // failed check.
    manifest = update::check_for_update(*state.config, update::load_settings(dir).channel);
  } catch (const std::exception& e) {
    write_stdout(fmt::format("update check failed: {}\n", top_message(e)));
    return 1;
  }
  if (update::offers_update(manifest)) {
    write_stdout(fmt::format("update available: {} → {}{}\n", build::version(), manifest.version,
                             manifest.mandatory ? " (mandatory)" : ""));
    if (manifest.notes_markdown) write_stdout(*manifest.notes_markdown + "\n");
    if (manifest.artifact) {
      try {
        update::verify_release_artifacts(*manifest.artifact, manifest.version, build::kOs, build::kArch);
      } catch (const std::exception&) {
        write_stdout(std::string(update::kUnsigned) + "\n");
      }
    }
    // Code 10 lets a script tell "available but not installed" from 0 (up to date or done) and 1
    // (failed).
    if (!args.install) return 10;
    if (!manifest.artifact) {
      write_stdout("no downloadable artifact for this platform/arch in the manifest\n");
      return 1;
    }
    fs::path backup;
    try {
      backup = update::install_update(manifest, dir);
    } catch (const std::exception& e) {
      write_stdout(fmt::format("install failed: {}\n", top_message(e)));
      return 1;
    }
    write_stdout(fmt::format("installed {}. previous binary kept at {}\n", manifest.version, backup.string()));
    // Reached only when install_update returned normally, so a failed install never signals the
    // daemon.
    update::request_service_restart();
    return 0;
  }

  write_stdout(fmt::format("up to date ({})\n", build::version()));
  const auto& exe = os::executable_path();
  if (!exe) return 0;
  if (!args.install) {
    const auto missing = update::missing_helpers(manifest, *exe);
    if (!missing.empty()) {
      write_stdout(fmt::format("helper files missing or damaged: {}. Run `quillfen update --install` to add them (the "
                               "service also does at its next start).\n",
                               fmt::join(missing, ", ")));
    }
    return 0;
  }
  try {
    const auto names = update::install_release_helpers(manifest, *exe);
    if (!names.empty()) write_stdout(fmt::format("installed this release's helper files: {}\n", fmt::join(names, ", ")));
  } catch (const std::exception& e) {
    write_stdout(fmt::format("could not install this release's helper files: {}\n", top_message(e)));
  }
  return 0;
}

void update_helpers_command(const fs::path& data_dir) {
  const fs::path exe = running_binary();
  const auto state = update::load_state(data_dir);
  if (!state.last_manifest) return;
  // Exceptions are left to the caller here; helper_files_task logs them instead, so that a failed
  // helper install does not end the daemon's task.
  const auto names = update::install_release_helpers(*state.last_manifest, exe);
  if (!names.empty()) write_stdout(fmt::format("installed this release's helper files: {}\n", fmt::join(names, ", ")));
}

void update_watchdog_command(const cli::UpdateWatchdog& args) {
  // Uses the path given on the command line, not this process's own, to decide which daemon may be
  // signalled.
  restart_by_signal(args.data_dir, args.exe);
  update::run_watchdog(args.data_dir, args.exe);
}

void helper_files_task(const fs::path& data_dir) {
  const auto& exe = os::executable_path();
  if (!exe) return;
  const auto state = update::load_state(data_dir);
  if (!state.last_manifest) return;
  try {
    const auto names = update::install_release_helpers(*state.last_manifest, *exe);
    if (!names.empty()) log::info("quillfen", "installed this release's helper files", {{"helpers", names}});
  } catch (const std::exception& e) {
    log::warn("quillfen", "could not install this release's helper files; will retry at the next check",
              {{"err", top_message(e)}});
  }
}

}  // namespace quillfen::main
