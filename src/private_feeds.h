// Private feeds: members-only shows behind a login the account stores.
//
// This module reads feed documents (reader.cpp), fetches feeds and their
// audio with the login (fetch.cpp, sources.cpp), names private episodes
// (ids.cpp), lists the account's private feeds through one process-wide
// cache (list.cpp), resolves any episode id to its record and audio source
// (sources.cpp) and reads the account's private-feed sharing policy
// (policy.cpp). Everything here blocks the calling thread.
//
// Secrets: a login (the whole Authorization value) lives only in memory and
// in the Authorization header of requests to the feed's own origin; no log
// line, error text, file or payload built here carries it.
//
// The watch pass's private-feed step (poll.cpp) polls the feeds and queues
// their newest episodes.
//
// Locking: the spool lock is taken for one row read at a time and released
// before any request; the feed-list cache has a mutex of its own, held across
// the listing's account requests so that listings run one at a time.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "audio.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "platform/sized_thread.h"
#include "platform/url.h"
#include "private_feeds/login_scope.h"

namespace quillfen {
struct AppState;
}
namespace quillfen::device {
struct Episode;
}
namespace quillfen::spool {
struct PrivateEpisode;
}
namespace quillfen::watch {
struct PassState;
}

namespace quillfen::private_feeds {

// ===========================================================================
// Feed documents

struct FeedItem {
  std::optional<std::int64_t> published;  // Unix seconds, UTC
  std::optional<double> duration;         // seconds
  std::string title;
  std::string enclosure_url;  // never empty in a result
  std::optional<std::string> guid;
  std::optional<std::string> language;
  bool operator==(const FeedItem&) const = default;
};

struct ParsedFeed {
  std::vector<FeedItem> items;  // in document order
  std::optional<std::string> title;
  std::optional<std::string> language;  // as written
  bool operator==(const ParsedFeed&) const = default;
};

// The channel and its usable items (those with an enclosure URL). Throws
// "the feed is not valid XML: {description} at offset {n}" for broken
// markup, elements nested deeper than xml::kMaxDepth levels among it. A
// fault in a text stays in that text (xml::TextMode's lenient
// reading): an HTML named entity is decoded, any other unknown reference
// and a bare "&" are kept as written, and bytes that are not UTF-8 read as
// windows-1252 in a document that declares no encoding, else as U+FFFD. A
// document cut inside text keeps the items finished before it. A
// legacy-encoded document is read in the encoding its declaration names.
ParsedFeed parse_feed_xml(std::string_view bytes);
// The same reading with each finished item handed to `take`, in document
// order, instead of joining `items`: the reader itself then holds one item
// at a time, whatever the number of items.
ParsedFeed parse_feed_xml(std::string_view bytes, const std::function<void(FeedItem&&)>& take);

// An RFC 2822 date and time (obsolete forms included: day name optional and
// not checked against the date, 1-2 digit days, month names in any case,
// 2-digit years (< 50: 20xx), optional seconds, ±hhmm, UT, GMT, UTC, the US
// zones and military letters) as Unix seconds; none otherwise.
std::optional<std::int64_t> parse_rfc2822_date(std::string_view text);

// "s", "m:s" or "h:m:s" of decimal numbers as seconds, when finite and not
// below zero; none otherwise.
std::optional<double> parse_duration(std::string_view text);

// ===========================================================================
// Private episode ids: "feed." + short hash of the feed URL + "." + short
// hash of the enclosure URL.

// The first 16 bytes of the text's SHA-256, as 32 lower-case hex digits.
std::string short_hash(std::string_view text);
std::string private_episode_id(std::string_view feed_url, std::string_view enclosure_url);
// The two 32-digit halves (hex digits of either case), or none.
std::optional<std::pair<std::string, std::string>> parse_private_episode_id(std::string_view id);

// ===========================================================================
// The account's private feeds

struct PrivateFeed {
  std::string subscription_id;
  std::optional<std::string> title;
  std::string feed_url;  // trimmed, an absolute http(s) URL with a host
  // "Basic " + base64("user:password"); the parts are not kept.
  std::optional<std::string> authorization;
  bool operator==(const PrivateFeed&) const = default;
};

// One entry of the account's "privateFeeds" array, or none when unusable.
std::optional<PrivateFeed> parse_private_feed(const nlohmann::json& entry);

// The last successful listing. One per process (shared()); tests make
// their own.
class PrivateFeedCache {
 public:
  static PrivateFeedCache& shared();

