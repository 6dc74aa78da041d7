// The heartbeat: its body, one attempt, and the loop that sends one a minute.
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "activity.h"
#include "api.h"
#include "app_state.h"
#include "build_info.h"
#include "build_trust.h"
#include "config.h"
#include "device.h"
#include "heartbeat.h"
#include "heartbeat_reply.h"
#include "platform/http_client.h"
#include "platform/http_status.h"
#include "platform/log.h"
#include "platform/os.h"
#include "platform/runtime.h"
#include "platform/text_utf8.h"
#include "processing.h"
#include "proxy.h"
#include "remote_config_store.h"
#include "run_priority_in_force.h"
#include "run_priority_store.h"
#include "speakers/privacy.h"
#include "text_unicode.h"
#include "watch.h"

namespace quillfen::heartbeat {

namespace {

constexpr std::string_view kPath = "/v1/companions/heartbeat";
constexpr std::string_view kLabel = "POST /v1/companions/heartbeat";

std::once_flag g_start_once;
std::optional<std::chrono::steady_clock::time_point> g_start;  // written once under g_start_once

std::string own_message(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->top();
  return e.what();
}

// The first `n` characters (not bytes) of `text`.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) text::next_char(text, pos);
  return std::string(text.substr(0, pos));
}

std::int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The base URL with every trailing "/" dropped, then `path`.
std::string join(std::string base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

void apply_run_priority(const std::filesystem::path& data_dir, const RemoteConfig& config, bool take) {
  if (!take || !config.run_priority) return;
  const auto wanted = run_priority::parse_run_priority(*config.run_priority);
  if (!wanted || *wanted == run_priority::load(data_dir)) return;
  const std::string name(run_priority::as_str(*wanted));
  log::info(kTarget, "applying the account's Tavro priority", {{"priority", name}});
  try {
    run_priority::save(data_dir, *wanted);
  } catch (const std::exception& e) {
    log::warn(kTarget, "could not apply the account's Tavro priority", {{"err", own_message(e)}});
    return;
  }
  run_priority::keeper().follow(*wanted);
}

}  // namespace

std::string account_base_url(const config::Config& config) {
  return config.api_base.empty() ? config::DEFAULT_API_BASE() : config.api_base;
}

// One answered heartbeat: its time, and the identity the reply brings
// (whichever credential the pairing left; the runtime configuration reads
// an account token pairing's token with or without a user id). The running
// configuration takes the user id too, so that the proxy, whose account
// folder it names, works without a restart; the proxy's entries from
// before it move first. The file takes both in one change under the
// settings lock, so that a dashboard or command change made meanwhile is
// never written over. A settings.json that exists but does not read is
// left as it is.
void save_identity(const AppState& state, const HeartbeatReply& reply) {
  config::Config& config = *state.config;
  const std::int64_t now = now_unix();
  config.last_heartbeat = now;
  if (reply.user_id) {
    const auto known = config.account_user_id();
    if (!known) proxy::move_entries_to_account_folder(state, *reply.user_id);
    // The running id first: /api/status reads the saved one, and a phone
    // that was just told "paired" must not meet "account identity pending".
    if (known != reply.user_id) config.set_account_user_id(*reply.user_id);
  }
  bool loaded = false;
  try {
    config::modify_settings(config.data_dir, [&](config::Settings& settings) {
      loaded = true;
      settings.last_heartbeat = now;
      if (reply.account_email) settings.account_email = reply.account_email;
      if (reply.user_id) settings.account_user_id = reply.user_id;
    });
  } catch (const std::exception& e) {
    // Without an identity to keep, the time stays in memory and the next
    // heartbeat tries the file again.
    if (loaded && (reply.user_id || reply.account_email)) throw Error("saving paired account identity", e);
  }
}

http::Client client() { return config::http_client_builder().timeout(kRequestTimeout).build(); }

std::optional<std::chrono::steady_clock::time_point> loop_start() { return g_start; }

HeartbeatReply read_heartbeat_reply(std::string_view text) { return json::read<HeartbeatReply>(text); }
PairResponse read_pair_response(std::string_view text) { return json::read<PairResponse>(text); }

nlohmann::json build_heartbeat(const AppState& state) {
  const config::Config& config = *state.config;
  nlohmann::json recent_jobs = nlohmann::json::array();
  std::int64_t queue_depth = 0;
  std::vector<Event> activity_entries;
  {
    auto spool = state.spool.lock();
    try {
      for (const Job& job : spool::recent_jobs(*spool, 10)) recent_jobs.push_back(json::to_value(job));
    } catch (const std::exception&) {
      recent_jobs = nlohmann::json::array();
    }
    try {
      for (const Job& job : spool::recent_jobs(*spool, 1000))
        if (job.state == JobState::Queued || job.state == JobState::Working) ++queue_depth;
    } catch (const std::exception&) {
      queue_depth = 0;
    }
    try {
      activity_entries = activity::recent(spool->db(), 50);
    } catch (const std::exception&) {
      activity_entries.clear();
    }
  }

  nlohmann::json checks = nlohmann::json::array();
  for (const DoctorCheck& check : doctor_checks(config)) checks.push_back(doctor_check_to_json(check));

  const bool lan_exposed = !api::is_loopback_listen(config.listen);
  nlohmann::json lan = nlohmann::json::array();
  if (lan_exposed)
    for (const std::string& address : lan_addresses()) lan.push_back(address);
  const auto port = listen_port(config.listen);
  const auto start = loop_start();
  const std::int64_t uptime =
      start ? std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *start).count()
            : 0;

