// The `chapters` command run as a user would, and the embedded-chapter probe
// on a real file made with ffmpeg.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include <signal.h>

#include <thread>

#include "platform/detached.h"
#include "platform/os.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "worker.h"

using namespace quillfen;

namespace {

// A status of -1 means that the run gave no exit code, so it matches neither 0 nor 1.
struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs the built binary with `chapters` in front of the given arguments and keeps its two output
// streams apart. The data directory is set after the caller's variables, so env cannot lead the
// run out of the temporary directory.
Ran run_chapters(const std::vector<std::string>& args, const test::TempDir& dir,
                 const std::map<std::string, std::string>& env = {}) {
  process::Options o;
  o.program = QUILLFEN_BINARY;
  o.args = {"chapters"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = env;
  o.env["ZADODIZEV_DATA_DIR"] = (dir.path() / "data").string();
  o.timeout = std::chrono::seconds(60);
  auto r = process::run(o);
  return {r.exit_code.value_or(-1), r.out, r.err};
}

// Cue k of block j starts at 500j + 5k and lasts 4 s. Block 0 ends at 494 and block 1 starts at
// 500, so 6 s of silence stand before 500 and 1000, and 1 s between other neighbours. The text is
// the same throughout, so wording gives no reason for a boundary. A positive last_end replaces the
// end of the final cue, which is 1494 otherwise.
nlohmann::json quiet_cues(double last_end = 0) {
  auto cues = nlohmann::json::array();
  for (int j = 0; j < 3; ++j)
    for (int k = 0; k < 99; ++k)
      cues.push_back({{"start", 500 * j + 5 * k}, {"end", 500 * j + 5 * k + 4}, {"text", "yeah I think so."}});
  if (last_end > 0) cues.back()["end"] = last_end;
  return cues;
}

void write(const std::filesystem::path& p, const std::string& s) { std::ofstream(p) << s; }

}  // namespace

// Follows the pauses into the report: 3 * 99 = 297 cues, the last one ending at 1490 + 4 = 1494 s,
// and chapters at 0, 500 s (0:08:20) and 1000 s (0:16:40).
TEST(ChaptersCommand, QuietTranscript) {
  test::TempDir dir;
  write(dir / "quiet.json", quiet_cues().dump());
  auto r = run_chapters({(dir / "quiet.json").string()}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("297 cues, 1494s; 0 segment(s), 0 ad-like (0 at or above 0.80)\n"
                       "   0:00:00  Getting Started\n   0:08:20  Part 2\n   0:16:40  Final Thoughts\n"),
            std::string::npos)
      << r.err;
  // Parsing the whole of standard output also checks that nothing but the document is there,
  // because parse throws on extra text.
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["segments"], nlohmann::json::array());
  EXPECT_EQ(doc["chapters"][1]["startTime"], 500.0);
  EXPECT_EQ(doc["chapters"][2]["title"], "Final Thoughts");
  EXPECT_EQ(r.out.substr(0, 18), "{\n  \"chapters\": [\n");
}

// Sets up the process itself instead of using run_chapters, which names a data directory and so
// would keep the platform's folder out of play.
TEST(ChaptersCommand, AFreshDataDirectoryKeepsTheDocumentAloneOnStandardOutput) {
  // The platform's own data folder, never used: the first start's migration
  // logs a line, which goes to standard error.
  test::TempDir dir;
  write(dir / "quiet.json", quiet_cues().dump());
  process::Options o;
  o.program = QUILLFEN_BINARY;
  o.args = {"chapters", (dir / "quiet.json").string()};
  o.env = {{"HOME", dir.path().string()}, {"XDG_DATA_HOME", (dir / "xdg").string()}, {"PATH", "/usr/bin:/bin"}};
  o.timeout = std::chrono::seconds(60);
  auto r = process::run(o);
  ASSERT_TRUE(r.success()) << r.err;
  EXPECT_NE(r.err.find("app-identity migration"), std::string::npos) << r.err;
  const auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["chapters"].size(), 3u) << r.out;
}