 private:
  friend std::vector<PrivateFeed> list_private_feeds(const AppState&, std::chrono::seconds, PrivateFeedCache&);
  std::mutex mutex_;  // held for a whole listing, requests included
  std::vector<PrivateFeed> feeds_;                                  // guarded by mutex_
  std::optional<std::chrono::steady_clock::time_point> fetched_at_;  // guarded by mutex_
};

// The account's private feeds, from the cache when it is younger than
// `max_age` (0: always asks). Phone mode: an empty list without a request.
// Asks "/v1/tavro/private-feeds", then "/v1/companions/private-feeds"; when
// both fail, throws the first one's error and keeps the cache as it was.
std::vector<PrivateFeed> list_private_feeds(const AppState& state, std::chrono::seconds max_age);
std::vector<PrivateFeed> list_private_feeds(const AppState& state, std::chrono::seconds max_age,
                                            PrivateFeedCache& cache);

// ===========================================================================
// Fetching with the login

// The user agent of requests to publishers.
inline const std::string& PUBLISHER_USER_AGENT() { return audio::DOWNLOAD_USER_AGENT(); }

inline constexpr std::uint64_t kFeedDocumentLimit = 33'554'432;
// What a fetch holds of a budget before it knows its document's size: most
// feeds are far smaller, and this many of them go side by side.
inline constexpr std::uint64_t kFeedOpeningShare = 1'048'576;
// The room a budget keeps for opening shares beside its large ones: one for
// each fetcher of a pass (FeedPassLimits::concurrency).
inline constexpr std::uint64_t kFeedKeptRoom = 4 * kFeedOpeningShare;

// The bytes of feed documents that may be in memory at once, shared by the
// fetches that read through it. A fetch takes a small opening share before
// it asks, and reads its body within it; only when the body outgrows it does
// the share grow, to the document's size, when there is room. When there is
// none, the fetch gives its share back, drops the answer and waits, first
// come first served, for the whole size before asking again. No share grows
// while someone waits, and nobody waits while holding a share, so the waits
// always end: large documents are read one after another.
//
// Shares larger than an opening one ("large") hold at most `largest` bytes
// together; beside them the budget keeps `kept` bytes that only opening
// shares use, so small feeds go on while large ones are read or wait, and an
// opening share never waits behind a large one. The capacity is the sum of
// the two (see the constructor). A share of the whole of `largest` may grow
// past it while no other large share is held (nobody else could be let in
// beside it anyway), so a budget below a fetch's own limit never stops a
// fetch.
class FeedBudget {
 public:
  // The capacity is `largest` + `kept`, not `largest` alone: a document of
  // exactly the fetch limit (33,554,432 bytes, which a fetch accepts) must
  // fit as one large share while the kept room stays free for the openings:
  // 33,554,432 + 4 × 1,048,576 = 37,748,736 bytes at most in flight. Keeping
  // the room inside 32 MiB instead would cap the largest share at 28 MiB,
  // and a feed of 28 to 32 MiB could never be read.
  explicit FeedBudget(std::uint64_t largest = kFeedDocumentLimit, std::uint64_t opening = kFeedOpeningShare,
                      std::uint64_t kept = kFeedKeptRoom);
  FeedBudget(const FeedBudget&) = delete;
  FeedBudget& operator=(const FeedBudget&) = delete;

  // The process's budget, the one every watch pass reads through.
  static FeedBudget& shared();

  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    ~Share() { release(); }
    std::uint64_t bytes() const { return bytes_; }
    // Grows the share to `bytes` when that fits now and nobody waits for
    // a turn; false (the share as it was) otherwise.
    bool try_grow(std::uint64_t bytes);
    void release();

