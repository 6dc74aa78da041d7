// Self-update: the updater's two files, the release manifest, release
// signatures, the release check, the install gate and the status view.
//
// update-settings.json holds the owner's choices (UpdateSettings) and
// update-state.json the updater's memory between runs and processes
// (UpdateState). Both readers never fail: a missing, unreadable or malformed
// file reads as the defaults. Both are replaced whole through a ".tmp" file
// and a rename, so a reader without a lock sees the old or the new file.
// update-state.json has several writers, in this process and in others (the
// update command, the watchdogs): every change goes through modify_state,
// which holds the data directory's os::FolderLock from the load to the save,
// so no writer saves over a change it never saw. Readers take no lock.
//
// A release is trusted only when the maker's key signed it: the signature
// covers a short message binding the artifact's SHA-256 to this build's
// platform, architecture and the release version; the download is tied to
// that digest by hashing it. The key comes from build_trust.h; tests pass
// their own.
#pragma once
#include <atomic>
#include <memory>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "build_trust.h"
#include "platform/json.h"

namespace quillfen::config {
class Config;
}
namespace quillfen::http {
class Client;
}
namespace quillfen::audio {
struct DownloadLimits;
}

namespace quillfen::update {

// ===========================================================================
// The release manifest

// The signature of one release artifact: Ed25519, standard base64.
struct ArtifactSignature {
  std::string kid;  // the signing key id
  std::string sig;
  bool operator==(const ArtifactSignature&) const = default;
};

// A helper program of a release; only the known helper names count.
struct HelperArtifact {
  std::string name;
  std::string url;
  std::string sha256;  // hexadecimal as the manifest gives it, any case
  std::uint64_t size = 0;
  std::optional<ArtifactSignature> signature;  // unset: unsigned
  bool operator==(const HelperArtifact&) const = default;
};

// The daemon's own executable for this platform, with its helpers.
struct Artifact {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::optional<ArtifactSignature> signature;
  std::vector<HelperArtifact> helpers;  // in the service's order
  bool operator==(const Artifact&) const = default;
};

// One release as the account service describes it. Nothing is validated on
// reading; the operations that use a field judge it.
struct ReleaseManifest {
  std::string version;
  std::optional<std::string> released_at;
  std::optional<std::string> channel;
  std::optional<std::string> notes_markdown;
  std::optional<std::string> min_supported_version;
  std::optional<bool> update_available;  // false: not available, whatever the version
  bool mandatory = false;
  std::optional<Artifact> artifact;  // unset: nothing to install here
  bool operator==(const ReleaseManifest&) const = default;
};

// The helper programs a release may install, in this order.
inline constexpr std::array<std::string_view, 3> kHelperNames = {"quillfen-speech", "quillfen-whisper",
                                                                 "quillfen-transcribe"};

// The entries whose name is byte for byte a known helper name, in list order.
std::vector<HelperArtifact> helper_names(const std::vector<HelperArtifact>& helpers);

// The manifest as a JSON object value (keys in byte order when written):
// absent values as null, `helpers` only when not empty.
nlohmann::json serialize_manifest(const ReleaseManifest& manifest);

// Reads a whole reply body as one manifest; only white space may follow it.
// Throws json::ReadError.
ReleaseManifest read_manifest(std::string_view text);

// ===========================================================================
// The two files

struct UpdateSettings {
  bool auto_check = true;
  bool auto_install = false;
  std::string channel = "stable";
  std::uint64_t interval_hours = 12;
  bool operator==(const UpdateSettings&) const = default;
};

struct UpdateState {
  std::optional<std::int64_t> last_checked_at;  // Unix seconds
  std::optional<ReleaseManifest> last_manifest;
  std::optional<std::string> last_error;
  bool pending_verify = false;
  std::optional<std::string> pending_version;
  std::optional<std::string> previous_version;
  std::optional<std::int64_t> verify_deadline;  // Unix seconds
  std::optional<std::string> suppressed_version;
  std::optional<std::string> last_result;
  bool operator==(const UpdateState&) const = default;
};

inline constexpr std::string_view kSettingsFile = "update-settings.json";
inline constexpr std::string_view kStateFile = "update-state.json";

// The file's record, or the defaults when it is missing, unreadable or
// breaks any reading rule (a bad key spoils the whole file). Never fail,
// never log.
UpdateSettings load_settings(const std::filesystem::path& data_dir);
UpdateState load_state(const std::filesystem::path& data_dir);

// Create the data directory when missing ("creating {dir}") and replace the
// file whole, pretty-printed, every key written ("writing {path}").
void save_settings(const UpdateSettings& settings, const std::filesystem::path& data_dir);
void save_state(const UpdateState& state, const std::filesystem::path& data_dir);

// Load, change, save, all under the data directory's os::FolderLock (shared
// with other processes); returns what was saved. Every writer of
// update-state.json goes through this. Throws the save's error, or the
// lock's when the directory cannot be made or opened.
UpdateState modify_state(const std::filesystem::path& data_dir, const std::function<void(UpdateState&)>& change);

// The settings as a JSON object value with the four keys.
nlohmann::json serialize_settings(const UpdateSettings& settings);

// ===========================================================================
// Release signatures

// The first lines of the two kinds of signed message; they differ from each
// other and from the catalog's, so one signature never serves another kind.
inline constexpr std::string_view kReleaseTag = "quillfen-release-artifact";
inline constexpr std::string_view kHelperTag = "quillfen-release-helpers";

// The signed messages: line-feed-ended lines of the tag, platform,
// architecture, version (and a helper's name), then the SHA-256 with A-Z
// lower-cased.
std::string release_message(std::string_view platform, std::string_view arch, std::string_view version,
                            std::string_view sha256);
std::string helper_message(std::string_view platform, std::string_view arch, std::string_view version,
                           std::string_view name, std::string_view sha256);

// Checks in order; throws Error with the first failure: "release artifact is
// unsigned", "unknown release signing key", "invalid compiled release key",
// "invalid release signature encoding", "invalid release sha256", "release
// signature verification failed".
void verify_release_signature(const std::optional<ArtifactSignature>& signature, std::string_view sha256,
                              std::string_view message, const build::TrustedKey& trust = {});
void verify_main_artifact(const Artifact& artifact, std::string_view version, std::string_view platform,
                          std::string_view arch, const build::TrustedKey& trust = {});
void verify_helper_artifact(const HelperArtifact& helper, std::string_view version, std::string_view platform,
                            std::string_view arch, const build::TrustedKey& trust = {});
// The main artifact, then each known helper in order; a helper's failure
// carries the context "helper {name} is not signed correctly".
void verify_release_artifacts(const Artifact& artifact, std::string_view version, std::string_view platform,
                              std::string_view arch, const build::TrustedKey& trust = {});

// ===========================================================================
// Versions and the install gate

// Dotted decimal numbers after trimming white space and leading "v"s, up to
// the first other character; none when no number remains or one overflows.
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text);
// Missing components count as 0; a text that is not a version is never newer.
bool is_newer_version(std::string_view current, std::string_view candidate);

