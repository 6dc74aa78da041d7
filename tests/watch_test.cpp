// The feed watcher: its switch and interval, the rules its sources share,
// the spool statements it runs, and whole passes against recording
// stand-ins of the account service and a publisher, on a real spool.
#include "watch.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <thread>

#include "audio.h"
#include "companion_commands.h"
#include "errors.h"
#include "priority_policy.h"
#include "private_feeds.h"
#include "remote_config_store.h"
#include "spool.h"
#include "support/daemon.h"
#include "support/log_capture.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"
#include "support/temp_spool.h"
#include "support/test_state.h"

using namespace quillfen;

// Each setting is looked up in the environment first, then in the stored account override, then in
// the built-in default. The rows fix that order as well as how unusable texts are treated, so a
// change to either parser shows up here under its row's name.
TEST(WatchSettings, EnvironmentThenAccountThenDefault) {
  struct Case {
    std::string name;
    // nullopt stands for a variable that is not set at all, which differs from an empty text: both
    // end at the default here, but they are separate rows because the code has to tell "absent"
    // from "present and unusable".
    std::optional<std::string> watch_env, interval_env;
    std::optional<remote_config::WatchOverride> remote;
    bool enabled;
    // The account's interval has a floor and the variable's has none. An override of 10 seconds
    // comes out as 30 and one of 600 stays 600, while the variable's "5" is taken as 5.
    std::uint64_t interval;
  };
  // For the switch, the text "0" alone turns the watcher off; "false", "00" and the empty text
  // leave it on, and "false" even beats an account that says off. For the interval, a leading plus
  // is accepted, while zero, a sign without digits, a negative number, letters and a number beyond
  // 64 bits fall back to 120.
  const std::vector<Case> cases = {
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, true, 120},
      {"0 switches off", "0", std::nullopt, std::nullopt, false, 120},
      {"other texts leave it on over the account", "false", std::nullopt, remote_config::WatchOverride{false, 10},
       true, 30},
      {"empty leaves it on", "", std::nullopt, std::nullopt, true, 120},
      {"00 leaves it on", "00", std::nullopt, std::nullopt, true, 120},
      {"the account switches off", std::nullopt, std::nullopt, remote_config::WatchOverride{false, 600}, false, 600},
      {"an account section without values", std::nullopt, std::nullopt, remote_config::WatchOverride{}, true, 120},
      {"the variable wins, no floor", std::nullopt, "5", remote_config::WatchOverride{std::nullopt, 600}, true, 5},
      {"plus sign", std::nullopt, "+60", std::nullopt, true, 60},
      {"zero", std::nullopt, "0", std::nullopt, true, 120},
      {"not a number", std::nullopt, "abc", std::nullopt, true, 120},
      {"lone plus", std::nullopt, "+", std::nullopt, true, 120},
      {"negative", std::nullopt, "-60", std::nullopt, true, 120},
      {"empty", std::nullopt, "", std::nullopt, true, 120},
      {"too large", std::nullopt, "99999999999999999999", std::nullopt, true, 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::ScopedEnv env({{"ZADODIZEV_WATCH", c.watch_env}, {"ZADODIZEV_WATCH_INTERVAL", c.interval_env}});
    // The override is stored only for rows that have one, so the other rows run against an empty
    // directory. The row with an empty WatchOverride stores a section with neither value, and each
    // setting must then fall through to its own default.
    if (c.remote) {
      RemoteConfig config;
      config.watch = c.remote;
      remote_config::store(dir.path(), 1, config);
    }
    EXPECT_EQ(watch::watch_enabled(dir.path()), c.enabled);
    EXPECT_EQ(watch::watch_interval_secs(dir.path()), c.interval);
  }
}

// ---------------------------------------------------------------------------
// The rules every source shares

TEST(WatchCandidates, EnclosureAndEligibility) {
  using R = watch::IneligibleReason;
  // A code of nullopt means the URL is accepted.
  struct Case {
    std::optional<std::string> url;
    std::optional<R> code;
  };
  // A missing URL and a blank one count as no enclosure. Other texts that are not absolute http or
  // https are called relative, including ftp, file and data URLs that do have a scheme. The scheme
  // is compared without regard to case, and white space around the URL does not spoil it.
  const std::vector<Case> cases = {
      {std::nullopt, R::NoEnclosure},
      {"   ", R::NoEnclosure},
      {"episode.mp3", R::RelativeEnclosure},
      {"/media/episode.mp3", R::RelativeEnclosure},
      {"ftp://host/a.mp3", R::RelativeEnclosure},
      {"file:///tmp/a.mp3", R::RelativeEnclosure},
      {"data:audio/mpeg,xx", R::RelativeEnclosure},
      {"HTTPS://Cdn.Example/a.mp3", std::nullopt},
      {"  http://cdn.example/a.mp3 \n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(watch::check_enclosure_url(c.url), c.code) << c.url.value_or("(none)");
  }

  // One episode is changed step by step to show the order of the checks. It starts with both a
  // cached transcript and no audio URL, and the transcript is the reason given, so that check
  // comes first. The URL checks show only once the transcript source is cleared.
  Episode e;
  e.transcript_source = "phone";
  auto why = watch::ineligibility_reason(e);
  ASSERT_TRUE(why);
  EXPECT_EQ(watch::reason_code(why->reason), "not_eligible");
  EXPECT_EQ(why->text, "the device already has a cached transcript");
  e.transcript_source.reset();
  why = watch::ineligibility_reason(e);
  ASSERT_TRUE(why);
  EXPECT_EQ(why->text, "it has no audio URL yet");
  // A blank URL is reported differently from an absent one: absent reads as "no audio URL yet",
  // which may still change, while a blank one gets the code no_enclosure.
  e.audio_url = " ";
  why = watch::ineligibility_reason(e);
  ASSERT_TRUE(why);
  EXPECT_EQ(watch::reason_code(why->reason), "no_enclosure");
  EXPECT_EQ(why->text, "it has no enclosure URL (a live item?)");
  e.audio_url = "a.mp3";
  why = watch::ineligibility_reason(e);
  ASSERT_TRUE(why);
  EXPECT_EQ(watch::reason_code(why->reason), "relative_enclosure");
  EXPECT_EQ(why->text, "its enclosure is not an absolute http(s) URL");
  e.audio_url = "https://cdn.example/a.mp3";
  EXPECT_FALSE(watch::ineligibility_reason(e));

  // The worker's download refuses by the same rule.
  try {
    audio::check_enclosure(std::string("ftp://host/a.mp3"));
    // Reached only when the call above returns without throwing, which would mean that the
    // download accepts a URL the watcher turns away.
    ADD_FAILURE() << "no failure";
  } catch (const PermanentFailure& f) {
    EXPECT_EQ(f.code(), "relative_enclosure");
  }
}

// The first number is the per-pass limit with a floor of one; the second is the smaller of that
// limit and the room left in the queue. With 20 queued, 25 - 20 leaves 5, so the pair is 10 and 5.
// With 40 queued the room is zero: the subtraction must not wrap around, since the counts are
// unsigned.
TEST(WatchCandidates, Allowances) {
  priority::Policy p = priority::default_policy();  // 10 per pass, 25 queued
  EXPECT_EQ(watch::allowances(p, 0), std::make_pair(std::uint64_t{10}, std::uint64_t{10}));
  EXPECT_EQ(watch::allowances(p, 20), std::make_pair(std::uint64_t{10}, std::uint64_t{5}));
  EXPECT_EQ(watch::allowances(p, 25), std::make_pair(std::uint64_t{10}, std::uint64_t{0}));
  EXPECT_EQ(watch::allowances(p, 40), std::make_pair(std::uint64_t{10}, std::uint64_t{0}));
  // A limit of zero still gives 1 as the first number, but 0 as the second, so nothing new may be
  // queued even with an empty queue.
  p.max_new_jobs_per_pass = 0;
  EXPECT_EQ(watch::allowances(p, 0), std::make_pair(std::uint64_t{1}, std::uint64_t{0}));
}

// ---------------------------------------------------------------------------
// Phone downloads: the pure parts

namespace {

Outcome outcome_from(const std::string& text) { return json::read<Outcome>(text); }

}  // namespace

TEST(WatchDownloads, ListDownloadsAnswers) {
  // Both successes and failures are flattened into one text, so that a single table can hold the
  // two kinds of answer.
  struct Case {
    std::string outcome;
    std::string expected;  // ids joined by ",", or the error text
  };
  // An applied answer whose result is missing, is not an object or lacks onDisk counts as an empty
  // list. An onDisk of the wrong type, or with one wrong element, is an error rather than a
  // shorter list. Every status other than applied is an error too. Message, code and detail are
  // added for "failed" alone, and a detail that is not a string is left out.
  const std::vector<Case> cases = {
      {R"({"status":"applied","devices":[{"deviceId":"d"}],"result":{"onDisk":["a","b","a"]}})", "a,b,a"},
      {R"({"status":"applied"})", ""},
      {R"({"status":"applied","result":[1]})", ""},
      {R"({"status":"applied","result":{"other":1}})", ""},
      {R"({"status":"applied","result":{"onDisk":3}})", "error: decoding onDisk from listDownloads: "},
      {R"({"status":"applied","result":{"onDisk":["a",3]}})", "error: decoding onDisk from listDownloads: "},
      {R"({"status":"device_offline","devices":[{"deviceId":"d"}],"error":{"code":"c","message":"m"}})",
       "error: listDownloads → device_offline"},
      {R"({"status":"partial","devices":[],"error":{"code":"c","message":"m"}})", "error: listDownloads → partial"},
      {R"({"status":"dry_run","devices":[{"deviceId":"d"}]})", "error: listDownloads → dry_run"},
      {R"({"status":"failed","devices":[{"deviceId":"d"}],"error":{"code":"c","message":"m","detail":{"error":"x"}}})",
       "error: listDownloads → failed: m (c) — x"},
      {R"({"status":"failed","devices":[{"deviceId":"d"}],"error":{"code":"c","message":"m","detail":{"error":1}}})",
       "error: listDownloads → failed: m (c)"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      const auto ids = watch::parse_list_downloads(outcome_from(c.outcome));
      // Ids are joined in the order given and repeats are kept, so "a,b,a" proves that the parser
      // does not remove duplicates.
      for (const auto& id : ids) got += (got.empty() ? "" : ",") + id;
    } catch (const std::exception& e) {
      got = std::string("error: ") + e.what();
    }
    // An expected text ending in a colon and a space is compared as a prefix, because what follows
    // is the decoder's own wording. The other rows must match in full.
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.expected)) << c.outcome << "\n" << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.outcome;
    }
  }
}

TEST(WatchDownloads, DevicesAndSplits) {
  // The id doubles as the device's name here; the two nullopt fields play no part in the
  // selection.
  auto device = [](std::string id, std::string connection, std::vector<std::string> caps) {
    return AccountDevice{id, id, std::nullopt, std::nullopt, std::move(connection), std::move(caps)};
  };
  // A device must be connected and offer both downloads and transcripts. The connection is
  // compared exactly, so "Live" does not pass, while the order of the capabilities and extra ones
  // such as "x" do not matter. That leaves a and e, in the order listed.
  const auto live = watch::live_download_devices({device("a", "live", {"downloads", "transcripts"}),
                                                  device("b", "live", {"downloads"}),
                                                  device("c", "offline", {"downloads", "transcripts"}),
                                                  device("d", "Live", {"downloads", "transcripts"}),
                                                  device("e", "live", {"transcripts", "x", "downloads"})});
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].device_id, "a");
  EXPECT_EQ(live[1].device_id, "e");

  // s1 has been seen before, "done" is settled, and n1 is listed twice to show that order and
  // repeats survive the filters.
  const std::vector<std::string> listed = {"s1", "n1", "done", "n2", "n1"};
  const std::unordered_set<std::string> seen = {"s1"}, settled = {"done"};
  EXPECT_EQ(watch::unseen_downloads(listed, seen), (std::vector<std::string>{"n1", "done", "n2", "n1"}));
  // With the flag off, the settled set has no effect: all unseen ids land in the first list and
  // the second stays empty.
  EXPECT_EQ(watch::split_listed_downloads(listed, seen, false, settled),
            (watch::ListedSplit{{"n1", "done", "n2", "n1"}, {}}));
  // With the flag on, the same unseen ids are divided: the settled "done" goes to the first list
  // and n1, n2, n1 go to the second. The seen s1 appears in neither.
  EXPECT_EQ(watch::split_listed_downloads(listed, seen, true, settled),
            (watch::ListedSplit{{"done"}, {"n1", "n2", "n1"}}));
}

