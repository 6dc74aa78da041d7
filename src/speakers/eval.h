// Scoring a diarization against hand-labelled turns: a frame-based
// diarization error rate on a 0.01 s grid with an optional boundary collar.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "speakers/turns.h"

namespace quillfen::speakers::eval {

struct DiarizationScore {
  double der = 0;
  double missed = 0;
  double false_alarm = 0;
  double confusion = 0;
  double scored_seconds = 0;
  std::uint64_t ref_speakers = 0;
  std::uint64_t hyp_speakers = 0;
  // [hypothesis number, reference name], ascending by number.
  std::vector<std::pair<std::uint32_t, std::string>> mapping;
};

// Never fails. Without a window the range runs from 0 to the latest end of
// all turns. `collar` seconds around every reference boundary are not scored.
DiarizationScore score_diarization(const std::vector<RefTurn>& reference, const std::vector<SpeakerTurn>& hypothesis,
                                   std::optional<std::pair<double, double>> window, double collar);

// {"confusion", "der", "falseAlarm", "hypSpeakers", "mapping", "missed",
// "refSpeakers", "scoredSeconds"}; a ratio that is not finite is null.
nlohmann::json score_to_json(const DiarizationScore& score);

}  // namespace quillfen::speakers::eval
