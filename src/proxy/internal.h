// The proxy's own records and steps shared by its source files: the state
// behind proxy::State, the episode resolution, the publisher request, the
// disk budget's ledger and the fill thread's record.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "app_state.h"
#include "device.h"
#include "platform/http_client.h"
#include "platform/http_server.h"
#include "platform/process.h"
#include "platform/runtime.h"
#include "platform/sized_thread.h"
#include "private_feeds.h"
#include "proxy.h"
#include "proxy/state.h"

namespace quillfen::proxy {

inline constexpr std::string_view kTarget = "quillfen::proxy";

struct EntryLock::Slot {
  std::mutex m;
  std::condition_variable_any cv;
  bool held = false;  // guarded by m
};

// A running fill of an announced length, which other readers of its entry
// follow: they read its part file as it grows instead of waiting for the
// entry or asking the publisher again.
struct FillProgress {
  std::filesystem::path part;
  std::uint64_t length = 0;
  http::Response head;  // the relayed answer's status and headers, without a body
  std::atomic<std::uint64_t> written{0};
  std::atomic<bool> failed{false};
  // A relay of no announced length (`length` unused) ends once its writer
  // has written the publisher's last byte.
  bool unknown_length = false;
  std::atomic<bool> finished{false};
  // A relay's reader: how far its socket has taken the body. The relay
  // writes at most kRelayWindow ahead of it, and waits under `m` for it to
  // move when the window is full.
  bool windowed = false;
  std::atomic<std::uint64_t> taken{0};
  std::atomic<bool> waiting{false};
  std::mutex m;
  std::condition_variable cv;
};

// How far a relay reads the publisher ahead of what its reader's socket has
// taken, and so the most it holds on disk: the file behind its reader is
// given back to the file system as the reader moves on.
inline constexpr std::uint64_t kRelayWindow = 2 * 1024 * 1024;

// What the readers of one entry can see of the work on it.
struct EntryTraffic {
  std::shared_ptr<FillProgress> fill;  // a running fill others follow
  bool unfollowable = false;           // a fill runs that nobody can follow
  std::size_t relays = 0;              // answers read from the publisher beside it
  // Answers that read the entry's files (its audio, or its fill's part file
  // that becomes it): the entry is in use while one of them lives.
  std::vector<std::weak_ptr<const http::FileBody>> readers;
  std::uint64_t stored = 0;            // entries stored here so far
  // Publisher requests made by the entry's holders so far, and how the
  // last one ended: empty when it was answered, else the error it gave
  // its reader.
  std::uint64_t outcomes = 0;
  std::string last_failure;
};

// Raises flags when their time comes, from one thread of its own, started
// at the first deadline: a publisher request whose answer head does not come
// within its bound is stopped this way (the HTTP client ends a request whose
// stop flag rises).
class Deadlines {
 public:
  using Clock = std::chrono::steady_clock;
  // Keeps a deadline set until it goes; the flag is not raised after that.
  class Guard {
   public:
    Guard() = default;
    Guard(Deadlines* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    Deadlines* owner_ = nullptr;
    std::uint64_t id_ = 0;
  };
  Deadlines() = default;
  Deadlines(const Deadlines&) = delete;
  Deadlines& operator=(const Deadlines&) = delete;
  ~Deadlines() { stop(); }
  // Raises `flag` at `when`. Throws std::system_error when its thread cannot
  // be started; after stop(), the flag is raised at once.
  Guard raise_at(Clock::time_point when, std::shared_ptr<std::atomic<bool>> flag);
  // Raises every flag still pending and ends the thread. Idempotent.
  void stop();

 private:
  void run();
  void forget(std::uint64_t id);

  std::mutex m_;
  std::condition_variable cv_;
  struct Pending {
    Clock::time_point when;
    std::weak_ptr<std::atomic<bool>> flag;
  };
  std::unordered_map<std::uint64_t, Pending> pending_;  // guarded by m_
  std::uint64_t next_id_ = 0;                           // guarded by m_
  bool stopping_ = false;                               // guarded by m_
  threads::SizedThread thread_;                         // started under m_
};

// The publisher requests in flight (fills, relays and the prefetch's), in
// all and per reader: each holds a fill thread and the publisher's
// connection until its body ends.
struct PublisherSlots {
  std::mutex m;
  std::size_t total = 0;                                 // guarded by m
  std::unordered_map<std::string, std::size_t> by_peer;  // guarded by m
};

// What the proxy has set aside on disk beyond the cache's entries: fills
// in flight, the relays' windows, a job's store of its download.
struct DiskLedger {
  std::mutex m;
  // Set aside for what becomes an entry (fills, stores), and for the
  // relays' windows.
  std::uint64_t entries = 0;  // guarded by m
  std::uint64_t windows = 0;  // guarded by m
  // Made room once at a time: a second look after another's sweep may
  // find the room made.
  std::mutex room;
};

struct StateParts {
  std::stop_source stop;
  DiskLedger disk;
  PublisherSlots slots;
  // Raised with `stop`: the requests to peers made for the proxy end.
  process::StopFlag stop_flag = process::make_stop_flag();
  // The bounds of the publisher requests' answer heads.
  Deadlines deadlines;

