/*
 * Keeps the engine choice, the guard totals and the owner's own models as JSON files in the models
 * folder, through a few shared templates. Loads for display or use fall back to defaults, while
 * the read-change-write path reads strictly, so that a damaged file is reported and not
 * overwritten. That path holds a folder lock from the read to the save; the guard totals use an
 * in-process mutex instead. The own models are finally merged into the loaded catalog.
 */
#include "model_choice.h"

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "platform/error.h"
#include "platform/log.h"
#include "platform/os.h"
#include "transcribe/guards.h"

namespace fs = std::filesystem;

namespace quillfen::model_choice {

namespace {

constexpr std::string_view kTarget = "quillfen::model_choice";
// File names relative to the models folder; renaming one makes existing files read as missing, and
// so as defaults.
constexpr std::string_view kEngineChoice = "engine-choice.json";
constexpr std::string_view kGuardStats = "guard-stats.json";
constexpr std::string_view kByom = "byom.json";

// Anything unreadable or unparsable is the defaults, without a word.
template <class T>
T load_or_default(const fs::path& models, std::string_view name) {
  auto text = os::read_file_if_readable(models / name);
  if (!text) return T{};
  try {
    return json::read<T>(*text);
  } catch (const std::exception&) {
    // A fresh value, so nothing from a half-parsed file gets through.
    return T{};
  }
}

// Only a file that is not there reads as the defaults.
template <class T>
T read_strictly(const fs::path& models, std::string_view name) {
  const fs::path path = models / name;
  std::error_code ec;
  // symlink_status doesn't follow links, so a link whose target is gone counts as existing and
  // ends in the error below instead of silently becoming defaults.
  const auto st = fs::symlink_status(path, ec);
  // The type is tested before `ec`, because a missing file may set an error code as well.
  if (st.type() == fs::file_type::not_found) return T{};
  try {
    if (ec) throw os::io_error(ec);
    return json::read<T>(os::read_file(path));
  } catch (const std::exception& e) {
    throw Error(fmt::format("{} could not be read; it was left as it is", path.string()), e);
  }
}

// An empty path means the current directory, which needs no creating. A folder that already exists
// is not an error.
void make_folder(const fs::path& models) {
  if (models.empty()) return;
  std::error_code ec;
  fs::create_directories(models, ec);
  if (ec) {
    Error e = os::io_error(ec);
    e.push_context(fmt::format("creating {}", models.string()));
    throw e;
  }
}

// Through "{name}.tmp" and a rename, so a reader sees the old file or the
// whole new one.
template <class T>
void save(const fs::path& models, std::string_view name, const T& record) {
  const fs::path path = models / name;
  make_folder(models);
  with_context(fmt::format("saving {}", path.string()),
               [&] { os::write_file_atomic(path, json::write_pretty(record), 0644); });
}

// Two changes at once, from this process or another, must not lose one.
template <class T>
T modify(const fs::path& models, std::string_view name, const std::function<void(T&)>& change) {
  // The folder has to exist before it can be locked. The lock then covers read, change and save;
  // taking it after the read would let another writer's change be overwritten.
  make_folder(models);
  os::FolderLock lock(models.empty() ? fs::path(".") : models);
  T record = read_strictly<T>(models, name);
  change(record);
  save(models, name, record);
  return record;
}

// Serializes the threads of this process that update guard-stats.json; it does nothing for other
// processes.
std::mutex& stats_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

EngineChoice load_engine_choice(const fs::path& models) {
  return load_or_default<EngineChoice>(models, kEngineChoice);
}

void save_engine_choice(const fs::path& models, const EngineChoice& choice) { save(models, kEngineChoice, choice); }

EngineChoice read_engine_choice(const fs::path& models) { return read_strictly<EngineChoice>(models, kEngineChoice); }

EngineChoice modify_engine_choice(const fs::path& models, const std::function<void(EngineChoice&)>& change) {
  return modify<EngineChoice>(models, kEngineChoice, change);
}

GuardStats load_guard_stats(const fs::path& models) { return load_or_default<GuardStats>(models, kGuardStats); }

void record_guard_counts(const fs::path& models, const std::string& model_id, const GuardCounts& counts) {
  // Taken before the load: two threads that both read jobs = 5 would otherwise both save 6.
  std::lock_guard lock(stats_mutex());
  GuardStats stats = load_guard_stats(models);
  stats.jobs += 1;
  // A model's first job creates its entry at 0 and raises it to 1.
  stats.by_model[model_id] += 1;
  stats.silence_cuts += counts.silence_cuts;
  stats.silence_seconds += counts.silence_seconds;
  stats.repeats += counts.repeats;
  stats.gaps_redecoded += counts.gaps_redecoded;
  stats.gap_words_recovered += counts.gap_words_recovered;
  try {
    save(models, kGuardStats, stats);
  } catch (const std::exception& e) {
    // Statistics are optional, so a failed save costs this job's counts but not the caller's work.
    log::debug(kTarget, "guard stats not saved", {{"error", std::string(e.what())}});
  }
}

// Sums the outcomes by kind; a cut from 12.0 to 15.5 adds 3.5 silence seconds. Kinds not named
// here are passed over, and an empty list still books one job.
void record_guard_stats(const fs::path& models, const std::string& model_id,
                        const std::vector<transcribe::GuardOutcome>& outcomes) {
  GuardCounts counts;
  for (const auto& outcome : outcomes) {
    if (const auto* cut = std::get_if<transcribe::SilenceCut>(&outcome.value)) {
      counts.silence_cuts += 1;
      counts.silence_seconds += cut->end - cut->start;
    } else if (std::holds_alternative<transcribe::RepeatRedecoded>(outcome.value)) {
      counts.repeats += 1;
    } else if (const auto* gap = std::get_if<transcribe::GapRedecoded>(&outcome.value)) {
      counts.gaps_redecoded += 1;
      counts.gap_words_recovered += gap->words;
    }
  }
  record_guard_counts(models, model_id, counts);
}

std::vector<model_registry::ModelEntry> load_own_models(const fs::path& models) {
  return load_or_default<model_registry::ByomStore>(models, kByom).models;
}

void save_own_models(const fs::path& models, const model_registry::ByomStore& store) { save(models, kByom, store); }

model_registry::ByomStore read_own_models(const fs::path& models) {
  return read_strictly<model_registry::ByomStore>(models, kByom);
}

model_registry::ByomStore modify_own_models(const fs::path& models,
                                            const std::function<void(model_registry::ByomStore&)>& change) {
  return modify<model_registry::ByomStore>(models, kByom, change);
}

model_registry::Catalog catalog_with_own_models(const fs::path& models) {
  model_registry::Catalog catalog = model_registry::load_catalog(models);
  std::set<std::string, std::less<>> ids;
  for (const auto& m : catalog.models) ids.insert(m.id);
  for (auto& own : load_own_models(models)) {
    // The id is copied into the set before the entry is moved from. Because own ids join the set
    // too, the first of two own models with the same id wins. Routing is left unchanged.
    if (ids.insert(own.id).second) catalog.models.push_back(std::move(own));
  }
  return catalog;
}

}  // namespace quillfen::model_choice
