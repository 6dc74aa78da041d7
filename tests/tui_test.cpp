// The terminal view without a terminal: texts, rows, frames and keys as
// tables, and the snapshot fetch against a stand-in daemon.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "build_trust.h"
#include "config.h"
#include "support/stand_in.h"
#include "tui.h"
#include "tui_terminfo.h"

// Last, and without its macros: only the key codes are wanted.
#define NCURSES_NOMACROS
#include <curses.h>

namespace tui = quillfen::tui;
namespace test = quillfen::test;
namespace config = quillfen::config;
namespace build = quillfen::build;
namespace model_control = quillfen::model_control;
using nlohmann::json;

namespace {

// The default status carries this build's own version, so the daemon line reads plain "running".
// Any other version adds text to that line, as DaemonAndPairingLines shows. The other documents
// stay at their defaults, so a test fills in just the ones it draws.
tui::ViewState connected(json status = {{"version", std::string(build::version())}}) {
  tui::ViewState s;
  // `connected` is set by hand because nothing is fetched here; without it the frame shows the
  // "Not connected" screen whatever the status says.
  s.snapshot.status = std::move(status);
  s.snapshot.connected = true;
  return s;
}

// The default 100 x 30 gives the rows the tests count on: 0 to 2 header, 3 tabs, 4 the block's top
// border, 5 its first line, 28 the bottom border, 29 the footer. Another height moves the last
// two, another width changes wrapping and column shares.
tui::Frame draw(const tui::ViewState& s, int w = 100, int h = 30) {
  tui::Frame f(w, h);
  tui::render(f, s);
  return f;
}

// Row y without the trailing blanks.
std::string row(const tui::Frame& f, int y) {
  // Trimming lets a test compare a whole row with a short literal. Where a trailing blank itself
  // matters, use f.row(y) directly.
  std::string r = f.row(y);
  while (!r.empty() && r.back() == ' ') r.pop_back();
  return r;
}

// Row y between the block's side borders, without the trailing blanks.
std::string inside(const tui::Frame& f, int y) {
  std::string r;
  // Columns 0 and width - 1 hold the side borders, so column 1 of the frame becomes index 0 of the
  // result. Offsets into it equal cells only as long as the text before them is ASCII.
  for (int x = 1; x + 1 < f.width(); ++x) r += f.at(x, y).text;
  while (!r.empty() && r.back() == ' ') r.pop_back();
  return r;
}

bool has(const tui::Frame& f, std::string_view needle) { return f.text().find(needle) != std::string::npos; }

// Where `needle` starts in row y, counted in cells.
int column_of(const tui::Frame& f, int y, std::string_view needle) {
  // The row is rebuilt from each start cell instead of searched as one string, because a byte
  // offset is no cell number: the four block glyphs of the logo take three bytes each, which would
  // put text after them 8 too far right.
  for (int x = 0; x < f.width(); ++x) {
    std::string rest;
    for (int k = x; k < f.width(); ++k) rest += f.at(k, y).text;
    if (rest.starts_with(needle)) return x;
  }
  // -1 means the text is not in that row; box_text tells a row without a box by it.
  return -1;
}

// `ch` builds a plain character key and `key` a named one, both without Ctrl or Shift. Keys with a
// modifier are written out in full as a KeyEvent.
tui::KeyEvent ch(char32_t c) { return tui::KeyEvent::of(c); }
tui::KeyEvent key(tui::Key k) { return tui::KeyEvent{k}; }

// The order of the rows matters: tests select index 1 and expect "cohere". Between them the rows
// cover an installed and a not installed model, "any" language, more languages than are listed by
// name, a null status, and `verified: false`, which adds "(own)" to the id.
json models_doc() {
  return json::parse(R"({"revision": 1, "models": [
    {"id": "ggml-large-v3-turbo", "sizeBytes": 1624555275, "status": "ok", "languages": ["*"], "installed": false},
    {"id": "cohere", "sizeBytes": 2600000, "status": "ok", "languages": ["a","b","c","d","e"], "installed": true},
    {"id": "mine", "sizeBytes": 999, "status": null, "languages": ["en","de"], "installed": true, "verified": false}
  ]})");
}

}  // namespace

// ---------------------------------------------------------------- texts