  std::mutex memo_mutex;
  std::unordered_map<std::string, std::filesystem::path> memo;  // guarded by memo_mutex

  std::mutex locks_mutex;
  std::unordered_map<std::string, std::shared_ptr<EntryLock::Slot>> locks;  // guarded by locks_mutex

  std::mutex resolved_mutex;
  std::unordered_map<std::string, device::Episode> resolved;  // guarded by resolved_mutex

  std::mutex playlists_mutex;
  // Entry base path text → the playlists that hold the episode; replaced
  // whole by the prefetch task.
  std::unordered_map<std::string, std::vector<std::string>> playlist_memberships;  // guarded

  std::mutex decodes_mutex;
  // Entry base path text → the turn of the one decode of its audio.
  std::unordered_map<std::string, std::weak_ptr<std::mutex>> decodes;  // guarded by decodes_mutex

  std::mutex traffic_mutex;
  // Entry base path text → what runs on it; kept, like the lock table.
  std::unordered_map<std::string, EntryTraffic> traffic;  // guarded by traffic_mutex

  // A cache folder is made and given its first file, or removed once
  // empty, under this: a folder move cannot remove a folder a fill has just
  // made again.
  std::mutex folder_mutex;

  std::mutex move_mutex;
  // The folder a first account user id moved the entries out of, and where
  // to: whoever fills an entry there afterwards moves it on.
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> moved;  // guarded by move_mutex

