// Re-titling delivered results: the document and version stamps, and the
// command against a stand-in account (and provider) on loopback with real
// run folders.
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "config.h"
#include "contrib.h"
#include "platform/json.h"
#include "platform/os.h"
#include "processing.h"
#include "retitle.h"
#include "support/provider_stand_in.h"
#include "support/stand_in.h"
#include "support/test_state.h"
#include "support/read_error.h"

using namespace quillfen;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Plain talk: the local titles are the fallbacks.
Json filler_cues() {
  Json cues = Json::array();
  // Twenty cues of 4 s, one every 40 s, from 0 to 764 s. This covers both chapters of the stored
  // result, at 0 and 400 s.
  for (int k = 0; k < 20; ++k) cues.push_back({{"start", k * 40.0}, {"end", k * 40.0 + 4}, {"text", "yeah I think so."}});
  return cues;
}

Json stored_e1() {
  // The result most tests start from. Its version carries no titles mark, so it counts as not yet
  // retitled. It has no language and no duration; the crowd test adds both.
  return Json{{"episodeId", "e1"},
              {"classifierVersion", "seg-7"},
              {"chapters", Json::array({{{"startTime", 0}, {"title", "so we began"}},
                                        {{"startTime", 400}, {"title", "and then"}}})},
              {"cues", filler_cues()},
              {"segments", Json::array()},
              {"engine", "parakeet"},
              {"audioBytes", 1234}};
}

// The account service: results by episode, every PUT recorded.
struct Account {
  test::StandIn server;
  std::mutex mutex;
  // Being sorted by id, the map also fixes the order of the listing, and with it the numbers of
  // the backups in an --all run.
  std::map<std::string, Json> results;  // guarded by mutex
  // Pairs of episode id and raw body. The body is kept as text so that tests can check the member
  // order as sent.
  std::vector<std::pair<std::string, std::string>> puts;
  std::set<std::string> refuse_put;  // guarded by mutex
  std::vector<std::string> contributions;  // POST /contrib bodies, guarded by mutex
  int listings = 0;
  // The handlers hold a pointer to this object, so it has to stay in place for as long as the
  // server runs. The mutex member already rules out copying and moving.
  Account() {
    server.get("/v1/companions/results", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      // Counted so that a test can show that a refused command never asked for the list.
      ++listings;
      Json list = Json::array();
      for (auto& [id, _] : results) list.push_back({{"episodeId", id}});
      res.set_content(Json{{"results", list}}.dump(), "application/json");
    });
    test::serve_account_results(server, mutex, results);
    server.put("/v1/companions/results/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      // Checked before anything is recorded, so a refused PUT changes neither the list of PUTs nor
      // the stored result.
      if (refuse_put.contains(req.matches[1])) {
        res.status = 500;
        res.set_content("down", "text/plain");
        return;
      }
      puts.emplace_back(req.matches[1], req.body);
      // The new body replaces the stored result, so a later run in the same test sees the version
      // it was given. The skip of current titles and the revert both build on this.
      results[req.matches[1]] = Json::parse(req.body);
      res.set_content("{}", "application/json");
    });
    server.get("/v1/companions/episodes/(.*)", [](const httplib::Request& req, httplib::Response& res) {
      // Answers for any id with the same title and show; just the guid depends on the id, such as
      // "g-e1". Nothing shared is touched, so no lock is taken.
      res.set_content(
          Json{{"id", req.matches[1]}, {"title", "Ep One"}, {"show", "Show A"}, {"guid", "g-" + req.matches[1].str()}}
              .dump(),
          "application/json");
    });
    // The crowd, for --crowd.
    server.get("/contrib/guidelines", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"version":"3","accepted":true})", "application/json");
    });
    server.post("/contrib", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      contributions.push_back(req.body);
      res.set_content(R"({"id":"c1"})", "application/json");
    });
    // Started after all routes are in place.
    server.start();
  }
};

