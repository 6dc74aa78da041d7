// UTF-8 checks, lossy decoding and Unicode white-space trimming, plus the
// environment lookups that only count values which are valid Unicode.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace quillfen::utf8 {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool valid(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

// `text` without leading and trailing Unicode white space (the White_Space
// property, not only ASCII). Ill-formed bytes are kept as they are.
std::string_view trim(std::string_view text);

// The value of an environment variable when it is set and valid UTF-8;
// nothing when it is unset or not valid Unicode. An empty value is a value.
std::optional<std::string> env(const char* name);

// As env(), but an empty value counts as unset.
std::optional<std::string> env_non_empty(const char* name);

}  // namespace quillfen::utf8
