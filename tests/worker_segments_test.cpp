// A job's segment results: the account's kind filter, content spans and the
// fingerprint summary.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "fingerprint.h"
#include "platform/crypto.h"
#include "processing.h"
#include "support/temp_dir.h"
#include "worker.h"

using namespace quillfen;
using segments::Kind;

namespace {

// Source and confidence are the same for all segments built here, so the tables below vary just
// kind and times.
Segment seg(Kind kind, double start, double end) {
  return Segment{kind, segments::Source::transcript_pattern, start, end, 0.9};
}

ContentSpan span(double start, double end) { return ContentSpan{start, end, Verification::tavro, 0.75, 0}; }

}  // namespace

TEST(KindFilter, DisplayNamesFromTheStoredRemoteConfiguration) {
  const std::vector<Segment> all = {seg(Kind::sponsor_read, 0, 10), seg(Kind::intro, 20, 30)};
  struct Case {
    std::string document;  // "" for no file
    std::vector<Segment> want;
  };
  // Names match by exact case: "sponsorRead" is a list that names no known kind, so nothing passes
  // it. An empty list, a missing one, a document that does not parse and an absent file all mean
  // no filter, and both segments come back.
  const std::vector<Case> cases = {
      {R"({"revision": 1, "config": {"segments": {"enabledKinds": ["SponsorRead"]}}})", {all[0]}},
      {R"({"revision": 1, "config": {"segments": {"enabledKinds": ["sponsorRead"]}}})", {}},
      {R"({"revision": 1, "config": {"segments": {"enabledKinds": []}}})", all},
      {R"({"revision": 1, "config": {}})", all},
      {"not json", all},
      {"", all},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    if (!c.document.empty()) std::ofstream(tmp / "remote_config.json") << c.document;
    EXPECT_EQ(worker::filter_enabled_kinds(all, worker::enabled_segment_kinds(tmp.path())), c.want) << c.document;
  }
}

TEST(ContentSpans, TheStretchesBetweenAds) {
  auto policy = processing::default_classification_policy();
  struct Case {
    std::string name;
    std::vector<Segment> segments;
    double duration;
    double min_seconds;
    std::vector<ContentSpan> want;
  };
  // Ads need not arrive sorted or apart: 10-50 and 40-60 act as one break from 10 to 60, which
  // leaves 0-10 and 60-3600. With a 15 s minimum the 10 s opening is dropped. Times outside the
  // episode are clamped, so -5 to 10 and 3500 to 3700 leave 10-3500.
  const std::vector<Case> cases = {
      {"two ads", {seg(Kind::ad_pre_roll, 0, 30), seg(Kind::sponsor_read, 1800, 1890)}, 3600, 2,
       {span(30, 1800), span(1890, 3600)}},
      {"overlapping ads", {seg(Kind::promo, 40, 60), seg(Kind::ad_mid_roll, 10, 50)}, 3600, 2,
       {span(0, 10), span(60, 3600)}},
      {"a short gap dropped", {seg(Kind::promo, 10, 50), seg(Kind::ad_mid_roll, 40, 60)}, 3600, 15, {span(60, 3600)}},
      {"an ad past the end and one before the start", {seg(Kind::promo, -5, 10), seg(Kind::ad_post_roll, 3500, 3700)},
       3600, 2, {span(10, 3500)}},
      {"no ads", {}, 3600, 2, {span(0, 3600)}},
      {"intro, outro and bumper do not interrupt",
       {seg(Kind::intro, 0, 30), seg(Kind::outro, 3500, 3600), seg(Kind::bumper, 100, 110)}, 3600, 2,
       {span(0, 3600)}},
      {"zero duration", {}, 0, 2, {}},
      {"NaN duration", {}, std::nan(""), 2, {}},
      {"infinite duration", {}, INFINITY, 2, {}},
  };
  for (const auto& c : cases) {
    // The one policy object is reused, so the minimum is set anew for each case.
    policy.min_content_span_seconds = c.min_seconds;
    EXPECT_EQ(worker::content_spans(c.segments, c.duration, policy), c.want) << c.name;
  }
}

