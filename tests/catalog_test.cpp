// The compiled-in command contract, the `commands` listing and the model
// operation table's dispatch rules.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "assets.h"
#include "catalog.h"
#include "model_control.h"
#include "platform/process.h"
#include "support/temp_dir.h"

using namespace quillfen;
using catalog::CommandSpec;

namespace {

// The order matters: the contract's entries are compared with this list index by index, so a new
// command belongs at the same position in both.
const char* const kIds[] = {
    "status", "capabilities", "listShows", "getShow", "subscribeShow", "unsubscribeShow", "refreshShow",
    "listEpisodes", "getEpisode", "inspectEpisode", "setPlayed", "setStarred", "batchEpisodes", "archiveEpisode",
    "listInbox", "addToInbox", "clearInbox", "listDownloads", "startDownload", "removeDownload",
    "getDownloadSettings", "setDownloadSettings", "getDownloadClient", "setDownloadClient", "upsertHeaderRule",
    "deleteHeaderRule", "listPlaylists", "getPlaylist", "createPlaylist", "reorderPlaylists", "updatePlaylist",
    "deletePlaylist", "playPlaylist", "getQueue", "queuePlayNext", "queuePlayLast", "queueRemove", "queueMove",
    "queueClear", "queueMode", "queueAdvance", "play", "pause", "toggle", "stop", "skip", "seek", "getPlan",
    "patchPlan", "getSleepTimer", "setSleepTimer", "extendSleepTimer", "cancelSleepTimer", "seekChapter",
    "getChapters", "toggleChapterSkip", "getTranscript", "putTranscript", "listAllBookmarks", "listBookmarks",
    "addBookmark", "deleteBookmark", "getAppearance", "patchAppearance", "resetAppearance", "reloadAppearance",
    "listPacks", "validatePack", "getChannel", "setChannel", "checkChannel", "installChannelPack",
    "removeChannelPack", "getPack", "forkPack", "putPack", "deletePack", "getArtwork", "setArtwork", "layoutWidgets",
    "listCompositions", "saveComposition", "deleteComposition", "listLayouts", "getLayout", "applyLayout",
    "forkLayout", "putLayout", "deleteLayout", "getStats", "getHistory", "searchLibrary", "searchPodcasts",
    "searchDiscover", "listRules", "ruleFields", "getRule", "createRule", "updateRule", "deleteRule", "previewRule",
    "previewArtwork"};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. If the asset is
// missing, "{}" still parses, and the caller's check on the number of commands then stops the
// test.
nlohmann::json contract_document() {
  auto text = assets::find("contract/commands.json");
  EXPECT_TRUE(text.has_value());
  return nlohmann::json::parse(text.value_or("{}"));
}

// Collects the names between braces from left to right:
// "/episodes/{episodeID}/chapters/{index}/skip" gives episodeID, then index.
std::vector<std::string> placeholders(const std::string& path) {
  std::vector<std::string> out;
  std::regex re(R"(\{([^}]+)\})");
  for (auto it = std::sregex_iterator(path.begin(), path.end(), re); it != std::sregex_iterator(); ++it) {
    // Group 1 is the name without its braces; group 0 would include them.
    out.push_back((*it)[1]);
  }
  return out;
}

}  // namespace

