#include "transcribe/guards.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "errors.h"
#include "platform/error.h"
#include "platform/log.h"
#include "text_unicode.h"

namespace quillfen::transcribe::guards {

namespace {

constexpr std::string_view kLogTarget = "quillfen::transcribe::guards";

// Floats ordered the way a total order puts them: -NaN < -inf < ... < -0 <
// +0 < ... < inf < NaN. Keeps the sort well defined whatever an engine
// reports.
std::int64_t total_order_key(double d) {
  auto bits = std::bit_cast<std::int64_t>(d);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

void sort_by_start(std::vector<Cue>& cues) {
  std::stable_sort(cues.begin(), cues.end(),
                   [](const Cue& a, const Cue& b) { return total_order_key(a.start) < total_order_key(b.start); });
}

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string quoted_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

bool ends_sentence(char32_t c) { return c == U'.' || c == U'!' || c == U'?' || c == U'\u3002'; }

// The last character of `s`, or 0 when it is empty.
char32_t last_char(std::string_view s) {
  char32_t last = 0;
  std::size_t pos = 0;
  while (pos < s.size()) last = text::next_char(s, pos);
  return last;
}

std::string_view trim_end_unicode(std::string_view s) {
  std::string_view trimmed = text::trim_unicode(s);
  if (trimmed.empty()) return trimmed;
  return s.substr(0, static_cast<std::size_t>(trimmed.data() - s.data()) + trimmed.size());
}

struct Sentence {
  std::string form;
  double start;
  double end;
};

std::vector<Sentence> sentences_of(const std::vector<Cue>& cues) {
  std::vector<Sentence> out;
  auto push = [&](std::string_view text, double start, double end) {
    std::string form = normalize_for_compare(text);
    if (!form.empty()) out.push_back({std::move(form), start, end});
  };
  for (const Cue& cue : cues) {
    if (cue.words && !cue.words->empty()) {
      std::string gathered;
      std::optional<double> first_start;
      double last_end = 0;
      for (const Word& w : *cue.words) {
        if (!first_start) first_start = w.start;
        if (!gathered.empty()) gathered += ' ';
        gathered += w.text;
        last_end = w.end;
        std::string_view tail = trim_end_unicode(w.text);
        if (!tail.empty() && ends_sentence(last_char(tail))) {
          push(gathered, *first_start, w.end);
          gathered.clear();
          first_start.reset();
        }
      }
      if (first_start) push(gathered, *first_start, last_end);
      continue;
    }
    std::string_view t = cue.text;
    std::size_t piece_start = 0;
    std::size_t pos = 0;
    while (pos < t.size()) {
      char32_t c = text::next_char(t, pos);
      if (ends_sentence(c)) {
        push(t.substr(piece_start, pos - piece_start), cue.start, cue.end);
        piece_start = pos;
      }
    }
    push(t.substr(piece_start), cue.start, cue.end);
  }
  return out;
}

void shift_cues(std::vector<Cue>& cues, double offset) {
  for (Cue& cue : cues) {
    cue.start += offset;
    cue.end += offset;
    if (cue.words) {
      for (Word& w : *cue.words) {
        w.start += offset;
        w.end += offset;
      }
    }
  }
}

DecodedAudio slice_of(const DecodedAudio& audio, std::size_t from, std::size_t to) {
  DecodedAudio out;
  out.sample_rate = audio.sample_rate;
  if (from < to) out.samples.assign(audio.samples.begin() + static_cast<std::ptrdiff_t>(from),
                                    audio.samples.begin() + static_cast<std::ptrdiff_t>(to));
  return out;
}

DecodedAudio span_audio(const DecodedAudio& audio, double start, double end) {
  const std::size_t n = audio.samples.size();
  return slice_of(audio, sample_index(std::max(start, 0.0), audio.sample_rate, n),
                  sample_index(end, audio.sample_rate, n));
}

// Half-open sample ranges of maximal silent runs at least `min_len` long.
std::vector<std::pair<std::size_t, std::size_t>> silent_runs(const std::vector<float>& samples, float threshold,
                                                             std::size_t min_len) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::size_t run_start = kNone;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // NaN fails the comparison and so is never silent.
    const bool silent = std::fabs(samples[i]) <= threshold;
    if (silent) {
      if (run_start == kNone) run_start = i;
    } else if (run_start != kNone) {
      if (i - run_start >= min_len) runs.emplace_back(run_start, i);
      run_start = kNone;
    }
  }
  if (run_start != kNone && samples.size() - run_start >= min_len) runs.emplace_back(run_start, samples.size());
  return runs;
}

std::size_t count_from_seconds(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(value);
}

Transcript cut_silences(GuardContext& ctx, const DecodedAudio& audio, const AudioInput& input,
                        const RunProgress& progress) {
  const std::size_t n = audio.samples.size();
  const std::uint32_t rate = audio.sample_rate;
  const std::size_t min_len =
      std::max<std::size_t>(1, count_from_seconds(std::ceil(ctx.settings.silence_min_seconds * rate)));
  const auto spans = silent_runs(audio.samples, ctx.settings.silence_threshold, min_len);
  for (const auto& [from, to] : spans) {
    log_guard_event(ctx, SilenceCut{static_cast<double>(from) / rate, static_cast<double>(to) / rate});
  }
  if (spans.empty()) return ctx.primary->transcribe(input, progress);

  const std::size_t pad = rate / 10;
  const std::size_t min_piece = rate / 5;
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  std::size_t u = 0;
  for (const auto& [from, to] : spans) {
    if (from <= u) {
      u = to;
      continue;
    }
    pieces.emplace_back(u < pad ? 0 : u - pad, std::min(from + pad, to));
    u = to;
  }
  if (u < n) pieces.emplace_back(u < pad ? 0 : u - pad, n);
  std::erase_if(pieces, [&](const auto& p) { return p.second <= p.first || p.second - p.first < min_piece; });

  std::size_t total = 0;
  for (const auto& [from, to] : pieces) total += to - from;
  const double whole = static_cast<double>(std::max<std::size_t>(total, 1));

  Transcript result;
  std::size_t done = 0;
  bool first = true;
  for (const auto& [from, to] : pieces) {
    const DecodedAudio piece = slice_of(audio, from, to);
    const double length = static_cast<double>(to - from);
    const double before = static_cast<double>(done);
    RunProgress mapped = [&](double x) {
      if (progress) progress(before / whole + x * length / whole);
    };
    Transcript part = ctx.primary->transcribe(AudioInput::decoded(piece), mapped);
    shift_cues(part.cues, static_cast<double>(from) / rate);
    for (Cue& cue : part.cues) result.cues.push_back(std::move(cue));
    if (first) {
      result.language = part.language;
      result.detected_language = part.detected_language;
      result.language_confidence = part.language_confidence;
      first = false;
    }
    done += to - from;
  }
  return result;
}

void repair_loops(GuardContext& ctx, const DecodedAudio& audio, Transcript& result) {
  const auto loops = find_repeats(result.cues, ctx.settings.repeat_min);
  for (const Span& span : loops) {
    bool spliced = false;
    if (ctx.fallback) {
      try {
        auto fresh = redecode_span(*ctx.fallback, span_audio(audio, span.start, span.end), span.start);
        if (find_repeats(fresh, ctx.settings.repeat_min).empty()) {
          splice_cues(result.cues, span.start, span.end, std::move(fresh));
          spliced = true;
        }
      } catch (const JobCancelled&) {
        throw;
      } catch (const std::exception&) {
        // Thinning below repairs the loop without the second engine.
      }
    }
    if (!spliced) drop_repeated_cues(result.cues, span.start, span.end);
    RepeatRedecoded outcome{span.start, span.end, std::nullopt};
    if (ctx.fallback) outcome.fallback = ctx.fallback->name();
    log_guard_event(ctx, std::move(outcome));
  }
}

std::vector<Span> speech_gaps(const model_registry::GuardSettings& settings, const DecodedAudio& audio,
                              const std::vector<Cue>& cues, double duration) {
  std::vector<Span> intervals;
  for (const Cue& cue : cues) {
    if (cue.words && !cue.words->empty()) {
      for (const Word& w : *cue.words) intervals.push_back({w.start, w.end});
    } else {
      intervals.push_back({cue.start, cue.end});
    }
  }
  std::stable_sort(intervals.begin(), intervals.end(), [](const Span& a, const Span& b) {
    return total_order_key(a.start) < total_order_key(b.start);
  });
  std::vector<double> bounds{0.0};
  for (const Span& s : intervals) {
    bounds.push_back(s.start);
    bounds.push_back(s.end);
  }
  bounds.push_back(duration);

  const std::size_t n = audio.samples.size();
  const std::size_t window = audio.sample_rate == 0 ? 1 : audio.sample_rate;
  std::vector<Span> gaps;
  for (std::size_t i = 0; i + 1 < bounds.size(); i += 2) {
    const double start = bounds[i];
    const double end = bounds[i + 1];
    if (!(end - start >= settings.gap_min_seconds)) continue;
    const std::size_t from = sample_index(start, audio.sample_rate, n);
    const std::size_t to = sample_index(end, audio.sample_rate, n);
    if (from >= to) continue;
    std::size_t windows = 0;
    std::size_t speech = 0;
    for (std::size_t w = from; w < to; w += window) {
      const std::size_t w_end = std::min(to, w + window);
      float sum = 0;
      for (std::size_t k = w; k < w_end; ++k) sum += audio.samples[k] * audio.samples[k];
      const float rms = std::sqrt(sum / static_cast<float>(w_end - w));
      ++windows;
      if (rms >= settings.gap_speech_rms) ++speech;
    }
    if (static_cast<double>(speech) / static_cast<double>(windows) >= settings.gap_speech_fraction) {
      gaps.push_back({start, end});
    }
  }
  return gaps;
}

void fill_gaps(GuardContext& ctx, const DecodedAudio& audio, Transcript& result) {
  if (!ctx.fallback) return;
  const auto gaps = speech_gaps(ctx.settings, audio, result.cues, result.audio_duration);
  for (const Span& gap : gaps) {
    std::vector<Cue> fresh;
    try {
      fresh = redecode_span(*ctx.fallback, span_audio(audio, gap.start, gap.end), gap.start);
    } catch (const JobCancelled&) {
      throw;
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "gap re-decode failed",
                {{"error", std::string(e.what())}, {"start", gap.start}, {"end", gap.end}});
      continue;
    }
    auto kept = cues_within_gap(fresh, gap.start, gap.end);
    if (kept.empty()) continue;
    if (!find_repeats(kept, ctx.settings.repeat_min).empty()) continue;
    std::uint64_t words = 0;
    for (const Cue& cue : kept) words += text::split_white_space(cue.text).size();
    splice_cues(result.cues, gap.start, gap.end, std::move(kept));
    log_guard_event(ctx, GapRedecoded{gap.start, gap.end, ctx.fallback->name(), words});
  }
}

}  // namespace

