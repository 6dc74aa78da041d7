// Language hints as the processing stages see them: English language names
// from feeds and settings turned into two-letter codes.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace quillfen::processing {

// Trims Unicode white space (blank gives nullopt) and lower-cases the rest
// by Unicode rules. One of 28 English language names ("english", "thai",
// "portuguese", ...) gives its two-letter code; any other text comes back
// lower-cased, so short codes pass through. Never fails.
std::optional<std::string> normalize_language(std::string_view hint);

}  // namespace quillfen::processing
