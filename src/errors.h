// The typed failures that other code must recognise.
//
// Each derives from Error and is the innermost link of its chain: its display
// text is the first line ever pushed, and every context line added on the way
// up (`catch (Error& e) { e.push_context(...); throw; }`) goes on top of it.
// Because `throw;` rethrows the original object, the dynamic type survives any
// number of context lines and callers pick these out with `catch (T&)`.
//
// Do not rewrap one of these with `Error(context, cause)`: that builds a
// plain Error and loses the type. Use push_context or with_context.
//
// Each type owns its fields (readable through accessors) and has a debug form,
// `Type { field: value, ... }`, for logs and test failures.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace quillfen {

// A text in the debug form: double-quoted, with quotes, backslashes and
// control characters escaped so that one debug line stays one line.
std::string debug_quoted(std::string_view s);

// A job failure that must not be retried; the job fails with `code`.
// Display: "{code}: {detail}".
class PermanentFailure : public Error {
 public:
  PermanentFailure(std::string code, std::string detail);
  const std::string& code() const { return code_; }
  const std::string& detail() const { return detail_; }
  std::string debug() const;

 private:
  std::string code_;
  std::string detail_;
};

// No on-device speech model serves the language. `tried` lists the locales
// asked for, in order. The display text differs by `install_attempted`: a
// plain "not installed" hint, or (after an install was tried) that the
// platform has no model for the language, named by its display name.
class NoSpeechModel : public Error {
 public:
  NoSpeechModel(std::string language, std::vector<std::string> tried, bool install_attempted);
  static constexpr const char* kCode = "no_speech_model";
  const std::string& language() const { return language_; }
  const std::vector<std::string>& tried() const { return tried_; }
  bool install_attempted() const { return install_attempted_; }
  std::string debug() const;

 private:
  std::string language_;
  std::vector<std::string> tried_;
  bool install_attempted_;
};

// No installed engine can transcribe the language.
class UnsupportedLanguage : public Error {
 public:
  explicit UnsupportedLanguage(std::string language);
  static constexpr const char* kCode = "unsupported_language";
  const std::string& language() const { return language_; }
  std::string debug() const;

 private:
  std::string language_;
};

// The account server refused a result upload.
// Display: "PUT account result returned HTTP {status code and phrase}: {detail}".
class AccountResultHttpError : public Error {
 public:
  AccountResultHttpError(uint16_t status, std::string detail);
  uint16_t status() const { return status_; }
  const std::string& detail() const { return detail_; }
  std::string debug() const;

 private:
  uint16_t status_;
  std::string detail_;
};

// The crowd service refused a request. `label` names the refused request
// ("POST /contrib"); `code` is the reply's error code when it had one.
// Display: "{label} → {status} {reason phrase}: {detail}" ("POST /contrib →
// 403 Forbidden: nope") — the code never appears, so callers that branch on
// it must read code().
class ContribRefusal : public Error {
 public:
  ContribRefusal(std::string label, uint16_t status, std::optional<std::string> code, std::string detail);
  // The field is called `what` in the record's debug form; what() itself is
  // taken by std::exception.
  const std::string& label() const { return label_; }
  uint16_t status() const { return status_; }
  const std::optional<std::string>& code() const { return code_; }
  const std::string& detail() const { return detail_; }
  std::string debug() const;

 private:
  std::string label_;
  uint16_t status_;
  std::optional<std::string> code_;
  std::string detail_;
};

// The owner cancelled the running job. Display: "cancelled by owner".
class JobCancelled : public Error {
 public:
  JobCancelled();
  static constexpr const char* kText = "cancelled by owner";
  std::string debug() const { return "JobCancelled"; }
};

// The paired target did not answer (connection failure or time-out, or no
// live device grants the needed scope). The worker defers the job instead
// of failing it. Display: "the phone did not answer".
class PhoneUnreachable : public Error {
 public:
  PhoneUnreachable();
  // "the phone did not answer" over `cause`'s whole chain.
  explicit PhoneUnreachable(const Error& cause);
  static constexpr const char* kText = "the phone did not answer";
  std::string debug() const { return "PhoneUnreachable"; }
};

}  // namespace quillfen
