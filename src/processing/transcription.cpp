/*
 * Sends an episode's audio to a remote provider and places the replies' text on the episode's own
 * timeline. The run splits the decoded samples into ranges, then for each range checks the cost
 * limit, builds a form, sends it with retries and reads the answer into cues and usage. When the
 * file goes up whole, its bytes come from disk, but the decoded samples still supply the duration
 * and the cost estimate. Ranges are handled strictly in order, because each cost check depends on
 * the usage added up so far.
 */
#include "processing/transcription.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../language.h"  // the shared tag normaliser, not processing/language.h
#include "audio.h"
#include "platform/os.h"
#include "processing/language.h"
#include "processing/requests.h"
#include "spool/stages.h"
#include "text_unicode.h"

namespace quillfen::processing {

namespace {

constexpr std::string_view kLabel = "transcription";
constexpr std::string_view kEndpoint = "audio/transcriptions";

// Appends the lowest byte first whatever the host's byte order, as RIFF requires: 0x01020304 goes
// out as 04 03 02 01.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void put_u16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}

// Enough of a file's start for upload_name.
constexpr std::size_t kHeadBytes = 12;

// Checks the file that goes up whole (a regular file no larger than the
// download road lets an episode be) and returns its first bytes. The file
// itself is read while each attempt sends it, never held here.
std::string whole_file_head(const std::filesystem::path& file) {
  const std::uint64_t limit = audio::DownloadLimits{}.max_bytes;
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, so the regular-file check
  // below gets to reject it. O_NOCTTY keeps a terminal path from becoming the controlling
  // terminal.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw os::io_error(errno);
  // Closes the descriptor on every way out, including the throws below.
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw os::io_error(errno);
  if (!S_ISREG(st.st_mode)) throw Error(fmt::format("{} is not a regular file", file.string()));
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    throw Error(fmt::format("{} is larger than {} bytes", file.string(), limit));
  }
  std::string head(kHeadBytes, '\0');
  std::size_t got = 0;
  // A read may return fewer bytes than asked for or be interrupted by a signal, so it repeats
  // until the head is full or the file ends.
  while (got < head.size()) {
    const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw os::io_error(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A file shorter than the head gives a shorter string, not one padded with zero bytes that
  // upload_name would then look at.
  head.resize(got);
  return head;
}

}  // namespace

// With 2,500,000 samples at 16,000 Hz and 60-second chunks, length is 960,000 and the pieces are
// [0, 960000), [960000, 1920000) and [1920000, 2500000). No samples with a usable length gives an
// empty list, so the caller sends nothing and ends with its "no timestamped cues" error.
std::vector<Piece> transcription_pieces(std::size_t sample_count, std::uint32_t rate,
                                        std::optional<std::uint32_t> chunk_seconds) {
  const std::size_t length = chunk_seconds ? static_cast<std::size_t>(*chunk_seconds) * rate : 0;
  // Without a usable length (no chunking, or a rate of 0) the audio goes up
  // as one piece rather than as an endless run of empty ones.
  if (length == 0) return {Piece{0, sample_count}};
  std::vector<Piece> pieces;
  for (std::size_t first = 0; first < sample_count; first += length) {
    pieces.push_back(Piece{first, std::min(first + length, sample_count)});
  }
  return pieces;
}

// The end is clamped before the start, so the range can't run past the samples or turn negative; a
// range wholly outside them gives a header with no data.
std::string encode_wav_piece(const transcribe::DecodedAudio& audio, std::size_t first, std::size_t end) {
  end = std::min(end, audio.samples.size());
  first = std::min(first, end);
  const auto data_size = static_cast<std::uint32_t>(2 * (end - first));
  std::string out;
  out.reserve(44 + data_size);
  out += "RIFF";
  // The RIFF size leaves out its own eight leading bytes. One second at 16,000 Hz has 32,000 data
  // bytes, so this field is 32,036 and the file is 32,044 bytes long.
  put_u32(out, data_size + 36);
  out += "WAVEfmt ";
  put_u32(out, 16);
  // Format 1 is PCM, followed by one channel, the sample rate, the bytes per second, the bytes per
  // frame and the bits per sample. A change of sample width or channel count must change all the
  // fields that derive from it.
  put_u16(out, 1);
  put_u16(out, 1);
  put_u32(out, audio.sample_rate);
  put_u32(out, audio.sample_rate * 2);
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, data_size);
  for (std::size_t i = first; i < end; ++i) {
    float s = audio.samples[i];
    // The negated comparison is also true for NaN, which becomes silence, since converting NaN to
    // an integer is undefined. A sample of 0.5 scales to 16383.5 and is stored as 16383.
    if (!(s >= -1.0f)) s = std::isnan(s) ? 0.0f : -1.0f;
    if (s > 1.0f) s = 1.0f;
    const float scaled = std::clamp(s * 32767.0f, -32768.0f, 32767.0f);
    put_u16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(scaled)));
  }
  return out;
}

