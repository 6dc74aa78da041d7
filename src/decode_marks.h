// A decode whose samples are fingerprinted while the decode runs.
#pragma once
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "audio.h"
#include "fingerprint.h"

namespace quillfen::audio {

struct DecodedWithMarks {
  DecodedAudio audio;
  // fingerprint::compute_marks of audio.samples at kStandardParams; none
  // when the samples could not be followed as they arrived.
  std::optional<std::vector<fingerprint::Mark>> marks;
};

// The input's duration in seconds as a probe running beside the decode
// finds it: NaN until it has answered, then the seconds, or 0 for none.
using DurationHint = std::shared_ptr<const std::atomic<double>>;

// decode_to_samples, with the marks of its samples computed beside it. The
// decode's WAV stays while the samples' `wav` is held, when its bytes are
// the ones write_wav makes of the samples (an engine's input WAV is then a
// copy of it); otherwise it goes as decode_to_samples's does. `duration`,
// when given, stands in for the decode's own probe of the input's length,
// which only sizes the samples' room.
DecodedWithMarks decode_with_marks(const std::filesystem::path& path, DurationHint duration = {});

}  // namespace quillfen::audio
