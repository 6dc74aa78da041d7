#include "platform/peer_key.h"

#include <gtest/gtest.h>

#include <string>

namespace quillfen::http {
namespace {

TEST(PeerKey, IPv4IsItselfIPv6ItsSlash64AndTheLinkAndNat64TheirOwn) {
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
      {"2001:db8::1%eth0", "2001:db8:0:0::/64"},  // a zone changes nothing off the link
      // Link-local peers: the whole address and its zone, so the devices
      // of one link are not one peer, nor one device on two interfaces.
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"fe80::2%eth0", "fe80::2%eth0"},
      {"fe80::1%wlan0", "fe80::1%wlan0"},
      {"FE80:0:0:0:0:0:0:1%eth0", "fe80::1%eth0"},
      {"fe80::1", "fe80::1"},
      {"fe80::1%3", "fe80::1%3"},
      {"febf:ffff::1%eth0", "febf:ffff::1%eth0"},  // the last of fe80::/10
      {"fec0::1%eth0", "fec0:0:0:0::/64"},         // past it
      {"fe7f::1", "fe7f:0:0:0::/64"},              // before it
      // NAT64: the IPv4 address carried, as if the host came over IPv4.
      {"64:ff9b::192.0.2.1", "192.0.2.1"},
      {"64:ff9b::c000:201", "192.0.2.1"},
      {"64:FF9B::a00:2", "10.0.0.2"},
      {"64:ff9b:1::c000:201", "64:ff9b:1:0::/64"},  // a local prefix, not the well-known one
      {"64:ff9b:0:0:1::c000:201", "64:ff9b:0:0::/64"},
      {"::1", "0:0:0:0::/64"},
      {"::ffff:abcd", "0:0:0:0::/64"},  // not a mapped address: too few bytes
      {"", ""},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_key(c.addr), c.key) << c.addr;
}

}  // namespace
}  // namespace quillfen::http
