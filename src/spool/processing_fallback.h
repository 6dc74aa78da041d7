// Stand-in for the processing records until processing.h lands: the same
// Params, Stage and Usage with the same JSON shapes. Remove with it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "platform/json.h"

namespace quillfen::processing {

// Settings for one stage. An empty optional means the setting was not given, which differs from a
// given 0 or "".
struct Params {
  std::optional<double> temperature;
  std::optional<std::uint32_t> chunk_seconds;
  std::optional<std::string> language;
  std::optional<std::string> prompt;
  std::optional<double> threshold;
  std::optional<double> max_cost_usd;
  std::optional<std::int64_t> seed;
  bool operator==(const Params&) const = default;
};

// Two stages are equal only when provider, model and every parameter match, with doubles compared
// exactly.
struct Stage {
  std::string provider;
  std::string model;
  Params params;
  bool operator==(const Stage&) const = default;
};

// Starts at zero throughout, so a fresh value can serve as the start of a running total.
struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  double audio_seconds = 0;
  std::uint64_t requests = 0;
  std::uint64_t latency_ms = 0;
  double estimated_cost_usd = 0;
  bool operator==(const Usage&) const = default;
};

}  // namespace quillfen::processing

namespace quillfen::json {

// Ties each member to its JSON key, such as chunk_seconds to "chunkSeconds". all_default agrees
// with the field list, where every entry is optional; keep the two in step when adding a field.
template <>
struct Shape<processing::Params> {
  using T = processing::Params;
  static constexpr std::string_view name = "Params";
  static constexpr bool all_default = true;
  static constexpr auto fields = std::tuple{
      json::optional("temperature", &T::temperature),   json::optional("chunkSeconds", &T::chunk_seconds),
      json::optional("language", &T::language),         json::optional("prompt", &T::prompt),
      json::optional("threshold", &T::threshold),       json::optional("maxCostUsd", &T::max_cost_usd),
      json::optional("seed", &T::seed)};
};

// Every counter is required here, so a zero is a stated value and not a missing one.
template <>
struct Shape<processing::Usage> {
  using T = processing::Usage;
  static constexpr std::string_view name = "Usage";
  static constexpr auto fields = std::tuple{
      json::required("inputTokens", &T::input_tokens),   json::required("outputTokens", &T::output_tokens),
      json::required("audioSeconds", &T::audio_seconds), json::required("requests", &T::requests),
      json::required("latencyMs", &T::latency_ms),       json::required("estimatedCostUsd", &T::estimated_cost_usd)};
};

}  // namespace quillfen::json

namespace quillfen::processing {
// Stands in a reopened namespace because Shape<Usage> must be specialized before the first code
// that makes the compiler instantiate it.
inline std::string serialize_usage(const Usage& u) { return json::write(u); }
}  // namespace quillfen::processing
