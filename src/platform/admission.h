// Admission of connections: how many the server holds, how many one peer
// may hold and open, how many strangers hold, and whom a connection
// replaces at a bound. No sockets here: the transport tells what happens
// to a connection (accepted, a phase entered, a whole head, an answer,
// closed) through one call, decide(), and carries out what it answers
// (admit, admit replacing one, look first, refuse) in one place.
//
// Every connection counts from its accept until its socket is closed: a
// connection replaced stays counted, no longer a candidate, until the head
// reader has closed it. The total stays well below the descriptors the
// process may open, so that the daemon's own files (the spool, the work
// folder, the engines' pipes) always find one. A peer is its key (see
// peer_key).
//
// Off loopback (strangers_apart) a connection is a stranger's until a head
// on it carries a valid credential, and again once one does not.
// Strangers' connections have a total of their own under the whole, so
// that the owner's always find room, and a peer's share counts only its
// strangers: whoever shares the owner's address cannot crowd the owner
// out. On loopback every client is the owner and a peer's share counts all
// of its connections.
//
// At the accept nothing shows yet whose connection it is. Within its key's
// rate (a token bucket: kConnectBurst at once, kConnectRate a second) and
// within the bounds a connection is let in; at its peer's share, or at a
// total, it takes the place of one of that peer's (or, at a total, of the
// peer holding the most) that is answered and lingering, or waits for a
// head and is older than min_head_time, the least progress first. Past its
// rate, or at a bound with nobody to replace, it is not closed blind: it is
// looked at, holding one of kLookSlots places over the bounds for at most
// kLookTime, and decided on its whole head. Off loopback a head that
// carries a valid credential is let in (the owner counts against no share
// and no strangers' total), at the total in the place of a stranger's
// connection in any phase but answering, the lingering and those waiting
// for a body first; any other head is refused. On loopback a whole head is
// let in, at a bound in the place of one of its own peer's or of the peer
// holding the most, in any phase but answering. With nobody to replace, a
// looked-at connection keeps its place over the bounds for that one request
// (see Served).
//
// The places over the bounds (kLookSlots) hold the connections being
// looked at, those kept over the bounds for one request, and those
// replaced and not yet closed. With them all taken a newcomer to be looked
// at takes the place of the oldest connection being looked at (it had its
// look), so that heads that trickle cannot keep new connections out; the
// transport stops accepting (wait_for_band, new connections then wait in
// the kernel's backlog) only while none of them is being looked at, or
// twice kLookSlots are taken with those replaced. So the descriptors the
// connections hold never pass the total plus twice kLookSlots.
//
// A victim is found in O(log n): candidates are kept in order, per peer
// and (off loopback) across strangers, and peers by how many they hold.
//
// Thread-safe.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

