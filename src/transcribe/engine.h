// The speech-to-text engine interface and the factory that builds engines
// by name.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfen::transcribe {

class Transcriber {
 public:
  virtual ~Transcriber() = default;
  // The label recorded with a job's results.
  virtual std::string name() const = 0;
  // Whether the engine can run on this computer now; throws an Error whose
  // text is shown to the owner unchanged.
  virtual void check() const = 0;
  // True when the engine reads the audio file itself.
  virtual bool wants_file() const { return false; }
};

// The engine names of this build, in listing order.
const std::vector<std::string>& compiled_engines();

// The engine called `name` (exact), owned by the caller. Throws "no
// transcriber {name} in this build; compiled: [...]" for a name it cannot
// build.
std::unique_ptr<Transcriber> make_transcriber(std::string_view name, const std::optional<std::string>& model,
                                              const std::optional<std::string>& language);

}  // namespace quillfen::transcribe
