/*
 * Checks what the spool records about finished work and how it reads it back: totals, activity
 * counters, history pages, shares and queue counts. Each test that needs a database opens its own
 * temporary spool, and rows are written by direct SQL where a test must choose a time or state.
 * All-time totals come from a rollup row, totals from a given start are summed from the events
 * themselves, and the two must agree. The activity counters belong to the process and outlive a
 * spool.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "spool.h"
#include "support/temp_spool.h"

using namespace quillfen;
using test::query_int;
using test::query_rows;

namespace {

// A job in `state` whose updated_at is `updated_at`.
std::int64_t job(test::TempSpool& s, const std::string& episode, const std::string& state, std::int64_t updated_at) {
  // Enqueue chooses its own state and time, so both are overwritten afterwards. The state is
  // pasted into the SQL text and must not contain a quote.
  const std::int64_t id = spool::enqueue(*s, episode, "Title " + episode);
  s.db().exec(fmt::format("UPDATE jobs SET state='{}', updated_at={} WHERE id={}", state, updated_at, id));
  return id;
}

// Writes the row directly because insert_stats_event takes no time. Columns not named here get the
// table's defaults.
void event_at(test::TempSpool& s, std::string_view kind, std::string_view episode, std::int64_t at) {
  sqlite::Statement st = s.db().prepare("INSERT INTO stats_events (kind, episode_id, at) VALUES (?1, ?2, ?3)");
  st.bind_all(kind, episode, at).run();
}

// Leaves `at` to the table's default. An unset episode or title is stored as NULL.
void share(test::TempSpool& s, std::string_view kind, std::optional<std::string> episode,
           std::optional<std::string> title, std::int64_t account, std::int64_t crowd) {
  sqlite::Statement st = s.db().prepare(
      "INSERT INTO stats_events (kind, episode_id, title, fingerprints_account, fingerprints_crowdsource)\n"
      "  VALUES (?1, ?2, ?3, ?4, ?5)");
  st.bind_all(kind, episode, title, account, crowd).run();
}

std::vector<std::int64_t> ids(const spool::HistoryPage& page) {
  std::vector<std::int64_t> out;
  for (const auto& e : page.entries) out.push_back(e.id);
  return out;
}

}  // namespace

TEST(StatsEvents, EmptySpoolReadsZerosEverywhere) {
  test::TempSpool s;
  const spool::StatsTotals zero;
  EXPECT_EQ(spool::stats_totals(*s), zero);
  EXPECT_EQ(spool::stats_totals(*s, 0), zero);
  // No event can match this start. A SQL sum over no rows is NULL, which still has to read as
  // zero.
  EXPECT_EQ(spool::stats_totals(*s, std::numeric_limits<std::int64_t>::max()), zero);
  EXPECT_TRUE(spool::list_share_events(*s, 10, 0).empty());
  EXPECT_EQ(spool::count_share_events(*s), 0);
  const auto page = spool::history_page(*s, 10, 0);
  EXPECT_TRUE(page.entries.empty());
  EXPECT_FALSE(page.has_more);
  EXPECT_EQ(spool::queue_counts(*s), (std::pair<std::int64_t, std::int64_t>{0, 0}));
}

TEST(StatsEvents, EachKindAddsToItsOwnTotals) {
  test::TempSpool s;
  // After the title come audio minutes, processing minutes, transcripts, chapters, segments and ad
  // minutes; the values differ so that swapped columns would show, except that 1 transcript equals
  // the 1 episode.
  spool::insert_stats_event(*s, "transcribed", "ep1", "One", 12.5, 3.25, 1, 4, 6, 2.5);
  spool::StatsTotals want;
  want.episodes_processed = 1;
  want.audio_minutes = 12.5;
  want.processing_minutes = 3.25;
  want.transcripts = 1;
  want.chapters = 4;
  want.segments = 6;
  want.ad_minutes = 2.5;
  EXPECT_EQ(spool::stats_totals(*s), want);

  spool::insert_stats_event(*s, "failed", "ep2", "Two", 0, 0, 0, 0, 0, 0);
  want.failed_jobs = 1;
  EXPECT_EQ(spool::stats_totals(*s), want) << "a failure adds 1 to failed_jobs and nothing else";

  // These rows bypass insert_stats_event and still reach the all-time totals, so the rollup has to
  // be kept up by the database on insert.
  share(s, "shared_account", "ep1", "One", 3, 0);
  share(s, "shared_crowdsource", "ep1", "One", 0, 2);
  want.fingerprints_account = 3;
  want.fingerprints_crowdsource = 2;
  EXPECT_EQ(spool::stats_totals(*s), want);
  EXPECT_EQ(spool::stats_totals(*s, 0), want) << "a window over everything equals the rollup";

  EXPECT_EQ(query_rows(s.db(), "SELECT kind, episode_id, title, audio_minutes, transcripts FROM stats_events "
                               "WHERE id=1"),
            (std::vector<std::string>{"transcribed|ep1|One|12.5|1"}));
}

TEST(StatsEvents, WindowsCountOnlyEventsAtOrAfterTheStart) {
  test::TempSpool s;
  sqlite::Statement st = s.db().prepare(
      "INSERT INTO stats_events (kind, at, audio_minutes, segments) VALUES (?1, ?2, ?3, ?4)");
  st.bind_all("transcribed", 100, 10.0, 1).run();
  // A newly prepared statement replaces the one already run, so no reset is needed.
  st = s.db().prepare("INSERT INTO stats_events (kind, at, audio_minutes, segments) VALUES (?1, ?2, ?3, ?4)");
  st.bind_all("transcribed", 200, 20.0, 2).run();
  event_at(s, "failed", "x", 300);

  // The event at 100 falls outside, which leaves 20.0 minutes and 2 segments from the one at 200,
  // and the failure at 300.
  const auto at150 = spool::stats_totals(*s, 150);
  EXPECT_EQ(at150.episodes_processed, 1);
  EXPECT_EQ(at150.audio_minutes, 20.0);
  EXPECT_EQ(at150.segments, 2);
  EXPECT_EQ(at150.failed_jobs, 1);
  EXPECT_EQ(spool::stats_totals(*s, 200).episodes_processed, 1) << "the start itself is inside";
  EXPECT_EQ(spool::stats_totals(*s, 301), spool::StatsTotals{});
  EXPECT_EQ(spool::stats_totals(*s).episodes_processed, 2);
}

TEST(StatsEvents, MissingRollupRowIsAnErrorForAllTime) {
  test::TempSpool s;
  // Removes the row and keeps the table. Reading all-time totals must then throw instead of
  // passing off the loss as zeros, while a window does not need the row at all.
  s.db().exec("DELETE FROM stats_rollup");
  EXPECT_THROW(spool::stats_totals(*s), Error);
  EXPECT_NO_THROW(spool::stats_totals(*s, 0));
}

TEST(ActivityCounters, TranscribedEventsRaiseTheCountersInThousandthsOfAMinute) {
  test::TempSpool s;
  auto& c = spool::activity_counters();
  // Other tests in this process may have counted before; look at the change.
  const std::uint64_t audio = c.audio_milliminutes.load();
  const std::uint64_t processing = c.processing_milliminutes.load();
  const std::uint64_t events = c.transcribed_events.load();

  // 1.2345 minutes are 1234.5 thousandths, cut to 1234. The negative processing time adds nothing,
  // yet the event itself is counted.
  spool::insert_stats_event(*s, "transcribed", "a", "", 1.2345, -5, 1, 0, 0, 0);
  EXPECT_EQ(c.audio_milliminutes.load() - audio, 1234u);
  EXPECT_EQ(c.processing_milliminutes.load() - processing, 0u) << "negative minutes count as 0";
  EXPECT_EQ(c.transcribed_events.load() - events, 1u);

  spool::insert_stats_event(*s, "failed", "a", "", 99, 99, 0, 0, 0, 0);
  spool::insert_stats_event(*s, "Transcribed", "a", "", 99, 99, 0, 0, 0, 0);
  EXPECT_EQ(c.transcribed_events.load() - events, 1u) << "only the exact kind \"transcribed\" counts";
  EXPECT_EQ(c.audio_milliminutes.load() - audio, 1234u);

  // A refused insert counts nothing.
  s.db().exec("DROP TRIGGER stats_rollup_insert; DROP TABLE stats_rollup");
  // The trigger aborts the insert, so the counters may only be raised after the row is in.
  // Counting first would add 7000 thousandths here for an event that was never stored.
  s.db().exec("CREATE TRIGGER refuse BEFORE INSERT ON stats_events BEGIN SELECT RAISE(ABORT, 'no'); END");
  EXPECT_THROW(spool::insert_stats_event(*s, "transcribed", "a", "", 7, 7, 1, 0, 0, 0), Error);
  EXPECT_EQ(c.transcribed_events.load() - events, 1u);
  EXPECT_EQ(c.audio_milliminutes.load() - audio, 1234u);
}

TEST(ActivityCounters, MinutesTurnIntoThousandthsCutTowardZero) {
  struct Case {
    double minutes;
    std::uint64_t want;
  };
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  // 0.0009 gives 0.9 thousandths, cut to 0. NaN and negatives become 0, and values too large for
  // 64 bits stop at the maximum. Converting such doubles directly to an integer is undefined in
  // C++, so the range has to be settled before the cast.
  const std::vector<Case> cases = {
      {1.2345, 1234}, {0.0009, 0},   {-5, 0},   {0, 0},      {std::nan(""), 0},
      {2.5, 2500},    {1e30, top},   {std::numeric_limits<double>::infinity(), top},
      {-std::numeric_limits<double>::infinity(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(spool::milliminutes(c.minutes), c.want) << c.minutes;
}

// ---- History

TEST(HistoryPage, PagesOverFinishedJobsNewestChangeFirst) {
  test::TempSpool s;
  std::vector<std::int64_t> finished;
  // Odd numbers are "done" and even ones "pending"; history lists both. Times rise with the ids,
  // so newest first is the reverse of creation. The three jobs after these are newer, at 5000, but
  // their states keep them out.
  for (int i = 0; i < 10; ++i) finished.push_back(job(s, fmt::format("ep{}", i), i % 2 ? "done" : "pending", 1000 + i));
  job(s, "queued", "queued", 5000);
  job(s, "working", "working", 5000);
  job(s, "failed", "failed", 5000);

  auto page = spool::history_page(*s, 10, 0);
  EXPECT_EQ(page.entries.size(), 10u);
  EXPECT_FALSE(page.has_more) << "exactly a page full";
  EXPECT_EQ(ids(page), std::vector<std::int64_t>(finished.rbegin(), finished.rend()));

  // The highest id with the oldest time: it must land on the second page, which shows that time is
  // compared before id.
  finished.push_back(job(s, "ep10", "done", 999));
  page = spool::history_page(*s, 10, 0);
  EXPECT_EQ(page.entries.size(), 10u);
  EXPECT_TRUE(page.has_more);
  page = spool::history_page(*s, 10, 10);
  EXPECT_EQ(ids(page), (std::vector<std::int64_t>{finished.back()}));
  EXPECT_FALSE(page.has_more);

  // Equal change times: the higher id first.
  s.db().exec("UPDATE jobs SET updated_at=7000 WHERE episode_id IN ('ep2','ep3')");
  page = spool::history_page(*s, 2, 0);
  EXPECT_EQ(ids(page), (std::vector<std::int64_t>{finished[3], finished[2]}));
  EXPECT_TRUE(page.has_more);

  // A limit of 0 returns no rows but still reports that there are some.
  page = spool::history_page(*s, 0, 0);
  EXPECT_TRUE(page.entries.empty());
  EXPECT_TRUE(page.has_more);
  // SQLite takes a negative LIMIT as no limit, so -3 passed straight through would return every
  // row.
  EXPECT_TRUE(spool::history_page(*s, -3, 0).entries.empty());
  // Fetching one row more than asked is a common way to learn whether more follow; at this limit,
  // adding 1 would overflow.
  EXPECT_EQ(spool::history_page(*s, std::numeric_limits<std::int64_t>::max(), 0).entries.size(), 11u);
}

TEST(HistoryPage, EntriesCarryCostAndLatestProcessingTime) {
  test::TempSpool s;
  const std::int64_t id = job(s, "ep", "done", 2000);
  s.db().exec(fmt::format("UPDATE jobs SET show_title='Show', artwork_url='https://a/b.png', audio_seconds=61.5, "
                          "classifier_version='v18' WHERE id={}",
                          id));
  const std::int64_t bare = job(s, "bare", "pending", 1000);

  // The last usage figure is the cost. 0.25 and 0.5 are exact in binary, so their sum can be
  // compared with 0.75 without a tolerance.
  spool::insert_processing_stage(*s, id, "transcription", {"p", "m", {}},
                                 processing::Usage{0, 0, 60, 1, 10, 0.25});
  spool::insert_processing_stage(*s, id, "classification", {"p", "m", {}},
                                 processing::Usage{10, 1, 0, 1, 10, 0.5});
  // A usage text that was damaged after the insert adds nothing to the cost.
  spool::insert_processing_stage(*s, id, "chapterTitles", {"p", "m", {}}, processing::Usage{0, 0, 0, 1, 1, 9});
  s.db().exec("UPDATE processing_stages SET usage='{broken' WHERE stage='chapterTitles'");
  // Stages of another job do not count.
  spool::insert_processing_stage(*s, bare + 100, "transcription", {"p", "m", {}},
                                 processing::Usage{0, 0, 0, 1, 1, 100});

  event_at(s, "transcribed", "ep", 1500);
  event_at(s, "transcribed", "ep", 1800);  // re-run
  event_at(s, "failed", "ep", 1900);
  event_at(s, "transcribed", "other", 2500);

  const auto page = spool::history_page(*s, 10, 0);
  ASSERT_EQ(page.entries.size(), 2u);
  const spool::HistoryEntry& e = page.entries[0];
  EXPECT_EQ(e.id, id);
  EXPECT_EQ(e.cost_usd, 0.75);
  // The latest "transcribed" event of this episode wins: not the failure at 1900, not the other
  // episode's 2500, and not the job's own change time of 2000.
  EXPECT_EQ(e.processed_at, 1800);
  EXPECT_EQ(json::to_value(e), (nlohmann::json{{"id", id},
                                              {"episodeId", "ep"},
                                              {"title", "Title ep"},
                                              {"show", "Show"},
                                              {"artworkURL", "https://a/b.png"},
                                              {"state", "done"},
                                              {"durationSeconds", 61.5},
                                              {"classifierVersion", "v18"},
                                              {"costUsd", 0.75},
                                              {"processedAt", 1800}}));

  const spool::HistoryEntry& b = page.entries[1];
  EXPECT_EQ(b.cost_usd, 0.0);
  // Compares the exact text, which fixes the key order, explicit nulls for absent values and a
  // cost written as 0.0. Doubled braces are how fmt writes a single one.
  EXPECT_EQ(json::write(b), fmt::format(R"({{"id":{},"episodeId":"bare","title":"Title bare","show":null,)"
                                        R"("artworkURL":null,"state":"pending","durationSeconds":null,)"
                                        R"("classifierVersion":null,"costUsd":0.0,"processedAt":null}})",
                                        bare));
}

TEST(HistoryPage, NeedsItsIndex) {
  test::TempSpool s;
  // A plain query would still run without the index, by scanning the table. One that names it with
  // INDEXED BY fails while being prepared, so the schema and this query have to change together.
  s.db().exec("DROP INDEX jobs_updated_at");
  try {
    spool::history_page(*s, 10, 0);
    FAIL() << "expected a prepare failure";
  } catch (const sqlite::SqliteError& e) {
    EXPECT_NE(std::string(e.what()).find("no such index"), std::string::npos) << e.what();
  }
}

// ---- Sharing list

TEST(ShareEvents, NewestFirstWithTheDestinationRule) {
  test::TempSpool s;
  share(s, "shared_account", "ep1", "One", 3, 0);
  spool::insert_stats_event(*s, "transcribed", "ep1", "One", 1, 1, 1, 0, 0, 0);
  share(s, "shared_crowdsource", "ep2", std::nullopt, 1, 4);
  share(s, "shared_account", std::nullopt, "Three", 0, 0);
  share(s, "shared_Crowdsource", "ep4", "Four", 1, 0);  // not a share kind: left out

  // Five events are stored; the "transcribed" one and the one with the capital C are not counted.
  EXPECT_EQ(spool::count_share_events(*s), 3);
  const auto all = spool::list_share_events(*s, 10, 0);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].destination, "account");
  EXPECT_FALSE(all[0].episode_id);
  EXPECT_EQ(all[0].title, "Three");
  EXPECT_EQ(all[0].count, 0);
  EXPECT_EQ(all[1].destination, "crowdsource");
  EXPECT_EQ(all[1].episode_id, "ep2");
  EXPECT_FALSE(all[1].title);
  EXPECT_EQ(all[1].count, 5) << "both fingerprint counts add up";
  EXPECT_EQ(all[2].destination, "account");
  EXPECT_EQ(all[2].episode_id, "ep1");
  EXPECT_EQ(all[2].count, 3);
  // The share helper sets no time, so this shows that the table's default fills in seconds since
  // 1970.
  EXPECT_GT(all[2].at, 1600000000);

  // The second number is an offset in rows: skipping the newest share, "Three", leaves ep2 first.
  const auto second = spool::list_share_events(*s, 1, 1);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].episode_id, "ep2");
  EXPECT_TRUE(spool::list_share_events(*s, 10, 3).empty());

  // Ordered by row id, not by time.
  s.db().exec("UPDATE stats_events SET at=1 WHERE title='Three'");
  // With its time set to 1 this event is the oldest by the clock, yet it was inserted after the
  // other shares and stays first.
  EXPECT_EQ(spool::list_share_events(*s, 1, 0)[0].title, "Three");
}

TEST(EpisodeTitles, TitleAndShowOfTheEpisodesJob) {
  test::TempSpool s;
  // An unknown episode gives an empty result, while a known one without a show gives a pair whose
  // second half is empty.
  EXPECT_FALSE(spool::episode_titles(*s, "none"));
  spool::enqueue(*s, "ep", "An episode");
  auto t = spool::episode_titles(*s, "ep");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->first, "An episode");
  EXPECT_FALSE(t->second);
  s.db().exec("UPDATE jobs SET show_title='A show'");
  EXPECT_EQ(spool::episode_titles(*s, "ep")->second, "A show");
}

TEST(QueueCounts, QueuedAndWorkingJobs) {
  test::TempSpool s;
  job(s, "q1", "queued", 1);
  job(s, "q2", "queued", 1);
  job(s, "w", "working", 1);
  job(s, "p", "pending", 1);
  job(s, "f", "failed", 1);
  // Queued jobs come first in the pair and working ones second; "pending" and "failed" jobs are in
  // neither.
  EXPECT_EQ(spool::queue_counts(*s), (std::pair<std::int64_t, std::int64_t>{2, 1}));
}