inline constexpr std::string_view kNotNewer = "This version is already installed or is older.";
inline constexpr std::string_view kPendingRestart = "An installed update is waiting for restart.";
inline constexpr std::string_view kNoDownload = "No download is available for this computer.";
inline constexpr std::string_view kUnsigned = "Update available, but it isn't signed, so it can't be installed.";

// The first refusal, in this order: not newer than the running version, an
// install awaiting its health confirmation (read from update-state.json), no
// artifact, signatures that do not verify for this build; none when the
// release may be installed.
std::optional<std::string> install_block_reason(const std::filesystem::path& data_dir,
                                                const ReleaseManifest& manifest, const build::TrustedKey& trust = {});

// ===========================================================================
// The release check

// A client for the check: the shared defaults, 10 s for the whole exchange,
// no redirects beyond the defaults, replies up to 1 MiB.
http::Client release_check_client();

// Asks the account service (Config::account_base) for the latest manifest of
// this build and channel, without a credential, and records the outcome in
// update-state.json (lastCheckedAt, then lastManifest or lastError; a failed
// save is dropped). Throws with the top line "update check request failed",
// "update check → {status}" or "decoding the release manifest". A raised
// `stop` ends the exchange as a failed request.
ReleaseManifest check_for_update(const config::Config& config, std::string_view channel,
                                 const http::Client& client, std::shared_ptr<const std::atomic<bool>> stop = {});
