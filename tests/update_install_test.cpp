// Installing release files, undoing a killed install, the health check,
// rollback and the update loop, on real files.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "config.h"
#include "platform/crypto.h"
#include "platform/detached.h"
#include "platform/os.h"
#include "support/log_capture.h"
#include "support/read_error.h"
#include "support/signing.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"
#include "support/test_state.h"
#include "update.h"

using namespace quillfen;
namespace fs = std::filesystem;

namespace {

// Calls the update functions in process, on short text files in place of programs, so that a whole
// folder can be compared before and after. Release lays out the folders, stage() puts new files
// where an install expects them and files() takes the snapshot. Kills are real: a forked child
// dies between renames. The health tests save an UpdateState by hand and let confirmation,
// rollback or the watchdog judge it, and LoopRig runs the update loop with its waits, randomness
// and installs hooked, so no test sleeps through an interval.
std::string error_of(const std::function<void()>& f) { return test::error_text(f, "no error"); }

void put(const fs::path& p, const std::string& text) { os::write_file_atomic(p, text, 0755); }
std::string get(const fs::path& p) { return os::read_file_if_readable(p).value_or("<none>"); }
// Equal inodes show that a file was linked or renamed, where equal contents could also come from a
// copy. An absent file gives 0.
ino_t inode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// An install folder with an old executable and helper, and a data folder.
struct Release {
  // Each path is built from the members above it, so this declaration order has to stay.
  test::TempDir tmp;
  fs::path bin = tmp / "bin";
  fs::path data = tmp / "data";
  fs::path exe = bin / "quillfen";
  Release() {
    fs::create_directories(bin);
    fs::create_directories(data);
    put(exe, "old quillfen");
    put(bin / "quillfen-speech", "old speech");
  }
  // The new files staged as a download leaves them.
  std::vector<update::FetchedHelper> stage(const std::vector<std::string>& helpers) {
    // Staged files lie in the install folder itself, beside the files they will replace, so an
    // install can move them in by rename. They also show up in files() until they are used or
    // removed.
    put(update::staged_path(exe), "new quillfen");
    std::vector<update::FetchedHelper> out;
    for (const auto& h : helpers) {
      put(update::staged_path(bin / h), "new " + h);
      out.push_back({h, update::staged_path(bin / h)});
    }
    return out;
  }
  // The map is ordered by name, so two snapshots compare equal whatever order the directory is
  // listed in. A directory is recorded as "<dir>" without its contents.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(bin)) {
      out[e.path().filename().string()] = fs::is_directory(e.path()) ? "<dir>" : get(e.path());
    }
    return out;
  }
};

}  // namespace

TEST(UpdateInstall, ReplacesByRenamesKeepingThePreviousFiles) {
  Release r;
  // This backup belongs to a helper the release does not carry. It is absent from the folder
  // listing expected below, so an install must clear out old backups, not just overwrite those it
  // needs.
  put(r.bin / "quillfen-whisper.previous", "stale");
  const ino_t old_exe = inode(r.exe);
  const auto installed = update::install_release_files(r.exe, r.stage({"quillfen-speech", "quillfen-transcribe"}),
                                                       r.data, "0.7.5");
  EXPECT_EQ(installed.backup, r.bin / "quillfen.previous");
  // The executable comes last, after the helpers in the order they were staged. The kill tests
  // count renames by this order.
  EXPECT_EQ(installed.targets,
            (std::vector<fs::path>{r.bin / "quillfen-speech", r.bin / "quillfen-transcribe", r.exe}));
  // Comparing the whole folder also proves that no staged file is left over, and that a helper
  // without an earlier copy gets no backup.
  EXPECT_EQ(r.files(), (std::map<std::string, std::string>{{"quillfen", "new quillfen"},
                                                           {"quillfen.previous", "old quillfen"},
                                                           {"quillfen-speech", "new quillfen-speech"},
                                                           {"quillfen-speech.previous", "old speech"},
                                                           {"quillfen-transcribe", "new quillfen-transcribe"}}));
  // The backup is the old file itself and not a copy of it.
  EXPECT_EQ(inode(r.bin / "quillfen.previous"), old_exe);
  // The journal outlives this call: it is what a later start uses to undo the install. Of the
  // three targets, `created` lists just quillfen-transcribe, the one with no older file, because
  // undoing it means deletion and not restoring.
  const auto journal = json::read<update::InstallJournal>(get(r.data / "update-install.json"));
  EXPECT_EQ(journal.version, "0.7.5");
  EXPECT_EQ(journal.previous_version, "0.7.4");
  EXPECT_EQ(journal.created, std::vector<std::string>{(r.bin / "quillfen-transcribe").string()});

  // One generation of backups: the next install links the current files.
  fs::remove(r.data / "update-install.json");
  update::install_release_files(r.exe, r.stage({}), r.data, "0.7.6");
  // The backup now holds what the first install put in place; "old quillfen" is gone for good.
  EXPECT_EQ(get(r.bin / "quillfen.previous"), "new quillfen");
  EXPECT_FALSE(fs::exists(r.bin / "quillfen-speech.previous"));  // the release carries no helper
}

