// The ncurses side of the terminal view: taking the terminal over and giving
// it back on every way out, painting Frames and reading keys.
#include "tui.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <iostream>
#include <map>

#include <fmt/format.h>

#include "platform/error.h"
#include "platform/text_utf8.h"
#include "tui_terminfo.h"

#define NCURSES_NOMACROS
#include <curses.h>

namespace quillfen::tui {

// ===========================================================================
// Giving the terminal back from a fatal signal or std::terminate: only
// async-signal-safe calls on what was saved when the screen came up.

namespace {

volatile sig_atomic_t g_armed = 0;
volatile sig_atomic_t g_hangup = 0;
char g_reset[512];
size_t g_reset_len = 0;
struct termios g_termios;
int g_tty_fd = STDOUT_FILENO;

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGQUIT, SIGTRAP, SIGSYS};
struct sigaction g_previous_fatal[std::size(kFatalSignals)];
struct sigaction g_previous_hup;
std::terminate_handler g_previous_terminate = nullptr;

void give_back_now() {
  if (!g_armed) return;
  g_armed = 0;
  ssize_t ignored = write(g_tty_fd, g_reset, g_reset_len);
  (void)ignored;
  tcsetattr(g_tty_fd, TCSANOW, &g_termios);
}

void on_fatal_signal(int sig) {
  give_back_now();
  signal(sig, SIG_DFL);
  raise(sig);
}

void on_hangup(int) { g_hangup = 1; }

void on_terminate() {
  give_back_now();
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

void arm(const std::string& reset) {
  g_reset_len = std::min(reset.size(), sizeof g_reset);
  std::memcpy(g_reset, reset.data(), g_reset_len);
  struct sigaction sa {};
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) sigaction(kFatalSignals[i], &sa, &g_previous_fatal[i]);
  struct sigaction hup {};
  hup.sa_handler = on_hangup;
  sigemptyset(&hup.sa_mask);
  g_hangup = 0;
  sigaction(SIGHUP, &hup, &g_previous_hup);
  g_previous_terminate = std::set_terminate(on_terminate);
  g_armed = 1;
}

void disarm() {
  g_armed = 0;
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) sigaction(kFatalSignals[i], &g_previous_fatal[i], nullptr);
  sigaction(SIGHUP, &g_previous_hup, nullptr);
  std::set_terminate(g_previous_terminate);
}

// ===========================================================================
// Colours

// The xterm 256-colour palette's value of an index from 16 up.
Rgb palette_256(int i) {
  if (i >= 232) {
    const auto v = static_cast<std::uint8_t>(8 + 10 * (i - 232));
    return {v, v, v};
  }
  static constexpr std::uint8_t kLevels[6] = {0, 95, 135, 175, 215, 255};
  const int c = i - 16;
  return {kLevels[c / 36], kLevels[(c / 6) % 6], kLevels[c % 6]};
}

int distance(Rgb a, Rgb b) {
  const int dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
  return dr * dr + dg * dg + db * db;
}

}  // namespace

