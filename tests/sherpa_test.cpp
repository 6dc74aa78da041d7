// Our declarations of the speech library's structs against the installed
// library, through a probe in a child process: with debug on, the library
// prints every configuration value it read, so distinct values set through
// our layouts must come back in their fields.
#include <httplib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "models.h"
#include "platform/process.h"
#include "platform/sherpa.h"
#include "support/diarization_fixture.h"
#include "support/speech.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"

using namespace quillfen;
namespace fs = std::filesystem;

namespace {

// Runs the helper program as a child process with `args` and hands back its output, error output
// and exit code. A crash inside the speech library then ends the child and not the test binary,
// and the 120 second timeout bounds a call that hangs.
process::Result probe(std::vector<std::string> args) {
  process::Options o;
  o.program = QUILLFEN_SHERPA_PROBE;
  o.args = std::move(args);
  o.timeout = std::chrono::seconds(120);
  return process::run(o);
}

// Matches the one message that reports an absent library. A different failure of the version run
// does not skip; it is left to show up in the test's own checks.
void require_library() {
  auto r = probe({"version"});
  if (r.out.find("error=sherpa-onnx is not available") != std::string::npos) {
    GTEST_SKIP() << "speech library not installed (scripts/install-deps.sh): " << r.out;
  }
}

// Splits at newlines and drops them. A final newline adds no empty entry: "a\nb\n" gives {"a",
// "b"}, and empty text gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

TEST(SherpaLibrary, LoadsVersion203) {
  require_library();
  auto r = probe({"version"});
  // Compares the whole output, newline included, so an extra line printed by the probe fails as
  // well as a different version.
  EXPECT_EQ(r.out, "version=2.0.3\n") << r.err;
  EXPECT_TRUE(r.success());
}

TEST(SherpaLibrary, LayoutsMatchTheInstalledLibrary) {
  require_library();
  test::TempDir dir;
  auto r = probe({"abi", dir.path().string()});
  ASSERT_TRUE(r.success()) << r.out << r.err;
  // The folder is empty, so the model files named in the configurations do not exist and both
  // handles come back null. That is the expected outcome here: the configurations printed on the
  // way are what the test is after.
  EXPECT_EQ(r.out, "diarization=null\nextractor=null\n");
  auto seg = (dir / "no-segmentation.onnx").string(), emb = (dir / "no-embedding.onnx").string();
  // Values differ between neighbours of the same type, so a shifted or swapped field shows up as a
  // wrong number: the thread counts are 3, 5 and 6 for segmentation, the embedding inside
  // diarization, and the standalone extractor. The fractions are sums of powers of two (0.375 is
  // 3/8, 0.625 is 5/8), so a float holds them exactly and prints them without rounding noise.
  const std::string expected[] = {
      "pyannote=OfflineSpeakerSegmentationPyannoteModelConfig(model=\"" + seg + "\", window_shift_ratio=0.375)",
      "num_threads=3, debug=True, provider=\"cpu\")",
      "embedding=SpeakerEmbeddingExtractorConfig(model=\"" + emb + "\", num_threads=5, debug=True, provider=\"cpu\")",
      "clustering=FastClusteringConfig(num_clusters=7, threshold=0.625, compute_confidence=True)",
      "min_duration_on=0.25, min_duration_off=0.75)",
      "SpeakerEmbeddingExtractorConfig(model=\"" + emb + "\", num_threads=6, debug=True, provider=\"cpu\")",
  };
  // The library's dump arrives on the error output. Fragments are searched for separately, so text
  // between them may differ without failing the test.
  for (const auto& e : expected) EXPECT_NE(r.err.find(e), std::string::npos) << e << "\n" << r.err;
}

TEST(SherpaLibrary, MissingModelsAreClearErrors) {
  require_library();
  test::TempDir models;
  auto run = probe({"diarize", models.path().string()});
  // With an empty models folder the diarize mode reports an error on standard output and exits
  // with 1, while the extractor mode below reports a null handle.
  EXPECT_EQ(run.out, "error=sherpa-onnx could not load the diarization models (pyannote-titanet-small)\n") << run.err;
  EXPECT_EQ(run.exit_code, 1);
  auto ext = probe({"extractor", (models / "missing.onnx").string()});
  EXPECT_EQ(ext.out, "extractor=null\n") << ext.err;
}

TEST(SherpaLibrary, RecognizerLayoutsMatchTheInstalledLibrary) {
  require_library();
  test::TempDir dir;
  auto r = probe({"recognizer-abi", dir.path().string()});
  ASSERT_TRUE(r.success()) << r.out << r.err;
  EXPECT_EQ(r.out, "recognizer=null\n");
  const std::string d = dir.path().string();
  // Some field names occur in two model configurations, so their values are kept apart:
  // max_new_tokens is 17 in one and 29 in the other, seed is 19 and 31. The string fields get a
  // file name of their own for the same reason, such as rule.fst against hr.fst for the two
  // rule_fsts. A fragment ending in a comma stops inside its struct, and the fields after it are
  // not compared there.
  const std::string expected[] = {
      "sampling_rate=16000, feature_dim=80,",
      "transducer=OfflineTransducerModelConfig(encoder_filename=\"" + d + "/t-encoder.onnx\", decoder_filename=\"" + d +
          "/t-decoder.onnx\", joiner_filename=\"" + d + "/t-joiner.onnx\")",
      "tail_paddings=13,",
      "max_new_tokens=17, temperature=0.125, top_p=0.875, seed=19,",
      "max_total_len=23, max_new_tokens=29, temperature=0.25, top_p=0.75, seed=31)",
      "tokens=\"" + d + "/tokens.txt\", num_threads=3, debug=True, provider=\"cpu\", model_type=\"nemo_transducer\", "
          "modeling_unit=\"bpe\", bpe_vocab=\"" + d + "/bpe.vocab\")",
      "lm_config=OfflineLMConfig(model=\"" + d + "/lm.onnx\", scale=0.375,",
      "OfflineCtcFstDecoderConfig(graph=\"" + d + "/graph.fst\", max_active=11)",
      "decoding_method=\"modified_beam_search\", max_active_paths=7, hotwords_file=\"" + d +
          "/hotwords.txt\", hotwords_score=2.5, blank_penalty=0.625, rule_fsts=\"" + d + "/rule.fst\", rule_fars=\"" +
          d + "/rule.far\"",
      "hr=HomophoneReplacerConfig(lexicon=\"" + d + "/lexicon.txt\", rule_fsts=\"" + d + "/hr.fst\")",
  };
  for (const auto& e : expected) EXPECT_NE(r.err.find(e), std::string::npos) << e << "\n" << r.err;
}

// The engine's run over the tiny transducer, decoded by the real library.
class ParakeetFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    require_library();
    // GTEST_SKIP returns from the function it stands in, here require_library, so SetUp has to ask
    // before it goes on to build the model. Once SetUp has skipped, gtest does not run the test
    // body.
    if (IsSkipped()) return;
    std::string why;
    if (!test::make_parakeet_fixture(model.path(), &why)) GTEST_SKIP() << why;
  }
  // gtest builds a new fixture object for each test, so the tests do not share a model folder.
  test::TempDir model;
};

