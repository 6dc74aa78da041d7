// Statistics events, their totals, the sharing list and the history page.
#include "spool/stats_events.h"

#include <algorithm>
#include <limits>

#include "spool/columns.h"

namespace quillfen::spool {

namespace {

// Stores statistics events and serves the totals, lists and pages built from them and from the
// jobs table. insert_stats_event writes the row first and then, for a transcribed event, also
// raises counters held in memory. stats_totals picks between a stored rollup row and a sum over a
// time window, and one decoder reads either. The history and the sharing list are paged by limit
// and offset, newest first.
constexpr std::string_view kInsertEvent =
    "INSERT INTO stats_events (kind, episode_id, title, audio_minutes, processing_minutes, transcripts, chapters, "
    "segments, ad_minutes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

constexpr std::string_view kRollupTotals =
    "SELECT episodes_processed,audio_minutes,processing_minutes,transcripts,chapters,segments,ad_minutes,"
    "fingerprints_account,fingerprints_crowdsource,failed_jobs FROM stats_rollup WHERE id=1";
// Without GROUP BY this gives one row even when no event matches. SUM is NULL in that case, so
// COALESCE supplies the zero, written 0.0 for the minutes to keep those columns real.
constexpr std::string_view kWindowTotals =
    "SELECT COUNT(*) FILTER (WHERE kind='transcribed'), COALESCE(SUM(audio_minutes), 0.0), "
    "COALESCE(SUM(processing_minutes), 0.0), COALESCE(SUM(transcripts), 0), COALESCE(SUM(chapters), 0), "
    "COALESCE(SUM(segments), 0), COALESCE(SUM(ad_minutes), 0.0), COALESCE(SUM(fingerprints_account), 0), "
    "COALESCE(SUM(fingerprints_crowdsource), 0), COUNT(*) FILTER (WHERE kind='failed') FROM stats_events"
    " WHERE at >= ?1";

constexpr std::string_view kCountQueued = "SELECT COUNT(*) FROM jobs WHERE state='queued'";
constexpr std::string_view kCountWorking = "SELECT COUNT(*) FROM jobs WHERE state='working'";

// Forced onto jobs_updated_at so that the ORDER BY walks the index instead
// of sorting; the subqueries use processing_job_id and stats_episode_kind_at.
constexpr std::string_view kHistoryPage =
    "SELECT j.id, j.episode_id, j.title, j.show_title, j.artwork_url, j.state, j.audio_seconds, "
    "j.classifier_version, "
    "(SELECT COALESCE(SUM(CASE WHEN json_valid(ps.usage) THEN json_extract(ps.usage,'$.estimatedCostUsd') END), 0) "
    "FROM processing_stages ps WHERE ps.job_id = j.id), "
    "(SELECT MAX(se.at) FROM stats_events se WHERE se.episode_id = j.episode_id AND se.kind = 'transcribed') "
    "FROM jobs j INDEXED BY jobs_updated_at WHERE j.state IN ('pending','done') "
    "ORDER BY j.updated_at DESC, j.id DESC LIMIT ?1 OFFSET ?2";

// Ordered by id and not by at, so events with an equal time still have one fixed order and
// successive pages line up.
constexpr std::string_view kListShares =
    "SELECT at, kind, episode_id, title, fingerprints_account, fingerprints_crowdsource\n"
    "  FROM stats_events WHERE kind IN ('shared_account', 'shared_crowdsource')\n"
    "  ORDER BY id DESC LIMIT ?1 OFFSET ?2";
// Names the same kinds as kListShares. The two must change together, or the count no longer
// matches the rows that can be listed.
constexpr std::string_view kCountShares =
    "SELECT COUNT(*) FROM stats_events WHERE kind IN ('shared_account', 'shared_crowdsource')";

constexpr std::string_view kEpisodeTitles = "SELECT title, show_title FROM jobs WHERE episode_id=?1";

// Reads by position, so kRollupTotals and kWindowTotals must both select these ten values in this
// order.
StatsTotals totals_from_row(const sqlite::Statement& s) {
  StatsTotals t;
  t.episodes_processed = columns::required_int(s, 0);
  t.audio_minutes = columns::required_real(s, 1);
  t.processing_minutes = columns::required_real(s, 2);
  t.transcripts = columns::required_int(s, 3);
  t.chapters = columns::required_int(s, 4);
  t.segments = columns::required_int(s, 5);
  t.ad_minutes = columns::required_real(s, 6);
  t.fingerprints_account = columns::required_int(s, 7);
  t.fingerprints_crowdsource = columns::required_int(s, 8);
  t.failed_jobs = columns::required_int(s, 9);
  return t;
}

// For statements without parameters, since nothing is bound. A COUNT without GROUP BY has one row
// even over an empty table, so the 0 is only a fallback.
std::int64_t count(Spool& spool, std::string_view sql) {
  sqlite::Statement s = spool.db().cached(sql);
  if (!s.step()) return 0;
  return columns::required_int(s, 0);
}

}  // namespace

// The static is built on the first call, which the language makes thread-safe, and is shared by
// the whole process. Its counts begin afresh with each run, unlike the stored events.
ActivityCounters& activity_counters() {
  static ActivityCounters counters;
  return counters;
}

// Turns minutes into whole thousandths so that they can be added to an integer counter. The rest
// is cut off, not rounded: 1.2345 gives 1234 and 0.0004 gives 0.
std::uint64_t milliminutes(double minutes) {
  // Every comparison with NaN is false, so the negated test catches it. Written as minutes <= 0,
  // it would let NaN through to the cast.
  if (!(minutes > 0)) return 0;  // negative and NaN
  const double scaled = minutes * 1000.0;
  // 2^64 is exactly representable; anything at or above it saturates.
  if (scaled >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  // By now the value is positive and below 2^64. The cast needs that, because converting a double
  // outside the target's range is undefined.
  return static_cast<std::uint64_t>(scaled);
}

void insert_stats_event(Spool& spool, std::string_view kind, std::string_view episode_id, std::string_view title,
                        double audio_minutes, double processing_minutes, std::int64_t transcripts,
                        std::int64_t chapters, std::int64_t segments, double ad_minutes) {
  {
    sqlite::Statement s = spool.db().cached(kInsertEvent);
    s.bind_all(kind, episode_id, title, audio_minutes, processing_minutes, transcripts, chapters, segments,
               ad_minutes)
        .run();
  }
  // Reached only when the insert did not throw, so an event that was not stored is not counted.
  // Other kinds are stored but leave the counters alone.
  if (kind != kTranscribedEvent) return;
  ActivityCounters& c = activity_counters();
  // Relaxed order is enough for independent sums. Each addition is atomic, but a reader may see an
  // event's minutes before the event itself is counted.
  c.audio_milliminutes.fetch_add(milliminutes(audio_minutes), std::memory_order_relaxed);
  c.processing_milliminutes.fetch_add(milliminutes(processing_minutes), std::memory_order_relaxed);
  c.transcribed_events.fetch_add(1, std::memory_order_relaxed);
}

StatsTotals stats_totals(Spool& spool, std::optional<std::int64_t> since) {
  sqlite::Statement s = spool.db().cached(since ? kWindowTotals : kRollupTotals);
  // Only the window statement has a placeholder to bind.
  if (since) s.bind(1, *since);
  // Only the rollup path can end here, as the window statement yields a row even when no event
  // matches.
  if (!s.step()) throw Error("the statistics rollup row is missing");
  return totals_from_row(s);
}

std::pair<std::int64_t, std::int64_t> queue_counts(Spool& spool) {
  const std::int64_t queued = count(spool, kCountQueued);
  const std::int64_t working = count(spool, kCountWorking);
  // Queued comes first. Both halves have the same type, so the compiler would not notice a swap.
  return {queued, working};
}

HistoryPage history_page(Spool& spool, std::int64_t limit, std::int64_t offset) {
  // SQLite takes a negative LIMIT as no limit, so -5 would otherwise fetch the whole history. With
  // 0, one row is fetched, the page stays empty and has_more tells whether a job exists at that
  // offset.
  limit = std::max<std::int64_t>(limit, 0);
  // One row past the page tells whether another page follows.
  const std::int64_t fetch = limit == std::numeric_limits<std::int64_t>::max() ? limit : limit + 1;
  sqlite::Statement s = spool.db().cached(kHistoryPage);
  s.bind_all(fetch, offset);
  HistoryPage page;
  while (s.step()) {
    // Tested before the row is decoded, so the extra row cannot fail the page. With a limit of 20,
    // a 21st row sets has_more and is dropped; if only 20 are left, the loop ends without setting
    // it.
    if (static_cast<std::int64_t>(page.entries.size()) == limit) {
      page.has_more = true;
      break;
    }
    HistoryEntry e;
    e.id = columns::required_int(s, 0);
    e.episode_id = columns::required_text(s, 1);
    e.title = columns::required_text(s, 2);
    e.show = columns::optional_text(s, 3);
    e.artwork_url = columns::optional_text(s, 4);
    e.state = parse_job_state(columns::required_text(s, 5));
    e.duration_seconds = columns::optional_real(s, 6);
    e.classifier_version = columns::optional_text(s, 7);
    // The statement puts 0 in place of a missing sum, so a job without stage rows still has a
    // cost.
    e.cost_usd = columns::required_real(s, 8);
    // MAX over no rows is NULL, so a job whose episode has no transcribed event gets no
    // processed_at.
    e.processed_at = columns::optional_int(s, 9);
    page.entries.push_back(std::move(e));
  }
  return page;
}

std::vector<FingerprintShare> list_share_events(Spool& spool, std::int64_t limit, std::int64_t offset) {
  sqlite::Statement s = spool.db().cached(kListShares);
  // Both values go to SQLite as given, which reads a negative limit as no limit and a negative
  // offset as 0.
  s.bind_all(limit, offset);
  std::vector<FingerprintShare> shares;
  while (s.step()) {
    shares.push_back(fingerprint_share(columns::required_int(s, 0), columns::required_text(s, 1),
                                       columns::optional_text(s, 2), columns::optional_text(s, 3),
                                       columns::required_int(s, 4), columns::required_int(s, 5)));
  }
  return shares;
}

std::int64_t count_share_events(Spool& spool) { return count(spool, kCountShares); }

// There are two levels of nothing: the outer one means no job has this episode, the inner ones
// that the job exists but that title is NULL.
std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> episode_titles(
    Spool& spool, std::string_view episode_id) {
  sqlite::Statement s = spool.db().cached(kEpisodeTitles);
  s.bind(1, episode_id);
  if (!s.step()) return std::nullopt;
  return std::pair{columns::optional_text(s, 0), columns::optional_text(s, 1)};
}

}  // namespace quillfen::spool
