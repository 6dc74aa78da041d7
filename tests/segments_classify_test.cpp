// In-episode repeats and the local span classification.
#include <gtest/gtest.h>

#include <ostream>

#include "fingerprint.h"
#include "processing.h"
#include "processing/classify.h"
#include "segments.h"
#include "support/audio.h"

using namespace quillfen;
using segments::Kind;
using segments::Source;

namespace {

// Turns seconds into sample indexes (30 s is sample 480000). The same value goes to compute_marks
// and AudioRef, so the times they lead to can be compared with cue times.
constexpr std::uint32_t kRate = 16000;

// The source defaults to transcript_pattern, so expected lists built with this helper also require
// that classification leaves the source as it was.
Segment seg(Kind kind, double start, double end, double confidence, Source source = Source::transcript_pattern) {
  return Segment{kind, source, start, end, confidence};
}

// A nullopt speaker stands for a cue without a label, which the speaker-change rules treat
// differently from a named one.
Cue cue(double start, double end, std::string text, std::optional<std::string> speaker = std::nullopt) {
  return Cue{start, end, std::move(text), std::move(speaker), {}};
}

// Returned by value, so a test may alter its own copy without changing the limits another test
// sees.
processing::ClassificationPolicy policy() { return processing::default_classification_policy(); }

// About 25 s of speech made of several different sentences.
std::vector<float> spoken_ad() {
  std::vector<float> out;
  for (const char* s : {"Acme makes the finest widgets money can buy, and now they are on sale.",
                        "Use code podcast at checkout for twenty percent off your first order.",
                        "Every widget comes with a lifetime warranty and free shipping to your door.",
                        "Thousands of happy listeners already trust Acme for their widget needs.",
                        "Visit acme dot com slash podcast today, because this offer ends on Sunday night.",
                        "Acme, the people who make widgets, for people who need widgets."}) {
    auto part = test::speech(s);
    // Sentences follow each other without a gap. Their total length depends on the speech helper,
    // which is why tests read ad_seconds instead of assuming 25.
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// A quiet noise floor with the same spoken ad at `first` and at `second`.
struct Episode {
  std::vector<float> samples;
  // Measured length of one play. Tests derive cue and span ends from it, so that they match the
  // audio actually mixed in.
  double ad_seconds = 0;
  // Computed from the finished samples; changing samples afterwards would leave these out of date.
  std::vector<fingerprint::Mark> marks;
};

// All three arguments are in seconds. Both plays are mixed from identical samples, so the lag
// between them is second - first: 30 and 130 give 100 s.
Episode repeated_ad(double first, double second, double total) {
  // Static, so the speech is made once and shared by every call; it is const because each episode
  // must receive the same ad.
  static const std::vector<float> ad = spoken_ad();
  Episode e;
  // The fixed seed gives the same floor on each run, and its level of 0.002 keeps it far quieter
  // than the speech.
  e.samples = test::white_noise(static_cast<std::size_t>(total * kRate), 21, 0.002f);
  test::mix_in(e.samples, ad, static_cast<std::size_t>(first * kRate));
  test::mix_in(e.samples, ad, static_cast<std::size_t>(second * kRate));
  // Pins the length to exactly total seconds, whatever mixing did to the end of the buffer.
  e.samples.resize(static_cast<std::size_t>(total * kRate));
  e.ad_seconds = static_cast<double>(ad.size()) / kRate;
  // Has to come after both mixes and the resize, since the marks must describe the episode with
  // its two plays.
  e.marks = fingerprint::compute_marks(e.samples, kRate, fingerprint::kStandardParams);
  return e;
}

}  // namespace

// One span over the first play acts as the seed, and the shared marks lead from it to the second
// play 100 s later. Each later check takes away one condition and expects no result.
TEST(Repeats, ASecondPlayOfAConfidentAdIsFoundWhereTheWordsSoundLikeAnAd) {
  const auto ep = repeated_ad(30, 130, 220);
  // Guards the setup: a much shorter ad could make the checks below fail for want of material
  // instead of a wrong rule.
  ASSERT_GT(ep.ad_seconds, 20.0);
  const double len = ep.ad_seconds;
  // Both plays carry offer words, because the text over the repeat is tested as well as the audio.
  const std::vector<Cue> cues = {cue(30, 30 + len, "acme widgets, use code podcast"),
                                 cue(130, 130 + len, "acme widgets, use code podcast")};
  const auto p = policy();

  // The repeat takes the seed's confidence but at least 0.9: 0.85 becomes 0.9, while 0.95 stays
  // 0.95.
  for (double confidence : {0.85, 0.95}) {
    const auto got =
        segments::self_alignment_spans(ep.marks, {seg(Kind::sponsor_read, 30, 30 + len, confidence)}, cues, 220, p);
    // One result, not two: the seed span itself is not returned, so the caller has to keep it.
    ASSERT_EQ(got.size(), 1u) << confidence;
    EXPECT_EQ(got[0].kind, Kind::sponsor_read);
    EXPECT_EQ(got[0].source, Source::self_alignment);
    EXPECT_NEAR(got[0].start_time, 130, 1.0);
    EXPECT_LE(got[0].end_time - got[0].start_time, len + 1e-9);  // never longer than the span it repeats
    EXPECT_DOUBLE_EQ(got[0].confidence, std::max(confidence, 0.9));
  }

  // Nothing without a confident ad span, without words that sound like an
  // ad, or without marks.
  const std::vector<std::vector<Segment>> not_seeds = {
      {seg(Kind::sponsor_read, 30, 30 + len, 0.79)}, {seg(Kind::intro, 30, 30 + len, 0.95)},
      {seg(Kind::theme_music, 30, 30 + len, 0.95)}, {}};
  // 0.79 lies just under the 0.8 needed of a seed; intro and theme_music are refused at 0.95
  // because of their kind; the last list holds no span at all.
  for (const auto& spans : not_seeds) {
    EXPECT_TRUE(segments::self_alignment_spans(ep.marks, spans, cues, 220, p).empty());
  }
  // The audio still repeats here, but "lovely widgets" over the second play contains no offer, so
  // matching sound is not enough.
  const std::vector<Cue> plain = {cue(30, 30 + len, "acme widgets"), cue(130, 130 + len, "lovely widgets")};
  EXPECT_TRUE(segments::self_alignment_spans(ep.marks, {seg(Kind::sponsor_read, 30, 30 + len, 0.9)}, plain, 220, p)
                  .empty());
  // An empty mark list gives an empty result even though the seed and the cues would qualify.
  EXPECT_TRUE(segments::self_alignment_spans({}, {seg(Kind::sponsor_read, 30, 30 + len, 0.9)}, cues, 220, p).empty());

  // The episode's duration bounds the repeat.
  const auto cut = segments::self_alignment_spans(ep.marks, {seg(Kind::sponsor_read, 30, 30 + len, 0.9)}, cues,
                                                  135, p);
  // The repeat starts near 130 s, so a 135 s episode leaves about 5 s of it. It is shortened to
  // fit, not discarded.
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_LE(cut[0].end_time, 135);
}

TEST(Repeats, ALagUnderTheSeparationIsIgnored) {
  const auto ep = repeated_ad(10, 55, 120);  // 45 s apart: under the default 60 s
  const double len = ep.ad_seconds;
  const std::vector<Cue> cues = {cue(10, 10 + len, "use code podcast"), cue(55, 55 + len, "use code podcast")};
  auto p = policy();
  const std::vector<Segment> spans = {seg(Kind::ad_mid_roll, 10, 10 + len, 0.9)};
  EXPECT_TRUE(segments::self_alignment_spans(ep.marks, spans, cues, 120, p).empty());
  // With the limit at 40 s, the 45 s lag qualifies. Nothing else changed, so the empty result
  // before was due to the separation.
  p.self_recurrence_minimum_separation_seconds = 40;
  const auto got = segments::self_alignment_spans(ep.marks, spans, cues, 120, p);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NEAR(got[0].start_time, 55, 1.0);
  // A repeat shorter than the minimum length is ignored.
  p.self_recurrence_minimum_seconds = len + 5;
  // A repeat is no longer than its seed, so it cannot reach len + 5. The separation is still 40 s
  // here, which leaves length as the reason for the empty result.
  EXPECT_TRUE(segments::self_alignment_spans(ep.marks, spans, cues, 120, p).empty());
}

TEST(Repeats, OverlappingCueTextsAreLowerCasedOneByOne) {
  const std::vector<Cue> cues = {cue(0, 5, "ÀB"), cue(5, 10, "Cd"), cue(10, 15, "EF")};
  // Overlap is strict: the first cue ends at 5 and the last begins at 10, and merely touching the
  // range does not count.
  EXPECT_EQ(segments::overlapping_cue_texts_lower(cues, 5, 10), (std::vector<std::string>{"cd"}));
  // Widening the range by 0.1 s on each side brings in both neighbours. "ÀB" becoming "àb" shows
  // that lower-casing goes beyond ASCII.
  EXPECT_EQ(segments::overlapping_cue_texts_lower(cues, 4.9, 10.1), (std::vector<std::string>{"àb", "cd", "ef"}));
  // This variant applies the same overlap rule but returns the text with its case unchanged.
  EXPECT_EQ(segments::overlapping_cue_texts(cues, 4.9, 5), (std::vector<std::string>{"ÀB"}));
}

namespace {

// One run of the local classification: candidates and cues go in, and want lists the complete
// result in output order, which is by start time even where candidates are given out of order.
struct LocalCase {
  std::string name;
  std::vector<Segment> candidates;
  std::vector<Cue> cues;
  double duration = 3600;
  std::vector<Segment> want;
};

// Lets a failed assertion name the case through << c.
std::ostream& operator<<(std::ostream& os, const LocalCase& c) { return os << c.name; }

}  // namespace

TEST(LocalClassification, StagesWithoutAudio) {
  // Each row runs through all stages, so its other values must not trigger a second rule. Worked
  // examples: two speaker edges add 0.03 each, so 0.9 becomes 0.96, while 0.97 stops at the 0.99
  // cap; an outro at 1800 of 3600 s is dropped, one at 3420 (95 %) stays; product talk falls from
  // 0.9 to 0.79, just under the 0.8 of a confident ad, unless a call such as "go to acme.com" is
  // present.
  const std::vector<LocalCase> cases = {
      {"a theme tune that says terms apply and free is an ad",
       {seg(Kind::theme_music, 10, 40, 0.5)},
       {cue(10, 40, "Terms apply, try it free")},
       3600,
       {seg(Kind::ad_mid_roll, 10, 40, 0.85)}},
      {"an intro that only says terms apply stays",
       {seg(Kind::intro, 10, 40, 0.5)},
       {cue(10, 40, "terms apply")},
       3600,
       {seg(Kind::intro, 10, 40, 0.5)}},
      {"a fundraising appeal is cut out of the sponsor read, the ad before it kept",
       {seg(Kind::sponsor_read, 100, 400, 0.6)},
       {cue(140, 150, "Terms apply."), cue(160, 166, "This podcast is supported by listeners like you"),
        cue(190, 200, "Please donate today")},
       3600,
       {seg(Kind::ad_mid_roll, 100, 150, 0.85), seg(Kind::sponsor_read, 160, 200, 0.85)}},
      {"a bumper of nine words is a sponsor read",
       {seg(Kind::bumper, 10, 20, 0.5)},
       {cue(10, 20, "one two three four five six seven eight nine")},
       3600,
       {seg(Kind::sponsor_read, 10, 20, 0.5)}},
      {"a bumper of eight words stays",
       {seg(Kind::bumper, 10, 20, 0.5)},
       {cue(10, 20, "one two three four five six seven eight")},
       3600,
       {seg(Kind::bumper, 10, 20, 0.5)}},
      {"a bumper that names a promo code is a sponsor read, raised",
       {seg(Kind::bumper, 10, 20, 0.5)},
       {cue(10, 20, "use code pod")},
       3600,
       {seg(Kind::sponsor_read, 10, 20, 0.85)}},
      {"without cues a bumper goes by length alone",
       {seg(Kind::bumper, 10, 26, 0.5), seg(Kind::bumper, 100, 110, 0.5)},
       {},
       3600,
       {seg(Kind::sponsor_read, 10, 26, 0.5), seg(Kind::bumper, 100, 110, 0.5)}},
      {"an early sponsor read runs on through its offer cues",
       {seg(Kind::ad_pre_roll, 0, 30, 0.9)},
       {cue(28, 45, "use code podcast"), cue(45.2, 60, "acme dot com slash podcast")},
       3600,
       {seg(Kind::ad_pre_roll, 0, 60, 0.9)}},
      {"the look-ahead reaches 3 s, no further",
       {seg(Kind::ad_pre_roll, 0, 30, 0.9)},
       {cue(28, 45, "use code podcast"), cue(48.5, 60, "acme dot com slash podcast")},
       3600,
       {seg(Kind::ad_pre_roll, 0, 45, 0.9)}},
      {"visit and dot com are no offer",
       {seg(Kind::ad_pre_roll, 0, 30, 0.9)},
       {cue(28, 45, "use code podcast"), cue(45.2, 60, "visit acme dot com")},
       3600,
       {seg(Kind::ad_pre_roll, 0, 45, 0.9)}},
      {"a long explicit sponsor statement nobody covered is added",
       {},
       {cue(100, 112, "This episode is sponsored by Acme"), cue(200, 207, "This episode is sponsored by Beta")},
       3600,
       {seg(Kind::sponsor_read, 100, 112, 0.85)}},
      {"a short ad right after a teaser is dropped, a longer one kept",
       {seg(Kind::ad_mid_roll, 100, 115, 0.9), seg(Kind::ad_mid_roll, 300, 320, 0.9)},
       {cue(95, 98.5, "Coming up after the break, more"), cue(295, 298.5, "coming up after the break")},
       3600,
       {seg(Kind::ad_mid_roll, 300, 320, 0.9)}},
      {"an outro halfway through is dropped, one at 95 % kept",
       {seg(Kind::outro, 1800, 1830, 0.7), seg(Kind::outro, 3420, 3450, 0.7)},
       {},
       3600,
       {seg(Kind::outro, 3420, 3450, 0.7)}},
      {"neighbours 4 s apart merge in the first merge",
       {seg(Kind::sponsor_read, 44, 70, 0.8), seg(Kind::sponsor_read, 10, 40, 0.9)},
       {},
       3600,
       {seg(Kind::sponsor_read, 10, 70, 0.9)}},
      {"a slight overlap merges only in the final merge",
       {seg(Kind::sponsor_read, 10, 40, 0.9), seg(Kind::sponsor_read, 39.7, 70, 0.8)},
       {},
       3600,
       {seg(Kind::sponsor_read, 10, 70, 0.9)}},
      {"different kinds never merge",
       {seg(Kind::sponsor_read, 10, 40, 0.9), seg(Kind::ad_mid_roll, 42, 70, 0.8)},
       {},
       3600,
       {seg(Kind::sponsor_read, 10, 40, 0.9), seg(Kind::ad_mid_roll, 42, 70, 0.8)}},
      {"speaker changes near both edges move them and add two boosts",
       {seg(Kind::ad_mid_roll, 10, 40, 0.9), seg(Kind::ad_mid_roll, 100, 130, 0.97)},
       {cue(0, 11.5, "a", "A"), cue(11.5, 39, "b", "B"), cue(39, 50, "c", "A"), cue(60, 98.5, "d", "A"),
        cue(98.5, 131, "e", "C"), cue(131, 140, "f", "A")},
       3600,
       {seg(Kind::ad_mid_roll, 11.5, 39, 0.96), seg(Kind::ad_mid_roll, 98.5, 131, 0.99)}},
      {"product talk is demoted below skippable",
       {seg(Kind::ad_mid_roll, 10, 40, 0.9), seg(Kind::ad_mid_roll, 100, 130, 0.9)},
       {cue(10, 40, "we tried the new Xcode simulator"), cue(100, 130, "the xcode simulator, go to acme.com")},
       3600,
       {seg(Kind::ad_mid_roll, 10, 40, 0.79), seg(Kind::ad_mid_roll, 100, 130, 0.9)}},
      {"a segment with no length is gone",
       {seg(Kind::ad_mid_roll, 10, 10, 0.9)},
       {},
       3600,
       {}},
  };
  const auto p = policy();
  for (const auto& c : cases) {
    // The null audio pointer leaves candidates and cue text as the sole evidence.
    const auto got = processing::classify_spans_locally(c.candidates, c.cues, nullptr, c.duration, p);
    // Must be an ASSERT, because the loop below indexes want by got's size. A mismatch ends the
    // whole test, so later rows are not run.
    ASSERT_EQ(got.size(), c.want.size()) << c;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, c.want[i].kind) << c << " #" << i;
      EXPECT_EQ(got[i].source, c.want[i].source) << c << " #" << i;
      EXPECT_DOUBLE_EQ(got[i].start_time, c.want[i].start_time) << c << " #" << i;
      EXPECT_DOUBLE_EQ(got[i].end_time, c.want[i].end_time) << c << " #" << i;
      // Confidences are sums such as 0.9 + 0.03 + 0.03, which need not equal the literal 0.96 bit
      // for bit, hence the tolerance.
      EXPECT_NEAR(got[i].confidence, c.want[i].confidence, 1e-12) << c << " #" << i;
    }
  }
}

