// Who a peer is, for every count the daemon keeps per peer (connections,
// head bytes, body room, sign-in attempts). One host can hold any number of
// the IPv6 addresses of its /64, so a count per whole IPv6 address would be
// no bound: an IPv6 peer is its /64. An IPv4-mapped IPv6 address is the
// IPv4 peer it maps.
#pragma once
#include <string>
#include <string_view>

namespace quillfen::http {

// The key of the peer at `remote_addr`, a numeric address as the socket
// layer prints it ("127.0.0.1", "::ffff:10.0.0.2", "2001:db8::1", with or
// without a "%zone"): "10.0.0.2" for IPv4 and mapped peers, "2001:db8:0:0::/64"
// for IPv6 ones (the first four groups in lower-case hexadecimal). A text
// that is no numeric address is its own key, so an unknown form still
// counts against itself.
std::string peer_key(std::string_view remote_addr);

}  // namespace quillfen::http
