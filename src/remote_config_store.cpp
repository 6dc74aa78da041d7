/*
 * Keeps the account's configuration document on disk and ranks it against local files by
 * modification time. `store` takes the folder lock, reads the document already there through
 * `load`, and writes the text from `serialize` only when the revision differs. Reading goes
 * through `parse`, which turns an exception from the JSON reader into nullopt, so callers handle
 * an invalid document just like an absent one.
 */
#include "remote_config_store.h"

#include <system_error>

#include <fmt/format.h>

#include "platform/json.h"
#include "platform/os.h"
#include "priority_policy.h"

namespace quillfen::remote_config {

namespace fs = std::filesystem;

namespace {

// The error_code overload reports a missing file without throwing, so nullopt covers both a
// missing file and one whose time cannot be read.
std::optional<fs::file_time_type> modified(const fs::path& path) {
  std::error_code ec;
  auto t = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return t;
}

}  // namespace

fs::path file_path(const fs::path& data_dir) { return data_dir / kFileName; }

std::optional<Stored> parse(std::string_view text) {
  try {
    return json::read<Stored>(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Stored> load(const fs::path& data_dir) {
  auto text = os::read_file_if_readable(file_path(data_dir));
  if (!text) return std::nullopt;
  return parse(*text);
}

std::string serialize(const Stored& stored) {
  const RemoteConfig& c = stored.config;
  std::string out;
  json::Writer w(out, true);
  w.begin_object();
  w.member("revision", stored.revision);
  w.key("config");
  w.begin_object();
  w.member("engine", c.engine);
  w.member("computeLanes", c.compute_lanes);
  w.member("proxy", c.proxy);
  w.member("watch", c.watch);
  w.member("quietHours", c.quiet_hours);
  w.member("segments", c.segments);
  w.member("processing", c.processing);
  // The queue policy has a file form of its own (privateFeeds left out when
  // it is the default), and the section is written the same way.
  w.key("priority");
  if (c.priority) {
    priority::write_policy(w, *c.priority);
  } else {
    w.null();
  }
  if (c.run_priority) w.member("runPriority", *c.run_priority);
  w.end_object();
  w.end_object();
  return out;
}

void store(const fs::path& data_dir, std::int64_t revision, RemoteConfig config) {
  std::error_code ec;
  // This has to come before the lock, which is taken on this folder. A folder that already exists
  // is not an error here.
  fs::create_directories(data_dir, ec);
  if (ec) throw Error(fmt::format("creating {}", data_dir.string()), os::io_error(ec));
  // The revision compared is the one replaced: no other writer between.
  os::FolderLock lock(data_dir);
  // Returning early also leaves the file's modification time alone. `remote_wins` compares that
  // time, so receiving revision 7 again does not outrank a local file edited since revision 7 was
  // saved. A document that fails to load has no revision to match and is replaced.
  if (auto previous = load(data_dir); previous && previous->revision == revision) return;
  const Stored stored{revision, std::move(config)};
  os::save_in_folder(data_dir, kFileName, serialize(stored));
}

bool remote_wins(const fs::path& data_dir, std::string_view local_file) {
  const auto remote = modified(file_path(data_dir));
  if (!remote) return false;
  const auto local = modified(data_dir / local_file);
  return !local || *remote >= *local;
}

}  // namespace quillfen::remote_config
