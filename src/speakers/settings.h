// The owner's speaker settings (speakers.json and the body of a settings
// change): whether the voiceprint library is used, whether it learns on its
// own, whether a language model may name speakers, and how long unused
// episode embeddings are kept.
#pragma once
#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "platform/json.h"

namespace quillfen::speakers {

struct Settings {
  bool library = false;
  bool auto_learn = true;
  bool model_naming = true;
  std::uint32_t retention_days = 30;
};

// {"autoLearn", "library", "modelNaming", "retentionDays"}, all four always.
nlohmann::json settings_to_json(const Settings& settings);

}  // namespace quillfen::speakers

// Every key may be left out and takes its default; keys of other records
// are skipped; the array form gives the four values in order.
template <>
struct quillfen::json::Shape<quillfen::speakers::Settings> {
  using S = quillfen::speakers::Settings;
  static constexpr std::string_view name = "Settings";
  static constexpr auto fields =
      std::tuple{json::defaulted("library", &S::library), json::defaulted("autoLearn", &S::auto_learn),
                 json::defaulted("modelNaming", &S::model_naming),
                 json::defaulted("retentionDays", &S::retention_days)};
};
