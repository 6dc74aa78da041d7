/*
 * Answers with the host snapshot plus its work storage; a part that fails becomes null instead of
 * failing the request, and a null snapshot gets no workStorage.
 */
#include <nlohmann/json.hpp>

#include "api.h"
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

}  // namespace quillfen::api
