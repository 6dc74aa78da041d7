#include "fingerprint.h"
#include "fingerprint_stream.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <numbers>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/os.h"
#include "text_unicode.h"

namespace quillfen::fingerprint {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// Transform tables, built once and shared read-only by every caller.

// The real 1024-point transform is computed as a 512-point complex one over
// the even (real part) and odd (imaginary part) samples, then split into the
// spectrum of the real signal. Same unnormalised result, half the work.
constexpr std::size_t kHalf = kFftSize / 2;  // 512-point complex transform
constexpr std::size_t kHop = 512;            // samples from one frame to the next

struct Tables {
  // Hann window, split into the samples that feed the real and the
  // imaginary part of the half-length transform.
  alignas(64) std::array<float, kHalf> window_even{};
  alignas(64) std::array<float, kHalf> window_odd{};
  // Bit-reversed position of each input index of the 512-point transform.
  std::array<std::uint16_t, kHalf> bitrev{};
  // Twiddles of every stage, each stage's run contiguous so that its
  // butterflies read them in order: the stage of half-size h at [h, 2h).
  alignas(64) std::array<float, kHalf> stage_cos{};
  alignas(64) std::array<float, kHalf> stage_sin{};
  // e^(−2πik/1024) for the split into the real signal's spectrum.
  alignas(64) std::array<float, kHalf> split_cos{};
  alignas(64) std::array<float, kHalf> split_sin{};

  Tables() {
    for (std::size_t k = 0; k < kFftSize; ++k) {
      const double w = 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / 1023.0));
      (k % 2 == 0 ? window_even : window_odd)[k / 2] = static_cast<float>(w);
    }
    const unsigned bits = static_cast<unsigned>(std::countr_zero(kHalf));
    for (std::size_t i = 0; i < kHalf; ++i) {
      std::size_t r = 0;
      for (unsigned b = 0; b < bits; ++b) r |= ((i >> b) & 1u) << (bits - 1 - b);
      bitrev[i] = static_cast<std::uint16_t>(r);
    }
    for (std::size_t h = 1; h < kHalf; h *= 2) {
      for (std::size_t j = 0; j < h; ++j) {
        const double theta = -2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(2 * h);
        stage_cos[h + j] = static_cast<float>(std::cos(theta));
        stage_sin[h + j] = static_cast<float>(std::sin(theta));
      }
    }
    for (std::size_t k = 0; k < kHalf; ++k) {
      const double theta = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(kFftSize);
      split_cos[k] = static_cast<float>(std::cos(theta));
      split_sin[k] = static_cast<float>(std::sin(theta));
    }
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

// The butterflies of one stage of half-size h over the whole array. Written
// over plain restrict pointers so that the inner loop vectorises.
[[gnu::always_inline]] inline void stage(float* __restrict re, float* __restrict im, const float* __restrict wr,
                  const float* __restrict wi, std::size_t h, std::size_t n) {
  for (std::size_t k = 0; k < n; k += 2 * h) {
    float* __restrict r0 = re + k;
    float* __restrict i0 = im + k;
    float* __restrict r1 = re + k + h;
    float* __restrict i1 = im + k + h;
    for (std::size_t j = 0; j < h; ++j) {
      const float tr = wr[j] * r1[j] - wi[j] * i1[j];
      const float ti = wr[j] * i1[j] + wi[j] * r1[j];
      r1[j] = r0[j] - tr;
      i1[j] = i0[j] - ti;
      r0[j] += tr;
      i0[j] += ti;
    }
  }
}

// 512-point transform of data already in bit-reversed order.
[[gnu::always_inline]] inline void fft512_bitreversed(float* re, float* im) {
  const Tables& t = tables();
  // Sizes 2 and 4 together: twiddles 1 and −i need no multiplication.
  for (std::size_t k = 0; k < kHalf; k += 4) {
    const float ar = re[k] + re[k + 1], ai = im[k] + im[k + 1];
    const float br = re[k] - re[k + 1], bi = im[k] - im[k + 1];
    const float cr = re[k + 2] + re[k + 3], ci = im[k + 2] + im[k + 3];
    const float dr = re[k + 2] - re[k + 3], di = im[k + 2] - im[k + 3];
    re[k] = ar + cr;
    im[k] = ai + ci;
    re[k + 2] = ar - cr;
    im[k + 2] = ai - ci;
    // (dr + i·di) · (−i) = di − i·dr
    re[k + 1] = br + di;
    im[k + 1] = bi - dr;
    re[k + 3] = br - di;
    im[k + 3] = bi + dr;
  }
  for (std::size_t h = 4; h < kHalf; h *= 2) stage(re, im, &t.stage_cos[h], &t.stage_sin[h], h, kHalf);
}

// Everything one frame needs, reused across the frames of one call.
struct FrameWork {
  alignas(64) std::array<float, kHalf> re{};
  alignas(64) std::array<float, kHalf> im{};
  alignas(64) std::array<float, kBins> mags{};
};

// The real signal's magnitudes from the half-length transform Z:
// X[k] = E[k] + W^k·O[k] with E = (Z[k] + conj Z[N−k]) / 2 and
// O = (Z[k] − conj Z[N−k]) / 2i. Bin 0 pairs with itself; the others run
// against a falling partner, which vectorises only without the wrap.
[[gnu::always_inline]] inline void split_magnitudes(const float* __restrict re, const float* __restrict im,
                                                    const float* __restrict wr, const float* __restrict wi,
                                                    float* __restrict mags) {
  const auto bin = [&](std::size_t k, std::size_t m) {
    const float a = re[k], b = im[k], c = re[m], d = im[m];
    const float er = 0.5f * (a + c), ei = 0.5f * (b - d);
    const float orr = 0.5f * (b + d), oi = 0.5f * (c - a);
    const float xr = er + (wr[k] * orr - wi[k] * oi);
    const float xi = ei + (wr[k] * oi + wi[k] * orr);
    return std::sqrt(xr * xr + xi * xi);
  };
  mags[0] = bin(0, 0);
  for (std::size_t k = 1; k < kHalf; ++k) mags[k] = bin(k, kHalf - k);
}

// Magnitudes of the windowed 1024 samples at `x` into work.mags. Built for
// AVX2 beside the baseline, never with FMA: a fused multiply-add rounds
// differently, and marks must come out the same on every machine. The
// loader picks the build before a sanitizer's runtime is up, which the
// sanitizers' own code in the picker needs, so their builds keep the
// baseline alone.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define QUILLFEN_PROCESSOR_BUILDS
#else
#define QUILLFEN_PROCESSOR_BUILDS __attribute__((target_clones("avx2", "default")))
#endif
QUILLFEN_PROCESSOR_BUILDS void frame_magnitudes(const float* x, FrameWork& work) {
  const Tables& t = tables();
  float* re = work.re.data();
  float* im = work.im.data();
  for (std::size_t n = 0; n < kHalf; ++n) {
    const std::size_t r = t.bitrev[n];
    re[r] = x[2 * n] * t.window_even[n];
    im[r] = x[2 * n + 1] * t.window_odd[n];
  }
  fft512_bitreversed(re, im);
  split_magnitudes(re, im, t.split_cos.data(), t.split_sin.data(), work.mags.data());
}

// The peaks of one frame's kBins magnitudes into `out` (room for
// params.peaks_per_frame); returns how many.
std::size_t peaks_of_frame(const float* mags, const MarkParams& params, Peak* out) {
  const std::size_t keep = params.peaks_per_frame;
  if (keep == 0) return 0;
  float sum = 0;
  for (std::size_t k = 0; k < kBins; ++k) sum += mags[k];
  const float threshold = (sum / static_cast<float>(kBins)) * params.peak_factor;
  // Keep the strongest `keep`, strongest first; a later bin displaces a kept
  // one only when strictly stronger, so equal magnitudes keep the lower bin.
  std::size_t n = 0;
  for (std::uint32_t bin = 2; bin < kBins; ++bin) {
    const float m = mags[bin];
    if (!(m > threshold)) continue;
    if (n == keep && !(m > out[n - 1].magnitude)) continue;
    std::size_t i = n < keep ? n++ : keep - 1;
    while (i > 0 && m > out[i - 1].magnitude) {
      out[i] = out[i - 1];
      --i;
    }
    out[i] = Peak{bin, m};
  }
  std::sort(out, out + n, [](const Peak& x, const Peak& y) { return x.bin < y.bin; });
  return n;
}

// The n-th sample of the 8 kHz signal, read straight from the input with the
// same arithmetic as resample_to_8k, so compute_marks need not hold a copy.
struct Resampler {
  std::span<const float> x;
  enum class Mode { copy, pairs, pick, none } mode = Mode::none;
  double ratio = 0;
  std::size_t length = 0;

