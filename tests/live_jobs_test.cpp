// The live job table: entries, the job in progress, cancel flags and the
// cancel check against the spool.
#include <gtest/gtest.h>

#include "errors.h"
#include "main_jobs.h"
#include "support/test_state.h"

using namespace quillfen;

namespace {

AppState for_job(const AppState& state, std::int64_t id) {
  AppState copy = state;
  copy.current_job_id = id;
  return copy;
}

std::int64_t queue(test::TestState& t, const std::string& episode) {
  return t->spool.with([&](Spool& s) { return spool::enqueue(s, episode, "T"); });
}

void request_cancel(test::TestState& t, std::int64_t id) {
  t->spool.with([&](Spool& s) { s.db().exec(fmt::format("UPDATE jobs SET cancel_requested=1 WHERE id={}", id)); });
}

}  // namespace

TEST(LiveJobs, JobInProgressIsTheLowestPositiveKey) {
  test::TestState t;
  EXPECT_FALSE(t->live_jobs.in_progress());
  main::add_live_job(for_job(*t, -7), "first-pass", "P");
  EXPECT_FALSE(t->live_jobs.in_progress()) << "a first pass never shows as the job in progress";
  main::add_live_job(for_job(*t, 9), "ep-9", "Nine");
  main::add_live_job(for_job(*t, 7), "ep-7", "Seven");
  auto shown = t->live_jobs.in_progress();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->job_id, 7);
  EXPECT_EQ(shown->episode_id, "ep-7");
  EXPECT_EQ(shown->phase, "starting");
  EXPECT_EQ(shown->lane, "io");
  EXPECT_EQ(shown->lane_state, "running");
  EXPECT_EQ(shown->progress, 0);

  main::remove_live_job(for_job(*t, 7));
  EXPECT_EQ(t->live_jobs.in_progress()->job_id, 9);
  EXPECT_EQ(t->live_jobs.size(), 2u);
}

TEST(LiveJobs, UpdatesReachOnlyTheStatesOwnEntry) {
  test::TestState t;
  const AppState job = for_job(*t, 4);
  main::add_live_job(job, "ep-4", "Four");
  main::set_job_phase(job, "transcribing");
  main::set_job_live_info(job, "gpu", "waiting");
  auto e = t->live_jobs.get(4);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->phase, "transcribing");
  EXPECT_EQ(e->lane, "gpu");
  EXPECT_EQ(e->lane_state, "waiting");
  main::set_job_phase_blocking(job, "detecting segments");
  EXPECT_EQ(t->live_jobs.get(4)->phase, "detecting segments");

  // A state without a job, and one whose job has no entry, change nothing.
  for (const AppState& other : {*t, for_job(*t, 5)}) {
    main::set_job_phase(other, "downloading");
    main::set_job_live_info(other, "cpu", "running");
    main::remove_live_job(other);
    process::StopFlag loose = main::job_cancel_flag(other);
    ASSERT_TRUE(loose);
    EXPECT_FALSE(loose->load());
    loose->store(true);
    EXPECT_FALSE(main::job_cancel_flag(other)->load()) << "a loose flag is stored nowhere";
  }
  EXPECT_EQ(t->live_jobs.size(), 1u);
  EXPECT_EQ(t->live_jobs.get(4)->phase, "detecting segments");
  EXPECT_FALSE(t->live_jobs.get(4)->cancel->load());
  EXPECT_NO_THROW(main::check_cancel_requested(*t));
}

TEST(LiveJobs, InsertingAgainReplacesTheEntryAndItsFlag) {
  test::TestState t;
  const AppState job = for_job(*t, 3);
  process::StopFlag old = main::add_live_job(job, "ep-3", "Old");
  old->store(true);
  process::StopFlag fresh = main::add_live_job(job, "ep-3", "New");
  EXPECT_FALSE(fresh->load());
  EXPECT_EQ(t->live_jobs.get(3)->title, "New");
  EXPECT_TRUE(old->load());
}

TEST(LiveJobs, CancelRequestBecomesJobCancelledOnEveryLaterCall) {
  test::TestState t;
  const std::int64_t id = queue(t, "ep-1");
  const AppState job = for_job(*t, id);
  process::StopFlag flag = main::add_live_job(job, "ep-1", "T");
  EXPECT_NO_THROW(main::check_cancel_requested(job));
  EXPECT_FALSE(flag->load());

  request_cancel(t, id);
  EXPECT_THROW(main::check_cancel_requested(job), JobCancelled);
  EXPECT_TRUE(flag->load());
  // The row is rewritten (a retry clears the request): the flag stays set.
  t->spool.with([&](Spool& s) { s.db().exec("UPDATE jobs SET cancel_requested=0"); });
  try {
    main::check_cancel_requested(job);
    FAIL() << "no JobCancelled";
  } catch (const JobCancelled& e) {
    EXPECT_STREQ(e.what(), "cancelled by owner");
  }

  // The entry is gone; the flag someone still holds keeps its value.
  main::remove_live_job(job);
  EXPECT_TRUE(flag->load());
  EXPECT_FALSE(main::job_cancel_flag(job)->load());
}

TEST(LiveJobs, FirstPassReadsItsJobsRowAndMissingRowsAreNoCancel) {
  test::TestState t;
  const std::int64_t id = queue(t, "ep-1");
  const AppState first_pass = for_job(*t, -id);
  process::StopFlag flag = main::add_live_job(first_pass, "ep-1", "T");
  request_cancel(t, id);
  EXPECT_THROW(main::check_cancel_requested(first_pass), JobCancelled);
  EXPECT_TRUE(flag->load());

  // No row at all for job 99 (with or without an entry): no cancel.
  const AppState ghost = for_job(*t, 99);
  EXPECT_NO_THROW(main::check_cancel_requested(ghost));
  main::add_live_job(ghost, "ghost", "G");
  EXPECT_NO_THROW(main::check_cancel_requested(ghost));
}

TEST(LiveJobs, FailedSpoolReadIsThrownAndLeavesTheFlag) {
  test::TestState t;
  const AppState job = for_job(*t, 1);
  process::StopFlag flag = main::add_live_job(job, "ep-1", "T");
  t->spool.with([&](Spool& s) { s.db().exec("DROP TABLE jobs"); });
  EXPECT_THROW(
      {
        try {
          main::check_cancel_requested(job);
        } catch (const JobCancelled&) {
          ADD_FAILURE() << "a failed read is no cancel";
        }
      },
      std::exception);
  EXPECT_FALSE(flag->load());
}
