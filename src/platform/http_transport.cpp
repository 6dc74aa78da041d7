#include "platform/http_transport.h"

#include <netdb.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <linux/sockios.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "platform/ascii.h"
#include "platform/error.h"
#include "platform/log.h"
#include "platform/os.h"
#include "platform/peer_key.h"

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

// A chunked body's buffer grows by this much at a time, within its room,
// so that a short one never takes the memory a long one could.
constexpr std::size_t kChunkedStep = 256 * 1024;
// A connection's buffer larger than this goes once its request is answered
// (only what follows the request is kept), so that an idle keep-alive
// connection does not hold a large body's memory.
constexpr std::size_t kKeptCapacity = 64 * 1024;
// After a large room is given back (see kLargeRoom), memory that freed
// blocks hold goes back to the system, at most once per kGiveBackEvery.
constexpr std::chrono::milliseconds kGiveBackEvery{1'000};
// Heads' buffers this large in all, gone since memory last went back, let
// it go back too: thousands of unfinished heads leave their blocks behind.
constexpr std::size_t kHeadsGiveBack = 4 * 1024 * 1024;

constexpr std::string_view kTarget = "quillfen::http";
const std::string kLengthLimit = "length limit exceeded";
const std::string kBodyCut = "the connection closed before the body ended";
const std::string kBodyLate = "the body did not arrive in time";
const std::string kBadChunks = "invalid chunked encoding";
const std::string kNoRoom = "too many bodies are being received; try again later";

// The bridge from the library's call into our handler: the answer being
// written on this thread through one of our streams (see
// Transport::answering). A raw pointer, trivially destructible, so that a
// thread's first touch of it registers no destructor (which needs memory,
// and glibc aborts when that fails); it is set and put back only by
// AnswerScope.
thread_local Answer* t_answer = nullptr;
// Set while the library's accepting thread hands a new socket over (see
// Pool::enqueue): a socket handed over elsewhere (refused work) only
// closes.
thread_local bool t_accepting = false;

class AnswerScope {
 public:
  explicit AnswerScope(Answer& a) noexcept : before_(t_answer) { t_answer = &a; }
  ~AnswerScope() { t_answer = before_; }
  AnswerScope(const AnswerScope&) = delete;
  AnswerScope& operator=(const AnswerScope&) = delete;

 private:
  Answer* before_;
};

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

// The numeric address of a socket's peer ("127.0.0.1", "::ffff:10.0.0.2"),
// empty when it has none.
std::string peer_address(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  char host[NI_MAXHOST];
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
    return {};
  return host;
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

// ---------------------------------------------------------------- admission

// What decides who is let in, shared by the head reader and the pool: the
// open connections (Admission) and the body room (BodyRoom). Outlives
// every connection (the transport stops its connections before it goes).
struct Bounds {
  Admission connections;
  BodyRoom room;
  std::atomic<std::uint64_t> next_serial{1};
  // The bytes of unfinished heads wherever they wait: in the head reader,
  // on the thread reading a first head, in the hand-over queue.
  std::atomic<std::size_t> head_bytes{0};
};

using Decision = Admission::Decision;
using Event = Admission::Event;
using Where = Admission::Where;

// ---------------------------------------------------------------- connections

// Where a connection is, which says what the head reader waits for on it
// and until when (see Hub::set_phase and Connection::deadline). A
// connection on a pool thread is in none of them; it is handed back in the
// one it is to enter (Hub::add).
enum class Phase {
  Head,            // reading a head (or idle between requests)
  Draining,        // answered for the last time: the peer's bytes are read and dropped
  WaitingForRoom,  // a body waits for its room, its bytes left in the kernel
  Gathering,       // a body holds room and is read
  SendingFile,     // an answer's body goes out from a file
  WaitingForFile,  // the same, waiting for the file to grow rather than for the socket
  Parked,          // the request waits for its Parked record
};
constexpr std::size_t kPhases = 7;

// What one request on a connection holds, from its head to its answer:
// made afresh for each request (Connection::next_request).
struct RequestState {
  HeadScan scan;
  // The body of the request whose head is whole: its framing and, once
  // known, where the request ends in the buffer (the next one starts there).
  BodyFraming framing;
  ChunkScan chunks;
  std::size_t request_end = 0;
  bool over_limit = false;  // a Content-Length past the gathering limit: never read
  // The most body bytes its route takes (the server's limit until the
  // route says less; see Answer::limit_body).
  std::size_t body_limit = 0;
  // The body was refused: the request is answered from its head with this.
  std::optional<BodyRefusal> refusal;
  std::vector<HeaderField> long_lines;  // taken out of the head
  bool judged = false;  // its whole head was shown to the admission
};

// One answer's body that the head reader sends from a file: made afresh
// for each such answer (the connection's `send` is assigned a new one), so
// nothing of one body's progress reaches the next.
//
// A peer may read at its own pace, or pause: it is cut only once it has
// taken nothing for the send idle. What it has taken is what its side
// acknowledged (the bytes handed to the kernel less those the socket
// still holds), looked at when the idle runs out and renewed while it
// grows. Whether the last write moved bytes says nothing here: Linux tells
// a socket writable only once a third of its send buffer (up to a few MiB)
// has drained, so a reader taking a player's bit rate can go tens of
// seconds without a writable socket while its bytes are taken all along.
struct FileSend {
  // What the send waits for next, or how it ended.
  enum class Step { Socket, File, Done, Gone };

  FileSend() = default;
  FileSend(std::shared_ptr<const FileBody> file, bool keep) : body(std::move(file)), keep_after(keep) {}

  std::shared_ptr<const FileBody> body;
  bool keep_after = false;  // the connection waits for its next head after the body

  // Sends as much as the socket and the file allow now.
  Step step(int fd, Clock::time_point now, std::chrono::milliseconds send_idle) {
    if (!started) {
      started = true;
      file_grew_at = now;
      // The answer's head, written before, may still be in the socket.
      queued_before = unacknowledged(fd).value_or(0);
    }
    const Step s = body->chunked ? chunks(fd, now) : range(fd, now);
    // The idle runs from the moment the body waits for its peer: a wait
    // for the file before asked nothing of the peer.
    if (s == Step::Socket && waiting != Step::Socket) {
      acked_at_look = acknowledged(fd).value_or(acked_at_look);
      look_at = now + send_idle;
    }
    if (s == Step::Socket || s == Step::File) waiting = s;
    return s;
  }

  // While waiting for the socket, when the peer's progress is looked at
  // next; while waiting for the file, when a file that stopped growing is
  // given up.
  Clock::time_point deadline() const { return waiting == Step::File ? file_grew_at + kFileStall : look_at; }

  // At the deadline while waiting for the socket: whether the peer took
  // bytes since the last look (the next look is then one send idle on).
  bool peer_progressed(int fd, Clock::time_point now, std::chrono::milliseconds send_idle) {
    const auto acked = acknowledged(fd);
    if (!acked || *acked <= acked_at_look) return false;
    acked_at_look = *acked;
    look_at = now + send_idle;
    return true;
  }

 private:
  // The bytes the socket holds that its peer has not acknowledged; none
  // for a socket that cannot say.
  static std::optional<std::uint64_t> unacknowledged(int fd) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
    return static_cast<std::uint64_t>(queued);
  }
  // Of what the socket held at the start and what was handed to it since,
  // what the peer has acknowledged.
  std::optional<std::uint64_t> acknowledged(int fd) const {
    const auto queued = unacknowledged(fd);
    if (!queued) return std::nullopt;
    const std::uint64_t total = queued_before + handed;
    return total > *queued ? total - *queued : 0;
  }

  // How far the file's writer is (all of it when it has none); none once
  // it gave up, when the body is cut.
  std::optional<std::uint64_t> written_so_far(Clock::time_point now) {
    if (!body->written) return body->offset + body->length;
    const auto w = body->written();
    if (w && *w > file_seen) {
      file_seen = *w;
      file_grew_at = now;
    }
    return w;
  }

  // Bytes of the file from `at` up to `ready`, one piece.
  Step send_piece(int fd, std::uint64_t at, std::uint64_t ready) {
    off_t off = static_cast<off_t>(at);
    const ssize_t n =
        ::sendfile(fd, body->fd, &off, static_cast<std::size_t>(std::min<std::uint64_t>(ready - at, kSendPiece)));
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Step::Socket;
    // A peer that went away, or a file shorter than its answer said.
    if (n <= 0) return Step::Gone;
    sent += static_cast<std::uint64_t>(n);
    handed += static_cast<std::uint64_t>(n);
    tell_taken(fd);
    return Step::Socket;
  }

  // Tells the file's writer how much of the body its peer has taken: what
  // was handed over less all the socket still holds, as if every byte
  // there were the body's. Bytes in the socket may still be read from the
  // file's pages (sendfile hands over pages, not copies), so a writer that
  // drops what lies behind this loses nothing the peer has yet to get.
  void tell_taken(int fd) {
    if (!body->taken) return;
    const std::uint64_t queued = unacknowledged(fd).value_or(sent);
    const std::uint64_t taken = sent > queued ? sent - queued : 0;
    if (taken <= told) return;
    told = taken;
    body->taken(taken);
  }

  // A body of a known length: the file's range, as the file has it.
  Step range(int fd, Clock::time_point now) {
    const FileBody& b = *body;
    if (sent >= b.length) return Step::Done;
    const auto w = written_so_far(now);
    if (!w) return Step::Gone;
    const std::uint64_t ready = std::min(b.offset + b.length, *w);
    const std::uint64_t at = b.offset + sent;
    if (ready <= at) {
      // A writer keeping a window waits for what the peer takes meanwhile.
      tell_taken(fd);
      return Step::File;
    }
    if (send_piece(fd, at, ready) == Step::Gone) return Step::Gone;
    return sent < b.length ? Step::Socket : Step::Done;
  }

  // A body of no known length goes out in chunks, each what the file has
  // grown by since the last: its size line, its bytes, its line end; then
  // the last chunk, once its writer has finished and all of it is out.
  Step chunks(int fd, Clock::time_point now) {
    const FileBody& b = *body;
    bool sent_piece = false;  // one piece of the file per turn, as for a range
    for (;;) {
      if (!frame.empty()) {
        const ssize_t n = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Step::Socket;
        if (n <= 0) return Step::Gone;
        frame.erase(0, static_cast<std::size_t>(n));
        handed += static_cast<std::uint64_t>(n);
        if (!frame.empty()) return Step::Socket;
        if (last_chunk_sent) return Step::Done;
        continue;
      }
      const std::uint64_t at = b.offset + sent;
      if (chunk_left > 0) {
        if (sent_piece) return Step::Socket;
        const std::uint64_t before = sent;
        if (send_piece(fd, at, at + chunk_left) == Step::Gone) return Step::Gone;
        if (sent == before) return Step::Socket;
        sent_piece = true;
        chunk_left -= sent - before;
        if (chunk_left == 0) frame = "\r\n";
        continue;
      }
      // Asked before how far it is, so that a writer that finishes between
      // the two is not taken as done short of its end.
      const bool finished = b.finished && b.finished();
      const auto w = written_so_far(now);
      if (!w) return Step::Gone;
      if (*w > at) {
        chunk_left = std::min<std::uint64_t>(*w - at, kSendPiece);
        frame = fmt::format("{:x}\r\n", chunk_left);
        continue;
      }
      if (finished) {
        frame = "0\r\n\r\n";
        last_chunk_sent = true;
        continue;
      }
      tell_taken(fd);
      return Step::File;
    }
  }

  bool started = false;
  Step waiting = Step::File;  // the last wait step() asked for
  std::uint64_t sent = 0;     // of the file's bytes, from body->offset
  std::uint64_t handed = 0;   // every byte handed to the socket, framing included
  std::uint64_t told = 0;     // the body's bytes the writer was told are taken
  std::uint64_t queued_before = 0;
  std::uint64_t file_seen = 0;
  Clock::time_point file_grew_at;
  // A body sent in chunks: framing not yet sent, and what is left of the
  // chunk whose size line went out.
  std::string frame;
  std::uint64_t chunk_left = 0;
  bool last_chunk_sent = false;
  // The peer's acknowledged bytes at the last look, and the next look.
  std::uint64_t acked_at_look = 0;
  Clock::time_point look_at;
};

struct Transport::Connection {
  // Counted from here (see Admission): the caller asks for its admission
  // at once.
  Connection(int socket, Bounds& b, std::string peer)
      : fd(socket), bounds(b), serial(b.next_serial.fetch_add(1)), address(peer_key(peer)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    release_room();
    count_head_bytes(0);
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
    // Counted until its socket is closed.
    try {
      bounds.connections.decide(serial, Event::closed(), Clock::now());
    } catch (...) {
    }
  }

  // Its unfinished head now holds `bytes` of buffer (0: none, or whole).
  void count_head_bytes(std::size_t bytes) noexcept {
    if (bytes == head_counted) return;
    if (head_counted == 0) head_began = Clock::now();
    if (bytes > head_counted)
      bounds.head_bytes.fetch_add(bytes - head_counted);
    else
      bounds.head_bytes.fetch_sub(head_counted - bytes);
    head_counted = bytes;
  }
  void count_unfinished_head() noexcept {
    count_head_bytes(request.scan.state == HeadScan::State::Incomplete && !buf.empty() ? buf.capacity() : 0);
  }

  // Off loopback, a connection whose last request did not show the token.
  bool stranger(const HeadLimits& limits) const { return limits.strangers_apart && !owner; }

  // The deadline of the phase the connection is in.
  Clock::time_point deadline() const {
    switch (phase) {
      case Phase::Parked: return Clock::time_point::max();  // its record bounds the wait
      case Phase::SendingFile:
      case Phase::WaitingForFile: return send.deadline();
      case Phase::Draining: return drain_until;
      case Phase::WaitingForRoom: return room_wait_until;
      case Phase::Gathering: {
        // Whole within its deadline, never still for long, and never under
        // the floor rate once its grace has passed.
        const std::size_t got = wire_bytes() - std::min(wire_bytes(), wire_at_grant);
        const auto floor = granted_at + std::max<Clock::duration>(
                                            kBodyFloorGrace, std::chrono::milliseconds(got * 1000 / kBodyFloorRate));
        return std::min({gather_until, progress_at + kBodyStall, floor});
      }
      case Phase::Head: break;
    }
    if (buf.empty()) return head_until ? std::min(idle_until, *head_until) : idle_until;
    return *head_until;
  }

  // Whether the request's body is all in `buf` (from its head to
  // request_end).
  bool body_whole() const {
    switch (request.framing.kind) {
      case BodyFraming::Kind::None: return true;
      case BodyFraming::Kind::Length: return !request.over_limit && buf.size() >= request.request_end;
      case BodyFraming::Kind::Chunked: return request.chunks.state == ChunkScan::State::Done;
    }
    return true;
  }
  // Why the body, as far as it came, is not gathered: a chunked body that
  // is malformed, over its route's body limit, or over its wire limit
  // without its end. A Content-Length over the limit is the handler's to
  // refuse (the body is never read).
  std::optional<BodyRefusal> body_refused() const {
    const RequestState& r = request;
    if (r.framing.kind != BodyFraming::Kind::Chunked || r.chunks.state == ChunkScan::State::Done) return std::nullopt;
    if (r.chunks.state == ChunkScan::State::Malformed) return BodyRefusal{400, kBadChunks};
    if (r.chunks.data > r.body_limit || wire_bytes() >= wire_limit_of(r.body_limit))
      return BodyRefusal{413, kLengthLimit};
    return std::nullopt;
  }
  // Whether the body, so far, is one the server gathers.
  bool gatherable() const {
    if (request.framing.kind == BodyFraming::Kind::Length) return !request.over_limit;
    return !body_refused();
  }
  // The body's bytes read so far, its framing included.
  std::size_t wire_bytes() const { return buf.size() > request.scan.end ? buf.size() - request.scan.end : 0; }

  // The room a body needs before any of it is read: its whole length, or
  // for a chunked body the wire limit of its route's body limit (taken at
  // once, so that bodies that have begun never wait for each other's room).
  std::size_t room_needed() const {
    if (request.framing.kind == BodyFraming::Kind::Length) return static_cast<std::size_t>(request.framing.length);
    return wire_limit_of(request.body_limit);
  }
  // The room was granted: its deadlines run from now.
  void granted(std::size_t bytes, const HeadLimits& limits) {
    room = bytes;
    granted_at = progress_at = Clock::now();
    gather_until = granted_at + limits.body_deadline;
    wire_at_grant = wire_bytes();
  }
  // The body's room goes back, or its place in the queue.
  void release_room() noexcept {
    if (!room_asked) return;
    room_asked = false;
    room = 0;
    try {
      bounds.room.leave(serial);
    } catch (...) {
    }
  }

  // How many more bytes to read (at most `most`): while the head arrives,
  // no more than one past its limit; once it is whole, only what the body's
  // room holds, and nothing without room.
  std::size_t read_room(const HeadLimits& limits, std::size_t most) const {
    if (request.scan.state != HeadScan::State::Complete) {
      const std::size_t limit = limits.max_bytes + 1;
      return std::min(limit > buf.size() ? limit - buf.size() : 1, most);
    }
    const std::size_t end = request.scan.end + room;
    return end > buf.size() ? std::min(most, end - buf.size()) : 0;
  }
  // Appends bytes read. A body's buffer never grows past its room: a sized
  // one is made its exact size once, a chunked one grows by steps.
  void append(const char* data, std::size_t n) {
    if (request.scan.state == HeadScan::State::Complete && room > 0 && buf.capacity() - buf.size() < n) {
      const std::size_t end = request.scan.end + room;
      std::size_t want =
          request.framing.kind == BodyFraming::Kind::Length ? end : std::min(end, buf.size() + kChunkedStep);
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
  // While it waits, a connection keeps no more buffer than it holds.
  void trim_buffer() {
    if (buf.capacity() > kIdleBuffer && buf.capacity() > buf.size() * 2) buf.shrink_to_fit();
  }
  // Only the head stays: the body is refused and not read further (and
  // its client is not asked for it with a 100 Continue).
  void keep_head_only() {
    drop_expect();
    buf.resize(request.scan.end);
    buf.shrink_to_fit();
    request.request_end = request.scan.end;
    release_room();
  }
  // After the answer to a whole request: the bytes that follow it stay, a
  // large buffer does not.
  void drop_request() {
    if (buf.capacity() > kKeptCapacity) {
      std::string rest(std::string_view(buf).substr(std::min(request.request_end, buf.size())));
      buf.swap(rest);
    } else {
      buf.erase(0, request.request_end);
    }
    release_room();
  }

  // Ready for the connection's next request.
  void next_request(Clock::time_point now, const HeadLimits& limits) {
    request = RequestState{};
    release_room();
    idle_until = now + limits.idle;
    head_until = now + limits.deadline;
  }

  // The interim 100 went out when the head was first answered from; the
  // request served again must not send a second one.
  void drop_expect() {
    RequestState& r = request;
    std::size_t at = buf.find("\r\n");
    if (at == std::string::npos || at >= r.scan.end) return;
    at += 2;
    while (at < r.scan.end) {
      const std::size_t end = buf.find("\r\n", at);
      if (end == std::string::npos || end >= r.scan.end || end == at) break;
      const std::string_view line = std::string_view(buf).substr(at, end - at);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || !ascii::iequals(line.substr(0, colon), "expect")) {
        at = end + 2;
        continue;
      }
      const std::size_t size = end + 2 - at;
      buf.erase(at, size);
      r.scan.end -= size;
      r.scan.pos -= size;
      if (r.request_end >= size) r.request_end -= size;
      if (r.chunks.pos >= size) r.chunks.pos -= size;
      if (r.chunks.trailer_start >= size) r.chunks.trailer_start -= size;
    }
  }

  // A chunked body's trailer fields are read within the scanner's bounds
  // and dropped: the library reads none, and takes the body whole only
  // when its last chunk is followed by the blank line at once.
  void drop_trailers() {
    RequestState& r = request;
    const std::size_t fields_end = r.chunks.pos - 2;
    if (r.chunks.state != ChunkScan::State::Done || fields_end <= r.chunks.trailer_start) return;
    const std::size_t size = fields_end - r.chunks.trailer_start;
    buf.erase(r.chunks.trailer_start, size);
    r.chunks.pos -= size;
    r.request_end = r.chunks.pos;
  }

  int fd;
  Bounds& bounds;
  const std::uint64_t serial;  // never reused, unlike the descriptor
  const std::string address;   // the peer's key (see peer_key)
  bool looking = false;  // accepted over the bounds: decided on its whole head
  bool owner = false;          // its last request showed the token (off loopback)
  Phase phase = Phase::Head;   // set by Hub::set_phase only
  bool phase_counted = false;  // in Hub::in_phase
  bool watched = false;  // in the head reader's epoll set
  std::string buf;  // read and not yet handed to the library: the next request's start
  std::size_t served = 0;
  Clock::time_point idle_until;
  std::optional<Clock::time_point> head_until;  // set by the first byte, or by the previous answer
  Clock::time_point drain_until;
  std::size_t drained = 0;
  RequestState request;  // the request being read or answered
  // Head bytes counted against HeadLimits::head_budget (see Bounds::head_bytes).
  std::size_t head_counted = 0;
  Clock::time_point head_began;
  bool head_listed = false;  // in Hub::heads

  // The body's room: asked for (queued or granted), and how much of it
  // was granted (nothing is read before).
  bool room_asked = false;
  std::size_t room = 0;
  Clock::time_point room_wait_until;  // WaitingForRoom
  Clock::time_point granted_at, progress_at, gather_until;  // Gathering
  std::size_t wire_at_grant = 0;

  // A body the head reader sends from a file (SendingFile, WaitingForFile).
  FileSend send;

  // A request set aside by its handler: its head (and long lines) stay for
  // the second run.
  std::shared_ptr<Parked> parked;
  bool peer_half_closed = false;

  // Scans what arrived; a whole head is judged and its long lines taken
  // out, and then its body is followed to its end.
  HeadScan::State settle(const HeadLimits& limits) {
    RequestState& r = request;
    const bool was_complete = r.scan.state == HeadScan::State::Complete;
    scan_head(buf, r.scan, limits);
    if (r.scan.state == HeadScan::State::Complete && !was_complete) {
      if (!judge_framing(std::string_view(buf).substr(0, r.scan.end), &r.framing)) {
        r.scan.state = HeadScan::State::Malformed;
        return r.scan.state;
      }
      r.long_lines = take_long_lines(buf, r.scan.end, limits.long_fields);
      r.request_end = r.scan.end;
      r.chunks = ChunkScan{};
      r.chunks.pos = r.scan.end;
      r.body_limit = limits.max_body;
      r.over_limit = r.framing.kind == BodyFraming::Kind::Length && r.framing.length > limits.max_body;
      if (r.framing.kind == BodyFraming::Kind::Length && !r.over_limit)
        r.request_end = r.scan.end + static_cast<std::size_t>(r.framing.length);
    }
    // A malformed body leaves the head whole: it is the body that is
    // refused (see body_refused).
    if (r.scan.state == HeadScan::State::Complete && r.framing.kind == BodyFraming::Kind::Chunked &&
        r.chunks.state != ChunkScan::State::Done && r.chunks.state != ChunkScan::State::Malformed) {
      scan_chunks(buf, r.chunks);
      if (r.chunks.state == ChunkScan::State::Done) {
        r.request_end = r.chunks.pos;
        drop_trailers();
      }
    }
    return r.scan.state;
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
  ConnectionStream(Transport::Connection& c, Answer& answer, std::size_t end, time_t wsec, time_t wusec)
      : c_(c), a_(answer), end_(std::min(end, c.buf.size())), wsec_(wsec), wusec_(wusec) {}

  bool is_readable() const override { return off_ < end_; }

  // A peer that half-closed after its request still reads its answer: only
  // a failed send says it has gone.
  // A refusal goes out only as far as the socket takes it at once.
  bool is_writable() const override {
    return a_.refusal ? wait_for(c_.fd, POLLOUT, 0, 0) : wait_for(c_.fd, POLLOUT, wsec_, wusec_);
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
    if (a_.gather || a_.park) return static_cast<ssize_t>(size);
    // The bytes of a body handed to the head reader (send_file_after_head).
    if (a_.swallow > 0) {
      const std::uint64_t n = std::min<std::uint64_t>(size, a_.swallow);
      a_.swallow -= n;
      return static_cast<ssize_t>(n);
    }
    // Never a blocking send: one of many bytes to a peer that reads
    // nothing would hold this thread past any time-out. What the socket
    // takes now goes; the library asks again for the rest, and each wait
    // for room is bounded by the write time-out.
    // A socket that polls writable yet takes nothing (the system short of
    // socket memory) gets the write time-out in all, not one per poll.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(wsec_) +
                       std::chrono::microseconds(wusec_);
    for (;;) {
      if (!is_writable()) return -1;
      ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (a_.refusal || std::chrono::steady_clock::now() >= until) return -1;
        continue;
      }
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
  Answer& a_;
  std::size_t off_ = 0;
  std::size_t end_;
  time_t wsec_, wusec_;
};

}  // namespace

// ---------------------------------------------------------------- the head reader

// One thread waits on every connection that is between requests; a
// connection leaves it with a whole head (for a pool thread), refused, or
// closed. The same thread sends the bodies handed over as file parts. Its
// loop only moves connections between phases (set_phase); admission to the
// body room is the BodyRoom's to decide.
struct Transport::Hub {
  HeadLimits limits;
  std::size_t pool_size = CPPHTTPLIB_THREAD_POOL_COUNT;
  std::chrono::milliseconds pool_idle_end = kPoolIdleEnd;
  std::function<void(std::unique_ptr<Connection>)> serve;  // runs on a pool thread
  Transport::ThreadStart thread_start = [](std::function<void()> fn) {
    return threads::SizedThread(threads::kWorkStack, std::move(fn));
  };

  int epoll_fd = -1;
  int wake_fd = -1;
  threads::SizedThread thread;

  std::mutex mu;
  bool stopped = false;                           // under mu
  Pool* pool = nullptr;                           // under mu
  std::vector<std::pair<std::unique_ptr<Connection>, Phase>> incoming;  // under mu
  std::vector<std::uint64_t> replaced;            // under mu: serials to close
  // The sockets of the requests being answered on pool threads.
  std::unordered_multiset<int> active;  // under mu

  // The thread's own: the connections it holds, by descriptor and by
  // serial, and how many are in each phase (kept by set_phase and leave
  // only).
  std::unordered_map<int, std::unique_ptr<Connection>> waiting;
  std::unordered_map<std::uint64_t, int> by_serial;
  std::array<std::size_t, kPhases> in_phase{};
  // Unfinished heads by when they began, and their bytes in all.
  std::set<std::pair<Clock::time_point, std::uint64_t>> heads;
  std::size_t head_bytes_gone = 0;  // since memory last went back
  std::atomic<bool> stopping{false};  // for the accepting thread's wait
  // Off loopback: whether a whole head's fields carry a valid credential.
  Transport::CredentialCheck credential;

  Bounds bounds;
  Clock::time_point last_give_back;

  Hub() {
    bounds.room.on_room([this] { wake(); });
  }

  ~Hub() {
    stop();
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  std::size_t count(Phase p) const { return in_phase[static_cast<std::size_t>(p)]; }

  void start() {
    if (thread.joinable()) return;
    BodyRoom::Limits room;
    room.budget = limits.body_budget;
    bounds.room.set_limits(room);
    rlimit files{};
    const std::size_t descriptors = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                                        ? static_cast<std::size_t>(files.rlim_cur)
                                        : 2 * kMaxConnections;
    bounds.connections.set_limits(Admission::limits_for(descriptors, limits.strangers_apart));
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) throw os_error("creating the connection poller", errno);
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) throw os_error("creating the connection poller", errno);
    if (!interest(wake_fd, EPOLLIN, false, true)) throw os_error("creating the connection poller", errno);
    thread = threads::SizedThread(threads::kWorkStack, [this] { run_guarded(); });
  }

  void stop() {
    stopping = true;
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

  // From any thread: the connection enters `phase` in the head reader;
  // after stop it is closed instead.
  void add(std::unique_ptr<Connection> c, Phase phase) {
    {
      std::lock_guard lock(mu);
      if (stopped || !thread.joinable()) return;
      incoming.emplace_back(std::move(c), phase);
    }
    wake();
  }

  // From any thread: a connection was let in in place of `serial`, which
  // the head reader closes (see Admission::busy for one that left its
  // wait meanwhile).
  void replace(std::uint64_t serial) {
    {
      std::lock_guard lock(mu);
      replaced.push_back(serial);
    }
    wake();
  }

  // A connection whose last answer is written: its peer gets a moment to
  // read it before the close, which would otherwise reset the connection
  // while unread bytes of its request remain.
  void linger(std::unique_ptr<Connection> c) {
    ::shutdown(c->fd, SHUT_WR);
    add(std::move(c), Phase::Draining);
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

  // The only caller of epoll_ctl: `events` for a descriptor, added to the
  // set, changed, or (remove) taken out of it.
  bool interest(int fd, std::uint32_t events, bool watched, bool add, bool remove = false) const {
    if (remove) return ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr) == 0;
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    return ::epoll_ctl(epoll_fd, watched || !add ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  // What the head reader waits for on a connection in a phase.
  static std::uint32_t events_of(const Connection& c) {
    switch (c.phase) {
      case Phase::Head:
      case Phase::Draining:
      case Phase::Gathering: return EPOLLIN | EPOLLRDHUP;
      // Its bytes stay in the kernel; only an error or a hang-up is told.
      case Phase::WaitingForRoom: return 0;
      case Phase::SendingFile: return EPOLLOUT;
      // A socket that can take bytes must not wake this thread while the
      // file has none for it.
      case Phase::WaitingForFile: return 0;
      // Bytes a parked request's peer sends ahead must not wake this
      // thread; only its close, and after a half-close only an error.
      case Phase::Parked: return c.peer_half_closed ? 0u : static_cast<std::uint32_t>(EPOLLRDHUP);
    }
    return 0;
  }

  // Head bytes of an unfinished head count against the head budget; past
  // it the oldest unfinished head is closed. The bytes of one that ends
  // (whole, or closed) are given back.
  void count_head(Connection& c) {
    const bool unfinished = c.phase == Phase::Head && c.request.scan.state == HeadScan::State::Incomplete &&
                            !c.buf.empty();
    if (!unfinished && c.head_listed) {
      heads.erase({c.head_began, c.serial});
      c.head_listed = false;
    }
    const std::size_t before = c.head_counted;
    c.count_head_bytes(unfinished ? c.buf.capacity() : 0);
    if (c.head_counted < before) head_bytes_gone += before - c.head_counted;
    if (unfinished && !c.head_listed) {
      heads.emplace(c.head_began, c.serial);
      c.head_listed = true;
    }
  }
  // Past the budget (counting heads wherever they wait) the oldest of
  // those here goes.
  void over_head_budget() {
    while (bounds.head_bytes.load() > limits.head_budget && !heads.empty()) {
      const auto oldest = heads.begin()->second;
      const auto at = by_serial.find(oldest);
      if (at == by_serial.end()) {
        heads.erase(heads.begin());  // never: kept with the connection
        continue;
      }
      forget(at->second);
    }
  }

  // A connection of `waiting` leaves its phase (set_phase into another, or
  // forget/take): the counts and interests that phase held go.
  void leave_phase(Connection& c) {
    if (!c.phase_counted) return;
    c.phase_counted = false;
    --in_phase[static_cast<std::size_t>(c.phase)];
  }

  // Moves a connection of `waiting` into a phase: its deadline starts as
  // the phase says, and what the head reader waits for on it follows.
  // False when the poller refused it, or it was replaced (the caller
  // drops it).
  bool set_phase(Connection& c, Phase p) {
    leave_phase(c);
    c.phase = p;
    ++in_phase[static_cast<std::size_t>(p)];
    c.phase_counted = true;
    const auto now = Clock::now();
    switch (p) {
      case Phase::Draining:
        c.drain_until = now + kDrainTime;
        std::string().swap(c.buf);
        c.release_room();
        break;
      case Phase::WaitingForRoom:
        // No shorter than a head's own time to arrive.
        c.room_wait_until = now + limits.deadline;
        c.trim_buffer();
        break;
      case Phase::SendingFile:
      case Phase::WaitingForFile:
        if (!c.watched) set_blocking(c.fd, false);
        break;
      case Phase::Parked: c.trim_buffer(); break;
      case Phase::Head:
        if (c.buf.empty()) c.trim_buffer();
        break;
      case Phase::Gathering: break;
    }
    count_head(c);
    if (!enter(c, where_of(p))) return false;
    if (!interest(c.fd, events_of(c), c.watched, true)) return false;
    c.watched = true;
    return true;
  }

  void hand_to_pool(std::unique_ptr<Connection> c);

  static Where where_of(Phase p) {
    switch (p) {
      case Phase::Head: return Where::Head;
      case Phase::Draining: return Where::Draining;
      case Phase::WaitingForRoom:
      case Phase::Gathering: return Where::Body;
      case Phase::SendingFile:
      case Phase::WaitingForFile:
      case Phase::Parked: break;
    }
    return Where::Other;
  }

  // The one place the admission's decisions are carried out: a connection
  // replaced is closed by the head reader (see take_incoming; one that has
  // left meanwhile is refused where it next enters a phase). Whether the
  // connection asked about stays.
  bool carry_out(const Decision& d) {
    if (d.replaces) replace(*d.replaces);
    return d.stays();
  }
  bool enter(Connection& c, Where w) {
    return carry_out(bounds.connections.decide(c.serial, Event::enter(w, c.buf.size()), Clock::now()));
  }

  // A whole head: off loopback it shows whether it carries a credential
  // (what the router's token check takes), and a connection looked at is
  // let in or refused on it. False: the caller closes it.
  bool judge_head(Connection& c) {
    c.request.judged = true;
    const bool credentialed = limits.strangers_apart && credential && credential(credential_fields(c));
    if (!carry_out(bounds.connections.decide(c.serial, Event::head(credentialed), Clock::now()))) return false;
    c.looking = false;
    return true;
  }

  // The head's Authorization and Cookie fields, long ones included.
  static std::vector<HeaderField> credential_fields(const Connection& c) {
    std::vector<HeaderField> out;
    const auto wanted = [](std::string_view name) {
      return ascii::iequals(name, "authorization") || ascii::iequals(name, "cookie");
    };
    const std::string_view head = std::string_view(c.buf).substr(0, std::min(c.request.scan.end, c.buf.size()));
    std::size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at + 2 < head.size()) {
      at += 2;
      const std::size_t end = head.find("\r\n", at);
      if (end == std::string_view::npos || end == at) break;
      const std::string_view line = head.substr(at, end - at);
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos && wanted(line.substr(0, colon))) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        out.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      }
      at = end;
    }
    for (const auto& f : c.request.long_lines)
      if (wanted(f.first)) out.push_back(f);
    return out;
  }

  // On the library's accepting thread, for every socket it accepts: the
  // connection counts from here, and is let in (its first head read on a
  // pool thread), looked at once without waiting, or closed.
  void accepted(int sock) {
    std::unique_ptr<Connection> c;
    try {
      c = std::make_unique<Connection>(sock, bounds, peer_address(sock));
    } catch (...) {
      ::close(sock);
      throw;
    }
    const auto now = Clock::now();
    c->idle_until = now + limits.idle;
    const Decision d = bounds.connections.decide(c->serial, Event::accept(c->address), now);
    if (!carry_out(d)) return;
    if (d.kind != Decision::Kind::Look) return hand_to_pool(std::move(c));
    c->looking = true;
    c->idle_until = c->head_until.emplace(now + kLookTime);
    char chunk[16 * 1024];
    const ssize_t n = ::recv(c->fd, chunk, c->read_room(limits, sizeof chunk), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
    if (n > 0) c->append(chunk, static_cast<std::size_t>(n));
    switch (c->settle(limits)) {
      case HeadScan::State::Complete:
        if (judge_head(*c)) hand_to_pool(std::move(c));
        return;
      case HeadScan::State::Incomplete:
        c->count_unfinished_head();
        return add(std::move(c), Phase::Head);
      case HeadScan::State::TooLarge:
      case HeadScan::State::Malformed: return;  // not worth a place over the bounds
    }
  }

  // Takes a connection out of the head reader, to close it or hand it on.
  std::unique_ptr<Connection> take_out(int fd) {
    const auto it = waiting.find(fd);
    if (it == waiting.end()) return nullptr;
    auto owned = std::move(it->second);
    waiting.erase(it);
    if (!owned) return nullptr;
    by_serial.erase(owned->serial);
    leave_phase(*owned);
    // Its head bytes stay counted while it holds them (see
    // Connection::count_head_bytes).
    if (owned->head_listed) {
      heads.erase({owned->head_began, owned->serial});
      owned->head_listed = false;
    }
    if (owned->watched) interest(fd, 0, true, false, true);
    owned->watched = false;
    return owned;
  }

  // The connection leaves the head reader, closed.
  void forget(int fd) {
    if (auto c = take_out(fd)) head_bytes_gone += c->head_counted;
  }

  // Takes a connection out of the head reader to hand it on; none when it
  // was replaced meanwhile (it is closed).
  std::unique_ptr<Connection> take(int fd) {
    auto owned = take_out(fd);
    if (owned && !enter(*owned, Where::Answering)) return nullptr;
    return owned;
  }

  void refuse(Connection& c, const std::string& answer) {
    [[maybe_unused]] auto n = ::send(c.fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(c.fd, SHUT_WR);
    if (!set_phase(c, Phase::Draining)) forget(c.fd);
  }

  // A head is whole, refused, or still arriving.
  void judge(int fd) {
    Connection& c = *waiting.at(fd);
    switch (c.settle(limits)) {
      case HeadScan::State::Complete:
        // One looked at is decided here, so that a refusal costs no
        // thread hand-over.
        if (c.looking && !judge_head(c)) return forget(fd);
        hand_to_pool(take(fd));
        break;
      case HeadScan::State::TooLarge:
        if (c.looking) return forget(fd);
        refuse(c, head_too_large_answer());
        break;
      case HeadScan::State::Malformed:
        if (c.looking) return forget(fd);
        refuse(c, malformed_head_answer());
        break;
      case HeadScan::State::Incomplete:
        count_head(c);
        if (!enter(c, Where::Head)) return forget(fd);
        over_head_budget();
        break;
    }
  }

  // Sends what it can of a connection's body and moves it to the phase
  // its send waits in; at the body's end the connection waits for its
  // next head, or closes.
  void send_body(int fd) {
    Connection& c = *waiting.at(fd);
    const auto now = Clock::now();
    switch (c.send.step(fd, now, limits.send_idle)) {
      case FileSend::Step::Socket:
        if (c.phase != Phase::SendingFile && !set_phase(c, Phase::SendingFile)) forget(fd);
        return;
      case FileSend::Step::File:
        if (c.phase != Phase::WaitingForFile && !set_phase(c, Phase::WaitingForFile)) forget(fd);
        return;
      case FileSend::Step::Gone: return forget(fd);
      case FileSend::Step::Done: break;
    }
    const bool keep = c.send.keep_after;
    c.send = FileSend{};
    set_blocking(fd, true);
    // A last answer lingers as any other does: a close with the peer's
    // bytes unread would reset the connection and lose the body's tail
    // still in the socket.
    if (!keep) {
      ::shutdown(fd, SHUT_WR);
      if (!set_phase(c, Phase::Draining)) forget(fd);
      return;
    }
    c.next_request(now, limits);
    if (!set_phase(c, Phase::Head)) return forget(fd);
    if (!c.buf.empty()) judge(fd);
  }

  void readable(int fd, std::uint32_t events) {
    auto it = waiting.find(fd);
    if (it == waiting.end() || !it->second) return;
    Connection& c = *it->second;
    char chunk[16 * 1024];
    switch (c.phase) {
      case Phase::SendingFile:
      case Phase::WaitingForFile:
        if (events & (EPOLLHUP | EPOLLERR)) return forget(fd);
        return send_body(fd);
      case Phase::Parked: return parked_peer(fd, c, events);
      // Watched for errors only: its peer has gone.
      case Phase::WaitingForRoom: return forget(fd);
      case Phase::Gathering: return gather(fd, c, chunk, sizeof chunk);
      case Phase::Draining: {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n > 0) c.drained += static_cast<std::size_t>(n);
        if (n <= 0 || c.drained > kDrainBytes) forget(fd);
        return;
      }
      case Phase::Head: break;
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
      c.peer_half_closed = true;
      if (!set_phase(c, Phase::Parked)) forget(fd);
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
    c.progress_at = Clock::now();
    settled_body(fd, c);
  }

  void settled_body(int fd, Connection& c) {
    c.settle(limits);
    if (c.body_whole()) return hand_to_pool(take(fd));
    if (auto refused = c.body_refused()) refuse_body(fd, std::move(*refused));
  }

  // The body is not gathered: its request is answered from the head on a
  // pool thread (through the router, so the answer carries what every
  // answer does), and the connection then closes.
  void refuse_body(int fd, BodyRefusal why) {
    auto owned = take(fd);
    if (!owned) return;
    owned->keep_head_only();
    owned->request.refusal = std::move(why);
    hand_to_pool(std::move(owned));
  }

  // A body asks for its room: it waits for it, or is refused at once when
  // it cannot be admitted and its address has too many waiting. A
  // stranger's body takes the strangers' room.
  void ask_room(int fd, Connection& c) {
    c.room_asked = true;
    const auto cls = c.stranger(limits) ? BodyRoom::Class::Stranger : BodyRoom::Class::Owner;
    if (bounds.room.ask(c.serial, c.address, c.room_needed(), cls) == BodyRoom::Asked::Refused) {
      c.room_asked = false;
      return refuse_body(fd, BodyRefusal{503, kNoRoom, kRoomRetryAfterSeconds});
    }
  }

  // Bodies the room admits now start to be read.
  void grant_room() {
    for (const std::uint64_t serial : bounds.room.admit()) {
      const auto at = by_serial.find(serial);
      if (at == by_serial.end() || waiting.at(at->second)->phase != Phase::WaitingForRoom) {
        bounds.room.leave(serial);  // gone meanwhile
        continue;
      }
      const int fd = at->second;
      guarded(fd, [&] {
        Connection& c = *waiting.at(fd);
        c.granted(c.room_needed(), limits);
        if (!set_phase(c, Phase::Gathering)) return forget(fd);
        settled_body(fd, c);
      });
    }
  }

  void take_incoming() {
    std::vector<std::pair<std::unique_ptr<Connection>, Phase>> fresh;
    std::vector<std::uint64_t> gone;
    {
      std::lock_guard lock(mu);
      fresh.swap(incoming);
      gone.swap(replaced);
    }
    for (const std::uint64_t serial : gone)
      if (const auto at = by_serial.find(serial); at != by_serial.end()) forget(at->second);
    for (auto& [c, phase] : fresh) {
      const int fd = c->fd;
      try {
        take_one(std::move(c), phase);
      } catch (...) {
        // The connection closes with its owner, wherever that was.
        log_failure("a connection failed in the head reader", std::current_exception());
        forget(fd);
      }
    }
  }

  // A connection handed over to enter `entering`.
  void take_one(std::unique_ptr<Connection> c, Phase entering) {
    const int fd = c->fd;
    Connection& added = *c;
    waiting[fd] = std::move(c);
    by_serial[added.serial] = fd;
    added.watched = false;
    if (!set_phase(added, entering)) return forget(fd);  // closed as it goes
    switch (entering) {
      case Phase::SendingFile:
      case Phase::WaitingForFile: return send_body(fd);
      case Phase::WaitingForRoom: return ask_room(fd, added);
      case Phase::Gathering: return settled_body(fd, added);
      case Phase::Head:
        // A kept-alive connection may bring the next head with it.
        if (!added.buf.empty()) judge(fd);
        return;
      case Phase::Draining:
      case Phase::Parked: return;
    }
  }

  // Past its deadline a connection closes; a body that is late, or one
  // that waited too long for its room, is answered first.
  void expire() {
    const auto now = Clock::now();
    std::vector<int> late;
    for (const auto& [fd, c] : waiting)
      if (c && c->deadline() <= now) late.push_back(fd);
    for (int fd : late) {
      guarded(fd, [&] {
        Connection& c = *waiting.at(fd);
        if (c.phase == Phase::Gathering) return refuse_body(fd, BodyRefusal{400, kBodyLate});
        if (c.phase == Phase::WaitingForRoom)
          return refuse_body(fd, BodyRefusal{503, kNoRoom, kRoomRetryAfterSeconds});
        // A body's peer that took bytes since the last look is given
        // another send idle.
        if (c.phase == Phase::SendingFile && c.send.peer_progressed(fd, now, limits.send_idle)) return;
        forget(fd);
      });
    }
  }

  // Bodies waiting for their file look at it again.
  void poll_files() {
    if (count(Phase::WaitingForFile) == 0) return;
    std::vector<int> fds;
    for (const auto& [fd, c] : waiting)
      if (c && c->phase == Phase::WaitingForFile) fds.push_back(fd);
    for (int fd : fds)
      guarded(fd, [&] {
        if (waiting.contains(fd)) send_body(fd);
      });
  }

  // Parked requests that can be served now go back to the pool.
  void poll_parked() {
    if (count(Phase::Parked) == 0) return;
    std::vector<int> fds;
    for (const auto& [fd, c] : waiting)
      if (c && c->phase == Phase::Parked) fds.push_back(fd);
    for (int fd : fds) {
      guarded(fd, [&] {
        auto it = waiting.find(fd);
        if (it == waiting.end() || !it->second->parked->ready()) return;
        hand_to_pool(take(fd));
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

  // Memory that large bodies, or many heads, left in the allocator goes
  // back to the system, at most once per kGiveBackEvery.
  bool give_back_wanted() const { return bounds.room.give_back_wanted() || head_bytes_gone >= kHeadsGiveBack; }
  void give_back_memory() {
    if (!give_back_wanted()) return;
    const auto now = Clock::now();
    if (now - last_give_back < kGiveBackEvery) return;
    bounds.room.take_give_back();
    head_bytes_gone = 0;
    last_give_back = now;
    os::give_back_memory();
  }

  int next_timeout_ms() const {
    auto soonest = Clock::time_point::max();
    for (const auto& [fd, c] : waiting)
      if (c) soonest = std::min(soonest, c->deadline());
    if (give_back_wanted()) soonest = std::min(soonest, last_give_back + kGiveBackEvery);
    if (soonest == Clock::time_point::max() && waiting.empty()) return -1;
    auto ms = soonest == Clock::time_point::max()
                  ? 60'000LL
                  : std::chrono::ceil<std::chrono::milliseconds>(soonest - Clock::now()).count();
    if (count(Phase::WaitingForFile) > 0 || count(Phase::Parked) > 0) ms = std::min<long long>(ms, kFilePoll.count());
    return static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
  }

  // The thread's whole life: whatever escapes a turn of the loop (memory
  // that ran out where no connection's step was guarded) is logged, and
  // the loop goes on.
  void run_guarded() noexcept {
    for (;;) {
      try {
        run();
        return;
      } catch (...) {
        log_failure("the head reader failed", std::current_exception());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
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
    for (auto& [fd, c] : waiting) interest(fd, 0, true, false, true);
    waiting.clear();
    by_serial.clear();
    heads.clear();
    in_phase.fill(0);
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

  // Work of two kinds: the library's, which takes a new connection (run
  // even when refused, off the pool's threads, where the transport only
  // closes its socket: see on_worker), and ours, which serves a connection
  // with a whole head (never run when refused: the connection it holds
  // closes with it).
  struct Job {
    std::function<void()> run;
    std::shared_ptr<std::unique_ptr<Connection>> held;  // ours: the connection served
  };

  // The library's accepting thread hands each socket it accepts over here:
  // it is taken at once on this thread (see Hub::accepted), so that it
  // counts from its accept, and the next accept waits while every place
  // over the bounds is taken. Never throws.
  void enqueue(std::function<void()> fn) override {
    t_accepting = true;
    try {
      fn();
    } catch (...) {
      log_failure("a connection could not be taken", std::current_exception());
    }
    t_accepting = false;
    hub_.bounds.connections.wait_for_band([this] { return hub_.stopping.load(); });
  }
  // A connection with a whole head.
  void run_later(std::shared_ptr<std::unique_ptr<Connection>> held, std::function<void()> fn) {
    add(Job{std::move(fn), std::move(held)});
  }
  // Whether the calling thread is one of the pool's, running its work.
  bool on_worker() const {
    std::lock_guard lock(mu_);
    return workers_.contains(std::this_thread::get_id());
  }

  void add(Job job) {
    try {
      queue(job);
    } catch (...) {
      log_failure("a connection could not be queued", std::current_exception());
      if (job.run) refuse(std::move(job));
    }
  }

  void queue(Job& fn) {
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
    std::deque<Job> queued;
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
    threads::SizedThread thread;
    bool ended = false;
  };

  static void log_quietly(std::string_view what, std::string_view err, std::size_t threads) noexcept {
    try {
      log::warn(kTarget, what, {{"err", err}, {"threads", threads}});
    } catch (...) {
    }
  }

  // Work that gets no thread lets its connection go: ours drops it, the
  // library's runs where it only closes its socket.
  static void refuse(Job job) noexcept {
    try {
      if (job.held) {
        job.held->reset();
        return;
      }
      job.run();
    } catch (...) {
    }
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

  // A pool thread's whole life. Nothing escapes it: a job's exception ends
  // only that job, and anything else is logged before the thread ends.
  void work(std::list<Worker>::iterator self) noexcept {
    try {
      {
        std::lock_guard lock(mu_);
        workers_.insert(std::this_thread::get_id());
      }
      serve_jobs();
    } catch (...) {
      log_failure("a server thread failed", std::current_exception());
    }
    std::lock_guard lock(mu_);
    workers_.erase(std::this_thread::get_id());
    --live_;
    self->ended = true;
  }

  void serve_jobs() {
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
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      // A job that throws loses its connection (closed as the job's stack
      // unwinds), not the thread.
      try {
        job.run();
      } catch (...) {
        log_failure("a connection failed", std::current_exception());
      }
      job = Job{};
      lock.lock();
    }
  }

  const std::size_t max_;
  const std::chrono::milliseconds idle_end_;
  const Transport::ThreadStart start_;
  Hub& hub_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;                    // under mu_
  std::unordered_set<std::thread::id> workers_;  // under mu_
  std::list<Worker> threads_;               // under mu_
  std::size_t live_ = 0;                    // under mu_
  std::size_t idle_ = 0;                    // under mu_
  bool shutdown_ = false;                   // under mu_
  bool start_failed_ = false;               // under mu_: logged once until a start succeeds
};

void Transport::Hub::hand_to_pool(std::unique_ptr<Connection> c) {
  if (!c) return;
  // Owned by the job, so that a job never queued (or dropped) still closes
  // its connection.
  auto held = std::make_shared<std::unique_ptr<Connection>>(std::move(c));
  std::lock_guard lock(mu);
  if (!pool || stopped) return;
  pool->run_later(held, [this, held] { serve(std::move(*held)); });
}

// ---------------------------------------------------------------- Transport

Transport::Transport() : hub_(std::make_unique<Hub>()) {
  hub_->serve = [this](std::unique_ptr<Connection> c) { serve_connection(std::move(c)); };
  new_task_queue = [this] { return new Pool(hub_->pool_size, *hub_); };
}

Transport::~Transport() { stop_connections(); }

void Transport::set_head_limits(const HeadLimits& limits) {
  const bool apart = hub_->limits.strangers_apart;
  hub_->limits = limits;
  hub_->limits.strangers_apart = apart;
}
void Transport::set_strangers_apart(bool apart) { hub_->limits.strangers_apart = apart; }
void Transport::set_credential_check(CredentialCheck check) { hub_->credential = std::move(check); }
void Transport::set_pool_size(std::size_t threads) { hub_->pool_size = threads; }
void Transport::set_pool_idle_end(std::chrono::milliseconds idle) { hub_->pool_idle_end = idle; }
void Transport::set_thread_start(ThreadStart start) { hub_->thread_start = std::move(start); }

Answer* Transport::answering() { return t_answer; }

bool Answer::gather_body_first() {
  if (!body_pending || !gatherable) return false;
  gather = true;
  return true;
}

void Answer::limit_body(std::size_t limit) { body_limit = std::min(body_limit, limit); }

void Answer::note_token(bool shown) { shown_token = shown; }

bool Answer::peer_sending() const {
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return true;
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // A reset is reported once, by this error; only later reads see the end.
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  return n > 0;
}

bool Answer::park_request(std::shared_ptr<Parked> parked) {
  if (!parked) return false;
  park = std::move(parked);
  return true;
}

bool Answer::send_file_after_head(std::shared_ptr<const FileBody> body) {
  if (!body || file_body) return false;
  // Of a body in chunks the library writes only its framing, all of it
  // dropped: the chunks go out from the file.
  swallow = body->chunked ? std::numeric_limits<std::uint64_t>::max() : body->length;
  file_body = std::move(body);
  return true;
}

std::size_t Transport::pool_threads() const {
  std::lock_guard lock(hub_->mu);
  return hub_->pool ? hub_->pool->counts().first : 0;
}

void Transport::start_connections() {
  hub_->start();
}
void Transport::stop_connections() { hub_->stop(); }
void Transport::cut_connections() { hub_->cut(); }

// Every socket the library accepts comes here on its accepting thread (see
// Pool::enqueue); one handed over anywhere else is refused work and only
// closes.
bool Transport::process_and_close_socket(socket_t sock) {
  if (!t_accepting) {
    ::close(sock);
    return true;
  }
  hub_->accepted(sock);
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
    const auto state = c.settle(hub_->limits);
    c.count_unfinished_head();
    switch (state) {
      case HeadScan::State::TooLarge:
      case HeadScan::State::Malformed:
        return NextHead::Elsewhere;
      case HeadScan::State::Complete:
        return NextHead::Here;
      case HeadScan::State::Incomplete:
        break;
    }
    // Heads past their budget wait where the oldest of them are closed.
    if (hub_->bounds.head_bytes.load() >= hub_->limits.head_budget) return NextHead::Elsewhere;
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

// What a pool thread holds while it answers one connection: the socket is
// listed for cut() until the answer ends, whatever way it ends.
class Answering {
 public:
  Answering(Transport::Connection& c, Transport::Hub& hub) : fd_(c.fd), hub_(hub) { hub_.serving(fd_, true); }
  ~Answering() { hub_.serving(fd_, false); }
  Answering(const Answering&) = delete;
  Answering& operator=(const Answering&) = delete;

 private:
  int fd_;
  Transport::Hub& hub_;
};

}  // namespace

void Transport::serve_connection(std::unique_ptr<Connection> c) {
  // Just accepted: its first head is served here if it comes at once, and
  // one refused goes to the head reader, which answers it.
  if (c->request.scan.state != HeadScan::State::Complete) {
    const NextHead next = next_head_here(*c);
    if (next == NextHead::Closed) return;
    if (next == NextHead::Elsewhere) return hub_->add(std::move(c), Phase::Head);
  }
  for (;;) {
    if (!c->request.judged && (hub_->limits.strangers_apart || c->looking) && !hub_->judge_head(*c)) return;
    bool stopping;
    {
      std::lock_guard lock(hub_->mu);
      stopping = hub_->stopped;
    }
    // A body refused as far as it came is not read further; the request is
    // answered from its head with the refusal.
    RequestState& r = c->request;
    if (!r.refusal && !c->body_whole()) {
      if (auto refused = c->body_refused()) {
        r.refusal = std::move(*refused);
        c->keep_head_only();
      }
    }
    const bool whole = !r.refusal && c->body_whole();
    bool ok = false;
    bool closed = false;
    bool gather = false;
    std::shared_ptr<Parked> parked;
    std::shared_ptr<const FileBody> body;
    bool close_after = false;
    std::optional<bool> shown_token;
    const bool last = stopping || c->served + 1 >= keep_alive_max_count_;
    {
      Answer answer;
      answer.fd = c->fd;
      answer.long_lines = &r.long_lines;
      answer.body_pending = !whole;
      answer.gatherable = !r.refusal && c->gatherable();
      answer.refusal = r.refusal ? &*r.refusal : nullptr;
      answer.body_limit = r.body_limit;
      answer.resumed = std::move(c->parked);
      Answering answering(*c, *hub_);
      AnswerScope bridge(answer);
      ConnectionStream stream(*c, answer, whole ? r.request_end : r.scan.end, write_timeout_sec_,
                              write_timeout_usec_);
      ok = process_request(stream, last, closed, nullptr);
      gather = answer.gather;
      parked = std::move(answer.park);
      body = std::move(answer.file_body);
      close_after = answer.close_after;
      shown_token = answer.shown_token;
      r.body_limit = answer.body_limit;
    }
    // Off loopback the router told whether this request showed the token:
    // the connection is the owner's from now, or a stranger's again.
    if (shown_token) c->owner = *shown_token;
    if (parked || gather) {
      // Set aside, not answered yet: the verdict counts from now.
      if (!hub_->carry_out(hub_->bounds.connections.decide(c->serial, Event::served(shown_token, false), Clock::now())))
        return;
    }
    if (parked) {
      // Nothing was sent; the head stays for the second run, which only a
      // request that is all head can have.
      if (!ok || stopping || r.framing.kind != BodyFraming::Kind::None) return;
      c->parked = std::move(parked);
      c->peer_half_closed = false;
      return hub_->add(std::move(c), Phase::Parked);
    }
    if (gather) {
      // Nothing was sent: the head reader gathers the body (once it has
      // room for it), then the request is served again, whole.
      if (!ok || stopping) return;
      c->drop_expect();
      return hub_->add(std::move(c), Phase::WaitingForRoom);
    }
    r.long_lines.clear();
    ++c->served;
    // One let in over the bounds for this request stays only if it fits.
    if (!hub_->carry_out(hub_->bounds.connections.decide(c->serial, Event::served(shown_token), Clock::now())))
      close_after = true;
    // Whatever the library read, the next request starts where this one's
    // framing ends; a body that never came whole leaves the connection
    // unusable. Either way the body's room goes back.
    if (whole) c->drop_request();
    c->release_room();
    if (!whole) close_after = true;
    const bool keep = ok && !closed && !last && !close_after;
    if (body) {
      // The head is out; the head reader sends the body, then waits for
      // the next head or closes.
      if (!ok) return;
      c->send = FileSend(std::move(body), keep);
      return hub_->add(std::move(c), Phase::SendingFile);
    }
    // An answer that ends the connection on purpose (an error before
    // routing, a body left unread) is let out before the close.
    if (ok && close_after) return hub_->linger(std::move(c));
    if (!keep) return;
    c->next_request(Clock::now(), hub_->limits);
    const NextHead next = next_head_here(*c);
    if (next == NextHead::Closed) return;
    if (next == NextHead::Elsewhere) break;
  }
  hub_->add(std::move(c), Phase::Head);
}

}  // namespace quillfen::http::transport
