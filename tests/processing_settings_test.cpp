// Processing settings: the three sources and their precedence, the save, the
// reader's rules and the validation's rules in order.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "processing.h"
#include "remote_config_store.h"
#include "support/temp_dir.h"

using namespace quillfen;
using processing::Processing;

namespace {

namespace fs = std::filesystem;

// A document with every stage local, and `providers` spliced in.
std::string doc(const std::string& providers = "[]", const std::string& extra = "") {
  // The result is a fmt format string, so doubled braces come out as single literal braces and
  // only the two single pairs are filled. `extra` lands straight after the diarization object,
  // inside the outer one, so a non-empty value must start with its own comma, as in `, "prices":
  // {...}`.
  return fmt::format(R"({{"providers": {}, "transcription": {{"provider": "local", "model": "default"}},
    "classification": {{"provider": "local", "model": "heuristics"}},
    "diarization": {{"provider": "local", "model": "none"}}{}}})",
                     providers, extra);
}

// Builds n entries with distinct ids p0 to p(n-1) and the same valid URL, so with n = 33 the
// provider count is the one rule broken. The comma goes before each entry but the first, and n = 0
// gives "[]".
std::string providers_json(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += fmt::format("{}{{\"id\": \"p{}\", \"baseUrl\": \"https://h/\"}}", i ? "," : "", i);
  return out + "]";
}

// Sets access and modification time to the same whole second, which lets a test fix the age of a
// file instead of depending on how fast two writes follow each other. A failed ASSERT here returns
// from this helper only; the calling test records the failure and runs on.
void set_mtime(const fs::path& p, std::time_t t) {
  struct utimbuf times{t, t};
  ASSERT_EQ(::utime(p.c_str(), &times), 0) << p;
}

// The section is spliced in as raw text under config.processing, so callers can pass a full
// document, `null` or an object of the wrong shape. Writing also refreshes the file's modification
// time, so set_mtime has to come after it.
void write_remote(const fs::path& data, const std::string& processing_section) {
  test::write_file(data / "remote_config.json",
                   fmt::format(R"({{"revision": 3, "config": {{"processing": {}}}}})", processing_section));
}

// Turns validation into a comparable string: empty when the settings pass, otherwise the full
// message. For an error with a cause, what() joins the two with a colon, as in "invalid provider
// base URL: relative URL without a base". An exception of another type is not caught and fails the
// test.
std::string error_of(const Processing& p) {
  try {
    processing::validate(p);
    return "";
  } catch (const Error& e) {
    return e.what();
  }
}

}  // namespace

TEST(ProcessingSettings, PresetsWhenNothingIsStored) {
  test::TempDir tmp;
  // The directory "missing" is not created, so this also shows that loading from a nonexistent
  // path yields the presets instead of throwing.
  const Processing p = processing::load_settings(tmp / "missing");
  EXPECT_EQ(p, processing::bundled_presets());
  EXPECT_TRUE(p.providers.empty());
  EXPECT_EQ(p.transcription.model, "default");
  EXPECT_EQ(p.classification.model, "heuristics");
  EXPECT_EQ(p.diarization.model, "pyannote-titanet-small");
  EXPECT_EQ(p.chapter_titles, processing::default_chapter_titles_stage());
  EXPECT_EQ(p.classification_policy.version, "tavro-segments-16");
  EXPECT_TRUE(p.classification_policy.sponsor_chapter_patterns.empty());
  EXPECT_EQ(p.classification_policy.sponsor_chapter_boost, 0.0);
  EXPECT_NO_THROW(processing::validate(p));
  // validate looks at the one policy held by the settings, so the policy that the reader fills in
  // for an absent section is swapped in and checked separately from the bundled one.
  Processing builtin_policy = p;
  builtin_policy.classification_policy = processing::default_classification_policy();
  EXPECT_NO_THROW(processing::validate(builtin_policy));
}

