/*
 * Writes a bus message as one JSON object and creates the bus that carries such messages. to_json
 * puts the kind's name first, then lets the payload's type choose which keys follow in the same
 * object.
 */
#include "events.h"

#include "platform/json.h"
#include "stats.h"

namespace quillfen {

// This specialisation has to stand ahead of to_json, which writes Progress through its field list.
template <>
struct json::Shape<events::Progress> {
  static constexpr std::string_view name = "Progress";
  static constexpr auto fields = std::tuple{
      json::required("episodeId", &events::Progress::episode_id), json::required("title", &events::Progress::title),
      json::required("stage", &events::Progress::stage), json::required("progress", &events::Progress::progress)};
};

namespace events {

namespace {

// Merges several lambdas into one callable, so that std::visit picks by payload type. A payload
// type that no lambda accepts fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Activity: return "activity";
    case Kind::Job: return "job";
    case Kind::JobRemoved: return "job_removed";
    case Kind::Progress: return "progress";
    case Kind::Stats: return "stats";
  }
  // Reached only by a value that is none of the enumerators.
  return "";
}

std::string to_json(const Message& message) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("kind");
  w.string(kind_name(message.kind()));
  // Payload keys join the object already open: a JobRemoved with id 7 gives
  // {"kind":"job_removed","id":7}.
  std::visit(Overloaded{
                 [&](const Event& e) { w.fields(e); },
                 [&](const Job& j) { w.fields(j); },
                 [&](const JobRemoved& r) { w.member("id", r.id); },
                 [&](const Progress& p) { w.fields(p); },
                 [&](const Stats& s) {
                   if (s.snapshot) stats::write_snapshot_fields(w, *s.snapshot);
                 },
             },
             message.payload);
  w.end_object();
  return out;
}

Sender new_bus() { return Bus::create(kCapacity); }

}  // namespace events
}  // namespace quillfen
