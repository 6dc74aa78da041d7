// The HTTP server layer: our own route table over cpp-httplib as transport.
//
// cpp-httplib only carries bytes. One catch-all handler per method hands every
// request to a Router, so that 404, 405 with Allow, body limits, refusals and
// every error body are ours. A request passes the router's layers (outermost
// first), then routing, then the matched route's own layers, then the handler;
// the answer comes back the same way, so an outer layer sees (and can add
// headers to) every answer, 404 and 405 included.
//
// Paths are matched on the raw request target, segment by segment, exactly
// and case-sensitively: ":name" captures one non-empty segment, "*name" (last
// only) the non-empty rest with its slashes. A literal segment wins over a
// capture at the same place, a capture over a rest capture. Captures are
// percent-decoded before a handler sees them; one that is not UTF-8 after
// decoding is refused with 400 before the handler runs.
//
// Exceptions: a Refusal thrown by a handler, a layer or an extractor becomes
// its plain-text answer; any other exception goes to the router's error
// handler (by default a logged 500). Layers always receive an answer from
// `next`, never an exception.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/error.h"
#include "platform/json.h"
#include "platform/sized_thread.h"

namespace quillfen::http {

namespace transport {
struct Answer;
}

enum class Method { Get, Head, Post, Put, Patch, Delete, Options };
std::string_view method_name(Method m);

// The default limit of a collected request body (2 MiB).
inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;
inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
// The start of every answer to a body that could not be collected.
inline constexpr std::string_view kBodyRefusalPrefix = "Failed to buffer the request body: ";
inline constexpr std::string_view kApplicationJson = "application/json";

// A refusal before (or instead of) a handler's own work: a status and the
// plain text answered with it. `log_text` is what what() and every log line
// show; it differs from the answer only for refusals that could echo a secret
// the client sent (see json_body and SecretBody).
class Refusal : public Error {
 public:
  Refusal(int status, std::string text);
  Refusal(int status, std::string text, std::string log_text);
  int status() const { return status_; }
  const std::string& answer_text() const { return text_; }

 private:
  int status_;
  std::string text_;
};

// Something a streaming body writes to. write() returns false once the peer
// has gone; `stop` is requested when the server stops, so a long stream (an
// event stream) must end promptly when it is.
struct BodySink {
  std::function<bool(std::string_view)> write;
  std::stop_token stop;
  // Set by a chunked body that failed midway: the connection is cut without
  // the final chunk, so the client sees the body broken.
  bool failed = false;
  // False once the peer has closed its end (or the connection can take no
  // more), without writing anything; unset: not known.
  std::function<bool()> peer_open = nullptr;
};

// A sized body that is a part of an open file: the server sends it with
// sendfile(2) from its connection thread, off the request's thread. The
// answer still carries `sized` (reading the same bytes), for callers of a
// handler in this process. A body of no known length (`chunked`, beside the
// answer's `chunked`) is sent the same way, in chunks as the file grows.
struct FileBody {
  FileBody(int fd, std::uint64_t offset, std::uint64_t length) : fd(fd), offset(offset), length(length) {}
  ~FileBody();  // closes fd
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  int fd;
  std::uint64_t offset;  // of the body's first byte in the file
  std::uint64_t length;
  // For a file still being written: how many of its bytes, from its start,
  // are there to send now, or none once its writer gave up (the body is
  // then cut). Empty: the whole range is there. Asked often, from any
  // thread; must not block.
  std::function<std::optional<std::uint64_t>()> written;
  // A body of no known length (`length` unused): it runs from `offset` to
  // where `written` is once `finished` says its writer wrote its last byte
  // (asked first, then `written`). Both must be set.
  bool chunked = false;
  std::function<bool()> finished;
  // Told, from the server's connection thread, how many of the body's
  // bytes (from `offset`) its peer has taken so far (acknowledged, so no
  // longer read from the file), so that a writer keeping only a window of
  // the body knows what it may drop and how far ahead it may read. Told
  // again while the body waits for the file. Must not block.
  std::function<void(std::uint64_t)> taken;
};

// A request a handler has set aside (see park_request), asked often from
// the server's connection thread whether it can be served now. ready()
// must not block, and bounds the wait itself.
struct Parked {
  virtual ~Parked() = default;
  virtual bool ready() = 0;
  // Set by the server's connection thread once the parked request's peer
  // has closed its sending end (it may still read its answer). A peer
  // that resets or errors is not marked: its connection is dropped, and
  // the record with it. Read from any thread.
  bool peer_half_closed() const { return peer_half_closed_.load(std::memory_order_acquire); }
  void mark_peer_half_closed() { peer_half_closed_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> peer_half_closed_{false};
};

// From a handler that would otherwise wait for other requests' work (the
// readers of one proxy fill): the request is set aside instead of holding
// a server thread. The answer the handler returns is then dropped unsent;
// the connection waits, holding no thread, until `parked->ready()`, and the
// same request is served again from its start, with parked_request()
// giving `parked` back to that run. The connection closes, unanswered, if
// its peer resets it or the server stops first. False (nothing set aside)
// when this thread is not serving one of the server's connections: the
// caller then waits itself. Only a request without a body may be parked.
class Request;
bool park_request(const Request& req, std::shared_ptr<Parked> parked);
// On the run of a request that was parked: its record; else null.
std::shared_ptr<Parked> parked_request(const Request& req);
// From a route's layer, run from the request's head: the route takes at
// most `limit` body bytes, so that the server gathers no more of a body
// whatever its framing (a chunked one is refused 413 "Failed to buffer the
// request body: length limit exceeded" as soon as its data passes it). No
// effect on a request made in this process.
void limit_body(const Request& req, std::size_t limit);
// From the token check of a listener off loopback: whether the request
// showed the dashboard token. Its connection is the owner's from then on,
// until a request on it does not (see Router::tell_strangers_apart).
void note_token(const Request& req, bool shown);

class Response {
 public:
  int status = 200;
  // Sent as given, in this order. Use set_header to replace one.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type;  // empty: no Content-Type
  std::string body;

