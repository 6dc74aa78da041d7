/*
 * Dispatches one command-line action on the stored run priority and returns the text to print.
 * Reading, parsing and saving are left to run_priority; failures leave as exceptions, with an
 * unknown action quoted by debug_quoted so that control characters in it do not reach the terminal
 * raw.
 */
#include "priority_command.h"

#include <fmt/format.h>

#include "platform/error.h"
#include "run_priority_store.h"

namespace quillfen::main {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Each `continue` moves on to the next byte of the loop, past the range checks below, which
    // see only bytes without a short escape.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // C1 control characters, U+0080 to U+009F.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      // The second byte is already written as part of the escape.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string priority_command(const std::filesystem::path& data_dir, std::string_view action,
                             const std::optional<std::string>& value) {
  using run_priority::RunPriority;
  if (action == "plist-keys") {
    std::string out;
    for (const auto& line : run_priority::plist_keys(run_priority::load(data_dir))) out += line + "\n";
    return out;
  }
  if (action == "get") return fmt::format("{}\n", run_priority::as_str(run_priority::load(data_dir)));
  if (action == "set") {
    const std::optional<RunPriority> p = value ? run_priority::parse_run_priority(*value) : std::nullopt;
    // Checked before save, so a missing or unknown value leaves the stored priority as it was.
    if (!p) throw Error("usage: quillfen priority set low|balanced|high");
    run_priority::save(data_dir, *p);
    return fmt::format("{}\n", run_priority::as_str(*p));
  }
  throw Error(fmt::format("unknown action {}: get, set or plist-keys", debug_quoted(action)));
}

}  // namespace quillfen::main
