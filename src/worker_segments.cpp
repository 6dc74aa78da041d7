// Segment results of a job: kind filter, content spans, fingerprint summary.
#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "fingerprint.h"
#include "platform/crypto.h"
#include "remote_config_store.h"
#include "worker.h"

namespace quillfen::worker {

// An unreadable configuration, a missing segments section and an empty list all give nullopt,
// which filter_enabled_kinds reads as "keep everything", so an empty list does not switch every
// kind off.
std::optional<std::vector<std::string>> enabled_segment_kinds(const std::filesystem::path& data_dir) {
  auto stored = remote_config::load(data_dir);
  if (!stored || !stored->config.segments || stored->config.segments->enabled_kinds.empty()) return std::nullopt;
  return stored->config.segments->enabled_kinds;
}

std::vector<Segment> filter_enabled_kinds(std::vector<Segment> segments,
                                          const std::optional<std::vector<std::string>>& kinds) {
  if (!kinds) return segments;
  std::erase_if(segments, [&](const Segment& s) {
    // The configured names are compared exactly with the display names, so a name that matches no
    // kind keeps nothing.
    return std::find(kinds->begin(), kinds->end(), segments::kind_display_name(s.kind)) == kinds->end();
  });
  return segments;
}

std::vector<ContentSpan> content_spans(const std::vector<Segment>& segments, double duration,
                                       const processing::ClassificationPolicy& policy) {
  if (!std::isfinite(duration) || !(duration > 0)) return {};
  struct Interval {
    double start, end;
  };
  std::vector<Interval> ads;
  for (const auto& s : segments) {
    if (!segments::is_ad_kind(s.kind)) continue;
    // A NaN start counts as 0 and a NaN end as the full duration; the rest is clipped to the
    // audio, and intervals left empty are dropped.
    const double start = std::isnan(s.start_time) ? 0 : std::max(s.start_time, 0.0);
    const double end = std::isnan(s.end_time) ? duration : std::min(s.end_time, duration);
    if (end > start) ads.push_back({start, end});
  }
  // The sweep below needs the ads in order of start.
  std::stable_sort(ads.begin(), ads.end(), [](const Interval& a, const Interval& b) { return a.start < b.start; });
  std::vector<ContentSpan> out;
  auto gap = [&](double from, double to) {
    if (std::max(to - from, 0.0) >= policy.min_content_span_seconds) {
      out.push_back(ContentSpan{from, to, Verification::tavro, policy.content_span_confidence, 0});
    }
  };
  double cursor = 0;
  for (const auto& a : ads) {
    if (cursor < a.start) gap(cursor, a.start);
    // Taking the later end merges overlapping ads. With ads 10-40 and 20-30 in 100 seconds, the
    // cursor stays at 40 after the second, and the gaps are 0-10 and 40-100.
    cursor = std::max(cursor, a.end);
  }
  if (cursor < duration) gap(cursor, duration);
  return out;
}

std::optional<nlohmann::json> fingerprint_summary(std::span<const fingerprint::Mark> marks, double duration,
                                                  const std::string& audio_sha256) {
  constexpr std::size_t kMost = 100'000;
  std::uint32_t n = 32;
  auto kept = fingerprint::sample_marks(marks, n);
  // Thins harder until the marks fit, sampling the full set afresh each time; if n reaches 1024
  // and more than 100,000 remain, there is no summary.
  while (kept.size() > kMost && n < 1024) {
    n *= 2;
    kept = fingerprint::sample_marks(marks, n);
  }
  if (kept.empty() || kept.size() > kMost) return std::nullopt;
  std::string packed;
  packed.reserve(kept.size() * 8);
  auto put = [&](std::uint32_t v) {
    // Least significant byte first on any host: four bytes of hash, then four of frame, eight per
    // mark.
    for (int i = 0; i < 4; ++i) packed += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  for (const auto& m : kept) {
    // A frame beyond 32 bits drops the whole summary, since a truncated one would place its mark
    // wrongly.
    if (m.frame > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    put(m.hash);
    put(static_cast<std::uint32_t>(m.frame));
  }
  // JSON has no NaN or infinity, so such a duration becomes null.
  return nlohmann::json{{"audioDuration", std::isfinite(duration) ? nlohmann::json(duration) : nlohmann::json(nullptr)},
                        {"audioSha256", audio_sha256},
                        {"frameSeconds", fingerprint::kFrameSeconds},
                        {"landmarks", crypto::base64_encode(packed)},
                        {"sampleRate", 8000},
                        {"thinning", n}};
}

}  // namespace quillfen::worker
