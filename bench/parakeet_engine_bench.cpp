// The Parakeet run over 10 minutes of audio with the test model against the
// speech library's C API driven by hand on the same 30 s chunks: create the
// recognizer, then per chunk a stream, the samples, decode, the result JSON
// read and freed.
//
//   parakeet_engine_bench [runs]
//
// Prints the median of each side and the ratio ours / reference.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "platform/sherpa.h"
#include "transcribe/engine.h"
#include "transcribe/parakeet.h"
#include "transcribe/shellout.h"
#include "timing.h"

namespace fs = std::filesystem;
using namespace quillfen;
using bench::median;
using bench::seconds_since;

namespace {

// The same configuration the engine fills.
size_t decode_by_hand(const sherpa::Api& api, const fs::path& folder, const DecodedAudio& audio) {
  // The config below keeps only raw pointers into these four strings, so they are named locals
  // that live past create_recognizer; a c_str() taken from a temporary path string would dangle by
  // then.
  const std::string enc = (folder / "encoder.int8.onnx").string(), dec = (folder / "decoder.int8.onnx").string(),
                    join = (folder / "joiner.int8.onnx").string(), tokens = (folder / "tokens.txt").string();
  sherpa::OfflineRecognizerConfig c{};
  c.feat_config = {16000, 80};
  c.model_config.transducer = {enc.c_str(), dec.c_str(), join.c_str()};
  c.model_config.tokens = tokens.c_str();
  // hardware_concurrency may return 0 when the count is unknown, and then 4 threads are used;
  // otherwise the count is capped at 8, so 2 cores give 2 and 16 give 8.
  const unsigned n = std::thread::hardware_concurrency();
  c.model_config.num_threads = n == 0 ? 4 : static_cast<std::int32_t>(std::min(n, 8u));
  c.model_config.provider = "cpu";
  c.model_config.model_type = "nemo_transducer";
  c.decoding_method = "greedy_search";
  const auto* r = api.create_recognizer(&c);
  if (r == nullptr) {
    std::fprintf(stderr, "the library refused the model\n");
    std::exit(1);
  }
  size_t tokens_seen = 0;
  const std::span<const float> all(audio.samples);
  // The step is a whole chunk and the length is the smaller of a chunk and what remains, so a
  // shorter tail is still decoded and subspan never runs past the end. With 30 s chunks, 600 s of
  // audio takes 20 passes.
  for (size_t at = 0; at < all.size(); at += transcribe::parakeet::kChunkSamples) {
    const auto chunk = all.subspan(at, std::min(transcribe::parakeet::kChunkSamples, all.size() - at));
    const auto* s = api.create_offline_stream(r);
    api.offline_accept_waveform(s, 16000, chunk.data(), static_cast<std::int32_t>(chunk.size()));
    api.decode_offline_stream(r, s);
    const char* json = api.offline_result_json(s);
    // The parsed value owns its data, so the library's string can be freed right after. The sum
    // lets main tell a real decode from an empty one.
    tokens_seen += nlohmann::json::parse(json).at("tokens").size();
    api.destroy_offline_result_json(json);
    api.destroy_offline_stream(s);
  }
  api.destroy_recognizer(r);
  return tokens_seen;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi yields 0 for text that is not a number, and max raises that and negative values to 1, so
  // the medians have at least one figure.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const fs::path dir = transcribe::make_temp_dir("parakeet-bench");
  {
    process::Options o;
    o.program = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    o.args = {std::string(QUILLFEN_SOURCE_DIR) + "/tests/support/make_parakeet_fixture.py", dir.string()};
    if (!process::run(o).success()) {
      std::fprintf(stderr, "could not make the model fixture (python3-onnx, python3-numpy)\n");
      return 1;
    }
  }
  const sherpa::Api* api = nullptr;
  try {
    api = &sherpa::api();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }

  // 10 minutes of 2 s of tone and 1 s of silence.
  DecodedAudio audio;
  audio.samples.resize(600 * 16000);
  for (size_t i = 0; i < audio.samples.size(); ++i) {
    // Integer division gives the whole second: 0 and 1 sound, 2 is silent, 3 and 4 sound, 5 is
    // silent.
    const bool tone = (i / 16000) % 3 != 2;
    audio.samples[i] = tone ? 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000)) : 0;
  }
  const auto maker = [](const fs::path& folder) { return transcribe::parakeet::open_recognizer(folder); };

  std::vector<double> ours, reference;
  // One round more than asked, since the first is discarded: 7 runs make 8 pairs. The two sides
  // alternate, so a slow drift in machine load touches both.
  for (int i = 0; i < runs + 1; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto transcript = transcribe::parakeet::run_parakeet(dir, transcribe::AudioInput::decoded(audio), {}, maker);
    const double a = seconds_since(t0);
    auto t1 = std::chrono::steady_clock::now();
    // This time includes creating and destroying the recognizer, not just decoding.
    const size_t tokens = decode_by_hand(*api, dir, audio);
    const double b = seconds_since(t1);
    if (transcript.cues.empty() || tokens == 0) {
      std::fprintf(stderr, "the model decoded nothing\n");
      return 1;
    }
    if (i == 0) continue;  // the first pair warms the caches
    ours.push_back(a);
    reference.push_back(b);
  }
  const double o = median(ours), r = median(reference);
  // A ratio above 1 means the engine took longer than the bare calls.
  std::printf("parakeet engine, 10 min, %d runs: ours %.3f s, C API by hand %.3f s, ratio %.3f\n", runs, o, r,
              o / r);
  // With an error code remove_all reports a failed cleanup without throwing, so the figures
  // already printed still end in status 0.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
