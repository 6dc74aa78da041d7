// Watch bookkeeping in seen_downloads, meta and jobs.
#include "spool/watch.h"

#include <charconv>

#include <fmt/format.h>

#include "spool/columns.h"

namespace quillfen::spool {

namespace {

constexpr std::string_view kSeenIds = "SELECT episode_id FROM seen_downloads";
constexpr std::string_view kCountSeen = "SELECT COUNT(*) FROM seen_downloads";
constexpr std::string_view kBaseline = "SELECT value FROM meta WHERE key = 'watch_baseline_at'";
constexpr std::string_view kNow = "SELECT CAST(strftime('%s','now') AS INTEGER)";
constexpr std::string_view kInsertBaseline =
    "INSERT INTO meta (key, value) VALUES ('watch_baseline_at', ?1)\n"
    "  ON CONFLICT(key) DO NOTHING";
// Takes the repair's key with an empty list, which shuts out recover_unqueued_downloads_once and
// reads back as an empty order. A list stored by an earlier repair wins the conflict and stays.
constexpr std::string_view kMarkRepairDone =
    "INSERT INTO meta(key,value) VALUES ('watch_recover_unqueued_v1','[]') ON CONFLICT DO NOTHING";
constexpr std::string_view kRecoverOrder = "SELECT value FROM meta WHERE key='watch_recover_unqueued_v1'";
constexpr std::string_view kMetaValue = "SELECT value FROM meta WHERE key=?1";
// The window (7 * 86400 = 604800 s) and the limit of 100 are written out here, not bound from
// kRecoverWindowSeconds and kRecoverLimit, so a change to either has to be made in both places.
constexpr std::string_view kUnqueuedDownloads =
    "SELECT s.episode_id FROM seen_downloads s\n"
    "  WHERE s.first_seen >= CAST(strftime('%s','now') AS INTEGER) - 7 * 86400\n"
    "    AND NOT EXISTS (SELECT 1 FROM jobs j WHERE j.episode_id = s.episode_id)\n"
    "  ORDER BY s.first_seen DESC LIMIT 100";
constexpr std::string_view kForgetDownload = "DELETE FROM seen_downloads WHERE episode_id=?1";
// Has no conflict clause, so the caller must first make sure the key is absent.
constexpr std::string_view kInsertMeta = "INSERT INTO meta(key,value) VALUES (?1,?2)";
// What stays out of the result is a failed job with no fail code and fewer than ?1 failures. With
// a limit of 3, such a job is left out at 2 failures and selected at 3.
constexpr std::string_view kSettled =
    "SELECT episode_id FROM jobs WHERE state <> 'failed'\n"
    "  OR fail_code IS NOT NULL OR failures >= ?1";
// The comparison is strict: at clock 10000 with an age of 3600, a job created at 6399 is selected
// and one created at 6400 is not.
constexpr std::string_view kStaleProxyFetches =
    "SELECT id, episode_id FROM jobs WHERE state='queued' AND title='proxy fetch'\n"
    "  AND created_at < CAST(strftime('%s','now') AS INTEGER) - ?1";
constexpr std::string_view kDeleteQueuedJob = "DELETE FROM jobs WHERE id=?1 AND state='queued'";
// A job without a priority counts as 0. With tier 5, priorities NULL and 4 are raised, while 5 and
// 9 keep both their priority and their reason.
constexpr std::string_view kRaiseRecentStreams =
    "UPDATE jobs SET priority=?1, why_queued='Streamed through Tavro'\n"
    "  WHERE state='queued' AND title='proxy fetch' AND coalesce(priority,0) < ?1\n"
    "    AND created_at >= CAST(strftime('%s','now') AS INTEGER) - 172800";
constexpr std::string_view kInsertSeen =
    "INSERT INTO seen_downloads (episode_id, device_id) VALUES (?1, ?2) ON CONFLICT(episode_id) DO NOTHING";

// An optional sign, then ASCII digits only, within the int64 range.
std::int64_t parse_baseline(std::string_view text) {
  if (text.empty()) throw Error("cannot parse integer from empty string");
  std::string_view digits = text;
  const bool negative = digits.front() == '-';
  // Strips one sign at most: "+-5" leaves "-5", whose minus then fails the digit check below.
  if (digits.front() == '+' || negative) digits.remove_prefix(1);
  if (digits.empty()) throw Error("invalid digit found in string");
  for (char c : digits) {
    if (c < '0' || c > '9') throw Error("invalid digit found in string");
  }
  // from_chars takes "-" but not "+": give it the sign it knows, so the
  // int64 minimum still reads.
  const std::string signed_text = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  // Only digits are left by now, so this is purely a matter of size: "9223372036854775808" is too
  // large, while the same digits after a minus are the minimum and still read.
  if (ec == std::errc::result_out_of_range) {
    throw Error(negative ? "number too small to fit in target type" : "number too large to fit in target type");
  }
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) {
    throw Error("invalid digit found in string");
  }
  return value;
}

// Steps an already bound statement to its end and reads column 0 as text. Repeated ids collapse,
// which matters for settled_episode_ids, where one episode may match through several jobs.
std::unordered_set<std::string> id_set(sqlite::Statement& s) {
  std::unordered_set<std::string> ids;
  while (s.step()) ids.insert(columns::required_text(s, 0));
  return ids;
}

// Takes the time from SQLite, in whole seconds since 1970, so the baseline uses the same clock as
// the age tests in the queries above.
std::int64_t database_now(Spool& spool) {
  sqlite::Statement s = spool.db().cached(kNow);
  if (!s.step()) throw Error("reading the database clock: no row");
  return columns::required_int(s, 0);
}

}  // namespace

