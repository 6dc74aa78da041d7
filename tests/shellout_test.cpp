/*
 * Tests transcription through an external whisper program: the WAV files written for it, the JSON
 * and progress lines read back, the choice of language, and runs that fail or are stopped. The
 * first tests feed tables of input to the pure functions. The later ones build a Fixture, whose
 * environment variables point the code at a program, a models folder and a scratch parent, and
 * then run a transcriber or the language vote from end to end. Environment and model files must be
 * in place before the call under test. Shell scripts replace the program where exact output
 * matters; they find their paths by argument position, so they depend on the order in which the
 * arguments are passed.
 */
#include "transcribe/shellout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "compute.h"
#include "errors.h"
#include "platform/log.h"
#include "text_unicode.h"
#include "support/log_capture.h"
#include "support/speech.h"
#include "support/read_error.h"
#include "support/temp_dir.h"
#include "transcribe/langvote.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using transcribe::AudioInput;

using test::error_text;

// ---------------------------------------------------------------------------
// Pure pieces

TEST(WriteWav, HeaderAndClampedSamples) {
  test::TempDir dir;
  // Two samples out of range, one inside it and a NaN. Scaling is by 32767 after clamping, so 1.5
  // becomes 1.0 and then 32767, and -1.5 becomes -32767, not -32768.
  DecodedAudio audio{{1.5f, -1.5f, 0.5f, std::numeric_limits<float>::quiet_NaN()}, 16000};
  transcribe::write_wav(dir / "a.wav", audio);
  const std::string b = test::read_file(dir / "a.wav");
  // A 44-byte header, then two bytes for each of the four samples. This is an ASSERT because the
  // readers below index into the string without checking its length.
  ASSERT_EQ(b.size(), 44u + 2 * 4);
  // Reads a little-endian value. The bytes go through unsigned char first, since a plain char may
  // be signed and a byte of 0x80 or more would then spread its sign over the higher bytes.
  auto u32 = [&](size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8 |
                                      static_cast<unsigned char>(b[at + 2]) << 16 |
                                      static_cast<unsigned char>(b[at + 3]) << 24);
  };
  auto s16 = [&](size_t at) {
    return static_cast<std::int16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
  };
  EXPECT_EQ(b.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own first 8 bytes: 36 remaining header bytes plus 8 bytes of
  // samples.
  EXPECT_EQ(u32(4), 36u + 8);
  EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(24), 16000u);
  // The byte rate: 16000 samples a second at 2 bytes each, which holds for one channel of 16 bits.
  EXPECT_EQ(u32(28), 32000u);
  EXPECT_EQ(b.substr(36, 4), "data");
  EXPECT_EQ(u32(40), 8u);
  EXPECT_EQ(s16(44), 32767);
  EXPECT_EQ(s16(46), -32767);
  // 0.5 * 32767 is 16383.5, and the conversion cuts the fraction off instead of rounding it.
  EXPECT_EQ(s16(48), 16383);
  EXPECT_EQ(s16(50), 0);

  // Long enough for several of the writer's blocks (2^20 samples each),
  // with clamped and NaN samples at their edges: every sample in its place.
  const std::size_t block = std::size_t{1} << 20;
  // Two and a half blocks, so the writer has to handle full blocks as well as a shorter last one.
  DecodedAudio is_long{std::vector<float>(2 * block + block / 2), 16000};
  for (std::size_t i = 0; i < is_long.samples.size(); ++i) {
    // Steps through the range -32767 to 32767 with neighbours far apart, and samples one block
    // apart differ too, so a shifted, lost or repeated block shows up. The remainder is cast to
    // int before the subtraction because an unsigned value would wrap around below zero.
    is_long.samples[i] = static_cast<float>(static_cast<int>(i * 7919 % 65535) - 32767) / 32767.0f;
  }
  // The odd values sit on the last sample of the first block and on the first samples of the
  // second and third.
  is_long.samples[block - 1] = 2.0f;
  is_long.samples[block] = std::numeric_limits<float>::quiet_NaN();
  is_long.samples[2 * block] = -3.0f;
  transcribe::write_wav(dir / "long.wav", is_long);
  const std::string l = test::read_file(dir / "long.wav");
  ASSERT_EQ(l.size(), 44 + 2 * is_long.samples.size());
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < is_long.samples.size(); ++i) {
    const float s = is_long.samples[i];
    // NaN is replaced before the conversion, as turning a NaN into an integer is undefined in C++.
    const auto want = static_cast<std::int16_t>((std::isnan(s) ? 0.0f : std::clamp(s, -1.0f, 1.0f)) * 32767.0f);
    const auto got = static_cast<std::int16_t>(static_cast<unsigned char>(l[44 + 2 * i]) |
                                               static_cast<unsigned char>(l[45 + 2 * i]) << 8);
    // The counter moves on each mismatch, but just the first five are printed, so a broken writer
    // doesn't flood the report with millions of lines.
    if (got != want && wrong++ < 5) ADD_FAILURE() << "sample " << i << ": " << got << " for " << want;
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(MakeTempDir, FreshPrivateFoldersNeverReused) {
  test::TempDir tmp;
  // Pointing TMPDIR at the test's own folder lets the parent of the new folders be checked
  // exactly.
  test::ScopedEnv env({{"TMPDIR", tmp.path().string()}});
  auto a = transcribe::make_temp_dir("doruz");
  auto b = transcribe::make_temp_dir("doruz");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), tmp.path());
  // rfind with position 0 is a prefix test: the name is the given word, the process id and then a
  // part that differs between calls.
  EXPECT_EQ(a.filename().string().rfind("doruz-" + std::to_string(::getpid()) + "-", 0), 0u) << a;
  // Full rights for the owner and none for group or others.
  EXPECT_EQ(test::mode_of(a) & 0777, 0700u);
  EXPECT_TRUE(fs::is_empty(a));
  {
    transcribe::ScratchDir scratch("tavro-lid");
    // A file inside means that the folder can't be removed as an empty one; its contents have to
    // go with it.
    test::write_file(scratch.path() / "w0.wav", "x");
    // The path is copied out so that it can still be checked once the scratch object is gone.
    a = scratch.path();
  }
  EXPECT_FALSE(fs::exists(a));
}

