/*
 * Text becomes a Url by passing through preprocess() and then one run of a character-by-character
 * state machine, which follows the WHATWG URL parsing model. The machine collects text in a
 * buffer, hands hosts to parse_host() and percent-encodes the other components as it stores them.
 * Any failure is thrown as ParseError, which try_parse() turns into nullopt. Url::href() writes
 * the parts back out, and resolve() relies on that: it joins a relative reference to pieces of the
 * base as text and parses the result again.
 */
#include "platform/url.h"

#include <unicode/uidna.h>

#include <array>
#include <cctype>
#include <cstddef>
#include <vector>

#include <fmt/format.h>

#include "platform/ascii.h"

namespace quillfen::url {

namespace {

constexpr std::size_t kEof = static_cast<std::size_t>(-1);

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked is_hex(); any other character gives a meaningless number.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return ascii::lower(c) - 'a' + 10;
}

// "file" is a special scheme but has no default port, so it yields nullopt like an unknown scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// ---------------------------------------------------------------------------
// Percent-encoding

enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

// Control bytes, DEL and all bytes from 0x80 up are encoded in every set, so a non-ASCII character
// comes out as one escape per UTF-8 byte. '%' is in no set, which leaves escapes already present
// in the input as they are instead of encoding them twice.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case EncodeSet::c0:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::userinfo:
      if (c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' || c == ']' ||
          c == '|')
        return true;
      // The sets nest: userinfo adds to path, and path adds to query, so the order of these cases
      // matters.
      [[fallthrough]];
    case EncodeSet::path:
      if (c == '?' || c == '^' || c == '`' || c == '{' || c == '}') return true;
      [[fallthrough]];
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
  }
  return false;
}

void append_encoded(std::string& out, char ch, EncodeSet set) {
  // The unsigned cast is needed for both the range test and the formatting, as a plain char may be
  // negative for bytes from 0x80 up.
  const auto c = static_cast<unsigned char>(ch);
  if (in_set(c, set)) {
    out += fmt::format("%{:02X}", c);
  } else {
    out += ch;
  }
}

// A '%' without two hex digits after it is copied as it stands. Decoding is a single pass: "%2541"
// gives "%41" and not "A".
std::string percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Hosts

bool forbidden_host_code_point(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// '%' is refused here because the domain has already been decoded once; one that remains was
// malformed or doubly encoded. Opaque hosts are not decoded, so they are checked against the
// smaller set above.
bool forbidden_domain_code_point(char c) {
  const auto u = static_cast<unsigned char>(c);
  return forbidden_host_code_point(c) || u < 0x20 || c == '%' || u == 0x7f;
}

// It does not return, so callers go on after a failed check as if the condition held, for example
// dereferencing an optional.
[[noreturn]] void fail(std::string reason) { throw ParseError(std::move(reason)); }

// One IPv4 part: decimal, octal with a leading 0, or hexadecimal after 0x.
// nullopt when it is not a number; values past 2^32 saturate (they fail the
// range check either way).
std::optional<std::uint64_t> ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" counts as zero. A plain "0" does not get here, as it is too short for either
  // prefix.
  if (in.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : in) {
    int d;
    if (radix == 16 && is_hex(c)) {
      d = hex_value(c);
    } else if (radix == 10 && is_digit(c)) {
      d = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    // Growth stops once the value passes 2^40, long before 64 bits could overflow and wrap a huge
    // part back into range.
    value = value > (std::uint64_t{1} << 40) ? value : value * static_cast<std::uint64_t>(radix) + d;
  }
  return value;
}

// There is at least one part even for an empty input, so callers may use back() without a check.
// Empty parts are kept: "a..b" gives three.
std::vector<std::string_view> split_dots(std::string_view in) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = in.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(in.substr(start));
      return parts;
    }
    parts.push_back(in.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a host must be an IPv4 address. One trailing dot is ignored, so "1.2.3.4."
// counts as a number too.
bool ends_in_a_number(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

std::string parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) fail("invalid IPv4 address: too many parts");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) fail("invalid IPv4 address: a part is not a number");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) fail("invalid IPv4 address: a part is out of range");
  }
  // With four parts the last must be below 2^8, with two below 2^24 and with one below 2^32. The
  // check on the number of parts above keeps the shift count positive.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) fail("invalid IPv4 address: a part is out of range");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xff, (address >> 16) & 0xff, (address >> 8) & 0xff,
                     address & 0xff);
}