TEST(TuiTexts, ValueSizeAndOverrides) {
  struct Case {
    json value;
    const char* text;
  };
  // Null becomes "-", but an empty string stays empty, so the two remain distinguishable. Strings
  // lose their quotes, everything else is written as compact JSON. `json{{"a", 1}}` is an object
  // because a list of pairs led by a string is read as one.
  for (const Case& c : std::vector<Case>{{nullptr, "-"}, {"x", "x"}, {"", ""}, {true, "true"}, {12, "12"},
                                         {json::array({1, 2}), "[1,2]"}, {json{{"a", 1}}, R"({"a":1})"}, {1.5, "1.5"}})
    EXPECT_EQ(tui::value_text(c.value), c.text) << c.value.dump();

  struct Size {
    std::uint64_t n;
    const char* text;
  };
  // Units are decimal, and the unit is chosen before rounding: 999,999 is still below a million,
  // so it gives "1000 KB" and not "1 MB". KB and MB are rounded to whole numbers (2.6 becomes 3),
  // GB keeps one decimal, and 0 counts as unknown.
  for (const Size& c : std::vector<Size>{{0, "-"},
                                         {999, "1 KB"},
                                         {1, "0 KB"},
                                         {999'999, "1000 KB"},
                                         {2'600'000, "3 MB"},
                                         {1'234'567'890, "1.2 GB"},
                                         {1'624'555'275, "1.6 GB"}})
    EXPECT_EQ(tui::size_text(c.n), c.text) << c.n;

  // Entries come out sorted by key in byte order, which puts the capital "B" before "de". Values
  // follow the same rules as value_text, so null is "-".
  EXPECT_EQ(tui::override_entries(json::parse(R"({"fr":"ggml-base","de":null,"B":1})")),
            (std::vector<std::string>{"B=1", "de=-", "fr=ggml-base"}));
  // A document that is not an object gives no entries, and no exception.
  EXPECT_TRUE(tui::override_entries(json::array({1})).empty());
  // Titles are numbered from 1, matching the digit keys, while ViewState::view counts from 0: key
  // 5 selects view 4.
  EXPECT_EQ(tui::tab_titles({"Overview", "Jobs"}), (std::vector<std::string>{"1 Overview", "2 Jobs"}));
}

TEST(TuiTexts, CpuHistoryScaleAndCut) {
  // The vector parameter fixes the outer level as an array. Left to json's own brace rules, a list
  // of pairs led by strings would turn into an object.
  auto samples = [](std::vector<json> s) { return json(s); };
  // The scale never drops below 25: 10 / 25 * 8 = 3.2 gives level 3.
  EXPECT_EQ(tui::cpu_history(samples({{{"cpu", 10}}}), 23, tui::kAsciiLevels), ".");
  // The same sample gives the same level in both alphabets: level 3 is "." in ASCII and the
  // three-eighths block here.
  EXPECT_EQ(tui::cpu_history(samples({{{"cpu", 10}}}), 23, tui::kBlockLevels), "\u2583");
  // With 80 the largest, 10 is level 1; 80 itself is 8; a finished job is "|".
  EXPECT_EQ(tui::cpu_history(samples({{{"cpu", 10}}, {{"cpu", 80}}, {{"cpu", 0}, {"jobs", 2}}, {{"cpu", "x"}}}), 23,
                             tui::kAsciiLevels),
            "_#|_");
  // Halves round away from zero: 12.5 / 25 * 8 = 4 exactly, 14.0625 -> 4.5 -> 5.
  EXPECT_EQ(tui::cpu_history(samples({{{"cpu", 14.0625}}}), 5, tui::kBlockLevels), "\u2585");
  // Only the last n samples are drawn.
  std::vector<json> many(180, json{{"cpu", 0}});
  // Only the newest of the 180 samples has a finished job, so its mark shows which end of the
  // history is kept.
  many.back() = json{{"cpu", 0}, {"jobs", 1}};
  const std::string cut = tui::cpu_history(json(many), 23, tui::kAsciiLevels);
  // 23 cells are asked for: 22 idle samples and then the newest one at the right. If the first 23
  // were drawn instead, there would be no "|" at all.
  EXPECT_EQ(cut, std::string(22, '_') + "|");
  // Null and an empty array both give the placeholder, which obeys the width too: 5 cells leave
  // "no hi" and 0 leave nothing.
  EXPECT_EQ(tui::cpu_history(nullptr, 23, tui::kAsciiLevels), "no history yet");
  EXPECT_EQ(tui::cpu_history(json::array(), 5, tui::kAsciiLevels), "no hi");
  EXPECT_EQ(tui::cpu_history(json::array(), 0, tui::kAsciiLevels), "");
}

// ---------------------------------------------------------------- rows

TEST(TuiRows, JobsModelsAndActivityFromOddDocuments) {
  // Each field is read on its own, so one odd value does not cost the row. A number as state is
  // shown as text, an absent state as "-", a progress that is no number as 0%. An empty title
  // falls back to episode_id. A null error stays blank rather than "-", and the percentage is
  // padded to four cells to line up.
  EXPECT_EQ(tui::job_rows(json::parse(R"([
    {"state": "working", "progress": 0.5, "title": "T", "error": null},
    {"state": 3, "title": "", "episode_id": "ep-1", "error": "boom"},
    {"progress": "x"},
    {"progress": 1}
  ])")),
            (std::vector<tui::Row>{
                {"working", " 50%", "T", ""}, {"3", "  0%", "ep-1", "boom"}, {"-", "  0%", "", ""}, {"-", "100%", "", ""}}));
  // Only an array gives rows; the enclosing object handed over by mistake gives none.
  EXPECT_TRUE(tui::job_rows(json{{"jobs", 1}}).empty());

  // The STATE text comes from the download first: a running phase with its rounded percentage
  // (0.426 gives 43%), "failed" without one. A phase of "done" falls back to "installed". A
  // negative or fractional size is unknown, "-". Three languages are listed with "*" as "any",
  // five are only counted, and a value that is no array leaves the cell blank.
  EXPECT_EQ(tui::model_table_rows(json::parse(R"([
    {"id": 7, "sizeBytes": -1, "languages": "en", "download": {"phase": "x", "fraction": "y"}},
    {"id": "a", "sizeBytes": 1234567890, "status": "ok", "languages": ["*"], "installed": true,
     "download": {"phase": "done"}},
    {"id": "b", "sizeBytes": 2.5, "languages": ["en", "*", "de"], "download": {"phase": "downloading", "fraction": 0.426}},
    {"id": "c", "verified": false, "languages": [1, 2, 3, 4, 5], "download": {"phase": "failed", "fraction": 1}}
  ])")),
            (std::vector<tui::Row>{{"7", "-", "x 0%", "-", ""},
                                   {"a", "1.2 GB", "installed", "ok", "any"},
                                   {"b", "-", "downloading 43%", "-", "en any de"},
                                   {"c (own)", "-", "failed", "-", "5 langs"}}));

  // Times must be whole seconds within a range whose two ends still count: 253402300799 is shown
  // as 12-31 23:59 and one second more is blank, likewise at the lower end. A bad time blanks only
  // its own cell. A title that is empty or no string gives way to the detail, and the year is not
  // shown.
  EXPECT_EQ(tui::activity_rows(json::parse(R"([
    {"at": 1.5, "kind": "done", "title": "x"},
    {"at": 253402300800, "kind": null, "detail": "d"},
    {"at": 0, "title": "", "detail": "d"},
    {"at": 1709820300, "kind": "job.failed", "title": 3, "detail": "why"},
    {"at": 253402300799},
    {"at": -377705116800},
    {"at": -377705116801}
  ])")),
            (std::vector<tui::Row>{{"", "done", "x"},
                                   {"", "-", "d"},
                                   {"01-01 00:00", "-", ""},
                                   {"03-07 14:05", "job.failed", "why"},
                                   {"12-31 23:59", "-", ""},
                                   {"01-01 00:00", "-", ""},
                                   {"", "-", ""}}));
}

TEST(TuiRows, ModelsThatCannotRunHereAreNeitherInstalledNorRecommended) {
  // `runnableHere: false` outranks "installed" and hides the status "recommended", while
  // "available" and "deprecated" stay. A download phase outranks it in turn, so a running or
  // failed download remains visible. Only the boolean false counts: the string "no" leaves the row
  // like any other.
  EXPECT_EQ(tui::model_table_rows(json::parse(R"([
    {"id": "apple-speech", "installed": true, "runnableHere": false, "status": "available"},
    {"id": "zizu", "installed": false, "runnableHere": false, "status": "recommended"},
    {"id": "here", "installed": true, "runnableHere": true, "status": "recommended"},
    {"id": "odd", "installed": true, "runnableHere": "no", "status": "recommended"},
    {"id": "fetching", "runnableHere": false, "status": "recommended",
     "download": {"phase": "downloading", "fraction": 0.5}},
    {"id": "broken", "runnableHere": false, "status": "deprecated", "download": {"phase": "failed"}}
  ])")),
            (std::vector<tui::Row>{{"apple-speech", "-", "not on this computer", "available", ""},
                                   {"zizu", "-", "not on this computer", "-", ""},
                                   {"here", "-", "installed", "recommended", ""},
                                   {"odd", "-", "installed", "recommended", ""},
                                   {"fetching", "-", "downloading 50%", "-", ""},
                                   {"broken", "-", "failed", "deprecated", ""}}));

  // The STATE column grows to hold the text whole; STATUS moves along.
  tui::ViewState s = connected();
  // Views count from 0 in their tab order, so 2 is Models, the tab labelled "3".
  s.view = 2;
  s.snapshot.models = json::parse(R"({"models": [
    {"id": "apple-speech", "installed": true, "runnableHere": false, "status": "available", "languages": ["*"]}]})");
  tui::Frame f = draw(s);
  // The id's 12 characters and 20 blanks fill the 31 cells of the first column and its gap; "-"
  // and 7 blanks fill the 7 of SIZE and its gap. The state's 20 characters then need a wider
  // column than the usual 15.
  EXPECT_EQ(inside(f, 6), std::string("apple-speech") + std::string(20, ' ') + "-       not on this computer available   any")
      << f.text();
  // 1 border + 31 + 1 + 7 + 1 + 20 + 1 = 62: STATUS moves right by the 5 cells the state column
  // gained.
  EXPECT_EQ(column_of(f, 5, "STATUS"), 62) << f.text();
  // Without such a row the columns keep their widths.
  s.snapshot.models = models_doc();
  f = draw(s);
  // With the state column back at 15 cells the sum is 1 + 31 + 1 + 7 + 1 + 15 + 1 = 57.
  EXPECT_EQ(column_of(f, 5, "STATUS"), 57) << f.text();
}

// ---------------------------------------------------------------- frames

TEST(TuiFrame, NotConnectedScreen) {
  // A default state is not connected, shows view 0 and has no documents, which is all this screen
  // needs.
  tui::ViewState s;
  const tui::Frame f = draw(s);
  EXPECT_TRUE(row(f, 0).starts_with(" \u2588 \u2584   \u2584 \u2588   Tavro")) << f.text();
  // The three header lines share column 46, right of the logo, so a change to one of them must
  // keep the others aligned.
  EXPECT_EQ(column_of(f, 0, "daemon  not running"), 46) << f.text();
  EXPECT_EQ(column_of(f, 1, "pairing -"), 46);
  EXPECT_EQ(column_of(f, 2, "engine  -   update -"), 46);
  EXPECT_EQ(row(f, 3), " 1 Overview | 2 Jobs | 3 Models | 4 Settings | 5 Activity");
  // Read untrimmed, since row() would drop the blank that follows the last title. The titles take
  // 57 cells and that blank is the 58th.
  EXPECT_EQ(f.row(3).substr(0, 58), " 1 Overview | 2 Jobs | 3 Models | 4 Settings | 5 Activity ");
  EXPECT_TRUE(row(f, 4).starts_with("┌ Not connected ─")) << f.text();
  EXPECT_TRUE(row(f, 4).ends_with("┐"));
  EXPECT_EQ(row(f, 5), "│Tavro is not running on this computer (or wants a dashboard token).                               │");
  // Wrapped at the block's width, the wrapped line's leading space dropped.
  EXPECT_TRUE(row(f, 7).starts_with("│Start it from the menu bar app")) << row(f, 7);
  EXPECT_TRUE(has(f, "│seconds.")) << f.text();
  EXPECT_TRUE(has(f, "│q quits."));
  // The block ends one row above the footer even when its text fills only part of it.
  EXPECT_TRUE(row(f, 28).starts_with("└") && row(f, 28).ends_with("┘"));
  EXPECT_EQ(row(f, 29), " Tab/1-5 views  Up/Down select  ? help  q quit");
  // The current tab, and only it, is bold, reversed and in the accent.
  const int x = column_of(f, 3, "1 Overview");
  // The style fields are bold, reverse, foreground and background, in that order; the empty
  // background leaves the terminal's own in place.
  EXPECT_EQ(f.at(x, 3).style, (tui::Style{true, true, tui::kAccent, {}}));
  EXPECT_EQ(f.at(x - 1, 3).style, tui::Style{});
  EXPECT_EQ(f.at(column_of(f, 3, "2 Jobs"), 3).style, tui::Style{});
  // Both ends of the row are looked at because the hints fill only its left part: the background
  // has to run on under the blank cells as well.
  EXPECT_EQ(f.at(0, 29).style.bg, tui::kFooterBackground);
  EXPECT_EQ(f.at(99, 29).style.bg, tui::kFooterBackground);

  // The Models view keeps the screen and shows its own hints.
  s.view = 2;
  // The footer follows the view and not the connection, so the model keys are listed even while
  // there is no daemon.
  EXPECT_EQ(row(draw(s), 29), " d download  x remove  c cancel  s language  g guards  R reset  ? help  q quit");
}

TEST(TuiFrame, ColourAndGlyphFlags) {
  tui::ViewState s = connected();
  // Without colour, reverse video is the only thing left to mark the current tab and row, so it
  // has to survive this flag. `glyphs` covers the logo and the CPU bars, not the box lines.
  s.colour = false;
  s.glyphs = false;
  s.snapshot.jobs = json::parse(R"({"jobs": [{"state": "done"}]})");
  s.snapshot.metrics = json::parse(R"({"samples": [{"cpu": 100}]})");
  for (int view = 0; view < tui::kViewCount; ++view) {
    s.view = view;
    const tui::Frame f = draw(s);
    bool reversed = false;
    for (int y = 0; y < f.height(); ++y)
      for (int x = 0; x < f.width(); ++x) {
        // ASSERT stops at the first coloured cell; EXPECT could report the same failure for each
        // of the 3000 cells of a view. The view and position in the message tell where it was.
        ASSERT_FALSE(f.at(x, y).style.fg || f.at(x, y).style.bg) << view << " " << x << "," << y;
        reversed |= f.at(x, y).style.reverse;
      }
    // The current tab is reversed in each view, so this holds for views without a table too.
    EXPECT_TRUE(reversed) << view;
    // Cutting by bytes works here because the logo is plain ASCII with glyphs off; the block
    // characters would take three bytes each.
    EXPECT_EQ(row(f, 0).substr(0, 16), " | .   . |   Tav");
    EXPECT_TRUE(has(f, "┌")) << "borders stay box lines";
  }
  s.view = 0;
  // The single sample of 100 is its own maximum: 100 / 100 * 8 = 8, the top level, "#".
  EXPECT_TRUE(has(draw(s), "CPU, 15 min   #"));
}

TEST(TuiFrame, DaemonAndPairingLines) {
  const std::string own(build::version());
  struct Case {
    json status;
    std::string daemon, pairing;
  };
  // An equal version is not shown; a different one is, next to this view's own; one that is no
  // string is reported as an older daemon. `phonePaired` counts only as the boolean true, so
  // "true" in quotes is not paired. With a mode given, the mode decides, even over an empty
  // account; without one, an account that is not null means an account pairing.
  for (const Case& c : std::vector<Case>{
           {{{"version", own}, {"phonePaired", true}}, "daemon  running", "pairing paired to a phone"},
           {{{"version", "0.8.0"}, {"account", {{"id", 1}}}},
            "daemon  running 0.8.0 (this view " + own + ")",
            "pairing paired to an account"},
           {{{"version", 7}, {"phonePaired", "true"}, {"account", nullptr}}, "daemon  running, older than 0.7.3",
            "pairing not paired"},
           // In account mode a live phone of the account is no phone pairing.
           {{{"version", own}, {"mode", "account"}, {"phonePaired", true}, {"account", "me@x"}}, "daemon  running",
            "pairing paired to an account"},
           {{{"version", own}, {"mode", "account"}, {"phonePaired", false}, {"account", ""}}, "daemon  running",
            "pairing paired to an account"},
           {{{"version", own}, {"mode", "phone"}, {"phonePaired", true}, {"account", ""}}, "daemon  running",
            "pairing paired to a phone"},
       }) {
    const tui::Frame f = draw(connected(c.status));
    // The start column and the end of the row are checked together. Either alone would let a wrong
    // line through: "daemon  running" is also the beginning of "daemon  running 0.8.0".
    EXPECT_EQ(column_of(f, 0, c.daemon), 46) << c.status.dump();
    EXPECT_TRUE(row(f, 0).ends_with(c.daemon)) << c.status.dump();
    EXPECT_EQ(column_of(f, 1, c.pairing), 46) << c.status.dump();
    EXPECT_TRUE(row(f, 1).ends_with(c.pairing)) << c.status.dump();
  }
}

TEST(TuiFrame, OverviewLines) {
  tui::ViewState s = connected({{"version", std::string(build::version())}, {"backend", "whisper-cli"},
                                {"backendReady", true}});
  // Six jobs go in but the expected line adds up to five: "pending" belongs to none of the four
  // counted states and must not be added to the queued ones.
  s.snapshot.jobs = json::parse(
      R"({"jobs": [{"state": "done"}, {"state": "failed"}, {"state": "pending"}, {"state": "queued"}, {"state": "working"}, {"state": "done"}]})");
  s.snapshot.models = models_doc();
  // Languages are grouped by model, with "*" written as "others". The group holding it comes last,
  // even though its "de" sorts before "en". An `untilDownloaded` model gets a line of its own, and
  // an entry that is no object, like "ja", is listed under "-".
  s.snapshot.routing = json::parse(R"({"guardsEnabled": false, "effective": {
    "*": {"model": "m1"}, "de": {"model": "m1"}, "fr": {"model": "m1"},
    "en": {"model": "m2", "untilDownloaded": "m0"}, "ja": 5}})");
  s.snapshot.engine = json{{"engine", "routed"}};
  s.snapshot.update = json{{"settings", {{"channel", "stable"}}}};
  s.snapshot.metrics = json{{"summary", "3 jobs, 12 audio minutes"}};
  const tui::Frame f = draw(s);
  // Engine and update channel share the third header line and are there in each view, not just on
  // the Overview.
  EXPECT_EQ(column_of(f, 2, "engine  routed   update stable"), 46);
  EXPECT_TRUE(row(f, 4).starts_with("┌ Status ─")) << f.text();
  const std::vector<std::string> expected = {
      "Transcriber   whisper-cli (ready)",
      "Jobs          1 working, 1 queued, 1 failed, 2 done (last 100)",
      "Catalog       revision 1, guards off",
      "Activity      3 jobs, 12 audio minutes",
      "CPU, 15 min   no history yet",
      "",
      "Speech model per language (when the engine is routed)",
      "  m2: en",
      "    downloading; meanwhile m0",
      "  -: ja",
      "  m1: de fr others",
  };
  // Line i of the body is at row 5 + i, below the three header rows, the tabs and the top border.
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(inside(f, 5 + static_cast<int>(i)), expected[i]) << i;
  // Row 11 is expected[6], the heading of the language routes.
  EXPECT_TRUE(f.at(1, 11).style.bold);
  // The CPU history's width is the body's width minus 17.
  s.snapshot.metrics = json{{"samples", json(std::vector<json>(180, json{{"cpu", 30}}))}};
  const tui::Frame narrow = draw(s, 40, 30);
  const std::string cpu = row(narrow, 9);
  EXPECT_EQ(cpu, "│CPU, 15 min   " + [] {
    std::string s;
    for (int i = 0; i < 23; ++i) s += "\u2588";
    return s;
  }() + " │");
  // Column 15 is the first bar: 1 border and 14 cells of label come before it.
  EXPECT_EQ(narrow.at(15, 9).style.fg, tui::kAccent);
}

TEST(TuiFrame, OverviewShowsWhatTheEngineIsAndWhatJobsFetchFirst) {
  // The detail takes lines of its own below the transcriber, so the lines after it have no fixed
  // row. Anything that styles the CPU bars must find their row after the wrapping.
  tui::ViewState s = connected(
      {{"version", std::string(build::version())}, {"backend", "auto"}, {"backendReady", true},
       {"backendDetail", "whisper-cli/ggml-base; jobs in a Parakeet language first fetch its 4 files (670 MB)"}});
  s.snapshot.metrics = json{{"samples", json::array({json{{"cpu", 100}}})}};
  tui::Frame f = draw(s);
  EXPECT_EQ(inside(f, 5), "Transcriber   auto (ready)");
  EXPECT_EQ(inside(f, 6),
            "              whisper-cli/ggml-base; jobs in a Parakeet language first fetch its 4 files (670 MB)");
  // One line of detail moves Jobs from row 6 to row 7, and the CPU line from 9 to 10.
  EXPECT_TRUE(inside(f, 7).starts_with("Jobs          0 working")) << f.text();
  EXPECT_EQ(inside(f, 10), "CPU, 15 min   \u2588");
  // The accent has to follow the bar down to its new row; with a fixed row it would colour a
  // different line.
  EXPECT_EQ(f.at(15, 10).style.fg, tui::kAccent);

  // Narrow: the detail wraps under itself, the lines after it move down.
  f = draw(s, 60, 30);
  // 60 columns leave 58 inside the borders and 44 after the 14-cell indent. The text up to
  // "Parakeet" takes 41, and " language" would make it 50, so the line breaks before that word.
  EXPECT_EQ(inside(f, 6), "              whisper-cli/ggml-base; jobs in a Parakeet");
  EXPECT_EQ(inside(f, 7), "              language first fetch its 4 files (670 MB)");
  EXPECT_TRUE(inside(f, 8).starts_with("Jobs ")) << f.text();
  // Two lines of detail now, so the CPU line is one row further down than in the wide frame.
  EXPECT_EQ(inside(f, 11), "CPU, 15 min   \u2588");

  // Why it is not ready, the same way.
  s.snapshot.status["backendReady"] = false;
  // The same field explains either state: what the jobs will fetch when the engine is ready, the
  // reason when it is not.
  s.snapshot.status["backendDetail"] = "whisper-cli is not installed";
  f = draw(s);
  EXPECT_EQ(inside(f, 5), "Transcriber   auto (not ready)");
  EXPECT_EQ(inside(f, 6), "              whisper-cli is not installed");
}

TEST(TuiFrame, TablesAndTheirHighlight) {
  tui::ViewState s = connected();
  // The raw string keeps the escapes as text for the JSON parser, which turns them into real
  // control characters. The last title therefore reaches the renderer with an ESC and a C1 control
  // in it.
  s.snapshot.jobs = json::parse(R"({"jobs": [
    {"state": "done", "progress": 1, "title": "Morning Show"},
    {"state": "failed", "progress": 0.25, "episode_id": "ep-2", "error": "no audio"},
    {"state": "queued", "title": "A \u001b[2J title \u009b end"}]})");
  s.view = 1;
  // The state is passed as const, so the selection is limited for drawing only and `selected`
  // itself stays 7.
  s.selected = 7;  // past the end: the last row is highlighted
  tui::Frame f = draw(s);
  EXPECT_TRUE(row(f, 4).starts_with("┌ Jobs (3) ─")) << f.text();
  EXPECT_EQ(inside(f, 5).substr(0, 19), "STATE    PROG  TITL");
  EXPECT_TRUE(f.at(1, 5).style.bold);
  // STATE 8, PROG 5, then TITLE two shares and ERROR one of the 98 - 16 left.
  EXPECT_EQ(column_of(f, 5, "TITLE"), 1 + 8 + 1 + 5 + 1);
  // The 98 inner cells minus STATE, PROG and three gaps leave 82. Two thirds of that, cut to a
  // whole cell, is 54 for TITLE, so ERROR starts at column 71.
  EXPECT_EQ(column_of(f, 5, "ERROR"), 1 + 8 + 1 + 5 + 1 + 54 + 1);
  EXPECT_EQ(inside(f, 6).substr(0, 27), "done     100%  Morning Show");
  EXPECT_NE(inside(f, 7).find("ep-2"), std::string::npos);
  EXPECT_NE(inside(f, 7).find("no audio"), std::string::npos);
  // Controls in a title become U+FFFD; the frame holds no escape byte.
  EXPECT_NE(inside(f, 8).find("A \uFFFD[2J title \uFFFD end"), std::string::npos) << inside(f, 8);
  EXPECT_EQ(f.text().find('\x1b'), std::string::npos);
  // Columns 1 and 98 are the first and last cells inside the borders: the highlight covers the
  // whole row, blanks included, and leaves the borders alone.
  EXPECT_EQ(f.at(1, 8).style, (tui::Style{false, true, tui::kAccent, {}}));
  EXPECT_EQ(f.at(98, 8).style, (tui::Style{false, true, tui::kAccent, {}}));
  EXPECT_FALSE(f.at(1, 7).style.reverse);
  // An empty table has its header only, nothing highlighted.
  s.snapshot.jobs = json{{"error", "x"}};
  f = draw(s);
  EXPECT_TRUE(row(f, 4).starts_with("┌ Jobs (0) ─"));
  EXPECT_EQ(inside(f, 6), "");
  EXPECT_FALSE(f.at(1, 6).style.reverse);

  s.view = 2;
  s.selected = 0;
  s.snapshot.models = models_doc();
  f = draw(s);
  EXPECT_TRUE(row(f, 4).starts_with("┌ Models ─"));
  EXPECT_EQ(column_of(f, 5, "SIZE"), 1 + 31 + 1);
  // The widths are 31, 7, 15 and 11 with one cell between columns. The languages start at column
  // 69 and get what is left of the row.
  EXPECT_EQ(column_of(f, 5, "LANGUAGES"), 1 + 31 + 1 + 7 + 1 + 15 + 1 + 11 + 1);
  EXPECT_TRUE(inside(f, 6).starts_with("ggml-large-v3-turbo")) << f.text();
  EXPECT_NE(inside(f, 6).find("1.6 GB"), std::string::npos);
  EXPECT_TRUE(inside(f, 6).ends_with("any"));
  EXPECT_TRUE(inside(f, 7).ends_with("5 langs"));
  EXPECT_NE(inside(f, 7).find("installed"), std::string::npos);
  EXPECT_TRUE(inside(f, 8).starts_with("mine (own)"));

  s.view = 4;
  // Activity rows are taken from "events", not "activity", and are drawn with the UTC time of the
  // event.
  s.snapshot.activity = json::parse(R"({"events": [{"at": 0, "kind": "job.done", "title": "Morning Show"}]})");
  f = draw(s);
  EXPECT_TRUE(row(f, 4).starts_with("┌ Recent activity ─"));
  // WHEN is 11 cells wide, exactly the length of "01-01 00:00", so a single blank separates the
  // time from the kind.
  EXPECT_EQ(inside(f, 5), "WHEN (UTC)  WHAT         EPISODE / DETAIL");
  EXPECT_EQ(inside(f, 6), "01-01 00:00 job.done     Morning Show");
}