TEST(ChaptersCommand, NotesAndTheFloor) {
  test::TempDir dir;
  struct Case {
    std::string cues;
    std::string want;
  } cases[] = {
      {"[]", "0 cues, 0s; 0 segment(s), 0 ad-like (0 at or above 0.80)\nno chapters: fewer than two cues\n"},
      {"[[0, 1, \"a\", null, null], [598, 599.9, \"b\", null, null]]",
       "no chapters: 600s is too short to chapter (floor is 600s)\n"},
  };
  for (const auto& c : cases) {
    write(dir / "c.json", c.cues);
    auto r = run_chapters({(dir / "c.json").string()}, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
  }
  // A last end of exactly 600.0 must not bring the note, whereas 599.9 above does although it is
  // printed as 600s: the comparison uses the unrounded length.
  write(dir / "c.json", quiet_cues(600.0).dump());
  auto cues = quiet_cues();
  auto r = run_chapters({(dir / "c.json").string()}, dir);
  EXPECT_EQ(r.err.find("too short"), std::string::npos) << r.err;
}

TEST(ChaptersCommand, DebugVariablePrintsThePhraseCandidates) {
  test::TempDir dir;
  // Two phrase-pass candidates: a sponsor read closed by a return phrase, and
  // one that runs on until the 60 s cap.
  auto cues = nlohmann::json::array();
  auto cue = [&](double start, double end, const char* text) {
    cues.push_back(nlohmann::json::object({{"start", start}, {"end", end}, {"text", text}}));
  };
  // The first candidate ends at 35, the start of the cue with the return phrase and not its end at
  // 38. The second finds no such phrase and is cut at 100 + 60 = 160, with a lower confidence.
  cue(0, 5, "This episode is brought to you by Acme");
  cue(20, 25, "Go to acme dot com slash deal");
  cue(35, 38, "We're back");
  cue(100, 110, "Our sponsor today is Acme");
  for (const auto& c : quiet_cues()) cues.push_back(c);
  write(dir / "c.json", cues.dump());
  const std::string candidates =
      "  candidate SponsorRead     0.0-   35.0 conf 0.95\n"
      "  candidate SponsorRead   100.0-  160.0 conf 0.55\n";

  auto plain = run_chapters({(dir / "c.json").string()}, dir);
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err.find("candidate"), std::string::npos) << plain.err;
  // A find result of 0 means that the report opens standard error. Without this, the comparison
  // below could pass with other lines in front of the report in both runs.
  ASSERT_EQ(plain.err.find("301 cues, "), 0u) << plain.err;

  // An empty value switches the output on just as 1 does, so it is the presence of the variable
  // that counts.
  for (const std::string value : {"", "1"}) {
    auto r = run_chapters({(dir / "c.json").string()}, dir, {{"CHAPTERS_DEBUG", value}});
    ASSERT_EQ(r.status, 0) << r.err;
    // The candidates come first, then the report exactly as without the variable.
    EXPECT_EQ(r.err, candidates + plain.err) << "CHAPTERS_DEBUG=\"" << value << "\"";
    EXPECT_EQ(r.out, plain.out) << "CHAPTERS_DEBUG=\"" << value << "\"";
  }
}

// Input and output are the same path, so the document has to be read before it is replaced. The
// language survives, the old chapters give way even though they are a string and not an array, and
// audioDuration is added.
TEST(ChaptersCommand, OutRewritesTheDocumentItRead) {
  test::TempDir dir;
  nlohmann::json doc = {{"cues", quiet_cues()}, {"language", "en"}, {"chapters", "old"}};
  write(dir / "doc.json", doc.dump());
  auto r = run_chapters({(dir / "doc.json").string(), "--out", (dir / "doc.json").string()}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("wrote " + (dir / "doc.json").string()), std::string::npos);
  auto text = os::read_file(dir / "doc.json");
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.substr(0, 22), "{\n  \"audioDuration\": 1");
  auto back = nlohmann::json::parse(text);
  EXPECT_EQ(back["language"], "en");
  EXPECT_EQ(back["audioDuration"], 1494.0);
  EXPECT_EQ(back["chapters"].size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(dir / "doc.json.tmp"));
}

