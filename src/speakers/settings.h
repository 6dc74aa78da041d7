// The owner's speaker settings (speakers.json and the body of a settings
// change) as a JSON value for the local API's answers. The record itself and
// its reader live in the module header, so that every file sees one
// definition.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include "speakers.h"

namespace quillfen::speakers {

// {"autoLearn", "library", "modelNaming", "retentionDays"}, all four always.
nlohmann::json settings_to_json(const Settings& settings);

}  // namespace quillfen::speakers