// Takes the address without its brackets and returns it with them, in lower-case hex and with the
// longest run of zeros shortened. The pieces are first stored from the left, and those after a
// "::" are moved to the right end once the count is known.
std::string parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  // Reading past the end gives a NUL, so the checks on the first two characters need no length
  // test.
  const auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
  const auto bad = [](std::string_view why) { fail(fmt::format("invalid IPv6 address: {}", why)); };
  if (at(p) == ':') {
    if (at(p + 1) != ':') bad("a lone leading colon");
    p += 2;
    // `compress` is the index just after the "::". The marker itself takes up one piece, which
    // stays zero, so it stands for at least one zero piece.
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) bad("too many pieces");
    if (in[p] == ':') {
      if (compress) bad("more than one \"::\"");
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && p < in.size() && is_hex(in[p])) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    if (p < in.size() && in[p] == '.') {
      if (length == 0) bad("an empty IPv4 part");
      // The digits were read as hex before the dot showed that they begin an IPv4 part, so the
      // position goes back to read them again as decimal.
      p -= static_cast<std::size_t>(length);
      // The embedded address fills two pieces, so it can start at piece 6 at the latest.
      if (piece > 6) bad("too many pieces before an IPv4 part");
      int seen = 0;
      while (p < in.size()) {
        std::optional<unsigned> v4;
        if (seen > 0) {
          if (in[p] == '.' && seen < 4) {
            ++p;
          } else {
            bad("an invalid IPv4 part");
          }
        }
        if (p >= in.size() || !is_digit(in[p])) bad("an invalid IPv4 part");
        while (p < in.size() && is_digit(in[p])) {
          const unsigned d = static_cast<unsigned>(in[p] - '0');
          if (!v4) {
            // v4 stays empty until the first digit, which tells a part that is "0" from one not
            // yet begun; a digit after that zero is then refused as a leading zero.
            v4 = d;
          } else if (*v4 == 0) {
            bad("an IPv4 part with a leading zero");
          } else {
            *v4 = *v4 * 10 + d;
          }
          if (*v4 > 255) bad("an IPv4 part out of range");
          ++p;
        }
        // Two decimal parts share one piece: 192 and then 0 give 0xc0 * 0x100 + 0 = 0xc000. The
        // piece index moves on after the second and fourth parts.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) bad("too few IPv4 parts");
      break;
    }
    if (p < in.size() && in[p] == ':') {
      ++p;
      // A single colon must be followed by something. "1::" passes, because the second colon is
      // still unread here and is handled at the top of the loop.
      if (p >= in.size()) bad("a trailing colon");
    } else if (p < in.size()) {
      bad("an invalid character");
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // `swaps` counts the pieces after the "::". They are swapped from the last one backwards into
    // the right end, and the zeros they replace move left. For "::1", piece is 2 and compress is
    // 1, so address[1] trades places with address[7].
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    bad("too few pieces");
  }

  // The first longest run of two or more zero pieces is written "::".
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // The strict comparison keeps the first of two equal runs, and starting best_len at 1 leaves a
    // single zero piece written as "0".
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // After an earlier piece its own colon is already written, so one more completes the "::".
      // At the start both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Plain ASCII without an "xn--" label needs only lower-casing and skips ICU. Labels that claim to
// be punycode go through ICU even when they are ASCII, so that their content is validated.
std::string domain_to_ascii(const std::string& domain) {
  bool plain = true;
  for (char c : domain) plain = plain && static_cast<unsigned char>(c) < 0x80;
  if (plain) {
    std::string lower = ascii::lowered(domain);
    bool punycode = false;
    for (auto label : split_dots(lower)) punycode = punycode || label.substr(0, 4) == "xn--";
    if (!punycode) return lower;
  }
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (U_FAILURE(status)) fail("invalid international domain name");
  // The buffer size is only an estimate: if the result does not fit, ICU sets a failing status and
  // the host is refused, so n stays within the buffer at the resize below.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &status);
  uidna_close(idna);
  // Lengths and hyphen placement are not checked (the standard's lenient
  // mode); every other IDNA error fails the host.
  constexpr uint32_t kLenient = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // ICU reports problems in two places: `status` for failures of the call and `info.errors` for
  // faults in the name. Both must be checked.
  if (U_FAILURE(status) || (info.errors & ~kLenient) != 0) fail("invalid international domain name");
  out.resize(static_cast<std::size_t>(n));
  // A name made only of ignored characters, such as a soft hyphen, maps to nothing. Empty labels
  // are tolerated above, so this case is caught here.
  if (out.empty()) fail("invalid international domain name");
  return out;
}

// `opaque` is set for schemes that are not special: their host is kept as written, apart from
// encoding. Other hosts are decoded, converted to ASCII and then tested for an IPv4 form. Brackets
// mean IPv6 in both cases.
std::string parse_host(std::string_view in, bool opaque) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']' || in.size() < 2) fail("invalid IPv6 address: no closing bracket");
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  if (opaque) {
    std::string out;
    for (char c : in) {
      if (forbidden_host_code_point(c)) fail("invalid host character");
      append_encoded(out, c, EncodeSet::c0);
    }
    return out;
  }
  // The order matters: decoding may uncover forbidden characters, non-ASCII text or digits, so the
  // checks below have to look at the converted name. "%3127.1" thus ends up as 127.0.0.1.
  const std::string ascii = domain_to_ascii(percent_decode(in));
  for (char c : ascii) {
    if (forbidden_domain_code_point(c)) fail("invalid domain character");
  }
  if (ends_in_a_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

// ---------------------------------------------------------------------------
// The state machine

bool windows_drive_letter(std::string_view s, bool normalised_only) {
  // The form "C|" is accepted from input unless `normalised_only` is set; paths store it as "C:".
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalised_only && s[1] == '|'));
}

