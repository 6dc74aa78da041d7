// Processing stages and segment classification.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/json.h"

namespace quillfen::processing {

// ===========================================================================
// Records: the processing settings and what travels with them
//
// One mapping serves processing.json, the remote configuration's
// `processing` section, the local API's processing body and reply, the
// heartbeat, the spool's stage rows and the statistics snapshot. Three
// writing forms: the file form (json::write_pretty, two-space indent), the
// compact form (json::write) and the value form (json::to_value, object keys
// in byte order).

// Parameters of one stage; every one optional, all null when unset.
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

// One stage: "local" or a provider id, the model, its parameters.
struct Stage {
  std::string provider;
  std::string model;
  Params params;
  bool operator==(const Stage&) const = default;
};

// An OpenAI-compatible provider the stages may name.
struct Provider {
  std::string id;
  std::string base_url;
  bool audio_input = false;
  std::optional<double> budget_usd;
  bool operator==(const Provider&) const = default;
};

// US dollars; an empty object prices everything at zero.
struct Price {
  double input_per_million = 0;
  double output_per_million = 0;
  double audio_per_second = 0;
  bool operator==(const Price&) const = default;
};

// The versioned tunables of the segment classifier. The member defaults are
// the per-key defaults a reader fills in for a present policy lacking the
// key; the built-in policy (default_classification_policy) differs from them
// in sponsorChapterPatterns and sponsorChapterBoost.
struct ClassificationPolicy {
  std::string version;
  double skippable_confidence = 0;
  double merge_gap_seconds = 0;
  double boundary_search_seconds = 0;
  double recurrence_boost = 0;
  double acoustic_boost = 0;
  double speaker_boost = 0;
  double loudness_jump_db = 0;
  double music_flux_threshold = 0;
  double tease_max_seconds = 0;
  double max_sponsor_read_seconds = 600;
  double explicit_sponsor_confidence = 0.85;
  std::vector<std::string> sponsor_chapter_patterns;
  double sponsor_chapter_boost = 0;
  double classification_window_overlap_seconds = 20;
  double self_recurrence_minimum_seconds = 20;
  std::uint64_t self_recurrence_minimum_votes = 400;
  double self_recurrence_minimum_separation_seconds = 60;
  double bumper_max_seconds = 15;
  std::uint64_t bumper_max_words = 8;
  double min_content_span_seconds = 2;
  double content_span_confidence = 0.75;
  bool operator==(const ClassificationPolicy&) const = default;
};

// Provider "local", model "topic", no parameters: what a Processing without
// `chapterTitles` reads as.
Stage default_chapter_titles_stage();
// The built-in policy "tavro-segments-18", read once from text compiled into
// the program: what a Processing without `classificationPolicy` reads as.
ClassificationPolicy default_classification_policy();

// The processing settings (processing.json). The two defaulted stages start
// out as what a reader gives a missing key.
struct Processing {
  std::vector<Provider> providers;
  std::map<std::string, Price> prices;  // by model id; written in byte order
  Stage transcription;
  Stage classification;
  Stage diarization;
  Stage chapter_titles = default_chapter_titles_stage();
  ClassificationPolicy classification_policy = default_classification_policy();
  bool operator==(const Processing&) const = default;
};

// The active processing settings of the data directory: processing.json,
// else the built-in presets. Never fails: an unreadable or unparsable file
// falls through to the presets.
Processing load_settings(const std::filesystem::path& data_dir);

// One provider request's usage and cost.
struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  double audio_seconds = 0;
  std::uint64_t requests = 0;
  std::uint64_t latency_ms = 0;
  double estimated_cost_usd = 0;
  bool operator==(const Usage&) const = default;
};

// Value form (local API reply, heartbeat, command output).
nlohmann::json processing_to_json(const Processing& p);
// File form (processing.json, the remote configuration file).
std::string serialize_processing(const Processing& p);
// Value form of a Usage (API replies, command output).
nlohmann::json usage_to_json(const Usage& u);
// Compact form of a Usage (spool stage rows, the statistics snapshot).
std::string serialize_usage(const Usage& u);

}  // namespace quillfen::processing

