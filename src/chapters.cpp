/*
 * Derives podcast chapters from timed transcript cues, using long silences as boundaries and
 * changes of vocabulary to divide what remains too long. derive_chapters runs the steps in order:
 * pause_boundaries picks the starts, exclude_ads moves them past advertising, split_long_chapters
 * cuts long stretches, and add_ad_marks optionally inserts ad entries. Cues are expected in time
 * order, as the end of the last one serves as the episode length. When no chapters can be made,
 * the outcome carries a readable reason instead. Titles here are just the first words spoken after
 * a start.
 */
#include "chapters.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <unordered_map>

#include <fmt/format.h>

#include "chapter_titles.h"
#include "segments.h"
#include "text_unicode.h"
#include "word_tables.inc"

namespace quillfen::chapters {

namespace wt = word_tables;

namespace {

constexpr double kEpisodeFloor = 600.0;
// A boundary this close before an ad is treated as part of it, both when starts are moved and when
// splits are chosen.
constexpr double kAdLeadIn = 5.0;
constexpr double kSponsorWindow = 180.0;
constexpr double kShortestMarkedAd = 3.0;
constexpr double kMarkTolerance = 0.5;
constexpr double kLongChapter = 600.0;
// The margin exceeds kWindow, so both word windows around a split stay inside the chapter being
// split. It also means neither half is shorter than 150 seconds.
constexpr double kEdgeMargin = 150.0;
constexpr double kWindow = 120.0;
constexpr double kFewestWords = 12.0;

// strong_order gives a total order even with NaN, which a plain less-than does not. Sorting with
// an inconsistent comparison would be undefined behaviour.
bool before(double a, double b) { return std::strong_order(a, b) < 0; }

// Stability matters for equal starts: add_ad_marks appends its entries last, so a chapter stays
// ahead of an ad mark at the same time.
void sort_by_start(std::vector<Chapter>& chapters) {
  std::stable_sort(chapters.begin(), chapters.end(),
                   [](const Chapter& a, const Chapter& b) { return before(a.start_time, b.start_time); });
}

// Touching is not overlapping: a cue from 10 to 20 is outside an ad from 20 to 30.
bool overlaps_ad(const Cue& c, std::span<const AdSpan> ads) {
  for (const auto& a : ads)
    if (c.start < a.end && c.end > a.start) return true;
  return false;
}

// Collects up to `count` words from the cues `next` yields, then finishes
// them into a title.
template <class Next>
std::string title_from_words(std::size_t count, Next next) {
  // `next` returns a null pointer when the cues run out, so a title may hold fewer than `count`
  // words. With a count of 4, "so, today we talk about" becomes "So, today we talk" plus an
  // ellipsis.
  std::string joined;
  std::size_t taken = 0;
  while (taken < count) {
    const Cue* c = next();
    if (!c) break;
    for (auto w : text::split_white_space(c->text)) {
      if (taken == count) break;
      if (taken) joined += ' ';
      joined += w;
      ++taken;
    }
  }
  // Trim white space, "," and "-" from both ends.
  std::string_view v = joined;
  auto drop = [](char32_t c) { return text::is_white_space(c) || c == ',' || c == '-'; };
  while (!v.empty()) {
    std::size_t pos = 0;
    if (!drop(text::next_char(v, pos))) break;
    v.remove_prefix(pos);
  }
  while (!v.empty()) {
    // Steps back over UTF-8 continuation bytes to the lead byte, so that a whole character is
    // decoded and removed, never part of one.
    std::size_t start = v.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(v[start]) & 0xc0) == 0x80) --start;
    std::size_t pos = start;
    if (!drop(text::next_char(v, pos))) break;
    v.remove_suffix(v.size() - start);
  }
  // Reached when there were no cues, no words, or nothing but separators. Returning here also
  // keeps the character reads below off an empty string.
  if (v.empty()) return "Untitled";
  std::size_t pos = 0;
  char32_t first = text::next_char(v, pos);
  std::string title = text::to_upper_char(first) + std::string(v.substr(pos));
  std::size_t last_start = title.size() - 1;
  while (last_start > 0 && (static_cast<unsigned char>(title[last_start]) & 0xc0) == 0x80) --last_start;
  std::size_t lp = last_start;
  char32_t last = text::next_char(title, lp);
  // The ellipsis signals that speech was cut off, so it is left out where the text already ends a
  // sentence.
  if (!(last == '.' || last == '!' || last == '?' || last == 0x2026)) title += "\u2026";
  return title;
}

