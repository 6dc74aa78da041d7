/*
 * Runs segment detection over one primary audio file and prints a timed report of each stage.
 * Decoding and fingerprinting of the primary come first, since the optional comparison with a
 * second file needs its landmarks and duration. Comparison and cue phrases append candidates to
 * one shared list, which is fused at the end against the primary's samples. The number and list
 * formatters give those candidates a fixed text form for the progress lines.
 */
#include "main_segments.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "audio.h"
#include "cues_file.h"
#include "fingerprint.h"
#include "main_chapters.h"
#include "platform/error.h"
#include "platform/json.h"
#include "transcript.h"

namespace quillfen::main {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Flushes after each line so that progress shows as a stage ends, even when standard output is a
// pipe.
void line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Counts one sample per instant, so 480000 samples at 16000 Hz give 30.0 seconds. A zero rate
// yields 0 instead of a division by zero.
double duration_of(const audio::DecodedAudio& a) {
  return a.sample_rate == 0 ? 0.0 : static_cast<double>(a.samples.size()) / a.sample_rate;
}

}  // namespace

std::string listing_number(double v) {
  // NaN and the infinities must leave here: further down, NaN would gain a ".0" and infinity would
  // be split at an exponent it doesn't have.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  const double a = std::fabs(v);
  // Zero is kept out of the exponent form, so it prints as "0.0".
  if (a != 0 && (a >= 1e16 || a < 1e-4)) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, end);
    // "1.5e-05" -> "1.5e-5", "1e+16" -> "1e16"
    auto e = s.find('e');
    std::string mantissa = s.substr(0, e);
    std::string exponent = s.substr(e + 1);
    bool negative = !exponent.empty() && exponent[0] == '-';
    // to_chars writes a sign and at least two exponent digits. For 0.00005 it gives "5e-05": the
    // sign is remembered and dropped, the leading zero goes, and the result is "5e-5".
    if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.erase(0, 1);
    while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
    return mantissa + "e" + (negative ? "-" : "") + exponent;
  }
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, end);
  // Shortest fixed output has no point for whole numbers: 12 arrives as "12" and leaves as "12.0".
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string segment_listing(const std::vector<Segment>& segments) {
  std::string out = "[";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    if (i) out += ", ";
    out += fmt::format("Segment {{ kind: {}, source: {}, start: {}, end: {}, confidence: {} }}",
                       segments::kind_display_name(s.kind), segments::source_display_name(s.source),
                       listing_number(s.start_time), listing_number(s.end_time), listing_number(s.confidence));
  }
  return out + "]";
}

void segments_command(const cli::Segments& args) {
  const auto run = Clock::now();
  const audio::DecodedAudio primary =
      with_context("decoding the primary file", [&] { return audio::decode_to_samples(args.primary); });
  const double p = duration_of(primary);
  line(fmt::format("decode   primary {:.1f}s of audio in {:.2f}s ({} samples @ {} Hz)", p, seconds_since(run),
                   primary.samples.size(), primary.sample_rate));

  auto step = Clock::now();
  const auto marks = fingerprint::compute_marks(primary.samples, primary.sample_rate, fingerprint::kStandardParams);
  line(fmt::format("fingerprint primary: {} landmarks in {:.2f}s", marks.size(), seconds_since(step)));

  std::vector<Segment> list;
  if (!args.secondary) {
    line("self-diff skipped (no --secondary)");
  } else {
    // Restarted before the decode, so the self-diff times include decoding and fingerprinting the
    // secondary.
    step = Clock::now();
    const audio::DecodedAudio secondary =
        with_context("decoding the secondary file", [&] { return audio::decode_to_samples(*args.secondary); });
    const double s = duration_of(secondary);
    const auto second_marks =
        fingerprint::compute_marks(secondary.samples, secondary.sample_rate, fingerprint::kStandardParams);
    std::optional<double> feed;
    // A zero or negative feed duration counts as not given.
    if (args.feed_duration && *args.feed_duration > 0) feed = *args.feed_duration;
    // Only reported: the comparison below runs whatever the answer is.
    const bool would = fingerprint::should_self_difference(p, s, feed);
    line(fmt::format("self-diff secondary {:.1f}s, {} landmarks; duration delta {:.1f}s (would trigger automatically: {})",
                     s, second_marks.size(), std::fabs(p - s), would));
    // Argument order decides whose timeline the result is on: the file searched for extra audio
    // comes second, with its own duration.
    auto found = fingerprint::self_difference(second_marks, marks, p);
    if (!found.empty()) {
      line(fmt::format("self-diff {} candidate(s) IN PRIMARY in {:.2f}s: {}", found.size(), seconds_since(step),
                       segment_listing(found)));
      list.insert(list.end(), found.begin(), found.end());
    } else {
      // Roles swapped, so these times belong to the secondary. They are printed but never join the
      // list, which holds positions in the primary.
      auto opposite = fingerprint::self_difference(marks, second_marks, s);
      if (!opposite.empty()) {
        double sum = 0;
        for (const auto& g : opposite) sum += g.end_time - g.start_time;
        line(fmt::format("self-diff: nothing in primary, but the SECONDARY has ~{:.1f}s primary lacks (primary is the "
                         "shorter/cleaner fetch this time) in {:.2f}s: {}",
                         sum, seconds_since(step), segment_listing(opposite)));
      } else {
        line(fmt::format("self-diff: no gap in either direction in {:.2f}s", seconds_since(step)));
      }
    }
  }

  if (args.cues) {
    const std::vector<Cue> cues = read_cues_file(read_text_file(*args.cues));
    // Set after the cues file is read, so the time covers the phrase pass alone.
    step = Clock::now();
    auto found = segments::phrase_pass(cues, std::nullopt);
    line(fmt::format("transcript {} cue(s) -> {} candidate(s) in {:.3f}s: {}", cues.size(), found.size(),
                     seconds_since(step), segment_listing(found)));
    list.insert(list.end(), found.begin(), found.end());
  } else {
    line("transcript pass skipped (no --cues)");
  }
  line("recurrence skipped in this standalone tool (needs a populated local index — see worker::detect_segments)");

  step = Clock::now();
  const segments::AudioRef audio{primary.samples, primary.sample_rate};
  // Runs even when no candidate was found. The list is moved from here and must not be read
  // afterwards.
  const auto final_segments = segments::refine_with_default_policy(std::move(list), &audio);
  line(fmt::format("fuse -> {} final segment(s) in {:.3f}s", final_segments.size(), seconds_since(step)));

  if (args.json) {
    // The JSON shares standard output with the progress lines before it and the total after it, so
    // a consumer has to separate them.
    line(json::write_pretty(final_segments));
  } else {
    for (const auto& s : final_segments) {
      line(fmt::format("  {:>7.1f}s .. {:>7.1f}s  {:>11}  {}  confidence {:.2f}", s.start_time, s.end_time,
                       segments::kind_display_name(s.kind), segments::source_display_name(s.source), s.confidence));
    }
  }
  line(fmt::format("total wall time {:.2f}s", seconds_since(run)));
}

}  // namespace quillfen::main
