// Webhooks: every recorded activity entry is posted to the owner's own HTTP
// endpoints, named once at start in ZADODIZEV_WEBHOOKS as comma-separated
// entries URL, URL|KINDS or URL|KINDS|TOKEN (KINDS separated by ";", empty
// for every kind).
//
// Posting is fire-and-forget: each matching hook gets one POST on a thread
// of its own, bounded by a 5-second total limit, never retried; a refusal or
// a failure is one warning line. The token goes only into the authorization
// header (never to another origin after a redirect) and never into a log
// line; logged URLs carry neither user-info nor query.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "activity.h"
#include "platform/http_client.h"

namespace quillfen::webhook {

struct Webhook {
  std::string url;                 // trimmed, begins with "http"
  std::vector<std::string> kinds;  // empty: every kind
  std::optional<std::string> token;
  bool operator==(const Webhook&) const = default;
};

// The configured hooks and the one client every delivery shares. Constant
// after construction.
struct Webhooks {
  std::vector<Webhook> hooks;
  http::Client client;
};

inline constexpr std::chrono::milliseconds kTimeout{5000};

// The hooks of `text` (the variable's value) and the shared plain client:
// no user agent or product header of the daemon's, 5 s per request, at
// most 10 redirects. Logs "webhooks configured" (count) when any loaded.
Webhooks parse_webhooks(std::string_view text);
// parse_webhooks of ZADODIZEV_WEBHOOKS (unset or not Unicode: none).
std::shared_ptr<const Webhooks> load_webhooks();

// One trimmed, non-empty entry; nothing (after a warning) when its URL part
// does not begin with "http".
std::optional<Webhook> parse_entry(std::string_view entry);

// {"event":{...},"source":"zadodizev"}, compact.
std::string body_for(const Event& event);

// Starts one delivery per hook whose kinds are empty or name the event's
// kind exactly, and returns at once. `webhooks` may be null (no hooks).
void emit(const std::shared_ptr<const Webhooks>& webhooks, const Event& event);

// One POST, run to its end on the calling thread: logs "webhook refused"
// (url, status) for a non-2xx answer and "webhook failed" (url, err) when no
// answer came. emit runs it on threads of its own.
void deliver(const http::Client& client, const std::string& url, const std::string& body,
             const std::optional<std::string>& token);

// `url` as logged: user-info, query and fragment removed (the text up to
// the first "?" or "#" when it does not parse).
std::string loggable_url(std::string_view url);

}  // namespace quillfen::webhook
