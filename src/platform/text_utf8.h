// Lossy UTF-8 decoding and Unicode white-space trimming. (The well-formedness
// check and environment lookups are in platform/os.h.)
#pragma once
#include <string>
#include <string_view>

namespace quillfen::utf8 {

// Appends the UTF-8 form of one scalar value (below U+110000, not a
// surrogate) to `out`.
void append(std::string& out, char32_t c);

// `bytes` with every ill-formed sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

// `text` without leading and trailing Unicode white space (the White_Space
// property, not only ASCII). Ill-formed bytes are kept as they are.
std::string_view trim(std::string_view text);

}  // namespace quillfen::utf8
