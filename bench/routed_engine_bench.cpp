// The routed engine (guards on, a one-model catalog routing to the fixture
// Whisper model) against the whisper-cli engine alone, on the same 30 s clip
// without silences or loops and with the language given (no vote).
//
//   routed_engine_bench [runs]
//
// Prints the median of each side and the ratio routed / whisper-cli.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "model_choice.h"
#include "models.h"
#include "platform/crypto.h"
#include "platform/os.h"
#include "platform/process.h"
#include "transcribe/engine.h"
#include "transcribe/routed.h"
#include "transcribe/shellout.h"
#include "timing.h"
#include "whisper_fixture.h"

namespace fs = std::filesystem;
using namespace quillfen;
using bench::median;
using bench::seconds_since;

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const fs::path dir = transcribe::make_temp_dir("routed-bench");
  const fs::path models = dir / "models";
  const auto fixture = bench::whisper_fixture(models, "ggml-fixture.bin");
  if (!fixture) return 1;
  const fs::path model = *fixture;
  // Both sides print the transcript; keep it off the report.
  bench::MutedStdout muted;

  model_registry::ModelEntry entry;
  entry.id = "ggml-fixture";
  entry.title = "Fixture";
  entry.runtime = "whisper.cpp";
  entry.format = "ggml";
  entry.license = "MIT";
  entry.languages = {"*"};
  entry.platforms = {"*"};
  entry.status = "available";
  entry.files = {{model.filename().string(), "bench/fixture", std::string(40, 'a'),
                  crypto::sha256_hex(os::read_file(model, 1u << 30)), fs::file_size(model)}};
  transcribe::RoutedEngine record;
  record.platform = models::host_platform();
  record.catalog.models = {entry};
  record.catalog.routing = {{"*", {"ggml-fixture"}}};
  record.language = "en";
  auto routed = transcribe::routed::make_engine(record);
  routed->check();
  auto plain = transcribe::make_transcriber("whisper-cli", model.string(), "en");
  plain->check();

  DecodedAudio audio;
  audio.samples.resize(30 * 16000);
  for (size_t i = 0; i < audio.samples.size(); ++i) {
    audio.samples[i] = 0.1f * static_cast<float>(std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000));
  }
  const auto input = transcribe::AudioInput::decoded(audio);

  std::vector<double> ours, reference;
  for (int i = 0; i < runs + 1; ++i) {
    // Each side goes first every other time, so a drift of the machine's
    // load weighs on both.
    double ta = 0, tb = 0;
    transcribe::Transcript a, b;
    auto time_routed = [&] {
      auto t0 = std::chrono::steady_clock::now();
      a = routed->transcribe(input, {});
      ta = seconds_since(t0);
    };
    auto time_plain = [&] {
      auto t0 = std::chrono::steady_clock::now();
      b = plain->transcribe(input, {});
      tb = seconds_since(t0);
    };
    if (i % 2 == 0) {
      time_routed();
      time_plain();
    } else {
      time_plain();
      time_routed();
    }
    if (i == 0 || a.cues.empty() || b.cues.empty()) continue;  // the first pair warms the caches
    ours.push_back(ta);
    reference.push_back(tb);
  }
  muted.restore();
  if (ours.empty()) {
    std::fprintf(stderr, "no run produced cues\n");
    return 1;
  }
  const double o = median(ours), r = median(reference);
  const auto stats = model_choice::load_guard_stats(models);
  std::printf("routed engine vs whisper-cli engine, 30 s clip, %d runs: routed %.3f s, whisper-cli %.3f s, ratio %.3f "
              "(guard jobs %llu, silence cuts %llu, repeats %llu)\n",
              runs, o, r, o / r, static_cast<unsigned long long>(stats.jobs),
              static_cast<unsigned long long>(stats.silence_cuts), static_cast<unsigned long long>(stats.repeats));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
