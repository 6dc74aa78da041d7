// The models document both `models --json` and GET /api/models show: the
// catalog's document, its engine rows told what the status document would
// say of each engine.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "device.h"
#include "model_control.h"
#include "models.h"

namespace quillfen::model_control {

namespace {

constexpr std::string_view kWhisperCliSummary =
    "Runs whisper.cpp's whisper-cli with one Whisper model file: ZADODIZEV_WHISPER_MODEL, else the first one in the "
    "models folder (ggml-base.bin when there is none). It never downloads a model, so it suits a computer without "
    "internet access.";
constexpr std::string_view kWhisperDifference =
    " It runs the same whisper-cli program as the whisper-cli engine, but picks the best Whisper model installed and "
    "downloads large-v3-turbo when none is.";

// The "whisper-cli" engine beside "whisper": the same program and models,
// the model chosen and fetched differently.
models::EngineInfo whisper_cli_row(const models::EngineInfo& whisper) {
  models::EngineInfo row;
  row.id = "whisper-cli";
  row.name = "Whisper, one model file";
  row.summary = std::string(kWhisperCliSummary);
  row.location = whisper.location;
  row.model_ids = whisper.model_ids;
  return row;
}

}  // namespace

void apply_engine_readiness(models::EngineInfo& row, const heartbeat::EngineReadiness& readiness) {
  const bool row_said_ready = row.ready && row.status == "ready";
  row.ready = readiness.ready();
  if (!readiness.ready()) {
    row.status = "unavailable";
    row.detail = readiness.reason();
  } else if (!readiness.fetches.empty()) {
    row.status = "missing";
    row.detail = fmt::format("{}", fmt::join(readiness.fetches, "; "));
  } else {
    row.status = "ready";
    if (!row_said_ready) row.detail = std::nullopt;
  }
}

models::ModelsDocument models_document_with_readiness(const std::filesystem::path& data_dir,
                                                      const std::string& selected) {
  models::ModelsDocument doc;
  try {
    doc = models::models_document(selected);
  } catch (const std::exception&) {
    // The listing must answer even when a lookup broke: the plain document.
    doc = models::build_models_document(models::models_dir(), "auto", models::host_info(), std::nullopt);
  }
  auto whisper = std::find_if(doc.engines.begin(), doc.engines.end(),
                              [](const models::EngineInfo& e) { return e.id == "whisper"; });
  if (whisper != doc.engines.end()) {
    models::EngineInfo cli = whisper_cli_row(*whisper);
    whisper->summary += kWhisperDifference;
    doc.engines.insert(whisper + 1, std::move(cli));
  }
  // One rule for every row, the added one too: the document already turned
  // "whisper-cli" into "whisper", so exactly the row named by selectedEngine
  // is selected, never the whisper row and its one-file sibling together.
  for (auto& row : doc.engines) row.selected = row.id == doc.selected_engine;
  const auto factory = heartbeat::engine_factory();
  for (auto& row : doc.engines) apply_engine_readiness(row, heartbeat::check_engine(data_dir, factory, row.id));
  return doc;
}

}  // namespace quillfen::model_control
