/*
 * Checks the proxy's settings, episode cache and request parsing from the outside, with tables of
 * cases and with real files. Settings flow through serialize, deserialize, save and load, and the
 * command tests run the same path end to end, so one file form has to satisfy them all. Cache
 * tests build entries as an audio file plus a JSON file that share one base path, then look them
 * up, lock them and sweep them. Each test that writes files makes its own temporary directory or
 * test state, so tests share nothing on disk. Within a test the order of steps matters, because
 * later checks rely on files, times and memo contents left by earlier ones.
 */
#include "proxy.h"

#include <gtest/gtest.h>

using namespace quillfen;

TEST(ProxyEnclosure, SameEnclosureUrl) {
  struct Case {
    const char* first;
    const char* second;
    bool same;
  };
  // The expected values turn on how the last path segment looks. With s.mp3 at the end, scheme,
  // port, user info, fragment and a query on one side only are ignored, while the path stays
  // case-sensitive and the host does not. With abc123 or an empty last segment even http against
  // https, or an added ?x, makes the URLs differ. Text that is no URL must match byte for byte, so
  // one trailing space is enough to fail.
  const Case cases[] = {
      {"not a url", "not a url", true},
      {"not a url", "not a url ", false},
      {"http://ex.com/a/s.mp3", "https://ex.com/a/s.mp3", true},
      {"https://ex.com/a/s.mp3", "https://ex.com/a/s.mp3?token=1", true},
      {"https://ex.com/a/s.mp3", "https://ex.com:8443/a/s.mp3#t=3", true},
      {"https://u:p@ex.com/a/s.mp3", "https://ex.com/a/s.mp3", true},
      {"https://EX.com/a/s.mp3", "https://ex.COM/a/s.mp3", true},
      {"https://ex.com/a/s.mp3", "https://ex.com/A/s.mp3", false},
      {"https://ex.com/a/./b/../s.mp3", "https://ex.com/a/s.mp3", true},
      {"https://ex.com/a/s.mp3", "https://other.com/a/s.mp3", false},
      {"https://ex.com/a/", "https://ex.com/a/?x", false},
      {"https://ex.com/redirect/abc123", "http://ex.com/redirect/abc123", false},
      {"https://ex.com/a/.", "https://ex.com/a/.?x", false},
      {"ftp://ex.com/s.mp3", "http://ex.com/s.mp3", false},
      {"ftp://ex.com/s.mp3", "ftp://ex.com/s.mp3", true},
      // Two queries must agree: they may name different files.
      {"https://ex.com/s.mp3?id=1", "https://ex.com/s.mp3?id=2", false},
      {"https://ex.com/s.mp3?id=1", "http://ex.com/s.mp3?id=1", true},
      {"https://ex.com/s.mp3?", "https://ex.com/s.mp3?id=2", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxy::same_enclosure_url(c.first, c.second), c.same) << c.first << " ~ " << c.second;
  }
}

// ---------------------------------------------------------------- policy

#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json.h"
#include "platform/os.h"
#include "proxy_command.h"
#include "remote_config_store.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Each caller gets its own copy to alter, so a case differs from an acceptable policy only in the
// fields it sets.
proxy::Settings valid_policy() { return proxy::default_settings(); }

void write_local(const fs::path& dir, const std::string& text) { quillfen::os::write_file_atomic(dir / "proxy-settings.json", text); }

// Passing nullopt stores a remote document that has no proxy section, which is a different
// situation from having no remote document.
void store_remote(const fs::path& dir, std::optional<proxy::Settings> section) {
  remote_config::RemoteConfig config;
  config.proxy = std::move(section);
  // The counter is static and incremented before use, so the first call stores revision 2 and each
  // later one a higher number, whichever directory it writes to.
  static std::int64_t revision = 1;
  remote_config::store(dir, ++revision, std::move(config));
}

// Setting times explicitly lets a test fix which file is newer, instead of depending on how finely
// the file system records two quick writes.
void set_mtime(const fs::path& file, fs::file_time_type t) { fs::last_write_time(file, t); }

}  // namespace

