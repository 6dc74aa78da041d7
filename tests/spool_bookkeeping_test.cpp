// Watch bookkeeping, private episodes and crowd submissions over a real spool
// with fixture rows written in SQL.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "spool.h"
#include "support/temp_spool.h"
#include "support/read_error.h"

using namespace quillfen;
using test::query_int;
using test::query_rows;
using test::query_text;

namespace {

// The time comes from SQLite, the clock the fixture rows use too. strftime returns text, hence the
// cast.
std::int64_t db_now(test::TempSpool& s) { return *query_int(s.db(), "SELECT CAST(strftime('%s','now') AS INTEGER)"); }

// A seen download first seen `age` seconds ago.
void seen(test::TempSpool& s, const std::string& episode, std::int64_t age) {
  // The age is subtracted when the row is written, so a larger age means an older download: 8 *
  // 86400 is eight days ago.
  s.db()
      .prepare(
          "INSERT INTO seen_downloads(episode_id, device_id, first_seen) "
          "VALUES (?1, 'phone', CAST(strftime('%s','now') AS INTEGER) - ?2)")
      .bind_all(episode, age)
      .run();
}

void job(test::TempSpool& s, const std::string& episode, const std::string& state, const std::string& title = "t",
         std::int64_t age = 0, std::int64_t failures = 0, std::optional<std::string> fail_code = std::nullopt) {
  // The values are bound in placeholder order, not parameter order: age comes before failures in
  // the signature but is ?6 here.
  s.db()
      .prepare(
          "INSERT INTO jobs(episode_id, title, state, failures, fail_code, created_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, CAST(strftime('%s','now') AS INTEGER) - ?6)")
      .bind_all(episode, title, state, failures, fail_code, age)
      .run();
}

void meta(test::TempSpool& s, const std::string& key, const std::string& value) {
  s.db().prepare("INSERT OR REPLACE INTO meta(key, value) VALUES (?1, ?2)").bind_all(key, value).run();
}

// An absent key gives nullopt and a stored empty text gives "", which the tests need to tell
// apart.
std::optional<std::string> meta_value(test::TempSpool& s, const std::string& key) {
  sqlite::Statement st = s.db().prepare("SELECT value FROM meta WHERE key=?1");
  st.bind(1, key);
  if (!st.step()) return std::nullopt;
  return st.column_text(0);
}

// Every row of the tables these operations touch, for "nothing changed".
std::vector<std::string> snapshot(test::TempSpool& s) {
  // Each row carries its query as a prefix, so equal rows of two tables stay distinct, and each
  // query has a fixed order, so two snapshots differ only if the content does.
  std::vector<std::string> all;
  for (const char* sql :
       {"SELECT * FROM meta ORDER BY key", "SELECT * FROM seen_downloads ORDER BY episode_id",
        "SELECT id, episode_id, state FROM jobs ORDER BY id", "SELECT * FROM private_episodes ORDER BY episode_id",
        "SELECT * FROM crowd_submissions ORDER BY id"}) {
    for (auto& row : query_rows(s.db(), sql)) all.push_back(sql + std::string(" -> ") + row);
  }
  return all;
}

// A call that does not throw gives "ok", which matches none of the expected messages and so fails
// the check readably.
std::string error_of(const std::function<void()>& f) { return test::error_text(f, "ok"); }

// The ids come back in no order that a test could rely on, so they are sorted before comparison.
template <class Set>
std::vector<std::string> sorted(const Set& set) {
  std::vector<std::string> v(set.begin(), set.end());
  std::sort(v.begin(), v.end());
  return v;
}

// Every call gives the same subscription, host and address. Two sightings of one id therefore
// differ only in the title and in what a test changes afterwards.
spool::PrivateEpisode episode(std::string id, std::string title) {
  spool::PrivateEpisode e;
  e.episode_id = std::move(id);
  e.subscription_id = "sub-1";
  e.feed_host = "feeds.example.org";
  e.feed_https = true;
  e.title = std::move(title);
  e.enclosure_url = "https://feeds.example.org/a.mp3";
  return e;
}

}  // namespace

// ---- Seen downloads