  // What a fill's thread tells about itself.
  struct FillThread {
    std::atomic<std::thread::id> id{};
    std::atomic<bool> done{false};
  };
  struct Fill {
    threads::SizedThread thread;
    std::shared_ptr<FillThread> self;
  };
  std::mutex fills_mutex;
  std::list<Fill> fills;  // guarded by fills_mutex
  bool stopped = false;   // guarded by fills_mutex
};

inline StateParts& parts(const AppState& state) { return state.proxy->parts(); }

// The pairing target's client, whose requests end at the proxy's stop.
device::DeviceClient pairing_client(const AppState& state);

// ---- Episode audio source

struct Resolved {
  std::optional<device::Episode> episode;
  std::optional<http::Response> refusal;  // set when `episode` is not
};
// An account pairing whose user id no heartbeat has brought yet: its first
// start may pass before one, and the route refuses every episode until then.
bool identity_pending(const AppState& state);
// The first feed whose URL's short hash is `feed_hash`.
std::optional<private_feeds::PrivateFeed> find_private_feed(std::vector<private_feeds::PrivateFeed> feeds,
                                                            std::string_view feed_hash);
Resolved resolve_audio_source(const AppState& state, std::string_view episode_id,
                              const std::optional<std::string>& enclosure_hint,
                              const std::optional<std::string>& feed_authorization);

// ---- Publisher fetch

struct PublisherHeaders {
  http::Headers headers;  // lower-case names, one value each
  std::optional<http::Response> refusal;
};
// `x-tavro-publisher-headers`: canonical base64 of one JSON object of
// strings, at most 16384 bytes of text; connection-level names, "range" and
// "x-tavro-*" are dropped. Refusals are 400s.
PublisherHeaders publisher_headers(const http::Request& req);
// A new client per request: the policy's connect time-out, no other,
// PUBLISHER_USER_AGENT, "accept: */*" unless the request sets one; follows
// up to 10 redirects unless `manual_redirects`.
http::Client publisher_client(const Settings& policy, bool manual_redirects);
// How long one attempt waits for the publisher's answer head, redirects of
// the login road included: its connect time-out and a publisher silent for
// the body's idle time-out (the bound its readers wait by).
std::chrono::milliseconds attempt_bound(const Settings& policy);
// One attempt: returns at the final answer's head (any status). Throws
// for every failure before it, and when no head came within `within`, or
// the daemon stops first.
http::ClientStream publisher_attempt(const http::Client& client, const std::string& url,
                                     const std::optional<private_feeds::FeedLoginScope>& login,
                                     const http::Headers& extra, const std::optional<std::string>& range,
                                     Deadlines& deadlines, std::chrono::milliseconds within,
                                     const std::stop_token& stop);
// The publisher's answer to the phone, without its body: its status,
// content-type, content-range, accept-ranges and etag (content-length is
// the server's to write, from the body's size).
http::Response relayed_head(const http::ClientResponse& head);

// ---- Cache fill

// What runs on an entry now: a fill others can follow (and has not
// failed), one nobody can follow, the relays beside it; and how many
// entries were stored there so far.
struct TrafficView {
  bool followable = false;
  bool unfollowable = false;
  std::size_t relays = 0;
  std::uint64_t stored = 0;
  std::uint64_t outcomes = 0;
  std::string last_failure;
};
TrafficView entry_traffic(const AppState& state, const std::filesystem::path& base);
// An entry was stored at `base`: readers waiting for it can take it.
void note_entry_stored(const AppState& state, const std::filesystem::path& base);
// The publisher request of a holder of `base` that could fill ended:
// answered (`failure` empty), or refused with that error.
void note_fill_outcome(const AppState& state, const std::filesystem::path& base, std::string failure);
// Whether anybody holds the entry lock of `base` now (a glance: it may
// change at once).
bool entry_held(const AppState& state, const std::filesystem::path& base);

// Creates the folder `base` lies in, with its parents, and runs `make` (which
// puts a file of the entry there) before any move of the cache can remove
// that folder again. The creation's error, when it failed (`make` then does
// not run).
std::error_code with_entry_folder(const AppState& state, const std::filesystem::path& base,
                                  const std::function<void()>& make);
// Removes `dir` when it is empty, never between another's with_entry_folder
// steps.
void remove_empty_folder(const AppState& state, const std::filesystem::path& dir);
// Runs inside with_entry_folder, between the folder and `make`; a seam for
// tests.
extern std::function<void(const std::filesystem::path& dir)> entry_folder_made;

// Held while a fill nobody can follow runs (a mark on its entry), or while
// an answer is read from the publisher beside such a fill (a relay slot);
// letting it go takes back what mark_unfollowable or claim_relay set.
class TrafficMark {
 public:
  enum class Kind { Unfollowable, Relay };
  TrafficMark() = default;
  TrafficMark(AppState state, std::filesystem::path base, Kind kind);  // takes over a mark already set
  TrafficMark(TrafficMark&&) noexcept;
  TrafficMark& operator=(TrafficMark&&) noexcept;
  ~TrafficMark();
  explicit operator bool() const { return state_.has_value(); }

 private:
  void release();
  std::optional<AppState> state_;
  std::filesystem::path base_;
  Kind kind_ = Kind::Relay;
};
// A relay slot beside the entry's fill when fewer than `kRelaysBeside` are
// taken and a fill nobody can follow runs there; else none.
inline constexpr std::size_t kRelaysBeside = 3;
std::optional<TrafficMark> claim_relay(const AppState& state, const std::filesystem::path& base);
TrafficMark mark_unfollowable(const AppState& state, const std::filesystem::path& base);

// ---- Cache sweep

// The Up Next ids after the current entry, as a set; none (logged) when
// Up Next cannot be read, and then no cached audio may go.
std::optional<std::unordered_set<std::string>> up_next_set(const AppState& state);
// Whether an entry stays for its listener whatever the budget: within the
// age limit, and in Up Next (`up_next`, from up_next_set) or kept until
// played everywhere. `policy` is clamped.
bool kept_for_listener(const Settings& policy, const std::unordered_set<std::string>& up_next, const CacheMeta& meta);
// The cache's valid entries, least recently fetched first.
std::vector<CacheEntry> entries_by_last_fetch(const AppState& state);
// Deletes an entry's files (its audio, record, fingerprint and episode).
void delete_entry_files(const std::filesystem::path& base);

// ---- The proxy's disk

// Beyond the budget, what the relays' windows may take: cache entries and
// fills stay within `diskBudgetBytes`, and everything the proxy writes
// within it plus this.
inline constexpr std::uint64_t kDiskSlack = 64 * 1024 * 1024;
// A fill of no announced length reserves its room in steps of this.
inline constexpr std::uint64_t kReserveStep = 16 * 1024 * 1024;

// Bytes set aside on the proxy's disk, given back when it goes (or kept
// as an entry's, once what it wrote became one).
class DiskCharge {
 public:
  enum class Use { Entry, Window };
  DiskCharge() = default;
  DiskCharge(DiskCharge&& o) noexcept
      : ledger_(std::exchange(o.ledger_, nullptr)), bytes_(o.bytes_), state_(std::move(o.state_)),
        policy_(std::move(o.policy_)), use_(o.use_) {}
  DiskCharge& operator=(DiskCharge&& o) noexcept;
  ~DiskCharge() { release(); }
  explicit operator bool() const { return ledger_ != nullptr; }
  std::uint64_t bytes() const { return bytes_; }
  // Sets aside room up to `bytes` in all, making room as charge_disk does;
  // false (nothing more set aside) when there is none.
  bool grow_to(std::uint64_t bytes);
  // What it set aside is now an entry's, counted from the cache folder.
  void settle() { release(); }

