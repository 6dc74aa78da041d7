// Our JSON reader and writer, with records declared once for both.
//
// nlohmann::json stays the in-memory value type; this layer owns the text:
// it reads text straight into records (no intermediate value), with the
// system's reader messages ("missing field `start`", "invalid length 3,
// expected struct Cue with 5 elements", "invalid type: string \"x\", expected
// struct Enqueue", ...) and, read from text, " at line L column C" after every
// message. It writes records in declaration order and values (whose objects
// are std::maps, so keys come out in byte order) with the system's float form.
//
// Declaring a record:
//
//   struct Cue {
//     double start = 0, end = 0;
//     std::string text;
//     std::optional<std::string> speaker;
//     std::optional<std::vector<Word>> words;
//   };
//   template <> struct json::Shape<Cue> {
//     static constexpr std::string_view name = "Cue";   // "struct Cue"
//     static constexpr auto fields = std::tuple{
//         json::required("start", &Cue::start), json::required("end", &Cue::end),
//         json::required("text", &Cue::text),
//         json::optional("speaker", &Cue::speaker, json::omit_when_unset),
//         json::optional("words", &Cue::words, json::omit_when_unset)};
//   };
//
//   Cue c = json::read<Cue>(text);              // throws json::ReadError
//   Cue d = json::from_value<Cue>(value);       // same messages, no position
//   std::string t = json::write(c);             // {"start":0.0,"end":1.0,"text":"a"}
//   nlohmann::json v = json::to_value(c);       // keys in byte order when dumped
//   std::string p = json::write_pretty(c);      // two-space indent, ": " after keys
//
// Field kinds (what an absent key, null and the array form do):
//   required(key, &T::m)   absent: "missing field `key`"; the array position must be given.
//   optional(key, &T::m)   m is a std::optional: absent or null leave it unset; the
//                          array position must still be given (null for unset).
//                          Written as null when unset, or left out with omit_when_unset.
//   defaulted(key, &T::m)  absent: m keeps the value the record's member initializer
//                          gave it, or takes fn() when a `[] { return ...; }` is passed
//                          as an option; the array may end before this position.
//                          null is a wrong type unless m is a std::optional.
// Field options, in any order after the member:
//   json::alias("engine")  a second key for the field; messages name the first key,
//                          and giving both keys is "duplicate field `first`". Given
//                          twice, a third key.
//   json::omit_when_unset  an unset std::optional is left out when written.
//   json::omit_when_false  a bool member is left out when written while false.
//   json::omit_when_empty  a std::vector member is left out when written while empty.
//   json::usize            an integer field named "usize" in its range messages
//                          (size_t and uint64_t are one type here).
//   json::check(fn)        fn(const M&) runs after the value is read and may throw
//                          json::Invalid("sentence"): the read fails with that sentence
//                          at the position after the value.
//   a callable M()         (defaulted only) the default.
// Record options, as static members of the Shape:
//   static constexpr bool deny_unknown = true;  other keys fail with
//       "unknown field `k`, expected one of `a`, `b`, ..." (`a` / `a` or `b` when fewer).
//   static constexpr bool object_only = true;   the array form is refused as a wrong
//       type ("invalid type: sequence, expected struct T").
//   static constexpr bool all_default = true;   every field takes its default when
//       absent (object form) or past the end of a short array; no length error.
//   static void validate(const T&);             runs after the whole record is read;
//       may throw json::Invalid, reported at the position after the record.
//
// Enumerations (values 0..N-1 in declaration order):
//   template <> struct json::Shape<segments::Kind> {
//     static constexpr std::array<std::string_view, 11> variants = {"intro", ...};
//   };
//   Another string: "unknown variant `x`, expected one of `intro`, ...".
//
// Types read and written some other way (a tagged message, a value kept whole,
// a text with its own grammar) declare how they map onto a JSON value:
//   template <> struct json::Shape<Tagged> {
//     static Tagged from_value(const nlohmann::json& v);   // may throw json::Invalid,
//                                                          // or call json::from_value
//     static nlohmann::json to_value(const Tagged& t);
//     static void write(json::Writer& w, const Tagged& t); // optional: the text form
//   };
// Read from text, such a value is parsed first and any failure inside reports the
// position after it. Inside a Shape, call the free functions as json::from_value
// (the member of the same name hides them). Anything but json::Invalid or
// json::ReadError escaping a hook passes through unchanged, without a position.
// A plain nlohmann::json member reads any value as it stands.
//
// A Shape must be declared in the record's own header, after the Shapes of the
// records it contains, so that every file that reads or writes it sees the same one.
//
// Errors: ReadError::category() tells text that is not JSON (syntax, eof) from
// JSON that does not fit the type (data); the local API answers 400 and 422 by it.
//
// Supported member types: bool, std::string, every integer width (range-checked:
// "invalid value: integer `-1`, expected u32", "invalid type: floating point `1.5`,
// expected u64"), double, float (written widened to double), std::optional<T>,
// std::vector<T> ("a sequence"), std::map<std::string, T> ("a map"; a key given twice
// keeps the later value), std::pair / std::tuple ("a tuple of size N"), nlohmann::json,
// records, enumerations and the value-mapped types above.
//
// Member paths: with ReadOptions{.member_path = true} a failure inside the document
// is preceded by the path of the failing value and ": " ("backfill: missing field
// `maxPerShow`", "providers[0].budgetUsd: invalid type: ...", "prefetchPlaylistIds[2]:
// ..."); a failure of the top record itself has none. The local API's body reader
// asks for paths; files and replies are read without them.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/error.h"

