// The model operations over HTTP, the busy answer, and the models routes of
// the dashboard.
//
// Operations run on the request's own thread: the server gives each request
// a thread that may block, so a trial transcription or a catalog refresh
// needs no second hop. The spool is held only for its one read of recent
// jobs, never while an operation runs.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <stop_token>
#include <variant>

#include <nlohmann/json.hpp>

#include "api.h"
#include "compute.h"
#include "device.h"
#include "model_choice.h"
#include "model_control.h"
#include "models.h"
#include "platform/error.h"
#include "platform/json.h"
#include "platform/os.h"
#include "spool.h"

namespace quillfen::api {

namespace {

using Json = nlohmann::json;

http::Response op_failure(const model_control::OpError& error, std::optional<int> status = std::nullopt) {
  return http::json({{"error", op_error_json(error)}},
                    status.value_or(error.http_status().value_or(op_error_status(error.code()))));
}

// Only space, tab, line feed and carriage return count as blank here.
bool is_blank_body(std::string_view body) {
  return body.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

// The document's entry of that id, byte for byte.
const models::ModelInfo* find_info(const models::ModelsDocument& document, std::string_view id) {
  for (const auto& m : document.models)
    if (m.id == id) return &m;
  return nullptr;
}

// A model of the fresh document in its field order, or `fallback`.
http::Response model_answer(const AppState& state, std::string_view id, int status, const Json& fallback,
                            int fallback_status) {
  const auto document = load_models_document(state);
  if (const auto* info = find_info(document, id)) return http::json_text(json::write(*info), status);
  return http::json(fallback, fallback_status);
}

// The server's stop as this thread's stop flag while a model operation
// runs on it: a download it makes (an own model from a URL) or a program it
// starts ends with the daemon's stop instead of holding it.
class StopWithServer {
 public:
  explicit StopWithServer(const std::stop_token& stop)
      : flag_(process::make_stop_flag()), on_stop_(stop, [flag = flag_] { flag->store(true); }), scope_(flag_) {}

 private:
  process::StopFlag flag_;
  std::stop_callback<std::function<void()>> on_stop_;
  compute::StopScope scope_;
};

}  // namespace

std::int64_t working_jobs(const AppState& state) {
  try {
    const auto jobs = state.spool.with([](Spool& s) { return spool::recent_jobs(s, 1000); });
    return std::count_if(jobs.begin(), jobs.end(), [](const Job& j) { return j.state == JobState::Working; });
  } catch (const std::exception&) {
    // An unreadable spool must not block model work: it counts as idle.
    return 0;
  }
}

Json op_error_json(const model_control::OpError& error) {
  return Json{{"code", error.code()}, {"message", error.message()}};
}

int op_error_status(std::string_view code) {
  if (code == "invalid_params" || code == "unsupported") return 400;
  if (code == "not_found") return 404;
  if (code == "busy") return 409;
  if (code == "unavailable") return 503;
  return 500;
}

Json query_params(const http::Request& req) {
  Json params = Json::object();
  for (auto& [key, value] : req.query()) {
    if (!os::is_valid_utf8(key) || !os::is_valid_utf8(value))
      throw http::Refusal(400, "Failed to deserialize query string: invalid UTF-8");
    params[key] = value;
  }
  return params;
}

http::Response list_model_ops() { return http::json({{"ops", model_control::ops_json()}}); }

http::Response run_model_op_query(const AppState& state, std::string_view op, const http::Request& req) {
  // A page on another site can make the browser GET any URL (an image will
  // do), so nothing that changes state, or reads a local file, runs here.
  if (const auto* spec = model_control::find_op(op); spec && spec->mutates) {
    return op_failure(model_control::op_error("invalid_params", fmt::format("{} changes something; POST it", op)),
                      405);
  }
  if (op == "stt.transcribe" || op == "stt.compare") {
    return op_failure(model_control::op_error("invalid_params", fmt::format("{} reads a local file; POST it", op)),
                      405);
  }
  const StopWithServer stop(req.stop_token());
  return answer_model_op(state, op, query_params(req));
}

http::Response run_model_op(const AppState& state, std::string_view op, http::Request& req) {
  const std::string& body = req.body();
  const StopWithServer stop(req.stop_token());
  Json params = Json::object();
  if (!is_blank_body(body)) {
    try {
      params = json::parse(body);
    } catch (const std::exception&) {
      params = nullptr;
    }
    if (!params.is_object()) {
      return op_failure(model_control::op_error("invalid_params", "the body must be a JSON object"));
    }
  }
  return answer_model_op(state, op, params);
}

http::Response answer_model_op(const AppState& state, std::string_view op, const Json& params) {
  const bool busy = working_jobs(state) > 0;
  try {
    return http::json(model_control::run_model_op(state.config.get(), busy, op, params));
  } catch (const model_control::OpError& e) {
    return op_failure(e);
  }
}

http::Response get_busy(const AppState& state) {
  const std::int64_t working = working_jobs(state);
  const std::vector<std::string> downloading = models::active_downloads();
  return http::json({{"busy", working > 0 || !downloading.empty()}, {"downloading", downloading}, {"workingJobs", working}});
}

models::ModelsDocument load_models_document(const AppState& state) {
  const std::string engine = state.config->effective_backend();
  models::ModelsDocument doc;
  try {
    doc = models::models_document(engine);
  } catch (const std::exception&) {
    // The listing must answer even when a lookup broke: the plain document.
    doc = models::build_models_document(models::models_dir(), "auto", models::host_info(), std::nullopt);
  }
  return doc;
}

http::Response list_models(const AppState& state) {
  // The same document `models --json` prints, for the engine in use. Only
  // the listing shows the engine rows, so only it checks them.
  const auto doc =
      model_control::models_document_with_readiness(state.config->data_dir, state.config->effective_backend());
  return http::json_text(json::write(doc));
}

http::Response get_model(const AppState& state, const std::string& id) {
  const auto document = load_models_document(state);
  if (const auto* info = find_info(document, id)) return http::json_text(json::write(*info));
  return http::json({{"error", fmt::format("unknown model \"{}\"", id)}}, 404);
}

std::variant<models::DownloadTarget, http::Response> download_target(const std::string& id) {
  try {
    return models::parse_download_target(id, models::models_dir());
  } catch (const std::exception& e) {
    return http::json({{"error", top_message(e)}}, 404);
  }
}

std::optional<http::Response> catalog_model_op(const AppState& state, std::string_view op, const std::string& id) {
  const auto catalog = model_choice::catalog_with_own_models(models::models_dir());
  const auto entry = std::find_if(catalog.models.begin(), catalog.models.end(),
                                  [&](const model_registry::ModelEntry& m) { return m.id == id; });
  if (entry == catalog.models.end() || entry->runtime != "transcribe.cpp") return std::nullopt;
  http::Response answer = answer_model_op(state, op, Json{{"id", id}});
  if (answer.status < 200 || answer.status > 299) return answer;
  return model_answer(state, id, op == "models.download" ? 202 : 200, Json{{"id", id}}, 200);
}

http::Response download_model(const AppState& state, const std::string& id) {
  if (auto answered = catalog_model_op(state, "models.download", id)) return std::move(*answered);
  auto target = download_target(id);
  if (auto* refused = std::get_if<http::Response>(&target)) return std::move(*refused);
  const auto& resolved = std::get<models::DownloadTarget>(target);
  if (resolved.kind == models::DownloadTarget::Kind::LocalWhisperFile)
    return http::json({{"error", models::kOwnModelNotDownloadable}}, 400);
  models::start_download(resolved, models::models_dir());
  return model_answer(state, id, 202, Json{{"id", id}, {"status", "downloading"}}, 202);
}

http::Response remove_model(const AppState& state, const std::string& id) {
  if (auto answered = catalog_model_op(state, "models.remove", id)) return std::move(*answered);
  auto target = download_target(id);
  if (auto* refused = std::get_if<http::Response>(&target)) return std::move(*refused);
  if (working_jobs(state) > 0)
    return http::json({{"error", "A transcription is running. Wait for it to finish before removing a model."}}, 409);
  try {
    models::remove_model_files(std::get<models::DownloadTarget>(target), models::models_dir());
  } catch (const std::exception& e) {
    return http::json({{"error", top_message(e)}}, 400);
  }
  return model_answer(state, id, 200, Json{{"id", id}, {"status", "missing"}}, 200);
}

void add_model_write_routes(http::Router& write, const AppState& state) {
  write.post("/api/models/ops/:op",
             [state](http::Request& req) { return run_model_op(state, req.capture("op"), req); });
  write.post("/api/models/:id/download", [state](http::Request& req) { return download_model(state, req.capture("id")); });
  const auto remove = [state](http::Request& req) { return remove_model(state, req.capture("id")); };
  write.post("/api/models/:id/remove", remove);
  write.del("/api/models/:id", remove);
}

void add_model_read_routes(http::Router& read, const AppState& state) {
  read.get("/api/models", [state](http::Request&) { return list_models(state); });
  read.get("/api/busy", [state](http::Request&) { return get_busy(state); });
  read.get("/api/models/ops", [](http::Request&) { return list_model_ops(); });
  read.get("/api/models/ops/:op",
           [state](http::Request& req) { return run_model_op_query(state, req.capture("op"), req); });
  read.get("/api/models/:id", [state](http::Request& req) { return get_model(state, req.capture("id")); });
}

}  // namespace quillfen::api
