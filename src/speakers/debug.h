// The `diarize` command: one local file diarized offline with one preset,
// timed, described and, given hand labels, scored; the cues of a transcript
// labelled and scored word by word.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cli.h"
#include "speakers/assign.h"
#include "speakers/diarize.h"
#include "speakers/feed.h"
#include "speakers/turns.h"
#include "transcript.h"

namespace quillfen::speakers::debug {

// Hand labels: turns in the clip's own time.
struct Reference {
  double clip_offset_seconds = 0;
  std::map<std::string, std::string> speakers;
  std::vector<RefTurn> turns;
};

// The preset for a trimmed --model ("default" is the first); otherwise
// `unknown diarization model "x"; known: ["a", "b"]`.
const diarize::DiarizationPreset& select_preset(std::string_view model);

// The checks that come before any download: the preset, --shift in (0, 1],
// and a --library that is not the daemon's own library file.
const diarize::DiarizationPreset& check_options(const cli::Diarize& options,
                                                const std::filesystem::path& daemon_data_dir);

// The --ref file: "reading {path}" over a read failure, then parse_reference.
Reference read_reference(const std::filesystem::path& path);
// A reference file's text; a missing `turns` is a read error.
Reference parse_reference(std::string_view text);
// A cues file's text: a bare array of cues or {"cues": [...]}.
std::vector<Cue> parse_cues(std::string_view text);

// Cues ending after `start`, moved into the clip's time (words too).
std::vector<Cue> shift_cues_to_clip(std::vector<Cue> cues, double start);
using Span = std::pair<double, double>;
std::vector<Span> word_spans(const std::vector<Cue>& cues);
std::vector<std::pair<Span, std::optional<std::uint32_t>>> cue_speaker_spans(const assign::AssignedCues& assigned);

// round(x * 100) / 100, halves away from zero.
double round_centi(double x);

// What the bench measured beside the diarization.
struct BenchRun {
  std::string model;
  std::uint32_t threads = 1;
  float threshold = 0;
  double audio_seconds = 0;
  double decode_seconds = 0;
  double clip_start = 0;
  diarize::DiarizationResult result;
};

// The report without the end-to-end member; `reference` and `cues` as read.
nlohmann::json build_report(const BenchRun& run, const std::optional<Reference>& reference,
                            const std::optional<std::vector<Cue>>& cues);

// persons file value (an array) appended as FeedPersons, first name wins.
void read_persons(const nlohmann::json& value, bool from_item, std::vector<feed::FeedPerson>& persons);

// The run against a scratch library (no lock, no daemon data): labels the
// cues, matches, names, stores the run, applies --confirm values, and
// reports {named, libraryMatches, library}.
nlohmann::json end_to_end(const cli::Diarize& options, const diarize::DiarizationPreset& preset,
                          const diarize::DiarizationResult& result, const std::filesystem::path& library_file);

// The whole command; returns the text for standard output (empty when the
// report went to --output).
std::string diarize_bench(const cli::Diarize& options);

}  // namespace quillfen::speakers::debug

namespace quillfen::speakers::eval {

struct WordAccuracy {
  double accuracy = 0;
  std::uint64_t scored = 0;
};

// Words scored by the first reference turn holding their midpoint; correct
// when the first cue span holding it has a speaker the mapping names as that
// turn's speaker.
WordAccuracy word_speaker_accuracy(const std::vector<std::pair<double, double>>& words,
                                   const std::vector<std::pair<std::pair<double, double>, std::optional<std::uint32_t>>>& cues,
                                   const std::vector<RefTurn>& reference,
                                   const std::vector<std::pair<std::uint32_t, std::string>>& mapping);

}  // namespace quillfen::speakers::eval
