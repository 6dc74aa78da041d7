// Collects what the log writes while it lives, at the levels `filter` lets
// through, and stops collecting when it goes.
#pragma once
#include <string>

#include "platform/log.h"

namespace quillfen::test {

class LogCapture {
 public:
  explicit LogCapture(const char* filter) {
    log::init(*log::Filter::parse(filter), false);
    log::capture(&text_);
  }
  ~LogCapture() { log::capture(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // What was written so far: a copy, read under the log's lock, since
  // threads the test started may still be writing.
  std::string text() const { return log::captured(text_); }

 private:
  std::string text_;  // appended to under the log's lock
};

}  // namespace quillfen::test
