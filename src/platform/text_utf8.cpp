#include "platform/text_utf8.h"

#include <clocale>
#include <cwchar>
#include <locale.h>

namespace quillfen::utf8 {

size_t decode(std::string_view s, size_t i, char32_t& cp) {
  cp = 0xFFFD;
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const size_t left = s.size() - i;
  unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  char32_t v, min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (left < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(k) & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  cp = v;
  return n;
}

namespace {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The marks, embeddings, overrides and isolates that reorder what follows
// them on screen (Unicode's Bidi_Control set): a title could show text in
// another order than its bytes.
bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// wcwidth answers by the calling thread's LC_CTYPE; a UTF-8 one is switched
// in for the call so widths do not depend on how the process was started.
int cell_width(char32_t c) {
  if (c < 0x80) return 1;
  static const locale_t utf8_ctype = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8_ctype == static_cast<locale_t>(0)) return 1;
  locale_t previous = uselocale(utf8_ctype);
  int w = wcwidth(static_cast<wchar_t>(c));
  uselocale(previous);
  return w < 0 ? 1 : w;
}

// Calls `each(offset, length, width, code point)` for every character;
// ill-formed bytes are one character of width 1 each (code point U+FFFD).
template <class F>
void for_each_cell(std::string_view s, F&& each) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0xFFFD;
    size_t n = decode(s, i, cp);
    if (n == 0) {
      if (!each(i, size_t{1}, 1, char32_t{0xFFFD})) return;
      ++i;
      continue;
    }
    if (!each(i, n, cell_width(cp), cp)) return;
    i += n;
  }
}

}  // namespace

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    char32_t cp = 0xFFFD;
    size_t n = decode(bytes, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skip the lead byte and any continuation bytes of the broken sequence,
      // so one broken character gives one replacement.
      ++i;
      while (i < bytes.size() && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80) {
        char32_t ignored;
        if (decode(bytes, i, ignored) != 0) break;
        ++i;
      }
      continue;
    }
    out.append(bytes.substr(i, n));
    i += n;
  }
  return out;
}

std::string_view trim(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp;
    size_t n = decode(text, begin, cp);
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    // Walk back to the start of the last character.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    char32_t cp;
    size_t n = decode(text, start, cp);
    if (n != end - start || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string printable(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::string clean = lossy(bytes);
  for (size_t i = 0; i < clean.size();) {
    char32_t cp = 0xFFFD;
    size_t n = decode(clean, i, cp);
    if (n == 0) {
      // lossy() leaves no ill-formed bytes; should one slip through, it still
      // moves on rather than looping on it.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (is_control(cp) || is_bidi_control(cp)) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(clean, i, n);
    }
    i += n;
  }
  return out;
}

size_t width(std::string_view text) {
  size_t total = 0;
  for_each_cell(text, [&](size_t, size_t, int w, char32_t) {
    total += static_cast<size_t>(w);
    return true;
  });
  return total;
}

std::vector<Piece> pieces(std::string_view text) {
  std::vector<Piece> out;
  for_each_cell(text, [&](size_t at, size_t n, int w, char32_t cp) {
    out.push_back({text.substr(at, n), cp, static_cast<size_t>(w)});
    return true;
  });
  return out;
}

std::string_view fit(std::string_view text, size_t cells) {
  size_t used = 0, end = 0;
  for_each_cell(text, [&](size_t at, size_t n, int w, char32_t) {
    if (used + static_cast<size_t>(w) > cells) return false;
    used += static_cast<size_t>(w);
    end = at + n;
    return true;
  });
  return text.substr(0, end);
}

}  // namespace quillfen::utf8
