// The daemon link the terminal view talks through. Until the model
// operations' own link lands, this stands in for it with the same shape:
// connecting answers "not running", so the view runs on its Not connected
// screen and every operation key gets "Not connected".
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/http_client.h"

namespace quillfen::model_control {

struct DaemonLink {
  std::string base_url;
  std::string csrf_token;
  http::Client client;
};

std::optional<DaemonLink> fetch_csrf_token(std::string_view listen);
nlohmann::json daemon_op_request(const DaemonLink& link, std::string_view op, const nlohmann::json& body);

}  // namespace quillfen::model_control
