// The updater's files, release manifests and signatures, the release check,
// the install gate and the status view.
#include "update.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio.h"
#include "build_info.h"
#include "config.h"
#include "config_runtime.h"
#include "device.h"
#include "platform/ascii.h"
#include "platform/crypto.h"
#include "platform/http_client.h"
#include "platform/http_status.h"
#include "platform/os.h"
#include "platform/text_utf8.h"

namespace quillfen::update {

namespace fs = std::filesystem;

namespace {

// Bounds the reply release_check_client takes in; check_for_update holds the whole body in memory
// before parsing it.
constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;
constexpr std::string_view kCheckPath = "/v1/companions/releases/latest";

// Both files read through here, so a caller can't tell a fresh data directory from a damaged file:
// either way it gets a value-initialised T, whose member initialisers are the defaults.
template <class T>
T load_or_default(const fs::path& data_dir, std::string_view name) {
  const auto text = os::read_file_if_readable(data_dir / name);
  if (!text) return T{};
  try {
    return json::read<T>(*text);
  } catch (...) {
    return T{};
  }
}

// A SHA-256 is 32 bytes, hence 64 digits. Upper case passes too, because the signed messages and
// check_download lower-case the digest themselves.
bool is_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Wall-clock time rather than a steady clock: the value goes into update-state.json and must still
// mean something to another process or after a reboot.
std::int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ===========================================================================
// The release manifest

std::vector<HelperArtifact> helper_names(const std::vector<HelperArtifact>& helpers) {
  // The outer loop runs over the input, so the result keeps the manifest's order, not that of
  // kHelperNames. Unknown names drop out silently; a known name listed twice comes out twice,
  // since the break ends only the search for the current entry.
  std::vector<HelperArtifact> out;
  for (const auto& h : helpers) {
    for (auto known : kHelperNames) {
      if (h.name == known) {
        out.push_back(h);
        break;
      }
    }
  }
  return out;
}

nlohmann::json serialize_manifest(const ReleaseManifest& manifest) { return json::to_value(manifest); }

ReleaseManifest read_manifest(std::string_view text) { return json::read<ReleaseManifest>(text); }

// ===========================================================================
// The two files

UpdateSettings load_settings(const fs::path& data_dir) { return load_or_default<UpdateSettings>(data_dir, kSettingsFile); }

UpdateState load_state(const fs::path& data_dir) { return load_or_default<UpdateState>(data_dir, kStateFile); }

void save_settings(const UpdateSettings& settings, const fs::path& data_dir) {
  os::save_in_folder(data_dir, kSettingsFile, json::write_pretty(settings));
}

void save_state(const UpdateState& state, const fs::path& data_dir) {
  os::save_in_folder(data_dir, kStateFile, json::write_pretty(state));
}

UpdateState modify_state(const fs::path& data_dir, const std::function<void(UpdateState&)>& change) {
  // The directory has to exist before the lock, which is taken on the directory itself.
  with_context(fmt::format("creating {}", data_dir.string()), [&] { fs::create_directories(data_dir); });
  os::FolderLock lock(data_dir);
  // The load must stay below the lock: a state read earlier could miss another writer's change,
  // and the save would then wipe it out.
  UpdateState state = load_state(data_dir);
  // If the callback throws, the save is skipped, the file keeps its old contents and unwinding
  // releases the lock.
  change(state);
  save_state(state, data_dir);
  return state;
}

nlohmann::json serialize_settings(const UpdateSettings& settings) { return json::to_value(settings); }

// ===========================================================================
// Release signatures

std::string release_message(std::string_view platform, std::string_view arch, std::string_view version,
                            std::string_view sha256) {
  // Signer and verifier must build the same bytes, so the field order and the final line feed
  // matter. Lower-casing the digest lets a manifest that writes "AB12…" match a signature made
  // over "ab12…".
  return fmt::format("{}\n{}\n{}\n{}\n{}\n", kReleaseTag, platform, arch, version, ascii::lowered(sha256));
}

std::string helper_message(std::string_view platform, std::string_view arch, std::string_view version,
                           std::string_view name, std::string_view sha256) {
  // With the name on its own line, a signature made for one helper doesn't verify for another,
  // even at the same version and digest.
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n", kHelperTag, platform, arch, version, name, ascii::lowered(sha256));
}

void verify_release_signature(const std::optional<ArtifactSignature>& signature, std::string_view sha256,
                              std::string_view message, const build::TrustedKey& trust) {
  if (!signature) throw Error("release artifact is unsigned");
  // The key id is compared before anything is decoded, so a release signed under another key
  // reports that and not a failed verification.
  if (signature->kid != trust.key_id) throw Error("unknown release signing key");
  const auto key = crypto::base64_decode_strict(trust.public_key);
  if (!key) throw Error(std::vector<std::string>{"invalid compiled release key", "not canonical standard base64"});
  const auto sig = crypto::base64_decode_strict(signature->sig);
  if (!sig) {
    throw Error(std::vector<std::string>{"invalid release signature encoding", "not canonical standard base64"});
  }
  // This tests only the digest's form. Nothing here compares it with the message, so a caller must
  // pass the same digest that it built the message from, as the two wrappers below do.
  if (!is_hex_digest(sha256)) throw Error("invalid release sha256");
  if (!crypto::ed25519_verify(*key, message, *sig)) throw Error("release signature verification failed");
}

void verify_main_artifact(const Artifact& artifact, std::string_view version, std::string_view platform,
                          std::string_view arch, const build::TrustedKey& trust) {
  verify_release_signature(artifact.signature, artifact.sha256,
                           release_message(platform, arch, version, artifact.sha256), trust);
}

void verify_helper_artifact(const HelperArtifact& helper, std::string_view version, std::string_view platform,
                            std::string_view arch, const build::TrustedKey& trust) {
  verify_release_signature(helper.signature, helper.sha256,
                           helper_message(platform, arch, version, helper.name, helper.sha256), trust);
}

void verify_release_artifacts(const Artifact& artifact, std::string_view version, std::string_view platform,
                              std::string_view arch, const build::TrustedKey& trust) {
  verify_main_artifact(artifact, version, platform, arch, trust);
  // Only known helpers are judged: an unsigned entry under an unknown name doesn't block the
  // release, while one bad known helper fails all of it.
  for (const auto& helper : helper_names(artifact.helpers)) {
    try {
      verify_helper_artifact(helper, version, platform, arch, trust);
    } catch (Error& e) {
      // The catch is by reference and the rethrow is bare, so the context is added to the
      // exception already in flight and its original message stays beneath.
      e.push_context(fmt::format("helper {} is not signed correctly", helper.name));
      throw;
    }
  }
}

// ===========================================================================
// Versions and the install gate

std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text) {
  // Traced: " v1.10.3-beta" is trimmed, loses its "v", is cut at "-" and gives {1, 10, 3}. A
  // suffix therefore carries no weight: "1.2.0-rc1" and "1.2.0" parse alike.
  text = utf8::trim(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::size_t end = 0;
  while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) ++end;
  text = text.substr(0, end);

  std::vector<std::uint64_t> parts;
  std::size_t i = 0;
  while (i < text.size()) {
    // Dots only separate, so empty components vanish rather than count as 0: "1..2" gives {1, 2}.
    if (text[i] == '.') {
      ++i;
      continue;
    }
    std::uint64_t value = 0;
    for (; i < text.size() && text[i] != '.'; ++i) {
      // The cut above left only digits and dots, so this difference is between 0 and 9.
      const auto digit = static_cast<std::uint64_t>(text[i] - '0');
      // Tested before multiplying, because unsigned arithmetic would wrap silently. For digit 5
      // the largest value let through is 1844674407370955161, which yields exactly UINT64_MAX;
      // with digit 6 the same value is refused.
      if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    parts.push_back(value);
  }
  // Reached by an empty text, a lone "v" or nothing but dots.
  if (parts.empty()) return std::nullopt;
  return parts;
}

bool is_newer_version(std::string_view current, std::string_view candidate) {
  const auto cur = parse_version(current);
  const auto cand = parse_version(candidate);
  // An unreadable version on either side counts as not newer, so install_block_reason then answers
  // kNotNewer.
  if (!cur || !cand) return false;
  const std::size_t n = std::max(cur->size(), cand->size());
  for (std::size_t i = 0; i < n; ++i) {
    // Here a is the candidate's component and b the running version's. From "1.9" to "1.10.0" the
    // first pair ties and 10 > 9 decides, where a text comparison would say the opposite; "1.2"
    // against "1.2.0" ties throughout and returns false.
    const std::uint64_t a = i < cand->size() ? (*cand)[i] : 0;
    const std::uint64_t b = i < cur->size() ? (*cur)[i] : 0;
    if (a != b) return a > b;
  }
  return false;
}

std::optional<std::string> install_block_reason(const fs::path& data_dir, const ReleaseManifest& manifest,
                                                const build::TrustedKey& trust) {
  if (!is_newer_version(build::version(), manifest.version)) return std::string(kNotNewer);
  // Read without the lock, so the answer can be out of date by the time an install starts; that is
  // why an install must test the gate again under its own lock.
  if (load_state(data_dir).pending_verify) return std::string(kPendingRestart);
  if (!manifest.artifact) return std::string(kNoDownload);
  try {
    // Platform and architecture come from this build, not from the manifest, so an artifact signed
    // for another system fails here.
    verify_release_artifacts(*manifest.artifact, manifest.version, build::kOs, build::kArch, trust);
  } catch (const std::exception&) {
    // Each verification failure, from a missing signature to a wrong key id, becomes this one
    // text; the detail is dropped.
    return std::string(kUnsigned);
  }
  return std::nullopt;
}

// ===========================================================================
// The release check

http::Client release_check_client() {
  return config::http_client_builder().timeout(std::chrono::seconds(10)).max_body_bytes(kMaxManifestBytes).build();
}

// kCheckPath begins with a slash, so all trailing slashes of the base go: one ending in "//" still
// yields a single slash before the path.
std::string release_check_url(std::string_view base, std::string_view channel) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // The channel is the owner's text: encoded, it can never add a key.
  return fmt::format("{}{}?platform={}&arch={}&channel={}&current={}", base, kCheckPath,
                     device::encode_path_segment(build::kOs), device::encode_path_segment(build::kArch),
                     device::encode_path_segment(channel), device::encode_path_segment(build::version()));
}

ReleaseManifest check_for_update(const config::Config& config, std::string_view channel, const http::Client& client,
                                 std::shared_ptr<const std::atomic<bool>> stop) {
  const std::string url = release_check_url(config.account_base(), channel);
  ReleaseManifest manifest;
  // The failure is held back instead of thrown at once, so that good and bad outcomes share the
  // one recording step below before the caller hears of it.
  std::optional<Error> failure;
  try {
    http::ClientResponse res;
    try {
      http::ClientRequest request = http::ClientRequest::get(url);
      if (stop) request.stop(std::move(stop));
      res = client.send(request);
    } catch (const http::TransportError& e) {
      // A failure once the head is in is the body's: too long, cut, stalled.
      if (!e.status()) throw Error("update check request failed", e);
      // Once a head has arrived, its status outranks the body's trouble: a 503 whose body stalls
      // is reported as the 503, while a 200 whose body is too long counts as a decoding failure.
      if (*e.status() < 200 || *e.status() > 299) throw Error("update check → " + http::status_text(*e.status()));
      throw Error("decoding the release manifest", e);
    }
    // Covers exchanges that completed normally but with a status outside success; the catch above
    // sees only broken ones.
    if (!res.success()) throw Error("update check → " + http::status_text(res.status));
    manifest = with_context("decoding the release manifest", [&] { return read_manifest(res.body); });
  } catch (const Error& e) {
    failure = e;
  }

  // Taken after the exchange and for failures too, so lastCheckedAt is when the last attempt
  // ended, not when one last succeeded.
  const std::int64_t now = now_unix();
  try {
    modify_state(config.data_dir, [&](UpdateState& state) {
      state.last_checked_at = now;
      if (failure) {
        // Only the top line is stored, while the caller gets the full error. last_manifest is left
        // alone, so status() goes on showing the release found by an earlier check.
        state.last_error = failure->top();
      } else {
        state.last_manifest = manifest;
        state.last_error.reset();
      }
    });
  } catch (const std::exception&) {
    // The outcome stands without its record; the next check writes again.
  }
  if (failure) throw *failure;
  return manifest;
}

ReleaseManifest check_for_update(const config::Config& config, std::string_view channel,
                                 std::shared_ptr<const std::atomic<bool>> stop) {
  return check_for_update(config, channel, release_check_client(), std::move(stop));
}

// ===========================================================================
// Downloads

fs::path staged_path(const fs::path& target) {
  // Staged file and target share a folder, so the later rename stays within one file system. Since
  // the extension is replaced, "tool.exe" and "tool.bin" would share one staged path.
  auto p = target;
  p.replace_extension("update-download");
  return p;
}

fs::path backup_path(const fs::path& target) {
  auto p = target;
  p.replace_extension("previous");
  return p;
}

void check_download(std::uint64_t received, std::string_view digest, std::string_view sha256, std::uint64_t size) {
  if (received != size) throw Error(fmt::format("downloaded {} bytes, manifest says {}", received, size));
  if (ascii::lowered(sha256) != ascii::lowered(digest)) {
    throw Error(fmt::format("sha256 mismatch: expected {}, got {}", sha256, digest));
  }
}

fs::path download_artifact(std::string_view url, std::string_view sha256, std::uint64_t size, const fs::path& target,
                           const audio::DownloadLimits& given) {
  // A copy, because the byte bound is always set from the manifest; whatever max_bytes the caller
  // gave is ignored.
  audio::DownloadLimits limits = given;
  // One byte past the manifest's size is enough to know the file is wrong;
  // a longer body is never taken in.
  limits.max_bytes = size + 1;
  const http::Client client = config::http_client_builder()
                                  .connect_timeout(limits.connect_timeout)
                                  .read_timeout(limits.idle_timeout)
                                  .build();
  const fs::path staged = staged_path(target);
  // A bare file name has an empty parent path, which stands for the current directory.
  const fs::path folder = staged.parent_path().empty() ? fs::path(".") : staged.parent_path();
  // transfer_to_file picks the part file and the options; the callback only runs the request and
  // turns its failures into this module's messages. The result carries the length and digest that
  // check_download needs.
  const auto got = audio::transfer_to_file(
      folder, staged.filename().string(), limits, [&](const fs::path& part, const http::DownloadOptions& options) {
        http::Download d;
        try {
          d = client.download(http::ClientRequest::get(std::string(url)), part, options);
        } catch (const http::TransportError& e) {
          if (!e.status()) throw Error("downloading update artifact", e);
          if (*e.status() < 200 || *e.status() > 299) throw Error("download failed: " + http::status_text(*e.status()));
          // The transfer stops at the bound, so the real length is unknown and size + 1 is
          // reported: for a manifest size of 1000 the text says 1001 bytes.
          if (e.over_limit()) throw Error(fmt::format("downloaded {} bytes, manifest says {}", size + 1, size));
          throw Error("reading update artifact body", e);
        }
        if (!d.response.success()) throw Error("download failed: " + http::status_text(d.response.status));
        return d;
      });
  try {
    // By now the file is already at its final staged path, so a mismatch has to delete it here.
    // The error_code overload keeps a failed removal from replacing the mismatch error.
    check_download(got.size, got.sha256, sha256, size);
  } catch (...) {
    std::error_code ec;
    fs::remove(got.path, ec);
    throw;
  }
  return got.path;
}

fs::path download_artifact(std::string_view url, std::string_view sha256, std::uint64_t size, const fs::path& target) {
  return download_artifact(url, sha256, size, target, audio::DownloadLimits{});
}

std::vector<FetchedHelper> fetch_artifact(const std::vector<HelperArtifact>& helpers, std::string_view version,
                                          const fs::path& install_dir, const build::TrustedKey& trust,
                                          const audio::DownloadLimits& limits) {
  // Declared outside the try so that the handler can still see which files to delete.
  std::vector<FetchedHelper> fetched;
  try {
    for (const auto& helper : helper_names(helpers)) {
      try {
        // The signature comes before the download, so nothing is requested for a helper that would
        // be refused anyway.
        verify_helper_artifact(helper, version, build::kOs, build::kArch, trust);
      } catch (const Error& e) {
        throw Error(e.top());
      }
      const fs::path staged = with_context(fmt::format("downloading {}", helper.name), [&] {
        return download_artifact(helper.url, helper.sha256, helper.size, install_dir / helper.name, limits);
      });
      // Recorded only after its download passed the checks. A helper that fails midway is cleaned
      // up by download_artifact, and the handler below removes the earlier ones.
      fetched.push_back(FetchedHelper{helper.name, staged});
    }
  } catch (...) {
    for (const auto& f : fetched) {
      std::error_code ec;
      fs::remove(f.staged, ec);
    }
    throw;
  }
  return fetched;
}

std::vector<FetchedHelper> fetch_artifact(const std::vector<HelperArtifact>& helpers, std::string_view version,
                                          const fs::path& install_dir, const build::TrustedKey& trust) {
  return fetch_artifact(helpers, version, install_dir, trust, audio::DownloadLimits{});
}

fs::path save_download(const fs::path& target) {
  const fs::path staged = staged_path(target);
  with_context(fmt::format("writing {}", staged.string()), [&] {
    struct stat st {};
    // The mask keeps the nine permission bits and drops the rest, so a target with mode 04755
    // gives 0755. A failed stat for whatever reason, not just a missing target, also selects 0755.
    const mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0755;
    if (::chmod(staged.c_str(), mode) != 0) throw os::io_error(errno);
    // The contents must reach the disk before the caller renames the file into place; otherwise a
    // power cut could leave the new name on an empty or partial file.
    os::sync_to_disk(staged);
  });
  return staged;
}

// ===========================================================================
// The status view

bool offers_update(const ReleaseManifest& manifest) {
  // update_available is optional, and an unset optional compares unequal to false. Unset and true
  // therefore both offer the release; only an explicit false withholds it.
  return is_newer_version(build::version(), manifest.version) && manifest.update_available != false;
}

UpdateStatus status(const fs::path& data_dir, const std::optional<fs::path>& executable,
                    const build::TrustedKey& trust) {
  const UpdateState state = load_state(data_dir);
  UpdateStatus out;
  if (const auto& m = state.last_manifest) {
    out.latest_version = m->version;
    out.update_available = offers_update(*m);
    out.mandatory = m->mandatory;
    // Asked even when no update is offered, so a saved manifest for the running version gives
    // kNotNewer; without a manifest it stays unset. The gate loads the state file again, so it may
    // see a later save than the fields copied below.
    out.install_block_reason = install_block_reason(data_dir, *m, trust);
  }
  if (executable) {
    auto previous = *executable;
    previous.replace_extension("previous");
    std::error_code ec;
    // A missing copy, a dangling link and a failed lookup all leave rollback_available false; the
    // error_code overload keeps them from throwing.
    const auto st = fs::status(previous, ec);  // follows links
    out.rollback_available = !ec && fs::exists(st);
  }
  out.last_checked_at = state.last_checked_at;
  out.last_error = state.last_error;
  out.last_result = state.last_result;
  out.pending_verify = state.pending_verify;
  return out;
}

UpdateStatus status(const fs::path& data_dir) { return status(data_dir, os::executable_path()); }

std::string serialize_status(const UpdateStatus& status) { return json::write(status); }

}  // namespace quillfen::update
