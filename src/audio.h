// Episode audio: the enclosure check, the download into a job's folder,
// decoding for the speech engines, and the small file helpers around them.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.h"
#include "platform/process.h"
#include "transcribe/decoded_audio.h"

namespace quillfen::audio {

using quillfen::DecodedAudio;
// ---------------------------------------------------------------------------
// Enclosures and downloads

// "QuillfenTavro/{version} (+{home page})": the User-Agent of every episode
// audio download.
const std::string& DOWNLOAD_USER_AGENT();
// DOWNLOAD_USER_AGENT() + " SelfDiffProbe/1".
const std::string& PROBE_USER_AGENT();

// Throws PermanentFailure "no_enclosure" for a missing or blank URL and
// "relative_enclosure" for one that is not an absolute http(s) URL with a
// host; the detail names the URL with any user name and password left out.
void check_enclosure(const std::optional<std::string>& url);

struct DownloadedAudio {
  std::filesystem::path path;
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t size = 0;
  // The final answer's Content-Type as the server sent it, when it sent one.
  std::optional<std::string> content_type = std::nullopt;
  bool operator==(const DownloadedAudio&) const = default;
};

// Bounds of one download. The defaults are the daemon's; tests lower them.
struct DownloadLimits {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(20);
  // Longest stretch without a byte arriving.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  std::uint64_t max_bytes = std::uint64_t{4} << 30;
  // The job's stop flag: raised, the download ends with JobCancelled.
  process::StopFlag stop;
};

// Sends the request (or the chain of requests) of one download into the
// ".part" file with the options given, and answers the final transfer; it
// throws for any answer it does not accept.
using PartFetch =
    std::function<http::Download(const std::filesystem::path& part, const http::DownloadOptions& options)>;

// The one transfer of every file download: the body streams to
// "{file_name}.part" in `folder` (made when missing) while its SHA-256 is
// taken, within the limits' byte cap and stop flag, and is renamed to
// `file_name` once whole. Whatever stood under either name before is gone
// first, and after any failure neither file is left. Throws what `fetch`
// throws, JobCancelled when the stop flag was raised, and the file
// system's error for the rename. The client's time-outs are the caller's.
DownloadedAudio transfer_to_file(const std::filesystem::path& folder, std::string_view file_name,
                                 const DownloadLimits& limits, const PartFetch& fetch);

// Fetches `url` into `folder`/`file_name` with `user_agent` as the only
// header of its own, following at most 10 redirects and only to http(s).
// The body goes through transfer_to_file. Errors:
// check_enclosure's; "fetching {url}" over the transport error; "{url} →
// {status}" outside 2xx; the file system's error. URLs in errors never
// carry a user name or password.
DownloadedAudio download(std::string_view url, const std::filesystem::path& folder, std::string_view file_name,
                         std::string_view user_agent, const DownloadLimits& limits = {});

// Waits `delay`, ended early with JobCancelled by the limits' stop flag.
void wait_before_probe(const DownloadLimits& limits, std::chrono::milliseconds delay);

// wait_before_probe (3 s), then downloads `url` as "episode2.audio" with
// PROBE_USER_AGENT().
DownloadedAudio download_probe(std::string_view url, const std::filesystem::path& folder,
                               const DownloadLimits& limits = {},
                               std::chrono::milliseconds delay = std::chrono::seconds(3));

// `url` with any user name and password removed, for messages and logs; a
// text that does not parse is returned as it is.
std::string redacted_url(std::string_view url);

// ---------------------------------------------------------------------------
// Decoding and files

// Runs ffmpeg to make 16 kHz mono samples of the file (through a WAV beside
// it named "*.quillfen-decode.wav", removed afterwards). Throws "running
// ffmpeg (brew install ffmpeg)" over the start failure, "ffmpeg exited with
// {status}", or the WAV reader's error. Blocks; this thread's stop flag
// kills ffmpeg.
DecodedAudio decode_to_samples(const std::filesystem::path& path);
// The same with the WAV as "quillfen-decode.wav" in `wav_folder` (a folder of
// the caller's own, so that nothing lands beside the input and two decodes
// of one file never share a WAV), and the input named to ffmpeg as "file:"
// and its whole path.
DecodedAudio decode_to_samples_in(const std::filesystem::path& path, const std::filesystem::path& wav_folder);

// The 16-bit samples of a RIFF/WAVE file's first "data" chunk as floats
// (s / 32767); a chunk running past the end is read up to the end.
std::vector<float> read_wav_samples(const std::filesystem::path& path);

}  // namespace quillfen::audio
