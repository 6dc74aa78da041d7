// One bus message as one server-sent event of the dashboard's event stream.
#pragma once
#include <string>

#include "events.h"

namespace quillfen::api {

struct SseEvent {
  std::string event;  // the message's kind: "activity", "job", "job_removed", "progress", "stats"
  std::string data;   // the message's compact JSON, or "{}" should that fail
};

// Never fails: a message whose JSON cannot be produced still reaches the
// stream, with "{}" as its data.
SseEvent sse_event(const events::Message& message);

// What one receive from the bus becomes: a message its event, a lag report
// the event "resync" with data {"skipped":n}.
SseEvent sse_stream_item(const events::Receiver::Result& item);

}  // namespace quillfen::api
