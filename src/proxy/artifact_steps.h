// The steps the artifact and manifest routes share: finding the cached audio
// a request means, and the one decode of an entry's audio at a time.
#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "device.h"
#include "platform/http_server.h"
#include "proxy.h"
#include "transcribe/decoded_audio.h"

namespace quillfen {
struct AppState;
}

namespace quillfen::proxy {

// The header list as a request, so that visible_header and
// requested_language read it as they read a route's request.
http::Request header_request(const std::vector<http::Request::Header>& headers);

// A document's member, null when it has none.
nlohmann::json member_or_null(const nlohmann::json& doc, std::string_view key);
// The text, or null.
nlohmann::json text_or_null(const std::optional<std::string>& text);

// What a request names: the entry when its audio is cached, the episode when
// it resolved, and the resolution's refusal when neither (then send it).
struct LocatedAudio {
  std::optional<CacheEntry> entry;
  std::optional<device::Episode> episode;
  std::optional<http::Response> refusal;
};
// Resolves the episode, then looks the cache up with it (without it when the
// resolution failed: cached audio is still answered).
LocatedAudio locate_cached_audio(const AppState& state, std::string_view episode_id,
                                 const std::optional<std::string>& enclosure_hint,
                                 const std::optional<std::string>& feed_authorization);

// Holds the turn to decode one entry's audio; released when destroyed.
class DecodeTurn {
 public:
  explicit DecodeTurn(std::shared_ptr<std::mutex> mutex) : mutex_(std::move(mutex)), lock_(*mutex_) {}

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::unique_lock<std::mutex> lock_;
};
// Waits until no other request decodes the entry at `base`: a whole episode
// is hundreds of megabytes of samples, so parallel requests must not each
// hold one.
DecodeTurn take_decode_turn(const AppState& state, const std::filesystem::path& base);

// The cached audio at 16 kHz mono, its WAV in a fresh folder under the work
// directory's "proxy" folder, removed after; the proxy's stop kills ffmpeg.
// None when decoding fails.
std::optional<DecodedAudio> decode_cached_audio(const AppState& state, const std::filesystem::path& base);

// The fingerprint answer of a cached entry: the stored file when it names
// the entry's hash, else computed (one decode at a time), stored and sent.
http::Response fingerprint_answer(const AppState& state, const CacheEntry& entry);

}  // namespace quillfen::proxy