   private:
    friend class FeedBudget;
    FeedBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  // A share of `bytes` (at most `largest`): at once when it is no more than
  // an opening share and fits, else after every earlier waiter has had its
  // turn. Throws "the fetch was stopped while it waited for memory" when
  // `stop` is raised, and "no memory came free for the feed in time" at
  // `until`.
  Share take(std::uint64_t bytes, const process::StopFlag& stop, std::chrono::steady_clock::time_point until);

  std::uint64_t capacity() const { return largest_ + kept_; }
  std::uint64_t largest() const { return largest_; }
  std::uint64_t opening() const { return opening_; }
  std::uint64_t kept() const { return kept_; }
  // What the shares hold now (all of them, and the large ones), the most
  // they held at once, and the takes that wait for their turn.
  std::uint64_t in_flight() const;
  std::uint64_t large_in_flight() const;
  std::uint64_t peak() const;
  std::size_t waiting() const;

 private:
  // Whether a share holding `held` may hold `bytes` instead.
  bool fits(std::uint64_t held, std::uint64_t bytes) const;
  void add(std::uint64_t bytes);
  void remove(std::uint64_t bytes);
  void give_back(std::uint64_t bytes);

  const std::uint64_t largest_;
  const std::uint64_t opening_;
  const std::uint64_t kept_;
  mutable std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t in_flight_ = 0;        // guarded by mutex_
  std::uint64_t large_in_flight_ = 0;  // shares above opening_; guarded by mutex_
  std::uint64_t peak_ = 0;             // guarded by mutex_
  std::uint64_t next_ticket_ = 0;      // guarded by mutex_
  std::deque<std::uint64_t> waiting_;  // tickets in arrival order; guarded by mutex_
};

// Bounds of one feed document fetch.
struct FetchLimits {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(20);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);  // without a byte
  // Each attempt, from when its share was granted. When it runs out the
  // fetch fails with "request failed: no answer came within the deadline of
  // {} s" before the answer's head, "download failed: the body was not whole
  // at the deadline of {} s" after it.
  std::chrono::milliseconds total_timeout = std::chrono::minutes(10);
  process::StopFlag stop;  // raised: the fetch ends, "... the request was stopped"
  // The body is held within this budget (none: without one).
  FeedBudget* budget = nullptr;
  // The latest the fetch may run, its waits for a share included. When it
  // comes before an attempt's own deadline and ends it: "request failed: no
  // answer came before the time given to the fetch ran out", "download
  // failed: the body was not whole when the time given to the fetch ran out".
  std::optional<std::chrono::steady_clock::time_point> end_by;
  // The slowest a body may come: a body that brings fewer than `min_rate`
  // bytes a second over a `rate_window` fails the fetch with "download
  // failed: the body came slower than {} bytes a second over {} s". The
  // windows follow one another from the answer's head; 0: no floor.
  std::uint64_t min_rate = 0;
  std::chrono::milliseconds rate_window = std::chrono::seconds(5);
};

// A feed document with the share of the budget it was read within, which
// it keeps until it is dropped.
struct FeedDocument {
  std::string bytes;
  FeedBudget::Share share;
};

// The feed's login scope, or none when its URL is not an absolute http(s)
// URL with a host.
std::optional<FeedLoginScope> feed_url_parts(const PrivateFeed& feed);

// The scope's login when it may go to `target`: an http(s) URL on the
// scope's host (ASCII case ignored) and port in the scope's scheme, or, for
// an http scope, https on that host at 443. Never https → http.
std::optional<std::string> login_allowed_for(const FeedLoginScope& scope, const url::Url& target);

// The publisher client: PUBLISHER_USER_AGENT, no automatic redirects, the
// limits' connect and idle time-outs and, with `max_body`, that cap on a
// body kept in memory.
http::Client feed_http_client(std::chrono::milliseconds connect_timeout, std::chrono::milliseconds idle_timeout,
                              std::size_t max_body = 0);

// One request of a redirect chain, sent as the caller needs (into memory,
// into a file); it answers the response, whatever its status.
using HopSend = std::function<http::ClientResponse(const http::ClientRequest&)>;

