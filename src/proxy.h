// The audio proxy: episode audio served to the phone through a disk cache.
//
// The phone asks GET /proxy/episodes/:id/audio. The policy is loaded afresh
// (settings.cpp), the episode resolved to its publisher URL (source.cpp),
// the cache looked up (cache.cpp) and a hit streamed from the file
// (stream.cpp); on a miss the publisher is fetched (fetch.cpp) and one fill
// thread per answer (fill.cpp) relays its body to the phone through a
// bounded channel while the same bytes fill the entry, commits it, queues
// the episode as "proxy fetch" and sweeps the cache (sweep.cpp). The route
// itself is route.cpp.
//
// State: the lookup memo, the entry lock table, the resolved episodes, the
// playlist memberships and the fill threads live in one proxy::State of
// AppState (src/proxy/state.h).
//
// Locks, in the order one request may take them: playlist memberships (one
// read), the entry lock table (one get or insert), one entry lock (held by a
// fill until it ends), the memo, then the spool (one statement). No lock but
// an entry lock is held across a network request.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace quillfen {
struct AppState;
namespace device {
struct Episode;
}
namespace http {
class Request;
class Response;
}  // namespace http
}  // namespace quillfen

namespace quillfen::proxy {

// Whether two enclosure URLs name the same audio file: equal texts always
// do; otherwise both must be http(s) URLs whose hosts (ASCII case ignored)
// and parsed paths are equal, the first naming a file with an extension
// ("a.mp3", not "/" or a bare id). Scheme, port, user information and
// fragment are ignored, and so is the query unless both URLs have one: two
// queries must then be equal ("?id=1" names another file than "?id=2").
bool same_enclosure_url(std::string_view first, std::string_view second);

// ===========================================================================
// Records: the proxy policy (proxy-settings.json, PUT /api/proxy/settings,
// the remote configuration's `proxy` section)
//
// Unknown keys are skipped. File form json::write_pretty, compact form
// json::write.

// What the proxy prefetches.
struct Prefetch {
  bool up_next = false;
  bool playlists = false;
  bool download_rules = false;
  bool operator==(const Prefetch&) const = default;
};

// One override of the policy; which modes exist is the proxy's rule.
struct Override {
  std::string mode;
  bool operator==(const Override&) const = default;
};

struct Settings {
  bool enabled = false;
  std::uint64_t connect_timeout_ms = 0;
  std::uint64_t read_idle_timeout_ms = 15000;
  std::uint32_t retry_count = 0;
  std::uint64_t retry_backoff_ms = 0;
  std::uint64_t hold_hours = 0;
  std::uint64_t max_age_hours = 0;
  std::uint64_t disk_budget_bytes = 0;
  Prefetch prefetch;
  std::vector<std::string> prefetch_playlist_ids;
  // Keyed by what each override applies to; a key given twice keeps the
  // later value.
  std::map<std::string, Override> overrides;
  bool operator==(const Settings&) const = default;
};

inline constexpr std::string_view kSettingsFile = "proxy-settings.json";

// The built-in policy (enabled, 1200 ms, 15000 ms, 2 retries, 300 ms, 24 h,
// 168 h, 10 GiB, every prefetch source, nothing else).
Settings default_settings();
// The record's reader (unknown keys skipped, "duplicate field `k`",
// "missing field `k`"); throws json::ReadError.
Settings deserialize_settings(std::string_view text);
// All eleven keys in declaration order; pretty: two-space indent, no line
// end after the closing brace.
std::string serialize_settings(const Settings& settings, bool pretty);

// The policy in force for `data_dir`: of proxy-settings.json and the
// `proxy` section of remote_config.json, the newer file's (equal times go
// to the remote one), else the other, else the defaults. Values are
// returned as read, without the save rules. Never throws, never logs.
Settings load_settings(const std::filesystem::path& data_dir);
// The first save rule the policy breaks, as its sentence, or none.
std::optional<std::string_view> settings_problem(const Settings& settings);
// Validates (Error with the rule's sentence), then replaces
// proxy-settings.json atomically (Error with the system's text). Saves in
// one process are serialized.
void save_settings(const std::filesystem::path& data_dir, const Settings& settings);
// The policy with every number pulled into its save range: what the
// publisher fetch, the cache fill and the sweep work with, so that a remote
// value the save would refuse (an idle time-out of 0) cannot stall them.
Settings clamped(Settings settings);
// GET /api/proxy/settings: the policy in force, compact.
http::Response get_settings_handler(const AppState& state);
// PUT /api/proxy/settings: a whole policy, saved (400 {"error": the rule's
// sentence, or "proxy-settings.json: " and the system's text}) and echoed
// compact as read.
http::Response put_settings_handler(const AppState& state, http::Request& req);

// ===========================================================================
// Answers

// {"error": message} with `status`, as "application/json".
http::Response error_response(int status, std::string_view message);
// The first value of a request header when every byte is a tab or
// 0x20..0x7E; anything else counts as absent.
std::optional<std::string> visible_header(const http::Request& req, std::string_view name);

// ===========================================================================
// Cache store: "proxy/{pairing key}/{entry key}.{audio,json,part,episode,...}"
// under the work directory.

struct CacheMeta {
  std::string episode_id;
  std::string source_url;
  std::string sha256;
  std::uint64_t size = 0;
  std::int64_t fetched_at = 0;     // Unix seconds
  std::int64_t last_fetch_at = 0;  // Unix seconds
  std::optional<std::string> content_type;
  std::optional<std::string> guid;
  std::vector<std::string> aliases;  // oldest first, at most 16
  bool operator==(const CacheMeta&) const = default;
};

inline constexpr std::size_t kMaxAliases = 16;

struct CacheQuery {
  std::vector<std::string> ids;
  std::vector<std::string> enclosure_hints;
  std::optional<std::string> audio_url;
  std::optional<std::string> guid;
};

struct CacheEntry {
  std::filesystem::path base;  // without extension
  CacheMeta meta;
};

// The pairing folder: sha256("account:" + user id) when the configuration
// knows an account user id (from the start, or since a heartbeat), else
// sha256("phone:" + device URL + "\0" + token).
std::filesystem::path episode_cache_dir(const AppState& state);
// Moves what the folder keyed without a user id holds into the folder of
// the account `user_id`, when the first user id of an account pairing
// arrives (before it is published): entries, episode notes and
// fingerprints, each entry under its lock. One held right now is moved by
// its holder when it lets go, and so is one filled there afterwards; one
// the account's folder already holds is dropped. Removes the old folder
// once it is empty and empties the lookup memo. Failures leave files where
// they are; nothing is thrown.
void move_entries_to_account_folder(const AppState& state, const std::string& user_id);
// The folder joined with the lower-case hex sha256 of the id's bytes.
std::filesystem::path cache_base_path(const AppState& state, std::string_view episode_id);
// `base` with ".{extension}" appended.
std::filesystem::path with_extension(const std::filesystem::path& base, std::string_view extension);

std::string cache_meta_text(const CacheMeta& meta);
// The entry's record when its metadata reads and its audio file holds
// exactly `size` bytes; else none.
std::optional<CacheMeta> read_cache_meta(const std::filesystem::path& base);
// Compact JSON through "{base}.json.tmp" and a rename; failures dropped.
void write_cache_meta(const std::filesystem::path& base, const CacheMeta& meta);
// A served entry: `meta` with lastFetchAt now, written with write_cache_meta.
void touch_cache_meta(const std::filesystem::path& base, CacheMeta meta);
void add_cache_alias(const std::filesystem::path& base, CacheMeta& meta, std::string_view episode_id);
bool entry_matches(const CacheMeta& meta, const CacheQuery& query, bool loose);
// Whether the spool holds a result made from exactly this audio (by the
// entry's ids, then the query's).
bool has_processed_result(const AppState& state, const CacheMeta& meta, const std::vector<std::string>& ids);
// The valid entries of a pairing folder, in listing order.
std::vector<CacheEntry> scan_cache_dir(const std::filesystem::path& dir);

struct CacheCandidate {
  CacheEntry entry;
  bool processed = false;
};
// The last candidate with the greatest (processed, fetchedAt).
const CacheCandidate& pick_best_entry(const std::vector<CacheCandidate>& candidates);

// The entry that answers a request for `episode_id`: through the memo, else
// a scan of the pairing folder; the ids of the query become aliases of the
// entry chosen by a scan.
std::optional<CacheEntry> find_cached_entry(const AppState& state, std::string_view episode_id,
                                            const std::optional<std::string>& enclosure_hint,
                                            const device::Episode* episode);

// Holds one entry's lock; movable to another thread, released when
// destroyed.
class EntryLock {
 public:
  struct Slot;
  explicit EntryLock(std::shared_ptr<Slot> slot);
  EntryLock(EntryLock&&) noexcept = default;
  EntryLock& operator=(EntryLock&&) noexcept;
  ~EntryLock();