TEST(ProxyPolicy, DefaultsAndFileForm) {
  const proxy::Settings d = proxy::default_settings();
  EXPECT_TRUE(d.enabled);
  EXPECT_EQ(d.connect_timeout_ms, 1200u);
  EXPECT_EQ(d.read_idle_timeout_ms, 15000u);
  EXPECT_EQ(d.retry_count, 2u);
  EXPECT_EQ(d.retry_backoff_ms, 300u);
  EXPECT_EQ(d.hold_hours, 24u);
  EXPECT_EQ(d.max_age_hours, 168u);
  // This is 10 GiB, 10 * 1024 * 1024 * 1024, which does not fit in 32 bits.
  EXPECT_EQ(d.disk_budget_bytes, 10737418240u);
  EXPECT_EQ(d.prefetch, (proxy::Prefetch{true, true, true}));
  EXPECT_TRUE(d.prefetch_playlist_ids.empty());
  EXPECT_TRUE(d.overrides.empty());
  const std::string pretty = proxy::serialize_settings(d, true);
  // A reverse search limited to position 0 that returns 0 is a starts-with test, so this pins the
  // first fields, their order and the two-space indent.
  EXPECT_EQ(pretty.rfind("{\n  \"enabled\": true,\n  \"connectTimeoutMs\": 1200,\n", 0), 0u) << pretty;
  EXPECT_NE(pretty.find("\"prefetchPlaylistIds\": [],\n  \"overrides\": {}\n}"), std::string::npos) << pretty;
  // The serializer leaves out the final newline; the command that prints settings adds it.
  EXPECT_NE(pretty.back(), '\n');
  EXPECT_EQ(proxy::serialize_settings(d, false).find(' '), std::string::npos);
}

