// The pure framing of HTTP/1.1 requests as the server reads them: where a
// head ends, whether it can be read only one way, where a chunked body
// ends, and how many bytes a body may take on the wire. No sockets and no
// HTTP library here, so that every framing rule lives in this one file and
// can be driven alone (tests, the fuzz loop).
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillfen::http::transport {

// A chunk-size line (with its extensions) or a trailer line longer than
// this ends the request as malformed: real clients send a few bytes of
// size and no extensions.
inline constexpr std::size_t kChunkLineMax = 4096;
// Trailer fields a chunked body may carry; they are read and dropped.
inline constexpr std::size_t kMaxTrailers = 100;

struct HeadLimits {
  // From the connection's first byte, or from the end of the previous
  // answer on a kept-alive connection.
  std::chrono::milliseconds deadline{10'000};
  std::size_t max_lines = 100;          // header lines, the request line not counted
  std::size_t max_bytes = 64 * 1024;    // the whole head, its blank line included
  std::chrono::milliseconds idle{5'000};  // before any byte of the next request
  std::vector<std::string> long_fields;  // see take_long_lines
  // A body is gathered whole within this time of its room being granted,
  // or it is refused; past `max_body` bytes (or its wire limit) it is not
  // gathered at all.
  std::chrono::milliseconds body_deadline{30'000};
  std::size_t max_body = 2 * 1024 * 1024;
  // A body the server sends from a file (see FileBody) is cut once its
  // peer has acknowledged nothing for this long; a peer that takes bytes,
  // however slowly, or pauses for less, gets it whole.
  std::chrono::milliseconds send_idle{60'000};
  // The bytes of the bodies being gathered, across every connection; a
  // body is granted its room from it before any of it is read.
  std::size_t body_budget = kDefaultBodyBudget;
  // The bytes of unfinished heads, across every connection: past it the
  // oldest unfinished head is closed, as its deadline would close it. 32
  // MiB is 512 heads at the largest head (max_bytes) at once, thousands of
  // the usual few KiB.
  std::size_t head_budget = kDefaultHeadBudget;
  // Off loopback: connections are strangers' until a request shows the
  // token (see Admission).
  bool strangers_apart = false;

  static constexpr std::size_t kDefaultBodyBudget = 16 * 1024 * 1024;
  static constexpr std::size_t kDefaultHeadBudget = 32 * 1024 * 1024;
};

// The most bytes a body may take on the wire, its framing included: the
// body limit and an allowance for a chunked body's size lines, extensions
// and trailers of max(64 KiB or the limit if smaller, an eighth of the
// limit). A 2 MiB body sent in 4 KiB chunks with short extensions needs
// about 10 KiB of framing, in 256-byte chunks about 60 KiB; what only a
// client that pads its framing reaches is refused 413. A small limit (a
// sign-in body of 4 KiB) keeps a small wire limit: twice the limit.
std::size_t wire_limit(const HeadLimits& limits);
// The same for the body limit a route set.
std::size_t wire_limit_of(std::size_t body_limit);

// Where a request's body ends, as its head says.
struct BodyFraming {
  enum class Kind { None, Length, Chunked };
  Kind kind = Kind::None;
  std::uint64_t length = 0;  // Length
};

// Where a chunked body ends in a buffer, scanned incrementally from
// `pos` (the body's first byte) as more bytes are appended.
struct ChunkScan {
  enum class State { Size, Data, DataEnd, Trailer, Done, Malformed };
  State state = State::Size;
  std::size_t pos = 0;
  std::uint64_t left = 0;     // of the chunk being read
  std::uint64_t data = 0;     // the body's bytes so far, framing not counted
  std::size_t trailers = 0;
  // Done: where the trailer section starts (just past the last chunk's
  // size line); its fields end at pos - 2, before the final CRLF.
  std::size_t trailer_start = 0;
};
void scan_chunks(std::string_view buffer, ChunkScan& scan);

// Where a request head ends in a buffer, scanned incrementally: call again
// with more bytes appended and the same state. The head ends with the first
// line that is exactly CRLF after the request line, as the library reads it.
struct HeadScan {
  // Malformed: a line ends in a bare LF, or judge_framing refused the head.
  enum class State { Incomplete, Complete, TooLarge, Malformed };
  State state = State::Incomplete;
  std::size_t end = 0;  // Complete: the head's length, blank line included
  std::size_t lines = 0;
  std::size_t pos = 0;  // where the next unscanned line starts
  bool request_line_seen = false;
};
void scan_head(std::string_view buffer, HeadScan& scan, const HeadLimits& limits);

// Whether a whole head (request line to blank line, CRLF line ends) can be
// read only one way. Refused: a control byte other than HTAB in any line (a
// bare CR among them), obs-fold, a line without a colon or with a name that
// is not a token, a Content-Length that is not a number or differs from
// another, Transfer-Encoding beside Content-Length, one that is not a
// single "chunked", and HTTP/1.1 without Host. A head that passes has its
// body's framing put in `framing` when given.
bool judge_framing(std::string_view head, BodyFraming* framing = nullptr);

// The library keeps header lines of at most this many bytes (line end
// included) and answers a longer one 400; longer lines of the fields named
// in HeadLimits::long_fields, within the head limits, are taken out of the
// head before the library reads it and handed to the request beside it.
inline constexpr std::size_t kLibraryLineLimit = 8192;
using HeaderField = std::pair<std::string, std::string>;
// Removes from the head at the start of `buffer` (of `head_length` bytes)
// every line of a field in `names` (ASCII case-insensitive) longer than
// the library's limit, and every line whose value is empty or blank (the
// library drops those); returns them as (name, value) with the value's
// surrounding blanks trimmed, and lowers `head_length` by what was removed.
std::vector<HeaderField> take_long_lines(std::string& buffer, std::size_t& head_length,
                                         const std::vector<std::string>& names);

}  // namespace quillfen::http::transport
