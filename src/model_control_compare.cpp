// Comparing two transcripts word by word: their agreement, the timing of
// their common words, the stretches one missed, and each against a
// reference text.
#include "model_control_compare.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <compare>

#include <nlohmann/json.hpp>

#include "model_control.h"
#include "text_unicode.h"

namespace quillfen::model_control {

namespace {

using Json = nlohmann::json;

// Turns two cue lists into normalised timed words, aligns them by word edit distance and builds
// the report from that alignment: the distance gives the error rate, the matched pairs the timing
// differences. Gaps come from the word times alone, and a reference is aligned separately with
// each side. The text-only lists keep the order of the timed ones, so a pair's indices address
// both. word_alignment checks no size itself, so alignment_fits has to run before it.
constexpr double kMinGapSeconds = 8.0;
constexpr std::size_t kMinGapWords = 3;
constexpr double kQuarterSecond = 0.25;

// The backtrace's step out of a cell, decided while the table is filled,
// where the three neighbours are still at hand.
enum Step : std::uint8_t { Match = 0, Substitute = 1, Up = 2, Left = 3 };

// JSON has no number for NaN or infinity, so both become null.
Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

std::vector<std::string> texts_of(const std::vector<TimedWord>& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const auto& w : words) out.push_back(w.text);
  return out;
}

// The element at (k − 1) × q of the sorted values, the index rounded half
// away from zero.
double order_statistic(const std::vector<double>& sorted, double q) {
  // The list must not be empty, or size() - 1 wraps around. With four values, q = 0.5 gives 1.5,
  // rounded to index 2: the upper middle value, not a mean of two.
  const auto index = static_cast<std::size_t>(std::round(static_cast<double>(sorted.size() - 1) * q));
  return sorted[index];
}

Json spans_json(const std::vector<std::pair<double, double>>& spans) {
  Json out = Json::array();
  for (const auto& [s, e] : spans) out.push_back({finite_or_null(s), finite_or_null(e)});
  return out;
}

}  // namespace

// Characters are dropped, not replaced by a space, so "co-op" becomes "coop" and stays one word. A
// token of punctuation alone comes back empty, and the callers drop it.
std::string normalize_word(std::string_view word) {
  std::string kept;
  std::size_t pos = 0;
  while (pos < word.size()) {
    const char32_t c = text::next_char(word, pos);
    if (text::is_alphanumeric(c)) kept += text::encode(c);
  }
  return text::to_lower_unicode(kept);
}

std::vector<TimedWord> timed_words(const std::vector<Cue>& cues) {
  std::vector<TimedWord> out;
  for (const auto& cue : cues) {
    // A cue with its own words never falls back to its text, even when none of those words
    // survives normalising.
    if (cue.words && !cue.words->empty()) {
      for (const auto& w : *cue.words) out.push_back({normalize_word(w.text), w.start, w.end});
      continue;
    }
    const auto tokens = text::split_white_space(cue.text);
    // The minimum of 1 avoids dividing by zero for a cue without tokens. A cue from 10 s to 14 s
    // with four tokens has a step of 1 s, so its third token runs from 12 s to 13 s.
    const double step = (cue.end - cue.start) / static_cast<double>(std::max<std::size_t>(tokens.size(), 1));
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      out.push_back({normalize_word(tokens[k]), cue.start + static_cast<double>(k) * step,
                     cue.start + static_cast<double>(k + 1) * step});
    }
  }
  // Empty words go only after the times are set, so a lone dash still uses up its share of the cue
  // and its neighbours keep their places.
  std::erase_if(out, [](const TimedWord& w) { return w.text.empty(); });
  return out;
}

std::vector<std::string> reference_words(std::string_view text) {
  std::vector<std::string> out;
  for (auto token : text::split_white_space(text)) {
    if (std::string word = normalize_word(token); !word.empty()) out.push_back(std::move(word));
  }
  return out;
}