// GET `url` following up to 10 redirects by hand. Each hop carries `extra`
// headers (an "authorization", "cookie" or "proxy-authorization" among them
// only while the hop stays on the first URL's origin) and the scope's login
// where login_allowed_for allows it. Throws "the URL is not valid", "the
// stored login is not a valid header", "request failed: {}" (no answer),
// "a redirect named an invalid URL" (also for a hop to a scheme other than
// http and https) and "too many redirects". A transport error that came
// after the final answer's head (its status known) is thrown unchanged.
http::ClientResponse http_get_with_login(std::string_view url, const http::Headers& extra,
                                         const std::optional<FeedLoginScope>& scope, const HopSend& send);

// The body of a feed document, bytes as received. Throws the errors of
// http_get_with_login, "the server answered HTTP {status}", "the resource is
// larger than {limit} bytes" (by Content-Length before the body, else once
// more bytes have come) and "download failed: {}".
std::string fetch_feed_text(std::string_view url, std::uint64_t limit, const FeedLoginScope& scope,
                            const FetchLimits& limits = {});
// The same within `limits.budget`: the body read within a share of it
// (asked again, once the share could grow, when it outgrew the share).
FeedDocument fetch_feed_document(std::string_view url, std::uint64_t limit, const FeedLoginScope& scope,
                                 const FetchLimits& limits = {});

// ===========================================================================
// Episode sources

// Any episode: a private one from its spool row with its feed's login (the
// listing cached up to 300 s), else the paired target's record.
device::Episode resolve_episode_source(const AppState& state, std::string_view episode_id);

// A "feed." id's episode with its login scope, or none (no such row, a
// spool error, another id). An `explicit_login` that normalize_basic_login
// accepts is used without a listing. Never throws.
std::optional<device::Episode> resolve_private_episode(const AppState& state, std::string_view episode_id,
                                                       const std::optional<std::string>& explicit_login,
                                                       PrivateFeedCache& cache = PrivateFeedCache::shared());

// "Basic {token}" for a Basic login value (scheme in any case, canonical
// base64 of UTF-8 text holding ":"), or none.
std::optional<std::string> normalize_basic_login(std::string_view value);

// The episode record of a private row with the login scope it carries.
device::Episode episode_from_private_row(spool::PrivateEpisode row, std::optional<std::string> authorization);

// A job's audio as "episode.audio" in `folder`: through the feed's login
// when the episode has one (errors as audio_error makes them), else
// audio::download.
audio::DownloadedAudio fetch_episode_audio(const device::Episode& episode, std::string_view audio_url,
                                           const std::filesystem::path& folder,
                                           const audio::DownloadLimits& limits = {});

// The audio at `url` into `folder`/`file_name` with the scope's login, by
// the shared download transfer (a ".part" file while hashing, the limits'
// cap, idle time-out and stop flag, nothing left after a failure). A user
// agent holding control bytes is replaced by PUBLISHER_USER_AGENT. Throws
// the errors of http_get_with_login, "the server answered HTTP {}",
// "download failed: {}", the file system's error under "writing the
// downloaded audio", and JobCancelled when stopped.
audio::DownloadedAudio download_private_audio(std::string_view url, const std::filesystem::path& folder,
                                              std::string_view file_name, std::string_view user_agent,
                                              const FeedLoginScope& scope, const audio::DownloadLimits& limits = {});

// "private feed audio: {the whole chain of `e`}".
Error audio_error(const std::exception& e);

// ===========================================================================
// The watch pass's private-feed step

// The items with a usable, first-seen enclosure URL, newest first (undated
// after every dated one, ties in document order), at most `limit`.
std::vector<FeedItem> newest_items(const std::vector<FeedItem>& items, std::size_t limit);

// newest_items over items offered one at a time, holding at most `limit` of
// them and a 16-byte fingerprint of each enclosure URL seen (two unrelated
// 64-bit hashes: the first sighting of a URL wins, as with the URLs
// themselves, unless two URLs of one feed agree in both).
class NewestItems {
 public:
  explicit NewestItems(std::size_t limit) : limit_(limit) {}
  void offer(FeedItem item);
  // What newest_items gives for every item offered, in its order.
  std::vector<FeedItem> take();