ReleaseManifest check_for_update(const config::Config& config, std::string_view channel,
                                 std::shared_ptr<const std::atomic<bool>> stop = {});

// The request URL: the base without trailing "/", the path, and the query
// values percent-encoded.
std::string release_check_url(std::string_view base, std::string_view channel);

// ===========================================================================
// Downloads
//
// A release's files never pass through memory whole: each streams into the
// staged file beside its target (".update-download" in place of the
// extension) through the shared file transfer, hashed on the way and cut
// off one byte past the manifest's size. A failed download leaves nothing.

// The target's path with its extension replaced by "update-download" / by
// "previous" (a name without an extension gets it added).
std::filesystem::path staged_path(const std::filesystem::path& target);
std::filesystem::path backup_path(const std::filesystem::path& target);

// Throws "downloaded {received} bytes, manifest says {size}", else "sha256
// mismatch: expected {sha256}, got {digest}" unless the digests are equal
// up to ASCII case. The length is tested first.
void check_download(std::uint64_t received, std::string_view digest, std::string_view sha256, std::uint64_t size);

// GETs `url` without a credential into staged_path(target) and checks it;
// returns the staged path. Bounds: the limits' connect and idle time-outs
// and stop flag (20 s, 120 s by default), `size` + 1 bytes. Errors:
// "downloading update artifact" over the transport's, "download failed:
// {status}" outside 2xx, "reading update artifact body" over a failure
// once the answer's head was in, check_download's.
std::filesystem::path download_artifact(std::string_view url, std::string_view sha256, std::uint64_t size,
                                        const std::filesystem::path& target);
std::filesystem::path download_artifact(std::string_view url, std::string_view sha256, std::uint64_t size,
                                        const std::filesystem::path& target, const audio::DownloadLimits& limits);

// A helper downloaded and checked, staged beside its target.
struct FetchedHelper {
  std::string name;
  std::filesystem::path staged;
  bool operator==(const FetchedHelper&) const = default;
};

// For each known helper of the list in order: its signature for `version`
// and this build (a failure throws the verifier's message alone), then its
// download beside `install_dir`/name ("downloading {name}" over the
// download's error). On any failure the helpers staged so far are deleted.
std::vector<FetchedHelper> fetch_artifact(const std::vector<HelperArtifact>& helpers, std::string_view version,
                                          const std::filesystem::path& install_dir,
                                          const build::TrustedKey& trust = {});
std::vector<FetchedHelper> fetch_artifact(const std::vector<HelperArtifact>& helpers, std::string_view version,
                                          const std::filesystem::path& install_dir, const build::TrustedKey& trust,
                                          const audio::DownloadLimits& limits);

// Readies the staged file of `target` for its rename: the target's
// permission bits (0755 when there is no target, so a new helper can run),
// synced to disk. Returns the staged path; throws with the context
// "writing {staged}".
std::filesystem::path save_download(const std::filesystem::path& target);

// ===========================================================================
// Installing a release
//
// Files are replaced by renames in the running executable's folder, each
// old file kept as its ".previous" hard link. Every install, helper repair,
// rollback and restore holds the install folder's os::FolderLock (taken
// before the data directory's) and re-tests its gate inside it. Just before
// its first rename a release install writes update-install.json in the data
// directory, so a start after a kill can put back what the dead install had
// replaced.

inline constexpr std::string_view kInstallJournal = "update-install.json";

