// The queue policy: which stored policy is in force, its rules, the owner's
// file and the source priorities.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "priority_policy.h"
#include "remote_config_store.h"
#include "support/temp_dir.h"

using namespace quillfen;
namespace fs = std::filesystem;

namespace {

// The cap doubles as a marker for which policy won: 11 for the local file, 22 for the remote
// section and 25 for the built-in default. Nothing is validated here, so with_queued(0) gives a
// policy that breaks the rules.
priority::Policy with_queued(std::size_t max_queued) {
  priority::Policy p = priority::default_policy();
  p.max_queued_jobs = max_queued;
  return p;
}

// A remote configuration whose priority section is `p` (or none).
void store_remote(const fs::path& dir, std::int64_t revision, std::optional<priority::Policy> p) {
  RemoteConfig c;
  c.priority = std::move(p);
  remote_config::store(dir, revision, c);
}

fs::path local_file(const fs::path& dir) { return dir / priority::kFileName; }

// Sets the local file `delta` after (or before, when negative) remote_config.json.
void local_time_relative_to_remote(const fs::path& dir, std::chrono::seconds delta) {
  // Both files must exist already, since reading or setting the time of a missing one throws. Only
  // the local file's time moves; the remote file's time is the fixed point.
  fs::last_write_time(local_file(dir), fs::last_write_time(remote_config::file_path(dir)) + delta);
}

}  // namespace

TEST(PriorityPolicy, BuiltInDefault) {
  const priority::Policy& p = priority::default_policy();
  EXPECT_EQ(p.order, (std::vector<std::string>{"explicit", "upNext", "ruleOrPlaylistDownloads", "newDownloads",
                                               "backfill"}));
  EXPECT_EQ(p.max_new_jobs_per_pass, 10u);
  EXPECT_EQ(p.max_queued_jobs, 25u);
  EXPECT_TRUE(p.processing_playlist_ids.empty());
  EXPECT_TRUE(p.power.require_ac);
  // In order: enabled, at most 2 per show, a window of 30 days, at most 5 per pass, existing
  // downloads included.
  EXPECT_EQ(p.backfill, (priority::Backfill{true, 2, 30, 5, true}));
  // In order: enabled, at most 3 per show, at most 5 new per pass.
  EXPECT_EQ(p.private_feeds, (priority::PrivateFeedsPolicy{true, 3, 5}));
  EXPECT_FALSE(priority::policy_problem(p));

  test::TempDir tmp;
  EXPECT_EQ(priority::load_policy(tmp / "missing"), p) << "neither file";
}

TEST(PriorityPolicy, LocalFileAndRemoteSectionCompeteByWriteTime) {
  const auto local = with_queued(11), remote = with_queued(22);
  // One arrangement of the two files and the queue cap that must come out of load_policy. The time
  // difference is applied only when both files are present.
  struct Case {
    const char* name;
    std::optional<std::string> local_text;   // nullopt: no local file
    bool remote_file;
    std::optional<priority::Policy> section;  // the remote priority section
    int local_minus_remote;                   // seconds
    std::size_t want_max_queued;
  };
  const std::string valid_local = priority::policy_file_text(local);
  // The newer file wins and a tie goes to the remote section. The two sides fail differently: a
  // remote file with no section or an invalid one drops out, and the local file is used even if
  // older. An invalid local file that is newer gives the built-in 25, not the remote 22. Once the
  // remote section is newer, a broken local file no longer matters.
  const Case cases[] = {
      {"equal times: the remote section", valid_local, true, remote, 0, 22},
      {"remote newer", valid_local, true, remote, -5, 22},
      {"local newer", valid_local, true, remote, 5, 11},
      {"only the local file", valid_local, false, std::nullopt, 0, 11},
      {"only the remote file", std::nullopt, true, remote, 0, 22},
      {"remote newer without a section", valid_local, true, std::nullopt, -5, 11},
      {"remote newer with an invalid section", valid_local, true, with_queued(0), -5, 11},
      {"remote invalid and no local file", std::nullopt, true, with_queued(0), 0, 25},
      {"newer local file that is not JSON", "{not json", true, remote, 5, 25},
      {"newer local file that fails validation", priority::policy_file_text(with_queued(0)), true, remote, 5, 25},
      {"newer local file with an unknown key", R"({"order": [], "x": 1})", true, remote, 5, 25},
      {"older invalid local file", "{not json", true, remote, -5, 22},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    const auto dir = tmp.path();
    if (c.remote_file) store_remote(dir, 1, c.section);
    if (c.local_text) test::write_file(local_file(dir), *c.local_text);
    // Must come after both writes, because writing a file sets its time again.
    if (c.remote_file && c.local_text) local_time_relative_to_remote(dir, std::chrono::seconds(c.local_minus_remote));
    EXPECT_EQ(priority::load_policy(dir).max_queued_jobs, c.want_max_queued) << c.name;
  }

  // An unreadable remote document is no candidate at all.
  test::TempDir tmp;
  test::write_file(local_file(tmp.path()), valid_local);
  test::write_file(remote_config::file_path(tmp.path()), "{\"revision\": 1.5, \"config\": {}}");
  // The local file is made the older one, so a readable remote section would have beaten it.
  // Getting 11 shows that the remote document was left out.
  local_time_relative_to_remote(tmp.path(), std::chrono::seconds(-5));
  EXPECT_EQ(priority::load_policy(tmp.path()).max_queued_jobs, 11u);
}