std::unordered_set<std::string> seen_download_ids(Spool& spool) {
  sqlite::Statement s = spool.db().cached(kSeenIds);
  return id_set(s);
}

std::int64_t count_seen_downloads(Spool& spool) {
  sqlite::Statement s = spool.db().cached(kCountSeen);
  if (!s.step()) return 0;
  return columns::required_int(s, 0);
}

void record_seen_downloads(Spool& spool, std::string_view device_id, const std::vector<std::string>& ids) {
  // Avoids taking the write lock when there is nothing to record.
  if (ids.empty()) return;
  // An immediate transaction takes SQLite's write lock at the start, so a competing writer is met
  // before the first insert and not halfway through the ids.
  spool.db().immediate_transaction([&] {
    for (const std::string& id : ids) spool.db().cached(kInsertSeen).bind_all(id, device_id).run();
  });
}

std::optional<std::int64_t> watch_baseline(Spool& spool) {
  sqlite::Statement s = spool.db().cached(kBaseline);
  if (!s.step()) return std::nullopt;
  const std::string text = columns::required_text(s, 0);
  return with_context("parsing watch_baseline_at", [&] { return parse_baseline(text); });
}

std::int64_t init_watch_baseline(Spool& spool) {
  std::int64_t now = 0;
  spool.db().deferred_transaction([&] {
    now = database_now(spool);
    // Stored as decimal text, the form parse_baseline reads back.
    spool.db().cached(kInsertBaseline).bind(1, std::to_string(now)).run();
    // The change count belongs to the latest write, so it must be read right after the insert: 1
    // means the baseline is new, 0 that one was already there. A new baseline has no older
    // downloads to repair; with an existing one the repair is left free to run.
    if (spool.db().changes() > 0) spool.db().cached(kMarkRepairDone).run();
  });
  // Reads the row back because an earlier baseline wins: with 1000 stored and the clock at 5000,
  // the result is 1000.
  return watch_baseline(spool).value_or(now);
}

std::vector<std::string> watch_recover_order(Spool& spool) {
  sqlite::Statement s = spool.db().cached(kRecoverOrder);
  if (!s.step()) return {};
  const std::string text = columns::required_text(s, 0);
  return with_context("decoding watch recovery order", [&] { return json::read<std::vector<std::string>>(text); });
}

std::int64_t recover_unqueued_downloads_once(Spool& spool) {
  // Thrown out of the transaction to roll back its read when the repair has
  // already run; nothing was written.
  struct AlreadyDone {};
  std::int64_t reopened = 0;
  try {
    spool.db().deferred_transaction([&] {
      {
        sqlite::Statement s = spool.db().cached(kMetaValue);
        s.bind(1, kWatchRecoverKey);
        // The presence of the key decides, not its value, so the "[]" written by
        // init_watch_baseline counts as a finished repair too.
        if (s.step()) throw AlreadyDone{};
      }
      // The ids are gathered before any delete, because the select reads the same table that the
      // deletes change.
      std::vector<std::string> ids;
      {
        sqlite::Statement s = spool.db().cached(kUnqueuedDownloads);
        while (s.step()) ids.push_back(columns::required_text(s, 0));
      }
      for (const std::string& id : ids) spool.db().cached(kForgetDownload).bind(1, id).run();
      const std::string order = with_context("encoding watch recovery order", [&] { return json::write(ids); });
      // Written even when no id was found, so an empty run also uses up the one repair. Sharing
      // the transaction with the deletes keeps the list and the forgotten rows in step.
      spool.db().cached(kInsertMeta).bind_all(kWatchRecoverKey, order).run();
      reopened = static_cast<std::int64_t>(ids.size());
    });
  } catch (const AlreadyDone&) {
    return 0;
  }
  return reopened;
}

std::unordered_set<std::string> settled_episode_ids(Spool& spool) {
  sqlite::Statement s = spool.db().cached(kSettled);
  s.bind(1, kFailureLimit);
  return id_set(s);
}

std::vector<std::pair<std::int64_t, std::string>> expire_stale_proxy_fetches(Spool& spool,
                                                                              std::int64_t max_age_seconds) {
  static_assert(kProxyJobTitle == "proxy fetch", "the select names the proxy job title in its text");
  std::vector<std::pair<std::int64_t, std::string>> stale;
  {
    // The rows are read to the end and the statement is released before the deletes touch the jobs
    // table.
    sqlite::Statement s = spool.db().cached(kStaleProxyFetches);
    s.bind(1, max_age_seconds);
    while (s.step()) stale.emplace_back(columns::required_int(s, 0), columns::required_text(s, 1));
  }
  for (const auto& [id, episode] : stale) spool.db().cached(kDeleteQueuedJob).bind(1, id).run();
  return stale;
}

std::int64_t raise_recent_proxy_fetches(Spool& spool, std::int64_t tier) {
  static_assert(kRecentStreamSeconds == 172800 && kStreamedReason == "Streamed through Tavro",
                "the update names the window and the reason in its text");
  spool.db().cached(kRaiseRecentStreams).bind(1, tier).run();
  // Counts the update just run; another write in between would replace the figure, which the spool
  // lock held by the caller prevents.
  return spool.db().changes();
}

}  // namespace quillfen::spool
