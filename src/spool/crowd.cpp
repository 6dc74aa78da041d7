// Crowd submissions in crowd_submissions.
#include "spool/crowd.h"

#include "spool/columns.h"

namespace quillfen::spool {

namespace {

// The conflict target relies on the UNIQUE(episode_id, kind) constraint of the table. DO UPDATE
// changes the row in place, where INSERT OR REPLACE would delete it and give the new one another
// id. strftime returns text, which the INTEGER affinity of both time columns turns into integers,
// as the typed reads below require.
constexpr std::string_view kUpsert =
    "INSERT INTO crowd_submissions (episode_id, kind, contribution_id, status, error, submitted_at, checked_at)\n"
    "  VALUES (?1, ?2, ?3, ?4, ?5, strftime('%s','now'), strftime('%s','now'))\n"
    "  ON CONFLICT(episode_id, kind) DO UPDATE SET\n"
    "    contribution_id = excluded.contribution_id,\n"
    "    status = excluded.status,\n"
    "    error = excluded.error,\n"
    "    submitted_at = excluded.submitted_at,\n"
    "    checked_at = excluded.checked_at";
// The column order here is the index order that crowd_submissions decodes, 0 to 5; change both
// together.
constexpr std::string_view kSubmissions =
    "SELECT kind, contribution_id, status, error, submitted_at, checked_at\n"
    "  FROM crowd_submissions WHERE episode_id=?1 ORDER BY kind";
// Leaves submitted_at alone, so it still tells when the contribution was last sent.
constexpr std::string_view kModerated =
    "UPDATE crowd_submissions SET status=?3, checked_at=strftime('%s','now')\n"
    "             WHERE episode_id=?1 AND kind=?2";
// An episode appears at most once, since it can have only one row of kind 'chapters'.
constexpr std::string_view kChapterEpisodes =
    "SELECT episode_id FROM crowd_submissions WHERE kind='chapters' AND contribution_id IS NOT NULL\n"
    "  AND status IN ('pending','approved','submitted')";

}  // namespace

void upsert_crowd_submission(Spool& spool, std::string_view episode_id, std::string_view kind,
                             const std::optional<std::string>& contribution_id, std::string_view status,
                             const std::optional<std::string>& error) {
  spool.db().cached(kUpsert).bind_all(episode_id, kind, contribution_id, status, error).run();
}

// With no row for this episode and kind the update matches nothing, and the caller is not told.
void set_crowd_submission_status(Spool& spool, std::string_view episode_id, std::string_view kind,
                                 std::string_view status) {
  spool.db().cached(kModerated).bind_all(episode_id, kind, status).run();
}

std::vector<CrowdSubmission> crowd_submissions(Spool& spool, std::string_view episode_id) {
  sqlite::Statement s = spool.db().cached(kSubmissions);
  s.bind(1, episode_id);
  std::vector<CrowdSubmission> rows;
  while (s.step()) {
    // A fresh value for each row, so no optional field carries over from the previous one.
    CrowdSubmission c;
    c.kind = columns::required_text(s, 0);
    c.contribution_id = columns::optional_text(s, 1);
    c.status = columns::required_text(s, 2);
    c.error = columns::optional_text(s, 3);
    c.submitted_at = columns::required_int(s, 4);
    c.checked_at = columns::optional_int(s, 5);
    rows.push_back(std::move(c));
  }
  return rows;
}

std::vector<std::string> chapter_submission_episodes(Spool& spool) {
  sqlite::Statement s = spool.db().cached(kChapterEpisodes);
  std::vector<std::string> ids;
  while (s.step()) ids.push_back(columns::required_text(s, 0));
  return ids;
}

}  // namespace quillfen::spool
