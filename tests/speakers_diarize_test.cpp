// Diarization presets and model files, the run over fake library objects,
// and voiceprints.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "models.h"
#include "models_hub.h"
#include "platform/crypto.h"
#include "platform/log.h"
#include "processing.h"
#include "speakers/debug.h"
#include "speakers/diarize.h"
#include "speakers/step.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"
#include "support/read_error.h"
#include "worker_diarization.h"

using namespace quillfen;
using namespace quillfen::speakers::diarize;
using quillfen::speakers::SpeakerTurn;

namespace {

constexpr std::uint32_t kRate = 16000;

// Audio whose "voice" is the sign of a DC offset per region.
AudioSamples dc_audio(double seconds, float level = 0.5f) {
  // The sample rate is left at the type's default, which passes the 16 kHz check in diarize. A
  // test of other rates has to set it afterwards.
  AudioSamples a;
  a.samples.assign(static_cast<std::size_t>(seconds * kRate), level);
  return a;
}
void set_level(AudioSamples& a, double from, double to, float level) {
  auto first = static_cast<std::size_t>(from * kRate);
  // The end is clamped to the buffer, so a region running past the audio is cut short; one that
  // starts beyond it changes nothing.
  auto last = std::min(a.samples.size(), static_cast<std::size_t>(to * kRate));
  for (auto i = first; i < last; ++i) a.samples[i] = level;
}

// The chunk's segments come from a script taking the chunk's index.
class FakeSegmenter : public Segmenter {
 public:
  using Script = std::function<std::optional<ChunkDiarization>(std::size_t chunk, std::span<const float>)>;
  // The lengths vector is borrowed and must outlive the segmenter. Fakes owns it, which lets a
  // test inspect the chunks after diarize has returned.
  FakeSegmenter(Script s, std::vector<std::size_t>* lengths) : script_(std::move(s)), lengths_(lengths) {}
  std::optional<ChunkDiarization> process(std::span<const float> samples) override {
    // The length is recorded before the script runs, because the chunk's index is taken from the
    // vector's size: after the first push the size is 1 and the index 0. Running twice with one
    // Fakes continues the count.
    lengths_->push_back(samples.size());
    return script_(lengths_->size() - 1, samples);
  }

 private:
  Script script_;
  std::vector<std::size_t>* lengths_;
};

// The vector follows the sign of the samples' mean: positive and negative
// offsets are two voices, silence embeds to zeros.
class FakeExtractor : public EmbeddingExtractor {
 public:
  explicit FakeExtractor(std::atomic<int>* calls, std::function<void(int)> on_call = {})
      : calls_(calls), on_call_(std::move(on_call)) {}
  // This must equal the length of the vectors that compute returns.
  std::int32_t dimension() const override { return 3; }
  std::optional<std::vector<float>> compute(std::span<const float> s, std::uint32_t) override {
    // Counting comes before the hook, so the hook receives call numbers starting at 1. The
    // deadline test relies on this when it delays call 4.
    int n = ++*calls_;
    if (on_call_) on_call_(n);
    double mean = 0;
    for (float x : s) mean += x;
    mean /= static_cast<double>(s.size());
    // NaN has to be tested first: it is neither above nor below 0 and would otherwise fall through
    // to the silent case. The voice vectors have lengths 2 and 3 on purpose, so a test expecting
    // {1, 0, 0} also proves that the code under test normalises them.
    if (std::isnan(mean)) return std::vector<float>{NAN, NAN, NAN};
    if (mean > 0) return std::vector<float>{2, 0, 0};
    if (mean < 0) return std::vector<float>{0, 3, 0};
    return std::vector<float>{0, 0, 0};
  }

 private:
  std::atomic<int>* calls_;
  std::function<void(int)> on_call_;
};

// Script, hook and load flags are inputs to set before a run; the lengths, call count and seen
// configuration are what the run leaves behind.
struct Fakes {
  FakeSegmenter::Script script;
  std::function<void(int)> on_extract;
  std::vector<std::size_t> chunk_lengths;
  std::atomic<int> extractor_calls{0};
  std::optional<SegmenterConfig> seen;
  bool segmenter_loads = true, extractor_loads = true;

  // The factories capture this object by pointer, so the Fakes must stay alive and in place for as
  // long as the backend is used.
  Backend backend() {
    Backend b;
    b.segmenter = [this](const SegmenterConfig& c) -> std::unique_ptr<Segmenter> {
      // The configuration is stored before the load flag is looked at, so an empty value proves
      // that no segmenter was even requested. A later run overwrites it.
      seen = c;
      if (!segmenter_loads) return nullptr;
      return std::make_unique<FakeSegmenter>(script, &chunk_lengths);
    };
    b.extractor = [this](const std::filesystem::path&, std::uint32_t) -> std::unique_ptr<EmbeddingExtractor> {
      // A null pointer stands for a model that the library could not load.
      if (!extractor_loads) return nullptr;
      return std::make_unique<FakeExtractor>(&extractor_calls, on_extract);
    };
    return b;
  }
};

// Segments given in seconds within each chunk, the same for every chunk.
FakeSegmenter::Script every_chunk(std::vector<LibrarySegment> segs) {
  return [segs](std::size_t, std::span<const float>) {
    ChunkDiarization d;
    d.segments = segs;
    d.speakers = 0;
    // The speaker count is the highest id plus one, not the number of distinct ids: segments of
    // speakers 3 and 1 report 4. A negative id leaves it at 0.
    for (const auto& s : segs) d.speakers = std::max(d.speakers, s.speaker + 1);
    return std::optional(d);
  };
}

// The row is looked up at each call, so the result follows whatever table is installed at that
// moment.
const DiarizationPreset& titanet() { return presets()[0]; }

std::string error_of(const std::function<void()>& f) { return test::error_text(f, "(no error)"); }

}  // namespace

