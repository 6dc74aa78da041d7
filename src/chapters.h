// Chapters derived from the transcript alone: boundaries at long pauses
// between cues, chapter starts kept out of ad spans and sponsor reads, and
// long chapters split where the words spoken change. Pure computation: no
// input or output, no clock, no randomness; cues and ad spans are taken in
// the order given and never sorted.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "transcript.h"

namespace quillfen::chapters {

struct ChapterParams {
  double min_pause_seconds = 2.0;
  double min_chapter_seconds = 90.0;
  std::uint32_t title_words = 7;
  double pause_multiple = 3.0;
  std::uint32_t max_chapters = 24;
  bool mark_ads = false;
};

// One span of the episode that holds an ad or a sponsor read, [start, end).
struct AdSpan {
  double start = 0;
  double end = 0;
  bool operator==(const AdSpan&) const = default;
};

struct ChapterOutcome {
  std::vector<Chapter> chapters;  // sorted by start_time
  std::optional<std::string> note;  // why there are none
};

// The whole derivation; every chapter gets an opening-words title.
ChapterOutcome derive_chapters(std::span<const Cue> cues, std::span<const AdSpan> ads, const ChapterParams& params);

// The provisional title of a chapter whose first cue is cues[first].
std::string opening_words(std::span<const Cue> cues, std::size_t first, std::size_t count);

// Stage 1: gap statistics, refusals, boundary selection.
ChapterOutcome pause_boundaries(std::span<const Cue> cues, const ChapterParams& params);
// Stage 2: chapter starts leave ad spans and sponsor reads; titles remade.
ChapterOutcome exclude_ads(std::vector<Chapter> chapters, std::span<const Cue> cues, std::span<const AdSpan> ads,
                           const ChapterParams& params);
// Stage 3: chapters longer than 600 s split at topic shifts.
std::vector<Chapter> split_long_chapters(std::vector<Chapter> chapters, std::span<const Cue> cues,
                                         std::span<const AdSpan> ads, const ChapterParams& params);
// Stage 4: an "Ad" chapter at each ad span of 3 s or more.
void add_ad_marks(ChapterOutcome& outcome, std::span<const AdSpan> ads);

bool is_sponsor_cue(std::string_view text);
// Copies of the cues ending after `time` that overlap no ad span.
std::vector<Cue> content_cues_from(std::span<const Cue> cues, double time, std::span<const AdSpan> ads);

using WordCounts = std::unordered_map<std::string, double>;
// Per cue: its singular content words of four characters or more.
std::vector<std::vector<std::string>> cue_content_words(std::span<const Cue> cues);
// Word counts of the cues whose start lies in [from, to).
WordCounts window_words(const std::vector<std::vector<std::string>>& cue_words, std::span<const Cue> cues,
                        double from, double to);
// 1 - dissimilarity convention: 0 when either side has no words.
double cosine_similarity(const WordCounts& a, const WordCounts& b);
std::vector<double> chapter_ends(const std::vector<Chapter>& chapters, double audio_end);

}  // namespace quillfen::chapters
