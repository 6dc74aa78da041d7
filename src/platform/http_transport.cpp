#include "platform/http_transport.h"

#include <netdb.h>
#include <poll.h>
#include <sys/epoll.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "platform/ascii.h"
#include "platform/error.h"
#include "platform/log.h"
#include "platform/os.h"

namespace quillfen::http::transport {

namespace {

using Clock = std::chrono::steady_clock;

// A refused head's remaining bytes are read and dropped for a moment after
// the 431, so that closing does not reset the connection before the client
// has read the answer.
constexpr std::chrono::milliseconds kDrainTime{2'000};
constexpr std::size_t kDrainBytes = 1024 * 1024;

// A pool thread keeps a connection it takes new, or has just answered, for
// a moment: a client's first head usually comes with the connection and a
// keep-alive client's next one follows at once, and passing them through
// the head reader and back to the pool would cost two thread hand-offs per
// request. The time is short and fixed, so a connection that goes quiet (or
// trickles its head) still holds no thread for long.
constexpr std::chrono::microseconds kLinger{2'000};

// A body sent from a file gets at most this much per turn of the head
// reader, so heads and other bodies are served between its pieces.
constexpr std::size_t kSendPiece = 2 * 1024 * 1024;
// A file still being written may pause for as long as its writer reads its
// source (the publisher's idle time-out is at most two minutes); past this
// without a byte its readers are cut.
constexpr std::chrono::seconds kFileStall{180};
// While a body waits for its file to grow, the file is looked at this often.
constexpr std::chrono::milliseconds kFilePoll{10};
// Pool threads beyond these end after this long without work.
constexpr std::size_t kWarmThreads = 2;
constexpr std::chrono::milliseconds kPoolIdleEnd{10'000};

// A chunk-size line (with its extensions) or a trailer line longer than
// this ends the request as malformed.
constexpr std::size_t kChunkLineMax = 4096;
constexpr std::size_t kMaxTrailers = 100;

// A chunked body's buffer grows by this much at a time, within its room,
// so that a short one never takes the memory a long one could.
constexpr std::size_t kChunkedStep = 256 * 1024;
// A connection's buffer larger than this goes once its request is answered
// (only what follows the request is kept), so that an idle keep-alive
// connection does not hold a large body's memory.
constexpr std::size_t kKeptCapacity = 64 * 1024;
// After a room at least this large is given back, memory that freed blocks
// hold goes back to the system, at most once per kGiveBackEvery: a large
// body leaves copies in the allocator's arenas (the library's, the
// handler's) that nothing else would reuse for long.
constexpr std::size_t kLargeRoom = 256 * 1024;
constexpr std::chrono::milliseconds kGiveBackEvery{1'000};

constexpr std::string_view kTarget = "quillfen::http";
const std::string kLengthLimit = "length limit exceeded";
const std::string kBodyCut = "the connection closed before the body ended";
const std::string kBodyLate = "the body did not arrive in time";
const std::string kBadChunks = "invalid chunked encoding";

thread_local bool t_close_after = false;
// The connection answered on this thread (set while one is): its long
// header lines, and a body handed to the head reader's thread.
thread_local const std::vector<HeaderField>* t_long_lines = nullptr;
thread_local std::shared_ptr<const FileBody> t_file_body;
thread_local std::uint64_t t_swallow = 0;
thread_local int t_fd = -1;
// A request the handler on this thread set aside, and the record of the
// request being served again after it was.
thread_local std::shared_ptr<Parked> t_park;
thread_local std::shared_ptr<Parked> t_resumed;
// Whether the request answered on this thread came without all its body,
// and whether its handler asked for the body first (the answer then goes
// nowhere).
thread_local bool t_body_pending = false;
thread_local bool t_gather = false;
thread_local bool t_gatherable = false;
// Set while work the pool could not give a thread to runs here only to be
// refused: its connection is closed unserved.
thread_local bool t_refusing = false;
// The refusal of the body of the request answered on this thread; its
// answer is sent only as far as the socket takes it at once.
thread_local const BodyRefusal* t_refusal = nullptr;

// A failure that ended one connection or job: one line each, or in a burst
// one line a second that also says how many went unlogged before it. Never
// throws (it runs where memory may have run out).
void log_failure(std::string_view what, std::string_view err) noexcept {
  static std::mutex mu;
  static Clock::time_point last;
  static bool logged = false;
  static std::size_t unlogged = 0;
  try {
    std::unique_lock lock(mu);
    const auto now = Clock::now();
    if (logged && now - last < std::chrono::seconds(1)) {
      ++unlogged;
      return;
    }
    const std::size_t before = std::exchange(unlogged, 0);
    last = now;
    logged = true;
    lock.unlock();
    if (before > 0)
      log::warn(kTarget, what, {{"err", err}, {"unlogged_before", before}});
    else
      log::warn(kTarget, what, {{"err", err}});
  } catch (...) {
  }
}

void log_failure(std::string_view what, std::exception_ptr e) noexcept {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& x) {
    log_failure(what, x.what());
  } catch (...) {
    log_failure(what, "an exception of an unknown type");
  }
}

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

void set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return;
  ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

bool wait_for(int fd, short events, time_t sec, time_t usec) {
  pollfd p{fd, events, 0};
  const int ms = static_cast<int>(sec * 1000 + usec / 1000);
  for (;;) {
    int rc = ::poll(&p, 1, ms);
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

void numeric_name(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0)
    ip = host;
  if (addr.ss_family == AF_INET)
    port = ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  else if (addr.ss_family == AF_INET6)
    port = ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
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
// The length of a chunk line that has not ended yet, as it will count once
// it has: a CR at the end may be the start of its CRLF.
std::size_t line_so_far(std::string_view b, std::size_t from) {
  std::size_t n = b.size() - from;
  if (n > 0 && b.back() == '\r') --n;
  return n;
}
}  // namespace

std::size_t wire_limit(const HeadLimits& limits) {
  return limits.max_body + std::max<std::size_t>(64 * 1024, limits.max_body / 8);
}

void scan_chunks(std::string_view b, ChunkScan& s) {
  using State = ChunkScan::State;
  for (;;) {
    switch (s.state) {
      case State::Size: {
        const std::size_t nl = b.find("\r\n", s.pos);
        if (nl == std::string_view::npos) {
          if (line_so_far(b, s.pos) > kChunkLineMax) s.state = State::Malformed;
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
          if (line_so_far(b, s.pos) > kChunkLineMax) s.state = State::Malformed;
          return;
        }
        if (nl - s.pos > kChunkLineMax) {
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

const std::string& malformed_head_answer() {
  static const std::string answer = [] {
    const std::string body = R"({"error":"malformed request head"})";
    return fmt::format(
        "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        body.size(), body);
  }();
  return answer;
}

const std::string& head_too_large_answer() {
  static const std::string answer = [] {
    const std::string body = R"({"error":"request header fields too large"})";
    return fmt::format(
        "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        body.size(), body);
  }();
  return answer;
}

// ---------------------------------------------------------------- the body budget

// The room the bodies being gathered may take, across the server. Room is
// taken by the head reader, in the order bodies came, and given back from
// any thread once a request is answered or its connection goes.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t capacity) : capacity_(capacity) {}

  // Takes `n` bytes if they fit. A body larger than the whole budget is
  // let in alone.
  bool take(std::size_t n) {
    std::lock_guard lock(mu_);
    if (used_ + n > capacity_ && !(used_ == 0 && n > capacity_)) return false;
    used_ += n;
    return true;
  }
  // Gives back room; `wake` is told when connections wait for it, or when
  // memory is to go back to the system.
  void give(std::size_t n) {
    bool tell = false;
    {
      std::lock_guard lock(mu_);
      used_ -= std::min(used_, n);
      if (n >= kLargeRoom) give_back_ = true;
      tell = waiting_ > 0 || give_back_;
    }
    if (tell && wake_) wake_();
  }
  // How many connections the head reader has queued for room.
  void set_waiting(std::size_t n) {
    std::lock_guard lock(mu_);
    waiting_ = n;
  }
  // Whether large rooms were given back since the last call.
  bool take_give_back() {
    std::lock_guard lock(mu_);
    return std::exchange(give_back_, false);
  }
  bool give_back_wanted() const {
    std::lock_guard lock(mu_);
    return give_back_;
  }
  void set_capacity(std::size_t capacity) {
    std::lock_guard lock(mu_);
    capacity_ = capacity;
  }
  void on_room(std::function<void()> wake) { wake_ = std::move(wake); }  // before serving

 private:
  mutable std::mutex mu_;
  std::size_t capacity_;        // under mu_
  std::size_t used_ = 0;        // under mu_
  std::size_t waiting_ = 0;     // under mu_
  bool give_back_ = false;      // under mu_
  std::function<void()> wake_;  // constant while serving
};

// ---------------------------------------------------------------- connections

struct Transport::Connection {
  explicit Connection(int socket) : fd(socket) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    release_room();
    if (fd < 0) return;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  // The deadline that applies now.
  Clock::time_point deadline() const {
    if (parked) return Clock::time_point::max();  // its record bounds the wait
    if (body) return body_until;
    if (draining) return drain_until;
    // A body waiting for its room has no deadline yet.
    if (gathering) return room > 0 ? gather_until : Clock::time_point::max();
    if (buf.empty()) return head_until ? std::min(idle_until, *head_until) : idle_until;
    return *head_until;
  }

  // Whether the request's body is all in `buf` (from its head to
  // request_end).
  bool body_whole() const {
    switch (framing.kind) {
      case BodyFraming::Kind::None: return true;
      case BodyFraming::Kind::Length: return !over_limit && buf.size() >= request_end;
      case BodyFraming::Kind::Chunked: return chunks.state == ChunkScan::State::Done;
    }
    return true;
  }
  // Why the body, as far as it came, is not gathered: a chunked body that
  // is malformed, over the body limit, or over its wire limit without its
  // end. A Content-Length over the limit is the handler's to refuse (the
  // body is never read).
  std::optional<BodyRefusal> body_refused(const HeadLimits& limits) const {
    if (framing.kind != BodyFraming::Kind::Chunked || chunks.state == ChunkScan::State::Done) return std::nullopt;
    if (chunks.state == ChunkScan::State::Malformed) return BodyRefusal{400, kBadChunks};
    if (chunks.data > limits.max_body || wire_bytes() >= wire_limit(limits)) return BodyRefusal{413, kLengthLimit};
    return std::nullopt;
  }
  // Whether the body, so far, is one the server gathers.
  bool gatherable(const HeadLimits& limits) const {
    if (framing.kind == BodyFraming::Kind::Length) return !over_limit;
    return !body_refused(limits);
  }
  // The body's bytes read so far, its framing included.
  std::size_t wire_bytes() const { return buf.size() > scan.end ? buf.size() - scan.end : 0; }

  // The room a body needs before any of it is read: its whole length, or
  // for a chunked body its wire limit (taken at once, so that bodies that
  // have begun never wait for each other's room).
  std::size_t room_needed(const HeadLimits& limits) const {
    if (framing.kind == BodyFraming::Kind::Length) return static_cast<std::size_t>(framing.length);
    return wire_limit(limits);
  }
  // Takes the body's room; its deadline runs from now.
  bool take_room(BodyBudget& b, const HeadLimits& limits) {
    if (room > 0) return true;
    const std::size_t n = room_needed(limits);
    if (!b.take(n)) return false;
    budget = &b;
    room = n;
    gather_until = Clock::now() + limits.body_deadline;
    return true;
  }
  void release_room() {
    if (room == 0 || !budget) return;
    budget->give(std::exchange(room, 0));
  }

  // How many more bytes to read (at most `most`): while the head arrives,
  // no more than one past its limit; once it is whole, only what the body's
  // room holds, and nothing without room.
  std::size_t read_room(const HeadLimits& limits, std::size_t most) const {
    if (scan.state != HeadScan::State::Complete) {
      const std::size_t limit = limits.max_bytes + 1;
      return std::min(limit > buf.size() ? limit - buf.size() : 1, most);
    }
    const std::size_t end = scan.end + room;
    return end > buf.size() ? std::min(most, end - buf.size()) : 0;
  }
  // Appends bytes read. A body's buffer never grows past its room: a sized
  // one is made its exact size once, a chunked one grows by steps.
  void append(const char* data, std::size_t n) {
    if (scan.state == HeadScan::State::Complete && room > 0 && buf.capacity() - buf.size() < n) {
      const std::size_t end = scan.end + room;
      std::size_t want = framing.kind == BodyFraming::Kind::Length ? end : std::min(end, buf.size() + kChunkedStep);
      want = std::max(want, buf.size() + n);
      // A fresh string is given exactly what it reserves; a reserve on a
      // string in use may double it.
      std::string bigger;
      bigger.reserve(want);
      bigger.append(buf);
      buf.swap(bigger);
    }
    buf.append(data, n);
  }
  // Only the head stays: the body is refused and not read further (and
  // its client is not asked for it with a 100 Continue).
  void keep_head_only() {
    drop_expect();
    buf.resize(scan.end);
    buf.shrink_to_fit();
    request_end = scan.end;
    release_room();
  }
  // After the answer to a whole request: the bytes that follow it stay, a
  // large buffer does not.
  void drop_request() {
    if (buf.capacity() > kKeptCapacity) {
      std::string rest(std::string_view(buf).substr(std::min(request_end, buf.size())));
      buf.swap(rest);
    } else {
      buf.erase(0, request_end);
    }
    release_room();
  }

  // Ready for the connection's next request.
  void next_request(Clock::time_point now, const HeadLimits& limits) {
    scan = HeadScan{};
    framing = BodyFraming{};
    chunks = ChunkScan{};
    request_end = 0;
    over_limit = false;
    gathering = false;
    refusal.reset();
    release_room();
    idle_until = now + limits.idle;
    head_until = now + limits.deadline;
  }

  // The interim 100 went out when the head was first answered from; the
  // request served again must not send a second one.
  void drop_expect() {
    std::size_t at = buf.find("\r\n");
    if (at == std::string::npos || at >= scan.end) return;
    at += 2;
    while (at < scan.end) {
      const std::size_t end = buf.find("\r\n", at);
      if (end == std::string::npos || end >= scan.end || end == at) break;
      const std::string_view line = std::string_view(buf).substr(at, end - at);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || !ascii::iequals(line.substr(0, colon), "expect")) {
        at = end + 2;
        continue;
      }
      const std::size_t size = end + 2 - at;
      buf.erase(at, size);
      scan.end -= size;
      scan.pos -= size;
      if (request_end >= size) request_end -= size;
      if (chunks.pos >= size) chunks.pos -= size;
    }
  }

  int fd;
  std::string buf;  // read and not yet handed to the library: the next request's start
  std::size_t served = 0;
  HeadScan scan;
  Clock::time_point idle_until;
  std::optional<Clock::time_point> head_until;  // set by the first byte, or by the previous answer
  bool draining = false;
  Clock::time_point drain_until;
  std::size_t drained = 0;
  std::vector<HeaderField> long_lines;  // of the head being answered

  // The body of the request whose head is whole: its framing and, once
  // known, where the request ends in `buf` (the next one starts there).
  BodyFraming framing;
  ChunkScan chunks;
  std::size_t request_end = 0;
  bool over_limit = false;  // a Content-Length past the gathering limit: never read
  // The head reader is gathering the body; past the time it is refused.
  bool gathering = false;
  Clock::time_point gather_until;  // set when its room is granted
  // The room of the body budget this request's body holds.
  std::size_t room = 0;
  BodyBudget* budget = nullptr;
  bool wants_room = false;  // queued in the head reader for it
  // The body was refused: the request is answered from its head with this.
  std::optional<BodyRefusal> refusal;

  // A body the head reader sends from a file, and what follows it.
  std::shared_ptr<const FileBody> body;
  std::uint64_t body_sent = 0;
  bool keep_after_body = false;
  bool starved = false;  // waiting for the file to grow, not for the socket
  std::uint64_t file_seen = 0;
  Clock::time_point file_grew_at;
  Clock::time_point body_until;

  // A request set aside by its handler: its head (and long lines) stay for
  // the second run.
  std::shared_ptr<Parked> parked;

  // Scans what arrived; a whole head is judged and its long lines taken
  // out, and then its body is followed to its end.
  HeadScan::State settle(const HeadLimits& limits) {
    const bool was_complete = scan.state == HeadScan::State::Complete;
    scan_head(buf, scan, limits);
    if (scan.state == HeadScan::State::Complete && !was_complete) {
      if (!judge_framing(std::string_view(buf).substr(0, scan.end), &framing)) {
        scan.state = HeadScan::State::Malformed;
        return scan.state;
      }
      long_lines = take_long_lines(buf, scan.end, limits.long_fields);
      request_end = scan.end;
      chunks = ChunkScan{};
      chunks.pos = scan.end;
      over_limit = framing.kind == BodyFraming::Kind::Length && framing.length > limits.max_body;
      if (framing.kind == BodyFraming::Kind::Length && !over_limit)
        request_end = scan.end + static_cast<std::size_t>(framing.length);
    }
    // A malformed body leaves the head whole: it is the body that is
    // refused (see body_refused).
    if (scan.state == HeadScan::State::Complete && framing.kind == BodyFraming::Kind::Chunked &&
        chunks.state != ChunkScan::State::Done && chunks.state != ChunkScan::State::Malformed) {
      scan_chunks(buf, chunks);
      if (chunks.state == ChunkScan::State::Done) request_end = chunks.pos;
    }
    return scan.state;
  }
};

namespace {

// The library's view of one request on a connection: the bytes the head
// reader gathered first, then the socket.
// The library reads only the request's own bytes, gathered before it runs:
// its head, and its body when that came whole. It never waits on the
// socket for them, and never sees the next request's bytes.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(Transport::Connection& c, std::size_t end, time_t wsec, time_t wusec)
      : c_(c), end_(std::min(end, c.buf.size())), wsec_(wsec), wusec_(wusec) {}

  bool is_readable() const override { return off_ < end_; }

  // A peer that half-closed after its request still reads its answer: only
  // a failed send says it has gone.
  // A refusal goes out only as far as the socket takes it at once.
  bool is_writable() const override {
    return t_refusal ? wait_for(c_.fd, POLLOUT, 0, 0) : wait_for(c_.fd, POLLOUT, wsec_, wusec_);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (off_ >= end_) return -1;
    const std::size_t n = std::min(size, end_ - off_);
    std::memcpy(ptr, c_.buf.data() + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    // An answer made only to be dropped (gather_body_first, or a parked
    // request's).
    if (t_gather || t_park) return static_cast<ssize_t>(size);
    // The bytes of a body handed to the head reader (send_file_after_head).
    if (t_swallow > 0) {
      const std::uint64_t n = std::min<std::uint64_t>(size, t_swallow);
      t_swallow -= n;
      return static_cast<ssize_t>(n);
    }
    if (!is_writable()) return -1;
    for (;;) {
      ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL | (t_refusal ? MSG_DONTWAIT : 0));
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(c_.fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) numeric_name(addr, len, ip, port);
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(c_.fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) numeric_name(addr, len, ip, port);
  }

  socket_t socket() const override { return c_.fd; }

 private:
  Transport::Connection& c_;
  std::size_t off_ = 0;
  std::size_t end_;
  time_t wsec_, wusec_;
};

}  // namespace

// ---------------------------------------------------------------- the head reader

// One thread waits on every connection that is between requests; a
// connection leaves it with a whole head (for a pool thread), refused, or
// closed. The same thread sends the bodies handed over as file parts.
struct Transport::Hub {
  HeadLimits limits;
  std::size_t pool_size = CPPHTTPLIB_THREAD_POOL_COUNT;
  std::chrono::milliseconds pool_idle_end = kPoolIdleEnd;
  std::chrono::milliseconds send_idle{5'000};  // a body's socket without progress
  std::function<void(std::unique_ptr<Connection>)> serve;  // runs on a pool thread
  Transport::ThreadStart thread_start = [](std::function<void()> fn) { return std::thread(std::move(fn)); };

  int epoll_fd = -1;
  int wake_fd = -1;
  std::thread thread;

  std::mutex mu;
  bool stopped = false;                           // under mu
  Pool* pool = nullptr;                           // under mu
  std::vector<std::unique_ptr<Connection>> incoming;  // under mu
  // The sockets of the requests being answered on pool threads.
  std::unordered_multiset<int> active;  // under mu

  std::unordered_map<int, std::unique_ptr<Connection>> waiting;  // the thread's own
  std::size_t starved = 0;  // bodies of `waiting` waiting for their file
  std::size_t parked = 0;   // requests of `waiting` set aside

  BodyBudget budget{HeadLimits::kDefaultBodyBudget};
  // Connections of `waiting` whose bodies wait for room, first come first;
  // an entry whose connection has gone (or got its room) is skipped.
  std::deque<int> room_queue;  // the thread's own
  std::size_t awaiting_room = 0;
  Clock::time_point last_give_back;

  Hub() {
    budget.on_room([this] { wake(); });
  }

  ~Hub() {
    stop();
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void start() {
    if (thread.joinable()) return;
    budget.set_capacity(limits.body_budget);
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) throw os_error("creating the connection poller", errno);
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) throw os_error("creating the connection poller", errno);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_fd;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev);
    thread = std::thread([this] { run(); });
  }

  void stop() {
    {
      std::lock_guard lock(mu);
      stopped = true;
      incoming.clear();
    }
    wake();
    if (thread.joinable()) thread.join();
  }

  void wake() const {
    if (wake_fd < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  // From any thread; after stop the connection is closed instead. It may
  // carry a body to send, or be draining after its last answer.
  void add(std::unique_ptr<Connection> c) {
    {
      std::lock_guard lock(mu);
      if (stopped || !thread.joinable()) return;
      incoming.push_back(std::move(c));
    }
    wake();
  }

  // A connection whose last answer is written: its peer gets a moment to
  // read it before the close, which would otherwise reset the connection
  // while unread bytes of its request remain.
  void linger(std::unique_ptr<Connection> c) {
    start_drain(*c);
    add(std::move(c));
  }

  // A request being answered on a pool thread, for cut().
  void serving(int fd, bool on) {
    std::lock_guard lock(mu);
    if (on) {
      active.insert(fd);
    } else if (auto it = active.find(fd); it != active.end()) {
      active.erase(it);
    }
  }

  void cut() {
    std::lock_guard lock(mu);
    for (int fd : active) ::shutdown(fd, SHUT_RDWR);
  }

  // No more is written; what the peer still sends is read and dropped
  // until the drain time ends.
  static void start_drain(Connection& c) {
    ::shutdown(c.fd, SHUT_WR);
    c.gathering = false;
    c.draining = true;
    c.drain_until = Clock::now() + kDrainTime;
    std::string().swap(c.buf);
    c.release_room();
  }

  void hand_to_pool(std::unique_ptr<Connection> c);

  void forget(int fd) {
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    auto it = waiting.find(fd);
    if (it == waiting.end()) return;
    // A connection handed on has left its slot empty.
    if (it->second && it->second->starved) --starved;
    if (it->second && it->second->parked) --parked;
    if (it->second && it->second->wants_room) {
      it->second->wants_room = false;
      budget.set_waiting(--awaiting_room);
    }
    waiting.erase(it);
  }

  void watch(int fd, std::uint32_t events) const {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &ev);
  }

  void refuse(Connection& c, const std::string& answer) {
    [[maybe_unused]] auto n = ::send(c.fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    start_drain(c);
  }

  // A head is whole, refused, or still arriving.
  void judge(int fd) {
    Connection& c = *waiting.at(fd);
    switch (c.settle(limits)) {
      case HeadScan::State::Complete: {
        auto owned = std::move(waiting.at(fd));
        forget(fd);
        hand_to_pool(std::move(owned));
        break;
      }
      case HeadScan::State::TooLarge:
        refuse(c, head_too_large_answer());
        break;
      case HeadScan::State::Malformed:
        refuse(c, malformed_head_answer());
        break;
      case HeadScan::State::Incomplete:
        break;
    }
  }

  void set_starved(Connection& c, bool on) {
    if (c.starved == on) return;
    c.starved = on;
    starved += on ? 1 : -1;
    // A socket that can take bytes must not wake this thread while the
    // file has none for it.
    watch(c.fd, on ? 0u : static_cast<std::uint32_t>(EPOLLOUT));
  }

  // Sends the next piece of a connection's body; at its end the connection
  // waits for its next head, or closes.
  void pump(int fd) {
    Connection& c = *waiting.at(fd);
    const FileBody& b = *c.body;
    const auto now = Clock::now();
    if (c.body_sent < b.length) {
      std::uint64_t ready = b.offset + b.length;
      if (b.written) {
        const auto w = b.written();
        if (!w) return forget(fd);  // the file's writer gave up: the body is cut
        if (*w > c.file_seen) {
          c.file_seen = *w;
          c.file_grew_at = now;
        }
        ready = std::min(ready, *w);
      }
      const std::uint64_t at = b.offset + c.body_sent;
      if (ready <= at) {
        c.body_until = c.file_grew_at + kFileStall;
        return set_starved(c, true);
      }
      set_starved(c, false);
      off_t off = static_cast<off_t>(at);
      const ssize_t n = ::sendfile(fd, b.fd, &off, static_cast<std::size_t>(std::min<std::uint64_t>(ready - at, kSendPiece)));
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      // A peer that went away, or a file shorter than its answer said.
      if (n <= 0) return forget(fd);
      c.body_sent += static_cast<std::uint64_t>(n);
      c.body_until = now + send_idle;
      if (c.body_sent < b.length) return;
    }
    c.body.reset();
    set_blocking(fd, true);
    if (!c.keep_after_body) return forget(fd);
    c.next_request(now, limits);
    watch(fd, EPOLLIN | EPOLLRDHUP);
    if (!c.buf.empty()) judge(fd);
  }

  void readable(int fd, std::uint32_t events) {
    auto it = waiting.find(fd);
    if (it == waiting.end()) return;
    Connection& c = *it->second;
    if (c.body) {
      if (events & (EPOLLHUP | EPOLLERR)) return forget(fd);
      return pump(fd);
    }
    if (c.parked) return parked_peer(fd, c, events);
    char chunk[16 * 1024];
    if (c.gathering) {
      // A body waiting for its room is watched for errors only.
      if (c.room == 0) return forget(fd);
      return gather(fd, c, chunk, sizeof chunk);
    }
    if (c.draining) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n > 0) c.drained += static_cast<std::size_t>(n);
      if (n <= 0 || c.drained > kDrainBytes) forget(fd);
      return;
    }
    ssize_t n = ::recv(fd, chunk, c.read_room(limits, sizeof chunk), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      forget(fd);
      return;
    }
    if (!c.head_until) c.head_until = Clock::now() + limits.deadline;
    c.append(chunk, static_cast<std::size_t>(n));
    judge(fd);
  }

  // A parked request's peer closed its end, reset or failed. Only a reset
  // or an error ends it: a half-closed peer may still read its answer, and
  // from then on only an error is watched for (the close stays signalled).
  void parked_peer(int fd, Connection& c, std::uint32_t events) {
    if (events & (EPOLLHUP | EPOLLERR)) return forget(fd);
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return forget(fd);
    if (events & EPOLLRDHUP) {
      c.parked->mark_peer_half_closed();
      watch(fd, 0);
    }
  }

  // More of a body: once whole, its request goes to the pool.
  void gather(int fd, Connection& c, char* chunk, std::size_t size) {
    const std::size_t room = c.read_room(limits, size);
    if (room == 0) {
      // Whole or refused by now; anything else would wake this thread for
      // ever.
      settled_body(fd, c);
      if (waiting.contains(fd)) forget(fd);
      return;
    }
    ssize_t n = ::recv(fd, chunk, room, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n < 0) return forget(fd);  // reset: nobody reads an answer
    if (n == 0) return refuse_body(fd, BodyRefusal{400, kBodyCut});
    c.append(chunk, static_cast<std::size_t>(n));
    settled_body(fd, c);
  }

  void settled_body(int fd, Connection& c) {
    c.settle(limits);
    if (c.body_whole()) {
      auto owned = std::move(waiting.at(fd));
      forget(fd);
      return hand_to_pool(std::move(owned));
    }
    if (auto refused = c.body_refused(limits)) refuse_body(fd, std::move(*refused));
  }

  // The body is not gathered: its request is answered from the head on a
  // pool thread (through the router, so the answer carries what every
  // answer does), and the connection then closes.
  void refuse_body(int fd, BodyRefusal why) {
    auto owned = std::move(waiting.at(fd));
    forget(fd);
    owned->gathering = false;
    owned->keep_head_only();
    owned->refusal = std::move(why);
    hand_to_pool(std::move(owned));
  }

  // Bodies waiting for room get it in turn, while it lasts.
  void grant_room() {
    while (!room_queue.empty()) {
      const int fd = room_queue.front();
      auto it = waiting.find(fd);
      if (it == waiting.end() || !it->second || !it->second->wants_room) {
        room_queue.pop_front();
        continue;
      }
      Connection& c = *it->second;
      if (!c.take_room(budget, limits)) return;
      room_queue.pop_front();
      c.wants_room = false;
      budget.set_waiting(--awaiting_room);
      watch(fd, EPOLLIN | EPOLLRDHUP);
    }
  }

  void wait_for_room(int fd, Connection& c) {
    c.wants_room = true;
    room_queue.push_back(fd);
    budget.set_waiting(++awaiting_room);
  }

  void take_incoming() {
    std::vector<std::unique_ptr<Connection>> fresh;
    {
      std::lock_guard lock(mu);
      fresh.swap(incoming);
    }
    for (auto& c : fresh) {
      const int fd = c->fd;
      try {
        take_one(std::move(c));
      } catch (...) {
        // The connection closes with its owner, wherever that was.
        log_failure("a connection failed in the head reader", std::current_exception());
        forget(fd);
      }
    }
  }

  void take_one(std::unique_ptr<Connection> c) {
    const int fd = c->fd;
    const bool sending = c->body != nullptr;
    if (sending) {
      set_blocking(fd, false);
      c->file_grew_at = Clock::now();
      c->body_until = c->file_grew_at + send_idle;
    }
    const bool set_aside = c->parked != nullptr;
    const bool without_room = c->gathering && c->room == 0;
    epoll_event ev{};
    // A parked request is watched for its peer's close only, so that bytes
    // it sends ahead do not wake this thread; a body without room for
    // errors only (its bytes stay in the kernel).
    ev.events = sending        ? static_cast<std::uint32_t>(EPOLLOUT)
                : set_aside    ? static_cast<std::uint32_t>(EPOLLRDHUP)
                : without_room ? 0u
                               : static_cast<std::uint32_t>(EPOLLIN | EPOLLRDHUP);
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) return;  // closed as it goes
    waiting.emplace(fd, std::move(c));
    Connection& added = *waiting.at(fd);
    if (set_aside) {
      ++parked;
    } else if (sending) {
      pump(fd);
    } else if (without_room) {
      wait_for_room(fd, added);
    } else if (added.gathering) {
      settled_body(fd, added);
    } else if (!added.draining && !added.buf.empty()) {
      // A kept-alive connection may bring the next head with it.
      judge(fd);
    }
  }

  // Past its deadline a connection closes; a body that is late is
  // answered first.
  void expire() {
    const auto now = Clock::now();
    std::vector<int> late;
    for (const auto& [fd, c] : waiting)
      if (c->deadline() <= now) late.push_back(fd);
    for (int fd : late) {
      guarded(fd, [&] {
        Connection& c = *waiting.at(fd);
        if (c.gathering && c.room > 0) return refuse_body(fd, BodyRefusal{400, kBodyLate});
        forget(fd);
      });
    }
  }

  // Bodies waiting for their file look at it again.
  void poll_files() {
    if (starved == 0) return;
    std::vector<int> fds;
    for (const auto& [fd, c] : waiting)
      if (c->starved) fds.push_back(fd);
    for (int fd : fds)
      guarded(fd, [&] {
        if (waiting.contains(fd)) pump(fd);
      });
  }

  // Parked requests that can be served now go back to the pool.
  void poll_parked() {
    if (parked == 0) return;
    std::vector<int> fds;
    for (const auto& [fd, c] : waiting)
      if (c->parked) fds.push_back(fd);
    for (int fd : fds) {
      guarded(fd, [&] {
        auto it = waiting.find(fd);
        if (it == waiting.end() || !it->second->parked->ready()) return;
        auto owned = std::move(it->second);
        --parked;
        forget(fd);
        hand_to_pool(std::move(owned));
      });
    }
  }

  // Runs one connection's step; if it throws, that connection goes and
  // the thread goes on.
  template <class F>
  void guarded(int fd, F&& step) {
    try {
      step();
    } catch (...) {
      log_failure("a connection failed in the head reader", std::current_exception());
      forget(fd);
    }
  }

  // Memory that large bodies left in the allocator goes back to the
  // system, at most once per kGiveBackEvery.
  void give_back_memory() {
    if (!budget.give_back_wanted()) return;
    const auto now = Clock::now();
    if (now - last_give_back < kGiveBackEvery) return;
    budget.take_give_back();
    last_give_back = now;
    os::give_back_memory();
  }

  int next_timeout_ms() const {
    auto soonest = Clock::time_point::max();
    for (const auto& [fd, c] : waiting) soonest = std::min(soonest, c->deadline());
    if (budget.give_back_wanted()) soonest = std::min(soonest, last_give_back + kGiveBackEvery);
    if (soonest == Clock::time_point::max() && waiting.empty()) return -1;
    auto ms = soonest == Clock::time_point::max()
                  ? 60'000LL
                  : std::chrono::ceil<std::chrono::milliseconds>(soonest - Clock::now()).count();
    if (starved > 0 || parked > 0) ms = std::min<long long>(ms, kFilePoll.count());
    return static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
  }

  void run() {
    std::vector<epoll_event> events(256);
    for (;;) {
      int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), next_timeout_ms());
      if (n < 0 && errno != EINTR) break;
      for (int i = 0; i < n; ++i) {
        const epoll_event& e = events[static_cast<std::size_t>(i)];
        if (e.data.fd == wake_fd) {
          std::uint64_t count;
          [[maybe_unused]] auto r = ::read(wake_fd, &count, sizeof count);
        } else {
          guarded(e.data.fd, [&] { readable(e.data.fd, e.events); });
        }
      }
      {
        std::lock_guard lock(mu);
        if (stopped) break;
      }
      try {
        take_incoming();
        grant_room();
        poll_files();
        poll_parked();
        expire();
        give_back_memory();
      } catch (...) {
        // Each connection's step is guarded; this is the queue's own.
        log_failure("the head reader failed", std::current_exception());
      }
    }
    for (auto& [fd, c] : waiting) ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    waiting.clear();
    room_queue.clear();
    awaiting_room = 0;
    budget.set_waiting(0);
    starved = 0;
    parked = 0;
  }
};

// The pool that runs connections with a whole head. It starts a thread when
// work arrives and none is free, up to its size, and a thread beyond the
// few kept warm ends after a while without work, so an idle server holds
// few threads while a burst still gets up to the size at once.
class Transport::Pool : public httplib::TaskQueue {
 public:
  Pool(std::size_t n, Hub& hub)
      : max_(std::max<std::size_t>(n, 1)), idle_end_(hub.pool_idle_end), start_(hub.thread_start), hub_(hub) {
    std::lock_guard lock(hub_.mu);
    hub_.pool = this;
  }
  ~Pool() override { shutdown(); }

  // Never throws: the library's accepting thread calls it, and work that
  // cannot be queued (out of memory) is refused.
  void enqueue(std::function<void()> fn) override {
    try {
      queue(fn);
    } catch (...) {
      log_failure("a connection could not be queued", std::current_exception());
      if (fn) refuse(std::move(fn));
    }
  }
  // A connection with a whole head.
  void run_later(std::function<void()> fn) { enqueue(std::move(fn)); }

  void queue(std::function<void()>& fn) {
    std::unique_lock lock(mu_);
    if (shutdown_) {
      lock.unlock();
      return refuse(std::move(fn));
    }
    jobs_.push_back(std::move(fn));
    if (jobs_.size() <= idle_ || live_ >= max_) {
      cv_.notify_one();
      return;
    }
    reap();
    // The job is queued: whatever fails below, a thread there is takes it.
    threads_.emplace_back();
    auto it = std::prev(threads_.end());
    try {
      it->thread = start_([this, it] { work(it); });
      ++live_;
      start_failed_ = false;
      return;
    } catch (...) {
      // Out of threads or of address space (a pids limit, memory
      // pressure): the work waits for the threads there are.
      threads_.erase(it);
      if (!start_failed_) {
        try {
          std::rethrow_exception(std::current_exception());
        } catch (const std::exception& e) {
          log_quietly("could not start a server thread", e.what(), live_);
        } catch (...) {
          log_quietly("could not start a server thread", "an exception of an unknown type", live_);
        }
      }
      start_failed_ = true;
    }
    if (live_ > 0) return;
    // None at all: the connection is closed unserved.
    auto job = std::move(jobs_.back());
    jobs_.pop_back();
    lock.unlock();
    refuse(std::move(job));
  }

  void shutdown() override {
    {
      std::lock_guard lock(hub_.mu);
      if (hub_.pool == this) hub_.pool = nullptr;
    }
    std::list<Worker> all;
    std::deque<std::function<void()>> queued;
    {
      std::lock_guard lock(mu_);
      shutdown_ = true;
      queued.swap(jobs_);
      cv_.notify_all();
    }
    // Connections that never got a thread close unserved.
    for (auto& job : queued) refuse(std::move(job));
    // Threads that end on their own stay listed until joined here.
    for (;;) {
      {
        std::lock_guard lock(mu_);
        all.splice(all.end(), threads_);
      }
      if (all.empty()) break;
      for (auto& w : all)
        if (w.thread.joinable()) w.thread.join();
      all.clear();
    }
  }

  std::pair<std::size_t, std::size_t> counts() const {
    std::lock_guard lock(mu_);
    return {live_, idle_};
  }

 private:
  struct Worker {
    std::thread thread;
    bool ended = false;
  };

  static void log_quietly(std::string_view what, std::string_view err, std::size_t threads) noexcept {
    try {
      log::warn(kTarget, what, {{"err", err}, {"threads", threads}});
    } catch (...) {
    }
  }

  // Runs work that gets no thread only so that it lets its connection go.
  static void refuse(std::function<void()> job) {
    t_refusing = true;
    try {
      job();
    } catch (...) {
    }
    t_refusing = false;
  }

  // Joins threads that have ended (under mu_).
  void reap() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->ended) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void work(std::list<Worker>::iterator self) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (jobs_.empty()) {
        if (shutdown_) break;
        ++idle_;
        const bool woke = cv_.wait_for(lock, idle_end_, [&] { return !jobs_.empty() || shutdown_; });
        --idle_;
        if (!woke && live_ > kWarmThreads) break;
        continue;
      }
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      // A job that throws loses its connection (closed as the job's stack
      // unwinds), not the thread.
      try {
        fn();
      } catch (...) {
        log_failure("a connection failed", std::current_exception());
      }
      fn = nullptr;
      lock.lock();
    }
    --live_;
    self->ended = true;
  }

  const std::size_t max_;
  const std::chrono::milliseconds idle_end_;
  const Transport::ThreadStart start_;
  Hub& hub_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // under mu_
  std::list<Worker> threads_;               // under mu_
  std::size_t live_ = 0;                    // under mu_
  std::size_t idle_ = 0;                    // under mu_
  bool shutdown_ = false;                   // under mu_
  bool start_failed_ = false;               // under mu_: logged once until a start succeeds
};

void Transport::Hub::hand_to_pool(std::unique_ptr<Connection> c) {
  // Owned by the job, so that a job never queued (or dropped) still closes
  // its connection.
  auto held = std::make_shared<std::unique_ptr<Connection>>(std::move(c));
  std::lock_guard lock(mu);
  if (!pool || stopped) return;
  pool->run_later([this, held] { serve(std::move(*held)); });
}

// ---------------------------------------------------------------- Transport

Transport::Transport() : hub_(std::make_unique<Hub>()) {
  hub_->serve = [this](std::unique_ptr<Connection> c) { serve_connection(std::move(c)); };
  new_task_queue = [this] { return new Pool(hub_->pool_size, *hub_); };
}

Transport::~Transport() { stop_connections(); }

void Transport::set_head_limits(const HeadLimits& limits) { hub_->limits = limits; }
void Transport::set_pool_size(std::size_t threads) { hub_->pool_size = threads; }
void Transport::set_pool_idle_end(std::chrono::milliseconds idle) { hub_->pool_idle_end = idle; }
void Transport::set_thread_start(ThreadStart start) { hub_->thread_start = std::move(start); }
void Transport::close_after_this_answer() { t_close_after = true; }

const std::vector<HeaderField>& Transport::long_header_lines() {
  static const std::vector<HeaderField> none;
  return t_long_lines ? *t_long_lines : none;
}

bool Transport::body_pending() { return t_body_pending; }

bool Transport::gather_body_first() {
  if (!t_body_pending || !t_gatherable) return false;
  t_gather = true;
  return true;
}

bool Transport::peer_sending() {
  if (t_fd < 0) return true;
  pollfd p{t_fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return true;
  char byte;
  const ssize_t n = ::recv(t_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // A reset is reported once, by this error; only later reads see the end.
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  return n > 0;
}

bool Transport::park_request(std::shared_ptr<Parked> parked) {
  if (!t_long_lines || !parked) return false;
  t_park = std::move(parked);
  return true;
}

std::shared_ptr<Parked> Transport::parked_request() { return t_resumed; }

const BodyRefusal* Transport::body_refusal() { return t_refusal; }

bool Transport::send_file_after_head(std::shared_ptr<const FileBody> body) {
  if (!t_long_lines || !body || t_file_body) return false;
  t_swallow = body->length;
  t_file_body = std::move(body);
  return true;
}

std::size_t Transport::pool_threads() const {
  std::lock_guard lock(hub_->mu);
  return hub_->pool ? hub_->pool->counts().first : 0;
}

void Transport::start_connections() {
  hub_->send_idle = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(write_timeout_sec_) +
                                                                          std::chrono::microseconds(write_timeout_usec_));
  hub_->start();
}
void Transport::stop_connections() { hub_->stop(); }
void Transport::cut_connections() { hub_->cut(); }

// On a pool thread, as the library hands over each accepted connection: a
// client's first head usually comes with the connection, and one that does
// not waits in the head reader like any other.
bool Transport::process_and_close_socket(socket_t sock) {
  std::unique_ptr<Connection> c;
  try {
    c = std::make_unique<Connection>(sock);
  } catch (...) {
    ::close(sock);
    throw;
  }
  if (t_refusing) return true;
  c->idle_until = Clock::now() + hub_->limits.idle;
  switch (next_head_here(*c)) {
    case NextHead::Here:
      serve_connection(std::move(c));
      break;
    case NextHead::Elsewhere:
      hub_->add(std::move(c));
      break;
    case NextHead::Closed:
      break;
  }
  return true;
}

Transport::NextHead Transport::next_head_here(Connection& c) const {
  const auto until = Clock::now() + kLinger;
  for (;;) {
    // A refused head is answered by the head reader, as any other. A whole
    // head is served here, with what of its body came with it; the rest of
    // a body is gathered by the head reader once its request has been
    // answered from the head (see Transport::body_pending), so that a
    // refusal from the head comes before any more of it is read.
    switch (c.settle(hub_->limits)) {
      case HeadScan::State::TooLarge:
      case HeadScan::State::Malformed:
        return NextHead::Elsewhere;
      case HeadScan::State::Complete:
        return NextHead::Here;
      case HeadScan::State::Incomplete:
        break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now());
    if (left.count() <= 0) return NextHead::Elsewhere;
    pollfd p{c.fd, POLLIN, 0};
    timespec ts{static_cast<time_t>(left.count() / 1'000'000'000), static_cast<long>(left.count() % 1'000'000'000)};
    const int rc = ::ppoll(&p, 1, &ts, nullptr);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return NextHead::Elsewhere;
    char chunk[16 * 1024];
    const ssize_t n = ::recv(c.fd, chunk, c.read_room(hub_->limits, sizeof chunk), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return NextHead::Closed;
    if (!c.head_until) c.head_until = Clock::now() + hub_->limits.deadline;
    c.append(chunk, static_cast<std::size_t>(n));
  }
}

namespace {

// What a pool thread holds while it answers one connection: the
// connection's thread-local state is set for the answer and cleared
// however the answer ends, an exception included.
class Answering {
 public:
  Answering(Transport::Connection& c, Transport::Hub& hub) : fd_(c.fd), hub_(hub) { hub_.serving(fd_, true); }
  ~Answering() {
    t_resumed.reset();
    t_long_lines = nullptr;
    t_fd = -1;
    t_body_pending = false;
    t_gather = false;
    t_gatherable = false;
    t_swallow = 0;
    t_refusal = nullptr;
    t_park.reset();
    t_file_body.reset();
    hub_.serving(fd_, false);
  }
  Answering(const Answering&) = delete;
  Answering& operator=(const Answering&) = delete;

 private:
  int fd_;
  Transport::Hub& hub_;
};

}  // namespace

void Transport::serve_connection(std::unique_ptr<Connection> c) {
  if (t_refusing) return;
  // A head refused on this thread goes to the head reader, which answers it.
  if (c->scan.state != HeadScan::State::Complete) return hub_->add(std::move(c));
  for (;;) {
    bool stopping;
    {
      std::lock_guard lock(hub_->mu);
      stopping = hub_->stopped;
    }
    c->gathering = false;
    // A body refused as far as it came is not read further; the request is
    // answered from its head with the refusal.
    if (!c->refusal && !c->body_whole()) {
      if (auto refused = c->body_refused(hub_->limits)) {
        c->refusal = std::move(*refused);
        c->keep_head_only();
      }
    }
    const bool whole = !c->refusal && c->body_whole();
    bool ok = false;
    bool closed = false;
    bool gather = false;
    std::shared_ptr<Parked> parked;
    std::shared_ptr<const FileBody> body;
    const bool last = stopping || c->served + 1 >= keep_alive_max_count_;
    t_close_after = false;
    {
      Answering answering(*c, *hub_);
      ConnectionStream stream(*c, whole ? c->request_end : c->scan.end, write_timeout_sec_, write_timeout_usec_);
      t_long_lines = &c->long_lines;
      t_fd = c->fd;
      t_body_pending = !whole;
      t_gatherable = !c->refusal && c->gatherable(hub_->limits);
      t_gather = false;
      t_refusal = c->refusal ? &*c->refusal : nullptr;
      t_resumed = std::move(c->parked);
      ok = process_request(stream, last, closed, nullptr);
      gather = t_gather;
      parked = std::move(t_park);
      body = std::move(t_file_body);
    }
    if (parked) {
      // Nothing was sent; the head stays for the second run, which only a
      // request that is all head can have.
      if (!ok || stopping || c->framing.kind != BodyFraming::Kind::None) return;
      c->parked = std::move(parked);
      return hub_->add(std::move(c));
    }
    if (gather) {
      // Nothing was sent: the head reader gathers the body (once it has
      // room for it), then the request is served again, whole.
      if (!ok || stopping) return;
      c->drop_expect();
      c->gathering = true;
      return hub_->add(std::move(c));
    }
    c->long_lines.clear();
    ++c->served;
    // Whatever the library read, the next request starts where this one's
    // framing ends; a body that never came whole leaves the connection
    // unusable. Either way the body's room goes back.
    if (whole) c->drop_request();
    c->release_room();
    if (!whole) t_close_after = true;
    const bool keep = ok && !closed && !last && !t_close_after;
    if (body) {
      // The head is out; the head reader sends the body, then waits for
      // the next head or closes.
      if (!ok) return;
      c->body = std::move(body);
      c->body_sent = 0;
      c->file_seen = 0;
      c->keep_after_body = keep;
      return hub_->add(std::move(c));
    }
    // An answer that ends the connection on purpose (an error before
    // routing, a body left unread) is let out before the close.
    if (ok && t_close_after) return hub_->linger(std::move(c));
    if (!keep) return;
    c->next_request(Clock::now(), hub_->limits);
    const NextHead next = next_head_here(*c);
    if (next == NextHead::Closed) return;
    if (next == NextHead::Elsewhere) break;
  }
  hub_->add(std::move(c));
}

}  // namespace quillfen::http::transport
