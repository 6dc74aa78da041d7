/*
 * Times one speech engine on a local file and reports the run twice, as a JSON document and as a
 * summary line. The file is decoded first whatever the engine, and the engine is built and checked
 * before the clock starts, so the wall time leaves out decoding to samples here and set-up.
 */
#include "bench_stt.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio.h"
#include "platform/error.h"
#include "platform/json.h"
#include "transcribe/engine.h"

namespace quillfen::main {

std::string bench_stt(const cli::BenchStt& args) {
  const DecodedAudio audio = audio::decode_to_samples(args.file);
  const double audio_seconds = duration_seconds(audio);
  auto engine = transcribe::make_transcriber(args.engine, args.model, args.language);
  engine->check();

  const auto started = std::chrono::steady_clock::now();
  // An engine that wants a file gets the original path; the decoded samples then serve only for
  // the length in the summary line.
  const transcribe::AudioInput input =
      engine->wants_file() ? transcribe::AudioInput::file(args.file) : transcribe::AudioInput::decoded(audio);
  transcribe::Transcript transcript = engine->transcribe(input, [](double) {});
  const std::string name = engine->name();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  nlohmann::json doc = nlohmann::json::object();
  // JSON has no NaN or infinity, so such a value is written as null.
  auto finite = [](double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); };
  doc["audioSeconds"] = finite(transcript.audio_duration);
  nlohmann::json& cues = doc["cues"] = nlohmann::json::array();
  for (const auto& cue : transcript.cues) cues.push_back(cue_to_json(cue));
  doc["engine"] = name;
  doc["languageHint"] = args.language ? nlohmann::json(*args.language) : nlohmann::json(nullptr);
  doc["wallSeconds"] = finite(wall);
  std::string text = json::dump(doc, true);
  while (!text.empty() && text.back() == '\n') text.pop_back();

  std::ofstream out(args.output, std::ios::binary | std::ios::trunc);
  // The bare file-system error, without context.
  if (!out) throw Error(fmt::format("{} (os error {})", std::strerror(errno), errno));
  out << text;
  out.close();
  // The stream buffers its output, so a failed write may show up only once close() has flushed it.
  if (!out) throw Error(fmt::format("{} (os error {})", std::strerror(errno), errno));
  return fmt::format("{}: {:.1f}s audio in {:.1f}s -> {}\n", name, audio_seconds, wall, args.output.string());
}

}  // namespace quillfen::main
