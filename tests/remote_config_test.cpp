// The remote configuration store: remote_config.json as the heartbeat
// writes it and every reader loads it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "remote_config_store.h"
#include "support/temp_dir.h"

using namespace quillfen;
namespace fs = std::filesystem;

namespace {

RemoteConfig engine_only(std::string engine) {
  RemoteConfig c;
  // The other sections stay absent, so tests can tell two documents apart by the engine alone.
  c.engine = std::move(engine);
  return c;
}

// A configuration with every section present.
RemoteConfig full_config() {
  RemoteConfig c;
  c.engine = "parakeet";
  c.compute_lanes = compute::Policy{true, false, true, std::nullopt};
  proxy::Settings proxy;
  proxy.enabled = true;
  proxy.disk_budget_bytes = 1u << 30;
  proxy.prefetch_playlist_ids = {"p1"};
  c.proxy = proxy;
  c.watch = remote_config::WatchOverride{false, 45};
  c.quiet_hours = remote_config::QuietHours{"22:00", "07:00", "Europe/Berlin"};
  c.segments = remote_config::SegmentsOverride{{"Intro", "SponsorRead"}};
  c.processing = processing::Processing{};
  // The private feed limits are left at their defaults on purpose: the round-trip test expects the
  // written file not to mention them.
  priority::Policy policy;
  policy.order = {"backfill", "explicit", "upNext", "ruleOrPlaylistDownloads", "newDownloads"};
  policy.max_new_jobs_per_pass = 4;
  policy.backfill = {true, 2, 30, 5, true};
  c.priority = policy;
  c.run_priority = "high";
  return c;
}

}  // namespace

TEST(RemoteConfigStore, SameRevisionWritesNothingAndAnyOtherRevisionRewrites) {
  test::TempDir tmp;
  const auto dir = tmp / "data" / "nested";  // created by the store
  const auto path = remote_config::file_path(dir);

  // The file does not exist yet, so revision 7 is written whatever its content.
  remote_config::store(dir, 7, engine_only("whisper"));
  ASSERT_TRUE(fs::exists(path));
  const std::string first = test::read_file(path);
  // Back-date the file so that any rewrite would show in its time.
  const auto old_time = fs::last_write_time(path) - std::chrono::hours(3);
  // Three hours is far more than the resolution of file times. Without it, a rewrite right after
  // the first store could leave the same time and go unseen.
  fs::last_write_time(path, old_time);

  // Same revision but another engine: the content is not compared, so "whisper" stays on disk and
  // "routed" is ignored.
  remote_config::store(dir, 7, engine_only("routed"));
  EXPECT_EQ(test::read_file(path), first);
  EXPECT_EQ(fs::last_write_time(path), old_time);
  EXPECT_EQ(remote_config::load(dir)->config.engine, "whisper");

  // A lower revision replaces a higher one: only equality keeps the file.
  remote_config::store(dir, 6, engine_only("routed"));
  // The store just above used revision 6, so the back-dated time must be gone.
  EXPECT_NE(fs::last_write_time(path), old_time);
  auto loaded = remote_config::load(dir);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->revision, 6);
  EXPECT_EQ(loaded->config.engine, "routed");
  // No temporary file may stay beside the document once a store has finished.
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
}

TEST(RemoteConfigStore, EmptyConfigWritesEightNullSectionsAndNoRunPriority) {
  test::TempDir tmp;
  remote_config::store(tmp.path(), -3, RemoteConfig{});
  // The whole text is compared, which pins the member order, the two-space indent and the lack of
  // a final newline. An absent section is written as null, while an absent run priority leaves no
  // member at all.
  EXPECT_EQ(test::read_file(remote_config::file_path(tmp.path())),
            "{\n"
            "  \"revision\": -3,\n"
            "  \"config\": {\n"
            "    \"engine\": null,\n"
            "    \"computeLanes\": null,\n"
            "    \"proxy\": null,\n"
            "    \"watch\": null,\n"
            "    \"quietHours\": null,\n"
            "    \"segments\": null,\n"
            "    \"processing\": null,\n"
            "    \"priority\": null\n"
            "  }\n"
            "}");
  auto loaded = remote_config::load(tmp.path());
  ASSERT_TRUE(loaded);
  // Null sections read back as absent ones, so an empty configuration equals itself after the
  // trip. The negative revision survives too.
  EXPECT_EQ(*loaded, (remote_config::Stored{-3, RemoteConfig{}}));
}

