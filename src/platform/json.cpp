/*
 * Turns JSON text into values and values back into text, with error messages that say what was
 * found and where. Two readers answer the same pull calls, TextIn over raw text and ValueIn over
 * an nlohmann tree: peek at the kind, read a scalar, or begin a container and ask for its keys or
 * elements until the answer is false. Inside, a failure travels as a Fault with an offset and a
 * path; raise() and raise_from_value() turn it into the ReadError. Writer goes the other way and
 * appends to a string, keeping its comma and indent state between calls.
 */
#include "platform/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "platform/os.h"
#include "platform/text_utf8.h"

namespace quillfen::json {

namespace {

std::string compose(const std::string& message, const std::string& path, std::size_t line, std::size_t column,
                    bool show_path) {
  std::string out;
  if (show_path && !path.empty()) {
    out += path;
    out += ": ";
  }
  out += message;
  if (line != 0) {
    out += " at line ";
    out += std::to_string(line);
    out += " column ";
    out += std::to_string(column);
  }
  return out;
}

// The segments come innermost first, so they are walked from the back. A dot goes before a name
// but not before an index: {"[2]", "items", "doc"} gives `doc.items[2]`.
std::string join_path(const std::vector<std::string>& inner_first) {
  std::string out;
  for (auto it = inner_first.rbegin(); it != inner_first.rend(); ++it) {
    if (!out.empty() && !it->empty() && it->front() != '[') out += '.';
    out += *it;
  }
  return out;
}

// Copies unescaped stretches in one piece: `run` marks the first byte not yet written, and only a
// quote, a backslash or a byte below 0x20 ends a stretch. Bytes from 0x80 up pass through
// unchanged, so the output is valid UTF-8 only if the input is.
void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) { utf8::append(out, static_cast<char32_t>(cp)); }

// Length of the well-formed UTF-8 sequence at p (first byte >= 0x80), or 0.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  std::size_t n;
  // The range allowed for the second byte. The first byte narrows it: after E0 and F0 it shuts out
  // overlong forms, after F4 code points above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no encoded surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Reached for stray continuation bytes (80 to BF), for C0 and C1, which could only begin
    // overlong forms, and for F5 and up.
    return 0;
  }
  // A sequence cut off by the end of the text is refused here, before p[1] and later bytes are
  // touched.
  if (static_cast<std::size_t>(end - p) < n) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------

ReadError::ReadError(std::string message, std::string path, std::size_t line, std::size_t column,
                     Category category, bool show_path)
    : Error(compose(message, path, line, column, show_path)),
      message_(std::move(message)),
      path_(std::move(path)),
      line_(line),
      column_(column),
      category_(category) {}

namespace detail {

std::string index_segment(std::size_t i) { return "[" + std::to_string(i) + "]"; }

void raise(Fault&& f, std::string_view text, const ReadOptions& options) {
  std::size_t line = 0, column = 0;
  if (f.offset != kNoOffset) {
    const std::size_t i = std::min(f.offset, text.size());
    const std::string_view before = text.substr(0, i);
    const std::size_t nl = before.rfind('\n');
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(start), '\n'));
    column = i - start;
  }
  throw ReadError(std::move(f.message), join_path(f.path), line, column, f.category, options.member_path);
}

void raise_from_value(Fault&& f, const ReadOptions& options) {
  throw ReadError(std::move(f.message), join_path(f.path), 0, 0, f.category, options.member_path);
}

// Gives the wording used after "invalid type:", for instance integer `5` or floating point `5.0`;
// format_double keeps the `.0`, so the two kinds can be told apart.
std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::u64: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::i64: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::f64: break;
  }
  return "floating point `" + format_double(n.f) + "`";
}

