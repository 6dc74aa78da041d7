// The router of the dashboard listener, its guards and its error answers.
#include <arpa/inet.h>

#include "api.h"
#include "api/error_answers.h"
#include "episode_view.h"
#include "platform/ascii.h"
#include "platform/crypto.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/os.h"
#include "platform/text_utf8.h"
#include "proxy.h"
#include "proxy/artifacts.h"
#include "speakers/api.h"
#include "unlock.h"

namespace quillfen::api {

namespace {

constexpr std::string_view kLogTarget = "quillfen::api";

std::string_view request_path(const http::Request& req) {
  return req.path().empty() ? std::string_view("/") : std::string_view(req.path());
}

bool is_icon_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  path.remove_prefix(1);
  for (auto name : kIconFiles)
    if (path == name) return true;
  return false;
}

bool is_ipv4_literal_127(std::string_view host) {
  // The parser reads a C string: a NUL inside would end the text early.
  if (host.find('\0') != std::string_view::npos) return false;
  in_addr a{};
  std::string h(host);
  if (::inet_pton(AF_INET, h.c_str(), &a) != 1) return false;
  return reinterpret_cast<const unsigned char*>(&a.s_addr)[0] == 127;
}

bool is_port(std::string_view p) {
  if (p.empty() || p.size() > 5 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  unsigned value = 0;
  for (char c : p) value = value * 10 + static_cast<unsigned>(c - '0');
  return value <= 65535;
}

// The port text of a Host value, when it has one: after "]:" for a
// bracketed address, else after the only ":".
std::optional<std::string_view> host_port_text(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos || close + 1 >= host.size() || host[close + 1] != ':') return std::nullopt;
    return host.substr(close + 2);
  }
  auto colon = host.find(':');
  if (colon == std::string_view::npos || host.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  return host.substr(colon + 1);
}

// The JSON error answers are written straight into their text. A JSON value
// built from an initializer list and destroyed half built (an allocation
// failed) allocates again in its destructor, where running out of memory
// ends the process; a std::string that fails to grow only throws.
void write_members(json::Writer& w, std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  w.begin_object();
  for (const auto& [key, value] : members) {
    w.key(key);
    // An operating system's text may hold bytes that are not UTF-8 (a file
    // name); JSON cannot carry them.
    if (os::is_valid_utf8(value))
      w.string(value);
    else
      w.string(utf8::lossy(value));
  }
  w.end_object();
}

http::Response members_answer(int status,
                              std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  std::string body;
  json::Writer w(body);
  write_members(w, members);
  return http::json_text(std::move(body), status);
}

// ---- The route table. Each module adds its rows in the table's order.

void add_write_routes(http::Router& write, const AppState& state) {
  // POST /api/jobs, /api/jobs/:id/retry, /api/jobs/:id/cancel, /api/flush,
  // PATCH /api/config, the PUT settings routes, the update, model, crowd and
  // speaker write routes, then POST /unlock and /lock.
  add_job_write_routes(write, state);
  write.patch("/api/config", [state](http::Request& req) { return patch_config(state, req); });
  write.put("/api/run-priority", [state](http::Request& req) { return put_run_priority(state, req); });
  add_policy_write_routes(write, state);
  write.post("/api/update/check", [state](http::Request& req) { return check_update(state, req.stop_token()); });
  write.post("/api/update/install", [state](http::Request&) { return install_update(state); });
  write.post("/api/update/rollback", [state](http::Request&) { return rollback_update(state); });
  write.put("/api/update/settings", [state](http::Request& req) { return put_update_settings(state, req); });
  add_model_write_routes(write, state);
  write.post("/api/episodes/:id/crowd/submit",
             [state](http::Request& req) { return episode_view::crowd_submit(state, req); });
  write.post("/api/crowd/guidelines/accept", [state](http::Request& req) { return accept_crowd_guidelines(state, req); });
  speakers::api::add_write_routes(write, state);
  write.post("/unlock", [state](http::Request& req) { return unlock::unlock_handler(state, req); },
             {unlock::spent_attempts_guard(state), unlock::announced_length_guard(state)});
  write.post("/lock", [state](http::Request& req) { return unlock::lock_handler(state, req); });
  write.put("/api/proxy/settings", [state](http::Request& req) { return proxy::put_settings_handler(state, req); });
}

void add_read_routes(http::Router& read, const AppState& state) {
  const auto page = [state](http::Request&) { return dashboard_page(state); };
  read.get("/", page);
  read.get("/third-party-notices.txt", [](http::Request& req) { return third_party_notices(req); });
  read.get("/episodes/:id", page);
  read.get("/assets/*path", [](http::Request& req) { return assets_handler(req); });
  // Then the GET API routes of the table in order (/api/status,
  // /api/install-qr, /v1/status, /api/jobs, ...), ending with the stream:
  read.get("/api/status", [state](http::Request&) { return get_status(state); });
  read.get("/api/install-qr", [](http::Request&) { return install_qr_svg(); });
  read.get("/v1/status", [state](http::Request&) { return get_companion_status(state); });
  add_job_read_routes(read, state);
  add_policy_read_routes(read, state);
  // The proxy's GETs have side effects (a fetch, a fill, a queued job): a
  // page of another site must not set them off. The phone sends neither
  // Sec-Fetch-Site nor Origin and passes.
  const http::Layer same_origin_only = [](http::Request& req, const http::Next& next) {
    if (!same_origin(req)) return csrf_rejection("cross-origin request");
    return next(req);
  };
  read.get(
      "/proxy/episodes/:id/audio",
      [state](http::Request& req) { return proxy::serve_episode_audio(state, req.capture("id"), req); },
      {same_origin_only});
  // The manifest may store a language and an artifact may decode a whole
  // episode: side effects, so the same layer. "audio" and "manifest" are
  // literals and win over :kind.
  read.get(
      "/proxy/episodes/:id/manifest",
      [state](http::Request& req) { return proxy::serve_episode_manifest(state, req.capture("id"), req.headers()); },
      {same_origin_only});
  read.get(
      "/proxy/episodes/:id/:kind",
      [state](http::Request& req) {
        return proxy::serve_episode_artifact(state, req.capture("id"), req.capture("kind"), req.headers());
      },
      {same_origin_only});
  read.get("/api/proxy/settings", [state](http::Request&) { return proxy::get_settings_handler(state); });
  read.get("/api/crowd/guidelines", [state](http::Request&) { return get_crowd_guidelines(state); });
  read.get("/api/episodes", [state](http::Request& req) { return episode_view::list_episodes(state, req); });
  read.get("/api/episodes/:id", [state](http::Request& req) { return episode_view::episode_detail(state, req); });
  read.get("/api/update/status", [state](http::Request&) { return get_update_status(state); });
  add_model_read_routes(read, state);
  speakers::api::add_read_routes(read, state);
  read.get("/api/config", [state](http::Request&) { return get_config(state); });
  read.get("/api/host", [state](http::Request&) { return get_host(state); });
  read.get("/api/run-priority", [state](http::Request&) { return get_run_priority(state); });
  read.get("/api/stats", [state](http::Request&) { return get_stats(state); });
  read.get("/api/metrics/history", [](http::Request&) { return get_metrics_history(); });
  read.get("/api/events", [state](http::Request&) { return events_handler(state); });
  // Then one GET route per page name and per icon file, in those lists'
  // order.
  for (auto name : kPageNames) read.get("/" + std::string(name), page);
  for (auto name : kIconFiles) read.get("/" + std::string(name), [name](http::Request&) { return icon_handler(name); });
}

}  // namespace

