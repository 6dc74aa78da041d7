// Lossy UTF-8 decoding, Unicode white-space trimming and terminal-safe text
// with its cell widths. (The well-formedness check and environment lookups
// are in platform/os.h.)
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace quillfen::utf8 {

// Appends the UTF-8 form of one scalar value (below U+110000, not a
// surrogate) to `out`.
void append(std::string& out, char32_t c);

// The length of the well-formed sequence that starts at `at` (1 to 4), with
// its code point in `code`; 0 when the bytes there are ill-formed (`code`
// then U+FFFD). `at` must lie inside `s`.
size_t decode(std::string_view s, size_t at, char32_t& code);

// `bytes` with every ill-formed sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

// `text` without leading and trailing Unicode white space (the White_Space
// property, not only ASCII). Ill-formed bytes are kept as they are.
std::string_view trim(std::string_view text);

// Outside text made safe to write to a terminal: C0 and C1 controls, DEL,
// the bidirectional marks, embeddings, overrides and isolates (U+061C,
// U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) and ill-formed bytes each
// become U+FFFD, so no peer can move the cursor, clear the screen, retitle
// the window or reorder what is shown through a name it chose.
std::string printable(std::string_view bytes);

// Terminal cells `text` takes: each character's `wcwidth` under a UTF-8
// character type whatever the process locale is (wide characters 2,
// combining marks 0); a character it calls unprintable counts as the one
// cell its U+FFFD would take. Ill-formed bytes count one cell each.
size_t width(std::string_view text);

// One character of a text: its bytes, its code point (U+FFFD for an
// ill-formed byte, which is a character of its own) and the cells it takes,
// counted as width() counts them.
struct Piece {
  std::string_view bytes;
  char32_t code = 0;
  size_t cells = 0;
};
// The characters of `text` in order, for views that place text cell by cell.
std::vector<Piece> pieces(std::string_view text);

// The longest prefix of `text` that fits in `cells` cells, never splitting a
// character (a wide character that would straddle the edge is left out).
std::string_view fit(std::string_view text, size_t cells);

}  // namespace quillfen::utf8
