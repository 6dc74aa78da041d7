// Login-aware fetching: the login goes only to the feed's own origin, judged
// afresh on every hop of a redirect chain followed by hand.
#include <algorithm>

#include <fmt/format.h>

#include "platform/ascii.h"
#include "private_feeds.h"

namespace quillfen::private_feeds {

namespace {

constexpr int kMaxRedirects = 10;

bool is_web(const url::Url& u) { return (u.scheme == "http" || u.scheme == "https") && u.host && !u.host->empty(); }

std::uint16_t default_port(bool https) { return https ? 443 : 80; }

// Header values the login may not carry: they would end the header or be
// refused by the peer.
bool valid_header_value(std::string_view v) {
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// Headers that identify the caller to the first origin only.
bool is_credential_header(std::string_view name) {
  return ascii::iequals(name, "authorization") || ascii::iequals(name, "cookie") ||
         ascii::iequals(name, "proxy-authorization");
}

}  // namespace

std::optional<FeedLoginScope> feed_url_parts(const PrivateFeed& feed) {
  const auto parsed = url::try_parse(feed.feed_url);
  if (!parsed || !is_web(*parsed)) return std::nullopt;
  return FeedLoginScope{feed.subscription_id, ascii::lowered(*parsed->host), feed.authorization,
                        parsed->scheme == "https", parsed->port};
}

std::optional<std::string> login_allowed_for(const FeedLoginScope& scope, const url::Url& target) {
  if (!scope.authorization || !is_web(target)) return std::nullopt;
  if (ascii::lowered(*target.host) != scope.host) return std::nullopt;
  const bool https = target.scheme == "https";
  const std::uint16_t port = target.port.value_or(default_port(https));
  const std::uint16_t scope_port = scope.port.value_or(default_port(scope.https));
  const bool same_origin = https == scope.https && port == scope_port;
  // An http feed's host may move its readers to https on the standard port.
  const bool upgraded = !scope.https && https && port == 443;
  if (!same_origin && !upgraded) return std::nullopt;
  return scope.authorization;
}

http::Client feed_http_client(std::chrono::milliseconds connect_timeout, std::chrono::milliseconds idle_timeout,
                              std::size_t max_body) {
  return http::ClientBuilder()
      .user_agent(PUBLISHER_USER_AGENT())
      .no_redirects()
      .connect_timeout(connect_timeout)
      .read_timeout(idle_timeout)
      .max_body_bytes(max_body)
      .build();
}

http::ClientResponse http_get_with_login(std::string_view address, const http::Headers& extra,
                                         const std::optional<FeedLoginScope>& scope, const HopSend& send) {
  auto current = url::try_parse(address);
  if (!current) throw Error("the URL is not valid");
  const std::string first_origin = current->origin();
  for (int redirects = 0;;) {
    http::ClientRequest request = http::ClientRequest::get(current->href());
    const bool on_first_origin = current->origin() == first_origin;
    for (const auto& [name, value] : extra) {
      if (on_first_origin || !is_credential_header(name)) request.header(name, value);
    }
    if (scope) {
      if (auto login = login_allowed_for(*scope, *current)) {
        if (!valid_header_value(*login)) throw Error("the stored login is not a valid header");
        request.header("authorization", std::move(*login));
      }
    }
    http::ClientResponse response;
    try {
      response = send(request);
    } catch (const http::TransportError& e) {
      // After the final head the failure belongs to the body's reader.
      if (e.status()) throw;
      throw Error(fmt::format("request failed: {}", e.what()));
    }
    const auto location = response.header("location");
    if (response.status < 300 || response.status > 399 || !location || !ascii::is_visible(*location)) {
      return response;
    }
    std::optional<url::Url> next;
    try {
      next = url::resolve(*current, *location);
    } catch (const url::ParseError&) {
    }
    if (!next || (next->scheme != "http" && next->scheme != "https")) {
      throw Error("a redirect named an invalid URL");
    }
    if (redirects == kMaxRedirects) throw Error("too many redirects");
    ++redirects;
    current = std::move(next);
  }
}

namespace {

// One attempt's answer: the body, or the share it would need to be read.
struct Attempt {
  std::optional<std::string> body;
  std::uint64_t needs = 0;
};

// Room for a body: more than an opening share is always room for a whole
// document of the fetch limit. glibc maps requests above 32 MiB by
// themselves and unmaps them when they are freed, whatever its threshold
// learned from earlier frees; room it carves from a thread's arena instead
// stays resident after a large feed is dropped (malloc_trim leaves those
// arenas' tops alone). Room the body does not fill is never touched and
// costs no memory.
void reserve_room(std::string& body, std::uint64_t bytes) {
  if (bytes > kFeedOpeningShare) bytes = std::max(bytes, kFeedDocumentLimit);
  body.reserve(static_cast<std::size_t>(bytes));
}

[[noreturn]] void throw_larger(std::uint64_t limit) {
  throw Error(fmt::format("the resource is larger than {} bytes", limit));
}

// When an attempt must be over: its own time-out from its start, or the
// fetch's latest end when that comes first, and how to say which ran out.
class Deadline {
 public:
  explicit Deadline(const FetchLimits& limits)
      : own_(limits.total_timeout), at_(std::chrono::steady_clock::now() + limits.total_timeout) {
    if (limits.end_by && *limits.end_by < at_) {
      at_ = *limits.end_by;
      cut_by_end_ = true;
    }
  }

