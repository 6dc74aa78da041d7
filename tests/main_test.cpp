#include <gtest/gtest.h>

#include "main_app.h"
#include "support/temp_dir.h"

using namespace quillfen;

TEST(Banner, LinesWithAndWithoutGlyphs) {
  auto g = main::banner_lines(true);
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0], " █ ▄   ▄ █   Tavro");
  EXPECT_EQ(g[1], " █ █ █ █ █   by Quillfen");
  EXPECT_EQ(g[2].rfind(" █ ▀   ▀ █   ", 0), 0u);
  EXPECT_NE(g[2].find(" · "), std::string::npos);
  EXPECT_EQ(g[2].find("https://"), std::string::npos);
  auto a = main::banner_lines(false);
  EXPECT_EQ(a[0], " | .   . |   Tavro");
  EXPECT_EQ(a[1], " | | | | |   by Quillfen");
  EXPECT_NE(a[2].find(" - "), std::string::npos);
}

TEST(Banner, Decision) {
  EXPECT_EQ(main::banner_text_for(false, nullptr, nullptr, true), "");
  EXPECT_EQ(main::banner_text_for(true, "1", nullptr, true), "");
  EXPECT_NE(main::banner_text_for(true, "", nullptr, true), "");
  EXPECT_EQ(main::banner_text_for(true, nullptr, "dumb", true), "");
  EXPECT_NE(main::banner_text_for(true, nullptr, "xterm", true), "");
  auto t = main::banner_text_for(true, nullptr, nullptr, false);
  EXPECT_EQ(t.rfind("\x1b[38;2;204;241;63m | .   . |\x1b[0m\x1b[1m   Tavro\x1b[0m\n", 0), 0u) << t;
  auto u = main::banner_text_for(true, nullptr, nullptr, true);
  EXPECT_NE(u.find("\x1b[38;2;204;241;63m █ █ █ █ █\x1b[0m\x1b[2m   by Quillfen\x1b[0m\n"), std::string::npos);
  EXPECT_EQ(u.back(), '\n');
}

TEST(Banner, LocaleRule) {
  struct Case {
    std::optional<std::string> lc_all, lc_ctype, lang;
    bool utf8;
  };
  const Case cases[] = {
      {"C", std::nullopt, "en_US.UTF-8", false},
      {std::nullopt, std::nullopt, std::nullopt, true},
      {"", "", "en_US.utf8", true},
      {std::nullopt, "de_DE.ISO-8859-1", "en_US.UTF-8", false},
      {"EN_us.Utf-8", std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env({{"LC_ALL", c.lc_all}, {"LC_CTYPE", c.lc_ctype}, {"LANG", c.lang}});
    EXPECT_EQ(main::locale_is_utf8(), c.utf8) << c.lc_all.value_or("-") << "/" << c.lang.value_or("-");
  }
}
