// The feed watcher: in account mode one task that runs a watch pass, sleeps
// for the interval and runs the next, and the same pass on demand for the
// account's `rescan`. A pass tidies the audio proxy's own jobs, then queues
// what nobody asked for explicitly: private-feed episodes, the Up Next
// queue, rule and playlist downloads, processing playlists, the phones'
// downloads and the account's backfill suggestions, each at its source's
// tier of the queue policy and within the pass's allowances.
//
// Layout: watch.cpp holds the switch, the task and the pass's steps;
// watch_candidates.cpp the shared eligibility rules and queueing;
// watch_sources.cpp the Up Next, rule, playlist and backfill steps;
// watch_downloads.cpp the phones' downloads. The private-feed step lives
// with the private feeds (private_feeds.h: poll_private_feeds).
//
// Locking: each spool step is one statement or one short group under the
// spool lock, never held across a request; the stop token is looked at
// between steps, entries, devices and feeds, and a stopped pass ends
// quietly with success. Two passes may overlap (the watcher's and a
// `rescan`): each has its own PassState, and the spool's upserts keep them
// from queueing an episode twice.
//
// Log lines use the target "quillfen::watch"; `err` and `error` fields carry
// an error's whole chain.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app_state.h"
#include "device.h"
#include "priority.h"

namespace quillfen::watch {

inline constexpr std::string_view kTarget = "quillfen::watch";

// ===========================================================================
// The switch and the pace, read fresh at each use from the environment and
// the account's cached configuration.

// ZADODIZEV_WATCH when set: off exactly for "0". Else the account's
// `enabled` when it gives one; else on.
bool watch_enabled(const std::filesystem::path& data_dir);

// ZADODIZEV_WATCH_INTERVAL when set (interval_from_env, no floor). Else the
// account's `intervalSeconds`, at least 30; else 120.
std::uint64_t watch_interval_secs(const std::filesystem::path& data_dir);

// ZADODIZEV_WATCH_INTERVAL as whole seconds ("+" allowed); 120 when it is
// unset, empty, zero, out of range or not a plain number.
std::uint64_t interval_from_env();

// ===========================================================================
// The task and the pass

// The working state of one pass; nothing of it outlives the pass.
struct PassState {
  AppState state;
  device::DeviceClient client;  // the pairing's client, built once per pass
  priority::Policy policy;      // read once at the start of the pass
  // Jobs this pass may still queue from Up Next, rules, playlists, new
  // downloads and recent backfill.
  std::uint64_t new_jobs_left = 0;
  // Background jobs (existing downloads, older backfill) it may still queue.
  std::uint64_t backlog_left = 0;
  // Backfill-tier jobs it may still queue; set before the phone downloads.
  std::uint64_t backfill_left = 0;
  std::stop_token stop;