 private:
  friend std::optional<DiskCharge> charge_disk(const AppState&, const Settings&, std::uint64_t, Use, std::string*);
  void release() noexcept;
  DiskLedger* ledger_ = nullptr;
  std::uint64_t bytes_ = 0;
  std::optional<AppState> state_;
  Settings policy_;
  Use use_ = Use::Entry;
};
// The bytes of the cache folder's audio files and of every charge: what
// the proxy holds on disk.
std::uint64_t disk_in_use(const AppState& state);
// Sets `bytes` aside for a fill or a store (`Entry`: within the budget) or
// a relay's window (`Window`: within the budget and kDiskSlack). Without
// room it first sweeps what nobody reads (make_room); none when there is
// still none, with `why` telling the reason.
std::optional<DiskCharge> charge_disk(const AppState& state, const Settings& policy, std::uint64_t bytes,
                                      DiskCharge::Use use, std::string* why = nullptr);
// Deletes, least recently fetched first, entries that nobody reads and no
// rule keeps (Up Next, "keepUntilPlayedEverywhere", within the age limit),
// until `bytes` are free: whether they are. With Up Next unreachable it
// deletes nothing. `why` tells what kept the room from being made.
bool make_room(const AppState& state, const Settings& policy, std::uint64_t bytes, std::string* why);
// An answer that reads the entry at `base` (its audio or its fill's part
// file): the entry is in use until `file` goes.
void note_reader(const AppState& state, const std::filesystem::path& base,
                 const std::shared_ptr<const http::FileBody>& file);
// Whether an answer reads the entry; or that, or anybody holds its lock.
bool entry_in_use_by_readers(const AppState& state, const std::filesystem::path& base);
bool entry_in_use(const AppState& state, const std::filesystem::path& base);

// The most bytes one fill writes: the clamped disk budget, at most the
// download cap of audio::DownloadLimits.
std::uint64_t fill_cap(const Settings& policy);

// The bounds of the publisher requests in flight: each holds a fill
// thread, so the total keeps the daemon's threads bounded, and one
// reader's peer leaves room for the others (the prefetch counts in the
// total only). The daemon's threads stay under 400: the server's pool of
// 128, these 224, and the fewer than 48 of its own (head reader, tasks,
// samplers, the deadlines' thread). A seam, so that tests can use small
// ones.
struct PublisherBounds {
  std::size_t total = 224;
  std::size_t per_peer = 168;
};
extern PublisherBounds publisher_bounds;
// One place among the publisher requests in flight, given back when it
// goes.
class PublisherSlot {
 public:
  PublisherSlot() = default;
  PublisherSlot(PublisherSlots* slots, std::string peer) : slots_(slots), peer_(std::move(peer)) {}
  PublisherSlot(PublisherSlot&& o) noexcept : slots_(std::exchange(o.slots_, nullptr)), peer_(std::move(o.peer_)) {}
  PublisherSlot& operator=(PublisherSlot&& o) noexcept {
    if (this != &o) {
      release();
      slots_ = std::exchange(o.slots_, nullptr);
      peer_ = std::move(o.peer_);
    }
    return *this;
  }
  ~PublisherSlot() { release(); }
  explicit operator bool() const { return slots_ != nullptr; }