// The wording follows the count: none gives "there are no fields" for `what` = field, one gives
// "expected `a`", two give "expected `a` or `b`", three give "expected one of `a`, `b`, `c`".
std::string unknown_names_message(std::string_view what, std::string_view got, const std::string_view* names,
                                  std::size_t count) {
  std::string out = "unknown ";
  out += what;
  out += " `";
  out += got;
  out += "`, ";
  if (count == 0) {
    out += "there are no ";
    out += what;
    out += 's';
    return out;
  }
  out += "expected ";
  if (count == 2) {
    out += '`';
    out += names[0];
    out += "` or `";
    out += names[1];
    out += '`';
    return out;
  }
  if (count > 2) out += "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string struct_name(std::string_view name) { return "struct " + std::string(name); }

std::string struct_length_name(std::string_view name, std::size_t n) {
  return "struct " + std::string(name) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

// ---------------------------------------------------------------------------
// TextIn

void TextIn::syntax(std::string message, bool at_peek, ReadError::Category c) {
  // The offset takes in the offending byte. Where that byte has been consumed already, p_ is right
  // as it is; with at_peek it is still ahead, so one is added, but not past the end. In `[1,]` the
  // bracket at index 3 gives offset 4, reported as column 4.
  std::size_t offset = static_cast<std::size_t>(p_ - begin_);
  if (at_peek) offset = std::min(static_cast<std::size_t>(end_ - begin_), offset + 1);
  // The category follows the wording: a message that begins with EOF is filed as eof whatever the
  // caller passed, so rewording such a message changes its category.
  if (message.rfind("EOF", 0) == 0) c = ReadError::Category::eof;
  throw Fault{std::move(message), offset, c, {}};
}

void TextIn::fail(std::string message) {
  throw Fault{std::move(message), static_cast<std::size_t>(p_ - begin_), ReadError::Category::data, {}};
}

// A fault that already carries a position keeps it; one raised without gets the reader's present
// place, usually just behind the value that was refused.
void TextIn::fail_at_end(Fault&& f) {
  if (f.offset == kNoOffset) f.offset = static_cast<std::size_t>(p_ - begin_);
  throw std::move(f);
}

void TextIn::ident(const char* rest) {
  for (; *rest; ++rest) {
    if (p_ == end_) syntax("EOF while parsing a value", false);
    if (*p_ != *rest) {
      // Steps over the wrong byte first, so that the reported column is that byte's own.
      ++p_;
      syntax("expected ident", false);
    }
    ++p_;
  }
}

// Skips the first letter without comparing it, so the caller must have peeked a null here.
void TextIn::null() {
  ++p_;
  ident("ull");
}

// Whatever does not begin with `t` is read as `false`, its first letter unchecked; call it only
// after peek() has said boolean.
bool TextIn::boolean() {
  if (*p_ == 't') {
    ++p_;
    ident("rue");
    return true;
  }
  ++p_;
  ident("alse");
  return false;
}

// Checks the grammar and moves p_ past the number, gathering the integer digits as it goes. The
// magnitude leaves out the sign and means something only when neither is_float nor overflow is
// set.
TextIn::Scanned TextIn::scan_number() {
  Scanned n;
  if (*p_ == '-') ++p_;
  if (p_ == end_) syntax("EOF while parsing a value", false);
  if (*p_ == '0') {
    ++p_;
    // A zero may not lead other digits: `01` is refused, `0`, `0.5` and `0e1` go on.
    if (p_ != end_ && is_digit(*p_)) syntax("invalid number", true);
  } else if (is_digit(*p_)) {
    while (p_ != end_ && is_digit(*p_)) {
      const auto d = static_cast<std::uint64_t>(*p_ - '0');
      // Tests before multiplying, so the sum can't wrap. With 1844674407370955161 gathered, a
      // further 5 gives exactly the largest 64-bit value and is taken, while a 6 sets overflow.
      // The digits are still consumed after that, as number() needs the whole span.
      if (n.magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) n.overflow = true;
      else n.magnitude = n.magnitude * 10 + d;
      ++p_;
    }
  } else {
    ++p_;
    syntax("invalid number", false);
  }
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    n.is_float = true;
    if (p_ == end_ || !is_digit(*p_)) syntax("invalid number", true);
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    n.is_float = true;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !is_digit(*p_)) syntax("invalid number", true);
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  return n;
}

// Picks the narrowest reading: u64 for a non-negative integer, i64 for a negative one, a double
// for the rest. `7` is u64, `-7` is i64, and `7.0` or an integer beyond 64 bits is f64.
Number TextIn::number() {
  const char* start = p_;
  const bool negative = *p_ == '-';
  const Scanned s = scan_number();
  Number n;
  if (!s.is_float && !s.overflow) {
    if (!negative) {
      n.kind = Number::Kind::u64;
      n.u = s.magnitude;
      return n;
    }
    // Two to the 63rd is included because the lowest i64 has exactly that magnitude:
    // -9223372036854775808 stays an integer, one less becomes a double.
    if (s.magnitude != 0 && s.magnitude <= (std::uint64_t{1} << 63)) {
      n.kind = Number::Kind::i64;
      n.i = static_cast<std::int64_t>(0 - s.magnitude);
      return n;
    }
    // -0 and integers below the i64 range read as floats, as the wider
    // ecosystem's readers do.
  }
  n.kind = Number::Kind::f64;
  const auto r = std::from_chars(start, p_, n.f);
  // from_chars gives this code for numbers too large and too small alike and leaves n.f unset, so
  // strtod tells them apart: 1e400 becomes infinite and is refused, 1e-400 is accepted as the
  // value nearest to it. The copy is there because strtod needs a terminating zero.
  if (r.ec == std::errc::result_out_of_range) {
    const std::string copy(start, p_);
    const double d = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(d)) syntax("number out of range", false);
    n.f = d;
  } else if (r.ec != std::errc() || r.ptr != p_) {
    syntax("invalid number", false);
  }
  return n;
}

