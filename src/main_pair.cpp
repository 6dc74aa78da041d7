// `pair`: binding this machine to a phone or an account, and the code
// exchange the setup page shares.
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api.h"
#include "app_state.h"
#include "build_info.h"
#include "build_trust.h"
#include "cli.h"
#include "config.h"
#include "device.h"
#include "heartbeat.h"
#include "heartbeat_reply.h"
#include "main_app.h"
#include "main_serve.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/os.h"
#include "platform/text_utf8.h"
#include "platform/url.h"
#include "setup.h"
#include "text_unicode.h"

namespace quillfen::main {

namespace {

constexpr std::string_view kPairPath = "/v1/companions/pair";
constexpr std::string_view kNotStored = "this token was NOT stored";
constexpr std::string_view kScope = "derive";

// Steps over whole characters instead of bytes, so the cut never lands inside one: 2 characters of
// "héllo" are the 3 bytes of "hé". A shorter text comes back whole.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) text::next_char(text, pos);
  return std::string(text.substr(0, pos));
}

// An Error can hold several messages, built from a list or wrapped round another exception; its
// top() is used for it and what() for other exceptions.
std::string own_message(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->top();
  return e.what();
}

// All of standard input, trimmed; `hint` when nothing is left.
std::string read_token(const std::string& hint) {
  std::string text;
  char buf[4096];
  // A final block shorter than the buffer makes read fail although its bytes have arrived, so
  // gcount is tested as well. A 60-byte token comes in entirely that way; the next round reads 0
  // bytes and ends the loop.
  while (std::cin.read(buf, sizeof buf) || std::cin.gcount() > 0)
    text.append(buf, static_cast<std::size_t>(std::cin.gcount()));
  // The loop ends the same way at end of input and on a device error; only bad() tells them apart,
  // and a half-read token must not be used.
  if (std::cin.bad()) throw Error(std::vector<std::string>{"reading the token from stdin", "standard input failed"});
  if (!os::is_valid_utf8(text))
    throw Error(std::vector<std::string>{"reading the token from stdin", "stream did not contain valid UTF-8"});
  // Drops the newline that a pipe often adds, and makes input of white space alone count as no
  // token.
  std::string token(text::trim_unicode(text));
  if (token.empty()) throw Error(hint);
  return token;
}

// A bearer credential must not cross the network in clear: plain http is
// taken only for an address on this machine.
void refuse_clear_text(const std::string& api) {
  const auto parsed = url::try_parse(api);
  if (!parsed || parsed->scheme != "http") return;
  std::string host = parsed->host.value_or("");
  // An IPv6 host may come in brackets, and the loopback test gets the bare address: "[::1]"
  // becomes "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || api::is_loopback_ip(host)) return;
  throw Error(fmt::format(
      "refusing to send a credential over plain http to {}; use an https address (plain http is taken only for this "
      "machine's loopback address)",
      api));
}

// Strips all trailing slashes from the base, so "x//" and "/y" join as "x/y". The path must bring
// its own leading slash.
std::string with_base(std::string base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

// Where a token went, as the token line names it.
std::string token_line(const heartbeat::StoredToken& stored, std::string_view pad) {
  if (stored.file) return fmt::format("token{}stored in {} (mode 600)\n", pad, stored.file->string());
  return fmt::format("token{}stored in the macOS keychain ({})\n", pad, stored.keychain_service);
}

}  // namespace

// Looks for a string `email` at the top level, then inside `user`. An email of another type counts
// as absent, so {"email": null, "user": {"email": "x"}} gives "x".
std::optional<std::string> auth_me_email(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  if (auto it = reply.find("email"); it != reply.end() && it->is_string()) return it->get<std::string>();
  if (auto user = reply.find("user"); user != reply.end() && user->is_object()) {
    if (auto it = user->find("email"); it != user->end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

// Passes no file of its own, which leaves the place to store_device_token, and prints where the
// token went only after the store succeeded.
heartbeat::StoredToken store_pairing_token(const std::string& token, const std::filesystem::path& data_dir) {
  heartbeat::StoredToken stored = heartbeat::store_device_token(token, std::nullopt, data_dir);
  write_stdout(token_line(stored, "    "));
  return stored;
}

// Works in a fixed order: check the address, read the token, try it against the account, store it,
// then save the settings. A failure before the store leaves the new token unkept.
void pair_account(const std::string& api) {
  refuse_clear_text(api);
  const std::string token = read_token(fmt::format(
      "no token on stdin. Create one in the app: Settings -> API access -> New token, then:\n  pbpaste | {} pair "
      "--account",
      heartbeat::kCommandName));
  const auto client = device::DeviceClient::account(api, token);
  std::string email;
  // Both requests and the missing email share one try block, so each of these failures reaches the
  // owner under the notice that nothing was stored.
  try {
    const auto me = client.get_json<nlohmann::json>("/auth/me");
    auto found = auth_me_email(me);
    if (!found) throw Error(fmt::format("/auth/me answered with no `email` field: {}", me.dump()));
    email = *found;
    device::check_capabilities(client);
  } catch (const std::exception& e) {
    throw Error(std::string(kNotStored), e);
  }
  write_stdout(fmt::format("account  reachable, {}\napi      {}\n", email, api));

  const auto data_dir = config::data_dir();
  // Read before the store: a file that does not read is never rewritten.
  config::load_settings(data_dir);
  const heartbeat::StoredToken stored = store_pairing_token(token, data_dir);
  // Takes the account's address and email and clears the phone's address and the companion's user
  // id, token file and id, which would otherwise outlive the pairing they came from.
  config::modify_settings(data_dir, [&](config::Settings& s) {
    s.mode = config::Mode::account;
    s.api_base = api;
    s.account_email = email;
    s.device_url.reset();
    s.account_user_id.reset();
    s.companion_token_file.reset();
    // A companion id without its credential would stop the next start.
    s.companion_id.reset();
    if (stored.file) s.token_file = stored.file->string();
  });
  write_stdout(fmt::format("mode     account, saved to {}\n", config::settings_path(data_dir).string()));
}

namespace {

// The phone's address, checked before anything is read or sent: a word
// that is no URL would otherwise come back as a failed host look-up.
void check_device_url(const std::string& device_url) {
  url::Url parsed;
  try {
    parsed = url::parse(device_url);
  } catch (const url::ParseError& e) {
    throw Error(std::vector<std::string>{fmt::format("--device {} is not a URL", utf8::printable(device_url)),
                                         e.what()});
  }
  // Parsing accepts other schemes as well, so an ftp address gets this far and is refused here.
  if (parsed.scheme != "http" && parsed.scheme != "https") {
    throw Error(fmt::format("--device {} is not an http:// or https:// URL", utf8::printable(device_url)));
  }
}

}  // namespace

// The address is checked before standard input is read, so a mistyped one is reported without
// waiting for a token. The token is then tried on the phone before it is stored.
void pair_phone(const std::string& device_url) {
  check_device_url(device_url);
  const std::string token = read_token(fmt::format(
      "no token on stdin. Mint one in Settings -> Remote control on the phone, granting `derive`, then:\n  pbpaste | "
      "{} pair --device {}",
      heartbeat::kCommandName, device_url));
  const auto client = device::DeviceClient::phone(device_url, token);
  // The one exchange with the phone; when it throws, neither the token nor the settings have been
  // written.
  try {
    device::check_capabilities(client);
  } catch (const std::exception& e) {
    throw Error(std::string(kNotStored), e);
  }
  write_stdout(fmt::format("phone    reachable, `{}` granted\n", kScope));

  const auto data_dir = config::data_dir();
  // The result is not used: the call is there to throw, before the token is stored, if the
  // settings cannot be read.
  config::load_settings(data_dir);
  const heartbeat::StoredToken stored = store_pairing_token(token, data_dir);
  config::modify_settings(data_dir, [&](config::Settings& s) {
    s.mode = config::Mode::phone;
    s.device_url = device_url;
    s.api_base.reset();
    s.account_email.reset();
    s.account_user_id.reset();
    s.companion_token_file.reset();
    if (stored.file) s.token_file = stored.file->string();
  });
  const std::string where = stored.file ? stored.file->string() : std::string("the keychain");
  write_stdout(fmt::format("device   {} saved to {}\n", device_url, config::settings_path(data_dir).string()));
  write_stdout(fmt::format(
      "\nThe canonical copy belongs in the fleet vault as {} {} — this machine reads {} because it has no vault "
      "identity.\n",
      "/tamb", "DEVICE_TOKEN", where));
}

// Trades a one-time code for a companion credential, stores that, records the pairing and tries a
// first heartbeat. A given token_file is passed on to the store; without one, the store settles
// the place.
void pair_code(const std::optional<std::filesystem::path>& token_file, const std::string& code,
               const std::string& api_base) {
  refuse_clear_text(api_base);
  const auto data_dir = config::data_dir();
  // A code works once: everything that could stop the credential from being
  // kept is checked before the code is spent.
  config::load_settings(data_dir);
  // The private folder is prepared only when neither the configured path nor the caller names a
  // token file. A failure here still leaves the code unspent.
  if (!heartbeat::token_file_path() && !token_file) setup::prepare_private_folder(data_dir / "credentials");

  const std::string host = heartbeat::hostname();
  const nlohmann::json request = {
      {"arch", "x86_64"}, {"code", code}, {"hostname", host}, {"os", "linux"}, {"version", build::version()}};
  http::ClientResponse res;
  try {
    // An exception here means no usable reply arrived; a reply that refuses the code is handled
    // below by its status.
    res = heartbeat::client().send(http::ClientRequest::post(with_base(api_base, kPairPath)).json(request.dump()));
  } catch (const std::exception& e) {
    throw Error(std::string("POST ") + std::string(kPairPath), e);
  }
  if (!res.success()) {
    // The body is made valid UTF-8 first and then cut to 300 characters, so a long error page
    // cannot flood the message.
    throw Error(fmt::format(
        "pairing code was NOT accepted ({}): {}\nCodes expire after 10 minutes and work only once — mint a new one "
        "(`tavro_setup`, or POST /v1/companions/pairing-codes) and try again.",
        device::status_text(res.status), first_chars(utf8::lossy(res.body), 300)));
  }
  const heartbeat::PairResponse reply =
      with_context("decoding the pairing response", [&] { return heartbeat::read_pair_response(res.body); });

  write_stdout(fmt::format("companion  paired as {} ({})\napi        {}\n", host, reply.companion_id, api_base));
  // Stored before the settings are saved, so they never name a token file that has not been
  // written.
  const heartbeat::StoredToken stored = heartbeat::store_device_token(reply.token, token_file, data_dir);
  write_stdout(token_line(stored, "      "));
  config::modify_settings(data_dir, [&](config::Settings& s) {
    s.mode = config::Mode::account;
    s.api_base = api_base;
    s.account_email = reply.account_email;
    s.account_user_id = reply.user_id;
    s.companion_id = reply.companion_id;
    s.device_url.reset();
    s.token_file.reset();
    // This credential's path goes into companion_token_file, not the token_file of the other two
    // pairings. In the keychain case the field is cleared, so no path from an earlier pairing
    // remains.
    if (stored.file) {
      s.companion_token_file = stored.file->string();
    } else {
      s.companion_token_file.reset();
    }
  });
  write_stdout(
      fmt::format("mode       account (Tavro companion), saved to {}\n", config::settings_path(data_dir).string()));

  cli::Cli as_serve;
  as_serve.listen = std::string(cli::kDefaultListen);
  as_serve.command = cli::Pair{};
  // The heartbeat needs an AppState, so one is built now that the new pairing is saved, from
  // options that carry the default listen address.
  AppState state = build_app_state(as_serve);
  // The pairing is already saved and the code spent, so a failed heartbeat is only logged;
  // throwing would report a working pairing as failed.
  try {
    heartbeat::send_heartbeat(state);
  } catch (const std::exception& e) {
    log::debug("quillfen", "first heartbeat after pairing did not go through — `quillfen serve` will retry",
               {{"err", own_message(e)}});
  }
  write_stdout("\nNext: start the service (see deploy/install-*.sh for your OS), then `quillfen doctor`.\n");
}

// The first option that is set wins, in the order code, account, device: with both a code and
// --account, the code is used.
void pair_command(const cli::Pair& p) {
  if (p.code) return pair_code(std::nullopt, *p.code, p.api);
  if (p.account) return pair_account(p.api);
  if (p.device) return pair_phone(*p.device);
  throw Error("pair needs one of --device <url>, --account or --code <CODE>");
}

}  // namespace quillfen::main
