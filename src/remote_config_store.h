// The cache of the account's configuration document, remote_config.json.
//
// There is no copy in memory: every reader loads the file again, so a new
// revision takes effect at each reader's next call. The heartbeat is the only
// writer. The policies the account shares with a local file (queue policy,
// compute lanes, proxy, processing) decide between the two by the files'
// modification times; `remote_wins` is that rule.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "remote_config.h"

namespace quillfen::remote_config {

inline constexpr std::string_view kFileName = "remote_config.json";

// remote_config.json in `data_dir`.
std::filesystem::path file_path(const std::filesystem::path& data_dir);

// Reads a stored document. Keys that are not listed are ignored; a repeated
// key, a value of the wrong type anywhere (a revision with a fraction, a null
// config, a null enabledKinds, ...), or anything but white space after the
// document gives nullopt.
std::optional<Stored> parse(std::string_view text);

// The stored document, or nullopt when the file is missing, unreadable or
// invalid. Never fails and never logs.
std::optional<Stored> load(const std::filesystem::path& data_dir);

// The file form: two-space indent, no line end after the closing brace;
// "engine" to "priority" always written (null when absent), "runPriority"
// only when present, each of the other subsystems' sections in the form of
// its own file.
std::string serialize(const Stored& stored);

// Records `config` unless the stored document already has `revision` (the
// revision alone decides; content is not compared, and a lower revision
// replaces a higher one). The data directory is created when missing and the
// file is replaced through a temporary file and a rename, so a reader never
// meets a half-written document. Throws the I/O error, with "creating {dir}"
// or "writing {path}" as its context; the previous file then stays in place.
void store(const std::filesystem::path& data_dir, std::int64_t revision, RemoteConfig config);

// The competing rule of the shared policies: true when remote_config.json
// exists and `local_file` in the same folder is missing or not newer than it
// (equal times go to the remote document). A file whose metadata cannot be
// read counts as missing. When this is true the loader tries the remote
// section first; when it is false the remote section is not consulted at all.
bool remote_wins(const std::filesystem::path& data_dir, std::string_view local_file);

// The stored document's `section` when `remote_wins` says the remote
// document goes first and it has that section; nullopt otherwise. Validation
// of the section stays with the caller.
template <class T>
std::optional<T> competing_section(const std::filesystem::path& data_dir, std::string_view local_file,
                                   std::optional<T> RemoteConfig::*section) {
  if (!remote_wins(data_dir, local_file)) return std::nullopt;
  auto stored = load(data_dir);
  if (!stored) return std::nullopt;
  return stored->config.*section;
}

}  // namespace quillfen::remote_config
