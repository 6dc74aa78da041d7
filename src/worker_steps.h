// The job pipeline's steps after transcription: speakers, segment detection,
// and chapters with content spans. Each step is a function over the part of
// the job's state it reads, with the calls that reach the application state
// (phases, status reports, stage rows, decoding) passed in, so the pipeline
// and tests drive the same code.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state.h"
#include "audio.h"
#include "device.h"
#include "processing.h"
#include "processing/requests.h"
#include "segments.h"
#include "speakers/step.h"
#include "spool/results.h"
#include "transcript.h"
#include "worker.h"

namespace quillfen::worker {

// Records one processing-stage row for the job; its error ends the job.
using RecordStage = std::function<void(std::int64_t job_id, std::string_view stage, const processing::Stage&,
                                       const processing::Usage&)>;

// ---------------------------------------------------------------------------
// Speakers

// The naming call of the speakers step: the full naming stage over the
// job's episode and run settings, in the state's data directory, reading a
// private episode's feed with the account's stored login.
std::function<speakers::stage::SpeakerLabels(const speakers::stage::StepNamingInput&)> naming_service(
    const AppState& state, const device::Episode& episode, const processing::Processing& run_settings);

// ---------------------------------------------------------------------------
// Segment detection

struct SegmentStepInput {
  std::int64_t job_id = 0;
  std::string episode_id;
  device::Episode episode;
  std::vector<Cue> cues;
  double audio_duration = 0;  // the transcript's
  audio::DownloadedAudio audio;
  processing::Processing run_settings;
  bool account_mode = false;
  bool share_to_account = false;
  std::filesystem::path data_dir;
  std::filesystem::path work_dir;
  // What the job started beside its decode, taken from here when present.
  BesideDecode* beside_decode = nullptr;
};

struct SegmentStepResult {
  std::vector<EmbeddedChapter> embedded_chapters;
  std::vector<Segment> segments;
  std::optional<nlohmann::json> compact_fingerprint;
  processing::Usage usage;
};

struct SegmentStepServices {
  explicit SegmentStepServices(processing::Sleeper sleep) : sleep(std::move(sleep)) {}
  std::function<void(std::string_view)> set_phase = [](std::string_view) {};
  std::function<void()> report_analyzing = [] {};
  std::function<DecodedAudio(const std::filesystem::path&)> decode = audio::decode_to_samples;
  std::filesystem::path probe_program = "ffprobe";
  // The second download's bounds; its stop flag also ends the wait before it.
  audio::DownloadLimits download_limits;
  std::chrono::milliseconds self_diff_delay = std::chrono::seconds(3);
  // Pauses between provider retries: the job's, so that a cancel ends them.
  processing::Sleeper sleep;
  RecordStage record_stage;
};

// Raises every candidate overlapping one of the [start, end) spans by
// `boost`, once however many it overlaps, to at most 0.99.
void boost_overlapping(std::vector<Segment>& candidates, const std::vector<std::pair<double, double>>& spans,
                       double boost);

// The show key under which an episode's fingerprints are indexed.
std::string show_index_name(const device::Episode& episode);

// Step 8. `samples` are used when present (decoded otherwise) and released
// at the end, when the job's audio file is deleted too. Throws a remote
// classification error, a stage-row error and a cancel during the wait for
// the second download; everything else only skips a part.
SegmentStepResult detect_segments(const SegmentStepInput& input, std::optional<DecodedAudio>& samples,
                                  const SegmentStepServices& services);

// ---------------------------------------------------------------------------
// Chapters and content spans

struct ChapterStepInput {
  const std::vector<Cue>& cues;
  const std::vector<Segment>& segments;
  bool has_embedded_chapters = false;
  double audio_duration = 0;
  std::string title;  // the episode's
  std::optional<std::string> show;
  const processing::ClassificationPolicy& policy;
};

struct ChapterStepResult {
  std::vector<Chapter> chapters;
  std::vector<Chapter> suggested_chapters;
  std::optional<std::string> no_chapters_reason;
  std::vector<ContentSpan> content_spans;
  // Present only when a provider titled the chapters.
  std::optional<processing::Usage> chapter_titles_usage;
};

// The title the titling sees: none for an empty title and for the title of
// jobs the audio proxy queued.
std::optional<std::string> titling_title(const std::string& title);

// Step 9 without its phase and cancel check: derived, titled chapters (as
// suggestions when the file carries chapters of its own) and content spans.
ChapterStepResult chapter_results(const ChapterStepInput& input);

}  // namespace quillfen::worker

// ===========================================================================
// Steps 7 to 9 in the job's pipeline

namespace quillfen::worker {

// What the transcription leaves for the steps after it.
struct AnalysisInput {
  const Job& job;
  const device::Episode& episode;
  const processing::Processing& run_settings;
  const audio::DownloadedAudio& audio;
  std::vector<Cue> cues;
  double audio_duration = 0;
  BesideDecode* beside_decode = nullptr;
};

// What steps 7 to 9 leave for the result assembly.
struct AnalysisResult {
  std::vector<Cue> cues;  // speaker-labelled when naming succeeded
  std::optional<std::string> speakers_summary;
  processing::Usage diarization_usage;
  SegmentStepResult detection;
  ChapterStepResult chapters;
};

// Speakers, segment detection, chapters, with their phases, status report,
// stage rows and the cancel check after the chapters. `samples` are the
// transcription's (or none) and are gone afterwards, with the audio file.
AnalysisResult run_analysis_steps(const AppState& state, AnalysisInput input, std::optional<DecodedAudio>& samples);

// The results the pipeline stores as pending, from what the transcription
// and steps 7 to 9 left.
spool::JobOutput job_output(const PipelineState& ps, AnalysisResult analysed);

}  // namespace quillfen::worker
