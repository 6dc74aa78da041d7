// Transcript guards: one engine run wrapped so that long silences never
// reach the engine, loops of one repeated sentence are re-transcribed (or
// thinned to one copy), and word-less stretches that still carry speech are
// re-transcribed by a second engine and spliced in.
//
// The routed engine builds a GuardContext per run (make_context), calls
// apply_guards, and after success hands outcomes_snapshot to the guard
// statistics.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "model_registry.h"
#include "transcribe/engine.h"

namespace quillfen::transcribe {

// Times are seconds from the start of the audio.
struct SilenceCut {
  double start = 0;
  double end = 0;
  bool operator==(const SilenceCut&) const = default;
};

// A loop of repeated sentences, handled by re-transcription or thinning;
// `fallback` names the fallback engine when the run had one.
struct RepeatRedecoded {
  double start = 0;
  double end = 0;
  std::optional<std::string> fallback;
  bool operator==(const RepeatRedecoded&) const = default;
};

// Cues re-transcribed for a word-less stretch were spliced in.
struct GapRedecoded {
  double start = 0;
  double end = 0;
  std::string fallback;
  std::uint64_t words = 0;
  bool operator==(const GapRedecoded&) const = default;
};

// One guard action.
struct GuardOutcome {
  std::variant<SilenceCut, RepeatRedecoded, GapRedecoded> value;
  GuardOutcome(SilenceCut v) : value(std::move(v)) {}
  GuardOutcome(RepeatRedecoded v) : value(std::move(v)) {}
  GuardOutcome(GapRedecoded v) : value(std::move(v)) {}
  bool operator==(const GuardOutcome&) const = default;
};

// The guards of one run. Owns both engines; not movable (the outcome list
// sits behind a mutex), so it is built in place.
struct GuardContext {
  GuardContext(std::unique_ptr<Transcriber> primary_engine, std::unique_ptr<Transcriber> fallback_engine,
               model_registry::GuardSettings guard_settings)
      : primary(std::move(primary_engine)),
        fallback(std::move(fallback_engine)),
        settings(guard_settings) {}
  GuardContext(const GuardContext&) = delete;
  GuardContext& operator=(const GuardContext&) = delete;

  std::unique_ptr<Transcriber> primary;
  std::unique_ptr<Transcriber> fallback;  // null: no re-transcription, no gap search
  model_registry::GuardSettings settings;

  mutable std::mutex mutex;
  std::vector<GuardOutcome> outcomes;  // behind `mutex`
};

}  // namespace quillfen::transcribe

namespace quillfen::transcribe::guards {

// A span of seconds.
struct Span {
  double start = 0;
  double end = 0;
  bool operator==(const Span&) const = default;
};

// The outcome as the log's `event` field shows it: the variant name, then
// its fields in order, e.g. `SilenceCut { start: 0.0, end: 5.0 }`.
std::string debug_text(const GuardOutcome& outcome);

// Builds the context for one run. `make_fallback` (may be empty) is called
// once; when it throws, "guard fallback unavailable" is logged at warn level
// with the error and the guards run without a fallback engine.
GuardContext make_context(std::unique_ptr<Transcriber> primary,
                          const std::function<std::unique_ptr<Transcriber>()>& make_fallback,
                          const model_registry::GuardSettings& settings);

// The guarded run over decoded audio; the primary engine's errors end it,
// the fallback engine's never do. The caller's progress ends at 1.0.
Transcript apply_guards(GuardContext& context, const AudioInput& input, const RunProgress& progress);

// A copy of the recorded outcomes, in recording order.
std::vector<GuardOutcome> outcomes_snapshot(const GuardContext& context);

// Logs "transcription guard" (fields `event` and `engine`) and records the
// outcome.
void log_guard_event(GuardContext& context, GuardOutcome outcome);

// The sample index of a time: truncated, 0 for negative or NaN products,
// never past `count`.
std::size_t sample_index(double seconds, std::uint32_t rate, std::size_t count);

// Letters, digits and white space kept; white space runs become one blank;
// lower-cased.
std::string normalize_for_compare(std::string_view text);

// Spans of runs of at least max(repeat_min, 2) equal consecutive sentences.
std::vector<Span> find_repeats(const std::vector<Cue>& cues, std::uint64_t repeat_min);

// The engine's cues for the slice, every time moved by `offset`.
std::vector<Cue> redecode_span(const Transcriber& engine, const DecodedAudio& slice, double offset);

// Cues starting in [start, end) replaced by `replacement`, then all sorted by
// start (stable).
void splice_cues(std::vector<Cue>& cues, double start, double end, std::vector<Cue> replacement);

// Among cues starting in [start, end], later copies of an already seen text
// (comparison form) removed.
void drop_repeated_cues(std::vector<Cue>& cues, double start, double end);

// The cues lying within the gap, with 0.5 s of tolerance on each side.
std::vector<Cue> cues_within_gap(const std::vector<Cue>& cues, double start, double end);

}  // namespace quillfen::transcribe::guards
