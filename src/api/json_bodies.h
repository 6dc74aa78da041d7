// The body reader of the dashboard's own write routes: http::json_body, with
// a syntax fault anywhere in the text answered before a mapping fault.
#pragma once
#include <string_view>

#include "platform/http_server.h"

namespace quillfen::api {

// Throws the 400 syntax refusal when `text` is not exactly one JSON value.
void refuse_unless_json(std::string_view text);

// json_body<T>: the reader maps while it reads, so "{}{}" would otherwise
// be refused for the missing field of its first value (422) rather than for
// the text after it (400).
template <class T>
T read_json_body(http::Request& req) {
  try {
    return http::json_body<T>(req);
  } catch (const http::Refusal& refusal) {
    if (refusal.status() == 422) refuse_unless_json(req.body());
    throw;
  }
}

}  // namespace quillfen::api
