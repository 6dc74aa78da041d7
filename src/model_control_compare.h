// Word-level comparison of two transcripts, and the speech-to-text trials
// that produce them.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "transcribe/decoded_audio.h"
#include "transcript.h"

namespace quillfen::model_control {

// ===========================================================================
// Comparison

struct TimedWord {
  std::string text;  // normalised, never empty
  double start = 0;
  double end = 0;
  bool operator==(const TimedWord&) const = default;
};

struct Alignment {
  std::uint32_t distance = 0;
  // The words matched as equal, (index in the first list, index in the
  // second), ascending in both.
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  bool operator==(const Alignment&) const = default;
};

// The most cells an alignment may have: past it the transcripts are refused
// as too long to compare.
inline constexpr std::uint64_t kMaxAlignmentCells = std::uint64_t{1} << 30;

// The alphabetic and numeric characters of a word, lower-cased; may be
// empty.
std::string normalize_word(std::string_view word);
// A cue's own words when it has some, else its text's tokens spread evenly
// over the cue; words that normalise to nothing are dropped.
std::vector<TimedWord> timed_words(const std::vector<Cue>& cues);
// The reference text's normalised words.
std::vector<std::string> reference_words(std::string_view text);
// The word edit distance and the matched pairs of its backtrace (a match
// wins a tie). Keeps two rows of counts and two bits per cell; the caller
// holds the lists to kMaxAlignmentCells (alignment_fits).
Alignment word_alignment(const std::vector<std::string>& first, const std::vector<std::string>& second);
// Throws OpError "invalid_params" when the two lists' table would pass
// kMaxAlignmentCells.
void alignment_fits(std::size_t first, std::size_t second);
// |start of A's word − start of B's word| for each pair, in pair order.
std::vector<double> start_differences(const std::vector<std::pair<std::size_t, std::size_t>>& pairs,
                                      const std::vector<TimedWord>& a, const std::vector<TimedWord>& b);
// The stretches of at least 8 s where `x` has no word and `y` has at least
// three, in order.
std::vector<std::pair<double, double>> missing_spans(const std::vector<TimedWord>& x, const std::vector<TimedWord>& y);
// {"agreement", "gaps", "reference" (with a reference of at least one word),
// "timing"}. Throws OpError when a table would be too large, before any is
// built.
nlohmann::json compare_report(const std::vector<Cue>& a, const std::vector<Cue>& b,
                              const std::optional<std::string>& reference);

// ===========================================================================
// Trials

struct Trial {
  std::string engine;  // the engine's own label
  std::vector<Cue> cues;
  std::optional<std::string> language;
  double wall_seconds = 0;
  double audio_seconds = 0;
};

// Checks and decodes the file (into a folder of its own, removed after),
// then run_trial_blocking. Throws OpError. Blocking.
Trial run_trial(const std::string& file, const std::string& engine, const std::optional<std::string>& model,
                const std::optional<std::string>& language);
// Opens the engine, then times its transcription alone. Throws OpError.
Trial run_trial_blocking(const std::string& engine, const std::optional<std::string>& model,
                         const std::optional<std::string>& language, const std::filesystem::path& file,
                         const DecodedAudio& audio);
// {"audioSeconds", "cueCount", "engine", "language", "realtime",
// "wallSeconds", "wordCount"}.
nlohmann::json trial_report(const Trial& trial);

// The bodies of stt.transcribe and stt.compare.
nlohmann::json stt_transcribe(const nlohmann::json& params);
nlohmann::json stt_compare(const nlohmann::json& params);

}  // namespace quillfen::model_control
