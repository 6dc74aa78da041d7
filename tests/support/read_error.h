// The reader's message for a text read as a record, for tests that compare
// error texts.
#pragma once
#include <string>
#include <string_view>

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

}  // namespace quillfen::test
