// The configuration view (GET /api/config) and its patch (PATCH /api/config).
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api.h"
#include "api_bodies.h"
#include "contrib.h"
#include "errors.h"
#include "model_control.h"
#include "platform/log.h"
#include "remote_config_store.h"
#include "stats.h"
#include "transcribe/engine.h"
#include "work_dir.h"
#include "worker_gates.h"

namespace quillfen::api {

namespace {

constexpr std::string_view kLogTarget = "quillfen::api";

constexpr std::string_view kCrowdsourceNote =
    "Once you accept the community guidelines, finished episodes from PUBLIC feeds share their "
    "transcript/segments/chapters/fingerprint back to the community pipeline (on by default; turn this off to opt "
    "out). Private feeds share nothing unless you opt a show in from your Quillfen settings. Every contribution "
    "stays pending until it is moderated — nothing here auto-publishes.";
constexpr std::string_view kRemoteNote =
    "These are managed from your Quillfen account (tavro_config_set, or PUT /v1/companions/:id/config) and applied "
    "here on the next heartbeat — editing them here would just be overwritten.";
constexpr std::string_view kBusyMoving = "Wait for the active job to finish before moving work files.";

// An absent section becomes an explicit null, so its key stays in the answer.
template <class T>
nlohmann::json section_or_null(const std::optional<T>& section) {
  return section ? json::to_value(*section) : nlohmann::json(nullptr);
}

// Reads the stored configuration afresh on each call. With nothing stored, managed is false and
// revision is null. A throw from the load is not caught here and leaves config_view too.
nlohmann::json remote_view(const std::filesystem::path& data_dir) {
  const auto stored = remote_config::load(data_dir);
  nlohmann::json remote = nlohmann::json::object();
  remote["knownSegmentKinds"] = {"Intro",       "AdPreRoll", "AdMidRoll", "AdPostRoll", "Outro",   "SponsorRead",
                                 "Promo",       "Bumper",    "ThemeMusic", "ColdOpen",  "MusicBed"};
  remote["managed"] = stored.has_value();
  remote["note"] = kRemoteNote;
  remote["revision"] = stored ? nlohmann::json(stored->revision) : nlohmann::json(nullptr);
  // Stands in when nothing is stored, so the section lines below read one object and need no
  // second test. It must outlive config, which may refer to it.
  const remote_config::RemoteConfig none;
  const auto& config = stored ? stored->config : none;
  remote["processing"] =
      config.processing ? processing::processing_to_json(*config.processing) : nlohmann::json(nullptr);
  remote["quietHours"] = section_or_null(config.quiet_hours);
  remote["segments"] = section_or_null(config.segments);
  remote["watch"] = section_or_null(config.watch);
  return remote;
}

// Formats the engine names for the 400 answer of patch_config. The separator goes before each name
// but the first, so an empty list gives [] and two names are parted by one comma.
std::string compiled_list_debug(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + debug_quoted(names[i]);
  return out + "]";
}

// Whether a job is being worked on among the most recently updated ones; a
// failed read counts as none.
bool transcription_busy(const AppState& state) {
  try {
    const auto jobs = state.spool.with([](Spool& s) { return spool::recent_jobs(s, 1000); });
    return std::any_of(jobs.begin(), jobs.end(), [](const Job& j) { return j.state == JobState::Working; });
  } catch (const std::exception&) {
    return false;
  }
}

// Moving the files while the start-up source decides the folder would
// orphan them at the next start, so the change is refused and says where
// the folder is decided.
std::string work_dir_fixed_text(std::string_view source) {
  // A leading -- tells an option from a variable: "--work-dir" reads "set by the option
  // --work-dir" and advises starting without it, while a name such as WORK_DIR reads "set by the
  // environment variable WORK_DIR" and advises "Unset WORK_DIR".
  const bool option = source.starts_with("--");
  return fmt::format("The work directory is set by {} {}, which decides it at every start; nothing was changed or "
                     "moved. {} to choose the folder here.",
                     option ? "the option" : "the environment variable", source,
                     option ? std::string("Start without --work-dir") : fmt::format("Unset {}", source));
}

// Holds new jobs back while work files move; lowered on every way out.
class MovingWorkFiles {
 public:
  MovingWorkFiles() { worker::work_files_moving().store(true); }
  ~MovingWorkFiles() { worker::work_files_moving().store(false); }
  // A copy would lower the flag in its own destructor while the first object still needs it
  // raised.
  MovingWorkFiles(const MovingWorkFiles&) = delete;
  MovingWorkFiles& operator=(const MovingWorkFiles&) = delete;
};

// Moves the work files (when asked) and switches the directory. A switch
// that fails after a move moves the files back, so none are orphaned.
// Returns the proxy cache left in the old directory, when there is one.
std::optional<std::string> change_work_dir(const AppState& state, const std::filesystem::path& target, bool move) {
  auto& config = *state.config;
  // Taken before the switch, because the old path is still needed afterwards, to move the files
  // back and to look for the proxy cache.
  const auto old_dir = config.work_dir();
  if (!move) {
    config.set_work_dir(target);
    return std::nullopt;
  }
  // The files move before the setting changes. A throw here goes straight to the caller with the
  // setting untouched; from the next step on, a failure has a move to undo.
  config::move_work_dir(old_dir, target);
  try {
    config.set_work_dir(target);
  } catch (const std::exception& e) {
    try {
      config::move_work_dir(target, old_dir);
    } catch (const std::exception& back) {
      log::warn(kLogTarget, "work files could not be moved back",
                {{"from", target.string()}, {"to", old_dir.string()}, {"err", top_message(back)}});
      // Replaces the first failure with one that carries both messages and names the folder the
      // files are now in.
      throw Error(top_message(e) + "; the work files stay in " + target.string() + ": moving them back to " +
                  old_dir.string() + " failed: " + top_message(back));
    }
    // Reached once the files are back in the old directory; passes on the failure of set_work_dir.
    throw;
  }
  // The proxy cache is not one of the moved folders.
  const auto proxy = old_dir / "proxy";
  // With an error code the test answers false instead of throwing, so a folder that cannot be
  // inspected does not fail a switch already made.
  std::error_code ec;
  if (std::filesystem::exists(proxy, ec)) return proxy.string();
  return std::nullopt;
}

}  // namespace

nlohmann::json guidelines_acceptance_to_json(const std::optional<config::GuidelinesAcceptance>& acceptance) {
  if (!acceptance) return nullptr;
  nlohmann::json j = nlohmann::json::object();
  j["acceptedAt"] = acceptance->accepted_at;
  j["version"] = acceptance->version;
  return j;
}

// Gives nothing when the settings cannot be read, when no migration is recorded or when its notice
// was dismissed; config_view shows null for all three. The message is fixed text, while from, to
// and ranAt come from the record.
std::optional<nlohmann::json> engine_migration_notice(const std::filesystem::path& data_dir) {
  config::Settings settings;
  try {
    settings = config::load_settings(data_dir);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!settings.engine_migration || settings.engine_migration->notice_dismissed) return std::nullopt;
  const auto& record = *settings.engine_migration;
  nlohmann::json notice = nlohmann::json::object();
  notice["from"] = record.from;
  notice["id"] = record.id;
  notice["message"] = "Moved to Recommended: Zizu for English and 7 more languages.";
  notice["ranAt"] = record.ran_at;
  notice["revertLabel"] = "Switch back";
  notice["to"] = record.to;
  return notice;
}

// Serves the GET answer and, once the changes are made, the PATCH answer, so both have the same
// shape apart from leftBehind.
nlohmann::json config_view(const AppState& state) {
  const auto& config = *state.config;
  nlohmann::json view = nlohmann::json::object();
  view["account"] = account_info(config);
  nlohmann::json backend = nlohmann::json::object();
  backend["compiled"] = transcribe::compiled_engines();
  backend["current"] = config.effective_backend();
  // A start-up source that decides a setting makes every change of it a
  // 409; the view says so first, in the refusal's own words, so the page
  // can offer no choice that would only be refused.
  if (!config.backend_fixed_by.empty()) {
    backend["fixedBy"] = config.backend_fixed_by;
    backend["fixedReason"] = model_control::engine_fixed_text(config.backend_fixed_by, config.backend());
  }
  view["backend"] = std::move(backend);
  auto notice = engine_migration_notice(config.data_dir);
  view["engineMigration"] = notice ? std::move(*notice) : nlohmann::json(nullptr);
  view["lanMode"] = !is_loopback_listen(config.listen);
  view["listenAddress"] = config.listen;
  view["remote"] = remote_view(config.data_dir);
  view["requireToken"] = config.require_token.load();
  nlohmann::json sharing = nlohmann::json::object();
  sharing["crowdsourceAvailable"] = true;
  sharing["crowdsourceNote"] = kCrowdsourceNote;
  sharing["guidelinesAccepted"] = guidelines_acceptance_to_json(contrib::accepted_guidelines(config));
  sharing["toAccount"] = config.share_to_account.load();
  sharing["toCrowdsource"] = config.share_to_crowdsource.load();
  view["sharing"] = std::move(sharing);
  // A failed storage lookup costs this one entry, which becomes null, and the rest of the view is
  // still answered.
  try {
    auto storage = json::to_value(stats::work_storage_status(state.storage, config.work_dir()));
    if (!config.work_dir_fixed_by.empty()) {
      storage["fixedBy"] = config.work_dir_fixed_by;
      storage["fixedReason"] = work_dir_fixed_text(config.work_dir_fixed_by);
    }
    view["workStorage"] = std::move(storage);
  } catch (const std::exception&) {
    view["workStorage"] = nullptr;
  }
  return view;
}

http::Response get_config(const AppState& state) { return http::json(config_view(state)); }

void save_share_to_account(config::Config& config, bool on) {
  config.share_to_account = on;
  config::modify_settings(config.data_dir, [on](config::Settings& s) { s.share_to_account = on; });
}

void save_share_to_crowdsource(config::Config& config, bool on) {
  config.share_to_crowdsource = on;
  config::modify_settings(config.data_dir, [on](config::Settings& s) { s.share_to_crowdsource = on; });
}

// Writes the file before the running value, the reverse of the two sharing setters. If the write
// throws, the token rule in force stays as it was, whereas a sharing choice has by then already
// changed in memory.
void save_require_token(config::Config& config, bool on) {
  config::modify_settings(config.data_dir, [on](config::Settings& s) { s.dashboard.require_token = on; });
  config.require_token = on;
}

void dismiss_engine_migration_notice(const std::filesystem::path& data_dir) {
  try {
    // Looks first, so that modify_settings is called only when there is a notice left to dismiss.
    const auto settings = config::load_settings(data_dir);
    if (!settings.engine_migration || settings.engine_migration->notice_dismissed) return;
  } catch (const std::exception&) {
    return;  // an unreadable file is left as it is
  }
  config::modify_settings(data_dir, [](config::Settings& s) {
    // Tests again, because modify_settings hands over its own settings, which need not match the
    // ones read above.
    if (s.engine_migration) s.engine_migration->notice_dismissed = true;
  });
}

http::Response patch_config(const AppState& state, http::Request& req) {
  const auto patch = http::json_body<ConfigPatch>(req);
  auto& config = *state.config;

  // Every refusal is decided before anything changes.
  if (patch.backend) {
    const auto compiled = transcribe::compiled_engines();
    // Tested before the fixed engine, so a name this build lacks gets 400 even where a start-up
    // source would otherwise make it a 409.
    if (std::find(compiled.begin(), compiled.end(), *patch.backend) == compiled.end())
      return http::json({{"error", "backend must be one of " + compiled_list_debug(compiled) +
                                       ", this build has no " + debug_quoted(*patch.backend)}},
                        400);
  }
  if (patch.backend && !config.backend_fixed_by.empty())
    return http::json({{"error", model_control::engine_fixed_text(config.backend_fixed_by, config.backend())}}, 409);
  if (patch.work_dir && !config.work_dir_fixed_by.empty())
    return http::json({{"error", work_dir_fixed_text(config.work_dir_fixed_by)}}, 409);
  std::optional<std::string> left_behind;
  // Goes first among the changes because it can still be refused as busy or throw, and then no
  // other field of the patch has been applied.
  if (patch.work_dir) {
    const bool move = patch.move_existing;
    // Raised before the busy test: a job claimed after it sees the flag, one
    // claimed before it is seen working.
    std::optional<MovingWorkFiles> moving;
    if (move) {
      // The object lives in an optional declared outside this if, so the flag stays raised through
      // change_work_dir; a local in here would lower it before the move began. The busy return
      // destroys it and lowers the flag at once.
      moving.emplace();
      if (transcription_busy(state)) return http::json({{"error", std::string(kBusyMoving)}}, 409);
    }
    left_behind = change_work_dir(state, *patch.work_dir, move);
  }
  if (patch.backend) config.set_backend(*patch.backend);
  // Choosing an engine also settles the migration notice, even when the patch does not ask for its
  // dismissal.
  if (patch.dismiss_engine_migration_notice || patch.backend) dismiss_engine_migration_notice(config.data_dir);
  // These conditions test whether a field was given, not its value: a given false passes and is
  // saved as false, while an absent field leaves the setting alone.
  if (patch.sharing && patch.sharing->to_account) save_share_to_account(config, *patch.sharing->to_account);
  if (patch.sharing && patch.sharing->to_crowdsource)
    save_share_to_crowdsource(config, *patch.sharing->to_crowdsource);
  if (patch.dashboard && patch.dashboard->require_token) save_require_token(config, *patch.dashboard->require_token);

  auto view = config_view(state);
  if (left_behind) view["leftBehind"] = *left_behind;
  return http::json(view);
}

}  // namespace quillfen::api
