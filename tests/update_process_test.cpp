// Self-update with the real programs: an install folder holding a copy of
// `quillfen-testkey` and an old helper script, a stand-in account service
// offering `quillfen-next` signed with the build's release test key.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/os.h"
#include "support/daemon.h"
#include "support/eventually.h"
#include "support/signing.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"
#include "update.h"

using namespace quillfen;
namespace fs = std::filesystem;

namespace {

// Runs the built programs as separate processes against a local service and judges them by exit
// status, output, files and saved state. UpdateRig lays out the install folder, serves the
// manifest and downloads described by its Offer, and runs commands with the installed executable,
// which after an install is the new program. The tests go from a plain install and rollback
// through refused, stalled and killed installs to daemons that update or roll back while they
// serve. Several depend on real deadlines and so take up to a minute or more.
const std::string kOldSpeech = "#!/bin/sh\necho old speech\n";

struct Offer {
  std::string version = "0.7.5";
  std::string artifact;          // bytes served as the main artifact
  std::string helper;            // bytes served as quillfen-speech
  std::optional<std::uint64_t> size;  // the manifest's, when not the artifact's
  // Signs the manifest with a key that the installed program does not accept.
  bool other_key = false;
};

class UpdateRig {
 public:
  test::TempDir tmp;
  fs::path bin = tmp / "bin";
  fs::path data = tmp / "data";
  fs::path exe = bin / "quillfen";
  test::StandIn service;
  // Read by the service's handlers: the artifact and helper bytes are set
  // before it serves and never change; the rest changes through
  // change_offer() only.
  Offer offer;
  // Atomic because the service's threads write or read these while the test thread does the
  // opposite.
  std::atomic<int> artifact_requests{0};
  std::atomic<bool> stall{false};

