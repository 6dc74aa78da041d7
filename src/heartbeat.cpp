/*
 * Finds, stores and hides the device token that pairs this machine with a phone. Reading tries the
 * environment, then a token file, then the macOS keychain, then the `sec` command, and stops at
 * the first source that gives a token. Storing picks its place by the same file-before-keychain
 * order, with a file under the data directory as the last resort. Keychain work runs the
 * platform's security program as a child process, and the token reaches it through standard input.
 * Failure text from storing passes through redaction before it enters an error. Nothing is cached,
 * so each call looks at the environment again.
 */
#include "heartbeat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/json.h"
#include "platform/keychain.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/text_utf8.h"
#include "spool.h"

namespace quillfen::heartbeat {
namespace {

namespace fs = std::filesystem;

// keychain_read turns this exit status into an error that tells the user to unlock; other failing
// statuses count there as "no token".
constexpr int kKeychainLockedStatus = 51;

// Makes a variable that is set but empty count as unset, so callers test one condition only.
std::optional<std::string> nonempty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

// The system's error of a failed start, without the "starting ..." line.
Error unwrap_start_error(const Error& e) {
  // An error without causes is returned whole, so the message is never lost.
  auto causes = e.causes();
  if (causes.empty()) return e;
  return Error(std::move(causes));
}

// Bytes that are not UTF-8 are replaced instead of raising an error, which lets the output of any
// program go into a message.
std::string trimmed_lossy(const std::string& bytes) { return std::string(utf8::trim(utf8::lossy(bytes))); }

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  if (what.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) {
    text.replace(pos, what.size(), with);
    // Continuing after the inserted text keeps the loop finite even when `with` contains `what`:
    // replacing "a" by "aa" would otherwise match its own output forever.
    pos += with.size();
  }
  return text;
}

// The forms a secret takes once quoted for the keychain's command line,
// JSON or a shell, longest first so that a shorter form never leaves the
// rest of a longer one behind.
std::vector<std::string> secret_forms(std::string_view secret) {
  // For the secret a"b$ the forms include a\"b$ (backslashed), a\"b\$ (double-quoted) and a"b$
  // (single-quoted and plain). Equal forms may repeat; the later ones then find nothing left to
  // replace.
  std::vector<std::string> forms;
  std::string backslashed, double_quoted, single_quoted;
  for (char c : secret) {
    if (c == '\\' || c == '"') backslashed += '\\';
    backslashed += c;
    if (c == '\\' || c == '"' || c == '$' || c == '`') double_quoted += '\\';
    double_quoted += c;
    if (c == '\'') {
      // A shell has no escape inside single quotes, so the quote is closed, an escaped one added
      // and the quoting reopened: it's becomes it'\''s.
      single_quoted += "'\\''";
    } else {
      single_quoted += c;
    }
  }
  // The lossy form is needed because program output goes through utf8::lossy before redaction, so
  // a secret with invalid bytes would no longer match in its raw form.
  forms = {backslashed, double_quoted, single_quoted, utf8::lossy(secret), std::string(secret)};
  try {
    const std::string quoted = json::write(std::string(secret));
    // The enclosing quotes are dropped so that the secret is also found in the middle of a longer
    // JSON string.
    forms.push_back(quoted.substr(1, quoted.size() - 2));
  } catch (const Error&) {
    // Not UTF-8: it has no JSON form to hide.
  }
  std::sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return forms;
}

process::Result run_security(std::vector<std::string> args, std::string stdin_data) {
  process::Options opts;
  opts.program = keychain::security_program();
  opts.args = std::move(args);
  opts.stdin_data = std::move(stdin_data);
  return process::run(opts);
}

void store_login_keychain(const std::string& service, const std::string& token) {
  process::Result r;
  try {
    // "-w" last with no value: the program asks for the password (twice) on
    // its standard input, so the token never shows on a command line.
    r = run_security({"add-generic-password", "-U", "-s", service, "-a", std::string(kKeychainAccount), "-T",
                      "/usr/bin/security", "-w"},
                     token + "\n" + token + "\n");
  } catch (const Error& e) {
    throw unwrap_start_error(e);
  }
  if (r.success()) return;
  // Redaction comes before anything else uses the text, as `err` ends up in the thrown message.
  std::string err = redact_secret(trimmed_lossy(r.err), token);
  std::string hint;
  if (err.find("Write permissions") != std::string::npos ||
      err.find("SecKeychainItemCreateFromContent") != std::string::npos) {
    hint =
        "\n\nThe login keychain looks locked — which is normal over SSH, or in a session with no GUI login. "
        "Unlock it and pair again:\n  security unlock-keychain ~/Library/Keychains/login.keychain-db";
  }
  throw Error(fmt::format("could not write the token to the keychain: {}{}", err, hint));
}

void store_isolated_keychain(const std::string& service, const std::string& token, const std::string& file) {
  // keychain_quote throws on a line break or NUL, so a bad value stops here before any process
  // starts. All four values need it because they share one command line, which a newline would end
  // early.
  const std::string q_service = keychain_quote(service);
  const std::string q_account = keychain_quote(kKeychainAccount);
  const std::string q_token = keychain_quote(token);
  const std::string q_file = keychain_quote(file);
  const std::string line = fmt::format("add-generic-password -U -s {} -a {} -T /usr/bin/security -w {} {}\n",
                                       q_service, q_account, q_token, q_file);
  process::Result r;
  try {
    // With -i the program reads its commands from standard input, so the line holding the token
    // does not appear among the process arguments.
    r = run_security({"-q", "-i"}, line);
  } catch (const Error& e) {
    throw unwrap_start_error(e);
  }
  if (!r.success()) {
    throw Error(fmt::format("could not write isolated keychain: {}", redact_secret(utf8::lossy(r.err), token)));
  }
  // A successful exit status is not taken as proof; the item is read back and compared.
  // keychain_read trims what it reads, so the token must carry no surrounding whitespace to
  // verify.
  auto back = keychain_read(service);
  if (!back || *back != token) throw Error("isolated keychain write did not verify");
}

}  // namespace

