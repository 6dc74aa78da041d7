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
