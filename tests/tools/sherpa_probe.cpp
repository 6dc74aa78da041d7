// Drives the installed speech library for the tests, in a process of its own
// (a model the library cannot read may end the whole process):
//   sherpa_probe version
//   sherpa_probe abi DIR         creates both objects with debug on, paths
//                                in DIR that do not exist and distinct numbers
//   sherpa_probe extractor FILE  the run's extractor maker on FILE
//   sherpa_probe diarize MODELS  a 2-second run of the first preset
//   sherpa_probe voices MODELS VOICES
//                                the run of the fixture preset over its
//                                files in MODELS, on VOICES: seconds of
//                                "low", "high" and "silence", e.g.
//                                low:17,high:14
//   sherpa_probe recognizer-abi DIR
//                                creates the offline recognizer the same way
//   sherpa_probe decode FOLDER AUDIO
//                                the engine's run over the model files in
//                                FOLDER, on AUDIO: seconds of "tone" and
//                                "silence", e.g. tone:1,silence:1,tone:1
//   sherpa_probe builtin MODELS HUB TABLE
//                                the engine's run of a second of tone with its
//                                own recognizer maker, the model files
//                                fetched from HUB into MODELS and checked
//                                against the digests and sizes of the files
//                                in TABLE (a fixture); a failed fetch also
//                                prints the owner's sentence as registry=
// Prints its findings on stdout, one "key=value" a line; the library's own
// configuration report goes to stderr.
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "models.h"
#include "platform/crypto.h"
#include "platform/sherpa.h"
#include "speakers/diarize.h"
#include "support/diarization_fixture.h"
#include "support/tsan_suppressions.h"
#include "transcribe/parakeet.h"

using namespace quillfen;

