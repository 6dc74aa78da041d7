// Installing a release, keeping its helpers whole, the health check with
// its watchdogs and rollback, and the update loop.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "audio.h"
#include "build_info.h"
#include "config.h"
#include "config_runtime.h"
#include "platform/ascii.h"
#include "platform/crypto.h"
#include "platform/detached.h"
#include "platform/log.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/runtime.h"
#include "update.h"

namespace quillfen::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillfen::update";
// The new executable's helper run; a helper it could not finish is
// installed by its next start.
constexpr auto kHelperRunLimit = std::chrono::seconds(30);
// Seconds a new release has to confirm itself. Installed at 1000, it gets the deadline 1060, and
// the watchdogs look at 1061.
constexpr std::int64_t kVerifyWindow = 60;

// Wall-clock time, because the deadline is saved in the state file and compared by other
// processes, where a steady clock's value would mean nothing.
std::int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Looks at the name itself, so a dangling symlink counts as existing. Backups and staged files are
// tested this way because any leftover under their names matters.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Follows symlinks, so a dangling one counts as absent. Targets are tested this way because a
// backup needs a real file behind the name.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

// For cleanup paths, often inside a catch block, where a second failure must not replace the error
// being reported. A file that is already gone is no error.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

[[noreturn]] void throw_with(const std::string& context, const std::error_code& ec) {
  Error e = os::io_error(ec);
  e.push_context(context);
  throw e;
}

// Links the target's backup to it, the old backup gone first.
void back_up(const fs::path& target) {
  const fs::path backup = backup_path(target);
  std::error_code ec;
  // A hard link cannot be created over an existing name, so a stale backup would make the next
  // step fail.
  if (exists_no_follow(backup)) {
    fs::remove(backup, ec);
    if (ec) throw os::io_error(ec);
  }
  // A link rather than a move keeps the target's name filled all the time. Until the rename that
  // follows, backup and target are one file under two names, which undo_interrupted_install
  // detects with same_file.
  fs::create_hard_link(target, backup, ec);
  if (ec) throw_with(fmt::format("backing up {}", target.string()), ec);
}

void rename_into_place(const fs::path& staged, const fs::path& target) {
  std::error_code ec;
  // The rename swaps what the target's name refers to and leaves the old file's contents alone, so
  // the backup link keeps the previous release. It also uses up the staged name, and the
  // interrupted-install undo reads progress from that.
  fs::rename(staged, target, ec);
  if (ec) throw_with(fmt::format("installing {}", target.string()), ec);
}

fs::path journal_path(const fs::path& data_dir) { return data_dir / kInstallJournal; }

// The running executable for callers that may go without it.
fs::path running_executable() {
  const auto& exe = os::executable_path();
  if (!exe) throw Error("locating the running binary");
  return *exe;
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

// Holds the handler in a function-local static, built on first use. The reference is unguarded, so
// callers take g_restart_mutex first.
std::optional<std::function<bool()>>& restart_handler() {
  static std::optional<std::function<bool()>> h;
  return h;
}
std::mutex g_restart_mutex;

}  // namespace

fs::path install_dir(const fs::path& exe) {
  const fs::path parent = exe.parent_path();
  // A bare "quillfen" has no parent and gives ".", while "/opt/bin/quillfen" gives "/opt/bin".
  return parent.empty() ? fs::path(".") : parent;
}

// ===========================================================================
// File steps

std::vector<fs::path> install_file(const std::vector<InstallEntry>& entries, const AfterRename& after) {
  std::vector<fs::path> installed;
  try {
    for (const auto& e : entries) {
      if (present(e.target)) {
        back_up(e.target);
      } else if (exists_no_follow(backup_path(e.target))) {
        // A backup of a file that is gone would come back on a restore in
        // place of removing the new file.
        std::error_code ec;
        fs::remove(backup_path(e.target), ec);
        if (ec) throw os::io_error(ec);
      }
      rename_into_place(e.staged, e.target);
      // Recorded only after the rename, so the catch block restores just the targets that changed.
      // Recording comes before the hook, so a throw from the hook rolls this target back too.
      installed.push_back(e.target);
      if (after) after(e.target);
    }
  } catch (...) {
    restore_backups(installed);
    // Entries already renamed have no staged file left, so for them this does nothing.
    for (const auto& e : entries) remove_quietly(e.staged);
    throw;
  }
  return installed;
}

