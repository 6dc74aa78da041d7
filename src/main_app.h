// The process entry: runtime, logging, banner, dispatch and the exit status.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "migrate.h"

namespace quillfen::runtime {
class Runtime;
}
namespace quillfen::device {
struct AccountDevice;
}
namespace quillfen::cli {
struct Pair;
}
namespace quillfen::heartbeat {
struct StoredToken;
}

namespace quillfen::main {

// The process runtime built by main(); valid while main() runs.
runtime::Runtime& current_runtime();
// The same, or null outside main() (tests).
runtime::Runtime* running_runtime();

// Writes all of `text` to standard output and flushes; a failed write throws
// with the system's reason.
void write_stdout(std::string_view text);

// Runs the whole process and returns its exit status.
int main(int argc, char** argv);

// Everything after the runtime is built: logging, parsing, dispatch.
// Throws on failure; the caller turns that into the error report.
// Returns the exit status for arms that choose their own.
int async_main(const std::vector<std::string>& args);

// The host name of the product's home page (its address without the
// scheme).
std::string home_host();
// The three banner lines without colour or line ends.
std::vector<std::string> banner_lines(bool glyphs);
// The coloured banner, or "" when stdout is not a terminal, NO_COLOR is set
// and non-empty, or TERM is exactly "dumb".
std::string banner_text();
// Same decision with the inputs given, for tests.
std::string banner_text_for(bool stdout_is_tty, const char* no_color, const char* term, bool utf8);
// LC_ALL, then LC_CTYPE, then LANG; the first set and non-empty one decides
// ("utf-8" or "utf8" in it, ASCII case-insensitive); none set means true.
bool locale_is_utf8();

// "0.7.4 — Tavro by Quillfen\ncommit ... built ... for ...\n<rights>\n<home>".
std::string version_text();

// What `version --json` prints: one compact object, keys in byte order
// (built, commit, copyright, homepage, name, product, target, version),
// without the line end.
std::string version_json();

// `migrate-app-id`'s report: pretty-printed with a two-space indent, members
// alreadyDone, data, keychain, markerWritten; no line end.
std::string migration_report_json(const migrate::Report& report);

// The app-identity migration that runs before every command except version,
// tui, commands, --licenses and dashboard: migrate::run_app_identity_migration,
// unless a test puts another in its place. Throws when it does not complete.
extern std::function<migrate::Report()> app_identity_migration;

inline constexpr std::string_view kMigrationWarning =
    "app-identity migration did not complete; continuing with whatever identity is already on disk";

inline constexpr std::string_view kDashboardSecureLine =
    "Enable Settings → Require an access token on the network, or restart with --require-token / "
    "ZADODIZEV_DASHBOARD_REQUIRE_TOKEN=1. Retrieve the token locally with `quillfen dashboard-token`. For a narrower "
    "bind, set --listen to 127.0.0.1:7788 or a specific LAN IP instead of 0.0.0.0:7788. Restart the LaunchAgent after "
    "changing its arguments.";

// The licence notices of the libraries this program is built from, exactly
// as compiled in.
std::string_view licence_notices();

// A broken invariant of the dispatch; the process ends with status 101.
struct InternalFailure : std::logic_error {
  using std::logic_error::logic_error;
};

// The pairing-code exchange with the account service at `api_base`: trades
// the single-use `code` for this machine's credential, stores it (in
// `token_file` when given), records the account pairing in settings.json and
// tries one heartbeat. Throws when the pairing did not go through.
void pair_code(const std::optional<std::filesystem::path>& token_file, const std::string& code,
               const std::string& api_base);

// `pair`: the code road, else the account road, else the phone road.
void pair_command(const cli::Pair& pair);

// The account road: the token on stdin, checked with /auth/me and the
// account's devices before it is stored, then settings.json.
void pair_account(const std::string& api_base);

// The phone road: the token on stdin, checked against the phone's
// capabilities before it is stored, then settings.json.
void pair_phone(const std::string& device_url);

// The reply's "email" text, else its "user" object's "email" text.
std::optional<std::string> auth_me_email(const nlohmann::json& reply);

// Stores a token of the phone and account roads and prints where it went.
heartbeat::StoredToken store_pairing_token(const std::string& token, const std::filesystem::path& data_dir);

// `dashboard`: finds or starts the daemon on the loopback `listen` address
// (handed to a started daemon exactly as given) and opens its dashboard in
// the browser; with `no_start` it only waits for one that something else
// starts. Returns 0, or 128 + N when signal N ended the wait. Throws the
// launch's failures (desktop.h).
int desktop_launch(const std::string& listen, bool no_start);

// The account's devices as one compact JSON array, in list order
// (`devices --json`).
std::string devices_to_json(const std::vector<device::AccountDevice>& devices);

}  // namespace quillfen::main
