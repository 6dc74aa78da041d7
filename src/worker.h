// The job worker's chapter inputs: chapters a publisher embedded in the
// audio, the ad spans made from segments, and the derivation of titled
// chapters that the pipeline and the `chapters` command run.
#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "chapters.h"
#include "platform/process.h"
#include "processing.h"
#include "processing/requests.h"
#include "segments.h"
#include "transcript.h"

namespace quillfen::worker {

struct EmbeddedChapter {
  std::string title;
  double start = 0;
  double end = 0;
  bool operator==(const EmbeddedChapter&) const = default;
};

// The probe's "chapters" elements that carry string start and end times and
// a string title, in order; other elements are skipped.
std::vector<EmbeddedChapter> parse_probe_chapters(const std::vector<nlohmann::json>& elements);

// The chapters the media probe reads from `audio` (5 s at most; killed
// when `stop` is raised). Any failure (no probe program, a non-zero exit, a
// time-out, a stop, output that is not JSON or has no "chapters" array)
// gives none, silently. `duration`, when given, gets the container's
// duration in seconds from the same run, or 0 when it has none.
std::vector<EmbeddedChapter> probe_embedded_chapters(const std::filesystem::path& audio,
                                                     const std::filesystem::path& program = "ffprobe",
                                                     std::chrono::milliseconds limit = std::chrono::seconds(5),
                                                     process::StopFlag stop = nullptr, double* duration = nullptr);

// The chapters whose lower-cased title contains a non-empty sponsor pattern.
std::vector<const EmbeddedChapter*> sponsor_named_chapters(const std::vector<EmbeddedChapter>& chapters,
                                                           const processing::ClassificationPolicy& policy);

// [start, end) of every ad-kind segment, in segment order.
std::vector<chapters::AdSpan> ad_spans(const std::vector<Segment>& segments);
// The same, only segments at or above the policy's skippable confidence.
std::vector<chapters::AdSpan> chapter_ad_spans(const std::vector<Segment>& segments,
                                               const processing::ClassificationPolicy& policy);

// The parameters every caller of the derivation passes.
chapters::ChapterParams standard_chapter_params();

struct TitledChapters {
  std::vector<Chapter> chapters;
  std::optional<std::string> note;  // why there are none
  std::optional<processing::Usage> usage;  // when a provider answered
};

// Chapters from the cues outside the confident ad spans, titled by the
// chapterTitles stage of `settings` when there is at least one (never
// failing; `spent_usd` is what the stage's provider has cost so far). The
// segments go to the titling as hints with their confidences.
TitledChapters derive_titled_chapters(const processing::Processing& settings, const std::filesystem::path& data_dir,
                                      const std::vector<Cue>& cues, const std::vector<Segment>& segments,
                                      const std::optional<std::string>& episode,
                                      const std::optional<std::string>& show, double spent_usd,
                                      const processing::Sleeper& wait);

}  // namespace quillfen::worker

// ---------------------------------------------------------------------------
// Segment results: the account's kind filter, content spans between ads and
// the fingerprint summary stored with the job.

#include <span>

namespace quillfen::fingerprint {
struct Mark;
}

namespace quillfen::worker {

// The `enabledKinds` of the stored remote configuration's segments
// section; nullopt without a document, a section or with an empty list.
std::optional<std::vector<std::string>> enabled_segment_kinds(const std::filesystem::path& data_dir);

// The segments whose kind's display name ("SponsorRead") is in `kinds`;
// all of them without a list.
std::vector<Segment> filter_enabled_kinds(std::vector<Segment> segments,
                                          const std::optional<std::vector<std::string>>& kinds);

// The stretches between ad-kind segments (any confidence) of at least the
// policy's minContentSpanSeconds; none unless the duration is finite and
// above 0.
std::vector<ContentSpan> content_spans(const std::vector<Segment>& segments, double duration,
                                       const processing::ClassificationPolicy& policy);

// The compact fingerprint the account receives: the marks thinned by the
// smallest n of 32, 64, ... 1024 that keeps at most 100,000, packed as
// little-endian (hash, frame) u32 pairs in base64. Nullopt when nothing is
// kept, too much remains, or a frame does not fit 32 bits.
std::optional<nlohmann::json> fingerprint_summary(std::span<const fingerprint::Mark> marks, double duration,
                                                  const std::string& audio_sha256);

}  // namespace quillfen::worker

