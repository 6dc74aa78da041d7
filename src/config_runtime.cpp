/*
 * Builds the running daemon's configuration from the command line, the environment and
 * settings.json, then serves and changes the values that may move while it runs. Config::load
 * settles the mode first, because the credential lookup depends on it, and then the work
 * directory, backend and flags. The backend and work directory setters also record their value
 * through modify_settings, while set_account_user_id changes memory only and wakes the threads in
 * wait_for_account_user_id. The nothing_paired tests work on the settings without a Config.
 */
#include "config_runtime.h"

#include <mutex>

#include "platform/os.h"
#include "platform/text_utf8.h"
#include "remote_config_store.h"
#include "transcribe/engine.h"
#include "work_dir.h"

namespace quillfen::config {
namespace {

namespace fs = std::filesystem;

// The account's engine from the stored remote configuration, or nothing
// when no document is stored or it names none.
std::optional<std::string> stored_account_engine(const fs::path& data_dir) {
  auto stored = remote_config::load(data_dir);
  if (!stored) return std::nullopt;
  return stored->config.engine;
}

}  // namespace

bool is_account_engine(const std::string& name) {
  return name == "whisper-cli" || name == "auto" || name == "parakeet" || name == "whisper" || name == "routed";
}

std::shared_ptr<Config> Config::load(const LoadOptions& options) {
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<Config> c(new Config());
  c->data_dir = config::data_dir();

  Settings s;
  try {
    s = load_settings(c->data_dir);
  } catch (const std::exception&) {
    // Empty settings carry no mode, so the start goes on in phone mode and needs a device address
    // from the option or the environment; with neither it throws below.
    s = Settings{};
  }

  if (s.mode == Mode::account) {
    c->mode = Mode::account;
    c->api_base = s.api_base ? *s.api_base : DEFAULT_API_BASE();
    c->account_email = s.account_email;
  } else {
    c->mode = Mode::phone;
    c->phone_api_base_ = s.api_base.value_or("");
    if (options.device) {
      c->device_url = *options.device;
    } else if (auto env = os::env_var("QUILLFEN_DEVICE_URL")) {
      c->device_url = *env;
    } else if (s.device_url) {
      c->device_url = *s.device_url;
    } else {
      throw heartbeat::no_device_address_error();
    }
  }

  // A code pairing keeps its companion credential in the file it recorded.
  // An account token pairing (`pair --account`) records its token as
  // `token_file`, and the user id its first heartbeat brings must not send
  // the next start looking for a companion credential it never had.
  if (c->mode == Mode::account && (s.companion_id || (s.account_user_id && s.companion_token_file))) {
    // Reached with a companion_id but no recorded file. A user id alone, without companion_id or
    // companion_token_file, does not enter this branch and uses the device token lookup instead.
    if (!s.companion_token_file) throw Error("paired companion credential missing; pair this machine again with a code");
    fs::path file = *s.companion_token_file;
    c->token = heartbeat::read_token_file(file);
    c->token_source = heartbeat::TokenSource::TokenFile;
    c->token_path = file;
  } else {
    std::optional<fs::path> configured;
    if (s.token_file) configured = fs::path(*s.token_file);
    auto found = heartbeat::read_device_token(configured);
    c->token = std::move(found.token);
    c->token_source = found.source;
    c->token_path = std::move(found.path);
  }

  // An empty stored work_dir is treated as unset: as a path it would make
  // every working file relative to whatever folder the daemon started in.
  if (options.work_dir) {
    c->work_dir_ = *options.work_dir;
    c->work_dir_fixed_by = "--work-dir";
  } else if (auto env = os::env_var("ZADODIZEV_WORK_DIR"); env && !env->empty()) {
    c->work_dir_ = *env;
    c->work_dir_fixed_by = "ZADODIZEV_WORK_DIR";
  } else if (s.work_dir && !s.work_dir->empty()) {
    c->work_dir_ = *s.work_dir;
  } else {
    c->work_dir_ = c->data_dir;
  }

  if (options.backend) {
    c->backend_ = *options.backend;
    c->backend_fixed_by = "--backend";
  } else if (s.backend) {
    c->backend_ = *s.backend;
  } else {
    c->backend_ = transcribe::default_engine();
  }
  // True only when neither source named a backend: with "backend" in settings.json the daemon
  // keeps that choice, even if it equals the default.
  c->backend_follows_account = !options.backend && !s.backend;

  c->account_user_id_ = s.account_user_id;
  c->companion_id = s.companion_id;
  c->last_heartbeat = s.last_heartbeat.value_or(0);
  c->listen = options.listen;
  // The two sources are combined with OR, so the option can switch the requirement on but cannot
  // switch off one stored in the settings.
  c->require_token = options.require_token || s.dashboard.require_token;
  c->share_to_account = s.share_to_account.value_or(true);
  c->share_to_crowdsource = s.share_to_crowdsource.value_or(true);
  return c;
}

std::string Config::account_base() const {
  if (!api_base.empty()) return api_base;
  return phone_api_base_.empty() ? DEFAULT_API_BASE() : phone_api_base_;
}

std::optional<std::string> Config::account_user_id() const {
  std::lock_guard lock(user_id_mutex_);
  return account_user_id_;
}

void Config::set_account_user_id(const std::string& id) {
  {
    std::lock_guard lock(user_id_mutex_);
    account_user_id_ = id;
  }
  // Notified after the lock is released, so a woken waiter does not immediately block on the
  // mutex.
  user_id_known_.notify_all();
}

bool Config::wait_for_account_user_id(const std::stop_token& stop, std::chrono::milliseconds limit) const {
  std::unique_lock lock(user_id_mutex_);
  // The predicate is tested before sleeping, so an id that is already known returns at once. A
  // requested stop still gives false below, even when the id is known.
  user_id_known_.wait_for(lock, stop, limit, [&] { return account_user_id_.has_value(); });
  return !stop.stop_requested();
}

std::string Config::backend() const {
  std::shared_lock lock(backend_mutex_);
  return backend_;
}

std::string Config::effective_backend() const {
  if (backend_follows_account.load()) {
    if (auto engine = stored_account_engine(data_dir); engine && is_account_engine(*engine)) return *engine;
  }
  return backend();
}

void Config::set_backend(const std::string& name) {
  // Cleared before the name is replaced: a concurrent effective_backend call may briefly see the
  // previous local backend, but once it reads the cleared flag it no longer consults the account's
  // engine.
  backend_follows_account = false;
  {
    std::unique_lock lock(backend_mutex_);
    backend_ = name;
  }
  modify_settings(data_dir, [&](Settings& s) { s.backend = name; });
}

void Config::reset_backend() {
  {
    std::unique_lock lock(backend_mutex_);
    backend_ = transcribe::default_engine();
  }
  // Set after the default is in place, so a reader that sees the flag and finds no usable account
  // engine falls back to the default, not to the old choice.
  backend_follows_account = true;
  modify_settings(data_dir, [](Settings& s) { s.backend.reset(); });
}

fs::path Config::work_dir() const {
  std::shared_lock lock(work_dir_mutex_);
  return work_dir_;
}

void Config::set_work_dir(const fs::path& dir) {
  // Probe, file, then memory, the reverse of set_backend: either of the first two steps can throw,
  // and work_dir() must then still return the old directory. The lock is taken last, so readers do
  // not wait for disk work.
  check_dir_writable(dir);
  const std::string text = utf8::lossy(dir.native());
  modify_settings(data_dir, [&](Settings& s) { s.work_dir = text; });
  std::unique_lock lock(work_dir_mutex_);
  work_dir_ = dir;
}

bool nothing_paired(const Settings& s, bool device_given) {
  if (device_given) return false;
  if (os::env_var("QUILLFEN_DEVICE_URL")) return false;
  if (s.mode == Mode::account) return false;
  return !s.device_url && !s.token_file && !s.companion_token_file && !s.account_user_id && !s.companion_id;
}

bool nothing_paired_yet(bool device_given) {
  Settings s;
  try {
    // data_dir() may first move a legacy folder in, so a pairing stored there is seen by this test
    // too.
    s = load_settings(data_dir());
  } catch (const std::exception&) {
    return false;
  }
  return nothing_paired(s, device_given);
}

}  // namespace quillfen::config
