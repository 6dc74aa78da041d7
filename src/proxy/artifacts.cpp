// GET /proxy/episodes/:id/{fingerprint,transcript,segments}: what the daemon
// derived from exactly the audio its cache holds.
#include "proxy/artifacts.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include <nlohmann/json.hpp>

#include "app_state.h"
#include "fingerprint.h"
#include "platform/crypto.h"
#include "proxy/artifact_steps.h"
#include "proxy/internal.h"
#include "proxy/result.h"
#include "segments.h"
#include "transcript.h"

namespace quillfen::proxy {

namespace {

// One record is two little-endian 32-bit words; the second, at offset 4, is a frame number that
// kFrameSeconds turns into seconds.
constexpr std::size_t kLandmarkRecord = 8;
// Each annotated segment or span carries at most this many records.
constexpr std::size_t kMaxSpanLandmarks = 128;

// Takes the highest byte first, so the result does not depend on the host's byte order: 01 02 00
// 00 gives 0x0201, which is 513. Nothing is bounds-checked, so the caller must make sure that four
// bytes follow `at`. The cast keeps bytes from 0x80 up from being sign-extended into the higher
// bits.
std::uint32_t read_u32_le(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t b = 4; b-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[at + b]);
  return v;
}

// The local result's landmark bytes: its fingerprint's "landmarks" when that
// is canonical base64 (whole records or not).
std::optional<std::string> landmark_bytes(const JobResult& result) {
  if (!result.fingerprint || !result.fingerprint->is_object()) return std::nullopt;
  const auto it = result.fingerprint->find("landmarks");
  if (it == result.fingerprint->end() || !it->is_string()) return std::nullopt;
  // Unlike decode_landmarks, this accepts any length; span_landmarks skips an incomplete record at
  // the end.
  return crypto::base64_decode_strict(it->get_ref<const std::string&>());
}

// JSON has no NaN or infinity, so both become null; zero and negative numbers pass through.
nlohmann::json finite_or_null(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

// NaN fails `v > 0`, so it ends up null together with zero, negative numbers and infinity.
nlohmann::json positive_or_null(double v) {
  return v > 0 && !std::isinf(v) ? nlohmann::json(v) : nlohmann::json(nullptr);
}

// A segment that is no object, or whose kind is missing or not text, counts as no ad instead of
// throwing.
bool is_ad_kind(const nlohmann::json& segment) {
  if (!segment.is_object()) return false;
  const auto kind = segment.find("kind");
  if (kind == segment.end() || !kind->is_string()) return false;
  const auto& k = kind->get_ref<const std::string&>();
  return k == "promo" || k == "adPreRoll" || k == "adMidRoll" || k == "adPostRoll" || k == "sponsorRead";
}

// One of the two results must be set: without a local one, `account` is dereferenced unchecked.
// serve_episode_artifact returns before this call when both are missing.
http::Response transcript_answer(const EpisodeResult& result, const CacheMeta& meta,
                                 const std::optional<std::string>& job_language) {
  nlohmann::json out = nlohmann::json::object();
  out["audioSha256"] = meta.sha256;
  if (result.local) {
    const JobResult& r = *result.local;
    // An unknown duration is sent as 0 here, whereas segments_answer sends null for it.
    out["audioDuration"] = finite_or_null(r.audio_seconds.value_or(0));
    out["chapters"] = json::to_value(r.chapters);
    out["cues"] = json::to_value(r.cues);
    out["language"] = text_or_null(r.language);
  } else {
    const nlohmann::json& doc = *result.account;
    out["audioDuration"] = member_or_null(doc, "audioDuration");
    out["chapters"] = member_or_null(doc, "chapters");
    out["cues"] = member_or_null(doc, "cues");
    const auto language = doc.find("language");
    // The account's language is used only when it is text; otherwise the language recorded for the
    // local job stands in, or null when there is none.
    out["language"] = language != doc.end() && language->is_string() ? *language : text_or_null(job_language);
  }
  return http::json(out);
}

// Needs one of the two results, as transcript_answer does. Only a local result adds audioBytes and
// classifierVersion; an account document's spans and segments are passed on as they are, without
// landmarks being added here.
http::Response segments_answer(const EpisodeResult& result, const CacheMeta& meta, std::string_view path) {
  nlohmann::json out = nlohmann::json::object();
  out["audioSha256"] = meta.sha256;
  if (result.local) {
    const JobResult& r = *result.local;
    out["audioBytes"] = meta.size;
    out["canonicalDurationSec"] = positive_or_null(r.audio_seconds.value_or(0));
    out["classifierVersion"] = text_or_null(r.classifier_version);
    out["contentSpans"] = content_spans_with_landmarks(r, path);
    out["segments"] = segments_with_landmarks(r, path);
  } else {
    const nlohmann::json& doc = *result.account;
    out["canonicalDurationSec"] = member_or_null(doc, "canonicalDurationSec");
    out["contentSpans"] = member_or_null(doc, "contentSpans");
    out["segments"] = member_or_null(doc, "segments");
  }
  return http::json(out);
}

// Neither result exists: the stretches of the cached audio that the
// account's other download of the episode lacks, when that one has ads.
nlohmann::json segments_on_demand(const AppState& state, std::string_view episode_id, const CacheEntry& entry) {
  // The checks run from cheap to costly, so that audio is decoded only once the account's document
  // has proved usable. Each failure gives an empty array, which a client cannot tell from a
  // comparison that found nothing.
  std::optional<nlohmann::json> doc;
  try {
    doc = pairing_client(state).account_result(episode_id, std::nullopt);
  } catch (const std::exception&) {
    return nlohmann::json::array();
  }
  if (!doc || !doc->is_object()) return nlohmann::json::array();
  const auto hash = doc->find("audioSha256");
  // An equal hash means the account's result describes this very audio, so there would be no
  // difference to find.
  if (hash == doc->end() || !hash->is_string() || hash->get_ref<const std::string&>() == entry.meta.sha256) {
    return nlohmann::json::array();
  }
  const auto reference_segments = doc->find("segments");
  if (reference_segments == doc->end() || !reference_segments->is_array() ||
      std::none_of(reference_segments->begin(), reference_segments->end(), is_ad_kind)) {
    return nlohmann::json::array();
  }
  const auto fp = doc->find("fingerprint");
  const auto reference = fp == doc->end() ? std::nullopt : decode_landmarks(*fp);
  if (!reference) return nlohmann::json::array();

  // Declared before `decoded`, so it is destroyed after it: the turn passes on only when this
  // request's samples are gone.
  const DecodeTurn turn = take_decode_turn(state, entry.base);
  std::optional<DecodedAudio> decoded = decode_cached_audio(state, entry.base);
  if (!decoded) return nlohmann::json::array();
  try {
    // The duration has to be taken here, because the samples are dropped before the comparison
    // that needs it.
    const double duration = duration_seconds(*decoded);
    const auto marks = fingerprint::compute_marks(decoded->samples, decoded->sample_rate, fingerprint::kStandardParams);
    // Frees the samples early; the comparison works on the marks alone.
    decoded.reset();
    nlohmann::json out = nlohmann::json::array();
    for (const Segment& s : fingerprint::self_difference(*reference, marks, duration)) {
      out.push_back(segments::segment_to_json(s));
    }
    return out;
  } catch (const std::exception&) {
    return nlohmann::json::array();
  }
}

}  // namespace

// On a value that is not an object, find returns end, so the answer is null and nothing is thrown.
nlohmann::json member_or_null(const nlohmann::json& doc, std::string_view key) {
  const auto it = doc.find(key);
  return it == doc.end() ? nlohmann::json(nullptr) : *it;
}

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// The method and path are only fillers, since the callers read nothing but the headers.
http::Request header_request(const std::vector<http::Request::Header>& headers) {
  return http::Request(http::Method::Get, "/", headers);
}

// The refusal is kept only when the episode did not resolve and the cache has no entry either. An
// episode that resolved but is not cached leaves both `entry` and `refusal` empty, so callers must
// check for that case too.
LocatedAudio locate_cached_audio(const AppState& state, std::string_view episode_id,
                                 const std::optional<std::string>& enclosure_hint,
                                 const std::optional<std::string>& feed_authorization) {
  Resolved resolved = resolve_audio_source(state, episode_id, enclosure_hint, feed_authorization);
  LocatedAudio out;
  if (!resolved.episode) {
    out.entry = find_cached_entry(state, episode_id, enclosure_hint, nullptr);
    if (!out.entry) out.refusal = std::move(resolved.refusal);
    return out;
  }
  out.episode = std::move(resolved.episode);
  // The pointer goes to the episode's new place in `out`, as `resolved.episode` has just been
  // moved from.
  out.entry = find_cached_entry(state, episode_id, enclosure_hint, &*out.episode);
  return out;
}

std::string artifact_path(std::string_view episode_id) {
  return "/proxy/episodes/" + device::encode_path_segment(episode_id);
}

// Picks the records whose time lies in [start, end) and returns them as base64, or null when there
// are no bytes or no record falls inside. Because the end is excluded, a record exactly on the
// border of two adjoining segments belongs to the later one only.
nlohmann::json span_landmarks(const std::optional<std::string>& bytes, double start, double end) {
  if (!bytes) return nullptr;
  std::vector<std::size_t> kept;
  for (std::size_t at = 0; at + kLandmarkRecord <= bytes->size(); at += kLandmarkRecord) {
    const double t = static_cast<double>(read_u32_le(*bytes, at + 4)) * fingerprint::kFrameSeconds;
    if (t >= start && t < end) kept.push_back(at);
  }
  if (kept.empty()) return nullptr;
  // Rounds up, so the limit holds while the kept records stay evenly spread: 128 records give step
  // 1 and all stay, 129 give step 2 and leave 65, 300 give step 3 and leave 100.
  const std::size_t step = std::max<std::size_t>(1, (kept.size() + kMaxSpanLandmarks - 1) / kMaxSpanLandmarks);
  std::string thinned;
  for (std::size_t i = 0; i < kept.size(); i += step) thinned.append(*bytes, kept[i], kLandmarkRecord);
  return crypto::base64_encode(thinned);
}

// Stricter than landmark_bytes: empty data or an incomplete last record makes the whole
// fingerprint unusable, so the loop below can read full records without further checks.
std::optional<std::vector<fingerprint::Mark>> decode_landmarks(const nlohmann::json& fingerprint) {
  if (!fingerprint.is_object()) return std::nullopt;
  const auto it = fingerprint.find("landmarks");
  if (it == fingerprint.end() || !it->is_string()) return std::nullopt;
  const auto bytes = crypto::base64_decode_strict(it->get_ref<const std::string&>());
  if (!bytes || bytes->empty() || bytes->size() % kLandmarkRecord != 0) return std::nullopt;
  std::vector<fingerprint::Mark> marks;
  marks.reserve(bytes->size() / kLandmarkRecord);
  for (std::size_t at = 0; at < bytes->size(); at += kLandmarkRecord) {
    // The words swap places: the frame number, stored second, is the first member of Mark.
    marks.push_back(fingerprint::Mark{read_u32_le(*bytes, at + 4), read_u32_le(*bytes, at)});
  }
  return marks;
}

// Decodes the landmarks once for all segments. An id is the segment's position, such as "tavro.0",
// so it holds only while the order of the result's segments stays the same.
nlohmann::json segments_with_landmarks(const JobResult& result, std::string_view path) {
  const std::optional<std::string> bytes = landmark_bytes(result);
  const std::string ref = std::string(path) + "/fingerprint";
  nlohmann::json out = nlohmann::json::array();
  for (std::size_t i = 0; i < result.segments.size(); ++i) {
    const Segment& s = result.segments[i];
    nlohmann::json item = segments::segment_to_json(s);
    item["id"] = "tavro." + std::to_string(i);
    item["fingerprintRef"] = ref;
    item["landmarks"] = span_landmarks(bytes, s.start_time, s.end_time);
    // Read back from the item, so it must come after segment_to_json has filled it; null when that
    // wrote no kind.
    item["fingerprintKnownAs"] = member_or_null(item, "kind");
    item["matchedBy"] = "timestamp";
    out.push_back(std::move(item));
  }
  return out;
}

nlohmann::json content_spans_with_landmarks(const JobResult& result, std::string_view path) {
  const std::optional<std::string> bytes = landmark_bytes(result);
  const std::string ref = std::string(path) + "/fingerprint";
  // Without a classifier version the spans name "tavro" as their source, although segments_answer
  // reports the version itself as null.
  const std::string source = result.classifier_version.value_or("tavro");
  nlohmann::json out = nlohmann::json::array();
  for (std::size_t i = 0; i < result.content_spans.size(); ++i) {
    const ContentSpan& span = result.content_spans[i];
    nlohmann::json item = segments::content_span_to_json(span);
    item["id"] = "tavro.content." + std::to_string(i);
    item["source"] = source;
    item["fingerprintRef"] = ref;
    item["landmarks"] = span_landmarks(bytes, span.start_time, span.end_time);
    out.push_back(std::move(item));
  }
  return out;
}

// Narrows the request down step by step: find the cached audio, answer a fingerprint from the
// entry alone, then look for a result that belongs to this entry, local or from the account, and
// shape it by kind.
http::Response serve_episode_artifact(const AppState& state, std::string_view episode_id, std::string_view kind,
                                      const std::vector<http::Request::Header>& headers) {
  // 1-4. The cached audio the request names.
  const http::Request req = header_request(headers);
  LocatedAudio located = locate_cached_audio(state, episode_id, visible_header(req, "x-tavro-enclosure"),
                                             visible_header(req, "x-tavro-feed-authorization"));
  if (located.refusal) return std::move(*located.refusal);
  if (!located.entry) return error_response(404, "audio not cached");
  const CacheEntry& entry = *located.entry;

  // 5. The fingerprint needs no processed result.
  if (kind == "fingerprint") return fingerprint_answer(state, entry);

  const EpisodeResult result = episode_result(state, episode_id, entry.meta);
  std::optional<std::string> job_language;
  if (!result.local) {
    // The spool lock covers just this lookup and ends with the block, so it is not held during the
    // account request and decoding that segments_on_demand may do.
    auto lock = state.spool.lock();
    job_language = spool::episode_language(*lock, result.episode_id);
  }
  if (!result.local && !result.account) {
    // Segments are answered even without a result, possibly as an empty array; any other kind gets
    // the 404 below.
    if (kind == "segments") {
      nlohmann::json out = nlohmann::json::object();
      out["audioSha256"] = entry.meta.sha256;
      out["segments"] = segments_on_demand(state, episode_id, entry);
      return http::json(out);
    }
    return error_response(404, "processing pending or cached audio hash differs");
  }
  if (kind == "transcript") return transcript_answer(result, entry.meta, job_language);
  if (kind == "segments") return segments_answer(result, entry.meta, artifact_path(episode_id));
  // Reached only when a result exists; without one, an unknown kind has already been answered as
  // pending.
  return error_response(404, "unknown result");
}

}  // namespace quillfen::proxy
