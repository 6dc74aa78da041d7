/*
 * Finds, downloads, verifies, removes and reports the speech models in the models folder, and
 * locates the helper programs that run them. A background request goes from start_download or
 * start_catalog_download through a thread to download_verified_files, which runs one job per id at
 * a time and hands the files that are not intact to download_file; that fetches into a ".partial"
 * file, checks its SHA-256 and renames it into place. Progress, failures and cancel requests pass
 * between threads through one process-wide registry. An entry has to be registered before progress
 * can be added to it. Success erases the entry, so from then on the files on disk decide what
 * model_state's callers report.
 */
#include "models.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "audio.h"
#include "compute.h"
#include "config.h"
#include "errors.h"
#include "language.h"
#include "model_choice.h"
#include "model_control.h"
#include "model_registry.h"
#include "models_hub.h"
#include "platform/ascii.h"
#include "platform/crypto.h"
#include "platform/detached.h"
#include "platform/error.h"
#include "platform/http_client.h"
#include "platform/http_status.h"
#include "platform/log.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/text_utf8.h"

namespace fs = std::filesystem;

namespace quillfen::models {

namespace {

// The error_code overload makes a missing or unreadable path come back as false instead of
// throwing. Symbolic links are followed, so a link to a regular file counts.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The length test comes first because the subtraction is unsigned: with a suffix longer than the
// text it would wrap to a huge offset and substr would throw.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// substr cuts its count to the text's length, so a text shorter than the prefix compares unequal
// without a length test.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The first regular file named `name` (or `name.exe`) in the folders.
std::optional<fs::path> search(const std::string& name, const std::vector<fs::path>& folders) {
  // The folder order outranks the spelling: both names are tried in one folder before the next
  // folder is looked at.
  for (const auto& dir : folders) {
    for (const std::string& n : {name, name + ".exe"}) {
      fs::path candidate = dir / n;
      if (is_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::vector<fs::path> path_folders() {
  const auto path = os::env_bytes("PATH");
  return path ? os::split_path_list(*path) : std::vector<fs::path>{};
}

}  // namespace

// A replaceable std::function rather than a plain function, so the lookups beside the daemon can
// be pointed at another folder. When the executable's path is unknown it gives nullopt, and the
// callers skip that place.
std::function<std::optional<fs::path>()> daemon_folder = []() -> std::optional<fs::path> {
  const auto& exe = os::executable_path();
  if (!exe) return std::nullopt;
  return exe->parent_path();
};

fs::path models_dir() {
  if (const auto v = os::env_bytes("ZADODIZEV_MODELS_DIR")) return fs::path(*v);
  return config::data_dir() / "models";
}

fs::path parakeet_model_dir(const fs::path& models) {
  // The variable names the Parakeet folder itself: no model id is appended, and the folder need
  // not lie under `models`.
  if (const auto v = os::env_bytes("ZADODIZEV_PARAKEET_MODEL_DIR")) return fs::path(*v);
  return models / std::string(PARAKEET_MODEL_ID);
}

// Status checks and downloads both take their paths from here, so they agree on the layout. A
// model "m" with the single file "a.bin" lives at models/a.bin; with a second file it becomes
// models/m/a.bin. A local_path wins over both and is returned whatever `file` is.
fs::path model_file_path(const ModelEntry& model, const fs::path& models, const FileEntry& file) {
  if (model.local_path) return fs::path(*model.local_path);
  if (model.files.size() == 1) return models / file.name;
  return models / model.id / file.name;
}

// Compares sizes only, so asking is cheap even for files of several hundred megabytes; digests are
// checked in download_verified_files. One absent file or one differing size is enough for false.
bool model_installed(const fs::path& models, const ModelEntry& model) {
  for (const auto& file : model.files) {
    std::error_code ec;
    fs::path p = model_file_path(model, models, file);
    auto st = fs::status(p, ec);
    if (ec || !fs::is_regular_file(st)) return false;
    auto size = fs::file_size(p, ec);
    if (ec || size != file.size) return false;
  }
  return true;
}

// A model without files has nothing to fetch, so it counts as installed without a look at the
// disk.
bool counts_as_installed(const fs::path& models, const ModelEntry& model) {
  return model.files.empty() || model_installed(models, model);
}

// sherpa-onnx needs no helper program to be found, hence the plain true. The other two runtimes
// depend on an executable, and an unknown runtime name gives false.
bool runtime_installed(std::string_view runtime) {
  if (runtime == "whisper.cpp") return find_whisper_cli().has_value();
  if (runtime == "sherpa-onnx") return true;
  if (runtime == "transcribe.cpp") return find_transcribe_cli().has_value();
  return false;
}

// Order of preference: the variable, then quillfen-whisper beside the daemon, then a search for
// "whisper-cli". A variable that is blank after trimming counts as unset.
std::optional<fs::path> find_whisper_cli() {
  auto own = daemon_folder();
  std::string name;
  auto env = os::env_var("ZADODIZEV_WHISPER_CLI");
  if (env && !utf8::trim(*env).empty()) {
    name = *env;
  } else if (own && is_file(*own / "quillfen-whisper")) {
    return *own / "quillfen-whisper";
  } else {
    name = "whisper-cli";
  }
  fs::path as_path(name);
  // Counts path components to tell a bare name from a path. "whisper-cli" has one and is searched
  // for; "/opt/whisper-cli" has three ("/", "opt", "whisper-cli") and is taken as it stands, or
  // not at all if no file is there.
  if (std::distance(as_path.begin(), as_path.end()) <= 1) {
    std::vector<fs::path> folders;
    // The daemon's folder goes in front, so a copy there wins over one on PATH.
    if (own) folders.push_back(*own);
    for (auto& f : path_folders()) folders.push_back(std::move(f));
    return search(name, folders);
  }
  if (is_file(as_path)) return as_path;
  return std::nullopt;
}

std::optional<fs::path> find_transcribe_cli() {
  // A non-empty variable is final: if it does not point at a file the result is nullopt, with no
  // fallback to the helper beside the daemon. Unlike the Whisper lookup, PATH is not searched at
  // all.
  if (const auto v = os::env_bytes("ZADODIZEV_TRANSCRIBE_CLI"); v && !v->empty()) {
    if (is_file(*v)) return fs::path(*v);
    return std::nullopt;
  }
  // This build's helper carries no ".exe".
  if (auto own = daemon_folder(); own && is_file(*own / "quillfen-transcribe")) {
    return *own / "quillfen-transcribe";
  }
  return std::nullopt;
}

std::string host_platform() { return "linux-x86_64"; }

// ---------------------------------------------------------------------------
// Built-in models

// Digests: the hub's published SHA-256 of each file at the pinned commit
// (see kWhisperCommit below).
const std::vector<BuiltinWhisperModel> BUILTIN_WHISPER_MODELS = {
    {"ggml-tiny", "ggml-tiny.bin", "be07e048e1e599ad46341c8d2a135645097a538221678b7acdd1b1919c6e1b21", "Whisper tiny",
     "Works out which language an episode is in", 77691713},
    {"ggml-base", "ggml-base.bin", "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe", "Whisper base",
     "Transcribes any language Parakeet does not cover", 147951465},
    {"ggml-large-v3-turbo", "ggml-large-v3-turbo.bin",
     "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69", "Whisper large v3 turbo",
     "Most accurate Whisper model; needs a fast computer", 1624555275},
};

// Digests: the hub's published SHA-256 of each file at kParakeetCommit.
const std::vector<BuiltinFile> PARAKEET_FILES = {
    {"encoder.int8.onnx", "acfc2b4456377e15d04f0243af540b7fe7c992f8d898d751cf134c3a55fd2247", 652184281},
    {"decoder.int8.onnx", "179e50c43d1a9de79c8a24149a2f9bac6eb5981823f2a2ed88d655b24248db4e", 11845275},
    {"joiner.int8.onnx", "3164c13fc2821009440d20fcb5fdc78bff28b4db2f8d0f0b329101719c0948b3", 6355277},
    {"tokens.txt", "d58544679ea4bc6ac563d1f545eb7d474bd6cfa467f0a6e2c1dc1c7d37e3c35d", 93939},
};

// The changeable copy of PARAKEET_FILES. Downloads, removal and the status entry all read this
// one, so replacing its rows changes the three together.
std::vector<BuiltinFile> parakeet_files = PARAKEET_FILES;

namespace {
constexpr std::string_view kWhisperRepo = "ggerganov/whisper.cpp";
// Goes into the download address, so the bytes behind it stay the same when the repository moves
// on. Changing it means updating the digests and sizes in BUILTIN_WHISPER_MODELS for files that
// differ, or verification rejects them.
constexpr std::string_view kWhisperCommit = "5359861c739e955e79d9a303bcbc70fb988958b1";
constexpr std::string_view kParakeetRepo = "csukuangfj/sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8";
constexpr std::string_view kParakeetCommit = "2bda32ec70b097a55adaa07d9a7173915b43cc78";

// The position is the rank, lowest first. The multilingual models from base upwards stand before
// the English-only ".en" ones, and ggml-tiny.bin comes last, so the first installed name is the
// preferred one.
const std::array<std::string_view, 11> kRanked = {
    "ggml-large-v3-turbo.bin", "ggml-large-v3.bin",  "ggml-large-v2.bin", "ggml-medium.bin",
    "ggml-small.bin",          "ggml-base.bin",      "ggml-medium.en.bin", "ggml-small.en.bin",
    "ggml-base.en.bin",        "ggml-tiny.en.bin",   "ggml-tiny.bin"};

// The names whisper_model_from_setting accepts once prefixes and suffix are gone. "large-v1" is
// accepted here but has no place in kRanked, so its file sorts among the unranked ones.
const std::set<std::string, std::less<>> kSizeNames = {"tiny",     "base",     "small",    "medium",
                                                        "tiny.en",  "base.en",  "small.en", "medium.en",
                                                        "large-v1", "large-v2", "large-v3", "large-v3-turbo"};
}  // namespace

// Base address for the built-in Whisper and Parakeet files only; files of catalog models get their
// address from hf_file_url.
std::string public_hub_base = "https://huggingface.co";

std::uint64_t ggml_size_rank(std::string_view file) {
  for (size_t i = 0; i < kRanked.size(); ++i) {
    if (kRanked[i] == file) return i;
  }
  // Unknown files share the largest rank, so they sort behind the known ones and ggml_order_less
  // orders them by name.
  return std::numeric_limits<std::uint64_t>::max();
}

// Two different names can tie only when both are unranked; comparing the names then keeps the
// order the same whatever order the folder was read in.
bool ggml_order_less(std::string_view a, std::string_view b) {
  auto ra = ggml_size_rank(a), rb = ggml_size_rank(b);
  if (ra != rb) return ra < rb;
  return a < b;
}

// Lists names, not paths, best rank first. A missing or unreadable folder gives an empty list, and
// a read error part way ends the listing with what was found so far.
std::vector<std::string> installed_whisper_models(const fs::path& models) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(models, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    // Names that are not valid UTF-8 are left out here, since the results end up in messages and
    // in the models document. A download in progress ends in ".partial" and so is not listed
    // either.
    if (!os::is_valid_utf8(name) || !starts_with(name, "ggml-") || !ends_with(name, ".bin")) continue;
    if (!is_file(models / name)) continue;
    out.push_back(std::move(name));
  }
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return ggml_order_less(a, b); });
  return out;
}

std::string default_whisper_model() { return "ggml-base"; }

// Only a bare file name is placed in the models folder. "my.bin" becomes models/my.bin, while
// "sub/my.bin" comes back unchanged and is therefore relative to the working directory. A
// backslash counts as a separator too.
fs::path resolve_model_file(std::string_view text, const fs::path& models) {
  fs::path p{std::string(text)};
  if (p.is_absolute() || text.find('/') != std::string_view::npos || text.find('\\') != std::string_view::npos) return p;
  return models / p;
}

// Returns a path, not a promise: with nothing suitable installed it still names ggml-base.bin,
// which may not exist. check_whisper_model turns that case into a sentence for the owner.
fs::path whisper_model_path(const fs::path& models) {
  if (auto env = os::env_var("ZADODIZEV_WHISPER_MODEL")) {
    std::string_view t = utf8::trim(*env);
    if (!t.empty()) return resolve_model_file(t, models);
  }
  for (const auto& name : installed_whisper_models(models)) {
    // Tiny is the model for detecting an episode's language, so it is passed over for
    // transcription even when it is the only one installed.
    if (name != "ggml-tiny.bin") return models / name;
  }
  return models / "ggml-base.bin";
}

// Turns the setting's text into a path without checking that the file exists.
// "openai/whisper-large-v3" loses "openai/" and then "whisper-", leaving "large-v3" and so
// models/ggml-large-v3.bin. A name outside kSizeNames throws the refusal.
fs::path whisper_model_from_setting(std::string_view setting, const fs::path& models) {
  std::string_view trimmed = utf8::trim(setting);
  if (trimmed.empty() || trimmed == "default") return whisper_model_path(models);
  // Only a lower-case ".bin" takes this branch, with the text used as typed. "GGML-Base.BIN" goes
  // on below, where it is lowered and stripped to "base", giving ggml-base.bin.
  if (trimmed.size() >= 4 && ends_with(trimmed, ".bin")) return resolve_model_file(trimmed, models);
  auto refuse = [&]() {
    return Error(fmt::format("\"{}\" is not a speech model this Tavro can run on this computer. Use a Whisper name "
                             "such as \"large-v3-turbo\" or \"base\", the full path to a ggml .bin file, or leave "
                             "the model as \"default\".",
                             trimmed));
  };
  std::string name = ascii::lowered(trimmed);
  // The shortest accepted names, "tiny" and "base", have four letters, so anything up to three can
  // be refused early. The same test is repeated after "openai/" has been cut off.
  if (name.size() <= 3) throw refuse();
  if (starts_with(name, "openai/")) {
    name.erase(0, 7);
    if (name.size() <= 3) throw refuse();
  }
  if (ends_with(name, ".bin")) name.resize(name.size() - 4);
  if (name.size() >= 5) {
    if (starts_with(name, "ggml-")) name.erase(0, 5);
    if (name.size() > 7 && starts_with(name, "whisper-")) name.erase(0, 8);
  }
  // The short name is mapped after the prefixes are gone, so "whisper-turbo" and
  // "openai/whisper-turbo" reach it as well.
  if (name == "turbo") name = "large-v3-turbo";
  if (!kSizeNames.count(name)) throw refuse();
  return models / fmt::format("ggml-{}.bin", name);
}

// Keeps the order of the list it is given, so the result is the best model only when `names` is
// already ranked, as installed_whisper_models returns it. The ".en." in the middle of a file name
// marks an English-only model.
std::optional<std::string> first_multilingual_model(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (n != "ggml-tiny.bin" && n.find(".en.") == std::string::npos) return n;
  }
  return std::nullopt;
}

std::optional<fs::path> best_multilingual_whisper_model(const fs::path& models) {
  if (auto name = first_multilingual_model(installed_whisper_models(models))) return models / *name;
  return std::nullopt;
}

// Nullopt means the configured file is there. Otherwise the returned sentence says what is missing
// and how to put it right; nothing is thrown.
std::optional<std::string> check_whisper_model(const fs::path& configured, const fs::path& models) {
  if (is_file(configured)) return std::nullopt;
  std::string file = configured.filename().string();
  std::vector<std::string> others;
  for (auto& n : installed_whisper_models(models)) {
    // A file of the same name can be in the models folder while `configured` points elsewhere. It
    // is left out so the message does not offer the very name it reports as missing.
    if (n != file) others.push_back(std::move(n));
  }
  if (others.empty()) {
    std::string lookup = file.empty() || !os::is_valid_utf8(file) ? "ggml-base.bin" : file;
    // The download command needs an id from the built-in table. A missing ggml-tiny.bin suggests
    // "ggml-tiny"; a missing file that matches no row, such as ggml-medium.bin, falls back to
    // "ggml-base".
    std::string id = "ggml-base";
    for (const auto& row : BUILTIN_WHISPER_MODELS) {
      if (row.file == lookup) id = std::string(row.id);
    }
    return fmt::format("no Whisper speech model is installed ({} is missing). Fix: open Settings -> Models and "
                       "download one, or run `quillfen models download {}`.",
                       configured.string(), id);
  }
  // The list is ranked, so front() is the best alternative. It is shortened to the form the
  // setting takes: "ggml-large-v3-turbo.bin" becomes "large-v3-turbo".
  std::string shortname = others.front();
  while (starts_with(shortname, "ggml-")) shortname.erase(0, 5);
  while (ends_with(shortname, ".bin")) shortname.resize(shortname.size() - 4);
  return fmt::format("the speech model {} is not installed, but {} {} in {}. Fix: set Settings -> Processing -> "
                     "Transcription (provider local) to the model \"{}\", or leave it as \"default\"; or set "
                     "ZADODIZEV_WHISPER_MODEL={}.",
                     configured.string(), others.size() == 1 ? "another model" : "other models",
                     fmt::join(others, ", "), models.string(), shortname, (models / others.front()).string());
}

// ---------------------------------------------------------------------------
// Download registry

namespace {

// State shared by request threads and download threads. Each container has its own mutex, and the
// functions here hold no two of those at once, so there is no lock order among them to keep. The
// per-id mutexes inside `locks` are different: one is held for a whole download while the others
// are taken briefly.
struct Registry {
  std::mutex downloads_mutex;
  std::map<std::string, DownloadState> downloads;
  std::mutex cancel_mutex;
  std::set<std::string> cancels;
  std::mutex verified_mutex;
  // Per path: the size, modification time and the digest that matched.
  struct Verified {
    std::uint64_t size;
    fs::file_time_type mtime;
    std::string sha256;
  };
  std::map<std::string, Verified> verified;
  std::mutex locks_mutex;
  // Held by shared_ptr so that a caller can copy the pointer, release locks_mutex and then wait on
  // the id's own mutex without blocking downloads of other ids.
  std::map<std::string, std::shared_ptr<std::mutex>> locks;
};

// A function-local static is built at first use, and the language makes that first use safe when
// several threads arrive together.
Registry& registry() {
  static Registry r;
  return r;
}

constexpr auto kFailedLifetime = std::chrono::seconds(600);

}  // namespace

// Replaces whatever the id had before, so a retry clears an old failure and counts from zero
// again.
void register_download(const std::string& id, DownloadPhase phase, std::optional<std::uint64_t> total) {
  auto& r = registry();
  std::lock_guard lock(r.downloads_mutex);
  r.downloads[id] = DownloadState{phase, 0, total, std::nullopt, std::chrono::steady_clock::now()};
}

void add_download_progress(const std::string& id, std::uint64_t bytes) {
  auto& r = registry();
  std::lock_guard lock(r.downloads_mutex);
  auto it = r.downloads.find(id);
  // Progress for an id without an entry is dropped rather than creating one, so a finished
  // download does not reappear as running.
  if (it == r.downloads.end()) return;
  it->second.done_bytes += bytes;
  it->second.updated_at = std::chrono::steady_clock::now();
}

void fail_download(const std::string& id, const std::string& sentence) {
  auto& r = registry();
  std::lock_guard lock(r.downloads_mutex);
  // Writes a fresh entry whether or not one existed, and its time stamp starts the lifetime that
  // download_status checks.
  r.downloads[id] = DownloadState{DownloadPhase::Failed, 0, std::nullopt, sentence, std::chrono::steady_clock::now()};
}

void finish_download(const std::string& id) {
  auto& r = registry();
  std::lock_guard lock(r.downloads_mutex);
  r.downloads.erase(id);
}

// Returns a copy, so the caller can read it after the lock is gone while the download thread keeps
// counting.
std::optional<DownloadState> download_status(const std::string& id) {
  auto& r = registry();
  std::lock_guard lock(r.downloads_mutex);
  auto it = r.downloads.find(id);
  if (it == r.downloads.end()) return std::nullopt;
  // Old failures are removed here, at lookup, and not by a timer. After more than 600 seconds the
  // id is treated as if it had never failed, and model_state goes back to "missing" or "ready".
  if (it->second.phase == DownloadPhase::Failed &&
      std::chrono::steady_clock::now() - it->second.updated_at > kFailedLifetime) {
    r.downloads.erase(it);
    return std::nullopt;
  }
  return it->second;
}

bool is_downloading(const std::string& id) {
  auto st = download_status(id);
  return st && st->phase != DownloadPhase::Failed;
}

std::string_view download_phase_text(DownloadPhase phase) {
  switch (phase) {
    case DownloadPhase::Downloading:
      return "downloading";
    case DownloadPhase::Installing:
      return "installing";
    case DownloadPhase::Failed:
      break;
  }
  return "failed";
}

std::optional<double> download_fraction(const DownloadState& state) {
  // Without a known, non-zero total there is no fraction, which also keeps the division below away
  // from zero.
  if (!state.total_bytes || *state.total_bytes == 0) return std::nullopt;
  // The count can pass the total when a transfer restarts: 80 of 100 bytes counted, then 100 more
  // from the first byte, makes 180, shown as 1.0.
  return std::min(1.0, static_cast<double>(state.done_bytes) / static_cast<double>(*state.total_bytes));
}

std::vector<std::string> active_downloads() {
  auto& r = registry();
  std::lock_guard lock(r.downloads_mutex);
  std::vector<std::string> out;
  for (const auto& [id, st] : r.downloads) {
    if (st.phase != DownloadPhase::Failed) out.push_back(id);
  }
  return out;
}

// Only leaves a request; true means it was recorded, not that the transfer has stopped. The
// progress callback of download_verified_files picks it up at its next report.
bool cancel_download(const std::string& id) {
  if (!is_downloading(id)) return false;
  auto& r = registry();
  std::lock_guard lock(r.cancel_mutex);
  r.cancels.insert(id);
  return true;
}

bool take_cancel_request(const std::string& id) {
  auto& r = registry();
  std::lock_guard lock(r.cancel_mutex);
  // Reading the request also removes it, so one request stops one download.
  return r.cancels.erase(id) > 0;
}

// ---------------------------------------------------------------------------
// Verification

void verify_file_sha256(const fs::path& path, std::string_view expected) {
  // Size and time are read before the hashing. If the file changes while it is being read, the
  // remembered time is the older one, the next comparison fails and the file is hashed again.
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  fs::file_time_type mtime;
  if (!ec) mtime = fs::last_write_time(path, ec);
  if (ec) throw Error(fmt::format("opening {}", path.string()), std::system_error(ec));
  auto& r = registry();
  {
    std::lock_guard lock(r.verified_mutex);
    auto it = r.verified.find(path.string());
    // Unchanged since it matched this same digest; asked about another
    // digest (a catalog that pins a new build of the file) it is read again.
    if (it != r.verified.end() && it->second.size == size && it->second.mtime == mtime &&
        it->second.sha256 == expected) {
      return;
    }
  }
  // Hashing runs without the lock, since it can take long and would hold up checks of other files.
  // Two threads may then hash the same file, and both store the same result. A mismatch stores
  // nothing.
  const std::string hex = crypto::sha256_file_hex(path);
  if (hex != expected) throw Error(fmt::format("SHA-256 mismatch for {}", path.string()));
  std::lock_guard lock(r.verified_mutex);
  r.verified[path.string()] = {size, mtime, std::string(expected)};
}

void forget_verified_file(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone is still found and
  // removed. A missing file is no error. The remembered digest is erased only after the removal,
  // so a failed removal leaves it in step with the file.
  if (fs::exists(fs::symlink_status(path, ec))) {
    if (!fs::remove(path, ec) && ec) throw Error(fmt::format("removing {}", path.string()), std::system_error(ec));
  }
  auto& r = registry();
  std::lock_guard lock(r.verified_mutex);
  r.verified.erase(path.string());
}

// Keeps the unfinished file in the target's own folder, so the final rename stays within one
// folder. models/a.bin is fetched as models/a.bin.partial.
fs::path partial_path(const fs::path& path) {
  fs::path name = path.filename();
  return path.parent_path() / (name.string() + ".partial");
}

std::string size_text(std::uint64_t bytes) {
  const double d = static_cast<double>(bytes);
  if (bytes < 1'000'000) return fmt::format("{:.0f} KB", d / 1e3);
  if (bytes < 1'000'000'000) return fmt::format("{:.0f} MB", d / 1e6);
  return fmt::format("{:.1f} GB", d / 1e9);
}

// Sorts failures by searching their text, so the wording thrown elsewhere in this file ("download
// cancelled", "SHA-256 mismatch") has to stay in step with the words looked for here. The order
// matters: the broad word "connect" is tried last, after the more specific causes.
std::string download_failure_sentence(const std::exception& error) {
  const std::string text = error.what();
  auto has = [&](std::string_view s) { return text.find(s) != std::string::npos; };
  if (has("No space left") || has("os error 28") || has("not enough free disk space")) {
    return "The disk is full. Free up some space and try again.";
  }
  if (has("download cancelled")) return "Cancelled. Downloading again continues where it stopped.";
  if (has("SHA-256 mismatch")) return "The download was damaged and was discarded. Try again.";
  const auto* transport = dynamic_cast<const http::TransportError*>(&error);
  if ((transport && transport->is_connect()) || has("dns error") || has("error sending request") || has("connect")) {
    return "Could not reach the download server. Check the internet connection and try again.";
  }
  return fmt::format("The download did not finish: {}", text);
}

// ---------------------------------------------------------------------------
// Transfers

namespace {

// Connect within 30 s, give up after 120 s without a byte, and bound each
// file's whole request by an hour.
http::Client download_client() {
  return http::ClientBuilder()
      .connect_timeout(std::chrono::seconds(30))
      .read_timeout(std::chrono::seconds(120))
      .timeout(std::chrono::seconds(3600))
      .follow_redirects()
      .build();
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

std::uint64_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto s = fs::file_size(p, ec);
  return ec ? 0 : s;
}

}  // namespace

// The ceiling for files without a pinned size, taken from the audio downloads' limit so the two
// stay equal.
const std::uint64_t kUnpinnedDownloadLimit = audio::DownloadLimits{}.max_bytes;

void download_file(const std::string& url, const fs::path& path, std::string_view sha256,
                   std::optional<std::uint64_t> size, const ByteProgress& progress) {
  download_file(download_client(), url, path, sha256, size, progress);
}

void download_file(const http::Client& client, const std::string& url, const fs::path& path,
                   std::string_view sha256, std::optional<std::uint64_t> size, const ByteProgress& progress) {
  const fs::path partial = partial_path(path);
  // Read before the request, because a 416 answer is later judged by whether there was already
  // something to resume.
  const std::uint64_t existing = size_or_zero(partial);
  // The two flags are set just before the progress callback throws. They let the handler tell an
  // unusable file, whose partial is deleted, from a cancel or network failure, whose partial stays
  // to be resumed.
  bool oversize = false;
  bool over_limit = false;
  http::DownloadOptions opts;
  opts.resume = true;
  std::uint64_t told = 0;
  // Receives a running total and passes on the difference, because the registry adds up
  // increments. Totals of 100, 250 give 100, 150; a following 40 means a restart, so 40 is passed
  // on. Throwing from here ends the transfer at once instead of after the last byte.
  opts.progress = [&](std::uint64_t done, std::optional<std::uint64_t>) {
    if (size && done > *size) {
      oversize = true;
      throw Error(fmt::format("the server sent more than the {} bytes of {}", *size, url));
    }
    if (!size && done > kUnpinnedDownloadLimit) {
      over_limit = true;
      throw Error(fmt::format("{} is larger than {} bytes, the most a model file without a pinned size may have",
                              url, kUnpinnedDownloadLimit));
    }
    if (done < told) told = 0;  // the file was rewritten from its first byte
    std::uint64_t n = done - told;
    told = done;
    if (!progress(n)) throw Error("download cancelled");
  };
  // A daemon that is stopping gives the same error text as a cancel by the owner, so both take the
  // same way out and keep the partial file.
  opts.check = [] {
    if (compute::stop_requested()) throw Error("download cancelled");
  };

  http::Download result;
  try {
    result = client.download(http::ClientRequest::get(url), partial, opts);
  } catch (Error& e) {
    if (over_limit) {
      remove_quietly(partial);
      e.push_context(fmt::format("downloading {}", path.string()));
      throw;
    }
    if (oversize) {
      remove_quietly(partial);
      e.push_context(fmt::format("SHA-256 mismatch for {}", partial.string()));
      throw;
    }
    // Rethrown without added context, so the text stays exactly "download cancelled".
    if (e.what() == std::string_view("download cancelled")) throw;
    e.push_context(fmt::format("downloading {}", path.string()));
    throw;
  }
  const int status = result.response.status;
  if (status == 206 && result.resumed_from > 0) {
    // Resumed: the bytes that were there count as done from the start.
  } else if (status == 416 && existing > 0) {
    // The partial file already holds everything.
    told = existing;
    if (!progress(existing)) throw Error("download cancelled");
  } else if (status >= 400 && status <= 599) {
    throw Error(std::vector<std::string>{fmt::format("downloading {}", path.string()),
                                         http::status_error_text(status, result.response.reason, url)});
  }
  // Covers a resumed transfer for which the callback reported nothing: the bytes already on disk
  // are counted here, once.
  if (status == 206 && result.resumed_from > 0 && told == 0 && !progress(result.resumed_from)) {
    throw Error("download cancelled");
  }

  try {
    verify_file_sha256(partial, sha256);
  } catch (...) {
    // A partial file that fails the check has to go; kept, the next attempt would resume behind
    // the same wrong bytes and fail again.
    remove_quietly(partial);
    throw;
  }
  std::error_code ec;
  // Reached only after the digest matched, so an unverified file does not get the final name. The
  // remembered match belongs to the partial's path, so the final path is hashed once more at its
  // next check.
  fs::rename(partial, path, ec);
  if (!ec) return;
  // When the rename fails, a correct file already at the target is accepted and the partial
  // dropped. Otherwise the old file is removed and the rename tried once more; the first reason is
  // kept for the message in case that fails too.
  const std::string first = std::system_error(ec).what();
  try {
    verify_file_sha256(path, sha256);
    remove_quietly(partial);
    return;
  } catch (const Error&) {
  }
  std::error_code rm;
  if (fs::exists(path, rm) && !fs::remove(path, rm) && rm) throw Error(std::system_error(rm).what());
  fs::rename(partial, path, ec);
  if (ec) throw Error(fmt::format("installing model after {}", first), std::system_error(ec));
}

void download_verified_files(const std::string& id, const std::vector<DownloadItem>& items,
                             const DownloadListener& listener) {
  // Two callers with the same id run one after the other. The second finds the files intact and
  // returns without fetching them again.
  std::shared_ptr<std::mutex> id_lock;
  {
    auto& r = registry();
    std::lock_guard lock(r.locks_mutex);
    auto& slot = r.locks[id];
    if (!slot) slot = std::make_shared<std::mutex>();
    id_lock = slot;
  }
  std::lock_guard hold(*id_lock);

  auto intact = [](const DownloadItem& item) {
    try {
      verify_file_sha256(item.path, item.sha256);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  // Returns before anything is registered and without calling the listener, so a caller that
  // registered the id itself has to finish it. An empty list also ends here, which is why
  // items.front() below has an element to return.
  if (std::all_of(items.begin(), items.end(), intact)) return;

  std::uint64_t total = 0;
  for (const auto& item : items) total += item.size;
  // Drops a request left over from an earlier run, for example one made after that run's last
  // progress report; it would otherwise stop this download at its first bytes.
  take_cancel_request(id);
  register_download(id, DownloadPhase::Downloading, total);

  try {
    std::error_code ec;
    // Only the first item's folder is created, so all items of one call have to share a parent
    // folder.
    fs::path folder = items.front().path.parent_path();
    if (!folder.empty()) {
      fs::create_directories(folder, ec);
      if (ec) throw Error(fmt::format("creating {}", folder.string()), std::system_error(ec));
    }
    // Starts at -1 so that 0 percent is reported as well. After that the listener hears only of a
    // changed whole percent: with a total of 200 bytes, byte 1 is still percent 0 and byte 2 is
    // percent 1. With an unknown total it is called once, with nullopt.
    int last_percent = -1;
    ByteProgress progress = [&](std::uint64_t n) {
      add_download_progress(id, n);
      if (auto st = download_status(id)) {
        if (st->total_bytes && *st->total_bytes > 0) {
          double fraction = std::min(1.0, static_cast<double>(st->done_bytes) / static_cast<double>(*st->total_bytes));
          int percent = static_cast<int>(100.0 * fraction);
          if (percent != last_percent) {
            last_percent = percent;
            listener(fraction);
          }
        } else if (last_percent != 0) {
          last_percent = 0;
          listener(std::nullopt);
        }
      }
      // False makes download_file throw "download cancelled".
      return !take_cancel_request(id);
    };
    for (const auto& item : items) {
      if (intact(item)) {
        // Files already in place count at full size, so repairing one file of a set does not start
        // from zero.
        add_download_progress(id, item.size);
        continue;
      }
      log::info("quillfen::models", "downloading verified speech model file", {{"model", id}, {"file", item.path.string()}});
      download_file(item.url, item.path, item.sha256, item.size, progress);
    }
  } catch (const std::exception& e) {
    // Stores the owner's sentence before rethrowing; record_failure sees the failed entry later
    // and leaves that sentence alone.
    fail_download(id, download_failure_sentence(e));
    throw;
  }
  // The entry is erased before the last listener call, so a listener that looks up the id at 1.0
  // finds no running download.
  finish_download(id);
  listener(1.0);
}

// Accepts only ids of the built-in table. The path is returned whether the file was fetched now or
// was already intact.
std::filesystem::path ensure_whisper_model(const fs::path& models, std::string_view id,
                                           const DownloadListener& listener) {
  for (const auto& row : BUILTIN_WHISPER_MODELS) {
    if (row.id != id) continue;
    DownloadItem item{models / std::string(row.file),
                      fmt::format("{}/{}/resolve/{}/{}", public_hub_base, kWhisperRepo, kWhisperCommit, row.file),
                      std::string(row.sha256), row.size};
    download_verified_files(std::string(row.id), {item}, listener);
    return item.path;
  }
  throw Error(fmt::format("{} is not a downloadable Whisper model", id));
}

std::vector<DownloadItem> parakeet_download_items(const fs::path& folder) {
  std::vector<DownloadItem> out;
  for (const auto& row : parakeet_files) {
    out.push_back({folder / std::string(row.name),
                   fmt::format("{}/{}/resolve/{}/{}", public_hub_base, kParakeetRepo, kParakeetCommit, row.name),
                   std::string(row.sha256), row.size});
  }
  return out;
}

void ensure_parakeet_files(const fs::path& models, const DownloadListener& listener) {
  download_verified_files(std::string(PARAKEET_MODEL_ID), parakeet_download_items(parakeet_model_dir(models)),
                          listener);
}

// ---------------------------------------------------------------------------
// Catalog and own models

std::vector<DownloadItem> file_download_items(const fs::path& models, const ModelEntry& model) {
  std::vector<DownloadItem> out;
  out.reserve(model.files.size());
  for (const auto& file : model.files) {
    out.push_back({model_file_path(model, models, file), hf_file_url(file.repo, file.revision, file.name), file.sha256,
                   file.size});
  }
  return out;
}

// Blocks until every file is verified and returns the paths in the order of the entry's files. A
// model without files gives an empty list and touches no registry entry.
std::vector<fs::path> download_catalog_model(const fs::path& models, const ModelEntry& model,
                                             const DownloadListener& listener) {
  auto items = file_download_items(models, model);
  if (!items.empty()) {
    // download_verified_files calls its listener without testing it, and calling an empty
    // std::function throws, so an absent listener is replaced by one that does nothing.
    download_verified_files(model.id, items, listener ? listener : DownloadListener([](std::optional<double>) {}));
  }
  std::vector<fs::path> paths;
  paths.reserve(items.size());
  for (auto& item : items) paths.push_back(std::move(item.path));
  return paths;
}

namespace {

// The registry entry is there before the thread starts; a thread the system
// refuses would leave it running for ever. The thread is counted for the
// exit, whose stop ends the transfer as a cancel does (the part file stays
// for the next attempt to resume).
template <class Body>
void start_thread(const std::string& id, Body body) {
  try {
    detached::spawn_stoppable([body = std::move(body)](std::stop_token stop) {
      const process::StopFlag stopped = process::make_stop_flag();
      // Bridges the thread's stop token to the flag behind the StopScope, which download_file
      // polls through compute::stop_requested(). A stop requested before this line still counts:
      // std::stop_callback runs its callback at once in that case.
      const std::stop_callback on_stop(stop, [stopped] { stopped->store(true); });
      const compute::StopScope scope(stopped);
      body();
    });
  } catch (const std::system_error& e) {
    fail_download(id, fmt::format("The download did not finish: {}", e.what()));
  }
}

// What a failed background attempt leaves for the owner: the sentence the
// fetch stored, else the error's own text.
void record_failure(const std::string& id, const std::exception& e) {
  auto st = download_status(id);
  if (!st || st->phase != DownloadPhase::Failed) fail_download(id, e.what());
}

// A failed entry does not count as running, so a retry can start right away without waiting for
// the failure to expire.
bool running(const std::string& id) {
  auto st = download_status(id);
  return st && st->phase != DownloadPhase::Failed;
}

}  // namespace

// Takes its arguments by value because it outlives the call that started it. Standard exceptions
// end here as a log line and a stored failure, since one leaving a thread's function would end the
// process.
void catalog_download_thread(ModelEntry model, fs::path models) {
  try {
    download_catalog_model(models, model, [](std::optional<double>) {});
    // Needed when the files were already intact: download_verified_files then returns early and
    // the entry made by start_catalog_download would stay as running. After a real download the
    // entry is gone and this does nothing.
    finish_download(model.id);
  } catch (const std::exception& e) {
    log::warn("quillfen::models", "background model download failed", {{"model", model.id}, {"err", e.what()}});
    record_failure(model.id, e);
  }
}

void start_catalog_download(const ModelEntry& model, const fs::path& models) {
  if (running(model.id)) return;
  std::uint64_t total = 0;
  for (const auto& f : model.files) total += f.size;
  // The total is known from the entry, so the status can show a size before the thread has begun.
  register_download(model.id, DownloadPhase::Downloading, total);
  start_thread(model.id, [model, models] { catalog_download_thread(model, models); });
}

// ---------------------------------------------------------------------------
// Download targets

std::string DownloadTarget::registry_id() const {
  // The key under which progress, failures and cancels are kept. Both spellings of the Parakeet id
  // end in the same key, and an Apple pack for "en-US" gets "apple-speech:en-US".
  switch (kind) {
    case Kind::Parakeet: return std::string(PARAKEET_MODEL_ID);
    case Kind::ApplePack: return "apple-speech:" + value;
    case Kind::BuiltinWhisper:
    case Kind::LocalWhisperFile: break;
  }
  return value;
}

// Tries Parakeet, the built-in table, Apple packs and then files on disk. "ggml-tiny" is therefore
// the built-in model whether or not it is installed, while "ggml-tiny.bin" is a local file and
// unknown when absent.
DownloadTarget parse_download_target(std::string_view id, const fs::path& models) {
  using Kind = DownloadTarget::Kind;
  if (id == "parakeet" || id == PARAKEET_MODEL_ID) return {Kind::Parakeet, ""};
  for (const auto& row : BUILTIN_WHISPER_MODELS) {
    if (row.id == id) return {Kind::BuiltinWhisper, std::string(id)};
  }
  constexpr std::string_view kApple = "apple-speech:";
  if (starts_with(id, kApple)) {
    const std::string_view rest = id.substr(kApple.size());
    auto locale = normalize_language_tag(rest);
    // A region is required, so the normalised tag must contain a hyphen, and it may have at most 8
    // characters. "en-US" passes with 5; a tag without a hyphen is refused.
    if (locale && locale->find('-') != std::string::npos && locale->size() <= 8) return {Kind::ApplePack, *locale};
    throw Error(fmt::format("\"{}\" is not a language the Apple speech helper understands (try en-US)", rest));
  }
  std::string_view base = id;
  while (ends_with(base, ".bin")) base.remove_suffix(4);
  const std::string file = std::string(base) + ".bin";
  // Names with separators are refused, so the file is a direct child of the models folder. The
  // suffix was stripped and added again above, so "ggml-small" and "ggml-small.bin" mean the same
  // file.
  if (starts_with(file, "ggml-") && file.find_first_of("/\\") == std::string::npos && is_file(models / file)) {
    return {Kind::LocalWhisperFile, file};
  }
  throw Error(fmt::format("unknown model \"{}\"", id));
}

// Blocks until the target is in place. Own files have no source to fetch from and Apple packs need
// a Mac, so both throw instead of returning.
void download_builtin_target(const DownloadTarget& target, const fs::path& models, const DownloadListener& listener) {
  using Kind = DownloadTarget::Kind;
  switch (target.kind) {
    case Kind::Parakeet: ensure_parakeet_files(models, listener); return;
    case Kind::BuiltinWhisper: ensure_whisper_model(models, target.value, listener); return;
    case Kind::LocalWhisperFile: throw Error(std::string(kOwnModelNotDownloadable));
    case Kind::ApplePack: throw Error("Apple Speech is only available on a Mac.");
  }
}

void download_thread(DownloadTarget target, fs::path models, std::string registry_id) {
  try {
    download_builtin_target(target, models, [](std::optional<double>) {});
    finish_download(registry_id);
  } catch (const std::exception& e) {
    log::warn("quillfen::models", "model download failed", {{"model", registry_id}, {"err", e.what()}});
    record_failure(registry_id, e);
  }
}

void start_download(const DownloadTarget& target, const fs::path& models) {
  const std::string id = target.registry_id();
  if (running(id)) return;
  const bool apple = target.kind == DownloadTarget::Kind::ApplePack;
  // Registered without a total; download_verified_files replaces the entry with the real total
  // once it has found something to fetch. Until then no fraction is reported.
  register_download(id, apple ? DownloadPhase::Installing : DownloadPhase::Downloading, std::nullopt);
  start_thread(id, [target, models, id] { download_thread(target, models, id); });
}

void remove_model_files(const DownloadTarget& target, const fs::path& models) {
  using Kind = DownloadTarget::Kind;
  const std::string id = target.registry_id();
  // Removing files under a running transfer would have it put them back, so this is refused before
  // anything is touched.
  if (running(id)) throw Error("This model is downloading right now. Wait for it to finish.");
  switch (target.kind) {
    case Kind::BuiltinWhisper:
      for (const auto& row : BUILTIN_WHISPER_MODELS) {
        if (row.id == target.value) forget_verified_file(models / std::string(row.file));
      }
      break;
    case Kind::LocalWhisperFile: forget_verified_file(models / target.value); break;
    case Kind::ApplePack: throw Error("Apple language packs are kept by macOS. Remove them in System Settings.");
    case Kind::Parakeet: {
      const fs::path folder = parakeet_model_dir(models);
      for (const auto& row : parakeet_files) {
        const fs::path p = folder / std::string(row.name);
        std::error_code ec;
        const auto st = fs::symlink_status(p, ec);
        // Files that are not there are skipped, so a half-finished set can be removed as well.
        if (ec || !fs::exists(st)) continue;
        if (!fs::remove(p, ec) && ec) throw Error(fmt::format("removing {}", p.string()), std::system_error(ec));
      }
      std::error_code ignored;
      fs::remove(folder, ignored);  // only when empty: other files keep it
      break;
    }
  }
  // Clears a stored failure, so the model is shown as "missing" after removal and not as "failed".
  finish_download(id);
}

// ---------------------------------------------------------------------------
// The models document

std::string display_path(const fs::path& path) { return utf8::lossy(path.native()); }

// Joins the registry's view with the caller's check of the disk. A running download shows as
// "downloading" even over an installed model. After a failed one, an installed model stays "ready"
// but still carries the error.
ModelState model_state(const std::string& id, bool installed) {
  ModelState out;
  const auto st = download_status(id);
  if (!st) {
    out.status = installed ? "ready" : "missing";
  } else if (st->phase == DownloadPhase::Failed) {
    out.status = installed ? "ready" : "failed";
    out.error = st->error;
  } else {
    out.status = "downloading";
    out.phase = st->phase == DownloadPhase::Downloading ? "downloading" : "installing";
    if (st->total_bytes && *st->total_bytes > 0) {
      out.progress = std::min(1.0, static_cast<double>(st->done_bytes) / static_cast<double>(*st->total_bytes));
    }
  }
  return out;
}

// Tells an empty file (0) from no usable file (nullopt), which size_or_zero cannot.
std::optional<std::uint64_t> regular_file_size(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(p, ec)) || ec) return std::nullopt;
  const auto n = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  return n;
}

void apply_model_state(ModelInfo& info, ModelState state) {
  info.status = std::move(state.status);
  info.phase = std::move(state.phase);
  info.progress = state.progress;
  info.error = std::move(state.error);
}

HostInfo host_info() {
  return HostInfo{"linux", os::os_version(), "x86_64", compute::total_memory_bytes()};
}

namespace {

// Turns "nothing on disk" into an absent value instead of a reported size of 0.
std::optional<std::uint64_t> unless_zero(std::uint64_t n) { return n > 0 ? std::optional(n) : std::nullopt; }

ModelInfo parakeet_entry(const fs::path& models) {
  const fs::path folder = parakeet_model_dir(models);
  std::uint64_t on_disk = 0, size = 0;
  bool installed = true;
  for (const auto& row : parakeet_files) {
    size += row.size;
    const auto n = regular_file_size(folder / std::string(row.name));
    on_disk += n.value_or(0);
    // Comparing an optional with a size is false when the file is absent, so every file has to be
    // there at its exact size. With only tokens.txt missing, on_disk is 670384833 of 670478772
    // bytes: not installed, downloadable as a repair, and still removable.
    installed = installed && n == row.size;
  }
  ModelInfo info;
  info.id = std::string(PARAKEET_MODEL_ID);
  info.engine = "parakeet";
  info.name = "Parakeet";
  info.purpose = "Fast and accurate; runs on the processor, no graphics card needed";
  info.kind = "model";
  apply_model_state(info, model_state(info.id, installed));
  info.size_bytes = size;
  info.on_disk_bytes = unless_zero(on_disk);
  info.languages = {"bg", "hr", "cs", "da", "nl", "en", "et", "fi", "fr", "de", "el", "hu", "it",
                    "lv", "lt", "mt", "pl", "pt", "ro", "sk", "sl", "es", "sv", "ru", "uk"};
  info.languages_label = "25 European languages, including English, Spanish, French, German and Russian";
  info.location = display_path(folder);
  if (!installed && on_disk > 0) info.detail = "Some files are missing or incomplete. Download again to repair.";
  info.can_download = !installed;
  info.can_remove = on_disk > 0;
  return info;
}

// Being present is enough here, whatever the size; a different size only adds the note about
// another build. The Parakeet entry is stricter and asks for exact sizes.
ModelInfo whisper_entry(const fs::path& models, const BuiltinWhisperModel& row) {
  const fs::path path = models / std::string(row.file);
  const auto n = regular_file_size(path);
  ModelInfo info;
  info.id = std::string(row.id);
  info.engine = "whisper";
  info.name = std::string(row.label);
  info.purpose = std::string(row.description);
  info.kind = "model";
  apply_model_state(info, model_state(info.id, n.has_value()));
  info.size_bytes = row.size;
  info.on_disk_bytes = n;
  info.languages_label = "About 99 languages";
  info.location = display_path(path);
  if (n && *n != row.size) info.detail = "A different build of this model is installed.";
  info.can_download = !n;
  info.can_remove = n.has_value();
  return info;
}

// Called for files that installed_whisper_models has just listed, hence the fixed "ready".
// "ggml-small.en.bin" gets the id "ggml-small.en", which parse_download_target turns back into the
// file name, and the name "Whisper small.en" with English as its language.
ModelInfo own_whisper_entry(const fs::path& models, const std::string& file) {
  std::string id = file, shortname = file;
  while (ends_with(id, ".bin")) id.resize(id.size() - 4);
  while (starts_with(shortname, "ggml-")) shortname.erase(0, 5);
  while (ends_with(shortname, ".bin")) shortname.resize(shortname.size() - 4);
  const bool english = file.find(".en.") != std::string::npos;
  ModelInfo info;
  info.id = id;
  info.engine = "whisper";
  info.name = "Whisper " + shortname;
  info.purpose = "Added by you";
  info.kind = "model";
  info.status = "ready";
  info.on_disk_bytes = regular_file_size(models / file);
  if (english) info.languages = {"en"};
  info.languages_label = english ? "English" : "About 99 languages";
  info.location = display_path(models / file);
  info.can_remove = true;
  return info;
}

EngineInfo engine(std::string id, std::string name, std::string summary) {
  EngineInfo e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.summary = std::move(summary);
  return e;
}

}  // namespace

// Host and Whisper program are passed in, so they can describe a machine other than this one. The
// model files, the catalog and the transcribe helper are still looked up on the spot.
ModelsDocument build_models_document(const fs::path& models, std::string_view selected_engine, const HostInfo& host,
                                     const std::optional<fs::path>& whisper_cli) {
  ModelsDocument doc;
  doc.host = host;
  // Maps names used in the settings to the engine ids of this document. Any other text is kept; if
  // it matches no engine, none is marked as selected.
  doc.selected_engine = selected_engine == "whisper-cli" ? "whisper"
                        : selected_engine == "apple"     ? "apple-speech"
                                                         : std::string(selected_engine);
  const bool apple_silicon = host.os == "macos" && (host.arch == "arm64" || host.arch == "aarch64");
  constexpr std::uint64_t kWhisperMemory = 16642998272;  // 15.5 GiB
  // An unknown memory size counts as too little.
  const bool roomy = host.memory_bytes && *host.memory_bytes >= kWhisperMemory;
  // The first two choices need an Apple Silicon host, so with the Linux host_info() the
  // recommendation is "auto".
  if (apple_silicon && find_transcribe_cli()) {
    doc.recommended_engine = "routed";
  } else if (whisper_cli && apple_silicon && roomy) {
    doc.recommended_engine = "whisper";
  } else {
    doc.recommended_engine = "auto";
  }

  const ModelInfo parakeet = parakeet_entry(models);
  std::vector<ModelInfo> whisper;
  std::set<std::string, std::less<>> builtin_files;
  for (const auto& row : BUILTIN_WHISPER_MODELS) {
    whisper.push_back(whisper_entry(models, row));
    builtin_files.insert(std::string(row.file));
  }
  for (const auto& file : installed_whisper_models(models)) {
    // Files of the built-in table already have an entry, whether installed or not, so only the
    // owner's additional files are added.
    if (!builtin_files.contains(file)) whisper.push_back(own_whisper_entry(models, file));
  }

  const bool parakeet_ready = parakeet.status == "ready";
  EngineInfo automatic =
      engine("auto", "Auto", "Picks the right engine for each episode's language. Works on every computer.");
  automatic.ready = parakeet_ready;
  automatic.status = parakeet_ready ? "ready" : "missing";
  if (!parakeet_ready) {
    automatic.detail = "Needs the Parakeet model (about 640 MB). It downloads the first time it is needed, or you can "
                       "download it now.";
  }
  automatic.model_ids = {parakeet.id};
  // The two Whisper models are listed under Auto only when there is a program that can run them.
  if (whisper_cli) {
    automatic.model_ids.push_back("ggml-tiny");
    automatic.model_ids.push_back("ggml-base");
  }

  EngineInfo parakeet_engine =
      engine("parakeet", "Parakeet", "Always uses Parakeet. Best when your podcasts are in the languages it covers.");
  parakeet_engine.ready = parakeet_ready;
  parakeet_engine.status = automatic.status;
  parakeet_engine.location = parakeet.location;
  parakeet_engine.model_ids = {parakeet.id};

  std::string summary =
      "OpenAI's Whisper large-v3-turbo: the most accurate engine we measured, in any language it knows. About 5 times "
      "faster than real time on an Apple Silicon Mac.";
  if (apple_silicon && !roomy) {
    summary += " Whisper is available for better accuracy; it uses about 2 GB of memory while it works.";
  }
  EngineInfo whisper_engine = engine("whisper", "Whisper", std::move(summary));
  const bool whisper_model_ready =
      std::any_of(whisper.begin(), whisper.end(), [](const ModelInfo& m) { return m.status == "ready"; });
  // The missing program is tested first, because without it even an installed model cannot be
  // used: "unavailable" then outranks "missing".
  if (!whisper_cli) {
    whisper_engine.status = "unavailable";
    whisper_engine.detail = "Needs whisper.cpp's whisper-cli. On an Apple Silicon Mac, updating Tavro installs it; "
                            "elsewhere install it yourself (brew install whisper-cpp) to use Whisper.";
  } else if (!whisper_model_ready) {
    whisper_engine.status = "missing";
    whisper_engine.detail = "No Whisper model is installed yet. It downloads when first needed (large-v3-turbo, "
                            "about 1.6 GB on an Apple Silicon Mac), or download one below.";
  } else {
    whisper_engine.status = "ready";
    whisper_engine.ready = true;
  }
  if (whisper_cli) whisper_engine.location = display_path(*whisper_cli);
  for (const auto& m : whisper) whisper_engine.model_ids.push_back(m.id);

  const auto catalog = model_choice::catalog_with_own_models(models);
  std::vector<ModelInfo> catalog_entries =
      model_control::catalog_model_infos(catalog.models, host_platform(), models);

  // Listed when its helper is found, and also when it is already selected, so that the current
  // choice still has an entry to be marked. It counts as ready even before its models are there,
  // because other installed models serve in the meantime.
  if (find_transcribe_cli() || doc.selected_engine == "routed") {
    EngineInfo routed = engine(
        "routed", "Recommended",
        "Cohere Transcribe 2 Zizu for English, Spanish, German, French, Italian, Portuguese, Dutch and Polish (about 6 "
        "times faster than Whisper at the same accuracy), Whisper or Apple Speech for every other language.");
    routed.status = "ready";
    routed.ready = true;
    const bool any_ready = std::any_of(catalog_entries.begin(), catalog_entries.end(),
                                       [](const ModelInfo& m) { return m.status == "ready"; });
    if (!any_ready) {
      routed.detail = "Zizu (528 MB) downloads in the background the first time it is needed; until then those "
                      "languages use the model you already have. You can download it now.";
    }
    for (const auto& m : catalog_entries) routed.model_ids.push_back(m.id);
    doc.engines.push_back(std::move(routed));
  }
  doc.engines.push_back(std::move(automatic));
  doc.engines.push_back(std::move(parakeet_engine));
  doc.engines.push_back(std::move(whisper_engine));
  // Done after the last engine is added, so both marks come from the same comparison of ids for
  // all of them.
  for (auto& e : doc.engines) {
    e.recommended = e.id == doc.recommended_engine;
    e.selected = e.id == doc.selected_engine;
  }

  // The lists are moved out only now, because the engines' model_ids above were filled from them.
  // The resulting order is catalog, Parakeet, Whisper.
  doc.models = std::move(catalog_entries);
  doc.models.push_back(parakeet);
  for (auto& m : whisper) doc.models.push_back(std::move(m));
  doc.models_dir = display_path(models);
  return doc;
}

ModelsDocument models_document(std::string_view selected_engine) {
  return build_models_document(models_dir(), selected_engine, host_info(), find_whisper_cli());
}

}  // namespace quillfen::models
