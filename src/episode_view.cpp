#include "episode_view.h"

#include <algorithm>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api.h"
#include "api_bodies.h"
#include "contrib.h"
#include "device.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/os.h"
#include "spool.h"
#include "spool/crowd.h"
#include "spool/stats_events.h"

namespace quillfen::episode_view {

namespace {

constexpr std::string_view kTarget = "quillfen::episode_view";
constexpr std::int64_t kDefaultLimit = 100;
constexpr std::int64_t kMaxLimit = 200;

constexpr std::string_view kSubmittedNote =
    "Every contribution is pre-moderated: it is pending until the owner approves it in the moderation queue "
    "(/v1/admin/contrib/queue), never shown to other listeners before that.";
constexpr std::string_view kNotSubmittedNote =
    "Not yet submitted. Once you accept the community guidelines (Sharing page), public-feed episodes are shared by "
    "default (Sharing → \"Share to crowdsource\" to opt out); private feeds only for shows you opt in. Every "
    "contribution stays pending until it is moderated.";

nlohmann::json row_json(const spool::CrowdSubmission& row) {
  nlohmann::json j = nlohmann::json::object();
  j["checkedAt"] = row.checked_at ? nlohmann::json(*row.checked_at) : nlohmann::json();
  j["contributionId"] = row.contribution_id ? nlohmann::json(*row.contribution_id) : nlohmann::json();
  j["error"] = row.error ? nlohmann::json(*row.error) : nlohmann::json();
  j["kind"] = row.kind;
  j["status"] = row.status;
  j["submittedAt"] = row.submitted_at;
  return j;
}

std::vector<spool::CrowdSubmission> rows_of(const AppState& state, std::string_view episode_id) {
  try {
    return state.spool.with([&](Spool& s) { return spool::crowd_submissions(s, episode_id); });
  } catch (const std::exception&) {
    return {};
  }
}

// The moderation state of one contribution, or none for any failure. The
// key goes into its header and nowhere else; a client of its own follows
// no redirect, which would carry the header to another host.
std::optional<std::string> moderation_state(const http::Client& http, const std::string& base_url,
                                            std::string_view contribution_id, const std::string& key) {
  if (contribution_id.empty() || contribution_id == "." || contribution_id == "..") return std::nullopt;
  try {
    http::ClientRequest req("GET", base_url + "/v1/admin/contrib/" + device::encode_path_segment(contribution_id));
    req.header("X-Admin-Key", key);
    const http::ClientResponse r = http.send(req);
    if (r.status < 200 || r.status > 299) return std::nullopt;
    const nlohmann::json body = json::parse(r.body);
    if (!body.is_object()) return std::nullopt;
    auto status = body.find("status");
    if (status == body.end() || !status->is_string()) return std::nullopt;
    return status->get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void refresh_moderation(std::string_view episode_id, const AppState& state, const std::string& key) {
  const DeviceClient client = device::client_for_pairing(*state.config);
  std::vector<spool::CrowdSubmission> rows;
  try {
    rows = state.spool.with([&](Spool& s) { return spool::crowd_submissions(s, episode_id); });
  } catch (const std::exception&) {
    return;
  }
  std::optional<http::Client> http;
  for (const auto& row : rows) {
    if (row.kind == "fingerprint" || !row.contribution_id || row.status != "pending") continue;
    if (!http) http = config::http_client_builder().timeout(DeviceClient::kTimeout).no_redirects().build();
    const auto answered = moderation_state(*http, client.base_url(), *row.contribution_id, key);
    if (!answered || *answered == row.status) continue;
    try {
      state.spool.with([&](Spool& s) {
        spool::set_crowd_submission_status(s, episode_id, row.kind, *answered);
      });
    } catch (const std::exception&) {
    }
  }
}

// Episodes with a submission running from the dashboard.
std::mutex running_mutex;
std::set<std::string> running;  // guarded by running_mutex

}  // namespace

http::Response request_failed(const std::exception& failure) {
  log::warn(kTarget, "episode view request failed", {{"err", failure.what()}});
  return http::json(nlohmann::json{{"error", top_message(failure)}}, 500);
}

http::Response list_episodes(const AppState& state, http::Request& req) {
  const api::EpisodeListQuery query = api::read_episode_list_query(req);
  const std::int64_t limit = std::clamp<std::int64_t>(query.limit.value_or(kDefaultLimit), 1, kMaxLimit);
  const std::int64_t offset = std::max<std::int64_t>(query.offset.value_or(0), 0);
  try {
    const auto page = state.spool.with([&](Spool& s) { return spool::history_page(s, limit, offset); });
    nlohmann::json episodes = nlohmann::json::array();
    for (const auto& entry : page.entries) episodes.push_back(json::to_value(entry));
    return http::json(
        nlohmann::json{{"episodes", std::move(episodes)}, {"hasMore", page.has_more}, {"limit", limit}, {"offset", offset}});
  } catch (const std::exception& e) {
    return request_failed(e);
  }
}

std::optional<std::string> contrib_admin_key() {
  auto key = os::env_var("ZADODIZEV_CONTRIB_ADMIN_KEY");
  if (!key || key->empty()) return std::nullopt;
  return key;
}

nlohmann::json crowd_status(std::string_view episode_id, const AppState& state, bool refresh) {
  const config::Config& config = *state.config;
  const bool account = config.mode == config::Mode::account;
  if (refresh && account) {
    if (auto key = contrib_admin_key()) refresh_moderation(episode_id, state, *key);
  }
  nlohmann::json submissions = nlohmann::json::array();
  for (const auto& row : rows_of(state, episode_id)) submissions.push_back(row_json(row));
  nlohmann::json doc = nlohmann::json::object();
  doc["accountMode"] = account;
  doc["adminKeyConfigured"] = contrib_admin_key().has_value();
  doc["guidelinesAccepted"] = contrib::accepted_guidelines(config).has_value();
  doc["note"] = submissions.empty() ? kNotSubmittedNote : kSubmittedNote;
  doc["shareToCrowdsourceEnabled"] = config.share_to_crowdsource.load();
  doc["submissions"] = std::move(submissions);
  return doc;
}

http::Response crowd_submit(const AppState& state, http::Request& req) {
  const std::string id = req.capture("id");
  {
    std::lock_guard lock(running_mutex);
    if (!running.insert(id).second) {
      return http::json(nlohmann::json{{"error", "a crowd submission for this episode is already running"}}, 409);
    }
  }
  struct Done {
    const std::string& id;
    ~Done() {
      std::lock_guard lock(running_mutex);
      running.erase(id);
    }
  } done{id};
  std::vector<contrib::CrowdSubmission> outcomes;
  try {
    outcomes = contrib::share_episode(state, id);
  } catch (const std::exception& e) {
    return http::json(nlohmann::json{{"error", e.what()}}, 400);
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& o : outcomes) list.push_back(contrib::outcome_json(o));
  return http::json(nlohmann::json{{"crowd", crowd_status(id, state, api::same_origin(req))}, {"outcomes", list}});
}

}  // namespace quillfen::episode_view
