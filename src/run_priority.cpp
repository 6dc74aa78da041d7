/*
 * Turns a run priority into its JSON variant name and finds the priority again by comparing typed
 * text with those same names, so one table in the header serves both directions.
 */
#include "run_priority.h"

#include "platform/ascii.h"
#include "platform/text_utf8.h"

namespace quillfen::run_priority {

// ===========================================================================
// Records

namespace {

}  // namespace

std::string_view as_str(RunPriority p) { return json::variant_name(p); }

std::optional<RunPriority> parse_run_priority(std::string_view text) {
  text = utf8::trim(text);
  for (auto p : {RunPriority::Low, RunPriority::Balanced, RunPriority::High}) {
    if (ascii::iequals(text, as_str(p))) return p;
  }
  return std::nullopt;
}

}  // namespace quillfen::run_priority
