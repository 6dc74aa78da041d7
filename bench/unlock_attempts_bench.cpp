// The cost of one sign-in attempt against the attempt table when it holds
// many peers, beside the table that scanned every entry on each attempt
// (coded here as the reference, as it was), measured in the same run:
// - growing: every attempt from a new peer until the table has seen N (the
//   mean over the whole growth);
// - held: then attempts from those N peers in turn.
// Each figure is the median of the rounds (one round for the reference).
// Past kAttemptKeys peers the table forgets the oldest: the row at 60,000
// shows the cost with that eviction on every new peer.
//
//   unlock_attempts_bench [--rounds R]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "timing.h"
#include "unlock.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace unlock = quillfen::unlock;

// The table as it was: one map of every peer seen in the last 600 s,
// scanned for old entries on every attempt, and one window for all peers.
class ScanningTable {
 public:
  std::uint32_t count(const std::string& client, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.window_start >= std::chrono::seconds(600); });
    const auto step = [now](Entry& e) {
      if (e.count == 0 || now - e.window_start >= unlock::kAttemptWindow) {
        e.window_start = now;
        e.count = 1;
      } else if (e.count < UINT32_MAX) {
        ++e.count;
      }
    };
    auto [it, inserted] = entries_.try_emplace(client, Entry{now, 0});
    step(it->second);
    step(all_);
    if (all_.count > unlock::kAttemptTotal) return std::max(it->second.count, unlock::kAttemptLimit + 1);
    return it->second.count;
  }

 private:
  struct Entry {
    Clock::time_point window_start;
    std::uint32_t count = 0;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  Entry all_;
};

// Peers as guessers bring them: /64s of one provider's range.
std::vector<std::string> peer_keys(std::size_t n) {
  std::vector<std::string> keys;
  keys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) keys.push_back(fmt::format("2001:db8:{:x}:{:x}::/64", i >> 16, i & 0xffff));
  return keys;
}

struct Costs {
  double growing = 0, held = 0;  // microseconds per attempt
};

// One table grown by `keys`, one attempt each (timed: growing), then
// `attempts` more from them in turn (timed: held); the medians of `rounds`.
template <class Table, class Count>
Costs measure(const std::vector<std::string>& keys, std::size_t attempts, int rounds, Count count) {
  std::vector<double> grown, held;
  for (int r = 0; r < rounds; ++r) {
    Table table;
    const auto t = Clock::now();
    auto start = Clock::now();
    for (const auto& k : keys) count(table, k, t);
    grown.push_back(quillfen::bench::seconds_since(start) * 1e6 / static_cast<double>(keys.size()));
    start = Clock::now();
    for (std::size_t i = 0; i < attempts; ++i) count(table, keys[(i * 7919) % keys.size()], t);
    held.push_back(quillfen::bench::seconds_since(start) * 1e6 / static_cast<double>(attempts));
  }
  return {quillfen::bench::median(grown), quillfen::bench::median(held)};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));

  const auto ours = [](unlock::UnlockAttempts& t, const std::string& k, Clock::time_point now) {
    return t.count(k, false, now).count;
  };
  const auto scanning = [](ScanningTable& t, const std::string& k, Clock::time_point now) { return t.count(k, now); };

  std::printf("attempt table: microseconds per attempt (bound: amortised constant; table bound %zu peers)\n",
              unlock::kAttemptKeys);
  std::printf("%8s  %12s %12s  %14s %14s\n", "peers", "held: ours", "scanning", "growing: ours", "scanning");
  for (const std::size_t n : {std::size_t{1'000}, std::size_t{10'000}, std::size_t{30'000}, std::size_t{60'000}}) {
    const auto keys = peer_keys(n);
    const Costs our = measure<unlock::UnlockAttempts>(keys, 200'000, rounds, ours);
    if (n > unlock::kAttemptKeys) {
      // The scanning table kept every peer of 600 s: its growth to this
      // size takes minutes, and says nothing new.
      std::printf("%8zu  %12.3f %12s  %14.3f %14s\n", n, our.held, "-", our.growing, "-");
      continue;
    }
    const Costs scan = measure<ScanningTable>(keys, std::max<std::size_t>(2'000, 10'000'000 / n), 1, scanning);
    std::printf("%8zu  %12.3f %12.3f  %14.3f %14.3f\n", n, our.held, scan.held, our.growing, scan.growing);
  }
  return 0;
}
