/*
 * Scores a diarization by laying reference and hypothesis turns on a grid of 0.01 s frames, with
 * one speaker mask per frame for each side. A first pass counts the frames each pair of speakers
 * shares, a one-to-one mapping is chosen from those counts, and a second pass uses it to split
 * errors into missed, false alarm and confusion. The scored flags must be final before the first
 * pass, because both passes skip unscored frames. Errors are counted in whole frames and become
 * seconds only at the end.
 */
#include "speakers/eval.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

namespace quillfen::speakers::eval {

namespace {

constexpr double kFrame = 0.01;

struct Grid {
  double s0 = 0;
  std::int64_t n = 0;
  std::vector<std::uint64_t> ref, hyp;
  std::vector<bool> scored;

  // The frame a time falls into, rounded half away from zero, within [0, n].
  std::int64_t frame(double t) const {
    double f = std::round((t - s0) / kFrame);
    // The negated test also sends NaN to frame 0. Times before s0 land there too, so a turn wholly
    // before the window becomes an empty span.
    if (!(f > 0)) return 0;
    if (f > static_cast<double>(n)) return n;
    return static_cast<std::int64_t>(f);
  }
  // Half-open: with s0 = 0 and n at least 30, 0.10 to 0.30 gives frames 10 to 29. A reversed range
  // makes the loops over it do nothing.
  std::pair<std::int64_t, std::int64_t> span(double from, double to) const {
    return {frame(from), std::min(n, frame(to))};
  }
};

void set_bits(std::vector<std::uint64_t>& masks, std::pair<std::int64_t, std::int64_t> span, std::uint64_t bit) {
  for (std::int64_t f = span.first; f < span.second; ++f) masks[static_cast<std::size_t>(f)] |= bit;
}

void unscore(Grid& g, std::pair<std::int64_t, std::int64_t> span) {
  for (std::int64_t f = span.first; f < span.second; ++f) g.scored[static_cast<std::size_t>(f)] = false;
}

// Exhaustive one-to-one mapping for small cases: depth-first over hypothesis
// speakers, "unmapped" tried first, then free reference speakers in order.
struct Search {
  const std::vector<std::vector<std::uint64_t>>& overlap;
  std::size_t refs;
  std::vector<int> current, best;
  std::uint64_t best_total = 0;
  bool have_best = false;

  void run(std::size_t h, std::uint64_t total, std::vector<bool>& taken) {
    if (h == overlap.size()) {
      // An all-unmapped best gives way to the next leaf even at an equal total, so a reference can
      // be assigned with zero overlap. Otherwise ties keep the earlier leaf: if two hypothesis
      // speakers each share 5 frames with the only reference, the second gets it, because leaving
      // the first unmapped is tried first.
      bool best_maps_none = std::all_of(best.begin(), best.end(), [](int r) { return r < 0; });
      if (!have_best || total > best_total || best_maps_none) {
        best = current;
        best_total = total;
        have_best = true;
      }
      return;
    }
    current[h] = -1;
    run(h + 1, total, taken);
    for (std::size_t r = 0; r < refs; ++r) {
      if (taken[r]) continue;
      taken[r] = true;
      current[h] = static_cast<int>(r);
      run(h + 1, total + overlap[h][r], taken);
      // Undone before the next candidate, because taken and current are shared by the whole
      // recursion.
      taken[r] = false;
      current[h] = -1;
    }
  }
};

std::vector<int> map_speakers(const std::vector<std::vector<std::uint64_t>>& overlap, std::size_t refs) {
  std::size_t hyps = overlap.size();
  std::vector<int> mapped(hyps, -1);
  if (hyps == 0) return mapped;
  // With 7 speakers on each side the search visits 130,922 complete mappings. Larger cases use the
  // greedy choice below, which need not reach the highest total.
  if (hyps <= 7 && refs <= 7) {
    Search s{overlap, refs, std::vector<int>(hyps, -1), std::vector<int>(hyps, -1)};
    std::vector<bool> taken(refs, false);
    s.run(0, 0, taken);
    return s.best;
  }
  struct Pair {
    std::size_t h, r;
    std::uint64_t overlap;
  };
  std::vector<Pair> pairs;
  for (std::size_t h = 0; h < hyps; ++h) {
    for (std::size_t r = 0; r < refs; ++r) pairs.push_back({h, r, overlap[h][r]});
  }
  // Largest overlap first; the stable sort keeps ties in order of hypothesis, then reference
  // number.
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.overlap > b.overlap; });
  std::vector<bool> taken(refs, false);
  for (const auto& p : pairs) {
    if (p.overlap == 0 || mapped[p.h] >= 0 || taken[p.r]) continue;
    mapped[p.h] = static_cast<int>(p.r);
    taken[p.r] = true;
  }
  return mapped;
}

}  // namespace

