// Local span classification: candidates from the other detectors become the
// episode's final skippable segments.
#include <algorithm>
#include <cmath>

#include "fingerprint.h"
#include "processing/classify.h"
#include "text_unicode.h"
#include "word_tables.inc"

namespace quillfen::segments {

namespace {

namespace wt = word_tables;

constexpr std::array<std::string_view, 4> kTeaserPhrases = {"coming up after the break", "after this break",
                                                            "after the break", "when we come back"};
// Read together with kAdMarkers by is_product_talk: one of these words makes a span product talk
// only while no ad marker stands in the same text. The text is lower-cased before the search, so
// entries are kept in lower case.
constexpr std::array<std::string_view, 5> kProductTalkWords = {"xcode", "simulator", "iphone camera", "iphone duo",
                                                               "app developers"};
constexpr std::array<std::string_view, 11> kAdMarkers = {"sponsored by", "supported by", "use code", "promo code",
                                                         "sign up",      ".com",         ".org",     "terms apply",
                                                         "donate",       "please give",  "free trial"};

// The blank between texts lets a phrase that is split over two cues be found: "sponsored" and "by"
// give "sponsored by".
std::string joined_lower(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += ' ';
    out += t;
  }
  return text::to_lower_unicode(out);
}

// The lower-cased texts of the cues overlapping the span, joined by blanks.
std::string span_text(const std::vector<Cue>& cues, const Segment& s) {
  return joined_lower(overlapping_cue_texts(cues, s.start_time, s.end_time));
}

}  // namespace

std::vector<std::string> overlapping_cue_texts(const std::vector<Cue>& cues, double start, double end) {
  std::vector<std::string> out;
  for (const auto& c : cues) {
    // Both comparisons are strict, so a cue that only touches the span is left out: for a span 10
    // to 20, a cue 5 to 10 does not count.
    if (c.start < end && c.end > start) out.push_back(c.text);
  }
  return out;
}

bool is_not_teaser(double duration, const processing::ClassificationPolicy& policy, const std::vector<Cue>& cues,
                   const Segment& span) {
  if (is_ad_kind(span.kind)) {
    // A longer ad is kept without looking at its words.
    if (span.end_time - span.start_time > policy.tease_max_seconds) return true;
    std::vector<std::string> run_up;
    for (const auto& c : cues) {
      // The run-up takes in cues that end less than 2 s before the span as well as those inside
      // it: for a span 100 to 110, a cue ending at 98.5 is read too.
      if (c.start < span.end_time && c.end > span.start_time - 2.0) run_up.push_back(c.text);
    }
    return !text::contains_any(joined_lower(run_up), kTeaserPhrases);
  }
  // With a duration of 3600 s the bound is 3240 s: an outro starting at 3200 is rejected, one at
  // 3300 is kept.
  if (span.kind == Kind::outro) return !(span.start_time < 0.9 * duration);
  return true;
}

std::vector<double> sponsor_intro_times(const std::vector<Cue>& cues, const Segment& span) {
  std::vector<double> out;
  for (const auto& c : cues) {
    // The margins keep the span's own opening phrase from counting as a further intro, and leave
    // some length on both sides of a cut. In a span 100 to 160 only cues starting after 110 and
    // before 155 qualify.
    if (c.start > span.start_time + 10.0 && c.start < span.end_time - 5.0 &&
        text::contains_any(text::to_lower_unicode(c.text), wt::kSegSponsorPhrases)) {
      out.push_back(c.start);
    }
  }
  return out;
}

bool is_product_talk(const std::vector<Cue>& cues, const Segment& span) {
  const std::string text = span_text(cues, span);
  return text::contains_any(text, kProductTalkWords) && !text::contains_any(text, kAdMarkers);
}

std::vector<Segment> confident_ad_spans(const std::vector<Segment>& spans,
                                        const processing::ClassificationPolicy& policy) {
  std::vector<Segment> out;
  for (const auto& s : spans) {
    if (is_ad_kind(s.kind) && s.confidence >= policy.skippable_confidence) out.push_back(s);
  }
  return out;
}

