// A terminal for tests of full-screen programs: a private tmux server (its
// own socket under the test's folder) with one pane of a fixed size running
// one command, driven with send-keys and read with capture-pane.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillfen::test {

class Tmux {
 public:
  // Runs `command` (program and arguments) in a width x height pane with
  // exactly the environment `env` ("NAME=value" entries). When it ends, the
  // pane shows `stty -a` and "[exited STATUS]" and stays. Throws when tmux
  // does not start.
  Tmux(const std::filesystem::path& folder, int width, int height, const std::vector<std::string>& command,
       const std::vector<std::string>& env);
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // Key names as tmux knows them ("Down", "Enter", "BTab", "C-c", "Escape").
  void keys(const std::vector<std::string>& names);
  // Text typed as it is.
  void type(const std::string& text);
  // The visible screen, one line per row; with `escapes`, with its colours
  // and attributes as escape sequences.
  std::string screen(bool escapes = false) const;
  // Waits (bounded) until the screen holds `needle`; false when it never did.
  bool wait_for(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
  // Waits (bounded) until the screen no longer holds `needle`.
  bool wait_without(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
  // A tmux format of the pane ("#{alternate_on}").
  std::string format(const std::string& fmt) const;
  void resize(int width, int height);
  // The command's process while it runs, else -1.
  pid_t command_pid() const;
  // The command's exit status once it has ended (bounded wait), else nullopt.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(15)) const;

 private:
  std::string tmux(const std::vector<std::string>& args) const;
  std::filesystem::path folder_;
  std::string socket_;
  pid_t server_ = -1;
};

}  // namespace quillfen::test