// The clip lasts 1 + 1 + 1 = 3 seconds, and the silence splits it into two cues. Times fall on
// steps of 0.08 s (0.64 is 8 steps, 2.24 is 28) except the final 3.00, which is the clip's own
// end. Comparing the full list also fixes the order: a cue line comes first, then its words.
TEST_F(ParakeetFixture, ToneSilenceTone) {
  auto r = probe({"decode", model.path().string(), "tone:1,silence:1,tone:1"});
  ASSERT_TRUE(r.success()) << r.out << r.err;
  EXPECT_EQ(lines(r.out), (std::vector<std::string>{
                              "cue=0.00-1.28 hello world.",
                              "word=0.00-0.64 hello",
                              "word=0.64-1.28 world.",
                              "cue=2.24-3.00 hello world",
                              "word=2.24-2.88 hello",
                              "word=2.88-3.00 world",
                          }));
}

// 31 seconds of tone make one chunk of 30 seconds and one of a single second. Times printed for
// the second chunk must count from the start of the clip, so its cue reads 30.00-31.00 and not
// 0.00-1.00.
TEST_F(ParakeetFixture, SecondChunkStartsAtThirtySeconds) {
  auto r = probe({"decode", model.path().string(), "tone:31"});
  ASSERT_TRUE(r.success()) << r.out << r.err;
  // Every word in order; the last cue is the second chunk's, as cues never
  // span chunks.
  std::vector<std::pair<double, double>> words;
  std::string last_cue;
  for (const auto& line : lines(r.out)) {
    double start = 0, end = 0;
    if (line.rfind("cue=", 0) == 0) {
      last_cue = line;
      // Starting afresh at each cue leaves just the last cue's words in the list when the loop
      // ends.
      words.clear();
    } else if (std::sscanf(line.c_str(), "word=%lf-%lf", &start, &end) == 2) {
      words.emplace_back(start, end);
    }
  }
  EXPECT_EQ(last_cue, "cue=30.00-31.00 hello world.");
  ASSERT_EQ(words.size(), 2u);
  for (const auto& [start, end] : words) EXPECT_GE(start, 30.0);
  // "hello" takes 0.64 s in the test above, which from 29.44 would reach 30.08, past the chunk.
  // The expected end is 30.00.
  EXPECT_NE(r.out.find("word=29.44-30.00 hello\n"), std::string::npos) << "the first chunk ends at its own end";
}

