/*
 * Turns a status change of an episode into at most one background PUT. report asks
 * StatusMemory::note whether the report is due, builds the body with the stage start that note
 * returns, and passes it to send_in_order, whose thread calls send_report. Copies of a
 * StatusMemory share one State, in which one mutex guards the last reports and another the
 * outboxes, so neither is held during a send. Since note stamps a report as sent before it leaves,
 * a failed send still counts towards the spacing.
 */
#include "tavro_status.h"

#include <cmath>

#include <fmt/format.h>

#include "app_state.h"
#include "config_runtime.h"
#include "device.h"
#include "platform/detached.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/text_utf8.h"

namespace quillfen::tavro_status {

namespace {

constexpr std::string_view kTarget = "quillfen::tavro_status";
constexpr std::string_view kLabel = "PUT tavro status";

}  // namespace

// Without a default case, compilers can warn when a new enumerator has no name here. The return
// after the switch covers a value outside the enum.
std::string_view status_name(Status status) {
  switch (status) {
    case Status::Queued: return "queued";
    case Status::Downloading: return "downloading";
    case Status::Transcribing: return "transcribing";
    case Status::Analyzing: return "analyzing";
    case Status::Done: return "done";
    case Status::Failed: return "failed";
    case Status::Skipped: return "skipped";
  }
  return "queued";
}

bool is_settled(Status status) {
  return status == Status::Done || status == Status::Failed || status == Status::Skipped;
}

std::string snapshot_json(const StatusSnapshot& s) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.member("episodeId", s.episode_id);
  w.member("status", s.status);
  w.member("stageStartedAt", s.stage_started_at);
  w.member("updatedAt", s.updated_at);
  w.end_object();
  return out;
}

void forget_settled(Entries& entries, std::chrono::steady_clock::time_point now) {
  for (auto it = entries.begin(); it != entries.end();) {
    const LastReport& r = it->second;
    // The check against now comes first, so the subtraction cannot go negative. The cast drops
    // fractions: 599.9 seconds count as 599 and the entry stays. An entry whose status is not
    // settled is kept however old it is.
    const bool old = r.last_sent && *r.last_sent <= now &&
                     std::chrono::duration_cast<std::chrono::seconds>(now - *r.last_sent) >= kForgetSettledAfter;
    if (is_settled(r.status) && old) {
      it = entries.erase(it);
    } else {
      ++it;
    }
  }
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(t);
  // floor rounds towards the past, where a cast would round towards zero. Half a second before
  // 1970 thus falls on 1969-12-31 with 23:59:59.5 since midnight, not on a negative time of day.
  const auto day = floor<days>(ns);
  const year_month_day ymd{day};
  const int y = static_cast<int>(ymd.year());
  if (y < 0 || y > 9999) return "1970-01-01T00:00:00Z";
  const auto since_midnight = ns - day;
  const auto secs = floor<seconds>(since_midnight);
  const hh_mm_ss<seconds> hms{secs};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                                hms.seconds().count());
  const long long frac = (since_midnight - secs).count();
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros that carry the scale: 5000000 ns become
    // "005000000" and then ".005".
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  out += "Z";
  return out;
}

std::string rfc3339() { return rfc3339(std::chrono::system_clock::now()); }

// All six keys are written every time, with null for an absent value. JSON has no form for NaN or
// infinity, so such a progress becomes null too.
std::string report_body(Status status, std::optional<double> progress, std::optional<std::int64_t> position,
                        const std::optional<std::string>& reason_code,
                        const std::optional<std::string>& reason_detail, const std::string& stage_started_at) {
  std::string out;
  json::Writer w(out);
  // Keys in byte order.
  w.begin_object();
  w.key("position");
  if (position) w.number(*position); else w.null();
  w.key("progress");
  if (progress && std::isfinite(*progress)) w.number(*progress); else w.null();
  w.key("reasonCode");
  if (reason_code) w.string(*reason_code); else w.null();
  w.key("reasonDetail");
  if (reason_detail) w.string(*reason_detail); else w.null();
  w.member("stageStartedAt", stage_started_at);
  w.member("status", std::string(status_name(status)));
  w.end_object();
  return out;
}

StatusMemory::StatusMemory(Clocks clocks) : state_(std::make_shared<State>()) { state_->clocks = std::move(clocks); }

std::optional<std::string> StatusMemory::note(const std::string& episode_id, Status status) const {
  // The time is taken before the lock, so another thread may already have stored a later
  // last_sent. The check below treats that as no time passed.
  const auto now = state_->clocks.monotonic();
  std::lock_guard l(state_->mutex);
  // Once a settled entry is forgotten, the same status reported again counts as new: it is due at
  // once and gets a fresh stage start.
  forget_settled(state_->entries, now);
  const std::string stamp = rfc3339(state_->clocks.wall());
  auto it = state_->entries.find(episode_id);
  // A new episode or a changed status stays due. For one status reported at 0, 1.5 and 2 seconds,
  // the first and third go out, since exactly 2 seconds is enough.
  bool due = true;
  if (it == state_->entries.end()) {
    it = state_->entries.emplace(episode_id, LastReport{status, stamp, stamp, std::nullopt}).first;
  } else if (it->second.status != status) {
    it->second.status = status;
    it->second.stage_started_at = stamp;
    it->second.updated_at = stamp;
  } else {
    it->second.updated_at = stamp;
    const auto& last = it->second.last_sent;
    // A clock that went back counts as no time passed.
    due = !last || (now > *last && now - *last >= kMinimumSpacing);
  }
  if (!due) return std::nullopt;
  it->second.last_sent = now;
  return it->second.stage_started_at;
}

