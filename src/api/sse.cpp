/*
 * Turns one bus receive into a named event with a JSON payload; messages go through sse_event, lag
 * reports are formatted directly.
 */
#include "api/sse.h"

#include <fmt/format.h>

namespace quillfen::api {

SseEvent sse_event(const events::Message& message) {
  // Named before the try, so the kind survives a serialization failure.
  SseEvent out{std::string(events::kind_name(message.kind())), {}};
  try {
    out.data = events::to_json(message);
  } catch (const std::exception&) {
    out.data = "{}";
  }
  return out;
}

SseEvent sse_stream_item(const events::Receiver::Result& item) {
  if (const auto* lag = std::get_if<runtime::Lagged>(&item))
    return {"resync", fmt::format("{{\"skipped\":{}}}", lag->missed)};
  return sse_event(std::get<events::Message>(item));
}

}  // namespace quillfen::api
