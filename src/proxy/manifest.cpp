// GET /proxy/episodes/:id/manifest: what the daemon holds for an episode the
// phone streams through the proxy, cached or not.
#include <cmath>
#include <exception>

#include <nlohmann/json.hpp>

#include "app_state.h"
#include "proxy/artifact_steps.h"
#include "proxy/artifacts.h"
#include "proxy/internal.h"
#include "proxy/result.h"

namespace quillfen::proxy {

namespace {

// A missing key and a value of another type both give none, so an odd account document costs one
// field and not the whole manifest.
std::optional<std::string> text_member(const nlohmann::json& doc, std::string_view key) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Always a float, so that the account's 1800 comes out as 1800.0.
nlohmann::json duration_value(const EpisodeResult& r) {
  // A local result decides alone: when its length is missing, zero, negative or not finite the
  // answer is null, and the account's figure is not tried. A missing one becomes 0 through
  // value_or and fails v > 0, as NaN does.
  if (r.local) {
    const double v = r.local->audio_seconds.value_or(0);
    return v > 0 && std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr);
  }
  if (r.account) {
    const auto it = r.account->find("canonicalDurationSec");
    if (it != r.account->end() && it->is_number()) return nlohmann::json(it->get<double>());
  }
  return nullptr;
}

}  // namespace

http::Response serve_episode_manifest(const AppState& state, std::string_view episode_id,
                                      const std::vector<http::Request::Header>& headers) {
  // 1. The phone's hints.
  const http::Request req = header_request(headers);
  const auto enclosure = visible_header(req, "x-tavro-enclosure");
  const auto feed_login = visible_header(req, "x-tavro-feed-authorization");

  // 2. The language asked for, stored before anything is looked up.
  if (const auto language = requested_language(req)) {
    // The lock goes at the end of this block, so it is not held through the lookup below; step 6
    // takes it anew.
    try {
      auto lock = state.spool.lock();
      spool::set_requested_language_by_episode(*lock, episode_id, *language);
    } catch (const std::exception&) {
      // The manifest answers the same without it.
    }
  }

  // 3-4. The episode and its cached audio.
  LocatedAudio located = locate_cached_audio(state, episode_id, enclosure, feed_login);
  if (located.refusal) return std::move(*located.refusal);

  // 5. The result made from exactly that audio.
  EpisodeResult result;
  // Without cached audio no result is looked up, so `processed` stays false and the fields drawn
  // from a result come out null.
  if (located.entry) {
    result = episode_result(state, episode_id, located.entry->meta);
  } else {
    result.episode_id = std::string(episode_id);
  }
  // Both point into `result`, which must stay unchanged until the manifest is built. Where both
  // are set, the local one wins in each choice below.
  const JobResult* local = result.local ? &*result.local : nullptr;
  const nlohmann::json* account = result.account ? &*result.account : nullptr;
  const bool processed = local || account;

  // 6. The language: the result's, else the job's.
  std::optional<std::string> language;
  if (local) {
    language = local->language;
  } else if (account) {
    language = text_member(*account, "language");
  }
  // Asked only for a processed episode, and by the id the result carries, which need not be the
  // text of the request. A failed read leaves the language null.
  if (processed && !language) {
    try {
      auto lock = state.spool.lock();
      language = spool::episode_language(*lock, result.episode_id);
    } catch (const std::exception&) {
      language.reset();
    }
  }

  // 7. The manifest; nlohmann's objects keep their keys in byte order.
  const std::string path = artifact_path(episode_id);
  // Null when nothing is cached; the fields about the audio itself hang on it.
  const CacheMeta* meta = located.entry ? &located.entry->meta : nullptr;
  nlohmann::json out = nlohmann::json::object();
  out["audioBytes"] = meta ? nlohmann::json(meta->size) : nlohmann::json(nullptr);
  out["audioSha256"] = meta ? nlohmann::json(meta->sha256) : nlohmann::json(nullptr);
  // Given whether or not the audio is cached, unlike the references below.
  out["audioUrl"] = path + "/audio";
  out["canonicalDurationSec"] = duration_value(result);
  out["canonicalEpisodeId"] = meta ? nlohmann::json(result.episode_id) : nlohmann::json(nullptr);
  // The choice is by result, not by field: a local result without a version gives null even if the
  // account has one.
  out["classifierVersion"] = local     ? text_or_null(local->classifier_version)
                             : account ? text_or_null(text_member(*account, "classifierVersion"))
                                       : nlohmann::json(nullptr);
  // Tells of the cached audio, not of the processing: a cached episode with no result yet has
  // "complete" true and "processed" false.
  out["complete"] = meta != nullptr;
  out["contentSpans"] = local     ? content_spans_with_landmarks(*local, path)
                        : account ? member_or_null(*account, "contentSpans")
                                  : nlohmann::json(nullptr);
  out["episodeId"] = std::string(episode_id);
  out["fingerprintRef"] = meta ? nlohmann::json(path + "/fingerprint") : nlohmann::json(nullptr);
  out["language"] = text_or_null(language);
  out["processed"] = processed;
  const device::Episode* episode = located.episode ? &*located.episode : nullptr;
  // Null for an episode behind a feed login, even when its URL is known.
  out["publisherUrl"] = episode && episode->audio_url && !episode->feed_login ? nlohmann::json(*episode->audio_url)
                                                                                : nlohmann::json(nullptr);
  out["segments"] = local     ? segments_with_landmarks(*local, path)
                    : account ? member_or_null(*account, "segments")
                              : nlohmann::json(nullptr);
  // Follows the cached audio, while "transcriptRef" follows the result: a cached, unprocessed
  // episode has this reference but null "segments".
  out["segmentsRef"] = meta ? nlohmann::json(path + "/segments") : nlohmann::json(nullptr);
  // These two copy members set above and must stay after them: read earlier, operator[] would
  // insert a null and copy that.
  out["sha256"] = out["audioSha256"];
  out["size"] = out["audioBytes"];
  out["transcriptRef"] = processed ? nlohmann::json(path + "/transcript") : nlohmann::json(nullptr);
  return http::json(out);
}

}  // namespace quillfen::proxy