// Checks each entry against general rules and then the totals, so a command that is added or
// reclassified also means updating the counts at the end.
TEST(CommandContract, DocumentObeysEveryRule) {
  auto doc = contract_document();
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["capabilityHash"], "ebb11b9167549037");
  const auto& cmds = doc["commands"];
  // Must stop the test on a mismatch, because the loop uses the same index for kIds.
  ASSERT_EQ(cmds.size(), std::size(kIds));
  std::map<std::string, int> methods, scopes, kinds;
  std::set<std::string> dry, dry_default, long_paths;
  const std::vector<std::string> keys = {"id", "method", "path", "params", "scope", "dryRun", "dryRunByDefault", "kind"};
  for (std::size_t i = 0; i < cmds.size(); ++i) {
    const auto& c = cmds[i];
    std::string id = c["id"];
    SCOPED_TRACE(id);
    EXPECT_EQ(id, kIds[i]);
    std::vector<std::string> got_keys;
    for (auto it = c.begin(); it != c.end(); ++it) got_keys.push_back(it.key());
    // Both lists are sorted, so the test demands the exact set of keys but not their order.
    std::sort(got_keys.begin(), got_keys.end());
    auto want_keys = keys;
    std::sort(want_keys.begin(), want_keys.end());
    EXPECT_EQ(got_keys, want_keys);
    std::string method = c["method"], path = c["path"], scope = c["scope"], kind = c["kind"];
    ++methods[method];
    ++scopes[scope];
    ++kinds[kind];
    // Compared without sorting: the parameters must be listed in the order in which the path uses
    // them.
    EXPECT_EQ(c["params"].get<std::vector<std::string>>(), placeholders(path));
    EXPECT_LE(path.size(), 44u);
    EXPECT_LE(id.size(), 19u);
    // The text listing pads paths to 38 characters, so these entries push the columns after them
    // to the right.
    if (path.size() > 38) long_paths.insert(id);
    if (c["dryRun"].get<bool>()) dry.insert(id);
    if (c["dryRunByDefault"].get<bool>()) dry_default.insert(id);
    // These three send a body and so use POST, but they are classed as reads.
    bool post_read = id == "validatePack" || id == "previewRule" || id == "previewArtwork";
    if (method == "GET") {
      EXPECT_EQ(kind, "read");
      // Reading the download client's settings needs the config scope, unlike the other GET
      // commands.
      EXPECT_EQ(scope, id == "getDownloadClient" ? "config" : "read");
    } else if (post_read) {
      EXPECT_EQ(method, "POST");
      EXPECT_EQ(scope, "read");
      EXPECT_EQ(kind, "read");
    } else {
      EXPECT_NE(kind, "read");
      EXPECT_NE(scope, "read");
    }
    // DELETE commands offer a dry run, except for cancelling the sleep timer, and four other
    // commands do too. That makes 12 + 4 = 16, the size checked after the loop.
    EXPECT_EQ(c["dryRun"].get<bool>(), (method == "DELETE" && id != "cancelSleepTimer") || id == "batchEpisodes" ||
                                           id == "archiveEpisode" || id == "queueClear" || id == "putTranscript");
  }
  EXPECT_EQ(methods, (std::map<std::string, int>{{"POST", 39}, {"GET", 37}, {"DELETE", 13}, {"PUT", 10}, {"PATCH", 3}}));
  EXPECT_EQ(scopes, (std::map<std::string, int>{
                        {"read", 39}, {"config", 25}, {"playback", 19}, {"library", 18}, {"derive", 1}}));
  // The 37 GET commands and the three reading POST ones make 40 reads. The read scope has 39, one
  // fewer, because getDownloadClient belongs to config.
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"read", 40}, {"imperative", 40}, {"durable", 22}}));
  EXPECT_EQ(dry.size(), 16u);
  EXPECT_EQ(dry_default, std::set<std::string>{"batchEpisodes"});
  EXPECT_EQ(long_paths.size(), 3u);
}

// Spells out selected entries in full, which catches a value that is wrong but still obeys the
// general rules.
TEST(CommandContract, NamedEntriesAreExact) {
  struct Row {
    const char *id, *method, *path, *scope, *kind;
    bool dry, dry_default;
  };
  const Row rows[] = {
      {"status", "GET", "/status", "read", "read", false, false},
      {"capabilities", "GET", "/capabilities", "read", "read", false, false},
      {"getEpisode", "GET", "/library/episodes/{episodeID}", "read", "read", false, false},
      {"batchEpisodes", "POST", "/library/episodes/batch", "library", "imperative", true, true},
      {"subscribeShow", "POST", "/library/shows", "library", "durable", false, false},
      {"listDownloads", "GET", "/downloads", "read", "read", false, false},
      {"getDownloadClient", "GET", "/settings/downloadClient", "config", "read", false, false},
      {"getPlaylist", "GET", "/playlists/{playlistID}", "read", "read", false, false},
      {"play", "POST", "/play", "playback", "imperative", false, false},
      {"pause", "POST", "/pause", "playback", "imperative", false, false},
      {"skip", "POST", "/skip", "playback", "imperative", false, false},
      {"seek", "POST", "/seek", "playback", "imperative", false, false},
      {"cancelSleepTimer", "DELETE", "/playback/sleepTimer", "playback", "imperative", false, false},
      {"toggleChapterSkip", "POST", "/episodes/{episodeID}/chapters/{index}/skip", "library", "imperative", false,
       false},
      {"putTranscript", "PUT", "/episodes/{episodeID}/transcript", "derive", "imperative", true, false},
      {"deleteBookmark", "DELETE", "/episodes/{episodeID}/bookmarks/{bookmarkID}", "library", "imperative", true,
       false},
      {"validatePack", "POST", "/packs/validate", "read", "read", false, false},
      {"deleteRule", "DELETE", "/rules/{ruleID}", "config", "durable", true, false},
  };
  std::map<std::string, nlohmann::json> by_id;
  // Kept in a variable because the loop refers into it; a temporary document would be gone before
  // the first pass.
  auto doc = contract_document();
  for (const auto& c : doc["commands"]) by_id[c["id"].get<std::string>()] = c;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    // at() throws for an id that the document lacks, where [] would insert an empty entry.
    const auto& c = by_id.at(r.id);
    EXPECT_EQ(c["method"], r.method);
    EXPECT_EQ(c["path"], r.path);
    EXPECT_EQ(c["scope"], r.scope);
    EXPECT_EQ(c["kind"], r.kind);
    EXPECT_EQ(c["dryRun"], r.dry);
    EXPECT_EQ(c["dryRunByDefault"], r.dry_default);
  }
}

