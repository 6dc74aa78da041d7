#include "platform/http_framing.h"

#include <algorithm>
#include <optional>

#include "platform/ascii.h"

namespace quillfen::http::transport {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool has_control_byte(std::string_view line) {
  return std::any_of(line.begin(), line.end(), [](char ch) {
    const auto u = static_cast<unsigned char>(ch);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

}  // namespace

void scan_head(std::string_view buffer, HeadScan& s, const HeadLimits& limits) {
  if (s.state != HeadScan::State::Incomplete) return;
  for (;;) {
    const auto nl = buffer.find('\n', s.pos);
    if (nl == std::string_view::npos) break;
    const std::string_view line = buffer.substr(s.pos, nl + 1 - s.pos);
    s.pos = nl + 1;
    if (s.pos > limits.max_bytes) {
      s.state = HeadScan::State::TooLarge;
      return;
    }
    // The library skips a line that ends in a bare LF and never sees a
    // bare LF as the head's end: such a head is refused at once.
    if (line.size() < 2 || line[line.size() - 2] != '\r') {
      s.state = HeadScan::State::Malformed;
      return;
    }
    if (!s.request_line_seen) {
      s.request_line_seen = true;
      continue;
    }
    if (line == "\r\n") {
      s.state = HeadScan::State::Complete;
      s.end = s.pos;
      return;
    }
    if (++s.lines > limits.max_lines) {
      s.state = HeadScan::State::TooLarge;
      return;
    }
  }
  // Everything buffered belongs to a head that has not ended yet.
  if (buffer.size() > limits.max_bytes) s.state = HeadScan::State::TooLarge;
}

bool judge_framing(std::string_view head, BodyFraming* framing) {
  std::size_t at = head.find("\r\n");
  if (at == std::string_view::npos) return false;
  const std::string_view request_line = head.substr(0, at);
  // A bare CR, or any other control byte, is read one way by one reader
  // and another way by the next.
  if (has_control_byte(request_line)) return false;
  at += 2;
  std::optional<std::uint64_t> length;
  bool transfer_encoding = false, host = false;
  while (at < head.size()) {
    const std::size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) return false;
    const std::string_view line = head.substr(at, end - at);
    at = end + 2;
    if (line.empty()) break;
    if (has_control_byte(line)) return false;
    // obs-fold: a continuation of the line before.
    if (line.front() == ' ' || line.front() == '\t') return false;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = line.substr(0, colon);
    if (!ascii::is_token(name)) return false;
    const std::string_view value = ascii::trim_ows(line.substr(colon + 1));
    if (ascii::iequals(name, "content-length")) {
      // A list ("5, 5") names one length only when every member does.
      std::string_view rest = value;
      for (;;) {
        const std::size_t comma = rest.find(',');
        const std::string_view member = ascii::trim_ows(rest.substr(0, comma));
        const auto n = member.empty() || !std::all_of(member.begin(), member.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; })
                           ? std::nullopt
                           : ascii::decimal_u64(member);
        if (!n || (length && *length != *n)) return false;
        length = n;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    } else if (ascii::iequals(name, "transfer-encoding")) {
      // The library decodes only a lone "chunked"; anything else would
      // leave the body on the connection as the next request.
      if (transfer_encoding || !ascii::iequals(value, "chunked")) return false;
      transfer_encoding = true;
    } else if (ascii::iequals(name, "host")) {
      host = true;
    }
  }
  if (transfer_encoding && length) return false;
  if (request_line.ends_with(" HTTP/1.1") && !host) return false;
  if (framing) {
    *framing = BodyFraming{};
    if (transfer_encoding) {
      framing->kind = BodyFraming::Kind::Chunked;
    } else if (length && *length > 0) {
      framing->kind = BodyFraming::Kind::Length;
      framing->length = *length;
    }
  }
  return true;
}

namespace {
// The part of a chunk line that has not ended yet, as it will count once it
// has: a CR at the end may be the start of its CRLF.
std::string_view line_so_far(std::string_view b, std::size_t from) {
  std::string_view line = b.substr(from);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}
// A chunk line still without its CRLF that can never become one: too long,
// or holding a byte no line may (a bare LF, a bare CR, other controls), so
// that waiting for more would only hold the body's room until its deadline.
bool unended_line_refused(std::string_view b, std::size_t from) {
  const std::string_view line = line_so_far(b, from);
  return line.size() > kChunkLineMax || has_control_byte(line);
}
}  // namespace

std::size_t wire_limit(const HeadLimits& limits) { return wire_limit_of(limits.max_body); }

std::size_t wire_limit_of(std::size_t body_limit) {
  return body_limit + std::max<std::size_t>(std::min<std::size_t>(64 * 1024, body_limit), body_limit / 8);
}

void scan_chunks(std::string_view b, ChunkScan& s) {
  using State = ChunkScan::State;
  for (;;) {
    switch (s.state) {
      case State::Size: {
        const std::size_t nl = b.find("\r\n", s.pos);
        if (nl == std::string_view::npos) {
          if (unended_line_refused(b, s.pos)) s.state = State::Malformed;
          return;
        }
        const std::string_view line = b.substr(s.pos, nl - s.pos);
        if (line.size() > kChunkLineMax || has_control_byte(line)) {
          s.state = State::Malformed;
          return;
        }
        std::size_t i = 0;
        std::uint64_t size = 0;
        for (; i < line.size() && hex_digit(line[i]) >= 0; ++i) {
          if (i >= 15) {
            s.state = State::Malformed;
            return;
          }
          size = size * 16 + static_cast<std::uint64_t>(hex_digit(line[i]));
        }
        // chunk-size, then nothing or its extensions.
        if (i == 0 || (i < line.size() && line[i] != ';' && line[i] != ' ' && line[i] != '\t')) {
          s.state = State::Malformed;
          return;
        }
        s.pos = nl + 2;
        if (size == 0) {
          s.state = State::Trailer;
          s.trailer_start = s.pos;
        } else {
          s.left = size;
          s.data += size;
          s.state = State::Data;
        }
        break;
      }
      case State::Data:
        if (b.size() - s.pos < s.left) return;
        s.pos += static_cast<std::size_t>(s.left);
        s.left = 0;
        s.state = State::DataEnd;
        break;
      case State::DataEnd:
        if (b.size() - s.pos < 2) return;
        if (b.substr(s.pos, 2) != "\r\n") {
          s.state = State::Malformed;
          return;
        }
        s.pos += 2;
        s.state = State::Size;
        break;
      case State::Trailer: {
        const std::size_t nl = b.find("\r\n", s.pos);
        if (nl == std::string_view::npos) {
          if (unended_line_refused(b, s.pos)) s.state = State::Malformed;
          return;
        }
        if (nl - s.pos > kChunkLineMax || has_control_byte(b.substr(s.pos, nl - s.pos))) {
          s.state = State::Malformed;
          return;
        }
        const bool end = nl == s.pos;
        s.pos = nl + 2;
        if (end) {
          s.state = State::Done;
          return;
        }
        if (++s.trailers > kMaxTrailers) s.state = State::Malformed;
        break;
      }
      case State::Done:
      case State::Malformed:
        return;
    }
  }
}

std::vector<HeaderField> take_long_lines(std::string& buffer, std::size_t& head_length,
                                         const std::vector<std::string>& names) {
  std::vector<HeaderField> taken;
  std::size_t at = buffer.find("\r\n");
  if (at == std::string::npos || at >= head_length) return taken;
  at += 2;
  while (at < head_length) {
    const std::size_t end = buffer.find("\r\n", at);
    if (end == std::string::npos || end >= head_length) break;
    const std::size_t size = end + 2 - at;
    const std::string_view line = std::string_view(buffer).substr(at, end - at);
    const std::size_t colon = line.find(':');
    const std::string_view name = line.substr(0, colon == std::string_view::npos ? 0 : colon);
    // The library drops a field whose value is empty; a guard must still
    // see it (an empty Sec-Fetch-Site is not an absent one).
    const bool empty = colon != std::string_view::npos && ascii::trim_ows(line.substr(colon + 1)).empty();
    const bool long_named = size > kLibraryLineLimit && std::any_of(names.begin(), names.end(), [&](const std::string& n) {
                              return ascii::iequals(n, name);
                            });
    if (!empty && !long_named) {
      at = end + 2;
      continue;
    }
    taken.emplace_back(std::string(name), std::string(ascii::trim_ows(line.substr(colon + 1))));
    buffer.erase(at, size);
    head_length -= size;
  }
  return taken;
}

}  // namespace quillfen::http::transport