namespace quillfen::json {

// ---------------------------------------------------------------------------
// Errors

// A reader failure. what() is "[path: ]message[ at line L column C]".
class ReadError : public Error {
 public:
  enum class Category {
    syntax,  // the text is not JSON (or has something after the value)
    eof,     // the text ends inside a value
    data,    // well-formed JSON that does not fit the type
  };
  ReadError(std::string message, std::string path, std::size_t line, std::size_t column,
            Category category, bool show_path);

  // The reader's own sentence, without path and position.
  const std::string& message() const { return message_; }
  // "backfill.maxPerShow", "[2]", or "" for the top value; kept even when not shown.
  const std::string& path() const { return path_; }
  // 0 and 0 when read from an already parsed value. Columns count bytes from 1;
  // an error before the first byte of a line is column 0.
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  Category category() const { return category_; }
  bool is_data() const { return category_ == Category::data; }

 private:
  std::string message_, path_;
  std::size_t line_, column_;
  Category category_;
};

// Thrown by json::check functions, Shape::validate and Shape::from_value to
// refuse a value with a sentence of their own.
class Invalid : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ReadOptions {
  bool member_path = false;
};

// ---------------------------------------------------------------------------
// Declarations

template <class T>
struct Shape;  // specialised per record, enumeration or value-mapped type

enum class Presence : std::uint8_t { required, optional, defaulted };

template <class C, class M>
struct Field {
  using Record = C;
  using Member = M;
  std::string_view key;
  M C::*member;
  Presence presence;
  std::string_view alias{};
  std::string_view alias2{};  // a third key, when two aliases are given
  bool omit_when_unset = false;
  bool omit_when_false = false;
  bool omit_when_empty = false;
  bool usize = false;
  M (*make_default)() = nullptr;
  void (*check)(const M&) = nullptr;
};

struct OmitWhenUnset {};
inline constexpr OmitWhenUnset omit_when_unset{};
struct OmitWhenFalse {};
inline constexpr OmitWhenFalse omit_when_false{};
struct OmitWhenEmpty {};
inline constexpr OmitWhenEmpty omit_when_empty{};
struct Usize {};
inline constexpr Usize usize{};
struct Alias {
  std::string_view name;
};
constexpr Alias alias(std::string_view name) { return Alias{name}; }
template <class F>
struct Check {
  F fn;
};
template <class F>
constexpr Check<F> check(F fn) {
  return Check<F>{fn};
}

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class C, class M, class O>
constexpr void apply_option(Field<C, M>& f, const O& o) {
  if constexpr (std::is_same_v<O, OmitWhenUnset>) {
    static_assert(is_optional<M>::value, "omit_when_unset needs a std::optional member");
    f.omit_when_unset = true;
  } else if constexpr (std::is_same_v<O, OmitWhenFalse>) {
    static_assert(std::is_same_v<M, bool>, "omit_when_false needs a bool member");
    f.omit_when_false = true;
  } else if constexpr (std::is_same_v<O, OmitWhenEmpty>) {
    static_assert(is_vector<M>::value, "omit_when_empty needs a std::vector member");
    f.omit_when_empty = true;
  } else if constexpr (std::is_same_v<O, Usize>) {
    f.usize = true;
  } else if constexpr (std::is_same_v<O, Alias>) {
    (f.alias.empty() ? f.alias : f.alias2) = o.name;
  } else if constexpr (requires { o.fn; }) {
    f.check = static_cast<void (*)(const M&)>(o.fn);
  } else if constexpr (std::is_invocable_r_v<M, O>) {
    f.make_default = static_cast<M (*)()>(o);
  } else {
    static_assert(sizeof(O) == 0, "unknown field option");
  }
}

template <class C, class M, class... O>
constexpr Field<C, M> make_field(std::string_view key, M C::*m, Presence p, const O&... o) {
  Field<C, M> f{key, m, p};
  (apply_option(f, o), ...);
  return f;
}
}  // namespace detail

