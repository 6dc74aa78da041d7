// In-episode repeats: an ad that plays twice in one episode is found from
// the first play the classifier is sure of.
#include <algorithm>
#include <cmath>
#include <compare>

#include "fingerprint.h"
#include "processing.h"
#include "segments.h"
#include "text_unicode.h"
#include "transcript.h"
#include "word_tables.inc"

namespace quillfen::segments {

namespace {

namespace wt = word_tables;

struct Interval {
  double start, end;
};

// Strict comparisons: intervals that merely touch do not overlap.
bool overlaps(Interval a, double start, double end) { return a.start < end && a.end > start; }

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

}  // namespace

bool is_ad_kind(Kind k) {
  return k == Kind::ad_pre_roll || k == Kind::ad_mid_roll || k == Kind::ad_post_roll || k == Kind::sponsor_read ||
         k == Kind::promo;
}

std::vector<std::string> overlapping_cue_texts_lower(const std::vector<Cue>& cues, double start, double end) {
  std::vector<std::string> out;
  for (const auto& c : cues) {
    if (c.start < end && c.end > start) out.push_back(text::to_lower_unicode(c.text));
  }
  return out;
}

std::vector<Segment> self_alignment_spans(std::span<const fingerprint::Mark> marks, const std::vector<Segment>& spans,
                                          const std::vector<Cue>& cues, double duration,
                                          const processing::ClassificationPolicy& policy,
                                          const std::vector<fingerprint::MatchRun>* self_runs) {
  if (marks.empty() || spans.empty()) return {};
  std::vector<fingerprint::MatchRun> matched;
  // Matches the episode against itself unless the caller already has the runs; the minimum vote
  // count is applied only in this call, not to runs passed in.
  if (!self_runs) matched = fingerprint::match_marks(marks, marks, policy.self_recurrence_minimum_votes);
  const auto& runs = self_runs ? *self_runs : matched;
  std::vector<Segment> found;
  for (const auto& run : runs) {
    const double lag = static_cast<double>(run.offset) * fingerprint::kFrameSeconds;
    // The lag may be negative, hence the absolute value. Plays closer together than the minimum
    // separation do not count as a repeat.
    if (std::fabs(lag) < policy.self_recurrence_minimum_separation_seconds) continue;
    const Interval first{static_cast<double>(run.start) * fingerprint::kFrameSeconds,
                         static_cast<double>(run.end) * fingerprint::kFrameSeconds};
    if (first.end - first.start < policy.self_recurrence_minimum_seconds) continue;
    // The same stretch shifted by the lag: 100–130 s with a lag of 1200 s gives 1300–1330 s.
    const Interval second{first.start + lag, first.end + lag};

    for (const auto& span : spans) {
      if (!is_ad_kind(span.kind) || !(span.confidence >= policy.skippable_confidence)) continue;
      Interval other;
      // Whichever play touches the confident ad vouches for the opposite one, which becomes the
      // candidate.
      if (overlaps(first, span.start_time, span.end_time)) {
        other = second;
      } else if (overlaps(second, span.start_time, span.end_time)) {
        other = first;
      } else {
        continue;
      }
      // A candidate overlapping the known ad would only report that ad again.
      if (std::min(other.end, span.end_time) > std::max(other.start, span.start_time)) continue;

      const std::string evidence = join(overlapping_cue_texts_lower(cues, other.start, other.end));
      if (text::trim_unicode(evidence).empty()) continue;
      // Matching audio alone is not enough, as other material can recur too; the candidate's own
      // words must mention a sponsor or a promo code.
      if (!has_sponsor_phrase(evidence) && !text::contains_any(evidence, wt::kSegPromoCodePhrases)) continue;

      const double g = std::max(other.start, 0.0);
      // The repeat may grow to the known ad's length but not past the episode's end. With a 60 s
      // ad and a candidate at 1300–1330, the bound is 1360.
      const double bound = std::min(g + (span.end_time - span.start_time), std::max(duration, g));
      double e = std::min(other.end, bound);
      const double first_e = e;
      // Extends the end over later cues with ad wording. From 1330, a call to action at 1335–1342
      // moves the end to 1342; a plain cue at 1358 is more than 15 s later and stops the search,
      // as does a return phrase.
      for (const auto& cue : cues) {
        if (!(cue.start >= first_e && cue.start < bound)) continue;
        const std::string lower = text::to_lower_unicode(cue.text);
        if (text::contains_any(lower, wt::kSegReturnPhrases)) break;
        if (text::contains_any(lower, wt::kSegCallToActionPhrases) || has_sponsor_phrase(lower)) {
          e = std::min(cue.end, bound);
          continue;
        }
        if (cue.start > e + 15.0) break;
      }
      if (g < e) {
        found.push_back(Segment{span.kind, Source::self_alignment, g, e, std::max(span.confidence, 0.9)});
      }
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const Segment& a, const Segment& b) {
    // A total order over doubles, so the sort stays well defined even if a time is NaN.
    return std::strong_order(a.start_time, b.start_time) < 0;
  });
  std::vector<Segment> out;
  for (const auto& s : found) {
    if (!out.empty()) {
      const auto& last = out.back();
      // Several runs or spans can yield the same repeat; one within 1 s of the last kept at both
      // edges, and of the same kind, is skipped.
      if (s.kind == last.kind && std::fabs(s.start_time - last.start_time) < 1.0 &&
          std::fabs(s.end_time - last.end_time) < 1.0) {
        continue;
      }
    }
    out.push_back(s);
  }
  return out;
}

}  // namespace quillfen::segments