TEST(PriorityPolicy, ValidationReportsTheFirstFailingRule) {
  using Edit = void (*)(priority::Policy&);
  // An edit made to a fresh default policy, and the sentence it must produce; nullopt means that
  // the policy stays valid.
  struct Case {
    const char* name;
    Edit edit;
    std::optional<std::string> sentence;
  };
  const std::string order = "order must list each of the five known sources exactly once";
  // Limits are tried on both sides of their edge, such as 100 and 101 or 3650 and 3651, to pin the
  // bounds as inclusive. Zero is allowed for backfill.maxPerShow but refused for
  // backfill.maxPerPass.
  const Case cases[] = {
      {"default", [](priority::Policy&) {}, std::nullopt},
      {"reordered", [](priority::Policy& p) { std::reverse(p.order.begin(), p.order.end()); }, std::nullopt},
      {"duplicate source",
       [](priority::Policy& p) { p.order = {"explicit", "explicit", "upNext", "ruleOrPlaylistDownloads", "newDownloads"}; },
       order},
      {"six entries", [](priority::Policy& p) { p.order.push_back("backfill"); }, order},
      {"four entries", [](priority::Policy& p) { p.order.pop_back(); }, order},
      {"capitalised", [](priority::Policy& p) { p.order[0] = "Explicit"; }, order},
      {"foreign", [](priority::Policy& p) { p.order[4] = "proxy"; }, order},
      {"maxNewJobsPerPass 100", [](priority::Policy& p) { p.max_new_jobs_per_pass = 100; }, std::nullopt},
      {"maxNewJobsPerPass 101", [](priority::Policy& p) { p.max_new_jobs_per_pass = 101; },
       "maxNewJobsPerPass must be 1–100"},
      {"both caps 0",
       [](priority::Policy& p) {
         // Both caps are out of range, and the sentence names the new-jobs cap because that rule
         // is checked before the queue cap.
         p.max_new_jobs_per_pass = 0;
         p.max_queued_jobs = 0;
       },
       "maxNewJobsPerPass must be 1–100"},
      {"maxQueuedJobs 1000", [](priority::Policy& p) { p.max_queued_jobs = 1000; }, std::nullopt},
      {"maxQueuedJobs 1001", [](priority::Policy& p) { p.max_queued_jobs = 1001; }, "maxQueuedJobs must be 1–1000"},
      {"backfill.maxPerShow 0", [](priority::Policy& p) { p.backfill.max_per_show = 0; }, std::nullopt},
      {"backfill.maxPerShow 101", [](priority::Policy& p) { p.backfill.max_per_show = 101; },
       "backfill.maxPerShow must be at most 100"},
      {"backfill.windowDays 3650", [](priority::Policy& p) { p.backfill.window_days = 3650; }, std::nullopt},
      {"backfill.windowDays 3651", [](priority::Policy& p) { p.backfill.window_days = 3651; },
       "backfill.windowDays must be at most 3650"},
      {"backfill.maxPerPass 0", [](priority::Policy& p) { p.backfill.max_per_pass = 0; },
       "backfill.maxPerPass must be 1-100"},
      {"disabled backfill still bounded",
       [](priority::Policy& p) {
         // Switching a section off doesn't excuse its numbers: 101 is refused although backfill
         // wouldn't run.
         p.backfill.enabled = false;
         p.backfill.max_per_pass = 101;
       },
       "backfill.maxPerPass must be 1-100"},
      {"privateFeeds.maxPerShow 101", [](priority::Policy& p) { p.private_feeds.max_per_show = 101; },
       "privateFeeds.maxPerShow must be at most 100"},
      {"privateFeeds.maxNewPerPass 0",
       [](priority::Policy& p) {
         // The same holds for private feeds, where a disabled section with a cap of 0 is still
         // refused.
         p.private_feeds.enabled = false;
         p.private_feeds.max_new_per_pass = 0;
       },
       "privateFeeds.maxNewPerPass must be 1–100"},
      {"empty playlist id", [](priority::Policy& p) { p.processing_playlist_ids = {"a", ""}; },
       "processingPlaylistIds must contain at most 100 valid ids"},
      {"200-byte playlist id", [](priority::Policy& p) { p.processing_playlist_ids = {std::string(200, 'x')}; },
       std::nullopt},
      {"201-byte playlist id", [](priority::Policy& p) { p.processing_playlist_ids = {std::string(201, 'x')}; },
       "processingPlaylistIds must contain at most 100 valid ids"},
      {"100 playlist ids", [](priority::Policy& p) { p.processing_playlist_ids.assign(100, "id"); }, std::nullopt},
      {"101 playlist ids", [](priority::Policy& p) { p.processing_playlist_ids.assign(101, "id"); },
       "processingPlaylistIds must contain at most 100 valid ids"},
      {"everything broken",
       [](priority::Policy& p) {
         // Several rules are broken at once, yet a single sentence comes back, for the earliest
         // rule in the checking order.
         p.max_new_jobs_per_pass = 0;
         p.backfill.window_days = 9999;
         p.private_feeds.max_per_show = 500;
         p.processing_playlist_ids = {""};
       },
       "maxNewJobsPerPass must be 1–100"},
      {"limits broken after backfill",
       [](priority::Policy& p) {
         // Fixes the order further down: the backfill window is checked before the backfill
         // per-pass cap and before the private-feed limits.
         p.backfill.window_days = 9999;
         p.backfill.max_per_pass = 0;
         p.private_feeds.max_per_show = 500;
       },
       "backfill.windowDays must be at most 3650"},
  };
  for (const auto& c : cases) {
    priority::Policy p = priority::default_policy();
    c.edit(p);
    auto problem = priority::policy_problem(p);
    // Both sides become optional strings, so one comparison covers a missing problem as well as a
    // wrong sentence.
    EXPECT_EQ(problem ? std::optional<std::string>(*problem) : std::nullopt, c.sentence) << c.name;
    if (c.sentence) {
      try {
        priority::validate_policy(p);
        // ADD_FAILURE records the miss and lets the loop go on, where FAIL would leave the test
        // and skip the remaining cases.
        ADD_FAILURE() << c.name << ": no error";
      } catch (const Error& e) {
        // validate_policy must throw the same sentence that policy_problem returns, so that
        // callers of either see one wording.
        EXPECT_EQ(std::string(e.what()), *c.sentence) << c.name;
      }
    } else {
      EXPECT_NO_THROW(priority::validate_policy(p)) << c.name;
    }
  }
}

