// The watch pass's private-feed step: each feed of the account fetched with
// its login, its newest items recorded as private episodes and queued.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "activity.h"
#include "app_state.h"
#include "language.h"
#include "main_jobs.h"
#include "platform/log.h"
#include "platform/os.h"
#include "platform/sized_thread.h"
#include "priority_policy.h"
#include "private_feeds.h"
#include "processing.h"
#include "spool/private_episodes.h"
#include "watch.h"

namespace quillfen::private_feeds {

namespace {

constexpr std::string_view kTarget = "quillfen::private_feeds";

// A login that crosses the network in the clear should be seen, once per
// subscription and process; neither the URL nor the login is shown.
void warn_plain_http_login(const PrivateFeed& feed, const FeedLoginScope& scope) {
  if (!scope.authorization || scope.https || processing::is_loopback_base_url(feed.feed_url)) return;
  static std::mutex mutex;
  static std::set<std::string> warned;  // guarded by mutex
  {
    std::lock_guard lock(mutex);
    if (!warned.insert(feed.subscription_id).second) return;
  }
  log::warn(kTarget, "a private feed sends its login over plain HTTP", {{"subscription", feed.subscription_id}});
}

struct Counters {
  std::uint64_t feeds = 0, fetched = 0, failed = 0, queued = 0;
  std::uint64_t remaining = 0;
};

// Steps 4.4 to 4.7 for one feed that was read.
void record_and_queue(watch::PassState& pass, const priority::Policy& policy, const PrivateFeed& feed,
                      const FeedLoginScope& scope, const ParsedFeed& parsed, Counters& n) {
  const AppState& state = pass.state;
  const bool first_poll = !state.spool.with([&](Spool& s) { return spool::private_feed_polled(s, feed.subscription_id); });
  const std::string_view tier = first_poll ? "backfill" : "newDownloads";
  const std::string_view why = first_poll ? "Private feed: newest episode" : "Private feed: new episode";
  const std::optional<std::string> show_title = parsed.title ? parsed.title : feed.title;
  const auto items = newest_items(parsed.items, policy.private_feeds.max_per_show);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (pass.stopped()) return;
    const FeedItem& item = items[i];
    spool::PrivateEpisode row;
    row.episode_id = private_episode_id(feed.feed_url, item.enclosure_url);
    row.subscription_id = feed.subscription_id;
    row.feed_host = scope.host;
    row.feed_https = scope.https;
    row.title = item.title.empty() ? std::string(spool::kPrivateEpisodePlaceholderTitle) : item.title;
    row.show_title = show_title;
    row.enclosure_url = item.enclosure_url;
    const std::optional<std::string>& language_text = item.language ? item.language : parsed.language;
    if (language_text) row.language = language_tag_or_none(*language_text);
    row.duration = item.duration;
    row.guid = item.guid;
    row.feed_port = scope.port;
    state.spool.with([&](Spool& s) { spool::upsert_private_episode(s, row); });
    if (n.remaining == 0) continue;
    if (state.spool.with([&](Spool& s) { return spool::job_by_episode(s, row.episode_id).has_value(); })) continue;
    try {
      if (pass.client.processed(row.episode_id)) continue;
    } catch (const std::exception&) {
      // The account could not say: better processed twice than never.
    }
    const std::int64_t priority = priority::source_priority(policy, tier, i);
    if (!watch::queue_candidate(state, row.episode_id, row.title, row.language, priority, why)) continue;
    main::record_activity(state, ActivityKind::Queued, row.episode_id, row.title, std::string("Private feed"));
    log::info(kTarget, "queued a private feed episode",
              {{"episode", row.episode_id}, {"subscription", feed.subscription_id}});
    --n.remaining;
    ++n.queued;
  }
  state.spool.with([&](Spool& s) { spool::mark_private_feed_polled(s, feed.subscription_id); });
}

}  // namespace

namespace {

// FNV-1a, for the second half of an enclosure URL's fingerprint: unrelated
// to the library's string hash that gives the first.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 14695981039346656037ull;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

// Newest first; undated after every dated item; ties in the order offered.
bool ranks_before(const FeedItem& a, std::uint64_t a_index, const FeedItem& b, std::uint64_t b_index) {
  if (a.published.has_value() != b.published.has_value()) return a.published.has_value();
  if (a.published && *a.published != *b.published) return *a.published > *b.published;
  return a_index < b_index;
}

}  // namespace

bool NewestItems::first_sighting(Key key) {
  if (key == Key{0, 0}) key.second = 1;  // {0, 0} marks an empty slot
  if ((seen_count_ + 1) * 2 > seen_.size()) {
    std::vector<Key> old(std::max<std::size_t>(64, seen_.size() * 2));
    old.swap(seen_);
    seen_count_ = 0;
    for (const Key& k : old) {
      if (k != Key{0, 0}) first_sighting(k);
    }
  }
  const std::size_t mask = seen_.size() - 1;
  for (std::size_t at = key.first & mask;; at = (at + 1) & mask) {
    if (seen_[at] == key) return false;
    if (seen_[at] == Key{0, 0}) {
      seen_[at] = key;
      ++seen_count_;
      return true;
    }
  }
}