  // Rounded up: a wait of this long has reached the deadline.
  std::chrono::milliseconds left() const {
    return std::chrono::ceil<std::chrono::milliseconds>(at_ - std::chrono::steady_clock::now());
  }
  // The library's own total time-out, set to the same instant, may be
  // reported a moment before it by its coarser clock.
  bool passed() const { return std::chrono::steady_clock::now() + std::chrono::milliseconds(5) >= at_; }

  std::string no_answer() const {
    if (cut_by_end_) return "no answer came before the time given to the fetch ran out";
    return fmt::format("no answer came within the deadline of {:g} s", seconds());
  }
  std::string body_late() const {
    if (cut_by_end_) return "the body was not whole when the time given to the fetch ran out";
    return fmt::format("the body was not whole at the deadline of {:g} s", seconds());
  }

 private:
  double seconds() const { return static_cast<double>(own_.count()) / 1000; }

  std::chrono::milliseconds own_;
  std::chrono::steady_clock::time_point at_;
  bool cut_by_end_ = false;
};

// The pace a body is held to: the time after the head is cut in windows of
// FetchLimits::rate_window, each of which must bring min_rate bytes a second.
class Pace {
 public:
  explicit Pace(const FetchLimits& limits)
      : rate_(limits.min_rate),
        window_(std::max(limits.rate_window, std::chrono::milliseconds(1))),
        end_(std::chrono::steady_clock::now() + window_) {}

  // How long the next read may wait for bytes: to the end of the window
  // that would fail without them (rounded up, so that a wait that runs out
  // has reached it).
  std::chrono::milliseconds wait(std::chrono::milliseconds idle) {
    if (!rate_) return idle;
    waited_until_ = met() ? end_ + window_ : end_;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(waited_until_ - std::chrono::steady_clock::now());
    return std::clamp(left, std::chrono::milliseconds(1), idle);
  }

  // Whether a wait that ran out reached the end of the window it waited
  // for (it may have been cut sooner, by the idle time-out or a deadline).
  // The stream's wait counts whole milliseconds and may end a moment early.
  bool reached_window() const {
    return rate_ && std::chrono::steady_clock::now() + std::chrono::milliseconds(5) >= waited_until_;
  }

  // Counts bytes that arrived now, after closing the windows that ended.
  void arrived(std::size_t bytes) {
    if (!rate_) return;
    roll(std::chrono::steady_clock::now());
    bytes_ += bytes;
  }

  // After a wait that ran out at the end of its window: closes the windows
  // it covered.
  void waited() { roll(std::max(std::chrono::steady_clock::now(), waited_until_)); }

 private:
  // Closes the windows that have ended by `now`; throws when one of them
  // fell short.
  void roll(std::chrono::steady_clock::time_point now) {
    if (!rate_) return;
    for (; now >= end_; end_ += window_) {
      if (!met()) {
        throw Error(fmt::format("download failed: the body came slower than {} bytes a second over {:g} s", rate_,
                                static_cast<double>(window_.count()) / 1000));
      }
      bytes_ = 0;
    }
  }

  bool met() const { return bytes_ * 1000 >= rate_ * static_cast<std::uint64_t>(window_.count()); }

