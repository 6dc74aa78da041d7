// The diarization presets: one pyannote segmentation model paired with one
// speaker-embedding model. The id names the preset in the processing
// settings and the embedding space voiceprints are stored under.
#pragma once
#include <array>
#include <span>
#include <string_view>

namespace quillfen::speakers::diarize {

struct DiarizationPreset {
  std::string_view id;
  std::string_view title;
};

// The presets in table order; the first is the default.
inline std::span<const DiarizationPreset> presets() {
  static constexpr std::array<DiarizationPreset, 2> kPresets{{
      {"pyannote-titanet-small", "pyannote segmentation 3.0 + NeMo TitaNet-small"},
      {"pyannote-campplus-en", "pyannote segmentation 3.0 + 3D-Speaker CAM++ (English)"},
  }};
  return kPresets;
}

}  // namespace quillfen::speakers::diarize
