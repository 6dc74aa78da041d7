// The "routed" engine: per run it picks a catalog model for the language
// (routing rows, the owner's choices, what this computer can run), builds the
// engine of that model's runtime, and runs it under the transcript guards
// with a model of another runtime as their fallback. While the chosen model
// is not on disk an installed model of the same row stands in and the chosen
// one downloads in the background.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model_choice.h"
#include "model_registry.h"
#include "transcribe/engine.h"

namespace quillfen::transcribe {

// Builds the engine for one route model, ready to run.
using RouteEngineMaker = std::function<std::unique_ptr<Transcriber>(
    const model_registry::ModelEntry& model, const std::optional<std::string>& language,
    const PrepareProgress& progress)>;

// The name of the engine the last run built, readable from any thread.
class LastEngineName {
 public:
  LastEngineName() = default;
  LastEngineName(const LastEngineName& other) : value_(other.get()) {}
  LastEngineName& operator=(const LastEngineName& other) {
    set(other.get());
    return *this;
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::optional<std::string> value) const {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::optional<std::string> value_;
};

struct RoutedEngine {
  std::optional<std::uint64_t> memory_bytes;
  std::string platform;
  model_registry::Catalog catalog;  // a snapshot taken when the engine is built
  std::optional<std::string> language;
  std::optional<std::string> model_override;
  LastEngineName last_engine_name;
  // Empty: routed::engine_for_route. Tests put scripted engines here.
  RouteEngineMaker make_engine;
};

}  // namespace quillfen::transcribe

namespace quillfen::model_registry {

using RuntimeTest = std::function<bool(std::string_view runtime)>;

// The catalog entries of the language's row (or the "*" row) that can run on
// this computer, in row order.
std::vector<ModelEntry> route_candidates(const Catalog& catalog, const std::optional<std::string>& language,
                                         const transcribe::RoutedEngine& engine, const RuntimeTest& runtime_ok);

}  // namespace quillfen::model_registry

namespace quillfen::transcribe::routed {

struct ModelRoute {
  model_registry::ModelEntry model;
  std::optional<model_registry::ModelEntry> fallback;  // of another runtime
};

using ReadinessTest = std::function<bool(const model_registry::ModelEntry&)>;

// The record for the caller's language and model, with this computer's
// memory and platform and the catalog with the owner's own models.
RoutedEngine new_engine(const std::optional<std::string>& language, const std::optional<std::string>& model);
// The factory's boxed engine.
std::unique_ptr<Transcriber> make_engine(RoutedEngine engine);

std::optional<ModelRoute> resolve_route(const RoutedEngine& engine, const std::optional<std::string>& language,
                                        const model_registry::RuntimeTest& runtime_ok,
                                        const model_choice::EngineChoice& choice);
// resolve_route with engine-choice.json of the models folder.
std::optional<ModelRoute> load_route(const RoutedEngine& engine, const std::optional<std::string>& language,
                                     const model_registry::RuntimeTest& runtime_ok);
// The installed model that stands in while `chosen` is not ready.
std::optional<model_registry::ModelEntry> fallback_route(const RoutedEngine& engine,
                                                         const model_registry::ModelEntry& chosen,
                                                         const std::optional<std::string>& language,
                                                         const model_registry::RuntimeTest& runtime_ok,
                                                         const ReadinessTest& ready);
// A model without files, or one whose files are all in the models folder.
bool model_ready(const model_registry::ModelEntry& model);

// The engine of the model's runtime, its files fetched and its check done.
std::unique_ptr<Transcriber> engine_for_route(const model_registry::ModelEntry& model,
                                              const std::optional<std::string>& language,
                                              const PrepareProgress& progress);

std::string engine_name(const RoutedEngine& engine);
void check(const RoutedEngine& engine);
void prepare(const RoutedEngine& engine, const PrepareProgress& progress);
Transcript transcribe_routed(const RoutedEngine& engine, const AudioInput& input, const RunProgress& progress);

}  // namespace quillfen::transcribe::routed
