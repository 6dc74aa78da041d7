// The dashboard access token: from the environment, else settings.json, else
// made and stored once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "main_dashboard_token.h"
#include "main_serve.h"
#include "support/temp_dir.h"

using namespace quillfen;

namespace {

// The shape of a generated token: 64 lower-case hex digits. The short values these tests store,
// such as "tok", do not have it, so the check also tells a new token from a kept one.
bool is_token(const std::string& t) {
  return t.size() == 64 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Parses the file again on each call, so it shows what is on disk now. A missing or broken file
// makes the parse throw, which fails the test.
nlohmann::json stored(const std::filesystem::path& dir) {
  return nlohmann::json::parse(test::read_file(dir / "settings.json"));
}

}  // namespace

TEST(DashboardToken, MadeOnceAndStoredPrivately) {
  test::TempDir dir;
  test::ScopedEnv env({{"ZADODIZEV_DASHBOARD_TOKEN", std::nullopt}});
  const auto data = dir / "data";  // not there yet
  const std::string first = main::dashboard_token(data);
  EXPECT_TRUE(is_token(first)) << first;
  // Equal to the first only if the second call takes the token from the store instead of making
  // another.
  EXPECT_EQ(main::dashboard_token(data), first);
  EXPECT_EQ(stored(data).at("dashboard_token"), first);
  EXPECT_EQ(test::mode_of(data / "settings.json"), 0600u);

  // Another data directory gets its own.
  EXPECT_NE(main::dashboard_token(dir / "other"), first);
}

TEST(DashboardToken, StoredTokenAndOtherSettingsKept) {
  // A stored value counts when it holds more than blanks, and it is then used with its spaces. In
  // the raw strings \t is a JSON escape, so the blank case parses to a space and a tab.
  struct Case {
    std::string name;
    std::string settings;
    std::optional<std::string> expected;  // nullopt: a new token
  } cases[] = {
      {"stored", R"({"dashboard_token":"tok","mode":"phone"})", "tok"},
      {"stored with spaces", R"({"dashboard_token":" tok ","mode":"phone"})", " tok "},
      {"stored empty", R"({"dashboard_token":"","mode":"phone"})", std::nullopt},
      {"stored blank", R"({"dashboard_token":" \t","mode":"phone"})", std::nullopt},
      {"none stored", R"({"mode":"phone"})", std::nullopt},
  };
  test::ScopedEnv env({{"ZADODIZEV_DASHBOARD_TOKEN", std::nullopt}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::write_file(dir / "settings.json", c.settings);
    const std::string token = main::dashboard_token(dir.path());
    if (c.expected) {
      EXPECT_EQ(token, *c.expected);
      // Compares the text itself, while the other branch compares parsed members, because adding a
      // token may lay the file out anew.
      EXPECT_EQ(test::read_file(dir / "settings.json"), c.settings);  // not rewritten
    } else {
      EXPECT_TRUE(is_token(token)) << token;
      EXPECT_EQ(stored(dir.path()).at("dashboard_token"), token);
      EXPECT_EQ(stored(dir.path()).at("mode"), "phone");
    }
  }
}

TEST(DashboardToken, EnvironmentWinsAndIsNeverWritten) {
  struct Case {
    std::string name;
    std::string value;
    // The word "stored" is a marker that the check below turns into "from-file".
    std::string expected;  // "stored": settings.json's token
  } cases[] = {
      {"plain", "abc", "abc"},
      {"with spaces", " abc ", " abc "},
      {"blank", "  \t", "stored"},
      {"empty", "", "stored"},
      {"not Unicode", "\xff\xfe", "stored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string settings = R"({"dashboard_token":"from-file"})";
    test::write_file(dir / "settings.json", settings);
    test::ScopedEnv env({{"ZADODIZEV_DASHBOARD_TOKEN", c.value}});
    EXPECT_EQ(main::dashboard_token(dir.path()), c.expected == "stored" ? "from-file" : c.expected);
    EXPECT_EQ(test::read_file(dir / "settings.json"), settings);
  }

  // Set, it is not even read: an unparsable file does not matter.
  test::TempDir dir;
  test::write_file(dir / "settings.json", "{not json");
  test::ScopedEnv env({{"ZADODIZEV_DASHBOARD_TOKEN", std::optional<std::string>(" abc ")}});
  EXPECT_EQ(main::dashboard_token(dir.path()), " abc ");
  EXPECT_EQ(test::read_file(dir / "settings.json"), "{not json");
}

TEST(DashboardToken, UnreadableSettingsAreAnErrorAndStayAsTheyWere) {
  test::ScopedEnv env({{"ZADODIZEV_DASHBOARD_TOKEN", std::nullopt}});
  // The last text is valid JSON without a token, but its mode is spelt with a capital. It must be
  // refused as well, before a new token is written into the file.
  for (const std::string text : {"{not json", R"({"dashboard_token": 5})", R"({"mode":"Phone"})"}) {
    SCOPED_TRACE(text);
    test::TempDir dir;
    test::write_file(dir / "settings.json", text);
    EXPECT_THROW(main::dashboard_token(dir.path()), Error);
    EXPECT_EQ(test::read_file(dir / "settings.json"), text);
  }
}

TEST(DashboardToken, ReadIntoTheApplicationState) {
  test::TempDir dir;
  test::ScopedEnv env({{"ZADODIZEV_DATA_DIR", (dir / "data").string()},
                       {"ZADODIZEV_DASHBOARD_TOKEN", std::nullopt},
                       {"QUILLFEN_DEVICE_TOKEN", "t"}});
  cli::Cli cli;
  cli.device = "http://127.0.0.1:9";
  auto state = main::build_app_state(cli);
  EXPECT_TRUE(is_token(*state.dashboard_token));
  EXPECT_EQ(stored(dir / "data").at("dashboard_token"), *state.dashboard_token);
  // A second state built from the same data directory gets the same token.
  EXPECT_EQ(*main::build_app_state(cli).dashboard_token, *state.dashboard_token);

  test::ScopedEnv env2({{"ZADODIZEV_DASHBOARD_TOKEN", std::optional<std::string>("tok")}});
  EXPECT_EQ(*main::build_app_state(cli).dashboard_token, "tok");
  // state still holds the token made earlier, so this shows that "tok" from the environment did
  // not replace it in the file.
  EXPECT_EQ(stored(dir / "data").at("dashboard_token"), *state.dashboard_token);
}