std::string debug_text(const GuardOutcome& outcome) {
  return std::visit(
      [](const auto& o) -> std::string {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, SilenceCut>) {
          return fmt::format("SilenceCut {{ start: {}, end: {} }}", float_text(o.start), float_text(o.end));
        } else if constexpr (std::is_same_v<T, RepeatRedecoded>) {
          return fmt::format("RepeatRedecoded {{ start: {}, end: {}, fallback: {} }}", float_text(o.start),
                             float_text(o.end), o.fallback ? "Some(" + quoted_text(*o.fallback) + ")" : "None");
        } else {
          return fmt::format("GapRedecoded {{ start: {}, end: {}, fallback: {}, words: {} }}", float_text(o.start),
                             float_text(o.end), quoted_text(o.fallback), o.words);
        }
      },
      outcome.value);
}

GuardContext make_context(std::unique_ptr<Transcriber> primary,
                          const std::function<std::unique_ptr<Transcriber>()>& make_fallback,
                          const model_registry::GuardSettings& settings) {
  std::unique_ptr<Transcriber> fallback;
  if (make_fallback) {
    try {
      fallback = make_fallback();
    } catch (const JobCancelled&) {
      throw;
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "guard fallback unavailable", {{"error", std::string(e.what())}});
    }
  }
  return GuardContext(std::move(primary), std::move(fallback), settings);
}

