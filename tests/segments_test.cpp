/*
 * Pins the exact JSON text of Segment and ContentSpan in both directions. Values go out through
 * the streaming writer or as a JSON tree and come back through json::read, which takes an object
 * with named fields or an array in field order. Bad input goes through read_error, and the whole
 * message is compared, position included, so a changed word or column fails a test.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/read_error.h"
#include "segments.h"

using namespace quillfen;

namespace {

using test::read_error;

std::string segment_text(const Segment& s) {
  std::string out;
  json::Writer w(out);
  // The writer appends to out through a reference, so out must exist before it and holds the text
  // once the call returns.
  segments::serialize_segment(w, s);
  return out;
}

}  // namespace

TEST(Segment, WrittenAndReadBackForEveryKindAndSource) {
  const Segment s{segments::Kind::sponsor_read, segments::Source::recurrence, 1.5, 30, 0.9};
  EXPECT_EQ(segment_text(s),
            R"({"kind":"sponsorRead","source":"recurrence","startTime":1.5,"endTime":30.0,"confidence":0.9})");
  // The tree form lists its keys alphabetically, while the streamed form above keeps field order.
  EXPECT_EQ(json::dump(segments::segment_to_json(s)),
            R"({"confidence":0.9,"endTime":30.0,"kind":"sponsorRead","source":"recurrence","startTime":1.5})");
  // The bounds match the eleven kinds and eight sources named in the refusals below. A new
  // enumerator needs a higher bound, or it goes untested.
  for (std::size_t k = 0; k < 11; ++k) {
    for (std::size_t src = 0; src < 8; ++src) {
      const Segment one{static_cast<segments::Kind>(k), static_cast<segments::Source>(src), 0, 1, 0.5};
      EXPECT_EQ(json::read<Segment>(segment_text(one)), one) << segment_text(one);
    }
  }
  EXPECT_EQ(json::read<Segment>(R"(["intro","userMarked",0,5,1])").kind, segments::Kind::intro);
}

TEST(Segment, Refusals) {
  // Columns count from 1 and point at the last character of the offending token: SponsorRead with
  // its quotes fills columns 9 to 21, so the error says 21.
  const struct {
    std::string text, error;
  } cases[] = {
      {R"({"kind":"SponsorRead"})",
       "unknown variant `SponsorRead`, expected one of `intro`, `adPreRoll`, `adMidRoll`, `adPostRoll`, `outro`, "
       "`sponsorRead`, `promo`, `bumper`, `themeMusic`, `coldOpen`, `musicBed` at line 1 column 21"},
      {R"({"kind":"intro","source":"crowd"})",
       "unknown variant `crowd`, expected one of `transcriptPattern`, `timingHeuristic`, `userMarked`, "
       "`replayLearned`, `acousticAlignment`, `audioSplice`, `selfAlignment`, `recurrence` at line 1 column 32"},
      {R"({"kind":3})", "invalid type: integer `3`, expected variant identifier at line 1 column 9"},
      {R"({})", "missing field `kind` at line 1 column 2"},
      {R"({"kind":"intro","source":"userMarked","startTime":0,"endTime":1})",
       "missing field `confidence` at line 1 column 64"},
      {R"({"startTime":0,"startTime":1})", "duplicate field `startTime` at line 1 column 26"},
      {R"(["intro","userMarked",0,5])", "invalid length 4, expected struct Segment with 5 elements at line 1 column 26"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Segment>(c.text), c.error) << c.text;
}

TEST(ContentSpan, ConfirmationsDefaultToZero) {
  const ContentSpan read = json::read<ContentSpan>(R"({"startTime":0,"endTime":60,"verification":"tavro","confidence":0.75})");
  EXPECT_EQ(read.confirmations, 0u);
  std::string out;
  json::Writer w(out);
  segments::serialize_content_span(w, read);
  EXPECT_EQ(out, R"({"startTime":0.0,"endTime":60.0,"verification":"tavro","confidence":0.75,"confirmations":0})");
  // The array form may also leave out the last element. Four values are enough here, while the two
  // in the first refusal below are not.
  EXPECT_EQ(json::read<ContentSpan>(R"([0,60,"crowdModerated",0.75])").verification, Verification::crowd_moderated);
  EXPECT_EQ(json::write(ContentSpan{1, 2, Verification::crowd_moderated, 0.5, 3}),
            R"({"startTime":1.0,"endTime":2.0,"verification":"crowdModerated","confidence":0.5,"confirmations":3})");
  EXPECT_EQ(segments::serialize_verification(Verification::tavro), "tavro");
  EXPECT_EQ(segments::serialize_verification(Verification::crowd_moderated), "crowdModerated");

  const struct {
    std::string text, error;
  } cases[] = {
      {R"([0,60])", "invalid length 2, expected struct ContentSpan with 5 elements at line 1 column 6"},
      {R"([0,60,"tavro",1,-1])", "invalid value: integer `-1`, expected u32 at line 1 column 18"},
      {R"([0,60,"tavro",1,1.5])", "invalid type: floating point `1.5`, expected u32 at line 1 column 19"},
      {R"([0,60,"Tavro",1])", "unknown variant `Tavro`, expected `tavro` or `crowdModerated` at line 1 column 13"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<ContentSpan>(c.text), c.error) << c.text;
}
