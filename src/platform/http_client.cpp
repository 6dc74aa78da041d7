#include "platform/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <deque>
#include <exception>
#include <mutex>

#include <fmt/format.h>


namespace quillfen::http {

namespace fs = std::filesystem;

namespace {

void global_init() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) throw TransportError(TransportKind::Other, curl_easy_strerror(rc));
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void set_header(Headers& headers, std::string name, std::string value) {
  name = lower(name);
  for (auto& [n, v] : headers) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

bool has_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n == name) return true;
  }
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

TransportKind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportKind::Resolve;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
      return TransportKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportKind::Timeout;
    case CURLE_SEND_ERROR:
    case CURLE_UPLOAD_FAILED:
    case CURLE_READ_ERROR:
      return TransportKind::Send;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      return TransportKind::Receive;
    case CURLE_TOO_MANY_REDIRECTS:
      return TransportKind::Redirect;
    default:
      return TransportKind::Other;
  }
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

constexpr size_t kErrorBodyLimit = 1 << 20;

// The download target could not be written; errno says why.
[[noreturn]] void throw_write_error(const fs::path& file) {
  const int err = errno;
  throw os_error(fmt::format("writing {}", file.string()), err);
}

}  // namespace

TransportError::TransportError(TransportKind kind, std::string message, std::optional<int> status, bool over_limit)
    : Error(std::move(message)), kind_(kind), status_(status), over_limit_(over_limit) {}

// ---------------------------------------------------------------------------
// ClientRequest and ClientResponse

ClientRequest::ClientRequest(std::string method, std::string url) : method_(std::move(method)), url_(std::move(url)) {}

ClientRequest& ClientRequest::header(std::string name, std::string value) {
  set_header(headers_, std::move(name), std::move(value));
  return *this;
}

ClientRequest& ClientRequest::bearer(std::string_view token) { return header("authorization", fmt::format("Bearer {}", token)); }

ClientRequest& ClientRequest::body(std::string bytes, std::string content_type) {
  form_.clear();
  body_ = std::move(bytes);
  if (!has_header(headers_, "content-type")) headers_.emplace_back("content-type", std::move(content_type));
  return *this;
}

ClientRequest& ClientRequest::json(std::string text) { return body(std::move(text), "application/json"); }

ClientRequest& ClientRequest::multipart(std::vector<FormPart> parts) {
  body_.reset();
  form_ = std::move(parts);
  return *this;
}

ClientRequest& ClientRequest::range(std::uint64_t first, std::optional<std::uint64_t> last) {
  range_ = last ? fmt::format("{}-{}", first, *last) : fmt::format("{}-", first);
  return *this;
}

ClientRequest& ClientRequest::timeout(std::chrono::milliseconds total) {
  timeout_ = total;
  return *this;
}

ClientRequest& ClientRequest::stop(std::shared_ptr<const std::atomic<bool>> flag) {
  stop_ = std::move(flag);
  return *this;
}

