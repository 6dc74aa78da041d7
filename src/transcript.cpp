/*
 * Converts cues, words and cues files to and from JSON through the generic json functions, which
 * follow the Shape tables declared beside the types.
 */
#include "transcript.h"

#include <nlohmann/json.hpp>

namespace quillfen {

void serialize_cue(json::Writer& w, const Cue& cue) { w.value(cue); }

nlohmann::json cue_to_json(const Cue& cue) { return json::to_value(cue); }

Cue deserialize_cue(std::string_view text) { return json::read<Cue>(text); }

Word deserialize_word(std::string_view text) { return json::read<Word>(text); }

Wrapped deserialize_cues_file(std::string_view text) { return json::read<Wrapped>(text); }

}  // namespace quillfen
