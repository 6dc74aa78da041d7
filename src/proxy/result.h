// What the daemon derived from exactly the audio a cache entry holds: the
// spool's job result or the account's copy, matched by the audio's SHA-256.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "proxy.h"
#include "spool/results.h"

namespace quillfen::proxy {

// At most one of `local` and `account` is set; the account is asked only
// when no local result matched.
struct EpisodeResult {
  std::optional<JobResult> local;
  // The account's document as sent, its "audioSha256" the entry's hash.
  std::optional<nlohmann::json> account;
  // The id the result was found under; with no result the entry's
  // episodeId when set, else the requested id.
  std::string episode_id;
};

// One cache file may be known under several ids (the phone's, the spool's,
// the account's): the requested id, the entry's id and aliases, then the ids
// and aliases of every listed entry of the same hash and size. No empty or
// repeated ids.
std::vector<std::string> result_candidate_ids(std::string_view requested_id, const CacheMeta& meta,
                                              const std::vector<CacheEntry>& listing);
// Appends `id` unless it is empty or already in `ids`.
void push_unique_id(std::vector<std::string>& ids, std::string_view id);

// The spool's result of the first of `ids` made from audio `sha256`, with
// the id it was found under. Spool errors count as no result.
std::optional<std::pair<JobResult, std::string>> local_result_for_audio(const AppState& state,
                                                                        const std::vector<std::string>& ids,
                                                                        std::string_view sha256);

// The result for the entry `meta` requested as `requested_id`: the spool
// first, then the account for the first six candidates. Never throws.
EpisodeResult episode_result(const AppState& state, std::string_view requested_id, const CacheMeta& meta);

}  // namespace quillfen::proxy