TEST(TuiFrame, SettingsLines) {
  tui::ViewState s = connected({{"version", std::string(build::version())}, {"runPriority", "normal"}});
  s.view = 3;
  s.snapshot.engine = json::parse(
      R"({"engine": "whisper-cli", "pinned": "whisper-cli", "recommended": "parakeet", "guardsEnabled": true,
          "languageOverrides": {"fr": "ggml-base", "de": "x"}})");
  // The 3 in the order is deliberate: an entry that is no string is written as text and does not
  // break the list.
  s.snapshot.priority = json::parse(R"({"order": ["explicit", "phone", 3], "maxQueuedJobs": 50})");
  s.snapshot.update = json::parse(R"({"settings": {"channel": "stable", "autoCheck": false, "autoInstall": false}})");
  tui::Frame f = draw(s);
  EXPECT_TRUE(row(f, 4).starts_with("┌ Settings ─"));
  // "(pinned)" goes with a `pinned` value in the engine document, and the overrides appear sorted
  // by language whatever their order in the document.
  const std::vector<std::string> expected = {
      "Engine          whisper-cli (pinned)",
      "Recommended     parakeet",
      "Per language    de=x fr=ggml-base",
      "Guards          on",
      "Run priority    normal",
      "Queue order     explicit, phone, 3",
      "Max queued      50",
      "Updates         channel stable, check false, install false",
      "",
      "Change engine choices on Models, or with `quillfen models op`; other settings in the dashboard.",
  };
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(inside(f, 5 + static_cast<int>(i)), expected[i]) << i;
  // Nothing known: the placeholders.
  s.snapshot.engine = s.snapshot.priority = s.snapshot.update = nullptr;
  f = draw(s);
  // Without a pinned engine the choice counts as recommended, even when the engine itself is
  // unknown. "Queue order" is only its label here, because the blanks after it are trimmed.
  EXPECT_EQ(inside(f, 5), "Engine          - (recommended)");
  EXPECT_EQ(inside(f, 7), "Per language    none");
  EXPECT_EQ(inside(f, 10), "Queue order");
  EXPECT_EQ(inside(f, 12), "Updates         channel -, check -, install -");
  // Narrow: the closing line wraps at the block's width.
  f = draw(s, 60, 30);
  // 58 cells are free; the text up to "models" takes 57, so "op`;" goes to the next line although
  // this splits the quoted command.
  EXPECT_EQ(inside(f, 14), "Change engine choices on Models, or with `quillfen models");
  EXPECT_EQ(inside(f, 15), "op`; other settings in the dashboard.");
}

