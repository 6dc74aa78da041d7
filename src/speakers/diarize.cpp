/*
 * Turns 16 kHz audio into speaker turns plus one voiceprint slot per speaker. The segmenter
 * handles 30-minute chunks, each of which gets speaker numbers of its own, and tidying then hands
 * the turns of speakers with little speech to others nearby. Unless a speaker count is given,
 * voiceprints are compared and alike speakers folded together, which also links voices across
 * chunks; a last pass computes the voiceprints that are returned. Speaker numbers double as vector
 * indices, so they are made dense again after speakers disappear. The model files must be in place
 * first, as by prepare_models: diarize derives their paths but fetches nothing.
 */
#include "speakers/diarize.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "models.h"
#include "models_hub.h"
#include "platform/error.h"
#include "platform/log.h"

namespace quillfen::speakers::diarize {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillfen::speakers::diarize";

// diarize converts a chunk index to seconds with the literal 1800.0, so this size and that factor
// have to change together.
constexpr std::size_t kChunkSamples = 28'800'000;  // 30 minutes at 16 kHz
constexpr std::size_t kMinChunkSamples = 16'000;   // one second
constexpr double kJoinGap = 0.5;
constexpr double kMinSpeakerSeconds = 6.0;
constexpr double kMinSpeakerShare = 0.0025;
constexpr double kTrim = 0.25;
constexpr double kMinWindow = 1.5;
constexpr double kMaxWindow = 10.0;
constexpr double kSpeechBudget = 120.0;
// Serves twice: as the smallest vector length that can still be scaled to one, and as a floor
// under the weight sum that consistency is divided by.
constexpr double kMinNorm = 1e-9;

constexpr PresetModelFile kSegmentation{
    "csukuangfj/sherpa-onnx-pyannote-segmentation-3-0", "9403a6902bb58e3d5ae8c7e77c3422de279db2e0", "model.onnx",
    "220ad67ca923bef2fa91f2390c786097bf305bceb5e261d4af67b38e938e1079", "MIT", 5992913};

constexpr std::string_view kEmbeddingRepo = "csukuangfj/speaker-embedding-models";
constexpr std::string_view kEmbeddingRevision = "0743f301363dec56491a490f6d6cbc9d67f9a3bf";

// Rows are filled by position; the five closing numbers are the clustering, merge, window shift,
// identify and unsure values. Both rows share one segmentation file, so it is stored once on disk.
// The id also ends up as the model name in results.
constexpr std::array<DiarizationPreset, 2> kPresets{{
    {"pyannote-titanet-small", "pyannote segmentation 3.0 + NeMo TitaNet-small", kSegmentation,
     PresetModelFile{kEmbeddingRepo, kEmbeddingRevision, "nemo_en_titanet_small.onnx",
                     "ad4a1802485d8b34c722d2a9d04249662f2ece5d28a7a039063ca22f515a789e", "Apache-2.0", 40257283},
     0.7f, 0.7f, 0.1f, 0.62f, 0.48f},
    {"pyannote-campplus-en", "pyannote segmentation 3.0 + 3D-Speaker CAM++ (English)", kSegmentation,
     PresetModelFile{kEmbeddingRepo, kEmbeddingRevision, "3dspeaker_speech_campplus_sv_en_voxceleb_16k.onnx",
                     "357a834f702b80161e5b981182c038e18553c1f2ca752ed6cec2052365d4129b", "Apache-2.0", 29596978},
     0.75f, 0.7f, 0.1f, 0.62f, 0.48f},
}};

static_assert(kSegmentation.repo.substr(0, kModelOwner.size()) == kModelOwner);
static_assert(kEmbeddingRepo.substr(0, kModelOwner.size()) == kModelOwner);

// IEEE total order as an integer key: -NaN < -inf < ... < -0 < +0 < ... < NaN.
std::int64_t order_key(double v) {
  // Among negative doubles a larger magnitude has larger bits, so the bits below the sign are
  // flipped to reverse their order. -0.0 becomes -1 and +0.0 becomes 0, which puts them side by
  // side in the right order.
  auto bits = std::bit_cast<std::int64_t>(v);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}
// A plain < is no valid sort order once a NaN is present; this one is, so the sorts below stay
// well defined for whatever value comes in.
bool total_less(double a, double b) { return order_key(a) < order_key(b); }

// Without a deadline nothing ever expires, and the exact instant of the deadline still counts as
// in time.
bool passed(const std::optional<Clock::time_point>& deadline) {
  return deadline && Clock::now() > *deadline;
}
void check_deadline(const std::optional<Clock::time_point>& deadline) {
  if (passed(deadline)) throw Error("diarization time budget exceeded");
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The highest number plus one, not the count of distinct speakers: turns of speakers 0 and 3 give
// 4. That makes it a valid size for vectors indexed by speaker, and the two counts agree once the
// turns are renumbered.
std::uint32_t speaker_count(const std::vector<SpeakerTurn>& turns) {
  std::uint32_t n = 0;
  for (const auto& t : turns) n = std::max(n, t.speaker + 1);
  return n;
}

// Norm in 64-bit over 32-bit values; none when degenerate.
std::optional<std::vector<float>> normalised(std::vector<float> v) {
  if (v.empty()) return std::nullopt;
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
  double norm = std::sqrt(sum);
  // Squares of finite floats cannot overflow a double, so a norm that is not finite means an
  // element was already infinite or NaN. A vector of zeros is refused here too, before the
  // division.
  if (!std::isfinite(norm) || norm < kMinNorm) return std::nullopt;
  for (float& x : v) x = static_cast<float>(static_cast<double>(x) / norm);
  return v;
}

// Saturating, truncating conversion of a sample position to an index.
std::size_t to_index(double position) {
  if (!(position > 0)) return 0;  // negative and NaN
  // Converting a double outside the integer's range is undefined, so such positions are clamped
  // first. The comparison has to include equality because the largest 64-bit index rounds up to
  // 2^64 as a double, one past what fits.
  if (position >= static_cast<double>(std::numeric_limits<std::size_t>::max())) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(position);
}

}  // namespace

const std::string_view kSegmentationRepo = kSegmentation.repo;

// Initialised from a constant, so the value is in place before any dynamic initialiser runs and
// cannot overwrite rows that a test program assigns before main.
std::span<const DiarizationPreset> preset_table = kPresets;

std::span<const DiarizationPreset> presets() { return preset_table; }

const DiarizationPreset* find_preset(std::string_view id) {
  for (const auto& p : preset_table) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// The segmentation file is called just "model.onnx" in its repository and becomes
// "pyannote-segmentation-3.0-model.onnx" here; other files keep their names. Both the download and
// diarize find files through this function, so a changed name has both look in the new place.
fs::path model_files(const fs::path& models, const PresetModelFile& file) {
  std::string name = file.repo == kSegmentationRepo ? fmt::format("pyannote-segmentation-3.0-{}", file.file)
                                                    : std::string(file.file);
  return models / "diarization" / name;
}

std::vector<PinnedFile> pinned_files(const DiarizationPreset& preset, const fs::path& models, std::string_view hub) {
  std::vector<PinnedFile> out;
  for (const auto* f : {&preset.segmentation, &preset.embedding}) {
    out.push_back(PinnedFile{model_files(models, *f), fmt::format("{}/{}/resolve/{}/{}", hub, f->repo, f->revision, f->file),
                             std::string(f->sha256), f->size});
  }
  return out;
}

ModelPaths prepare_models(const DiarizationPreset& preset, const fs::path& models, const DownloadProgress& progress) {
  ModelPaths paths{model_files(models, preset.segmentation), model_files(models, preset.embedding)};
  std::vector<models::DownloadItem> items;
  std::uint64_t total = 0;
  for (auto& f : pinned_files(preset, models, models::hf_endpoint())) {
    total += f.size;
    items.push_back({std::move(f.path), std::move(f.url), std::move(f.sha256), f.size});
  }
  // The download service tells fractions of the set; this observer counts bytes.
  const models::DownloadListener listener = [&](std::optional<double> fraction) {
    // For the first preset the total is 5992913 + 40257283 = 46250196 bytes, so a fraction of 0.5
    // is reported as 23125098. Updates without a fraction are not passed on.
    if (progress && fraction) progress(static_cast<std::uint64_t>(*fraction * static_cast<double>(total)), total);
  };
  with_context(fmt::format("preparing the diarization model {}", preset.id), [&] {
    models::download_verified_files(fmt::format("diarization:{}", preset.id), items, listener);
  });
  // Reached after success even if no fraction was ever reported. The pair is 1 of 1 rather than
  // bytes, so an observer sees the total change here.
  if (progress) progress(1, 1);
  return paths;
}

// ===========================================================================
// Turns

std::vector<SpeakerTurn> renumber_by_first_appearance(std::vector<SpeakerTurn> turns) {
  // Stability keeps turns with equal starts in input order, which makes the numbering below
  // repeatable.
  std::stable_sort(turns.begin(), turns.end(),
                   [](const SpeakerTurn& a, const SpeakerTurn& b) { return total_less(a.start, b.start); });
  std::map<std::uint32_t, std::uint32_t> order;
  for (auto& t : turns) {
    // The map's size is read before the insertion, so a new speaker gets the next free number:
    // speakers 5, 2, 5 in start order become 0, 1, 0.
    auto [it, fresh] = order.try_emplace(t.speaker, static_cast<std::uint32_t>(order.size()));
    t.speaker = it->second;
  }
  std::vector<SpeakerTurn> out;
  out.reserve(turns.size());
  for (const auto& t : turns) {
    // Only the last turn written is looked at, so a turn of another speaker in between prevents
    // joining. With one speaker, 0-10 and 10.4-15 become 0-15, while a gap of exactly 0.5 stays.
    // Overlap gives a negative gap and joins as well; the max keeps the later end when the second
    // turn lies inside the first.
    if (!out.empty() && out.back().speaker == t.speaker && t.start - out.back().end < kJoinGap) {
      out.back().end = std::max(out.back().end, t.end);
    } else {
      out.push_back(t);
    }
  }
  return out;
}

std::vector<SpeakerTurn> kept_turns(const std::vector<SpeakerTurn>& turns, const std::vector<bool>& kept) {
  std::vector<SpeakerTurn> out;
  for (const auto& t : turns) {
    // A speaker number beyond the end of `kept` counts as not kept.
    if (t.speaker < kept.size() && kept[t.speaker]) out.push_back(t);
  }
  return out;
}

std::vector<SpeakerTurn> reassign_short_speakers(std::vector<SpeakerTurn> turns, const std::vector<bool>& kept) {
  // Copied before any turn changes hands, so reassigned turns never attract others and the outcome
  // does not depend on the order of the loop.
  auto anchors = kept_turns(turns, kept);
  // With no kept speaker there is nobody to hand turns to. Returning here also guarantees that
  // `best` is set below.
  if (anchors.empty()) return turns;
  for (auto& t : turns) {
    if (t.speaker < kept.size() && kept[t.speaker]) continue;
    double m = (t.start + t.end) * 0.5;
    const SpeakerTurn* best = nullptr;
    double best_distance = 0;
    for (const auto& a : anchors) {
      // Zero when the midpoint lies inside the anchor, otherwise the distance to its nearer edge.
      // For a midpoint of 10, anchors 0-8 and 11-20 are 2 and 1 away, so the second wins; on a tie
      // the earlier anchor stays. The numbers left over may have gaps, which tidy_speakers closes.
      double d = m < a.start ? a.start - m : (m > a.end ? m - a.end : 0.0);
      if (best == nullptr || total_less(d, best_distance)) {
        best = &a;
        best_distance = d;
      }
    }
    t.speaker = best->speaker;
  }
  return turns;
}

std::vector<SpeakerTurn> tidy_speakers(std::vector<SpeakerTurn> turns) {
  std::uint32_t n = speaker_count(turns);
  std::vector<double> seconds(n, 0.0);
  double total = 0;
  for (const auto& t : turns) seconds[t.speaker] += t.end - t.start;
  for (double s : seconds) total += s;
  // The 6 s floor rules up to 2400 s of speech, beyond which the share takes over: 3600 s asks for
  // 9 s per speaker.
  double minimum = std::max(kMinSpeakerShare * total, kMinSpeakerSeconds);
  std::vector<bool> kept(n, false);
  bool any = false;
  for (std::uint32_t i = 0; i < n; ++i) {
    kept[i] = seconds[i] >= minimum;
    any = any || kept[i];
  }
  // When every speaker is short, all are kept, so a brief clip does not lose its speakers.
  if (!any) return renumber_by_first_appearance(std::move(turns));
  return renumber_by_first_appearance(reassign_short_speakers(std::move(turns), kept));
}

// ===========================================================================
// Voiceprints

std::vector<float> to_f32(const std::vector<double>& values) {
  std::vector<float> out;
  out.reserve(values.size());
  for (double v : values) out.push_back(static_cast<float>(v));
  return out;
}

// For unit vectors this is the cosine. The -1 for unequal lengths is the lowest cosine there is,
// so such a pair fails any threshold above it.
float similarity(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return -1.0f;
  float sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

std::vector<Window> speech_windows(const std::vector<SpeakerTurn>& turns, std::uint32_t speaker) {
  std::vector<Window> out;
  for (const auto& t : turns) {
    if (t.speaker != speaker) continue;
    // A turn needs 2 s to yield a window: 5-7 gives 5.25-6.75, exactly the minimum.
    double s = t.start + kTrim, e = t.end - kTrim;
    if (e - s >= kMinWindow) out.emplace_back(s, e);
  }
  return out;
}

std::vector<Window> embedding_windows(const std::vector<SpeakerTurn>& turns, std::uint32_t speaker) {
  auto windows = speech_windows(turns, speaker);
  // Longest first, with equal lengths left in turn order, so the limited budget goes to long
  // stretches of speech.
  std::stable_sort(windows.begin(), windows.end(), [](const Window& a, const Window& b) {
    return total_less(b.second - b.first, a.second - a.first);
  });
  std::vector<Window> pieces;
  double budget = kSpeechBudget;
  for (const auto& [start, end] : windows) {
    if (!(budget > 0)) break;
    if (!(start < end)) continue;
    double cursor = start;
    while (true) {
      double piece_end = std::min(cursor + kMaxWindow, end);
      double length = piece_end - cursor;
      // A 21 s window gives two pieces of 10 s and a rest of 1 s, which is dropped and costs no
      // budget.
      if (length >= kMinWindow) {
        pieces.emplace_back(cursor, piece_end);
        budget -= length;
      }
      // The budget is checked between pieces, not against the next piece's length: after 115 s
      // another 10 s piece is still taken, for 125 s in all.
      if (piece_end < end && budget > 0) {
        cursor = piece_end;
      } else {
        break;
      }
    }
  }
  return pieces;
}

std::optional<WindowEmbedding> compute_embedding(EmbeddingExtractor& extractor, const AudioSamples& audio,
                                                 const Window& window) {
  double rate = audio.sample_rate;
  std::size_t first = to_index(window.first * rate);
  // A turn may end slightly past the audio, so the end is clipped to the samples there are. At 16
  // kHz the window 1.5-3.0 covers samples 24000 up to 48000.
  std::size_t upper = std::min(to_index(window.second * rate), audio.samples.size());
  if (first >= upper) return std::nullopt;
  auto raw = extractor.compute(std::span<const float>(audio.samples).subspan(first, upper - first), audio.sample_rate);
  if (!raw) return std::nullopt;
  auto unit = normalised(std::move(*raw));
  if (!unit) return std::nullopt;
  // The weight is the window's length as asked for, even if the end was clipped.
  return WindowEmbedding{std::move(*unit), window.second - window.first};
}

std::vector<WindowEmbedding> window_embeddings(const std::vector<Window>& windows, EmbeddingExtractor& extractor,
                                               const AudioSamples& audio) {
  std::vector<WindowEmbedding> out;
  for (const auto& w : windows) {
    // Windows without an embedding are dropped, so positions here need not match those in
    // `windows`.
    if (auto e = compute_embedding(extractor, audio, w)) out.push_back(std::move(*e));
  }
  return out;
}

SpeakerVoiceprint speaker_voiceprint(std::uint32_t speaker, const std::vector<SpeakerTurn>& turns,
                                     const AudioSamples& audio, EmbeddingExtractor& extractor,
                                     std::optional<Clock::time_point> deadline) {
  // Checked once per speaker; a speaker already begun is finished even if the deadline passes
  // meanwhile.
  check_deadline(deadline);
  auto embeddings = window_embeddings(embedding_windows(turns, speaker), extractor, audio);
  std::vector<double> sum;
  bool any = false;
  for (const auto& e : embeddings) {
    if (!(e.weight > 0)) continue;
    if (!any) {
      sum.assign(e.embedding.size(), 0.0);
      any = true;
    } else if (e.embedding.size() != sum.size()) {
      continue;
    }
    // The first usable window fixes the vector length. Weighting by seconds lets a 10 s window
    // count twice as much as a 5 s one.
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += e.weight * static_cast<double>(e.embedding[i]);
  }
  SpeakerVoiceprint out;
  // A speaker without usable speech gets no embedding and a consistency of 0, not an error.
  if (!any) return out;
  out.embedding = normalised(to_f32(sum));
  if (!out.embedding) return out;
  double weighted = 0, weights = 0;
  for (const auto& e : embeddings) {
    weighted += e.weight * static_cast<double>(similarity(e.embedding, *out.embedding));
    weights += e.weight;
  }
  // Mean similarity of the windows to the finished voiceprint, weighted by seconds: 10 s at 0.9
  // and 5 s at 0.6 give (9 + 3) / 15 = 0.8.
  out.consistency = static_cast<float>(weighted / std::max(weights, kMinNorm));
  return out;
}

std::vector<SpeakerVoiceprint> speaker_voiceprints(std::optional<Clock::time_point> deadline,
                                                   EmbeddingExtractor& extractor, const AudioSamples& audio,
                                                   const std::vector<SpeakerTurn>& turns, std::uint32_t count) {
  std::vector<SpeakerVoiceprint> out;
  out.reserve(count);
  // One entry per speaker, with or without an embedding, so the index stays the speaker number.
  // Merging and the final result both rely on that.
  for (std::uint32_t i = 0; i < count; ++i) out.push_back(speaker_voiceprint(i, turns, audio, extractor, deadline));
  return out;
}

// ===========================================================================
// The run

namespace {

std::size_t present(const std::vector<SpeakerVoiceprint>& v) {
  return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [](const auto& p) { return p.embedding.has_value(); }));
}

// Folds speakers whose voiceprints reach the threshold into one, the most
// alike pair first, until no pair does.
std::vector<SpeakerTurn> merge_by_voiceprint(std::vector<SpeakerTurn> turns, std::vector<SpeakerVoiceprint> prints,
                                             float threshold, const std::optional<Clock::time_point>& deadline) {
  // Runs parallel to `prints`: index i is speaker i in both and in the turns, and each merge has
  // to update all three.
  std::vector<double> seconds(prints.size(), 0.0);
  for (const auto& t : turns) {
    if (t.speaker < seconds.size()) seconds[t.speaker] += t.end - t.start;
  }
  while (true) {
    std::optional<std::pair<std::size_t, std::size_t>> best;
    float best_similarity = 0;
    for (std::size_t a = 0; a < prints.size(); ++a) {
      if (!prints[a].embedding) continue;
      for (std::size_t b = a + 1; b < prints.size(); ++b) {
        if (!prints[b].embedding) continue;
        float s = similarity(*prints[a].embedding, *prints[b].embedding);
        // The strict comparison keeps the first pair found on a tie. With a threshold above -1 a
        // chosen pair has vectors of equal length, which the summing below needs.
        if (s >= threshold && (!best || s > best_similarity)) {
          best = {a, b};
          best_similarity = s;
        }
      }
    }
    if (!best) break;
    check_deadline(deadline);
    auto [a, b] = *best;
    // Speaker b becomes a, and higher numbers move down to match the erase below. Merging 0 and 2
    // out of four turns speaker 3 into 2. Since a < b, a's own index does not shift.
    for (auto& t : turns) {
      if (t.speaker == b) {
        t.speaker = static_cast<std::uint32_t>(a);
      } else if (t.speaker > b) {
        --t.speaker;
      }
    }
    const auto& va = *prints[a].embedding;
    const auto& vb = *prints[b].embedding;
    // Each voice weighs in by its speech: 30 s against 10 s mix three to one. The 1 s floor keeps
    // a weight from vanishing.
    double wa = std::max(seconds[a], 1.0), wb = std::max(seconds[b], 1.0);
    std::vector<double> sum(va.size());
    for (std::size_t i = 0; i < va.size(); ++i) {
      sum[i] = static_cast<double>(va[i]) * wa + static_cast<double>(vb[i]) * wb;
    }
    // `va` refers to this very embedding, so the sum has to be complete before the assignment.
    // Should the two voices cancel out, the embedding becomes none and the speaker takes part in
    // no further merge.
    prints[a].embedding = normalised(to_f32(sum));
    prints[a].consistency = std::min(prints[a].consistency, prints[b].consistency);
    seconds[a] += seconds[b];
    prints.erase(prints.begin() + static_cast<std::ptrdiff_t>(b));
    seconds.erase(seconds.begin() + static_cast<std::ptrdiff_t>(b));
  }
  // Renumbering first joins neighbouring turns of speakers that are now one, so tidying measures
  // the joined turns.
  return tidy_speakers(renumber_by_first_appearance(std::move(turns)));
}

// Finite times, a positive length and a non-negative speaker are what the later sums and the
// conversion to an unsigned number depend on.
bool usable(const LibrarySegment& s) {
  return std::isfinite(s.start) && std::isfinite(s.end) && s.end > s.start && s.speaker >= 0;
}

}  // namespace

DiarizationResult diarize(const AudioSamples& audio, const DiarizationPreset& preset, const fs::path& models,
                          const DiarizeOptions& options, const Backend& backend) {
  if (audio.sample_rate != 16000) {
    throw Error(fmt::format("diarization needs 16 kHz audio, got {} Hz", audio.sample_rate));
  }
  float shift = options.shift.value_or(preset.window_shift);
  // Phrased as a negated range so that NaN is refused too.
  if (!(shift > 0.0f && shift <= 1.0f)) throw Error(fmt::format("window shift must be in (0, 1], got {}", shift));

  auto started = Clock::now();
  SegmenterConfig config;
  config.segmentation = model_files(models, preset.segmentation);
  config.embedding = model_files(models, preset.embedding);
  config.window_shift = shift;
  config.threads = options.threads;
  config.clusters = options.speakers ? static_cast<std::int32_t>(*options.speakers) : -1;
  config.threshold = options.threshold.value_or(preset.clustering_threshold);

  auto segmenter = backend.segmenter(config);
  if (!segmenter) throw Error(fmt::format("sherpa-onnx could not load the diarization models ({})", preset.id));

  std::vector<SpeakerTurn> turns;
  std::uint32_t earlier_speakers = 0;
  const auto& samples = audio.samples;
  for (std::size_t i = 0; i * kChunkSamples < samples.size(); ++i) {
    std::size_t first = i * kChunkSamples;
    std::size_t length = std::min(kChunkSamples, samples.size() - first);
    // Skips a short tail, and also a whole clip under one second, which then yields a result
    // without turns.
    if (length < kMinChunkSamples) continue;
    check_deadline(options.deadline);
    double offset = static_cast<double>(i) * 1800.0;
    auto chunk_started = Clock::now();
    auto result = segmenter->process(std::span<const float>(samples).subspan(first, length));
    if (!result) throw Error("speaker diarization failed");
    log::info(kTarget, "diarization chunk",
              {{"chunk", i}, {"seconds", static_cast<double>(length) / 16000.0}, {"took", since(chunk_started)},
               {"segments", result->segments.size()}, {"speakers", result->speakers}});
    // The library's numbers mean something only within one chunk, so each chunk maps them afresh.
    // If chunk 0 has speakers 0 and 1, speaker 0 of chunk 1 becomes 2, and only the voiceprint
    // merge can find that it is the same voice.
    std::map<std::int32_t, std::uint32_t> local;
    for (const auto& s : result->segments) {
      if (!usable(s)) continue;
      auto [it, fresh] = local.try_emplace(s.speaker, static_cast<std::uint32_t>(local.size()));
      turns.push_back(SpeakerTurn{static_cast<double>(s.start) + offset, static_cast<double>(s.end) + offset,
                                  earlier_speakers + it->second});
    }
    // Counts the speakers that had usable segments rather than the library's own figure, so the
    // numbering has no gaps.
    earlier_speakers += static_cast<std::uint32_t>(local.size());
  }
  turns = renumber_by_first_appearance(std::move(turns));
  log::info(kTarget, "diarization segmented",
            {{"speakers", speaker_count(turns)}, {"turns", turns.size()}, {"took", since(started)}});

  auto extractor = backend.extractor(config.embedding, options.threads);
  if (!extractor) {
    throw Error(fmt::format("sherpa-onnx could not load the speaker-embedding model ({})", preset.id));
  }
  // Comes before the voiceprints so that none are computed for speakers about to be dissolved.
  turns = tidy_speakers(std::move(turns));

  if (!options.speakers) {
    float threshold = options.merge.value_or(preset.merge_threshold);
    auto prints_started = Clock::now();
    auto prints = speaker_voiceprints(options.deadline, *extractor, audio, turns, speaker_count(turns));
    log::info(kTarget, "diarization voiceprints",
              {{"speakers", present(prints)}, {"turns", turns.size()}, {"took", since(prints_started)}});
    turns = merge_by_voiceprint(std::move(turns), std::move(prints), threshold, options.deadline);
  }

  auto final_started = Clock::now();
  std::uint32_t n = speaker_count(turns);
  // Computed anew because merging and tidying may have changed who owns which turn; the returned
  // voiceprints then belong to the returned turns.
  auto prints = speaker_voiceprints(options.deadline, *extractor, audio, turns, n);
  log::info(kTarget, "diarization final voiceprints",
            {{"speakers", present(prints)}, {"turns", turns.size()}, {"took", since(final_started)}});

  DiarizationResult out;
  out.turns = std::move(turns);
  // Both vectors grow together, so index i is speaker i of the turns in each.
  for (auto& p : prints) {
    out.embeddings.push_back(std::move(p.embedding));
    out.consistency.push_back(p.consistency);
  }
  out.model = std::string(preset.id);
  out.seconds = since(started);
  return out;
}

DiarizationResult diarize(const AudioSamples& audio, const DiarizationPreset& preset, const fs::path& models,
                          const DiarizeOptions& options) {
  return diarize(audio, preset, models, options, sherpa_backend());
}

}  // namespace quillfen::speakers::diarize