std::vector<StatusSnapshot> StatusMemory::snapshot() const {
  std::lock_guard l(state_->mutex);
  std::vector<StatusSnapshot> out;
  out.reserve(state_->entries.size());
  for (const auto& [id, r] : state_->entries) {
    out.push_back({id, std::string(status_name(r.status)), r.stage_started_at, r.updated_at});
  }
  return out;
}

void StatusMemory::send_in_order(const std::string& episode_id, std::string body,
                                 std::function<void(const std::string& body)> send) const {
  {
    std::lock_guard l(state_->outbox_mutex);
    // An outbox exists while a thread is working for that episode. Setting in_flight under the
    // lock keeps a second caller from starting another thread, which could overtake the first.
    Outbox& box = state_->outboxes[episode_id];
    if (box.in_flight) {
      box.waiting = std::move(body);  // an older waiting report is superseded
      return;
    }
    box.in_flight = true;
  }
  // The thread holds its own reference to the state, so it can finish after the last StatusMemory
  // handle is gone.
  std::shared_ptr<State> st = state_;
  detached::spawn([st, episode_id, body = std::move(body), send = std::move(send)]() mutable {
    std::string next = std::move(body);
    while (true) {
      // An exception must not leave the loop: the outbox would stay marked in flight, and an
      // exception escaping a thread ends the process.
      try {
        send(next);
      } catch (...) {
      }
      // Looking for a waiting body and erasing the outbox happen under one lock, so a new report
      // either is picked up here or finds no outbox and starts its own thread. If B and then C
      // arrive while A is being sent, A and C go out.
      std::lock_guard l(st->outbox_mutex);
      auto it = st->outboxes.find(episode_id);
      if (it == st->outboxes.end() || !it->second.waiting) {
        if (it != st->outboxes.end()) st->outboxes.erase(it);
        return;
      }
      next = std::move(*it->second.waiting);
      it->second.waiting.reset();
    }
  });
}

void report(const AppState& state, const std::string& episode_id, Status status, std::optional<double> progress,
            std::optional<std::int64_t> position, const std::optional<std::string>& reason_code,
            const std::optional<std::string>& reason_detail) {
  std::optional<std::string> stage_started_at;
  std::string body;
  try {
    stage_started_at = state.status_reports.note(episode_id, status);
    if (!stage_started_at) return;
    body = report_body(status, progress, position, reason_code, reason_detail, *stage_started_at);
  } catch (const std::exception& e) {
    // Only text that is not UTF-8 can get here; a report is never worth a
    // failure of its caller.
    log::debug(kTarget, "tavro status report not sent — advisory, dropped",
               {{"episode", episode_id}, {"err", top_message(e)}});
    return;
  }
  // The background send can outlast the caller's reference, so the lambda keeps its own copy of
  // the state.
  AppState copy = state;
  state.status_reports.send_in_order(episode_id, std::move(body),
                                     [copy, episode_id](const std::string& b) { send_report(copy, episode_id, b); });
}

void send_report(const AppState& state, const std::string& episode_id, const std::string& body) {
  try {
    // The pairing is looked up at sending time, so a body that waited in the outbox goes by the
    // pairing in force now.
    const DeviceClient client = device::client_for_pairing(*state.config);
    if (client.kind() == device::TargetKind::Phone) return;
    if (episode_id.empty() || episode_id == "." || episode_id == "..") {
      // The HTTP client folds dot segments, which would send the report and
      // its token to another route.
      log::debug(kTarget, "tavro status report not sent — the episode id cannot be a path segment",
                 {{"episode", episode_id}});
      return;
    }
    const std::string path = "/v1/tavro/status/" + device::encode_path_segment(episode_id);
    http::ClientRequest req = client.request("PUT", path);
    req.json(body);
    const device::Reply reply = client.send(req, kLabel);
    if (reply.success()) return;
    // Thrown so that a refused request ends in the same debug line as a failed one. The reply may
    // hold bytes that are not UTF-8, hence the lossy conversion before it joins the message.
    throw Error(fmt::format("{} → {}: {}", kLabel, device::status_text(reply.status), device::body_excerpt(utf8::lossy(reply.body))));
  } catch (const std::exception& e) {
    log::debug(kTarget, "tavro status report not sent — advisory, dropped",
               {{"episode", episode_id}, {"err", top_message(e)}});
  }
}

std::vector<StatusSnapshot> snapshot(const StatusMemory& memory) { return memory.snapshot(); }

}  // namespace quillfen::tavro_status
