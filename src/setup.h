// The setup server: what `serve` shows on its loopback address while nothing
// is paired. It answers only the page it served itself (exact Host, no
// foreign origin or site, the per-run token on writes), lets the owner pair
// from the browser, and stops once a pairing has gone through, so the same
// process can go on into the daemon on the same address.
#pragma once
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_server.h"

namespace quillfen::config {
struct Settings;
}

namespace quillfen::setup {

inline constexpr std::string_view kTarget = "quillfen::setup";
// Every route of the setup server reads at most this much body.
inline constexpr std::size_t kBodyLimit = 2048;

inline constexpr std::string_view kInvalidCode = "Enter a valid pairing code.";
inline constexpr std::string_view kNoConsent = "Allow local credential storage to pair this computer.";
inline constexpr std::string_view kNoPrivateStorage = "Could not prepare private credential storage.";
inline constexpr std::string_view kPairingFailed = "Pairing did not finish. Check the code and try again.";

// A one-shot notification that keeps its signal: a wait that starts after
// fire() returns at once.
class Done {
 public:
  void fire();
  void wait();
  bool fired() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool fired_ = false;  // guarded by mutex_
};

// Whether this run has paired, behind the lock that also lets only one
// pairing attempt run at a time.
struct Paired {
  std::mutex mutex;
  bool value = false;  // guarded by mutex
};

// Shared by the guard and every handler of one run. The texts are constant
// after start; `done` and `paired` are the only shared mutable parts.
struct SetupState {
  std::string listen;  // the bound address: "127.0.0.1:7788", "[::1]:7788"
  std::string api_base;
  std::filesystem::path data_dir;
  std::shared_ptr<const std::string> csrf;  // 64 lower-case hex digits, never stored
  std::shared_ptr<Done> done;
  std::shared_ptr<Paired> paired;
};

// The serve start's gate. Reads settings.json (its read or parse error ends
// the gate, nothing is started) and returns at once when something is
// paired: `device_given`, QUILLFEN_DEVICE_URL set (even empty), mode
// "account", or any of device_url, token_file, companion_token_file,
// account_user_id, companion_id. Otherwise serves the setup server on
// `listen` until a pairing succeeds, and returns once its listener is
// closed.
void run_if_unpaired(const std::string& listen, bool device_given);

// The setup server: refuses a `listen` that is not a numeric address and
// port ("invalid setup listen address") or not loopback ("Pair Tavro locally
// first, using a loopback --listen address") before binding, binds
// ("starting Tavro setup" on failure), logs "Tavro setup ready" with the
// bound address and serves until `done` fires. `on_ready`, when given, sees
// the state once the server accepts (tests).
void serve(const std::string& listen, const config::Settings& settings, const std::filesystem::path& data_dir,
           const std::function<void(const SetupState&)>& on_ready = {});

// A numeric socket address as the setup server takes it.
struct ListenAddress {
  std::string host;  // canonical numeric form, without brackets
  bool ipv6 = false;
  int port = 0;
  bool loopback = false;  // 127.0.0.0/8, or exactly ::1
  // "host:port", the IPv6 host in brackets.
  std::string text() const;
};
// Dotted IPv4 and port, or a bracketed IPv6 address and port; no host names.
// Throws Error with the reason.
ListenAddress parse_listen_address(std::string_view text);

// The four routes, the body limit and the guard outermost.
http::Router router(SetupState state);
// The guard as the router's outermost layer: a request with the wrong Host,
// a foreign Origin or Sec-Fetch-Site, or (POST) without the per-run token is
// answered 403 with an empty body and none of our headers, before any body
// is read; every other answer gets the four security headers.
http::Layer guard(SetupState state);
// "default-src 'none'; script-src 'nonce-T'; ..." for the token T.
std::string content_security_policy(std::string_view token);

http::Response page(const SetupState& state);
http::Response status();
http::Response favicon();
// POST /api/setup/pair (see the .cpp for the steps).
http::Response pair(const SetupState& state, http::Request& req);

// Whether a trimmed pairing code may be sent: 1 to 512 bytes, no control
// character (U+0000-U+001F, U+007F-U+009F).
bool valid_code(std::string_view trimmed);

// Makes `dir` (with its parents) a folder only its owner can enter: created
// 0700, an existing one narrowed to 0700. Throws when it is not a folder or
// cannot be made so.
void prepare_private_folder(const std::filesystem::path& dir);

// The code exchange the pairing route calls: token file, trimmed code,
// account-service base URL. main::pair_code unless a test puts another in
// its place.
using PairExchange =
    std::function<void(const std::optional<std::filesystem::path>&, const std::string&, const std::string&)>;
extern PairExchange pair_exchange;

}  // namespace quillfen::setup
