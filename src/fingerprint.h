// Audio fingerprints: landmark marks computed from decoded audio, the
// alignment of two mark lists, the difference of two downloads of one
// episode, and the per-show index of recent episodes with the cross-show
// pool that recurrence detection matches against.
//
// Every computing function here is pure: it builds its tables on the stack
// or in locals, shares only immutable tables built once (thread-safe static
// initialisation), and may be called from several jobs at once. The index
// files are the only state; record_episode serialises its read-modify-write
// with one process-wide lock.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "segments.h"

namespace quillfen {

struct IndexEntry {
  std::string episode_id;
  double duration = 0;  // seconds of audio
  // (hash, frame index) pairs, written as two-element arrays.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> marks;
  bool operator==(const IndexEntry&) const = default;
};

}  // namespace quillfen

namespace quillfen::fingerprint {

// The cross-show pool: each show's most recently recorded episode, by show
// key (at most kPoolShows keys; std::map keeps them in byte order).
struct Pool {
  std::map<std::string, IndexEntry> by_show;
  bool operator==(const Pool&) const = default;
};

}  // namespace quillfen::fingerprint

namespace quillfen::json {

template <>
struct Shape<IndexEntry> {
  static constexpr std::string_view name = "IndexEntry";
  static constexpr auto fields = std::tuple{
      required("episode_id", &IndexEntry::episode_id),
      required("duration", &IndexEntry::duration),
      required("marks", &IndexEntry::marks),
  };
};

template <>
struct Shape<fingerprint::Pool> {
  static constexpr std::string_view name = "Pool";
  static constexpr auto fields = std::tuple{required("by_show", &fingerprint::Pool::by_show)};
};

}  // namespace quillfen::json

