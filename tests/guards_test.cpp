/*
 * Runs the transcript guards over synthetic audio with engines whose answers are scripted, and
 * checks both the resulting transcript and the record of what was changed. Most tests go through
 * run_guards, which builds a context from a primary and an optional fallback engine, applies the
 * guards and returns the transcript, outcomes and progress values together. Each scripted engine
 * notes the length of the audio it was handed in a Calls record that the test keeps a share of, so
 * a test can tell which slice reached which engine. The last tests call the comparison,
 * loop-finding and cue-editing helpers directly, without an engine.
 */
#include "transcribe/guards.h"

#include <gtest/gtest.h>

#include "platform/error.h"
#include "platform/log.h"
#include "support/audio.h"
#include "support/read_error.h"

namespace quillfen {
namespace {

using transcribe::GapRedecoded;
using transcribe::GuardOutcome;
using transcribe::RepeatRedecoded;
using transcribe::SilenceCut;
using transcribe::Transcript;
namespace guards = transcribe::guards;

constexpr std::uint32_t kRate = 16000;

// What a scripted engine was handed, shared with the test after the guard
// context took the engine over.
struct Calls {
  // One entry per transcribe call, in call order. Its size before a call is also that call's
  // index, so clearing it would restart the numbering the scripts see.
  std::vector<std::size_t> sample_counts;
};

// An engine whose transcript is whatever the script makes of the audio.
class ScriptedEngine final : public transcribe::Transcriber {
 public:
  using Script = std::function<Transcript(const DecodedAudio&, int call)>;
  // The record is a shared pointer because the engine itself moves into the guard context; the
  // test's own copy keeps the counts readable after the context is gone.
  ScriptedEngine(std::string name, Script script, std::shared_ptr<Calls> calls)
      : name_(std::move(name)), script_(std::move(script)), calls_(std::move(calls)) {}
  std::string name() const override { return name_; }
  void check() const override {}
  void prepare(const transcribe::PrepareProgress&) const override {}
  Transcript transcribe(const transcribe::AudioInput& input, const transcribe::RunProgress& progress) const override {
    // Taking the decoded samples comes first, so input that is refused here leaves no entry in the
    // record.
    const DecodedAudio& audio = transcribe::require_decoded(input);
    // Read before the entry is added, so the first call is number 0.
    const int call = static_cast<int>(calls_->sample_counts.size());
    // Recorded before the script runs, so a call whose script throws is still counted. The method
    // is const, but the record lies behind a pointer and can be changed.
    calls_->sample_counts.push_back(audio.samples.size());
    // One report at the halfway mark per call gives the tests a known value to follow through the
    // scaling over pieces. The callback may be empty, and calling an empty std::function would
    // throw.
    if (progress) progress(0.5);
    return script_(audio, call);
  }

