// The `proxy` command: reads or replaces the proxy policy in the data
// directory, without a running daemon and without the configuration.
#pragma once
#include <filesystem>
#include <string>

#include "cli.h"

namespace quillfen::main {

// `get`: the policy in force, pretty, and a line feed. `set FILE`: FILE read
// whole and as the record (the reader's message on failure), saved
// (save_settings's sentence on failure), then "Proxy settings saved.\n".
std::string proxy_command(const std::filesystem::path& data_dir, const cli::ProxyCommand& command);

}  // namespace quillfen::main
