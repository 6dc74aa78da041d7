// Speakers: diarization, naming and the voiceprint library (src/speakers/).
#pragma once
#include <cstdint>
#include <tuple>

#include "platform/json.h"

namespace quillfen::speakers {

// ===========================================================================
// Records: the speaker settings (speakers.json, PUT /api/speakers/settings):
// whether the voiceprint library is used, whether it learns on its own,
// whether a language model may name speakers, and how long unused episode
// embeddings are kept. Every key may be left out and takes its default; keys
// of other records are skipped; the array form gives the four values in order.

struct Settings {
  bool library = false;
  bool auto_learn = true;
  bool model_naming = true;
  std::uint32_t retention_days = 30;
  bool operator==(const Settings&) const = default;
};

}  // namespace quillfen::speakers

namespace quillfen::json {

template <>
struct Shape<speakers::Settings> {
  using T = speakers::Settings;
  static constexpr std::string_view name = "Settings";
  static constexpr bool all_default = true;
  static constexpr auto fields =
      std::tuple{json::defaulted("library", &T::library), json::defaulted("autoLearn", &T::auto_learn),
                 json::defaulted("modelNaming", &T::model_naming),
                 json::defaulted("retentionDays", &T::retention_days)};
};

}  // namespace quillfen::json