std::string redact_secret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  // Relies on the longest-first order of secret_forms: each pass works on the text left by the one
  // before.
  for (const std::string& form : secret_forms(secret)) text = replace_all(std::move(text), form, "[redacted]");
  return text;
}

std::string_view token_source_text(TokenSource source) {
  // There is no default case, so compilers can warn when a new source is added without a text.
  switch (source) {
    case TokenSource::Environment: return "QUILLFEN_DEVICE_TOKEN";
    case TokenSource::TokenFile: return "a token file";
    case TokenSource::Keychain: return "macOS keychain";
    case TokenSource::LegacyVault: return "fleet vault";
  }
  return "";
}

std::optional<fs::path> token_file_path() {
  auto v = os::env_var("ZADODIZEV_TOKEN_FILE");
  if (!v) return std::nullopt;
  auto t = utf8::trim(*v);
  // A blank value counts as unset, which lets callers fall back to their configured path.
  if (t.empty()) return std::nullopt;
  return fs::path(std::string(t));
}

std::optional<std::string> keychain_path() { return nonempty(os::env_var("ZADODIZEV_KEYCHAIN_PATH")); }

std::string keychain_service() {
  auto v = os::env_var("ZADODIZEV_KEYCHAIN_SERVICE");
  return v ? *v : std::string(kDefaultKeychainService);
}