void alignment_fits(std::size_t first, std::size_t second) {
  // The added ones count the table's zero row and column. Two lists of 32767 words make exactly
  // 2^30 cells and pass; one more word on either side is refused.
  const auto cells = static_cast<std::uint64_t>(first + 1) * static_cast<std::uint64_t>(second + 1);
  if (cells > kMaxAlignmentCells) {
    throw op_error("invalid_params",
                   fmt::format("the transcripts are too long to compare ({} and {} words)", first, second));
  }
}

Alignment word_alignment(const std::vector<std::string>& first, const std::vector<std::string>& second) {
  const std::size_t n = first.size(), m = second.size();
  const std::size_t width = m + 1;
  // Two rows of counts, and for every cell with i, j > 0 the step the
  // backtrace takes out of it, four cells to a byte.
  std::vector<std::uint32_t> previous(width), current(width);
  // Row zero: reaching j words from none takes j insertions.
  for (std::size_t j = 0; j <= m; ++j) previous[j] = static_cast<std::uint32_t>(j);
  // Rounded up to whole bytes: 3 by 3 words need 9 steps, so 3 bytes. The zero fill matters,
  // because steps are only OR-ed in below.
  std::vector<std::uint8_t> steps((n * m + 3) / 4);
  for (std::size_t i = 1; i <= n; ++i) {
    current[0] = static_cast<std::uint32_t>(i);
    const std::string& word = first[i - 1];
    for (std::size_t j = 1; j <= m; ++j) {
      const bool equal = word == second[j - 1];
      const std::uint32_t diagonal = previous[j - 1], up = previous[j], left = current[j - 1];
      const std::uint32_t cell = std::min({up + 1, diagonal + (equal ? 0u : 1u), left + 1});
      current[j] = cell;
      // The order of the tests settles ties: a match first, then a substitution, then Up. Left
      // remains when no other neighbour explains the count.
      Step step = Left;
      if (equal && cell == diagonal) {
        step = Match;
      } else if (cell == diagonal + 1) {
        step = Substitute;
      } else if (cell == up + 1) {
        step = Up;
      }
      const std::size_t at = (i - 1) * m + (j - 1);
      // Cell 6 lands in byte 1, shifted by 4 bits; the backtrace unpacks it with the same
      // arithmetic.
      steps[at / 4] |= static_cast<std::uint8_t>(step << (2 * (at % 4)));
    }
    std::swap(previous, current);
  }
  Alignment out;
  // The last swap left the finished row in previous. With an empty first list this is still row
  // zero, so the distance is m.
  out.distance = previous[m];
  std::size_t i = n, j = m;
  // At an edge, only unmatched words of one list remain; the distance already counts them and they
  // add no pairs. For "a b c" against "a c" the walk is Match, Up, Match, giving distance 1 and
  // pairs (0,0) and (2,1) once reversed.
  while (i > 0 && j > 0) {
    const std::size_t at = (i - 1) * m + (j - 1);
    switch (static_cast<Step>((steps[at / 4] >> (2 * (at % 4))) & 3)) {
      case Match:
        out.pairs.emplace_back(i - 1, j - 1);
        --i;
        --j;
        break;
      case Substitute:
        --i;
        --j;
        break;
      case Up:
        --i;
        break;
      case Left:
        --j;
        break;
    }
  }
  std::reverse(out.pairs.begin(), out.pairs.end());
  return out;
}

std::vector<double> start_differences(const std::vector<std::pair<std::size_t, std::size_t>>& pairs,
                                      const std::vector<TimedWord>& a, const std::vector<TimedWord>& b) {
  std::vector<double> out;
  out.reserve(pairs.size());
  for (const auto& [i, j] : pairs) out.push_back(std::fabs(a[i].start - b[j].start));
  return out;
}

