/*
 * Runs the speakers step of a job: prepare the models, diarize the audio, name the speakers,
 * record the stage. The state's samples are lent to the diarization and put back before its error
 * is looked at, and the cues are replaced only once naming has succeeded. A failure in between
 * therefore leaves the transcript as it was. The helpers choose threads, deadline and window shift
 * from the audio length and the processor count.
 */
#include "speakers/step.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "platform/error.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "speakers/assign.h"
#include "worker_diarization.h"

namespace quillfen::speakers::stage {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWorkerTarget = "quillfen::worker";

// Runs f on the pool (inline without one) and waits; a task the pool drops
// surfaces as the future's error.
template <class F>
auto run_blocking(runtime::BlockingPool* pool, F&& f) -> decltype(f()) {
  // The caller blocks in get(), which also rethrows what f threw, so lambdas passed here may
  // capture the caller's locals by reference.
  if (pool == nullptr) return f();
  return pool->submit(std::forward<F>(f)).get();
}

std::string chain_text(const std::exception& e) { return e.what(); }

}  // namespace

std::uint32_t diarization_threads(unsigned processors) {
  if (processors == 0) return 2;
  // One processor halves to 0 and is raised to 1; 6 give 3; 16 give 8 and are capped at 4.
  return std::clamp<std::uint32_t>(processors / 2, 1, 4);
}

std::chrono::nanoseconds diarization_budget(double seconds) {
  // NaN becomes 0 first, because clamp would let it through and it has no integer duration. Then
  // 45 seconds get a budget of 600, 1800 keep 1800 and 7200 get 3600.
  double clamped = std::clamp(std::isnan(seconds) ? 0.0 : seconds, 600.0, 3600.0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(clamped));
}

double audio_seconds(const AudioSamples& audio) {
  return audio.sample_rate == 0 ? 0.0 : static_cast<double>(audio.samples.size()) / audio.sample_rate;
}

diarize::DiarizeOptions job_options(double seconds, unsigned processors, diarize::Clock::time_point now) {
  diarize::DiarizeOptions o;
  o.threads = diarization_threads(processors);
  o.deadline = now + diarization_budget(seconds);
  // audio_seconds is 0 without a rate, so a rate of 0 keeps the preset's shift.
  if (seconds > 3600.0) o.shift = 0.2f;
  return o;
}

// Exceptions are stored instead of thrown, because unwinding would destroy the audio that the
// caller needs back. The run only sees the samples by const reference, so they can be moved out
// afterwards in either case.
Diarized diarize_blocking(AudioSamples audio, const DiarizationPreset& preset, const fs::path& models,
                          const DiarizeRun& run) {
  Diarized out;
  auto options = job_options(audio_seconds(audio), std::thread::hardware_concurrency(), diarize::Clock::now());
  try {
    out.result = run(audio, preset, models, options);
  } catch (...) {
    out.error = std::current_exception();
  }
  out.audio = std::move(audio);
  return out;
}

Diarized diarize_blocking(AudioSamples audio, const DiarizationPreset& preset, const fs::path& models) {
  return diarize_blocking(std::move(audio), preset, models,
                          [](const AudioSamples& a, const DiarizationPreset& p, const fs::path& m,
                             const diarize::DiarizeOptions& o) { return diarize::diarize(a, p, m, o); });
}

diarize::ModelPaths prepare_models_blocking(const fs::path& models, const DiarizationPreset& preset) {
  return diarize::prepare_models(preset, models, [](std::uint64_t, std::uint64_t) {});
}

SpeakerLabels name_speakers_unrecognised(std::vector<Cue> cues, const DiarizationResult& diarization) {
  auto assigned = assign::assign_speakers(std::move(cues), diarization.turns);
  std::uint32_t n = 0;
  // The count is the highest index plus one, so indexes without a turn still get a name: turns of
  // speakers 0 and 2 give "Speaker 1" to "Speaker 3".
  for (const auto& t : diarization.turns) n = std::max(n, t.speaker + 1);
  SpeakerLabels out;
  for (std::uint32_t k = 0; k < n; ++k) out.names.push_back(fmt::format("Speaker {}", k + 1));
  std::size_t labelled = std::min(assigned.cues.size(), assigned.speakers.size());
  for (std::size_t i = 0; i < labelled; ++i) {
    const auto& k = assigned.speakers[i];
    if (k && *k < n) {
      assigned.cues[i].speaker = out.names[*k];
    } else {
      assigned.cues[i].speaker.reset();
    }
  }
  out.cues = std::move(assigned.cues);
  return out;
}

