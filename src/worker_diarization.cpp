/*
 * Reads a configured model name to decide whether diarization runs and which preset it uses; both
 * decisions trim the name first, so surrounding white space changes neither.
 */
#include "worker_diarization.h"

#include "text_unicode.h"

namespace quillfen::worker {

std::string_view trimmed_model(std::string_view model) { return text::trim_unicode(model); }

bool diarization_wanted(std::string_view model) {
  auto m = trimmed_model(model);
  return !m.empty() && m != "none";
}

const speakers::diarize::DiarizationPreset* diarization_preset(std::string_view model) {
  auto m = trimmed_model(model);
  if (m == "default") m = "pyannote-titanet-small";
  return speakers::diarize::find_preset(m);
}

}  // namespace quillfen::worker
