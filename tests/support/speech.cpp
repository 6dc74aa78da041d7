/*
 * Makes inputs for speech tests: models written by Python scripts from the source tree, a sine
 * tone and executable shell scripts. The model makers wait for their script and throw with its
 * error output when it fails.
 */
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

bool make_parakeet_fixture(const std::filesystem::path& dir, std::string* why) {
  // The Debian interpreter, where python3-numpy and python3-onnx install.
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  process::Options probe;
  probe.program = python;
  probe.args = {"-c", "import numpy, onnx"};
  // Probing the imports first keeps a missing package, reported through the return value, apart
  // from a failing script, which throws. `why` must not be null, and it is written only here.
  if (auto r = process::run(probe); !r.success()) {
    *why = "python3-onnx or python3-numpy is not installed (scripts/install-deps.sh): " + r.err;
    return false;
  }
  process::Options o;
  o.program = python;
  o.args = {std::string(QUILLFEN_SOURCE_DIR) + "/tests/support/make_parakeet_fixture.py", dir.string()};
  auto r = process::run(o);
  if (!r.success()) throw std::runtime_error("make_parakeet_fixture.py failed: " + r.err);
  return true;
}

DecodedAudio tone(double seconds) {
  DecodedAudio a;
  // The fraction of a sample is cut off: 0.5 seconds give 8000 samples.
  const auto n = static_cast<size_t>(seconds * 16000);
  a.samples.resize(n);
  for (size_t i = 0; i < n; ++i) a.samples[i] = 0.1f * static_cast<float>(std::sin(2 * M_PI * 440 * i / 16000.0));
  return a;
}

std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body) {
  {
    // The inner scope flushes and closes the file before the path is returned; Linux refuses to
    // execute a file still open for writing.
    std::ofstream f(path);
    f << "#!/bin/sh\n" << body << "\n";
  }
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace quillfen::test
