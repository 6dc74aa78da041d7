// Provider keys and their origins, the loopback test, prices and usage.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "processing.h"
#include "support/temp_dir.h"
#include "support/read_error.h"

using namespace quillfen;

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Calls the key store, the price lookup and the usage sums directly, with no provider running. The
// key tests save settings that name a provider, store a key for it in a temporary directory, and
// then check the files and what a lookup returns or refuses. What ties them together is the origin
// file written beside each key: a key is handed out, or reported as misplaced, by comparing that
// origin with an address. The price and usage tests work on values in memory.
void configure(const fs::path& data, const std::string& id, const std::string& base_url) {
  processing::Processing p = processing::bundled_presets();
  p.providers = {processing::Provider{id, base_url, true, {}}};
  processing::save_settings(data, p);
}

std::string error_of(const std::function<void()>& f) { return test::error_text(f); }

}  // namespace

TEST(ProviderKeys, StoredOwnerOnlyBesideItsOrigin) {
  test::TempDir tmp;
  const auto data = tmp.path();
  configure(data, "p1", "https://API.example.com:443/v1/");
  processing::store_provider_key(data, "p1", "sk-test\n");
  const auto folder = data / "provider-secrets";
  EXPECT_EQ(test::mode_of(folder) & 0777, 0700u);
  EXPECT_EQ(test::mode_of(folder / "p1") & 0777, 0600u);
  EXPECT_EQ(test::mode_of(folder / "p1.origin") & 0777, 0600u);
  EXPECT_EQ(test::read_file(folder / "p1"), "sk-test\n");  // stored as given
  EXPECT_EQ(test::read_file(folder / "p1.origin"), "https://api.example.com");
  // Reading trims the newline that the file still holds.
  EXPECT_EQ(processing::read_provider_key(data, "p1"), "sk-test");
  EXPECT_TRUE(processing::provider_key_exists(data, "p1"));
  // No temporary copy of the key stays behind after a store.
  EXPECT_FALSE(fs::exists(folder / "p1.tmp"));

  // A folder left wider by someone else is narrowed on the next store.
  fs::permissions(folder, fs::perms::all);
  // Storing again replaces the old key as well as tightening the folder.
  processing::store_provider_key(data, "p1", "sk-two");
  EXPECT_EQ(test::mode_of(folder) & 0777, 0700u);
  EXPECT_EQ(processing::read_provider_key(data, "p1"), "sk-two");
}

TEST(ProviderKeys, RefusalsWriteNothing) {
  test::TempDir tmp;
  const auto data = tmp.path();
  configure(data, "p1", "https://h/");
  // In each case the id and key are refused before anything is created, so not even the folder
  // appears. Ids with a dot, a slash or a backslash are invalid, which keeps an id from naming a
  // path outside the folder.
  const struct {
    const char* id;
    const char* key;
    const char* error;
  } cases[] = {
      {"p1", "   ", "provider key cannot be empty"},
      {"a.b", "k", "invalid provider id"},
      {"a/b", "k", "invalid provider id"},
      {"a\\b", "k", "invalid provider id"},
      {"", "k", "invalid provider id"},
      {"p2", "k", "unknown provider id: configured providers: p1"},  // the top line callers match, then the valid ids
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(error_of([&] { processing::store_provider_key(data, c.id, c.key); }), c.error);
    EXPECT_FALSE(fs::exists(data / "provider-secrets"));
  }
  // The longest id allowed has 64 characters; with 65 it is refused.
  EXPECT_NO_THROW(processing::provider_key_path(data, std::string(64, 'k')));
  EXPECT_EQ(error_of([&] { processing::provider_key_path(data, std::string(65, 'k')); }), "invalid provider id");
  // Asking whether a key exists answers false for an invalid id, while reading one throws.
  EXPECT_FALSE(processing::provider_key_exists(data, "../x"));
  EXPECT_FALSE(processing::provider_key_exists(data, "p1"));
  EXPECT_EQ(error_of([&] { processing::read_provider_key(data, "x.y"); }), "invalid provider id");
  // A valid id without a key gives the system's own error, which tells the two failures apart.
  EXPECT_NE(error_of([&] { processing::read_provider_key(data, "p1"); }).find("No such file"), std::string::npos);
}

