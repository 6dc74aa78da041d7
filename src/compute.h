// Compute lanes: how many jobs may run at once, and on which lane.
#pragma once
#include <optional>
#include <string>
#include <tuple>

#include "platform/json.h"

namespace quillfen::compute {

// ===========================================================================
// Records: the compute-lane policy (compute-lanes.json, PUT
// /api/compute-lanes, the remote configuration's `computeLanes` section)
//
// These records refuse keys they do not know. File form json::write_pretty,
// value form json::to_value.

// A recorded benchmark result.
struct BenchmarkGate {
  std::string evidence;
  std::string strategy;
  double speedup = 0;  // written with ".0" after a whole number
  bool quality_passed = false;
  bool thermal_passed = false;
  bool operator==(const BenchmarkGate&) const = default;
};

struct Policy {
  bool overlap = false;
  bool apple_fast_pass = false;
  bool second_engine = false;
  std::optional<BenchmarkGate> benchmark;  // written as null when absent
  bool operator==(const Policy&) const = default;
};

}  // namespace quillfen::compute

namespace quillfen::json {

template <>
struct Shape<compute::BenchmarkGate> {
  using T = compute::BenchmarkGate;
  static constexpr std::string_view name = "BenchmarkGate";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{
      json::required("evidence", &T::evidence), json::required("strategy", &T::strategy),
      json::required("speedup", &T::speedup), json::required("qualityPassed", &T::quality_passed),
      json::required("thermalPassed", &T::thermal_passed)};
};

template <>
struct Shape<compute::Policy> {
  using T = compute::Policy;
  static constexpr std::string_view name = "Policy";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields =
      std::tuple{json::required("overlap", &T::overlap), json::required("appleFastPass", &T::apple_fast_pass),
                 json::required("secondEngine", &T::second_engine), json::optional("benchmark", &T::benchmark)};
};

}  // namespace quillfen::json
