// The prefetch task: every 900 s the sweep, the playlist membership table,
// and up to five uncached episodes the listener is likely to play next,
// fetched through the audio route so that its fill stores them.
#include <set>
#include <unordered_set>

#include "device.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "proxy/internal.h"
#include "proxy/tasks.h"

namespace quillfen::proxy {

namespace fs = std::filesystem;

namespace {

constexpr auto kPassInterval = std::chrono::seconds(900);
constexpr int kFetchesPerPass = 5;
constexpr std::string_view kPlaylistPrefix = "playlist:";

using Memberships = std::unordered_map<std::string, std::vector<std::string>>;

// The chosen playlists and those named by a "playlist:" override, in byte
// order, each once.
std::set<std::string> playlists_to_read(const Settings& policy) {
  std::set<std::string> ids(policy.prefetch_playlist_ids.begin(), policy.prefetch_playlist_ids.end());
  for (const auto& [key, value] : policy.overrides) {
    if (key.starts_with(kPlaylistPrefix)) ids.insert(key.substr(kPlaylistPrefix.size()));
  }
  return ids;
}

// Reads an answer's body to its end and drops it; a stop, or a body that
// fails, ends the reading early.
void drain_body(const http::Response& res, const std::stop_token& stop) {
  http::BodySink sink{[](std::string_view) { return true; }, stop};
  http::read_body(res, sink);
}

// Step 9.3-9.5: one candidate through the audio route, as a request with no
// headers; true when it was answered 2xx (and its body then read).
bool fetch_candidate(const AppState& state, const std::string& id, const std::stop_token& stop) {
  http::Request req(http::Method::Get, "/proxy/episodes/" + device::encode_path_segment(id) + "/audio");
  http::Response res = serve_episode_audio(state, id, req);
  if (res.status < 200 || res.status > 299) return false;
  drain_body(res, stop);
  return true;
}

}  // namespace

void prefetch_pass(const AppState& state, const std::stop_token& stop) {
  // 1-3. The sweep runs whatever the policy says.
  const Settings policy = load_settings(state.config->data_dir);
  sweep_cache(state, policy);
  if (!policy.enabled) return;

  // 4-6. Up Next, then what rules and playlists downloaded.
  std::vector<std::string> candidates;
  if (policy.prefetch.up_next) {
    try {
      candidates = up_next_ids(state);
    } catch (const std::exception&) {
    }
  }
  if (policy.prefetch.download_rules) {
    try {
      for (auto& item : pairing_client(state).download_history()) {
        candidates.push_back(std::move(item.episode_id));
      }
    } catch (const std::exception&) {
    }
  }

  // 7. The playlists: every one feeds the membership table, the chosen
  // ones the candidates too.
  const std::set<std::string> chosen(policy.prefetch_playlist_ids.begin(), policy.prefetch_playlist_ids.end());
  Memberships memberships;
  for (const auto& playlist : playlists_to_read(policy)) {
    if (stop.stop_requested()) return;
    std::vector<std::string> episodes;
    try {
      episodes = pairing_client(state).get_playlist(playlist);
    } catch (const std::exception&) {
      continue;
    }
    const bool warm = policy.prefetch.playlists && chosen.contains(playlist);
    for (auto& episode : episodes) {
      memberships[cache_base_path(state, episode).string()].push_back(playlist);
      if (warm) candidates.push_back(std::move(episode));
    }
  }

  // 8. The table is replaced whole.
  {
    StateParts& p = parts(state);
    std::lock_guard lock(p.playlists_mutex);
    p.playlist_memberships.swap(memberships);
  }

  // 9. One candidate at a time, each once, until five were answered.
  std::unordered_set<std::string> seen;
  int fetched = 0;
  for (const auto& id : candidates) {
    if (stop.stop_requested()) return;
    if (!seen.insert(id).second) continue;
    if (find_cached_entry(state, id, std::nullopt, nullptr)) continue;
    if (!fetch_candidate(state, id, stop)) continue;
    if (++fetched == kFetchesPerPass) break;
  }
}

namespace {

}  // namespace

void run_prefetch_task(const AppState& state, std::stop_token stop) {
  bool pending = false;
  do {
    pending = identity_pending(state);
    try {
      prefetch_pass(state, stop);
    } catch (const std::exception& e) {
      // Nothing of a pass is worth ending the task for: the next one runs.
      log::warn(kTarget, "prefetch pass failed", {{"err", e.what()}});
    }
    // A pass that began without the user id is run again once it is known
    // (at once when it came during the pass).
  } while (pending ? state.config->wait_for_account_user_id(stop, kPassInterval)
                   : runtime::sleep_for(stop, kPassInterval));
}

}  // namespace quillfen::proxy
