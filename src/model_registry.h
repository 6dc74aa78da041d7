// Model catalog and downloads: the speech models the daemon knows of.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "build_trust.h"
#include "platform/json.h"

namespace quillfen::http {
class Client;
}

namespace quillfen::model_registry {

// ===========================================================================
// Records: catalog entries, the owner's own models (byom.json), guard settings

// One file of a model, fetched from "{endpoint}/{repo}/resolve/{revision}/{name}".
struct FileEntry {
  std::string name;
  std::string repo;
  std::string revision;
  std::string sha256;
  std::uint64_t size = 0;
  bool operator==(const FileEntry&) const = default;
};

// A model of the catalog or of the owner's own models. Written with every
// key except `localPath` (only when set) and `unverified` (only when true),
// which follow `files` in that order.
struct ModelEntry {
  std::string id;
  std::string title;
  std::string runtime;
  std::string format;
  std::string license;
  std::string license_url;
  std::vector<std::string> languages;
  std::map<std::string, std::string> quality;  // language -> note; byte order
  std::uint64_t min_ram_bytes = 0;
  std::vector<std::string> platforms;
  std::string status;
  std::vector<std::string> flags;
  std::vector<FileEntry> files;
  std::optional<std::string> local_path;
  bool unverified = false;
  bool operator==(const ModelEntry&) const = default;
};

// The entry's languages hold the code exactly, or "*".
bool covers_language(const ModelEntry& model, std::string_view code);

// byom.json: {"models": [...]}, written in file form.
struct ByomStore {
  std::vector<ModelEntry> models;
  bool operator==(const ByomStore&) const = default;
};

// The transcript guards' thresholds. The two float32 values are written
// widened to 64 bits (0.0001f is written 0.00009999999747378752).
struct GuardSettings {
  double silence_min_seconds = 2.0;
  float silence_threshold = 0.0001f;
  std::uint64_t repeat_min = 3;
  double gap_min_seconds = 8.0;
  float gap_speech_rms = 0.01f;
  double gap_speech_fraction = 0.5;
  bool operator==(const GuardSettings&) const = default;
};

// Value form, for the model operations that report the guards.
nlohmann::json guard_settings_to_json(const GuardSettings& g);

// ===========================================================================
// The catalog: models, per-language routing and guard thresholds

struct Catalog {
  std::uint32_t schema = 1;
  std::uint64_t revision = 0;
  std::string issued;
  std::string notes;
  std::vector<ModelEntry> models;
  std::map<std::string, std::vector<std::string>> routing;  // language tag or "*"; byte order
  GuardSettings guards;
};

// The catalog compiled into the daemon (revision 1).
extern const std::string_view BUILTIN_CATALOG_JSON;

// Reads and validates a catalog text; throws Error with the sentence of the
// first rule it breaks ("the model catalog is not valid JSON" carries the
// reader's error as its cause). No side effects.
Catalog parse_catalog(std::string_view text);

// parse_catalog of the built-in text, anew at every call.
Catalog builtin_catalog();

// ===========================================================================
// The signed catalog: catalog.json and catalog.json.sig in the models folder

// The signature of a published catalog, written {"kid":"...","sig":"..."}.
struct Signature {
  std::string kid;
  std::string sig;  // 64 bytes of Ed25519 signature, standard base64
  bool operator==(const Signature&) const = default;
};

// Where the release server publishes the catalog; its signature is at the
// same address with ".sig" appended.
inline constexpr std::string_view CATALOG_URL = "https://api.tavro.quillfen.org/tavro/models/catalog.json";
// CATALOG_KEY_ID and CATALOG_PUBLIC_KEY, the maker's key that signs
// catalogs and releases alike, are defined per executable (build_trust.h).
// Keeps a catalog signature from being valid as a signature of anything else
// signed with the same key.
inline constexpr std::string_view CATALOG_SIGNING_CONTEXT = "quillfen signed model catalog/1";
// Neither file is ever near these sizes; a larger one is refused unread.
inline constexpr std::size_t MAX_CATALOG_BYTES = std::size_t{16} << 20;
inline constexpr std::size_t MAX_SIGNATURE_BYTES = std::size_t{64} << 10;

// The key a catalog must be signed with. Only tests pass another one; no
// setting reaches it.
using CatalogTrust = build::TrustedKey;

// ZADODIZEV_CATALOG_URL when it is https, or plain http to 127.0.0.1 or
// localhost (as the hub endpoint); else CATALOG_URL.
std::string catalog_url();

// The 97 bytes that are signed: the context line, a line feed, the
// lower-case hex SHA-256 of the catalog's bytes and a line feed.
std::string catalog_signed_message(std::string_view catalog_bytes);

// Throws Error with the sentence of the first check that fails.
void verify_catalog_signature(std::string_view catalog_bytes, const Signature& signature,
                              const CatalogTrust& trust = {});

// The catalog in effect for the models folder: the stored one while it
// verifies, validates and is newer than the built-in one, else the built-in
// catalog (with a debug event naming why, when catalog.json exists). Reads
// both files afresh at every call; never fails.
Catalog load_catalog(const std::filesystem::path& models, const CatalogTrust& trust = {});

struct RefreshOutcome {
  enum class Kind { Unchanged, Updated };
  Kind kind = Kind::Unchanged;
  std::uint64_t revision = 0;  // the stored revision, when Updated
  static RefreshOutcome unchanged() { return {}; }
  static RefreshOutcome updated(std::uint64_t revision) { return {Kind::Updated, revision}; }
  bool operator==(const RefreshOutcome&) const = default;
};

// A plain client for the refresh: no shared headers, 20 s to connect, 120 s
// without a byte, bodies up to MAX_CATALOG_BYTES.
http::Client catalog_client();

// Fetches the published catalog and its signature from catalog_url() and
// stores both when they verify, validate and carry a higher revision than
// the one in effect. Blocking; throws the first failure, writing nothing.
RefreshOutcome refresh_catalog(const http::Client& client, const std::filesystem::path& models,
                               const CatalogTrust& trust = {});

// Non-empty, not starting with ".", only ASCII letters, digits, "-", "." and
// "_": the rule for model ids and file names.
bool is_safe_name(std::string_view name);

}  // namespace quillfen::model_registry