TEST(UpdateInstall, AFailureLeavesEveryFileAsItWas) {
  struct Case {
    std::string name;
    // Runs before the snapshot is taken, so the obstacle it creates is part of the state that must
    // survive.
    std::function<void(Release&)> spoil;
    std::vector<std::string> helpers;
    std::string error;
  } cases[] = {
      {"unknown helper", [](Release&) {}, {"quillfen-speech", "quillfen-speech.exe"},
       "refusing to install unknown helper quillfen-speech.exe"},
      {"a helper that cannot be renamed",
       [](Release& r) {
         // A directory with something in it stands where the helper should go. It cannot be
         // handled as a file, and the install fails on it after quillfen-speech, which comes
         // earlier in the list.
         fs::create_directories(r.bin / "quillfen-whisper" / "inside");
       },
       {"quillfen-speech", "quillfen-whisper"}, "backing up "},
      {"the executable cannot be renamed",
       [](Release& r) {
         // The executable is last in line, so whatever was already done for both helpers has to be
         // taken back.
         fs::remove(r.exe);
         fs::create_directories(r.exe / "inside");
       },
       {"quillfen-speech", "quillfen-transcribe"}, "backing up "},
  };
  for (auto& c : cases) {
    Release r;
    c.spoil(r);
    // Taken before staging, so the comparison after the failure also demands that the staged files
    // are gone.
    const auto before = r.files();
    auto fetched = r.stage(c.helpers);
    if (c.helpers.back() == "quillfen-speech.exe") fetched.back().name = "quillfen-speech.exe";
    const std::string err = error_of([&] { update::install_release_files(r.exe, fetched, r.data, "0.7.5"); });
    // Compares the beginning only, as the "backing up " cases leave the rest of the message open.
    EXPECT_TRUE(err.starts_with(c.error)) << c.name << ": " << err;
    EXPECT_EQ(r.files(), before) << c.name;
    // With everything already put back, a journal left here would make the next start undo an
    // install that did not happen.
    EXPECT_FALSE(fs::exists(r.data / "update-install.json")) << c.name;
  }
}

TEST(UpdateInstall, AHelperNewToTheFolderIsRemovedAgainOnAFailure) {
  Release r;
  // There is a .previous file for whisper but no whisper. An undo that trusted this backup would
  // bring the stale text back under the helper's name; the helper has to be absent afterwards.
  put(r.bin / "quillfen-whisper.previous", "stale backup of a file that is gone");
  fs::create_directories(r.bin / "quillfen-transcribe" / "inside");  // fails after whisper is in
  const auto before = r.files();
  auto fetched = r.stage({"quillfen-whisper", "quillfen-transcribe"});
  EXPECT_NE(error_of([&] { update::install_release_files(r.exe, fetched, r.data, "0.7.5"); }), "no error");
  auto after = r.files();
  EXPECT_FALSE(after.contains("quillfen-whisper"));
  EXPECT_EQ(after["quillfen"], "old quillfen");
  EXPECT_EQ(after["quillfen-speech"], "old speech");
}

