// An AppState over a fresh data directory, for tests of handlers, guards and
// tasks: a real runtime configuration (phone mode unless told otherwise), a
// real spool and event bus, fixed tokens.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "app_state.h"
#include "support/temp_dir.h"

namespace quillfen::test {

struct TestStateOptions {
  std::string listen = "127.0.0.1:7788";
  // Account mode with this base URL; phone mode (device http://127.0.0.1:9)
  // when unset.
  std::optional<std::string> account_api_base;
  // In account mode, settings.json's `account_user_id`, with the device
  // token as the companion credential in the data directory.
  std::optional<std::string> account_user_id;
  // The phone's address in phone mode.
  std::string device_url = "http://127.0.0.1:9";
  // In phone mode, settings.json's `api_base` (unset: none is written).
  std::optional<std::string> phone_api_base;
  std::string device_token = "t";
  std::string dashboard_token = "dash-token";
  std::string csrf_token = std::string(64, 'c');
  // A ZADODIZEV_WEBHOOKS value; none by default.
  std::string webhooks;
  tavro_status::Clocks status_clocks;
};

class TestState {
 public:
  explicit TestState(const TestStateOptions& options = {});
  AppState& operator*() { return state_; }
  AppState* operator->() { return &state_; }
  AppState& state() { return state_; }
  const std::filesystem::path& data_dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  AppState state_;
};

// Every row of `sql` on the state's spool, columns joined by "|", NULL as
// "NULL".
std::vector<std::string> rows(const AppState& s, const std::string& sql);

}  // namespace quillfen::test
