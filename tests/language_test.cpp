#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "errors.h"
#include "language.h"
#include "processing/language.h"
#include "support/temp_dir.h"
#include "transcribe/speech_helper.h"

using namespace quillfen;

namespace {
const std::optional<std::string> none;
}

TEST(Language, NormalizeTagTable) {
  struct Case {
    std::string hint;
    std::optional<std::string> tag;
  };
  const Case cases[] = {
      // POSIX locale names: the charset and modifier go.
      {"en_US.UTF-8", "en-US"},
      {"de_DE.ISO-8859-1", "de-DE"},
      {"sr_RS@latin", "sr-RS"},
      {"fr.UTF-8", "fr"},
      {" en_GB . utf8", "en-GB"},
      // BCP-47: case, scripts, numeric regions, variants.
      {"pt-br", "pt-BR"},
      {"zh-Hant-TW", "zh-TW"},
      {"es-419", "es-419"},
      {"sr-Latn", "sr"},
      {"en-US-x-twain", "en-US"},
      {"de-1996", "de"},
      {"en-12", "en"},
      {"en-USA", "en"},
      {"en--GB", "en-GB"},
      {"-en-us", "en-US"},
      {"EN", "en"},
      {"eng", "en"},
      {"English", "en"},
      {"  portuguese\t", "pt"},
      {"\u00a0\u3000english\u2003", "en"},  // Unicode spaces trimmed
      {"Norwegian-NO", "no-NO"},
      {"ger", "de"},
      {"fre", "fr"},
      {"chi-TW", "zh-TW"},
      {"may", "ms"},
      {"yue", "yue"},
      {"nor", "no"},
      {"e", "e"},
      {"E-gb", "e-GB"},
      // Nothing usable.
      {"", none},
      {"   ", none},
      {"\u2003", none},
      {".UTF-8", none},
      {"@euro", none},
      {"---", none},
      {"und", none},
      {"UND-US", none},
      {"zxx", none},
      {"auto", none},
      {"Klingon", none},
      {"123", none},
      {"e1", none},
      {"en us", none},
      {"\u00e9n", none},  // non-ASCII letter in the primary
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_language_tag(c.hint), c.tag) << "hint: \"" << c.hint << "\"";
  }
}

TEST(Language, PrimarySubtagRegionsAndDisplayNames) {
  EXPECT_EQ(language_tag_or_none("pt-BR"), "pt");
  EXPECT_EQ(language_tag_or_none("en_GB.UTF-8"), "en");
  EXPECT_EQ(language_tag_or_none("English"), "en");
  EXPECT_EQ(language_tag_or_none("auto"), none);

  using V = std::vector<std::string_view>;
  EXPECT_EQ(language_regions("en"), (V{"US", "GB", "AU", "CA", "IN", "IE", "NZ", "ZA"}));
  EXPECT_EQ(language_regions("es"), (V{"ES", "MX", "US", "AR", "CO", "CL"}));
  EXPECT_EQ(language_regions("nb"), (V{"NO"}));
  EXPECT_EQ(language_regions("hu"), (V{"HU"}));
  EXPECT_TRUE(language_regions("no").empty());
  EXPECT_TRUE(language_regions("sk").empty());
  EXPECT_TRUE(language_regions("EN").empty());

  struct Case {
    std::string code, name;
  };
  const Case cases[] = {
      {"nb", "Norwegian"},
      {"no", "Norwegian"},
      {"FR", "French"},
      {"pt_BR", "Portuguese (pt_BR)"},
      {"en-US", "English (en-US)"},
      {"zh_TW", "Chinese (zh_TW)"},
      {"yue", "Cantonese"},
      {"sl", "Slovenian"},
      {"xx-YY", "xx-YY"},
      {"tlh", "tlh"},
      {"-en", "-en"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(language_display_name(c.code), c.name) << "code: " << c.code;
}

TEST(Language, ProcessingNormalizeLanguage) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"thai", "th"},       {"Dutch", "nl"},       {"HINDI", "hi"},      {"greek", "el"},
      {"czech", "cs"},      {"malay", "ms"},       {"french", "fr"},     {"german", "de"},
      {"korean", "ko"},     {"arabic", "ar"},      {"danish", "da"},     {"polish", "pl"},
      {"hebrew", "he"},     {"english", "en"},     {"spanish", "es"},    {"italian", "it"},
      {"russian", "ru"},    {"chinese", "zh"},     {"swedish", "sv"},    {"finnish", "fi"},
      {"turkish", "tr"},    {"japanese", "ja"},    {"romanian", "ro"},   {"norwegian", "no"},
      {"ukrainian", "uk"},  {"portuguese", "pt"},  {"vietnamese", "vi"}, {"indonesian", "id"},
      {" EN-us ", "en-us"}, {"\u00c9NGLISH", "\u00e9nglish"},  // Unicode lower-casing, no match
      {"\u2003", none},     {"", none},            {"Klingon", "klingon"},
  };
  for (const auto& [hint, want] : cases) EXPECT_EQ(processing::normalize_language(hint), want) << hint;
}

namespace {

// A speech helper stand-in that accepts a fixed set of locales, fails on
// others, and records what it was asked.
struct FakeHelper {
  std::vector<std::string> accepts;
  std::vector<std::string> fails;
  std::vector<std::string> asked;
  LocaleProber prober() {
    return LocaleProber{[this](const std::string& locale) {
                          asked.push_back(locale);
                          if (std::find(fails.begin(), fails.end(), locale) != fails.end()) {
                            throw Error("helper crashed on " + locale);
                          }
                          return std::find(accepts.begin(), accepts.end(), locale) != accepts.end();
                        },
                        nullptr};
  }
};

}  // namespace

