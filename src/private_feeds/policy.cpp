// The account's private-feed sharing policy.
#include <nlohmann/json.hpp>

#include "app_state.h"
#include "device.h"
#include "platform/log.h"
#include "private_feeds.h"

namespace quillfen::private_feeds {

namespace {

constexpr std::string_view kTarget = "quillfen::private_feeds";

// Keeps "not set" apart from false, which the per-show settings need. A number or a string such as
// "true" counts as not set.
std::optional<bool> bool_at(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

// Accepts null for settings that could not be had. Sharing for the whole account is on only where
// the settings hold a literal true.
PrivateFeedSharing parse_sharing_policy(const nlohmann::json* settings) {
  PrivateFeedSharing policy;
  if (!settings || !settings->is_object()) return policy;
  auto feeds = settings->find("privateFeeds");
  if (feeds == settings->end() || !feeds->is_object()) return policy;
  policy.share_fingerprints = bool_at(*feeds, "shareFingerprints").value_or(false);
  policy.share_transcripts = bool_at(*feeds, "shareTranscripts").value_or(false);
  // The order matters: a show in both objects has its whole entry replaced by the later one, not
  // merged. If "shows" sets shareTranscripts for a show and "showOverrides" sets just
  // shareFingerprints, its shareTranscripts ends up unset.
  for (const char* key : {"shows", "showOverrides"}) {
    auto shows = feeds->find(key);
    if (shows == feeds->end() || !shows->is_object()) continue;
    // nlohmann's object keeps its keys in ascending byte order.
    for (const auto& [show, value] : shows->items()) {
      ShowSharing sharing;
      // A show whose value is no object still gets an entry, with the default settings.
      if (value.is_object()) {
        sharing.share_fingerprints = bool_at(value, "shareFingerprints");
        sharing.share_transcripts = bool_at(value, "shareTranscripts");
      }
      policy.shows[show] = sharing;
    }
  }
  return policy;
}

// A failed request does not reach the caller: it is logged at debug level and gives the same
// policy as empty settings.
PrivateFeedSharing load_sharing_policy(const AppState& state) {
  const device::DeviceClient client = device::client_for_pairing(*state.config);
  if (client.kind() != device::TargetKind::Account) return parse_sharing_policy(nullptr);
  nlohmann::json reply;
  try {
    reply = client.get_json<nlohmann::json>("/sync/settings");
  } catch (const std::exception& e) {
    log::debug(kTarget, "account settings unavailable; using the default private-feed sharing policy",
               {{"error", e.what()}});
    return parse_sharing_policy(nullptr);
  }
  if (reply.is_object()) {
    // The pointer refers into reply, which outlives the parse; the policy holds copies.
    if (auto it = reply.find("settings"); it != reply.end()) return parse_sharing_policy(&*it);
  }
  return parse_sharing_policy(nullptr);
}

}  // namespace quillfen::private_feeds
