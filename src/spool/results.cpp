// Job results, previews, languages and speaker renames in stored cues.
#include "spool/results.h"

#include <fmt/format.h>

#include "errors.h"
#include "language.h"
#include "spool/columns.h"

namespace quillfen::spool {

namespace {

// Keeps a job's results in its own jobs row and reads them back, either for one episode or for the
// whole queue of pending jobs. Lists and JSON values are encoded to text before a statement writes
// them. Both result readers decode the shared columns through result_from_row and then part ways:
// pending_results carries on past unreadable lists, while job_result_by_episode throws. A preview
// sits in a table of its own while the job works, and mark_job_pending removes it once the real
// results are stored. The language readers share quiet_text, and speaker renames read, edit and
// rewrite the cues as one list.
constexpr std::string_view kMarkPending =
    "UPDATE jobs SET state='pending', progress=1.0, engine=?2, cues=?3, audio_seconds=?4, audio_sha256=?5, "
    "chapters=?6, segments=?7, fingerprint=?8, audio_bytes=?9, classifier_version=?10, content_spans=?11, "
    "detected_language=?12, language_confidence=?13, suggested_chapters=?14, error=NULL, "
    "updated_at=strftime('%s','now') WHERE id=?1 AND cancel_requested=0";
constexpr std::string_view kDeletePreview = "DELETE FROM job_previews WHERE job_id=?1";

// The ten Job columns, then the stored results from column 10 on.
#define QF_RESULT_COLUMNS                                                                              \
  "SELECT " QF_JOB_COLUMNS ", cues, "                                                                  \
  "audio_seconds, audio_sha256, chapters, segments, fingerprint, audio_bytes, classifier_version, "     \
  "content_spans, detected_language, language_confidence, suggested_chapters, language FROM jobs "
// Positions in the select list above. SQLite counts columns from 0, so the ten job columns take 0
// to 9, cues is 10 and language, the last, is 22. Each enumerator counts on from the one before,
// so a column added to the select list needs its enumerator at the same place.
enum Column {
  kCues = 10,
  kAudioSeconds,
  kAudioSha256,
  kChapters,
  kSegments,
  kFingerprint,
  kAudioBytes,
  kClassifierVersion,
  kContentSpans,
  kDetectedLanguage,
  kLanguageConfidence,
  kSuggestedChapters,
  kLanguage,
};
// A NULL not_before counts as 0, so such a job is due at once. The cast matters because strftime
// returns text and SQLite orders every integer before any text: without it each pending job would
// look due.
constexpr std::string_view kPendingResults =
    QF_RESULT_COLUMNS
    "WHERE state='pending' AND coalesce(not_before, 0) <= CAST(strftime('%s','now') AS INTEGER) ORDER BY id";
// Tests for stored cues and not for a state, so the result can be found for as long as the cues
// are in the row.
constexpr std::string_view kResultByEpisode = QF_RESULT_COLUMNS "WHERE episode_id=?1 AND cues IS NOT NULL";
#undef QF_RESULT_COLUMNS

// Taking the id from jobs puts the state test and the insert in one statement: a job that fails
// the test yields no row, so there is nothing to insert.
constexpr std::string_view kStorePreview =
    "INSERT OR REPLACE INTO job_previews SELECT id,?2 FROM jobs WHERE id=?1 AND state='working' AND "
    "cancel_requested=0";
constexpr std::string_view kSelectPreview = "SELECT payload FROM job_previews WHERE job_id=?1";

constexpr std::string_view kEpisodeLanguage = "SELECT language FROM jobs WHERE episode_id=?1";
constexpr std::string_view kRequestedLanguage = "SELECT requested_language FROM jobs WHERE episode_id=?1";
constexpr std::string_view kJobLanguage = "SELECT language FROM jobs WHERE id=?1";
constexpr std::string_view kSetJobLanguage = "UPDATE jobs SET language=?2 WHERE id=?1";
constexpr std::string_view kSetRequestedLanguage =
    "UPDATE jobs SET requested_language=?2 WHERE episode_id=?1 AND state IN ('queued','failed')";

constexpr std::string_view kEpisodeCues = "SELECT id, cues FROM jobs WHERE episode_id=?1 AND cues IS NOT NULL";
constexpr std::string_view kWriteCues = "UPDATE jobs SET cues=?2 WHERE id=?1";

template <class T>
std::string json_array(const std::vector<T>& items) {
  return json::write(items);
}

// Gives no value for an empty list, which is then bound as NULL, where json_array would store an
// empty JSON array.
template <class T>
std::optional<std::string> json_array_or_null(const std::vector<T>& items) {
  if (items.empty()) return std::nullopt;
  return json::write(items);
}

// A stored list read strictly: NULL is an empty list, text that does not
// parse is an error naming the column.
template <class T>
std::vector<T> strict_list(const sqlite::Statement& row, int column) {
  const std::optional<std::string> text = columns::optional_text(row, column);
  if (!text) return {};
  return with_context(fmt::format("reading the stored {}", row.column_name(column)),
                      [&] { return json::read<std::vector<T>>(*text); });
}

// A stored list read leniently: NULL and text that does not parse are both
// an empty list.
template <class T>
std::vector<T> lenient_list(const sqlite::Statement& row, int column) {
  // Read outside the try, so only a parse failure becomes an empty list. An error from reading the
  // column itself still reaches the caller.
  const std::optional<std::string> text = columns::optional_text(row, column);
  if (!text) return {};
  try {
    return json::read<std::vector<T>>(*text);
  } catch (const json::ReadError&) {
    return {};
  }
}

std::optional<nlohmann::json> lenient_value(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    return json::parse(*text);
  } catch (const json::ReadError&) {
    return std::nullopt;
  }
}

// Read as job_language reads it: anything but text is no language.
std::optional<std::string> text_or_none(const sqlite::Statement& row, int column) {
  // Looks at the storage class first, so a number or a blob here gives nothing instead of ending
  // the read with an error.
  if (row.column_type(column) != sqlite::ColumnType::Text) return std::nullopt;
  return row.column_text(column);
}

// The columns every result read decodes the same way.
JobResult result_from_row(const sqlite::Statement& row) {
  // The row must come from a statement built on QF_RESULT_COLUMNS, because everything here is read
  // by position. The cues and the four lists are left empty for the caller to fill, since the two
  // callers treat unreadable text in them differently.
  JobResult r;
  r.job = job_from_row(row);
  r.audio_seconds = columns::optional_real(row, kAudioSeconds);
  r.audio_sha256 = columns::optional_text(row, kAudioSha256);
  r.fingerprint = lenient_value(columns::optional_text(row, kFingerprint));
  r.audio_bytes = columns::optional_int(row, kAudioBytes);
  r.classifier_version = columns::optional_text(row, kClassifierVersion);
  r.detected_language = columns::optional_text(row, kDetectedLanguage);
  r.language_confidence = columns::optional_real(row, kLanguageConfidence);
  r.language = text_or_none(row, kLanguage);
  return r;
}

// One optional text from a one-column query; every failure reads as nothing.
template <class Key>
std::optional<std::string> quiet_text(Spool& spool, std::string_view sql, const Key& key) noexcept {
  // The function is noexcept, so everything that can throw, from fetching the statement to reading
  // the column, has to stay inside this try. An exception that escaped would end the program.
  try {
    sqlite::Statement s = spool.db().cached(sql);
    s.bind(1, key);
    if (!s.step()) return std::nullopt;
    return columns::optional_text(s, 0);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

void mark_job_pending(Spool& spool, std::int64_t job_id, const JobOutput& output) {
  struct Encoded {
    std::string cues, segments, content_spans;
    std::optional<std::string> chapters, suggested_chapters, fingerprint;
  };
  // All encoding happens before the database is touched, so a value that cannot be encoded leaves
  // both the row and the preview as they were.
  const Encoded e = with_context("encoding the job's results", [&] {
    Encoded enc;
    enc.cues = json_array(output.cues);
    enc.chapters = json_array_or_null(output.chapters);
    enc.segments = json_array(output.segments);
    if (output.fingerprint) enc.fingerprint = json::write(*output.fingerprint);
    enc.content_spans = json_array(output.content_spans);
    enc.suggested_chapters = json_array_or_null(output.suggested_chapters);
    return enc;
  });

  sqlite::Connection& db = spool.db();
  {
    sqlite::Statement s = db.cached(kMarkPending);
    // Arguments follow the placeholder numbers: job_id is ?1, engine ?2, and so on up to
    // suggested_chapters at ?14. A new placeholder needs its value at the matching position.
    s.bind_all(job_id, output.engine, e.cues, output.audio_seconds, output.audio_sha256, e.chapters, e.segments,
               e.fingerprint, output.audio_bytes, output.classifier_version, e.content_spans,
               output.detected_language, output.language_confidence, e.suggested_chapters)
        .run();
  }
  // Zero changed rows means the WHERE clause turned the job away. Testing for the cancel inside
  // the update leaves no gap between the check and the write. The count must be read before the
  // delete below, which would replace it.
  if (db.changes() == 0) throw JobCancelled();
  sqlite::Statement d = db.cached(kDeletePreview);
  d.bind(1, job_id).run();
}

std::vector<JobResult> pending_results(Spool& spool) {
  sqlite::Statement s = spool.db().cached(kPendingResults);
  std::vector<JobResult> results;
  while (s.step()) {
    JobResult r = result_from_row(s);
    // The transcript is the one thing a delivery must never send empty by
    // mistake: the done statement clears it right after, so a damaged row
    // read as "no cues" would lose the transcript for good.
    const std::optional<std::string> cues = columns::optional_text(s, kCues);
    // Both failures leave cues empty and set damaged, which tells them apart from a stored empty
    // list: that one parses and leaves damaged unset. The row is still added to the queue, so one
    // bad transcript does not hold up the other jobs.
    if (!cues) {
      r.damaged = "the job has no stored cues";
    } else {
      try {
        r.cues = json::read<std::vector<Cue>>(*cues);
      } catch (const json::ReadError& err) {
        r.damaged = fmt::format("the stored cues do not parse: {}", err.what());
      }
    }
    r.chapters = lenient_list<Chapter>(s, kChapters);
    r.segments = lenient_list<Segment>(s, kSegments);
    r.content_spans = lenient_list<ContentSpan>(s, kContentSpans);
    r.suggested_chapters = lenient_list<Chapter>(s, kSuggestedChapters);
    results.push_back(std::move(r));
  }
  return results;
}

std::optional<JobResult> job_result_by_episode(Spool& spool, std::string_view episode_id) {
  sqlite::Statement s = spool.db().cached(kResultByEpisode);
  s.bind(1, episode_id);
  if (!s.step()) return std::nullopt;
  JobResult r = result_from_row(s);
  // required_text fits here because the statement already leaves out rows whose cues are NULL.
  r.cues = with_context("reading the stored cues",
                        [&] { return json::read<std::vector<Cue>>(columns::required_text(s, kCues)); });
  r.chapters = strict_list<Chapter>(s, kChapters);
  r.segments = strict_list<Segment>(s, kSegments);
  r.content_spans = strict_list<ContentSpan>(s, kContentSpans);
  r.suggested_chapters = strict_list<Chapter>(s, kSuggestedChapters);
  return r;
}

void store_job_preview(Spool& spool, std::int64_t job_id, const nlohmann::json& payload) {
  // Encoded before the statement runs, so a payload that fails to encode leaves an earlier preview
  // in place.
  const std::string text = with_context("encoding the job preview", [&] { return json::write(payload); });
  sqlite::Statement s = spool.db().cached(kStorePreview);
  s.bind_all(job_id, text).run();
}

std::optional<nlohmann::json> job_preview(Spool& spool, std::int64_t job_id) {
  sqlite::Statement s = spool.db().cached(kSelectPreview);
  s.bind(1, job_id);
  if (!s.step()) return std::nullopt;
  return lenient_value(columns::optional_text(s, 0));
}

std::optional<std::string> episode_language(Spool& spool, std::string_view episode_id) {
  return quiet_text(spool, kEpisodeLanguage, episode_id);
}

std::optional<std::string> requested_language(Spool& spool, std::string_view episode_id) {
  return quiet_text(spool, kRequestedLanguage, episode_id);
}

std::optional<std::string> job_language(Spool& spool, std::int64_t job_id) {
  return quiet_text(spool, kJobLanguage, job_id);
}

void set_job_language(Spool& spool, std::int64_t job_id, const std::optional<std::string>& language) {
  sqlite::Statement s = spool.db().cached(kSetJobLanguage);
  s.bind_all(job_id, language).run();
}

void set_requested_language_by_episode(Spool& spool, std::string_view episode_id, std::string_view language) {
  const std::optional<std::string> value = requested_language_value(language, &normalize_language_tag);
  if (!value) return;
  sqlite::Statement s = spool.db().cached(kSetRequestedLanguage);
  s.bind_all(episode_id, *value).run();
}

// Each cue is matched by the label it came in with. Given A to B and B to A, a cue of A becomes B
// and a cue of B becomes A, so one call can swap two speakers.
std::int64_t relabel_cue_speakers(std::vector<Cue>& cues, const SpeakerRenames& renames) {
  std::int64_t changed = 0;
  for (Cue& cue : cues) {
    if (!cue.speaker) continue;
    for (const auto& [from, to] : renames) {
      if (*cue.speaker != from) continue;
      // A pair that maps a label to itself still ends the search. Given A to A and then A to B, a
      // cue of A stays A and is not counted.
      if (to != from) {
        cue.speaker = to;
        ++changed;
      }
      break;  // only the first matching pair applies, so chains do not cascade
    }
  }
  return changed;
}

std::int64_t relabel_episode_cues(Spool& spool, std::string_view episode_id, const SpeakerRenames& renames) {
  sqlite::Connection& db = spool.db();
  std::int64_t job_id = 0;
  std::vector<Cue> cues;
  {
    sqlite::Statement s = db.cached(kEpisodeCues);
    s.bind(1, episode_id);
    if (!s.step()) return 0;
    // The id is kept so that the write goes to exactly the row the cues were read from.
    job_id = columns::required_int(s, 0);
    cues = with_context("reading the stored cues",
                        [&] { return json::read<std::vector<Cue>>(columns::required_text(s, 1)); });
  }
  const std::int64_t changed = relabel_cue_speakers(cues, renames);
  // Stops before encoding, so cues that no rename touched keep their stored text byte for byte.
  if (changed == 0) return 0;
  const std::string text = json_array(cues);
  sqlite::Statement u = db.cached(kWriteCues);
  u.bind_all(job_id, text).run();
  return changed;
}

}  // namespace quillfen::spool
