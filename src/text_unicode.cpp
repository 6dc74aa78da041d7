#include "text_unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace quillfen::text {

namespace {

// Byte length of the white-space code point that starts at `i`, or 0.
int32_t space_at(std::string_view s, int32_t i) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  int32_t j = i;
  UChar32 c;
  U8_NEXT(p, j, n, c);
  return c >= 0 && u_isUWhiteSpace(c) ? j - i : 0;
}

// Byte length of the white-space code point that ends just before `end`, or 0.
int32_t space_before(std::string_view s, int32_t end) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t j = end;
  UChar32 c;
  U8_PREV(p, 0, j, c);
  return c >= 0 && u_isUWhiteSpace(c) ? end - j : 0;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
  int32_t begin = 0;
  int32_t end = static_cast<int32_t>(s.size());
  while (begin < end) {
    int32_t n = space_at(s.substr(0, end), begin);
    if (!n) break;
    begin += n;
  }
  while (end > begin) {
    int32_t n = space_before(s.substr(begin), end - begin);
    if (!n) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

std::string to_lower_unicode(std::string_view s) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace quillfen::text
