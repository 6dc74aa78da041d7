#include "platform/http_server.h"

#include <httplib.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/ascii.h"
#include "platform/http_transport.h"
#include "platform/log.h"
#include "platform/os.h"

namespace quillfen::http {

namespace {

constexpr std::string_view kTarget = "quillfen::http";

// What answer_from_head's dispatch answers when it reaches a handler (no
// handler runs then).
constexpr int kReachedHandler = 0;

// An in-memory answer body larger than this goes out from the connection's
// own thread, as a file's part would: a socket takes this much at once
// (its send buffer and the peer's window), so the request's thread never
// waits on a slow reader for a smaller one.
constexpr std::size_t kHandedOverBody = 64 * 1024;

// `bytes` in a file of memory, for the connection's thread to send; none
// when one cannot be made (the body then goes out the usual way).
std::shared_ptr<FileBody> memory_file(const std::string& bytes) {
  const int fd = ::memfd_create("quillfen-answer", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  std::shared_ptr<FileBody> file;
  try {
    file = std::make_shared<FileBody>(fd, 0, bytes.size());
  } catch (...) {
    ::close(fd);
    throw;
  }
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    done += static_cast<std::size_t>(n);
  }
  return file;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%xx" becomes its byte; a "%" not followed by two hex digits stays as it
// is. With `plus_is_space` (query strings), "+" is a blank.
std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.empty() || path.front() != '/') return parts;
  path.remove_prefix(1);
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(path.substr(start));
      break;
    }
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// One parameter of a media type: token "=" (token | quoted-string).
bool valid_parameter(std::string_view p) {
  auto eq = p.find('=');
  if (eq == std::string_view::npos) return false;
  auto name = p.substr(0, eq);
  auto value = p.substr(eq + 1);
  if (!ascii::is_token(name)) return false;
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    for (std::size_t i = 1; i + 1 < value.size(); ++i) {
      if (value[i] == '\\') {
        ++i;
        if (i + 1 >= value.size()) return false;
      } else if (value[i] == '"') {
        return false;
      }
    }
    return true;
  }
  return ascii::is_token(value);
}

std::string allow_header(const std::vector<Method>& methods) {
  static constexpr Method kOrder[] = {Method::Get, Method::Head, Method::Post, Method::Put,
                                      Method::Patch, Method::Delete, Method::Options};
  std::string out;
  for (Method m : kOrder) {
    bool present = std::find(methods.begin(), methods.end(), m == Method::Head ? Method::Get : m) != methods.end();
    if (!present) continue;
    if (!out.empty()) out += ',';
    out += method_name(m);
  }
  return out;
}

}  // namespace

std::string_view method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Head: return "HEAD";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
    case Method::Options: return "OPTIONS";
  }
  return "GET";
}

// ---------------------------------------------------------------- Refusal

Refusal::Refusal(int status, std::string text) : Error(text), status_(status), text_(std::move(text)) {}
Refusal::Refusal(int status, std::string text, std::string log_text)
    : Error(std::move(log_text)), status_(status), text_(std::move(text)) {}

// ---------------------------------------------------------------- Response

void Response::set_header(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return ascii::iequals(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii::iequals(k, name)) return v;
  return std::nullopt;
}

Response text(int status, std::string body) {
  Response r;
  r.status = status;
  r.content_type = kTextPlain;
  r.body = std::move(body);
  return r;
}

Response empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response json_text(std::string body, int status) {
  Response r;
  r.status = status;
  r.content_type = kApplicationJson;
  r.body = std::move(body);
  return r;
}

Response json(const nlohmann::json& value, int status) { return json_text(quillfen::json::dump(value), status); }

bool park_request(const Request& req, std::shared_ptr<Parked> parked) {
  return req.answer() && req.answer()->park_request(std::move(parked));
}

std::shared_ptr<Parked> parked_request(const Request& req) {
  return req.answer() ? req.answer()->resumed : nullptr;
}

void limit_body(const Request& req, std::size_t limit) {
  if (auto* answer = req.answer()) answer->limit_body(limit);
}

void note_token(const Request& req, bool shown) {
  if (auto* answer = req.answer()) answer->note_token(shown);
}

FileBody::~FileBody() {
  if (fd >= 0) ::close(fd);
}

bool read_body(const Response& res, BodySink& sink) {
  if (!res.chunked && !res.sized) return res.body.empty() || sink.write(res.body);
  std::uint64_t offset = 0;
  bool refused = false;
  BodySink counted{[&](std::string_view piece) {
                     if (!sink.write(piece)) {
                       refused = true;
                       return false;
                     }
                     offset += piece.size();
                     return true;
                   },
                   sink.stop};
  if (res.chunked) {
    res.chunked(counted);
    return !counted.failed && !refused && !sink.stop.stop_requested();
  }
  while (offset < res.sized_length) {
    if (sink.stop.stop_requested()) return false;
    const std::uint64_t before = offset;
    if (!res.sized(offset, res.sized_length - offset, counted) || refused || offset == before) return false;
  }
  return true;
}

