/*
 * Gives tests a preset over the small model files the build makes, and sound to run through them.
 * Whether the generated header exists is settled at compile time, and diarization_fixture_missing
 * reports the outcome, so a test should ask it before using the preset or the folder. parse_voices
 * turns a text spec into the parts from which voices makes samples.
 */
#include "support/diarization_fixture.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

#if __has_include("diarization_fixture_files.h")
#include "diarization_fixture_files.h"
#define QUILLFEN_HAVE_DIARIZATION_FIXTURE 1
#else
// These constants only let fixture_preset compile when the generated header is absent; they
// describe no real model.
#define QUILLFEN_HAVE_DIARIZATION_FIXTURE 0
inline constexpr const char* kSegmentationSha256 = "";
inline constexpr unsigned long long kSegmentationSize = 0;
inline constexpr const char* kEmbeddingSha256 = "";
inline constexpr unsigned long long kEmbeddingSize = 0;
#endif

namespace quillfen::test {

namespace dz = speakers::diarize;

std::optional<std::string> diarization_fixture_missing() {
  if (QUILLFEN_HAVE_DIARIZATION_FIXTURE) return std::nullopt;
  return "the build made no diarization fixture: python3-onnx or python3-numpy was missing when it was configured "
         "(scripts/install-deps.sh)";
}

std::filesystem::path diarization_fixture_dir() { return QUILLFEN_DIARIZATION_FIXTURE_DIR; }

const dz::DiarizationPreset& fixture_preset() {
  static constexpr std::string_view kRepo = "quillfen-tests/tiny-diarization";
  static constexpr std::string_view kRevision = "5f1c0e9a2b7d4c3e8a6f0b1d2c3e4f5a6b7c8d9e";
  // Built on the first call and kept for the program's life, so callers may hold the reference.
  static const dz::DiarizationPreset preset{
      "fixture-tones",
      "tiny test segmenter + tiny test embedding",
      dz::PresetModelFile{kRepo, kRevision, "segmentation.onnx", kSegmentationSha256, "MIT", kSegmentationSize},
      dz::PresetModelFile{kRepo, kRevision, "embedding.onnx", kEmbeddingSha256, "MIT", kEmbeddingSize},
      0.7f, 0.7f, 0.1f, 0.62f, 0.48f,
  };
  return preset;
}

std::vector<float> voices(const std::vector<std::pair<Voice, double>>& parts) {
  constexpr double kRate = 16000;
  std::vector<float> out;
  for (const auto& [voice, seconds] : parts) {
    // A fraction of a sample is dropped: 0.5 seconds gives 8000 samples.
    const auto n = static_cast<std::size_t>(seconds * kRate);
    const double pitch = voice == Voice::low ? 220.0 : 660.0;
    for (std::size_t i = 0; i < n; ++i) {
      // Time counts from the start of the whole output, not of the part, so the wobble runs on
      // across part boundaries.
      const double t = static_cast<double>(out.size()) / kRate;
      // The wobble keeps the loudness from being one flat value, as a
      // speaking voice's never is; it never falls to silence.
      const double loudness = 0.3 * (0.6 + 0.4 * std::sin(2 * M_PI * 3.0 * t));
      // Loudness moves between 0.06 (0.3 * 0.2) and 0.3 (0.3 * 1.0), while silence is exact zeros.
      out.push_back(voice == Voice::silence ? 0.0f
                                            : static_cast<float>(loudness * std::sin(2 * M_PI * pitch * t)));
    }
  }
  return out;
}

std::vector<std::pair<Voice, double>> parse_voices(const std::string& spec) {
  std::vector<std::pair<Voice, double>> out;
  std::stringstream in(spec);
  for (std::string part; std::getline(in, part, ',');) {
    const auto colon = part.find(':');
    if (colon == std::string::npos) throw std::invalid_argument("voice part without seconds: " + part);
    const std::string name = part.substr(0, colon);
    // An unknown name falls through to silence here; the next line tells it from a real "silence"
    // by the text.
    const Voice v = name == "low" ? Voice::low : name == "high" ? Voice::high : Voice::silence;
    if (v == Voice::silence && name != "silence") throw std::invalid_argument("unknown voice: " + name);
    out.emplace_back(v, std::stod(part.substr(colon + 1)));
  }
  return out;
}

}  // namespace quillfen::test
