// The `segments` command: the worker's skippable-segment detectors run on
// local audio files, offline.
#pragma once
#include <string>

#include "cli.h"
#include "segments.h"

namespace quillfen::main {

// A float as the listings print it: shortest round-trip digits, always a
// digit after the point, exponent form from 1e16 up and below 1e-4.
std::string listing_number(double v);
// "[Segment { kind: K, source: S, start: A, end: B, confidence: C }, ...]".
std::string segment_listing(const std::vector<Segment>& segments);

// The command's arm: every progress line and the result on standard output.
// Throws Error on failure.
void segments_command(const cli::Segments& args);

}  // namespace quillfen::main
