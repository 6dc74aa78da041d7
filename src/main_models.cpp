/*
 * Carries out the `models` commands and reads key=value parameters into a JSON object. run_models
 * takes the configured engine and the models folder, then either lists, downloads or removes.
 * Listing builds one document and writes it as JSON or as text, while download and removal both
 * turn the typed id into a target with the same parser before any file is touched. Download
 * progress goes to standard error and results to standard output, so a redirected output holds the
 * result alone.
 */
#include "main_models.h"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <iostream>
#include <memory>

#include <nlohmann/json.hpp>

#include "config.h"
#include "main_app.h"
#include "model_control.h"
#include "models.h"
#include "platform/json.h"
#include "platform/text_utf8.h"

namespace quillfen::main {

namespace {

using Json = nlohmann::json;

// A value text as the operations read it: JSON that is not a string, else
// the text itself (a quoted string keeps its quotes).
Json op_value(const std::string& text) {
  // The text 5 becomes a number and true a boolean. The word large does not parse, and "5" typed
  // with its quotes parses as a string, so both fall through to the raw text; a parse failure is
  // no error here.
  try {
    Json value = json::parse(text);
    if (!value.is_string()) return value;
  } catch (const std::exception&) {
  }
  return text;
}

void listing_engine(std::string& out, const models::EngineInfo& engine, const models::ModelsDocument& document) {
  out += fmt::format("{}{}{}  [{}]\n", engine.name, engine.recommended ? " (recommended)" : "",
                     engine.selected ? " (selected)" : "", engine.status);
  if (engine.detail) out += fmt::format("    {}\n", *engine.detail);
  for (const auto& id : engine.model_ids) {
    auto model = std::find_if(document.models.begin(), document.models.end(),
                              [&](const models::ModelInfo& m) { return m.id == id; });
    // An id that the engine names but the document does not describe gets no line.
    if (model == document.models.end()) continue;
    const std::string state = model->status == "downloading" && model->progress
                                  ? fmt::format("downloading {:.0f}%", *model->progress * 100)
                                  : model->status;
    // The stated size wins over the size found on disk; with neither, the column stays blank.
    const auto bytes = model->size_bytes ? model->size_bytes : model->on_disk_bytes;
    const std::string size = bytes ? model_size_text(*bytes) : "";
    out += fmt::format("    {:<28} {:<12} {:>8}  {}\n", model->id, state, size, model->languages_label);
    if (model->location) out += fmt::format("        {}\n", *model->location);
  }
}

}  // namespace

Json parse_op_params(const std::vector<std::string>& texts) {
  // Starting from an object makes an empty list give {} and not null.
  Json params = Json::object();
  for (const auto& text : texts) {
    const auto eq = text.find('=');
    if (eq == std::string::npos) {
      throw model_control::op_error("invalid_params", fmt::format("{} is not key=value", text));
    }
    // Only the key is trimmed, and later "=" signs stay in the value: "a = b=c" gives key "a" and
    // value " b=c".
    params[std::string(utf8::trim(std::string_view(text).substr(0, eq)))] = op_value(text.substr(eq + 1));
  }
  return params;
}

std::string model_size_text(std::uint64_t bytes) { return models::size_text(bytes); }

std::string models_listing(const models::ModelsDocument& document) {
  std::string out = fmt::format("This computer: {} {} ({})\n", document.host.os, document.host.os_version.value_or(""),
                                document.host.arch);
  out += fmt::format("Recommended engine: {}   Selected: {}\n\n", document.recommended_engine,
                     document.selected_engine);
  for (const auto& engine : document.engines) listing_engine(out, engine, document);
  return out;
}

std::function<void(std::optional<double>)> percent_listener(std::function<void(const std::string&)> print) {
  // Called from the downloading thread; -1 is "none yet".
  auto last = std::make_shared<std::atomic<int>>(-1);
  return [last, print = std::move(print)](std::optional<double> fraction) {
    if (!fraction) return;
    // Converting NaN to int is undefined behaviour, so it counts as 0.
    const double value = std::isnan(*fraction) ? 0.0 : *fraction * 100;
    const int percent = static_cast<int>(value);
    // Every known fraction replaces the last percentage, printed or not. Fractions 0.07, 0.10 and
    // 0.104 become 7, 10 and 10, which prints "10%" once.
    const int previous = last->exchange(percent);
    if (percent % 5 == 0 && percent != previous) print(fmt::format("  {}%", percent));
  };
}

void run_models(const cli::Models& command) {
  const std::string selected = model_control::configured_engine();
  const auto folder = models::models_dir();
  const auto& action = command.command;
  // A bare `models` has no action and lists too.
  if (!action || std::holds_alternative<cli::ModelsCommand::List>(action->value)) {
    const auto document = model_control::models_document_with_readiness(config::data_dir(), selected);
    write_stdout(command.json ? json::write_pretty(document) + "\n" : models_listing(document));
    return;
  }
  if (const auto* download = std::get_if<cli::ModelsCommand::Download>(&action->value)) {
    const auto target = models::parse_download_target(download->id, folder);
    models::download_builtin_target(target, folder, percent_listener([](const std::string& line) {
                                      std::cerr << line << '\n' << std::flush;
                                    }));
    // Reached only when the download returned without throwing, so the line never follows a
    // failure.
    write_stdout(download->id + " is ready.\n");
    return;
  }
  if (const auto* remove = std::get_if<cli::ModelsCommand::Remove>(&action->value)) {
    models::remove_model_files(models::parse_download_target(remove->id, folder), folder);
    write_stdout(remove->id + " removed.\n");
    return;
  }
  // The remaining kind of action has no branch here and must be handled before this call.
  throw InternalFailure("`models op` reached the listing");
}

}  // namespace quillfen::main
