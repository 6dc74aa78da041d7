// The JSON forms of the processing, model, device, policy and remote
// configuration records and of the local API's bodies.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "support/read_error.h"
#include "api_bodies.h"
#include "compute.h"
#include "device.h"
#include "main_app.h"
#include "model_registry.h"
#include "models.h"
#include "platform/http_server.h"
#include "platform/json.h"
#include "priority.h"
#include "processing.h"
#include "proxy.h"
#include "remote_config.h"
#include "run_priority.h"
#include "speakers.h"
#include "update.h"

using namespace quillfen;

namespace {

// The reader's message for `text` read as T (with member paths, as the local
// API reads bodies), or "ok".
template <class T>
std::string read_error(std::string_view text) {
  // With member_path on, a fault inside a member is reported with the path in front, as in
  // "params.seed: ..." or "order[1]: ...". Expected texts in the tables below carry that path, so
  // they would stop matching if the option were dropped.
  return test::read_error<T>(text, json::ReadOptions{.member_path = true});
}

// One row of a refusal table. The read is held as a function returning a string, which hides the
// record type, so rows for different records can sit in the same vector.
struct ErrorCase {
  std::string what;  // the record, for the failure message
  std::function<std::string()> read;
  // The three dots are a marker for expect_cases and not part of the message. A row without them
  // also pins the line and column.
  std::string expected;  // whole message, or a prefix ending in "..."
};

// Builds a row without reading anything yet. T has to be named by the caller, since no argument
// mentions it.
template <class T>
ErrorCase reading(std::string what, std::string text, std::string expected) {
  // The lambda keeps its own copy of the text because it runs later, inside expect_cases, when
  // this parameter is gone. Capturing by reference would leave it dangling.
  return {what + " " + text, [text] { return read_error<T>(text); }, std::move(expected)};
}

// Runs the rows in order and goes on after a mismatch, because the checks are EXPECT and not
// ASSERT. One run therefore shows all the rows that fail.
void expect_cases(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    // The checks below sit on the same source lines for all rows, so the trace is what tells which
    // record and input failed.
    SCOPED_TRACE(c.what);
    const std::string got = c.read();
    if (c.expected.ends_with("...")) {
      // Cuts the three dots: "missing field `files`..." becomes "missing field `files`", and the
      // message may go on with its position. An expected text of "..." alone would leave an empty
      // prefix, which matches any message.
      const std::string prefix = c.expected.substr(0, c.expected.size() - 3);
      EXPECT_TRUE(got.starts_with(prefix)) << got;
    } else {
      // Also the path for rows expecting "ok", where a refusal shows up as its full message in the
      // failure output.
      EXPECT_EQ(got, c.expected);
    }
  }
}

// Holds just the three required stages, without their params. The last character must stay the
// record's closing brace: PricesKeepTheLaterEntry cuts exactly one character to append another
// key.
constexpr const char* kThreeStages =
    R"({"transcription":{"provider":"local","model":"default"},)"
    R"("classification":{"provider":"local","model":"default"},)"
    R"("diarization":{"provider":"local","model":"default"}})";

// Params with nothing set, with the keys in the order the text writer uses. The same constant is
// compared on its own and as a piece inside a written Processing, so it must stay compact, without
// spaces.
constexpr const char* kNullParams =
    R"({"temperature":null,"chunkSeconds":null,"language":null,"prompt":null,"threshold":null,"maxCostUsd":null,"seed":null})";

// Leaves out maxQueuedJobs, processingPlaylistIds, privateFeeds and three of the backfill keys on
// purpose, so that reading it shows their defaults.
constexpr const char* kPolicy =
    R"({"order":["explicit","upnext"],"maxNewJobsPerPass":4,"power":{"requireAC":false},)"
    R"("backfill":{"enabled":true,"maxPerShow":2}})";

// "overrides" must stay the last key: ProxySettings cuts the text at that key and appends its own
// ending. readIdleTimeoutMs and prefetchPlaylistIds are left out to show their defaults.
constexpr const char* kProxy =
    R"({"enabled":true,"connectTimeoutMs":5000,"retryCount":2,"retryBackoffMs":500,"holdHours":24,)"
    R"("maxAgeHours":720,"diskBudgetBytes":1000000,"prefetch":{"upNext":true,"playlists":false,"downloadRules":true},)"
    R"("overrides":{}})";

}  // namespace

// ---------------------------------------------------------------- processing

TEST(ProcessingRecords, ThreeStagesReadAsACompleteProcessing) {
  // The other four members (providers, prices, chapterTitles and classificationPolicy) are missing
  // from the text and have to come from defaults.
  auto p = json::read<processing::Processing>(kThreeStages);
  EXPECT_TRUE(p.providers.empty());
  EXPECT_TRUE(p.prices.empty());
  // The default model for chapter titles is "topic", not the "default" that the three given stages
  // use, so this cannot pass by copying one of them.
  EXPECT_EQ(p.chapter_titles, (processing::Stage{"local", "topic", {}}));
  EXPECT_EQ(p.classification_policy, processing::default_classification_policy());
  EXPECT_EQ(p.classification_policy.version, "tavro-segments-18");

  // json::write gives the compact form with keys in the record's own order, unlike the value form
  // further down, which sorts them.
  const std::string compact = json::write(p);
  // Unset params are written out as seven nulls and not dropped. The "}" added after kNullParams
  // closes the stage, which proves that nothing follows params.
  EXPECT_NE(compact.find(std::string(R"("chapterTitles":{"provider":"local","model":"topic","params":)") + kNullParams + "}"),
            std::string::npos)
      << compact;
  EXPECT_NE(compact.find(R"("classificationPolicy":{"version":"tavro-segments-18","skippableConfidence":0.8,)"),
            std::string::npos);
  // Empty lists and maps are written too, and they come first, although the text that was read had
  // neither key.
  EXPECT_TRUE(compact.starts_with(R"({"providers":[],"prices":{},"transcription":)")) << compact;

  // What is written reads back to the same record, in every form.
  EXPECT_EQ(json::read<processing::Processing>(processing::serialize_processing(p)), p);
  EXPECT_EQ(json::from_value<processing::Processing>(processing::processing_to_json(p)), p);

  // The value form lists keys in byte order.
  std::vector<std::string> keys;
  // The value needs a name because get_ref returns a reference into it. Looping directly over the
  // call's result would leave that reference pointing into a destroyed temporary before C++23.
  const auto value = processing::processing_to_json(p);
  for (const auto& [k, v] : value.get_ref<const nlohmann::json::object_t&>()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"chapterTitles", "classification", "classificationPolicy", "diarization",
                                            "prices", "providers", "transcription"}));
}

