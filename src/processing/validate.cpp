/*
 * Checks a whole settings document against fixed limits and throws at the first one broken,
 * without changing anything. Providers are checked before stages, because that pass collects the
 * ids a stage may refer to. save_settings runs this before it writes, so a rejected document never
 * replaces the stored file. The helpers that return bool leave the wording of the error to their
 * callers.
 */
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "platform/url.h"
#include "processing.h"
#include "speakers/diarize.h"
#include "text_unicode.h"

namespace quillfen::processing {

namespace {

// Both bounds are inclusive; NaN and the infinities fail.
bool finite_within(double v, double low, double high) { return std::isfinite(v) && v >= low && v <= high; }

// The caller reports any failure here with one general message, so a new field needs only its
// range in this function.
bool policy_ok(const ClassificationPolicy& p) {
  if (p.version.empty() || p.version.size() > 80) return false;
  // Each row holds a value with its lowest and highest allowed number. Most ranges start at 0, but
  // max_sponsor_read_seconds starts at 30, so 0 can't be used to turn it off.
  const struct {
    double value, low, high;
  } first[] = {
      {p.skippable_confidence, 0, 1},       {p.merge_gap_seconds, 0, 30},
      {p.boundary_search_seconds, 0, 10},   {p.recurrence_boost, 0, 0.5},
      {p.acoustic_boost, 0, 0.5},           {p.speaker_boost, 0, 0.5},
      {p.loudness_jump_db, 0, 30},          {p.music_flux_threshold, 0, 1},
      {p.tease_max_seconds, 0, 60},         {p.max_sponsor_read_seconds, 30, 1800},
      {p.explicit_sponsor_confidence, 0, 1}, {p.sponsor_chapter_boost, 0, 0.5},
  };
  for (const auto& f : first) {
    if (!finite_within(f.value, f.low, f.high)) return false;
  }
  if (p.sponsor_chapter_patterns.size() > 20) return false;
  for (const auto& pattern : p.sponsor_chapter_patterns) {
    if (pattern.empty() || pattern.size() > 100) return false;
  }
  // classificationWindowOverlapSeconds has no bounds: its reader treats a
  // negative value as 0.
  if (!finite_within(p.self_recurrence_minimum_seconds, 1, 120)) return false;
  if (p.self_recurrence_minimum_votes < 1 || p.self_recurrence_minimum_votes > 100000) return false;
  if (!finite_within(p.self_recurrence_minimum_separation_seconds, 0, 3600)) return false;
  if (!finite_within(p.bumper_max_seconds, 1, 60)) return false;
  if (p.bumper_max_words < 1 || p.bumper_max_words > 200) return false;
  if (!finite_within(p.min_content_span_seconds, 0, 60)) return false;
  return finite_within(p.content_span_confidence, 0, 1);
}

// The name "local" is reserved: check_stage takes it to mean this machine and doesn't look it up
// among the providers. The explicit ranges make the test independent of the locale and reject
// non-ASCII bytes.
bool provider_id_ok(std::string_view id) {
  if (id.empty() || id.size() > 64 || id == "local") return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string preset_list() {
  std::string out = "[";
  for (const auto& preset : speakers::diarize::presets()) {
    // A length above 1 means an id already follows the opening bracket, so commas fall only
    // between entries; with no presets the result is "[]".
    if (out.size() > 1) out += ", ";
    out += fmt::format("\"{}\"", preset.id);
  }
  return out + "]";
}

// Blank passes here, but check_stage has already refused a blank model by the time it calls this.
bool diarization_model_ok(std::string_view model) {
  const std::string_view m = text::trim_unicode(model);
  if (m.empty() || m == "none" || m == "default") return true;
  for (const auto& preset : speakers::diarize::presets()) {
    if (m == preset.id) return true;
  }
  return false;
}

// The label is both the prefix of the error messages and the switch for the rules of single
// stages, so the strings passed by validate must match the ones compared here.
void check_stage(const Processing& settings, const Stage& stage, std::string_view label,
                 const std::set<std::string, std::less<>>& ids) {
  if (text::trim_unicode(stage.model).empty() || stage.model.size() > 200) {
    throw Error(fmt::format("{}.model must be 1–200 characters", label));
  }
  if (stage.provider != "local" && !ids.contains(stage.provider)) {
    throw Error(fmt::format("{}.provider is unknown", label));
  }
  if (label == "diarization" && (stage.provider != "local" || !diarization_model_ok(stage.model))) {
    throw Error(
        fmt::format("diarization runs on this machine: provider local, model none or one of {}", preset_list()));
  }
  // The id is known to exist after the check above, so the loop ends at the matching provider,
  // either by throwing or by the break.
  if (label == "transcription" && stage.provider != "local") {
    for (const auto& provider : settings.providers) {
      if (provider.id != stage.provider) continue;
      if (!provider.audio_input) throw Error("transcription provider must support audio input");
      break;
    }
  }
  const Params& params = stage.params;
  // An unset value passes, and so do 0 and the limit itself. A transcription temperature of 2.5
  // gives "transcription.temperature must be finite and between 0 and 2".
  const auto bounded = [&](const std::optional<double>& v, std::string_view field, long limit) {
    if (v && !finite_within(*v, 0, static_cast<double>(limit))) {
      throw Error(fmt::format("{}.{} must be finite and between 0 and {}", label, field, limit));
    }
  };
  bounded(params.temperature, "temperature", 2);
  bounded(params.threshold, "threshold", 1);
  bounded(params.max_cost_usd, "maxCostUsd", 1000000);
  // The lower bound matters: transcribe_with_provider cuts whenever a value is set, but
  // transcription_pieces returns a single piece for 0, so the entire episode would be encoded in
  // memory as one WAV.
  if (params.chunk_seconds && (*params.chunk_seconds < 1 || *params.chunk_seconds > 3600)) {
    throw Error(fmt::format("{}.chunkSeconds must be 1–3600", label));
  }
  if ((params.language && params.language->size() > 32) || (params.prompt && params.prompt->size() > 4000)) {
    throw Error(fmt::format("{} language or prompt is too long", label));
  }
}

}  // namespace

void validate(const Processing& settings) {
  if (!policy_ok(settings.classification_policy)) throw Error("invalid classification policy");
  if (settings.providers.size() > 32) throw Error("at most 32 providers are supported");

  std::set<std::string, std::less<>> ids;
  for (const auto& provider : settings.providers) {
    // The duplicate test has to precede the insert, or each id would collide with itself. Ids are
    // compared by case, so "A" and "a" are two providers.
    if (!provider_id_ok(provider.id) || ids.contains(provider.id)) {
      throw Error("provider id must be unique and use letters, digits, _ or -");
    }
    ids.insert(provider.id);
    url::Url parsed;
    try {
      parsed = url::parse(provider.base_url);
    } catch (const url::ParseError& e) {
      throw Error("invalid provider base URL", e);
    }
    // A path is allowed, since the endpoint is joined to this base URL later. An empty query or
    // fragment is judged by its presence, not its content.
    if ((parsed.scheme != "http" && parsed.scheme != "https") || !parsed.host || parsed.host->empty() ||
        !parsed.username.empty() || !parsed.password.empty() || parsed.query || parsed.fragment) {
      throw Error("provider base URL must use http(s), without credentials, query or fragment");
    }
    // A budget of 0 is valid, and an unset one isn't checked.
    if (provider.budget_usd && !(std::isfinite(*provider.budget_usd) && *provider.budget_usd >= 0)) {
      throw Error("budgetUsd must be finite and nonnegative");
    }
  }

  if (settings.prices.size() > 100) throw Error("at most 100 custom model prices are supported");
  for (const auto& [model, price] : settings.prices) {
    const auto nonnegative = [](double v) { return std::isfinite(v) && v >= 0; };
    if (model.empty() || model.size() > 200 || !nonnegative(price.input_per_million) ||
        !nonnegative(price.output_per_million) || !nonnegative(price.audio_per_second)) {
      throw Error("model prices must be finite and nonnegative");
    }
  }

  // This runs before the general stage check, so a blank local model gets this message. The
  // comparison is exact, without trimming; other providers may use any model name that check_stage
  // accepts.
  if (settings.chapter_titles.provider == "local" && settings.chapter_titles.model != "topic" &&
      settings.chapter_titles.model != "opening-words") {
    throw Error("chapterTitles.model must be topic or opening-words for the local provider");
  }

  // The id set must be complete by now, so that a stage can name a provider from anywhere in the
  // list.
  check_stage(settings, settings.transcription, "transcription", ids);
  check_stage(settings, settings.classification, "classification", ids);
  check_stage(settings, settings.diarization, "diarization", ids);
  check_stage(settings, settings.chapter_titles, "chapterTitles", ids);
}

}  // namespace quillfen::processing
