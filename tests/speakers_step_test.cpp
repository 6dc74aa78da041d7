// The job's speakers step over fake preparation, diarization and naming,
// with the real spool for its stage row.
#include <gtest/gtest.h>

#include "platform/log.h"
#include "platform/runtime.h"
#include "speakers/step.h"
#include "spool/stages.h"
#include "support/temp_spool.h"

#include <nlohmann/json.hpp>

using namespace quillfen;
using namespace quillfen::speakers::stage;
using quillfen::speakers::SpeakerTurn;

namespace {

const nlohmann::json kZeroUsage = {{"inputTokens", 0}, {"outputTokens", 0}, {"audioSeconds", 0.0},
                                   {"requests", 0},    {"latencyMs", 0},    {"estimatedCostUsd", 0.0}};

// The defaults describe a run that succeeds, so a test changes just the state, the fake or the
// service it cares about and then calls run(). The services are lambdas that capture `this`, so a
// Step must stay where it was built: a copied or moved one would count and record into the old
// object.
struct Step {
  test::TempSpool spool;
  std::int64_t job_id = 0;
  StepState state;
  StepServices services;
  std::vector<std::string> phases;
  std::vector<std::string> prepared;
  int diarized = 0, decoded = 0;
  std::string log;
  std::vector<std::string> names = {"Ann"};
  processing::Usage naming_usage;
  // The diarize service calls this inside its try block. A test that makes it throw therefore sees
  // the error travel as Diarized::error, not as an exception out of the service.
  std::function<DiarizationResult()> diarization = [] {
    DiarizationResult r;
    r.turns = {{0, 20, 0}};
    return r;
  };

  Step() {
    job_id = 7;
    state.job_id = job_id;
    state.episode_id = "ep-1";
    state.diarization = processing::Stage{"local", "default", {}};
    state.audio_duration = 60;
    state.cues = {Cue{0, 10, "hello there", std::nullopt, std::nullopt}};
    // Sixty seconds at 16000 samples each is 960000 samples, which agrees with audio_duration.
    // Tests that change audio_duration leave this buffer alone, so a six-hour episode costs no
    // extra memory.
    state.samples = speakers::diarize::AudioSamples{std::vector<float>(60 * 16000, 0.1f), 16000};
    state.audio_file = "/audio/ep-1.mp3";
    services.decode = [this](const std::filesystem::path&) {
      ++decoded;
      return speakers::diarize::AudioSamples{std::vector<float>(16000), 16000};
    };
    services.models_dir = [] { return std::filesystem::path("/models"); };
    services.set_phase = [this](std::string_view p) { phases.emplace_back(p); };
    services.prepare = [this](const std::filesystem::path& m, const DiarizationPreset& p) {
      // Preset and models folder are joined as "id@folder", so one string comparison checks both
      // arguments.
      prepared.push_back(fmt::format("{}@{}", p.id, m.string()));
      return speakers::diarize::ModelPaths{};
    };
    services.diarize = [this](AudioSamples a, const DiarizationPreset& p, const std::filesystem::path&) {
      ++diarized;
      Diarized d;
      // The audio goes into the result before diarization() can throw, so the caller gets its
      // buffer back on the failure path too.
      d.audio = std::move(a);
      try {
        auto r = diarization();
        r.model = std::string(p.id);
        d.result = std::move(r);
      } catch (...) {
        d.error = std::current_exception();
      }
      return d;
    };
    services.name = [this](const StepNamingInput& in) {
      SpeakerLabels o;
      o.cues = in.cues;
      // Every cue gets the first name whatever the turns say. With no names the label becomes
      // nullopt, which also clears a label that was there.
      for (auto& c : o.cues) c.speaker = names.empty() ? std::nullopt : std::optional(names[0]);
      o.names = names;
      o.usage = naming_usage;
      return o;
    };
    // The row goes through the real spool, so rows() returns what was stored and not what the step
    // meant to store.
    services.record_stage = [this](std::int64_t job, const processing::Stage& s, const processing::Usage& u) {
      spool::insert_processing_stage(*spool, job, "diarization", s, u);
    };
  }

  void run() {
    log::init(*log::Filter::parse("quillfen=info"), false);
    log::capture(&log);
    run_speakers_step(state, services);
    log::capture(nullptr);
  }

  std::vector<spool::ProcessingStageRow> rows() { return spool::processing_stages(*spool, job_id); }
};

}  // namespace

