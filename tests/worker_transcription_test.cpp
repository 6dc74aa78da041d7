#include "worker.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "errors.h"
#include "main_jobs.h"
#include "spool/results.h"
#include "stats.h"
#include "work_dir.h"
#include "platform/os.h"
#include "support/audio.h"
#include "support/eventually.h"
#include "support/provider_stand_in.h"
#include "support/speech.h"
#include "support/temp_dir.h"
#include "support/test_state.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;

using test::rows;

// An engine whose name and result the test decides; it records which lanes
// were held while it ran.
class ScriptedEngine final : public transcribe::Transcriber {
 public:
  // Keeps a reference to the state, so the fixture that owns the state has to outlive the engine.
  ScriptedEngine(std::string name, const AppState& state) : name_(std::move(name)), state_(state) {}
  std::string name() const override { return name_; }
  void check() const override {}
  void prepare(const transcribe::PrepareProgress&) const override {}
  // The samples and lane holders are recorded before any progress call or failure, so a test can
  // inspect them even when the run throws.
  transcribe::Transcript transcribe(const transcribe::AudioInput& input,
                                    const transcribe::RunProgress& progress) const override {
    saw_samples = input.audio() != nullptr;
    for (auto lane : {compute::Lane::cpu, compute::Lane::gpu, compute::Lane::system}) {
      // The lane's enum value is the index, which ties the array's size of three to the three
      // lanes listed here.
      held[static_cast<int>(lane)] = state_.lanes.holders(lane);
    }
    for (double p : progress_values) progress(p);
    if (fail) throw Error("engine broke");
    return result;
  }

  transcribe::Transcript result;
  std::vector<double> progress_values;
  bool fail = false;
  // Mutable because the engine interface makes transcribe const, while the test needs to see what
  // happened during the call.
  mutable bool saw_samples = false;
  mutable std::array<unsigned, 3> held{};

 private:
  std::string name_;
  const AppState& state_;
};

// Holds one claimed job and two views of the application state. The tests run the worker with
// job_state, a copy that carries the job's id, and read the results through t; this works because
// the spool, the lanes and the live entries are shared between the two. Members are initialized in
// order, so t must come before job_state.
struct JobFixture {
  test::TestState t;
  AppState job_state;
  Job job;
  test::TempDir dir;
  fs::path audio;

  JobFixture() : job_state(*t) {
    // The storage sampler's first check: the lane waits' start gate reads it.
    t->storage->check =
        stats::StorageCheck{std::chrono::steady_clock::now(), config::work_dir_status(t->config->work_dir())};
    t->spool.with([](Spool& s) { spool::enqueue(s, "E", "T"); });
    // The claim is dereferenced without a check, which relies on the job queued just before it and
    // on the fresh spool holding no other.
    job = *t->spool.with([](Spool& s) { return spool::claim_next_job(s); });
    // Has to be set before the live entry is added, since entries are found by this id.
    job_state.current_job_id = job.id;
    main::add_live_job(job_state, job.episode_id, job.title);
    audio = dir.path() / "episode.audio";
    // This is text and not decodable audio. Scripted engines do not read it, and the tests that
    // send audio to a provider overwrite it with a WAV file.
    test::write_file(audio, "audio");
  }
  ~JobFixture() { main::remove_live_job(job_state); }

  // Builds the state that transcription_step expects for a local engine. The configured model
  // differs from every engine's name, so the tests can tell that the name stored with the stage
  // comes from the engine.
  worker::PipelineState local_state(std::unique_ptr<transcribe::Transcriber> engine) {
    worker::PipelineState ps;
    ps.local = true;
    ps.settings.transcription.provider = "local";
    ps.settings.transcription.model = "configured";
    ps.run_settings = ps.settings;
    ps.engine = std::move(engine);
    ps.audio_path = audio;
    // One second of silence, 16000 samples at 16 kHz. With samples present, the step gives the
    // engine these instead of the file.
    ps.samples = DecodedAudio{std::vector<float>(16000, 0.0f), 16000};
    return ps;
  }
};

Cue cue(double start, double end, std::string text) {
  Cue c;
  c.start = start;
  c.end = end;
  c.text = std::move(text);
  return c;
}

