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
// for nothing but errors, its bytes left in the kernel. Who is granted room
// is BodyRoom's to say (a queue by connection serial, a share per peer
// address, a room of its own for small bodies). A wait for room is bounded
// by the head's deadline and then answered 503 with Retry-After; a body
// that holds room must keep arriving (kBodyStall, kBodyFloorRate) within
// its deadline, which runs from the grant; the room is given back once its
// request is answered. A body cut short, late, malformed or over its bound
// is answered 400 or 413 "Failed to buffer the request body: ..." through
// the router (so that it carries what every answer does) and the
// connection closes. Who holds how many connections, and whom a new one
// replaces at a bound, is Admission's to say, asked at the accept (on the
// library's accepting thread, so that a socket counts from its accept) and
// at every phase change; unfinished heads share a budget of bytes
// (HeadLimits::head_budget), wherever they wait, past which the oldest in
// the head reader is closed.
//
// Off loopback the router tells, request by request, whether the token was
// shown (Answer::note_token): a connection is a stranger's until then, and
// a stranger's body takes the strangers' room. A route may lower the body
// limit (Answer::limit_body): a chunked body is then refused 413 as soon as
// its data passes it, and its room is that limit's wire limit.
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
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/admission.h"
#include "platform/body_room.h"
#include "platform/http_framing.h"
#include "platform/http_server.h"
#include "platform/sized_thread.h"

namespace quillfen::http::transport {

// Why a body is not gathered: answered with `status` and "Failed to buffer
// the request body: " + `cause`.
struct BodyRefusal {
  int status = 400;
  std::string cause;
  // With a 503: the seconds of its Retry-After.
  int retry_after = 0;
};

// A body that holds room must keep arriving, or it loses its room (400
// "the body did not arrive in time", and the connection closes): no byte
// for kBodyStall, or less than kBodyFloorRate a second on average once
// kBodyFloorGrace has passed since its room was granted. A phone on a poor
// link moves tens of KiB a second; a client under the floor only holds the
// room that others' bodies wait for.
inline constexpr std::chrono::milliseconds kBodyStall{5'000};
inline constexpr std::size_t kBodyFloorRate = 4 * 1024;
inline constexpr std::chrono::milliseconds kBodyFloorGrace{5'000};
// A body waits for its room at most as long as a head may take to arrive
// (HeadLimits::deadline), then is answered 503 with this Retry-After: the
// room it waited for turns over within a few body deadlines.
inline constexpr int kRoomRetryAfterSeconds = 10;
// While a connection waits (for a head, for room, parked), its buffer is
// kept at most this large; a larger one is shrunk to what it holds.
inline constexpr std::size_t kIdleBuffer = 16 * 1024;

// The whole answer to a head over the limits: 431 with
// {"error":"request header fields too large"}, "Connection: close".
const std::string& head_too_large_answer();
// The whole answer to a head judged malformed: 400 with
// {"error":"malformed request head"}, "Connection: close".
const std::string& malformed_head_answer();

// What steers the answer to one request on one of our connections. The
// pool thread that serves the request makes it, hands it to the stream the
// library reads and writes through, and (through http::Request) to the
// handler; it ends with the answer, so nothing of one answer reaches the
// next, whatever way the answer ended. The library's content providers may
// keep its pointer: the library calls them only within process_request,
// on the same pool thread, before the answer ends.
struct Answer {
  // Set by the transport before the library runs.
  int fd = -1;
  const std::vector<HeaderField>* long_lines = nullptr;  // taken out of the head (see take_long_lines)
  // The request came without all its body; gather_body_first() may then
  // have it gathered (false for a body over the gathering limit).
  bool body_pending = false;
  bool gatherable = false;
  // The body was refused as it came: the request is answered from its head
  // with this, sent only as far as the socket takes it at once.
  const BodyRefusal* refusal = nullptr;
  // The record of a request served again after it was parked.
  std::shared_ptr<Parked> resumed;
  // The most body bytes the request may gather: the server's limit, or
  // less once its route says so (limit_body).
  std::size_t body_limit = 0;

  // Set by the answer, read by the transport after it.
  bool close_after = false;  // the connection closes after this answer
  bool gather = false;       // dropped unsent: the body is gathered first
  std::shared_ptr<Parked> park;  // dropped unsent: the request waits for this
  std::shared_ptr<const FileBody> file_body;  // sent by the head reader after the head
  std::uint64_t swallow = 0;  // bytes of the answer that file_body sends instead
  // Off loopback: whether the request showed the token (note_token).
  std::optional<bool> shown_token;

  // Marks this answer as the connection's last.
  void close_after_this_answer() { close_after = true; }
  // From the handler of a request whose body has not all arrived: the
  // answer being made is dropped, the head reader gathers the body and the
  // request is served again, whole. False, and nothing changes, for a body
  // over the gathering limit, which is never read.
  bool gather_body_first();
  // From a route's layer, before gather_body_first: its body holds at
  // most `limit` bytes (the lower limit wins).
  void limit_body(std::size_t limit);
  // From the token check off loopback: whether this request showed the
  // token.
  void note_token(bool shown);
  // False once the peer has closed its end (it may still read: a failed
  // send says it is gone) or reset the connection.
  bool peer_sending() const;
  // See http::park_request.
  bool park_request(std::shared_ptr<Parked> parked);
  // From a sized body's writer, after the head went out: the body's bytes
  // come from `body`, sent by the head reader's thread once this answer is
  // done. The caller then reports the whole length as written (see
  // FileBody); false when a body was handed over already.
  bool send_file_after_head(std::shared_ptr<const FileBody> body);
};

// An httplib::Server whose connections are read as above.
class Transport : public httplib::Server {
 public:
  Transport();
  ~Transport() override;

  void set_head_limits(const HeadLimits& limits);
  // Off loopback: connections are strangers' until a request shows the
  // token; before serving.
  void set_strangers_apart(bool apart);
  // Off loopback: whether a whole head carries a valid credential, from its
  // Authorization and Cookie fields (the same check as the router's), so
  // that the owner's connection is told apart from its first head on.
  using CredentialCheck = std::function<bool(const std::vector<HeaderField>& fields)>;
  void set_credential_check(CredentialCheck check);
  // The most pool threads; they start as connections need them and end
  // after a while without work.
  void set_pool_size(std::size_t threads);
  // How long a pool thread beyond the few kept waits for work before it
  // ends (tests shorten it).
  void set_pool_idle_end(std::chrono::milliseconds idle);
  // How the pool starts a thread (tests make it fail). A start that throws
  // is a refusal: the work waits for the threads there are, and with none
  // its connection is closed.
  using ThreadStart = std::function<threads::SizedThread(std::function<void()>)>;
  void set_thread_start(ThreadStart start);
  // The answer the library is writing on this thread through one of our
  // streams, for the library's handlers (whose signature has no room for
  // it); null elsewhere. Its state goes to the request (http::Request
  // carries it) so that nothing else asks for it.
  static Answer* answering();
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
