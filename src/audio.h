// Audio decoding through ffmpeg: any format it reads becomes mono 32-bit
// float samples at 16 kHz.
#pragma once
#include <filesystem>
#include <string_view>

#include "transcribe/decoded_audio.h"

namespace quillfen::audio {

using quillfen::DecodedAudio;

// Runs ffmpeg into "{input without extension}.quillfen-decode.wav", reads it
// and removes it. Fails with "running ffmpeg (brew install ffmpeg)" when the
// program cannot start, "ffmpeg exited with {status}" on a non-zero exit, or
// the WAV reader's error. Blocks; this thread's stop flag kills ffmpeg.
DecodedAudio decode_to_samples(const std::filesystem::path& input);

// Mono samples of a 16-bit PCM or 32-bit float WAV file's bytes (several
// channels are averaged). Fails on anything else.
DecodedAudio read_wav_samples(std::string_view bytes);

}  // namespace quillfen::audio