TEST(TranscriptionLane, ByEngineName) {
  // The slash matters: "whisper-cli/ggml-base" runs in the gpu lane, while a bare "whisper-cli"
  // falls back to cpu, as does having no engine name at all.
  const struct {
    std::optional<std::string> name;
    compute::Lane lane;
  } cases[] = {
      {std::nullopt, compute::Lane::cpu},
      {"whisper-cli/ggml-base", compute::Lane::gpu},
      {"whisper-cli", compute::Lane::cpu},
      {"apple-speech/en-US", compute::Lane::system},
      {"parakeet-tdt-0.6b-v3", compute::Lane::cpu},
  };
  for (const auto& c : cases) EXPECT_EQ(worker::transcription_lane(c.name), c.lane) << c.name.value_or("none");
}

TEST(TranscriptionStep, RecordsTheStageWithTheModelUsedAndHoldsTheRightLane) {
  const struct {
    std::string name;
    compute::Lane lane;
  } cases[] = {{"whisper-cli/ggml-base", compute::Lane::gpu}, {"parakeet-tdt-0.6b-v3", compute::Lane::cpu}};
  for (const auto& c : cases) {
    JobFixture f;
    auto engine = std::make_unique<ScriptedEngine>(c.name, f.job_state);
    // The reference is taken before ownership moves into ps, and stays usable because ps keeps the
    // engine until the end of the loop body.
    ScriptedEngine& e = *engine;
    e.result.cues = {cue(0, 1, "hello"), cue(1, 2, "world")};
    e.result.language = "en";
    worker::PipelineState ps = f.local_state(std::move(engine));
    worker::transcription_step(f.job_state, f.job, ps);

    EXPECT_TRUE(e.saw_samples);
    // Exactly one slot, in the run's own lane and nowhere else. For the gpu engine this also shows
    // that no cpu slot was kept during the run.
    std::array<unsigned, 3> expected{};
    expected[static_cast<int>(c.lane)] = 1;
    EXPECT_EQ(e.held, expected) << c.name;
    ASSERT_TRUE(ps.slot);
    // Whatever lane the engine ran in, the step hands back a cpu slot for the steps that follow,
    // and the caller owns it until it resets ps.slot.
    EXPECT_EQ(ps.slot->lane(), compute::Lane::cpu);
    EXPECT_EQ(f.t->lanes.holders(compute::Lane::gpu), 0u) << "the run's slot is released";
    EXPECT_EQ(ps.cues.size(), 2u);
    EXPECT_EQ(ps.model_label, c.name);
    EXPECT_TRUE(ps.samples) << "the samples are handed back for the later steps";
    EXPECT_EQ(rows(*f.t, "SELECT stage, provider, model FROM processing_stages"),
              std::vector<std::string>{"transcription|local|" + c.name});
    EXPECT_EQ(f.t->live_jobs.get(f.job.id)->phase, "transcribing");
    ps.slot.reset();
    EXPECT_EQ(f.t->lanes.holders(compute::Lane::cpu), 0u);
  }
}

TEST(TranscriptionStep, RemoteStageTranscribesOnTheCpuLaneAndKeepsTheConfiguredModel) {
  test::ProviderStandIn provider({{200, R"({"segments": [{"start": 0.5, "end": 1.5, "text": " hello"}]})"}});
  JobFixture f;
  worker::PipelineState ps;
  ps.settings = processing::bundled_presets();
  ps.settings.providers = {processing::Provider{"p1", provider.url(), true, {}}};
  ps.settings.transcription = processing::Stage{"p1", "whisper-1", {}};
  processing::save_settings(f.t->config->data_dir, ps.settings);
  processing::store_provider_key(f.t->config->data_dir, "p1", "sk-test");
  ps.run_settings = ps.settings;
  ps.audio_path = f.audio;
  test::write_wav(f.audio, std::vector<float>(40000, 0.1f));  // 2.5 s
  worker::transcription_step(f.job_state, f.job, ps);
  const auto sent = provider.requests();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].fields.size(), 3u);
  EXPECT_EQ(sent[0].fields[2].filename, "episode.wav");
  // Comparing the uploaded bytes with the file shows that the audio is neither cut up nor encoded
  // again on the way.
  EXPECT_EQ(sent[0].fields[2].content, test::read_file(f.audio)) << "the file goes up whole, as it was fetched";
  ASSERT_EQ(ps.cues.size(), 1u);
  EXPECT_EQ(ps.model_label, "p1/whisper-1");
  // The label joins provider and model, whereas the stage row keeps them in separate columns with
  // the bare model name.
  EXPECT_EQ(rows(*f.t, "SELECT stage, provider, model FROM processing_stages"),
            std::vector<std::string>{"transcription|p1|whisper-1"});
  // The decoded samples give the transcript its duration and the request
  // the audio it bills, though the file itself went up; the later steps
  // get them too.
  EXPECT_DOUBLE_EQ(ps.transcript.audio_duration, 2.5);
  // 40000 samples at 16 kHz are 2.5 seconds. The reply carries no duration, so this figure can
  // only come from the decoded file.
  EXPECT_EQ(rows(*f.t, "SELECT json_extract(usage, '$.audioSeconds') FROM processing_stages"),
            std::vector<std::string>{"2.5"});
  ASSERT_TRUE(ps.samples);
  EXPECT_EQ(ps.samples->samples.size(), 40000u);
}

