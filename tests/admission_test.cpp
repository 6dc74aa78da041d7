// Admission of connections without sockets: who is let in, looked at,
// replaced or refused, scenario by scenario.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/admission.h"

namespace quillfen {
namespace {

using http::transport::Admission;
using Kind = Admission::Decision::Kind;
using Where = Admission::Where;
using namespace std::chrono_literals;

// One step of a scenario, at `at` from the start: an event for connection
// `serial`, and the decision it must get (its kind, and whom it replaces;
// 0: none).
struct Step {
  Admission::Serial serial;
  Admission::Event event;
  std::chrono::milliseconds at = 0ms;
  Kind kind = Kind::Admit;
  Admission::Serial replaces = 0;
};

Step open(Admission::Serial s, const std::string& peer, std::chrono::milliseconds at, Kind kind = Kind::Admit,
          Admission::Serial replaces = 0) {
  // Each string sits behind its own pointer, because a growing vector moves its elements and a
  // short string moved with it would leave earlier views dangling.
  static std::vector<std::unique_ptr<std::string>> keys;  // the events' views outlive the table
  keys.push_back(std::make_unique<std::string>(peer));
  return {s, Admission::Event::accept(*keys.back()), at, kind, replaces};
}
// For a connection in the Head phase, progress is the number of head bytes received, which ranks
// connections when one must be replaced.
Step enter(Admission::Serial s, Where w, std::size_t progress = 0, Kind kind = Kind::Admit) {
  return {s, Admission::Event::enter(w, progress), 0ms, kind};
}
Step head(Admission::Serial s, bool credentialed, Kind kind = Kind::Admit, Admission::Serial replaces = 0) {
  return {s, Admission::Event::head(credentialed), 0ms, kind, replaces};
}
// The optional carries the verdict on the request's token: true makes the connection the owner's,
// false makes it a stranger's, and nullopt brings no verdict.
Step served(Admission::Serial s, std::optional<bool> token, Kind kind = Kind::Admit, Admission::Serial replaces = 0) {
  return {s, Admission::Event::served(token), 0ms, kind, replaces};
}
Step closes(Admission::Serial s) { return {s, Admission::Event::closed()}; }

// `apart` is what the scenarios call off loopback: the owner's connections are then kept out of
// the strangers' counts. The head time is fixed at 1000ms, and the times in the scenarios are
// chosen around it.
Admission::Limits limits(std::size_t total, std::size_t per_peer, std::size_t strangers, bool apart) {
  Admission::Limits l;
  l.total = total;
  l.per_peer = per_peer;
  l.strangers = strangers;
  l.strangers_apart = apart;
  l.min_head_time = 1000ms;
  return l;
}

struct Scenario {
  const char* name;
  Admission::Limits limits;
  std::vector<Step> steps;
};

// An hour past the clock's epoch, so no step has the time of a default-constructed time_point.
const auto t0 = Admission::Clock::time_point{} + std::chrono::hours(1);

// Every scenario gets a fresh Admission, and within it each step builds on the state left by those
// before, so inserting or removing a step can change the later decisions.
void run(const Scenario& s) {
  SCOPED_TRACE(s.name);
  Admission admission(s.limits);
  auto at = t0;
  for (std::size_t i = 0; i < s.steps.size(); ++i) {
    const Step& st = s.steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1));
    // Only an accept moves the clock. The other steps happen at the time of the last accept, and
    // their own `at` of 0ms is ignored.
    if (st.event.kind == Admission::Event::Kind::Accept) at = t0 + st.at;
    const auto d = admission.decide(st.serial, st.event, at);
    // Compared as integers, so that a failure prints readable numbers.
    EXPECT_EQ(static_cast<int>(d.kind), static_cast<int>(st.kind));
    // Serials start at 1 in the scenarios, which leaves 0 free to mean that nobody is replaced.
    EXPECT_EQ(d.replaces.value_or(0), st.replaces);
  }
}