  // Streaming bodies (the library then handles HEAD: the body is dropped
  // unsent, and with it whatever it holds). A chunked stream is called once
  // and writes until it returns; a sized body of `sized_length` bytes is
  // asked for slices [offset, offset + length) in order, sent as they come;
  // it may write less than asked, and is then asked again from where it
  // stopped.
  // The library never answers a Range itself: a route that serves ranges
  // sets its own status, Content-Range and length.
  std::function<void(BodySink&)> chunked;
  std::uint64_t sized_length = 0;
  std::function<bool(std::uint64_t offset, std::uint64_t length, BodySink&)> sized;
  // With `sized`: the same bytes as a file's part, which the server sends
  // itself (its length is `sized_length`). With `chunked`: the same bytes
  // as a file that grows (FileBody::chunked).
  std::shared_ptr<const FileBody> file;

  // Replaces every header of that name (ASCII case-insensitive).
  void set_header(std::string_view name, std::string value);
  std::optional<std::string> header(std::string_view name) const;
};

// Writes an answer's body into `sink` in this process, without a
// connection (callers of a handler as a function): the plain body, the
// chunked stream once, or the sized body slice after slice from where the
// last one stopped. False when the body failed or stopped short, the sink
// refused a piece or its stop was raised.
bool read_body(const Response& res, BodySink& sink);

// A plain-text answer ("text/plain; charset=utf-8").
Response text(int status, std::string body);
// An answer with an empty body and no Content-Type.
Response empty(int status);
// An already serialized JSON text, as "application/json".
Response json_text(std::string text, int status = 200);
// A JSON value written compactly with the system's number form.
Response json(const nlohmann::json& value, int status = 200);

class Request {
 public:
  using Header = std::pair<std::string, std::string>;
  // Collects raw body bytes by handing them to a receiver until the body ends;
  // false when the transport failed or the receiver said stop.
  using BodyReader = std::function<bool(const std::function<bool(const char*, std::size_t)>& receive)>;

  // An in-memory request (tests, and the transport adapter below).
  // `target` is the raw request target: path and optional "?query".
  Request(Method method, std::string target, std::vector<Header> headers = {}, std::string body = {});

  Method method() const { return method_; }
  // "GET", "HEAD", ...: the method as sent.
  std::string_view method_text() const { return method_name(method_); }
  // The raw path, still percent-encoded, without the query.
  const std::string& path() const { return path_; }
  // Everything after the first "?", raw; empty without one.
  const std::string& raw_query() const { return raw_query_; }
  // The query as decoded key/value pairs in text order ("+" is a blank,
  // "%xx" a byte; a piece without "=" has an empty value; empty pieces are
  // skipped). Duplicates are kept.
  std::vector<Header> query() const;