template <class C, class M, class... O>
constexpr Field<C, M> required(std::string_view key, M C::*m, const O&... o) {
  return detail::make_field(key, m, Presence::required, o...);
}
template <class C, class M, class... O>
constexpr Field<C, M> optional(std::string_view key, M C::*m, const O&... o) {
  static_assert(detail::is_optional<M>::value, "json::optional needs a std::optional member");
  return detail::make_field(key, m, Presence::optional, o...);
}
template <class C, class M, class... O>
constexpr Field<C, M> defaulted(std::string_view key, M C::*m, const O&... o) {
  return detail::make_field(key, m, Presence::defaulted, o...);
}

// ---------------------------------------------------------------------------
// Writing text

// Appends JSON text to a string. Compact: no whitespace at all. Pretty: one
// member or element per line, two spaces per level, ": " after keys, "[]" and
// "{}" for empty containers, no line feed at the end.
class Writer {
 public:
  explicit Writer(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Inside an object, every value follows key(); inside an array, values follow
  // one another.
  // key() and string() refuse text that is not valid UTF-8 (an Error naming
  // the member, "writing `work_dir`: ..."), so nothing unreadable is made.
  void key(std::string_view k);
  void null();
  void boolean(bool b);
  void string(std::string_view s);
  void number(double d);  // shortest round-trip digits, ".0" on whole numbers, null if not finite
  void number(std::int64_t i);
  void number(std::uint64_t u);

  // Any supported type: records as objects in declaration order.
  template <class T>
  void value(const T& v);
  // A record's members inside an object already begun, for a tag written first.
  template <class T>
  void fields(const T& record);
  // key() then value().
  template <class T>
  void member(std::string_view k, const T& v) {
    key(k);
    value(v);
  }

 private:
  void before_value();
  void newline();
  std::string& out_;
  bool pretty_;
  bool first_ = true;      // no member or element yet in the open container
  bool after_key_ = false;  // the next value belongs to the key just written
  int depth_ = 0;
  std::string key_;  // the last member name, for errors
};

// The float form: shortest digits that read back to the same double; plain
// decimal when the decimal exponent lies in -5..15 ("0.0001", "3.0",
// "1000000000000000.0"), scientific otherwise ("1e-7", "1.5e20", "1e16"); "null"
// for NaN and infinities.
void append_double(std::string& out, double d);
std::string format_double(double d);

// JSON text of a value; objects list keys in their map's (byte) order.
std::string dump(const nlohmann::json& v, bool pretty = false);

// ---------------------------------------------------------------------------
// Reading text and values (entry points; template bodies below)

template <class T>
T read(std::string_view text, ReadOptions options = {});
template <class T>
T from_value(const nlohmann::json& v, ReadOptions options = {});
// Any JSON text as a value (a member given twice keeps the later value).
// Syntax errors only, as ReadError with the position.
nlohmann::json parse(std::string_view text);

template <class T>
std::string write(const T& v);
template <class T>
std::string write_pretty(const T& v);
template <class T, class J = nlohmann::json>  // J: only so that json_fwd.hpp serves here
J to_value(const T& v);

// "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null",
// "sequence", "map": how reader messages describe a value found.
std::string describe(const nlohmann::json& v);
// json::Invalid("invalid type: <describe(v)>, expected <expected>"), for custom readers.
[[noreturn]] void invalid_type(const nlohmann::json& v, std::string_view expected);

template <class E>
std::string_view variant_name(E e);

// ===========================================================================
// Implementation

namespace detail {

enum class Token : std::uint8_t { null, boolean, number, string, array, object, end, other };

struct Number {
  enum class Kind : std::uint8_t { u64, i64, f64 };
  Kind kind = Kind::u64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  double as_double() const {
    return kind == Kind::f64 ? f : kind == Kind::u64 ? static_cast<double>(u) : static_cast<double>(i);
  }
};
std::string describe(const Number& n);  // "integer `5`", "floating point `1.5`"

// A failure on its way up to the entry point, which turns it into a ReadError.
struct Fault {
  std::string message;
  std::size_t offset;  // byte offset whose line and column are reported; npos: none
  ReadError::Category category;
  std::vector<std::string> path;  // innermost segment first: "key" or "[3]"
};
inline constexpr std::size_t kNoOffset = static_cast<std::size_t>(-1);

[[noreturn]] void raise(Fault&& f, std::string_view text, const ReadOptions& options);
[[noreturn]] void raise_from_value(Fault&& f, const ReadOptions& options);
std::string index_segment(std::size_t i);

// Reads JSON text. The consumers assume peek() gave their kind.
class TextIn {
 public:
  explicit TextIn(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  Token peek() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    if (p_ == end_) return Token::end;
    switch (*p_) {
      case '{': return Token::object;
      case '[': return Token::array;
      case '"': return Token::string;
      case 'n': return Token::null;
      case 't':
      case 'f': return Token::boolean;
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': return Token::number;
      default: return Token::other;
    }
  }
  void null();
  bool boolean();
  Number number();
  std::string_view string();  // decoded; valid until the next string or key
  void begin_object();
  bool key(std::string_view& k);  // false once '}' is consumed
  void colon();
  void begin_array();
  bool element();  // false once ']' is consumed
  // After the `given` elements of a fixed-size form: the list must end here.
  // A longer list, well formed to its end, is "invalid length K, expected
  // fewer elements in array" (a data error) after its closing bracket.
  void end_array(std::size_t given);
  void skip();
  void value(nlohmann::json& out);
  void finish();  // only whitespace may follow
  [[noreturn]] void invalid_type(std::string_view expected);
  [[noreturn]] void fail(std::string message);  // a data error after what was read
  [[noreturn]] void fail_at_end(Fault&& f);     // an outside failure, placed after what was read

