// Model catalog and downloads: the models document shown to the owner.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json.h"

namespace quillfen::models {

// ===========================================================================
// Records: the models document (`models --json`, the local API's model list)

struct HostInfo {
  std::string os;
  std::optional<std::string> os_version;
  std::string arch;
  std::optional<std::uint64_t> memory_bytes;
  bool operator==(const HostInfo&) const = default;
};

// A language the owner can add to an engine.
struct AddLanguage {
  std::string locale;
  std::string name;
  bool operator==(const AddLanguage&) const = default;
};

// One speech engine. `addLanguages` is written only when the list is not
// empty.
struct EngineInfo {
  std::string id;
  std::string name;
  std::string summary;
  bool recommended = false;
  bool selected = false;
  bool ready = false;
  std::string status;
  std::optional<std::string> detail;
  std::optional<std::string> location;
  std::vector<std::string> model_ids;
  std::vector<AddLanguage> add_languages;
  bool operator==(const EngineInfo&) const = default;
};

// One model; the single-model routes answer one of these in compact form.
struct ModelInfo {
  std::string id;
  std::string engine;
  std::string name;
  std::string purpose;
  std::string kind;
  std::string status;
  std::optional<std::string> phase;
  std::optional<double> progress;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::uint64_t> on_disk_bytes;
  std::vector<std::string> languages;
  std::string languages_label;
  std::optional<std::string> location;
  std::optional<std::string> detail;
  std::optional<std::string> error;
  bool can_download = false;
  bool can_remove = false;
  bool operator==(const ModelInfo&) const = default;
};

// Written in file form by `models --json`, in compact form by the local API.
struct ModelsDocument {
  HostInfo host;
  std::string recommended_engine;
  std::string selected_engine;
  std::vector<EngineInfo> engines;
  std::vector<ModelInfo> models;
  std::string models_dir;
  std::optional<std::uint64_t> disk_free_bytes;
  bool operator==(const ModelsDocument&) const = default;
};

}  // namespace quillfen::models

namespace quillfen {
using models::ModelsDocument;
}

namespace quillfen::json {

template <>
struct Shape<models::HostInfo> {
  using T = models::HostInfo;
  static constexpr std::string_view name = "HostInfo";
  static constexpr auto fields = std::tuple{json::required("os", &T::os), json::optional("osVersion", &T::os_version),
                                            json::required("arch", &T::arch),
                                            json::optional("memoryBytes", &T::memory_bytes)};
};

template <>
struct Shape<models::AddLanguage> {
  using T = models::AddLanguage;
  static constexpr std::string_view name = "AddLanguage";
  static constexpr auto fields = std::tuple{json::required("locale", &T::locale), json::required("name", &T::name)};
};

template <>
struct Shape<models::EngineInfo> {
  using T = models::EngineInfo;
  static constexpr std::string_view name = "EngineInfo";
  static constexpr auto fields = std::tuple{
      json::required("id", &T::id),           json::required("name", &T::name),
      json::required("summary", &T::summary), json::required("recommended", &T::recommended),
      json::required("selected", &T::selected), json::required("ready", &T::ready),
      json::required("status", &T::status),   json::optional("detail", &T::detail),
      json::optional("location", &T::location), json::required("modelIds", &T::model_ids),
      json::defaulted("addLanguages", &T::add_languages, json::omit_when_empty)};
};

template <>
struct Shape<models::ModelInfo> {
  using T = models::ModelInfo;
  static constexpr std::string_view name = "ModelInfo";
  static constexpr auto fields = std::tuple{
      json::required("id", &T::id),
      json::required("engine", &T::engine),
      json::required("name", &T::name),
      json::required("purpose", &T::purpose),
      json::required("kind", &T::kind),
      json::required("status", &T::status),
      json::optional("phase", &T::phase),
      json::optional("progress", &T::progress),
      json::optional("sizeBytes", &T::size_bytes),
      json::optional("onDiskBytes", &T::on_disk_bytes),
      json::required("languages", &T::languages),
      json::required("languagesLabel", &T::languages_label),
      json::optional("location", &T::location),
      json::optional("detail", &T::detail),
      json::optional("error", &T::error),
      json::required("canDownload", &T::can_download),
      json::required("canRemove", &T::can_remove)};
};

template <>
struct Shape<models::ModelsDocument> {
  using T = models::ModelsDocument;
  static constexpr std::string_view name = "ModelsDocument";
  static constexpr auto fields = std::tuple{
      json::required("host", &T::host),
      json::required("recommendedEngine", &T::recommended_engine),
      json::required("selectedEngine", &T::selected_engine),
      json::required("engines", &T::engines),
      json::required("models", &T::models),
      json::required("modelsDir", &T::models_dir),
      json::optional("diskFreeBytes", &T::disk_free_bytes)};
};

}  // namespace quillfen::json
