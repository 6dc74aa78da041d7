// The terminal view (`quillfen tui`): a pure client of a running daemon's
// local API. It reads no configuration, and of the daemon's files only the
// address its serve lock records (to find it without `--listen`); all it
// shows comes from nine GETs (the snapshot), all it changes is a model
// operation posted to the operation route, after a question when the change
// must download first (asked with the models document, GET /api/models).
//
// The view is one thread and one loop (tui_run.cpp): fetch, draw, wait up to
// 200 ms for a key, act. Drawing is split in two so that every screen can be
// tested without a terminal: `render` fills a `Frame` (a grid of cells with
// text and style) from the `ViewState` alone, and `Screen` (tui_screen.cpp,
// ncurses) paints a Frame on the terminal and reads keys. Nothing here is
// shared between threads.
//
// Texts that come from the daemon's documents are outside text: the Frame
// passes everything it is given through utf8::printable, so no document can
// write a control sequence to the terminal.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "model_control.h"

namespace quillfen::tui {

// ===========================================================================
// Data from the local API

// The nine documents, each null until fetched (and null again when its GET
// fails), and whether the last fetch got a status document.
struct Snapshot {
  nlohmann::json status, jobs, models, routing, engine, activity, priority, update, metrics;
  bool connected = false;
};

// The request paths in fetch order, each with its slot.
struct SnapshotSlot {
  std::string_view path;
  nlohmann::json Snapshot::*slot;
};
extern const std::array<SnapshotSlot, 9> kSnapshotSlots;

// One GET of the link's base URL followed directly by `path`, 10 s at most,
// no token. The body is read as JSON whatever the status; any failure gives
// null. Never throws, never logs.
nlohmann::json get_json(const model_control::DaemonLink& link, std::string_view path);

// Fills every slot in order, one request at a time, and sets `connected`
// right after the status document. A request that times out (a daemon that
// accepts and never answers) ends the fetch: the later slots become null
// without being asked, so one stuck daemon costs one wait, not nine.
void fetch_snapshot(const model_control::DaemonLink& link, Snapshot& snapshot);

// A model operation the view asks the daemon for; `body` is always an object.
struct OpRequest {
  std::string op;
  nlohmann::json body = nlohmann::json::object();
  bool confirmed = false;  // the owner said yes to its question: post it without asking again
};

// {op, {"id": model_id}}: download, cancel and remove.
OpRequest model_op_request(std::string_view op, std::string_view model_id);

// ===========================================================================
// View state

enum class View { Overview = 0, Jobs = 1, Models = 2, Settings = 3, Activity = 4 };
inline constexpr int kViewCount = 5;

struct ViewState {
  std::optional<std::string> message;          // the footer's last status message
  std::optional<std::string> language_input;   // open language prompt and its text
  std::optional<std::string> pending_removal;  // model id that "y" would remove
  // A change that waits for a yes: an engine or language route that must
  // download first, or cannot run yet. "y" posts it; any other key drops it.
  struct Confirm {
    OpRequest request;
    std::string question;
  };
  std::optional<Confirm> pending_confirm;
  Snapshot snapshot;
  int view = 0;       // 0 to 4, see View
  size_t selected = 0;
  bool help = false;
  bool colour = true;  // colours may be used
  bool glyphs = true;  // block and bar glyphs may be used
  // The message is shown in a box (the loop sets it from each frame it
  // draws): the next key only closes it.
  bool message_boxed = false;
  // Models whose download this view started and whose end it has not seen
  // yet in the model list.
  std::vector<std::string> started_downloads;
};

// ===========================================================================
// Frames

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
inline constexpr Rgb kAccent{204, 241, 63};
inline constexpr Rgb kFooterBackground{26, 45, 69};

struct Style {
  bool bold = false;
  bool reverse = false;
  std::optional<Rgb> fg, bg;
  bool operator==(const Style&) const = default;
};

// One terminal cell. A wide character fills its first cell; the cell after
// it has empty text and belongs to it.
struct Cell {
  std::string text = " ";
  Style style;
};

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

class Frame {
 public:
  Frame(int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }
  Rect area() const { return {0, 0, width_, height_}; }
  const Cell& at(int x, int y) const { return cells_[static_cast<size_t>(y * width_ + x)]; }

  // Writes `text` (made printable) from (x, y) in `style`, in at most
  // `max_cells` cells and never past the frame's edge; a wide character that
  // would straddle the limit is left out. Returns the cells used.
  int put(int x, int y, std::string_view text, const Style& style, int max_cells);
  // Gives `w` cells from (x, y) this style, keeping their text.
  void restyle(int x, int y, int w, const Style& style);
  // Blank cells with no style over `r`.
  void clear(Rect r);

  // The text of row y (wide characters once, continuation cells dropped).
  std::string row(int y) const;
  // Every row joined by line feeds.
  std::string text() const;