Transcript apply_guards(GuardContext& context, const AudioInput& input, const RunProgress& progress) {
  const DecodedAudio& audio = require_decoded(input);
  Transcript result = cut_silences(context, audio, input, progress);
  result.audio_duration = duration_seconds(audio);
  repair_loops(context, audio, result);
  fill_gaps(context, audio, result);
  if (progress) progress(1.0);
  return result;
}

std::vector<GuardOutcome> outcomes_snapshot(const GuardContext& context) {
  std::lock_guard lock(context.mutex);
  return context.outcomes;
}

void log_guard_event(GuardContext& context, GuardOutcome outcome) {
  log::info(kLogTarget, "transcription guard", {{"event", debug_text(outcome)}, {"engine", context.primary->name()}});
  std::lock_guard lock(context.mutex);
  context.outcomes.push_back(std::move(outcome));
}

std::size_t sample_index(double seconds, std::uint32_t rate, std::size_t count) {
  return std::min(count_from_seconds(seconds * rate), count);
}

std::string normalize_for_compare(std::string_view input) {
  std::string kept;
  std::size_t pos = 0;
  while (pos < input.size()) {
    const std::size_t at = pos;
    const char32_t c = text::next_char(input, pos);
    // An ill-formed byte decodes as U+FFFD, which is neither kept nor space.
    if (text::is_alphanumeric(c) || text::is_white_space(c)) kept.append(input.substr(at, pos - at));
  }
  std::string joined;
  for (std::string_view piece : text::split_white_space(kept)) {
    if (!joined.empty()) joined += ' ';
    joined.append(piece);
  }
  return text::to_lower_unicode(joined);
}