  bool stopped() const { return stop.stop_requested(); }
};

// Starts a pass: the pairing's client and the queue policy, allowances 0.
PassState begin_pass(const AppState& state, std::stop_token stop);

// The task body: a pass at once, then one every interval counted from the
// end of the last, until `stop`. A disabled watcher wakes, logs at DEBUG
// and runs no pass. A failed pass is a WARN; the task never ends by itself.
void run_watcher(AppState state, std::stop_token stop);

// One pass. Throws only for the steps that end a pass (the allowance count
// and the phone-download part); every other step logs its failure and the
// pass goes on.
void run_watch_pass(const AppState& state, std::stop_token stop = {});

// The allowances from the policy and the count of waiting background jobs:
// new = max(maxNewJobsPerPass, 1); backlog = min(maxNewJobsPerPass,
// maxQueuedJobs − waiting, not below 0).
std::pair<std::uint64_t, std::uint64_t> allowances(const priority::Policy& policy, std::int64_t waiting);

// ===========================================================================
// Candidates: eligibility and queueing

enum class IneligibleReason { AlreadyProcessed, NotEligible, NoEnclosure, RelativeEnclosure };

// "already_processed", "not_eligible", "no_enclosure", "relative_enclosure".
std::string_view reason_code(IneligibleReason reason);

// Why an audio URL is unusable: none, or blank → NoEnclosure; not an
// absolute http(s) URL with a host (after trimming Unicode white space) →
// RelativeEnclosure; nothing when it is usable.
std::optional<IneligibleReason> check_enclosure_url(const std::optional<std::string>& url);

struct Ineligibility {
  IneligibleReason reason;
  std::string_view text;  // the status report's detail and the log's `reason`
};

inline constexpr std::string_view kCachedTranscriptText = "the device already has a cached transcript";
inline constexpr std::string_view kNoAudioYetText = "it has no audio URL yet";
inline constexpr std::string_view kNoEnclosureText = "it has no enclosure URL (a live item?)";
inline constexpr std::string_view kRelativeEnclosureText = "its enclosure is not an absolute http(s) URL";

// The first that holds: a cached transcript, no audio URL, an unusable audio
// URL; nothing when the episode can be queued.
std::optional<Ineligibility> ineligibility_reason(const device::Episode& episode);

// Reports the episode to the account as skipped with the reason's code and
// text (no text for AlreadyProcessed).
void report_skipped(const AppState& state, const std::string& episode_id, const std::optional<Ineligibility>& why);

// Under one hold of the spool lock: enqueue (with the language hint when
// given), then raise the queued job to `priority` with `why`. Answers the
// job id when the job is queued afterwards; nothing when it stays working,
// pending or failed for good, which the caller must not count as queued.
std::optional<std::int64_t> queue_candidate(const AppState& state, std::string_view episode_id,
                                            std::string_view title, const std::optional<std::string>& language,
                                            std::int64_t priority, std::string_view why);

// Raises the episode's queued job (the spool's raise rule), under the lock.
void raise_candidate(const AppState& state, std::string_view episode_id, std::int64_t priority,
                     std::string_view why);

// The spool's settled episodes, read under the lock.
std::unordered_set<std::string> settled_ids(const AppState& state);

enum class DownloadOutcome {
  Queued,      // a job is queued at the source's tier
  NotQueued,   // processed already, not eligible, or its job is not queued
  NoAudioYet,  // no audio URL and no transcript: look again next pass
};

// A download on one phone, judged and queued: processed already (reported
// skipped), no audio yet, ineligible (DEBUG "new download not queued",
// reported skipped), else queued at `source`'s tier with `why`, recorded as
// activity "new download on {phone}" and logged. Throws the processed
// check's, the lookup's and the spool's failures without a log line.
DownloadOutcome consider_download(const AppState& state, const device::DeviceClient& client,
                                  const device::AccountDevice& device, const std::string& episode_id,
                                  std::string_view source, std::string_view why);

// ===========================================================================
// Sub-passes (each throws its failure for the pass to log)

// The Up Next queue in order, at the "upNext" tier less the position.
void up_next_pass(PassState& pass);
// Rule and playlist downloads from the account's download history.
void download_rule_pass(PassState& pass);
// The queue policy's processing playlists, read through "getPlaylist".
void processing_playlist_pass(PassState& pass);
// The phones' downloads and the baseline. Its failures end the pass.
void phone_download_pass(PassState& pass);
// The account's backfill suggestions.
void backfill_pass(PassState& pass);

// ===========================================================================
// Phone downloads

// The episode ids of a "listDownloads" outcome, or its failure text.
std::vector<std::string> parse_list_downloads(device::Outcome outcome);

// Devices that are "live" and grant both "downloads" and "transcripts".
std::vector<device::AccountDevice> live_download_devices(std::vector<device::AccountDevice> devices);

// The listed ids not in `seen`, in listed order, duplicates kept.
std::vector<std::string> unseen_downloads(const std::vector<std::string>& listed,
                                          const std::unordered_set<std::string>& seen);

struct ListedSplit {
  std::vector<std::string> record;    // handled without an evaluation
  std::vector<std::string> evaluate;  // new downloads to judge
  bool operator==(const ListedSplit&) const = default;
};

// Before the baseline every unseen id is only recorded; after it, unseen
// settled ids are recorded and the other unseen ids evaluated.
ListedSplit split_listed_downloads(const std::vector<std::string>& listed,
                                   const std::unordered_set<std::string>& seen, bool baseline_existed,
                                   const std::unordered_set<std::string>& settled);

// ===========================================================================
// Backfill

struct BackfillCandidate {
  std::string id;
  std::string title;
  std::string podcast_id;
  std::optional<std::int64_t> published;  // Unix seconds
  bool operator==(const BackfillCandidate&) const = default;
};

struct RejectedEpisode {
  std::string id;
  std::string title;
  IneligibleReason code = IneligibleReason::NoEnclosure;
  bool operator==(const RejectedEpisode&) const = default;
};

struct BackfillResponse {
  std::vector<BackfillCandidate> candidates;
  std::vector<RejectedEpisode> rejected;
};

// The suggestions in document order; what has another shape is skipped.
BackfillResponse parse_backfill_response(const nlohmann::json& value);

// "YYYY-MM-DDTHH:MM:SS[.frac]Z" as Unix seconds, numbers taken as written
// (month 13 rolls into the next year); none for any other form and for a
// value beyond 64 bits.
std::optional<std::int64_t> parse_pub_date(std::string_view text);

// The candidates inside the policy's backfill window, newest first, undated
// last, equal times in document order.
std::vector<BackfillCandidate> drop_outside_window(std::vector<BackfillCandidate> candidates, std::int64_t now,
                                                   const priority::Policy& policy);

}  // namespace quillfen::watch