std::string_view TextIn::string() {
  // p_ is at the opening quote.
  const char* start = p_ + 1;
  // The quick path: a string without escapes is returned as a view straight into the input, with
  // nothing copied. Otherwise the view is into scratch_, which the next string with an escape
  // overwrites, so a caller that reads on must copy it first.
  const char* q = start;
  bool bad_utf8 = false;
  while (q != end_) {
    const auto c = static_cast<unsigned char>(*q);
    if (c == '"') {
      p_ = q + 1;
      if (bad_utf8) syntax("invalid unicode code point", false);
      last_ = std::string_view(start, static_cast<std::size_t>(q - start));
      return last_;
    }
    if (c == '\\' || c < 0x20) break;
    if (c < 0x80) {
      ++q;
      continue;
    }
    const std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(q),
                                        reinterpret_cast<const unsigned char*>(end_));
    if (n == 0) {
      // Malformed UTF-8 is only noted here. The error waits for the closing quote, so an
      // unterminated string or a control character further on is reported instead.
      bad_utf8 = true;
      ++q;
    } else {
      q += n;
    }
  }
  // Reached at a backslash, a control character or the end of the text. That byte is not consumed:
  // string_slow() looks at it again and decodes it or raises the error.
  scratch_.assign(start, q);
  p_ = q;
  string_slow(bad_utf8);
  last_ = scratch_;
  return last_;
}

