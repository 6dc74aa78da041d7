/*
 * Drives the worker's claim and run cycle against a test application state and checks what it
 * leaves in the spool tables, the log and the live entries. The WorkerRun tests pass run_next_job
 * a lambda as the pipeline, so what that lambda throws decides the outcome; the WorkerPipeline
 * test uses the default pipeline with two local HTTP servers. A job starts only after a storage
 * check is in place, so these tests call storage_checked first, and they clear not_before to retry
 * without waiting. The other tests cover plain rules (concurrency limit, language, waits, folder
 * names), the cancel relay and the supervisor's threads.
 */
#include "worker.h"

#include <httplib.h>

#include <functional>
#include <regex>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stop_token>
#include <thread>

#include "errors.h"
#include "main_jobs.h"
#include "stats.h"
#include "work_dir.h"
#include "worker_gates.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/stand_in.h"
#include "support/test_state.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;

using test::rows;

// Returns the id of the new row, which later assertions use to select exactly that job. In a fresh
// spool the first id is 1, and the budget test relies on that.
std::int64_t queue(const AppState& s, const std::string& episode) {
  return s.spool.with([&](Spool& sp) { return spool::enqueue(sp, episode, "T"); });
}

TEST(WorkerLimit, Table) {
  processing::Processing local;
  for (auto* st : {&local.transcription, &local.classification, &local.diarization, &local.chapter_titles}) {
    st->provider = "local";
  }
  // The base policy meets every condition for a third job, with a speedup of exactly 1.5, so the
  // "slow" case at 1.49 shows that the bound itself still passes.
  compute::Policy overlap{true, false, true, compute::BenchmarkGate{"run 7", "two-whisper-gpu", 1.5, true, true}};
  // Both are byte counts, 15.5 GiB and 31 GiB. The second is exactly twice the first, and the "a
  // byte short" case shows that the lower bound is inclusive.
  const std::uint64_t two = 16642998272ull, three = 33285996544ull;
  struct Case {
    std::string name;
    processing::Processing settings;
    compute::Policy policy;
    std::optional<std::uint64_t> memory;
    int want;
  };
  // Each case starts from a fresh copy of the passing base, so a lower limit can only come from
  // the one value its lambda changes.
  auto with = [&](auto f) {
    Case c{"", local, overlap, three, 0};
    f(c);
    return c;
  };
  // The expected limits fall into two groups. A provider that is not exactly "local", unknown or
  // too little memory, or overlap switched off leaves 1 job. Losing the benchmark gate or the
  // second engine only costs the third job and leaves 2. NaN needs its own row because every
  // ordered comparison with it is false, so a test written as "speedup < 1.5" would let it pass.
  const std::vector<Case> cases = {
      with([](Case& c) { c.name = "all met"; c.want = 3; }),
      with([](Case& c) { c.name = "capital Local"; c.settings.diarization.provider = "Local"; c.want = 1; }),
      with([](Case& c) { c.name = "trailing blank"; c.settings.chapter_titles.provider = "local "; c.want = 1; }),
      with([](Case& c) { c.name = "memory unknown"; c.memory = std::nullopt; c.want = 1; }),
      with([&](Case& c) { c.name = "exactly two"; c.memory = two; c.want = 2; }),
      with([&](Case& c) { c.name = "a byte short"; c.memory = two - 1; c.want = 1; }),
      with([](Case& c) { c.name = "no overlap"; c.policy.overlap = false; c.want = 1; }),
      with([](Case& c) { c.name = "thermal failed"; c.policy.benchmark->thermal_passed = false; c.want = 2; }),
      with([](Case& c) { c.name = "blank evidence"; c.policy.benchmark->evidence = "   "; c.want = 2; }),
      with([](Case& c) { c.name = "slow"; c.policy.benchmark->speedup = 1.49; c.want = 2; }),
      with([](Case& c) { c.name = "nan"; c.policy.benchmark->speedup = std::nan(""); c.want = 2; }),
      with([](Case& c) { c.name = "no second engine"; c.policy.second_engine = false; c.want = 2; }),
  };
  for (const auto& c : cases) EXPECT_EQ(worker::concurrency_limit(c.settings, c.policy, c.memory), c.want) << c.name;
}

