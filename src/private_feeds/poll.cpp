// The watch pass's private-feed step: each feed of the account fetched with
// its login, its newest items recorded as private episodes and queued.
#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "activity.h"
#include "app_state.h"
#include "language.h"
#include "main_jobs.h"
#include "platform/log.h"
#include "platform/os.h"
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
  bool fetched = false;
  std::string error;
};

// Bodies above this are worth handing back once they are read.
constexpr std::uint64_t kLargeBody = 4 * kFeedOpeningShare;

// Steps 4.1 to 4.3 for every feed, `limits.concurrency` at a time, their
// bodies within the byte budget. Each text is read as soon as it arrives:
// only the items wait for their turn.
std::vector<FeedFetch> fetch_all(const std::vector<PrivateFeed>& feeds, std::size_t max_per_show,
                                 const FeedPassLimits& limits, const process::StopFlag& stop, bool& read_large) {
  std::vector<FeedFetch> out(feeds.size());
  const auto budget_end = std::chrono::steady_clock::now() + limits.budget;
  FeedBudget& memory = limits.memory ? *limits.memory : FeedBudget::shared();
  std::atomic<std::size_t> next{0};
  std::atomic<bool> large{false};
  auto fetcher = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < feeds.size();) {
      if (stop->load()) return;
      FeedFetch& got = out[i];
      got.scope = feed_url_parts(feeds[i]);
      if (!got.scope) continue;
      warn_plain_http_login(feeds[i], *got.scope);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(budget_end - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) {
        got.error = "the time for this pass's private feeds ran out first";
        continue;
      }
      FetchLimits fetch;
      fetch.total_timeout = std::min(limits.feed_deadline, left);
      fetch.connect_timeout = std::min(fetch.connect_timeout, fetch.total_timeout);
      fetch.idle_timeout = std::min(fetch.idle_timeout, fetch.total_timeout);
      fetch.stop = stop;
      fetch.budget = &memory;
      fetch.end_by = budget_end;
      fetch.min_rate = limits.min_rate;
      fetch.rate_window = limits.rate_window;
      bool was_large = false;
      try {
        const FeedDocument doc = fetch_feed_document(feeds[i].feed_url, kFeedDocumentLimit, *got.scope, fetch);
        got.fetched = true;
        was_large = doc.bytes.size() > kLargeBody;
        // Only the items the pass can use are kept, as they are read.
        NewestItems newest(max_per_show);
        got.parsed = parse_feed_xml(doc.bytes, [&](FeedItem&& item) { newest.offer(std::move(item)); });
        got.parsed->items = newest.take();
      } catch (const std::exception& e) {
        got.error = e.what();
      }
      if (was_large) {
        large = true;
        os::give_back_memory();
      }
    }
  };
  const std::size_t n = std::min(std::max<std::size_t>(limits.concurrency, 1), feeds.size());
  {
    std::vector<std::jthread> threads;
    try {
      for (std::size_t t = 1; t < n; ++t) {
        threads.push_back(limits.start_thread ? limits.start_thread(fetcher) : std::jthread(fetcher));
      }
    } catch (const std::system_error& e) {
      // The process is out of threads: the step fails, the daemon goes on.
      stop->store(true);
      threads.clear();
      throw Error(fmt::format("could not start a thread to fetch the private feeds: {}", e.what()));
    }
    if (n > 0) fetcher();
  }
  read_large = large;
  return out;
}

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
  // 4.1-4.3, for all feeds at once; the pass's stop ends the fetches.
  const auto stop = process::make_stop_flag();
  std::vector<FeedFetch> fetched;
  bool read_large = false;
  {
    const std::stop_callback end_fetches(pass.stop, [stop] { stop->store(true); });
    fetched = fetch_all(feeds, policy.private_feeds.max_per_show, limits, stop, read_large);
  }
  // What the items took goes back with the rest, whichever way the step ends.
  struct GiveBack {
    std::vector<FeedFetch>& fetched;
    bool large;
    ~GiveBack() {
      if (!large) return;
      fetched = {};
      os::give_back_memory();
    }
  } give_back{fetched, read_large};
  // 4.2-4.7, in list order.
  for (std::size_t i = 0; i < feeds.size(); ++i) {
    if (pass.stopped()) return;
    const PrivateFeed& feed = feeds[i];
    FeedFetch& got = fetched[i];
    if (!got.scope) {
      ++n.failed;
      continue;
    }
    if (!got.parsed) {
      log::warn(kTarget, got.fetched ? "a private feed could not be read" : "a private feed could not be fetched",
                {{"subscription", feed.subscription_id}, {"error", got.error}});
      ++n.failed;
      continue;
    }
    ++n.fetched;
    record_and_queue(pass, policy, feed, *got.scope, *got.parsed, n);
    got.parsed.reset();
  }
  if (pass.stopped()) return;
  // 5.
  log::info(kTarget, "private feeds polled",
            {{"feeds", n.feeds}, {"fetched", n.fetched}, {"failed", n.failed}, {"queued", n.queued}});
}

}  // namespace quillfen::private_feeds
