// Cross-episode recurrence: audio of this episode that also plays in the
// show's recent episodes (intros, outros, bumpers, theme music) or in other
// shows' latest episodes (promos), found by aligning fingerprint marks.
#pragma once
#include <span>
#include <vector>

#include "fingerprint.h"
#include "segments.h"

namespace quillfen::segments {

// Segments (source recurrence) for the runs of at least 45 votes between
// the episode's full marks and each stored entry's thinned marks. Show
// index runs of at least 1 s are intro, outro, bumper or themeMusic by
// position and length (confidence 0.55 + min(votes / 400, 0.3)); pool runs
// of at least 3 s are promos (0.5 + min(votes / 400, 0.25)). Show-index
// entries come first, each entry's runs in start order, then the pool's;
// nothing is sorted, merged or deduplicated. Never fails.
std::vector<Segment> recurrence_spans(std::span<const fingerprint::Mark> marks, double duration,
                                      std::span<const IndexEntry> show_index, std::span<const IndexEntry> pool);

}  // namespace quillfen::segments
