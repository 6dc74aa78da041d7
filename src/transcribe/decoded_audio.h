// A job's decoded audio as the pipeline hands it on: mono samples and their
// rate (the decoder gives 16 kHz).
#pragma once
#include <cstdint>
#include <vector>

namespace quillfen::transcribe {

struct DecodedAudio { std::vector<float> samples; std::uint32_t sample_rate = 16000; };

}  // namespace quillfen::transcribe