  UpdateRig() {
    fs::create_directories(bin);
    fs::create_directories(data);
    // The build strips both programs of their debug sections: a fifth of the
    // bytes to copy, serve and hash.
    fs::copy_file(QUILLFEN_STRIPPED_TESTKEY, exe);
    os::write_file_atomic(bin / "quillfen-speech", kOldSpeech, 0755);
    // The limit is 2 GiB, to leave room for large builds of the program.
    offer.artifact = os::read_file(QUILLFEN_STRIPPED_NEXT, std::size_t{1} << 31);
    offer.helper = os::read_file(QUILLFEN_HELPER_STUB, std::size_t{1} << 30);
    service.get("/v1/companions/releases/latest", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(manifest(), "application/json");
    });
    service.get("/artifact", [this](const httplib::Request&, httplib::Response& res) {
      // Counted before the stall is looked at, so a transfer that never finishes is counted too.
      // Tests that expect 0 prove that no download was even begun.
      ++artifact_requests;
      if (!stall) {
        res.set_content(offer.artifact, "application/octet-stream");
        return;
      }
      // Half the file, then nothing: a transfer still under way.
      res.set_content_provider(offer.artifact.size(), "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 // Sends what is left of the first half. Once the offset reaches
                                 // the middle, the branch below writes nothing and returns true
                                 // while `stall` is set, which keeps the connection open; false
                                 // ends the transfer.
                                 if (offset < offer.artifact.size() / 2) {
                                   sink.write(offer.artifact.data() + offset, offer.artifact.size() / 2 - offset);
                                   return true;
                                 }
                                 std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                 return stall.load();
                               });
    });
    service.get("/speech", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(offer.helper, "application/octet-stream");
    });
    service.start();
    // The programs find the service through this file, so it can be written only after start() has
    // made the URL known.
    os::write_file_atomic(data / "settings.json", nlohmann::json{{"api_base", service.url()}}.dump());
    // Kept for later comparison, because an install or a rollback changes the file itself.
    old_exe = os::read_file(exe, std::size_t{1} << 31);
    old_inode = inode(exe);
  }
  // The handlers read what the rig holds: they end before it goes.
  ~UpdateRig() {
    // Cleared first, so that a provider still waiting returns false within about 200 ms and its
    // handler can end when the service stops.
    stall = false;
    service.stop();
  }

  void change_offer(const std::function<void(Offer&)>& change) {
    std::lock_guard lock(offer_mutex);
    change(offer);
  }

  // Built afresh for each request, so a change made through change_offer() shows at the next
  // check.
  std::string manifest() const {
    const test::SigningKey key{fs::path(QUILLFEN_RELEASE_TEST_KEY)};
    // A new key on each call, so nothing can have been told to accept it.
    const test::SigningKey other;
    // Held just while the changeable fields are copied. Hashing the whole artifact comes after the
    // unlock and so does not block change_offer().
    std::unique_lock lock(offer_mutex);
    const bool other_key = offer.other_key;
    update::ReleaseManifest m;
    m.version = offer.version;
    const std::optional<std::uint64_t> size = offer.size;
    lock.unlock();
    const auto& signer = other_key ? other : key;
    update::Artifact a;
    a.url = service.url() + "/artifact";
    a.sha256 = crypto::sha256_hex(offer.artifact);
    // The size is not part of the signed message. A wrong one therefore passes the signature check
    // and is caught when the download is measured.
    a.size = size.value_or(offer.artifact.size());
    // Signs whatever version the offer names, even if the program inside says otherwise, so the
    // tests can offer a downgrade or a mislabelled release with a valid signature.
    a.signature = update::ArtifactSignature{
        "quillfen-test", signer.sign(update::release_message("linux", "x86_64", m.version, a.sha256))};
    update::HelperArtifact h{"quillfen-speech", service.url() + "/speech", crypto::sha256_hex(offer.helper),
                             offer.helper.size(), std::nullopt};
    h.signature = update::ArtifactSignature{
        "quillfen-test",
        signer.sign(update::helper_message("linux", "x86_64", m.version, "quillfen-speech", h.sha256))};
    a.helpers.push_back(h);
    m.artifact = a;
    return json::write(m);
  }

  // `bin/quillfen args...` run to its end (or its output so far).
  struct Run {
    int status;
    std::string out, err;
  };
  Run command(const std::vector<std::string>& args, std::vector<std::string> env = {"ZADODIZEV_SKIP_SERVICE_RESTART=1"},
              const fs::path& program = {}) {
    std::vector<std::string> all = {"--device", "http://127.0.0.1:9"};
    all.insert(all.end(), args.begin(), args.end());
    env.push_back("QUILLFEN_DEVICE_TOKEN=t");
    // With no program given, this runs the file that is at `exe` at that moment: the old program
    // before an install and the new one after it.
    test::Daemon d(all, data, env, program.empty() ? exe : program);
    const int status = d.wait(std::chrono::seconds(120));
    return {status, d.out(), d.err()};
  }

  static ino_t inode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // Whole programs included: a sanitizer build's are hundreds of MB, far
  // past the limit read_file_if_readable keeps the daemon's own files to.
  // Programs are compared with EXPECT_TRUE: a failed EXPECT_EQ would print
  // (and diff) every byte.
  std::string bytes(const fs::path& p) const {
    try {
      return os::read_file(p, std::size_t{1} << 31);
    } catch (const Error&) {
      return "<none>";
    }
  }
  // Looks at the two installed files only; backups and staged files need checks of their own.
  bool old_release_in_place() const {
    return bytes(exe) == old_exe && bytes(bin / "quillfen-speech") == kOldSpeech;
  }
  std::string old_exe;
  ino_t old_inode = 0;

 private:
  // Mutable because manifest() is const but has to lock it.
  mutable std::mutex offer_mutex;
};

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Whether a process runs `update-watchdog` for this data directory.
bool watchdog_running(const fs::path& data) {
  // Entries that are not processes have no readable cmdline and are skipped. The arguments in it
  // are separated by NUL bytes, so the command and the folder are searched for one by one. The
  // folder is the rig's own temporary one, which keeps the watchdogs of other tests from matching.
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto cmdline = os::read_file_if_readable(e.path() / "cmdline");
    if (!cmdline) continue;
    if (cmdline->find("update-watchdog") != std::string::npos && cmdline->find(data.string()) != std::string::npos)
      return true;
  }
  return false;
}

}  // namespace

