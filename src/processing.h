// Processing stages and segment classification.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/error.h"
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

// ===========================================================================
// Settings: processing.json, the account's section, the built-in presets
//
// Nothing is cached: every caller loads the settings again, so a save takes
// effect at the next load.

inline constexpr std::string_view kSettingsFile = "processing.json";

// The settings in force, never failing and never logging. The account's
// section of remote_config.json goes first when that file is at least as new
// as processing.json (or processing.json is missing) and the section passes
// validate(); then processing.json as it reads, not validated (every save
// validated it); then the built-in presets.
Processing load_settings(const std::filesystem::path& data_dir);

// validate(), then processing.json replaced through processing.json.tmp and
// a rename (the data directory created when missing). A refused document
// touches no file; file-system errors are thrown without context.
void save_settings(const std::filesystem::path& data_dir, const Processing& settings);

// The built-in presets: everything local (transcription "default",
// classification "heuristics", diarization "pyannote-titanet-small", chapter
// titles "topic") under the older 13-key policy "tavro-segments-16". Read
// from text compiled in; a failure ends the process.
Processing bundled_presets();

// The record reader of a processing document (file, API body, command-line
// file). Throws json::ReadError.
Processing deserialize_processing(std::string_view text);

// The settings' rules, checked in a fixed order; throws an Error carrying the
// first failing rule's sentence ("invalid classification policy", "at most 32
// providers are supported", "{stage}.model must be 1–200 characters", ...).
// "invalid provider base URL" carries the URL parser's reason as its cause.
void validate(const Processing& settings);

// ===========================================================================
// Provider keys
//
// One file per provider in the data directory's provider-secrets folder
// (0700), named by the provider id, 0600 from creation. Beside each key,
// "<id>.origin" holds the origin (scheme, host, port) of the provider's base
// URL at the time the key was stored: a key is only ever sent there. A key
// never reaches a log line, an error or any output.

// provider-secrets/<id>; "invalid provider id" unless the id is 1 to 64
// ASCII letters, digits, "_" or "-".
std::filesystem::path provider_key_path(const std::filesystem::path& data_dir, std::string_view provider_id);

// "unknown provider id", caused by the ids that `settings` configures (or
// by there being none): the top line is what callers match.
Error unknown_provider(const Processing& settings);

// Stores `key` as given (untrimmed) for the configured provider `provider_id`
// and records the origin of its base URL in the settings in force. Throws
// "provider key cannot be empty" (blank key, nothing written), "invalid
// provider id", "unknown provider id" (no configured provider has the id),
// "invalid provider base URL", or the file system's error.
void store_provider_key(const std::filesystem::path& data_dir, std::string_view provider_id, std::string_view key);

// The stored key with surrounding white space removed (possibly empty).
// Throws "invalid provider id" or the file system's error unchanged.
std::string read_provider_key(const std::filesystem::path& data_dir, std::string_view provider_id);

// True when the id is valid and something exists at its key path.
bool provider_key_exists(const std::filesystem::path& data_dir, std::string_view provider_id);

// The key of `provider` for a request to `request_url`: read_provider_key,
// then refused with "the key of provider {id} was stored for another
// address; store it again with `quillfen processing key {id}`" unless the
// request goes to the origin the key was stored for. Every provider request
// takes its key from here.
std::string provider_key_for(const std::filesystem::path& data_dir, const Provider& provider,
                             std::string_view request_url);

// True when the URL's normalised host is "localhost", "127.0.0.1" or "[::1]";
// false for anything else, a text that is not a URL included.
bool is_loopback_base_url(std::string_view base_url);

// The ids of the providers (each once, in order) that have a stored key
// which their base URL's origin no longer fits: their requests would be
// refused by provider_key_for until the key is stored again.
std::vector<std::string> providers_with_keys_for_other_addresses(const std::filesystem::path& data_dir,
                                                                 const Processing& settings);

// Logs one warning per provider that would send its stored key over plain
// http to another machine.
void warn_plain_http_keys(const std::filesystem::path& data_dir, const Processing& settings);

// ===========================================================================
// Prices and usage

// The two built-in provider presets ("openai", "openrouter"), each a partial
// processing object, and the built-in price table (model id to its prices),
// as the compiled-in texts read them. Parsed once.
const nlohmann::json& provider_presets();
const nlohmann::json& builtin_price_table();

// The owner's price for `model` (exact match), else the built-in table's,
// else nullopt.
std::optional<Price> price_for_model(const Processing& settings, std::string_view model);

// The Usage of one provider answer: token counts from its `usage` object
// (prompt_tokens / input_tokens, completion_tokens / output_tokens, as
// non-negative integers only), audio seconds from audio_seconds / seconds or
// `audio_seconds` as passed, one request, the milliseconds from `start` to
// `now` (0 when the clock went back), and the provider's own non-negative
// `cost` or else the estimate from `price`.
Usage usage_from_response(const nlohmann::json& answer, double audio_seconds,
                          std::chrono::steady_clock::time_point start, const Price& price,
                          std::chrono::steady_clock::time_point now);
Usage usage_from_response(const nlohmann::json& answer, double audio_seconds,
                          std::chrono::steady_clock::time_point start, const Price& price);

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
