#include "contrib.h"

#include "app_state.h"
#include "spool/private_episodes.h"

namespace quillfen::contrib {

namespace {

constexpr auto kListAge = std::chrono::seconds(300);

}  // namespace

std::optional<PrivateFeedContext> private_feed_context(const AppState& state, std::string_view episode_id,
                                                       private_feeds::PrivateFeedCache& cache) {
  // 1. The spool row; an episode without one is not private.
  auto row = state.spool.with([&](Spool& s) { return spool::private_episode(s, episode_id); });
  if (!row) return std::nullopt;
  // 2. The policy in force.
  PrivateFeedContext context{row->subscription_id, {row->enclosure_url}, private_feeds::load_sharing_policy(state)};
  // 3. The feed's address and login, when the account lists the feed.
  for (const auto& feed : private_feeds::list_private_feeds(state, kListAge, cache)) {
    if (feed.subscription_id != row->subscription_id) continue;
    context.private_values.push_back(feed.feed_url);
    if (feed.authorization) context.private_values.push_back(*feed.authorization);
    break;
  }
  return context;
}

}  // namespace quillfen::contrib