// "none", a blank model and an episode under the lower bound turn the step off silently; only the
// one that is too long is logged. All four still leave a row with zero usage.
TEST(SpeakersStep, SkippedStepsStillRecordTheStage) {
  struct Case {
    const char* name;
    const char* model;
    double seconds;
    const char* log;  // nullptr: no log line at all
  };
  const Case cases[] = {
      {"model none", "none", 600, nullptr},
      {"empty model", "  ", 600, nullptr},
      {"29.9 s", "default", 29.9, nullptr},
      {"21601 s", "default", 21601, "too long to diarize; cues stay unlabelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Step s;
    s.state.diarization.model = c.model;
    s.state.audio_duration = c.seconds;
    // The step changes the state in place, so the cues are copied before the run for comparison.
    auto cues = s.state.cues;
    s.run();
    EXPECT_TRUE(s.phases.empty());
    EXPECT_EQ(s.diarized, 0);
    EXPECT_EQ(s.state.cues, cues);
    EXPECT_FALSE(s.state.speakers_summary);
    EXPECT_TRUE(s.state.samples);
    if (c.log == nullptr) {
      EXPECT_EQ(s.log, "");
    } else {
      EXPECT_NE(s.log.find(c.log), std::string::npos) << s.log;
      EXPECT_NE(s.log.find("episode=ep-1"), std::string::npos) << s.log;
      // The number belongs to the last case, the one with a log text. Another logged case would
      // need its own seconds here.
      EXPECT_NE(s.log.find("seconds=21601"), std::string::npos) << s.log;
    }
    auto rows = s.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["stage"], "diarization");
    // The row keeps the model as it was given: the blank case stores its two spaces untrimmed.
    EXPECT_EQ(rows[0]["model"], c.model);
    EXPECT_EQ(rows[0]["usage"], kZeroUsage);
  }
}

// 21600 seconds is still accepted, while 21601 in the test above is not, so the upper limit is
// inclusive. " default " is trimmed and then resolved to the preset's own id, and the two phases
// must come in this order.
TEST(SpeakersStep, LongestEpisodeIsDiarizedWithThePreset) {
  Step s;
  s.state.diarization.model = " default ";
  s.state.audio_duration = 21600;
  s.run();
  EXPECT_EQ(s.phases, (std::vector<std::string>{"preparing speaker models", "identifying speakers"}));
  EXPECT_EQ(s.prepared, std::vector<std::string>{"pyannote-titanet-small@/models"});
  EXPECT_EQ(s.diarized, 1);
}

