/*
 * Carries out named operations on speech-to-text models, the engine choice and the transcription
 * guards, taking JSON parameters and returning a JSON result. run_model_op looks the name up in
 * OPS, finds its handler in bodies() and hands it a Call; handlers read parameters through the
 * optional_param family and report failure by throwing OpError. The pinned engine lives in the
 * settings, or in a live Config when the caller passes one, while the models folder holds the
 * language overrides, the guard switch, the own-model list and the model files. models.add stores
 * an entry only after add_own_model has examined the file or its repository record.
 */
#include "model_control.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "compute.h"
#include "config.h"
#include "config_runtime.h"
#include "language.h"
#include "metrics.h"
#include "model_choice.h"
#include "model_control_compare.h"
#include "model_registry.h"
#include "models.h"
#include "models_hub.h"
#include "platform/ascii.h"
#include "platform/crypto.h"
#include "platform/http_client.h"
#include "platform/os.h"
#include "platform/text_utf8.h"
#include "transcribe/engine.h"
#include "transcribe/routed.h"

namespace fs = std::filesystem;

namespace quillfen::model_control {

// One row per operation: name, whether it changes state, its parameters as text for a reader, and
// a summary. Nothing here parses the parameter text, so it must be kept in step with the handler
// by hand. A new row also needs a higher array size and an entry in bodies(), or run_model_op
// answers "unavailable" for it.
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

// The base is initialised before the members, so Error copies the message first and only then is
// it moved into message_. Swapping the copy and the move would leave one of them empty.
OpError::OpError(std::string code, std::string message, std::optional<int> http_status)
    : Error(message), code_(std::move(code)), message_(std::move(message)), http_status_(http_status) {}

// Each inner brace pair that begins with a string becomes a key and value, so a row turns into a
// JSON object and not into a nested array.
nlohmann::json ops_json() {
  auto rows = nlohmann::json::array();
  for (const auto& spec : OPS) {
    rows.push_back({{"op", spec.op}, {"mutates", spec.mutates}, {"params", spec.params}, {"summary", spec.summary}});
  }
  return rows;
}

// Exact, case-sensitive match. The pointer refers to the static table and stays valid for the life
// of the program; an unknown name gives nullptr.
const OpSpec* find_op(std::string_view op) {
  for (const auto& spec : OPS) {
    if (spec.op == op) return &spec;
  }
  return nullptr;
}

// ===========================================================================
// Parameters and errors

namespace {

// Parameters that are not a JSON object, such as null or an array, count as having no keys, so
// callers see a missing parameter and not a type error. The pointer refers into params and must
// not outlive it.
const nlohmann::json* param(const nlohmann::json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(std::string(key));
  return it == params.end() ? nullptr : &*it;
}

// The answer depends on the build: an engine known to other builds is refused here when it was not
// compiled in.
bool is_compiled(std::string_view engine) {
  const auto names = transcribe::compiled_engines();
  return std::find(names.begin(), names.end(), engine) != names.end();
}

}  // namespace

// Reads a scalar as text. Strings are trimmed, and one that is blank counts as absent, which is
// how an empty model clears an override in engine.language. The number 5 becomes "5" and true
// becomes "true"; null, arrays and objects count as absent.
std::optional<std::string> optional_param(const nlohmann::json& params, std::string_view key) {
  const nlohmann::json* v = param(params, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_string()) {
    const std::string_view trimmed = utf8::trim(v->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  if (v->is_number()) return v->dump();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  return std::nullopt;
}

// Since it builds on optional_param, a key that is present but blank or holds an array is reported
// as missing too.
std::string required_param(const nlohmann::json& params, std::string_view key) {
  auto v = optional_param(params, key);
  if (!v) throw op_error("invalid_params", fmt::format("missing parameter {}", key));
  return *v;
}

// Accepts a JSON boolean or one of eight exact lower-case words. "True", " on" and the number 1
// all give no value, because strings are neither trimmed nor case-folded here and numbers are not
// read.
std::optional<bool> bool_param(const nlohmann::json& params, std::string_view key) {
  const nlohmann::json* v = param(params, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>();
  if (!v->is_string()) return std::nullopt;
  const std::string& s = v->get_ref<const std::string&>();
  if (s == "true" || s == "yes" || s == "on" || s == "1") return true;
  if (s == "false" || s == "no" || s == "off" || s == "0") return false;
  return std::nullopt;
}

// Unwraps the flag: it returns the value when there is one and throws only when bool_param found
// nothing it could read.
bool enabled_flag_error(std::optional<bool> value) {
  if (!value) throw op_error("invalid_params", "enabled must be true or false");
  return *value;
}

// Takes either a comma-separated string or a JSON array. No value means the key is absent or of
// another type, while an empty vector means it was given but held nothing usable.
std::optional<std::vector<std::string>> list_param(const nlohmann::json& params, std::string_view key) {
  const nlohmann::json* v = param(params, key);
  if (v == nullptr) return std::nullopt;
  std::vector<std::string> out;
  if (v->is_string()) {
    std::string_view rest = v->get_ref<const std::string&>();
    // For "en, de,,fr" the pieces are "en", " de", "" and "fr"; trimming and dropping the empty
    // one leaves en, de and fr. The last piece has no comma after it, so substr takes the whole
    // rest before the loop ends.
    for (;;) {
      const auto comma = rest.find(',');
      const std::string_view piece = utf8::trim(rest.substr(0, comma));
      if (!piece.empty()) out.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return out;
  }
  if (v->is_array()) {
    for (const auto& e : *v) {
      // Array elements are taken as they are, without trimming, and those that are not strings are
      // skipped silently.
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
    return out;
  }
  return std::nullopt;
}

// Pairs with language_tag_or_none: the caller passes its result along with the original text,
// which is kept only for the error message.
std::string language_tag_error(const std::optional<std::string>& code, std::string_view text) {
  if (!code) throw op_error("invalid_params", fmt::format("{} is not a language tag", text));
  return *code;
}

std::string engine_or_routed(const std::optional<std::string>& engine) { return engine.value_or("routed"); }

// Splits text of the form engine[:model]. With whisper compiled in, "whisper:base" gives engine
// whisper and model base. A prefix that contains a hyphen is split off only when it is itself a
// compiled engine.
EngineSpec parse_engine_spec(std::string_view engine, const std::optional<std::string>& model) {
  std::string name(engine);
  std::optional<std::string> from_text;
  const auto colon = engine.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view prefix = engine.substr(0, colon);
    // An id such as apple-speech:en-US is one model id, not engine and model.
    if (prefix.find('-') == std::string_view::npos || is_compiled(prefix)) {
      name = std::string(prefix);
      from_text = std::string(engine.substr(colon + 1));
    }
  }
  // A model passed separately wins over the one written after the colon.
  if (is_compiled(name)) return {name, model ? model : from_text};
  // A name that is no compiled engine is taken as a model id and run through the routed engine, so
  // a bare catalog id works wherever an engine is expected.
  return {"routed", name};
}

// Searches catalog and own models together and returns the entry with the merged catalog it came
// from. Throws "not_found" when no id matches; models_download and models_remove rely on that to
// try the built-in downloads next.
FoundModel find_model(const fs::path& models, std::string_view id) {
  model_registry::Catalog merged = model_choice::catalog_with_own_models(models);
  for (const auto& m : merged.models) {
    if (m.id == id) {
      // m refers into merged, so the entry is copied before merged is moved away.
      model_registry::ModelEntry copy = m;
      return {std::move(merged), std::move(copy)};
    }
  }
  throw op_error("not_found", fmt::format("no model {}; see catalog.list", id));
}

// The engine according to the settings file alone: the pinned backend if there is one, otherwise
// the default of this build.
std::string configured_engine() {
  try {
    if (auto backend = config::load_settings(config::data_dir()).backend) return *backend;
  } catch (const std::exception&) {
    // An unreadable settings.json pins nothing.
  }
  return transcribe::default_engine();
}

// A running daemon's own answer comes first, since a start-up option can make it differ from the
// settings file. Without a live config, or when it reports an empty name, the settings decide.
std::string engine_in_use(const config::Config* live) {
  if (live != nullptr) {
    std::string backend = live->effective_backend();
    if (!backend.empty()) return backend;
  }
  return configured_engine();
}

OpError op_error(std::string code, std::string message) { return OpError(std::move(code), std::move(message)); }

OpError op_failed(const std::exception& error) { return op_error("failed", error.what()); }

// Goes through os::io_error so that the message is worded like other I/O failures of the program.
OpError op_failed_io(const std::error_code& error) { return op_error("failed", os::io_error(error).what()); }

// For work that stopped partway. With the task "checking the model's files" the message reads
// "checking the model's files broke off: " followed by the cause.
OpError op_failed_task(std::string_view task, const std::exception& error) {
  return op_error("failed", fmt::format("{} broke off: {}", task, error.what()));
}

// ===========================================================================
// Engines and guards

namespace {

fs::path data_dir_of(const config::Config* live) { return live != nullptr ? live->data_dir : config::data_dir(); }

}  // namespace

// The option name fills both the first and the last placeholder, so it is passed twice around the
// engine.
std::string engine_fixed_text(std::string_view source, std::string_view engine) {
  return fmt::format("The engine is set by the option {} {}, which decides it at every start; nothing was changed. "
                     "To change the engine, start Tavro with another {}, or without it to choose the engine here.",
                     source, engine, source);
}

// Built as an OpError directly because op_error cannot carry an HTTP status; 409 marks a conflict
// with the current state.
OpError engine_fixed_error(std::string_view source, std::string_view engine) {
  return OpError("unsupported", engine_fixed_text(source, engine), 409);
}

// Must run before any change to the engine. Without a live config there is no start-up option to
// respect, so the check passes.
void refuse_when_engine_fixed(const config::Config* live) {
  if (live != nullptr && !live->backend_fixed_by.empty())
    throw engine_fixed_error(live->backend_fixed_by, live->backend());
}

// Pins the engine, or clears the pin when given no value. With a live config the change goes
// through it so the running process follows; otherwise the settings file is edited directly.
void set_pinned_engine(config::Config* live, const std::optional<std::string>& engine) {
  if (live != nullptr) {
    if (engine) {
      live->set_backend(*engine);
    } else {
      live->reset_backend();
    }
    return;
  }
  const fs::path dir = config::data_dir();
  // modify_settings applies the lambda to the loaded settings, so only the backend field changes.
  // The context puts the file's path into a failure message.
  with_context(fmt::format("changing {}", config::settings_path(dir).string()),
               [&] { config::modify_settings(dir, [&](config::Settings& s) { s.backend = engine; }); });
}

// ===========================================================================
// Catalog rows and language resolution

namespace {

// "*" stands for every platform. An empty list matches none, so such a model is never runnable
// here.
bool lists_here(const std::vector<std::string>& platforms) {
  const std::string here = models::host_platform();
  return std::any_of(platforms.begin(), platforms.end(), [&](const std::string& p) { return p == "*" || p == here; });
}

// Combines three conditions: the runtime is installed, the platform is listed and the memory
// suffices. An unknown memory size does not rule a model out.
bool runnable_here(const model_registry::ModelEntry& m) {
  const auto memory = compute::total_memory_bytes();
  return models::runtime_installed(m.runtime) && lists_here(m.platforms) && (!memory || *memory >= m.min_ram_bytes);
}

// Has the plain signature that the routing functions accept as their runtime check; it looks at
// the runtime only, not at platform or memory.
bool runtime_ok(std::string_view runtime) { return models::runtime_installed(runtime); }

// Makes an absent text an explicit JSON null, so the key is still there for clients to read.
nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

// Builds the JSON form of one model for catalog.list and for the answer of models.add. The size is
// the sum of the sizes in the entry, not of what is on disk, so it is the same before and after a
// download.
nlohmann::json catalog_row(const model_registry::ModelEntry& model, const fs::path& models) {
  auto paths = nlohmann::json::array();
  std::uint64_t size = 0;
  for (const auto& f : model.files) {
    paths.push_back(models::display_path(models::model_file_path(model, models, f)));
    size += f.size;
  }
  nlohmann::json quality = nlohmann::json::object();
  for (const auto& [language, note] : model.quality) quality[language] = note;
  return {{"download", download_status_json(model.id)},
          {"format", model.format},
          {"id", model.id},
          {"installed", models::counts_as_installed(models, model)},
          {"languages", model.languages},
          {"license", model.license},
          {"licenseUrl", model.license_url},
          {"minRamBytes", model.min_ram_bytes},
          {"paths", std::move(paths)},
          {"platforms", model.platforms},
          {"quality", std::move(quality)},
          {"runnableHere", runnable_here(model)},
          {"runtime", model.runtime},
          {"sizeBytes", size},
          {"source", model.unverified ? "own" : "catalog"},
          {"status", model.status},
          {"title", model.title},
          {"verified", !model.unverified}};
}

// Works out which model the routed engine would use for a language and reports it next to any
// override. It works on the models folder from models_dir() and reads the engine choice from disk
// afresh, so a change must be saved before this is called to show up.
nlohmann::json resolve_for_language(const model_registry::Catalog& merged, const std::optional<std::string>& language) {
  const fs::path models = models::models_dir();
  transcribe::RoutedEngine engine;
  engine.memory_bytes = compute::total_memory_bytes();
  engine.platform = models::host_platform();
  engine.catalog = merged;

  // A text that is no language tag routes as no language at all.
  const std::optional<std::string> tag = language ? language_tag_or_none(*language) : std::nullopt;
  // The normalised tag is used only to look up the override, because engine.language stores
  // overrides under that form. The router gets the text as the caller gave it.
  const std::optional<std::string> routed_language = tag ? language : std::nullopt;
  std::optional<std::string> choice;
  if (tag) {
    const auto choices = model_choice::load_engine_choice(models);
    if (auto it = choices.languages.find(*tag); it != choices.languages.end()) choice = it->second;
  }

  nlohmann::json out = {{"language", text_or_null(language)}, {"override", text_or_null(choice)}};
  // Routing applies the runtime, platform and memory limits of the RoutedEngine set up above. No
  // route is a normal result here, not an error.
  auto route = transcribe::routed::load_route(engine, routed_language, runtime_ok);
  if (!route) {
    // This early answer leaves out fallback, installed, runtime and untilDownloaded, so a client
    // must test model for null before reading them.
    out["model"] = nullptr;
    out["reason"] = "no model in the routing table can run on this computer";
    if (choice) {
      out["overrideIgnored"] =
          fmt::format("{} cannot run on this computer (runtime missing, platform or memory)", *choice);
    }
    return out;
  }
  const auto installed = [&](const model_registry::ModelEntry& m) { return models::counts_as_installed(models, m); };
  // Asks for a model that can stand in for the chosen one and is already installed. It is reported
  // as untilDownloaded, and is null when there is none.
  const auto stand_in = transcribe::routed::fallback_route(engine, route->model, routed_language, runtime_ok, installed);
  out["fallback"] = route->fallback ? nlohmann::json(route->fallback->id) : nlohmann::json(nullptr);
  out["installed"] = installed(route->model);
  out["model"] = route->model.id;
  out["runtime"] = route->model.runtime;
  out["untilDownloaded"] = stand_in ? nlohmann::json(stand_in->id) : nlohmann::json(nullptr);
  // When the route ended at a different model than the override names, the override could not be
  // used, and the answer says so.
  if (choice && *choice != route->model.id) {
    out["overrideIgnored"] = fmt::format(
        "{} cannot run on this computer (runtime missing, platform or memory); using the routing table", *choice);
  }
  return out;
}

// ===========================================================================
// The dispatcher

namespace {

// What a handler gets. params and models are references to objects owned by run_model_op and its
// caller, so a handler must not keep a Call beyond its own return. live is null when no daemon
// configuration is at hand.
struct Call {
  config::Config* live;
  bool busy;
  const nlohmann::json& params;
  const fs::path& models;
};

using Body = nlohmann::json (*)(const Call&);

// Shared answer of engine.unpin and engine.reset. It names the default of the build and is not
// read back from the settings.
nlohmann::json recommended_unpinned() {
  return {{"engine", transcribe::default_engine()}, {"pinned", false}};
}

// Reports the pin and the engine in use separately, since they can differ: with no pin the default
// applies, and a start-up option can override both.
nlohmann::json engine_show(const Call& c) {
  std::optional<std::string> pinned;
  try {
    pinned = config::load_settings(data_dir_of(c.live)).backend;
  } catch (const std::exception&) {
    // Shown as no pin: this only reports.
  }
  const auto choice = model_choice::load_engine_choice(c.models);
  nlohmann::json out = {{"compiled", transcribe::compiled_engines()},
                        {"engine", engine_in_use(c.live)},
                        {"guardsEnabled", choice.guards_enabled},
                        {"languageOverrides", choice.languages},
                        {"pinned", text_or_null(pinned)},
                        {"recommended", transcribe::default_engine()}};
  // Only while a start-up option decides the engine: the changes above
  // are refused then, and a client can say so before it asks.
  if (c.live != nullptr && !c.live->backend_fixed_by.empty()) out["fixedBy"] = c.live->backend_fixed_by;
  return out;
}

// Gives any failure of the settings change the code "failed" so that callers see an OpError.
void pin(const Call& c, const std::optional<std::string>& engine) {
  try {
    set_pinned_engine(c.live, engine);
  } catch (const std::exception& e) {
    throw op_failed(e);
  }
}

// The name is checked before the start-up option, so an unknown engine is answered with
// "invalid_params" even while the engine is fixed.
nlohmann::json engine_set(const Call& c) {
  const std::string engine = required_param(c.params, "engine");
  if (!is_compiled(engine)) {
    std::vector<std::string> quoted;
    // Dumping the name as a JSON string adds the quotes and escapes, so the list in the message
    // reads like JSON.
    for (const auto& n : transcribe::compiled_engines()) quoted.push_back(nlohmann::json(n).dump());
    throw op_error("invalid_params",
                   fmt::format("engine {} is not in this build; compiled: [{}]", engine, fmt::join(quoted, ", ")));
  }
  refuse_when_engine_fixed(c.live);
  pin(c, engine);
  return {{"engine", engine}, {"pinned", true}};
}

nlohmann::json engine_unpin(const Call& c) {
  refuse_when_engine_fixed(c.live);
  pin(c, std::nullopt);
  return recommended_unpinned();
}

// Clears the pin first and then replaces the whole stored choice with a default-constructed one,
// which drops the language overrides along with any guard setting.
nlohmann::json engine_reset(const Call& c) {
  // Refused whole: the overrides and guards stay as they are too.
  refuse_when_engine_fixed(c.live);
  pin(c, std::nullopt);
  try {
    model_choice::save_engine_choice(c.models, model_choice::EngineChoice{});
  } catch (const std::exception& e) {
    throw op_failed(e);
  }
  nlohmann::json out = recommended_unpinned();
  // These two values are written out, not read back, so they have to agree with the defaults of
  // EngineChoice.
  out["guardsEnabled"] = true;
  out["languageOverrides"] = nlohmann::json::object();
  return out;
}

// A read-change-write of engine-choice.json; an OpError of the change saves
// nothing and stands.
model_choice::EngineChoice change_choice(const Call& c,
                                         const std::function<void(model_choice::EngineChoice&)>& change) {
  try {
    return model_choice::modify_engine_choice(c.models, change);
  } catch (const OpError&) {
    // OpError derives from Error and would match the handler below as well. Catching it first
    // keeps its code, such as "invalid_params", from turning into "failed".
    throw;
  } catch (const std::exception& e) {
    throw op_failed(e);
  }
}

// Sets or clears the model for one language. The tag is normalised first and that form is both the
// key in the file and the language in the answer, so two spellings of one tag share an entry.
nlohmann::json engine_language(const Call& c) {
  const std::string text = required_param(c.params, "language");
  const std::string code = language_tag_error(language_tag_or_none(text), text);
  const auto model = optional_param(c.params, "model");
  // The checks run inside the change, against the choice that is about to be written. A throw from
  // the lambda leaves the file untouched.
  const auto saved = change_choice(c, [&](model_choice::EngineChoice& choice) {
    // Clearing an override that does not exist is not an error: erase then does nothing.
    if (!model) {
      choice.languages.erase(code);
      return;
    }
    const FoundModel found = find_model(c.models, *model);
    // The owner's own models carry no vetted language list; they go anywhere.
    if (!model_registry::covers_language(found.model, code) && !found.model.unverified) {
      throw op_error("invalid_params", fmt::format("{} does not list {} among its languages", *model, code));
    }
    choice.languages[code] = *model;
  });
  // Read from the saved choice, so after a clear the override is reported as null.
  const auto stored = saved.languages.find(code);
  return {{"effective", resolve_for_language(model_choice::catalog_with_own_models(c.models), code)},
          {"language", code},
          {"override", stored == saved.languages.end() ? nlohmann::json(nullptr) : nlohmann::json(stored->second)}};
}

// The flag is validated before the file is opened, so a bad value never reaches change_choice.
nlohmann::json guards_set(const Call& c) {
  const bool enabled = enabled_flag_error(bool_param(c.params, "enabled"));
  change_choice(c, [&](model_choice::EngineChoice& choice) { choice.guards_enabled = enabled; });
  return {{"guardsEnabled", enabled}};
}

// The switch and the counters are the user's own state, while the thresholds under settings come
// from the catalog in force.
nlohmann::json guards_stats(const Call& c) {
  const auto choice = model_choice::load_engine_choice(c.models);
  return {{"guardsEnabled", choice.guards_enabled},
          {"settings", model_registry::guard_settings_to_json(model_registry::load_catalog(c.models).guards)},
          {"stats", json::to_value(model_choice::load_guard_stats(c.models))}};
}

nlohmann::json metrics_op(const Call&) { return metrics::history_json(); }

nlohmann::json catalog_list(const Call& c) {
  const auto merged = model_choice::catalog_with_own_models(c.models);
  auto rows = nlohmann::json::array();
  for (const auto& m : merged.models) rows.push_back(catalog_row(m, c.models));
  return {{"models", std::move(rows)}, {"revision", merged.revision}};
}

// Shows the raw table, the overrides and the outcome for each language side by side.
nlohmann::json catalog_routing(const Call& c) {
  const auto merged = model_choice::catalog_with_own_models(c.models);
  const auto choice = model_choice::load_engine_choice(c.models);
  // Collects the languages of both the table and the overrides. A language with an override but no
  // table row is thus included, one present in both appears once, and the order is sorted.
  std::set<std::string> keys;
  for (const auto& [key, row] : merged.routing) keys.insert(key);
  for (const auto& [language, model] : choice.languages) keys.insert(language);
  nlohmann::json effective = nlohmann::json::object();
  for (const auto& key : keys) {
    // The key "*" is the row for no particular language, so it is resolved without one.
    effective[key] = resolve_for_language(merged, key == "*" ? std::nullopt : std::optional<std::string>(key));
  }
  return {{"effective", std::move(effective)},
          {"guardsEnabled", choice.guards_enabled},
          {"overrides", choice.languages},
          {"routing", merged.routing}};
}

// Explains the routing for a language, or for none when the parameter is absent.
nlohmann::json catalog_engine(const Call& c) {
  const auto language = optional_param(c.params, "language");
  const auto merged = model_choice::catalog_with_own_models(c.models);
  const std::string engine = engine_in_use(c.live);
  nlohmann::json out = resolve_for_language(merged, language);
  out["engine"] = engine;
  // The routed answer is given even when another engine is active, with a note that it does not
  // apply at the moment.
  if (engine != "routed") {
    out["note"] =
        fmt::format("the engine in use is {}, not routed: the routing table applies only to the routed engine", engine);
  }
  return out;
}

nlohmann::json catalog_version(const Call& c) {
  // The built-in and the effective catalog are loaded separately so their revisions can be
  // compared. Only a strictly higher revision counts as downloaded; with equal revisions the
  // source is reported as builtin.
  const auto builtin = model_registry::builtin_catalog();
  const auto effective = model_registry::load_catalog(c.models);
  return {{"builtinRevision", builtin.revision},
          {"issued", effective.issued},
          {"revision", effective.revision},
          {"schema", effective.schema},
          {"source", builtin.revision < effective.revision ? "downloaded" : "builtin"},
          {"url", model_registry::catalog_url()}};
}

// Fetches the published catalog into the models folder. An Error is reported as "unavailable",
// while any other exception means the refresh itself broke off and is reported as "failed".
nlohmann::json catalog_refresh(const Call& c) {
  model_registry::RefreshOutcome outcome;
  try {
    outcome = model_registry::refresh_catalog(model_registry::catalog_client(), c.models);
  } catch (const Error& e) {
    throw op_error("unavailable", fmt::format("the published catalog could not be used: {}", e.what()));
  } catch (const std::exception& e) {
    throw op_failed_task("the catalog refresh", e);
  }
  // The other outcomes mean that the catalog in use stays, so its revision is loaded and returned
  // with updated false.
  if (outcome.kind == model_registry::RefreshOutcome::Kind::Updated) {
    return {{"revision", outcome.revision}, {"updated", true}};
  }
  return {{"revision", model_registry::load_catalog(c.models).revision}, {"updated", false}};
}

}  // namespace

// ===========================================================================
// Installs

nlohmann::json download_status_json(const std::string& id) {
  const auto st = models::download_status(id);
  // JSON null means that no download is known for the id, which clients can tell apart from one
  // that has finished or failed.
  if (!st) return nullptr;
  const auto fraction = models::download_fraction(*st);
  // The fraction and the total stay null while they are not known, so a client must not read a
  // missing total as 0.
  return {{"doneBytes", st->done_bytes},
          {"error", text_or_null(st->error)},
          {"fraction", fraction ? nlohmann::json(*fraction) : nlohmann::json(nullptr)},
          {"phase", models::download_phase_text(st->phase)},
          {"totalBytes", st->total_bytes ? nlohmann::json(*st->total_bytes) : nlohmann::json(nullptr)}};
}

namespace {

// The error_code form keeps a missing or unreadable path from throwing; it just counts as not
// regular. Symbolic links are followed.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(p, ec));
}

// Turns the throwing check into a yes or no. A file that cannot be read therefore counts as a
// mismatch too.
bool sha256_matches(const fs::path& p, const std::string& sha256) {
  try {
    models::verify_file_sha256(p, sha256);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// Gives one row per file, in the order of the entry. A missing file gets sha256Ok false without
// any attempt to hash it.
nlohmann::json verify_model_files(const fs::path& models, const model_registry::ModelEntry& model) {
  auto out = nlohmann::json::array();
  for (const auto& file : model.files) {
    const fs::path p = models::model_file_path(model, models, file);
    const bool present = is_regular(p);
    out.push_back({{"name", file.name},
                   {"path", models::display_path(p)},
                   {"present", present},
                   {"sha256Ok", present && sha256_matches(p, file.sha256)}});
  }
  return out;
}

namespace {

// Text that does not name a built-in download gives no value, so the callers can go on to raise
// their own "not_found".
std::optional<models::DownloadTarget> builtin_target(const std::string& id, const fs::path& models) {
  try {
    return models::parse_download_target(id, models);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Tries the catalog and own models first and the built-in downloads second. Both paths start the
// download and return its status at once, so a client follows progress with models.status.
nlohmann::json models_download(const Call& c) {
  const std::string id = required_param(c.params, "id");
  std::optional<FoundModel> found;
  try {
    found = find_model(c.models, id);
  } catch (const OpError& not_found) {
    // When the built-in parser does not help either, the bare throw below passes on the original
    // "not_found" with its hint to catalog.list.
    auto target = builtin_target(id, c.models);
    // A Whisper file the owner placed has nowhere to be fetched from.
    if (!target || target->kind == models::DownloadTarget::Kind::LocalWhisperFile) throw;
    models::start_download(*target, c.models);
    return {{"download", download_status_json(target->registry_id())}, {"id", id}, {"started", true}};
  }
  // Covers own models added by path and also those added by URL, as both get a local_path.
  if (found->model.local_path) throw op_error("unsupported", "a model added from a local file has nothing to download");
  if (found->model.files.empty()) {
    throw op_error("unsupported",
                   "this model needs no download; Apple language packs are added with id apple-speech:<locale>");
  }
  models::start_catalog_download(found->model, c.models);
  return {{"download", download_status_json(id)}, {"id", id}, {"started", true}};
}

nlohmann::json models_status(const Call& c) {
  // A given id is always answered, with a null download when nothing is known about it; only
  // without an id are the active downloads listed.
  if (const auto id = optional_param(c.params, "id")) {
    return {{"download", download_status_json(*id)}, {"id", *id}};
  }
  auto ids = models::active_downloads();
  // Sorted so that repeated calls list the downloads in a stable order.
  std::sort(ids.begin(), ids.end());
  auto downloads = nlohmann::json::array();
  for (const auto& id : ids) downloads.push_back({{"download", download_status_json(id)}, {"id", id}});
  return {{"downloads", std::move(downloads)}};
}

nlohmann::json models_cancel(const Call& c) {
  const std::string id = required_param(c.params, "id");
  return {{"cancelled", models::cancel_download(id)}, {"id", id}};
}

// Forgets an own model under the models folder's lock; none when no own
// model has the id. A byom.json that does not read is kept in `damaged`.
std::optional<nlohmann::json> forget_own_model(const fs::path& models, const std::string& id,
                                               std::optional<Error>& damaged) {
  std::error_code ec;
  // Without a models folder there can be no own models, and the lock below would have nothing to
  // lock.
  if (!fs::is_directory(models, ec)) return std::nullopt;
  // Declared outside the try so that it is held from the read until the save. Releasing it earlier
  // would let another process change the list in between, and that change would be overwritten.
  std::optional<os::FolderLock> lock;
  model_registry::ByomStore store;
  try {
    lock.emplace(models);
    store = model_choice::read_own_models(models);
  } catch (const Error& e) {
    // Not reported at once: the id may belong to a catalog or built-in model, which can be removed
    // even when the own-model list does not read.
    damaged = e;
    return std::nullopt;
  }
  auto it = std::find_if(store.models.begin(), store.models.end(), [&](const auto& m) { return m.id == id; });
  if (it == store.models.end()) return std::nullopt;
  // Copied because erase invalidates the iterator, while the paths and the answer still need the
  // entry.
  const model_registry::ModelEntry own = *it;
  store.models.erase(it);
  // A file of the owner's (localPath) is theirs to keep.
  if (!own.local_path) {
    for (const auto& file : own.files) {
      // Dropping a remembered verification is only tidying up here, so a failure must not stop the
      // model from being forgotten.
      try {
        models::forget_verified_file(models::model_file_path(own, models, file));
      } catch (const std::exception&) {
      }
    }
  }
  try {
    model_choice::save_own_models(models, store);
  } catch (const std::exception& e) {
    throw op_failed(e);
  }
  return nlohmann::json{
      {"forgotten", true}, {"id", id}, {"removed", true}, {"userFileKept", text_or_null(own.local_path)}};
}

// Deletes the finished and the partial copy of each file. The result says removed false when there
// was nothing to delete, which is not an error.
nlohmann::json remove_catalog_model(const fs::path& models, const std::string& id,
                                    const model_registry::ModelEntry& model) {
  // A running download is still writing the partial file that would be deleted below.
  if (models::is_downloading(id)) throw op_error("busy", "this model is downloading; cancel it first");
  int removed = 0;
  for (const auto& file : model.files) {
    const fs::path place = models::model_file_path(model, models, file);
    for (const fs::path& p : {place, models::partial_path(place)}) {
      if (!is_regular(p)) continue;
      std::error_code ec;
      // remove also returns false, with no error set, when the file vanished in the meantime. Only
      // a real error stops the operation.
      if (!fs::remove(p, ec) && ec) throw op_failed_io(ec);
      // The remembered check result must go with the file, or a different file put at the same
      // path could be taken for verified.
      models::forget_verified_file(p);
      ++removed;
    }
  }
  // A model of several files may have a folder named after its id. remove deletes only an empty
  // directory, so foreign files in it stay.
  if (model.files.size() > 1) {
    std::error_code ignored;
    fs::remove(models / model.id, ignored);  // only when empty
  }
  return {{"id", id}, {"removed", removed > 0}};
}

// Looks for the id in three places in turn: own models, the catalog, then the built-in downloads.
nlohmann::json models_remove(const Call& c) {
  const std::string id = required_param(c.params, "id");
  // Refused for any model while a transcription runs, as nothing here knows which files the job
  // has open.
  if (c.busy) throw op_error("busy", "a transcription is running; remove the model when it finishes");
  std::optional<Error> damaged;
  if (auto forgotten = forget_own_model(c.models, id, damaged)) return *forgotten;
  try {
    const FoundModel found = find_model(c.models, id);
    return remove_catalog_model(c.models, id, found.model);
  } catch (const OpError& not_found) {
    // remove_catalog_model can throw as well, with "busy" or "failed". Those must reach the caller
    // and not lead on to the built-in models.
    if (not_found.code() != "not_found") throw;
    auto target = builtin_target(id, c.models);
    // The id may have named an own model of the file that did not read.
    if (!target && damaged) throw op_failed(*damaged);
    // Nothing knows the id, so the "not_found" of find_model is passed on.
    if (!target) throw;
    try {
      models::remove_model_files(*target, c.models);
    } catch (const Error& e) {
      throw op_failed(e);
    } catch (const std::exception& e) {
      throw op_failed_task("removing the model's files", e);
    }
    return {{"id", id}, {"removed", true}};
  }
}

nlohmann::json models_verify(const Call& c) {
  const std::string id = required_param(c.params, "id");
  const FoundModel found = find_model(c.models, id);
  nlohmann::json files;
  try {
    files = verify_model_files(c.models, found.model);
  } catch (const std::exception& e) {
    throw op_failed_task("checking the model's files", e);
  }
  // Worked out before the answer is built, because files is moved into it there.
  const bool ok = std::all_of(files.begin(), files.end(), [](const nlohmann::json& f) { return f["sha256Ok"] == true; });
  return {{"files", std::move(files)}, {"id", id}, {"ok", ok}};
}

}  // namespace

// ===========================================================================
// Own models

namespace {

constexpr std::string_view kOwnNote =
    "Unverified: no catalog hash vouches for this model. Use engine.language to route a language to it.";
constexpr std::string_view kDefaultLicense = "unknown (supplied by the user)";
// Fills the revision field of entries that come from a local path or a URL, which have no
// repository revision.
const std::string kNoRevision(40, '0');

// substr shortens the count to the text's length, so a text shorter than the prefix compares
// unequal without a size check.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
  // The size check has to come first: for a shorter text the subtraction would wrap around and
  // substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The formats that reach this are "gguf" and "ggml", so whatever is not gguf runs in whisper.cpp.
std::string runtime_for_format(std::string_view format) {
  return format == "gguf" ? "transcribe.cpp" : "whisper.cpp";
}

// Ids that name built-in downloads: an own model of that id would shadow
// them in every download and removal.
bool is_builtin_id(std::string_view id) {
  // The test is on the prefix, so ids with a locale such as apple-speech:en-US are covered as
  // well.
  if (id == "parakeet" || id == models::PARAKEET_MODEL_ID || starts_with(id, "apple-speech")) return true;
  return std::any_of(models::BUILTIN_WHISPER_MODELS.begin(), models::BUILTIN_WHISPER_MODELS.end(),
                     [&](const auto& row) { return row.id == id; });
}

// Loads the plain catalog without own models. The id of an existing own model therefore passes,
// and adding it again replaces it.
void refuse_catalog_id(const fs::path& models, const std::string& id) {
  const auto catalog = model_registry::load_catalog(models);
  if (std::any_of(catalog.models.begin(), catalog.models.end(), [&](const auto& m) { return m.id == id; })) {
    throw op_error("invalid_params", fmt::format("{} is a catalog model id; pass id=<another name>", id));
  }
}

// The id becomes a file place's owner and a download registry key.
void check_own_id(const fs::path& models, const std::string& id) {
  if (!model_registry::is_safe_name(id)) {
    throw op_error("invalid_params", fmt::format("{} cannot be an own model id", id));
  }
  refuse_catalog_id(models, id);
  if (is_builtin_id(id)) throw op_error("invalid_params", fmt::format("{} cannot be an own model id", id));
}

// Compares paths as text and does not resolve links. With the folder /m/own, /m/own/a gives "a"
// and is inside, /m/x gives "../x" and is not, and the folder itself gives "." and counts as
// inside.
bool inside(const fs::path& p, const fs::path& folder) {
  auto f = folder.lexically_normal();
  auto rel = p.lexically_normal().lexically_relative(f);
  return !rel.empty() && *rel.begin() != "..";
}

// Whether placing a fetched file at `place` for own model `id` would replace
// a file that belongs to anything else: a catalog, built-in or other own
// model's file, anything in the Parakeet folder or under "own" (for a
// repository file), or any file already there that is not this id's. A file
// under "own" that no model claims and that already holds `digest` is one
// an earlier add fetched and could not keep: the same bytes, free to take.
bool would_overwrite(const fs::path& models, const fs::path& place, const std::string& id, bool repository,
                     const std::optional<std::string>& digest = std::nullopt) {
  // Both sides of each comparison are normalised, so a place written as a/./b or a/c/../b is still
  // recognised as a/b.
  const fs::path normal = place.lexically_normal();
  auto same = [&](const fs::path& p) { return p.lexically_normal() == normal; };
  for (const auto& m : model_registry::load_catalog(models).models) {
    for (const auto& f : m.files) {
      if (same(models::model_file_path(m, models, f))) return true;
    }
  }
  for (const auto& row : models::BUILTIN_WHISPER_MODELS) {
    if (same(models / std::string(row.file))) return true;
  }
  // Repository files are placed under the models folder by their own path, so one named own/x or
  // lying in the Parakeet folder could land among files managed by others.
  if (repository && (inside(normal, models::parakeet_model_dir(models)) || inside(normal, models / "own"))) {
    return true;
  }
  bool ours = false;
  for (const auto& m : model_choice::load_own_models(models)) {
    for (const auto& f : m.files) {
      if (!same(models::model_file_path(m, models, f))) continue;
      // Another own model's claim refuses at once, while a claim by the same id only sets the
      // flag, so the remaining models are still checked.
      if (m.id != id) return true;
      ours = true;
    }
  }
  if (ours) return false;
  std::error_code ec;
  // Looks at the link itself, so a dangling symbolic link counts as something already there. A
  // status that cannot be read is not not_found either, and ends in a refusal.
  const auto type = fs::symlink_status(place, ec).type();
  if (type == fs::file_type::not_found) return false;
  if (digest && type == fs::file_type::regular && inside(normal, models / "own") && sha256_matches(place, *digest)) {
    return false;
  }
  return true;
}

// shown is the place as the user would know it, such as own/name, and appears only in the message.
void refuse_overwrite(const fs::path& models, const fs::path& place, const std::string& id, bool repository,
                      std::string_view shown, const std::optional<std::string>& digest = std::nullopt) {
  if (would_overwrite(models, place, id, repository, digest)) {
    throw op_error("invalid_params", fmt::format("{} would overwrite a file of the models folder", shown));
  }
}

// A failed size query becomes an OpError here, so callers never store a meaningless size.
std::uint64_t size_of(const fs::path& p) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  if (ec) throw op_failed_io(ec);
  return size;
}

// Builds the entry common to all three ways of adding. It is marked unverified and given to all
// platforms, as nothing is known about where it runs. Callers add local_path or license_url
// afterwards.
model_registry::ModelEntry own_entry(const OwnModelParams& params, std::string id, std::string title,
                                     std::string format, model_registry::FileEntry file) {
  model_registry::ModelEntry m;
  m.id = std::move(id);
  m.title = std::move(title) + " (your own)";
  // Taken from format before format is moved in the next statement; the order matters.
  m.runtime = runtime_for_format(format);
  m.format = std::move(format);
  m.license = params.license;
  m.languages = params.languages;
  m.platforms = {"*"};
  m.status = "available";
  m.files = {std::move(file)};
  m.unverified = true;
  return m;
}

// Registers a file where it lies, without copying it. The format is detected first because that is
// cheap, while hashing reads the whole file.
model_registry::ModelEntry add_from_path(const fs::path& models, const OwnModelParams& params) {
  const fs::path path(*params.path);
  auto format = detect_model_format(path);
  if (!format) throw op_error("unsupported", fmt::format("{} is not a GGUF or whisper.cpp ggml model", *params.path));
  std::string sha256;
  try {
    sha256 = file_sha256(path);
  } catch (const std::exception& e) {
    throw op_failed(e);
  }
  // lossy turns a file name that is not valid UTF-8 into text that can go into JSON.
  const std::string stem = utf8::lossy(path.filename().stem().native());
  const std::uint64_t size = size_of(path);
  std::string id = params.id.value_or(own_model_id(stem));
  check_own_id(models, id);
  auto m = own_entry(params, std::move(id), stem, *format,
                     {own_model_slug(stem), "local/file", kNoRevision, std::move(sha256), size});
  // Makes the entry point at the owner's file. This is also why models.remove keeps the file and
  // models.download refuses the model.
  m.local_path = *params.path;
  return m;
}

// A path inside the repository, never one that climbs out of the folder the
// download is placed in.
bool repository_relative(std::string_view file) {
  // An absolute path, with either kind of slash, would replace the models folder or escape it when
  // joined.
  if (file.empty() || file.front() == '/' || file.front() == '\\') return false;
  std::size_t start = 0;
  // Checks piece by piece, with both slashes as separators. "a/../b.gguf" is refused for its
  // middle piece, while "a..b/c.gguf" passes because ".." must be the whole piece. A trailing
  // slash leaves an empty last piece, which is why start may equal the size.
  while (start <= file.size()) {
    const auto end = file.find_first_of("/\\", start);
    const auto piece = file.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

// Only asks the hub about the file and fetches nothing. The entry has no local_path, so
// models.download can fetch it later.
model_registry::ModelEntry add_from_repository(const fs::path& models, const OwnModelParams& params) {
  if (!params.file) throw op_error("invalid_params", "a Hugging Face model needs file=<name in the repo>");
  const std::string& file = *params.file;
  std::string format;
  // The format has to be judged by the ending, as there are no bytes to look at yet.
  if (ends_with(file, ".gguf")) {
    format = "gguf";
  } else if (ends_with(file, ".bin")) {
    format = "ggml";
  } else {
    throw op_error("unsupported", "only .gguf (transcribe.cpp) and ggml .bin (whisper.cpp) files can run");
  }
  if (!repository_relative(file)) {
    throw op_error("invalid_params", fmt::format("file={} must be a path inside the repository", file));
  }
  std::string id = params.id.value_or(own_model_id(file));
  check_own_id(models, id);
  // Checked before the hub is asked, so a refused place costs no network request.
  refuse_overwrite(models, models / file, id, true, file);
  const std::string revision = params.revision.value_or("main");
  models::ProbedFile probed;
  try {
    probed = models::probe_hf_file(*params.repo, file, revision);
  } catch (const std::exception& e) {
    throw op_error("unavailable", e.what());
  }
  // The entry keeps the revision, hash and size that the probe returned, not the requested name
  // such as "main", which can move.
  auto m = own_entry(params, std::move(id), *params.repo + "/" + file, format,
                     {file, *params.repo, probed.revision, probed.sha256, probed.size});
  m.license_url = models::hf_endpoint() + "/" + *params.repo;
  return m;
}

// Both cases of hex digits are accepted; the caller lower-cases the text afterwards.
bool is_sha256_text(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           const char l = ascii::lower(c);
           return (l >= '0' && l <= '9') || (l >= 'a' && l <= 'f');
         });
}

// Fetches the file within this call, because its format can only be read from the bytes. A slow
// server therefore keeps the caller waiting, up to the timeout of the client.
model_registry::ModelEntry add_from_url(const fs::path& models, const OwnModelParams& params) {
  const std::string& url = *params.url;
  if (!starts_with(url, "https://")) throw op_error("invalid_params", "a URL must be https");
  if (!params.sha256 || !is_sha256_text(*params.sha256)) {
    throw op_error("invalid_params", "a URL model needs sha256=<64 hex digits> so it is checked before it is used");
  }
  // One spelling is used for the overwrite check, the download and the stored entry, whatever case
  // the user typed.
  const std::string digest = ascii::lowered(*params.sha256);
  // The last piece names the file in the folder: only a safe name may.
  std::string name = own_model_slug(std::string_view(url).substr(url.rfind('/') + 1));
  if (!model_registry::is_safe_name(name)) name = "model";
  std::string id = params.id.value_or(own_model_id(name));
  check_own_id(models, id);
  const fs::path target = models / "own" / name;
  // The digest is passed so that a matching file left by an earlier, unfinished add can be used
  // again and does not block this one.
  refuse_overwrite(models, target, id, false, "own/" + name, digest);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  // create_directories also returns false when the folder already exists, so the error code is
  // tested and not the result.
  if (ec) throw op_failed_io(ec);
  std::optional<http::Client> client;
  try {
    client = own_download_client();
  } catch (const std::exception& e) {
    throw op_failed(e);
  }
  try {
    models::download_file(*client, url, target, digest, std::nullopt, [](std::uint64_t) { return true; });
  } catch (const std::exception& e) {
    throw op_error("unavailable", e.what());
  }
  auto format = detect_model_format(target);
  if (!format) {
    // The matching hash only proves these are the bytes the user named, not that they are a model.
    // The file is deleted so that it does not linger under "own" without an owner.
    fs::remove(target, ec);
    throw op_error("unsupported", "the downloaded file is not a GGUF or whisper.cpp ggml model");
  }
  const std::uint64_t size = size_of(target);
  auto m = own_entry(params, std::move(id), url, *format, {name, "local/url", kNoRevision, digest, size});
  // Points the entry at the fetched file, which from then on is treated like a file of the
  // owner's: models.remove forgets the model and leaves the file.
  m.local_path = target.string();
  return m;
}

}  // namespace

model_registry::ModelEntry add_own_model(const fs::path& models, const OwnModelParams& params) {
  // Refused before any hashing, probing or download.
  if (params.id) check_own_id(models, *params.id);
  // With several sources given, path wins over repo and repo over url. An id derived from the
  // source is checked inside each branch.
  if (params.path) return add_from_path(models, params);
  if (params.repo) return add_from_repository(models, params);
  if (params.url) return add_from_url(models, params);
  throw op_error("invalid_params",
                 "give path=<local file>, or repo=<owner/name> file=<name>, or url=<https URL> sha256=<hex>");
}

// Checks only the first file, since own_entry puts exactly one into an entry. Reports each finding
// separately, and ok needs the file present, the format fitting the runtime and the hash
// unchanged.
nlohmann::json validate_own_model(const fs::path& models, const model_registry::ModelEntry& model) {
  if (model.files.empty()) throw op_error("failed", fmt::format("{} lists no file to check", model.id));
  const auto& file = model.files.front();
  const fs::path p = models::model_file_path(model, models, file);
  std::error_code ec;
  const auto st = fs::status(p, ec);
  const bool present = !ec && fs::exists(st) && !fs::is_directory(st);
  const auto format = detect_model_format(p);
  // An unrecognised format is an empty optional, which equals neither name, so matches becomes
  // false.
  const bool matches = (format == "gguf" && model.runtime == "transcribe.cpp") ||
                       (format == "ggml" && model.runtime == "whisper.cpp");
  const bool sha_ok = present && sha256_matches(p, file.sha256);
  // runtimeInstalled is reported but does not count towards ok. verified stays false however well
  // the checks go, because no catalog vouches for the file.
  return {{"format", text_or_null(format)},
          {"id", model.id},
          {"ok", present && matches && sha_ok},
          {"present", present},
          {"runtime", model.runtime},
          {"runtimeInstalled", models::runtime_installed(model.runtime)},
          {"runtimeMatches", matches},
          {"sha256Ok", sha_ok},
          {"verified", false}};
}

std::optional<std::string> detect_model_format(const fs::path& path) {
  // A FIFO or a device would block the open or never end.
  if (!is_regular(path)) return std::nullopt;
  // The path could have been replaced since the check above; O_NONBLOCK keeps the open from
  // hanging on a FIFO even then. O_CLOEXEC keeps the descriptor out of child processes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  char magic[4];
  std::size_t got = 0;
  while (got < sizeof magic) {
    const ssize_t n = ::read(fd, magic + got, sizeof magic - got);
    // A read interrupted by a signal is repeated, and a short read is continued until four bytes
    // are in. The end of the file or another error leaves got below four, which means no format.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got < sizeof magic) return std::nullopt;
  const std::string_view head(magic, sizeof magic);
  if (head == "GGUF") return "gguf";
  // The ggml magic is the number 0x67676d6c stored in little-endian order, so its bytes 6c 6d 67
  // 67 read as "lmgg".
  if (head == "lmgg") return "ggml";
  return std::nullopt;
}

// Makes a name of lower-case ASCII letters, digits, dots and hyphens. "Größe 1.gguf" becomes
// "gr--e-1.gguf": ö and ß give one hyphen each, the space another. May return an empty string.
std::string own_model_slug(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes of the form 10xxxxxx continue a UTF-8 character whose first byte has already given its
    // hyphen.
    if ((c & 0xC0) == 0x80) continue;  // one "-" per character, not per byte
    const char l = ascii::lower(ch);
    const bool keep = (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '.';
    out.push_back(keep ? l : '-');
  }
  const auto first = out.find_first_not_of('-');
  // Text without a usable character consists of hyphens only, and the trimming below would have no
  // position to start from.
  if (first == std::string::npos) return "";
  out = out.substr(first, out.find_last_not_of('-') - first + 1);
  // Cutting by bytes cannot split a character, as only ASCII is left at this point.
  if (out.size() > 48) out.resize(48);
  return out;
}

// The prefix keeps derived ids recognisable and prevents an empty id when the slug is empty.
std::string own_model_id(std::string_view text) { return "byom-" + own_model_slug(text); }

std::string file_sha256(const fs::path& path) { return crypto::sha256_file_hex(path); }

http::ClientBuilder own_download_builder() {
  http::ClientBuilder b;
  // Allows 30 seconds to connect and an hour for the whole transfer, which leaves room for large
  // files.
  b.connect_timeout(std::chrono::seconds(30)).timeout(std::chrono::seconds(3600)).follow_redirects(10).https_only();
  return b;
}

// A replaceable function object that add_from_url calls once per download, so another client can
// be put in without changing that code. It must not be left empty.
std::function<http::Client()> own_download_client = [] { return own_download_builder().build(); };

namespace {

// Reads the parameters, lets add_own_model examine or fetch the model, then stores the entry. The
// list is read once up front only to find out whether it can be read; its content is not used.
nlohmann::json models_add(const Call& c) {
  OwnModelParams p;
  if (auto languages = list_param(c.params, "languages")) p.languages = std::move(*languages);
  p.license = optional_param(c.params, "license").value_or(std::string(kDefaultLicense));
  p.path = optional_param(c.params, "path");
  p.repo = optional_param(c.params, "repo");
  p.url = optional_param(c.params, "url");
  p.file = optional_param(c.params, "file");
  p.revision = optional_param(c.params, "revision");
  p.sha256 = optional_param(c.params, "sha256");
  p.id = optional_param(c.params, "id");
  // A byom.json that would be saved over is refused before any work is done.
  try {
    model_choice::read_own_models(c.models);
  } catch (const std::exception& e) {
    throw op_failed(e);
  }
  model_registry::ModelEntry entry;
  try {
    entry = add_own_model(c.models, p);
  } catch (const OpError&) {
    throw;
  } catch (const std::exception& e) {
    throw op_failed_task("adding the model", e);
  }
  // Checked again because adding can take long, and a catalog refreshed meanwhile may have brought
  // in the same id.
  refuse_catalog_id(c.models, entry.id);
  try {
    // The list is changed as it stands now, not as it was read at the start, so entries added
    // meanwhile are kept.
    model_choice::modify_own_models(c.models, [&](model_registry::ByomStore& store) {
      // An earlier entry with this id is dropped first, so adding twice replaces the model and ids
      // stay unique.
      std::erase_if(store.models, [&](const auto& m) { return m.id == entry.id; });
      store.models.push_back(entry);
    });
  } catch (const std::exception& e) {
    throw op_failed(e);
  }
  return {{"added", catalog_row(entry, c.models)}, {"note", kOwnNote}};
}

nlohmann::json models_validate(const Call& c) {
  const std::string id = required_param(c.params, "id");
  const FoundModel found = find_model(c.models, id);
  // Catalog models are turned away because their check covers all files against the catalog
  // hashes, which is what models.verify does.
  if (!found.model.unverified) {
    throw op_error("unsupported", "models.validate is for your own models; use models.verify for catalog models");
  }
  return validate_own_model(c.models, found.model);
}

nlohmann::json stt_transcribe_body(const Call& c) { return stt_transcribe(c.params); }
nlohmann::json stt_compare_body(const Call& c) { return stt_compare(c.params); }

// Maps operation names to handlers. The keys are views of string literals and stay valid; the
// table is built once, on the first call. The names must match those in OPS exactly.
const std::map<std::string_view, Body>& bodies() {
  static const std::map<std::string_view, Body> table = {
      {"catalog.list", catalog_list},       {"catalog.routing", catalog_routing},
      {"catalog.engine", catalog_engine},   {"catalog.version", catalog_version},
      {"catalog.refresh", catalog_refresh}, {"models.download", models_download},
      {"models.status", models_status},     {"models.cancel", models_cancel},
      {"models.remove", models_remove},     {"models.verify", models_verify},
      {"models.add", models_add},           {"models.validate", models_validate},
      {"engine.show", engine_show},         {"engine.set", engine_set},
      {"engine.unpin", engine_unpin},       {"engine.language", engine_language},
      {"engine.reset", engine_reset},       {"guards.set", guards_set},
      {"guards.stats", guards_stats},       {"metrics", metrics_op},
      {"stt.transcribe", stt_transcribe_body}, {"stt.compare", stt_compare_body},
  };
  return table;
}

}  // namespace

// Entry point for callers. Handlers throw OpError for expected failures, and this function lets
// exceptions through unchanged.
nlohmann::json run_model_op(config::Config* live, bool busy, std::string_view op, const nlohmann::json& params) {
  // A named local because Call stores a reference to it, which has to last until the handler
  // returns.
  const fs::path models = models::models_dir();
  // "ops" is not a row of OPS, so it must be answered before the lookup, which would refuse it.
  if (op == "ops") return nlohmann::json{{"ops", ops_json()}};
  const OpSpec* spec = find_op(op);
  if (!spec) throw op_error("not_found", fmt::format("no operation {}; see `quillfen models op ops`", op));
  const auto& table = bodies();
  auto body = table.find(spec->op);
  if (body == table.end()) {
    throw op_error("unavailable", fmt::format("model operation {} is not built yet", spec->op));
  }
  // busy reaches the handlers through the Call; models_remove is the one that acts on it.
  return body->second(Call{live, busy, params, models});
}

// Turns the models that can run on the given platform into list entries, keeping the order of the
// input.
std::vector<models::ModelInfo> catalog_model_infos(const std::vector<model_registry::ModelEntry>& models,
                                                   std::string_view platform,
                                                   const std::filesystem::path& models_folder) {
  std::vector<models::ModelInfo> out;
  for (const auto& m : models) {
    if (catalog_model_runs_here(m, platform)) out.push_back(catalog_model_info(m, models_folder));
  }
  return out;
}

// Narrower than runnable_here in one way and wider in another: only transcribe.cpp models pass and
// withdrawn ones do not, but neither installed runtimes nor memory are looked at.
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
    // A missing file counts as 0 bytes. With files of 100 and 50 bytes of which only the first is
    // there, size is 150 and on_disk is 100.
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
  // Left unset when nothing is on disk, so that "no files" and a size are told apart.
  if (on_disk > 0) info.on_disk_bytes = on_disk;
  info.languages = model.languages;
  info.languages_label = fmt::format("{}", fmt::join(model.languages, ", "));
  info.location = models::display_path(models_folder);
  if (model.unverified) info.detail = "Added by you: unverified.";
  // A model with a local_path has no source to fetch from, so it is not offered for download even
  // when its file is gone.
  info.can_download = !installed && !model.local_path;
  // Depends on bytes on disk and not on installed, so an incomplete model can be cleared away too.
  info.can_remove = on_disk > 0;
  return info;
}

}  // namespace quillfen::model_control
