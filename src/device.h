// The client of the pairing target: the paired phone's device API (phone
// mode) or the account service (account mode).
//
// Every exchange goes through one DeviceClient: one bearer credential, one
// 30-second time-out per request and one set of failure texts:
//   no answer        "{label}" over the HTTP client's error; when the target
//                    could not be reached, PhoneUnreachable sits between them
//                    ("GET /v1/devices: the phone did not answer: Failed to
//                    connect ...") and callers `catch (PhoneUnreachable&)`;
//   403 naming a scope "{label} → this token lacks a required scope — {message}";
//   other non-2xx    "{label} → {status_text}: {body_excerpt}";
//   undecodable 2xx  "decoding {what}" over the JSON reader's error.
// A reply whose head arrived but whose body could not be read (cut short, a
// stall until the time-out, longer than kMaxReplyBytes) counts as a reply
// with an empty body. The token goes only into the Authorization header; no
// failure text is built from it.
//
// Clients are immutable and cheap to build; build one per operation or pass
// (client_for_pairing) and share it freely between threads meanwhile.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http_client.h"
#include "platform/json.h"
#include "private_feeds/login_scope.h"

namespace quillfen::config {
class Config;
}

namespace quillfen::transcribe {
class Transcriber;
}

namespace quillfen {
struct Cue;
struct Chapter;
struct Segment;
struct JobResult;
}  // namespace quillfen