std::vector<double> speaker_change_times(const std::vector<Cue>& cues) {
  std::vector<double> out;
  for (std::size_t i = 1; i < cues.size(); ++i) {
    // Only direct neighbours are compared, so an unlabelled cue between two different speakers
    // hides the change.
    const auto& a = cues[i - 1].speaker;
    const auto& b = cues[i].speaker;
    if (a && b && *a != *b) out.push_back(cues[i].start);
  }
  return out;
}

}  // namespace quillfen::segments

namespace quillfen::processing {

namespace {

using segments::Kind;
using segments::is_ad_kind;
namespace wt = word_tables;

// A plain substring test without word limits: "free" is also found in "freedom". The text has to
// be lower-cased by the caller.
bool holds(std::string_view lower, std::string_view phrase) { return lower.find(phrase) != std::string_view::npos; }

bool is_music_kind(Kind k) { return k == Kind::intro || k == Kind::theme_music || k == Kind::music_bed; }

bool phrase_flagged(std::string_view lower) {
  return segments::is_explicit_sponsor_text(lower) || text::contains_any(lower, wt::kSegSponsorPhrases) ||
         text::contains_any(lower, wt::kSegPromoCodePhrases);
}

std::string span_text(const std::vector<Cue>& cues, double start, double end) {
  std::string out;
  for (const auto& t : segments::overlapping_cue_texts(cues, start, end)) {
    if (!out.empty()) out += ' ';
    out += t;
  }
  return text::to_lower_unicode(out);
}

// The ways a stage may change a confidence. raise never lowers it. demote caps it just under the
// skippable threshold, so confident_ad_spans no longer takes the span: with a threshold of 0.75,
// 0.9 becomes 0.74 and 0.6 stays. boost adds but stops at 0.99. The policy is held by reference
// and must outlive this object.
struct Confidence {
  const ClassificationPolicy& policy;
  void raise(Segment& s, double x) const { s.confidence = std::max(s.confidence, x); }
  void demote(Segment& s) const {
    s.confidence = std::min(s.confidence, std::max(policy.skippable_confidence - 0.01, 0.0));
  }
  void boost(Segment& s, double b) const { s.confidence = std::min(s.confidence + b, 0.99); }
};

// Stage 1's fundraising rules for one sponsor read; a leading ad before the
// appeal goes to `extra`.
void fundraising(Segment& s, const std::vector<Cue>& cues, const std::vector<std::string>& lower, double search,
                 std::vector<Segment>& extra) {
  // y is the first cue starting in the span that names a supporter, and ask the first cue after it
  // that appeals for a gift. Both are needed before the span is cut.
  const Cue* y = nullptr;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    if (cues[i].start >= s.start_time && cues[i].start < s.end_time && holds(lower[i], "this podcast is supported by")) {
      y = &cues[i];
      break;
    }
  }
  const Cue* ask = nullptr;
  if (y) {
    for (const auto& c : cues) {
      // lower runs parallel to cues, so the cue's position in the vector gives its lower-cased
      // text. This works only because c is a reference into cues, not a copy.
      const auto& l = lower[static_cast<std::size_t>(&c - cues.data())];
      if (c.start > y->start && c.start < s.end_time &&
          (holds(l, "sign the pledge") || holds(l, "donate") || holds(l, "give to "))) {
        ask = &c;
        break;
      }
    }
  }
  // The span is cut only when it runs on past the appeal by more than the search distance. With a
  // search of 5, take a span 100 to 300, "terms apply" ending at 130, the supporter cue starting
  // at 132 and the appeal ending at 160: 100 to 130 becomes a separate mid-roll, and the span
  // shrinks to 132 to 160.
  if (y && ask && s.end_time > ask->end + search) {
    const Cue* terms = nullptr;
    for (std::size_t i = 0; i < cues.size(); ++i) {
      // There is no break here, so the last matching cue before the supporter cue wins and the
      // leading ad keeps all its terms.
      if (cues[i].start >= s.start_time && cues[i].end <= y->start && holds(lower[i], "terms apply")) terms = &cues[i];
    }
    if (terms) {
      if (s.start_time < terms->end) {
        extra.push_back(Segment{Kind::ad_mid_roll, s.source, s.start_time, terms->end, s.confidence});
      }
      s.start_time = y->start;
    }
    s.end_time = ask->end;
  }
  // This step runs whether or not the span was cut above. An appeal cue that starts near the
  // current end and outlasts it pulls the end out once, to the first such cue.
  for (std::size_t i = 0; i < cues.size(); ++i) {
    const auto& c = cues[i];
    if (std::fabs(c.start - s.end_time) <= search && c.end > s.end_time &&
        (holds(lower[i], "give to ") || holds(lower[i], "donate") || holds(lower[i], "sign the pledge"))) {
      s.end_time = c.end;
      break;
    }
  }
}

// Stage 3 for one ad span near the episode start.
void extend_early_sponsor(Segment& s, const std::vector<Cue>& cues, const std::vector<std::string>& lower,
                          const ClassificationPolicy& policy) {
  // The limit counts from the span's start and holds for both steps below: a cue that ends beyond
  // it is never taken in, even in part.
  const double limit = s.start_time + policy.max_sponsor_read_seconds;
  std::optional<std::size_t> holder;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    const auto& c = cues[i];
    if (c.start <= s.end_time && c.end > s.end_time && c.end <= limit) {
      // Of the cues running across the span's end the one that ends last is taken, and the later
      // one in the list when two end together.
      if (!holder || c.end >= cues[*holder].end) holder = i;
    }
  }
  if (holder && phrase_flagged(lower[*holder])) s.end_time = cues[*holder].end;

