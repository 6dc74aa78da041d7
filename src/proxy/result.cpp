// The processed result of a cache entry, matched to its audio by hash.
#include "proxy/result.h"

#include <algorithm>
#include <exception>

#include "app_state.h"
#include "device.h"
#include "proxy/internal.h"

namespace quillfen::proxy {

namespace {

// Every account lookup is one request; a long alias list must not turn one
// phone request into dozens.
constexpr std::size_t kMaxAccountLookups = 6;

}  // namespace

void push_unique_id(std::vector<std::string>& ids, std::string_view id) {
  if (id.empty() || std::find(ids.begin(), ids.end(), id) != ids.end()) return;
  ids.emplace_back(id);
}

std::vector<std::string> result_candidate_ids(std::string_view requested_id, const CacheMeta& meta,
                                              const std::vector<CacheEntry>& listing) {
  std::vector<std::string> ids;
  push_unique_id(ids, requested_id);
  push_unique_id(ids, meta.episode_id);
  for (const auto& alias : meta.aliases) push_unique_id(ids, alias);
  for (const auto& entry : listing) {
    if (entry.meta.sha256 != meta.sha256 || entry.meta.size != meta.size) continue;
    push_unique_id(ids, entry.meta.episode_id);
    for (const auto& alias : entry.meta.aliases) push_unique_id(ids, alias);
  }
  return ids;
}

std::optional<std::pair<JobResult, std::string>> local_result_for_audio(const AppState& state,
                                                                        const std::vector<std::string>& ids,
                                                                        std::string_view sha256) {
  auto lock = state.spool.lock();
  for (const auto& id : ids) {
    try {
      auto result = spool::job_result_by_episode(*lock, id);
      if (result && result->audio_sha256 && *result->audio_sha256 == sha256) {
        return std::pair{std::move(*result), id};
      }
    } catch (const std::exception&) {
      // A row that does not read is no result; the next id may have one.
    }
  }
  return std::nullopt;
}

EpisodeResult episode_result(const AppState& state, std::string_view requested_id, const CacheMeta& meta) {
  std::vector<CacheEntry> listing;
  try {
    listing = scan_cache_dir(episode_cache_dir(state));
  } catch (const std::exception&) {
    // Without the listing the entry's own ids are still candidates.
  }
  const std::vector<std::string> ids = result_candidate_ids(requested_id, meta, listing);

  if (auto found = local_result_for_audio(state, ids, meta.sha256)) {
    return EpisodeResult{std::move(found->first), std::nullopt, std::move(found->second)};
  }

  const std::size_t asked = std::min(ids.size(), kMaxAccountLookups);
  for (std::size_t i = 0; i < asked; ++i) {
    try {
      // A client per lookup: the pairing may change between two of them.
      const device::DeviceClient client = pairing_client(state);
      auto doc = client.account_result(ids[i], meta.sha256);
      if (!doc || !doc->is_object()) continue;
      auto hash = doc->find("audioSha256");
      if (hash == doc->end() || !hash->is_string() || hash->get_ref<const std::string&>() != meta.sha256) continue;
      return EpisodeResult{std::nullopt, std::move(*doc), ids[i]};
    } catch (const std::exception&) {
      // A failed lookup is no copy under this id; the next may have one.
    }
  }
  return EpisodeResult{std::nullopt, std::nullopt, meta.episode_id.empty() ? std::string(requested_id) : meta.episode_id};
}

}  // namespace quillfen::proxy
