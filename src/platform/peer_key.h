// Who a peer is, for every count the daemon keeps per peer (connections,
// head bytes, body room, sign-in attempts). One host can hold any number of
// the IPv6 addresses of its /64, so a count per whole IPv6 address would be
// no bound: an IPv6 peer is its /64. An IPv4-mapped IPv6 address is the
// IPv4 peer it maps.
//
// Two kinds of IPv6 address are not their /64. A link-local peer
// (fe80::/10) is its whole address and zone: fe80::/64 is the whole link,
// shared by every device reaching the daemon by a link-local address (as
// ".local" names do), and those devices are neighbours, not one host. A
// NAT64 peer (the well-known prefix 64:ff9b::/96) is the IPv4 address it
// carries, the same key as that host reaching the daemon over IPv4.
#pragma once
#include <string>
#include <string_view>

namespace quillfen::http {

// The key of the peer at `remote_addr`, a numeric address as the socket
// layer prints it ("127.0.0.1", "::ffff:10.0.0.2", "2001:db8::1", with or
// without a "%zone"). Keys are compared as text and never parsed again:
// - IPv4, IPv4-mapped and NAT64 peers: the dotted IPv4 address, "10.0.0.2";
// - link-local IPv6 peers: the address in its shortest form followed by the
//   zone as given, "fe80::1%eth0" (no zone, no "%");
// - other IPv6 peers: "2001:db8:0:0::/64" (the first four groups in
//   lower-case hexadecimal), the zone dropped.
// The three forms cannot meet. A text that is no numeric address is its own
// key, so an unknown form still counts against itself.
std::string peer_key(std::string_view remote_addr);

}  // namespace quillfen::http
