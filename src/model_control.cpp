#include "model_control.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "model_registry.h"
#include "models.h"

namespace quillfen::model_control {

const std::array<OpSpec, 22> OPS = {{
    {"catalog.list", false, "",
     "Every model (catalog and your own) with languages, size, licence, verified/unverified, installed and download "
     "state."},
    {"catalog.routing", false, "",
     "The per-language routing table, your overrides, and the effective model per language on this computer."},
    {"catalog.engine", false, "language",
     "The engine, model and fallback a job in `language` would use here, and why."},
    {"catalog.version", false, "",
     "Catalog revision, issue date and whether it is the built-in or a downloaded signed copy."},
    {"catalog.refresh", true, "", "Fetch the published signed catalog; keep it when it is newer."},
    {"models.download", true, "id", "Start (or resume) a model download in the background."},
    {"models.status", false, "id?", "Download progress for one model, or every active download."},
    {"models.cancel", true, "id", "Stop a running download; the partial file is kept so a later download resumes."},
    {"models.remove", true, "id", "Delete a downloaded model's files, or forget one of your own models."},
    {"models.verify", false, "id", "Check every file of a model against its SHA-256."},
    {"models.add", true, "path | repo+file[+revision] | url+sha256; languages?, license?, id?",
     "Bring your own model: a local file, a Hugging Face file, or an https URL. Marked unverified."},
    {"models.validate", false, "id",
     "Check one of your own models: file present, format readable by its runtime, hash unchanged."},
    {"engine.show", false, "",
     "The engine in use, whether it was chosen explicitly, per-language overrides and guards."},
    {"engine.set", true, "engine", "Pin an engine explicitly (routed, whisper, apple-speech, auto, parakeet)."},
    {"engine.unpin", true, "", "Forget the explicit engine; the recommended default applies again."},
    {"engine.language", true, "language, model (empty clears)",
     "Use a specific model for one language, ahead of the routing table."},
    {"engine.reset", true, "",
     "Back to the recommended routing: unpin the engine, clear every language override, guards on."},
    {"guards.set", true, "enabled",
     "Turn the transcription guards (silence cut, repeat loops, gap re-decode) on or off."},
    {"guards.stats", false, "", "How often each guard has fired, per model."},
    {"metrics", false, "",
     "Activity over the last 15 minutes in 5 s samples: Tavro CPU (daemon and helpers), audio minutes and jobs "
     "finished, plus a one-line summary."},
    {"stt.transcribe", false, "file, engine?, model?, language?, cues?",
     "Transcribe a local audio file with a given engine; returns timing and (with cues=true) the cues."},
    {"stt.compare", false, "file, a, b (engine[:model]), language?, reference?",
     "Run two engines on the same file: speed, word agreement, WER against a reference, timing differences and "
     "gaps."},
}};

OpError::OpError(std::string code, std::string message)
    : Error(message), code_(std::move(code)), message_(std::move(message)) {}

nlohmann::json ops_json() {
  auto rows = nlohmann::json::array();
  for (const auto& spec : OPS) {
    rows.push_back({{"op", spec.op}, {"mutates", spec.mutates}, {"params", spec.params}, {"summary", spec.summary}});
  }
  return rows;
}

namespace {

const OpSpec* find_op(std::string_view op) {
  for (const auto& spec : OPS) {
    if (spec.op == op) return &spec;
  }
  return nullptr;
}

// A required text parameter, reported the way every body reports a missing one.
std::string required_text(const nlohmann::json& params, std::string_view name) {
  auto it = params.is_object() ? params.find(name) : params.end();
  if (it == params.end() || it->is_null()) {
    throw OpError("invalid_params", fmt::format("missing parameter {}", name));
  }
  if (!it->is_string()) throw OpError("invalid_params", fmt::format("parameter {} must be a string", name));
  return it->get<std::string>();
}

}  // namespace

nlohmann::json run_model_op(const config::Config* /*live*/, bool busy, std::string_view op,
                            const nlohmann::json& params) {
  if (op == "ops") return nlohmann::json{{"ops", ops_json()}};
  const OpSpec* spec = find_op(op);
  if (!spec) throw OpError("not_found", fmt::format("no operation {}; see `quillfen models op ops`", op));
  if (spec->op == "models.remove") {
    required_text(params, "id");
    if (busy) throw OpError("busy", "a transcription is running; remove the model when it finishes");
  }
  throw OpError("unavailable", fmt::format("model operation {} is not built yet", spec->op));
}

std::vector<models::ModelInfo> catalog_model_infos(const std::vector<model_registry::ModelEntry>& models,
                                                   std::string_view platform,
                                                   const std::filesystem::path& models_folder) {
  std::vector<models::ModelInfo> out;
  for (const auto& m : models) {
    if (catalog_model_runs_here(m, platform)) out.push_back(catalog_model_info(m, models_folder));
  }
  return out;
}

bool catalog_model_runs_here(const model_registry::ModelEntry& model, std::string_view platform) {
  const bool here = std::any_of(model.platforms.begin(), model.platforms.end(),
                                [&](const std::string& p) { return p == "*" || p == platform; });
  return model.runtime == "transcribe.cpp" && here && model.status != "withdrawn";
}

models::ModelInfo catalog_model_info(const model_registry::ModelEntry& model,
                                     const std::filesystem::path& models_folder) {
  const bool installed = models::model_installed(models_folder, model);
  std::uint64_t on_disk = 0, size = 0;
  for (const auto& f : model.files) {
    size += f.size;
    on_disk += models::regular_file_size(models::model_file_path(model, models_folder, f)).value_or(0);
  }
  models::ModelInfo info;
  info.id = model.id;
  info.engine = "routed";
  info.name = model.title;
  info.purpose = "Fast and accurate for English and 7 more languages; runs on the graphics processor";
  info.kind = "model";
  models::apply_model_state(info, models::model_state(model.id, installed));
  info.size_bytes = size;
  if (on_disk > 0) info.on_disk_bytes = on_disk;
  info.languages = model.languages;
  info.languages_label = fmt::format("{}", fmt::join(model.languages, ", "));
  info.location = models::display_path(models_folder);
  if (model.unverified) info.detail = "Added by you: unverified.";
  info.can_download = !installed && !model.local_path;
  info.can_remove = on_disk > 0;
  return info;
}

}  // namespace quillfen::model_control