struct Session {
  std::ostringstream out, err;
  // The clock stands still at this value, which makes folder names and version stamps predictable:
  // 1000 gives "1000-dry-run". Tests raise it to keep their runs apart.
  std::int64_t secs = 1000;
  retitle::Io io() {
    // The result points into this session, so the session must outlive the run. The last function
    // stands in for a pause: it returns true at once, so no test really waits.
    return retitle::Io{&out, &err, [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(secs)); },
                       [](std::chrono::milliseconds) { return true; }};
  }
};

std::string error_of(const std::function<void()>& f) { return test::error_text(f); }

Json read_json(const fs::path& p) { return Json::parse(os::read_file(p)); }

}  // namespace

TEST(RetitleDocument, BodyAndVersions) {
  // Mixes cases the body builder has to tell apart: null members, cues that are not a list, and a
  // stage list with an entry that is not an object.
  Json stored = {{"engine", nullptr},
                 {"language", nullptr},
                 {"detectedLanguage", "en"},
                 {"fingerprint", "abc"},
                 {"cues", {{"keep", "unknown members"}}},
                 {"processingStages", Json::array({{{"stage", "transcription"}, {"x", 1}},
                                                   {{"stage", "chapterTitles"}},
                                                   {{"stage", "Classification"}},
                                                   7,
                                                   {{"stage", "diarization"}}})}};
  auto doc = retitle::result_body(stored, "e1", {{0, "A B"}}, {}, "v+titles-v2.1");
  const std::string text = json::dump(doc);
  // Members are written in sorted order. With no audioBytes stored, audioDuration comes first, and
  // as null, since the result has none.
  EXPECT_EQ(text.substr(0, 21), "{\"audioDuration\":null");
  EXPECT_TRUE(doc["engine"].is_null());
  // Two nulls, two outcomes: a null engine is kept as null, while a null language is left out.
  EXPECT_FALSE(doc.contains("language"));
  EXPECT_EQ(doc["detectedLanguage"], "en");
  EXPECT_EQ(doc["contentSpans"], Json::array());
  EXPECT_EQ(doc["fingerprint"], "abc");
  EXPECT_FALSE(doc.contains("audioBytes"));
  // Cues are passed through as stored, even in an unknown shape.
  EXPECT_EQ(doc["cues"], stored["cues"]);
  // The titling and classification stages are dropped along with the bare 7. Those that stay keep
  // their order and their extra members.
  EXPECT_EQ(doc["processingStages"],
            Json::array({{{"stage", "transcription"}, {"x", 1}}, {{"stage", "diarization"}}}));
  EXPECT_EQ(doc["source"], "companion");
  EXPECT_EQ(doc["suggestedChapters"], Json::array());
  EXPECT_EQ(doc["chapters"], Json::array({{{"startTime", 0.0}, {"title", "A B"}}}));
  // The searched text is 23 characters long, so finding it there proves that suggestedChapters is
  // the last member.
  EXPECT_EQ(text.rfind("\"suggestedChapters\":[]}"), text.size() - 23);
  // An absent contentSpans became an empty list above, but an explicit null stays null.
  stored["contentSpans"] = nullptr;
  EXPECT_TRUE(retitle::result_body(stored, "e1", {}, {}, "v")["contentSpans"].is_null());
  // A stored value that is not an object is treated as having no members and does not throw.
  auto bare = retitle::result_body(Json(5), "e1", {}, {}, "v");
  EXPECT_EQ(bare["processingStages"], Json::array());
  EXPECT_TRUE(bare["segments"].is_null());

  // Everything from "+titles" on is cut off before the new tag and stamp are added, so marks do
  // not pile up: "seg-7+titles-v2.555" becomes "seg-7+titles-v2.777". The cut also takes unrelated
  // text behind it, as in "seg+titlesx+y". An absent version gets a default base, while an empty
  // one stays empty.
  const std::tuple<std::optional<std::string>, std::string, std::string> marks[] = {
      {"seg-7", "titles-v2", "seg-7+titles-v2.777"},
      {"seg-7+titles-v2.555", "titles-v2", "seg-7+titles-v2.777"},
      {"seg-7+titles-v2.555", "titles-revert", "seg-7+titles-revert.777"},
      {std::nullopt, "titles-v2", "tavro+titles-v2.777"},
      {"", "titles-v2", "+titles-v2.777"},
      {"seg+titlesx+y", "titles-v2", "seg+titles-v2.777"},
  };
  for (const auto& [v, tag, want] : marks) EXPECT_EQ(retitle::mark_titles_version(v, tag, "777"), want);
  EXPECT_FALSE(retitle::is_current_titles_version(std::nullopt));
  // A reverted episode does not count as current, so a later run may retitle it without --force.
  EXPECT_FALSE(retitle::is_current_titles_version("seg-7+titles-revert.777"));
  EXPECT_TRUE(retitle::is_current_titles_version("seg-7+titles-v2.777"));
  // The mark is matched as a prefix, so whatever follows "+titles-v2" still counts as current.
  EXPECT_TRUE(retitle::is_current_titles_version("x+titles-v20"));
  EXPECT_EQ(retitle::run_stamp(std::chrono::system_clock::time_point(std::chrono::seconds(100))), "100");
  // Times before 1970 are raised to 0, which keeps a minus sign out of folder names and versions.
  EXPECT_EQ(retitle::run_stamp(std::chrono::system_clock::time_point(std::chrono::seconds(-5))), "0");

  // Both chapter forms are read, objects and [start, title] pairs. The entry without a start time
  // and the bare number are skipped, so two of the four remain.
  auto list = retitle::read_chapter_list(Json::parse(R"([{"startTime":0,"title":"A"},{"title":"B"},[60.5,"C"],7])"));
  EXPECT_EQ(list, (std::vector<Chapter>{{0, "A"}, {60.5, "C"}}));
  EXPECT_TRUE(retitle::read_chapter_list(Json::object()).empty());
  // Entries without a text id are passed over; the listing as a whole is still used.
  EXPECT_EQ(retitle::listed_episode_ids(Json::parse(R"({"results":[{"episodeId":"a"},{"episodeId":5},3,{"episodeId":"b"}]})")),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(retitle::listed_episode_ids(Json::parse(R"({"other":[]})")).empty());
  auto spans = retitle::stored_spans(Json::parse(
      R"({"segments":[{"kind":"adMidRoll","startTime":1,"endTime":2},{"kind":5,"startTime":1,"endTime":2},{"kind":"promo","startTime":3,"endTime":4,"confidence":0.5}]})"));
  ASSERT_EQ(spans.size(), 2u);
  // A span stored without a confidence counts as certain. The one with a numeric kind is gone,
  // which moves the promo to position 1.
  EXPECT_EQ(spans[0].confidence, 1.0);
  EXPECT_EQ(spans[1].kind, "promo");
  // JSON has no NaN, so such a start time is written as null.
  EXPECT_EQ(json::dump(retitle::chapter_rows({{std::nan(""), "x"}})), "[[null,\"x\"]]");
}

TEST(RetitleCommand, RefusalsBeforeAnyRequest) {
  // With no account service set, the state is in phone mode.
  test::TestState phone;
  Session r;
  cli::Retitle all;
  all.all = true;
  cli::Retitle undo;
  // The folder need not exist, because the mode is refused before it is looked at.
  undo.revert = fs::path("x");
  for (const auto& options : {all, undo})
    EXPECT_EQ(error_of([&] { retitle::run(options, *phone, r.io()); }), "retitle needs account mode");

  Account account;
  test::TestStateOptions o;
  o.account_api_base = account.server.url();
  test::TestState state(o);
  // In account mode, but with no target named: the command asks for one and does not fall back to
  // all episodes.
  EXPECT_EQ(error_of([&] { retitle::run(cli::Retitle{}, *state, r.io()); }),
            "name --episode <id> (repeatable), --show <substring>, or --all");
  EXPECT_FALSE(fs::exists(state.data_dir() / "retitle"));
  // The refusal comes before the first request for the list and, as checked above, before a run
  // folder is made.
  EXPECT_EQ(account.listings, 0);
}

TEST(RetitleCommand, DryRunApplyAndRevert) {
  Account account;
  account.results["e1"] = stored_e1();
  test::TestStateOptions o;
  o.account_api_base = account.server.url();
  test::TestState state(o);

  // Dry run: a folder with its backup, report and summary; nothing PUT.
  Session dry;
  cli::Retitle options;
  // The account has no result for the second id. It is counted as skipped and does not stop the
  // run.
  options.episodes = {"e1", "missing"};
  retitle::run(options, *state, dry.io());
  const fs::path dry_folder = state.data_dir() / "retitle" / "1000-dry-run";
  // Backups are numbered by the target's position, starting at 0000. They are written in a dry run
  // too.
  auto backup = read_json(dry_folder / "backup" / "0000.json");
  EXPECT_EQ(backup["classifierVersion"], "seg-7");
  EXPECT_EQ(backup["chapters"][1]["title"], "and then");
  EXPECT_EQ(backup["title"], "Ep One");
  auto report = read_json(dry_folder / "report.json");
  // The skipped episode gets no row; it shows up in the summary's count alone.
  ASSERT_EQ(report.size(), 1u);
  EXPECT_FALSE(report[0].contains("applied"));
  EXPECT_EQ(report[0]["modelCostUsd"], 0.0);
  // A row holds the start time, the title and where the title came from. Without a provider the
  // local titles are used, here one of the kind "topic".
  EXPECT_EQ(report[0]["after"][0][2], "topic");
  auto summary = read_json(dry_folder / "summary.json");
  EXPECT_EQ(summary["apply"], false);
  EXPECT_EQ(summary["retitled"], 1);
  EXPECT_EQ(summary["skipped"], 1);
  EXPECT_EQ(summary["episodes"], 2);
  EXPECT_TRUE(account.puts.empty());
  const std::string out = dry.out.str();
  EXPECT_EQ(out.substr(0, out.find('\n')), "Show A \u2014 Ep One");
  // The time takes seven places with one decimal, and the old title is padded to 48 columns so
  // that the arrows line up.
  EXPECT_NE(out.find(fmt::format("  {:7.1f}  {:<48}  \u2192  Getting Started  [Topic]\n", 0.0, "so we began")),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\n\n{\n  \"apply\": false,"), std::string::npos) << out;

  // Applied with a provider: one PUT with the model's title where it passed.
  test::ProviderStandIn provider({test::ScriptedReply(
      200, Json{{"choices", {{{"message", {{"content", R"(Here: {"titles":["Why Turnout Shifted","Intro"]})"}}}}}}}
               .dump())});
  processing::Processing settings = processing::bundled_presets();
  settings.providers = {processing::Provider{"p1", provider.url(), false, {}}};
  // The stage refers to the provider by its id, so both must say "p1" for the scripted reply to be
  // used.
  settings.chapter_titles = processing::Stage{"p1", "title-model", {}};
  processing::save_settings(state.data_dir(), settings);
  Session apply;
  apply.secs = 2000;
  // Drops the unknown id, so the summary and the PUT are about e1 alone.
  options.episodes = {"e1"};
  options.apply = true;
  retitle::run(options, *state, apply.io());
  ASSERT_EQ(account.puts.size(), 1u);
  const std::string& put = account.puts[0].second;
  // The stored audio size is carried over and, by sort order, comes first. Dropping it would lose
  // data, since the PUT replaces the whole result.
  EXPECT_EQ(put.substr(0, 16), "{\"audioBytes\":12");
  auto doc = Json::parse(put);
  EXPECT_EQ(doc["classifierVersion"], "seg-7+titles-v2.2000");
  EXPECT_EQ(doc["source"], "companion");
  // The reply wraps its JSON in other text, and the titles are still found.
  EXPECT_EQ(doc["chapters"][0]["title"], "Why Turnout Shifted");
  // The model's "Intro" was not accepted, so this chapter falls back to the local title. Titles
  // are judged one by one, and the first keeps the model's wording.
  EXPECT_EQ(doc["chapters"][1]["title"], "Final Thoughts");
  // Retitling changes the words, never the start times.
  EXPECT_EQ(doc["chapters"][1]["startTime"], 400.0);
  EXPECT_NE(apply.out.str().find("Why Turnout Shifted  [Model]"), std::string::npos) << apply.out.str();
  const fs::path apply_folder = state.data_dir() / "retitle" / "2000-apply";
  auto applied = read_json(apply_folder / "report.json");
  EXPECT_EQ(applied[0]["applied"], true);

  // Already current: skipped without --force, and the same second gets a
  // folder of its own.
  Session again;
  again.secs = 2000;
  // The account now holds the version from the first PUT, so the episode is skipped and the number
  // of PUTs stays at one. The folder for second 2000 exists already, so this run gets the suffix
  // "-2" and the earlier backup is not overwritten.
  retitle::run(options, *state, again.io());
  EXPECT_EQ(account.puts.size(), 1u);
  auto second = read_json(state.data_dir() / "retitle" / "2000-apply-2" / "summary.json");
  EXPECT_EQ(second["skipped"], 1);
  EXPECT_EQ(second["run"], (state.data_dir() / "retitle" / "2000-apply-2").string());

  // Revert: the backed-up chapters go back with the revert stamp.
  Session back;
  back.secs = 3000;
  cli::Retitle undo;
  // Must be a folder from an applied run, since its report says which episodes to put back and its
  // backups hold the old chapters.
  undo.revert = apply_folder;
  undo.apply = true;
  retitle::run(undo, *state, back.io());
  ASSERT_EQ(account.puts.size(), 2u);
  auto restored = Json::parse(account.puts[1].second);
  // The base "seg-7" is kept and the titles mark is replaced: "seg-7+titles-v2.2000" becomes
  // "seg-7+titles-revert.3000".
  EXPECT_EQ(restored["classifierVersion"], "seg-7+titles-revert.3000");
  EXPECT_EQ(restored["chapters"][0]["title"], "so we began");
  EXPECT_EQ(back.out.str(), "revert e1: 2 chapters\n{\"apply\":true,\"failed\":0,\"reverted\":1}\n");

  // A dry-run folder has nothing to restore.
  Session none;
  // The rows of a dry run carry no "applied" member, so none qualifies. That is a normal outcome
  // with a count of 0, not an error.
  undo.revert = dry_folder;
  retitle::run(undo, *state, none.io());
  EXPECT_EQ(none.out.str(), "{\"apply\":true,\"failed\":0,\"reverted\":0}\n");
  EXPECT_EQ(account.puts.size(), 2u);
}

TEST(RetitleCommand, RevertRefusesBadFolders) {
  Account account;
  test::TestStateOptions o;
  o.account_api_base = account.server.url();
  test::TestState state(o);
  const fs::path folder = state.data_dir() / "retitle" / "5-apply";
  fs::create_directories(folder / "backup");
  cli::Retitle undo;
  undo.revert = folder;
  undo.apply = true;
  Session r;
  // The folder and its backup directory exist, but there is no report yet. The following steps add
  // one piece at a time, so each attempt gets further than the last.
  EXPECT_NE(error_of([&] { retitle::run(undo, *state, r.io()); }).find("reading report.json"), std::string::npos);
  os::write_file_atomic(folder / "report.json", "{}");
  // Valid JSON of the wrong shape, an object where a list belongs, is an error too and not an
  // empty report.
  EXPECT_NE(error_of([&] { retitle::run(undo, *state, r.io()); }), "");
  os::write_file_atomic(folder / "report.json", R"([{"applied":true,"backup":"0000.json","episodeId":"e1"}])");
  // The report names a backup that is not on disk, and the message says which one.
  EXPECT_NE(error_of([&] { retitle::run(undo, *state, r.io()); }).find("0000.json"), std::string::npos);
  os::write_file_atomic(folder / "backup" / "0000.json", R"({"episodeId":"e2","chapters":[]})");
  // The backup's own episode id must match the row, or one episode would receive the chapters of
  // another.
  EXPECT_EQ(error_of([&] { retitle::run(undo, *state, r.io()); }), "backup 0000.json is not for episode e1");
  os::write_file_atomic(folder / "report.json", R"([{"applied":true,"backup":"../../x.json","episodeId":"e1"}])");
  // A backup name that leads out of the folder does not end the run with an error, but the row
  // causes no PUT either.
  EXPECT_EQ(error_of([&] { retitle::run(undo, *state, r.io()); }), "");
  EXPECT_TRUE(account.puts.empty());
}

TEST(RetitleCommand, TargetsSkipsAndFailures) {
  Account account;
  account.results["a"] = stored_e1();
  account.results["b"] = stored_e1();
  // Chapters that are not a list leave nothing to retitle, so this episode is skipped.
  account.results["c"] = Json{{"chapters", "not a list"}};
  account.results["d"] = stored_e1();
  // Already carries the current titles mark, so it is skipped as long as --force is not given.
  account.results["d"]["classifierVersion"] = "seg-7+titles-v2.5";
  test::TestStateOptions o;
  o.account_api_base = account.server.url();
  test::TestState state(o);
  state->spool.with([](Spool& s) {
    // Episodes c and d get no spool row on purpose; --all has to find them through the account's
    // listing.
    for (const char* id : {"a", "b"}) {
      spool::enqueue(s, id, "T");
      // The show title is written straight into the row. Comparing with a std::string compares the
      // characters and not the two pointers.
      s.db().cached("UPDATE jobs SET show_title=?1 WHERE episode_id=?2").bind_all(id == std::string("a") ? "The BIG Show" : "Other", id).run();
    }
  });

  // --show filters on the spool's show title, case ignored; ids without a
  // spool row drop out.
  Session shown;
  cli::Retitle options;
  options.show = "big";
  options.episodes = {"b", "a", "zz"};
  retitle::run(options, *state, shown.io());
  auto summary = read_json(state.data_dir() / "retitle" / "1000-dry-run" / "summary.json");
  // Of the three ids, b belongs to another show and zz has no row, which leaves a. Ids filtered
  // out this way are not counted as episodes at all.
  EXPECT_EQ(summary["episodes"], 1);
  EXPECT_EQ(summary["retitled"], 1);

  // --all with --limit 0 makes the folder and an empty summary.
  Session limited;
  limited.secs = 1001;
  cli::Retitle none;
  none.all = true;
  // Zero means no episodes, not "no limit".
  none.limit = 0;
  retitle::run(none, *state, limited.io());
  summary = read_json(state.data_dir() / "retitle" / "1001-dry-run" / "summary.json");
  EXPECT_EQ(summary["episodes"], 0);
  EXPECT_EQ(summary["retitled"], 0);

  // --all: junk chapters and a current version are skipped, a missing
  // result too; backups keep their target numbers.
  Session every;
  every.secs = 1002;
  cli::Retitle all;
  all.all = true;
  retitle::run(all, *state, every.io());
  const fs::path folder = state.data_dir() / "retitle" / "1002-dry-run";
  summary = read_json(folder / "summary.json");
  // Sorted by id, the targets are a, b, c and d with the numbers 0 to 3. The first two are
  // retitled, c has unusable chapters and d is current.
  EXPECT_EQ(summary["episodes"], 4);
  EXPECT_EQ(summary["retitled"], 2);
  EXPECT_EQ(summary["skipped"], 2);
  EXPECT_TRUE(fs::exists(folder / "backup" / "0000.json"));
  EXPECT_TRUE(fs::exists(folder / "backup" / "0001.json"));
  EXPECT_FALSE(fs::exists(folder / "backup" / "0002.json"));
  // The show comes from the spool row here; the account service would have answered "Show A".
  EXPECT_EQ(read_json(folder / "report.json")[0]["show"], "The BIG Show");

  // A failing PUT marks the row and counts as failed; the run succeeds.
  {
    // The server's handler reads this set on another thread.
    std::lock_guard lock(account.mutex);
    account.refuse_put.insert("b");
  }
  Session applied;
  applied.secs = 1003;
  cli::Retitle put;
  // The failing episode comes first, to show that the run goes on to the next one. Rows keep the
  // order given here, so row 0 is b.
  put.episodes = {"b", "a"};
  put.apply = true;
  put.crowd = true;
  retitle::run(put, *state, applied.io());
  const fs::path apply_folder = state.data_dir() / "retitle" / "1003-apply";
  summary = read_json(apply_folder / "summary.json");
  EXPECT_EQ(summary["failed"], 1);
  EXPECT_EQ(summary["retitled"], 1);
  EXPECT_EQ(summary["crowdResubmitted"], 0);
  const auto rows = read_json(apply_folder / "report.json");
  ASSERT_EQ(rows.size(), 2u);
  // The message carries the status and the body of the answer, so the report alone explains the
  // failure.
  EXPECT_EQ(rows[0]["error"], "PUT account result \u2192 500 Internal Server Error: down");
  EXPECT_FALSE(rows[0].contains("applied"));
  EXPECT_EQ(rows[1]["applied"], true);
  EXPECT_FALSE(rows[1].contains("crowd"));  // not among the crowd episodes
  EXPECT_EQ(rows[1]["crowdSubmission"], false);
}

TEST(RetitleCommand, CrowdResubmission) {
  Account account;
  Json e1 = stored_e1();
  // Chapters need a language to be sent to the crowd, as the last part of this test shows by
  // taking it away.
  e1["audioDuration"] = 1800;
  e1["language"] = "en";
  account.results["e1"] = e1;
  test::TestStateOptions o;
  o.account_api_base = account.server.url();
  test::TestState state(o);
  config::modify_settings(state.data_dir(), [](config::Settings& s) {
    // The same version as the service's guidelines, so the acceptance counts as up to date.
    s.crowd_guidelines = config::GuidelinesAcceptance{"3", 1700000000};
  });
  // The chapters went to the crowd before, so they go again.
  contrib::record(state->spool, "e1", contrib::submitted_row("chapters", "c0", "pending"));

  cli::Retitle options;
  options.episodes = {"e1"};
  options.apply = true;
  options.crowd = true;
  // Needed from the second run on: the first PUT marks the titles as current, and the episode
  // would otherwise be skipped before the crowd step.
  options.force = true;
  const auto crowd_row = [&](std::int64_t secs) {
    Session s;
    s.secs = secs;
    retitle::run(options, *state, s.io());
    // Correct as long as each call passes a new number of seconds; a repeated one would put the
    // run into a folder with a suffix.
    const fs::path folder = state.data_dir() / "retitle" / (std::to_string(secs) + "-apply");
    return std::pair{read_json(folder / "report.json")[0]["crowd"], read_json(folder / "summary.json")};
  };
  auto [row, summary] = crowd_row(2000);
  EXPECT_EQ(json::dump(row), R"({"id":"c1","kind":"chapters","status":"pending"})");
  EXPECT_EQ(summary["crowdResubmitted"], 1);
  // The size is checked first because the next line reads the first entry.
  ASSERT_EQ(account.contributions.size(), 1u);
  const auto body = Json::parse(account.contributions[0]);
  EXPECT_EQ(body["episodeGuid"], "g-e1");
  EXPECT_EQ(body["language"], "en");
  // The crowd must receive the very title that was just PUT, not the one stored before.
  EXPECT_EQ(body["payload"]["chapters"][0]["title"], Json::parse(account.puts.back().second)["chapters"][0]["title"]);

  state->config->share_to_crowdsource = false;
  std::tie(row, summary) = crowd_row(3000);
  // The run itself still succeeds. The reason lands in the row's crowd member, and the episode is
  // not counted as resubmitted.
  EXPECT_EQ(row, (Json{{"error", "Sharing to crowdsource is off; nothing was sent."}}));
  EXPECT_EQ(summary["crowdResubmitted"], 0);

  // A copy without a language cannot tag its chapters.
  state->config->share_to_crowdsource = true;
  {
    std::lock_guard lock(account.mutex);
    // Taken from the copy that the earlier PUTs left in the account, which had kept the language.
    account.results["e1"].erase("language");
  }
  std::tie(row, summary) = crowd_row(4000);
  EXPECT_EQ(row["status"], "skipped");
  EXPECT_EQ(row["error"], contrib::kNoLanguage);
  // Still the one from the first run, so neither the switched-off sharing nor the absent language
  // sent anything.
  EXPECT_EQ(account.contributions.size(), 1u);
}
