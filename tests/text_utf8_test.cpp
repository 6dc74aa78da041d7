#include <gtest/gtest.h>

#include <string>

#include "platform/text_utf8.h"

using namespace quillfen;
using namespace std::string_literals;

namespace {

const std::string kRepl = "\xEF\xBF\xBD";

TEST(TerminalText, ControlsAndBrokenBytesCannotReachTheTerminal) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Morning Show", "Morning Show"},
      {"a\x1b[2Jb", "a" + kRepl + "[2Jb"},           // escape sequence defused
      {"tab\there\nline", "tab" + kRepl + "here" + kRepl + "line"},
      {"del\x7f", "del" + kRepl},
      {"csi\xC2\x9B" "31m", "csi" + kRepl + "31m"},   // U+009B, the one-byte CSI
      {"nul\0x"s, "nul" + kRepl + "x"},
      {"bad\xff\xfe", "bad" + kRepl + kRepl},
      {"caf\xC3\xA9 \xE6\x97\xA5", "caf\xC3\xA9 \xE6\x97\xA5"},  // letters kept
      // Reordering controls: an override (U+202E), its pop (U+202C), the
      // marks (U+200E, U+200F) and the isolates at both ends (U+2066, U+2069).
      {"gpj.\xE2\x80\xAE" "exe\xE2\x80\xAC", "gpj." + kRepl + "exe" + kRepl},
      {"\xE2\x80\x8E" "a\xE2\x80\x8F", kRepl + "a" + kRepl},
      {"\xE2\x81\xA6x\xE2\x81\xA9", kRepl + "x" + kRepl},
      {"\xE2\x80\xAA\xE2\x80\xAD", kRepl + kRepl},  // U+202A, U+202D
      // The Arabic letter mark (U+061C) is one of them; its neighbours
      // U+061B and U+061D are not.
      {"\xD8\x9B" "a\xD8\x9C" "b\xD8\x9D", "\xD8\x9B" "a" + kRepl + "b\xD8\x9D"},
      // Their neighbours are ordinary text: U+200D (joiner), U+2065, U+206A.
      {"\xE2\x80\x8D\xE2\x81\xA5\xE2\x81\xAA", "\xE2\x80\x8D\xE2\x81\xA5\xE2\x81\xAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::printable(c.in), c.out) << c.in;
  }
}

TEST(TerminalText, WidthsAndCutsFollowCells) {
  EXPECT_EQ(utf8::width("abc"), 3u);
  EXPECT_EQ(utf8::width("\xE6\x97\xA5\xE6\x9C\xAC"), 4u);   // two wide characters
  EXPECT_EQ(utf8::width("e\xCC\x81"), 1u);                   // e + combining acute
  EXPECT_EQ(utf8::width("\xff"), 1u);

  EXPECT_EQ(utf8::fit("abcdef", 4), "abcd");
  EXPECT_EQ(utf8::fit("abc", 10), "abc");
  // A wide character that would straddle the edge stays out whole.
  EXPECT_EQ(utf8::fit("a\xE6\x97\xA5", 2), "a");
  EXPECT_EQ(utf8::fit("a\xE6\x97\xA5", 3), "a\xE6\x97\xA5");
  // A combining mark stays with its letter at the edge.
  EXPECT_EQ(utf8::fit("e\xCC\x81x", 1), "e\xCC\x81");
  EXPECT_EQ(utf8::fit("", 0), "");
}

}  // namespace
