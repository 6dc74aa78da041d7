// Labelling transcript cues with the diarization's speakers, splitting a cue
// where its words change voice.
#pragma once
#include <optional>
#include <vector>

#include "speakers/turns.h"
#include "transcript.h"

namespace quillfen::speakers::assign {

// The labelled cues and, per cue, its diarization speaker (none when no turn
// covers it or lies near it). Both lists have the same length.
struct AssignedCues {
  std::vector<Cue> cues;
  std::vector<std::optional<std::uint32_t>> speakers;
};

// Each word's speaker by time overlap with `turns` (sorted by start); a word
// counts for at least 0.05 s; indices of `speaker_count` or more are ignored.
std::vector<std::optional<std::uint32_t>> word_speakers(const std::vector<Word>& words,
                                                        const std::vector<SpeakerTurn>& turns,
                                                        std::uint32_t speaker_count);

// Gives every cue the speaker who talks most during it (or the nearest turn
// within 1 s), and splits a cue of four or more words into one cue per run of
// words of one voice, after short runs are absorbed by their neighbours.
// Split cues carry no speaker label text. `turns` must be sorted by start.
AssignedCues assign_speakers(std::vector<Cue> cues, const std::vector<SpeakerTurn>& turns);

}  // namespace quillfen::speakers::assign
