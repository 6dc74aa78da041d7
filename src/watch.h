// The feed watcher's switch and pace, read fresh at each use from the
// environment and the account's cached configuration.
#pragma once
#include <cstdint>
#include <filesystem>

namespace quillfen::watch {

// ZADODIZEV_WATCH when set: off exactly for "0". Else the account's
// `enabled` when it gives one; else on.
bool watch_enabled(const std::filesystem::path& data_dir);

// ZADODIZEV_WATCH_INTERVAL when set (interval_from_env, no floor). Else the
// account's `intervalSeconds`, at least 30; else 120.
std::uint64_t watch_interval_secs(const std::filesystem::path& data_dir);

// ZADODIZEV_WATCH_INTERVAL as whole seconds ("+" allowed); 120 when it is
// unset, empty, zero, out of range or not a plain number.
std::uint64_t interval_from_env();

}  // namespace quillfen::watch
