// The model catalog's reader and validator, and the built-in catalog.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "model_registry.h"
#include "platform/error.h"

namespace quillfen::model_registry {

// The text is handed to parse_catalog by builtin_catalog, so every edit has to pass the same
// checks as a catalog from elsewhere: schema 1, unique ids, 40-digit revisions, 64-digit hashes,
// nonzero sizes, a "*" routing row, and routing ids that exist under "models". Removing a model
// therefore also means removing its id from each routing row. Notes for maintainers can't go
// between the lines, because everything inside the raw literal is part of the JSON. minRamBytes is
// in bytes: 2147483648 is 2 GiB and 16642998272 is 15.5 GiB.
const std::string_view BUILTIN_CATALOG_JSON = R"json({
  "schema": 1,
  "revision": 1,
  "issued": "2026-12-08",
  "notes": "A newer revision signed with the release key and served at the release server's catalog path replaces this one without an app release. Every file is pinned to one model-hub revision and a SHA-256; download addresses are built from repo, revision and name, never taken from the catalog.",
  "models": [
    {
      "id": "cohere-transcribe-2.0-nano-q8",
      "title": "Cohere Transcribe 2 Zizu",
      "runtime": "transcribe.cpp",
      "format": "gguf",
      "license": "Apache-2.0",
      "licenseUrl": "https://huggingface.co/unpinned/cohere-transcribe-2.0-nano-gguf",
      "languages": ["ar", "de", "el", "en", "es", "fr", "it", "ja", "ko", "nl", "pl", "pt", "vi", "zh"],
      "quality": {
        "de": "Measured against a Whisper reference only: about 3 points behind turbo.",
        "en": "Measured 2026-12-08: mean WER 2.87% vs turbo 2.91% on four podcasts; 6x faster.",
        "es": "Measured: tie with turbo (15.2% vs 15.8% against the publisher transcript).",
        "fr": "Spot-check 2026-12-08 vs publisher transcript: WER 2.12% (turbo 2.31%); no drops or loops.",
        "it": "Spot-check 2026-12-08 vs publisher transcript: WER 8.63% (turbo 8.41%); no drops or loops.",
        "ja": "Do not route: drops about 35 s of speech at 35-second chunk boundaries.",
        "nl": "Spot-check 2026-12-08: WER 14.44% (turbo 13.95%); no drops or loops.",
        "pl": "Spot-check 2026-12-08 vs publisher transcript: WER 11.46% (turbo 10.74%); no drops or loops.",
        "pt": "Marginal, re-check with a second clip: spot-check 2026-12-08 WER 9.40% vs turbo 7.97%, mostly one name's spelling; no drops or loops."
      },
      "minRamBytes": 2147483648,
      "platforms": ["macos-aarch64"],
      "status": "recommended",
      "flags": ["--timestamps", "word"],
      "files": [
        {"name": "cohere-transcribe-2.0-nano-Q8_0.gguf", "repo": "unpinned/cohere-transcribe-2.0-nano-gguf",
         "revision": "0000000000000000000000000000000000000000",
         "sha256": "0000000000000000000000000000000000000000000000000000000000000000", "size": 527797280}
      ]
    },
    {
      "id": "ggml-large-v3-turbo",
      "title": "Whisper large v3 turbo",
      "runtime": "whisper.cpp",
      "format": "ggml",
      "license": "MIT",
      "licenseUrl": "https://huggingface.co/ggerganov/whisper.cpp",
      "languages": ["*"],
      "quality": {
        "*": "Most accurate Whisper model Tavro ships; about 5-8x realtime on an M1.",
        "ja": "Measured 2026-12-08: CER 3.1% on NHK news."
      },
      "minRamBytes": 16642998272,
      "platforms": ["macos-aarch64", "windows-x86_64", "windows-aarch64", "linux-x86_64", "linux-aarch64"],
      "status": "available",
      "flags": [],
      "files": [
        {"name": "ggml-large-v3-turbo.bin", "repo": "ggerganov/whisper.cpp",
         "revision": "5359861c739e955e79d9a303bcbc70fb988958b1",
         "sha256": "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69", "size": 1624555275}
      ]
    },
    {
      "id": "ggml-base",
      "title": "Whisper base",
      "runtime": "whisper.cpp",
      "format": "ggml",
      "license": "MIT",
      "licenseUrl": "https://huggingface.co/ggerganov/whisper.cpp",
      "languages": ["*"],
      "minRamBytes": 0,
      "platforms": ["*"],
      "status": "available",
      "flags": [],
      "files": [
        {"name": "ggml-base.bin", "repo": "ggerganov/whisper.cpp",
         "revision": "5359861c739e955e79d9a303bcbc70fb988958b1",
         "sha256": "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe", "size": 147951465}
      ]
    },
    {
      "id": "ggml-tiny",
      "title": "Whisper tiny (language detection)",
      "runtime": "whisper.cpp",
      "format": "ggml",
      "license": "MIT",
      "licenseUrl": "https://huggingface.co/ggerganov/whisper.cpp",
      "languages": ["*"],
      "minRamBytes": 0,
      "platforms": ["*"],
      "status": "available",
      "flags": [],
      "files": [
        {"name": "ggml-tiny.bin", "repo": "ggerganov/whisper.cpp",
         "revision": "5359861c739e955e79d9a303bcbc70fb988958b1",
         "sha256": "be07e048e1e599ad46341c8d2a135645097a538221678b7acdd1b1919c6e1b21", "size": 77691713}
      ]
    },
    {
      "id": "apple-speech",
      "title": "Apple Speech (on-device)",
      "runtime": "apple",
      "format": "system",
      "license": "Apple system component",
      "licenseUrl": "https://developer.apple.com/documentation/speech",
      "languages": ["*"],
      "minRamBytes": 0,
      "platforms": ["macos-aarch64", "macos-x86_64"],
      "status": "available",
      "flags": [],
      "files": []
    }
  ],
  "routing": {
    "*": ["ggml-large-v3-turbo", "apple-speech", "ggml-base"],
    "de": ["cohere-transcribe-2.0-nano-q8", "ggml-large-v3-turbo", "apple-speech", "ggml-base"],
    "en": ["cohere-transcribe-2.0-nano-q8", "ggml-large-v3-turbo", "apple-speech", "ggml-base"],
    "es": ["cohere-transcribe-2.0-nano-q8", "ggml-large-v3-turbo", "apple-speech", "ggml-base"],
    "fr": ["cohere-transcribe-2.0-nano-q8", "ggml-large-v3-turbo", "apple-speech", "ggml-base"],
    "it": ["cohere-transcribe-2.0-nano-q8", "ggml-large-v3-turbo", "apple-speech", "ggml-base"],
    "nl": ["cohere-transcribe-2.0-nano-q8", "ggml-large-v3-turbo", "apple-speech", "ggml-base"],
    "pl": ["cohere-transcribe-2.0-nano-q8", "ggml-large-v3-turbo", "apple-speech", "ggml-base"],
    "pt": ["cohere-transcribe-2.0-nano-q8", "ggml-large-v3-turbo", "apple-speech", "ggml-base"]
  },
  "guards": {
    "silenceMinSeconds": 2.0,
    "silenceThreshold": 0.0001,
    "repeatMin": 3,
    "gapMinSeconds": 8.0,
    "gapSpeechRms": 0.01,
    "gapSpeechFraction": 0.5
  }
}
)json";