// Pass only targets that were really replaced or created: a target without a backup is taken for a
// new file and deleted. Errors are dropped so that one stuck file does not keep the others from
// being restored.
void restore_backups(const std::vector<fs::path>& targets) {
  for (const auto& target : targets) {
    const fs::path backup = backup_path(target);
    std::error_code ec;
    if (!exists_no_follow(backup)) {
      fs::remove(target, ec);
    } else {
      fs::rename(backup, target, ec);
    }
  }
}

InstalledRelease install_release_files(const fs::path& exe, const std::vector<FetchedHelper>& helpers,
                                       const fs::path& data_dir, std::string_view version, const AfterRename& after) {
  const fs::path dir = install_dir(exe);
  // The executable's download is already staged by the caller. It is listed first so that a
  // failure at any later step removes it as well.
  std::vector<fs::path> staged{staged_path(exe)};
  auto drop_staged = [&] {
    for (const auto& s : staged) remove_quietly(s);
  };
  std::vector<InstallEntry> entries;
  try {
    for (auto name : kHelperNames) {
      bool carried = false;
      for (const auto& h : helpers) carried = carried || h.name == name;
      // A rollback restores whatever helper backups it finds. One left from an earlier update
      // would replace a helper this release never touched, so backups of helpers it does not carry
      // go first.
      if (!carried) remove_quietly(backup_path(dir / std::string(name)));
    }
    save_download(exe);
    for (const auto& h : helpers) {
      bool known = false;
      for (auto name : kHelperNames) known = known || h.name == name;
      // Undo and rollback walk kHelperNames only, so a helper outside that list could be installed
      // but never brought back.
      if (!known) throw Error(fmt::format("refusing to install unknown helper {}", h.name));
      const fs::path target = dir / h.name;
      staged.push_back(staged_path(target));
      save_download(target);
      entries.push_back(InstallEntry{target, staged_path(target)});
    }
    // Staged bytes and their names reach the disk before any rename.
    with_context(fmt::format("writing {}", dir.string()), [&] { os::sync_to_disk(dir); });

    // The journal is saved after the staged files are synced and before the first rename. If the
    // process dies between renames, the next start can tell from it which files to judge.
    InstallJournal journal;
    journal.version = std::string(version);
    journal.previous_version = std::string(build::version());
    // Absolute paths, because undo_interrupted_install compares them with absolute paths and may
    // run from another working directory.
    for (const auto& e : entries) journal.targets.push_back(fs::absolute(e.target).string());
    journal.targets.push_back(fs::absolute(exe).string());
    for (const auto& t : journal.targets) {
      // Targets with no file yet have no backup to return to, so an undo must delete them instead.
      if (!present(t)) journal.created.push_back(t);
    }
    os::save_in_folder(data_dir, kInstallJournal, json::write_pretty(journal));
  } catch (...) {
    drop_staged();
    throw;
  }

  // The journal goes last. A crash halfway through this cleanup still leaves it for the next start
  // to finish the job.
  auto undo = [&](const std::vector<fs::path>& done) {
    restore_backups(done);
    drop_staged();
    remove_quietly(journal_path(data_dir));
  };
  std::vector<fs::path> done;
  try {
    done = install_file(entries, after);
  } catch (...) {
    // install_file has already put its own targets back, so only the staged files and the journal
    // remain to clear.
    undo({});
    throw;
  }
  try {
    // The executable is replaced after every helper, so the new release cannot start from its
    // place beside helpers still waiting to be renamed.
    if (present(exe)) back_up(exe);
    try {
      rename_into_place(staged_path(exe), exe);
    } catch (...) {
      // The rename failed, so the backup is just a second name for the executable still in place,
      // not a previous release. The executable is not in `done` yet; if it were, the undo below
      // would find no backup and delete it.
      remove_quietly(backup_path(exe));
      throw;
    }
  } catch (...) {
    undo(done);
    throw;
  }
  done.push_back(exe);
  if (after) after(exe);
  // The journal stays on success. The caller removes it once the pending state is saved, so a
  // crash between the two is still undone.
  return InstalledRelease{backup_path(exe), done};
}