TEST(UpdateProcess, InstallKeepsThePreviousBinaryAndTheNextStartConfirms) {
  UpdateRig rig;
  auto run = rig.command({"update", "--install"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("update available: 0.7.4 → 0.7.5\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("installed 0.7.5. previous binary kept at " + (rig.bin / "quillfen.previous").string() + "\n"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(rig.bytes(rig.exe) == rig.offer.artifact) << "the new release is not in place";
  EXPECT_EQ(test::mode_of(rig.exe) & 0777, 0755u);
  // The old program was kept by link or rename and not copied, so the backup is the original file.
  EXPECT_EQ(UpdateRig::inode(rig.bin / "quillfen.previous"), rig.old_inode);
  EXPECT_EQ(rig.bytes(rig.bin / "quillfen-speech"), rig.offer.helper);
  EXPECT_EQ(rig.bytes(rig.bin / "quillfen-speech.previous"), kOldSpeech);
  // The whole command removes the journal once the pending update is recorded;
  // install_release_files alone would leave it.
  EXPECT_FALSE(fs::exists(rig.data / "update-install.json"));
  auto s = update::load_state(rig.data);
  EXPECT_TRUE(s.pending_verify);
  EXPECT_EQ(s.pending_version, "0.7.5");
  EXPECT_EQ(s.previous_version, "0.7.4");
  ASSERT_TRUE(s.verify_deadline);
  // The new release has 60 seconds to confirm itself. The margin of 5 allows for the time between
  // the install and this line.
  EXPECT_NEAR(static_cast<double>(*s.verify_deadline), static_cast<double>(now() + 60), 5.0);
  EXPECT_EQ(s.last_result, "Installed 0.7.5; waiting for restart");
  // The install command has ended by now, so the watchdog has to be a process of its own that
  // outlives it.
  EXPECT_TRUE(watchdog_running(rig.data));

  // The new release comes up and confirms itself.
  {
    const int port = test::free_port();
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    // rig.exe is the new program now, and it reports itself as 0.7.5, the pending version.
    test::Daemon d({"--device", "http://127.0.0.1:9", "--listen", listen, "serve"}, rig.data,
                   {"QUILLFEN_DEVICE_TOKEN=t", "ZADODIZEV_SKIP_SERVICE_RESTART=1"}, rig.exe);
    ASSERT_TRUE(d.wait_for_output(" dashboard address=" + listen)) << d.out() << d.err();
    // Read straight after the address line appears, without polling, so the confirmation must
    // already be saved when that line is printed.
    s = update::load_state(rig.data);
    EXPECT_FALSE(s.pending_verify);
    EXPECT_EQ(s.last_result, "Updated to 0.7.5 successfully");
  }

  // The owner goes back.
  run = rig.command({"update", "--rollback"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "rolled back " + rig.exe.string() + "\n");
  EXPECT_TRUE(rig.old_release_in_place());
  s = update::load_state(rig.data);
  EXPECT_EQ(s.last_result, "Rolled back to the previous version");
  // The confirmation had already cleared the pending version, so this one has to come from the
  // program that was running.
  EXPECT_EQ(s.suppressed_version, "0.7.5");  // the version rolled back from

  // Nothing left to go back to.
  const auto before = rig.bytes(rig.data / "update-state.json");
  run = rig.command({"update", "--rollback"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("Error: no previous binary at " + (rig.bin / "quillfen.previous").string() + " to roll back to"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(rig.bytes(rig.data / "update-state.json"), before);
}

TEST(UpdateProcess, RollbackOfAPendingInstallSuppressesThatVersion) {
  UpdateRig rig;
  ASSERT_EQ(rig.command({"update", "--install"}).status, 0);
  // No start has confirmed the update, so 0.7.5 is still pending when the owner goes back.
  const auto run = rig.command({"update", "--rollback"}, {"ZADODIZEV_SKIP_SERVICE_RESTART="});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(rig.old_release_in_place());
  const auto s = update::load_state(rig.data);
  EXPECT_FALSE(s.pending_verify);
  EXPECT_EQ(s.suppressed_version, "0.7.5");
  EXPECT_EQ(s.last_result, "Rolled back to the previous version");
}

TEST(UpdateProcess, CheckOnlyAnswers) {
  UpdateRig rig;
  auto run = rig.command({"update"});
  // Status 10 tells a script that an update is available, against 0 for up to date and 1 for a
  // failed check.
  EXPECT_EQ(run.status, 10) << run.out << run.err;
  EXPECT_EQ(run.out, "update available: 0.7.4 → 0.7.5\n");
  EXPECT_EQ(rig.artifact_requests, 0);

  // This release's helper differs from the old script beside it.
  rig.change_offer([](Offer& o) { o.version = "0.7.4"; });
  run = rig.command({"update"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "up to date (0.7.4)\nhelper files missing or damaged: quillfen-speech. Run `quillfen update --install` to "
            "add them (the service also does at its next start).\n");
  // With no newer release, --install repairs the helper and leaves the executable alone.
  run = rig.command({"update", "--install"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "up to date (0.7.4)\ninstalled this release's helper files: quillfen-speech\n");
  EXPECT_EQ(rig.bytes(rig.bin / "quillfen-speech"), rig.offer.helper);
  EXPECT_TRUE(rig.bytes(rig.exe) == rig.old_exe) << "the old release is not in place";
  run = rig.command({"update"});
  EXPECT_EQ(run.out, "up to date (0.7.4)\n");

  // The settings are read on each run, so this sends the next check to an address other than the
  // service's. The cause that follows the fixed words depends on the system, hence the comparison
  // of the beginning only.
  os::write_file_atomic(rig.data / "settings.json", R"({"api_base":"http://127.0.0.1:9"})");
  run = rig.command({"update"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.out.starts_with("update check failed: update check request failed")) << run.out;
}

TEST(UpdateProcess, AFailedInstallLeavesTheOldReleaseAndItsState) {
  struct Case {
    std::string name;
    std::function<void(Offer&)> setup;
    std::string line;
  } cases[] = {
      {"another key", [](Offer& o) { o.other_key = true; },
       "install failed: release signature verification failed\n"},
      {"a downgrade", [](Offer& o) { o.version = "0.7.3"; }, "up to date (0.7.4)\n"},
      {"one byte short",
       [](Offer& o) { o.size = o.artifact.size() + 1; },
       "install failed: downloaded {n} bytes, manifest says {n+1}\n"},
  };
  for (auto& c : cases) {
    UpdateRig rig;
    rig.change_offer(c.setup);
    update::UpdateState saved;
    // A marker with no other role: if a failed install reset the state, this value would be gone.
    saved.suppressed_version = "0.7.0";
    update::save_state(saved, rig.data);
    const auto state_before = rig.bytes(rig.data / "update-state.json");
    const auto run = rig.command({"update", "--install"});
    std::string line = c.line;
    const auto n = std::to_string(rig.offer.artifact.size());
    // The sizes depend on the build, so the expected line carries placeholders. For an artifact of
    // 1000 bytes it becomes "downloaded 1000 bytes, manifest says 1001".
    if (auto at = line.find("{n+1}"); at != std::string::npos) line.replace(at, 5, std::to_string(rig.offer.artifact.size() + 1));
    if (auto at = line.find("{n}"); at != std::string::npos) line.replace(at, 3, n);
    EXPECT_NE(run.out.find(line), std::string::npos) << c.name << "\n" << run.out << run.err;
    EXPECT_TRUE(rig.old_release_in_place()) << c.name;
    // No backup may exist either, as it would let a later rollback restore something that was
    // never replaced.
    EXPECT_FALSE(fs::exists(rig.bin / "quillfen.previous")) << c.name;
    EXPECT_FALSE(fs::exists(rig.bin / "quillfen.update-download")) << c.name;
    const auto s = update::load_state(rig.data);
    EXPECT_FALSE(s.pending_verify) << c.name;
    EXPECT_EQ(s.suppressed_version, "0.7.0") << c.name;
    if (c.name == "a downgrade") {
      // An older version is turned away on the manifest alone, before any byte of it is fetched.
      EXPECT_EQ(rig.artifact_requests, 0);
    }
  }
}

TEST(UpdateProcess, AnInstallKilledWhileTheArtifactStreamsLeavesTheOldRelease) {
  UpdateRig rig;
  rig.stall = true;
  // Started directly and not through command(), which waits for the end; this process has to be
  // killed halfway.
  std::vector<std::string> args = {"--device", "http://127.0.0.1:9", "update", "--install"};
  test::Daemon d(args, rig.data, {"QUILLFEN_DEVICE_TOKEN=t", "ZADODIZEV_SKIP_SERVICE_RESTART=1"}, rig.exe);
  const fs::path part = rig.bin / "quillfen.update-download.part";
  bool streaming = false;
  // Waits up to 3000 times 10 ms, about 30 seconds, for the first bytes to reach the disk.
  for (int i = 0; i < 3000 && !streaming; ++i) {
    std::error_code ec;
    // For a file that does not exist yet, file_size returns the largest possible value and sets
    // `ec`, so the size alone would look like success.
    streaming = fs::file_size(part, ec) > 0 && !ec;
    if (!streaming) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(streaming) << d.out() << d.err();
  // SIGKILL leaves the program no chance to remove its part file, which the start further down has
  // to do.
  d.signal(SIGKILL);
  d.wait();
  // Lets the service finish the broken transfer and serve the whole artifact to the install at the
  // end.
  rig.stall = false;
  EXPECT_TRUE(rig.old_release_in_place());
  EXPECT_FALSE(update::load_state(rig.data).pending_verify);
  // A start clears what the killed download staged: its part file, and the
  // whole new binary had the download been complete.
  ASSERT_TRUE(fs::exists(part));
  os::write_file_atomic(rig.bin / "quillfen.update-download", rig.offer.artifact, 0755);
  {
    test::Daemon serving({"--device", "http://127.0.0.1:9", "--listen", "127.0.0.1:0", "serve"}, rig.data,
                         {"QUILLFEN_DEVICE_TOKEN=t", "ZADODIZEV_SKIP_SERVICE_RESTART=1"}, rig.exe);
    ASSERT_TRUE(serving.wait_for_output("dashboard")) << serving.out() << serving.err();
    serving.signal(SIGTERM);
    // Status 0 shows that the daemon came up and ended normally after clearing the leftovers, with
    // no rollback on the way.
    EXPECT_EQ(serving.wait(), 0) << serving.out() << serving.err();
  }
  for (const auto& e : fs::directory_iterator(rig.bin)) {
    EXPECT_EQ(e.path().filename().string().find(".update-download"), std::string::npos) << e.path();
  }
  EXPECT_TRUE(rig.old_release_in_place());
  // The next run finds the old release in place and installs afresh.
  const auto run = rig.command({"update", "--install"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(rig.bytes(rig.exe) == rig.offer.artifact) << "the new release is not in place";
  EXPECT_FALSE(fs::exists(part));
}

TEST(UpdateProcess, AStartWithAnUnconfirmedUpdateAndNoDeadlineRollsBack) {
  UpdateRig rig;
  // Not a runnable program, which does no harm here: it is moved into place and compared, and
  // nothing starts it afterwards.
  os::write_file_atomic(rig.bin / "quillfen.previous", "old bytes", 0755);
  update::UpdateState s;
  // No deadline is set, which counts as expired, so `serve` rolls back before it begins to serve.
  s.pending_verify = true;
  s.pending_version = "0.7.5";
  s.previous_version = "0.7.3";
  update::save_state(s, rig.data);
  const auto run = rig.command({"serve"});
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.err.find("Error: update failed health check; restored previous binary; service will restart"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(rig.bytes(rig.exe), "old bytes");
  // The database must not exist yet: a program about to be replaced has to stop before it creates
  // or changes the daemon's data.
  EXPECT_FALSE(fs::exists(rig.data / "spool.sqlite3"));
  EXPECT_EQ(update::load_state(rig.data).last_result, "Update to 0.7.5 failed to start; rolled back to 0.7.3");
}

// A daemon that serves while its update is unconfirmed rolls back at the
// deadline in its own watchdog; with restarts switched off it then ends
// with status 1 instead of coming back up.
TEST(UpdateProcess, AnUnconfirmedUpdateRolledBackWithRestartsOffEndsServeWithStatus1) {
  UpdateRig rig;
  // The appended word makes the backup differ from the file now in place, or a rollback could not
  // be told from doing nothing.
  const std::string previous = rig.old_exe + "previous";
  os::write_file_atomic(rig.bin / "quillfen.previous", previous, 0755);
  os::write_file_atomic(rig.bin / "quillfen-speech.previous", "#!/bin/sh\necho older speech\n", 0755);
  update::UpdateState s;
  s.pending_verify = true;
  s.pending_version = "0.7.5";  // not this build's version: it never confirms
  s.previous_version = "0.7.3";
  // It has to be long enough for the daemon to get through its start. If it ran out earlier, the
  // health check at the start would act and not the watchdog.
  s.verify_deadline = now() + 30;  // ahead for the start, passed while it serves
  update::save_state(s, rig.data);
  const std::string listen = "127.0.0.1:" + std::to_string(test::free_port());
  test::Daemon d({"--device", "http://127.0.0.1:9", "--listen", listen, "serve"}, rig.data,
                 {"QUILLFEN_DEVICE_TOKEN=t", "ZADODIZEV_SKIP_SERVICE_RESTART=1"}, rig.exe);
  ASSERT_TRUE(d.wait_for_output(" dashboard address=")) << d.out() << d.err();
  // Leaves ample time beyond the 30 seconds to the deadline for the rollback and the exit.
  EXPECT_EQ(d.wait(std::chrono::seconds(120)), 1) << d.out() << d.err();
  EXPECT_TRUE(rig.bytes(rig.exe) == previous) << "the previous release is not back";
  EXPECT_EQ(rig.bytes(rig.bin / "quillfen-speech"), "#!/bin/sh\necho older speech\n");
  EXPECT_FALSE(fs::exists(rig.bin / "quillfen.previous"));
  const auto after = update::load_state(rig.data);
  EXPECT_FALSE(after.pending_verify);
  EXPECT_EQ(after.suppressed_version, "0.7.5");
  EXPECT_EQ(after.last_result, "Update to 0.7.5 failed to start; rolled back to 0.7.3");
  // The start passed the health check; the watchdog ended the process.
  EXPECT_EQ(d.err().find("Error:"), std::string::npos) << d.err();
  EXPECT_EQ(d.out().find("restarting"), std::string::npos) << d.out();
}

// A served daemon from the rig's executable, set to install what it is offered.
static std::unique_ptr<test::Daemon> serve_auto_installing(const UpdateRig& rig) {
  // Written before the daemon starts, so that its first check can already install without anyone
  // asking.
  os::write_file_atomic(rig.data / "update-settings.json", R"({"autoInstall":true})");
  const std::string listen = "127.0.0.1:" + std::to_string(test::free_port());
  // Restarts are not switched off in this environment, so the daemon can replace itself with the
  // newly installed program.
  return std::make_unique<test::Daemon>(std::vector<std::string>{"--device", "http://127.0.0.1:9", "--listen", listen, "serve"},
                                        rig.data, std::vector<std::string>{"QUILLFEN_DEVICE_TOKEN=t"}, rig.exe);
}

TEST(UpdateProcess, AutoInstallRestartsTheDaemonInPlace) {
  UpdateRig rig;
  auto daemon = serve_auto_installing(rig);
  test::Daemon& d = *daemon;
  ASSERT_TRUE(d.wait_for_output("auto-installed update, restarting")) << d.out() << d.err();
  // The log line comes before the restart, and the new program confirms itself some time after it,
  // so the state is polled.
  EXPECT_TRUE(test::eventually(
      [&] { return update::load_state(rig.data).last_result == "Updated to 0.7.5 successfully"; }))
      << d.out() << d.err();
  // The process first started is still alive, so the new program took over under the same process
  // id.
  EXPECT_FALSE(d.exited());
  std::error_code ec;
  // This link names the file the process is running, and the next check compares the file itself,
  // so a process still on the replaced program would not pass.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(d.pid()) + "/exe", ec), rig.exe);
  EXPECT_TRUE(fs::equivalent("/proc/" + std::to_string(d.pid()) + "/exe", rig.exe, ec));
  d.signal(SIGTERM);
  d.wait();
}

TEST(UpdateProcess, AnUpdateThatNeverConfirmsIsRolledBackInPlace) {
  // `quillfen-next` says it is 0.7.5, so as 0.7.6 it never confirms.
  UpdateRig rig;
  // The signature covers 0.7.6, so the offer is accepted, but the program that starts compares the
  // pending 0.7.6 with its own 0.7.5 and does not confirm it.
  rig.change_offer([](Offer& o) { o.version = "0.7.6"; });
  auto daemon = serve_auto_installing(rig);
  test::Daemon& d = *daemon;
  ASSERT_TRUE(d.wait_for_output("auto-installed update, restarting")) << d.out() << d.err();
  // The new release has a minute to confirm itself before the watchdog acts.
  ASSERT_TRUE(test::eventually([&] { return update::load_state(rig.data).suppressed_version == "0.7.6"; },
                               std::chrono::seconds(100)))
      << d.out() << d.err();
  EXPECT_EQ(update::load_state(rig.data).last_result, "Update to 0.7.6 failed to start; rolled back to 0.7.4");
  EXPECT_TRUE(rig.old_release_in_place());
  EXPECT_FALSE(fs::exists(rig.bin / "quillfen.previous"));
  EXPECT_FALSE(fs::exists(rig.bin / "quillfen-speech.previous"));
  // The same process comes back up as the old release and leaves 0.7.6 alone.
  bool old_runs = false;
  const std::string exe_link = "/proc/" + std::to_string(d.pid()) + "/exe";
  // The rollback is saved before the process has changed over, so the running file is polled for
  // up to 200 times 100 ms, about 20 seconds.
  for (int i = 0; i < 200 && !old_runs; ++i) {
    std::error_code ec;
    old_runs = fs::equivalent(exe_link, rig.exe, ec);  // the replaced file no longer is
    if (!old_runs) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::error_code ec;
  EXPECT_TRUE(fs::equivalent(exe_link, rig.exe, ec)) << d.out();
  EXPECT_FALSE(d.exited());
  // The service still offers 0.7.6 and auto-install is still on. Two seconds give the restarted
  // daemon time to check again, and a pending update would show that it ignored the suppressed
  // version.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_FALSE(update::load_state(rig.data).pending_verify);
  d.signal(SIGTERM);
  d.wait();
}

TEST(UpdateProcess, AnInstallKilledAfterAnyRenameIsUndoneByTheNextRun) {
  struct Case {
    int kill_after;  // renames: quillfen-speech, then quillfen
    std::string command;
  } cases[] = {{1, "update"}, {2, "update"}, {2, "serve"}};
  // After one rename the new helper sits beside the old executable, so the old program does the
  // undo. After two renames the new program is in place and has to undo its own install.
  for (const auto& c : cases) {
    UpdateRig rig;
    // The downloads as an install leaves them, then the file step in a
    // child killed right after its n-th rename.
    os::write_file_atomic(update::staged_path(rig.exe), rig.offer.artifact, 0755);
    os::write_file_atomic(update::staged_path(rig.bin / "quillfen-speech"), rig.offer.helper, 0755);
    const std::vector<update::FetchedHelper> helpers = {
        {"quillfen-speech", update::staged_path(rig.bin / "quillfen-speech")}};
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int renames = 0;
      try {
        update::install_release_files(rig.exe, helpers, rig.data, "0.7.5", [&](const fs::path&) {
          // The hook runs after each rename, and the kill leaves no room for the install to tidy
          // up in the child.
          if (++renames == c.kill_after) ::kill(::getpid(), SIGKILL);
        });
      } catch (...) {
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    // Confirms that the kill left a mix of old and new files, so the next run has something to
    // undo.
    ASSERT_FALSE(rig.old_release_in_place());

    // Runs whichever program the kill left at rig.exe; the undo happens during its start, before
    // the command's own work.
    const auto run = rig.command({c.command});
    EXPECT_TRUE(rig.old_release_in_place()) << c.kill_after << " " << c.command << "\n" << run.out << run.err;
    EXPECT_FALSE(fs::exists(rig.data / "update-install.json"));
    // After one rename the new executable is still staged, so the undo has to remove that file as
    // well.
    EXPECT_FALSE(fs::exists(update::staged_path(rig.exe)));
    if (c.command == "serve") {
      // The new program started, found its install undone and stops.
      EXPECT_EQ(run.status, 1);
      EXPECT_NE(run.err.find(std::string(update::kHealthRolledBack)), std::string::npos) << run.err;
    }
  }
}
