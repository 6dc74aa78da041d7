// Acoustic boundary refinement: segment edges found from words move to the
// nearby digital silence, level step or change of music.
#include <algorithm>
#include <cmath>
#include <limits>

#include "fingerprint.h"
#include "processing.h"
#include "segments.h"

namespace quillfen::segments {

namespace {

// Length of one loudness window, and so the grid on which level steps are found and music edges
// are tried.
constexpr double kLevelSeconds = 0.2;
// Absolute sample value below which a sample counts as digital silence.
constexpr float kSilence = 0.0001f;
// Samples taken on either side of a candidate music edge for the spectrum comparison.
constexpr std::size_t kFlux = 1024;

// Seconds × rate as a sample index: truncated, negative and NaN as 0,
// saturating at the top.
std::size_t to_index(double v) {
  // Written as a negated comparison so that NaN, which fails it, also becomes 0. The cap below
  // matters because casting an out-of-range double to an integer is undefined.
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::size_t>::max())) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(v);
}

// A signed count of 0.2 s steps: truncated towards zero, NaN as 0.
std::int64_t to_steps(double v) {
  if (std::isnan(v)) return 0;
  // Values past the limit become a quarter of the integer range, so adding or subtracting two such
  // clamped counts does not overflow.
  if (v >= 9.2e18) return std::numeric_limits<std::int64_t>::max() / 4;
  if (v <= -9.2e18) return std::numeric_limits<std::int64_t>::min() / 4;
  return static_cast<std::int64_t>(v);
}

// Samples per 0.2 s, for example 3200 at 16000 Hz. The minimum of 1 keeps the divisions by the
// window length defined at very low rates.
std::size_t level_window(std::uint32_t rate) {
  return std::max<std::size_t>(1, to_index(kLevelSeconds * rate));
}

// One window's level, as loudness_series computes it.
float window_level(std::span<const float> x, std::size_t window, std::size_t k) {
  // k must be below level_count, otherwise end - first is no longer a positive length. The last
  // window may be short and is averaged over its own samples.
  const std::size_t first = k * window;
  const std::size_t end = std::min(x.size(), first + window);
  double sum = 0;
  for (std::size_t i = first; i < end; ++i) sum += static_cast<double>(x[i]) * static_cast<double>(x[i]);
  const double mean = sum / static_cast<double>(end - first);
  // The logarithm of zero would be minus infinity, so a window of pure zeros gets a fixed floor
  // that still gives finite differences.
  if (mean == 0) return -90.0f;
  return static_cast<float>(20.0 * std::log10(std::sqrt(mean)));
}

// Rounds up, so a partial window at the end counts: 10 samples in windows of 4 make 3. No samples
// make 0.
std::size_t level_count(std::size_t n, std::size_t window) { return (n + window - 1) / window; }

// The largest |L[k] − L[k−1]| for k in [from, to) (earliest of equals);
// levels are computed only where they are read.
std::optional<std::pair<std::int64_t, float>> largest_step(std::span<const float> x, std::size_t window,
                                                           std::int64_t from, std::int64_t to) {
  // The caller must pass from >= 1, because the window before it is read first, and to no larger
  // than the window count. An empty range gives no result.
  std::optional<std::pair<std::int64_t, float>> best;
  if (from >= to) return best;
  float previous = window_level(x, window, static_cast<std::size_t>(from - 1));
  for (std::int64_t k = from; k < to; ++k) {
    const float level = window_level(x, window, static_cast<std::size_t>(k));
    const float jump = std::fabs(level - previous);
    if (!best || jump > best->second) best = std::pair{k, jump};
    // Carried over so that no window's level is computed twice.
    previous = level;
  }
  return best;
}

// The middle of the silent run nearest to `target` inside [lo, hi).
std::optional<std::size_t> nearest_silence(std::span<const float> x, std::size_t lo, std::size_t hi,
                                           std::size_t min_run, std::size_t target) {
  std::optional<std::size_t> best;
  auto distance = [target](std::size_t i) { return i > target ? i - target : target - i; };
  // Runs shorter than min_run are ignored, and on equal distance the earlier run stays. With
  // min_run 30 and target 310, runs 100–200 and 300–340 have middles 150 and 320, so 320 wins.
  auto offer = [&](std::size_t run_start, std::size_t run_end) {
    if (run_end - run_start < min_run) return;
    const std::size_t middle = (run_start + run_end) / 2;
    if (!best || distance(middle) < distance(*best)) best = middle;
  };
  std::optional<std::size_t> run;
  for (std::size_t i = lo; i < hi; ++i) {
    if (std::fabs(x[i]) < kSilence) {
      if (!run) run = i;
    } else if (run) {
      offer(*run, i);
      run.reset();
    }
  }
  // A run still open at the end of the range is cut at hi and considered too.
  if (run) offer(*run, hi);
  return best;
}

