/*
 * Splits an XML document into events and, as a separate step, turns the raw text of those events
 * into UTF-8. document_as_utf8 settles the encoding of the whole document. PullReader::next then
 * moves pos_ through doc_, one event a call, while stack_ holds the names of the open elements and
 * offset_ the start of the construct being read. Text and attribute values come out of it raw;
 * unescape resolves their references and line ends, and append_cdata takes CDATA content, which
 * has none to resolve. Broken markup throws MarkupError, whereas a fault in text is reported by a
 * false return and a message.
 */
#include "platform/xml_pull.h"

#include <unicode/ucnv.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <memory>
#include <type_traits>

#include <fmt/format.h>

#include "platform/ascii.h"
#include "platform/os.h"
#include "platform/text_utf8.h"

namespace quillfen::xml {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that end a tag or attribute name.
bool ends_name(char c) { return is_space(c) || c == '/' || c == '>' || c == '=' || c == '<'; }

// The value of a character reference's digits, or none when it names no
// character XML text may hold a reference to.
std::optional<char32_t> reference_value(std::string_view digits, bool hex) {
  // Eight digits at most keep the value inside 32 bits even in hexadecimal (FFFFFFFF), so the
  // range test below sees the true number. Leading zeros count towards the eight.
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, hex ? 16 : 10);
  // from_chars stops quietly at the first character that is no digit, so "12z" is refused only
  // because p falls short of the end.
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  // Surrogates and values above 0x10FFFF have no UTF-8 form, and callers pass the result straight
  // to utf8::append.
  if (v == 0 || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return std::nullopt;
  return static_cast<char32_t>(v);
}

// The five entities XML itself defines.
std::optional<char> predefined_entity(std::string_view name) {
  if (name == "amp") return '&';
  if (name == "lt") return '<';
  if (name == "gt") return '>';
  if (name == "quot") return '"';
  if (name == "apos") return '\'';
  return std::nullopt;
}

}  // namespace

// The text between the first pair of matching quotes after "encoding" in the XML declaration:
// <?xml version="1.0" encoding='ISO-8859-1'?> gives ISO-8859-1. Empty when there is no declaration
// or it names none. The search works on bytes, so it finds nothing in UTF-16 text.
std::string declared_encoding(std::string_view bytes) {
  const auto start = bytes.find("<?xml");
  // The declaration need not be the very first thing, but it has to begin within the first 257
  // bytes.
  if (start == std::string_view::npos || start > 256) return {};
  const auto end = bytes.find("?>", start);
  if (end == std::string_view::npos) return {};
  const std::string_view decl = bytes.substr(start, end - start);
  const auto key = decl.find("encoding");
  if (key == std::string_view::npos) return {};
  auto at = decl.find_first_of("\"'", key);
  if (at == std::string_view::npos) return {};
  const char quote = decl[at];
  const auto close = decl.find(quote, at + 1);
  if (close == std::string_view::npos) return {};
  return std::string(decl.substr(at + 1, close - at - 1));
}

namespace {

// The converted text is sized exactly (ICU measures it first): a feed
// document may be tens of megabytes, and room guessed at twice its size
// would all be written before it is cut back.
bool convert(std::string_view bytes, const char* encoding, std::string& storage) {
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = ucnv_convert("UTF-8", encoding, nullptr, 0, bytes.data(), static_cast<int32_t>(bytes.size()),
                                 &status);
  // Measuring with no room at all makes ICU report an overflow whenever there is output. That is
  // the expected outcome here, though U_FAILURE counts it as an error.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
  std::string out;
  out.resize(static_cast<std::size_t>(n));
  // ICU functions return at once when handed a failure status, so the overflow from the measuring
  // call must be cleared before the second call.
  status = U_ZERO_ERROR;
  const int32_t written = ucnv_convert("UTF-8", encoding, out.data(), n, bytes.data(),
                                       static_cast<int32_t>(bytes.size()), &status);
  // Exactly full, ICU warns that it could not add a terminating NUL.
  if (U_FAILURE(status) || written != n) return false;
  // Reached only after a complete conversion; on failure the caller's storage keeps its old
  // content.
  storage = std::move(out);
  return true;
}

}  // namespace

PullReader::PullReader(std::string_view document, std::size_t max_depth) : doc_(document), max_depth_(max_depth) {}

// Does not return, which is why callers go on without an else and may index doc_ straight after a
// bounds check that calls it.
void PullReader::fail(std::string_view what, std::size_t at) const {
  throw MarkupError(fmt::format("{} at offset {}", what, at));
}

