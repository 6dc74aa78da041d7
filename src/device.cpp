/*
 * Sends requests to a paired phone or to the account service and turns the replies into records or
 * errors. client_for_pairing picks the target, and the client's kind then decides which paths are
 * used and which calls answer empty without a request. The usual path runs from request, which
 * adds the token, through send to success_text, and JSON is read only after that. account_episode
 * goes its own way to keep its errors apart. Failures leave as exceptions that carry a label for
 * the request or command.
 */
#include "device.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "config.h"
#include "config_runtime.h"
#include "errors.h"
#include "platform/http_status.h"
#include "platform/text_utf8.h"

namespace quillfen::device {

// ===========================================================================
// Records

std::string serialize_account_device(const AccountDevice& d) { return json::write(d); }

Capabilities capabilities_from_text(std::string_view text) { return json::read<Capabilities>(text); }
DevicesResponse devices_from_text(std::string_view text) { return json::read<DevicesResponse>(text); }
UpNextResponse up_next_from_text(std::string_view text) { return json::read<UpNextResponse>(text); }
// Invalid UTF-8 is replaced before parsing here, while episode_from_bytes hands the bytes to the
// reader as they came.
Episode episode_from_text(std::string_view text) { return json::read<Episode>(utf8::lossy(text)); }
Episode episode_from_bytes(std::string_view bytes) { return json::read<Episode>(bytes); }

std::vector<AccountDevice> live_devices_granting(std::vector<AccountDevice> devices, std::string_view scope) {
  std::vector<AccountDevice> out;
  for (auto& d : devices) {
    if (d.connection != "live") continue;
    for (const auto& c : d.capabilities) {
      if (c == scope) {
        // The break is required: d has just been moved from, so its capability list may not be
        // walked any further. It also keeps a device that lists the scope twice from appearing
        // twice.
        out.push_back(std::move(d));
        break;
      }
    }
  }
  return out;
}

// Sorts statuses into 0 for accepted, 2 for a missing target, 3 for an offline device and 1 for
// everything else, so a status not named here counts as a failure.
int outcome_class(std::string_view status) {
  if (status == "applied" || status == "dry_run" || status == "pending" || status == "partial") return 0;
  if (status == "needs_target") return 2;
  if (status == "device_offline") return 3;
  return 1;
}

// ===========================================================================
// Failure texts

namespace {


// Whether a byte starts a UTF-8 character (is not a continuation byte).
bool starts_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

}  // namespace

std::string status_text(int status) { return http::status_text(status); }

// Returns nothing unless the body is an error object with exactly this code, so success_text can
// fall back to its general message. A missing or non-text message does not hide the finding; a
// stock phrase takes its place.
std::optional<std::string> scope_error(std::string_view body) {
  nlohmann::json doc;
  try {
    doc = json::parse(body);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!doc.is_object()) return std::nullopt;
  auto error = doc.find("error");
  if (error == doc.end() || !error->is_object()) return std::nullopt;
  auto code = error->find("code");
  if (code == error->end() || !code->is_string() || code->get_ref<const std::string&>() != "insufficient_scope") {
    return std::nullopt;
  }
  auto message = error->find("message");
  const std::string text =
      message != error->end() && message->is_string() ? message->get<std::string>() : std::string("a required scope");
  return fmt::format("this token lacks a required scope — {}", text);
}

std::string body_excerpt(std::string_view body) {
  constexpr std::size_t kLimit = 200;
  std::string_view trimmed = utf8::trim(body);
  if (trimmed.size() <= kLimit) return std::string(trimmed);
  // Steps back to the start of a character so that none is split. If a three-byte character fills
  // bytes 199 to 201, byte 200 is a continuation, cut drops to 199 and the whole character is left
  // out. The index is in range because the text is longer than the limit here.
  std::size_t cut = kLimit;
  while (cut > 0 && !starts_character(trimmed[cut])) --cut;
  return fmt::format("{}…", trimmed.substr(0, cut));
}

// Does not return. Failures to reach the other side or to exchange data become PhoneUnreachable,
// which callers can tell by type; redirect and other failures stay a TransportError. Both get the
// label as context.
void transport_error(const http::TransportError& failure, std::string_view label) {
  switch (failure.kind()) {
    case http::TransportKind::Resolve:
    case http::TransportKind::Connect:
    case http::TransportKind::Timeout:
    case http::TransportKind::Send:
    case http::TransportKind::Receive: {
      PhoneUnreachable marked(failure);
      marked.push_context(std::string(label));
      throw marked;
    }
    case http::TransportKind::Redirect:
    case http::TransportKind::Other:
      break;
  }
  http::TransportError labelled = failure;
  labelled.push_context(std::string(label));
  throw labelled;
}

std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Without the cast, bytes from 80 up could be negative and index outside kHex. Encoding goes
    // byte by byte: "a/é" becomes "a%2F%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string id_path_segment(std::string_view id) {
  // Encoding leaves "." and ".." unchanged, and in a URL they are steps in the path, not names. An
  // empty id would address the collection itself.
  if (id.empty() || id == "." || id == "..") {
    throw Error(fmt::format("the id {} cannot be sent as a path segment", json::dump(nlohmann::json(std::string(id)))));
  }
  return encode_path_segment(id);
}