// ---------------------------------------------------------------------------
// Backfill: the pure parts

TEST(WatchBackfill, PublicationDates) {
  // An expected value of nullopt means the text is not a usable date; otherwise it is seconds
  // since 1970 in UTC.
  struct Case {
    std::string text;
    std::optional<std::int64_t> expected;
  };
  // Fields past their range roll over instead of failing: 30 February 2024 becomes 1 March, month
  // 13 becomes January of the next year, and hour 25 becomes one o'clock the next day. Fractions
  // of a second are dropped. A numeric offset, a missing part or a space inside a number makes the
  // date unusable, and so does a value that would overflow 64 bits, which must not wrap into a
  // plausible date.
  const std::vector<Case> cases = {
      {"1970-01-02T00:00:00Z", 86400},
      {"1970-01-02T00:00:00.250Z", 86400},
      {"1970-01-01T00:00:00ZZZ", 0},
      {"2024-02-30T00:00:00Z", 1709251200},  // 2024-03-01
      {"2024-03-01T00:00:00Z", 1709251200},
      {"2023-13-01T00:00:00Z", 1704067200},  // 2024-01-01
      {"2024-01-01T25:00:00Z", 1704157200},  // 2024-01-02T01:00
      {"1969-12-31T23:59:59Z", -1},
      {"2024-01-02T03:04:05-extra:06", std::nullopt},
      {"2024-01-02-07T03:04:05:09Z", 1704164645},  // later pieces ignored
      {"2024-01-02T03:04:05+02:00", std::nullopt},
      {"2024-01-02", std::nullopt},
      {"Tue, 02 Jan 2024 03:04:05 GMT", std::nullopt},
      {"", std::nullopt},
      {"2024-01T03:04:05Z", std::nullopt},
      {"2024-01-02T03:04Z", std::nullopt},
      {"2024-01-02T03: 04:05Z", std::nullopt},
      {"9999999999999-01-01T00:00:00Z", std::nullopt},  // beyond 64 bits of seconds
      {"99999999999999999999-01-01T00:00:00Z", std::nullopt},
      {"2024-01-01T9223372036854775807:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(watch::parse_pub_date(c.text), c.expected) << c.text;
}

TEST(WatchBackfill, SuggestionsAndWindow) {
  // Well-formed and malformed entries are mixed in one answer, so that a bad one is shown not to
  // take its neighbours with it. Episodes f (no title), 7 (an id that is not text) and the bare
  // string vanish without being reported as rejected, as do the shows that are not objects or
  // whose episodes are not a list.
  const auto doc = nlohmann::json::parse(R"({"shows":[
    {"podcastId":"pod1","episodes":[
      {"id":"a","title":"A","pubDate":"2024-01-01T00:00:00Z"},
      {"id":"b","title":"B","enclosureUrl":"https://cdn/b.mp3"},
      {"id":"c","title":"C","enclosureUrl":"episode.mp3"},
      {"id":"d","title":"D","enclosureUrl":null},
      {"id":"e","title":"E","enclosureUrl":""},
      {"id":"f","enclosureUrl":"https://cdn/f.mp3"},
      {"id":7,"title":"G"},
      "text",
      {"id":"h","title":"H","pubDate":5}]},
    {"episodes":[{"id":"i","title":"I","pubDate":"2024-01-03T00:00:00Z"}]},
    {"podcastId":3,"episodes":{}},
    7]})");
  const auto parsed = watch::parse_backfill_response(doc);
  using C = watch::BackfillCandidate;
  // An absent enclosureUrl does not count against an episode, so a, h and i are kept. A pubDate of
  // the wrong type leaves h undated instead of dropping it, and a show without a podcastId gives
  // its episodes an empty show id.
  EXPECT_EQ(parsed.candidates, (std::vector<C>{{"a", "A", "pod1", 1704067200},
                                                {"b", "B", "pod1", std::nullopt},
                                                {"h", "H", "pod1", std::nullopt},
                                                {"i", "I", "", 1704240000}}));
  using R = watch::RejectedEpisode;
  // Once the enclosureUrl key is present it is judged by the shared rule: null and the empty text
  // are no enclosure, "episode.mp3" is relative. These are returned with their titles so that the
  // pass can log them.
  EXPECT_EQ(parsed.rejected, (std::vector<R>{{"c", "C", watch::IneligibleReason::RelativeEnclosure},
                                              {"d", "D", watch::IneligibleReason::NoEnclosure},
                                              {"e", "E", watch::IneligibleReason::NoEnclosure}}));
  // When "shows" is not a list, or the document is not an object, the result is empty and no
  // exception is thrown.
  for (const char* other : {R"({"shows":{}})", "[]", R"({"shows":null})", "3"}) {
    const auto none = watch::parse_backfill_response(nlohmann::json::parse(other));
    EXPECT_TRUE(none.candidates.empty() && none.rejected.empty()) << other;
  }

  const std::int64_t now = 1'800'000'000;
  // "edge" lies exactly on the 30-day limit and "old" one day beyond it. d1 and d2 share a date,
  // and u1 and u2 have none, to show how ties are ordered.
  const std::vector<C> candidates = {{"old", "", "", now - 31 * 86400}, {"u1", "", "", std::nullopt},
                                     {"d1", "", "", now - 86400},       {"edge", "", "", now - 30 * 86400},
                                     {"u2", "", "", std::nullopt},      {"d2", "", "", now - 86400},
                                     {"future", "", "", now + 50}};
  auto ids = [](const std::vector<C>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) out.push_back(c.id);
    return out;
  };
  priority::Policy p = priority::default_policy();  // 30 days
  // The window includes its limit: "edge" stays and "old" goes. The rest come newest first, equal
  // dates keep their given order, and undated candidates are never dropped but go last. A date in
  // the future counts as the newest.
  EXPECT_EQ(ids(watch::drop_outside_window(candidates, now, p)),
            (std::vector<std::string>{"future", "d1", "d2", "edge", "u1", "u2"}));
  // A window of zero days means no limit rather than an empty window: "old" comes back, still
  // ahead of the undated ones.
  p.backfill.window_days = 0;
  EXPECT_EQ(ids(watch::drop_outside_window(candidates, now, p)),
            (std::vector<std::string>{"future", "d1", "d2", "edge", "old", "u1", "u2"}));
}

TEST(WatchPrivateFeeds, NewestItems) {
  using private_feeds::FeedItem;
  auto item = [](std::string url, std::optional<std::int64_t> at, std::string title = "") {
    FeedItem i;
    i.enclosure_url = std::move(url);
    i.published = at;
    i.title = std::move(title);
    return i;
  };
  // The URL "a" appears twice, the second time with a later date, and one item has no URL.
  const std::vector<FeedItem> items = {item("u1", std::nullopt), item("a", 10, "first"), item("b", 30),
                                       item("a", 99, "second"), item("", 50), item("c", 10),
                                       item("u2", std::nullopt)};
  auto urls = [](const std::vector<FeedItem>& got) {
    std::vector<std::string> out;
    // The title is added to the URL so that the result shows which of two items with the same URL
    // survived.
    for (const auto& i : got) out.push_back(i.enclosure_url + (i.title.empty() ? "" : "/" + i.title));
    return out;
  };
  // Of items that share a URL the first in the feed wins, even though the second is dated 99
  // against 10. Items without a URL are dropped. The rest are sorted newest first, with feed order
  // kept among equals (a before c) and undated items last.
  EXPECT_EQ(urls(private_feeds::newest_items(items, 10)),
            (std::vector<std::string>{"b", "a/first", "c", "u1", "u2"}));
  // The limit is applied after sorting, so two items means the two newest and not the first two in
  // the feed.
  EXPECT_EQ(urls(private_feeds::newest_items(items, 2)), (std::vector<std::string>{"b", "a/first"}));
  EXPECT_TRUE(private_feeds::newest_items(items, 0).empty());
}

// ---------------------------------------------------------------------------
// The spool's watch statements

namespace {

void add_job(test::TempSpool& s, const std::string& episode, const std::string& title, std::int64_t age,
             std::int64_t priority, const std::string& state = "queued") {
  // The job is made by the normal call and then rewritten, because its age, priority and state
  // have to be forced. The age is taken off the database's own clock, the one the backdated
  // created_at has to agree with.
  spool::enqueue(*s, episode, title);
  s.db()
      .prepare(
          "UPDATE jobs SET created_at = CAST(strftime('%s','now') AS INTEGER) - ?2, priority = ?3, state = ?4 "
          "WHERE episode_id = ?1")
      .bind_all(episode, age, priority, state)
      .run();
}

}  // namespace

TEST(WatchSpool, ProxyFetchJobsExpireAfterADay) {
  test::TempSpool s;
  // One second past the limit of 86400, so it must go.
  add_job(s, "old", "proxy fetch", 86401, 0);
  // One second short of the limits: the clock may tick between the set-up and
  // the statement, never backwards.
  add_job(s, "day", "proxy fetch", 86399, 0);
  // This job is past the limit but already being worked on, and the next has another title. Both
  // have to stay, since the statement must touch only queued jobs titled "proxy fetch".
  add_job(s, "working-old", "proxy fetch", 90000, 0, "working");
  add_job(s, "show-old", "Some show", 200000, 0);
  const auto expired = spool::expire_stale_proxy_fetches(*s, 86400);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].second, "old");
  // The expired job's row is gone from the table rather than marked with another state.
  EXPECT_EQ(test::query_rows(s.db(), "SELECT episode_id FROM jobs ORDER BY id"),
            (std::vector<std::string>{"day", "working-old", "show-old"}));
}

TEST(WatchSpool, RecentStreamsRiseToTheTier) {
  test::TempSpool s;
  // Each job tests one condition: still queued, titled "proxy fetch", younger than 172800 seconds
  // (two days) and below the tier. "two-days" at 172799 is inside the limit and "older" at 172801
  // is outside.
  add_job(s, "hour", "proxy fetch", 3600, 0);
  add_job(s, "high", "proxy fetch", 3600, 2500000);
  add_job(s, "same", "proxy fetch", 3600, 2000000);
  add_job(s, "two-days", "proxy fetch", 172799, 5);
  add_job(s, "older", "proxy fetch", 172801, 0);
  add_job(s, "working", "proxy fetch", 10, 0, "working");
  add_job(s, "show", "Some show", 10, 0);
  EXPECT_EQ(spool::raise_recent_proxy_fetches(*s, 2000000), 2);
  // Jobs at or above the tier keep their priority and also their empty reason, so a raise never
  // lowers a job or relabels one it did not move.
  EXPECT_EQ(test::query_rows(s.db(), "SELECT episode_id, priority, why_queued FROM jobs ORDER BY id"),
            (std::vector<std::string>{"hour|2000000|Streamed through Tavro", "high|2500000|NULL", "same|2000000|NULL",
                                      "two-days|2000000|Streamed through Tavro", "older|0|NULL",
                                      "working|0|NULL", "show|0|NULL"}));
  // Running it again changes nothing, because the raised jobs now sit exactly at the tier. The
  // watcher can repeat it at every pass without inflating the count it logs.
  EXPECT_EQ(spool::raise_recent_proxy_fetches(*s, 2000000), 0);
}

