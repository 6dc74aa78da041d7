// The runtime configuration every task and request handler reads: the
// pairing target and its credential, the account identity, the data and
// work directories, the listen address, the transcription backend, the
// dashboard's token requirement and the two sharing switches.
//
// Built once at start by Config::load (command line, then environment, then
// settings.json) and shared through AppState. The few values that change
// while the daemon runs are written to settings.json as well; the account
// user id is one of them, since the first heartbeat of an account pairing
// may bring it after the start.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "config.h"
#include "heartbeat.h"

namespace quillfen::config {

// The top-level command-line values the configuration is built from.
struct LoadOptions {
  std::optional<std::string> device;              // --device
  std::optional<std::string> backend;             // --backend
  std::string listen = "127.0.0.1:7788";          // --listen
  bool require_token = false;                     // --require-token or ZADODIZEV_DASHBOARD_REQUIRE_TOKEN=1
  std::optional<std::filesystem::path> work_dir;  // --work-dir
};

// The backend names the account's remote configuration may choose.
bool is_account_engine(const std::string& name);

class Config {
 public:
  // Builds the configuration. An unreadable settings.json counts as empty.
  // The credential: a code pairing's (account mode with `companion_id`)
  // is the file `companion_token_file` names, and without that file it
  // throws "paired companion credential missing; pair this machine again
  // with a code"; every other pairing's, an account token pairing with or
  // without a user id included, is heartbeat::read_device_token's lookup
  // with `token_file`. Throws too for no device address (phone mode
  // without one), and the token lookups' errors unchanged.
  static std::shared_ptr<Config> load(const LoadOptions& options);

  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Constant after construction.
  Mode mode = Mode::phone;
  std::string device_url;  // phone mode; empty in account mode
  std::string api_base;    // account mode; empty in phone mode
  std::string token;
  heartbeat::TokenSource token_source = heartbeat::TokenSource::Environment;
  std::optional<std::filesystem::path> token_path;
  std::filesystem::path data_dir;
  std::string listen;
  std::optional<std::string> account_email;  // account mode only
  std::optional<std::string> companion_id;
  // "--work-dir" or "ZADODIZEV_WORK_DIR" when that one decides the work
  // directory at every start (a folder chosen in the settings would be
  // abandoned at the next start); empty when the settings decide.
  std::string work_dir_fixed_by;
  // "--backend" when that option decides the backend at every start (an
  // engine chosen here and saved in settings.json would be undone at the
  // next start); empty when the settings decide.
  std::string backend_fixed_by;

  // Changeable flags, each one atomic value.
  std::atomic<bool> backend_follows_account{true};
  std::atomic<std::int64_t> last_heartbeat{0};
  std::atomic<bool> require_token{false};
  std::atomic<bool> share_to_account{true};
  std::atomic<bool> share_to_crowdsource{true};

  // The account's user id (a copy, taken under its lock): the one
  // settings.json held at the start, or the one a heartbeat brought since.
  std::optional<std::string> account_user_id() const;

  // Publishes the user id a heartbeat brought and wakes every waiter. The
  // caller stores it in settings.json.
  void set_account_user_id(const std::string& id);

  // Waits until a user id is known, at most `limit`. False when `stop`
  // ended the wait; true otherwise (an id known, or the time up).
  bool wait_for_account_user_id(const std::stop_token& stop, std::chrono::milliseconds limit) const;

  // The account service's base URL: `api_base`; in phone mode the
  // settings' `api_base` when it is set (the release check still goes to
  // the account service); else the built-in one.
  std::string account_base() const;

  // The locally chosen backend (a copy, taken under the read lock).
  std::string backend() const;

  // The backend to use now: while the backend follows the account, the
  // engine of the stored remote configuration when it is one of the account
  // engines; otherwise the local backend. Cannot fail.
  std::string effective_backend() const;

  // Chooses a backend locally: stops following the account, replaces the
  // backend, then writes it to settings.json. The in-memory change stays
  // when the write fails; the write's error is thrown (a settings.json that
  // cannot be read is left as it is and its load error thrown). The name is
  // not checked here.
  void set_backend(const std::string& name);

  // Back to the build's default, following the account again; removes
  // `backend` from settings.json. Throws the write's error.
  void reset_backend();

  // A copy of the work directory, taken under the read lock.
  std::filesystem::path work_dir() const;

  // Probes `dir`, records it in settings.json, then publishes it. On a
  // failed probe or write nothing changes and the error is thrown. No file
  // is moved (see move_work_dir).
  void set_work_dir(const std::filesystem::path& dir);

 private:
  Config() = default;

  std::string phone_api_base_;  // constant after construction

  mutable std::shared_mutex backend_mutex_;
  std::string backend_;  // guarded by backend_mutex_
  mutable std::shared_mutex work_dir_mutex_;
  std::filesystem::path work_dir_;  // guarded by work_dir_mutex_
  mutable std::mutex user_id_mutex_;
  mutable std::condition_variable_any user_id_known_;
  std::optional<std::string> account_user_id_;  // guarded by user_id_mutex_
};

// Whether nothing is paired yet, by the settings and the environment: no
// --device, QUILLFEN_DEVICE_URL unset (or not Unicode), mode not "account",
// and none of device_url, token_file, companion_token_file, account_user_id
// and companion_id set.
bool nothing_paired(const Settings& settings, bool device_given);

// The same test against the data directory's settings.json. When that file
// cannot be read the answer is false: the start goes on to build the
// configuration, which reports what is missing.
bool nothing_paired_yet(bool device_given);

}  // namespace quillfen::config
