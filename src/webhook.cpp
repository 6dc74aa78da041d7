#include "webhook.h"

#include <algorithm>

#include <fmt/format.h>

#include "device.h"
#include "platform/detached.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/os.h"
#include "platform/text_utf8.h"

namespace quillfen::webhook {

namespace {

constexpr std::string_view kTarget = "quillfen::webhook";

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

http::Client plain_client() {
  // Not the daemon's builder: a webhook receives neither our user agent nor
  // our product header.
  // The reply's body is never wanted: a body past one byte stops the
  // transfer, and the status that had arrived is all that is judged.
  return http::ClientBuilder().timeout(kTimeout).follow_redirects(10).max_body_bytes(1).build();
}

}  // namespace

std::string loggable_url(std::string_view text) {
  // Textual, so the rest of the URL is shown exactly as configured.
  std::string_view rest = text.substr(0, text.find_first_of("?#"));
  const std::size_t scheme_end = rest.find("://");
  if (scheme_end == std::string_view::npos) return std::string(rest);
  const std::size_t host_start = scheme_end + 3;
  const std::string_view authority = rest.substr(host_start, rest.find('/', host_start) - host_start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(rest);
  return std::string(rest.substr(0, host_start)) + std::string(rest.substr(host_start + at + 1));
}

std::optional<Webhook> parse_entry(std::string_view entry) {
  std::string_view url_part = entry, kinds_part, token_part;
  bool has_kinds = false, has_token = false;
  if (std::size_t a = entry.find('|'); a != std::string_view::npos) {
    url_part = entry.substr(0, a);
    std::string_view rest = entry.substr(a + 1);
    has_kinds = true;
    kinds_part = rest;
    if (std::size_t b = rest.find('|'); b != std::string_view::npos) {
      kinds_part = rest.substr(0, b);
      std::string_view tail = rest.substr(b + 1);
      has_token = true;
      token_part = tail.substr(0, tail.find('|'));
    }
  }
  const std::string_view url = utf8::trim(url_part);
  if (url.substr(0, 4) != "http") {
    log::warn(kTarget, "ignoring a webhook that is not an http URL", {{"url", loggable_url(url)}});
    return std::nullopt;
  }
  Webhook hook;
  hook.url = std::string(url);
  if (has_kinds) {
    for (std::string_view k : split(kinds_part, ';')) {
      k = utf8::trim(k);
      if (!k.empty()) hook.kinds.emplace_back(k);
    }
  }
  if (has_token) {
    const std::string_view token = utf8::trim(token_part);
    if (!token.empty()) hook.token = std::string(token);
  }
  return hook;
}

Webhooks parse_webhooks(std::string_view text) {
  Webhooks w{{}, plain_client()};
  for (std::string_view piece : split(text, ',')) {
    piece = utf8::trim(piece);
    if (piece.empty()) continue;
    if (auto hook = parse_entry(piece)) w.hooks.push_back(std::move(*hook));
  }
  if (!w.hooks.empty()) log::info(kTarget, "webhooks configured", {{"count", w.hooks.size()}});
  return w;
}

std::shared_ptr<const Webhooks> load_webhooks() {
  return std::make_shared<const Webhooks>(parse_webhooks(os::env_var("ZADODIZEV_WEBHOOKS").value_or("")));
}

std::string body_for(const Event& event) {
  std::string out;
  try {
    json::Writer w(out);
    w.begin_object();
    w.key("event");
    activity::serialize_event(w, event);
    w.member("source", std::string("zadodizev"));
    w.end_object();
  } catch (const std::exception&) {
    out.clear();
  }
  return out;
}

void emit(const std::shared_ptr<const Webhooks>& webhooks, const Event& event) {
  if (!webhooks || webhooks->hooks.empty()) return;
  for (const Webhook& hook : webhooks->hooks) {
    const bool wanted =
        hook.kinds.empty() || std::find(hook.kinds.begin(), hook.kinds.end(), event.kind) != hook.kinds.end();
    if (!wanted) continue;
    // The task keeps the hook list (and so the client) alive.
    detached::spawn([webhooks, &hook, body = body_for(event)] { deliver(webhooks->client, hook.url, body, hook.token); });
  }
}

void deliver(const http::Client& client, const std::string& url, const std::string& body,
             const std::optional<std::string>& token) {
  http::ClientRequest req = http::ClientRequest::post(url);
  req.body(body, "application/json");
  if (token) req.bearer(*token);
  int status = 0;
  try {
    // The library keeps authorization to the origin it was set for: after a
    // redirect to another host, port or scheme it is not sent.
    status = client.send(req).status;
  } catch (const http::TransportError& e) {
    if (!e.status()) {
      log::warn(kTarget, "webhook failed", {{"url", loggable_url(url)}, {"err", e.what()}});
      return;
    }
    status = *e.status();  // the head arrived; the body was cut off on purpose
  } catch (const std::exception& e) {
    log::warn(kTarget, "webhook failed", {{"url", loggable_url(url)}, {"err", e.what()}});
    return;
  }
  if (status >= 200 && status < 300) return;
  log::warn(kTarget, "webhook refused", {{"url", loggable_url(url)}, {"status", device::status_text(status)}});
}

}  // namespace quillfen::webhook