TEST_F(ParakeetFixture, OnlyVerifiedFilesReachTheLibrary) {
  // The hub offers a copy of the fixture's files; the engine's own maker
  // fetches them against the fixture's table and decodes only files that
  // passed it.
  test::TempDir served;
  for (const auto& row : models::PARAKEET_FILES) fs::copy_file(model / std::string(row.name), served / std::string(row.name));
  test::StandIn hub;
  // The capture takes the last path segment, so the folders in front of it do not matter. The file
  // is opened anew for each request, which lets the second half of the test change a file in
  // `served` while the hub keeps running. The handler holds `served` by reference; it is declared
  // before the hub and so outlives it.
  hub.get(R"(/.*/([a-z.0-9]+))", [&](const httplib::Request& req, httplib::Response& res) {
    std::ifstream f(served / req.matches[1].str(), std::ios::binary);
    if (!f) {
      res.status = 404;
      return;
    }
    res.set_content(std::string(std::istreambuf_iterator<char>(f), {}), "application/octet-stream");
  });
  hub.start();
  {
    test::TempDir models;
    auto r = probe({"builtin", models.path().string(), hub.url(), model.path().string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // The leading newline requires the cue to start a line of its own, after earlier output.
    EXPECT_NE(r.out.find("\ncue=0.00-1.00 hello world.\n"), std::string::npos) << r.out;
    for (const auto& row : models::PARAKEET_FILES) {
      const std::string name(row.name);
      EXPECT_EQ(test::read_file(models / "parakeet-tdt-0.6b-v3-int8" / name), test::read_file(model / name)) << name;
    }
    // Counted before the second run, which goes to the same hub and would add to the number.
    EXPECT_EQ(hub.requests().size(), 4u);
  }
  {
    // One byte of the encoder changed on the hub: nothing reaches the folder.
    std::string encoder = test::read_file(served / "encoder.int8.onnx");
    // Flips the lowest bit of the middle byte. The length stays the same, so a check of the file
    // size alone would not notice the change.
    encoder[encoder.size() / 2] ^= 1;
    test::write_file(served / "encoder.int8.onnx", encoder);
    // A new folder, so the good files of the first run cannot stand in for the damaged download.
    test::TempDir models;
    auto r = probe({"builtin", models.path().string(), hub.url(), model.path().string()});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("registry=The download was damaged and was discarded. Try again.\n"), std::string::npos)
        << r.out;
    // Covers all files of the table, not just the encoder: neither a finished file nor a .partial
    // one may be left behind.
    for (const auto& row : models::PARAKEET_FILES) {
      const std::string name(row.name);
      EXPECT_FALSE(fs::exists(models / "parakeet-tdt-0.6b-v3-int8" / name)) << name;
      EXPECT_FALSE(fs::exists(models / "parakeet-tdt-0.6b-v3-int8" / (name + ".partial"))) << name;
    }
  }
}

// The diarization run over the tiny models of make_diarization_fixture.py,
// segmented, clustered and embedded by the real library.
class DiarizationFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    require_library();
    if (IsSkipped()) return;
    if (auto why = test::diarization_fixture_missing()) GTEST_SKIP() << *why;
    // The copies go into a "diarization" subfolder because the probe is given the parent folder
    // `models`.
    fs::create_directories(models / "diarization");
    for (const char* name : {"segmentation.onnx", "embedding.onnx"}) {
      fs::copy_file(test::diarization_fixture_dir() / name, models / "diarization" / name);
    }
  }
  test::TempDir models;
};

