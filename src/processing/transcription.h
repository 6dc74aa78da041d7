// The transcription stage at a remote provider: the episode's audio goes to
// the provider's "audio/transcriptions" endpoint, as the downloaded file or as
// WAV pieces of a fixed length, and the timestamped segments of the replies
// become cues.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "processing.h"
#include "processing/requests.h"
#include "transcribe/decoded_audio.h"
#include "transcript.h"

namespace quillfen::processing {

struct RemoteTranscript {
  std::vector<Cue> cues;  // in reply order; no speakers, no words
  std::optional<std::string> language;
  std::optional<double> language_confidence;
  double duration = 0;  // samples / rate (0 when the rate is 0)
  Usage usage;          // every request of the run added up
};

// Sample indices [first, end) of one request.
struct Piece {
  std::size_t first = 0;
  std::size_t end = 0;
  bool operator==(const Piece&) const = default;
};

// Pieces of `chunk_seconds` × rate samples (the last one shorter) when a
// chunk length is set; one piece over everything otherwise.
std::vector<Piece> transcription_pieces(std::size_t sample_count, std::uint32_t rate,
                                        std::optional<std::uint32_t> chunk_seconds);

// A 16-bit mono PCM WAV file of samples [first, end): a 44-byte header, then
// each sample clamped to -1..1, scaled by 32767 and truncated.
std::string encode_wav_piece(const transcribe::DecodedAudio& audio, std::size_t first, std::size_t end);

struct UploadName {
  std::string filename;
  std::string content_type;
  bool operator==(const UploadName&) const = default;
};

// "chunk.wav" for a cut piece; otherwise named by the file's first bytes
// (wav, ogg, flac, m4a), "episode.mp3" / "audio/mpeg" for anything else.
UploadName upload_name(std::string_view bytes, bool cut);

// "json" for gpt-4o transcribe models that do not diarize, "verbose_json"
// for every other model.
std::string_view transcription_response_format(std::string_view model);

// The cue of one reply segment shifted by `offset`; nullopt unless it is an
// object with numeric start and end and a string text.
std::optional<Cue> cue_from_segment(const nlohmann::json& segment, double offset);

// Shortest decimal that reads back to `v`, never in exponent form: "0",
// "0.5", "1.25".
std::string temperature_text(double v);

struct TranscriptionOptions {
  TranscriptionOptions(Sleeper sleep, std::chrono::milliseconds timeout = kProviderTimeout)
      : sleep(std::move(sleep)), timeout(timeout) {}
  Sleeper sleep;  // the waits between attempts
  std::chrono::milliseconds timeout;
};

// Runs the settings' transcription stage at its provider over `audio` (cut
// into WAV pieces when chunkSeconds is set, else `audio_file` sent whole:
// any regular file the download road takes, up to 4 GiB, streamed from the
// file by each attempt and never held in memory).
// Pieces go one after another; the first failure ends the run and nothing of
// earlier pieces is kept. Throws "provider missing", the file's read error,
// the missing-price error, "transcription stage cost limit reached", the key
// errors, the transport failure, "transcription provider returned {status}",
// the reply's JSON error, "transcription provider returned neither
// timestamped segments nor text" and, when no piece gave a cue,
// "transcription provider returned no timestamped cues".
RemoteTranscript transcribe_with_provider(const std::filesystem::path& data_dir, const Processing& settings,
                                          const transcribe::DecodedAudio& audio,
                                          const std::filesystem::path& audio_file,
                                          const TranscriptionOptions& options);

}  // namespace quillfen::processing
