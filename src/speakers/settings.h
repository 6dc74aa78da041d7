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

#include <filesystem>

namespace quillfen::speakers::api {

// speakers.json in the data directory; the defaults when it is missing,
// unreadable or does not read as Settings. No range check on reading.
Settings load_settings(const std::filesystem::path& data_dir);

// "retentionDays must be 1-3650" for a value outside that range.
void check_settings(const Settings& settings);
// Refuses a retentionDays outside 1-3650 before touching anything, then
// creates the folder and writes the file form (speakers.json.tmp, synced,
// renamed). File-system errors come back without a context line.
void save_settings(const std::filesystem::path& data_dir, const Settings& settings);

}  // namespace quillfen::speakers::api