// Answers true only when the previous executable was put back, which means the running process may
// be the release just withdrawn. The caller then asks for a restart.
bool undo_interrupted_install(const fs::path& data_dir, const fs::path& exe) {
  const fs::path path = journal_path(data_dir);
  if (!exists_no_follow(path)) return false;
  os::FolderLock install(install_dir(exe), std::try_to_lock);
  if (!install.owns_lock()) return false;  // a live install owns the journal
  const UpdateState state = load_state(data_dir);
  // A journal that cannot be read or parsed leaves this empty: no target is touched, and the
  // journal is still removed below.
  std::optional<InstallJournal> journal;
  if (auto text = os::read_file_if_readable(path)) {
    try {
      journal = json::read<InstallJournal>(*text);
    } catch (const std::exception&) {
    }
  }
  // Saving the pending state is the point where an install counts as done. With a journal for
  // 2.0.0 and a pending 2.0.0, the files stay and the watchdogs judge them.
  if (journal && state.pending_verify && state.pending_version == journal->version) {
    remove_quietly(path);  // the install finished; only its journal was left
    return false;
  }
  bool came_back = false;
  if (journal) {
    std::vector<fs::path> allowed{fs::absolute(exe)};
    for (auto name : kHelperNames) allowed.push_back(fs::absolute(install_dir(exe) / std::string(name)));
    for (const auto& text : journal->targets) {
      const fs::path target(text);
      // Only the executable and the known helpers may be changed here, so a damaged journal cannot
      // cause other files to be renamed or deleted.
      if (std::find(allowed.begin(), allowed.end(), target) == allowed.end()) continue;
      const fs::path backup = backup_path(target);
      std::error_code ec;
      // A staged file still there means its rename never happened and the target is still the old
      // one, so dropping the staged file is enough.
      if (exists_no_follow(staged_path(target))) {
        fs::remove(staged_path(target), ec);
      } else if (present(backup) && !same_file(backup, target)) {
        fs::rename(backup, target, ec);
        if (!ec && target == fs::absolute(exe)) came_back = true;
      } else if (std::find(journal->created.begin(), journal->created.end(), text) != journal->created.end()) {
        fs::remove(target, ec);
      }
    }
    try {
      // Synced before the journal is removed, so a power loss does not drop the record while the
      // restoring renames are still unsaved. A failure here does not stop the undo.
      os::sync_to_disk(install_dir(exe));
    } catch (const std::exception&) {
    }
  }
  remove_quietly(path);
  log::warn(kTarget, "an interrupted update install was undone");
  return came_back;
}

// ===========================================================================
// The install

fs::path install_update(const ReleaseManifest& manifest, const fs::path& data_dir, const InstallOptions& options) {
  if (!is_newer_version(build::version(), manifest.version)) {
    throw Error("refusing to install the current or an older version");
  }
  auto refuse_pending = [](const UpdateState& s) {
    if (s.pending_verify) throw Error("an installed update is waiting for restart");
  };
  // Checked three times: here before any download, again under the folder lock, and finally inside
  // the state update, because another process may finish an install in between.
  refuse_pending(load_state(data_dir));
  if (!manifest.artifact) throw Error("no artifact for this platform");
  const Artifact& artifact = *manifest.artifact;
  try {
    verify_main_artifact(artifact, manifest.version, build::kOs, build::kArch, options.trust);
  } catch (const Error& e) {
    throw Error(e.top());
  }
  const fs::path exe = options.executable ? *options.executable : running_executable();
  const fs::path dir = install_dir(exe);

  InstalledRelease installed;
  {
    // The lock covers download, renames and state saving, and ends with this block. The steps
    // after it lock the same folder themselves, as do the restore and the rollbacks.
    os::FolderLock install(dir);
    refuse_pending(load_state(data_dir));
    const fs::path staged = download_artifact(artifact.url, artifact.sha256, artifact.size, exe);
    std::vector<FetchedHelper> helpers;
    try {
      helpers = fetch_artifact(artifact.helpers, manifest.version, dir, options.trust);
      installed = install_release_files(exe, helpers, data_dir, manifest.version);
    } catch (...) {
      remove_quietly(staged);
      for (const auto& h : helpers) remove_quietly(h.staged);
      throw;
    }
    try {
      const std::int64_t deadline = now_unix() + kVerifyWindow;
      // From here on a failure is handled by rollback through the state, no longer by undo through
      // the journal.
      modify_state(data_dir, [&](UpdateState& s) {
        refuse_pending(s);
        s.pending_verify = true;
        s.pending_version = manifest.version;
        s.previous_version = std::string(build::version());
        s.verify_deadline = deadline;
        s.last_result = fmt::format("Installed {}; waiting for restart", manifest.version);
        s.last_manifest = manifest;
      });
    } catch (const std::exception& e) {
      // Without a saved deadline no watchdog would ever judge the new files, so they are taken
      // back at once.
      restore_backups(installed.targets);
      remove_quietly(journal_path(data_dir));
      throw Error(top_message(e));
    }
    remove_quietly(journal_path(data_dir));
  }

  try {
    // Runs from the backup, that is the previous executable, so the rollback still works when the
    // new one cannot start at all.
    start_rollback_watchdog(installed.backup, data_dir, exe);
  } catch (const std::exception& e) {
    // With no watchdog running, a release that fails to start would stay, so the install is
    // reversed. If that fails too, its error is the one reported, and the state stays pending.
    try {
      os::FolderLock install(dir);
      restore_previous_binaries(exe);
    } catch (const std::exception& restore) {
      throw Error(top_message(restore));
    }
    // Also marks the version as suppressed, which keeps the update loop from installing it again
    // on its next cycle.
    record_rollback(data_dir);
    throw Error(top_message(e));
  }
  // The deadline normally lies ahead, so this starts a second watchdog as a thread of this
  // process, beside the detached one.
  check_pending_health(data_dir, exe);

  // The executable is installed and watched by now, so trouble with the helper run is only logged
  // and does not fail the install.
  try {
    process::Options run;
    run.program = exe;
    run.args = {"update-helpers", "--data-dir", data_dir.string()};
    run.timeout = kHelperRunLimit;
    run.discard_stderr = true;
    const auto result = process::run(run);
    if (result.timed_out) {
      log::warn(kTarget, "installing the new release's helpers timed out; it will retry at its next start");
    } else if (!result.success()) {
      const process::ExitStatus status{result.exit_code, result.signal};
      log::info(kTarget, "the new binary did not install its helpers now; it will at its next start",
                {{"status", process::status_text(status)}});
    }
  } catch (const std::exception& e) {
    log::info(kTarget, "could not run the new binary to install its helpers; it will at its next start",
              {{"err", top_message(e)}});
  }
  return installed.backup;
}