TEST(TranscriptionRun, RemoteStageLeavesItsLaneWaitingForCpuEitherWay) {
  // One accepted and one refused request, because the slot and the live entry have to end up the
  // same whether the call returns or throws.
  const struct {
    int status;
    const char* body;
    bool fails;
  } cases[] = {{200, R"({"segments": [{"start": 0.5, "end": 1.5, "text": " hello"}]})", false},
               {400, R"({"error": {"message": "bad audio"}})", true}};
  for (const auto& c : cases) {
    test::ProviderStandIn provider({{c.status, c.body}});
    JobFixture f;
    worker::TranscriptionRequest request;
    request.settings = processing::bundled_presets();
    request.settings.providers = {processing::Provider{"p1", provider.url(), true, {}}};
    request.settings.transcription = processing::Stage{"p1", "whisper-1", {}};
    processing::save_settings(f.t->config->data_dir, request.settings);
    processing::store_provider_key(f.t->config->data_dir, "p1", "sk-test");
    request.engine_label = "p1/whisper-1";
    request.audio = f.audio;
    test::write_wav(f.audio, std::vector<float>(16000, 0.1f));
    request.stop = process::make_stop_flag();
    auto slot = compute::try_take_slot(f.t->lanes, compute::Lane::cpu, 2, false);
    ASSERT_TRUE(slot);
    // Marks the entry as running first, so that finding "waiting" afterwards proves the run
    // changed it.
    main::set_job_live_info(f.job_state, "cpu", "running");
    if (c.fails) {
      // The slot is moved into the call, which makes the run responsible for releasing it. The
      // holder count below checks this for the throwing path as well.
      EXPECT_THROW(worker::run_transcription(f.job_state, f.job, std::move(*slot), std::move(request)), Error);
    } else {
      auto result = worker::run_transcription(f.job_state, f.job, std::move(*slot), std::move(request));
      EXPECT_EQ(result.transcript.cues.size(), 1u);
    }
    EXPECT_EQ(f.t->lanes.holders(compute::Lane::cpu), 0u) << c.status;
    EXPECT_EQ(f.t->live_jobs.get(f.job.id)->lane, "cpu") << c.status;
    EXPECT_EQ(f.t->live_jobs.get(f.job.id)->lane_state, "waiting") << c.status;
  }
}

TEST(TranscriptionStep, NoCuesWritesTheStageThenDeletesTheAudioAndFails) {
  JobFixture f;
  worker::PipelineState ps = f.local_state(std::make_unique<ScriptedEngine>("whisper-cli/ggml-base", f.job_state));
  // Written as try and catch rather than EXPECT_THROW because the message is checked too.
  try {
    worker::transcription_step(f.job_state, f.job, ps);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "the recogniser produced no cues");
  }
  // The row is stored although the step fails, so the usage of a run without cues is still on
  // record. The audio is removed only in this case; after an engine error it stays.
  EXPECT_EQ(rows(*f.t, "SELECT count(*) FROM processing_stages WHERE stage='transcription'"),
            std::vector<std::string>{"1"});
  EXPECT_FALSE(fs::exists(f.audio));
}

TEST(TranscriptionStep, EngineErrorReleasesEverySlotAndStoresNothing) {
  JobFixture f;
  auto engine = std::make_unique<ScriptedEngine>("whisper-cli/ggml-base", f.job_state);
  engine->fail = true;
  {
    worker::PipelineState ps = f.local_state(std::move(engine));
    EXPECT_THROW(worker::transcription_step(f.job_state, f.job, ps), Error);
    // Checked while ps is still alive, so the empty slot comes from the step itself and not from
    // the destruction of ps.
    EXPECT_FALSE(ps.slot);
  }
  for (auto lane : {compute::Lane::cpu, compute::Lane::gpu, compute::Lane::system}) {
    EXPECT_EQ(f.t->lanes.holders(lane), 0u);
  }
  EXPECT_EQ(rows(*f.t, "SELECT count(*) FROM processing_stages"), std::vector<std::string>{"0"});
  // The file is kept after an engine error, unlike after a run without cues.
  EXPECT_TRUE(fs::exists(f.audio));
}

