// Crowd sharing: what of an episode's results may go to the crowd service,
// sending it through the account, and the ledger of every outcome.
//
// An episode's results come in five kinds (kKinds). Nothing leaves before
// the owner allowed it three times over: the crowd switch is on, the daemon
// is paired to an account and the current community guidelines' acceptance
// is stored here. Then the episode must be public, or its private show must
// share that kind; no body may carry biometric data or the private feed's
// address or login. Every decision about one kind of one episode leaves
// exactly one row in the spool's crowd_submissions table (the latest
// outcome, not a history).
//
// Files: contrib.cpp (private-feed context), contrib_guidelines.cpp (the
// stored acceptance and the guidelines gate), contrib_protocol.cpp (the four
// exchanges with the crowd service and the ledger rows), contrib_kind.cpp
// (one kind's contribution), contrib_share.cpp (the verdict, the result and
// the three entry points).
//
// Everything here blocks the calling thread. The spool lock is held for one
// statement at a time and never across a request.
#pragma once
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.h"
#include "device.h"
#include "errors.h"
#include "private_feeds.h"

namespace quillfen {
struct AppState;
class SharedSpool;
}  // namespace quillfen
namespace quillfen::config {
class Config;
}

namespace quillfen::contrib {

// The kinds, in the order a sharing run handles them.
inline constexpr std::array<std::string_view, 5> kKinds = {"fingerprint", "transcript", "segments", "contentSpans",
                                                           "chapters"};

// ===========================================================================
// The private-feed context

struct PrivateFeedContext {
  std::string subscription_id;  // the show key of `policy.shows`; sent as privateFeedId
  // The enclosure URL, then the feed URL, its login and the login's password
  // when the account lists the feed. A body that holds one of at least 8
  // bytes is held back.
  std::vector<std::string> private_values;
  private_feeds::PrivateFeedSharing policy;
};

// The context of a private episode of this daemon's spool, or none for any
// other episode (without an account request). Throws the spool's read
// error, and the listing's error when the account's private feeds cannot be
// read: sharing shares nothing it cannot check.
std::optional<PrivateFeedContext> private_feed_context(
    const AppState& state, std::string_view episode_id,
    private_feeds::PrivateFeedCache& cache = private_feeds::PrivateFeedCache::shared());

// Whether the show's policy shares `kind`: "fingerprint" by its fingerprints
// value, the other four by its transcripts value; the show's own entry wins
// when set, else the account default. Other names are allowed.
bool kind_allowed(const PrivateFeedContext& context, std::string_view kind);

// Whether `value` would carry one of the context's private values of 8 bytes
// or more: sought in its compact JSON text (`compact`, when the caller has
// it already, else dumped here) and in every decoded string and key, so an
// escape in the text hides nothing. False without a context.
bool carries_private_material(const PrivateFeedContext* context, const nlohmann::json& value,
                              const std::string* compact = nullptr);

// ===========================================================================
// The stored guidelines acceptance

// settings.json's crowd_guidelines, read afresh on every call. Never fails:
// a missing, unreadable or malformed settings.json gives none, which every
// caller takes as guidelines not accepted.
std::optional<config::GuidelinesAcceptance> accepted_guidelines(const config::Config& config);

// The guidelines gate: the stored acceptance must still be there and name
// the service's current version; when the account has not recorded it yet,
// it is posted. Every failure carries "community guidelines gate" on top.
void guidelines_gate(const config::Config& config, const DeviceClient& client);

// POST /contrib/guidelines/accept {"version"}; a non-2xx answer throws
// "POST /contrib/guidelines/accept → {status}: {excerpt}".
void accept_guidelines(const DeviceClient& client, std::string_view version);

// ===========================================================================
// The crowd service's replies and refusals

// The refusal of a non-2xx answer: the body's string `code` when it is a
// JSON object holding one, and the body's excerpt.
ContribRefusal crowd_error(std::string_view what, int status, std::string_view body);

// A 2xx reply's body as JSON; anything else throws with "decoding the reply
// to POST /contrib" (or "... /contrib/fingerprint") over the reader's error.
nlohmann::json decode_contrib_reply(std::string_view text);
nlohmann::json decode_fingerprint_reply(std::string_view text);

// The ledger status of a failed send: "blocked" for a refusal coded
// "private_feed_sharing_off" or a 4xx other than 401, 408 and 429 (sending
// it again unchanged will not help), "error" for everything else.
std::string failure_status(const std::exception& failure);

// One contribution (POST /contrib): its id when a string, and its status
// ("pending" when the reply names none).
struct ContributionReply {
  std::optional<std::string> id;
  std::string status = "pending";
};
ContributionReply send_contribution(const DeviceClient& client, const std::string& body);
// The fingerprint (POST /contrib/fingerprint): the id it was given, if any.
std::optional<std::string> send_fingerprint(const DeviceClient& client, const std::string& body);

// ===========================================================================
// The ledger

// One outcome, as a crowd_submissions row holds it without the episode id
// and the times.
struct CrowdSubmission {
  std::string kind;
  std::string status;
  std::optional<std::string> contribution_id;
  std::optional<std::string> error;
  bool operator==(const CrowdSubmission&) const = default;
};

CrowdSubmission submitted_row(std::string_view kind, std::optional<std::string> contribution_id,
                              std::string_view status);
// These two carry the failure's whole chain ("outer: inner: cause").
CrowdSubmission error_row(std::string_view kind, const std::exception& failure);
CrowdSubmission blocked_row(std::string_view kind, const std::exception& failure);
CrowdSubmission skipped_row(std::string_view kind, std::string reason);

// Writes the row under the spool lock and hands it back; a failed write is
// dropped without a word (the outcome stands either way).
CrowdSubmission record(const SharedSpool& spool, std::string_view episode_id, CrowdSubmission row);

// One "skipped" row "held back: {reason}" per kind, recorded, in list order.
std::vector<CrowdSubmission> record_held_back(const SharedSpool& spool, std::string_view episode_id,
                                              const std::vector<std::string_view>& kinds, std::string_view reason);

// {kind, status, id?, error?}: the id and error left out when there are none.
nlohmann::json outcome_json(const CrowdSubmission& row);

// ===========================================================================
// One kind's contribution

// What a sharing run gathered of an episode's result.
struct CrowdResult {
  nlohmann::json cues = nlohmann::json::array();
  nlohmann::json chapters = nlohmann::json::array();
  nlohmann::json segments = nlohmann::json::array();
  nlohmann::json content_spans = nlohmann::json::array();
  std::optional<nlohmann::json> fingerprint;  // an object when present
  std::optional<std::string> audio_sha256;
  std::optional<std::string> language;  // normalised
  double audio_duration = std::nan("");  // seconds
};

// The inputs of one kind's contribution.
struct KindContribution {
  std::string episode_id;  // the ledger key
  std::string crowd_key;   // sent as episodeGuid
  std::string kind;        // "transcript", "segments", "contentSpans" or "chapters"
  nlohmann::json payload;  // {"cues": [...]}, {"segments": [...]}, ...
  bool nothing_to_share = false;
  const CrowdResult* result = nullptr;          // never null
  const PrivateFeedContext* context = nullptr;  // null: a public episode
};

inline constexpr std::string_view kNothingToShare = "nothing to share — this job produced none of this kind";
inline constexpr std::string_view kNoLanguage =
    "language unknown — this result predates language reporting, so it cannot be tagged for sharing (the server "
    "requires a language on transcripts and chapters)";
inline constexpr std::string_view kPrivateMaterial = "held back: it would have carried private feed material";

// Everything before the send: the checks that end without sending (the row,
// not yet recorded) or the body's compact text, which has passed the
// private-material check and the biometric guard. Reads the ledger for the
// fingerprint link.
std::variant<std::string, CrowdSubmission> contribution_text(const SharedSpool& spool, KindContribution& input);

// The kind sent or not, its row recorded and handed back. Never throws.
CrowdSubmission submit_kind(const SharedSpool& spool, const DeviceClient& client, KindContribution input);

// ===========================================================================
// The sharing gate

// Whether an episode is public, one of this daemon's private episodes, or
// refused with a reason.
struct Verdict {
  enum class Form { Public, Private, Refused };
  Form form = Form::Refused;
  std::string reason;  // Refused only
  bool operator==(const Verdict&) const = default;
};

// The verdict from what the spool and the account said: whether the spool
// could be read and had a private row, the catalogue's record (none when it
// could not be had) and the short hashes of the account's private feed URLs
// (none when they could not be listed).
Verdict private_feed_verdict(std::string_view episode_id, bool records_unreadable, bool private_row,
                             const std::optional<Episode>& catalogue,
                             const std::optional<std::vector<std::string>>& feed_hashes);

// True when the text parses as a URL with a user name or a password.
bool url_has_login(std::string_view text);

// The episode's trimmed guid, or "this episode's publisher guid is not known
// to this Tavro, so it cannot be keyed for the crowd (nothing was sent)".
std::string unknown_guid_error(const Episode& episode);

// private_feeds::short_hash of each feed's URL.
std::vector<std::string> private_feed_hashes(const std::vector<private_feeds::PrivateFeed>& feeds);

// The local result while the job still holds one, else the account's copy
// (GET /v1/companions/results/{id}). Throws when there is neither, when the
// copy has no measured duration, and the failures of both reads.
CrowdResult crowd_result(const AppState& state, const DeviceClient& client, std::string_view episode_id);

// ===========================================================================
// The three entry points

// The dashboard's and the automatic run: every kind of the episode decided,
// sent or recorded, one outcome per kind handled (the fingerprint first, when
// the result has one). Throws, with nothing recorded, for the entry
// refusals, an unkeyable episode, a missing result and the guidelines gate.
std::vector<CrowdSubmission> share_episode(
    const AppState& state, std::string_view episode_id,
    private_feeds::PrivateFeedCache& cache = private_feeds::PrivateFeedCache::shared());

// The automatic run after a delivery: starts run_share_task on a detached
// thread when the switch is on, settings.json does not turn auto_contribute
// off, an acceptance is stored and the daemon is in account mode; silent
// otherwise. Makes no request itself and never waits.
void spawn_share(const AppState& state, std::string episode_id);
// Shares an episode that has no ledger row yet and logs the outcome.
void run_share_task(AppState state, std::string episode_id);

// `retitle --crowd`: `chapters` (sent unchanged) as the episode's "chapters"
// kind. Its refusals are shorter than share_episode's; a held-back episode
// is a success holding its one "chapters" row.
CrowdSubmission submit_command(const AppState& state, std::string_view episode_id, nlohmann::json chapters,
                               private_feeds::PrivateFeedCache& cache = private_feeds::PrivateFeedCache::shared());

}  // namespace quillfen::contrib
