// Watch bookkeeping: the downloads the feed watcher has seen, the time it
// began watching, the one-time reopening of downloads that were seen but
// never queued, the episodes it must not queue again, and the expiry of
// proxy-fetch jobs that were never run.
//
// Included from spool.h; every operation is called with the spool lock held.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "spool.h"

namespace quillfen::spool {

// meta keys. Once written, neither is changed or removed.
inline constexpr std::string_view kWatchBaselineKey = "watch_baseline_at";
inline constexpr std::string_view kWatchRecoverKey = "watch_recover_unqueued_v1";
// Only downloads first seen this recently are reopened, at most this many.
inline constexpr std::int64_t kRecoverWindowSeconds = 7 * 86400;
inline constexpr std::int64_t kRecoverLimit = 100;

std::unordered_set<std::string> seen_download_ids(Spool& spool);
std::int64_t count_seen_downloads(Spool& spool);
// Records each id as handled, listed first by `device_id`; an id already
// recorded keeps its device and time. One transaction.
void record_seen_downloads(Spool& spool, std::string_view device_id, const std::vector<std::string>& ids);

// The stored baseline; nothing when none was recorded. A stored text that is
// not a signed 64-bit decimal ("+" or "-", then digits only) is an error with
// the context "parsing watch_baseline_at".
std::optional<std::int64_t> watch_baseline(Spool& spool);
// Records the database clock as the baseline unless one is stored, and then
// also marks the one-time repair as done ("[]") when it never ran; one
// transaction. Returns the stored baseline.
std::int64_t init_watch_baseline(Spool& spool);

// The ids the one-time repair reopened, newest download first; empty when it
// never ran. A stored value that is not a JSON array of strings is an error
// with the context "decoding watch recovery order".
std::vector<std::string> watch_recover_order(Spool& spool);
// Once per spool: forgets the newest 100 downloads seen in the last 7 days
// whose episode has no job, so the watcher sees them as new, and records
// their ids. One transaction: a failure changes nothing and the repair runs
// again later. Returns how many were reopened (0 once it has run).
std::int64_t recover_unqueued_downloads_once(Spool& spool);

// Episodes not to queue automatically again: every job not failed, and every
// failed job with a fail code or at the failure limit.
std::unordered_set<std::string> settled_episode_ids(Spool& spool);

// Deletes the queued proxy-fetch jobs created more than `max_age_seconds`
// ago (each delete guarded by the queued state) and returns every (job id,
// episode id) selected, deleted or not. The first failing delete ends the
// call; the deletes before it stay.
std::vector<std::pair<std::int64_t, std::string>> expire_stale_proxy_fetches(Spool& spool,
                                                                              std::int64_t max_age_seconds);

// A stream started within the last two days means the phone is playing it:
// its queued proxy-fetch job goes up to `tier` ("Streamed through Tavro")
// unless it already has at least that. Returns the rows changed.
inline constexpr std::int64_t kRecentStreamSeconds = 172800;
inline constexpr std::string_view kStreamedReason = "Streamed through Tavro";
std::int64_t raise_recent_proxy_fetches(Spool& spool, std::int64_t tier);

}  // namespace quillfen::spool
