// A URL parser after the WHATWG URL Standard's basic parser, for absolute
// URLs, and the resolution of a reference (a redirect's Location) against
// a base URL.
//
// The parsed parts are kept in their serialised forms: the scheme lower-cased,
// user name and password percent-encoded, the host normalised (domains
// lower-cased and IDNA-mapped to ASCII, IPv4 addresses in dotted decimal
// whatever numeric form they were written in, IPv6 addresses compressed in
// brackets), the port left out when it is the scheme's default, and query and
// fragment present (possibly empty) exactly when the text had "?" or "#".
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace quillfen::url {

struct Url {
  std::string scheme;  // "https", lower case, without ":"
  std::string username;
  std::string password;
  // nullopt: the URL has no host at all ("mailto:x"); "" is the empty host of
  // "file:///x" or "foo://".
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // nullopt also when it is the scheme's default
  std::string path;                   // "/a/b", or the opaque path of "mailto:x"
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  // http, https, ws, wss, ftp or file.
  bool is_special() const;
  // The port, or the scheme's default port when it has one.
  std::optional<std::uint16_t> effective_port() const;
  // The whole URL in its normalised text form.
  std::string href() const;
  // "scheme://host[:port]" for http, https, ws, wss and ftp URLs (the port
  // only when it is not the default), "null" for every other URL.
  std::string origin() const;
};

// The input is not an absolute URL; what() is the reason ("invalid port
// number", "invalid IPv6 address", ...).
class ParseError : public Error {
 public:
  using Error::Error;
};

// Leading and trailing C0 controls and spaces are dropped and tabs and line
// feeds removed anywhere, as browsers do. Throws ParseError.
Url parse(std::string_view input);

// parse, with nullopt instead of the error.
std::optional<Url> try_parse(std::string_view input);

// `ref` read against `base` as a browser reads a link: an absolute URL as
// it is; "//host/..." in the base's scheme; "/path", "?query", "#fragment"
// and relative paths against the base's host, path and query, with "." and
// ".." segments removed. Throws ParseError when the result is not a URL
// (a base without a host takes only a "#fragment").
Url resolve(const Url& base, std::string_view ref);

}  // namespace quillfen::url
