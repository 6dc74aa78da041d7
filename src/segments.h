// Segment records: skippable segments, content spans and their closed sets,
// with their JSON forms (shared by the spool, uploads, the crowd service and
// the audio proxy). Every key is always written, in declaration order.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/json.h"

namespace quillfen::segments {

enum class Kind : std::uint8_t {
  intro,
  ad_pre_roll,
  ad_mid_roll,
  ad_post_roll,
  outro,
  sponsor_read,
  promo,
  bumper,
  theme_music,
  cold_open,
  music_bed,
};

enum class Source : std::uint8_t {
  transcript_pattern,
  timing_heuristic,
  user_marked,
  replay_learned,
  acoustic_alignment,
  audio_splice,
  self_alignment,
  recurrence,
};

}  // namespace quillfen::segments

namespace quillfen {

enum class Verification : std::uint8_t {
  tavro,            // the daemon's own finding
  crowd_moderated,  // moderated through the crowd service
};

struct Segment {
  segments::Kind kind = segments::Kind::intro;
  segments::Source source = segments::Source::transcript_pattern;
  double start_time = 0;
  double end_time = 0;
  double confidence = 0;
  bool operator==(const Segment&) const = default;
};

struct ContentSpan {
  double start_time = 0;
  double end_time = 0;
  Verification verification = Verification::tavro;
  double confidence = 0;
  std::uint32_t confirmations = 0;
  bool operator==(const ContentSpan&) const = default;
};

}  // namespace quillfen

namespace quillfen::json {

template <>
struct Shape<segments::Kind> {
  static constexpr std::array<std::string_view, 11> variants = {
      "intro", "adPreRoll", "adMidRoll", "adPostRoll", "outro",   "sponsorRead",
      "promo", "bumper",    "themeMusic", "coldOpen",  "musicBed",
  };
};

template <>
struct Shape<segments::Source> {
  static constexpr std::array<std::string_view, 8> variants = {
      "transcriptPattern", "timingHeuristic", "userMarked",    "replayLearned",
      "acousticAlignment", "audioSplice",     "selfAlignment", "recurrence",
  };
};

template <>
struct Shape<Verification> {
  static constexpr std::array<std::string_view, 2> variants = {"tavro", "crowdModerated"};
};

template <>
struct Shape<Segment> {
  static constexpr std::string_view name = "Segment";
  static constexpr auto fields = std::tuple{
      required("kind", &Segment::kind),
      required("source", &Segment::source),
      required("startTime", &Segment::start_time),
      required("endTime", &Segment::end_time),
      required("confidence", &Segment::confidence),
  };
};

template <>
struct Shape<ContentSpan> {
  static constexpr std::string_view name = "ContentSpan";
  static constexpr auto fields = std::tuple{
      required("startTime", &ContentSpan::start_time),
      required("endTime", &ContentSpan::end_time),
      required("verification", &ContentSpan::verification),
      required("confidence", &ContentSpan::confidence),
      defaulted("confirmations", &ContentSpan::confirmations),
  };
};

}  // namespace quillfen::json

namespace quillfen::segments {

// One record as a compact JSON object; a list is an array of them.
void serialize_segment(json::Writer& w, const Segment& s);
void serialize_content_span(json::Writer& w, const ContentSpan& c);
// A segment as a JSON value (keys in byte order when dumped).
nlohmann::json segment_to_json(const Segment& s);
// A content span as a JSON value: startTime, endTime, verification,
// confidence, confirmations.
nlohmann::json content_span_to_json(const ContentSpan& c);
// "tavro" or "crowdModerated".
std::string_view serialize_verification(Verification v);

}  // namespace quillfen::segments

#include <optional>
#include <vector>

namespace quillfen {
struct Cue;
}

namespace quillfen::segments {

// Sponsor breaks and cross-show promos found from what the cues say, as
// transcriptPattern segments ordered by start. Reads text, start and end.
std::vector<Segment> phrase_pass(const std::vector<Cue>& cues, const std::optional<std::string>& show);

// The lower-cased text holds a sponsor or support phrase, or "support for "
// with " comes from" somewhere after its first occurrence.
bool has_sponsor_phrase(std::string_view text);
// A statement that the episode is sponsored (stricter than the above).
bool is_explicit_sponsor_text(std::string_view text);
// The lower-cased text contains one of the lower-cased phrases.
bool contains_any_phrase(std::string_view text, const std::vector<std::string>& phrases);
// Four return phrases per show-name form, forms in order.
std::vector<std::string> show_return_phrases(const std::vector<std::string>& forms);

}  // namespace quillfen::segments

#include <cstdint>
#include <span>
#include <utility>

namespace quillfen::processing {
struct ClassificationPolicy;
}
namespace quillfen::fingerprint {
struct Mark;
struct MatchRun;
}