// ---------------------------------------------------------------- Request

Request::Request(Method method, std::string target, std::vector<Header> headers, std::string body)
    : method_(method), headers_(std::move(headers)), body_(std::move(body)) {
  // An absolute-form target ("http://host/path") is reduced to its path.
  if (!target.empty() && target.front() != '/') {
    auto scheme = target.find("://");
    if (scheme != std::string::npos) {
      auto slash = target.find('/', scheme + 3);
      target = slash == std::string::npos ? "/" : target.substr(slash);
    }
  }
  auto q = target.find('?');
  if (q == std::string::npos) {
    path_ = std::move(target);
  } else {
    path_ = target.substr(0, q);
    raw_query_ = target.substr(q + 1);
  }
}

std::vector<Request::Header> Request::query() const {
  std::vector<Header> out;
  std::string_view rest = raw_query_;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos)
      out.emplace_back(percent_decode(piece, true), std::string());
    else
      out.emplace_back(percent_decode(piece.substr(0, eq), true), percent_decode(piece.substr(eq + 1), true));
  }
  return out;
}

const std::string& Request::capture(std::string_view name) const {
  for (const auto& [k, v] : captures_)
    if (k == name) return v;
  throw std::out_of_range(fmt::format("the route has no capture `{}`", name));
}

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers_)
    if (ascii::iequals(k, name)) return v;
  return std::nullopt;
}

std::vector<std::string> Request::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers_)
    if (ascii::iequals(k, name)) out.push_back(v);
  return out;
}

void Request::set_remote(std::string addr, int port) {
  remote_addr_ = std::move(addr);
  remote_port_ = port;
}

void Request::set_body_reader(BodyReader reader, std::optional<std::uint64_t> declared_length) {
  reader_ = std::move(reader);
  declared_length_ = declared_length;
  body_.clear();
}

const std::string& Request::body(std::optional<std::size_t> limit_arg) {
  if (body_state_ == BodyState::Read) return body_;
  if (body_state_ == BodyState::Failed) throw *body_error_;
  const std::size_t limit = limit_arg.value_or(default_body_limit_);
  auto fail = [&](int status, const std::string& cause) -> const std::string& {
    body_state_ = BodyState::Failed;
    body_.clear();
    body_error_.emplace(status, std::string(kBodyRefusalPrefix) + cause);
    throw *body_error_;
  };
  if (!reader_) {
    if (body_.size() > limit) return fail(413, "length limit exceeded");
    body_state_ = BodyState::Read;
    return body_;
  }
  if (declared_length_ && *declared_length_ > limit) {
    body_complete_ = false;  // nothing of it was read
    return fail(413, "length limit exceeded");
  }
  bool over = false;
  std::string collected;
  // A length given is the body's size: room made for it once is never
  // doubled on the way.
  if (declared_length_) collected.reserve(static_cast<std::size_t>(*declared_length_));
  bool ok = reader_([&](const char* data, std::size_t n) {
    if (collected.size() + n > limit) {
      over = true;
      return false;
    }
    collected.append(data, n);
    return true;
  });
  if (over) {
    body_complete_ = false;
    return fail(413, "length limit exceeded");
  }
  if (!ok) {
    body_complete_ = false;
    return fail(400, "error reading a body from connection");
  }
  body_ = std::move(collected);
  body_state_ = BodyState::Read;
  return body_;
}

bool Request::finish_body() {
  if (body_state_ != BodyState::Unread) return body_complete_;
  if (!reader_) return true;
  if (declared_length_ && *declared_length_ > default_body_limit_) return false;
  std::size_t seen = 0;
  bool over = false;
  bool ok = reader_([&](const char*, std::size_t n) {
    seen += n;
    if (seen > default_body_limit_) {
      over = true;
      return false;
    }
    return true;
  });
  body_state_ = BodyState::Read;
  body_complete_ = ok && !over;
  return body_complete_;
}

// ---------------------------------------------------------------- content type

bool is_json_content_type(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7F))) return false;
  }
  auto semi = value.find(';');
  auto essence = ascii::trim_ows(value.substr(0, semi));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  auto type = essence.substr(0, slash);
  auto subtype = essence.substr(slash + 1);
  if (!ascii::is_token(type) || !ascii::is_token(subtype)) return false;
  if (semi != std::string_view::npos) {
    auto rest = value.substr(semi + 1);
    while (true) {
      auto next = rest.find(';');
      auto param = ascii::trim_ows(rest.substr(0, next));
      // A trailing ";" with nothing after it is tolerated; an empty
      // parameter between two ";" is not.
      if (param.empty()) {
        if (next != std::string_view::npos) return false;
      } else if (!valid_parameter(param)) {
        return false;
      }
      if (next == std::string_view::npos) break;
      rest = rest.substr(next + 1);
    }
  }
  if (!ascii::iequals(type, "application")) return false;
  if (ascii::iequals(subtype, "json")) return true;
  return subtype.size() > 5 && ascii::iequals(subtype.substr(subtype.size() - 5), "+json");
}

