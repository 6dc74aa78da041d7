/*
 * Connecting yields no link, so run() tries again about every two seconds.
 */
#include "tui_link.h"

#include <nlohmann/json.hpp>

#include "model_control.h"

namespace quillfen::model_control {

std::optional<DaemonLink> fetch_csrf_token(std::string_view) { return std::nullopt; }

nlohmann::json daemon_op_request(const DaemonLink&, std::string_view, const nlohmann::json&) {
  // Throws because post() reports any normal return as accepted.
  throw OpError("unavailable", "the daemon link is not built yet");
}

}  // namespace quillfen::model_control