// What a release install in progress has replaced or may replace.
struct InstallJournal {
  std::string version;
  std::string previous_version;
  std::vector<std::string> targets;  // absolute paths, the executable last
  std::vector<std::string> created;  // the targets that did not exist before
  bool operator==(const InstallJournal&) const = default;
};

// One file to replace and the staged file holding its new contents.
struct InstallEntry {
  std::filesystem::path target;
  std::filesystem::path staged;
};

// Called right after each rename that puts a new file in place.
using AfterRename = std::function<void(const std::filesystem::path& target)>;

// The folder that holds `exe` ("." when it has none).
std::filesystem::path install_dir(const std::filesystem::path& exe);

// Replaces each target in order by its staged file, linking the old file as
// the target's backup first (an old backup goes; a missing target's stale
// backup goes too, so a later restore removes the new file). Returns the
// targets replaced. On a failure ("backing up {}", "installing {}") the
// replaced targets are restored and every staged file deleted.
std::vector<std::filesystem::path> install_file(const std::vector<InstallEntry>& entries,
                                                const AfterRename& after = {});
// Puts each target's backup back, or deletes the target that had none.
// Never fails.
void restore_backups(const std::vector<std::filesystem::path>& targets);

struct InstalledRelease {
  std::filesystem::path backup;                // the executable's
  std::vector<std::filesystem::path> targets;  // replaced, in order
};

// The file step of a release install: `exe`'s staged file (downloaded) and
// the fetched helpers are readied (save_download), the folder synced, the
// journal written, then the helpers and last the executable are replaced.
// Backups of known helpers the release lacks are deleted. On a failure
// everything is as before, the journal gone.
InstalledRelease install_release_files(const std::filesystem::path& exe, const std::vector<FetchedHelper>& helpers,
                                       const std::filesystem::path& data_dir, std::string_view version,
                                       const AfterRename& after = {});

// Undoes what an install killed midway left (see kInstallJournal) unless a
// live install holds the folder or the journal's version is the pending
// one; touches only `exe` and the three known helpers beside it. Returns
// whether `exe` itself was put back.
bool undo_interrupted_install(const std::filesystem::path& data_dir, const std::filesystem::path& exe);

// The whole install of a newer release: gates, signatures, downloads, file
// step, the pending state, the watchdog process, the in-process watchdog,
// then the new executable's `update-helpers` run (killed after 30 s).
// Returns the executable's backup path. Errors are one-line messages.
struct InstallOptions {
  std::optional<std::filesystem::path> executable;  // unset: the running one
  build::TrustedKey trust;
};
std::filesystem::path install_update(const ReleaseManifest& manifest, const std::filesystem::path& data_dir,
                                     const InstallOptions& options = {});

// ===========================================================================
// Helper programs of the running release

// Whether the manifest's version equals the running one as numbers.
bool describes_this_build(const ReleaseManifest& manifest);
bool helper_missing_or_damaged(const std::filesystem::path& dir, const HelperArtifact& helper);
std::vector<std::string> missing_helpers(const ReleaseManifest& manifest, const std::filesystem::path& exe);
// Installs the missing or damaged known helpers of a manifest describing
// this build; returns their names.
std::vector<std::string> install_release_helpers(const ReleaseManifest& manifest, const std::filesystem::path& exe,
                                                 const build::TrustedKey& trust = {});

// ===========================================================================
// Health check, watchdogs and rollback

inline constexpr std::string_view kHealthRolledBack =
    "update failed health check; restored previous binary; service will restart";
inline constexpr std::string_view kSkipRestartVariable = "ZADODIZEV_SKIP_SERVICE_RESTART";

