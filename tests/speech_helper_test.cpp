/*
 * Checks how the external speech helper is found, set up, probed and run, with small shell scripts
 * in place of the real program. Finding picks the program, setup adds a locale, the probe asks
 * whether that locale is available, and the run turns the program's JSON into a transcript; the
 * job tests chain all of these under a stop flag. The tests steer the code through process-wide
 * state, namely two environment variables and the models::daemon_folder hook, so they must not run
 * at the same time in one process. Each scripted call is appended to a file, which lets a test
 * check which calls were made and in what order.
 */
#include "transcribe/speech_helper.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "compute.h"
#include "errors.h"
#include "models.h"
#include "support/speech.h"
#include "support/temp_dir.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using transcribe::SpeechHelper;

// A scripted helper in its own folder. It appends its arguments to `args`,
// writes to standard error (which nobody may see), answers a probe from
// `probe-{locale}` (else not available, status "unsupported") and a
// transcription from `answer`, exiting with the code in `exit` (else 0),
// unless the test gives the transcription's shell body itself.
struct Helper {
  test::TempDir dir;
  fs::path program;
  test::ScopedEnv env;

  explicit Helper(const std::string& transcribe_body = "cat \"$dir/answer\"; exit $(cat \"$dir/exit\" 2>/dev/null || echo 0)") {
    // The script finds its own folder from $0, so the working directory does not matter. A probe
    // is called as "probe --locale fr-CA", which makes the locale $3 and the file looked up
    // probe-fr-CA. The transcribe body is pasted into its branch and may use $dir.
    program = test::write_script(dir / "helper",
                                 "dir=$(dirname \"$0\")\n"
                                 "echo \"$@\" >> \"$dir/args\"\n"
                                 "echo 'helper noise on stderr' >&2\n"
                                 "case \"$1\" in\n"
                                 "  probe) if [ -f \"$dir/probe-$3\" ]; then cat \"$dir/probe-$3\"; "
                                 "else echo '{\"available\": false, \"status\": \"unsupported\"}'; fi ;;\n"
                                 "  transcribe) " +
                                     transcribe_body +
                                     " ;;\n"
                                     "esac\n");
    env.set("ZADODIZEV_SPEECH_HELPER", program.string());
    // Unset on purpose, so that a locale from the developer's own environment cannot change a
    // result.
    env.set("ZADODIZEV_SPEECH_LOCALE", std::nullopt);
  }
  // Only locales registered here are available; the script reports every other one as
  // "unsupported".
  void available(const std::string& locale) {
    test::write_file(dir / ("probe-" + locale), R"({"available": true, "status": "installed", "detail": null})");
  }
  void answer(const std::string& json, int exit_code = 0) {
    test::write_file(dir / "answer", json);
    test::write_file(dir / "exit", std::to_string(exit_code));
  }
  // The script creates the file on its first call, so an empty string means that the helper was
  // never started.
  std::string args() const { return fs::exists(dir / "args") ? test::read_file(dir / "args") : ""; }
};

// The daemon's folder as the test decides, restored afterwards.
struct DaemonFolder {
  // Member initialisation runs before the constructor's body, so this holds the old hook by the
  // time the body replaces it.
  decltype(models::daemon_folder) saved = models::daemon_folder;
  explicit DaemonFolder(std::optional<fs::path> folder) {
    models::daemon_folder = [folder] { return folder; };
  }
  ~DaemonFolder() { models::daemon_folder = saved; }
};