TEST(ProcessingSettings, NewerValidRemoteSectionWinsEqualTimesIncluded) {
  test::TempDir tmp;
  const auto data = tmp.path();
  // The two sources differ in their provider id, acct for the remote section and local1 for the
  // file, so the id of the loaded provider tells which source won.
  const std::string remote_doc = doc(R"([{"id": "acct", "baseUrl": "https://a/"}])");
  test::write_file(data / "processing.json", doc(R"([{"id": "local1", "baseUrl": "https://l/"}])"));
  write_remote(data, remote_doc);

  // Times are in seconds, and the remote file stays at 2000 while the local one moves around it.
  // The middle row fixes the tie: at 2000 against 2000 the remote section wins, so the local file
  // must be strictly newer to be used.
  const struct {
    const char* name;
    std::time_t local, remote;
    const char* winner;
  } cases[] = {{"remote later", 1000, 2000, "acct"}, {"equal", 2000, 2000, "acct"}, {"local later", 3000, 2000, "local1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_mtime(data / "processing.json", c.local);
    set_mtime(data / "remote_config.json", c.remote);
    const auto p = processing::load_settings(data);
    ASSERT_EQ(p.providers.size(), 1u);
    EXPECT_EQ(p.providers[0].id, c.winner);
  }

  // With no local file there is no time to compare, and the remote section is used whatever its
  // age.
  fs::remove(data / "processing.json");
  EXPECT_EQ(processing::load_settings(data).providers.at(0).id, "acct");
}

TEST(ProcessingSettings, UnusableRemoteSectionFallsThrough) {
  test::TempDir tmp;
  const auto data = tmp.path();
  // All three sections are newer than the local file (2000 against 1000), so age alone would
  // choose them. They lose for other reasons: the first reads well but breaks the limit of 32
  // providers, while the other two do not give a Processing at all.
  const struct {
    const char* name;
    std::string section;
  } cases[] = {{"33 providers", doc(providers_json(33))}, {"null", "null"}, {"not a Processing", "{\"x\": 1}"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew on every pass because the end of the loop body deletes it.
    test::write_file(data / "processing.json", doc(R"([{"id": "mine", "baseUrl": "https://l/"}])"));
    write_remote(data, c.section);
    set_mtime(data / "processing.json", 1000);
    set_mtime(data / "remote_config.json", 2000);
    EXPECT_EQ(processing::load_settings(data).providers.at(0).id, "mine");
    // Removing the local file shows the next step down: an unusable remote section with nothing
    // beside it gives the bundled presets, not an error.
    fs::remove(data / "processing.json");
    EXPECT_EQ(processing::load_settings(data), processing::bundled_presets());
  }
}

TEST(ProcessingSettings, LocalFileIsUsedUnvalidatedAndBrokenOnesGiveThePresets) {
  test::TempDir tmp;
  const auto data = tmp.path();
  // Parses but breaks a rule: used as it is.
  test::write_file(data / "processing.json", doc(providers_json(33)));
  // The same 33-provider document is refused when it comes from the remote section. The local file
  // only has to parse, so callers of load_settings can receive settings that validate would
  // reject.
  EXPECT_EQ(processing::load_settings(data).providers.size(), 33u);

  // The first text is not JSON, the second has a stage without a model, and the third gives the
  // transcription key twice. In each case the result equals the presets as a whole; nothing from
  // the broken file is kept.
  for (const char* broken : {"{not json", R"({"transcription": {"provider": "local"}})",
                             R"({"transcription": {"provider": "local", "model": "a"}, "transcription": {}})"}) {
    SCOPED_TRACE(broken);
    test::write_file(data / "processing.json", broken);
    EXPECT_EQ(processing::load_settings(data), processing::bundled_presets());
  }
}

TEST(ProcessingSettings, ReaderDefaultsAndWrittenForm) {
  // Holds unknown keys at two depths, one in a provider and one at the top level, both with nested
  // values. The reader has to skip the whole value to go on, and the checks on the written form
  // show that neither key is kept.
  const Processing p = processing::deserialize_processing(doc(
      R"([{"id": "p1", "baseUrl": "https://h/", "unknown": [1, 2]}])",
      R"(, "prices": {"m": {"audioPerSecond": 0.5}, "m": {"inputPerMillion": 2}}, "other": {"deep": null})"));
  EXPECT_FALSE(p.providers[0].audio_input);
  EXPECT_FALSE(p.providers[0].budget_usd);
  // The later entry replaces the earlier one instead of merging with it: the 0.5 for
  // audioPerSecond is gone and the fields it leaves out are 0.
  EXPECT_EQ(p.prices.at("m"), (processing::Price{2, 0, 0}));  // a model given twice keeps the later price
  EXPECT_EQ(p.chapter_titles, processing::default_chapter_titles_stage());
  EXPECT_EQ(p.classification_policy, processing::default_classification_policy());
  EXPECT_EQ(p.transcription.params, processing::Params{});

  const std::string written = processing::serialize_processing(p);
  // An unset optional is written out as null instead of being left off, and the round trip below
  // relies on the reader taking that null back as unset.
  EXPECT_NE(written.find("\"budgetUsd\": null"), std::string::npos);
  EXPECT_EQ(written.find("unknown"), std::string::npos);
  EXPECT_EQ(written.find("other"), std::string::npos);
  // Pins the layout as well as the values: a whole price is written as 2.0, the output price
  // follows directly on the next line, and fields three levels deep are indented by six spaces.
  EXPECT_NE(written.find("\"inputPerMillion\": 2.0,\n      \"outputPerMillion\": 0.0"), std::string::npos);
  // Counts one null seed for each of the four stages: transcription, classification, diarization
  // and chapter titles. The stages were read without params, so this shows that params are written
  // in full even when nothing is set. Stepping `at` by one moves the search past the match just
  // found.
  std::size_t params_nulls = 0;
  for (std::size_t at = 0; (at = written.find("\"seed\": null", at)) != std::string::npos; ++at) ++params_nulls;
  EXPECT_EQ(params_nulls, 4u);
  EXPECT_EQ(processing::deserialize_processing(written), p);

  // Leaving out audioInput gives false, but an explicit null is an error, unlike for budgetUsd. A
  // number in quotes is not converted.
  for (const char* bad : {R"("audioInput": null)", R"("budgetUsd": "1")"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(processing::deserialize_processing(doc(fmt::format(R"([{{"id": "p", "baseUrl": "https://h/", {}}}])", bad))),
                 json::ReadError);
  }
  // The same split holds for prices: an absent field reads as 0, a null one throws.
  EXPECT_THROW(processing::deserialize_processing(doc("[]", R"(, "prices": {"m": {"audioPerSecond": null}})")),
               json::ReadError);
  // All three stages are present and complete, so the fractional chunkSeconds is the only thing
  // that can fail. It is refused, not cut down to 1.
  EXPECT_THROW(processing::deserialize_processing(
                   R"({"transcription": {"provider": "local", "model": "a", "params": {"chunkSeconds": 1.5}},
                       "classification": {"provider": "local", "model": "a"},
                       "diarization": {"provider": "local", "model": "a"}})"),
               json::ReadError);
}

TEST(ProcessingSettings, SaveValidatesThenReplacesAtomically) {
  test::TempDir tmp;
  // Neither directory level exists yet, so the save has to create both.
  const auto data = tmp / "nested" / "data";
  Processing p = processing::deserialize_processing(doc());
  processing::save_settings(data, p);
  EXPECT_EQ(test::read_file(data / "processing.json"), processing::serialize_processing(p));
  EXPECT_FALSE(fs::exists(data / "processing.json.tmp"));
  const std::string before = test::read_file(data / "processing.json");

  // All 33 entries share the id x, which also breaks the uniqueness rule. The message expected
  // below is the one about the count, since that is checked first.
  p.providers.resize(33, processing::Provider{"x", "https://h/", false, {}});
  try {
    processing::save_settings(data, p);
    // ADD_FAILURE records the failure and continues, where FAIL would leave the test before the
    // file comparison below.
    ADD_FAILURE() << "saved";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "at most 32 providers are supported");
  }
  // Validation comes before any writing, so a refused save leaves the earlier file byte for byte
  // as it was.
  EXPECT_EQ(test::read_file(data / "processing.json"), before);

  // A saved file is newer than the account's section and wins over it.
  write_remote(data, doc(R"([{"id": "acct", "baseUrl": "https://a/"}])"));
  // Puts the remote file far in the past. Without this both files could carry the same time, and a
  // tie goes to the remote section.
  set_mtime(data / "remote_config.json", 1000);
  Processing mine = processing::deserialize_processing(doc(R"([{"id": "mine", "baseUrl": "https://m/"}])"));
  processing::save_settings(data, mine);
  EXPECT_EQ(processing::load_settings(data).providers.at(0).id, "mine");
}

TEST(ProcessingValidation, PolicyBounds) {
  using Policy = processing::ClassificationPolicy;
  // Limits are inclusive: 30 and 1800 pass, 29.9 and 1800.5 do not. Text is measured in bytes and
  // must not be empty. NaN and infinity are refused, while -0.0 passes because it compares equal
  // to 0. The window overlap is accepted at both -5 and 10000. The changes capture nothing, so a
  // plain function pointer can hold them.
  const struct {
    const char* name;
    void (*change)(Policy&);
    bool ok;
  } cases[] = {
      {"version 80 bytes", [](Policy& p) { p.version = std::string(80, 'v'); }, true},
      {"version 81 bytes", [](Policy& p) { p.version = std::string(81, 'v'); }, false},
      {"version empty", [](Policy& p) { p.version.clear(); }, false},
      {"maxSponsorRead 30", [](Policy& p) { p.max_sponsor_read_seconds = 30; }, true},
      {"maxSponsorRead 1800", [](Policy& p) { p.max_sponsor_read_seconds = 1800; }, true},
      {"maxSponsorRead 29.9", [](Policy& p) { p.max_sponsor_read_seconds = 29.9; }, false},
      {"maxSponsorRead 1800.5", [](Policy& p) { p.max_sponsor_read_seconds = 1800.5; }, false},
      {"skippable NaN", [](Policy& p) { p.skippable_confidence = std::nan(""); }, false},
      {"skippable -0", [](Policy& p) { p.skippable_confidence = -0.0; }, true},
      {"sponsorChapterBoost 0.51", [](Policy& p) { p.sponsor_chapter_boost = 0.51; }, false},
      {"votes 0", [](Policy& p) { p.self_recurrence_minimum_votes = 0; }, false},
      {"votes 100000", [](Policy& p) { p.self_recurrence_minimum_votes = 100000; }, true},
      {"votes 100001", [](Policy& p) { p.self_recurrence_minimum_votes = 100001; }, false},
      {"bumperMaxWords 201", [](Policy& p) { p.bumper_max_words = 201; }, false},
      {"contentSpanConfidence inf", [](Policy& p) { p.content_span_confidence = INFINITY; }, false},
      {"20 patterns", [](Policy& p) { p.sponsor_chapter_patterns.assign(20, "x"); }, true},
      {"21 patterns", [](Policy& p) { p.sponsor_chapter_patterns.assign(21, "x"); }, false},
      {"pattern 100 bytes", [](Policy& p) { p.sponsor_chapter_patterns = {std::string(100, 'x')}; }, true},
      {"pattern 101 bytes", [](Policy& p) { p.sponsor_chapter_patterns = {std::string(101, 'x')}; }, false},
      {"pattern empty", [](Policy& p) { p.sponsor_chapter_patterns = {""}; }, false},
      {"overlap -5", [](Policy& p) { p.classification_window_overlap_seconds = -5; }, true},
      {"overlap 10000", [](Policy& p) { p.classification_window_overlap_seconds = 10000; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Processing p = processing::bundled_presets();
    c.change(p.classification_policy);
    p.providers.resize(33);  // checked only after the policy
    // The 33 providers make every row fail, and the message tells how far validation got. With
    // votes at 100000 the policy passes and the provider count is reported; at 100001 the policy
    // error comes first. A row thus proves both the bound and the order of the two checks.
    EXPECT_EQ(error_of(p), c.ok ? "at most 32 providers are supported" : "invalid classification policy");
  }
}

TEST(ProcessingValidation, RulesInOrder) {
  using P = Processing;
  // Audio input is on and the budget unset by default, so the rows about a provider without audio
  // input switch it off themselves.
  const auto provider = [](std::string id, std::string url) { return processing::Provider{id, url, true, {}}; };
  // Rows that break two rules pin the order: the provider count comes before the ids, and
  // classification before diarization. Ids are compared by exact case, so "Local" passes though
  // "local" is reserved. A bare ? or # at the end of a URL is refused even with nothing after it.
  // A model of three spaces counts as empty, and " none " is accepted despite its spaces.
  const struct {
    const char* name;
    // std::function is needed here, since many of the changes capture the `provider` helper and a
    // function pointer cannot hold a capturing lambda.
    std::function<void(P&)> change;
    const char* error;  // "" passes
  } cases[] = {
      {"32 providers", [&](P& p) { for (int i = 0; i < 32; ++i) p.providers.push_back(provider(fmt::format("p{}", i), "https://h/")); }, ""},
      {"33 providers and a bad id", [&](P& p) { p.providers.assign(33, provider("local", "x")); }, "at most 32 providers are supported"},
      {"1-char id", [&](P& p) { p.providers = {provider("a", "https://h/")}; }, ""},
      {"64-char id", [&](P& p) { p.providers = {provider(std::string(64, 'a'), "https://h/")}; }, ""},
      {"65-char id", [&](P& p) { p.providers = {provider(std::string(65, 'a'), "https://h/")}; }, "provider id must be unique and use letters, digits, _ or -"},
      {"empty id", [&](P& p) { p.providers = {provider("", "https://h/")}; }, "provider id must be unique and use letters, digits, _ or -"},
      {"dot id", [&](P& p) { p.providers = {provider("a.b", "https://h/")}; }, "provider id must be unique and use letters, digits, _ or -"},
      {"non-ASCII id", [&](P& p) { p.providers = {provider("é", "https://h/")}; }, "provider id must be unique and use letters, digits, _ or -"},
      {"local", [&](P& p) { p.providers = {provider("local", "https://h/")}; }, "provider id must be unique and use letters, digits, _ or -"},
      {"Local", [&](P& p) { p.providers = {provider("Local", "https://h/")}; }, ""},
      {"duplicate", [&](P& p) { p.providers = {provider("a", "https://h/"), provider("a", "https://h/")}; }, "provider id must be unique and use letters, digits, _ or -"},
      {"case differs", [&](P& p) { p.providers = {provider("a", "https://h/"), provider("A", "https://h/")}; }, ""},
      {"not a URL", [&](P& p) { p.providers = {provider("a", "example.com/v1")}; }, "invalid provider base URL: relative URL without a base"},
      {"ftp", [&](P& p) { p.providers = {provider("a", "ftp://h/")}; }, "provider base URL must use http(s), without credentials, query or fragment"},
      {"credentials", [&](P& p) { p.providers = {provider("a", "https://u:p@h/")}; }, "provider base URL must use http(s), without credentials, query or fragment"},
      {"empty query", [&](P& p) { p.providers = {provider("a", "https://h/?")}; }, "provider base URL must use http(s), without credentials, query or fragment"},
      {"empty fragment", [&](P& p) { p.providers = {provider("a", "https://h/#")}; }, "provider base URL must use http(s), without credentials, query or fragment"},
      {"plain http off this machine", [&](P& p) { p.providers = {provider("a", "http://example.com/v1")}; }, ""},
      {"capital localhost", [&](P& p) { p.providers = {provider("a", "http://LOCALHOST:8080/v1")}; }, ""},
      {"IPv6 loopback", [&](P& p) { p.providers = {provider("a", "http://[::1]/")}; }, ""},
      {"budget 0 and -0", [&](P& p) { p.providers = {provider("a", "https://h/"), provider("b", "https://h/")}; p.providers[0].budget_usd = 0.0; p.providers[1].budget_usd = -0.0; }, ""},
      {"budget -0.01", [&](P& p) { p.providers = {provider("a", "https://h/")}; p.providers[0].budget_usd = -0.01; }, "budgetUsd must be finite and nonnegative"},
      {"100 prices", [&](P& p) { for (int i = 0; i < 100; ++i) p.prices[fmt::format("m{}", i)] = {}; }, ""},
      {"101 prices", [&](P& p) { for (int i = 0; i < 101; ++i) p.prices[fmt::format("m{}", i)] = {}; }, "at most 100 custom model prices are supported"},
      {"201-byte model id", [&](P& p) { p.prices[std::string(201, 'm')] = {}; }, "model prices must be finite and nonnegative"},
      {"negative price", [&](P& p) { p.prices["m"] = {0, -1, 0}; }, "model prices must be finite and nonnegative"},
      {"Topic", [&](P& p) { p.chapter_titles.model = "Topic"; }, "chapterTitles.model must be topic or opening-words for the local provider"},
      {"opening-words", [&](P& p) { p.chapter_titles.model = "opening-words"; }, ""},
      {"three-space model", [&](P& p) { p.transcription.model = "   "; }, "transcription.model must be 1–200 characters"},
      {"201-byte model", [&](P& p) { p.classification.model = std::string(201, 'm'); }, "classification.model must be 1–200 characters"},
      {"200-byte model", [&](P& p) { p.classification.model = std::string(200, 'm'); }, ""},
      {"undeclared provider", [&](P& p) { p.classification.provider = "p9"; }, "classification.provider is unknown"},
      {"diarization remote", [&](P& p) { p.providers = {provider("a", "https://h/")}; p.diarization.provider = "a"; }, "diarization runs on this machine: provider local, model none or one of [\"pyannote-titanet-small\", \"pyannote-campplus-en\"]"},
      {"diarization x", [&](P& p) { p.diarization.model = "x"; }, "diarization runs on this machine: provider local, model none or one of [\"pyannote-titanet-small\", \"pyannote-campplus-en\"]"},
      {"diarization ' none '", [&](P& p) { p.diarization.model = " none "; }, ""},
      {"transcription without audio input", [&](P& p) { p.providers = {provider("a", "https://h/")}; p.providers[0].audio_input = false; p.transcription.provider = "a"; }, "transcription provider must support audio input"},
      {"classification without audio input", [&](P& p) { p.providers = {provider("a", "https://h/")}; p.providers[0].audio_input = false; p.classification.provider = "a"; }, ""},
      {"temperature 2", [&](P& p) { p.transcription.params.temperature = 2; }, ""},
      {"temperature above 2", [&](P& p) { p.transcription.params.temperature = std::nextafter(2.0, 3.0); }, "transcription.temperature must be finite and between 0 and 2"},
      {"threshold 1.5", [&](P& p) { p.classification.params.threshold = 1.5; }, "classification.threshold must be finite and between 0 and 1"},
      {"maxCostUsd 1000000", [&](P& p) { p.transcription.params.max_cost_usd = 1000000; }, ""},
      {"maxCostUsd NaN", [&](P& p) { p.transcription.params.max_cost_usd = std::nan(""); }, "transcription.maxCostUsd must be finite and between 0 and 1000000"},
      {"chunkSeconds 0", [&](P& p) { p.transcription.params.chunk_seconds = 0; }, "transcription.chunkSeconds must be 1–3600"},
      {"chunkSeconds 3601", [&](P& p) { p.transcription.params.chunk_seconds = 3601; }, "transcription.chunkSeconds must be 1–3600"},
      {"chunkSeconds 3600", [&](P& p) { p.transcription.params.chunk_seconds = 3600; }, ""},
      {"33-byte language", [&](P& p) { p.chapter_titles.params.language = std::string(33, 'l'); }, "chapterTitles language or prompt is too long"},
      {"4000-byte prompt", [&](P& p) { p.chapter_titles.params.prompt = std::string(4000, 'p'); }, ""},
      {"4001-byte prompt", [&](P& p) { p.chapter_titles.params.prompt = std::string(4001, 'p'); }, "chapterTitles language or prompt is too long"},
      {"two stages bad", [&](P& p) { p.diarization.model = "x"; p.classification.params.threshold = 2; }, "classification.threshold must be finite and between 0 and 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from fresh presets, which pass validation, so the outcome comes from that
    // row's change alone.
    P p = processing::bundled_presets();
    c.change(p);
    EXPECT_EQ(error_of(p), c.error);
  }
}

TEST(ProcessingValidation, BaseUrlErrorCarriesTheParserReasonAsCause) {
  Processing p = processing::bundled_presets();
  // Port 99999 is above the highest possible port, 65535, so the URL parser itself refuses it
  // before the rules on scheme and credentials matter.
  p.providers = {processing::Provider{"a", "https://h:99999/", false, {}}};
  try {
    processing::validate(p);
    FAIL() << "passed";
  } catch (const Error& e) {
    // Checks the two parts separately, where the table above sees only the joined text: the top
    // message stays the same for any unparsable URL, and the parser's reason is the single cause
    // beneath it.
    EXPECT_EQ(e.top(), "invalid provider base URL");
    EXPECT_EQ(e.causes(), std::vector<std::string>{"invalid port number"});
  }
}
