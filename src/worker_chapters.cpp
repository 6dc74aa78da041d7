/*
 * Builds the chapter lists of a job from two sources. One path runs an external probe on the audio
 * and reads the chapters and duration embedded there; malformed entries are dropped and a failed
 * probe yields an empty list. The other path derives chapters from the transcript cues and the
 * confident ad segments, has them titled, and stores the titling usage in the spool. Whether the
 * derived list becomes the job's chapters or only a suggestion depends on the caller's flag for
 * embedded chapters.
 */
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "chapter_titles.h"
#include "main_jobs.h"
#include "spool/stages.h"
#include "platform/process.h"
#include "text_unicode.h"
#include "worker.h"

namespace quillfen::worker {

namespace {

// A decimal number, or inf/infinity/nan in any case, with an optional sign
// and nothing around it.
std::optional<double> parse_time(const std::string& s) {
  // strtod skips leading white space on its own, so " 12" has to be turned away here.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s.front()))) return std::nullopt;
  std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  // strtod also reads hexadecimal, so "0x1F" and "-0x1F" are refused before they could pass as 31
  // and -31.
  if (i < s.size() && s[i] == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X')) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // The first test catches text that holds no number, the second a number with something after it,
  // such as "12.5s".
  if (end == s.c_str() || *end != '\0') return std::nullopt;
  return v;
}

}  // namespace

// An element without a string start, string end and string title is skipped; the others keep their
// order. A time given as a JSON number counts as missing.
std::vector<EmbeddedChapter> parse_probe_chapters(const std::vector<nlohmann::json>& elements) {
  std::vector<EmbeddedChapter> out;
  for (const auto& e : elements) {
    if (!e.is_object()) continue;
    auto st = e.find("start_time"), et = e.find("end_time"), tags = e.find("tags");
    if (st == e.end() || !st->is_string() || et == e.end() || !et->is_string()) continue;
    auto start = parse_time(st->get<std::string>()), end = parse_time(et->get<std::string>());
    if (!start || !end) continue;
    if (tags == e.end() || !tags->is_object()) continue;
    auto title = tags->find("title");
    if (title == tags->end() || !title->is_string()) continue;
    out.push_back({title->get<std::string>(), *start, *end});
  }
  return out;
}

// An empty list stands both for audio without chapters and for a probe that failed or printed
// something unusable. The duration is a separate answer: 0 means unknown, and it can be set even
// when the list comes back empty.
std::vector<EmbeddedChapter> probe_embedded_chapters(const std::filesystem::path& audio,
                                                     const std::filesystem::path& program,
                                                     std::chrono::milliseconds limit, process::StopFlag stop,
                                                     double* duration) {
  if (duration) *duration = 0;
  process::Options opts;
  opts.stop = std::move(stop);
  opts.program = program;
  // The container's duration comes with the chapters, so that the decode
  // beside this needs no probe of its own.
  opts.args = {"-v", "quiet", "-analyzeduration", "5000000", "-probesize", "5000000", "-show_chapters",
               "-show_entries", "format=duration", "-print_format", "json", audio.string()};
  opts.timeout = limit;
  try {
    auto r = process::run(opts);
    if (!r.success()) return {};
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
    // tests.
    auto doc = nlohmann::json::parse(r.out, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return {};
    if (duration) {
      const auto format = doc.find("format");
      if (format != doc.end() && format->is_object()) {
        const auto seconds = format->find("duration");
        if (seconds != format->end() && seconds->is_string()) {
          // NaN fails the comparison too, so it leaves the duration at 0.
          if (const auto v = parse_time(seconds->get<std::string>()); v && *v > 0) *duration = *v;
        }
      }
    }
    auto it = doc.find("chapters");
    if (it == doc.end() || !it->is_array()) return {};
    return parse_probe_chapters(it->get_ref<const nlohmann::json::array_t&>());
  } catch (const std::exception&) {
    return {};
  }
}

// The pointers refer into the caller's vector, which must outlive the result and must not be
// changed while they are in use.
std::vector<const EmbeddedChapter*> sponsor_named_chapters(const std::vector<EmbeddedChapter>& chapters,
                                                           const processing::ClassificationPolicy& policy) {
  std::vector<std::string> patterns;
  // An empty pattern would be found in every title and so match every chapter.
  for (const auto& p : policy.sponsor_chapter_patterns)
    if (!p.empty()) patterns.push_back(text::to_lower_unicode(p));
  std::vector<const EmbeddedChapter*> out;
  for (const auto& c : chapters) {
    auto title = text::to_lower_unicode(c.title);
    for (const auto& p : patterns) {
      if (title.find(p) != std::string::npos) {
        out.push_back(&c);
        // One match is enough; going on would list a chapter twice when two patterns fit its
        // title.
        break;
      }
    }
  }
  return out;
}

std::vector<chapters::AdSpan> ad_spans(const std::vector<Segment>& segments) {
  std::vector<chapters::AdSpan> out;
  for (const auto& s : segments)
    if (segments::is_ad_kind(s.kind)) out.push_back({s.start_time, s.end_time});
  return out;
}

// Unlike ad_spans, this drops ads below the policy's threshold. With a threshold of 0.8, a segment
// at 0.8 counts and one at 0.79 does not.
std::vector<chapters::AdSpan> chapter_ad_spans(const std::vector<Segment>& segments,
                                               const processing::ClassificationPolicy& policy) {
  std::vector<chapters::AdSpan> out;
  for (const auto& s : segments)
    if (segments::is_ad_kind(s.kind) && s.confidence >= policy.skippable_confidence) out.push_back({s.start_time, s.end_time});
  return out;
}

chapters::ChapterParams standard_chapter_params() { return chapters::ChapterParams{2.0, 90.0, 7, 3.0, 24, false}; }

TitledChapters derive_titled_chapters(const processing::Processing& settings, const std::filesystem::path& data_dir,
                                      const std::vector<Cue>& cues, const std::vector<Segment>& segments,
                                      const std::optional<std::string>& episode,
                                      const std::optional<std::string>& show, double spent_usd,
                                      const processing::Sleeper& wait) {
  const auto& policy = settings.classification_policy;
  auto outcome = chapters::derive_chapters(cues, chapter_ad_spans(segments, policy), standard_chapter_params());
  TitledChapters out{std::move(outcome.chapters), std::move(outcome.note), std::nullopt};
  // With nothing to title, the titling call is skipped: the note is passed on and usage stays
  // empty.
  if (out.chapters.empty()) return out;
  chapter_titles::TitleContext context;
  context.cues = cues;
  // The titler gets every segment with its confidence, plus the threshold, whereas the derivation
  // above saw only the ads that reach it.
  for (const auto& s : segments)
    context.spans.push_back({std::string(json::variant_name(s.kind)), s.start_time, s.end_time, s.confidence});
  context.min_confidence = policy.skippable_confidence;
  context.episode = episode;
  context.show = show;
  auto titled = chapter_titles::title_chapters(settings, data_dir, out.chapters, spent_usd, context, false, wait);
  out.chapters = std::move(titled.chapters);
  out.usage = titled.usage;
  return out;
}

ChaptersStepResult chapters_and_titles(const AppState& state, std::int64_t job_id,
                                       const processing::Processing& settings, const ChaptersStepInput& input,
                                       const processing::Sleeper& wait) {
  main::set_job_phase(state, "titling chapters");
  const double spent = spool::provider_spent_usd(state.spool, settings.chapter_titles.provider);
  std::optional<std::string> episode;
  // An empty title or the literal "proxy fetch" is no episode name, so the titler gets none.
  if (!input.title.empty() && input.title != "proxy fetch") episode = input.title;
  auto titled = derive_titled_chapters(settings, state.config->data_dir, input.cues, input.segments, episode,
                                       input.show, spent, wait);
  ChaptersStepResult out;
  // Usage is present only when titling reported some; without it no stage row is written.
  if (titled.usage) {
    state.spool.with([&](Spool& s) {
      spool::insert_processing_stage(s, job_id, "chapterTitles", settings.chapter_titles, *titled.usage);
    });
  }
  // Chapters already embedded in the audio keep their place, so the derived ones are only
  // suggested. One of the two output lists therefore stays empty.
  if (input.has_embedded_chapters) {
    out.suggested_chapters = std::move(titled.chapters);
  } else {
    out.chapters = std::move(titled.chapters);
  }
  out.no_chapters = std::move(titled.note);
  out.usage = titled.usage;
  out.content_spans = content_spans(input.segments, input.duration, settings.classification_policy);
  // The check comes after the usage row is stored, so a cancellation noticed here does not lose
  // the record of what titling used.
  main::check_cancel_requested(state);
  return out;
}

}  // namespace quillfen::worker
