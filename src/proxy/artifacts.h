// What the phone may ask of the audio the proxy holds, beside the audio
// itself: GET /proxy/episodes/:id/{fingerprint,transcript,segments} and
// GET /proxy/episodes/:id/manifest. Every answer names the cached file's
// SHA-256, and processed results are served only when they were made from
// audio of that same hash (proxy::episode_result, src/proxy/result.h).
//
// The dashboard's episode page calls both handlers in-process with an empty
// header list and gets exactly what the routes answer to a request without
// headers.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "fingerprint.h"
#include "platform/http_server.h"
#include "spool/results.h"

namespace quillfen {
struct AppState;
}

namespace quillfen::proxy {

// GET /proxy/episodes/:id/manifest: the 18 keys of what the daemon holds for
// the episode, keys in byte order. A usable `x-tavro-language` is stored on
// the episode's queued or failed job first (a GET side effect: the route
// sits behind the same-origin layer). An episode that neither resolves nor
// is cached gets the resolution's refusal.
http::Response serve_episode_manifest(const AppState& state, std::string_view episode_id,
                                      const std::vector<http::Request::Header>& headers);

// GET /proxy/episodes/:id/:kind, `kind` one of "fingerprint", "transcript",
// "segments" (byte for byte). The fingerprint is computed on demand (one
// decode per entry at a time) and kept as "{entry}.fingerprint"; the other
// kinds answer the processed result of exactly the cached audio, and
// "segments" without any result aligns the account's other download.
http::Response serve_episode_artifact(const AppState& state, std::string_view episode_id, std::string_view kind,
                                      const std::vector<http::Request::Header>& headers);

// The result's segments as JSON objects, each with its "id" ("tavro.{i}"),
// "fingerprintRef" ("{artifact_path}/fingerprint"), "landmarks" of its time
// window, "fingerprintKnownAs" and "matchedBy" "timestamp".
nlohmann::json segments_with_landmarks(const JobResult& result, std::string_view artifact_path);
// The result's content spans, each with "id" ("tavro.content.{i}"),
// "source" (the classifier version, else "tavro"), "fingerprintRef" and
// "landmarks".
nlohmann::json content_spans_with_landmarks(const JobResult& result, std::string_view artifact_path);

// The 8-byte landmark records ([hash, frame], little-endian) whose frame
// starts in [start, end), thinned evenly to at most 128, as standard base64;
// null without bytes or without a record in the window.
nlohmann::json span_landmarks(const std::optional<std::string>& bytes, double start, double end);

// The marks of a fingerprint object's "landmarks": canonical base64 of a
// non-empty whole number of 8-byte records, else none.
std::optional<std::vector<fingerprint::Mark>> decode_landmarks(const nlohmann::json& fingerprint);

// "/proxy/episodes/" and the id as one percent-encoded path segment.
std::string artifact_path(std::string_view episode_id);

}  // namespace quillfen::proxy