TEST(PriorityPolicy, FileFormRefusalsAndDefaults) {
  // Each text has one kind of defect in its form: an unknown key at the top or inside a section, a
  // repeated key, a number that is negative, fractional, quoted or too large, or a required key
  // left out. The window of 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit
  // field can hold.
  const char* refused[] = {
      R"({"order": [], "maxNewJobsPerPass": 1, "power": {"requireAC": true}, "backfill": {"enabled": true, "maxPerShow": 1}, "extra": 1})",
      R"({"order": [], "maxNewJobsPerPass": 1, "power": {"requireAC": true, "x": 1}, "backfill": {"enabled": true, "maxPerShow": 1}})",
      R"({"order": [], "maxNewJobsPerPass": 1, "power": {"requireAC": true}, "backfill": {"enabled": true, "maxPerShow": 1, "x": 1}})",
      R"({"order": [], "maxNewJobsPerPass": 1, "power": {"requireAC": true}, "backfill": {"enabled": true, "maxPerShow": 1}, "privateFeeds": {"x": 1}})",
      R"({"order": [], "order": [], "maxNewJobsPerPass": 1, "power": {"requireAC": true}, "backfill": {"enabled": true, "maxPerShow": 1}})",
      R"({"order": [], "maxNewJobsPerPass": -1, "power": {"requireAC": true}, "backfill": {"enabled": true, "maxPerShow": 1}})",
      R"({"order": [], "maxNewJobsPerPass": 1.5, "power": {"requireAC": true}, "backfill": {"enabled": true, "maxPerShow": 1}})",
      R"({"order": [], "maxNewJobsPerPass": "1", "power": {"requireAC": true}, "backfill": {"enabled": true, "maxPerShow": 1}})",
      R"({"order": [], "maxNewJobsPerPass": 1, "power": {"requireAC": true}, "backfill": {"enabled": true, "maxPerShow": 1, "windowDays": 4294967296}})",
      R"({"maxNewJobsPerPass": 1, "power": {"requireAC": true}, "backfill": {"enabled": true, "maxPerShow": 1}})",
      R"({"order": [], "power": {"requireAC": true}, "backfill": {"enabled": true, "maxPerShow": 1}})",
      R"({"order": [], "maxNewJobsPerPass": 1, "backfill": {"enabled": true, "maxPerShow": 1}})",
      R"({"order": [], "maxNewJobsPerPass": 1, "power": {"requireAC": true}})",
      R"({"order": [], "maxNewJobsPerPass": 1, "power": {}, "backfill": {"enabled": true, "maxPerShow": 1}})",
      R"({"order": [], "maxNewJobsPerPass": 1, "power": {"requireAC": true}, "backfill": {"maxPerShow": 1}})",
      R"({"order": [], "maxNewJobsPerPass": 1, "power": {"requireAC": true}, "backfill": {"enabled": true}})",
  };
  for (const char* text : refused) {
    EXPECT_THROW(json::read<priority::Policy>(text), json::ReadError) << text;
  }

  // Reading checks the form only. An order with a single source is accepted here, although
  // policy_problem would refuse it, so a policy that was just read still needs validating.
  auto minimal = json::read<priority::Policy>(
      R"({"order": ["upNext"], "maxNewJobsPerPass": 3, "power": {"requireAC": false}, "backfill": {"enabled": false, "maxPerShow": 0}})");
  // Keys left out of the text take the built-in values, not zero.
  EXPECT_EQ(minimal.max_queued_jobs, 25u);
  EXPECT_TRUE(minimal.processing_playlist_ids.empty());
  EXPECT_EQ(minimal.private_feeds, (priority::PrivateFeedsPolicy{true, 3, 5}));
  // The two values given, false and 0, are kept, and the three left out are filled in as 30, 5 and
  // true.
  EXPECT_EQ(minimal.backfill, (priority::Backfill{false, 0, 30, 5, true}));
}

