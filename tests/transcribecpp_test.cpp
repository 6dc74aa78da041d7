/*
 * Drives the transcribe.cpp backend from two sides: through a real child process that is a shell
 * script written for each case, and through direct calls to the functions that parse the helper's
 * output and cut words into cues. The fixture points the environment at the script, the script
 * writes down the command line and the WAV size it got, and the tests compare those files and the
 * returned transcript. State passes between test and child only through files in the fixture's
 * temporary folder, so a case must call `script` before `run` and read the recorded arguments
 * before the next run overwrites them.
 */
#include "transcribe/transcribecpp.h"

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "compute.h"
#include "errors.h"
#include "models.h"
#include "platform/crypto.h"
#include "support/read_error.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
namespace tcpp = transcribe::transcribecpp;
using test::error_text;

// A registry row with one file. Its digest is 64 zeros, so a test that downloads must put in the
// real one; the size, 5, already fits the body "GGUF!" served by the download test. Tests that
// only run the script need no model file on disk, because the script records the path and never
// opens it.
model_registry::ModelEntry tcpp_model(std::vector<std::string> flags = {}) {
  model_registry::ModelEntry m;
  m.id = "tiny-tcpp";
  m.title = "Tiny Transcribe";
  m.runtime = "transcribe.cpp";
  m.format = "gguf";
  m.license = "MIT";
  m.languages = {"*"};
  m.platforms = {"*"};
  m.status = "available";
  m.flags = std::move(flags);
  m.files = {model_registry::FileEntry{"tiny.gguf", "owner/tiny", "abc123", std::string(64, '0'), 5}};
  return m;
}

// A helper program made of a shell script: it records its arguments and
// the size of the WAV it was given, prints `out` and `err` and exits with
// `code`.
class ScriptedHelper : public ::testing::Test {
 protected:
  // The thread count is fixed at 2 so that the expected command line is the same on every machine.
  // The helper path is set before the script exists; each test writes it later.
  void SetUp() override {
    env_.set("ZADODIZEV_TRANSCRIBE_CLI", helper().string());
    env_.set("ZADODIZEV_THREADS", "2");
    env_.set("ZADODIZEV_MODELS_DIR", (dir_ / "models").string());
  }

  fs::path helper() const { return dir_ / "helper.sh"; }
  fs::path args_file() const { return dir_ / "args.txt"; }

  // Output goes through out.txt and err.txt and is replayed with `cat`, so bytes such as \xff or
  // quotes need no shell escaping. The arguments are written to args.tmp and renamed only when
  // complete, after the WAV size: whoever sees args.txt sees all of it. `extra` runs after that
  // rename and before the transcript is printed, which lets a test wait for args.txt and know that
  // the helper has reached its `sleep`.
  void script(const std::string& out, const std::string& err = "", int code = 0, const std::string& extra = "") {
    test::write_file(dir_ / "out.txt", out);
    test::write_file(dir_ / "err.txt", err);
    const std::string body = "#!/bin/sh\n"
                             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + (dir_ / "args.tmp").string() + "'\n"
                             "for a in \"$@\"; do last=\"$a\"; done\n"
                             "wc -c < \"$last\" > '" + (dir_ / "wav-size.txt").string() + "'\n"
                             "mv '" + (dir_ / "args.tmp").string() + "' '" + args_file().string() + "'\n" +
                             extra +
                             "cat '" + (dir_ / "out.txt").string() + "'\n"
                             "cat '" + (dir_ / "err.txt").string() + "' >&2\n"
                             "exit " + std::to_string(code) + "\n";
    // Every call rewrites the same file, so one test can run several scripts in turn; the mode is
    // set again each time because the child is executed directly.
    test::write_file(helper(), body);
    ::chmod(helper().c_str(), 0755);
  }

