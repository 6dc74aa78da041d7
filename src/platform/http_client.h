// The outgoing HTTP client every peer client is built on (libcurl inside).
//
// A ClientBuilder collects what is the same for all requests of one peer
// client (time-outs, redirect policy, default headers); build() gives a
// Client, a cheap copyable handle that is safe to use from several threads at
// once and shares its connections, name look-ups and TLS sessions between
// them. Each request is described by a ClientRequest and sent with Client::send
// (body kept in memory) or Client::download (body streamed to a file).
//
// An answer with any status is a ClientResponse, not an error; only a transport
// failure (no connection, time-out, broken transfer, too many redirects, a
// body over the client's cap, a header value that would break the request
// head) throws, as a TransportError holding curl's message or ours. Header
// names are sent in lower case and matched without regard to case.
//
// The server layer (http_server.h) shares the namespace and owns the plain
// names Request and Response; the outgoing ones carry "Client".
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace quillfen::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// What went wrong on the way, for callers that treat an unreachable peer
// differently from a peer that answered badly.
enum class TransportKind {
  Resolve,   // the host name did not resolve
  Connect,   // no connection: refused, unreachable, TLS handshake failed
  Timeout,   // a connect, read or total time-out passed
  Send,      // the request or its body could not be sent
  Receive,   // the answer broke off or never came on an open connection
  Redirect,  // more redirects than the policy allows
  Other,     // a malformed URL, an unsupported scheme, anything else
};

class TransportError : public Error {
 public:
  TransportError(TransportKind kind, std::string message, std::optional<int> status = std::nullopt,
                 bool over_limit = false);
  TransportKind kind() const { return kind_; }
  // The body was, or declared itself (Content-Length), longer than the
  // client's or the download's byte limit (kind Receive).
  bool over_limit() const { return over_limit_; }
  // The final answer's status when its head had fully arrived before the
  // failure (a body cut short, a stall after the head, a body over the cap);
  // nullopt when the failure came before any final head.
  const std::optional<int>& status() const { return status_; }
  // The peer could not be reached: Resolve or Connect.
  bool is_connect() const { return kind_ == TransportKind::Resolve || kind_ == TransportKind::Connect; }
  bool is_timeout() const { return kind_ == TransportKind::Timeout; }

 private:
  TransportKind kind_;
  std::optional<int> status_;
  bool over_limit_ = false;
};

// One part of a multipart/form-data body: `data` in memory, or the content
// of `file`, read from the file in pieces while it is sent (again for each
// send of the request), so a body of any size takes no memory of its size.
// A request with a file part asks the peer first (`Expect: 100-continue`),
// so a peer that refuses it by its head answers before the body goes.
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::filesystem::path> file;
  std::optional<std::string> filename;      // defaults to file's name when `file` is set
  std::optional<std::string> content_type;  // curl's guess when unset
};

class ClientRequest {
 public:
  ClientRequest(std::string method, std::string url);
  static ClientRequest get(std::string url) { return ClientRequest("GET", std::move(url)); }
  static ClientRequest post(std::string url) { return ClientRequest("POST", std::move(url)); }
  static ClientRequest put(std::string url) { return ClientRequest("PUT", std::move(url)); }
  static ClientRequest del(std::string url) { return ClientRequest("DELETE", std::move(url)); }

  // Sets a header, replacing an earlier one of the same name and any client
  // default of that name. An empty value sends the header empty.
  ClientRequest& header(std::string name, std::string value);
  // "authorization: Bearer {token}".
  ClientRequest& bearer(std::string_view token);
  // A body with its content type (set unless a content-type header is given).
  ClientRequest& body(std::string bytes, std::string content_type);
  // A JSON text as the body, content type application/json.
  ClientRequest& json(std::string text);
  // A multipart/form-data body (replaces any other body).
  ClientRequest& multipart(std::vector<FormPart> parts);
  // Asks for bytes first..last (inclusive), or first.. to the end.
  ClientRequest& range(std::uint64_t first, std::optional<std::uint64_t> last = std::nullopt);
  // A total time-out for this request in place of the client's.
  ClientRequest& timeout(std::chrono::milliseconds total);
  // Raised by another thread to abandon the request: send() stops within
  // about a second with a TransportError of kind Other, "the request was
  // stopped".
  ClientRequest& stop(std::shared_ptr<const std::atomic<bool>> flag);

  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }
  const Headers& headers() const { return headers_; }
  const std::optional<std::string>& body_bytes() const { return body_; }
  const std::vector<FormPart>& form() const { return form_; }
  const std::optional<std::string>& range_spec() const { return range_; }
  const std::optional<std::chrono::milliseconds>& total_timeout() const { return timeout_; }
  const std::shared_ptr<const std::atomic<bool>>& stop_flag() const { return stop_; }

 private:
  std::string method_;
  std::string url_;
  Headers headers_;  // names lower-cased
  std::optional<std::string> body_;
  std::vector<FormPart> form_;
  std::optional<std::string> range_;  // "first-" or "first-last"
  std::optional<std::chrono::milliseconds> timeout_;
  std::shared_ptr<const std::atomic<bool>> stop_;
};