std::optional<std::string> ClientResponse::header(std::string_view name) const {
  const std::string l = lower(name);
  for (const auto& [n, v] : headers) {
    if (n == l) return v;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Client

struct Client::Impl {
  Headers headers;
  std::optional<std::chrono::milliseconds> connect_timeout, read_timeout, timeout;
  int max_redirects = 10;
  std::size_t max_body_bytes = 0;  // 0: no limit
  bool https_only = false;
  std::optional<fs::path> trusted_certificates;
  CURLSH* share = nullptr;
  mutable std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Impl() {
    global_init();
    share = curl_share_init();
    if (!share) throw TransportError(TransportKind::Other, "could not create the HTTP connection cache");
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~Impl() { curl_share_cleanup(share); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->locks[static_cast<size_t>(data)].unlock();
  }
};

namespace {

// The size of each read while downloading to a file.
constexpr long kFileReadBuffer = 256 * 1024;

// Where a 2xx body goes when downloading.
struct FileSink {
  const fs::path* path = nullptr;
  const DownloadOptions* options = nullptr;
  std::uint64_t existing = 0;  // bytes in the file before the request
  bool asked_range = false;
  int fd = -1;
  bool opened = false;
  std::uint64_t kept = 0;
  std::uint64_t written = 0;
  std::optional<std::uint64_t> total;

  ~FileSink() {
    if (fd >= 0) ::close(fd);
  }
};

struct Transfer {
  ClientResponse response;
  FileSink* sink = nullptr;
  std::exception_ptr failure;
  std::optional<std::chrono::milliseconds> read_timeout;
  bool following = false;             // redirects are followed
  std::size_t max_body = 0;           // 0: no limit
  bool over_cap = false;
  std::optional<int> final_status;    // set once a final answer's head ended
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  curl_off_t last_down = 0, last_up = 0;
  bool read_timed_out = false;
  const std::atomic<bool>* request_stop = nullptr;  // the request's own stop flag
  bool stopped = false;        // the download's or the request's stop flag was raised
  bool file_over_cap = false;  // the download passed its max_bytes
};

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  s = trim(s);
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_activity = std::chrono::steady_clock::now();
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer starts (a redirect or a 100 Continue came before).
    t->response.headers.clear();
    t->response.reason.clear();
    t->response.body.clear();
    t->final_status.reset();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      int code = 0;
      std::string_view num = rest.substr(0, sp2);
      num = trim(num);
      std::from_chars(num.data(), num.data() + num.size(), code);
      t->response.status = code;
      if (sp2 != std::string_view::npos) t->response.reason = std::string(trim(rest.substr(sp2 + 1)));
    }
    return size * n;
  }
  if (trim(line).empty()) {
    // The head ended. An interim answer (1xx) or a redirect curl will follow
    // is not the final one: a failure after it is still "no answer".
    const int code = t->response.status;
    const bool interim = code >= 100 && code < 200;
    const bool followed = t->following && code >= 300 && code < 400 && t->response.header("location");
    if (code > 0 && !interim && !followed) {
      t->final_status = code;
      // A declared length over the limit fails before the body is read.
      const auto declared = t->response.header("content-length");
      const auto length = declared ? parse_u64(*declared) : std::nullopt;
      if (length && !t->sink && t->max_body > 0 && *length > t->max_body) {
        t->over_cap = true;
        return 0;
      }
      if (length && t->sink && t->response.success() && !t->sink->asked_range && t->sink->options->max_bytes > 0 &&
          *length > t->sink->options->max_bytes) {
        t->file_over_cap = true;
        return 0;
      }
    }
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return size * n;
}

// Opens the download target for a 2xx answer: append when the server
// resumed where the file ends, rewrite otherwise.
void open_sink(Transfer& t) {
  FileSink& s = *t.sink;
  s.opened = true;
  bool append = false;
  if (t.response.status == 206 && s.asked_range && s.existing > 0) {
    // "bytes START-END/TOTAL"
    auto cr = t.response.header("content-range").value_or("");
    std::string_view v = trim(cr);
    if (v.rfind("bytes ", 0) == 0) v.remove_prefix(6);
    auto dash = v.find('-');
    auto start = parse_u64(v.substr(0, dash));
    // Without a Content-Range the 206 answers the range we asked for; one
    // that names another start would corrupt the file.
    if (!v.empty() && (!start || *start != s.existing)) {
      throw Error(fmt::format("resuming {}: the server sent bytes from {} instead of {}", s.path->string(),
                              start ? fmt::format("{}", *start) : std::string("an unknown offset"), s.existing));
    }
    append = true;
    auto slash = v.find('/');
    if (slash != std::string_view::npos) s.total = parse_u64(v.substr(slash + 1));
  }
  if (!s.total) {
    if (auto len = t.response.header("content-length"); len && (t.response.status != 206 || append)) {
      if (auto l = parse_u64(*len)) s.total = *l + (append ? s.existing : 0);
    }
  }
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  s.fd = ::open(s.path->c_str(), flags, 0666);
  if (s.fd < 0) throw_write_error(*s.path);
  s.kept = append ? s.existing : 0;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->last_activity = std::chrono::steady_clock::now();
  if (t->request_stop && t->request_stop->load()) {
    t->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!t->sink && t->max_body > 0 && len > t->max_body - std::min(t->max_body, t->response.body.size())) {
    t->over_cap = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->sink && t->response.success()) {
    const DownloadOptions& o = *t->sink->options;
    if (o.stop && o.stop->load()) {
      t->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    const std::uint64_t have = (t->sink->opened ? t->sink->kept : 0) + t->sink->written;
    if (o.max_bytes > 0 && len > o.max_bytes - std::min<std::uint64_t>(o.max_bytes, have)) {
      t->file_over_cap = true;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (!t->sink || !t->response.success()) {
    size_t room = t->sink ? (kErrorBodyLimit > t->response.body.size() ? kErrorBodyLimit - t->response.body.size() : 0)
                          : len;
    t->response.body.append(data, std::min(len, room));
    return len;
  }
  try {
    FileSink& s = *t->sink;
    if (!s.opened) open_sink(*t);
    const char* p = data;
    size_t left = len;
    while (left > 0) {
      ssize_t w = ::write(s.fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw_write_error(*s.path);
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
    s.written += len;
    if (s.options->data) s.options->data(std::string_view(data, len));
    if (s.options->progress) s.options->progress(s.kept + s.written, s.total);
  } catch (...) {
    t->failure = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  if ((t->sink && t->sink->options->stop && t->sink->options->stop->load()) ||
      (t->request_stop && t->request_stop->load())) {
    t->stopped = true;
    return 1;
  }
  if (t->sink && t->sink->options->check) {
    try {
      t->sink->options->check();
    } catch (...) {
      t->failure = std::current_exception();
      return 1;
    }
  }
  auto now = std::chrono::steady_clock::now();
  if (down != t->last_down || up != t->last_up) {
    t->last_down = down;
    t->last_up = up;
    t->last_activity = now;
    return 0;
  }
  if (t->read_timeout && now - t->last_activity > *t->read_timeout) {
    t->read_timed_out = true;
    return 1;
  }
  return 0;
}

// An easy handle set up for one request, with what it points into.
struct Prepared {
  std::unique_ptr<CURL, CurlFree> curl;
  std::unique_ptr<curl_slist, CurlFree> list;
  std::unique_ptr<curl_mime, CurlFree> mime;
  std::string range;
  char errbuf[CURL_ERROR_SIZE] = {0};
};

void prepare(const Client::Impl& impl, const ClientRequest& req, Transfer& t, Prepared& prepared) {
  prepared.curl.reset(curl_easy_init());
  if (!prepared.curl) throw TransportError(TransportKind::Other, "could not create an HTTP request");
  CURL* h = prepared.curl.get();
  auto& list = prepared.list;
  auto& mime = prepared.mime;

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, prepared.errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075700
  // A request that timed out or was stopped while its host name was still
  // being resolved returns at once; without this the handle's cleanup waits
  // for the system resolver (seconds on a machine without a network), past
  // any total time-out and past the daemon's stop.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
#endif
  curl_easy_setopt(h, CURLOPT_SHARE, impl.share);
  curl_easy_setopt(h, CURLOPT_URL, req.url().c_str());
  // Only web schemes, also after a redirect: a peer must not be able to send
  // us to file:// or anything else curl could speak.
  const char* schemes = impl.https_only ? "https" : "http,https";
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, schemes);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, schemes);
  if (impl.trusted_certificates) curl_easy_setopt(h, CURLOPT_CAINFO, impl.trusted_certificates->c_str());

  if (impl.max_redirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(impl.max_redirects));
  } else {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (impl.connect_timeout) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(impl.connect_timeout->count()));
  auto total = req.total_timeout() ? req.total_timeout() : impl.timeout;
  if (total) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total->count()));
  t.read_timeout = impl.read_timeout;
  t.following = impl.max_redirects > 0;
  t.max_body = impl.max_body_bytes;
  t.request_stop = req.stop_flag().get();

  // Headers: client defaults, then the request's own over them.
  Headers headers = impl.headers;
  for (const auto& [n, v] : req.headers()) set_header(headers, n, v);
  // curl sends a value as it is: a line break in it would end the header and
  // start another one (or the body) of the caller's choosing.
  for (const auto& [n, v] : headers) {
    if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      throw TransportError(TransportKind::Other,
                           fmt::format("header {} not sent: its value holds a line break or NUL byte", n));
    }
  }
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) throw TransportError(TransportKind::Other, "out of memory building request headers");
    (void)list.release();
    list.reset(next);
  };
  for (const auto& [n, v] : headers) add(v.empty() ? n + ";" : n + ": " + v);
  // A body from a file may be as large as an episode: the peer is asked
  // first, so one that refuses it by the head (a 413 for its length) says so
  // before the body goes rather than breaking the send off midway, which
  // would look like a failure to send. Bodies in memory go without the
  // round trip; a peer that answers anyway is heard (see perform).
  const bool from_file =
      std::any_of(req.form().begin(), req.form().end(), [](const FormPart& part) { return part.file.has_value(); });
  add(from_file ? "Expect: 100-continue" : "Expect:");
  const bool has_body = req.body_bytes() || !req.form().empty();
  // curl would label a bodiless POST as a form; it has no content.
  if (!has_body && !has_header(headers, "content-type")) add("Content-Type:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

  const std::string& method = req.method();
  if (!req.form().empty()) {
    mime.reset(curl_mime_init(h));
    for (const auto& part : req.form()) {
      curl_mimepart* p = curl_mime_addpart(mime.get());
      curl_mime_name(p, part.name.c_str());
      if (part.file) {
        curl_mime_filedata(p, part.file->c_str());
      } else {
        curl_mime_data(p, part.data.data(), part.data.size());
      }
      if (part.filename) curl_mime_filename(p, part.filename->c_str());
      if (part.content_type) curl_mime_type(p, part.content_type->c_str());
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (req.body_bytes() || method == "POST") {
    static const std::string kEmpty;
    const std::string& body = req.body_bytes() ? *req.body_bytes() : kEmpty;
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  std::string& range = prepared.range;
  if (t.sink && t.sink->asked_range) {
    range = fmt::format("{}-", t.sink->existing);
  } else if (req.range_spec()) {
    range = *req.range_spec();
  }
  if (!range.empty()) curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // A file takes the network's bytes in large reads: an episode of 60 MB in
  // the default 16 KB pieces is thousands of wakes, reads and writes.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, t.sink ? kFileReadBuffer : long{CURL_MAX_WRITE_SIZE});
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
}

// The TransportError (or the callback's own exception) of a failed transfer.
[[noreturn]] void throw_failure(CURLcode rc, const Transfer& t, const Prepared& prepared) {
  if (t.failure) std::rethrow_exception(t.failure);
  {
    if (t.stopped) {
      throw TransportError(TransportKind::Other, t.sink ? "the download was stopped" : "the request was stopped",
                           t.final_status);
    }
    if (t.file_over_cap) {
      throw TransportError(TransportKind::Receive,
                           fmt::format("the download is larger than the limit of {} bytes", t.sink->options->max_bytes),
                           t.final_status, true);
    }
    if (t.over_cap) {
      throw TransportError(TransportKind::Receive,
                           fmt::format("the reply body is larger than the limit of {} bytes", t.max_body), t.final_status,
                           true);
    }
    if (t.read_timed_out) {
      throw TransportError(TransportKind::Timeout,
                           fmt::format("Operation timed out: no data moved for {} ms", t.read_timeout->count()),
                           t.final_status);
    }
    std::string msg(trim(prepared.errbuf));
    if (msg.empty()) msg = curl_easy_strerror(rc);
    throw TransportError(kind_of(rc), std::move(msg), t.final_status);
  }
}

// A peer may answer before it has read the request's body (a 413 for its
// length) and close: the rest of the body then cannot be sent, but the peer
// has answered, and that answer is final whatever the send did after it.
bool answered_early(CURLcode rc, const Transfer& t, const ClientRequest& req) {
  const bool had_body = req.body_bytes() || !req.form().empty();
  return rc == CURLE_SEND_ERROR && had_body && t.final_status && !t.sink && !t.failure && !t.stopped && !t.over_cap &&
         !t.read_timed_out;
}

ClientResponse perform(const Client::Impl& impl, const ClientRequest& req, Transfer& t) {
  Prepared prepared;
  prepare(impl, req, t, prepared);
  CURL* h = prepared.curl.get();
  CURLcode rc = curl_easy_perform(h);
  if (t.failure || (rc != CURLE_OK && !answered_early(rc, t, req))) throw_failure(rc, t, prepared);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (code) t.response.status = static_cast<int>(code);
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  t.response.url = effective ? effective : req.url();
  return std::move(t.response);
}

}  // namespace

ClientBuilder::ClientBuilder() = default;

ClientBuilder& ClientBuilder::default_header(std::string name, std::string value) {
  set_header(headers_, std::move(name), std::move(value));
  return *this;
}

ClientBuilder& ClientBuilder::connect_timeout(std::chrono::milliseconds t) {
  connect_timeout_ = t;
  return *this;
}

ClientBuilder& ClientBuilder::read_timeout(std::chrono::milliseconds t) {
  read_timeout_ = t;
  return *this;
}

ClientBuilder& ClientBuilder::timeout(std::chrono::milliseconds t) {
  timeout_ = t;
  return *this;
}

ClientBuilder& ClientBuilder::max_body_bytes(std::size_t max) {
  max_body_bytes_ = max;
  return *this;
}

ClientBuilder& ClientBuilder::follow_redirects(int max) {
  max_redirects_ = max < 0 ? 0 : max;
  return *this;
}

ClientBuilder& ClientBuilder::https_only() {
  https_only_ = true;
  return *this;
}

ClientBuilder& ClientBuilder::trusted_certificates(fs::path pem) {
  trusted_certificates_ = std::move(pem);
  return *this;
}

Client ClientBuilder::build() const {
  auto impl = std::make_shared<Client::Impl>();
  impl->headers = headers_;
  impl->connect_timeout = connect_timeout_;
  impl->read_timeout = read_timeout_;
  impl->timeout = timeout_;
  impl->max_redirects = max_redirects_;
  impl->max_body_bytes = max_body_bytes_;
  impl->https_only = https_only_;
  impl->trusted_certificates = trusted_certificates_;
  return Client(std::move(impl));
}

Client::Client() : impl_(std::make_shared<Impl>()) {}
Client::Client(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

ClientResponse Client::send(const ClientRequest& request) const {
  Transfer t;
  return perform(*impl_, request, t);
}

Download Client::download(const ClientRequest& request, const fs::path& file, const DownloadOptions& options) const {
  FileSink sink;
  sink.path = &file;
  sink.options = &options;
  if (options.resume) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      sink.existing = static_cast<std::uint64_t>(st.st_size);
      sink.asked_range = true;
    }
  }
  Transfer t;
  t.sink = &sink;
  Download out;
  out.response = perform(*impl_, request, t);
  if (out.response.success() && !sink.opened) {
    // A 2xx answer with an empty body still creates (or rewrites) the file.
    t.response = out.response;
    open_sink(t);
  }
  if (sink.fd >= 0) {
    int rc = ::close(sink.fd);
    sink.fd = -1;
    if (rc != 0) throw_write_error(file);
  }
  out.resumed_from = sink.kept;
  out.written = sink.written;
  return out;
}

// ---------------------------------------------------------------------------
// Streams

namespace {
// Bytes held for the reader before the transfer pauses.
constexpr std::size_t kStreamBuffer = 1 << 20;
// How often a request with a stop flag looks at it while it waits for its
// answer's head.
constexpr std::chrono::milliseconds kStopCheck{20};
}  // namespace

struct ClientStream::Impl {
  explicit Impl(ClientRequest r) : request(std::move(r)) {}
  ~Impl() {
    if (multi) {
      if (prepared.curl) curl_multi_remove_handle(multi, prepared.curl.get());
      curl_multi_cleanup(multi);
    }
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The client's shared connection cache, which the handle uses until it
  // is cleaned up: it outlives the handle.
  std::shared_ptr<const Client::Impl> client;
  ClientRequest request;  // what the handle points into
  Transfer t;
  Prepared prepared;
  CURLM* multi = nullptr;
  std::deque<std::string> pieces;
  std::size_t buffered = 0;
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  ClientResponse head;

  static size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<Impl*>(user);
    if (s->buffered >= kStreamBuffer) {
      s->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    s->pieces.emplace_back(data, size * n);
    s->buffered += size * n;
    return size * n;
  }

  void collect() {
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg == CURLMSG_DONE) {
        done = true;
        result = m->data.result;
      }
    }
  }

  // One round of the transfer: what is ready now, else a wait of at most
  // `wait` for the socket.
  void pump(std::chrono::milliseconds wait) {
    int running = 0;
    curl_multi_perform(multi, &running);
    collect();
    if (done || !pieces.empty() || (head.status == 0 && t.final_status)) return;
    int fds = 0;
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<std::int64_t>(wait.count(), 1)), &fds);
    curl_multi_perform(multi, &running);
    collect();
  }
};

