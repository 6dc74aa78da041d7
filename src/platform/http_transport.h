// The connection side of the HTTP server layer: how request heads reach the
// library. Internal to src/platform/http_server.cpp (it includes httplib.h).
//
// The library reads a request head byte by byte on a pool thread, with no
// bound on its time or its number of lines, and keeps every header line.
// Here heads are gathered before the library sees them. A pool thread that
// takes a new connection, or has just answered one, waits a moment (a few
// milliseconds at most) for a whole head and serves it at once; otherwise
// one thread waits on every connection that is between requests, and a
// connection gets a pool thread again only once its whole head has arrived.
// A head that takes too long is closed; one with too many lines or bytes is
// answered 431 and closed; an idle keep-alive connection holds no thread and
// is closed at once on stop.
#pragma once
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quillfen::http::transport {

struct HeadLimits {
  // From the connection's first byte, or from the end of the previous
  // answer on a kept-alive connection.
  std::chrono::milliseconds deadline{10'000};
  std::size_t max_lines = 100;          // header lines, the request line not counted
  std::size_t max_bytes = 64 * 1024;    // the whole head, its blank line included
  std::chrono::milliseconds idle{5'000};  // before any byte of the next request
};

// Where a request head ends in a buffer, scanned incrementally: call again
// with more bytes appended and the same state. The head ends with the first
// line that is exactly CRLF after the request line, as the library reads it.
struct HeadScan {
  enum class State { Incomplete, Complete, TooLarge };
  State state = State::Incomplete;
  std::size_t end = 0;  // Complete: the head's length, blank line included
  std::size_t lines = 0;
  std::size_t pos = 0;  // where the next unscanned line starts
  bool request_line_seen = false;
};
void scan_head(std::string_view buffer, HeadScan& scan, const HeadLimits& limits);

// The whole answer to a head over the limits: 431 with
// {"error":"request header fields too large"}, "Connection: close".
const std::string& head_too_large_answer();

// An httplib::Server whose connections are read as above. `close_after`
// is asked after each answer (on the thread that served it) whether the
// connection must close.
class Transport : public httplib::Server {
 public:
  Transport();
  ~Transport() override;

  void set_head_limits(const HeadLimits& limits);
  void set_pool_size(std::size_t threads);
  // Marks the answer being written on this thread as the connection's last.
  static void close_after_this_answer();

  // Starts the head reader; before serving.
  void start_connections();
  // Closes every connection waiting for a head and refuses new ones; the
  // requests in progress finish and their connections then close.
  void stop_connections();

  struct Connection;
  struct Hub;
  class Pool;

 private:
  bool process_and_close_socket(socket_t sock) override;
  // Whether the connection's next head arrived whole on the thread that
  // served its last answer, must wait in the head reader, or was closed.
  enum class NextHead { Here, Elsewhere, Closed };
  NextHead next_head_here(Connection& c) const;
  void serve_connection(std::unique_ptr<Connection> conn);

  std::unique_ptr<Hub> hub_;
};

}  // namespace quillfen::http::transport
