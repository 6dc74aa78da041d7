// Admission of connections: how many the server holds, how many one peer
// may hold, how many strangers hold, and whom a new connection replaces at
// a bound. No sockets here: the pool thread that takes a new connection
// asks, and the head reader, which owns the connections that wait for a
// head, closes the one replaced.
//
// Every connection counts against the total, which stays well below the
// descriptors the process may open, so that the daemon's own files (the
// spool, the work folder, the engines' pipes) always find one. A peer is
// its key (see peer_key): an IPv4 address or an IPv6 /64.
//
// Off loopback (strangers_apart) a connection is a stranger's until a
// request on it shows the dashboard token, and again once one fails to.
// Strangers' connections have a total of their own under the whole, so
// that the owner's always find room, and a peer's share counts only its
// strangers: whoever shares the owner's address cannot crowd the owner
// out. On loopback every client is the owner and a peer's share counts all
// of its connections.
//
// At a bound a new connection is not simply refused: it takes the place of
// one that waits for a head (idle, or mid-head), has shown no token, is
// older than min_head_time, and has made the least progress (fewest
// requests served, then fewest head bytes, then the oldest) — of its own
// peer at the peer's share, of the peer holding the most at a total. When
// none qualifies (those who churn keep every slow head young), the
// newcomer is let in on probation and kept only if its whole head has come
// by the time it is first looked at (whole_head): then it takes the place
// of an unfinished head whatever its age, since a request ready to be
// answered is worth more than one that may never come, or with none left
// to replace holds one of kProbationSlots over the bounds for that one
// request. So a client that sends its head at once always gets in, however
// fast others churn, and the bounds hold for every request after.
// A connection on probation is looked at by the thread that let it in,
// before that thread takes another, so the threads that take new
// connections bound how many are on probation at once.
//
// Thread-safe.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace quillfen::http::transport {

