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
// peer at the peer's share, of the peer holding the most at a total. Only
// when none qualifies is the newcomer let in on probation: one of at most
// kProbationSlots over the bounds, kept only if its whole head has come by
// the time it is first looked at (see Verdict::probation). So a client that
// sends its head at once always gets in, however fast others churn.
//
// Thread-safe.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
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
// Connections let in over the bounds on probation, at once.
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

  // A new connection of `peer` asks to be let in at `now`. Admitted or not;
  // when admitted, possibly in the place of `replaces`, which is no longer
  // counted and must be closed (see busy).
  struct Verdict {
    bool admitted = false;
    std::optional<Serial> replaces;
    // Over a bound, with nobody to replace: kept only if its head is whole
    // at once; else the caller closes it.
    bool probation = false;
  };
  Verdict open(Serial serial, const std::string& peer, Clock::time_point now);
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
  void served(Serial serial, std::optional<bool> shown_token);

  std::size_t open_count() const;
  std::size_t strangers_count() const;
  std::size_t of_peer(const std::string& peer) const;  // counted against its share

 private:
  struct Record {
    std::string peer;
    Clock::time_point opened;
    bool owner = false;       // showed the token (off loopback)
    bool replaceable = false;  // waits for a head in the head reader
    std::size_t served = 0;
    std::size_t progress = 0;
    bool probation = false;  // holds one of the probation slots
  };
  struct Peer {
    std::size_t counted = 0;  // against the share
    std::unordered_set<Serial> members;
  };
  bool stranger(const Record& r) const { return limits_.strangers_apart && !r.owner; }
  bool counts_for_share(const Record& r) const { return !limits_.strangers_apart || !r.owner; }
  std::optional<Serial> victim_of(const std::string& peer, Clock::time_point now) const;  // under mu_
  std::optional<Serial> victim_at_total(Clock::time_point now, bool strangers_only) const;  // under mu_
  void drop(Serial serial);  // under mu_: no longer counted
  void set_owner(Record& r, Serial serial, bool owner);  // under mu_

  mutable std::mutex mu_;
  Limits limits_;                                // under mu_
  std::unordered_map<Serial, Record> records_;   // under mu_
  std::unordered_map<std::string, Peer> peers_;  // under mu_
  std::unordered_set<Serial> replaced_;          // under mu_: not yet closed
  std::size_t strangers_ = 0;                    // under mu_
  std::size_t probation_ = 0;                    // under mu_: slots held
};

}  // namespace quillfen::http::transport
