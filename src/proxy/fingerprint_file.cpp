// The fingerprint of a cached file, computed on demand and kept beside it as
// "{entry}.fingerprint".
#include <exception>
#include <iterator>
#include <stop_token>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio.h"
#include "compute.h"
#include "fingerprint.h"
#include "platform/os.h"
#include "proxy/artifact_steps.h"
#include "proxy/internal.h"
#include "transcribe/shellout.h"

namespace quillfen::proxy {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAlgorithm = "quillfen-landmarks-v1";
// The answer is thinned to about one mark in eight.
constexpr std::uint32_t kMarkSampling = 8;
// The file grows with the episode (about 1.4 MB an hour), past the cap of
// the daemon's small files; this only keeps a runaway file from being read.
constexpr std::size_t kFingerprintFileLimit = std::size_t{1} << 30;

// The stored object when the file reads, parses and names `sha256`.
std::optional<nlohmann::json> stored_fingerprint(const fs::path& path, std::string_view sha256) {
  try {
    nlohmann::json value = json::parse(os::read_file(path, kFingerprintFileLimit));
    if (!value.is_object()) return std::nullopt;
    const auto hash = value.find("sha256");
    if (hash == value.end() || !hash->is_string() || hash->get_ref<const std::string&>() != sha256) {
      return std::nullopt;
    }
    return value;
  } catch (const std::exception&) {
    // Missing, unreadable, a FIFO, cut short by a crash: computed afresh.
    return std::nullopt;
  }
}

// Compact, keys in byte order, one [hash, frame] pair per mark.
std::string fingerprint_text(const std::vector<fingerprint::Mark>& marks, const CacheMeta& meta) {
  std::string out;
  out.reserve(128 + marks.size() * 20);
  out += R"({"algorithm":)";
  out += json::dump(kAlgorithm);
  out += R"(,"frameSeconds":)";
  out += json::format_double(fingerprint::kFrameSeconds);
  out += R"(,"marks":[)";
  auto it = std::back_inserter(out);
  for (std::size_t i = 0; i < marks.size(); ++i) {
    if (i != 0) out += ',';
    fmt::format_to(it, "[{},{}]", marks[i].hash, marks[i].frame);
  }
  out += R"(],"sha256":)";
  out += json::dump(meta.sha256);
  out += R"(,"size":)";
  out += std::to_string(meta.size);
  out += '}';
  return out;
}

}  // namespace

DecodeTurn take_decode_turn(const AppState& state, const fs::path& base) {
  StateParts& p = parts(state);
  std::shared_ptr<std::mutex> mutex;
  {
    std::lock_guard lock(p.decodes_mutex);
    std::erase_if(p.decodes, [](const auto& slot) { return slot.second.expired(); });
    std::weak_ptr<std::mutex>& slot = p.decodes[base.string()];
    mutex = slot.lock();
    if (!mutex) {
      mutex = std::make_shared<std::mutex>();
      slot = mutex;
    }
  }
  return DecodeTurn(std::move(mutex));
}

std::optional<DecodedAudio> decode_cached_audio(const AppState& state, const fs::path& base) {
  try {
    // Beside the cache, on the work directory's disk: a whole episode's WAV
    // is hundreds of megabytes, and a folder of our own keeps two decodes
    // (and the fill's files) apart.
    const fs::path parent = state.config->work_dir() / "proxy";
    fs::create_directories(parent);
    transcribe::ScratchDir scratch(transcribe::kDecodeScratch, parent);
    const process::StopFlag flag = process::make_stop_flag();
    const std::stop_callback on_stop(state.proxy->stop_token(), [flag] { flag->store(true); });
    const compute::StopScope scope(flag);
    return audio::decode_to_samples_in(with_extension(base, "audio"), scratch.path());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

http::Response fingerprint_answer(const AppState& state, const CacheEntry& entry) {
  const fs::path file = with_extension(entry.base, "fingerprint");
  if (auto stored = stored_fingerprint(file, entry.meta.sha256)) return http::json(*stored);

  // One decode per entry: a request that waited finds the file written.
  const DecodeTurn turn = take_decode_turn(state, entry.base);
  if (auto stored = stored_fingerprint(file, entry.meta.sha256)) return http::json(*stored);

  std::optional<DecodedAudio> decoded = decode_cached_audio(state, entry.base);
  if (!decoded) return error_response(503, "audio decoder unavailable");
  std::string text;
  try {
    const auto marks = fingerprint::compute_marks(decoded->samples, decoded->sample_rate, fingerprint::kStandardParams);
    decoded.reset();
    text = fingerprint_text(fingerprint::sample_marks(marks, kMarkSampling), entry.meta);
  } catch (const std::exception&) {
    return error_response(500, "fingerprint failed");
  }
  try {
    // Atomic, so that a reader never takes a half-written file for stale.
    os::write_file_atomic(file, text);
  } catch (const std::exception&) {
    // The answer stands without the file; the next request computes again.
  }
  return http::json_text(std::move(text));
}

}  // namespace quillfen::proxy