// Pins the built-in numbers one by one, then uses them to check the defaults that the reader fills
// in key by key. The doubles are compared exactly, so storing a field such as 0.08 as float32
// would make its check fail.
TEST(ProcessingRecords, BuiltInPolicy) {
  const auto p = processing::default_classification_policy();
  EXPECT_EQ(p.version, "tavro-segments-18");
  EXPECT_EQ(p.skippable_confidence, 0.8);
  EXPECT_EQ(p.merge_gap_seconds, 6.0);
  EXPECT_EQ(p.boundary_search_seconds, 2.0);
  EXPECT_EQ(p.recurrence_boost, 0.08);
  EXPECT_EQ(p.acoustic_boost, 0.05);
  EXPECT_EQ(p.speaker_boost, 0.03);
  EXPECT_EQ(p.loudness_jump_db, 6.0);
  EXPECT_EQ(p.music_flux_threshold, 0.55);
  EXPECT_EQ(p.tease_max_seconds, 18.0);
  EXPECT_EQ(p.max_sponsor_read_seconds, 600.0);
  EXPECT_EQ(p.explicit_sponsor_confidence, 0.85);
  EXPECT_EQ(p.sponsor_chapter_patterns,
            (std::vector<std::string>{"sponsor:", "brought to you by", "thanks to our sponsor"}));
  EXPECT_EQ(p.sponsor_chapter_boost, 0.15);
  EXPECT_EQ(p.classification_window_overlap_seconds, 20.0);
  EXPECT_EQ(p.self_recurrence_minimum_seconds, 20.0);
  EXPECT_EQ(p.self_recurrence_minimum_votes, 400u);
  EXPECT_EQ(p.self_recurrence_minimum_separation_seconds, 60.0);
  EXPECT_EQ(p.bumper_max_seconds, 15.0);
  EXPECT_EQ(p.bumper_max_words, 8u);
  EXPECT_EQ(p.min_content_span_seconds, 2.0);
  EXPECT_EQ(p.content_span_confidence, 0.75);

  // A present policy with only its required keys takes the per-key
  // defaults, which differ from the built-in policy in the sponsor keys.
  auto q = json::read<processing::ClassificationPolicy>(
      R"({"version":"v","skippableConfidence":0.8,"mergeGapSeconds":6,"boundarySearchSeconds":2,"recurrenceBoost":0.08,)"
      R"("acousticBoost":0.05,"speakerBoost":0.03,"loudnessJumpDb":6,"musicFluxThreshold":0.55,"teaseMaxSeconds":18})");
  // The text gives 10 of the 22 members. Among the 12 left out, the patterns come back empty and
  // their boost 0.0, where the built-in policy has three patterns and 0.15.
  EXPECT_TRUE(q.sponsor_chapter_patterns.empty());
  EXPECT_EQ(q.sponsor_chapter_boost, 0.0);
  // Evens out the known differences (the version "v" and the two sponsor keys), so the comparison
  // below covers what is left: the ten other defaulted members must equal the built-in ones, for
  // example 15.0 for bumper_max_seconds.
  q.version = p.version;
  q.sponsor_chapter_patterns = p.sponsor_chapter_patterns;
  q.sponsor_chapter_boost = p.sponsor_chapter_boost;
  EXPECT_EQ(q, p);
}

// Covers wrong shapes, missing and repeated keys, short arrays and number ranges. Records can also
// be given as arrays, with the members by position.
TEST(ProcessingRecords, ReaderRefusals) {
  // Deliberately unfinished: each row that uses it adds the params object and then the brace that
  // closes the stage, hence the double "}}" in those rows.
  const std::string stage = R"({"provider":"local","model":"m","params":)";
  // Columns count characters from 1. A missing key is known only at the closing brace, which is
  // character 112 in the first row. A repeated key is refused as soon as its name is read: the
  // second "provider" ends at character 26, before its value. For numbers, 4294967295 is the
  // largest u32 and passes while 4294967296 fails; seed is signed 64-bit, so -5 passes and
  // 9223372036854775808, one past the maximum, fails.
  expect_cases({
      reading<processing::Processing>(
          "Processing", R"({"transcription":{"provider":"local","model":"default"},"classification":{"provider":"local","model":"default"}})",
          "missing field `diarization` at line 1 column 112"),
      reading<processing::Stage>("Stage", R"({"provider":"a","provider":"b","model":"m"})",
                                 "duplicate field `provider` at line 1 column 26"),
      reading<processing::Stage>("Stage", R"(["local","default"])", "ok"),
      reading<processing::Stage>("Stage", R"(["local"])", "invalid length 1, expected struct Stage with 3 elements at line 1 column 9"),
      // The length named is the number of elements given, even when the
      // first missing required position comes later.
      reading<processing::Processing>("Processing", "[]", "invalid length 0, expected struct Processing with 7 elements at line 1 column 2"),
      reading<processing::Provider>("Provider", R"(["p"])", "invalid length 1, expected struct Provider with 4 elements..."),
      // Positions after the end that have a default or are optional may be left out.
      reading<processing::Provider>("Provider", R"(["p","u"])", "ok"),
      reading<processing::Provider>("Provider", R"(["p","u",true])", "ok"),
      reading<processing::Provider>("Provider", R"(["p","u",true,null])", "ok"),
      reading<processing::Usage>("Usage", R"([1,2,3.5])", "invalid length 3, expected struct Usage with 6 elements..."),
      reading<processing::ClassificationPolicy>("ClassificationPolicy", R"(["v"])",
                                                "invalid length 1, expected struct ClassificationPolicy with 22 elements..."),
      reading<processing::Stage>("chunkSeconds", stage + R"({"chunkSeconds":4294967295}})", "ok"),
      reading<processing::Stage>("chunkSeconds", stage + R"({"chunkSeconds":4294967296}})",
                                 "params.chunkSeconds: invalid value: integer `4294967296`, expected u32..."),
      reading<processing::Stage>("chunkSeconds", stage + R"({"chunkSeconds":-1}})",
                                 "params.chunkSeconds: invalid value: integer `-1`, expected u32..."),
      reading<processing::Stage>("chunkSeconds", stage + R"({"chunkSeconds":30.5}})",
                                 "params.chunkSeconds: invalid type: floating point `30.5`, expected u32..."),
      reading<processing::Stage>("seed", stage + R"({"seed":-5}})", "ok"),
      reading<processing::Stage>("seed", stage + R"({"seed":9223372036854775808}})",
                                 "params.seed: invalid value: integer `9223372036854775808`, expected i64..."),
      reading<processing::Stage>("seed", stage + R"({"seed":1.5}})", "params.seed: invalid type: floating point `1.5`, expected i64..."),
      reading<processing::Stage>("temperature", stage + R"({"temperature":1}})", "ok"),
      reading<processing::Stage>("temperature", stage + R"({"temperature":"hot"}})",
                                 "params.temperature: invalid type: string \"hot\", expected f64..."),
      reading<processing::Params>("Params", "[]", "ok"),
      reading<processing::Price>("Price", "{}", "ok"),
      reading<processing::Usage>("Usage", R"({"inputTokens":1,"outputTokens":2,"audioSeconds":3,"requests":1,"latencyMs":-4,"estimatedCostUsd":0})",
                                 "latencyMs: invalid value: integer `-4`, expected u64..."),
  });
}

