// Admission to the room that request bodies are gathered in: how many bytes
// of bodies the server holds at once, who gets room next, and how much of it
// one peer address may hold. No sockets here: the head reader asks whom to
// admit and moves connections accordingly.
//
// A body asks for its room (its Content-Length, or its wire limit when
// chunked) before any of it is read, and waits in a queue ordered by its
// connection's serial, a number no later connection reuses. The queue is
// taken in order; a body whose address holds its share already is passed
// over, so that one peer's bodies never hold the others back, and a body
// that does not fit the budget keeps every later large body behind it (no
// large body is overtaken for ever). Small bodies, of the size the
// dashboard sends, have a room of their own beside the budget, so that the
// owner's requests are read while others' large bodies fill it.
//
// Off loopback, strangers' bodies (sign-in bodies, small by their route's
// limit) take room only from a room of their own, with a share per
// address and a waiting count of their own: the owner's bodies never wait
// behind a stranger's, and are never refused because a stranger of the
// same address waits.
//
// Thread-safe: room is given back from any thread (a connection's end).
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillfen::http::transport {

// A body up to this size is a small one: the dashboard's largest posts (a
// settings document, a batch of episode links) stay well under it.
inline constexpr std::size_t kSmallBody = 128 * 1024;
// The room only small bodies use: sixteen of the largest at once, a few
// hundred of the usual few KiB. Cheap next to the budget.
inline constexpr std::size_t kSmallRoom = 2 * 1024 * 1024;
// One address holds at most this fraction (1/kShareDivisor) of the budget
// and of the small room, so that every other address still finds half of
// each. Clients behind one reverse proxy share an address and so a share;
// a body larger than the share is let in while its address holds nothing.
inline constexpr std::size_t kShareDivisor = 2;
// Bodies of one address that may wait for room at once; past it the next
// is refused at once (503) instead of queued. Sixteen is more than a
// browser or a script opens to one host.
inline constexpr std::size_t kMaxWaitingPerAddress = 16;
// The room strangers' bodies share: 128 sign-in bodies with their
// framing at once. A stranger's address holds at most an eighth of it, so
// that a sign-in from an address of its own always finds some.
inline constexpr std::size_t kStrangerRoom = 1024 * 1024;
inline constexpr std::size_t kStrangerShareDivisor = 8;

class BodyRoom {
 public:
  using Serial = std::uint64_t;

  struct Limits {
    std::size_t budget = 16 * 1024 * 1024;
    std::size_t small_room = kSmallRoom;
    std::size_t small_body = kSmallBody;
    std::size_t share_divisor = kShareDivisor;
    std::size_t max_waiting = kMaxWaitingPerAddress;
    std::size_t stranger_room = kStrangerRoom;
    std::size_t stranger_share_divisor = kStrangerShareDivisor;
  };
  // Whose body it is: the owner's (every client on loopback) or a
  // stranger's.
  enum class Class { Owner, Stranger };

  BodyRoom();
  explicit BodyRoom(Limits limits);

  // A body of `bytes` asks for room: queued (see admit), or refused when
  // it cannot be admitted now and its address (in its class) has
  // max_waiting bodies left waiting already. A serial asked again gives up
  // what it held or waited for first.
  enum class Asked { Queued, Refused };
  Asked ask(Serial serial, const std::string& address, std::size_t bytes, Class cls = Class::Owner);
  // The bodies to read now, in their turn, granted their room and taken
  // off the queue.
  std::vector<Serial> admit();
  // The body's room goes back, or its wait ends (its connection went, its
  // request was answered, its deadline passed). Harmless for a serial that
  // holds nothing.
  void leave(Serial serial);

  // Told (from whichever thread gives room back) when room came free while
  // bodies wait, or a large room went back (see take_give_back).
  void on_room(std::function<void()> wake);  // before serving
  // Whether a large room went back since the last call: memory the
  // allocator keeps from it can go back to the system.
  bool take_give_back();
  bool give_back_wanted() const;

  void set_limits(Limits limits);
  std::size_t used() const;        // of the budget
  std::size_t small_used() const;  // of the small room
  std::size_t stranger_used() const;  // of the strangers' room
  std::size_t waiting() const;
  bool holds(Serial serial) const;

 private:
  enum class Pool { Main, Small, Stranger };
  struct Holder {
    std::string address;
    std::size_t bytes;
    Pool pool;
  };
  // `address` is the class and the peer's address: the two classes of
  // one address are counted apart.
  struct Waiter {
    Serial serial;
    std::string address;
    std::size_t bytes;
    Class cls;
  };
  struct Address {
    std::size_t main = 0;
    std::size_t small = 0;
    std::size_t stranger = 0;
    std::size_t waiting = 0;
  };
  // What a pool holds in all, and of one address (under mu_).
  std::size_t& used_of(Pool pool);
  static std::size_t& held_in(Address& a, Pool pool);
  enum class Fit { Main, Small, Stranger, OverShare, OverBudget };
  Fit fit(const Waiter& w) const;  // under mu_
  void grant(const Waiter& w, Pool pool);  // under mu_
  void drop_address_if_idle(const std::string& address);  // under mu_
  // Grants what can be granted now, in turn, into granted_ (under mu_).
  void admit_locked();
  // Gives back what `serial` holds or takes it off the queue; whether
  // anything changed (under mu_).
  bool forget_locked(Serial serial);
  // Whether an owner's body waits that the budget cannot take (under mu_).
  bool main_blocked_locked() const;

  mutable std::mutex mu_;
  Limits limits_;                                // under mu_
  std::size_t used_ = 0;                         // under mu_
  std::size_t small_used_ = 0;                   // under mu_
  std::size_t stranger_used_ = 0;                // under mu_
  std::vector<Serial> granted_;                  // under mu_: for the next admit()
  std::deque<Waiter> queue_;                     // under mu_, by serial
  std::unordered_map<Serial, Holder> holders_;   // under mu_
  std::unordered_map<std::string, Address> by_address_;  // under mu_
  bool give_back_ = false;                       // under mu_
  std::function<void()> wake_;                   // constant while serving
};

// A room at least this large given back lets memory go back to the system:
// a large body leaves copies in the allocator's arenas (the library's, the
// handler's) that nothing else would reuse for long.
inline constexpr std::size_t kLargeRoom = 256 * 1024;

}  // namespace quillfen::http::transport
