// Fixtures for the speech engine tests: the whisper-cli test program, tiny
// ggml models made by make_ggml_model.py, synthetic audio and scripted
// stand-ins for the program.
#pragma once
#include <filesystem>
#include <string>

#include "transcribe/decoded_audio.h"

namespace quillfen::test {

// The whisper-cli built from source for the tests.
std::filesystem::path whisper_cli();

// Writes a model whose detection reports `lang` at probability `p`.
void make_ggml_model(const std::filesystem::path& out, const std::string& lang = "en", double p = 0.97);

// Writes the tiny Parakeet model of make_parakeet_fixture.py into `dir`.
// False, with the reason in `why`, only when Debian's python3-onnx is
// missing; any other failure throws.
bool make_parakeet_fixture(const std::filesystem::path& dir, std::string* why);

// `seconds` of a quiet 440 Hz tone at 16 kHz.
DecodedAudio tone(double seconds);

// An executable shell script with the given body (after "#!/bin/sh").
std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body);

}  // namespace quillfen::test
