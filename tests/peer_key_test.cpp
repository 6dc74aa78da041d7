#include "platform/peer_key.h"

#include <gtest/gtest.h>

#include <string>

namespace quillfen::http {
namespace {

TEST(PeerKey, IPv4IsItselfAndIPv6IsItsSlash64) {
  const struct {
    std::string addr, key;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"192.168.1.20", "192.168.1.20"},
      {"::ffff:192.168.1.20", "192.168.1.20"},
      {"::FFFF:10.0.0.1", "10.0.0.1"},
      {"::ffff:7f00:2", "127.0.0.2"},  // the mapped form written in hexadecimal
      {"2001:db8::1", "2001:db8:0:0::/64"},
      {"2001:db8::ffff:1", "2001:db8:0:0::/64"},
      {"2001:DB8:0:0:1:2:3:4", "2001:db8:0:0::/64"},
      {"2001:db8:0:1::1", "2001:db8:0:1::/64"},
      {"fe80::1%eth0", "fe80:0:0:0::/64"},
      {"::1", "0:0:0:0::/64"},
      {"::ffff:abcd", "0:0:0:0::/64"},  // not a mapped address: too few bytes
      {"", ""},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_key(c.addr), c.key) << c.addr;
}

}  // namespace
}  // namespace quillfen::http