namespace quillfen::json {

template <>
struct Shape<model_registry::FileEntry> {
  using T = model_registry::FileEntry;
  static constexpr std::string_view name = "FileEntry";
  static constexpr auto fields =
      std::tuple{json::required("name", &T::name), json::required("repo", &T::repo),
                 json::required("revision", &T::revision), json::required("sha256", &T::sha256),
                 json::required("size", &T::size)};
};

template <>
struct Shape<model_registry::ModelEntry> {
  using T = model_registry::ModelEntry;
  static constexpr std::string_view name = "ModelEntry";
  static constexpr auto fields = std::tuple{
      json::required("id", &T::id),
      json::required("title", &T::title),
      json::required("runtime", &T::runtime),
      json::required("format", &T::format),
      json::required("license", &T::license),
      json::defaulted("licenseUrl", &T::license_url),
      json::required("languages", &T::languages),
      json::defaulted("quality", &T::quality),
      json::defaulted("minRamBytes", &T::min_ram_bytes),
      json::required("platforms", &T::platforms),
      json::required("status", &T::status),
      json::defaulted("flags", &T::flags),
      json::required("files", &T::files),
      // Both may be left out of the array form as well as of the object.
      json::defaulted("localPath", &T::local_path, json::omit_when_unset),
      json::defaulted("unverified", &T::unverified, json::omit_when_false)};
};

template <>
struct Shape<model_registry::ByomStore> {
  using T = model_registry::ByomStore;
  static constexpr std::string_view name = "ByomStore";
  static constexpr auto fields = std::tuple{json::required("models", &T::models)};
};

template <>
struct Shape<model_registry::GuardSettings> {
  using T = model_registry::GuardSettings;
  static constexpr std::string_view name = "GuardSettings";
  static constexpr bool all_default = true;
  static constexpr auto fields = std::tuple{json::defaulted("silenceMinSeconds", &T::silence_min_seconds),
                                            json::defaulted("silenceThreshold", &T::silence_threshold),
                                            json::defaulted("repeatMin", &T::repeat_min),
                                            json::defaulted("gapMinSeconds", &T::gap_min_seconds),
                                            json::defaulted("gapSpeechRms", &T::gap_speech_rms),
                                            json::defaulted("gapSpeechFraction", &T::gap_speech_fraction)};
};

template <>
struct Shape<model_registry::Signature> {
  using T = model_registry::Signature;
  static constexpr std::string_view name = "Signature";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::tuple{json::required("kid", &T::kid), json::required("sig", &T::sig)};
};

template <>
struct Shape<model_registry::Catalog> {
  using T = model_registry::Catalog;
  static constexpr std::string_view name = "Catalog";
  static constexpr auto fields = std::tuple{
      json::required("schema", &T::schema),   json::required("revision", &T::revision),
      json::defaulted("issued", &T::issued),  json::defaulted("notes", &T::notes),
      json::required("models", &T::models),   json::required("routing", &T::routing),
      json::defaulted("guards", &T::guards)};
};

}  // namespace quillfen::json