UploadName upload_name(std::string_view bytes, bool cut) {
  if (cut) return {"chunk.wav", "audio/wav"};
  if (bytes.substr(0, 4) == "RIFF") return {"episode.wav", "audio/wav"};
  if (bytes.substr(0, 4) == "OggS") return {"episode.ogg", "audio/ogg"};
  if (bytes.substr(0, 4) == "fLaC") return {"episode.flac", "audio/flac"};
  // The marker sits at byte 4, and substr throws when its start lies past the end, so the size
  // test has to come first.
  if (bytes.size() >= 9 && bytes.substr(4, 4) == "ftyp") return {"episode.m4a", "audio/mp4"};
  return {"episode.mp3", "audio/mpeg"};
}

// "gpt-4o-mini-transcribe" gives "json", while "gpt-4o-transcribe-diarize" and "whisper-1" give
// "verbose_json". A reply that holds text without segments is handled by the caller as one cue for
// the piece.
std::string_view transcription_response_format(std::string_view model) {
  const bool plain = model.starts_with("gpt-4o") && model.find("transcribe") != std::string_view::npos &&
                     model.find("diarize") == std::string_view::npos;
  return plain ? "json" : "verbose_json";
}

// Segment times count from the start of the uploaded piece, so a segment at 2.5 s in a piece that
// begins at 600 s becomes a cue at 602.5 s.
std::optional<Cue> cue_from_segment(const nlohmann::json& segment, double offset) {
  const auto* start = json_member(segment, "start");
  const auto* end = json_member(segment, "end");
  const auto* text = json_member(segment, "text");
  if (!start || !start->is_number() || !end || !end->is_number() || !text || !text->is_string()) return std::nullopt;
  Cue cue;
  cue.start = offset + start->get<double>();
  cue.end = offset + end->get<double>();
  cue.text = text->get<std::string>();
  return cue;
}

