/*
 * Gives segment records their outward forms, as JSON text, JSON values and display names, all
 * drawn from the shapes in the header, so renaming a variant there changes the written and the
 * displayed name together.
 */
#include "segments.h"

#include <nlohmann/json.hpp>

namespace quillfen::segments {

void serialize_segment(json::Writer& w, const Segment& s) { w.value(s); }

void serialize_content_span(json::Writer& w, const ContentSpan& c) { w.value(c); }

nlohmann::json segment_to_json(const Segment& s) { return json::to_value(s); }

nlohmann::json content_span_to_json(const ContentSpan& c) { return json::to_value(c); }

std::string_view serialize_verification(Verification v) { return json::variant_name(v); }

}  // namespace quillfen::segments

namespace quillfen::segments {

namespace {
std::string capitalised(std::string_view name) {
  std::string out(name);
  // Only an ASCII lower-case first letter changes: "adPreRoll" becomes "AdPreRoll", and an empty
  // name stays empty.
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}
}  // namespace

std::string kind_display_name(Kind k) { return capitalised(json::variant_name(k)); }
std::string source_display_name(Source s) { return capitalised(json::variant_name(s)); }

}  // namespace quillfen::segments