// Two helpers and the executable make three renames, so killing after 1, 2 and 3 covers every
// point between them and the moment after the last, when the files are all new but no pending
// update has been recorded.
TEST(UpdateInstall, AnInstallKilledAfterEachRenameIsUndoneByTheNextStart) {
  for (int kill_after = 1; kill_after <= 3; ++kill_after) {
    Release r;
    // Taken before staging: the undo must also remove the staged files that the killed child had
    // not renamed yet.
    const auto before = r.files();
    auto fetched = r.stage({"quillfen-speech", "quillfen-whisper"});
    // The install runs in a child process because the kill has to end a whole process, without
    // harming the test run.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int renames = 0;
      try {
        update::install_release_files(r.exe, fetched, r.data, "0.7.5", [&](const fs::path&) {
          // SIGKILL cannot be caught, so no catch block or destructor tidies up in the child.
          // Whatever the undo needs must already be on disk by the first rename.
          if (++renames == kill_after) ::kill(::getpid(), SIGKILL);
        });
      } catch (...) {
      }
      ::_exit(0);
    }
    // If the hook never killed the child, it would leave through _exit(0), which is not a death by
    // signal, and the test stops here instead of passing for the wrong reason.
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << kill_after;
    // Makes sure the kill really left a changed folder, or the undo would be tested on nothing.
    EXPECT_NE(r.files(), before) << kill_after;

    test::LogCapture log("warn");
    // The result says whether the executable itself had been swapped. That is the third rename, so
    // the undo returns false after 1 and 2, although it restores files in those cases too.
    EXPECT_EQ(update::undo_interrupted_install(r.data, r.exe), kill_after == 3) << kill_after;
    EXPECT_EQ(r.files(), before) << kill_after;
    EXPECT_FALSE(fs::exists(r.data / "update-install.json"));
    EXPECT_NE(log.text().find("an interrupted update install was undone"), std::string::npos);
    // The journal went with the first undo, so a second call has nothing to act on.
    EXPECT_FALSE(update::undo_interrupted_install(r.data, r.exe));
  }
}

TEST(UpdateInstall, AJournalOfThePendingVersionOrOfALiveInstallIsLeftAlone) {
  Release r;
  // Leaves both the installed files and the 0.7.5 journal behind, which is all an interrupted
  // install looks like from outside. The lock and the saved state are what tell the cases apart.
  update::install_release_files(r.exe, r.stage({"quillfen-speech"}), r.data, "0.7.5");
  const auto installed = r.files();
  {
    // A live install (here another thread) holds the folder.
    std::promise<void> locked, done;
    // The two promises fix the order: the undo is called only once the thread holds the lock, and
    // the thread keeps it until `done` is set.
    std::thread holder([&] {
      os::FolderLock lock(r.bin);
      locked.set_value();
      done.get_future().wait();
    });
    locked.get_future().wait();
    // With the folder locked the call gives up without waiting; waiting would hang here, since the
    // lock is released further down.
    EXPECT_FALSE(update::undo_interrupted_install(r.data, r.exe));
    EXPECT_TRUE(fs::exists(r.data / "update-install.json"));
    done.set_value();
    holder.join();
  }
  // The pending version equals the journal's, so the install got as far as recording itself. The
  // new files stay, and just the journal is cleaned away.
  update::modify_state(r.data, [](update::UpdateState& s) {
    s.pending_verify = true;
    s.pending_version = "0.7.5";
  });
  EXPECT_FALSE(update::undo_interrupted_install(r.data, r.exe));
  EXPECT_EQ(r.files(), installed);
  EXPECT_FALSE(fs::exists(r.data / "update-install.json"));

  // A journal naming files that are not this release's touches none of them.
  put(r.tmp / "elsewhere", "keep");
  put(r.tmp / "elsewhere.previous", "backup");
  // Clears the pending update so that the state no longer explains the journal and the undo has to
  // look at the paths.
  update::save_state({}, r.data);
  // The outside file is named both as a target and as created. Undoing the first would put
  // "backup" over it and undoing the second would delete it; neither may happen.
  update::InstallJournal j{"0.7.9", "0.7.4", {(r.tmp / "elsewhere").string()}, {(r.tmp / "elsewhere").string()}};
  os::save_in_folder(r.data, update::kInstallJournal, json::write(j));
  update::undo_interrupted_install(r.data, r.exe);
  EXPECT_EQ(get(r.tmp / "elsewhere"), "keep");
  EXPECT_EQ(get(r.tmp / "elsewhere.previous"), "backup");
}