// opening_words(content_cues_from(cues, time, ads), 0, count) without the copies.
std::string title_after(std::span<const Cue> cues, double time, std::span<const AdSpan> ads, std::size_t count) {
  // The lambda holds `i` by reference, so each call resumes after the cue it last returned. A cue
  // already running at `time` is included, because the test is on its end.
  std::size_t i = 0;
  return title_from_words(count, [&]() -> const Cue* {
    while (i < cues.size()) {
      const Cue& c = cues[i++];
      if (c.end > time && !overlaps_ad(c, ads)) return &c;
    }
    return nullptr;
  });
}

bool has_promo_code(std::string_view text) {
  auto lower = text::to_lower_unicode(text);
  for (auto p : wt::kPromoCodePhrases)
    if (lower.find(p) != std::string::npos) return true;
  return false;
}

// Cue indices by start (NaN starts left out, as no window holds them), so a
// window's cues are found by binary search whatever order the cues came in.
struct StartIndex {
  // The two vectors run in parallel: starts[k] is the start of cue order[k].
  std::vector<std::size_t> order;
  std::vector<double> starts;

  explicit StartIndex(std::span<const Cue> cues) {
    for (std::size_t i = 0; i < cues.size(); ++i)
      if (!std::isnan(cues[i].start)) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return cues[a].start < cues[b].start; });
    starts.reserve(order.size());
    for (auto i : order) starts.push_back(cues[i].start);
  }

  template <class F>
  void each_in(double from, double to, F f) const {
    // The range is half-open, so a cue starting exactly at a split falls in the window after it
    // and not in both. Searching from `lo` makes a reversed range come out empty.
    auto lo = std::lower_bound(starts.begin(), starts.end(), from);
    auto hi = std::lower_bound(lo, starts.end(), to);
    for (auto it = lo; it < hi; ++it) f(order[static_cast<std::size_t>(it - starts.begin())]);
  }
};

using ViewCounts = std::unordered_map<std::string_view, double>;

// `total` counts repeats too, so it measures how much was said and not how many different words
// occurred.
struct Windowed {
  ViewCounts counts;
  double total = 0;
};

Windowed windowed(const std::vector<std::vector<std::string>>& cue_words, const StartIndex& index, double from,
                  double to) {
  Windowed w;
  index.each_in(from, to, [&](std::size_t i) {
    for (const auto& word : cue_words[i]) {
      w.counts[word] += 1.0;
      w.total += 1.0;
    }
  });
  return w;
}

// Compares two word counts by direction, not size. With {a:1, b:1} and {b:1, c:1} the dot product
// is 1 and each norm is the root of 2, giving 0.5. An empty side returns 0, which avoids dividing
// by zero.
template <class Map>
double cosine(const Map& a, const Map& b) {
  double dot = 0, na = 0, nb = 0;
  for (const auto& [w, v] : a) {
    na += v * v;
    auto it = b.find(w);
    if (it != b.end()) dot += v * it->second;
  }
  for (const auto& [w, v] : b) nb += v * v;
  if (na == 0 || nb == 0) return 0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

// Runs from 0 for the same word proportions to 1 for no shared words. An empty side counts as
// wholly different.
template <class Map>
double dissimilarity(const Map& a, const Map& b) {
  double na = 0, nb = 0;
  for (const auto& [w, v] : a) na += v * v;
  for (const auto& [w, v] : b) nb += v * v;
  if (na == 0 || nb == 0) return 1.0;
  return 1.0 - cosine(a, b);
}

bool ends_sentence(std::string_view text) {
  auto t = text;
  while (!t.empty()) {
    std::size_t start = t.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(t[start]) & 0xc0) == 0x80) --start;
    std::size_t pos = start;
    if (!text::is_white_space(text::next_char(t, pos))) break;
    t.remove_suffix(t.size() - start);
  }
  if (t.empty()) return false;
  // Testing one byte is enough, since an ASCII value never occurs inside a multi-byte UTF-8
  // character.
  char c = t.back();
  return c == '.' || c == '!' || c == '?';
}

// The phrase may stand anywhere in the cue, not only at its beginning.
bool has_opener(std::string_view text) {
  auto lower = text::to_lower_unicode(text);
  for (auto p : wt::kTopicShiftOpeners)
    if (lower.find(p) != std::string::npos) return true;
  return false;
}

}  // namespace

std::string opening_words(std::span<const Cue> cues, std::size_t first, std::size_t count) {
  std::size_t i = first;
  return title_from_words(count, [&]() -> const Cue* { return i < cues.size() ? &cues[i++] : nullptr; });
}