namespace quillfen::device {

// ===========================================================================
// Records of the phone's and the account's replies

// One route of the phone's device API.
struct Route {
  std::string method;
  std::string path;  // a template such as "/episodes/{id}/transcript"
  bool operator==(const Route&) const = default;
};

struct Scopes {
  std::vector<std::string> granted;
  bool operator==(const Scopes&) const = default;
};

// The phone's access policy (GET /capabilities).
struct Capabilities {
  std::vector<Route> routes;
  Scopes scopes;
  bool operator==(const Capabilities&) const = default;
};

// One device of the account (GET /v1/devices).
struct AccountDevice {
  std::string device_id;
  std::string name;
  std::optional<std::string> platform;
  std::optional<std::string> form_factor;
  std::string connection;  // "live" means connected now
  std::vector<std::string> capabilities;
  bool operator==(const AccountDevice&) const = default;
};

struct DevicesResponse {
  std::vector<AccountDevice> devices;
  bool operator==(const DevicesResponse&) const = default;
};

// The content of one queue.
struct UpNextDocument {
  std::vector<std::string> entries;
  std::optional<std::uint64_t> current_index;  // entries after it are upcoming
  bool operator==(const UpNextDocument&) const = default;
};

struct UpNextRow {
  std::string queue_id;  // "up-next" is the listener's Up Next queue
  bool deleted = false;
  std::optional<UpNextDocument> document;
  bool operator==(const UpNextRow&) const = default;
};

// The listener's queues (GET /sync/upnext, account only).
struct UpNextResponse {
  std::vector<UpNextRow> queues;
  bool operator==(const UpNextResponse&) const = default;
};

// One episode as the phone's library or the account describes it.
struct Episode {
  std::string id;
  std::string title;
  std::optional<std::string> language;  // also read from feedLanguage, showLanguage
  std::optional<std::string> show_id;
  std::optional<std::string> show;          // also showTitle
  std::optional<std::string> artwork_url;   // artworkURL, also artworkUrl
  std::optional<std::string> audio_url;     // audioURL, also audioUrl
  std::optional<double> duration;           // also seconds
  std::optional<std::string> transcript_source;
  bool has_transcript = false;
  std::optional<std::string> guid;
  std::optional<std::string> feed_url;      // feedUrl, also feedURL
  // Set only by private-feed code for an episode of a private feed.
  std::optional<private_feeds::FeedLoginScope> feed_login;
  bool operator==(const Episode&) const = default;
};

// One device in compact form, every key written.
std::string serialize_account_device(const AccountDevice& d);

// The reply decoders. Each throws json::ReadError with the reader's message
// and position. The text form of Episode replaces ill-formed UTF-8 with
// U+FFFD first, so it never meets such bytes; the byte form refuses them
// ("invalid unicode code point").
Capabilities capabilities_from_text(std::string_view text);
DevicesResponse devices_from_text(std::string_view text);
UpNextResponse up_next_from_text(std::string_view text);
Episode episode_from_text(std::string_view text);
Episode episode_from_bytes(std::string_view bytes);

// The devices whose connection is exactly "live" and whose capabilities
// hold exactly `scope`, in list order.
std::vector<AccountDevice> live_devices_granting(std::vector<AccountDevice> devices, std::string_view scope);

// One download that a download rule or playlist fetched.
struct HistoryDownload {
  std::string episode_id;
  std::string label;  // the rule's or playlist's name, else "Download rule or playlist"
  bool operator==(const HistoryDownload&) const = default;
};

// ===========================================================================
// Device commands (POST /v1/commands, account only)

struct OutcomeDevice {
  std::string device_id;
  std::optional<std::string> name;
  std::optional<std::string> result;
  nlohmann::json detail;  // null when absent
  bool operator==(const OutcomeDevice&) const = default;
};

struct OutcomeError {
  std::string code;
  std::string message;
  nlohmann::json detail;
  bool operator==(const OutcomeError&) const = default;
};

// The account service's reply to a device command.
struct Outcome {
  std::string status;  // see outcome_class
  std::vector<OutcomeDevice> devices;
  nlohmann::json result;
  std::optional<OutcomeError> error;
  bool operator==(const Outcome&) const = default;
};

// A command's exit code by its outcome status (exact text): 0 for
// "applied", "dry_run", "pending" and "partial"; 2 for "needs_target"; 3 for
// "device_offline"; 1 for anything else.
int outcome_class(std::string_view status);

// ===========================================================================
// Failure texts

// "404 Not Found"; "599 <unknown status code>" for a code without a standard
// phrase. The reply's own phrase is never used.
std::string status_text(int status);

// "this token lacks a required scope — {message}" when `body` is an object
// whose error.code is "insufficient_scope" (message: error.message when a
// string, else "a required scope"); otherwise nothing.
std::optional<std::string> scope_error(std::string_view body);

// `body` without surrounding Unicode white space, cut to at most 200 bytes
// on a character boundary with "…" appended when longer.
std::string body_excerpt(std::string_view body);

// Throws the labelled form of a transport failure: PhoneUnreachable (chain:
// label, "the phone did not answer", the client's error) when the target
// could not be reached (resolve, connect, time-out, send, or receive before
// the reply's head); otherwise the client's error under the label alone.
[[noreturn]] void transport_error(const http::TransportError& failure, std::string_view label);

// Runs `decode`; a failure gets "decoding {what}" on top.
template <class F>
auto decode_reply(std::string_view what, F&& decode) -> decltype(decode());
// The same for a device command's reply: "decoding the reply to {command}".
template <class F>
auto decode_command_reply(std::string_view command, F&& decode) -> decltype(decode());

// `text`'s bytes percent-encoded as one URL path segment: letters, digits
// and "-._~" kept, every other byte "%XX" (upper-case hex).
std::string encode_path_segment(std::string_view text);

// encode_path_segment for an id that goes into a path, refusing "", "." and
// "..": the HTTP client removes dot segments, so such an id would name
// another route.
std::string id_path_segment(std::string_view id);

// ===========================================================================
// The client

enum class TargetKind { Phone, Account };

// A reply whose head arrived; `body` as received (empty when it could not be
// read).
struct Reply {
  int status = 0;
  std::string body;
  bool success() const { return status >= 200 && status < 300; }
};

// A 2xx reply's body as text (ill-formed UTF-8 replaced by U+FFFD); any
// other status throws "{label} → {scope_error}" (403 naming a scope) or
// "{label} → {status_text}: {body_excerpt}".
std::string success_text(const Reply& reply, std::string_view label);

class DeviceClient {
 public:
  static constexpr std::chrono::milliseconds kTimeout{30000};
  // Longer bodies count as unreadable.
  static constexpr std::size_t kMaxReplyBytes = std::size_t{64} << 20;

  // Trailing "/" characters of `base_url` are removed; nothing else is
  // checked. Never fails.
  static DeviceClient account(std::string base_url, std::string token);
  static DeviceClient phone(std::string base_url, std::string token);
  // Any kind with another total time-out (tests).
  static DeviceClient make(TargetKind kind, std::string base_url, std::string token,
                           std::chrono::milliseconds timeout);

