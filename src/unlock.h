// Sign-in, lock and the session cookie of a dashboard bound off loopback.
//
// A browser cannot attach a bearer header when it navigates, so POST /unlock
// (or a page link carrying "token=") trades the dashboard token for the
// HttpOnly cookie `tavro_session`, and POST /lock takes every such cookie
// back. The cookie's value is "{issued}.{mac}": the Unix milliseconds it was
// made and the HMAC-SHA256, under the dashboard token, of a fixed label, a
// "." and that issue time. It is valid for 30 days after it was issued and
// only when issued after the last lock (AppState::sessions_revoked_at, kept
// in settings.json as dashboard.sessionsRevokedAt), so a lock signs every
// browser out and a new dashboard token invalidates every cookie at once.
//
// UnlockAttempts limits guesses per peer (an IPv4 address, an IPv6 /64 or
// a link-local address with its zone; see http::peer_key): ten per fixed
// window of 60 seconds, counted by POST /unlock, by page links that carry a
// token and by a wrong bearer token on any route; right tokens count
// against the peer's ten as wrong ones do. Across every peer a total counts
// the wrong guesses of the windows still open: once it reaches
// kAttemptTotal, a peer that has guessed wrong in its window is refused
// whatever its next attempt carries, while a peer that has not is never
// refused for what others guessed (so each further peer has one guess of
// its own, and the owner's right token from a clean address always
// passes). A peer's attempts past its own ten add nothing to the total, so
// one address cannot spend it alone. Each attempt is told right or wrong
// before it is counted, and the verdict never depends on whether this
// attempt is right (a refusal that did would tell a guesser when it had
// guessed right).
//
// The table holds at most kAttemptKeys peers; a peer's entry goes when its
// window ends, and at the bound the oldest window goes to make room, so a
// newcomer is never refused for room. Windows begin in the order attempts
// come, so the entries form a queue by window start and an attempt costs
// amortised constant time, never a scan of the table. Its mutex is held
// only to count one attempt, never across a comparison or the building of
// an answer.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/http_server.h"

namespace quillfen {
struct AppState;
}

namespace quillfen::unlock {

inline constexpr std::string_view kCookieName = "tavro_session";
inline constexpr std::int64_t kMaxAgeSeconds = 2'592'000;
// How far ahead of this machine's clock an issue time may lie.
inline constexpr std::int64_t kClockSkewMs = 300'000;
inline constexpr std::uint32_t kAttemptLimit = 10;
// Ten peers' worth of wrong guesses: far above what an owner who mistypes
// makes, far below what guessing a token of 256 bits would need.
inline constexpr std::uint32_t kAttemptTotal = 100;
inline constexpr std::chrono::seconds kAttemptWindow{60};
// The most peers the table holds (about 150 bytes each, 5 MB in all): far
// more than sign in within a minute, and a guesser must bring more peers
// than this within one window before any of its spent budgets is
// forgotten.
inline constexpr std::size_t kAttemptKeys = 32'768;

inline constexpr std::string_view kTooMany = "too many attempts — wait a minute and try again";
inline constexpr std::string_view kWrongToken = "wrong token";
inline constexpr std::string_view kWrongTokenPage = "Wrong token.";

// The per-process attempt table (a shared handle: copies share one table).
class UnlockAttempts {
 public:
  using Clock = std::chrono::steady_clock;
  struct Outcome {
    std::uint32_t count = 0;  // the attempts of the peer's window, this one included
    bool refused = false;     // over the peer's limit, or the total refuses it
  };
  UnlockAttempts() : state_(std::make_shared<State>()) {}

  // Counts one attempt from `client` (a peer key) at `now` that carried the
  // right token or not (`right` is only noted, never weighed in the
  // verdict). Windows that ended by `now` are dropped first; a peer without
  // an open window opens one with this attempt. Refused past the peer's
  // kAttemptLimit, or when it has guessed wrong in its window and the wrong
  // guesses of every open window reach kAttemptTotal; an attempt that is
  // not refused and is wrong adds one to that total. A `now` earlier than
  // one seen before counts as that one.
  Outcome count(const std::string& client, bool right, Clock::time_point now) const;
  // Whether `client`'s next attempt at `now` would be refused whatever it
  // carries. Counts nothing.
  bool spent(const std::string& client, Clock::time_point now) const;
  // How many peers the table holds (at most kAttemptKeys).
  std::size_t size() const;
  // The wrong guesses of the windows the table holds.
  std::uint32_t wrong_total() const;

