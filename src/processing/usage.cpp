/*
 * Prices model calls and turns a provider's reply into a usage record. A caller first gets a price
 * from price_for_model, where the settings take precedence over the built-in table, and then
 * passes it to usage_from_response, which falls back on it when the reply states no usable cost.
 * The built-in prices and the provider presets are JSON text in the program, and their parsed
 * forms are built on first use and then shared.
 */
#include <cmath>

#include <map>

#include <nlohmann/json.hpp>

#include "processing.h"
#include "processing/requests.h"

namespace quillfen::processing {

namespace {

// Read with the owner's price reader at every lookup, so the two forms can
// never disagree.
constexpr std::string_view kBuiltinPrices = R"({
  "whisper-1": {"audioPerSecond": 0.0001},
  "gpt-4o-mini-transcribe": {"audioPerSecond": 0.00005},
  "openai/whisper-large-v3-turbo": {"audioPerSecond": 0.000003},
  "openai/gpt-4o-mini": {"inputPerMillion": 0.15, "outputPerMillion": 0.6},
  "openai/gpt-4o": {"inputPerMillion": 2.5, "outputPerMillion": 10.0},
  "anthropic/claude-haiku-4.5": {"inputPerMillion": 1.0, "outputPerMillion": 5.0},
  "google/gemini-3.8-flash": {"inputPerMillion": 0.75, "outputPerMillion": 3.75}
})";

// Gives a value only for a nonnegative whole number; a negative, a fraction, a string or a missing
// key gives nullopt, which lets the caller try another key. The signed branch is needed because
// the JSON library can hold a nonnegative integer in signed form.
std::optional<std::uint64_t> count(const nlohmann::json& usage, const char* key) {
  const auto* v = json_member(usage, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::optional<double> number(const nlohmann::json& usage, const char* key) {
  const auto* v = json_member(usage, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// Two starting points the dashboard offers: every stage local but the
// transcription, which goes to the named provider's OpenAI-compatible API.
constexpr std::string_view kProviderPresets = R"({
  "openai": {
    "providers": [{"id": "openai", "baseUrl": "https://api.openai.com/v1", "audioInput": true, "budgetUsd": 10}],
    "transcription": {"provider": "openai", "model": "whisper-1",
                      "params": {"chunkSeconds": 600, "language": "en", "temperature": 0}},
    "classification": {"provider": "local", "model": "heuristics", "params": {}},
    "diarization": {"provider": "local", "model": "none", "params": {}}
  },
  "openrouter": {
    "providers": [{"id": "openrouter", "baseUrl": "https://openrouter.ai/api/v1", "audioInput": true,
                   "budgetUsd": 10}],
    "transcription": {"provider": "openrouter", "model": "openai/whisper-large-v3-turbo",
                      "params": {"chunkSeconds": 60, "language": "en"}},
    "classification": {"provider": "local", "model": "heuristics", "params": {}},
    "diarization": {"provider": "local", "model": "none", "params": {}}
  }
})";

}  // namespace

// Parsed on the first call and kept until the program ends, so callers may hold on to the
// reference. Initialisation of a local static is thread-safe.
const nlohmann::json& provider_presets() {
  static const nlohmann::json presets = nlohmann::json::parse(kProviderPresets);
  return presets;
}

const nlohmann::json& builtin_price_table() {
  static const nlohmann::json table = nlohmann::json::parse(kBuiltinPrices);
  return table;
}

// The model name must match exactly. A custom entry replaces the built-in one as a whole, so its
// prices count even where they are 0.
std::optional<Price> price_for_model(const Processing& settings, std::string_view model) {
  if (auto it = settings.prices.find(std::string(model)); it != settings.prices.end()) return it->second;
  try {
    const auto table = json::read<std::map<std::string, Price>>(kBuiltinPrices);
    if (auto it = table.find(std::string(model)); it != table.end()) return it->second;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// A reply that isn't an object, or has no usage object, is read as an empty one, so every field
// takes its fallback and the call still counts as one request.
Usage usage_from_response(const nlohmann::json& answer, double audio_seconds,
                          std::chrono::steady_clock::time_point start, const Price& price,
                          std::chrono::steady_clock::time_point now) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const nlohmann::json* usage = &kEmpty;
  if (answer.is_object()) {
    if (const auto* u = json_member(answer, "usage"); u && u->is_object()) usage = u;
  }
  Usage out;
  // The second key is used only when the first gives no count; a reported 0 is kept.
  out.input_tokens = count(*usage, "prompt_tokens").value_or(count(*usage, "input_tokens").value_or(0));
  out.output_tokens = count(*usage, "completion_tokens").value_or(count(*usage, "output_tokens").value_or(0));
  // Seconds reported by the provider take precedence over the length the caller measured, and they
  // feed the estimate below.
  out.audio_seconds = number(*usage, "audio_seconds").value_or(number(*usage, "seconds").value_or(audio_seconds));
  out.requests = 1;
  // An end before the start gives 0, since a negative duration cast to unsigned would become a
  // huge number.
  out.latency_ms =
      now < start ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
  const auto cost = number(*usage, "cost");
  // A reported cost of 0 is accepted as it stands; a negative or non-finite one is replaced by the
  // estimate.
  if (cost && std::isfinite(*cost) && *cost >= 0) {
    out.estimated_cost_usd = *cost;
  } else {
    // Token prices are per million and audio prices per second. At 0.15 in and 0.6 out, 2,000
    // input and 500 output tokens give (300 + 300) / 1,000,000 = 0.0006; 600 seconds at 0.0001 add
    // 0.06.
    out.estimated_cost_usd = price.audio_per_second * out.audio_seconds +
                             (static_cast<double>(out.input_tokens) * price.input_per_million +
                              static_cast<double>(out.output_tokens) * price.output_per_million) /
                                 1'000'000.0;
  }
  return out;
}

// Reads the clock at the time of the call, so call it right after the reply has been handled or
// the latency will include other work.
Usage usage_from_response(const nlohmann::json& answer, double audio_seconds,
                          std::chrono::steady_clock::time_point start, const Price& price) {
  return usage_from_response(answer, audio_seconds, start, price, std::chrono::steady_clock::now());
}

}  // namespace quillfen::processing