TEST(TranscriptionStep, CancelBeforeTheRunEndsItWithoutAStageRow) {
  JobFixture f;
  auto engine = std::make_unique<ScriptedEngine>("parakeet", f.job_state);
  // The engine would succeed with a cue, so the exception below can only come from the cancel.
  engine->result.cues = {cue(0, 1, "x")};
  worker::PipelineState ps = f.local_state(std::move(engine));
  // The cancel is set in both places that carry it, the in-memory flag and the column in the job's
  // row.
  main::job_cancel_flag(f.job_state)->store(true);
  f.t->spool.with([&](Spool& s) { s.db().exec("UPDATE jobs SET cancel_requested=1"); });
  EXPECT_THROW(worker::transcription_step(f.job_state, f.job, ps), JobCancelled);
  EXPECT_EQ(rows(*f.t, "SELECT count(*) FROM processing_stages"), std::vector<std::string>{"0"});
}

TEST(TranscriptionRun, RaisesTheFirstPassFlagAndReleasesTheSlotEitherWay) {
  for (bool fail : {false, true}) {
    JobFixture f;
    ScriptedEngine engine("whisper-cli/ggml-base", f.job_state);
    engine.fail = fail;
    engine.result.cues = {cue(0, 1, "x")};
    worker::TranscriptionRequest request;
    request.lane = compute::Lane::gpu;
    // The request holds a plain pointer, so the engine must live until the run returns. Here it is
    // a local declared before the request.
    request.engine = &engine;
    request.audio = f.audio;
    request.first_pass_stop = std::make_shared<std::atomic<bool>>(false);
    request.stop = std::make_shared<std::atomic<bool>>(false);
    // Setting the start two seconds back gives a latency of at least 2000 ms without the test
    // having to sleep.
    request.started = std::chrono::steady_clock::now() - std::chrono::seconds(2);
    // Copies the shared pointer before the request is moved away; otherwise the test could not
    // look at the flag afterwards.
    auto flag = request.first_pass_stop;
    auto slot = compute::try_take_slot(f.t->lanes, compute::Lane::gpu, 2, false);
    ASSERT_TRUE(slot);
    main::set_job_live_info(f.job_state, "gpu", "running");
    if (fail) {
      EXPECT_THROW(worker::run_transcription(f.job_state, f.job, std::move(*slot), std::move(request)), Error);
    } else {
      auto result = worker::run_transcription(f.job_state, f.job, std::move(*slot), std::move(request));
      EXPECT_EQ(result.model_label, "whisper-cli/ggml-base");
      EXPECT_FALSE(engine.saw_samples) << "without samples the engine is given the file";
      EXPECT_GE(result.usage.latency_ms, 2000u) << "a local run's usage is the time since the step began";
      EXPECT_EQ(result.usage.requests, 0u);
      EXPECT_EQ(result.usage.estimated_cost_usd, 0.0);
    }
    // Raised after success and after failure alike, because a first pass still running would
    // otherwise keep the run waiting for it.
    EXPECT_TRUE(flag->load());
    EXPECT_EQ(f.t->lanes.holders(compute::Lane::gpu), 0u);
    EXPECT_EQ(f.t->live_jobs.get(f.job.id)->lane, "cpu") << "fail=" << fail;
    EXPECT_EQ(f.t->live_jobs.get(f.job.id)->lane_state, "waiting") << "fail=" << fail;
    EXPECT_TRUE(rows(*f.t, "SELECT count(*) FROM job_previews") == std::vector<std::string>{"0"});
    EXPECT_FALSE(f.t->live_jobs.get(-f.job.id)) << "no first pass here";
  }
}

TEST(TranscriptionProgress, ColumnIsClampedWhilePublishingTheValueGiven) {
  const struct {
    double given, column, live;
  } cases[] = {{-0.5, 0, 0}, {1.7, 1, 1}, {0.25, 0.25, 0.25}};
  // Values outside 0 to 1 are clamped in the column and in the live entry alike: -0.5 gives 0 and
  // 1.7 gives 1.
  for (const auto& c : cases) {
    JobFixture f;
    worker::transcription_progress(f.job_state, f.job.id, c.given);
    EXPECT_EQ(std::stod(rows(*f.t, "SELECT progress FROM jobs")[0]), c.column) << c.given;
    EXPECT_EQ(f.t->live_jobs.get(f.job.id)->progress, c.live);
  }
  // A busy spool skips the column, not the publication.
  JobFixture f;
  {
    // This thread holds the spool lock during the call. A progress report that waited for the lock
    // would hang here, so returning at all shows that it gives up the write instead.
    auto lock = f.t->spool.lock();
    worker::transcription_progress(f.job_state, f.job.id, 0.5);
  }
  EXPECT_EQ(std::stod(rows(*f.t, "SELECT progress FROM jobs")[0]), 0.0);
  EXPECT_EQ(f.t->live_jobs.get(f.job.id)->progress, 0.5);
}

