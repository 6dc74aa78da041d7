// The whisper-cli engine on a 30 s clip (language given, so no vote) against
// the same program run by hand with the same arguments on the same WAV.
//
//   whisper_engine_bench [runs]
//
// Prints the median of each side and the ratio ours / reference.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "compute.h"
#include "platform/process.h"
#include "transcribe/engine.h"
#include "transcribe/shellout.h"
#include "timing.h"
#include "whisper_fixture.h"

namespace fs = std::filesystem;
using namespace quillfen;
using bench::median;
using bench::seconds_since;

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const fs::path dir = transcribe::make_temp_dir("whisper-bench");
  const fs::path models = dir / "models";
  const auto fixture = bench::whisper_fixture(models, "ggml-base.bin");
  if (!fixture) return 1;
  const fs::path model = *fixture;
  const std::string program = std::string(QUILLFEN_TEST_PROGRAMS) + "/whisper-cli";
  // Both sides print the transcript; keep it off the report.
  bench::MutedStdout muted;

  DecodedAudio audio;
  audio.samples.resize(30 * 16000);
  for (size_t i = 0; i < audio.samples.size(); ++i) {
    audio.samples[i] = 0.1f * static_cast<float>(std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000));
  }
  const fs::path wav = dir / "audio.wav";
  transcribe::write_wav(wav, audio);

  auto engine = transcribe::make_transcriber("whisper-cli", model.string(), "en");
  engine->check();
  const auto record = transcribe::shellout::whisper_cli_settings(model.string());
  auto with_language = record;
  with_language.language = "en";
  const auto args = transcribe::shellout::whisper_cli_args(with_language, wav, dir / "out");

  std::vector<double> ours, reference;
  for (int i = 0; i < runs + 1; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto transcript = engine->transcribe(transcribe::AudioInput::decoded(audio), {});
    double a = seconds_since(t0);

    process::Options o;
    o.program = program;
    o.args = args;
    o.inherit_output = true;
    auto t1 = std::chrono::steady_clock::now();
    auto child = process::spawn(o);
    child.wait();
    double b = seconds_since(t1);
    if (i == 0 || transcript.cues.empty()) continue;  // the first pair warms the caches
    ours.push_back(a);
    reference.push_back(b);
  }
  muted.restore();
  const double o = median(ours), r = median(reference);
  std::printf("whisper-cli engine, 30 s clip, %d runs: ours %.3f s, by hand %.3f s, ratio %.3f\n", runs, o, r, o / r);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