  TargetKind kind() const { return kind_; }
  const std::string& base_url() const { return base_url_; }
  const std::string& token() const { return token_; }
  const http::Client& http() const { return http_; }

  // Every later request of this client ends, "the request was stopped",
  // once `flag` is raised (a pass that must end at the daemon's stop).
  void stop_on(std::shared_ptr<const std::atomic<bool>> flag) { stop_ = std::move(flag); }

  // A request to base URL + path (plain concatenation) carrying the bearer
  // token (and the stop flag, when one was given).
  http::ClientRequest request(std::string method, std::string_view path) const;
  // Sends it. No answer: transport_error with `label`.
  Reply send(const http::ClientRequest& request, std::string_view label) const;

  // GET `path` (beginning with "/"), decoded as T. T may be nlohmann::json
  // for any value.
  template <class T>
  T get_json(std::string_view path) const;
  // GET `path`: the 2xx body as text (ill-formed UTF-8 replaced), or the
  // failure forms above.
  std::string get_text(std::string_view path) const;

  // Queries. Phone-kind clients answer processed, up_next and
  // download_history without a request.
  std::vector<AccountDevice> devices() const;
  Episode episode(std::string_view id) const;
  // The account's own lookup: the header X-Tavro-Enclosure carries
  // `enclosure` when given; a transport failure is the client's error alone,
  // a non-2xx status "account episode unavailable", an undecodable body the
  // reader's error alone. A phone-kind client does what episode() does.
  Episode account_episode(std::string_view id, const std::optional<std::string>& enclosure) const;
  bool processed(std::string_view id) const;
  std::optional<UpNextDocument> up_next() const;
  std::vector<HistoryDownload> download_history() const;
  nlohmann::json crowd_guidelines() const;

  // Device commands. `command` labels the failures.
  nlohmann::json post_command(std::string_view command, const nlohmann::json& request) const;
  // One command, for one device when given; the outcome is not judged.
  Outcome run_command(std::string_view command, const nlohmann::json& params,
                      const std::optional<nlohmann::json>& body, const std::optional<std::string>& device) const;
  // The episode ids of one playlist (at most the first 200); empty for a
  // phone-kind client, without a request.
  std::vector<std::string> get_playlist(std::string_view playlist_id) const;

  // Result delivery. With a phone-kind client each PUTs its body to the
  // phone and returns the reply parsed as JSON (null when empty or not
  // JSON); with an account-kind client it sends the body as a device command
  // to every live device granting the scope, in turn, and returns
  // {"devices": [reports]} (put_transcript also merges the first applied
  // device's object result). The transcript body goes through the privacy
  // guard first. A duration that is absent, 0 or below, or not finite is
  // left out.
  nlohmann::json put_transcript(std::string_view episode_id, const std::vector<Cue>& cues, std::string_view engine,
                                const std::vector<Chapter>& chapters, const std::optional<std::string>& audio_sha256,
                                const std::optional<std::string>& language, std::optional<double> audio_duration,
                                bool dry_run = false) const;
  nlohmann::json put_segments(std::string_view episode_id, const std::vector<Segment>& segments,
                              const std::optional<std::string>& audio_sha256, std::optional<double> audio_duration,
                              bool dry_run = false) const;
  // The account's stored result of the episode: nothing for a phone-kind
  // client (no request) or a 404, "account result lookup failed" for any
  // other answer outside 2xx.
  std::optional<nlohmann::json> account_result(std::string_view episode_id,
                                               const std::optional<std::string>& audio_sha256) const;
  // Replaces the account's stored result (account kind only; guarded).
  nlohmann::json put_account_result(std::string_view episode_id, const nlohmann::json& document) const;
  // The delivery pass's upload of a pending result: the document built by
  // account_result_document, guarded, PUT; the reply's warnings. A 4xx reply
  // throws AccountResultHttpError, other failures plain errors.
  std::vector<std::string> upload_account_result(const JobResult& result,
                                                 const std::vector<nlohmann::json>& stage_rows) const;

