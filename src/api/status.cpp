// The status documents (/api/status, /v1/status) and the run-priority routes.
#include <nlohmann/json.hpp>

#include "api.h"
#include "api_bodies.h"
#include "build_trust.h"
#include "device.h"
#include "heartbeat.h"
#include "processing.h"
#include "run_priority_in_force.h"
#include "run_priority_store.h"
#include "stats.h"
#include "text_unicode.h"
#include "transcribe/engine.h"

namespace quillfen::api {

namespace {

nlohmann::json compiled_names() {
  nlohmann::json names = nlohmann::json::array();
  for (const auto& name : transcribe::compiled_engines()) names.push_back(name);
  return names;
}

}  // namespace

nlohmann::json account_info(const config::Config& config) {
  const std::string base = text::to_lower_unicode(config.api_base);
  const bool dev = base.find("dev.") != std::string::npos || base.find("localhost") != std::string::npos;
  config::Settings settings;
  try {
    settings = config::load_settings(config.data_dir);
  } catch (const std::exception&) {
    // An unreadable settings.json counts as empty here.
  }
  const std::string account = config.account_email ? *config.account_email : settings.account_email.value_or("");
  const bool account_mode = config.mode == config::Mode::account;
  // The running configuration knows the id a heartbeat brought even when
  // settings.json could not take it.
  const std::optional<std::string> user_id =
      settings.account_user_id ? settings.account_user_id : config.account_user_id();
  const bool paired = account_mode && user_id.has_value();
  // In account mode without a user id the pairing is not done, whether or
  // not an e-mail is known: "paired" would contradict paired=false.
  const char* state = !account_mode ? "not paired" : paired ? "paired" : "account configured · Tavro pairing required";
  nlohmann::json info = nlohmann::json::object();
  info["account"] = account;
  info["environment"] = dev ? "dev" : "prod";
  const auto last = config.last_heartbeat.load();
  info["lastHeartbeat"] = last == 0 ? nlohmann::json(nullptr) : nlohmann::json(last);
  info["paired"] = paired;
  info["state"] = state;
  info["userId"] = user_id ? nlohmann::json(*user_id) : nlohmann::json(nullptr);
  return info;
}

nlohmann::json status_document(const AppState& state) {
  const auto& config = *state.config;
  const std::string backend = config.effective_backend();
  // A fresh engine, built and checked; nothing of it outlives the call.
  const heartbeat::EngineReadiness engine = heartbeat::check_engine(config, heartbeat::engine_factory(), backend);
  const bool account_mode = config.mode == config::Mode::account;
  nlohmann::json info = account_info(config);
  nlohmann::json doc = nlohmann::json::object();
  doc["account"] = info["account"];
  doc["accountInfo"] = std::move(info);
  doc["apiBase"] = config.api_base;
  doc["backend"] = backend;
  doc["backendDetail"] = engine.detail();
  doc["backendReady"] = engine.ready();
  doc["compiled"] = compiled_names();
  doc["device"] = config.device_url;
  doc["mode"] = account_mode ? "account" : "phone";
  doc["phonePaired"] = account_mode ? state.has_device && state.has_device->load() : true;
  const run_priority::RunPriority choice = run_priority::load(config.data_dir);
  doc["runPriority"] = std::string(run_priority::as_str(choice));
  // The nice the choice asks for, beside the one in force: a daemon that
  // may not lower its nice keeps the old one until its next start.
  doc["runPriorityChoiceNice"] = run_priority::nice_for(choice);
  doc["runPriorityEffective"] = json::to_value(run_priority::effective());
  doc["version"] = std::string(build::version());
  return doc;
}

http::Response get_status(const AppState& state) { return http::json(status_document(state)); }

http::Response get_companion_status(const AppState& state) {
  // The copy is taken first, so the status reports wait only for that.
  const auto records = tavro_status::snapshot(state.status_reports);
  nlohmann::json statuses = nlohmann::json::array();
  for (const auto& r : records)
    statuses.push_back({{"episodeId", r.episode_id},
                        {"stageStartedAt", r.stage_started_at},
                        {"status", r.status},
                        {"updatedAt", r.updated_at}});
  const auto& config = *state.config;
  nlohmann::json doc = nlohmann::json::object();
  doc["generatedAt"] = tavro_status::rfc3339();
  doc["nodeId"] = config.companion_id ? nlohmann::json(*config.companion_id) : nlohmann::json(nullptr);
  doc["nodeName"] = heartbeat::hostname();
  doc["runPriority"] = std::string(run_priority::as_str(run_priority::load(config.data_dir)));
  doc["statuses"] = std::move(statuses);
  return http::json(doc);
}

http::Response get_run_priority(const AppState& state) {
  const run_priority::RunPriority choice = run_priority::load(state.config->data_dir);
  nlohmann::json doc = nlohmann::json::object();
  doc["choiceNice"] = run_priority::nice_for(choice);
  doc["effective"] = json::to_value(run_priority::effective());
  doc["options"] = {"low", "balanced", "high"};
  doc["priority"] = std::string(run_priority::as_str(choice));
  return http::json(doc);
}

http::Response put_run_priority(const AppState& state, http::Request& req) {
  const auto body = http::json_body<RunPriorityBody>(req);
  const auto priority = run_priority::parse_run_priority(body.priority);
  if (!priority) return http::json({{"error", "priority must be low, balanced or high"}}, 400);
  run_priority::save(state.config->data_dir, *priority);  // a failure reaches internal_error
  // In force at once where this process may; otherwise one warning, and the
  // choice waits for the next start by the service manager.
  run_priority::keeper().follow(*priority);
  nlohmann::json doc = nlohmann::json::object();
  doc["priority"] = std::string(run_priority::as_str(*priority));
  // Nothing restarts for it.
  doc["reloading"] = false;
  return http::json(doc);
}

}  // namespace quillfen::api