std::string keychain_quote(std::string_view text) {
  // The explicit length 3 is needed because the literal starts with NUL: built from the pointer
  // alone the view would be empty, and no character would be rejected.
  if (text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    throw Error("keychain arguments must be one line");
  }
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Has three outcomes: the trimmed token; nullopt when the program cannot start, fails or prints
// only whitespace; and an exception when the keychain is locked.
std::optional<std::string> keychain_read(const std::string& service) {
  std::vector<std::string> args{"find-generic-password", "-s", service, "-a", std::string(kKeychainAccount), "-w"};
  // The keychain file is a positional argument and must come last; without it the program searches
  // its default keychains.
  if (auto file = keychain_path()) args.push_back(*file);
  process::Result r;
  try {
    r = run_security(std::move(args), "");
  } catch (const Error&) {
    return std::nullopt;
  }
  // Tested before the general failure below, which would report a locked keychain as a missing
  // token and send the user off to pair again.
  if (r.exit_code && *r.exit_code == kKeychainLockedStatus) {
    throw Error(
        "the login keychain is locked, so the token cannot be read. A LaunchAgent in a logged-in session does not "
        "hit this; an ssh session does. Run `security unlock-keychain` first, or set QUILLFEN_DEVICE_TOKEN for this "
        "run.");
  }
  if (!r.success()) return std::nullopt;
  std::string value = trimmed_lossy(r.out);
  if (value.empty()) return std::nullopt;
  return value;
}

void keychain_store(const std::string& service, const std::string& token) {
  if (auto file = keychain_path()) {
    store_isolated_keychain(service, token, *file);
  } else {
    store_login_keychain(service, token);
  }
}

std::string read_token_file(const fs::path& path) {
  std::string content;
  try {
    content = os::read_file(path);
    // Invalid UTF-8 is refused, not replaced, since a replacement would silently change the token.
    // Throwing inside the try gives this error the same path prefix as a failed read.
    if (!os::is_valid_utf8(content)) throw Error("stream did not contain valid UTF-8");
  } catch (const Error& e) {
    throw Error(fmt::format("the configured token file, {}, cannot be read: {}", path.string(), e.what()));
  }
  auto t = utf8::trim(content);
  if (t.empty()) throw Error(fmt::format("the token file {} is empty", path.string()));
  return std::string(t);
}

void write_token_file(const fs::path& path, const std::string& token) {
  with_context(fmt::format("writing {}", path.string()), [&] {
    // A bare file name has no parent, hence no folder to create.
    if (path.has_parent_path()) {
      std::error_code ec;
      fs::create_directories(path.parent_path(), ec);
      if (ec) throw os::io_error(ec);
    }
    // Never truncated in place: a kill or a full disk mid-write leaves the
    // old token whole, and the new file is owner-only from its creation.
    os::write_file_atomic(path, token + "\n", 0600);
  });
}

// The order of the steps is the precedence. Only an absent source leads on to the next: a chosen
// token file that is unreadable or empty throws, and so does a locked keychain, so a broken setup
// is not hidden by an older token elsewhere.
DeviceToken read_device_token(const std::optional<fs::path>& configured) {
  if (auto env = os::env_var("QUILLFEN_DEVICE_TOKEN"); env && !utf8::trim(*env).empty()) {
    return DeviceToken{*env, TokenSource::Environment, std::nullopt};
  }
  std::optional<fs::path> file = token_file_path();
  // The path from the environment wins over the one the caller passes.
  if (!file) file = configured;
  if (file) return DeviceToken{read_token_file(*file), TokenSource::TokenFile, *file};

  if (keychain::is_token_store()) {
    if (auto token = keychain_read(keychain_service())) return DeviceToken{*token, TokenSource::Keychain, std::nullopt};
  }

  try {
    process::Options opts;
    opts.program = "sec";
    opts.args = {"get", "/tamb", "DEVICE_TOKEN"};
    auto r = process::run(opts);
    // A non-zero exit or blank output falls through to the pairing message, just as a failed start
    // does.
    if (r.success()) {
      std::string token = trimmed_lossy(r.out);
      if (!token.empty()) return DeviceToken{token, TokenSource::LegacyVault, std::nullopt};
    }
  } catch (const Error&) {
    // A vault that cannot run is no vault.
  }

  throw Error(fmt::format(
      "no device token. Pair this machine once:\n  {} pair --device http://<phone>:<port>   (token on stdin)\n"
      "The phone mints one in Settings -> Remote control; it must grant `derive`, not `library`.",
      kCommandName));
}

// Returns the error instead of throwing it, leaving that to the caller.
Error no_device_address_error() {
  return Error(fmt::format(
      "no device address. Pair this machine once:\n  {0} pair --device http://<phone>:<port>   (token on stdin)\n"
      "  {0} pair --account   (an account token on stdin)\n"
      "  {0} pair --code CODE   (a short-lived pairing code)\n"
      "or start `{0} serve` unpaired and open the setup page it serves, http://127.0.0.1:7788 by default.",
      kCommandName));
}

fs::path data_dir_token_file(const fs::path& data_dir) { return data_dir / "credentials" / "device-token"; }

// Returns where the token went: a file path with an empty service, or nullopt with the keychain
// service name. read_device_token does not look in the data directory by itself, so after the
// last-resort branch it finds the token only if that path is passed to it as `configured`.
StoredToken store_device_token(const std::string& token, const std::optional<fs::path>& token_file,
                               const fs::path& data_dir) {
  std::optional<fs::path> file = token_file_path();
  if (!file) file = token_file;
  if (!file && keychain::is_token_store()) {
    std::string service = keychain_service();
    keychain_store(service, token);
    return StoredToken{std::nullopt, service};
  }
  if (!file) {
    file = data_dir_token_file(data_dir);
    // Only this default folder has its mode changed; the parent of a path chosen by the
    // environment or the caller keeps its own. The mode is set before the token is written, and a
    // folder that already existed is narrowed too.
    const fs::path folder = file->parent_path();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw os::io_error(ec);
    // The folder holds credentials only: owner access alone.
    if (::chmod(folder.c_str(), 0700) != 0) throw os::io_error(errno);
  }
  write_token_file(*file, token);
  return StoredToken{*file, ""};
}

std::string spool_error_context(const std::filesystem::path& data_dir) {
  return fmt::format("opening the spool at {}", spool::spool_path(data_dir).string());
}

}  // namespace quillfen::heartbeat
