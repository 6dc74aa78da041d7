/*
 * Turns a language into a catalog model and runs that model's engine on the decoded audio. Catalog
 * rows are filtered down to the entries this computer can run, the owner's wish is weighed against
 * the first of them, and the winner's runtime decides which engine is built. A boxed engine
 * forwards its calls to free functions that share one RoutedEngine record. Checking, preparing and
 * transcribing each resolve the route anew, so a changed choice file is picked up by the next
 * call. Transcribing may also vote on the language first and swap in a model that is already
 * installed.
 */
#include "transcribe/routed.h"

#include <algorithm>

#include <fmt/format.h>

#include "compute.h"
#include "errors.h"
#include "language.h"
#include "models.h"
#include "platform/error.h"
#include "platform/log.h"
#include "platform/text_utf8.h"
#include "transcribe/guards.h"
#include "transcribe/langvote.h"
#include "transcribe/shellout.h"
#include "transcribe/transcribecpp.h"

namespace fs = std::filesystem;

namespace quillfen::model_registry {

namespace {

bool routable_status(std::string_view status) {
  return status == "available" || status == "deprecated" || status == "recommended";
}

// "*" in the catalog's list matches whatever is asked for; an empty list matches nothing.
bool lists(const std::vector<std::string>& values, std::string_view wanted) {
  return std::any_of(values.begin(), values.end(), [&](const std::string& v) { return v == "*" || v == wanted; });
}

// The pointer aims into `catalog`, so it is good only while that catalog lives and its model list
// is unchanged.
const ModelEntry* find_model(const Catalog& catalog, std::string_view id) {
  for (const auto& m : catalog.models) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

// The routing key of a language: its primary subtag.
std::optional<std::string> routing_key(const std::optional<std::string>& language) {
  if (!language) return std::nullopt;
  // A tag that cannot be reduced is looked up as it was written instead of being treated as no
  // language.
  return language_tag_or_none(*language).value_or(*language);
}

}  // namespace

// Filters without reordering, since callers read the first entry as the preferred one. Entries are
// copied out, so the result does not depend on the catalog's lifetime.
std::vector<ModelEntry> route_candidates(const Catalog& catalog, const std::optional<std::string>& language,
                                         const transcribe::RoutedEngine& engine, const RuntimeTest& runtime_ok) {
  const auto key = routing_key(language);
  auto row = key ? catalog.routing.find(*key) : catalog.routing.end();
  // A language without a row of its own borrows the "*" row, but the language test below still
  // applies to it: a model from that row must list the key or "*".
  if (row == catalog.routing.end()) row = catalog.routing.find("*");
  std::vector<ModelEntry> out;
  if (row == catalog.routing.end()) return out;
  for (const auto& id : row->second) {
    const ModelEntry* m = find_model(catalog, id);
    if (m == nullptr) continue;
    if (!routable_status(m->status)) continue;
    if (!lists(m->platforms, engine.platform)) continue;
    // Unknown memory rules nothing out, and a computer with exactly the minimum passes.
    if (engine.memory_bytes && *engine.memory_bytes < m->min_ram_bytes) continue;
    // With no language there is nothing to compare, so this test is skipped and the row alone
    // decides.
    if (key && !lists(m->languages, *key)) continue;
    if (!runtime_ok(m->runtime)) continue;
    out.push_back(*m);
  }
  return out;
}

}  // namespace quillfen::model_registry

namespace quillfen::transcribe::routed {

namespace {

using model_registry::ModelEntry;

constexpr std::string_view kTarget = "quillfen::transcribe::routed";

std::optional<std::string> primary_subtag(const std::optional<std::string>& language) {
  if (!language) return std::nullopt;
  return language_tag_or_none(*language).value_or(*language);
}

const ModelEntry* find_model(const model_registry::Catalog& catalog, std::string_view id) {
  for (const auto& m : catalog.models) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

// The one place engines are built for a run or a preparation, so a maker set in the record
// replaces the real runtimes in both.
std::unique_ptr<Transcriber> build(const RoutedEngine& engine, const ModelEntry& model,
                                   const std::optional<std::string>& language, const PrepareProgress& progress) {
  if (engine.make_engine) return engine.make_engine(model, language, progress);
  return engine_for_route(model, language, progress);
}

bool runtime_ok(std::string_view runtime) { return models::runtime_installed(runtime); }

class RoutedTranscriber final : public Transcriber {
 public:
  explicit RoutedTranscriber(RoutedEngine engine) : engine_(std::move(engine)) {}
  std::string name() const override { return engine_name(engine_); }
  void check() const override { routed::check(engine_); }
  void prepare(const PrepareProgress& progress) const override { routed::prepare(engine_, progress); }
  Transcript transcribe(const AudioInput& input, const RunProgress& progress) const override {
    return transcribe_routed(engine_, input, progress);
  }

 private:
  RoutedEngine engine_;
};

}  // namespace

RoutedEngine new_engine(const std::optional<std::string>& language, const std::optional<std::string>& model) {
  RoutedEngine engine;
  engine.memory_bytes = compute::total_memory_bytes();
  engine.platform = models::host_platform();
  engine.catalog = model_choice::catalog_with_own_models(models::models_dir());
  if (language) engine.language = normalize_language_tag(*language);
  if (model) {
    std::string trimmed(utf8::trim(*model));
    // A blank model or "default", even with spaces around it, leaves the override unset, so the
    // owner's per-language choice can still apply.
    if (!trimmed.empty() && trimmed != "default") engine.model_override = std::move(trimmed);
  }
  return engine;
}

std::unique_ptr<Transcriber> make_engine(RoutedEngine engine) {
  return std::make_unique<RoutedTranscriber>(std::move(engine));
}

// Picks the model and a fallback whose runtime differs from the model's. Take a row A (runtime x),
// B (x), C (y). With no request the route is A with fallback C. A request for B keeps C, because A
// shares B's runtime; a request for C gets A. No candidates means no route, even when a model was
// requested.
std::optional<ModelRoute> resolve_route(const RoutedEngine& engine, const std::optional<std::string>& language,
                                        const model_registry::RuntimeTest& runtime_ok,
                                        const model_choice::EngineChoice& choice) {
  auto candidates = model_registry::route_candidates(engine.catalog, language, engine, runtime_ok);
  if (candidates.empty()) return std::nullopt;
  const ModelEntry& first = candidates.front();
  std::optional<ModelEntry> default_fallback;
  for (size_t i = 1; i < candidates.size(); ++i) {
    if (candidates[i].runtime != first.runtime) {
      default_fallback = candidates[i];
      break;
    }
  }

  // The override wins over the per-language choice. If it then fails the tests below, the row's
  // first model is used and the per-language choice is not consulted.
  std::optional<std::string> requested = engine.model_override;
  if (!requested) {
    if (auto key = primary_subtag(language)) {
      auto it = choice.languages.find(*key);
      if (it != choice.languages.end()) requested = it->second;
    }
  }
  if (requested) {
    // Only status, runtime and memory bind an explicit choice: the owner may
    // pick a model the catalog does not list for this platform or language.
    const ModelEntry* m = find_model(engine.catalog, *requested);
    // A request for the row's first model also drops through to the default route, which is the
    // same answer.
    if (m != nullptr && (m->status == "available" || m->status == "deprecated" || m->status == "recommended") &&
        runtime_ok(m->runtime) && (!engine.memory_bytes || *engine.memory_bytes >= m->min_ram_bytes) &&
        m->id != first.id) {
      ModelRoute route{*m, std::nullopt};
      route.fallback = first.runtime != m->runtime ? std::optional<ModelEntry>(first) : default_fallback;
      return route;
    }
  }
  return ModelRoute{first, default_fallback};
}

std::optional<ModelRoute> load_route(const RoutedEngine& engine, const std::optional<std::string>& language,
                                     const model_registry::RuntimeTest& runtime_ok) {
  return resolve_route(engine, language, runtime_ok, model_choice::load_engine_choice(models::models_dir()));
}

std::optional<ModelEntry> fallback_route(const RoutedEngine& engine, const ModelEntry& chosen,
                                         const std::optional<std::string>& language,
                                         const model_registry::RuntimeTest& runtime_ok, const ReadinessTest& ready) {
  if (ready(chosen)) return std::nullopt;
  for (auto& candidate : model_registry::route_candidates(engine.catalog, language, engine, runtime_ok)) {
    if (candidate.id != chosen.id && ready(candidate)) return candidate;
  }
  return std::nullopt;
}

bool model_ready(const ModelEntry& model) {
  return model.files.empty() || models::model_installed(models::models_dir(), model);
}

// May download before it returns, and throws for a runtime it has no branch for. The language is
// passed on to each engine, so a voted language becomes a fixed one for the run.
std::unique_ptr<Transcriber> engine_for_route(const ModelEntry& model, const std::optional<std::string>& language,
                                              const PrepareProgress& progress) {
  if (model.runtime == "apple") return open_transcriber("apple-speech", std::nullopt, language, progress);
  if (model.runtime == "sherpa-onnx") return open_transcriber("parakeet", std::nullopt, language, progress);
  if (model.runtime == "whisper.cpp") {
    auto paths = models::download_catalog_model(models::models_dir(), model, [&](std::optional<double> fraction) {
      if (progress) progress(ModelProgress{ModelProgress::Download{fraction}});
    });
    if (paths.empty()) throw Error(fmt::format("{} has no files", model.id));
    // Only the first path goes to whisper-cli, as its model.
    WhisperCli record = shellout::whisper_cli_settings(paths.front().string());
    record.language = language ? normalize_language_tag(*language) : std::nullopt;
    // Checked here so that a missing program or an unusable model fails before an engine is handed
    // out.
    shellout::whisper_cli_check(record);
    return whisper_cli_engine(std::move(record));
  }
  if (model.runtime == "transcribe.cpp") {
    return transcribecpp::engine_for_model(model, language, models::models_dir(), progress);
  }
  throw Error(fmt::format("this Tavro cannot run {} models", model.runtime));
}

// Reads "routed" until a run has built its engine.
std::string engine_name(const RoutedEngine& engine) { return engine.last_engine_name.get().value_or("routed"); }

// Asks only whether a route exists; the model's files need not be on disk yet.
void check(const RoutedEngine& engine) {
  if (!load_route(engine, engine.language, runtime_ok)) throw UnsupportedLanguage(engine.language.value_or("auto"));
}

void prepare(const RoutedEngine& engine, const PrepareProgress& progress) {
  const fs::path models = models::models_dir();
  if (!engine.language) {
    // Without a language the model cannot be chosen until a run has voted, so only this small
    // model is fetched ahead.
    models::ensure_whisper_model(models, "ggml-tiny", [&](std::optional<double> fraction) {
      if (progress) progress(ModelProgress{ModelProgress::Download{fraction}});
    });
    return;
  }
  auto route = load_route(engine, engine.language, runtime_ok);
  if (!route) throw Error(fmt::format("no speech model for {} on this computer", *engine.language));
  // Built for its side effects, such as downloads and checks, and dropped at once; the run builds
  // its own.
  build(engine, route->model, engine.language, progress).reset();
  if (route->fallback) {
    // The fallback is optional: a failure to build it is logged and preparation still succeeds.
    // Only a cancelled job is passed on, which is why its handler comes first.
    try {
      build(engine, *route->fallback, engine.language, progress).reset();
    } catch (const JobCancelled&) {
      throw;
    } catch (const std::exception& e) {
      log::warn(kTarget, "guard fallback unavailable", {{"error", std::string(e.what())}});
    }
  }
}

Transcript transcribe_routed(const RoutedEngine& engine, const AudioInput& input, const RunProgress& progress) {
  const DecodedAudio& audio = require_decoded(input);
  const fs::path models = models::models_dir();
  // Read once, so the route and the guard switch of one run come from the same choices.
  const model_choice::EngineChoice choice = model_choice::load_engine_choice(models);

  std::optional<std::string> language = engine.language;
  std::optional<langvote::Vote> vote;
  if (!language) {
    try {
      vote = langvote::vote_language(audio, true);
    } catch (const JobCancelled&) {
      throw;
    } catch (const std::exception&) {
      // A failed vote routes like no vote: through the "*" row.
    }
    if (vote) language = normalize_language_tag(vote->language);
  }

  auto route = resolve_route(engine, language, runtime_ok, choice);
  if (!route) throw UnsupportedLanguage(language.value_or("auto"));

  ModelEntry in_use = route->model;
  std::optional<ModelEntry> fallback_model = route->fallback;
  // When nothing is ready this yields none, and the chosen model is built below, with any download
  // happening inside the run.
  if (auto stand_in = fallback_route(engine, route->model, language, runtime_ok, model_ready)) {
    log::info(kTarget, "speech model not downloaded yet; downloading in the background",
              {{"model", route->model.id}, {"stand_in", stand_in->id}});
    models::start_catalog_download(route->model, models);
    in_use = std::move(*stand_in);
    fallback_model.reset();
  }

  const PrepareProgress ignore = [](const ModelProgress&) {};
  auto primary = build(engine, in_use, language, ignore);

  Transcript transcript;
  if (choice.guards_enabled) {
    std::function<std::unique_ptr<Transcriber>()> make_fallback;
    // Builds the second engine only when called. It captures locals by reference, so it must not
    // be kept beyond this function.
    if (fallback_model) make_fallback = [&] { return build(engine, *fallback_model, language, ignore); };
    // The name has to be taken before the next line moves `primary` away.
    engine.last_engine_name.set(primary->name());
    GuardContext context = guards::make_context(std::move(primary), make_fallback, engine.catalog.guards);
    transcript = guards::apply_guards(context, input, progress);
    model_choice::record_guard_stats(models, in_use.id, guards::outcomes_snapshot(context));
  } else {
    engine.last_engine_name.set(primary->name());
    transcript = primary->transcribe(input, progress);
    primary.reset();
    model_choice::record_guard_stats(models, in_use.id, {});
  }

  // The engine's own answer is kept; the requested or voted language only fills a gap.
  if (!transcript.language) transcript.language = language;
  // A vote exists only when the caller fixed no language, so a fixed language is not reported here
  // as a detected one.
  if (vote) {
    transcript.detected_language = normalize_language_tag(vote->language);
    transcript.language_confidence = vote->probability;
  }
  return transcript;
}

}  // namespace quillfen::transcribe::routed