ClientStream::ClientStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClientStream::ClientStream(ClientStream&&) noexcept = default;
ClientStream& ClientStream::operator=(ClientStream&&) noexcept = default;
ClientStream::~ClientStream() = default;

const ClientResponse& ClientStream::head() const { return impl_->head; }

std::optional<std::uint64_t> ClientStream::announced_length() const {
  // A transfer-encoding frames the body itself and overrides any
  // content-length beside it (curl de-chunks by the chunks): that length
  // says nothing of the body the reader gets.
  if (impl_->head.header("transfer-encoding")) return std::nullopt;
  const auto value = impl_->head.header("content-length");
  return value ? parse_u64(*value) : std::nullopt;
}

std::optional<std::string> ClientStream::content_coding() const {
  const auto value = impl_->head.header("content-encoding");
  if (!value) return std::nullopt;
  const std::string coding = lower(trim(*value));
  if (coding.empty() || coding == "identity") return std::nullopt;
  return std::string(trim(*value));
}

std::optional<std::string> ClientStream::next_piece(std::chrono::milliseconds idle, const std::stop_token& stop) {
  Impl& s = *impl_;
  const auto deadline = std::chrono::steady_clock::now() + idle;
  for (;;) {
    if (!s.pieces.empty()) {
      std::string piece = std::move(s.pieces.front());
      s.pieces.pop_front();
      s.buffered -= piece.size();
      if (s.pieces.empty() && s.paused) {
        s.paused = false;
        curl_easy_pause(s.prepared.curl.get(), CURLPAUSE_CONT);
      }
      return piece;
    }
    if (s.paused) {
      s.paused = false;
      curl_easy_pause(s.prepared.curl.get(), CURLPAUSE_CONT);
      continue;
    }
    if (s.done) {
      if (s.result == CURLE_OK && !s.t.failure) return std::nullopt;
      throw_failure(s.result, s.t, s.prepared);
    }
    if (stop.stop_requested() || (s.t.request_stop && s.t.request_stop->load())) {
      throw TransportError(TransportKind::Other, "the request was stopped", s.head.status);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      throw TransportError(TransportKind::Timeout, fmt::format("no data arrived for {} ms", idle.count()),
                           s.head.status);
    }
    s.pump(std::min(left, std::chrono::milliseconds(1000)));
  }
}

