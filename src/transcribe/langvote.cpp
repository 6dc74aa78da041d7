/*
 * Finds the spoken language of decoded audio by running whisper-cli on short clips and letting the
 * clips vote. vote_language takes its positions from clip_starts, writes each clip as a WAV file
 * into a scratch folder and runs the program on it. parse_detection turns the captured standard
 * error into at most one vote, and tally picks the winner. A clip without a usable report still
 * counts as a clip that ran, which makes tally stricter about a lone vote.
 */
#include "transcribe/langvote.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "compute.h"
#include "errors.h"
#include "models.h"
#include "platform/ascii.h"
#include "platform/error.h"
#include "platform/process.h"
#include "platform/text_utf8.h"
#include "transcribe/shellout.h"

namespace fs = std::filesystem;

namespace quillfen::transcribe::langvote {

namespace {

// The 15 in clip_starts is half of this length, so the two have to change together.
constexpr double kClipSeconds = 30;
constexpr double kMinProbability = 0.6;
constexpr double kLoneVoteMean = 0.8;

// ⌊t × rate⌋ as an index, saturating; NaN counts as 0.
size_t sample_index(double seconds, std::uint32_t rate, size_t n) {
  // Both range tests come before the cast, because converting an out-of-range or NaN double to an
  // integer is undefined.
  double v = seconds * rate;
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= static_cast<double>(n)) return n;
  return static_cast<size_t>(v);
}

}  // namespace

std::vector<double> clip_starts(double duration, const std::vector<double>& fractions) {
  std::vector<double> out;
  // For 100 s and 0.25, 0.5, 0.8 the starts are 10, 35 and 65. For 61 s the last one would be 33.8
  // and is pulled back to 31, so that a full clip still fits.
  for (double f : fractions) out.push_back(std::min(std::max(0.0, duration * f - 15), duration - kClipSeconds));
  return out;
}

std::optional<Vote> parse_detection(std::string_view stderr_text) {
  const std::string text = utf8::lossy(stderr_text);
  constexpr std::string_view kMarker = "auto-detected language:";
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line(text.data() + start, (nl == std::string::npos ? text.size() : nl) - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto at = line.find(kMarker);
    if (at != std::string_view::npos) {
      // From "auto-detected language: EN (p = 0.97)" this yields the language "en" and the
      // probability 0.97. The first line with the marker decides: if it is malformed, later lines
      // are not tried.
      std::string_view rest = ascii::trimmed(line.substr(at + kMarker.size()));
      auto p = rest.find("(p =");
      if (p == std::string_view::npos) return std::nullopt;
      std::string language = ascii::lowered(ascii::trimmed(rest.substr(0, p)));
      std::string_view prob = ascii::trimmed(rest.substr(p + 4));
      while (!prob.empty() && prob.back() == ')') prob.remove_suffix(1);
      double value = 0;
      auto [end, ec] = std::from_chars(prob.data(), prob.data() + prob.size(), value);
      // The number must use up the whole text, so "0.9x" is rejected rather than read as 0.9.
      if (ec != std::errc() || end != prob.data() + prob.size() || prob.empty()) return std::nullopt;
      if (value < kMinProbability) return std::nullopt;
      return Vote{language, value};
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return std::nullopt;
}

std::optional<Vote> tally(const std::vector<std::optional<Vote>>& entries, size_t clips) {
  std::map<std::string, std::pair<size_t, double>> counts;
  for (const auto& e : entries) {
    if (!e) continue;
    auto& slot = counts[e->language];
    slot.first += 1;
    slot.second += e->probability;
  }
  const std::pair<const std::string, std::pair<size_t, double>>* best = nullptr;
  for (const auto& row : counts) {
    // Ascending order, so ">=" lets a later language win a full tie.
    if (!best || row.second.first > best->second.first ||
        (row.second.first == best->second.first && row.second.second >= best->second.second)) {
      best = &row;
    }
  }
  if (!best) return std::nullopt;
  // With en 0.9, en 0.7 and de 0.95, en wins by two votes to one and reports the mean 0.8; the
  // count goes before the probability.
  const double mean = best->second.second / static_cast<double>(best->second.first);
  // If three clips ran and the only vote is 0.7, there is no winner; the same vote from a
  // single-clip run is accepted.
  if (clips > 1 && best->second.first == 1 && mean < kLoneVoteMean) return std::nullopt;
  return Vote{best->first, mean};
}

std::optional<Vote> vote_language(const DecodedAudio& audio, bool downloading) {
  const fs::path models = models::models_dir();
  // Look the program up first: no model download for a vote that cannot run.
  auto program = models::find_whisper_cli();
  if (!program) return std::nullopt;
  fs::path tiny;
  if (downloading) {
    tiny = models::ensure_whisper_model(models, "ggml-tiny", [](std::optional<double>) {});
  } else {
    tiny = models / "ggml-tiny.bin";
    // With the error code overload, a path that cannot be examined counts as a missing model
    // instead of throwing.
    std::error_code ec;
    if (!fs::is_regular_file(tiny, ec)) return std::nullopt;
  }

  ScratchDir scratch(kLanguageVoteScratch);
  const std::uint32_t rate = audio.sample_rate;
  const double duration = duration_seconds(audio);
  std::vector<double> starts =
      rate == 0 || duration <= 60 ? std::vector<double>{0} : clip_starts(duration, {0.25, 0.5, 0.8});
  const size_t n = audio.samples.size();
  std::vector<std::optional<Vote>> entries;
  for (size_t i = 0; i < starts.size(); ++i) {
    const size_t from = sample_index(starts[i], rate, n);
    const size_t to = sample_index(starts[i] + kClipSeconds, rate, n);
    DecodedAudio clip{std::vector<float>(audio.samples.begin() + static_cast<std::ptrdiff_t>(from),
                                         audio.samples.begin() + static_cast<std::ptrdiff_t>(std::max(from, to))),
                      rate};
    const fs::path wav = scratch.path() / fmt::format("w{}.wav", i);
    write_wav(wav, clip);

    process::Options opts;
    opts.program = *program;
    opts.args = {"-m", tiny.string(), "-f", wav.string(), "-dl", "-l", "auto"};
    if (auto flag = compute::current_stop_flag()) opts.stop = *flag;
    process::Result result =
        with_context("Whisper language detection", [&] { return process::run(opts); });
    // Tested before the exit status, so that a cancelled clip ends the vote instead of passing for
    // a clip without a report.
    if (result.stopped) throw JobCancelled();
    entries.push_back(result.success() ? parse_detection(result.err) : std::nullopt);
  }
  return tally(entries, starts.size());
}

}  // namespace quillfen::transcribe::langvote
