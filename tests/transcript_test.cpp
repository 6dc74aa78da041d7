/*
 * Pins the JSON forms of cues, words and chapters, and of a whole cues file, down to the exact
 * text written and the exact sentence of each refusal. Records are written as objects, but are
 * read from either an object or an array of their members in order. The tests walk tables of
 * inputs, and where possible read the written form back to compare it with the start value.
 * Columns in the expected errors count from 1 and show how far the reader had got.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "support/read_error.h"
#include "cues_file.h"
#include "platform/error.h"
#include "transcript.h"

using namespace quillfen;

namespace {

using test::read_error;

}  // namespace

// Absent and empty differ: an unset speaker or word list is left out, while an empty one is
// written as "" or []. Whole numbers keep a decimal point, so 0 becomes 0.0.
TEST(Cue, WrittenFormLeavesAbsentMembersOut) {
  const struct {
    Cue cue;
    std::string text;
  } cases[] = {
      {Cue{0, 1, "a", {}, {}}, R"({"start":0.0,"end":1.0,"text":"a"})"},
      {Cue{0, 1, "a", "", std::vector<Word>{}}, R"({"start":0.0,"end":1.0,"text":"a","speaker":"","words":[]})"},
      {Cue{0.5, 2.25, "hi \"x\"", "S1", std::vector<Word>{{0.5, 1, "hi"}, {1.1, 2.25, "\"x\""}}},
       R"({"start":0.5,"end":2.25,"text":"hi \"x\"","speaker":"S1","words":[{"start":0.5,"end":1.0,"text":"hi"},{"start":1.1,"end":2.25,"text":"\"x\""}]})"},
      {Cue{std::nan(""), INFINITY, "", {}, {}}, R"({"start":null,"end":null,"text":""})"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::Writer w(out);
    serialize_cue(w, c.cue);
    EXPECT_EQ(out, c.text);
    // The infinite and NaN times were written as null, which no longer holds the value, and NaN is
    // not even equal to itself, so that row has no round trip to compare.
    if (std::isfinite(c.cue.start)) {
      EXPECT_EQ(deserialize_cue(out), c.cue) << out;
    }
  }
  // A cue list is an array of these objects with no whitespace.
  EXPECT_EQ(json::write(std::vector<Cue>{{0, 1, "a", {}, {}}, {1, 2, "b", "S", {}}}),
            R"([{"start":0.0,"end":1.0,"text":"a"},{"start":1.0,"end":2.0,"text":"b","speaker":"S"}])");
  // Built as a value, the same members in byte order.
  EXPECT_EQ(json::dump(cue_to_json(Cue{0, 1, "a", "S", {}})), R"({"end":1.0,"speaker":"S","start":0.0,"text":"a"})");
  // The value form sorts its members (end, start, text, words), unlike the writer's start, end,
  // text. The unset speaker is left out here too.
  EXPECT_EQ(json::dump(cue_to_json(Cue{0, 1, "a", {}, std::vector<Word>{}})),
            R"({"end":1.0,"start":0.0,"text":"a","words":[]})");
}

TEST(Cue, ReadFormsAndTheirRefusals) {
  // A null speaker or word list reads as unset, and an unknown member such as `confidence` is
  // ignored; writing the cue again shows that neither leaves a trace.
  const Cue nulls = deserialize_cue(R"({"start":0,"end":1,"text":"a","speaker":null,"words":null,"confidence":0.9})");
  EXPECT_EQ(json::write(nulls), R"({"start":0.0,"end":1.0,"text":"a"})");
  // The array form has no names to tell members apart, so all five places must be there, with null
  // for the unset ones; three or six are refused below.
  EXPECT_EQ(deserialize_cue(R"([0,1,"a",null,null])"), (Cue{0, 1, "a", {}, {}}));
  EXPECT_EQ(deserialize_cue(R"({"text":"a","words":[[0,1,"w"]],"end":1,"start":0})").words->at(0), (Word{0, 1, "w"}));

  // A missing field is noticed at the closing brace: in the row without `start` that is column 20.
  // A repeated one is refused as soon as its name ends, at column 18, before its value is read. A
  // bad word inside `words` reports the word's own brace, column 58, not the end of the cue.
  const struct {
    std::string text, error;
  } cases[] = {
      {R"([0,1,"a"])", "invalid length 3, expected struct Cue with 5 elements at line 1 column 9"},
      {R"([0,1,"a",null,null,1])", "invalid length 6, expected fewer elements in array at line 1 column 21"},
      {R"({"start":"0","end":1,"text":"a"})", "invalid type: string \"0\", expected f64 at line 1 column 12"},
      {R"({"end":1,"text":"a"})", "missing field `start` at line 1 column 20"},
      {R"({"start":0,"text":"a"})", "missing field `end` at line 1 column 22"},
      {R"({"start":0,"end":1})", "missing field `text` at line 1 column 19"},
      {R"({"start":0,"start":1})", "duplicate field `start` at line 1 column 18"},
      {R"({"start":0,"end":1,"text":"a","speaker":5})", "invalid type: integer `5`, expected a string at line 1 column 41"},
      {R"({"start":0,"end":1,"text":"a","words":[{"start":0,"end":1}]})",
       "missing field `text` at line 1 column 58"},
      {"5", "invalid type: integer `5`, expected struct Cue at line 1 column 1"},
      {"\"cue\"", "invalid type: string \"cue\", expected struct Cue at line 1 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Cue>(c.text), c.error) << c.text;
}

TEST(Word, ReadAndRefused) {
  // The unknown member holds a nested array and object, so skipping it means passing over a whole
  // value, not just one token.
  EXPECT_EQ(deserialize_word(R"({"start":1,"end":2,"text":"w","x":[{}]})"), (Word{1, 2, "w"}));
  EXPECT_EQ(deserialize_word(R"([1,2,"w"])"), (Word{1, 2, "w"}));
  const struct {
    std::string text, error;
  } cases[] = {
      {R"({"start":1,"end":2})", "missing field `text` at line 1 column 19"},
      {R"({"start":1,"end":2,"end":3})", "duplicate field `end` at line 1 column 24"},
      {R"([1,2])", "invalid length 2, expected struct Word with 3 elements at line 1 column 5"},
      {"false", "invalid type: boolean `false`, expected struct Word at line 1 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Word>(c.text), c.error) << c.text;
}

TEST(Chapter, ReadFromAValue) {
  EXPECT_EQ(json::from_value<Chapter>(json::parse(R"({"startTime":5,"title":"Intro","x":null})")),
            (Chapter{5.0, "Intro"}));
  EXPECT_EQ(json::from_value<Chapter>(json::parse(R"([1.5,"t"])")), (Chapter{1.5, "t"}));
  EXPECT_EQ(json::write(Chapter{60, "Two"}), R"({"startTime":60.0,"title":"Two"})");
  // Reads from a parsed value, which no longer knows its place in the text, so these sentences end
  // without a line and column.
  const auto error = [](std::string_view text) { return test::value_error<Chapter>(text); };
  EXPECT_EQ(error(R"({"startTime":5})"), "missing field `title`");
  EXPECT_EQ(error(R"([5])"), "invalid length 1, expected struct Chapter with 2 elements");
  EXPECT_EQ(error(R"(null)"), "invalid type: null, expected struct Chapter");
  EXPECT_EQ(error(R"({"startTime":"5","title":"t"})"), "invalid type: string \"5\", expected f64");
  // Read from text, a repeated member is still refused.
  EXPECT_EQ(read_error<Chapter>(R"({"title":"a","title":"b"})"), "duplicate field `title` at line 1 column 20");
}

// The text may be a bare list of cues or an object with a `cues` member, whose other members are
// ignored. Whitespace around either is accepted, anything else after the end is not.
TEST(CuesFile, BareArrayOrWrappedObject) {
  const std::vector<Cue> one{{0, 1, "a", {}, {}}};
  EXPECT_EQ(main::read_cues_file(" [{\"start\":0,\"end\":1,\"text\":\"a\"}]\r\n\t "), one);
  EXPECT_EQ(main::read_cues_file(R"({"note":1,"cues":[{"start":0,"end":1,"text":"a"}]})"), one);
  // Read as a bare list, the outer array would hold one cue whose first member is itself an array.
  // That fails, and the wrapped reading takes the inner array as `cues`.
  EXPECT_EQ(main::read_cues_file(R"([[[0,1,"a",null,null]]])"), one);  // Wrapped in its array form
  EXPECT_TRUE(main::read_cues_file("[]").empty());
  EXPECT_TRUE(main::read_cues_file(R"({"cues":[]})").empty());

  // The cause comes from the wrapped reading even when the text looks like a bare list: the second
  // row fails for its trailing "x", yet the message is about a map where the wrapped form wants a
  // sequence.
  const struct {
    std::string text, cause;
  } cases[] = {
      {"{}", "missing field `cues` at line 1 column 2"},
      {R"([{"start":0,"end":1,"text":"a"}] x)", "invalid type: map, expected a sequence at line 1 column 1"},
      {R"({"cues":[]} x)", "trailing characters at line 1 column 13"},
      {R"({"cues":[],"cues":[]})", "duplicate field `cues` at line 1 column 17"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    try {
      main::read_cues_file(c.text);
      // Reached only when the text was accepted. An exception of a type other than `Error` is not
      // caught here and fails the test by itself.
      ADD_FAILURE() << "read: " << c.text;
    } catch (const Error& e) {
      // The chain runs from the outside in: first the general sentence, the same for each row,
      // then the cause.
      EXPECT_EQ(e.chain(), (std::vector<std::string>{"cues file is neither a bare array nor {\"cues\": [...]}", c.cause}))
          << c.text;
    }
  }
}