// ---------------------------------------------------------------- headers

std::string_view cache_control_for(std::string_view path) {
  if (path.size() >= 8 && path.starts_with("/assets/")) return "public, max-age=3600";
  if (is_icon_path(path)) return "public, max-age=3600";
  return "no-store";
}

http::Response security_headers(http::Request& req, const http::Next& next) {
  const std::string cache(cache_control_for(request_path(req)));
  http::Response res = next(req);
  res.set_header("content-security-policy", std::string(kContentSecurityPolicy));
  res.set_header("x-content-type-options", "nosniff");
  res.set_header("referrer-policy", "no-referrer");
  res.set_header("x-frame-options", "DENY");
  res.set_header("cache-control", cache);
  return res;
}

// ---------------------------------------------------------------- listener

bool is_loopback_listen(std::string_view listen) {
  auto colon = listen.rfind(':');
  std::string_view host = colon == std::string_view::npos ? listen : listen.substr(0, colon);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host == "::1" || host == "localhost") return true;
  return is_ipv4_literal_127(host);
}

bool is_loopback_ip(std::string_view numeric_host) {
  std::string h(numeric_host);
  in6_addr a6{};
  if (::inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    static const in6_addr kLoopback = IN6ADDR_LOOPBACK_INIT;
    if (std::memcmp(&a6, &kLoopback, sizeof(a6)) == 0) return true;
    // ::ffff:127.x.y.z
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(a6.s6_addr, kMapped, 12) == 0 && a6.s6_addr[12] == 127;
  }
  return is_ipv4_literal_127(numeric_host);
}

