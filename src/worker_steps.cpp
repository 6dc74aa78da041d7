/*
 * Turns a transcript and its audio into ad segments, chapters, content spans and speaker names.
 * detect_segments drives the detection: it takes or probes the embedded chapters, decodes if no
 * samples were handed in, and runs full_detection, or the phrase pass alone when the audio cannot
 * be decoded. full_detection gathers candidates from phrases, a second download and recurring
 * audio, raises those that other evidence overlaps, and classifies them; a provider may then
 * classify the result again. The fingerprint marks are shared with a self-match that may still be
 * running, so they may be freed only through release_marks. detect_segments deletes the audio file
 * at its end, so whatever reads that file has to come before it, while chapter_results needs only
 * the cues and the segments.
 */
#include "worker_steps.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "errors.h"
#include "fingerprint.h"
#include "platform/log.h"
#include "platform/os.h"
#include "private_feeds.h"
#include "processing/classify.h"
#include "recurrence.h"
#include "worker.h"
#include "speakers/stage.h"

namespace quillfen::worker {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillfen::worker";
constexpr double kMostConfidence = 0.99;
// In seconds, between the episode's declared duration and the length of the audio in hand.
constexpr double kSelfDiffTolerance = 5.0;

std::uint64_t millis_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// Strict comparison: spans that merely touch, such as 10-20 and 20-30, do not overlap.
bool overlaps(const Segment& s, double start, double end) { return std::max(s.start_time, start) < std::min(s.end_time, end); }

bool wants_self_difference(const device::Episode& episode, double audio_duration) {
  if (!episode.duration || !(*episode.duration > 0) || !episode.audio_url) return false;
  // A large difference suggests that this copy carries other inserted audio than the declared one.
  // With 1800 seconds declared, 1805 asks for no second download and 1806 does.
  return std::abs(audio_duration - *episode.duration) > kSelfDiffTolerance;
}

// The marks go, once the self-match that reads them (if any) has ended.
void release_marks(BesideDecode& beside) {
  // The self-match reads the marks through a span that owns nothing, so resetting them before it
  // ends would leave it reading freed memory. After get() the future is no longer valid and the
  // wait is skipped, so a second call does nothing.
  if (beside.self_runs.valid()) beside.self_runs.wait();
  beside.self_runs = {};
  beside.marks.reset();
}

void remove_folder(const fs::path& folder) {
  // The error code overload keeps a failed removal from throwing; the folder is then simply left.
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// The second download of the episode, differenced against the job's own
// audio; appends what the second copy lacks.
void difference_second_copy(const SegmentStepInput& in, const std::vector<fingerprint::Mark>& marks, double duration,
                     std::vector<Segment>& candidates, const SegmentStepServices& services) {
  const fs::path folder = in.work_dir / "work" / (os::safe_name(in.episode_id) + "-selfdiff");
  audio::DownloadedAudio second;
  try {
    mark_job_folder(folder);
    if (in.episode.feed_login) {
      // The private download takes no delay, so the pause comes first here; download_probe is
      // given the delay instead.
      audio::wait_before_probe(services.download_limits, services.self_diff_delay);
      try {
        second = private_feeds::download_private_audio(*in.episode.audio_url, folder, "episode2.audio",
                                                       audio::PROBE_USER_AGENT(), *in.episode.feed_login,
                                                       services.download_limits);
      } catch (const JobCancelled&) {
        // Rethrown ahead of the general handler, which would turn a cancel into an ordinary audio
        // error; the outer handler would then log it and carry on with the job.
        throw;
      } catch (const std::exception& e) {
        throw private_feeds::audio_error(e);
      }
    } else {
      second =
          audio::download_probe(*in.episode.audio_url, folder, services.download_limits, services.self_diff_delay);
    }
  } catch (const JobCancelled&) {
    throw;
  } catch (const std::exception& e) {
    log::debug(kTarget, "self-diff fetch failed; skipping", {{"episode", in.episode_id}, {"err", e.what()}});
    return;
  }
  // Identical bytes hold identical audio, so decoding and comparing them could show no difference.
  if (second.sha256 == in.audio.sha256) {
    log::debug(kTarget, "self-diff fetch was byte-identical to the primary", {{"episode", in.episode_id}});
    return remove_folder(folder);
  }
  DecodedAudio decoded;
  try {
    decoded = services.decode(second.path);
  } catch (const std::exception& e) {
    log::warn(kTarget, "could not decode the self-diff fetch", {{"episode", in.episode_id}, {"err", e.what()}});
    return remove_folder(folder);
  }
  const auto second_marks = fingerprint::compute_marks(decoded.samples, decoded.sample_rate, fingerprint::kStandardParams);
  // The argument order matters: the job's own marks and duration come last, so the spans found lie
  // on its own timeline and can join the candidates.
  auto found = fingerprint::self_difference(second_marks, marks, duration);
  if (!found.empty()) {
    log::info(kTarget, "self-differencing", {{"episode", in.episode_id}, {"found", found.size()}});
    candidates.insert(candidates.end(), found.begin(), found.end());
  } else {
    // Only when the first comparison found nothing are the roles swapped, now with the second
    // copy's duration. These spans exist in the other copy alone, so they are logged and not added
    // to the candidates.
    const auto opposite = fingerprint::self_difference(marks, second_marks, duration_seconds(decoded));
    if (!opposite.empty()) {
      double extra = 0;
      // Two spans of 30 and 45 seconds are reported as 75 extra seconds.
      for (const auto& s : opposite) extra += s.end_time - s.start_time;
      log::warn(kTarget,
                fmt::format("this daemon's own fetch appears LIGHTER on inserted ads than an alternate fetch — nothing "
                            "to remove from THIS transcript's own timeline (there is no gap in it to remove), but a "
                            "real listener's copy may run ~{:.0f}s longer and drift out of sync with these cue times",
                            extra),
                {{"episode", in.episode_id}, {"extra_seconds", extra}});
    }
  }
  remove_folder(folder);
}

// Steps 6-14: every detector over the decoded audio.
std::vector<Segment> full_detection(const SegmentStepInput& in, const DecodedAudio& audio,
                                    const std::vector<EmbeddedChapter>& embedded, SegmentStepResult& out,
                                    const SegmentStepServices& services) {
  const auto& policy = in.run_settings.classification_policy;
  auto candidates = segments::phrase_pass(in.cues, in.episode.show);

  if (!policy.sponsor_chapter_patterns.empty()) {
    const auto named = sponsor_named_chapters(embedded, policy);
    if (!named.empty()) {
      std::vector<std::pair<double, double>> spans;
      for (const auto* c : named) spans.emplace_back(c->start, c->end);
      boost_overlapping(candidates, spans, policy.sponsor_chapter_boost);
      log::info(kTarget, "boosted candidates overlapping sponsor-named embedded chapters",
                {{"episode", in.episode_id}, {"matched", named.size()}});
    }
  }

  // The marks computed beside the decode are those of these samples when
  // they were computed on as many.
  std::vector<fingerprint::Mark> marks;
  BesideDecode* beside = in.beside_decode;
  // Their self-match, when it ran beside the transcription on these marks.
  std::optional<std::vector<fingerprint::MatchRun>> self_runs;
  if (beside && beside->marks && beside->marks_samples == audio.samples.size()) {
    // Moving the vector hands over its buffer without relocating the marks, so a self-match still
    // running keeps a valid span. An equal sample count is the test that the marks belong to this
    // audio.
    marks = std::move(*beside->marks);
    if (beside->self_runs.valid()) {
      try {
        // Waits for the match to end, and rethrows its error if it failed.
        auto runs = beside->self_runs.get();
        // Runs found under another vote minimum do not fit this policy and are dropped; self_runs
        // then stays empty and the classifier gets a null pointer.
        if (beside->self_votes == policy.self_recurrence_minimum_votes) self_runs = std::move(runs);
      } catch (const std::exception&) {
        // The detector matches them itself.
      }
    }
  } else {
    marks = fingerprint::compute_marks(audio.samples, audio.sample_rate, fingerprint::kStandardParams);
  }
  // In the branch that computed new marks, this waits for the self-match on the old ones and then
  // frees them. After a move, only the emptied vector is left to drop.
  if (beside) release_marks(*beside);
  if (in.share_to_account) out.compact_fingerprint = fingerprint_summary(marks, in.audio_duration, in.audio.sha256);

  if (wants_self_difference(in.episode, in.audio_duration)) {
    difference_second_copy(in, marks, duration_seconds(audio), candidates, services);
  }

  const std::string show = show_index_name(in.episode);
  // The index is read before this episode is recorded further down, and entries from an earlier
  // run of it are taken out.
  auto index = fingerprint::load_show_index(in.work_dir, show);
  // A re-processed episode must not be found recurring in itself.
  std::erase_if(index, [&](const IndexEntry& e) { return e.episode_id == in.episode_id; });
  const auto pool = fingerprint::load_cross_show_pool(in.work_dir, show);
  const auto recurring = segments::recurrence_spans(marks, in.audio_duration, index, pool);
  log::info(kTarget, "recurrence", {{"episode", in.episode_id}, {"found", recurring.size()}});
  std::vector<std::pair<double, double>> spans;
  for (const auto& r : recurring) spans.emplace_back(r.start_time, r.end_time);
  // Boosted before the recurring spans join the candidates; the other way round, each would
  // overlap itself and raise its own confidence.
  boost_overlapping(candidates, spans, policy.recurrence_boost);
  candidates.insert(candidates.end(), recurring.begin(), recurring.end());

  // The index serves later episodes, so a failed write costs this job nothing but a warning.
  try {
    IndexEntry entry{in.episode_id, in.audio_duration, fingerprint::to_pairs(fingerprint::sample_marks(marks, 8))};
    fingerprint::record_episode(in.work_dir, show, entry);
  } catch (const std::exception& e) {
    log::warn(kTarget, "could not update the local fingerprint index", {{"episode", in.episode_id}, {"err", e.what()}});
  }

  // The marks above are those of these samples: classification reuses them.
  const segments::AudioRef ref{audio.samples, audio.sample_rate, &marks, self_runs ? &*self_runs : nullptr};
  auto found = processing::classify_spans_locally(std::move(candidates), in.cues, &ref, in.audio_duration, policy);
  // Filtering comes after classification, so it goes by the kinds the classifier settled on, and
  // only in account mode.
  if (in.account_mode) found = filter_enabled_kinds(std::move(found), enabled_segment_kinds(in.data_dir));
  return found;
}

}  // namespace

void boost_overlapping(std::vector<Segment>& candidates, const std::vector<std::pair<double, double>>& spans,
                       double boost) {
  for (auto& c : candidates) {
    const bool hit = std::any_of(spans.begin(), spans.end(), [&](const auto& s) { return overlaps(c, s.first, s.second); });
    // With a boost of 0.2, a confidence of 0.5 becomes 0.7 and 0.9 stops at 0.99.
    if (hit) c.confidence = std::min(c.confidence + boost, kMostConfidence);
  }
}

std::string show_index_name(const device::Episode& episode) {
  // Episodes without a show name share one key, so they are compared with each other as if they
  // were one show.
  return episode.show && !episode.show->empty() ? *episode.show : std::string("unknown-show");
}

SegmentStepResult detect_segments(const SegmentStepInput& in, std::optional<DecodedAudio>& samples,
                                  const SegmentStepServices& services) {
  services.set_phase("detecting segments");
  services.report_analyzing();
  const auto started = std::chrono::steady_clock::now();
  SegmentStepResult out;

  if (in.beside_decode && in.beside_decode->chapters.valid()) {
    try {
      // Waits if the probe is still running. A failed probe is not repeated: the list stays empty.
      out.embedded_chapters = in.beside_decode->chapters.get();
    } catch (const std::exception&) {
      // As a failed probe: no embedded chapters.
    }
  } else {
    out.embedded_chapters = probe_embedded_chapters(in.audio.path, services.probe_program);
  }

  if (!samples) {
    try {
      // The result goes into the caller's optional. If decoding throws, it stays empty, which
      // selects the transcript-only path below.
      samples = services.decode(in.audio.path);
    } catch (const std::exception& e) {
      log::warn(kTarget, "could not decode audio for segment detection; transcript-only",
                {{"episode", in.episode_id}, {"err", e.what()}});
    }
  }
  if (samples) {
    out.segments = full_detection(in, *samples, out.embedded_chapters, out, services);
  } else {
    out.segments = segments::phrase_pass(in.cues, in.episode.show);
  }

  const processing::Stage& stage = in.run_settings.classification;
  if (stage.provider == "local") {
    // The local classifier has already run inside full_detection, so only the audio length and the
    // time since the step began are recorded.
    out.usage = processing::Usage{};
    out.usage.audio_seconds = in.audio_duration;
    out.usage.latency_ms = millis_since(started);
  } else {
    std::optional<segments::AudioRef> ref;
    // Refers to the samples without marks or self-match runs; the samples therefore have to stay
    // until the provider call returns.
    if (samples) ref = segments::AudioRef{samples->samples, samples->sample_rate};
    auto classified = processing::classify_with_provider(in.data_dir, in.run_settings, in.cues, out.segments,
                                                         ref ? &*ref : nullptr, in.audio_duration,
                                                         services.sleep);
    // The provider's segments replace the local ones, which it was given as input.
    out.segments = std::move(classified.segments);
    out.usage = classified.usage;
  }
  // record_stage has no default, so the caller must set it: calling an empty std::function throws
  // std::bad_function_call.
  services.record_stage(in.job_id, "classification", stage, out.usage);

  std::error_code ec;
  fs::remove(in.audio.path, ec);
  samples.reset();
  // Needed when decoding failed, because full_detection, which otherwise releases the marks, did
  // not run.
  if (in.beside_decode) release_marks(*in.beside_decode);
  return out;
}

// ---------------------------------------------------------------------------
// Chapters

std::optional<std::string> titling_title(const std::string& title) {
  if (title.empty() || title == "proxy fetch") return std::nullopt;
  return title;
}

ChapterStepResult chapter_results(const ChapterStepInput& in) {
  ChapterStepResult out;
  // Local titles only: the provider's titles and their spend belong to the
  // job's chapters-and-titles step.
  processing::Processing local;
  // Only the policy is carried over from the job; every other setting keeps its default.
  local.classification_policy = in.policy;
  auto titled = derive_titled_chapters(local, "/nonexistent", in.cues, in.segments, titling_title(in.title), in.show, 0,
                                       processing::plain_sleep());
  out.no_chapters_reason = std::move(titled.note);
  // Just one of the two lists is filled, so derived chapters do not displace those the audio file
  // brings.
  if (in.has_embedded_chapters) {
    out.suggested_chapters = std::move(titled.chapters);
  } else {
    out.chapters = std::move(titled.chapters);
  }
  out.content_spans = content_spans(in.segments, in.audio_duration, in.policy);
  return out;
}

// ---------------------------------------------------------------------------
// Speakers

std::function<speakers::stage::SpeakerLabels(const speakers::stage::StepNamingInput&)> naming_service(
    const AppState& state, const device::Episode& episode, const processing::Processing& run_settings) {
  // Captured by value, so the returned function does not depend on the caller's arguments still
  // existing when it is called.
  return [state, episode, run_settings](const speakers::stage::StepNamingInput& in) {
    speakers::stage::StageInput input;
    input.cues = in.cues;
    input.episode = episode;
    input.diarization.turns = in.diarization.turns;
    input.diarization.voiceprints = in.diarization.embeddings;
    input.diarization.consistency = in.diarization.consistency;
    input.preset = speakers::stage::PresetRef{std::string(in.preset.id), in.preset.identify_threshold,
                                              in.preset.unsure_threshold};
    input.processing = run_settings;
    input.data_dir = state.config->data_dir;
    // The job's sleeper lets a cancel end the pauses inside the naming stage.
    speakers::stage::StageOptions options(job_sleeper(state));
    options.feed.private_feeds = [state] {
      return private_feeds::list_private_feeds(state, std::chrono::seconds(3600));
    };
    auto named = speakers::stage::name_speakers(std::move(input), options);
    speakers::stage::SpeakerLabels out;
    out.cues = std::move(named.cues);
    // Only the labels of the speakers go back to the step, in the order in which the naming stage
    // lists them.
    for (const auto& s : named.speakers) out.names.push_back(s.label);
    out.usage = named.usage;
    return out;
  };
}

}  // namespace quillfen::worker
