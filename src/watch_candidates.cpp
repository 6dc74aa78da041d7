// What every source of the watch pass asks before it queues an episode:
// is its audio usable, is it eligible at all, and did the job really end up
// queued.
#include <fmt/format.h>

#include "activity.h"
#include "main_jobs.h"
#include "platform/log.h"
#include "platform/url.h"
#include "priority_policy.h"
#include "private_feeds.h"
#include "tavro_status.h"
#include "text_unicode.h"
#include "watch.h"

namespace quillfen::watch {

std::string_view reason_code(IneligibleReason reason) {
  switch (reason) {
    case IneligibleReason::AlreadyProcessed:
      return "already_processed";
    case IneligibleReason::NotEligible:
      return "not_eligible";
    case IneligibleReason::NoEnclosure:
      return "no_enclosure";
    case IneligibleReason::RelativeEnclosure:
      return "relative_enclosure";
  }
  return "not_eligible";
}

std::optional<IneligibleReason> check_enclosure_url(const std::optional<std::string>& raw) {
  if (!raw) return IneligibleReason::NoEnclosure;
  const std::string_view trimmed = text::trim_unicode(*raw);
  if (trimmed.empty()) return IneligibleReason::NoEnclosure;
  const auto parsed = url::try_parse(trimmed);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host || parsed->host->empty()) {
    return IneligibleReason::RelativeEnclosure;
  }
  return std::nullopt;
}

namespace {

Ineligibility enclosure_ineligibility(IneligibleReason code) {
  return {code, code == IneligibleReason::NoEnclosure ? kNoEnclosureText : kRelativeEnclosureText};
}

}  // namespace

std::optional<Ineligibility> ineligibility_reason(const device::Episode& episode) {
  if (episode.transcript_source) return Ineligibility{IneligibleReason::NotEligible, kCachedTranscriptText};
  if (!episode.audio_url) return Ineligibility{IneligibleReason::NotEligible, kNoAudioYetText};
  if (auto code = check_enclosure_url(episode.audio_url)) return enclosure_ineligibility(*code);
  return std::nullopt;
}

void report_skipped(const AppState& state, const std::string& episode_id, const std::optional<Ineligibility>& why) {
  const IneligibleReason reason = why ? why->reason : IneligibleReason::AlreadyProcessed;
  std::optional<std::string> detail;
  if (why) detail = std::string(why->text);
  tavro_status::report(state, episode_id, tavro_status::Status::Skipped, std::nullopt, std::nullopt,
                       std::string(reason_code(reason)), detail);
}

std::optional<std::int64_t> queue_candidate(const AppState& state, std::string_view episode_id,
                                            std::string_view title, const std::optional<std::string>& language,
                                            std::int64_t priority, std::string_view why) {
  return state.spool.with([&](Spool& s) -> std::optional<std::int64_t> {
    std::optional<Job> job;
    // One transaction: another connection to the spool (a second process,
    // `jobs`) never sees the job queued without its priority and reason.
    s.db().immediate_transaction([&] {
      const std::int64_t id = spool::enqueue_with_language(s, episode_id, title, language);
      spool::raise_queued_priority(s, episode_id, priority, why);
      job = spool::job_by_id(s, id);
    });
    // A job left working, pending or failed for good was not queued by this.
    if (!job || job->state != JobState::Queued) return std::nullopt;
    return job->id;
  });
}

void raise_candidate(const AppState& state, std::string_view episode_id, std::int64_t priority,
                     std::string_view why) {
  state.spool.with([&](Spool& s) { spool::raise_queued_priority(s, episode_id, priority, why); });
}

std::unordered_set<std::string> settled_ids(const AppState& state) {
  return state.spool.with([](Spool& s) { return spool::settled_episode_ids(s); });
}

DownloadOutcome consider_download(const AppState& state, const device::DeviceClient& client,
                                  const device::AccountDevice& device, const std::string& episode_id,
                                  std::string_view source, std::string_view why) {
  // 1-2. Processed already: the account hears why it is skipped.
  if (client.processed(episode_id)) {
    report_skipped(state, episode_id, std::nullopt);
    return DownloadOutcome::NotQueued;
  }
  // 3. The episode's record.
  const device::Episode episode = private_feeds::resolve_episode_source(state, episode_id);
  // 4. Eligibility; an episode still without audio is looked at again later.
  std::optional<Ineligibility> why_not;
  if (episode.transcript_source) {
    why_not = Ineligibility{IneligibleReason::NotEligible, kCachedTranscriptText};
  } else if (!episode.audio_url) {
    return DownloadOutcome::NoAudioYet;
  } else if (auto code = check_enclosure_url(episode.audio_url)) {
    why_not = enclosure_ineligibility(*code);
  }
  if (why_not) {
    log::debug(kTarget, "new download not queued",
               {{"episode", episode_id}, {"code", reason_code(why_not->reason)}, {"reason", why_not->text}});
    report_skipped(state, episode_id, why_not);
    return DownloadOutcome::NotQueued;
  }
  // 5. Every download of one source shares its tier; the worker takes them
  // in job order.
  const std::int64_t tier = priority::tier_ceiling(priority::load_policy(state.config->data_dir), source);
  const auto job = queue_candidate(state, episode_id, episode.title, std::nullopt, tier, why);
  if (!job) return DownloadOutcome::NotQueued;
  // 6-8.
  main::record_activity(state, ActivityKind::Queued, episode_id, episode.title,
                        fmt::format("new download on {}", device.name));
  log::info(kTarget, "auto-queued a new download", {{"episode", episode_id}, {"device", device.name}, {"job", *job}});
  return DownloadOutcome::Queued;
}

}  // namespace quillfen::watch