TEST(WorkerInputs, LanguageAndWaits) {
  using O = std::optional<std::string>;
  // The candidates are tried in order, but "auto" in any letter case ends the search with no tag:
  // here "de" and "fr" are not consulted. An empty or unparsable value is passed over instead, and
  // blanks around a tag are trimmed.
  EXPECT_EQ(worker::requested_language_tag(O("AUTO"), O("de"), O("fr")), std::nullopt);
  EXPECT_EQ(worker::requested_language_tag(O(""), O(" de "), O("fr")), O("de"));
  EXPECT_EQ(worker::requested_language_tag(O("not a language at all"), std::nullopt, O("fr")), O("fr"));
  EXPECT_EQ(worker::requested_language_tag(std::nullopt, std::nullopt, O("auto")), std::nullopt);
  // The wait is 10 seconds doubled per earlier attempt and capped at 300. Attempt 5 would give 10
  // * 32 = 320, so the cap first applies there.
  const std::int64_t waits[] = {10, 20, 40, 80, 160, 300, 300};
  for (int a = 0; a < 7; ++a) EXPECT_EQ(worker::defer_wait_seconds(a), waits[a]) << a;
}

// The storage sampler's first check, as it stands shortly after start: the
// worker's start gate reads it.
void storage_checked(AppState& s) {
  // The status is taken from the real work directory at the time of the call, so calling this
  // again also replaces a failed check that a test put in place.
  s.storage->check = stats::StorageCheck{std::chrono::steady_clock::now(), config::work_dir_status(s.config->work_dir())};
}

