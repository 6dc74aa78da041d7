// The run priority: how hard the daemon may work ("low", "balanced", "high").
#pragma once
#include <array>
#include <optional>
#include <string_view>
#include <tuple>

#include "platform/json.h"

namespace quillfen::run_priority {

// ===========================================================================
// Records: the run priority and run-priority.json

enum class RunPriority { Low, Balanced, High };

// run-priority.json: {"priority": ...}, written in file form.
struct Stored {
  RunPriority priority = RunPriority::Balanced;
  bool operator==(const Stored&) const = default;
};

// "low", "balanced" or "high".
std::string_view as_str(RunPriority p);

// Surrounding white space (Unicode) dropped, ASCII letters compared without
// regard to case: "low", "balanced" and "high" give those priorities; every
// other text, the empty text included, gives nothing.
std::optional<RunPriority> parse_run_priority(std::string_view text);

}  // namespace quillfen::run_priority

namespace quillfen {
using run_priority::RunPriority;
}

namespace quillfen::json {

template <>
struct Shape<run_priority::RunPriority> {
  static constexpr std::array<std::string_view, 3> variants = {"low", "balanced", "high"};
};

template <>
struct Shape<run_priority::Stored> {
  using T = run_priority::Stored;
  static constexpr std::string_view name = "Stored";
  static constexpr auto fields = std::tuple{json::required("priority", &T::priority)};
};

}  // namespace quillfen::json