TEST(PriorityPolicy, SaveWritesTheOwnersFileAtomically) {
  test::TempDir tmp;
  // Neither `new` nor `data` exists, so the save has to create both levels.
  const auto dir = tmp / "new" / "data";
  priority::Policy p = priority::default_policy();
  p.processing_playlist_ids = {"pl-1"};
  priority::save_policy(dir, p);
  const std::string text = test::read_file(local_file(dir));
  // The whole text is compared, so key order and indentation count too. The private-feed section
  // is still at its default and isn't written; the load further down must fill it in again to
  // equal p.
  EXPECT_EQ(text,
            "{\n"
            "  \"order\": [\n    \"explicit\",\n    \"upNext\",\n    \"ruleOrPlaylistDownloads\",\n"
            "    \"newDownloads\",\n    \"backfill\"\n  ],\n"
            "  \"maxNewJobsPerPass\": 10,\n"
            "  \"maxQueuedJobs\": 25,\n"
            "  \"processingPlaylistIds\": [\n    \"pl-1\"\n  ],\n"
            "  \"power\": {\n    \"requireAC\": true\n  },\n"
            "  \"backfill\": {\n    \"enabled\": true,\n    \"maxPerShow\": 2,\n    \"windowDays\": 30,\n"
            "    \"maxPerPass\": 5,\n    \"includeExistingDownloads\": true\n  }\n"
            "}");
  EXPECT_FALSE(fs::exists(dir / "priority-policy.json.tmp"));
  EXPECT_EQ(priority::load_policy(dir), p);

  // Once the section differs from the default it is written out, as the last key in the file.
  p.private_feeds = {false, 0, 9};
  priority::save_policy(dir, p);
  EXPECT_NE(test::read_file(local_file(dir)).find("\"privateFeeds\": {\n    \"enabled\": false,\n    \"maxPerShow\": 0,\n"
                                                   "    \"maxNewPerPass\": 9\n  }\n}"),
            std::string::npos);
  EXPECT_EQ(priority::load_policy(dir), p);

  // An invalid policy writes nothing and keeps the previous file.
  const std::string before = test::read_file(local_file(dir));
  // Starts from the policy already on disk and breaks one rule, so the refusal can only come from
  // the queue cap.
  priority::Policy bad = p;
  bad.max_queued_jobs = 0;
  try {
    priority::save_policy(dir, bad);
    FAIL() << "saved an invalid policy";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "maxQueuedJobs must be 1–1000");
  }
  EXPECT_EQ(test::read_file(local_file(dir)), before);

  test::TempDir other;
  const auto never = other / "never";
  // Uses a path that doesn't exist yet, since the earlier folder was already made by a good save.
  // Validation has to run before any folder is created.
  EXPECT_THROW(priority::save_policy(never, bad), Error);
  EXPECT_FALSE(fs::exists(never)) << "the directory was created for an invalid policy";
}