void TextIn::string_slow(bool bad_utf8) {
  // scratch_ holds the bytes read so far; carry on decoding from p_.
  for (;;) {
    if (p_ == end_) syntax("EOF while parsing a string", false);
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      if (bad_utf8) syntax("invalid unicode code point", false);
      return;
    }
    if (c < 0x20) {
      ++p_;
      syntax("control character (\\u0000-\\u001F) found while parsing a string", false);
    }
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                          reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) {
        bad_utf8 = true;
        scratch_ += *p_++;
      } else {
        scratch_.append(p_, n);
        p_ += n;
      }
      continue;
    }
    if (c != '\\') {
      scratch_ += *p_++;
      continue;
    }
    ++p_;
    if (p_ == end_) syntax("EOF while parsing a string", false);
    const char e = *p_++;
    switch (e) {
      case '"': scratch_ += '"'; break;
      case '\\': scratch_ += '\\'; break;
      case '/': scratch_ += '/'; break;
      case 'b': scratch_ += '\b'; break;
      case 'f': scratch_ += '\f'; break;
      case 'n': scratch_ += '\n'; break;
      case 'r': scratch_ += '\r'; break;
      case 't': scratch_ += '\t'; break;
      case 'u': {
        // Reads exactly four hex digits of either case. With fewer than four bytes left the text
        // counts as ended, and p_ moves to the end so that the position says so.
        const auto hex4 = [&]() -> std::uint32_t {
          if (end_ - p_ < 4) {
            p_ = end_;
            syntax("EOF while parsing a string", false);
          }
          std::uint32_t v = 0;
          for (int i = 0; i < 4; ++i) {
            const int h = hex_value(*p_++);
            if (h < 0) syntax("invalid escape", false);
            v = v * 16 + static_cast<std::uint32_t>(h);
          }
          return v;
        };
        std::uint32_t cp = hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) syntax("lone leading surrogate in hex escape", false);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (p_ == end_) syntax("EOF while parsing a string", false);
          if (*p_ != '\\') {
            ++p_;
            syntax("unexpected end of hex escape", false);
          }
          ++p_;
          if (p_ == end_) syntax("EOF while parsing a string", false);
          if (*p_ != 'u') {
            ++p_;
            syntax("unexpected end of hex escape", false);
          }
          ++p_;
          const std::uint32_t lo = hex4();
          if (lo < 0xDC00 || lo > 0xDFFF) syntax("lone leading surrogate in hex escape", false);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        append_utf8(scratch_, cp);
        break;
      }
      default: syntax("invalid escape", false);
    }
  }
}

// Bounds how deep skip() and value() can recurse on nested input. The count is lowered before the
// test, so a remaining depth of 3 lets two containers open and refuses the third. Setting first_
// tells key() and element() to expect no comma yet.
void TextIn::enter() {
  if (--remaining_depth_ == 0) syntax("recursion limit exceeded", true);
  ++p_;
  first_ = true;
}

void TextIn::begin_object() { enter(); }
void TextIn::begin_array() { enter(); }

// On true, the caller must take colon() and then the value before asking again; on false, the
// closing brace has been consumed. The key may be a view into scratch_, so copy it if it is needed
// after the value is read.
bool TextIn::key(std::string_view& k) {
  peek();
  if (p_ == end_) syntax("EOF while parsing an object", true);
  if (*p_ == '}') {
    ++p_;
    leave();
    return false;
  }
  if (!first_) {
    if (*p_ != ',') syntax("expected `,` or `}`", true);
    ++p_;
    peek();
  }
  first_ = false;
  if (p_ == end_) syntax("EOF while parsing a value", true);
  if (*p_ == '"') {
    k = string();
    return true;
  }
  // A brace right after the opening one was handled above, so here a comma came before it.
  if (*p_ == '}') syntax("trailing comma", true);
  syntax("key must be a string", true);
}

void TextIn::colon() {
  peek();
  if (p_ == end_) syntax("EOF while parsing an object", true);
  if (*p_ != ':') syntax("expected `:`", true);
  ++p_;
}

// True leaves the reader at the next value, which the caller must consume before asking again;
// false means the closing bracket has been consumed.
bool TextIn::element() {
  peek();
  if (p_ == end_) syntax("EOF while parsing a list", true);
  if (*p_ == ']') {
    ++p_;
    leave();
    return false;
  }
  if (!first_) {
    if (*p_ != ',') syntax("expected `,` or `]`", true);
    ++p_;
    peek();
    if (p_ == end_) syntax("EOF while parsing a value", true);
    if (*p_ == ']') syntax("trailing comma", true);
  }
  first_ = false;
  return true;
}