int colour_number(Rgb c, int colours, bool direct) {
  if (direct) return (c.r << 16) | (c.g << 8) | c.b;
  if (colours >= 256) {
    int best = 16;
    for (int i = 16; i < 256; ++i)
      if (distance(palette_256(i), c) < distance(palette_256(best), c)) best = i;
    return best;
  }
  static constexpr Rgb kBasic[16] = {{0, 0, 0},       {205, 0, 0},   {0, 205, 0},   {205, 205, 0},
                                     {0, 0, 238},     {205, 0, 205}, {0, 205, 205}, {229, 229, 229},
                                     {127, 127, 127}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
                                     {92, 92, 255},   {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};
  const int n = colours >= 16 ? 16 : 8;
  int best = 0;
  for (int i = 1; i < n; ++i)
    if (distance(kBasic[i], c) < distance(kBasic[best], c)) best = i;
  return best;
}

std::string terminal_name(const char* term, const char* colorterm, bool (*usable)(const char*)) {
  std::string name = term ? term : "";
  if (name.empty() || name == "dumb" || !usable(name.c_str())) name = "xterm";
  const std::string_view ct = colorterm ? colorterm : "";
  if ((ct == "truecolor" || ct == "24bit") && !name.ends_with("-direct")) {
    for (const char* family : {"xterm", "tmux"}) {
      if (!name.starts_with(family)) continue;
      const std::string direct = std::string(family) + "-direct";
      if (usable(direct.c_str())) name = direct;
      break;
    }
  }
  return name;
}

std::optional<KeyEvent> key_from_terminal(bool function_key, std::uint32_t code) {
  if (function_key) {
    switch (code) {
      case KEY_BTAB: return KeyEvent{Key::BackTab, 0, false, true};
      case KEY_UP: return KeyEvent{Key::Up};
      case KEY_DOWN: return KeyEvent{Key::Down};
      case KEY_LEFT: return KeyEvent{Key::Left};
      case KEY_RIGHT: return KeyEvent{Key::Right};
      case KEY_ENTER: return KeyEvent{Key::Enter};
      case KEY_BACKSPACE: return KeyEvent{Key::Backspace};
      case KEY_RESIZE:
      case KEY_MOUSE: return std::nullopt;
      default: return KeyEvent{Key::Other};
    }
  }
  switch (code) {
    case 0x7f:
    case 0x08: return KeyEvent{Key::Backspace};
    case '\t': return KeyEvent{Key::Tab};
    case '\r':
    case '\n': return KeyEvent{Key::Enter};
    case 0x1b: return KeyEvent{Key::Esc};
    default: break;
  }
  // Other control bytes are a letter typed with Ctrl (0x03 is Ctrl+C).
  if (code >= 0x01 && code <= 0x1a) return KeyEvent{Key::Char, static_cast<char32_t>('a' + code - 1), true, false};
  if (code < 0x20) return KeyEvent{Key::Other, 0, true, false};
  return KeyEvent::of(static_cast<char32_t>(code));
}

// ===========================================================================
// The screen

struct Screen::State {
  SCREEN* screen = nullptr;
  bool colour = false, direct = false, utf8 = true;
  int colours = 0;
  std::map<std::pair<int, int>, int> pairs;  // (fg, bg) colour numbers to pair
  std::deque<KeyEvent> keys;                  // read ahead, not yet handed out
  int unexplained_empty_reads = 0;
  int lines = 0, cols = 0;                    // the size the last frame was painted at
  bool restored = false;
};

namespace {

Error terminal_error(std::string what) { return Error(std::vector<std::string>{"failed to initialize terminal", std::move(what)}); }

}  // namespace

Screen::Screen(Options options) : state_(std::make_unique<State>()) {
  if (tcgetattr(STDOUT_FILENO, &g_termios) != 0) throw Error("failed to initialize terminal", os_error("reading the terminal settings", errno));
  g_tty_fd = STDOUT_FILENO;
  const std::string name = terminal_name(std::getenv("TERM"), std::getenv("COLORTERM"), terminfo_usable);
  state_->screen = newterm(name.c_str(), stdout, stdin);
  if (state_->screen == nullptr) throw terminal_error(fmt::format("no usable terminal description for {}", name));
  set_term(state_->screen);
  state_->utf8 = options.utf8;
  arm(terminfo_reset_bytes());
  if (raw() == ERR || keypad(stdscr, TRUE) == ERR) {
    restore();
    throw terminal_error("could not switch the terminal to raw mode");
  }
  noecho();
  nonl();
  set_escdelay(25);
  curs_set(0);
  if (options.colour && has_colors() && start_color() == OK) {
    use_default_colors();
    state_->colour = true;
    state_->colours = COLORS;
    state_->direct = tigetflag("RGB") > 0 || COLORS >= 0x1000000;
  }
  // Enter the alternate screen now, not at the first paint.
  wnoutrefresh(stdscr);
  doupdate();
}

Screen::~Screen() { restore(); }

void Screen::restore() {
  if (!state_ || state_->restored) return;
  state_->restored = true;
  const bool ok = endwin() != ERR;
  disarm();
  delscreen(state_->screen);
  state_->screen = nullptr;
  std::fflush(stdout);
  if (!ok) std::cerr << "could not restore the terminal\n" << std::flush;
}

Rect Screen::size() {
  struct winsize ws {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0 &&
      (ws.ws_row != LINES || ws.ws_col != COLS))
    resize_term(ws.ws_row, ws.ws_col);
  // After a resize (taken here or by ncurses' own handler) the terminal may
  // have moved or dropped what it showed: repaint every cell.
  if (LINES != state_->lines || COLS != state_->cols) {
    if (state_->lines != 0) clearok(curscr, TRUE);
    state_->lines = LINES;
    state_->cols = COLS;
  }
  return {0, 0, COLS, LINES};
}

namespace {

int pair_for(Screen::State& s, const Style& style, int colours, bool direct) {
  if (!s.colour || (!style.fg && !style.bg)) return 0;
  const int fg = style.fg ? colour_number(*style.fg, colours, direct) : -1;
  const int bg = style.bg ? colour_number(*style.bg, colours, direct) : -1;
  auto [it, added] = s.pairs.try_emplace({fg, bg}, static_cast<int>(s.pairs.size()) + 1);
  if (added) init_extended_pair(it->second, fg, bg);
  return it->second;
}

// The line-drawing character for a box character, or 0.
chtype line_drawing(char32_t c) {
  switch (c) {
    case U'┌': return ACS_ULCORNER;
    case U'┐': return ACS_URCORNER;
    case U'└': return ACS_LLCORNER;
    case U'┘': return ACS_LRCORNER;
    case U'│': return ACS_VLINE;
    case U'─': return ACS_HLINE;
    default: return 0;
  }
}

}  // namespace

void Screen::paint(const Frame& frame) {
  State& s = *state_;
  const int h = std::min(frame.height(), LINES), w = std::min(frame.width(), COLS);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Cell& cell = frame.at(x, y);
      if (cell.text.empty()) continue;  // the right half of a wide character
      attr_t attrs = A_NORMAL;
      if (cell.style.bold) attrs |= A_BOLD;
      if (cell.style.reverse) attrs |= A_REVERSE;
      int pair = pair_for(s, cell.style, s.colours, s.direct);
      std::wstring wide;
      for (const utf8::Piece& p : utf8::pieces(cell.text)) wide += static_cast<wchar_t>(p.code);
      if (!s.utf8 && !wide.empty() && static_cast<char32_t>(wide[0]) > 0x7f) {
        // Outside a UTF-8 locale only ASCII can be written as text; borders
        // become the terminal's own line-drawing characters.
        wattr_set(stdscr, attrs, 0, &pair);
        const chtype line = line_drawing(static_cast<char32_t>(wide[0]));
        mvwaddch(stdscr, y, x, line ? line : static_cast<chtype>('?'));
        continue;
      }
      cchar_t cc;
      if (setcchar(&cc, wide.c_str(), attrs, 0, &pair) == ERR) continue;
      mvwadd_wch(stdscr, y, x, &cc);  // ERR in the last cell only means no room to move on
    }
  }
  wattr_set(stdscr, A_NORMAL, 0, nullptr);
  if (wnoutrefresh(stdscr) == ERR || doupdate() == ERR) throw Error("drawing the terminal");
}