TEST(SeenDownloads, IdsAndCountReadTheTableWhole) {
  test::TempSpool s;
  EXPECT_TRUE(spool::seen_download_ids(*s).empty());
  EXPECT_EQ(spool::count_seen_downloads(*s), 0);
  seen(s, "a", 0);
  // A download thirty days old is still listed; these two reads know no age limit.
  seen(s, "b", 30 * 86400);
  EXPECT_EQ(sorted(spool::seen_download_ids(*s)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(spool::count_seen_downloads(*s), 2);
}

// ---- The one-time repair

TEST(RecoverUnqueued, ReopensTheHundredNewestRecentDownloadsOnce) {
  test::TempSpool s;
  // The downloads are a minute apart. The oldest is 60 + 149 * 60 = 9000 seconds old, two and a
  // half hours, so age excludes none of them and only the limit of 100 does.
  for (int i = 0; i < 150; ++i) seen(s, fmt::format("ep{:03}", i), 60 + i * 60);  // ep000 newest

  EXPECT_EQ(spool::recover_unqueued_downloads_once(*s), 100);
  std::vector<std::string> newest_first;
  for (int i = 0; i < 100; ++i) newest_first.push_back(fmt::format("ep{:03}", i));
  EXPECT_EQ(spool::watch_recover_order(*s), newest_first);
  // The first 15 characters reach to the end of ep001, so a space after the comma would show up
  // here.
  EXPECT_EQ(meta_value(s, "watch_recover_unqueued_v1")->substr(0, 15), R"(["ep000","ep001)") << "compact";
  // Reopening means deleting the seen row, so 150 - 100 = 50 rows are left, ep100 to ep149.
  EXPECT_EQ(spool::count_seen_downloads(*s), 50);
  EXPECT_EQ(query_text(s.db(), "SELECT MIN(episode_id) FROM seen_downloads"), "ep100") << "the 50 older stay";

  // The 50 remaining rows are still recent, yet nothing is reopened: the stored key marks the
  // repair as done, whatever the table holds.
  EXPECT_EQ(spool::recover_unqueued_downloads_once(*s), 0);
  EXPECT_EQ(spool::count_seen_downloads(*s), 50);
  EXPECT_EQ(spool::watch_recover_order(*s), newest_first) << "the stored list is never rewritten";
}

// An hour is recent enough and eight days is not, so the cutoff lies between them. A job in any of
// the five states, even a failed one, keeps its download from being reopened.
TEST(RecoverUnqueued, OldDownloadsAndEpisodesWithAnyJobAreNeverReopened) {
  test::TempSpool s;
  seen(s, "eight-days", 8 * 86400);
  seen(s, "recent", 3600);
  for (const char* state : {"queued", "working", "pending", "done", "failed"}) {
    seen(s, std::string("job-") + state, 60);
    job(s, std::string("job-") + state, state);
  }
  EXPECT_EQ(spool::recover_unqueued_downloads_once(*s), 1);
  EXPECT_EQ(spool::watch_recover_order(*s), std::vector<std::string>{"recent"});
  EXPECT_EQ(sorted(spool::seen_download_ids(*s)),
            (std::vector<std::string>{"eight-days", "job-done", "job-failed", "job-pending", "job-queued",
                                      "job-working"}));
}

TEST(RecoverUnqueued, FreshSpoolStoresAnEmptyListAndIdsOfAnyTextRoundTrip) {
  {
    test::TempSpool s;
    EXPECT_TRUE(spool::watch_recover_order(*s).empty()) << "absent key";
    EXPECT_EQ(spool::recover_unqueued_downloads_once(*s), 0);
    // The key is written even when there was nothing to reopen, so downloads seen later do not set
    // off the repair.
    EXPECT_EQ(meta_value(s, "watch_recover_unqueued_v1"), "[]");
    EXPECT_EQ(spool::recover_unqueued_downloads_once(*s), 0);
  }
  {
    test::TempSpool s;
    // The list is stored as JSON, so quotes, a backslash, multi-byte UTF-8 and a tab must all
    // survive the escaping.
    const std::vector<std::string> ids = {"say \"hi\"\\", "caf\xc3\xa9 \xe2\x82\xac", "tab\there"};
    // The ages are 60, 120 and 180 seconds, so newest first is the order in which the ids are
    // written above.
    for (std::size_t i = 0; i < ids.size(); ++i) seen(s, ids[i], 60 * static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(spool::recover_unqueued_downloads_once(*s), 3);
    EXPECT_EQ(spool::watch_recover_order(*s), ids);
  }
}

TEST(RecoverUnqueued, AFailedKeyInsertRollsBackEveryDeleteAndRunsAgainLater) {
  test::TempSpool s;
  for (int i = 0; i < 150; ++i) seen(s, fmt::format("ep{:03}", i), 60 + i);
  // The trigger refuses only the key that records the repair. The deletes and this insert must
  // share one transaction; otherwise the downloads would be reopened with no list and no mark that
  // it happened.
  s.db().exec(
      "CREATE TRIGGER refuse_key BEFORE INSERT ON meta WHEN new.key='watch_recover_unqueued_v1' "
      "BEGIN SELECT RAISE(ABORT, 'key refused'); END");
  EXPECT_NE(error_of([&] { spool::recover_unqueued_downloads_once(*s); }).find("key refused"), std::string::npos);
  EXPECT_EQ(spool::count_seen_downloads(*s), 150);
  EXPECT_EQ(meta_value(s, "watch_recover_unqueued_v1"), std::nullopt);

  s.db().exec("DROP TRIGGER refuse_key");
  EXPECT_EQ(spool::recover_unqueued_downloads_once(*s), 100) << "no transaction was left open";
}

// ---- The baseline

TEST(WatchBaseline, SetOnceFromTheDatabaseClockWithTheRepairMarkedDone) {
  test::TempSpool s;
  EXPECT_EQ(spool::watch_baseline(*s), std::nullopt);
  // The clock may tick during the call, so the result is checked against a reading before it and
  // one after it, not against a single value.
  const std::int64_t before = db_now(s);
  const std::int64_t first = spool::init_watch_baseline(*s);
  EXPECT_GE(first, before);
  EXPECT_LE(first, db_now(s));
  EXPECT_EQ(meta_value(s, "watch_baseline_at"), std::to_string(first));
  // A baseline set by this call also stores an empty repair list, so the repair does no work on
  // such a spool afterwards.
  EXPECT_EQ(meta_value(s, "watch_recover_unqueued_v1"), "[]");

  meta(s, "watch_baseline_at", "1000");
  EXPECT_EQ(spool::init_watch_baseline(*s), 1000) << "a stored baseline wins over the clock";
  // The two keys are all that is stored, and the second call added nothing.
  EXPECT_EQ(query_int(s.db(), "SELECT COUNT(*) FROM meta"), 2);
}

// The two keys are treated separately. A repair list that exists is kept when the baseline is
// added, but a baseline that was already there gets no repair mark, so the repair can still run
// once and reopens the one recent download.
TEST(WatchBaseline, LeavesAnExistingRepairAloneAndAddsNoneToABaselineOnlySpool) {
  {
    test::TempSpool s;
    meta(s, "watch_recover_unqueued_v1", R"(["x"])");
    spool::init_watch_baseline(*s);
    EXPECT_EQ(meta_value(s, "watch_recover_unqueued_v1"), R"(["x"])");
  }
  {
    test::TempSpool s;
    meta(s, "watch_baseline_at", "42");
    EXPECT_EQ(spool::init_watch_baseline(*s), 42);
    EXPECT_EQ(meta_value(s, "watch_recover_unqueued_v1"), std::nullopt) << "the repair has not run on it";
    seen(s, "a", 60);
    EXPECT_EQ(spool::recover_unqueued_downloads_once(*s), 1);
  }
}

// Both keys must be written or neither. A baseline left alone would be taken as it stands by the
// next call, which adds no mark to it, so the mark would stay missing.
TEST(WatchBaseline, AFailedRepairMarkRollsBackTheBaseline) {
  test::TempSpool s;
  s.db().exec(
      "CREATE TRIGGER refuse_key BEFORE INSERT ON meta WHEN new.key='watch_recover_unqueued_v1' "
      "BEGIN SELECT RAISE(ABORT, 'key refused'); END");
  EXPECT_THROW(spool::init_watch_baseline(*s), sqlite::SqliteError);
  EXPECT_EQ(query_int(s.db(), "SELECT COUNT(*) FROM meta"), 0);
}

// One optional sign and then ASCII digits, over the full signed 64-bit range. Leading zeros are
// accepted; spaces, exponents, fractions, a lone sign and two signs are not.
TEST(WatchBaseline, StoredTextIsASignedDecimalAndNothingElse) {
  struct Case {
    const char* stored;
    std::optional<std::int64_t> value;  // none: fails
  };
  const Case cases[] = {
      {"+123", 123},
      {"-5", -5},
      {"0042", 42},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"1e3", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"12.0", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // a non-ASCII digit
  };
  for (const Case& c : cases) {
    test::TempSpool s;
    meta(s, "watch_baseline_at", c.stored);
    if (c.value) {
      EXPECT_EQ(spool::watch_baseline(*s), c.value) << c.stored;
      EXPECT_EQ(spool::init_watch_baseline(*s), *c.value) << c.stored;
    } else {
      const std::string err = error_of([&] { spool::watch_baseline(*s); });
      // rfind with position 0 looks only at the start, so a result of 0 means that the message
      // begins with this text.
      EXPECT_EQ(err.rfind("parsing watch_baseline_at: ", 0), 0u) << c.stored << " gave " << err;
    }
  }
}

// ---- Settled episodes

TEST(SettledEpisodes, FailedJobsSettleAtTheLimitOrWithAFailCode) {
  struct Case {
    const char* state;
    std::int64_t failures;
    std::optional<std::string> fail_code;
    bool settled;
  };
  // A failed job settles at its eighth failure: 7 is not enough and 8 is. A fail code settles it
  // at once, even with 0 failures, and jobs in the other four states count as settled without
  // either.
  const Case cases[] = {
      {"failed", 7, std::nullopt, false}, {"failed", 8, std::nullopt, true}, {"failed", 0, "cancelled", true},
      {"failed", 1, "attempts_exhausted", true}, {"queued", 0, std::nullopt, true},
      {"working", 0, std::nullopt, true},  {"pending", 0, std::nullopt, true}, {"done", 0, std::nullopt, true},
  };
  test::TempSpool s;
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string id = fmt::format("ep{}", i);
    job(s, id, cases[i].state, "t", 0, cases[i].failures, cases[i].fail_code);
    // The ids are collected in index order and compared with a sorted list. That works while the
    // index has one digit, as "ep10" would sort before "ep2".
    if (cases[i].settled) expected.push_back(id);
  }
  EXPECT_EQ(sorted(spool::settled_episode_ids(*s)), expected);
}

// ---- Stale proxy fetches

TEST(ExpireProxyFetches, OnlyQueuedProxyFetchesOlderThanTheAge) {
  test::TempSpool s;
  // 86401 and 86399 lie one second on either side of the limit. The other two jobs are old enough
  // but stay, one because it is being worked on and one because the title is compared with its
  // capitals.
  job(s, "old", "queued", "proxy fetch", 86401);
  job(s, "young", "queued", "proxy fetch", 86399);
  job(s, "running", "working", "proxy fetch", 2 * 86400);
  job(s, "other-title", "queued", "Proxy fetch", 2 * 86400);
  const auto expired = spool::expire_stale_proxy_fetches(*s, 86400);
  ASSERT_EQ(expired.size(), 1u);
  // Each entry pairs the job's id with its episode id.
  EXPECT_EQ(expired[0].second, "old");
  EXPECT_EQ(query_rows(s.db(), "SELECT episode_id FROM jobs ORDER BY id"),
            (std::vector<std::string>{"young", "running", "other-title"}));
  EXPECT_TRUE(spool::expire_stale_proxy_fetches(*s, 86400).empty());
}

TEST(ExpireProxyFetches, AJobClaimedMeanwhileStaysButIsReturnedAndAFailedDeleteStops) {
  test::TempSpool s;
  for (const char* e : {"a", "b", "c", "d"}) job(s, e, "queued", "proxy fetch", 90000);
  // Deleting "a" stands in for the worker claiming "b" between the select and its delete.
  s.db().exec(
      "CREATE TRIGGER claim_b BEFORE DELETE ON jobs WHEN old.episode_id='a' "
      "BEGIN UPDATE jobs SET state='working' WHERE episode_id='b'; END");
  const auto expired = spool::expire_stale_proxy_fetches(*s, 86400);
  std::vector<std::string> episodes;
  for (const auto& [id, e] : expired) episodes.push_back(e);
  // The list holds what the select found, and each delete then checks the job again. "b" is
  // therefore returned although its row stays, so being listed does not prove that the job is
  // gone.
  EXPECT_EQ(episodes, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(query_rows(s.db(), "SELECT episode_id || ':' || state FROM jobs"),
            std::vector<std::string>{"b:working"});

  s.db().exec("DROP TRIGGER claim_b");
  for (const char* e : {"p", "q", "r"}) job(s, e, "queued", "proxy fetch", 90000);
  s.db().exec(
      "CREATE TRIGGER refuse_q BEFORE DELETE ON jobs WHEN old.episode_id='q' "
      "BEGIN SELECT RAISE(ABORT, 'delete refused'); END");
  // Each delete stands alone here, unlike in the repair above, which rolls back as a whole. "p" is
  // gone when "q" fails, "r" is never reached, and "b" is untouched because it is no longer
  // queued.
  EXPECT_NE(error_of([&] { spool::expire_stale_proxy_fetches(*s, 86400); }).find("delete refused"),
            std::string::npos);
  EXPECT_EQ(query_rows(s.db(), "SELECT episode_id FROM jobs ORDER BY id"), (std::vector<std::string>{"b", "q", "r"}))
      << "the delete before the failure stays, none after it runs";
}

// ---- Private episodes

TEST(PrivateEpisodes, RepeatedSightingsKeepARealTitleAndTheFirstFetchDetails) {
  test::TempSpool s;
  EXPECT_EQ(spool::private_episode(*s, "feed.a.b"), std::nullopt);

  // "Private episode" is the placeholder title. It is stored when nothing better is known and
  // gives way to a real title later.
  spool::PrivateEpisode first = episode("feed.a.b", "Private episode");
  first.language = "en";
  first.feed_port = 8443;
  spool::upsert_private_episode(*s, first);
  EXPECT_EQ(spool::private_episode(*s, "feed.a.b"), first) << "the first insert stores the placeholder";

  // This sighting differs in every field but the id. Its title, show title, duration and guid are
  // taken; the subscription, address, host, https flag and port must stay as first stored.
  spool::PrivateEpisode later = episode("feed.a.b", "Real");
  later.subscription_id = "sub-2";
  later.enclosure_url = "https://elsewhere.example/b.mp3";
  later.feed_host = "elsewhere.example";
  later.feed_https = false;
  later.feed_port = 8080;
  later.show_title = "Show";
  later.duration = 61.5;
  later.guid = "g-1";
  spool::upsert_private_episode(*s, later);

  // An empty title and an absent language carry no news, so neither may erase what is stored.
  spool::PrivateEpisode third = episode("feed.a.b", "");
  third.language = std::nullopt;
  spool::upsert_private_episode(*s, third);
  // The placeholder must not displace the real title once that is known.
  spool::upsert_private_episode(*s, episode("feed.a.b", "Private episode"));

  spool::PrivateEpisode expected = first;
  expected.title = "Real";
  expected.show_title = "Show";
  expected.duration = 61.5;
  expected.guid = "g-1";
  EXPECT_EQ(spool::private_episode(*s, "feed.a.b"), expected);

  // The language is not frozen like the fetch details: a sighting that names one replaces "en"
  // with "de".
  spool::PrivateEpisode relabelled = episode("feed.a.b", "Real");
  relabelled.language = "de";
  spool::upsert_private_episode(*s, relabelled);
  EXPECT_EQ(spool::private_episode(*s, "feed.a.b")->language, "de");
}

TEST(PrivateEpisodes, HttpsIsStoredAsAnIntegerAndReadBackLeniently) {
  test::TempSpool s;
  spool::PrivateEpisode plain = episode("feed.plain", "t");
  plain.feed_https = false;
  spool::upsert_private_episode(*s, plain);
  // typeof gives SQLite's storage class, so the check covers how the flag is stored and not only
  // how it reads.
  EXPECT_EQ(query_rows(s.db(), "SELECT typeof(feed_https), feed_https FROM private_episodes"),
            std::vector<std::string>{"integer|0"});
  EXPECT_FALSE(spool::private_episode(*s, "feed.plain")->feed_https);

  // Raw SQL puts in values that the code's own writes need not produce, to test the reading side
  // alone.
  s.db().exec("UPDATE private_episodes SET feed_https=2, duration=30");
  const auto read = spool::private_episode(*s, "feed.plain");
  EXPECT_TRUE(read->feed_https) << "any non-zero value";
  EXPECT_EQ(read->duration, 30.0) << "a stored integer widens";
}

TEST(PrivateFeedPolls, MarkedOnceAndTheFirstTimeKept) {
  test::TempSpool s;
  EXPECT_FALSE(spool::private_feed_polled(*s, "sub-1"));
  spool::mark_private_feed_polled(*s, "sub-1");
  EXPECT_TRUE(spool::private_feed_polled(*s, "sub-1"));
  EXPECT_FALSE(spool::private_feed_polled(*s, "sub-2"));
  // The stored time is moved far back because two marks in the same second would look alike. If
  // the second mark wrote a new time, 1000 would be gone.
  s.db().exec("UPDATE private_feed_polls SET first_polled=1000");
  spool::mark_private_feed_polled(*s, "sub-1");
  EXPECT_EQ(query_int(s.db(), "SELECT first_polled FROM private_feed_polls WHERE subscription_id='sub-1'"), 1000);
}

// ---- Crowd submissions

TEST(CrowdSubmissions, AnUpsertOverwritesTheRowInPlaceWithRenewedTimes) {
  test::TempSpool s;
  EXPECT_TRUE(spool::crowd_submissions(*s, "E").empty());
  spool::upsert_crowd_submission(*s, "E", "chapters", "c-1", "submitted", std::nullopt);
  // The id is remembered because a delete followed by a new insert could also leave one row; the
  // same id afterwards shows that the row was updated.
  const auto id = query_int(s.db(), "SELECT id FROM crowd_submissions");
  // The old times are moved to 1000 so that renewed ones stand out even when the whole test runs
  // within a second.
  s.db().exec("UPDATE crowd_submissions SET submitted_at=1000, checked_at=1000");

  const std::int64_t before = db_now(s);
  spool::upsert_crowd_submission(*s, "E", "chapters", std::nullopt, "error", "HTTP 500");
  const auto rows = spool::crowd_submissions(*s, "E");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(query_int(s.db(), "SELECT id FROM crowd_submissions"), id);
  EXPECT_EQ(rows[0].kind, "chapters");
  // Nothing is merged here, unlike for private episodes: the missing contribution id replaces
  // "c-1".
  EXPECT_EQ(rows[0].contribution_id, std::nullopt);
  EXPECT_EQ(rows[0].status, "error");
  EXPECT_EQ(rows[0].error, "HTTP 500");
  EXPECT_GE(rows[0].submitted_at, before);
  EXPECT_EQ(rows[0].checked_at, rows[0].submitted_at);
  EXPECT_EQ(query_text(s.db(), "SELECT typeof(submitted_at) || typeof(checked_at) FROM crowd_submissions"),
            "integerinteger");
}

TEST(CrowdSubmissions, ListedByKindAndChapterEpisodesThatStand) {
  test::TempSpool s;
  // The transcript is added first but listed second, so the order is by kind and not by insertion.
  spool::upsert_crowd_submission(*s, "E", "transcript", "t-1", "submitted", std::nullopt);
  spool::upsert_crowd_submission(*s, "E", "chapters", "c-1", "approved", std::nullopt);
  const auto rows = spool::crowd_submissions(*s, "E");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].kind, "chapters");
  EXPECT_EQ(rows[1].kind, "transcript");

  spool::upsert_crowd_submission(*s, "F", "chapters", "c-2", "error", "refused");
  spool::upsert_crowd_submission(*s, "G", "chapters", std::nullopt, "pending", std::nullopt);
  spool::upsert_crowd_submission(*s, "H", "chapters", "c-3", "pending", std::nullopt);
  spool::upsert_crowd_submission(*s, "I", "chapters", "c-4", "submitted", std::nullopt);
  spool::upsert_crowd_submission(*s, "J", "transcript", "t-2", "approved", std::nullopt);
  spool::upsert_crowd_submission(*s, "K", "chapters", "c-5", "blocked", std::nullopt);
  auto episodes = spool::chapter_submission_episodes(*s);
  std::sort(episodes.begin(), episodes.end());
  EXPECT_EQ(episodes, (std::vector<std::string>{"E", "H", "I"}));
}

// ---- Damaged stored values

TEST(BookkeepingStoredValues, DamageIsAClearErrorAndChangesNothing) {
  struct Case {
    const char* name;
    const char* fixture;  // SQL
    std::function<void(Spool&)> call;
    const char* error;  // the message begins with it
  };
  // These wrappers drop the return values, so that functions with different results fit the one
  // call type in Case.
  const auto baseline = [](Spool& sp) { spool::watch_baseline(sp); };
  const auto init_baseline = [](Spool& sp) { spool::init_watch_baseline(sp); };
  const auto order = [](Spool& sp) { spool::watch_recover_order(sp); };
  // The damage is written in plain SQL. SQLite keeps a word it cannot convert as text even in an
  // integer column, so such rows can exist, and reading them must name the column or the step that
  // failed. The overflow case is one more than the largest 64-bit value.
  const Case cases[] = {
      {"baseline abc", "INSERT INTO meta VALUES ('watch_baseline_at','abc')", baseline,
       "parsing watch_baseline_at: invalid digit"},
      {"baseline overflow", "INSERT INTO meta VALUES ('watch_baseline_at','9223372036854775808')", init_baseline,
       "parsing watch_baseline_at: number too large"},
      {"order an object", "INSERT INTO meta VALUES ('watch_recover_unqueued_v1','{\"a\":1}')", order,
       "decoding watch recovery order: "},
      {"order with a number", "INSERT INTO meta VALUES ('watch_recover_unqueued_v1','[\"a\",1]')", order,
       "decoding watch recovery order: "},
      {"order cut short", "INSERT INTO meta VALUES ('watch_recover_unqueued_v1','[')", order,
       "decoding watch recovery order: "},
      {"https a word",
       "INSERT INTO private_episodes(episode_id,subscription_id,feed_host,feed_https,enclosure_url) "
       "VALUES ('P','s','h','yes','u')",
       [](Spool& sp) { spool::private_episode(sp, "P"); }, "decoding column feed_https"},
      {"title a blob",
       "INSERT INTO private_episodes(episode_id,subscription_id,feed_host,title,enclosure_url) "
       "VALUES ('P','s','h',X'00ff','u')",
       [](Spool& sp) { spool::private_episode(sp, "P"); }, "decoding column title"},
      {"submitted_at a word", "INSERT INTO crowd_submissions(episode_id,kind,submitted_at) VALUES ('E','chapters','x')",
       [](Spool& sp) { spool::crowd_submissions(sp, "E"); }, "decoding column submitted_at"},
  };
  for (const Case& c : cases) {
    test::TempSpool s;
    // These rows give the snapshot something to lose: a call that deleted downloads before it
    // failed would show up.
    for (int i = 0; i < 5; ++i) seen(s, fmt::format("ep{}", i), 60);
    s.db().exec(c.fixture);
    // Taken after the damage is in place, so the comparison also shows that a failing call neither
    // repairs nor removes the bad value.
    const auto before = snapshot(s);
    const std::string err = error_of([&] { c.call(*s); });
    EXPECT_EQ(err.rfind(c.error, 0), 0u) << c.name << " gave " << err;
    EXPECT_EQ(snapshot(s), before) << c.name;
  }
}
