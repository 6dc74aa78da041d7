// The account's private feeds and their logins, through one process-wide
// cache.
#include <nlohmann/json.hpp>

#include "app_state.h"
#include "device.h"
#include "platform/ascii.h"
#include "platform/crypto.h"
#include "platform/text_utf8.h"
#include "private_feeds.h"

namespace quillfen::private_feeds {

namespace {

// The pointer refers into the JSON object itself, so it holds only while that object lives
// unchanged. A missing key and a value of another type both give null.
const std::string* string_at(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

// An entry without both strings, or whose URL is not http or https with a host, gives nothing. A
// missing or unusable login does not reject the entry; the feed is kept without an authorization.
std::optional<PrivateFeed> parse_private_feed(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const std::string* subscription = string_at(entry, "subscriptionId");
  const std::string* url = string_at(entry, "feedUrl");
  if (!subscription || !url) return std::nullopt;
  PrivateFeed feed;
  feed.subscription_id = *subscription;
  feed.feed_url = std::string(utf8::trim(*url));
  const auto parsed = url::try_parse(feed.feed_url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host || parsed->host->empty()) {
    return std::nullopt;
  }
  if (auto auth = entry.find("privateAuth"); auth != entry.end() && auth->is_object()) {
    const std::string* scheme = string_at(*auth, "scheme");
    const std::string* user = string_at(*auth, "username");
    const std::string* password = string_at(*auth, "password");
    if (scheme && ascii::iequals(*scheme, "basic") && user && password) {
      // Both strings must be present, though either may be empty. User "a" with password "b" gives
      // "Basic YTpi".
      feed.authorization = "Basic " + crypto::base64_encode(*user + ":" + *password);
    }
  }
  if (const std::string* title = string_at(entry, "title"); title && !title->empty()) feed.title = *title;
  return feed;
}

PrivateFeedCache& PrivateFeedCache::shared() {
  static PrivateFeedCache cache;
  return cache;
}

std::vector<PrivateFeed> list_private_feeds(const AppState& state, std::chrono::seconds max_age) {
  return list_private_feeds(state, max_age, PrivateFeedCache::shared());
}

// The lock is held across the request, so callers arriving meanwhile wait and can then use the
// answer just stored. A max_age of zero, as the poll passes, asks anew each time.
std::vector<PrivateFeed> list_private_feeds(const AppState& state, std::chrono::seconds max_age,
                                            PrivateFeedCache& cache) {
  std::lock_guard lock(cache.mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (cache.fetched_at_) {
    // Without the clamp a negative age would count as fresh even for a max_age of zero.
    const auto age = now < *cache.fetched_at_ ? std::chrono::steady_clock::duration::zero() : now - *cache.fetched_at_;
    if (age < max_age) return cache.feeds_;
  }
  const device::DeviceClient client = device::client_for_pairing(*state.config);
  std::vector<PrivateFeed> feeds;
  if (client.kind() == device::TargetKind::Account) {
    nlohmann::json reply;
    try {
      reply = client.get_json<nlohmann::json>("/v1/tavro/private-feeds");
    } catch (const std::exception&) {
      // The first failure is kept because the second path may fail too, and callers then see the
      // error of the path tried first. The throw leaves the cache as it was.
      const std::exception_ptr first = std::current_exception();
      try {
        reply = client.get_json<nlohmann::json>("/v1/companions/private-feeds");
      } catch (const std::exception&) {
        std::rethrow_exception(first);
      }
    }
    if (reply.is_object()) {
      if (auto list = reply.find("privateFeeds"); list != reply.end() && list->is_array()) {
        for (const auto& entry : *list) {
          // One bad entry is skipped without losing the others; order and duplicates stay as the
          // reply had them.
          if (auto feed = parse_private_feed(entry)) feeds.push_back(std::move(*feed));
        }
      }
    }
  }
  // An empty list is stored as well, be it from a target that is not an account or a reply of
  // another shape. The age counts from the end of the request.
  cache.feeds_ = feeds;
  cache.fetched_at_ = std::chrono::steady_clock::now();
  return feeds;
}

}  // namespace quillfen::private_feeds
