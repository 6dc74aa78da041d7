// The test program never loads the installed speech library into its own
// process: a model file it cannot read may end the process inside the
// library. Tests that need the real library run it in a child process
// (the sherpa probe, the daemon binary); in here it is always missing.
#include "platform/sherpa.h"

namespace {

std::filesystem::path no_library() { return "/nonexistent/quillfen-tests/libsherpa-onnx-c-api.so"; }

[[maybe_unused]] const bool kept_out = [] {
  quillfen::sherpa::locate_library = &no_library;
  return true;
}();

}  // namespace