void require_json_content_type(const Request& req) {
  auto ct = req.header("Content-Type");
  if (!ct || !is_json_content_type(*ct))
    throw Refusal(415, "Expected request with `Content-Type: application/json`");
}

Refusal body_read_refusal(const json::ReadError& e, bool carries_secret) {
  // A syntax fault is the parser's message and position alone: a member path
  // says nothing about text that is not JSON.
  if (!e.is_data())
    return Refusal(400, fmt::format("Failed to parse the request body as JSON: {} at line {} column {}", e.message(),
                                    e.line(), e.column()));
  static const std::string kPrefix = "Failed to deserialize the JSON body into the target type: ";
  std::string text = kPrefix + e.what();
  if (!carries_secret) return Refusal(422, std::move(text));
  std::string withheld = kPrefix;
  if (!e.path().empty()) withheld += e.path() + ": ";
  withheld += "(reader message withheld: the body carries a secret)";
  if (e.line() > 0) withheld += fmt::format(" at line {} column {}", e.line(), e.column());
  return Refusal(422, std::move(text), std::move(withheld));
}

// ---------------------------------------------------------------- Router

Router::Router()
    : fallback_([](Request&) { return empty(404); }),
      on_error_([](Request& req, const std::exception& e) {
        log::write(log::Level::Warn, kTarget, "request failed",
                   {{"method", req.method_text()}, {"path", req.path()}, {"err", e.what()}});
        return empty(500);
      }) {}

std::vector<Router::Segment> Router::parse_pattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/')
    throw std::logic_error(fmt::format("route pattern `{}` must start with /", pattern));
  std::vector<Segment> out;
  auto parts = split_path(pattern);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto p = parts[i];
    if (!p.empty() && p.front() == ':') {
      if (p.size() == 1) throw std::logic_error(fmt::format("route pattern `{}` has an unnamed capture", pattern));
      out.push_back({Segment::Capture, std::string(p.substr(1))});
    } else if (!p.empty() && p.front() == '*') {
      if (p.size() == 1 || i + 1 != parts.size())
        throw std::logic_error(fmt::format("route pattern `{}`: a rest capture must be named and last", pattern));
      out.push_back({Segment::Rest, std::string(p.substr(1))});
    } else {
      out.push_back({Segment::Literal, std::string(p)});
    }
  }
  return out;
}

Router& Router::route(Method method, std::string_view pattern, Handler handler, std::vector<Layer> layers) {
  if (method == Method::Head) throw std::logic_error("HEAD is answered by the GET route");
  auto it = std::find_if(patterns_.begin(), patterns_.end(), [&](const Pattern& p) { return p.text == pattern; });
  if (it == patterns_.end()) {
    patterns_.push_back({std::string(pattern), parse_pattern(pattern), {}});
    it = std::prev(patterns_.end());
  }
  for (const auto& e : it->endpoints)
    if (e.method == method)
      throw std::logic_error(fmt::format("{} {} is routed twice", method_name(method), pattern));
  it->endpoints.push_back({method, std::move(handler), std::move(layers)});
  return *this;
}

Router& Router::get(std::string_view p, Handler h, std::vector<Layer> l) { return route(Method::Get, p, std::move(h), std::move(l)); }
Router& Router::post(std::string_view p, Handler h, std::vector<Layer> l) { return route(Method::Post, p, std::move(h), std::move(l)); }
Router& Router::put(std::string_view p, Handler h, std::vector<Layer> l) { return route(Method::Put, p, std::move(h), std::move(l)); }
Router& Router::patch(std::string_view p, Handler h, std::vector<Layer> l) { return route(Method::Patch, p, std::move(h), std::move(l)); }
Router& Router::del(std::string_view p, Handler h, std::vector<Layer> l) { return route(Method::Delete, p, std::move(h), std::move(l)); }
Router& Router::options(std::string_view p, Handler h, std::vector<Layer> l) { return route(Method::Options, p, std::move(h), std::move(l)); }

Router& Router::route_layer(Layer layer) {
  for (auto& p : patterns_)
    for (auto& e : p.endpoints) e.layers.insert(e.layers.begin(), layer);
  return *this;
}

