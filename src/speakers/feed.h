// What a show's feed says about an episode's speakers: the people it names
// (podcast person entries of the show and of the episode's item) and the
// publisher's transcripts of the item, downloaded through one small
// process-wide cache. Everything here is best effort for the naming stage.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "private_feeds.h"
#include "publisher_transcript.h"

namespace quillfen::runtime {
class BlockingPool;
}
namespace quillfen::device {
struct Episode;
}

namespace quillfen::speakers::feed {

// What identifies the episode's item in its feed.
struct FeedMatch {
  std::optional<std::string> guid;
  std::optional<std::string> enclosure_url;
  std::optional<std::string> title;
};

// A person named by the feed. `name` has 1-120 characters with white-space
// runs collapsed; `role` is lower case ("host" when the feed gives none).
struct FeedPerson {
  std::string name;
  std::string role;
  std::optional<std::string> href;
  std::optional<std::string> img;
  bool from_item = false;  // declared on the episode's item, not the show
  bool operator==(const FeedPerson&) const = default;
};

struct FeedTranscript {
  std::string url;
  std::string type;  // the MIME type, "" when absent
  std::optional<std::string> language;
  std::optional<std::string> rel;
  bool operator==(const FeedTranscript&) const = default;
};

// Empty lists stand for "no feed evidence".
struct FeedEvidence {
  std::vector<FeedPerson> persons;
  std::vector<FeedTranscript> transcripts;  // of the matched item
  bool matched = false;
  bool operator==(const FeedEvidence&) const = default;
};

using TranscriptKind = publisher_transcript::Kind;

struct RankedTranscript {
  TranscriptKind kind;
  int rank = 0;  // json 0, vtt 1, srt 2
  FeedTranscript transcript;
};

// One segment of a publisher transcript as the naming rules read it.
struct JsonSegment {
  std::optional<std::string> speaker;
  double start_time = 0;
  double end_time = 0;
  std::string body;
  bool operator==(const JsonSegment&) const = default;
};

// The one way a transcript's turns become naming segments.
std::vector<JsonSegment> segments_from_turns(const std::vector<publisher_transcript::Turn>& turns);

// "host", "co-host" or "cohost", exactly.
bool is_host_role(std::string_view role);

// Reads the channel and its items, picks the episode's item (by trimmed guid,
// else by enclosure address, else, when neither is given, by title ignoring
// ASCII case; the first match wins) and returns the item's persons, then the
// show's persons that are not already named (ASCII case ignored) and, of the
// hosts, only as many as keep the list at two. No DTD is read and no entity
// beyond the predefined ones is expanded. Fails with "the feed is not valid
// XML: {}".
FeedEvidence parse_feed(std::string_view body, const FeedMatch& match);

// The comparison key of an address: trimmed, cut before "?" or "#", leading
// "https://" then "http://" removed; case kept.
std::string url_key(std::string_view address);

// vtt, srt or json by the type's words or the path's extension (ASCII case
// ignored); nothing for any other entry.
std::optional<TranscriptKind> transcript_kind(std::string_view type, std::string_view url);

// The entries with a known kind, in their order, with kind and rank.
std::vector<RankedTranscript> transcript_candidates(const std::vector<FeedTranscript>& transcripts);

// Downloads a publisher URL (a feed or a transcript) over http or https only,
// also after each of at most 10 redirects, within 45 s. A status 400-599 is an
// error naming the status; a body over `limit` bytes fails with "larger than
// {limit} bytes" (exactly `limit` passes). Blocks.
std::string fetch_feed(const std::string& url, std::size_t limit);

inline constexpr std::size_t kFeedLimit = 33'554'432;
inline constexpr std::size_t kTranscriptLimit = 8'388'608;

// Downloaded feeds shared by the naming stages of every job: at most 16
// bodies, each fresh for 6 hours. The mutex is held for a lookup or an insert
// only, never across a download or a parse; bodies are shared read-only.
class FeedCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Body = std::shared_ptr<const std::string>;
  explicit FeedCache(Clock clock = [] { return std::chrono::steady_clock::now(); });

  // The cached body when it is younger than 6 hours (or its age cannot be
  // told); otherwise nothing.
  Body fresh(const std::string& key) const;
  // Stores the body as fetched now; with 16 entries held, the oldest goes
  // first, fresh or not.
  void put(const std::string& key, std::string body);
  std::size_t size() const;

  // The one cache of the process.
  static FeedCache& shared();

 private:
  struct Entry {
    std::chrono::steady_clock::time_point fetched_at;
    Body body;
  };
  Clock clock_;  // constant after construction
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;  // guarded by mutex_
};

// How the feed evidence step downloads; tests and the private-feed code
// replace it. Receives the URL and the byte limit.
using Fetcher = std::function<std::string(const std::string& url, std::size_t limit)>;

// How a private feed and its transcripts download: with the feed's login.
using PrivateFetcher =
    std::function<std::string(const std::string& url, std::size_t limit, const private_feeds::FeedLoginScope& scope)>;

inline std::string fetch_private_feed(const std::string& url, std::size_t limit,
                                      const private_feeds::FeedLoginScope& scope) {
  return private_feeds::fetch_feed_text(url, limit, scope);
}

struct EvidenceOptions {
  FeedCache* cache = nullptr;        // FeedCache::shared() when null
  runtime::BlockingPool* pool = nullptr;      // the parse runs here; inline when null
  Fetcher fetch = fetch_feed;
  // The account's private feeds (a listing up to 3600 s old); unset, a
  // private-feed episode has no feed evidence.
  std::function<std::vector<private_feeds::PrivateFeed>()> private_feeds = nullptr;
  PrivateFetcher fetch_private = fetch_private_feed;
};

// The feed evidence of the episode; never fails. A private-feed episode's
// feed is the account's private feed of its subscription, downloaded with
// its login and cached under "private:{subscription id}". Logs "feed not
// read for speaker names: {}" or "feed not parsed for speaker names: {}"
// with the episode id.
FeedEvidence episode_evidence(const device::Episode& episode, const EvidenceOptions& options = {});

// The first transcript, json before vtt before srt (feed order within a
// kind), whose turns name at least one speaker; a candidate that cannot be
// downloaded or names nobody is skipped silently. A private-feed episode's
// transcripts download with its feed's login. Never fails.
std::optional<std::vector<JsonSegment>> publisher_transcript(const FeedEvidence& evidence,
                                                             const device::Episode& episode,
                                                             const Fetcher& fetch = fetch_feed,
                                                             const PrivateFetcher& fetch_private = fetch_private_feed);

}  // namespace quillfen::speakers::feed