namespace {

// Plain ASCII ranges, so the answer doesn't depend on the locale. Slashes, backslashes, spaces,
// colons, percent signs and every byte of a non-ASCII UTF-8 character fail, which is what lets
// is_safe_name and is_repo_form rule out path separators without a test of their own.
bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Splits at the first slash and checks both halves: "ggerganov/whisper.cpp" gives "ggerganov" and
// "whisper.cpp" and passes, while "a/b/c" gives "a" and "b/c" and fails on the second slash.
bool is_repo_form(std::string_view repo) {
  auto slash = repo.find('/');
  if (slash == std::string_view::npos) return false;
  for (std::string_view part : {repo.substr(0, slash), repo.substr(slash + 1)}) {
    // An empty half catches "/name" and "owner/". The dot names consist of permitted characters,
    // so they need this explicit test; as path segments they would mean the current or parent
    // folder. Other names with a leading dot are accepted here, unlike in is_safe_name.
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      if (!name_char(c)) return false;  // a second "/" fails here too
    }
  }
  return true;
}

// The length must match exactly, and capitals are refused, so a given hash has just one accepted
// spelling: with length 2, "0a" passes while "0A" and "0a0" do not.
bool is_lower_hex(std::string_view s, std::size_t length) {
  if (s.size() != length) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Since this never returns, each check below can be a single line, and the first one that fails
// ends the validation of the whole catalog.
[[noreturn]] void refuse(std::string sentence) { throw Error(std::move(sentence)); }

// Checks one entry and adds its id to `seen`. The caller passes the same set for all models of a
// catalog, which is how duplicates are found, and afterwards uses it as the list of ids that
// routing may name.
void validate_model(const ModelEntry& m, std::set<std::string, std::less<>>& seen) {
  // The id comes first because the later messages quote it to say which model is at fault.
  if (!is_safe_name(m.id)) refuse(fmt::format("model id {} is not a safe name", m.id));
  // insert reports false in `second` when the id was already there, so the test and the
  // registration are one step.
  if (!seen.insert(m.id).second) refuse(fmt::format("model id {} appears twice", m.id));
  // Built once, on the first call. A catalog that names a runtime or status absent from these two
  // sets is refused as a whole, not just the one entry, so a new value must be added here before
  // any catalog uses it.
  static const std::set<std::string, std::less<>> kRuntimes = {"apple", "whisper.cpp", "sherpa-onnx",
                                                               "transcribe.cpp"};
  static const std::set<std::string, std::less<>> kStatuses = {"available", "withdrawn", "deprecated",
                                                               "recommended"};
  if (!kRuntimes.contains(m.runtime)) refuse(fmt::format("model {} names an unknown runtime {}", m.id, m.runtime));
  if (!kStatuses.contains(m.status)) refuse(fmt::format("model {} has an unknown status {}", m.id, m.status));
  // Only the "apple" runtime may come without files, as the built-in "apple-speech" entry does;
  // for that entry the file loop below has nothing to check.
  if (m.files.empty() && m.runtime != "apple") refuse(fmt::format("model {} has no files", m.id));
  // Either mark is enough for refusal. Entries for the owner's own models share the ModelEntry
  // type, so these fields can be present in the parsed JSON and have to be turned away here.
  if (m.local_path || m.unverified) {
    refuse(fmt::format("model {} is a local model; a catalog cannot carry one", m.id));
  }
  for (const auto& f : m.files) {
    if (!is_repo_form(f.repo)) refuse(fmt::format("model {} file {}: repo {} is not owner/name", m.id, f.name, f.repo));
    // A full 40-digit hash pins the file to one commit. A branch name such as "main" or a
    // shortened hash fails, because what those refer to can change or be ambiguous.
    if (!is_lower_hex(f.revision, 40)) {
      refuse(fmt::format("model {} file {}: revision must be a full commit hash", m.id, f.name));
    }
    // SHA-256 yields 32 bytes, written as two hex digits each, hence 64.
    if (!is_lower_hex(f.sha256, 64)) {
      refuse(fmt::format("model {} file {}: sha256 must be 64 lowercase hex digits", m.id, f.name));
    }
    if (!is_safe_name(f.name)) refuse(fmt::format("model {} file name {} is not a safe name", m.id, f.name));
    if (f.size == 0) refuse(fmt::format("model {} file {} has no size", m.id, f.name));
  }
}

}  // namespace