Router& Router::merge(Router other) {
  for (auto& op : other.patterns_)
    for (auto& e : op.endpoints) route(e.method, op.text, std::move(e.handler), std::move(e.layers));
  return *this;
}

Router& Router::layer(Layer layer) {
  layers_.push_back(std::move(layer));
  return *this;
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  own_fallback_ = true;
  return *this;
}

Router& Router::on_error(ErrorHandler handler) {
  on_error_ = std::move(handler);
  return *this;
}

Router& Router::tell_credential(CredentialCheck check) {
  credential_ = std::move(check);
  return *this;
}

Router& Router::tell_strangers_apart(bool apart) {
  strangers_apart_ = apart;
  return *this;
}

bool Router::match(const Pattern& p, const std::vector<std::string_view>& parts, std::vector<Request::Header>& caps) {
  caps.clear();
  const auto& segs = p.segments;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const auto& s = segs[i];
    if (s.kind == Segment::Rest) {
      if (i >= parts.size()) return false;
      std::string rest;
      for (std::size_t k = i; k < parts.size(); ++k) {
        if (k > i) rest += '/';
        rest += parts[k];
      }
      if (rest.empty()) return false;
      caps.emplace_back(s.text, std::move(rest));
      return true;
    }
    if (i >= parts.size()) return false;
    if (s.kind == Segment::Literal) {
      if (parts[i] != s.text) return false;
    } else {
      if (parts[i].empty()) return false;
      caps.emplace_back(s.text, std::string(parts[i]));
    }
  }
  return segs.size() == parts.size();
}

Response Router::guarded(const std::function<Response(Request&)>& f, Request& req) const {
  try {
    return f(req);
  } catch (const Refusal& r) {
    log::write(log::Level::Debug, kTarget, "request refused",
               {{"method", req.method_text()}, {"path", req.path()}, {"status", r.status()}, {"reason", r.what()}});
    return text(r.status(), r.answer_text());
  } catch (const std::exception& e) {
    try {
      return on_error_(req, e);
    } catch (...) {
      return empty(500);
    }
  } catch (...) {
    return empty(500);
  }
}

Response Router::run_endpoint(const Endpoint& e, Request& req) const {
  // Build the chain from the handler outwards; each link turns exceptions
  // into answers so a layer always gets one back.
  std::function<Response(Request&)> inner = [&](Request& r) {
    if (r.dispatch_.from_head) return empty(kReachedHandler);
    if (r.dispatch_.in_place) return *r.dispatch_.in_place;
    return guarded(e.handler, r);
  };
  for (auto it = e.layers.rbegin(); it != e.layers.rend(); ++it) {
    const Layer& layer = *it;
    inner = [this, &layer, next = std::move(inner)](Request& r) {
      return guarded([&](Request& rr) { return layer(rr, next); }, r);
    };
  }
  return inner(req);
}

Response Router::dispatch(Request& req) const {
  auto parts = split_path(req.path());
  const Pattern* best = nullptr;
  std::vector<Request::Header> caps, best_caps;
  for (const auto& p : patterns_) {
    if (!match(p, parts, caps)) continue;
    if (best) {
      // The more literal pattern wins, segment by segment.
      bool better = false;
      std::size_t n = std::min(p.segments.size(), best->segments.size());
      for (std::size_t i = 0; i < n; ++i) {
        if (p.segments[i].kind != best->segments[i].kind) {
          better = p.segments[i].kind < best->segments[i].kind;
          break;
        }
      }
      if (!better) continue;
    }
    best = &p;
    best_caps = caps;
  }
  if (!best) {
    if (req.dispatch_.from_head && own_fallback_) return empty(kReachedHandler);
    if (req.dispatch_.in_place && own_fallback_) return *req.dispatch_.in_place;
    return guarded(fallback_, req);
  }

  const Method wanted = req.method() == Method::Head ? Method::Get : req.method();
  const Endpoint* endpoint = nullptr;
  std::vector<Method> methods;
  for (const auto& e : best->endpoints) {
    methods.push_back(e.method);
    if (e.method == wanted) endpoint = &e;
  }
  if (!endpoint) {
    Response r = empty(405);
    r.set_header("Allow", allow_header(methods));
    return r;
  }
  req.captures_.clear();
  for (auto& [name, raw] : best_caps) {
    std::string decoded = percent_decode(raw, false);
    if (!os::is_valid_utf8(decoded)) {
      return text(400, fmt::format("Invalid URL: the path parameter `{}` is not valid UTF-8 once percent-decoded", name));
    }
    req.captures_.emplace_back(name, std::move(decoded));
  }
  return run_endpoint(*endpoint, req);
}

Response Router::handle(Request& req) const {
  std::function<Response(Request&)> inner = [this](Request& r) { return guarded([this](Request& rr) { return dispatch(rr); }, r); };
  for (const Layer& layer : layers_) {
    inner = [this, &layer, next = std::move(inner)](Request& r) {
      return guarded([&](Request& rr) { return layer(rr, next); }, r);
    };
  }
  return inner(req);
}