struct Limits {
  double shortest, longest;
};

// Permitted length in seconds for a segment of this kind, both ends inclusive. The sponsor read's
// upper limit is the one value taken from the policy.
Limits kind_limits(Kind k, const processing::ClassificationPolicy& policy) {
  switch (k) {
    case Kind::intro:
    case Kind::outro: return {2, 150};
    case Kind::ad_pre_roll:
    case Kind::ad_mid_roll:
    case Kind::ad_post_roll: return {5, 240};
    case Kind::sponsor_read: return {8, policy.max_sponsor_read_seconds};
    case Kind::promo: return {5, 150};
    case Kind::bumper: return {1, 15};
    case Kind::theme_music: return {2, 90};
    case Kind::cold_open: return {2, 180};
    case Kind::music_bed: return {2, 600};
  }
  return {0, 0};
}

// Kinds whose edges may also be looked for as a change of spectrum when silence and level steps
// give nothing.
bool music_edges(Kind k) {
  return k == Kind::intro || k == Kind::outro || k == Kind::bumper || k == Kind::theme_music || k == Kind::music_bed;
}

}  // namespace

std::vector<float> loudness_series(std::span<const float> samples, std::size_t window) {
  window = std::max<std::size_t>(window, 1);
  std::vector<float> out(level_count(samples.size(), window));
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = window_level(samples, window, k);
  return out;
}

std::optional<double> find_level_jump(std::span<const float> x, std::uint32_t rate, double t, double search,
                                      double jump_db, Side side) {
  const std::size_t n = x.size();
  const double r = rate;
  std::size_t lo, hi;
  // A start is searched for backwards from t and an end forwards, so refinement tends to widen a
  // segment rather than cut into it.
  if (side == Side::start) {
    lo = to_index(std::fmax(t - search, 0.0) * r);
    hi = std::min(n, to_index(std::fmax(t, 0.0) * r));
  } else {
    lo = to_index(std::fmax(t, 0.0) * r);
    hi = std::min(n, to_index(std::fmax(t + search, 0.0) * r));
  }
  if (lo < hi) {
    // Silence of at least 0.03 s takes precedence: its middle is returned without looking at
    // jump_db, and level steps are tried only if there is none.
    if (auto silence = nearest_silence(x, lo, hi, to_index(0.03 * r), to_index(t * r))) {
      return static_cast<double>(*silence) / r;
    }
  }

  const std::size_t window = level_window(rate);
  const auto c = static_cast<std::int64_t>(level_count(n, window));
  if (c < 2) return std::nullopt;
  const std::int64_t d = to_steps(t / kLevelSeconds);
  const std::int64_t s = to_steps(search / kLevelSeconds);
  // The lower bound is 1 because a step needs a window before it. For t = 10 and search = 2, a
  // start tries windows 40 to 49 (8.0–9.8 s) and an end 50 to 59 (10.0–11.8 s). The upper bound c
  // - 1 is exclusive, which leaves out the final, possibly partial window.
  const std::int64_t from = side == Side::start ? std::max<std::int64_t>(d - s, 1) : std::max<std::int64_t>(d, 1);
  const std::int64_t to = side == Side::start ? std::min(c - 1, d) : std::min(c - 1, d + s);
  auto best = largest_step(x, window, from, to);
  if (best && static_cast<double>(best->second) > jump_db) return static_cast<double>(best->first) * kLevelSeconds;
  return std::nullopt;
}

// Tries the positions t + j steps of 0.2 s, for j from first to last inclusive, and returns the
// one where the spectra of the blocks just before and just after differ most, provided this
// exceeds the threshold.
std::optional<double> find_music_edge(std::span<const float> x, std::uint32_t rate, double t, std::int64_t first,
                                      std::int64_t last, double threshold) {
  const auto hop = static_cast<std::int64_t>(to_index(kLevelSeconds * rate));
  if (hop < 1) return std::nullopt;
  const double r = rate;
  const double pt = t * r;
  // The product is clamped before the cast, which would be undefined for values outside the
  // integer range.
  const std::int64_t p = std::isnan(pt) ? 0 : static_cast<std::int64_t>(std::clamp(pt, -9.0e18, 9.0e18));
  const auto n = static_cast<std::int64_t>(x.size());
  const auto flux_n = static_cast<std::int64_t>(kFlux);
  std::optional<std::pair<std::int64_t, double>> best;
  std::vector<float> re(kFlux), im(kFlux);
  for (std::int64_t j = first; j <= last; ++j) {
    const std::int64_t u = p + j * hop;
    // Both blocks must lie inside the samples, so candidates too near either end are skipped.
    if (u < flux_n || u + flux_n >= n) continue;
    auto magnitudes = [&](std::int64_t from) {
      std::copy_n(x.begin() + from, kFlux, re.begin());
      std::fill(im.begin(), im.end(), 0.0f);
      return fingerprint::fft_magnitudes(re, im);
    };
    const auto before = magnitudes(u - flux_n);
    const auto after = magnitudes(u);
    double total = 0, diff = 0;
    for (std::size_t k = 0; k < before.size(); ++k) {
      // Dividing by the sum of the larger magnitudes makes the measure relative to loudness,
      // between 0 for equal spectra and 1. Magnitudes {3, 1} against {1, 3} give 4 / 6, about
      // 0.67.
      total += std::max(before[k], after[k]);
      diff += std::fabs(before[k] - after[k]);
    }
    // Skips nearly silent positions, where tiny differences would look like a large relative
    // change, and avoids dividing by zero.
    if (total <= 1) continue;
    const double flux = diff / total;
    if (flux > threshold && (!best || flux > best->second)) best = std::pair{u, flux};
  }
  if (!best) return std::nullopt;
  return static_cast<double>(best->first) / r;
}