 private:
  DeviceClient(TargetKind kind, std::string base_url, std::string token, http::Client http);
  // The account half of put_transcript / put_segments.
  nlohmann::json deliver_to_devices(std::string_view episode_id, const nlohmann::json& body, std::string_view scope,
                                    std::string_view command, std::string_view what, bool merge_result) const;
  TargetKind kind_;
  std::string base_url_;
  std::string token_;
  http::Client http_;
  std::shared_ptr<const std::atomic<bool>> stop_;
};

// A client for the configuration's pairing: the account service with the
// companion token in account mode, the phone's device API with the device
// token otherwise. Never fails; builds a new HTTP client each call.
DeviceClient client_for_pairing(const config::Config& config);

// ===========================================================================
// Capability check

// Whether transcripts can reach the target: the phone must serve a PUT
// transcript route and grant "derive"; the account must have a device
// (live or not) granting `transcripts`. Throws the first failure.
void check_capabilities(const DeviceClient& client);
// The phone's half, on its access policy.
void check_transcript_route(const Capabilities& capabilities);

// ===========================================================================
// Template bodies

template <class F>
auto decode_reply(std::string_view what, F&& decode) -> decltype(decode()) {
  try {
    return decode();
  } catch (Error& e) {
    e.push_context("decoding " + std::string(what));
    throw;
  }
}

template <class F>
auto decode_command_reply(std::string_view command, F&& decode) -> decltype(decode()) {
  try {
    return decode();
  } catch (Error& e) {
    e.push_context("decoding the reply to " + std::string(command));
    throw;
  }
}

template <class T>
T DeviceClient::get_json(std::string_view path) const {
  const std::string text = get_text(path);
  return decode_reply(path, [&] { return json::read<T>(text); });
}

}  // namespace quillfen::device

namespace quillfen {
using device::AccountDevice;
using device::DeviceClient;
using device::Episode;
using device::Outcome;
}  // namespace quillfen

namespace quillfen::heartbeat {

// The result of one named self-check.
struct DoctorCheck {
  std::string message;
  std::string name;    // "account" or "speech_backend"
  std::string status;  // "pass" or "fail"
  bool operator==(const DoctorCheck&) const = default;
};

// How the speech check builds its engine: transcribe::make_transcriber's
// arguments and result.
using EngineFactory = std::function<std::unique_ptr<transcribe::Transcriber>(
    std::string_view name, const std::optional<std::string>& model, const std::optional<std::string>& language)>;

// transcribe::make_transcriber as an EngineFactory.
EngineFactory engine_factory();

// The steps both self-check reports share (the remote `doctor` command's
// checks and the `doctor` report); each caller words the outcome itself.

// The pre-flight check of the pairing: device::check_capabilities with a
// fresh client for the configuration's pairing. Null when it passed, else
// its failure. Never throws.
std::exception_ptr check_pairing(const config::Config& config);

// What building and checking the engine of the backend in use gave: the one
// readiness that the reports, the status document and the models document's
// engine rows all show.
struct EngineReadiness {
  std::string backend;  // the effective backend the engine was built for
  std::string name;     // the built engine's own name; empty when the build failed
  std::exception_ptr build_failure;
  std::exception_ptr check_failure;  // only when the build succeeded
  // Once ready: what the next jobs download first (Transcriber::fetch_notes).
  std::vector<std::string> fetches;

  bool ready() const { return !build_failure && !check_failure; }
  // The failure's own message; empty when ready.
  std::string reason() const;
  // Ready: the engine's name, then each fetch after "; ". Not ready: reason().
  std::string detail() const;
};

// Builds the engine of the effective backend with `make_engine`, with the
// processing settings' model when their transcription runs locally (provider
// exactly "local"; unreadable settings give no model), runs its check and,
// when that passes, asks what it would fetch. Never throws.
EngineReadiness check_engine(const config::Config& config, const EngineFactory& make_engine);
// The same for the engine named `backend`.
EngineReadiness check_engine(const config::Config& config, const EngineFactory& make_engine,
                             const std::string& backend);
// The same with the processing settings of `data_dir`, for a command that
// runs without a daemon's configuration.
EngineReadiness check_engine(const std::filesystem::path& data_dir, const EngineFactory& make_engine,
                             const std::string& backend);

// Always two checks, "account" then "speech_backend"; never fails. Builds a
// client for the pairing and an engine for the backend in use (with the
// processing settings' model when their transcription runs locally).
std::vector<DoctorCheck> doctor_checks(const config::Config& config);
// The same with another engine factory (tests).
std::vector<DoctorCheck> doctor_checks(const config::Config& config, const EngineFactory& make_engine);

// {"message", "name", "status"}.
nlohmann::json doctor_check_to_json(const DoctorCheck& check);

}  // namespace quillfen::heartbeat