std::optional<KeyEvent> Screen::next_key(std::chrono::milliseconds wait) {
  State& s = *state_;
  if (!s.keys.empty()) {
    KeyEvent k = s.keys.front();
    s.keys.pop_front();
    return k;
  }
  pollfd p{STDIN_FILENO, POLLIN, 0};
  const int rc = poll(&p, 1, static_cast<int>(wait.count()));
  if (rc < 0) {
    if (errno != EINTR) throw os_error("reading the terminal", errno);
    return std::nullopt;
  }
  if (rc == 0) return std::nullopt;
  if (!(p.revents & POLLIN)) {
    if (g_hangup) return std::nullopt;  // the loop ends on the hang-up itself
    throw Error("reading the terminal");
  }
  // Readable: ncurses reads one byte at a time and keeps what it read ahead
  // (the rest of an escape sequence), so everything available is taken now.
  wtimeout(stdscr, 0);
  bool got = false;
  wint_t ch = 0;
  int r;
  while ((r = wget_wch(stdscr, &ch)) != ERR) {
    got = true;
    if (auto k = key_from_terminal(r == KEY_CODE_YES, static_cast<std::uint32_t>(ch))) s.keys.push_back(*k);
  }
  if (!got) {
    // Readable yet nothing to read: at the end of input ncurses answers at
    // once forever. Twice in a row is taken as the end.
    if (g_hangup) return std::nullopt;
    if (++s.unexplained_empty_reads >= 2) throw Error("reading the terminal");
    return std::nullopt;
  }
  s.unexplained_empty_reads = 0;
  if (s.keys.empty()) return std::nullopt;
  KeyEvent k = s.keys.front();
  s.keys.pop_front();
  return k;
}

bool Screen::hung_up() { return g_hangup != 0; }

}  // namespace quillfen::tui