TEST(ProxyPolicy, ReaderRules) {
  const std::string full = proxy::serialize_settings(valid_policy(), false);
  // Parsing and dumping again also sorts the keys by name, so these texts check in passing that
  // the reader does not depend on the order the serializer writes.
  auto without = [&](const std::string& key) {
    auto v = nlohmann::json::parse(full);
    v.erase(key);
    return v.dump();
  };
  // Two fields may be absent: the idle timeout falls back to 15000 and the playlist ids to an
  // empty list. The table below shows that others are required.
  EXPECT_EQ(proxy::deserialize_settings(without("readIdleTimeoutMs")).read_idle_timeout_ms, 15000u);
  EXPECT_TRUE(proxy::deserialize_settings(without("prefetchPlaylistIds")).prefetch_playlist_ids.empty());
  struct Case {
    std::string text;
    std::string message_part;
  };
  // An empty message part is found at position 0 of any text, so those rows only demand that
  // reading throws. The duplicate row puts a second holdHours in front by dropping the opening
  // brace with substr(1). 4294967296 is 2^32, one more than a 32-bit unsigned field can hold. Both
  // replaced snippets are 14 characters long, which is why the same count appears twice.
  const Case cases[] = {
      {without("enabled"), "missing field `enabled`"},
      {without("overrides"), "missing field `overrides`"},
      {"{\"holdHours\":1," + full.substr(1), "duplicate field `holdHours`"},
      {"\xEF\xBB\xBF" + full, ""},
      {full + " x", ""},
      {std::string(full).replace(full.find("\"retryCount\":2"), 14, "\"retryCount\":4294967296"), ""},
      {std::string(full).replace(full.find("\"enabled\":true"), 14, "\"enabled\":null"), ""},
  };
  for (const auto& c : cases) {
    try {
      proxy::deserialize_settings(c.text);
      // Reached only when the reader accepted the text, since a refusal jumps straight to the
      // handler.
      ADD_FAILURE() << "read: " << c.text;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
  // Unknown keys at every level are skipped.
  auto extra = nlohmann::json::parse(full);
  // Extra keys go in at the top level, inside prefetch and inside a single override; the known
  // mode beside the last one must still come through.
  extra["later"] = 1;
  extra["prefetch"]["x"] = true;
  extra["overrides"]["e1"] = {{"mode", "neverCache"}, {"why", "x"}};
  EXPECT_EQ(proxy::deserialize_settings(extra.dump()).overrides.at("e1").mode, "neverCache");
}

TEST(ProxyPolicy, SaveRulesInOrder) {
  using S = proxy::Settings;
  struct Case {
    const char* name;
    std::function<void(S&)> change;
    // No message means the save has to succeed; otherwise the error text must equal this string
    // exactly.
    std::optional<std::string> message;
  };
  // Most rows sit on a limit or one step beyond it, so an off-by-one change in a range shows up
  // here. Hold and age are also checked against each other: 25 hours of hold with a maximum age of
  // 24 is refused, though 0 and 0 passes. The last row breaks two rules at once and expects the
  // connect timeout message, which fixes the order of the checks.
  const Case cases[] = {
      {"connect 200", [](S& s) { s.connect_timeout_ms = 200; }, std::nullopt},
      {"connect 10000", [](S& s) { s.connect_timeout_ms = 10000; }, std::nullopt},
      {"connect 199", [](S& s) { s.connect_timeout_ms = 199; }, "connectTimeoutMs must be 200..10000"},
      {"connect 10001", [](S& s) { s.connect_timeout_ms = 10001; }, "connectTimeoutMs must be 200..10000"},
      {"idle 5000", [](S& s) { s.read_idle_timeout_ms = 5000; }, std::nullopt},
      {"idle 120001", [](S& s) { s.read_idle_timeout_ms = 120001; }, "readIdleTimeoutMs must be 5000..120000"},
      {"retry 8", [](S& s) { s.retry_count = 8; }, std::nullopt},
      {"retry 9", [](S& s) { s.retry_count = 9; }, "invalid retry policy"},
      {"backoff 0", [](S& s) { s.retry_backoff_ms = 0; }, std::nullopt},
      {"backoff 10001", [](S& s) { s.retry_backoff_ms = 10001; }, "invalid retry policy"},
      {"hold 0 0", [](S& s) { s.hold_hours = 0, s.max_age_hours = 0; }, std::nullopt},
      {"hold 25 24", [](S& s) { s.hold_hours = 25, s.max_age_hours = 24; }, "invalid hold policy"},
      {"age 8760", [](S& s) { s.max_age_hours = 8760; }, std::nullopt},
      {"age 8761", [](S& s) { s.max_age_hours = 8761; }, "invalid hold policy"},
      {"budget 1 MiB", [](S& s) { s.disk_budget_bytes = 1048576; }, std::nullopt},
      {"budget less", [](S& s) { s.disk_budget_bytes = 1048575; }, "diskBudgetBytes must be at least 1 MiB"},
      {"100 ids", [](S& s) { s.prefetch_playlist_ids.assign(100, "p"); }, std::nullopt},
      {"101 ids", [](S& s) { s.prefetch_playlist_ids.assign(101, "p"); },
       "prefetchPlaylistIds must contain at most 100 valid ids"},
      {"empty id", [](S& s) { s.prefetch_playlist_ids = {""}; }, "prefetchPlaylistIds must contain at most 100 valid ids"},
      {"200 bytes", [](S& s) { s.prefetch_playlist_ids = {std::string(200, 'a')}; }, std::nullopt},
      {"201 bytes", [](S& s) {
         std::string id;
         // Each round appends one three-byte character, so 67 rounds give 201 bytes but only 67
         // characters. The refusal proves that the limit of 200 counts bytes.
         for (int i = 0; i < 67; ++i) id += "\xE2\x82\xAC";
         s.prefetch_playlist_ids = {id};
       },
       "prefetchPlaylistIds must contain at most 100 valid ids"},
      {"modes", [](S& s) {
         for (const char* m : {"proxy", "neverCache", "processedOnly", "publisherDirect", "keepUntilPlayedEverywhere"})
           s.overrides[m] = {m};
       },
       std::nullopt},
      {"mode case", [](S& s) { s.overrides["e"] = {"nevercache"}; }, "invalid override mode"},
      {"mode empty", [](S& s) { s.overrides["e"] = {""}; }, "invalid override mode"},
      {"first rule wins", [](S& s) { s.connect_timeout_ms = 1, s.overrides["e"] = {"x"}; },
       "connectTimeoutMs must be 200..10000"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    S s = valid_policy();
    c.change(s);
    // Neither directory level exists yet, so a successful save also shows that it creates the
    // missing parents.
    const fs::path data = dir / "new" / "data";
    try {
      proxy::save_settings(data, s);
      // Getting here means the save went through, which is a failure for any row that expects a
      // message.
      EXPECT_FALSE(c.message) << c.name;
      const std::string text = quillfen::os::read_file(data / "proxy-settings.json");
      EXPECT_NE(text.back(), '\n') << c.name;
      // Reading the file back must give an equal value, so no field may be lost or changed on its
      // way to disk.
      EXPECT_EQ(proxy::deserialize_settings(text), s) << c.name;
    } catch (const Error& e) {
      // For a row without a message this compares text with an empty optional, which is unequal,
      // so an unexpected refusal fails here as well.
      EXPECT_EQ(std::optional<std::string>(e.what()), c.message) << c.name;
      // Validation has to come before writing: a refused policy leaves no file behind.
      EXPECT_FALSE(fs::exists(data / "proxy-settings.json")) << c.name;
    }
  }
}

TEST(ProxyPolicy, LoadChoosesTheNewerSource) {
  test::TempDir dir;
  const fs::path d = dir.path();
  // With neither a local nor a remote file, loading yields the defaults and does not fail.
  EXPECT_EQ(proxy::load_settings(d), proxy::default_settings());

  // The two sources carry different marks, hold_hours 1 locally and connect_timeout_ms 50
  // remotely, so a single field tells which one was loaded.
  proxy::Settings local = valid_policy();
  local.hold_hours = 1;
  proxy::Settings remote = valid_policy();
  remote.connect_timeout_ms = 50;  // readers take what the save would refuse
  write_local(d, proxy::serialize_settings(local, true));
  EXPECT_EQ(proxy::load_settings(d).hold_hours, 1u);

  store_remote(d, remote);
  // The remote file's own time serves as the reference, and the local file is then set equal to it
  // or one second later.
  const auto t = fs::last_write_time(d / "remote_config.json");
  set_mtime(d / "proxy-settings.json", t);
  EXPECT_EQ(proxy::load_settings(d).connect_timeout_ms, 50u) << "equal times go to the remote section";
  set_mtime(d / "proxy-settings.json", t + std::chrono::seconds(1));
  EXPECT_EQ(proxy::load_settings(d).hold_hours, 1u);

  // A newer local file that does not read falls back to the remote section.
  write_local(d, R"({"enabled": true})");
  // Rewriting the local file gave it a new time, so the one-second lead is set again. The text
  // lacks required fields such as overrides and therefore does not read.
  set_mtime(d / "proxy-settings.json", t + std::chrono::seconds(1));
  EXPECT_EQ(proxy::load_settings(d).connect_timeout_ms, 50u);

  // A newer remote document without a proxy section leaves the local file.
  write_local(d, proxy::serialize_settings(local, true));
  store_remote(d, std::nullopt);
  // The local file is now five seconds older, so by time alone the remote document would win;
  // having no proxy section, it has nothing to offer.
  set_mtime(d / "proxy-settings.json", fs::last_write_time(d / "remote_config.json") - std::chrono::seconds(5));
  EXPECT_EQ(proxy::load_settings(d).hold_hours, 1u);
}

TEST(ProxyPolicy, Command) {
  test::TempDir dir;
  // The data directory is not created here, so the first Get also covers a place where nothing was
  // ever saved.
  const fs::path d = dir / "data";
  const std::string defaults = main::proxy_command(d, {cli::ProxyCommand::Get{}});
  EXPECT_EQ(defaults, proxy::serialize_settings(proxy::default_settings(), true) + "\n");

  proxy::Settings bad = valid_policy();
  bad.retry_count = 9;
  // Serializing and reading do not enforce the ranges, so a retry count of 9 travels through the
  // file and is refused only at the save.
  quillfen::os::write_file_atomic(dir / "bad.json", proxy::serialize_settings(bad, false));
  try {
    main::proxy_command(d, {cli::ProxyCommand::Set{dir / "bad.json"}});
    ADD_FAILURE() << "saved";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "invalid retry policy");
  }
  EXPECT_FALSE(fs::exists(d / "proxy-settings.json"));

  proxy::Settings good = valid_policy();
  good.overrides["ep"] = {"neverCache"};
  quillfen::os::write_file_atomic(dir / "good.json", proxy::serialize_settings(good, false));
  EXPECT_EQ(main::proxy_command(d, {cli::ProxyCommand::Set{dir / "good.json"}}), "Proxy settings saved.\n");
  // Set reads compact JSON while Get prints the indented form, so the output matches the settings
  // and not the bytes of the input file.
  EXPECT_EQ(main::proxy_command(d, {cli::ProxyCommand::Get{}}), proxy::serialize_settings(good, true) + "\n");
  // The type is left open on purpose of the check: an unreadable input file only has to raise some
  // standard exception.
  EXPECT_THROW(main::proxy_command(d, {cli::ProxyCommand::Set{dir / "missing.json"}}), std::exception);
}

// ---------------------------------------------------------------- cache store

#include "platform/crypto.h"
#include "platform/http_server.h"
#include "proxy/internal.h"
#include "spool/results.h"
#include "support/test_state.h"

namespace {

// Both times start at 100 and the digest is a placeholder of 64 letters, so tests that depend on
// age or on a digest set or reuse these values themselves.
proxy::CacheMeta meta_for(std::string id, std::string url, std::size_t size = 4) {
  proxy::CacheMeta m;
  m.episode_id = std::move(id);
  m.source_url = std::move(url);
  m.sha256 = std::string(64, 'a');
  m.size = size;
  m.fetched_at = 100;
  m.last_fetch_at = 100;
  return m;
}

// An entry on disk: `size` bytes of audio and its metadata.
void put_entry(const fs::path& base, const proxy::CacheMeta& m) {
  fs::create_directories(base.parent_path());
  // The audio is exactly m.size bytes because metadata counts as valid only while its size agrees
  // with the file. The digest does not belong to these bytes, yet reading accepts the entry, so
  // reading does not hash the audio.
  test::write_file(proxy::with_extension(base, "audio"), std::string(m.size, 'x'));
  proxy::write_cache_meta(base, m);
}

}  // namespace

TEST(ProxyCache, MetadataFormAndValidity) {
  test::TempDir dir;
  const fs::path base = dir / "e";
  proxy::CacheMeta m = meta_for("ep", "https://h/a.mp3");
  // An unset content type is written as null, whereas aliases and guid do not appear at all while
  // they are empty.
  EXPECT_EQ(proxy::cache_meta_text(m),
            R"({"episodeId":"ep","sourceUrl":"https://h/a.mp3","sha256":")" + std::string(64, 'a') +
                R"(","size":4,"fetchedAt":100,"lastFetchAt":100,"contentType":null})");
  put_entry(base, m);
  EXPECT_EQ(proxy::read_cache_meta(base), m);
  test::write_file(proxy::with_extension(base, "audio"), "xxx");
  EXPECT_FALSE(proxy::read_cache_meta(base)) << "one byte short";
  test::write_file(proxy::with_extension(base, "audio"), "xxxxx");
  EXPECT_FALSE(proxy::read_cache_meta(base)) << "one byte long";
  test::write_file(proxy::with_extension(base, "audio"), "xxxx");
  // The audio is back at four bytes, so only the metadata text decides now. A missing episodeId
  // reads as an empty string and does not invalidate the entry.
  test::write_file(proxy::with_extension(base, "json"), R"({"sourceUrl":"u","sha256":"s","size":4,"fetchedAt":1,"lastFetchAt":1})");
  EXPECT_EQ(proxy::read_cache_meta(base)->episode_id, "");
  test::write_file(proxy::with_extension(base, "json"), R"({"sourceUrl":"u","sha256":"s","size":4,"fetchedAt":1})");
  EXPECT_FALSE(proxy::read_cache_meta(base)) << "lastFetchAt is required";

  // Aliases: at most 16, the oldest goes first.
  put_entry(base, m);
  // Seventeen aliases, a0 to a16, exceed the limit by one, so a0 is dropped and a1 becomes the
  // front.
  for (int i = 0; i < 17; ++i) proxy::add_cache_alias(base, m, "a" + std::to_string(i));
  // The entry's own id and an alias already in the list are both ignored. If either were appended,
  // a1 would be pushed out and the checks on front and back would fail.
  proxy::add_cache_alias(base, m, "ep");
  proxy::add_cache_alias(base, m, "a16");
  ASSERT_EQ(m.aliases.size(), 16u);
  EXPECT_EQ(m.aliases.front(), "a1");
  EXPECT_EQ(m.aliases.back(), "a16");
  // Adding an alias updates both the struct passed in and the file, and the two must agree.
  EXPECT_EQ(proxy::read_cache_meta(base)->aliases, m.aliases);
}

// A renewal to the text the file already holds is spared; any other text,
// or a file changed or removed behind the writer's back, is written.
TEST(ProxyCache, MetadataWriteKeepsOnlyAnEqualFile) {
  test::TempDir dir;
  const fs::path base = dir / "e";
  const fs::path file = proxy::with_extension(base, "json");
  proxy::CacheMeta m = meta_for("ep", "https://h/a.mp3");
  put_entry(base, m);
  const std::string text = proxy::cache_meta_text(m);
  // A second write of unchanged metadata may skip the disk, but the file must hold the same text
  // afterwards.
  proxy::write_cache_meta(base, m);
  EXPECT_EQ(test::read_file(file), text);

  std::string changed = text;
  // Keeping the length equal means a comparison by file size would miss the change; the writer has
  // to notice the content and restore it.
  changed.replace(changed.find("\"ep\""), 4, "\"eq\"");  // same length, in place
  test::write_file(file, changed);
  proxy::write_cache_meta(base, m);
  EXPECT_EQ(test::read_file(file), text);

  fs::remove(file);
  proxy::write_cache_meta(base, m);
  EXPECT_EQ(test::read_file(file), text);

  // One changed second is enough to make the text differ, so this renewal has to reach the disk.
  m.last_fetch_at = 101;
  proxy::write_cache_meta(base, m);
  EXPECT_EQ(proxy::read_cache_meta(base)->last_fetch_at, 101);
}

TEST(ProxyCache, Matching) {
  proxy::CacheMeta m = meta_for("ep", "https://h/a.mp3");
  m.aliases = {"old"};
  m.guid = "g1";
  using Q = proxy::CacheQuery;
  struct Case {
    const char* name;
    Q query;
    // Expected results for the last argument of entry_matches: false gives strict, true gives
    // loose.
    bool strict, loose;
  };
  // The query lists ids, URL hints, the current URL and a guid, in that order. Strict and loose
  // part ways in a single row: the id fits but the current URL names another file, which only
  // loose matching accepts. The hint with ?id=2 fits because the stored URL has no query of its
  // own.
  const Case cases[] = {
      {"by id", Q{{"ep"}, {}, {}, {}}, true, true},
      {"by alias", Q{{"x", "old"}, {}, {}, {}}, true, true},
      {"by guid as id", Q{{"g1"}, {}, {}, {}}, true, true},
      {"by guid", Q{{"x"}, {}, {}, std::string("g1")}, true, true},
      {"by hint", Q{{"x"}, {"http://H/a.mp3?t=1"}, {}, {}}, true, true},
      {"hint with another query", Q{{"x"}, {"https://h/a.mp3?id=2"}, {}, {}}, true, true},
      {"current URL", Q{{"x"}, {}, std::string("https://h/a.mp3"), {}}, true, true},
      {"id, URL changed", Q{{"ep"}, {}, std::string("https://h/b.mp3"), {}}, false, true},
      {"nothing", Q{{"x"}, {}, {}, {}}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxy::entry_matches(m, c.query, false), c.strict) << c.name;
    EXPECT_EQ(proxy::entry_matches(m, c.query, true), c.loose) << c.name;
  }
  m.source_url = "https://h/a.mp3?id=1";
  // Even loose matching refuses here, because both URLs now carry a query and the queries
  // disagree.
  EXPECT_FALSE(proxy::entry_matches(m, Q{{"x"}, {"https://h/a.mp3?id=2"}, {}, {}}, true)) << "?id=1 never serves ?id=2";

  std::vector<proxy::CacheCandidate> c = {{{"a", meta_for("a", "u")}, true},
                                           {{"b", meta_for("b", "u")}, false},
                                           {{"c", meta_for("c", "u")}, true}};
  // The unprocessed candidate is made the newest, at 500 against 100, and still loses: being
  // processed outranks a later fetch.
  c[1].entry.meta.fetched_at = 500;
  EXPECT_EQ(proxy::pick_best_entry(c).entry.base, "c") << "processed first, the later listed on a tie";
  // Between the two processed candidates the later fetch now decides, 100 against 50, so the order
  // of listing no longer matters.
  c[2].entry.meta.fetched_at = 50;
  EXPECT_EQ(proxy::pick_best_entry(c).entry.base, "a");
}

TEST(ProxyCache, LookupThroughScanMemoAndProcessedResult) {
  test::TestState ts;
  const fs::path dir = proxy::episode_cache_dir(*ts);
  const fs::path stored = proxy::cache_base_path(*ts, "old-id");
  put_entry(stored, meta_for("old-id", "https://h/a.mp3"));
  // A temporary file among the entries must not disturb the scan; its content is not even complete
  // JSON.
  test::write_file(dir / "stray.json.tmp", "{");

  // Found by its URL under a new id; the new id becomes an alias.
  device::Episode ep;
  ep.id = "new-id";
  ep.audio_url = "https://h/a.mp3";
  auto hit = proxy::find_cached_entry(*ts, "new-id", std::nullopt, &ep);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->base, stored);
  EXPECT_EQ(hit->meta.aliases, (std::vector<std::string>{"new-id"}));
  EXPECT_EQ(proxy::read_cache_meta(stored)->aliases, (std::vector<std::string>{"new-id"}));

  // The publisher's URL changed: the old audio serves only when the spool
  // holds a result made from exactly it.
  ep.audio_url = "https://h/b.mp3";
  // Without this the next lookup could be answered from memory, and the changed URL would not be
  // tested against the disk.
  proxy::clear_lookup_memo(*ts);
  // The id is still a stored alias, but an episode record is given, so its new URL has to match as
  // well.
  EXPECT_FALSE(proxy::find_cached_entry(*ts, "new-id", std::nullopt, &ep));
  EXPECT_TRUE(proxy::find_cached_entry(*ts, "new-id", std::nullopt, nullptr)) << "no record: the id alone";
  ts->spool.with([&](Spool& s) {
    const auto id = spool::enqueue(s, "old-id", "t");
    // The job's digest equals the entry's 64 letters, and this link is what lets the old audio
    // serve. The job is filed under old-id although the lookup asks for new-id.
    s.db().exec(fmt::format("UPDATE jobs SET cues='[]', audio_sha256='{}' WHERE id={}", std::string(64, 'a'), id));
  });
  proxy::clear_lookup_memo(*ts);
  EXPECT_TRUE(proxy::find_cached_entry(*ts, "new-id", std::nullopt, &ep));

  // A swept entry is no longer found through the memo.
  fs::remove(proxy::with_extension(stored, "audio"));
  // The memo is deliberately not cleared here, so a remembered entry has to be checked against the
  // disk again. No episode is passed, as the id alone was enough before the audio went away.
  EXPECT_FALSE(proxy::find_cached_entry(*ts, "new-id", std::nullopt, nullptr));
}

