// The language vote: up to three 30-second clips through whisper-cli's
// language detection with the tiny model; the language most clips report
// wins.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transcribe/decoded_audio.h"

namespace quillfen::transcribe::langvote {

struct Vote {
  std::string language;  // lower-case, as whisper.cpp printed it
  double probability = 0;
  bool operator==(const Vote&) const = default;
};

// Runs the vote. In downloading mode the tiny model is fetched when missing
// (after whisper-cli was found); otherwise its absence gives no result.
// Throws for a failed download, scratch folder, clip write or program start
// (the last under "Whisper language detection"); JobCancelled when this
// thread's stop flag is raised while a clip runs.
std::optional<Vote> vote_language(const DecodedAudio& audio, bool downloading);

// Clip starts for a duration of at least 30 s: max(0, D*f - 15), at most D - 30.
std::vector<double> clip_starts(double duration, const std::vector<double>& fractions);

// One clip's report from whisper-cli's standard error; none when the line
// is missing, malformed or below 0.6.
std::optional<Vote> parse_detection(std::string_view stderr_text);

// The winner of the clips' reports (entries without a language do not
// vote); `clips` is how many clips ran.
std::optional<Vote> tally(const std::vector<std::optional<Vote>>& entries, size_t clips);

}  // namespace quillfen::transcribe::langvote