TEST(CommandCatalog, ParsesOnceAndResolvesIdsExactly) {
  const auto& a = catalog::command_catalog();
  // Equal addresses show that both calls return the same object, so pointers from find_command()
  // can refer into it.
  EXPECT_EQ(&a, &catalog::command_catalog());
  ASSERT_EQ(a.commands.size(), 102u);
  const CommandSpec* ep = catalog::find_command("getEpisode");
  ASSERT_NE(ep, nullptr);
  EXPECT_EQ(ep->path, "/library/episodes/{episodeID}");
  EXPECT_EQ(ep->params, std::vector<std::string>{"episodeID"});
  // Lookup respects case, unlike the listing's filter, which ignores it.
  EXPECT_EQ(catalog::find_command("getepisode"), nullptr);
  EXPECT_EQ(catalog::find_command("GetEpisode"), nullptr);
  // Operation names appear in the listing but cannot be looked up as commands.
  EXPECT_EQ(catalog::find_command("tavro.metrics"), nullptr);
}

// A repeated key or a missing method is an error. Unknown keys are skipped, and absent `params`
// and `kind` are left empty.
TEST(CommandCatalog, ReaderRefusesARepeatedKeyAndNeedsTheRequiredOnes) {
  EXPECT_THROW(json::read<catalog::Catalog>(
                   R"({"commands":[{"id":"a","id":"b","method":"GET","path":"/","scope":"read"}]})"),
               std::exception);
  EXPECT_THROW(json::read<catalog::Catalog>(R"({"commands":[{"id":"a","path":"/","scope":"read"}]})"),
               std::exception);
  auto c = json::read<catalog::Catalog>(
      R"({"version":9,"commands":[{"id":"a","method":"GET","path":"/","scope":"read","extra":1}]})");
  ASSERT_EQ(c.commands.size(), 1u);
  EXPECT_TRUE(c.commands[0].params.empty());
  EXPECT_EQ(c.commands[0].kind, "");
}

// The cases show how names are taken from the free text. Commas separate the parts, a part counts
// up to its first bar, and spaces and question marks are stripped. What remains must be a single
// word, so "model (empty clears)" gives nothing, while "path | repo+file[+revision] | url+sha256;
// languages?" gives path.
TEST(CommandListing, OperationParameterNames) {
  struct Case {
    const char* text;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"id?", {"id"}},
      {"path | repo+file[+revision] | url+sha256; languages?, license?, id?", {"path", "license", "id"}},
      {"language, model (empty clears)", {"language"}},
      {"file, a, b (engine[:model]), language?, reference?", {"file", "a", "language", "reference"}},
      {"file, engine?, model?, language?, cues?", {"file", "engine", "model", "language", "cues"}},
      {"", {}},
      {" , | ??", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(catalog::op_param_names(c.text), c.names) << c.text;
  }
}