TEST(WorkerRun, OutcomesOfAnInjectedPipeline) {
  test::TestState st;
  AppState& s = *st;
  storage_checked(s);
  auto run_with = [&](const worker::Pipeline& p) { return worker::run_next_job(s, p); };

  // Nothing queued: no claim, no live entry.
  EXPECT_FALSE(run_with([](const AppState&, const Job&) { FAIL(); }));

  // Phone unreachable, across attempts: deferred, failures kept.
  const auto id = queue(s, "E");
  // Seven rounds take the wait through its whole table, including the second 300, which shows that
  // the cap holds.
  for (int attempt = 0; attempt < 7; ++attempt) {
    // A deferred job cannot be claimed until not_before has passed. Clearing it stands in for the
    // wait; without this the second round would find nothing to run.
    s.spool.with([&](Spool& sp) { sp.db().exec("UPDATE jobs SET not_before=NULL"); });
    ASSERT_TRUE(run_with([](const AppState&, const Job&) { throw PhoneUnreachable(); }));
    const std::int64_t waits[] = {10, 20, 40, 80, 160, 300, 300};
    // The range test yields 1 when the remaining wait is at most two seconds below the nominal
    // one, for instance 8 to 10 on the first attempt. The slack covers time passing between the
    // worker's write and this query. The failures column stays 0 because a deferral is not a
    // failure.
    EXPECT_EQ(rows(s, "SELECT state, failures, not_before - CAST(strftime('%s','now') AS INTEGER) BETWEEN " +
                          std::to_string(waits[attempt] - 2) + " AND " + std::to_string(waits[attempt]) + " FROM jobs"),
              std::vector<std::string>{"queued|0|1"})
        << attempt;
  }
  EXPECT_EQ(s.live_jobs.size(), 0u);

  // Permanent failure: its code, the detail with the code in front.
  s.spool.with([&](Spool& sp) { sp.db().exec("UPDATE jobs SET not_before=NULL"); });
  // The same job is used again, so its failures value of 1 afterwards comes from this permanent
  // failure alone and not from the seven deferrals before it.
  ASSERT_TRUE(run_with([](const AppState&, const Job&) { throw PermanentFailure("no_enclosure", "none here"); }));
  EXPECT_EQ(rows(s, "SELECT state, fail_code, error, failures FROM jobs WHERE id=" + std::to_string(id)),
            std::vector<std::string>{"failed|no_enclosure|no_enclosure: none here|1"});
  EXPECT_EQ(rows(s, "SELECT detail FROM activity WHERE kind='failed'"),
            std::vector<std::string>{"no_enclosure: none here"});

  // Other failures back off; the eighth exhausts.
  const auto other = queue(s, "F");
  // A failed attempt leaves a state and a wait that would keep the job from being claimed at once,
  // so both are reset before every round. The failures column is left alone, since its count is
  // what ends the retries at eight.
  for (int i = 0; i < 8; ++i) {
    s.spool.with([&](Spool& sp) {
      sp.db().exec("UPDATE jobs SET state='queued', not_before=NULL WHERE episode_id='F'");
    });
    ASSERT_TRUE(run_with([](const AppState&, const Job&) { throw Error("boom"); }));
  }
  EXPECT_EQ(rows(s, "SELECT state, fail_code, failures FROM jobs WHERE id=" + std::to_string(other)),
            std::vector<std::string>{"failed|attempts_exhausted|8"});
  EXPECT_EQ(rows(s, "SELECT detail FROM activity WHERE episode_id='F' AND kind='failed' ORDER BY id DESC LIMIT 1"),
            std::vector<std::string>{"attempts_exhausted: failed 8 times, not retrying: boom"});
  // Nine events are the one permanent failure of E plus the eight failed attempts of F. The seven
  // deferrals add none.
  EXPECT_EQ(rows(s, "SELECT count(*) FROM stats_events WHERE kind='failed'"), std::vector<std::string>{"9"});

  // A cancel requested while the pipeline ran wins over its outcome.
  const auto c = queue(s, "G");
  // The request is written to the job's row from inside the pipeline, after the claim, so the
  // worker can only notice it by looking at the row again once the pipeline has thrown. The plain
  // Error would otherwise have been recorded as a retryable failure.
  ASSERT_TRUE(run_with([&](const AppState& js, const Job&) {
    js.spool.with([&](Spool& sp) { sp.db().exec("UPDATE jobs SET cancel_requested=1 WHERE episode_id='G'"); });
    throw Error("whatever happened");
  }));
  EXPECT_EQ(rows(s, "SELECT state, fail_code, error FROM jobs WHERE id=" + std::to_string(c)),
            std::vector<std::string>{"failed|cancelled|cancelled by owner"});
  EXPECT_EQ(rows(s, "SELECT count(*) FROM activity WHERE episode_id='G' AND kind='failed'"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(s.live_jobs.size(), 0u);
}

// Runs one job per outcome and checks three log lines for each: the start, a line logged by the
// pipeline itself, and the end. The job and attempt suffix must be on all three, although the
// pipeline does not add it to its own message.
TEST(WorkerRun, EveryLineOfAJobNamesItAndItsLastLineSaysHowItEnded) {
  test::TestState st;
  AppState& s = *st;
  storage_checked(s);
  struct Case {
    std::string episode;
    std::function<void()> body;  // what the pipeline does after its own line
    std::string ended;           // the fields of "job ended" after episode=
  } cases[] = {
      {"ok", [] {}, "outcome=stored result=spool delivery=phone"},
      {"away", [] { throw PhoneUnreachable(); }, "outcome=deferred result=none delivery=none"},
      {"bad", [] { throw PermanentFailure("no_enclosure", "none here"); },
       "outcome=failed_permanently result=none delivery=none"},
      {"boom", [] { throw Error("boom"); }, "outcome=failed result=none delivery=none"},
  };
  for (const auto& c : cases) {
    // A new capture per case keeps the searches below from matching lines of an earlier job.
    test::LogCapture log("info");
    const auto id = queue(s, c.episode);
    ASSERT_TRUE(worker::run_next_job(s, [&](const AppState&, const Job&) {
      log::info("quillfen::transcribe", "inside the pipeline");
      c.body();
    }));
    // The newline searched for after this suffix proves that it closes the line. The attempt is 1
    // for each job because all four are new.
    const std::string ids = fmt::format(" job={} attempt=1", id);
    EXPECT_NE(log.text().find("starting episode=" + c.episode + ids + "\n"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("inside the pipeline" + ids + "\n"), std::string::npos) << log.text();
    const std::regex ended("job ended episode=" + c.episode + " " + c.ended + " elapsed=\\d+\\.\\d{3}s" + ids + "\n");
    EXPECT_TRUE(std::regex_search(log.text(), ended)) << log.text();
    // Nothing after the job is counted as its.
    log::info("quillfen::worker", "after the job");
    // The message is directly followed by the newline, so a job suffix still in force after the
    // run would make this search fail.
    EXPECT_NE(log.text().find("after the job\n"), std::string::npos) << log.text();
  }
  // The next attempt of a deferred job counts as the second.
  s.spool.with([&](Spool& sp) { sp.db().exec("UPDATE jobs SET not_before=NULL WHERE episode_id='away'"); });
  test::LogCapture log("info");
  // Only the wait of "away" was cleared, so it is the one claimed, while "boom" is still waiting
  // after its failure. It was queued second in a fresh spool, hence job 2, and its deferral counts
  // as an attempt although it does not count as a failure.
  ASSERT_TRUE(worker::run_next_job(s, [](const AppState&, const Job& j) { EXPECT_EQ(j.episode_id, "away"); }));
  EXPECT_NE(log.text().find("starting episode=away job=2 attempt=2\n"), std::string::npos) << log.text();
}

TEST(WorkerRun, ClaimFailuresAreLoggedOncePerRunAndFailNoJob) {
  test::TestState st;
  AppState& s = *st;
  storage_checked(s);
  test::LogCapture log("info");
  // Counts occurrences rather than testing for one, because the rule under test is exactly one
  // line per run of failures, however many claims fail.
  auto count = [&](std::string_view what) {
    std::size_t n = 0;
    for (auto at = log.text().find(what); at != std::string::npos; at = log.text().find(what, at + 1)) ++n;
    return n;
  };
  auto never = [](const AppState&, const Job&) { FAIL() << "no job was claimed"; };
  queue(s, "E");
  // The spool cannot be read: every claim fails the same way.
  s.spool.with([](Spool& sp) { sp.db().exec("ALTER TABLE jobs RENAME TO jobs_away"); });
  // With the table renamed, the claim's SQL fails. run_next_job must turn that into false instead
  // of letting the exception out, and must not blame the queued job for it.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(worker::run_next_job(s, never));
  EXPECT_EQ(count("could not claim a job"), 1u) << log.text();
  EXPECT_NE(log.text().find("no such table: jobs"), std::string::npos) << log.text();
  EXPECT_EQ(count("job failed"), 0u) << log.text();

  // The spool is back: the job runs and the run of failures is over.
  s.spool.with([](Spool& sp) { sp.db().exec("ALTER TABLE jobs_away RENAME TO jobs"); });
  // Set inside the pipeline, so that a true return value without a run would still be noticed.
  bool ran = false;
  EXPECT_TRUE(worker::run_next_job(s, [&](const AppState&, const Job& j) {
    ran = true;
    EXPECT_EQ(j.episode_id, "E");
  }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(count("claiming queued jobs again"), 1u) << log.text();
  EXPECT_EQ(rows(s, "SELECT count(*) FROM jobs WHERE episode_id='E'"), std::vector<std::string>{"1"});

  // A new run of failures is logged again, once.
  s.spool.with([](Spool& sp) { sp.db().exec("ALTER TABLE jobs RENAME TO jobs_away"); });
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(worker::run_next_job(s, never));
  EXPECT_EQ(count("could not claim a job"), 2u) << log.text();
  s.spool.with([](Spool& sp) { sp.db().exec("ALTER TABLE jobs_away RENAME TO jobs"); });
}

TEST(WorkerRun, AWorkStoragePauseIsLoggedOncePerRun) {
  test::TestState st;
  AppState& s = *st;
  test::LogCapture log("info");
  auto count = [&](std::string_view what) {
    std::size_t n = 0;
    for (auto at = log.text().find(what); at != std::string::npos; at = log.text().find(what, at + 1)) ++n;
    return n;
  };
  const std::string pause = "work storage unavailable; queued jobs paused";
  // Before the first check nothing is known yet: no pause to report.
  EXPECT_FALSE(worker::may_start_work(s));
  EXPECT_EQ(count(pause), 0u) << log.text();

  // A status that carries only a path and a reason counts as unavailable. The reason is repeated
  // in the log line.
  config::WorkDirStatus gone;
  gone.path = s.config->work_dir().string();
  gone.reason = "the disk went away";
  s.storage->check = stats::StorageCheck{std::chrono::steady_clock::now(), gone};
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(worker::may_start_work(s));
  EXPECT_EQ(count(pause), 1u) << log.text();
  EXPECT_NE(log.text().find("reason=the disk went away"), std::string::npos) << log.text();

  // The storage is back and a claim goes through; a new pause is logged again.
  storage_checked(s);
  queue(s, "E");
  // A claim that goes through is what closes the run of pauses and logs the recovery. After that,
  // the same failing status is reported once more.
  EXPECT_TRUE(worker::run_next_job(s, [](const AppState&, const Job&) {}));
  EXPECT_EQ(count("claiming queued jobs again"), 1u) << log.text();
  s.storage->check = stats::StorageCheck{std::chrono::steady_clock::now(), gone};
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(worker::may_start_work(s));
  EXPECT_EQ(count(pause), 2u) << log.text();
}

// The daemon's stop reaches the running job through its cancel flag, and
// leaves the job working for the next start's recovery: neither failed nor
// cancelled.
TEST(WorkerRun, AStopEndsTheRunningJobAndLeavesItForTheNextStart) {
  test::TestState st;
  AppState& s = *st;
  storage_checked(s);
  test::LogCapture log("info");
  const auto id = queue(s, "E");
  std::stop_source stop;
  // Tells the test thread that the pipeline is inside the job and already holds its cancel flag. A
  // stop requested earlier might come before the claim and test nothing.
  std::atomic<bool> running{false};
  std::thread job([&] {
    worker::run_next_job(
        s,
        [&](const AppState& js, const Job&) {
          // An engine that runs until its flag is raised.
          const process::StopFlag flag = main::job_cancel_flag(js);
          running = true;
          while (!flag->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          throw JobCancelled();
        },
        stop.get_token());
  });
  while (!running) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop.request_stop();
  job.join();
  // The pipeline ended with JobCancelled, yet the row shows no failure, code or error, because the
  // stop token and not the owner raised the flag.
  EXPECT_EQ(rows(s, "SELECT state, failures, fail_code IS NULL, error IS NULL FROM jobs WHERE id=" + std::to_string(id)),
            std::vector<std::string>{"working|0|1|1"});
  EXPECT_EQ(rows(s, "SELECT kind FROM activity WHERE episode_id='E' ORDER BY id"), std::vector<std::string>{"started"});
  EXPECT_NE(log.text().find("stopped; the job runs again at the next start episode=E"), std::string::npos) << log.text();
  EXPECT_EQ(s.live_jobs.size(), 0u);
  // Recovery returns the number of rows it put back in the queue, here the one job that was left
  // working.
  EXPECT_EQ(s.spool.with([](Spool& sp) { return spool::recover_interrupted_jobs(sp); }), 1);
  EXPECT_EQ(rows(s, "SELECT state FROM jobs WHERE id=" + std::to_string(id)), std::vector<std::string>{"queued"});

  // A job that finished before the stop keeps its outcome.
  s.spool.with([&](Spool& sp) { sp.db().exec("DELETE FROM jobs WHERE id=" + std::to_string(id)); });
  // The recovered row of E was just deleted, so F is the only job the next call can claim.
  const auto done = queue(s, "F");
  std::stop_source late;
  EXPECT_TRUE(worker::run_next_job(
      s,
      [&](const AppState& js, const Job& j) {
        // The pipeline stores its own final state before the stop arrives. The worker must then
        // leave the row as it is and not treat it as interrupted.
        js.spool.with([&](Spool& sp) { sp.db().exec("UPDATE jobs SET state='done' WHERE id=" + std::to_string(j.id)); });
        late.request_stop();
      },
      late.get_token()));
  EXPECT_EQ(rows(s, "SELECT state FROM jobs WHERE id=" + std::to_string(done)), std::vector<std::string>{"done"});
}

TEST(WorkerRun, BudgetReachedPausesTheQueue) {
  test::TestState st;
  AppState& s = *st;
  storage_checked(s);
  // Only the chapter titles use the provider with a budget; the other stages are local. One
  // exhausted provider is still enough to hold the whole job back.
  test::write_file(st.data_dir() / "processing.json", R"({
  "providers": [{"id": "p", "baseUrl": "https://p.example/v1", "budgetUsd": 5}],
  "transcription": {"provider": "local", "model": "m"},
  "classification": {"provider": "local", "model": "m"},
  "diarization": {"provider": "local", "model": "none"},
  "chapterTitles": {"provider": "p", "model": "m"}
})");
  queue(s, "E");
  processing::Usage spent;
  spent.estimated_cost_usd = 5.0;
  // The cost is booked on job 1, the row just queued. Spending 5.0 of a budget of 5 already counts
  // as reached, so the limit is inclusive.
  s.spool.with([&](Spool& sp) { spool::insert_processing_stage(sp, 1, "chapterTitles", processing::Stage{"p", "m", {}}, spent); });
  EXPECT_FALSE(worker::run_next_job(s, [](const AppState&, const Job&) { FAIL(); }));
  EXPECT_EQ(rows(s, "SELECT state FROM jobs WHERE episode_id='E'"), std::vector<std::string>{"queued"});
}

// The threads of this process right now.
std::size_t threads_now() {
  std::size_t n = 0;
  // On Linux this directory has one entry per live thread of the process, so the count includes
  // threads started by libraries as well as the test's own.
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(WorkerSupervisor, IdleTicksStartNoThreadAndAClaimedJobRunsOnItsOwn) {
  test::TestState st;
  AppState& s = *st;
  storage_checked(s);
  std::atomic<int> ran{0};
  std::atomic<bool> on_supervisor{false};
  std::thread::id supervisor_id;
  const std::size_t before = threads_now();
  {
    std::jthread supervisor([&](std::stop_token stop) {
      supervisor_id = std::this_thread::get_id();
      worker::run_worker(s, stop, [&](const AppState&, const Job&) {
        // Stored before the counter is raised: the test reads this flag once it has seen ran reach
        // 1, so the reverse order could show it a stale value.
        on_supervisor = std::this_thread::get_id() == supervisor_id;
        ++ran;
      });
    });
    // The supervisor and its delivery ticker, nothing else while idle.
    ASSERT_TRUE(test::eventually([&] { return threads_now() == before + 2; })) << threads_now() - before;
    // Keeps the highest count out of 50 samples taken over about 2.5 seconds, so a thread that
    // lives only briefly has a good chance of being seen.
    std::size_t most = 0;
    {
      // Every tick's claim (and the ticker's look at the spool) waits here: a
      // thread started for a tick would stay in sight while it waits.
      auto held = s.spool.lock();
      for (int i = 0; i < 50; ++i) {
        most = std::max(most, threads_now());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    EXPECT_EQ(most, before + 2);
    EXPECT_EQ(ran.load(), 0);

    // The spool lock was released at the end of the block above. Queuing needs the spool itself
    // and would block while it was held.
    queue(s, "E");
    ASSERT_TRUE(test::eventually([&] { return ran.load() == 1; }));
    EXPECT_FALSE(on_supervisor.load());
  }
  // Leaving the block destroys the jthread, which requests a stop and joins. An equal count then
  // shows that the ticker and the job's thread have ended too.
  EXPECT_EQ(threads_now(), before);
}

TEST(WorkerPipeline, NoSpeechModelFailsBeforeAnyAudioIsFetched) {
  test::StandIn phone;
  test::StandIn publisher;
  // The audio can really be fetched here, so an empty request list at the end means that nobody
  // asked for it.
  publisher.get("/a.mp3", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "audio/mpeg"); });
  publisher.start();
  const std::string audio = publisher.url() + "/a.mp3";
  phone.get("/library/episodes/E", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"id":"E","title":"The Episode","audioURL":")" + audio + R"("})", "application/json");
  });
  phone.start();
  test::TestStateOptions o;
  o.device_url = phone.url();
  test::TestState st(o);
  AppState& s = *st;
  storage_checked(s);
  // The title is left empty so that the title found later must have come from the phone's reply.
  s.spool.with([&](Spool& sp) { sp.db().exec("INSERT INTO jobs(episode_id,title) VALUES('E','')"); });
  ASSERT_TRUE(worker::run_next_job(s));
  // A missing speech library is an ordinary failure: it is counted, has no fail code and may be
  // retried after about 300 seconds. The title shows that the episode was looked up before the
  // engine was checked.
  EXPECT_EQ(rows(s, "SELECT state, failures, fail_code IS NULL, title, "
                    "not_before - CAST(strftime('%s','now') AS INTEGER) BETWEEN 295 AND 300 FROM jobs"),
            std::vector<std::string>{"failed|1|1|The Episode|1"});
  EXPECT_EQ(rows(s, "SELECT error FROM jobs"),
            std::vector<std::string>{"could not initialize sherpa-onnx Parakeet: sherpa-onnx is not available: "
                                     "/nonexistent/quillfen-tests/libsherpa-onnx-c-api.so: cannot open shared object "
                                     "file: No such file or directory"});
  EXPECT_EQ(rows(s, "SELECT kind FROM activity ORDER BY id"), (std::vector<std::string>{"started", "failed"}));
  EXPECT_EQ(rows(s, "SELECT count(*) FROM stats_events WHERE kind='failed'"), std::vector<std::string>{"1"});
  EXPECT_TRUE(publisher.requests().empty());
  EXPECT_FALSE(fs::exists(s.config->work_dir() / "work"));
}

TEST(WorkerFolders, DistinctAndInside) {
  const fs::path work = "/w";
  std::set<fs::path> seen;
  // These ids would cause trouble if used as folder names directly: one climbs out of the parent,
  // one adds a level, "%41" would equal "A" after percent decoding, and 300 characters exceed the
  // 255 bytes that common file systems allow for a name.
  for (const std::string& id : std::vector<std::string>{"../x", "a/b", "%41", "A", std::string(300, 'z')}) {
    const fs::path f = worker::job_folder(work, id);
    EXPECT_EQ(f.parent_path(), work / "work") << id;
    seen.insert(f);
  }
  EXPECT_EQ(seen.size(), 5u);
}

TEST(WorkerRelay, CarriesTheCancelAndEndsOnItsOwnStop) {
  auto stop = process::make_stop_flag(), watched = process::make_stop_flag();
  std::thread relay([&] { worker::cancel_relay(stop, watched); });
  watched->store(true);
  relay.join();
  EXPECT_TRUE(stop->load());
  auto stop2 = process::make_stop_flag(), never = process::make_stop_flag();
  // With its own stop already raised, the relay must return without waiting for the watched flag,
  // which it only reads.
  stop2->store(true);
  worker::cancel_relay(stop2, never);  // returns at once
  EXPECT_FALSE(never->load());
}

}  // namespace
}  // namespace quillfen
