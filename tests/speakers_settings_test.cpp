#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/read_error.h"
#include "platform/json.h"
#include "speakers.h"
#include "speakers/settings.h"

using namespace quillfen;
using speakers::Settings;

TEST(SpeakerSettings, ValueAndText) {
  Settings s{.library = true, .auto_learn = false, .model_naming = true, .retention_days = 90};
  EXPECT_EQ(json::dump(speakers::settings_to_json(s)),
            R"({"autoLearn":false,"library":true,"modelNaming":true,"retentionDays":90})");
  EXPECT_EQ(json::write(s), R"({"library":true,"autoLearn":false,"modelNaming":true,"retentionDays":90})");
  // The module's record and the one the value form takes are the same type:
  // what the reader gives, the value form writes and reads back unchanged.
  const Settings read = json::read<Settings>(R"({"library":true,"retentionDays":7})");
  EXPECT_EQ(json::from_value<Settings>(speakers::settings_to_json(read)), read);
}

TEST(SpeakerSettings, Reading) {
  const Settings defaults;
  EXPECT_EQ(json::read<Settings>("{}"), defaults);
  EXPECT_EQ(json::read<Settings>("[]"), defaults);
  EXPECT_EQ(json::read<Settings>(R"({"retentionDays": 7, "note": "x"})"),
            (Settings{.library = false, .auto_learn = true, .model_naming = true, .retention_days = 7}));
  EXPECT_EQ(json::read<Settings>("[true, false]"),
            (Settings{.library = true, .auto_learn = false, .model_naming = true, .retention_days = 30}));

  const std::pair<const char*, const char*> refused[] = {
      {R"({"retentionDays": 4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {R"({"retentionDays": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"({"library": "yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 17"},
      {R"({"library": true, "library": false})", "duplicate field `library` at line 1 column 27"},
      {R"("x")", "invalid type: string \"x\", expected struct Settings at line 1 column 3"},
  };
  for (const auto& [text, message] : refused) EXPECT_EQ(test::read_error<Settings>(text), message) << text;
}
