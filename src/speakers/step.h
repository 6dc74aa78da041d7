// The job's speaker work: the blocking diarization of one episode with its
// thread count, time budget and window shift, and the speakers step that
// runs it after transcription and turns every failure into unlabelled cues.
#pragma once
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "processing.h"
#include "speakers/diarize.h"
#include "transcript.h"

namespace quillfen::runtime {
class BlockingPool;
}

namespace quillfen::speakers::stage {

using diarize::AudioSamples;
using diarize::DiarizationPreset;
using diarize::DiarizationResult;

// floor(processors / 2) clamped to 1..4; 2 when the count is unknown (0).
std::uint32_t diarization_threads(unsigned processors);
// The audio's seconds clamped to 600..3600.
std::chrono::nanoseconds diarization_budget(double seconds);
// Samples over rate; 0 when the rate is 0.
double audio_seconds(const AudioSamples& audio);
// What the job's run uses for audio of `seconds` (audio_seconds): the thread
// rule, a deadline of `now` plus the budget, and a 0.2 window shift above an
// hour; the preset's thresholds.
diarize::DiarizeOptions job_options(double seconds, unsigned processors, diarize::Clock::time_point now);

// The audio comes back whatever happened; exactly one of the other two is set.
struct Diarized {
  AudioSamples audio;
  std::optional<DiarizationResult> result;
  std::exception_ptr error;
};

using DiarizeRun = std::function<DiarizationResult(const AudioSamples&, const DiarizationPreset&,
                                                   const std::filesystem::path&, const diarize::DiarizeOptions&)>;

// Blocking. The samples move in and back out, never copied.
Diarized diarize_blocking(AudioSamples audio, const DiarizationPreset& preset, const std::filesystem::path& models);
Diarized diarize_blocking(AudioSamples audio, const DiarizationPreset& preset, const std::filesystem::path& models,
                          const DiarizeRun& run);

// prepare_models with a progress observer that ignores its calls.
diarize::ModelPaths prepare_models_blocking(const std::filesystem::path& models, const DiarizationPreset& preset);

// What the naming of the speakers gives back.
struct SpeakerLabels {
  std::vector<Cue> cues;           // labelled
  std::vector<std::string> names;  // one per named speaker, in speaker order
  processing::Usage usage;
};

// The naming that recognises nobody: cues assigned to the diarization's
// speakers and labelled "Speaker N" (index plus one); no library, no model.
SpeakerLabels name_speakers_unrecognised(std::vector<Cue> cues, const DiarizationResult& diarization);

// ===========================================================================
// The speakers step of a job

// The part of the job's pipeline state the step reads and leaves.
struct StepState {
  std::int64_t job_id = 0;
  std::string episode_id;
  std::string episode_description;
  processing::Stage diarization;  // the run settings' diarization stage
  double audio_duration = 0;      // the transcript's
  std::vector<Cue> cues;
  std::optional<AudioSamples> samples;  // handed back by the transcription
  std::filesystem::path audio_file;
  // Left by the step:
  std::optional<std::string> speakers_summary;
  processing::Usage usage;
};

struct StepNamingInput {
  const StepState& state;
  std::vector<Cue> cues;  // the step's copy
  const DiarizationResult& diarization;
  double audio_seconds = 0;
  const DiarizationPreset& preset;
};

// What the step calls; the worker fills these from its application state.
struct StepServices {
  runtime::BlockingPool* pool = nullptr;  // prepare and diarize run here
  std::function<AudioSamples(const std::filesystem::path&)> decode;
  std::function<std::filesystem::path()> models_dir;
  std::function<void(std::string_view)> set_phase;
  std::function<diarize::ModelPaths(const std::filesystem::path&, const DiarizationPreset&)> prepare =
      prepare_models_blocking;
  std::function<Diarized(AudioSamples, const DiarizationPreset&, const std::filesystem::path&)> diarize =
      [](AudioSamples a, const DiarizationPreset& p, const std::filesystem::path& m) {
        return diarize_blocking(std::move(a), p, m);
      };
  std::function<SpeakerLabels(const StepNamingInput&)> name = [](const StepNamingInput& in) {
    return name_speakers_unrecognised(in.cues, in.diarization);
  };
  // Records the "diarization" stage row under the spool lock; its error
  // ends the job.
  std::function<void(std::int64_t job_id, const processing::Stage&, const processing::Usage&)> record_stage;
};

inline constexpr double kMinDiarizeSeconds = 30;
inline constexpr double kMaxDiarizeSeconds = 21600;

// "{} speaker{}: {}".
std::string speakers_summary(const std::vector<std::string>& names);

// Never throws but for record_stage's error.
void run_speakers_step(StepState& state, const StepServices& services);

}  // namespace quillfen::speakers::stage