TEST(ProviderKeys, KeyGoesOnlyToTheOriginItWasStoredFor) {
  test::TempDir tmp;
  const auto data = tmp.path();
  configure(data, "p1", "http://127.0.0.1:8080/v1");
  processing::store_provider_key(data, "p1", "sk-test");
  const processing::Provider p1{"p1", "http://127.0.0.1:8080/v1", true, {}};
  // Scheme, host and port decide; the longer path does not matter.
  EXPECT_EQ(processing::provider_key_for(data, p1, "http://127.0.0.1:8080/v1/audio/transcriptions"), "sk-test");

  const std::string refused =
      "the key of provider p1 was stored for another address; store it again with `quillfen processing key p1`";
  for (const char* url : {"http://127.0.0.1:8081/v1/audio/transcriptions", "https://127.0.0.1:8080/v1/x",
                          "http://localhost:8080/v1/x", "not a url"}) {
    SCOPED_TRACE(url);
    const std::string error = error_of([&] { processing::provider_key_for(data, p1, url); });
    EXPECT_EQ(error, refused);
    EXPECT_EQ(error.find("sk-test"), std::string::npos);
  }
  // Without its origin file a key fits no address, not even the one it was stored for.
  fs::remove(data / "provider-secrets" / "p1.origin");
  EXPECT_EQ(error_of([&] { processing::provider_key_for(data, p1, "http://127.0.0.1:8080/v1/x"); }), refused);
}

TEST(ProviderKeys, ProvidersWhoseKeyNoLongerFitsTheirAddress) {
  test::TempDir tmp;
  const auto data = tmp.path();
  processing::Processing p = processing::bundled_presets();
  p.providers = {{"same", "http://127.0.0.1:8080/v1", true, {}},
                 {"moved", "http://127.0.0.1:8080/v1", true, {}},
                 {"nokey", "http://127.0.0.1:8080/v1", true, {}},
                 {"bare", "http://127.0.0.1:8080/v1", true, {}}};
  processing::save_settings(data, p);
  // nokey is left out on purpose: a provider without a key has nothing to report, wherever its
  // address points.
  for (const char* id : {"same", "moved", "bare"}) processing::store_provider_key(data, id, "k");
  fs::remove(data / "provider-secrets" / "bare.origin");  // a store cut short: the key fits nowhere
  EXPECT_EQ(processing::providers_with_keys_for_other_addresses(data, p), std::vector<std::string>{"bare"});

  // Another path on the same origin keeps the key; another port, scheme or
  // host does not.
  for (const char* url : {"http://127.0.0.1:8080/other/", "http://127.0.0.1:8081/v1", "https://127.0.0.1:8080/v1",
                          "http://localhost:8080/v1"}) {
    SCOPED_TRACE(url);
    processing::Processing next = p;
    // The first provider changes its path alone and must not be listed. The second takes the
    // address under test, and the third moves elsewhere but has no key.
    next.providers[0].base_url = "http://127.0.0.1:8080/v2";
    next.providers[1].base_url = url;
    next.providers[2].base_url = "http://elsewhere/";
    // The slash after the port is part of the comparison, so just the first address in the list
    // counts as the same origin.
    const bool same_origin = std::string_view(url).starts_with("http://127.0.0.1:8080/");
    // The result follows the order of the providers in the settings, with moved before bare.
    const std::vector<std::string> want =
        same_origin ? std::vector<std::string>{"bare"} : std::vector<std::string>{"moved", "bare"};
    EXPECT_EQ(processing::providers_with_keys_for_other_addresses(data, next), want);
  }
}

TEST(ProviderKeys, PlainHttpWarningOnlyForStoredKeysOffThisMachine) {
  test::TempDir tmp;
  const auto data = tmp.path();
  processing::Processing p = processing::bundled_presets();
  p.providers = {{"lan", "http://192.168.1.5:8000/v1", true, {}},
                 {"tls", "https://h/", true, {}},
                 {"here", "http://localhost:1/", true, {}},
                 {"nokey", "http://10.0.0.1/", true, {}}};
  processing::save_settings(data, p);
  // nokey uses plain http to another machine but gets no key, so there is nothing to warn about.
  for (const char* id : {"lan", "tls", "here"}) processing::store_provider_key(data, id, "k");
  std::string logged;
  // The log is collected in a local string, so the capture has to be undone before the string goes
  // out of scope.
  quillfen::log::capture(&logged);
  quillfen::log::init(*quillfen::log::Filter::parse("trace"), false);
  processing::warn_plain_http_keys(data, p);
  quillfen::log::capture(nullptr);
  EXPECT_NE(logged.find("provider lan sends its key over plain http"), std::string::npos) << logged;
  // The space after the id makes the search match a whole id and not the start of a longer one.
  for (const char* other : {"tls", "here", "nokey"}) EXPECT_EQ(logged.find(fmt::format("provider {} ", other)), std::string::npos);
}

