/*
 * Builds an application state by writing the settings files the options ask for, loading a real
 * configuration from them under a temporary environment, and opening a spool in the same folder.
 * The environment is changed just for the build and put back as it returns. The query helper reads
 * that same spool through the state's shared handle.
 */
#include "support/test_state.h"

#include <nlohmann/json.hpp>

#include "config_runtime.h"

namespace quillfen::test {

namespace {

AppState build(const std::filesystem::path& dir, const TestStateOptions& o) {
  // The two nullopt entries keep values from the caller's shell out of the load; the object has to
  // live past Config::load.
  ScopedEnv env({{"ZADODIZEV_DATA_DIR", dir.string()},
                 {"QUILLFEN_DEVICE_TOKEN", o.device_token},
                 {"QUILLFEN_DEVICE_URL", std::nullopt},
                 {"ZADODIZEV_TOKEN_FILE", std::nullopt}});
  config::LoadOptions load;
  load.listen = o.listen;
  if (o.account_api_base) {
    nlohmann::json settings{{"mode", "account"}, {"api_base", *o.account_api_base}};
    if (o.account_user_id) {
      write_file(dir / "companion-token", o.device_token);
      settings["account_user_id"] = *o.account_user_id;
      settings["companion_token_file"] = (dir / "companion-token").string();
    }
    write_file(dir / "settings.json", settings.dump());
  } else {
    // Account mode leaves load.device alone, so device_url has no effect there.
    load.device = o.device_url;
    if (o.phone_api_base) write_file(dir / "settings.json", nlohmann::json{{"api_base", *o.phone_api_base}}.dump());
  }
  auto config = config::Config::load(load);
  return AppState{
      .current_job_id = std::nullopt,
      .config = std::move(config),
      .host = std::make_shared<stats::HostCell>(),
      .storage = std::make_shared<stats::StorageCell>(),
      .lanes = {},
      .has_device = std::make_shared<std::atomic<bool>>(false),
      .spool = SharedSpool(spool::open(spool::spool_path(dir))),
      .webhooks = std::make_shared<const webhook::Webhooks>(webhook::parse_webhooks(o.webhooks)),
      .live_jobs = LiveJobTable(),
      .events = events::new_bus(),
      .csrf_token = std::make_shared<const std::string>(o.csrf_token),
      .dashboard_token = std::make_shared<const std::string>(o.dashboard_token),
      .unlock_attempts = {},
      .sessions_revoked_at = std::make_shared<std::atomic<std::int64_t>>(0),
      .status_reports = tavro_status::StatusMemory(o.status_clocks),
  };
}

}  // namespace

// dir_ is declared before state_, so the folder exists when build runs and is removed after the
// state has been destroyed.
TestState::TestState(const TestStateOptions& options) : state_(build(dir_.path(), options)) {}

std::vector<std::string> rows(const AppState& s, const std::string& sql) {
  return s.spool.with([&](Spool& sp) {
    std::vector<std::string> out;
    auto st = sp.db().prepare(sql);
    while (st.step()) {
      std::string row;
      for (int i = 0; i < st.column_count(); ++i) {
        if (i) row += "|";
        row += st.is_null(i) ? "NULL" : st.column_text(i);
      }
      out.push_back(row);
    }
    return out;
  });
}

}  // namespace quillfen::test