// ===========================================================================
// The worker core: the supervisor, one job's run and its outcome, and the
// pipeline's first steps.

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>

#include "app_state.h"
#include "compute.h"
#include "device.h"
#include "fingerprint.h"

namespace quillfen::worker {

// How many job tasks may run at once: 1 unless the four stage providers are
// exactly "local", then by memory (0 when unknown) and the lane policy.
int concurrency_limit(const processing::Processing& settings, const compute::Policy& policy,
                      std::optional<std::uint64_t> memory_bytes);

// True when a stage's provider is `provider.id`, byte for byte.
bool provider_in_use(const processing::Provider& provider, const processing::Processing& settings);

// The language to transcribe in, from the requested language, the
// transcription stage's and the episode's: trimmed, blanks skipped, "auto"
// in the first two ends the search with none; the first that normalises wins.
std::optional<std::string> requested_language_tag(const std::optional<std::string>& requested,
                                                  const std::optional<std::string>& stage,
                                                  const std::optional<std::string>& episode);

// The wait of a phone-unreachable deferral after `attempts` earlier runs:
// 10, 20, 40, 80, 160, then 300 s.
std::int64_t defer_wait_seconds(std::int64_t attempts);

// The wait between the attempts of the job's provider requests, on every
// road (transcription, classification, chapter titles, speaker naming): it
// ends as soon as the job's cancel flag is raised, by the owner's cancel or
// by the worker's stop. `state` names the job (its current job).
processing::Sleeper job_sleeper(const AppState& state);

// What the job starts beside its decode for the segment detection: the
// media probe's embedded chapters, and the fingerprint marks of the decoded
// samples with the number of samples they were computed on.
struct BesideDecode {
  std::future<std::vector<EmbeddedChapter>> chapters;  // not valid when not started; never blocks when dropped
  std::optional<std::vector<fingerprint::Mark>> marks;
  std::size_t marks_samples = 0;
  // `marks` matched against themselves at `self_votes` votes, started beside
  // the transcription; not valid when not started. It reads `marks`, so it
  // is declared after them and ends (is waited for) before they go.
  std::future<std::vector<fingerprint::MatchRun>> self_runs;
  std::uint64_t self_votes = 0;
};

// Starts probe_embedded_chapters of `audio` on a thread of its own (`limit`
// at most), killed by `stop` (the job's stop and cancel). Dropping the
// future does not wait for the probe, so a job that ends before its
// detection ends at once. Not valid when no thread can be started.
// `duration`, when given, is set to what the same run found of the
// container's duration (0 for none) as soon as it ends.
std::future<std::vector<EmbeddedChapter>> start_chapter_probe(
    const std::filesystem::path& audio, process::StopFlag stop, const std::filesystem::path& program = "ffprobe",
    std::chrono::milliseconds limit = std::chrono::seconds(5),
    std::shared_ptr<std::atomic<double>> duration = {});

// What the pipeline's steps hand on to one another for one job. Steps 1-6
// fill it in order; the later steps read it and add their own results.
struct PipelineState {
  std::chrono::steady_clock::time_point started{};  // the job's start
  std::string episode_title;                        // the episode's title
  std::optional<std::string> show;                  // the show's name
  std::optional<double> episode_duration;           // as the description gives it
  device::Episode episode;                          // the whole description, for the later steps
  processing::Processing settings;                  // as loaded for this job
  processing::Processing run_settings;              // what the stages use and record
  bool local = false;                               // the transcription provider is "local"
  std::optional<std::string> language;              // the chosen tag; none = detect
  std::unique_ptr<transcribe::Transcriber> engine;  // local transcription only
  std::filesystem::path folder;                     // the job folder
  std::filesystem::path audio_path;                 // the fetched audio file
  std::string audio_sha256;                         // lower-case hex
  std::uint64_t audio_size = 0;
  std::optional<DecodedAudio> samples;  // the decoded audio, while a step may need it
  BesideDecode beside_decode;
  transcribe::Transcript transcript;    // the run's transcript
  std::vector<Cue> cues;                // the final cues (speaker-labelled once step 7 ran)
  std::string model_label;              // what the results record as the engine
  processing::Usage transcription_usage;
  std::chrono::steady_clock::time_point transcription_started{};
  std::optional<compute::LaneGuard> slot;  // the one slot the pipeline holds
};

// One job's pipeline; throws the error that ends the job.
using Pipeline = std::function<void(const AppState& job_state, const Job& job)>;

// The real pipeline: episode, settings and language, the engine, the audio,
// decoding (and, as their steps land, the rest).
void process_job(const AppState& job_state, const Job& job);

// Takes at most one queued job and records its outcome; false when paused
// or nothing was due. Throws spool errors only. A `stop` request raises the
// job's cancel flag, so its engine and transfers end as a cancel would end
// them; a run that the stop cut short records nothing and leaves the job
// working, for the next start's recovery to queue again.
bool run_next_job(const AppState& state, const Pipeline& pipeline = process_job, std::stop_token stop = {});

// One job task: run_next_job, its error logged "worker job failed".
void job_task(const AppState& state, const Pipeline& pipeline = process_job, std::stop_token stop = {});

// Sets `stop` when `watched` is raised, checking every 100 ms; ends as soon
// as `stop` is set by anyone.
void cancel_relay(const process::StopFlag& stop, const process::StopFlag& watched);

// The supervisor: recovers interrupted jobs, then every second collects
// finished job tasks and, when fewer than the limit run and work may start,
// claims the next job on its own thread and starts a task for it (none
// starts while nothing is claimed). When `stop` is requested the running
// jobs are stopped (see run_next_job); returns once their tasks have ended.
void run_worker(const AppState& state, std::stop_token stop, const Pipeline& pipeline = process_job);

// The job's folder: <work dir>/work/<safe name of the episode id>.
std::filesystem::path job_folder(const std::filesystem::path& work_dir, std::string_view episode_id);

// The file in a job folder that names the daemon working in it (its pid).
inline constexpr std::string_view kJobFolderOwner = ".quillfen-owner";
// Creates `folder` when missing and records this process as its owner.
// Throws "writing {owner file}" over the system's error.
void mark_job_folder(const std::filesystem::path& folder);
// Removes the folders directly under <work dir>/work whose owner file names
// a process other than this one that is no longer alive; a folder without
// an owner file is left alone. Returns what it removed; failures are skipped.
std::vector<std::filesystem::path> remove_orphaned_job_folders(const std::filesystem::path& work_dir);

// ===========================================================================
// Result assembly and delivery: a finished job's results are stored as
// pending, then handed to the account (and pushed to its live devices) or to
// the paired phone by delivery passes.

}  // namespace quillfen::worker