TEST_F(DiarizationFixture, VoicesBecomeSpeakers) {
  struct Turn {
    double start, end;
    unsigned speaker;
  };
  struct Case {
    std::string name;
    std::string voices;
    std::vector<Turn> turns;  // times within half a second
  };
  // Expected times are running sums of the voice lengths: 17, 14, 13 and 16 seconds put the
  // changes at 17, 31 and 44 and the end at 60. Speakers are numbered by first appearance, so the
  // high voice is 1 in the first case and 0 in the second. In the pause case the second turn
  // starts at 12 + 3 = 15 and keeps speaker 0.
  const std::vector<Case> cases = {
      {"two voices taking turns", "low:17,high:14,low:13,high:16", {{0, 17, 0}, {17, 31, 1}, {31, 44, 0}, {44, 60, 1}}},
      {"the high voice first is still speaker 0", "high:10,low:12", {{0, 10, 0}, {10, 22, 1}}},
      {"one voice", "low:30", {{0, 30, 0}}},
      {"one voice across a pause", "high:12,silence:3,high:12", {{0, 12, 0}, {15, 27, 0}}},
      {"silence", "silence:12", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = probe({"voices", models.path().string(), c.voices});
    ASSERT_TRUE(r.success()) << r.out << r.err;
    std::vector<Turn> turns;
    size_t speakers = 0, voiceprints = 0;
    for (const auto& line : lines(r.out)) {
      Turn t{};
      // Room for the three characters that %3s may store, plus the terminator.
      char yes[4] = {};
      size_t index = 0;
      if (std::sscanf(line.c_str(), "turn=%lf-%lf %u", &t.start, &t.end, &t.speaker) == 3) turns.push_back(t);
      if (std::sscanf(line.c_str(), "speakers=%zu", &speakers) == 1) continue;
      if (std::sscanf(line.c_str(), "voiceprint=%zu %3s", &index, yes) == 2 && std::string(yes) == "yes") ++voiceprints;
    }
    // The summed lengths, silences included, bound where a turn may end.
    double clip = 0;
    for (const auto& part : test::parse_voices(c.voices)) clip += part.second;
    std::set<unsigned> distinct;
    for (size_t i = 0; i < turns.size(); ++i) {
      EXPECT_LE(turns[i].start, turns[i].end) << i;
      EXPECT_GE(turns[i].start, 0.0) << i;
      EXPECT_LE(turns[i].end, clip) << i;
      if (i > 0) {
        EXPECT_LE(turns[i - 1].start, turns[i].start) << i;
      }
      distinct.insert(turns[i].speaker);
    }
    // The printed speaker count must agree with the numbers used in the turns. For the silent clip
    // both are zero.
    EXPECT_EQ(speakers, distinct.size()) << r.out;
    EXPECT_EQ(voiceprints, distinct.size()) << "every speaker has long turns, so a voiceprint\n" << r.out;
    // Has to stop the test on a mismatch, since the loop below uses one index for both lists.
    ASSERT_EQ(turns.size(), c.turns.size()) << r.out;
    for (size_t i = 0; i < turns.size(); ++i) {
      EXPECT_NEAR(turns[i].start, c.turns[i].start, 0.5) << i << "\n" << r.out;
      EXPECT_NEAR(turns[i].end, c.turns[i].end, 0.5) << i << "\n" << r.out;
      EXPECT_EQ(turns[i].speaker, c.turns[i].speaker) << i << "\n" << r.out;
    }
  }
}