// ===========================================================================
// Helper programs

bool describes_this_build(const ReleaseManifest& manifest) {
  // Two versions are the same when neither is newer than the other. Both must parse first, so that
  // an unreadable version is not taken for a match.
  return parse_version(manifest.version) && parse_version(build::version()) &&
         !is_newer_version(build::version(), manifest.version) &&
         !is_newer_version(manifest.version, build::version());
}

bool helper_missing_or_damaged(const fs::path& dir, const HelperArtifact& helper) {
  try {
    // Hashing a missing or unreadable file throws, which counts as damaged. Both digests are
    // lowered so that "AB12" and "ab12" match.
    return ascii::lowered(crypto::sha256_file_hex(dir / helper.name)) != ascii::lowered(helper.sha256);
  } catch (const std::exception&) {
    return true;
  }
}

std::vector<std::string> missing_helpers(const ReleaseManifest& manifest, const fs::path& exe) {
  // An empty answer also covers the cases that cannot be judged: another release's manifest, no
  // artifact, or an executable path without a folder.
  if (!describes_this_build(manifest) || !manifest.artifact || exe.parent_path().empty()) return {};
  std::vector<std::string> out;
  for (const auto& h : helper_names(manifest.artifact->helpers)) {
    if (helper_missing_or_damaged(exe.parent_path(), h)) out.push_back(h.name);
  }
  return out;
}

std::vector<std::string> install_release_helpers(const ReleaseManifest& manifest, const fs::path& exe,
                                                 const build::TrustedKey& trust) {
  if (!describes_this_build(manifest) || !manifest.artifact) return {};
  if (exe.parent_path().empty()) throw Error("locating the install directory");
  const fs::path dir = exe.parent_path();
  os::FolderLock install(dir);
  // Worked out under the lock, since an install that held it before may have supplied the helpers
  // already. Only those still missing are downloaded.
  const auto missing = missing_helpers(manifest, exe);
  std::vector<HelperArtifact> kept;
  for (const auto& h : helper_names(manifest.artifact->helpers)) {
    if (std::find(missing.begin(), missing.end(), h.name) != missing.end()) kept.push_back(h);
  }
  if (kept.empty()) return {};
  const auto fetched = fetch_artifact(kept, manifest.version, dir, trust);
  std::vector<InstallEntry> entries;
  try {
    for (const auto& f : fetched) {
      save_download(dir / f.name);
      entries.push_back(InstallEntry{dir / f.name, f.staged});
    }
  } catch (...) {
    // Covers only the steps up to here; install_file below removes the staged files itself when it
    // fails.
    for (const auto& f : fetched) remove_quietly(f.staged);
    throw;
  }
  install_file(entries);
  std::vector<std::string> names;
  for (const auto& f : fetched) names.push_back(f.name);
  return names;
}

