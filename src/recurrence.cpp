/*
 * Turns fingerprint matches between this episode and stored entries into labelled segments. Each
 * entry's marks are matched separately, and the resulting runs are converted from frames to
 * seconds, filtered by length, then given a kind and a confidence that depend on whether the entry
 * came from the show or the pool.
 */
#include "recurrence.h"

#include <algorithm>

namespace quillfen::segments {

namespace {

constexpr std::uint64_t kMinVotes = 45;
constexpr double kEdgeSeconds = 90;
constexpr double kBumperMaxSeconds = 15;
constexpr double kShowMinSeconds = 1;
constexpr double kPoolMinSeconds = 3;

Kind show_kind(double start, double end, double duration) {
  const Kind inside = end - start <= kBumperMaxSeconds ? Kind::bumper : Kind::theme_music;
  if (duration > 0) {
    // A run touching both edge zones, as can happen in a short episode, is neither intro nor outro
    // and is judged by length alone.
    if (start < kEdgeSeconds && end <= duration - kEdgeSeconds) return Kind::intro;
    if (start >= kEdgeSeconds && end > duration - kEdgeSeconds) return Kind::outro;
    return inside;
  }
  // Without a known duration the closing zone cannot be placed, so no outro is reported.
  return start < kEdgeSeconds ? Kind::intro : inside;
}

}  // namespace

std::vector<Segment> recurrence_spans(std::span<const fingerprint::Mark> marks, double duration,
                                      std::span<const IndexEntry> show_index, std::span<const IndexEntry> pool) {
  std::vector<Segment> out;
  auto add_runs = [&](const IndexEntry& entry, bool from_pool) {
    const auto stored = fingerprint::from_pairs(entry.marks);
    for (const auto& run : fingerprint::match_marks(marks, stored, kMinVotes)) {
      const double start = static_cast<double>(run.start) * fingerprint::kFrameSeconds;
      const double end = static_cast<double>(run.end) * fingerprint::kFrameSeconds;
      if (end - start < (from_pool ? kPoolMinSeconds : kShowMinSeconds)) continue;
      // At the minimum of 45 votes this is 0.1125, giving 0.6625 for a show run; the caps are
      // reached at 120 votes for the show and 100 for the pool.
      const double weight = static_cast<double>(run.votes) / 400.0;
      Segment s;
      s.source = Source::recurrence;
      s.start_time = start;
      s.end_time = end;
      if (from_pool) {
        s.kind = Kind::promo;
        s.confidence = 0.5 + std::min(weight, 0.25);
      } else {
        s.kind = show_kind(start, end, duration);
        s.confidence = 0.55 + std::min(weight, 0.3);
      }
      out.push_back(s);
    }
  };
  for (const IndexEntry& e : show_index) add_runs(e, false);
  for (const IndexEntry& e : pool) add_runs(e, true);
  return out;
}

}  // namespace quillfen::segments
