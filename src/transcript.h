// Transcript records: cues with word timings, the cues-file envelope and the
// chapter record, with their JSON forms.
//
// A cue is written {"start","end","text"} then "speaker" and "words" only when
// present: an absent speaker or word list is left out, never null, and an
// empty string or empty list survives a write and a read unchanged. Read, a
// cue is an object (any order, other keys skipped) or the array
// [start, end, text, speaker, words] with all five positions given.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json.h"

namespace quillfen {

struct Word {
  double start = 0;
  double end = 0;
  std::string text;
  bool operator==(const Word&) const = default;
};

struct Cue {
  double start = 0;
  double end = 0;
  std::string text;
  std::optional<std::string> speaker;      // absent and "" differ
  std::optional<std::vector<Word>> words;  // absent and [] differ
  bool operator==(const Cue&) const = default;
};

// A cues file in its object form: {"cues": [...]}.
struct Wrapped {
  std::vector<Cue> cues;
  bool operator==(const Wrapped&) const = default;
};

struct Chapter {
  double start_time = 0;
  std::string title;
  bool operator==(const Chapter&) const = default;
};

// Writes one cue as a compact JSON object.
void serialize_cue(json::Writer& w, const Cue& cue);
// The same cue as a JSON value (keys in byte order when dumped).
nlohmann::json cue_to_json(const Cue& cue);

// Read one record from JSON text; json::ReadError on failure. The same
// records read from a value go through json::from_value<Cue> / <Word>.
Cue deserialize_cue(std::string_view text);
Word deserialize_word(std::string_view text);
// A cues file's object form.
Wrapped deserialize_cues_file(std::string_view text);

}  // namespace quillfen

namespace quillfen::json {

template <>
struct Shape<Word> {
  static constexpr std::string_view name = "Word";
  static constexpr auto fields = std::tuple{
      required("start", &Word::start),
      required("end", &Word::end),
      required("text", &Word::text),
  };
};

template <>
struct Shape<Cue> {
  static constexpr std::string_view name = "Cue";
  static constexpr auto fields = std::tuple{
      required("start", &Cue::start),
      required("end", &Cue::end),
      required("text", &Cue::text),
      optional("speaker", &Cue::speaker, omit_when_unset),
      optional("words", &Cue::words, omit_when_unset),
  };
};

template <>
struct Shape<Wrapped> {
  static constexpr std::string_view name = "Wrapped";
  static constexpr auto fields = std::tuple{required("cues", &Wrapped::cues)};
};

template <>
struct Shape<Chapter> {
  static constexpr std::string_view name = "Chapter";
  static constexpr auto fields = std::tuple{
      required("startTime", &Chapter::start_time),
      required("title", &Chapter::title),
  };
};

}  // namespace quillfen::json