std::size_t PullReader::skip_space(std::size_t at) const {
  while (at < doc_.size() && is_space(doc_[at])) ++at;
  return at;
}

// Leaves `at` on the byte that ended the name, for the caller to judge. Failures are reported at
// offset_, the "<" of the tag, not at the place where reading stopped.
void PullReader::read_tag_name(std::size_t& at) {
  const std::size_t start = at;
  while (at < doc_.size() && !ends_name(doc_[at])) ++at;
  if (at == start) fail(at >= doc_.size() ? "the document ends inside a tag" : "a tag without a name", offset_);
  name_ = doc_.substr(start, at - start);
}

// "<!DOCTYPE ...>" or any other "<!" declaration, an internal subset in
// brackets and quoted texts included. Nothing in it is interpreted.
void PullReader::skip_declaration(std::size_t& at) {
  // A ">" ends the declaration only outside quotes and brackets. In <!DOCTYPE a [<!ENTITY b
  // "x>y">]> the first ">" is quoted and the second stands at depth 1, so the last one ends it.
  int depth = 0;
  char quote = 0;
  for (; at < doc_.size(); ++at) {
    const char c = doc_[at];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      --depth;
    } else if (c == '>' && depth <= 0) {
      ++at;
      return;
    }
  }
  fail("the document ends inside a declaration", offset_);
}

Event PullReader::next() {
  for (;;) {
    // Set anew on each turn, so after a skipped comment or declaration it points at the construct
    // that yields the event. At the end of the document pos_ stays put, and further calls give
    // EndDocument again.
    offset_ = pos_;
    attributes_.clear();
    if (pos_ >= doc_.size()) return Event::EndDocument;
    const char* base = doc_.data();
    if (doc_[pos_] != '<') {
      const void* lt = std::memchr(base + pos_, '<', doc_.size() - pos_);
      const std::size_t end = lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - base) : doc_.size();
      // Text runs to the next "<" with its references unresolved. A comment or processing
      // instruction inside a text therefore splits it into two Text events.
      raw_ = doc_.substr(pos_, end - pos_);
      pos_ = end;
      return Event::Text;
    }
    const std::string_view rest = doc_.substr(pos_);
    if (rest.starts_with("<!--")) {
      // The search starts behind the opening "<!--", so its own dashes cannot serve as part of the
      // closing "-->".
      const auto end = doc_.find("-->", pos_ + 4);
      if (end == std::string_view::npos) fail("the document ends inside a comment", offset_);
      pos_ = end + 3;
      continue;
    }
    // Comments and CDATA sections also begin with "<!", so both must be tested before the general
    // declaration case, which would swallow them.
    if (rest.starts_with("<![CDATA[")) {
      const auto end = doc_.find("]]>", pos_ + 9);
      if (end == std::string_view::npos) fail("the document ends inside a CDATA section", offset_);
      // Nine is the length of "<![CDATA[". For <![CDATA[a]]> at offset 0, end is 10, raw_ is the
      // single byte at 9 and pos_ becomes 13.
      raw_ = doc_.substr(pos_ + 9, end - pos_ - 9);
      pos_ = end + 3;
      return Event::CData;
    }
    if (rest.starts_with("<!")) {
      std::size_t at = pos_ + 2;
      skip_declaration(at);
      pos_ = at;
      continue;
    }
    if (rest.starts_with("<?")) {
      const auto end = doc_.find("?>", pos_ + 2);
      if (end == std::string_view::npos) fail("the document ends inside a processing instruction", offset_);
      pos_ = end + 2;
      continue;
    }
    if (rest.starts_with("</")) {
      std::size_t at = pos_ + 2;
      read_tag_name(at);
      at = skip_space(at);
      if (at >= doc_.size()) fail("the document ends inside a tag", offset_);
      if (doc_[at] != '>') fail(fmt::format("an unexpected character in the end tag </{}>", name_), at);
      // Must come before the comparison below, since back() on an empty stack is undefined.
      if (stack_.empty()) fail(fmt::format("the end tag </{}> closes no open element", name_), offset_);
      if (stack_.back() != name_) {
        fail(fmt::format("the end tag </{}> does not match the open element <{}>", name_, stack_.back()), offset_);
      }
      stack_.pop_back();
      pos_ = at + 1;
      return Event::EndElement;
    }
    // A start tag or a self-closing tag.
    std::size_t at = pos_ + 1;
    read_tag_name(at);
    for (;;) {
      at = skip_space(at);
      if (at >= doc_.size()) fail("the document ends inside a tag", offset_);
      const char c = doc_[at];
      if (c == '>') {
        // Checked before the push, so stack_ never exceeds max_depth_: with a limit of 2, the
        // third nested start tag throws. Self-closing tags are not pushed and do not count.
        if (stack_.size() >= max_depth_) fail(fmt::format("elements nested deeper than {} levels", max_depth_), offset_);
        stack_.push_back(name_);
        pos_ = at + 1;
        return Event::StartElement;
      }
      if (c == '/') {
        if (at + 1 >= doc_.size()) fail("the document ends inside a tag", offset_);
        if (doc_[at + 1] != '>') fail(fmt::format("a \"/\" inside the tag <{}>", name_), at);
        pos_ = at + 2;
        // No EndElement follows an EmptyElement; a caller that pairs starts with ends has to treat
        // this event as both.
        return Event::EmptyElement;
      }
      const std::size_t name_start = at;
      while (at < doc_.size() && !ends_name(doc_[at])) ++at;
      // A name of no length means the loop stands on "=" or "<", the name-ending bytes not handled
      // above. Without this check, <a =...> would yield an attribute with an empty name.
      if (at == name_start) fail(fmt::format("an unexpected character in the tag <{}>", name_), at);
      const std::string_view attr_name = doc_.substr(name_start, at - name_start);
      at = skip_space(at);
      if (at >= doc_.size()) fail("the document ends inside a tag", offset_);
      if (doc_[at] != '=') fail(fmt::format("the attribute {} has no value", attr_name), at);
      at = skip_space(at + 1);
      if (at >= doc_.size()) fail("the document ends inside a tag", offset_);
      const char quote = doc_[at];
      if (quote != '"' && quote != '\'') fail(fmt::format("the value of the attribute {} is not quoted", attr_name), at);
      // Only the same quote closes the value, so it may hold ">", "/" and the other kind of quote.
      const auto close = doc_.find(quote, at + 1);
      if (close == std::string_view::npos) fail("the document ends inside a tag", offset_);
      // The value is kept raw, and a repeated name is kept as a second entry; find_attribute
      // returns the first.
      attributes_.push_back({attr_name, doc_.substr(at + 1, close - at - 1)});
      at = close + 1;
    }
  }
}

