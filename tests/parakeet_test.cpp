/*
 * Drives the Parakeet transcription engine on synthetic audio, with canned JSON result documents
 * standing in for the speech library. A scripted recognizer is handed to the engine through a
 * maker function. The engine cuts the samples into chunks, asks the recognizer for a document per
 * chunk, turns tokens into words and words into cues, and the tests compare those with tables. A
 * log owned by each test shows which chunks were decoded. The later tests cover cancelling, a
 * library that cannot load and the hand-over to whisper-cli, and they change the environment and
 * the hub address for their duration.
 */
#include "transcribe/parakeet.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "compute.h"
#include "errors.h"
#include "models.h"
#include "platform/error.h"
#include "platform/log.h"
#include "support/read_error.h"
#include "support/speech.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
namespace pk = transcribe::parakeet;

using test::error_text;

// Answers each chunk with the next scripted document and records what it
// was given.
class ScriptedRecognizer final : public pk::Recognizer {
 public:
  // The engine creates and owns the recognizer, so a test can't reach it; this record is the
  // test's view of it. The recognizer holds a plain pointer to it, so the log must outlive the
  // run.
  struct Log {
    // Views, not copies: they may be read only while the audio they point into is alive.
    std::vector<std::span<const float>> chunks;
    std::function<void(size_t)> on_decode;
  };
  ScriptedRecognizer(std::vector<std::string> answers, Log* log) : answers_(std::move(answers)), log_(log) {}
  std::string decode(std::span<const float> samples) override {
    // Taken before the push, so the first chunk gets index 0 and the first answer.
    const size_t i = log_->chunks.size();
    log_->chunks.push_back(samples);
    // Runs after the chunk is recorded, so a hook that acts on index 2 leaves three chunks in the
    // log.
    if (log_->on_decode) log_->on_decode(i);
    // Past the end of the script the answer is a well-formed silent document, not an error, so a
    // test can script fewer answers than there are chunks.
    return i < answers_.size() ? answers_[i] : R"({"text": "", "tokens": [], "timestamps": []})";
  }

 private:
  std::vector<std::string> answers_;
  Log* log_;
};

pk::RecognizerMaker scripted(std::vector<std::string> answers, ScriptedRecognizer::Log* log) {
  // The maker keeps its own answers and copies them into each recognizer, so it can be called more
  // than once. The model folder is ignored, which is why paths such as "/m" need not exist.
  return [answers = std::move(answers), log](const fs::path&) {
    return std::make_unique<ScriptedRecognizer>(answers, log);
  };
}

// A result document as the library writes it, with keys the engine does
// not read.
std::string doc(const std::vector<std::string>& tokens, std::optional<std::vector<float>> ts,
                std::optional<std::vector<float>> durations = std::nullopt, std::optional<std::string> text = {}) {
  nlohmann::json j = {{"lang", ""}, {"emotion", ""}, {"event", ""}, {"tokens", tokens}, {"words", nlohmann::json::array()}};
  std::string joined;
  for (const auto& t : tokens) joined += t;
  // The text defaults to the joined tokens; passing another one lets a case make text and tokens
  // disagree, such as text "x" with no usable word.
  j["text"] = text.value_or(joined);
  // No value leaves the key out, while an empty vector writes an empty array. The engine reports
  // the two differently: "no token timestamps" against "malformed token timestamps".
  if (ts) j["timestamps"] = *ts;
  if (durations) j["durations"] = *durations;
  return j.dump();
}

DecodedAudio silence(double seconds, unsigned rate = 16000) {
  DecodedAudio a;
  a.sample_rate = rate;
  // The cast drops any fraction of a sample. EdgeCases compares the reported duration with the
  // seconds asked for, so a new length should come out as whole samples: 2 s at 16000 gives 32000.
  a.samples.assign(static_cast<size_t>(seconds * rate), 0.0f);
  return a;
}

struct Expected {
  std::string text;  // "" when only the times matter
  double start, end;
  // Set where the cue's own times can't show how the first word was bounded.
  std::optional<double> first_word_end = {};
};