// ---------------------------------------------------------------------------
// Presets, paths and preparation

TEST(DiarizationPresets, TableRowsInOrder) {
  auto p = presets();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].id, "pyannote-titanet-small");
  EXPECT_EQ(p[0].title, "pyannote segmentation 3.0 + NeMo TitaNet-small");
  EXPECT_FLOAT_EQ(p[0].clustering_threshold, 0.7f);
  EXPECT_EQ(p[1].id, "pyannote-campplus-en");
  EXPECT_EQ(p[1].title, "pyannote segmentation 3.0 + 3D-Speaker CAM++ (English)");
  EXPECT_FLOAT_EQ(p[1].clustering_threshold, 0.75f);
  // Both rows share these values, while the clustering threshold differs, 0.7 against 0.75. The
  // unsure threshold has to stay below the identify threshold to leave a band between them.
  for (const auto& row : p) {
    EXPECT_FLOAT_EQ(row.merge_threshold, 0.7f);
    EXPECT_FLOAT_EQ(row.window_shift, 0.1f);
    EXPECT_FLOAT_EQ(row.identify_threshold, 0.62f);
    EXPECT_FLOAT_EQ(row.unsure_threshold, 0.48f);
    EXPECT_EQ(row.segmentation.repo, kSegmentationRepo);
    EXPECT_EQ(row.segmentation.revision, "9403a6902bb58e3d5ae8c7e77c3422de279db2e0");
    EXPECT_EQ(row.segmentation.sha256, "220ad67ca923bef2fa91f2390c786097bf305bceb5e261d4af67b38e938e1079");
    EXPECT_EQ(row.segmentation.size, 5992913u);
    EXPECT_EQ(row.embedding.revision, "0743f301363dec56491a490f6d6cbc9d67f9a3bf");
    EXPECT_EQ(row.embedding.licence, "Apache-2.0");
  }
  EXPECT_EQ(p[0].embedding.size, 40257283u);
  EXPECT_EQ(p[1].embedding.sha256, "357a834f702b80161e5b981182c038e18553c1f2ca752ed6cec2052365d4129b");
}

TEST(DiarizationPresets, ModelTextChoosesPreset) {
  struct Case {
    const char* model;
    bool wanted;
    const char* preset;  // nullptr: none
  };
  // Surrounding whitespace is ignored but case is not, so "None" counts as a model name and not as
  // switched off. Unknown text such as "x" is wanted yet has no preset, which lets a caller tell a
  // wrong name from diarization turned off.
  const Case cases[] = {
      {"default", true, "pyannote-titanet-small"},
      {" default ", true, "pyannote-titanet-small"},
      {"\tpyannote-titanet-small\n", true, "pyannote-titanet-small"},
      {"pyannote-campplus-en", true, "pyannote-campplus-en"},
      {"Pyannote-Titanet-Small", true, nullptr},
      {"Default", true, nullptr},
      {"None", true, nullptr},
      {"x", true, nullptr},
      {"none", false, nullptr},
      {"  none ", false, nullptr},
      {"", false, nullptr},
      {"   ", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(worker::diarization_wanted(c.model), c.wanted);
    const auto* p = worker::diarization_preset(c.model);
    if (c.preset == nullptr) {
      EXPECT_EQ(p, nullptr);
    } else {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->id, c.preset);
    }
  }
}

// Every reader of the presets sees one table: with a row added (as the test
// build of the daemon adds its fixture), the job's selection, the settings
// validation and the command's known list all take it; restored, none does.
TEST(DiarizationPresets, EveryReaderSeesTheOneTable) {
  const auto builtin = presets();
  // The rows are copied so that one can be added without touching the built-in table.
  std::vector<DiarizationPreset> table(builtin.begin(), builtin.end());
  DiarizationPreset extra = table[0];
  extra.id = "extra-preset";
  table.push_back(extra);
  auto settings = processing::bundled_presets();
  settings.diarization.model = "extra-preset";
  auto validation = [&] { return error_of([&] { processing::validate(settings); }); };
  // Both lookups must refuse the id before the row is added; otherwise their later acceptance
  // would prove nothing about the table.
  EXPECT_EQ(worker::diarization_preset("extra-preset"), nullptr);
  EXPECT_NE(validation(), "(no error)");
  preset_table = table;
  const auto* found = worker::diarization_preset(" extra-preset ");
  const std::string accepted = validation();
  const std::string known = error_of([] { speakers::debug::select_preset("nope"); });
  const std::string first = std::string(presets()[1].id);
  // Results are collected first and checked only after the built-in table is back. A failing
  // ASSERT leaves the test at once and would otherwise leave the changed table in place for the
  // tests that follow.
  preset_table = builtin;
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->id, "extra-preset");
  EXPECT_EQ(accepted, "(no error)");
  EXPECT_NE(known.find(R"(["pyannote-titanet-small", "pyannote-campplus-en", "extra-preset"])"), std::string::npos)
      << known;
  EXPECT_EQ(first, "pyannote-campplus-en") << "the built-in rows keep their places";
  EXPECT_EQ(presets().size(), 2u);
}