bool is_sponsor_cue(std::string_view text) {
  auto lower = text::to_lower_unicode(text);
  if (lower.find("sponsored by") != std::string::npos || lower.find("supported by") != std::string::npos) return true;
  return segments::has_sponsor_phrase(text);
}

// Keeps a cue that began before `time` but is still running, and drops any that overlaps an ad
// even partly.
std::vector<Cue> content_cues_from(std::span<const Cue> cues, double time, std::span<const AdSpan> ads) {
  std::vector<Cue> out;
  for (const auto& c : cues)
    if (c.end > time && !overlaps_ad(c, ads)) out.push_back(c);
  return out;
}

// Chooses boundaries at pauses that stand out from the episode's usual gaps, taking the longest
// first while keeping chapters far enough apart. Each way of finding none returns its own reason,
// so a recogniser that reports no silences can be told from an episode whose gaps are merely even.
ChapterOutcome pause_boundaries(std::span<const Cue> cues, const ChapterParams& params) {
  const std::size_t n = cues.size();
  if (n < 2) return {{}, "fewer than two cues"};
  const double L = cues.back().end;
  if (L < kEpisodeFloor) return {{}, fmt::format("{:.0f}s is too short to chapter (floor is {:.0f}s)", L, kEpisodeFloor)};

  // gaps[i - 1] is the silence just before cue i, and the code below keeps that offset.
  // Overlapping cues give a negative gap.
  std::vector<double> gaps(n - 1);
  double longest = 0.0;
  for (std::size_t i = 1; i < n; ++i) {
    gaps[i - 1] = cues[i].start - cues[i - 1].end;
    if (gaps[i - 1] > longest) longest = gaps[i - 1];
  }
  std::vector<double> sorted = gaps;
  std::sort(sorted.begin(), sorted.end(), before);
  // For an even number of gaps this takes the upper of the two middle ones.
  const double median = sorted[(n - 1) / 2];

  if (params.min_pause_seconds > longest)
    return {{},
            fmt::format("this recogniser reports no silences \u2014 the longest gap in {} cues is {:.2f}s, under the "
                        "{:.1f}s a boundary needs. The pause signal is unavailable from it; chapters here need a model "
                        "reading the text.",
                        n, longest, params.min_pause_seconds)};
  double product = median * params.pause_multiple;
  // A pause must meet both the fixed minimum and the multiple of the median. With a median of
  // 0.4s, a multiple of 4 and a minimum of 1.5s, the threshold is 1.6s.
  double threshold = std::isnan(product) ? params.min_pause_seconds : std::max(params.min_pause_seconds, product);
  if (threshold > longest)
    return {{},
            fmt::format("gaps are too uniform to be silence \u2014 median {:.2f}s, longest {:.2f}s, which is under the "
                        "{:.1f}x that would make one stand out. That is the engine's segmentation, not a pause.",
                        median, longest, params.pause_multiple)};

  std::vector<std::size_t> candidates;
  for (std::size_t i = 1; i < n; ++i)
    if (gaps[i - 1] >= threshold) candidates.push_back(i);
  // Longest pause first, so when two candidates are too close together the stronger one is taken.
  // Equal pauses keep their order in time.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](std::size_t a, std::size_t b) { return gaps[a - 1] > gaps[b - 1]; });
  if (candidates.empty()) return {{}, "no gap long enough to be a boundary"};

  std::vector<std::size_t> chosen;
  for (std::size_t i : candidates) {
    // The extra one stands for the opening chapter at 0, which is added later but counts towards
    // the limit.
    if (chosen.size() + 1 >= params.max_chapters) break;
    const double S = cues[i].start;
    // The first and last chapters need the minimum length too. With a minimum of 180s and an
    // episode of 1800s, starts from 180 to 1620 qualify.
    bool ok = S >= params.min_chapter_seconds && L - S >= params.min_chapter_seconds;
    for (std::size_t c : chosen)
      if (!(std::abs(S - cues[c].start) >= params.min_chapter_seconds)) ok = false;
    if (ok) chosen.push_back(i);
  }
  if (chosen.empty())
    return {{},
            fmt::format("{} long pause(s), but none far enough from the ends or from each other to leave a {:.0f}s chapter",
                        candidates.size(), params.min_chapter_seconds)};
  // Selection went by pause length, so the indices are put back into time order before chapters
  // are built.
  std::sort(chosen.begin(), chosen.end());
  ChapterOutcome out;
  out.chapters.push_back({0.0, opening_words(cues, 0, params.title_words)});
  for (std::size_t i : chosen) out.chapters.push_back({cues[i].start, opening_words(cues, i, params.title_words)});
  return out;
}