// A call that does not throw gives "no error" and not an empty string, so an unexpected success
// fails the comparison with a readable text.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// A set variable wins even if it is empty or names a file that does not exist. Next come
// quillfen-speech and then tamb-speech in the daemon's folder, and when neither is there or the
// folder is unknown, the bare name is returned.
TEST(FindSpeechHelper, EnvironmentThenTheDaemonsFolderThenTheBareName) {
  test::TempDir folder;
  const struct {
    std::string name;
    std::optional<std::string> env;
    std::vector<std::string> entries;  // in the daemon's folder
    bool folder_known;
    std::string expected;  // relative names are inside the folder
  } cases[] = {
      {"environment, unchecked", "/nowhere/helper", {"quillfen-speech"}, true, "/nowhere/helper"},
      {"empty environment value", "", {"quillfen-speech"}, true, ""},
      {"own helper beside the daemon", std::nullopt, {"quillfen-speech", "tamb-speech"}, true, "@quillfen-speech"},
      {"the fallback helper", std::nullopt, {"tamb-speech"}, true, "@tamb-speech"},
      {"nothing beside the daemon", std::nullopt, {}, true, "quillfen-speech"},
      {"daemon's folder unknown", std::nullopt, {"quillfen-speech"}, false, "quillfen-speech"},
  };
  for (const auto& c : cases) {
    // The cases share one folder, so files left by an earlier case would otherwise be found by the
    // next.
    for (const char* name : {"quillfen-speech", "tamb-speech"}) fs::remove(folder / name);
    // Empty files are enough, because the lookup does not run what it finds.
    for (const auto& e : c.entries) test::write_file(folder / e, "");
    test::ScopedEnv env({{"ZADODIZEV_SPEECH_HELPER", c.env}});
    DaemonFolder daemon(c.folder_known ? std::optional<fs::path>(folder.path()) : std::nullopt);
    // Only names marked with "@" are placed in the folder: "@tamb-speech" becomes the folder's
    // tamb-speech, while a plain "quillfen-speech" is expected literally.
    const std::string expected =
        c.expected.starts_with("@") ? (folder / c.expected.substr(1)).string() : c.expected;
    EXPECT_EQ(transcribe::find_speech_helper().string(), expected) << c.name;
  }
}

// A blank language counts as none. The locale variable is then taken as it stands, even when
// empty, and en-US applies only when it is unset.
TEST(SpeechHelperSetup, WithoutALanguageTakesTheLocaleFromTheEnvironmentAndProbesNothing) {
  const struct {
    std::optional<std::string> language;
    std::optional<std::string> env_locale;
    std::string locale;
  } cases[] = {
      {std::nullopt, std::nullopt, "en-US"},
      {std::nullopt, "de-AT", "de-AT"},
      {std::nullopt, "", ""},
      {" \t ", "pt-BR", "pt-BR"},
      {"", std::nullopt, "en-US"},
  };
  for (const auto& c : cases) {
    Helper h;
    h.env.set("ZADODIZEV_SPEECH_LOCALE", c.env_locale);
    const SpeechHelper helper = transcribe::speech_helper_setup(c.language);
    EXPECT_EQ(helper.program, h.program);
    EXPECT_EQ(helper.locale, c.locale) << c.env_locale.value_or("unset");
    EXPECT_EQ(h.args(), "") << "no probe runs during setup";
  }
}

// The language is trimmed and expanded to candidates that are probed in order. fr-FR is
// unsupported and fr-CA is available, so the search stops there: "fr" is never probed although it
// would answer yes, and de-AT from the environment plays no part once a language is given.
TEST(SpeechHelperSetup, WithALanguageTakesTheFirstAvailableCandidate) {
  Helper h;
  h.env.set("ZADODIZEV_SPEECH_LOCALE", "de-AT");
  h.available("fr-CA");
  h.available("fr");
  const SpeechHelper helper = transcribe::speech_helper_setup(std::string("  fr "));
  EXPECT_EQ(helper.locale, "fr-CA");
  EXPECT_EQ(h.args(), "probe --locale fr-FR\nprobe --locale fr-CA\n");
}

TEST(SpeechHelperSetup, FailuresNameTheFirstProbeErrorOrTheCandidatesTried) {
  {
    // Nothing available: NoSpeechModel with every candidate.
    Helper h;
    try {
      transcribe::speech_helper_setup(std::string("nl"));
      FAIL() << "no error";
    } catch (const NoSpeechModel& e) {
      EXPECT_EQ(e.language(), "nl");
      // The regional forms are tried before the bare language.
      EXPECT_EQ(e.tried(), (std::vector<std::string>{"nl-NL", "nl-BE", "nl"}));
      EXPECT_FALSE(e.install_attempted());
    }
  }
  {
    // Not a language: nothing probed, nothing tried.
    Helper h;
    try {
      transcribe::speech_helper_setup(std::string("12345"));
      FAIL() << "no error";
    } catch (const NoSpeechModel& e) {
      EXPECT_TRUE(e.tried().empty());
    }
    EXPECT_EQ(h.args(), "");
  }
  {
    // A helper that does not exist is still used; its first probe failure
    // is the setup's error.
    test::TempDir dir;
    test::ScopedEnv env({{"ZADODIZEV_SPEECH_HELPER", (dir / "absent").string()}});
    try {
      transcribe::speech_helper_setup(std::string("de"));
      FAIL() << "no error";
    } catch (const Error& e) {
      // A helper that cannot be started is reported as such and does not count as a locale that is
      // unavailable, which would have ended in NoSpeechModel as for "nl". Only the outermost
      // message is compared.
      EXPECT_EQ(e.top(), "running " + (dir / "absent").string() +
                             " \u2014 the Swift helper is missing from this build");
    }
  }
}