TEST(DiarizationPresets, LocalPathsShareTheSegmentationFile) {
  std::filesystem::path m = "/models";
  // The hub's file is plainly called model.onnx, so the local copy gets a longer name that cannot
  // clash in the shared folder. Embedding files keep their own names. Since both presets give the
  // same segmentation path, one download serves both.
  EXPECT_EQ(model_files(m, presets()[0].segmentation), "/models/diarization/pyannote-segmentation-3.0-model.onnx");
  EXPECT_EQ(model_files(m, presets()[1].segmentation), "/models/diarization/pyannote-segmentation-3.0-model.onnx");
  EXPECT_EQ(model_files(m, presets()[0].embedding), "/models/diarization/nemo_en_titanet_small.onnx");
  EXPECT_EQ(model_files(m, presets()[1].embedding),
            "/models/diarization/3dspeaker_speech_campplus_sv_en_voxceleb_16k.onnx");

  // Segmentation comes first and embedding second. Each address is built from hub, repository,
  // revision and file name, so a changed revision changes what is fetched.
  auto files = pinned_files(presets()[0], m, "http://hub");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].url,
            fmt::format("http://hub/{}/resolve/9403a6902bb58e3d5ae8c7e77c3422de279db2e0/model.onnx", kSegmentationRepo));
  EXPECT_EQ(files[1].url, fmt::format("http://hub/{}/speaker-embedding-models/resolve/"
                                      "0743f301363dec56491a490f6d6cbc9d67f9a3bf/nemo_en_titanet_small.onnx",
                                      kModelOwner));
  EXPECT_EQ(files[1].size, 40257283u);
}

TEST(DiarizationPresets, HubEndpoint) {
  struct Case {
    std::optional<std::string> env;
    std::string want;
  };
  const std::string hub = "https://huggingface.co";
  // Spaces and trailing slashes are removed, and a value with no host falls back to the default.
  // Plain http is accepted for loopback hosts only, and the host must match as a whole: a name
  // that merely begins with "localhost" falls back too.
  const Case cases[] = {
      {std::nullopt, hub},
      {"", hub},
      {" https://mirror.example/models/// ", "https://mirror.example/models"},
      {"https://", hub},
      {"http://example.com", hub},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://localhost", "http://localhost"},
      {"http://localhost.evil.com", hub},
      {"ftp://127.0.0.1", hub},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    test::ScopedEnv env({{"ZADODIZEV_HF_ENDPOINT", c.env}});
    EXPECT_EQ(models::hf_endpoint(), c.want);
  }
}

namespace {

// A hub on loopback serving two small files of a test preset.
struct TestHub {
  std::string seg_body = "segmentation weights", emb_body = "embedding weights, a little longer";
  // Members are initialised in declaration order, so the bodies must stay declared above the
  // hashes computed from them.
  std::string seg_sha = crypto::sha256_hex(seg_body), emb_sha = crypto::sha256_hex(emb_body);
  // The flags are atomic because the server's handler reads them outside the test's own thread. A
  // test sets them before calling prepare_models.
  std::atomic<bool> damaged{false}, missing{false};
  test::StandIn peer;
  DiarizationPreset preset;

  TestHub() {
    preset = presets()[0];
    preset.id = "test-preset";
    preset.segmentation = PresetModelFile{kSegmentationRepo, "r1", "model.onnx", seg_sha, "MIT", seg_body.size()};
    preset.embedding = PresetModelFile{"owner/emb", "r2", "e.onnx", emb_sha, "MIT", emb_body.size()};
    // The handler captures this object. The server is declared after the bodies and flags and is
    // therefore destroyed before them, so no request can reach members that are already gone.
    peer.get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      if (missing) {
        res.status = 404;
        return;
      }
      std::string body;
      if (req.path == fmt::format("/{}/resolve/r1/model.onnx", kSegmentationRepo)) body = seg_body;
      if (req.path == "/owner/emb/resolve/r2/e.onnx") body = emb_body;
      if (body.empty()) {
        res.status = 404;
        return;
      }
      // Flipping one bit, "s" to "r" in the segmentation body, keeps the size unchanged, so only
      // the hash can reveal the damage.
      if (damaged) body[0] ^= 1;
      res.set_content(body, "application/octet-stream");
    });
    peer.start();
  }
};

}  // namespace

TEST(DiarizationModels, FetchedOnceThenFoundInPlace) {
  TestHub hub;
  test::TempDir models;
  test::ScopedEnv env({{"ZADODIZEV_HF_ENDPOINT", hub.peer.url()}});
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  auto paths = prepare_models(hub.preset, models.path(), [&](auto d, auto t) { progress.emplace_back(d, t); });
  EXPECT_EQ(paths.segmentation, models / "diarization/pyannote-segmentation-3.0-model.onnx");
  EXPECT_EQ(paths.embedding, models / "diarization/e.onnx");
  EXPECT_EQ(test::read_file(paths.segmentation), hub.seg_body);
  EXPECT_EQ(test::read_file(paths.embedding), hub.emb_body);
  ASSERT_EQ(hub.peer.requests().size(), 2u);
  EXPECT_EQ(hub.peer.requests()[0].path, fmt::format("/{}/resolve/r1/model.onnx", kSegmentationRepo));
  // At least two reports are needed here, because a later check reads the one before the last and
  // size() - 2 would wrap around.
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.back(), std::make_pair(std::uint64_t{1}, std::uint64_t{1}));
  // Before the final (1, 1) the observer counts bytes of both files.
  const std::uint64_t total = hub.seg_body.size() + hub.emb_body.size();
  // The bodies are 20 and 34 bytes, so each of these reports must carry a total of 54. The bound
  // leaves out the closing (1, 1), which is on another scale and would break the rising order.
  for (std::size_t i = 0; i + 1 < progress.size(); ++i) {
    EXPECT_EQ(progress[i].second, total) << i;
    EXPECT_LE(progress[i].first, total) << i;
    if (i > 0) {
      EXPECT_GE(progress[i].first, progress[i - 1].first) << i;
    }
  }
  // The last byte report must reach the full total before the closing pair is sent.
  EXPECT_EQ(progress[progress.size() - 2].first, total);

  prepare_models(hub.preset, models.path(), [](auto, auto) {});
  EXPECT_EQ(hub.peer.requests().size(), 2u) << "present and verified files are not fetched again";

  // A file damaged on disk is fetched again.
  test::write_file(paths.embedding, "tampered");
  // The count rises from 2 to 3, not 4: only the damaged embedding file is fetched again, and the
  // intact segmentation file is left alone.
  prepare_models(hub.preset, models.path(), [](auto, auto) {});
  EXPECT_EQ(hub.peer.requests().size(), 3u);
  EXPECT_EQ(test::read_file(paths.embedding), hub.emb_body);
}