TEST(PriorityPolicy, SourcePriorities) {
  const auto& d = priority::default_policy();
  struct Case {
    const char* source;
    std::uint64_t offset;
    std::int64_t want;
  };
  // A source's place in the order sets its ceiling, from 5,000,000 for the first down to 1,000,000
  // for the fifth, and the offset is taken off. For upNext, 4,000,000 - 3 = 3,999,997. A known
  // source stops at 1: backfill reaches it at offset 999,999, and larger offsets, up to
  // UINT64_MAX, stay there without wrapping. An unknown name has ceiling 0 and no such floor, so
  // offset 5 gives -5. Names are case-sensitive.
  const Case cases[] = {
      {"explicit", 0, 5'000'000},
      {"upNext", 3, 3'999'997},
      {"ruleOrPlaylistDownloads", 0, 3'000'000},
      {"newDownloads", 999'998, 1'000'002},
      {"backfill", 999'999, 1},
      {"backfill", 2'000'000, 1},
      {"backfill", UINT64_MAX, 1},
      {"unknown", 0, 0},
      {"unknown", 5, -5},
      {"Explicit", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(priority::source_priority(d, c.source, c.offset), c.want) << c.source << " " << c.offset;
  }
  priority::Policy p = d;
  // With the order reversed, backfill gets the top ceiling and explicit the lowest: the place in
  // p.order counts, not the name. A source that isn't listed has a ceiling of 0.
  p.order = {"backfill", "newDownloads", "ruleOrPlaylistDownloads", "upNext", "explicit"};
  EXPECT_EQ(priority::source_priority(p, "backfill", 0), 5'000'000);
  EXPECT_EQ(priority::tier_ceiling(p, "explicit"), 1'000'000);
  EXPECT_EQ(priority::tier_ceiling(p, "proxy"), 0);
}

TEST(PriorityPolicy, BackfillLimits) {
  priority::Policy p = priority::default_policy();
  EXPECT_TRUE(priority::backfill_pass_enabled(p));
  // A cap of 0 passes validation and turns the backfill pass off even while enabled is still true.
  p.backfill.max_per_show = 0;
  EXPECT_FALSE(priority::backfill_pass_enabled(p));
  // Puts the cap back, so that the next refusal comes from the enabled flag alone.
  p.backfill.max_per_show = 2;
  p.backfill.enabled = false;
  EXPECT_FALSE(priority::backfill_pass_enabled(p));

  const std::int64_t now = 1'800'000'000;
  p.backfill.window_days = 30;
  // The edge of the window belongs to it: 30 days are 2,592,000 seconds, so 1,797,408,000 is still
  // inside and one second earlier is outside.
  EXPECT_TRUE(priority::backfill_in_window(p, now - 30 * 86'400, now));
  EXPECT_FALSE(priority::backfill_in_window(p, now - 30 * 86'400 - 1, now));
  // An item without a date can't be judged by age and is let through.
  EXPECT_TRUE(priority::backfill_in_window(p, std::nullopt, now));
  p.backfill.window_days = 0;
  // A window of 0 days means no age limit, so even a date of 0 is accepted.
  EXPECT_TRUE(priority::backfill_in_window(p, 0, now));
}