namespace quillfen::json {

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

template <>
struct Shape<processing::Stage> {
  using T = processing::Stage;
  static constexpr std::string_view name = "Stage";
  static constexpr auto fields = std::tuple{json::required("provider", &T::provider),
                                            json::required("model", &T::model),
                                            json::defaulted("params", &T::params)};
};

template <>
struct Shape<processing::Provider> {
  using T = processing::Provider;
  static constexpr std::string_view name = "Provider";
  static constexpr auto fields =
      std::tuple{json::required("id", &T::id), json::required("baseUrl", &T::base_url),
                 json::defaulted("audioInput", &T::audio_input),
                 // Optional, and like a defaulted key it may be left out of the array form.
                 json::defaulted("budgetUsd", &T::budget_usd)};
};

template <>
struct Shape<processing::Price> {
  using T = processing::Price;
  static constexpr std::string_view name = "Price";
  static constexpr bool all_default = true;
  static constexpr auto fields = std::tuple{json::defaulted("inputPerMillion", &T::input_per_million),
                                            json::defaulted("outputPerMillion", &T::output_per_million),
                                            json::defaulted("audioPerSecond", &T::audio_per_second)};
};

template <>
struct Shape<processing::ClassificationPolicy> {
  using T = processing::ClassificationPolicy;
  static constexpr std::string_view name = "ClassificationPolicy";
  static constexpr auto fields = std::tuple{
      json::required("version", &T::version),
      json::required("skippableConfidence", &T::skippable_confidence),
      json::required("mergeGapSeconds", &T::merge_gap_seconds),
      json::required("boundarySearchSeconds", &T::boundary_search_seconds),
      json::required("recurrenceBoost", &T::recurrence_boost),
      json::required("acousticBoost", &T::acoustic_boost),
      json::required("speakerBoost", &T::speaker_boost),
      json::required("loudnessJumpDb", &T::loudness_jump_db),
      json::required("musicFluxThreshold", &T::music_flux_threshold),
      json::required("teaseMaxSeconds", &T::tease_max_seconds),
      json::defaulted("maxSponsorReadSeconds", &T::max_sponsor_read_seconds),
      json::defaulted("explicitSponsorConfidence", &T::explicit_sponsor_confidence),
      json::defaulted("sponsorChapterPatterns", &T::sponsor_chapter_patterns),
      json::defaulted("sponsorChapterBoost", &T::sponsor_chapter_boost),
      json::defaulted("classificationWindowOverlapSeconds", &T::classification_window_overlap_seconds),
      json::defaulted("selfRecurrenceMinimumSeconds", &T::self_recurrence_minimum_seconds),
      json::defaulted("selfRecurrenceMinimumVotes", &T::self_recurrence_minimum_votes),
      json::defaulted("selfRecurrenceMinimumSeparationSeconds", &T::self_recurrence_minimum_separation_seconds),
      json::defaulted("bumperMaxSeconds", &T::bumper_max_seconds),
      json::defaulted("bumperMaxWords", &T::bumper_max_words),
      json::defaulted("minContentSpanSeconds", &T::min_content_span_seconds),
      json::defaulted("contentSpanConfidence", &T::content_span_confidence)};
};

template <>
struct Shape<processing::Processing> {
  using T = processing::Processing;
  static constexpr std::string_view name = "Processing";
  static constexpr auto fields = std::tuple{
      json::defaulted("providers", &T::providers),
      json::defaulted("prices", &T::prices),
      json::required("transcription", &T::transcription),
      json::required("classification", &T::classification),
      json::required("diarization", &T::diarization),
      json::defaulted("chapterTitles", &T::chapter_titles),
      json::defaulted("classificationPolicy", &T::classification_policy)};
};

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
