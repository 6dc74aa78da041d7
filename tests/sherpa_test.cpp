// Our declarations of the speech library's structs against the installed
// library, through a probe in a child process: with debug on, the library
// prints every configuration value it read, so distinct values set through
// our layouts must come back in their fields.
#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/sherpa.h"
#include "support/temp_dir.h"

using namespace quillfen;

namespace {

process::Result probe(std::vector<std::string> args) {
  process::Options o;
  o.program = QUILLFEN_SHERPA_PROBE;
  o.args = std::move(args);
  o.timeout = std::chrono::seconds(120);
  return process::run(o);
}

void require_library() {
  auto r = probe({"version"});
  if (r.out.find("error=sherpa-onnx is not available") != std::string::npos) {
    GTEST_SKIP() << "speech library not installed (scripts/install-deps.sh): " << r.out;
  }
}

}  // namespace

TEST(SherpaLibrary, LoadsVersion203) {
  require_library();
  auto r = probe({"version"});
  EXPECT_EQ(r.out, "version=2.0.3\n") << r.err;
  EXPECT_TRUE(r.success());
}

TEST(SherpaLibrary, LayoutsMatchTheInstalledLibrary) {
  require_library();
  test::TempDir dir;
  auto r = probe({"abi", dir.path().string()});
  ASSERT_TRUE(r.success()) << r.out << r.err;
  EXPECT_EQ(r.out, "diarization=null\nextractor=null\n");
  auto seg = (dir / "no-segmentation.onnx").string(), emb = (dir / "no-embedding.onnx").string();
  const std::string expected[] = {
      "pyannote=OfflineSpeakerSegmentationPyannoteModelConfig(model=\"" + seg + "\", window_shift_ratio=0.375)",
      "num_threads=3, debug=True, provider=\"cpu\")",
      "embedding=SpeakerEmbeddingExtractorConfig(model=\"" + emb + "\", num_threads=5, debug=True, provider=\"cpu\")",
      "clustering=FastClusteringConfig(num_clusters=7, threshold=0.625, compute_confidence=True)",
      "min_duration_on=0.25, min_duration_off=0.75)",
      "SpeakerEmbeddingExtractorConfig(model=\"" + emb + "\", num_threads=6, debug=True, provider=\"cpu\")",
  };
  for (const auto& e : expected) EXPECT_NE(r.err.find(e), std::string::npos) << e << "\n" << r.err;
}

TEST(SherpaLibrary, MissingModelsAreClearErrors) {
  require_library();
  test::TempDir models;
  auto run = probe({"diarize", models.path().string()});
  EXPECT_EQ(run.out, "error=sherpa-onnx could not load the diarization models (pyannote-titanet-small)\n") << run.err;
  EXPECT_EQ(run.exit_code, 1);
  auto ext = probe({"extractor", (models / "missing.onnx").string()});
  EXPECT_EQ(ext.out, "extractor=null\n") << ext.err;
}