 private:
  std::string name_;
  Script script_;
  std::shared_ptr<Calls> calls_;
};

// A cue without word timings, so the guards have just its text and its own start and end to work
// with.
Cue cue(double start, double end, std::string text) { return Cue{start, end, std::move(text), std::nullopt, std::nullopt}; }

// A cue built from timed words: the text is the words joined by single spaces, and the times run
// from the first word's start to the last word's end. The list must not be empty, since front()
// and back() are read unchecked.
Cue worded(std::vector<Word> words) {
  std::string text;
  for (const auto& w : words) text += (text.empty() ? "" : " ") + w.text;
  return Cue{words.front().start, words.back().end, text, std::nullopt, words};
}

Transcript with_cues(std::vector<Cue> cues) {
  Transcript t;
  t.cues = std::move(cues);
  return t;
}

// Keeps the cue order, so comparing the result with a list checks order as well as content.
std::vector<std::string> texts(const std::vector<Cue>& cues) {
  std::vector<std::string> out;
  for (const auto& c : cues) out.push_back(c.text);
  return out;
}

// Sound that the guards do not take for silence at the default amplitude. The fraction of a sample
// is cut off, and the fixed default seed means a test that wants two different stretches must pass
// another seed.
std::vector<float> noise_seconds(double seconds, float amplitude = 0.3f, std::uint32_t seed = 7) {
  return test::white_noise(static_cast<std::size_t>(seconds * kRate), seed, amplitude);
}

// Log lines of the guards, captured while it lives.
class LogCapture {
 public:
  // The filter is set before capturing so that info lines reach the buffer. The logger holds the
  // address of text_, so this object has to stay where it is while it captures.
  LogCapture() {
    log::init(*log::Filter::parse("quillfen=info"), false);
    log::capture(&text_);
  }
  // Capturing must end here, before text_ is destroyed, or the logger would keep a dangling
  // pointer. The default filter is then put back for the tests that follow.
  ~LogCapture() {
    log::capture(nullptr);
    log::init(*log::Filter::parse(log::kDefaultFilter), false);
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Everything a test looks at after the run. The outcomes are taken out of the context because the
// context ends with run_guards.
struct GuardedRun {
  Transcript transcript;
  std::vector<GuardOutcome> outcomes;
  std::vector<double> progress;
};

// One guarded run over `samples` with the scripted engines.
GuardedRun run_guards(std::vector<float> samples, std::unique_ptr<transcribe::Transcriber> primary,
               std::unique_ptr<transcribe::Transcriber> fallback, model_registry::GuardSettings settings = {}) {
  // This local outlives the apply_guards call that reads it, so the input need not own the
  // samples.
  DecodedAudio audio{std::move(samples), kRate};
  transcribe::GuardContext ctx(std::move(primary), std::move(fallback), settings);
  GuardedRun run;
  run.transcript = guards::apply_guards(ctx, transcribe::AudioInput::decoded(audio),
                                        [&](double x) { run.progress.push_back(x); });
  run.outcomes = guards::outcomes_snapshot(ctx);
  return run;
}

// Without a record passed in, the default argument makes a fresh one at each call, so engines
// never share counts by accident.
std::unique_ptr<transcribe::Transcriber> engine(std::string name, ScriptedEngine::Script script,
                                                std::shared_ptr<Calls> calls = std::make_shared<Calls>()) {
  return std::make_unique<ScriptedEngine>(std::move(name), std::move(script), std::move(calls));
}

TEST(TranscriptGuards, SilentAudioIsCutWithoutRunningTheEngine) {
  auto calls = std::make_shared<Calls>();
  LogCapture log;
  // 80000 zero samples form one silence from 0 to 5 s. Nothing is left to transcribe, so the
  // script's cue must not show up, yet the duration is still that of the whole audio.
  GuardedRun run = run_guards(std::vector<float>(5 * kRate, 0.0f),
                       engine("primary-engine", [](const DecodedAudio&, int) { return with_cues({cue(0, 1, "x")}); }, calls),
                       nullptr);
  EXPECT_EQ(run.outcomes, (std::vector<GuardOutcome>{SilenceCut{0, 5}}));
  EXPECT_TRUE(calls->sample_counts.empty());
  EXPECT_TRUE(run.transcript.cues.empty());
  EXPECT_FALSE(run.transcript.language);
  EXPECT_DOUBLE_EQ(run.transcript.audio_duration, 5.0);
  // Progress has to reach 1.0 even when no engine ran to report any.
  ASSERT_FALSE(run.progress.empty());
  EXPECT_DOUBLE_EQ(run.progress.back(), 1.0);
  EXPECT_NE(log.text().find("transcription guard event=SilenceCut { start: 0.0, end: 5.0 } engine=primary-engine"),
            std::string::npos)
      << log.text();
}

TEST(TranscriptGuards, SilenceOfTheMinimumLengthIsCutOneSampleLessIsNot) {
  const std::size_t min_samples = 2 * kRate;  // silenceMinSeconds 2.0 at 16 kHz
  struct Case {
    std::size_t silence;
    bool cut;
  };
  // Audio is 1 s of noise, the silence, then 1 s of noise. With 32000 silent samples the cut is
  // 1.0 to 3.0 s and each piece has 16000 + 1600 = 17600 samples; with 31999 the engine gets all
  // 63999 samples in one call.
  for (const Case& c : {Case{min_samples, true}, Case{min_samples - 1, false}}) {
    SCOPED_TRACE(c.silence);
    std::vector<float> samples = noise_seconds(1.0);
    samples.resize(samples.size() + c.silence, 0.0f);
    auto tail = noise_seconds(1.0, 0.3f, 8);
    samples.insert(samples.end(), tail.begin(), tail.end());
    auto calls = std::make_shared<Calls>();
    GuardedRun run = run_guards(samples, engine("p", [](const DecodedAudio&, int) { return Transcript{}; }, calls), nullptr);
    if (c.cut) {
      EXPECT_EQ(run.outcomes, (std::vector<GuardOutcome>{SilenceCut{1.0, 1.0 + static_cast<double>(c.silence) / kRate}}));
      // Two pieces, each with its 0.1 s pad into the silence.
      EXPECT_EQ(calls->sample_counts, (std::vector<std::size_t>{kRate + kRate / 10, kRate + kRate / 10}));
    } else {
      EXPECT_TRUE(run.outcomes.empty());
      EXPECT_EQ(calls->sample_counts, (std::vector<std::size_t>{samples.size()}));
    }
  }
}

TEST(TranscriptGuards, PiecesReadInWholeAudioTimeAndShareTheProgress) {
  // 3 s silence, 1 s sound, 3 s silence, 1 s sound.
  std::vector<float> samples(3 * kRate, 0.0f);
  auto sound = noise_seconds(1.0);
  samples.insert(samples.end(), sound.begin(), sound.end());
  samples.resize(samples.size() + 3 * kRate, 0.0f);
  samples.insert(samples.end(), sound.begin(), sound.end());

  auto calls = std::make_shared<Calls>();
  GuardedRun run = run_guards(samples,
                       engine("p",
                              [](const DecodedAudio&, int call) {
                                // Word times count from the start of the piece. The first piece
                                // starts at 2.9 s, so a word at 0.1 must come out at 3.0 s; in the
                                // second, starting at 6.9 s, the same word lands at 7.0 s.
                                Transcript t = with_cues({worded({Word{0.1, 0.5, call == 0 ? "first" : "second"}})});
                                t.language = call == 0 ? "en" : "de";
                                t.language_confidence = call == 0 ? 0.9 : 0.2;
                                return t;
                              },
                              calls),
                       nullptr);
  EXPECT_EQ(run.outcomes, (std::vector<GuardOutcome>{SilenceCut{0, 3}, SilenceCut{4, 7}}));
  // No piece before the leading silence; each piece starts 0.1 s early.
  const std::size_t first = 19200;   // 2.9 s .. 4.1 s
  // The second piece is padded on its left side alone, because the audio ends at 8.0 s with no
  // silence after it.
  const std::size_t second = 17600;  // 6.9 s .. 8.0 s
  EXPECT_EQ(calls->sample_counts, (std::vector<std::size_t>{first, second}));
  ASSERT_EQ(run.transcript.cues.size(), 2u);
  EXPECT_DOUBLE_EQ(run.transcript.cues[0].start, 2.9 + 0.1);
  EXPECT_DOUBLE_EQ((*run.transcript.cues[0].words)[0].end, 2.9 + 0.5);
  EXPECT_DOUBLE_EQ(run.transcript.cues[1].start, 6.9 + 0.1);
  EXPECT_DOUBLE_EQ((*run.transcript.cues[1].words)[0].start, 6.9 + 0.1);
  // Language and confidence must come from the same piece, here the first, which is also the more
  // confident one.
  EXPECT_EQ(run.transcript.language, "en");
  EXPECT_EQ(run.transcript.language_confidence, 0.9);
  EXPECT_DOUBLE_EQ(run.transcript.audio_duration, 8.0);
  // Progress is weighted by piece length. Of 36800 samples, half the first piece is 9600 / 36800,
  // about 0.26; the whole first piece and half the second is 28000 / 36800, about 0.76; the
  // closing report is 1.0.
  const double whole = first + second;
  ASSERT_EQ(run.progress.size(), 3u);
  EXPECT_DOUBLE_EQ(run.progress[0], 0.5 * first / whole);
  EXPECT_DOUBLE_EQ(run.progress[1], first / whole + 0.5 * second / whole);
  EXPECT_DOUBLE_EQ(run.progress[2], 1.0);
}

TEST(TranscriptGuards, PrimaryErrorEndsTheRun) {
  DecodedAudio audio{noise_seconds(1.0), kRate};
  transcribe::GuardContext ctx(
      engine("p", [](const DecodedAudio&, int) -> Transcript { throw Error("engine broke"); }), nullptr, {});
  // The primary's exception passes through with its text unchanged, unlike a fallback's, which the
  // guards absorb. An empty progress callback is accepted.
  EXPECT_EQ(test::error_text([&] { guards::apply_guards(ctx, transcribe::AudioInput::decoded(audio), {}); }),
            "engine broke");
  // A file path is turned down before the script runs, otherwise the text would again be "engine
  // broke".
  EXPECT_EQ(test::error_text([&] { guards::apply_guards(ctx, transcribe::AudioInput::file("/tmp/a.wav"), {}); }),
            "this backend wants decoded audio, got the file /tmp/a.wav");
}

TEST(TranscriptGuards, RepeatedSentenceWithoutFallbackIsThinnedToOneCue) {
  GuardedRun run = run_guards(noise_seconds(4.0),
                       engine("p",
                              [](const DecodedAudio&, int) {
                                return with_cues({cue(0, 1, "Thank you."), cue(1, 2, "Thank you."),
                                                  cue(2, 3, "Thank you."), cue(3, 4, "Bye now.")});
                              }),
                       nullptr);
  // The first cue of the loop stays and the two after it go. The outcome still covers the full
  // loop, 0 to 3 s, with no engine named.
  EXPECT_EQ(texts(run.transcript.cues), (std::vector<std::string>{"Thank you.", "Bye now."}));
  EXPECT_EQ(run.outcomes, (std::vector<GuardOutcome>{RepeatRedecoded{0, 3, std::nullopt}}));
  EXPECT_EQ(guards::debug_text(run.outcomes[0]), "RepeatRedecoded { start: 0.0, end: 3.0, fallback: None }");
}

TEST(TranscriptGuards, RepeatLoopGoesToTheFallbackEngine) {
  struct Case {
    std::string label;
    std::function<Transcript(const DecodedAudio&)> fallback;
    std::vector<std::string> texts;
  };
  // The primary's loop is the three cues from 1 to 4 s, equal once case and punctuation are
  // ignored. In the first case the fallback's single cue replaces all three; in the other two the
  // primary's own loop is thinned to its first cue.
  const std::vector<Case> cases = {
      {"clean re-decode is spliced in",
       [](const DecodedAudio&) { return with_cues({cue(0.2, 2.5, "Thanks for listening, see you soon.")}); },
       {"Intro here.", "Thanks for listening, see you soon."}},
      {"re-decode that loops again is dropped",
       [](const DecodedAudio&) {
         // These differ in case and final mark but compare equal, so the fallback's answer is
         // itself a loop.
         return with_cues({cue(0, 1, "Thank you."), cue(1, 2, "thank you!"), cue(2, 3, "Thank you")});
       },
       {"Intro here.", "Thank you."}},
      {"failing re-decode leaves the loop thinned",
       [](const DecodedAudio&) -> Transcript { throw Error("fallback broke"); },
       {"Intro here.", "Thank you."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto fallback_calls = std::make_shared<Calls>();
    GuardedRun run = run_guards(
        noise_seconds(5.0),
        engine("p",
               [](const DecodedAudio&, int) {
                 return with_cues({cue(0, 1, "Intro here."), cue(1, 2, "Thank you."), cue(2, 3, "THANK YOU!"),
                                   cue(3, 4, "thank you?")});
               }),
        engine("fallback-engine", [&](const DecodedAudio& a, int) { return c.fallback(a); }, fallback_calls));
    EXPECT_EQ(texts(run.transcript.cues), c.texts);
    // The loop span's samples only: 1 s to 4 s.
    EXPECT_EQ(fallback_calls->sample_counts.at(0), 3u * kRate);
    // at(0) above fails the test by exception if the fallback was never called. The outcome names
    // the fallback in all three cases, so it tells which engine was asked, not whether its answer
    // was used.
    ASSERT_FALSE(run.outcomes.empty());
    EXPECT_EQ(run.outcomes[0], GuardOutcome(RepeatRedecoded{1, 4, "fallback-engine"}));
  }
}

TEST(TranscriptGuards, WordlessStretchOfSpeechIsRedecodedAndSpliced) {
  // Primary hears 0-1 s and 11.5-12 s; the 10.5 s between carries sound.
  auto primary = [] {
    // Built anew for each case, because run_guards takes ownership of the engine.
    return engine("p", [](const DecodedAudio&, int) {
      return with_cues({worded({Word{0.0, 0.4, "Hello"}, Word{0.5, 1.0, "there."}}), cue(11.5, 12.0, "Goodbye.")});
    });
  };
  struct Case {
    std::string label;
    float amplitude;
    bool with_fallback;
    std::function<Transcript()> fallback;
    std::vector<std::string> texts;
    std::optional<GapRedecoded> outcome;
  };
  // In the first case the slice starts at 1.0 s, so the cue at 0.5 moves to 1.5 s and stays. The
  // one at 10.2 to 11.6 would end at 12.6 s, past the gap's end of 11.5 plus 0.5 s of tolerance,
  // and is dropped; the count of 4 words leaves its words out. The other cases must leave the
  // primary's cues as they are.
  const std::vector<Case> cases = {
      {"speech gap",
       0.3f,
       true,
       [] {
         // Times inside the slice; the second cue runs past the gap's tolerance.
         return with_cues({cue(0.5, 2.0, "we talked about rivers"), cue(10.2, 11.6, "out of range")});
       },
       {"Hello there.", "we talked about rivers", "Goodbye."},
       GapRedecoded{1.0, 11.5, "fallback-engine", 4}},
      {"quiet gap is not speech", 0.005f, true, [] { return with_cues({cue(0.5, 2.0, "never asked")}); },
       {"Hello there.", "Goodbye."}, std::nullopt},
      {"no fallback, no gap search", 0.3f, false, nullptr, {"Hello there.", "Goodbye."}, std::nullopt},
      {"looping re-decode is dropped", 0.3f, true,
       [] { return with_cues({cue(0, 1, "Yes."), cue(1, 2, "Yes."), cue(2, 3, "Yes.")}); },
       {"Hello there.", "Goodbye."}, std::nullopt},
      {"failing re-decode leaves the gap", 0.3f, true, []() -> Transcript { throw Error("fallback broke"); },
       {"Hello there.", "Goodbye."}, std::nullopt},
  };
  // The null script of the case without a fallback is never called, since no engine is built
  // around it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    auto fallback_calls = std::make_shared<Calls>();
    GuardedRun run = run_guards(noise_seconds(12.0, c.amplitude), primary(),
                         c.with_fallback ? engine("fallback-engine", [&](const DecodedAudio&, int) { return c.fallback(); },
                                                  fallback_calls)
                                         : nullptr);
    EXPECT_EQ(texts(run.transcript.cues), c.texts);
    if (c.outcome) {
      EXPECT_EQ(run.outcomes, (std::vector<GuardOutcome>{*c.outcome}));
      // 10.5 s at 16 kHz: the gap itself, without padding.
      EXPECT_EQ(fallback_calls->sample_counts, (std::vector<std::size_t>{168000}));
      EXPECT_DOUBLE_EQ(run.transcript.cues[1].start, 1.5);
      EXPECT_EQ(guards::debug_text(run.outcomes[0]),
                "GapRedecoded { start: 1.0, end: 11.5, fallback: \"fallback-engine\", words: 4 }");
    } else {
      // Unlike a repeat, a gap that was sent to the fallback leaves no outcome when the answer is
      // dropped or the engine throws.
      EXPECT_TRUE(run.outcomes.empty());
    }
    if (c.label == "failing re-decode leaves the gap") {
      EXPECT_NE(log.text().find("gap re-decode failed error=fallback broke start=1 end=11.5"), std::string::npos)
          << log.text();
    }
    EXPECT_DOUBLE_EQ(run.progress.back(), 1.0);
  }
}

TEST(TranscriptGuards, GapOfExactlyTheMinimumIsExamined) {
  // The gap between the two cues is exactly 8.0 s.
  auto fallback_calls = std::make_shared<Calls>();
  GuardedRun run = run_guards(noise_seconds(10.0),
                       engine("p",
                              [](const DecodedAudio&, int) {
                                return with_cues({cue(0.0, 1.0, "Start."), cue(9.0, 10.0, "End.")});
                              }),
                       engine("f", [](const DecodedAudio&, int) { return with_cues({cue(1.0, 2.0, "middle words")}); },
                              fallback_calls));
  // The minimum is inclusive: a gap from 1.0 to 9.0 s is handed over as 128000 samples. The
  // answer's cue moves from 1.0 to 2.0 s and adds two words.
  EXPECT_EQ(fallback_calls->sample_counts, (std::vector<std::size_t>{8 * kRate}));
  EXPECT_EQ(run.outcomes, (std::vector<GuardOutcome>{GapRedecoded{1.0, 9.0, "f", 2}}));
}

TEST(TranscriptGuards, FallbackThatCannotBeBuiltIsWarnedAndLeftOut) {
  LogCapture log;
  // The fallback comes from a factory, so its failure can be caught while the context is made.
  // With repeat_min at 2, the two "Yes." cues are enough to show that the repeat guard still works
  // without it.
  auto ctx = guards::make_context(
      engine("p", [](const DecodedAudio&, int) { return with_cues({cue(0, 1, "Yes."), cue(1, 2, "Yes.")}); }),
      []() -> std::unique_ptr<transcribe::Transcriber> { throw Error("model missing"); }, {.repeat_min = 2});
  EXPECT_EQ(ctx.fallback, nullptr);
  EXPECT_NE(log.text().find("WARN quillfen::transcribe::guards: guard fallback unavailable error=model missing"),
            std::string::npos)
      << log.text();
  DecodedAudio audio{noise_seconds(2.0), kRate};
  Transcript t = guards::apply_guards(ctx, transcribe::AudioInput::decoded(audio), {});
  EXPECT_EQ(texts(t.cues), (std::vector<std::string>{"Yes."}));
  EXPECT_EQ(guards::outcomes_snapshot(ctx), (std::vector<GuardOutcome>{RepeatRedecoded{0, 2, std::nullopt}}));

  // The opposite case: a factory that succeeds has its engine placed in the context.
  auto built = guards::make_context(engine("p", [](const DecodedAudio&, int) { return Transcript{}; }),
                                    [] { return engine("f", [](const DecodedAudio&, int) { return Transcript{}; }); }, {});
  ASSERT_NE(built.fallback, nullptr);
  EXPECT_EQ(built.fallback->name(), "f");
}

TEST(TranscriptGuards, ComparisonFormAndLoopDetection) {
  // Lowercasing covers letters beyond ASCII, punctuation goes, and runs of spaces and tabs become
  // one space with none at the ends. Text of punctuation alone becomes empty.
  EXPECT_EQ(guards::normalize_for_compare("  Ça  VA,\tbien?! 42 "), "ça va bien 42");
  EXPECT_EQ(guards::normalize_for_compare("…!?"), "");

  struct Case {
    std::string label;
    std::vector<Cue> cues;
    std::uint64_t repeat_min;
    std::vector<guards::Span> spans;
  };
  // Sentences are compared in normalized form and a span runs from the first equal sentence's
  // start to the last one's end. With word timings, "Go on." three times gives 0.0 to 2.6, the
  // last closed by the cue's end, not a mark. Where "Go" and "on." fall in separate cues, they
  // count as two sentences, which leaves two equal ones in a row, short of 3.
  const std::vector<Case> cases = {
      {"one cue, case and final mark differ", {cue(2, 5, "Thank you. THANK YOU! thank you?")}, 3, {{2, 5}}},
      {"two equal at repeatMin 3", {cue(0, 1, "Hi."), cue(1, 2, "Hi.")}, 3, {}},
      {"two equal at repeatMin 2", {cue(0, 1, "Hi."), cue(1, 2, "Hi.")}, 2, {{0, 2}}},
      {"repeatMin 1 acts as 2", {cue(0, 1, "Hi."), cue(1, 2, "Hi.")}, 1, {{0, 2}}},
      {"repeatMin 0 acts as 2", {cue(0, 1, "Hi."), cue(1, 2, "Hi."), cue(2, 3, "Ho.")}, 0, {{0, 2}}},
      {"words make sentences with their own times",
       {worded({Word{0.0, 0.3, "Go"}, Word{0.3, 0.6, "on."}, Word{1.0, 1.2, "Go"}, Word{1.2, 1.5, "on."},
                Word{2.0, 2.2, "go"}, Word{2.2, 2.6, "on"}})},
       3,
       {{0.0, 2.6}}},
      {"sentences never span cues", {cue(0, 1, "Go"), cue(1, 2, "on. Go on."), cue(2, 3, "Go on.")}, 3, {}},
      {"punctuation only is no sentence", {cue(0, 1, "..."), cue(1, 2, "...")}, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(guards::find_repeats(c.cues, c.repeat_min), c.spans);
  }
}

TEST(TranscriptGuards, CueListEdits) {
  std::vector<Cue> cues = {cue(0, 1, "a"), cue(2, 3, "b"), cue(4, 5, "c"), cue(6, 7, "d")};
  // The cues at 2 and 4 s are replaced, while "d", starting exactly at the end of the span, stays.
  // The new cues arrive out of order and must end up sorted by start time.
  guards::splice_cues(cues, 2, 6, {cue(5, 6, "y"), cue(2.5, 3, "x")});
  EXPECT_EQ(texts(cues), (std::vector<std::string>{"a", "x", "y", "d"}));

  std::vector<Cue> loop = {cue(0, 1, "Yes."), cue(1, 2, "yes"), cue(2, 3, "No."), cue(3, 4, "Yes!"),
                           cue(4, 5, "Yes.")};
  // "No." in between does not reset the comparison: "Yes!" goes because "Yes." was already seen in
  // the span. The last "Yes." lies beyond the span and stays.
  guards::drop_repeated_cues(loop, 0, 3);  // both ends included
  EXPECT_EQ(texts(loop), (std::vector<std::string>{"Yes.", "No.", "Yes."}));

  std::vector<Cue> fresh = {cue(0.4, 2, "early by 0.6"), cue(0.5, 2, "early by 0.5"), cue(9, 10.5, "late by 0.5"),
                            cue(9, 10.6, "late by 0.6")};
  // The tolerance is 0.5 s on both sides, limits included: for a gap of 1 to 10 s, a start of 0.5
  // and an end of 10.5 are kept, 0.4 and 10.6 are not.
  EXPECT_EQ(texts(guards::cues_within_gap(fresh, 1, 10)),
            (std::vector<std::string>{"early by 0.5", "late by 0.5"}));

  // Results are held within 0 and the sample count. NaN and huge values need handling before the
  // conversion, since turning a double that does not fit into an integer is undefined in C++.
  EXPECT_EQ(guards::sample_index(-1.0, kRate, 100), 0u);
  EXPECT_EQ(guards::sample_index(std::nan(""), kRate, 100), 0u);
  EXPECT_EQ(guards::sample_index(1e30, kRate, 100), 100u);
  // Fractions are cut off, not rounded: 0.00199 × 16000 is 31.84, giving 31.
  EXPECT_EQ(guards::sample_index(0.00199, kRate, 100), 31u);
}

}  // namespace
}  // namespace quillfen