// The UTF-8 bytes of U+2581. At the front of a token it starts a new word; the engine removes it
// from the word's text.
const std::string kMark = "\xE2\x96\x81";

// `count` marked words w0.. each 0.1 s long, back to back; `stop_at` gets a ".".
std::string run_of_words(size_t count, std::optional<size_t> stop_at = {}) {
  std::vector<std::string> tokens;
  std::vector<float> ts, durs;
  for (size_t i = 0; i < count; ++i) {
    // An empty `stop_at` compares unequal to every index, so by default no word gets a stop.
    tokens.push_back(kMark + "w" + std::to_string(i) + (stop_at == i ? "." : ""));
    ts.push_back(static_cast<float>(i) * 0.1f);
    durs.push_back(0.1f);
  }
  return doc(tokens, ts, durs);
}

TEST(ParakeetRun, EdgeCases) {
  struct Case {
    std::string name;
    double seconds;
    std::vector<std::string> answers;
    std::vector<Expected> cues;  // each cue's text and times
    std::string error;           // top of the error chain, when it fails
  };
  // Some numbers behind the rows. With equal timestamps, "a" starts at 1.0 and would last 0.9 s,
  // but ends at 1.5 where the next later token starts; "c" runs to 1.5 + 0.9 = 2.4. A duration of
  // -1 at 2.0 becomes 0.25 s, then is cut from 2.25 to the chunk's end at 2.1. The same 0.25 s
  // applies when durations are absent: 0.1 gives 0.35. Index 34 is the 35th word, so its stop
  // closes the cue at 3.5.
  const std::vector<Case> cases = {
      {"marker joins tokens into words", 2, {doc({kMark + "hel", "lo", kMark + "world", "."}, {{0.0f, 0.2f, 0.5f, 0.7f}}, {{0.2f, 0.2f, 0.2f, 0.1f}})},
       {{"hello world.", 0.0, 0.8}}, ""},
      {"first token without a marker starts a word", 2, {doc({"lo", kMark + "x"}, {{0.0f, 0.5f}}, {{0.2f, 0.2f}})}, {{"lo x", 0.0, 0.7}}, ""},
      {"equal timestamps bound by the next later one", 3,
       {doc({kMark + "a", kMark + "b", kMark + "c"}, {{1.0f, 1.0f, 1.5f}}, {{0.9f, 0.9f, 0.9f}})}, {{"a b c", 1.0, 2.4, 1.5}}, ""},
      {"equal timestamps with none later: bounded by the chunk's end", 0.6, {doc({kMark + "a", kMark + "b"}, {{0.5f, 0.5f}})},
       {{"a b", 0.5, 0.6, 0.6}}, ""},
      {"duration of 0 or below becomes 0.25 s, never past the chunk", 2.1,
       {doc({kMark + "a", kMark + "b"}, {{0.0f, 2.0f}}, {{0.0f, -1.0f}})}, {{"a", 0.0, 0.25}, {"b", 2.0, 2.1}}, ""},
      {"a gap of 0.8 s keeps one cue", 3, {doc({kMark + "a", kMark + "b"}, {{0.0f, 1.3f}}, {{0.5f, 0.25f}})}, {{"a b", 0.0, 1.55}}, ""},
      {"a longer gap splits", 3, {doc({kMark + "a", kMark + "b"}, {{0.0f, 1.4f}}, {{0.5f, 0.25f}})}, {{"a", 0.0, 0.5}, {"b", 1.4, 1.65}}, ""},
      {"46 words split after the 45th", 6, {run_of_words(46)}, {{"", 0.0, 4.5}, {"w45", 4.5, 4.6}}, ""},
      {"a word after the 35th ending in a stop starts a cue", 6, {run_of_words(37, 34)}, {{"", 0.0, 3.5}, {"w35 w36", 3.5, 3.7}}, ""},
      {"an early stop does not split", 6, {run_of_words(37, 10)}, {{"", 0.0, 3.7}}, ""},
      {"control tokens are skipped", 2, {doc({"<|en|>", kMark + "hi"}, {{0.0f, 0.1f}})}, {{"hi", 0.1, 0.35}}, ""},
      {"the second chunk is offset by 30 s", 31,
       {doc({kMark + "one"}, {{29.0f}}), doc({kMark + "two"}, {{0.5f}})}, {{"one", 29.0, 29.25}, {"two", 30.5, 30.75}}, ""},
      {"a silent second chunk yields the first chunk's cues", 31,
       {doc({kMark + "one"}, {{1.0f}}), doc({}, std::nullopt, std::nullopt, "  ")}, {{"one", 1.0, 1.25}}, ""},
      {"empty audio", 0, {}, {}, "Parakeet returned no timed speech"},
      {"only silence", 2, {doc({}, std::nullopt, std::nullopt, " \n")}, {}, "Parakeet returned no timed speech"},
      {"missing timestamps", 2, {doc({kMark + "a"}, std::nullopt)}, {}, "Parakeet returned no token timestamps"},
      {"empty timestamps", 2, {doc({kMark + "a"}, std::vector<float>{})}, {}, "Parakeet returned malformed token timestamps"},
      {"timestamps not one per token", 2, {doc({kMark + "a", "b"}, {{0.0f}})}, {}, "Parakeet returned malformed token timestamps"},
      {"text without timed words", 2, {doc({"<|en|>", kMark}, {{0.0f, 0.1f}}, std::nullopt, "x")}, {},
       "Parakeet returned text without timed words"},
      {"unreadable document", 2, {"{"}, {}, "Parakeet returned no result for chunk 0"},
      {"text of the wrong type", 31, {doc({kMark + "a"}, {{0.0f}}), R"({"text": 5})"}, {}, "Parakeet returned no result for chunk 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRecognizer::Log log;
    std::vector<double> progress;
    DecodedAudio audio = silence(c.seconds);
    try {
      auto t = pk::run_parakeet("/models/parakeet", transcribe::AudioInput::decoded(audio),
                                [&](double f) { progress.push_back(f); }, scripted(c.answers, &log));
      // Reached when the run returned normally, so a row that expects an error fails here. An
      // ASSERT leaves the whole test, and later rows are not run.
      ASSERT_EQ(c.error, "") << "expected a failure";
      ASSERT_EQ(t.cues.size(), c.cues.size());
      for (size_t i = 0; i < c.cues.size(); ++i) {
        if (!c.cues[i].text.empty()) {
          EXPECT_EQ(t.cues[i].text, c.cues[i].text);
        }
        // The tolerance absorbs the float timestamps in the documents; the table holds doubles.
        EXPECT_NEAR(t.cues[i].start, c.cues[i].start, 1e-4);
        EXPECT_NEAR(t.cues[i].end, c.cues[i].end, 1e-4);
        ASSERT_TRUE(t.cues[i].words);
        // Compared exactly, unlike the table's times: a cue must start and end on the very values
        // of its first and last word.
        EXPECT_EQ(t.cues[i].words->front().start, t.cues[i].start);
        EXPECT_EQ(t.cues[i].words->back().end, t.cues[i].end);
        EXPECT_FALSE(t.cues[i].speaker);
        if (c.cues[i].first_word_end) {
          EXPECT_NEAR(t.cues[i].words->front().end, *c.cues[i].first_word_end, 1e-4);
        }
      }
      EXPECT_FALSE(t.language);
      EXPECT_DOUBLE_EQ(t.audio_duration, c.seconds);
      EXPECT_EQ(progress.back(), 1.0);
    } catch (const Error& e) {
      // Also catches a row that should have succeeded: its expected error is empty, so the thrown
      // message shows up as the difference.
      EXPECT_EQ(e.top(), c.error);
      // With no samples there is no chunk, so the error must come without a decode or a progress
      // call.
      if (c.seconds == 0) {
        EXPECT_TRUE(progress.empty());
        EXPECT_TRUE(log.chunks.empty());
      }
    }
  }
}

TEST(ParakeetRun, WordsOfACue) {
  ScriptedRecognizer::Log log;
  DecodedAudio audio = silence(2);
  // A leading space starts a word just as the marker does and is stripped too, while the quoted
  // token joins the word before it. "hel" and "lo" make one word ending at 0.2 + 0.2 = 0.4.
  auto t = pk::run_parakeet(
      "/m", transcribe::AudioInput::decoded(audio), {},
      scripted({doc({kMark + "hel", "lo", " world", "\"q\""}, {{0.0f, 0.2f, 0.5f, 0.6f}}, {{0.2f, 0.2f, 0.1f, 0.1f}})},
               &log));
  ASSERT_EQ(t.cues.size(), 1u);
  ASSERT_TRUE(t.cues[0].words);
  ASSERT_EQ(t.cues[0].words->size(), 2u);
  EXPECT_EQ((*t.cues[0].words)[0].text, "hello");
  EXPECT_NEAR((*t.cues[0].words)[0].end, 0.4, 1e-4);
  EXPECT_EQ((*t.cues[0].words)[1].text, "world\"q\"");
  EXPECT_NEAR((*t.cues[0].words)[1].start, 0.5, 1e-4);
}

TEST(ParakeetRun, APauseOfExactlyEightTenthsKeepsTheCue) {
  // Float timestamps never land on 0.8 exactly, so the boundary is checked
  // on the words themselves.
  const struct {
    double next_start;
    size_t cues;
  } cases[] = {{1.8, 1}, {1.8 + 1e-9, 2}, {1.7, 1}};
  for (const auto& c : cases) {
    // The first word ends at 1.0, so the pauses are 0.8, a billionth more, and 0.7. Only the
    // middle one is over the limit and splits.
    const std::vector<Word> words = {{0.5, 1.0, "a"}, {c.next_start, c.next_start + 0.2, "b"}};
    EXPECT_EQ(pk::group_cues(words).size(), c.cues) << c.next_start;
  }
}

TEST(ParakeetRun, ChunksPointIntoTheSamplesAndReportProgress) {
  ScriptedRecognizer::Log log;
  DecodedAudio audio = silence(61);
  std::vector<double> progress;
  auto t = pk::run_parakeet("/m", transcribe::AudioInput::decoded(audio), [&](double f) { progress.push_back(f); },
                            scripted({doc({kMark + "a"}, {{0.0f}})}, &log));
  ASSERT_EQ(log.chunks.size(), 3u);
  // Compares addresses, not contents: each chunk must view the caller's buffer at its own offset,
  // without a copy. 61 s is 976000 samples, cut into 480000, 480000 and 16000.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(log.chunks[i].data(), audio.samples.data() + i * pk::kChunkSamples);
  EXPECT_EQ(log.chunks[0].size(), pk::kChunkSamples);
  EXPECT_EQ(log.chunks[2].size(), 16000u);
  ASSERT_EQ(progress.size(), 3u);
  // Progress comes once per chunk, as the share of samples done: about 0.49 after the first.
  EXPECT_DOUBLE_EQ(progress[0], 480000.0 / 976000.0);
  EXPECT_DOUBLE_EQ(progress[2], 1.0);
}

TEST(ParakeetRun, RefusedInput) {
  ScriptedRecognizer::Log log;
  auto maker = scripted({}, &log);
  DecodedAudio cd = silence(1, 44100);
  EXPECT_EQ(error_text([&] { pk::run_parakeet("/m", transcribe::AudioInput::decoded(cd), {}, maker); }),
            "Parakeet requires 16 kHz audio");
  EXPECT_EQ(error_text([&] { pk::run_parakeet("/m", transcribe::AudioInput::file("/a/b.wav"), {}, maker); }),
            "this backend wants decoded audio, got the file /a/b.wav");
  // Both refusals must come before any decoding.
  EXPECT_TRUE(log.chunks.empty());
}

TEST(ParakeetRun, UnreadableDocumentCarriesTheReadersError) {
  try {
    pk::read_result("{", 0);
    FAIL();
  } catch (const Error& e) {
    // Guards the index below; the second entry is the JSON reader's own message, of which only the
    // word "parse" is checked.
    ASSERT_GE(e.chain().size(), 2u);
    EXPECT_EQ(e.top(), "Parakeet returned no result for chunk 0");
    EXPECT_NE(e.chain()[1].find("parse"), std::string::npos) << e.chain()[1];
  }
}

TEST(ParakeetRun, CancelStopsBeforeTheNextChunk) {
  ScriptedRecognizer::Log log;
  auto flag = process::make_stop_flag();
  // 150 s makes five chunks. The flag goes up while the third is being decoded; that decode still
  // finishes, and the run must notice the flag before starting the fourth.
  log.on_decode = [&](size_t i) {
    if (i == 2) flag->store(true);
  };
  DecodedAudio audio = silence(150);
  // The run takes no flag as an argument; this scope is what makes it visible to the code called
  // on this thread.
  compute::StopScope scope(flag);
  try {
    pk::run_parakeet("/m", transcribe::AudioInput::decoded(audio), {}, scripted({}, &log));
    FAIL() << "the run went on";
  } catch (const JobCancelled& e) {
    EXPECT_STREQ(e.what(), "cancelled by owner");
  }
  EXPECT_EQ(log.chunks.size(), 3u) << "chunk 4 is never decoded";
}

TEST(ParakeetRun, BuiltinRecognizerLoadsTheLibraryBeforeAnyDownload) {
  // The test program never has the speech library (support/speech_library.cpp).
  test::TempDir dir;
  test::StandIn hub;
  hub.start();
  const auto saved = models::public_hub_base;
  // Any download would go to this local server and show up in its request list, which must stay
  // empty.
  models::public_hub_base = hub.url();
  test::ScopedEnv env({{"ZADODIZEV_WHISPER_CLI", (dir / "none").string()},
                       {"ZADODIZEV_MODELS_DIR", (dir / "models").string()},
                       {"ZADODIZEV_PARAKEET_MODEL_DIR", std::nullopt}});
  const std::vector<std::string> expected = {
      "could not initialize sherpa-onnx Parakeet",
      "sherpa-onnx is not available: /nonexistent/quillfen-tests/libsherpa-onnx-c-api.so: cannot open shared object "
      "file: No such file or directory"};
  // A call that throws nothing leaves its chain empty, so the comparison with the expected chain
  // fails for it.
  std::vector<std::string> chains[2];
  try {
    pk::make_builtin_recognizer(dir / "models" / "pk");
  } catch (const Error& e) {
    chains[0] = e.chain();
  }
  // The engine's prepare with nothing to fall back to says the same.
  try {
    transcribe::make_transcriber("auto", std::nullopt, "en")->prepare({});
  } catch (const Error& e) {
    chains[1] = e.chain();
  }
  // The hub address is shared by the whole process, so it is put back before the checks.
  models::public_hub_base = saved;
  EXPECT_FALSE(pk::recognizer_available());
  for (const auto& chain : chains) EXPECT_EQ(chain, expected);
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_FALSE(fs::exists(dir / "models"));
}

class FailingRecognizer final : public pk::Recognizer {
 public:
  // The decode itself succeeds; the failure comes when the engine tries to read this cut-off
  // document.
  std::string decode(std::span<const float>) override { return "{"; }
};

TEST(ParakeetEngine, FallsBackToWhisperCliOrRefusesTheLanguage) {
  test::TempDir dir;
  test::ScopedEnv env({{"ZADODIZEV_WHISPER_CLI", (dir / "none").string()},
                       {"ZADODIZEV_MODELS_DIR", (dir / "models").string()},
                       {"ZADODIZEV_WHISPER_MODEL", std::nullopt}});
  DecodedAudio audio = test::tone(2);
  // No whisper-cli: a language Parakeet lacks is refused before anything runs.
  auto ja = transcribe::make_transcriber("parakeet", std::nullopt, "ja");
  EXPECT_NE(error_text([&] { ja->check(); }).find("cannot transcribe Japanese (ja) with its built-in speech engine"),
            std::string::npos);
  EXPECT_THROW(ja->transcribe(transcribe::AudioInput::decoded(audio), {}), UnsupportedLanguage);
  // No whisper-cli: the recognizer's error stands.
  auto en = transcribe::make_transcriber("auto", std::nullopt, "en");
  // Position 0 means the message begins with this text, so no other context was put in front of
  // it.
  EXPECT_EQ(error_text([&] { en->transcribe(transcribe::AudioInput::decoded(audio), {}); }).find(
                "could not initialize sherpa-onnx Parakeet"),
            0u);
  EXPECT_EQ(en->name(), pk::kModelId);

  // With whisper-cli, a failing recognizer hands over to it.
  env.set("ZADODIZEV_WHISPER_CLI", test::whisper_cli().string());
  fs::create_directories(dir / "models");
  test::make_ggml_model(dir / "models" / "ggml-base.bin");
  transcribe::LocalEngine record;
  transcribe::local_engine_config(record, "en", false);
  auto engine = pk::make_local_engine(record, [](const fs::path&) { return std::make_unique<FailingRecognizer>(); });
  std::string logged;
  // The log keeps writing to this string until capture is cleared, so that must happen before the
  // string goes away.
  log::capture(&logged);
  auto t = engine->transcribe(transcribe::AudioInput::decoded(audio), {});
  log::capture(nullptr);
  EXPECT_NE(logged.find("Parakeet failed; trying whisper-cli"), std::string::npos) << logged;
  EXPECT_NE(logged.find("Parakeet returned no result for chunk 0"), std::string::npos) << logged;
  // Asked after the run, the name is that of the engine which produced the transcript, not the one
  // tried first.
  EXPECT_EQ(engine->name(), "whisper-cli/ggml-base");
  EXPECT_EQ(t.language, "en");
}

TEST(ParakeetEngine, AnUnknownLanguageRunsParakeetWithoutAVoteWhenForcedOrAlone) {
  // A vote would first fetch the language-id model from the hub.
  test::StandIn hub;
  hub.start();
  const auto saved = models::public_hub_base;
  models::public_hub_base = hub.url();
  test::TempDir dir;
  fs::create_directories(dir / "models");
  test::make_ggml_model(dir / "models" / "ggml-base.bin");
  // Each row has one of the two reasons to skip the vote: no whisper-cli to choose instead, or
  // Parakeet being forced.
  const struct {
    const char* name;
    bool force;
    fs::path whisper_cli;
  } cases[] = {{"auto without whisper-cli", false, dir / "none"},
               {"parakeet with whisper-cli", true, test::whisper_cli()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv env({{"ZADODIZEV_WHISPER_CLI", c.whisper_cli.string()},
                         {"ZADODIZEV_MODELS_DIR", (dir / "models").string()},
                         {"ZADODIZEV_WHISPER_MODEL", std::nullopt}});
    transcribe::LocalEngine record;
    transcribe::local_engine_config(record, std::nullopt, c.force);
    ScriptedRecognizer::Log log;
    auto engine = pk::make_local_engine(record, scripted({doc({kMark + "hi"}, {{0.1f}})}, &log));
    DecodedAudio audio = silence(2);
    auto t = engine->transcribe(transcribe::AudioInput::decoded(audio), {});
    EXPECT_EQ(log.chunks.size(), 1u);
    EXPECT_EQ(engine->name(), pk::kModelId);
    // With no language asked for and no vote held, the transcript must leave all three language
    // fields unset rather than guess.
    EXPECT_FALSE(t.language);
    EXPECT_FALSE(t.detected_language);
    EXPECT_FALSE(t.language_confidence);
  }
  models::public_hub_base = saved;
  EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
}  // namespace quillfen
