// The `diarize` command: its checks, its report builder on a fabricated
// diarization, and the command run from outside up to model preparation.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "speakers/debug.h"
#include "speakers/eval.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"
#include "support/read_error.h"

using namespace quillfen;
namespace dbg = quillfen::speakers::debug;
using Json = nlohmann::json;
using speakers::RefTurn;
using speakers::SpeakerTurn;

namespace {

// The second argument comes back when f throws nothing, so tests for accepted input compare
// against "<no error>"; change that text here and in those comparisons together.
std::string error_of(const std::function<void()>& f) { return test::error_text(f, "<no error>"); }

// Without words the optional stays unset rather than holding an empty list, so a caller may
// dereference words only on cues that were given some.
Cue make_cue(double start, double end, std::vector<Word> words = {}) {
  Cue c;
  c.start = start;
  c.end = end;
  c.text = "x";
  if (!words.empty()) c.words = std::move(words);
  return c;
}

}  // namespace

TEST(DiarizeOptions, PresetShiftAndLibraryChecks) {
  EXPECT_EQ(dbg::select_preset(" default ").id, "pyannote-titanet-small");
  EXPECT_EQ(dbg::select_preset("pyannote-campplus-en").id, "pyannote-campplus-en");
  // The name given is a prefix of a real id, which shows that the lookup compares whole names. The
  // message lists the ids in table order.
  EXPECT_EQ(error_of([] { dbg::select_preset("pyannote-titanet"); }),
            "unknown diarization model \"pyannote-titanet\"; known: [\"pyannote-titanet-small\", "
            "\"pyannote-campplus-en\"]");

  test::TempDir dir;
  const auto data = dir / "data";
  std::filesystem::create_directories(data);
  // The link points to a file that was never created, as only the data folder exists. The check
  // therefore has to see through a dangling link to recognise the daemon's library.
  std::filesystem::create_symlink(data / "speakers.sqlite3", dir / "link.sqlite3");
  struct Case {
    std::optional<float> shift;
    std::optional<std::filesystem::path> library;
    std::string error;  // "" when accepted
  };
  // The shift range is open at 0 and closed at 1: 0.0 is refused, 1.0 passes. Each row sets one
  // option, so an error can come from that option alone.
  const Case cases[] = {
      {0.0f, std::nullopt, "--shift must be above 0 and at most 1"},
      {-0.5f, std::nullopt, "--shift must be above 0 and at most 1"},
      {1.5f, std::nullopt, "--shift must be above 0 and at most 1"},
      {1.0f, std::nullopt, ""},
      {std::nullopt, data / "speakers.sqlite3", "--library must name a scratch file, not the daemon's speaker library"},
      {std::nullopt, dir / "link.sqlite3", "--library must name a scratch file, not the daemon's speaker library"},
      {std::nullopt, dir / "scratch.sqlite3", ""},
  };
  for (const auto& c : cases) {
    cli::Diarize d;
    d.shift = c.shift;
    d.library = c.library;
    const std::string got = error_of([&] { dbg::check_options(d, data); });
    EXPECT_EQ(got, c.error.empty() ? "<no error>" : c.error);
  }
}

TEST(DiarizeInputs, ReferenceAndCuesFiles) {
  // Turns may be objects or [start, end, speaker] arrays, even mixed in one list. With no offset
  // in the document, the clip offset is 0.
  const auto ref = dbg::parse_reference(R"({"turns":[{"start":1,"end":2,"speaker":"A"},[3,4,"B"]]})");
  ASSERT_EQ(ref.turns.size(), 2u);
  EXPECT_EQ(ref.turns[1], (RefTurn{3, 4, "B"}));
  EXPECT_EQ(ref.clip_offset_seconds, 0);
  EXPECT_NE(error_of([] { dbg::parse_reference(R"({"speakers":{}})"); }).find("turns"), std::string::npos);

  test::TempDir dir;
  try {
    dbg::read_reference(dir / "missing.json");
    ADD_FAILURE() << "a missing reference was read";
  } catch (const Error& e) {
    // top() gives the outermost message, which names the path being read; the cause beneath it is
    // not compared.
    EXPECT_EQ(e.top(), "reading " + (dir / "missing.json").string());
  }

  const std::string cue = R"({"start":1,"end":2,"text":"hi"})";
  // A bare array and an object with a "cues" key must parse to equal lists. An object without that
  // key is an error, not an empty list.
  EXPECT_EQ(dbg::parse_cues("[" + cue + "]"), dbg::parse_cues(R"({"cues":[)" + cue + "]}"));
  EXPECT_EQ(dbg::parse_cues("[" + cue + "]").size(), 1u);
  EXPECT_NE(error_of([] { dbg::parse_cues(R"({"segments":[]})"); }), "<no error>");
}

