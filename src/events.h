// The event bus: live changes (activity entries, job summaries, removals,
// progress, statistics snapshots) from the parts of the daemon that make them
// to everything that shows them as they happen, chiefly the dashboard's event
// stream, which subscribes once per open connection.
//
// The bus is a broadcast channel of capacity 64 created once at daemon start;
// its sending end is shared through AppState. Senders never wait and hold no
// lock of their own; a receiver sees only what was sent after it subscribed,
// and one that falls more than 64 messages behind loses the oldest and is
// told how many on its next receive (runtime::Lagged).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "activity.h"
#include "platform/runtime.h"
#include "spool.h"

namespace quillfen::stats {
struct TavroStats;
}  // namespace quillfen::stats

namespace quillfen::events {

struct JobRemoved {
  std::int64_t id = 0;
};

// Where one job is now. `stage` is a short label of its current step, chosen
// by the sender; `progress` runs from 0 to 1 and is sent as null when it is
// not a finite number.
struct Progress {
  std::string episode_id;
  std::string title;
  std::string stage;
  double progress = 0;
};

// One statistics snapshot, the record GET /api/stats answers. The message
// writes it as that route does, every object's keys in the record's own
// order, so a view reads the same document from both. Without a snapshot
// (none could be built) the message is a bare {"kind":"stats"}.
struct Stats {
  std::shared_ptr<const stats::TavroStats> snapshot;
};

// The kinds, in declaration order; the index of Message::payload.
enum class Kind { Activity, Job, JobRemoved, Progress, Stats };

// One message on the bus.
struct Message {
  std::variant<Event, Job, JobRemoved, Progress, Stats> payload;

  Kind kind() const { return static_cast<Kind>(payload.index()); }
};

// "activity", "job", "job_removed", "progress" or "stats".
std::string_view kind_name(Kind kind);

// The message's compact JSON: one object whose first key is "kind" with the
// kind's name, followed by the payload's keys in their record order. An
// activity message therefore carries "kind" twice: the tag first, then the
// event's own kind (readers that keep the last duplicate see the event's).
std::string to_json(const Message& message);

using Bus = runtime::Broadcast<Message>;
using Sender = std::shared_ptr<Bus>;
using Receiver = Bus::Receiver;

// A new bus with capacity 64 and no subscriber yet. Subscribe with
// `sender->subscribe()`; send with `sender->send(message)`, which returns
// how many receivers existed (0: the message was dropped).
Sender new_bus();

inline constexpr size_t kCapacity = 64;

}  // namespace quillfen::events