// Closes a list from which a type of fixed size has taken its `given` values. For `[1,2,3]` and
// given 2, the rest is counted and the message says length 3.
void TextIn::end_array(std::size_t given) {
  peek();
  if (p_ == end_) syntax("EOF while parsing a list", true);
  if (*p_ == ']') {
    ++p_;
    leave();
    return;
  }
  // With given 0 no value came before, so no comma is due and element() accepts the first value as
  // it stands.
  if (given > 0 && *p_ != ',') syntax("trailing characters", true);
  // More values than the type holds. The rest of the list is read as JSON
  // first: only a list that is well formed to its end is a document of the
  // wrong shape; a broken tail stays the syntax error it is.
  std::size_t length = given;
  while (element()) {
    skip();
    ++length;
  }
  fail("invalid length " + std::to_string(length) + ", expected fewer elements in array");
}

// Reads past one value of any kind without keeping it. The text is still checked in full: strings
// go through the same UTF-8 and escape checks, and nesting counts towards the depth limit.
void TextIn::skip() {
  switch (peek()) {
    case Token::null: null(); return;
    case Token::boolean: boolean(); return;
    case Token::number: scan_number(); return;  // a skipped number may lie outside the double range
    case Token::string: string(); return;
    case Token::array:
      begin_array();
      while (element()) skip();
      return;
    case Token::object: {
      begin_object();
      std::string_view k;
      while (key(k)) {
        colon();
        skip();
      }
      return;
    }
    case Token::end: syntax("EOF while parsing a value", true);
    case Token::other: break;
  }
  syntax("expected value", true);
}

// Builds the tree in place by recursion. If the text turns out malformed midway, `out` is left
// partly filled, so use it only when the call returns.
void TextIn::value(nlohmann::json& out) {
  switch (peek()) {
    case Token::null:
      null();
      out = nullptr;
      return;
    case Token::boolean: out = boolean(); return;
    case Token::number: {
      const Number n = number();
      switch (n.kind) {
        case Number::Kind::u64: out = n.u; break;
        case Number::Kind::i64: out = n.i; break;
        case Number::Kind::f64: out = n.f; break;
      }
      return;
    }
    case Token::string: out = std::string(string()); return;
    case Token::array: {
      begin_array();
      out = nlohmann::json::array();
      auto& arr = out.get_ref<nlohmann::json::array_t&>();
      while (element()) {
        arr.emplace_back();
        value(arr.back());
      }
      return;
    }
    case Token::object: {
      begin_object();
      out = nlohmann::json::object();
      auto& obj = out.get_ref<nlohmann::json::object_t&>();
      std::string_view k;
      while (key(k)) {
        // Copied before the value is read, since a string inside the value may overwrite the
        // buffer that k points into.
        std::string name(k);
        colon();
        nlohmann::json v;
        value(v);
        // A repeated name replaces the earlier value: {"a":1,"a":2} yields 2.
        obj.insert_or_assign(std::move(name), std::move(v));
      }
      return;
    }
    case Token::end: syntax("EOF while parsing a value", true);
    case Token::other: break;
  }
  syntax("expected value", true);
}

void TextIn::finish() {
  if (peek() != Token::end) syntax("trailing characters", true);
}

void TextIn::invalid_type(std::string_view expected) {
  std::string found;
  // A scalar is read in full, so a malformed one raises its own syntax error instead and the
  // position lies behind it. A list or an object is only named, and the position stays at its
  // opening bracket.
  switch (peek()) {
    case Token::null:
      null();
      found = "null";
      break;
    case Token::boolean: found = boolean() ? "boolean `true`" : "boolean `false`"; break;
    case Token::number: found = describe(number()); break;
    case Token::string:
      found = "string ";
      append_quoted(found, string());
      break;
    case Token::array: found = "sequence"; break;
    case Token::object: found = "map"; break;
    case Token::end: syntax("EOF while parsing a value", true);
    case Token::other: syntax("expected value", true);
  }
  fail("invalid type: " + found + ", expected " + std::string(expected));
}