  const double reach = std::max(policy.boundary_search_seconds, 3.0);
  // Each turn takes the earliest cue starting around the current end and moves the end to that
  // cue's end. The first one without a sponsor or promo phrase stops the run, even if a later cue
  // has one. The end must grow on every turn, which is what makes the loop finish.
  for (;;) {
    std::optional<std::size_t> next;
    for (std::size_t i = 0; i < cues.size(); ++i) {
      const auto& c = cues[i];
      if (c.start >= s.end_time - 0.5 && c.start < s.end_time + reach && c.end <= limit) {
        if (!next || c.start < cues[*next].start) next = i;
      }
    }
    if (!next || cues[*next].end <= s.end_time || !phrase_flagged(lower[*next])) break;
    s.end_time = cues[*next].end;
  }
}

void sort_by_start(std::vector<Segment>& list) {
  // The sort is stable, so spans with the same start keep their order and the merges that follow
  // give the same result each time.
  std::stable_sort(list.begin(), list.end(),
                   [](const Segment& a, const Segment& b) { return a.start_time < b.start_time; });
}

// The change time within `search` of `t` nearest to it (earliest of equals).
std::optional<double> nearest_change(const std::vector<double>& changes, double t, double search) {
  std::optional<double> best;
  for (double c : changes) {
    if (!(std::fabs(c - t) <= search)) continue;
    if (!best || std::fabs(c - t) < std::fabs(*best - t)) best = c;
  }
  return best;
}

}  // namespace

