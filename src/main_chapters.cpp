/*
 * Turns a cues file, and the audio when it is given, into ad segments and chapters.
 * chapters_command reads the text once and uses it twice: as cues for the analysis and as a JSON
 * document that may receive the result. Phrase candidates become classified segments, and the
 * chapters are derived from the cues and those segments, so the steps can't be reordered.
 * Diagnostics go to standard error throughout, which keeps standard output to the JSON alone.
 */
#include "main_chapters.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio.h"
#include "cues_file.h"
#include "platform/error.h"
#include "platform/os.h"
#include "processing/classify.h"
#include "worker.h"

namespace quillfen::main {

namespace {

struct ChaptersOutput {
  std::vector<Chapter> chapters;
  std::vector<Segment> segments;
};

void err_line(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
}

// Only a first letter in a-z is shifted, by 32: 'p' (112) becomes 'P' (80). An empty name is
// returned as it is.
std::string kind_display(segments::Kind k) {
  std::string name(json::variant_name(k));
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 32);
  return name;
}

// Feeds the counts of the summary line and filters nothing: segments of other kinds still reach
// the output.
bool is_ad_like(segments::Kind k) {
  using K = segments::Kind;
  return k == K::ad_pre_roll || k == K::ad_mid_roll || k == K::ad_post_roll || k == K::sponsor_read || k == K::promo;
}

}  // namespace

}  // namespace quillfen::main

namespace quillfen::json {
// Has to stand after ChaptersOutput and before the json::write_pretty call that uses it, in the
// same source file, because the struct is in an unnamed namespace.
template <>
struct Shape<main::ChaptersOutput> {
  static constexpr std::string_view name = "ChaptersOutput";
  static constexpr auto fields = std::tuple{required("chapters", &main::ChaptersOutput::chapters),
                                            required("segments", &main::ChaptersOutput::segments)};
};
}  // namespace quillfen::json

namespace quillfen::main {

ChaptersRun run_chapters_command(const processing::Processing& settings, const std::filesystem::path& data_dir,
                                 const std::vector<Cue>& cues, const std::vector<Segment>& segments,
                                 const std::optional<std::string>& title, const std::optional<std::string>& show) {
  // The command runs in the foreground: ctrl-c ends its waits with it.
  auto titled = worker::derive_titled_chapters(settings, data_dir, cues, segments, title, show, 0,
                                               processing::plain_sleep());
  return {std::move(titled.chapters), std::move(titled.note)};
}

std::string read_text_file(const std::filesystem::path& path) {
  return with_context(fmt::format("reading {}", path.string()), [&] { return os::read_file(path); });
}

void chapters_command(const cli::Chapters& args) {
  const std::string text = read_text_file(args.cues);
  const std::vector<Cue> cues = read_cues_file(text);
  nlohmann::json document;
  try {
    document = json::parse(text);
  } catch (const std::exception&) {
    // Text that gave cues but isn't JSON is no failure here. The null document fails the is_object
    // tests below, so the duration comes from elsewhere and --out gets a fresh document.
    document = nullptr;
  }
  const processing::Processing settings = processing::bundled_presets();
  const auto& policy = settings.classification_policy;

  std::optional<DecodedAudio> decoded;
  if (args.audio) decoded = with_context("decoding --audio", [&] { return audio::decode_to_samples(*args.audio); });
  double duration = 0;
  if (decoded) {
    // Decoded audio outranks the other sources: 480000 samples at 16000 per second give 30 s. A
    // zero rate gives 0 instead of a division by zero, and doesn't fall through to the document or
    // the cues.
    duration = decoded->sample_rate ? static_cast<double>(decoded->samples.size()) / decoded->sample_rate : 0.0;
  } else if (document.is_object() && document.contains("audioDuration") && document["audioDuration"].is_number()) {
    duration = document["audioDuration"].get<double>();
  } else if (!cues.empty()) {
    // Takes the end of the last cue in list order, not the largest end, so it relies on the cues
    // being in time order.
    duration = cues.back().end;
  }

  auto candidates = segments::phrase_pass(cues, args.show);
  // Set at all, even to the empty text, asks for the candidates.
  if (os::env_bytes("CHAPTERS_DEBUG"))
    for (const auto& c : candidates)
      err_line(fmt::format("  candidate {} {:>7.1f}-{:>7.1f} conf {:.2f}", kind_display(c.kind), c.start_time,
                           c.end_time, c.confidence));
  std::optional<segments::AudioRef> audio_ref;
  if (decoded) audio_ref = segments::AudioRef{decoded->samples, decoded->sample_rate};
  // The candidates are moved away here, so the debug listing has to come before this call. Without
  // --audio the classifier gets a null pointer and works from the cues alone.
  const auto segs = processing::classify_spans_locally(std::move(candidates), cues, audio_ref ? &*audio_ref : nullptr,
                                                       duration, policy);
  auto run = run_chapters_command(settings, "/nonexistent", cues, segs, args.title, args.show);

  std::size_t ad_like = 0, confident = 0;
  for (const auto& s : segs) {
    if (!is_ad_like(s.kind)) continue;
    ++ad_like;
    if (s.confidence >= policy.skippable_confidence) ++confident;
  }
  err_line(fmt::format("{} cues, {:.0f}s; {} segment(s), {} ad-like ({} at or above {:.2f})", cues.size(), duration,
                       segs.size(), ad_like, confident, policy.skippable_confidence));
  for (const auto& s : segs)
    err_line(fmt::format("  segment {} {:>7.1f}-{:>7.1f} conf {:.2f}", kind_display(s.kind), s.start_time, s.end_time,
                         s.confidence));
  if (run.reason) err_line(fmt::format("no chapters: {}", *run.reason));
  for (const auto& c : run.chapters) {
    // llround has no defined result for NaN, so NaN is shown as 0. A start of 3725.4 rounds to
    // 3725 and prints as 1:02:05.
    std::int64_t secs = std::isnan(c.start_time) ? 0 : static_cast<std::int64_t>(std::llround(c.start_time));
    err_line(fmt::format("  {:>2}:{:02}:{:02}  {}", secs / 3600, (secs / 60) % 60, secs % 60, c.title));
  }

  if (!args.out) {
    std::string out = json::write_pretty(ChaptersOutput{run.chapters, segs});
    out += '\n';
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    return;
  }
  // An input that is an object keeps its other members, and only the three set below are replaced.
  // Anything else, such as a bare array, is replaced by a new object that carries the cues too.
  if (!document.is_object()) {
    nlohmann::json fresh = nlohmann::json::object();
    fresh["cues"] = json::to_value(cues);
    document = std::move(fresh);
  }
  document["chapters"] = json::to_value(run.chapters);
  document["segments"] = json::to_value(segs);
  // A later run over this document without --audio reads this value back as its duration.
  json::detail::set_double(document["audioDuration"], duration);
  const auto& path = *args.out;
  // Through OUT.tmp and a rename: the document written may be the one read.
  with_context(fmt::format("writing {}", path.string()),
               [&] { os::write_file_atomic(path, json::dump(document, true), 0644); });
  err_line(fmt::format("wrote {}", path.string()));
}

}  // namespace quillfen::main