TEST(DiarizeInputs, CuesShiftedToTheClip) {
  std::vector<Cue> cues = {make_cue(50, 61, {Word{55, 60.5, "a"}}), make_cue(10, 60), make_cue(70, 71)};
  // With an offset of 60 the cue 50 to 61 becomes -10 to 1 and stays, because part of it lies in
  // the clip. The cue 10 to 60 would end at exactly 0 and is dropped. Negative starts are not
  // clamped, and word times move by the same offset, so 55 becomes -5.
  const auto kept = dbg::shift_cues_to_clip(cues, 60);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].start, -10);
  EXPECT_EQ(kept[0].end, 1);
  EXPECT_EQ((*kept[0].words)[0], (Word{-5, 0.5, "a"}));
  EXPECT_EQ(kept[1].start, 10);
  // The second kept cue has no words and adds no span.
  EXPECT_EQ(dbg::word_spans(kept), (std::vector<dbg::Span>{{-5, 0.5}}));
}

TEST(DiarizeReport, DescriptionsScoresAndWords) {
  dbg::BenchRun run;
  run.model = "pyannote-titanet-small";
  run.threads = 2;
  run.threshold = 0.7f;
  run.audio_seconds = 40;
  run.decode_seconds = 0.5;
  // Speaker 5 has no entry in embeddings or consistency, and the report must cope with that:
  // "speakers" is 2 although the turns name three ids. The first turn checks rounding to two
  // decimals, 12.344 to 12.34 and 15.346 to 15.35.
  run.result.turns = {{12.344, 15.346, 1}, {15, 30, 0}, {31, 32, 5}};
  run.result.embeddings = {std::vector<float>{1, 0}, std::nullopt};
  run.result.consistency = {0.9f, 0.8f};
  run.result.seconds = 2;

  auto report = build_report(run, std::nullopt, std::nullopt);
  EXPECT_EQ(report["turnSpans"][0], Json::parse("[1, 12.34, 15.35]"));
  EXPECT_EQ(report["speakers"], 2);
  // One voiceprint is missing, so there is no pair to compare.
  EXPECT_EQ(report["crossSimilarity"], Json::array());
  // The factor is 2 s of diarization over 40 s of audio, 0.05; counting the 0.5 s of decoding
  // would give 0.0625.
  EXPECT_DOUBLE_EQ(report["realtimeFactor"].get<double>(), 0.05);
  EXPECT_DOUBLE_EQ(report["speakingSeconds"][0].get<double>(), 15);
  EXPECT_FALSE(report.contains("purity"));

  // This vector has length 1, and its dot product with {1, 0} is 0.6, the similarity expected in
  // the third element of the pair's entry.
  run.result.embeddings[1] = std::vector<float>{0.6f, 0.8f};
  dbg::Reference ref;
  ref.turns = {{10, 20, "Ann"}, {20, 30, "Bo"}};
  std::vector<Cue> cues = {make_cue(15, 20, {Word{16, 17, "a"}, Word{18, 19, "b"}}),
                           make_cue(20, 30, {Word{21, 22, "c"}, Word{40, 41, "between"}})};
  report = build_report(run, ref, cues);
  // Speaker 0 talks from 15 to 30, which overlaps Ann's 10 to 20 by 5 s and Bo's 20 to 30 by 10 s.
  // Speaker 1 ends at 15.346, so Ann is its one entry.
  EXPECT_DOUBLE_EQ(report["purity"]["0"]["Ann"].get<double>(), 5.0);
  EXPECT_DOUBLE_EQ(report["purity"]["0"]["Bo"].get<double>(), 10.0);
  EXPECT_EQ(report["purity"]["1"].size(), 1u);
  EXPECT_NEAR(report["crossSimilarity"][0][2].get<double>(), 0.6, 1e-6);
  EXPECT_TRUE(report["der"].contains("mapping"));
  EXPECT_TRUE(report["derNoCollar"].is_number());
  EXPECT_EQ(report["cuesIn"], 2);
  EXPECT_EQ(report["wordsScored"], 3);  // the word at 40 s lies between reference turns
  const std::string text = report.dump(2);
  EXPECT_LT(text.find("\"audioSeconds\""), text.find("\"consistency\""));  // keys in byte order
}