TEST(CommandListing, FiltersCatalogueAndOperationRows) {
  auto all = catalog::listing_rows(std::nullopt);
  // The 102 commands come first, followed by the 22 operations, so the operations start at index
  // 102.
  ASSERT_EQ(all.size(), 124u);
  EXPECT_EQ(all[101].id, "previewArtwork");
  EXPECT_EQ(all[102].id, "tavro.catalog.list");
  // An empty filter acts like no filter.
  EXPECT_EQ(catalog::listing_rows(std::string("")).size(), 124u);

  auto ids = [](const std::vector<CommandSpec>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  };
  // Case is ignored, so both spellings must give the same rows in the same order.
  auto upper = ids(catalog::listing_rows(std::string("PLAY")));
  EXPECT_EQ(upper, ids(catalog::listing_rows(std::string("play"))));
  // cancelSleepTimer has no "play" in its id, so its presence shows that other columns are
  // searched too.
  for (const char* want : {"play", "playPlaylist", "queuePlayNext", "queuePlayLast", "getPlaylist", "getPlan",
                           "cancelSleepTimer"}) {
    EXPECT_NE(std::find(upper.begin(), upper.end(), want), upper.end()) << want;
  }
  // The slash occurs in the operations' paths and not in their ids, so this filter has to match on
  // the path.
  auto ops = catalog::listing_rows(std::string("models/ops"));
  EXPECT_EQ(ops.size(), 22u);
  EXPECT_EQ(catalog::listing_rows(std::string("tavro.")).size(), 22u);
  for (const auto& r : ops) EXPECT_EQ(r.id.rfind("tavro.", 0), 0u) << r.id;

  std::map<std::string, CommandSpec> by_id;
  for (auto& r : all) by_id[r.id] = r;
  EXPECT_EQ(by_id["tavro.models.add"].params, (std::vector<std::string>{"path", "license", "id"}));
  // Operations have no kind of their own in the contract; the listing derives it from whether the
  // operation changes something, giving "write" here and "read" for catalog.list.
  EXPECT_EQ(by_id["tavro.models.add"].kind, "write");
  EXPECT_EQ(by_id["tavro.models.add"].path, "/api/models/ops/models.add");
  EXPECT_EQ(by_id["tavro.models.add"].scope, "local");
  EXPECT_EQ(by_id["tavro.catalog.list"].params, std::vector<std::string>{});
  EXPECT_EQ(by_id["tavro.catalog.list"].kind, "read");
  EXPECT_EQ(by_id["tavro.stt.compare"].params, (std::vector<std::string>{"file", "a", "language", "reference"}));
}

TEST(CommandListing, TextAndJsonForms) {
  auto text = catalog::render_commands(catalog::listing_rows(std::nullopt), false);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Splits the text at line ends. After the loop, `start` lies just past the last one, so
  // comparing it with the size shows that no text follows the final line end.
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size());
  ASSERT_EQ(lines.size(), 125u);
  // Fixes the column widths: 22 for the id (2 + 20), 6 for the method and 38 for the path (4 +
  // 34), with one space between columns.
  EXPECT_EQ(lines[0], std::string("ID") + std::string(20, ' ') + " METHOD " + "PATH" + std::string(34, ' ') +
                          " SCOPE" + std::string(5, ' ') + " KIND");
  // 22 + 1 + 6 + 1 = 30 characters, which is where the path column begins.
  EXPECT_EQ(lines[1].substr(0, 30), "status                 GET    ");
  // Finds the column in which a row's scope begins, or -1 if there is none. The space after the id
  // keeps "play" from matching "playPlaylist", and the search starts at 30 to skip the id and
  // method.
  auto scope_col = [&](const std::string& id) {
    for (const auto& l : lines) {
      if (l.rfind(id + " ", 0) == 0) {
        for (const char* s : {" library ", " read ", " local "}) {
          auto at = l.find(s, 30);
          if (at != std::string::npos) return static_cast<long>(at);
        }
      }
    }
    return -1L;
  };
  // The path of deleteBookmark has 44 characters, 6 more than the column holds. It is printed in
  // full and moves the scope right by that much.
  EXPECT_EQ(scope_col("deleteBookmark") - scope_col("status"), 6);

  EXPECT_EQ(catalog::render_commands(catalog::listing_rows(std::string("zzz")), true), "[]\n");
  auto one = catalog::render_commands(catalog::listing_rows(std::string("getepisode")), true);
  // The JSON rows leave out the dry-run fields, keep this order of keys and end with a line end.
  EXPECT_EQ(one,
            R"([{"id":"getEpisode","method":"GET","path":"/library/episodes/{episodeID}","params":["episodeID"],)"
            R"("scope":"read","kind":"read"}])"
            "\n");
  // With no match the header is still printed, and at the same width, so the columns do not depend
  // on the rows shown.
  EXPECT_EQ(catalog::render_commands(catalog::listing_rows(std::string("zzz")), false).find('\n'),
            lines[0].size());
}

