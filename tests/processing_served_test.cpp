// Every provider road of a job served by the built daemon, against a
// provider stand-in that fails an attempt: the retry is sent after its wait,
// the stage's result is what the provider answered (not a local fallback),
// the failures that last end the job with their own words, and a cancel ends
// the wait.
#include <httplib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <regex>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "processing.h"
#include "platform/process.h"
#include "platform/sqlite.h"
#include "support/audio.h"
#include "support/daemon.h"
#include "support/diarization_fixture.h"
#include "support/eventually.h"
#include "support/provider_stand_in.h"
#include "support/served_job.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"

using namespace quillfen;
using namespace std::chrono_literals;
using test::ProviderRequest;
using test::ScriptedReply;
namespace fs = std::filesystem;

namespace {

constexpr const char* kHeard = " the provider heard this";
constexpr const char* kNamingPrompt = "You identify podcast speakers.";

std::string segments_reply(const std::vector<std::tuple<double, double, std::string>>& cues) {
  nlohmann::json segments = nlohmann::json::array();
  for (const auto& [start, end, text] : cues) segments.push_back({{"start", start}, {"end", end}, {"text", text}});
  return nlohmann::json{{"segments", segments}, {"language", "en"}}.dump();
}

std::string chat_reply(const nlohmann::json& content, int prompt_tokens = 10) {
  return nlohmann::json{{"choices", {{{"message", {{"content", content.dump()}}}}}},
                        {"usage", {{"prompt_tokens", prompt_tokens}, {"completion_tokens", 5}}}}
      .dump();
}

bool is_transcription(const ProviderRequest& r) { return r.path == "/v1/audio/transcriptions"; }
bool is_chat(const ProviderRequest& r) { return r.path == "/v1/chat/completions"; }
bool is_naming(const ProviderRequest& r) { return is_chat(r) && r.body.find(kNamingPrompt) != std::string::npos; }

std::size_t count(const std::vector<ProviderRequest>& requests, bool (*which)(const ProviderRequest&)) {
  return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), which));
}

// The processing settings of a served job: every stage local (no speakers)
// but those the test gives to the provider p1, whose key is stored.
processing::Processing provider_settings(const std::string& base_url) {
  processing::Processing settings = processing::bundled_presets();
  settings.providers = {processing::Provider{"p1", base_url, true, {}}};
  settings.transcription = processing::Stage{"p1", "whisper-1", {}};
  settings.diarization = processing::Stage{"local", "none", {}};
  return settings;
}

// Written as the file it is: this process knows none of the fixture
// daemon's presets, so it would not save them.
void store(const fs::path& data, const processing::Processing& settings) {
  test::write_file(data / "processing.json", processing::serialize_processing(settings));
  processing::store_provider_key(data, "p1", "sk-test");
}

// Until the job has ended (done or failed), not merely left the worker.
std::optional<std::pair<std::string, std::string>> ended(const test::ServedJob& job) {
  auto settled = job.settled();
  if (settled && settled->first == "pending") return std::nullopt;
  return settled;
}

// The daemon serving one job to its end (done or failed), and what the
// spool then says.
struct Served {
  std::optional<std::pair<std::string, std::string>> settled;  // state, error
  std::string log;
};

Served serve_until_settled(test::ServedJob& job, const std::function<void(int port)>& during = {}) {
  job.add();
  const int port = test::free_port();
  test::Daemon daemon(job.serve(port), job.data, job.env("/bin/false"));
  if (during) during(port);
  test::eventually([&] { return ended(job).has_value() || daemon.exited(); }, 180s);
  Served out;
  out.settled = ended(job);
  daemon.signal(SIGTERM);
  daemon.wait();
  out.log = daemon.out() + daemon.err();
  return out;
}

// The stage row's usage member `key`.
std::string usage_of(const test::ServedJob& job, const std::string& stage, const std::string& key) {
  const auto rows = job.rows(fmt::format(
      "SELECT json_extract(usage, '$.{}') FROM processing_stages WHERE stage='{}' ORDER BY id DESC LIMIT 1", key, stage));
  return rows.empty() ? std::string("(no row)") : rows[0];
}

}  // namespace