namespace {
// The request's dispatch mode for one call, put back however it ends.
class DispatchScope {
 public:
  template <class Set>
  DispatchScope(Request::Dispatch& d, Set set) : d_(d), before_(d) {
    set(d_);
  }
  ~DispatchScope() { d_ = before_; }
  DispatchScope(const DispatchScope&) = delete;
  DispatchScope& operator=(const DispatchScope&) = delete;

 private:
  Request::Dispatch& d_;
  Request::Dispatch before_;
};
}  // namespace

std::optional<Response> Router::answer_from_head(Request& req) const {
  Response res;
  {
    DispatchScope scope(req.dispatch_, [](Request::Dispatch& d) { d.from_head = true; });
    res = handle(req);
  }
  if (res.status == kReachedHandler) return std::nullopt;
  return res;
}

Response Router::answer_in_place_of_handler(Request& req, const Response& answer) const {
  DispatchScope scope(req.dispatch_, [&](Request::Dispatch& d) { d.in_place = &answer; });
  return handle(req);
}

// ---------------------------------------------------------------- Server

struct Server::Impl {
  Router router;
  ServerOptions options;
  transport::Transport server;
  std::stop_source stop_source;
  std::thread thread;
  int port = 0;
  bool bound = false;
  std::string bound_host;
  socket_t last_socket = INVALID_SOCKET;  // the socket the library made last
  std::atomic<bool> ended{false};

  void serve_request(const httplib::Request& hreq, httplib::Response& hres, const httplib::ContentReader* reader);
};

