// Where a private feed's stored login may go. Kept apart from the rest of
// the private-feed code so that the device client's episode record can carry
// one without including it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace quillfen::private_feeds {

// The origin of a private feed with its login: the login goes only to the
// feed's scheme, host and port (and, for an http feed, also to https on the
// same host at 443). Never read from or written to JSON.
struct FeedLoginScope {
  std::string subscription_id;
  std::string host;  // as the URL parser writes it, ASCII lower case
  std::optional<std::string> authorization;  // the whole Authorization value
  bool https = false;
  std::optional<std::uint16_t> port = std::nullopt;  // none: the scheme's default
  bool operator==(const FeedLoginScope&) const = default;
};

}  // namespace quillfen::private_feeds
