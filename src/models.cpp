#include "models.h"

namespace quillfen::models {

// ===========================================================================
// Records

namespace detail {

EngineInfoWire to_wire(const EngineInfo& e) {
  return EngineInfoWire{e.id,       e.name,     e.summary,   e.recommended,
                        e.selected, e.ready,    e.status,    e.detail,
                        e.location, e.model_ids,
                        e.add_languages.empty() ? std::nullopt : std::optional(e.add_languages)};
}

EngineInfo from_wire(EngineInfoWire&& w) {
  return EngineInfo{std::move(w.id),       std::move(w.name),     std::move(w.summary),  w.recommended,
                    w.selected,            w.ready,               std::move(w.status),   std::move(w.detail),
                    std::move(w.location), std::move(w.model_ids), std::move(w.add_languages).value_or(std::vector<AddLanguage>{})};
}

}  // namespace detail

}  // namespace quillfen::models