// The start-up hook of `serve`: undoes an interrupted install, starts the
// in-process watchdog while the deadline is ahead, rolls back once it has
// passed. After a rollback (or an undo that put `exe` back) it restarts
// the service in place when it can, else throws kHealthRolledBack.
// Before the health check, it also removes staged files (an update's
// download, its part file) that no install will use: under the install
// lock, with no install journal and no update waiting for its health
// confirmation.
void check_pending_health(const std::filesystem::path& data_dir);
void check_pending_health(const std::filesystem::path& data_dir, const std::filesystem::path& exe);
void sweep_staged_files(const std::filesystem::path& data_dir, const std::filesystem::path& exe);
// The confirmation after the listener is bound.
void confirm_health(const std::filesystem::path& data_dir);
void start_rollback_watchdog(const std::filesystem::path& program, const std::filesystem::path& data_dir,
                             const std::filesystem::path& exe);
void run_watchdog(const std::filesystem::path& data_dir, const std::filesystem::path& exe);
// The in-process watchdog of a just-installed update: after the deadline,
// rolls an unconfirmed update back; returns early when `stop` is raised.
void health_watchdog_thread(const std::filesystem::path& data_dir, const std::filesystem::path& exe,
                            std::stop_token stop = {});
// Restores and records a failed update, under the install folder's lock
// and inside modify_state; does nothing (false) once nothing is pending.
bool roll_back(const std::filesystem::path& data_dir, const std::filesystem::path& exe);
void restore_previous_binaries(const std::filesystem::path& exe);
void restore_helper_backups(const std::filesystem::path& dir);
void record_rollback(const std::filesystem::path& data_dir);
// The owner's rollback: restore under the install folder's lock, record.
void owner_rollback(const std::filesystem::path& data_dir, const std::filesystem::path& exe);

// How this process restarts the service: `serve` restarts itself in place,
// the commands signal a serving daemon. The handler answers whether this
// process is being replaced.
void set_service_restart(std::function<bool()> handler);
// Nothing when ZADODIZEV_SKIP_SERVICE_RESTART is set (any value) or no
// handler is set; else the handler's answer.
bool request_service_restart();

// ===========================================================================
// The update loop

struct LoopHooks {
  // Waits; false ends the loop.
  std::function<bool(std::chrono::seconds)> wait;
  std::function<std::uint64_t()> random;
  std::function<std::filesystem::path(const ReleaseManifest&)> install;
  std::optional<std::filesystem::path> executable;  // unset: the running one
  build::TrustedKey trust;
  // Raised at the daemon's stop: a release check in flight ends with it.
  std::shared_ptr<const std::atomic<bool>> stop;
};
// The wait after a cycle: intervalHours (0 → 1, above 168 → 168) hours
// plus `random` % 600 seconds.
std::chrono::seconds loop_wait(std::uint64_t interval_hours, std::uint64_t random);
void run_update_loop(const config::Config& config, const LoopHooks& hooks);

// ===========================================================================
// The status view

// The updater's summary, built afresh for each caller.
struct UpdateStatus {
  std::string current_version{build::version()};
  std::optional<std::string> latest_version;
  bool update_available = false;
  bool mandatory = false;
  std::optional<std::int64_t> last_checked_at;  // Unix seconds
  std::optional<std::string> last_error;
  std::optional<std::string> install_block_reason;  // written as null when unset
  std::optional<std::string> last_result;           // written as null when unset
  bool rollback_available = false;
  bool pending_verify = false;
  bool operator==(const UpdateStatus&) const = default;
};

// Whether a manifest counts as an update here: newer than the running
// version and not marked unavailable by the service.
bool offers_update(const ReleaseManifest& manifest);

// The view for this data directory: the state, the gate for a saved
// manifest, and the rollback copy ("<executable>.previous" beside the
// running executable). Never fails; nothing is cached.
UpdateStatus status(const std::filesystem::path& data_dir);
// The same with the executable's path (nothing: not found) and key given.
UpdateStatus status(const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& executable,
                    const build::TrustedKey& trust = {});

// The compact JSON form, keys in declaration order (the statistics snapshot's).
std::string serialize_status(const UpdateStatus& status);

}  // namespace quillfen::update

