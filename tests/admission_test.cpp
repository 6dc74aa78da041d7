// Admission of connections without sockets: who is let in, who is
// replaced, and who is refused, scenario by scenario.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/admission.h"

namespace quillfen {
namespace {

using http::transport::Admission;
using namespace std::chrono_literals;

// One step of a scenario, at `at` from the start. Open: a connection of
// `peer` asks, and must be admitted within the bounds or not (then it is
// let in on probation), and replace `replaces` (0: none). Whole: the head
// of a connection on probation came whole, and it must be kept or not, in
// the place of `replaces`. Else the connection `serial` waits for a head
// with `progress` bytes, leaves that wait (busy), is served (showing the
// token or not), or closes.
struct Step {
  enum Kind { Open, Whole, Waits, Busy, Served, Closes } kind;
  Admission::Serial serial;
  std::string peer;
  std::chrono::milliseconds at = 0ms;
  bool admitted = true;
  Admission::Serial replaces = 0;
  std::size_t progress = 0;
  std::optional<bool> token = std::nullopt;
  bool busy_ok = true;  // Busy: false when it was replaced
};

Step open(Admission::Serial s, std::string peer, std::chrono::milliseconds at, bool admitted = true,
          Admission::Serial replaces = 0) {
  return {Step::Open, s, std::move(peer), at, admitted, replaces};
}
Step whole(Admission::Serial s, std::chrono::milliseconds at, bool kept, Admission::Serial replaces = 0) {
  return {Step::Whole, s, "", at, kept, replaces};
}
Step waits(Admission::Serial s, std::size_t progress = 0) {
  Step st{Step::Waits, s, ""};
  st.progress = progress;
  return st;
}
Step busy(Admission::Serial s, bool ok = true) {
  Step st{Step::Busy, s, ""};
  st.busy_ok = ok;
  return st;
}
// Served: kept for another request or not, in the place of `replaces`.
Step served(Admission::Serial s, std::optional<bool> token, bool kept = true, Admission::Serial replaces = 0) {
  Step st{Step::Served, s, ""};
  st.token = token;
  st.admitted = kept;
  st.replaces = replaces;
  return st;
}
Step closes(Admission::Serial s) { return {Step::Closes, s, ""}; }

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

TEST(Admission, LetsInReplacesOrRefusesAtEachBound) {
  const std::string a = "127.0.0.2", b = "127.0.0.3", c = "2001:db8:0:1::/64";
  const Scenario scenarios[] = {
      {"at its share a peer's newcomer replaces its connection of least progress",
       limits(100, 3, 100, false),
       {open(1, a, 0ms), open(2, a, 0ms), open(3, a, 0ms), waits(1, 40), waits(2, 5), waits(3, 40),
        open(4, a, 2000ms, true, 2), busy(2, false), open(5, b, 2000ms)}},
      {"a connection younger than the head time, or with a request in progress, is not replaced",
       limits(100, 2, 100, false),
       {open(1, a, 0ms), open(2, a, 500ms), waits(1), waits(2), busy(1), open(3, a, 1200ms, false),
        open(4, a, 1600ms, true, 2), busy(1)}},
      {"fewest requests served goes first, then fewest head bytes",
       limits(100, 2, 100, false),
       {open(1, a, 0ms), open(2, a, 0ms), served(1, std::nullopt), waits(1, 0), waits(2, 900),
        open(3, a, 2000ms, true, 2)}},
      {"at the total the peer holding the most gives way, whoever asks",
       limits(4, 10, 4, false),
       {open(1, a, 0ms), open(2, a, 0ms), open(3, a, 0ms), open(4, b, 0ms), waits(1), waits(2), waits(3),
        waits(4), open(5, c, 2000ms, true, 1), open(6, c, 2000ms, true, 2)}},
      {"with nothing to replace the newcomer is refused, and a close makes room",
       limits(2, 10, 2, false),
       {open(1, a, 0ms), open(2, b, 0ms), open(3, c, 5000ms, false), closes(3), closes(2), open(4, c, 5000ms)}},
      {"off loopback the owner's connections count against no peer's share and are never replaced",
       limits(100, 2, 100, true),
       {open(1, a, 0ms), open(2, a, 0ms), served(1, true), served(2, true), waits(1), waits(2),
        open(3, a, 5000ms), open(4, a, 5000ms), waits(3), waits(4), open(5, a, 9000ms, true, 3),
        busy(1)}},
      {"strangers hold at most their total; the owner's newcomer replaces one of them",
       limits(10, 10, 3, true),
       {open(1, a, 0ms), open(2, b, 0ms), open(3, b, 0ms), waits(1), waits(2), waits(3),
        open(4, c, 3000ms, true, 2), served(4, true), open(5, c, 3000ms)}},
      {"a whole head on probation replaces an unfinished head however young, of its own peer at its share",
       limits(100, 2, 100, false),
       {open(1, a, 0ms), open(2, a, 0ms), waits(1, 30), waits(2, 10), open(3, a, 100ms, false),
        whole(3, 101ms, true, 2), busy(2, false), busy(1)}},
      {"at the total it replaces one of the peer holding the most; never a connection busy or the owner's",
       limits(3, 10, 3, true),
       {open(1, a, 0ms), open(2, a, 0ms), open(3, b, 0ms), served(1, true), waits(1), busy(2), waits(3),
        open(4, c, 100ms, false), whole(4, 100ms, true, 3), open(5, c, 200ms, false), whole(5, 200ms, true)}},
      {"a connection not on probation is kept as it is; room that came meanwhile keeps one on probation",
       limits(1, 10, 1, false),
       {open(1, a, 0ms), open(2, b, 0ms, false), whole(1, 0ms, true), closes(1), whole(2, 0ms, true),
        open(3, b, 0ms, false)}},
      {"one kept over the bounds stays after its request only once it fits",
       limits(2, 10, 2, true),
       {open(1, a, 0ms), open(2, a, 0ms), open(3, b, 0ms, false), whole(3, 0ms, true), served(3, false, false),
        closes(3), open(4, b, 0ms, false), whole(4, 0ms, true), waits(2), served(4, false, true, 2),
        open(5, b, 0ms, false), whole(5, 0ms, true), closes(1), served(5, true)}},
      {"the owner let in over a stranger-filled share of its own address stays",
       limits(10, 2, 10, true),
       {open(1, a, 0ms), open(2, a, 0ms), open(3, a, 0ms, false), whole(3, 0ms, true), served(3, true),
        open(4, a, 0ms, false), whole(4, 0ms, true), served(4, false, false)}},
      {"a connection that fails the token after showing it is a stranger again",
       limits(10, 1, 10, true),
       {open(1, a, 0ms), served(1, true), open(2, a, 0ms), served(1, false), waits(1),
        open(3, a, 3000ms, true, 1)}},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    Admission admission(s.limits);
    const auto t0 = Admission::Clock::time_point{} + std::chrono::hours(1);
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
      const Step& st = s.steps[i];
      SCOPED_TRACE("step " + std::to_string(i + 1));
      switch (st.kind) {
        case Step::Open: {
          const auto v = admission.open(st.serial, st.peer, t0 + st.at);
          EXPECT_EQ(!v.probation, st.admitted);
          EXPECT_EQ(v.replaces.value_or(0), st.replaces);
          break;
        }
        case Step::Whole: {
          const auto k = admission.whole_head(st.serial, t0 + st.at);
          EXPECT_EQ(k.kept, st.admitted);
          EXPECT_EQ(k.replaces.value_or(0), st.replaces);
          break;
        }
        case Step::Waits: admission.waiting_for_head(st.serial, st.progress); break;
        case Step::Busy: EXPECT_EQ(admission.busy(st.serial), st.busy_ok); break;
        case Step::Served: {
          const auto k = admission.served(st.serial, st.token, t0 + st.at);
          EXPECT_EQ(k.kept, st.admitted);
          EXPECT_EQ(k.replaces.value_or(0), st.replaces);
          break;
        }
        case Step::Closes: admission.closed(st.serial); break;
      }
    }
  }
}

TEST(Admission, WithNobodyToReplaceOnlyTheProbationSlotsAreKeptOverTheBounds) {
  Admission admission(limits(100, 1, 100, false));
  const auto t0 = Admission::Clock::time_point{} + std::chrono::hours(1);
  ASSERT_FALSE(admission.open(1, "10.0.0.1", t0).probation);
  admission.busy(1);
  // However many arrive at once, each is let in to be looked at.
  const Admission::Serial last = 1 + http::transport::kProbationSlots + 10;
  for (Admission::Serial s = 2; s <= last; ++s) ASSERT_TRUE(admission.open(s, "10.0.0.1", t0).probation) << s;
  for (Admission::Serial s = 2; s < 2 + http::transport::kProbationSlots; ++s)
    ASSERT_TRUE(admission.whole_head(s, t0).kept) << s;
  const Admission::Serial next = 2 + http::transport::kProbationSlots;
  EXPECT_FALSE(admission.whole_head(next, t0).kept);
  admission.closed(next);
  admission.closed(2);  // a slot comes free as its holder goes
  EXPECT_TRUE(admission.whole_head(next + 1, t0).kept);
  EXPECT_FALSE(admission.whole_head(next + 2, t0).kept);
  for (Admission::Serial s = 1; s <= last; ++s) admission.closed(s);
  EXPECT_EQ(admission.open_count(), 0u);
}

TEST(Admission, CountsComeBackToNothingAndLimitsFollowTheDescriptors) {
  Admission admission(limits(10, 4, 6, true));
  const auto t0 = Admission::Clock::time_point{} + std::chrono::hours(1);
  for (Admission::Serial s = 1; s <= 6; ++s)
    ASSERT_FALSE(admission.open(s, s <= 4 ? "10.0.0.1" : "10.0.0.2", t0).probation);
  EXPECT_EQ(admission.of_peer("10.0.0.1"), 4u);
  EXPECT_TRUE(admission.open(7, "10.0.0.1", t0).probation);  // at its share, nobody waits
  admission.closed(7);
  EXPECT_TRUE(admission.open(7, "10.0.0.3", t0).probation);  // at the strangers' total
  admission.closed(7);
  EXPECT_TRUE(admission.served(1, true, t0).kept);
  EXPECT_EQ(admission.of_peer("10.0.0.1"), 3u);
  EXPECT_EQ(admission.strangers_count(), 5u);
  EXPECT_EQ(admission.open_count(), 6u);
  for (Admission::Serial s = 1; s <= 7; ++s) admission.closed(s);
  admission.closed(99);
  EXPECT_EQ(admission.open_count(), 0u);
  EXPECT_EQ(admission.strangers_count(), 0u);
  EXPECT_EQ(admission.of_peer("10.0.0.1"), 0u);

  const auto at_4096 = Admission::limits_for(4096, true);
  EXPECT_EQ(at_4096.total, 2048u);
  EXPECT_EQ(at_4096.per_peer, 512u);
  EXPECT_EQ(at_4096.strangers, 1536u);
  EXPECT_EQ(Admission::limits_for(1 << 20, false).total, http::transport::kMaxConnections);
  EXPECT_EQ(Admission::limits_for(20, false).total, http::transport::kMinConnections);
}

}  // namespace
}  // namespace quillfen