TEST(WhisperJson, TimestampsTable) {
  // An empty error marks a text that must parse, and seconds counts for those rows alone.
  // "00:01:02,500" is 60 + 2 + 0.5 = 62.5. The milliseconds follow a comma, so the row with a
  // point is refused, as are the row with two fields and the one whose minutes are no number.
  struct Case {
    std::string text;
    double seconds;
    std::string error;
  } cases[] = {
      {"00:01:02,500", 62.5, ""},
      {"01:00:00,001", 3600.001, ""},
      {"00:00:01.000", 0, "timestamp \"00:00:01.000\" has no milliseconds"},
      {"00:01,000", 0, "timestamp \"00:01,000\" is not HH:MM:SS"},
      {"00:0x:01,000", 0, "invalid float literal \"0x\""},
  };
  for (const auto& c : cases) {
    if (c.error.empty()) {
      EXPECT_DOUBLE_EQ(transcribe::shellout::parse_timestamp(c.text), c.seconds) << c.text;
    } else {
      EXPECT_EQ(error_text([&] { transcribe::shellout::parse_timestamp(c.text); }), c.error) << c.text;
    }
  }
}

// Builds one token object. The text goes in as it is, without escaping: raw bytes reach the parser
// untouched, and a caller who wants a quote or a backslash must pass it already escaped for JSON.
std::string token(const std::string& text, const std::string& from, const std::string& to) {
  return "{\"text\": \"" + text + "\", \"timestamps\": {\"from\": \"" + from + "\", \"to\": \"" + to + "\"}}";
}

TEST(WhisperJson, TokensJoinIntoWordsAsBytes) {
  // The program's raw output: a character split over two tokens, a raw
  // control byte, markers, a token ending before it starts.
  const std::string doc =
      "{\"result\": {\"language\": \"de\"}, \"transcription\": [\n"
      "{\"text\": \"   \", \"timestamps\": {\"from\": \"00:00:00,000\", \"to\": \"00:00:01,000\"}, \"tokens\": [" +
      token(" skipped", "00:00:00,000", "00:00:01,000") +
      "]},\n"
      "{\"text\": \" Hallo, \xe4\xb8\xad\xe6\x96\x87\x01!\", \"timestamps\": {\"from\": \"00:00:01,000\", \"to\": "
      "\"00:00:05,000\"}, \"tokens\": [" +
      token("[_BEG_]", "00:00:01,000", "00:00:01,000") + "," + token(" Hallo", "00:00:01,000", "00:00:02,000") + "," +
      token(",", "00:00:02,000", "00:00:02,500") + "," + token(" \xe4\xb8\xad\xe6", "00:00:03,000", "00:00:02,000") +
      "," + token("\x96\x87\x01", "00:00:03,000", "00:00:09,000") + "," + token("<|endoftext|>", "00:00:05,000", "00:00:05,000") +
      "," + token(" bad", "xx", "00:00:05,000") + "," + token(" \\\"q\\\\", "00:00:00,000", "00:00:00,500") +
      "]},\n"
      "{\"text\": \"no times\"},\n"
      "{\"text\": \"no tokens\", \"timestamps\": {\"from\": \"00:00:06,000\", \"to\": \"00:00:07,000\"}}\n"
      "]}";
  auto cues = transcribe::shellout::parse_whisper_json(doc);
  // Four segments go in and two cues come out. The blank first one is dropped together with its
  // token, and the one without timestamps is skipped without an error.
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_EQ(cues[0].text, "Hallo, \xe4\xb8\xad\xe6\x96\x87\x01!");
  EXPECT_EQ(cues[0].start, 1.0);
  EXPECT_EQ(cues[0].end, 5.0);
  // An ASSERT, since the optional is dereferenced on the next line.
  ASSERT_TRUE(cues[0].words);
  const auto& w = *cues[0].words;
  // A leading space opens a new word and a token without one extends the word before it, so ","
  // joins "Hallo" and carries its end on to 2.5. The two marker tokens leave no word, and the
  // token timed "xx" is dropped alone without failing the document.
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0], (Word{1.0, 2.5, "Hallo,"}));
  EXPECT_EQ(w[1].text, "\xe4\xb8\xad\xe6\x96\x87\x01") << "the split character reads whole";
  // The word starts with its first token at 3.0. That token ends at 2.0, before its start, and the
  // next one ends at 9.0, past the segment's 5.0.
  EXPECT_EQ(w[1].start, 3.0);
  EXPECT_EQ(w[1].end, 5.0) << "clamped to the segment";
  // The token runs from 0.0 to 0.5, wholly before the segment's start at 1.0, so both ends move up
  // to 1.0 and the word is kept with no length.
  EXPECT_EQ(w[2], (Word{1.0, 1.0, "\"q\\"})) << "start and end clamped into the segment";
  EXPECT_EQ(cues[1].text, "no tokens");
  // A segment without tokens has no word list at all, which is different from an empty one.
  EXPECT_FALSE(cues[1].words);
  EXPECT_EQ(transcribe::shellout::parse_whisper_language(doc), "de");

  // What stays ill-formed once joined becomes U+FFFD.
  auto broken = transcribe::shellout::parse_whisper_json(
      "{\"transcription\": [{\"text\": \" a\xe4\", \"timestamps\": {\"from\": \"00:00:00,000\", \"to\": "
      "\"00:00:01,000\"}, \"tokens\": [" +
      token(" a\xe4", "00:00:00,000", "00:00:01,000") + "]}]}");
  // The byte e4 opens a three-byte character whose other two bytes are missing. Both the cue's
  // text and its word get the replacement. In the document above the same byte survived, because
  // its other bytes came in the next token; replacing token by token would have destroyed it.
  EXPECT_EQ(broken.at(0).text, "a\xef\xbf\xbd");
  EXPECT_EQ(broken.at(0).words->at(0).text, "a\xef\xbf\xbd");
}