TEST(ModelProgress, PublishesOnlyWholePercentChangesAndSetsThePhaseEveryTime) {
  JobFixture f;
  // Subscribed before the first callback so that no event is missed.
  auto rx = f.t->events->subscribe();
  worker::ModelProgressCallback callback(f.job_state);
  int progress_events = 0;
  auto drain = [&] {
    while (auto m = rx.try_recv()) {
      // The subscription can deliver other things than messages, and messages of other kinds; only
      // progress messages are counted.
      if (auto* msg = std::get_if<events::Message>(&*m); msg && msg->kind() == events::Kind::Progress) {
        ++progress_events;
      }
    }
  };
  // Four reports span two whole percents, starting at 10 and ending at 11, so two events are
  // expected. The phase is checked after each report because it has to be set even when nothing is
  // published.
  for (double x : {0.101, 0.104, 0.109, 0.111}) {
    callback(transcribe::ModelProgress{transcribe::ModelProgress::Download{x}});
    EXPECT_EQ(f.t->live_jobs.get(f.job.id)->phase, "downloading speech model");
  }
  callback(transcribe::ModelProgress{transcribe::ModelProgress::Download{std::nullopt}});
  drain();
  EXPECT_EQ(progress_events, 2);
  // The download report without a fraction, sent last, leaves the known progress in place instead
  // of resetting it.
  EXPECT_DOUBLE_EQ(f.t->live_jobs.get(f.job.id)->progress, 0.111);
  // A model download is not a transcription: the account hears nothing of it.
  for (const auto& s : f.t->status_reports.snapshot())
    EXPECT_NE(s.status, "transcribing") << "reported for " << s.episode_id;
  callback(transcribe::ModelProgress{transcribe::ModelProgress::LanguagePack{"de-DE"}});
  EXPECT_EQ(f.t->live_jobs.get(f.job.id)->phase, "installing language pack");
}

// ---------------------------------------------------------------------------
// The provisional first pass, forced on (this platform has no recogniser).

struct ForcedFirstPass {
  // The hook is one variable for the whole process, so its value is saved here and restored in the
  // destructor. A test that forces it must keep this object alive until its first pass has ended.
  decltype(worker::first_pass_enabled) saved = worker::first_pass_enabled;
  ForcedFirstPass() {
    worker::first_pass_enabled = [](const AppState&, compute::Lane) { return true; };
  }
  ~ForcedFirstPass() { worker::first_pass_enabled = saved; }
};

// A speech helper that accepts every locale, marks `started` when it begins
// to transcribe and answers with `answer` once `go` exists (or after half a
// minute, so that a helper nobody stops ends the test late, not never).
struct FirstPassHelper {
  test::TempDir dir;
  test::ScopedEnv env;
  explicit FirstPassHelper(const std::string& answer) {
    // The answer is in place before the script can run, since the script prints this file as its
    // whole output.
    test::write_file(dir / "answer", answer);
    auto program = test::write_script(dir / "helper",
                                      "dir=$(dirname \"$0\")\n"
                                      "case \"$1\" in\n"
                                      "  probe) echo '{\"available\": true, \"status\": \"installed\"}' ;;\n"
                                      "  transcribe) touch \"$dir/started\"\n"
                                      "    i=0; while [ ! -f \"$dir/go\" ] && [ $i -lt 1500 ]; do sleep 0.02; i=$((i+1)); done\n"
                                      "    cat \"$dir/answer\" ;;\n"
                                      "esac\n");
    env.set("ZADODIZEV_SPEECH_HELPER", program.string());
    env.set("ZADODIZEV_SPEECH_LOCALE", std::nullopt);
  }
  // The helper is a separate process, so the two sides signal each other through files in the
  // shared directory: "started" from the script, "go" from the test.
  bool started() const { return fs::exists(dir / "started"); }
  void go() { test::write_file(dir / "go", ""); }
};


