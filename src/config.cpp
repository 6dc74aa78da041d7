/*
 * Resolves the data directory, moves an older folder into it, reads and writes settings.json
 * there, and builds the identification sent with outgoing HTTP. data_dir computes the candidate
 * paths and offers each legacy folder to the migration, which renames it or, failing that, copies,
 * verifies and then deletes. Changes to the settings go through modify_settings, which holds a
 * folder lock around read, change and save; load_settings and Settings::save take no lock
 * themselves. No path is cached between calls.
 */
#include "config.h"

#include <sys/stat.h>

#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "build_info.h"
#include "build_trust.h"
#include "platform/log.h"

namespace quillfen::config {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Data directory

namespace {

struct LegacyName {
  const char* organisation;
  const char* application;
};
// The order is a priority: once the first folder has been moved, the target exists and
// migrate_legacy_data_dir turns the second away, so two old folders are never merged.
constexpr LegacyName kLegacyFolders[] = {{"Brellam", "QuillfenCompanion"}, {"Tamb", "doruz"}};

// Metadata readable, following links.
bool present(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

DataDirLayout data_dir_layout(const os::UserFolders& folders) {
  DataDirLayout layout;
  if (folders.profile && folders.roaming_data && folders.local_data) {
    layout.data_dir = *folders.roaming_data / kAppFolderName;
  } else {
    layout.data_dir = fs::path(kFallbackDataDir);
  }
  // Weaker than the condition above: with the profile unknown but both data folders known, the
  // fallback directory is chosen and the legacy folders are still offered to it.
  if (folders.roaming_data && folders.local_data) {
    for (size_t i = 0; i < std::size(kLegacyFolders); ++i) {
      layout.legacy[i] = *folders.roaming_data / kLegacyFolders[i].organisation / kLegacyFolders[i].application / "data";
    }
  }
  return layout;
}

fs::path data_dir() {
  if (auto v = os::env_var("ZADODIZEV_DATA_DIR"); v && !v->empty()) return fs::path(*v);
  DataDirLayout layout = data_dir_layout(os::user_folders());
  for (const auto& legacy : layout.legacy) migrate_legacy_data_dir(legacy, layout.data_dir);
  return layout.data_dir;
}

void migrate_legacy_data_dir(const std::optional<fs::path>& old_dir, const fs::path& new_dir) {
  if (present(new_dir)) return;
  if (!old_dir || !present(*old_dir)) return;
  if (*old_dir == new_dir) return;
  const std::string from = old_dir->string();
  const std::string to = new_dir.string();

  std::error_code ec;
  // An error here is not examined on its own: the rename below overwrites ec, and fails itself
  // when the parent is missing.
  if (new_dir.has_parent_path()) fs::create_directories(new_dir.parent_path(), ec);
  fs::rename(*old_dir, new_dir, ec);
  if (!ec) {
    log::info(kLogTarget, "migrated the data directory", {{"from", from}, {"to", to}});
    return;
  }

  // The rename crossed a volume. Copy into a sibling and move it into place
  // only once complete, so that a copy that stops half-way never becomes the
  // data directory (the old folder stays, and a later start tries again).
  fs::path staging = new_dir;
  // Appends to the last component instead of adding one, so ".zadodizev" becomes
  // ".zadodizev.partial" beside it and the final rename stays within one parent directory.
  staging += ".partial";
  // Clears what an interrupted copy left; copy_tree would otherwise merge into it, and stale files
  // would end up in the data directory.
  fs::remove_all(staging, ec);
  try {
    copy_tree(*old_dir, staging);
    fs::rename(staging, new_dir, ec);
    if (ec) throw os::io_error(ec);
  } catch (const std::exception& e) {
    fs::remove_all(staging, ec);
    log::warn(kLogTarget, "could not migrate the data directory; starting fresh at the new path",
              {{"from", from}, {"to", to}, {"err", e.what()}});
    return;
  }

  // new_dir exists from here on, so later calls return at their first check, whatever the outcome
  // of the verification or the removal.
  if (verify_copy(*old_dir, new_dir)) {
    log::info(kLogTarget, "migrated the data directory (copied — the rename crossed a volume — and verified)",
              {{"from", from}, {"to", to}});
    fs::remove_all(*old_dir, ec);
    if (ec) {
      log::warn(kLogTarget, "copied and verified the data directory but could not remove the old copy",
                {{"old", from}, {"err", os::io_error(ec).what()}});
    }
  } else {
    log::warn(kLogTarget,
              "copied the data directory but the copy did not verify against the original; leaving BOTH in place "
              "rather than deleting anything — using the new copy",
              {{"from", from}, {"to", to}});
  }
}

void copy_tree(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) throw os::io_error(ec);
  fs::directory_iterator it(source, ec);
  if (ec) throw os::io_error(ec);
  for (const fs::directory_iterator end; it != end;) {
    const fs::path entry = it->path();
    // symlink_status does not follow links, so a link to a directory is not taken for a directory
    // and a cycle of links cannot cause endless recursion.
    fs::file_status st = it->symlink_status(ec);
    if (ec) throw os::io_error(ec);
    const fs::path dest = target / entry.filename();
    if (fs::is_directory(st)) {
      copy_tree(entry, dest);
    } else {
      fs::copy_file(entry, dest, fs::copy_options::overwrite_existing, ec);
      if (ec) throw os::io_error(ec);
    }
    // The error_code form is needed because a range-based for would advance with the throwing
    // increment and raise filesystem_error instead of os::io_error.
    it.increment(ec);
    if (ec) throw os::io_error(ec);
  }
}

bool verify_copy(const fs::path& source, const fs::path& copy) {
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return false;
  for (const fs::directory_iterator end; it != end;) {
    const fs::path entry = it->path();
    struct stat own {};
    if (::lstat(entry.c_str(), &own) != 0) return false;
    const fs::path counterpart = copy / entry.filename();
    if (S_ISDIR(own.st_mode)) {
      if (!verify_copy(entry, counterpart)) return false;
    } else {
      struct stat other {};
      // A 1200-byte file whose counterpart has 1100 bytes, or is missing, ends the whole check
      // with false, which keeps the old tree from being deleted.
      if (::stat(counterpart.c_str(), &other) != 0 || other.st_size != own.st_size) return false;
    }
    it.increment(ec);
    if (ec) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// settings.json

fs::path settings_path(const fs::path& data_dir) { return data_dir / "settings.json"; }

Settings load_settings(const fs::path& data_dir) {
  const fs::path path = settings_path(data_dir);
  if (!present(path)) return Settings{};
  std::string bytes = with_context(fmt::format("reading {}", path.string()), [&] { return os::read_file(path); });
  return json::read<Settings>(bytes);
}

void Settings::save(const fs::path& data_dir) const {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) throw Error(fmt::format("creating {}", data_dir.string()), os::io_error(ec));
  const fs::path path = settings_path(data_dir);
  const std::string text = json::write_pretty(*this);
  // The file holds the dashboard token and credentials' locations: owner
  // only, and never half-written.
  with_context(fmt::format("writing {}", path.string()), [&] { os::write_file_atomic(path, text, 0600); });
}

Settings modify_settings(const fs::path& data_dir, const std::function<void(Settings&)>& change) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) throw Error(fmt::format("creating {}", data_dir.string()), os::io_error(ec));
  // Held from the read to the rename, across processes: a change another
  // command or the daemon makes meanwhile waits and is never overwritten.
  os::FolderLock lock(data_dir);
  const fs::path path = settings_path(data_dir);
  // The raw text is kept for the comparison below: a file with the same values but different
  // spacing counts as changed and is rewritten in the pretty form. It stays unset when there is no
  // file, which forces a write even if everything is at its default.
  std::optional<std::string> before;
  if (present(path))
    before = with_context(fmt::format("reading {}", path.string()), [&] { return os::read_file(path); });
  Settings s = before ? json::read<Settings>(*before) : Settings{};
  // Runs with the lock held, so changes from other processes wait for it; if it throws, nothing is
  // saved.
  change(s);
  // A change that changes nothing (a heartbeat stamping the same second)
  // costs no write and no sync.
  if (!before || json::write_pretty(s) != *before) s.save(data_dir);
  return s;
}

// ---------------------------------------------------------------------------
// Outgoing HTTP defaults

std::string clean_agent_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size();) {
    // Plain char may be signed, in which case bytes from 0x80 up would be negative and pass the
    // ASCII test.
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      // Parentheses and semicolons are replaced because format_user_agent uses them as delimiters.
      const bool keep = c == ' ' || (c >= 33 && c <= 126 && c != '(' && c != ')' && c != ';');
      out += keep ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    // One "_" for a whole multi-byte character; a stray byte counts as one.
    size_t len = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 1;
    // Counts the lead byte plus the continuation bytes really present: C3 A9 gives j = 2 and one
    // "_", while C3 followed by "a" gives j = 1, so the "a" is kept on the next pass. It is at
    // least 1, so the outer loop always advances.
    size_t j = 1;
    while (j < len && i + j < value.size() && (static_cast<unsigned char>(value[i + j]) & 0xc0) == 0x80) ++j;
    out += '_';
    i += j;
  }
  return out;
}

std::string format_user_agent(std::string_view version, std::string_view os,
                              const std::optional<std::string>& os_version, std::string_view arch,
                              std::string_view commit) {
  // Version "1.2", os "linux", no os version, arch "x86_64" and commit "abc" give
  // "QuillfenTavro/1.2 (linux unknown; x86_64; build abc)".
  return fmt::format("QuillfenTavro/{} ({} {}; {}; build {})", clean_agent_value(version), clean_agent_value(os),
                     clean_agent_value(os_version ? *os_version : std::string("unknown")), clean_agent_value(arch),
                     clean_agent_value(commit));
}

const std::string& USER_AGENT() {
  static const std::string ua =
      format_user_agent(build::version(), build::kOs, os::os_version(), build::kArch, build::kCommit);
  return ua;
}

const std::string& DEFAULT_API_BASE() {
  static const std::string base = "https://api.tavro.quillfen.org";
  return base;
}

http::ClientBuilder http_client_builder() {
  http::ClientBuilder b;
  b.user_agent(USER_AGENT());
  b.default_header("x-quillfen-client", fmt::format("tavro/{}", build::version()));
  return b;
}

}  // namespace quillfen::config
