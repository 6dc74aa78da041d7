// Private episode ids.
#include "platform/ascii.h"
#include "platform/crypto.h"
#include "private_feeds.h"

namespace quillfen::private_feeds {

namespace {

constexpr std::string_view kPrefix = "feed.";
// Counted in hex digits, two to a byte, so short_hash passes half of it: the first 16 bytes of the
// digest.
constexpr std::size_t kHashDigits = 32;

bool is_hash(std::string_view s) {
  if (s.size() != kHashDigits) return false;
  for (char c : s) {
    if (!ascii::is_hex_digit(c)) return false;
  }
  return true;
}

}  // namespace

std::string short_hash(std::string_view text) {
  const auto digest = crypto::sha256(text);
  return crypto::hex_lower(digest.data(), kHashDigits / 2);
}

// Each URL is hashed by itself, so all episodes of one feed share the first half; the URLs can't
// be read back from the id.
std::string private_episode_id(std::string_view feed_url, std::string_view enclosure_url) {
  return std::string(kPrefix) + short_hash(feed_url) + "." + short_hash(enclosure_url);
}

std::optional<std::pair<std::string, std::string>> parse_private_episode_id(std::string_view id) {
  if (!id.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = id.substr(kPrefix.size());
  // The prefix's own dot is already cut off, and hex holds none, so a second dot falls into the
  // enclosure part and is_hash refuses it.
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view feed = rest.substr(0, dot);
  const std::string_view enclosure = rest.substr(dot + 1);
  if (!is_hash(feed) || !is_hash(enclosure)) return std::nullopt;
  return std::pair{std::string(feed), std::string(enclosure)};
}

}  // namespace quillfen::private_feeds