// The JSON decides, not the exit code: a valid answer counts even with exit code 7. It must be
// exactly one value and must carry a status, so {"available": true} alone and a second value after
// the first are both refused.
TEST(SpeechHelperProbe, AnswersAreTakenAtTheirWord) {
  const struct {
    std::string name;
    std::string answer;
    int exit_code;
    std::string error;  // empty: available
  } cases[] = {
      {"available", R"({"available": true, "status": "installed"})", 0, ""},
      {"available despite a failing exit", R"({"available": true, "status": "installed"})", 7, ""},
      {"not installed",
       R"({"available": false, "status": "downloadable", "detail": "tap to get"})",
       0,
       "the Apple speech language pack for it-IT is not installed (downloadable). Fix: open Settings -> Models and "
       "download it, or run `quillfen models download apple-speech:it-IT`."},
      {"status is required", R"({"available": true})", 0, "the speech helper did not answer with JSON"},
      {"not JSON", "ready", 0, "the speech helper did not answer with JSON"},
      {"two values", R"({"available": true, "status": "a"} {})", 0, "the speech helper did not answer with JSON"},
  };
  for (const auto& c : cases) {
    Helper h;
    // Every probe prints the case's answer and exits with its code.
    test::write_script(h.program, "echo 'noise' >&2\nprintf '%s' '" + c.answer + "'\nexit " +
                                      std::to_string(c.exit_code));
    const SpeechHelper helper{h.program, "it-IT"};
    if (c.error.empty()) {
      EXPECT_NO_THROW(transcribe::probe_speech_helper(helper)) << c.name;
      EXPECT_TRUE(transcribe::probe_speech_locale(h.program, "it-IT")) << c.name;
    } else {
      const std::string got = error_of([&] { transcribe::probe_speech_helper(helper); });
      // Only the beginning is compared, as the parser's own detail may follow it.
      EXPECT_TRUE(got.starts_with(c.error)) << c.name << ": " << got;
    }
  }
}

// Setup accepts the bare name without checking it, so the absence first shows when the probe tries
// to start it. The test needs a machine where no program of that name can be started.
TEST(SpeechHelperProbe, TheBareDefaultNameIsMissingFromThisBuild) {
  test::TempDir empty;
  test::ScopedEnv env({{"ZADODIZEV_SPEECH_HELPER", std::nullopt}});
  DaemonFolder daemon(empty.path());
  const SpeechHelper helper = transcribe::speech_helper_setup(std::nullopt);
  EXPECT_EQ(helper.program, fs::path("quillfen-speech"));
  try {
    transcribe::probe_speech_helper(helper);
    FAIL() << "probed a helper that is not installed";
  } catch (const Error& e) {
    EXPECT_EQ(e.top(), "running quillfen-speech \u2014 the Swift helper is missing from this build");
    EXPECT_EQ(e.chain().size(), 3u) << e.what();
  }
}

TEST(RunHelperProbe, ReturnsTheBytesAndTheExitCodeAndRefusesAnUnpipedCommand) {
  Helper h;
  h.available("en-GB");
  const auto run = transcribe::run_helper_probe(transcribe::probe_command(h.program, "en-GB"));
  EXPECT_EQ(run.exit_code, 0);
  // The bytes are compared whole, which also shows that the script's noise on standard error is
  // not mixed in.
  EXPECT_EQ(run.out, R"({"available": true, "status": "installed", "detail": null})");

  process::Options unpiped = transcribe::probe_command(h.program, "en-GB");
  // Inherited output leaves no pipe to read the answer from, so the command must be refused and
  // not taken for an empty answer.
  unpiped.inherit_output = true;
  EXPECT_EQ(error_of([&] { transcribe::run_helper_probe(unpiped); }), "speech probe has no stdout");
}