// ---------------------------------------------------------------------------
// ValueIn

struct ValueIn::State {
  // One container being walked: its node, to go back to at the end, and the next entry to hand
  // out.
  struct Frame {
    const nlohmann::json* node;
    nlohmann::json::const_iterator it, end;
  };
  // The node that the next read looks at; it points into the caller's tree, which must outlive the
  // reader and stay unchanged while it is walked.
  const nlohmann::json* cur;
  std::vector<Frame> frames;
};

ValueIn::ValueIn(const nlohmann::json& root) : s_(std::make_unique<State>()) { s_->cur = &root; }
ValueIn::~ValueIn() = default;

const nlohmann::json& ValueIn::current() const { return *s_->cur; }

Token ValueIn::peek() {
  switch (s_->cur->type()) {
    case nlohmann::json::value_t::null: return Token::null;
    case nlohmann::json::value_t::boolean: return Token::boolean;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return Token::number;
    case nlohmann::json::value_t::string: return Token::string;
    case nlohmann::json::value_t::array: return Token::array;
    case nlohmann::json::value_t::object: return Token::object;
    default: return Token::other;
  }
}

bool ValueIn::boolean() { return s_->cur->get<bool>(); }

namespace {

// A number value as the reader reports it: non-negative integers as u64.
Number number_of(const nlohmann::json& v) {
  Number n;
  // Asked first because is_number_integer() also holds for unsigned numbers, and values above the
  // i64 range would not survive the signed branch.
  if (v.is_number_unsigned()) {
    n.kind = Number::Kind::u64;
    n.u = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    // A tree built in code may hold 5 as a signed number; it is reported as u64, just as TextIn
    // reports `5`, so both readers give a type the same kinds.
    if (i >= 0) {
      n.kind = Number::Kind::u64;
      n.u = static_cast<std::uint64_t>(i);
    } else {
      n.kind = Number::Kind::i64;
      n.i = i;
    }
  } else {
    n.kind = Number::Kind::f64;
    n.f = v.get<double>();
  }
  return n;
}

}  // namespace

Number ValueIn::number() { return number_of(*s_->cur); }

std::string_view ValueIn::string() { return s_->cur->get_ref<const std::string&>(); }

void ValueIn::begin_object() {
  const auto* node = s_->cur;
  s_->frames.push_back({node, node->cbegin(), node->cend()});
}

// Makes the member's value current and moves the iterator on at once, so a caller may ignore a
// value without skipping it. At the end the container becomes current again; f.node is read before
// the pop, which ends the life of f.
bool ValueIn::key(std::string_view& k) {
  auto& f = s_->frames.back();
  if (f.it == f.end) {
    s_->cur = f.node;
    s_->frames.pop_back();
    return false;
  }
  k = f.it.key();
  s_->cur = &*f.it;
  ++f.it;
  return true;
}

void ValueIn::begin_array() {
  const auto* node = s_->cur;
  s_->frames.push_back({node, node->cbegin(), node->cend()});
}

bool ValueIn::element() {
  auto& f = s_->frames.back();
  if (f.it == f.end) {
    s_->cur = f.node;
    s_->frames.pop_back();
    return false;
  }
  s_->cur = &*f.it;
  ++f.it;
  return true;
}

// The count passed in is not needed, as the frame knows whether entries are left and the node its
// full size.
void ValueIn::end_array(std::size_t) {
  auto& f = s_->frames.back();
  if (f.it != f.end) {
    fail("invalid length " + std::to_string(f.node->size()) + ", expected fewer elements in array");
  }
  s_->cur = f.node;
  s_->frames.pop_back();
}

