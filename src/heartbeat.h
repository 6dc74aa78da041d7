// Where the device token lives and how it is found again; the host facts
// and the heartbeat that reports this machine to the account.
//
// The token authenticates every call to the pairing target. It can come from
// the environment, a token file, the system keychain (reached through its
// command-line program) or the legacy secret vault "sec". This build has no
// keychain program; a token that would go there is written to the file
// credentials/device-token in the data directory instead.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace quillfen {
struct AppState;
struct Event;
namespace config {
class Config;
}
namespace http {
class Client;
}
}  // namespace quillfen

namespace quillfen::heartbeat {

// The command name the pairing hints print.
inline constexpr std::string_view kCommandName = "quillfen";
// The keychain service when ZADODIZEV_KEYCHAIN_SERVICE is not given.
inline constexpr std::string_view kDefaultKeychainService = "com.brellam.quillfen.tavro";
// The keychain item's account.
inline constexpr std::string_view kKeychainAccount = "device-token";

enum class TokenSource { Environment, TokenFile, Keychain, LegacyVault };

// The text reports show for a source: "QUILLFEN_DEVICE_TOKEN", "a token file",
// "macOS keychain", "fleet vault".
std::string_view token_source_text(TokenSource source);

struct DeviceToken {
  std::string token;
  TokenSource source = TokenSource::Environment;
  // Set only when source is TokenFile.
  std::optional<std::filesystem::path> path;
};

// ZADODIZEV_TOKEN_FILE when set, valid Unicode and not blank, trimmed;
// otherwise nothing. There is no default file.
std::optional<std::filesystem::path> token_file_path();

// ZADODIZEV_KEYCHAIN_PATH when set, valid Unicode and not empty (untrimmed);
// otherwise nothing, meaning the login keychain.
std::optional<std::string> keychain_path();

// ZADODIZEV_KEYCHAIN_SERVICE when set and valid Unicode, even when empty;
// else "com.brellam.quillfen.tavro". Cannot fail.
std::string keychain_service();

// `text` with every form of `secret` replaced by "[redacted]": as it
// stands, and as the keychain's command line, JSON or a shell (single or
// double quotes) would quote it. For error texts built around a credential.
std::string redact_secret(std::string text, std::string_view secret);

// The text in double quotes with backslashes and double quotes escaped.
// Throws "keychain arguments must be one line" for NUL, LF or CR.
std::string keychain_quote(std::string_view text);

// The token stored under `service`, or nothing when the keychain program
// cannot be started, exits non-zero (other than 51) or prints nothing.
// Throws only for exit status 51 (the login keychain is locked).
std::optional<std::string> keychain_read(const std::string& service);

// Stores `token` as the keychain item of account "device-token" under
// `service`, replacing an existing one; into the keychain file of
// keychain_path() when that gives one (and then reads it back to verify).
// The token never appears on a command line or in an error. Throws when the
// program cannot be started (the system's error alone) or fails.
void keychain_store(const std::string& service, const std::string& token);

// The file's content with surrounding white space removed. Throws
// "the configured token file, {path}, cannot be read: {system error}" or
// "the token file {path} is empty".
std::string read_token_file(const std::filesystem::path& path);

// Writes the token and one line feed, creating the parent folders, through
// os::write_file_atomic: the file is mode 600 from its creation and replaces
// the old one only once complete, so any failure leaves the old token whole.
// Every failure has the context "writing {path}".
void write_token_file(const std::filesystem::path& path, const std::string& token);

// The lookup the runtime configuration runs: QUILLFEN_DEVICE_TOKEN, then the
// token file (token_file_path(), else `configured`), then the legacy vault;
// throws the "no device token" hint when none gives a token. A configured
// token file that fails to read is an error; the vault is not tried then.
DeviceToken read_device_token(const std::optional<std::filesystem::path>& configured);

// The context line a failed spool open gets wherever the spool of
// `data_dir` is opened at start: "opening the spool at {spool path}".
std::string spool_error_context(const std::filesystem::path& data_dir);

// "no device address. Pair this machine once: ..." with the command name.
Error no_device_address_error();

// The further token store of this build: "credentials/device-token" in the
// data directory.
std::filesystem::path data_dir_token_file(const std::filesystem::path& data_dir);

// Where store_device_token put the token: a file, or the keychain service.
struct StoredToken {
  std::optional<std::filesystem::path> file;  // set when written to a file
  std::string keychain_service;               // set when stored in the keychain
};

// Stores a freshly paired token. The file is token_file_path() when that
// gives one, else `token_file` when the caller names one; with a file,
// write_token_file. Without one, the keychain where the platform keeps
// tokens there; on this build the file data_dir_token_file(data_dir) in a
// folder of mode 700. The caller records a returned file in settings.json
// (`token_file`, or `companion_token_file` for a code pairing) so the next
// start reads it. Throws the store's error; nothing is recorded then.
StoredToken store_device_token(const std::string& token,
                               const std::optional<std::filesystem::path>& token_file,
                               const std::filesystem::path& data_dir);

// ---- Host facts

// The host name for reports: ZADODIZEV_HOSTNAME_OVERRIDE as set (not
// trimmed) when it is valid UTF-8 and not empty, else HOSTNAME the same way,
// else the trimmed standard output of the program "hostname" when it is
// valid UTF-8 and not empty, else "unknown-host". Never fails; waits for the
// program without a time limit.
std::string hostname();

// The same rule over given sources: the two variables (nullopt when unset
// or not UTF-8) and the program's output (nullopt when it could not run).
std::string hostname_from(const std::optional<std::string>& override_value, const std::optional<std::string>& env_value,
                          const std::optional<std::string>& program_output);


// The host-name sources with the program given (tests put a fake one on
// PATH). A run that passes `limit` is killed and counts as failed.
std::string hostname_with(const std::string& program, std::chrono::milliseconds limit);

// The private IPv4 addresses this machine prints for itself: the output of
// `ip -4 -o addr`, else of `ifconfig`, each run killed after 5 s; at most 8,
// in printed order, without duplicates. Never fails.
std::vector<std::string> lan_addresses();

// The addresses in one program's output (the words after each "inet").
std::vector<std::string> lan_addresses_in(std::string_view output);

// The port after the last ":" of a listen address ("+80" reads 80), or
// nothing.
std::optional<std::uint16_t> listen_port(std::string_view listen);

// Up to `max` lines for the "deferred" and "failed" entries of `newest_first`,
// the oldest of them first: "{kind} {episode or ?}[ \"{title}\"][ — {detail}]".
std::vector<std::string> recent_errors(const std::vector<Event>& newest_first, std::size_t max);

// ---- Pairing and heartbeat support

// The configured account API base, or the built-in one when it is empty.
std::string account_base_url(const config::Config& config);

struct HeartbeatReply;

// Records an answered heartbeat: now (Unix seconds) as the last heartbeat
// in the running configuration, the reply's user id there too (the proxy's
// entries moved to the account's folder first when it is the first one),
// and the time with the reply's identity in settings.json, in one
// config::modify_settings change. A settings.json that does not read is
// left untouched. A failed write fails with "saving paired account
// identity" when the reply brought an identity, and is ignored otherwise.
void save_identity(const AppState& state, const HeartbeatReply& reply);

// ---- Heartbeat

inline constexpr std::string_view kTarget = "quillfen::heartbeat";
inline constexpr std::chrono::milliseconds kRequestTimeout{15'000};
inline constexpr std::chrono::milliseconds kPause{60'000};
inline constexpr std::string_view kRefusedWarning = "the account refused the heartbeat; pair this machine again";

// The client of heartbeats and the pairing exchange: the common builder
// with a 15 s total time-out per request.
http::Client client();

// The start instant the loop records once per process; nothing before.
std::optional<std::chrono::steady_clock::time_point> loop_start();

// The body: one object (every nested object too) with its keys in byte
// order. Never fails; every source that can fail has its fallback.
nlohmann::json build_heartbeat(const AppState& state);

// Remembers, across the attempts of one loop, whether the current run of
// refusals was already reported.
struct RefusalNote {
  bool warned = false;
};

// Builds, checks, sends and applies one heartbeat. A 403 or 404 answer
// stores nothing and warns once per run of refusals (into `note`, or a
// fresh one). Throws the attempt's failure.
void send_heartbeat(const AppState& state, RefusalNote* note = nullptr);

// Sends at once and then `pause` after the end of each attempt, until
// `stop`. A failed attempt is logged at debug level.
void run_heartbeat_loop(AppState state, std::stop_token stop, std::chrono::milliseconds pause = kPause);

}  // namespace quillfen::heartbeat
