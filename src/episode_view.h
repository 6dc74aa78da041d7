// The dashboard's episode views: the list of processed episodes, one
// episode's detail, its crowd status (with the moderation refresh) and the
// on-demand crowd submission.
//
// Handlers run on the listener's threads. The spool lock is taken for one
// statement (the detail: one read step) at a time, never across a request
// to the account or the crowd.
//
// The detail waits at most 3 s for each of its slow sources: the account's
// or phone's episode lookup (one request of a 3 s client), the proxy's
// manifest and its segments answer. The proxy answers are made in-process
// on a two-thread pool of the detail's own, so that a stuck one never holds
// a thread of the listener or of the runtime's pool; while one call for an
// episode is still running, no other is started for it.
// The crowd moderation key lives only in the environment and in the
// X-Admin-Key header of the moderation lookup: no log line, error text or
// answer carries it.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "activity.h"
#include "app_state.h"
#include "device.h"
#include "platform/http_server.h"

namespace quillfen::episode_view {

// GET /api/episodes: one page of the pending and done jobs, newest first
// (limit 100 by default, clamped to 1..200; an offset not above 0 is 0).
// Each row also carries `deliveredAt`, the detail's delivery time (null
// while unknown), beside `processedAt`, the end of the job's processing.
http::Response list_episodes(const AppState& state, http::Request& req);

// 500 {"error": the failure's message}, logged at warn as "episode view
// request failed".
http::Response request_failed(const std::exception& failure);

// GET /api/episodes/:id: the episode page's document (job, metadata, cached
// audio, segments, stages and cost, delivery, crowd status, timeline); 404
// {"error": "no job for this episode"} when the spool has no job for the
// id. Any later failure only leaves its part empty: once the job is found
// the answer is 200. With metadata, the job row's title (only while empty),
// show and artwork are written from it.
http::Response episode_detail(const AppState& state, http::Request& req);

// The episode metadata the detail found, by episode id: filled by every
// successful private-feed resolution or account/phone lookup, an entry
// replaced by the next one for its id, never trimmed (it holds only
// episodes that have a job and were viewed). The lock is held for one
// lookup or insert, never across a network request.
class MetaCache {
 public:
  std::optional<device::Episode> find(std::string_view episode_id) const;
  void insert(std::string episode_id, device::Episode metadata);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, device::Episode, std::less<>> entries_;  // guarded by mutex_
};
// The process-wide cache.
MetaCache& meta_cache();

// Limit of an in-process answer read by read_json_answer (64 MiB).
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{64} << 20;
// Each slow source's time limit.
inline constexpr std::chrono::milliseconds kLookupLimit{3000};

// A 2xx answer's whole body (plain, sized or chunked) parsed as JSON; none
// for another status, a body over kMaxAnswerBytes, a failed read or a parse
// failure.
std::optional<nlohmann::json> read_json_answer(const http::Response& answer);

// {"at", "count", "detail", "kind"} of each entry of `episode_id`, in the
// entries' order.
nlohmann::json episode_timeline(const std::vector<Event>& entries, std::string_view episode_id);

// Runs `call` (an in-process proxy answer for `episode_id`) on the detail's
// pool and reads it with read_json_answer, waiting at most `limit`. None
// when it fails or comes late (its answer is dropped when it comes), and at
// once, without running it, while an earlier call for the episode still
// runs.
std::optional<nlohmann::json> proxy_answer_json(std::string_view episode_id, std::function<http::Response()> call,
                                                std::chrono::milliseconds limit = kLookupLimit);

// ZADODIZEV_CONTRIB_ADMIN_KEY, read on every call; empty or not UTF-8 is
// none.
std::optional<std::string> contrib_admin_key();

// The episode's crowd status document. With the moderation key and an
// account pairing, the pending contributions' moderation states are asked
// for first (`refresh`: false skips it, for requests from another site) and
// changes recorded. Never fails.
nlohmann::json crowd_status(std::string_view episode_id, const AppState& state, bool refresh = true);

// POST /api/episodes/:id/crowd/submit: contrib::share_episode now; 400 with
// its refusal, 409 while another submission of the episode runs, else
// {"crowd", "outcomes"}.
http::Response crowd_submit(const AppState& state, http::Request& req);

}  // namespace quillfen::episode_view