 private:
  [[noreturn]] void syntax(std::string message, bool at_peek, ReadError::Category c = ReadError::Category::syntax);
  void string_slow(bool bad_utf8);
  void ident(const char* rest);
  // Moves past a number, checking only its grammar.
  struct Scanned {
    std::uint64_t magnitude = 0;  // of the integer digits, unless they overflow
    bool overflow = false;
    bool is_float = false;  // a fraction or an exponent follows the digits
  };
  Scanned scan_number();
  void enter();
  void leave() { ++remaining_depth_; first_ = false; }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string scratch_;
  std::string_view last_;
  int remaining_depth_ = 128;
  bool first_ = false;
};

// Reads an already parsed value: the same messages, no positions, and no
// duplicate members (the value kept the last).
class ValueIn {
 public:
  explicit ValueIn(const nlohmann::json& root);
  ~ValueIn();
  ValueIn(const ValueIn&) = delete;
  ValueIn& operator=(const ValueIn&) = delete;

  Token peek();
  void null() {}
  bool boolean();
  Number number();
  std::string_view string();
  void begin_object();
  bool key(std::string_view& k);
  void colon() {}
  void begin_array();
  bool element();
  void end_array(std::size_t given);
  void skip() {}
  void value(nlohmann::json& out);
  void finish() {}
  const nlohmann::json& current() const;
  [[noreturn]] void invalid_type(std::string_view expected);
  [[noreturn]] void fail(std::string message);
  [[noreturn]] void fail_at_end(Fault&& f);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Value building, out of line so that this header needs only json_fwd.hpp.
void set_null(nlohmann::json& j);
void set_bool(nlohmann::json& j, bool b);
void set_double(nlohmann::json& j, double d);  // null when not finite
void set_int(nlohmann::json& j, std::int64_t i);
void set_uint(nlohmann::json& j, std::uint64_t u);
void set_string(nlohmann::json& j, std::string_view s);
void set_copy(nlohmann::json& j, const nlohmann::json& v);
void set_object(nlohmann::json& j);
void set_array(nlohmann::json& j);
nlohmann::json& add_member(nlohmann::json& object, std::string_view key);
nlohmann::json& add_element(nlohmann::json& array);
void write_value(Writer& w, const nlohmann::json& v);

std::string unknown_names_message(std::string_view what, std::string_view got, const std::string_view* names,
                                  std::size_t count);
std::string struct_name(std::string_view name);
std::string struct_length_name(std::string_view name, std::size_t n);

template <class T>
concept RecordShape = requires {
  Shape<T>::name;
  Shape<T>::fields;
};
template <class T>
concept EnumShape = std::is_enum_v<T> && requires { Shape<T>::variants; };
template <class T>
concept ValueShape = requires(const nlohmann::json& j, const T& t) {
  { Shape<T>::from_value(j) } -> std::same_as<T>;
  Shape<T>::to_value(t);
};

template <class T>
struct is_tuple_like : std::false_type {};
template <class A, class B>
struct is_tuple_like<std::pair<A, B>> : std::true_type {};
template <class... A>
struct is_tuple_like<std::tuple<A...>> : std::true_type {};

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                  !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> &&
                  !std::is_same_v<T, wchar_t>;

template <Integer I>
constexpr std::string_view integer_word() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

// Runs f; json::Invalid and nested ReadErrors become failures at the reader's place.
template <class In, class F>
void guarded(In& in, F&& f);

template <class In, Integer I>
void read_integer(In& in, I& out, std::string_view word) {
  if (in.peek() != Token::number) in.invalid_type(word);
  const Number n = in.number();
  switch (n.kind) {
    case Number::Kind::u64:
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        in.fail("invalid value: " + describe(n) + ", expected " + std::string(word));
      out = static_cast<I>(n.u);
      return;
    case Number::Kind::i64:
      if constexpr (std::is_unsigned_v<I>) {
        in.fail("invalid value: " + describe(n) + ", expected " + std::string(word));
      } else {
        if (n.i < static_cast<std::int64_t>(std::numeric_limits<I>::min()))
          in.fail("invalid value: " + describe(n) + ", expected " + std::string(word));
        out = static_cast<I>(n.i);
      }
      return;
    case Number::Kind::f64:
      in.fail("invalid type: " + describe(n) + ", expected " + std::string(word));
  }
}

template <class T>
struct Codec;

template <class In, class T>
void read_any(In& in, T& out) {
  Codec<T>::read(in, out);
}

template <class T>
void write_any(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

template <class T>
void build_any(nlohmann::json& j, const T& v) {
  Codec<T>::build(j, v);
}

template <>
struct Codec<bool> {
  template <class In>
  static void read(In& in, bool& out) {
    if (in.peek() != Token::boolean) in.invalid_type("a boolean");
    out = in.boolean();
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
  static void build(nlohmann::json& j, bool v) { set_bool(j, v); }
};

template <Integer I>
struct Codec<I> {
  template <class In>
  static void read(In& in, I& out) {
    read_integer(in, out, integer_word<I>());
  }
  static void write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) w.number(static_cast<std::int64_t>(v));
    else w.number(static_cast<std::uint64_t>(v));
  }
  static void build(nlohmann::json& j, I v) {
    if constexpr (std::is_signed_v<I>) set_int(j, v);
    else set_uint(j, v);
  }
};

template <>
struct Codec<double> {
  template <class In>
  static void read(In& in, double& out) {
    if (in.peek() != Token::number) in.invalid_type("f64");
    out = in.number().as_double();
  }
  static void write(Writer& w, double v) { w.number(v); }
  static void build(nlohmann::json& j, double v) { set_double(j, v); }
};

template <>
struct Codec<float> {
  template <class In>
  static void read(In& in, float& out) {
    if (in.peek() != Token::number) in.invalid_type("f32");
    out = static_cast<float>(in.number().as_double());
  }
  static void write(Writer& w, float v) { w.number(static_cast<double>(v)); }
  static void build(nlohmann::json& j, float v) { set_double(j, static_cast<double>(v)); }
};

template <>
struct Codec<std::string> {
  template <class In>
  static void read(In& in, std::string& out) {
    if (in.peek() != Token::string) in.invalid_type("a string");
    out.assign(in.string());
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static void build(nlohmann::json& j, const std::string& v) { set_string(j, v); }
};

template <>
struct Codec<nlohmann::json> {
  template <class In>
  static void read(In& in, nlohmann::json& out) {
    in.value(out);
  }
  static void write(Writer& w, const nlohmann::json& v) { write_value(w, v); }
  static void build(nlohmann::json& j, const nlohmann::json& v) { set_copy(j, v); }
};

template <class T>
struct Codec<std::optional<T>> {
  template <class In>
  static void read(In& in, std::optional<T>& out) {
    if (in.peek() == Token::null) {
      in.null();
      out.reset();
      return;
    }
    if (!out) out.emplace();
    read_any(in, *out);
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) write_any(w, *v);
    else w.null();
  }
  static void build(nlohmann::json& j, const std::optional<T>& v) {
    if (v) build_any(j, *v);
    else set_null(j);
  }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
  template <class In>
  static void read(In& in, std::vector<T, A>& out) {
    if (in.peek() != Token::array) in.invalid_type("a sequence");
    in.begin_array();
    out.clear();
    for (std::size_t i = 0; in.element(); ++i) {
      try {
        if constexpr (std::is_same_v<T, bool>) {
          bool b = false;
          read_any(in, b);
          out.push_back(b);
        } else {
          out.emplace_back();
          read_any(in, out.back());
        }
      } catch (Fault& f) {
        f.path.push_back(index_segment(i));
        throw;
      }
    }
  }
  static void write(Writer& w, const std::vector<T, A>& v) {
    w.begin_array();
    for (const auto& e : v) write_any(w, e);
    w.end_array();
  }
  static void build(nlohmann::json& j, const std::vector<T, A>& v) {
    set_array(j);
    for (const auto& e : v) build_any(add_element(j), e);
  }
};

template <class T, class Cmp, class A>
struct Codec<std::map<std::string, T, Cmp, A>> {
  using Map = std::map<std::string, T, Cmp, A>;
  template <class In>
  static void read(In& in, Map& out) {
    if (in.peek() != Token::object) in.invalid_type("a map");
    in.begin_object();
    out.clear();
    std::string_view k;
    while (in.key(k)) {
      std::string key(k);
      in.colon();
      T v{};
      try {
        read_any(in, v);
      } catch (Fault& f) {
        f.path.push_back(key);
        throw;
      }
      out.insert_or_assign(std::move(key), std::move(v));
    }
  }
  static void write(Writer& w, const Map& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      write_any(w, e);
    }
    w.end_object();
  }
  static void build(nlohmann::json& j, const Map& v) {
    set_object(j);
    for (const auto& [k, e] : v) build_any(add_member(j, k), e);
  }
};

template <class T>
  requires is_tuple_like<T>::value
struct Codec<T> {
  static constexpr std::size_t N = std::tuple_size_v<T>;
  template <class In>
  static void read(In& in, T& out) {
    const auto word = [] { return "a tuple of size " + std::to_string(N); };
    if (in.peek() != Token::array) in.invalid_type(word());
    in.begin_array();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            if (!in.element()) in.fail("invalid length " + std::to_string(I) + ", expected " + word());
            try {
              read_any(in, std::get<I>(out));
            } catch (Fault& f) {
              f.path.push_back(index_segment(I));
              throw;
            }
          }(),
          ...);
    }(std::make_index_sequence<N>{});
    in.end_array(N);
  }
  static void write(Writer& w, const T& v) {
    w.begin_array();
    std::apply([&](const auto&... e) { (write_any(w, e), ...); }, v);
    w.end_array();
  }
  static void build(nlohmann::json& j, const T& v) {
    set_array(j);
    std::apply([&](const auto&... e) { (build_any(add_element(j), e), ...); }, v);
  }
};