TEST(Language, LocaleCandidatesInOrder) {
  using V = std::vector<std::string>;
  struct Case {
    std::string hint;
    std::string language;  // of the NoSpeechModel
    V tried;
  };
  const Case cases[] = {
      {"en-GB", "en-GB", {"en-GB", "en-US", "en-AU", "en-CA", "en-IN", "en-IE", "en-NZ", "en-ZA", "en"}},
      {"Norwegian", "no", {"nb-NO", "nb"}},
      {"no_NO.UTF-8", "no-NO", {"nb-NO", "nb"}},
      {"pl", "pl", {"pl-PL", "pl"}},
      {"sk", "sk", {"sk-SK", "sk"}},
      {"sk-SK", "sk-SK", {"sk-SK", "sk"}},
      {"sk-CZ", "sk-CZ", {"sk-CZ", "sk"}},
      {"es-419", "es-419", {"es-419", "es-ES", "es-MX", "es-US", "es-AR", "es-CO", "es-CL", "es"}},
      {"yue", "yue", {"yue-YUE", "yue"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hint);
    FakeHelper helper;
    auto prober = helper.prober();
    try {
      expand_language_to_locales(c.hint, prober);
      ADD_FAILURE() << "accepted a locale the helper declined";
    } catch (NoSpeechModel& e) {
      EXPECT_EQ(e.language(), c.language);
      EXPECT_EQ(e.tried(), c.tried);
      EXPECT_FALSE(e.install_attempted());
    }
    EXPECT_EQ(helper.asked, c.tried);
    EXPECT_FALSE(prober.first_failure);
  }
}

TEST(Language, LocaleSearchAcceptsFirstAndKeepsFirstFailure) {
  {
    FakeHelper helper{.accepts = {"en-AU", "en"}, .fails = {}, .asked = {}};
    auto prober = helper.prober();
    EXPECT_EQ(expand_language_to_locales("en_GB", prober), "en-AU");
    EXPECT_EQ(helper.asked, (std::vector<std::string>{"en-GB", "en-US", "en-AU"}));
  }
  {
    // Failing probes are passed over; only the first failure is kept.
    FakeHelper helper{.accepts = {"de"}, .fails = {"de-DE", "de-AT"}, .asked = {}};
    auto prober = helper.prober();
    EXPECT_EQ(expand_language_to_locales("German", prober), "de");
    ASSERT_TRUE(prober.first_failure);
    try {
      std::rethrow_exception(prober.first_failure);
    } catch (Error& e) {
      EXPECT_STREQ(e.what(), "helper crashed on de-DE");
    }
  }
  {
    // A hint that does not normalise never reaches the helper.
    FakeHelper helper{.accepts = {"auto"}, .fails = {}, .asked = {}};
    auto prober = helper.prober();
    try {
      expand_language_to_locales("auto", prober);
      ADD_FAILURE() << "no NoSpeechModel";
    } catch (NoSpeechModel& e) {
      EXPECT_EQ(e.language(), "auto");
      EXPECT_TRUE(e.tried().empty());
      EXPECT_STREQ(e.what(),
                   "no_speech_model: no on-device speech model is installed for language auto (tried nothing). "
                   "Download that language in Settings -> Models, or switch the Tavro to the Auto engine.");
    }
    EXPECT_TRUE(helper.asked.empty());
  }
  {
    FakeHelper helper;
    auto prober = helper.prober();
    try {
      expand_language_to_locales("nor", prober);
      ADD_FAILURE() << "no NoSpeechModel";
    } catch (NoSpeechModel& e) {
      EXPECT_STREQ(e.what(),
                   "no_speech_model: no on-device speech model is installed for language no (tried nb-NO, nb). "
                   "Download that language in Settings -> Models, or switch the Tavro to the Auto engine.");
    }
  }
}

TEST(Language, SpeechHelperProbe) {
  test::TempDir dir;
  auto helper = dir.path() / "quillfen-speech";
  // Answers by locale, and records its arguments.
  test::write_file(helper,
                   "#!/bin/sh\n"
                   "echo \"$@\" >> \"$(dirname \"$0\")/args\"\n"
                   "case \"$3\" in\n"
                   "  fr-CA) echo '{\"available\": true, \"status\": \"ready\", \"detail\": null}' ;;\n"
                   "  fr-BE) echo 'model missing' ;;\n"
                   "  *) echo '{\"available\": false, \"status\": \"missing\", \"detail\": \"download it\"}' ;;\n"
                   "esac\n");
  std::filesystem::permissions(helper, std::filesystem::perms::owner_all);

  EXPECT_TRUE(transcribe::probe_speech_locale(helper, "fr-CA"));
  EXPECT_FALSE(transcribe::probe_speech_locale(helper, "fr-FR"));
  try {
    transcribe::probe_speech_locale(helper, "fr-BE");
    ADD_FAILURE() << "accepted a non-JSON answer";
  } catch (Error& e) {
    EXPECT_EQ(e.top(), "the speech helper did not answer with JSON");
  }
  EXPECT_EQ(test::read_file(dir.path() / "args"),
            "probe --locale fr-CA\nprobe --locale fr-FR\nprobe --locale fr-BE\n");

  // The real prober in the locale search: fr-FR declined, fr-CA accepted.
  auto prober = speech_helper_prober(helper);
  EXPECT_EQ(expand_language_to_locales("French", prober), "fr-CA");

  // A helper that cannot start is a probe failure, kept for the caller.
  auto missing = speech_helper_prober(dir.path() / "no-such-helper");
  EXPECT_THROW(expand_language_to_locales("pl", missing), NoSpeechModel);
  EXPECT_TRUE(missing.first_failure);
}
