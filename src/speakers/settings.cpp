/*
 * Loads and saves one settings file in the data directory: reading falls back to default settings
 * when there is no text or it does not parse, while saving throws on a bad value.
 */
#include "speakers/settings.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/os.h"

namespace quillfen::speakers {

nlohmann::json settings_to_json(const Settings& settings) { return json::to_value(settings); }

namespace api {

namespace {
constexpr const char* kFileName = "speakers.json";
}

Settings load_settings(const std::filesystem::path& data_dir) {
  const auto text = os::read_file_if_readable(data_dir / kFileName);
  if (!text) return {};
  try {
    return json::read<Settings>(*text);
  } catch (const std::exception&) {
    return {};
  }
}

void check_settings(const Settings& settings) {
  // Both ends are allowed: 1 and 3650 pass, 0 and 3651 throw.
  if (settings.retention_days < 1 || settings.retention_days > 3650) throw Error("retentionDays must be 1-3650");
}

void save_settings(const std::filesystem::path& data_dir, const Settings& settings) {
  check_settings(settings);
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  // The error_code overload does not throw file-system errors itself; a folder that already exists
  // is not an error.
  if (ec) throw os::io_error(ec);
  os::write_file_atomic(data_dir / kFileName, json::write_pretty(settings));
}

}  // namespace api
}  // namespace quillfen::speakers
