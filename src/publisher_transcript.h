// Transcripts that publishers link from their feeds (WebVTT, SRT and the
// publisher JSON form), read into speaker turns. Pure functions: no state, no
// I/O, no error result; a defective part of the input is skipped.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace quillfen::publisher_transcript {

// Chosen by the caller from the link's media type or address, never from the
// content.
enum class Kind { Vtt, Srt, Json };

// One piece of spoken text; `text` is never empty.
struct Turn {
  std::string text;
  std::optional<std::string> speaker;
  double start = 0;
  double end = 0;
  bool operator==(const Turn&) const = default;
};

// The publisher JSON form. Keys are exact; unknown keys are skipped; a
// listed key twice, a wrong type, a byte-order mark or trailing text makes
// the document unreadable. Both records also read from arrays in field
// order (missing trailing values are absent).
struct JsonSegment {
  std::optional<std::string> speaker;
  std::optional<double> start_time;
  std::optional<double> end_time;
  std::optional<std::string> body;
  bool operator==(const JsonSegment&) const = default;
};

struct JsonTranscript {
  std::vector<JsonSegment> segments;
  bool operator==(const JsonTranscript&) const = default;
};

// The turns of the whole transcript, in document order. An unreadable JSON
// document gives an empty list.
std::vector<Turn> parse(std::string_view text, Kind kind);

// One caption time ("01:02:03.500", "62:03,5", "7.25") in seconds; nothing
// when the text is no time. Cue settings after the time are ignored.
std::optional<double> parse_timestamp(std::string_view text);

// The text without "<...>" markup; an unclosed "<" drops the rest.
std::string strip_tags(std::string_view text);

// The eight character references captions use (&amp; first, so "&amp;lt;"
// ends as "<"); no other reference is decoded.
std::string decode_entities(std::string_view text);

// Whether a speaker prefix ("Ada Lind: ...", "[Ada] ...") names a person:
// 1-4 capitalised words (or name particles), at most 40 characters, no
// digit, not a caption label such as "Music" or "Note".
bool is_speaker_name(std::string_view candidate);

}  // namespace quillfen::publisher_transcript

namespace quillfen::json {

template <>
struct Shape<publisher_transcript::JsonSegment> {
  using T = publisher_transcript::JsonSegment;
  static constexpr std::string_view name = "JsonSegment";
  static constexpr bool all_default = true;
  static constexpr auto fields = std::tuple{defaulted("speaker", &T::speaker), defaulted("startTime", &T::start_time),
                                            defaulted("endTime", &T::end_time), defaulted("body", &T::body)};
};

template <>
struct Shape<publisher_transcript::JsonTranscript> {
  using T = publisher_transcript::JsonTranscript;
  static constexpr std::string_view name = "JsonTranscript";
  static constexpr bool all_default = true;
  static constexpr auto fields = std::tuple{defaulted("segments", &T::segments)};
};

}  // namespace quillfen::json