// A sponsor read laid out in three cues: an opening phrase, a call to action and a return to the
// show. Only the second cue has word timings, so the preview has to cope with cues that lack them.
constexpr std::string_view kSponsoredAnswer =
    R"({"engine": "SFSpeech", "audioDuration": 40.5, "locale": "en-US", "cues": [
         {"start": 0, "end": 5, "text": "This episode is brought to you by Acme"},
         {"start": 20, "end": 25, "text": "Go to acme dot com slash deal",
          "words": [{"start": 20, "end": 20.4, "text": "Go"}]},
         {"start": 35, "end": 38, "text": "We're back"}]})";

std::optional<nlohmann::json> stored_preview(JobFixture& f) {
  return f.t->spool.with([&](Spool& s) { return spool::job_preview(s, f.job.id); });
}

void expect_no_slot_held(JobFixture& f) {
  for (auto lane : {compute::Lane::cpu, compute::Lane::gpu, compute::Lane::system}) {
    EXPECT_EQ(f.t->lanes.holders(lane), 0u) << compute::lane_name(lane);
  }
}

TEST(FirstPass, RunsTheHelperInTheSystemLaneThenStoresThePreview) {
  ForcedFirstPass forced;
  FirstPassHelper helper{std::string(kSponsoredAnswer)};
  JobFixture f;
  auto stop = process::make_stop_flag();
  // The call blocks until the helper has ended, so it runs on its own thread while the test
  // inspects the state in between.
  std::thread pass([&] {
    worker::apple_first_pass(f.job_state, f.job, f.audio, std::nullopt, compute::Lane::gpu, stop);
  });

  ASSERT_TRUE(test::eventually([&] { return helper.started(); }, std::chrono::seconds(10)));
  // The negated job id keeps this entry apart from the job's own, so both can exist at the same
  // time.
  const auto entry = f.t->live_jobs.get(-f.job.id);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->title, "Apple first pass");
  EXPECT_EQ(entry->lane, "system");
  EXPECT_EQ(entry->lane_state, "running");
  // Compares the shared pointers, not the values: the entry must hold the very flag the first pass
  // watches.
  EXPECT_EQ(entry->cancel, stop) << "cancelling the entry stops the helper";
  EXPECT_DOUBLE_EQ(entry->progress, 0.02);
  EXPECT_EQ(f.t->lanes.holders(compute::Lane::system), 1u);
  EXPECT_EQ(f.t->lanes.holders(compute::Lane::cpu), 0u);
  EXPECT_DOUBLE_EQ(f.t->live_jobs.get(f.job.id)->progress, 0) << "the job's own entry is not the helper's";

  helper.go();
  pass.join();
  const auto preview = stored_preview(f);
  ASSERT_TRUE(preview);
  EXPECT_EQ((*preview)["engine"], "apple-speech");
  EXPECT_EQ((*preview)["provisional"], true);
  // Taken from the helper's audioDuration of 40.5 and not from the end of the last cue, which is
  // 38.
  EXPECT_EQ((*preview)["audioSeconds"], 40.5);
  ASSERT_EQ((*preview)["cues"].size(), 3u);
  EXPECT_EQ((*preview)["cues"][1]["words"][0]["text"], "Go");
  ASSERT_EQ((*preview)["segments"].size(), 1u);
  EXPECT_EQ((*preview)["segments"][0]["kind"], "sponsorRead");
  // Without chapters the preview still contains an empty array, so the key can be relied on.
  EXPECT_EQ((*preview)["chapters"], nlohmann::json::array());
  EXPECT_FALSE(f.t->live_jobs.get(-f.job.id));
  EXPECT_TRUE(f.t->live_jobs.get(f.job.id));
  expect_no_slot_held(f);
}

TEST(FirstPass, AJobCancelledWhileTheHelperRunsEndsPromptlyWithoutAPreview) {
  ForcedFirstPass forced;
  FirstPassHelper helper{std::string(kSponsoredAnswer)};  // never told to go
  JobFixture f;
  auto stop = process::make_stop_flag();
  std::thread pass([&] {
    worker::apple_first_pass(f.job_state, f.job, f.audio, std::nullopt, compute::Lane::cpu, stop);
  });
  ASSERT_TRUE(test::eventually([&] { return helper.started(); }, std::chrono::seconds(10)));
  const auto t0 = std::chrono::steady_clock::now();
  // Raises the job's own flag and not the first pass's stop. The pass must carry it over, which
  // the check on stop below confirms.
  main::job_cancel_flag(f.job_state)->store(true);
  pass.join();
  // Left alone, the helper would wait for about 30 seconds (1500 rounds of 0.02 s). Ending within
  // 5 therefore means that it was stopped and did not merely run out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(stop->load()) << "the watcher raises the first pass's flag";
  EXPECT_FALSE(stored_preview(f));
  EXPECT_FALSE(f.t->live_jobs.get(-f.job.id));
  expect_no_slot_held(f);
}

