// The remote classification stage: a chat-completions provider reads the
// transcript window by window and names the skippable spans it hears.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "processing/classify.h"
#include "processing/requests.h"
#include "spool/stages.h"

namespace quillfen::processing {

namespace {

// This label goes into the price and status errors, so the user can tell which stage failed.
constexpr std::string_view kLabel = "classification";
constexpr std::string_view kEndpoint = "chat/completions";
constexpr std::size_t kMaxGaps = 200;

constexpr std::string_view kPrompt =
#include "processing/classification_prompt.inc"
    ;

// NaN and infinity have no JSON form, so a time or level that is not finite reaches the provider
// as null.
nlohmann::json number(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

// The digital silence nearest to `t` within 2 s, as the provider sees it.
nlohmann::json nearest_silence(const segments::AudioRef& audio, double t) {
  const auto& x = audio.samples;
  const double r = audio.sample_rate;
  // Converting a double that is out of range to an integer is undefined, so NaN and negative
  // positions become 0 and huge ones saturate. The caller then clamps the upper bound to the
  // sample count.
  auto index = [](double v) -> std::size_t {
    if (!(v > 0)) return 0;
    if (v >= 1.8e19) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(v);
  };
  const std::size_t lo = index(std::fmax(t - 2, 0.0) * r);
  const std::size_t hi = std::min(x.size(), index((t + 2) * r));
  // Shorter runs are ignored: at 16000 Hz a run needs about 480 samples, so a few quiet samples at
  // a zero crossing do not count as silence.
  const std::size_t min_run = index(0.03 * r);
  const std::size_t target = index(t * r);
  std::optional<std::size_t> best;
  // Subtracts the smaller index from the larger, because an unsigned difference would wrap below
  // zero.
  auto distance = [target](std::size_t i) { return i > target ? i - target : target - i; };
  auto offer = [&](std::size_t from, std::size_t to) {
    if (to - from < min_run) return;
    const std::size_t middle = (from + to) / 2;
    // Runs compete by their middle, and the strict comparison keeps the earlier one on a tie.
    if (!best || distance(middle) < distance(*best)) best = middle;
  };
  std::optional<std::size_t> run;
  for (std::size_t i = lo; i < hi; ++i) {
    if (std::fabs(x[i]) < 0.0001f) {
      if (!run) run = i;
    } else if (run) {
      offer(*run, i);
      run.reset();
    }
  }
  // The loop closes a run only at a louder sample, so one still open at the end is offered here.
  // It is measured only inside the search range: for t = 10, silence from 11 s to 13 s is cut at
  // 12 s and gives 11.5.
  if (run) offer(*run, hi);
  if (!best) return nullptr;
  return number(static_cast<double>(*best) / r);
}

nlohmann::json level_jump(const segments::AudioRef& audio, double t) {
  const double r = audio.sample_rate;
  auto index = [](double v) -> std::size_t { return v > 0 ? static_cast<std::size_t>(std::min(v, 1.8e19)) : 0; };
  // Clamping the start to the sample count makes an edge beyond the audio give an empty range, and
  // so null, instead of an invalid subspan.
  const std::size_t from = std::min(index(std::fmax(t - 3, 0.0) * r), audio.samples.size());
  const std::size_t to = std::min(audio.samples.size(), index((t + 3) * r));
  if (from >= to || r == 0) return nullptr;
  const auto range = audio.samples.subspan(from, to - from);
  // The edge is passed relative to the cut range: t = 10 starts the range at 7 s and gives 3,
  // while t = 1 starts it at 0 and gives 1.
  auto jump = segments::strongest_level_jump(range, audio.sample_rate, t - static_cast<double>(from) / r, 2.0);
  if (!jump) return nullptr;
  return number(jump->second);
}


}  // namespace

std::string_view classification_prompt() { return kPrompt; }

std::vector<Window> classification_windows(double duration, std::optional<std::uint32_t> chunk_seconds) {
  if (!chunk_seconds) return {Window{0, duration}};
  // Rounding up keeps the last fraction of a second inside a core. With chunks of 60, a duration
  // of 100.5 becomes 101 and gives 0 to 60 and 60 to 101. NaN and negative durations give no
  // chunks, and the cap keeps the integer conversion in range.
  double rounded = std::ceil(duration);
  if (std::isnan(rounded) || rounded < 0) rounded = 0;
  const auto d = static_cast<std::uint64_t>(std::min(rounded, 4294967295.0));
  const std::uint64_t c = *chunk_seconds;
  std::vector<Window> out;
  // A chunk length of zero would never advance the loop below. With no windows the stage sends no
  // request.
  if (c == 0) return out;
  for (std::uint64_t k = 0; k * c < d; ++k) {
    out.push_back(Window{static_cast<double>(k * c), static_cast<double>(std::min((k + 1) * c, d))});
  }
  return out;
}

std::vector<Cue> cues_in_window(const std::vector<Cue>& cues, Window padded) {
  std::vector<Cue> out;
  for (const auto& c : cues) {
    // A cue that ends exactly where the window starts is kept, unlike in evidence_in_window: for a
    // window from 50 to 110, a cue from 45 to 50 stays but a segment from 45 to 50 is dropped.
    if (c.start < padded.end && c.end >= padded.start) out.push_back(c);
  }
  return out;
}

nlohmann::json transcript_json(const std::vector<Cue>& cues) {
  auto out = nlohmann::json::array();
  for (const auto& c : cues) out.push_back({{"end", number(c.end)}, {"start", number(c.start)}, {"text", c.text}});
  return out;
}

nlohmann::json speech_gaps_json(const std::vector<Cue>& cues) {
  auto out = nlohmann::json::array();
  for (std::size_t i = 1; i < cues.size() && out.size() < kMaxGaps; ++i) {
    // Each cue is compared only with the one before it, so overlapping cues give a negative
    // difference and no gap. A cue ending at 12 and the next starting at 13.5 give a gap from 12
    // to 13.5.
    if (cues[i].start - cues[i - 1].end >= 1.0) {
      out.push_back({{"end", number(cues[i].start)}, {"start", number(cues[i - 1].end)}});
    }
  }
  return out;
}

std::vector<Segment> evidence_in_window(const std::vector<Segment>& evidence, Window padded) {
  std::vector<Segment> out;
  for (const auto& s : evidence) {
    if (s.start_time < padded.end && s.end_time > padded.start) out.push_back(s);
  }
  return out;
}

nlohmann::json acoustic_boundaries_json(const std::vector<Segment>& segments, const segments::AudioRef& audio) {
  auto out = nlohmann::json::array();
  for (const auto& s : segments) {
    out.push_back({{"end", number(s.end_time)},
                   {"endLevelJumpDb", level_jump(audio, s.end_time)},
                   {"endSilence", nearest_silence(audio, s.end_time)},
                   {"start", number(s.start_time)},
                   {"startLevelJumpDb", level_jump(audio, s.start_time)},
                   {"startSilence", nearest_silence(audio, s.start_time)}});
  }
  return out;
}

Classified classify_with_provider(const std::filesystem::path& data_dir, const Processing& settings,
                                  const std::vector<Cue>& cues, const std::vector<Segment>& evidence,
                                  const segments::AudioRef* audio, double duration, const Sleeper& sleep) {
  const Stage& stage = settings.classification;
  const Params& params = stage.params;
  const Provider& provider = find_stage_provider(settings, stage);
  const std::string_view prompt = params.prompt ? std::string_view(*params.prompt) : kPrompt;
  const Price price = stage_price(settings, stage, provider, kLabel);
  const auto windows = classification_windows(duration, params.chunk_seconds);
  double overlap = settings.classification_policy.classification_window_overlap_seconds;
  // The negated test also catches NaN, which would otherwise spread into the window bounds.
  if (!(overlap >= 0)) overlap = 0;
  const http::Client client = provider_client();
  const std::string url = provider_url(provider.base_url, kEndpoint);
  // The key is bound to the origin it was stored for; it goes nowhere else.
  const std::string key = provider_key_for(data_dir, provider, url);

  Usage total;
  std::vector<Segment> kept;
  for (const Window& core : windows) {
    // The overlap gives the provider context on both sides of the core, cut to the episode. A NaN
    // duration cannot serve as a limit, so the end is then left uncut.
    const Window padded{std::max(0.0, core.start - overlap),
                        std::isnan(duration) ? core.end + overlap : std::min(core.end + overlap, duration)};
    const auto window_cues = cues_in_window(cues, padded);
    const auto window_evidence = evidence_in_window(evidence, padded);
    auto audio_evidence = nlohmann::json::array();
    for (const auto& s : window_evidence) audio_evidence.push_back(segments::segment_to_json(s));
    const nlohmann::json user = {
        {"acousticBoundaries", audio ? acoustic_boundaries_json(window_evidence, *audio) : nlohmann::json::array()},
        {"audioEvidence", std::move(audio_evidence)},
        {"duration", number(duration)},
        {"speechGaps", speech_gaps_json(window_cues)},
        {"transcript", transcript_json(window_cues)},
        {"window", {{"end", number(padded.end)}, {"start", number(padded.start)}}},
    };
    const std::string user_text = json::dump(user);

    if (params.max_cost_usd) {
      // Estimates the input at four bytes per token: 40,000 bytes count as 10,000 tokens. Since
      // windows run one after another, total already holds the cost of the earlier ones, and the
      // check comes before this request is sent.
      const double tokens = std::ceil(static_cast<double>(user_text.size() + prompt.size()) * 0.25);
      if (tokens * price.input_per_million / 1'000'000 + total.estimated_cost_usd > *params.max_cost_usd) {
        throw Error("classification stage cost limit reached before request");
      }
    }

    nlohmann::json body = {
        {"messages",
         nlohmann::json::array({{{"content", std::string(prompt)}, {"role", "system"}},
                                {{"content", user_text}, {"role", "user"}}})},
        {"model", stage.model},
        {"response_format", {{"type", "json_object"}}},
        {"temperature", params.temperature ? number(*params.temperature) : nlohmann::json(0)},
    };
    if (params.seed) body["seed"] = *params.seed;
    const std::string body_text = json::dump(body);

    const auto start = std::chrono::steady_clock::now();
    const http::ClientResponse reply = send_with_retries(
        client, [&] { return http::ClientRequest::post(url).bearer(key).json(body_text); }, sleep);
    check_provider_status(reply, kLabel);
    const nlohmann::json answer = json::parse(reply.body);

    const std::string content = chat_reply_content(answer, "classification");
    nlohmann::json parsed;
    try {
      // The message content is itself JSON text inside the JSON reply, so it needs a second parse
      // with an error of its own.
      parsed = json::parse(content);
    } catch (const std::exception& e) {
      throw Error("classification provider returned invalid JSON", e);
    }
    const auto* spans = json_member(parsed, "segments");
    if (!spans || !spans->is_array()) throw Error("classification provider returned no segments array");
    for (const auto& element : *spans) {
      if (element.is_object()) {
        const auto* kind = json_member(element, "kind");
        // Spans marked as ordinary content are dropped before conversion, so their other fields
        // need not be valid.
        if (kind && kind->is_string() && kind->get_ref<const std::string&>() == "content") continue;
      } else {
        throw Error("invalid classified span");
      }
      nlohmann::json span = element;
      // Overwrites whatever source the reply gave, so these spans are always marked as coming from
      // the transcript.
      span["source"] = "transcriptPattern";
      Segment s;
      try {
        s = json::from_value<Segment>(span);
      } catch (const std::exception& e) {
        throw Error("invalid classified span", e);
      }
      const double middle = (s.start_time + s.end_time) * 0.5;
      // Neighbouring windows can both report a span in their overlap, so only the core holding its
      // middle keeps it. With cores meeting at 60, a span from 50 to 66 has its middle at 58 and
      // counts in the first; a middle of exactly 60 counts in the second. A NaN bound fails these
      // comparisons and the span is dropped.
      if (s.end_time <= duration && s.start_time < s.end_time && s.confidence <= 1 && std::isfinite(s.confidence) &&
          core.start <= middle && middle < core.end) {
        kept.push_back(s);
      }
    }
    total = spool::add_usage(total, usage_from_response(answer, 0, start, price));
  }

  Classified out;
  // Runs once after the loop, on the spans of all windows together and with the full cue list, so
  // pieces found in different windows can still be merged.
  out.segments = classify_spans_locally(std::move(kept), cues, audio, duration, settings.classification_policy);
  out.usage = total;
  return out;
}

}  // namespace quillfen::processing