  // Splits args.txt into one entry a line. It relies on the final newline that the script's
  // `printf` puts after each argument, since the next search starts just past the newline found.
  // An argument that itself held a newline would come back as two entries.
  std::vector<std::string> recorded_args() const {
    std::vector<std::string> out;
    std::string text = test::read_file(args_file());
    std::size_t pos = 0;
    while (pos < text.size()) {
      auto nl = text.find('\n', pos);
      out.push_back(text.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return out;
  }

  // Builds the settings afresh on each call, so a changed environment variable counts from the
  // next run. It skips `tcpp::check`, which is why a run without a language gets through here
  // although `check` refuses one.
  transcribe::Transcript run(const std::optional<std::string>& language = "en",
                             std::vector<std::string> flags = {}) {
    auto record = tcpp::helper_settings(tcpp_model(std::move(flags)), language);
    return tcpp::run_transcribecpp(record, transcribe::AudioInput::decoded(audio_), [&](double x) {
      progress_.push_back(x);
    });
  }

  test::TempDir dir_;
  test::ScopedEnv env_;
  // Half a second of sound: 8000 samples at 16 kHz. The duration of 0.5 and the WAV size of 16044
  // bytes expected below both come from this.
  DecodedAudio audio_{std::vector<float>(8000, 0.25f), 16000};
  // Grows over all the runs of one test, so an exact comparison only makes sense after the first.
  std::vector<double> progress_;
};

// The region is cut for the command line only: the helper gets "en", while the transcript keeps
// "en-US" as it was asked for.
TEST_F(ScriptedHelper, SegmentsBecomeCuesAndTheCommandLineIsComplete) {
  script("segments:\n  [0.0 -> 2.5] Hello there\n");
  auto t = run("en-US");
  ASSERT_EQ(t.cues.size(), 1u);
  EXPECT_EQ(t.cues[0], (Cue{0.0, 2.5, "Hello there", std::nullopt, std::nullopt}));
  EXPECT_EQ(t.language, "en-US");
  EXPECT_FALSE(t.detected_language);
  EXPECT_DOUBLE_EQ(t.audio_duration, 0.5);
  EXPECT_EQ(progress_, (std::vector<double>{0.05, 0.95, 1.0}));

  auto args = recorded_args();
  // Stops here on a wrong count, because the lines below take the last argument as the WAV path.
  ASSERT_EQ(args.size(), 10u);
  const fs::path wav = args.back();
  EXPECT_EQ(args, (std::vector<std::string>{"-m", (dir_ / "models" / "tiny.gguf").string(), "-q", "--threads", "2",
                                            "--timestamps", "word", "-l", "en", wav.string()}));
  EXPECT_EQ(wav.filename(), "audio.wav");
  // `rfind` with position 0 tests for a prefix: it can match only at the start of the folder name.
  EXPECT_EQ(wav.parent_path().filename().string().rfind("tavro-tcpp-", 0), 0u);
  // 44-byte header and 8000 16-bit samples, gone with its folder afterwards.
  EXPECT_EQ(std::stoul(test::read_file(dir_ / "wav-size.txt")), 44u + 16000u);
  EXPECT_FALSE(fs::exists(wav.parent_path()));
}

TEST_F(ScriptedHelper, WordsGrowCuesJoinedByLanguage) {
  // "Hi." ends 0.4 s into the cue, too early for its full stop to close it, so both words share
  // one cue from 0.0 to 1.6.
  script("words:\n  [0.0 -> 0.4] Hi.\n  [0.5 -> 1.6] there.\n");
  auto t = run();
  ASSERT_EQ(t.cues.size(), 1u);
  EXPECT_EQ(t.cues[0].text, "Hi. there.");
  EXPECT_DOUBLE_EQ(t.cues[0].start, 0.0);
  EXPECT_DOUBLE_EQ(t.cues[0].end, 1.6);
  EXPECT_EQ(t.cues[0].words, (std::vector<Word>{{0.0, 0.4, "Hi."}, {0.5, 1.6, "there."}}));

  script("words:\n  [0.0 -> 0.4] こんにちは\n  [0.5 -> 0.9] 世界\n");
  // The same two words are joined without a space for "ja" and with one for "en" or no language:
  // the given language decides, not the script of the text.
  EXPECT_EQ(run("ja").cues.at(0).text, "こんにちは世界");
  EXPECT_EQ(run("en").cues.at(0).text, "こんにちは 世界");
  EXPECT_EQ(run(std::nullopt).cues.at(0).text, "こんにちは 世界");
}

TEST_F(ScriptedHelper, FailuresCarryTheirSentences) {
  // Six lines go in and five come out: only the tail of standard error is quoted, joined with " |
  // ", so l1 is missing.
  script("", "l1\nl2\nl3\nl4\nl5\nl6\n", 3);
  EXPECT_EQ(error_text([&] { run(); }), helper().string() + " exited with 3: l2 | l3 | l4 | l5 | l6");
  EXPECT_FALSE(fs::exists(fs::path(recorded_args().back()).parent_path()));

  script("", "", 1);
  EXPECT_EQ(error_text([&] { run(); }), helper().string() + " exited with 1: ");
  script("", "l1\nbad \xff byte\n", 2);
  EXPECT_EQ(error_text([&] { run(); }), helper().string() + " exited with 2: ") << "a standard error that is not text";

  // The exit code is 0 here; the `run:` line alone turns the output into a failure.
  script("run: failed to load model\n");
  EXPECT_EQ(error_text([&] { run(); }), "transcribe.cpp reported run: failed to load model");

  // Well-formed but for one byte: the whole output counts as empty.
  script("segments:\n  [0.0 -> 1.0] bytes \xff\n");
  EXPECT_EQ(error_text([&] { run(); }), "transcribe.cpp printed no transcript");

  EXPECT_EQ(error_text([&] {
              tcpp::run_transcribecpp(tcpp::helper_settings(tcpp_model(), "en"),
                                      transcribe::AudioInput::file("/tmp/x.wav"), {});
            }),
            "this backend wants decoded audio, got the file /tmp/x.wav");
}

// Each stream gets over 150 KB, while a Linux pipe holds 64 KiB by default. A runner that waited
// for the exit before reading, or emptied one stream before the other, would hang with the child
// blocked on a write. The chatter on standard output also comes ahead of `segments:` and must be
// passed over.
TEST_F(ScriptedHelper, ChattyHelperIsDrainedWhileItRuns) {
  // Far more than a pipe holds on both streams before the transcript.
  script("segments:\n  [0 -> 1] after the noise\n", "", 0,
         "i=0; while [ $i -lt 4000 ]; do echo \"progress line $i of the helper's own chatter\"; "
         "echo \"warning $i from the helper's own chatter\" >&2; i=$((i+1)); done\n");
  auto t = run();
  ASSERT_EQ(t.cues.size(), 1u);
  EXPECT_EQ(t.cues[0].text, "after the noise");
}

TEST_F(ScriptedHelper, TimestampFlagOfTheModelReplacesTheAddedPair) {
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> middle;  // after "--threads 2", before "-l en"
  };
  // Only a separate "--timestamps" argument suppresses the added pair; "--timestamps=word" is a
  // different string, so the pair stays and the flag follows it. The third row shows that a value
  // with spaces and a semicolon arrives as one argument.
  const std::vector<Case> cases = {
      {{"--timestamps", "segment"}, {"--timestamps", "segment"}},
      {{"--timestamps=word"}, {"--timestamps", "word", "--timestamps=word"}},
      {{"--beam", "4; rm -rf /"}, {"--timestamps", "word", "--beam", "4; rm -rf /"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags.front());
    script("text: nothing timed\n");
    // A `text:` line without times is a valid answer with no cues, not an error.
    EXPECT_TRUE(run("de", c.flags).cues.empty());
    auto args = recorded_args();
    // Drops the first five arguments (-m, the model path, -q, --threads, 2) and the last three
    // (-l, de, the WAV path), leaving what the flags produced.
    std::vector<std::string> middle(args.begin() + 5, args.end() - 3);
    EXPECT_EQ(middle, c.middle);
    EXPECT_EQ(std::vector<std::string>(args.end() - 3, args.end() - 1), (std::vector<std::string>{"-l", "de"}));
  }
}

TEST_F(ScriptedHelper, CancelKillsTheHelperAndRemovesItsFolder) {
  script("", "", 0, "sleep 30\n");
  auto stop = process::make_stop_flag();
  auto record = tcpp::helper_settings(tcpp_model(), "en");
  // The stop scope is opened on the thread that does the run. The lambda borrows `stop` and
  // `record`, which are declared before the future: the destructor of a `std::async` future waits
  // for its thread, so they outlive it even when an assertion leaves the test early.
  auto finished = std::async(std::launch::async, [&]() -> std::string {
    compute::StopScope scope(stop);
    try {
      tcpp::run_transcribecpp(record, transcribe::AudioInput::decoded(audio_), {});
    } catch (const JobCancelled&) {
      return "cancelled";
    } catch (const std::exception& e) {
      return e.what();
    }
    return "finished";
  });
  // Waits up to 10 s for the helper to publish its arguments. Stopping sooner could cancel the run
  // before there was any child or folder to clean up.
  for (int i = 0; i < 1000 && !fs::exists(args_file()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(args_file()));
  stop->store(true);
  // The helper would sleep 30 s; a kill at the next poll ends the run long before.
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(finished.get(), "cancelled");
  EXPECT_FALSE(fs::exists(fs::path(recorded_args().back()).parent_path()));
}

TEST_F(ScriptedHelper, MissingHelperOrLanguageIsRefused) {
  env_.set("ZADODIZEV_TRANSCRIBE_CLI", (dir_ / "nothing-here").string());
  auto record = tcpp::helper_settings(tcpp_model(), "en");
  EXPECT_FALSE(record.program);
  const std::string sentence =
      "quillfen-transcribe is not installed beside Tavro. It ships with Tavro on Apple Silicon; choose another "
      "engine in Settings on this computer.";
  // `check` and `engine_for_model` give the long sentence, the run itself a shorter one.
  // `engine_for_model` gets no language either, yet it reports the missing helper, so that is
  // looked at first.
  EXPECT_EQ(error_text([&] { tcpp::check(record); }), sentence);
  EXPECT_EQ(error_text([&] { tcpp::engine_for_model(tcpp_model(), std::nullopt, dir_ / "models", {}); }), sentence);
  EXPECT_EQ(error_text([&] { run(); }), "quillfen-transcribe is not installed");

  script("text: x\n");
  env_.set("ZADODIZEV_TRANSCRIBE_CLI", helper().string());
  // Text that is no language tag counts as no language at all, although the model takes "*".
  EXPECT_EQ(error_text([&] { tcpp::check(tcpp::helper_settings(tcpp_model(), "not a language!")); }),
            "Tiny Transcribe needs the episode's language; Tavro detects it first when the feed does not say");
  auto ready = tcpp::helper_settings(tcpp_model(), "fr");
  EXPECT_NO_THROW(tcpp::check(ready));
  EXPECT_EQ(tcpp::make_engine(ready)->name(), "transcribe-cpp/tiny-tcpp");
}

TEST_F(ScriptedHelper, RouteEngineDownloadsTheModelFromTheHub) {
  const std::string body = "GGUF!";
  auto model = tcpp_model();
  model.files[0].sha256 = crypto::sha256_hex(body);
  // Declared after `body`, which its handler reads by reference, so the server is gone before the
  // string is.
  test::StandIn hub;
  hub.get("/owner/tiny/resolve/abc123/tiny.gguf", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  hub.start();
  env_.set("ZADODIZEV_HF_ENDPOINT", hub.url());
  script("segments:\n  [0.0 -> 0.5] ok then\n");

  std::vector<std::optional<double>> fractions;
  // `std::get` throws if the event is anything but a download, so another kind of progress would
  // fail the test here.
  auto engine = tcpp::engine_for_model(model, "en", dir_ / "models", [&](const transcribe::ModelProgress& p) {
    fractions.push_back(std::get<transcribe::ModelProgress::Download>(p.event).fraction);
  });
  EXPECT_EQ(test::read_file(dir_ / "models" / "tiny.gguf"), body);
  ASSERT_FALSE(fractions.empty());
  EXPECT_EQ(fractions.back(), 1.0);
  EXPECT_EQ(hub.requests().size(), 1u);
  EXPECT_EQ(engine->transcribe(transcribe::AudioInput::decoded(audio_), {}).cues.at(0).text, "ok then");

  // Present and intact: nothing is fetched again.
  tcpp::engine_for_model(model, "en", dir_ / "models", {});
  EXPECT_EQ(hub.requests().size(), 1u);
}

TEST(TranscribeCppOutput, LinesOfTheHelperOutput) {
  struct Case {
    std::string label;
    std::string out;
    std::vector<std::string> texts;
  };
  // An empty list means the output was recognised but held no usable entry; it does not throw.
  // Numbers may carry a sign or exponent ("1e1" is 10), and the spaces around the arrow and after
  // the bracket are optional. Text is trimmed at its ends only, so "two  spaces" keeps both inner
  // blanks.
  const std::vector<Case> cases = {
      {"reversed times skipped, equal kept", "segments:\n  [2.5 -> 0.0] back\n  [1.0 -> 1.0] still\n", {"still"}},
      {"infinite and NaN skipped", "segments:\n  [inf -> 2] a\n  [0 -> nan] b\n  [+0.5 -> 1e1] c\n", {"c"}},
      {"tab indent is no entry and ends the section", "segments:\n\t[0 -> 1] tabbed\n  [1 -> 2] after\nrun: ok\n", {}},
      {"blank lines keep the words section", "words:\n\n   \n  [0 -> 0.5] kept\n", {"kept"}},
      {"plain text ends the words section", "words:\n  [0 -> 0.5] one\nnote\n  [1 -> 1.5] two\n", {"one"}},
      {"words win over segments", "segments:\n  [0 -> 3] seg text\nwords:\n  [0 -> 0.5] word\n", {"word"}},
      {"entry outside a section ignored", "  [0 -> 1] loose\ntext: loose\n", {}},
      {"status ok ends the section", "segments:\nrun: ok\n  [0 -> 1] late\n", {}},
      {"empty segment text dropped, CRLF read", "segments:\r\n  [0 -> 1]   \r\n  [1 -> 2]  two  spaces \r\n",
       {"two  spaces"}},
      {"malformed entries skipped", "segments:\n  0 -> 1] a\n  [0 - 1] b\n  [x -> 1] c\n  [0 -> 1 d\n  [0->1]e\n", {"e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> texts;
    for (const auto& cue : tcpp::parse_helper_output(c.out, "en")) texts.push_back(cue.text);
    EXPECT_EQ(texts, c.texts);
  }
  // Neither line belongs to the helper's format: "hello" opens no section, so the entry below it
  // is loose and nothing was recognised.
  EXPECT_EQ(error_text([] { tcpp::parse_helper_output("hello\n  [0 -> 1] x\n", "en"); }),
            "transcribe.cpp printed no transcript");
  // A failed status wins over the entries already read: the good segment before it is discarded.
  EXPECT_EQ(error_text([] { tcpp::parse_helper_output("segments:\n  [0 -> 1] x\nrun: failed\n", "en"); }),
            "transcribe.cpp reported run: failed");
}

TEST(TranscribeCppOutput, CueBoundariesFromWords) {
  // Reduces the cues to their word counts, so {2, 1} reads as two words in the first cue and one
  // in the second. The joiner plays no part in that.
  auto cut = [](std::vector<Word> words) {
    std::vector<std::size_t> sizes;
    for (const auto& c : tcpp::cues_from_words(std::move(words), " ")) sizes.push_back(c.words->size());
    return sizes;
  };
  // A pause of 1.0 s starts a new cue; 0.9 s does not.
  EXPECT_EQ(cut({{0, 0.5, "a"}, {1.5, 2.0, "b"}}), (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(cut({{0, 0.5, "a"}, {1.4, 2.0, "b"}}), (std::vector<std::size_t>{2}));
  // A word ending more than 12 s after the cue's start starts a new cue.
  EXPECT_EQ(cut({{0, 0.5, "a"}, {1.0, 6.0, "b"}, {6.5, 12.1, "c"}}), (std::vector<std::size_t>{2, 1}));
  // The 41st word starts a new cue.
  std::vector<Word> many;
  // The words are 0.1 s apart with pauses of 0.05 s, and the last ends at 4.05 s, so neither the
  // pause rule nor the 12 s rule can cut; only the count of 40 does.
  for (int i = 0; i < 41; ++i) many.push_back({i * 0.1, i * 0.1 + 0.05, "w"});
  EXPECT_EQ(cut(many), (std::vector<std::size_t>{40, 1}));
  // Closing quotes are looked through; a bracket is not.
  EXPECT_EQ(cut({{0, 1.0, "said"}, {1.0, 1.6, "so.\u201D"}, {1.7, 2.0, "next"}}), (std::vector<std::size_t>{2, 1}));
  EXPECT_EQ(cut({{0, 1.0, "said"}, {1.0, 1.6, "so.]"}, {1.7, 2.0, "next"}}), (std::vector<std::size_t>{3}));
  // A word that is only a closing quote has no full stop of its own, and the one before it,
  // "said", has none either, so the cue goes on.
  EXPECT_EQ(cut({{0, 1.0, "said"}, {1.0, 1.6, "\u201D"}, {1.7, 2.0, "next"}}), (std::vector<std::size_t>{3}));
  // A full stop before 1.5 s into the cue does not close it.
  EXPECT_EQ(cut({{0, 0.4, "Hi."}, {0.5, 1.6, "there."}, {1.7, 2.0, "next"}}), (std::vector<std::size_t>{2, 1}));
}

}  // namespace
}  // namespace quillfen