TEST(LocalClassification, HelperTests) {
  const std::vector<Cue> cues = {cue(50, 60, "intro"), cue(100, 101, "brought to you by Acme"),
                                 cue(102, 103, "brought to you by Beta"), cue(180, 181, "Sponsored by Gamma"),
                                 cue(257, 258, "our sponsor again")};
  // Starts more than 10 s in and more than 5 s before the end.
  EXPECT_EQ(segments::sponsor_intro_times(cues, seg(Kind::sponsor_read, 60, 260, 0.9)),
            (std::vector<double>{100, 102, 180}));
  // The limits move with the span: 100 is now 10.5 s in and counts, while 180 lies 1 s before the
  // end and drops out.
  EXPECT_EQ(segments::sponsor_intro_times(cues, seg(Kind::sponsor_read, 89.5, 181, 0.9)), (std::vector<double>{100, 102}));

  const std::vector<Cue> labelled = {cue(0, 1, "a", "A"), cue(1, 2, "b", "A"), cue(2, 3, "c", "B"),
                                     cue(3, 4, "d"),      cue(4, 5, "e", "A"), cue(5, 6, "f", "a")};
  // Each cue is compared with the one directly before it, and both need a label: B, none, A gives
  // no change at 4. Labels are case-sensitive, so "A" to "a" counts at 5.
  EXPECT_EQ(segments::speaker_change_times(labelled), (std::vector<double>{2, 5}));

  const auto p = policy();
  // The bound is inclusive: 0.8 passes and 0.79 fails. An intro is no ad kind, so 0.99 does not
  // help it.
  EXPECT_EQ(segments::confident_ad_spans({seg(Kind::promo, 0, 10, 0.8), seg(Kind::promo, 0, 10, 0.79),
                                          seg(Kind::intro, 0, 10, 0.99)},
                                         p),
            (std::vector<Segment>{seg(Kind::promo, 0, 10, 0.8)}));

  // The teaser run-up reaches 2 s before the span.
  const std::vector<Cue> teaser = {cue(90, 97.9, "after this break")};
  // True means the span is kept. Its run-up begins at 98, after the teaser cue ended at 97.9.
  EXPECT_TRUE(segments::is_not_teaser(3600, p, teaser, seg(Kind::promo, 100, 110, 0.9)));
  // Starting at 99 moves the run-up back to 97, which the cue overlaps, so this short promo is
  // rejected.
  EXPECT_FALSE(segments::is_not_teaser(3600, p, teaser, seg(Kind::promo, 99, 110, 0.9)));
  // Same times as the rejected promo, but the teaser rule does not apply to an intro.
  EXPECT_TRUE(segments::is_not_teaser(3600, p, teaser, seg(Kind::intro, 99, 110, 0.9)));
}