// Keys of a map are data and may repeat, while a repeated member of a record is refused, as the
// Stage row above shows.
TEST(ProcessingRecords, PricesKeepTheLaterEntry) {
  // Dropping the last character reopens the record. The three braces at the end of the added text
  // close the entry "a", the prices map and the record again.
  auto p = json::read<processing::Processing>(
      std::string(kThreeStages).substr(0, std::string(kThreeStages).size() - 1) +
      R"(,"prices":{"m":{"inputPerMillion":1},"m":{"outputPerMillion":2},"a":{}}})");
  ASSERT_EQ(p.prices.size(), 2u);
  // The later "m" replaces the earlier one as a whole and is not merged into it: inputPerMillion
  // is back at 0, not 1.
  EXPECT_EQ(p.prices.at("m"), (processing::Price{0, 2, 0}));
  const std::string text = json::write(p.prices);
  // Entries are written sorted by key, so "a" comes first although it was read last. Whole doubles
  // keep a decimal part: 2 is written as 2.0.
  EXPECT_EQ(text,
            R"({"a":{"inputPerMillion":0.0,"outputPerMillion":0.0,"audioPerSecond":0.0},"m":{"inputPerMillion":0.0,"outputPerMillion":2.0,"audioPerSecond":0.0}})");
}

// Compares the two outputs of the same records: text from the writer keeps member order, while
// text dumped from a JSON value has sorted keys. Whoever adds a member has to place it correctly
// in both.
TEST(ProcessingRecords, WritingForms) {
  processing::Params none;
  EXPECT_EQ(json::write(none), kNullParams);
  // The same seven nulls as kNullParams, but sorted, so chunkSeconds leads instead of temperature.
  EXPECT_EQ(json::dump(json::to_value(none)),
            R"({"chunkSeconds":null,"language":null,"maxCostUsd":null,"prompt":null,"seed":null,"temperature":null,"threshold":null})");

  processing::Provider p{"openai", "https://api.example/v1", false, std::nullopt};
  // An unset budget is written as null, so the key is present in the output whether or not a
  // budget is set.
  EXPECT_EQ(json::write(p), R"({"id":"openai","baseUrl":"https://api.example/v1","audioInput":false,"budgetUsd":null})");
  EXPECT_EQ(json::read<processing::Provider>(R"({"id":"openai","baseUrl":"u"})").audio_input, false);

  processing::Usage u{10, 20, 1.5, 1, 250, 0.002};
  // Unlike serialize_processing further down, serialize_usage gives compact text on one line.
  EXPECT_EQ(processing::serialize_usage(u),
            R"({"inputTokens":10,"outputTokens":20,"audioSeconds":1.5,"requests":1,"latencyMs":250,"estimatedCostUsd":0.002})");
  EXPECT_EQ(json::dump(processing::usage_to_json(u)),
            R"({"audioSeconds":1.5,"estimatedCostUsd":0.002,"inputTokens":10,"latencyMs":250,"outputTokens":20,"requests":1})");
  EXPECT_EQ(json::read<processing::Usage>(processing::serialize_usage(u)), u);

  // This form is indented by two spaces, yet empty lists and maps stay closed on one line as []
  // and {}. The prefix also pins providers and prices ahead of the stages.
  auto file = processing::serialize_processing(json::read<processing::Processing>(kThreeStages));
  EXPECT_TRUE(file.starts_with("{\n  \"providers\": [],\n  \"prices\": {},\n  \"transcription\": {\n    \"provider\": \"local\",\n"))
      << file;
}

TEST(GuardSettings, DefaultsAndWidenedFloats) {
  // No key is required here, so an empty object and an empty array both read as the default
  // settings.
  auto g = json::read<model_registry::GuardSettings>("{}");
  EXPECT_EQ(g, model_registry::GuardSettings{});
  EXPECT_EQ(json::read<model_registry::GuardSettings>("[]"), g);
  // The settings are held as float32 but written as doubles, which makes the rounding visible: the
  // float nearest 0.01 is written as 0.009999999776482582. Small values are written as plain
  // decimals, without an exponent.
  EXPECT_EQ(json::dump(model_registry::guard_settings_to_json(g)),
            R"({"gapMinSeconds":8.0,"gapSpeechFraction":0.5,"gapSpeechRms":0.009999999776482582,"repeatMin":3,)"
            R"("silenceMinSeconds":2.0,"silenceThreshold":0.00009999999747378752})");
  // The same numbers, digit for digit, as in the value form; only the key order differs.
  EXPECT_EQ(json::write(g),
            R"({"silenceMinSeconds":2.0,"silenceThreshold":0.00009999999747378752,"repeatMin":3,"gapMinSeconds":8.0,)"
            R"("gapSpeechRms":0.009999999776482582,"gapSpeechFraction":0.5})");
  // Read as float32: the widened text reads back to the same value.
  EXPECT_EQ(json::read<model_registry::GuardSettings>(json::write(g)), g);
  // 0.25 is a power of two and exact in float32, so it can be compared directly without rounding
  // getting in the way.
  EXPECT_EQ(json::read<model_registry::GuardSettings>(R"({"silenceThreshold":0.25})").silence_threshold, 0.25f);
}

// ---------------------------------------------------------------- models and devices

TEST(ModelEntry, KeysLeftOutUnlessSet) {
  // Gives only the nine required keys. As with kThreeStages, the last character has to be the
  // record's closing brace, because rows below cut it off to append "unverified".
  const std::string minimal =
      R"({"id":"m1","title":"Model","runtime":"whisper","format":"ggml","license":"MIT","languages":["en"],)"
      R"("platforms":["linux"],"status":"ok","files":[{"name":"f","repo":"r","revision":"main","sha256":"ab","size":5}]})";
  auto e = json::read<model_registry::ModelEntry>(minimal);
  EXPECT_EQ(e.license_url, "");
  EXPECT_TRUE(e.quality.empty());
  EXPECT_EQ(e.min_ram_bytes, 0u);
  EXPECT_TRUE(e.flags.empty());
  EXPECT_FALSE(e.local_path);
  EXPECT_FALSE(e.unverified);

  auto value = json::to_value(e);
  // Of the 15 members, localPath and unverified are left out when not set, which leaves 13. The
  // four other members missing from the input (licenseUrl, quality, minRamBytes and flags) are
  // written with their empty values.
  EXPECT_EQ(value.size(), 13u);
  EXPECT_EQ(json::write(e),
            R"({"id":"m1","title":"Model","runtime":"whisper","format":"ggml","license":"MIT","licenseUrl":"",)"
            R"("languages":["en"],"quality":{},"minRamBytes":0,"platforms":["linux"],"status":"ok","flags":[],)"
            R"("files":[{"name":"f","repo":"r","revision":"main","sha256":"ab","size":5}]})");

  // From here on e has both omittable keys set, and the store below is built from this changed
  // entry, so its round trip covers them as well.
  e.unverified = true;
  e.local_path = "/models/m1";
  // Both keys go after files, with localPath first. They are therefore the last two positions in
  // the array form, and the array row below can stop after thirteen.
  EXPECT_TRUE(json::write(e).ends_with(R"("size":5}],"localPath":"/models/m1","unverified":true})"));
  EXPECT_EQ(json::read<model_registry::ModelEntry>(json::write(e)), e);

  // An explicit false reads as false and is left out again.
  auto f = json::read<model_registry::ModelEntry>(minimal.substr(0, minimal.size() - 1) + R"(,"unverified":false})");
  // Still 13 keys: the writer goes by the value and does not remember whether the key was in the
  // input.
  EXPECT_EQ(json::to_value(f).size(), 13u);

  // The outer braces build the store and the inner ones its list of models, here with a single
  // entry.
  model_registry::ByomStore store{{e}};
  EXPECT_EQ(json::read<model_registry::ByomStore>(json::write_pretty(store)), store);
  EXPECT_TRUE(json::write_pretty(store).starts_with("{\n  \"models\": [\n    {\n      \"id\": \"m1\","));

  // Leaving unverified out is fine, but an explicit null is refused. In the minRamBytes row,
  // column 26 is the last digit of -1: a bad value is reported at once, even though keys that are
  // still missing would also be refused at the end.
  expect_cases({
      reading<model_registry::ModelEntry>("ModelEntry", R"({"id":"m","title":"t","runtime":"r","format":"f","license":"l","languages":[],"platforms":[],"status":"s"})",
                                          "missing field `files`..."),
      reading<model_registry::ModelEntry>("ModelEntry", minimal.substr(0, minimal.size() - 1) + R"(,"unverified":null})",
                                          "unverified: invalid type: null, expected a boolean..."),
      reading<model_registry::ModelEntry>("ModelEntry", R"(["m"])", "invalid length 1, expected struct ModelEntry with 15 elements..."),
      reading<model_registry::ModelEntry>("ModelEntry", R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"),
      // A fault is reported where reading stopped, not at the end of the entry.
      reading<model_registry::ModelEntry>("ModelEntry", R"({"id":"a","minRamBytes":-1,"title":"t"})",
                                          "minRamBytes: invalid value: integer `-1`, expected u64 at line 1 column 26"),
      // Thirteen positions: localPath and unverified may be left out.
      reading<model_registry::ModelEntry>(
          "ModelEntry", R"(["m","t","r","f","l","",[],{},0,[],"s",[],[]])", "ok"),
      reading<model_registry::FileEntry>("FileEntry", R"({"name":"f","repo":"r","revision":"x","sha256":"s","size":-1})",
                                         "size: invalid value: integer `-1`, expected u64..."),
      reading<update::ArtifactSignature>("ArtifactSignature", R"({"kid":"k"})", "missing field `sig`..."),
  });
}

// Shows two ways of writing "nothing": unset optional members become null, whereas an empty
// addLanguages makes its key disappear.
TEST(ModelsDocument, Forms) {
  // The final empty list is add_languages. The text expected below ends with modelIds, while the
  // unset detail and location before it are written as null.
  models::EngineInfo bare{"whisper", "Whisper", "s", true, false, true, "ready", std::nullopt, std::nullopt, {"m"}, {}};
  EXPECT_EQ(json::write(bare),
            R"({"id":"whisper","name":"Whisper","summary":"s","recommended":true,"selected":false,"ready":true,)"
            R"("status":"ready","detail":null,"location":null,"modelIds":["m"]})");
  // A copy, so bare keeps its empty list for the checks further down and for the document.
  auto with = bare;
  with.add_languages = {{"th-TH", "Thai"}};
  EXPECT_TRUE(json::write(with).ends_with(R"("modelIds":["m"],"addLanguages":[{"locale":"th-TH","name":"Thai"}]})"));
  EXPECT_EQ(json::read<models::EngineInfo>(json::write(with)), with);
  // The value form follows the same rule as the text form. The two have to agree on when the key
  // is left out, or a reader would see different records depending on the route.
  EXPECT_FALSE(json::to_value(bare).contains("addLanguages"));
  EXPECT_EQ(json::to_value(with).at("addLanguages").size(), 1u);

  models::ModelInfo m;
  m.id = "m";
  auto v = json::to_value(m);
  // Counts the keys of an almost empty record: all 17 are present with only the id set, so sizes
  // that are not known have to appear as null, as checked next, and not vanish.
  EXPECT_EQ(v.size(), 17u);
  EXPECT_TRUE(v.at("sizeBytes").is_null());
  EXPECT_TRUE(v.at("onDiskBytes").is_null());

  // Uses the engine without extra languages, so the round trip at the end also proves that a
  // missing addLanguages key reads back as an empty list.
  models::ModelsDocument doc{{"linux", std::nullopt, "x86_64", 1024}, "whisper", "whisper", {bare}, {m}, "/m", std::nullopt};
  const std::string text = json::write(doc);
  // osVersion is null inside host, and at the other end of the document diskFreeBytes is null too;
  // both keys stay in place when there is no value.
  EXPECT_TRUE(text.starts_with(R"({"host":{"os":"linux","osVersion":null,"arch":"x86_64","memoryBytes":1024},"recommendedEngine":)"));
  EXPECT_TRUE(text.ends_with(R"("modelsDir":"/m","diskFreeBytes":null})"));
  EXPECT_EQ(json::read<models::ModelsDocument>(text), doc);
}

TEST(AccountDevice, CompactFormAndList) {
  // platform, formFactor and capabilities are missing here. The first two come back as null when
  // written, the third as an empty list.
  auto d = json::read<device::AccountDevice>(R"({"deviceId":"d1","name":"Phone","connection":"online"})");
  EXPECT_EQ(device::serialize_account_device(d),
            R"({"deviceId":"d1","name":"Phone","platform":null,"formFactor":null,"connection":"online","capabilities":[]})");
  device::AccountDevice e{"d2", "Tablet", "ios", "tablet", "offline", {"transcripts", "segments"}};
  // The list is exactly the single-device texts joined by commas, in the order given and without
  // spaces. A change to the device's compact form carries over to the list.
  EXPECT_EQ(main::devices_to_json({d, e}),
            "[" + device::serialize_account_device(d) + "," + device::serialize_account_device(e) + "]");
  // An empty list still has to be a valid JSON array, not an empty string.
  EXPECT_EQ(main::devices_to_json({}), "[]");
  // The closing brace is character 27, the first point where it is certain that connection will
  // not come.
  EXPECT_EQ(read_error<device::AccountDevice>(R"({"deviceId":"d","name":"n"})"), "missing field `connection` at line 1 column 27");
}

// ---------------------------------------------------------------- local API bodies

TEST(ApiBodies, ReaderTable) {
  // Unknown keys such as "note" are ignored in these bodies. Two names for one member count as the
  // same key: engine with backend is a duplicate in either order, and the message uses the main
  // name. Inside a ConfigPatch section the path stops at the section and the position is its
  // closing brace: for {"sharing": {"toAccount": "yes"}} that is column 32, not 31 where the
  // string ends.
  expect_cases({
      reading<api::RunPriorityBody>("RunPriorityBody", "{}", "missing field `priority` at line 1 column 2"),
      reading<api::RunPriorityBody>("RunPriorityBody", R"({"priority": "high", "note": 1})", "ok"),
      reading<api::RunPriorityBody>("RunPriorityBody", R"({"priority": "high", "priority": "low"})",
                                    "duplicate field `priority` at line 1 column 31"),
      reading<api::RunPriorityBody>("RunPriorityBody", R"({"priority": 2})",
                                    "priority: invalid type: integer `2`, expected a string at line 1 column 14"),
      reading<api::ConfigPatch>("ConfigPatch", R"({"engine": "a", "backend": "b"})", "duplicate field `backend`..."),
      reading<api::ConfigPatch>("ConfigPatch", R"({"backend": "a", "engine": "b"})", "duplicate field `backend`..."),
      reading<api::ConfigPatch>("ConfigPatch", R"({"moveExisting": null})", "moveExisting: invalid type: null, expected a boolean at line 1 column 21"),
      reading<api::ConfigPatch>("ConfigPatch", R"({"sharing": {"toAccount": "yes"}})",
                                "sharing: invalid type: string \"yes\", expected a boolean at line 1 column 32"),
      reading<api::ConfigPatch>("ConfigPatch", R"({"sharing": {"toAccount": true, "toAccount": false}, "dashboard": {"requireToken": 1}})",
                                "dashboard: invalid type: integer `1`, expected a boolean at line 1 column 85"),
      reading<api::ConfigPatch>("ConfigPatch", R"({"dashboard": 1})",
                                "dashboard: invalid type: integer `1`, expected struct DashboardPatch..."),
      reading<api::ConfigPatch>("ConfigPatch", R"([null])", "invalid length 1, expected struct ConfigPatch with 6 elements..."),
      reading<api::UpdateSettingsPatch>("UpdateSettingsPatch", R"({"intervalHours": -1})",
                                        "intervalHours: invalid value: integer `-1`, expected u64..."),
      reading<api::UpdateSettingsPatch>("UpdateSettingsPatch", R"({"intervalHours": 1.5})",
                                        "intervalHours: invalid type: floating point `1.5`, expected u64..."),
      reading<api::Enqueue>("Enqueue", R"({"title": "x"})", "missing field `episode_id`..."),
      reading<api::Enqueue>("Enqueue", R"("e1")", "invalid type: string \"e1\", expected struct Enqueue at line 1 column 4"),
      reading<api::Enqueue>("Enqueue", R"({"episode_id": "a", "episodeId": "b"})", "duplicate field `episode_id`..."),
      reading<api::Pair>("Pair", R"({"code": "123", "local_store": null})", "local_store: invalid type: null, expected a boolean..."),
      reading<api::AcceptGuidelines>("AcceptGuidelines", R"({"version": ["1"]})",
                                     "version: invalid type: sequence, expected a string..."),
      reading<api::PersonBody>("PersonBody", R"({"url": null})", "missing field `name`..."),
      reading<api::UnlockBody>("UnlockBody", R"({"token": {}})", "token: invalid type: map, expected a string..."),
      reading<api::ProviderKeyBody>("ProviderKeyBody", R"([])", "invalid length 0, expected struct ProviderKeyBody with 1 element at line 1 column 2"),
      reading<speakers::Settings>("speakers::Settings", R"({"retentionDays": 4294967296})",
                                  "retentionDays: invalid value: integer `4294967296`, expected u32..."),
  });
}

// The accepting side of the table above: what the bodies hold when keys are missing, null or given
// under their second name.
TEST(ApiBodies, DefaultsAndSecondNames) {
  // "engine" fills the same member as "backend". A null section reads like a missing one, although
  // null is refused for plain booleans such as moveExisting.
  auto a = json::read<api::ConfigPatch>(R"({"engine": "whisper", "sharing": null})");
  EXPECT_EQ(a.backend, "whisper");
  EXPECT_FALSE(a.sharing);
  auto b = json::read<api::ConfigPatch>("{}");
  // An empty patch has to leave all of these unset, so that "not mentioned" stays distinct from a
  // given value. The two flags checked next are different: they simply default to false.
  EXPECT_FALSE(b.backend || b.sharing || b.dashboard || b.work_dir);
  EXPECT_FALSE(b.move_existing);
  EXPECT_FALSE(b.dismiss_engine_migration_notice);
  auto c = json::read<api::ConfigPatch>(R"({"sharing": {"toCrowdsource": true}, "dashboard": {}, "moveExisting": true})");
  EXPECT_EQ(c.sharing->to_crowdsource, true);
  EXPECT_FALSE(c.sharing->to_account);
  // An empty object counts as a present section with nothing set in it, unlike null or a missing
  // key. The check is an ASSERT because the next line reaches into the section.
  ASSERT_TRUE(c.dashboard);
  EXPECT_FALSE(c.dashboard->require_token);
  EXPECT_TRUE(c.move_existing);

  // Reads the second spelling on its own; the line after it reads the main one, together with a
  // null title, which is allowed.
  EXPECT_EQ(json::read<api::Enqueue>(R"({"episodeId": "e1"})").episode_id, "e1");
  EXPECT_EQ(json::read<api::Enqueue>(R"({"episode_id": "e1", "title": null})").episode_id, "e1");
  auto pair = json::read<api::Pair>(R"({"code": "123456"})");
  EXPECT_EQ(pair.code, "123456");
  EXPECT_FALSE(pair.local_store);
  // Positional order of the expected values: library comes first and is off by default, the two
  // middle flags are on, and the retention is 30 days.
  EXPECT_EQ(json::read<speakers::Settings>("{}"), (speakers::Settings{false, true, true, 30}));
  // 4294967295 is the largest u32 and has to pass; one more is refused in the table above. Members
  // not named in the text keep their defaults beside the ones that are.
  EXPECT_EQ(json::read<speakers::Settings>(R"({"library": true, "retentionDays": 4294967295})"),
            (speakers::Settings{true, true, true, 4294967295u}));
}

// Contrasts two readers of the same words: parse_run_priority is lenient about case and
// surrounding white space, while the stored record accepts only the exact lowercase names.
TEST(RunPriority, ParseAndStore) {
  struct Case {
    const char* text;
    // Empty means that the text is not recognised; no level is put in its place.
    std::optional<RunPriority> want;
  };
  // Trimming covers the ends only, so "l ow" fails, and "hi" shows that a prefix is not enough.
  // The byte escapes are UTF-8: C2 A0 is a no-break space, E3 80 80 an ideographic space. When
  // adding rows, mind that a \x escape swallows following hex digits, so a word starting with a to
  // f needs a split literal after one.
  const Case cases[] = {
      {"low", RunPriority::Low},
      {"Balanced", RunPriority::Balanced},
      {" HIGH\n", RunPriority::High},
      {"\xC2\xA0low\xE3\x80\x80", RunPriority::Low},  // Unicode white space
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"hi", std::nullopt},
      {"l ow", std::nullopt},
      {"h\xC3\xADgh", std::nullopt},
      {"medium", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A failed parse is an empty optional and not an exception, so accepted and refused texts go
    // through the same comparison.
    EXPECT_EQ(run_priority::parse_run_priority(c.text), c.want);
  }
  EXPECT_EQ(run_priority::as_str(RunPriority::Balanced), "balanced");
  // Writing gives the lowercase name, which is the only spelling that the reader of this record
  // takes back.
  run_priority::Stored s{RunPriority::High};
  EXPECT_EQ(json::write_pretty(s), "{\n  \"priority\": \"high\"\n}");
  EXPECT_EQ(json::read<run_priority::Stored>(json::write_pretty(s)), s);
  // "High" would pass parse_run_priority but is refused here. Column 18 is the closing quote of
  // the value.
  EXPECT_EQ(read_error<run_priority::Stored>(R"({"priority":"High"})"),
            "priority: unknown variant `High`, expected one of `low`, `balanced`, `high` at line 1 column 18");
}

// Accepted and refused query strings share one table; whether error is null decides which branch a
// row has to take.
TEST(EpisodeListQuery, FromTheQueryString) {
  struct Case {
    const char* target;
    // Only compared for accepted rows. Refused rows leave both as {}, since the exception comes
    // before there is a query to compare.
    std::optional<std::int64_t> limit, offset;
    const char* error;  // nullptr: accepted
  };
  // The values are signed 64-bit without a narrower range: -1 and both extremes pass, and one
  // above the maximum is "too large". "%2B7" decodes to "+7", so a leading plus is allowed.
  // Unknown keys such as sort are ignored, but limit or offset given twice is refused, even with
  // another key in between. An empty value and a lone "-" have different messages.
  const Case cases[] = {
      {"/api/episodes?limit=20&offset=40&sort=x", 20, 40, nullptr},
      {"/api/episodes", std::nullopt, std::nullopt, nullptr},
      {"/api/episodes?limit=-1", -1, std::nullopt, nullptr},
      {"/api/episodes?offset=%2B7", std::nullopt, 7, nullptr},
      {"/api/episodes?limit=9223372036854775807", INT64_MAX, std::nullopt, nullptr},
      {"/api/episodes?limit=-9223372036854775808", INT64_MIN, std::nullopt, nullptr},
      {"/api/episodes?limit=9223372036854775808", {}, {}, "Failed to deserialize query string: limit: number too large to fit in target type"},
      {"/api/episodes?limit=abc", {}, {}, "Failed to deserialize query string: limit: invalid digit found in string"},
      {"/api/episodes?limit=1.5", {}, {}, "Failed to deserialize query string: limit: invalid digit found in string"},
      {"/api/episodes?limit=", {}, {}, "Failed to deserialize query string: limit: cannot parse integer from empty string"},
      {"/api/episodes?limit=-", {}, {}, "Failed to deserialize query string: limit: invalid digit found in string"},
      {"/api/episodes?limit=1&limit=2", {}, {}, "Failed to deserialize query string: duplicate field `limit`"},
      {"/api/episodes?offset=1&x=1&offset=1", {}, {}, "Failed to deserialize query string: duplicate field `offset`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    http::Request req(http::Method::Get, c.target);
    try {
      auto q = api::read_episode_list_query(req);
      // Getting here means that the query was accepted, so a row that expects an error has to fail
      // at this point; without this check a missing refusal could go unnoticed.
      EXPECT_EQ(c.error, nullptr);
      EXPECT_EQ(q, (api::EpisodeListQuery{c.limit, c.offset}));
    } catch (const http::Refusal& r) {
      // Has to be an ASSERT: with a null error, the text comparison below would be made against a
      // null pointer. It ends the whole test, so later rows do not run after it fails.
      ASSERT_NE(c.error, nullptr) << r.answer_text();
      // A malformed query is answered as the client's fault, with the reader's message behind a
      // fixed opening text.
      EXPECT_EQ(r.status(), 400);
      EXPECT_EQ(r.answer_text(), c.error);
    }
  }
}

// ---------------------------------------------------------------- policies

TEST(PolicyRecords, QueuePolicy) {
  // kPolicy leaves the queue limit out, and 25 takes its place.
  auto p = json::read<priority::Policy>(kPolicy);
  EXPECT_EQ(p.max_queued_jobs, 25u);
  EXPECT_TRUE(p.processing_playlist_ids.empty());
  // The whole privateFeeds section is missing from the text, so all three of its values are
  // defaults.
  EXPECT_EQ(p.private_feeds, (priority::PrivateFeedsPolicy{true, 3, 5}));
  // A section that is only partly given: enabled and the 2 come from the text, while 30 days, 5
  // per pass and the final true are filled in key by key.
  EXPECT_EQ(p.backfill, (priority::Backfill{true, 2, 30, 5, true}));
  // Defaults are written out in full, so the saved text no longer shows which values were given
  // and which were filled in.
  EXPECT_EQ(json::write(p),
            R"({"order":["explicit","upnext"],"maxNewJobsPerPass":4,"maxQueuedJobs":25,"processingPlaylistIds":[],)"
            R"("power":{"requireAC":false},"backfill":{"enabled":true,"maxPerShow":2,"windowDays":30,"maxPerPass":5,)"
            R"("includeExistingDownloads":true},"privateFeeds":{"enabled":true,"maxPerShow":3,"maxNewPerPass":5}})");
  EXPECT_EQ(json::dump(json::to_value(p.backfill)),
            R"({"enabled":true,"includeExistingDownloads":true,"maxPerPass":5,"maxPerShow":2,"windowDays":30})");
  EXPECT_EQ(json::read<priority::Policy>(json::write_pretty(p)), p);

  // Ends after a comma, inside the open record. Rows built on it supply backfill, which is
  // required, and the closing brace.
  const std::string head = R"({"order":[],"maxNewJobsPerPass":1,"power":{"requireAC":true},)";
  // Unlike the API bodies, these records refuse unknown keys, at the key itself: in the Power row,
  // column 23 is the end of "x". The path names where the fault lies, so a key missing from
  // backfill gives "backfill: missing field", while a bad value in it gives
  // "backfill.maxPerShow:". List positions count from 0, so the 5 in ["a",5] is order[1].
  expect_cases({
      reading<priority::Policy>("Policy", head + R"("backfill":{"enabled":true,"maxPerShow":1},"foo":1})",
                                "unknown field `foo`, expected one of `order`, `maxNewJobsPerPass`, `maxQueuedJobs`, "
                                "`processingPlaylistIds`, `power`, `backfill`, `privateFeeds`..."),
      reading<priority::Power>("Power", R"({"requireAC": true, "x": 1})", "unknown field `x`, expected `requireAC` at line 1 column 23"),
      reading<priority::Policy>("Policy", head + R"("backfill":{"enabled":true}})", "backfill: missing field `maxPerShow`..."),
      reading<priority::Policy>("Policy", head + R"("backfill":{"enabled":true,"maxPerShow":-1}})",
                                "backfill.maxPerShow: invalid value: integer `-1`, expected usize..."),
      reading<priority::Policy>("Policy", R"({"order":[],"maxNewJobsPerPass":1.5})",
                                "maxNewJobsPerPass: invalid type: floating point `1.5`, expected usize..."),
      reading<priority::Policy>("Policy", head + R"("backfill":{"enabled":true,"maxPerShow":1,"windowDays":4294967296}})",
                                "backfill.windowDays: invalid value: integer `4294967296`, expected u32..."),
      reading<priority::Policy>("Policy", head + R"("backfill":{"enabled":true,"maxPerShow":1},"privateFeeds":{"on":true}})",
                                "privateFeeds: unknown field `on`, expected one of `enabled`, `maxPerShow`, `maxNewPerPass`..."),
      reading<priority::Policy>("Policy", R"({"maxNewJobsPerPass":1,"power":{"requireAC":true},"backfill":{"enabled":true,"maxPerShow":1}})",
                                "missing field `order`..."),
      reading<priority::Policy>("Policy", R"({"order":["a",5]})", "order[1]: invalid type: integer `5`, expected a string..."),
  });
}

// This record ignores unknown keys, unlike the queue and compute policies, but overrides is
// required even when it is empty.
TEST(PolicyRecords, ProxySettings) {
  auto s = json::read<proxy::Settings>(kProxy);
  // The timeout is not in kProxy, so 15000 is the default.
  EXPECT_EQ(s.read_idle_timeout_ms, 15000u);
  EXPECT_TRUE(s.overrides.empty());
  EXPECT_TRUE(s.prefetch_playlist_ids.empty());
  // The text without its final brace; overrides is still in it, so appending a second one makes
  // the duplicate that the first row needs.
  const std::string body = std::string(kProxy).substr(0, std::string(kProxy).size() - 1);
  // The search text starts with the comma, so the cut removes it as well and the additions below
  // can begin with their own.
  const std::string no_overrides = body.substr(0, body.find(R"(,"overrides")"));
  // The unknown "extra" holds a nested list and object, which the reader has to skip completely to
  // find overrides behind it.
  auto t = json::read<proxy::Settings>(no_overrides + R"(,"extra":[1,{"a":2}],"overrides":{"s1":{"mode":"a"}}})");
  EXPECT_EQ(t.overrides.at("s1").mode, "a");
  // Keys that repeat inside "overrides" keep the later value; the record's
  // own key given twice is refused.
  expect_cases({
      reading<proxy::Settings>("Settings", body + R"(,"overrides":{"s1":{"mode":"a"}}})", "duplicate field `overrides`..."),
      reading<proxy::Settings>("Settings", R"({"enabled":true,"connectTimeoutMs":1,"retryCount":1,"retryBackoffMs":1,)"
                                           R"("holdHours":1,"maxAgeHours":1,"diskBudgetBytes":1,"prefetch":{"upNext":true,)"
                                           R"("playlists":true,"downloadRules":true}})",
                               "missing field `overrides`..."),
      reading<proxy::Settings>("Settings", R"({"retryCount":4294967296})", "retryCount: invalid value: integer `4294967296`, expected u32..."),
      reading<proxy::Settings>("Settings", R"({"overrides":[]})", "overrides: invalid type: sequence, expected a map..."),
      reading<proxy::Settings>("Settings", R"({"prefetchPlaylistIds":["a","b",5]})",
                               "prefetchPlaylistIds[2]: invalid type: integer `5`, expected a string..."),
      reading<proxy::Settings>("Settings", R"({"prefetch":{"upNext":true}})", "prefetch: missing field `playlists`..."),
  });
  // Here the cut comes after the comma, since the search text starts at the quote, so the appended
  // part must not begin with one.
  auto dup = json::read<proxy::Settings>(
      std::string(kProxy).substr(0, std::string(kProxy).find(R"("overrides")")) +
      R"("overrides":{"s1":{"mode":"a"},"s1":{"mode":"b"},"s0":{"mode":"c","x":1}}})");
  ASSERT_EQ(dup.overrides.size(), 2u);
  // "s1" appears twice with modes a and b, and the later one wins, leaving two entries out of
  // three.
  EXPECT_EQ(dup.overrides.at("s1").mode, "b");
  // s0 sorts ahead of s1 although it was given last. Its unknown "x" was ignored when reading and
  // is therefore gone from what is written.
  EXPECT_TRUE(json::write(dup).ends_with(R"("prefetchPlaylistIds":[],"overrides":{"s0":{"mode":"c"},"s1":{"mode":"b"}}})"));
  EXPECT_EQ(json::read<proxy::Settings>(json::write_pretty(dup)), dup);
}

// The benchmark is an optional nested record, checked here both as null and filled in.
TEST(PolicyRecords, ComputeLanes) {
  auto p = json::read<compute::Policy>(R"({"overlap":true,"appleFastPass":false,"secondEngine":false,"benchmark":null})");
  EXPECT_FALSE(p.benchmark);
  EXPECT_EQ(json::write(p), R"({"overlap":true,"appleFastPass":false,"secondEngine":false,"benchmark":null})");
  EXPECT_EQ(json::dump(json::to_value(p)), R"({"appleFastPass":false,"benchmark":null,"overlap":true,"secondEngine":false})");
  // The whole number 2 lands in a floating point member, which is why it shows up as 2.0 below.
  p.benchmark = compute::BenchmarkGate{"bench-1", "overlap", 2, true, false};
  EXPECT_EQ(json::dump(json::to_value(*p.benchmark)),
            R"({"evidence":"bench-1","qualityPassed":true,"speedup":2.0,"strategy":"overlap","thermalPassed":false})");
  // Reads the policy back with its benchmark set, so the nested record goes through the indented
  // text as well.
  EXPECT_EQ(json::read<compute::Policy>(json::write_pretty(p)), p);
  // Unknown keys are refused both in the policy and inside benchmark, where the path is put in
  // front. In the array form all four positions are needed: benchmark may be null, but three
  // elements are too few, whereas a Provider may leave out its optional last position.
  expect_cases({
      reading<compute::Policy>("Policy", R"({"overlap":true,"appleFastPass":false,"secondEngine":false,"lanes":2})",
                               "unknown field `lanes`, expected one of `overlap`, `appleFastPass`, `secondEngine`, `benchmark`..."),
      reading<compute::Policy>("Policy", R"({"overlap":true,"appleFastPass":false,"secondEngine":false,"benchmark":{"evidence":"e","x":1}})",
                               "benchmark: unknown field `x`, expected one of `evidence`, `strategy`, `speedup`, `qualityPassed`, `thermalPassed`..."),
      reading<compute::Policy>("Policy", R"({"overlap":true})", "missing field `appleFastPass`..."),
      reading<compute::Policy>("Policy", R"([true,false,false])", "invalid length 3, expected struct Policy with 4 elements..."),
  });
}

// ---------------------------------------------------------------- remote configuration

TEST(RemoteConfigRecords, FileForm) {
  remote_config::RemoteConfig empty;
  // Eight sections are written as null when unset. runPriority is the exception: it is missing
  // altogether, and shows up at the end only once it has a value.
  EXPECT_EQ(json::write_pretty(empty),
            "{\n  \"engine\": null,\n  \"computeLanes\": null,\n  \"proxy\": null,\n  \"watch\": null,\n"
            "  \"quietHours\": null,\n  \"segments\": null,\n  \"processing\": null,\n  \"priority\": null\n}");
  EXPECT_EQ(json::read<remote_config::RemoteConfig>("{}"), empty);

  // Fills all nine members, so the round trip below passes through every section's reader and
  // writer. The larger sections come from the shared texts at the top.
  remote_config::RemoteConfig rc;
  rc.engine = "parakeet";
  // Only the interval is set. The unset enabled has to be written as null and not as false, which
  // would be a real setting.
  rc.watch = remote_config::WatchOverride{std::nullopt, 300};
  rc.segments = remote_config::SegmentsOverride{};
  rc.quiet_hours = remote_config::QuietHours{"22:00", "07:00", std::nullopt};
  rc.priority = json::read<priority::Policy>(kPolicy);
  rc.proxy = json::read<proxy::Settings>(kProxy);
  rc.processing = json::read<processing::Processing>(kThreeStages);
  rc.compute_lanes = compute::Policy{true, false, true, std::nullopt};
  rc.run_priority = "low";
  const std::string text = json::write(rc);
  EXPECT_TRUE(text.starts_with(R"({"engine":"parakeet","computeLanes":{"overlap":true,)")) << text;
  // One long piece is searched for so that the order of neighbouring sections is checked too:
  // watch, quietHours, segments and processing follow each other here whatever order they were
  // assigned in.
  EXPECT_NE(text.find(R"("watch":{"enabled":null,"intervalSeconds":300},"quietHours":{"start":"22:00","end":"07:00","timezone":null},"segments":{"enabledKinds":[]},"processing":{)"),
            std::string::npos)
      << text;
  // The end of the text shows runPriority as the last key, right after the priority section whose
  // private feed values are defaults.
  EXPECT_TRUE(text.ends_with(R"("privateFeeds":{"enabled":true,"maxPerShow":3,"maxNewPerPass":5}},"runPriority":"low"})")) << text;
  EXPECT_EQ(json::read<remote_config::RemoteConfig>(json::write_pretty(rc)), rc);

  // A negative revision is allowed because the number is a signed 64-bit integer. It must be a
  // real integer, though: the table below refuses 1.0.
  remote_config::Stored stored{-3, rc};
  const std::string file = json::write_pretty(stored);
  EXPECT_TRUE(file.starts_with("{\n  \"revision\": -3,\n  \"config\": {\n    \"engine\": \"parakeet\",")) << file;
  EXPECT_EQ(json::read<remote_config::Stored>(file), stored);

  // A section that does not parse spoils the whole document.
  expect_cases({
      reading<remote_config::RemoteConfig>("RemoteConfig", R"({"priority":{"order":[],"x":1}})", "priority: unknown field `x`..."),
      reading<remote_config::RemoteConfig>("RemoteConfig", R"({"segments":{"enabledKinds":null}})",
                                           "segments.enabledKinds: invalid type: null, expected a sequence..."),
      reading<remote_config::RemoteConfig>("RemoteConfig", R"({"watch":{"intervalSeconds":1.5}})",
                                           "watch.intervalSeconds: invalid type: floating point `1.5`, expected u64..."),
      reading<remote_config::Stored>("Stored", R"({"revision":1.0,"config":{}})", "revision: invalid type: floating point `1.0`, expected i64..."),
      reading<remote_config::Stored>("Stored", R"({"revision":1,"config":null})", "config: invalid type: null, expected struct RemoteConfig..."),
  });
}

// Looks at the small sections one at a time, where a wrong key order or a dropped null is easier
// to spot than inside the full document.
TEST(RemoteConfigRecords, SectionValueForms) {
  // Sorted keys put end ahead of start in the value form, while the text form below keeps start
  // first.
  EXPECT_EQ(json::dump(json::to_value(remote_config::QuietHours{"22:00", "07:00", "Europe/Berlin"})),
            R"({"end":"07:00","start":"22:00","timezone":"Europe/Berlin"})");
  EXPECT_EQ(json::write(remote_config::QuietHours{"22:00", "07:00", std::nullopt}),
            R"({"start":"22:00","end":"07:00","timezone":null})");
  // Sorting makes no difference here, since enabled comes before intervalSeconds either way. What
  // matters is that the unset flag stays in as null.
  EXPECT_EQ(json::dump(json::to_value(remote_config::WatchOverride{std::nullopt, 60})), R"({"enabled":null,"intervalSeconds":60})");
  EXPECT_EQ(json::dump(json::to_value(remote_config::SegmentsOverride{})), R"({"enabledKinds":[]})");
  // A section with an empty list is still an object with its key, which is different from the null
  // written when the section is not set at all.
  EXPECT_EQ(json::write_pretty(remote_config::SegmentsOverride{}), "{\n  \"enabledKinds\": []\n}");
}