TEST(WatchSpool, SeenDownloadsKeepTheirFirstDevice) {
  test::TempSpool s;
  // The first device to report an episode keeps it: "b" stays with pixel although tablet lists it
  // later. A repeat within one list and an empty list are both harmless.
  spool::record_seen_downloads(*s, "pixel", {"a", "b", "a"});
  spool::record_seen_downloads(*s, "tablet", {"b", "c"});
  spool::record_seen_downloads(*s, "tablet", {});
  EXPECT_EQ(test::query_rows(s.db(), "SELECT episode_id, device_id FROM seen_downloads ORDER BY episode_id"),
            (std::vector<std::string>{"a|pixel", "b|pixel", "c|tablet"}));
}

// ---------------------------------------------------------------------------
// Passes against a recording stand-in of the account service

namespace {

using Json = nlohmann::json;

// The account service as the watch pass sees it. Each answer can be set
// before or between passes; every request is recorded.
class Account {
 public:
  // The handlers run on the server's threads, so those that read the settings below hold the lock
  // while they build their answer. Tests change the fields between passes to steer the next
  // answers.
  Account() {
    server.get("/v1/devices", [this](const httplib::Request&, httplib::Response& res) {
      answer(res, [this] { return std::pair{devices_status, devices.dump()}; });
    });
    server.get("/sync/upnext", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard l(m);
      // A raw body replaces the built document entirely, which lets a test send text that is not
      // JSON or has entries of the wrong type. The status applies in both cases.
      if (up_next_body) {
        res.status = up_next_status;
        res.set_content(*up_next_body, "application/json");
        return;
      }
      Json entries = Json::array();
      for (const auto& e : up_next) entries.push_back(e);
      Json doc = {{"queues", {{{"queueId", "up-next"}, {"deleted", false}, {"document", {{"entries", entries}}}}}}};
      res.status = up_next_status;
      res.set_content(doc.dump(), "application/json");
    });
    server.get("/sync/history", [this](const httplib::Request&, httplib::Response& res) {
      answer(res, [this] { return std::pair{200, history.dump()}; });
    });
    server.get("/v1/companions/backfill", [this](const httplib::Request&, httplib::Response& res) {
      answer(res, [this] { return std::pair{200, backfill}; });
    });
    server.get("/v1/tavro/private-feeds", [this](const httplib::Request&, httplib::Response& res) {
      answer(res, [this] { return std::pair{200, private_feeds.dump()}; });
    });
    server.get("/v1/companions/processed/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(m);
      // The status can be set apart from the body, so a test can make this lookup fail while the
      // body stays well formed.
      res.status = processed_status;
      res.set_content(Json{{"processed", processed.contains(req.matches[1].str())}}.dump(), "application/json");
    });
    server.get("/v1/companions/episodes/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(m);
      auto it = episodes.find(req.matches[1].str());
      // An id that was never added with episode() is answered with 404, as for an episode the
      // account does not know.
      if (it == episodes.end()) {
        res.status = 404;
        res.set_content(R"({"error":"not found"})", "application/json");
        return;
      }
      res.set_content(it->second.dump(), "application/json");
    });
    server.post("/v1/commands", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(m);
      const Json body = Json::parse(req.body);
      // Phone commands are told apart by name, and the listing is chosen by the first target
      // device. A device without a listing answers "applied" with no result, which the parser
      // reads as an empty list.
      if (body["command"] == "listDownloads") {
        const std::string device = body["target"]["devices"][0];
        res.set_content(listings.contains(device) ? listings[device].dump() : R"({"status":"applied"})",
                        "application/json");
      } else if (body["command"] == "getPlaylist") {
        Json episodes_json = Json::array();
        // Indexing the map creates an empty playlist for an unknown id, so such a playlist is
        // answered as applied with no episodes.
        for (const auto& id : playlists[body["params"]["playlistID"]]) episodes_json.push_back({{"id", id}});
        res.set_content(Json{{"status", "applied"}, {"result", {{"episodes", episodes_json}}}}.dump(),
                        "application/json");
      } else {
        res.status = 400;
      }
    });
    // Nothing is stored here: the request recorded by the server is what statuses() reads back.
    server.put("/v1/tavro/status/(.*)", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    // The server starts only after all the routes have been added.
    server.start();
  }

  // An episode the account can describe, with audio unless told otherwise.
  void episode(const std::string& id, std::optional<std::string> audio = "default") {
    std::lock_guard l(m);
    Json e = {{"id", id}, {"title", "Title " + id}};
    // The word "default" builds a URL from the id, and any other text is used as it stands.
    // nullopt leaves the key out altogether, which makes the episode one that has no audio URL
    // yet.
    if (audio) e["audioURL"] = *audio == "default" ? "https://cdn.example/" + id + ".mp3" : *audio;
    episodes[id] = e;
  }
  void listing(const std::string& device, const std::vector<std::string>& ids) {
    // This method and episode() take the lock themselves. The mutex is not recursive, so they must
    // not be called by a thread that already holds it.
    std::lock_guard l(m);
    listings[device] = {{"status", "applied"}, {"devices", {{{"deviceId", device}}}}, {"result", {{"onDisk", ids}}}};
  }

  std::vector<test::Recorded> requests(const std::string& method, const std::string& path_prefix) const {
    std::vector<test::Recorded> out;
    for (auto& r : server.requests()) {
      if (r.method == method && r.path.starts_with(path_prefix)) out.push_back(r);
    }
    return out;
  }
  // The status reports that reached the account, by episode; waits a while
  // for `at_least` of them, since they are sent in the background.
  std::map<std::string, Json> statuses(std::size_t at_least = 0) const {
    std::map<std::string, Json> out;
    // Polls for up to 500 times 10 ms, about five seconds, then returns whatever has arrived, so
    // the caller must check the count itself. With the default of zero it looks once and does not
    // wait. The map is keyed by episode, so a later report replaces an earlier one; 17 is the
    // length of the path prefix cut off.
    for (int i = 0; i < 500; ++i) {
      out.clear();
      for (auto& r : requests("PUT", "/v1/tavro/status/")) out[r.path.substr(17)] = Json::parse(r.body);
      if (out.size() >= at_least) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }

  std::string url() const { return server.url(); }

  std::mutex m;  // guards what follows while the server runs
  // The defaults describe an empty account: no devices, queue, history, backfill or feeds. A test
  // fills in only what it is about, and the other steps of a pass then find nothing to do.
  Json devices = {{"devices", Json::array()}};
  int devices_status = 200;
  std::vector<std::string> up_next;
  std::optional<std::string> up_next_body;
  int up_next_status = 200;
  Json history = {{"events", Json::array()}};
  std::map<std::string, std::vector<std::string>> playlists;
  std::map<std::string, Json> listings;
  // Kept as text and not as a JSON value, so that tests can serve any answer word for word.
  std::string backfill = R"({"shows":[]})";
  std::set<std::string> processed;
  int processed_status = 200;
  std::map<std::string, Json> episodes;
  Json private_feeds = {{"privateFeeds", Json::array()}};

 private:
  // The answer is made under the lock: a test may change what it is made
  // from while the server runs.
  template <class F>
  void answer(httplib::Response& res, F made) {
    std::lock_guard l(m);
    const auto [status, body] = made();
    res.status = status;
    res.set_content(body, "application/json");
  }
  // Declared last, so it is destroyed first: the lock and the answers that the handlers use still
  // exist while the server goes away.
  mutable test::StandIn server;
};

struct WatchFixture {
  Account account;
  test::TestState state{[this] {
    test::TestStateOptions o;
    o.account_api_base = account.url();
    return o;
  }()};

  void policy(const std::function<void(priority::Policy&)>& change) {
    // Starts from the defaults at each call, so a second call in the same test discards what the
    // first one changed. The policy is saved to the data directory, and the next pass runs under
    // it.
    priority::Policy p = priority::default_policy();
    change(p);
    priority::save_policy(state.data_dir(), p);
  }
  // Runs the pass on the test's own thread, so its jobs can be checked as soon as this returns.
  // Status reports are the exception: they arrive later.
  void pass() { watch::run_watch_pass(*state); }
  std::vector<std::string> jobs(const std::string& where = "1") {
    // The condition is pasted into the statement, and the default "1" matches all rows. Rows come
    // back in the order the jobs were made, not by priority, with columns joined by "|" and SQL
    // nulls spelled NULL.
    return test::rows(*state, "SELECT episode_id, priority, why_queued FROM jobs WHERE " + where + " ORDER BY id");
  }
  std::vector<std::string> activity() {
    return test::rows(*state, "SELECT kind, episode_id, detail FROM activity ORDER BY id");
  }
};

}  // namespace

TEST(WatchPass, TidiesTheProxysJobs) {
  WatchFixture f;
  auto add = [&](const std::string& episode, std::int64_t age, std::int64_t priority) {
    // The state's spool is reached through with(), which hands it to the function for the length
    // of the call.
    f.state->spool.with([&](Spool& s) {
      spool::enqueue(s, episode, "proxy fetch");
      s.db()
          .prepare(
              "UPDATE jobs SET created_at = CAST(strftime('%s','now') AS INTEGER) - ?2, priority = ?3 WHERE "
              "episode_id = ?1")
          .bind_all(episode, age, priority)
          .run();
    });
  };
  // This job is past the one-day limit yet still inside the two days within which streams are
  // raised. The raise counts two jobs and not three, so expiry has to run before it.
  add("stale", 86401, 0);
  add("fresh", 86399, 0);
  add("streamed", 3600, 0);
  add("above", 3600, 2500000);
  test::LogCapture logs("quillfen::watch=info");
  f.pass();
  EXPECT_NE(logs.text().find(" INFO quillfen::watch: expired unrun proxy-fetch jobs count=1 ids=[("), std::string::npos)
      << logs.text();
  EXPECT_NE(logs.text().find("raised recent streams to new-download priority count=2"), std::string::npos);
  // "above" already ranks higher than the new-download tier and keeps both its priority and its
  // empty reason.
  EXPECT_EQ(f.jobs(), (std::vector<std::string>{"fresh|2000000|Streamed through Tavro",
                                                "streamed|2000000|Streamed through Tavro", "above|2500000|NULL"}));
}

TEST(WatchPass, UpNextInQueueOrder) {
  WatchFixture f;
  f.account.up_next = {"e1", "e2", "e3", "e4"};
  f.account.episode("e1");
  // An episode without audio still takes up its place in the queue. Priorities are 4000000 minus
  // the position, so e3 at position 2 gets 3999998 although only one job was made before it.
  f.account.episode("e2", std::nullopt);
  f.account.episode("e3");
  f.account.episode("e4");
  f.account.processed = {"e4"};
  f.pass();
  EXPECT_EQ(f.jobs(), (std::vector<std::string>{"e1|4000000|Up Next", "e3|3999998|Up Next"}));
  EXPECT_EQ(f.activity(), (std::vector<std::string>{"queued|e1|Up Next priority", "queued|e3|Up Next priority"}));
  // Four reports are awaited: two for queued episodes and two for skipped ones. Up Next tells the
  // account about each of its entries, with a reason when it does not queue one.
  const auto reports = f.account.statuses(4);
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports.at("e1")["status"], "queued");
  EXPECT_EQ(reports.at("e2")["status"], "skipped");
  EXPECT_EQ(reports.at("e2")["reasonCode"], "not_eligible");
  EXPECT_EQ(reports.at("e2")["reasonDetail"], "it has no audio URL yet");
  EXPECT_EQ(reports.at("e4")["reasonCode"], "already_processed");
  EXPECT_TRUE(reports.at("e4")["reasonDetail"].is_null());

  // The queue moves: a job this source placed follows its entry down.
  f.account.up_next = {"e2", "e3", "e4", "e1"};
  f.pass();
  // e3 has moved to position 1 and e1 to position 3, so the jobs become 3999999 and 3999997.
  // Existing jobs are re-ranked in place, both up and down, and no second job is made.
  EXPECT_EQ(f.jobs(), (std::vector<std::string>{"e1|3999997|Up Next", "e3|3999999|Up Next"}));
}

