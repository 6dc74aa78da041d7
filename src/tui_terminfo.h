// Terminal descriptions looked up without opening a screen. Kept apart from
// the screen because <term.h> defines a macro for every capability name.
#pragma once
#include <string>

namespace quillfen::tui {

// Whether a terminfo entry of that name exists and can address the cursor.
bool terminfo_usable(const char* name);

// The bytes that give a terminal of the current ncurses entry back to the
// shell: leave the alternate screen and keypad mode, show the cursor, reset
// the attributes. Empty parts are left out.
std::string terminfo_reset_bytes();

}  // namespace quillfen::tui
