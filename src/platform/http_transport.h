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
// answered 431 and closed; one whose framing is ambiguous (see
// judge_framing) is answered 400 and closed; an idle keep-alive connection
// holds no thread and is closed at once on stop.
//
// Request bodies are gathered the same way: a request whose body has not
// all come with its head is first looked at from its head alone (see
// body_pending); a refusal is answered at once and the connection closed,
// otherwise the head reader gathers the body within its own deadline and
// the request is served whole. A pool thread never waits for a client's
// bytes, so no number of slow bodies holds the pool. Whatever the method,
// the next request starts where the body's framing ends.
//
// Every body byte read is counted before it is read. A body's bytes on the
// wire (a chunked body's size lines, extensions and trailers included) are
// bounded by wire_limit(), and the bodies being gathered across the server
// share one budget (HeadLimits::body_budget): beyond what came in the reads
// of its head (within the head's own bound), a body is read only once its
// room is granted (its Content-Length, or the wire limit for a chunked
// one), and until then its connection waits in the head reader, watched
// for nothing but errors, its bytes left in the kernel. Its deadline runs
// from the grant; the room is given back once its request is answered. A
// body cut short, late, malformed or over its bound is answered 400 or 413
// "Failed to buffer the request body: ..." through the router (so that it
// carries what every answer does) and the connection closes.
//
// No exception leaves the head reader or a pool thread: the connection
// whose handling threw is closed, a line is logged (a burst is summed up),
// and the thread goes on.
//
// The same thread sends the bodies that are parts of files (FileBody): a
// pool thread writes the answer's head and hands the connection over, so a
// long download, or one that waits for a file still being written, holds
// no pool thread. It also keeps the requests a handler set aside (Parked)
// until they can be served again, watching each for its peer's close: a
// reset or an error drops it, a half-close marks its record (see
// Parked::mark_peer_half_closed) and it stays.
//
// The pool grows with demand up to its size and its idle threads end.
#pragma once
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http_server.h"

namespace quillfen::http::transport {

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
  // The bytes of the bodies being gathered, across every connection; a
  // body is granted its room from it before any of it is read.
  std::size_t body_budget = kDefaultBodyBudget;

  static constexpr std::size_t kDefaultBodyBudget = 16 * 1024 * 1024;
};

// The most bytes a body may take on the wire, its framing included: the
// body limit and an allowance for a chunked body's size lines, extensions
// and trailers of max(64 KiB, an eighth of the limit). A 2 MiB body sent
// in 4 KiB chunks with short extensions needs about 10 KiB of framing, in
// 256-byte chunks about 60 KiB; what only a client that pads its framing
// reaches is refused 413.
std::size_t wire_limit(const HeadLimits& limits);

// Why a body is not gathered: answered with `status` and "Failed to buffer
// the request body: " + `cause`.
struct BodyRefusal {
  int status = 400;
  std::string cause;
};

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

// The whole answer to a head over the limits: 431 with
// {"error":"request header fields too large"}, "Connection: close".
const std::string& head_too_large_answer();
// The whole answer to a head judged malformed: 400 with
// {"error":"malformed request head"}, "Connection: close".
const std::string& malformed_head_answer();

// An httplib::Server whose connections are read as above. `close_after`
// is asked after each answer (on the thread that served it) whether the
// connection must close.
class Transport : public httplib::Server {
 public:
  Transport();
  ~Transport() override;

  void set_head_limits(const HeadLimits& limits);
  // The most pool threads; they start as connections need them and end
  // after a while without work.
  void set_pool_size(std::size_t threads);
  // How long a pool thread beyond the few kept waits for work before it
  // ends (tests shorten it).
  void set_pool_idle_end(std::chrono::milliseconds idle);
  // How the pool starts a thread (tests make it fail). A start that throws
  // is a refusal: the work waits for the threads there are, and with none
  // its connection is closed.
  using ThreadStart = std::function<std::thread(std::function<void()>)>;
  void set_thread_start(ThreadStart start);
  // Marks the answer being written on this thread as the connection's last.
  static void close_after_this_answer();
  // The long header lines taken out of the head being answered on this
  // thread (see take_long_lines).
  static const std::vector<HeaderField>& long_header_lines();
  // From a sized body's writer, after the head went out: the body's bytes
  // come from `body`, sent by the head reader's thread once this thread is
  // done with the answer. The caller then reports the whole length as
  // written (see FileBody); false when this thread is not answering one of
  // our connections (the caller writes the body itself).
  static bool send_file_after_head(std::shared_ptr<const FileBody> body);
  // Whether the request being answered on this thread has a body that has
  // not all arrived. Its connection then closes after the answer, unless
  // gather_body_first() is called.
  static bool body_pending();
  // From the handler of such a request: the answer being made is dropped,
  // the head reader gathers the body and the request is served again,
  // whole (body_pending() is then false). False, and nothing changes, for
  // a body over the gathering limit, which is never read.
  static bool gather_body_first();
  // False once the peer of the connection answered on this thread has
  // closed its end (it may still read: a failed send says it is gone) or
  // reset the connection; true when not answering one of our connections.
  static bool peer_sending();
  // The refusal of the body of the request being answered on this thread,
  // when it was refused: the request is then answered from its head with
  // it, and the connection closes.
  static const BodyRefusal* body_refusal();
  // See http::park_request: the answer being written on this thread is
  // dropped, and the connection waits in the head reader until `parked`
  // is ready, then serves the same request again. False when this thread
  // is not answering one of our connections.
  static bool park_request(std::shared_ptr<Parked> parked);
  static std::shared_ptr<Parked> parked_request();
  // The pool's threads now, and those of them waiting for work.
  std::size_t pool_threads() const;

  // Starts the head reader; before serving.
  void start_connections();
  // Closes every connection waiting for a head or a body and refuses new
  // ones; the requests in progress finish and their connections then close.
  void stop_connections();
  // Shuts down the sockets of the requests in progress: their reads and
  // writes fail from now on.
  void cut_connections();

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
