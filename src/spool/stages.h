// Processing stages and usage: one processing_stages row per provider stage
// a job ran (its settings and the Usage its requests cost), the listings of a
// job's rows, and usage totals, all time from usage_rollup (kept by the
// table's insert trigger) or summed over a time window.
//
// Included from spool.h; every operation is called with the spool lock held.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "processing.h"
#include "spool.h"

namespace quillfen::spool {

// Stage names the pipeline writes.
inline constexpr std::string_view kTranscriptionStage = "transcription";
inline constexpr std::string_view kDiarizationStage = "diarization";
inline constexpr std::string_view kClassificationStage = "classification";
inline constexpr std::string_view kChapterTitlesStage = "chapterTitles";

// A stage row as callers see it: {"stage", "provider", "model", "params",
// "usage"}, the last two parsed back from their stored text.
using ProcessingStageRow = nlohmann::json;

// The stored params text: all seven keys in their fixed order, compact,
// null for an unset or non-finite value.
std::string stage_params_text(const processing::Params& params);
// The Usage reader of stored usage texts: an object with all six keys (others
// skipped) or the six-element array; nothing but white space after it.
processing::Usage read_usage(std::string_view text);
// Field-wise sum (the integer counts wrap past 2^64, which never happens).
processing::Usage add_usage(const processing::Usage& a, const processing::Usage& b);

// Appends a row; the rollup trigger counts it before this returns. A usage
// text the database cannot read as JSON makes the trigger, and with it the
// insert, fail.
void insert_processing_stage(Spool& spool, std::int64_t job_id, std::string_view stage,
                             const processing::Stage& settings, const processing::Usage& usage);

// Every row of the job, in insert order. A row whose params or usage is not
// JSON fails the whole call.
std::vector<ProcessingStageRow> processing_stages(Spool& spool, std::int64_t job_id);
// The newest row of each stage of the job, in insert order.
std::vector<ProcessingStageRow> latest_processing_stages(Spool& spool, std::int64_t job_id);

// The rollup row of (dimension, key): dimension "all" (key "all"), "stage"
// or "provider". A missing row is all zeros.
processing::Usage usage_rollup(Spool& spool, std::string_view dimension, std::string_view key);
// The provider's estimated cost so far, from its rollup row; 0 when the spool
// cannot say, so an unreadable spool never stops a job. Takes the lock itself.
double provider_spent_usd(const SharedSpool& spool, std::string_view provider);
// All stages: all time from the rollup, or summed over rows at or after
// `since`; a stored usage text that does not read fails the windowed sum.
processing::Usage usage_since(Spool& spool, std::optional<std::int64_t> since);
// One stage, the same way.
processing::Usage stage_usage_since(Spool& spool, std::string_view stage, std::optional<std::int64_t> since);

}  // namespace quillfen::spool
