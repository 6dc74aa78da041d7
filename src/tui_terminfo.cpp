/*
 * Queries terminfo entries: one function probes a named entry and then makes the previous one
 * current again, the other joins the reset strings of whichever entry is current.
 */
#include "tui_terminfo.h"

#include <unistd.h>

#define NCURSES_NOMACROS
#include <curses.h>
#include <term.h>

namespace quillfen::tui {

namespace {

// tigetstr answers -1 cast to a pointer for a name that is no string capability, and null for one
// the entry lacks.
bool present(const char* s) { return s != nullptr && s != reinterpret_cast<char*>(-1) && *s != '\0'; }

}  // namespace

bool terminfo_usable(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  TERMINAL* saved = cur_term;
  int err = 0;
  // A descriptor that is no terminal keeps setupterm from asking for sizes.
  if (setupterm(name, STDERR_FILENO, &err) != OK || err != 1) {
    set_curterm(saved);
    return false;
  }
  const bool ok = present(tigetstr("cup"));
  // set_curterm hands back the entry it replaces, here the probe, which is freed once it is no
  // longer current.
  TERMINAL* probe = set_curterm(saved);
  if (probe != nullptr && probe != saved) del_curterm(probe);
  return ok;
}

std::string terminfo_reset_bytes() {
  std::string out;
  for (const char* cap : {"sgr0", "cnorm", "rmkx", "rmcup"}) {
    char* s = tigetstr(cap);
    if (present(s)) out += s;
  }
  return out;
}

}  // namespace quillfen::tui