TEST(FirstPass, GivesUpWaitingForTheSystemLaneOnceTheMainRunEnds) {
  ForcedFirstPass forced;
  FirstPassHelper helper{std::string(kSponsoredAnswer)};
  // The helper would answer at once if it were run, so the missing preview shows that it was not.
  helper.go();
  JobFixture f;
  auto busy = compute::try_take_slot(f.t->lanes, compute::Lane::system, 2, false);
  ASSERT_TRUE(busy);
  auto stop = process::make_stop_flag();
  std::thread pass([&] {
    worker::apple_first_pass(f.job_state, f.job, f.audio, std::nullopt, compute::Lane::gpu, stop);
  });
  // Waits until the pass is really queued for the lane that busy occupies; raising stop earlier
  // could end it before it got there.
  ASSERT_TRUE(test::eventually([&] {
    auto e = f.t->live_jobs.get(-f.job.id);
    return e && e->lane == "system" && e->lane_state == "waiting";
  }, std::chrono::seconds(10)));
  stop->store(true);
  pass.join();
  EXPECT_FALSE(helper.started());
  EXPECT_FALSE(stored_preview(f));
  EXPECT_FALSE(f.t->live_jobs.get(-f.job.id));
  // The test's own slot has to go first, or the count for the system lane would still be 1.
  busy.reset();
  expect_no_slot_held(f);
}

