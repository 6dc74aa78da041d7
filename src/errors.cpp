/*
 * Builds the two texts of each typed failure: the display line its constructor formats and hands
 * to the Error base, and the debug form its debug() renders from the stored fields. The display
 * line is fixed at construction, while debug() formats afresh on each call. Text fields reach the
 * debug form through debug_quoted, so a message with line breaks still prints as one line there;
 * the display line takes its arguments unescaped.
 */
#include "errors.h"

#include <fmt/format.h>

#include "language.h"
#include "platform/http_status.h"

namespace quillfen {

// Works on bytes, not characters. Bytes from 0x80 up pass through unchanged, so UTF-8 text stays
// readable. The loop variable must be unsigned: as a signed char those bytes would be negative,
// pass the `c < 0x20` test and be escaped.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {

// An empty list reads "nothing", which keeps the sentence around it whole: "(tried nothing)".
std::string tried_text(const std::vector<std::string>& tried) {
  return tried.empty() ? std::string("nothing") : fmt::format("{}", fmt::join(tried, ", "));
}

// The hint after an attempted install uses the language's display name; the plain one prints the
// language as it was passed in. Both start with kCode and a colon.
std::string no_speech_model_text(const std::string& language, const std::vector<std::string>& tried,
                                 bool install_attempted) {
  if (install_attempted) {
    return fmt::format(
        "{}: Apple has no on-device speech model for {} (asked for {}). Switch the Tavro to the Auto engine in "
        "Settings, or use a different language.",
        NoSpeechModel::kCode, language_display_name(language), tried_text(tried));
  }
  return fmt::format(
      "{}: no on-device speech model is installed for language {} (tried {}). Download that language in Settings -> "
      "Models, or switch the Tavro to the Auto engine.",
      NoSpeechModel::kCode, language, tried_text(tried));
}

}  // namespace

// The base is initialised before the members, so the display text is formatted while both
// arguments still hold their values; only then are they moved into the fields. The other
// constructors here rely on the same order.
PermanentFailure::PermanentFailure(std::string code, std::string detail)
    : Error(fmt::format("{}: {}", code, detail)), code_(std::move(code)), detail_(std::move(detail)) {}

std::string PermanentFailure::debug() const {
  return fmt::format("PermanentFailure {{ code: {}, detail: {} }}", debug_quoted(code_), debug_quoted(detail_));
}

NoSpeechModel::NoSpeechModel(std::string language, std::vector<std::string> tried, bool install_attempted)
    : Error(no_speech_model_text(language, tried, install_attempted)),
      language_(std::move(language)),
      tried_(std::move(tried)),
      install_attempted_(install_attempted) {}

std::string NoSpeechModel::debug() const {
  std::vector<std::string> items;
  items.reserve(tried_.size());
  // Each locale is quoted on its own before joining, so a comma inside one cannot pass for a
  // separator.
  for (const auto& t : tried_) items.push_back(debug_quoted(t));
  return fmt::format("NoSpeechModel {{ language: {}, tried: [{}], install_attempted: {} }}", debug_quoted(language_),
                     fmt::join(items, ", "), install_attempted_);
}

UnsupportedLanguage::UnsupportedLanguage(std::string language)
    : Error(fmt::format(
          "{}: this Tavro cannot transcribe {} ({}) with its built-in speech engine, which covers 25 European "
          "languages. To add more languages, install whisper.cpp so that `whisper-cli` is on PATH (or set "
          "ZADODIZEV_WHISPER_CLI), then try again.",
          kCode, language_display_name(language), language)),
      language_(std::move(language)) {}

std::string UnsupportedLanguage::debug() const {
  return fmt::format("UnsupportedLanguage {{ language: {} }}", debug_quoted(language_));
}

AccountResultHttpError::AccountResultHttpError(uint16_t status, std::string detail)
    : Error(fmt::format("PUT account result returned HTTP {}: {}", http::status_text(status), detail)),
      status_(status),
      detail_(std::move(detail)) {}

std::string AccountResultHttpError::debug() const {
  return fmt::format("AccountResultHttpError {{ status: {}, detail: {} }}", status_, debug_quoted(detail_));
}

ContribRefusal::ContribRefusal(std::string label, uint16_t status, std::optional<std::string> code,
                               std::string detail)
    : Error(fmt::format("{} \u2192 {}: {}", label, http::status_text(status), detail)),
      label_(std::move(label)),
      status_(status),
      code_(std::move(code)),
      detail_(std::move(detail)) {}

std::string ContribRefusal::debug() const {
  // An absent code prints as None and an empty one as Some(""), so the two stay distinct.
  return fmt::format("ContribRefusal {{ what: {}, status: {}, code: {}, detail: {} }}", debug_quoted(label_), status_,
                     code_ ? fmt::format("Some({})", debug_quoted(*code_)) : std::string("None"), debug_quoted(detail_));
}

JobCancelled::JobCancelled() : Error(kText) {}

PhoneUnreachable::PhoneUnreachable() : Error(kText) {}

namespace {
// Copies the cause's lines beneath kText: a cause with two links gives a chain of three. Only the
// text is carried over, so the cause's own type can no longer be caught.
std::vector<std::string> under_unreachable(const Error& cause) {
  std::vector<std::string> chain{PhoneUnreachable::kText};
  chain.insert(chain.end(), cause.chain().begin(), cause.chain().end());
  return chain;
}
}  // namespace

PhoneUnreachable::PhoneUnreachable(const Error& cause) : Error(under_unreachable(cause)) {}

}  // namespace quillfen
