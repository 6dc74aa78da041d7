// Processing stage rows and usage totals.
#include "spool/stages.h"

#include "spool/columns.h"

namespace quillfen::spool {

namespace {

// Records what each provider stage of a job used and adds those records up. Settings and usage are
// stored as JSON text, and stage_rows parses them back into one object per row for both listings.
// Totals take one of two paths: without a start time they come from a single row read by
// usage_rollup, and with one the matching stage rows are read and added in summed. Errors go to
// the caller, except in provider_spent_usd, which also takes the lock itself.
constexpr std::string_view kInsertStage =
    "INSERT INTO processing_stages(job_id,stage,provider,model,params,usage) VALUES (?1,?2,?3,?4,?5,?6)";
constexpr std::string_view kJobStages =
    "SELECT stage,provider,model,params,usage FROM processing_stages WHERE job_id=?1 ORDER BY id";
// Keeps a row only if its id is the highest among the job's rows for the same stage. If
// transcription ran as ids 3 and 7 and diarization as 5, rows 5 and 7 are left, in that order.
constexpr std::string_view kLatestJobStages =
    "SELECT stage,provider,model,params,usage FROM processing_stages ps\n"
    "  WHERE ps.job_id=?1 AND ps.id = (\n"
    "    SELECT MAX(id) FROM processing_stages later\n"
    "    WHERE later.job_id = ps.job_id AND later.stage = ps.stage\n"
    "  ) ORDER BY id";
constexpr std::string_view kRollupRow =
    "SELECT input_tokens,output_tokens,audio_seconds,requests,latency_ms,estimated_cost_usd\n"
    "  FROM usage_rollup WHERE dimension=?1 AND key=?2";
constexpr std::string_view kUsageSince = "SELECT usage FROM processing_stages WHERE at>=?1";
constexpr std::string_view kStageUsageSince = "SELECT usage FROM processing_stages WHERE stage=?1 AND at>=?2";

// Both listings use this reader, so their statements must select the same five columns in the same
// order. An exception discards the rows gathered so far, so a caller gets the full list or none.
std::vector<ProcessingStageRow> stage_rows(Spool& spool, std::string_view sql, std::int64_t job_id) {
  sqlite::Statement s = spool.db().cached(sql);
  s.bind(1, job_id);
  std::vector<ProcessingStageRow> rows;
  while (s.step()) {
    nlohmann::json row = nlohmann::json::object();
    row["stage"] = columns::required_text(s, 0);
    row["provider"] = columns::required_text(s, 1);
    row["model"] = columns::required_text(s, 2);
    // The texts are fetched outside with_context, so the added context marks parse failures only.
    const std::string params = columns::required_text(s, 3);
    const std::string usage = columns::required_text(s, 4);
    row["params"] = with_context("reading a stage's params", [&] { return json::parse(params); });
    row["usage"] = with_context("reading a stage's usage", [&] { return json::parse(usage); });
    rows.push_back(std::move(row));
  }
  return rows;
}

// The statement must arrive bound and not yet stepped, with the usage text as its first column. No
// matching rows gives a zero Usage, and one unreadable text discards the whole sum.
processing::Usage summed(sqlite::Statement& s) {
  processing::Usage total;
  while (s.step()) {
    const std::string text = columns::required_text(s, 0);
    total = add_usage(total, with_context("reading a stage's usage", [&] { return read_usage(text); }));
  }
  return total;
}

}  // namespace

std::string stage_params_text(const processing::Params& params) { return json::write(params); }

processing::Usage read_usage(std::string_view text) { return json::read<processing::Usage>(text); }

// Every field is named here, so a field added to Usage would be missing from windowed totals until
// it gets a line too. Latency is added up like the rest, so a total holds a sum and not an
// average.
processing::Usage add_usage(const processing::Usage& a, const processing::Usage& b) {
  processing::Usage sum;
  sum.input_tokens = a.input_tokens + b.input_tokens;
  sum.output_tokens = a.output_tokens + b.output_tokens;
  sum.audio_seconds = a.audio_seconds + b.audio_seconds;
  sum.requests = a.requests + b.requests;
  sum.latency_ms = a.latency_ms + b.latency_ms;
  sum.estimated_cost_usd = a.estimated_cost_usd + b.estimated_cost_usd;
  return sum;
}

void insert_processing_stage(Spool& spool, std::int64_t job_id, std::string_view stage,
                             const processing::Stage& settings, const processing::Usage& usage) {
  // Both texts are made before the insert, so an encoding failure adds no row.
  const std::string params = stage_params_text(settings.params);
  const std::string usage_text =
      with_context("encoding the stage's usage", [&] { return processing::serialize_usage(usage); });
  sqlite::Statement s = spool.db().cached(kInsertStage);
  s.bind_all(job_id, stage, settings.provider, settings.model, params, usage_text).run();
}

std::vector<ProcessingStageRow> processing_stages(Spool& spool, std::int64_t job_id) {
  return stage_rows(spool, kJobStages, job_id);
}

std::vector<ProcessingStageRow> latest_processing_stages(Spool& spool, std::int64_t job_id) {
  return stage_rows(spool, kLatestJobStages, job_id);
}

processing::Usage usage_rollup(Spool& spool, std::string_view dimension, std::string_view key) {
  sqlite::Statement s = spool.db().cached(kRollupRow);
  s.bind_all(dimension, key);
  processing::Usage u;
  if (!s.step()) return u;  // a provider or stage that never ran
  u.input_tokens = columns::required_unsigned(s, 0);
  u.output_tokens = columns::required_unsigned(s, 1);
  u.audio_seconds = columns::required_real(s, 2);
  u.requests = columns::required_unsigned(s, 3);
  u.latency_ms = columns::required_unsigned(s, 4);
  u.estimated_cost_usd = columns::required_real(s, 5);
  return u;
}

double provider_spent_usd(const SharedSpool& spool, std::string_view provider) {
  // The try also encloses spool.with, so failing to get at the spool ends the same way as a failed
  // read.
  try {
    return spool.with([&](Spool& s) { return usage_rollup(s, "provider", provider).estimated_cost_usd; });
  } catch (const std::exception&) {
    return 0;
  }
}

processing::Usage usage_since(Spool& spool, std::optional<std::int64_t> since) {
  // Only an absent since takes this path. A since of 0 is a real start time and goes through the
  // row-by-row sum below.
  if (!since) return usage_rollup(spool, "all", "all");
  sqlite::Statement s = spool.db().cached(kUsageSince);
  s.bind(1, *since);
  return summed(s);
}

processing::Usage stage_usage_since(Spool& spool, std::string_view stage, std::optional<std::int64_t> since) {
  if (!since) return usage_rollup(spool, "stage", stage);
  // The stage is ?1 in this statement and the time ?2, whereas kUsageSince has the time as ?1.
  sqlite::Statement s = spool.db().cached(kStageUsageSince);
  s.bind_all(stage, *since);
  return summed(s);
}

}  // namespace quillfen::spool
