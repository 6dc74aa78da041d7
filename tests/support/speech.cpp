#include "support/speech.h"

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/process.h"

namespace quillfen::test {

std::filesystem::path whisper_cli() { return std::filesystem::path(QUILLFEN_TEST_PROGRAMS) / "whisper-cli"; }

void make_ggml_model(const std::filesystem::path& out, const std::string& lang, double p) {
  process::Options o;
  o.program = "python3";
  o.args = {std::string(QUILLFEN_SOURCE_DIR) + "/tests/support/make_ggml_model.py", out.string(), lang,
            fmt::format("{}", p)};
  auto r = process::run(o);
  if (!r.success()) throw std::runtime_error("make_ggml_model.py failed: " + r.err);
}

DecodedAudio tone(double seconds) {
  DecodedAudio a;
  const auto n = static_cast<size_t>(seconds * 16000);
  a.samples.resize(n);
  for (size_t i = 0; i < n; ++i) a.samples[i] = 0.1f * static_cast<float>(std::sin(2 * M_PI * 440 * i / 16000.0));
  return a;
}

std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body) {
  {
    std::ofstream f(path);
    f << "#!/bin/sh\n" << body << "\n";
  }
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace quillfen::test
