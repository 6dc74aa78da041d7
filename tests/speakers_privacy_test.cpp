/*
 * Checks the guard that keeps voice data out of outbound JSON. keep_alphanumeric reduces a field
 * name, check_payload walks the payload and returns the first finding with its path or nullopt,
 * and refuse_biometric_payload turns a finding into one log line and an exception. A payload can
 * be caught in two ways, by a field's name or by an array of numbers shaped like an embedding.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "speakers/privacy.h"

using namespace quillfen;
using nlohmann::json;
namespace privacy = speakers::privacy;

namespace {

// n numbers: the first `fractional` of them 0.123, 0.246, ... (never whole),
// the rest whole floats; `last` replaces the final element when given.
json numbers(int n, int fractional, std::optional<json> last = std::nullopt) {
  json a = json::array();
  for (int i = 0; i < n; ++i) {
    // The fractional values run from -3.377 to about 8.8, well inside the limit of 16 on either
    // side, so only `last` can break the range.
    a.push_back(i < fractional ? json(0.123 * (i % 100 + 1) - 3.5 + (i % 2 ? 0.0001 : 0.0)) : json(2.0));
  }
  // Giving `last` needs n of at least 1, since it overwrites element n - 1.
  if (last) a[n - 1] = *last;
  return a;
}

}  // namespace

TEST(Privacy, KeepAlphanumeric) {
  // Only ASCII letters and digits survive: the accented letter and the Arabic digit go too. Case
  // is kept.
  EXPECT_EQ(privacy::keep_alphanumeric("Speaker_Embedding-2 é٣x"), "SpeakerEmbedding2x");
  EXPECT_EQ(privacy::keep_alphanumeric(""), "");
}

TEST(Privacy, Findings) {
  const std::string field = "outbound payload carries a biometric field at ";
  const std::string array = "outbound payload carries an embedding-shaped array at ";
  // Both arrays start with enough fractional numbers to look like an embedding. One element that
  // is not a number ends the shape test, but an object in that place is still searched for
  // forbidden names.
  json objects_in_array = numbers(100, 99);
  objects_in_array[5] = json{{"voiceprint", 1}};
  json string_in_array = numbers(100, 99);
  string_in_array[5] = "x";

  // An array is caught with at least 64 numbers, none beyond 16 in size, and at least nine tenths
  // of them fractional: 58 of 64 is 0.906 and passes, 57 is 0.891 and does not. A field is caught
  // by its whole name whatever its value, even null, and the path shows the name as it was
  // written. Object keys are visited in sorted order, so "a" is reported before "b".
  const std::pair<json, std::optional<std::string>> cases[] = {
      {json{{"speakers", json::array({json{{"name", "A"}, {"embedding", nullptr}}})}}, field + "$.speakers[0].embedding"},
      {json{{"Voice-Print", "x"}}, field + "$.Voice-Print"},
      {json{{"speaker_embedding", 1}}, field + "$.speaker_embedding"},
      {json{{"speakerEmbedding", 1}}, field + "$.speakerEmbedding"},
      {json{{"voice_prints", json::object()}}, field + "$.voice_prints"},
      {json{{"XVector", 1}}, field + "$.XVector"},
      // Not among the names: scanned like anything else.
      {json{{"ivectors", 1}, {"speakervectors", 1}, {"voiceembeddings", 1}, {"embedding_model", "m"}}, std::nullopt},
      {json{{"ivectors", json{{"cues", json::array({0, json{{"dvector", 0}}})}}}}, field + "$.ivectors.cues[1].dvector"},
      {numbers(64, 64), array + "$"},
      {numbers(63, 63), std::nullopt},
      {numbers(64, 64, 16.5), std::nullopt},
      {numbers(64, 64, -16.01), std::nullopt},
      {numbers(64, 64, 16.0), array + "$"},
      {numbers(64, 64, -16.0), array + "$"},
      {numbers(64, 57), std::nullopt},
      {numbers(64, 58), array + "$"},
      {numbers(100, 90), array + "$"},
      {numbers(100, 89), std::nullopt},
      // A JSON integer is a whole number and does not end the shape test.
      {numbers(64, 64, json(3)), array + "$"},
      {numbers(64, 64, json(17)), std::nullopt},
      {objects_in_array, field + "$[5].voiceprint"},
      {string_in_array, std::nullopt},
      {json{{"b", json{{"centroid", 1}}}, {"a", json{{"xvector", 1}}}}, field + "$.a.xvector"},
      {json{{"data", json{{"v", numbers(64, 64)}}}}, array + "$.data.v"},
      {json::object(), std::nullopt},
      {json::array(), std::nullopt},
      {json(1.5), std::nullopt},
      {json("embedding"), std::nullopt},
      {json(nullptr), std::nullopt},
  };
  for (const auto& [payload, expected] : cases) {
    EXPECT_EQ(privacy::check_payload(payload), expected) << payload.dump();
  }
}

TEST(Privacy, RefusalCarriesTheLabelAndLogsOneLine) {
  std::string captured;
  log::init(*log::Filter::parse("info"), false);
  log::capture(&captured);
  // A payload without a finding must neither throw nor log.
  EXPECT_NO_THROW(privacy::refuse_biometric_payload("account result", json{{"cues", json::array()}}));
  EXPECT_EQ(captured, "");
  // Caught by hand, not with EXPECT_THROW, because the message has to be read: top() holds only
  // the label's sentence, what() adds the finding after it.
  try {
    privacy::refuse_biometric_payload("account result", json{{"speakers", json::array({json{{"embedding", 1}}})}});
    ADD_FAILURE() << "not refused";
  } catch (const privacy::BiometricPayloadRefused& e) {
    EXPECT_EQ(e.top(), "account result was not sent");
    EXPECT_STREQ(e.what(),
                 "account result was not sent: outbound payload carries a biometric field at $.speakers[0].embedding");
  }
  // The log holds a pointer to a local string, so it has to be released before the test returns.
  log::capture(nullptr);
  EXPECT_EQ(std::count(captured.begin(), captured.end(), '\n'), 1) << captured;
  EXPECT_NE(captured.find("refusing to send: biometric data in an outbound payload"), std::string::npos) << captured;
  EXPECT_NE(captured.find("account result"), std::string::npos) << captured;
  EXPECT_NE(captured.find("quillfen::speakers::privacy"), std::string::npos) << captured;
}