template <EnumShape E>
struct Codec<E> {
  static constexpr auto& names = Shape<E>::variants;
  template <class In>
  static void read(In& in, E& out) {
    if (in.peek() != Token::string) in.invalid_type("variant identifier");
    const std::string_view s = in.string();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == s) {
        out = static_cast<E>(i);
        return;
      }
    }
    in.fail(unknown_names_message("variant", s, names.data(), names.size()));
  }
  static void write(Writer& w, E v) { w.string(names[static_cast<std::size_t>(v)]); }
  static void build(nlohmann::json& j, E v) { set_string(j, names[static_cast<std::size_t>(v)]); }
};

template <ValueShape T>
struct Codec<T> {
  template <class In>
  static void read(In& in, T& out);
  static void write(Writer& w, const T& v) {
    if constexpr (requires { Shape<T>::write(w, v); }) Shape<T>::write(w, v);
    else write_value(w, Shape<T>::to_value(v));
  }
  static void build(nlohmann::json& j, const T& v) { j = Shape<T>::to_value(v); }
};

// --- records

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Shape<T>::fields)>>;
}
template <class T>
constexpr bool denies_unknown() {
  if constexpr (requires { Shape<T>::deny_unknown; }) return Shape<T>::deny_unknown;
  else return false;
}
template <class T>
constexpr bool all_default() {
  if constexpr (requires { Shape<T>::all_default; }) return Shape<T>::all_default;
  else return false;
}
template <class T>
constexpr bool object_only() {
  if constexpr (requires { Shape<T>::object_only; }) return Shape<T>::object_only;
  else return false;
}

