// Acoustic boundary refinement on made-up audio.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "processing.h"
#include "segments.h"
#include "support/audio.h"

using namespace quillfen;
using segments::Kind;
using segments::Side;

namespace {

constexpr std::uint32_t kRate = 16000;

Segment seg(Kind kind, double start, double end, double confidence) {
  return Segment{kind, segments::Source::transcript_pattern, start, end, confidence};
}

std::size_t at(double seconds) { return static_cast<std::size_t>(seconds * kRate); }

// Noise loud enough never to count as silence.
std::vector<float> noise(double seconds, std::uint32_t seed = 1) { return test::white_noise(at(seconds), seed, 0.1f); }

// A constant level of `before` up to `step` seconds and `after` from there.
std::vector<float> two_levels(double seconds, double step, float before, float after) {
  std::vector<float> x(at(seconds), before);
  std::fill(x.begin() + static_cast<std::ptrdiff_t>(at(step)), x.end(), after);
  return x;
}

processing::ClassificationPolicy policy() { return processing::default_classification_policy(); }

}  // namespace

TEST(Loudness, WindowsFromTheFirstSampleWithALastShortOne) {
  std::vector<float> x = {0, 0, 0.5f, 0.5f, 1.0f};
  const auto levels = segments::loudness_series(x, 2);
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_EQ(levels[0], -90.0f);
  EXPECT_NEAR(levels[1], 20 * std::log10(0.5), 1e-5);
  EXPECT_NEAR(levels[2], 0.0, 1e-6);
  EXPECT_EQ(segments::loudness_series(x, 0).size(), 5u);
  EXPECT_TRUE(segments::loudness_series({}, 3).empty());
}

TEST(Refine, WithoutAudioOnlyKindLimitsAndOverlapsApply) {
  const std::vector<Segment> in = {
      seg(Kind::sponsor_read, 100, 130, 0.9), seg(Kind::bumper, 50, 70, 0.9),  // 20 s bumper: too long
      seg(Kind::intro, 0, 1.5, 0.9),                                          // 1.5 s intro: too short
      seg(Kind::ad_mid_roll, 10, 40, 0.8), seg(Kind::bumper, 80, 95, 0.5),    // 15 s bumper: the bound
  };
  EXPECT_EQ(segments::refine_with_default_policy(in, nullptr),
            (std::vector<Segment>{seg(Kind::ad_mid_roll, 10, 40, 0.8), seg(Kind::bumper, 80, 95, 0.5),
                                  seg(Kind::sponsor_read, 100, 130, 0.9)}));

  // Overlaps: 0.4 s is tolerated, 1 s is not and the less confident goes.
  EXPECT_EQ(segments::refine_with_default_policy(
                {seg(Kind::ad_mid_roll, 10, 40, 0.9), seg(Kind::ad_mid_roll, 39.6, 70, 0.8)}, nullptr)
                .size(),
            2u);
  EXPECT_EQ(segments::refine_with_default_policy(
                {seg(Kind::ad_mid_roll, 39, 70, 0.8), seg(Kind::ad_mid_roll, 10, 40, 0.9)}, nullptr),
            (std::vector<Segment>{seg(Kind::ad_mid_roll, 10, 40, 0.9)}));

  // The sponsor read's longest length is the policy's.
  auto p = policy();
  p.max_sponsor_read_seconds = 30;
  EXPECT_EQ(segments::refine_boundaries({seg(Kind::sponsor_read, 0, 30, 0.9), seg(Kind::sponsor_read, 100, 130.5, 0.9)},
                                        nullptr, p),
            (std::vector<Segment>{seg(Kind::sponsor_read, 0, 30, 0.9)}));
}

TEST(Refine, AStartMovesToTheMiddleOfNearbyDigitalSilence) {
  auto x = noise(80);
  std::fill(x.begin() + static_cast<std::ptrdiff_t>(at(59.10)), x.begin() + static_cast<std::ptrdiff_t>(at(59.15)), 0.0f);
  const segments::AudioRef audio{x, kRate};
  for (double confidence : {0.5, 0.97}) {
    const auto got = segments::refine_with_default_policy({seg(Kind::sponsor_read, 60, 70, confidence)}, &audio);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NEAR(got[0].start_time, 59.125, 0.0005);
    EXPECT_EQ(got[0].end_time, 70);
    EXPECT_DOUBLE_EQ(got[0].confidence, std::min(confidence + 0.05, 0.99));
  }
  // The silence lies more than the search length away from 62 s.
  const auto far = segments::refine_with_default_policy({seg(Kind::sponsor_read, 62, 70, 0.5)}, &audio);
  EXPECT_EQ(far, (std::vector<Segment>{seg(Kind::sponsor_read, 62, 70, 0.5)}));
  // Of two silent runs the nearer one wins; a run shorter than 30 ms is none.
  std::fill(x.begin() + static_cast<std::ptrdiff_t>(at(59.70)), x.begin() + static_cast<std::ptrdiff_t>(at(59.72)), 0.0f);
  std::fill(x.begin() + static_cast<std::ptrdiff_t>(at(58.50)), x.begin() + static_cast<std::ptrdiff_t>(at(58.60)), 0.0f);
  EXPECT_NEAR(*segments::find_level_jump(x, kRate, 60, 2, 6, Side::start), 59.125, 0.0005);
  // A silent run still open at the end of the range counts from its start.
  std::fill(x.begin() + static_cast<std::ptrdiff_t>(at(71.9)), x.begin() + static_cast<std::ptrdiff_t>(at(73)), 0.0f);
  EXPECT_NEAR(*segments::find_level_jump(x, kRate, 70, 2, 6, Side::end), (71.9 + 72) / 2, 0.0005);
}