// Moves each start out of marked ads first, then past sponsor reads recognised by their wording.
// Moving can put starts out of order, on top of each other or past the end, so the list is then
// sorted, thinned and retitled.
ChapterOutcome exclude_ads(std::vector<Chapter> chapters, std::span<const Cue> cues, std::span<const AdSpan> ads,
                           const ChapterParams& params) {
  for (auto& ch : chapters) {
    for (const auto& a : ads) {
      // Clamping to 0 matters only for an ad in the first seconds: one starting at 2 covers starts
      // from 0, not from -3.
      if (ch.start_time >= std::max(a.start - kAdLeadIn, 0.0) && ch.start_time < a.end) {
        ch.start_time = a.end;
        break;
      }
    }
    // Only the first cue still running at the start is tested. A sponsor phrase in a later cue
    // does not move the chapter.
    const Cue* sponsor = nullptr;
    for (const auto& c : cues) {
      if (c.end > ch.start_time) {
        if (is_sponsor_cue(c.text)) sponsor = &c;
        break;
      }
    }
    if (sponsor) {
      ch.start_time = sponsor->end;
      for (const auto& c : cues) {
        // Continues through following sponsor or promo-code cues and stops at the first ordinary
        // one, within 180 seconds of the sponsor cue's start. A sponsor read from 600 to 606 and a
        // promo code from 606 to 612 move the start to 612.
        if (!(sponsor->start <= c.start && c.start < sponsor->start + kSponsorWindow && c.end > ch.start_time)) continue;
        if (is_sponsor_cue(c.text) || has_promo_code(c.text)) {
          ch.start_time = c.end;
        } else {
          break;
        }
      }
    }
  }
  sort_by_start(chapters);
  const double L = cues.empty() ? 0.0 : cues.back().end;
  std::vector<Chapter> kept;
  for (auto& ch : chapters) {
    if (ch.start_time >= L) continue;
    // Of two starts that end up too close, the earlier is kept. This also merges chapters moved to
    // the end of the same ad.
    if (!kept.empty() && ch.start_time - kept.back().start_time < params.min_chapter_seconds) continue;
    kept.push_back(std::move(ch));
  }
  std::vector<Chapter> out;
  for (auto& ch : kept) {
    // The old title described the words at the old start, so it is rebuilt with ad cues left out.
    // A chapter whose new title still reads as sponsorship is dropped.
    ch.title = title_after(cues, ch.start_time, ads, params.title_words);
    if (!is_sponsor_cue(ch.title)) out.push_back(std::move(ch));
  }
  if (out.empty()) return {{}, "every pause-derived boundary fell inside an ad and no chapter survived exclusion"};
  return {std::move(out), std::nullopt};
}

// Returns one list per cue, empty ones included, so that cue indices can address it directly.
// Short words are skipped, and the rest are reduced to the singular so that both forms count as
// one word. Repeats are kept because the counts depend on them.
std::vector<std::vector<std::string>> cue_content_words(std::span<const Cue> cues) {
  std::vector<std::vector<std::string>> out;
  out.reserve(cues.size());
  for (const auto& c : cues) {
    std::vector<std::string> words;
    for (const auto& t : chapter_titles::tokenize(c.text, false).tokens)
      if (text::char_count(t.lower) >= 4 && chapter_titles::is_content_word(t))
        words.push_back(chapter_titles::singular(t.lower));
    out.push_back(std::move(words));
  }
  return out;
}

WordCounts window_words(const std::vector<std::vector<std::string>>& cue_words, std::span<const Cue> cues,
                        double from, double to) {
  WordCounts out;
  for (std::size_t i = 0; i < cues.size() && i < cue_words.size(); ++i)
    if (from <= cues[i].start && cues[i].start < to)
      for (const auto& w : cue_words[i]) out[w] += 1.0;
  return out;
}

double cosine_similarity(const WordCounts& a, const WordCounts& b) { return cosine(a, b); }

// Each chapter ends where the next begins, so the input must already be sorted by start.
std::vector<double> chapter_ends(const std::vector<Chapter>& chapters, double audio_end) {
  std::vector<double> out;
  for (std::size_t k = 0; k < chapters.size(); ++k)
    out.push_back(k + 1 < chapters.size() ? chapters[k + 1].start_time : audio_end);
  return out;
}