template <class T>
struct KeyNames {
  static constexpr auto value = [] {
    std::array<std::string_view, field_count<T>()> names{};
    std::apply(
        [&](const auto&... f) {
          std::size_t i = 0;
          ((names[i++] = f.key), ...);
        },
        Shape<T>::fields);
    return names;
  }();
};

template <class In, class F>
void read_member(In& in, typename F::Member& m, const F& field) {
  using M = typename F::Member;
  if constexpr (Integer<M>) {
    if (field.usize) return read_integer(in, m, "usize");
  } else if constexpr (is_optional<M>::value) {
    if constexpr (Integer<typename M::value_type>) {
      if (field.usize) {
        if (in.peek() == Token::null) {
          in.null();
          m.reset();
        } else {
          m.emplace();
          read_integer(in, *m, "usize");
        }
        return;
      }
    }
  }
  read_any(in, m);
  if (field.check) guarded(in, [&] { field.check(m); });
}

template <class T>
struct RecordCodec {
  using S = Shape<T>;
  static constexpr std::size_t N = field_count<T>();
  static_assert(N <= 64, "a record of more than 64 fields");

  template <class In>
  static void read(In& in, T& out) {
    // A nested record starts from its own defaults, not from whatever the
    // enclosing record's initializer put in the member (Processing starts
    // with the built-in policy, whose absent keys must not leak into a
    // policy that is given).
    out = T{};
    const Token t = in.peek();
    if (t == Token::object) read_object(in, out);
    else if (t == Token::array && !object_only<T>()) read_array(in, out);
    else in.invalid_type(struct_name(S::name));
    if constexpr (requires { S::validate(out); }) guarded(in, [&] { S::validate(out); });
  }