// ===========================================================================
// The client

namespace {

// Paths are appended with their own leading slash, so a base that ended in one would give
// "//v1/devices".
std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

// Converted before the status is checked, so error messages too are built from valid UTF-8. A 403
// without the scope code gets the general message with the status and an excerpt of the body.
std::string success_text(const Reply& reply, std::string_view label) {
  std::string text = utf8::lossy(reply.body);
  if (reply.success()) return text;
  if (reply.status == 403) {
    if (auto scope = scope_error(text)) throw Error(fmt::format("{} → {}", label, *scope));
  }
  throw Error(fmt::format("{} → {}: {}", label, status_text(reply.status), body_excerpt(text)));
}

DeviceClient::DeviceClient(TargetKind kind, std::string base_url, std::string token, http::Client http)
    : kind_(kind), base_url_(std::move(base_url)), token_(std::move(token)), http_(std::move(http)) {}

DeviceClient DeviceClient::make(TargetKind kind, std::string base_url, std::string token,
                                std::chrono::milliseconds timeout) {
  http::Client http = config::http_client_builder().timeout(timeout).max_body_bytes(kMaxReplyBytes).build();
  return DeviceClient(kind, without_trailing_slashes(std::move(base_url)), std::move(token), std::move(http));
}

DeviceClient DeviceClient::account(std::string base_url, std::string token) {
  return make(TargetKind::Account, std::move(base_url), std::move(token), kTimeout);
}

DeviceClient DeviceClient::phone(std::string base_url, std::string token) {
  return make(TargetKind::Phone, std::move(base_url), std::move(token), kTimeout);
}

http::ClientRequest DeviceClient::request(std::string method, std::string_view path) const {
  http::ClientRequest req(std::move(method), base_url_ + std::string(path));
  req.bearer(token_);
  // Hands the client's stop on to the request when one is set, for all requests built here.
  if (stop_) req.stop(stop_);
  return req;
}

// A reply with an error status is returned like any other; it is the caller's success_text that
// turns it into an exception.
Reply DeviceClient::send(const http::ClientRequest& request, std::string_view label) const {
  try {
    http::ClientResponse r = http_.send(request);
    return Reply{r.status, std::move(r.body)};
  } catch (const http::TransportError& e) {
    // The head arrived: the body could not be read, which counts as empty.
    if (e.status()) return Reply{*e.status(), {}};
    transport_error(e, label);
  }
}

std::string DeviceClient::get_text(std::string_view path) const {
  const std::string label = fmt::format("GET {}", path);
  return success_text(send(request("GET", path), label), label);
}

std::vector<AccountDevice> DeviceClient::devices() const {
  return get_json<DevicesResponse>("/v1/devices").devices;
}

Episode DeviceClient::episode(std::string_view id) const {
  const std::string segment = id_path_segment(id);
  const std::string path =
      (kind_ == TargetKind::Phone ? "/library/episodes/" : "/v1/companions/episodes/") + segment;
  return get_json<Episode>(path);
}

// On a phone the enclosure is ignored and the plain lookup is used. On the account the request
// bypasses send, so a transport failure is rethrown unlabelled and in its own type, not as
// PhoneUnreachable.
Episode DeviceClient::account_episode(std::string_view id, const std::optional<std::string>& enclosure) const {
  if (kind_ == TargetKind::Phone) return episode(id);
  http::ClientRequest req = request("GET", "/v1/companions/episodes/" + id_path_segment(id));
  if (enclosure) req.header("X-Tavro-Enclosure", *enclosure);
  Reply reply;
  try {
    http::ClientResponse r = http_.send(req);
    reply = Reply{r.status, std::move(r.body)};
  } catch (const http::TransportError& e) {
    if (!e.status()) throw;
    reply = Reply{*e.status(), {}};
  }
  // One fixed text for every unsuccessful status, with neither the status nor the body in it.
  if (!reply.success()) throw Error("account episode unavailable");
  return episode_from_bytes(reply.body);
}

// False also covers a phone target and a reply without a boolean "processed", so it means "not
// known to be processed". A failed request still throws.
bool DeviceClient::processed(std::string_view id) const {
  if (kind_ == TargetKind::Phone) return false;
  const auto reply = get_json<nlohmann::json>("/v1/companions/processed/" + id_path_segment(id));
  if (!reply.is_object()) return false;
  auto it = reply.find("processed");
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

std::optional<UpNextDocument> DeviceClient::up_next() const {
  if (kind_ == TargetKind::Phone) return std::nullopt;
  auto reply = get_json<UpNextResponse>("/sync/upnext");
  for (auto& row : reply.queues) {
    // A deleted row is passed over and the search goes on, so a later live row with the same id
    // can still be found.
    if (row.queue_id == "up-next" && !row.deleted) return std::move(row.document);
  }
  return std::nullopt;
}

std::vector<HistoryDownload> DeviceClient::download_history() const {
  if (kind_ == TargetKind::Phone) return {};
  const auto reply = get_json<nlohmann::json>("/sync/history?limit=500");
  std::vector<HistoryDownload> out;
  if (!reply.is_object()) return out;
  auto events = reply.find("events");
  if (events == reply.end() || !events->is_array()) return out;
  auto text_at = [](const nlohmann::json& event, const char* key) -> std::optional<std::string> {
    auto it = event.find(key);
    if (it == event.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& event : *events) {
    if (!event.is_object()) continue;
    const auto type = text_at(event, "type");
    if (!type || (*type != "downloaded" && *type != "downloadRemoved")) continue;
    auto episode_id = text_at(event, "episodeId");
    if (!episode_id) continue;
    std::string device_id = text_at(event, "deviceId").value_or("");
    // The first event in the reply decides for an episode on a device, so this must come before
    // the tests below. A removal followed by a download of the same pair yields nothing. Events
    // without a device id share the empty one.
    if (!seen.emplace(*episode_id, std::move(device_id)).second) continue;
    if (*type == "downloadRemoved") continue;
    std::string detail = text_at(event, "sourceDetail").value_or("");
    // A download counts if a rule made it or if its detail contains "playlist" in lower case.
    const bool counts = text_at(event, "source") == "rule" || detail.find("playlist") != std::string::npos;
    if (!counts) continue;
    // An episode counted on two devices is listed twice. The stock text serves downloads made by a
    // rule that gave no detail.
    out.push_back({std::move(*episode_id), detail.empty() ? std::string("Download rule or playlist") : detail});
  }
  return out;
}

nlohmann::json DeviceClient::crowd_guidelines() const { return get_json<nlohmann::json>("/contrib/guidelines"); }

nlohmann::json DeviceClient::post_command(std::string_view command, const nlohmann::json& request_body) const {
  http::ClientRequest req = request("POST", "/v1/commands");
  req.json(json::dump(request_body));
  // A transport failure is labelled with the route, an error status with the command's name.
  const std::string text = success_text(send(req, "POST /v1/commands"), command);
  return decode_command_reply(command, [&] { return json::parse(text); });
}

Outcome DeviceClient::run_command(std::string_view command, const nlohmann::json& params,
                                  const std::optional<nlohmann::json>& body,
                                  const std::optional<std::string>& device) const {
  // body and target are left out when not given, not sent as null. With device "d1" the target is
  // {"devices":["d1"]}.
  nlohmann::json request_body = nlohmann::json::object();
  request_body["command"] = std::string(command);
  request_body["params"] = params;
  if (body) request_body["body"] = *body;
  if (device) request_body["target"] = {{"devices", nlohmann::json::array({*device})}};
  const nlohmann::json reply = post_command(command, request_body);
  return decode_command_reply(command, [&] { return json::from_value<Outcome>(reply); });
}

std::vector<std::string> DeviceClient::get_playlist(std::string_view playlist_id) const {
  if (kind_ == TargetKind::Phone) return {};
  // A single request for up to 200 entries from the start; the query values go as strings.
  const nlohmann::json request_body = {{"command", "getPlaylist"},
                                       {"params", {{"playlistID", std::string(playlist_id)}}},
                                       {"query", {{"limit", "200"}, {"offset", "0"}}}};
  const nlohmann::json reply = post_command("getPlaylist", request_body);
  std::vector<std::string> ids;
  // A reply of another shape gives an empty list, the same as an empty playlist, and entries
  // without a text id are skipped. Only a failed request or unreadable JSON throws.
  if (!reply.is_object()) return ids;
  auto result = reply.find("result");
  if (result == reply.end() || !result->is_object()) return ids;
  auto episodes = result->find("episodes");
  if (episodes == result->end() || !episodes->is_array()) return ids;
  for (const auto& e : *episodes) {
    if (!e.is_object()) continue;
    auto id = e.find("id");
    if (id != e.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

DeviceClient client_for_pairing(const config::Config& config) {
  if (config.mode == config::Mode::account) {
    // An empty account address falls back to the default; the phone's address has no such
    // fallback.
    return DeviceClient::account(config.api_base.empty() ? config::DEFAULT_API_BASE() : config.api_base, config.token);
  }
  return DeviceClient::phone(config.device_url, config.token);
}

// ===========================================================================
// Capability check

void check_transcript_route(const Capabilities& capabilities) {
  bool served = false;
  for (const auto& route : capabilities.routes) {
    // Matches part of the path, so a prefix or a placeholder for the id makes no difference.
    if (route.method == "PUT" && route.path.find("/transcript") != std::string::npos) {
      served = true;
      break;
    }
  }
  if (!served) throw Error("this build does not serve PUT /episodes/{id}/transcript");
  const auto& granted = capabilities.scopes.granted;
  for (const auto& scope : granted) {
    if (scope == "derive") return;
  }
  // Built for the error message alone: granted scopes read and write appear as ["read", "write"],
  // and no scopes as [].
  std::string list = "[";
  for (std::size_t i = 0; i < granted.size(); ++i) {
    if (i > 0) list += ", ";
    list += json::dump(nlohmann::json(granted[i]));
  }
  list += "]";
  throw Error(fmt::format("this token grants {}; writing a transcript needs \"derive\"", list));
}

void check_capabilities(const DeviceClient& client) {
  if (client.kind() == TargetKind::Phone) {
    check_transcript_route(client.get_json<Capabilities>("/capabilities"));
    return;
  }
  // One device with the capability is enough. Its connection is not looked at, unlike in
  // live_devices_granting, so a device that is offline at the moment still counts.
  for (const auto& d : client.devices()) {
    for (const auto& c : d.capabilities) {
      if (c == "transcripts") return;
    }
  }
  throw Error("no device on this account grants `transcripts` — pair a phone or update the app before queuing work");
}

}  // namespace quillfen::device