TEST(ProxyCache, EntryLocks) {
  test::TestState ts;
  const fs::path a = proxy::cache_base_path(*ts, "a"), b = proxy::cache_base_path(*ts, "b");
  auto held = proxy::lock_cache_entry(*ts, a);
  ASSERT_TRUE(held);
  // The same thread already holds the lock, so a failed try shows that the lock is not recursive.
  EXPECT_FALSE(proxy::try_lock_cache_entry(*ts, a));
  EXPECT_TRUE(proxy::try_lock_cache_entry(*ts, b)) << "another entry does not wait";
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto l = proxy::lock_cache_entry(*ts, a);
    got = l.has_value();
  });
  // The guard moves to another thread and is released there.
  std::thread([moved = std::move(*held)]() mutable { auto gone = std::move(moved); }).join();
  // The optional still contains the moved-from guard, and destroying it must not release the lock
  // a second time.
  held.reset();
  // Joining before reading the flag ensures that the waiter has finished; it can only get the lock
  // once the guard is released.
  waiter.join();
  EXPECT_TRUE(got);

  auto again = proxy::lock_cache_entry(*ts, a);
  // The lock stays held through this part, so the waiter can return only because of the stop, and
  // then with an empty result. This must hold whether the stop comes before or during the wait.
  std::thread stopped_waiter([&] { EXPECT_FALSE(proxy::lock_cache_entry(*ts, a)); });
  ts->proxy->stop();
  stopped_waiter.join();
}

