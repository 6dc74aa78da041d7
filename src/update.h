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
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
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
// "update check → {status}" or "decoding the release manifest".
ReleaseManifest check_for_update(const config::Config& config, std::string_view channel,
                                 const http::Client& client);
ReleaseManifest check_for_update(const config::Config& config, std::string_view channel);

// The request URL: the base without trailing "/", the path, and the query
// values percent-encoded.
std::string release_check_url(std::string_view base, std::string_view channel);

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
