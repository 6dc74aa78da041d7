// Decoding episode audio for the speech engines.
#pragma once
#include <filesystem>
#include <vector>

#include "transcribe/decoded_audio.h"

namespace quillfen::audio {

using quillfen::DecodedAudio;

// Runs ffmpeg to make 16 kHz mono samples of the file (through a WAV beside
// it named "*.quillfen-decode.wav", removed afterwards). Throws "running
// ffmpeg (brew install ffmpeg)" over the start failure, "ffmpeg exited with
// {status}", or the WAV reader's error. Blocks; this thread's stop flag
// kills ffmpeg.
DecodedAudio decode_to_samples(const std::filesystem::path& path);

// The 16-bit samples of a RIFF/WAVE file's first "data" chunk as floats
// (s / 32767); a chunk running past the end is read up to the end.
std::vector<float> read_wav_samples(const std::filesystem::path& path);

}  // namespace quillfen::audio