 private:
  struct Entry {
    Clock::time_point window_start;
    std::uint32_t count = 0;
    std::uint32_t wrong = 0;  // the wrong guesses counted in the total
  };
  struct State {
    std::mutex mutex;
    // Every key, by window start, oldest first; `entries` holds views of
    // them (a deque's elements stay where they are when its ends change).
    std::deque<std::string> order;                         // guarded by mutex
    std::unordered_map<std::string_view, Entry> entries;  // guarded by mutex
    std::uint32_t wrong_total = 0;                         // guarded by mutex
    Clock::time_point latest{};                            // guarded by mutex

    // Drops the windows that ended by `now` (no earlier than `latest`);
    // returns that instant.
    Clock::time_point advance(Clock::time_point now);
    void drop_oldest();
    bool refuses(const Entry& e) const;
  };
  std::shared_ptr<State> state_;
};

// Whether the request came through a TLS proxy: its first x-forwarded-proto
// value is visible ASCII and exactly "https".
bool is_https(const http::Request& req);

// The Set-Cookie value that signs a browser in with a cookie issued at
// `issued_ms` (Unix milliseconds).
std::string session_cookie(std::string_view dashboard_token, std::int64_t issued_ms, bool secure);
// The Set-Cookie value that clears the cookie.
std::string clearing_cookie(bool secure);
// The value of `tavro_session` in the first Cookie header (visible ASCII
// only; pieces trimmed; the first such piece wins), or none.
std::optional<std::string> session_cookie_value(const http::Request& req);
// Whether `value` is a session cookie of `dashboard_token` that is valid at
// `now_ms`: "{issued}.{mac}" with a decimal issue time (at most 19 digits)
// and a mac of 64 hex digits (either case) equal, in constant time, to the
// expected digest; issued at most 300 s ahead of now, less than 30 days ago
// and after `revoked_ms`. An empty token validates nothing.
bool cookie_valid_at(std::string_view dashboard_token, std::int64_t revoked_ms, std::string_view value,
                     std::int64_t now_ms);
// cookie_valid_at with the state's token, revocation time and the clock.
bool cookie_valid(const AppState& state, std::string_view value);

// What the token guard answers an unauthenticated GET of a page path: the
// sign-in page, or, when the query's first piece that begins "token="
// carries a non-empty candidate (not percent-decoded), one counted attempt:
// 429 and the page with kTooMany when it is refused, 303 to "/" with the cookie
// when the trimmed candidate is the token, else the page with "Wrong token.".
http::Response sign_in_response(const AppState& state, const http::Request& req);

// The most bytes a POST /unlock body may hold: the larger of 4 KiB and
// six bytes for each byte of the dashboard token (the longest escape,
// "\u00XX") plus 64 for the rest of the object, so that any token the
// owner set fits however it is written.
std::size_t body_limit(std::string_view dashboard_token);

// POST /unlock (body UnlockBody, at most body_limit bytes): see the header
// comment; the body's refusals come before anything is counted.
http::Response unlock_handler(const AppState& state, http::Request& req);
// The route layers of POST /unlock, in this order (a route layer runs
// before the body is gathered, from the request's head):
// - a client that has spent its attempts gets the 429 at once, without
//   being counted again and without its body being read;
// - a body announced longer than body_limit gets the 413 "Failed to
//   buffer the request body: length limit exceeded" (the 415 first when
//   its content type is not JSON, the order a body reader refuses in),
//   before any of it is read. A chunked body announces no length: the
//   server is told the limit, gathers no more of it and refuses it with
//   the same 413 once its data passes the limit.
// Any other request goes on to unlock_handler.
http::Layer spent_attempts_guard(const AppState& state);
// Counts one attempt of the request's peer (a sign-in, or a wrong bearer
// token) that carried the right token or not; true when it is refused.
bool count_attempt(const AppState& state, const http::Request& req, bool right);
// 429 {"error": kTooMany}.
http::Response too_many_attempts();
http::Layer announced_length_guard(const AppState& state);
// POST /lock: revokes every cookie issued until now (in memory, then in
// settings.json) and answers 200 {"ok":true} with the clearing cookie.
http::Response lock_handler(const AppState& state, const http::Request& req);

// Unix milliseconds now.
std::int64_t now_unix_ms();

}  // namespace quillfen::unlock