DiarizationScore score_diarization(const std::vector<RefTurn>& reference, const std::vector<SpeakerTurn>& hypothesis,
                                   std::optional<std::pair<double, double>> window, double collar) {
  std::vector<std::string> names;
  for (const auto& t : reference) names.push_back(t.speaker);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  auto ref_number = [&](const std::string& name) {
    return static_cast<std::size_t>(std::lower_bound(names.begin(), names.end(), name) - names.begin());
  };

  std::size_t hyps = 0;
  // Highest number plus one, so gaps count: a lone speaker 4 gives 5 hypothesis speakers, four of
  // them without frames.
  for (const auto& t : hypothesis) hyps = std::max<std::size_t>(hyps, std::size_t{t.speaker} + 1);

  Grid g;
  double s1 = 0;
  if (window) {
    g.s0 = window->first;
    s1 = window->second;
  } else {
    for (const auto& t : reference) {
      if (t.end > s1) s1 = t.end;
    }
    for (const auto& t : hypothesis) {
      if (t.end > s1) s1 = t.end;
    }
  }
  // Rounded up to keep a partial last frame. A window that ends at or before its start has no
  // frames, and the ratios come out as 0.
  g.n = s1 > g.s0 ? static_cast<std::int64_t>(std::ceil((s1 - g.s0) / kFrame)) : 0;
  g.ref.assign(static_cast<std::size_t>(g.n), 0);
  g.hyp.assign(static_cast<std::size_t>(g.n), 0);
  g.scored.assign(static_cast<std::size_t>(g.n), true);

  for (const auto& t : reference) {
    set_bits(g.ref, g.span(t.start, t.end), std::uint64_t{1} << (ref_number(t.speaker) % 64));
    if (collar != 0) {
      // With s0 = 0, a collar of 0.25 around a boundary at 1.00 takes out frames 75 to 124 for all
      // speakers.
      unscore(g, g.span(t.start - collar, t.start + collar));
      unscore(g, g.span(t.end - collar, t.end + collar));
    }
  }
  for (const auto& t : hypothesis) {
    set_bits(g.hyp, g.span(t.start, t.end), std::uint64_t{1} << std::min<std::uint32_t>(t.speaker, 63));
  }

  std::vector<std::vector<std::uint64_t>> overlap(hyps, std::vector<std::uint64_t>(names.size(), 0));
  for (std::int64_t f = 0; f < g.n; ++f) {
    auto i = static_cast<std::size_t>(f);
    if (!g.scored[i] || !g.ref[i] || !g.hyp[i]) continue;
    for (std::size_t h = 0; h < hyps; ++h) {
      if (!(g.hyp[i] >> std::min<std::size_t>(h, 63) & 1)) continue;
      for (std::size_t r = 0; r < names.size(); ++r) {
        if (g.ref[i] >> (r % 64) & 1) ++overlap[h][r];
      }
    }
  }
  auto mapped = map_speakers(overlap, names.size());

  std::uint64_t missed = 0, false_alarm = 0, confusion = 0, scored = 0;
  for (std::int64_t f = 0; f < g.n; ++f) {
    auto i = static_cast<std::size_t>(f);
    if (!g.scored[i]) continue;
    auto r_count = static_cast<std::uint64_t>(std::popcount(g.ref[i]));
    auto s_count = static_cast<std::uint64_t>(std::popcount(g.hyp[i]));
    std::uint64_t correct = 0;
    for (std::size_t h = 0; h < hyps; ++h) {
      if (mapped[h] < 0 || !(g.hyp[i] >> std::min<std::size_t>(h, 63) & 1)) continue;
      if (g.ref[i] >> (static_cast<std::size_t>(mapped[h]) % 64) & 1) ++correct;
    }
    // A frame with two reference speakers and one hypothesis speaker mapped to neither adds 1
    // missed, 1 confusion and 2 scored, so scored time adds up speakers, not clock time.
    missed += r_count > s_count ? r_count - s_count : 0;
    false_alarm += s_count > r_count ? s_count - r_count : 0;
    // correct is capped so that the unsigned subtraction cannot wrap below zero.
    confusion += std::min(r_count, s_count) - std::min(correct, std::min(r_count, s_count));
    scored += r_count;
  }

  DiarizationScore score;
  score.scored_seconds = static_cast<double>(scored) * kFrame;
  // The floor avoids a division by zero when no reference speech is scored; one second of false
  // alarm then gives a der of 1e9.
  double denom = std::max(score.scored_seconds, 1e-9);
  double m = static_cast<double>(missed) * kFrame, fa = static_cast<double>(false_alarm) * kFrame,
         c = static_cast<double>(confusion) * kFrame;
  score.missed = m / denom;
  score.false_alarm = fa / denom;
  score.confusion = c / denom;
  score.der = (m + fa + c) / denom;
  score.ref_speakers = names.size();
  score.hyp_speakers = hyps;
  for (std::size_t h = 0; h < hyps; ++h) {
    if (mapped[h] >= 0) score.mapping.emplace_back(static_cast<std::uint32_t>(h), names[static_cast<std::size_t>(mapped[h])]);
  }
  return score;
}

nlohmann::json score_to_json(const DiarizationScore& s) {
  auto ratio = [](double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); };
  auto mapping = nlohmann::json::array();
  for (const auto& [h, name] : s.mapping) mapping.push_back(nlohmann::json::array({h, name}));
  return nlohmann::json{{"der", ratio(s.der)},
                        {"missed", ratio(s.missed)},
                        {"falseAlarm", ratio(s.false_alarm)},
                        {"confusion", ratio(s.confusion)},
                        {"scoredSeconds", ratio(s.scored_seconds)},
                        {"refSpeakers", s.ref_speakers},
                        {"hypSpeakers", s.hyp_speakers},
                        {"mapping", mapping}};
}

}  // namespace quillfen::speakers::eval