namespace quillfen::json {

template <>
struct Shape<update::ArtifactSignature> {
  using T = update::ArtifactSignature;
  static constexpr std::string_view name = "ArtifactSignature";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::tuple{json::required("kid", &T::kid), json::required("sig", &T::sig)};
};

template <>
struct Shape<update::HelperArtifact> {
  using T = update::HelperArtifact;
  static constexpr std::string_view name = "HelperArtifact";
  static constexpr bool object_only = true;
  static constexpr auto fields =
      std::tuple{json::required("name", &T::name), json::required("url", &T::url),
                 json::required("sha256", &T::sha256), json::required("size", &T::size, json::usize),
                 json::optional("signature", &T::signature)};
};

template <>
struct Shape<update::Artifact> {
  using T = update::Artifact;
  static constexpr std::string_view name = "Artifact";
  static constexpr bool object_only = true;
  static constexpr auto fields =
      std::tuple{json::required("url", &T::url), json::required("sha256", &T::sha256),
                 json::required("size", &T::size, json::usize), json::optional("signature", &T::signature),
                 json::defaulted("helpers", &T::helpers, json::omit_when_empty)};
};

template <>
struct Shape<update::ReleaseManifest> {
  using T = update::ReleaseManifest;
  static constexpr std::string_view name = "ReleaseManifest";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::tuple{json::required("version", &T::version),
                                            json::optional("releasedAt", &T::released_at),
                                            json::optional("channel", &T::channel),
                                            json::optional("notesMarkdown", &T::notes_markdown),
                                            json::optional("minSupportedVersion", &T::min_supported_version),
                                            json::optional("updateAvailable", &T::update_available),
                                            json::defaulted("mandatory", &T::mandatory),
                                            json::optional("artifact", &T::artifact)};
};

template <>
struct Shape<update::UpdateSettings> {
  using T = update::UpdateSettings;
  static constexpr std::string_view name = "UpdateSettings";
  static constexpr bool object_only = true;
  static constexpr auto fields =
      std::tuple{json::defaulted("autoCheck", &T::auto_check), json::defaulted("autoInstall", &T::auto_install),
                 json::defaulted("channel", &T::channel),
                 json::defaulted("intervalHours", &T::interval_hours, json::usize)};
};

template <>
struct Shape<update::UpdateState> {
  using T = update::UpdateState;
  static constexpr std::string_view name = "UpdateState";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::tuple{json::optional("lastCheckedAt", &T::last_checked_at),
                                            json::optional("lastManifest", &T::last_manifest),
                                            json::optional("lastError", &T::last_error),
                                            json::defaulted("pendingVerify", &T::pending_verify),
                                            json::optional("pendingVersion", &T::pending_version),
                                            json::optional("previousVersion", &T::previous_version),
                                            json::optional("verifyDeadline", &T::verify_deadline),
                                            json::optional("suppressedVersion", &T::suppressed_version),
                                            json::optional("lastResult", &T::last_result)};
};

template <>
struct Shape<update::InstallJournal> {
  using T = update::InstallJournal;
  static constexpr std::string_view name = "InstallJournal";
  static constexpr bool object_only = true;
  static constexpr auto fields =
      std::tuple{json::required("version", &T::version), json::required("previousVersion", &T::previous_version),
                 json::required("targets", &T::targets), json::defaulted("created", &T::created)};
};

template <>
struct Shape<update::UpdateStatus> {
  using T = update::UpdateStatus;
  static constexpr std::string_view name = "UpdateStatus";
  static constexpr auto fields = std::tuple{
      json::required("currentVersion", &T::current_version),
      json::optional("latestVersion", &T::latest_version, json::omit_when_unset),
      json::required("updateAvailable", &T::update_available),
      json::required("mandatory", &T::mandatory),
      json::optional("lastCheckedAt", &T::last_checked_at, json::omit_when_unset),
      json::optional("lastError", &T::last_error, json::omit_when_unset),
      json::optional("installBlockReason", &T::install_block_reason),
      json::optional("lastResult", &T::last_result),
      json::required("rollbackAvailable", &T::rollback_available),
      json::required("pendingVerify", &T::pending_verify)};
};

}  // namespace quillfen::json