TEST(DiarizationModels, FailedDownloadsLeaveNothingInPlace) {
  struct Case {
    const char* name;
    bool damaged, missing;
    const char* cause;
    const char* sentence;  // what the download registry shows the owner
  };
  // Two texts are checked for each failure. The exception carries the technical cause somewhere in
  // its chain, while the registry entry must begin with the sentence meant for the owner.
  const Case cases[] = {
      {"damaged", true, false, "SHA-256 mismatch for ", "The download was damaged and was discarded. Try again."},
      {"not on the hub", false, true, "HTTP status 404", "The download did not finish: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHub hub;
    hub.damaged = c.damaged;
    hub.missing = c.missing;
    test::TempDir models;
    test::ScopedEnv env({{"ZADODIZEV_HF_ENDPOINT", hub.peer.url()}});
    try {
      prepare_models(hub.preset, models.path(), [](auto, auto) {});
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.top(), "preparing the diarization model test-preset");
      EXPECT_NE(std::string(e.what()).find(c.cause), std::string::npos) << e.what();
    }
    // The registry is reached by key, "diarization:" plus the preset id, and not through the hub
    // object. Both rows use the same key, so the second must replace the first one's entry.
    auto entry = models::download_status("diarization:test-preset");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->phase, models::DownloadPhase::Failed);
    EXPECT_EQ(entry->error.value_or("").rfind(c.sentence, 0), 0u) << entry->error.value_or("(none)");
    // The segmentation file is fetched first, so it is the one that fails. Neither the finished
    // file nor its .partial form may remain, or a later run might take it up.
    EXPECT_FALSE(std::filesystem::exists(models / "diarization/pyannote-segmentation-3.0-model.onnx"));
    EXPECT_FALSE(std::filesystem::exists(models / "diarization/pyannote-segmentation-3.0-model.onnx.partial"));
  }
  // Nothing listens here.
  test::TempDir models;
  std::string dead;
  {
    // Starting a server and letting it go out of scope yields an address with a valid port on
    // which nothing answers any more.
    test::StandIn gone;
    gone.start();
    dead = gone.url();
  }
  test::ScopedEnv env({{"ZADODIZEV_HF_ENDPOINT", dead}});
  // The message chains its contexts, preset first and then the file being downloaded. The path is
  // that of the segmentation file, so the run stops at the first failure.
  auto text = error_of([&] { prepare_models(presets()[1], models.path(), [](auto, auto) {}); });
  const auto first = models / "diarization/pyannote-segmentation-3.0-model.onnx";
  EXPECT_EQ(text.rfind("preparing the diarization model pyannote-campplus-en: downloading " + first.string(), 0), 0u)
      << text;
  auto entry = models::download_status("diarization:pyannote-campplus-en");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->error, "Could not reach the download server. Check the internet connection and try again.");
}

// ---------------------------------------------------------------------------
// Turns: renumbering and tidying