// The run priority with the nice in force beside it; a nice above the
// choice's waits for the next start. A start-up option that decides the
// engine is named on the first line, and no engine change is offered.
TEST(TuiFrame, SettingsSayWhatDecidesAndWhatIsInForce) {
  tui::ViewState s = connected({{"version", std::string(build::version())}});
  s.view = 3;
  // The remark about the next start needs both numbers, and the nice in force must be the higher
  // one: 10 against 0 gives it, 5 against 5 or 5 against 10 does not. Without the choice's nice
  // only the value in force is shown, and one that is no number drops the brackets entirely.
  const std::vector<std::pair<std::string, std::string>> priorities = {
      {R"({"runPriority": "high", "runPriorityChoiceNice": 0, "runPriorityEffective": {"nice": 10}})",
       "high (nice 10 in force until the next start)"},
      {R"({"runPriority": "balanced", "runPriorityChoiceNice": 5, "runPriorityEffective": {"nice": 5}})",
       "balanced (nice 5 in force)"},
      {R"({"runPriority": "low", "runPriorityChoiceNice": 10, "runPriorityEffective": {"nice": 5}})",
       "low (nice 5 in force)"},
      {R"({"runPriority": "low", "runPriorityEffective": {"nice": 10}})", "low (nice 10 in force)"},
      {R"({"runPriority": "low", "runPriorityEffective": {"nice": "ten"}})", "low"},
  };
  for (const auto& [status, text] : priorities) {
    json doc = json::parse(status);
    doc["version"] = std::string(build::version());
    s.snapshot.status = doc;
    // Row 9 is the fifth line of the settings, the same place as in SettingsLines.
    EXPECT_EQ(inside(draw(s), 9), "Run priority    " + text) << status;
  }
  // `fixedBy` is looked at before `pinned`; with null there the line would otherwise end in
  // "(recommended)".
  s.snapshot.engine =
      json::parse(R"({"engine": "whisper-cli", "fixedBy": "--backend", "pinned": null, "recommended": "auto"})");
  const tui::Frame f = draw(s, 80, 24);
  EXPECT_EQ(inside(f, 5), "Engine          whisper-cli (set by --backend)");
  EXPECT_EQ(inside(f, 6), "Recommended     auto");
  // The closing line keeps its place at row 14 and changes its text: engine choices are not
  // offered while an option fixes the engine.
  EXPECT_EQ(inside(f, 14), "Other settings are in the dashboard.");
  EXPECT_EQ(f.text().find("Change engine choices"), std::string::npos) << f.text();
}

TEST(TuiFrame, HelpPopUpIsCentredAndCut) {
  tui::ViewState s;
  s.help = true;
  struct Case {
    int w, h, x, y;
  };
  // The box is at most 56 x 19 and centred with halves cut off: for 200 x 60, (200 - 56) / 2 = 72
  // and (60 - 19) / 2 = 20. A smaller frame shrinks the box to its own size, at position 0,0.
  for (const Case& c : std::vector<Case>{{200, 60, 72, 20}, {80, 24, 12, 2}, {40, 10, 0, 0}, {56, 19, 0, 0}}) {
    const tui::Frame f = draw(s, c.w, c.h);
    EXPECT_EQ(f.at(c.x, c.y).text, "┌") << c.w << "x" << c.h << "\n" << f.text();
    // help_area has to agree with what is drawn, so its size is used to look for the lower right
    // corner in the frame.
    const tui::Rect r = tui::help_area(f.area());
    EXPECT_EQ(r.w, std::min(56, c.w));
    EXPECT_EQ(r.h, std::min(19, c.h));
    // The bottom border is drawn even when the text is cut. At 40 x 10 it lies on the last row,
    // over the footer.
    EXPECT_EQ(f.at(c.x + r.w - 1, c.y + r.h - 1).text, "┘") << c.w << "x" << c.h;
    EXPECT_EQ(column_of(f, c.y, "┌ Help ─"), c.x);
    EXPECT_EQ(column_of(f, c.y + 1, "│Tab, Shift-Tab, 1-5   switch views"), c.x);
  }
  const tui::Frame f = draw(s, 80, 24);
  EXPECT_EQ(column_of(f, 18, "│Any key closes this."), 12) << f.text();
  EXPECT_EQ(column_of(f, 8, "│  d   download (resumes a partial download)"), 12);
}

