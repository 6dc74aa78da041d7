// Where the client commands (`models op`, `tui`, `dashboard`) find the
// daemon of this computer: at `--listen` when it was typed, else at the
// address the daemon of the data directory recorded in its serve lock, so
// that a daemon on another port is found without being named.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "main_serve.h"

namespace quillfen::main {

// Whether some process holds the data directory's serve lock now.
bool serve_lock_held(const std::filesystem::path& data_dir);

// The lock file's record of the daemon that holds the lock now; nothing
// when no daemon holds it (a file left by a stopped daemon says nothing)
// or its record does not read.
std::optional<ServeLockInfo> live_serve_lock(const std::filesystem::path& data_dir);

// The address to reach the daemon at: `listen` when it was given, else the
// one a live daemon of `data_dir` recorded, else `listen` (the default).
std::string daemon_listen(const std::string& listen, bool given, const std::filesystem::path& data_dir);

// The data directory as the commands see it that run before any migration
// (`tui`, `dashboard`): ZADODIZEV_DATA_DIR, else the platform's folder. It
// moves no legacy folder.
std::filesystem::path client_data_dir();

}  // namespace quillfen::main
