// The tiny diarization models of make_diarization_fixture.py, made by the
// build, and the test voices they are tuned to: a voice is a tone whose
// loudness wobbles slowly; the low voice sits below the segmenter's pitch
// split, the high voice above it.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "speakers/diarize.h"

namespace quillfen::test {

// Whether the build made the fixture (it needs python3-onnx and
// python3-numpy); when not, the reason.
std::optional<std::string> diarization_fixture_missing();

// The folder holding segmentation.onnx and embedding.onnx as the build made
// them.
std::filesystem::path diarization_fixture_dir();

// A preset over the fixture's files, pinned to their real digests and sizes,
// with the thresholds of the first built-in preset.
const speakers::diarize::DiarizationPreset& fixture_preset();

enum class Voice { silence, low, high };

// 16 kHz samples of the voices in order, each for its seconds.
std::vector<float> voices(const std::vector<std::pair<Voice, double>>& parts);

// "low:17,high:14,silence:1" -> the parts; throws on anything else.
std::vector<std::pair<Voice, double>> parse_voices(const std::string& spec);

}  // namespace quillfen::test