TEST(TuiFrame, FooterPromptsAndWideText) {
  tui::ViewState s = connected();
  s.view = 2;
  s.snapshot.models = models_doc();
  s.selected = 1;
  s.language_input = "fr";
  // The "_" after the typed text marks where the next character goes; it is not part of
  // `language_input`.
  EXPECT_EQ(row(draw(s), 29), " Language for cohere (e.g. fr): fr_");
  // The prompt takes the model at exactly the selected index. Past the end there is none, which
  // leaves two blanks in the text, whereas the table's highlight falls back to the last row.
  s.selected = 9;
  EXPECT_EQ(row(draw(s), 29), " Language for  (e.g. fr): fr_");
  // Each prompt is cleared before the next one is set, so each text is checked alone and not
  // through an order of precedence.
  s.language_input.reset();
  s.pending_removal = "mine";
  EXPECT_EQ(row(draw(s), 29), " Remove mine? y to confirm, any other key cancels");
  s.pending_removal.reset();
  s.message = "guards.set: done";
  EXPECT_EQ(row(draw(s), 29), " guards.set: done");

  // A wide character takes two cells and is never split at an edge.
  tui::Frame f(6, 1);
  // The limit is 5 cells: "a", "b" and the first wide character take 4, and the second would need
  // 2 where 1 is left, so it is dropped whole. The result is the number of cells used, not of
  // characters.
  EXPECT_EQ(f.put(0, 0, "ab\u65e5\u672c", {}, 5), 4);
  EXPECT_EQ(f.row(0), "ab\u65e5  ");
  // The right half of a wide character holds an empty text, so joining the cells of a row gives
  // the character once.
  EXPECT_EQ(f.at(3, 0).text, "");
  // The frame's edge limits the text as well: of the 10 cells allowed only 2 exist from column 4,
  // which the wide character fills, and "x" is left out.
  EXPECT_EQ(f.put(4, 0, "\u65e5x", {}, 10), 2);
  EXPECT_EQ(f.row(0), "ab\u65e5\u65e5");
}

namespace {

// The text of the box titled `title`: its rows between the side borders,
// each trimmed, joined by one space; empty when there is no such box.
std::string box_text(const tui::Frame& f, std::string_view title) {
  // Top and left stay -1 until a title is found, and the first match from the top ends the search.
  int top = -1, left = -1;
  for (int y = 0; y < f.height() && top < 0; ++y) {
    // With the corner in front, the title matches only in a top border and not where the same word
    // stands in the text.
    const int x = column_of(f, y, std::string("┌") + std::string(title));
    if (x >= 0) top = y, left = x;
  }
  if (top < 0) return "";
  // The right edge is found on the top border, since a box over the list can be narrower than the
  // frame and has other text beside it.
  int right = left + 1;
  while (right < f.width() && f.at(right, top).text != "┐") ++right;
  std::string joined;
  for (int y = top + 1; y < f.height() && f.at(left, y).text != "└"; ++y) {
    std::string line;
    for (int x = left + 1; x < right; ++x) line += f.at(x, y).text;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    // Wrapping drops the blank it breaks at, so one blank per line restores the sentence. The
    // comparison with the original text relies on breaks falling between words and on single
    // blanks in that text.
    if (!joined.empty()) joined += ' ';
    joined += line;
  }
  return joined;
}

}  // namespace

// A question or message the footer's row cannot hold is shown whole in a
// box; one that fits, and the prompts of the footer's own, stay there alone.
TEST(TuiFrame, WhatTheFooterCannotHoldIsShownWholeInABox) {
  // This text is 194 characters long. With the leading blank of the footer it fits 200 columns but
  // not 80, which is why the same question is boxed in one case and not in the other.
  const std::string question =
      "(y/n) Back to the recommended routing? auto needs a download first: jobs in a Parakeet language fetch "
      "parakeet-tdt-0.6b-v3 (640 MB) before their first run. Without internet access its jobs fail.";
  // At 221 characters this one is too long for 160 columns and fits 240. Keep the lengths in mind
  // when rewording either text, or the cases below change their meaning.
  const std::string refusal =
      "engine.reset: The engine is set by the option --backend whisper-cli, which decides it at every start; nothing "
      "was changed. To change the engine, start Tavro with another --backend, or without it to choose the engine "
      "here.";
  struct Case {
    std::string name;
    int w, h;
    std::optional<std::string> question, message, removal;
    std::string title;  // the box expected, or "" for none
  } cases[] = {
      {"the question at 80 columns", 80, 24, question, std::nullopt, std::nullopt, " Question "},
      {"the question at 200 columns", 200, 30, question, std::nullopt, std::nullopt, ""},
      {"the refusal at 160 columns", 160, 30, std::nullopt, refusal, std::nullopt, " Message "},
      {"the refusal at 80 columns", 80, 24, std::nullopt, refusal, std::nullopt, " Message "},
      {"the refusal at 240 columns", 240, 30, std::nullopt, refusal, std::nullopt, ""},
      {"a short message", 80, 24, std::nullopt, "guards.set: done", std::nullopt, ""},
      {"a removal too wide", 30, 24, std::nullopt, std::nullopt, "ggml-large-v3-turbo-q5_0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tui::ViewState s = connected();
    s.view = 2;
    s.snapshot.models = models_doc();
    if (c.question) s.pending_confirm = tui::ViewState::Confirm{tui::OpRequest{"engine.reset"}, *c.question};
    s.message = c.message;
    s.pending_removal = c.removal;
    const tui::Frame f = draw(s, c.w, c.h);
    // For a removal only the beginning of the prompt is written here. That is enough: " Remove
    // ggml-large-v3-turbo-q5_0?" is 33 characters and the frame of that case is 30 wide, so the
    // footer never gets beyond it.
    const std::string text = c.question ? *c.question : c.message ? *c.message : "Remove " + *c.removal + "?";
    if (c.h > 4) {
      // The footer starts it as before.
      const std::string footer = row(f, c.h - 1);
      // The footer may be cut, so it is compared with as much of the text as it shows. An empty
      // footer would pass this too, hence the check after it.
      EXPECT_EQ(footer, (" " + text).substr(0, footer.size())) << f.text();
      EXPECT_FALSE(footer.empty());
    }
    // Both titles are looked for in each case, so a box of the wrong kind fails as well as one too
    // many.
    for (std::string_view title : {" Question ", " Message "}) {
      if (title == c.title) {
        EXPECT_EQ(box_text(f, title), text) << f.text();
      } else {
        EXPECT_EQ(box_text(f, title), "") << f.text();
      }
    }
  }

  // The help, opened over a boxed question, is drawn above it.
  tui::ViewState s = connected();
  // At 80 x 24 this question is boxed, and the help covers the same area. An intact help border
  // shows that the help is drawn last.
  s.pending_confirm = tui::ViewState::Confirm{tui::OpRequest{"engine.reset"}, question};
  s.help = true;
  const tui::Frame f = draw(s, 80, 24);
  EXPECT_EQ(column_of(f, 2, "┌ Help ─"), 12) << f.text();
}

// ---------------------------------------------------------------- keys

TEST(TuiKeys, NormalKeys) {
  tui::ViewState s = connected();
  // Empty objects are enough here: the keys depend on the number of rows, not on their content.
  s.snapshot.jobs = json::parse(R"({"jobs": [{}, {}, {}]})");
  struct Step {
    tui::KeyEvent key;
    int view;
    size_t selected;
  };
  // Views wrap around at both ends, 4 to 0 with Tab and 0 to 4 with Shift-Tab, while the selection
  // stops at the first and last row. The capital D has no meaning of its own.
  const std::vector<Step> steps = {
      {key(tui::Key::Down), 0, 0},          // no table on the Overview
      {key(tui::Key::Tab), 1, 0},           {key(tui::Key::Down), 1, 1}, {ch('j'), 1, 2},
      {key(tui::Key::Down), 1, 2},          {ch('k'), 1, 1},             {key(tui::Key::Up), 1, 0},
      {key(tui::Key::Up), 1, 0},            {ch('5'), 4, 0},             {key(tui::Key::Tab), 0, 0},
      {key(tui::Key::BackTab), 4, 0},       {key(tui::Key::BackTab), 3, 0},
      {ch('2'), 1, 0},                      {ch('D'), 1, 0},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    // handle_key returns a request only when something has to be sent to the daemon; all these
    // keys change just the state.
    EXPECT_FALSE(tui::handle_key(s, steps[i].key)) << i;
    EXPECT_EQ(s.view, steps[i].view) << i;
    EXPECT_EQ(s.selected, steps[i].selected) << i;
  }
  // A table that shrank below the selection: Down lands on its last row.
  s.selected = 7;
  tui::handle_key(s, key(tui::Key::Down));
  EXPECT_EQ(s.selected, 2u);
  EXPECT_FALSE(tui::handle_key(s, ch('?')));
  EXPECT_TRUE(s.help);
  // Whether a key quits depends on the state before it is handled. The same "q" closes the help
  // now and quits once the help is gone, so is_quit_key has to be asked before handle_key.
  EXPECT_FALSE(tui::is_quit_key(s, ch('q')));
  s.message = "kept";
  EXPECT_FALSE(tui::handle_key(s, ch('q')));  // closes the help only
  EXPECT_FALSE(s.help);
  EXPECT_EQ(s.message, "kept");
  EXPECT_TRUE(tui::is_quit_key(s, ch('q')));
  EXPECT_TRUE(tui::is_quit_key(s, key(tui::Key::Esc)));
  // The last two fields are Ctrl and Shift. Ctrl+C quits, the plain letter does not.
  EXPECT_TRUE(tui::is_quit_key(s, tui::KeyEvent{tui::Key::Char, 'c', true, false}));
  EXPECT_FALSE(tui::is_quit_key(s, ch('c')));
  tui::handle_key(s, ch('z'));
  EXPECT_FALSE(s.message) << "any key outside a dialog clears the message";
}

// A question or message too wide for the footer is boxed over the list:
// the key that closes it is taken by the box alone, whatever it would do on
// the list (Down, a model operation, quit). One that fits the footer is
// cleared by the key, which then acts as before.
TEST(TuiKeys, TheKeyThatClosesABoxIsTheBoxesAlone) {
  tui::ViewState s = connected();
  s.view = 2;
  s.snapshot.models = json::parse(R"({"models": [{"id": "a"}, {"id": "b"}, {"id": "c"}]})");
  const tui::Rect frame{0, 0, 80, 24};
  // 14 characters of prefix and 90 of filler make 104, too wide for a footer of 80 columns.
  const std::string refusal = "engine.reset: " + std::string(90, 'x');
  // The lambda works on a copy, so the message is measured without being left in `s`.
  EXPECT_TRUE(tui::boxed_text([&] { tui::ViewState b = s; b.message = refusal; return b; }(), frame));
  EXPECT_FALSE(tui::boxed_text([&] { tui::ViewState b = s; b.message = "short"; return b; }(), frame));
  // Each of these keys does something on the Models list or quits, so a key that slipped past the
  // box would show in the state or in the result.
  const std::vector<tui::KeyEvent> keys = {key(tui::Key::Down), ch('j'), ch('c'), ch('g'), ch('d'), ch('x'),
                                           ch('R'), ch('3'), ch('q'), key(tui::Key::Esc)};
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(i);
    // The message, boxed.
    s.selected = 1;
    s.message = refusal;
    // handle_key gets no frame size and cannot tell by itself whether the message was boxed; this
    // flag tells it. The test sets it next to the message.
    s.message_boxed = true;
    EXPECT_FALSE(tui::is_quit_key(s, keys[i]));
    EXPECT_FALSE(tui::handle_key(s, keys[i]));
    EXPECT_FALSE(s.message);
    EXPECT_EQ(s.view, 2);
    // The middle row is selected to begin with, so a move in either direction would be noticed.
    EXPECT_EQ(s.selected, 1u);
    EXPECT_FALSE(s.pending_removal);
    // The question, boxed: any key but y drops it, and does nothing else.
    s.pending_confirm = tui::ViewState::Confirm{tui::OpRequest{"engine.reset", json::object()}, "(y/n) " + refusal};
    EXPECT_FALSE(tui::is_quit_key(s, keys[i]));
    EXPECT_FALSE(tui::handle_key(s, keys[i]));
    EXPECT_FALSE(s.pending_confirm);
    EXPECT_EQ(s.message, "engine.reset: not changed");
    EXPECT_EQ(s.view, 2);
    EXPECT_EQ(s.selected, 1u);
  }
  // In the footer, the key clears the message and acts.
  s.message = "short";
  s.message_boxed = false;
  // The selection is still 1 after the loop, so Down moves it to 2: one key both clears the short
  // message and acts.
  EXPECT_FALSE(tui::handle_key(s, key(tui::Key::Down)));
  EXPECT_FALSE(s.message);
  EXPECT_EQ(s.selected, 2u);
  s.message = "short";
  EXPECT_EQ(tui::handle_key(s, ch('c'))->op, "models.cancel");
}