 private:
  Cell& cell(int x, int y) { return cells_[static_cast<size_t>(y * width_ + x)]; }
  int width_, height_;
  std::vector<Cell> cells_;
};

// ===========================================================================
// Screens

// Draws the whole frame from the state; changes nothing, asks nothing.
void render(Frame& frame, const ViewState& state);

// "-" for null, a text as itself, anything else as its compact JSON.
std::string value_text(const nlohmann::json& value);
// Decimal byte counts: "-", "{:.0} KB", "{:.0} MB", "{:.1} GB".
std::string size_text(std::uint64_t bytes);
// "name=value" per member of an object in byte order of the names; none for
// anything else.
std::vector<std::string> override_entries(const nlohmann::json& object);
// The text `id` of the model at the selected row of the model list, if any.
std::optional<std::string> selected_model_id(const ViewState& state);

// The cells of each table's rows, one row per element of the array given
// (none when it is not an array).
using Row = std::vector<std::string>;
std::vector<Row> job_rows(const nlohmann::json& jobs);
std::vector<Row> model_table_rows(const nlohmann::json& models);
std::vector<Row> activity_rows(const nlohmann::json& events);

// The nine-entry level tables of the CPU history (entry 0 is never used).
using GlyphTable = std::array<std::string_view, 9>;
extern const GlyphTable kBlockLevels;
extern const GlyphTable kAsciiLevels;
// The CPU history in at most `maximum` characters, from the metrics
// document's samples array.
std::string cpu_history(const nlohmann::json& samples, size_t maximum, const GlyphTable& glyphs);

// "1 Overview", "2 Jobs", ...
std::vector<std::string> tab_titles(const std::vector<std::string_view>& titles);

// The help pop-up's area in a frame of that size.
Rect help_area(Rect frame);

// The footer's question or message with its box title, when a frame of that
// size shows it in a box above the footer (the footer's row cannot hold it);
// none otherwise.
std::optional<std::pair<std::string, std::string_view>> boxed_text(const ViewState& state, Rect frame);

// ===========================================================================
// Keys

enum class Key { Char, Enter, Backspace, Tab, BackTab, Esc, Up, Down, Left, Right, Other };

// One key press: its code, the character of a Char key, and the modifiers
// the terminal tells apart (Ctrl for control bytes, Shift for back-tab).
struct KeyEvent {
  Key key = Key::Other;
  char32_t ch = 0;
  bool ctrl = false;
  bool shift = false;
  static KeyEvent of(char32_t c) { return {Key::Char, c, false, false}; }
};

// The footer's message for a request the daemon accepted: "{op}: done", but
// "models.download: started" for a download, which only starts then (it
// ends, or fails, later in the model list).
std::string accepted_message(const OpRequest& request);

// Records what the loop does after `request` was accepted: a started
// download is followed until the model list shows its end.
void note_accepted(ViewState& state, const OpRequest& request);

// After a snapshot: a followed download that the model list shows failed
// puts "models.download: {its error}" in the footer; one that shows no
// download any more (finished) or whose model left the list is no longer
// followed. Without a model list nothing changes.
void follow_downloads(ViewState& state);

// Changes the state for one key and says which operation, if any, the loop
// must post (after confirm_question, unless it is `confirmed`).
std::optional<OpRequest> handle_key(ViewState& state, const KeyEvent& key);

// Whether the question about `request` reads the daemon's models document
// (GET /api/models, with each engine's readiness): a reset of the engine
// while a start-up option does not decide it.
bool asks_with_engines(const ViewState& state, const OpRequest& request);

// What the view asks before it posts `request`, or nothing to post it at
// once, in the words the dashboard uses:
// - "engine.reset" when the engine in use is not the recommended one and
//   the recommended engine's row of `models_document` is not ready, or
//   ready only after a download;
// - "engine.language" with a model the model list shows not installed (or
//   its download failed).
// The question names the download and starts with "(y/n)".
std::optional<std::string> confirm_question(const ViewState& state, const OpRequest& request,
                                            const nlohmann::json& models_document);

// Whether the loop ends on this key: "q", Esc or Ctrl+C, and only while no
// help, prompt, removal or confirmation question, nor a boxed message, is
// open.
bool is_quit_key(const ViewState& state, const KeyEvent& key);

// What a terminal read gives as a key press, from ncurses' wide read: `code`
// is a character when `function_key` is false, else a KEY_ code. Nothing for
// what is no key press (a resize, a mouse event).
std::optional<KeyEvent> key_from_terminal(bool function_key, std::uint32_t code);

// ===========================================================================
// The terminal

// The ncurses screen while the view runs. Taking it over saves the terminal
// settings and the bytes that give it back, so that a fatal signal or
// std::terminate can restore it too; the destructor restores it on every
// other way out. One at a time per process.
class Screen {
 public:
  struct Options {
    bool colour = true;
    bool utf8 = true;  // the locale can write UTF-8; otherwise borders are line-drawing characters
  };
  // Throws Error "failed to initialize terminal" over the cause.
  explicit Screen(Options options);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // The terminal's size now (a resize is taken here).
  Rect size();
  // Writes the cells that changed; throws Error when the terminal refuses.
  void paint(const Frame& frame);
  // Waits up to `wait` for a key press. Nothing when none came (or what came
  // was no key press). End of input, a hang-up or a read error throws Error
  // "reading the terminal".
  std::optional<KeyEvent> next_key(std::chrono::milliseconds wait);
  // Whether a hang-up (SIGHUP) came while the screen was up.
  static bool hung_up();
  // Gives the terminal back; a failure is reported on standard error. The
  // destructor calls it when it has not run.
  void restore();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The terminal entry that ncurses is opened with: the direct-colour sibling
// of an xterm or tmux entry when COLORTERM says the terminal takes 24-bit
// colour, "xterm" for a TERM with no usable entry, else TERM itself.
// `usable(name)` says whether an entry exists with cursor addressing.
std::string terminal_name(const char* term, const char* colorterm, bool (*usable)(const char*));

// The colour number a terminal of `colours` colours shows closest to `c`
// (the xterm 256-colour palette, else the 16 or 8 basic colours); on a
// direct-colour terminal the packed value itself.
int colour_number(Rgb c, int colours, bool direct);

// ===========================================================================
// The command

// The whole `quillfen tui`; throws the errors the dispatcher reports. The
// daemon is looked for at `listen` when it was given, else at the address
// the live daemon of the data directory recorded (looked up again at every
// reconnection), else at the default `listen`.
void run(const std::string& listen, bool listen_given);

}  // namespace quillfen::tui
