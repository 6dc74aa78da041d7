// Job results, previews and languages: what a finished job keeps in its own
// jobs row between the end of its run and its delivery, the provisional
// result of a running job, the language it was asked for and the one it was
// processed in, and speaker renames inside stored cues.
//
// Included from spool.h; every operation is called with the spool lock held.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "segments.h"
#include "spool.h"
#include "transcript.h"

namespace quillfen {
namespace spool {

// What a successful run hands to mark_job_pending.
struct JobOutput {
  std::string engine;  // label of the engine that made the transcript
  std::vector<Cue> cues;
  double audio_seconds = 0;
  std::string audio_sha256;
  std::vector<Chapter> chapters;  // stored as NULL when empty
  std::vector<Segment> segments;
  std::optional<nlohmann::json> fingerprint;  // stored and returned unchanged
  std::int64_t audio_bytes = 0;
  std::string classifier_version;
  std::vector<ContentSpan> content_spans;
  std::optional<std::string> detected_language;
  std::optional<double> language_confidence;
  std::vector<Chapter> suggested_chapters;  // stored as NULL when empty
};

}  // namespace spool

// A job with the results stored in its row.
struct JobResult {
  Job job;
  std::vector<Cue> cues;
  std::optional<double> audio_seconds;
  std::optional<std::string> audio_sha256;
  std::vector<Chapter> chapters;
  std::vector<Segment> segments;
  std::optional<nlohmann::json> fingerprint;
  std::optional<std::int64_t> audio_bytes;
  std::optional<std::string> classifier_version;
  std::vector<ContentSpan> content_spans;
  std::optional<std::string> detected_language;
  std::optional<double> language_confidence;
  std::vector<Chapter> suggested_chapters;
  std::optional<std::string> language;  // the language the job was processed in
  // Set only by pending_results, when the stored transcript cannot be read:
  // why ("the stored cues do not parse: ..."). `cues` is then empty and is
  // not the transcript: the delivery must fail the job with this text rather
  // than send it. Nothing stored has been touched.
  std::optional<std::string> damaged;
};

namespace spool {

// (from label, to label), applied in list order; the first pair whose from
// label equals a cue's speaker byte for byte is the only one that applies.
using SpeakerRenames = std::vector<std::pair<std::string, std::string>>;

// Stores the results, moves the job to pending with progress 1.0 and no
// error, then deletes its preview. A job whose cancel was requested (or
// that is gone) is left exactly as it was and JobCancelled is thrown. A
// failure of the preview delete is thrown although the results are stored.
void mark_job_pending(Spool& spool, std::int64_t job_id, const JobOutput& output);

// The delivery queue: every pending job whose not_before has passed, by
// ascending id. Chapters, segments, content spans and suggested chapters
// that do not parse read as empty lists and a fingerprint that does not
// parse as none. Cues that are missing or do not parse mark the result
// `damaged` instead (see JobResult). A column of the wrong storage class
// ends the call with an error; the language alone reads as job_language
// reads it.
std::vector<JobResult> pending_results(Spool& spool);

// The episode's stored result, or nothing when its job has no stored cues
// (not finished yet, or already delivered). Every list must parse (NULL
// lists read as empty); a parse failure is thrown. The fingerprint alone is
// lenient.
std::optional<JobResult> job_result_by_episode(Spool& spool, std::string_view episode_id);

// Stores (or replaces) the provisional result of a working job whose cancel
// was not requested; for any other job nothing is stored, silently.
void store_job_preview(Spool& spool, std::int64_t job_id, const nlohmann::json& payload);
// The stored preview; nothing when there is none or it does not parse.
std::optional<nlohmann::json> job_preview(Spool& spool, std::int64_t job_id);

// The three language readers never fail: no row, NULL and any database
// failure all read as nothing.
std::optional<std::string> episode_language(Spool& spool, std::string_view episode_id);
std::optional<std::string> requested_language(Spool& spool, std::string_view episode_id);
std::optional<std::string> job_language(Spool& spool, std::int64_t job_id);
// Nothing stores NULL.
void set_job_language(Spool& spool, std::int64_t job_id, const std::optional<std::string>& language);
// "auto" in any ASCII case stores "auto" (the text is not trimmed); any other
// text its normalised tag, and one that does not normalise changes nothing.
// Only a queued or failed job takes it.
void set_requested_language_by_episode(Spool& spool, std::string_view episode_id, std::string_view language);

// Renames the speakers of `cues` in place; returns how many cues changed. A
// rename to the same label is no change.
std::int64_t relabel_cue_speakers(std::vector<Cue>& cues, const SpeakerRenames& renames);
// The same on the episode's stored cues, written back only when something
// changed. Returns the number of cues changed; 0 when there are no stored
// cues. Cues that do not parse are an error and nothing is written.
std::int64_t relabel_episode_cues(Spool& spool, std::string_view episode_id, const SpeakerRenames& renames);

}  // namespace spool
}  // namespace quillfen

// ---------------------------------------------------------------------------
// Delivery outcomes. Each changes only a job that is still pending, so a job
// that a cancel or another outcome moved on in the meantime stays as it is.

namespace quillfen::spool {

// Done: the stored results are cleared (suggested chapters and the language
// stay); with `keep_segments` the segments stay too, for a result whose
// segments were kept on this computer.
void mark_result_delivered(Spool& spool, std::int64_t job_id, bool keep_segments = false);
// Failed with `error`; the stored results, fail code and failure count stay.
void mark_result_refused(Spool& spool, std::int64_t job_id, std::string_view error);
// Still pending with `error`, one more attempt and the next try after
// min(300, 10 · 2^min(attempts, 5)) seconds.
void push_back_result(Spool& spool, std::int64_t job_id, std::string_view error);
// A "shared_account" statistics event.
void record_account_sharing(Spool& spool, std::string_view episode_id, std::string_view title,
                            std::int64_t fingerprints_account, std::int64_t fingerprints_crowdsource);

}  // namespace quillfen::spool
