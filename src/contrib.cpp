#include "contrib.h"

#include <algorithm>
#include <functional>

#include "app_state.h"
#include "platform/crypto.h"
#include "platform/json.h"
#include "spool/private_episodes.h"

namespace quillfen::contrib {

namespace {

constexpr auto kListAge = std::chrono::seconds(300);
constexpr std::size_t kMinMarker = 8;

// The password of a "Basic " login value, when it decodes to "user:password".
std::optional<std::string> basic_password(std::string_view authorization) {
  constexpr std::string_view kScheme = "Basic ";
  if (!authorization.starts_with(kScheme)) return std::nullopt;
  const auto decoded = crypto::base64_decode_strict(authorization.substr(kScheme.size()));
  if (!decoded) return std::nullopt;
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return decoded->substr(colon + 1);
}

// Short strings, one search each; most are shorter than every marker.
bool any_marker_in(std::string_view text, const std::vector<std::string_view>& markers) {
  return std::any_of(markers.begin(), markers.end(),
                     [&](std::string_view m) { return text.size() >= m.size() && text.find(m) != text.npos; });
}

// The whole compact text: one skip table per marker, built once.
bool any_marker_in_text(std::string_view text, const std::vector<std::string_view>& markers) {
  return std::any_of(markers.begin(), markers.end(), [&](std::string_view m) {
    return std::search(text.begin(), text.end(), std::boyer_moore_horspool_searcher(m.begin(), m.end())) != text.end();
  });
}

// Every string and key below `value`.
bool strings_hold(const nlohmann::json& value, const std::vector<std::string_view>& markers) {
  if (value.is_string()) return any_marker_in(value.get_ref<const std::string&>(), markers);
  if (value.is_array()) {
    return std::any_of(value.begin(), value.end(), [&](const nlohmann::json& e) { return strings_hold(e, markers); });
  }
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (any_marker_in(it.key(), markers) || strings_hold(it.value(), markers)) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<PrivateFeedContext> private_feed_context(const AppState& state, std::string_view episode_id,
                                                       private_feeds::PrivateFeedCache& cache) {
  // 1. The spool row; an episode without one is not private.
  auto row = state.spool.with([&](Spool& s) { return spool::private_episode(s, episode_id); });
  if (!row) return std::nullopt;
  // 2. The policy in force.
  PrivateFeedContext context{row->subscription_id, {row->enclosure_url}, private_feeds::load_sharing_policy(state)};
  // 3. The feed's address and login, when the account lists the feed. The
  //    password alone is a marker too: a body may hold it without the rest.
  for (const auto& feed : private_feeds::list_private_feeds(state, kListAge, cache)) {
    if (feed.subscription_id != row->subscription_id) continue;
    context.private_values.push_back(feed.feed_url);
    if (feed.authorization) {
      context.private_values.push_back(*feed.authorization);
      if (auto password = basic_password(*feed.authorization)) context.private_values.push_back(std::move(*password));
    }
    break;
  }
  return context;
}

bool kind_allowed(const PrivateFeedContext& context, std::string_view kind) {
  const bool fingerprint = kind == "fingerprint";
  if (!fingerprint && std::find(kKinds.begin(), kKinds.end(), kind) == kKinds.end()) return true;
  const auto& policy = context.policy;
  if (auto show = policy.shows.find(context.subscription_id); show != policy.shows.end()) {
    const auto& value = fingerprint ? show->second.share_fingerprints : show->second.share_transcripts;
    if (value) return *value;
  }
  return fingerprint ? policy.share_fingerprints : policy.share_transcripts;
}

bool carries_private_material(const PrivateFeedContext* context, const nlohmann::json& value,
                              const std::string* compact) {
  if (!context) return false;
  std::vector<std::string_view> markers;
  for (const auto& v : context->private_values) {
    if (v.size() >= kMinMarker) markers.push_back(v);
  }
  if (markers.empty()) return false;
  const std::string dumped = compact ? std::string() : json::dump(value);
  if (any_marker_in_text(compact ? *compact : dumped, markers)) return true;
  return strings_hold(value, markers);
}

}  // namespace quillfen::contrib