  Resampler(std::span<const float> samples, std::uint32_t rate) : x(samples) {
    if (rate == 0) return;
    if (std::abs(static_cast<double>(rate) - 8000.0) < 1.0) {
      mode = Mode::copy;
      length = x.size();
    } else if (rate == 16000) {
      mode = Mode::pairs;
      length = x.size() / 2;
    } else {
      mode = Mode::pick;
      ratio = 8000.0 / static_cast<double>(rate);
      const double len = std::floor(static_cast<double>(x.size()) * ratio);
      length = len <= 0 ? 0
               : len >= static_cast<double>(std::numeric_limits<std::size_t>::max())
                   ? std::numeric_limits<std::size_t>::max()
                   : static_cast<std::size_t>(len);
    }
  }

  // Writes samples [first, first + count) of the 8 kHz signal to `out`.
  void fill(std::size_t first, std::size_t count, float* __restrict out) const {
    switch (mode) {
      case Mode::copy:
        std::copy_n(x.data() + first, count, out);
        break;
      case Mode::pairs: {
        const float* __restrict in = x.data() + 2 * first;
        for (std::size_t i = 0; i < count; ++i) out[i] = (in[2 * i] + in[2 * i + 1]) * 0.5f;
        break;
      }
      case Mode::pick:
        for (std::size_t i = 0; i < count; ++i) {
          const double pos = std::floor(static_cast<double>(first + i) / ratio);
          const std::size_t j = pos >= static_cast<double>(x.size() - 1) ? x.size() - 1 : static_cast<std::size_t>(pos);
          out[i] = x[j];
        }
        break;
      case Mode::none:
        break;
    }
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Marks

std::vector<float> resample_to_8k(std::span<const float> samples, std::uint32_t sample_rate) {
  const Resampler r(samples, sample_rate);
  std::vector<float> out(r.length);
  r.fill(0, r.length, out.data());
  return out;
}

std::vector<float> fft_magnitudes(std::span<float> re, std::span<float> im) {
  const std::size_t n = std::min(re.size(), im.size());
  if (n == 0 || !std::has_single_bit(n)) return {};
  const unsigned bits = static_cast<unsigned>(std::countr_zero(n));
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t r = 0;
    for (unsigned b = 0; b < bits; ++b) r |= ((i >> b) & 1u) << (bits - 1 - b);
    if (r > i) {
      std::swap(re[i], re[r]);
      std::swap(im[i], im[r]);
    }
  }
  std::vector<float> wr(n / 2), wi(n / 2);
  for (std::size_t h = 1; h < n; h *= 2) {
    for (std::size_t j = 0; j < h; ++j) {
      const double theta = -2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(2 * h);
      wr[j] = static_cast<float>(std::cos(theta));
      wi[j] = static_cast<float>(std::sin(theta));
    }
    stage(re.data(), im.data(), wr.data(), wi.data(), h, n);
  }
  std::vector<float> mags(n / 2);
  for (std::size_t k = 0; k < n / 2; ++k) mags[k] = std::sqrt(re[k] * re[k] + im[k] * im[k]);
  return mags;
}

std::vector<std::vector<Peak>> frame_peaks(std::span<const float> magnitudes, const MarkParams& params) {
  const std::size_t frames = magnitudes.size() / kBins;
  std::vector<std::vector<Peak>> out(frames);
  std::vector<Peak> buffer(params.peaks_per_frame);
  for (std::size_t f = 0; f < frames; ++f) {
    const std::size_t n = peaks_of_frame(magnitudes.data() + f * kBins, params, buffer.data());
    out[f].assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return out;
}

namespace {

// Frames are independent of one another, so a long signal's are shared out
// in contiguous ranges, each thread writing only its own. A few threads are
// enough to take fingerprinting off a job's critical path without crowding
// an engine that may be running beside it.
constexpr unsigned kMarkThreads = 4;
// Below these, one thread: starting more would cost more than it saves.
constexpr std::size_t kFramesPerThread = 4096;
constexpr std::size_t kMarksPerThread = 1 << 18;

// Threads for `items`, at least `per_thread` each.
unsigned threads_for(std::size_t items, std::size_t per_thread) {
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t by_size = std::max<std::size_t>(1, items / per_thread);
  return static_cast<unsigned>(std::min<std::size_t>({kMarkThreads, hw, by_size}));
}

// Calls fn(part, begin, end) for `parts` contiguous ranges of [0, n), the
// first on the calling thread; an exception from any part is rethrown.
template <class F>
void for_ranges(std::size_t n, unsigned parts, F&& fn) {
  auto bounds = [&](unsigned i) { return n * i / parts; };
  std::vector<std::exception_ptr> errors(parts);
  {
    std::vector<std::jthread> others;
    others.reserve(parts - 1);
    for (unsigned i = 1; i < parts; ++i) {
      others.emplace_back([&, i] {
        try {
          fn(i, bounds(i), bounds(i + 1));
        } catch (...) {
          errors[i] = std::current_exception();
        }
      });
    }
    try {
      fn(0u, bounds(0), bounds(1));
    } catch (...) {
      errors[0] = std::current_exception();
    }
  }
  for (const auto& e : errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace

namespace {

// Every frame's peaks, flat (frame f's at [f·keep, f·keep + counts[f])), with
// its strongest peak for the target search.
struct FramePeaks {
  std::vector<Peak> peaks;
  std::vector<std::uint32_t> counts;
  std::vector<Peak> best;

  explicit FramePeaks(std::size_t frames, std::size_t keep) : peaks(frames * keep), counts(frames), best(frames) {}
};

// Pass 1 over frames [first, end) of `frames`. `fill(at, count, out)` writes
// 8 kHz samples [at, at + count) counted from frame `first`'s start.
template <class Fill>
void peaks_of_frames(std::size_t first, std::size_t end, const MarkParams& params, const Fill& fill,
                     FramePeaks& out, std::size_t out_first) {
  if (first == end) return;
  const std::size_t keep = params.peaks_per_frame;
  FrameWork work;
  // The 8 kHz signal of the current frame: its second half is the next
  // frame's first half, so each step fills only kHop new samples.
  alignas(64) std::array<float, kFftSize> frame{};
  fill(0, kHop, frame.data() + kHop);
  for (std::size_t f = first; f < end; ++f) {
    std::copy_n(frame.data() + kHop, kHop, frame.data());
    fill((f - first) * kHop + kHop, kHop, frame.data() + kHop);
    frame_magnitudes(frame.data(), work);
    const std::size_t at = f - out_first;
    Peak* p = out.peaks.data() + at * keep;
    out.counts[at] = static_cast<std::uint32_t>(peaks_of_frame(work.mags.data(), params, p));
    // Inside one frame the strongest peak wins, the later (higher) bin on a tie.
    for (std::size_t i = 0; i < out.counts[at]; ++i)
      if (i == 0 || !(p[i].magnitude < out.best[at].magnitude)) out.best[at] = p[i];
  }
}

// Passes 2 and 3: each anchor paired with the strongest peak of every target
// zone, the marks in frame order.
std::vector<Mark> marks_of_peaks(const FramePeaks& fp, std::size_t frames, const MarkParams& params) {
  if (frames == 0) return {};
  const std::size_t keep = params.peaks_per_frame;
  const unsigned parts = threads_for(frames, kFramesPerThread);
  const auto& counts = fp.counts;
  const auto& best = fp.best;
  const auto& peaks = fp.peaks;
  const std::uint64_t min_d = std::max<std::uint32_t>(params.min_delta, 1);
  const std::uint64_t max_d = std::max<std::uint64_t>(params.max_delta, min_d);
  const std::uint64_t zones = std::max<std::uint32_t>(params.zones, 1);
  const std::uint64_t width = std::max<std::uint64_t>((max_d - min_d + 1) / zones, 1);
  const std::uint64_t last = frames - 1;
  // Calls emit(frame, hash) for each mark of frames [first, end), in order.
  auto marks_of = [&](std::size_t first, std::size_t end, auto&& emit) {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> targets;  // (bin, frame)
    targets.reserve(zones);
    for (std::uint64_t f = first; f < end; ++f) {
      if (counts[f] == 0) continue;
      targets.clear();
      for (std::uint64_t z = 0; z < zones; ++z) {
        const std::uint64_t lo = f + min_d + z * width;
        std::uint64_t hi = z + 1 == zones ? f + max_d : std::min(f + min_d + (z + 1) * width - 1, f + max_d);
        hi = std::min(hi, last);
        if (lo > hi) continue;
        std::optional<std::pair<Peak, std::uint64_t>> strongest;
        for (std::uint64_t t = lo; t <= hi; ++t) {
          if (counts[t] == 0) continue;
          if (!strongest || best[t].magnitude > strongest->first.magnitude) strongest.emplace(best[t], t);
        }
        if (strongest) targets.emplace_back(strongest->first.bin, strongest->second);
      }
      const Peak* p = peaks.data() + f * keep;
      for (std::size_t i = 0; i < counts[f]; ++i) {
        for (const auto& [bin, tf] : targets) {
          emit(f, (p[i].bin << 23) | ((bin << 14) & 0x7fc000u) | (static_cast<std::uint32_t>(tf - f) & 0x3fffu));
        }
      }
    }
  };
  // Counted first, so that each range writes its marks in place in the one
  // vector returned: no second copy of them is ever held.
  std::vector<std::size_t> offsets(parts + 1, 0);
  for_ranges(frames, parts, [&](unsigned part, std::size_t first, std::size_t end) {
    std::size_t count = 0;
    marks_of(first, end, [&](std::uint64_t, std::uint32_t) { ++count; });
    offsets[part + 1] = count;
  });
  for (unsigned i = 0; i < parts; ++i) offsets[i + 1] += offsets[i];
  std::vector<Mark> marks(offsets[parts]);
  for_ranges(frames, parts, [&](unsigned part, std::size_t first, std::size_t end) {
    Mark* out = marks.data() + offsets[part];
    marks_of(first, end, [&](std::uint64_t f, std::uint32_t hash) { *out++ = Mark{f, hash}; });
  });
  return marks;
}

}  // namespace

std::vector<Mark> compute_marks(std::span<const float> samples, std::uint32_t sample_rate,
                                const MarkParams& params) {
  const Resampler source(samples, sample_rate);
  const std::size_t n = source.length;
  if (n < kFftSize) return {};
  const std::size_t frames = (n - kFftSize) / kHop + 1;
  const unsigned parts = threads_for(frames, kFramesPerThread);
  FramePeaks fp(frames, params.peaks_per_frame);
  for_ranges(frames, parts, [&](unsigned, std::size_t first, std::size_t end) {
    peaks_of_frames(
        first, end, params,
        [&](std::size_t at, std::size_t count, float* out) { source.fill(first * kHop + at, count, out); }, fp, 0);
  });
  return marks_of_peaks(fp, frames, params);
}

// ---------------------------------------------------------------------------
// Marks of a signal that is still arriving

namespace {
// Frames per piece of work: about a minute of audio, so that the helpers
// keep up with a decode without waking for every read.
constexpr std::size_t kStreamFrames = 1024;
}  // namespace

struct MarkStream::Impl {
  MarkParams params;
  unsigned most_threads = 1;

  // The 8 kHz signal not yet handed out, from sample `base` on.
  std::vector<float> pending;
  std::size_t base = 0;
  bool have_odd = false;
  float odd = 0;
  std::size_t next_frame = 0;  // the first frame not yet handed out

  struct Piece {
    std::size_t first = 0, end = 0;
    std::vector<float> signal;  // from frame `first`'s start to frame `end - 1`'s end
  };
  struct Done {
    std::size_t first = 0, end = 0;
    FramePeaks peaks{0, 0};
  };

  std::mutex lock;
  std::condition_variable wake;     // work queued, or the end
  std::condition_variable settled;  // a piece finished
  std::deque<Piece> queue;
  std::vector<Done> done;
  std::size_t busy = 0;
  std::size_t idle = 0;
  bool closing = false;
  std::exception_ptr error;
  std::vector<std::thread> threads;

  Done run(const Piece& piece) const {
    Done d{piece.first, piece.end, FramePeaks(piece.end - piece.first, params.peaks_per_frame)};
    peaks_of_frames(
        piece.first, piece.end, params,
        [&](std::size_t at, std::size_t count, float* out) { std::copy_n(piece.signal.data() + at, count, out); },
        d.peaks, piece.first);
    return d;
  }

  void helper() {
    std::unique_lock held(lock);
    for (;;) {
      ++idle;
      wake.wait(held, [&] { return closing || !queue.empty(); });
      --idle;
      if (queue.empty()) return;
      Piece piece = std::move(queue.front());
      queue.pop_front();
      ++busy;
      held.unlock();
      std::optional<Done> d;
      std::exception_ptr failed;
      try {
        d.emplace(run(piece));
      } catch (...) {
        failed = std::current_exception();
      }
      held.lock();
      --busy;
      if (d) done.push_back(std::move(*d));
      if (failed && !error) error = failed;
      settled.notify_all();
    }
  }

  void hand_out(Piece piece) {
    std::lock_guard held(lock);
    queue.push_back(std::move(piece));
    if (idle == 0 && threads.size() < most_threads) {
      try {
        threads.emplace_back([this] { helper(); });
      } catch (const std::system_error& e) {
        // Out of threads: the helpers there are take the piece in turn;
        // with none, nothing would, and the decode fails with the reason.
        if (threads.empty()) {
          queue.clear();
          if (!error) {
            error = std::make_exception_ptr(
                Error(fmt::format("could not start a thread for the fingerprint marks: {}", e.what())));
          }
          std::rethrow_exception(error);
        }
      }
    }
    wake.notify_one();
  }

  // Hands out whole pieces of the frames that are complete; with `last`,
  // every remaining complete frame.
  void dispatch(bool last) {
    const std::size_t have = base + pending.size();
    const std::size_t complete = have < kFftSize ? 0 : (have - kFftSize) / kHop + 1;
    while (complete > next_frame && (last || complete - next_frame >= kStreamFrames)) {
      const std::size_t end = std::min(complete, next_frame + kStreamFrames);
      Piece piece;
      piece.first = next_frame;
      piece.end = end;
      const std::size_t from = next_frame * kHop - base;
      const std::size_t to = (end - 1) * kHop + kFftSize - base;
      piece.signal.assign(pending.begin() + static_cast<std::ptrdiff_t>(from),
                          pending.begin() + static_cast<std::ptrdiff_t>(to));
      hand_out(std::move(piece));
      next_frame = end;
    }
    // Keep what the next frame needs, from its start.
    const std::size_t keep_from = std::min(next_frame * kHop, have);
    if (keep_from > base) {
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(keep_from - base));
      base = keep_from;
    }
  }

  void stop() {
    {
      std::lock_guard held(lock);
      closing = true;
      queue.clear();
    }
    wake.notify_all();
    for (auto& t : threads) t.join();
    threads.clear();
  }
};

MarkStream::MarkStream(const MarkParams& params) : impl_(std::make_unique<Impl>()) {
  impl_->params = params;
  impl_->most_threads = std::max(1u, std::min(kMarkThreads, std::thread::hardware_concurrency()));
}

MarkStream::~MarkStream() {
  if (impl_) impl_->stop();
}

void MarkStream::feed(std::span<const float> samples) {
  Impl& m = *impl_;
  if (samples.empty()) return;
  std::size_t i = 0;
  // The same arithmetic as the 16 kHz resampling: each pair's mean.
  if (m.have_odd) {
    m.pending.push_back((m.odd + samples[0]) * 0.5f);
    m.have_odd = false;
    i = 1;
  }
  const std::size_t pairs = (samples.size() - i) / 2;
  const std::size_t at = m.pending.size();
  m.pending.resize(at + pairs);
  const float* __restrict in = samples.data() + i;
  float* __restrict out = m.pending.data() + at;
  for (std::size_t k = 0; k < pairs; ++k) out[k] = (in[2 * k] + in[2 * k + 1]) * 0.5f;
  if ((samples.size() - i) % 2) {
    m.odd = samples.back();
    m.have_odd = true;
  }
  m.dispatch(false);
}

std::vector<Mark> MarkStream::finish() {
  Impl& m = *impl_;
  m.dispatch(true);
  const std::size_t frames = m.next_frame;
  {
    std::unique_lock held(m.lock);
    m.settled.wait(held, [&] { return m.error || (m.queue.empty() && m.busy == 0); });
  }
  m.stop();
  if (m.error) std::rethrow_exception(m.error);
  FramePeaks all(frames, m.params.peaks_per_frame);
  const std::size_t keep = m.params.peaks_per_frame;
  for (Impl::Done& d : m.done) {
    std::copy(d.peaks.peaks.begin(), d.peaks.peaks.end(),
              all.peaks.begin() + static_cast<std::ptrdiff_t>(d.first * keep));
    std::copy(d.peaks.counts.begin(), d.peaks.counts.end(), all.counts.begin() + static_cast<std::ptrdiff_t>(d.first));
    std::copy(d.peaks.best.begin(), d.peaks.best.end(), all.best.begin() + static_cast<std::ptrdiff_t>(d.first));
    d.peaks = FramePeaks(0, 0);
  }
  m.done.clear();
  m.pending = {};
  return marks_of_peaks(all, frames, m.params);
}

}  // namespace quillfen::fingerprint

// ---------------------------------------------------------------------------
// Matching

namespace quillfen::fingerprint {

namespace {

// Votes of one offset are cut where consecutive frames lie further apart.
constexpr std::int64_t kStretchGap = 48;
// Runs closer than this (start minus the previous end) may merge ...
constexpr std::int64_t kMergeGap = 49;
// ... when their offsets differ by no more than this.
constexpr std::int64_t kMergeOffset = 12;
// A hash held more often than this in list B is too common to be evidence.
constexpr std::uint32_t kMaxHashFrames = 16;

// Differences of frame numbers wrap like the 64-bit integers they are
// stored in, so no input can make them undefined.
std::int64_t wrapping_sub(std::uint64_t a, std::uint64_t b) { return static_cast<std::int64_t>(a - b); }
std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) {
  return wrapping_sub(static_cast<std::uint64_t>(a), static_cast<std::uint64_t>(b));
}

// List B's frames by hash: B's hashes and frames laid out bucket by bucket
// (a bucket per two marks or so, chosen by the hash spread over 64 bits),
// each bucket sorted by hash, so that a hash's frames are one contiguous
// run in B's order found by a binary search in its bucket. Frames are held
// as `Frame`: 32 bits when every frame fits. About ten bytes a mark, where
// an open-addressing table with its slots took nearly thirty: matching a
// long episode against itself held that beside its samples.
template <class Frame>
class HashFrames {
 public:
  explicit HashFrames(std::span<const Mark> b) {
    const std::size_t buckets = std::bit_ceil(std::max<std::size_t>(16, b.size() / 2));
    shift_ = static_cast<unsigned>(64 - std::countr_zero(buckets));
    starts_.assign(buckets + 1, 0);
    for (const Mark& m : b) ++starts_[bucket(m.hash)];
    // Each bucket's start first points past its end; filling B backwards
    // moves it to the bucket's first entry and keeps B's order within it.
    std::size_t running = 0;
    for (std::size_t k = 0; k < buckets; ++k) {
      running += starts_[k];
      starts_[k] = static_cast<std::uint32_t>(running);
    }
    starts_[buckets] = static_cast<std::uint32_t>(running);
    keys_.resize(b.size());
    frames_.resize(b.size());
    for (std::size_t i = b.size(); i-- > 0;) {
      const std::uint32_t at = --starts_[bucket(b[i].hash)];
      keys_[at] = b[i].hash;
      frames_[at] = static_cast<Frame>(b[i].frame);
    }
    std::vector<std::pair<std::uint32_t, Frame>> run;
    for (std::size_t k = 0; k < buckets; ++k) sort_bucket(starts_[k], starts_[k + 1], run);
  }

  std::size_t buckets() const { return starts_.size() - 1; }

  // Calls f(frames) for each hash held in buckets [from, to), with the
  // frames under it, in the index's order: a walk from front to back, where
  // find() jumps about the whole index.
  template <class F>
  void each_hash(std::size_t from, std::size_t to, F&& f) const {
    const std::size_t end = starts_[to];
    for (std::size_t i = starts_[from]; i < end;) {
      std::size_t j = i + 1;
      while (j < end && keys_[j] == keys_[i]) ++j;
      f(std::span<const Frame>(frames_.data() + i, j - i));
      i = j;
    }
  }

  // The frames under `hash`, empty when none.
  std::span<const Frame> find(std::uint32_t hash) const {
    const std::size_t k = bucket(hash);
    const auto first = keys_.begin() + starts_[k], last = keys_.begin() + starts_[k + 1];
    const auto [from, to] = std::equal_range(first, last, hash);
    return {frames_.data() + (from - keys_.begin()), static_cast<std::size_t>(to - from)};
  }

 private:
  std::size_t bucket(std::uint32_t hash) const {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(hash) * 0x9e3779b97f4a7c15ull) >> shift_);
  }

  // Orders entries [from, to) by hash, equal hashes keeping B's order.
  void sort_bucket(std::size_t from, std::size_t to, std::vector<std::pair<std::uint32_t, Frame>>& run) {
    if (to - from < 2 || std::is_sorted(keys_.begin() + static_cast<std::ptrdiff_t>(from),
                                        keys_.begin() + static_cast<std::ptrdiff_t>(to))) {
      return;
    }
    run.clear();
    for (std::size_t i = from; i < to; ++i) run.emplace_back(keys_[i], frames_[i]);
    std::stable_sort(run.begin(), run.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (std::size_t i = from; i < to; ++i) std::tie(keys_[i], frames_[i]) = run[i - from];
  }

  unsigned shift_ = 0;
  std::vector<std::uint32_t> starts_;  // bucket k's entries: [starts_[k], starts_[k + 1])
  std::vector<std::uint32_t> keys_;
  std::vector<Frame> frames_;
};

struct Vote {
  std::int64_t offset;
  std::uint64_t frame;
};

// Cuts one offset's ascending frames into stretches and keeps those with
// enough votes.
template <class Frame>
void stretches(std::int64_t offset, std::span<const Frame> frames, std::uint64_t min_votes,
               std::vector<MatchRun>& out) {
  std::size_t first = 0;
  for (std::size_t i = 1; i <= frames.size(); ++i) {
    if (i < frames.size() && frames[i] - frames[i - 1] <= static_cast<std::uint64_t>(kStretchGap)) continue;
    const std::uint64_t votes = i - first;
    if (votes >= min_votes)
      out.push_back(MatchRun{static_cast<std::int64_t>(frames[first]), static_cast<std::int64_t>(frames[i - 1]),
                             offset, votes});
    first = i;
  }
}

template <class Frame>
std::vector<MatchRun> match_runs(std::span<const Mark> a, std::span<const Mark> b, std::uint64_t min_votes) {
  const HashFrames<Frame> index(b);
  // Calls f(offset, frame) for every vote of `part` (a piece of A), in the
  // same order each time.
  auto each_vote_of = [&](std::span<const Mark> part, auto&& f) {
    for (const Mark& m : part) {
      const auto frames = index.find(m.hash);
      if (frames.size() > kMaxHashFrames) continue;
      for (const Frame p : frames) f(wrapping_sub(std::uint64_t{p}, m.frame), m.frame);
    }
  };
  auto each_vote = [&](auto&& f) { each_vote_of(a, f); };

  // Group the votes by offset: a counting sort over the offsets' range when
  // it is small (the usual case: the two lists' lengths), a comparison sort
  // otherwise. Either way each offset's frames are sorted once. The counting
  // sort places the votes straight from the index, so that a whole episode
  // matched against itself holds its votes once, not twice.
  std::uint64_t count = 0;
  std::int64_t lo = 0, hi = 0;
  // With 32-bit frames every offset lies between the lists' extremes, and
  // when those are close the votes are counted by offset in the same pass
  // that counts them at all: one walk over the index fewer.
  bool bounded = false;
  if constexpr (std::is_same_v<Frame, std::uint32_t>) {
    const auto by_frame = [](const Mark& x, const Mark& y) { return x.frame < y.frame; };
    const auto [a_lo, a_hi] = std::minmax_element(a.begin(), a.end(), by_frame);
    const auto [b_lo, b_hi] = std::minmax_element(b.begin(), b.end(), by_frame);
    lo = static_cast<std::int64_t>(b_lo->frame) - static_cast<std::int64_t>(a_hi->frame);
    hi = static_cast<std::int64_t>(b_hi->frame) - static_cast<std::int64_t>(a_lo->frame);
    bounded = static_cast<std::uint64_t>(hi - lo) < std::max<std::uint64_t>(a.size(), 1u << 20);
  }
  if (!bounded) {
    lo = std::numeric_limits<std::int64_t>::max();
    hi = std::numeric_limits<std::int64_t>::min();
    each_vote([&](std::int64_t offset, std::uint64_t) {
      lo = std::min(lo, offset);
      hi = std::max(hi, offset);
      ++count;
    });
    if (count == 0) return {};
  }
  if (min_votes == 0) min_votes = 1;

  std::vector<MatchRun> runs;
  const std::uint64_t range = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
  if (bounded || range < std::max<std::uint64_t>(count * 4, 1u << 20)) {
    // A long list's votes are counted and placed by a few threads, each over
    // its own piece of A with its own counts: each offset's frames then lie
    // piece after piece, in A's order, exactly as one thread places them.
    const unsigned parts = threads_for(a.size(), kMarksPerThread);
    auto piece = [&](unsigned p) {
      return a.subspan(a.size() * p / parts, a.size() * (p + 1) / parts - a.size() * p / parts);
    };
    // A list matched against itself: A's marks under one hash are the very
    // frames the index holds under it, so the votes come from walking the
    // index, with no lookup per mark. The same votes, placed in another
    // order; each offset's frames are sorted below either way.
    const bool itself = a.data() == b.data() && a.size() == b.size();
    auto votes_of_part = [&](unsigned p, auto&& f) {
      if (!itself) return each_vote_of(piece(p), f);
      const std::size_t buckets = index.buckets();
      index.each_hash(buckets * p / parts, buckets * (p + 1) / parts, [&](std::span<const Frame> frames) {
        if (frames.size() > kMaxHashFrames) return;
        for (const Frame mark : frames) {
          for (const Frame other : frames) f(wrapping_sub(std::uint64_t{other}, std::uint64_t{mark}), mark);
        }
      });
    };
    const auto bucket = [lo](std::int64_t offset) {
      return static_cast<std::uint64_t>(offset) - static_cast<std::uint64_t>(lo);
    };
    std::vector<std::vector<std::uint32_t>> at(parts);  // per piece: votes by offset, then where each goes
    std::vector<std::uint64_t> totals(parts, 0);
    for_ranges(parts, parts, [&](unsigned p, std::size_t, std::size_t) {
      at[p].assign(range + 1, 0);
      votes_of_part(p, [&](std::int64_t offset, std::uint64_t) {
        ++at[p][bucket(offset)];
        ++totals[p];
      });
    });
    count = 0;
    for (const auto t : totals) count += t;
    if (count == 0) return {};
    std::vector<std::uint32_t> start(range + 2, 0);
    for (std::uint64_t k = 0; k <= range; ++k) {
      std::uint32_t next = start[k];
      for (auto& piece_at : at) next += std::exchange(piece_at[k], next);
      start[k + 1] = next;
    }
    std::vector<Frame> frames(count);
    for_ranges(parts, parts, [&](unsigned p, std::size_t, std::size_t) {
      votes_of_part(p, [&](std::int64_t offset, std::uint64_t frame) {
        frames[at[p][bucket(offset)]++] = static_cast<Frame>(frame);
      });
    });
    at.clear();
    for (std::uint64_t k = 0; k <= range; ++k) {
      const std::uint32_t begin = start[k], end = start[k + 1];
      if (end - begin < min_votes) continue;
      Frame* f = frames.data() + begin;
      if (!std::is_sorted(f, f + (end - begin))) std::sort(f, f + (end - begin));
      stretches<Frame>(static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + k), {f, end - begin}, min_votes,
                       runs);
    }
  } else {
    std::vector<Vote> votes;
    votes.reserve(count);
    each_vote([&](std::int64_t offset, std::uint64_t frame) { votes.push_back(Vote{offset, frame}); });
    std::sort(votes.begin(), votes.end(), [](const Vote& x, const Vote& y) {
      return x.offset != y.offset ? x.offset < y.offset : x.frame < y.frame;
    });
    std::vector<std::uint64_t> frames;
    for (std::size_t i = 0; i < votes.size();) {
      std::size_t j = i;
      frames.clear();
      while (j < votes.size() && votes[j].offset == votes[i].offset) frames.push_back(votes[j++].frame);
      if (frames.size() >= min_votes) stretches<std::uint64_t>(votes[i].offset, frames, min_votes, runs);
      i = j;
    }
  }

  std::sort(runs.begin(), runs.end(), [](const MatchRun& x, const MatchRun& y) {
    return x.start != y.start ? x.start < y.start : x.offset < y.offset;
  });
  std::vector<MatchRun> merged;
  for (const MatchRun& r : runs) {
    if (!merged.empty()) {
      MatchRun& kept = merged.back();
      const std::int64_t apart = wrapping_sub(r.start, kept.end);
      const std::int64_t drift = wrapping_sub(r.offset, kept.offset);
      if (apart < kMergeGap && drift >= -kMergeOffset && drift <= kMergeOffset) {
        if (r.votes > kept.votes) kept.offset = r.offset;
        kept.end = std::max(kept.end, r.end);
        kept.votes += r.votes;
        continue;
      }
    }
    merged.push_back(r);
  }
  return merged;
}

}  // namespace

std::vector<MatchRun> match_marks(std::span<const Mark> a, std::span<const Mark> b, std::uint64_t min_votes) {
  if (a.empty() || b.empty()) return {};
  constexpr std::uint64_t kNarrow = std::numeric_limits<std::uint32_t>::max();
  const auto narrow = [](std::span<const Mark> marks) {
    return std::all_of(marks.begin(), marks.end(), [](const Mark& m) { return m.frame <= kNarrow; });
  };
  return narrow(a) && narrow(b) ? match_runs<std::uint32_t>(a, b, min_votes) : match_runs<std::uint64_t>(a, b, min_votes);
}

namespace {

// Self-difference: fewer matching votes than this in all means the two
// downloads are not the same episode.
constexpr std::uint64_t kSelfDifferenceMinVotes = 45;
constexpr std::uint64_t kSelfDifferenceMinTotal = 60;
// A gap must be longer than this many frames (4.99 s) to be an ad.
constexpr std::int64_t kMinGapFrames = 78;
constexpr double kEdgeRollSeconds = 120;

// Frames of `seconds`, truncated; 0 for NaN, saturating at the ends.
std::int64_t frames_of(double seconds) {
  const double f = std::trunc(seconds / kFrameSeconds);
  if (std::isnan(f)) return 0;
  if (f >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (f <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

}  // namespace

std::vector<Segment> self_difference(std::span<const Mark> reference, std::span<const Mark> subject,
                                     double subject_duration) {
  const auto runs = match_marks(subject, reference, kSelfDifferenceMinVotes);
  std::uint64_t total = 0;
  for (const MatchRun& r : runs) total += r.votes;
  if (runs.empty() || total < kSelfDifferenceMinTotal) return {};

  std::vector<std::pair<std::int64_t, std::int64_t>> gaps;
  std::int64_t covered = 0;
  for (const MatchRun& r : runs) {
    if (wrapping_sub(r.start, covered) > kMinGapFrames) gaps.emplace_back(covered, r.start);
    covered = std::max(covered, r.end == std::numeric_limits<std::int64_t>::max() ? r.end : r.end + 1);
  }
  const std::int64_t end_frame = frames_of(subject_duration);
  if (wrapping_sub(end_frame, covered) > kMinGapFrames) gaps.emplace_back(covered, end_frame);

  std::vector<Segment> out;
  for (const auto& [a, b] : gaps) {
    Segment s;
    s.source = segments::Source::self_alignment;
    s.confidence = 0.85;
    s.start_time = static_cast<double>(a) * kFrameSeconds;
    s.end_time = std::min(static_cast<double>(b) * kFrameSeconds, subject_duration);
    if (s.start_time <= kEdgeRollSeconds)
      s.kind = segments::Kind::ad_pre_roll;
    else if (subject_duration > 0 && s.end_time >= subject_duration - kEdgeRollSeconds)
      s.kind = segments::Kind::ad_post_roll;
    else
      s.kind = segments::Kind::ad_mid_roll;
    out.push_back(s);
  }
  return out;
}

std::vector<Mark> sample_marks(std::span<const Mark> marks, std::uint32_t n) {
  if (n == 0) n = 1;
  std::vector<Mark> out;
  out.reserve(marks.size() / n + 1);
  for (const Mark& m : marks) {
    std::uint32_t x = m.hash;
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    if (x % n == 0) out.push_back(m);
  }
  return out;
}

bool should_self_difference(double primary, double secondary, std::optional<double> feed) {
  if (feed && *feed > 0) {
    if (std::abs(primary - *feed) > 5 || std::abs(secondary - *feed) > 5) return true;
  }
  return std::abs(primary - secondary) > 1;
}

// ---------------------------------------------------------------------------
// Index and pool files

namespace {

constexpr std::size_t kMaxFileStem = 200;
constexpr std::string_view kFolder = "fingerprints";

// One lock for every recording in the process: the show index and the pool
// are each a read-modify-write of a whole file.
std::mutex& record_lock() {
  static std::mutex m;
  return m;
}

template <class T>
std::optional<T> read_json_file(const fs::path& path) {
  const auto bytes = os::read_file_if_readable(path);
  if (!bytes) return std::nullopt;
  try {
    return json::read<T>(*bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Pool read_pool(const fs::path& work_dir) {
  return read_json_file<Pool>(work_dir / kFolder / kPoolFileName).value_or(Pool{});
}

void write_compact(const fs::path& path, std::string_view text) {
  with_context(fmt::format("writing {}", path.string()), [&] { os::write_file_atomic(path, text); });
}

}  // namespace

std::vector<std::pair<std::uint32_t, std::uint64_t>> to_pairs(std::span<const Mark> marks) {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
  out.reserve(marks.size());
  for (const Mark& m : marks) out.emplace_back(m.hash, m.frame);
  return out;
}

std::vector<Mark> from_pairs(std::span<const std::pair<std::uint32_t, std::uint64_t>> pairs) {
  std::vector<Mark> out;
  out.reserve(pairs.size());
  for (const auto& [hash, frame] : pairs) out.push_back(Mark{frame, hash});
  return out;
}

std::string show_key(std::string_view show_name) {
  const std::string lower = text::to_lower_unicode(text::trim_unicode(show_name));
  std::string key;
  key.reserve(lower.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(lower.data());
  const auto length = static_cast<std::int32_t>(lower.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t begin = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_ND_MASK)) != 0)
      key.append(lower, static_cast<std::size_t>(begin), static_cast<std::size_t>(i - begin));
    else
      key += '-';
  }
  return key.empty() ? "unknown-show" : key;
}

fs::path show_index_path(const fs::path& work_dir, std::string_view show_name) {
  std::string stem = show_key(show_name);
  if (stem.size() > kMaxFileStem) {
    const std::string digest = crypto::sha256_hex(stem);
    std::size_t cut = kMaxFileStem - digest.size() - 1;
    // Cut on a character boundary: never inside a multi-byte sequence.
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xc0) == 0x80) --cut;
    stem = stem.substr(0, cut) + "-" + digest;
  }
  return work_dir / kFolder / (stem + ".json");
}

std::vector<IndexEntry> load_show_index(const fs::path& work_dir, std::string_view show_name) {
  return read_json_file<std::vector<IndexEntry>>(show_index_path(work_dir, show_name)).value_or(std::vector<IndexEntry>{});
}

std::vector<IndexEntry> load_cross_show_pool(const fs::path& work_dir, std::string_view show_name) {
  Pool pool = read_pool(work_dir);
  const std::string own = show_key(show_name);
  std::vector<IndexEntry> out;
  for (auto& [key, entry] : pool.by_show)
    if (key != own) out.push_back(std::move(entry));
  return out;
}

void record_episode(const fs::path& work_dir, std::string_view show_name, const IndexEntry& entry) {
  std::lock_guard guard(record_lock());
  const fs::path dir = work_dir / kFolder;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error(fmt::format("creating {}", dir.string()), os::io_error(ec));

  std::vector<IndexEntry> index = load_show_index(work_dir, show_name);
  std::erase_if(index, [&](const IndexEntry& e) { return e.episode_id == entry.episode_id; });
  index.push_back(entry);
  if (index.size() > kShowIndexEntries)
    index.erase(index.begin(), index.end() - static_cast<std::ptrdiff_t>(kShowIndexEntries));
  write_compact(show_index_path(work_dir, show_name), json::write(index));

  Pool pool = read_pool(work_dir);
  const std::string key = show_key(show_name);
  const bool known = pool.by_show.contains(key);
  pool.by_show[key] = entry;
  if (!known && pool.by_show.size() > kPoolShows) pool.by_show.erase(pool.by_show.begin());
  write_compact(dir / kPoolFileName, json::write(pool));
}

void serialize_index_entry(json::Writer& w, const IndexEntry& e) { w.value(e); }

}  // namespace quillfen::fingerprint