TEST(TuiKeys, ModelOperations) {
  tui::ViewState s = connected();
  s.view = 2;
  // No data: no model is selected, so d, c and x do nothing; g and R still ask.
  EXPECT_FALSE(tui::handle_key(s, ch('d')));
  EXPECT_FALSE(tui::handle_key(s, ch('x')));
  EXPECT_FALSE(s.pending_removal);
  // A reset and the guards concern no single model, so they need no selection. The reset sends an
  // empty object as its body.
  auto reset = tui::handle_key(s, ch('R'));
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->op, "engine.reset");
  EXPECT_EQ(reset->body, json::object());
  // "g" sends the opposite of the known setting. Without an engine document the guards count as
  // on, so the request turns them off.
  auto guards = tui::handle_key(s, ch('g'));
  ASSERT_TRUE(guards);
  EXPECT_EQ(guards->body, (json{{"enabled", false}}));
  s.snapshot.engine = json{{"guardsEnabled", false}};
  EXPECT_EQ(tui::handle_key(s, ch('g'))->body, (json{{"enabled", true}}));
  // Only the boolean false counts as off. The string "false" is taken as on, which again asks to
  // turn them off.
  s.snapshot.engine = json{{"guardsEnabled", "false"}};
  EXPECT_EQ(tui::handle_key(s, ch('g'))->body, (json{{"enabled", false}}));
  // Operation keys are case-sensitive: a reset needs the capital R, the others the small letter.
  for (char32_t c : {U'C', U'X', U'S', U'G', U'r'}) EXPECT_FALSE(tui::handle_key(s, ch(c)));

  s.snapshot.models = models_doc();
  s.selected = 1;
  auto down = tui::handle_key(s, ch('d'));
  ASSERT_TRUE(down);
  EXPECT_EQ(down->op, "models.download");
  EXPECT_EQ(down->body, (json{{"id", "cohere"}}));
  EXPECT_EQ(tui::handle_key(s, ch('c'))->op, "models.cancel");

  // Removal asks first; "y" answers, anything else cancels and does nothing.
  EXPECT_FALSE(tui::handle_key(s, ch('x')));
  EXPECT_EQ(s.pending_removal, "cohere");
  // Tab is used up by the question: it cancels the removal and does not switch the view as well.
  EXPECT_FALSE(tui::handle_key(s, key(tui::Key::Tab)));
  EXPECT_FALSE(s.pending_removal);
  EXPECT_EQ(s.view, 2);
  tui::handle_key(s, ch('x'));
  auto remove = tui::handle_key(s, ch('y'));
  ASSERT_TRUE(remove);
  EXPECT_EQ(remove->op, "models.remove");
  EXPECT_EQ(remove->body, (json{{"id", "cohere"}}));

  // The language prompt: q and Ctrl+C type, Backspace erases, Enter sends.
  EXPECT_FALSE(tui::handle_key(s, ch('s')));
  // An empty string means the prompt is open with nothing typed; no value means it is closed. The
  // two must not be confused, since typing and quitting depend on it.
  EXPECT_EQ(s.language_input, "");
  EXPECT_FALSE(tui::is_quit_key(s, ch('q')));
  // While the prompt is open, no letter is a command: "q" and Ctrl+C add their letters, and
  // hyphens and digits are accepted too.
  for (auto k : {ch('f'), ch('r'), ch('q'), tui::KeyEvent{tui::Key::Char, 'c', true, false}, ch('-'), ch('9')})
    EXPECT_FALSE(tui::handle_key(s, k));
  EXPECT_EQ(s.language_input, "frqc-9");
  // Four Backspaces remove "qc-9" from the six characters typed.
  for (int i = 0; i < 4; ++i) tui::handle_key(s, key(tui::Key::Backspace));
  EXPECT_EQ(s.language_input, "fr");
  auto lang = tui::handle_key(s, key(tui::Key::Enter));
  ASSERT_TRUE(lang);
  EXPECT_EQ(lang->op, "engine.language");
  EXPECT_EQ(lang->body, (json{{"language", "fr"}, {"model", "cohere"}}));
  EXPECT_FALSE(s.language_input);

  // With no model selected only the language goes; empty sends nothing.
  s.selected = 5;
  tui::handle_key(s, ch('s'));
  tui::handle_key(s, ch('d'));
  tui::handle_key(s, ch('e'));
  EXPECT_EQ(tui::handle_key(s, key(tui::Key::Enter))->body, (json{{"language", "de"}}));
  tui::handle_key(s, ch('s'));
  // Backspace in an empty prompt leaves it open, so the Enter after it still gets the message
  // about the absent language.
  tui::handle_key(s, key(tui::Key::Backspace));
  EXPECT_FALSE(tui::handle_key(s, key(tui::Key::Enter)));
  EXPECT_EQ(s.message, "No language given");
  // Esc, a space or an arrow closes the prompt without sending.
  for (auto k : {key(tui::Key::Esc), ch(' '), key(tui::Key::Up), ch('.')}) {
    tui::handle_key(s, ch('s'));
    tui::handle_key(s, ch('a'));
    EXPECT_FALSE(tui::handle_key(s, k));
    EXPECT_FALSE(s.language_input);
  }
}

