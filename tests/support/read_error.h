// The reader's message for a text read as a record, for tests that compare
// error texts: read straight from the text, or from the value it parses to.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/json.h"

namespace quillfen::test {

// The message of the error reading `text` as T gives, or "ok" when it reads.
template <class T>
std::string read_error(std::string_view text, json::ReadOptions options = {}) {
  try {
    json::read<T>(text, options);
    return "ok";
  } catch (const json::ReadError& e) {
    return e.what();
  }
}

// The same, reading the value `text` parses to (no position in the message).
template <class T>
std::string value_error(std::string_view text, json::ReadOptions options = {}) {
  const nlohmann::json v = json::parse(text);
  try {
    json::from_value<T>(v, options);
    return "ok";
  } catch (const json::ReadError& e) {
    return e.what();
  }
}

// The message of what `f` throws, or `when_none` when it returns.
inline std::string error_text(const std::function<void()>& f, std::string when_none = "") {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return when_none;
}

}  // namespace quillfen::test
