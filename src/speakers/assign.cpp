/*
 * Picks a voice for each cue from the overlapping turns, with the closest turn as fallback, then
 * repeats the choice word by word to find where a cue changes voice. Word runs are smoothed before
 * a cue is cut, so one stray word does not split it. The overlap search relies on turns sorted by
 * start. No state outlives a call; `sums` is a scratch buffer reused to save allocations.
 */
#include "speakers/assign.h"

#include <algorithm>
#include <cmath>

namespace quillfen::speakers::assign {

namespace {

constexpr double kTieMargin = 1e-9;

// The speaker with the largest positive overlap over [start, end); a later
// index wins only by more than the tie margin, so near-ties go to the lower.
std::optional<std::uint32_t> by_overlap(double start, double end, const std::vector<SpeakerTurn>& turns,
                                        std::uint32_t speaker_count, std::vector<double>& sums) {
  sums.assign(speaker_count, 0.0);
  for (const auto& t : turns) {
    // An early turn may outlast later ones, so turns that ended are skipped one by one; the sort
    // by start makes the break below valid.
    if (t.end <= start) continue;
    if (t.start >= end) break;
    double overlap = std::min(t.end, end) - std::max(t.start, start);
    if (overlap > 0 && t.speaker < speaker_count) sums[t.speaker] += overlap;
  }
  std::optional<std::uint32_t> best;
  for (std::uint32_t i = 0; i < speaker_count; ++i) {
    if (!(sums[i] > 0)) continue;
    if (!best || sums[i] > sums[*best] + kTieMargin) best = i;
  }
  return best;
}

// The first closest turn within a second of the cue's midpoint.
std::optional<std::uint32_t> by_proximity(const Cue& cue, const std::vector<SpeakerTurn>& turns) {
  double mid = (cue.start + cue.end) * 0.5;
  std::optional<std::uint32_t> best;
  double best_distance = 0;
  for (const auto& t : turns) {
    // Distance is 0 inside a turn. A zero-length cue at 5.0 overlaps nothing, yet lands here on a
    // turn 4.0 to 6.0 with d = 0.
    double d = mid < t.start ? t.start - mid : (mid > t.end ? mid - t.end : 0.0);
    if (!(d <= 1.0)) continue;
    if (!best || d < best_distance) {
      best = t.speaker;
      best_distance = d;
    }
  }
  return best;
}

struct Run {
  std::size_t first = 0, last = 0;  // word positions [first, last)
  std::uint32_t speaker = 0;
};

double run_seconds(const Run& r, const std::vector<Word>& words) {
  return words[r.last - 1].end - words[r.first].start;
}

void join_equal_neighbours(std::vector<Run>& runs) {
  std::vector<Run> joined;
  for (const auto& r : runs) {
    if (!joined.empty() && joined.back().speaker == r.speaker) {
      joined.back().last = r.last;
    } else {
      joined.push_back(r);
    }
  }
  runs = std::move(joined);
}

// Each pass removes the first run of one word or under 0.6 s, so the loop ends. The run goes to
// the longer neighbour, or to the earlier on a tie: between runs of 2.0 s and 1.5 s it joins the
// first.
void absorb_short_runs(std::vector<Run>& runs, const std::vector<Word>& words) {
  while (runs.size() > 1) {
    auto is_short = [&](const Run& r) { return r.last - r.first == 1 || run_seconds(r, words) < 0.6; };
    auto it = std::find_if(runs.begin(), runs.end(), is_short);
    if (it == runs.end()) return;
    std::size_t i = static_cast<std::size_t>(it - runs.begin());
    std::size_t into;
    if (i == 0) {
      into = 1;
    } else if (i + 1 < runs.size() && run_seconds(runs[i + 1], words) > run_seconds(runs[i - 1], words)) {
      into = i + 1;
    } else {
      into = i - 1;
    }
    runs[into].first = std::min(runs[into].first, runs[i].first);
    runs[into].last = std::max(runs[into].last, runs[i].last);
    runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(i));
    // Absorbing B in A B A leaves two A runs side by side; joining them now lets the next pass
    // measure their combined length.
    join_equal_neighbours(runs);
  }
}

}  // namespace

std::vector<std::optional<std::uint32_t>> word_speakers(const std::vector<Word>& words,
                                                        const std::vector<SpeakerTurn>& turns,
                                                        std::uint32_t speaker_count) {
  std::vector<std::optional<std::uint32_t>> out;
  out.reserve(words.size());
  std::vector<double> sums;
  for (const auto& w : words) {
    out.push_back(by_overlap(w.start, std::max(w.end, w.start + 0.05), turns, speaker_count, sums));
  }
  return out;
}

AssignedCues assign_speakers(std::vector<Cue> cues, const std::vector<SpeakerTurn>& turns) {
  std::uint32_t n = 0;
  // Highest index plus one; with no turns it is 0 and cues stay unlabelled.
  for (const auto& t : turns) n = std::max(n, t.speaker + 1);
  AssignedCues result;
  result.cues.reserve(cues.size());
  result.speakers.reserve(cues.size());
  std::vector<double> sums;
  for (auto& cue : cues) {
    auto speaker = by_overlap(cue.start, cue.end, turns, n, sums);
    if (!speaker) speaker = by_proximity(cue, turns);
    // Moves the cue out, so callers must go on to the next cue at once.
    auto keep_whole = [&] {
      result.cues.push_back(std::move(cue));
      result.speakers.push_back(speaker);
    };
    if (!cue.words || cue.words->size() < 4) {
      keep_whole();
      continue;
    }
    const auto& words = *cue.words;
    auto per_word = word_speakers(words, turns, n);
    // A word no turn covers takes the voice before it; the first word takes the cue's own.
    for (std::size_t i = 0; i < per_word.size(); ++i) {
      if (per_word[i]) continue;
      per_word[i] = i == 0 ? speaker : per_word[i - 1];
    }
    std::optional<std::uint32_t> first;
    for (const auto& s : per_word) {
      if (s) {
        first = s;
        break;
      }
    }
    if (!first) first = speaker;
    if (!first) {
      keep_whole();
      continue;
    }
    std::vector<Run> runs;
    for (std::size_t i = 0; i < words.size(); ++i) {
      std::uint32_t s = per_word[i].value_or(*first);
      if (!runs.empty() && runs.back().speaker == s) {
        runs.back().last = i + 1;
      } else {
        runs.push_back(Run{i, i + 1, s});
      }
    }
    absorb_short_runs(runs, words);
    if (runs.size() < 2) {
      keep_whole();
      continue;
    }
    for (const auto& r : runs) {
      Cue part;
      part.words = std::vector<Word>(words.begin() + static_cast<std::ptrdiff_t>(r.first),
                                     words.begin() + static_cast<std::ptrdiff_t>(r.last));
      for (const auto& w : *part.words) {
        if (!part.text.empty()) part.text += ' ';
        part.text += w.text;
      }
      // The outer parts keep the cue's own bounds and inner cuts use word times: a cue 10.0 to
      // 14.0 cut between words ending 11.8 and starting 12.1 gives 10.0 to 11.8 and 12.1 to 14.0.
      part.start = r.first == 0 ? cue.start : words[r.first].start;
      part.end = r.last == words.size() ? cue.end : words[r.last - 1].end;
      result.cues.push_back(std::move(part));
      result.speakers.push_back(r.speaker);
    }
  }
  return result;
}

}  // namespace quillfen::speakers::assign