// A dot written as "%2e" counts as a dot, so encoding it does not keep a segment from being
// resolved.
bool single_dot(std::string_view s) { return s == "." || ascii::iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || ascii::iequals(s, ".%2e") || ascii::iequals(s, "%2e.") || ascii::iequals(s, "%2e%2e");
}

// The component being read. run() starts in scheme_start, and most states choose the next from one
// character, some also peeking at the one after it.
enum class State {
  scheme_start, scheme, special_authority_slashes, special_authority_ignore_slashes, path_or_authority,
  authority, host, port, file, file_slash, file_host, path_start, path, opaque_path, query, fragment,
};

// Good for a single run: run() adds to `url` and `segments` without clearing them. Path segments
// are held apart so that ".." can remove the last one; an opaque path goes straight into url.path.
struct Parser {
  std::string input;
  Url url;
  std::vector<std::string> segments;
  bool opaque = false;

  void shorten_path() {
    if (url.scheme == "file" && segments.size() == 1 && windows_drive_letter(segments[0], true)) return;
    if (!segments.empty()) segments.pop_back();
  }

  void run() {
    State state = State::scheme_start;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    std::string query_buffer;
    const std::size_t n = input.size();
    // Each pass handles one character, and one further pass at p == n lets the current state
    // finish its component. A state that does `--p` hands the same character to the next state; p
    // is unsigned, but the increment here undoes any wrap.
    for (std::size_t p = 0;; ++p) {
      const bool eof = p >= n;
      const char c = eof ? '\0' : input[p];
      // Computed afresh on each pass, since the scheme is not known until its colon has been read.
      const bool special = special_scheme(url.scheme);
      const std::string_view rest = eof ? std::string_view() : std::string_view(input).substr(p + 1);
      switch (state) {
        case State::scheme_start:
          if (!eof && is_alpha(c)) {
            buffer += ascii::lower(c);
            state = State::scheme;
          } else {
            fail("relative URL without a base");
          }
          break;
        case State::scheme:
          if (!eof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
            buffer += ascii::lower(c);
          } else if (c == ':' && !eof) {
            url.scheme = buffer;
            buffer.clear();
            if (url.scheme == "file") {
              state = State::file;
            } else if (special_scheme(url.scheme)) {
              state = State::special_authority_slashes;
            } else if (!rest.empty() && rest[0] == '/') {
              state = State::path_or_authority;
              // Skips the slash that was peeked at, so the next state looks at the character after
              // it.
              ++p;
            } else {
              // With no slash after the colon, as in "mailto:x", the rest is one opaque path: it
              // is not split into segments and dots in it are not resolved.
              opaque = true;
              state = State::opaque_path;
            }
          } else {
            fail("relative URL without a base");
          }
          break;
        case State::special_authority_slashes:
          state = State::special_authority_ignore_slashes;
          if (c == '/' && !rest.empty() && rest[0] == '/') {
            ++p;
          } else {
            --p;
          }
          break;
        case State::special_authority_ignore_slashes:
          if (eof || (c != '/' && c != '\\')) {
            state = State::authority;
            --p;
          }
          break;
        case State::path_or_authority:
          if (c == '/' && !eof) {
            state = State::authority;
          } else {
            state = State::path;
            --p;
          }
          break;
        // Looks for credentials. Text up to an '@' is user information; if the component ends
        // without another '@', what was buffered last is the host and is read again.
        case State::authority:
          if (c == '@' && !eof) {
            // An earlier '@' turned out to belong to the credentials, so it is put back in encoded
            // form: "a@b@host" gives the user name "a%40b".
            if (at_sign_seen) buffer.insert(0, "%40");
            at_sign_seen = true;
            for (char b : buffer) {
              // The first colon separates name from password and is dropped. Later ones belong to
              // the password and are encoded.
              if (b == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              append_encoded(password_token_seen ? url.password : url.username, b, EncodeSet::userinfo);
            }
            buffer.clear();
          } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
            if (at_sign_seen && buffer.empty()) fail("empty host");
            // Goes back to just before the first buffered character. With the loop's increment,
            // the host state then starts on the host's first character.
            p -= buffer.size() + 1;
            buffer.clear();
            state = State::host;
          } else {
            buffer += c;
          }
          break;
        case State::host:
          // Colons inside brackets belong to an IPv6 address and must not start the port.
          if (c == ':' && !eof && !inside_brackets) {
            if (buffer.empty()) fail("empty host");
            url.host = parse_host(buffer, !special);
            buffer.clear();
            state = State::port;
          } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
            --p;
            if (special && buffer.empty()) fail("empty host");
            url.host = parse_host(buffer, !special);
            buffer.clear();
            state = State::path_start;
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer += c;
          }
          break;
        case State::port:
          if (!eof && is_digit(c)) {
            buffer += c;
          } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
            if (!buffer.empty()) {
              std::uint32_t port = 0;
              for (char d : buffer) {
                port = port * 10 + static_cast<std::uint32_t>(d - '0');
                // Checked after each digit, so a long run of digits fails before the 32-bit value
                // can overflow.
                if (port > 65535) fail("invalid port number");
              }
              if (default_port(url.scheme) == port) {
                url.port.reset();
              } else {
                url.port = static_cast<std::uint16_t>(port);
              }
              buffer.clear();
            }
            state = State::path_start;
            --p;
          } else {
            fail("invalid port number");
          }
          break;
        case State::file:
          url.host = "";
          if (!eof && (c == '/' || c == '\\')) {
            state = State::file_slash;
          } else {
            state = State::path;
            --p;
          }
          break;
        case State::file_slash:
          if (!eof && (c == '/' || c == '\\')) {
            state = State::file_host;
          } else {
            state = State::path;
            --p;
          }
          break;
        case State::file_host:
          if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
            --p;
            if (windows_drive_letter(buffer, false)) {
              state = State::path;  // the buffer is the path's first segment
            } else if (buffer.empty()) {
              url.host = "";
              state = State::path_start;
            } else {
              std::string host = parse_host(buffer, false);
              url.host = host == "localhost" ? "" : host;
              buffer.clear();
              state = State::path_start;
            }
          } else {
            buffer += c;
          }
          break;
        case State::path_start:
          if (special) {
            state = State::path;
            if (eof || (c != '/' && c != '\\')) --p;
          } else if (c == '?' && !eof) {
            url.query = "";
            state = State::query;
          } else if (c == '#' && !eof) {
            url.fragment = "";
            state = State::fragment;
          } else if (!eof) {
            state = State::path;
            if (c != '/') --p;
          }
          break;
        // A segment ends at a slash, '?', '#' or the end of input and is compared with the dot
        // forms before it is stored.
        case State::path:
          if (eof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
            const bool slash = !eof && (c == '/' || (special && c == '\\'));
            if (double_dot(buffer)) {
              shorten_path();
              // A final ".." or "." names a directory, so an empty segment is added to keep the
              // trailing slash: "/a/b/.." becomes "/a/". When a slash follows, the next segment
              // provides it.
              if (!slash) segments.emplace_back();
            } else if (single_dot(buffer) && !slash) {
              segments.emplace_back();
            } else if (!single_dot(buffer)) {
              // Only the first segment of a file path can be a drive; "C|" is stored as "C:", the
              // form that shorten_path() looks for.
              if (url.scheme == "file" && segments.empty() && windows_drive_letter(buffer, false)) buffer[1] = ':';
              segments.push_back(buffer);
            }
            buffer.clear();
            if (c == '?' && !eof) {
              url.query = "";
              state = State::query;
            } else if (c == '#' && !eof) {
              url.fragment = "";
              state = State::fragment;
            }
          } else {
            append_encoded(buffer, c, EncodeSet::path);
          }
          break;
        case State::opaque_path:
          if (c == '?' && !eof) {
            url.query = "";
            state = State::query;
          } else if (c == '#' && !eof) {
            url.fragment = "";
            state = State::fragment;
          } else if (!eof) {
            append_encoded(url.path, c, EncodeSet::c0);
          }
          break;
        case State::query:
          if (eof || c == '#') {
            for (char b : query_buffer) {
              // Special schemes also encode the apostrophe in a query. url.query was set to an
              // empty string on the way into this state, so the dereference is valid, and "?" with
              // nothing after it remains a present but empty query.
              append_encoded(*url.query, b, special ? EncodeSet::special_query : EncodeSet::query);
            }
            query_buffer.clear();
            if (c == '#' && !eof) {
              url.fragment = "";
              state = State::fragment;
            }
          } else {
            query_buffer += c;
          }
          break;
        case State::fragment:
          if (!eof) append_encoded(*url.fragment, c, EncodeSet::fragment);
          break;
      }
      // Tested after the switch, so the pass at the end of input takes place. A step back from
      // there leaves p at n - 1, and the loop goes round once more.
      if (p == n) break;  // a state that stepped back runs again on the same code point
    }
    if (!opaque) {
      std::string path;
      for (const auto& s : segments) path += "/" + s;
      url.path = std::move(path);
    }
  }
};

