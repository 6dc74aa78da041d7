// Compares two 9,000-word transcripts with compare_report, and aligns the
// same word lists with the whole 32-bit table of counts kept for the
// backtrace (the plain form, coded here as the reference). Checks that both
// match the same pairs, and prints the times, their ratio and the bytes of
// each form's tables.
//
//   compare_bench [--rounds R] [--words N]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "model_control_compare.h"
#include "timing.h"

namespace {

namespace mc = quillfen::model_control;
using Clock = std::chrono::steady_clock;

// Word-level edit distance. Cell (i, j) holds the fewest changes, drops and insertions that turn
// the first i words of a into the first j words of b, and a walk back from the last cell recovers
// the matched pairs.
mc::Alignment whole_table(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // The table is one flat array in rows of m + 1 cells, so cell (i, j) is at i * w + j. For 2 and
  // 3 words, w is 4 and there are 12 cells.
  const std::size_t n = a.size(), m = b.size(), w = m + 1;
  std::vector<std::uint32_t> t((n + 1) * w);
  for (std::size_t j = 0; j <= m; ++j) t[j] = static_cast<std::uint32_t>(j);
  for (std::size_t i = 1; i <= n; ++i) {
    t[i * w] = static_cast<std::uint32_t>(i);
    for (std::size_t j = 1; j <= m; ++j)
      t[i * w + j] = std::min({t[(i - 1) * w + j] + 1, t[(i - 1) * w + j - 1] + (a[i - 1] == b[j - 1] ? 0u : 1u),
                               t[i * w + j - 1] + 1});
  }
  mc::Alignment out;
  out.distance = t[n * w + m];
  std::size_t i = n, j = m;
  // The order of the tests settles ties: match, change, drop from a, then drop from b. Other
  // orders can reach the same distance with different pairs, and main compares the alignments
  // themselves. For a = {x} and b = {x, x}, the last cell and its diagonal are both 1, so x pairs
  // with the second x, giving (0, 1).
  while (i > 0 && j > 0) {
    const std::uint32_t here = t[i * w + j], diagonal = t[(i - 1) * w + j - 1];
    if (a[i - 1] == b[j - 1] && here == diagonal) {
      out.pairs.emplace_back(i - 1, j - 1);
      --i, --j;
    } else if (here == diagonal + 1) {
      // A changed word uses up one word on each side but is not recorded as a pair.
      --i, --j;
    } else if (here == t[(i - 1) * w + j] + 1) {
      --i;
    } else {
      --j;
    }
  }
  // The walk ran from the end, so the pairs are turned round into ascending order.
  std::reverse(out.pairs.begin(), out.pairs.end());
  return out;
}

// A transcript of `words` words and a second hearing of it: about one word
// in twelve changed, dropped or doubled.
std::pair<std::vector<quillfen::Cue>, std::vector<quillfen::Cue>> transcripts(std::size_t words) {
  // The fixed seed gives the same transcripts in every run, so times can be compared between runs.
  std::mt19937 random(11);
  std::vector<std::string> vocabulary;
  for (int k = 0; k < 800; ++k) vocabulary.push_back(fmt::format("w{}", k));
  std::vector<quillfen::Cue> a, b;
  double t = 0;
  for (std::size_t k = 0; k < words; ++k, t += 0.4) {
    const std::string& word = vocabulary[random() % vocabulary.size()];
    a.push_back({t, t + 0.35, word, std::nullopt, std::nullopt});
    // Three of 36 outcomes alter the word, which makes the one in twelve: 0 changes it, 1 drops it
    // and 2 doubles it. For 9,000 words that is about 750. The other outcomes only shift the times
    // a little.
    switch (random() % 36) {
      case 0:
        b.push_back({t + 0.05, t + 0.35, vocabulary[random() % vocabulary.size()], std::nullopt, std::nullopt});
        break;
      case 1:
        break;
      case 2:
        // The two copies share the original word's span, split at t + 0.2, so they do not overlap.
        b.push_back({t, t + 0.2, word, std::nullopt, std::nullopt});
        b.push_back({t + 0.2, t + 0.35, word, std::nullopt, std::nullopt});
        break;
      default:
        b.push_back({t + 0.02, t + 0.36, word, std::nullopt, std::nullopt});
    }
  }
  return {a, b};
}

std::vector<std::string> texts(const std::vector<mc::TimedWord>& words) {
  std::vector<std::string> out;
  for (const auto& w : words) out.push_back(w.text);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  std::size_t words = 9000;
  // Arguments are read as flag and value pairs, and a last flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--words") == 0) words = static_cast<std::size_t>(std::max(1, std::atoi(argv[i + 1])));
  }
  const auto [a, b] = transcripts(words);
  const auto a_texts = texts(mc::timed_words(a)), b_texts = texts(mc::timed_words(b));

  const mc::Alignment ours = mc::word_alignment(a_texts, b_texts);
  const mc::Alignment reference = whole_table(a_texts, b_texts);
  // Settled once before any timing, with full equality; the rounds below compare only the number
  // of pairs.
  if (!(ours == reference)) {
    std::fprintf(stderr, "the alignments differ: %zu and %zu pairs\n", ours.pairs.size(), reference.pairs.size());
    return 1;
  }
  std::vector<double> our_times, reference_times, report_times;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    const auto mine = mc::word_alignment(a_texts, b_texts);
    our_times.push_back(quillfen::bench::seconds_since(start));
    start = Clock::now();
    const auto plain = whole_table(a_texts, b_texts);
    reference_times.push_back(quillfen::bench::seconds_since(start));
    start = Clock::now();
    // Takes the cues rather than the prepared word lists, so its time is reported apart from the
    // two alignments.
    const auto report = mc::compare_report(a, b, std::nullopt);
    report_times.push_back(quillfen::bench::seconds_since(start));
    if (mine.pairs.size() != plain.pairs.size() || report["agreement"]["matchedWords"] != mine.pairs.size()) return 1;
  }
  const double n = static_cast<double>(a_texts.size()), m = static_cast<double>(b_texts.size());
  // Computed from the sizes, not measured: two rows of 4-byte counts plus two bits per cell. With
  // 9,000 words on each side that is 72,008 + 20,250,000 bytes, about 20.3 MB, against about 324.1
  // MB for the whole table, roughly 1/16.
  const double our_bytes = 2 * (m + 1) * 4 + std::ceil(n * m / 4);
  const double reference_bytes = (n + 1) * (m + 1) * 4;
  const double ours_s = quillfen::bench::median(our_times), reference_s = quillfen::bench::median(reference_times);
  std::printf("%zu and %zu words, %zu matched pairs, distance %u: the same pairs in both forms\n", a_texts.size(),
              b_texts.size(), ours.pairs.size(), ours.distance);
  std::printf("alignment: ours %.3f s, whole 32-bit table %.3f s, ratio %.2f\n", ours_s, reference_s,
              ours_s / reference_s);
  std::printf("compare_report: %.3f s\n", quillfen::bench::median(report_times));
  std::printf("tables: ours %.1f MB, whole table %.1f MB, ratio 1/%.1f\n", our_bytes / 1e6, reference_bytes / 1e6,
              reference_bytes / our_bytes);
  return 0;
}