TEST(WhisperJson, BadDocuments) {
  struct Case {
    // Positions in the syntax errors count from 1 and name the offending character, or one past
    // the end when the text breaks off: "{" is one character long and fails at column 2. In the
    // row with the stray x, that x is the 23rd character.
    std::string doc;
    std::string error;
  } cases[] = {
      {"{", "whisper JSON: EOF while parsing an object at line 1 column 2"},
      {"{\"x\":1}", "no `transcription` array in whisper output"},
      {"{\"transcription\": {}}", "no `transcription` array in whisper output"},
      {"{\"transcription\": [{\"text\": \"a\", \"timestamps\": {\"from\": \"00:00:01.000\", \"to\": \"00:00:02,000\"}}]}",
       "timestamp \"00:00:01.000\" has no milliseconds"},
      // A fault of the text comes before a segment's own, wherever it lies.
      {"{\"transcription\": [{\"text\": \"a\", \"timestamps\": {\"from\": \"00:00:01.000\", \"to\": \"00:00:02,000\"}}],",
       "whisper JSON: EOF while parsing an object at line 1 column 97"},
      {"{\"transcription\": [{\"text\": \"a\"} {}]}", "whisper JSON: expected `,` or `]` at line 1 column 34"},
      {"{\"transcription\": []} x", "whisper JSON: trailing characters at line 1 column 23"},
      {"[{\"transcription\": []}]", "no `transcription` array in whisper output"},
      // A repeated key: the last one stands, as in any reading of the object.
      {"{\"transcription\": [], \"transcription\": 3}", "no `transcription` array in whisper output"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text([&] { transcribe::shellout::parse_whisper_json(c.doc); }), c.error) << c.doc;
  }
  // An empty array is a valid result with no cues, unlike a missing one.
  EXPECT_TRUE(transcribe::shellout::parse_whisper_json("{\"transcription\": []}").empty());
  // Its first timestamp has a point instead of a comma, so reading this segment as part of the
  // result would throw. It is placed in an earlier array that gets replaced and under an unrelated
  // key, and must do no harm in either.
  const std::string a = "{\"text\": \"a\", \"timestamps\": {\"from\": \"00:00:01.000\", \"to\": \"00:00:02,000\"}}";
  const std::string b = "{\"text\": \"b\", \"timestamps\": {\"from\": \"00:00:03,000\", \"to\": \"00:00:04,000\"}}";
  const auto last = transcribe::shellout::parse_whisper_json("{\"transcription\": [" + a + "], \"x\": [" + a +
                                                             "], \"transcription\": [" + b + "]}");
  ASSERT_EQ(last.size(), 1u) << "the earlier array and its bad timestamp are let go";
  EXPECT_EQ(last[0].text, "b");
  // The second "result" has no language, and that of the first isn't used to fill the gap.
  EXPECT_EQ(transcribe::shellout::parse_whisper_language("{\"result\": {\"language\": \"de\"}, \"result\": {}}"),
            std::nullopt)
      << "the last one stands";
  EXPECT_EQ(transcribe::shellout::parse_whisper_language("{\"result\": {\"language\": \"de\"}, \"transcription\": [1 2]}"),
            std::nullopt)
      << "a fault anywhere in the text";
  // The language is found even when "result" comes after the transcription, and elements there
  // that are no proper segments don't disturb this reader.
  EXPECT_EQ(transcribe::shellout::parse_whisper_language("{\"transcription\": [[1], {}], \"result\": {\"language\": \"fr\"}}"), "fr");
  EXPECT_EQ(transcribe::shellout::parse_whisper_language("{"), std::nullopt);
  // "auto" is a request for detection and not a language, so it counts as no answer.
  EXPECT_EQ(transcribe::shellout::parse_whisper_language("{\"result\": {\"language\": \"auto\"}}"), std::nullopt);
}

TEST(WhisperProgress, LinesAndTheirShareOfTheRun) {
  struct Case {
    std::string line;
    // No value means that the line isn't a progress line. A match needs "progress =", optional
    // padding, digits without a gap and a percent sign; a carriage return after the sign is
    // accepted. The text before "progress =" may differ.
    std::optional<int> percent;
  } cases[] = {
      // The program prints "%3d%%", so short figures are padded.
      {"whisper_print_progress_callback: progress =   5%", 5},
      {"whisper_print_progress_callback: progress =  45%", 45},
      {"whisper_print_progress_callback: progress = 100%", 100},
      {"whisper_print_progress_callback: progress = 150%\r", 150},
      {"whisper_full_with_state: progress =  20%", 20},
      {"output_json: saving output to 'out.json'", std::nullopt},
      {"whisper_print_progress_callback: progress = 45", std::nullopt},
      {"whisper_print_progress_callback: progress = %", std::nullopt},
      {"whisper_print_progress_callback: progress = 4 5%", std::nullopt},
      {"whisper_print_progress_callback: progress = x%", std::nullopt},
      {"", std::nullopt},
  };
  // A figure of 150 comes back unchanged here: limiting it is left to run_progress.
  for (const auto& c : cases) EXPECT_EQ(transcribe::shellout::parse_progress_line(c.line), c.percent) << c.line;

  struct Share {
    int percent;
    double progress;
  } shares[] = {{0, 0.05}, {50, 0.5}, {100, 0.95}, {150, 0.95}, {-3, 0.05}};
  // The program's 0 to 100 % fills the part from 0.05 to 0.95 of the whole run, so 50 gives 0.05 +
  // 0.9 * 0.5 = 0.5. Figures outside that range are limited to its ends: 150 gives 0.95 and -3
  // gives 0.05.
  for (const auto& c : shares) EXPECT_DOUBLE_EQ(transcribe::shellout::run_progress(c.percent), c.progress) << c.percent;
}

TEST(WhisperLanguage, ChoiceRules) {
  using transcribe::shellout::choose_language;
  using transcribe::shellout::language_for_model;
  // The first argument that holds a language wins, and its region is kept.
  EXPECT_EQ(choose_language("pt-BR", "de", "en"), "pt-BR");
  EXPECT_EQ(choose_language("auto", "de", "en"), "de") << "a fixed value that is no language";
  EXPECT_EQ(choose_language(std::nullopt, std::nullopt, "en"), "en");
  EXPECT_EQ(choose_language(std::nullopt, std::nullopt, std::nullopt), std::nullopt);
  // ".en" before the extension marks a model that knows English alone, which settles the language
  // when none was given. Other names leave it open.
  EXPECT_EQ(language_for_model(std::nullopt, "/m/ggml-base.en.bin"), "en");
  EXPECT_EQ(language_for_model(std::nullopt, "/m/ggml-base.bin"), std::nullopt);
  EXPECT_TRUE(transcribe::shellout::is_english_only_model("ggml-small.en.bin"));
  // A path that ends in a slash has no file name to look at, and that counts as not English-only.
  EXPECT_FALSE(transcribe::shellout::is_english_only_model("/m/"));
}

