// The work directory: the writability probe, the move of the bulky working
// folders from one work directory to another, and the status record the
// local API and the storage sampler report. The accessor and the change of
// the configured directory are members of config::Config (config_runtime.h).
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace quillfen::config {

// The subfolders a move takes along, in the order they are moved. Nothing
// else in a work directory is moved.
inline constexpr std::string_view kMovedWorkFolders[] = {"work", "cache", "fingerprints"};

// The probe file's name: ".quillfen-write-check-{pid}-{nanos}-{counter}",
// nanos since the Unix epoch (0 before it), counter the process-wide probe
// count. Every call takes the next counter value, so two probes in the same
// nanosecond never share a name.
std::string next_probe_file_name();

// Creates `dir` (and its parents), then creates, fills with "ok" and deletes
// a fresh probe file in it. Throws "creating work directory {dir}" or
// "work directory is not writable: {dir}" over the system's error; a write
// or delete error after the file was created is thrown as the system's text.
void check_dir_writable(const std::filesystem::path& dir);

// Moves "work", "cache" and "fingerprints" from `old_dir` to `new_dir`.
// Probes `new_dir` first; fails before anything moves when a folder exists
// on both sides ("cannot move existing {} data: destination already exists
// at {}") or when the destination lies inside the source. Each folder is
// renamed, or copied and verified where a rename fails (another volume).
// All or nothing: on a failure every folder already moved is moved back and
// partial copies are removed, so the data stays under `old_dir`. The old
// copies of copied folders are removed only once every folder has arrived.
void move_work_dir(const std::filesystem::path& old_dir, const std::filesystem::path& new_dir);

// The state of one work directory; JSON keys path, available, freeBytes,
// reason, in this order, all always present.
struct WorkDirStatus {
  std::string path;                       // display text
  bool available = false;                 // the probe succeeded
  std::optional<std::uint64_t> free_bytes;  // null when the probe failed or no disk matches
  std::optional<std::string> reason;      // when not available: the probe's error, its context line and
                                          // the system's error beneath it ("outer: cause")
};

// Probes `dir` and reports it with the space available on its disk. A
// directory that does not exist yet is not created: its nearest existing
// ancestor is probed and measured instead, since that is where it would be
// created.
WorkDirStatus work_dir_status(const std::filesystem::path& dir);

// The JSON text of a status (compact).
std::string work_dir_status_json(const WorkDirStatus& status);

}  // namespace quillfen::config

namespace quillfen::json {
template <>
struct Shape<config::WorkDirStatus> {
  static constexpr std::string_view name = "WorkDirStatus";
  static constexpr auto fields = std::tuple{
      json::required("path", &config::WorkDirStatus::path),
      json::required("available", &config::WorkDirStatus::available),
      json::optional("freeBytes", &config::WorkDirStatus::free_bytes, json::usize),
      json::optional("reason", &config::WorkDirStatus::reason)};
};
}  // namespace quillfen::json

namespace quillfen::config {

// One mounted file system from the system's mount table.
struct Mount {
  std::filesystem::path mount_point;
  std::string fs_type;
};

// The mounts of a /proc/self/mountinfo text, in table order; the octal
// escapes of mount points ("\040" for a blank) are decoded. Lines that do not
// parse are skipped.
std::vector<Mount> parse_mountinfo(std::string_view text);

// The index of the mount whose mount point is a leading part of `dir`
// (component by component) with the longest mount point text; among equally
// long ones the later wins. Nothing when none matches.
std::optional<size_t> best_mount(const std::filesystem::path& dir, const std::vector<Mount>& mounts);

// True when `prefix` is `path` or a leading part of it, compared component by
// component without touching the file system.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix);

// True when the two paths name the same path component by component (no
// links resolved).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace quillfen::config