void NewestItems::offer(FeedItem item) {
  const std::uint64_t index = offered_++;
  if (limit_ == 0 || item.enclosure_url.empty()) return;
  if (!first_sighting({std::hash<std::string_view>{}(item.enclosure_url), fnv1a(item.enclosure_url)})) return;
  if (ranked_.size() == limit_ && !ranks_before(item, index, ranked_.back().item, ranked_.back().index)) return;
  const auto at = std::upper_bound(ranked_.begin(), ranked_.end(), item, [&](const FeedItem& a, const Ranked& b) {
    return ranks_before(a, index, b.item, b.index);
  });
  ranked_.insert(at, Ranked{std::move(item), index});
  if (ranked_.size() > limit_) ranked_.pop_back();
}

std::vector<FeedItem> NewestItems::take() {
  std::vector<FeedItem> out;
  out.reserve(ranked_.size());
  for (Ranked& r : ranked_) out.push_back(std::move(r.item));
  ranked_.clear();
  return out;
}

std::vector<FeedItem> newest_items(const std::vector<FeedItem>& items, std::size_t limit) {
  NewestItems newest(limit);
  for (const FeedItem& item : items) newest.offer(item);
  return newest.take();
}

namespace {

// What fetching one feed gave: its scope (none: the URL has no host to ask),
// then its items, or the failure of the fetch or of the reading.
struct FeedFetch {
  std::optional<FeedLoginScope> scope;
  std::optional<ParsedFeed> parsed;
  bool fetched = false;        // the text arrived (its reading may have failed)
  bool left = false;           // not started (again): too little of the pass was left
  std::exception_ptr failure;  // of the fetch or of the reading
};

// Bodies above this are worth handing back once they are read.
constexpr std::uint64_t kLargeBody = 4 * kFeedOpeningShare;

// How often the pass looks at the fetches in flight.
constexpr std::chrono::milliseconds kTick(100);

// The text of a failure that a fetcher caught.
std::string describe(const std::exception_ptr& failure) {
  if (!failure) return "an unexpected error";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unexpected error";
  }
}

// Steps 4.1 to 4.3 for every feed, `limits.concurrency` at a time, their
// bodies within the byte budget; each text is read as soon as it arrives.
//
// Fetchers take the feeds in list order. A fetch still running
// `prompt_within` after it started, while feeds that have had no turn yet
// wait for a fetcher, gives its fetcher up to them and is asked again after
// them (from the start: a feed that trickles has nothing worth keeping), so
// that however many feeds trickle, stall or never answer, every feed is
// asked within a few turns of the pass's start. The pass takes each feed's
// items as its fetch ends: those that answered promptly in list order, each
// slow one once it is over, after them.
class FeedFetches {
 public:
  FeedFetches(const std::vector<PrivateFeed>& feeds, std::size_t max_per_show, const FeedPassLimits& limits)
      : feeds_(feeds),
        max_per_show_(max_per_show),
        limits_(limits),
        memory_(limits.memory ? *limits.memory : FeedBudget::shared()),
        end_(std::chrono::steady_clock::now() + limits.budget),
        slots_(feeds.size()) {
    for (std::size_t i = 0; i < feeds.size(); ++i) queue_.push_back(i);
  }

  // A fetcher's thread. It catches everything: a fault of one feed is that
  // feed's failure, and a fault of the fetcher itself ends the step.
  void run_fetcher(const std::stop_token& token) noexcept {
    try {
      const std::stop_callback on_stop(token, [this]() noexcept { end(); });
      for (std::size_t i; take_turn(i);) {
        turn(i);
        end_turn(i);
      }
    } catch (...) {
      broken_ = true;
      changed_.notify_all();
    }
  }

  // Ends every turn in flight, and no other starts.
  void end() noexcept {
    try {
      std::lock_guard lock(mutex_);
      ending_ = true;
      for (Slot& s : slots_) s.stop->store(true);
    } catch (...) {
      // The mutex could not be taken: the flags are raised without it.
      ending_ = true;
      for (Slot& s : slots_) s.stop->store(true);
    }
    changed_.notify_all();
  }

