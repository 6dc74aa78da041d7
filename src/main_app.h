// The process entry: runtime, logging, banner, dispatch and the exit status.
#pragma once
#include <string>
#include <vector>

namespace quillfen::runtime {
class Runtime;
}
namespace quillfen::device {
struct AccountDevice;
}

namespace quillfen::main {

// The process runtime built by main(); valid while main() runs.
runtime::Runtime& current_runtime();

// Runs the whole process and returns its exit status.
int main(int argc, char** argv);

// Everything after the runtime is built: logging, parsing, dispatch.
// Throws on failure; the caller turns that into the error report.
// Returns the exit status for arms that choose their own.
int async_main(const std::vector<std::string>& args);

// The three banner lines without colour or line ends.
std::vector<std::string> banner_lines(bool glyphs);
// The coloured banner, or "" when stdout is not a terminal, NO_COLOR is set
// and non-empty, or TERM is exactly "dumb".
std::string banner_text();
// Same decision with the inputs given, for tests.
std::string banner_text_for(bool stdout_is_tty, const char* no_color, const char* term, bool utf8);
// LC_ALL, then LC_CTYPE, then LANG; the first set and non-empty one decides
// ("utf-8" or "utf8" in it, ASCII case-insensitive); none set means true.
bool locale_is_utf8();

// "0.1.0 — Tavro by Quillfen\ncommit ... built ... for ...\n<rights>\n<home>".
std::string version_text();

// The account's devices as one compact JSON array, in list order
// (`devices --json`).
std::string devices_to_json(const std::vector<device::AccountDevice>& devices);

}  // namespace quillfen::main
