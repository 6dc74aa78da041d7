// The `priority` command: reads or sets the run priority in the data
// directory, without a running daemon and without the configuration.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillfen::main {

// Runs `quillfen priority ACTION [VALUE]` against `data_dir` and returns
// what it prints:
//   get         the stored run priority's name and a line feed;
//   set VALUE   VALUE read by run_priority::parse_run_priority, saved, and
//               its name and a line feed; a missing or unknown VALUE throws
//               "usage: quillfen priority set low|balanced|high";
//   plist-keys  the LaunchAgent keys for the stored value, one per line.
// Any other ACTION (the match is case-sensitive) throws
// "unknown action \"X\": get, set or plist-keys".
std::string priority_command(const std::filesystem::path& data_dir, std::string_view action,
                             const std::optional<std::string>& value);

// `text` in double quotes with quotes, backslashes and control characters
// escaped by a backslash ("\n", "\t", "\r", "\0", else "\u{1b}").
std::string debug_quoted(std::string_view text);

}  // namespace quillfen::main