  // The next feed whose items the pass may take; none once every feed has
  // been taken, or when the pass is stopped. Throws when a fetcher failed.
  std::optional<std::size_t> next(const watch::PassState& pass) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (broken_) throw Error("a private feed fetcher stopped on an unexpected error");
      if (pass.stopped() || ending_) return std::nullopt;
      const auto now = std::chrono::steady_clock::now();
      ask_slow_to_give_up(now);
      if (auto i = ready(now)) return i;
      if (cursor_ == slots_.size() && passed_over_.empty()) return std::nullopt;
      changed_.wait_for(lock, kTick);
    }
  }

  FeedFetch take(std::size_t i) {
    std::lock_guard lock(mutex_);
    return std::move(slots_[i].got);
  }

  bool read_large() const { return large_; }

 private:
  // A feed's place in the pass, guarded by mutex_; `got` belongs to the
  // fetcher whose turn it is while the feed runs.
  struct Slot {
    enum class State { Queued, Running, Done };
    State state = State::Queued;
    unsigned turns = 0;
    std::chrono::steady_clock::time_point started;  // of the last turn
    bool giving_up = false;                          // asked to end its turn
    process::StopFlag stop = process::make_stop_flag();
    FeedFetch got;
  };

  // The next feed to run, or false when no turn is left to run.
  bool take_turn(std::size_t& i) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (ending_) return false;
      if (queue_.empty()) {
        // A turn that gives its fetcher up comes back to the queue.
        if (std::none_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.giving_up; })) return false;
        changed_.wait(lock);
        continue;
      }
      i = queue_.front();
      queue_.pop_front();
      Slot& s = slots_[i];
      const auto now = std::chrono::steady_clock::now();
      if (end_ - now < limits_.prompt_within) {
        // Too little of the pass is left to fetch even a prompt feed.
        s.got.left = true;
        s.state = Slot::State::Done;
        changed_.notify_all();
        continue;
      }
      s.state = Slot::State::Running;
      ++s.turns;
      s.started = now;
      s.giving_up = false;
      s.stop->store(false);
      return true;
    }
  }

  void end_turn(std::size_t i) {
    {
      std::lock_guard lock(mutex_);
      Slot& s = slots_[i];
      if (s.giving_up && s.got.failure && !ending_) {
        // Ended for others: what it failed with is not the feed's doing.
        s.got.failure = nullptr;
        s.got.fetched = false;
        s.state = Slot::State::Queued;
        queue_.push_back(i);
      } else {
        s.state = Slot::State::Done;
      }
      s.giving_up = false;
      ask_slow_to_give_up(std::chrono::steady_clock::now());
    }
    changed_.notify_all();
  }

  // Steps 4.1-4.3 of one feed; whatever fails is the feed's failure.
  void turn(std::size_t i) noexcept {
    Slot& slot = slots_[i];
    FeedFetch& got = slot.got;
    try {
      const PrivateFeed& feed = feeds_[i];
      if (!got.scope) {
        got.scope = feed_url_parts(feed);
        if (!got.scope) return;
        try {
          warn_plain_http_login(feed, *got.scope);
        } catch (...) {
          // A warning that cannot be written does not fail the feed.
        }
      }
      FetchLimits fetch;
      fetch.total_timeout = limits_.feed_deadline;
      fetch.stop = slot.stop;
      fetch.budget = &memory_;
      fetch.end_by = end_;
      fetch.min_rate = limits_.min_rate;
      fetch.rate_window = limits_.rate_window;
      bool was_large = false;
      {
        const FeedDocument doc = fetch_feed_document(feed.feed_url, kFeedDocumentLimit, *got.scope, fetch);
        got.fetched = true;
        was_large = doc.bytes.size() > kLargeBody;
        // Only the items the pass can use are kept, as they are read.
        NewestItems newest(max_per_show_);
        got.parsed = parse_feed_xml(doc.bytes, [&](FeedItem&& item) { newest.offer(std::move(item)); });
        got.parsed->items = newest.take();
      }
      if (was_large) {
        large_ = true;
        os::give_back_memory();
      }
    } catch (...) {
      got.parsed.reset();
      got.failure = std::current_exception();
    }
  }

  // Asks turns that have run past prompt_within to give their fetchers up,
  // as many as there are feeds waiting for their first turn.
  void ask_slow_to_give_up(std::chrono::steady_clock::time_point now) {
    std::size_t waiting = 0, asked = 0;
    for (const std::size_t i : queue_) waiting += slots_[i].turns == 0;
    for (const Slot& s : slots_) asked += s.giving_up;
    for (Slot& s : slots_) {
      if (asked >= waiting) return;
      if (s.state != Slot::State::Running || s.turns != 1 || s.giving_up || now - s.started < limits_.prompt_within) {
        continue;
      }
      s.giving_up = true;
      s.stop->store(true);
      ++asked;
    }
  }

  // The next feed to take: in list order while its fetch answers promptly;
  // one that is not over prompt_within after its first turn began is
  // passed over, and taken once it is over, after the others.
  std::optional<std::size_t> ready(std::chrono::steady_clock::time_point now) {
    for (; cursor_ < slots_.size(); ++cursor_) {
      const Slot& s = slots_[cursor_];
      if (s.state == Slot::State::Done) return cursor_++;
      const bool slow = s.turns > 1 || (s.turns == 1 && s.state == Slot::State::Queued) ||
                        (s.state == Slot::State::Running && now - s.started >= limits_.prompt_within);
      if (!slow) return std::nullopt;
      passed_over_.push_back(cursor_);
    }
    for (auto it = passed_over_.begin(); it != passed_over_.end(); ++it) {
      if (slots_[*it].state != Slot::State::Done) continue;
      const std::size_t i = *it;
      passed_over_.erase(it);
      return i;
    }
    return std::nullopt;
  }

  const std::vector<PrivateFeed>& feeds_;
  const std::size_t max_per_show_;
  const FeedPassLimits& limits_;
  FeedBudget& memory_;
  const std::chrono::steady_clock::time_point end_;  // of the pass's time for feeds
  std::atomic<bool> large_{false};
  std::atomic<bool> broken_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Slot> slots_;            // by list position; guarded by mutex_
  std::deque<std::size_t> queue_;      // feeds waiting for a turn; guarded by mutex_
  std::atomic<bool> ending_{false};    // written under mutex_ when it can be taken
  std::size_t cursor_ = 0;             // the next feed in list order to take; guarded by mutex_
  std::vector<std::size_t> passed_over_;  // slow feeds not yet taken; guarded by mutex_
};

}  // namespace