namespace {

// An output that keeps nothing, for text that is only checked.
struct Discard {
  void append(const char*, std::size_t) {}
  void append(std::string_view) {}
  Discard& operator+=(char) { return *this; }
};

struct NamedReference {
  std::string_view name;
  std::string_view text;
};

constexpr NamedReference kHtmlReferences[] = {
#include "platform/html_entities.inc"
};

// html_named_reference does a binary search over this table, which would miss entries if they were
// out of order. The comparison goes by bytes, so capitals sort before small letters.
static_assert(std::is_sorted(std::begin(kHtmlReferences), std::end(kHtmlReferences),
                             [](const NamedReference& a, const NamedReference& b) { return a.name < b.name; }));

// windows-1252's characters for the bytes 0x80..0x9F; the five bytes it
// leaves unassigned read as U+FFFD. The bytes above are Latin-1's.
constexpr char32_t kCp1252High[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};

// Byte 0x80 goes through the table to U+20AC, while 0xE9 is its own code point, U+00E9.
void append_cp1252(std::string& out, std::string_view bytes) {
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      utf8::append(out, c < 0xA0 ? kCp1252High[c - 0x80] : static_cast<char32_t>(c));
    }
  }
}

// Bytes that are not valid UTF-8 as windows-1252, one code point at a
// time: every well-formed UTF-8 sequence among them stays as it is, so a
// stray byte beside "é" does not turn the "é" into two characters.
void append_utf8_or_cp1252(std::string& out, std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t code = 0;
    const std::size_t n = utf8::decode(bytes, i, code);
    // decode gives 0 where no well-formed sequence starts; that single byte is then converted and
    // the loop moves on by one. E9 C3 A9 comes out as "éé": the stray E9 is converted, the pair C3
    // A9 copied.
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      append_cp1252(out, bytes.substr(i, 1));
      ++i;
    }
  }
}

