#include "text_unicode.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "platform/text_utf8.h"

namespace quillfen::text {

std::string_view trim_unicode(std::string_view s) { return utf8::trim(s); }

std::string to_lower_unicode(std::string_view s) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace quillfen::text
