#include "transcribe/default_backend.h"

namespace quillfen::transcribe {

// The automatic choice picks an engine per job from what is installed, so
// the default does not depend on the machine.
std::string default_backend() { return "auto"; }

}  // namespace quillfen::transcribe