  // The decoded capture of the matched route. Throws std::out_of_range when
  // the route has no capture of that name (a programming error).
  const std::string& capture(std::string_view name) const;
  const std::vector<Header>& captures() const { return captures_; }

  // The first header of that name (ASCII case-insensitive), or none.
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_values(std::string_view name) const;
  const std::vector<Header>& headers() const { return headers_; }

  const std::string& remote_addr() const { return remote_addr_; }
  int remote_port() const { return remote_port_; }
  // Requested when the server that took the request stops: a handler that
  // waits on a peer gives up on it (never requested for a request made in
  // this process).
  const std::stop_token& stop_token() const { return stop_; }

  // The whole body, collected once. More than `limit` bytes (default: the
  // server's body limit) is refused with 413 "Failed to buffer the request
  // body: length limit exceeded"; a transport failure with 400 and the cause.
  const std::string& body(std::optional<std::size_t> limit = {});
  bool body_collected() const { return body_state_ != BodyState::Unread; }

  // Transport wiring, used by Server; tests may use it to simulate a stream.
  void set_remote(std::string addr, int port);
  void set_stop_token(std::stop_token stop) { stop_ = std::move(stop); }
  void set_body_reader(BodyReader reader, std::optional<std::uint64_t> declared_length);
  void set_default_body_limit(std::size_t limit) { default_body_limit_ = limit; }
  // After the handler: reads and drops a body nobody collected so the
  // connection stays usable. False when the body could not be read whole
  // (over the limit or a transport failure): the connection must close.
  bool finish_body();
  // The server's state of the answer to this request (see
  // transport::Answer); none for a request made in this process.
  void set_answer(transport::Answer* answer) { answer_ = answer; }
  transport::Answer* answer() const { return answer_; }

  // How far the router takes this request (see Router::answer_from_head
  // and Router::answer_in_place_of_handler): set for one dispatch by the
  // router itself, and put back however the dispatch ends.
  struct Dispatch {
    bool from_head = false;
    const Response* in_place = nullptr;
  };

 private:
  friend class Router;
  enum class BodyState { Unread, Read, Failed };

  Method method_;
  std::string path_;
  std::string raw_query_;
  std::vector<Header> headers_;
  std::vector<Header> captures_;
  std::string remote_addr_;
  int remote_port_ = 0;
  std::stop_token stop_;