TEST(RemoteConfigStore, EverySectionRoundTripsInItsFileForm) {
  test::TempDir tmp;
  const RemoteConfig full = full_config();
  remote_config::store(tmp.path(), 42, full);
  auto loaded = remote_config::load(tmp.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->revision, 42);
  // Compares the records as a whole, so a section lost on writing or on reading shows up here.
  EXPECT_EQ(loaded->config, full);

  const std::string text = test::read_file(remote_config::file_path(tmp.path()));
  EXPECT_NE(text.find("    \"quietHours\": {\n      \"start\": \"22:00\",\n      \"end\": \"07:00\",\n"
                      "      \"timezone\": \"Europe/Berlin\"\n    },"),
            std::string::npos)
      << text;
  // Together with the next check this pins the end of the file: two closing braces and no newline
  // after them.
  EXPECT_NE(text.find("\n  }\n}"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\"runPriority\": \"high\""), std::string::npos);
  // The queue policy section has the form of priority-policy.json, which
  // leaves out default private-feed limits ...
  EXPECT_EQ(text.find("privateFeeds"), std::string::npos) << text;

  // ... and keeps other ones.
  RemoteConfig custom = full;
  // Differs from the defaults, so this time the section must be written and must come back equal.
  custom.priority->private_feeds = {false, 1, 2};
  // The revision has to change with each store in this test. Storing 42 again would keep the old
  // file, and the checks would read stale text.
  remote_config::store(tmp.path(), 43, custom);
  EXPECT_NE(test::read_file(remote_config::file_path(tmp.path())).find("\"privateFeeds\""), std::string::npos);
  EXPECT_EQ(remote_config::load(tmp.path())->config, custom);

  // Absent fields inside the small sections are written as null.
  RemoteConfig sparse;
  // Present but empty, which is not the same as an absent section: the object is written with null
  // members.
  sparse.watch = remote_config::WatchOverride{};
  sparse.quiet_hours = remote_config::QuietHours{"1:00", std::nullopt, std::nullopt};
  sparse.segments = remote_config::SegmentsOverride{};
  remote_config::store(tmp.path(), 44, sparse);
  const std::string sparse_text = test::read_file(remote_config::file_path(tmp.path()));
  EXPECT_NE(sparse_text.find("\"watch\": {\n      \"enabled\": null,\n      \"intervalSeconds\": null\n    }"),
            std::string::npos)
      << sparse_text;
  EXPECT_NE(sparse_text.find("\"end\": null"), std::string::npos);
  // The list of kinds has no absent state, so an empty one is written as [] and not as null. The
  // parser keeps to the same rule and refuses null there.
  EXPECT_NE(sparse_text.find("\"enabledKinds\": []"), std::string::npos);
}