namespace quillfen::http::transport {

// Connections in all: half the descriptors the process may open, within
// these bounds. 4,096 is far above what the owner's browser, phone and
// scripts open, and leaves a process at the common 8,192 or more with
// thousands for its own files.
inline constexpr std::size_t kMinConnections = 64;
inline constexpr std::size_t kMaxConnections = 4096;
// A connection younger than this is not replaced by a newcomer whose head
// has not shown yet: a client gets this long to send its first head (a
// slow link needs well under a second).
inline constexpr std::chrono::milliseconds kMinHeadTime{2'000};
// Places over the bounds (see above), and how long a connection looked at
// has for its whole head.
inline constexpr std::size_t kLookSlots = 64;
inline constexpr std::chrono::milliseconds kLookTime{1'000};
// A key's new connections: this many at once, then this many a second. A
// browser opens six or so per page and a few more a second at most, a
// phone's player fewer; several of the owner's devices behind one NAT, and
// a script, share a key, and the burst holds them.
inline constexpr double kConnectBurst = 128;
inline constexpr double kConnectRate = 32;
// Keys without a connection whose bucket is not yet full again are kept,
// at most this many (the oldest goes first: it is forgiven).
inline constexpr std::size_t kRestingKeys = 16'384;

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

  // Where a connection is, as far as replacing it goes.
  enum class Where {
    Accepted,   // just accepted, its first head read by the thread that took it
    Answering,  // on a pool thread: never replaced
    Head,       // waits for a head in the head reader (idle, or mid-head)
    Body,       // its head whole, waits for its body's room or gathers it
    Draining,   // answered for the last time, lingering
    Other,      // its answer's body goes out from a file, or it is parked
  };

  // What happened to a connection.
  struct Event {
    enum class Kind { Accept, Enter, Head, Served, Closed } kind = Kind::Closed;
    explicit Event(Kind k) : kind(k) {}
    std::string_view peer;                // Accept: its key
    Where where = Where::Accepted;        // Enter
    std::size_t progress = 0;             // Enter: head bytes so far
    bool credentialed = false;            // Head: it carries a valid credential
    std::optional<bool> shown_token;      // Served: the router's verdict (off loopback)
    bool answered = true;                 // Served: false for one set aside (gathering, parked)

    static Event accept(std::string_view peer) {
      Event e{Kind::Accept};
      e.peer = peer;
      return e;
    }
    static Event enter(Where w, std::size_t progress = 0) {
      Event e{Kind::Enter};
      e.where = w;
      e.progress = progress;
      return e;
    }
    static Event head(bool credentialed) {
      Event e{Kind::Head};
      e.credentialed = credentialed;
      return e;
    }
    static Event served(std::optional<bool> shown, bool answered = true) {
      Event e{Kind::Served};
      e.shown_token = shown;
      e.answered = answered;
      return e;
    }
    static Event closed() { return Event{Kind::Closed}; }
  };
  struct Decision {
    // Admit: it stays (possibly in the place of `replaces`, which the
    // caller closes). Look: accepted over the bounds, decided on its whole
    // head. Refuse: the caller closes it (after this answer, for Served).
    enum class Kind { Admit, Look, Refuse } kind = Kind::Admit;
    std::optional<Serial> replaces;
    bool stays() const { return kind != Kind::Refuse; }
  };

  Admission();
  explicit Admission(Limits limits);
  void set_limits(Limits limits);
  Limits limits() const;

  Decision decide(Serial serial, const Event& event, Clock::time_point now);

  // Blocks while every place over the bounds is taken, until `stopping`
  // says so (asked every few milliseconds).
  void wait_for_band(const std::function<bool()>& stopping);

  std::size_t open_count() const;       // every connection, replaced ones until closed
  std::size_t strangers_count() const;  // within the bounds
  std::size_t band_count() const;       // places over the bounds taken
  std::size_t of_peer(const std::string& peer) const;  // counted against its share

 private:
  // A connection that may be replaced, in the order it would be: by how
  // much is lost (lingering, waiting for a body, waiting for a head, then
  // sending or parked), then fewest requests served, fewest head bytes,
  // the oldest.
  using Candidate = std::tuple<int, std::size_t, std::size_t, Clock::time_point, Serial>;
  enum class Slot { None, Look, Over };
  struct Record {
    std::string peer;
    Clock::time_point opened;
    bool owner = false;  // showed a credential (off loopback)
    Where where = Where::Accepted;
    std::size_t served = 0;
    std::size_t progress = 0;
    Slot slot = Slot::None;
    bool doomed = false;  // replaced, not yet closed
    bool listed = false;  // in the candidate sets
  };
  struct Bucket {
    double tokens = kConnectBurst;
    Clock::time_point at;
    std::uint64_t rested = 0;  // which rest put it in resting_
  };
  struct Peer {
    std::size_t records = 0;  // every record of the peer, whatever its state
    std::size_t members = 0;  // within the bounds
    std::size_t counted = 0;  // against the share
    std::set<Candidate> candidates;
    Bucket bucket;
  };
  // Peers by how many they hold, the most first (then by key, so that the
  // order is the same from run to run).
  struct MostFirst {
    bool operator()(const std::pair<std::size_t, std::string>& a, const std::pair<std::size_t, std::string>& b) const {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    }
  };
  using Ranking = std::set<std::pair<std::size_t, std::string>, MostFirst>;

  // Under mu_, all of them.
  bool within(const Record& r) const { return r.slot == Slot::None && !r.doomed; }
  bool stranger(const Record& r) const { return limits_.strangers_apart && !r.owner; }
  bool counts_for_share(const Record& r) const { return !limits_.strangers_apart || !r.owner; }
  bool may_be_replaced(const Record& r) const;
  static int loss_of(Where w);
  static Candidate candidate(const Record& r, Serial s) {
    return {loss_of(r.where), r.served, r.progress, r.opened, s};
  }
  // The first candidate of `set`; `blind` (the newcomer's head has not
  // shown) only one lingering, or waiting for a head since min_head_time.
  std::optional<Serial> first_of(const std::set<Candidate>& set, bool blind, Clock::time_point now) const;
  // Whom a newcomer of `peer` (a stranger off loopback) replaces at the
  // bound it meets; met false when it meets none.
  struct Bound {
    bool met = false;
    std::optional<Serial> victim;
  };
  Bound at_bound(const std::string& peer, bool blind, Clock::time_point now) const;
  std::optional<Serial> of_most(const Ranking& ranking, bool blind, Clock::time_point now) const;
  bool take_token(Peer& p, Clock::time_point now);
  Decision on_accept(Serial serial, std::string_view peer, Clock::time_point now);
  Decision on_head(Serial serial, Record& r, bool credentialed, Clock::time_point now);
  Decision on_served(Serial serial, Record& r, const Event& e, Clock::time_point now);
  // Lets a record over the bounds in, in the place of a victim if need
  // be; else it keeps (or takes) a place over the bounds, or is refused.
  Decision fit(Serial serial, Record& r, Clock::time_point now);
  void replace(Serial victim);
  void drop(Serial serial);
  void join(Record& r, Serial serial);
  void leave(Record& r, Serial serial);
  void rank(const std::string& peer, const Peer& p, bool in);
  template <class Change>
  void update(Serial serial, Record& r, Change&& change);
  Peer& peer_of(const std::string& key, Clock::time_point now);
  void rest(const std::string& key, const Peer& p);

  mutable std::mutex mu_;
  std::condition_variable band_free_;
  Limits limits_;
  std::unordered_map<Serial, Record> records_;
  std::unordered_map<std::string, Peer> peers_;
  Ranking by_members_;
  Ranking by_counted_;
  std::set<Candidate> strangers_candidates_;
  // Connections being looked at, oldest first: with every place over the
  // bounds taken, a newcomer takes the place of the oldest of them.
  std::set<std::pair<Clock::time_point, Serial>> looks_;
  std::size_t within_ = 0;
  std::size_t strangers_ = 0;
  std::size_t band_ = 0;
  // Buckets of keys with no connection, oldest first.
  std::unordered_map<std::string, Bucket> resting_;
  std::deque<std::pair<std::string, std::uint64_t>> resting_order_;
  std::uint64_t rests_ = 0;
};

}  // namespace quillfen::http::transport