// ===========================================================================
// Health, watchdogs, rollback

void set_service_restart(std::function<bool()> handler) {
  std::lock_guard l(g_restart_mutex);
  restart_handler() = std::move(handler);
}

bool request_service_restart() {
  if (os::env_bytes(kSkipRestartVariable.data())) return false;
  std::function<bool()> handler;
  {
    std::lock_guard l(g_restart_mutex);
    // The handler is copied out and called after the mutex is released, so a slow handler blocks
    // nobody and may itself call set_service_restart.
    if (restart_handler()) handler = *restart_handler();
  }
  if (!handler) {
    log::warn(kTarget, "no service to restart here — restart quillfen yourself");
    return false;
  }
  return handler();
}

void restore_helper_backups(const fs::path& dir) {
  for (auto name : kHelperNames) {
    const fs::path target = dir / std::string(name);
    // Unlike restore_backups, a helper without a backup is left alone, since here that usually
    // means the update did not replace it. A failed rename does not stop the rest.
    if (!exists_no_follow(backup_path(target))) continue;
    std::error_code ec;
    fs::rename(backup_path(target), target, ec);
  }
}

// Callers hold the install folder's lock. The rename uses up the backup, so a second call throws;
// roll_back relies on this to notice a rollback that was cut short.
void restore_previous_binaries(const fs::path& exe) {
  const fs::path backup = backup_path(exe);
  if (!exists_no_follow(backup)) throw Error(fmt::format("no previous binary at {} to roll back to", backup.string()));
  std::error_code ec;
  fs::rename(backup, exe, ec);
  if (ec) throw_with(fmt::format("restoring {}", exe.string()), ec);
  if (!exe.parent_path().empty()) restore_helper_backups(exe.parent_path());
}

void record_rollback(const fs::path& data_dir) {
  try {
    modify_state(data_dir, [](UpdateState& s) {
      // After a confirmed update no version is pending, so an owner's rollback suppresses the
      // running version instead.
      s.suppressed_version = s.pending_version.value_or(std::string(build::version()));
      s.pending_verify = false;
      s.pending_version.reset();
      s.previous_version.reset();
      s.verify_deadline.reset();
      s.last_result = "Rolled back to the previous version";
    });
  } catch (const std::exception&) {
    // The files are back; the record is only the owner's note.
  }
}

void owner_rollback(const fs::path& data_dir, const fs::path& exe) {
  os::FolderLock install(install_dir(exe));
  restore_previous_binaries(exe);
  record_rollback(data_dir);
}

bool roll_back(const fs::path& data_dir, const fs::path& exe) {
  os::FolderLock install(install_dir(exe));
  bool rolled = false;
  modify_state(data_dir, [&](UpdateState& s) {
    // The detached watchdog, the thread and a new start may all get here. The lock and this test
    // let one of them do the work, and the others answer false.
    if (!s.pending_verify) return;
    try {
      restore_previous_binaries(exe);
    } catch (const Error&) {
      // Killed after the executable came back: the old release already
      // runs from its place; only its helpers and the record are left.
      const bool old_in_place = !exists_no_follow(backup_path(exe)) &&
                                s.previous_version == build::version() && same_file("/proc/self/exe", exe);
      // Leaves before any field changes, so the update still counts as pending.
      if (!old_in_place) throw;
      if (!exe.parent_path().empty()) restore_helper_backups(exe.parent_path());
    }
    const std::string failed = s.pending_version.value_or("unknown");
    const std::string previous = s.previous_version.value_or("previous version");
    s.pending_verify = false;
    s.pending_version.reset();
    s.previous_version.reset();
    s.verify_deadline.reset();
    // Rolling back from 2.1.0 stores "2.1.0" here, and the update loop then skips exactly that
    // version but still takes 2.2.0.
    s.suppressed_version = failed;
    s.last_result = fmt::format("Update to {} failed to start; rolled back to {}", failed, previous);
    rolled = true;
  });
  return rolled;
}

