// Self-update.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>

#include "platform/json.h"

namespace quillfen::update {

// ===========================================================================
// Records: release artifact signatures

// The signature of one release artifact, shown in value form under
// `signature` in the update view.
struct ArtifactSignature {
  std::string kid;  // the signing key id
  std::string sig;
  bool operator==(const ArtifactSignature&) const = default;
};

// ===========================================================================
// The update view

inline constexpr std::string_view kRunningVersion = "0.7.4";

// The updater's summary, built afresh for each caller.
struct UpdateStatus {
  std::string current_version{kRunningVersion};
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

// The view for this data directory. Until updates are checked and
// installed here no state is kept, so only the running version and the
// rollback copy ("<executable>.previous" beside it) show. Never fails.
UpdateStatus status(const std::filesystem::path& data_dir);
// The same with the executable's path given (nothing: not found).
UpdateStatus status(const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& executable);

// The compact JSON form, keys in declaration order.
std::string serialize_status(const UpdateStatus& status);

}  // namespace quillfen::update

namespace quillfen::json {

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

template <>
struct Shape<update::ArtifactSignature> {
  using T = update::ArtifactSignature;
  static constexpr std::string_view name = "ArtifactSignature";
  static constexpr auto fields = std::tuple{json::required("kid", &T::kid), json::required("sig", &T::sig)};
};

}  // namespace quillfen::json