TEST(TuiKeys, ADownloadIsStartedAndItsFailureShowsLater) {
  // Only a download is merely started when the daemon accepts it.
  EXPECT_EQ(tui::accepted_message(tui::model_op_request("models.download", "a")), "models.download: started");
  EXPECT_EQ(tui::accepted_message(tui::model_op_request("models.remove", "a")), "models.remove: done");
  EXPECT_EQ(tui::accepted_message({"guards.set", json{{"enabled", false}}}), "guards.set: done");

  tui::ViewState s = connected();
  s.view = 2;
  // Wraps the rows into a whole models document, because follow_downloads reads the snapshot and
  // not a bare array.
  auto list = [](const char* rows) { return json::parse(std::string(R"({"models": )") + rows + "}"); };
  for (const char* id : {"a", "b", "c", "d"}) tui::note_accepted(s, tui::model_op_request("models.download", id));
  tui::note_accepted(s, tui::model_op_request("models.download", "a"));  // pressed twice: followed once
  tui::note_accepted(s, tui::model_op_request("models.cancel", "e"));
  EXPECT_EQ(s.started_downloads, (std::vector<std::string>{"a", "b", "c", "d"}));
  s.message = "models.download: started";

  // No model list (a fetch failed): nothing is decided.
  s.snapshot.models = nullptr;
  // A null document says nothing about the downloads. Taking it for an empty list would forget all
  // four and lose a later failure.
  tui::follow_downloads(s);
  EXPECT_EQ(s.started_downloads.size(), 4u);

  // Running, finished (no download any more), gone from the list.
  s.snapshot.models = list(R"([
    {"id": "a", "download": {"phase": "downloading", "fraction": 0.1}},
    {"id": "b", "download": null, "installed": true},
    {"id": "d", "download": {"phase": "installing"}}])");
  tui::follow_downloads(s);
  // "b" has finished and "c" is gone from the list, so both are dropped without a message;
  // "installing" still counts as running. The order of the rest is kept.
  EXPECT_EQ(s.started_downloads, (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(s.message, "models.download: started");

  // A key cleared the message meanwhile; the failure still reaches the footer.
  tui::handle_key(s, key(tui::Key::Down));
  EXPECT_FALSE(s.message);
  s.snapshot.models = list(R"([
    {"id": "a", "download": {"phase": "failed", "error": "The download did not finish: HTTP 404"}},
    {"id": "d", "download": {"phase": "installing"}}])");
  tui::follow_downloads(s);
  EXPECT_EQ(s.message, "models.download: The download did not finish: HTTP 404");
  // A failed download is no longer followed, so its failure is reported once and does not come
  // back after a key has cleared it.
  EXPECT_EQ(s.started_downloads, (std::vector<std::string>{"d"}));
  EXPECT_EQ(row(draw(s), 29), " models.download: The download did not finish: HTTP 404");
  // The row says failed as it always did.
  EXPECT_EQ(tui::model_table_rows(s.snapshot.models["models"])[0][2], "failed");

  // A failure without a sentence still says it failed; then nothing is followed.
  s.snapshot.models = list(R"([{"id": "d", "download": {"phase": "failed", "error": null}}])");
  tui::follow_downloads(s);
  EXPECT_EQ(s.message, "models.download: failed");
  EXPECT_TRUE(s.started_downloads.empty());
  s.message.reset();
  // The list still says failed, but nothing is followed any more, so the cleared message stays
  // cleared.
  tui::follow_downloads(s);
  EXPECT_FALSE(s.message);
}

TEST(TuiKeys, ResetAndLanguageRoutesAskBeforeADownload) {
  // A whisper-cli daemon; the recommended engine runs once its files are fetched.
  tui::ViewState s = connected();
  s.view = 2;
  // A reset would go from the pinned whisper-cli to the recommended "auto". That difference is
  // what makes the question necessary.
  s.snapshot.engine = json{{"engine", "whisper-cli"}, {"pinned", "whisper-cli"}, {"recommended", "auto"}};
  // The sizes appear rounded in the questions: 147951465 bytes as 148 MB and 77691713 as 78 MB.
  s.snapshot.models = json::parse(R"({"models": [
    {"id": "ggml-base", "sizeBytes": 147951465, "installed": false, "download": null},
    {"id": "ggml-tiny", "sizeBytes": 77691713, "installed": false,
     "download": {"phase": "failed", "error": "The download did not finish: HTTP 404."}},
    {"id": "mine", "sizeBytes": 999, "installed": true, "download": null}]})");
  // Builds an engines document around one variable row. The row is taken by value, so adding its
  // id does not touch the caller's.
  auto engines = [](json auto_row) {
    auto_row["id"] = "auto";
    return json{{"engines", json::array({json{{"id", "whisper-cli"}, {"ready", true}, {"status", "ready"}}, auto_row})}};
  };
  // Ready with status "missing" means jobs can run but have to fetch files first; not ready means
  // they fail. Each leads to its own question, and only ready in both fields leads to none.
  const json fetches = engines({{"ready", true}, {"status", "missing"},
                                {"detail", "jobs in a Parakeet language first fetch its 4 files (670 MB)"}});
  // This detail ends in a full stop and the one above does not. The questions expected below have
  // exactly one after either.
  const json broken = engines({{"ready", false}, {"status", "unavailable"}, {"detail", "no speech library."}});
  const json ready = engines({{"ready", true}, {"status", "ready"}, {"detail", nullptr}});
  const tui::OpRequest reset{"engine.reset"};
  auto language = [](const char* model) { return tui::OpRequest{"engine.language", {{"language", "fr"}, {"model", model}}}; };
  struct Case {
    const char* name;
    tui::OpRequest request;
    json document;
    std::optional<std::string> question;
  } cases[] = {
      {"reset to an engine that fetches", reset, fetches,
       "(y/n) Back to the recommended routing? auto needs a download first: jobs in a Parakeet language first fetch "
       "its 4 files (670 MB). Without internet access its jobs fail."},
      {"reset to an engine that cannot run", reset, broken,
       "(y/n) Back to the recommended routing? auto is not ready here: no speech library. Jobs fail until it is."},
      {"reset to a ready engine", reset, ready, std::nullopt},
      {"reset without the models document", reset, nullptr, std::nullopt},
      {"a model that is not installed", language("ggml-base"), nullptr,
       "(y/n) Use ggml-base for fr? It is not installed: jobs in that language download it first (148 MB). Without "
       "internet access they fail."},
      {"a model whose download failed", language("ggml-tiny"), nullptr,
       "(y/n) Use ggml-tiny for fr? It is not installed: jobs in that language download it first (78 MB); its last "
       "download failed: The download did not finish: HTTP 404. Without internet access they fail."},
      {"an installed model", language("mine"), nullptr, std::nullopt},
      {"clearing the route", tui::OpRequest{"engine.language", {{"language", "fr"}}}, nullptr, std::nullopt},
      {"another operation", tui::OpRequest{"guards.set", {{"enabled", false}}}, fetches, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tui::confirm_question(s, c.request, c.document), c.question) << c.name;
    // A confirmed request is never asked about again. Without this flag the "y" would send the
    // same change back into the same question.
    tui::OpRequest confirmed = c.request;
    confirmed.confirmed = true;
    EXPECT_EQ(tui::confirm_question(s, confirmed, c.document), std::nullopt) << c.name;
  }
  // Only the reset needs the engines document. A language route is decided from the models already
  // in the snapshot, which is why its cases pass null.
  EXPECT_TRUE(tui::asks_with_engines(s, reset));
  EXPECT_FALSE(tui::asks_with_engines(s, language("ggml-base")));

  // The recommended engine already in use: a reset asks nothing.
  tui::ViewState in_use = s;
  // Engine and recommendation are the same here, so the reset changes nothing that would need a
  // download.
  in_use.snapshot.engine = json{{"engine", "auto"}, {"pinned", nullptr}, {"recommended", "auto"}};
  EXPECT_EQ(tui::confirm_question(in_use, reset, fetches), std::nullopt);
  // A start-up option decides the engine: the daemon refuses and says why, so
  // nothing is asked first.
  tui::ViewState fixed = s;
  fixed.snapshot.engine["fixedBy"] = "--backend";
  EXPECT_FALSE(tui::asks_with_engines(fixed, reset));
  EXPECT_EQ(tui::confirm_question(fixed, reset, fetches), std::nullopt);

  // The question waits in the footer; "n" drops the change, "y" gives it back confirmed.
  s.pending_confirm = tui::ViewState::Confirm{reset, *tui::confirm_question(s, reset, fetches)};
  // The frame is 200 wide so that the question stands in the footer; 56 characters are enough to
  // recognise it.
  EXPECT_EQ(row(draw(s, 200), 29).substr(0, 56), " (y/n) Back to the recommended routing? auto needs a dow");
  EXPECT_FALSE(tui::is_quit_key(s, ch('q')));
  EXPECT_FALSE(tui::handle_key(s, ch('n')));
  EXPECT_FALSE(s.pending_confirm);
  EXPECT_EQ(s.message, "engine.reset: not changed");
  // The text is irrelevant here: handle_key looks at the pending request, not at the wording.
  s.pending_confirm = tui::ViewState::Confirm{reset, "?"};
  EXPECT_FALSE(tui::handle_key(s, ch('q')));
  EXPECT_FALSE(s.pending_confirm);
  s.pending_confirm = tui::ViewState::Confirm{reset, "?"};
  // "y" returns the stored request with `confirmed` set, and clears the question in the same step.
  auto yes = tui::handle_key(s, ch('y'));
  ASSERT_TRUE(yes);
  EXPECT_EQ(yes->op, "engine.reset");
  EXPECT_TRUE(yes->confirmed);
  EXPECT_FALSE(s.pending_confirm);
}

TEST(TuiKeys, TerminalBytes) {
  struct Case {
    // Needed beside the code because the ranges overlap: ncurses numbers its function keys from
    // 0x101 up, where ordinary characters have their code points too.
    bool function;
    std::uint32_t code;
    std::optional<tui::KeyEvent> key;
  };
  // Two empty results are equal, one empty and one not are different. Only when both have a value
  // are the four fields compared, so a lost modifier is noticed.
  auto same = [](const std::optional<tui::KeyEvent>& a, const std::optional<tui::KeyEvent>& b) {
    if (!a || !b) return !a && !b;
    return a->key == b->key && a->ch == b->ch && a->ctrl == b->ctrl && a->shift == b->shift;
  };
  // Ctrl+C is the one control byte here that keeps its letter; 0x1c becomes Other with Ctrl. Both
  // Backspace bytes and both line ends give the same key. A resize is no key at all and gives
  // nothing, while an unhandled function key gives Other.
  const std::vector<Case> cases = {
      {false, 'q', ch('q')},
      {false, 0x03, tui::KeyEvent{tui::Key::Char, 'c', true, false}},
      {false, 0x7f, key(tui::Key::Backspace)},
      {false, 0x08, key(tui::Key::Backspace)},
      {true, KEY_BACKSPACE, key(tui::Key::Backspace)},
      {false, '\t', key(tui::Key::Tab)},
      {false, '\r', key(tui::Key::Enter)},
      {false, '\n', key(tui::Key::Enter)},
      {true, KEY_ENTER, key(tui::Key::Enter)},
      {false, 0x1b, key(tui::Key::Esc)},
      {true, KEY_BTAB, tui::KeyEvent{tui::Key::BackTab, 0, false, true}},
      {true, KEY_UP, key(tui::Key::Up)},
      {true, KEY_DOWN, key(tui::Key::Down)},
      {true, KEY_RESIZE, std::nullopt},
      {true, KEY_F(1), key(tui::Key::Other)},
      {false, 0x1c, tui::KeyEvent{tui::Key::Other, 0, true, false}},
      {false, 0xe9, ch(0xe9)},
  };
  for (const Case& c : cases) EXPECT_TRUE(same(tui::key_from_terminal(c.function, c.code), c.key)) << c.code;
}