namespace {

// Sleeps one second past the saved deadline (at least one second), then
// answers whether the update is still unconfirmed past it; false when
// `stop` came first.
bool unconfirmed_after_deadline(const fs::path& data_dir, const std::stop_token& stop = {}) {
  const std::int64_t deadline = load_state(data_dir).verify_deadline.value_or(0);
  // With the deadline at 1060 and the time 1000 this sleeps 61 seconds; with a deadline long past,
  // or none saved, one second.
  if (!runtime::sleep_for(stop, std::chrono::seconds(std::max<std::int64_t>(deadline - now_unix(), 0) + 1)))
    return false;
  // Read again after the sleep, because the release may have confirmed itself meanwhile, or a
  // later install may have set a new deadline.
  const UpdateState s = load_state(data_dir);
  return s.pending_verify && now_unix() >= s.verify_deadline.value_or(0);
}

}  // namespace

void sweep_staged_files(const fs::path& data_dir, const fs::path& exe) {
  // An install that was cut short is the undo's to judge.
  if (exists_no_follow(journal_path(data_dir))) return;
  os::FolderLock install(install_dir(exe), std::try_to_lock);
  if (!install.owns_lock()) return;  // a live install is staging them
  try {
    // Both conditions are tested under the lock, as an install may have started and died since the
    // first look. A pending update keeps its files until it is judged.
    if (exists_no_follow(journal_path(data_dir)) || load_state(data_dir).pending_verify) return;
  } catch (const std::exception&) {
    return;  // unreadable state: nothing is judged without it
  }
  std::vector<fs::path> targets{exe};
  for (auto name : kHelperNames) targets.push_back(install_dir(exe) / std::string(name));
  for (const fs::path& target : targets) {
    const fs::path staged = staged_path(target);
    // Besides the finished download, its ".part" companion is removed.
    for (const fs::path& file : {staged, fs::path(staged.string() + ".part")}) {
      if (!exists_no_follow(file)) continue;
      std::error_code ec;
      fs::remove(file, ec);
      if (!ec) log::info(kTarget, "removed a staged update file no install will use", {{"path", file.string()}});
    }
  }
}

// The order matters: an interrupted install is undone first, then leftovers are swept, then the
// pending update is judged. Throwing tells the caller that its files were rolled back and it
// should not carry on as a healthy start.
void check_pending_health(const fs::path& data_dir, const fs::path& exe) {
  if (undo_interrupted_install(data_dir, exe)) {
    request_service_restart();
    throw Error(std::string(kHealthRolledBack));
  }
  sweep_staged_files(data_dir, exe);
  const UpdateState s = load_state(data_dir);
  if (!s.pending_verify) return;
  if (now_unix() < s.verify_deadline.value_or(0)) {
    // A daemon that stops before the deadline leaves the judgement to its
    // next start, which finds the deadline passed; so the exit stops it.
    detached::spawn_stoppable(
        [data_dir, exe](std::stop_token stop) { health_watchdog_thread(data_dir, exe, stop); });
    return;
  }
  // The answer is not used: if another watchdog rolled back first, this process still has to make
  // way for the restored release.
  roll_back(data_dir, exe);
  request_service_restart();
  throw Error(std::string(kHealthRolledBack));
}

void check_pending_health(const fs::path& data_dir) {
  if (const auto& exe = os::executable_path()) return check_pending_health(data_dir, *exe);
  // Not knowing the executable matters only while an update is pending, since it could then be
  // neither watched nor rolled back.
  if (load_state(data_dir).pending_verify) throw Error("locating the running binary");
}

void confirm_health(const fs::path& data_dir) {
  const UpdateState s = load_state(data_dir);
  if (!s.pending_verify) return;
  // Past the deadline a watchdog may already be restoring the old files, so a late confirmation is
  // refused.
  if (now_unix() >= s.verify_deadline.value_or(0)) throw Error("update health deadline expired");
  // The old process keeps running after an install until it restarts, and it must not vouch for a
  // release it is not.
  if (s.pending_version != build::version()) return;
  modify_state(data_dir, [](UpdateState& st) {
    // Tested again inside the state update, because a rollback may have cleared the pending
    // version since the first read.
    if (!st.pending_verify || st.pending_version != build::version()) return;
    st.pending_verify = false;
    st.pending_version.reset();
    st.previous_version.reset();
    st.verify_deadline.reset();
    st.last_result = fmt::format("Updated to {} successfully", build::version());
  });
}