namespace {

std::optional<Method> parse_method(const std::string& m) {
  if (m == "GET") return Method::Get;
  if (m == "HEAD") return Method::Head;
  if (m == "POST") return Method::Post;
  if (m == "PUT") return Method::Put;
  if (m == "PATCH") return Method::Patch;
  if (m == "DELETE") return Method::Delete;
  if (m == "OPTIONS") return Method::Options;
  return std::nullopt;
}

// Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT, which
// would let a second daemon bind a port that is in use.
void reuse_addr_only(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

struct HostPort {
  std::string host;
  std::string port;
};

// The authority of an absolute-form target ("http://host:port/path").
std::optional<std::string_view> absolute_form_authority(std::string_view target) {
  if (target.empty() || target.front() == '/') return std::nullopt;
  const auto scheme = target.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  const std::string_view rest = target.substr(scheme + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

std::optional<HostPort> split_host_port(const std::string& address) {
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') return std::nullopt;
    return HostPort{address.substr(1, close - 1), address.substr(close + 2)};
  }
  auto colon = address.rfind(':');
  if (colon == std::string::npos || address.find(':') != colon) return std::nullopt;
  return HostPort{address.substr(0, colon), address.substr(colon + 1)};
}

}  // namespace

void Server::Impl::serve_request(const httplib::Request& hreq, httplib::Response& hres,
                                 const httplib::ContentReader* reader) {
  // The answer's own state, when the request came on one of our
  // connections (always, but for a library that calls us otherwise).
  transport::Answer* answer = transport::Transport::answering();
  auto method = parse_method(hreq.method).value_or(Method::Get);
  std::vector<Request::Header> headers(hreq.headers.begin(), hreq.headers.end());
  if (answer && answer->long_lines)
    for (const auto& field : *answer->long_lines) headers.push_back(field);
  // An absolute-form target names the host the request is for, whatever
  // Host says (two Host lines stay, for the router to refuse).
  if (auto authority = absolute_form_authority(hreq.target)) {
    const auto is_host = [](const Request::Header& h) { return ascii::iequals(h.first, "host"); };
    if (std::count_if(headers.begin(), headers.end(), is_host) <= 1) {
      std::erase_if(headers, is_host);
      headers.emplace_back("Host", std::string(*authority));
    }
  }
  Request req(method, hreq.target, std::move(headers));
  req.set_remote(hreq.remote_addr, hreq.remote_port);
  req.set_answer(answer);
  req.set_default_body_limit(options.body_limit);
  req.set_stop_token(stop_source.get_token());
  if (reader) {
    std::optional<std::uint64_t> declared;
    if (hreq.has_header("Content-Length")) {
      try {
        declared = std::stoull(hreq.get_header_value("Content-Length"));
      } catch (const std::exception&) {
        declared = std::numeric_limits<std::uint64_t>::max();
      }
    }
    req.set_body_reader(
        [reader](const std::function<bool(const char*, std::size_t)>& receive) {
          return (*reader)([&](const char* data, std::size_t n) { return receive(data, n); });
        },
        declared);
  } else {
    req.set_body_reader({}, std::nullopt);
  }

  // A request whose body has not all come is first answered from its head:
  // a refusal goes out at once, without the body; a request that reaches
  // its handler has its body gathered first, off this thread, and comes
  // back whole. Methods that take no body (GET, HEAD, OPTIONS) are answered
  // at once either way. The connection of an answer made without the whole
  // body closes.
  const bool pending = answer && answer->body_pending;
  std::optional<Response> refusal;
  if (const auto* refused = answer ? answer->refusal : nullptr) {
    // The body was refused as it came (cut short, late, malformed, over
    // its bound): the answer is the one a handler reading it would have
    // had, through every layer but without the handler.
    Response in_place = text(refused->status, std::string(kBodyRefusalPrefix) + refused->cause);
    if (refused->retry_after > 0) in_place.set_header("Retry-After", std::to_string(refused->retry_after));
    refusal = router.answer_in_place_of_handler(req, in_place);
  } else if (pending && reader) {
    refusal = router.answer_from_head(req);
    if (!refusal && answer->gather_body_first()) return;
  }
  Response res = refusal ? std::move(*refusal) : router.handle(req);
  const bool reusable = !pending && req.finish_body();

  hres.status = res.status;
  // The library would slice any body by the request's Range, and does it
  // wrongly ("bytes=1000-" of 1,000 bytes gave "206 bytes 1000-999/1000"):
  // ranges are the routes' business. Its request is a local of the
  // connection loop handed to us as const; clearing the parsed ranges is
  // the only switch it offers.
  const_cast<httplib::Request&>(hreq).ranges.clear();
  // The library compresses answers itself when the request accepts an
  // encoding, and a Content-Encoding we set only adds a second header; our
  // router decides on compression for every answer, so the library must
  // not see the client's Accept-Encoding (Request kept its own copy).
  const_cast<httplib::Request&>(hreq).headers.erase("Accept-Encoding");
  for (auto& [k, v] : res.headers) hres.headers.emplace(k, v);
  if (!reusable) {
    hres.set_header("Connection", "close");
    if (answer) answer->close_after_this_answer();
  }
  auto stop = stop_source.get_token();
  if (hreq.method == "HEAD" && (res.chunked || res.sized)) {
    // The library never asks a HEAD answer for its body but keeps it until
    // the connection ends; what the body holds (a stream's other end) must
    // go now. A stand-in keeps the head as the body would make it.
    const bool sized = static_cast<bool>(res.sized);
    res.chunked = nullptr;
    res.sized = nullptr;
    res.file.reset();
    const std::string type = res.content_type.empty() ? std::string("application/octet-stream") : res.content_type;
    if (sized) {
      hres.set_content_provider(res.sized_length, type, [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    } else {
      hres.set_chunked_content_provider(type, [](std::size_t, httplib::DataSink&) { return false; });
    }
    return;
  }
  // A large in-memory body is sent like a file's part, so that a slow or
  // pausing reader holds no request thread. Not a refusal's (sent only as
  // far as the socket takes it at once), one made to be dropped, nor one
  // whose connection closes with unread bytes of its request (let out
  // before the close the usual way).
  if (hreq.method != "HEAD" && !res.chunked && !res.sized && !res.content_type.empty() &&
      res.body.size() > kHandedOverBody && answer &&
      reusable && !answer->refusal && !answer->park) {
    if (auto file = memory_file(res.body)) {
      res.sized_length = res.body.size();
      // Read only if the body could not be handed over after all.
      res.sized = [file](std::uint64_t offset, std::uint64_t length, BodySink& sink) {
        std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(length, kHandedOverBody)), '\0');
        const ssize_t n = ::pread(file->fd, piece.data(), piece.size(), static_cast<off_t>(offset));
        if (n <= 0) return false;
        piece.resize(static_cast<std::size_t>(n));
        return sink.write(piece);
      };
      res.file = std::move(file);
      std::string().swap(res.body);
    }
  }
  if (res.chunked) {
    auto fn = std::move(res.chunked);
    std::shared_ptr<const FileBody> file;
    if (res.file && res.file->chunked && res.file->written && res.file->finished) file = std::move(res.file);
    hres.set_chunked_content_provider(
        res.content_type.empty() ? std::string("application/octet-stream") : res.content_type,
        [fn = std::move(fn), stop, answer, file](std::size_t offset, httplib::DataSink& sink) {
          // (The library compresses nothing: it never sees Accept-Encoding.)
          if (file && offset == 0 && answer && answer->send_file_after_head(file)) {
            // The connection's own thread sends the chunks from the file;
            // the framing the library writes from here is dropped.
            sink.done();
            return true;
          }
          BodySink out{[&sink](std::string_view s) { return sink.is_writable() && sink.write(s.data(), s.size()); },
                       stop};
          out.peer_open = [&sink, answer] { return sink.is_writable() && (!answer || answer->peer_sending()); };
          fn(out);
          // A body that failed must not end with the last chunk: the
          // client has to see the answer cut, not complete.
          if (out.failed) return false;
          sink.done();
          return true;
        });
  } else if (res.file && res.file->length == res.sized_length) {
    // The connection's own thread sends the file; this one only writes the
    // head. Elsewhere (no connection of ours) the body is read as usual.
    auto file = std::move(res.file);
    auto fn = std::move(res.sized);
    hres.set_content_provider(
        res.sized_length, res.content_type.empty() ? std::string("application/octet-stream") : res.content_type,
        [file = std::move(file), fn = std::move(fn), stop, answer](std::size_t offset, std::size_t length,
                                                                  httplib::DataSink& sink) {
          if (offset == 0 && answer && answer->send_file_after_head(file)) {
            // The connection drops these bytes unsent (the file goes in
            // their place), but the sink is still given bytes it may read.
            static const std::string kHandedOver(64 * 1024, '\0');
            for (std::size_t done = 0; done < length;) {
              const std::size_t n = std::min(length - done, kHandedOver.size());
              if (!sink.write(kHandedOver.data(), n)) return false;
              done += n;
            }
            return true;
          }
          BodySink out{[&sink](std::string_view s) { return sink.is_writable() && sink.write(s.data(), s.size()); },
                       stop};
          return fn(offset, length, out);
        });
  } else if (res.sized) {
    auto fn = std::move(res.sized);
    hres.set_content_provider(
        res.sized_length, res.content_type.empty() ? std::string("application/octet-stream") : res.content_type,
        [fn = std::move(fn), stop](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          BodySink out{[&sink](std::string_view s) { return sink.is_writable() && sink.write(s.data(), s.size()); },
                       stop};
          return fn(offset, length, out);
        });
  } else if (!res.content_type.empty()) {
    hres.set_content(std::move(res.body), res.content_type.c_str());
  } else {
    hres.body = std::move(res.body);
  }
}

Server::Server(Router router, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->server.set_strangers_apart(router.strangers_apart());
  impl_->router = std::move(router);
  impl_->options = options;
  auto& s = impl_->server;
  Impl* impl = impl_.get();
  s.set_credential_check([impl](const std::vector<transport::HeaderField>& fields) {
    const auto& check = impl->router.credential();
    if (!check) return false;
    const Request req(Method::Get, "/", std::vector<Request::Header>(fields.begin(), fields.end()));
    return check(req);
  });
  s.set_socket_options([impl](socket_t sock) {
    reuse_addr_only(sock);
    // A connection is accepted once its first bytes have come (or after a
    // second without them), so that the one look the server may give a
    // new connection over its bounds sees its head, and a refusal is
    // decided where it is accepted.
    int defer = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof(defer));
    impl->last_socket = sock;
  });
  // The library writes an answer's head and body separately; with Nagle on,
  // a keep-alive client's delayed ACK then holds every small answer ~40 ms.
  s.set_tcp_nodelay(true);
  s.set_read_timeout(options.read_timeout.count());
  s.set_write_timeout(options.write_timeout.count());
  s.set_keep_alive_timeout(options.keep_alive_timeout.count());
  if (options.threads > 0) s.set_pool_size(options.threads);
  s.set_pool_idle_end(options.idle_thread_end);
  s.set_head_limits(transport::HeadLimits{.deadline = options.head_timeout,
                                          .max_lines = options.max_header_lines,
                                          .max_bytes = options.max_head_bytes,
                                          .idle = options.keep_alive_timeout,
                                          .long_fields = options.long_header_fields,
                                          .body_deadline = options.body_timeout,
                                          .max_body = options.body_limit,
                                          .send_idle = options.send_idle,
                                          .body_budget = options.body_budget,
                                          .head_budget = options.head_budget});
  if (options.thread_start) s.set_thread_start(options.thread_start);
  // Every path: the regex must match newlines too (a decoded "%0A").
  static const std::string kAny = "[\\s\\S]*";
  auto plain = [impl](const httplib::Request& rq, httplib::Response& rs) { impl->serve_request(rq, rs, nullptr); };
  auto with_body = [impl](const httplib::Request& rq, httplib::Response& rs, const httplib::ContentReader& reader) {
    impl->serve_request(rq, rs, &reader);
  };
  // The library refuses a Range its own parser rejects ("items=0-9") with
  // a bare 416 before any handler runs, and then calls the error handler:
  // such a request is routed there, so that the route decides what the
  // Range means. Every other answer of ours passes through unchanged.
  s.set_error_handler(httplib::Server::HandlerWithResponse([impl](const httplib::Request& rq, httplib::Response& rs) {
    // A request that reached our catch-all carries its (whole-path) match;
    // one the library refused before routing has none.
    if (!rq.matches.empty()) return httplib::Server::HandlerResponse::Unhandled;
    if (rs.status != 416) {
      // What follows a request the library could not read (a bad request
      // line, a line over its limit) is not known to be the next request:
      // reading it as one would let a client smuggle a request past a
      // proxy in front.
      rs.set_header("Connection", "close");
      if (auto* answer = transport::Transport::answering()) answer->close_after_this_answer();
      return httplib::Server::HandlerResponse::Unhandled;
    }
    const bool has_body = rq.has_header("Content-Length") || rq.has_header("Transfer-Encoding");
    rs = httplib::Response();
    impl->serve_request(rq, rs, nullptr);
    if (has_body) {
      // The body was never read: the connection cannot carry another request.
      rs.set_header("Connection", "close");
      if (auto* answer = transport::Transport::answering()) answer->close_after_this_answer();
    }
    return httplib::Server::HandlerResponse::Handled;
  }));
  s.Get(kAny, plain);
  s.Options(kAny, plain);
  s.Post(kAny, with_body);
  s.Put(kAny, with_body);
  s.Patch(kAny, with_body);
  s.Delete(kAny, with_body);
}

Server::~Server() { stop(); }

void Server::bind(const std::string& address) {
  const std::string context = fmt::format("binding {}", address);
  auto hp = split_host_port(address);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const bool port_ok = hp && !hp->port.empty() && hp->port.size() <= 5 &&
                       std::all_of(hp->port.begin(), hp->port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                       std::stoi(hp->port) <= 65535;
  if (!port_ok ||
      ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints, &found) != 0 || !found) {
    if (found) ::freeaddrinfo(found);
    throw Error(std::vector<std::string>{context, "could not resolve to any address"});
  }
  int port = std::stoi(hp->port);
  std::optional<Error> last;  // the last bind failure
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    char host[NI_MAXHOST];
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0) continue;
    int bound_port = 0;
    if (port == 0) {
      bound_port = impl_->server.bind_to_any_port(host);
    } else if (impl_->server.bind_to_port(host, port)) {
      bound_port = port;
    }
    if (bound_port > 0) {
      ::freeaddrinfo(found);
      impl_->port = bound_port;
      impl_->bound = true;
      impl_->bound_host = host;
      // The library listens with a backlog of 5, which makes a burst of
      // connections wait on SYN retries; listening again only raises it.
      if (impl_->last_socket != INVALID_SOCKET) ::listen(impl_->last_socket, SOMAXCONN);
      return;
    }
    // The library reports only failure; bind once more ourselves to learn
    // why.
    int err = EADDRNOTAVAIL;
    int fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd >= 0) {
      reuse_addr_only(fd);
      if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0)
        err = errno;
      else if (::listen(fd, 5) != 0)
        err = errno;
      ::close(fd);
    } else {
      err = errno;
    }
    last = os_error(context, err);
  }
  ::freeaddrinfo(found);
  if (!last) throw Error(std::vector<std::string>{context, "could not resolve to any address"});
  throw *last;
}