 private:
  using Key = std::pair<std::uint64_t, std::uint64_t>;
  struct Ranked {
    FeedItem item;
    std::uint64_t index;  // among the items offered
  };
  // True when `key` was not seen before (it is then remembered).
  bool first_sighting(Key key);

  std::size_t limit_;
  std::uint64_t offered_ = 0;
  std::vector<Ranked> ranked_;  // best first, at most limit_
  std::vector<Key> seen_;  // open addressing, {0, 0} empty, at most half full
  std::size_t seen_count_ = 0;
};

// Polls every private feed of the account: records its newest items as
// private episodes and queues those without a job that the account has not
// processed, within the queue policy's privateFeeds caps (a first poll at
// the backfill tier, later ones at the new-download tier). A feed that
// cannot be fetched or read is a WARN and counts as failed; the listing and
// the spool end the step with their error. Logs "private feeds polled".
//
// The feeds are fetched side by side, a few at a time, each within its own
// deadline and all within the step's budget. Fetchers take the feeds in
// list order; a fetch still running `prompt_within` after it began, while
// feeds that have had no turn wait for a fetcher, gives its fetcher up and
// is asked again after them, so that feeds that trickle, stall or never
// answer cost the others a few seconds each at most, however many they are.
// Each feed's items are taken as its fetch ends: those of the feeds that
// answered within `prompt_within`, in list order, then each slow feed's once
// it is over. A feed is not asked with less than `prompt_within` of the
// budget left: it is left for the next pass (an INFO line), as is a feed
// that failed. The pass's stop ends every fetch in flight.
//
// Their bodies are read within one byte budget (FeedBudget): a large
// document waits for its turn, and memory that large ones took is handed
// back to the system once they are read. A body that comes slower than the
// floor rate fails its fetch, and of each feed only the items the step can
// use (NewestItems) are kept as it is read. A fetcher thread that cannot be
// started ends the step with "could not start a thread to fetch the
// private feeds: {}", once the fetchers already started are ended.
struct FeedPassLimits {
  std::chrono::milliseconds feed_deadline = std::chrono::seconds(30);  // one fetch, redirects included
  std::chrono::milliseconds budget = std::chrono::seconds(120);        // every fetch of the step
  // Long enough for a feed on a slow host to answer and be read whole; a
  // fetch past it gives its fetcher up to feeds still waiting for their
  // first turn.
  std::chrono::milliseconds prompt_within = std::chrono::seconds(5);
  // A body that makes no real progress fails its fetch for this pass (it is
  // asked again at the next) instead of holding its fetcher and its share
  // of the budget for its deadline. A publisher on the slowest home link
  // sends a feed at tens of kilobytes a second; 1 KiB a second over 5 s is
  // far below any that is sending, and far above a host that trickles.
  std::uint64_t min_rate = 1024;
  std::chrono::milliseconds rate_window = std::chrono::seconds(5);
  // One opening share of the budget's kept room each (kFeedKeptRoom).
  std::size_t concurrency = 4;
  FeedBudget* memory = nullptr;  // none: FeedBudget::shared()
  // Starts one fetcher thread (threads::kWorkStack); tests stand in a
  // failing one.
  std::function<threads::SizedJThread(std::function<void(std::stop_token)>)> start_thread;
};
void poll_private_feeds(watch::PassState& pass, const FeedPassLimits& limits = {});

// ===========================================================================
// The account's private-feed sharing policy

struct ShowSharing {
  std::optional<bool> share_fingerprints;
  std::optional<bool> share_transcripts;
  bool operator==(const ShowSharing&) const = default;
};

struct PrivateFeedSharing {
  bool share_fingerprints = false;
  bool share_transcripts = false;
  std::map<std::string, ShowSharing> shows;
  bool operator==(const PrivateFeedSharing&) const = default;
};

// The policy from the "settings" value of the account's settings; values of
// other types count as missing; "showOverrides" entries replace "shows"
// entries whole.
PrivateFeedSharing parse_sharing_policy(const nlohmann::json* settings);

// The account's policy from "/sync/settings"; the defaults in phone mode
// (no request) and when the request fails (a debug line). Never throws.
PrivateFeedSharing load_sharing_policy(const AppState& state);

}  // namespace quillfen::private_feeds
