#include "platform/http_transport.h"

#include <netdb.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "platform/error.h"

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

thread_local bool t_close_after = false;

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

// ---------------------------------------------------------------- connections

struct Transport::Connection {
  explicit Connection(int socket) : fd(socket) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (fd < 0) return;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  // The deadline that applies now.
  Clock::time_point deadline() const {
    if (draining) return drain_until;
    if (buf.empty()) return head_until ? std::min(idle_until, *head_until) : idle_until;
    return *head_until;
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
};

namespace {

// The library's view of one request on a connection: the bytes the head
// reader gathered first, then the socket.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(Transport::Connection& c, time_t rsec, time_t rusec, time_t wsec, time_t wusec)
      : c_(c), rsec_(rsec), rusec_(rusec), wsec_(wsec), wusec_(wusec) {}

  bool is_readable() const override { return off_ < c_.buf.size() || wait_for(c_.fd, POLLIN, rsec_, rusec_); }

  bool is_writable() const override {
    if (!wait_for(c_.fd, POLLOUT, wsec_, wusec_)) return false;
    // A peer that closed reads as readable with nothing to read.
    pollfd p{c_.fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    char byte;
    return ::recv(c_.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (off_ < c_.buf.size()) {
      const std::size_t n = std::min(size, c_.buf.size() - off_);
      std::memcpy(ptr, c_.buf.data() + off_, n);
      off_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!wait_for(c_.fd, POLLIN, rsec_, rusec_)) return -1;
    for (;;) {
      ssize_t n = ::recv(c_.fd, ptr, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!wait_for(c_.fd, POLLOUT, wsec_, wusec_)) return -1;
    for (;;) {
      ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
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

  // How much of the gathered bytes the library took.
  std::size_t consumed() const { return off_; }

 private:
  Transport::Connection& c_;
  std::size_t off_ = 0;
  time_t rsec_, rusec_, wsec_, wusec_;
};

}  // namespace

// ---------------------------------------------------------------- the head reader

// One thread waits on every connection that is between requests; a
// connection leaves it with a whole head (for a pool thread), refused, or
// closed.
struct Transport::Hub {
  HeadLimits limits;
  std::size_t pool_size = CPPHTTPLIB_THREAD_POOL_COUNT;
  std::function<void(std::unique_ptr<Connection>)> serve;  // runs on a pool thread

  int epoll_fd = -1;
  int wake_fd = -1;
  std::thread thread;

  std::mutex mu;
  bool stopped = false;                           // under mu
  Pool* pool = nullptr;                           // under mu
  std::vector<std::unique_ptr<Connection>> incoming;  // under mu

  std::unordered_map<int, std::unique_ptr<Connection>> waiting;  // the thread's own

  ~Hub() {
    stop();
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void start() {
    if (thread.joinable()) return;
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

  // From any thread; after stop the connection is closed instead.
  void add(std::unique_ptr<Connection> c) {
    {
      std::lock_guard lock(mu);
      if (stopped || !thread.joinable()) return;
      incoming.push_back(std::move(c));
    }
    wake();
  }

  void hand_to_pool(std::unique_ptr<Connection> c);

  void forget(int fd) {
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    waiting.erase(fd);
  }

  // A head is whole, refused, or still arriving.
  void judge(int fd) {
    Connection& c = *waiting.at(fd);
    scan_head(c.buf, c.scan, limits);
    if (c.scan.state == HeadScan::State::Complete) {
      auto owned = std::move(waiting.at(fd));
      forget(fd);
      hand_to_pool(std::move(owned));
    } else if (c.scan.state == HeadScan::State::TooLarge) {
      const std::string& answer = head_too_large_answer();
      [[maybe_unused]] auto n = ::send(c.fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      ::shutdown(c.fd, SHUT_WR);
      c.draining = true;
      c.drain_until = Clock::now() + kDrainTime;
      std::string().swap(c.buf);
    }
  }

  void readable(int fd) {
    auto it = waiting.find(fd);
    if (it == waiting.end()) return;
    Connection& c = *it->second;
    char chunk[16 * 1024];
    if (c.draining) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n > 0) c.drained += static_cast<std::size_t>(n);
      if (n <= 0 || c.drained > kDrainBytes) forget(fd);
      return;
    }
    // Never more than one byte past the limit is kept.
    const std::size_t room = limits.max_bytes + 1 > c.buf.size() ? limits.max_bytes + 1 - c.buf.size() : 1;
    ssize_t n = ::recv(fd, chunk, std::min(room, sizeof chunk), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      forget(fd);
      return;
    }
    if (!c.head_until) c.head_until = Clock::now() + limits.deadline;
    c.buf.append(chunk, static_cast<std::size_t>(n));
    judge(fd);
  }

  void take_incoming() {
    std::vector<std::unique_ptr<Connection>> fresh;
    {
      std::lock_guard lock(mu);
      fresh.swap(incoming);
    }
    for (auto& c : fresh) {
      const int fd = c->fd;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.fd = fd;
      if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) continue;  // closed as it goes
      waiting.emplace(fd, std::move(c));
      // A kept-alive connection may bring the next head with it.
      if (!waiting.at(fd)->buf.empty()) judge(fd);
    }
  }

  void expire() {
    const auto now = Clock::now();
    std::vector<int> late;
    for (const auto& [fd, c] : waiting)
      if (c->deadline() <= now) late.push_back(fd);
    for (int fd : late) forget(fd);
  }

  int next_timeout_ms() const {
    if (waiting.empty()) return -1;
    auto soonest = Clock::time_point::max();
    for (const auto& [fd, c] : waiting) soonest = std::min(soonest, c->deadline());
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(soonest - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
  }

  void run() {
    std::vector<epoll_event> events(256);
    for (;;) {
      int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), next_timeout_ms());
      if (n < 0 && errno != EINTR) break;
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (fd == wake_fd) {
          std::uint64_t count;
          [[maybe_unused]] auto r = ::read(wake_fd, &count, sizeof count);
        } else {
          readable(fd);
        }
      }
      {
        std::lock_guard lock(mu);
        if (stopped) break;
      }
      take_incoming();
      expire();
    }
    for (auto& [fd, c] : waiting) ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    waiting.clear();
  }
};

// The library's pool, which tells the head reader when it goes away.
class Transport::Pool : public httplib::ThreadPool {
 public:
  Pool(std::size_t n, Hub& hub) : ThreadPool(n), hub_(hub) {
    std::lock_guard lock(hub_.mu);
    hub_.pool = this;
  }
  // A connection with a whole head.
  void run_later(std::function<void()> fn) { ThreadPool::enqueue(std::move(fn)); }
  void shutdown() override {
    {
      std::lock_guard lock(hub_.mu);
      hub_.pool = nullptr;
    }
    ThreadPool::shutdown();
  }

 private:
  Hub& hub_;
};

void Transport::Hub::hand_to_pool(std::unique_ptr<Connection> c) {
  std::lock_guard lock(mu);
  if (!pool || stopped) return;
  Connection* raw = c.release();
  pool->run_later([this, raw] { serve(std::unique_ptr<Connection>(raw)); });
}

// ---------------------------------------------------------------- Transport

Transport::Transport() : hub_(std::make_unique<Hub>()) {
  hub_->serve = [this](std::unique_ptr<Connection> c) { serve_connection(std::move(c)); };
  new_task_queue = [this] { return new Pool(hub_->pool_size, *hub_); };
}

Transport::~Transport() { stop_connections(); }

void Transport::set_head_limits(const HeadLimits& limits) { hub_->limits = limits; }
void Transport::set_pool_size(std::size_t threads) { hub_->pool_size = threads; }
void Transport::close_after_this_answer() { t_close_after = true; }
void Transport::start_connections() { hub_->start(); }
void Transport::stop_connections() { hub_->stop(); }

// On a pool thread, as the library hands over each accepted connection: a
// client's first head usually comes with the connection, and one that does
// not waits in the head reader like any other.
bool Transport::process_and_close_socket(socket_t sock) {
  auto c = std::make_unique<Connection>(sock);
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
    scan_head(c.buf, c.scan, hub_->limits);
    // A refused head is answered by the head reader, as any other.
    if (c.scan.state == HeadScan::State::TooLarge) return NextHead::Elsewhere;
    if (c.scan.state == HeadScan::State::Complete) return NextHead::Here;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now());
    if (left.count() <= 0) return NextHead::Elsewhere;
    pollfd p{c.fd, POLLIN, 0};
    timespec ts{static_cast<time_t>(left.count() / 1'000'000'000), static_cast<long>(left.count() % 1'000'000'000)};
    const int rc = ::ppoll(&p, 1, &ts, nullptr);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return NextHead::Elsewhere;
    // Never more than one byte past the limit is kept, as in the head reader.
    const std::size_t limit = hub_->limits.max_bytes + 1;
    const std::size_t room = limit > c.buf.size() ? limit - c.buf.size() : 1;
    char chunk[16 * 1024];
    const ssize_t n = ::recv(c.fd, chunk, std::min(room, sizeof chunk), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return NextHead::Closed;
    if (!c.head_until) c.head_until = Clock::now() + hub_->limits.deadline;
    c.buf.append(chunk, static_cast<std::size_t>(n));
  }
}

void Transport::serve_connection(std::unique_ptr<Connection> c) {
  for (;;) {
    bool stopping;
    {
      std::lock_guard lock(hub_->mu);
      stopping = hub_->stopped;
    }
    ConnectionStream stream(*c, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_, write_timeout_usec_);
    const bool last = stopping || c->served + 1 >= keep_alive_max_count_;
    bool closed = false;
    t_close_after = false;
    const bool ok = process_request(stream, last, closed, nullptr);
    ++c->served;
    c->buf.erase(0, stream.consumed());
    if (!ok || closed || last || t_close_after) return;
    c->scan = HeadScan{};
    const auto now = Clock::now();
    c->idle_until = now + hub_->limits.idle;
    c->head_until = now + hub_->limits.deadline;
    const NextHead next = next_head_here(*c);
    if (next == NextHead::Closed) return;
    if (next == NextHead::Elsewhere) break;
  }
  hub_->add(std::move(c));
}

}  // namespace quillfen::http::transport