ClientStream Client::open(const ClientRequest& request) const {
  auto impl = std::make_unique<ClientStream::Impl>(request);
  ClientStream::Impl& s = *impl;
  // The body reaches the reader as it came: a coded one would be taken for
  // what it encodes (and a range of it cannot be decoded at all).
  if (!has_header(s.request.headers(), "accept-encoding") && !has_header(impl_->headers, "accept-encoding")) {
    s.request.header("accept-encoding", "identity");
  }
  s.client = impl_;
  prepare(*impl_, s.request, s.t, s.prepared);
  s.t.max_body = 0;
  CURL* h = s.prepared.curl.get();
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &ClientStream::Impl::on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, impl.get());
  s.multi = curl_multi_init();
  if (!s.multi || curl_multi_add_handle(s.multi, h) != CURLM_OK) {
    throw TransportError(TransportKind::Other, "could not create an HTTP request");
  }
  // curl waits for the socket without asking us, so a request that can be
  // stopped waits in short steps: whoever raised its flag (a bound, the
  // daemon's stop) is waiting for it to end.
  const auto step = s.t.request_stop ? kStopCheck : std::chrono::milliseconds(1000);
  while (!s.t.final_status && !s.done) {
    if (s.t.request_stop && s.t.request_stop->load()) throw TransportError(TransportKind::Other, "the request was stopped");
    s.pump(step);
  }
  if (!s.t.final_status && (s.result != CURLE_OK || s.t.failure)) throw_failure(s.result, s.t, s.prepared);
  s.head = s.t.response;
  s.head.body.clear();
  if (s.head.status == 0) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    s.head.status = static_cast<int>(code);
  }
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  s.head.url = effective ? effective : s.request.url();
  return ClientStream(std::move(impl));
}

}  // namespace quillfen::http