// An engine that lets the first pass's helper start (for at most 5 s) before
// it answers.
class WaitingEngine final : public transcribe::Transcriber {
 public:
  explicit WaitingEngine(const FirstPassHelper& helper) : helper_(helper) {}
  std::string name() const override { return "whisper-cli/ggml-base"; }
  void check() const override {}
  void prepare(const transcribe::PrepareProgress&) const override {}
  transcribe::Transcript transcribe(const transcribe::AudioInput&, const transcribe::RunProgress&) const override {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Returning only once the helper has started ensures that the end of the main run meets a
    // first pass in progress. The deadline keeps a helper that does not start from hanging the
    // test.
    while (!helper_.started() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    transcribe::Transcript t;
    t.cues = {cue(0, 1, "main")};
    return t;
  }

 private:
  const FirstPassHelper& helper_;
};

TEST(FirstPass, TheMainTranscriptionEndingStopsItAndTheRunWaitsForIt) {
  ForcedFirstPass forced;
  FirstPassHelper helper{std::string(kSponsoredAnswer)};  // never told to go
  JobFixture f;
  WaitingEngine engine(helper);
  worker::TranscriptionRequest request;
  request.lane = compute::Lane::gpu;
  request.engine = &engine;
  request.audio = f.audio;
  request.first_pass_stop = process::make_stop_flag();
  request.stop = process::make_stop_flag();
  auto slot = compute::try_take_slot(f.t->lanes, compute::Lane::gpu, 2, false);
  ASSERT_TRUE(slot);
  // Called on the test's own thread: the run raises the first pass's flag itself when the engine
  // returns, and must then wait for the pass, so nothing may be left over once this call is done.
  auto result = worker::run_transcription(f.job_state, f.job, std::move(*slot), std::move(request));
  ASSERT_EQ(result.transcript.cues.size(), 1u);
  EXPECT_EQ(result.transcript.cues[0].text, "main") << "the first pass contributes nothing";
  EXPECT_FALSE(f.t->live_jobs.get(-f.job.id)) << "the run returns after the first pass ended";
  EXPECT_FALSE(stored_preview(f));
  expect_no_slot_held(f);
}

TEST(FirstPass, IsNeverEnabledOnThisPlatform) {
  JobFixture f;
  // No ForcedFirstPass is in scope here, so this calls the real rule for the platform.
  for (auto lane : {compute::Lane::cpu, compute::Lane::gpu}) EXPECT_FALSE(worker::first_pass_enabled(f.job_state, lane));
  worker::apple_first_pass(f.job_state, f.job, f.audio, std::nullopt, compute::Lane::gpu, process::make_stop_flag());
  EXPECT_FALSE(f.t->live_jobs.get(-f.job.id));
}

TEST(FirstPass, EnableRule) {
  compute::Policy on;
  on.apple_fast_pass = true;
  compute::Policy off;
  off.apple_fast_pass = false;
  // The threshold is inclusive: this amount passes and one byte less does not. Each refusing row
  // below changes one condition of a passing one, and a main engine in the system lane is refused
  // as well.
  const std::uint64_t enough = worker::kFirstPassMemory;
  const struct {
    std::string name;
    bool platform;
    compute::Policy policy;
    std::optional<std::uint64_t> memory;
    compute::Lane main_lane;
    bool enabled;
  } cases[] = {
      {"all met", true, on, enough, compute::Lane::gpu, true},
      {"cpu main engine", true, on, enough * 2, compute::Lane::cpu, true},
      {"no platform recogniser", false, on, enough, compute::Lane::gpu, false},
      {"switch off", true, off, enough, compute::Lane::gpu, false},
      {"just below 16 GiB", true, on, enough - 1, compute::Lane::gpu, false},
      {"memory unknown", true, on, std::nullopt, compute::Lane::gpu, false},
      {"main engine is the platform recogniser", true, on, enough, compute::Lane::system, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(worker::first_pass_rule(c.platform, c.policy, c.memory, c.main_lane), c.enabled) << c.name;
  }
}

TEST(FirstPassProgress, ReachesOnlyTheFirstPassEntryClamped) {
  JobFixture f;
  // A copy with the negated id makes add_live_job create the entry the way the first pass does,
  // while f.job_state keeps pointing at the job itself.
  AppState pass = f.job_state;
  pass.current_job_id = -f.job.id;
  main::add_live_job(pass, f.job.episode_id, "Apple first pass");
  const struct {
    double given, stored;
  } cases[] = {{-0.5, 0}, {1.7, 1}, {0.4, 0.4}, {std::nan(""), 0}};
  for (const auto& c : cases) {
    worker::first_pass_progress(f.job_state, f.job.id, c.given);
    EXPECT_DOUBLE_EQ(f.t->live_jobs.get(-f.job.id)->progress, c.stored) << c.given;
  }
  EXPECT_DOUBLE_EQ(f.t->live_jobs.get(f.job.id)->progress, 0);
  // Unlike the main run's progress, the first pass's reports must not touch the job's row.
  EXPECT_EQ(rows(*f.t, "SELECT progress FROM jobs"), std::vector<std::string>{"0.0"});
  main::remove_live_job(pass);
  worker::first_pass_progress(f.job_state, f.job.id, 0.5);  // the entry is gone: nothing
  EXPECT_FALSE(f.t->live_jobs.get(-f.job.id));
}

TEST(FirstPassPreview, BuiltFromTheHelpersCues) {
  {
    transcribe::Transcript one;
    one.cues = {cue(0, 4, "hello")};
    // JSON has no number for NaN or infinity, so both have to come out as null.
    for (double duration : {std::nan(""), std::numeric_limits<double>::infinity()}) {
      one.audio_duration = duration;
      const nlohmann::json p = worker::build_job_preview(one);
      // The text can be compared whole because nlohmann::json objects sort their keys by default.
      // The cue has no word timings, and its "words" key is left out rather than written empty.
      EXPECT_EQ(p.dump(),
                R"({"audioSeconds":null,"chapters":[],"cues":[{"end":4.0,"start":0.0,"text":"hello"}],)"
                R"("engine":"apple-speech","provisional":true,"segments":[]})");
    }
  }
  // Long enough to chapter: 10 s cues with 1 s gaps and one long pause.
  transcribe::Transcript long_one;
  double t = 0;
  for (int i = 0; i < 60; ++i) {
    // Cue 29 ends at 319 + 10 = 329 and cue 30 starts at 330 + 12 = 342, a pause of 13 seconds
    // against 1 elsewhere. The second chapter is expected to start there.
    if (i == 30) t += 12;
    long_one.cues.push_back(cue(t, t + 10, "words number " + std::to_string(i)));
    t += 11;
  }
  // The duration is 342 + 30 * 11 = 672 seconds, one second past the end of the last cue, so the
  // preview's audioSeconds cannot have been taken from the cues.
  long_one.audio_duration = t;
  const nlohmann::json p = worker::build_job_preview(long_one);
  ASSERT_GE(p["chapters"].size(), 2u) << p["chapters"].dump();
  EXPECT_EQ(p["chapters"][0]["startTime"], 0.0);
  EXPECT_EQ(p["chapters"][1]["startTime"], long_one.cues[30].start);
  EXPECT_EQ(p["audioSeconds"], t);
}

}  // namespace
}  // namespace quillfen
