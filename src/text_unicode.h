// Unicode text rules the daemon applies to outside text: white space by the
// Unicode White_Space property and locale-independent lower-casing (through
// ICU). Input is UTF-8; a byte sequence that is not valid UTF-8 is never
// treated as white space.
#pragma once
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillfen::text {

// `s` without Unicode white space at either end (utf8::trim).
std::string_view trim_unicode(std::string_view s);

// `s` lower-cased by the Unicode default (root locale) rules.
std::string to_lower_unicode(std::string_view s);

// Whether `lower` holds one of the phrases as a plain substring. Both sides
// are lower-cased beforehand (the fixed phrase tables already are).
bool contains_any(std::string_view lower, std::span<const std::string_view> phrases);

}  // namespace quillfen::text

namespace quillfen::text {

// One Unicode scalar value decoded from `s` at `pos`, which moves past it.
// An ill-formed byte decodes as U+FFFD and moves one byte.
char32_t next_char(std::string_view s, std::size_t& pos);
// The first character of `s` (U+FFFD for an empty or ill-formed start).
char32_t first_char(std::string_view s);
// The UTF-8 form of one scalar value.
std::string encode(char32_t c);
// The number of scalar values in `s`.
std::size_t char_count(std::string_view s);

// Character properties of the Unicode character database.
bool is_alphabetic(char32_t c);   // Alphabetic
bool is_numeric(char32_t c);      // general category Nd, Nl or No
bool is_alphanumeric(char32_t c); // either of the two
bool is_white_space(char32_t c);  // White_Space
bool is_uppercase(char32_t c);    // Uppercase
bool is_lowercase(char32_t c);    // Lowercase
// The full (possibly multi-character) upper-case mapping of one character.
std::string to_upper_char(char32_t c);

// `s` cut at runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view s);

}  // namespace quillfen::text
