/*
 * Takes a transcribed job through speakers, segments and chapters, then packs what they found into
 * the record the spool stores. The order matters: speaker work rewrites the cues, segment
 * detection reads those cues, and chapter derivation needs both the cues and the segments. Results
 * gather in one AnalysisResult, while the decoded audio passes through the caller's optional from
 * step to step.
 */
#include "worker_steps.h"

#include "main_jobs.h"
#include "models.h"
#include "spool/stages.h"
#include "tavro_status.h"

namespace quillfen::worker {

AnalysisResult run_analysis_steps(const AppState& state, AnalysisInput in, std::optional<DecodedAudio>& samples) {
  const config::Config& config = *state.config;
  const Job& job = in.job;
  // Steps 7 and 8 share this writer, and each call enters the spool separately. Step 9 gets no
  // such callback, since chapters_and_titles writes its own row.
  auto record = [&](std::int64_t job_id, std::string_view stage, const processing::Stage& settings,
                    const processing::Usage& usage) {
    state.spool.with([&](Spool& s) { spool::insert_processing_stage(s, job_id, stage, settings, usage); });
  };
  auto phase = [&](std::string_view p) { main::set_job_phase(state, p); };
  AnalysisResult out;

  // Step 7: speakers.
  speakers::stage::StepState step;
  step.job_id = job.id;
  step.episode_id = job.episode_id;
  step.diarization = in.run_settings.diarization;
  step.audio_duration = in.audio_duration;
  // From here `in.cues` is spent; later steps must read `out.cues`.
  step.cues = std::move(in.cues);
  step.samples = std::move(samples);
  // Moving from an optional leaves it engaged around a moved-from value. The reset makes it truly
  // empty, so a throw in the speakers step can't leave the caller with hollow audio.
  samples.reset();
  step.audio_file = in.audio.path;
  speakers::stage::StepServices speaker_services;
  speaker_services.decode = audio::decode_to_samples;
  speaker_services.models_dir = [] { return models::models_dir(); };
  speaker_services.set_phase = phase;
  speaker_services.name = naming_service(state, in.episode, in.run_settings);
  speaker_services.record_stage = [&](std::int64_t id, const processing::Stage& s, const processing::Usage& u) {
    record(id, spool::kDiarizationStage, s, u);
  };
  speakers::stage::run_speakers_step(step, speaker_services);
  out.cues = std::move(step.cues);
  out.speakers_summary = std::move(step.speakers_summary);
  out.diarization_usage = step.usage;
  // Hands back whatever audio the speakers step still holds, because detection takes the same
  // optional.
  samples = std::move(step.samples);

  // Step 8: segments.
  SegmentStepInput detect{job.id,
                          job.episode_id,
                          in.episode,
                          out.cues,
                          in.audio_duration,
                          in.audio,
                          in.run_settings,
                          config.mode == config::Mode::account,
                          config.share_to_account.load(),
                          config.data_dir,
                          config.work_dir(),
                          in.beside_decode};
  SegmentStepServices detect_services(job_sleeper(state));
  detect_services.set_phase = phase;
  detect_services.report_analyzing = [&] {
    tavro_status::report(state, job.episode_id, tavro_status::Status::Analyzing);
  };
  // Ties downloads made during detection to the job's cancel flag.
  detect_services.download_limits.stop = main::job_cancel_flag(state);
  detect_services.record_stage = record;
  out.detection = detect_segments(detect, samples, detect_services);

  // Step 9: chapters and content spans.
  phase("titling chapters");
  {
    // Copies the cues and segments, so `out` keeps its own for job_output. One embedded chapter is
    // enough to make the flag true, and derived chapters then come back as suggestions.
    ChaptersStepInput chapters_in{out.cues, out.detection.segments, !out.detection.embedded_chapters.empty(),
                                  in.audio_duration, in.episode.title, in.episode.show};
    auto step = chapters_and_titles(state, job.id, in.run_settings, chapters_in, job_sleeper(state));
    out.chapters.chapters = std::move(step.chapters);
    out.chapters.suggested_chapters = std::move(step.suggested_chapters);
    out.chapters.no_chapters_reason = std::move(step.no_chapters);
    out.chapters.content_spans = std::move(step.content_spans);
    out.chapters.chapter_titles_usage = std::move(step.usage);
  }
  main::check_cancel_requested(state);
  return out;
}

// `analysed` is consumed, while `ps` is only copied from. The speaker summary, the no-chapters
// reason and the usages are not carried over, so a caller needing them must take them before
// moving `analysed` in.
spool::JobOutput job_output(const PipelineState& ps, AnalysisResult analysed) {
  spool::JobOutput out;
  out.engine = ps.model_label;
  // Taken from the analysis rather than `ps.cues`, as these have been through the speakers step.
  out.cues = std::move(analysed.cues);
  out.audio_seconds = ps.transcript.audio_duration;
  out.audio_sha256 = ps.audio_sha256;
  out.chapters = std::move(analysed.chapters.chapters);
  out.segments = std::move(analysed.detection.segments);
  out.fingerprint = std::move(analysed.detection.compact_fingerprint);
  out.audio_bytes = static_cast<std::int64_t>(ps.audio_size);
  out.classifier_version = ps.run_settings.classification_policy.version;
  out.content_spans = std::move(analysed.chapters.content_spans);
  out.detected_language = ps.transcript.detected_language;
  out.language_confidence = ps.transcript.language_confidence;
  out.suggested_chapters = std::move(analysed.chapters.suggested_chapters);
  return out;
}

}  // namespace quillfen::worker