TEST(WatchPass, UpNextWithinTheAllowance) {
  WatchFixture f;
  f.policy([](priority::Policy& p) { p.max_new_jobs_per_pass = 2; });
  for (const char* id : {"a", "b", "c", "d", "e"}) {
    f.account.up_next.push_back(id);
    f.account.episode(id);
  }
  f.pass();
  EXPECT_EQ(f.jobs(), (std::vector<std::string>{"a|4000000|Up Next", "b|3999999|Up Next"}));
  // a and b already have jobs and do not use up the allowance of two, so the second pass reaches c
  // and d. If they did count, the pass would never get past the head of the queue.
  f.pass();
  EXPECT_EQ(f.jobs().size(), 4u);
}

TEST(WatchPass, AFailingStepLeavesTheOthersRunning) {
  WatchFixture f;
  f.account.up_next_status = 500;
  f.account.backfill = R"({"shows":[{"podcastId":"p","episodes":[{"id":"b1","title":"B"}]}]})";
  test::LogCapture logs("quillfen::watch=info");
  f.pass();
  // The failed step is logged with its cause and the pass goes on. That is shown by the requests
  // below for the history and the devices, and by the backfill job.
  EXPECT_NE(logs.text().find(" WARN quillfen::watch: Up Next priority pass failed; trying again next interval err=GET "
                             "/sync/upnext → 500 Internal Server Error"),
            std::string::npos)
      << logs.text();
  EXPECT_EQ(f.account.requests("GET", "/sync/history").size(), 1u);
  EXPECT_EQ(f.account.requests("GET", "/v1/devices").size(), 1u);
  EXPECT_EQ(f.jobs(), (std::vector<std::string>{"b1|1000000|Subscribed show backfill p"}));
}

TEST(WatchPass, RulesAndPlaylists) {
  WatchFixture f;
  // An event counts only with the source "rule": "by-hand" has none and gets no job. The rule's
  // name becomes the reason shown on the job, and "bare" without a name gets a general text.
  // Priorities fall by one per event, from 3000000 to 2999998.
  f.account.history = Json::parse(R"({"events":[
    {"type":"downloaded","episodeId":"e5","source":"rule","sourceDetail":"Morning rule"},
    {"type":"downloaded","episodeId":"e6","source":"rule","sourceDetail":"Morning rule"},
    {"type":"downloaded","episodeId":"bare","source":"rule"},
    {"type":"downloaded","episodeId":"by-hand"}]})");
  for (const char* id : {"e5", "e6", "bare", "by-hand"}) f.account.episode(id);
  for (int i = 1; i <= 10; ++i) {
    const std::string id = "p1-" + std::to_string(i);
    f.account.playlists["p1"].push_back(id);
    f.account.episode(id);
  }
  // e5 is settled by then and only rises when this entry ranks higher.
  f.account.playlists["p2"] = {"p2-1", "e5"};
  f.account.episode("p2-1");
  f.policy([](priority::Policy& p) {
    p.processing_playlist_ids = {"p1", "p2"};
    // The rules and playlists make 3 + 10 + 1 = 14 jobs, more than the default of ten per pass, so
    // the limit is raised to fit them into one pass.
    p.max_new_jobs_per_pass = 20;
  });
  f.pass();
  EXPECT_EQ(f.jobs("why_queued NOT LIKE 'Processing playlist%'"),
            (std::vector<std::string>{"e5|3000000|Morning rule", "e6|2999999|Morning rule",
                                      "bare|2999998|Download rule or playlist"}));
  // Each playlist counts from the top of the tier again, so p2-1 gets 3000000 just like p1-1, and
  // the tenth entry of p1 gets 3000000 - 9 = 2999991.
  EXPECT_EQ(f.jobs("episode_id IN ('p1-1', 'p1-10', 'p2-1')"),
            (std::vector<std::string>{"p1-1|3000000|Processing playlist p1", "p1-10|2999991|Processing playlist p1",
                                      "p2-1|3000000|Processing playlist p2"}));
  // The playlists are read in policy order; neither source reports or
  // records activity.
  const auto commands = f.account.requests("POST", "/v1/commands");
  std::vector<std::string> playlists;
  for (const auto& r : commands) {
    const Json body = Json::parse(r.body);
    if (body["command"] == "getPlaylist") {
      playlists.push_back(body["params"]["playlistID"]);
      EXPECT_EQ(body["query"], (Json{{"limit", "200"}, {"offset", "0"}}));
    }
  }
  EXPECT_EQ(playlists, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_TRUE(f.activity().empty());
  // Reports are sent in the background, so checking at once would prove nothing; the pause gives a
  // stray one time to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(f.account.statuses().empty());
}

TEST(WatchPass, PhoneDownloadsBeforeAndAfterTheBaseline) {
  WatchFixture f;
  f.account.devices = Json::parse(R"({"devices":[
    {"deviceId":"d1","name":"Pixel","connection":"live","capabilities":["downloads","transcripts"]},
    {"deviceId":"d2","name":"Old","connection":"live","capabilities":["downloads"]}]})");
  std::vector<std::string> held;
  for (int i = 1; i <= 7; ++i) {
    held.push_back("x" + std::to_string(i));
    f.account.episode(held.back());
  }
  f.account.listing("d1", held);
  // The baseline is one row in the meta table. While it is missing, the downloads found on a phone
  // are treated as existing ones and not as new.
  auto baseline = [&] { return test::rows(*f.state, "SELECT value FROM meta WHERE key='watch_baseline_at'"); };

  test::LogCapture logs("quillfen::watch=info");
  f.pass();
  // Seven downloads are held, and the first pass queues five of them in the backfill tier. The
  // baseline is not set while some are left over; the second pass takes the remaining two and then
  // writes it.
  EXPECT_EQ(f.jobs().size(), 5u);
  EXPECT_EQ(f.jobs("priority = 1000000 AND why_queued = 'Existing download'").size(), 5u);
  EXPECT_TRUE(baseline().empty());
  f.pass();
  EXPECT_EQ(f.jobs("priority = 1000000 AND why_queued = 'Existing download'").size(), 7u);
  EXPECT_EQ(baseline().size(), 1u);
  EXPECT_NE(logs.text().find(" INFO quillfen::watch: baseline: 2 existing downloads will not be queued"),
            std::string::npos)
      << logs.text();
  // Only the phone with both capabilities is asked.
  for (const auto& r : f.account.requests("POST", "/v1/commands")) {
    // d2 lacks the transcripts capability, so it never receives a command even though it is live.
    EXPECT_EQ(Json::parse(r.body)["target"], (Json{{"devices", {"d1"}}}));
  }
  EXPECT_EQ(test::rows(*f.state, "SELECT count(*), min(device_id) FROM seen_downloads"),
            (std::vector<std::string>{"7|d1"}));

  // Now a new download is the listener's sign.
  held.push_back("fresh");
  f.account.episode("fresh");
  f.account.listing("d1", held);
  f.pass();
  // After the baseline, an unseen id ranks in the new-download tier at 2000000 instead of 1000000
  // and is also recorded as activity under the device's name.
  EXPECT_EQ(f.jobs("episode_id = 'fresh'"), (std::vector<std::string>{"fresh|2000000|New download"}));
  EXPECT_EQ(f.activity().back(), "queued|fresh|new download on Pixel");
  EXPECT_NE(logs.text().find("auto-queued a new download episode=fresh device=Pixel job="), std::string::npos);
}

TEST(WatchPass, NoBaselineUntilAPhoneAnswers) {
  WatchFixture f;
  f.account.devices = Json::parse(
      R"({"devices":[{"deviceId":"d1","name":"Pixel","connection":"live","capabilities":["downloads","transcripts"]}]})");
  // The phone is listed as live but answers that it is offline, so the pass learns nothing of what
  // it holds.
  f.account.listings["d1"] = Json::parse(R"({"status":"device_offline","devices":[{"deviceId":"d1"}]})");
  // With backfill off, what a phone already holds is only recorded, not queued. That keeps the job
  // list empty when the phone answers later.
  f.policy([](priority::Policy& p) { p.backfill.enabled = false; });
  test::LogCapture logs("quillfen::watch=info");
  f.pass();
  EXPECT_NE(logs.text().find(" WARN quillfen::watch: listDownloads failed; skipping this device this pass "
                             "device=Pixel err=listDownloads → device_offline\n"),
            std::string::npos)
      << logs.text();
  // If the baseline were set now, everything the phone already holds would look like a new
  // download at its first answer.
  EXPECT_TRUE(test::rows(*f.state, "SELECT 1 FROM meta WHERE key='watch_baseline_at'").empty());

  // Once it answers, what it held is recorded, not queued.
  f.account.episode("old");
  f.account.listing("d1", {"old"});
  f.pass();
  EXPECT_TRUE(f.jobs().empty());
  // Both marks are expected after the first real answer, the baseline and the recovery flag, so
  // that neither step is taken again at later passes.
  EXPECT_EQ(test::rows(*f.state, "SELECT count(*) FROM meta WHERE key IN ('watch_baseline_at', "
                                 "'watch_recover_unqueued_v1')"),
            (std::vector<std::string>{"2"}));
  EXPECT_NE(logs.text().find("baseline: 1 existing downloads will not be queued"), std::string::npos);
}

