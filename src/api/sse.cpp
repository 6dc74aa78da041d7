#include "api/sse.h"

namespace quillfen::api {

SseEvent sse_event(const events::Message& message) {
  SseEvent out{std::string(events::kind_name(message.kind())), {}};
  try {
    out.data = events::to_json(message);
  } catch (const std::exception&) {
    out.data = "{}";
  }
  return out;
}

}  // namespace quillfen::api