namespace {

// "tone:1,silence:0.5" -> 16 kHz samples: a 440 Hz tone at half scale, or zeros.
DecodedAudio make_audio(const std::string& spec) {
  DecodedAudio audio;
  std::stringstream parts(spec);
  std::string part;
  while (std::getline(parts, part, ',')) {
    const auto colon = part.find(':');
    const std::string kind = part.substr(0, colon);
    const auto n = static_cast<size_t>(std::stod(part.substr(colon + 1)) * 16000);
    for (size_t i = 0; i < n; ++i) {
      const size_t at = audio.samples.size();
      audio.samples.push_back(kind == "tone" ? 0.5f * std::sin(2.0 * M_PI * 440.0 * at / 16000.0) : 0.0f);
    }
  }
  return audio;
}

void recognizer_abi(const sherpa::Api& api, const std::string& dir) {
  auto path = [&](const char* name) { return dir + "/" + name; };
  const std::string enc = path("t-encoder.onnx"), dec = path("t-decoder.onnx"), join = path("t-joiner.onnx"),
                    tokens = path("tokens.txt"), lm = path("lm.onnx"), hot = path("hotwords.txt"),
                    fsts = path("rule.fst"), fars = path("rule.far"), dict = path("dict"), lexicon = path("lexicon.txt"),
                    hr_fsts = path("hr.fst"), graph = path("graph.fst"), bpe = path("bpe.vocab");
  sherpa::OfflineRecognizerConfig c{};
  c.feat_config.sample_rate = 16000;
  c.feat_config.feature_dim = 80;
  c.model_config.transducer = {enc.c_str(), dec.c_str(), join.c_str()};
  c.model_config.tokens = tokens.c_str();
  c.model_config.num_threads = 3;
  c.model_config.debug = 1;
  c.model_config.provider = "cpu";
  c.model_config.model_type = "nemo_transducer";
  c.model_config.modeling_unit = "bpe";
  c.model_config.bpe_vocab = bpe.c_str();
  c.model_config.whisper.tail_paddings = 13;
  c.model_config.funasr_nano.max_new_tokens = 17;
  c.model_config.funasr_nano.temperature = 0.125f;
  c.model_config.funasr_nano.top_p = 0.875f;
  c.model_config.funasr_nano.seed = 19;
  c.model_config.qwen3_asr.max_total_len = 23;
  c.model_config.qwen3_asr.max_new_tokens = 29;
  c.model_config.qwen3_asr.temperature = 0.25f;
  c.model_config.qwen3_asr.top_p = 0.75f;
  c.model_config.qwen3_asr.seed = 31;
  c.lm_config.model = lm.c_str();
  c.lm_config.scale = 0.375f;
  c.decoding_method = "modified_beam_search";
  c.max_active_paths = 7;
  c.hotwords_file = hot.c_str();
  c.hotwords_score = 2.5f;
  c.rule_fsts = fsts.c_str();
  c.rule_fars = fars.c_str();
  c.blank_penalty = 0.625f;
  c.hr.dict_dir = dict.c_str();
  c.hr.lexicon = lexicon.c_str();
  c.hr.rule_fsts = hr_fsts.c_str();
  c.ctc_fst_graph = graph.c_str();
  c.ctc_fst_max_active = 11;
  std::fflush(stdout);
  const auto* r = api.create_recognizer(&c);
  std::printf("recognizer=%s\n", r ? "made" : "null");
  if (r) api.destroy_recognizer(r);
}

void print_transcript(const transcribe::Transcript& t) {
  for (const auto& cue : t.cues) {
    std::printf("cue=%.2f-%.2f %s\n", cue.start, cue.end, cue.text.c_str());
    for (const auto& w : cue.words.value_or(std::vector<Word>{})) {
      std::printf("word=%.2f-%.2f %s\n", w.start, w.end, w.text.c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  try {
    if (mode == "decode" && argc == 4) {
      const DecodedAudio audio = make_audio(argv[3]);
      auto t = transcribe::parakeet::run_parakeet(argv[2], transcribe::AudioInput::decoded(audio), {},
                                                  [](const std::filesystem::path& folder) {
                                                    return transcribe::parakeet::open_recognizer(folder);
                                                  });
      print_transcript(t);
      return 0;
    }
    if (mode == "builtin" && argc == 5) {
      models::public_hub_base = argv[3];
      std::vector<std::string> digests;
      for (const auto& row : models::PARAKEET_FILES) {
        digests.push_back(crypto::sha256_file_hex(std::filesystem::path(argv[4]) / std::string(row.name)));
      }
      models::parakeet_files.clear();
      for (size_t i = 0; i < digests.size(); ++i) {
        const std::string_view name = models::PARAKEET_FILES[i].name;
        models::parakeet_files.push_back(
            {name, digests[i], std::filesystem::file_size(std::filesystem::path(argv[4]) / std::string(name))});
      }
      try {
        auto t = transcribe::parakeet::run_parakeet(models::parakeet_model_dir(argv[2]),
                                                    transcribe::AudioInput::decoded(make_audio("tone:1")), {}, {});
        print_transcript(t);
      } catch (const std::exception&) {
        if (auto st = models::download_status(std::string(models::PARAKEET_MODEL_ID)); st && st->error) {
          std::printf("registry=%s\n", st->error->c_str());
        }
        throw;
      }
      return 0;
    }
    const auto& api = sherpa::api();
    if (mode == "recognizer-abi" && argc == 3) {
      recognizer_abi(api, argv[2]);
      return 0;
    }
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
    if (mode == "voices" && argc == 4) {
      speakers::diarize::AudioSamples audio;
      audio.samples = test::voices(test::parse_voices(argv[3]));
      auto r = speakers::diarize::diarize(audio, test::fixture_preset(), argv[2], {});
      std::printf("speakers=%zu\n", r.embeddings.size());
      for (const auto& t : r.turns) std::printf("turn=%.2f-%.2f %u\n", t.start, t.end, t.speaker);
      for (std::size_t i = 0; i < r.embeddings.size(); ++i) {
        std::printf("voiceprint=%zu %s\n", i, r.embeddings[i] ? "yes" : "no");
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
    std::fflush(stdout);
    return 1;
  }
  return 2;
}
