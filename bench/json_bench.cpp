// Reading a large cues document: our reader straight into Cue records, beside
// nlohmann::json::parse of the same text into a value.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "transcript.h"

namespace {

// Three hours of cues with speakers and word timings (unrounded times, as
// engines produce them), written by our own writer. Word timings come about
// 25 a second, denser than speech, so that the document reaches about 20 MB.
const std::string& cues_document() {
  static const std::string text = [] {
    static const char* const kWords[] = {"the",   "podcast", "episode", "today", "we",       "talk",
                                         "about", "things",  "and",     "stuff", "sponsor",  "really",
                                         "cool",  "you",     "know",    "right", "interview", "guest"};
    std::uint32_t rng = 12345;
    auto next = [&] {
      rng = rng * 1664525u + 1013904223u;
      return rng >> 8;
    };
    std::vector<quillfen::Cue> cues;
    double t = 0;
    while (t < 3 * 3600.0) {
      quillfen::Cue cue;
      cue.start = t;
      cue.speaker = "SPEAKER_0" + std::to_string(next() % 3);
      std::vector<quillfen::Word> words;
      const int n = 8 + static_cast<int>(next() % 10);
      for (int i = 0; i < n; ++i) {
        quillfen::Word w;
        w.start = t;
        t += 0.023 + (next() % 1000) / 50000.0;
        w.end = t;
        w.text = kWords[next() % (sizeof kWords / sizeof *kWords)];
        if (!cue.text.empty()) cue.text += ' ';
        cue.text += w.text;
        words.push_back(std::move(w));
        t += (next() % 100) / 10000.0;
      }
      cue.end = t;
      cue.words = std::move(words);
      cues.push_back(std::move(cue));
      t += 0.05;
    }
    return quillfen::json::write(cues);
  }();
  return text;
}

void BM_QuillfenReadCues(benchmark::State& state) {
  const std::string& text = cues_document();
  for (auto _ : state) {
    auto cues = quillfen::json::read<std::vector<quillfen::Cue>>(text);
    benchmark::DoNotOptimize(cues.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_QuillfenReadCues)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = cues_document();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(&v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