namespace quillfen::json {

template <>
struct Shape<device::Route> {
  using T = device::Route;
  static constexpr std::string_view name = "Route";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::tuple{json::required("method", &T::method), json::required("path", &T::path)};
};

template <>
struct Shape<device::Scopes> {
  using T = device::Scopes;
  static constexpr std::string_view name = "Scopes";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::tuple{json::defaulted("granted", &T::granted)};
};

template <>
struct Shape<device::Capabilities> {
  using T = device::Capabilities;
  static constexpr std::string_view name = "Capabilities";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::tuple{json::defaulted("routes", &T::routes), json::defaulted("scopes", &T::scopes)};
};

template <>
struct Shape<device::AccountDevice> {
  using T = device::AccountDevice;
  static constexpr std::string_view name = "AccountDevice";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::tuple{
      json::required("deviceId", &T::device_id),      json::required("name", &T::name),
      json::optional("platform", &T::platform),       json::optional("formFactor", &T::form_factor),
      json::required("connection", &T::connection),   json::defaulted("capabilities", &T::capabilities)};
};

template <>
struct Shape<device::DevicesResponse> {
  using T = device::DevicesResponse;
  static constexpr std::string_view name = "DevicesResponse";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::tuple{json::defaulted("devices", &T::devices)};
};

template <>
struct Shape<device::UpNextDocument> {
  using T = device::UpNextDocument;
  static constexpr std::string_view name = "UpNextDocument";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::tuple{json::required("entries", &T::entries),
                                            json::optional("currentIndex", &T::current_index, json::usize)};
};

template <>
struct Shape<device::UpNextRow> {
  using T = device::UpNextRow;
  static constexpr std::string_view name = "UpNextRow";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::tuple{json::required("queueId", &T::queue_id),
                                            json::defaulted("deleted", &T::deleted),
                                            json::optional("document", &T::document)};
};

template <>
struct Shape<device::UpNextResponse> {
  using T = device::UpNextResponse;
  static constexpr std::string_view name = "UpNextResponse";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::tuple{json::defaulted("queues", &T::queues)};
};

template <>
struct Shape<device::Episode> {
  using T = device::Episode;
  static constexpr std::string_view name = "Episode";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::tuple{
      json::required("id", &T::id),
      json::required("title", &T::title),
      json::optional("language", &T::language, json::alias("feedLanguage"), json::alias("showLanguage")),
      json::optional("showId", &T::show_id),
      json::optional("show", &T::show, json::alias("showTitle")),
      json::optional("artworkURL", &T::artwork_url, json::alias("artworkUrl")),
      json::optional("audioURL", &T::audio_url, json::alias("audioUrl")),
      json::optional("duration", &T::duration, json::alias("seconds")),
      json::optional("transcript_source", &T::transcript_source),
      json::defaulted("hasTranscript", &T::has_transcript),
      json::optional("guid", &T::guid),
      json::optional("feedUrl", &T::feed_url, json::alias("feedURL"))};
};

template <>
struct Shape<device::OutcomeDevice> {
  using T = device::OutcomeDevice;
  static constexpr std::string_view name = "OutcomeDevice";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::tuple{
      json::required("deviceId", &T::device_id), json::optional("name", &T::name),
      json::optional("result", &T::result), json::defaulted("detail", &T::detail)};
};

template <>
struct Shape<device::OutcomeError> {
  using T = device::OutcomeError;
  static constexpr std::string_view name = "OutcomeError";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::tuple{json::required("code", &T::code), json::required("message", &T::message),
                                            json::defaulted("detail", &T::detail)};
};

template <>
struct Shape<device::Outcome> {
  using T = device::Outcome;
  static constexpr std::string_view name = "Outcome";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::tuple{
      json::required("status", &T::status), json::defaulted("devices", &T::devices),
      json::defaulted("result", &T::result), json::optional("error", &T::error)};
};

template <>
struct Shape<heartbeat::DoctorCheck> {
  using T = heartbeat::DoctorCheck;
  static constexpr std::string_view name = "DoctorCheck";
  static constexpr auto fields = std::tuple{json::required("message", &T::message), json::required("name", &T::name),
                                            json::required("status", &T::status)};
};

}  // namespace quillfen::json