TEST(ChaptersCommand, BadInputFailsAndWritesNothing) {
  test::TempDir dir;
  struct Case {
    std::string content;  // empty: no file
    std::vector<std::string> extra;
    std::string want;
  } cases[] = {
      {"", {}, "Error: reading "},
      {"{}", {}, "Error: cues file is neither a bare array nor {\"cues\": [...]}"},
      {"\"x\"", {}, "Error: cues file is neither a bare array nor {\"cues\": [...]}"},
      {"[{\"start\":\"0\",\"end\":1,\"text\":\"x\"}]", {}, "Error: cues file is neither"},
      {"[]", {"--audio", "JUNK"}, "Error: decoding --audio"},
      {"[]", {"--out", "MISSING/out.json"}, "Error: writing "},
  };
  for (const auto& c : cases) {
    auto path = dir / "in.json";
    // The rows share this path, so the previous file must go first; otherwise the row without
    // content would find it. Removing a file that is not there is no error.
    std::filesystem::remove(path);
    if (!c.content.empty()) write(path, c.content);
    write(dir / "junk.bin", "not audio at all");
    std::vector<std::string> args = {path.string()};
    for (auto a : c.extra) {
      if (a == "JUNK") a = (dir / "junk.bin").string();
      if (a == "MISSING/out.json") a = (dir / "missing" / "out.json").string();
      args.push_back(a);
    }
    auto r = run_chapters(args, dir);
    EXPECT_EQ(r.status, 1) << c.content;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << c.content << "\n" << r.err;
    EXPECT_EQ(r.err.find("wrote"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(EmbeddedChapters, ProbeOfARealFile) {
  test::TempDir dir;
  write(dir / "meta.txt",
        ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=61500\ntitle=Intro\n"
        "[CHAPTER]\nTIMEBASE=1/1000\nSTART=61500\nEND=120000\ntitle=SPONSOR: Acme Mattresses\n");
  process::Options o;
  o.program = "ffmpeg";
  o.timeout = std::chrono::seconds(60);
  o.args = {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-i",
            (dir / "meta.txt").string(), "-map_metadata", "1", "-map_chapters", "1", "-t", "120", "-c:a", "libmp3lame",
            (dir / "ep.mp3").string()};
  ASSERT_TRUE(process::run(o).success());
  double duration = -1;
  auto got = worker::probe_embedded_chapters(dir / "ep.mp3", "ffprobe", std::chrono::seconds(5), nullptr, &duration);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (worker::EmbeddedChapter{"Intro", 0, 61.5}));
  // The same run tells the container's duration.
  EXPECT_NEAR(duration, 120.0, 0.5);
  processing::ClassificationPolicy policy;
  policy.sponsor_chapter_patterns = {"sponsor:"};
  auto named = worker::sponsor_named_chapters(got, policy);
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0]->title, "SPONSOR: Acme Mattresses");
  // An empty string is contained in every title, so empty patterns must be passed over or all
  // chapters would count as sponsored.
  policy.sponsor_chapter_patterns = {"", ""};
  EXPECT_TRUE(worker::sponsor_named_chapters(got, policy).empty());

  // No chapters, no program, or a probe that outlives its 5 s: none.
  write(dir / "plain.txt", "");
  o.args = {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "2",
            "-c:a", "libmp3lame", (dir / "plain.mp3").string()};
  ASSERT_TRUE(process::run(o).success());
  EXPECT_TRUE(worker::probe_embedded_chapters(dir / "plain.mp3").empty());
  // duration still holds about 120 from the first probe, so the 0 checked below shows that a probe
  // that could not start overwrites it.
  EXPECT_TRUE(worker::probe_embedded_chapters(dir / "ep.mp3", dir / "no-such-ffprobe", std::chrono::seconds(5),
                                              nullptr, &duration)
                  .empty());
  EXPECT_EQ(duration, 0.0) << "a probe that did not run tells no duration";
  write(dir / "slow.sh", "#!/bin/sh\nsleep 30\n");
  std::filesystem::permissions(dir / "slow.sh", std::filesystem::perms::owner_all);
  EXPECT_TRUE(worker::probe_embedded_chapters(dir / "ep.mp3", dir / "slow.sh").empty());
}

TEST(EmbeddedChapters, AProbeBesideTheDecodeIsNotWaitedForAndEndsAtTheJobsStop) {
  test::TempDir dir;
  // The script writes its process id under another name and then renames the file, so whoever sees
  // hung.sh.pid reads a complete number. exec keeps that id for the sleep, so the id stands for
  // the running probe to the end. The arguments are ignored, so ep.mp3 need not exist.
  write(dir / "hung.sh", "#!/bin/sh\necho $$ > \"$0.part\"\nmv \"$0.part\" \"$0.pid\"\nexec sleep 300\n");
  std::filesystem::permissions(dir / "hung.sh", std::filesystem::perms::owner_all);
  const auto stop = process::make_stop_flag();
  {
    // With a limit of one hour the probe cannot time out during the test, which leaves the stop
    // flag to end it.
    auto chapters = worker::start_chapter_probe(dir / "ep.mp3", stop, dir / "hung.sh", std::chrono::hours(1));
    ASSERT_TRUE(chapters.valid());
  }  // dropped, as by a job that ends before its detection
  for (int i = 0; i < 3000 && !std::filesystem::exists(dir / "hung.sh.pid"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const pid_t probe = std::stoi(os::read_file(dir / "hung.sh.pid"));
  EXPECT_EQ(::kill(probe, 0), 0) << "the drop did not wait for the probe";
  EXPECT_GE(detached::running(), 1u);

  stop->store(true);
  EXPECT_TRUE(detached::wait_idle(std::chrono::seconds(30)));
  // An ended process that nobody has waited for still answers signal 0, so an error from kill
  // shows that the probe was reaped as well as ended.
  EXPECT_NE(::kill(probe, 0), 0) << "the job's stop ended the probe";

  // Kept, the future gives the probe's answer: none, once stopped; and the
  // decode waiting on its duration learns that there is none.
  auto duration = std::make_shared<std::atomic<double>>(std::numeric_limits<double>::quiet_NaN());
  // The stop flag is still set from above, so this probe is stopped from the start despite its
  // hour. duration goes in as NaN, which equals nothing, so the check for 0.0 passes only if that
  // value was stored.
  auto stopped =
      worker::start_chapter_probe(dir / "ep.mp3", stop, dir / "hung.sh", std::chrono::hours(1), duration);
  ASSERT_TRUE(stopped.valid());
  EXPECT_TRUE(stopped.get().empty());
  EXPECT_EQ(duration->load(), 0.0);
}

TEST(EmbeddedChapters, ProbeElementsAndAdSpans) {
  // Two of the seven elements are usable, the first and the sixth. Times have to be strings that
  // hold a number from their first character on, so a JSON number and a value with a leading blank
  // are dropped, whereas -inf and NaN are taken. The title has to be a string but may be empty. An
  // unusable element is skipped without failing the rest.
  auto elements = nlohmann::json::parse(R"([
    {"id": 0, "start_time": "0.000000", "end_time": "61.500000", "tags": {"title": "Intro"}},
    {"start_time": 0, "end_time": "1", "tags": {"title": "numeric start"}},
    {"start_time": "0", "end_time": "1"},
    {"start_time": "0", "end_time": "1", "tags": {"title": 5}},
    {"start_time": " 1", "end_time": "2", "tags": {"title": "blank"}},
    {"start_time": "-inf", "end_time": "NaN", "tags": {"title": ""}},
    "not an object"
  ])");
  auto got = worker::parse_probe_chapters(elements.get_ref<const nlohmann::json::array_t&>());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (worker::EmbeddedChapter{"Intro", 0, 61.5}));
  EXPECT_EQ(got[1].title, "");

  processing::ClassificationPolicy policy;
  policy.skippable_confidence = 0.8;
  using K = segments::Kind;
  // ad_spans goes by kind: the intro is left out despite 0.99 and the sponsor read stays with 0.5.
  // chapter_ad_spans also asks for skippable_confidence, so 0.5 falls below 0.8 and just [30, 40]
  // remains.
  std::vector<Segment> segs = {{K::sponsor_read, segments::Source::transcript_pattern, 10, 20, 0.5},
                               {K::intro, segments::Source::transcript_pattern, 0, 5, 0.99},
                               {K::ad_mid_roll, segments::Source::transcript_pattern, 30, 40, 0.9}};
  EXPECT_EQ(worker::ad_spans(segs), (std::vector<chapters::AdSpan>{{10, 20}, {30, 40}}));
  EXPECT_EQ(worker::chapter_ad_spans(segs, policy), (std::vector<chapters::AdSpan>{{30, 40}}));
}