TEST(WhisperCliSettings, ThreadsAndNames) {
  test::TempDir dir;
  // The model variable is unset so that a value in the developer's own environment can't decide
  // what "default" means below.
  test::ScopedEnv env({{"ZADODIZEV_MODELS_DIR", dir.path().string()},
                       {"ZADODIZEV_WHISPER_MODEL", std::nullopt},
                       {"ZADODIZEV_WHISPER_CLI", "/nowhere/whisper-cli"}});
  struct Case {
    // A leading plus sign is accepted and 0 is passed on as given. Trailing characters, an empty
    // value and a number too large for a 32-bit unsigned fall back to the processor count without
    // an error.
    std::optional<std::string> value;
    std::optional<unsigned> want;  // none: the processor count
  } cases[] = {{"+6", 6}, {"0", 0}, {"12", 12}, {"6x", std::nullopt}, {"", std::nullopt}, {std::nullopt, std::nullopt},
               {"99999999999", std::nullopt}};
  // The standard allows hardware_concurrency to return 0 when the count is unknown; 4 is expected
  // then.
  const unsigned cpus = std::thread::hardware_concurrency() ? std::thread::hardware_concurrency() : 4;
  for (const auto& c : cases) {
    // The variable changes between calls in one process, so thread_count has to read it anew and
    // must not keep an earlier answer.
    env.set("ZADODIZEV_THREADS", c.value);
    EXPECT_EQ(transcribe::shellout::thread_count(), c.want.value_or(cpus)) << c.value.value_or("(unset)");
  }
  auto rec = transcribe::shellout::whisper_cli_settings("default");
  EXPECT_EQ(rec.program, "/nowhere/whisper-cli");
  // With the model variable unset, "default" means ggml-base.bin in the models folder.
  EXPECT_EQ(rec.model, dir / "ggml-base.bin");
  EXPECT_EQ(transcribe::shellout::whisper_cli_name(rec), "whisper-cli/ggml-base");
  // The name shown is the model's file name without its extension. std::filesystem takes a leading
  // dot as part of the stem, so ".hidden" stays whole, while a path without a file name gives
  // "unknown".
  rec.model = "/m/.hidden";
  EXPECT_EQ(transcribe::shellout::whisper_cli_name(rec), "whisper-cli/.hidden");
  rec.model = "/m/";
  EXPECT_EQ(transcribe::shellout::whisper_cli_name(rec), "whisper-cli/unknown");
}

// ---------------------------------------------------------------------------
// Runs of the real program

