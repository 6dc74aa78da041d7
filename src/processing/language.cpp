/*
 * Normalises a language hint by trimming it, lower-casing it and looking it up in a small fixed
 * table of English names.
 */
#include "processing/language.h"

#include <array>
#include <utility>

#include "text_unicode.h"

namespace quillfen::processing {

namespace {
// Names must be lower case here, because the hint is lower-cased before the comparison. The array
// size must grow with each added entry.
constexpr std::array<std::pair<std::string_view, std::string_view>, 28> kEnglishNames{{
    {"thai", "th"},      {"dutch", "nl"},      {"hindi", "hi"},      {"greek", "el"},
    {"czech", "cs"},     {"malay", "ms"},      {"french", "fr"},     {"german", "de"},
    {"korean", "ko"},    {"arabic", "ar"},     {"danish", "da"},     {"polish", "pl"},
    {"hebrew", "he"},    {"english", "en"},    {"spanish", "es"},    {"italian", "it"},
    {"russian", "ru"},   {"chinese", "zh"},    {"swedish", "sv"},    {"finnish", "fi"},
    {"turkish", "tr"},   {"japanese", "ja"},   {"romanian", "ro"},   {"norwegian", "no"},
    {"ukrainian", "uk"}, {"portuguese", "pt"}, {"vietnamese", "vi"}, {"indonesian", "id"},
}};
}  // namespace

std::optional<std::string> normalize_language(std::string_view hint) {
  auto trimmed = text::trim_unicode(hint);
  if (trimmed.empty()) return std::nullopt;
  std::string lower = text::to_lower_unicode(trimmed);
  for (const auto& [name, code] : kEnglishNames) {
    // Only the whole text matches: " German " gives "de", while "de-AT" is not in the table and
    // comes back as "de-at".
    if (lower == name) return std::string(code);
  }
  return lower;
}

}  // namespace quillfen::processing
