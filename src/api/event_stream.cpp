// GET /api/events: the event bus as a server-sent event stream.
#include <algorithm>
#include <chrono>
#include <memory>

#include <nlohmann/json.hpp>

#include "api.h"
#include "stats.h"

namespace quillfen::api {

std::atomic<int>& open_event_streams() {
  static std::atomic<int> open{0};
  return open;
}

std::string sse_wire(const SseEvent& event) {
  std::string out;
  out.reserve(event.event.size() + event.data.size() + 16);
  out += "event: ";
  out += event.event;
  out += "\ndata: ";
  out += event.data;
  out += "\n\n";
  return out;
}

namespace {

// Counts one open stream for as long as the answer that carries it lives.
class StreamSlot {
 public:
  StreamSlot() = default;
  ~StreamSlot() { open_event_streams().fetch_sub(1); }
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;
};

}  // namespace

http::Response events_handler(const AppState& state, const EventStreamOptions& options) {
  if (open_event_streams().fetch_add(1) >= options.max_streams) {
    open_event_streams().fetch_sub(1);
    return http::json({{"error", std::string(kTooManyStreams)}}, 503);
  }
  auto slot = std::make_shared<StreamSlot>();
  // Subscribe before the snapshot is built, so that nothing published in
  // between is lost: the stream then starts with a snapshot that may already
  // include a change it later reports again, which a view shrugs off.
  auto receiver = std::make_shared<events::Receiver>(state.events->subscribe());
  // A snapshot that cannot be built leaves a bare "stats" event: the view
  // still learns it is connected and the task's next snapshot fills it in.
  events::Stats stats;
  try {
    stats.snapshot = std::make_shared<const stats::TavroStats>(stats::build_snapshot(state));
  } catch (const std::exception&) {
  }
  std::string first = sse_wire(sse_event(events::Message{std::move(stats)}));

  http::Response res;
  res.content_type = "text/event-stream";
  res.set_header("cache-control", "no-cache");
  res.chunked = [slot, receiver, first = std::move(first), keep_alive = options.keep_alive,
                 check = options.peer_check](http::BodySink& sink) {
    if (!sink.write(first)) return;
    auto last_sent = std::chrono::steady_clock::now();
    while (!sink.stop.stop_requested()) {
      // Waits in short steps, so that a tab that closed frees its slot at
      // once rather than at the next keep-alive.
      const auto until_keep_alive = keep_alive - (std::chrono::steady_clock::now() - last_sent);
      const auto wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(until_keep_alive),
                                   std::chrono::milliseconds(0), check);
      auto item = receiver->recv(sink.stop, wait);
      if (sink.stop.stop_requested()) return;
      if (!item) {
        if (sink.peer_open && !sink.peer_open()) return;
        if (std::chrono::steady_clock::now() - last_sent < keep_alive) continue;
      }
      // Nothing for a while: a comment keeps proxies and the browser from
      // taking the connection for dead.
      const std::string wire = item ? sse_wire(sse_stream_item(*item)) : std::string(":\n\n");
      if (!sink.write(wire)) return;
      last_sent = std::chrono::steady_clock::now();
    }
  };
  return res;
}

}  // namespace quillfen::api