bool is_loopback_host_header(std::string_view host) {
  std::string_view name, port;
  bool has_port = false;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    auto rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      has_port = true;
      port = rest.substr(1);
    }
    if (name != "::1") return false;
  } else {
    auto colon = host.find(':');
    name = host.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port = host.substr(colon + 1);
    }
    if (!ascii::iequals(name, "localhost") && !is_ipv4_literal_127(name)) return false;
  }
  return !has_port || is_port(port);
}

bool is_acceptable_host_field(std::string_view host) {
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  auto port = host_port_text(host);
  if (!port || port->empty()) return true;
  // Only a numeric port is judged here; what else a listener accepts is the
  // loopback check's business.
  if (!std::all_of(port->begin(), port->end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  return is_port(*port);
}

http::Response host_field_check(http::Request& req, const http::Next& next) {
  const auto hosts = req.header_values("Host");
  if (hosts.size() > 1 || (hosts.size() == 1 && !is_acceptable_host_field(hosts.front())))
    return error_answer(400, kInvalidHost);
  return next(req);
}

// ---------------------------------------------------------------- token guard

bool is_public_file(std::string_view path) {
  if (path == "/unlock") return true;
  if (path.size() >= 8 && path.starts_with("/assets/")) return true;
  return is_icon_path(path);
}

bool is_page_path(std::string_view path) {
  if (path == "/") return true;
  for (auto name : kPageNames)
    if (path.size() == name.size() + 1 && path.front() == '/' && path.substr(1) == name) return true;
  constexpr std::string_view kEpisodes = "/episodes/";
  if (path.starts_with(kEpisodes)) {
    auto rest = path.substr(kEpisodes.size());
    return !rest.empty() && rest.find('/') == std::string_view::npos;
  }
  return false;
}

namespace {

enum class BearerCheck { None, Right, Wrong };

BearerCheck check_bearer(const AppState& state, const http::Request& req) {
  const std::string& token = *state.dashboard_token;
  auto auth = req.header("Authorization");
  if (!auth || !ascii::is_visible(*auth) || token.empty()) return BearerCheck::None;
  std::string_view value = *auth;
  if (value.size() >= 7 && value.starts_with("Bearer ")) value.remove_prefix(7);
  return crypto::equal_secret(utf8::trim(value), token) ? BearerCheck::Right : BearerCheck::Wrong;
}

bool signed_in(const AppState& state, const http::Request& req) {
  auto cookie = unlock::session_cookie_value(req);
  return cookie && unlock::cookie_valid(state, *cookie);
}

}  // namespace

bool is_authorized(const AppState& state, const http::Request& req) {
  return check_bearer(state, req) == BearerCheck::Right || signed_in(state, req);
}

http::Layer token_guard(AppState state, bool listener_loopback) {
  return [state = std::move(state), listener_loopback](http::Request& req, const http::Next& next) {
    if (listener_loopback) return next(req);
    // Every request off loopback is judged, public ones too: the server
    // holds a connection that has not shown the token to strangers' bounds.
    const BearerCheck bearer = check_bearer(state, req);
    const bool authorized = bearer == BearerCheck::Right || signed_in(state, req);
    http::note_token(req, authorized);
    // A wrong bearer token is a guess like a wrong sign-in token, and
    // spends the same attempts; a signed-in owner is never refused for
    // what others sharing the address guessed.
    if (!authorized && bearer == BearerCheck::Wrong && unlock::count_attempt(state, req, false))
      return unlock::too_many_attempts();
    const auto path = request_path(req);
    if (authorized || is_public_file(path)) return next(req);
    if (req.method() == http::Method::Get && is_page_path(path)) return unlock::sign_in_response(state, req);
    return error_answer(401, kTokenRequired);
  };
}

// ---------------------------------------------------------------- CSRF

bool same_origin(const http::Request& req) {
  if (auto site = req.header("Sec-Fetch-Site")) {
    if (site->empty()) return false;
    if (ascii::is_visible(*site)) return *site == "none" || *site == "same-origin";
  }
  auto origin = req.header("Origin");
  if (!origin || !ascii::is_visible(*origin)) return true;
  std::string_view rest = *origin;
  if (rest.starts_with("https://")) rest.remove_prefix(8);
  if (rest.starts_with("http://")) rest.remove_prefix(7);
  auto host = req.header("Host");
  if (host && ascii::is_visible(*host)) return rest == *host;
  return rest.empty();
}

http::Response csrf_rejection(std::string_view reason) {
  log::warn(kLogTarget, "rejected a state-changing request", {{"why", reason}});
  return members_answer(403, {{"detail", reason}, {"error", "csrf"}});
}

http::Layer csrf_guard(AppState state) {
  return [state = std::move(state)](http::Request& req, const http::Next& next) {
    if (!same_origin(req)) return csrf_rejection("cross-origin request");
    auto sent = req.header(kCsrfHeader);
    if (sent && ascii::is_visible(*sent) && *sent == *state.csrf_token) return next(req);
    return csrf_rejection("missing or wrong X-Tavro-CSRF header");
  };
}

// ---------------------------------------------------------------- errors

namespace {

std::string outermost(const std::exception& error) {
  const auto* e = dynamic_cast<const Error*>(&error);
  return e ? e->top() : std::string(error.what());
}

// Logging must not keep the answer from going out.
void log_failure(const http::Request* req, std::string_view text) noexcept {
  try {
    if (req)
      log::warn(kLogTarget, "request failed", {{"method", req->method_text()}, {"path", req->path()}, {"err", text}});
    else
      log::warn(kLogTarget, "request failed", {{"err", text}});
  } catch (...) {
  }
}

}  // namespace

http::Response error_answer(int status, std::string_view text) { return members_answer(status, {{"error", text}}); }

const http::Response& out_of_memory_answer() {
  // Made at the first router's assembly, never again: out of memory
  // nothing can be made, only copied (and a copy that fails is caught).
  static const http::Response answer = http::json_text(std::string(kOutOfMemoryBody), 500);
  return answer;
}

http::Response failure_answer(const http::Request* req, const std::exception& error) {
  try {
    const std::string text = outermost(error);
    log_failure(req, text);
    return error_answer(500, text);
  } catch (const std::bad_alloc&) {
    return out_of_memory_answer();
  }
}

http::Response internal_error(const std::exception& error) { return failure_answer(nullptr, error); }

std::string new_csrf_token() { return crypto::random_hex(32); }

// ---------------------------------------------------------------- assembly

http::Router assemble_router(AppState state, const std::string& bound_host, http::Router write_group,
                             http::Router read_group) {
  const bool loopback = is_loopback_listen(state.config->listen) && is_loopback_ip(bound_host);

  write_group.route_layer(csrf_guard(state));
  http::Router router = std::move(read_group);
  router.merge(std::move(write_group));

  // Layers added later sit further outside.
  router.layer(token_guard(state, loopback));
  router.tell_strangers_apart(!loopback);
  router.tell_credential([state](const http::Request& req) { return is_authorized(state, req); });
  if (loopback) {
    // A page on another site that rebinds its name to 127.0.0.1 reaches
    // this listener with its own name in Host: refuse it before anything
    // else looks at the request.
    router.layer([](http::Request& req, const http::Next& next) {
      // An empty Host names no other site (no browser sends one).
      auto host = req.header("Host");
      if (host && !host->empty() && !is_loopback_host_header(*host)) return error_answer(403, kUnexpectedHost);
      return next(req);
    });
  }
  // Outside the loopback check: two Host lines must not let it read only
  // the first.
  router.layer(host_field_check);
  router.layer(security_headers);
  // The same answer as internal_error; the line also names the request.
  (void)out_of_memory_answer();
  router.on_error([](http::Request& req, const std::exception& e) { return failure_answer(&req, e); });
  return router;
}

http::Router build_router(AppState state, std::string bound_host) {
  http::Router write;
  add_write_routes(write, state);
  http::Router read;
  add_read_routes(read, state);
  return assemble_router(std::move(state), bound_host, std::move(write), std::move(read));
}

}  // namespace quillfen::api
