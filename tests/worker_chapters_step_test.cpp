// The pipeline's chapters-and-titles step on a real spool and a stand-in
// provider: where the titled chapters go, what the request is told, and the
// "chapterTitles" stage row.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "processing/requests.h"
#include "spool/stages.h"
#include "support/provider_stand_in.h"
#include "support/test_state.h"
#include "worker.h"

using namespace quillfen;
using test::ScriptedReply;

namespace {

// Talk with a long pause every ten cues: several chapters.
std::vector<Cue> talk() {
  std::vector<Cue> out;
  double t = 0;
  for (int k = 0; k < 60; ++k) {
    out.push_back(Cue{t, t + 9.5, "we talked about the senate budget and the county vote today", {}, {}});
    t += (k % 10 == 9) ? 14 : 10;
  }
  return out;
}

// No case here is retried: a wait would be a fault.
const processing::Sleeper no_wait = [](std::chrono::milliseconds) { return false; };

std::string titles_answer(std::size_t n) {
  nlohmann::json titles = nlohmann::json::array();
  const char* names[] = {"Why Turnout Shifted", "Senate Budget Fight", "County Vote Count", "Rural Roads Plan",
                         "School Bond Race", "Harbor Tax Debate", "Mayor Race Polls", "Water Rights Case"};
  for (std::size_t i = 0; i < n; ++i) titles.push_back(names[i % 8]);
  return nlohmann::json{{"choices", {{{"message", {{"content", nlohmann::json{{"titles", titles}}.dump()}}}}}},
                        {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}}}}
      .dump();
}

std::size_t stage_rows(AppState& state, std::int64_t job) {
  return state.spool.with([&](Spool& s) { return spool::processing_stages(s, job).size(); });
}

}  // namespace

TEST(WorkerChaptersStep, PlacesTitlesAndRecordsTheProviderStage) {
  test::TestState state;
  const auto job = state->spool.with([](Spool& s) { return spool::enqueue(s, "ep-1", "proxy fetch"); });
  processing::Processing settings = processing::bundled_presets();
  worker::ChaptersStepInput input;
  input.cues = talk();
  input.duration = 600;
  input.title = "proxy fetch";
  input.show = "Show A";

  // Local titles: chapters, no stage row, one content span over the episode.
  auto local = worker::chapters_and_titles(*state, job, settings, input, no_wait);
  ASSERT_GE(local.chapters.size(), 2u);
  EXPECT_TRUE(local.suggested_chapters.empty());
  EXPECT_FALSE(local.usage);
  EXPECT_EQ(stage_rows(*state, job), 0u);
  ASSERT_EQ(local.content_spans.size(), 1u);
  EXPECT_EQ(local.content_spans[0].end_time, 600);

  // A provider: the same boundaries as suggested chapters when the file
  // embeds its own, the model's titles, "episode": null for the proxy's
  // placeholder title, and one stage row.
  test::ProviderStandIn provider({ScriptedReply(200, titles_answer(local.chapters.size()))});
  settings.providers = {processing::Provider{"p1", provider.url(), false, {}}};
  settings.chapter_titles = processing::Stage{"p1", "title-model", {}};
  input.has_embedded_chapters = true;
  auto remote = worker::chapters_and_titles(*state, job, settings, input, no_wait);
  EXPECT_TRUE(remote.chapters.empty());
  ASSERT_EQ(remote.suggested_chapters.size(), local.chapters.size());
  EXPECT_EQ(remote.suggested_chapters[0].title, "Why Turnout Shifted");
  EXPECT_EQ(remote.suggested_chapters[1].start_time, local.chapters[1].start_time);
  ASSERT_TRUE(remote.usage);
  EXPECT_EQ(stage_rows(*state, job), 1u);
  auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 1u);
  auto user = nlohmann::json::parse(nlohmann::json::parse(requests[0].body)["messages"][1]["content"].get<std::string>());
  EXPECT_TRUE(user["episode"].is_null());
  EXPECT_EQ(user["show"], "Show A");

  // The provider's spend now reaches its budget: local titles, no new row.
  settings.providers[0].budget_usd = remote.usage->estimated_cost_usd;
  auto spent = worker::chapters_and_titles(*state, job, settings, input, no_wait);
  EXPECT_FALSE(spent.usage);
  EXPECT_EQ(stage_rows(*state, job), 1u);
  EXPECT_EQ(provider.requests().size(), 1u);

  // A provider that fails leaves no row either.
  settings.providers[0].budget_usd.reset();
  settings.providers[0].base_url = "http://127.0.0.1:1";
  auto failed = worker::chapters_and_titles(*state, job, settings, input, [](auto) { return true; });
  EXPECT_FALSE(failed.usage);
  EXPECT_EQ(failed.suggested_chapters.size(), local.chapters.size());
  EXPECT_EQ(stage_rows(*state, job), 1u);
}

TEST(WorkerChaptersStep, NoChaptersIsANote) {
  test::TestState state;
  const auto job = state->spool.with([](Spool& s) { return spool::enqueue(s, "ep-1", "T"); });
  worker::ChaptersStepInput input;
  input.cues = {Cue{0, 5, "hello there", {}, {}}};
  input.duration = 0;
  auto out = worker::chapters_and_titles(*state, job, processing::bundled_presets(), input, no_wait);
  EXPECT_TRUE(out.chapters.empty());
  EXPECT_TRUE(out.no_chapters);
  EXPECT_TRUE(out.content_spans.empty());
}