// What a killed download left beside the binary goes at the next start,
// unless an install may still want it.
TEST(UpdateInstall, StagedFilesNoInstallWillUseAreSweptAtStart) {
  enum class Hold { nothing, lock, journal, pending };
  const struct Case {
    const char* name;
    Hold hold;
    bool swept;
  } cases[] = {
      {"no install", Hold::nothing, true},
      {"a live install holds the folder", Hold::lock, false},
      {"an interrupted install's journal", Hold::journal, false},
      {"an update waits for its health check", Hold::pending, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Release r;
    // Covers finished downloads and unfinished ones with the .part ending, for the executable and
    // for helpers.
    const std::vector<fs::path> staged = {
        update::staged_path(r.exe), fs::path(update::staged_path(r.exe).string() + ".part"),
        update::staged_path(r.bin / "quillfen-speech"),
        fs::path(update::staged_path(r.bin / "quillfen-whisper").string() + ".part")};
    for (const auto& f : staged) put(f, "staged");
    put(r.bin / "quillfen.previous", "backup");  // a rollback's copy is no staged file
    if (c.hold == Hold::journal) {
      // The journal names this folder's own executable, so it stands for an install that may still
      // be undone and need its files.
      update::InstallJournal j{"0.7.9", "0.7.4", {fs::absolute(r.exe).string()}, {}};
      os::save_in_folder(r.data, update::kInstallJournal, json::write(j));
    }
    if (c.hold == Hold::pending) {
      update::modify_state(r.data, [](update::UpdateState& s) {
        s.pending_verify = true;
        s.pending_version = "0.7.9";
      });
    }
    std::promise<void> locked, done;
    // Started in the lock case alone. In the others it stays unjoinable, which is how the code
    // after the sweep knows there is no lock to release.
    std::thread holder;
    if (c.hold == Hold::lock) {
      holder = std::thread([&] {
        os::FolderLock lock(r.bin);
        locked.set_value();
        done.get_future().wait();
      });
      // Without this wait the sweep could run before the thread has the lock and remove the files.
      locked.get_future().wait();
    }
    update::sweep_staged_files(r.data, r.exe);
    if (holder.joinable()) {
      // Comes before the checks, so that the thread has been joined whatever they find; destroying
      // a joinable std::thread ends the program.
      done.set_value();
      holder.join();
    }
    for (const auto& f : staged) EXPECT_EQ(fs::exists(f), !c.swept) << f;
    EXPECT_EQ(get(r.exe), "old quillfen");
    EXPECT_EQ(get(r.bin / "quillfen.previous"), "backup");
  }
}

// ---------------------------------------------------------------- health and rollback

namespace {

// Whole seconds since the Unix epoch, the unit verify_deadline is kept in.
std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The state an install leaves while it waits for its first start. By default it is an update from
// 0.7.4 to 0.7.5. A nullopt deadline is allowed, and the tests below show it is treated as already
// expired.
update::UpdateState pending(std::optional<std::int64_t> deadline, std::optional<std::string> version = "0.7.5",
                            std::optional<std::string> previous = "0.7.4") {
  update::UpdateState s;
  s.pending_verify = true;
  s.pending_version = std::move(version);
  s.previous_version = std::move(previous);
  s.verify_deadline = deadline;
  s.last_result = "Installed 0.7.5; waiting for restart";
  return s;
}

}  // namespace

TEST(UpdateHealth, ConfirmationOfTheRunningVersionWithinTheDeadline) {
  test::TempDir tmp;
  struct Case {
    update::UpdateState state;
    std::string error;
    bool changed;
  } cases[] = {
      {update::UpdateState{}, "no error", false},
      {pending(now() + 60, "0.7.4"), "no error", true},
      {pending(now() + 60, "0.7.5"), "no error", false},
      {pending(now() - 1, "0.7.4"), "update health deadline expired", false},
      {pending(std::nullopt, "0.7.4"), "update health deadline expired", false},
  };
  // This build is 0.7.4, so a pending 0.7.4 is the update that is now running and gets confirmed.
  // A pending 0.7.5 is some other program's to confirm and is passed over without an error. A
  // deadline one second ago or none at all raises an error.
  for (const auto& c : cases) {
    update::save_state(c.state, tmp.path());
    EXPECT_EQ(error_of([&] { update::confirm_health(tmp.path()); }), c.error);
    const auto s = update::load_state(tmp.path());
    if (!c.changed) {
      // A refused or skipped confirmation writes nothing, so the pending update is still there for
      // the rollback to judge.
      EXPECT_EQ(s, c.state);
      continue;
    }
    EXPECT_FALSE(s.pending_verify);
    EXPECT_EQ(s.pending_version, std::nullopt);
    EXPECT_EQ(s.previous_version, std::nullopt);
    EXPECT_EQ(s.verify_deadline, std::nullopt);
    EXPECT_EQ(s.last_result, "Updated to 0.7.4 successfully");
  }
}

TEST(UpdateHealth, AStartPastTheDeadlineRollsBackAndStops) {
  test::ScopedEnv env;
  env.set(std::string(update::kSkipRestartVariable), "");
  Release r;
  update::install_release_files(r.exe, r.stage({"quillfen-speech"}), r.data, "0.7.5");
  // Makes the install look finished: from here on the pending state decides, not the journal.
  fs::remove(r.data / "update-install.json");
  update::save_state(pending(std::nullopt), r.data);
  // The error is what stops the start: the files have been put back, but the process calling this
  // is still the program that failed.
  EXPECT_EQ(error_of([&] { update::check_pending_health(r.data, r.exe); }), std::string(update::kHealthRolledBack));
  // Both backups were moved back into place and not copied, so no .previous file remains.
  EXPECT_EQ(r.files(), (std::map<std::string, std::string>{{"quillfen", "old quillfen"}, {"quillfen-speech", "old speech"}}));
  auto s = update::load_state(r.data);
  EXPECT_FALSE(s.pending_verify);
  // The failed version is remembered so that the update loop does not install it again.
  EXPECT_EQ(s.suppressed_version, "0.7.5");
  EXPECT_EQ(s.last_result, "Update to 0.7.5 failed to start; rolled back to 0.7.4");
  EXPECT_EQ(s.verify_deadline, std::nullopt);

  // The later of two watchdogs finds nothing pending and does nothing.
  EXPECT_FALSE(update::roll_back(r.data, r.exe));
  EXPECT_EQ(update::load_state(r.data), s);

  // Nothing pending: the start goes on.
  EXPECT_EQ(error_of([&] { update::check_pending_health(r.data, r.exe); }), "no error");
}

TEST(UpdateHealth, TheExitStopsTheWatchdogBeforeItsDeadline) {
  // A daemon stopped while its update awaits confirmation: the watchdog
  // thread ends with it and judges nothing; the next start does.
  Release r;
  update::install_release_files(r.exe, r.stage({"quillfen-speech"}), r.data, "0.7.5");
  fs::remove(r.data / "update-install.json");
  // An hour ahead, so the watchdog thread is still waiting when it is told to stop.
  update::save_state(pending(now() + 3600), r.data);
  const auto before = update::load_state(r.data);
  const auto files = r.files();
  EXPECT_EQ(error_of([&] { update::check_pending_health(r.data, r.exe); }), "no error");
  EXPECT_GE(detached::running(), 1u) << "the watchdog thread is counted";
  detached::stop_all();
  // Thirty seconds is far short of the hour to the deadline, so a thread that slept until then
  // would fail this.
  EXPECT_TRUE(detached::wait_idle(std::chrono::seconds(30)));
  EXPECT_EQ(update::load_state(r.data), before);
  EXPECT_EQ(r.files(), files);
}

TEST(UpdateHealth, RollbackRecordsAndRefusals) {
  Release r;
  // No versions recorded.
  put(r.bin / "quillfen.previous", "old");
  update::save_state(pending(now() - 5, std::nullopt, std::nullopt), r.data);
  // One backup is enough to roll back: there is none for quillfen-speech. The call returns true
  // because it acted, and the versions nobody recorded become "unknown" and "previous version" in
  // the messages.
  EXPECT_TRUE(update::roll_back(r.data, r.exe));
  auto s = update::load_state(r.data);
  EXPECT_EQ(s.suppressed_version, "unknown");
  EXPECT_EQ(s.last_result, "Update to unknown failed to start; rolled back to previous version");

  // No backup: an error, and the state stays.
  update::save_state(pending(now() - 5), r.data);
  EXPECT_EQ(error_of([&] { update::roll_back(r.data, r.exe); }),
            "no previous binary at " + (r.bin / "quillfen.previous").string() + " to roll back to");
  // The expected state takes its deadline from the saved one, because now() may have moved on a
  // second since it was saved.
  EXPECT_EQ(update::load_state(r.data), pending(update::load_state(r.data).verify_deadline));
  EXPECT_EQ(error_of([&] { update::owner_rollback(r.data, r.exe); }),
            "no previous binary at " + (r.bin / "quillfen.previous").string() + " to roll back to");
  EXPECT_TRUE(update::load_state(r.data).pending_verify);

  // The owner's rollback also keeps the automatic installer off that version.
  put(r.bin / "quillfen.previous", "older");
  // The state still has 0.7.5 pending from the refused attempts, and that is the version
  // suppressed. The result text differs from the one a failed start leaves.
  update::owner_rollback(r.data, r.exe);
  s = update::load_state(r.data);
  EXPECT_EQ(get(r.exe), "older");
  EXPECT_FALSE(s.pending_verify);
  EXPECT_EQ(s.suppressed_version, "0.7.5");
  EXPECT_EQ(s.last_result, "Rolled back to the previous version");
}

TEST(UpdateHealth, TheWatchdogActsOnlyOnAnUnconfirmedUpdatePastItsDeadline) {
  Release r;
  put(r.bin / "quillfen.previous", "older");
  const auto confirmed = update::UpdateState{};
  update::save_state(confirmed, r.data);
  // A state with nothing pending makes the watchdog return at once, even though a backup lies
  // ready.
  update::run_watchdog(r.data, r.exe);
  EXPECT_EQ(get(r.exe), "old quillfen");

  // Thirty seconds past the deadline, so the call acts without waiting.
  update::save_state(pending(now() - 30), r.data);
  update::run_watchdog(r.data, r.exe);
  EXPECT_EQ(get(r.exe), "older");
  EXPECT_EQ(update::load_state(r.data).suppressed_version, "0.7.5");
}

// ---------------------------------------------------------------- the update loop

namespace {

// The release service stand-in, started before the state that points at it.
struct ReleaseServiceRig {
  test::StandIn service;
  // Offers the running version by default, so a test that sets nothing else sees no newer release.
  std::string manifest = R"({"version":"0.7.4"})";
  int status = 200;
  ReleaseServiceRig() {
    // The handler keeps a pointer to this rig, so the rig must stay where it was built while the
    // service runs.
    service.get("/v1/companions/releases/latest", [this](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(manifest, "application/json");
    });
    service.start();
  }
  test::TestStateOptions options() const {
    test::TestStateOptions o;
    o.account_api_base = service.url();
    return o;
  }
};

// Inherits from ReleaseServiceRig because a base is built before the members: the service is
// already listening, and its URL known, when options() is called for `state`.
struct LoopRig : ReleaseServiceRig {
  test::SigningKey key;
  test::TestState state{options()};
  std::vector<std::chrono::seconds> waits;
  // Versions handed to the install hook. Nothing is really replaced, so the running version stays
  // 0.7.4 from cycle to cycle.
  std::vector<std::string> installed;
  bool install_fails = false;
  test::TempDir bin;

  const fs::path& dir() { return state->config->data_dir; }
  void settings(const std::string& json) { put(dir() / "update-settings.json", json); }

  // Runs `cycles` cycles with waits recorded and randomness `random`.
  void run(int cycles, std::uint64_t random = 7) {
    update::LoopHooks hooks;
    // Returning false ends the loop. For cycles = 2 the first wait brings the list to 1 entry, 1 <
    // 2 goes on, and the second stops it. The list is not cleared here, so a test that reuses the
    // rig clears `waits` first to get the full number.
    hooks.wait = [this, cycles](std::chrono::seconds d) {
      waits.push_back(d);
      return static_cast<int>(waits.size()) < cycles;
    };
    hooks.random = [random] { return random; };
    hooks.install = [this](const update::ReleaseManifest& m) {
      if (install_fails) throw Error("downloaded 1 bytes, manifest says 2");
      installed.push_back(m.version);
      return fs::path("/nowhere/quillfen.previous");
    };
    // The folder is an empty temporary one, so the loop's helper pass writes there and not beside
    // the test program.
    hooks.executable = bin / "quillfen";
    // Accepts the rig's own key, with which signed_manifest() signs, in place of the one the build
    // carries.
    hooks.trust = key.trust();
    update::run_update_loop(*state->config, hooks);
  }

  // `extra` is pasted in right after the version, so it has to begin with a comma and hold
  // complete JSON members. The signature covers the version and the digest but not `extra`.
  std::string signed_manifest(const std::string& version, const std::string& extra = "") {
    const std::string digest(64, 'a');
    const auto sig = key.sign(update::release_message("linux", "x86_64", version, digest));
    return R"({"version":")" + version + R"(")" + extra + R"(,"artifact":{"url":"http://127.0.0.1:9/q","sha256":")" +
           digest + R"(","size":3,"signature":{"kid":"quillfen-2026","sig":")" + sig + R"("}}})";
  }
};

}  // namespace