  BodyReader reader_;  // empty: the body is body_ as given
  std::optional<std::uint64_t> declared_length_;
  std::size_t default_body_limit_ = kDefaultBodyLimit;
  BodyState body_state_ = BodyState::Unread;
  bool body_complete_ = true;  // false: bytes were left on the connection
  std::string body_;
  std::optional<Refusal> body_error_;
  transport::Answer* answer_ = nullptr;
  Dispatch dispatch_;
};

// Step 1 of reading a JSON body: the Content-Type must parse as a media type
// "application/json" or "application/<x>+json" (ASCII case-insensitive,
// parameters allowed). Otherwise Refusal 415 "Expected request with
// `Content-Type: application/json`".
void require_json_content_type(const Request& req);
// The same test on a header value.
bool is_json_content_type(std::string_view value);

// Reads the request's body as the record T, before the route does any work:
//   415 "Expected request with `Content-Type: application/json`"
//   413 / 400 "Failed to buffer the request body: ..." (see Request::body)
//   400 "Failed to parse the request body as JSON: {parser message}", with
//       the position but no member path
//   422 "Failed to deserialize the JSON body into the target type: {message}"
// Reader messages carry the member path ("backfill: missing field ...") and
// " at line L column C". A record whose Shape declares
// `static constexpr bool carries_secret = true` keeps its 422 message out of
// what() and so out of every log line (the reader may quote a value it
// found); the client still gets the full text.
template <class T>
T json_body(Request& req, std::optional<std::size_t> limit = {});

// The refusal json_body throws for a reader failure.
Refusal body_read_refusal(const json::ReadError& e, bool carries_secret);

using Handler = std::function<Response(Request&)>;
using Next = std::function<Response(Request&)>;
// A layer sees the request before `next` and the answer after it; it may
// answer by itself without calling `next`.
using Layer = std::function<Response(Request&, const Next& next)>;
using ErrorHandler = std::function<Response(Request&, const std::exception&)>;

class Router {
 public:
  Router();
  // Adds a route; `layers` wrap only this route's handler (outermost first).
  // Throws std::logic_error for a malformed pattern or a method registered
  // twice on one pattern.
  Router& route(Method method, std::string_view pattern, Handler handler, std::vector<Layer> layers = {});
  Router& get(std::string_view pattern, Handler h, std::vector<Layer> layers = {});
  Router& post(std::string_view pattern, Handler h, std::vector<Layer> layers = {});
  Router& put(std::string_view pattern, Handler h, std::vector<Layer> layers = {});
  Router& patch(std::string_view pattern, Handler h, std::vector<Layer> layers = {});
  Router& del(std::string_view pattern, Handler h, std::vector<Layer> layers = {});
  Router& options(std::string_view pattern, Handler h, std::vector<Layer> layers = {});
  // Wraps every route of this router added so far in `layer` (inside the
  // route's own layers). Groups are built this way and then merged.
  Router& route_layer(Layer layer);
  // Takes the other router's routes; a pattern in both answers each method
  // with the router that registered it.
  Router& merge(Router other);
  // Wraps everything: routing, the 404 and 405 answers and every route.
  // Added later means further outside.
  Router& layer(Layer layer);
  // Answers a path no route matches (default: 404, empty body).
  Router& fallback(Handler handler);
  // Answers an exception that is not a Refusal (default: logs the error at
  // warn, target "quillfen::http", and answers 500 with an empty body).
  Router& on_error(ErrorHandler handler);
  // The router tells the owner apart (note_token) on a listener off
  // loopback: the server then holds strangers' connections and bodies to
  // their own bounds (see transport::Admission and BodyRoom).
  Router& tell_strangers_apart(bool apart);
  bool strangers_apart() const { return strangers_apart_; }
  // Off loopback: how the token check tells a request that carries a valid
  // credential, asked by the server of a whole head (its Authorization and
  // Cookie fields only) before the request is routed, so that the owner's
  // new connection takes a stranger's place at a bound. Without one no
  // head counts as credentialed.
  using CredentialCheck = std::function<bool(const Request&)>;
  Router& tell_credential(CredentialCheck check);
  const CredentialCheck& credential() const { return credential_; }

  // The whole dispatch. Never throws.
  Response handle(Request& req) const;
  // What the layers and routing answer from the request's head alone: a
  // refusal (a layer's, 404, 405, a bad capture), or none when the request
  // would reach its handler (or a fallback set with fallback()). No handler
  // runs. Never throws.
  std::optional<Response> answer_from_head(Request& req) const;
  // The whole dispatch with `answer` in place of the handler (or of a
  // fallback set with fallback()) the request reaches: the layers, 404 and
  // 405 as for any request, so that an answer the server makes itself (a
  // refused body) carries what every answer does. Never throws.
  Response answer_in_place_of_handler(Request& req, const Response& answer) const;

 private:
  struct Segment {
    enum Kind { Literal = 0, Capture = 1, Rest = 2 } kind;
    std::string text;  // the literal, or the capture's name
  };
  struct Endpoint {
    Method method;
    Handler handler;
    std::vector<Layer> layers;
  };
  struct Pattern {
    std::string text;
    std::vector<Segment> segments;
    std::vector<Endpoint> endpoints;
  };
  static std::vector<Segment> parse_pattern(std::string_view pattern);
  static bool match(const Pattern& p, const std::vector<std::string_view>& parts,
                    std::vector<Request::Header>& raw_captures);
  Response dispatch(Request& req) const;
  Response run_endpoint(const Endpoint& e, Request& req) const;
  Response guarded(const std::function<Response(Request&)>& f, Request& req) const;

