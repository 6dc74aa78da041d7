// Reading a large cues document: our reader straight into Cue records, beside
// three references on the same text: RapidJSON with full-precision doubles
// (its DOM, then the same Cue records), simdjson on demand building the same
// Cue records, and nlohmann::json::parse into a value (no records). Both
// record-building references are checked to give our records, to the bit,
// before anything is timed. Ends with ours / reference / ratio per reference.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <simdjson.h>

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

// --- RapidJSON: full precision, so that its doubles are the correctly
// rounded ones ours and simdjson give.

std::string_view rj_view(const rapidjson::Value& v) { return {v.GetString(), v.GetStringLength()}; }

std::vector<quillfen::Cue> rapidjson_cues(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
  if (doc.HasParseError() || !doc.IsArray()) throw std::runtime_error("RapidJSON could not read the cues");
  std::vector<quillfen::Cue> cues;
  cues.reserve(doc.Size());
  for (const auto& v : doc.GetArray()) {
    quillfen::Cue cue;
    for (const auto& m : v.GetObject()) {
      const std::string_view key = rj_view(m.name);
      if (key == "start") {
        cue.start = m.value.GetDouble();
      } else if (key == "end") {
        cue.end = m.value.GetDouble();
      } else if (key == "text") {
        cue.text = rj_view(m.value);
      } else if (key == "speaker") {
        cue.speaker = std::string(rj_view(m.value));
      } else if (key == "words") {
        std::vector<quillfen::Word> words;
        words.reserve(m.value.Size());
        for (const auto& wv : m.value.GetArray()) {
          quillfen::Word w;
          for (const auto& wm : wv.GetObject()) {
            const std::string_view wkey = rj_view(wm.name);
            if (wkey == "start") {
              w.start = wm.value.GetDouble();
            } else if (wkey == "end") {
              w.end = wm.value.GetDouble();
            } else if (wkey == "text") {
              w.text = rj_view(wm.value);
            }
          }
          words.push_back(std::move(w));
        }
        cue.words = std::move(words);
      }
    }
    cues.push_back(std::move(cue));
  }
  return cues;
}

void BM_RapidJsonFullPrecisionCues(benchmark::State& state) {
  const std::string& text = cues_document();
  for (auto _ : state) {
    auto cues = rapidjson_cues(text);
    benchmark::DoNotOptimize(cues.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RapidJsonFullPrecisionCues)->Unit(benchmark::kMillisecond);

// --- simdjson on demand. It reads past the end of its input, so the text is
// copied once into its padded buffer outside the timing, as a program that
// loads a file straight into one would have it.

const simdjson::padded_string& padded_document() {
  static const simdjson::padded_string padded(cues_document());
  return padded;
}

std::vector<quillfen::Cue> simdjson_cues(simdjson::ondemand::parser& parser, const simdjson::padded_string& text) {
  simdjson::ondemand::document doc = parser.iterate(text);
  std::vector<quillfen::Cue> cues;
  for (simdjson::ondemand::object object : doc.get_array()) {
    quillfen::Cue cue;
    for (auto field : object) {
      const std::string_view key = field.unescaped_key();
      if (key == "start") {
        cue.start = field.value().get_double();
      } else if (key == "end") {
        cue.end = field.value().get_double();
      } else if (key == "text") {
        cue.text = std::string_view(field.value().get_string());
      } else if (key == "speaker") {
        cue.speaker = std::string(std::string_view(field.value().get_string()));
      } else if (key == "words") {
        std::vector<quillfen::Word> words;
        for (simdjson::ondemand::object wo : field.value().get_array()) {
          quillfen::Word w;
          for (auto wf : wo) {
            const std::string_view wkey = wf.unescaped_key();
            if (wkey == "start") {
              w.start = wf.value().get_double();
            } else if (wkey == "end") {
              w.end = wf.value().get_double();
            } else if (wkey == "text") {
              w.text = std::string_view(wf.value().get_string());
            }
          }
          words.push_back(std::move(w));
        }
        cue.words = std::move(words);
      }
    }
    cues.push_back(std::move(cue));
  }
  return cues;
}

void BM_SimdjsonOnDemandCues(benchmark::State& state) {
  const simdjson::padded_string& text = padded_document();
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    auto cues = simdjson_cues(parser, text);
    benchmark::DoNotOptimize(cues.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_SimdjsonOnDemandCues)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's time per read for the closing lines.
class Collecting : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::pair<double, double>> ms;  // real, CPU
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        ms[r.benchmark_name()] = {r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

bool same_records() {
  const auto ours = quillfen::json::read<std::vector<quillfen::Cue>>(cues_document());
  simdjson::ondemand::parser parser;
  bool ok = true;
  if (rapidjson_cues(cues_document()) != ours) {
    std::fprintf(stderr, "RapidJSON's cue records differ from ours\n");
    ok = false;
  }
  if (simdjson_cues(parser, padded_document()) != ours) {
    std::fprintf(stderr, "simdjson's cue records differ from ours\n");
    ok = false;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!same_records()) return 1;
  Collecting reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto ours = reporter.ms.find("BM_QuillfenReadCues");
  if (ours == reporter.ms.end()) return 0;
  // On a busy machine the wall time holds waits for a core; the CPU time
  // is shown beside it.
  std::printf("\ncues read into records, ms per read: ours / reference / ratio, by wall time and by CPU time\n");
  for (const auto& [name, label] : {std::pair{"BM_RapidJsonFullPrecisionCues", "RapidJSON, full precision, records"},
                                    std::pair{"BM_SimdjsonOnDemandCues", "simdjson on demand, records"},
                                    std::pair{"BM_NlohmannParse", "nlohmann parse, value only"}}) {
    const auto ref = reporter.ms.find(name);
    if (ref == reporter.ms.end()) continue;
    const auto [our_real, our_cpu] = ours->second;
    const auto [ref_real, ref_cpu] = ref->second;
    std::printf("  %-36s wall %8.2f / %8.2f / %5.2f   CPU %8.2f / %8.2f / %5.2f\n", label, our_real, ref_real,
                our_real / ref_real, our_cpu, ref_cpu, our_cpu / ref_cpu);
  }
  return 0;
}