struct RunCase {
  std::string name;
  std::string answer;
  int exit_code = 0;
  // A leading "@" stands for the path of the case's helper, which is known only once its folder
  // exists.
  std::string error;  // empty: success
  std::vector<Cue> cues = {};
  std::optional<std::string> language = std::nullopt;
  double audio_duration = 0;
};

// Absent words and an empty list of words are different values here, and the cases below compare
// both.
Cue cue(double start, double end, std::string text, std::optional<std::vector<Word>> words = std::nullopt) {
  return Cue{start, end, std::move(text), std::nullopt, std::move(words)};
}

// Cues count only if they end after they start, so 2-2 and 3-2.5 are dropped, while text is kept
// untrimmed. Null words stay absent, [] stays an empty list, unknown fields are ignored and a
// missing duration becomes 0. A usable locale is normalised, fr_CA to fr-CA; null or "und" falls
// back to the one asked for. Unlike in the probe, a failing exit code outweighs a valid answer.
TEST(RunSpeechHelper, AnswersBecomeTranscriptsOrClearErrors) {
  const std::vector<RunCase> cases = {
      {"cues kept in order with their words",
       R"({"engine": "SFSpeech", "audioDuration": 12, "locale": null,
           "cues": [{"start": 0, "end": 1.5, "text": " Hello ", "words": [{"start": 0, "end": 0.5, "text": "Hello"}]},
                    {"start": 2, "end": 2, "text": "dropped"},
                    {"start": 3, "end": 2.5, "text": "backwards"},
                    {"start": 4, "end": 5, "text": "null words", "words": null, "extra": 1},
                    {"start": 6, "end": 7, "text": "no words", "words": []}]})",
       0,
       "",
       {cue(0, 1.5, " Hello ", std::vector<Word>{{0, 0.5, "Hello"}}), cue(4, 5, "null words"),
        cue(6, 7, "no words", std::vector<Word>{})},
       "en-US",
       12},
      {"the answer's locale wins", R"({"engine": "e", "locale": "fr_CA", "cues": [{"start": 0, "end": 1, "text": "a"}]})",
       0, "", {cue(0, 1, "a")}, "fr-CA", 0},
      {"an unusable locale falls back to the asked one",
       R"({"engine": "e", "locale": "und", "cues": [{"start": 0, "end": 1, "text": "a"}]})", 0, "", {cue(0, 1, "a")},
       "en-US", 0},
      {"only a cue of no length", R"({"engine": "SFSpeech", "cues": [{"start": 1, "end": 1, "text": "x"}]})", 0,
       "SFSpeech recognised no speech"},
      {"no cues at all", R"({"engine": "SFSpeech", "audioDuration": 3.5})", 0, "SFSpeech recognised no speech"},
      {"no engine", R"({"cues": [{"start": 0, "end": 1, "text": "a"}]})", 0,
       "the speech helper did not answer with JSON: missing field `engine`"},
      {"a word without its text", R"({"engine": "e", "cues": [{"start": 0, "end": 1, "text": "a", "words": [{"start": 0, "end": 1}]}]})",
       0, "the speech helper did not answer with JSON"},
      {"text after the answer", R"({"engine": "e", "cues": []} trailing)", 0,
       "the speech helper did not answer with JSON"},
      {"a failing exit", R"({"engine": "e", "cues": [{"start": 0, "end": 1, "text": "a"}]})", 3, "@ exited with 3"},
  };
  for (const auto& c : cases) {
    Helper h;
    h.answer(c.answer, c.exit_code);
    // This file is never created; the script only records the path it was given.
    const fs::path audio = h.dir / "episode file.m4a";
    const SpeechHelper helper{h.program, "en-US"};
    std::vector<double> progress;
    const std::string expected_error = c.error.starts_with("@") ? h.program.string() + c.error.substr(1) : c.error;
    try {
      const transcribe::Transcript t = transcribe::run_speech_helper(
          helper, transcribe::AudioInput::file(audio), [&](double x) { progress.push_back(x); });
      // Reaching this line means that the call succeeded, so a case that expects an error fails
      // here.
      ASSERT_EQ(expected_error, "") << c.name;
      EXPECT_EQ(t.cues, c.cues) << c.name;
      EXPECT_EQ(t.language, c.language) << c.name;
      EXPECT_FALSE(t.detected_language);
      EXPECT_FALSE(t.language_confidence);
      EXPECT_EQ(t.audio_duration, c.audio_duration) << c.name;
      // The helper answers once at its end, so there are exactly these three reports and none that
      // follows the audio.
      EXPECT_EQ(progress, (std::vector<double>{0.02, 0.98, 1.0})) << c.name;
    } catch (const std::exception& e) {
      // Every string starts with the empty string, so without the second condition an error in a
      // case meant to succeed would pass.
      EXPECT_TRUE(std::string(e.what()).starts_with(expected_error) && !expected_error.empty())
          << c.name << ": " << e.what();
      EXPECT_EQ(std::string(e.what()).find("noise"), std::string::npos) << "standard error stays out";
    }
    // Checked after success and failure alike: the helper runs exactly once, without a probe and
    // without a second try after a bad answer.
    EXPECT_EQ(h.args(), "transcribe " + audio.string() + " --locale en-US\n") << c.name;
  }
}

