// Job records: state texts and the decoding of a job row.
#include <fmt/format.h>

#include "spool.h"

namespace quillfen::spool {

namespace {

// Indexed by the column numbers job_from_row uses, and read only for error messages. A column
// added or moved there has to be added or moved here too.
constexpr std::string_view kJobColumnNames[] = {"id",       "episode_id", "title", "state",    "progress",
                                                "attempts", "engine",     "error", "priority", "why_queued"};

// Does not check column, which must be an index into kJobColumnNames.
[[noreturn]] void decoding_error(int column, std::string_view wanted, sqlite::ColumnType found) {
  throw Error(fmt::format("decoding column {} of a job row: expected {}, found {}", kJobColumnNames[column], wanted,
                          sqlite::type_name(found)));
}

// The type is tested first because SQLite converts silently: reading the text "abc" as an integer
// would give 0.
std::int64_t required_int64(const sqlite::Statement& row, int column) {
  auto t = row.column_type(column);
  if (t != sqlite::ColumnType::Integer) decoding_error(column, "an integer", t);
  return row.column_int64(column);
}

// Integers pass as well, since statements such as progress=0 write a whole number that may be
// stored as one.
double required_double(const sqlite::Statement& row, int column) {
  auto t = row.column_type(column);
  if (t != sqlite::ColumnType::Real && t != sqlite::ColumnType::Integer) decoding_error(column, "a number", t);
  return row.column_double(column);
}

std::string required_text(const sqlite::Statement& row, int column) {
  auto t = row.column_type(column);
  if (t != sqlite::ColumnType::Text) decoding_error(column, "text", t);
  return row.column_text(column);
}

// NULL becomes nullopt, while an empty string stays an empty string.
std::optional<std::string> optional_text(const sqlite::Statement& row, int column) {
  auto t = row.column_type(column);
  if (t == sqlite::ColumnType::Null) return std::nullopt;
  if (t != sqlite::ColumnType::Text) decoding_error(column, "text or NULL", t);
  return row.column_text(column);
}

}  // namespace

// Text that matches none of the others, "queued" included, gives Queued; unknown text raises no
// error.
JobState parse_job_state(std::string_view text) {
  if (text == "working") return JobState::Working;
  if (text == "pending") return JobState::Pending;
  if (text == "done") return JobState::Done;
  if (text == "failed") return JobState::Failed;
  return JobState::Queued;
}

std::string_view job_state_text(JobState state) {
  switch (state) {
    case JobState::Queued: return "queued";
    case JobState::Working: return "working";
    case JobState::Pending: return "pending";
    case JobState::Done: return "done";
    case JobState::Failed: return "failed";
  }
  return "queued";
}

// Reads by position, so each query that feeds it must select the same columns in this order. NULL
// is accepted for engine, error and why_queued; elsewhere, priority included, it throws an error
// naming the column.
Job job_from_row(const sqlite::Statement& row) {
  Job job;
  job.id = required_int64(row, 0);
  job.episode_id = required_text(row, 1);
  job.title = required_text(row, 2);
  job.state = parse_job_state(required_text(row, 3));
  job.progress = required_double(row, 4);
  job.attempts = required_int64(row, 5);
  job.engine = optional_text(row, 6);
  job.error = optional_text(row, 7);
  job.priority_rank = required_int64(row, 8);
  job.why_queued = optional_text(row, 9);
  return job;
}

void serialize_job_state(json::Writer& w, JobState state) { w.member("state", state); }

// Any kind other than "shared_crowdsource" counts as account, including the "shared_account" that
// record_account_sharing writes.
std::string_view share_destination(std::string_view event_kind) {
  return event_kind == "shared_crowdsource" ? "crowdsource" : "account";
}

FingerprintShare fingerprint_share(std::int64_t at, std::string_view event_kind,
                                   std::optional<std::string> episode_id, std::optional<std::string> title,
                                   std::int64_t fingerprints_account, std::int64_t fingerprints_crowdsource) {
  FingerprintShare share;
  share.at = at;
  share.destination = std::string(share_destination(event_kind));
  share.episode_id = std::move(episode_id);
  share.title = std::move(title);
  // The count adds both numbers, whichever destination the event kind chose: 12 for the account
  // and 0 crowdsourced give 12.
  share.count = fingerprints_account + fingerprints_crowdsource;
  return share;
}

}  // namespace quillfen::spool
