/*
 * Trades the dashboard token for a signed cookie, limits guesses and revokes cookies. Both sign-in
 * paths first learn whether the token is right, then count the attempt, and issue a cookie only if
 * it was neither refused nor wrong. No list of sessions is kept: a cookie is checked by
 * recomputing its digest and comparing its issue time with the clock and with sessions_revoked_at.
 * A lock raises that mark, and new cookies are stamped past it. The attempt table keeps a map and
 * a queue that must change together under its mutex.
 */
#include "unlock.h"

#include <algorithm>
#include <charconv>

#include "api.h"
#include "api/error_answers.h"
#include "api_bodies.h"
#include "app_state.h"
#include "config.h"
#include "platform/ascii.h"
#include "platform/crypto.h"
#include "platform/peer_key.h"
#include "platform/text_utf8.h"

namespace quillfen::unlock {

namespace {

// The digest's fixed message prefix: 15 ASCII bytes, never changed, or
// every browser is signed out.
constexpr std::string_view kLabel = "tavro-session-1";
static_assert(kLabel.size() == 15);

std::string attributes(bool secure, std::string_view max_age) {
  std::string out = "; Path=/; HttpOnly; SameSite=Strict;";
  if (secure) out += " Secure;";
  out += " Max-Age=";
  out += max_age;
  return out;
}

// The token is the HMAC key and the message reads like "tavro-session-1.1700000000000". The issue
// time is signed as text, so "007" and "7" give different digests though they parse to the same
// number.
std::array<std::uint8_t, 32> digest(std::string_view token, std::string_view issued_text) {
  std::string message(kLabel);
  message += '.';
  message += issued_text;
  return crypto::hmac_sha256(token, message);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An empty dashboard token matches nothing, so an empty candidate cannot sign in against it.
bool token_matches(const AppState& state, std::string_view candidate) {
  const std::string& token = *state.dashboard_token;
  return !token.empty() && crypto::equal_secret(utf8::trim(candidate), token);
}

// cookie_valid_at wants an issue time strictly above the mark. With the mark at 5000 and the clock
// at 5000 or earlier, this gives 5001.
std::int64_t issue_time(const AppState& state) {
  // A cookie made in the same millisecond as a lock would otherwise be born
  // revoked.
  return std::max(now_unix_ms(), state.sessions_revoked_at->load() + 1);
}

http::Response html_page(int status, std::string body) {
  http::Response res;
  res.status = status;
  res.content_type = "text/html; charset=utf-8";
  res.body = std::move(body);
  return res;
}

http::Response ok_answer() { return http::json_text(R"({"ok":true})"); }

}  // namespace

// The caller must hold the mutex. The queue is ordered by window start, so the loop can stop at
// the first window still open. A window opened at 0 s is dropped at exactly 60 s, not after it.
UnlockAttempts::Clock::time_point UnlockAttempts::State::advance(Clock::time_point now) {
  // Attempts come from many threads, each with the instant it took before
  // the lock: a late one counts as the latest, so windows keep their order.
  latest = std::max(latest, now);
  while (!order.empty() && latest - entries.at(order.front()).window_start >= kAttemptWindow) drop_oldest();
  return latest;
}

// The queue must not be empty. The map's key is a view of the queue's front string, so the entry
// has to be erased before pop_front destroys that string. Its wrong guesses leave the total with
// it.
void UnlockAttempts::State::drop_oldest() {
  const auto it = entries.find(order.front());
  wrong_total -= it->second.wrong;
  entries.erase(it);
  order.pop_front();
}

// The count already includes the attempt being judged: the tenth passes and the eleventh is
// refused. The total weighs only on a peer with a wrong guess of its own in this window.
bool UnlockAttempts::State::refuses(const Entry& e) const {
  return e.count > kAttemptLimit || (e.wrong > 0 && wrong_total >= kAttemptTotal);
}

UnlockAttempts::Outcome UnlockAttempts::count(const std::string& client, bool right, Clock::time_point now) const {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  now = s.advance(now);
  auto it = s.entries.find(client);
  if (it == s.entries.end()) {
    if (s.entries.size() >= kAttemptKeys) s.drop_oldest();
    s.order.push_back(client);
    // The key must view the string stored in the queue. A view of `client` would dangle once the
    // caller's string is gone.
    it = s.entries.emplace(s.order.back(), Entry{.window_start = now}).first;
  }
  Entry& e = it->second;
  // Refused attempts keep counting, so a peer that keeps guessing stays
  // over its limit for the whole window.
  if (e.count < UINT32_MAX) ++e.count;
  // The verdict comes before this guess is added. With the total at 99, a peer's second wrong
  // guess still passes and makes it 100; its third is refused. A new peer's first guess passes
  // even then, as its own `wrong` is still 0.
  const bool refused = s.refuses(e);
  if (!refused && !right) {
    ++e.wrong;
    ++s.wrong_total;
  }
  return {e.count, refused};
}

bool UnlockAttempts::spent(const std::string& client, Clock::time_point now) const {
  std::lock_guard lock(state_->mutex);
  state_->advance(now);
  const auto it = state_->entries.find(client);
  if (it == state_->entries.end()) return false;
  // Works on a copy, so the table's count stays as it was. After ten attempts the copy reads 11
  // and is refused, which is the verdict count() would reach.
  Entry next = it->second;
  if (next.count < UINT32_MAX) ++next.count;
  return state_->refuses(next);
}

std::size_t UnlockAttempts::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.size();
}

std::uint32_t UnlockAttempts::wrong_total() const {
  std::lock_guard lock(state_->mutex);
  return state_->wrong_total;
}

http::Response too_many_attempts() { return api::error_answer(429, kTooMany); }

bool count_attempt(const AppState& state, const http::Request& req, bool right) {
  return state.unlock_attempts.count(http::peer_key(req.remote_addr()), right, UnlockAttempts::Clock::now()).refused;
}

// The comparison is exact, so "HTTPS" or "https, http" counts as plain HTTP and the cookie goes
// out without Secure.
bool is_https(const http::Request& req) {
  auto proto = req.header("x-forwarded-proto");
  return proto && ascii::is_visible(*proto) && *proto == "https";
}

// Wall-clock time, because issue times are compared with a mark that is also kept in the settings
// file. The attempt windows use the steady clock instead, so setting the clock does not stretch or
// end them.
std::int64_t now_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The text that is signed is the same text placed before the dot, since the check recomputes the
// digest from what the browser sends back.
std::string session_cookie(std::string_view dashboard_token, std::int64_t issued_ms, bool secure) {
  const std::string issued = std::to_string(issued_ms);
  auto mac = digest(dashboard_token, issued);
  return std::string(kCookieName) + "=" + issued + "." + crypto::hex_lower(mac.data(), mac.size()) +
         attributes(secure, std::to_string(kMaxAgeSeconds));
}

// Max-Age=0 makes the browser drop the cookie. The path has to equal the one it was set with, or
// the browser would treat it as another cookie; both come from attributes().
std::string clearing_cookie(bool secure) { return std::string(kCookieName) + "=" + attributes(secure, "0"); }

std::optional<std::string> session_cookie_value(const http::Request& req) {
  auto header = req.header("Cookie");
  if (!header || !ascii::is_visible(*header)) return std::nullopt;
  std::string_view rest = *header;
  while (true) {
    auto semi = rest.find(';');
    // On the last piece `semi` is npos and substr takes all that is left. In "a=1;
    // tavro_session=5.ab" the second pass trims the leading space and yields "5.ab".
    std::string_view piece = utf8::trim(rest.substr(0, semi));
    if (auto eq = piece.find('='); eq != std::string_view::npos && piece.substr(0, eq) == kCookieName)
      return std::string(piece.substr(eq + 1));
    if (semi == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semi + 1);
  }
}

bool cookie_valid_at(std::string_view dashboard_token, std::int64_t revoked_ms, std::string_view value,
                     std::int64_t now_ms) {
  if (dashboard_token.empty()) return false;
  auto dot = value.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view issued_text = value.substr(0, dot), hex = value.substr(dot + 1);
  // Digits only, so no sign gets through. Nineteen digits can still exceed the 64-bit maximum, as
  // 9999999999999999999 does; from_chars then reports an error and the cookie is rejected below.
  if (issued_text.empty() || issued_text.size() > 19 ||
      !std::all_of(issued_text.begin(), issued_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  std::int64_t issued = 0;
  auto [end, ec] = std::from_chars(issued_text.data(), issued_text.data() + issued_text.size(), issued);
  if (ec != std::errc() || end != issued_text.data() + issued_text.size()) return false;

  if (hex.empty() || hex.size() % 2 != 0) return false;
  std::string sent;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    sent += static_cast<char>(hi * 16 + lo);
  }
  if (sent.size() != 32) return false;
  // Uses the issue time as it was sent, not reformatted from the parsed number, so altering even a
  // leading zero breaks the match.
  auto expected = digest(dashboard_token, issued_text);
  if (!crypto::equal_secret(sent, std::string_view(reinterpret_cast<const char*>(expected.data()), expected.size())))
    return false;

  // This check comes before the subtraction below. By then `issued` is neither negative nor far
  // ahead of now, so the difference cannot overflow.
  if (issued > now_ms + kClockSkewMs) return false;
  // A cookie exactly 2,592,000,000 ms old has expired.
  if (now_ms - issued >= kMaxAgeSeconds * 1000) return false;
  // Strictly later: a cookie stamped with the same millisecond as the lock is revoked.
  return issued > revoked_ms;
}

bool cookie_valid(const AppState& state, std::string_view value) {
  return cookie_valid_at(*state.dashboard_token, state.sessions_revoked_at->load(), value, now_unix_ms());
}

http::Response sign_in_response(const AppState& state, const http::Request& req) {
  const std::string& csrf = *state.csrf_token;
  std::optional<std::string_view> candidate;
  std::string_view query = req.raw_query();
  if (!query.empty()) {
    while (true) {
      auto amp = query.find('&');
      std::string_view piece = query.substr(0, amp);
      // The first match wins: "a=1&token=x&token=y" yields "x". The 6 is the length of "token=".
      if (piece.starts_with("token=")) {
        candidate = piece.substr(6);
        break;
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  if (!candidate) return html_page(200, api::render_sign_in_page(csrf, std::nullopt));
  // An empty candidate guesses nothing and is not counted.
  if (utf8::trim(*candidate).empty())
    return html_page(200, api::render_sign_in_page(csrf, std::string(kWrongTokenPage)));
  // Whether the token is right is known before the attempt is counted, so
  // that only wrong guesses spend the total; the verdict does not use it.
  const bool right = token_matches(state, *candidate);
  // The refusal is answered before `right` is looked at, so a refused peer gets the same 429 for a
  // right token as for a wrong one.
  if (count_attempt(state, req, right))
    return html_page(429, api::render_sign_in_page(csrf, std::string(kTooMany)));
  if (!right) return html_page(200, api::render_sign_in_page(csrf, std::string(kWrongTokenPage)));
  http::Response res = http::empty(303);
  res.set_header("Location", "/");
  res.set_header("Set-Cookie", session_cookie(*state.dashboard_token, issue_time(state), is_https(req)));
  return res;
}

// The two sizes meet at a token of 672 bytes (6 * 672 + 64 = 4096). A 1000-byte token gets 6064.
std::size_t body_limit(std::string_view dashboard_token) {
  return std::max<std::size_t>(4096, 6 * dashboard_token.size() + 64);
}

http::Response unlock_handler(const AppState& state, http::Request& req) {
  // Reading the body comes first, so a body that is refused here costs the peer no attempt.
  const auto body = http::json_body<api::UnlockBody>(req, body_limit(*state.dashboard_token));
  const bool right = token_matches(state, body.token);
  if (count_attempt(state, req, right)) return too_many_attempts();
  if (!right) return api::error_answer(401, kWrongToken);
  http::Response res = ok_answer();
  res.set_header("Set-Cookie", session_cookie(*state.dashboard_token, issue_time(state), is_https(req)));
  return res;
}

http::Layer spent_attempts_guard(const AppState& state) {
  // The layer holds its own copy of the state. Its attempt table is a shared handle, so it still
  // sees what unlock_handler counts.
  return [state](http::Request& req, const http::Next& next) {
    if (state.unlock_attempts.spent(http::peer_key(req.remote_addr()), UnlockAttempts::Clock::now()))
      return too_many_attempts();
    return next(req);
  };
}

http::Layer announced_length_guard(const AppState& state) {
  // The limit is worked out once, when the layer is built.
  return [limit = body_limit(*state.dashboard_token)](http::Request& req, const http::Next& next) {
    // Whatever its framing, no more of the body is gathered.
    http::limit_body(req, limit);
    // The transport has refused a Content-Length that is not a number, or
    // two that differ; one too long for any integer is over the limit too.
    const auto length = req.header("Content-Length");
    if (!length) return next(req);
    std::uint64_t announced = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
    // With a limit of 4096, an announced 4096 goes on and 4097 is refused. A number too large for
    // 64 bits leaves `announced` at 0, so it has to be caught by its error code.
    const bool over = ec == std::errc::result_out_of_range ||
                      (ec == std::errc() && end == length->data() + length->size() && announced > limit);
    if (!over) return next(req);
    http::require_json_content_type(req);
    throw http::Refusal(413, std::string(http::kBodyRefusalPrefix) + "length limit exceeded");
  };
}

http::Response lock_handler(const AppState& state, const http::Request& req) {
  // Signed out in memory first, so even a settings file that cannot be
  // written leaves no cookie valid in this process.
  // A cookie made since the last lock within the same millisecond was
  // stamped one past it (see issue_time): the new mark passes it too.
  std::int64_t revoked = state.sessions_revoked_at->load();
  std::int64_t mark = 0;
  // A failed exchange reloads `revoked` with the current value, so the next pass computes a mark
  // above what another lock has just stored. The mark only rises here, even when the clock was set
  // back.
  do {
    mark = std::max(now_unix_ms(), revoked + 1);
  } while (!state.sessions_revoked_at->compare_exchange_weak(revoked, mark));
  // After the successful exchange `revoked` still holds the old mark; the lambda below needs the
  // new one.
  revoked = mark;
  config::modify_settings(state.config->data_dir, [&](config::Settings& s) {
    // Two locks may reach the settings file in the opposite order to their marks. Taking the
    // larger keeps the later write from lowering the stored mark.
    s.dashboard.sessions_revoked_at = std::max(s.dashboard.sessions_revoked_at.value_or(0), revoked);
  });
  http::Response res = ok_answer();
  res.set_header("Set-Cookie", clearing_cookie(is_https(req)));
  return res;
}

}  // namespace quillfen::unlock
