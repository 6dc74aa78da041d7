// The terminal's device commands: one contract command sent to the account's
// devices, its outcome printed and turned into the process's exit code.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quillfen::cli {
struct Run;
}
namespace quillfen::config {
class Config;
}

namespace quillfen::device {

// The failure text of a device command outside account mode.
std::string account_mode_needed();

// What a command printed and the exit code its reply's status gives.
struct CliOutcome {
  std::string output;
  int exit_code = 1;
};

// Sends the `run` through the account service. Throws for every failure
// before a reply (phone mode, an unknown command, a missing --param, a bad
// --body, target resolution, the request itself).
CliOutcome run_cli_command(const config::Config& config, const cli::Run& run);

// "key=value" arguments as one object; each value is JSON when it parses as
// JSON, else the text itself; later keys replace earlier ones.
nlohmann::json parse_key_values(const std::vector<std::string>& args);

// A --body argument: "-" is standard input, "@path" a file, anything else
// the JSON text itself.
nlohmann::json read_body_arg(std::string_view arg);

// The outcome lines of a reply, as printed.
std::string outcome_text(const nlohmann::json& reply);
// Writes outcome_text to standard output.
void print_outcome(const nlohmann::json& reply);

}  // namespace quillfen::device
