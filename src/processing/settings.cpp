#include <fstream>
#include <sstream>

#include "processing.h"

namespace quillfen::processing {

namespace {

Processing presets() {
  Processing p;
  p.transcription = Stage{"local", "default", {}};
  p.classification = Stage{"local", "heuristics", {}};
  p.diarization = Stage{"local", "pyannote-titanet-small", {}};
  return p;
}

}  // namespace

Processing load_settings(const std::filesystem::path& data_dir) {
  std::ifstream in(data_dir / "processing.json", std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    try {
      return json::read<Processing>(text.str());
    } catch (const Error&) {
      // falls through to the presets
    }
  }
  return presets();
}

}  // namespace quillfen::processing
