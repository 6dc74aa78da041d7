// The dashboard's episode views: the list of processed episodes, an
// episode's crowd status (with the moderation refresh) and the on-demand
// crowd submission.
//
// Handlers run on the listener's threads. The spool lock is taken for one
// statement at a time, never across a request to the account or the crowd.
// The crowd moderation key lives only in the environment and in the
// X-Admin-Key header of the moderation lookup: no log line, error text or
// answer carries it.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app_state.h"
#include "platform/http_server.h"

namespace quillfen::episode_view {

// GET /api/episodes: one page of the pending and done jobs, newest first
// (limit 100 by default, clamped to 1..200; an offset not above 0 is 0).
http::Response list_episodes(const AppState& state, http::Request& req);

// 500 {"error": the failure's message}, logged at warn as "episode view
// request failed".
http::Response request_failed(const std::exception& failure);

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
