#include "run_priority.h"

namespace quillfen::run_priority {

// ===========================================================================
// Records

namespace {

// The length of the Unicode White_Space character that starts (or, with
// `from_end`, ends) `s`, or 0.
std::size_t white_space_length(std::string_view s, bool from_end) {
  // Every White_Space code point, as UTF-8.
  static constexpr std::string_view kSpaces[] = {
      "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
      "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
      "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto sp : kSpaces) {
    if (from_end ? s.ends_with(sp) : s.starts_with(sp)) return sp.size();
  }
  return 0;
}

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
  while (std::size_t n = white_space_length(text, false)) text.remove_prefix(n);
  while (std::size_t n = white_space_length(text, true)) text.remove_suffix(n);
  for (auto p : {RunPriority::Low, RunPriority::Balanced, RunPriority::High}) {
    if (equals_ignore_ascii_case(text, as_str(p))) return p;
  }
  return std::nullopt;
}

}  // namespace quillfen::run_priority
