/*
 * Supplies the defaults for processing settings and turns settings and usage records into JSON.
 * The two default functions initialize members of every new Processing, so the first one
 * constructed may trigger the parse of the built-in policy. The writers leave key names and field
 * order to the Shape mappings in the header, so a new field has to be added there to be written.
 */
#include "processing.h"

#include <nlohmann/json.hpp>

namespace quillfen::processing {

// ===========================================================================
// Records

namespace {

// The built-in classification policy. It is read with the same mapping as a
// policy in processing.json, so the two can never disagree about a key.
constexpr std::string_view kBuiltinPolicy = R"({
  "version": "tavro-segments-18",
  "skippableConfidence": 0.8,
  "mergeGapSeconds": 6.0,
  "boundarySearchSeconds": 2.0,
  "recurrenceBoost": 0.08,
  "acousticBoost": 0.05,
  "speakerBoost": 0.03,
  "loudnessJumpDb": 6.0,
  "musicFluxThreshold": 0.55,
  "teaseMaxSeconds": 18.0,
  "maxSponsorReadSeconds": 600.0,
  "explicitSponsorConfidence": 0.85,
  "sponsorChapterPatterns": ["sponsor:", "brought to you by", "thanks to our sponsor"],
  "sponsorChapterBoost": 0.15,
  "classificationWindowOverlapSeconds": 20.0,
  "selfRecurrenceMinimumSeconds": 20.0,
  "selfRecurrenceMinimumVotes": 400,
  "selfRecurrenceMinimumSeparationSeconds": 60.0,
  "bumperMaxSeconds": 15.0,
  "bumperMaxWords": 8,
  "minContentSpanSeconds": 2.0,
  "contentSpanConfidence": 0.75
})";

}  // namespace

Stage default_chapter_titles_stage() { return Stage{"local", "topic", {}}; }

ClassificationPolicy default_classification_policy() {
  // Parsed on the first call, with initialization that is thread-safe in C++. A parse that throws
  // leaves the static unset, and the next call tries again. Callers get a copy, so changing theirs
  // leaves the shared policy alone.
  static const ClassificationPolicy policy = json::read<ClassificationPolicy>(kBuiltinPolicy);
  return policy;
}

nlohmann::json processing_to_json(const Processing& p) { return json::to_value(p); }
std::string serialize_processing(const Processing& p) { return json::write_pretty(p); }
nlohmann::json usage_to_json(const Usage& u) { return json::to_value(u); }
std::string serialize_usage(const Usage& u) { return json::write(u); }

}  // namespace quillfen::processing
