#include "model_registry.h"

#include <nlohmann/json.hpp>

namespace quillfen::model_registry {

// ===========================================================================
// Records

nlohmann::json guard_settings_to_json(const GuardSettings& g) { return json::to_value(g); }

namespace detail {

ModelEntryWire to_wire(const ModelEntry& e) {
  return ModelEntryWire{e.id,        e.title,         e.runtime,   e.format, e.license, e.license_url,
                        e.languages, e.quality,       e.min_ram_bytes, e.platforms, e.status, e.flags,
                        e.files,     e.local_path,    e.unverified ? std::optional<bool>(true) : std::nullopt};
}

ModelEntry from_wire(ModelEntryWire&& w) {
  return ModelEntry{std::move(w.id),        std::move(w.title),     std::move(w.runtime),
                    std::move(w.format),    std::move(w.license),   std::move(w.license_url),
                    std::move(w.languages), std::move(w.quality),   w.min_ram_bytes,
                    std::move(w.platforms), std::move(w.status),    std::move(w.flags),
                    std::move(w.files),     std::move(w.local_path), w.unverified.value_or(false)};
}

void refuse_null_flag(const std::optional<bool>& v) {
  if (!v) throw json::Invalid("invalid type: null, expected a boolean");
}

}  // namespace detail

}  // namespace quillfen::model_registry
