// Model catalog and downloads: the models document shown to the owner.
#pragma once
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json.h"

namespace quillfen::model_registry {
struct ModelEntry;
struct FileEntry;
}  // namespace quillfen::model_registry

namespace quillfen::http {
class Client;
}

namespace quillfen::models {

// ===========================================================================
// Records: the models document (`models --json`, the local API's model list)

struct HostInfo {
  std::string os;
  std::optional<std::string> os_version;
  std::string arch;
  std::optional<std::uint64_t> memory_bytes;
  bool operator==(const HostInfo&) const = default;
};

// A language the owner can add to an engine.
struct AddLanguage {
  std::string locale;
  std::string name;
  bool operator==(const AddLanguage&) const = default;
};

// One speech engine. `addLanguages` is written only when the list is not
// empty.
struct EngineInfo {
  std::string id;
  std::string name;
  std::string summary;
  bool recommended = false;
  bool selected = false;
  bool ready = false;
  std::string status;
  std::optional<std::string> detail;
  std::optional<std::string> location;
  std::vector<std::string> model_ids;
  std::vector<AddLanguage> add_languages;
  bool operator==(const EngineInfo&) const = default;
};

// One model; the single-model routes answer one of these in compact form.
struct ModelInfo {
  std::string id;
  std::string engine;
  std::string name;
  std::string purpose;
  std::string kind;
  std::string status;
  std::optional<std::string> phase;
  std::optional<double> progress;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::uint64_t> on_disk_bytes;
  std::vector<std::string> languages;
  std::string languages_label;
  std::optional<std::string> location;
  std::optional<std::string> detail;
  std::optional<std::string> error;
  bool can_download = false;
  bool can_remove = false;
  bool operator==(const ModelInfo&) const = default;
};

// Written in file form by `models --json`, in compact form by the local API.
struct ModelsDocument {
  HostInfo host;
  std::string recommended_engine;
  std::string selected_engine;
  std::vector<EngineInfo> engines;
  std::vector<ModelInfo> models;
  std::string models_dir;
  std::optional<std::uint64_t> disk_free_bytes;
  bool operator==(const ModelsDocument&) const = default;
};

}  // namespace quillfen::models

namespace quillfen {
using models::ModelsDocument;
}

namespace quillfen::json {

template <>
struct Shape<models::HostInfo> {
  using T = models::HostInfo;
  static constexpr std::string_view name = "HostInfo";
  static constexpr auto fields = std::tuple{json::required("os", &T::os), json::optional("osVersion", &T::os_version),
                                            json::required("arch", &T::arch),
                                            json::optional("memoryBytes", &T::memory_bytes, json::omit_when_unset)};
};

template <>
struct Shape<models::AddLanguage> {
  using T = models::AddLanguage;
  static constexpr std::string_view name = "AddLanguage";
  static constexpr auto fields = std::tuple{json::required("locale", &T::locale), json::required("name", &T::name)};
};

template <>
struct Shape<models::EngineInfo> {
  using T = models::EngineInfo;
  static constexpr std::string_view name = "EngineInfo";
  static constexpr auto fields = std::tuple{
      json::required("id", &T::id),           json::required("name", &T::name),
      json::required("summary", &T::summary), json::required("recommended", &T::recommended),
      json::required("selected", &T::selected), json::required("ready", &T::ready),
      json::required("status", &T::status),   json::optional("detail", &T::detail),
      json::optional("location", &T::location), json::required("modelIds", &T::model_ids),
      json::defaulted("addLanguages", &T::add_languages, json::omit_when_empty)};
};

template <>
struct Shape<models::ModelInfo> {
  using T = models::ModelInfo;
  static constexpr std::string_view name = "ModelInfo";
  static constexpr auto fields = std::tuple{
      json::required("id", &T::id),
      json::required("engine", &T::engine),
      json::required("name", &T::name),
      json::required("purpose", &T::purpose),
      json::required("kind", &T::kind),
      json::required("status", &T::status),
      json::optional("phase", &T::phase),
      json::optional("progress", &T::progress),
      json::optional("sizeBytes", &T::size_bytes),
      json::optional("onDiskBytes", &T::on_disk_bytes),
      json::required("languages", &T::languages),
      json::required("languagesLabel", &T::languages_label),
      json::optional("location", &T::location),
      json::optional("detail", &T::detail),
      json::optional("error", &T::error),
      json::required("canDownload", &T::can_download),
      json::required("canRemove", &T::can_remove)};
};

template <>
struct Shape<models::ModelsDocument> {
  using T = models::ModelsDocument;
  static constexpr std::string_view name = "ModelsDocument";
  static constexpr auto fields = std::tuple{
      json::required("host", &T::host),
      json::required("recommendedEngine", &T::recommended_engine),
      json::required("selectedEngine", &T::selected_engine),
      json::required("engines", &T::engines),
      json::required("models", &T::models),
      json::required("modelsDir", &T::models_dir),
      json::optional("diskFreeBytes", &T::disk_free_bytes)};
};

}  // namespace quillfen::json

