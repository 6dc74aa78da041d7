#include "speakers/settings.h"

#include <nlohmann/json.hpp>

namespace quillfen::speakers {

nlohmann::json settings_to_json(const Settings& settings) { return json::to_value(settings); }

}  // namespace quillfen::speakers
