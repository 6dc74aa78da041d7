// The platform speech helper (`quillfen-speech`): a program outside the
// daemon that transcribes with the operating system's own speech models.
// Only its locale probe lives here.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace quillfen::transcribe {

// The helper's answer to "probe --locale L".
struct ProbeOutput {
  bool available = false;  // the helper can transcribe in that locale now
  std::optional<std::string> status;
  std::optional<std::string> detail;
};

// Runs `helper probe --locale <locale>` and returns its `available` flag.
// Throws when the helper cannot be started, and (under the context line "the
// speech helper did not answer with JSON") when its standard output is not a
// ProbeOutput.
bool probe_speech_locale(const std::filesystem::path& helper, const std::string& locale);

}  // namespace quillfen::transcribe