// Decoded audio is refused for its kind, although "sh" could be started. For a missing program the
// outermost message is only "running" and the path, without the remark about the build that the
// probe adds. An empty progress callback is passed in both calls.
TEST(RunSpeechHelper, RefusesDecodedAudioAndNamesAProgramThatCannotStart) {
  const DecodedAudio samples{std::vector<float>(160, 0.0f), 16000};
  EXPECT_EQ(error_of([&] {
              transcribe::run_speech_helper(SpeechHelper{"sh", "en-US"}, transcribe::AudioInput::decoded(samples), {});
            }),
            "this backend wants a file, got decoded audio");
  test::TempDir dir;
  const fs::path absent = dir / "absent";
  try {
    transcribe::run_speech_helper(SpeechHelper{absent, "en-US"}, transcribe::AudioInput::file(dir / "a.wav"), {});
    FAIL() << "ran a missing program";
  } catch (const Error& e) {
    EXPECT_EQ(e.top(), "running " + absent.string());
  }
}

// With no language in the request, setup itself probes nothing, so the single probe recorded comes
// from the job. The thread's stop flag must be back to its earlier value both after a result and
// after an error.
TEST(SpeechHelperJob, RunsSetupProbeAndTranscriptionUnderTheStopFlag) {
  Helper h;
  h.available("en-US");
  h.answer(R"({"engine": "e", "cues": [{"start": 0, "end": 1, "text": "hi"}], "locale": "en-US"})");
  const auto before = compute::current_stop_flag();
  transcribe::SpeechHelperRequest request;
  request.audio = h.dir / "a.m4a";
  const transcribe::Transcript t = transcribe::speech_helper_job(process::make_stop_flag(), request);
  ASSERT_EQ(t.cues.size(), 1u);
  EXPECT_EQ(h.args(), "probe --locale en-US\ntranscribe " + request.audio.string() + " --locale en-US\n");
  EXPECT_EQ(compute::current_stop_flag(), before);

  // The job's own probe refuses a locale that is not installed.
  h.env.set("ZADODIZEV_SPEECH_LOCALE", "sv-SE");
  EXPECT_TRUE(error_of([&] { transcribe::speech_helper_job(process::make_stop_flag(), request); })
                  .starts_with("the Apple speech language pack for sv-SE is not installed (unsupported)"));
  EXPECT_EQ(compute::current_stop_flag(), before);
}

TEST(SpeechHelperJob, ARaisedStopFlagKillsTheHelper) {
  // With exec, sleep takes over the shell's process, so a kill hits the sleeper itself. Without it
  // a killed shell could leave sleep behind, still holding the output pipe.
  Helper h("exec sleep 30");
  h.available("en-US");
  auto stop = process::make_stop_flag();
  // The lambda holds its own copy of the flag's pointer. The thread joins when it is destroyed, so
  // it cannot outlive the test.
  std::jthread raiser([stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop->store(true);
  });
  transcribe::SpeechHelperRequest request;
  request.audio = h.dir / "a.m4a";
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(transcribe::speech_helper_job(stop, request), JobCancelled);
  // Ten seconds is far below the helper's thirty, so passing means that it was stopped early, with
  // room left for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << "the helper was not killed";
  EXPECT_FALSE(compute::current_stop_flag());
}

}  // namespace
}  // namespace quillfen