std::string temperature_text(double v) {
  if (v == 0) return "0";  // negative zero too
  // Fixed notation can be long: 1e-300 takes 302 characters. The buffer has room for every finite
  // double.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

RemoteTranscript transcribe_with_provider(const std::filesystem::path& data_dir, const Processing& settings,
                                          const transcribe::DecodedAudio& audio,
                                          const std::filesystem::path& audio_file,
                                          const TranscriptionOptions& options) {
  // The provider, the file head and the price are settled before the loop, so a failure in one of
  // them ends the run before any request is made.
  const Stage& stage = settings.transcription;
  const Params& params = stage.params;
  const Provider& provider = find_stage_provider(settings, stage);
  const double rate = audio.sample_rate;
  RemoteTranscript result;
  result.duration = rate > 0 ? static_cast<double>(audio.samples.size()) / rate : 0;

  const bool cut = params.chunk_seconds.has_value();
  const auto pieces = transcription_pieces(audio.samples.size(), audio.sample_rate, params.chunk_seconds);
  const std::string file_head = cut ? std::string() : whole_file_head(audio_file);

  const Price price = stage_price(settings, stage, provider, kLabel);
  const std::string url = provider_url(provider.base_url, kEndpoint);
  const std::string_view format = transcription_response_format(stage.model);
  bool any_cue = false;

  for (const Piece& piece : pieces) {
    const double offset = rate > 0 ? static_cast<double>(piece.first) / rate : 0;
    const double length = rate > 0 ? static_cast<double>(piece.end - piece.first) / rate : 0;
    // The check runs before the piece is encoded or sent. At 0.0001 per second a 600-second piece
    // costs 0.06, so with a limit of 0.10 the first passes and the second, at 0.12, stops the run.
    // Reaching the limit exactly is allowed.
    if (params.max_cost_usd &&
        length * price.audio_per_second + result.usage.estimated_cost_usd > *params.max_cost_usd) {
      throw Error("transcription stage cost limit reached");
    }
    const std::string wav = cut ? encode_wav_piece(audio, piece.first, piece.end) : std::string();
    const UploadName name = upload_name(cut ? wav : file_head, cut);
    const std::string key = provider_key_for(data_dir, provider, url);
    const http::Client client = provider_client(options.timeout);

    // Each call makes a fresh form, because the parts are moved into the request and can't serve a
    // second attempt. It captures by reference and is valid only within this iteration.
    const auto build = [&] {
      std::vector<http::FormPart> parts;
      const auto field = [&](std::string name, std::string data) {
        http::FormPart part;
        part.name = std::move(name);
        part.data = std::move(data);
        parts.push_back(std::move(part));
      };
      field("model", stage.model);
      field("response_format", std::string(format));
      if (cut) {
        field("file", wav);
      } else {
        field("file", "");
        parts.back().file = audio_file;
      }
      // Here parts.back() is still the file field. These two lines must stay ahead of the optional
      // fields, or the name and type would land on one of those.
      parts.back().filename = name.filename;
      parts.back().content_type = name.content_type;
      if (params.language) field("language", *params.language);
      if (params.prompt) field("prompt", *params.prompt);
      if (params.temperature) field("temperature", temperature_text(*params.temperature));
      return http::ClientRequest::post(url).bearer(key).multipart(std::move(parts));
    };
    // Taken before the first attempt, so the latency includes retries and the waits between them.
    const auto start = std::chrono::steady_clock::now();
    const http::ClientResponse reply = send_with_retries(client, build, options.sleep);
    check_provider_status(reply, kLabel);
    const nlohmann::json answer = json::parse(reply.body);

    // A segments array wins even when it is empty: such a piece adds no cue and its text is not
    // consulted, which lets a silent piece pass.
    if (const auto* segments = json_member(answer, "segments"); segments && segments->is_array()) {
      for (const auto& segment : *segments) {
        if (auto cue = cue_from_segment(segment, offset)) {
          result.cues.push_back(std::move(*cue));
          any_cue = true;
        }
      }
    } else if (const auto* text = json_member(answer, "text");
               text && text->is_string() && !text::trim_unicode(text->get_ref<const std::string&>()).empty()) {
      // Text without timing becomes one cue over the whole piece, such as 600 to 1200 s for the
      // second 600-second piece. The trimming only tests for blank text; the cue keeps the text as
      // received.
      result.cues.push_back(Cue{offset, offset + length, text->get<std::string>(), std::nullopt, std::nullopt});
      any_cue = true;
    } else {
      throw Error("transcription provider returned neither timestamped segments nor text");
    }

    // Once a reply has supplied a language, later pieces don't replace it.
    if (!result.language) {
      if (const auto* lang = json_member(answer, "language"); lang && lang->is_string()) {
        result.language = normalize_language(lang->get_ref<const std::string&>());
      }
    }
    if (!result.language_confidence) {
      for (const char* k : {"language_probability", "language_prob", "detected_language_confidence"}) {
        if (const auto* v = json_member(answer, k); v && v->is_number()) {
          result.language_confidence = v->get<double>();
          break;
        }
      }
    }
    // This running total is what the next piece's cost check adds to.
    result.usage = spool::add_usage(result.usage, usage_from_response(answer, length, start, price));
  }

  if (!any_cue) throw Error("transcription provider returned no timestamped cues");
  // A configured language overrides the one from the replies, but only if it normalises to a tag;
  // otherwise the reply's language stays.
  if (params.language) {
    if (auto tag = quillfen::normalize_language_tag(*params.language)) result.language = std::move(tag);
  }
  return result;
}

}  // namespace quillfen::processing