std::string preprocess(std::string_view in) {
  std::size_t b = 0, e = in.size();
  while (b < e && static_cast<unsigned char>(in[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(in[e - 1]) <= 0x20) --e;
  std::string out;
  for (char c : in.substr(b, e - b)) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

}  // namespace

bool Url::is_special() const { return special_scheme(scheme); }

std::optional<std::uint16_t> Url::effective_port() const { return port ? port : default_port(scheme); }

// The stored parts are already encoded and are joined as they are. Password, port, query and
// fragment appear only when present, and an empty query still writes its '?'.
std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += fmt::format(":{}", *port);
  } else if (path.size() > 1 && path[0] == '/' && path[1] == '/') {
    // Without a host, a path starting with "//" would be read back as an authority. The "/." keeps
    // it a path, and parsing removes the dot segment again: "x:/.//a" has the path "//a".
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// The result is the string "null" for file URLs, schemes that are not special and URLs without a
// host. A default port does not appear, because parsing does not store it.
std::string Url::origin() const {
  if (scheme == "file" || !is_special() || !host) return "null";
  std::string out = scheme + "://" + *host;
  if (port) out += fmt::format(":{}", *port);
  return out;
}

Url parse(std::string_view input) {
  Parser parser;
  parser.input = preprocess(input);
  parser.run();
  // A member of a local object is not moved implicitly on return, so without std::move the Url
  // would be copied.
  return std::move(parser.url);
}

std::optional<Url> try_parse(std::string_view input) {
  try {
    return parse(input);
  } catch (const ParseError&) {
    return std::nullopt;
  }
}

namespace {

// Tells an absolute reference from a relative one: a colon must come before any character that a
// scheme cannot contain. "a/b:c" is relative because the slash comes first.
bool starts_with_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ':') return true;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

}  // namespace

// The cases go from the most complete reference to the least, and the first match wins, so "//"
// must be tested before "/". Each branch builds a full URL text and lets parse() resolve dot
// segments and encode, which means it can throw ParseError.
Url resolve(const Url& base, std::string_view input) {
  std::string ref = preprocess(input);
  if (starts_with_scheme(ref)) return parse(ref);
  if (base.is_special()) {
    // Special URLs read "\" as "/" in the part that decides the form.
    for (char& c : ref) {
      // Backslashes in the query or fragment are data and stay as they are.
      if (c == '?' || c == '#') break;
      if (c == '\\') c = '/';
    }
  }
  Url whole = base;
  whole.fragment.reset();
  if (ref.empty()) return whole;
  // A fragment alone keeps the base's path and query. This comes before the host test, so it also
  // works on a base with an opaque path.
  if (ref[0] == '#') return parse(whole.href() + ref);
  if (!base.host) throw ParseError("a relative reference needs a base with a host");
  if (ref.starts_with("//")) return parse(base.scheme + ":" + ref);
  // The base reduced to scheme, credentials, host and port, to which the branches below add a new
  // path or query.
  Url root = whole;
  root.query.reset();
  root.path.clear();
  if (ref[0] == '/') return parse(root.href() + ref);
  if (ref[0] == '?') return parse(root.href() + base.path + ref);
  const auto slash = base.path.rfind('/');
  // Keeps the base path up to its last slash: "/a/b" with "c" gives "/a/c", and "/a/b/" gives
  // "/a/b/c". An empty base path counts as "/", so the reference does not run into the host.
  const std::string dir = slash == std::string::npos ? std::string("/") : base.path.substr(0, slash + 1);
  return parse(root.href() + dir + ref);
}

}  // namespace quillfen::url