// At the accept just the peer's key and the time are known. A newcomer beyond a bound either takes
// the place of a connection that may be replaced, or gets Look: it is kept until its head arrives
// and decides.
TEST(Admission, AtTheAcceptLetsInReplacesOrLooksFirst) {
  // Peers are compared by key, and a key need not be a single address: c covers a whole /64
  // network.
  const std::string a = "127.0.0.2", b = "127.0.0.3", c = "2001:db8:0:1::/64";
  // In the first scenario the peer's three connections have sent 40, 5 and 40 head bytes, so
  // newcomer 4 replaces number 2, which is refused when it later tries to go on. In the second, at
  // 1200ms connection 1 is being answered and connection 2 is 700ms old, so newcomer 3 is only
  // looked at; at 1600ms connection 2 is 1100ms old, past the head time, and gives way.
  const Scenario scenarios[] = {
      {"at its share a peer's newcomer replaces its connection of least progress",
       limits(100, 3, 100, false),
       {open(1, a, 0ms), open(2, a, 0ms), open(3, a, 0ms), enter(1, Where::Head, 40), enter(2, Where::Head, 5),
        enter(3, Where::Head, 40), open(4, a, 2000ms, Kind::Admit, 2), enter(2, Where::Answering, 0, Kind::Refuse),
        open(5, b, 2000ms)}},
      {"a connection younger than the head time, or being answered, is not replaced blind",
       limits(100, 2, 100, false),
       {open(1, a, 0ms), open(2, a, 500ms), enter(1, Where::Head), enter(2, Where::Head),
        enter(1, Where::Answering), open(3, a, 1200ms, Kind::Look), open(4, a, 1600ms, Kind::Admit, 2),
        enter(1, Where::Head)}},
      {"fewest requests served goes first, then fewest head bytes",
       limits(100, 2, 100, false),
       {open(1, a, 0ms), open(2, a, 0ms), served(1, std::nullopt), enter(1, Where::Head, 0),
        enter(2, Where::Head, 900), open(3, a, 2000ms, Kind::Admit, 2)}},
      {"at the total the peer holding the most gives way, whoever asks",
       limits(4, 10, 4, false),
       {open(1, a, 0ms), open(2, a, 0ms), open(3, a, 0ms), open(4, b, 0ms), enter(1, Where::Head),
        enter(2, Where::Head), enter(3, Where::Head), enter(4, Where::Head), open(5, c, 2000ms, Kind::Admit, 1),
        open(6, c, 2000ms, Kind::Admit, 2)}},
      {"a connection answered and lingering is replaced whatever its age",
       limits(2, 10, 2, false),
       {open(1, a, 0ms), open(2, b, 0ms), enter(2, Where::Draining), open(3, c, 10ms, Kind::Admit, 2)}},
      {"off loopback the owner's connections count against no share and are never replaced",
       limits(100, 2, 100, true),
       {open(1, a, 0ms), open(2, a, 0ms), head(1, true), head(2, true), enter(1, Where::Head),
        enter(2, Where::Head), open(3, a, 5000ms), open(4, a, 5000ms), enter(3, Where::Head),
        enter(4, Where::Head), open(5, a, 9000ms, Kind::Admit, 3), enter(1, Where::Answering)}},
      {"a connection whose verdict turns is a stranger again",
       limits(10, 1, 10, true),
       {open(1, a, 0ms), served(1, true), open(2, a, 0ms), served(1, false), enter(1, Where::Head),
        open(3, a, 3000ms, Kind::Admit, 1)}},
  };
  // In the third scenario connection 2 goes despite its 900 head bytes, because connection 1 has
  // already served a request. In the fourth, peer a holds three of the four places and loses
  // connections 1 and 2 in turn. In the sixth, connections 1 and 2 are the owner's and leave the
  // share of two to 3 and 4, so newcomer 5 replaces 3.
  for (const auto& s : scenarios) run(s);
}