TEST(WatchPass, AFailedDeviceListEndsThePass) {
  WatchFixture f;
  f.account.devices_status = 500;
  f.account.backfill = R"({"shows":[{"podcastId":"p","episodes":[{"id":"b1","title":"B"}]}]})";
  // Unlike a failing Up Next step, a failed device list is thrown out of the pass. The steps after
  // it do not run, so backfill is never asked.
  EXPECT_THROW(f.pass(), Error);
  EXPECT_TRUE(f.account.requests("GET", "/v1/companions/backfill").empty());

  // The watcher logs it and carries on at its next interval.
  test::ScopedEnv env({{"ZADODIZEV_WATCH", std::nullopt}, {"ZADODIZEV_WATCH_INTERVAL", "1"}});
  test::LogCapture logs("quillfen::watch=info");
  std::stop_source stop;
  std::thread watcher([&] { watch::run_watcher(*f.state, stop.get_token()); });
  // Waits up to ten seconds for three requests in all. The first came from the direct pass above,
  // so three means that the watcher tried again after a failure of its own.
  for (int i = 0; i < 1000 && f.account.requests("GET", "/v1/devices").size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The thread must be stopped and joined before the test ends, since it uses the fixture by
  // reference.
  stop.request_stop();
  watcher.join();
  EXPECT_NE(logs.text().find(" INFO quillfen::watch: auto-queue watcher started\n"), std::string::npos);
  EXPECT_NE(logs.text().find(" WARN quillfen::watch: auto-queue pass failed; trying again next interval err=GET "
                             "/v1/devices → 500 Internal Server Error"),
            std::string::npos)
      << logs.text();
  EXPECT_GE(f.account.requests("GET", "/v1/devices").size(), 3u);
  EXPECT_TRUE(f.account.requests("GET", "/v1/companions/backfill").empty());
}

TEST(WatchPass, Backfill) {
  WatchFixture f;
  const auto now = std::chrono::system_clock::now();
  // Dates are made relative to the present, because the pass compares them with the real clock.
  // The result is in UTC, in the form the date parser accepts.
  auto at = [&](std::chrono::hours ago) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now - ago);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    return std::string(text);
  };
  // h47 and h49 lie an hour on either side of 48 hours, d31 is a day past the 30-day window, and
  // rel has an unusable enclosure. The undated episode comes first in the answer but must end up
  // last.
  f.account.backfill = Json{{"shows",
                             {{{"podcastId", "pod1"},
                               {"episodes",
                                {{{"id", "undated"}, {"title", "U"}},
                                 {{"id", "h49"}, {"title", "B"}, {"pubDate", at(std::chrono::hours(49))}},
                                 {{"id", "d31"}, {"title", "D"}, {"pubDate", at(std::chrono::hours(31 * 24))}},
                                 {{"id", "rel"}, {"title", "R"}, {"enclosureUrl", "episode.mp3"}},
                                 {{"id", "h47"}, {"title", "A"}, {"pubDate", at(std::chrono::hours(47))}}}}}}}}
                           .dump();
  test::LogCapture logs("quillfen=debug");
  f.pass();
  const auto asked = f.account.requests("GET", "/v1/companions/backfill");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target, "/v1/companions/backfill?maxPerShow=2&maxShows=500");
  // Sorted newest first, the places are h47 at 0, h49 at 1 and undated at 2. A place is taken off
  // the episode's own tier: h47 is recent enough for 2000000, while the others get 1000000 - 1 and
  // 1000000 - 2.
  EXPECT_EQ(f.jobs(), (std::vector<std::string>{"h47|2000000|New episode of a subscribed show pod1",
                                                "h49|999999|Subscribed show backfill pod1",
                                                "undated|999998|Subscribed show backfill pod1"}));
  EXPECT_NE(logs.text().find("DEBUG quillfen::device: backfill episode not queued: no usable enclosure episode=rel "
                             "title=R code=relative_enclosure"),
            std::string::npos)
      << logs.text();
  EXPECT_TRUE(f.activity().empty());

  // Switched off: not even asked.
  f.policy([](priority::Policy& p) { p.backfill.max_per_show = 0; });
  f.pass();
  // The count is still one after the second pass: a limit of zero per show skips the request
  // itself and does not merely ignore its answer.
  EXPECT_EQ(f.account.requests("GET", "/v1/companions/backfill").size(), 1u);
}

