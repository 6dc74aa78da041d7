// The owner's model choices and the guard statistics: three small JSON files
// in the models folder (engine-choice.json, guard-stats.json, byom.json).
// Loading never fails: a missing or damaged file reads as the defaults.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "model_registry.h"
#include "platform/json.h"

namespace quillfen::transcribe {
struct GuardOutcome;
}

namespace quillfen::model_choice {

// engine-choice.json.
struct EngineChoice {
  std::map<std::string, std::string> languages;  // language tag -> model id
  bool guards_enabled = true;
  bool operator==(const EngineChoice&) const = default;
};

// guard-stats.json: totals over all models, and job counts per model.
struct GuardStats {
  std::uint64_t jobs = 0;
  std::uint64_t silence_cuts = 0;
  double silence_seconds = 0;
  std::uint64_t repeats = 0;
  std::uint64_t gaps_redecoded = 0;
  std::uint64_t gap_words_recovered = 0;
  std::map<std::string, std::uint64_t> by_model;
  bool operator==(const GuardStats&) const = default;
};

// What one guard pass did, summed; the form record_guard_counts books.
struct GuardCounts {
  std::uint64_t silence_cuts = 0;
  double silence_seconds = 0;
  std::uint64_t repeats = 0;
  std::uint64_t gaps_redecoded = 0;
  std::uint64_t gap_words_recovered = 0;
};

EngineChoice load_engine_choice(const std::filesystem::path& models);
// Throws the folder or write error, or the rename's under "saving {path}".
void save_engine_choice(const std::filesystem::path& models, const EngineChoice& choice);

// For a read-change-write, which must not save over what a damaged file
// held: a missing engine-choice.json is the defaults, one that exists and
// does not read throws "{path} could not be read; it was left as it is" over
// the cause.
EngineChoice read_engine_choice(const std::filesystem::path& models);
// read_engine_choice, `change`, save_engine_choice, all under the models
// folder's os::FolderLock (the folder is made first); returns what was saved.
// Whatever `change` throws saves nothing.
EngineChoice modify_engine_choice(const std::filesystem::path& models,
                                  const std::function<void(EngineChoice&)>& change);

GuardStats load_guard_stats(const std::filesystem::path& models);
// Adds one job for `model_id` and the pass's counts. Never throws: a save
// that fails is logged at debug level ("guard stats not saved").
void record_guard_counts(const std::filesystem::path& models, const std::string& model_id,
                         const GuardCounts& counts);
// record_guard_counts of the outcomes' sums.
void record_guard_stats(const std::filesystem::path& models, const std::string& model_id,
                        const std::vector<transcribe::GuardOutcome>& outcomes);

std::vector<model_registry::ModelEntry> load_own_models(const std::filesystem::path& models);
void save_own_models(const std::filesystem::path& models, const model_registry::ByomStore& store);
// byom.json read as read_engine_choice reads its file.
model_registry::ByomStore read_own_models(const std::filesystem::path& models);
// The own models' read-change-write, as modify_engine_choice.
model_registry::ByomStore modify_own_models(const std::filesystem::path& models,
                                            const std::function<void(model_registry::ByomStore&)>& change);

// The effective catalog with the own models appended; an own model whose id
// is already listed is dropped.
model_registry::Catalog catalog_with_own_models(const std::filesystem::path& models);

}  // namespace quillfen::model_choice

namespace quillfen::json {

template <>
struct Shape<model_choice::EngineChoice> {
  using T = model_choice::EngineChoice;
  static constexpr std::string_view name = "EngineChoice";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::tuple{json::defaulted("languages", &T::languages),
                                            json::defaulted("guardsEnabled", &T::guards_enabled)};
};

template <>
struct Shape<model_choice::GuardStats> {
  using T = model_choice::GuardStats;
  static constexpr std::string_view name = "GuardStats";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::tuple{json::defaulted("jobs", &T::jobs),
                                            json::defaulted("silenceCuts", &T::silence_cuts),
                                            json::defaulted("silenceSeconds", &T::silence_seconds),
                                            json::defaulted("repeats", &T::repeats),
                                            json::defaulted("gapsRedecoded", &T::gaps_redecoded),
                                            json::defaulted("gapWordsRecovered", &T::gap_words_recovered),
                                            json::defaulted("byModel", &T::by_model)};
};

}  // namespace quillfen::json
