/*
 * Checks the speaker settings as a value, as text and as a file. Reading text is strict and
 * reports the position of an error, while load_settings swallows the same errors and gives the
 * defaults. save_settings checks the range of the retention days, but loading does not. The file
 * tests work in a temporary folder and compare whole file contents.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/read_error.h"
#include "support/temp_dir.h"
#include "platform/json.h"
#include "speakers.h"
#include "speakers/settings.h"

#include <filesystem>

using namespace quillfen;
using speakers::Settings;

TEST(SpeakerSettings, ValueAndText) {
  Settings s{.library = true, .auto_learn = false, .model_naming = true, .retention_days = 90};
  // The value form sorts its keys, the text form keeps the order of the fields, so the two strings
  // differ for the same record.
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
  // An empty object and an empty array both leave each field at its default.
  EXPECT_EQ(json::read<Settings>("{}"), defaults);
  EXPECT_EQ(json::read<Settings>("[]"), defaults);
  // An unknown key is skipped without an error.
  EXPECT_EQ(json::read<Settings>(R"({"retentionDays": 7, "note": "x"})"),
            (Settings{.library = false, .auto_learn = true, .model_naming = true, .retention_days = 7}));
  // An array fills the fields by position, and those past its end keep their defaults.
  EXPECT_EQ(json::read<Settings>("[true, false]"),
            (Settings{.library = true, .auto_learn = false, .model_naming = true, .retention_days = 30}));

  // The column is that of the last character read. For the first row that is 1 for the brace, 15
  // for the key, 2 for colon and space and 10 digits, 28 in all. 4294967296 is one more than a u32
  // can hold. A duplicate is refused at the second key, before its value is read.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"retentionDays": 4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {R"({"retentionDays": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"({"library": "yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 17"},
      {R"({"library": true, "library": false})", "duplicate field `library` at line 1 column 27"},
      {R"("x")", "invalid type: string \"x\", expected struct Settings at line 1 column 3"},
  };
  for (const auto& [text, message] : refused) EXPECT_EQ(test::read_error<Settings>(text), message) << text;
}

namespace {

using speakers::api::load_settings;
using speakers::api::save_settings;

}  // namespace

TEST(SpeakerSettingsFile, SaveWritesTheFileFormAtomically) {
  test::TempDir tmp;
  // Neither folder exists, so the save has to create both levels.
  const auto dir = tmp.path() / "not" / "yet";
  save_settings(dir, Settings{});
  EXPECT_EQ(test::read_file(dir / "speakers.json"),
            "{\n  \"library\": false,\n  \"autoLearn\": true,\n  \"modelNaming\": true,\n  \"retentionDays\": 30\n}");
  // The temporary name must be gone once the save is done.
  EXPECT_FALSE(std::filesystem::exists(dir / "speakers.json.tmp"));
  EXPECT_EQ(load_settings(dir), Settings{});

  // Both ends of the range are allowed.
  for (std::uint32_t days : {1u, 3650u}) {
    Settings s{.library = true, .retention_days = days};
    save_settings(dir, s);
    EXPECT_EQ(load_settings(dir), s);
  }
  // At this point the file holds the 3650-day record; the refused saves below must leave it byte
  // for byte the same.
  const std::string kept = test::read_file(dir / "speakers.json");
  for (std::uint32_t days : {0u, 3651u}) {
    try {
      save_settings(dir, Settings{.retention_days = days});
      ADD_FAILURE() << days << " saved";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "retentionDays must be 1-3650");
    }
    EXPECT_EQ(test::read_file(dir / "speakers.json"), kept);
  }
  // Out of range in a refused save creates no folder either.
  EXPECT_THROW(save_settings(tmp.path() / "other", Settings{.retention_days = 0}), Error);
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "other"));
}

TEST(SpeakerSettingsFile, LoadNeverFails) {
  test::TempDir tmp;
  EXPECT_EQ(load_settings(tmp.path() / "missing"), Settings{});
  // Out-of-range days load as they stand, so a loaded record can be one that save_settings
  // refuses.
  const std::pair<const char*, Settings> cases[] = {
      {R"({"library": true})", Settings{.library = true}},
      {R"({"retentionDays": 5000, "comment": "hand edited"})", Settings{.retention_days = 5000}},
      {R"({"retentionDays": 0})", Settings{.retention_days = 0}},
      // Anything unreadable gives the whole default record, not only the bad key.
      {R"({"library": true, "retentionDays": "30"})", Settings{}},
      {R"({"library": true, "retentionDays": -1})", Settings{}},
      {R"({"library": true, "library": true})", Settings{}},
      {"not json", Settings{}},
      {"", Settings{}},
  };
  for (const auto& [text, expected] : cases) {
    test::write_file(tmp / "speakers.json", text);
    EXPECT_EQ(load_settings(tmp.path()), expected) << text;
    // Loading must not write back, or a hand-written comment or a broken file would be lost.
    EXPECT_EQ(test::read_file(tmp / "speakers.json"), text) << "loading rewrote " << text;
  }
  // A folder where the file should be reads as the defaults too.
  std::filesystem::create_directories(tmp / "d" / "speakers.json");
  EXPECT_EQ(load_settings(tmp / "d"), Settings{});
}
