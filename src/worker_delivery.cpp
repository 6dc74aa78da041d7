// Result assembly and delivery passes.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "contrib.h"
#include "device.h"
#include "errors.h"
#include "main_jobs.h"
#include "platform/detached.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "speakers/privacy.h"
#include "spool/phone_segments.h"
#include "text_unicode.h"
#include "worker.h"

namespace quillfen::worker {

// Held for a whole round of deliveries, so that two threads never send the same pending result at
// once. A background pass gives up when it is taken; flush_pending_results waits for it.
std::mutex DELIVERY_LOCK;

namespace {

constexpr std::string_view kTarget = "quillfen::worker";
constexpr auto kTickPeriod = std::chrono::seconds(10);

bool ascii_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Splits on ASCII white space and keeps only ASCII letters and digits. Other characters vanish
// without splitting the word: "Don't stop, ad-free!" gives "dont", "stop", "adfree". A word made
// only of such characters is left out.
std::vector<std::string> title_words(std::string_view text) {
  const std::string lower = text::to_lower_unicode(text);
  std::vector<std::string> words;
  std::string word;
  for (char c : lower) {
    const auto u = static_cast<unsigned char>(c);
    if (ascii_space(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      // The string was moved from, and clear() brings it back to a known empty state before the
      // next word.
      word.clear();
    } else if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Compares the first four words, or as many as the shorter list has: "welcome" matches "welcome
// back everyone" because only one word is compared. An empty list matches nothing, so a title
// without ASCII letters or digits is never claimed this way.
bool same_opening(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return false;
  const std::size_t n = std::min<std::size_t>({a.size(), b.size(), 4});
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// A chapter belongs to an ad when it starts inside the span, end excluded, or when its title opens
// like the first cue of the ad. The second test catches a chapter that was named after the ad's
// words but starts outside it. Cues are expected in time order, since the first one that fits is
// taken as the ad's opening.
bool span_claims(const chapters::AdSpan& span, const Chapter& chapter, const std::vector<Cue>& cues) {
  if (chapter.start_time >= span.start && chapter.start_time < span.end) return true;
  for (const Cue& cue : cues) {
    // The half second allows for a cue that begins just before the ad: for a span from 60 to 90, a
    // cue at 59.6 still counts as its opening.
    if (cue.start >= span.start - 0.5 && cue.start < span.end) {
      // This returns on a mismatch as well: later cues of the ad are not compared.
      return same_opening(title_words(cue.text), title_words(chapter.title));
    }
  }
  return false;
}

nlohmann::json optional_text(const std::optional<std::string>& t) { return t ? nlohmann::json(*t) : nlohmann::json(); }

// JSON has no number for infinity or NaN, so both are sent as null, like a missing value.
nlohmann::json finite_or_null(std::optional<double> d) {
  return d && std::isfinite(*d) ? nlohmann::json(*d) : nlohmann::json();
}

std::string engine_label(const Job& job) {
  return job.engine && !job.engine->empty() ? *job.engine : std::string("companion");
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers

std::vector<Chapter> drop_ad_chapters(std::vector<Chapter> chapters, const std::vector<chapters::AdSpan>& ads,
                                      const std::vector<Cue>& cues) {
  // Without ads there is nothing to compare, and the list goes back unchanged.
  if (ads.empty()) return chapters;
  std::vector<Chapter> kept;
  for (Chapter& c : chapters) {
    bool claimed = false;
    for (const auto& span : ads) {
      if (span_claims(span, c, cues)) {
        claimed = true;
        break;
      }
    }
    // A chapter that no span claims is moved out of the by-value parameter, so the caller's own
    // list is not touched.
    if (!claimed) kept.push_back(std::move(c));
  }
  return kept;
}

// Takes ads of any confidence, so the chapter filter and the ad minutes in the stats also count
// ads that chapter_ad_spans leaves out as too uncertain.
std::vector<chapters::AdSpan> ad_kind_spans(const std::vector<Segment>& segments) { return ad_spans(segments); }

// Only these three stages go into the result document. Other rows stay in the spool, such as the
// "chapterTitles" row that chapters_and_titles stores.
std::vector<nlohmann::json> result_stage_rows(const std::vector<nlohmann::json>& rows) {
  std::vector<nlohmann::json> out;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    auto stage = row.find("stage");
    if (stage == row.end() || !stage->is_string()) continue;
    const std::string& name = stage->get_ref<const std::string&>();
    if (name == "transcription" || name == "diarization" || name == "classification") out.push_back(row);
  }
  return out;
}

// Tolerates any shape of reply: without a "warnings" array the list is empty, and entries that are
// not strings are skipped.
std::vector<std::string> warning_texts(const nlohmann::json& reply) {
  std::vector<std::string> out;
  if (!reply.is_object()) return out;
  auto w = reply.find("warnings");
  if (w == reply.end() || !w->is_array()) return out;
  for (const auto& e : *w)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::string speaker_summary_suffix(const std::optional<std::string>& summary) {
  return summary ? fmt::format("; {}", *summary) : std::string();
}

// Absent values are written as null rather than left out, so the document has the same keys for
// every job. Both chapter lists are filtered against the ads here, while the segments go out
// whole.
nlohmann::json account_result_document(const JobResult& r, const std::vector<nlohmann::json>& stage_rows) {
  const auto ads = ad_kind_spans(r.segments);
  nlohmann::json d = nlohmann::json::object();
  d["episodeId"] = r.job.episode_id;
  d["source"] = "companion";
  d["engine"] = engine_label(r.job);
  d["audioDuration"] = finite_or_null(r.audio_seconds);
  d["audioSha256"] = optional_text(r.audio_sha256);
  // The size is stored signed, and the cast would turn a negative one into a huge number, so it
  // becomes null instead.
  d["audioBytes"] = r.audio_bytes && *r.audio_bytes >= 0 ? nlohmann::json(static_cast<std::uint64_t>(*r.audio_bytes))
                                                         : nlohmann::json();
  d["classifierVersion"] = optional_text(r.classifier_version);
  d["cues"] = json::to_value(r.cues);
  d["chapters"] = json::to_value(drop_ad_chapters(r.chapters, ads, r.cues));
  d["suggestedChapters"] = json::to_value(drop_ad_chapters(r.suggested_chapters, ads, r.cues));
  d["segments"] = json::to_value(r.segments);
  d["contentSpans"] = json::to_value(r.content_spans);
  // Stricter than audioDuration above, which takes any finite value: a length of 0 is sent there
  // as 0 and here as null.
  d["canonicalDurationSec"] =
      r.audio_seconds && std::isfinite(*r.audio_seconds) && *r.audio_seconds > 0 ? nlohmann::json(*r.audio_seconds)
                                                                                 : nlohmann::json();
  d["fingerprint"] = r.fingerprint ? *r.fingerprint : nlohmann::json();
  d["processingStages"] = result_stage_rows(stage_rows);
  d["language"] = optional_text(r.language);
  d["detectedLanguage"] = optional_text(r.detected_language);
  d["languageConfidence"] = finite_or_null(r.language_confidence);
  return d;
}

// The plain cue count is the normal answer. The longer text appears only when the reply's
// "alignment" is exactly "differs"; a missing or non-numeric gap is then shown as 0s.
std::string phone_written_detail(std::size_t cues, const nlohmann::json& reply) {
  if (reply.is_object()) {
    auto a = reply.find("alignment");
    if (a != reply.end() && a->is_string() && a->get_ref<const std::string&>() == "differs") {
      double gap = 0;
      auto g = reply.find("alignmentGapSeconds");
      if (g != reply.end() && g->is_number()) gap = g->get<double>();
      // Converting a double outside the range of int64 is undefined, so NaN, infinity and huge
      // gaps are set to 0 before the cast. An ordinary gap of 2.5 becomes 3, and -2.5 becomes -3.
      if (!std::isfinite(gap) || std::fabs(gap) > 1e15) gap = 0;
      const auto whole = static_cast<std::int64_t>(std::round(gap));  // halves away from zero
      return fmt::format(
          "{} cues — but this device's copy is {}s different; probably another ad insertion, so ad detection will "
          "not use it",
          cues, whole);
    }
  }
  return fmt::format("{} cues", cues);
}

// ---------------------------------------------------------------------------
// The pass

namespace {

// Where the pass sends this pairing's results: "phone" or "account".
std::string_view destination(const device::DeviceClient& client) {
  return client.kind() == device::TargetKind::Account ? "account" : "phone";
}

// The attempt that made the result: a result whose sends keep failing is
// still the work of the attempt that stored it, however often the push-back
// counts it again.
std::int64_t result_attempt(const AppState& state, const JobResult& r) {
  FailingDeliveries& failing = *state.failing_deliveries;
  std::lock_guard lock(failing.mutex);
  auto it = failing.runs.find(r.job.id);
  return it == failing.runs.end() ? r.job.attempts : it->second.attempt;
}

// Ends the job's run of failed sends, if one is on, and returns it.
std::optional<FailingDeliveries::Run> end_failing_run(const AppState& state, std::int64_t job_id) {
  FailingDeliveries& failing = *state.failing_deliveries;
  std::lock_guard lock(failing.mutex);
  auto it = failing.runs.find(job_id);
  if (it == failing.runs.end()) return std::nullopt;
  FailingDeliveries::Run run = it->second;
  failing.runs.erase(it);
  return run;
}

// The final way out for a result that cannot be delivered: no later pass is meant to send it
// again. The error goes to the spool and the log, the detail to the activity list, where it may
// say more. The run of failed sends is dropped without a "written" line.
void refuse(const AppState& state, std::string_view to, const JobResult& r, const std::string& error,
            const std::string& detail) {
  state.spool.with([&](Spool& s) { spool::mark_result_refused(s, r.job.id, error); });
  end_failing_run(state, r.job.id);
  log::warn(kTarget, "delivery refused; the job failed", {{"episode", r.job.episode_id}, {"to", to}, {"reason", error}});
  main::publish_job_update(state, r.job.id);
  main::record_activity(state, ActivityKind::Failed, r.job.episode_id, r.job.title, detail);
}

// The push-back's wait, as its statement computes it from the attempts
// before its own increment.
std::int64_t push_back_wait(std::int64_t attempts) {
  // The wait doubles from 10 seconds: 0 attempts give 10, 3 give 80, and 5 give 320, which is cut
  // to 300. The clamp also keeps the shift within its valid range for odd counts.
  return std::min<std::int64_t>(300, std::int64_t{10} << std::clamp<std::int64_t>(attempts, 0, 5));
}

// The way out for a failure that may pass: the result stays pending with a later due time. The log
// is told once per run, but the job update and the activity entry are made on each failure.
void defer(const AppState& state, std::string_view to, const JobResult& r, const std::string& error) {
  state.spool.with([&](Spool& s) { spool::push_back_result(s, r.job.id, error); });
  // A phone or an account away for hours would otherwise fill the log
  // with one line per try: only the first failure of a run is told.
  bool first = false;
  {
    FailingDeliveries& failing = *state.failing_deliveries;
    std::lock_guard lock(failing.mutex);
    // try_emplace leaves an existing run alone, so its attempt and start time stay those of the
    // first failure while the count goes up. A new run starts at 0 failures and the next line
    // makes it 1. The attempt comes from the job as it was read for this pass.
    auto [it, inserted] =
        failing.runs.try_emplace(r.job.id, FailingDeliveries::Run{r.job.attempts, 0, std::chrono::steady_clock::now()});
    ++it->second.failures;
    first = inserted;
  }
  if (first) {
    log::warn(kTarget, "delivery failed; trying again later",
              {{"episode", r.job.episode_id},
               {"to", to},
               {"reason", error},
               {"retry_in", fmt::format("{}s", push_back_wait(r.job.attempts))}});
  }
  main::publish_job_update(state, r.job.id);
  main::record_activity(state, ActivityKind::Deferred, r.job.episode_id, r.job.title, error);
}

// The line of a send that went through: always for the phone; for the
// account only when it ends a run of failures, as the answer to its warning.
void log_written(const AppState& state, std::string_view to, const JobResult& r) {
  const auto run = end_failing_run(state, r.job.id);
  if (run) {
    log::info(kTarget, "written",
              {{"episode", r.job.episode_id},
               {"to", to},
               {"cues", r.cues.size()},
               {"failed_sends", run->failures},
               {"failing_for", log::elapsed_since(run->since)}});
  } else if (to == "phone") {
    log::info(kTarget, "written", {{"episode", r.job.episode_id}, {"cues", r.cues.size()}});
  }
}

// Returns true only when the account took the result. On false, refuse or defer has already
// updated the spool, so the caller has nothing left to do for this job.
bool deliver_to_account(const AppState& state, const device::DeviceClient& client, const JobResult& r) {
  const auto rows = state.spool.with([&](Spool& s) { return spool::latest_processing_stages(s, r.job.id); });
  std::vector<std::string> warnings;
  try {
    warnings = client.upload_account_result(r, rows);
  } catch (const speakers::privacy::BiometricPayloadRefused& e) {
    // The finding is in the result itself: sending again cannot change it.
    refuse(state, "account", r, e.what(), e.what());
    return false;
  } catch (const AccountResultHttpError& e) {
    // Throttling, a stale login and a slow server say nothing about the
    // result; the job is retried rather than failed for good.
    if (e.status() == 401 || e.status() == 408 || e.status() == 429) {
      defer(state, "account", r,
            fmt::format("PUT account result → {}: {}", device::status_text(e.status()), e.detail()));
      return false;
    }
    // Any other status in this exception is taken as a verdict on the result itself, for example
    // 400, so the job fails instead of being sent again.
    const std::string message = fmt::format(
        "The account server rejected this result (HTTP {}). Review the details and retry after correcting the issue.",
        device::status_text(e.status()));
    refuse(state, "account", r, message, fmt::format("{}\n Details: {}", message, e.detail()));
    return false;
  } catch (const std::exception& e) {
    // A failure that carries no verdict from the server, such as a lost connection, is taken as
    // temporary.
    defer(state, "account", r, e.what());
    return false;
  }
  for (const auto& w : warnings)
    log::warn(kTarget, "backend accepted account result with warning", {{"episode", r.job.episode_id}, {"warning", w}});
  // Marked as soon as the upload has succeeded, before the extras below, so that a failure in one
  // of them cannot cause a second upload.
  state.spool.with([&](Spool& s) { spool::mark_result_delivered(s, r.job.id); });
  log_written(state, "account", r);
  // Only results with a fingerprint count as sharing. The stat has its own catch because the
  // delivery is already complete and must still be reported as such.
  if (r.fingerprint) {
    try {
      state.spool.with([&](Spool& s) { spool::record_account_sharing(s, r.job.episode_id, r.job.title, 1, 0); });
    } catch (const std::exception& e) {
      log::warn(kTarget, "could not record account fingerprint sharing", {{"episode", r.job.episode_id}, {"err", e.what()}});
    }
  }
  main::publish_job_update(state, r.job.id);
  main::record_activity(state, ActivityKind::Written, r.job.episode_id, r.job.title,
                        std::string("Saved to account; devices sync on their next connection"));
  contrib::spawn_share(state, r.job.episode_id);
  // The fields are copied because the detached task can outlive this result, which belongs to the
  // pass's list. It runs on its own thread so that a slow or absent device does not hold up the
  // remaining results.
  LiveApply apply{r.job.episode_id, engine_label(r.job), r.cues,         r.chapters,
                  r.segments,       r.audio_seconds,     r.audio_sha256, r.language};
  detached::spawn([client, apply = std::move(apply)] { live_apply_task(client, apply); });
  return true;
}

// Sends the transcript first and the segments second. The transcript decides about the delivery:
// without it the result is deferred, whereas segments can fail or be held back and the job still
// counts as written. The exception is a phone that becomes unreachable in between.
bool deliver_to_phone(const AppState& state, const device::DeviceClient& client, const JobResult& r) {
  const std::string& episode = r.job.episode_id;
  nlohmann::json reply;
  try {
    reply = client.put_transcript(episode, r.cues, engine_label(r.job), r.chapters, r.audio_sha256, r.language,
                                  r.audio_seconds);
  } catch (const speakers::privacy::BiometricPayloadRefused& e) {
    refuse(state, "phone", r, e.what(), e.what());
    return false;
  } catch (const std::exception& e) {
    log::debug(kTarget, "phone unreachable; still pending", {{"episode", episode}, {"detail", e.what()}});
    defer(state, "phone", r, e.what());
    return false;
  }
  bool keep_segments = false;
  // What became of the segments goes with the done statement, which clears
  // them: the episode page tells the three cases apart from it.
  spool::PhoneSegments segments{static_cast<std::int64_t>(r.segments.size()), spool::PhoneSegmentsOutcome::None};
  if (!r.segments.empty()) {
    if (!state.config->share_to_account.load()) {
      log::debug(kTarget, "sharing to the account is turned off locally; segments kept local only",
                 {{"episode", episode}});
      // Tells the done statement to leave the segments in the spool instead of clearing them, as
      // this is the only copy the daemon has.
      keep_segments = true;
      segments.outcome = spool::PhoneSegmentsOutcome::SharingOff;
    } else {
      // Set before the attempt, so that a failure caught below leaves the right outcome without
      // setting it again; only a finished send changes it to Sent.
      segments.outcome = spool::PhoneSegmentsOutcome::Failed;
      try {
        client.put_segments(episode, r.segments, r.audio_sha256, r.audio_seconds);
        log::info(kTarget, "segments written", {{"episode", episode}, {"segments", std::to_string(r.segments.size())}});
        segments.outcome = spool::PhoneSegmentsOutcome::Sent;
        // A separate try: a stat that fails here must not reach the outer handlers, which would
        // report the segments as not written although the phone has them.
        try {
          state.spool.with([&](Spool& s) {
            spool::record_account_sharing(s, episode, r.job.title, static_cast<std::int64_t>(r.segments.size()), 0);
          });
        } catch (const std::exception& e) {
          log::warn(kTarget, "could not record the sharing stat", {{"episode", episode}, {"err", e.what()}});
        }
      } catch (const PhoneUnreachable& e) {
        // The phone went away between the two PUTs; both replace what the
        // phone holds, so the whole result is sent again later.
        log::debug(kTarget, "phone unreachable; still pending", {{"episode", episode}, {"detail", e.what()}});
        defer(state, "phone", r, e.what());
        return false;
      } catch (const std::exception& e) {
        // Control goes on to the done statement with the outcome still at Failed, so the
        // transcript is not sent again because of its segments.
        log::warn(kTarget, "segments not written this tick", {{"episode", episode}, {"err", e.what()}});
      }
    }
  }
  state.spool.with([&](Spool& s) { spool::mark_phone_result_delivered(s, r.job.id, keep_segments, segments); });
  main::publish_job_update(state, r.job.id);
  log_written(state, "phone", r);
  // The reply comes from the transcript's PUT and tells whether the phone's audio differs from the
  // transcribed copy.
  main::record_activity(state, ActivityKind::Written, episode, r.job.title, phone_written_detail(r.cues.size(), reply));
  return true;
}

}  // namespace

// The caller must hold DELIVERY_LOCK, as delivery_pass_task and flush_pending_results do. Returns
// how many results were delivered, not how many were tried. An exception from the spool ends the
// round, and the results not yet reached stay pending for a later one.
std::int64_t deliver_pending_results(const AppState& state) {
  const std::vector<JobResult> pending = state.spool.with([](Spool& s) { return spool::pending_results(s); });
  if (pending.empty()) return 0;
  // Built once, so every result of this round goes to the same pairing even if the configuration
  // changes meanwhile.
  const device::DeviceClient client = device::client_for_pairing(*state.config);
  std::int64_t delivered = 0;
  for (const JobResult& r : pending) {
    // The delivery's lines name the job and the attempt that made the result.
    log::ScopedFields job_fields({{"job", r.job.id}, {"attempt", result_attempt(state, r)}});
    // A damaged result could not be read back whole from the spool, and trying later would not
    // mend it, so it is refused without contacting the destination.
    if (r.damaged) {
      refuse(state, destination(client), r, *r.damaged, *r.damaged);
      continue;
    }
    const bool done = client.kind() == device::TargetKind::Account ? deliver_to_account(state, client, r)
                                                                     : deliver_to_phone(state, client, r);
    if (done) ++delivered;
  }
  return delivered;
}

void delivery_pass_task(const AppState& state) {
  std::unique_lock<std::mutex> lock(DELIVERY_LOCK, std::try_to_lock);
  // Another round is under way. Nothing is lost by leaving: a result stored after that round read
  // its list stays pending, and the ticker finds it within about ten seconds.
  if (!lock.owns_lock()) return;
  try {
    deliver_pending_results(state);
  } catch (const std::exception& e) {
    // This runs on a detached thread, where an escaping exception has no caller to handle it.
    log::warn(kTarget, "pending-result delivery failed", {{"err", e.what()}});
  }
}

void spawn_delivery_pass(const AppState& state) {
  // The state is copied into the closure because the thread can outlive the caller's reference.
  detached::spawn([copy = state] { delivery_pass_task(copy); });
}

namespace {

// Whether a result is due for delivery: the pending results' own test,
// without reading them.
constexpr std::string_view kAnyPending =
    "SELECT EXISTS(SELECT 1 FROM jobs WHERE state='pending' AND coalesce(not_before, 0) <= "
    "CAST(strftime('%s','now') AS INTEGER))";

bool results_due(const AppState& state) {
  try {
    return state.spool.with([](Spool& s) {
      auto st = s.db().cached(kAnyPending);
      return st.step() && st.column_int64(0) != 0;
    });
  } catch (const std::exception&) {
    // The pass reads the spool itself and logs what fails.
    return true;
  }
}

}  // namespace

void delivery_ticker(const AppState& state, std::stop_token stop) {
  // The ticker asks the spool itself and starts a pass only when a result
  // waits: an idle daemon starts no thread for it.
  do {
    // A pass that could not start (no thread, no memory) is tried again
    // at the next tick; the ticker's thread must not end the process.
    try {
      // The first check comes before any wait, so results left over from an earlier run are picked
      // up at once.
      if (results_due(state)) spawn_delivery_pass(state);
    } catch (...) {
    }
  } while (runtime::sleep_for(stop, kTickPeriod));
}

// Waits for a running pass and then makes its own round, so results stored during that pass are
// tried too. Unlike the background pass it lets exceptions through to the caller. The mutex is not
// recursive: calling this from inside a delivery would deadlock.
std::int64_t flush_pending_results(const AppState& state) {
  std::lock_guard<std::mutex> lock(DELIVERY_LOCK);
  return deliver_pending_results(state);
}

// A best-effort push after the account already has the result, so failures are logged at debug
// level and not retried. Segments are sent only after the transcript went through.
void live_apply_task(const device::DeviceClient& client, const LiveApply& a) {
  try {
    client.put_transcript(a.episode_id, a.cues, a.engine, a.chapters, a.audio_sha256, a.language, a.audio_seconds);
  } catch (const std::exception& e) {
    log::debug(kTarget, "live apply unavailable; account copy will sync", {{"episode", a.episode_id}, {"err", e.what()}});
    return;
  }
  if (a.segments.empty()) return;
  try {
    client.put_segments(a.episode_id, a.segments, a.audio_sha256, a.audio_seconds);
  } catch (const std::exception& e) {
    log::debug(kTarget, "live segments unavailable; account copy will sync",
               {{"episode", a.episode_id}, {"err", e.what()}});
  }
}

// ---------------------------------------------------------------------------
// Result assembly

std::string transcribed_detail(const FinishedJob& f) {
  const spool::JobOutput& o = f.output;
  std::string detail = fmt::format("{} cues via {}", o.cues.size(), o.engine);
  if (!o.chapters.empty()) detail += fmt::format(", {} chapters", o.chapters.size());
  if (!o.suggested_chapters.empty())
    detail += fmt::format(", {} suggested (embedded chapters present)", o.suggested_chapters.size());
  if (!o.segments.empty()) detail += fmt::format(", {} segments", o.segments.size());
  return detail + speaker_summary_suffix(f.speaker_summary);
}

// Storing the output as pending is the decisive step and comes first; if it throws, nothing below
// happens and the work folder is kept. Failures to store the language or the stats afterwards are
// only logged.
void finish_job(const AppState& state, const FinishedJob& f) {
  const Job& job = f.job;
  const spool::JobOutput& o = f.output;
  state.spool.with([&](Spool& s) { spool::mark_job_pending(s, job.id, o); });
  // A result stored afresh starts with no failed sends behind it.
  end_failing_run(state, job.id);
  try {
    state.spool.with([&](Spool& s) { spool::set_job_language(s, job.id, f.language); });
  } catch (const std::exception& e) {
    // The results are stored and will be delivered; failing the job now
    // would report a failure that is then delivered anyway.
    log::warn(kTarget, "could not store the job's language", {{"episode", job.episode_id}, {"err", e.what()}});
  }
  const double processing_minutes =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - f.started).count() / 60.0;
  double ad_seconds = 0;
  // A span whose end lies before its start adds 0 instead of taking seconds away from the other
  // ads.
  for (const auto& span : ad_kind_spans(o.segments)) ad_seconds += std::max(0.0, span.end - span.start);
  try {
    state.spool.with([&](Spool& s) {
      // The spool call takes minutes: 1800 seconds of audio with 90 seconds of ads are recorded as
      // 30 and 1.5.
      spool::insert_stats_event(s, "transcribed", job.episode_id, job.title, o.audio_seconds / 60.0, processing_minutes,
                                1, static_cast<std::int64_t>(o.chapters.size()),
                                static_cast<std::int64_t>(o.segments.size()), ad_seconds / 60.0);
    });
  } catch (const std::exception& e) {
    log::warn(kTarget, "could not record stats for this job", {{"episode", job.episode_id}, {"err", e.what()}});
  }
  main::record_activity(state, ActivityKind::Transcribed, job.episode_id, job.title, transcribed_detail(f));
  if (f.no_chapters_reason)
    log::info(kTarget, fmt::format("no chapters: {}", *f.no_chapters_reason), {{"episode", job.episode_id}});
  // The folder is no longer needed once the output is in the spool. The error code keeps a failed
  // removal from throwing, as leftover files are no reason to fail a finished job.
  if (!f.folder.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(f.folder, ignored);
  }
  AppState copy = state;
  // The pass can deliver results of other jobs too, so its copy of the state must not carry this
  // job as the current one. The caller's state keeps its value.
  copy.current_job_id.reset();
  spawn_delivery_pass(copy);
}

}  // namespace quillfen::worker
