#include "events.h"

#include <array>

#include "platform/json.h"

namespace quillfen {

template <>
struct json::Shape<events::Progress> {
  static constexpr std::string_view name = "Progress";
  static constexpr auto fields = std::tuple{
      json::required("episodeId", &events::Progress::episode_id), json::required("title", &events::Progress::title),
      json::required("stage", &events::Progress::stage), json::required("progress", &events::Progress::progress)};
};

namespace events {

namespace {

// The snapshot's members in the order the stream sends them.
constexpr std::array<std::string_view, 13> kStatsKeys{
    "schema", "generatedAt", "companion", "host",  "transcription",   "totals",     "window24h",
    "window7d", "savings",   "queue",     "processingUsage", "stageUsage", "update",
};

void write_stats(json::Writer& w, const nlohmann::json& snapshot) {
  if (!snapshot.is_object()) return;
  for (auto key : kStatsKeys) {
    auto it = snapshot.find(std::string(key));
    if (it == snapshot.end()) continue;
    // A snapshot without update information sends no "update" key at all.
    if (key == "update" && it->is_null()) continue;
    w.member(key, *it);
  }
}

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
  return "";
}

std::string to_json(const Message& message) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("kind");
  w.string(kind_name(message.kind()));
  std::visit(Overloaded{
                 [&](const Event& e) { w.fields(e); },
                 [&](const Job& j) { w.fields(j); },
                 [&](const JobRemoved& r) { w.member("id", r.id); },
                 [&](const Progress& p) { w.fields(p); },
                 [&](const Stats& s) { write_stats(w, s.snapshot); },
             },
             message.payload);
  w.end_object();
  return out;
}

Sender new_bus() { return Bus::create(kCapacity); }

}  // namespace events
}  // namespace quillfen