// Once the whole head is in, the credentials are known and the head time no longer protects
// others: connections opened at the same moment can be replaced, which an accept would not do.
TEST(Admission, AWholeHeadDecidesThoseLookedAt) {
  const std::string a = "127.0.0.2", b = "127.0.0.3", c = "127.0.0.4", d = "127.0.0.5";
  // In the first scenario the credentialed heads of 5, 7 and 8 take the places of 2, 1 and 3. Then
  // 4, 5, 7 and 8 fill the total of four and none may be replaced, so 9 is admitted over the
  // bound, replacing nobody, and is refused a further request once served. In the third,
  // connection 1 becomes the owner's, 2 and 3 fill the two strangers' places, and 4 is looked at
  // although its own key holds nothing.
  const Scenario scenarios[] = {
      {"off loopback a credentialed head takes a stranger's place in any phase, the one waiting for a body "
       "first; a stranger's is refused",
       limits(4, 10, 4, true),
       {open(1, a, 0ms), open(2, a, 0ms), open(3, b, 0ms), open(4, b, 0ms), enter(1, Where::Head),
        enter(2, Where::Body), enter(3, Where::Other), open(5, c, 100ms, Kind::Look),
        head(5, true, Kind::Admit, 2), open(6, c, 100ms, Kind::Look), head(6, false, Kind::Refuse),
        open(7, a, 100ms, Kind::Look), head(7, true, Kind::Admit, 1), open(8, d, 100ms, Kind::Look),
        head(8, true, Kind::Admit, 3), enter(3, Where::Answering, 0, Kind::Refuse), closes(3),
        // With only strangers being answered left, the owner is kept over
        // the bounds for its one request.
        open(9, d, 100ms, Kind::Look), head(9, true), served(9, true, Kind::Refuse)}},
      {"the owner on a key whose share strangers fill gets in beside them",
       limits(10, 2, 10, true),
       {open(1, a, 0ms), open(2, a, 0ms), open(3, a, 0ms, Kind::Look), head(3, true), served(3, true),
        open(4, a, 0ms, Kind::Look), head(4, false, Kind::Refuse)}},
      {"a stranger's head admitted within the bounds makes it the owner's once credentialed",
       limits(3, 10, 2, true),
       {open(1, a, 0ms), head(1, true), open(2, b, 0ms), open(3, b, 0ms), open(4, c, 0ms, Kind::Look)}},
      {"on loopback a whole head replaces one of the peer holding the most, in any phase but answering",
       limits(3, 10, 3, false),
       {open(1, a, 0ms), open(2, a, 0ms), open(3, b, 0ms), enter(1, Where::Other), enter(2, Where::Answering),
        enter(3, Where::Body), open(4, c, 100ms, Kind::Look), head(4, false, Kind::Admit, 1)}},
      {"kept over the bounds, it stays after its request only once it fits",
       limits(2, 10, 2, false),
       {open(1, a, 0ms), open(2, b, 0ms), open(3, c, 0ms, Kind::Look), head(3, false),
        served(3, std::nullopt, Kind::Refuse), closes(3), open(4, c, 0ms, Kind::Look), head(4, false),
        enter(2, Where::Head), served(4, std::nullopt, Kind::Admit, 2)}},
  };
  // The last scenario shows both ends of a stay over the bounds. After its request connection 3 is
  // refused because 1 and 2 still fill the total of two. Connection 4 may stay, because 2 has gone
  // back to reading a head and can be replaced.
  for (const auto& s : scenarios) run(s);
}