 private:
  void release() noexcept;
  PublisherSlots* slots_ = nullptr;
  std::string peer_;  // empty: the daemon's own request
};
// A place for a request of the reader at `peer` (its peer key; empty for
// the prefetch), when both bounds leave one.
std::optional<PublisherSlot> take_publisher_slot(const AppState& state, const std::string& peer);

// A publisher's body that averages under `bytes` over a window of `window`
// (what the publisher delivered, not what a reader took) has stopped: no
// usable publisher falls this low, and a trickle would hold its fill for
// good. 1 KiB/s over 30 s; a seam, so tests can keep far from it.
struct BodyFloor {
  std::chrono::milliseconds window{30'000};
  std::uint64_t bytes = 30 * 1024;
};
extern BodyFloor body_floor;

// A descriptor this record owns, closed when it goes.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

struct UpstreamFetch {
  std::optional<EntryLock> entry_lock;  // released last
  // Its place among the publisher requests in flight, and (for a fill
  // nobody can follow) the entry's mark or (a relay beside one) its relay
  // slot: given back only after `response` (declared after them) has closed
  // the publisher's connection.
  PublisherSlot slot;
  TrafficMark mark;
  http::ClientStream response;
  bool length_known = false;
  std::uint64_t expected_length = 0;
  // Where the body goes besides the part file: a relay file its reader
  // follows as it grows (`relay`, its descriptor for writing), which holds
  // only a window of the body (charged in `window`).
  OwnedFd relay_fd;
  DiskCharge window;
  std::shared_ptr<FillProgress> relay;
  // The relayed answer's file: once its reader is done with it (or gone)
  // a relay reads no further.
  std::weak_ptr<const http::FileBody> relay_reader;
  bool fill = false;
  std::filesystem::path base_path;
  std::string episode_id;
  std::string source_url;
  std::optional<std::string> content_type;
  std::optional<std::string> guid;
  std::optional<std::string> language;
  AppState state;
  Settings policy;  // clamped
  // A fill's part file, already open for writing (none: no fill), and for
  // a fill that others follow, what it tells them.
  OwnedFd part_fd;
  std::shared_ptr<FillProgress> progress;
  DiskCharge stored;  // the part file's room
};

// Up to `want` bytes of `file` from `offset` into its body, one piece read
// from the file: how many, or 0 when none could be read or the sink
// refused them.
std::uint64_t send_file_piece(const http::FileBody& file, std::uint64_t offset, std::uint64_t want, http::BodySink& sink);

// A request that can fill, while another request fills the same entry:
// an answer that follows that fill, or none when no fill of an announced
// length runs.
std::optional<http::Response> follow_running_fill(const AppState& state, const std::filesystem::path& base);
// The answer that reads `progress`'s file through `fd` (taken) as it
// grows: written by the server from the file, holding no thread, or
// waited for piece by piece by a reader in this process.
http::Response following(const AppState& state, const std::shared_ptr<FillProgress>& progress, int fd);
// A file for a relay of `length` bytes (none: not announced), in memory,
// which gives back the pages its reader has passed: its progress (head
// `head`) and the descriptor the relay writes; none when it cannot be made.
std::optional<std::pair<std::shared_ptr<FillProgress>, OwnedFd>> open_relay_file(
    std::optional<std::uint64_t> length, const http::Response& head);
// Registers (before the fill starts) and ends (when it ends) a followed fill.
std::shared_ptr<FillProgress> register_fill(const AppState& state, const std::filesystem::path& base,
                                            std::uint64_t length, const http::Response& head);
void end_fill(const AppState& state, const std::filesystem::path& base, const std::shared_ptr<FillProgress>& progress);
// After an entry's lock was let go: an entry filled in the folder that a
// first account user id moved the others out of goes after them.
void settle_moved_entry(const AppState& state, const std::filesystem::path& base);

// The fill's road from the publisher's answer on (relay, part file,
// commit, queueing, sweep), on the fill's thread.
void run_upstream_fetch(UpstreamFetch fetch);
// Starts `run` (a fill's whole road: the publisher request, then the fill)
// on a thread the proxy state joins at its stop; whatever `run` throws is
// caught and logged there. False, and `run` never runs, when the proxy is
// stopping; throws std::system_error when no thread can be started.
bool start_fill(const AppState& state, std::function<void()> run);
// Told each time a reader of an entry parks, with its record; a seam, so
// that tests can act as the server does on a parked connection.
extern std::function<void(const std::shared_ptr<http::Parked>&)> reader_parked;
// Starts a fill's thread; a seam, so that tests can make it fail.
extern std::function<threads::SizedThread(std::function<void()>)> start_fill_thread;
// Queues the episode as "proxy fetch" and raises it to the "newDownloads"
// tier with the reason "Streamed through Tavro".
void queue_proxied_episode(const AppState& state, std::string_view episode_id,
                           const std::optional<std::string>& language);

inline std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace quillfen::proxy
