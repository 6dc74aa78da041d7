#include "transcribe/engine.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "platform/json.h"

namespace quillfen::transcribe {

const std::vector<std::string>& compiled_engines() {
  static const std::vector<std::string> names = {"whisper-cli", "auto", "parakeet", "whisper", "routed"};
  return names;
}

std::unique_ptr<Transcriber> make_transcriber(std::string_view name, const std::optional<std::string>&,
                                              const std::optional<std::string>&) {
  // No engine is linked into this build yet.
  std::string list = "[";
  for (const auto& n : compiled_engines()) {
    if (list.size() > 1) list += ", ";
    list += json::dump(nlohmann::json(n));
  }
  list += "]";
  throw Error(fmt::format("no transcriber {} in this build; compiled: {}", json::dump(nlohmann::json(std::string(name))),
                          list));
}

}  // namespace quillfen::transcribe
