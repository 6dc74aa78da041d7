// Private episodes and feed polls: what the daemon keeps to fetch and
// describe an episode of a feed behind a stored login, and which private
// feed subscriptions have been polled at least once.
//
// Included from spool.h; every operation is called with the spool lock held.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "spool.h"

namespace quillfen::spool {

// The title a sighting carries when the feed gave none worth keeping; a
// stored real title survives it (and "").
inline constexpr std::string_view kPrivateEpisodePlaceholderTitle = "Private episode";

struct PrivateEpisode {
  std::string episode_id;
  std::string subscription_id;
  std::string feed_host;  // lower case
  bool feed_https = true;
  std::string title;  // "" when there is none
  std::optional<std::string> show_title;
  std::string enclosure_url;
  std::optional<std::string> language;
  std::optional<double> duration;  // seconds
  std::optional<std::string> guid;
  // The feed URL's port when it is not the scheme's default.
  std::optional<std::uint16_t> feed_port;

  bool operator==(const PrivateEpisode&) const = default;
};

// Nothing when there is no such row. A NULL in a required column or a
// feed_https that is not an integer is an error naming the column.
std::optional<PrivateEpisode> private_episode(Spool& spool, std::string_view episode_id);

// Inserts the row, or updates a stored one: a new title replaces the stored
// one unless it is "" or "Private episode"; show title, language, duration
// and guid are replaced only by a value; subscription, feed host, https,
// port and enclosure URL keep the values of the first insert. Before the
// first write of a process the database file and its journal files become
// readable by their owner only (their URLs may hold a subscriber's token);
// a failure to restrict them fails the write.
void upsert_private_episode(Spool& spool, const PrivateEpisode& episode);

bool private_feed_polled(Spool& spool, std::string_view subscription_id);
// Records the first poll's time; later calls change nothing.
void mark_private_feed_polled(Spool& spool, std::string_view subscription_id);

}  // namespace quillfen::spool
