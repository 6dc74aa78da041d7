#include "model_registry.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "compute.h"
#include "models_hub.h"
#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/http_client.h"
#include "platform/http_status.h"
#include "platform/log.h"
#include "platform/os.h"

namespace fs = std::filesystem;

namespace quillfen::model_registry {

// ===========================================================================
// Records

nlohmann::json guard_settings_to_json(const GuardSettings& g) { return json::to_value(g); }

// ===========================================================================
// The signed catalog

namespace {

constexpr std::string_view kLog = "quillfen::model_registry";

// The stored or fetched pair, checked the same way for the load and the
// refresh. Throws the first failure's sentence.
Catalog accept_signed(std::string_view bytes, const Signature& signature, const CatalogTrust& trust) {
  verify_catalog_signature(bytes, signature, trust);
  if (!os::is_valid_utf8(bytes)) {
    throw Error(std::vector<std::string>{"the model catalog is not UTF-8", "invalid UTF-8 sequence"});
  }
  return parse_catalog(bytes);
}

Signature read_signature(std::string_view text) { return json::read<Signature>(text); }

// The stored pair as it is, or the first failure.
Catalog stored_catalog(const fs::path& models, const CatalogTrust& trust) {
  const std::string bytes = os::read_file(models / "catalog.json", MAX_CATALOG_BYTES);
  const std::string sig = os::read_file(models / "catalog.json.sig", MAX_SIGNATURE_BYTES);
  return accept_signed(bytes, read_signature(sig), trust);
}

// The body of a GET, or the client's error for a failed status.
std::string fetch(const http::Client& client, const std::string& url, std::size_t limit) {
  auto request = http::ClientRequest::get(url);
  if (auto flag = compute::current_stop_flag()) request.stop(*flag);
  const http::ClientResponse reply = client.send(request);
  if (reply.status >= 400 && reply.status <= 599) {
    throw http::TransportError(http::TransportKind::Other,
                               http::status_error_text(reply.status, reply.reason, url), reply.status);
  }
  if (reply.body.size() > limit) {
    throw http::TransportError(http::TransportKind::Receive,
                               fmt::format("the reply body is larger than the limit of {} bytes", limit),
                               reply.status);
  }
  return reply.body;
}

}  // namespace

std::string catalog_url() {
  const auto raw = os::env_var("ZADODIZEV_CATALOG_URL");
  auto chosen = raw ? models::accepted_endpoint(*raw) : std::nullopt;
  return chosen ? *chosen : std::string(CATALOG_URL);
}

std::string catalog_signed_message(std::string_view catalog_bytes) {
  std::string message;
  message.reserve(CATALOG_SIGNING_CONTEXT.size() + 66);
  message.append(CATALOG_SIGNING_CONTEXT);
  message += '\n';
  message += crypto::sha256_hex(catalog_bytes);
  message += '\n';
  return message;
}

void verify_catalog_signature(std::string_view catalog_bytes, const Signature& signature,
                              const CatalogTrust& trust) {
  if (signature.kid != trust.key_id) throw Error("the model catalog is signed with an unknown key");
  const auto key = crypto::base64_decode_strict(trust.public_key);
  if (!key) {
    throw Error(std::vector<std::string>{"invalid catalog verification key", "not canonical standard base64"});
  }
  const auto sig = crypto::base64_decode_strict(signature.sig);
  if (!sig) {
    throw Error(std::vector<std::string>{"invalid catalog signature encoding", "not canonical standard base64"});
  }
  if (!crypto::ed25519_verify(*key, catalog_signed_message(catalog_bytes), *sig)) {
    throw Error("model catalog signature verification failed");
  }
}

Catalog load_catalog(const fs::path& models, const CatalogTrust& trust) {
  Catalog builtin = builtin_catalog();
  try {
    Catalog stored = stored_catalog(models, trust);
    if (stored.revision > builtin.revision) return stored;
    throw Error(fmt::format("model catalog revision {} is not newer than {}", stored.revision, builtin.revision));
  } catch (const std::exception& e) {
    std::error_code ec;
    (void)fs::status(models / "catalog.json", ec);
    if (!ec) log::debug(kLog, "ignoring the cached model catalog", {{"error", top_message(e)}});
  }
  return builtin;
}

http::Client catalog_client() {
  // Not the hour the whole request may take elsewhere: a refresh asked by
  // the phone runs in its sequential command poller, which a stalled server
  // would hold as long.
  return http::ClientBuilder()
      .connect_timeout(std::chrono::seconds(20))
      .read_timeout(std::chrono::seconds(120))
      .max_body_bytes(MAX_CATALOG_BYTES)
      .build();
}

RefreshOutcome refresh_catalog(const http::Client& client, const fs::path& models, const CatalogTrust& trust) {
  const std::uint64_t current = load_catalog(models, trust).revision;
  const std::string url = catalog_url();
  const std::string bytes = fetch(client, url, MAX_CATALOG_BYTES);
  const Signature signature = read_signature(fetch(client, url + ".sig", MAX_SIGNATURE_BYTES));
  const Catalog fresh = accept_signed(bytes, signature, trust);
  if (fresh.revision <= current) return RefreshOutcome::unchanged();

  fs::create_directories(models);
  // Two refreshes may run at once (the phone, the dashboard, the command
  // line): the revision in effect is judged again under the folder's lock,
  // so an older catalog never replaces a newer one stored meanwhile.
  os::FolderLock hold(models);
  if (fresh.revision <= load_catalog(models, trust).revision) return RefreshOutcome::unchanged();
  os::write_file_atomic(models / "catalog.json", bytes, 0644);
  os::write_file_atomic(models / "catalog.json.sig", json::write(signature), 0644);
  return RefreshOutcome::updated(fresh.revision);
}

}  // namespace quillfen::model_registry