#include <mutex>

namespace quillfen {
struct JobResult;
}
namespace quillfen::device {
class DeviceClient;
}

namespace quillfen::worker {

// One permit: at most one delivery pass at a time.
extern std::mutex DELIVERY_LOCK;

// The chapters that no ad span claims, in order. A span claims a chapter
// starting inside it, or one whose title opens with the same words (at most
// four compared) as the first cue starting from half a second before the
// span's start and before its end.
std::vector<Chapter> drop_ad_chapters(std::vector<Chapter> chapters, const std::vector<chapters::AdSpan>& ads,
                                      const std::vector<Cue>& cues);
// [start, end) of every ad-kind segment (any confidence), in order.
std::vector<chapters::AdSpan> ad_kind_spans(const std::vector<Segment>& segments);
// The rows whose "stage" is "transcription", "diarization" or
// "classification", in order.
std::vector<nlohmann::json> result_stage_rows(const std::vector<nlohmann::json>& rows);
// The string elements of an object's "warnings" array; none otherwise.
std::vector<std::string> warning_texts(const nlohmann::json& reply);
// "; {summary}", or "" without one.
std::string speaker_summary_suffix(const std::optional<std::string>& summary);
// The account's copy of a pending result (18 keys, in byte order).
nlohmann::json account_result_document(const JobResult& result, const std::vector<nlohmann::json>& stage_rows);
// The activity detail of a phone delivery: "N cues", or the alignment
// warning when the phone's copy differs.
std::string phone_written_detail(std::size_t cues, const nlohmann::json& reply);

// Delivers every pending result once; returns how many became done. A spool
// failure ends the pass with that error, leaving the rest for the next one.
std::int64_t deliver_pending_results(const AppState& state);
// A pass when DELIVERY_LOCK is free at once; nothing otherwise. Its error is
// logged.
void delivery_pass_task(const AppState& state);
// delivery_pass_task on a thread of its own; never waits.
void spawn_delivery_pass(const AppState& state);
// A pass at once and then every 10 s until `stop`.
void delivery_ticker(const AppState& state, std::stop_token stop);
// Waits for DELIVERY_LOCK and runs a full pass (the local API's flush).
std::int64_t flush_pending_results(const AppState& state);

// What live apply pushes to the account's live devices after a saved
// account result.
struct LiveApply {
  std::string episode_id;
  std::string engine;
  std::vector<Cue> cues;
  std::vector<Chapter> chapters;
  std::vector<Segment> segments;
  std::optional<double> audio_seconds;
  std::optional<std::string> audio_sha256;
  std::optional<std::string> language;
};
// Best effort: the transcript, then (when there are any) the segments;
// failures are debug lines only.
void live_apply_task(const device::DeviceClient& client, const LiveApply& apply);

// A finished pipeline's results, as the last step stores them.
struct FinishedJob {
  Job job;  // as claimed: id, episode id, title
  spool::JobOutput output;
  std::optional<std::string> language;  // the transcript's
  std::optional<std::string> speaker_summary;
  std::optional<std::string> no_chapters_reason;
  std::chrono::steady_clock::time_point started;
  std::filesystem::path folder;
};
// Stores the results as pending with the language, the "transcribed"
// statistics event and activity, removes the job folder and starts a
// delivery pass. Throws the pending store's error (JobCancelled for a job
// whose cancel was requested).
void finish_job(const AppState& state, const FinishedJob& finished);
// "{n} cues via {model}{, n chapters}{, n suggested ...}{, n segments}{; summary}".
std::string transcribed_detail(const FinishedJob& finished);

}  // namespace quillfen::worker