TEST(LocalClassification, ARepeatedAdIsAddedWithAudio) {
  const auto ep = repeated_ad(30, 130, 220);
  const double len = ep.ad_seconds;
  const std::vector<Cue> cues = {cue(30, 30 + len, "acme widgets, use code podcast"),
                                 cue(130, 130 + len, "acme widgets, use code podcast")};
  // No marks are given here, so the classifier has to obtain them from the samples itself.
  const segments::AudioRef audio{ep.samples, kRate};
  const auto got = processing::classify_spans_locally({seg(Kind::sponsor_read, 30, 30 + len, 0.85)}, cues, &audio, 220,
                                                      policy());
  // The original span and its repeat both survive the later stages, in time order.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].source, Source::transcript_pattern);
  EXPECT_EQ(got[1].kind, Kind::sponsor_read);
  EXPECT_EQ(got[1].source, Source::self_alignment);
  EXPECT_NEAR(got[1].start_time, 130, 1.0);
  EXPECT_GE(got[1].confidence, 0.9);

  // Marks the caller already holds for these samples are used as they are.
  const segments::AudioRef with_marks{ep.samples, kRate, &ep.marks};
  // Equality with the first result shows that supplied marks and those the classifier makes itself
  // lead to the same spans.
  EXPECT_EQ(processing::classify_spans_locally({seg(Kind::sponsor_read, 30, 30 + len, 0.85)}, cues, &with_marks, 220,
                                               policy()),
            got);
  // An empty list is not the same as a null pointer: null asks for marks to be computed, whereas
  // this says there are none, so only the original span remains.
  const std::vector<fingerprint::Mark> none;
  const segments::AudioRef without_repeats{ep.samples, kRate, &none};
  EXPECT_EQ(processing::classify_spans_locally({seg(Kind::sponsor_read, 30, 30 + len, 0.85)}, cues, &without_repeats,
                                               220, policy())
                .size(),
            1u);
}