TEST(Refine, LevelStepsMustExceedTheThresholdAndLieInsideTheSearch) {
  // 0.01 → 0.02 is a step of 6.02 dB at 58.4 s.
  const auto x = two_levels(80, 58.4, 0.01f, 0.02f);
  struct Case {
    double t, threshold;
    Side side;
    std::optional<double> want;
  };
  const std::vector<Case> cases = {
      {60, 6, Side::start, 58.4},
      {60, 6.1, Side::start, std::nullopt},
      {58.4, 6, Side::start, std::nullopt},  // k = D is not a start-side step
      {56.4, 6, Side::end, std::nullopt},    // k = D + S is not an end-side step
      {56.6, 6, Side::end, 58.4},
      {57, 6, Side::start, std::nullopt},  // the step lies after the boundary
  };
  for (const auto& c : cases) {
    auto got = segments::find_level_jump(x, kRate, c.t, 2, c.threshold, c.side);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.t << " " << c.threshold;
    if (got) {
      EXPECT_NEAR(*got, *c.want, 1e-9) << c.t;
    }
  }
  const auto strongest = segments::strongest_level_jump(x, kRate, 59, 2);
  ASSERT_TRUE(strongest);
  EXPECT_NEAR(strongest->first, 58.4, 1e-9);
  EXPECT_NEAR(strongest->second, 6.0206, 1e-3);
  const auto flat = segments::strongest_level_jump(x, kRate, 70, 2);
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->second, 0.0f);
  EXPECT_FALSE(segments::strongest_level_jump(x, kRate, 100, 2));
  EXPECT_FALSE(segments::strongest_level_jump(std::vector<float>(100, 0.1f), kRate, 0, 2));

  const segments::AudioRef audio{x, kRate};
  const auto moved = segments::refine_with_default_policy({seg(Kind::ad_mid_roll, 60, 70, 0.5)}, &audio);
  EXPECT_NEAR(moved.at(0).start_time, 58.4, 1e-9);
  EXPECT_DOUBLE_EQ(moved.at(0).confidence, 0.55);
}

TEST(Refine, MusicEdgesOnlyForMusicalKinds) {
  // Noise until 59.4 s, then a tone of the same level: no silence, no level
  // step, but a clear change of spectrum three 0.2 s steps before 60 s.
  auto x = test::white_noise(at(80), 3, 0.1f);
  const float amplitude = 0.1f / std::sqrt(3.0f) * std::sqrt(2.0f);
  for (std::size_t i = at(59.4); i < x.size(); ++i) {
    x[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / kRate));
  }
  const segments::AudioRef audio{x, kRate};
  const auto music = segments::refine_with_default_policy({seg(Kind::music_bed, 60, 70, 0.5)}, &audio);
  ASSERT_EQ(music.size(), 1u);
  EXPECT_NEAR(music[0].start_time, 59.4, 1e-9);
  EXPECT_DOUBLE_EQ(music[0].confidence, 0.55);
  const auto read = segments::refine_with_default_policy({seg(Kind::sponsor_read, 60, 70, 0.5)}, &audio);
  EXPECT_EQ(read, (std::vector<Segment>{seg(Kind::sponsor_read, 60, 70, 0.5)}));

  EXPECT_NEAR(*segments::find_music_edge(x, kRate, 60, -10, 0, 0.55), 59.4, 1e-9);
  EXPECT_FALSE(segments::find_music_edge(x, kRate, 60, -2, 0, 0.55));
  EXPECT_FALSE(segments::find_music_edge(x, kRate, 60, -10, 0, 1.0));
  EXPECT_FALSE(segments::find_music_edge(x, 4, 60, -10, 0, 0.5));  // a hop under one sample
}