TEST(DiarizeReport, WordSpeakerAccuracy) {
  const std::vector<RefTurn> ref = {{0, 10, "Ann"}, {10, 20, "Bo"}};
  const std::vector<std::pair<std::uint32_t, std::string>> mapping = {{0, "Ann"}, {1, "Bo"}};
  const std::vector<std::pair<dbg::Span, std::optional<std::uint32_t>>> cues = {
      {{0, 10}, 0}, {{10, 15}, 0}, {{15, 20}, std::nullopt}};
  // Word 1 to 2 falls in a cue of speaker 0, mapped to Ann, and is right. Word 11 to 12 is also
  // given to Ann but belongs to Bo. Word 16 to 17 lies in a cue without a speaker and still counts
  // as wrong. Word 25 to 26 is outside the reference and is not scored, which leaves 1 of 3.
  const std::vector<dbg::Span> words = {{1, 2}, {11, 12}, {16, 17}, {25, 26}};
  const auto got = speakers::eval::word_speaker_accuracy(words, cues, ref, mapping);
  EXPECT_EQ(got.scored, 3u);
  EXPECT_DOUBLE_EQ(got.accuracy, 1.0 / 3.0);
  // With no words the accuracy is 0, not the NaN of a division by zero.
  EXPECT_EQ(speakers::eval::word_speaker_accuracy({}, cues, ref, mapping).accuracy, 0);
}

