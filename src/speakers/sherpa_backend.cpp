// The diarization objects over the speech library.
#include <limits>

#include "platform/error.h"
#include "platform/sherpa.h"
#include "speakers/diarize.h"

namespace quillfen::speakers::diarize {

namespace {

// The library counts samples in 32 bits.
std::int32_t sample_count(std::size_t n) {
  // The limit is 2147483647 samples, about 37 hours at 16 kHz. A plain cast of a larger count
  // would hand the library a wrong, possibly negative length, so the call is refused instead.
  if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw Error("too many samples for one library call");
  }
  return static_cast<std::int32_t>(n);
}

// Owns one diarization handle and frees it in the destructor. Copying is deleted because two
// owners would destroy the same handle twice. The api table is held by reference and has to
// outlive the object.
class SherpaSegmenter final : public Segmenter {
 public:
  SherpaSegmenter(const sherpa::Api& api, const sherpa::Diarization* d) : api_(api), d_(d) {}
  ~SherpaSegmenter() override { api_.destroy_diarization(d_); }
  SherpaSegmenter(const SherpaSegmenter&) = delete;
  SherpaSegmenter& operator=(const SherpaSegmenter&) = delete;

  // Copies the library's result into plain values and then releases it. Only a null result gives
  // nullopt; a run that found no segments still returns a value, with an empty segment list and
  // the library's speaker count.
  std::optional<ChunkDiarization> process(std::span<const float> samples) override {
    const auto* r = api_.diarization_process(d_, samples.data(), sample_count(samples.size()));
    if (r == nullptr) return std::nullopt;
    ChunkDiarization out;
    std::int32_t n = api_.result_num_segments(r);
    out.speakers = api_.result_num_speakers(r);
    if (n > 0) {
      const auto* segs = api_.result_sorted_segments(r);
      if (segs != nullptr) {
        out.segments.reserve(static_cast<std::size_t>(n));
        // The array belongs to the library, so its fields are copied out before destroy_segments,
        // and the result it came from is released after it.
        for (std::int32_t i = 0; i < n; ++i) out.segments.push_back({segs[i].start, segs[i].end, segs[i].speaker});
        api_.destroy_segments(segs);
      }
    }
    api_.destroy_result(r);
    return out;
  }

 private:
  const sherpa::Api& api_;
  const sherpa::Diarization* d_;
};

// Owns one extractor handle under the same no-copy rule as the segmenter. The dimension is asked
// once at construction, since it sizes every copy that compute makes.
class SherpaExtractor final : public EmbeddingExtractor {
 public:
  SherpaExtractor(const sherpa::Api& api, const sherpa::Extractor* e) : api_(api), e_(e), dim_(api.extractor_dim(e)) {}
  ~SherpaExtractor() override { api_.destroy_extractor(e_); }
  SherpaExtractor(const SherpaExtractor&) = delete;
  SherpaExtractor& operator=(const SherpaExtractor&) = delete;

  std::int32_t dimension() const override { return dim_; }

  std::optional<std::vector<float>> compute(std::span<const float> samples, std::uint32_t sample_rate) override {
    const auto* stream = api_.extractor_create_stream(e_);
    if (stream == nullptr) return std::nullopt;
    // Frees the stream on every way out of compute: the early returns, the normal return and the
    // exception sample_count may throw below.
    struct Release {
      const sherpa::Api& api;
      const sherpa::OnlineStream* s;
      ~Release() { api.destroy_stream(s); }
    } release{api_, stream};
    api_.stream_accept_waveform(stream, static_cast<std::int32_t>(sample_rate), samples.data(),
                                sample_count(samples.size()));
    // Marks the end of the input before readiness is asked, as no more samples will follow for
    // this stream.
    api_.stream_input_finished(stream);
    if (api_.extractor_is_ready(e_, stream) == 0) return std::nullopt;
    const float* v = api_.extractor_compute(e_, stream);
    if (v == nullptr) return std::nullopt;
    // The floats are copied before the library's buffer is destroyed. A dimension of zero or less
    // gives an empty vector rather than a negative range.
    std::vector<float> out(v, v + (dim_ > 0 ? dim_ : 0));
    api_.extractor_destroy_embedding(v);
    return out;
  }

 private:
  const sherpa::Api& api_;
  const sherpa::Extractor* e_;
  std::int32_t dim_;
};

}  // namespace

// Returns two factories and creates no handle itself; each looks up the library when it is called.
// Both give nullptr when the library cannot create the object, so callers must test for that.
Backend sherpa_backend() {
  Backend b;
  b.segmenter = [](const SegmenterConfig& c) -> std::unique_ptr<Segmenter> {
    const auto& api = sherpa::api();
    // The config stores bare char pointers, so these strings must be named locals that live until
    // create_diarization has returned; the same holds for the path in the extractor factory.
    std::string seg = c.segmentation.string(), emb = c.embedding.string();
    sherpa::DiarizationConfig config{};
    config.segmentation.pyannote.model = seg.c_str();
    config.segmentation.pyannote.window_shift_ratio = c.window_shift;
    config.segmentation.num_threads = static_cast<std::int32_t>(c.threads);
    config.segmentation.debug = 0;
    config.segmentation.provider = "cpu";
    config.embedding.model = emb.c_str();
    config.embedding.num_threads = static_cast<std::int32_t>(c.threads);
    config.embedding.debug = 0;
    config.embedding.provider = "cpu";
    config.clustering.num_clusters = c.clusters;
    config.clustering.threshold = c.threshold;
    config.clustering.compute_confidence = 0;
    // Both are in seconds: speech shorter than 0.3 is dropped, and a pause shorter than 0.5 within
    // one speaker is bridged.
    config.min_duration_on = 0.3f;
    config.min_duration_off = 0.5f;
    const auto* d = api.create_diarization(&config);
    if (d == nullptr) return nullptr;
    return std::make_unique<SherpaSegmenter>(api, d);
  };
  b.extractor = [](const std::filesystem::path& model, std::uint32_t threads) -> std::unique_ptr<EmbeddingExtractor> {
    const auto& api = sherpa::api();
    std::string path = model.string();
    sherpa::EmbeddingConfig config{};
    config.model = path.c_str();
    config.num_threads = static_cast<std::int32_t>(threads);
    config.debug = 0;
    config.provider = "cpu";
    const auto* e = api.create_extractor(&config);
    if (e == nullptr) return nullptr;
    return std::make_unique<SherpaExtractor>(api, e);
  };
  return b;
}

}  // namespace quillfen::speakers::diarize
