/*
 * Prints the saved proxy policy or replaces it with one read from a file, as the parsed command
 * says.
 */
#include "proxy_command.h"

#include <variant>

#include "platform/os.h"
#include "proxy.h"

namespace quillfen::main {

std::string proxy_command(const std::filesystem::path& data_dir, const cli::ProxyCommand& command) {
  if (std::holds_alternative<cli::ProxyCommand::Get>(command.value)) {
    return proxy::serialize_settings(proxy::load_settings(data_dir), true) + "\n";
  }
  const auto& set = std::get<cli::ProxyCommand::Set>(command.value);
  // Parsed before anything is saved, so an unreadable record never reaches save_settings.
  const proxy::Settings settings = proxy::deserialize_settings(os::read_file(set.file));
  proxy::save_settings(data_dir, settings);
  return "Proxy settings saved.\n";
}

}  // namespace quillfen::main