 private:
  void release();
  std::shared_ptr<Slot> slot_;
};
// Waits for the entry's lock; none when the proxy is stopping first.
std::optional<EntryLock> lock_cache_entry(const AppState& state, const std::filesystem::path& base);
// The entry's lock when it is free right now.
std::optional<EntryLock> try_lock_cache_entry(const AppState& state, const std::filesystem::path& base);
// Empties the lookup memo (after a fill stored an entry).
void clear_lookup_memo(const AppState& state);

// ===========================================================================
// Streaming cached audio

// (start, end) inclusive of a single "bytes=" range over `size` bytes, or
// none when malformed or unsatisfiable.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_byte_range(std::string_view text, std::uint64_t size);
// The cached audio: 200 whole, 206 for a single bytes range, 416
// "bytes */{size}" for any other Range text; 404 "cache file
// unavailable", 500 "cache seek failed". Renews lastFetchAt.
http::Response stream_from_cache(CacheMeta meta, const std::filesystem::path& base,
                                 const std::optional<std::string>& range);

// ===========================================================================
// Episode audio source

// Exactly 32 ASCII hex digits of either case.
bool is_hex32(std::string_view text);
// resolve_audio_source (src/proxy/internal.h) finds the episode and its
// publisher URL.

// ===========================================================================
// Publisher fetch

// "Quillfen Tavro/0.3 (+{home page})".
const std::string& PUBLISHER_USER_AGENT();
// The phone's header of extra publisher headers; its value may be longer
// than the HTTP library's line limit, so the listener carries it beside.
inline constexpr std::string_view kPublisherHeadersField = "x-tavro-publisher-headers";

// ===========================================================================
// Audio requests

// The language of a queued job from `x-tavro-language`: "auto", a normalised
// tag, or none.
std::optional<std::string> requested_language(const http::Request& req);
// GET /proxy/episodes/:id/audio.
http::Response serve_episode_audio(const AppState& state, std::string_view episode_id, const http::Request& req);

// ===========================================================================
// Cache sweep

// The Up Next ids after the current entry. Throws the client's error.
std::vector<std::string> up_next_ids(const AppState& state);
// Deletes entries too old, idle too long or over the budget (Up Next and
// "keepUntilPlayedEverywhere" entries stay within the age limit), and
// leftovers of no valid entry whose lock is free.
void sweep_cache(const AppState& state, const Settings& policy);

}  // namespace quillfen::proxy

