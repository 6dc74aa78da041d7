// Fresh temporary folders and environment for one test.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace quillfen::test {

// A new empty folder under the system temp dir (or `base`), removed with
// everything in it when the object goes. Its name carries the owning test
// process (pid and start time), and the first one made under a folder
// removes the folders there whose owner has ended without removing them,
// after ending the programs of ours still working inside them.
class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path());
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt unsets) environment variables for a scope and puts
// the old values back afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);

// The permission bits of `p` (following links), set-id and sticky bits
// included; a failing stat is a test failure.
unsigned mode_of(const std::filesystem::path& p);

}  // namespace quillfen::test
