// Model operations: one table of named operations served alike to the command
// line, the local API and the phone's remote `models` command.
#pragma once
#include <array>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "model_registry.h"
#include "platform/error.h"
#include "platform/http_client.h"

namespace quillfen::config {
class Config;
}

namespace quillfen::models {
struct ModelInfo;
struct EngineInfo;
struct ModelsDocument;
}

namespace quillfen::heartbeat {
struct EngineReadiness;
}

namespace quillfen::model_control {

// One row of the operation table, fixed at build time.
struct OpSpec {
  std::string_view op;
  bool mutates = false;
  std::string_view params;  // for people; empty when the operation takes none
  std::string_view summary;
};

// The operation table, in the order the `ops` listing shows it.
extern const std::array<OpSpec, 22> OPS;

// The failure of an operation. `code` is one of "invalid_params",
// "not_found", "busy", "unsupported", "unavailable", "failed".
class OpError : public Error {
 public:
  OpError(std::string code, std::string message, std::optional<int> http_status = std::nullopt);
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  // The HTTP status the local API answers with when it is not the code's
  // usual one.
  const std::optional<int>& http_status() const { return http_status_; }

 private:
  std::string code_;
  std::string message_;
  std::optional<int> http_status_;
};

// [{"mutates", "op", "params", "summary"}, ...] in table order.
nlohmann::json ops_json();

// The table row of that exact name (byte for byte), or null.
const OpSpec* find_op(std::string_view op);

// Runs the named operation with a JSON object of parameters and answers its
// value, or throws OpError. `live` is the running daemon's configuration, or
// null when the call runs outside a daemon. Names match byte for byte. Every
// body does its blocking work (hashing, the catalog refresh, the hub probe,
// an own model's download, removals) on the calling thread: callers already
// run this on a thread that may block.
nlohmann::json run_model_op(config::Config* live, bool busy, std::string_view op,
                            const nlohmann::json& params);

// ===========================================================================
// Parameters and errors

// A text parameter: a string trimmed of Unicode white space (empty is
// absent), a number as its JSON text, a boolean as "true" or "false";
// anything else, or no such key, is absent.
std::optional<std::string> optional_param(const nlohmann::json& params, std::string_view key);
// optional_param, absent being "invalid_params" "missing parameter {key}".
std::string required_param(const nlohmann::json& params, std::string_view key);
// A JSON boolean, or one of the exact strings "true" "yes" "on" "1" /
// "false" "no" "off" "0"; anything else is neither.
std::optional<bool> bool_param(const nlohmann::json& params, std::string_view key);
// The flag, or "invalid_params" "enabled must be true or false".
bool enabled_flag_error(std::optional<bool> value);
// A comma-separated string (pieces trimmed, empty ones dropped) or an
// array's strings as they are; anything else is absent.
std::optional<std::vector<std::string>> list_param(const nlohmann::json& params, std::string_view key);
// The code of language_tag_or_none, or "invalid_params" "{text} is not a
// language tag".
std::string language_tag_error(const std::optional<std::string>& code, std::string_view text);
std::string engine_or_routed(const std::optional<std::string>& engine);

// An engine choice of the trials: an engine of this build with an optional
// model, or "routed" with a model id.
struct EngineSpec {
  std::string engine;
  std::optional<std::string> model;
  bool operator==(const EngineSpec&) const = default;
};
// Reads "engine" or "engine:model"; a prefix with "-" that is no compiled
// engine keeps the ":" (apple-speech:en-US stays whole). Never fails.
EngineSpec parse_engine_spec(std::string_view engine, const std::optional<std::string>& model);

// The merged model list of a models folder and the model found in it.
struct FoundModel {
  model_registry::Catalog merged;
  model_registry::ModelEntry model;
};
// The first model of the catalog with the own models appended whose id is
// exactly `id`, or "not_found" "no model {id}; see catalog.list".
FoundModel find_model(const std::filesystem::path& models, std::string_view id);

// settings.json's `backend` when it reads and is set, else the recommended
// engine.
std::string configured_engine();
// The live configuration's effective backend when there is one and it names
// an engine, else configured_engine().
std::string engine_in_use(const config::Config* live);

OpError op_error(std::string code, std::string message);
// "failed" with the whole chain, outermost first, joined by ": ".
OpError op_failed(const std::exception& error);
// "failed" with the system's text of a file-system error.
OpError op_failed_io(const std::error_code& error);
// "failed" for blocking work that broke off unexpectedly, naming the work.
OpError op_failed_task(std::string_view task, const std::exception& error);

// ===========================================================================
// Engines and guards

// What a change of the engine answers while a start-up option decides it
// (`source` is config::Config::backend_fixed_by, `engine` the one it
// chose): the change would be undone at the next start, so nothing is
// changed, and the text says where the engine is decided and what to
// change instead.
std::string engine_fixed_text(std::string_view source, std::string_view engine);
// engine_fixed_text as "unsupported", answered with HTTP status 409.
OpError engine_fixed_error(std::string_view source, std::string_view engine);
// Throws engine_fixed_error when `live` has its engine decided at start.
void refuse_when_engine_fixed(const config::Config* live);

// Pins `engine` or, with none, unpins: through the live configuration when
// there is one, else in settings.json directly. A settings.json that exists
// and does not read fails with its load error and is left as it is.
void set_pinned_engine(config::Config* live, const std::optional<std::string>& engine);

// ===========================================================================
// Catalog rows and language resolution

// The row of one model as catalog.list and models.add answer it. Never fails.
nlohmann::json catalog_row(const model_registry::ModelEntry& model, const std::filesystem::path& models);
// Which model a job in `language` would use on this computer and why, by
// the routed engine's own resolution over `merged`. Never fails.
nlohmann::json resolve_for_language(const model_registry::Catalog& merged, const std::optional<std::string>& language);

// ===========================================================================
// Installs

// The registry's entry for the id as {"doneBytes", "error", "fraction",
// "phase", "totalBytes"}, or null.
nlohmann::json download_status_json(const std::string& id);
// One {"name", "path", "present", "sha256Ok"} per file, in order. Blocking.
nlohmann::json verify_model_files(const std::filesystem::path& models, const model_registry::ModelEntry& model);

// ===========================================================================
// Own models

// What models.add reads, before any of it is checked.
struct OwnModelParams {
  std::vector<std::string> languages{"*"};
  std::string license = "unknown (supplied by the user)";
  std::optional<std::string> path, repo, url, file, revision, sha256, id;
};

// The entry for the file the parameters name: hashed in place, probed at the
// hub, or downloaded from an https URL into the folder "own". Blocking;
// throws OpError.
model_registry::ModelEntry add_own_model(const std::filesystem::path& models, const OwnModelParams& params);
// models.validate's nine-key answer for an own model. Blocking.
nlohmann::json validate_own_model(const std::filesystem::path& models, const model_registry::ModelEntry& model);
// "gguf" or "ggml" by the first four bytes of a regular file, else none.
std::optional<std::string> detect_model_format(const std::filesystem::path& path);
std::string own_model_slug(std::string_view text);
std::string own_model_id(std::string_view text);  // "byom-" and the slug
// The file's SHA-256 as 64 lower-case hex digits, or the read error.
std::string file_sha256(const std::filesystem::path& path);
// The client of the URL form: plain (no shared headers), 30 s to connect,
// an hour in all, at most 10 redirects and https only, also after one.
http::ClientBuilder own_download_builder();
// Builds the URL form's client; a seam so that a test can trust its own
// certificate. The default builds own_download_builder().
extern std::function<http::Client()> own_download_client;

// ===========================================================================
// Catalog and own models in the models document

// The entries of the models that run here, in their order.
std::vector<models::ModelInfo> catalog_model_infos(const std::vector<model_registry::ModelEntry>& models,
                                                   std::string_view platform,
                                                   const std::filesystem::path& models_folder);
// A transcribe.cpp model for this platform that is not withdrawn.
bool catalog_model_runs_here(const model_registry::ModelEntry& model, std::string_view platform);
models::ModelInfo catalog_model_info(const model_registry::ModelEntry& model,
                                     const std::filesystem::path& models_folder);

// ===========================================================================
// The models document with each engine's readiness

// One engine row told its readiness: `ready` as it is; not ready: status
// "unavailable" and the reason as detail; ready with files to fetch: status
// "missing" and the fetches joined by "; " as detail; ready with nothing to
// fetch: status "ready", keeping the row's own detail only when the row
// already said ready.
void apply_engine_readiness(models::EngineInfo& row, const heartbeat::EngineReadiness& readiness);

// The one models document that `models --json` prints and GET /api/models
// answers: models::models_document for `selected` (the plain document, "auto"
// and no whisper-cli, when a lookup broke), with a "whisper-cli" row after
// the "whisper" one (both run whisper.cpp's program, and each says how it
// differs from the other), and every engine row told the readiness that the
// status document would report for that engine (heartbeat::check_engine with
// the processing settings of `data_dir`). Blocking.
models::ModelsDocument models_document_with_readiness(const std::filesystem::path& data_dir,
                                                      const std::string& selected);

// ===========================================================================
// Command-line model operations

// A value, or the failure, of one operation.
using OpResult = std::variant<nlohmann::json, OpError>;

// A daemon found on the loopback listen address.
struct DaemonLink {
  std::string base_url;    // "http://" and the listen text as typed
  std::string csrf_token;  // from its dashboard page; never empty
  http::Client client;     // plain, 700 ms to connect; reused for the operation
};

// The daemon answering on `listen`, read from its dashboard page within 3 s,
// or none: a listen address off loopback (nothing is tried), no answer, or a
// page without a filled-in CSRF token. Never fails.
std::optional<DaemonLink> fetch_csrf_token(std::string_view listen);
// POSTs the operation to the daemon and answers its value; throws OpError:
// "unavailable" when the daemon stops answering, "failed" for an answer that
// is not JSON, and for a refusal the code and message of its {"error":
// {"code", "message"}} body. The name goes into the path as one segment.
// 120 s in all, but no overall limit for the "stt." trials. Blocking.
nlohmann::json daemon_op_request(const DaemonLink& link, std::string_view op, const nlohmann::json& params);
// The id `models.download` registers a download of `id` under: the model's
// own id for a catalog or own model, else the built-in target's registry id
// (`id` itself when it names neither).
std::string download_registry_id(const std::filesystem::path& models, std::string_view id);
// Stays while the registry shows the download running, writing each new
// progress line on standard error unless `json`; then {"download",
// "downloaded": true, "id"}, or "unavailable" with a failed download's text.
OpResult wait_for_download(const std::string& id, bool json);
// Prints the result (a value on standard output, pretty or compact; a
// failure as "error: ..." on standard error, or as {"error": ...} on
// standard output with `json`) and answers the exit code: 0, 2 for
// "invalid_params", "not_found" and "unsupported", 3 for "busy" and
// "unavailable", 1 for anything else.
int print_op_result(const OpResult& result, bool json);
// `models op`: the parameters, then the daemon, or this process (waiting
// for a download it started); prints the result and answers the exit code.
// The daemon is looked for at `listen` when it was given, else at the
// address the live daemon of the data directory recorded in its serve lock
// (the default `listen` when none holds it). While a daemon holds that lock
// the operation never runs here: one that does not answer is "unavailable".
int op_command(std::string_view op, const std::vector<std::string>& params, bool json, std::string_view listen,
               bool listen_given);
// op_command, then the end of the process with its exit code.
[[noreturn]] void run_op_command(std::string_view op, const std::vector<std::string>& params, bool json,
                                 std::string_view listen, bool listen_given);

}  // namespace quillfen::model_control