std::vector<std::pair<double, double>> missing_spans(const std::vector<TimedWord>& x, const std::vector<TimedWord>& y) {
  // A flat list read two at a time, each pair being the end of one word and the start of the next.
  // Words at 2–3 and 15–16 with a last end of 30 give the stretches 0–2, 3–15 and 16–30.
  std::vector<double> bounds{0.0};
  for (const auto& w : x) {
    bounds.push_back(w.start);
    bounds.push_back(w.end);
  }
  // The later of the two ends closes the list, so words y has after x's last one count too, and an
  // empty x is one stretch from zero.
  bounds.push_back(std::max(y.empty() ? 0.0 : y.back().end, x.empty() ? 0.0 : x.back().end));
  std::vector<std::pair<double, double>> out;
  for (std::size_t k = 0; k + 1 < bounds.size(); k += 2) {
    const double s = bounds[k], e = bounds[k + 1];
    // Written as a negation so that a NaN length is skipped too, as are the negative lengths of
    // overlapping words.
    if (!(e - s >= kMinGapSeconds)) continue;
    const auto inside =
        std::count_if(y.begin(), y.end(), [&](const TimedWord& w) { return w.start >= s && w.end <= e; });
    if (static_cast<std::size_t>(inside) >= kMinGapWords) out.emplace_back(s, e);
  }
  return out;
}

Json compare_report(const std::vector<Cue>& a_cues, const std::vector<Cue>& b_cues,
                    const std::optional<std::string>& reference) {
  const auto a = timed_words(a_cues), b = timed_words(b_cues);
  const auto a_texts = texts_of(a), b_texts = texts_of(b);
  // No reference and one without a single usable word both give an empty list, which leaves out
  // the "reference" key and keeps its divisions from a zero count.
  const auto ref = reference ? reference_words(*reference) : std::vector<std::string>{};
  // Every table is judged before the first is built, so a refusal costs
  // nothing.
  alignment_fits(a.size(), b.size());
  if (!ref.empty()) {
    alignment_fits(ref.size(), a.size());
    alignment_fits(ref.size(), b.size());
  }

  // A goes first, so each pair is (index in A, index in B), and werBvsA divides by A's word count.
  // The rate can pass 1 when B has many extra words.
  const Alignment ab = word_alignment(a_texts, b_texts);
  Json report;
  report["agreement"] = {
      {"matchedWords", ab.pairs.size()},
      {"werBvsA", a.empty() ? Json(nullptr) : finite_or_null(static_cast<double>(ab.distance) / a.size())},
      {"wordsA", a.size()},
      {"wordsB", b.size()}};
  report["gaps"] = {{"missingInA", spans_json(missing_spans(a, b))}, {"missingInB", spans_json(missing_spans(b, a))}};
  if (!ref.empty()) {
    const double words = static_cast<double>(ref.size());
    report["reference"] = {{"werA", finite_or_null(word_alignment(ref, a_texts).distance / words)},
                           {"werB", finite_or_null(word_alignment(ref, b_texts).distance / words)},
                           {"words", ref.size()}};
  }
  auto diffs = start_differences(ab.pairs, a, b);
  Json timing = {{"medianStartDiffSeconds", nullptr}, {"p90StartDiffSeconds", nullptr}, {"within250ms", nullptr}};
  if (!diffs.empty()) {
    // A plain less-than breaks std::sort's ordering rules if a NaN is present; strong_order gives
    // it a fixed place.
    std::sort(diffs.begin(), diffs.end(), [](double x, double y) { return std::strong_order(x, y) < 0; });
    // Reported as a share of the matched pairs: 3 of 4 gives 0.75.
    const auto within = std::count_if(diffs.begin(), diffs.end(), [](double d) { return d <= kQuarterSecond; });
    timing = {{"medianStartDiffSeconds", finite_or_null(order_statistic(diffs, 0.5))},
              {"p90StartDiffSeconds", finite_or_null(order_statistic(diffs, 0.9))},
              {"within250ms", static_cast<double>(within) / static_cast<double>(diffs.size())}};
  }
  report["timing"] = std::move(timing);
  return report;
}

}  // namespace quillfen::model_control