// ---------------------------------------------------------------- requests

TEST(ProxyRequest, ByteRanges) {
  using R = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  struct Case {
    const char* text;
    std::uint64_t size;
    R range;
  };
  // Ranges are inclusive and cut to the size: with 1000 bytes, 990-2000 becomes 990 to 999 and the
  // suffix -500 becomes 500 to 999. A plus sign before digits is accepted, but several ranges,
  // spaces, a zero suffix, a reversed range, a start at or past the end and any range of an empty
  // body give no result. 18446744073709551616 is 2^64 and must be refused, not wrapped to 0.
  const Case cases[] = {
      {"bytes=0-", 1000, R({0, 999})},     {"bytes=-500", 1000, R({500, 999})}, {"bytes=100-199", 1000, R({100, 199})},
      {"bytes=990-2000", 1000, R({990, 999})}, {"bytes=+5-+9", 1000, R({5, 9})}, {"bytes=-5000", 1000, R({0, 999})},
      {"bytes=-0", 1000, {}},             {"bytes=5-3", 1000, {}},             {"bytes=1000-", 1000, {}},
      {"bytes=0-1,5-9", 1000, {}},        {"bytes= 0-9", 1000, {}},            {"items=0-9", 1000, {}},
      {"bytes=abc-", 1000, {}},           {"bytes=+-5", 1000, {}},             {"bytes=0-", 0, {}},
      {"bytes=18446744073709551616-", 1000, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy::parse_byte_range(c.text, c.size), c.range) << c.text;
}

TEST(ProxyRequest, PublisherHeadersAndLanguage) {
  auto with = [](std::vector<http::Request::Header> h) { return http::Request(http::Method::Get, "/", std::move(h)); };
  auto b64 = [](const std::string& s) { return crypto::base64_encode(s); };
  struct Case {
    std::string value;
    std::optional<std::string> error;
    http::Headers headers;
  };
  // The JSON is 6 + 12280 + 2 = 12288 bytes, and base64 turns every 3 bytes into 4 characters,
  // giving 16384, the longest value accepted.
  std::string exact = b64(R"({"a":")" + std::string(12280, 'v') + "\"}");
  ASSERT_EQ(exact.size(), 16384u);
  // Names come back in lower case, and Host, Range and names starting with x-tavro- in any case
  // are dropped silently. One character over the limit is too large, but a value that is also over
  // it and contains a bad character reports invalid, so characters are checked before length.
  // Cutting 12 base64 characters to 11 makes the encoding incomplete.
  const Case cases[] = {
      {b64(R"({"Accept":"x/y","X-A":"1"})"), std::nullopt, {{"accept", "x/y"}, {"x-a", "1"}}},
      {b64(R"({"Host":"h","x-TAVRO-a":"b","Range":"bytes=1-"})"), std::nullopt, {}},
      {b64(R"({"a":"é"})"), std::nullopt, {{"a", "é"}}},
      {exact, std::nullopt, {{"a", std::string(12280, 'v')}}},
      {exact + "A", "publisher headers too large", {}},
      {std::string(16385, 'A') + "\x7f", "invalid publisher headers", {}},
      {"", "invalid publisher headers", {}},
      {b64(R"({"a":"b"})").substr(0, 11), "invalid publisher headers", {}},
      {b64("[]"), "invalid publisher headers", {}},
      {b64(R"({"a":"b"} x)"), "invalid publisher headers", {}},
      {b64(R"({"a":"b\u007f"})"), "invalid publisher header value", {}},
      {b64(R"({"":"b"})"), "invalid publisher header name", {}},
  };
  for (const auto& c : cases) {
    auto got = proxy::publisher_headers(with({{"X-Tavro-Publisher-Headers", c.value}}));
    if (c.error) {
      // An assertion that ends the test is needed, because the next lines dereference the refusal.
      ASSERT_TRUE(got.refusal) << c.value.substr(0, 40);
      EXPECT_EQ(got.refusal->status, 400);
      EXPECT_EQ(got.refusal->body, (nlohmann::json{{"error", *c.error}}.dump()));
    } else {
      EXPECT_FALSE(got.refusal) << c.value.substr(0, 40);
      auto sorted = got.headers;
      // Sorting removes any dependence on the order in which headers are returned; the expected
      // lists are written in sorted order.
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(sorted, c.headers) << c.value.substr(0, 40);
    }
  }
  // A missing header is fine, unlike the empty value in the table, which is refused.
  EXPECT_FALSE(proxy::publisher_headers(with({})).refusal);

  // The value is trimmed and put in lower case, and one that cannot be used gives no language
  // instead of an error.
  EXPECT_EQ(proxy::requested_language(with({{"x-tavro-language", "AUTO"}})), "auto");
  EXPECT_EQ(proxy::requested_language(with({{"x-tavro-language", " en "}})), "en");
  EXPECT_EQ(proxy::requested_language(with({{"x-tavro-language", "12!"}})), std::nullopt);
  EXPECT_EQ(proxy::requested_language(with({{"x-tavro-language", "de\x80"}})), std::nullopt);
  EXPECT_EQ(proxy::PUBLISHER_USER_AGENT().rfind("Quillfen Tavro/0.3 (+", 0), 0u);
}