// Runs the real program with its data directory set to a path that does not exist, and checks at
// the end that listing commands did not create it.
TEST(CommandListing, CommandRunsWithoutADataDirectory) {
  test::TempDir tmp;
  auto data = tmp / "never";
  process::Options o;
  o.program = QUILLFEN_BINARY;
  o.env = {{"ZADODIZEV_DATA_DIR", data.string()}, {"HOME", tmp.path().string()}};
  o.timeout = std::chrono::seconds(30);
  o.args = {"commands"};
  auto r = process::run(o);
  // A run that ended without an exit code becomes -1 and fails the comparison.
  EXPECT_EQ(r.exit_code.value_or(-1), 0) << r.err;
  // One header line and 124 rows.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 125);
  o.args = {"commands", "PLAY"};
  auto upper = process::run(o);
  o.args = {"commands", "play"};
  EXPECT_EQ(upper.out, process::run(o).out);
  o.args = {"commands", "--json", "zzz"};
  EXPECT_EQ(process::run(o).out, "[]\n");
  EXPECT_FALSE(std::filesystem::exists(data));
}

// The table's size and its first and last entries are fixed, as is the form in which "ops" reports
// it.
TEST(ModelOps, TableAndNameMatching) {
  ASSERT_EQ(model_control::OPS.size(), 22u);
  EXPECT_EQ(model_control::OPS.front().op, "catalog.list");
  EXPECT_EQ(model_control::OPS.back().op, "stt.compare");
  // No model state is needed to list the operations, so a null first argument will do, and the
  // unknown parameter is ignored.
  auto ops = model_control::run_model_op(nullptr, false, "ops", nlohmann::json{{"x", 1}});
  ASSERT_EQ(ops["ops"].size(), 22u);
  // The library writes object keys in alphabetical order, which is why "mutates" comes before
  // "op".
  EXPECT_EQ(ops["ops"][0].dump(),
            R"({"mutates":false,"op":"catalog.list","params":"","summary":"Every model (catalog and your own) with )"
            R"(languages, size, licence, verified/unverified, installed and download state."})");
  EXPECT_EQ(ops["ops"][10]["params"], "path | repo+file[+revision] | url+sha256; languages?, license?, id?");

  // Operation names must match to the letter: a capital, a space at either end or an added suffix
  // makes them unknown.
  for (const char* name : {"Metrics", "metrics ", "metrics.show", "", " ops"}) {
    try {
      model_control::run_model_op(nullptr, false, name, nlohmann::json::object());
      // Reached only if the call did not throw, which would otherwise let the case pass unnoticed.
      ADD_FAILURE() << name;
    } catch (const model_control::OpError& e) {
      EXPECT_EQ(e.code(), "not_found");
      // The name is quoted just as it was given, including its spaces.
      EXPECT_EQ(e.message(), fmt::format("no operation {}; see `quillfen models op ops`", name));
    }
  }
}

TEST(ModelOps, OnlyRemoveConsultsTheBusyFlag) {
  // Gives "ok" or the code and message as one string, so a check can compare both or just the
  // beginning.
  auto code_of = [](bool busy, std::string_view op, const nlohmann::json& params) {
    try {
      model_control::run_model_op(nullptr, busy, op, params);
      return std::string("ok");
    } catch (const model_control::OpError& e) {
      return e.code() + ": " + e.message();
    }
  };
  // The missing parameter is reported even though the flag is set, so parameters are checked
  // before it.
  EXPECT_EQ(code_of(true, "models.remove", nlohmann::json::object()), "invalid_params: missing parameter id");
  // No such model exists, yet the answer is "busy": the flag is checked before the model is looked
  // up.
  EXPECT_EQ(code_of(true, "models.remove", nlohmann::json{{"id", "no-such-model"}}),
            "busy: a transcription is running; remove the model when it finishes");
  for (const char* op : {"models.download", "stt.transcribe", "guards.set"}) {
    // These calls may fail for other reasons, since they lack parameters; what counts is that the
    // answer does not begin with "busy".
    EXPECT_EQ(code_of(true, op, nlohmann::json::object()).rfind("busy", 0), std::string::npos) << op;
  }
}
