// The jobs routes, the preview and processing views of one job, the activity
// log, the flush of pending results and the fingerprint-share log.
//
// Spool work runs on the request's own thread, one hold per answer; the live
// job table's mutex is only ever taken after the spool's is released.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "activity.h"
#include "api.h"
#include "api/json_bodies.h"
#include "api_bodies.h"
#include "language.h"
#include "live_jobs.h"
#include "main_jobs.h"
#include "platform/ascii.h"
#include "spool.h"
#include "spool/results.h"
#include "spool/stages.h"
#include "spool/stats_events.h"
#include "worker.h"

namespace quillfen::api {

namespace {

constexpr std::int64_t kJobListLimit = 100;
constexpr std::int64_t kActivityLimit = 200;
constexpr std::string_view kExplicitReason = "Explicit request";
constexpr std::string_view kNoQueuedJob = "no queued job at this id \u2014 it may already be running, done, or gone";

// Every record as a value, so each object's keys come out in byte order.
template <class T>
nlohmann::json value_list(const std::vector<T>& items) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& item : items) out.push_back(json::to_value(item));
  return out;
}

// Blank counts as absent; "auto" in any case and every tag the normaliser
// takes pass.
bool language_acceptable(const std::optional<std::string>& language) {
  if (!language) return true;
  const std::string_view trimmed = ascii::trimmed(*language);
  if (trimmed.empty() || ascii::iequals(trimmed, "auto")) return true;
  return normalize_language_tag(trimmed).has_value();
}

void raise_cancel(LiveJob& job) {
  if (job.cancel) job.cancel->store(true);
}

std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text || ascii::trimmed(*text).empty()) return std::nullopt;
  return text;
}

}  // namespace

http::Response list_jobs(const AppState& state) {
  nlohmann::json list = nlohmann::json::array();
  state.spool.with([&](Spool& s) {
    for (const Job& job : spool::recent_jobs(s, kJobListLimit)) {
      nlohmann::json value = json::to_value(job);
      // Beside the record, how a failed job ended ("cancelled", a permanent
      // failure's code, "attempts_exhausted"): the dashboard words it.
      const auto code = spool::job_fail_code(s, job.id);
      value["fail_code"] = code ? nlohmann::json(*code) : nlohmann::json(nullptr);
      list.push_back(std::move(value));
    }
  });
  return http::json({{"jobs", std::move(list)}});
}

http::Response enqueue_job(const AppState& state, const Enqueue& body) {
  if (!language_acceptable(body.language))
    return http::json({{"code", "language_invalid"},
                       {"error", "language must be a BCP-47 tag such as en or en-US (or auto)"}},
                      400);
  const std::string title = body.title.value_or("");
  const auto queued =
      main::enqueue_explicitly(state, body.episode_id, title, non_blank(body.language), kExplicitReason);
  main::publish_job_update(state, queued.id);
  return http::json({{"id", queued.id}}, 202);
}

http::Response retry_job(const AppState& state, std::int64_t id) {
  if (!state.spool.with([&](Spool& s) { return spool::retry_failed_job(s, id); }))
    return http::json({{"error", "no failed job at this id"}}, 404);
  main::publish_job_update(state, id);
  return http::json({{"ok", true}});
}

http::Response cancel_job(const AppState& state, std::int64_t id) {
  if (id < 0) {
    // A first pass has no row of its own: only its live entry is flagged.
    const bool found = state.live_jobs.update(id, raise_cancel);
    if (!found) return http::empty(404);
    return http::json({{"ok", true}, {"previewOnly", true}});
  }
  if (state.spool.with([&](Spool& s) { return spool::request_cancel(s, id); })) {
    // The worker may not have registered its entry yet; it reads the column.
    state.live_jobs.update(id, raise_cancel);
    return http::json({{"cancelling", true}, {"ok", true}});
  }
  if (!state.spool.with([&](Spool& s) { return spool::delete_queued_job(s, id); }))
    return http::json({{"error", std::string(kNoQueuedJob)}}, 404);
  main::emit_event(state.events, events::Message{events::JobRemoved{id}});
  return http::json({{"ok", true}});
}

http::Response get_job_preview(const AppState& state, std::int64_t id) {
  const auto preview = state.spool.with([&](Spool& s) { return spool::job_preview(s, id); });
  if (!preview) return http::empty(204);
  // nlohmann's objects keep their keys sorted whatever the stored order.
  return http::json(*preview);
}

http::Response get_job_processing(const AppState& state, std::int64_t id) {
  auto rows = state.spool.with([&](Spool& s) { return spool::processing_stages(s, id); });
  nlohmann::json stages = nlohmann::json::array();
  for (auto& row : rows) stages.push_back(std::move(row));
  return http::json({{"stages", std::move(stages)}});
}

http::Response list_activity(const AppState& state) {
  const auto events = state.spool.with([](Spool& s) { return activity::recent(s.db(), kActivityLimit); });
  return http::json({{"events", value_list(events)}});
}

http::Response flush_results(const AppState& state) {
  return http::json({{"flushed", worker::flush_pending_results(state)}});
}

FingerprintPage fingerprint_page(const EpisodeListQuery& query) {
  FingerprintPage page;
  page.limit = std::clamp<std::int64_t>(query.limit.value_or(50), 1, 200);
  page.offset = query.offset && *query.offset >= 1 ? *query.offset : 0;
  return page;
}

http::Response list_fingerprints(const AppState& state, const EpisodeListQuery& query) {
  const FingerprintPage page = fingerprint_page(query);
  const auto [shares, total] = state.spool.with([&](Spool& s) {
    auto list = spool::list_share_events(s, page.limit, page.offset);
    return std::pair{std::move(list), spool::count_share_events(s)};
  });
  return http::json(
      {{"limit", page.limit}, {"offset", page.offset}, {"shares", value_list(shares)}, {"total", total}});
}

void add_job_write_routes(http::Router& write, const AppState& state) {
  write.post("/api/jobs", [state](http::Request& req) { return enqueue_job(state, read_json_body<Enqueue>(req)); });
  write.post("/api/jobs/:id/retry", [state](http::Request& req) { return retry_job(state, path_i64(req, "id")); });
  write.post("/api/jobs/:id/cancel",
             [state](http::Request& req) { return cancel_job(state, path_i64(req, "id")); });
  write.post("/api/flush", [state](http::Request&) { return flush_results(state); });
}

void add_job_read_routes(http::Router& read, const AppState& state) {
  read.get("/api/jobs", [state](http::Request&) { return list_jobs(state); });
  read.get("/api/jobs/:id/preview",
           [state](http::Request& req) { return get_job_preview(state, path_i64(req, "id")); });
  read.get("/api/jobs/:id/processing",
           [state](http::Request& req) { return get_job_processing(state, path_i64(req, "id")); });
  read.get("/api/activity", [state](http::Request&) { return list_activity(state); });
  read.get("/api/fingerprints",
           [state](http::Request& req) { return list_fingerprints(state, read_episode_list_query(req)); });
}

}  // namespace quillfen::api
