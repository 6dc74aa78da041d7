// The key under which crowd sharing reports an episode.
#pragma once
#include <string>
#include <string_view>

namespace quillfen::episode_key {

// Public episodes keep their identity as it is. Private-feed episodes get
// "pf1:" and the SHA-256 of a fixed label and the normalised GUID, so the
// crowd never sees a private feed's own identifiers while every daemon
// still computes the same key for the same episode. Never fails.
std::string episode_key(std::string_view identity, bool private_feed);

// The normalisation hashed for private feeds: trimmed of ASCII white space;
// URLs lose user information, query and fragment and have scheme and host
// lower-cased; anything else is kept as it is.
std::string normalize_identity(std::string_view identity);

}  // namespace quillfen::episode_key