  nlohmann::json body = nlohmann::json::object();
  body["configSummary"] = {
      {"watchEnabled", watch::watch_enabled(config.data_dir)},
      {"watchIntervalSeconds", watch::watch_interval_secs(config.data_dir)},
      {"webhooksCount", state.webhooks ? state.webhooks->hooks.size() : 0},
  };
  body["dashboardSecurity"] = {
      {"lanExposed", lan_exposed},
      {"listenAddress", config.listen},
      {"requireToken", config.require_token.load()},
  };
  body["diskFreeBytes"] = nullptr;
  body["doctorChecks"] = std::move(checks);
  body["hostname"] = hostname();
  body["lanAddresses"] = std::move(lan);
  body["os"] = "linux";
  body["port"] = port ? nlohmann::json(*port) : nlohmann::json(nullptr);
  body["processing"] = processing::processing_to_json(processing::load_settings(config.data_dir));
  body["queueDepth"] = queue_depth;
  body["recentErrors"] = recent_errors(activity_entries, 10);
  body["recentJobs"] = std::move(recent_jobs);
  body["runPriority"] = std::string(run_priority::as_str(run_priority::load(config.data_dir)));
  body["runPriorityEffective"] = json::to_value(run_priority::effective());
  body["serviceState"] = "running";
  body["speechBackend"] = config.effective_backend();
  body["speechModel"] = nullptr;
  body["uptimeSeconds"] = uptime;
  body["version"] = build::version();
  return body;
}

void send_heartbeat(const AppState& state, RefusalNote* note) {
  RefusalNote fresh;
  if (!note) note = &fresh;
  config::Config& config = *state.config;
  const nlohmann::json body = build_heartbeat(state);
  speakers::privacy::refuse_biometric_payload("heartbeat", body);

  const std::string url = join(account_base_url(config), kPath);
  http::ClientResponse res;
  try {
    res = client().send(http::ClientRequest::post(url).json(json::dump(body)).bearer(config.token));
  } catch (const std::exception& e) {
    throw Error(std::string(kLabel), e);
  }
  if (res.status == 403 || res.status == 404) {
    if (!note->warned) log::warn(kTarget, kRefusedWarning, {{"status", res.status}});
    note->warned = true;
    return;
  }
  if (!res.success()) {
    throw Error(fmt::format("{} → {}: {}", kLabel, device::status_text(res.status),
                            first_chars(utf8::lossy(res.body), 200)));
  }
  note->warned = false;
  const HeartbeatReply reply = with_context("decoding the heartbeat reply", [&] {
    return read_heartbeat_reply(res.body);
  });

  save_identity(state, reply);

  const auto cached = remote_config::load(config.data_dir);
  const bool take = !cached || cached->revision != reply.config_revision;
  with_context("caching the remote config",
               [&] { remote_config::store(config.data_dir, reply.config_revision, reply.config); });
  apply_run_priority(config.data_dir, reply.config, take);
}

void run_heartbeat_loop(AppState state, std::stop_token stop, std::chrono::milliseconds pause) {
  std::call_once(g_start_once, [] { g_start = std::chrono::steady_clock::now(); });
  RefusalNote note;
  do {
    try {
      send_heartbeat(state, &note);
    } catch (const std::exception& e) {
      log::debug(kTarget, "heartbeat not sent this tick", {{"err", own_message(e)}});
    }
  } while (runtime::sleep_for(stop, pause));
}

}  // namespace quillfen::heartbeat