struct Fixture {
  // Member order matters here: models and log are built from dir and so must follow it. Members
  // are destroyed in reverse order, which ends env before the folders its values point to.
  test::TempDir dir;
  test::TempDir tmp;  // the scratch folders' parent, checked for leftovers
  fs::path models = dir / "models";
  fs::path log = dir / "argv.log";
  test::ScopedEnv env;
  Fixture() {
    fs::create_directories(models);
    // A wrapper that logs its argv, then runs the real program (quietly,
    // except for the detection runs, whose standard error is read).
    const std::string real = "'" + test::whisper_cli().string() + "'";
    // Writes one line of arguments per run, so counting lines counts runs. exec replaces the shell
    // with the program, so its exit status and any signal sent to it aren't filtered by a shell in
    // between. Since the ordinary runs lose their standard error here, tests about progress or
    // captured output set a program of their own.
    auto wrapper = test::write_script(dir / "whisper-cli", "echo \"$@\" >> '" + log.string() + "'\n" +
                                                               "case \"$*\" in *-dl*) exec " + real + " \"$@\";; esac\n" +
                                                               "exec " + real + " \"$@\" 2>/dev/null >/dev/null");
    env.set("ZADODIZEV_WHISPER_CLI", wrapper.string());
    env.set("ZADODIZEV_MODELS_DIR", models.string());
    env.set("ZADODIZEV_WHISPER_MODEL", std::nullopt);
    // A fixed thread count keeps the runs from depending on the machine's processors.
    env.set("ZADODIZEV_THREADS", "2");
    env.set("TMPDIR", tmp.path().string());
  }
  // Splits the log into one entry per run, with the arguments joined by spaces as echo printed
  // them. A last line without a line end would be left out.
  std::vector<std::string> argv_lines() const {
    std::vector<std::string> out;
    // Without a run there is no log file, and that reads as zero runs.
    if (!fs::exists(log)) return out;
    std::string all = test::read_file(log), line;
    for (char c : all) {
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return out;
  }
  // True when nothing remains in the TMPDIR folder. Tests ask this after successes, failures and
  // cancelled runs alike.
  bool no_scratch_left() const { return fs::is_empty(tmp.path()); }
};

// Returns what follows the 8 characters of " -np -pp": a line ending in " -np -pp -l auto" gives "
// -l auto", and one that ends right there gives an empty string. The "?" for a missing marker
// equals none of the expected values, so the comparison fails visibly.
std::string language_args(const std::string& line) {
  auto at = line.find(" -np -pp");
  return at == std::string::npos ? "?" : line.substr(at + 8);
}

TEST(WhisperCliRuns, LanguageTable) {
  Fixture f;
  test::make_ggml_model(f.models / "ggml-base.bin", "de", 0.97);
  test::make_ggml_model(f.models / "ggml-small.en.bin", "en", 0.97);
  const DecodedAudio audio = test::tone(5);

  struct Case {
    std::string engine_model;
    std::optional<std::string> language;
    std::string args;  // after -np
    std::optional<std::string> result;
    std::optional<std::string> detected;
  } cases[] = {
      {"ggml-base.bin", std::nullopt, " -l auto", "de", "de"},
      {"ggml-base.bin", "pt-BR", " -l pt", "pt-BR", std::nullopt},
      {"ggml-small.en.bin", std::nullopt, "", "en", "en"},
  };
  for (const auto& c : cases) {
    // Clearing the log makes the count below cover this case alone.
    fs::remove(f.log);
    auto engine = transcribe::make_transcriber("whisper-cli", c.engine_model, c.language);
    engine->check();
    auto t = engine->transcribe(AudioInput::decoded(audio), {});
    auto lines = f.argv_lines();
    ASSERT_EQ(lines.size(), 1u) << c.engine_model << ": no vote without ggml-tiny.bin";
    // The program is given "pt" for "pt-BR", while the transcript keeps the full tag. An
    // English-only model gets no language argument at all.
    EXPECT_EQ(language_args(lines[0]), c.args) << lines[0];
    EXPECT_EQ(t.language, c.result) << c.engine_model;
    EXPECT_EQ(t.detected_language, c.detected) << c.engine_model;
    // A confidence comes from the vote, and these runs hold none.
    EXPECT_EQ(t.language_confidence, std::nullopt);
    EXPECT_EQ(t.audio_duration, 5.0);
    ASSERT_FALSE(t.cues.empty());
  }

  // An English-only model never votes, even with the detection model there.
  test::make_ggml_model(f.models / "ggml-tiny.bin", "fr", 0.97);
  fs::remove(f.log);
  // The new detection model would answer "fr", so a vote held by mistake would show up both as
  // extra logged runs and as a wrong language.
  auto t = transcribe::make_transcriber("whisper-cli", "ggml-small.en.bin", std::nullopt)
               ->transcribe(AudioInput::decoded(audio), {});
  EXPECT_EQ(f.argv_lines().size(), 1u);
  EXPECT_EQ(t.language, "en");
  EXPECT_EQ(t.language_confidence, std::nullopt);
  EXPECT_TRUE(f.no_scratch_left());
}

TEST(WhisperCliRuns, TheVoteOverridesTheProgramsReport) {
  Fixture f;
  test::make_ggml_model(f.models / "ggml-base.bin", "de", 0.97);
  const DecodedAudio audio = test::tone(5);
  struct Case {
    // How sure the small detection model is of "fr" while the main model reports "de". At 0.97 the
    // vote replaces the report and gives the confidence; at 0.55 it yields no result, so the
    // report stands without a confidence or a warning.
    double tiny_p;
    std::optional<std::string> language;
    std::optional<double> confidence;
    bool warned;
  } cases[] = {{0.97, "fr", 0.97, true}, {0.55, "de", std::nullopt, false}};
  for (const auto& c : cases) {
    // Overwrites the detection model of the case before.
    test::make_ggml_model(f.models / "ggml-tiny.bin", "fr", c.tiny_p);
    std::string logged;
    transcribe::Transcript t;
    {
      // Plain lines at the default level, whatever an earlier test set.
      test::LogCapture log("quillfen=info");
      t = transcribe::make_transcriber("whisper-cli", "base", std::nullopt)->transcribe(AudioInput::decoded(audio), {});
      // The text is taken out before the capture ends with this block.
      logged = log.text();
    }
    EXPECT_EQ(t.language, c.language);
    EXPECT_EQ(t.detected_language, c.language);
    // An ASSERT, because the transcript's value is dereferenced next.
    ASSERT_EQ(t.language_confidence.has_value(), c.confidence.has_value());
    if (c.confidence) {
      EXPECT_NEAR(*t.language_confidence, *c.confidence, 0.005);
    }
    // Compares presence with the expected flag, so a warning that shouldn't be there fails the
    // test just like a missing one.
    EXPECT_EQ(logged.find("whisper's language report disagrees with the episode vote; using the vote") !=
                  std::string::npos,
              c.warned)
        << logged;
    if (c.warned) {
      EXPECT_NE(logged.find("reported=de"), std::string::npos) << logged;
    }
  }
  EXPECT_TRUE(f.no_scratch_left());
}

TEST(WhisperCliRuns, FailuresTable) {
  Fixture f;
  test::make_ggml_model(f.models / "full.bin");
  {
    std::string bytes = test::read_file(f.models / "full.bin");
    // The same model cut at two lengths, which ends the real program in two ways: status 3 for the
    // longer piece and 134 for the 1024 bytes.
    test::write_file(f.models / "cut4.bin", bytes.substr(0, 4000000));
    test::write_file(f.models / "cut1.bin", bytes.substr(0, 1024));
  }
  auto scripted = [&](const std::string& name, const std::string& body) {
    return test::write_script(f.dir / name, body).string();
  };
  // Exits with success but writes nothing, so the status alone must not be taken as proof of a
  // result. The three scripts after it write "$7.json": the seventh argument is the output path
  // without its extension, and they break if arguments are added or moved ahead of it.
  const std::string no_json = scripted("no-json", "exit 0");
  const std::string brace = scripted("brace", "printf '{' > \"$7.json\"");
  const std::string other = scripted("other", "printf '{\"x\":1}' > \"$7.json\"");
  const std::string dotted = scripted(
      "dotted",
      "printf '{\"transcription\":[{\"text\":\"a\",\"timestamps\":{\"from\":\"00:00:01.000\",\"to\":\"00:00:02,000\"}}]}' "
      "> \"$7.json\"");
  struct Case {
    std::optional<std::string> program;  // none: the real one through the wrapper
    std::string model;
    std::string error;
  } cases[] = {
      {std::nullopt, "cut4.bin", " exited with 3"},
      {std::nullopt, "cut1.bin", " exited with 134"},
      {no_json, "full.bin", "whisper-cli produced no JSON: "},
      {brace, "full.bin", "whisper JSON: EOF while parsing an object"},
      {other, "full.bin", "no `transcription` array in whisper output"},
      {dotted, "full.bin", "timestamp \"00:00:01.000\" has no milliseconds"},
  };
  const DecodedAudio audio = test::tone(2);
  for (const auto& c : cases) {
    // Built in the cases that bring their own program; the others keep the fixture's wrapper. It
    // lasts for one round of the loop.
    std::optional<test::ScopedEnv> program;
    if (c.program) program.emplace(std::map<std::string, std::optional<std::string>>{{"ZADODIZEV_WHISPER_CLI", *c.program}});
    std::string err = error_text([&] {
      transcribe::make_transcriber("whisper-cli", c.model, "en")->transcribe(AudioInput::decoded(audio), {});
    });
    // Looks for a part of the message, since the full text also holds paths that change from run
    // to run.
    EXPECT_NE(err.find(c.error), std::string::npos) << c.model << ": " << err;
    EXPECT_TRUE(f.no_scratch_left()) << c.model;
  }

  // This backend takes decoded samples, so an input given as a file path is refused with a message
  // that names the path.
  auto engine = transcribe::make_transcriber("whisper-cli", "full.bin", std::nullopt);
  EXPECT_EQ(error_text([&] { engine->transcribe(AudioInput::file("/x/episode.mp3"), {}); }),
            "this backend wants decoded audio, got the file /x/episode.mp3");
}

// The progress a run publishes, in order.
struct SeenProgress {
  std::mutex mutex;
  std::vector<double> values;  // guarded by mutex
  // The returned function keeps a pointer to this object, which therefore has to outlive the run
  // that reports to it. The lock allows the calls to come from a thread other than the test's.
  transcribe::RunProgress callback() {
    return [this](double x) {
      std::lock_guard lock(mutex);
      values.push_back(x);
    };
  }
};

TEST(WhisperCliRuns, TheProgramsProgressLinesMoveTheRun) {
  Fixture f;
  test::make_ggml_model(f.models / "ggml-base.bin");
  // Progress as the program prints it, among its other notes: padded,
  // repeated, past 100 % and broken lines included.
  const fs::path program = test::write_script(
      f.dir / "paced",
      "echo \"$@\" > '" + f.log.string() + "'\n"
      "echo 'whisper_init_from_file: loading model' >&2\n"
      "for p in '  0' ' 10' ' 10' ' 35' 'x' ' 30' ' 80' '150'; do\n"
      "  echo \"whisper_print_progress_callback: progress = $p%\" >&2\n"
      "done\n"
      "echo 'output_json: saving output' >&2\n"
      "printf '{\"transcription\":[{\"text\":\" hi\",\"timestamps\":{\"from\":\"00:00:00,000\",\"to\":\"00:00:01,000\"}}]}' "
      "> \"$7.json\"");
  // Replaces the fixture's wrapper, which throws the standard error of ordinary runs away and
  // would hide the progress lines.
  test::ScopedEnv env({{"ZADODIZEV_WHISPER_CLI", program.string()}});
  SeenProgress seen;
  const auto t = transcribe::make_transcriber("whisper-cli", "default", "en")
                     ->transcribe(AudioInput::decoded(test::tone(2)), seen.callback());
  ASSERT_EQ(t.cues.size(), 1u);
  ASSERT_EQ(f.argv_lines().size(), 1u);
  EXPECT_NE(f.argv_lines()[0].find(" -np -pp "), std::string::npos) << f.argv_lines()[0];
  // The marks around the run, and between them each figure that grew (the
  // program's last one, past 100 %, at the end mark).
  const std::vector<double> want = {0.05, 0.05 + 0.9 * 0.10, 0.05 + 0.9 * 0.35, 0.05 + 0.9 * 0.80, 0.95, 0.95, 1.0};
  // The script prints 0, 10, 10, 35, x, 30, 80 and 150. 0 equals the opening mark of 0.05 and adds
  // nothing, the second 10 and the lower 30 are dropped, and x doesn't parse. What remains is
  // 0.14, 0.365 and 0.77, then 0.95 for 150, then the end mark of 0.95 again and 1.0. The size is
  // asserted first because the loop indexes both lists.
  ASSERT_EQ(seen.values.size(), want.size()) << ::testing::PrintToString(seen.values);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(seen.values[i], want[i], 1e-9) << i;
  EXPECT_TRUE(f.no_scratch_left());

  // The program built here prints its lines beside "-np" in the same form:
  // a minute of audio is two 30-second windows, at 50 % and 100 %.
  test::ScopedEnv real({{"ZADODIZEV_WHISPER_CLI", test::whisper_cli().string()}});
  // A second collector, so the figures of the scripted run don't mix with these.
  SeenProgress real_seen;
  transcribe::make_transcriber("whisper-cli", "default", "en")
      ->transcribe(AudioInput::decoded(test::tone(60)), real_seen.callback());
  // The opening mark, 50 % as 0.5, 100 % as 0.95, then the closing marks 0.95 and 1.0.
  const std::vector<double> real_want = {0.05, 0.5, 0.95, 0.95, 1.0};
  ASSERT_EQ(real_seen.values.size(), real_want.size()) << ::testing::PrintToString(real_seen.values);
  for (std::size_t i = 0; i < real_want.size(); ++i) EXPECT_NEAR(real_seen.values[i], real_want[i], 1e-9) << i;
  EXPECT_TRUE(f.no_scratch_left());
}

// Sends this process's standard output and error into files while it
// lives, so a test sees what a child would have written into the log.
class OwnStreamsInFiles {
 public:
  // Flushes first, so text already buffered goes to the old streams and not into the files. The
  // old descriptors are kept as duplicates for restore.
  explicit OwnStreamsInFiles(const fs::path& dir) : out_(dir / "stdout"), err_(dir / "stderr") {
    std::fflush(nullptr);
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    // Close-on-exec covers these descriptors alone. The copies that dup2 makes at 1 and 2 don't
    // inherit the flag, so a child process started meanwhile would write into the files, and that
    // is what the test has to see.
    const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::close(o);
    ::close(e);
  }
  // Puts the streams back even when a test leaves early through an exception.
  ~OwnStreamsInFiles() { restore(); }
  // Can be called more than once: the saved descriptors become -1 after the first time, and later
  // calls, including the destructor's, return at once.
  void restore() {
    if (saved_out_ < 0) return;
    // Text still buffered belongs to the redirected period, so it must reach the files before the
    // descriptors change back.
    std::fflush(nullptr);
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
    saved_out_ = saved_err_ = -1;
  }
  // Complete only after restore, which flushes what stdio still holds.
  std::string out() const { return test::read_file(out_); }
  std::string err() const { return test::read_file(err_); }

