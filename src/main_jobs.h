// The live job table's operations and the job events: how the worker, the
// watcher, the local API and `add` tell the world that something happened to
// a job (the event bus, the activity log, the webhooks, the account's status
// report), and the `add` / `transcribe` command.
//
// Every operation here acts on the job of the AppState copy it is given
// (state.current_job_id; key 0, so no entry, when it has none). None of them
// fails its caller except check_cancel_requested; notifications are logged or
// dropped, and network sends run on threads of their own.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "activity.h"
#include "app_state.h"
#include "events.h"
#include "platform/process.h"

namespace quillfen::cli {
struct Add;
struct Transcribe;
}  // namespace quillfen::cli

namespace quillfen::main {

// ---- Live job table

// The key of the state's job: its current job id, or 0.
std::int64_t live_key(const AppState& state);

// Creates (or overwrites) the entry of the state's job with fresh values and
// returns its cancel flag. Nothing is stored for a state without a job (the
// flag then belongs to nothing).
process::StopFlag add_live_job(const AppState& state, std::string episode_id, std::string title);

// The entry's cancel flag, or a new clear flag that is stored nowhere.
process::StopFlag job_cancel_flag(const AppState& state);

// Raises the job's cancel flag when the owner asked for a cancel in the spool
// (read for the absolute job id, so a first pass reads its job's row), then
// throws JobCancelled when the flag is set, now or before. A failed spool
// read throws that error and leaves the flag alone. The table's mutex and the
// spool's are taken one after the other, never together.
void check_cancel_requested(const AppState& state);

// Stores a static phase label ("downloading", "transcribing", ...); nothing
// when there is no entry.
void set_job_phase(const AppState& state, std::string_view phase);
// The same, for blocking threads (our threads all block; kept as its own
// name for the callers that run off the pipeline's thread).
void set_job_phase_blocking(const AppState& state, std::string_view phase);
// Stores the compute lane ("io", "cpu", "gpu", "system") and its state
// ("running", "waiting"), both static texts.
void set_job_live_info(const AppState& state, std::string_view lane, std::string_view lane_state);
// Removes the state's entry; earlier copies of its flag keep their value.
void remove_live_job(const AppState& state);

// ---- Job events

// Sends on the bus; dropped silently when nobody listens.
void emit_event(const events::Sender& events, events::Message message);

// Re-reads the job and sends it as a job message. A failed read is a debug
// line "could not re-read job {} to publish it"; a missing job sends nothing.
void publish_job_update(const AppState& state, std::int64_t job_id);

// Records an activity row; on success hands it to the webhooks, then to the
// bus. Then, even when the row failed ("could not record activity", WARN),
// reports the episode's status by kind: queued → queued, started →
// downloading, written → done (progress 1), failed → failed with
// describe_failure of the detail ("" when none); other kinds and a missing
// episode id report nothing. Never waits for the network.
void record_activity(const AppState& state, ActivityKind kind, const std::optional<std::string>& episode_id,
                     const std::optional<std::string>& title, const std::optional<std::string>& detail);

// Clamps the progress into 0..1, stores it in the state's live entry, sends
// a progress message (episode, title, stage = the phase) and reports
// "transcribing" with it. Nothing without a live entry.
void publish_progress_blocking(const AppState& state, double progress);

// The same for a download's progress (the speech model's), without the
// report: the account would read "transcribing" while nothing is.
void publish_download_progress_blocking(const AppState& state, double progress);

struct FailureReason {
  std::string_view code;  // "no_enclosure", "relative_enclosure", "attempts_exhausted",
                          // "no_transcript_produced" or "other"
  std::string detail;     // at most 500 characters
  bool operator==(const FailureReason&) const = default;
};

// The reason code and detail that a failed job's status report carries.
FailureReason describe_failure(std::string_view text);

// "not yet", "{}s ago", "{}m ago", "{}h ago" or "{}d ago" for a Unix time in
// seconds, against `now_unix` (or the system clock).
std::string format_age(std::optional<std::int64_t> at, std::int64_t now_unix);
std::string format_age(std::optional<std::int64_t> at);

// ---- add / transcribe

// What queueing an episode on the owner's request gave: the job's id and
// whether the job now waits in the queue (a done, pending, working or
// cancelled job stays as it was).
struct ExplicitEnqueue {
  std::int64_t id = 0;
  bool queued = false;
};

// Inserts or updates the episode's job with the requested language, raises a
// queued job to the explicit tier of the queue policy with reason `why`, and
// reads the job's state, all in one spool hold; then records the "queued"
// activity, only for a job that is queued. Throws the spool's errors.
ExplicitEnqueue enqueue_explicitly(const AppState& state, const std::string& episode_id, const std::string& title,
                                   const std::optional<std::string>& language, std::string_view why);

// enqueue_explicitly with reason "Explicit CLI request"; returns the line
// "queued job {id} for {episode}\n". Does not wait for the notifications it
// started.
std::string add_episode(const AppState& state, const std::string& episode_id, const std::string& title,
                        const std::optional<std::string>& language);

// The command arms: add_episode, the line on standard output, then at most
// 5 s in all for the webhook posts and the status upload to finish.
void add_command(const cli::Add& args, const AppState& state);
void transcribe_command(const cli::Transcribe& args, const AppState& state);

}  // namespace quillfen::main