std::vector<Span> find_repeats(const std::vector<Cue>& cues, std::uint64_t repeat_min) {
  const std::uint64_t least = std::max<std::uint64_t>(repeat_min, 2);
  const auto sentences = sentences_of(cues);
  std::vector<Span> spans;
  std::size_t i = 0;
  while (i < sentences.size()) {
    std::size_t j = i + 1;
    while (j < sentences.size() && sentences[j].form == sentences[i].form) ++j;
    if (j - i >= least) spans.push_back({sentences[i].start, sentences[j - 1].end});
    i = j;
  }
  return spans;
}

std::vector<Cue> redecode_span(const Transcriber& engine, const DecodedAudio& slice, double offset) {
  Transcript t = engine.transcribe(AudioInput::decoded(slice), [](double) {});
  shift_cues(t.cues, offset);
  return std::move(t.cues);
}

void splice_cues(std::vector<Cue>& cues, double start, double end, std::vector<Cue> replacement) {
  std::erase_if(cues, [&](const Cue& c) { return c.start >= start && c.start < end; });
  for (Cue& c : replacement) cues.push_back(std::move(c));
  sort_by_start(cues);
}

void drop_repeated_cues(std::vector<Cue>& cues, double start, double end) {
  std::set<std::string> seen;
  std::erase_if(cues, [&](const Cue& c) {
    if (!(c.start >= start && c.start <= end)) return false;
    return !seen.insert(normalize_for_compare(c.text)).second;
  });
}

std::vector<Cue> cues_within_gap(const std::vector<Cue>& cues, double start, double end) {
  std::vector<Cue> out;
  for (const Cue& c : cues) {
    if (c.start >= start - 0.5 && c.end <= end + 0.5) out.push_back(c);
  }
  return out;
}

}  // namespace quillfen::transcribe::guards