// Splits chapters longer than ten minutes where the words before and after a cue differ most.
// Candidates must follow a finished sentence, lie outside ads and have enough words on both sides.
// A long chapter without such a point stays whole.
std::vector<Chapter> split_long_chapters(std::vector<Chapter> chapters, std::span<const Cue> cues,
                                         std::span<const AdSpan> ads, const ChapterParams& params) {
  if (cues.empty()) return chapters;
  const double L = cues.back().end;
  const auto cue_words = cue_content_words(cues);
  const StartIndex index(cues);
  std::vector<char> after_sentence(cues.size(), 0), opener(cues.size(), 0);
  // Starts at 1 because the first cue has no predecessor that could have ended a sentence.
  for (std::size_t i = 1; i < cues.size(); ++i) after_sentence[i] = ends_sentence(cues[i - 1].text);

  // Each round splits a long chapter at most once, then measures the new pieces again. It ends
  // when nothing could be split or the chapter limit is reached.
  for (;;) {
    if (chapters.size() >= params.max_chapters) break;
    const auto ends = chapter_ends(chapters, L);
    std::vector<double> splits;
    for (std::size_t k = 0; k < chapters.size(); ++k) {
      const double s = chapters[k].start_time, e = ends[k];
      if (!(e - s > kLongChapter)) continue;
      std::optional<double> best_t;
      double best_score = 0;
      for (std::size_t i = 1; i < cues.size(); ++i) {
        const double t = cues[i].start;
        if (!(s + kEdgeMargin <= t && t <= e - kEdgeMargin)) continue;
        if (!after_sentence[i]) continue;
        bool in_ad = false;
        for (const auto& a : ads)
          if (a.start - kAdLeadIn <= t && t < a.end) in_ad = true;
        if (in_ad) continue;
        auto before_w = windowed(cue_words, index, t - kWindow, t);
        // With fewer than 12 content words a similarity would be mostly chance. Testing this side
        // first saves building the second window.
        if (before_w.total < kFewestWords) continue;
        auto after_w = windowed(cue_words, index, t, t + kWindow);
        if (after_w.total < kFewestWords) continue;
        // Vocabulary change carries most weight, up to 1, against at most 0.15 for the pause and
        // 0.25 for an opener phrase. A 2s pause, a dissimilarity of 0.6 and an opener give 0.1 +
        // 0.6 + 0.25 = 0.95.
        double score = 0.05 * std::min(std::max(t - cues[i - 1].end, 0.0), 3.0) +
                       dissimilarity(before_w.counts, after_w.counts) + (has_opener(cues[i].text) ? 0.25 : 0.0);
        // The strict comparison leaves a tie with the earliest cue.
        if (!best_t || score > best_score) {
          best_t = t;
          best_score = score;
        }
      }
      if (best_t) splits.push_back(*best_t);
    }
    bool added = false;
    for (double t : splits) {
      // The limit can be reached partway through a round. Splits were collected in time order, so
      // the earlier ones are added.
      if (chapters.size() >= params.max_chapters) break;
      chapters.push_back({t, title_after(cues, t, ads, params.title_words)});
      added = true;
    }
    if (!added) break;
    // New chapters were appended at the end, and chapter_ends needs them in order on the next
    // round.
    sort_by_start(chapters);
  }
  return chapters;
}

// Adds an "Ad" entry at the start of each ad of at least 3 seconds. These entries do not count
// against max_chapters.
void add_ad_marks(ChapterOutcome& outcome, std::span<const AdSpan> ads) {
  auto& chapters = outcome.chapters;
  for (const auto& a : ads)
    if (a.end - a.start >= kShortestMarkedAd) chapters.push_back({a.start, "Ad"});
  if (chapters.size() >= 2) sort_by_start(chapters);
  std::vector<Chapter> kept;
  for (auto& ch : chapters) {
    // Drops an entry only when it repeats the title just kept within half a second. A chapter and
    // an ad mark at the same moment both stay, as their titles differ.
    if (!kept.empty() && kept.back().title == ch.title &&
        std::abs(ch.start_time - kept.back().start_time) < kMarkTolerance)
      continue;
    kept.push_back(std::move(ch));
  }
  chapters = std::move(kept);
}

ChapterOutcome derive_chapters(std::span<const Cue> cues, std::span<const AdSpan> ads, const ChapterParams& params) {
  ChapterOutcome out = pause_boundaries(cues, params);
  // The later steps are skipped when there are no chapters, which preserves the reason given by
  // pause_boundaries.
  if (!out.chapters.empty()) out = exclude_ads(std::move(out.chapters), cues, ads, params);
  if (!out.chapters.empty()) out.chapters = split_long_chapters(std::move(out.chapters), cues, ads, params);
  // Marks come last because exclude_ads would move them off the very ads they point to. They are
  // added even when no chapter was found, so an outcome can hold both ad marks and a reason.
  if (params.mark_ads) add_ad_marks(out, ads);
  return out;
}

}  // namespace quillfen::chapters
