// The live job table's operations, the job events and `add`.
#include "main_jobs.h"

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "cli.h"
#include "errors.h"
#include "main_app.h"
#include "platform/log.h"
#include "platform/text_utf8.h"
#include "priority_policy.h"
#include "tavro_status.h"
#include "webhook.h"

namespace quillfen::main {

namespace {

constexpr std::string_view kTarget = "quillfen";

// Characters (Unicode scalar values) of valid UTF-8 text, as byte offsets of
// each character's start.
std::size_t byte_offset_of_char(std::string_view text, std::size_t chars) {
  // The lead byte gives the length: below 0x80 is one byte, 0xC3 two, 0xE2 three, the rest four.
  // For "é!" and one character the offset is 2. The text must be valid UTF-8, because a stray
  // continuation byte would be taken as a four-byte lead.
  std::size_t i = 0;
  for (std::size_t n = 0; n < chars && i < text.size(); ++n) {
    const auto c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : 4;
  }
  // A sequence cut short at the end would step past the text, and substr needs an offset inside
  // it.
  return std::min(i, text.size());
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // Counts the bytes that aren't continuation bytes (10xxxxxx), so "é", stored as C3 A9, counts
  // once.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

// ---- Live job table

std::int64_t live_key(const AppState& state) { return state.current_job_id.value_or(0); }

process::StopFlag add_live_job(const AppState& state, std::string episode_id, std::string title) {
  LiveJob job = new_live_job(live_key(state), std::move(episode_id), std::move(title));
  // Taken before the job is moved into the table. The caller and later job_cancel_flag lookups
  // share this flag, so setting it through one is seen by the other.
  process::StopFlag flag = job.cancel;
  state.live_jobs.insert(std::move(job));
  return flag;
}

process::StopFlag job_cancel_flag(const AppState& state) {
  process::StopFlag flag;
  state.live_jobs.update(live_key(state), [&](LiveJob& job) { flag = job.cancel; });
  // Without a live entry the caller gets a new, unset flag and needs no null test, but setting
  // that flag reaches nobody else.
  return flag ? flag : process::make_stop_flag();
}

// Joins two sources of cancellation, the live flag in memory and the request recorded in the
// spool. A recorded request is copied into the flag, so other holders of the flag see it as well.
// The spool is held for the query alone, and the throw comes after it.
void check_cancel_requested(const AppState& state) {
  process::StopFlag flag = job_cancel_flag(state);
  if (state.current_job_id) {
    // The spool is asked with the positive id, so -42 and 42 look at the same row, while live_key
    // keeps the sign and gives them separate live entries.
    const std::int64_t id = *state.current_job_id < 0 ? -*state.current_job_id : *state.current_job_id;
    const bool requested = state.spool.with([&](Spool& s) { return spool::is_cancel_requested(s, id); });
    if (requested) flag->store(true);
  }
  if (flag->load()) throw JobCancelled();
}

void set_job_phase(const AppState& state, std::string_view phase) {
  state.live_jobs.update(live_key(state), [&](LiveJob& job) {
    job.phase = phase;
    // Set on the first entry into the phase only, so setting the phase again doesn't restart the
    // measured time. The steady clock isn't moved by changes to the system time.
    if (phase == "transcribing" && !job.transcribing_since) job.transcribing_since = std::chrono::steady_clock::now();
  });
}

void set_job_phase_blocking(const AppState& state, std::string_view phase) { set_job_phase(state, phase); }

void set_job_live_info(const AppState& state, std::string_view lane, std::string_view lane_state) {
  state.live_jobs.update(live_key(state), [&](LiveJob& job) {
    job.lane = lane;
    job.lane_state = lane_state;
  });
}

void remove_live_job(const AppState& state) { state.live_jobs.remove(live_key(state)); }

// ---- Job events

void emit_event(const events::Sender& events, events::Message message) {
  if (events) events->send(std::move(message));
}

// Reads the job back, so subscribers get the row as stored. A read error is logged and swallowed,
// because publishing must not fail the job, and a row that is gone publishes nothing.
void publish_job_update(const AppState& state, std::int64_t job_id) {
  std::optional<Job> job;
  try {
    job = state.spool.with([&](Spool& s) { return spool::job_by_id(s, job_id); });
  } catch (const std::exception& e) {
    log::debug(kTarget, fmt::format("could not re-read job {} to publish it", job_id), {{"err", top_message(e)}});
    return;
  }
  if (job) emit_event(state.events, events::Message{std::move(*job)});
}

// Records first, since the stored event is what the webhooks and pages receive; if recording
// fails, they get nothing. The account's status doesn't depend on that record and is reported
// either way, provided there is an episode id.
void record_activity(const AppState& state, ActivityKind kind, const std::optional<std::string>& episode_id,
                     const std::optional<std::string>& title, const std::optional<std::string>& detail) {
  std::optional<Event> event;
  try {
    event = state.spool.with([&](Spool& s) { return activity::record(s.db(), kind, episode_id, title, detail); });
  } catch (const std::exception& e) {
    log::warn(kTarget, "could not record activity", {{"err", top_message(e)}});
  }
  if (event) {
    webhook::emit(state.webhooks, *event);
    emit_event(state.events, events::Message{*event});
  }
  if (!episode_id) return;
  using tavro_status::Status;
  switch (kind) {
    case ActivityKind::Queued:
      tavro_status::report(state, *episode_id, Status::Queued);
      break;
    case ActivityKind::Started:
      tavro_status::report(state, *episode_id, Status::Downloading);
      break;
    case ActivityKind::Written:
      tavro_status::report(state, *episode_id, Status::Done, 1.0);
      break;
    case ActivityKind::Failed: {
      // A failure without detail is described from empty text, which yields the code "other".
      FailureReason reason = describe_failure(detail.value_or(""));
      tavro_status::report(state, *episode_id, Status::Failed, std::nullopt, std::nullopt, std::string(reason.code),
                           reason.detail);
      break;
    }
    // These kinds report no status from here. They are listed instead of using a default label, so
    // a compiler that checks enum switches can point out a newly added kind.
    case ActivityKind::Transcribed:
    case ActivityKind::Deferred:
    case ActivityKind::Settings:
      break;
  }
}

namespace {

// Stores the progress in the job's live entry and sends it to the pages;
// a transcription's progress goes to the account's status too.
void publish_live_progress(const AppState& state, double progress, bool report_status) {
  // NaN counts as no progress made.
  const double clamped = std::isnan(progress) ? 0.0 : std::clamp(progress, 0.0, 1.0);
  events::Progress message;
  const bool found = state.live_jobs.update(live_key(state), [&](LiveJob& job) {
    job.progress = clamped;
    // Kept from the first report in this phase; later reports change only the progress itself.
    if (job.phase == "transcribing" && !job.transcribing_first_progress) job.transcribing_first_progress = clamped;
    message.episode_id = job.episode_id;
    message.title = job.title;
    message.stage = std::string(job.phase);
  });
  // A job that has left the live table sends neither an event nor a status.
  if (!found) return;
  // Copied because the message is moved into the event before the status report needs the id.
  const std::string episode_id = message.episode_id;
  message.progress = clamped;
  emit_event(state.events, events::Message{std::move(message)});
  if (report_status) tavro_status::report(state, episode_id, tavro_status::Status::Transcribing, clamped);
}

}  // namespace

void publish_progress_blocking(const AppState& state, double progress) { publish_live_progress(state, progress, true); }

void publish_download_progress_blocking(const AppState& state, double progress) {
  publish_live_progress(state, progress, false);
}

FailureReason describe_failure(std::string_view raw) {
  // Invalid bytes are replaced first, because the counting and cutting below rely on valid UTF-8.
  const std::string text = utf8::lossy(raw);
  const std::string_view t = text;
  FailureReason reason{"other", {}};
  for (std::string_view code : {"no_enclosure", "relative_enclosure", "attempts_exhausted"}) {
    // The code must be followed at once by a colon: "no_enclosure: gone" matches, "no_enclosures:
    // gone" doesn't. The size test comes first so that the index is in range. The detail keeps the
    // prefix.
    if (t.size() > code.size() && t.substr(0, code.size()) == code && t[code.size()] == ':') {
      reason.code = code;
      break;
    }
  }
  if (reason.code == "other" && t.find("the recogniser produced no cues") != std::string_view::npos) {
    reason.code = "no_transcript_produced";
  }
  constexpr std::size_t kMax = 500;
  // The limit counts characters and includes the dots: 500 characters stay whole, while 600 become
  // the first 497 plus "...".
  if (char_count(t) <= kMax) {
    reason.detail = text;
  } else {
    reason.detail = std::string(t.substr(0, byte_offset_of_char(t, kMax - 3))) + "...";
  }
  return reason;
}

std::string format_age(std::optional<std::int64_t> at, std::int64_t now_unix) {
  if (!at) return "not yet";
  // A time in the future gives an age of 0, never a negative one. The divisions below round down,
  // so 119 seconds read "1m ago" and 7199 read "1h ago".
  const std::int64_t age = std::max<std::int64_t>(0, std::max<std::int64_t>(0, now_unix) - *at);
  if (age < 60) return fmt::format("{}s ago", age);
  if (age < 3600) return fmt::format("{}m ago", age / 60);
  if (age < 86400) return fmt::format("{}h ago", age / 3600);
  return fmt::format("{}d ago", age / 86400);
}

std::string format_age(std::optional<std::int64_t> at) {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return format_age(at, secs);
}

// ---- add / transcribe

ExplicitEnqueue enqueue_explicitly(const AppState& state, const std::string& episode_id, const std::string& title,
                                   const std::optional<std::string>& language, std::string_view why) {
  const priority::Policy policy = priority::load_policy(state.config->data_dir);
  const std::int64_t rank = priority::source_priority(policy, "explicit", 0);
  const ExplicitEnqueue result = state.spool.with([&](Spool& s) {
    ExplicitEnqueue r;
    // The priority is raised in the same hold as the insertion, so no other user of this spool
    // object sees the job in between at its earlier rank.
    r.id = spool::enqueue_with_language(s, episode_id, title, language);
    spool::raise_queued_priority(s, episode_id, rank, why);
    // Read in the same hold: a job that stayed done or failed must not be
    // announced as queued to the webhooks and the account.
    const auto job = spool::job_by_id(s, r.id);
    r.queued = job && job->state == JobState::Queued;
    return r;
  });
  // Runs after the hold has ended, since record_activity takes the spool itself.
  if (result.queued) record_activity(state, ActivityKind::Queued, episode_id, title, std::nullopt);
  return result;
}

std::string add_episode(const AppState& state, const std::string& episode_id, const std::string& title,
                        const std::optional<std::string>& language) {
  const auto queued = enqueue_explicitly(state, episode_id, title, language, "Explicit CLI request");
  return fmt::format("queued job {} for {}\n", queued.id, episode_id);
}

namespace {

void run_add(const std::string& episode_id, const std::string& title, const std::optional<std::string>& language,
             const AppState& state) {
  // The webhook posts and the status upload started here run on threads of
  // their own and are not waited for: the job is in the spool, which is what
  // the daemon and the dashboard read, and a peer that is slow to answer
  // must not hold the owner's prompt. The process exit gives them the
  // moment it gives every detached task, and cuts off what is still going.
  write_stdout(add_episode(state, episode_id, title, language));
}

}  // namespace

void add_command(const cli::Add& args, const AppState& state) {
  run_add(args.episode_id, args.title, args.language, state);
}

// Takes the same road as `add`: it queues the episode and returns, and doesn't transcribe here.
void transcribe_command(const cli::Transcribe& args, const AppState& state) {
  run_add(args.episode_id, args.title, args.language, state);
}

}  // namespace quillfen::main