// ===========================================================================
// The chapters-and-titles step

namespace quillfen::worker {

struct ChaptersStepInput {
  std::vector<Cue> cues;
  std::vector<Segment> segments;
  bool has_embedded_chapters = false;
  double duration = 0;
  std::string title;
  std::optional<std::string> show;
};

struct ChaptersStepResult {
  std::vector<Chapter> chapters;
  std::vector<Chapter> suggested_chapters;
  std::optional<std::string> no_chapters;
  std::vector<ContentSpan> content_spans;
  std::optional<processing::Usage> usage;
};

// The pipeline's chapters-and-titles step for `job_id`: the stage
// provider's spend from the spool, derivation and titling ("proxy fetch" or
// an empty title sends no episode title), one "chapterTitles" stage row when
// a provider answered (a spool error ends the job), chapters or suggested
// chapters by whether the file embeds its own, and the content spans. A
// cancel ends the job at the end.
ChaptersStepResult chapters_and_titles(const AppState& state, std::int64_t job_id,
                                       const processing::Processing& settings, const ChaptersStepInput& input,
                                       const processing::Sleeper& wait);

// ---------------------------------------------------------------------------
// The transcription step.

// The lane the main transcription runs in, by the engine's name: "gpu" for
// "whisper-cli/...", "system" for "apple-speech/...", "cpu" otherwise and
// without an engine.
compute::Lane transcription_lane(const std::optional<std::string>& engine_name);

// The engine's progress for the job: written to the job's progress column
// (clamped, only when the spool is free right now) and published as given.
void transcription_progress(const AppState& state, std::int64_t job_id, double fraction);

// The progress receiver of an engine's prepare while the job's engine
// opens: every download event sets the phase "downloading speech model",
// a known fraction is published when its whole percent changes.
class ModelProgressCallback {
 public:
  explicit ModelProgressCallback(const AppState& state) : state_(state) {}
  void operator()(const transcribe::ModelProgress& event);

