#include "heartbeat.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/text_utf8.h"

namespace quillfen::heartbeat {

std::string hostname_from(const std::optional<std::string>& override_value, const std::optional<std::string>& env_value,
                          const std::optional<std::string>& program_output) {
  if (override_value && !override_value->empty()) return *override_value;
  if (env_value && !env_value->empty()) return *env_value;
  if (program_output && os::is_valid_utf8(*program_output)) {
    auto trimmed = utf8::trim(*program_output);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "unknown-host";
}

std::string hostname() {
  auto override_value = os::env_var("ZADODIZEV_HOSTNAME_OVERRIDE");
  if (override_value && !override_value->empty()) return *override_value;
  auto env_value = os::env_var("HOSTNAME");
  if (env_value && !env_value->empty()) return *env_value;
  std::optional<std::string> output;
  try {
    process::Options opts;
    opts.program = "hostname";
    opts.stdin_data = "";
    output = process::run(opts).out;
  } catch (...) {
  }
  return hostname_from(std::nullopt, std::nullopt, output);
}

}  // namespace quillfen::heartbeat