// Unlike find_level_jump, this looks on both sides of t, ignores silence and applies no threshold.
// It returns the time of the step and its absolute size in dB, leaving the caller to judge it.
std::optional<std::pair<double, float>> strongest_level_jump(std::span<const float> x, std::uint32_t rate, double t,
                                                             double half_width) {
  const std::size_t window = level_window(rate);
  const auto c = static_cast<std::int64_t>(level_count(x.size(), window));
  if (c < 2) return std::nullopt;
  const std::int64_t d = to_steps(t / kLevelSeconds);
  const std::int64_t h = to_steps(half_width / kLevelSeconds);
  auto best = largest_step(x, window, std::max<std::int64_t>(d - h, 1), std::min(c - 1, d + h));
  if (!best) return std::nullopt;
  return std::pair{static_cast<double>(best->first) * kLevelSeconds, best->second};
}

std::vector<Segment> refine_boundaries(std::vector<Segment> segments, const AudioRef* audio,
                                       const processing::ClassificationPolicy& policy) {
  // Without audio the edges and confidences stay as they came, but the length and overlap rules
  // below still apply.
  if (audio) {
    const double search = policy.boundary_search_seconds;
    // Rounded up so that the music search covers the whole search distance.
    const auto steps = to_steps(std::ceil(search / kLevelSeconds));
    for (auto& s : segments) {
      auto start = find_level_jump(audio->samples, audio->sample_rate, s.start_time, search, policy.loudness_jump_db,
                                   Side::start);
      auto end =
          find_level_jump(audio->samples, audio->sample_rate, s.end_time, search, policy.loudness_jump_db, Side::end);
      if (music_edges(s.kind)) {
        if (!start) {
          start = find_music_edge(audio->samples, audio->sample_rate, s.start_time, -steps, 0,
                                  policy.music_flux_threshold);
        }
        if (!end) {
          end = find_music_edge(audio->samples, audio->sample_rate, s.end_time, 0, steps, policy.music_flux_threshold);
        }
      }
      if (start) s.start_time = *start;
      if (end) s.end_time = *end;
      // The boost is given once, whether one edge moved or both.
      if (start || end) s.confidence = std::min(s.confidence + policy.acoustic_boost, 0.99);
    }
  }

  std::vector<Segment> fitting;
  for (auto& s : segments) {
    const auto [shortest, longest] = kind_limits(s.kind, policy);
    // Measured after the edges have moved, so refinement can push a segment out of its limits. A
    // reversed segment counts as length 0 and falls below the minimum of its kind.
    const double length = std::max(s.end_time - s.start_time, 0.0);
    if (length >= shortest && length <= longest) fitting.push_back(s);
  }
  // The most confident segments claim their place first; the stable sort lets input order settle
  // ties.
  std::stable_sort(fitting.begin(), fitting.end(),
                   [](const Segment& a, const Segment& b) { return a.confidence > b.confidence; });
  std::vector<Segment> kept;
  for (const auto& s : fitting) {
    const bool clash = std::any_of(kept.begin(), kept.end(), [&](const Segment& k) {
      // Overlaps of up to 0.5 s are tolerated. Against a kept 10–40, a segment starting at 39.6
      // stays, while one starting at 39.0 is dropped.
      return std::min(s.end_time, k.end_time) - 0.5 > std::max(s.start_time, k.start_time);
    });
    if (!clash) kept.push_back(s);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Segment& a, const Segment& b) { return a.start_time < b.start_time; });
  return kept;
}

std::vector<Segment> refine_with_default_policy(std::vector<Segment> segments, const AudioRef* audio) {
  // Built once, on the first call, and shared by later ones.
  static const processing::ClassificationPolicy policy = processing::default_classification_policy();
  return refine_boundaries(std::move(segments), audio, policy);
}

}  // namespace quillfen::segments