TEST(RemoteConfigStore, ReadsLenientlyAsToKeysAndStrictlyAsToValues) {
  struct Case {
    const char* text;
    bool valid;
  };
  // Unknown members are ignored at every level tried here, even with odd values. A known member
  // must have its exact type, so 3.0 and 3e0 are refused as revisions though they equal 3. The
  // lowest 64-bit value is accepted, and one above the highest is refused. A repeated key refuses
  // the document at the top, in the configuration and inside a section, and so does anything but
  // white space after the closing brace.
  const Case cases[] = {
      {R"({"revision": 1, "config": {}})", true},
      {R"({"revision": -9223372036854775808, "config": {}})", true},
      {R"({"revision": 1, "config": {}, "extra": [1, {"a": 2}]})", true},
      {R"({"revision": 1, "config": {"newSection": {"x": 1}, "quietHours": {"start": "1:00", "tz": 3}}})", true},
      {R"({"revision": 1, "config": {"segments": {}}})", true},
      {R"({"revision": 1, "config": {"watch": {"enabled": null}}})", true},
      {"{\"revision\": 1, \"config\": {}}  \n\t ", true},
      {R"({"revision": 3.0, "config": {}})", false},
      {R"({"revision": 3e0, "config": {}})", false},
      {R"({"revision": 9223372036854775808, "config": {}})", false},
      {R"({"revision": "3", "config": {}})", false},
      {R"({"config": {}})", false},
      {R"({"revision": 1})", false},
      {R"({"revision": 1, "config": null})", false},
      {R"({"revision": 1, "revision": 2, "config": {}})", false},
      {R"({"revision": 1, "config": {"engine": "a", "engine": "b"}})", false},
      {R"({"revision": 1, "config": {"quietHours": {"start": "1:00", "start": "2:00"}}})", false},
      {R"({"revision": 1, "config": {"segments": {"enabledKinds": null}}})", false},
      {R"({"revision": 1, "config": {"segments": {"enabledKinds": ["Intro", 3]}}})", false},
      {R"({"revision": 1, "config": {"watch": {"intervalSeconds": -1}}})", false},
      {R"({"revision": 1, "config": {"watch": {"intervalSeconds": 1.5}}})", false},
      {R"({"revision": 1, "config": {"quietHours": {"start": 2200}}})", false},
      {R"({"revision": 1, "config": {"runPriority": 1}})", false},
      // A section of another subsystem that does not parse as its record.
      {R"({"revision": 1, "config": {"computeLanes": {"overlap": true}}})", false},
      {R"({"revision": 1, "config": {"priority": {"order": []}}})", false},
      {R"({"revision": 1, "config": {}} x)", false},
      {R"({"revision": 1, "config": {}}{})", false},
      {R"({"revision": 1, "config": {})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // One bad value makes the whole document unusable; the parser does not hand back the remaining
    // sections.
    EXPECT_EQ(remote_config::parse(c.text).has_value(), c.valid) << c.text;
  }

  auto watch = remote_config::parse(R"({"revision": 1, "config": {"watch": {"enabled": null}, "segments": {}}})");
  ASSERT_TRUE(watch);
  ASSERT_TRUE(watch->config.watch);
  // Tests whether a value is there, not whether the flag is off: a stored false would fail here. A
  // null member thus reads as "not set" inside a section that is present.
  EXPECT_FALSE(watch->config.watch->enabled);
  ASSERT_TRUE(watch->config.segments);
  // A left-out list reads as an empty one, unlike an explicit null, which the table above refuses.
  EXPECT_TRUE(watch->config.segments->enabled_kinds.empty());
}

TEST(RemoteConfigStore, UnusableStoredFileCountsAsNothingStored) {
  test::TempDir tmp;
  const auto path = remote_config::file_path(tmp.path());
  // A file that does not exist gives an empty result and no exception.
  EXPECT_FALSE(remote_config::load(tmp.path())) << "no file";

  // Garbage after a document of the same revision: the next store rewrites it.
  test::write_file(path, R"({"revision": 7, "config": {"engine": "old"}} trailing)");
  EXPECT_FALSE(remote_config::load(tmp.path()));
  // The revision equals the one in the text, yet the store must write: a document that cannot be
  // parsed has no revision to compare.
  remote_config::store(tmp.path(), 7, engine_only("new"));
  auto loaded = remote_config::load(tmp.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->config.engine, "new");

  // A folder where the file should be cannot be read either.
  test::TempDir other;
  fs::create_directory(remote_config::file_path(other.path()));
  EXPECT_FALSE(remote_config::load(other.path()));
}

TEST(RemoteConfigStore, StoreErrorsNameTheStepAndKeepThePreviousFile) {
  test::TempDir tmp;
  // The data directory's place is taken by a file.
  const auto blocked = tmp / "blocked";
  test::write_file(blocked, "x");
  try {
    // A folder cannot be made below a plain file, so the store fails at its first step, before
    // there is a document to write.
    remote_config::store(blocked / "data", 1, RemoteConfig{});
    FAIL() << "stored under a file";
  } catch (const Error& e) {
    // The outermost message names the step and the path.
    EXPECT_EQ(e.top(), "creating " + (blocked / "data").string());
  }

  // The file's place is taken by a folder that cannot be replaced.
  const auto dir = tmp / "data";
  // The inner folder keeps the target from being empty, and shows afterwards that the failed store
  // removed nothing.
  fs::create_directories(remote_config::file_path(dir) / "inner");
  try {
    remote_config::store(dir, 1, RemoteConfig{});
    FAIL() << "replaced a folder";
  } catch (const Error& e) {
    EXPECT_EQ(e.top(), "writing " + remote_config::file_path(dir).string());
  }
  EXPECT_TRUE(fs::is_directory(remote_config::file_path(dir) / "inner"));
}

TEST(RemoteConfigStore, ReadersNeverMeetAHalfWrittenDocument) {
  test::TempDir tmp;
  // The document must exist before the reader starts; otherwise an early load would rightly find
  // nothing and be counted as absent.
  remote_config::store(tmp.path(), 0, full_config());
  std::atomic<bool> done = false;
  std::atomic<int> absent = 0, loads = 0;
  std::thread reader([&] {
    while (!done) {
      // An empty result means that the file was gone or did not parse at that moment, and both
      // count against the store.
      if (!remote_config::load(tmp.path())) ++absent;
      ++loads;
    }
  });
  RemoteConfig big = full_config();
  // Makes the document much longer than the plain one. Odd revisions store the long form and even
  // ones the short form, so writing in place would expose cut-off text to the reader.
  big.segments->enabled_kinds.assign(2000, "SponsorRead");
  // Every revision differs from the one before it, so none of the 60 stores is skipped.
  for (int revision = 1; revision <= 60; ++revision) {
    remote_config::store(tmp.path(), revision, revision % 2 ? big : full_config());
  }
  done = true;
  // The counters are read after the thread has ended, so their values are final.
  reader.join();
  // Without at least one load, the check for absent documents would pass without proving anything.
  EXPECT_GT(loads.load(), 0);
  EXPECT_EQ(absent.load(), 0);
}

TEST(RemoteConfigStore, RemoteWinsWhenAtLeastAsNewAsTheLocalFile) {
  test::TempDir tmp;
  const auto dir = tmp.path();
  const auto local = dir / "local.json";
  // The second argument is a file name inside the data directory, not a full path.
  EXPECT_FALSE(remote_config::remote_wins(dir, "local.json")) << "neither file";
  test::write_file(local, "{}");
  EXPECT_FALSE(remote_config::remote_wins(dir, "local.json")) << "only the local file";

  remote_config::store(dir, 1, RemoteConfig{});
  const auto remote = remote_config::file_path(dir);
  const auto t = fs::last_write_time(remote);
  // Times are set by hand because two files written one after the other may or may not share a
  // time. A tie goes to the remote file.
  fs::last_write_time(local, t);
  EXPECT_TRUE(remote_config::remote_wins(dir, "local.json")) << "equal times";
  fs::last_write_time(local, t + std::chrono::seconds(1));
  EXPECT_FALSE(remote_config::remote_wins(dir, "local.json")) << "local newer";
  fs::last_write_time(local, t - std::chrono::seconds(1));
  EXPECT_TRUE(remote_config::remote_wins(dir, "local.json")) << "remote newer";
  fs::remove(local);
  EXPECT_TRUE(remote_config::remote_wins(dir, "local.json")) << "only the remote file";

  // competing_section only hands out a present section of the winning file.
  EXPECT_FALSE(remote_config::competing_section(dir, "local.json", &RemoteConfig::engine));
  // Revision 1 is already on disk, so a new number is needed for the engine to be written at all.
  remote_config::store(dir, 2, engine_only("auto"));
  // The local file is gone at this point, so the remote one wins, and the member pointer picks
  // which of its sections is returned.
  EXPECT_EQ(remote_config::competing_section(dir, "local.json", &RemoteConfig::engine), "auto");
  test::write_file(local, "{}");
  fs::last_write_time(local, fs::last_write_time(remote) + std::chrono::seconds(5));
  // The engine is still in the remote file, but the local file is five seconds newer, so nothing
  // is handed out.
  EXPECT_FALSE(remote_config::competing_section(dir, "local.json", &RemoteConfig::engine));
}
