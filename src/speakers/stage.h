// The speaker-naming stage of a job: after diarization, every speaker gets a
// name or a placeholder from the voiceprint library, the show's feed, the
// publisher's transcript, what is said in the cues and, when the owner
// allows it, the owner's language model; the run is stored in the speaker
// library, and strong evidence teaches it.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "device.h"
#include "processing.h"
#include "processing/requests.h"
#include "speakers/feed.h"
#include "speakers/library.h"
#include "speakers/naming.h"
#include "speakers/turns.h"
#include "transcript.h"

namespace quillfen::speakers::stage {

// What the stage reads of a diarization run: turns sorted by start, and per
// speaker index an optional unit-length voiceprint and its consistency. The
// number of speakers is the length of `voiceprints`.
struct Diarization {
  std::vector<SpeakerTurn> turns;
  std::vector<std::optional<std::vector<float>>> voiceprints;
  std::vector<float> consistency;
};

// The preset that produced the run: its id names the voiceprint model.
struct PresetRef {
  std::string id;
  float identify = 0.62f;
  float unsure = 0.48f;
};

struct StageInput {
  std::vector<Cue> cues;
  device::Episode episode;
  Diarization diarization;
  PresetRef preset;
  processing::Processing processing;
  std::filesystem::path data_dir;
};

// Test seams and the job's context. The sleeper waits between model
// attempts: the job's, so that a cancel ends them.
struct StageOptions {
  explicit StageOptions(processing::Sleeper sleep) : sleep(std::move(sleep)) {}
  feed::EvidenceOptions feed{};
  processing::Sleeper sleep;
};

struct NamingOutcome {
  std::vector<Cue> cues;
  std::vector<naming::SpeakerName> speakers;
  processing::Usage usage;  // all zero unless a model reply was read
};

// The 13 steps. Fails only when the speaker library cannot be read or
// written (nothing of its work is returned then).
NamingOutcome name_speakers(StageInput input, const StageOptions& options);

struct ModelNames {
  std::map<std::size_t, std::string> names;
  processing::Usage usage;
};

// Asks the classification stage's provider to name the major speakers.
// Nothing, silently, for the provider "local" or when no speaker talks
// enough; nothing, with the info line "speaker naming by the owner's model
// skipped: {}", when the request or its reply fails. The stored key goes
// only to the origin it was stored for; no redirect is followed.
std::optional<ModelNames> model_naming(const naming::NamingInput& input, const processing::Processing& settings,
                                       const std::filesystem::path& data_dir, const processing::Sleeper& sleep);

// speakers: {"<index>": "<name>"} of the reply, keys in ascending order,
// each a decimal index below n (optional "+"), each name trimmed to 1-120
// bytes; anything else is skipped. Never fails.
std::map<std::size_t, std::string> parse_model_reply(const nlohmann::json& content, std::size_t n);

// One library row per speaker, in index order, with the learning decision.
std::vector<library::LearnSpeaker> learn_rows(const std::vector<naming::SpeakerName>& names,
                                              const std::vector<std::optional<library::VoiceprintMatch>>& matches,
                                              const library::MatchThresholds& thresholds, bool library_on,
                                              bool auto_learn, const std::vector<double>& seconds,
                                              const Diarization& diarization, const std::string& preset_id);

}  // namespace quillfen::speakers::stage
