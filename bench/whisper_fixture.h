// The whisper-cli benches' shared setup: the test whisper-cli program and a
// ggml fixture model in a models folder of their own, and the program's own
// transcript kept off the report.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/process.h"

namespace quillfen::bench {

// Writes the fixture model as `models/file` and points the engine at the test
// program and that folder; nothing when the fixture cannot be made.
inline std::optional<std::filesystem::path> whisper_fixture(const std::filesystem::path& models,
                                                            const std::string& file) {
  std::filesystem::create_directories(models);
  const std::filesystem::path model = models / file;
  process::Options o;
  o.program = "python3";
  o.args = {std::string(QUILLFEN_SOURCE_DIR) + "/tests/support/make_ggml_model.py", model.string()};
  if (!process::run(o).success()) {
    std::fprintf(stderr, "could not make the model fixture\n");
    return std::nullopt;
  }
  const std::string program = std::string(QUILLFEN_TEST_PROGRAMS) + "/whisper-cli";
  setenv("ZADODIZEV_WHISPER_CLI", program.c_str(), 1);
  setenv("ZADODIZEV_MODELS_DIR", models.c_str(), 1);
  setenv("ZADODIZEV_THREADS", "2", 1);
  return model;
}

// Standard output goes to /dev/null while this lives.
class MutedStdout {
 public:
  MutedStdout() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    if (std::FILE* null = std::fopen("/dev/null", "w")) {
      ::dup2(::fileno(null), 1);
      std::fclose(null);
    }
  }
  ~MutedStdout() { restore(); }
  MutedStdout(const MutedStdout&) = delete;
  MutedStdout& operator=(const MutedStdout&) = delete;
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int saved_ = -1;
};

}  // namespace quillfen::bench