TEST(WatchPass, ADownloadWhoseJobIsNotQueuedIsNotCounted) {
  WatchFixture f;
  f.account.episode("busy");
  f.state->spool.with([](Spool& s) {
    spool::enqueue(s, "busy", "Busy");
    // Puts the job into the state it has while a worker holds it; such a job must not be pulled
    // back into the queue.
    s.db().exec("UPDATE jobs SET state='working' WHERE episode_id='busy'");
  });
  const AccountDevice pixel{"d1", "Pixel", std::nullopt, std::nullopt, "live", {"downloads", "transcripts"}};
  const auto client = device::client_for_pairing(*f.state->config);
  // The outcome is NotQueued, and neither activity nor a report follows, so the account is not
  // told that something was queued when nothing was.
  EXPECT_EQ(watch::consider_download(*f.state, client, pixel, "busy", "newDownloads", "New download"),
            watch::DownloadOutcome::NotQueued);
  EXPECT_TRUE(f.activity().empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(f.account.statuses().empty());

  // A failed job with retries left goes back to the queue and counts.
  f.account.episode("retry");
  f.state->spool.with([](Spool& s) {
    spool::enqueue(s, "retry", "Retry");
    // Three failures still leave retries, so the same call puts this job back in the queue with
    // the new priority and reason and reports it as queued.
    s.db().exec("UPDATE jobs SET state='failed', failures=3 WHERE episode_id='retry'");
  });
  EXPECT_EQ(watch::consider_download(*f.state, client, pixel, "retry", "newDownloads", "New download"),
            watch::DownloadOutcome::Queued);
  EXPECT_EQ(f.jobs("episode_id='retry'"), (std::vector<std::string>{"retry|2000000|New download"}));

  // No audio yet: nothing reported, so the next pass looks again.
  f.account.episode("later", std::nullopt);
  EXPECT_EQ(watch::consider_download(*f.state, client, pixel, "later", "newDownloads", "New download"),
            watch::DownloadOutcome::NoAudioYet);
}

// ---------------------------------------------------------------------------
// Private feeds

namespace {

std::string rss(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string out = R"(<?xml version="1.0"?><rss><channel><title>Members</title><language>en-GB</language>)";
  for (const auto& [name, date] : items) {
    // Each enclosure URL carries a token holding the word "secret", so a test can search the log
    // for that word. The channel's language is en-GB, which is stored as "en".
    out += "<item><title>" + name + "</title><pubDate>" + date + "</pubDate><enclosure url=\"https://cdn.example/" +
           name + ".mp3?token=secret\"/></item>";
  }
  return out + "</channel></rss>";
}

// The items are not in date order, so taking the first ones instead of the newest gives a wrong
// answer.
const std::vector<std::pair<std::string, std::string>> kFiveItems = {
    {"one", "Mon, 01 Jan 2024 00:00:00 GMT"}, {"five", "Fri, 05 Jan 2024 00:00:00 GMT"},
    {"three", "Wed, 03 Jan 2024 00:00:00 GMT"}, {"two", "Tue, 02 Jan 2024 00:00:00 GMT"},
    {"four", "Thu, 04 Jan 2024 00:00:00 GMT"}};

// A publisher serving one members-only feed.
struct Publisher {
  Publisher() {
    server.get("/feed.xml", [this](const httplib::Request&, httplib::Response& res) {
      // Tests may change the status and the body between polls, so both are read under the lock.
      std::lock_guard l(m);
      res.status = status;
      res.set_content(body, "application/rss+xml");
    });
    server.start();
  }
  Json listing(const std::string& host = "127.0.0.1") const {
    return {{"privateFeeds",
             {{{"subscriptionId", "s1"},
               {"title", "Members (account)"},
               {"feedUrl", "http://" + host + ":" + std::to_string(server.port()) + "/feed.xml"},
               {"privateAuth", {{"scheme", "basic"}, {"username", "u"}, {"password", "p"}}}}}}};
  }
  std::mutex m;
  int status = 200;
  std::string body = rss(kFiveItems);
  test::StandIn server;
};

}  // namespace

TEST(WatchPrivateFeeds, FirstPollThenNewItems) {
  WatchFixture f;
  Publisher pub;
  f.account.private_feeds = pub.listing();
  test::LogCapture logs("quillfen=info");
  f.pass();
  const auto fetched = pub.server.requests();
  ASSERT_EQ(fetched.size(), 1u);
  // The user name and password from the listing arrive as an HTTP Basic login on the feed request.
  EXPECT_EQ(fetched[0].header("authorization"), "Basic dTpw");
  // Three of the five items are recorded, the newest ones. The address of the feed is kept in
  // separate columns for host, scheme and port, and the show title comes from the feed, not from
  // the account's listing.
  EXPECT_EQ(test::rows(*f.state, "SELECT title, subscription_id, feed_host, feed_https, feed_port, show_title, "
                                 "language FROM private_episodes ORDER BY title"),
            (std::vector<std::string>{
                "five|s1|127.0.0.1|0|" + std::to_string(pub.server.port()) + "|Members|en",
                "four|s1|127.0.0.1|0|" + std::to_string(pub.server.port()) + "|Members|en",
                "three|s1|127.0.0.1|0|" + std::to_string(pub.server.port()) + "|Members|en"}));
  // At a feed's first poll its episodes rank in the backfill tier, since they may be old; only
  // later finds count as new.
  EXPECT_EQ(test::rows(*f.state, "SELECT j.title, j.priority, j.why_queued FROM jobs j ORDER BY j.priority DESC"),
            (std::vector<std::string>{"five|1000000|Private feed: newest episode",
                                      "four|999999|Private feed: newest episode",
                                      "three|999998|Private feed: newest episode"}));
  EXPECT_EQ(test::rows(*f.state, "SELECT subscription_id FROM private_feed_polls"), (std::vector<std::string>{"s1"}));
  EXPECT_EQ(f.activity().size(), 3u);
  // The twelve characters compared cover the kind, the separator and the start of the episode id.
  // Ids made for private episodes begin with "feed.", and the rest is not fixed here.
  EXPECT_EQ(f.activity()[0].substr(0, 12), "queued|feed.");
  EXPECT_NE(logs.text().find(" INFO quillfen::private_feeds: private feeds polled feeds=1 fetched=1 failed=0 queued=3"),
            std::string::npos)
      << logs.text();
  // Enclosure URLs carry the subscriber's token: the spool is the owner's.
  for (const char* suffix : {"", "-wal"}) {
    const auto file = f.state.data_dir() / (std::string("spool.sqlite3") + suffix);
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << file;
  }
  EXPECT_EQ(logs.text().find("secret"), std::string::npos);

  // A new item at the next poll is a new episode; the others have jobs.
  {
    std::lock_guard l(pub.m);
    auto items = kFiveItems;
    // The three newest are now six, five and four. Only six lacks a job, and since the feed has
    // been polled before it gets 2000000. "three" keeps its earlier job, which makes four in all.
    items.push_back({"six", "Sat, 06 Jan 2024 00:00:00 GMT"});
    pub.body = rss(items);
  }
  f.pass();
  EXPECT_EQ(test::rows(*f.state, "SELECT title, priority, why_queued FROM jobs WHERE title='six'"),
            (std::vector<std::string>{"six|2000000|Private feed: new episode"}));
  EXPECT_EQ(f.jobs().size(), 4u);
}

// Real feeds carry HTML entities, bare ampersands and undeclared Latin-1:
// each item still becomes its episode, titled as a reader would show it.
TEST(WatchPrivateFeeds, StrayCharactersInTextsLoseNoEpisode) {
  WatchFixture f;
  Publisher pub;
  // The first title holds a single Latin-1 byte, the second an HTML entity that plain XML does not
  // define, and the third a bare ampersand, as does its URL. The description of the second item
  // has a malformed entity as well, which must not cost that item.
  pub.body = "<rss><channel><title>Members</title>"
             "<item><title>Caf\xE9 talk</title><pubDate>Mon, 01 Jan 2024 00:00:00 GMT</pubDate>"
             "<enclosure url=\"https://cdn.example/1.mp3\"/></item>"
             "<item><title>Q&amp;A&nbsp;live</title><pubDate>Tue, 02 Jan 2024 00:00:00 GMT</pubDate>"
             "<description>&ellip; &gtgt;</description><enclosure url=\"https://cdn.example/2.mp3\"/></item>"
             "<item><title>Tom & Jerry</title><pubDate>Wed, 03 Jan 2024 00:00:00 GMT</pubDate>"
             "<enclosure url=\"https://cdn.example/3.mp3?a=1&b=2\"/></item>"
             "</channel></rss>";
  f.account.private_feeds = pub.listing();
  test::LogCapture logs("quillfen=info");
  f.pass();
  // Texts are stored as UTF-8 with their entities resolved: the no-break space becomes U+00A0. The
  // bare ampersand in the URL is kept, because losing it would change the address that is
  // downloaded.
  EXPECT_EQ(test::rows(*f.state, "SELECT title, enclosure_url FROM private_episodes ORDER BY title"),
            (std::vector<std::string>{"Caf\u00e9 talk|https://cdn.example/1.mp3",
                                      "Q&A\u00a0live|https://cdn.example/2.mp3",
                                      "Tom & Jerry|https://cdn.example/3.mp3?a=1&b=2"}));
  EXPECT_EQ(f.jobs().size(), 3u);
  EXPECT_NE(logs.text().find("private feeds polled feeds=1 fetched=1 failed=0 queued=3"), std::string::npos)
      << logs.text();
}

// The per-feed limit picks each feed's newest items and the per-pass cap
// counts over all feeds in list order: what the cap leaves out is recorded,
// and queued at the next pass as a new episode of a polled feed.
TEST(WatchPrivateFeeds, TwoFeedsShareThePassCap) {
  WatchFixture f;
  Publisher first, second;
  {
    std::lock_guard l(second.m);
    auto items = kFiveItems;
    // The prefix goes into the titles and, through rss(), into the enclosure URLs, so the two
    // feeds share no item.
    for (auto& item : items) item.first = "b-" + item.first;
    second.body = rss(items);
  }
  Json feeds = first.listing();
  Json other = second.listing()["privateFeeds"][0];
  // Both listings come with the id s1, and polls and episodes are kept per subscription, so the
  // second needs an id of its own.
  other["subscriptionId"] = "s2";
  feeds["privateFeeds"].push_back(other);
  f.account.private_feeds = feeds;
  f.policy([](priority::Policy& p) {
    p.private_feeds.max_per_show = 4;
    // Four per feed and five in all: the first feed takes four places and leaves one for the
    // second.
    p.private_feeds.max_new_per_pass = 5;
  });
  test::LogCapture logs("quillfen=info");
  f.pass();
  // The cap limits jobs and not records: all eight picked episodes are stored, so the next pass
  // can still find those that got no job.
  EXPECT_EQ(test::rows(*f.state, "SELECT subscription_id, count(*) FROM private_episodes GROUP BY subscription_id"),
            (std::vector<std::string>{"s1|4", "s2|4"}));
  EXPECT_EQ(test::rows(*f.state, "SELECT title, priority, why_queued FROM jobs ORDER BY id"),
            (std::vector<std::string>{"five|1000000|Private feed: newest episode",
                                      "four|999999|Private feed: newest episode",
                                      "three|999998|Private feed: newest episode",
                                      "two|999997|Private feed: newest episode",
                                      "b-five|1000000|Private feed: newest episode"}));
  EXPECT_EQ(test::rows(*f.state, "SELECT subscription_id FROM private_feed_polls ORDER BY 1"),
            (std::vector<std::string>{"s1", "s2"}));
  EXPECT_NE(logs.text().find("private feeds polled feeds=2 fetched=2 failed=0 queued=5"), std::string::npos)
      << logs.text();

  f.pass();
  // b-five has its job already, and the other three keep their places within the feed: 2000000
  // minus 1, 2 and 3. The feed now counts as polled, which is why they rank in the higher tier.
  EXPECT_EQ(test::rows(*f.state, "SELECT title, priority, why_queued FROM jobs WHERE title LIKE 'b-%' ORDER BY id"),
            (std::vector<std::string>{"b-five|1000000|Private feed: newest episode",
                                      "b-four|1999999|Private feed: new episode",
                                      "b-three|1999998|Private feed: new episode",
                                      "b-two|1999997|Private feed: new episode"}));
  EXPECT_EQ(f.jobs().size(), 8u);
  EXPECT_NE(logs.text().find("private feeds polled feeds=2 fetched=2 failed=0 queued=3"), std::string::npos)
      << logs.text();
}

TEST(WatchPrivateFeeds, AFeedThatFailsStaysUnpolled) {
  WatchFixture f;
  Publisher pub;
  pub.status = 500;
  f.account.private_feeds = pub.listing();
  test::LogCapture logs("quillfen=info");
  f.pass();
  EXPECT_NE(logs.text().find(" WARN quillfen::private_feeds: a private feed could not be fetched subscription=s1 "
                             "error=the server answered HTTP 500"),
            std::string::npos)
      << logs.text();
  EXPECT_NE(logs.text().find("private feeds polled feeds=1 fetched=0 failed=1 queued=0"), std::string::npos);
  // Without a poll mark, the feed's first successful fetch will still count as its first poll, so
  // its old items are not taken for new ones.
  EXPECT_TRUE(test::rows(*f.state, "SELECT 1 FROM private_feed_polls").empty());
  EXPECT_TRUE(f.jobs().empty());

  // Switched off: the account is not even asked.
  f.policy([](priority::Policy& p) { p.private_feeds.enabled = false; });
  const std::size_t listings = f.account.requests("GET", "/v1/tavro/private-feeds").size();
  f.pass();
  EXPECT_EQ(f.account.requests("GET", "/v1/tavro/private-feeds").size(), listings);
  EXPECT_EQ(pub.server.requests().size(), 1u);
}

TEST(WatchPrivateFeeds, APlainHttpLoginIsWarnedOnce) {
  WatchFixture f;
  Publisher pub;
  // 0.0.0.0 reaches this machine without counting as a loopback name.
  f.account.private_feeds = pub.listing("0.0.0.0");
  test::LogCapture logs("quillfen=info");
  f.pass();
  f.pass();
  const std::string line = " WARN quillfen::private_feeds: a private feed sends its login over plain HTTP subscription=s1\n";
  const auto first = logs.text().find(line);
  ASSERT_NE(first, std::string::npos) << logs.text();
  // Searching again from one character past the first hit shows that the second pass did not
  // repeat the warning.
  EXPECT_EQ(logs.text().find(line, first + 1), std::string::npos);
  // Neither the encoded login nor the feed's address may reach the log; the subscription id is
  // enough to name the feed.
  EXPECT_EQ(logs.text().find("dTpw"), std::string::npos);
  EXPECT_EQ(logs.text().find("0.0.0.0"), std::string::npos);
  ASSERT_EQ(pub.server.requests().size(), 2u);
  // The warning does not hold the login back: it is sent as the listing asks.
  EXPECT_EQ(pub.server.requests()[0].header("authorization"), "Basic dTpw");
}

namespace {

// A publisher whose feed comes two bytes a second, for as long as its
// reader stays. `ended` is raised once the reader has gone.
struct TricklingFeed {
  TricklingFeed() {
    server.get("/feed.xml", [this](const httplib::Request&, httplib::Response& res) {
      // A chunked answer announces no length, so the reader cannot tell beforehand how long the
      // feed will take. The document is several hundred bytes long, which at this pace takes
      // minutes.
      res.set_chunked_content_provider("application/rss+xml", [this](std::size_t, httplib::DataSink& sink) {
        const std::string doc = rss(kFiveItems);
        for (std::size_t at = 0; at < doc.size() && !done; at += 2) {
          if (!sink.write(doc.data() + at, std::min<std::size_t>(2, doc.size() - at))) break;
          // The pause of one second is cut into tenths so that the handler notices soon when the
          // test is over.
          for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Raised however the loop ends, also when the test itself is finishing. Returning false
        // then breaks off the answer instead of completing it.
        ended = true;
        return false;
      });
    });
    server.start();
  }
  // The flag is set before the members are destroyed, so a handler still in its loop can leave it
  // while the server shuts down.
  ~TricklingFeed() { done = true; }
  std::string url() const { return server.url() + "/feed.xml"; }
  std::atomic<bool> done{false}, ended{false};
  test::StandIn server;
};

}  // namespace

TEST(WatchPrivateFeeds, ASlowFeedCostsOnlyItsOwnFetch) {
  WatchFixture f;
  // Nine feeds with three episodes each make 27 jobs, which have to fit under the cap.
  f.policy([](priority::Policy& p) { p.private_feeds.max_new_per_pass = 100; });
  TricklingFeed slow;
  // Nine quick feeds, each answered while the slow one still trickles.
  std::atomic<int> while_slow{0};
  test::StandIn quick;
  quick.get("/feed.xml", [&](const httplib::Request&, httplib::Response& res) {
    // Counts a quick request only if the slow reader is still connected. All nine must count,
    // which rules out that the feeds are read one after another behind the slow one.
    if (!slow.ended) ++while_slow;
    res.set_content(rss(kFiveItems), "application/rss+xml");
  });
  quick.start();
  Json feeds = Json::array({{{"subscriptionId", "s0"}, {"feedUrl", slow.url()}}});
  for (int i = 1; i < 10; ++i) {
    feeds.push_back({{"subscriptionId", "s" + std::to_string(i)},
                     {"feedUrl", quick.url() + "/feed.xml?n=" + std::to_string(i)}});
  }
  f.account.private_feeds = {{"privateFeeds", feeds}};
  private_feeds::FeedPassLimits limits;
  // Bounds the whole fetch of one feed, so the slow feed fails after two seconds although bytes
  // keep arriving.
  limits.feed_deadline = std::chrono::seconds(2);
  auto poll = [&] {
    // The feed step is called directly on a fresh pass state, since a whole pass offers no way to
    // hand in these limits.
    watch::PassState pass = watch::begin_pass(*f.state, {});
    private_feeds::poll_private_feeds(pass, limits);
  };

  test::LogCapture logs("quillfen=info");
  poll();
  EXPECT_EQ(while_slow.load(), 9);
  // The nine feeds serve identical items and still make 27 jobs, so an episode belongs to its
  // subscription and is not merged with an equal one elsewhere.
  EXPECT_EQ(test::rows(*f.state, "SELECT count(*) FROM jobs"), std::vector<std::string>{"27"});
  EXPECT_EQ(test::rows(*f.state, "SELECT count(*) FROM private_feed_polls WHERE subscription_id <> 's0'"),
            std::vector<std::string>{"9"});
  EXPECT_TRUE(test::rows(*f.state, "SELECT 1 FROM private_feed_polls WHERE subscription_id = 's0'").empty());
  EXPECT_NE(logs.text().find(" WARN quillfen::private_feeds: a private feed could not be fetched subscription=s0 "),
            std::string::npos)
      << logs.text();
  EXPECT_NE(logs.text().find("private feeds polled feeds=10 fetched=9 failed=1 queued=27"), std::string::npos)
      << logs.text();

  // The slow feed is asked again at the next pass; the others have jobs.
  poll();
  EXPECT_EQ(slow.server.requests().size(), 2u);
  // Nine quick feeds are asked twice. Being polled before does not spare a feed its fetch; it only
  // means that its episodes already have jobs.
  EXPECT_EQ(quick.requests().size(), 18u);
  EXPECT_EQ(test::rows(*f.state, "SELECT count(*) FROM jobs"), std::vector<std::string>{"27"});
}

// Five large documents, two of them without an announced length, beside
// eight small ones, through a budget that holds one large document at a
// time: the small ones are read and queued in the same pass, and the large
// ones take turns instead of all being in memory at once.
TEST(WatchPrivateFeeds, LargeFeedsTakeTurnsWithinTheByteBudget) {
  WatchFixture f;
  f.policy([](priority::Policy& p) { p.private_feeds.max_new_per_pass = 100; });
  std::string large = rss(kFiveItems);
  // The padding goes into the channel before the first item, so it makes the document large
  // without changing its five episodes.
  large.insert(large.find("<item>"), "<description>" + std::string(40'000, 'x') + "</description>");
  test::StandIn pub;
  pub.get("/large/(\\d+)", [&](const httplib::Request& req, httplib::Response& res) {
    // Documents 0 to 2 are sent with their length and documents 3 and 4 in chunks without one, so
    // the budget has to cope with sizes it learns only while reading.
    if (std::stoi(req.matches[1].str()) < 3) {
      res.set_content(large, "application/rss+xml");
      return;
    }
    res.set_chunked_content_provider("application/rss+xml", [&](std::size_t at, httplib::DataSink& sink) {
      if (at >= large.size()) {
        sink.done();
        return true;
      }
      return sink.write(large.data() + at, std::min<std::size_t>(4096, large.size() - at));
    });
  });
  pub.get("/small/(\\d+)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(rss(kFiveItems), "application/rss+xml");
  });
  pub.start();
  Json feeds = Json::array();
  for (int i = 0; i < 13; ++i) {
    // Even positions below ten become the large documents 0 to 4; the remaining eight are small.
    // The two kinds alternate, so small feeds are waiting behind large ones from the start.
    const std::string path = i % 2 == 0 && i < 10 ? "/large/" + std::to_string(i / 2) : "/small/" + std::to_string(i);
    feeds.push_back({{"subscriptionId", "s" + std::to_string(i)}, {"feedUrl", pub.url() + path}});
  }
  f.account.private_feeds = {{"privateFeeds", feeds}};
  // The budget is 64 KiB and a large document is a little over 40,000 bytes: one fits and two do
  // not.
  private_feeds::FeedBudget budget(64 * 1024, 8 * 1024, 4 * 8 * 1024);
  private_feeds::FeedPassLimits limits;
  // The limits hold only a pointer, so the budget has to outlive the poll.
  limits.memory = &budget;

  test::LogCapture logs("quillfen=info");
  watch::PassState pass = watch::begin_pass(*f.state, {});
  private_feeds::poll_private_feeds(pass, limits);
  EXPECT_NE(logs.text().find("private feeds polled feeds=13 fetched=13 failed=0 queued=39"), std::string::npos)
      << logs.text();
  EXPECT_EQ(test::rows(*f.state, "SELECT count(*) FROM private_feed_polls"), std::vector<std::string>{"13"});
  // One large document was held whole, never two (the large room holds one),
  // and beside it no more than the other fetchers' opening shares.
  EXPECT_GE(budget.peak(), large.size());
  EXPECT_LE(budget.peak(), budget.largest() + 3 * budget.opening());
  // All that was reserved has been given back and no fetcher is still waiting; a share left behind
  // would shrink the budget for later polls.
  EXPECT_EQ(budget.in_flight(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
}

namespace {

// A publisher whose feeds at /trickle/N announce 33,000,000 bytes and send
// a byte every 50 ms for as long as their reader stays; /small/N are small
// feeds and /whole is a feed of exactly the fetch limit.
struct TricklingHost {
  TricklingHost() {
    whole = rss(kFiveItems);
    const std::string open = "<description>", close = "</description>";
    // The filler is as long as the limit less the document so far and the two tags, so the
    // finished text is exactly at the limit. One byte more would test refusal instead of
    // acceptance.
    whole.insert(whole.find("<item>"),
                 open + std::string(private_feeds::kFeedDocumentLimit - whole.size() - open.size() - close.size(), 'w') +
                     close);
    server.get("/trickle/(\\d+)", [this](const httplib::Request&, httplib::Response& res) {
      // The announced length stays below the 33,554,432 bytes at which a feed is refused, so it is
      // the slow body and not the size that has to end the fetch.
      res.set_content_provider(33'000'000, "application/rss+xml", [this](std::size_t, std::size_t, httplib::DataSink& sink) {
        // One byte every 50 ms is about 20 bytes a second, far below the floor of 1024. The write
        // fails once the reader has gone, which ends the loop.
        while (!done && sink.write("<", 1)) {
          for (int i = 0; i < 5 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
      });
    });
    server.get("/small/(\\d+)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(rss(kFiveItems), "application/rss+xml");
    });
    server.get("/whole", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(whole, "application/rss+xml");
    });
    server.start();
  }
  ~TricklingHost() { done = true; }
  std::size_t asked(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path.starts_with(prefix);
    return n;
  }
  std::string whole;
  std::atomic<bool> done{false};
  test::StandIn server;
};

}  // namespace

// Feeds that announce nearly the whole budget and then trickle, listed
// before the others: each holds only its opening share until its body falls
// under the floor rate, fails for this pass and is asked again at the next;
// a feed of exactly the fetch limit read beside them and the small feeds
// after them are queued in the same pass.
TEST(WatchPrivateFeeds, TricklingFeedsStarveNoOther) {
  WatchFixture f;
  f.policy([](priority::Policy& p) { p.private_feeds.max_new_per_pass = 100; });
  TricklingHost host;
  Json feeds = Json::array();
  const auto add = [&](const std::string& id, const std::string& path) {
    feeds.push_back({{"subscriptionId", id}, {"feedUrl", host.server.url() + path}});
  };
  // The order matters: three trickling feeds are listed ahead of the whole document, and five more
  // come between it and the small feeds. If they held their announced sizes or their fetchers for
  // long, the others could not finish.
  for (int i = 0; i < 3; ++i) add("t" + std::to_string(i), "/trickle/" + std::to_string(i));
  add("whole", "/whole");
  for (int i = 3; i < 8; ++i) add("t" + std::to_string(i), "/trickle/" + std::to_string(i));
  for (int i = 0; i < 8; ++i) add("s" + std::to_string(i), "/small/" + std::to_string(i));
  f.account.private_feeds = {{"privateFeeds", feeds}};
  private_feeds::FeedBudget budget;
  private_feeds::FeedPassLimits limits;
  limits.memory = &budget;
  // A short window lets the slow bodies fail quickly; it is also the 0.3 s named in the expected
  // error.
  limits.rate_window = std::chrono::milliseconds(300);
  auto poll = [&] {
    watch::PassState pass = watch::begin_pass(*f.state, {});
    private_feeds::poll_private_feeds(pass, limits);
  };

  test::LogCapture logs("quillfen=info");
  poll();
  // Nine feeds are fetched, the whole document and the eight small ones, and each gives three
  // episodes: 27 jobs. The eight trickling feeds fail.
  EXPECT_NE(logs.text().find("private feeds polled feeds=17 fetched=9 failed=8 queued=27"), std::string::npos)
      << logs.text();
  for (int i = 0; i < 8; ++i) {
    EXPECT_NE(logs.text().find(" WARN quillfen::private_feeds: a private feed could not be fetched subscription=t" +
                               std::to_string(i) +
                               " error=download failed: the body came slower than 1024 bytes a second over 0.3 s\n"),
              std::string::npos)
        << logs.text();
  }
  EXPECT_EQ(test::rows(*f.state, "SELECT count(*) FROM private_feed_polls WHERE subscription_id NOT LIKE 't%'"),
            std::vector<std::string>{"9"});
  EXPECT_TRUE(test::rows(*f.state, "SELECT 1 FROM private_feed_polls WHERE subscription_id LIKE 't%'").empty());
  // The whole document was read at its first asking, beside the trickling
  // feeds' opening shares, and no trickling feed held more than its own.
  EXPECT_EQ(host.asked("/whole"), 1u);
  // Had a trickling feed reserved its announced 33,000,000 bytes beside the whole document, the
  // peak would be well above this bound.
  EXPECT_LE(budget.peak(), private_feeds::kFeedDocumentLimit + 3 * private_feeds::kFeedOpeningShare);
  EXPECT_EQ(budget.in_flight(), 0u);

  // At the next pass the trickling feeds are asked again.
  poll();
  // Eight feeds asked once in each of two passes; a failure does not take a feed out of later
  // polls.
  EXPECT_EQ(host.asked("/trickle/"), 16u);
  EXPECT_EQ(test::rows(*f.state, "SELECT count(*) FROM jobs"), std::vector<std::string>{"27"});
}

// A fetcher thread that cannot be started (the process is out of threads)
// fails the step with its reason; the threads already started are joined
// and nothing is polled.
TEST(WatchPrivateFeeds, AFetcherThatCannotStartFailsTheStep) {
  WatchFixture f;
  Publisher pub;
  Json feeds = Json::array();
  for (int i = 0; i < 4; ++i) {
    feeds.push_back({{"subscriptionId", "s" + std::to_string(i)},
                     {"feedUrl", pub.server.url() + "/feed.xml?n=" + std::to_string(i)}});
  }
  f.account.private_feeds = {{"privateFeeds", feeds}};
  // With 0 the very first thread fails; with 1 a fetcher is already running when the next one
  // fails, and it has to be joined before the error leaves the step.
  for (const int starts : {0, 1}) {
    SCOPED_TRACE(starts);
    int started = 0;
    private_feeds::FeedPassLimits limits;
    limits.start_thread = [&](std::function<void(std::stop_token)> run) {
      if (started == starts) {
        // The same kind of exception the standard library throws when the system refuses a new
        // thread. Its text begins with the word given here, which is why the expected message ends
        // in "thread: " and leaves out the system's own wording.
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
      }
      ++started;
      return threads::SizedJThread(threads::kWorkStack, std::move(run));
    };
    watch::PassState pass = watch::begin_pass(*f.state, {});
    std::string error = "(no error)";
    try {
      private_feeds::poll_private_feeds(pass, limits);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_TRUE(error.starts_with("could not start a thread to fetch the private feeds: thread: ")) << error;
    // Even the fetcher that did start must leave no mark, so that these feeds still count as
    // unpolled.
    EXPECT_TRUE(test::rows(*f.state, "SELECT 1 FROM private_feed_polls").empty());
    EXPECT_EQ(test::rows(*f.state, "SELECT count(*) FROM jobs"), std::vector<std::string>{"0"});
  }
  // Once threads start again, the next pass polls every feed.
  f.pass();
  // This pass runs without the failing hook and polls all four feeds, so the earlier failures left
  // nothing behind that blocks them.
  EXPECT_EQ(test::rows(*f.state, "SELECT count(*) FROM private_feed_polls"), std::vector<std::string>{"4"});
}

// ---------------------------------------------------------------------------
// Bad input: the line that names it (or silence), no wrong job, and the
// pass goes on to its last step.

TEST(WatchPass, BadInputIsContained) {
  const std::string pixel =
      R"({"devices":[{"deviceId":"d1","name":"Pixel","connection":"live","capabilities":["downloads","transcripts"]}]})";
  struct Case {
    std::string name;
    std::function<void(Account&, Publisher&)> setup;
    std::string line;  // "" for no line
    std::vector<std::string> jobs;
  };
  const std::vector<Case> cases = {
      {"up-next not JSON", [](Account& a, Publisher&) { a.up_next_body = "<html>"; },
       " WARN quillfen::watch: Up Next priority pass failed; trying again next interval err=decoding /sync/upnext", {}},
      {"up-next entries of numbers",
       [](Account& a, Publisher&) {
         // The document is well formed, but its entries are numbers and not ids. The whole step
         // fails; the numbers are not skipped one by one.
         a.up_next_body = R"({"queues":[{"queueId":"up-next","document":{"entries":[1,2]}}]})";
       },
       "Up Next priority pass failed; trying again next interval err=decoding /sync/upnext", {}},
      {"processed answers 500",
       [](Account& a, Publisher&) {
         a.up_next = {"e1"};
         a.episode("e1");
         // If it is unknown whether an episode was processed, it is not queued. The failure is
         // logged for that episode, not for the whole step.
         a.processed_status = 500;
       },
       " WARN quillfen::watch: Up Next episode could not be evaluated episode=e1 err=GET /v1/companions/processed/e1 → "
       "500",
       {}},
      {"an episode the account does not know",
       [](Account& a, Publisher&) { a.up_next = {"gone"}; },
       "Up Next episode could not be evaluated episode=gone err=GET /v1/companions/episodes/gone → 404", {}},
      {"onDisk a number",
       [&](Account& a, Publisher&) {
         a.devices = Json::parse(pixel);
         a.listings["d1"] = Json::parse(R"({"status":"applied","devices":[{"deviceId":"d1"}],"result":{"onDisk":3}})");
       },
       "listDownloads failed; skipping this device this pass device=Pixel err=decoding onDisk from listDownloads: ",
       {}},
      {"backfill shows an object", [](Account& a, Publisher&) { a.backfill = R"({"shows":{}})"; }, "", {}},
      {"backfill enclosure null",
       [](Account& a, Publisher&) {
         a.backfill = R"({"shows":[{"podcastId":"p","episodes":[{"id":"n","title":"N","enclosureUrl":null}]}]})";
       },
       "backfill episode not queued: no usable enclosure episode=n title=N code=no_enclosure", {}},
      {"a pubDate beyond 64 bits",
       [](Account& a, Publisher&) {
         // The year overflows the parser, which makes the episode undated. It is still queued, at
         // the top of the backfill tier, and without a warning.
         a.backfill =
             R"({"shows":[{"podcastId":"p","episodes":[{"id":"y","title":"Y","pubDate":"9999999999999-01-01T00:00:00Z"}]}]})";
       },
       "", {"y|1000000|Subscribed show backfill p"}},
      {"broken feed markup",
       [](Account& a, Publisher& p) {
         // An item that is never closed breaks the structure of the document, and the feed is
         // refused as a whole, unlike stray characters inside its texts.
         p.body = "<rss><channel><item></channel></rss>";
         a.private_feeds = p.listing();
       },
       " WARN quillfen::private_feeds: a private feed could not be read subscription=s1 error=the feed is not valid XML",
       {}},
      {"a 40 MiB feed",
       [](Account& a, Publisher& p) {
         // 40 MiB is 41,943,040 bytes, above the limit of 33,554,432 named in the error.
         p.body = std::string(40 << 20, ' ');
         a.private_feeds = p.listing();
       },
       "a private feed could not be fetched subscription=s1 error=the resource is larger than 33554432 bytes", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own account, publisher and spool, so no job or poll mark carries over to
    // the next.
    WatchFixture f;
    Publisher pub;
    c.setup(f.account, pub);
    // Debug is needed because the line about an unusable enclosure is logged at that level.
    test::LogCapture logs("quillfen=debug");
    EXPECT_NO_THROW(f.pass());
    if (!c.line.empty()) {
      EXPECT_NE(logs.text().find(c.line), std::string::npos) << logs.text();
    } else {
      // For a row without a line, the log may say other things but must hold no warning.
      EXPECT_EQ(logs.text().find(" WARN "), std::string::npos) << logs.text();
    }
    EXPECT_EQ(f.jobs(), c.jobs);
    // One backfill request shows that the pass got past the bad input to a later step.
    EXPECT_EQ(f.account.requests("GET", "/v1/companions/backfill").size(), 1u);
  }
}

// ---------------------------------------------------------------------------
// `rescan`

TEST(WatchRescan, RunsOnePassWhateverTheSwitch) {
  WatchFixture f;
  // The switch holds back the periodic watcher only; a command that asks for a pass still gets
  // one.
  test::ScopedEnv env({{"ZADODIZEV_WATCH", std::optional<std::string>("0")}});
  f.account.up_next = {"e1"};
  f.account.episode("e1");
  const companion_commands::RemoteCommand rescan{"c1", "rescan", nullptr};
  auto done = companion_commands::dispatch_command(*f.state, rescan);
  EXPECT_EQ(done.status, "done");
  EXPECT_EQ(done.result, Json::object());
  EXPECT_EQ(f.jobs(), (std::vector<std::string>{"e1|4000000|Up Next"}));

  // The device list now fails, which ends the pass with an exception. The command must catch it
  // and answer "failed" with the reason, not let it escape to the caller.
  f.account.devices_status = 503;
  auto failed = companion_commands::dispatch_command(*f.state, rescan);
  EXPECT_EQ(failed.status, "failed");
  EXPECT_TRUE(failed.result["error"].get<std::string>().starts_with("GET /v1/devices → 503 Service Unavailable"))
      << failed.result;
}

// ---------------------------------------------------------------------------
// The served daemon

namespace {

// Paths only a watch pass asks for.
bool pass_request(const test::Recorded& r) {
  // Matching is by prefix, because some of these paths end in an episode id. The device list and
  // the status reports are not among them, so such requests do not count as a sign of a pass.
  for (const char* p : {"/sync/", "/v1/tavro/private-feeds", "/v1/companions/private-feeds", "/v1/companions/backfill",
                        "/v1/commands", "/v1/companions/processed/", "/v1/companions/episodes/"}) {
    if (r.path.starts_with(p)) return true;
  }
  return false;
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // Moves on by one character after each hit, so overlapping occurrences would count too; the log
  // lines searched for here do not overlap.
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(WatchServe, SwitchedOffTheWatcherOnlyWakes) {
  test::TempDir tmp;
  Account account;
  std::filesystem::create_directories(tmp / "data");
  test::write_file(tmp / "data" / "settings.json", Json{{"mode", "account"}, {"api_base", account.url()}}.dump());
  // The daemon is a real process with its own environment. An interval of one second makes the
  // watcher wake often, and the long command poll interval keeps that task from adding requests
  // during the test.
  test::Daemon d({"--listen", "127.0.0.1:" + std::to_string(test::free_port()), "serve"}, tmp / "data",
                 {"QUILLFEN_DEVICE_TOKEN=t", "ZADODIZEV_WATCH=0", "ZADODIZEV_WATCH_INTERVAL=1",
                  "ZADODIZEV_LOG=quillfen::watch=debug", "ZADODIZEV_COMMAND_POLL_INTERVAL=3600"});
  const std::string disabled =
      "DEBUG quillfen::watch: auto-queue watcher disabled this pass (ZADODIZEV_WATCH=0 or a remote override)";
  // Two lines are awaited, for up to 30 seconds: the second proves that the watcher stays alive
  // and checks the switch again at each waking instead of ending after the first look.
  for (int i = 0; i < 3000 && occurrences(d.out(), disabled) < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0);
  EXPECT_NE(d.out().find(" INFO quillfen::watch: auto-queue watcher started"), std::string::npos) << d.out();
  EXPECT_GE(occurrences(d.out(), disabled), 2u) << d.out();
  // The proxy's prefetch task passes once at once (its next pass is 900 s
  // away): Up Next for its sweep and for its candidates, and the download
  // history. Nothing else a watch pass asks for may come.
  std::size_t up_next = 0, history = 0;
  for (const auto& r : account.requests("GET", "/")) {
    if (r.path == "/sync/upnext") {
      ++up_next;
    } else if (r.path == "/sync/history") {
      ++history;
    } else {
      EXPECT_FALSE(pass_request(r)) << r.path;
    }
  }
  // These are upper bounds and not exact counts, since the daemon may be stopped before the
  // prefetch task has made all its requests.
  EXPECT_LE(up_next, 2u);
  EXPECT_LE(history, 1u);
  for (const auto& r : account.requests("POST", "/")) EXPECT_FALSE(pass_request(r)) << r.path;
}

// A stop during a pass ends the feed fetch in flight: the daemon does not
// wait for a publisher that trickles.
TEST(WatchServe, AStopEndsAFeedFetchInFlight) {
  test::TempDir tmp;
  Account account;
  TricklingFeed slow;
  {
    // The daemon that asks is another process: only the lock orders this
    // before the stand-in's reading.
    std::lock_guard l(account.m);
    account.private_feeds = {{"privateFeeds", Json::array({{{"subscriptionId", "s0"}, {"feedUrl", slow.url()}}})}};
  }
  std::filesystem::create_directories(tmp / "data");
  test::write_file(tmp / "data" / "settings.json", Json{{"mode", "account"}, {"api_base", account.url()}}.dump());
  test::Daemon d({"--listen", "127.0.0.1:" + std::to_string(test::free_port()), "serve"}, tmp / "data",
                 {"QUILLFEN_DEVICE_TOKEN=t", "ZADODIZEV_WATCH=1", "ZADODIZEV_WATCH_INTERVAL=3600",
                  "ZADODIZEV_COMMAND_POLL_INTERVAL=3600"});
  bool fetching = false;
  // Waits until the publisher has been asked, so that the signal is sure to fall into a fetch. An
  // early exit of the daemon ends the wait at once instead of using up the 30 seconds.
  for (int i = 0; i < 3000 && !fetching && !d.exited(); ++i) {
    fetching = !slow.server.requests().empty();
    if (!fetching) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fetching) << d.out() << d.err();
  // The steady clock is used because a change of the system time must not distort the measured
  // stop.
  const auto signalled = std::chrono::steady_clock::now();
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0) << d.out() << d.err();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
  ::testing::Test::RecordProperty("stop_ms", static_cast<int>(took.count()));
  // The bound is one second; a shared machine gets a generous margin.
  EXPECT_LT(took, std::chrono::seconds(5)) << "the stop took " << took.count() << " ms\n" << d.out();
  // The summary line belongs to a finished poll; its absence shows that the stop cut the step
  // short and did not wait for it to complete.
  EXPECT_EQ(d.out().find("private feeds polled"), std::string::npos) << d.out();
}

TEST(WatchServe, TheWatcherQueuesWhileQuietHoursHoldTheWorker) {
  test::TempDir tmp;
  Account account;
  {
    std::lock_guard l(account.m);
    account.up_next = {"e1"};
  }
  // Called after the block above has released the lock, because episode() takes the same mutex and
  // would otherwise block on itself.
  account.episode("e1");
  std::filesystem::create_directories(tmp / "data");
  test::write_file(tmp / "data" / "settings.json", Json{{"mode", "account"}, {"api_base", account.url()}}.dump());
  // Quiet from an hour ago to two hours ahead, whatever the time of day.
  const std::time_t now = std::time(nullptr);
  // Times are written in UTC. The span may cross midnight: at 23:30 it runs from 22:30 to 01:30,
  // so the daemon must handle an end that is earlier than its start.
  auto clock = [](std::time_t t) {
    char text[8];
    std::strftime(text, sizeof text, "%H:%M", std::gmtime(&t));
    return std::string(text);
  };
  RemoteConfig quiet;
  quiet.quiet_hours = remote_config::QuietHours{clock(now - 3600), clock(now + 7200), std::nullopt};
  // Stored before the daemon starts, so that quiet hours already hold when its worker first looks
  // for a job.
  remote_config::store(tmp / "data", 1, quiet);
  test::Daemon d({"--listen", "127.0.0.1:" + std::to_string(test::free_port()), "serve"}, tmp / "data",
                 {"QUILLFEN_DEVICE_TOKEN=t", "ZADODIZEV_WATCH=1", "ZADODIZEV_WATCH_INTERVAL=1",
                  "ZADODIZEV_COMMAND_POLL_INTERVAL=3600"});
  const auto spool_file = tmp / "data" / "spool.sqlite3";
  std::vector<std::string> jobs;
  for (int i = 0; i < 3000 && jobs.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!std::filesystem::exists(spool_file)) continue;
    try {
      // A new read-only connection is opened at each try, so the test neither creates the database
      // nor changes it. The file can exist before its tables do, and the query then throws and is
      // tried again.
      auto db = sqlite::Connection::open(spool_file, sqlite::open_flags::kReadOnly);
      jobs = test::query_rows(db, "SELECT episode_id, state, priority, why_queued FROM jobs");
    } catch (const std::exception&) {
      // Not made yet.
    }
  }
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0) << d.err();
  // The state is still "queued": the watcher placed the job, and the worker left it alone during
  // the quiet hours.
  EXPECT_EQ(jobs, (std::vector<std::string>{"e1|queued|4000000|Up Next"})) << d.out() << d.err();
  EXPECT_NE(d.out().find("auto-queued from Up Next priority episode=e1"), std::string::npos) << d.out();
}
