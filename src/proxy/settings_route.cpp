// GET and PUT /api/proxy/settings: the dashboard reads and replaces the
// proxy policy. Neither keeps it: the next request loads it afresh.
#include <exception>
#include <string>

#include "api/json_bodies.h"
#include "app_state.h"
#include "config_runtime.h"
#include "platform/error.h"
#include "platform/http_server.h"
#include "proxy.h"

namespace quillfen::proxy {

http::Response get_settings_handler(const AppState& state) {
  return http::json_text(serialize_settings(load_settings(state.config->data_dir), false));
}

http::Response put_settings_handler(const AppState& state, http::Request& req) {
  const Settings settings = api::read_json_body<Settings>(req);
  if (auto problem = settings_problem(settings)) return error_response(400, *problem);
  try {
    save_settings(state.config->data_dir, settings);
  } catch (const std::exception& e) {
    // The system's text alone would not say which file could not be written.
    return error_response(400, std::string(kSettingsFile) + ": " + top_message(e));
  }
  // The record as read, not a fresh load: keys it does not define are gone.
  return http::json_text(serialize_settings(settings, false));
}

}  // namespace quillfen::proxy
