// The start sequence every configured command runs, and the serve arm.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "app_state.h"
#include "migrate.h"

namespace quillfen::cli {
struct Cli;
}

namespace quillfen::main {

// ---- Start sequence

// Whether the dashboard must ask for its token, as the command line and the
// environment say: the flag, or else ZADODIZEV_DASHBOARD_REQUIRE_TOKEN
// (`env`, nullopt when unset or not Unicode) exactly "1". The variable is not
// looked at when the flag is given.
bool require_token_decision(bool flag, const std::optional<std::string>& env);

// Builds the application state for `cli`'s command (serve when it has none):
// the require-token decision, for serve the one-time engine move, the
// runtime configuration, the job spool ("opening the spool at {path}" on
// failure), the dashboard token, the event bus and the CSRF token. Throws
// the first step's error; what was already opened is closed again.
AppState build_app_state(const cli::Cli& cli);

// ---- One-time engine move

inline constexpr std::string_view kEngineMoveId = "whisper-to-routed-0.7.4";
inline constexpr std::string_view kEngineMoveTitle = "Moved to Recommended";
inline constexpr std::string_view kEngineMoveDetail =
    "Transcription engine changed from Whisper to Recommended: Zizu for English, Spanish, German, French, Italian, "
    "Portuguese, Dutch and Polish, Whisper or Apple Speech for every other language. Switch back from the dashboard "
    "notice or in Settings.";

// Moves an owner who pinned "whisper" (surrounding white space ignored) to
// "routed", once, on a build whose default engine is the routed one: stores
// the record under `engine_migration` and returns it. Returns nothing when
// settings.json cannot be read, a record is already there, the build default
// is another engine or the backend is anything else. Throws the save's error
// (settings.json then stays as it was).
std::optional<migrate::Record> apply_engine_move(const std::filesystem::path& data_dir, bool default_is_routed,
                                                 std::int64_t now_unix);

// ---- Serve arm

// The process's start: the steady instant and the UTC time, set once.
struct StartTime {
  std::chrono::steady_clock::time_point instant;
  std::chrono::system_clock::time_point utc;
};
// Sets the start-time cell; later calls leave it as it is.
void record_start_time();
// The cell, or nothing before record_start_time.
std::optional<StartTime> start_time();

// Raises this process's soft limit of open descriptors to its hard limit
// (a daemon that holds many connections must not stop at the common soft
// 1,024), and logs the limit it now has at info. A failure is logged at
// warn and changes nothing. Run by the serve arm before it starts serving.
void raise_descriptor_limit();

// The daemon: takes the data directory's serve lock, binds the listener,
// checks the pairing target once, starts the background tasks, serves the
// local API and dashboard until the first SIGINT or SIGTERM, then stops the
// tasks and returns. Throws (before serving) for a held lock, a failed bind
// ("binding {address}") or stop signals that are not watched.
void serve(AppState state);

// "serve.lock" in the data directory. While a daemon serves, it holds an
// exclusive lock on this file and the file holds the daemon's pid and
// listen address, one per line.
class ServeLock {
 public:
  // Takes the lock and writes the pid and listen address into the file.
  // Throws "locking {path}" caused by "another quillfen serve uses this data
  // directory (pid P, listening on A)" when a daemon holds it, or by the
  // system's error.
  static ServeLock acquire(const std::filesystem::path& data_dir, const std::string& listen);
  ServeLock(ServeLock&& other) noexcept;
  ServeLock& operator=(ServeLock&&) = delete;
  ~ServeLock();  // releases the lock (the file stays)

 private:
  explicit ServeLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

inline constexpr std::string_view kServeLockName = "serve.lock";

// What a serve lock file says about its daemon.
struct ServeLockInfo {
  long pid = 0;
  std::string listen;
};
// The file's content, or nothing when it is missing or does not read as a
// lock file. Says nothing about whether that daemon still runs.
std::optional<ServeLockInfo> read_serve_lock(const std::filesystem::path& data_dir);

// ---- Device presence (account mode)

inline constexpr std::chrono::milliseconds kPresenceLimit{2'000};
inline constexpr std::chrono::milliseconds kPresencePeriod{60'000};

// One cycle: asks the account for its devices within `limit` (the whole
// request, reply included) and sets `has_device` to whether any is
// registered. A failure or a late reply leaves the flag as it was and logs
// nothing. Returns whether the flag was written.
bool device_presence_cycle(const AppState& state, std::chrono::milliseconds limit = kPresenceLimit);

// Cycles at once and then `period` after each cycle ends, until `stop`.
void device_presence_task(AppState state, std::stop_token stop,
                          std::chrono::milliseconds period = kPresencePeriod,
                          std::chrono::milliseconds limit = kPresenceLimit);

}  // namespace quillfen::main
