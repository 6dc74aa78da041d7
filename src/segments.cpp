#include "segments.h"

#include <nlohmann/json.hpp>

namespace quillfen::segments {

void serialize_segment(json::Writer& w, const Segment& s) { w.value(s); }

void serialize_content_span(json::Writer& w, const ContentSpan& c) { w.value(c); }

nlohmann::json segment_to_json(const Segment& s) { return json::to_value(s); }

std::string_view serialize_verification(Verification v) { return json::variant_name(v); }

}  // namespace quillfen::segments