void ValueIn::value(nlohmann::json& out) { out = *s_->cur; }

void ValueIn::invalid_type(std::string_view expected) {
  // Qualified because the describe() for a Number in this namespace would hide the one for a tree
  // value.
  fail("invalid type: " + json::describe(*s_->cur) + ", expected " + std::string(expected));
}

void ValueIn::fail(std::string message) {
  // A tree has no text positions, so the fault carries none and the final message shows at most
  // the member path.
  throw Fault{std::move(message), kNoOffset, ReadError::Category::data, {}};
}

void ValueIn::fail_at_end(Fault&& f) { throw std::move(f); }

// ---------------------------------------------------------------------------
// Value building

void set_null(nlohmann::json& j) { j = nullptr; }
void set_bool(nlohmann::json& j, bool b) { j = b; }
void set_double(nlohmann::json& j, double d) {
  // JSON has no notation for infinity or NaN, so they are stored as null, matching what
  // append_double() writes.
  if (std::isfinite(d)) j = d;
  else j = nullptr;
}
void set_int(nlohmann::json& j, std::int64_t i) { j = i; }
void set_uint(nlohmann::json& j, std::uint64_t u) { j = u; }
void set_string(nlohmann::json& j, std::string_view s) { j = std::string(s); }
void set_copy(nlohmann::json& j, const nlohmann::json& v) { j = v; }
void set_object(nlohmann::json& j) { j = nlohmann::json::object(); }
void set_array(nlohmann::json& j) { j = nlohmann::json::array(); }
// Returns the existing member if the key is already there, otherwise a new null one. The value
// must already be an object: get_ref throws on any other type.
nlohmann::json& add_member(nlohmann::json& object, std::string_view key) {
  return object.get_ref<nlohmann::json::object_t&>()[std::string(key)];
}
nlohmann::json& add_element(nlohmann::json& array) {
  auto& a = array.get_ref<nlohmann::json::array_t&>();
  // The reference returned holds only until the next element is added, which may move the array's
  // storage.
  a.emplace_back();
  return a.back();
}

void write_value(Writer& w, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean: w.boolean(v.get<bool>()); return;
    case nlohmann::json::value_t::number_integer: w.number(v.get<std::int64_t>()); return;
    case nlohmann::json::value_t::number_unsigned: w.number(v.get<std::uint64_t>()); return;
    case nlohmann::json::value_t::number_float: w.number(v.get<double>()); return;
    case nlohmann::json::value_t::string: w.string(v.get_ref<const std::string&>()); return;
    case nlohmann::json::value_t::array:
      w.begin_array();
      for (const auto& e : v) write_value(w, e);
      w.end_array();
      return;
    case nlohmann::json::value_t::object:
      w.begin_object();
      for (const auto& [k, e] : v.items()) {
        w.key(k);
        write_value(w, e);
      }
      w.end_object();
      return;
    // Takes null and also the kinds JSON text can't express, such as binary.
    default: w.null(); return;
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Writer

void Writer::newline() {
  out_ += '\n';
  out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
}

void Writer::before_value() {
  // A value right after its key belongs on the same line, and key() has already written the comma
  // and the indent. Otherwise the value is a list element, which needs both, or the outermost
  // value, which needs neither.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ > 0) {
    if (!first_) out_ += ',';
    if (pretty_) newline();
  }
  first_ = false;
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  ++depth_;
  first_ = true;
}

void Writer::end_object() {
  --depth_;
  // first_ still set means nothing was written inside, so an empty object stays `{}` even when
  // pretty. Afterwards first_ is cleared, because the closed object is itself an entry of its
  // parent, and the next one needs a comma.
  if (pretty_ && !first_) newline();
  out_ += '}';
  first_ = false;
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  ++depth_;
  first_ = true;
}

void Writer::end_array() {
  --depth_;
  if (pretty_ && !first_) newline();
  out_ += ']';
  first_ = false;
}