  std::vector<Pattern> patterns_;
  std::vector<Layer> layers_;  // outermost last
  Handler fallback_;
  bool own_fallback_ = false;
  bool strangers_apart_ = false;
  CredentialCheck credential_;
  ErrorHandler on_error_;
};

struct ServerOptions {
  std::size_t body_limit = kDefaultBodyLimit;
  std::size_t threads = 0;  // 0: the library's default pool size
  // The pool starts threads as requests need them, up to `threads`; all but
  // a few end after this long without work.
  std::chrono::milliseconds idle_thread_end{10'000};
  std::chrono::seconds read_timeout{5};
  // A write of an answer the request's thread makes (an event stream, a
  // small in-memory body) fails once the socket has taken nothing for
  // this long.
  std::chrono::seconds write_timeout{5};
  // A body the server sends itself (a file's part, a large in-memory
  // body) is cut only once its peer has acknowledged nothing for this
  // long: a phone reads an episode at its bit rate, and may pause.
  std::chrono::milliseconds send_idle{60'000};
  std::chrono::seconds keep_alive_timeout{5};
  // A request head must arrive whole within this time of the connection's
  // first byte (or of the previous answer), or the connection closes.
  std::chrono::milliseconds head_timeout{10'000};
  // Past either limit the answer is 431 {"error":"request header fields too
  // large"} and the connection closes.
  std::size_t max_header_lines = 100;
  std::size_t max_head_bytes = 64 * 1024;
  // A request body must arrive whole within this time of the moment it is
  // given its room (see body_budget); a 2 MiB body needs only 70 KB/s.
  // Bodies are gathered off the request threads, so a slow one holds none
  // of them. A refusal decided from the head (a guard's, 404, 405, a body
  // over the limit) is answered at once, without the body, and the
  // connection closes. A body cut short or late is answered 400 "Failed to
  // buffer the request body: ...", and the connection closes.
  std::chrono::milliseconds body_timeout{30'000};
  // The bytes of request bodies being gathered at once, across every
  // connection: a body is read only once its room (its length, or for a
  // chunked body the body limit and its framing allowance) fits, and waits
  // until then. 16 MiB holds eight bodies of the 2 MiB limit; a request's
  // own copies of its body (the collected body, what the handler reads
  // from it) come on top while it runs, so this bounds those too.
  std::size_t body_budget = 16 * 1024 * 1024;
  // The bytes of unfinished heads, across every connection: past it the
  // oldest unfinished head is closed (see transport::HeadLimits).
  std::size_t head_budget = 32 * 1024 * 1024;
  // How the server starts its request threads (tests make it fail); empty:
  // a thread of threads::kWorkStack.
  std::function<threads::SizedThread(std::function<void()>)> thread_start;
  // Header fields whose lines may be longer than the library's 8,192 bytes
  // (within max_head_bytes); a longer line of any other field is refused
  // with 400.
  std::vector<std::string> long_header_fields;
};

// One listener serving one Router.
class Server {
 public:
  explicit Server(Router router, ServerOptions options = {});
  ~Server();  // stops and joins
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Resolves "host:port" ("[::1]:7788" for IPv6; port 0 picks a free one)
  // and binds the first address that binds. Errors: "binding {address}"
  // caused by "could not resolve to any address", or by the last bind
  // failure ("Address already in use (os error 98)").
  void bind(const std::string& address);
  // The bound port (after bind).
  int port() const;
  // The numeric address the listener is bound to ("127.0.0.1", "::1"), after
  // bind.
  const std::string& bound_host() const;

  // Replaces the router; only before serving starts (a router that needs
  // to know the bound address is built after bind).
  void set_router(Router router);

  // Serves on the calling thread until stop(). Requires bind().
  void serve();
  // Serves on a thread of its own; returns once accepting.
  void start();
  // Stops accepting, closes connections that wait between requests or for
  // a body, requests the stop token (streams end, handlers give up on their
  // peers), lets requests in progress finish until `cut_at` (their
  // connections then close), then cuts the connections of those still in
  // progress, and joins the serving thread. Idempotent.
  void stop(std::chrono::steady_clock::time_point cut_at = std::chrono::steady_clock::time_point::max());
  std::stop_token stop_token() const;
  // The request threads alive now.
  std::size_t pool_threads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <class T>
T json_body(Request& req, std::optional<std::size_t> limit) {
  require_json_content_type(req);
  const std::string& text = req.body(limit);
  try {
    return json::read<T>(text, json::ReadOptions{.member_path = true});
  } catch (const json::ReadError& e) {
    constexpr bool secret = [] {
      if constexpr (requires { json::Shape<T>::carries_secret; }) return json::Shape<T>::carries_secret;
      else return false;
    }();
    throw body_read_refusal(e, secret);
  }
}

}  // namespace quillfen::http
