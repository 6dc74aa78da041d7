/*
 * Passes public identities through and turns private ones into a hash of a fixed label and their
 * normalised form.
 */
#include "episode_key.h"

#include "platform/ascii.h"
#include "platform/crypto.h"

namespace quillfen::episode_key {

namespace {

// Hashed ahead of the identity, so changing it changes the hash of every private identity.
constexpr std::string_view kLabel = "quillfen.episode-key.v1";

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_trim_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }


// 4 characters of prefix and the 64 hex digits of a SHA-256; upper case is refused.
bool is_key(std::string_view s) {
  if (s.size() != 68 || s.substr(0, 4) != "pf1:") return false;
  for (char c : s.substr(4)) {
    if (!is_ascii_digit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

}  // namespace

std::string normalize_identity(std::string_view id) {
  while (!id.empty() && is_trim_space(id.front())) id.remove_prefix(1);
  while (!id.empty() && is_trim_space(id.back())) id.remove_suffix(1);
  if (id.empty() || !is_ascii_alpha(id.front())) return std::string(id);
  size_t i = 1;
  while (i < id.size() && (is_ascii_alpha(id[i]) || is_ascii_digit(id[i]) || id[i] == '+' || id[i] == '-' || id[i] == '.'))
    ++i;
  if (id.substr(i, 3) != "://") return std::string(id);
  std::string_view scheme = id.substr(0, i);
  std::string_view rest = id.substr(i + 3);
  size_t auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view after = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  std::string_view path = after.substr(0, after.find_first_of("?#"));
  std::string_view host = authority;
  // The last '@' ends the user information: of u:p@Host only Host stays, lower-cased below, while
  // the path keeps its case.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) host = authority.substr(at + 1);
  // An empty host leaves the trimmed text whole.
  if (host.empty()) return std::string(id);
  return ascii::lowered(scheme) + "://" + ascii::lowered(host) + std::string(path);
}

std::string episode_key(std::string_view identity, bool private_feed) {
  if (!private_feed) return std::string(identity);
  // A finished key is not hashed again, so applying this twice gives the same key as once.
  if (is_key(identity)) return std::string(identity);
  std::string data(kLabel);
  data += normalize_identity(identity);
  return "pf1:" + crypto::sha256_hex(data);
}

}  // namespace quillfen::episode_key
