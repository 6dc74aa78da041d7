// The framing of requests alone: where heads and chunked bodies end and
// which heads can be read only one way.
#include <gtest/gtest.h>

#include <string>

#include "platform/http_framing.h"

namespace quillfen {
namespace {

using http::transport::HeadLimits;
using http::transport::HeadScan;

}  // namespace

TEST(HeadScan, FindsTheEndAndCountsLines) {
  const HeadLimits limits{.max_lines = 3, .max_bytes = 100, .long_fields = {}};
  struct Case {
    std::string bytes;
    HeadScan::State state;
    std::size_t end;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", HeadScan::State::Complete, 18},
      {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\nbody", HeadScan::State::Complete, 36},
      {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", HeadScan::State::TooLarge, 0},
      // Lines ended by LF alone are lines too, and never end the head.
      // A bare LF is refused where it stands, not waited past.
      {"GET / HTTP/1.1\r\nA: 1\n\n\n\n", HeadScan::State::Malformed, 0},
      {"GET / HTTP/1.1\r\nA: 1\r\n\n", HeadScan::State::Malformed, 0},
      {"GET / HTTP/1.1\n", HeadScan::State::Malformed, 0},
      {"GET / HTTP/1.1\r\nA: 1\r\n", HeadScan::State::Incomplete, 0},
      // Exactly at the byte limit, blank line included; then one past it.
      {"GET / HTTP/1.1\r\nA: " + std::string(77, 'x') + "\r\n\r\n", HeadScan::State::Complete, 100},
      {"GET / HTTP/1.1\r\nA: " + std::string(78, 'x') + "\r\n\r\n", HeadScan::State::TooLarge, 0},
      // A head that has not ended but is already over the limit.
      {"GET / HTTP/1.1\r\nA: " + std::string(90, 'x'), HeadScan::State::TooLarge, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    HeadScan whole;
    scan_head(c.bytes, whole, limits);
    EXPECT_EQ(whole.state, c.state);
    if (c.state == HeadScan::State::Complete) {
      EXPECT_EQ(whole.end, c.end);
    }
    // Byte by byte, as a slow client sends it: the same verdict.
    HeadScan slow;
    std::string buffer;
    for (char ch : c.bytes) {
      buffer.push_back(ch);
      scan_head(buffer, slow, limits);
      if (slow.state != HeadScan::State::Incomplete) break;
    }
    EXPECT_EQ(slow.state, c.state);
    EXPECT_EQ(slow.end, whole.end);
  }
}

TEST(HeadFraming, RefusesAmbiguousHeads) {
  struct Case {
    const char* name;
    std::string head;
    bool framed;
  };
  const Case cases[] = {
      {"plain", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", true},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nA: b\r\n\r\n", false},
      {"host in any case", "GET / HTTP/1.1\r\nhOST: a\r\n\r\n", true},
      {"same length twice", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\n", true},
      {"same length listed", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 5\r\n\r\n", true},
      {"differing lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", false},
      {"differing lengths listed", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5,6\r\n\r\n", false},
      {"length not a number", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", false},
      {"chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", true},
      {"chunked and a length", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", false},
      {"another coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", false},
      {"two codings lines", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      {"obs-fold", "GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\r\n  2\r\n\r\n", false},
      {"no colon", "GET / HTTP/1.1\r\nHost: a\r\nnocolon\r\n\r\n", false},
      {"blank before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", false},
      {"empty name", "GET / HTTP/1.1\r\nHost: a\r\n: x\r\n\r\n", false},
      {"a bare CR in a value", "POST / HTTP/1.1\r\nHost: a\r\nX: a\rContent-Length: 5\r\n\r\n", false},
      {"a control byte in a value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x01b\r\n\r\n", false},
      {"DEL in a value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x7f\r\n\r\n", false},
      {"a control byte in the request line", "GET /\x01 HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"a tab and high bytes in a value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\tb \xc3\xa9\r\n\r\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(http::transport::judge_framing(c.head), c.framed) << c.name;
}

TEST(ChunkFraming, FindsTheEndOfAChunkedBody) {
  using State = http::transport::ChunkScan::State;
  struct Case {
    const char* name;
    std::string body;
    State state;
    std::size_t end;  // Done: where the body ends
  };
  const Case cases[] = {
      {"two chunks", "5\r\nhello\r\n3;ext=1\r\nabc\r\n0\r\n\r\nGET /", State::Done, 29},
      {"a trailer", "1\r\nx\r\n0\r\nX-T: 1\r\n\r\n", State::Done, 19},
      {"no chunks", "0\r\n\r\n", State::Done, 5},
      {"cut in the data", "5\r\nhel", State::Data, 0},
      {"cut before the last line", "1\r\nx\r\n0\r\n", State::Trailer, 0},
      {"not hex", "zz\r\n", State::Malformed, 0},
      {"no CRLF after the data", "1\r\nxy\r\n", State::Malformed, 0},
      {"a size too large", "10000000000000000\r\n", State::Malformed, 0},
      {"a bare CR in an extension", "1;a\rb\r\nx\r\n0\r\n\r\n", State::Malformed, 0},
      // A line's limit counts the line without its CRLF, whether its CR
      // comes with the rest of it or alone.
      {"a size line of the limit", "1;" + std::string(4094, 'e') + "\r\nx\r\n0\r\n\r\n", State::Done, 4106},
      {"a size line past the limit", "1;" + std::string(4095, 'e') + "\r\nx\r\n0\r\n\r\n", State::Malformed, 0},
      {"a trailer of the limit", "0\r\nX: " + std::string(4093, 't') + "\r\n\r\n", State::Done, 4103},
      {"a trailer past the limit", "0\r\nX: " + std::string(4094, 't') + "\r\n\r\n", State::Malformed, 0},
      // A line ended by a bare LF never finds its CRLF: refused where it
      // stands, not waited past.
      {"a bare LF after a size", "7\n{\"x\":1}\n0\n\n", State::Malformed, 0},
      {"a bare LF after the last size", "1\r\nx\r\n0\n\n", State::Malformed, 0},
      {"a bare LF in a trailer", "0\r\nX: 1\nY: 2\r\n\r\n", State::Malformed, 0},
      {"trailers", "1\r\nx\r\n0\r\nX-A: 1\r\nX-B: " + std::string(4000, 'b') + "\r\n\r\n", State::Done, 4026},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::transport::ChunkScan whole;
    http::transport::scan_chunks(c.body, whole);
    EXPECT_EQ(whole.state, c.state);
    if (c.state == State::Done) {
      EXPECT_EQ(whole.pos, c.end);
      // The trailer section starts after the last chunk's size line.
      EXPECT_EQ(c.body.substr(whole.trailer_start - 3, 3), "0\r\n");
    }
    // Byte by byte, the same outcome.
    http::transport::ChunkScan slow;
    std::string buffer;
    for (char ch : c.body) {
      buffer.push_back(ch);
      http::transport::scan_chunks(buffer, slow);
    }
    EXPECT_EQ(slow.state, whole.state);
    EXPECT_EQ(slow.pos, whole.pos);
  }
}

}  // namespace quillfen
