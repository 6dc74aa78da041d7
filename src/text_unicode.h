// Unicode text rules the daemon applies to outside text: white space by the
// Unicode White_Space property and locale-independent lower-casing (through
// ICU). Input is UTF-8; a byte sequence that is not valid UTF-8 is never
// treated as white space.
#pragma once
#include <string>
#include <string_view>

namespace quillfen::text {

// `s` without Unicode white space at either end (utf8::trim).
std::string_view trim_unicode(std::string_view s);

// `s` lower-cased by the Unicode default (root locale) rules.
std::string to_lower_unicode(std::string_view s);

}  // namespace quillfen::text
