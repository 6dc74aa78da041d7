// The JSON error answers of the dashboard listener, written without a JSON
// value: a value built from an initializer list and destroyed half built (an
// allocation failed) allocates again in its destructor, where running out of
// memory ends the process; a text that fails to grow only throws
// std::bad_alloc.
#pragma once
#include <exception>
#include <string_view>

#include "platform/http_server.h"

namespace quillfen::api {

// {"error": text} with `status`, as application/json. Text that is not
// UTF-8 has its ill-formed bytes replaced by U+FFFD.
http::Response error_answer(int status, std::string_view text);
// The router's error handler: api::internal_error with the request's method
// and path on its log line (none when `req` is null). When the answer
// cannot be built for want of memory, a copy of out_of_memory_answer()
// instead; should even the copy fail, the std::bad_alloc goes to the
// router, which answers an empty 500.
http::Response failure_answer(const http::Request* req, const std::exception& error);
// 500 with kOutOfMemoryBody, made once, at the first router's assembly.
const http::Response& out_of_memory_answer();
inline constexpr std::string_view kOutOfMemoryBody = R"({"error":"out of memory"})";

}  // namespace quillfen::api