TEST(TuiTerminal, EntryAndColourChoice) {
  // The plus sign turns the lambda into a plain function pointer. This fixed list takes the place
  // of the installed terminal descriptions, so the table below gives the same result on any
  // machine.
  auto usable = +[](const char* name) {
    const std::string n = name;
    return n == "xterm" || n == "xterm-256color" || n == "xterm-direct" || n == "tmux-256color" || n == "tmux-direct" ||
           n == "screen" || n == "linux";
  };
  struct Case {
    const char* term;
    const char* colorterm;
    const char* name;
  };
  // COLORTERM counts only as "truecolor" or "24bit", and then replaces the suffix by "-direct" if
  // that entry is usable; "screen" and "linux" have none and stay. An unusable, empty or unset
  // TERM becomes "xterm" first, which can still turn into "xterm-direct".
  for (const Case& c : std::vector<Case>{{"xterm-256color", nullptr, "xterm-256color"},
                                         {"xterm-256color", "truecolor", "xterm-direct"},
                                         {"tmux-256color", "24bit", "tmux-direct"},
                                         {"tmux-256color", "yes", "tmux-256color"},
                                         {"screen", "truecolor", "screen"},
                                         {"linux", "truecolor", "linux"},
                                         {"dumb", nullptr, "xterm"},
                                         {"dumb", "truecolor", "xterm-direct"},
                                         {"no-such-terminal", nullptr, "xterm"},
                                         {nullptr, nullptr, "xterm"},
                                         {"", nullptr, "xterm"}})
    EXPECT_EQ(tui::terminal_name(c.term, c.colorterm, usable), c.name) << (c.term ? c.term : "(unset)");
  // The real descriptions: "dumb" cannot address the cursor.
  EXPECT_FALSE(tui::terminfo_usable("dumb"));
  EXPECT_FALSE(tui::terminfo_usable("no-such-terminal"));
  EXPECT_TRUE(tui::terminfo_usable("xterm"));
  EXPECT_TRUE(tui::terminfo_usable("tmux-direct")) << "ncurses-term is installed";

  // In direct colour the number is the RGB value itself, packed into 24 bits.
  EXPECT_EQ(tui::colour_number(tui::kAccent, 0x1000000, true), 0xCCF13F);
  // The colour cube starts at 16 and has six steps per channel. CC, F1 and 3F are nearest to steps
  // 4, 5 and 1, so the number is 16 + 36 * 4 + 6 * 5 + 1 = 191.
  EXPECT_EQ(tui::colour_number(tui::kAccent, 256, false), 191);  // #d7ff5f
  // 236 lies in the grey ramp that follows the colour cube in the 256-colour palette.
  EXPECT_EQ(tui::colour_number(tui::kFooterBackground, 256, false), 236);
  EXPECT_EQ(tui::colour_number(tui::kAccent, 8, false), 3);
  // 16 colours are treated like 8: the result stays among the first eight numbers.
  EXPECT_EQ(tui::colour_number(tui::kAccent, 16, false), 3);
  EXPECT_EQ(tui::colour_number(tui::kFooterBackground, 16, false), 0);
}

// ---------------------------------------------------------------- fetching

namespace {

// The link carries a token on purpose, so that the test below can show that fetching does not send
// it. The short connect timeout keeps the tests without a daemon quick.
model_control::DaemonLink link_to(const std::string& base) {
  return model_control::DaemonLink{base, "token", config::http_client_builder().connect_timeout(std::chrono::milliseconds(700)).build()};
}

}  // namespace

TEST(TuiFetch, NineDocumentsInOrderWithoutToken) {
  test::StandIn daemon;
  daemon.get("/api/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version":"0.7.4"})", "application/json");
  });
  daemon.get("/api/jobs", [](const httplib::Request&, httplib::Response& res) {
    // The status is an error but the body is valid JSON, which separates the two questions: the
    // document is kept by its body, not by its status.
    res.status = 500;
    res.set_content(R"({"error":"x"})", "application/json");
  });
  daemon.get("/api/metrics/history", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>not json</html>", "text/html");
  });
  daemon.get("/api/models/ops/(.*)", [](const httplib::Request& req, httplib::Response& res) {
    // Each answer names the operation asked for, so a document stored in the wrong slot is
    // noticed.
    res.set_content(json{{"op", req.matches[1].str()}}.dump(), "application/json");
  });
  daemon.start();
  tui::Snapshot snap;
  // A value from an earlier fetch: it has to be replaced even when the new answer has no document.
  snap.update = "stale";
  tui::fetch_snapshot(link_to(daemon.url()), snap);
  EXPECT_TRUE(snap.connected);
  EXPECT_EQ(snap.status, (json{{"version", "0.7.4"}}));
  EXPECT_EQ(snap.jobs, (json{{"error", "x"}})) << "an error body is the document";
  EXPECT_EQ(snap.models, (json{{"op", "catalog.list"}}));
  EXPECT_EQ(snap.routing, (json{{"op", "catalog.routing"}}));
  EXPECT_EQ(snap.engine, (json{{"op", "engine.show"}}));
  EXPECT_TRUE(snap.update.is_null()) << "a 404 without JSON replaces the old value with null";
  // A successful status does not help a body that is no JSON; the slot becomes null.
  EXPECT_TRUE(snap.metrics.is_null());
  const auto got = daemon.requests();
  ASSERT_EQ(got.size(), 9u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].method, "GET");
    // The requests follow the order of kSnapshotSlots, with the status first. That order is what
    // lets a fetch stop early when the daemon does not answer.
    EXPECT_EQ(got[i].target, tui::kSnapshotSlots[i].path);
    EXPECT_EQ(got[i].header("x-tavro-csrf"), "");
    EXPECT_EQ(got[i].header("authorization"), "");
    EXPECT_EQ(got[i].header("cookie"), "");
  }
  // The jobs document failed: counts 0 and an empty Jobs table.
  tui::ViewState s;
  // Draws with the fetched documents themselves, so the error body and the null values go through
  // the renderer too.
  s.snapshot = snap;
  s.view = 1;
  const tui::Frame f = draw(s);
  EXPECT_TRUE(row(f, 4).starts_with("┌ Jobs (0) ─"));
  s.view = 0;
  EXPECT_TRUE(has(draw(s), "Jobs          0 working, 0 queued, 0 failed, 0 done (last 100)"));
  EXPECT_TRUE(has(draw(s), "Activity      -"));
  EXPECT_TRUE(has(draw(s), "CPU, 15 min   no history yet"));
}

TEST(TuiFetch, NoDaemonMeansNotConnectedAndAStuckOneCostsOneWait) {
  // Starts as if an earlier fetch had worked, so that both the flag and the old jobs must be seen
  // to go.
  tui::Snapshot snap;
  snap.connected = true;
  snap.jobs = json{{"jobs", 1}};
  tui::fetch_snapshot(link_to("http://127.0.0.1:" + std::to_string(test::free_port())), snap);
  EXPECT_FALSE(snap.connected);
  EXPECT_TRUE(snap.jobs.is_null());
  // A refused connection gives null, the same as an unusable body; no exception reaches the
  // caller.
  EXPECT_TRUE(tui::get_json(link_to("http://127.0.0.1:1"), "/api/status").is_null());

  // A daemon that takes the request and does not answer within the GET's
  // 10 s: that fetch ends there, and the later slots are not asked for.
  test::StandIn stuck;
  // Atomic because the handler reads it on a thread of the server while the test sets it here.
  std::atomic<bool> release{false};
  stuck.get("/api/status", [&](const httplib::Request&, httplib::Response& res) {
    // 1500 steps of 10 ms are up to 15 s, longer than the 10 s the GET waits. The flag ends the
    // wait early once the fetch has returned.
    for (int i = 0; i < 1500 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.set_content("{}", "application/json");
  });
  // The other paths would answer at once, so the single request counted at the end shows that they
  // were not asked, not that they failed. It is registered second because the first matching
  // handler wins.
  stuck.get("/api/(.*)", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  stuck.start();
  snap.metrics = json{{"summary", "old"}};
  tui::fetch_snapshot(link_to(stuck.url()), snap);
  release = true;
  EXPECT_FALSE(snap.connected);
  // Slots that were not asked for are emptied as well; old figures beside "not connected" would
  // look current.
  EXPECT_TRUE(snap.metrics.is_null());
  EXPECT_EQ(stuck.requests().size(), 1u);
}

TEST(TuiRequests, OperationBodies) {
  const tui::OpRequest r = tui::model_op_request("models.download", "m");
  EXPECT_EQ(r.op, "models.download");
  EXPECT_EQ(r.body, (json{{"id", "m"}}));
  // A request built from its name alone has an empty object as its body, not null.
  EXPECT_TRUE(tui::OpRequest{"engine.reset"}.body.is_object());
}
