// The update panel's routes: check, status, install, rollback, settings.
#include <algorithm>
#include <atomic>
#include <memory>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "api.h"
#include "api_bodies.h"
#include "config_runtime.h"
#include "platform/os.h"
#include "update.h"

namespace quillfen::api {

namespace {

constexpr std::string_view kInstallBusy = "an update is already being installed";

// Throws instead of returning an empty path, because install and rollback derive the folder they
// lock from the result.
std::filesystem::path running_binary() {
  const auto& exe = os::executable_path();
  if (!exe) throw Error("locating the running binary");
  return *exe;
}

// Gives an explicit JSON null when there is no manifest, so the "manifest" key is present in the
// status reply either way.
nlohmann::json manifest_or_null(const std::optional<update::ReleaseManifest>& manifest) {
  return manifest ? update::serialize_manifest(*manifest) : nlohmann::json(nullptr);
}

}  // namespace

http::Response check_update(const AppState& state, const std::stop_token& stop) {
  const auto& dir = state.config->data_dir;
  // A release server that never answers must not hold the daemon's stop.
  const auto stopped = std::make_shared<std::atomic<bool>>(stop.stop_requested());
  // Links the stop token to the flag the check receives. If stop was already requested, the
  // callback runs right here in the constructor. The object must stay in scope until
  // check_for_update returns, since its destructor unregisters the callback; the lambda's own
  // shared_ptr copy keeps the flag alive while it is registered.
  const std::stop_callback on_stop(stop, [stopped] { stopped->store(true); });
  const auto manifest = update::check_for_update(*state.config, update::load_settings(dir).channel, stopped);
  return http::json({{"manifest", update::serialize_manifest(manifest)},
                     {"summary", json::to_value(update::status(dir))}});
}

http::Response get_update_status(const AppState& state) {
  const auto& dir = state.config->data_dir;
  const auto settings = update::load_settings(dir);
  const auto saved = update::load_state(dir);
  return http::json({{"manifest", manifest_or_null(saved.last_manifest)},
                     {"settings", update::serialize_settings(settings)},
                     {"summary", json::to_value(update::status(dir))}});
}

http::Response install_update(const AppState& state) {
  const auto& dir = state.config->data_dir;
  const auto exe = running_binary();
  // Declared outside the block so that it outlives the lock, which is released at the closing
  // brace, before install_update runs.
  std::optional<update::ReleaseManifest> manifest;
  {
    // One install at a time: a second request is told so, not queued. The
    // install takes the lock again for itself (and re-tests the gates); the
    // new program's helper run after it needs the folder free.
    os::FolderLock install(update::install_dir(exe), std::try_to_lock);
    if (!install.owns_lock()) return http::json({{"error", kInstallBusy}}, 409);
    const auto saved = update::load_state(dir);
    // The presence test must come first, since offers_update is given the dereferenced manifest.
    if (!saved.last_manifest || !update::offers_update(*saved.last_manifest)) {
      return http::json({{"error", "no update available — check first"}}, 409);
    }
    if (auto reason = update::install_block_reason(dir, *saved.last_manifest)) {
      return http::json({{"error", *reason}}, 409);
    }
    manifest = saved.last_manifest;
  }
  // The restart is requested only after this returns; if it throws, the running service is left
  // alone.
  const auto backup = update::install_update(*manifest, dir, update::InstallOptions{exe, {}});
  update::request_service_restart();
  return http::json({{"installed", manifest->version}, {"previousBinary", backup.string()}});
}

http::Response rollback_update(const AppState& state) {
  const auto exe = running_binary();
  // Unlike in install_update, the lock is held until the function returns, so it covers both the
  // rollback and the restart request.
  os::FolderLock install(update::install_dir(exe), std::try_to_lock);
  if (!install.owns_lock()) return http::json({{"error", kInstallBusy}}, 409);
  update::owner_rollback(state.config->data_dir, exe);
  update::request_service_restart();
  return http::json({{"rolledBack", true}});
}

http::Response put_update_settings(const AppState& state, http::Request& req) {
  const auto patch = http::json_body<UpdateSettingsPatch>(req);
  // The match is exact, so "Stable" is refused. This runs before settings are loaded, so a refused
  // patch changes nothing, not even its other fields.
  if (patch.channel && *patch.channel != "stable" && *patch.channel != "beta") {
    return http::json({{"error", "choose Stable or Beta"}}, 400);
  }
  const auto& dir = state.config->data_dir;
  // Starts from the saved settings, so fields missing from the patch are written back as loaded.
  auto settings = update::load_settings(dir);
  if (patch.auto_check) settings.auto_check = *patch.auto_check;
  if (patch.auto_install) settings.auto_install = *patch.auto_install;
  if (patch.channel) settings.channel = *patch.channel;
  // Out-of-range hours are adjusted, not refused: 0 becomes 1 and 500 becomes 168. The explicit
  // type is needed because the int literals would not match uint64 in template deduction.
  if (patch.interval_hours) settings.interval_hours = std::clamp<std::uint64_t>(*patch.interval_hours, 1, 168);
  update::save_settings(settings, dir);
  return http::json({{"settings", update::serialize_settings(settings)}});
}

}  // namespace quillfen::api
