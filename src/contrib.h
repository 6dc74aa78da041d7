// Crowd sharing: what may be shared with the crowd service, per episode and
// per kind of result.
//
// For now the module holds what sharing needs to know about private-feed
// episodes: whether an episode is one, the account's sharing policy for
// such episodes, and the private values no shared payload may carry. The
// spool lock is held for one row read only, never across a request.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "private_feeds.h"

namespace quillfen {
struct AppState;
}

namespace quillfen::contrib {

struct PrivateFeedContext {
  std::string subscription_id;  // the show key of `policy.shows`
  // The enclosure URL, then the feed URL and its login when the account
  // lists the feed. A payload whose text holds one of at least 8 bytes is
  // held back.
  std::vector<std::string> private_values;
  private_feeds::PrivateFeedSharing policy;
};

// The context of a private episode of this daemon's spool, or none for any
// other episode (without an account request). Throws the spool's read
// error, and the listing's error when the account's private feeds cannot be
// read: sharing shares nothing it cannot check.
std::optional<PrivateFeedContext> private_feed_context(
    const AppState& state, std::string_view episode_id,
    private_feeds::PrivateFeedCache& cache = private_feeds::PrivateFeedCache::shared());

}  // namespace quillfen::contrib
