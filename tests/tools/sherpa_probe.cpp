// Drives the installed speech library for the tests, in a process of its own
// (a model the library cannot read may end the whole process):
//   sherpa_probe version
//   sherpa_probe abi DIR         creates both objects with debug on, paths
//                                in DIR that do not exist and distinct numbers
//   sherpa_probe extractor FILE  the run's extractor maker on FILE
//   sherpa_probe diarize MODELS  a 2-second run of the first preset
// Prints its findings on stdout, one "key=value" a line; the library's own
// configuration report goes to stderr.
#include <cstdio>
#include <exception>
#include <string>

#include "platform/sherpa.h"
#include "speakers/diarize.h"

using namespace quillfen;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  try {
    const auto& api = sherpa::api();
    if (mode == "version") {
      std::printf("version=%s\n", api.version());
      return 0;
    }
    if (mode == "abi" && argc == 3) {
      std::string dir = argv[2];
      std::string seg = dir + "/no-segmentation.onnx", emb = dir + "/no-embedding.onnx";
      sherpa::DiarizationConfig d{};
      d.segmentation.pyannote.model = seg.c_str();
      d.segmentation.pyannote.window_shift_ratio = 0.375f;
      d.segmentation.num_threads = 3;
      d.segmentation.debug = 1;
      d.segmentation.provider = "cpu";
      d.embedding.model = emb.c_str();
      d.embedding.num_threads = 5;
      d.embedding.debug = 1;
      d.embedding.provider = "cpu";
      d.clustering.num_clusters = 7;
      d.clustering.threshold = 0.625f;
      d.clustering.compute_confidence = 1;  // the run leaves it 0; 1 shows where it is read
      d.min_duration_on = 0.25f;
      d.min_duration_off = 0.75f;
      std::fflush(stdout);
      const auto* diar = api.create_diarization(&d);
      std::printf("diarization=%s\n", diar ? "made" : "null");
      if (diar) api.destroy_diarization(diar);

      sherpa::EmbeddingConfig e{};
      e.model = emb.c_str();
      e.num_threads = 6;
      e.debug = 1;
      e.provider = "cpu";
      const auto* ext = api.create_extractor(&e);
      std::printf("extractor=%s\n", ext ? "made" : "null");
      if (ext) api.destroy_extractor(ext);
      return 0;
    }
    if (mode == "extractor" && argc == 3) {
      auto ext = speakers::diarize::sherpa_backend().extractor(argv[2], 1);
      if (ext) {
        std::printf("extractor=made\ndimension=%d\n", ext->dimension());
      } else {
        std::printf("extractor=null\n");
      }
      return 0;
    }
    if (mode == "diarize" && argc == 3) {
      speakers::diarize::AudioSamples audio;
      audio.samples.assign(32000, 0.0f);
      speakers::diarize::DiarizeOptions options;
      auto r = speakers::diarize::diarize(audio, speakers::diarize::presets()[0], argv[2], options);
      std::printf("turns=%zu\n", r.turns.size());
      return 0;
    }
  } catch (const std::exception& e) {
    std::printf("error=%s\n", e.what());
    return 1;
  }
  return 2;
}