TEST(UpdateLoop, WaitsTheIntervalPlusJitter) {
  struct Case {
    std::uint64_t hours, random;
    std::int64_t seconds;
  } cases[] = {{12, 0, 43200}, {12, 599, 43799}, {12, 600, 43200}, {0, 0, 3600},
               {0, 599, 4199}, {1000, 5, 604805}, {168, 0, 604800}, {1, UINT64_MAX, 3600 + UINT64_MAX % 600}};
  // The interval is held between 1 and 168 hours and the jitter is random % 600 seconds. So 0
  // hours with 599 gives 3600 + 599 = 4199, 1000 hours with 5 gives 604800 + 5, and 600 wraps
  // round to no jitter.
  for (const auto& c : cases) {
    EXPECT_EQ(update::loop_wait(c.hours, c.random).count(), c.seconds) << c.hours << " " << c.random;
  }
}

TEST(UpdateLoop, ChecksAtOnceAndEveryIntervalButOnlyWhenAllowed) {
  LoopRig rig;
  rig.settings(R"({"autoCheck":false,"intervalHours":0})");
  rig.run(2);
  // With checks off the loop still keeps its rhythm, but it asks nothing and writes no state file.
  EXPECT_TRUE(rig.service.requests().empty());
  EXPECT_FALSE(fs::exists(rig.dir() / "update-state.json"));
  // An interval of 0 hours is raised to one, and the fixed random number 7 adds 7 seconds: 3607.
  EXPECT_EQ(rig.waits, (std::vector<std::chrono::seconds>{std::chrono::seconds(3607), std::chrono::seconds(3607)}));

  rig.settings("{}");
  rig.waits.clear();
  rig.run(3);
  // Three cycles give three requests because each cycle checks before it waits. The default of 12
  // hours makes the wait 43200 + 7.
  EXPECT_EQ(rig.service.requests().size(), 3u);
  EXPECT_EQ(rig.waits.front(), std::chrono::seconds(43207));
}