void poll_private_feeds(watch::PassState& pass, const FeedPassLimits& limits) {
  // 1.
  const priority::Policy policy = priority::load_policy(pass.state.config->data_dir);
  if (!policy.private_feeds.enabled) return;
  // 2-3.
  Counters n;
  n.remaining = policy.private_feeds.max_new_per_pass;
  const auto feeds = with_context("reading the account's private feeds",
                                  [&] { return list_private_feeds(pass.state, std::chrono::seconds(0)); });
  n.feeds = feeds.size();
  // 4.1-4.3 for all feeds at once. What the large bodies took goes back
  // once the fetches are over, whichever way the step ends.
  struct GiveBack {
    const FeedFetches& fetches;
    ~GiveBack() {
      if (fetches.read_large()) os::give_back_memory();
    }
  };
  FeedFetches fetches(feeds, policy.private_feeds.max_per_show, limits);
  const GiveBack give_back{fetches};
  const std::size_t count = std::min(std::max<std::size_t>(limits.concurrency, 1), feeds.size());
  std::vector<threads::SizedJThread> threads;
  threads.reserve(count);
  // Declared after the threads: every fetch is ended before they are
  // joined, also when the step ends with an error.
  struct EndFetches {
    FeedFetches& fetches;
    ~EndFetches() { fetches.end(); }
  } end_fetches{fetches};
  const std::stop_callback on_stop(pass.stop, [&fetches]() noexcept { fetches.end(); });
  const std::function<void(std::stop_token)> fetcher = [&fetches](const std::stop_token& token) {
    fetches.run_fetcher(token);
  };
  try {
    for (std::size_t t = 0; t < count; ++t) {
      threads.push_back(limits.start_thread ? limits.start_thread(fetcher)
                                            : threads::SizedJThread(threads::kWorkStack, fetcher));
    }
  } catch (...) {
    // The process is out of threads or memory: the step fails, the daemon
    // goes on, and the fetchers already running are ended and joined.
    fetches.end();
    threads.clear();
    throw Error(fmt::format("could not start a thread to fetch the private feeds: {}",
                            describe(std::current_exception())));
  }
  // 4.2-4.7, each feed as its fetch ends.
  while (const std::optional<std::size_t> i = fetches.next(pass)) {
    const PrivateFeed& feed = feeds[*i];
    FeedFetch got = fetches.take(*i);
    if (got.left) {
      if (feed_url_parts(feed)) {
        log::info(kTarget,
                  "a private feed was left for the next pass: too little of the pass's time for feeds was left",
                  {{"subscription", feed.subscription_id}});
      }
      ++n.failed;
      continue;
    }
    if (!got.scope) {
      ++n.failed;
      continue;
    }
    if (!got.parsed) {
      log::warn(kTarget, got.fetched ? "a private feed could not be read" : "a private feed could not be fetched",
                {{"subscription", feed.subscription_id}, {"error", describe(got.failure)}});
      ++n.failed;
      continue;
    }
    ++n.fetched;
    record_and_queue(pass, policy, feed, *got.scope, *got.parsed, n);
  }
  if (pass.stopped()) return;
  // 5.
  log::info(kTarget, "private feeds polled",
            {{"feeds", n.feeds}, {"fetched", n.fetched}, {"failed", n.failed}, {"queued", n.queued}});
}

}  // namespace quillfen::private_feeds
