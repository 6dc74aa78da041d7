// Statistics events and the history page: the append-only stats_events log
// ("transcribed", "failed", "shared_account", "shared_crowdsource"), the
// all-time totals that its insert trigger keeps in stats_rollup, windowed
// totals, the sharing list and the page of finished jobs.
//
// Included from spool.h; every operation is called with the spool lock held.
#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "spool.h"

namespace quillfen::spool {

inline constexpr std::string_view kTranscribedEvent = "transcribed";
inline constexpr std::string_view kFailedEvent = "failed";
inline constexpr std::string_view kSharedAccountEvent = "shared_account";
inline constexpr std::string_view kSharedCrowdsourceEvent = "shared_crowdsource";

// Totals over all time (the rollup row) or over a window of events.
struct StatsTotals {
  std::int64_t episodes_processed = 0;  // "transcribed" events
  double audio_minutes = 0;
  double processing_minutes = 0;
  std::int64_t transcripts = 0;
  std::int64_t chapters = 0;
  std::int64_t segments = 0;
  double ad_minutes = 0;
  std::int64_t fingerprints_account = 0;
  std::int64_t fingerprints_crowdsource = 0;
  std::int64_t failed_jobs = 0;  // "failed" events
  bool operator==(const StatsTotals&) const = default;
};

// One finished job ("pending" or "done") on the history page.
struct HistoryEntry {
  std::int64_t id = 0;
  std::string episode_id;
  std::string title;
  std::optional<std::string> show;
  std::optional<std::string> artwork_url;
  JobState state = JobState::Done;
  std::optional<double> duration_seconds;
  std::optional<std::string> classifier_version;
  double cost_usd = 0;                      // over the job's stage rows with valid usage
  std::optional<std::int64_t> processed_at;  // latest "transcribed" event of the episode
};

struct HistoryPage {
  std::vector<HistoryEntry> entries;
  bool has_more = false;
};

// Counted since the metrics sampler last took them (with an exchange against
// 0); raised by every successful "transcribed" insert. No lock: atomics only.
struct ActivityCounters {
  std::atomic<std::uint64_t> audio_milliminutes{0};
  std::atomic<std::uint64_t> processing_milliminutes{0};
  std::atomic<std::uint64_t> transcribed_events{0};
};
// The process-wide counters.
ActivityCounters& activity_counters();
// Minutes in thousandths: negative (and NaN) as 0, cut toward zero,
// saturating at the top of the range.
std::uint64_t milliminutes(double minutes);

// Appends one event with the given figures (every other column takes its
// default); a "transcribed" event then adds to the activity counters.
void insert_stats_event(Spool& spool, std::string_view kind, std::string_view episode_id, std::string_view title,
                        double audio_minutes, double processing_minutes, std::int64_t transcripts,
                        std::int64_t chapters, std::int64_t segments, double ad_minutes);

// With no start: the all-time rollup row (an error when it is missing).
// With a start: the sums over events at or after it (zeros when none).
StatsTotals stats_totals(Spool& spool, std::optional<std::int64_t> since = std::nullopt);

// (queued, working).
std::pair<std::int64_t, std::int64_t> queue_counts(Spool& spool);

// Finished jobs, most recently changed first. `has_more` tells whether
// another page follows. A negative limit is taken as 0.
HistoryPage history_page(Spool& spool, std::int64_t limit, std::int64_t offset);

// Share events ("shared_account", "shared_crowdsource"), newest first.
std::vector<FingerprintShare> list_share_events(Spool& spool, std::int64_t limit, std::int64_t offset);
std::int64_t count_share_events(Spool& spool);

// (title, show title) of the episode's job; nothing when it has no job.
std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> episode_titles(
    Spool& spool, std::string_view episode_id);

}  // namespace quillfen::spool

// The history entry's JSON form: every key present, absent values as null.
namespace quillfen::json {

template <>
struct Shape<spool::HistoryEntry> {
  using T = spool::HistoryEntry;
  static constexpr std::string_view name = "HistoryEntry";
  static constexpr auto fields = std::tuple{
      required("id", &T::id),
      required("episodeId", &T::episode_id),
      required("title", &T::title),
      optional("show", &T::show),
      optional("artworkURL", &T::artwork_url),
      required("state", &T::state),
      optional("durationSeconds", &T::duration_seconds),
      optional("classifierVersion", &T::classifier_version),
      required("costUsd", &T::cost_usd),
      optional("processedAt", &T::processed_at),
  };
};

}  // namespace quillfen::json