TEST(UpdateLoop, AnnouncesNewerReleasesAndInstallsOnlyWhenEveryTestPasses) {
  struct Case {
    std::string name, settings, manifest;
    std::optional<std::string> suppressed;
    bool announced, installed;
  };
  LoopRig rig;
  // Built after the rig, since the manifests have to be signed with its key. The auto-install-off
  // case is marked mandatory and still must not install. The last case has 0.7.3 suppressed, which
  // does not hold back 0.7.5.
  const Case cases[] = {
      {"same version", R"({"autoInstall":true})", rig.signed_manifest("0.7.4"), std::nullopt, false, false},
      {"beta of the same version", R"({"autoInstall":true})", rig.signed_manifest("0.7.4-beta"), std::nullopt, false,
       false},
      {"marked unavailable", R"({"autoInstall":true})", rig.signed_manifest("0.7.5", R"(,"updateAvailable":false)"),
       std::nullopt, false, false},
      {"auto-install off", "{}", rig.signed_manifest("0.7.5", R"(,"mandatory":true)"), std::nullopt, true, false},
      {"suppressed", R"({"autoInstall":true})", rig.signed_manifest("0.7.5"), "0.7.5", true, false},
      {"unsigned", R"({"autoInstall":true})", R"({"version":"0.7.5","artifact":{"url":"u","sha256":"a","size":1}})",
       std::nullopt, true, false},
      {"no artifact", R"({"autoInstall":true})", R"({"version":"0.7.5"})", std::nullopt, true, false},
      {"installed", R"({"autoInstall":true})", rig.signed_manifest("0.7.5"), "0.7.3", true, true},
  };
  for (const auto& c : cases) {
    rig.settings(c.settings);
    rig.manifest = c.manifest;
    // A fresh state for each case, so that nothing recorded by the one before affects it.
    update::UpdateState s;
    s.suppressed_version = c.suppressed;
    update::save_state(s, rig.dir());
    rig.installed.clear();
    rig.waits.clear();
    test::LogCapture log("info");
    rig.run(2);
    const auto& text = log.text();
    auto count = [&](const std::string& needle) {
      std::size_t n = 0;
      for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
      return n;
    };
    // Two cycles run and the release stays newer in both, so an announcement or an install is
    // expected twice or not at all.
    EXPECT_EQ(count("update available"), c.announced ? 2u : 0u) << c.name << "\n" << text;
    EXPECT_EQ(rig.installed.size(), c.installed ? 2u : 0u) << c.name;
    EXPECT_EQ(count("auto-installed update, restarting"), c.installed ? 2u : 0u) << c.name;
  }

  rig.manifest = rig.signed_manifest("0.7.5");
  update::save_state({}, rig.dir());
  rig.install_fails = true;
  test::LogCapture log("info");
  // The error from the install hook must end up in the log with its reason and not escape from the
  // loop.
  rig.run(1);
  EXPECT_NE(log.text().find("auto-install failed"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("downloaded 1 bytes, manifest says 2"), std::string::npos);
}

TEST(UpdateLoop, AFailedCheckLogsOnlyAtDebugAndTheHelperPassRepairsThisRelease) {
  LoopRig rig;
  rig.status = 503;
  {
    test::LogCapture log("info");
    rig.run(1);
    // At the info level a service that is down leaves no trace, or an offline machine would log a
    // line at every interval.
    EXPECT_EQ(log.text(), "");
  }
  {
    test::LogCapture log("debug");
    rig.run(1);
    EXPECT_NE(log.text().find("update check failed"), std::string::npos);
  }

  // This release's helper is missing: the pass installs it, then finds it
  // whole and says nothing.
  test::StandIn files;
  files.get("/speech", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("speech!", "application/octet-stream");
  });
  files.start();
  // Computed from the bytes actually served, and the size 7 in the manifest is the length of
  // "speech!", so the download passes its checks.
  const std::string digest = crypto::sha256_hex("speech!");
  // Signed for 0.7.4, the running version: a repair takes the helpers of the release in use and
  // not of a newer one.
  const auto sig = rig.key.sign(update::helper_message("linux", "x86_64", "0.7.4", "quillfen-speech", digest));
  rig.status = 200;
  // The main artifact has neither a usable URL nor a signature. That does not matter here, because
  // the repair needs the helper alone.
  rig.manifest = R"({"version":"0.7.4","artifact":{"url":"u","sha256":")" + std::string(64, 'a') +
                 R"(","size":1,"helpers":[{"name":"quillfen-speech","url":")" + files.url() + R"(/speech","sha256":")" +
                 digest + R"(","size":7,"signature":{"kid":"quillfen-2026","sig":")" + sig + R"("}}]}})";
  test::LogCapture log("info");
  rig.run(2);
  EXPECT_EQ(get(rig.bin / "quillfen-speech"), "speech!");
  EXPECT_NE(log.text().find("installed this release's helper files"), std::string::npos);
  EXPECT_EQ(files.requests().size(), 1u);
}
