#include <nlohmann/json.hpp>

#include "api.h"
#include "metrics.h"
#include "stats.h"

namespace quillfen::api {

http::Response get_host(const AppState& state) {
  nlohmann::json value;
  try {
    value = stats::host_to_json(stats::host_snapshot(state.host));
  } catch (...) {
    value = nullptr;
  }
  if (value.is_object()) {
    try {
      value["workStorage"] = json::to_value(stats::work_storage_status(state.storage, state.config->work_dir()));
    } catch (...) {
      value["workStorage"] = nullptr;
    }
  }
  return http::json(value);
}

http::Response get_stats(const AppState& state) {
  try {
    return http::json_text(stats::snapshot_to_json(stats::build_snapshot(state)));
  } catch (const std::exception& e) {
    return http::text(500, e.what());
  }
}

http::Response get_metrics_history() {
  try {
    return http::json_text(json::dump(metrics::history_json()));
  } catch (const std::exception& e) {
    return http::text(500, e.what());
  }
}

}  // namespace quillfen::api