TEST(ServedProviderRoads, TranscriptionSendsItsAttemptAgainAfterA503AndTakesTheProvidersCues) {
  test::ProviderStandIn provider([n = 0](const ProviderRequest&) mutable {
    return ++n == 1 ? ScriptedReply(503) : ScriptedReply(200, segments_reply({{0.5, 5.5, kHeard}}));
  });
  test::ServedJob job;  // six seconds of tone
  store(job.data, provider_settings(provider.url() + "/v1"));
  const Served served = serve_until_settled(job);
  ASSERT_TRUE(served.settled) << served.log;
  EXPECT_EQ(served.settled->first, "done") << served.settled->second << "\n" << served.log;
  EXPECT_EQ(served.log.find("bad_function_call"), std::string::npos) << served.log;
  const auto requests = provider.requests();
  ASSERT_EQ(count(requests, is_transcription), 2u);
  EXPECT_EQ(requests[1].fields.size(), requests[0].fields.size());
  EXPECT_EQ(requests[1].fields.back().content, requests[0].fields.back().content) << "the same fields again";
  const auto transcripts = job.transcripts();
  ASSERT_EQ(transcripts.size(), 1u);
  ASSERT_EQ(transcripts[0]["cues"].size(), 1u) << transcripts[0].dump();
  EXPECT_EQ(transcripts[0]["cues"][0]["text"], kHeard);
  // The file went up whole, and the stage billed the episode's six seconds
  // (the provider said nothing of them); the phone got the same duration.
  EXPECT_EQ(usage_of(job, "transcription", "audioSeconds"), "6.0");
  EXPECT_EQ(usage_of(job, "transcription", "requests"), "1");
  EXPECT_EQ(transcripts[0]["audioDuration"], 6.0) << transcripts[0].dump();
  // The delivery says what the phone took.
  EXPECT_EQ(job.rows("SELECT detail FROM activity WHERE kind='written'"), std::vector<std::string>{"1 cues"});
}

TEST(ServedProviderRoads, WholeFileTranscriptionOfAnEpisodeLargerThanSixteenMebibytes) {
  // Ten and a half minutes of 16 kHz WAV, as ffmpeg writes it: the episode
  // goes up whole, and the provider gets every byte the publisher served.
  const auto ffmpeg = process::find_program("ffmpeg");
  ASSERT_TRUE(ffmpeg) << "ffmpeg not found";
  test::TempDir made;
  const fs::path wav = made / "episode.wav";
  process::Options o;
  o.program = *ffmpeg;
  o.args = {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=630",
            "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le", wav.string()};
  o.timeout = 120s;
  ASSERT_TRUE(process::run(o).success());
  ASSERT_GT(fs::file_size(wav), std::uintmax_t{16} << 20);

  test::ProviderStandIn provider({{200, segments_reply({{0.5, 620.0, kHeard}})}});
  test::ServedJob job(wav, 630);
  store(job.data, provider_settings(provider.url() + "/v1"));
  const Served served = serve_until_settled(job);
  ASSERT_TRUE(served.settled) << served.log;
  EXPECT_EQ(served.settled->first, "done") << served.settled->second << "\n" << served.log;
  const auto requests = provider.requests();
  ASSERT_EQ(count(requests, is_transcription), 1u);
  const auto& fields = requests[0].fields;
  const auto file = std::find_if(fields.begin(), fields.end(), [](const auto& f) { return f.name == "file"; });
  ASSERT_NE(file, fields.end());
  EXPECT_EQ(file->filename, "episode.wav");
  const std::string sent = test::read_file(wav);
  EXPECT_TRUE(file->content == sent) << "received " << file->content.size() << " of " << sent.size() << " bytes";
  const auto transcripts = job.transcripts();
  ASSERT_EQ(transcripts.size(), 1u);
  ASSERT_EQ(transcripts[0]["cues"].size(), 1u) << transcripts[0].dump();
  EXPECT_EQ(transcripts[0]["cues"][0]["text"], kHeard);
}

