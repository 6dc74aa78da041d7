/*
 * Fetches nine JSON documents from the local daemon into a Snapshot, draws that snapshot and the
 * rest of the ViewState into a grid of character cells, and turns key presses into state changes
 * or requests. Drawing reads the state through a const reference; key handling writes it and hands
 * back an OpRequest for the caller to send. Before sending, the caller can ask confirm_question
 * for a y/n text; once confirmed, the request comes back out of handle_key. After sending,
 * note_accepted and follow_downloads track downloads across later snapshots. Small JSON readers
 * turn missing or mistyped members into null, empty or zero, so a partial snapshot still draws.
 */
#include "tui.h"

#include <algorithm>
#include <cmath>

#include <date/date.h>
#include <fmt/format.h>

#include "build_trust.h"
#include "main_app.h"
#include "models.h"
#include "platform/text_utf8.h"

namespace quillfen::tui {

using nlohmann::json;

// ===========================================================================
// Data from the local API

const std::array<SnapshotSlot, 9> kSnapshotSlots = {{
    {"/api/status", &Snapshot::status},
    {"/api/jobs", &Snapshot::jobs},
    {"/api/models/ops/catalog.list", &Snapshot::models},
    {"/api/models/ops/catalog.routing", &Snapshot::routing},
    {"/api/models/ops/engine.show", &Snapshot::engine},
    {"/api/activity", &Snapshot::activity},
    {"/api/priority", &Snapshot::priority},
    {"/api/update/status", &Snapshot::update},
    {"/api/metrics/history", &Snapshot::metrics},
}};

namespace {

// Applies to each request on its own. fetch_snapshot stops asking after the first timeout, so a
// daemon that hangs costs one such wait and not nine, 10 seconds instead of 90.
constexpr auto kGetTimeout = std::chrono::seconds(10);

// The document is null when no answer came and a discarded value when the body was not JSON, so a
// user of this must test for discarded before storing it.
struct Fetched {
  json doc;
  bool timed_out = false;
};

// Turns standard exceptions into an empty result, so the callers need no error handling. The HTTP
// status is not looked at here: an error reply with a JSON body comes back as a document like any
// other.
Fetched fetch_one(const model_control::DaemonLink& link, std::string_view path) {
  try {
    auto request = http::ClientRequest::get(link.base_url + std::string(path));
    request.timeout(kGetTimeout);
    auto response = link.client.send(request);
    // The last argument turns parse exceptions off. A malformed body therefore does not count as a
    // timeout, and fetch_snapshot goes on to the next path.
    return {json::parse(response.body, nullptr, false)};
  } catch (const http::TransportError& e) {
    // Timeouts are told apart from other transport errors because they alone make fetch_snapshot
    // give up on the remaining paths; a failure of another kind just leaves its own slot null.
    return {nullptr, e.is_timeout()};
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

// Timeout, failed connection and unreadable body all come back as null, so a caller cannot tell
// them apart, nor from a body that is the JSON word null.
json get_json(const model_control::DaemonLink& link, std::string_view path) {
  json doc = fetch_one(link, path).doc;
  // A body that is not JSON parses to a "discarded" value; it counts as none.
  return doc.is_discarded() ? json(nullptr) : doc;
}

// Overwrites every slot on each call, so nothing from the previous fetch survives a failure. A
// view then shows dashes or an empty table and not old data.
void fetch_snapshot(const model_control::DaemonLink& link, Snapshot& snapshot) {
  bool stuck = false;
  for (size_t i = 0; i < kSnapshotSlots.size(); ++i) {
    json& slot = snapshot.*kSnapshotSlots[i].slot;
    // Once one request has timed out, the rest are set to null without being sent. If the third
    // path times out, the first two documents stay, the third is null, and the other six are
    // cleared here.
    if (stuck) {
      slot = nullptr;
    } else {
      Fetched f = fetch_one(link, kSnapshotSlots[i].path);
      slot = f.doc.is_discarded() ? json(nullptr) : std::move(f.doc);
      stuck = f.timed_out;
    }
    // The connection is judged by the first slot alone, so the status path must stay first in
    // kSnapshotSlots. A later failure leaves the view connected with some parts empty.
    if (i == 0) snapshot.connected = !snapshot.status.is_null();
  }
}

// The model goes under "id", the member note_accepted looks for. The language request built in
// handle_key uses "model" instead.
OpRequest model_op_request(std::string_view op, std::string_view model_id) {
  return {std::string(op), json{{"id", model_id}}};
}

namespace {
constexpr std::string_view kDownload = "models.download";
}  // namespace

// An accepted download has merely begun, so it reads "started"; how it ends is found later by
// follow_downloads. Every other operation reads "done".
std::string accepted_message(const OpRequest& request) {
  return fmt::format("{}: {}", request.op, request.op == kDownload ? "started" : "done");
}

// Remembers a download that the daemon accepted, so that its failure can be reported later. An id
// is held once however often it is requested, and a request without a string id is ignored.
void note_accepted(ViewState& state, const OpRequest& request) {
  if (request.op != kDownload) return;
  const auto id = request.body.find("id");
  if (id == request.body.end() || !id->is_string()) return;
  auto& started = state.started_downloads;
  if (std::find(started.begin(), started.end(), id->get<std::string>()) == started.end())
    started.push_back(id->get<std::string>());
}

// ===========================================================================
// Frames

Frame::Frame(int width, int height)
    : width_(std::max(width, 0)), height_(std::max(height, 0)), cells_(static_cast<size_t>(width_ * height_)) {}

// Answers the number of cells used, which lets a caller place the next text right after it. A
// start left of the frame or on a row outside it draws nothing and gives 0; text past the right
// limit is cut.
int Frame::put(int x, int y, std::string_view text, const Style& style, int max_cells) {
  if (y < 0 || y >= height_ || x < 0) return 0;
  // The tighter of the caller's limit and the frame edge wins: at x 76 in a frame 80 wide, a limit
  // of 10 leaves 4 cells. A negative limit counts as zero.
  const int limit = std::min(x + std::max(max_cells, 0), width_);
  int at = x;
  const std::string clean = utf8::printable(text);
  for (const utf8::Piece& p : utf8::pieces(clean)) {
    const int cells = static_cast<int>(p.cells);
    if (cells == 0) {
      // A combining mark joins the character before it.
      if (at > x) {
        // Steps back over the empty cells that a wide character leaves behind it. With a two-cell
        // character at column 5, the next position is 7 and column 6 is empty, so the mark is
        // added to column 5.
        int base = at - 1;
        while (base > x && cell(base, y).text.empty()) --base;
        cell(base, y).text.append(p.bytes);
      }
      continue;
    }
    // A wide character that would cross the limit is left out whole, and the text ends there, even
    // if a narrower one after it would fit.
    if (at + cells > limit) break;
    cell(at, y) = {std::string(p.bytes), style};
    // The further cells of a wide character hold no text, so row() joins the cells without gaps,
    // but they carry the style so that a reversed or coloured run stays unbroken.
    for (int k = 1; k < cells; ++k) cell(at + k, y) = {"", style};
    at += cells;
  }
  return at - x;
}

// Changes the style and leaves the text alone. Unlike put, it accepts a start left of the frame
// and clips it. The footer and the selected table row use it to style cells their text does not
// reach.
void Frame::restyle(int x, int y, int w, const Style& style) {
  if (y < 0 || y >= height_) return;
  for (int i = std::max(x, 0); i < std::min(x + w, width_); ++i) cell(i, y).style = style;
}

// Puts default cells back inside the part of the rectangle that lies in the frame. Boxes drawn
// over other content depend on this, as put leaves the cells it does not write as they were.
void Frame::clear(Rect r) {
  for (int y = std::max(r.y, 0); y < std::min(r.y + r.h, height_); ++y)
    for (int x = std::max(r.x, 0); x < std::min(r.x + r.w, width_); ++x) cell(x, y) = Cell{};
}

std::string Frame::row(int y) const {
  std::string out;
  for (int x = 0; x < width_; ++x) out += at(x, y).text;
  return out;
}

std::string Frame::text() const {
  std::string out;
  for (int y = 0; y < height_; ++y) out += row(y) + "\n";
  return out;
}

// ===========================================================================
// Text functions

std::string value_text(const json& value) {
  if (value.is_null()) return "-";
  if (value.is_string()) return value.get<std::string>();
  // Numbers, booleans, arrays and objects come out as compact JSON, for example true or [1,2],
  // while strings above lose their quotes. The replace handler keeps a string with invalid UTF-8
  // inside such a value from throwing in the middle of drawing.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Zero stands for an unknown size, since size_bytes gives 0 for a missing, negative or fractional
// value.
std::string size_text(std::uint64_t n) {
  return n == 0 ? "-" : models::size_text(n);
}

// The object {"fr": "a", "de": null} gives "de=-" and "fr=a". A value that is not an object gives
// no entries, which Settings shows as "none".
std::vector<std::string> override_entries(const json& object) {
  std::vector<std::string> out;
  if (!object.is_object()) return out;
  // The reader keeps members ordered by name, byte by byte.
  for (const auto& [name, value] : object.items()) out.push_back(fmt::format("{}={}", name, value_text(value)));
  return out;
}

namespace {

// Answers a reference into the document, or to one shared null, so calls can be nested without
// checks: a missing outer member makes the inner one null too. The document must outlive the
// result, so do not pass a temporary whose member is kept.
const json& member(const json& doc, std::string_view key) {
  static const json none;
  if (!doc.is_object()) return none;
  auto it = doc.find(key);
  return it == doc.end() ? none : *it;
}

// Lets callers loop without a check, but a missing list and an empty one look the same. Where that
// difference matters, as in follow_downloads, member is used instead.
const json& array_member(const json& doc, std::string_view key) {
  static const json empty = json::array();
  const json& m = member(doc, key);
  return m.is_array() ? m : empty;
}

std::string text_member(const json& doc, std::string_view key) {
  const json& m = member(doc, key);
  return m.is_string() ? m.get<std::string>() : std::string();
}

// A missing or non-boolean value equals neither true nor false, so the flag a caller tests decides
// the default: guards tested against false show "on" when unknown, and backendReady tested against
// true shows "not ready".
bool exactly(const json& value, bool flag) { return value.is_boolean() && value.get<bool>() == flag; }

double number_or_zero(const json& value) { return value.is_number() ? value.get<double>() : 0.0; }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// Compares the followed ids with the newest models document and keeps those still under way. It
// has to run after fetch_snapshot has replaced the snapshot, or it judges by old phases.
void follow_downloads(ViewState& state) {
  const json& models = member(state.snapshot.models, "models");
  if (!models.is_array()) return;  // nothing known now: keep following
  std::erase_if(state.started_downloads, [&](const std::string& id) {
    const auto row = std::find_if(models.begin(), models.end(), [&](const json& m) {
      const json& mid = member(m, "id");
      return mid.is_string() && mid.get<std::string>() == id;
    });
    // A model that left the list has no phase to report, so it is dropped without a message.
    if (row == models.end()) return true;
    const json& download = member(*row, "download");
    const json& phase = member(download, "phase");
    // No phase at all counts as finished, just like "done".
    if (!phase.is_string() || phase.get<std::string>() == "done") return true;
    if (phase.get<std::string>() != "failed") return false;
    const json& error = member(download, "error");
    // There is room for one message, so when two downloads fail in the same pass the one handled
    // last is shown. Each failed id is dropped here, so its failure is reported once.
    state.message = fmt::format("{}: {}", kDownload, error.is_string() ? error.get<std::string>() : "failed");
    return true;
  });
}

// The table draws models in document order, so the selected row number is also the index into the
// list. A selection beyond the list, or a row without a string id, gives nothing.
std::optional<std::string> selected_model_id(const ViewState& state) {
  const json& models = member(state.snapshot.models, "models");
  if (!models.is_array() || state.selected >= models.size()) return std::nullopt;
  const json& id = member(models[state.selected], "id");
  if (!id.is_string()) return std::nullopt;
  return id.get<std::string>();
}

// ===========================================================================
// Table rows

std::vector<Row> job_rows(const json& jobs) {
  std::vector<Row> rows;
  if (!jobs.is_array()) return rows;
  for (const json& job : jobs) {
    std::string title = text_member(job, "title");
    if (title.empty()) title = text_member(job, "episode_id");
    // Progress is a fraction: 0.42 becomes " 42%" and a missing one "  0%". Padding to three
    // digits lines the column up. The cells must keep the order of the header in Painter::jobs.
    rows.push_back({value_text(member(job, "state")),
                    fmt::format("{:>3.0f}%", number_or_zero(member(job, "progress")) * 100), title,
                    text_member(job, "error")});
  }
  return rows;
}

namespace {

// A download that failed or is under way takes precedence over the other facts, so a model being
// fetched again shows "downloading 50%" and not "installed". The phase "done" falls through to the
// checks on the model itself.
std::string model_state(const json& model) {
  const json& download = member(model, "download");
  const json& phase = member(download, "phase");
  if (phase.is_string()) {
    const std::string p = phase.get<std::string>();
    if (p == "failed") return "failed";
    if (p != "done") return fmt::format("{} {:.0f}%", p, number_or_zero(member(download, "fraction")) * 100);
  }
  // A model without files counts as installed; that says nothing of whether
  // it can run here.
  if (exactly(member(model, "runnableHere"), false)) return "not on this computer";
  return exactly(member(model, "installed"), true) ? "installed" : "-";
}

// The catalog's status, except that a model that cannot run here is
// recommended to no one.
std::string model_status(const json& model) {
  std::string status = value_text(member(model, "status"));
  if (status == "recommended" && exactly(member(model, "runnableHere"), false)) return "-";
  return status;
}

// Up to three entries are listed and more are counted: ["en", "de", "*"] gives "en de any", while
// four entries give "4 langs". Each asterisk is replaced, also inside a longer entry.
std::string model_languages(const json& languages) {
  if (!languages.is_array()) return "";
  if (languages.size() > 3) return fmt::format("{} langs", languages.size());
  std::vector<std::string> parts;
  for (const json& l : languages) parts.push_back(value_text(l));
  std::string text = join(parts, " "), out;
  for (char c : text) {
    if (c == '*') {
      out += "any";
    } else {
      out += c;
    }
  }
  return out;
}

// The unsigned test comes first because the JSON library counts unsigned numbers as integers too,
// and a value above the signed range would turn negative when read as signed. Negative and
// fractional values give 0.
std::uint64_t size_bytes(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return 0;
}

// Whole Unix seconds as "MM-DD HH:MM" in UTC; empty outside years 1 BCE-ish
// to 9999 or for anything but an integer.
std::string event_when(const json& at) {
  if (!at.is_number_integer()) return "";
  std::int64_t s;
  // The JSON parser stores non-negative integers as unsigned. The limit is checked before the
  // cast, so a huge value is refused here and cannot wrap to a negative time that passes the later
  // test.
  if (at.is_number_unsigned()) {
    const std::uint64_t u = at.get<std::uint64_t>();
    if (u >= 253'402'300'800ULL) return "";
    s = static_cast<std::int64_t>(u);
  } else {
    s = at.get<std::int64_t>();
  }
  if (s < -377'705'116'800LL || s >= 253'402'300'800LL) return "";
  const date::sys_seconds t{std::chrono::seconds(s)};
  // Floor rounds towards the past, so times before 1970 also get a time of day from 0 to 24 hours:
  // -60 seconds falls on 31 December at 23:59. Plain truncation would give a negative time.
  const auto day = date::floor<date::days>(t);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss hms{t - day};
  // Year and seconds are left out. For 90060 seconds, one day and 3660 seconds, the result is
  // "01-02 01:01".
  return fmt::format("{:02}-{:02} {:02}:{:02}", static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count());
}

}  // namespace

std::vector<Row> model_table_rows(const json& models) {
  std::vector<Row> rows;
  if (!models.is_array()) return rows;
  for (const json& m : models) {
    std::string id = value_text(member(m, "id"));
    // An explicit false is needed for the mark; a model whose document says nothing about
    // verification is listed without it.
    if (exactly(member(m, "verified"), false)) id += " (own)";
    // The cells follow the header in Painter::models, which also measures cell 2 to size the STATE
    // column. Moving a cell means changing both places.
    rows.push_back({id, size_text(size_bytes(member(m, "sizeBytes"))), model_state(m), model_status(m),
                    model_languages(member(m, "languages"))});
  }
  return rows;
}

std::vector<Row> activity_rows(const json& events) {
  std::vector<Row> rows;
  if (!events.is_array()) return rows;
  for (const json& e : events) {
    const json& title = member(e, "title");
    const json& detail = member(e, "detail");
    // The title comes first and the detail stands in for it; with neither, the cell is empty.
    std::string what = title.is_string() ? title.get<std::string>() : detail.is_string() ? detail.get<std::string>() : "";
    rows.push_back({event_when(member(e, "at")), value_text(member(e, "kind")), what});
  }
  return rows;
}

// ===========================================================================
// CPU history

const GlyphTable kBlockLevels = {" ", "\u2581", "\u2582", "\u2583", "\u2584", "\u2585", "\u2586", "\u2587", "\u2588"};
// Indexed by the same levels 0 to 8 as kBlockLevels, so both need nine entries. Some levels share
// a character here, so nearby loads can look alike.
const GlyphTable kAsciiLevels = {" ", "_", ".", ".", ":", ":", "=", "#", "#"};

// Draws one character per sample, so the result is at most `maximum` cells wide. When there are
// more samples, the last ones in the array are kept.
std::string cpu_history(const json& samples, size_t maximum, const GlyphTable& glyphs) {
  if (!samples.is_array() || samples.empty()) return std::string(std::string_view("no history yet").substr(0, maximum));
  const size_t first = samples.size() > maximum ? samples.size() - maximum : 0;
  // The scale never drops below 25, so small loads stay low in the chart and do not fill it. A
  // lone sample of 5 gives 5 / 25 * 8 = 1.6, level 2; with a peak of 80, a sample of 40 gives
  // level 4.
  double top = 25;
  for (size_t i = first; i < samples.size(); ++i) top = std::max(top, number_or_zero(member(samples[i], "cpu")));
  std::string out;
  for (size_t i = first; i < samples.size(); ++i) {
    const json& jobs = member(samples[i], "jobs");
    // The unsigned test also catches counts above the signed range, which the second test would
    // read as negative.
    const bool busy = (jobs.is_number_unsigned() && jobs.get<std::uint64_t>() > 0) ||
                      (jobs.is_number_integer() && jobs.get<std::int64_t>() > 0);
    if (busy) {
      // A sample with jobs running shows a bar in place of its load. Its load still took part in
      // finding the top of the scale above.
      out += "|";
      continue;
    }
    // std::round takes halves away from zero.
    double level = std::round(number_or_zero(member(samples[i], "cpu")) / top * 8);
    // Level 0 is a blank, so an idle sample is raised to 1 and stays visible as a sample. The
    // upper bound keeps the index inside the table.
    level = std::clamp(level, 1.0, 8.0);
    out += glyphs[static_cast<size_t>(level)];
  }
  return out;
}

// Numbers start at 1 to match the digit keys in handle_key: index 0 becomes "1 Overview".
std::vector<std::string> tab_titles(const std::vector<std::string_view>& titles) {
  std::vector<std::string> out;
  for (size_t i = 0; i < titles.size(); ++i) out.push_back(fmt::format("{} {}", i + 1, titles[i]));
  return out;
}

// ===========================================================================
// Drawing

namespace {

// The position is the view number: tabs compares it with the state's view and render casts that
// same number to View. The order here must therefore follow the enumerators.
constexpr std::array<std::string_view, kViewCount> kViewTitles = {"Overview", "Jobs", "Models", "Settings", "Activity"};

constexpr std::string_view kNotConnectedText =
    "Tavro is not running on this computer (or wants a dashboard token).\n\nStart it from the menu bar app, or run "
    "`quillfen` in another terminal. This view retries every 2 seconds.\n\nq quits.";

constexpr std::string_view kHelpText =
    "Tab, Shift-Tab, 1-5   switch views\nUp, Down              select a row\nq, Esc                quit\n\nModels "
    "view\n  d   download (resumes a partial download)\n  x   remove (asks first)\n  c   cancel a running download\n  "
    "s   use the selected model for a language\n  g   transcription guards on/off\n  R   back to the recommended "
    "routing\n\nEverything here is also `quillfen models op`\nand POST /api/models/ops/<op>.\n\nAny key closes this.";

// The box of a question or message too wide for the footer: as wide as
// this, or the whole frame when that is narrower, and as high as its text.
constexpr int kTextBoxWidth = 64;

constexpr std::string_view kSettingsClosing =
    "Change engine choices on Models, or with `quillfen models op`; other settings in the dashboard.";
// While a start-up option decides the engine every engine change is
// refused, so none is offered.
constexpr std::string_view kSettingsClosingEngineFixed = "Other settings are in the dashboard.";

// What decides the engine, for the Settings line: a start-up option that
// fixes it, else the owner's pin, else the recommendation.
std::string engine_source(const json& engine) {
  const std::string fixed_by = text_member(engine, "fixedBy");
  if (!fixed_by.empty()) return "set by " + fixed_by;
  // A missing `pinned` reads as null here, so without an engine document this says "recommended".
  return member(engine, "pinned").is_null() ? "recommended" : "pinned";
}

// The stored choice, with the nice in force beside it; a nice above the
// choice's waits for the next start, as a process may not lower its own.
std::string run_priority_text(const json& status) {
  std::string text = value_text(member(status, "runPriority"));
  const json& nice = member(member(status, "runPriorityEffective"), "nice");
  if (!nice.is_number_integer()) return text;
  const json& wanted = member(status, "runPriorityChoiceNice");
  // A choice of "normal" that wants nice 0 while 10 is in force gives "normal (nice 10 in force
  // until the next start)". If the wanted nice is unknown, the note about the next start is left
  // out.
  const bool waits = wanted.is_number_integer() && nice.get<std::int64_t>() > wanted.get<std::int64_t>();
  return fmt::format("{} (nice {} in force{})", text, nice.get<std::int64_t>(), waits ? " until the next start" : "");
}

// Blank lines are kept: "a\n\nb" gives "a", "" and "b". There is at least one line, even for empty
// text, and a newline at the end adds an empty last one.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    lines.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) return lines;
    start = nl + 1;
  }
}

// Greedy word wrap at spaces; a word longer than the width is cut across
// lines. With `trim`, the spaces that would start a wrapped line are dropped.
std::vector<std::string> wrap(std::string_view line, int width, bool trim) {
  std::vector<std::string> out;
  // Without room there is no output at all. With a width above zero at least one line comes back,
  // so that an empty line of text still takes a row.
  if (width <= 0) return out;
  const size_t w = static_cast<size_t>(width);
  std::string current;
  size_t current_cells = 0;
  std::vector<std::string> tokens;  // words and runs of spaces
  // Splits the line into alternating runs, so "ab  cd" becomes "ab", two spaces and "cd". Keeping
  // the spaces as tokens preserves columns padded with several of them.
  for (size_t i = 0; i < line.size();) {
    size_t j = i;
    const bool space = line[i] == ' ';
    while (j < line.size() && (line[j] == ' ') == space) ++j;
    tokens.emplace_back(line.substr(i, j - i));
    i = j;
  }
  auto flush = [&] {
    out.push_back(current);
    current.clear();
    current_cells = 0;
  };
  for (std::string token : tokens) {
    const bool space = !token.empty() && token[0] == ' ';
    size_t cells = utf8::width(token);
    if (space) {
      // The cell count of the current line stays at or below the width after every token. The
      // unsigned subtractions below rely on this; if it were exceeded they would wrap to huge
      // values.
      if (current_cells + cells <= w) {
        current += token;
        current_cells += cells;
      } else {
        // Spaces at a break end the line; what does not fit starts the next
        // one unless trimmed.
        std::string_view rest = token;
        // With width 5 and "abcd" on the line, a run of three spaces puts one on this line. The
        // other two open the next line, or vanish when trimming. For spaces, bytes and cells are
        // the same count.
        rest.remove_prefix(w - current_cells);
        current.append(w - current_cells, ' ');
        flush();
        if (!trim) {
          current = std::string(rest.substr(0, std::min(rest.size(), w)));
          current_cells = current.size();
        }
      }
      continue;
    }
    // A word that does not fit behind other text moves whole to a new line first; cutting starts
    // once it has a line to itself.
    if (current_cells + cells > w && current_cells > 0) {
      // Drop the spaces that ended this line when trimming.
      if (trim)
        while (!current.empty() && current.back() == ' ') current.pop_back();
      flush();
    }
    std::string_view rest = token;
    // Cuts a word longer than a line: at width 4, "abcdefghij" gives "abcd" and "efgh", and "ij"
    // stays open so that later words can join it.
    while (utf8::width(rest) > w - current_cells) {
      std::string_view part = utf8::fit(rest, w - current_cells);
      // A character wider than the whole line is placed anyway. Otherwise nothing would be taken
      // from the rest and the loop would not end; put then clips it when it is drawn.
      if (part.empty() && current_cells == 0) part = utf8::pieces(rest).front().bytes;  // wider than the line
      current += part;
      rest.remove_prefix(part.size());
      flush();
    }
    current += rest;
    current_cells += utf8::width(rest);
  }
  // Text that ended exactly on a flush adds no empty line, while empty input still gives one.
  if (!current.empty() || out.empty()) out.push_back(current);
  return out;
}

// Holds references, so it must not outlive the frame and the state; render makes one for each
// drawing. Rectangles are in frame coordinates, and methods that draw a block work inside the area
// it answers.
struct Painter {
  Frame& f;
  const ViewState& s;

  // Without colour the base style comes back unchanged, so a selection has to be visible by bold
  // or reversed text alone, as it is in tabs and table.
  Style accent(Style base = {}) const {
    if (s.colour) base.fg = kAccent;
    return base;
  }

  // A bordered, titled block; answers the area inside the borders.
  Rect block(Rect r, std::string_view title) {
    if (r.w <= 0 || r.h <= 0) return {r.x, r.y, 0, 0};
    // Clears the area first, because the loops below write the edges alone and older text would
    // show through inside.
    f.clear(r);
    const int right = r.x + r.w - 1, bottom = r.y + r.h - 1;
    for (int x = r.x; x <= right; ++x) {
      f.put(x, r.y, "─", {}, 1);
      f.put(x, bottom, "─", {}, 1);
    }
    for (int y = r.y; y <= bottom; ++y) {
      f.put(r.x, y, "│", {}, 1);
      f.put(right, y, "│", {}, 1);
    }
    // Corners come last, as both loops above have already put line characters on those four cells.
    f.put(r.x, r.y, "┌", {}, 1);
    f.put(right, r.y, "┐", {}, 1);
    f.put(r.x, bottom, "└", {}, 1);
    f.put(right, bottom, "┘", {}, 1);
    // The title overwrites the top edge but leaves both corners standing, so a block two cells
    // wide has no room for one.
    if (r.w > 2) f.put(r.x + 1, r.y, title, {}, r.w - 2);
    // A block of 80 by 19 at (0, 4) leaves 78 by 17 at (1, 5). Very small blocks answer a zero
    // size, which the drawing methods treat as no room.
    return {r.x + 1, r.y + 1, std::max(r.w - 2, 0), std::max(r.h - 2, 0)};
  }

  // Lines from the top of `r`, not wrapped.
  void lines(Rect r, const std::vector<std::pair<std::string, Style>>& text) {
    for (size_t i = 0; i < text.size() && static_cast<int>(i) < r.h; ++i)
      f.put(r.x, r.y + static_cast<int>(i), text[i].first, text[i].second, r.w);
  }

  void wrapped(Rect r, std::string_view text, bool trim) {
    int y = r.y;
    for (const std::string& line : split_lines(text))
      for (const std::string& part : wrap(line, r.w, trim)) {
        if (y >= r.y + r.h) return;
        f.put(r.x, y++, part, {}, r.w);
      }
  }

  // A table: a bold header row, then the rows, the selected one reversed.
  void table(Rect r, const std::vector<std::string_view>& header, const std::vector<int>& widths,
             const std::vector<Row>& rows) {
    if (r.h <= 0) return;
    auto put_row = [&](int y, const std::vector<std::string>& cells, const Style& style) {
      int x = r.x;
      for (size_t c = 0; c < widths.size() && c < cells.size(); ++c) {
        // The last column that starts inside the area is narrowed to what is left, and columns
        // beyond it are skipped.
        const int w = std::min(widths[c], r.x + r.w - x);
        if (w <= 0) break;
        f.put(x, y, cells[c], style, w);
        // Moves on by the full column width and one blank, whatever the text used, so short or
        // clipped cells do not shift the columns after them.
        x += widths[c] + 1;
      }
    };
    put_row(r.y, std::vector<std::string>(header.begin(), header.end()), Style{true, false, {}, {}});
    const int visible = r.h - 1;
    if (rows.empty() || visible <= 0) return;
    // A refresh can shorten the list below the selected row, so the highlight is held at the last
    // one. The return for empty rows above keeps this subtraction from wrapping.
    const size_t highlight = std::min(s.selected, rows.size() - 1);
    // No scroll position is stored; it follows from the selection. With 10 visible rows and row 12
    // selected the offset is 3, so rows 3 to 12 are drawn with the selected one at the bottom.
    const size_t offset = highlight >= static_cast<size_t>(visible) ? highlight - static_cast<size_t>(visible) + 1 : 0;
    for (size_t i = offset; i < rows.size() && static_cast<int>(i - offset) < visible; ++i) {
      const int y = r.y + 1 + static_cast<int>(i - offset);
      const Style style = i == highlight ? accent(Style{false, true, {}, {}}) : Style{};
      // Styles the full row before the cells are written, so the gaps between columns are reversed
      // as well.
      if (i == highlight) f.restyle(r.x, y, r.w, style);
      put_row(y, rows[i], style);
    }
  }

  // Widths of `shares` columns sharing what the fixed ones leave.
  static std::vector<int> widths(int total, const std::vector<int>& fixed, const std::vector<int>& shares) {
    // One blank goes between neighbouring columns. For 78 cells with fixed {8, 5} and shares {2,
    // 1}, three blanks and 13 fixed cells leave 62, which become 41 and 21.
    int rest = total - static_cast<int>(fixed.size() + shares.size() - 1);
    for (int w : fixed) rest -= w;
    rest = std::max(rest, 0);
    int all = 0;
    for (int s : shares) all += s;
    std::vector<int> out(fixed);
    int given = 0;
    for (size_t i = 0; i < shares.size(); ++i) {
      // The last share takes whatever is left, so rounding down in the division loses no cell and
      // the columns fill the width.
      int w = i + 1 == shares.size() ? rest - given : rest * shares[i] / all;
      given += w;
      out.push_back(w);
    }
    return out;
  }

  void header(Rect r) {
    const bool on = s.snapshot.connected;
    const Snapshot& snap = s.snapshot;
    std::vector<std::pair<std::string, Style>> left;
    for (auto& line : main::banner_lines(s.glyphs)) left.push_back({line, {}});
    lines({r.x, r.y, std::min(46, r.w), r.h}, left);

    std::string daemon = "not running", pairing = "-";
    if (on) {
      const std::string own(build::version());
      const json& version = member(snap.status, "version");
      // A status without a version string is taken to come from a daemon too old to send one.
      if (!version.is_string()) {
        daemon = "running, older than 0.7.3";
      } else if (version.get<std::string>() == own) {
        daemon = "running";
      } else {
        daemon = fmt::format("running {} (this view {})", version.get<std::string>(), own);
      }
      // In account mode `phonePaired` only says that one of the account's
      // phones is live; the daemon is paired to the account.
      if (const json& mode = member(snap.status, "mode"); mode.is_string() && mode.get<std::string>() == "account") {
        pairing = "paired to an account";
      } else if (exactly(member(snap.status, "phonePaired"), true)) {
        pairing = "paired to a phone";
      } else if (!member(snap.status, "account").is_null()) {
        pairing = "paired to an account";
      } else {
        pairing = "not paired";
      }
    }
    const std::string engine = value_text(member(snap.engine, "engine"));
    const std::string channel = value_text(member(member(snap.update, "settings"), "channel"));
    // In a frame of 46 columns or fewer this width is zero or negative; put counts that as no
    // room, and the right half is not drawn.
    lines({r.x + 46, r.y, r.w - 46, r.h}, {{"daemon  " + daemon, {}},
                                           {"pairing " + pairing, {}},
                                           {fmt::format("engine  {}   update {}", engine, channel), {}}});
  }

  void tabs(Rect r) {
    static const std::vector<std::string> titles =
        tab_titles(std::vector<std::string_view>(kViewTitles.begin(), kViewTitles.end()));
    // Each put answers the cells it drew, so the labels follow one another without measuring. At
    // the right edge it gives 0 and the remaining labels are cut off.
    int x = r.x;
    for (size_t i = 0; i < titles.size(); ++i) {
      if (i) x += f.put(x, r.y, "|", {}, r.x + r.w - x);
      x += f.put(x, r.y, " ", {}, r.x + r.w - x);
      const Style style = static_cast<int>(i) == s.view ? accent(Style{true, true, {}, {}}) : Style{};
      x += f.put(x, r.y, titles[i], style, r.x + r.w - x);
      x += f.put(x, r.y, " ", {}, r.x + r.w - x);
    }
  }

  void overview(Rect r) {
    const Snapshot& snap = s.snapshot;
    Rect in = block(r, " Status ");
    // Counters line up with `states` by index. A job in any other state is not counted, so the
    // four numbers may add up to less than the list holds.
    int counts[4] = {0, 0, 0, 0};
    static const std::array<std::string_view, 4> states = {"working", "queued", "failed", "done"};
    for (const json& job : array_member(snap.jobs, "jobs")) {
      const json& state = member(job, "state");
      for (size_t k = 0; k < states.size(); ++k)
        if (state.is_string() && state.get<std::string>() == states[k]) ++counts[k];
    }
    const json& summary = member(snap.metrics, "summary");
    // Two borders and the 14-cell label leave the width less 16; one more cell stays free at the
    // right, so 80 columns show 63 samples. The test for n > 0 keeps a negative number from
    // becoming a huge size.
    const int n = r.w - 17;
    const std::string history =
        n > 0 ? cpu_history(member(snap.metrics, "samples"), static_cast<size_t>(n), s.glyphs ? kBlockLevels : kAsciiLevels)
              : std::string();
    std::vector<std::pair<std::string, Style>> text = {
        {fmt::format("Transcriber   {} ({})", value_text(member(snap.status, "backend")),
                     exactly(member(snap.status, "backendReady"), true) ? "ready" : "not ready"),
         {}},
    };
    // What the engine is, or why it cannot run, and what jobs fetch first.
    constexpr int kIndent = 14;
    // The detail wraps to a varying number of lines, each indented to stand under the values.
    // Everything below shifts with it, which is why the CPU line is computed and not fixed.
    const std::string detail = text_member(snap.status, "backendDetail");
    if (!detail.empty() && in.w > kIndent) {
      for (const std::string& part : wrap(detail, in.w - kIndent, true))
        text.push_back({std::string(kIndent, ' ') + part, {}});
    }
    // Jobs, Catalog and Activity come between here and the CPU line, hence 3. Without a detail
    // that is index 4. A line added before the CPU line has to raise this number.
    const size_t cpu_line = text.size() + 3;
    text.insert(text.end(), {
        {fmt::format("Jobs          {} working, {} queued, {} failed, {} done (last 100)", counts[0], counts[1],
                     counts[2], counts[3]),
         {}},
        {fmt::format("Catalog       revision {}, guards {}", value_text(member(snap.models, "revision")),
                     exactly(member(snap.routing, "guardsEnabled"), false) ? "off" : "on"),
         {}},
        {"Activity      " + (summary.is_string() ? summary.get<std::string>() : std::string("-")), {}},
        {"CPU, 15 min   ", {}},
        {"", {}},
        {"Speech model per language (when the engine is routed)", Style{true, false, {}, {}}},
    });
    for (auto& line : routing_lines(member(snap.routing, "effective"))) text.push_back({line, {}});
    lines(in, text);
    // The history is drawn over its blank label line because `lines` gives a whole line one style,
    // and here just the history is accented. The test keeps it off the bottom border in a low
    // block.
    if (in.h > static_cast<int>(cpu_line)) {
      const int at = in.x + static_cast<int>(utf8::width("CPU, 15 min   "));
      f.put(at, in.y + static_cast<int>(cpu_line), history, accent(), in.x + in.w - at);
    }
  }

  // Groups languages that share a model. If "*" uses model a and both de and fr use b, the lines
  // are "  b: de fr" and then "  a: others".
  static std::vector<std::string> routing_lines(const json& effective) {
    std::vector<std::string> out;
    if (!effective.is_object()) return out;
    struct Group {
      std::string model;
      std::vector<std::string> languages;
      std::optional<std::string> until;
    };
    std::vector<Group> groups;
    for (const auto& [name, entry] : effective.items()) {
      const std::string language = name == "*" ? "others" : name;
      const std::string model = entry.is_object() ? value_text(member(entry, "model")) : "-";
      auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.model == model; });
      if (g == groups.end()) {
        const json& until = member(entry, "untilDownloaded");
        groups.push_back({model, {language}, until.is_string() ? std::optional(until.get<std::string>()) : std::nullopt});
      } else {
        g->languages.push_back(language);
      }
    }
    auto has_others = [](const Group& g) {
      return std::find(g.languages.begin(), g.languages.end(), "others") != g.languages.end();
    };
    // The group holding the fallback goes last, so the specific choices are read first. Stable
    // partitioning leaves the other groups in their order, and the same is done within each group
    // below.
    std::stable_partition(groups.begin(), groups.end(), [&](const Group& g) { return !has_others(g); });
    for (Group& g : groups) {
      std::stable_partition(g.languages.begin(), g.languages.end(), [](const std::string& l) { return l != "others"; });
      out.push_back(fmt::format("  {}: {}", g.model, join(g.languages, " ")));
      if (g.until) out.push_back(fmt::format("    downloading; meanwhile {}", *g.until));
    }
    return out;
  }

  void jobs(Rect r) {
    const json& list = array_member(s.snapshot.jobs, "jobs");
    Rect in = block(r, fmt::format(" Jobs ({}) ", list.size()));
    table(in, {"STATE", "PROG", "TITLE", "ERROR"}, widths(in.w, {8, 5}, {2, 1}), job_rows(list));
  }

  void models(Rect r) {
    Rect in = block(r, " Models ");
    const std::vector<Row> rows = model_table_rows(array_member(s.snapshot.models, "models"));
    // STATE widens, up to "not on this computer", for a text that needs it.
    int state_width = 15;
    for (const Row& row : rows) state_width = std::max(state_width, static_cast<int>(utf8::width(row[2])));
    state_width = std::min(state_width, 20);
    // The fixed columns and four blanks take 68 cells with the usual STATE width, leaving 10 for
    // LANGUAGES in an 80-column frame. With STATE at 20 it gets 5.
    table(in, {"MODEL", "SIZE", "STATE", "STATUS", "LANGUAGES"}, widths(in.w, {31, 7, state_width, 11}, {1}), rows);
  }

  void settings(Rect r) {
    const Snapshot& snap = s.snapshot;
    Rect in = block(r, " Settings ");
    const auto overrides = override_entries(member(snap.engine, "languageOverrides"));
    std::vector<std::string> order;
    for (const json& o : array_member(snap.priority, "order")) order.push_back(value_text(o));
    const json& update = member(snap.update, "settings");
    const std::string fixed_by = text_member(snap.engine, "fixedBy");
    // Built as one text with line breaks and drawn through `wrapped`, so a long list of overrides
    // or queue entries continues on the next row and is not cut at the border.
    const std::string text = join(
        {
            fmt::format("Engine          {} ({})", value_text(member(snap.engine, "engine")), engine_source(snap.engine)),
            "Recommended     " + value_text(member(snap.engine, "recommended")),
            "Per language    " + (overrides.empty() ? std::string("none") : join(overrides, " ")),
            std::string("Guards          ") + (exactly(member(snap.engine, "guardsEnabled"), false) ? "off" : "on"),
            "Run priority    " + run_priority_text(snap.status),
            "Queue order     " + join(order, ", "),
            "Max queued      " + value_text(member(snap.priority, "maxQueuedJobs")),
            fmt::format("Updates         channel {}, check {}, install {}", value_text(member(update, "channel")),
                        value_text(member(update, "autoCheck")), value_text(member(update, "autoInstall"))),
            "",
            std::string(fixed_by.empty() ? kSettingsClosing : kSettingsClosingEngineFixed),
        },
        "\n");
    wrapped(in, text, false);
  }

  void activity(Rect r) {
    Rect in = block(r, " Recent activity ");
    // The first column is 11 wide, the exact length of the "MM-DD HH:MM" that event_when gives.
    table(in, {"WHEN (UTC)", "WHAT", "EPISODE / DETAIL"}, widths(in.w, {11, 12}, {1}),
          activity_rows(array_member(s.snapshot.activity, "events")));
  }

  void footer(Rect r) {
    std::string text;
    // The branches follow the order in which handle_key looks at the same fields, so the question
    // shown is the one the next key answers. Change both orders together.
    if (s.language_input) {
      text = fmt::format(" Language for {} (e.g. fr): {}_", selected_model_id(s).value_or(""), *s.language_input);
    } else if (s.pending_removal) {
      text = fmt::format(" Remove {}? y to confirm, any other key cancels", *s.pending_removal);
    } else if (s.pending_confirm) {
      text = " " + s.pending_confirm->question;
    } else if (s.message) {
      text = " " + *s.message;
    } else if (s.view == static_cast<int>(View::Models)) {
      text = " d download  x remove  c cancel  s language  g guards  R reset  ? help  q quit";
    } else {
      text = " Tab/1-5 views  Up/Down select  ? help  q quit";
    }
    Style style;
    if (s.colour) style.bg = kFooterBackground;
    // Styles the whole row first, since put gives its style to the cells of the text alone and the
    // background would otherwise stop where the text ends.
    f.restyle(r.x, r.y, r.w, style);
    f.put(r.x, r.y, text, style, r.w);
  }


  // A question or message wider than the footer's row, whole, in a box
  // above it; the footer keeps its first words, and the keys answer it as
  // they would there.
  void text_box(const std::string& text, std::string_view title) {
    const Rect frame = f.area();
    const int w = std::min(kTextBoxWidth, frame.w);
    if (w <= 2) return;
    const std::vector<std::string> parts = wrap(text, w - 2, true);
    const int h = std::min(static_cast<int>(parts.size()) + 2, frame.h);
    // Centres the box: in an 80 by 24 frame, three lines of text make it 64 by 5 at (8, 9). Text
    // with more lines than the frame can hold loses its end.
    const Rect r{frame.x + (frame.w - w) / 2, frame.y + (frame.h - h) / 2, w, h};
    f.clear(r);
    Rect in = block(r, title);
    std::vector<std::pair<std::string, Style>> lines_of_text;
    for (const std::string& part : parts) lines_of_text.push_back({part, {}});
    lines(in, lines_of_text);
  }

  void help() {
    Rect r = help_area(f.area());
    f.clear(r);
    Rect in = block(r, " Help ");
    std::vector<std::pair<std::string, Style>> text;
    for (auto& line : split_lines(kHelpText)) text.push_back({line, {}});
    lines(in, text);
  }
};

}  // namespace

// Answers the text and title to draw in a box, or nothing if the footer shows it whole or
// something else has the keys. handle_key and is_quit_key go by message_boxed instead, so that
// flag has to agree with this result for the same frame.
std::optional<std::pair<std::string, std::string_view>> boxed_text(const ViewState& s, Rect frame) {
  if (s.help || s.language_input || s.pending_removal) return std::nullopt;
  std::pair<std::string, std::string_view> out;
  if (s.pending_confirm) {
    out = {s.pending_confirm->question, " Question "};
  } else if (s.message) {
    out = {*s.message, " Message "};
  } else {
    return std::nullopt;
  }
  // render draws the footer just when the height is above 4, so in a lower frame the box is the
  // one place left for the text. The footer's leading space counts: 80 columns hold 79 cells of
  // text.
  if (frame.h > 4 && static_cast<int>(utf8::width(" " + out.first)) <= frame.w) return std::nullopt;
  return out;
}

Rect help_area(Rect frame) {
  // The help text has 16 lines, which with two borders fill 18 of these 19 rows. A much longer
  // text needs a larger number here, as lines beyond the box are dropped.
  const int w = std::min(56, frame.w), h = std::min(19, frame.h);
  return {frame.x + (frame.w - w) / 2, frame.y + (frame.h - h) / 2, w, h};
}

// Paints from back to front: the header, tabs, body and footer first, then the message box, and
// the help over everything. A later part hides what it covers.
void render(Frame& frame, const ViewState& state) {
  frame.clear(frame.area());
  Painter p{frame, state};
  const int w = frame.width(), h = frame.height();
  p.header({0, 0, w, std::min(3, h)});
  if (h > 3) p.tabs({0, 3, w, 1});
  // Three header rows, one row of tabs and the footer take 5: with 24 rows the body has 19, rows 4
  // to 22, and the footer is row 23.
  const Rect body{0, 4, w, std::max(h - 5, 0)};
  if (body.h > 0) {
    if (!state.snapshot.connected) {
      p.wrapped(p.block(body, " Not connected "), kNotConnectedText, true);
    } else {
      switch (static_cast<View>(state.view)) {
        case View::Overview: p.overview(body); break;
        case View::Jobs: p.jobs(body); break;
        case View::Models: p.models(body); break;
        case View::Settings: p.settings(body); break;
        case View::Activity: p.activity(body); break;
      }
    }
  }
  // boxed_text relies on this same height limit to know whether there is a footer; keep the two
  // equal.
  if (h > 4) p.footer({0, h - 1, w, 1});
  if (const auto boxed = boxed_text(state, frame.area())) p.text_box(boxed->first, boxed->second);
  if (state.help) p.help();
}

// ===========================================================================
// Keys

namespace {

// Counts the same lists that the views draw, from the current snapshot, so the selection follows a
// refresh. Overview and Settings have no table and give 0.
size_t table_rows(const ViewState& s) {
  const Snapshot& snap = s.snapshot;
  switch (static_cast<View>(s.view)) {
    case View::Jobs: return array_member(snap.jobs, "jobs").size();
    case View::Models: return array_member(snap.models, "models").size();
    case View::Activity: return array_member(snap.activity, "events").size();
    default: return 0;
  }
}

// Letters, digits and hyphen are enough for a code such as pt-BR. Keeping to ASCII makes the cast
// to one byte exact and lets Backspace remove a single byte.
bool typed_in_prompt(char32_t c) {
  return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Never past the last row of the current table; nothing on a view without one.
void select_down(ViewState& s) {
  const size_t n = table_rows(s);
  if (n > 0) s.selected = std::min(s.selected + 1, n - 1);
}

void switch_view(ViewState& s, int view) {
  // Adding the count before the second remainder handles steps below zero: from view 0 back is -1,
  // which becomes 4, the last view; 5 becomes 0.
  s.view = (view % kViewCount + kViewCount) % kViewCount;
  // The row number belongs to the old view's table and would point at an unrelated row in the new
  // one.
  s.selected = 0;
}

}  // namespace

// Says no while a key would close the help or a boxed message, or answer a prompt; Ctrl-C does not
// quit then either. Ask this before handle_key: once that has closed the help on Esc, the same key
// would look like a request to quit.
bool is_quit_key(const ViewState& s, const KeyEvent& k) {
  if (s.help || s.language_input || s.pending_removal || s.pending_confirm) return false;
  if (s.message && s.message_boxed) return false;
  if (k.key == Key::Esc) return true;
  return k.key == Key::Char && (k.ch == 'q' || (k.ch == 'c' && k.ctrl));
}

// At most one mode takes the key, in the order help, language prompt, removal, question, boxed
// message, and then the plain keys. Nothing is sent from here; a returned request is the caller's
// to check with confirm_question and send.
std::optional<OpRequest> handle_key(ViewState& s, const KeyEvent& k) {
  if (s.help) {
    s.help = false;
    return std::nullopt;
  }
  if (s.language_input) {
    std::string& typed = *s.language_input;
    if (k.key == Key::Enter) {
      // Moved out before the reset, because `typed` refers to the string inside the optional that
      // the reset destroys.
      std::string language = std::move(typed);
      s.language_input.reset();
      if (language.empty()) {
        s.message = "No language given";
        return std::nullopt;
      }
      OpRequest req{"engine.language", json{{"language", language}}};
      // Without a selected model the member is left out and the request still goes back;
      // language_question then has nothing to ask.
      if (auto model = selected_model_id(s)) req.body["model"] = *model;
      return req;
    }
    if (k.key == Key::Backspace) {
      if (!typed.empty()) typed.pop_back();  // only ASCII is ever typed
    } else if (k.key == Key::Char && typed_in_prompt(k.ch)) {
      typed += static_cast<char>(k.ch);
    } else {
      // Any other key, such as Esc, Tab or a space, drops the prompt and what was typed, without a
      // message. Backspace on an empty prompt leaves it open.
      s.language_input.reset();
    }
    return std::nullopt;
  }
  if (s.pending_removal) {
    // The id was stored when x was pressed, so a refresh that reorders the list in between does
    // not change which model y removes.
    std::string id = std::move(*s.pending_removal);
    s.pending_removal.reset();
    if (k.key == Key::Char && k.ch == 'y') return model_op_request("models.remove", id);
    return std::nullopt;
  }
  if (s.pending_confirm) {
    OpRequest request = std::move(s.pending_confirm->request);
    s.pending_confirm.reset();
    if (k.key != Key::Char || k.ch != 'y') {
      s.message = fmt::format("{}: not changed", request.op);
      return std::nullopt;
    }
    // Marks the request as answered, so that asks_with_engines and confirm_question let it through
    // and it is not asked about a second time.
    request.confirmed = true;
    return request;
  }
  // A message in a box closes on any key, which does nothing else: the
  // list under the box is not what the owner is looking at.
  if (s.message && s.message_boxed) {
    s.message.reset();
    s.message_boxed = false;
    return std::nullopt;
  }

  // A message that fits the footer lasts until the next key, which still does its normal work,
  // unlike the key that closes a box.
  s.message.reset();
  const bool models = s.view == static_cast<int>(View::Models);
  switch (k.key) {
    case Key::Tab: switch_view(s, s.view + 1); return std::nullopt;
    case Key::BackTab: switch_view(s, s.view - 1); return std::nullopt;
    case Key::Up:
      if (s.selected > 0) --s.selected;
      return std::nullopt;
    case Key::Down: select_down(s); return std::nullopt;
    case Key::Char: break;
    default: return std::nullopt;
  }
  const char32_t c = k.ch;
  if (c >= '1' && c <= '5') {
    switch_view(s, static_cast<int>(c - '1'));
  } else if (c == '?') {
    s.help = true;
  } else if (c == 'k') {
    if (s.selected > 0) --s.selected;
  } else if (c == 'j') {
    select_down(s);
  } else if (models && (c == 'd' || c == 'c')) {
    if (auto id = selected_model_id(s)) return model_op_request(c == 'd' ? "models.download" : "models.cancel", *id);
  } else if (models && c == 'x') {
    // With no model selected this stays empty, so no question appears.
    s.pending_removal = selected_model_id(s);
  } else if (models && c == 's') {
    s.language_input = "";
  } else if (models && c == 'g') {
    // Flips the guards as last fetched: known to be off, it sends enabled true; on or unknown, it
    // sends false. Unknown counts as on in the views as well.
    const bool off = exactly(member(s.snapshot.engine, "guardsEnabled"), false);
    return OpRequest{"guards.set", json{{"enabled", off}}};
  } else if (models && c == 'R') {
    return OpRequest{"engine.reset", json::object()};
  }
  return std::nullopt;
}

// ===========================================================================
// Questions before a change

namespace {

constexpr std::string_view kReset = "engine.reset";
constexpr std::string_view kLanguage = "engine.language";

bool engine_fixed(const ViewState& s) { return member(s.snapshot.engine, "fixedBy").is_string(); }

// The engine row of the models document for a backend name: its own row,
// else the row that shows it ("whisper-cli" used to be shown as "whisper").
const json& engine_row(const json& document, const std::string& name) {
  static const json none;
  const json& engines = member(document, "engines");
  if (!engines.is_array()) return none;
  // Looks through all rows for the exact name before trying the older one, so a real "whisper-cli"
  // row wins even if "whisper" stands earlier in the list. For other names the second pass repeats
  // the first.
  for (const std::string& id : {name, name == "whisper-cli" ? std::string("whisper") : name}) {
    for (const json& row : engines)
      if (text_member(row, "id") == id) return row;
  }
  return none;
}

// Strips closing dots and spaces so that the text can go on inside a longer sentence: "Model file
// absent. " becomes "Model file absent". Text made of nothing else becomes empty, and the callers
// then leave out the colon.
std::string sentence(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.pop_back();
  return text;
}

// Asks when going back would select an engine that cannot work at once; no answer means the reset
// can go ahead. The detail of the engine row, if there is one, gives the reason within the
// question.
std::optional<std::string> reset_question(const ViewState& s, const json& document) {
  const json& engine = s.snapshot.engine;
  const std::string recommended = text_member(engine, "recommended");
  if (recommended.empty()) return std::nullopt;
  // Both parts are needed: an engine pinned to the same name as the recommendation is still a pin
  // that the reset removes, so it goes on to the checks below.
  const bool already = text_member(engine, "engine") == recommended && member(engine, "pinned").is_null();
  if (already) return std::nullopt;
  const json& row = engine_row(document, recommended);
  // Without a row for the engine, for example when the document is null, there is no ground for a
  // warning and nothing is asked.
  if (!row.is_object()) return std::nullopt;
  const std::string detail = sentence(text_member(row, "detail"));
  // A missing `ready` counts as not ready. This comes before the download check, so an engine that
  // is both not ready and missing gets the stronger warning.
  if (!exactly(member(row, "ready"), true)) {
    return fmt::format("(y/n) Back to the recommended routing? {} is not ready here{}. Jobs fail until it is.",
                       recommended, detail.empty() ? "" : ": " + detail);
  }
  if (text_member(row, "status") == "missing") {
    return fmt::format("(y/n) Back to the recommended routing? {} needs a download first{}. Without internet access "
                       "its jobs fail.",
                       recommended, detail.empty() ? "" : ": " + detail);
  }
  return std::nullopt;
}

// Asks when the chosen model still has to be fetched. It works from the snapshot alone, and a
// request without a model or with one not in the list passes without a question.
std::optional<std::string> language_question(const ViewState& s, const OpRequest& request) {
  const json& model = member(request.body, "model");
  const json& language = member(request.body, "language");
  if (!model.is_string() || model.get<std::string>().empty()) return std::nullopt;
  const std::string id = model.get<std::string>();
  const json& list = member(s.snapshot.models, "models");
  if (!list.is_array()) return std::nullopt;
  const auto row = std::find_if(list.begin(), list.end(), [&](const json& m) { return text_member(m, "id") == id; });
  if (row == list.end()) return std::nullopt;
  const json& download = member(*row, "download");
  const std::string phase = text_member(download, "phase");
  // A failed download leads to a question even when the model is marked installed.
  if (exactly(member(*row, "installed"), true) && phase != "failed") return std::nullopt;
  const std::uint64_t size = size_bytes(member(*row, "sizeBytes"));
  // The text is left without a closing dot, so that the state of the download can be added after a
  // semicolon. The last line ends the sentence. A size of 0 is unknown and is left out.
  std::string text = fmt::format("(y/n) Use {} for {}? It is not installed: jobs in that language download it "
                                 "first{}",
                                 id, value_text(language), size ? fmt::format(" ({})", models::size_text(size)) : "");
  if (phase == "failed") {
    const std::string error = sentence(text_member(download, "error"));
    text += fmt::format("; its last download failed{}", error.empty() ? "" : ": " + error);
  } else if (phase == "downloading" || phase == "installing") {
    text += "; it is downloading now";
  }
  return text + ". Without internet access they fail.";
}

}  // namespace

// Tells the caller whether confirm_question needs the document with the engines. Of the two
// operations that can raise a question, the reset alone reads it, so for the rest a null document
// will do.
bool asks_with_engines(const ViewState& s, const OpRequest& request) {
  return !request.confirmed && request.op == kReset && !engine_fixed(s);
}

// No value means the request can be sent as it is. A text is meant to be kept with the request in
// pending_confirm, where handle_key takes y as consent and any other key as a refusal.
std::optional<std::string> confirm_question(const ViewState& s, const OpRequest& request, const json& document) {
  if (request.confirmed) return std::nullopt;
  // While a start-up option decides the engine the daemon refuses the
  // reset and says why: nothing to ask first.
  if (request.op == kReset) return engine_fixed(s) ? std::nullopt : reset_question(s, document);
  if (request.op == kLanguage) return language_question(s, request);
  return std::nullopt;
}

}  // namespace quillfen::tui
