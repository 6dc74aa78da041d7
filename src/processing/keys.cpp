/*
 * Stores provider keys as files in an owner-only folder and ties each key to the origin of the
 * base URL configured when it was stored. Storing writes two files, the key and its origin, and a
 * request gets the key only if the origin of its URL matches the stored one. The settings checks
 * at the end use the same files to find keys that no longer fit their provider and keys that
 * travel over plain http.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "platform/log.h"
#include "platform/os.h"
#include "platform/url.h"
#include "processing.h"
#include "text_unicode.h"

namespace quillfen::processing {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSecretsFolder = "provider-secrets";

// The id becomes a file name, so only ASCII letters, digits, "_" and "-" are allowed. Without "/"
// or "." it cannot point outside the secrets folder.
bool key_id_ok(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Beside the key file; ids hold no ".", so this never names another key.
fs::path origin_path(const fs::path& key_path) {
  fs::path p = key_path;
  // Appends to the file name itself, where "/=" would add a path component: "abc" becomes
  // "abc.origin".
  p += ".origin";
  return p;
}

// The folder is created owner-only (never wider, whatever the umask) and
// narrowed when it already exists wider.
void make_secrets_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (ec) throw os::io_error(ec);
  // An existing folder is not an error, since the chmod below sets its mode in either case.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw os::io_error(errno);
  if (::chmod(folder.c_str(), 0700) != 0) throw os::io_error(errno);
}

}  // namespace

fs::path provider_key_path(const fs::path& data_dir, std::string_view provider_id) {
  if (!key_id_ok(provider_id)) throw Error("invalid provider id");
  return data_dir / kSecretsFolder / std::string(provider_id);
}

// Returns the error instead of throwing it, so the caller's throw stays visible. The second string
// tells the user which ids would work, or that none is configured.
Error unknown_provider(const Processing& settings) {
  if (settings.providers.empty()) {
    return Error(std::vector<std::string>{"unknown provider id",
                                          "no provider is configured; add one to the processing settings first"});
  }
  std::string ids;
  for (const auto& p : settings.providers) ids += (ids.empty() ? "" : ", ") + p.id;
  return Error(std::vector<std::string>{"unknown provider id", fmt::format("configured providers: {}", ids)});
}

void store_provider_key(const fs::path& data_dir, std::string_view provider_id, std::string_view key) {
  if (text::trim_unicode(key).empty()) throw Error("provider key cannot be empty");
  const fs::path path = provider_key_path(data_dir, provider_id);

  const Processing settings = load_settings(data_dir);
  const Provider* provider = nullptr;
  for (const auto& p : settings.providers) {
    // The first entry with the id wins, as in find_stage_provider, so the origin comes from the
    // same entry the request will use.
    if (p.id == provider_id) {
      provider = &p;
      break;
    }
  }
  if (!provider) throw unknown_provider(settings);
  std::string origin;
  try {
    // The origin is worked out before any file changes, so a base URL that does not parse leaves
    // an earlier key and its origin untouched.
    origin = url::parse(provider->base_url).origin();
  } catch (const url::ParseError& e) {
    throw Error("invalid provider base URL", e);
  }

  make_secrets_folder(path.parent_path());
  // The old origin goes first: a store cut short leaves a key with no
  // origin, which nothing sends, rather than a new key beside an old address.
  std::error_code ec;
  // Removing a file that does not exist is not an error here, so storing a key for the first time
  // passes too.
  fs::remove(origin_path(path), ec);
  if (ec) throw os::io_error(ec);
  os::write_file_atomic(path, key, 0600);
  // Written last, so an origin file appears only once its key is in place.
  os::write_file_atomic(origin_path(path), origin, 0600);
}

std::string read_provider_key(const fs::path& data_dir, std::string_view provider_id) {
  const std::string content = os::read_file(provider_key_path(data_dir, provider_id));
  if (!os::is_valid_utf8(content)) throw Error("stream did not contain valid UTF-8");
  // The key is stored as given and trimmed only here, so a trailing newline in the file does not
  // reach the request.
  return std::string(text::trim_unicode(content));
}

bool provider_key_exists(const fs::path& data_dir, std::string_view provider_id) {
  // An invalid id means no key here, where provider_key_path would throw and stop callers that
  // loop over all providers.
  if (!key_id_ok(provider_id)) return false;
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling symlink still counts as a key. A
  // failed lookup counts as none.
  return fs::exists(fs::symlink_status(provider_key_path(data_dir, provider_id), ec));
}

namespace {

// The key stored for `provider_id` was stored for the origin of `target_url`
// (a key without its origin fits nowhere).
bool key_stored_for(const fs::path& data_dir, std::string_view provider_id, std::string_view target_url) {
  const auto stored = os::read_file_if_readable(origin_path(provider_key_path(data_dir, provider_id)));
  const auto target = url::try_parse(target_url);
  const std::string origin = target ? target->origin() : "null";
  // "null" stands for a URL that does not parse or has no usable origin. Two such URLs would
  // compare equal, so it never matches.
  return stored && origin != "null" && text::trim_unicode(*stored) == origin;
}

}  // namespace

std::string provider_key_for(const fs::path& data_dir, const Provider& provider, std::string_view request_url) {
  // Reading comes first, so a missing key is reported as a read failure and not as a key for
  // another address.
  std::string key = read_provider_key(data_dir, provider.id);
  if (!key_stored_for(data_dir, provider.id, request_url)) {
    throw Error(fmt::format(
        "the key of provider {0} was stored for another address; store it again with `quillfen processing key {0}`",
        provider.id));
  }
  return key;
}

std::vector<std::string> providers_with_keys_for_other_addresses(const fs::path& data_dir, const Processing& settings) {
  std::vector<std::string> ids;
  for (const auto& provider : settings.providers) {
    if (!provider_key_exists(data_dir, provider.id)) continue;
    // Settings may repeat an id, but each is listed once, in settings order.
    if (std::find(ids.begin(), ids.end(), provider.id) != ids.end()) continue;
    if (!key_stored_for(data_dir, provider.id, provider.base_url)) ids.push_back(provider.id);
  }
  return ids;
}

bool is_loopback_base_url(std::string_view base_url) {
  const auto parsed = url::try_parse(base_url);
  if (!parsed || !parsed->host || parsed->host->empty()) return false;
  const std::string& host = *parsed->host;
  // Compares the host text exactly, with no name lookup, and accepts the IPv6 form with or without
  // brackets.
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host == "::1";
}

void warn_plain_http_keys(const fs::path& data_dir, const Processing& settings) {
  std::set<std::string, std::less<>> warned;
  for (const auto& provider : settings.providers) {
    const auto parsed = url::try_parse(provider.base_url);
    if (!parsed || parsed->scheme != "http" || is_loopback_base_url(provider.base_url)) continue;
    // The id is recorded only after the scheme, host and key checks have passed, so an earlier
    // https entry with the same id does not suppress the warning for a later http one.
    if (!provider_key_exists(data_dir, provider.id) || !warned.insert(provider.id).second) continue;
    log::write(log::Level::Warn, "quillfen::processing",
               fmt::format("provider {} sends its key over plain http", provider.id));
  }
}

}  // namespace quillfen::processing
