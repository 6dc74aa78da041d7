/*
 * Checks how usage figures travel through the spool: a stage row is stored with its usage as JSON
 * text, an insert trigger adds that text to running totals, and the listing and window reads parse
 * the stored text again later. The two read paths differ in strictness, and the tests pin that
 * difference. A null start time reads the totals, while a given start time sums the rows
 * themselves. Tests use the typed insert where well-formed data is enough, and raw SQL where the
 * text or the time has to be chosen.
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
using test::query_text;

namespace {

// Arguments run in the same order as the array form that read_usage accepts, so usage(1, 2, 3.5,
// 4, 5, 0.5) stands for [1,2,3.5,4,5,0.5]. Several neighbours share a type, so swapped arguments
// still compile.
processing::Usage usage(std::uint64_t in, std::uint64_t out, double audio, std::uint64_t requests,
                        std::uint64_t latency, double cost) {
  processing::Usage u;
  u.input_tokens = in;
  u.output_tokens = out;
  u.audio_seconds = audio;
  u.requests = requests;
  u.latency_ms = latency;
  u.estimated_cost_usd = cost;
  return u;
}

// Leaves params untouched; a test that needs a parameter sets it on the returned value before
// inserting.
processing::Stage stage(std::string provider, std::string model) {
  processing::Stage s;
  s.provider = std::move(provider);
  s.model = std::move(model);
  return s;
}

// A stage row written with a usage text of the test's own.
void insert_raw(test::TempSpool& s, std::int64_t job, const std::string& stage_name, const std::string& provider,
                const std::string& usage_text, std::optional<std::int64_t> at = std::nullopt) {
  sqlite::Statement st = s.db().prepare(
      "INSERT INTO processing_stages(job_id,stage,provider,model,params,usage,at) "
      "VALUES (?1,?2,?3,'m','{}',?4,coalesce(?5, strftime('%s','now')))");
  // An absent time is bound as NULL, which makes the coalesce fall back to the current time. The
  // windowed tests pass a time so that their sums don't depend on the clock.
  st.bind_all(job, stage_name, provider, usage_text, at).run();
}

// Reduces each row to "stage/model". The model part tells two runs of the same stage apart, so one
// comparison checks both the choice of rows and their order.
std::vector<std::string> stage_names(const std::vector<spool::ProcessingStageRow>& rows) {
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.at("stage").get<std::string>() + "/" + r.at("model").get<std::string>());
  return names;
}

}  // namespace

// ---- Rollups kept by the insert trigger

TEST(StageRollup, PartialUsageAddsExactlyItsValuesToAllThreeRows) {
  test::TempSpool s;
  // A total that was never written reads as this default value, not as an error.
  const processing::Usage zero;
  const processing::Usage ten = usage(10, 0, 0, 0, 0, 0.02);
  insert_raw(s, 1, "s", "p", R"({"inputTokens":10,"estimatedCostUsd":0.02})");
  EXPECT_EQ(spool::usage_rollup(*s, "all", "all"), ten);
  EXPECT_EQ(spool::usage_rollup(*s, "stage", "s"), ten) << "a row that did not exist is created";
  EXPECT_EQ(spool::usage_rollup(*s, "provider", "p"), ten);
  // "p" has a provider row but no stage row, so the dimension must be part of the lookup and not
  // just the key.
  EXPECT_EQ(spool::usage_rollup(*s, "stage", "p"), zero);
  EXPECT_EQ(spool::usage_rollup(*s, "provider", "never-ran"), zero);

  // The first insert had to create the stage and provider rows; this identical one has to add to
  // rows that exist. 10 + 10 gives 20 tokens, and 0.02 + 0.02 gives 0.04.
  insert_raw(s, 1, "s", "p", R"({"inputTokens":10,"estimatedCostUsd":0.02})");
  const processing::Usage twenty = usage(20, 0, 0, 0, 0, 0.04);
  EXPECT_EQ(spool::usage_rollup(*s, "all", "all"), twenty);
  EXPECT_EQ(spool::usage_rollup(*s, "stage", "s"), twenty);
  EXPECT_EQ(spool::usage_rollup(*s, "provider", "p"), twenty);
  EXPECT_EQ(spool::usage_since(*s, std::nullopt), twenty) << "all time reads the rollup";
}

TEST(StageRollup, UsageThatIsNotJsonIsRefusedByTheDatabase) {
  test::TempSpool s;
  // The totals table is not empty in a new spool, since it starts with a zero all/all row. The
  // test therefore compares against a snapshot.
  const auto before = query_rows(s.db(), "SELECT * FROM usage_rollup");
  // Plain words, an object cut off after a key, and no text at all.
  for (const char* bad : {"not json", "{\"inputTokens\":", ""}) {
    EXPECT_THROW(insert_raw(s, 1, "s", "p", bad), sqlite::SqliteError) << bad;
  }
  // The error raised while the trigger runs undoes the insert that fired it, so neither the row
  // nor a partial total stays behind.
  EXPECT_EQ(query_int(s.db(), "SELECT COUNT(*) FROM processing_stages"), 0);
  EXPECT_EQ(query_rows(s.db(), "SELECT * FROM usage_rollup"), before);
}

TEST(StageRollup, InsertedStagesSumPerStageAndProvider) {
  test::TempSpool s;
  spool::insert_processing_stage(*s, 7, "transcription", stage("openai", "whisper-1"), usage(0, 0, 600, 1, 900, 0.06));
  spool::insert_processing_stage(*s, 7, "classification", stage("openai", "gpt"), usage(1000, 50, 0, 2, 300, 0.01));
  spool::insert_processing_stage(*s, 8, "classification", stage("other", "llm"), usage(500, 25, 0, 1, 100, 0.005));

  // The cost is written as a sum in insertion order so that the doubles are added, and rounded, in
  // the same order as the stored total.
  EXPECT_EQ(spool::usage_rollup(*s, "all", "all"), usage(1500, 75, 600, 4, 1300, 0.06 + 0.01 + 0.005));
  EXPECT_EQ(spool::usage_rollup(*s, "stage", "classification"), usage(1500, 75, 0, 3, 400, 0.01 + 0.005));
  // Two of the three rows belong to this provider: requests 1 + 2 = 3 and latency 900 + 300 =
  // 1200.
  EXPECT_EQ(spool::usage_rollup(*s, "provider", "openai"), usage(1000, 50, 600, 3, 1200, 0.06 + 0.01));
  EXPECT_EQ(spool::stage_usage_since(*s, "transcription", std::nullopt), usage(0, 0, 600, 1, 900, 0.06));
}

TEST(StageRollup, NegativeOrNullRollupValuesAreErrors) {
  test::TempSpool s;
  insert_raw(s, 1, "s", "p", R"({"inputTokens":1})");
  // Each update damages one dimension only. The other rows stay readable, which the last check on
  // the all row relies on.
  s.db().exec("UPDATE usage_rollup SET input_tokens=-1 WHERE dimension='stage'");
  EXPECT_THROW(spool::usage_rollup(*s, "stage", "s"), Error);
  // The column accepts the fraction 2.5, so the reader has to check the type of what it gets
  // instead of trusting the declaration.
  s.db().exec("UPDATE usage_rollup SET requests=2.5 WHERE dimension='provider'");
  EXPECT_THROW(spool::usage_rollup(*s, "provider", "p"), Error) << "an integer column takes only integers";
  // A float column widens a stored integer.
  s.db().exec("UPDATE usage_rollup SET audio_seconds=3, estimated_cost_usd=1 WHERE dimension='all'");
  EXPECT_EQ(spool::usage_rollup(*s, "all", "all"), usage(1, 0, 3, 0, 0, 1));
}

// ---- Stage rows

TEST(StageRows, ParamsTextHasAllSevenKeysInOrder) {
  // Unset parameters are written as null and not left out, so the stored text has the same keys
  // for every stage.
  processing::Params only_language;
  only_language.language = "en";
  EXPECT_EQ(spool::stage_params_text(only_language),
            R"({"temperature":null,"chunkSeconds":null,"language":"en","prompt":null,"threshold":null,)"
            R"("maxCostUsd":null,"seed":null})");
  processing::Params all;
  // JSON has no notation for NaN, so it comes out as null, just like a value that was never set.
  all.temperature = std::nan("");
  all.chunk_seconds = 30;
  all.prompt = "say \"hi\"";
  all.threshold = 0.5;
  // A double keeps its decimal point when whole, so 2 is written as 2.0, while the integer
  // chunkSeconds stays 30.
  all.max_cost_usd = 2;
  all.seed = -7;
  EXPECT_EQ(spool::stage_params_text(all),
            R"({"temperature":null,"chunkSeconds":30,"language":null,"prompt":"say \"hi\"","threshold":0.5,)"
            R"("maxCostUsd":2.0,"seed":-7})");
}

TEST(StageRows, ListingsGiveEveryRowOrTheLatestPerStageInIdOrder) {
  test::TempSpool s;
  EXPECT_TRUE(spool::processing_stages(*s, 1).empty());
  EXPECT_TRUE(spool::latest_processing_stages(*s, 1).empty());

  processing::Stage cls = stage("openai", "gpt-old");
  cls.params.temperature = 0.2;
  // The four inserts take ids 1 to 4. Job 1 owns ids 1, 2 and 4, with job 2's row in between to
  // show that listings filter by job.
  spool::insert_processing_stage(*s, 1, "classification", cls, usage(1, 2, 0, 1, 10, 0.5));
  spool::insert_processing_stage(*s, 1, "transcription", stage("openai", "whisper-1"), usage(0, 0, 60, 1, 20, 0.1));
  spool::insert_processing_stage(*s, 2, "classification", stage("x", "other-job"), usage(0, 0, 0, 0, 0, 0));
  spool::insert_processing_stage(*s, 1, "classification", stage("openai", "gpt-new"), usage(3, 4, 0, 1, 30, 0.25));

  const auto all = spool::processing_stages(*s, 1);
  EXPECT_EQ(stage_names(all),
            (std::vector<std::string>{"classification/gpt-old", "transcription/whisper-1", "classification/gpt-new"}));
  // Only id 4 survives for classification, and id 2 for transcription. The order follows the
  // surviving ids, so classification comes last although that stage ran first.
  const auto latest = spool::latest_processing_stages(*s, 1);
  EXPECT_EQ(stage_names(latest), (std::vector<std::string>{"transcription/whisper-1", "classification/gpt-new"}));

  // params and usage nest as objects parsed from their stored text.
  const nlohmann::json& first = all[0];
  EXPECT_EQ(first.at("provider"), "openai");
  EXPECT_EQ(first.at("params").at("temperature"), 0.2);
  EXPECT_TRUE(first.at("params").at("seed").is_null());
  EXPECT_EQ(first.at("usage"), (nlohmann::json{{"inputTokens", 1},
                                               {"outputTokens", 2},
                                               {"audioSeconds", 0.0},
                                               {"requests", 1},
                                               {"latencyMs", 10},
                                               {"estimatedCostUsd", 0.5}}));
  // Compares the raw text, because the parsed comparison above can't see key order or that the
  // audio length is stored as 0.0.
  EXPECT_EQ(query_text(s.db(), "SELECT usage FROM processing_stages WHERE id=1"),
            R"({"inputTokens":1,"outputTokens":2,"audioSeconds":0.0,"requests":1,"latencyMs":10,"estimatedCostUsd":0.5})");
}

TEST(StageRows, AStoredTextThatIsNotJsonFailsBothListings) {
  test::TempSpool s;
  spool::insert_processing_stage(*s, 1, "transcription", stage("p", "m"), usage(0, 0, 1, 1, 1, 0));
  spool::insert_processing_stage(*s, 2, "transcription", stage("p", "m"), usage(0, 0, 1, 1, 1, 0));
  for (const char* column : {"params", "usage"}) {
    // Repairs both columns at the start of each pass, so exactly one column is bad when the
    // listings run.
    s.db().exec("UPDATE processing_stages SET params='{}', usage='{}'");
    // The doubled braces are fmt escapes, so the stored text is {"a":1} trailing. It begins with a
    // valid object, which means a reader that stopped after the first value would accept it.
    s.db().exec(fmt::format("UPDATE processing_stages SET {}='{{\"a\":1}} trailing' WHERE job_id=1", column));
    EXPECT_THROW(spool::processing_stages(*s, 1), Error) << column;
    EXPECT_THROW(spool::latest_processing_stages(*s, 1), Error) << column;
    EXPECT_EQ(spool::processing_stages(*s, 2).size(), 1u) << "another job still lists";
  }
}

// ---- Windowed sums

TEST(UsageWindow, SumsRowsAtOrAfterTheStart) {
  test::TempSpool s;
  EXPECT_EQ(spool::usage_since(*s, std::nullopt), processing::Usage{});
  EXPECT_EQ(spool::usage_since(*s, 0), processing::Usage{});

  const std::string full = R"({"inputTokens":1,"outputTokens":2,"audioSeconds":1.5,"requests":1,"latencyMs":10,"estimatedCostUsd":0.25})";
  insert_raw(s, 1, "transcription", "p", full, 1000);
  insert_raw(s, 1, "classification", "p", full, 2000);
  // An extra key (a provider's own count) is summed like any other row.
  insert_raw(s, 2, "transcription", "q",
             R"({"inputTokens":5,"outputTokens":0,"audioSeconds":0.5,"requests":2,"latencyMs":5,"estimatedCostUsd":1,"cachedTokens":99})",
             3000);

  // The start is inclusive, so the row at 1000 counts: input 1 + 1 + 5 = 7, audio 1.5 + 1.5 + 0.5
  // = 3.5, latency 10 + 10 + 5 = 25.
  EXPECT_EQ(spool::usage_since(*s, 1000), usage(7, 4, 3.5, 4, 25, 1.5));
  EXPECT_EQ(spool::usage_since(*s, 2000), usage(6, 2, 2.0, 3, 15, 1.25));
  // One second past the newest row, the window is empty and sums to zero.
  EXPECT_EQ(spool::usage_since(*s, 3001), processing::Usage{});
  // The stage filter drops the classification row at 2000, leaving 1 + 5 = 6 input tokens.
  EXPECT_EQ(spool::stage_usage_since(*s, "transcription", 1000), usage(6, 2, 2.0, 3, 15, 1.25));
  EXPECT_EQ(spool::stage_usage_since(*s, "transcription", 2000), usage(5, 0, 0.5, 2, 5, 1));
  EXPECT_EQ(spool::stage_usage_since(*s, "diarization", 0), processing::Usage{});
}

// A windowed sum parses every row it covers and needs all six fields, while the trigger takes a
// missing field as 0. One stored row can therefore fail one read and pass the other.
TEST(UsageWindow, AnIncompleteUsageTextFailsTheWindowButNotTheRollup) {
  test::TempSpool s;
  insert_raw(s, 1, "transcription", "p",
             R"({"inputTokens":1,"outputTokens":2,"audioSeconds":1.5,"requests":1,"estimatedCostUsd":0.25})", 5000);
  try {
    spool::usage_since(*s, 0);
    FAIL() << "expected a missing-field error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("missing field `latencyMs`"), std::string::npos) << e.what();
  }
  EXPECT_THROW(spool::stage_usage_since(*s, "transcription", 0), Error);
  // The row was written at 5000, so a window from 5001 never parses it and can't fail on it.
  EXPECT_EQ(spool::stage_usage_since(*s, "transcription", 5001), processing::Usage{}) << "outside the window";
  EXPECT_EQ(spool::usage_since(*s, std::nullopt), usage(1, 2, 1.5, 1, 0, 0.25)) << "the trigger counted it as 0";
}

TEST(UsageReader, AcceptsTheObjectAndArrayFormsWithinRange) {
  struct Case {
    std::string text;
    std::optional<processing::Usage> ok;
    std::string error_part;
  };
  // The largest unsigned 64-bit value, 18446744073709551615, fits neither a signed integer nor a
  // double exactly, so a reader that went through either would fail the first case.
  const std::string max = std::to_string(std::numeric_limits<std::uint64_t>::max());
  // The first case also shows that blanks around the object are fine and that a whole number is
  // accepted for a floating-point field. The array form is positional and needs exactly six
  // elements.
  const std::vector<Case> cases = {
      {" {\"inputTokens\":" + max + ",\"outputTokens\":0,\"audioSeconds\":2,\"requests\":0,\"latencyMs\":0,"
       "\"estimatedCostUsd\":0} ",
       usage(std::numeric_limits<std::uint64_t>::max(), 0, 2, 0, 0, 0), ""},
      {"[1,2,3.5,4,5,0.5]", usage(1, 2, 3.5, 4, 5, 0.5), ""},
      {R"({"inputTokens":-1,"outputTokens":0,"audioSeconds":0,"requests":0,"latencyMs":0,"estimatedCostUsd":0})",
       std::nullopt, "invalid value: integer `-1`, expected u64"},
      {R"({"inputTokens":1.5,"outputTokens":0,"audioSeconds":0,"requests":0,"latencyMs":0,"estimatedCostUsd":0})",
       std::nullopt, "invalid type: floating point `1.5`, expected u64"},
      {"[1,2,3,4,5]", std::nullopt, "invalid length 5, expected struct Usage with 6 elements"},
      {R"({"inputTokens":1,"inputTokens":2,"outputTokens":0,"audioSeconds":0,"requests":0,"latencyMs":0,"estimatedCostUsd":0})",
       std::nullopt, "duplicate field `inputTokens`"},
      {"[1,2,3,4,5,6] x", std::nullopt, "trailing characters"},
      {"\"usage\"", std::nullopt, "expected struct Usage"},
  };
  for (const Case& c : cases) {
    if (c.ok) {
      EXPECT_EQ(spool::read_usage(c.text), *c.ok) << c.text;
      continue;
    }
    // The message is matched by substring, so each case must fail for its own reason and not
    // merely fail.
    try {
      spool::read_usage(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const json::ReadError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error_part), std::string::npos) << c.text << " -> " << e.what();
    }
  }
}