std::string speakers_summary(const std::vector<std::string>& names) {
  // One name gives "1 speaker: Ann"; none gives "0 speakers: " with nothing after the colon.
  return fmt::format("{} speaker{}: {}", names.size(), names.size() == 1 ? "" : "s", fmt::join(names, ", "));
}

// Every path that returns goes through finish, so the stage is recorded even when the work was
// skipped or failed, with zero usage in those cases.
void run_speakers_step(StepState& state, const StepServices& services) {
  const std::string& model = state.diarization.model;
  bool asked = worker::diarization_wanted(model);
  // Both limits are included: 30 seconds and 21600 seconds (6 hours) are still diarized. Audio
  // that is too short is skipped without a log line, unlike audio that is too long.
  bool wanted = asked && state.audio_duration >= kMinDiarizeSeconds && state.audio_duration <= kMaxDiarizeSeconds;
  if (asked && state.audio_duration > kMaxDiarizeSeconds) {
    log::info(kWorkerTarget, "too long to diarize; cues stay unlabelled",
              {{"episode", state.episode_id}, {"seconds", state.audio_duration}});
  }
  // Cleared ahead of the early returns, so a skipped step leaves no summary or usage from before.
  state.speakers_summary.reset();
  state.usage = processing::Usage{};

  auto finish = [&] { services.record_stage(state.job_id, state.diarization, state.usage); };
  if (!wanted) return finish();

  if (!state.samples) {
    try {
      state.samples = services.decode(state.audio_file);
    } catch (const std::exception&) {
      // Segment detection decodes again and reports a real decoding fault.
      return finish();
    }
  }

  // Naming consumes this copy, so state.cues still holds the unlabelled cues if anything below
  // throws.
  std::vector<Cue> copy = state.cues;
  auto started = std::chrono::steady_clock::now();
  try {
    const auto* preset = worker::diarization_preset(model);
    // Thrown inside the try, so an unknown model ends as a warning and unlabelled cues, not as a
    // failed job.
    if (preset == nullptr) throw Error(fmt::format("unknown diarization model {}", worker::trimmed_model(model)));

    fs::path models = services.models_dir();
    services.set_phase("preparing speaker models");
    run_blocking(services.pool, [&] { return services.prepare(models, *preset); });

    services.set_phase("identifying speakers");
    AudioSamples audio = std::move(*state.samples);
    // Moving out of the optional leaves it engaged with emptied audio; the reset makes it read as
    // absent until the samples return.
    state.samples.reset();
    Diarized diarized = run_blocking(services.pool, [&services, audio = std::move(audio), preset, &models]() mutable {
      return services.diarize(std::move(audio), *preset, models);
    });
    // Must precede the rethrow, or a failed diarization would lose the decoded samples for
    // whatever runs later in the job.
    state.samples = std::move(diarized.audio);
    if (diarized.error) std::rethrow_exception(diarized.error);

    double seconds = audio_seconds(*state.samples);
    auto named = services.name(StepNamingInput{state, std::move(copy), *diarized.result, seconds, *preset});

    std::string summary = speakers_summary(named.names);
    log::info(kWorkerTarget, summary, {{"episode", state.episode_id}});
    state.speakers_summary = std::move(summary);
    state.cues = std::move(named.cues);
    state.usage = named.usage;
    // Set after the naming's usage is copied, which would otherwise overwrite it. The seconds are
    // those of the decoded samples, not the transcript's duration.
    state.usage.audio_seconds = seconds;
    // Measured from before the model preparation, so fetching models and naming count, but
    // decoding does not.
    state.usage.latency_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  } catch (const std::exception& e) {
    log::warn(kWorkerTarget, fmt::format("speaker diarization failed; cues stay unlabelled: {}", chain_text(e)),
              {{"episode", state.episode_id}});
    state.speakers_summary.reset();
    state.usage = processing::Usage{};
  }
  // Stands outside the try on purpose: an error from record_stage has to reach the caller instead
  // of becoming a warning.
  finish();
}

}  // namespace quillfen::speakers::stage