namespace quillfen::segments {

// Decoded mono audio as the detectors read it; the caller owns the samples.
struct AudioRef {
  std::span<const float> samples;
  std::uint32_t sample_rate = 16000;
  // The standard fingerprint marks of these very samples when the caller has
  // computed them already (owned by the caller); none: a detector that needs
  // them computes them itself.
  const std::vector<fingerprint::Mark>* marks = nullptr;
  // Those marks matched against themselves at the policy's
  // selfRecurrenceMinimumVotes, when the caller has matched them already;
  // none: the repeat detector matches them itself.
  const std::vector<fingerprint::MatchRun>* self_runs = nullptr;
};

// ---------------------------------------------------------------------------
// Acoustic boundaries

enum class Side : std::uint8_t { start, end };

// The level in dB of each consecutive window of `window` samples (the last
// one possibly shorter): 20·log10 of the RMS, −90 for a window of digital
// zero. `window` 0 is taken as 1.
std::vector<float> loudness_series(std::span<const float> samples, std::size_t window);

// A new boundary near `t`: the middle of the digital silence (|x| < 1e-4 for
// at least 30 ms) nearest to `t` within `search` seconds on the given side,
// else the strongest 0.2 s level step there when it exceeds `jump_db`.
std::optional<double> find_level_jump(std::span<const float> samples, std::uint32_t rate, double t, double search,
                                      double jump_db, Side side);

// The point p + j·hop (hop 0.2 s, j from `first` to `last`) with the largest
// spectral flux between the 1024 samples before and after it, when that
// flux exceeds `threshold`.
std::optional<double> find_music_edge(std::span<const float> samples, std::uint32_t rate, double t,
                                      std::int64_t first, std::int64_t last, double threshold);

// The time and size (dB) of the largest step between consecutive 0.2 s
// levels within `half_width` seconds of `t`.
std::optional<std::pair<double, float>> strongest_level_jump(std::span<const float> samples, std::uint32_t rate,
                                                             double t, double half_width);

// Moves each segment's edges to nearby acoustic edges (boosting what it
// could anchor), drops segments whose length does not fit their kind and
// resolves overlaps of more than 0.5 s in favour of the more confident one.
// Returns the survivors sorted by start.
std::vector<Segment> refine_boundaries(std::vector<Segment> segments, const AudioRef* audio,
                                       const processing::ClassificationPolicy& policy);
// The same under the built-in policy.
std::vector<Segment> refine_with_default_policy(std::vector<Segment> segments, const AudioRef* audio);

// ---------------------------------------------------------------------------
// In-episode repeats

// Lower-cased texts of the cues overlapping [start, end), each its own text.
std::vector<std::string> overlapping_cue_texts_lower(const std::vector<Cue>& cues, double start, double end);

// Second plays of confident ad spans inside the same episode, found by
// matching the episode's marks against themselves, kept where the
// transcript there also sounds like an ad. Sorted by start; never fails.
// `self_runs`, when given, is fingerprint::match_marks(marks, marks,
// policy.self_recurrence_minimum_votes), computed ahead.
std::vector<Segment> self_alignment_spans(std::span<const fingerprint::Mark> marks, const std::vector<Segment>& spans,
                                          const std::vector<Cue>& cues, double duration,
                                          const processing::ClassificationPolicy& policy,
                                          const std::vector<fingerprint::MatchRun>* self_runs = nullptr);

// ---------------------------------------------------------------------------
// Local classification helpers

bool is_ad_kind(Kind k);

// The texts of the cues overlapping [start, end), in order, unchanged.
std::vector<std::string> overlapping_cue_texts(const std::vector<Cue>& cues, double start, double end);
// An ad-kind span that is long enough, or whose run-up says no teaser
// phrase; an outro late enough; anything else.
bool is_not_teaser(double duration, const processing::ClassificationPolicy& policy, const std::vector<Cue>& cues,
                   const Segment& span);
// Starts of cues well inside the span that open with a sponsor phrase.
std::vector<double> sponsor_intro_times(const std::vector<Cue>& cues, const Segment& span);
// The span's text talks about products (developer tools and the like) and
// has no ad marker.
bool is_product_talk(const std::vector<Cue>& cues, const Segment& span);
// Copies of the ad-kind spans at or above the skippable confidence.
std::vector<Segment> confident_ad_spans(const std::vector<Segment>& spans,
                                        const processing::ClassificationPolicy& policy);
// Start of every cue whose speaker label differs from the previous cue's
// (both labelled).
std::vector<double> speaker_change_times(const std::vector<Cue>& cues);

// Display names ("SponsorRead", "SelfAlignment").
std::string kind_display_name(Kind k);
std::string source_display_name(Source s);

}  // namespace quillfen::segments