  template <class In>
  static void read_object(In& in, T& out) {
    in.begin_object();
    std::uint64_t seen = 0;
    std::string_view k;
    while (in.key(k)) {
      const bool matched = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return (match_member<I>(in, out, k, seen) || ...);
      }(std::make_index_sequence<N>{});
      if (!matched) {
        if constexpr (denies_unknown<T>()) {
          in.fail(unknown_names_message("field", k, KeyNames<T>::value.data(), N));
        }
        in.colon();
        in.skip();
      }
    }
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (finish_member<I>(in, out, (seen >> I) & 1), ...);
    }(std::make_index_sequence<N>{});
  }

  template <std::size_t I, class In>
  static bool match_member(In& in, T& out, std::string_view k, std::uint64_t& seen) {
    const auto& f = std::get<I>(S::fields);
    if (k != f.key && (f.alias.empty() || k != f.alias) && (f.alias2.empty() || k != f.alias2)) return false;
    if (seen & (std::uint64_t{1} << I)) in.fail("duplicate field `" + std::string(f.key) + "`");
    seen |= std::uint64_t{1} << I;
    in.colon();
    try {
      read_member(in, out.*(f.member), f);
    } catch (Fault& fault) {
      fault.path.push_back(std::string(f.key));
      throw;
    }
    return true;
  }

  template <std::size_t I, class In>
  static void finish_member(In& in, T& out, bool given) {
    if (given) return;
    const auto& f = std::get<I>(S::fields);
    if (f.presence == Presence::required && !all_default<T>()) {
      in.fail("missing field `" + std::string(f.key) + "`");
    }
    fill_default<I>(out);
  }

  // An absent field takes its declared default, if it has one; otherwise it
  // keeps what the member initializer gave it.
  template <std::size_t I>
  static void fill_default(T& out) {
    constexpr const auto& f = std::get<I>(S::fields);
    if constexpr (f.make_default != nullptr) out.*(f.member) = f.make_default();
  }

  template <class In>
  static void read_array(In& in, T& out) {
    in.begin_array();
    // Past the array's end: how many elements it gave.
    std::optional<std::size_t> given;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (read_position<I>(in, out, given), ...);
    }(std::make_index_sequence<N>{});
    if (!given) in.end_array(N);
  }

  template <std::size_t I, class In>
  static void read_position(In& in, T& out, std::optional<std::size_t>& given) {
    const auto& f = std::get<I>(S::fields);
    if (!given && !in.element()) given = I;
    if (given) {
      if (f.presence != Presence::defaulted && !all_default<T>()) {
        in.fail("invalid length " + std::to_string(*given) + ", expected " + struct_length_name(S::name, N));
      }
      fill_default<I>(out);
      return;
    }
    try {
      read_member(in, out.*(f.member), f);
    } catch (Fault& fault) {
      fault.path.push_back(index_segment(I));
      throw;
    }
  }

  // Whether a field's options leave this value out of what is written.
  template <class F>
  static bool omitted(const F& f, const typename F::Member& m) {
    if constexpr (is_optional<typename F::Member>::value) return f.omit_when_unset && !m;
    else if constexpr (std::is_same_v<typename F::Member, bool>) return f.omit_when_false && !m;
    else if constexpr (is_vector<typename F::Member>::value) return f.omit_when_empty && m.empty();
    else return false;
  }

  static void write_fields(Writer& w, const T& v) {
    std::apply(
        [&](const auto&... f) {
          ([&] {
            if (!omitted(f, v.*(f.member))) w.member(f.key, v.*(f.member));
          }(), ...);
        },
        S::fields);
  }
  static void write(Writer& w, const T& v) {
    w.begin_object();
    write_fields(w, v);
    w.end_object();
  }
  static void build(nlohmann::json& j, const T& v) {
    set_object(j);
    std::apply(
        [&](const auto&... f) {
          ([&] {
            if (!omitted(f, v.*(f.member))) build_any(add_member(j, f.key), v.*(f.member));
          }(), ...);
        },
        S::fields);
  }
};

