#include "main_app.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "build_info.h"
#include "platform/error.h"
#include "platform/log.h"
#include "platform/runtime.h"

namespace quillfen::main {

namespace {

std::string home_host() {
  std::string h = build::kHomepage;
  const std::string prefix = "https://";
  while (h.rfind(prefix, 0) == 0) h.erase(0, prefix.size());
  return h;
}

bool valid_utf8(const char* s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  while (*p) {
    int n = *p < 0x80 ? 0 : (*p >> 5) == 0x6 ? 1 : (*p >> 4) == 0xe ? 2 : (*p >> 3) == 0x1e ? 3 : -1;
    if (n < 0) return false;
    ++p;
    for (int i = 0; i < n; ++i, ++p) {
      if ((*p & 0xc0) != 0x80) return false;
    }
  }
  return true;
}

std::string colour_line(const std::string& line, bool first) {
  // The first ten characters (blank and mark) are coloured; the mark may be
  // multi-byte, so count code points, not bytes.
  size_t bytes = 0;
  int chars = 0;
  while (bytes < line.size() && chars < 10) {
    unsigned char c = static_cast<unsigned char>(line[bytes]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : 4;
    bytes += len;
    ++chars;
  }
  return fmt::format("\x1b[38;2;204;241;63m{}\x1b[0m\x1b[{}m{}\x1b[0m\n", line.substr(0, bytes), first ? 1 : 2,
                     line.substr(bytes));
}

}  // namespace

std::vector<std::string> banner_lines(bool glyphs) {
  const char* sep = glyphs ? "·" : "-";
  return {
      fmt::format(" {}   Tavro", glyphs ? "█ ▄   ▄ █" : "| .   . |"),
      fmt::format(" {}   by Quillfen", glyphs ? "█ █ █ █ █" : "| | | | |"),
      fmt::format(" {}   {} {} {}", glyphs ? "█ ▀   ▀ █" : "| '   ' |", build::kVersion, sep, home_host()),
  };
}

bool locale_is_utf8() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(name);
    if (!v || !*v || !valid_utf8(v)) continue;
    std::string lower;
    for (const char* p = v; *p; ++p) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
  }
  return true;
}

std::string banner_text_for(bool stdout_is_tty, const char* no_color, const char* term, bool utf8) {
  if (!stdout_is_tty) return "";
  if (no_color && *no_color && valid_utf8(no_color)) return "";
  if (term && valid_utf8(term) && std::string_view(term) == "dumb") return "";
  std::string out;
  auto lines = banner_lines(utf8);
  for (size_t i = 0; i < lines.size(); ++i) out += colour_line(lines[i], i == 0);
  return out;
}

std::string banner_text() {
  return banner_text_for(isatty(STDOUT_FILENO) == 1, std::getenv("NO_COLOR"), std::getenv("TERM"), locale_is_utf8());
}

std::string version_text() {
  return fmt::format("{} — Tavro by Quillfen\ncommit {} built {} for {}\n{}\n{}", build::kVersion, build::kCommit,
                     build::kDate, build::kTarget, build::kCopyright, build::kHomepage);
}

int async_main(const std::vector<std::string>& args) {
  log::init_from_env();
  if (args.size() >= 2 && (args[1] == "version" || args[1] == "-V" || args[1] == "--version")) {
    std::cout << "quillfen " << version_text() << "\n";
    return 0;
  }
  std::cerr << "not built yet\n";
  return 1;
}

namespace {
runtime::Runtime* g_runtime = nullptr;
}

runtime::Runtime& current_runtime() { return *g_runtime; }

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::unique_ptr<runtime::Runtime> rt;
  try {
    rt = std::make_unique<runtime::Runtime>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }
  g_runtime = rt.get();
  try {
    std::cout.flush();
    int status = async_main(args);
    std::cout.flush();
    return status;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << error_report(e);
    return 1;
  }
}

}  // namespace quillfen::main
