/*
 * Reduces a remote address to the text that identifies its peer: IPv4 stays whole, IPv6 that
 * carries an IPv4 address becomes that address, link-local IPv6 keeps its zone, and other IPv6
 * shrinks to its /64 network.
 */
#include "platform/peer_key.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>

namespace quillfen::http {

namespace {

using Bytes = std::array<std::uint8_t, 16>;

// The prefix must not exceed 16 bytes.
bool starts_with(const Bytes& b, std::initializer_list<std::uint8_t> prefix) {
  return std::equal(prefix.begin(), prefix.end(), b.begin());
}

std::string ipv4_of_last_four(const Bytes& b) { return fmt::format("{}.{}.{}.{}", b[12], b[13], b[14], b[15]); }

}  // namespace

std::string peer_key(std::string_view remote_addr) {
  const auto percent = remote_addr.find('%');
  std::string text(remote_addr.substr(0, percent));
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return text;
  Bytes b{};
  // Text that is no address is its own key, unchanged.
  if (::inet_pton(AF_INET6, text.c_str(), b.data()) != 1) return std::string(remote_addr);
  if (starts_with(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff})) return ipv4_of_last_four(b);
  if (starts_with(b, {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0})) return ipv4_of_last_four(b);
  // The mask checks ten bits in all, so fe80 to febf match.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) {
    char shortest[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, b.data(), shortest, sizeof shortest);
    std::string key = shortest;
    if (percent != std::string_view::npos) key += remote_addr.substr(percent);
    return key;
  }
  // Bytes 0x0d and 0xb8 print as "db8".
  return fmt::format("{:x}:{:x}:{:x}:{:x}::/64", b[0] << 8 | b[1], b[2] << 8 | b[3], b[4] << 8 | b[5],
                     b[6] << 8 | b[7]);
}

}  // namespace quillfen::http
