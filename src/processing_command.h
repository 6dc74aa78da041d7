// The `processing` command: shows and changes the processing settings,
// stores provider keys and lists recorded usage, without a running daemon.
#pragma once
#include <filesystem>
#include <functional>
#include <string>

#include "cli.h"

namespace quillfen::main {

// Runs one action against `data_dir` and returns what it prints:
//   get       {"config": the settings in force, "keys": {id: key stored?}}
//   set FILE  the file read as a Processing, saved (validated first):
//             "Processing settings saved.\n"
//   key ID    the key read from `read_stdin` (never from the command line),
//             trimmed and stored for a configured provider:
//             "Provider key stored.\n"
//   job ID    the job's recorded stages, in order, as a JSON array
//   usage     {"providers": {id: lifetime usage}, "total": lifetime usage}
// JSON is two-space indented with a final line feed. A key is never part of
// the output or of an error.
std::string processing_command(const std::filesystem::path& data_dir, const cli::ProcessingCommand& command,
                               const std::function<std::string()>& read_stdin);

}  // namespace quillfen::main
