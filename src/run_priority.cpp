#include "run_priority.h"

#include "platform/text_utf8.h"

namespace quillfen::run_priority {

// ===========================================================================
// Records

namespace {

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string_view as_str(RunPriority p) { return json::variant_name(p); }

std::optional<RunPriority> parse_run_priority(std::string_view text) {
  text = utf8::trim(text);
  for (auto p : {RunPriority::Low, RunPriority::Balanced, RunPriority::High}) {
    if (equals_ignore_ascii_case(text, as_str(p))) return p;
  }
  return std::nullopt;
}

}  // namespace quillfen::run_priority