TEST(DiarizationTurns, RenumberJoinsCloseTurnsOfOneSpeaker) {
  struct Case {
    const char* name;
    std::vector<SpeakerTurn> in, want;
  };
  // The limit is strict: a gap of 0.49 s joins and one of 0.5 s does not. An overlapped turn never
  // shortens the earlier one, so 0 to 5 with 2 to 4 stays 0 to 5. Numbers are given after sorting
  // by start, so id 9, speaking at 0, becomes 0 although id 4 comes first in the input.
  const Case cases[] = {
      {"0.49 s apart join", {{0, 5, 7}, {5.49, 8, 7}}, {{0, 8, 0}}},
      {"0.5 s apart stay", {{0, 5, 7}, {5.5, 8, 7}}, {{0, 5, 0}, {5.5, 8, 0}}},
      {"overlap keeps the later end", {{0, 5, 1}, {2, 4, 1}}, {{0, 5, 0}}},
      {"first appearance numbers, sorted by start", {{10, 12, 4}, {0, 2, 9}, {5, 7, 4}}, {{0, 2, 0}, {5, 7, 1}, {10, 12, 1}}},
      {"other speaker in between", {{0, 2, 3}, {2.1, 3, 5}, {3.2, 4, 3}}, {{0, 2, 0}, {2.1, 3, 1}, {3.2, 4, 0}}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(renumber_by_first_appearance(c.in), c.want);
  }
}

TEST(DiarizationTurns, TidyFoldsSpeakersWithTooLittleSpeech) {
  struct Case {
    const char* name;
    std::vector<SpeakerTurn> in, want;
  };
  // Two limits apply. A speaker needs 6 s, and in long episodes also a share of all speech: 9 s
  // beside 4000 s is folded although it exceeds 6 s. Renumbering comes last, so once speaker 1 is
  // folded into 0, speaker 2 becomes 1. If nobody reaches the limit, there is no turn to fold into
  // and the speakers all stay.
  const Case cases[] = {
      // 5 s in 20 minutes: under 6 s, so it joins the nearest kept turn,
      // and then the gaps under 0.5 s join everything.
      {"5 s speaker in 20 min", {{0, 500, 0}, {500.2, 505.2, 1}, {505.5, 1200, 0}}, {{0, 1200, 0}}},
      {"nearest kept turn by midpoint", {{0, 100, 0}, {101, 104, 1}, {110, 200, 2}},
       {{0, 100, 0}, {101, 104, 0}, {110, 200, 1}}},
      {"6 s exactly is kept", {{0, 100, 0}, {200, 206, 1}}, {{0, 100, 0}, {200, 206, 1}}},
      {"share of long episodes", {{0, 4000, 0}, {4100, 4109, 1}}, {{0, 4000, 0}, {4100, 4109, 0}}},
      {"nobody kept: only renumbered", {{3, 5, 4}, {0, 2, 8}}, {{0, 2, 0}, {3, 5, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tidy_speakers(c.in), c.want);
  }
}

// ---------------------------------------------------------------------------
// The run over fakes

TEST(DiarizationRun, RefusesWrongRateAndBadShift) {
  Fakes f;
  f.script = every_chunk({});
  AudioSamples a = dc_audio(2);
  a.sample_rate = 44100;
  EXPECT_EQ(error_of([&] { diarize(a, titanet(), "/m", {}, f.backend()); }),
            "diarization needs 16 kHz audio, got 44100 Hz");
  a.sample_rate = kRate;
  // NaN is in the list because it fails every comparison: a check written as "at most 0 or above
  // 1" would let it through.
  for (float shift : {0.0f, 1.5f, -0.1f, NAN}) {
    DiarizeOptions o;
    o.shift = shift;
    EXPECT_EQ(error_of([&] { diarize(a, titanet(), "/m", o, f.backend()); }),
              fmt::format("window shift must be in (0, 1], got {}", shift));
  }
  // Both refusals must come before the segmenter factory is called, since loading models for
  // unusable input would be wasted work.
  EXPECT_FALSE(f.seen) << "nothing is created for refused input";
  DiarizeOptions one;
  one.shift = 1.0f;
  EXPECT_NO_THROW(diarize(a, titanet(), "/m", one, f.backend()));
}

TEST(DiarizationRun, ConfigFromPresetAndOptions) {
  Fakes f;
  f.script = every_chunk({});
  auto a = dc_audio(2);
  // With empty options the preset supplies the threshold and shift. A cluster count of -1 means
  // that no number of speakers was fixed.
  diarize(a, presets()[1], "/m", {}, f.backend());
  ASSERT_TRUE(f.seen);
  EXPECT_EQ(f.seen->segmentation, "/m/diarization/pyannote-segmentation-3.0-model.onnx");
  EXPECT_EQ(f.seen->embedding, "/m/diarization/3dspeaker_speech_campplus_sv_en_voxceleb_16k.onnx");
  EXPECT_FLOAT_EQ(f.seen->threshold, 0.75f);
  EXPECT_FLOAT_EQ(f.seen->window_shift, 0.1f);
  EXPECT_EQ(f.seen->clusters, -1);
  DiarizeOptions o;
  o.speakers = 3;
  o.threshold = 0.5f;
  o.shift = 0.2f;
  o.threads = 4;
  // Each option replaces the preset's value on its own, and the configuration recorded by the
  // first run is overwritten here.
  diarize(a, presets()[1], "/m", o, f.backend());
  EXPECT_EQ(f.seen->clusters, 3);
  EXPECT_FLOAT_EQ(f.seen->threshold, 0.5f);
  EXPECT_FLOAT_EQ(f.seen->window_shift, 0.2f);
  EXPECT_EQ(f.seen->threads, 4u);
}

TEST(DiarizationRun, LibraryFailures) {
  auto a = dc_audio(2);
  {
    Fakes f;
    // No script is needed, because the null segmenter ends the run before anything could call it.
    f.segmenter_loads = false;
    EXPECT_EQ(error_of([&] { diarize(a, titanet(), "/m", {}, f.backend()); }),
              "sherpa-onnx could not load the diarization models (pyannote-titanet-small)");
  }
  {
    Fakes f;
    f.script = every_chunk({});
    f.extractor_loads = false;
    EXPECT_EQ(error_of([&] { diarize(a, presets()[1], "/m", {}, f.backend()); }),
              "sherpa-onnx could not load the speaker-embedding model (pyannote-campplus-en)");
  }
  {
    Fakes f;
    // An empty optional is how a segmenter reports failure, as opposed to a chunk in which nobody
    // speaks. The error for it does not name the preset.
    f.script = [](std::size_t, std::span<const float>) { return std::optional<ChunkDiarization>(); };
    EXPECT_EQ(error_of([&] { diarize(a, titanet(), "/m", {}, f.backend()); }), "speaker diarization failed");
  }
}

TEST(DiarizationRun, ShortAudioHasNoTurns) {
  Fakes f;
  f.script = every_chunk({{0, 0.8f, 0}});
  // At 0.9 s the audio is too short to form even one chunk, so the segmenter is never called. The
  // result is empty but still names the model, and this is not an error.
  auto r = diarize(dc_audio(0.9), titanet(), "/m", {}, f.backend());
  EXPECT_TRUE(f.chunk_lengths.empty());
  EXPECT_TRUE(r.turns.empty());
  EXPECT_TRUE(r.embeddings.empty());
  EXPECT_TRUE(r.consistency.empty());
  EXPECT_EQ(r.model, "pyannote-titanet-small");
}

TEST(DiarizationRun, HalfSecondTailIsNoChunk) {
  Fakes f;
  f.script = every_chunk({{10, 100, 0}});
  auto r = diarize(dc_audio(1800.5), titanet(), "/m", {}, f.backend());
  // A chunk covers 1800 s, and 1800 times 16000 is 28,800,000 samples. The half second left over
  // is dropped instead of becoming a second chunk.
  EXPECT_EQ(f.chunk_lengths, std::vector<std::size_t>{28'800'000});
  EXPECT_EQ(r.turns, (std::vector<SpeakerTurn>{{10, 100, 0}}));
}

TEST(DiarizationRun, OneVoiceInTwoChunksBecomesOneSpeaker) {
  auto a = dc_audio(1860);
  {
    Fakes f;
    f.script = every_chunk({{5, 50, 0}});
    auto r = diarize(a, titanet(), "/m", {}, f.backend());
    ASSERT_EQ(f.chunk_lengths.size(), 2u);
    EXPECT_EQ(f.chunk_lengths[1], 60u * kRate);
    // Segment times are relative to their chunk, so the second chunk's 5 to 50 moves by 1800 to
    // 1805 to 1850. Speaker 0 of each chunk starts out as a separate speaker; the equal
    // voiceprints, with a similarity of 1, then join them.
    EXPECT_EQ(r.turns, (std::vector<SpeakerTurn>{{5, 50, 0}, {1805, 1850, 0}}));
    ASSERT_EQ(r.embeddings.size(), 1u);
    ASSERT_TRUE(r.embeddings[0]);
    // The fake returned {2, 0, 0}, so a 1 here shows that the voiceprint was scaled to unit
    // length.
    EXPECT_FLOAT_EQ((*r.embeddings[0])[0], 1.0f);
    EXPECT_NEAR(r.consistency[0], 1.0f, 1e-6);
  }
  {
    // A fixed count skips the merge even for identical voiceprints.
    Fakes f;
    f.script = every_chunk({{5, 50, 0}});
    DiarizeOptions o;
    o.speakers = 2;
    auto r = diarize(a, titanet(), "/m", o, f.backend());
    EXPECT_EQ(r.turns, (std::vector<SpeakerTurn>{{5, 50, 0}, {1805, 1850, 1}}));
    EXPECT_EQ(r.embeddings.size(), 2u);
  }
}

TEST(DiarizationRun, DifferentVoicesStayApart) {
  auto a = dc_audio(60);
  set_level(a, 30, 60, -0.5f);
  Fakes f;
  // Library ids 3 and 1 are renumbered to 0 and 1 by first appearance. Each turn loses 0.25 s at
  // both ends before embedding, so 20 s counts as 19.5 and 8 s as 7.5. Speaker 0's first component
  // is then 19.5 / 20.89, about 0.93, and its similarity to speaker 1 about 0.36, well under the
  // merge threshold of 0.7.
  f.script = every_chunk({{0, 20, 3}, {31, 50, 1}, {51, 59, 3}});
  auto r = diarize(a, titanet(), "/m", {}, f.backend());
  EXPECT_EQ(r.turns, (std::vector<SpeakerTurn>{{0, 20, 0}, {31, 50, 1}, {51, 59, 0}}));
  ASSERT_EQ(r.embeddings.size(), 2u);
  // Speaker 0 holds 19.5 s of one voice and 7.5 s of the other.
  EXPECT_NEAR((*r.embeddings[0])[0], 19.5 / std::hypot(19.5, 7.5), 1e-6);
  EXPECT_EQ(*r.embeddings[1], (std::vector<float>{0, 1, 0}));
  // Speaker 0's last turn lies in the other voice's audio: its consistency drops.
  EXPECT_LT(r.consistency[0], 0.9f);
  EXPECT_NEAR(r.consistency[1], 1.0f, 1e-6);
}

TEST(DiarizationRun, UntrustedLibraryOutput) {
  auto a = dc_audio(60);
  struct Case {
    const char* name;
    LibrarySegment bad;
  };
  // A bad segment is left out without failing the run, and the good one beside it survives. NaN
  // and infinity need a check of their own, since comparing end with start does not catch them.
  const Case cases[] = {
      {"end before start", {30, 20, 1}},
      {"end equals start", {30, 30, 1}},
      {"negative speaker", {30, 50, -1}},
      {"NaN start", {NAN, 50, 1}},
      {"NaN end", {30, NAN, 1}},
      {"infinite end", {30, INFINITY, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes f;
    f.script = every_chunk({{0, 20, 0}, c.bad});
    auto r = diarize(a, titanet(), "/m", {}, f.backend());
    EXPECT_EQ(r.turns, (std::vector<SpeakerTurn>{{0, 20, 0}}));
  }
}

TEST(DiarizationRun, DegenerateEmbeddingsGiveNoVoiceprint) {
  struct Case {
    const char* name;
    float level;
  };
  for (const auto& c : {Case{"zeros", 0.0f}, Case{"NaN", NAN}}) {
    SCOPED_TRACE(c.name);
    Fakes f;
    // Two speakers are used so that a wrongly attempted merge would show. A zero vector cannot be
    // scaled to unit length and NaN would spread through every later sum, so both must end as a
    // missing voiceprint with consistency 0.
    f.script = every_chunk({{0, 20, 0}, {30, 50, 1}});
    auto r = diarize(dc_audio(60, c.level), titanet(), "/m", {}, f.backend());
    EXPECT_EQ(r.turns.size(), 2u) << "no voiceprints, no merge";
    ASSERT_EQ(r.embeddings.size(), 2u);
    EXPECT_FALSE(r.embeddings[0]);
    EXPECT_EQ(r.consistency[0], 0.0f);
  }
}

TEST(DiarizationRun, DeadlineChecks) {
  auto a = dc_audio(60);
  {
    Fakes f;
    f.script = every_chunk({{0, 20, 0}});
    DiarizeOptions o;
    // The deadline is already past, so the check has to come before the segmenter sees its first
    // chunk.
    o.deadline = Clock::now() - std::chrono::seconds(1);
    EXPECT_EQ(error_of([&] { diarize(a, titanet(), "/m", o, f.backend()); }), "diarization time budget exceeded");
    EXPECT_TRUE(f.chunk_lengths.empty()) << "fails before the chunk";
  }
  {
    // The deadline passes while the last first-pass window is embedded: the
    // merge refuses to start and no final voiceprints are made.
    Fakes f;
    f.script = every_chunk({{0, 20, 0}, {30, 50, 1}});
    // Each 20 s turn is trimmed to 19.5 s and split into windows of 10 and 9.5 s, so two speakers
    // make four first-pass calls. Sleeping 1.5 s in the fourth passes the 1 s deadline. The count
    // must stay at 4, as a final voiceprint would add a fifth call.
    f.on_extract = [](int call) {
      if (call == 4) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    };
    DiarizeOptions o;
    o.deadline = Clock::now() + std::chrono::seconds(1);
    EXPECT_EQ(error_of([&] { diarize(a, titanet(), "/m", o, f.backend()); }), "diarization time budget exceeded");
    EXPECT_EQ(f.extractor_calls.load(), 4);
  }
  {
    // Called directly, the voiceprint step checks the deadline itself before its first window, so
    // the extractor is never used.
    std::atomic<int> calls{0};
    FakeExtractor ex(&calls);
    EXPECT_EQ(error_of([&] {
                speaker_voiceprint(0, {{0, 20, 0}}, a, ex, Clock::now() - std::chrono::seconds(1));
              }),
              "diarization time budget exceeded");
    EXPECT_EQ(calls.load(), 0);
  }
}

TEST(DiarizationRun, LogsEachStage) {
  std::string sink;
  log::init(*log::Filter::parse("quillfen::speakers::diarize=info"), false);
  log::capture(&sink);
  Fakes f;
  f.script = every_chunk({{0, 20, 0}});
  diarize(dc_audio(60), titanet(), "/m", {}, f.backend());
  // The capture holds a pointer to the local string and must be cleared before the test ends, or
  // later log lines would be written to a dead object.
  log::capture(nullptr);
  for (const char* message : {"diarization chunk", "diarization segmented", "diarization voiceprints",
                              "diarization final voiceprints"}) {
    EXPECT_NE(sink.find(message), std::string::npos) << message << "\n" << sink;
  }
  EXPECT_NE(sink.find("quillfen::speakers::diarize"), std::string::npos) << sink;
}

// ---------------------------------------------------------------------------
// Voiceprints

TEST(Voiceprints, EmbeddingWindows) {
  using W = std::vector<double>;  // lengths
  struct Case {
    const char* name;
    std::vector<SpeakerTurn> turns;
    W want;
  };
  // These two rows test the cap on embedded speech, where windows are added until their sum
  // reaches 120 s. Turns of 9 s give 8.5 s windows: 14 make 119 s, so a 15th is taken. Turns of
  // 10.5 s give 10 s windows, and 12 make exactly 120.
  std::vector<SpeakerTurn> thirty, twenty;
  for (int i = 0; i < 30; ++i) thirty.push_back({i * 10.0, i * 10.0 + 9, 0});
  for (int i = 0; i < 20; ++i) twenty.push_back({i * 20.0, i * 20.0 + 10.5, 0});
  // A turn loses 0.25 s at each end, is cut into pieces of up to 10 s, and a piece under 1.5 s is
  // dropped. So 1.9 s leaves 1.4 and gives nothing, 2.0 s leaves exactly 1.5 and counts, and 21.9
  // s leaves 21.4, whose last 1.4 s are lost. Longer turns come first, which puts the pieces of 10
  // to 22 ahead of those of 0 to 4.
  const Case cases[] = {
      {"1.9 s turn", {{0, 1.9, 0}}, {}},
      {"2.0 s turn", {{0, 2.0, 0}}, {1.5}},
      {"25 s turn", {{0, 25, 0}}, {10, 10, 4.5}},
      {"21.9 s turn", {{0, 21.9, 0}}, {10, 10}},
      {"trimmed 21 s", {{0, 21.5, 0}}, {10, 10}},
      {"other speakers' turns", {{0, 25, 1}}, {}},
      {"longest first", {{0, 4, 0}, {10, 22, 0}}, {10, 1.5, 3.5}},
      {"30 turns of 9 s", thirty, W(15, 8.5)},
      {"20 trimmed turns of 10 s", twenty, W(12, 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto windows = embedding_windows(c.turns, 0);
    ASSERT_EQ(windows.size(), c.want.size());
    for (std::size_t i = 0; i < windows.size(); ++i) {
      EXPECT_NEAR(windows[i].second - windows[i].first, c.want[i], 1e-9) << i;
    }
  }
  auto w = embedding_windows({{0, 25, 0}}, 0);
  EXPECT_DOUBLE_EQ(w[0].first, 0.25);
  EXPECT_DOUBLE_EQ(w[2].second, 24.75);
}

TEST(Voiceprints, WindowsOutsideTheAudio) {
  auto a = dc_audio(10);
  std::atomic<int> calls{0};
  FakeExtractor ex(&calls);
  // A window beyond the audio and one of zero length hold no samples. Both are refused before the
  // extractor is called, as the mean of nothing could not be embedded.
  EXPECT_FALSE(compute_embedding(ex, a, {12, 14}));
  EXPECT_FALSE(compute_embedding(ex, a, {5, 5}));
  EXPECT_EQ(calls.load(), 0);
  // A window running past the end embeds what there is, weighted nominally.
  auto e = compute_embedding(ex, a, {-1, 12});
  ASSERT_TRUE(e);
  // The weight is the window's stated length, 12 - (-1) = 13, although only 10 s of samples exist.
  EXPECT_DOUBLE_EQ(e->weight, 13);
  EXPECT_EQ(e->embedding, (std::vector<float>{1, 0, 0}));
  // The turn is long enough to give windows, but they all lie past the 10 s of audio, so none
  // yields a vector and the consistency falls to 0.
  auto none = speaker_voiceprint(0, {{20, 40, 0}}, a, ex, std::nullopt);
  EXPECT_FALSE(none.embedding);
  EXPECT_EQ(none.consistency, 0.0f);
}

TEST(Voiceprints, ArithmeticAndBlobs) {
  // 1e40 is beyond the range of float, about 3.4e38, and is expected to become infinity.
  EXPECT_EQ(to_f32({0.1, 1e40, -2.5}), (std::vector<float>{0.1f, INFINITY, -2.5f}));
  // The result is the plain dot product, 0.5, where a cosine would be about 0.71; inputs must
  // already have unit length. Vectors of different lengths give -1, which no positive threshold
  // accepts.
  EXPECT_EQ(similarity({1, 0}, {0.5f, 0.5f}), 0.5f);
  EXPECT_EQ(similarity({1, 0}, {1, 0, 0}), -1.0f);
}

// ---------------------------------------------------------------------------
// The stage's choices

TEST(DiarizationStage, ThreadsBudgetAndShift) {
  using speakers::stage::diarization_budget;
  using speakers::stage::diarization_threads;
  // The rule is half the processors, rounded down and kept between 1 and 4: 7 gives 3 and 64 gives
  // 4. A count of 0 gives 2 instead of the lower bound.
  const std::pair<unsigned, std::uint32_t> threads[] = {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 2},
                                                        {7, 3}, {8, 4}, {64, 4}, {0, 2}};
  for (auto [cpus, want] : threads) EXPECT_EQ(diarization_threads(cpus), want) << cpus;

  struct Case {
    double seconds;
    double budget;
    std::optional<float> shift;
  };
  // The budget equals the audio's length, kept between 600 and 3600 s. The wider shift of 0.2
  // starts just above 3600 s: exactly 3600 keeps the preset's shift, 3600.5 does not.
  const Case cases[] = {{100, 600, std::nullopt}, {1800, 1800, std::nullopt}, {3600, 3600, std::nullopt},
                        {3600.5, 3600, 0.2f},     {5000, 3600, 0.2f},          {0, 600, std::nullopt}};
  // One time is taken and passed in, so the deadline can be compared exactly instead of within a
  // tolerance.
  auto now = Clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(diarization_budget(c.seconds), std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                 std::chrono::duration<double>(c.budget)));
    auto o = speakers::stage::job_options(c.seconds, 8, now);
    EXPECT_EQ(o.shift, c.shift);
    EXPECT_EQ(o.deadline, now + diarization_budget(c.seconds));
    EXPECT_EQ(o.threads, 4u);
    // Speaker count, threshold and merge stay unset, which leaves the preset's values in force for
    // jobs.
    EXPECT_FALSE(o.speakers || o.threshold || o.merge);
  }
  // A rate of 0 must give 0 s instead of a division by zero; 8000 samples at 16 kHz are half a
  // second.
  EXPECT_EQ(speakers::stage::audio_seconds(AudioSamples{std::vector<float>(8000), 0}), 0.0);
  EXPECT_EQ(speakers::stage::audio_seconds(AudioSamples{std::vector<float>(8000), kRate}), 0.5);
}

TEST(DiarizationStage, SamplesMoveThroughTheRun) {
  auto a = dc_audio(40);
  // The buffer's address is kept so that it can be compared after each step. An equal address
  // shows that the samples were moved and not copied, which matters for hours of audio.
  const float* data = a.samples.data();
  const void* seen = nullptr;
  auto out = speakers::stage::diarize_blocking(
      std::move(a), titanet(), "/m",
      [&](const AudioSamples& audio, const DiarizationPreset&, const std::filesystem::path&, const DiarizeOptions& o) {
        seen = audio.samples.data();
        EXPECT_TRUE(o.deadline);
        return DiarizationResult{};
      });
  EXPECT_EQ(seen, data);
  EXPECT_EQ(out.audio.samples.data(), data);
  EXPECT_TRUE(out.result);
  EXPECT_FALSE(out.error);

  auto failed = speakers::stage::diarize_blocking(
      std::move(out.audio), titanet(), "/m",
      [](const AudioSamples&, const DiarizationPreset&, const std::filesystem::path&,
         const DiarizeOptions&) -> DiarizationResult { throw Error("speaker diarization failed"); });
  // The audio comes back even when the run throws, so the caller can go on using it. The exception
  // is turned into the error field, and the result stays empty.
  EXPECT_EQ(failed.audio.samples.data(), data);
  EXPECT_FALSE(failed.result);
  EXPECT_TRUE(failed.error);
}
