/*
 * Checks a JSON layer built on nlohmann::json: strict parsing with exact error positions, reading
 * records described by Shape specialisations, and writing them back. Small record types come
 * first, then a Shape for each that lists its fields or maps it by hand, then the tests. Failing
 * input is compared by its full message, so wording, line and column are all pinned. The same
 * records are read both from text, where errors carry a position, and from parsed values, where
 * they do not. Two tests use generated input with fixed seeds, so a failure repeats on the next
 * run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <nlohmann/json.hpp>

#include "support/read_error.h"
#include "platform/json.h"

using Value = nlohmann::json;

namespace {

// Test records covering every field kind and option.
struct Inner {
  bool enabled = false;
  std::size_t max_per_show = 0;
  std::uint32_t window_days = 30;
  bool operator==(const Inner&) const = default;
};

// The member initialisers matter here: count, size and ratio fall back to them when the input
// leaves those fields out. The tags field is the exception, because its Shape supplies a default
// of its own.
struct Probe {
  std::string id;
  std::optional<std::string> note;
  std::int64_t count = 7;
  std::vector<std::string> tags;
  std::optional<Inner> inner;
  std::size_t size = 0;
  float ratio = 0.25f;
};

// Both initial values are visible results: reading {} or [] as this type leaves them as they
// stand, so changing 30 breaks the defaults test.
struct Loose {
  bool on = true;
  std::uint32_t days = 30;
};

struct Checked {
  std::string id;
};

struct Range {
  double lo = 0, hi = 0;
};

struct Raw {
  Value params;
  std::optional<Value> extra;
};

struct NumBody {
  std::uint32_t n = 0;
};

// A message tagged by "kind", read through a value of its own.
struct Pick {
  std::string kind;
  std::uint32_t n = 0;
};

}  // namespace

namespace quillfen::json {

// An explicit specialisation must be declared in a namespace enclosing the primary template and
// before any use that would instantiate it. That is why these stand here, ahead of the tests, and
// not in the unnamed namespace beside the records.
template <>
struct Shape<Inner> {
  static constexpr std::string_view name = "Backfill";
  // Members that match no field are refused for this record, with a message that lists the
  // accepted names. Probe leaves this out, so its unknown members are skipped instead.
  static constexpr bool deny_unknown = true;
  // The order of the tuple is the order of the array form, of the written members and of the names
  // in the unknown-field message. Reordering it changes all three.
  static constexpr auto fields = std::tuple{
      required("enabled", &Inner::enabled),
      required("maxPerShow", &Inner::max_per_show, usize),
      defaulted("windowDays", &Inner::window_days),
  };
};

template <>
struct Shape<Probe> {
  // The name appears in messages such as "expected struct Probe", so it is part of the tested
  // text.
  static constexpr std::string_view name = "Probe";
  // Seven entries give the "with 7 elements" of the length errors. The tags default is a function
  // returning {"x"}, deliberately different from the member's empty initialiser, so a test can
  // tell an absent list from an explicit []. An unset note is left out on writing, while an unset
  // inner, lacking that option, is written as null.
  static constexpr auto fields = std::tuple{
      required("id", &Probe::id, alias("ident")),
      optional("note", &Probe::note, omit_when_unset),
      defaulted("count", &Probe::count),
      defaulted("tags", &Probe::tags, [] { return std::vector<std::string>{"x"}; }),
      optional("inner", &Probe::inner),
      defaulted("size", &Probe::size, usize),
      defaulted("ratio", &Probe::ratio),
  };
};

template <>
struct Shape<Loose> {
  static constexpr std::string_view name = "Loose";
  // Makes fields declared as required optional in practice: a missing one keeps the struct's
  // initial value, in the object form as well as in a shorter array.
  static constexpr bool all_default = true;
  static constexpr auto fields = std::tuple{required("on", &Loose::on), required("days", &Loose::days)};
};

template <>
struct Shape<Checked> {
  static constexpr std::string_view name = "Checked";
  // The check sees the value after it has been read as a string, so a wrong type is reported as
  // such before emptiness is looked at. Invalid carries only the message; when reading text, the
  // position is added to it.
  static constexpr auto fields = std::tuple{required("id", &Checked::id, check([](const std::string& s) {
                                                       if (s.empty()) throw Invalid("id must not be empty");
                                                     }))};
};

template <>
struct Shape<Range> {
  static constexpr std::string_view name = "Range";
  static constexpr auto fields = std::tuple{required("lo", &Range::lo), required("hi", &Range::hi)};
  // Compares two fields, so it can only run once both are filled. The failure is therefore placed
  // at the end of the record: column 15, the closing brace, for {"lo":2,"hi":1}. Equal bounds
  // pass.
  static void validate(const Range& r) {
    if (r.lo > r.hi) throw Invalid("lo above hi");
  }
};

template <>
struct Shape<Raw> {
  static constexpr std::string_view name = "Raw";
  // A field of type Value takes any JSON unchanged, but must still be well-formed.
  static constexpr auto fields = std::tuple{required("params", &Raw::params), optional("extra", &Raw::extra)};
};

template <>
struct Shape<NumBody> {
  static constexpr std::string_view name = "NumBody";
  static constexpr auto fields = std::tuple{required("n", &NumBody::n)};
};

// Supplies its own conversions instead of a field list, because the tag decides how the rest is
// read. The two output paths, to_value and write, must produce the same members; a test compares
// both results.
template <>
struct Shape<Pick> {
  static Pick from_value(const nlohmann::json& v) {
    // Has to come before the lookup: find on a value that is not an object yields end(), so a
    // plain 7 would be blamed on a missing kind instead of on its type.
    if (!v.is_object()) invalid_type(v, "a tagged message");
    const auto kind = v.find("kind");
    // The end() test must stay on the left, since the iterator may not be dereferenced otherwise.
    // A kind that is present but not a string gets the same message as an absent one.
    if (kind == v.end() || !kind->is_string()) throw Invalid("missing field `kind`");
    if (*kind != "num") throw Invalid("unknown kind");
    // Passes the whole object on, tag included. That works because NumBody does not deny unknown
    // members, so kind is skipped there. Errors from the body, such as n being -1, pass through
    // with their own message and path.
    return Pick{"num", json::from_value<NumBody>(v).n};
  }
  static nlohmann::json to_value(const Pick& p) { return {{"kind", p.kind}, {"n", p.n}}; }
  // The body's fields go straight into the object already open, so the tag and n end up side by
  // side rather than nested. The tag is written first to keep it in front.
  static void write(Writer& w, const Pick& p) {
    w.begin_object();
    w.member("kind", p.kind);
    w.fields(NumBody{p.n});
    w.end_object();
  }
};

}  // namespace quillfen::json

namespace {

using quillfen::test::read_error;
using quillfen::test::value_error;

// Returns a marker text when nothing is thrown, so an input wrongly accepted shows up as a
// readable mismatch. Exceptions of another type are not caught and fail the test.
std::string parse_error(std::string_view text) {
  try {
    quillfen::json::parse(text);
  } catch (const quillfen::json::ReadError& e) {
    return e.what();
  }
  return "<parsed>";
}

}  // namespace

TEST(JsonParse, SyntaxErrorsCarryTheirPosition) {
  // One bracket past the accepted depth. The error is raised at the 128th bracket itself, before
  // the end of input could be noticed; 127 levels are shown to parse in a later test.
  const std::string deep(128, '[');
  const struct {
    std::string text, error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"1e400", "number out of range at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "invalid number at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"[\n  1,\n  x\n]", "expected value at line 3 column 3"},
      {deep, "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonParse, CategoriesTellSyntaxFromEndOfInput) {
  const auto category = [](std::string_view text) {
    try {
      quillfen::json::parse(text);
    } catch (const quillfen::json::ReadError& e) {
      return e.category();
    }
    // Stands for "no error": the inputs here that do fail are expected to give eof or syntax, so
    // data cannot be mistaken for either.
    return quillfen::json::ReadError::Category::data;
  };
  using C = quillfen::json::ReadError::Category;
  EXPECT_EQ(category("[1,"), C::eof);
  EXPECT_EQ(category("[1] 2"), C::syntax);
  // A literal cut off by the end of the text counts as end of input, whereas [tru] in the table
  // above, where another character follows, is a wrong literal.
  EXPECT_EQ(category("nul"), C::eof);
  EXPECT_EQ(category("{\"a\":1,\"a\":2}"), C::data);  // no error at all: the later member wins
}

TEST(JsonParse, ValuesKeepTheLaterOfTwoMembersAndTheirNumberKinds) {
  // Numbers sit on the edges of the integer types: 18446744073709551615 is the largest unsigned
  // 64-bit value and stays an integer, while one more turns into a float. The integer form -0
  // becomes a float too, since no integer can hold its sign. The escaped surrogate pair must join
  // into one four-byte UTF-8 character.
  const Value v = quillfen::json::parse(
      " {\"a\":1,\"a\":2,\"u\":18446744073709551615,\"i\":-9223372036854775808,\"big\":18446744073709551616,"
      "\"f\":1.5,\"z\":-0,\"s\":\"\\u00e9\\ud83d\\ude00\\n\",\"n\":null,\"l\":[true,false,{}]} ");
  // The value is const, and nlohmann's const operator[] requires the key to exist, so each name
  // used below must be present in the text.
  EXPECT_EQ(v["a"], 2);
  EXPECT_TRUE(v["u"].is_number_unsigned());
  EXPECT_EQ(v["u"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(v["i"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(v["big"].is_number_float());
  EXPECT_TRUE(v["z"].is_number_float());
  EXPECT_TRUE(std::signbit(v["z"].get<double>()));
  EXPECT_EQ(v["s"], "\xc3\xa9\xf0\x9f\x98\x80\n");
  EXPECT_EQ(quillfen::json::dump(v["l"]), "[true,false,{}]");
  const std::string ok127 = std::string(127, '[') + std::string(127, ']');
  EXPECT_NO_THROW(quillfen::json::parse(ok127));
}

TEST(JsonRecord, ObjectAndArrayFormsWithTheirErrors) {
  // The column shows when each fault is noticed. A missing field is known only at the closing
  // brace, a duplicate at the end of the second key before its value is read, and a wrong scalar
  // at that value's end. A map where a list belongs is reported before its brace is consumed,
  // hence column 17. An alias and the main name count as one field. Skipped members are still
  // checked for syntax, so nul inside one is refused.
  const struct {
    std::string text, error;
  } cases[] = {
      {"{}", "missing field `id` at line 1 column 2"},
      {"{\"id\":\"a\",\"id\":\"b\"}", "duplicate field `id` at line 1 column 14"},
      {"{\"ident\":\"a\",\"id\":\"b\"}", "duplicate field `id` at line 1 column 17"},
      {"{\"id\":5}", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {"\"x\\\"y\"", "invalid type: string \"x\\\"y\", expected struct Probe at line 1 column 6"},
      {"null", "invalid type: null, expected struct Probe at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct Probe at line 1 column 4"},
      {"-2.50", "invalid type: floating point `-2.5`, expected struct Probe at line 1 column 5"},
      {"[]", "invalid length 0, expected struct Probe with 7 elements at line 1 column 2"},
      {"[\"a\"]", "invalid length 1, expected struct Probe with 7 elements at line 1 column 5"},
      // defaulted positions may be left out, an optional one may not
      {"[\"a\",null]", "invalid length 2, expected struct Probe with 7 elements at line 1 column 10"},
      {"[\"a\",null,1,[],null,2,0.5,9]", "invalid length 8, expected fewer elements in array at line 1 column 28"},
      {"{\"id\":\"a\",\"count\":-3,\"size\":-1}", "invalid value: integer `-1`, expected usize at line 1 column 30"},
      {"{\"id\":\"a\",\"count\":1.5}", "invalid type: floating point `1.5`, expected i64 at line 1 column 21"},
      {"{\"id\":\"a\",\"count\":9223372036854775808}",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 37"},
      {"{\"id\":\"a\",\"count\":null}", "invalid type: null, expected i64 at line 1 column 22"},
      {"{\"id\":\"a\",\"tags\":{}}", "invalid type: map, expected a sequence at line 1 column 17"},
      {"{\"id\":\"a\",\"inner\":{\"enabled\":true}}", "missing field `maxPerShow` at line 1 column 34"},
      {"{\"id\":\"a\",\"inner\":{\"enabled\":true,\"maxPerShow\":1,\"x\":1}}",
       "unknown field `x`, expected one of `enabled`, `maxPerShow`, `windowDays` at line 1 column 52"},
      {"{\"id\":\"a\"} x", "trailing characters at line 1 column 12"},
      {"{\"id\":\"a\",\"skip\":[1,{\"x\":nul}]}", "expected ident at line 1 column 29"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Probe>(c.text), c.error) << c.text;
}

namespace {

using Outcome = std::pair<std::string, quillfen::json::ReadError::Category>;

// The message and category of reading `text` as T.
template <class T>
Outcome outcome(std::string_view text) {
  // The value read is dropped; only the failure matters. On success the text "ok" marks the
  // result, because the category returned with it is also one a real failure can have.
  try {
    quillfen::json::read<T>(text);
  } catch (const quillfen::json::ReadError& e) {
    return {e.what(), e.category()};
  }
  return {"ok", quillfen::json::ReadError::Category::data};
}

}  // namespace

// A list longer than its record or tuple is well-formed JSON of the wrong
// shape (the local API answers it 422), unless the list itself is broken
// past the last position the type reads (400).
TEST(JsonRecord, ALongerListIsTheWrongShapeUnlessItsTailIsBroken) {
  using C = quillfen::json::ReadError::Category;
  using Mark = std::pair<std::uint32_t, std::uint64_t>;
  const std::string longer = "expected fewer elements in array";
  // Extra elements are skipped one by one and counted up to the closing bracket, so four entries
  // give "invalid length 4" at column 24. Any syntax fault on the way takes precedence over the
  // length. The text differs by place: right after the last wanted element a stray 3 is "trailing
  // characters", while between extra elements it is "expected , or ]".
  const struct {
    std::string text;
    Outcome want;
  } marks[] = {
      {"[1,2,{\"x\":[3,[4]]},null]", {"invalid length 4, " + longer + " at line 1 column 24", C::data}},
      // The wrong shape is met before the text after it.
      {"[1,2,3] {}", {"invalid length 3, " + longer + " at line 1 column 7", C::data}},
      {"[1,2,3", {"EOF while parsing a list at line 1 column 6", C::eof}},
      {"[1,2,", {"EOF while parsing a value at line 1 column 5", C::eof}},
      {"[1,2,]", {"trailing comma at line 1 column 6", C::syntax}},
      {"[1,2 3]", {"trailing characters at line 1 column 6", C::syntax}},
      {"[1,2,3 4]", {"expected `,` or `]` at line 1 column 8", C::syntax}},
      {"[1,2,{\"x\":}]", {"expected value at line 1 column 11", C::syntax}},
      {"[1,2] [3]", {"trailing characters at line 1 column 7", C::syntax}},
  };
  for (const auto& c : marks) EXPECT_EQ(outcome<Mark>(c.text), c.want) << c.text;

  EXPECT_EQ(outcome<Probe>("[\"a\",null,1,[],null,2,0.5,9,{\"deep\":[]}]"),
            Outcome("invalid length 9, " + longer + " at line 1 column 40", C::data));
  // A record whose every field has a default takes a shorter list, not a longer one.
  EXPECT_EQ(outcome<Loose>("[true,3,4]"), Outcome("invalid length 3, " + longer + " at line 1 column 10", C::data));
  // The same message, without position, from a parsed value.
  EXPECT_EQ(value_error<Mark>("[1,2,3]"), "invalid length 3, " + longer);
  EXPECT_EQ(value_error<Loose>("[true,3,4]"), "invalid length 3, " + longer);
}

TEST(JsonRecord, DefaultsOptionalsAliasesAndSkippedMembers) {
  // An unknown member with nested content is passed over whole, the alias fills id, and an
  // explicit null leaves an optional unset. Absent tags take the {"x"} default from the Shape.
  auto p = quillfen::json::read<Probe>(
      "{\"skip\":{\"deep\":[1,{\"x\":null},\"\\u0041\"]},\"ident\":\"a\",\"note\":null,\"inner\":null}");
  EXPECT_EQ(p.id, "a");
  EXPECT_FALSE(p.note);
  EXPECT_EQ(p.count, 7);
  EXPECT_EQ(p.tags, std::vector<std::string>{"x"});
  EXPECT_FALSE(p.inner);
  EXPECT_EQ(p.size, 0u);

  // Five elements is the shortest array form for this record: inner, in fifth place, is optional
  // but has no default, while size and ratio after it do. The explicit [] must stay empty and not
  // be replaced by the tags default.
  p = quillfen::json::read<Probe>("[\"a\",\"n\",1,[],{\"enabled\":true,\"maxPerShow\":3}]");
  EXPECT_EQ(p.note, "n");
  EXPECT_EQ(p.count, 1);
  EXPECT_TRUE(p.tags.empty());
  EXPECT_EQ(p.inner, (Inner{true, 3, 30}));
  EXPECT_EQ(p.ratio, 0.25f);

  const Loose l = quillfen::json::read<Loose>("[false]");
  EXPECT_FALSE(l.on);
  EXPECT_EQ(l.days, 30u);
  EXPECT_EQ(quillfen::json::read<Loose>("{}").days, 30u);
  EXPECT_EQ(quillfen::json::read<Loose>("[]").days, 30u);
}

TEST(JsonRecord, ValuesGiveTheSameMessagesWithoutPosition) {
  // These texts are parsed first and then converted, so the messages match those of the direct
  // reader with the position left off.
  const struct {
    std::string text, error;
  } cases[] = {
      {"{}", "missing field `id`"},
      {"{\"id\":5}", "invalid type: integer `5`, expected a string"},
      {"\"x\"", "invalid type: string \"x\", expected struct Probe"},
      {"[\"a\"]", "invalid length 1, expected struct Probe with 7 elements"},
      {"[\"a\",null,1,[],null,2,0.5,9]", "invalid length 8, expected fewer elements in array"},
      {"{\"id\":\"a\",\"size\":-1}", "invalid value: integer `-1`, expected usize"},
      {"{\"id\":\"a\",\"inner\":{\"enabled\":true,\"maxPerShow\":1,\"y\":0}}",
       "unknown field `y`, expected one of `enabled`, `maxPerShow`, `windowDays`"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<Probe>(c.text), c.error) << c.text;
  // nlohmann turns a braced list of pairs that each start with a string into an object, and {"b"}
  // into a one-element array. The integer 1 is accepted for a float field.
  const auto p = quillfen::json::from_value<Probe>(Value{{"ident", "a"}, {"tags", {"b"}}, {"ratio", 1}});
  EXPECT_EQ(p.id, "a");
  EXPECT_EQ(p.tags, std::vector<std::string>{"b"});
  EXPECT_EQ(p.ratio, 1.0f);
}

TEST(JsonRecord, MemberPathsWhenAsked) {
  const quillfen::json::ReadOptions paths{.member_path = true};
  const struct {
    // A path names the value at fault: members are joined by dots and list elements use a
    // zero-based index. A missing field is charged to the record that lacks it, so at the top
    // level there is no prefix. A record in array form gives positions, so the first tag becomes
    // [3][0].
    std::string text, error;
  } cases[] = {
      {"{}", "missing field `id` at line 1 column 2"},
      {"{\"id\":5}", "id: invalid type: integer `5`, expected a string at line 1 column 7"},
      {"{\"id\":\"a\",\"inner\":{\"enabled\":true}}", "inner: missing field `maxPerShow` at line 1 column 34"},
      {"{\"id\":\"a\",\"inner\":{\"enabled\":\"yes\",\"maxPerShow\":1}}",
       "inner.enabled: invalid type: string \"yes\", expected a boolean at line 1 column 34"},
      {"{\"id\":\"a\",\"tags\":[\"a\",5]}", "tags[1]: invalid type: integer `5`, expected a string at line 1 column 23"},
      {"[\"a\",null,1,[true]]", "[3][0]: invalid type: boolean `true`, expected a string at line 1 column 17"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Probe>(c.text, paths), c.error) << c.text;

  try {
    // Read without the path option: what() then leaves the path out, but the exception still
    // records it for path(). The message() text has neither path nor position.
    quillfen::json::read<Probe>("{\"id\":\"a\",\"inner\":{\"enabled\":1,\"maxPerShow\":1}}");
    FAIL();
  } catch (const quillfen::json::ReadError& e) {
    EXPECT_STREQ(e.what(), "invalid type: integer `1`, expected a boolean at line 1 column 30");
    EXPECT_EQ(e.path(), "inner.enabled");
    EXPECT_EQ(e.message(), "invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(e.line(), 1u);
    EXPECT_EQ(e.column(), 30u);
    EXPECT_TRUE(e.is_data());
  }
}

// An integer outside the target's range is an "invalid value"; a number that is not an integer is
// an "invalid type". So 9223372036854775808, which still fits unsigned 64 bits, fails i64 on its
// value, while 18446744073709551616 has already become a float and fails u64 on its type. An
// exponent also makes a float: 1e2 is refused as 100.0. The other way round, 5 reads as a double.
TEST(JsonRecord, IntegerWidthsAreRangeChecked) {
  EXPECT_EQ(read_error<std::uint8_t>("256"), "invalid value: integer `256`, expected u8 at line 1 column 3");
  EXPECT_EQ(read_error<std::int8_t>("-129"), "invalid value: integer `-129`, expected i8 at line 1 column 4");
  EXPECT_EQ(read_error<std::uint16_t>("65536"), "invalid value: integer `65536`, expected u16 at line 1 column 5");
  EXPECT_EQ(read_error<std::int32_t>("2147483648"),
            "invalid value: integer `2147483648`, expected i32 at line 1 column 10");
  EXPECT_EQ(read_error<std::uint32_t>("4294967296"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  EXPECT_EQ(read_error<std::uint32_t>("-1"), "invalid value: integer `-1`, expected u32 at line 1 column 2");
  EXPECT_EQ(read_error<std::uint32_t>("30.5"), "invalid type: floating point `30.5`, expected u32 at line 1 column 4");
  EXPECT_EQ(read_error<std::uint32_t>("1e2"), "invalid type: floating point `100.0`, expected u32 at line 1 column 3");
  EXPECT_EQ(read_error<std::uint32_t>("\"5\""), "invalid type: string \"5\", expected u32 at line 1 column 3");
  EXPECT_EQ(read_error<std::uint64_t>("18446744073709551616"),
            "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20");
  EXPECT_EQ(read_error<std::int64_t>("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  EXPECT_EQ(quillfen::json::read<std::uint32_t>("4294967295"), 4294967295u);
  EXPECT_EQ(quillfen::json::read<std::int64_t>("-5"), -5);
  EXPECT_EQ(quillfen::json::read<std::int64_t>("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(quillfen::json::read<std::uint64_t>("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(quillfen::json::read<double>("5"), 5.0);
  EXPECT_EQ(quillfen::json::read<double>("-0.125e1"), -1.25);
  EXPECT_EQ(read_error<double>("\"1\""), "invalid type: string \"1\", expected f64 at line 1 column 3");
  EXPECT_EQ(read_error<float>("null"), "invalid type: null, expected f32 at line 1 column 4");
}

TEST(JsonRecord, ContainersOfEveryKind) {
  // A map lets a repeated key overwrite the earlier entry, unlike a record, where a repeated field
  // is an error.
  const auto m = quillfen::json::read<std::map<std::string, double>>("{\"b\":1,\"a\":2,\"b\":3}");
  EXPECT_EQ(m, (std::map<std::string, double>{{"a", 2}, {"b", 3}}));  // the later of two keys wins
  using Prices = std::map<std::string, double>;
  // The mismatch is found by looking at the bracket without consuming it, so no byte has been
  // counted yet and the column is 0.
  EXPECT_EQ(read_error<Prices>("[]"), "invalid type: sequence, expected a map at line 1 column 0");
  using Mark = std::pair<std::uint32_t, std::uint64_t>;
  EXPECT_EQ(quillfen::json::read<std::vector<Mark>>("[[1,2],[3,4]]"), (std::vector<Mark>{{1, 2}, {3, 4}}));
  EXPECT_EQ(read_error<Mark>("[1]"), "invalid length 1, expected a tuple of size 2 at line 1 column 3");
  EXPECT_EQ(read_error<Mark>("[1,2,3]"), "invalid length 3, expected fewer elements in array at line 1 column 7");
  // An optional adds nothing to the expectation: anything but null is handed to the inner type,
  // whose message is used.
  EXPECT_EQ(read_error<std::optional<std::string>>("5"), "invalid type: integer `5`, expected a string at line 1 column 1");
  EXPECT_EQ(quillfen::json::read<std::optional<std::string>>("null"), std::nullopt);
  // The elements of a vector<bool> are proxies and cannot be bound to a bool reference, so this
  // container is a case of its own for a generic reader.
  EXPECT_EQ(read_error<std::vector<bool>>("[true,1]"), "invalid type: integer `1`, expected a boolean at line 1 column 7");
}

TEST(JsonRecord, CustomChecksValidationAndValueMappedTypes) {
  EXPECT_EQ(read_error<Checked>("{\"id\":\"\"}"), "id must not be empty at line 1 column 8");
  EXPECT_EQ(value_error<Checked>("{\"id\":\"\"}"), "id must not be empty");
  EXPECT_EQ(read_error<Range>("{\"lo\":2,\"hi\":1}"), "lo above hi at line 1 column 15");
  EXPECT_NO_THROW(quillfen::json::read<Range>("[1,2]"));

  // A value-mapped type: its failures are placed after the value.
  EXPECT_EQ(read_error<std::vector<Pick>>("[{\"kind\":\"num\",\"n\":-1}]"),
            "invalid value: integer `-1`, expected u32 at line 1 column 22");
  EXPECT_EQ(read_error<std::vector<Pick>>("[{\"kind\":\"num\",\"n\":-1}]", {.member_path = true}),
            "[0].n: invalid value: integer `-1`, expected u32 at line 1 column 22");
  EXPECT_EQ(read_error<std::vector<Pick>>("[{\"kind\":\"str\"}]"), "unknown kind at line 1 column 15");
  EXPECT_EQ(read_error<Pick>("7"), "invalid type: integer `7`, expected a tagged message at line 1 column 1");
  // Broken JSON fails while the value is being built, before from_value gets to look for a tag.
  EXPECT_EQ(read_error<Pick>("{\"kind\":"), "EOF while parsing a value at line 1 column 8");
  // The tag may follow the fields it governs, because the whole object is at hand before kind is
  // looked up. Writing puts it back in front.
  const auto picks = quillfen::json::read<std::vector<Pick>>("[{\"n\":4,\"kind\":\"num\"}]");
  ASSERT_EQ(picks.size(), 1u);
  EXPECT_EQ(picks[0].n, 4u);
  EXPECT_EQ(quillfen::json::write(picks[0]), "{\"kind\":\"num\",\"n\":4}");
  EXPECT_EQ(quillfen::json::dump(quillfen::json::to_value(picks[0])), "{\"kind\":\"num\",\"n\":4}");

  // Raw values are kept whole.
  const auto raw = quillfen::json::read<Raw>("{\"params\":{\"b\":1,\"a\":[1.5,null]}}");
  // The members of params come out as a, b although they were read as b, a: nlohmann's default
  // object keeps its keys sorted. The unset extra is written as null.
  EXPECT_EQ(quillfen::json::write(raw), "{\"params\":{\"a\":[1.5,null],\"b\":1},\"extra\":null}");
  EXPECT_EQ(read_error<Raw>("{\"params\":}"), "expected value at line 1 column 11");
}

TEST(JsonWrite, FloatForm) {
  // Expected texts are the shortest digits that read back to the same double. Plain notation runs
  // from 0.00001 up to below 1e16, and exponents are used outside that. Whole numbers in plain
  // form get ".0", so they read back as floats. The first two cases are floats widened to double,
  // which exposes the digits of the nearest float. JSON has no NaN or infinity, so those become
  // null.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {static_cast<double>(0.0001f), "0.00009999999747378752"},
      {static_cast<double>(0.01f), "0.009999999776482582"},
      {3.0, "3.0"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {2.0 / 3.0, "0.6666666666666666"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e15, "1000000000000000.0"},
      {123456789012345.6, "123456789012345.6"},
      {1e16, "1e16"},
      {1.5e20, "1.5e20"},
      {1.2345678901234568e17, "1.2345678901234568e17"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {-1.25e-9, "-1.25e-9"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(quillfen::json::format_double(c.value), c.text) << c.text;
}

TEST(JsonWrite, FloatsReadBackExactly) {
  // The standard fixes this engine's output for a given seed, so the same bit patterns are tried
  // everywhere.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = rng();
    double d;
    // Copying the bytes reinterprets the bits without breaking the aliasing rules, and random bits
    // reach every exponent, subnormals included, far better than random values would.
    std::memcpy(&d, &bits, sizeof d);
    // NaN and infinities are written as null, which does not read back as a double.
    if (!std::isfinite(d)) continue;
    const std::string text = quillfen::json::format_double(d);
    EXPECT_EQ(quillfen::json::read<double>(text), d) << text;
  }
}

TEST(JsonWrite, RecordsInDeclarationOrderValuesInByteOrder) {
  Probe p;
  p.id = "a\"b\\c\n\x01\xc3\xa9";
  p.tags = {};
  p.inner = Inner{true, 3, 30};
  p.ratio = 0.1f;
  EXPECT_EQ(quillfen::json::write(p),
            "{\"id\":\"a\\\"b\\\\c\\n\\u0001\xc3\xa9\",\"count\":7,\"tags\":[],"
            "\"inner\":{\"enabled\":true,\"maxPerShow\":3,\"windowDays\":30},\"size\":0,"
            "\"ratio\":0.10000000149011612}");
  p.id = "a";
  // An empty string is still a set value, so note now appears, where the unset one above was left
  // out.
  p.note = "";
  p.inner.reset();
  EXPECT_EQ(quillfen::json::write_pretty(p),
            "{\n"
            "  \"id\": \"a\",\n"
            "  \"note\": \"\",\n"
            "  \"count\": 7,\n"
            "  \"tags\": [],\n"
            "  \"inner\": null,\n"
            "  \"size\": 0,\n"
            "  \"ratio\": 0.10000000149011612\n"
            "}");
  p.tags = {"x", "y"};
  // Through a value the declaration order is lost: the keys come out sorted, with count before id.
  const Value v = quillfen::json::to_value(p);
  EXPECT_EQ(quillfen::json::dump(v),
            "{\"count\":7,\"id\":\"a\",\"inner\":null,\"note\":\"\",\"ratio\":0.10000000149011612,\"size\":0,"
            "\"tags\":[\"x\",\"y\"]}");
  // Empty containers stay on one line even in the indented form, and 2.0 keeps its fraction so
  // that it remains a float.
  EXPECT_EQ(quillfen::json::dump(Value{{"z", Value::array()}, {"a", Value::object()}, {"m", {1, 2.0}}}, true),
            "{\n  \"a\": {},\n  \"m\": [\n    1,\n    2.0\n  ],\n  \"z\": []\n}");
  EXPECT_EQ(quillfen::json::dump(Value(std::nan(""))), "null");
  EXPECT_EQ(quillfen::json::dump(quillfen::json::to_value(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(quillfen::json::write(std::vector<std::optional<int>>{1, std::nullopt, -2}), "[1,null,-2]");
  EXPECT_EQ(quillfen::json::write_pretty(std::vector<int>{}), "[]");
}

TEST(JsonWrite, WriterBuildsTaggedObjects) {
  std::string out;
  // The writer appends to the string it is given, so out is declared first and outlives it. The
  // second argument turns on indentation.
  quillfen::json::Writer w(out, true);
  w.begin_object();
  w.member("kind", std::string("backfill"));
  // Adds the record's members to the object already open, without braces of its own.
  w.fields(Inner{false, 2, 9});
  // A key is followed by exactly one value, here the array opened next; commas and indentation are
  // left to the writer.
  w.key("list");
  w.begin_array();
  w.value(1.0);
  w.begin_object();
  w.end_object();
  w.end_array();
  w.end_object();
  EXPECT_EQ(out,
            "{\n  \"kind\": \"backfill\",\n  \"enabled\": false,\n  \"maxPerShow\": 2,\n  \"windowDays\": 9,\n"
            "  \"list\": [\n    1.0,\n    {}\n  ]\n}");
}

TEST(JsonParse, AgreesWithAnotherParserOnMutatedDocuments) {
  // Byte edits of a small document: whatever our reader accepts or refuses,
  // nlohmann's parser must judge the same, and a refusal's position lies
  // inside the text.
  const std::string base =
      R"({"cues":[{"start":0.5,"end":-1.25e3,"text":"a\"b\u00e9","speaker":null,"words":[[0,1,"w"]]},[true,false,{}]]})";
  // Mostly characters with a meaning in JSON, so that edits hit the grammar often. The last three
  // bytes make both valid and broken UTF-8 possible.
  const std::string alphabet = "{}[],:\"\\-+.eE0123456789tfnulrasx \n\xc3\xa9\xff";
  std::mt19937 rng(11);
  for (int i = 0; i < 5000; ++i) {
    std::string text = base;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // The modulo needs a non-empty text. That holds because the base is far longer than the
      // three characters that at most three edits can remove.
      const std::size_t at = rng() % text.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(at, 1, c); break;
        default: text.erase(at, 1); break;
      }
    }
    bool ours = true;
    try {
      quillfen::json::parse(text);
    } catch (const quillfen::json::ReadError& err) {
      ours = false;
      EXPECT_GE(err.line(), 1u) << text;
      // A column counts bytes within one line, so it can never exceed the length of the whole
      // text.
      EXPECT_LE(err.column(), text.size()) << text;
    }
    // With exceptions turned off, nlohmann returns a discarded value for bad input, which gives a
    // plain yes or no to compare.
    const bool theirs = !Value::parse(text, nullptr, false).is_discarded();
    EXPECT_EQ(ours, theirs) << text;
    // Reading records must refuse by ReadError only, never anything else.
    try {
      quillfen::json::read<Probe>(text);
    } catch (const quillfen::json::ReadError&) {
    }
  }
}