TEST(DiarizeCommand, StopsAtAnUnknownModelOrAFailedPreparation) {
  test::TempDir dir;
  test::StandIn hub;
  // Any download attempt fails with a 404, and the recorded requests show whether the command got
  // as far as the hub.
  hub.get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  hub.start();
  auto run = [&](std::vector<std::string> args) {
    process::Options o;
    o.program = QUILLFEN_BINARY;
    o.args = std::move(args);
    // Data, models and hub are all redirected, so the child process works in the temporary folder
    // and with the local server.
    o.env = {{"ZADODIZEV_DATA_DIR", (dir / "data").string()},
             {"ZADODIZEV_MODELS_DIR", (dir / "models").string()},
             {"ZADODIZEV_HF_ENDPOINT", hub.url()}};
    o.timeout = std::chrono::seconds(120);
    return process::run(o);
  };
  // x.wav is never created. Getting the model error instead of a file error shows that options are
  // checked before the audio is read.
  auto r = run({"diarize", (dir / "x.wav").string(), "--model", "pyannote-titanet"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("unknown diarization model \"pyannote-titanet\"; known: [\"pyannote-titanet-small\", "
                       "\"pyannote-campplus-en\"]"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(hub.requests().empty());

  r = run({"diarize", (dir / "x.wav").string(), "--shift", "0"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("--shift must be above 0 and at most 1"), std::string::npos) << r.err;
  EXPECT_TRUE(hub.requests().empty());

  // The padded name passes the option checks, so this run reaches model preparation and fails
  // there. No report file may be left behind.
  r = run({"diarize", (dir / "x.wav").string(), "--model", " default ", "--output", (dir / "r.json").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("preparing the diarization model pyannote-titanet-small"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "r.json"));
}

namespace {

speakers::diarize::DiarizationResult two_speakers() {
  speakers::diarize::DiarizationResult r;
  r.turns = {{0, 40, 0}, {40, 70, 1}};
  // The two voiceprints are orthogonal, so their similarity is 0 and neither speaker can be taken
  // for the other.
  r.embeddings = {std::vector<float>{1, 0, 0}, std::vector<float>{0, 1, 0}};
  r.consistency = {0.9f, 0.9f};
  r.model = "pyannote-titanet-small";
  return r;
}

}  // namespace

TEST(DiarizeEndToEnd, ASecondRunRecognisesTheConfirmedSpeaker) {
  test::TempDir dir;
  const auto scratch = dir / "scratch.sqlite3";
  const auto& preset = dbg::select_preset("default");
  cli::Diarize d;
  d.confirm = {" 0 = Ann Lee "};
  // Spaces around the cluster and the name are trimmed. Matching comes before the confirmation is
  // stored: cluster 0 has no match here although the library holds Ann Lee afterwards.
  const Json first = dbg::end_to_end(d, preset, two_speakers(), scratch);
  ASSERT_EQ(first["named"].size(), 2u);
  EXPECT_EQ(first["named"][0]["seconds"], 40);
  EXPECT_EQ(first["libraryMatches"], Json::parse(R"([{"cluster":0,"match":null},{"cluster":1,"match":null}])"));
  ASSERT_EQ(first["library"].size(), 1u);
  EXPECT_EQ(first["library"][0]["name"], "Ann Lee");

  // With no confirmation this time, the name can come only from the scratch library written by the
  // first run, so both calls must use the same path.
  d.confirm.clear();
  const Json second = dbg::end_to_end(d, preset, two_speakers(), scratch);
  ASSERT_FALSE(second["libraryMatches"][0]["match"].is_null()) << second.dump();
  EXPECT_EQ(second["libraryMatches"][0]["match"]["name"], "Ann Lee");
  EXPECT_EQ(second["libraryMatches"][0]["match"]["state"], "identified");
  EXPECT_TRUE(second["libraryMatches"][1]["match"].is_null());
}

TEST(DiarizeEndToEnd, BadConfirmValues) {
  // The rows fail at successive stages: no "=" sign, then text, blank or a value beyond 64 bits as
  // the number, then a valid number that names neither speaker 0 nor 1.
  const std::pair<std::string, std::string> cases[] = {
      {"Ann", "--confirm wants <cluster>=<name>"},
      {"abc=Ann", "invalid digit found in string"},
      {" =Ann", "cannot parse integer from empty string"},
      {"99999999999999999999=Ann", "number too large to fit in target type"},
      {"7=Ann", "no speaker 7 recorded for episode debug-episode"},
  };
  for (const auto& [value, error] : cases) {
    SCOPED_TRACE(value);
    test::TempDir dir;
    cli::Diarize d;
    d.confirm = {value};
    EXPECT_EQ(error_of([&] { dbg::end_to_end(d, dbg::select_preset("default"), two_speakers(), dir / "s.sqlite3"); }),
              error);
  }
}

TEST(DiarizeEndToEnd, PersonsFile) {
  std::vector<speakers::feed::FeedPerson> persons;
  dbg::read_persons(Json::parse(R"([{"name":"Ann","role":"GUEST"},{"name":"Ann","role":"host"},{"name":"Bo",
                                    "href":"https://b.example"},{"role":"x"},3])"),
                    true, persons);
  // Persons are appended across calls and the first entry for a name wins: the second Ann and the
  // second Bo are dropped, leaving Ann, Bo and Cy. Bo has no role and gets "host"; "GUEST" is
  // lowercased. The entry without a name and the bare 3 are skipped.
  dbg::read_persons(Json::parse(R"([{"name":"Bo"},{"name":"Cy"}])"), false, persons);
  ASSERT_EQ(persons.size(), 3u);
  EXPECT_EQ(persons[0].role, "guest");
  EXPECT_EQ(persons[1].role, "host");
  EXPECT_EQ(persons[1].href, "https://b.example");
  EXPECT_TRUE(persons[1].from_item);
  EXPECT_FALSE(persons[2].from_item);
}
