/*
 * Checks how job results, previews, languages and speaker names are written to the jobs table and
 * read back. Most tests follow one path: working_job puts a job into the working state,
 * mark_job_pending stores an output, raw SQL then bends single columns, and the readers are
 * compared with what was stored. Two readers of differing strictness run through the file:
 * pending_results marks or empties damaged JSON and goes on, while job_result_by_episode throws
 * for damaged cues or lists. The tests that use a database each build their own TempSpool, so no
 * rows pass from one test to another.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "errors.h"
#include "spool.h"
#include "support/temp_spool.h"

using namespace quillfen;
using test::query_int;
using test::query_rows;
using test::query_text;

namespace {

// A job claimed by the worker: state working, ready for its results.
std::int64_t working_job(test::TempSpool& s, const std::string& episode) {
  // The title is derived from the episode, so "ep-full" gives "Title ep-full", which the
  // round-trip test checks by value.
  const std::int64_t id = spool::enqueue(*s, episode, "Title " + episode);
  // The state is set directly in SQL, with no worker involved. It matters for previews, which are
  // stored for working jobs only.
  s.db().exec(fmt::format("UPDATE jobs SET state='working' WHERE id={}", id));
  return id;
}

// Word timings are left at the default of Cue, so a test that needs them adds them to the returned
// cue, as full_output does.
Cue cue(double start, double end, std::string text, std::optional<std::string> speaker = std::nullopt) {
  Cue c;
  c.start = start;
  c.end = end;
  c.text = std::move(text);
  c.speaker = std::move(speaker);
  return c;
}

// Gives a non-empty value to every field that expect_same_results compares, so a column that is
// dropped on the way shows up as a difference. Each call builds the same values again, which lets
// a test compare with full_output() instead of keeping the stored object. The damaged-list test
// also relies on all four lists having entries here.
spool::JobOutput full_output() {
  spool::JobOutput o;
  o.engine = "parakeet-tdt-0.6b";
  // One cue has a speaker and words and the other has neither, so both the present and the absent
  // form go through storage.
  Cue first = cue(0, 1.5, "Hello there", "SPEAKER_00");
  first.words = std::vector<Word>{{0, 0.5, "Hello"}, {0.6, 1.5, "there"}};
  o.cues = {first, cue(1.5, 3.25, "and welcome")};
  o.audio_seconds = 3600.5;
  o.audio_sha256 = std::string(64, 'a');
  o.chapters = {{0, "Intro"}, {120.5, "Main"}};
  o.segments = {Segment{segments::Kind::ad_mid_roll, segments::Source::recurrence, 300, 360.5, 0.9}};
  // Each inner pair starts with a string, so nlohmann::json builds an object here, while {1, 2, 3}
  // becomes an array.
  o.fingerprint = nlohmann::json{{"v", 2}, {"hashes", {1, 2, 3}}};
  o.audio_bytes = 123456789;
  o.classifier_version = "tavro-segments-18";
  o.content_spans = {ContentSpan{0, 300, Verification::tavro, 0.8, 2}};
  o.detected_language = "en";
  o.language_confidence = 0.97;
  o.suggested_chapters = {{60, "Suggested"}};
  return o;
}

// Holds for undamaged results only, because the last check requires damaged to be unset. The
// engine and the job's language are not compared here; a test that cares checks r.job.engine and
// r.language itself. Doubles are compared exactly, so values such as 0.97 must survive storage
// without rounding.
void expect_same_results(const JobResult& r, const spool::JobOutput& o) {
  EXPECT_EQ(r.cues, o.cues);
  EXPECT_EQ(r.audio_seconds, o.audio_seconds);
  EXPECT_EQ(r.audio_sha256, o.audio_sha256);
  EXPECT_EQ(r.chapters, o.chapters);
  EXPECT_EQ(r.segments, o.segments);
  EXPECT_EQ(r.fingerprint, o.fingerprint);
  EXPECT_EQ(r.audio_bytes, o.audio_bytes);
  EXPECT_EQ(r.classifier_version, o.classifier_version);
  EXPECT_EQ(r.content_spans, o.content_spans);
  EXPECT_EQ(r.detected_language, o.detected_language);
  EXPECT_EQ(r.language_confidence, o.language_confidence);
  EXPECT_EQ(r.suggested_chapters, o.suggested_chapters);
  EXPECT_FALSE(r.damaged);
}

}  // namespace

// ---- Storing results

TEST(MarkJobPending, EmptyListsStoreNullChaptersAndEmptyArraysAndReadBackEmpty) {
  test::TempSpool s;
  const std::int64_t id = working_job(s, "ep");
  // A leftover error and a progress of 0.4 are planted so that the row check below proves both are
  // overwritten: the error becomes NULL and the progress 1.0.
  s.db().exec(fmt::format("UPDATE jobs SET error='earlier', progress=0.4 WHERE id={}", id));
  spool::store_job_preview(*s, id, nlohmann::json{{"partial", true}});
  // Without this the later check that the preview is gone could pass merely because none was ever
  // stored.
  ASSERT_TRUE(spool::job_preview(*s, id));

  // The lists, the fingerprint and the detected language are left unset on purpose, to see which
  // of them become NULL and which an empty array.
  spool::JobOutput o;
  o.engine = "whisper";
  o.audio_seconds = 12.5;
  o.audio_sha256 = "abc";
  o.audio_bytes = 42;
  o.classifier_version = "v1";
  spool::mark_job_pending(*s, id, o);

  // Empty chapters and suggested chapters are stored as NULL, but empty cues, segments and content
  // spans as []. For cues the difference has meaning: [] is a transcript with no text, while NULL
  // counts as no stored transcript at all.
  EXPECT_EQ(query_rows(s.db(), fmt::format("SELECT state, progress, engine, error, cues, chapters, segments, "
                                           "content_spans, suggested_chapters, fingerprint, detected_language, "
                                           "language_confidence, audio_seconds, audio_bytes FROM jobs WHERE id={}",
                                           id)),
            (std::vector<std::string>{"pending|1.0|whisper|NULL|[]|NULL|[]|[]|NULL|NULL|NULL|NULL|12.5|42"}));
  EXPECT_FALSE(spool::job_preview(*s, id)) << "a job with a stored result has no preview";

  const auto results = spool::pending_results(*s);
  ASSERT_EQ(results.size(), 1u);
  const JobResult& r = results[0];
  EXPECT_EQ(r.job.id, id);
  EXPECT_EQ(r.job.state, JobState::Pending);
  EXPECT_TRUE(r.cues.empty());
  EXPECT_TRUE(r.chapters.empty());
  EXPECT_TRUE(r.segments.empty());
  EXPECT_TRUE(r.content_spans.empty());
  EXPECT_TRUE(r.suggested_chapters.empty());
  EXPECT_FALSE(r.fingerprint);
  EXPECT_FALSE(r.damaged) << "an empty transcript that was stored as such is not damage";
}

TEST(MarkJobPending, StoredResultsReadBackThroughBothReaders) {
  test::TempSpool s;
  const std::int64_t id = working_job(s, "ep-full");
  const spool::JobOutput o = full_output();
  spool::mark_job_pending(*s, id, o);
  // The language is set by a call of its own after the results are stored, so this also shows that
  // a pending job still accepts one.
  spool::set_job_language(*s, id, "en-US");

  const auto pending = spool::pending_results(*s);
  ASSERT_EQ(pending.size(), 1u);
  expect_same_results(pending[0], o);
  EXPECT_EQ(pending[0].job.engine, o.engine);
  EXPECT_EQ(pending[0].language, "en-US");

  const auto by_episode = spool::job_result_by_episode(*s, "ep-full");
  ASSERT_TRUE(by_episode);
  expect_same_results(*by_episode, o);
  EXPECT_EQ(by_episode->job.title, "Title ep-full");
  EXPECT_EQ(by_episode->language, "en-US");

  // A damaged language reads as none there too, without failing the read.
  s.db().exec(fmt::format("UPDATE jobs SET language=X'00ff' WHERE id={}", id));
  const auto damaged = spool::pending_results(*s);
  ASSERT_EQ(damaged.size(), 1u);
  EXPECT_EQ(damaged[0].language, std::nullopt);
  expect_same_results(damaged[0], o);
  EXPECT_EQ(spool::job_result_by_episode(*s, "ep-full")->language, std::nullopt);
}

TEST(MarkJobPending, CancelRequestedOrMissingJobStoresNothingAndFailsCancelled) {
  test::TempSpool s;
  const std::int64_t id = working_job(s, "ep");
  // The preview has to be stored before cancel_requested is set, because a job with a cancel
  // request no longer accepts previews.
  spool::store_job_preview(*s, id, nlohmann::json{{"partial", 1}});
  s.db().exec(fmt::format("UPDATE jobs SET cancel_requested=1 WHERE id={}", id));
  // The whole row is captured, so a change to any column by the refused call would be noticed.
  const auto before = query_rows(s.db(), fmt::format("SELECT * FROM jobs WHERE id={}", id));

  // A try block is used instead of EXPECT_THROW because the message is checked as well as the
  // type.
  try {
    spool::mark_job_pending(*s, id, full_output());
    FAIL() << "expected JobCancelled";
  } catch (const JobCancelled& e) {
    EXPECT_STREQ(e.what(), "cancelled by owner");
  }
  EXPECT_EQ(query_rows(s.db(), fmt::format("SELECT * FROM jobs WHERE id={}", id)), before);
  EXPECT_EQ(spool::job_preview(*s, id), (nlohmann::json{{"partial", 1}})) << "the preview stays";

  // The spool holds one job, so id + 100 matches no row. A missing job fails in the same way as a
  // cancelled one, and the count shows that no row was added for it.
  EXPECT_THROW(spool::mark_job_pending(*s, id + 100, full_output()), JobCancelled);
  EXPECT_EQ(query_int(s.db(), "SELECT COUNT(*) FROM jobs"), 1);
}

// The results are stored before the preview goes: a failed delete is
// reported, but the stored results and the pending state stand.
TEST(MarkJobPending, APreviewDeleteFailureIsReportedWithTheResultsKept) {
  test::TempSpool s;
  const std::int64_t id = working_job(s, "ep");
  // With the table gone, removing the preview must fail, while the update of the jobs row can
  // still succeed.
  s.db().exec("DROP TABLE job_previews");
  EXPECT_THROW(spool::mark_job_pending(*s, id, full_output()), sqlite::SqliteError);
  // The state is read straight from the table to show that the error did not roll the update back.
  EXPECT_EQ(query_text(s.db(), fmt::format("SELECT state FROM jobs WHERE id={}", id)), "pending");
  const auto r = spool::job_result_by_episode(*s, "ep");
  ASSERT_TRUE(r);
  expect_same_results(*r, full_output());
}

// ---- Reading results

TEST(PendingResults, OnlyDeliverablePendingJobsInIdOrder) {
  test::TempSpool s;
  std::vector<std::int64_t> ids;
  for (const char* ep : {"a", "b", "c", "d"}) {
    const std::int64_t id = working_job(s, ep);
    spool::mark_job_pending(*s, id, full_output());
    ids.push_back(id);
  }
  // Job b is held back for 600 seconds, far longer than the test runs. Job c below gets a time 5
  // seconds in the past, which no longer holds it back, and job d is already done. That leaves a
  // and c.
  s.db().exec(fmt::format("UPDATE jobs SET not_before=CAST(strftime('%s','now') AS INTEGER) + 600 WHERE id={}",
                          ids[1]));
  s.db().exec(fmt::format("UPDATE jobs SET not_before=CAST(strftime('%s','now') AS INTEGER) - 5 WHERE id={}",
                          ids[2]));
  s.db().exec(fmt::format("UPDATE jobs SET state='done' WHERE id={}", ids[3]));
  // A queued job has no results yet and must not be listed either.
  spool::enqueue(*s, "queued-one", "");

  std::vector<std::int64_t> got;
  for (const JobResult& r : spool::pending_results(*s)) got.push_back(r.job.id);
  EXPECT_EQ(got, (std::vector<std::int64_t>{ids[0], ids[2]}));

  // Clearing not_before releases b, and it comes back between a and c because the order follows
  // the id, not the time of release.
  s.db().exec(fmt::format("UPDATE jobs SET not_before=NULL WHERE id={}", ids[1]));
  got.clear();
  for (const JobResult& r : spool::pending_results(*s)) got.push_back(r.job.id);
  EXPECT_EQ(got, (std::vector<std::int64_t>{ids[0], ids[1], ids[2]}));
}

// Stored cues that no longer read must never be handed to the delivery as an
// empty transcript: delivery would send it and then clear the real text.
TEST(PendingResults, DamagedCuesAreMarkedWithTheirErrorAndStoredDataStays) {
  test::TempSpool s;
  // The intact job is created first and so has the lowest id. It is expected at results[0], which
  // shows that damaged rows after it do not affect it.
  const std::int64_t good = working_job(s, "good");
  spool::mark_job_pending(*s, good, full_output());

  struct Case {
    std::string episode;
    std::optional<std::string> cues;  // written raw; nullopt writes NULL
    std::string error_part;
  };
  // The first case is broken JSON, the next two are valid JSON of the wrong shape, and the last
  // has no value at all. Each must give an error text of its own.
  const std::vector<Case> cases = {
      {"truncated", R"([{"start":0,"end":1,"text":"hel)", "the stored cues do not parse: "},
      {"missing-field", R"([{"start":0,"text":"hello"}])", "missing field `end`"},
      {"not-an-array", R"({"cues":[]})", "expected a sequence"},
      {"null-cues", std::nullopt, "the job has no stored cues"},
  };
  // The pointers refer to elements of cases, which is const and outlives the map, so they stay
  // valid.
  std::map<std::int64_t, const Case*> by_id;
  for (const Case& c : cases) {
    const std::int64_t id = working_job(s, c.episode);
    spool::mark_job_pending(*s, id, full_output());
    // Bound parameters let one statement write either the raw text or NULL.
    sqlite::Statement u = s.db().prepare("UPDATE jobs SET cues=?2 WHERE id=?1");
    u.bind_all(id, c.cues).run();
    by_id[id] = &c;
  }
  const auto before = query_rows(s.db(), "SELECT * FROM jobs ORDER BY id");

  const auto results = spool::pending_results(*s);
  // Four damaged jobs and the intact one make five results: damaged jobs are still listed, not
  // skipped.
  ASSERT_EQ(results.size(), cases.size() + 1);
  EXPECT_EQ(results[0].job.id, good);
  EXPECT_FALSE(results[0].damaged);
  EXPECT_EQ(results[0].cues, full_output().cues);
  for (std::size_t i = 1; i < results.size(); ++i) {
    const JobResult& r = results[i];
    const Case& c = *by_id.at(r.job.id);
    ASSERT_TRUE(r.damaged) << c.episode;
    EXPECT_NE(r.damaged->find(c.error_part), std::string::npos) << c.episode << ": " << *r.damaged;
    EXPECT_TRUE(r.cues.empty()) << c.episode;
    // The rest of the row still reads, so the delivery can name the job.
    EXPECT_EQ(r.job.episode_id, c.episode);
    EXPECT_EQ(r.segments, full_output().segments) << c.episode;
  }
  EXPECT_EQ(query_rows(s.db(), "SELECT * FROM jobs ORDER BY id"), before) << "reading changes nothing";

  // The strict reader refuses the same damage with an error.
  EXPECT_THROW(spool::job_result_by_episode(*s, "truncated"), Error);
  EXPECT_THROW(spool::job_result_by_episode(*s, "missing-field"), Error);
  EXPECT_FALSE(spool::job_result_by_episode(*s, "null-cues")) << "no stored cues: no result";
}

// Each job is named after the column it damages, so c.column serves both as the column to break
// and as the episode to look up.
TEST(PendingResults, DamagedListsAreEmptyThereButAnErrorByEpisode) {
  test::TempSpool s;
  struct Case {
    const char* column;
    const char* expected_error;
  };
  const std::vector<Case> cases = {
      {"chapters", "reading the stored chapters"},
      {"segments", "reading the stored segments"},
      {"content_spans", "reading the stored content_spans"},
      {"suggested_chapters", "reading the stored suggested_chapters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    const std::int64_t id = working_job(s, c.column);
    spool::mark_job_pending(*s, id, full_output());
    // The fingerprint is broken in every case too, to show that it never marks the result damaged.
    // The doubled brace is fmt's escape, so the stored text is {broken.
    s.db().exec(fmt::format("UPDATE jobs SET {}='not json', fingerprint='{{broken' WHERE id={}", c.column, id));

    JobResult r;
    // Jobs from earlier cases stay pending in the same spool, so by the fourth case four results
    // come back and the right one is picked by id.
    for (JobResult& p : spool::pending_results(*s))
      if (p.job.id == id) r = std::move(p);
    // Stops the test if the job was not listed, since the checks below would otherwise run on a
    // default JobResult.
    ASSERT_EQ(r.job.id, id);
    EXPECT_FALSE(r.damaged) << "only the transcript marks a result damaged";
    EXPECT_FALSE(r.fingerprint);
    const std::string col = c.column;
    // Each of these four lines checks both directions. For the case "chapters" the chapters must
    // be empty, and the other three lists must still have their entries.
    EXPECT_EQ(r.chapters.empty(), col == "chapters");
    EXPECT_EQ(r.segments.empty(), col == "segments");
    EXPECT_EQ(r.content_spans.empty(), col == "content_spans");
    EXPECT_EQ(r.suggested_chapters.empty(), col == "suggested_chapters");

    try {
      spool::job_result_by_episode(*s, c.column);
      // ADD_FAILURE does not leave the test, so the remaining columns are still tried.
      ADD_FAILURE() << "expected a parse error";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected_error), std::string::npos) << e.what();
    }
  }

  // A value of the wrong storage class is a decoding error, not damage: the
  // whole read fails rather than hand back a partial queue.
  s.db().exec("UPDATE jobs SET audio_bytes='many' WHERE episode_id='segments'");
  EXPECT_THROW(spool::pending_results(*s), Error);
}

TEST(JobResultByEpisode, NoneWithoutStoredCuesAndEmptyListsForNull) {
  test::TempSpool s;
  EXPECT_FALSE(spool::job_result_by_episode(*s, "nobody"));
  spool::enqueue(*s, "queued", "");
  EXPECT_FALSE(spool::job_result_by_episode(*s, "queued"));
  const std::int64_t done = working_job(s, "done");
  spool::mark_job_pending(*s, done, full_output());
  // Only the cues are cleared and the other stored columns keep their values, so missing cues
  // alone are enough to give no result.
  s.db().exec(fmt::format("UPDATE jobs SET state='done', cues=NULL WHERE id={}", done));
  EXPECT_FALSE(spool::job_result_by_episode(*s, "done"));

  // NULL lists are empty, not errors.
  const std::int64_t id = working_job(s, "nulls");
  spool::mark_job_pending(*s, id, full_output());
  s.db().exec(fmt::format(
      "UPDATE jobs SET chapters=NULL, segments=NULL, content_spans=NULL, suggested_chapters=NULL WHERE id={}", id));
  const auto r = spool::job_result_by_episode(*s, "nulls");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->chapters.empty() && r->segments.empty() && r->content_spans.empty() &&
              r->suggested_chapters.empty());
  EXPECT_EQ(r->cues, full_output().cues);

  // The fingerprint alone stays lenient in the strict reader.
  s.db().exec(fmt::format("UPDATE jobs SET fingerprint='{{broken' WHERE id={}", id));
  const auto lenient = spool::job_result_by_episode(*s, "nulls");
  ASSERT_TRUE(lenient);
  EXPECT_FALSE(lenient->fingerprint);
  EXPECT_EQ(lenient->cues, full_output().cues);
}

// ---- Previews

TEST(JobPreview, OnlyAWorkingJobWithoutCancelGetsOne) {
  test::TempSpool s;
  const std::int64_t id = working_job(s, "w");
  EXPECT_FALSE(spool::job_preview(*s, id));
  spool::store_job_preview(*s, id, nlohmann::json{{"cues", nlohmann::json::array()}});
  // A second store for the same job must replace the payload, not fail or add another preview.
  spool::store_job_preview(*s, id, nlohmann::json{{"n", 2}});
  EXPECT_EQ(spool::job_preview(*s, id), (nlohmann::json{{"n", 2}})) << "the later preview replaces the first";
  EXPECT_EQ(query_text(s.db(), fmt::format("SELECT payload FROM job_previews WHERE job_id={}", id)), R"({"n":2})");

  // Four ways to be refused follow: a queued job, a pending one, a working one with a cancel
  // request, and an id that does not exist. The store is silent in all four, so a caller learns
  // nothing from it about whether the preview was kept.
  const std::int64_t queued = spool::enqueue(*s, "q", "");
  const std::int64_t pending = working_job(s, "p");
  spool::mark_job_pending(*s, pending, full_output());
  const std::int64_t cancelling = working_job(s, "c");
  s.db().exec(fmt::format("UPDATE jobs SET cancel_requested=1 WHERE id={}", cancelling));
  for (std::int64_t other : {queued, pending, cancelling, std::int64_t{9999}}) {
    EXPECT_NO_THROW(spool::store_job_preview(*s, other, nlohmann::json{{"x", 1}}));
    EXPECT_FALSE(spool::job_preview(*s, other)) << other;
  }

  // The payload is damaged in place, so the preview row still exists and only its content fails to
  // parse.
  s.db().exec(fmt::format("UPDATE job_previews SET payload='{{not json' WHERE job_id={}", id));
  EXPECT_FALSE(spool::job_preview(*s, id)) << "a payload that does not parse reads as no preview";
}

// ---- Languages

TEST(JobLanguages, RequestedLanguageTakesAutoOrANormalisedTagOnQueuedAndFailedJobsOnly) {
  test::TempSpool s;
  struct Case {
    std::string given;
    std::optional<std::string> stored;  // on a queued job that had "de"
  };
  // No input stands for "de", so a stored "de" afterwards means the call changed nothing.
  const std::vector<Case> cases = {
      {"Auto", "auto"},
      {"AUTO", "auto"},
      {"fr", "fr"},
      {"French", "fr"},
      {"not a language at all", "de"},
      {"", "de"},
      // Not trimmed before the "auto" test, and the normaliser does not take
      // "auto" for a language either: nothing changes.
      {" auto", "de"},
  };
  for (const Case& c : cases) {
    // The table is emptied for each case so that the update below, which has no WHERE clause,
    // touches just the one new job.
    s.db().exec("DELETE FROM jobs");
    spool::enqueue(*s, "ep", "");
    s.db().exec("UPDATE jobs SET requested_language='de'");
    spool::set_requested_language_by_episode(*s, "ep", c.given);
    EXPECT_EQ(spool::requested_language(*s, "ep"), c.stored) << "given: \"" << c.given << "\"";
  }

  // Goes on with the single job left by the last case and resets its language to "de" on each
  // turn. Of these four states only "failed" accepts "it"; the queued state is covered by the
  // cases above.
  for (const char* state : {"failed", "working", "pending", "done"}) {
    s.db().exec(fmt::format("UPDATE jobs SET state='{}', requested_language='de'", state));
    spool::set_requested_language_by_episode(*s, "ep", "it");
    EXPECT_EQ(spool::requested_language(*s, "ep"), std::string(state) == "failed" ? "it" : "de") << state;
  }
}

TEST(JobLanguages, ReadersTurnEveryFailureIntoNone) {
  test::TempSpool s;
  const std::int64_t id = spool::enqueue(*s, "ep", "");
  EXPECT_FALSE(spool::job_language(*s, id));
  EXPECT_FALSE(spool::episode_language(*s, "ep"));
  EXPECT_FALSE(spool::job_language(*s, id + 1));
  EXPECT_FALSE(spool::episode_language(*s, "other"));
  EXPECT_FALSE(spool::requested_language(*s, "other"));

  spool::set_job_language(*s, id, "sv");
  EXPECT_EQ(spool::job_language(*s, id), "sv");
  EXPECT_EQ(spool::episode_language(*s, "ep"), "sv");
  spool::set_job_language(*s, id, std::nullopt);
  // Passing nullopt must clear the column to NULL, not store an empty text.
  EXPECT_EQ(query_int(s.db(), "SELECT language IS NULL FROM jobs"), 1);

  // A damaged value (a blob where text belongs) reads as no language.
  s.db().exec("UPDATE jobs SET language=X'00ff', requested_language=X'00'");
  EXPECT_FALSE(spool::job_language(*s, id));
  EXPECT_FALSE(spool::episode_language(*s, "ep"));
  EXPECT_FALSE(spool::requested_language(*s, "ep"));
  // So does a database that cannot answer at all.
  s.db().exec("DROP TABLE job_previews; ALTER TABLE jobs RENAME TO jobs_gone");
  // The jobs table no longer exists under its name, so the query itself fails, and that too must
  // read as no language without an exception.
  EXPECT_FALSE(spool::job_language(*s, id));
  EXPECT_FALSE(spool::requested_language(*s, "ep"));
}

// ---- Speaker renames

TEST(RelabelCueSpeakers, FirstMatchingPairAppliesWithoutChains) {
  struct Case {
    std::string name;
    std::vector<std::optional<std::string>> speakers;
    spool::SpeakerRenames renames;
    std::vector<std::optional<std::string>> after;
    std::int64_t changed;
  };
  // In "first pair wins", A becomes B and the pair A to C is not reached; the cue that was B
  // already matches nothing, so one cue changed. In "no chain", the first cue goes from A to B and
  // stops there although B to C follows, while the second goes from B to C, so two changed.
  // Renaming A to A counts as no change, and "A " with a trailing space does not match A.
  const std::vector<Case> cases = {
      {"first pair wins", {"A", "B", std::nullopt}, {{"A", "B"}, {"A", "C"}}, {"B", "B", std::nullopt}, 1},
      {"rename to itself", {"A", "A"}, {{"A", "A"}}, {"A", "A"}, 0},
      {"no chain", {"A", "B"}, {{"A", "B"}, {"B", "C"}}, {"B", "C"}, 2},
      {"byte exact", {"a", "A "}, {{"A", "X"}}, {"a", "A "}, 0},
      {"no renames", {"A"}, {}, {"A"}, 0},
  };
  for (const Case& c : cases) {
    // The cues are relabelled in place, so each case needs a fresh list.
    std::vector<Cue> cues;
    for (const auto& sp : c.speakers) cues.push_back(cue(0, 1, "t", sp));
    EXPECT_EQ(spool::relabel_cue_speakers(cues, c.renames), c.changed) << c.name;
    std::vector<std::optional<std::string>> after;
    for (const Cue& k : cues) after.push_back(k.speaker);
    EXPECT_EQ(after, c.after) << c.name;
  }
}

TEST(RelabelEpisodeCues, WritesBackOnlyWhenSomethingChanged) {
  test::TempSpool s;
  // An unknown episode and a job without stored cues both give 0 instead of an error.
  EXPECT_EQ(spool::relabel_episode_cues(*s, "nobody", {{"A", "B"}}), 0);
  spool::enqueue(*s, "queued", "");
  EXPECT_EQ(spool::relabel_episode_cues(*s, "queued", {{"A", "B"}}), 0);

  const std::int64_t id = working_job(s, "ep");
  spool::mark_job_pending(*s, id, full_output());
  // Stored with spacing of its own: a no-op rename must leave the text as it is.
  const std::string stored = R"([ {"start":0,"end":1,"text":"a","speaker":"SPEAKER_00"}, {"start":1,"end":2,"text":"b"} ])";
  sqlite::Statement u = s.db().prepare("UPDATE jobs SET cues=?2 WHERE id=?1");
  u.bind_all(id, stored).run();

  // No cue has the speaker SPEAKER_01, so the count is 0 and the stored text must stay the same
  // byte for byte.
  EXPECT_EQ(spool::relabel_episode_cues(*s, "ep", {{"SPEAKER_01", "Ann"}}), 0);
  EXPECT_EQ(query_text(s.db(), "SELECT cues FROM jobs WHERE episode_id='ep'"), stored);

  // Only the first of the two cues has a speaker. The second has none and must still have none
  // after the rename.
  EXPECT_EQ(spool::relabel_episode_cues(*s, "ep", {{"SPEAKER_00", "Ann"}}), 1);
  const auto r = spool::job_result_by_episode(*s, "ep");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->cues.size(), 2u);
  EXPECT_EQ(r->cues[0].speaker, "Ann");
  EXPECT_FALSE(r->cues[1].speaker);

  // Cues that do not parse must make the rename throw and stay as they are, since writing back an
  // empty list would destroy what is left of the transcript.
  s.db().exec("UPDATE jobs SET cues='[{' WHERE episode_id='ep'");
  EXPECT_THROW(spool::relabel_episode_cues(*s, "ep", {{"Ann", "Bo"}}), Error);
  EXPECT_EQ(query_text(s.db(), "SELECT cues FROM jobs WHERE episode_id='ep'"), "[{");
}
