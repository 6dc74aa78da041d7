/*
 * Checks the typed errors from three sides: the text they display, whether they can still be
 * caught by type after context lines are added, and their debug form. The display test goes
 * through a table of plain Error values, while the catch test sends errors up through nested
 * with_context calls by way of throw_under. The debug test calls debug() directly on the typed
 * temporaries. The expected strings are exact, so a change of wording or punctuation in an error
 * has to be matched here.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "errors.h"
#include "platform/error.h"

using namespace quillfen;

namespace {

// Throws `e` from beneath the given context lines, the innermost first, the
// way a call chain adds them on the way up.
template <class E>
[[noreturn]] void throw_under(E e, const std::vector<std::string>& contexts) {
  // The lambda calls itself, so it needs a named std::function type; with auto it could not refer
  // to itself in its own initializer.
  std::function<void(size_t)> level = [&](size_t i) {
    // The throw uses the static type E, so the template parameter is what keeps the typed error:
    // taking a plain Error here would lose the type before any context was added.
    if (i == contexts.size()) throw e;
    // Indexing from the end puts the last context outermost. With {"x", "y"}, level 0 wraps in
    // "y", level 1 wraps in "x", and level 2 throws, giving "y: x: message".
    with_context(contexts[contexts.size() - 1 - i], [&] { level(i + 1); });
  };
  level(0);
  // Keeps the noreturn promise: returning from such a function is undefined behaviour, so if
  // level(0) ever came back the process stops here.
  std::abort();
}

}  // namespace

TEST(TypedErrors, DisplayTexts) {
  struct Case {
    std::string name;
    // The typed error is converted to an Error by value, so its text must be held in the Error
    // part; a what() overridden in the typed class would not be seen through this table.
    std::function<Error()> make;
    std::string text;
  };
  // The rows cover the branches in the wording. The last NoSpeechModel argument picks between two
  // messages, an empty tried list reads as "nothing", and a language without a display name, such
  // as tlh, repeats its code. The two ContribRefusal rows show that the code stays out of the text
  // whether or not it is set.
  const Case cases[] = {
      {"permanent", [] { return PermanentFailure("episode_gone", "the feed no longer lists it"); },
       "episode_gone: the feed no longer lists it"},
      {"no model, empty tried", [] { return NoSpeechModel("xx", {}, false); },
       "no_speech_model: no on-device speech model is installed for language xx (tried nothing). Download that "
       "language in Settings -> Models, or switch the Tavro to the Auto engine."},
      {"no model, tried", [] { return NoSpeechModel("no", {"nb-NO", "nb"}, false); },
       "no_speech_model: no on-device speech model is installed for language no (tried nb-NO, nb). Download that "
       "language in Settings -> Models, or switch the Tavro to the Auto engine."},
      {"no model, install attempted", [] { return NoSpeechModel("no", {"nb-NO", "nb"}, true); },
       "no_speech_model: Apple has no on-device speech model for Norwegian (asked for nb-NO, nb). Switch the Tavro "
       "to the Auto engine in Settings, or use a different language."},
      {"no model, install attempted, nothing tried", [] { return NoSpeechModel("pt-BR", {}, true); },
       "no_speech_model: Apple has no on-device speech model for Portuguese (pt-BR) (asked for nothing). Switch "
       "the Tavro to the Auto engine in Settings, or use a different language."},
      {"unsupported", [] { return UnsupportedLanguage("ja"); },
       "unsupported_language: this Tavro cannot transcribe Japanese (ja) with its built-in speech engine, which "
       "covers 25 European languages. To add more languages, install whisper.cpp so that `whisper-cli` is on PATH "
       "(or set ZADODIZEV_WHISPER_CLI), then try again."},
      {"unsupported, unnamed", [] { return UnsupportedLanguage("tlh"); },
       "unsupported_language: this Tavro cannot transcribe tlh (tlh) with its built-in speech engine, which covers "
       "25 European languages. To add more languages, install whisper.cpp so that `whisper-cli` is on PATH (or set "
       "ZADODIZEV_WHISPER_CLI), then try again."},
      {"account result", [] { return AccountResultHttpError(503, "try later"); },
       "PUT account result returned HTTP 503 Service Unavailable: try later"},
      {"contrib with code", [] { return ContribRefusal("POST x", 409, "duplicate", "detail"); },
       "POST x \u2192 409 Conflict: detail"},
      {"contrib without code", [] { return ContribRefusal("POST /v1/contrib", 422, std::nullopt, "bad"); },
       "POST /v1/contrib \u2192 422 Unprocessable Entity: bad"},
      {"cancelled", [] { return JobCancelled(); }, "cancelled by owner"},
      {"unreachable", [] { return PhoneUnreachable(); }, "the phone did not answer"},
  };
  for (const auto& c : cases) {
    // All rows share the same two checks, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    Error e = c.make();
    EXPECT_EQ(std::string(e.what()), c.text);
    // The typed error is the innermost link: one line, no cause.
    EXPECT_EQ(e.chain(), std::vector<std::string>{c.text});
  }
}

TEST(TypedErrors, FoundByTypeUnderContextLines) {
  try {
    throw_under(PhoneUnreachable(), {"no live device on this account grants `segments`", "delivering e1"});
  } catch (PhoneUnreachable& e) {
    // Converting to std::string makes this a comparison of characters; EXPECT_EQ on two char
    // pointers would compare addresses.
    EXPECT_EQ(std::string(e.what()),
              "delivering e1: no live device on this account grants `segments`: the phone did not answer");
    // The chain runs from the outermost context to the original message, so the last entry is the
    // text without any context.
    EXPECT_EQ(e.chain().back(), "the phone did not answer");
  } catch (...) {
    // Reached when the error arrives as something else, such as a plain Error, so a lost type is
    // reported with a clear message.
    FAIL() << "PhoneUnreachable lost its type";
  }

  // The other types keep their fields as well as their type.
  try {
    throw_under(ContribRefusal("POST x", 409, "dup", "detail"), {"sharing e1"});
  } catch (ContribRefusal& e) {
    EXPECT_EQ(e.label(), "POST x");
    EXPECT_EQ(e.status(), 409);
    // The code can be read only through the accessor, since the message checked below leaves it
    // out.
    EXPECT_EQ(e.code(), "dup");
    EXPECT_EQ(std::string(e.what()), "sharing e1: POST x \u2192 409 Conflict: detail");
  }
  try {
    throw_under(PermanentFailure("gone", "404"), {"a", "b", "c"});
  } catch (PermanentFailure& e) {
    EXPECT_EQ(e.code(), "gone");
    // Three contexts plus the original message make four links.
    EXPECT_EQ(e.chain().size(), 4u);
  }

  // Without any context, and told apart from its siblings.
  auto kind = [](const std::function<void()>& f) -> std::string {
    // The specific handlers must stand before Error&, because handlers are tried in order and the
    // general one would otherwise take the typed errors too.
    try {
      f();
    } catch (JobCancelled&) {
      return "cancelled";
    } catch (PhoneUnreachable&) {
      return "unreachable";
    } catch (Error&) {
      return "other";
    }
    // Returned when f throws nothing, so a missing throw fails the comparison.
    return "none";
  };
  EXPECT_EQ(kind([] { throw JobCancelled(); }), "cancelled");
  EXPECT_EQ(kind([] { throw_under(JobCancelled(), {"running e1"}); }), "cancelled");
  EXPECT_EQ(kind([] { throw_under(PhoneUnreachable(), {"x", "y"}); }), "unreachable");
  // This has the same message as PhoneUnreachable but must land in "other": the distinction rests
  // on the type, not on the text.
  EXPECT_EQ(kind([] { throw_under(Error("the phone did not answer"), {"x"}); }), "other");
}

TEST(TypedErrors, DebugForms) {
  EXPECT_EQ(PermanentFailure("c", "d").debug(), R"(PermanentFailure { code: "c", detail: "d" })");
  // Unlike the display text, the debug form shows the install flag itself and quotes each tried
  // entry in a bracketed list.
  EXPECT_EQ(NoSpeechModel("no", {"nb-NO", "nb"}, false).debug(),
            R"(NoSpeechModel { language: "no", tried: ["nb-NO", "nb"], install_attempted: false })");
  EXPECT_EQ(UnsupportedLanguage("ja").debug(), R"(UnsupportedLanguage { language: "ja" })");
  // The detail holds bare quotes, and the raw string literal expects a backslash before each, so
  // debug() has to escape them.
  EXPECT_EQ(AccountResultHttpError(500, "say \"no\"").debug(),
            R"(AccountResultHttpError { status: 500, detail: "say \"no\"" })");
  EXPECT_EQ(ContribRefusal("POST x", 409, "dup", "d").debug(),
            R"(ContribRefusal { what: "POST x", status: 409, code: Some("dup"), detail: "d" })");
  // An absent code prints as None, while a present one is wrapped as in Some("dup").
  EXPECT_EQ(ContribRefusal("POST x", 409, std::nullopt, "d").debug(),
            R"(ContribRefusal { what: "POST x", status: 409, code: None, detail: "d" })");
  // Errors without fields print just their name, with no braces.
  EXPECT_EQ(JobCancelled().debug(), "JobCancelled");
  EXPECT_EQ(PhoneUnreachable().debug(), "PhoneUnreachable");
}
