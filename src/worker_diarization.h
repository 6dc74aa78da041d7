// Whether a job's diarization stage runs, and with which preset.
#pragma once
#include <string_view>

#include "speakers/diarize.h"

namespace quillfen::worker {

// False for a model that is empty or exactly "none" once trimmed.
bool diarization_wanted(std::string_view model);
// The trimmed model as a preset id (case-sensitive), "default" standing for
// "pyannote-titanet-small"; none for anything else.
const speakers::diarize::DiarizationPreset* diarization_preset(std::string_view model);
// The model trimmed of surrounding white space.
std::string_view trimmed_model(std::string_view model);

}  // namespace quillfen::worker