TEST(Admission, AKeysNewConnectionsHaveARate) {
  // The bounds are set far out of reach, so that the rate is what turns Admit into Look.
  Admission admission(limits(10'000, 10'000, 10'000, true));
  Admission::Serial serial = 0;
  const auto burst = static_cast<std::size_t>(http::transport::kConnectBurst);
  for (std::size_t i = 0; i < burst; ++i)
    ASSERT_EQ(admission.decide(++serial, Admission::Event::accept("10.0.0.1"), t0).kind, Kind::Admit) << i;
  // The whole burst is spent at the single instant t0, so nothing has refilled. The next
  // connection is looked at, not refused.
  EXPECT_EQ(admission.decide(++serial, Admission::Event::accept("10.0.0.1"), t0).kind, Kind::Look);
  // Another key has its own; the first refills at its rate.
  EXPECT_EQ(admission.decide(++serial, Admission::Event::accept("10.0.0.2"), t0).kind, Kind::Admit);
  // The time in which one connection's allowance refills. The cast drops the fraction and the
  // added millisecond makes up for it: a rate of 3 would give 333 + 1 = 334ms. One newcomer is
  // then admitted, and the next at the same moment is not.
  const auto later = t0 + std::chrono::milliseconds(static_cast<int>(1000 / http::transport::kConnectRate) + 1);
  EXPECT_EQ(admission.decide(++serial, Admission::Event::accept("10.0.0.1"), later).kind, Kind::Admit);
  EXPECT_EQ(admission.decide(++serial, Admission::Event::accept("10.0.0.1"), later).kind, Kind::Look);
  // Closing its connections does not give a key its burst back.
  for (Admission::Serial s = 1; s <= serial; ++s) admission.decide(s, Admission::Event::closed(), later);
  EXPECT_EQ(admission.decide(++serial, Admission::Event::accept("10.0.0.1"), later).kind, Kind::Look);
  // However often it comes and goes, past the keys kept at rest.
  for (std::size_t i = 0; i < http::transport::kRestingKeys + 10; ++i) {
    // Each round leaves the key with no open connection before the next accept, and the time
    // stands still, so an Admit would mean that its spent allowance had been forgotten.
    admission.decide(serial, Admission::Event::closed(), later);
    ASSERT_EQ(admission.decide(++serial, Admission::Event::accept("10.0.0.1"), later).kind, Kind::Look) << i;
  }
}

TEST(Admission, ThePlacesOverTheBoundsAreBoundedAndComeFreeAsTheirHoldersClose) {
  // With a total of one, connection 1 fills the bounds and each later one needs a place over them.
  Admission admission(limits(1, 10'000, 1, false));
  ASSERT_EQ(admission.decide(1, Admission::Event::accept("10.0.0.1"), t0).kind, Kind::Admit);
  // Serials 2 to `full` are exactly kLookSlots connections.
  const Admission::Serial full = 1 + http::transport::kLookSlots;
  const auto peer = [](Admission::Serial s) { return s % 2 ? "10.0.0.2" : "10.0.0.3"; };
  // Each accept comes a millisecond after the one before, which makes serial 2 the oldest of those
  // looked at.
  for (Admission::Serial s = 2; s <= full; ++s)
    ASSERT_EQ(admission.decide(s, Admission::Event::accept(peer(s)), t0 + std::chrono::milliseconds(s)).kind,
              Kind::Look);
  EXPECT_EQ(admission.band_count(), http::transport::kLookSlots);
  // With every place taken a newcomer takes that of the oldest looked at,
  // which holds it until it is closed.
  auto d = admission.decide(full + 1, Admission::Event::accept(peer(full + 1)), t0 + 1s);
  EXPECT_EQ(d.kind, Kind::Look);
  EXPECT_EQ(d.replaces.value_or(0), 2u);
  // Connection 2 lost its place to the newcomer, so its head comes too late. Until it closes both
  // are counted, one more than kLookSlots.
  EXPECT_EQ(admission.decide(2, Admission::Event::head(false), t0 + 1s).kind, Kind::Refuse);
  admission.decide(2, Admission::Event::closed(), t0 + 1s);
  EXPECT_EQ(admission.band_count(), http::transport::kLookSlots);
  // Accepting waits once twice the places are taken, until one goes.
  const Admission::Serial last = full + http::transport::kLookSlots;
  // Opens kLookSlots more. Each takes the place of an older one that has not closed yet, so the
  // count rises to twice kLookSlots.
  for (Admission::Serial s = full + 2; s <= last + 1; ++s) admission.decide(s, Admission::Event::accept(peer(s)), t0 + 1s);
  EXPECT_EQ(admission.band_count(), 2 * http::transport::kLookSlots);
  std::atomic<bool> waited{false};
  std::thread accepting([&] {
    admission.wait_for_band([] { return false; });
    waited = true;
  });
  // Gives the thread time to get through if it did not wait. A slow start of the thread cannot
  // make the check below fail.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(waited.load());
  // One close brings the count below twice kLookSlots, which must wake the waiting thread;
  // otherwise the join below would never return.
  admission.decide(3, Admission::Event::closed(), t0 + 1s);
  accepting.join();
  EXPECT_TRUE(waited.load());
  // A connection within the bounds replaced holds a place too.
  admission.decide(1, Admission::Event::enter(Where::Draining), t0);
  const auto kept = admission.decide(last + 1, Admission::Event::head(false), t0 + 1s);
  EXPECT_EQ(kept.replaces.value_or(0), 1u);
  const auto before = admission.band_count();
  // Connection 1 was replaced but is still open, so it is counted until this close, and the count
  // falls by one.
  admission.decide(1, Admission::Event::closed(), t0);
  EXPECT_EQ(admission.band_count(), before - 1);
  admission.wait_for_band([] { return true; });  // returns at once with places free
}

TEST(Admission, CountsComeBackToNothingAndLimitsFollowTheDescriptors) {
  Admission admission(limits(10, 4, 6, true));
  // Four connections fill the first key's share, and with two from another key the strangers' six
  // are full too, while the total of ten still has room.
  for (Admission::Serial s = 1; s <= 6; ++s)
    ASSERT_EQ(admission.decide(s, Admission::Event::accept(s <= 4 ? "10.0.0.1" : "10.0.0.2"), t0).kind, Kind::Admit);
  EXPECT_EQ(admission.of_peer("10.0.0.1"), 4u);
  EXPECT_EQ(admission.decide(7, Admission::Event::accept("10.0.0.1"), t0).kind, Kind::Look);  // at its share
  // Closing makes the tracker forget the serial, so the next step can use 7 again.
  admission.decide(7, Admission::Event::closed(), t0);
  // This key has no connection yet, so the strangers' bound alone holds it back.
  EXPECT_EQ(admission.decide(7, Admission::Event::accept("10.0.0.3"), t0).kind, Kind::Look);  // strangers' total
  admission.decide(7, Admission::Event::closed(), t0);
  // A credentialed head turns connection 1 into the owner's: its key goes from 4 to 3 and the
  // strangers from 6 to 5, while the open count stays at 6.
  EXPECT_EQ(admission.decide(1, Admission::Event::head(true), t0).kind, Kind::Admit);
  EXPECT_EQ(admission.of_peer("10.0.0.1"), 3u);
  EXPECT_EQ(admission.strangers_count(), 5u);
  EXPECT_EQ(admission.open_count(), 6u);
  for (Admission::Serial s = 1; s <= 7; ++s) admission.decide(s, Admission::Event::closed(), t0);
  // Serial 99 was never accepted, and serial 7 in the loop above was already closed. Neither may
  // lower a count, since these are unsigned and would wrap around below zero.
  admission.decide(99, Admission::Event::closed(), t0);
  EXPECT_EQ(admission.open_count(), 0u);
  EXPECT_EQ(admission.strangers_count(), 0u);
  EXPECT_EQ(admission.band_count(), 0u);
  EXPECT_EQ(admission.of_peer("10.0.0.1"), 0u);

  // 4096 descriptors give half as many connections, 2048. One peer may hold a quarter of those,
  // 512, and strangers together three quarters, 1536.
  const auto at_4096 = Admission::limits_for(4096, true);
  EXPECT_EQ(at_4096.total, 2048u);
  EXPECT_EQ(at_4096.per_peer, 512u);
  EXPECT_EQ(at_4096.strangers, 1536u);
  // Half of 1 << 20 would be 524288, and half of 20 would be 10; the results are held to the fixed
  // maximum and minimum instead.
  EXPECT_EQ(Admission::limits_for(1 << 20, false).total, http::transport::kMaxConnections);
  EXPECT_EQ(Admission::limits_for(20, false).total, http::transport::kMinConnections);
}

}  // namespace
}  // namespace quillfen
