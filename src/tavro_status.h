// Per-episode status reports to the account: queued, downloading,
// transcribing, analyzing, done, failed or skipped, with progress and reason.
//
// A memory of the last report per episode (StatusMemory, kept in AppState
// for the life of the process, never on disk) decides whether a report goes
// out: a change of status always does, a repetition of the same status at
// most every 2 seconds. Due reports are sent as PUT
// /v1/tavro/status/{episodeId} in account mode only, on threads of their
// own; callers never wait for the network, and a failed send is one debug
// line, never retried.
//
// One episode's sends go out one at a time and in order: while one is in
// flight, a later due report waits, and a still later one replaces it (only
// the newest waits), so the account never sees an older status arrive after
// a newer one.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfen {
struct AppState;
}

namespace quillfen::tavro_status {

enum class Status { Queued, Downloading, Transcribing, Analyzing, Done, Failed, Skipped };

// "queued", "downloading", ...
std::string_view status_name(Status status);
// done, failed and skipped.
bool is_settled(Status status);

struct LastReport {
  Status status = Status::Queued;
  std::string stage_started_at;  // RFC 3339: the report that first carried this status
  std::string updated_at;        // RFC 3339: the latest report, sent or not
  std::optional<std::chrono::steady_clock::time_point> last_sent;
};

struct StatusSnapshot {
  std::string episode_id;
  std::string status;
  std::string stage_started_at;
  std::string updated_at;
  bool operator==(const StatusSnapshot&) const = default;
};

// {"episodeId","status","stageStartedAt","updatedAt"}, compact.
std::string snapshot_json(const StatusSnapshot& s);

struct Clocks {
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
  std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
};

inline constexpr std::chrono::seconds kMinimumSpacing{2};
inline constexpr std::chrono::seconds kForgetSettledAfter{600};

using Entries = std::map<std::string, LastReport>;

// Removes every settled entry that has a last-sent instant at least 600
// whole seconds before `now` (instants after `now` stay).
void forget_settled(Entries& entries, std::chrono::steady_clock::time_point now);

// The time in UTC: "2026-03-01T09:12:45Z", with a fraction of one to nine
// digits (trailing zeros removed) when the second has one; a year outside 0
// to 9999 gives "1970-01-01T00:00:00Z".
std::string rfc3339(std::chrono::system_clock::time_point t);
std::string rfc3339();

// The report body: {"position","progress","reasonCode","reasonDetail",
// "stageStartedAt","status"}, compact; a progress that is not finite is
// null.
std::string report_body(Status status, std::optional<double> progress, std::optional<std::int64_t> position,
                        const std::optional<std::string>& reason_code,
                        const std::optional<std::string>& reason_detail, const std::string& stage_started_at);

// A shared handle (copies share one memory); never null.
class StatusMemory {
 public:
  StatusMemory() : StatusMemory(Clocks{}) {}
  explicit StatusMemory(Clocks clocks);

  // Records one report (forgetting settled entries first) and returns the
  // stageStartedAt to send when it is due; nothing when it is not.
  std::optional<std::string> note(const std::string& episode_id, Status status) const;

  // The entries, in no particular order.
  std::vector<StatusSnapshot> snapshot() const;

  // Hands `body` for `episode_id` to `send` on a thread of its own, after
  // any send of that episode still in flight; a body already waiting there
  // is replaced (dropped).
  void send_in_order(const std::string& episode_id, std::string body,
                     std::function<void(const std::string& body)> send) const;

 private:
  struct Outbox {
    bool in_flight = false;
    std::optional<std::string> waiting;
  };
  struct State {
    Clocks clocks;
    mutable std::mutex mutex;
    Entries entries;  // guarded by mutex
    mutable std::mutex outbox_mutex;
    std::map<std::string, Outbox> outboxes;  // guarded by outbox_mutex
  };
  std::shared_ptr<State> state_;
};

// Records the report in state.status_reports and, when it is due, sends it
// in the background (send_report). Never waits for the network; never fails.
void report(const AppState& state, const std::string& episode_id, Status status,
            std::optional<double> progress = std::nullopt, std::optional<std::int64_t> position = std::nullopt,
            const std::optional<std::string>& reason_code = std::nullopt,
            const std::optional<std::string>& reason_detail = std::nullopt);

// One PUT of `body` for the episode to the account service, run to its end on
// the calling thread. Phone mode: nothing. An id that is "", "." or ".."
// sends nothing (a debug line). A failure is one debug line "tavro status
// report not sent — advisory, dropped" (episode, err).
void send_report(const AppState& state, const std::string& episode_id, const std::string& body);

// state.status_reports' entries.
std::vector<StatusSnapshot> snapshot(const StatusMemory& memory);

}  // namespace quillfen::tavro_status
