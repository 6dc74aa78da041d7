// The setup server, its guard and the browser pairing.
#include "setup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api.h"
#include "api_bodies.h"
#include "assets.h"
#include "build_info.h"
#include "build_trust.h"
#include "config.h"
#include "config_runtime.h"
#include "main_app.h"
#include "platform/log.h"
#include "platform/os.h"
#include "text_unicode.h"
#include "platform/ascii.h"
#include "platform/crypto.h"

namespace quillfen::setup {

// pair() takes a normal return as success and an exception as failure, so a replacement must throw
// to report that the exchange failed.
PairExchange pair_exchange = [](const std::optional<std::filesystem::path>& token_file, const std::string& code,
                                const std::string& api_base) { main::pair_code(token_file, code, api_base); };

namespace {

// The browser alone enforces `required`. A request made without this form can leave the box out,
// so pair() tests local_store itself.
constexpr std::string_view kConsentBlock =
    "<label class=consent><input type=checkbox id=local-store required> Store the pairing credential locally on "
    "this computer.</label>";

// The search resumes after the inserted text, so a `to` that contains `from` is not expanded
// again. `from` must not be empty: an empty needle matches at every position and the loop would
// not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Throws when the path is unknown, so callers need no empty case. Both callers copy the view into
// a string of their own for the response body.
std::string_view asset(const std::string& path) {
  auto found = assets::find(path);
  if (!found) throw Error(fmt::format("{} was not compiled in", path));
  return *found;
}

http::Response json_error(int status, std::string_view message) {
  return http::json({{"error", std::string(message)}}, status);
}

// Writes `port` only on success. Five digits at most keep `value` at or below 99999, so it cannot
// overflow; "70000" passes the loop and fails the range test. "0" is accepted, and serve() later
// reads the real port from the server.
bool parse_port(std::string_view text, int& port) {
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return false;
  port = value;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- done

void Done::fire() {
  {
    // Set under the mutex: otherwise a waiter that has just seen false but is not yet asleep could
    // miss the notification and wait forever.
    std::lock_guard lock(mutex_);
    fired_ = true;
  }
  // Called after the lock is released, so a woken thread does not at once block on the mutex
  // again.
  cv_.notify_all();
}

void Done::wait() {
  std::unique_lock lock(mutex_);
  // The predicate covers both spurious wake-ups and a fire() that came before this wait.
  cv_.wait(lock, [&] { return fired_; });
}

bool Done::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

// ---------------------------------------------------------------- address

std::string ListenAddress::text() const {
  // The brackets keep the port's colon apart from those of an IPv6 host. serve() binds to this
  // text, and guard() compares Host with it byte for byte.
  return ipv6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

// For "[::1]:7788" the bracket closes at index 4, so the host is the three characters from index
// 1, "::1", and the port starts at index 6.
ListenAddress parse_listen_address(std::string_view text) {
  const Error syntax("invalid socket address syntax: expected IPv4:port or [IPv6]:port");
  ListenAddress out;
  std::string host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') throw syntax;
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
    in6_addr a6{};
    if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) throw syntax;
    char buf[INET6_ADDRSTRLEN];
    // Printing the parsed bytes back gives one spelling per address: "0:0:0:0:0:0:0:1" becomes
    // "::1". Browsers send the short form in Host, and the guard's comparison is exact.
    inet_ntop(AF_INET6, &a6, buf, sizeof buf);
    out.host = buf;
    out.ipv6 = true;
    // Only ::1 itself: an IPv4-mapped 127.x address is another socket family.
    out.loopback = std::memcmp(&a6, &in6addr_loopback, sizeof a6) == 0;
  } else {
    auto colon = text.find(':');
    // A second colon means an IPv6 address without brackets, where host and port could not be told
    // apart.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) throw syntax;
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    in_addr a4{};
    if (inet_pton(AF_INET, host.c_str(), &a4) != 1) throw syntax;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a4, buf, sizeof buf);
    out.host = buf;
    out.loopback = (ntohl(a4.s_addr) >> 24) == 127;
  }
  if (!parse_port(port, out.port)) throw syntax;
  return out;
}

// ---------------------------------------------------------------- guard

std::string content_security_policy(std::string_view token) {
  // The CSRF token doubles as the nonce. page() writes the same value at {{CSRF}}, so inline
  // script and style in the page can carry a nonce that matches this header.
  return fmt::format(
      "default-src 'none'; script-src 'nonce-{0}'; style-src 'nonce-{0}'; img-src 'self'; connect-src 'self'; "
      "frame-ancestors 'none'; base-uri 'none'; form-action 'none'",
      token);
}

http::Layer guard(SetupState state) {
  return [state = std::move(state)](http::Request& req, const http::Next& next) -> http::Response {
    // Refusals carry nothing of ours: not even the security headers.
    // A second Host line could say anything: only a lone one is judged.
    auto host = req.header("host");
    if (req.header_values("host").size() != 1 || !ascii::is_visible(*host) || *host != state.listen)
      return http::empty(403);
    // Browsers leave Origin out of an ordinary page load, so absence passes. An opaque origin
    // arrives as "null" and is refused.
    if (auto origin = req.header("origin"); origin && (!ascii::is_visible(*origin) || *origin != "http://" + state.listen))
      return http::empty(403);
    // "none" is what a typed address or a bookmark sends. "same-site" is refused along with
    // "cross-site", because another port on this computer counts as the same site.
    if (auto site = req.header("sec-fetch-site"); site && *site != "none" && *site != "same-origin")
      return http::empty(403);
    // Only POST needs the token: the GET routes in router() just read. A new route that changes
    // state must use POST, or this test has to be widened.
    if (req.method() == http::Method::Post) {
      auto token = req.header(api::kCsrfHeader);
      if (!token || !ascii::is_visible(*token) || !crypto::equal_secret(*token, *state.csrf)) return http::empty(403);
    }
    http::Response res = next(req);
    // Set on whatever the handlers return, refusals such as 400 and 409 included. The page holds
    // the token, so it must not stay in a cache.
    res.set_header("cache-control", "no-store");
    res.set_header("x-content-type-options", "nosniff");
    res.set_header("referrer-policy", "no-referrer");
    res.set_header("content-security-policy", content_security_policy(*state.csrf));
    return res;
  };
}

// ---------------------------------------------------------------- routes

http::Response page(const SetupState& state) {
  std::string html(asset("assets/web/setup.html"));
  replace_all(html, "{{CSRF}}", *state.csrf);
  replace_all(html, "{{VERSION}}", build::version());
  replace_all(html, "{{LOCAL_CONSENT}}", kConsentBlock);
  http::Response res;
  res.content_type = "text/html; charset=utf-8";
  res.body = std::move(html);
  return res;
}

http::Response status() {
  // ordered_json keeps the keys in the order written here; the plain json type would sort them.
  nlohmann::ordered_json body = {
      {"product", "Tavro by Quillfen"}, {"version", build::version()}, {"setupRequired", true}, {"paired", false}};
  return http::json_text(body.dump());
}

http::Response favicon() {
  http::Response res;
  res.content_type = "image/svg+xml";
  res.body = std::string(asset("assets/web/favicon.svg"));
  return res;
}

// The limit counts bytes, so 512 ASCII characters fit but only 128 of four bytes. Control
// characters are tested after decoding: U+00C0 is the bytes C3 80, and a test on bytes would take
// its 80 for a control character. next_char moves `pos`, so the loop has no step of its own.
bool valid_code(std::string_view trimmed) {
  if (trimmed.empty() || trimmed.size() > 512) return false;
  for (std::size_t pos = 0; pos < trimmed.size();) {
    char32_t c = text::next_char(trimmed, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

void prepare_private_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) throw Error(fmt::format("creating {}", dir.parent_path().string()), os::io_error(ec));
  // The mode is given at creation, so a new folder is never open to others, not even briefly. The
  // parents above get the default permissions.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw os_error(fmt::format("creating {}", dir.string()), errno);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) throw os_error(fmt::format("reading {}", dir.string()), errno);
  // mkdir reports EEXIST for a plain file as well, so an existing path still has to prove that it
  // is a folder.
  if (!S_ISDIR(st.st_mode)) throw Error(fmt::format("{} is not a folder", dir.string()));
  if (::chmod(dir.c_str(), 0700) != 0) throw os_error(fmt::format("restricting {}", dir.string()), errno);
}

// The steps, in order: the body as Pair (the framework's 415, 400, 422 and
// 413), the trimmed code, consent, then under the pairing lock: 409 once
// paired, the private credentials folder, the exchange, and on success the
// flag and `done`. No failure is logged and no cause is shown: the page
// shows the sentence to the owner.
http::Response pair(const SetupState& state, http::Request& req) {
  const api::Pair body = http::json_body<api::Pair>(req, kBodyLimit);
  // Trimmed before the check, so white space pasted around a code neither counts towards its
  // length nor reaches the exchange.
  const std::string code(text::trim_unicode(body.code));
  if (!valid_code(code)) return json_error(400, kInvalidCode);
  if (!body.local_store) return json_error(400, kNoConsent);

  // Held through the whole exchange. A second request waits here, then gets 409 if the first one
  // paired, or makes its own attempt if that one failed.
  std::lock_guard lock(state.paired->mutex);
  if (state.paired->value) return http::empty(409);
  const std::filesystem::path credentials = state.data_dir / "credentials";
  try {
    prepare_private_folder(credentials);
  } catch (const std::exception&) {
    return json_error(500, kNoPrivateStorage);
  }
  // The exchange runs to its end even when the browser has gone: a code the
  // account accepted must not leave its credential half stored.
  try {
    pair_exchange(credentials / "pairing-token", code, state.api_base);
  } catch (const std::exception&) {
    return json_error(400, kPairingFailed);
  }
  // Set before the lock is released, so a request already queued on the mutex cannot start a
  // second exchange while the server is shutting down.
  state.paired->value = true;
  state.done->fire();
  return http::json({{"paired", true}});
}

http::Router router(SetupState state) {
  http::Router r;
  // Each handler keeps its own copy of the state, but the shared pointers in it lead to one token,
  // one Done and one Paired.
  r.get("/", [state](http::Request&) { return page(state); });
  r.get("/api/status", [](http::Request&) { return status(); });
  r.get("/favicon.svg", [](http::Request&) { return favicon(); });
  r.post("/api/setup/pair", [state](http::Request& req) { return pair(state, req); });
  // The move has to come last: the lambdas above copy `state`, and after a move they would capture
  // empty pointers.
  r.layer(guard(std::move(state)));
  return r;
}

// ---------------------------------------------------------------- serve

void serve(const std::string& listen, const config::Settings& settings, const std::filesystem::path& data_dir,
           const std::function<void(const SetupState&)>& on_ready) {
  ListenAddress address;
  try {
    address = parse_listen_address(listen);
  } catch (const std::exception& e) {
    throw Error("invalid setup listen address", e);
  }
  if (!address.loopback) throw Error("Pair Tavro locally first, using a loopback --listen address");

  http::ServerOptions options;
  options.body_limit = kBodyLimit;
  options.threads = 8;
  // Starts with an empty router because the real one needs the bound address, which is known only
  // after bind().
  http::Server server(http::Router{}, options);
  with_context("starting Tavro setup", [&] { server.bind(address.text()); });

  // With port 0 the system picks one. The guard compares Host and Origin with this text, so it
  // must hold the port really in use.
  address.port = server.port();
  SetupState state{
      .listen = address.text(),
      .api_base = settings.api_base ? *settings.api_base : config::DEFAULT_API_BASE(),
      .data_dir = data_dir,
      .csrf = std::make_shared<const std::string>(api::new_csrf_token()),
      .done = std::make_shared<Done>(),
      .paired = std::make_shared<Paired>(),
  };
  log::info(kTarget, "Tavro setup ready", {{"listen", state.listen}, {"url", fmt::format("http://{}/", state.listen)}});

  // The pair handler only fires `done`: a handler thread cannot stop the
  // server it runs on, so this thread waits and stops it.
  server.set_router(router(state));
  server.start();
  if (on_ready) on_ready(state);
  state.done->wait();
  // Accepts nothing more, lets the answers in progress (the pairing's
  // included) go out, and closes the listener before the daemon binds.
  server.stop();
}

void run_if_unpaired(const std::string& listen, bool device_given) {
  const std::filesystem::path data_dir = config::data_dir();
  const config::Settings settings = config::load_settings(data_dir);
  if (!config::nothing_paired(settings, device_given)) return;
  serve(listen, settings, data_dir);
}

}  // namespace quillfen::setup
