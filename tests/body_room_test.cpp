// Admission to the body room without sockets: who is read, who waits, who
// is refused, scenario by scenario.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/body_room.h"

namespace quillfen {
namespace {

using http::transport::BodyRoom;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

// One step of a scenario: a body asks (`bytes` > 0) or a serial leaves
// (`bytes` == 0), then admit() runs; `admitted` is what it must give, and
// `refused` whether the ask is refused.
struct Step {
  BodyRoom::Serial serial;
  // Read only when the step is an ask; rows that leave pass "" because leave() takes the serial
  // alone.
  std::string address;
  std::size_t bytes;
  // Compared whole with what admit() returns, so order counts too: {2, 3} requires 2 ahead of 3.
  std::vector<BodyRoom::Serial> admitted;
  bool refused = false;
  // Rows are filled by position, so a row that names a class must also spell out `refused`, even
  // when it is false.
  BodyRoom::Class cls = BodyRoom::Class::Owner;
  bool admit = true;  // admit() runs after this step
};
constexpr auto kStranger = BodyRoom::Class::Stranger;
constexpr auto kOwner = BodyRoom::Class::Owner;

struct Scenario {
  const char* name;
  BodyRoom::Limits limits;
  std::vector<Step> steps;
};

// Sets the budget and leaves the other limits at their defaults, so the scenarios also pin those
// defaults. With 8 MiB, for instance, one address may hold 4 MiB of large bodies, which is half.
BodyRoom::Limits budget(std::size_t bytes) {
  BodyRoom::Limits l;
  l.budget = bytes;
  return l;
}

// Each row is one call to ask() or leave(), normally followed by admit(), whose result lists the
// serials let in by that call. A serial that asks again while it is held is admitted anew in place
// of its old claim: 1 goes from 1 MiB to 2 MiB, which fills the 2 MiB budget, so 2 must wait until
// 1 leaves.
TEST(BodyRoom, AdmitsInTurnWithinSharesAndRooms) {
  const std::string a = "127.0.0.2", b = "127.0.0.1", c = "::ffff:10.0.0.3";
  const Scenario scenarios[] = {
      {"first come first read while the budget lasts",
       budget(4 * MiB),
       {{1, a, 1 * MiB, {1}}, {2, b, 2 * MiB, {2}}, {3, c, 2 * MiB, {}}, {2, "", 0, {3}}}},
      {"one address holds at most its share; another's body goes on",
       budget(8 * MiB),
       {{1, a, 2 * MiB, {1}},
        {2, a, 2 * MiB, {2}},
        {3, a, 2 * MiB, {}},  // a holds 4 MiB, its share
        {4, b, 2 * MiB, {4}},
        {1, "", 0, {3}}}},
      {"a body over the share is let in while its address holds nothing",
       budget(3 * MiB),
       {{1, a, 2 * MiB, {1}}, {2, a, 2 * MiB, {}}, {1, "", 0, {2}}}},
      {"a body over the whole budget is let in alone",
       budget(1 * MiB),
       {{1, a, 3 * MiB, {1}}, {2, b, 100 * KiB, {2}}, {3, b, 600 * KiB, {}}, {1, "", 0, {3}}}},
      {"small bodies have their own room while large ones fill the budget",
       budget(4 * MiB),
       {{1, a, 2 * MiB, {1}},
        {2, c, 2 * MiB, {2}},
        {3, a, 2 * MiB, {}},
        {4, b, 1 * KiB, {4}},
        {5, b, 20 * KiB, {5}},
        {6, b, 100 * KiB, {6}}}},
      {"a large body the budget cannot take keeps later large ones behind it",
       budget(4 * MiB),
       {{1, a, 3 * MiB, {1}},
        {2, b, 2 * MiB, {}},
        {3, c, 1 * MiB, {}},  // would fit, but 2 came first
        {4, c, 64 * KiB, {4}},  // small: its own room
        {1, "", 0, {2, 3}}}},
      {"an address's bodies waiting past the bound are refused",
       [] {
         BodyRoom::Limits l = budget(2 * MiB);
         // With a bound of 2, serials 2 and 3 may wait and 4 is refused. Once 2 leaves, the count
         // drops to one and 6 can queue.
         l.max_waiting = 2;
         return l;
       }(),
       {{1, a, 2 * MiB, {1}},
        {2, a, 2 * MiB, {}},
        {3, a, 2 * MiB, {}},
        {4, a, 2 * MiB, {}, true},
        {5, b, 2 * MiB, {}},  // another address still queues
        {2, "", 0, {}},       // a waiter gone makes space in a's queue
        {6, a, 2 * MiB, {}}}},
      {"a waiter that leaves gives its turn to no one",
       budget(2 * MiB),
       {{1, a, 2 * MiB, {1}}, {2, b, 2 * MiB, {}}, {3, c, 2 * MiB, {}}, {2, "", 0, {}}, {1, "", 0, {3}}}},
      {"small bodies of one address hold at most half the small room",
       budget(1 * MiB),
       {{1, c, 1 * MiB, {1}},  // the budget is full
        {2, a, 128 * KiB, {2}},
        {3, a, 128 * KiB, {3}},
        {4, a, 128 * KiB, {4}},
        {5, a, 128 * KiB, {5}},
        {6, a, 128 * KiB, {6}},
        {7, a, 128 * KiB, {7}},
        {8, a, 128 * KiB, {8}},
        {9, a, 128 * KiB, {9}},
        {10, a, 128 * KiB, {}},
        {11, b, 128 * KiB, {11}}}},
      {"bodies asked in one turn are refused only when they cannot be admitted",
       [] {
         BodyRoom::Limits l = budget(4 * MiB);
         // The bound is below the number of asks made before the first admit(). The third ask must
         // still be queued, because the bound counts bodies that would really have to wait, and
         // these small ones all fit.
         l.max_waiting = 2;
         return l;
       }(),
       {{1, a, 1 * KiB, {}, false, kOwner, false},
        {2, a, 1 * KiB, {}, false, kOwner, false},
        {3, a, 1 * KiB, {}, false, kOwner, false},  // 1 and 2 are granted first: none waits
        {4, a, 1 * KiB, {1, 2, 3, 4}}}},
      {"a serial asked twice holds one room",
       budget(2 * MiB),
       {{1, a, 1 * MiB, {1}}, {1, a, 2 * MiB, {1}}, {2, b, 1 * MiB, {}}, {1, "", 0, {2}}, {2, "", 0, {}},
        {3, c, 2 * MiB, {3}}}},
      {"strangers' bodies have a room of their own and never hold the owner's back",
       [] {
         BodyRoom::Limits l = budget(2 * MiB);
         l.stranger_room = 64 * KiB;
         // A quarter of 64 KiB gives each address 16 KiB. Serials 1 and 2 use up a's part at 8 KiB
         // each, so 3 waits until 1 leaves, although the strangers' room still has space.
         l.stranger_share_divisor = 4;
         return l;
       }(),
       {{1, a, 8 * KiB, {1}, false, kStranger},
        {2, a, 8 * KiB, {2}, false, kStranger},
        {3, a, 8 * KiB, {}, false, kStranger},  // over a's share of the strangers' room
        {4, b, 16 * KiB, {4}, false, kStranger},
        {5, c, 16 * KiB, {5}, false, kStranger},
        {6, a, 2 * MiB, {6}},  // the owner's, from a stranger's address
        {7, c, 16 * KiB, {}, false, kStranger},  // over c's share
        {8, b, 100 * KiB, {8}},
        {1, "", 0, {3}}}},
      {"the owner's bodies are not refused because strangers of the address wait",
       [] {
         BodyRoom::Limits l = budget(2 * MiB);
         l.stranger_room = 8 * KiB;
         // The bound of 1 applies to each class separately. Stranger 2 already waits for address
         // a, yet the owner's 5 may still queue there; 6 is refused because 5 is waiting.
         l.max_waiting = 1;
         return l;
       }(),
       {{1, a, 8 * KiB, {1}, false, kStranger},
        {2, a, 8 * KiB, {}, false, kStranger},
        {3, a, 8 * KiB, {}, true, kStranger},
        {4, a, 2 * MiB, {4}},
        {5, a, 2 * MiB, {}},
        {6, a, 2 * MiB, {}, true}}},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    // A fresh room for each scenario lets serials start again at 1 with nothing held over.
    BodyRoom room(s.limits);
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
      const Step& step = s.steps[i];
      SCOPED_TRACE("step " + std::to_string(i + 1));
      if (step.bytes == 0) {
        room.leave(step.serial);
      } else {
        // Only refusal is checked here; whether a queued body gets in at once or waits shows in
        // the admit() result below.
        EXPECT_EQ(room.ask(step.serial, step.address, step.bytes, step.cls) == BodyRoom::Asked::Refused,
                  step.refused);
      }
      if (step.admit) {
        EXPECT_EQ(room.admit(), step.admitted);
      }
    }
  }
}

// Follows the counters through a full round: three bodies enter, one waits, and after the last
// leave() each counter must be back at zero.
TEST(BodyRoom, EverythingGoesBackAndLargeRoomsAskForMemoryBack) {
  BodyRoom room(budget(4 * MiB));
  int woken = 0;
  // The callback counts wake-ups, so the test can tell that leaving a room signals the waiter.
  room.on_room([&] { ++woken; });
  ASSERT_EQ(room.ask(1, "a", 2 * MiB), BodyRoom::Asked::Queued);
  ASSERT_EQ(room.ask(2, "b", 100 * KiB), BodyRoom::Asked::Queued);
  ASSERT_EQ(room.ask(3, "c", 2 * MiB), BodyRoom::Asked::Queued);
  ASSERT_EQ(room.ask(4, "c", 2 * MiB), BodyRoom::Asked::Queued);
  // Serial 4 stays behind: 1 and 3 fill the 4 MiB budget, and 2 is small enough to use the other
  // room.
  EXPECT_EQ(room.admit(), (std::vector<BodyRoom::Serial>{1, 2, 3}));
  // The 100 KiB body is absent from this figure, since small bodies are counted in small_used()
  // alone.
  EXPECT_EQ(room.used(), 4 * MiB);
  EXPECT_EQ(room.small_used(), 100 * KiB);
  EXPECT_EQ(room.waiting(), 1u);
  EXPECT_FALSE(room.give_back_wanted());
  room.leave(2);
  EXPECT_FALSE(room.give_back_wanted());  // a small room: nothing to give back
  EXPECT_EQ(woken, 1);                    // someone waits
  room.leave(1);
  // Taking the request also clears it, so one departure of a large body leads to one give-back.
  EXPECT_TRUE(room.take_give_back());
  EXPECT_FALSE(room.take_give_back());
  room.leave(1);  // twice: nothing more
  EXPECT_EQ(room.admit(), std::vector<BodyRoom::Serial>{});  // 4 is c's, over its share
  room.leave(3);
  // With 3 gone, c holds nothing and the budget is empty, so 4 finally gets its 2 MiB.
  EXPECT_EQ(room.admit(), std::vector<BodyRoom::Serial>{4});
  room.leave(4);
  // A serial that never asked must change no counter.
  room.leave(99);
  ASSERT_EQ(room.ask(5, "c", 4 * KiB, BodyRoom::Class::Stranger), BodyRoom::Asked::Queued);
  EXPECT_EQ(room.admit(), std::vector<BodyRoom::Serial>{5});
  EXPECT_EQ(room.stranger_used(), 4 * KiB);
  room.leave(5);
  // The counters are compared after a repeated leave(1) and an unknown leave(99). Had either been
  // subtracted again, these figures would not be zero.
  EXPECT_EQ(room.used(), 0u);
  EXPECT_EQ(room.small_used(), 0u);
  EXPECT_EQ(room.stranger_used(), 0u);
  EXPECT_EQ(room.waiting(), 0u);
  EXPECT_FALSE(room.holds(4));
}

}  // namespace
}  // namespace quillfen
