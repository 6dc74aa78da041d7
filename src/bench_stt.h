// `quillfen bench-stt`: one engine over one local audio file, with the cues
// and timings written as a JSON result file.
#pragma once
#include <string>

#include "cli.h"

namespace quillfen::main {

// Decodes, builds and checks the engine, transcribes, writes the result
// file and returns the summary line (with its line feed). Throws the first
// failure; nothing is written before the transcription succeeded.
std::string bench_stt(const cli::BenchStt& args);

}  // namespace quillfen::main
