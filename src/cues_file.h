// Cues files given on the command line: a bare JSON array of cues, or
// {"cues": [...]}.
#pragma once
#include <string_view>
#include <vector>

#include "transcript.h"

namespace quillfen::main {

// The cues of a cues file's whole text. Fails with "cues file is neither a
// bare array nor {"cues": [...]}" whose cause is the reader's error for the
// object form (the bare-array attempt's error is not reported).
std::vector<Cue> read_cues_file(std::string_view text);

}  // namespace quillfen::main