void start_rollback_watchdog(const fs::path& program, const fs::path& data_dir, const fs::path& exe) {
  with_context("starting update rollback watchdog", [&] {
    process::spawn_detached(program, {"update-watchdog", "--data-dir", data_dir.string(), "--exe", exe.string()});
  });
}

void run_watchdog(const fs::path& data_dir, const fs::path& exe) {
  // No stop token is passed, so this sleeps through the whole window; errors go to the caller.
  if (!unconfirmed_after_deadline(data_dir)) return;
  if (roll_back(data_dir, exe)) request_service_restart();
}

void health_watchdog_thread(const fs::path& data_dir, const fs::path& exe, std::stop_token stop) {
  try {
    if (!unconfirmed_after_deadline(data_dir, stop)) return;
    if (!roll_back(data_dir, exe)) return;
  } catch (const std::exception& e) {
    log::error(kTarget, "automatic update rollback failed", {{"err", std::string(e.what())}});
    return;
  }
  // When no restart could be arranged, the process ends itself rather than go on running a release
  // whose files were withdrawn.
  if (request_service_restart()) return;
  // _Exit runs no destructors or exit handlers and need not flush stdio, so buffered output is
  // written out first.
  std::fflush(nullptr);
  std::_Exit(1);
}

// ===========================================================================
// The update loop

std::chrono::seconds loop_wait(std::uint64_t interval_hours, std::uint64_t random) {
  // Zero becomes one hour and anything above 168 becomes a week. The random part adds 0 to 599
  // seconds to spread the checks: 24 hours with random 1234 gives 86400 + 34 = 86434.
  const std::uint64_t hours = interval_hours == 0 ? 1 : std::min<std::uint64_t>(interval_hours, 168);
  return std::chrono::seconds(hours * 3600 + random % 600);
}

namespace {

// One cycle; answers the settings it read at its start.
UpdateSettings update_cycle(const config::Config& config, const LoopHooks& hooks) {
  // Read anew in each cycle, so a changed setting takes effect without a restart.
  const UpdateSettings settings = load_settings(config.data_dir);
  if (!settings.auto_check) return settings;
  ReleaseManifest manifest;
  try {
    manifest = check_for_update(config, settings.channel, hooks.stop);
  } catch (const std::exception& e) {
    log::debug(kTarget, "update check failed", {{"err", top_message(e)}});
    return settings;
  }
  if (offers_update(manifest)) {
    log::info(kTarget, "update available", {{"version", manifest.version}, {"mandatory", manifest.mandatory}});
    const UpdateState state = load_state(config.data_dir);
    // A version that was rolled back is still reported as available but not installed again, which
    // would otherwise repeat the failure in every cycle.
    if (!settings.auto_install || state.suppressed_version == manifest.version ||
        install_block_reason(config.data_dir, manifest, hooks.trust) || !manifest.artifact) {
      return settings;
    }
    try {
      hooks.install ? hooks.install(manifest) : install_update(manifest, config.data_dir);
    } catch (const std::exception& e) {
      log::warn(kTarget, "auto-install failed", {{"err", top_message(e)}});
      return settings;
    }
    log::info(kTarget, "auto-installed update, restarting", {{"version", manifest.version}});
    // This process still runs the old code; the restart is what brings up the new release, so it
    // can confirm itself before the deadline.
    request_service_restart();
    return settings;
  }
  // Reached only when no update is offered. The manifest may then describe the running release,
  // and its missing or damaged helpers are replaced.
  const auto exe = hooks.executable ? hooks.executable : os::executable_path();
  if (!exe) return settings;
  try {
    const auto names = install_release_helpers(manifest, *exe, hooks.trust);
    if (!names.empty()) log::info(kTarget, "installed this release's helper files", {{"helpers", names}});
  } catch (const std::exception& e) {
    log::warn(kTarget, "could not install this release's helper files", {{"err", top_message(e)}});
  }
  return settings;
}

}  // namespace

void run_update_loop(const config::Config& config, const LoopHooks& hooks) {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  while (true) {
    const UpdateSettings settings = update_cycle(config, hooks);
    const auto wait = loop_wait(settings.interval_hours, hooks.random ? hooks.random() : generator());
    // The hook does the sleeping, and false from it ends the loop. The first cycle runs before any
    // wait.
    if (!hooks.wait(wait)) return;
  }
}

}  // namespace quillfen::update