namespace quillfen::fingerprint {

// ---------------------------------------------------------------------------
// Marks

// One landmark: a pair of spectral peaks tagged with the anchor's frame.
// Frame k starts at sample 512·k of the 8 kHz signal (k × 0.064 s). The hash
// holds the anchor's bin in bits 31..23, the target's bin in bits 22..14 and
// the frame distance to the target in bits 13..0.
struct Mark {
  std::uint64_t frame = 0;
  std::uint32_t hash = 0;
  bool operator==(const Mark&) const = default;
};

// Seconds per frame: 512 samples at 8 kHz.
inline constexpr double kFrameSeconds = 0.064;
// Transform length and the bins kept of it.
inline constexpr std::size_t kFftSize = 1024;
inline constexpr std::size_t kBins = kFftSize / 2;

struct MarkParams {
  std::uint32_t max_delta = 0;        // furthest target frame after the anchor
  std::uint32_t min_delta = 0;        // nearest target frame
  std::uint32_t zones = 0;            // target zones between the two
  std::uint32_t peaks_per_frame = 0;  // peaks kept per frame
  float peak_factor = 0;              // a peak exceeds this multiple of the frame's mean magnitude
};

// The parameters every caller passes, so that all stored and computed marks
// are comparable.
inline constexpr MarkParams kStandardParams{64, 2, 5, 5, 3.0f};

// One peak of a frame.
struct Peak {
  std::uint32_t bin = 0;
  float magnitude = 0;
  bool operator==(const Peak&) const = default;
};

// The 8 kHz signal: copied at 8 kHz, averaged in pairs at 16 kHz (an odd
// last sample dropped), otherwise the nearest earlier sample at each output
// position (no interpolation, no filter). A rate of 0 gives nothing.
std::vector<float> resample_to_8k(std::span<const float> samples, std::uint32_t sample_rate);

// In-place radix-2 transform of `re` + i·`im` (equal lengths, a power of
// two); returns the magnitudes of bins 0 .. n/2 − 1, unnormalised.
std::vector<float> fft_magnitudes(std::span<float> re, std::span<float> im);

// The peaks of each frame. `magnitudes` holds the frames' kBins magnitudes
// one frame after another (a trailing partial frame is ignored). Each
// frame's peaks are its peaks_per_frame strongest bins from bin 2 on that
// exceed peak_factor × the frame's mean magnitude (equal magnitudes: lower
// bin first), listed by bin.
std::vector<std::vector<Peak>> frame_peaks(std::span<const float> magnitudes, const MarkParams& params);

// The landmark marks of mono audio, in order of anchor frame, anchor bin and
// target zone. Never fails; audio shorter than one frame pair gives none.
std::vector<Mark> compute_marks(std::span<const float> samples, std::uint32_t sample_rate,
                                const MarkParams& params);

// ---------------------------------------------------------------------------
// Matching

// One stretch of audio that list A and list B share.
struct MatchRun {
  std::int64_t start = 0;   // first frame in list A
  std::int64_t end = 0;     // last frame in list A
  std::int64_t offset = 0;  // frame in list B minus frame in list A
  std::uint64_t votes = 0;  // marks supporting the stretch
  bool operator==(const MatchRun&) const = default;
};

// The stretches where A and B hold the same audio, sorted by start. A hash
// held more than 16 times in B casts no votes; votes of one offset are cut
// where consecutive frames lie more than 48 frames apart, and neighbouring
// runs (under 49 frames apart, offsets within 12) merge.
std::vector<MatchRun> match_marks(std::span<const Mark> a, std::span<const Mark> b, std::uint64_t min_votes);

// The stretches of `subject` that `reference` lacks, as ad segments in time
// order (source selfAlignment, confidence 0.85).
std::vector<Segment> self_difference(std::span<const Mark> reference, std::span<const Mark> subject,
                                     double subject_duration);

// The marks whose mixed hash (lowbias32) is divisible by `n`, in the order
// given. The choice depends on the hash alone, so thinned lists still align.
// n = 0 is taken as 1.
std::vector<Mark> sample_marks(std::span<const Mark> marks, std::uint32_t n);

// Whether two downloads of one episode (durations `primary` and `secondary`,
// the feed's claimed `feed` duration when known) are worth differencing.
bool should_self_difference(double primary, double secondary, std::optional<double> feed);

// ---------------------------------------------------------------------------
// Index and pool files, in the work directory's "fingerprints" folder

inline constexpr std::size_t kShowIndexEntries = 20;
inline constexpr std::size_t kPoolShows = 12;
inline constexpr std::string_view kPoolFileName = "_cross_show_pool.json";

// Marks as stored in an entry ([hash, frame] pairs) and back.
std::vector<std::pair<std::uint32_t, std::uint64_t>> to_pairs(std::span<const Mark> marks);
std::vector<Mark> from_pairs(std::span<const std::pair<std::uint32_t, std::uint64_t>> pairs);

// The show's name trimmed, lower-cased, and every character that is not a
// letter (general category L) or a decimal digit (Nd) replaced by "-", one
// for one; "unknown-show" when nothing remains.
std::string show_key(std::string_view show_name);

// <work_dir>/fingerprints/<key>.json. A key over 200 bytes is cut to a
// prefix followed by "-" and the key's SHA-256, so the name stays within
// what file systems accept.
std::filesystem::path show_index_path(const std::filesystem::path& work_dir, std::string_view show_name);

// The show's entries, oldest first; empty when the file is missing,
// unreadable or does not parse. Never fails.
std::vector<IndexEntry> load_show_index(const std::filesystem::path& work_dir, std::string_view show_name);

// The pool's entries of every other show, in key order; empty when the pool
// is missing, unreadable or does not parse. Never fails.
std::vector<IndexEntry> load_cross_show_pool(const std::filesystem::path& work_dir, std::string_view show_name);

// Appends `entry` to the show's index (replacing an entry of the same
// episode, keeping the last 20) and stores it as the show's pool entry
// (at most 12 shows; a new 13th evicts the first key in byte order). Both
// files are written compact through NAME.tmp and a rename, and the whole
// update holds one process-wide lock, so concurrent recordings lose
// nothing. Throws Error naming the failed step; a failed index write leaves
// the pool untouched.
void record_episode(const std::filesystem::path& work_dir, std::string_view show_name, const IndexEntry& entry);

// One entry as compact JSON text; index files hold compact arrays of them.
void serialize_index_entry(json::Writer& w, const IndexEntry& e);

}  // namespace quillfen::fingerprint