// The singular is used for exactly one name. With no names the count is 0, and the text ends in
// the separator's space because nothing follows it.
TEST(SpeakersStep, SummaryAndUsage) {
  struct Case {
    std::vector<std::string> names;
    const char* summary;
  };
  const Case cases[] = {
      {{"Ann"}, "1 speaker: Ann"},
      {{"Ann", "Bo"}, "2 speakers: Ann, Bo"},
      {{}, "0 speakers: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    Step s;
    s.names = c.names;
    // The step keeps the naming's 100 and 20 tokens, its one request and its 0.25 cost, but
    // replaces two values: audio seconds go from 0 to the episode's 60, and the 5000 ms give way
    // to the time the step measured itself.
    s.naming_usage = processing::Usage{100, 20, 0, 1, 5000, 0.25};
    // Moving a vector hands over its buffer and copying allocates another, so an unchanged address
    // after the run shows that the samples were only moved through the services.
    const float* data = s.state.samples->samples.data();
    s.run();
    EXPECT_EQ(s.state.speakers_summary, std::optional<std::string>(c.summary));
    EXPECT_NE(s.log.find(c.summary), std::string::npos) << s.log;
    EXPECT_EQ(s.state.cues[0].speaker, c.names.empty() ? std::nullopt : std::optional(c.names[0]));
    ASSERT_TRUE(s.state.samples);
    EXPECT_EQ(s.state.samples->samples.data(), data) << "the samples come back, not a copy";
    auto rows = s.rows();
    ASSERT_EQ(rows.size(), 1u);
    const auto& u = rows[0]["usage"];
    EXPECT_EQ(u["inputTokens"], 100);
    EXPECT_EQ(u["outputTokens"], 20);
    EXPECT_EQ(u["requests"], 1);
    EXPECT_EQ(u["estimatedCostUsd"], 0.25);
    EXPECT_EQ(u["audioSeconds"], 60.0);
    EXPECT_LT(u["latencyMs"].get<std::uint64_t>(), 5000u) << "the step's own time, not the naming's";
  }
}

// Each failure ends in a warning instead of an exception, with the state as it was and a row of
// zero usage. The phase count shows how far the step got: an unknown model is refused before any
// phase, preparation fails in the first, and diarization and naming both fail in the second
// because naming announces no phase of its own. Model names are trimmed, as " x " is reported as
// x, but their case matters.
TEST(SpeakersStep, FailuresLeaveCuesUnlabelled) {
  struct Case {
    const char* name;
    std::function<void(Step&)> arrange;
    const char* warning;
    std::size_t phases;
  };
  const Case cases[] = {
      {"unknown model", [](Step& s) { s.state.diarization.model = " x "; },
       "speaker diarization failed; cues stay unlabelled: unknown diarization model x", 0},
      {"capitalised preset", [](Step& s) { s.state.diarization.model = "Pyannote-Titanet-Small"; },
       "unknown diarization model Pyannote-Titanet-Small", 0},
      {"preparation",
       [](Step& s) {
         // The messages are given outermost first, and the warning joins them with ": ".
         s.services.prepare = [](const std::filesystem::path&, const DiarizationPreset&) -> speakers::diarize::ModelPaths {
           throw Error(std::vector<std::string>{"preparing the diarization model pyannote-titanet-small",
                                                "download server unreachable"});
         };
       },
       "cues stay unlabelled: preparing the diarization model pyannote-titanet-small: download server unreachable", 1},
      {"diarization",
       [](Step& s) { s.diarization = []() -> DiarizationResult { throw Error("diarization time budget exceeded"); }; },
       "cues stay unlabelled: diarization time budget exceeded", 2},
      {"naming",
       [](Step& s) { s.services.name = [](const StepNamingInput&) -> SpeakerLabels { throw Error("library locked"); }; },
       "cues stay unlabelled: library locked", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Step s;
    c.arrange(s);
    auto cues = s.state.cues;
    s.run();
    EXPECT_NE(s.log.find(c.warning), std::string::npos) << s.log;
    EXPECT_NE(s.log.find("WARN"), std::string::npos) << s.log;
    EXPECT_EQ(s.phases.size(), c.phases);
    EXPECT_EQ(s.state.cues, cues);
    EXPECT_FALSE(s.state.speakers_summary);
    EXPECT_TRUE(s.state.samples) << "the samples survive a failed run";
    auto rows = s.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["usage"], kZeroUsage);
  }
}

// Decoding is a fallback for a state without samples and comes before the first phase. When it
// fails, the step stops with no log line, no phase and no samples, yet the stage row is still
// written.
TEST(SpeakersStep, DecodesWhenTranscriptionKeptNoSamples) {
  Step s;
  s.state.samples.reset();
  s.run();
  EXPECT_EQ(s.decoded, 1);
  EXPECT_EQ(s.diarized, 1);

  Step broken;
  broken.state.samples.reset();
  broken.services.decode = [](const std::filesystem::path&) -> AudioSamples { throw Error("ffmpeg exited with 1"); };
  broken.run();
  EXPECT_EQ(broken.log, "") << "a decoding failure is not logged here";
  EXPECT_TRUE(broken.phases.empty());
  EXPECT_FALSE(broken.state.samples);
  EXPECT_EQ(broken.rows().size(), 1u);
}

// With a pool set, the diarize service must run on another thread than the caller, and run() must
// still return only once the summary is in the state.
TEST(SpeakersStep, RunsOnTheBlockingPool) {
  runtime::BlockingPool pool(2);
  Step s;
  s.services.pool = &pool;
  auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  // The original function is copied out first; the wrapper below would otherwise call itself. It
  // captures locals by reference, which holds because they outlive run().
  auto inner = s.services.diarize;
  s.services.diarize = [&](AudioSamples a, const DiarizationPreset& p, const std::filesystem::path& m) {
    ran_on = std::this_thread::get_id();
    return inner(std::move(a), p, m);
  };
  s.run();
  EXPECT_NE(ran_on, caller);
  EXPECT_EQ(s.state.speakers_summary, std::optional<std::string>("1 speaker: Ann"));
}

// Turn speakers count from 0 and labels from 1, so speaker 0 becomes "Speaker 1". The first two
// cues lie inside the turns 0-10 and 10-20; the third starts 20 seconds after the last turn ends,
// so it gets no label and "old" is dropped.
TEST(SpeakersStep, UnrecognisedNamingLabelsByIndex) {
  DiarizationResult d;
  d.turns = {{0, 10, 0}, {10, 20, 1}};
  std::vector<Cue> cues = {Cue{0, 9, "one", std::nullopt, std::nullopt}, Cue{11, 19, "two", std::nullopt, std::nullopt},
                           Cue{40, 50, "none", std::string("old"), std::nullopt}};
  auto out = name_speakers_unrecognised(cues, d);
  EXPECT_EQ(out.names, (std::vector<std::string>{"Speaker 1", "Speaker 2"}));
  ASSERT_EQ(out.cues.size(), 3u);
  EXPECT_EQ(out.cues[0].speaker, std::optional<std::string>("Speaker 1"));
  EXPECT_EQ(out.cues[1].speaker, std::optional<std::string>("Speaker 2"));
  EXPECT_EQ(out.cues[2].speaker, std::nullopt) << "a cue far from every turn loses its label";
  EXPECT_EQ(out.usage, processing::Usage{});
}