  std::uint64_t rate_;
  std::chrono::milliseconds window_;
  std::chrono::steady_clock::time_point end_;
  std::chrono::steady_clock::time_point waited_until_;
  std::uint64_t bytes_ = 0;  // in the window that ends at end_
};

// Asks for the document once and reads its body within `share` (when the
// fetch has a budget). The body stays in the opening share until it
// outgrows it, and only then does the share grow, to the announced length
// or by doubling: a host that announces much and sends little holds no more
// than an opening share. When the share cannot grow, the answer is dropped,
// and the size to wait for is the answer.
Attempt attempt_feed(const http::Client& client, std::string_view url, std::uint64_t limit,
                     const FeedLoginScope& scope, const FetchLimits& limits, FeedBudget::Share* share) {
  const Deadline deadline(limits);
  std::optional<http::ClientStream> last;
  const HopSend send = [&](const http::ClientRequest& hop) {
    http::ClientRequest request = hop;
    request.timeout(std::max(deadline.left(), std::chrono::milliseconds(1)));
    request.stop(limits.stop);
    last.reset();
    try {
      last.emplace(client.open(request));
    } catch (const http::TransportError& e) {
      // The time that ran out is ours: say which, not what the library saw.
      if (e.is_timeout() && deadline.passed()) {
        throw http::TransportError(http::TransportKind::Timeout, deadline.no_answer(), e.status());
      }
      throw;
    }
    return last->head();
  };
  http::ClientResponse head;
  try {
    head = http_get_with_login(url, {}, scope, send);
  } catch (const http::TransportError& e) {
    // Only a failure after a final head comes out as it is.
    const int status = e.status().value_or(0);
    if (status < 200 || status > 299) throw Error(fmt::format("the server answered HTTP {}", status));
    throw Error(fmt::format("download failed: {}", e.what()));
  }
  http::ClientStream& stream = *last;
  if (!head.success()) throw Error(fmt::format("the server answered HTTP {}", head.status));
  const std::optional<std::uint64_t> declared = stream.announced_length();
  if (declared && *declared > limit) throw_larger(limit);
  std::string body;
  // The room the body may take in its share is taken at once; past it, room
  // for the largest document: one piece of memory, copied at most once.
  const std::uint64_t room = declared ? *declared : 0;
  reserve_room(body, share ? std::min(room, share->bytes()) : room);
  Pace pace(limits);
  try {
    for (;;) {
      std::optional<std::string> piece;
      try {
        // No wait goes past the deadline, so that the deadline is ours to
        // name rather than the library's total time-out.
        const auto wait =
            std::min(pace.wait(limits.idle_timeout), std::max(deadline.left(), std::chrono::milliseconds(1)));
        piece = stream.next_piece(wait);
      } catch (const http::TransportError& e) {
        if (!e.is_timeout()) throw;
        // What ended the wait: the deadline, a window that fell short, or
        // the idle time-out (as the library says it).
        if (deadline.passed()) throw Error(fmt::format("download failed: {}", deadline.body_late()));
        if (pace.reached_window()) pace.waited();
        throw;
      }
      if (!piece) break;
      pace.arrived(piece->size());
      const std::uint64_t size = body.size() + piece->size();
      if (size > limit) throw_larger(limit);
      if (share && size > share->bytes()) {
        const std::uint64_t grown =
            declared ? std::max(*declared, size) : std::min(limit, std::max(size, share->bytes() * 2));
        if (!share->try_grow(grown)) return {std::nullopt, grown};
        reserve_room(body, grown);
      }
      body.append(*piece);
    }
  } catch (const http::TransportError& e) {
    if (e.over_limit()) throw_larger(limit);
    throw Error(fmt::format("download failed: {}", e.what()));
  }
  return {std::move(body), 0};
}

}  // namespace

FeedDocument fetch_feed_document(std::string_view url, std::uint64_t limit, const FeedLoginScope& scope,
                                 const FetchLimits& limits) {
  const http::Client client = feed_http_client(limits.connect_timeout, limits.idle_timeout);
  if (!limits.budget) {
    Attempt got = attempt_feed(client, url, limit, scope, limits, nullptr);
    return {std::move(*got.body), {}};
  }
  const auto until = limits.end_by.value_or(std::chrono::steady_clock::time_point::max());
  std::uint64_t want = limits.budget->opening();
  for (;;) {
    FeedDocument doc;
    doc.share = limits.budget->take(want, limits.stop, until);
    Attempt got = attempt_feed(client, url, limit, scope, limits, &doc.share);
    if (got.body) {
      doc.bytes = std::move(*got.body);
      return doc;
    }
    // Each turn asks for more than the last, up to the whole budget, which
    // can always grow: the turns end.
    want = std::max(got.needs, doc.share.bytes() + 1);
  }
}

std::string fetch_feed_text(std::string_view url, std::uint64_t limit, const FeedLoginScope& scope,
                            const FetchLimits& limits) {
  return std::move(fetch_feed_document(url, limit, scope, limits).bytes);
}

}  // namespace quillfen::private_feeds
