// The local API and dashboard: the router the dashboard listener serves, its
// layers and guards, the error answers and the event stream.
//
// A request passes, outermost first: the security headers, the Host field
// check (one Host line, well formed), the Host check (on a loopback
// listener), the token guard (off loopback), routing (404, 405),
// the CSRF guard (write routes only), then the handler. Every answer,
// refusals included, goes back out through the security headers.
//
// Routes live in src/api/router.cpp in two groups, write and read, each a
// list in the order of the route table; a module adds its rows there.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/sse.h"
#include "app_state.h"
#include "platform/http_server.h"

namespace quillfen::model_control {
class OpError;
}

namespace quillfen::models {
struct DownloadTarget;
struct EngineInfo;
struct ModelsDocument;
}  // namespace quillfen::models

namespace quillfen::api {

// The icon and manifest files, each served at "/" + name (public: they load
// without a token, and are cached).
inline constexpr std::array<std::string_view, 7> kIconFiles = {
    "favicon.ico", "favicon.svg", "apple-touch-icon.png", "icon-192.png",
    "icon-512.png", "icon-512-maskable.png", "site.webmanifest"};
// The dashboard's page names, each served at "/" + name.
inline constexpr std::array<std::string_view, 7> kPageNames = {"overview", "activity", "jobs",    "episodes",
                                                               "host",     "sharing",  "settings"};

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: https:; connect-src 'self'; "
    "manifest-src 'self'; frame-ancestors 'none'; base-uri 'none'; object-src 'none'";
inline constexpr std::string_view kTokenRequired =
    "this dashboard is bound off loopback; sign in at / or provide Authorization: Bearer <token> — see the "
    "daemon's startup log";
inline constexpr std::string_view kUnexpectedHost = "unexpected Host header";
inline constexpr std::string_view kInvalidHost = "invalid Host header";
inline constexpr std::string_view kCsrfHeader = "x-tavro-csrf";

// The router of the dashboard listener. `bound_host` is the numeric address
// the listener is bound to: a listener counts as loopback only when both the
// configured listen text (is_loopback_listen) and this address
// (is_loopback_ip) say so. Infallible.
http::Router build_router(AppState state, std::string bound_host);
// What build_router does with its two groups: the CSRF guard on every route
// of `write_group`, the groups merged, then the token guard, the Host check
// (loopback listeners only), the Host field check and the security headers
// around everything, and
// internal_error for whatever a handler throws.
http::Router assemble_router(AppState state, const std::string& bound_host, http::Router write_group,
                             http::Router read_group);

// ---- Security headers

// Sets the five security headers on every answer, replacing any of the same
// name: content-security-policy, x-content-type-options, referrer-policy,
// x-frame-options and cache-control (from cache_control_for).
http::Response security_headers(http::Request& req, const http::Next& next);
// "public, max-age=3600" for "/assets/..." and the icon files, else
// "no-store".
std::string_view cache_control_for(std::string_view path);

// ---- Where the listener is

// The listen text's host (before the last ":", brackets removed) is "::1",
// "localhost", or a dotted IPv4 literal whose first number is 127. A host
// name that merely starts with "127." is not.
bool is_loopback_listen(std::string_view listen);
// A numeric address in 127.0.0.0/8, "::1", or an IPv4-mapped 127.x address.
bool is_loopback_ip(std::string_view numeric_host);
// A Host header a browser sends to a loopback listener: "localhost", a
// 127.x.y.z literal or "[::1]", each with or without ":port". Anything else
// on a loopback listener is what a rebinding page would send.
bool is_loopback_host_header(std::string_view host);
// A Host value any listener can take: no control byte, and a numeric port
// no greater than 65535.
bool is_acceptable_host_field(std::string_view host);
// The layer that answers 400 {"error":"invalid Host header"} to a request
// with more than one Host line or one is_acceptable_host_field refuses.
http::Response host_field_check(http::Request& req, const http::Next& next);

// ---- Token guard (off loopback)

// "/unlock", "/assets/..." and the icon files.
bool is_public_file(std::string_view path);
// "/", "/" + a page name, or "/episodes/" + one non-empty segment.
bool is_page_path(std::string_view path);
// A bearer (or bare) Authorization value equal to the dashboard token,
// compared in constant time (an empty token matches nothing), or else a
// valid session cookie (unlock::cookie_valid).
bool is_authorized(const AppState& state, const http::Request& req);
// The token guard as a layer. On a loopback listener it lets everything
// through; off loopback the dashboard token is always required: public
// files pass, authorized requests pass, a GET of a page path gets the
// sign-in (unlock::sign_in_response), everything else gets 401
// {"error": kTokenRequired}, also paths that match no route.
http::Layer token_guard(AppState state, bool listener_loopback);

// ---- CSRF guard (write routes)

// Sec-Fetch-Site "none"/"same-origin", or else an Origin (scheme removed)
// equal to the Host; requests with neither pass.
bool same_origin(const http::Request& req);
// The CSRF guard as a route layer holding its own copy of the state.
http::Layer csrf_guard(AppState state);
// 403 {"detail": reason, "error": "csrf"}, with a warn log line.
http::Response csrf_rejection(std::string_view reason);

// ---- Error answers

// 500 {"error": the error's outermost message}, logged at warn as "request
// failed". The router's error handler.
http::Response internal_error(const std::exception& error);

// A new per-process CSRF token: 32 random bytes as 64 lower-case hex digits.
std::string new_csrf_token();

// ---- Pages and embedded assets (src/api/pages.cpp)

// One compiled-in file of assets/web/, named without its folder.
struct WebAsset {
  std::string_view name;
  std::string_view bytes;
};
// The files of assets/web/ only, sorted by name in byte order. Constant
// after first use.
const std::vector<WebAsset>& web_assets();
// The entry named exactly `name` (found by halving), or none.
std::optional<WebAsset> find_web_asset(std::string_view name);
// The content type an asset is served with, decided on its name.
std::string content_type_for(std::string_view name);

// 200 with the file (backslashes in `name` read as "/") and its content
// type, or 404 "not found".
http::Response serve_asset(std::string_view name);
// GET /assets/*path: serve_asset of the capture, compressed on request.
http::Response assets_handler(const http::Request& req);
// GET "/" + one of kIconFiles.
http::Response icon_handler(std::string_view name);
// GET /, the page paths and /episodes/:id: the filled dashboard page.
http::Response dashboard_page(const AppState& state);
// GET /third-party-notices.txt, compressed on request.
http::Response third_party_notices(const http::Request& req);
// GET /api/install-qr: the QR code of the home page as one line of SVG.
http::Response install_qr_svg();
// The sign-in page with the CSRF token and, when given, the error shown
// (escaped) in the paragraph with id "unlock-error".
std::string render_sign_in_page(std::string_view csrf_token, const std::optional<std::string>& error);

// The compression step of the asset and notices routes: sets the body of
// `res` (status, type and headers already set) to `constant_body`, which
// must be program data. An answer that may be compressed (a body of 32
// bytes or more, no Content-Encoding or Content-Range yet, and not an image
// but SVG, gRPC but gRPC-Web, or an event stream) gets Vary:
// Accept-Encoding, and, when the request's Accept-Encoding picks a coding,
// that coding's bytes (compressed once per coding and kept) with the
// matching Content-Encoding.
void compress_answer(const http::Request& req, http::Response& res, std::string_view constant_body);

// ---- Event stream (GET /api/events)

struct EventStreamOptions {
  // A ":" comment goes out after this long without an event.
  std::chrono::milliseconds keep_alive{15'000};
  // How often a quiet stream looks whether its client has gone: often
  // enough that a closed tab's slot is free well within a second.
  std::chrono::milliseconds peer_check{250};
  // Each open stream holds a server thread: past this many, a new one is
  // refused so that the other requests keep threads to run on.
  int max_streams = 96;
};
inline constexpr std::string_view kTooManyStreams = "too many open event streams";
// The event streams this process has open now (each holds a server thread).
std::atomic<int>& open_event_streams();
// Subscribes to the bus, then answers 200 "text/event-stream": first one
// "stats" event, then every bus message (a "resync" {"skipped":n} where this
// stream lagged). Ends when the client goes or the server stops. Past
// `max_streams` open streams: 503 {"error": kTooManyStreams}.
http::Response events_handler(const AppState& state, const EventStreamOptions& options = {});

// ---- Host view (GET /api/host)

// The cached host record with "workStorage" (the cached check of the current
// work directory) added, keys sorted at every level. Never measures.
http::Response get_host(const AppState& state);
// GET /api/stats: the statistics snapshot; a snapshot that cannot be built
// or written answers 500 with the reason as text.
http::Response get_stats(const AppState& state);
// GET /api/metrics/history.
http::Response get_metrics_history();
// ---- Jobs, previews, activity, flush, fingerprints (src/api/jobs.cpp)

struct Enqueue;
struct EpisodeListQuery;

// GET /api/jobs: {"jobs": the 100 most recently changed jobs}.
http::Response list_jobs(const AppState& state);
// POST /api/jobs: 400 {"code": "language_invalid", ...} for a language that
// is neither blank, "auto" nor a tag; else the episode queued at the
// explicit tier ("Explicit request"), its job published, 202 {"id"}.
http::Response enqueue_job(const AppState& state, const Enqueue& body);
// POST /api/jobs/:id/retry: a failed job back in the queue with a fresh
// count, or 404 {"error": "no failed job at this id"}.
http::Response retry_job(const AppState& state, std::int64_t id);
// POST /api/jobs/:id/cancel: a working job flagged ({"cancelling", "ok"}), a
// queued one deleted (a job_removed event, {"ok"}), else 404. An id below
// zero names a first pass: its live entry flagged ({"ok", "previewOnly"})
// or a bare 404, the spool never touched.
http::Response cancel_job(const AppState& state, std::int64_t id);
// GET /api/jobs/:id/preview: the stored preview, or 204.
http::Response get_job_preview(const AppState& state, std::int64_t id);
// GET /api/jobs/:id/processing: {"stages": the job's stage rows, oldest
// first}; one unreadable row fails the answer.
http::Response get_job_processing(const AppState& state, std::int64_t id);
// GET /api/activity: {"events": the newest 200 activity entries}.
http::Response list_activity(const AppState& state);
// POST /api/flush: {"flushed": results delivered now}, after any running
// delivery pass.
http::Response flush_results(const AppState& state);

// The page GET /api/fingerprints serves: limit 50 when absent, held to
// 1..200; offset 0 when absent or below 1.
struct FingerprintPage {
  std::int64_t limit = 50;
  std::int64_t offset = 0;
  bool operator==(const FingerprintPage&) const = default;
};
FingerprintPage fingerprint_page(const EpisodeListQuery& query);
// GET /api/fingerprints: {"limit", "offset", "shares", "total"}, the page and
// the count read in one spool hold.
http::Response list_fingerprints(const AppState& state, const EpisodeListQuery& query);

void add_job_write_routes(http::Router& write, const AppState& state);
void add_job_read_routes(http::Router& read, const AppState& state);

// ---- Queue policy, compute lanes, processing settings and keys
// (src/api/policies.cpp)
//
// The four PUTs answer 400 {"error": sentence} for a refused value and 400
// {"error": "{file}: {system text}"} for a failed write, {file} named under
// the data directory; they log nothing.

// GET /api/priority: the policy in force, compact, in its field order.
http::Response get_priority(const AppState& state);
// PUT /api/priority: {"policy": the saved policy, keys sorted}.
http::Response put_priority(const AppState& state, http::Request& req);
// GET /api/compute-lanes: {config, jobs, maxInFlight, ramBytes, ready,
// secondEngineEnabled}.
http::Response get_compute_lanes(const AppState& state);
// The same with the memory figure given (0 when unknown).
http::Response get_compute_lanes(const AppState& state, std::uint64_t ram_bytes);
// PUT /api/compute-lanes: {"ok": true}.
http::Response put_compute_lanes(const AppState& state, http::Request& req);
// GET /api/processing: {config, keys, presets, prices, providerUsage}.
http::Response get_processing(const AppState& state);
// PUT /api/processing: {"config": the saved settings}.
http::Response put_processing(const AppState& state, http::Request& req);
// PUT /api/processing/keys/:id: {"stored": true}; the key appears in no
// answer and no log line.
http::Response put_provider_key(const AppState& state, const std::string& provider_id, const std::string& key);

void add_policy_write_routes(http::Router& write, const AppState& state);
void add_policy_read_routes(http::Router& read, const AppState& state);

// ---- Self-update (the update panel)

// POST /api/update/check: the release check, then 200 {"manifest",
// "summary"}; a failed check answers 500 with its top line. `stop` (the
// server's) abandons the check.
http::Response check_update(const AppState& state, const std::stop_token& stop = {});
// GET /api/update/status: 200 {"manifest" (null when none is saved),
// "settings", "summary"}. No request leaves the daemon.
http::Response get_update_status(const AppState& state);
// POST /api/update/install: 409 {"error": "no update available — check
// first"} without a saved manifest that offers an update, 409 with the
// install gate's sentence when it blocks.
http::Response install_update(const AppState& state);
// POST /api/update/rollback.
http::Response rollback_update(const AppState& state);
// PUT /api/update/settings: 400 {"error": "choose Stable or Beta"} for any
// channel but "stable" or "beta" (nothing saved); intervalHours stored
// within 1..168; 200 {"settings"}.
http::Response put_update_settings(const AppState& state, http::Request& req);

// One event in its wire form: "event: NAME\ndata: DATA\n\n".
std::string sse_wire(const SseEvent& event);

// ---- Status documents and run priority (src/api/status.cpp)

// The account summary {account, environment, lastHeartbeat, paired, state,
// userId}; reads settings.json afresh (an unreadable one counts as empty).
nlohmann::json account_info(const config::Config& config);
// GET /api/status: mode, pairing, the engine built and checked afresh, the
// compiled engines and the run priority, keys sorted. Never fails.
http::Response get_status(const AppState& state);
// GET /v1/status: {generatedAt, nodeId, nodeName, runPriority, statuses}.
http::Response get_companion_status(const AppState& state);
// GET /api/run-priority: {effective, options, priority}.
http::Response get_run_priority(const AppState& state);
// PUT /api/run-priority: stores the parsed priority; 400 for any other text.
http::Response put_run_priority(const AppState& state, http::Request& req);

// ---- Configuration view and patch (src/api/config.cpp)

// The configuration view, keys sorted at every level. Never fails. While
// a start-up source decides the engine or the work directory, its section
// ("backend", "workStorage") also holds `fixedBy` (the option or variable)
// and `fixedReason` (the text PATCH's 409 answers for a change of it).
nlohmann::json config_view(const AppState& state);
// GET /api/config.
http::Response get_config(const AppState& state);
// PATCH /api/config. Every refusal (an unknown backend 400, a move while a
// job works 409) is decided before anything changes; a failed step after
// that answers 500 and earlier steps stay. A work-directory switch that
// fails after the move moves the files back.
http::Response patch_config(const AppState& state, http::Request& req);
// The engine-move notice while settings.json holds one not yet dismissed.
std::optional<nlohmann::json> engine_migration_notice(const std::filesystem::path& data_dir);
// {"acceptedAt", "version"}, or null.
nlohmann::json guidelines_acceptance_to_json(const std::optional<config::GuidelinesAcceptance>& acceptance);
// The runtime switch first, then settings.json; the save's error is thrown.
void save_share_to_account(config::Config& config, bool on);
void save_share_to_crowdsource(config::Config& config, bool on);
// settings.json first; the runtime switch changes only after the save.
void save_require_token(config::Config& config, bool on);
// Marks the notice dismissed; an unreadable settings.json is left alone.
void dismiss_engine_migration_notice(const std::filesystem::path& data_dir);

// ---- Model operations and models (src/api/models.cpp)

// How many of the spool's 1000 most recently updated jobs are working; a
// spool that cannot be read counts none. One hold of the spool.
std::int64_t working_jobs(const AppState& state);
// {"code", "message"} of a failed operation, as the routes and `models op`
// print it.
nlohmann::json op_error_json(const model_control::OpError& error);
// The status a failed operation answers with, by its code.
int op_error_status(std::string_view code);
// The query's pairs as an object of strings (a key given twice keeps its
// last value); a pair that is not UTF-8 text is refused with 400 "Failed to
// deserialize query string: ...".
nlohmann::json query_params(const http::Request& req);
// GET /api/models/ops: {"ops": the table's rows, in order}.
http::Response list_model_ops();
// GET /api/models/ops/:op: 405 for a row that mutates, else the operation
// with the query's strings as its parameters.
http::Response run_model_op_query(const AppState& state, std::string_view op, const http::Request& req);
// POST /api/models/ops/:op: the body (empty: {}) must be one JSON object.
http::Response run_model_op(const AppState& state, std::string_view op, http::Request& req);
// Runs the operation on this thread with the live configuration and the
// busy flag of working_jobs: 200 with its value, or {"error": op_error_json}
// with op_error_status.
http::Response answer_model_op(const AppState& state, std::string_view op, const nlohmann::json& params);
// GET /api/busy: {"busy", "downloading": running download ids, "workingJobs"}.
http::Response get_busy(const AppState& state);

// The models document for the engine in use; a lookup that broke gives the
// plain document ("auto", no whisper-cli) instead. Its engine rows are not
// checked: the model routes answer only its model entries.
models::ModelsDocument load_models_document(const AppState& state);
// GET /api/models: model_control::models_document_with_readiness for the
// engine in use, in its field order.
http::Response list_models(const AppState& state);
// GET /api/models/:id: the model's entry, or 404 {"error": "unknown model \"{id}\""}.
http::Response get_model(const AppState& state, const std::string& id);
// The built-in target of the id, or the 404 {"error": the resolver's text}.
std::variant<models::DownloadTarget, http::Response> download_target(const std::string& id);
// For a transcribe.cpp model of the catalog or the owner's: the operation
// (through answer_model_op) and then the model's entry; none for any other
// id.
std::optional<http::Response> catalog_model_op(const AppState& state, std::string_view op, const std::string& id);
// POST /api/models/:id/download: 202 with the entry once the download runs
// in the background.
http::Response download_model(const AppState& state, const std::string& id);
// POST /api/models/:id/remove and DELETE /api/models/:id; refused with 409
// while a job is working.
http::Response remove_model(const AppState& state, const std::string& id);

void add_model_write_routes(http::Router& write, const AppState& state);
void add_model_read_routes(http::Router& read, const AppState& state);

// ---- Crowd guidelines (src/api/crowd.cpp)

// GET /api/crowd/guidelines: the account's current guidelines beside the
// stored acceptance; {"accepted", "available": false, "note"} in phone mode;
// 500 when the account cannot be asked.
http::Response get_crowd_guidelines(const AppState& state);
// POST /api/crowd/guidelines/accept {version}: 400 in phone mode, 409 for a
// version that is not the current one, 500 when settings.json cannot be
// read or saved (then nothing goes upstream); else the acceptance is stored
// and then told to the account, whose failure is reported, not undone.
http::Response accept_crowd_guidelines(const AppState& state, http::Request& req);
// Stores {version, now} in settings.json, every other key kept; throws the
// load or save error with the file left as it was.
config::GuidelinesAcceptance record_guidelines_acceptance(const std::filesystem::path& data_dir,
                                                          std::string_view version);

}  // namespace quillfen::api

namespace quillfen::brand {

// The dashboard page: its template with the product's names, version,
// early-access note, home page, `csrf_token` and the current UTC year put
// in, one placeholder after the other.
std::string dashboard_html(std::string_view csrf_token);

}  // namespace quillfen::brand