struct ClientResponse {
  int status = 0;
  std::string reason;  // the status line's phrase, "" when it has none (HTTP/2)
  Headers headers;     // of the final answer, names lower-cased, in arrival order
  std::string body;    // empty for a download's 2xx answer
  std::string url;     // where the answer came from, after redirects
  bool success() const { return status >= 200 && status < 300; }
  // The first header of that name (any case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

struct DownloadOptions {
  // When the file already holds N bytes, ask for bytes N.. and append them
  // if the server answers 206 from byte N; a 200 answer rewrites the file.
  bool resume = false;
  // Called as body bytes arrive: bytes in the file so far and the full size
  // when the server said it.
  std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)> progress;
  // Called about once a second while the transfer runs, also while no byte
  // arrives; an exception thrown by it (or by `progress`) aborts the
  // transfer and is thrown by download().
  std::function<void()> check;
  // Called with each run of body bytes as it goes into the file, before
  // `progress` (a digest can be taken while streaming).
  std::function<void(std::string_view)> data;
  // The most bytes the file may end up holding (kept bytes of a resumed
  // file included); a longer body, or a 2xx answer that is not resumed and
  // declares a longer Content-Length, stops the transfer with a
  // TransportError of kind Receive naming the limit (over_limit() true),
  // the latter before any body byte is written. 0 sets no limit.
  std::uint64_t max_bytes = 0;
  // Raised by another thread to abandon the transfer: it stops within about
  // a second (at the next progress or body callback) with a TransportError
  // of kind Other, "the download was stopped".
  std::shared_ptr<const std::atomic<bool>> stop;
};

struct Download {
  ClientResponse response;
  std::uint64_t resumed_from = 0;  // bytes kept from before (0 when rewritten)
  std::uint64_t written = 0;       // bytes written by this request
};

class Client;

// An answer whose body is read piece by piece (Client::open). Destroying it
// abandons the transfer at once. Bodies are never decompressed, so open()
// asks for them as they are (`accept-encoding: identity`) unless the
// request or the client's defaults name an accept-encoding of their own.
class ClientStream {
 public:
  ClientStream(ClientStream&&) noexcept;
  ClientStream& operator=(ClientStream&&) noexcept;
  ~ClientStream();

  // The final answer's status and headers (`body` empty) and its URL.
  const ClientResponse& head() const;
  // The exact body length when a content-length announced it and no
  // transfer-encoding framed the body (which then overrides it).
  std::optional<std::uint64_t> announced_length() const;
  // The answer's content-coding ("gzip", "br", "gzip, br", as the peer
  // named it) when it has one; none when the body comes as it is (no
  // content-encoding header, or "identity"). The body is never decoded.
  std::optional<std::string> content_coding() const;
  // The next piece of the body, as it arrived; none at its end. Waits at most
  // `idle` for bytes (only the wait counts, not the caller's time between
  // calls): longer is a TransportError of kind Timeout. A broken body throws
  // the transport's error; `stop` (checked about once a second, and at each
  // piece) ends the wait with kind Other, "the request was stopped".
  std::optional<std::string> next_piece(std::chrono::milliseconds idle, const std::stop_token& stop = {});

  struct Impl;

 private:
  friend class Client;
  explicit ClientStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class ClientBuilder {
 public:
  ClientBuilder();
  // Sets a header sent with every request, replacing one of the same name.
  ClientBuilder& default_header(std::string name, std::string value);
  ClientBuilder& user_agent(std::string value) { return default_header("user-agent", std::move(value)); }
  // Time to establish the connection (TLS included).
  ClientBuilder& connect_timeout(std::chrono::milliseconds t);
  // Longest stretch without any byte moving either way; checked at least
  // once a second.
  ClientBuilder& read_timeout(std::chrono::milliseconds t);
  // Whole request, from start to the last body byte.
  ClientBuilder& timeout(std::chrono::milliseconds t);
  // Follow at most `max` redirects (a further one is a TransportError of
  // kind Redirect), or none: then a 3xx answer is returned as it is. The
  // default follows up to 10.
  ClientBuilder& follow_redirects(int max = 10);
  ClientBuilder& no_redirects() { return follow_redirects(0); }
  // Speaks https only, to the first address and after every redirect; any
  // other scheme is a TransportError of kind Other.
  ClientBuilder& https_only();
  // Trusts the certificates of this PEM file in place of the system's.
  ClientBuilder& trusted_certificates(std::filesystem::path pem);
  // The most body bytes send() keeps in memory; a longer body, or a final
  // answer whose Content-Length is longer, stops the transfer with a
  // TransportError of kind Receive naming the limit (the answer's status
  // kept, over_limit() true) before more of it is read. 0, the default,
  // sets no limit. Download targets are not limited by it.
  ClientBuilder& max_body_bytes(std::size_t max);
  Client build() const;

  const Headers& headers() const { return headers_; }

 private:
  friend class Client;
  Headers headers_;
  std::optional<std::chrono::milliseconds> connect_timeout_, read_timeout_, timeout_;
  int max_redirects_ = 10;
  std::size_t max_body_bytes_ = 0;
  bool https_only_ = false;
  std::optional<std::filesystem::path> trusted_certificates_;
};

class Client {
 public:
  // A client with no defaults at all (no user agent, no time-outs).
  Client();
  // Sends the request and reads the whole answer into memory. A peer that
  // answers while the request's body is still being sent (a 413 before it
  // read the body) and then breaks off the send has answered: that answer
  // is returned, not the send's failure. A header value
  // (default or the request's) holding CR, LF or NUL is refused before
  // anything is sent: TransportError of kind Other naming the header only,
  // never its value, which may be a credential.
  ClientResponse send(const ClientRequest& request) const;
  // Sends the request and streams a 2xx answer's body into `file` (created
  // when missing, see DownloadOptions for resuming). Any other answer is
  // returned with its body (at most 1 MiB kept) and the file untouched. A
  // failure while writing the file throws that file error.
  Download download(const ClientRequest& request, const std::filesystem::path& file,
                    const DownloadOptions& options = {}) const;
  // Sends the request and returns once the final answer's head has arrived
  // (any status), leaving its body unread. Failures before that head throw
  // as send() does; the request's stop flag ends the wait for the head.
  ClientStream open(const ClientRequest& request) const;

  struct Impl;

 private:
  friend class ClientBuilder;
  explicit Client(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

}  // namespace quillfen::http
