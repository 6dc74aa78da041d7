#include "model_registry.h"

#include <nlohmann/json.hpp>

namespace quillfen::model_registry {

// ===========================================================================
// Records

nlohmann::json guard_settings_to_json(const GuardSettings& g) { return json::to_value(g); }

}  // namespace quillfen::model_registry