namespace quillfen::json {

template <>
struct Shape<proxy::Prefetch> {
  using T = proxy::Prefetch;
  static constexpr std::string_view name = "Prefetch";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::tuple{json::required("upNext", &T::up_next),
                                            json::required("playlists", &T::playlists),
                                            json::required("downloadRules", &T::download_rules)};
};

template <>
struct Shape<proxy::Override> {
  using T = proxy::Override;
  static constexpr std::string_view name = "Override";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::tuple{json::required("mode", &T::mode)};
};

template <>
struct Shape<proxy::Settings> {
  using T = proxy::Settings;
  static constexpr std::string_view name = "Settings";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::tuple{
      json::required("enabled", &T::enabled),
      json::required("connectTimeoutMs", &T::connect_timeout_ms),
      json::defaulted("readIdleTimeoutMs", &T::read_idle_timeout_ms),
      json::required("retryCount", &T::retry_count),
      json::required("retryBackoffMs", &T::retry_backoff_ms),
      json::required("holdHours", &T::hold_hours),
      json::required("maxAgeHours", &T::max_age_hours),
      json::required("diskBudgetBytes", &T::disk_budget_bytes),
      json::required("prefetch", &T::prefetch),
      json::defaulted("prefetchPlaylistIds", &T::prefetch_playlist_ids),
      json::required("overrides", &T::overrides)};
};

template <>
struct Shape<proxy::CacheMeta> {
  using T = proxy::CacheMeta;
  static constexpr std::string_view name = "CacheMeta";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::tuple{json::defaulted("episodeId", &T::episode_id),
                                            json::required("sourceUrl", &T::source_url),
                                            json::required("sha256", &T::sha256),
                                            json::required("size", &T::size),
                                            json::required("fetchedAt", &T::fetched_at),
                                            json::required("lastFetchAt", &T::last_fetch_at),
                                            json::optional("contentType", &T::content_type),
                                            json::optional("guid", &T::guid, json::omit_when_unset),
                                            json::defaulted("aliases", &T::aliases, json::omit_when_empty)};
};

}  // namespace quillfen::json