// Connections in all: half the descriptors the process may open, within
// these bounds. 4,096 is far above what the owner's browser, phone and
// scripts open, and leaves a process at the common 8,192 or more with
// thousands for its own files.
inline constexpr std::size_t kMinConnections = 64;
inline constexpr std::size_t kMaxConnections = 4096;
// A connection younger than this is never replaced: a client gets this
// long to send its first head (a slow link needs well under a second).
inline constexpr std::chrono::milliseconds kMinHeadTime{2'000};
// Connections kept over the bounds, their head whole on arrival with
// nobody left to replace.
inline constexpr std::size_t kProbationSlots = 64;

class Admission {
 public:
  using Serial = std::uint64_t;
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t total = kMaxConnections;
    std::size_t per_peer = kMaxConnections / 4;
    std::size_t strangers = kMaxConnections * 3 / 4;
    std::chrono::milliseconds min_head_time = kMinHeadTime;
    bool strangers_apart = false;
  };
  // For a process that may open `descriptors` files: the total is half of
  // them (within kMinConnections..kMaxConnections), a peer's share a
  // quarter of the total (at least 16), strangers' total three quarters.
  static Limits limits_for(std::size_t descriptors, bool strangers_apart);

  Admission();
  explicit Admission(Limits limits);
  void set_limits(Limits limits);
  Limits limits() const;

  // A new connection of `peer` asks to be let in at `now`. It is, possibly
  // in the place of `replaces`, which is no longer counted and must be
  // closed (see busy).
  struct Verdict {
    std::optional<Serial> replaces;
    // Over a bound, with nobody to replace: kept only if its head is whole
    // at once (see whole_head); else the caller closes it.
    bool probation = false;
  };
  Verdict open(Serial serial, const std::string& peer, Clock::time_point now);
  // The whole head of a connection on probation came at once: whether it
  // is kept, possibly in the place of `replaces` (closed as for open).
  // Always kept when not on probation. One not kept is closed.
  struct Kept {
    bool kept = false;
    std::optional<Serial> replaces;
  };
  Kept whole_head(Serial serial, Clock::time_point now);
  // The connection has ended (harmless for one never let in, or replaced).
  void closed(Serial serial) noexcept;

  // The connection waits in the head reader for a head, with `progress`
  // head bytes so far: it may be replaced from now.
  void waiting_for_head(Serial serial, std::size_t progress);
  // More of its head came.
  void progressed(Serial serial, std::size_t progress);
  // The connection leaves its wait for a head (its head came, or it is
  // handed on): it is replaced no more. False when it was replaced
  // already: the caller closes it.
  bool busy(Serial serial);
  // A request on it was answered (served one more), having shown the
  // token or failed to (told only off loopback; unset: not judged).
  // Whether it is kept for another: one kept over the bounds stays only
  // once it fits within them, possibly in the place of `replaces` (closed
  // as for open); else it closes after this answer.
  Kept served(Serial serial, std::optional<bool> shown_token, Clock::time_point now);

  std::size_t open_count() const;
  std::size_t strangers_count() const;
  std::size_t of_peer(const std::string& peer) const;  // counted against its share

 private:
  // A connection that may be replaced, in the order it would be: fewest
  // requests served, then fewest head bytes, then the oldest.
  using Candidate = std::tuple<std::size_t, std::size_t, Clock::time_point, Serial>;
  struct Record {
    std::string peer;
    Clock::time_point opened;
    bool owner = false;        // showed the token (off loopback)
    bool replaceable = false;  // waits for a head in the head reader
    std::size_t served = 0;
    std::size_t progress = 0;
    bool probation = false;  // let in over a bound, not yet looked at
    bool over = false;       // kept over the bounds: holds a probation slot
    bool listed = false;     // in its peer's candidates
    Candidate candidate(Serial s) const { return {served, progress, opened, s}; }
  };
  struct Peer {
    std::size_t members = 0;
    std::size_t counted = 0;  // against the share
    std::set<Candidate> candidates;
  };
  // Peers by how many they hold, the most first (then by key, so that the
  // order is the same from run to run).
  struct MostFirst {
    bool operator()(const std::pair<std::size_t, std::string>& a, const std::pair<std::size_t, std::string>& b) const {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    }
  };
  using Ranking = std::set<std::pair<std::size_t, std::string>, MostFirst>;

  bool stranger(const Record& r) const { return limits_.strangers_apart && !r.owner; }
  bool counts_for_share(const Record& r) const { return !limits_.strangers_apart || !r.owner; }
  bool may_be_replaced(const Record& r) const { return r.replaceable && !(limits_.strangers_apart && r.owner); }
  // Whom a newcomer replaces at the bound it meets (the newcomer itself
  // counted or not), any age when `any_age`. Under mu_.
  struct Bound {
    bool met = false;
    std::optional<Serial> victim;
  };
  Bound at_bound(const std::string& peer, bool counted, Clock::time_point now, bool any_age) const;
  std::optional<Serial> victim_of(const Peer& peer, Clock::time_point now, bool any_age) const;  // under mu_
  std::optional<Serial> victim_at_total(Clock::time_point now, bool strangers_only, bool any_age) const;  // under mu_
  void replace(Serial victim);  // under mu_
  // Whether a connection counted over a bound fits now, in the place of an
  // unfinished head of any age if need be. Under mu_.
  Kept fit(Record& r, Clock::time_point now);
  void drop(Serial serial);  // under mu_: no longer counted
  // A record's part in its peer's counts, rankings and candidates, taken
  // out before it changes and put back after (see update). Under mu_.
  void join(Record& r, Serial serial);
  void leave(Record& r, Serial serial);
  void rank(const std::string& peer, const Peer& p, bool in);
  template <class Change>
  void update(Serial serial, Change&& change);

  mutable std::mutex mu_;
  Limits limits_;                                // under mu_
  std::unordered_map<Serial, Record> records_;   // under mu_
  std::unordered_map<std::string, Peer> peers_;  // under mu_
  Ranking by_members_;                           // under mu_
  Ranking by_counted_;                           // under mu_
  std::unordered_set<Serial> replaced_;          // under mu_: not yet closed
  std::size_t strangers_ = 0;                    // under mu_
  std::size_t over_ = 0;                         // under mu_: probation slots held
};

}  // namespace quillfen::http::transport
