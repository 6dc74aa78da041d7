// Speaker turns: who spoke when, as a diarization gives them and as the owner
// labels them by hand for scoring.
#pragma once
#include <cstdint>
#include <string>
#include <tuple>

#include "platform/json.h"

namespace quillfen::speakers {

// One diarized turn; `speaker` counts from 0.
struct SpeakerTurn {
  double start = 0;
  double end = 0;
  std::uint32_t speaker = 0;
  bool operator==(const SpeakerTurn&) const = default;
};

// One hand-labelled reference turn; turns with equal names (byte for byte)
// belong to one speaker.
struct RefTurn {
  double start = 0;
  double end = 0;
  std::string speaker;
  bool operator==(const RefTurn&) const = default;
};

}  // namespace quillfen::speakers

namespace quillfen::json {

template <>
struct Shape<speakers::SpeakerTurn> {
  using T = speakers::SpeakerTurn;
  static constexpr std::string_view name = "SpeakerTurn";
  static constexpr auto fields =
      std::tuple{required("start", &T::start), required("end", &T::end), required("speaker", &T::speaker)};
};

template <>
struct Shape<speakers::RefTurn> {
  using T = speakers::RefTurn;
  static constexpr std::string_view name = "RefTurn";
  static constexpr auto fields =
      std::tuple{required("start", &T::start), required("end", &T::end), required("speaker", &T::speaker)};
};

}  // namespace quillfen::json