int Server::port() const { return impl_->port; }
void Server::set_router(Router router) {
  impl_->server.set_strangers_apart(router.strangers_apart());
  impl_->router = std::move(router);
}

const std::string& Server::bound_host() const { return impl_->bound_host; }

void Server::serve() {
  if (!impl_->bound) throw Error("serving before the listener is bound");
  impl_->server.start_connections();
  impl_->server.listen_after_bind();
  impl_->ended = true;
}

void Server::start() {
  if (!impl_->bound) throw Error("serving before the listener is bound");
  impl_->server.start_connections();
  impl_->thread = std::thread([this] {
    impl_->server.listen_after_bind();
    impl_->ended = true;
  });
  while (!impl_->server.is_running() && !impl_->ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Server::stop(std::chrono::steady_clock::time_point cut_at) {
  impl_->stop_source.request_stop();
  // Connections between requests (idle keep-alives, heads or bodies still
  // arriving) close now; the rest close once their answer is written.
  impl_->server.stop_connections();
  impl_->server.stop();
  if (!impl_->thread.joinable()) return;
  // The serving thread ends once every request in progress has; past
  // `cut_at` their sockets are cut, so that a client that reads its answer
  // slowly, or never, holds the stop no longer.
  while (!impl_->ended && std::chrono::steady_clock::now() < cut_at)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!impl_->ended) impl_->server.cut_connections();
  impl_->thread.join();
}

std::size_t Server::pool_threads() const { return impl_->server.pool_threads(); }

std::stop_token Server::stop_token() const { return impl_->stop_source.get_token(); }

}  // namespace quillfen::http