 private:
  fs::path out_, err_;
  int saved_out_ = -1, saved_err_ = -1;
};

TEST(WhisperCliRuns, TheProgramsOutputStaysOutOfTheDaemonsStreams) {
  Fixture f;
  test::make_ggml_model(f.models / "ggml-base.bin");
  // The real program, not the fixture's quiet wrapper: it prints the
  // transcript on standard output and its notes on standard error.
  test::ScopedEnv real({{"ZADODIZEV_WHISPER_CLI", test::whisper_cli().string()}});
  const DecodedAudio audio = test::tone(5);
  const fs::path streams = f.dir / "streams";  // not in TMPDIR, which must end empty
  fs::create_directories(streams);
  std::string logged;
  transcribe::Transcript t;
  {
    test::LogCapture log("quillfen=debug");
    OwnStreamsInFiles own(streams);
    t = transcribe::make_transcriber("whisper-cli", "default", "en")->transcribe(AudioInput::decoded(audio), {});
    // Restored before the checks, so that the files are complete and a failure message from the
    // test itself reaches the real output.
    own.restore();
    EXPECT_EQ(own.out(), "");
    EXPECT_EQ(own.err(), "");
    logged = log.text();
  }
  ASSERT_FALSE(t.cues.empty());
  // What it wrote is kept for the log: one debug line naming it.
  const auto line_at = logged.find("DEBUG quillfen::transcribe::shellout: child output program=" +
                                   test::whisper_cli().string());
  ASSERT_NE(line_at, std::string::npos) << logged;
  // Narrows the search to this one entry, so the checks below can't be met by text in some other
  // log line.
  const std::string line = logged.substr(line_at, logged.find('\n', line_at) - line_at);
  EXPECT_NE(line.find(" stdout=["), std::string::npos) << line;
  // The transcript's words come from the program's standard output and the "output_json" note from
  // its standard error, so together these checks show that both streams were captured.
  EXPECT_NE(line.find(std::string(text::trim_unicode(t.cues.front().text))), std::string::npos) << line;
  EXPECT_NE(line.find("output_json: saving output to"), std::string::npos) << line;

  // At the default level none of it is logged.
  test::LogCapture info("quillfen=info");
  transcribe::make_transcriber("whisper-cli", "default", "en")->transcribe(AudioInput::decoded(audio), {});
  EXPECT_EQ(info.text().find("child output"), std::string::npos) << info.text();
  EXPECT_TRUE(f.no_scratch_left());
}

TEST(WhisperCliRuns, AFailureAfterAFloodOfOutputEndsWithItsLastWords) {
  Fixture f;
  test::make_ggml_model(f.models / "ggml-base.bin");
  // A megabyte of transcript on standard output (far past a pipe's
  // buffer), then notes and an error on standard error, then a failure.
  const fs::path program = test::write_script(f.dir / "flood",
                                              "head -c 1048576 /dev/zero | tr '\\0' 'w'\n"
                                              "i=0; while [ $i -lt 200 ]; do echo \"note $i\" >&2; i=$((i+1)); done\n"
                                              "echo 'error: failed to process the audio' >&2\n"
                                              "exit 2");
  test::ScopedEnv env({{"ZADODIZEV_WHISPER_CLI", program.string()}});
  const DecodedAudio audio = test::tone(2);
  try {
    // If nobody read the child's output while it ran, the child would block on a full pipe and not
    // get as far as its exit.
    transcribe::make_transcriber("whisper-cli", "default", "en")->transcribe(AudioInput::decoded(audio), {});
    FAIL() << "the run should fail";
  } catch (const Error& e) {
    // The exit is the top message and the program's last words are its one cause.
    ASSERT_EQ(e.chain().size(), 2u) << e.what();
    EXPECT_EQ(e.top(), program.string() + " exited with 2");
    // The last five lines of standard error, joined with " | ": notes 0 to 199 and the error make
    // 201 lines, of which 196 to 199 and the error remain. The megabyte from standard output has
    // no place in it.
    EXPECT_EQ(e.chain()[1], "note 196 | note 197 | note 198 | note 199 | error: failed to process the audio");
  }
  EXPECT_TRUE(f.no_scratch_left());
}

// The progress lines a run printed are read as progress, not kept as its
// last words: a failed run names what else it said, or only its exit.
TEST(WhisperCliRuns, AFailedRunsCauseLeavesOutItsProgressLines) {
  Fixture f;
  test::make_ggml_model(f.models / "ggml-base.bin");
  const std::string progress =
      "for p in ' 25' ' 50' ' 75'; do echo \"whisper_print_progress_callback: progress = $p%\" >&2; done\n";
  struct Case {
    std::string name;
    std::string body;  // the program, which then exits with 3
    // The causes expected below the exit message; an empty list means that the exit stands alone.
    // In the last case the final "progress = 90%" has no line end, yet it still has to be taken as
    // progress and kept out of the causes.
    std::vector<std::string> chain_after_top;
  } cases[] = {
      {"progress only", progress, {}},
      {"progress, then a message", progress + "echo 'whisper_full: failed to encode' >&2\n",
       {"whisper_full: failed to encode"}},
      {"a message only", "echo 'error: failed to read the audio' >&2\n", {"error: failed to read the audio"}},
      {"a message between progress lines, one without its line end",
       progress + "echo 'whisper_full: failed to encode' >&2\nprintf 'x: progress = 90%%' >&2\n",
       {"whisper_full: failed to encode"}},
  };
  const DecodedAudio audio = test::tone(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same path is written again for each case.
    const fs::path program = test::write_script(f.dir / "failing", c.body + "exit 3");
    test::ScopedEnv env({{"ZADODIZEV_WHISPER_CLI", program.string()}});
    SeenProgress seen;
    try {
      transcribe::make_transcriber("whisper-cli", "default", "en")->transcribe(AudioInput::decoded(audio), seen.callback());
      FAIL() << "the run should fail";
    } catch (const Error& e) {
      std::vector<std::string> want = {program.string() + " exited with 3"};
      want.insert(want.end(), c.chain_after_top.begin(), c.chain_after_top.end());
      // Compares the whole chain, so a progress line that slipped in as an additional cause would
      // fail the test.
      EXPECT_EQ(e.chain(), want) << e.what();
    }
    // The lines still moved the run.
    if (c.body.starts_with(progress)) {
      std::lock_guard lock(seen.mutex);
      // At least the opening mark and one value each for 25, 50 and 75 %. The last case reports 90
      // % as well, hence a lower bound and not an exact count.
      EXPECT_GE(seen.values.size(), 4u) << ::testing::PrintToString(seen.values);
    }
    EXPECT_TRUE(f.no_scratch_left());
  }
}

TEST(WhisperCliRuns, TheJobsStopFlagEndsALongRun) {
  Fixture f;
  test::make_ggml_model(f.models / "ggml-base.bin");
  // Ten minutes of audio, so that the run is still going when the flag is raised after 200 ms. A
  // run that finished earlier would throw nothing and fail the test.
  const DecodedAudio audio = test::tone(600);
  auto engine = transcribe::make_transcriber("whisper-cli", "default", "en");
  auto flag = process::make_stop_flag();
  // transcribe has no parameter for the flag; it is handed over through this scope, which has to
  // exist before the call.
  compute::StopScope scope(flag);
  // A thread of its own, because transcribe blocks the test's thread until the run ends.
  std::thread raiser([&] {
    std::this_thread::sleep_for(200ms);
    flag->store(true);
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(engine->transcribe(AudioInput::decoded(audio), {}), JobCancelled);
  auto took = std::chrono::steady_clock::now() - started;
  // The thread uses the local flag by reference, and destroying a std::thread that hasn't been
  // joined ends the process.
  raiser.join();
  EXPECT_LT(took, 3s) << "generous bound; the stop flag is polled every 100 ms";
  EXPECT_TRUE(f.no_scratch_left());
}

// ---------------------------------------------------------------------------
// The language vote

TEST(LanguageVote, ClipPlacement) {
  using transcribe::langvote::clip_starts;
  // Clips are 30 seconds long and centred on the given fractions: 100 s at 0.25 gives 25 - 15 =
  // 10, and 3600 s at 0.8 gives 2880 - 15 = 2865.
  EXPECT_EQ(clip_starts(100, {0.25, 0.5, 0.8}), (std::vector<double>{10, 35, 65}));
  EXPECT_EQ(clip_starts(3600, {0.25, 0.5, 0.8}), (std::vector<double>{885, 1785, 2865}));

  // The clips the program receives, copied aside by a scripted program.
  Fixture f;
  // The content is a dummy: the scripted program doesn't open the model, but the file has to exist
  // for the vote to go ahead.
  test::write_file(f.models / "ggml-tiny.bin", "tiny");
  const fs::path seen = f.dir / "seen";
  fs::create_directories(seen);
  // In a detection run the fourth argument is the clip. It has to be copied during the run, since
  // the scratch folder is gone afterwards.
  auto script = test::write_script(f.dir / "copy", "cp \"$4\" '" + seen.string() + "/'");
  f.env.set("ZADODIZEV_WHISPER_CLI", script.string());

  // Sample k holds its own second (over 1000), so a clip's first sample
  // tells where it starts.
  auto audio_of = [](double seconds) {
    DecodedAudio a;
    a.samples.resize(static_cast<size_t>(seconds * 16000));
    // The integer division gives all samples of one second the same value, so second 10 holds
    // 0.010, written as 327.
    for (size_t i = 0; i < a.samples.size(); ++i) a.samples[i] = static_cast<float>(i / 16000) / 1000.0f;
    return a;
  };
  struct Case {
    double seconds;
    std::vector<int> starts;
    // File sizes in bytes: 30 s * 16000 * 2 + 44 = 960044. Audio of 45 s gives a single clip from
    // its start, and 20 s gives one shorter clip of 640044 bytes.
    std::vector<size_t> sizes;
  } cases[] = {{100, {10, 35, 65}, {960044, 960044, 960044}}, {45, {0}, {960044}}, {20, {0}, {640044}}};
  for (const auto& c : cases) {
    // Clips left by the case before would spoil the check that no further clip exists.
    fs::remove_all(seen);
    fs::create_directories(seen);
    // The script reports no language, so the vote ends without a result although its runs succeed.
    EXPECT_EQ(transcribe::langvote::vote_language(audio_of(c.seconds), false), std::nullopt);
    for (size_t i = 0; i < c.starts.size(); ++i) {
      const fs::path clip = seen / ("w" + std::to_string(i) + ".wav");
      ASSERT_TRUE(fs::exists(clip)) << c.seconds << " s, clip " << i;
      std::string b = test::read_file(clip);
      EXPECT_EQ(b.size(), c.sizes[i]);
      auto first = static_cast<std::int16_t>(static_cast<unsigned char>(b[44]) | static_cast<unsigned char>(b[45]) << 8);
      // Repeats the writer's arithmetic, including the cut: a start of 35 s gives 0.035 * 32767 =
      // 1146.8, so 1146.
      EXPECT_EQ(first, static_cast<std::int16_t>(c.starts[i] / 1000.0f * 32767.0f)) << c.seconds << " s, clip " << i;
    }
    // The next number must be missing, which makes the count of clips exact.
    EXPECT_FALSE(fs::exists(seen / ("w" + std::to_string(c.starts.size()) + ".wav")));
  }
  EXPECT_TRUE(f.no_scratch_left());
}

TEST(LanguageVote, TallyOnAScriptedProgram) {
  Fixture f;
  test::write_file(f.models / "ggml-tiny.bin", "tiny");
  // Prints the report line held in VOTE_W0, VOTE_W1, VOTE_W2 for that clip.
  auto script = test::write_script(f.dir / "vote",
                                   "n=$(basename \"$4\" .wav)\n"
                                   "case $n in w0) line=$VOTE_W0;; w1) line=$VOTE_W1;; w2) line=$VOTE_W2;; esac\n"
                                   "[ \"$line\" = fail ] && exit 1\n"
                                   "echo 'whisper_init: loading' >&2\n"
                                   "[ -n \"$line\" ] && printf 'whisper_full: auto-detected language: %s\\r\\n' \"$line\" >&2\n"
                                   "exit 0");
  // The script's answer comes after an unrelated note and ends in a carriage return and a line
  // feed, so the reader has to find the right line and cope with the extra character.
  f.env.set("ZADODIZEV_WHISPER_CLI", script.string());
  using transcribe::langvote::Vote;
  struct Case {
    double seconds;
    // One answer per clip. Two clips for "de" beat a single, surer "en", and the result carries
    // their mean, (0.9 + 0.7) / 2 = 0.8. "fr" at 0.75 is enough when it is the one clip of a short
    // recording, but not when the other two of three clips say nothing. For a single clip 0.6 is
    // accepted and 0.55 is not. Surplus closing brackets do no harm, while a line without the "(p
    // = ...)" form isn't read.
    std::vector<std::string> lines;
    std::optional<Vote> want;
  } cases[] = {
      {100, {"de (p = 0.900000)", "de (p = 0.700000)", "en (p = 0.950000)"}, Vote{"de", 0.8}},
      {100, {"", "fr (p = 0.750000)", ""}, std::nullopt},
      {45, {"fr (p = 0.750000)"}, Vote{"fr", 0.75}},
      {100, {"DE (p = 0.9)", "en (p = 0.9)", "fail"}, Vote{"en", 0.9}},
      {45, {"it (p = 0.55)"}, std::nullopt},
      {45, {"it (p = 0.6)"}, Vote{"it", 0.6}},
      {45, {"it (p = 0.93)))"}, Vote{"it", 0.93}},
      {45, {"it p 0.93"}, std::nullopt},
  };
  for (const auto& c : cases) {
    for (size_t i = 0; i < 3; ++i) {
      // Sets or clears all three variables in each round, so an answer from the case before can't
      // leak into a case with fewer lines.
      f.env.set("VOTE_W" + std::to_string(i), i < c.lines.size() ? std::optional(c.lines[i]) : std::nullopt);
    }
    // The length decides the number of clips: 100 s gives three and 45 s gives one, matching the
    // number of lines in the table.
    auto got = transcribe::langvote::vote_language(test::tone(c.seconds), false);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.lines[0];
    if (got) {
      EXPECT_EQ(got->language, c.want->language) << c.lines[0];
      EXPECT_NEAR(got->probability, c.want->probability, 1e-9) << c.lines[0];
    }
  }
  EXPECT_TRUE(f.no_scratch_left());
}

TEST(LanguageVote, NoProgramOrNoModelGivesNoResultWithoutDownloading) {
  Fixture f;
  // No ggml-tiny.bin, not downloading.
  EXPECT_EQ(transcribe::langvote::vote_language(test::tone(5), false), std::nullopt);
  // Downloading, but no program: the model is not fetched.
  f.env.set("ZADODIZEV_WHISPER_CLI", (f.dir / "missing").string());
  // A missing program is noticed before the download starts, so no model is fetched that nothing
  // could use.
  EXPECT_EQ(transcribe::langvote::vote_language(test::tone(5), true), std::nullopt);
  EXPECT_FALSE(fs::exists(f.models / "ggml-tiny.bin"));
  // The partial file is checked as well, since a download that was started and then dropped could
  // leave it behind without the finished one.
  EXPECT_FALSE(fs::exists(f.models / "ggml-tiny.bin.partial"));
}

}  // namespace
}  // namespace quillfen