TEST(ServedProviderRoads, TranscriptionFailuresThatLastEndTheJobWithTheirOwnWords) {
  // A port nothing listens on any more.
  std::string closed;
  {
    test::StandIn gone;
    gone.start();
    closed = gone.url();
  }
  const std::string closed_port = closed.substr(closed.rfind(':') + 1);
  const struct Case {
    const char* what;
    int status;  // 0: the closed port
    std::size_t requests;
    std::function<bool(const std::string&)> error;
  } cases[] = {
      {"500 every time", 500, 3,
       [](const std::string& e) { return e == "transcription provider returned 500 Internal Server Error"; }},
      {"a refused connection", 0, 0,
       [&](const std::string& e) {
         return e.find("connect") != std::string::npos && e.find("port " + closed_port) != std::string::npos;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ProviderStandIn provider(std::vector<ScriptedReply>{ScriptedReply(c.status == 0 ? 200 : c.status)});
    test::ServedJob job;
    store(job.data, provider_settings(c.status == 0 ? closed + "/v1" : provider.url() + "/v1"));
    const Served served = serve_until_settled(job);
    ASSERT_TRUE(served.settled) << served.log;
    EXPECT_EQ(served.settled->first, "failed");
    EXPECT_TRUE(c.error(served.settled->second)) << served.settled->second;
    EXPECT_EQ(served.settled->second.find("bad_function_call"), std::string::npos);
    EXPECT_EQ(provider.requests().size(), c.requests);
    EXPECT_TRUE(job.transcripts().empty());
  }
}

TEST(ServedProviderRoads, ACancelBeforeTheWaitEndsTheStageWithoutAnotherAttempt) {
  // The provider takes the owner's cancel through the dashboard before it
  // answers its 503: the wait that follows must end at once, so no second
  // attempt reaches it however long the test waits.
  std::atomic<int> port{0};
  std::atomic<int> cancel_status{0};
  test::ServedJob job;
  test::ProviderStandIn provider([&](const ProviderRequest&) {
    httplib::Client api("127.0.0.1", port.load());
    api.set_read_timeout(30, 0);
    const auto page = api.Get("/");
    const auto id = job.rows("SELECT id FROM jobs WHERE episode_id='ep-1'");
    if (page && !id.empty()) {
      const std::string csrf =
          std::regex_replace(page->body, std::regex("^[\\s\\S]*data-csrf=\"([0-9a-f]{64})\"[\\s\\S]*$"), "$1");
      const auto cancelled =
          api.Post(fmt::format("/api/jobs/{}/cancel", id[0]), {{"x-tavro-csrf", csrf}}, "", "application/json");
      if (cancelled) cancel_status = cancelled->status;
    }
    return ScriptedReply(503);
  });
  store(job.data, provider_settings(provider.url() + "/v1"));
  const Served served = serve_until_settled(job, [&](int p) { port = p; });
  ASSERT_EQ(cancel_status.load(), 200) << served.log;
  ASSERT_TRUE(served.settled) << served.log;
  EXPECT_EQ(*served.settled, std::make_pair(std::string("failed"), std::string("cancelled by owner")));
  EXPECT_EQ(provider.requests().size(), 1u);
  EXPECT_EQ(job.rows("SELECT count(*) FROM processing_stages"), std::vector<std::string>{"0"});
}

TEST(ServedProviderRoads, ClassificationSendsItsAttemptAgainAfterA503AndTakesTheProvidersAnswer) {
  const std::string spans =
      chat_reply(nlohmann::json{{"segments", {{{"kind", "adPreRoll"}, {"startTime", 0.5}, {"endTime", 3.0},
                                               {"confidence", 0.9}}}}},
                 321);
  test::ProviderStandIn provider([&, chats = 0](const ProviderRequest& r) mutable {
    if (is_transcription(r)) return ScriptedReply(200, segments_reply({{0.5, 5.5, kHeard}}));
    return ++chats == 1 ? ScriptedReply(503) : ScriptedReply(200, spans);
  });
  test::ServedJob job;
  auto settings = provider_settings(provider.url() + "/v1");
  settings.classification = processing::Stage{"p1", "gpt-test", {}};
  store(job.data, settings);
  const Served served = serve_until_settled(job);
  ASSERT_TRUE(served.settled) << served.log;
  EXPECT_EQ(served.settled->first, "done") << served.settled->second << "\n" << served.log;
  EXPECT_EQ(count(provider.requests(), is_chat), 2u);
  // The stage's usage is the reply's: a classification has no local
  // fallback, and its one counted request is the one that was answered.
  EXPECT_EQ(usage_of(job, "classification", "inputTokens"), "321");
  EXPECT_EQ(usage_of(job, "classification", "requests"), "1");
}

TEST(ServedProviderRoads, ChapterTitlesSendTheirAttemptAgainAfterA503AndTakeTheProvidersTitles) {
  // Ten minutes of talk with a long pause every ten cues: several chapters.
  std::vector<std::tuple<double, double, std::string>> cues;
  double t = 0;
  for (int k = 0; k < 60; ++k) {
    cues.emplace_back(t, t + 9.5, "we talked about the senate budget and the county vote today");
    t += (k % 10 == 9) ? 14 : 10;
  }
  const std::vector<std::string> names = {"Why Turnout Shifted", "Senate Budget Fight", "County Vote Count",
                                          "Rural Roads Plan",    "School Bond Race",    "Harbor Tax Debate",
                                          "Mayor Race Polls",    "Water Rights Case"};
  const std::string titles = chat_reply(nlohmann::json{{"titles", names}});
  test::ProviderStandIn provider([&, chats = 0](const ProviderRequest& r) mutable {
    if (is_transcription(r)) return ScriptedReply(200, segments_reply(cues));
    return ++chats == 1 ? ScriptedReply(503) : ScriptedReply(200, titles);
  });
  test::ServedJob job;
  auto settings = provider_settings(provider.url() + "/v1");
  settings.chapter_titles = processing::Stage{"p1", "gpt-test", {}};
  store(job.data, settings);
  const Served served = serve_until_settled(job);
  ASSERT_TRUE(served.settled) << served.log;
  EXPECT_EQ(served.settled->first, "done") << served.settled->second << "\n" << served.log;
  EXPECT_EQ(count(provider.requests(), is_chat), 2u);
  const auto transcripts = job.transcripts();
  ASSERT_EQ(transcripts.size(), 1u);
  // The local titles, the fallback of a failed request, are made from the
  // words spoken: none of the provider's could be among them.
  const std::set<std::string> provider_titles(names.begin(), names.end());
  std::size_t from_provider = 0;
  for (const auto& chapter : transcripts[0]["chapters"]) {
    if (provider_titles.contains(chapter.value("title", ""))) ++from_provider;
  }
  EXPECT_GE(from_provider, 1u) << transcripts[0]["chapters"].dump();
  EXPECT_EQ(usage_of(job, "chapterTitles", "requests"), "1");
}

TEST(ServedProviderRoads, SpeakerNamingSendsItsAttemptAgainAfterA503AndTakesTheProvidersNames) {
  if (auto why = test::diarization_fixture_missing()) GTEST_SKIP() << *why;
  if (!fs::exists(fs::path(QUILLFEN_FIXTURE_BINARY).parent_path() / "lib/libsherpa-onnx-c-api.so")) {
    GTEST_SKIP() << "speech library not installed (scripts/install-deps.sh)";
  }
  // Two voices taking turns; the words name nobody, so without the model
  // the speakers stay "Speaker 1" and "Speaker 2".
  using test::Voice;
  const auto samples = test::voices({{Voice::low, 17}, {Voice::high, 14}, {Voice::low, 13}, {Voice::high, 16}});
  std::vector<std::tuple<double, double, std::string>> cues;
  for (int k = 0; k < 20; ++k) cues.emplace_back(k * 3.0, k * 3.0 + 2.8, " and then we went on talking");
  const std::string names = chat_reply(nlohmann::json{{"speakers", {{"0", "Ada Lovelace"}, {"1", "Bo Diddley"}}}});
  const std::string no_spans = chat_reply(nlohmann::json{{"segments", nlohmann::json::array()}});
  test::ProviderStandIn provider([&, asked = 0](const ProviderRequest& r) mutable {
    if (is_transcription(r)) return ScriptedReply(200, segments_reply(cues));
    if (!is_naming(r)) return ScriptedReply(200, no_spans);
    return ++asked == 1 ? ScriptedReply(503) : ScriptedReply(200, names);
  });

  // The fixture's diarization models come from a loopback hub.
  test::StandIn hub;
  const auto& preset = test::fixture_preset();
  for (const auto* f : {&preset.segmentation, &preset.embedding}) {
    const std::string body = test::read_file(test::diarization_fixture_dir() / std::string(f->file));
    hub.get("/" + std::string(f->repo) + "/resolve/" + std::string(f->revision) + "/" + std::string(f->file),
            [body](const httplib::Request&, httplib::Response& res) {
              res.set_content(body, "application/octet-stream");
            });
  }
  hub.start();

  test::ServedJob job(samples);
  auto settings = provider_settings(provider.url() + "/v1");
  settings.classification = processing::Stage{"p1", "gpt-test", {}};
  settings.diarization = processing::Stage{"local", "fixture-tones", {}};
  store(job.data, settings);
  job.add();
  std::vector<std::string> env = job.env("/bin/false");
  env.push_back("ZADODIZEV_HF_ENDPOINT=" + hub.url());
  test::Daemon daemon(job.serve(0), job.data, env, QUILLFEN_FIXTURE_BINARY);
  test::eventually([&] { return ended(job).has_value() || daemon.exited(); }, 300s);
  const auto settled = ended(job);
  daemon.signal(SIGTERM);
  daemon.wait();
  const std::string log = daemon.out() + daemon.err();
  ASSERT_TRUE(settled) << log;
  EXPECT_EQ(settled->first, "done") << settled->second << "\n" << log;
  EXPECT_EQ(count(provider.requests(), is_naming), 2u) << log;
  const auto transcripts = job.transcripts();
  ASSERT_EQ(transcripts.size(), 1u);
  std::set<std::string> labels;
  for (const auto& cue : transcripts[0]["cues"]) labels.insert(cue.value("speaker", ""));
  EXPECT_EQ(labels, (std::set<std::string>{"Ada Lovelace", "Bo Diddley"})) << transcripts[0].dump(1);
}