// ===========================================================================
// Model locations and installed state. Nothing here fails or caches: an
// unreadable entry counts as absent, and every answer is computed afresh.

namespace quillfen::models {

using model_registry::FileEntry;
using model_registry::ModelEntry;

// ZADODIZEV_MODELS_DIR unchanged when set (even empty), else "models" in the
// data directory. Not created here.
std::filesystem::path models_dir();
// ZADODIZEV_PARAKEET_MODEL_DIR when set, else the Parakeet id in `models`.
std::filesystem::path parakeet_model_dir(const std::filesystem::path& models);
// Where one file of a model lives: the own model's localPath, a one-file
// model's name in the models folder, else a folder named after the id.
std::filesystem::path model_file_path(const ModelEntry& model, const std::filesystem::path& models,
                                      const FileEntry& file);
// Every file present as a regular file of exactly its catalog size.
bool model_installed(const std::filesystem::path& models, const ModelEntry& model);
// True for a model without files, else model_installed.
bool counts_as_installed(const std::filesystem::path& models, const ModelEntry& model);
// Whether a runtime ("whisper.cpp", "sherpa-onnx", ...) can run here; exact
// names.
bool runtime_installed(std::string_view runtime);
// The whisper-cli program: ZADODIZEV_WHISPER_CLI (searched when bare),
// quillfen-whisper beside the daemon, else "whisper-cli" on the daemon's
// folder and PATH.
std::optional<std::filesystem::path> find_whisper_cli();
// ZADODIZEV_TRANSCRIBE_CLI when it names a file, else quillfen-transcribe
// beside the daemon. Never searches PATH.
std::optional<std::filesystem::path> find_transcribe_cli();
// "linux-x86_64" on this build.
std::string host_platform();

// The daemon's own folder when the executable path is known. A seam for
// tests; the default reads /proc/self/exe.
extern std::function<std::optional<std::filesystem::path>()> daemon_folder;

// ===========================================================================
// Built-in speech models and Whisper model files

struct BuiltinWhisperModel {
  std::string_view id;
  std::string_view file;
  std::string_view sha256;
  std::string_view label;
  std::string_view description;
  std::uint64_t size;
};

struct BuiltinFile {
  std::string_view name;
  std::string_view sha256;
  std::uint64_t size;
};

inline constexpr std::string_view PARAKEET_MODEL_ID = "parakeet-tdt-0.6b-v3-int8";
extern const std::vector<BuiltinWhisperModel> BUILTIN_WHISPER_MODELS;
extern const std::vector<BuiltinFile> PARAKEET_FILES;
// The Parakeet files the downloads, the models document and the removal
// go by: PARAKEET_FILES, unless a test installs the table of its own small
// model (as public_hub_base moves the hub).
extern std::vector<BuiltinFile> parakeet_files;

// Installed "ggml-*.bin" regular files of the folder, in Whisper order.
std::vector<std::string> installed_whisper_models(const std::filesystem::path& models);
// Lower ranks first: multilingual largest first, English-only, then tiny;
// unranked names get the highest value.
std::uint64_t ggml_size_rank(std::string_view file);
bool ggml_order_less(std::string_view a, std::string_view b);
std::string default_whisper_model();  // "ggml-base"
// ZADODIZEV_WHISPER_MODEL (trimmed, as a model file), the first installed
// model other than the tiny one, else ggml-base.bin in the folder.
std::filesystem::path whisper_model_path(const std::filesystem::path& models);
// An absolute path or one with a slash is a path; a bare name lies in the
// models folder.
std::filesystem::path resolve_model_file(std::string_view text, const std::filesystem::path& models);
// A model setting ("default", a .bin file, or a Whisper size name) as a
// file; throws the refusal sentence for anything else.
std::filesystem::path whisper_model_from_setting(std::string_view setting, const std::filesystem::path& models);
// The first name that is neither "ggml-tiny.bin" nor English-only.
std::optional<std::string> first_multilingual_model(const std::vector<std::string>& names);
// The best installed multilingual model as a path, or none.
std::optional<std::filesystem::path> best_multilingual_whisper_model(const std::filesystem::path& models);
// None when the configured file is there, else the sentence telling the
// owner what to do.
std::optional<std::string> check_whisper_model(const std::filesystem::path& configured,
                                               const std::filesystem::path& models);

// ===========================================================================
// Model downloads: SHA-256-pinned files fetched into ".partial" files that
// are verified before they move into place. Every call blocks its thread.

enum class DownloadPhase { Downloading, Installing, Failed };

struct DownloadState {
  DownloadPhase phase = DownloadPhase::Downloading;
  std::uint64_t done_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> error;  // the owner's sentence; failed entries only
  std::chrono::steady_clock::time_point updated_at;
};

// "downloading", "installing" or "failed".
std::string_view download_phase_text(DownloadPhase phase);
// min(1, done ÷ total) while the total is known and not zero, else none.
std::optional<double> download_fraction(const DownloadState& state);

struct DownloadItem {
  std::filesystem::path path;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;  // for progress totals only
};

// Told the fraction of the whole set done, or none while the total is
// unknown; called on the downloading thread.
using DownloadListener = std::function<void(std::optional<double>)>;

void register_download(const std::string& id, DownloadPhase phase, std::optional<std::uint64_t> total);
void add_download_progress(const std::string& id, std::uint64_t bytes);
void fail_download(const std::string& id, const std::string& sentence);
void finish_download(const std::string& id);
// A copy of the entry; a failed entry more than 600 s old is dropped here.
std::optional<DownloadState> download_status(const std::string& id);
bool is_downloading(const std::string& id);
std::vector<std::string> active_downloads();
bool cancel_download(const std::string& id);
bool take_cancel_request(const std::string& id);

// Success when the file's SHA-256 equals `expected` (64 lower-case hex
// digits), or when it is unchanged since it last matched.
void verify_file_sha256(const std::filesystem::path& path, std::string_view expected);
// Deletes the file (a missing one is fine) and drops its cache entry.
void forget_verified_file(const std::filesystem::path& path);
std::filesystem::path partial_path(const std::filesystem::path& path);

// The owner's sentence for a failed download's error.
std::string download_failure_sentence(const std::exception& error);

// A model's size in decimal units, as the owner sees sizes everywhere:
// "512 KB", "148 MB", "1.6 GB".
std::string size_text(std::uint64_t bytes);

// Told each block's byte count; false stops the transfer ("download
// cancelled").
using ByteProgress = std::function<bool(std::uint64_t)>;

// The most a file without a pinned size may hold (the cap on episode audio).
extern const std::uint64_t kUnpinnedDownloadLimit;

// Fetches one file into place through its ".partial" file, resuming what
// is there. `size`, when given, is the file's full size: a body running past
// it is cut off as damaged. Without it a body past kUnpinnedDownloadLimit is
// refused and its partial file deleted. The calling thread's stop flag also
// stops the transfer.
void download_file(const std::string& url, const std::filesystem::path& path, std::string_view sha256,
                   std::optional<std::uint64_t> size, const ByteProgress& progress);
// The same through the caller's client.
void download_file(const http::Client& client, const std::string& url, const std::filesystem::path& path,
                   std::string_view sha256, std::optional<std::uint64_t> size, const ByteProgress& progress);

// Makes sure every item is present and intact under the registry id,
// fetching those that are not. Throws the error with its chain; the
// registry then holds the owner's sentence.
void download_verified_files(const std::string& id, const std::vector<DownloadItem>& items,
                             const DownloadListener& listener);

// The public hub's base URL the built-in files come from. A seam for tests;
// ZADODIZEV_HF_ENDPOINT never moves it.
extern std::string public_hub_base;

// Makes sure a built-in Whisper model ("ggml-tiny", ...) is in the folder;
// returns its path.
std::filesystem::path ensure_whisper_model(const std::filesystem::path& models, std::string_view id,
                                           const DownloadListener& listener);
// The four Parakeet files in `folder`.
std::vector<DownloadItem> parakeet_download_items(const std::filesystem::path& folder);
void ensure_parakeet_files(const std::filesystem::path& models, const DownloadListener& listener);

// ===========================================================================
// Download targets: what a built-in id stands for

// The refusal for downloading an owner's own file, from the command and the API alike.
inline constexpr std::string_view kOwnModelNotDownloadable =
    "This model was added by you, so it cannot be downloaded again.";

// What a built-in download id means; its registry id keys its entry.
struct DownloadTarget {
  enum class Kind { Parakeet, BuiltinWhisper, LocalWhisperFile, ApplePack };
  Kind kind = Kind::Parakeet;
  // The built-in Whisper id, the owner's file name, or the normalised
  // locale; empty for Parakeet.
  std::string value;
  std::string registry_id() const;
  bool operator==(const DownloadTarget&) const = default;
};

// "parakeet" or its full id, a built-in Whisper id, "apple-speech:LOCALE",
// or a "ggml-*.bin" file the owner put into the folder; throws the unknown
// model sentence for anything else.
DownloadTarget parse_download_target(std::string_view id, const std::filesystem::path& models);
// Fetches a built-in target in the foreground.
void download_builtin_target(const DownloadTarget& target, const std::filesystem::path& models,
                             const DownloadListener& listener);
// Registers the target and fetches it on a detached thread; nothing when
// its download already runs. The outcome shows only in the registry.
void start_download(const DownloadTarget& target, const std::filesystem::path& models);
// The body of that thread: one attempt, the registry told how it ended.
void download_thread(DownloadTarget target, std::filesystem::path models, std::string registry_id);
// Deletes a built-in target's files; refused while its download runs.
void remove_model_files(const DownloadTarget& target, const std::filesystem::path& models);

// ===========================================================================
// The models document: what this computer can transcribe with

// The download-aware state of one model id.
struct ModelState {
  std::optional<double> progress;
  std::string status;  // "ready", "missing", "failed" or "downloading"
  std::optional<std::string> phase;
  std::optional<std::string> error;
  bool operator==(const ModelState&) const = default;
};

// The registry's view of `id` over whether its files are complete.
ModelState model_state(const std::string& id, bool installed);
// Fills the entry's status, phase, progress and error.
void apply_model_state(ModelInfo& info, ModelState state);
// The length of a regular file (links followed), or none: a missing path,
// a folder and an unreadable entry alike.
std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path);
// This computer: "linux", "x86_64", the system's version and its memory.
HostInfo host_info();
// build_models_document over the models folder, this host and the
// whisper-cli program found now. Blocking.
ModelsDocument models_document(std::string_view selected_engine);
// The document for these facts, built afresh; never fails.
ModelsDocument build_models_document(const std::filesystem::path& models, std::string_view selected_engine,
                                     const HostInfo& host, const std::optional<std::filesystem::path>& whisper_cli);
// A path as the owner reads it: invalid UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

// One item per file of a catalog or own model, fetched from the model hub
// (hf_endpoint) into its place in the folder.
std::vector<DownloadItem> file_download_items(const std::filesystem::path& models, const ModelEntry& model);
// Makes every file of the model present and verified, under its id; returns
// their paths in file order.
std::vector<std::filesystem::path> download_catalog_model(const std::filesystem::path& models,
                                                          const ModelEntry& model, const DownloadListener& listener);
// Registers the model and fetches it on a detached thread; nothing when its
// download already runs. The outcome shows only in the registry.
void start_catalog_download(const ModelEntry& model, const std::filesystem::path& models);
// The body of that thread: one attempt, the registry told how it ended.
void catalog_download_thread(ModelEntry model, std::filesystem::path models);

}  // namespace quillfen::models