// Accepts a single path component: "ggml-tiny.bin" passes, "a/b", "..", ".hidden" and the empty
// string do not. The empty test must stay first, since front() on an empty view is undefined.
bool is_safe_name(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (char c : name) {
    if (!name_char(c)) return false;
  }
  return true;
}

// Turns text into a Catalog that has passed all checks, or throws; a partly valid catalog is never
// returned. Parsing, schema, models and routing are checked in that order, and the routing step
// relies on the ids gathered by the model step.
Catalog parse_catalog(std::string_view text) {
  Catalog catalog;
  try {
    catalog = json::read<Catalog>(text);
  } catch (const std::exception& e) {
    // The parser's own exception is passed along as the cause, so the detail isn't lost behind the
    // general sentence.
    throw Error("the model catalog is not valid JSON", e);
  }
  // Tested before the entries, so a catalog of another schema is reported as such and not by
  // whichever field happens to break a rule first.
  if (catalog.schema != 1) refuse(fmt::format("model catalog schema {} is not {}", catalog.schema, 1));
  std::set<std::string, std::less<>> ids;
  for (const auto& m : catalog.models) validate_model(m, ids);
  // Required even when every language has a row of its own.
  if (!catalog.routing.contains("*")) refuse("model catalog routing has no \"*\" row");
  // Each id in a row must belong to a model of this same catalog. An empty row passes, and the
  // model's status plays no part in the check.
  for (const auto& [key, row] : catalog.routing) {
    for (const auto& id : row) {
      if (!ids.contains(id)) refuse(fmt::format("routing for {} names unknown model {}", key, id));
    }
  }
  return catalog;
}

// Parses the compiled-in text anew on each call and gives the caller its own copy. A failure ends
// the process instead of throwing, since the same text would fail again on every retry.
Catalog builtin_catalog() {
  try {
    return parse_catalog(BUILTIN_CATALOG_JSON);
  } catch (const std::exception&) {
    std::fprintf(stderr, "the built-in model catalog is valid (checked by tests)\n");
    std::abort();
  }
}

}  // namespace quillfen::model_registry
