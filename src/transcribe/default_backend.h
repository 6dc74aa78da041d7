// The transcription backend a build uses when nobody chose one.
#pragma once
#include <string>

namespace quillfen::transcribe {

// "auto" on this build. Cannot fail.
std::string default_backend();

}  // namespace quillfen::transcribe