TEST(ProviderKeys, LoopbackBaseUrls) {
  const struct {
    const char* url;
    bool loopback;
  } cases[] = {{"http://LOCALHOST:8080/v1", true}, {"http://127.0.0.1:5000/v1/x", true}, {"http://[::1]:9/", true},
               {"http://[0:0::1]/", true},          {"http://0x7f.0.0.1/", true},          {"http://127.0.0.2/", false},
               {"http://0.0.0.0/", false},          {"https://example.com/", false},       {"not a url", false}};
  for (const auto& c : cases) EXPECT_EQ(processing::is_loopback_base_url(c.url), c.loopback) << c.url;
}

TEST(ProviderPrices, OwnerFirstThenBuiltIn) {
  processing::Processing p = processing::bundled_presets();
  EXPECT_EQ(processing::price_for_model(p, "whisper-1"), (processing::Price{0, 0, 0.0001}));
  EXPECT_EQ(processing::price_for_model(p, "openai/gpt-4o"), (processing::Price{2.5, 10, 0}));
  // Model names are compared with their capitals: Whisper-1 finds no price although whisper-1 has
  // one.
  EXPECT_FALSE(processing::price_for_model(p, "Whisper-1"));
  EXPECT_FALSE(processing::price_for_model(p, "unknown"));
  // The owner's entry replaces the built-in price as a whole, all three figures.
  p.prices["whisper-1"] = {1, 2, 3};
  EXPECT_EQ(processing::price_for_model(p, "whisper-1"), (processing::Price{1, 2, 3}));
}

TEST(ProviderUsage, FromAnswers) {
  // Fixed points in time, so that the latency is exactly 2345 ms and not measured.
  const auto start = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
  const auto now = start + milliseconds(2345);
  // The figures are dollars for a million input tokens, for a million output tokens and for one
  // second of audio.
  const processing::Price mini{0.15, 0.6, 0};
  const processing::Price audio{0, 0, 0.0001};
  // In the first case 1000 x 0.15 / 1e6 + 500 x 0.6 / 1e6 = 0.00045. A cost in the answer wins
  // over that sum, even 0, but a negative one is ignored. A count of 12.0 is not a whole-number
  // value, so input_tokens gives 7, and -3 counts as 0. Audio length comes from audio_seconds,
  // then seconds, then the length passed in: 600 x 0.0001 = 0.06. An answer that is not an object
  // is still billed by the length passed in.
  const struct {
    const char* answer;
    double seconds;
    processing::Price price;
    processing::Usage expected;
  } cases[] = {
      {R"({"usage": {"prompt_tokens": 1000, "completion_tokens": 500}})", 0, mini, {1000, 500, 0, 1, 2345, 0.00045}},
      {R"({"usage": {"input_tokens": 10, "output_tokens": 20, "cost": 0}})", 0, mini, {10, 20, 0, 1, 2345, 0}},
      {R"({"usage": {"prompt_tokens": 1000000, "cost": -1}})", 0, mini, {1000000, 0, 0, 1, 2345, 0.15}},
      {R"({"usage": {"prompt_tokens": 12.0, "input_tokens": 7, "completion_tokens": -3}})", 0, mini, {7, 0, 0, 1, 2345, 7 * 0.15 / 1e6}},
      {R"({"text": "hi"})", 600, audio, {0, 0, 600, 1, 2345, 0.06}},
      {R"({"usage": {"seconds": 30}})", 600, audio, {0, 0, 30, 1, 2345, 0.003}},
      {R"({"usage": {"audio_seconds": 12.5, "seconds": 30}})", 600, audio, {0, 0, 12.5, 1, 2345, 0.00125}},
      {R"([1, 2])", 5, audio, {0, 0, 5, 1, 2345, 0.0005}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const auto u = processing::usage_from_response(json::parse(c.answer), c.seconds, start, c.price, now);
    EXPECT_EQ(u.input_tokens, c.expected.input_tokens);
    EXPECT_EQ(u.output_tokens, c.expected.output_tokens);
    EXPECT_DOUBLE_EQ(u.audio_seconds, c.expected.audio_seconds);
    EXPECT_EQ(u.requests, 1u);
    EXPECT_EQ(u.latency_ms, 2345u);
    EXPECT_NEAR(u.estimated_cost_usd, c.expected.estimated_cost_usd, 1e-12);
  }
  // The two times are swapped, so the answer seems to come before the request: the latency is then
  // 0 instead of a negative value.
  EXPECT_EQ(processing::usage_from_response(json::parse("{}"), 0, now, mini, start).latency_ms, 0u);
}