 private:
  const AppState& state_;
  std::int64_t last_percent_ = -1;
};

// What transcribe_blocking gives back: the transcript or the engine's
// error, always with the engine's name.
struct BlockingTranscript {
  std::optional<transcribe::Transcript> transcript;
  std::exception_ptr error;
  std::string name;
};

// Runs the engine over `input` with `stop` as this thread's stop flag.
BlockingTranscript transcribe_blocking(const transcribe::Transcriber& engine, const process::StopFlag& stop,
                                       const transcribe::AudioInput& input, const transcribe::RunProgress& progress);

// Memory from which the provisional first pass may run beside the main
// engine (16 GiB): below it the two recognisers would compete for memory
// and the owner is better served by the main engine alone.
inline constexpr std::uint64_t kFirstPassMemory = 17'179'869'184ULL;

// Whether this build has the platform's own speech recogniser (only macOS
// builds do).
#ifdef __APPLE__
inline constexpr bool kPlatformRecognizer = true;
#else
inline constexpr bool kPlatformRecognizer = false;
#endif

// The rule that enables the first pass: a platform with a speech recogniser
// of its own, the owner's first-pass switch (`appleFastPass`) on, at least
// kFirstPassMemory, and a main engine that is not that recogniser itself
// (it holds the one "system" slot the first pass would wait for until the
// main run ends).
bool first_pass_rule(bool platform_recognizer, const compute::Policy& policy, std::optional<std::uint64_t> memory,
                     compute::Lane main_lane);

// Whether this computer runs the first pass beside the main transcription:
// first_pass_rule with this platform (no recogniser of its own in this
// build, so never), the data folder's policy and the computer's memory.
// A seam: tests force it.
extern std::function<bool(const AppState& state, compute::Lane main_lane)> first_pass_enabled;

// The provisional result the first pass stores for the job: the helper's
// cues, the phrase pass's segments and the chapters derived around their ad
// spans, "engine" "apple-speech", "provisional" true, "audioSeconds" (null
// when not finite).
nlohmann::json build_job_preview(const transcribe::Transcript& transcript);

// The speech helper's progress: the first pass's live entry (key -job_id)
// takes it clamped to 0..1; nothing when the entry is gone. Nothing reaches
// the spool or the event bus.
void first_pass_progress(const AppState& state, std::int64_t job_id, double fraction);

// The provisional first pass, when first_pass_enabled: under the live entry
// -job.id ("Apple first pass", cancelled through `first_pass_stop`) it runs
// the speech helper in a "system" slot, then builds and stores the preview
// in a "cpu" slot. It gives up at its next poll once `first_pass_stop` or
// the job's cancel flag is raised. Never fails towards its caller.
void apple_first_pass(const AppState& state, const Job& job, const std::filesystem::path& audio,
                      const std::optional<std::string>& language, compute::Lane main_lane,
                      const process::StopFlag& first_pass_stop);

struct TranscriptionResult {
  transcribe::Transcript transcript;
  std::optional<DecodedAudio> samples;  // handed back when the run had them
  processing::Usage usage;
  std::string model_label;
};

// What run_transcription needs besides the state and the job.
struct TranscriptionRequest {
  compute::Lane lane = compute::Lane::cpu;
  const transcribe::Transcriber* engine = nullptr;  // none: the remote stage
  std::string engine_label;
  std::filesystem::path audio;
  std::optional<DecodedAudio> samples;
  std::optional<std::string> language;
  processing::Processing settings;  // the run settings
  std::chrono::steady_clock::time_point started{};
  process::StopFlag first_pass_stop;
  process::StopFlag stop;  // the job's
};

// The main transcription (the engine, or the remote provider stage) and the
// first pass side by side; returns the main one's outcome once both ended.
// The slot is released when the main transcription ends, either way, and
// the first pass's stop flag raised.
TranscriptionResult run_transcription(const AppState& state, const Job& job, compute::LaneGuard slot,
                                      TranscriptionRequest request);

// Steps 1 to 6: from the episode's description to the transcript and its
// stage record, leaving their results in `ps` (and a "cpu" slot held).
void transcription_steps(const AppState& state, const Job& job, PipelineState& ps);

// Steps 3, 5 and 6 of the pipeline, as transcription_steps runs them.
void open_engine_step(const AppState& state, const Job& job, PipelineState& ps);
void decode_step(const AppState& state, const Job& job, PipelineState& ps);
void transcription_step(const AppState& state, const Job& job, PipelineState& ps);

}  // namespace quillfen::worker
