// Segment classification: the local classifier that turns candidate spans
// into the episode's skippable segments, and the remote stage that asks a
// chat-completions provider window by window and then classifies its answer
// locally.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "processing.h"
#include "processing/requests.h"
#include "segments.h"
#include "transcript.h"

namespace quillfen::processing {

// Relabels, trims, splits, extends and merges candidates from what the cues
// say, then lets the audio (acoustic edges, in-episode repeats) and the
// speaker labels adjust edges and confidences. Never fails.
std::vector<Segment> classify_spans_locally(std::vector<Segment> candidates, const std::vector<Cue>& cues,
                                            const segments::AudioRef* audio, double duration,
                                            const ClassificationPolicy& policy);

// One classification window: the core decides which answered spans count,
// the padded form is what the provider is shown.
struct Window {
  double start = 0;
  double end = 0;
  bool operator==(const Window&) const = default;
};

// The window cores: (0, duration) without a chunk length; otherwise
// consecutive chunks of `chunk_seconds` over the duration rounded up.
std::vector<Window> classification_windows(double duration, std::optional<std::uint32_t> chunk_seconds);
// The cues with start < padded end and end ≥ padded start, in order.
std::vector<Cue> cues_in_window(const std::vector<Cue>& cues, Window padded);
nlohmann::json transcript_json(const std::vector<Cue>& cues);
// The silences of at least 1 s between consecutive cues, the first 200.
nlohmann::json speech_gaps_json(const std::vector<Cue>& cues);
// The segments with start < padded end and end > padded start, in order.
std::vector<Segment> evidence_in_window(const std::vector<Segment>& evidence, Window padded);
// The nearest digital silence and the strongest level step at each edge.
nlohmann::json acoustic_boundaries_json(const std::vector<Segment>& segments, const segments::AudioRef& audio);

// The built-in system prompt of the classification request.
std::string_view classification_prompt();

struct Classified {
  std::vector<Segment> segments;
  Usage usage;
};

// The remote classification stage: one request per window, strictly one
// after another; the spans kept from every window then go through
// classify_spans_locally. Throws on the first failure (provider, price, key,
// cost cap, transport, status, reply shape).
Classified classify_with_provider(const std::filesystem::path& data_dir, const Processing& settings,
                                  const std::vector<Cue>& cues, const std::vector<Segment>& evidence,
                                  const segments::AudioRef* audio, double duration, const Sleeper& sleep);

}  // namespace quillfen::processing