void Writer::key(std::string_view k) {
  // Bytes that are not UTF-8 (a Linux path may hold any) would make a file
  // that no later load reads; refuse them before anything is written.
  if (!os::is_valid_utf8(k)) throw Error("writing a member name: the text is not valid UTF-8");
  // Remembered so that string() can name the member when it refuses a text. Within a list it is
  // the last key written before.
  key_.assign(k);
  if (!first_) out_ += ',';
  if (pretty_) newline();
  first_ = false;
  append_quoted(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::string(std::string_view s) {
  // Checked before before_value(), so a refused text leaves neither a stray comma nor a changed
  // state.
  if (!os::is_valid_utf8(s)) {
    throw Error(key_.empty() ? std::string("writing a text: it is not valid UTF-8")
                             : "writing `" + key_ + "`: the text is not valid UTF-8");
  }
  before_value();
  append_quoted(out_, s);
}

void Writer::number(double d) {
  before_value();
  append_double(out_, d);
}

void Writer::number(std::int64_t i) {
  before_value();
  // Large enough for the longest case, the 20 characters of -9223372036854775808; to_chars adds no
  // terminating zero, so the length comes from r.ptr.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}

void Writer::number(std::uint64_t u) {
  before_value();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
}

// ---------------------------------------------------------------------------
// Floats

void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (d == 0) {
    // Zero is written apart to keep its sign; number() reads `-0.0` back as a negative zero.
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  char buf[40];
  // Gives the fewest digits that read back as the same double. What follows only lays those digits
  // out anew, so no precision is lost.
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  // buf: [-]D[.DDD]e(+|-)XX
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[24];
  int n = 0;
  while (*p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  int exp10 = 0;
  const char* e = p + 1;
  // from_chars accepts a minus sign but no plus.
  if (*e == '+') ++e;
  std::from_chars(e, static_cast<const char*>(r.ptr), exp10);
  const int kk = exp10 + 1;  // digits[0..kk) stand before the decimal point
  // Plain notation for up to 16 digits before the point. 1234.5 has digits 12345 and exponent 3,
  // so kk is 4 and the point goes after 1234. 1e15 has kk 16 and is padded to 1000000000000000.0;
  // the `.0` makes it read back as a float. 1e16 has kk 17 and falls to the exponent form.
  if (kk > 0 && kk <= 16) {
    if (n <= kk) {
      out.append(digits, static_cast<std::size_t>(n));
      out.append(static_cast<std::size_t>(kk - n), '0');
      out += ".0";
    } else {
      out.append(digits, static_cast<std::size_t>(kk));
      out += '.';
      out.append(digits + kk, static_cast<std::size_t>(n - kk));
    }
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, static_cast<std::size_t>(n));
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, static_cast<std::size_t>(n - 1));
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

std::string format_double(double d) {
  std::string out;
  append_double(out, d);
  return out;
}

std::string dump(const nlohmann::json& v, bool pretty) {
  std::string out;
  Writer w(out, pretty);
  detail::write_value(w, v);
  return out;
}

// Accepts exactly one value with nothing but whitespace after it. Faults are caught here, where
// the text is still at hand to turn the offset into a line and column.
nlohmann::json parse(std::string_view text) {
  nlohmann::json v;
  detail::TextIn in(text);
  try {
    in.value(v);
    in.finish();
  } catch (detail::Fault& f) {
    detail::raise(std::move(f), text, {});
  }
  return v;
}

// Uses the same wording as TextIn::invalid_type(), so a wrong type reads alike whether it was met
// in text or in a tree.
std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return detail::describe(detail::number_of(v));
    case nlohmann::json::value_t::string: {
      std::string out = "string ";
      append_quoted(out, v.get_ref<const std::string&>());
      return out;
    }
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "unknown value";
  }
}

void invalid_type(const nlohmann::json& v, std::string_view expected) {
  throw Invalid("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

}  // namespace quillfen::json