// Bytes that are not valid UTF-8, in the lenient reading.
void append_not_utf8(std::string& out, std::string_view bytes, bool legacy_1252) {
  if (legacy_1252) {
    append_utf8_or_cp1252(out, bytes);
  } else {
    out += utf8::lossy(bytes);
  }
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Where the ";" of a reference that begins with the "&" at `amp` lies: a
// name (a letter, then letters and digits) or "#" with decimal digits or
// "#x" with hexadecimal ones, then ";". Npos when the "&" begins none.
std::size_t reference_end(std::string_view raw, std::size_t amp) {
  constexpr std::size_t kLongest = 40;  // HTML's longest name has 31 letters
  std::size_t at = amp + 1;
  // Bounds the look-ahead, so a long run of letters after a "&" is given up early and the "&"
  // counts as plain text.
  const std::size_t limit = std::min(raw.size(), amp + 2 + kLongest);
  if (at < raw.size() && raw[at] == '#') {
    ++at;
    const bool hex = at < raw.size() && raw[at] == 'x';
    if (hex) ++at;
    const std::size_t digits = at;
    while (at < limit && (hex ? ascii::is_hex_digit(raw[at]) : is_ascii_digit(raw[at]))) ++at;
    if (at == digits) return std::string_view::npos;
  } else {
    if (at >= raw.size() || !ascii::is_alpha(raw[at])) return std::string_view::npos;
    while (at < limit && (ascii::is_alpha(raw[at]) || is_ascii_digit(raw[at]))) ++at;
  }
  return at < raw.size() && raw[at] == ';' ? at : std::string_view::npos;
}

// The shared body of unescape and check_text: with Discard as Out the same rules run and the same
// faults appear, but nothing is stored. Output is appended as it goes, so a fault leaves the text
// before it in `out`.
template <class Out>
bool unescape_into(std::string_view raw, Out& out, std::string& fault, TextMode mode) {
  constexpr bool kWrites = !std::is_same_v<Out, Discard>;
  const bool attribute = mode.attribute;
  const std::size_t n = raw.size();
  const char* data = raw.data();
  // In checked text only "&" and CR need a look; their next places are
  // found with memchr and kept until passed.
  auto next_of = [&](char c, std::size_t from) {
    const void* at = from < n ? std::memchr(data + from, c, n - from) : nullptr;
    return at ? static_cast<std::size_t>(static_cast<const char*>(at) - data) : n;
  };
  // In both positions n stands for "no more of these". A position is searched for again only once
  // i has passed it, so text with few references is not rescanned for each one.
  std::size_t next_amp = mode.utf8_checked && !attribute ? next_of('&', 0) : 0;
  // Line ends only matter to text that is kept.
  std::size_t next_cr = mode.utf8_checked && !attribute ? (kWrites ? next_of('\r', 0) : n) : 0;
  std::size_t i = 0;
  while (i < n) {
    // The plain run up to the next byte that needs a look.
    std::size_t j;
    if (mode.utf8_checked && !attribute) {
      if (next_amp < i) next_amp = next_of('&', i);
      if (kWrites && next_cr < i) next_cr = next_of('\r', i);
      j = std::min(next_amp, next_cr);
    } else {
      j = i;
      while (j < n) {
        const auto c = static_cast<unsigned char>(raw[j]);
        if (c == '&' || c == '\r' || c >= 0x80 || (attribute && (c == '\t' || c == '\n'))) break;
        ++j;
      }
    }
    out.append(data + i, j - i);
    i = j;
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c >= 0x80) {
      // A run of non-ASCII bytes, checked as one piece.
      while (j < n && static_cast<unsigned char>(raw[j]) >= 0x80) ++j;
      // Every byte of a multi-byte UTF-8 sequence is 0x80 or above, so a run never cuts a sequence
      // in two and can be validated on its own.
      const std::string_view run = raw.substr(i, j - i);
      if (!mode.utf8_checked && !os::is_valid_utf8(run)) {
        if (!mode.lenient) {
          fault = "invalid UTF-8";
          return false;
        }
        if constexpr (kWrites) append_not_utf8(out, run, mode.legacy_1252);
        i = j;
        continue;
      }
      out.append(run);
      i = j;
      continue;
    }
    if (c == '\r') {
      out += attribute ? ' ' : '\n';
      i += (i + 1 < n && raw[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    // Only attribute values get here, as the scan above stops at tabs and line feeds for them
    // alone. A tab written as &#9; takes the reference path and stays a tab.
    if (c == '\t' || c == '\n') {
      out += ' ';
      ++i;
      continue;
    }
    // A reference.
    if (mode.lenient) {
      // Lenient text never faults on a "&": one that begins no reference is kept as it is, and a
      // reference that resolves to nothing, such as &#0;, is copied as written.
      const std::size_t end = reference_end(raw, i);
      if (end == std::string_view::npos) {
        out += '&';
        ++i;
        continue;
      }
      const std::string_view ref = raw.substr(i + 1, end - i - 1);
      const std::string_view written = raw.substr(i, end - i + 1);
      if (const auto c = predefined_entity(ref)) {
        out += *c;
      } else if (ref.starts_with('#')) {
        const bool hex = ref.size() > 1 && ref[1] == 'x';
        if (const auto v = reference_value(ref.substr(hex ? 2 : 1), hex)) {
          if constexpr (kWrites) utf8::append(out, *v);
        } else {
          out.append(written);
        }
      } else if (const auto text = html_named_reference(ref)) {
        out.append(*text);
      } else {
        out.append(written);
      }
      i = end + 1;
      continue;
    }
    const auto semi = raw.find(';', i + 1);
    // Leaves up to 11 characters between "&" and ";", enough for "#x" with the eight digits
    // reference_value accepts.
    if (semi == std::string_view::npos || semi - i > 12) {
      fault = "a bare \"&\"";
      return false;
    }
    const std::string_view ref = raw.substr(i + 1, semi - i - 1);
    if (const auto c = predefined_entity(ref)) {
      out += *c;
    } else if (ref.starts_with('#')) {
      const bool hex = ref.size() > 1 && ref[1] == 'x';
      const auto v = reference_value(ref.substr(hex ? 2 : 1), hex);
      if (!v) {
        fault = fmt::format("a character reference &{}; to no character", ref);
        return false;
      }
      if constexpr (kWrites) utf8::append(out, *v);
    } else {
      fault = ref.empty() || ref.find_first_of(" \t\r\n&<") != std::string_view::npos
                  ? std::string("a bare \"&\"")
                  : fmt::format("an unknown entity reference &{};", ref);
      return false;
    }
    // Going on behind the ";" means that resolved text is not read again: &amp;lt; gives the text
    // &lt; and not "<".
    i = semi + 1;
  }
  return true;
}

}  // namespace

bool unescape(std::string_view raw, std::string& out, std::string& fault, TextMode mode) {
  return unescape_into(raw, out, fault, mode);
}

// References and line ends are left alone here, so a CR in a CDATA section stays a CR. Bytes not
// yet checked are repaired rather than refused.
void append_cdata(std::string_view raw, std::string& out, bool utf8_checked, bool legacy_1252) {
  if (utf8_checked) {
    out += raw;
    return;
  }
  if (!legacy_1252) {
    out += utf8::lossy(raw);
    return;
  }
  append_utf8_or_cp1252(out, raw);
}

std::optional<std::string_view> html_named_reference(std::string_view name) {
  const auto it = std::lower_bound(std::begin(kHtmlReferences), std::end(kHtmlReferences), name,
                                   [](const NamedReference& a, std::string_view b) { return a.name < b; });
  // lower_bound gives the first entry not less than the name, which may be the end or a different
  // name, so both are tested.
  if (it == std::end(kHtmlReferences) || it->name != name) return std::nullopt;
  return it->text;
}

bool check_text(std::string_view raw, std::string& fault, TextMode mode) {
  Discard none;
  return unescape_into(raw, none, fault, mode);
}

const Attribute* find_attribute(const std::vector<Attribute>& attributes, std::string_view name) {
  for (const auto& a : attributes) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// The result is a view into either `bytes` or `storage`, and both must outlive it. When `valid`
// comes back false, the view holds the unconverted bytes.
std::string_view document_as_utf8(std::string_view bytes, std::string& storage, bool& valid) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  valid = os::is_valid_utf8(bytes);
  // Well-formed UTF-8 wins over the declaration: a plain ASCII document that declares ISO-8859-1
  // is returned without conversion.
  if (valid) return bytes;
  const char* from = nullptr;
  std::string named;
  if (bytes.starts_with("\xFF\xFE")) {
    from = "UTF-16LE";
    bytes.remove_prefix(2);
  } else if (bytes.starts_with("\xFE\xFF")) {
    from = "UTF-16BE";
    bytes.remove_prefix(2);
  } else {
    named = declared_encoding(bytes);
    // A document that says UTF-8 and is not keeps its bad bytes, so that
    // the text holding them faults instead of reading as replacements.
    if (named.empty() || ucnv_compareNames(named.c_str(), "UTF-8") == 0) return bytes;
    // Points into `named`, which is declared outside the branch so that it is still alive when
    // convert runs.
    from = named.c_str();
  }
  if (!convert(bytes, from, storage)) return bytes;
  valid = true;  // ICU writes well-formed UTF-8
  std::string_view out = storage;
  // A byte order mark in the source encoding is converted like any other character, so it can turn
  // up again at the front of the output.
  if (out.starts_with("\xEF\xBB\xBF")) out.remove_prefix(3);
  return out;
}

}  // namespace quillfen::xml