// ---------------------------------------------------------------- sweep

TEST(ProxySweep, AgeIdleBudgetAndLeftovers) {
  test::TestState ts;
  // All ages are counted back from this single moment, and they lie far enough from the limits
  // that a slow run does not change the outcome.
  const std::int64_t now = proxy::unix_now();
  auto entry = [&](const std::string& id, std::int64_t fetched_ago, std::int64_t used_ago, std::size_t size) {
    proxy::CacheMeta m = meta_for(id, "https://h/" + id + ".mp3", size);
    m.fetched_at = now - fetched_ago;
    m.last_fetch_at = now - used_ago;
    put_entry(proxy::cache_base_path(*ts, id), m);
    return proxy::cache_base_path(*ts, id);
  };
  proxy::Settings policy = proxy::default_settings();
  policy.hold_hours = 1;
  policy.max_age_hours = 2;
  // The budget is 1048576 bytes. Two entries of 600000 exceed it together, but either one fits
  // alone, so exactly one of them has to go.
  policy.disk_budget_bytes = 1 << 20;
  const auto fresh_old_use = entry("oldest-use", 60, 600, 600000);
  const auto fresh = entry("fresh", 60, 60, 600000);
  // Idle for 7200 seconds against a hold of 3600, while its fetch is recent, so only the hold rule
  // can remove it. The entry named kept has the same times and differs by its override.
  const auto idle = entry("idle", 60, 7200, 10);
  // Fetched 10800 seconds ago against a maximum age of 7200; its use a minute ago does not save
  // it.
  const auto aged = entry("aged", 3 * 3600, 60, 10);
  const auto kept = entry("kept", 60, 7200, 10);
  const auto future = entry("future", -100, 0, 10);
  policy.overrides["kept"] = {"keepUntilPlayedEverywhere"};
  policy.overrides["episode:idle"] = {"keepUntilPlayedEverywhere"};
  const fs::path dir = proxy::episode_cache_dir(*ts);
  test::write_file(dir / "leftover.part", "x");
  test::write_file(proxy::with_extension(fresh, "fingerprint"), "{}");
  test::write_file(proxy::with_extension(idle, "fingerprint"), "{}");
  test::write_file(dir / "unrelated.txt", "x");

  proxy::sweep_cache(*ts, policy);
  EXPECT_FALSE(proxy::read_cache_meta(fresh_old_use)) << "over the budget, least recently used goes first";
  EXPECT_TRUE(proxy::read_cache_meta(fresh));
  EXPECT_FALSE(proxy::read_cache_meta(idle)) << "only a bare id's override protects";
  // Side files go together with their entry, while the fingerprint of a surviving entry stays.
  EXPECT_FALSE(fs::exists(proxy::with_extension(idle, "fingerprint")));
  EXPECT_FALSE(proxy::read_cache_meta(aged));
  EXPECT_TRUE(proxy::read_cache_meta(kept));
  EXPECT_FALSE(proxy::read_cache_meta(future)) << "fetched in the future";
  EXPECT_TRUE(fs::exists(proxy::with_extension(fresh, "fingerprint")));
  EXPECT_FALSE(fs::exists(dir / "leftover.part"));
  // The sweep deletes only kinds of files it knows, so an unknown file in the cache directory is
  // left alone.
  EXPECT_TRUE(fs::exists(dir / "unrelated.txt"));

  // A part file whose entry a fill holds stays.
  test::write_file(proxy::with_extension(fresh_old_use, "part"), "x");
  {
    auto lock = proxy::lock_cache_entry(*ts, fresh_old_use);
    // This thread holds the lock itself, so the sweep must skip the entry and not wait for it, or
    // the test would hang. The entry was swept above, so the lock is all that sets this part file
    // apart from the leftover removed earlier.
    proxy::sweep_cache(*ts, policy);
    EXPECT_TRUE(fs::exists(proxy::with_extension(fresh_old_use, "part")));
  }
}