// Runs the candidates through twelve stages whose order matters. Kinds are settled from the words
// first, then spans are split, added and filtered, because the teaser test and the merges depend
// on kind. Audio refinement follows, and speaker changes adjust the edges after it. The early
// merge leaves overlaps alone; the final one also joins slight overlaps once the edges have moved.
// Without cues or audio the stages that need them find nothing or are passed over.
std::vector<Segment> classify_spans_locally(std::vector<Segment> list, const std::vector<Cue>& cues,
                                            const segments::AudioRef* audio, double duration,
                                            const ClassificationPolicy& policy) {
  const Confidence conf{policy};
  const double search = policy.boundary_search_seconds;
  // Lower-cased once for all stages; lower[i] belongs to cues[i], and the helpers index both with
  // the same number.
  std::vector<std::string> lower(cues.size());
  for (std::size_t i = 0; i < cues.size(); ++i) lower[i] = text::to_lower_unicode(cues[i].text);

  // Stage 1: relabelling by phrase, fundraising appeals, product talk.
  std::vector<Segment> extra;
  // Leading ads split off here wait in extra, because appending to the list would invalidate the
  // running loop. They join at stage 4 and so skip the rules of stages 1 to 3.
  for (auto& s : list) {
    const std::string text = span_text(cues, s.start_time, s.end_time);
    if (segments::is_explicit_sponsor_text(text)) {
      s.kind = Kind::sponsor_read;
      conf.raise(s, policy.explicit_sponsor_confidence);
    } else if (is_music_kind(s.kind) && holds(text, "terms apply") && (holds(text, "try ") || holds(text, "free"))) {
      s.kind = Kind::ad_mid_roll;
      conf.raise(s, policy.explicit_sponsor_confidence);
    }
    if (s.kind == Kind::sponsor_read && !cues.empty()) fundraising(s, cues, lower, search, extra);
    // This comes after the raises, so product talk overrides them, and after fundraising, so the
    // words are read within the new edges.
    if (is_ad_kind(s.kind) && segments::is_product_talk(cues, s)) conf.demote(s);
  }

  // Stage 2: bumpers that talk too much or too long are sponsor reads.
  for (auto& s : list) {
    if (s.kind != Kind::bumper) continue;
    std::string joined;
    for (const auto& t : segments::overlapping_cue_texts(cues, s.start_time, s.end_time)) {
      if (!joined.empty()) joined += ' ';
      joined += t;
    }
    const auto words = text::split_white_space(joined).size();
    const bool flagged = phrase_flagged(text::to_lower_unicode(joined));
    // Any one of the three is enough, and a bumper exactly at a limit stays one. Only a phrase
    // raises the confidence; length alone says nothing about a sponsor.
    if (words > policy.bumper_max_words || s.end_time - s.start_time > policy.bumper_max_seconds || flagged) {
      s.kind = Kind::sponsor_read;
      if (flagged) conf.raise(s, policy.explicit_sponsor_confidence);
    }
  }

  // Stage 3: a sponsor read at the very start runs on through its offer.
  if (!cues.empty()) {
    for (auto& s : list) {
      if (is_ad_kind(s.kind) && s.start_time <= 5.0) extend_early_sponsor(s, cues, lower, policy);
    }
  }

  // Stage 4.
  list.insert(list.end(), extra.begin(), extra.end());

  // Stage 5: one ad span holding several sponsor intros is several reads.
  std::vector<Segment> pieces;
  for (auto& s : list) {
    if (!is_ad_kind(s.kind)) continue;
    auto times = segments::sponsor_intro_times(cues, s);
    std::sort(times.begin(), times.end());
    std::vector<double> kept;
    for (double t : times) {
      // Each time is measured against the last one kept, not the last one seen: 130, 134 and 138
      // keep 130 and 138.
      if (kept.empty() || !(t - kept.back() < 5.0)) kept.push_back(t);
    }
    if (kept.empty()) continue;
    double from = s.start_time;
    // A span 100 to 220 with intros kept at 130 and 170 yields the pieces 100 to 130 and 130 to
    // 170, and the span itself shrinks to 170 to 220. The pieces are collected apart so that the
    // list does not grow while it is walked.
    for (double t : kept) {
      pieces.push_back(Segment{s.kind, s.source, from, t, s.confidence});
      from = t;
    }
    s.start_time = kept.back();
  }
  list.insert(list.end(), pieces.begin(), pieces.end());

  // Stage 6: long explicit sponsor statements nobody found yet.
  for (std::size_t i = 0; i < cues.size(); ++i) {
    const auto& c = cues[i];
    if (!(c.end - c.start >= 8.0) || !segments::is_explicit_sponsor_text(lower[i])) continue;
    const bool covered = std::any_of(list.begin(), list.end(), [&](const Segment& s) {
      // An overlap of half a second or less does not count: a span ending at 50.4 leaves a cue
      // that starts at 50 uncovered. Reads added earlier in this loop count as cover too.
      return s.start_time < c.end - 0.5 && s.end_time > c.start + 0.5;
    });
    if (!covered) {
      list.push_back(Segment{Kind::sponsor_read, segments::Source::transcript_pattern, c.start, c.end,
                             policy.explicit_sponsor_confidence});
    }
  }

  // Stage 7: teasers and early outros.
  std::erase_if(list, [&](const Segment& s) { return !segments::is_not_teaser(duration, policy, cues, s); });
  // Earlier stages appended their spans at the end, and the merge below compares each span only
  // with the one before it.
  sort_by_start(list);

  // Stage 8: neighbours of one kind close enough merge.
  {
    std::vector<Segment> merged;
    for (const auto& s : list) {
      if (!merged.empty()) {
        auto& last = merged.back();
        const double gap = s.start_time - last.end_time;
        // Spans that just touch have a gap of 0 and may merge; overlapping ones have a negative
        // gap and are left for later stages. The merged span keeps the first one's source.
        if (s.kind == last.kind && gap >= 0 && gap <= policy.merge_gap_seconds) {
          last.end_time = s.end_time;
          last.confidence = std::max(last.confidence, s.confidence);
          continue;
        }
      }
      merged.push_back(s);
    }
    list = std::move(merged);
  }

  // Stage 9: acoustic edges and repeats of confident ads.
  if (audio) {
    list = segments::refine_boundaries(std::move(list), audio, policy);
    const auto confident = segments::confident_ad_spans(list, policy);
    if (!confident.empty()) {
      std::vector<fingerprint::Mark> computed;
      // Marks are computed only when the caller brought none and there is a confident ad to look
      // for. The vector is declared outside the condition because marks below may refer to it.
      if (!audio->marks) computed = fingerprint::compute_marks(audio->samples, audio->sample_rate, fingerprint::kStandardParams);
      const auto& marks = audio->marks ? *audio->marks : computed;
      // Ready-made runs describe the caller's own marks, so they are passed on only when those
      // marks are the ones used.
      const auto repeats = segments::self_alignment_spans(marks, confident, cues, duration, policy,
                                                          audio->marks ? audio->self_runs : nullptr);
      for (const auto& r : repeats) {
        // A repeat grows to cover each span it overlaps and then replaces them: a repeat 200 to
        // 230 over spans 195 to 210 and 225 to 240 becomes 195 to 240, with the repeat's kind,
        // source and confidence.
        double from = r.start_time, to = r.end_time;
        for (const auto& s : list) {
          if (s.start_time < r.end_time && s.end_time > r.start_time) {
            from = std::min(from, s.start_time);
            to = std::max(to, s.end_time);
          }
        }
        // The removal has to come before the push, or the new span would be erased with the ones
        // it replaces.
        std::erase_if(list, [&](const Segment& s) { return s.start_time < to && s.end_time > from; });
        list.push_back(Segment{r.kind, r.source, from, to, r.confidence});
      }
      sort_by_start(list);
    }
  } else {
    list = segments::refine_boundaries(std::move(list), nullptr, policy);
  }

  // Stage 10: speaker changes anchor edges.
  const auto changes = segments::speaker_change_times(cues);
  for (auto& s : list) {
    // Start and end are anchored separately, so a span can be boosted twice.
    if (auto c = nearest_change(changes, s.start_time, search)) {
      s.start_time = *c;
      conf.boost(s, policy.speaker_boost);
    }
    // Both edges may find the same change: with a search of 5, a span 100 to 104 and a change at
    // 102 collapse to zero length, and stage 11 drops the span.
    if (auto c = nearest_change(changes, s.end_time, search)) {
      s.end_time = *c;
      conf.boost(s, policy.speaker_boost);
    }
    // Repeated from stage 1, since the moved edges may take in other words and a boost may have
    // lifted the confidence over the threshold again.
    if (is_ad_kind(s.kind) && segments::is_product_talk(cues, s)) conf.demote(s);
  }

  // Stage 11.
  std::erase_if(list, [](const Segment& s) { return !(s.end_time > s.start_time); });

  // Stage 12: the final merge also joins slight overlaps.
  std::vector<Segment> result;
  for (const auto& s : list) {
    if (!result.empty()) {
      auto& last = result.back();
      // With a search of 3, a span starting at 128 still joins one that ends at 130, while one
      // starting at 126 stays separate.
      if (s.kind == last.kind && s.start_time >= last.end_time - search &&
          s.start_time <= last.end_time + policy.merge_gap_seconds) {
        // The later span may end inside the earlier one, so the end must not move back.
        last.end_time = std::max(last.end_time, s.end_time);
        last.confidence = std::max(last.confidence, s.confidence);
        continue;
      }
    }
    result.push_back(s);
  }
  return result;
}

}  // namespace quillfen::processing