template <RecordShape T>
struct Codec<T> : RecordCodec<T> {};

template <class In, class F>
void guarded(In& in, F&& f) {
  try {
    f();
  } catch (const Invalid& e) {
    in.fail(e.what());
  } catch (const ReadError& e) {
    Fault fault{e.message(), kNoOffset, e.category(), {}};
    if (!e.path().empty()) fault.path.push_back(e.path());
    in.fail_at_end(std::move(fault));
  }
}

template <ValueShape T>
template <class In>
void Codec<T>::read(In& in, T& out) {
  if constexpr (std::is_same_v<In, ValueIn>) {
    guarded(in, [&] { out = Shape<T>::from_value(in.current()); });
  } else {
    nlohmann::json v;
    in.value(v);
    guarded(in, [&] { out = Shape<T>::from_value(v); });
  }
}

}  // namespace detail

template <class T>
void Writer::value(const T& v) {
  detail::write_any(*this, v);
}

template <class T>
void Writer::fields(const T& record) {
  detail::RecordCodec<T>::write_fields(*this, record);
}

template <class T>
T read(std::string_view text, ReadOptions options) {
  T out{};
  detail::TextIn in(text);
  try {
    detail::read_any(in, out);
    in.finish();
  } catch (detail::Fault& f) {
    detail::raise(std::move(f), text, options);
  }
  return out;
}

template <class T>
T from_value(const nlohmann::json& v, ReadOptions options) {
  T out{};
  detail::ValueIn in(v);
  try {
    detail::read_any(in, out);
  } catch (detail::Fault& f) {
    detail::raise_from_value(std::move(f), options);
  }
  return out;
}

template <class T>
std::string write(const T& v) {
  std::string out;
  Writer w(out);
  w.value(v);
  return out;
}

template <class T>
std::string write_pretty(const T& v) {
  std::string out;
  Writer w(out, true);
  w.value(v);
  return out;
}

template <class T, class J>
J to_value(const T& v) {
  J out;
  detail::build_any(out, v);
  return out;
}

template <class E>
std::string_view variant_name(E e) {
  return Shape<E>::variants[static_cast<std::size_t>(e)];
}

}  // namespace quillfen::json