TEST(FingerprintSummary, ThinsUntilItFitsAndPacksHashThenFrame) {
  // Sort candidate hashes by the residue of their mixed value: passing 64,
  // passing 32 only, passing neither.
  std::vector<fingerprint::Mark> candidates;
  for (std::uint32_t h = 0; h < 16'000'000; ++h) candidates.push_back({0, h});
  const auto by64 = fingerprint::sample_marks(candidates, 64);
  const auto by32 = fingerprint::sample_marks(candidates, 32);
  std::vector<std::uint32_t> only32, neither;
  {
    // A merge walk: candidates ascend without duplicates and both samples keep that order, so each
    // cursor moves on just when its hash turns up.
    std::size_t i = 0, j = 0;
    for (const auto& m : candidates) {
      const bool in32 = j < by32.size() && by32[j].hash == m.hash;
      if (in32) ++j;
      const bool in64 = i < by64.size() && by64[i].hash == m.hash;
      if (in64) ++i;
      if (in32 && !in64 && only32.size() < 60'000) only32.push_back(m.hash);
      if (!in32 && neither.size() < 130'000) neither.push_back(m.hash);
    }
  }
  ASSERT_GE(by64.size(), 60'000u);
  ASSERT_EQ(only32.size(), 60'000u);
  // 250,000 marks in all. Thinning by 32 keeps 120,000 of them and by 64 keeps 60,000; the
  // expected 64 shows that the first is still too many and the second fits.
  std::vector<fingerprint::Mark> marks;
  for (std::size_t k = 0; k < 60'000; ++k) {
    marks.push_back({k, by64[k].hash});
    marks.push_back({k, only32[k]});
  }
  for (std::size_t k = 0; k < 130'000; ++k) marks.push_back({k, neither[k]});
  ASSERT_EQ(marks.size(), 250'000u);

  const auto summary = worker::fingerprint_summary(marks, 1800.5, "ab12");
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)["thinning"], 64);
  EXPECT_EQ((*summary)["sampleRate"], 8000);
  EXPECT_EQ((*summary)["frameSeconds"], 0.064);
  EXPECT_EQ((*summary)["audioDuration"], 1800.5);
  EXPECT_EQ((*summary)["audioSha256"], "ab12");
  const std::string landmarks = (*summary)["landmarks"];
  // Each mark packs to 8 bytes, so 480,000 bytes become 640,000 base64 characters. The integer
  // divisions round to a multiple of four, as base64 padding does.
  EXPECT_EQ(landmarks.size(), 4 * (60'000 * 8 + 2) / 3 / 4 * 4);

  // Two marks pack as 16 bytes: hash then frame, little-endian.
  const auto h = by64[0].hash;
  // A frame with four different bytes shows the byte order: 0x01020304 must come out as 04 03 02
  // 01. Both marks share a hash that survives thinning, and a NaN duration becomes JSON null.
  const auto small = worker::fingerprint_summary(std::vector<fingerprint::Mark>{{0x01020304, h}, {5, h}}, NAN, "x");
  ASSERT_TRUE(small);
  EXPECT_TRUE((*small)["audioDuration"].is_null());
  EXPECT_EQ((*small)["thinning"], 32);
  std::string packed;
  for (std::uint32_t v : {h, 0x01020304u, h, 5u})
    for (int i = 0; i < 4; ++i) packed += static_cast<char>((v >> (8 * i)) & 0xff);
  EXPECT_EQ((*small)["landmarks"], crypto::base64_encode(packed));
  EXPECT_EQ(crypto::base64_encode("ab"), "YWI=");

  // There is no summary for an empty list, for marks that thinning removes entirely, or for a
  // frame of 2^32, which does not fit the 32 bits it is packed into.
  EXPECT_FALSE(worker::fingerprint_summary({}, 10, "x"));
  EXPECT_FALSE(worker::fingerprint_summary(std::vector<fingerprint::Mark>{{neither[0], neither[0]}}, 10, "x"));
  EXPECT_FALSE(worker::fingerprint_summary(std::vector<fingerprint::Mark>{{std::uint64_t{1} << 32, h}}, 10, "x"));
}
