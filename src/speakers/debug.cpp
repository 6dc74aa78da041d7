/*
 * Runs one diarization over an audio file and reports it as JSON: timings, turns and voice
 * similarity, then scores against a reference, then a trial of naming against a scratch library.
 * `diarize_bench` drives it: options are checked before models are prepared, the audio is decoded
 * and clipped, and one result feeds both `build_report` and `end_to_end`. Speaker indices refer to
 * the same clusters throughout, so per-speaker lists are kept at the length of `embeddings`.
 */
#include "speakers/debug.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio.h"
#include "config.h"
#include "models.h"
#include "platform/error.h"
#include "platform/json.h"
#include "platform/os.h"
#include "platform/text_utf8.h"
#include "speakers/eval.h"
#include "text_unicode.h"
#include "speakers/library.h"
#include "speakers/naming.h"
#include "speakers/stage.h"
#include "speakers/step.h"

namespace quillfen::json {

template <>
struct Shape<speakers::debug::Reference> {
  using T = speakers::debug::Reference;
  static constexpr std::string_view name = "Reference";
  static constexpr auto fields =
      std::tuple{defaulted("clipOffsetSeconds", &T::clip_offset_seconds), defaulted("speakers", &T::speakers),
                 required("turns", &T::turns)};
};

}  // namespace quillfen::json

namespace quillfen::speakers::debug {

namespace {

constexpr std::size_t kInputLimit = std::size_t{1} << 30;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A number that is not finite goes out as null.
nlohmann::json number(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

std::string read_text(const std::filesystem::path& path) {
  return with_context(fmt::format("reading {}", path.string()), [&] { return os::read_file(path, kInputLimit); });
}

// The path with every link followed, a dangling one too, so that a link to
// a library file not made yet still names that file.
std::filesystem::path resolved(std::filesystem::path p) {
  std::error_code ec;
  // The cap of 40 hops ends a loop of links. A relative target counts from the directory of its
  // link, not from the working directory, hence `parent_path()`.
  for (int hops = 0; hops < 40 && std::filesystem::is_symlink(p, ec); ++hops) {
    const auto target = std::filesystem::read_symlink(p, ec);
    if (ec) break;
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  // Resolves the part of the path that exists and only normalises the rest, so a file not made yet
  // still gets a comparable path.
  const auto canonical = std::filesystem::weakly_canonical(p, ec);
  return ec ? std::filesystem::absolute(p, ec).lexically_normal() : canonical;
}

}  // namespace

// Trims the id and takes `default` as the first preset in the list. An unknown id throws, naming
// the known ones.
const diarize::DiarizationPreset& select_preset(std::string_view model) {
  const std::string_view id = utf8::trim(model);
  const auto all = diarize::presets();
  if (id == "default") return all.front();
  if (const auto* p = diarize::find_preset(id)) return *p;
  nlohmann::json known = nlohmann::json::array();
  for (const auto& p : all) known.push_back(std::string(p.id));
  std::string list = "[";
  for (std::size_t i = 0; i < known.size(); ++i) list += (i ? ", " : "") + known[i].dump();
  list += "]";
  throw Error(fmt::format("unknown diarization model {}; known: {}", nlohmann::json(std::string(id)).dump(), list));
}

const diarize::DiarizationPreset& check_options(const cli::Diarize& options,
                                                const std::filesystem::path& daemon_data_dir) {
  const auto& preset = select_preset(options.model);
  // Written as a negated range test so that NaN is refused too; 0 is refused and 1 is accepted.
  if (options.shift && !(*options.shift > 0.0f && *options.shift <= 1.0f))
    throw Error("--shift must be above 0 and at most 1");
  // Both paths are resolved first, so a link or a relative path to the daemon's file is caught as
  // well.
  if (options.library) {
    // The run writes persons and rows without the daemon's library lock, so
    // it must never be pointed at the daemon's own file.
    if (resolved(library::library_path(daemon_data_dir)) == resolved(*options.library))
      throw Error("--library must name a scratch file, not the daemon's speaker library");
  }
  return preset;
}

Reference parse_reference(std::string_view text) { return json::read<Reference>(text); }

Reference read_reference(const std::filesystem::path& path) { return parse_reference(read_text(path)); }

// Accepts either a bare array of cues or an object that holds one under `cues`; other keys of the
// object are ignored.
std::vector<Cue> parse_cues(std::string_view text) {
  const nlohmann::json doc = nlohmann::json::parse(text);
  if (doc.is_object() && doc.contains("cues")) return json::from_value<std::vector<Cue>>(doc["cues"]);
  return json::from_value<std::vector<Cue>>(doc);
}

// Moves cues and their words from episode time to clip time. With start 60, a cue 55 to 60 is
// dropped and a cue 58 to 63 becomes -2 to 3: a cue that straddles the start is kept whole, so
// negative times can occur.
std::vector<Cue> shift_cues_to_clip(std::vector<Cue> cues, double start) {
  std::vector<Cue> kept;
  for (Cue& c : cues) {
    if (!(c.end > start)) continue;
    c.start -= start;
    c.end -= start;
    if (c.words)
      for (Word& w : *c.words) {
        w.start -= start;
        w.end -= start;
      }
    kept.push_back(std::move(c));
  }
  return kept;
}

std::vector<Span> word_spans(const std::vector<Cue>& cues) {
  std::vector<Span> out;
  for (const Cue& c : cues)
    if (c.words)
      for (const Word& w : *c.words) out.emplace_back(w.start, w.end);
  return out;
}

std::vector<std::pair<Span, std::optional<std::uint32_t>>> cue_speaker_spans(const assign::AssignedCues& assigned) {
  std::vector<std::pair<Span, std::optional<std::uint32_t>>> out;
  const std::size_t n = std::min(assigned.cues.size(), assigned.speakers.size());
  for (std::size_t i = 0; i < n; ++i)
    out.push_back({{assigned.cues[i].start, assigned.cues[i].end}, assigned.speakers[i]});
  return out;
}

double round_centi(double x) { return std::round(x * 100.0) / 100.0; }

// Builds the report in three stages with an early return between them: the run alone, then the
// reference scores, then the word scores. A missing key thus tells which input was not given.
// Reference times are compared directly with the run's, so they must count from the start of the
// clip.
nlohmann::json build_report(const BenchRun& run, const std::optional<Reference>& reference,
                            const std::optional<std::vector<Cue>>& cues) {
  const auto& result = run.result;
  const std::size_t k = result.embeddings.size();
  nlohmann::json r = nlohmann::json::object();
  r["model"] = run.model;
  r["threads"] = run.threads;
  r["threshold"] = number(run.threshold);
  r["audioSeconds"] = number(run.audio_seconds);
  r["decodeSeconds"] = number(run.decode_seconds);
  r["diarizeSeconds"] = number(result.seconds);
  // Below 1 means faster than real time: 30 s of work on 600 s of audio gives 0.05. The floor of
  // 1e-9 avoids a division by zero for empty audio.
  r["realtimeFactor"] = number(result.seconds / std::max(run.audio_seconds, 1e-9));
  r["speakers"] = k;
  std::vector<double> speaking(k, 0.0);
  for (const auto& t : result.turns)
    if (t.speaker < k) speaking[t.speaker] += t.end - t.start;
  nlohmann::json speaking_json = nlohmann::json::array();
  for (double s : speaking) speaking_json.push_back(number(s));
  r["speakingSeconds"] = speaking_json;
  nlohmann::json consistency = nlohmann::json::array();
  for (float c : result.consistency) consistency.push_back(number(c));
  r["consistency"] = consistency;
  r["turns"] = result.turns.size();
  nlohmann::json spans = nlohmann::json::array();
  for (const auto& t : result.turns)
    spans.push_back(nlohmann::json::array({t.speaker, number(round_centi(t.start)), number(round_centi(t.end))}));
  r["turnSpans"] = spans;
  nlohmann::json cross = nlohmann::json::array();
  // Each pair is listed once, as i < j, and a pair with a missing embedding is left out.
  // Embeddings of different length cannot be compared and get -1.
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = i + 1; j < k; ++j) {
      const auto& a = result.embeddings[i];
      const auto& b = result.embeddings[j];
      if (!a || !b) continue;
      float dot = -1.0f;
      if (a->size() == b->size()) {
        dot = 0.0f;
        for (std::size_t d = 0; d < a->size(); ++d) dot += (*a)[d] * (*b)[d];
      }
      cross.push_back(nlohmann::json::array({i, j, number(dot)}));
    }
  r["crossSimilarity"] = cross;

  if (!reference) return r;
  nlohmann::json purity = nlohmann::json::object();
  for (std::size_t i = 0; i < k; ++i) {
    // Seconds of this speaker's turns that fall on each reference name: a turn 10 to 20 against A
    // 5 to 14 and B 14 to 25 gives A 4 and B 6. A speaker who meets no reference turn still gets
    // an empty entry.
    std::map<std::string, double> table;
    for (const auto& t : result.turns) {
      if (t.speaker != i) continue;
      for (const auto& ref : reference->turns) {
        const double overlap = std::min(t.end, ref.end) - std::max(t.start, ref.start);
        if (overlap > 0) table[ref.speaker] += overlap;
      }
    }
    nlohmann::json entry = nlohmann::json::object();
    for (const auto& [name, secs] : table) entry[name] = number(secs);
    purity[std::to_string(i)] = entry;
  }
  r["purity"] = purity;
  // The mapping from this first scoring is used again for the word accuracy below; the second
  // scoring, with 0.0 in place of 0.25, supplies only its error rate.
  const auto scored = eval::score_diarization(reference->turns, result.turns, std::nullopt, 0.25);
  r["der"] = eval::score_to_json(scored);
  r["derNoCollar"] = number(eval::score_diarization(reference->turns, result.turns, std::nullopt, 0.0).der);

  if (!cues) return r;
  // Cues are in the time of the whole episode while turns count from the clip, so they are shifted
  // on a copy first.
  std::vector<Cue> kept = shift_cues_to_clip(*cues, run.clip_start);
  r["cuesIn"] = kept.size();
  const assign::AssignedCues assigned = assign::assign_speakers(std::move(kept), result.turns);
  r["cuesOut"] = assigned.cues.size();
  const auto accuracy = eval::word_speaker_accuracy(word_spans(assigned.cues), cue_speaker_spans(assigned),
                                                    reference->turns, scored.mapping);
  r["wordSpeakerAccuracy"] = number(accuracy.accuracy);
  r["wordsScored"] = accuracy.scored;
  return r;
}

// Appends to `persons` and skips a name already there, so the first call wins: reading the item
// before the channel keeps the item's role and link. Entries without a text name are passed over,
// and a missing role counts as `host`.
void read_persons(const nlohmann::json& value, bool from_item, std::vector<feed::FeedPerson>& persons) {
  if (!value.is_array()) return;
  for (const auto& p : value) {
    if (!p.is_object() || !p.contains("name") || !p["name"].is_string()) continue;
    const std::string name = p["name"].get<std::string>();
    if (std::any_of(persons.begin(), persons.end(), [&](const auto& q) { return q.name == name; })) continue;
    feed::FeedPerson person;
    person.name = name;
    person.role = "host";
    if (p.contains("role") && p["role"].is_string()) person.role = text::to_lower_unicode(p["role"].get<std::string>());
    if (p.contains("href") && p["href"].is_string()) person.href = p["href"].get<std::string>();
    person.from_item = from_item;
    persons.push_back(std::move(person));
  }
}

namespace {

// A decimal signed 64-bit integer with an optional sign, in the integer
// reader's own words on failure.
std::int64_t parse_cluster(std::string_view text) {
  if (text.empty()) throw Error("cannot parse integer from empty string");
  std::string_view digits = text;
  const bool negative = digits.front() == '-';
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw Error("invalid digit found in string");
  std::int64_t v = 0;
  // `from_chars` takes a minus sign but no plus, so the sign is stripped and only a minus is put
  // back: `+7` is read as `7` and `-3` as `-3`.
  const std::string signed_text = (negative ? "-" : "") + std::string(digits);
  const auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), v);
  if (ec == std::errc::result_out_of_range)
    throw Error(negative ? "number too small to fit in target type" : "number too large to fit in target type");
  (void)end;
  return v;
}

nlohmann::json nullable(const std::optional<double>& v) { return v ? number(*v) : nlohmann::json(nullptr); }

}  // namespace

// Plays the naming steps of an episode against `library_file`, which it writes to. The order
// matters: voices are matched against the library as it stood before the run, the rows are stored,
// and only then are the confirmations applied, as these refer to clusters of the stored run.
nlohmann::json end_to_end(const cli::Diarize& options, const diarize::DiarizationPreset& preset,
                          const diarize::DiarizationResult& result, const std::filesystem::path& library_file) {
  std::vector<Cue> cues;
  if (options.cues) cues = parse_cues(os::read_file(*options.cues, kInputLimit));
  assign::AssignedCues assigned = assign::assign_speakers(std::move(cues), result.turns);
  const std::size_t k = result.embeddings.size();
  std::vector<double> seconds(k, 0.0);
  for (const auto& t : result.turns)
    if (t.speaker < k) seconds[t.speaker] += t.end - t.start;

  std::vector<feed::FeedPerson> persons;
  if (options.persons) {
    const nlohmann::json doc = nlohmann::json::parse(os::read_file(*options.persons, kInputLimit));
    if (doc.is_array()) {
      read_persons(doc, true, persons);
    } else if (doc.is_object()) {
      if (doc.contains("itemPersons")) read_persons(doc["itemPersons"], true, persons);
      if (doc.contains("channelPersons")) read_persons(doc["channelPersons"], false, persons);
    }
  }

  sqlite::Connection db = library::open_library(library_file);
  const library::MatchThresholds thresholds{preset.identify_threshold, preset.unsure_threshold, 0.06f};
  std::vector<std::optional<library::VoiceprintMatch>> matches;
  // One entry per cluster, empty where there is no embedding, so that the index stays the cluster
  // number.
  for (const auto& e : result.embeddings)
    matches.push_back(e ? library::load_voiceprints(db, preset.id, *e, thresholds) : std::nullopt);

  naming::NamingInput input;
  input.cues = assigned.cues;
  input.cue_speakers = assigned.speakers;
  input.seconds = seconds;
  input.feed_persons = persons;
  input.matches = matches;
  input.speaker_count = k;
  const std::vector<naming::SpeakerName> names = naming::name_from_transcript(input);

  const stage::Diarization d{result.turns, result.embeddings, result.consistency};
  std::vector<library::RunSpeaker> rows;
  for (auto& row : stage::learn_rows(names, matches, thresholds, true, false, seconds, d, std::string(preset.id))) {
    row.speaker.learn = false;
    rows.push_back(std::move(row.speaker));
  }
  // The same id must reach both `store_run` and `confirm_speaker`, or a confirmation would look
  // for its cluster in another episode.
  const std::string episode = options.episode_id.value_or("debug-episode");
  library::store_run(db, episode, std::nullopt, std::nullopt, rows);

  for (const std::string& value : options.confirm) {
    // Cuts at the first `=` and trims both sides: `2 = A=B` gives cluster 2 and the name `A=B`.
    const auto eq = value.find('=');
    if (eq == std::string::npos) throw Error("--confirm wants <cluster>=<name>");
    const std::int64_t cluster = parse_cluster(utf8::trim(std::string_view(value).substr(0, eq)));
    const quillfen::api::PersonBody person{std::string(utf8::trim(std::string_view(value).substr(eq + 1))), {}, {}};
    library::confirm_speaker(db, episode, cluster, person);
  }

  // Built from the local rows, which the confirmations above do not touch; `person_stats` below is
  // read after the confirmations.
  nlohmann::json named = nlohmann::json::array();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    nlohmann::json unsure = nullptr;
    if (i < names.size() && names[i].library)
      unsure = {{"name", names[i].library->name}, {"score", number(names[i].library->score)}};
    const double secs = i < seconds.size() ? seconds[i] : 0.0;
    named.push_back({{"cluster", row.cluster},
                     {"label", row.label},
                     {"state", std::string(library::state_text(row.state))},
                     {"source", row.source},
                     {"confidence", nullable(row.confidence)},
                     {"seconds", number(std::round(secs))},
                     {"unsure", unsure}});
  }
  nlohmann::json library_matches = nlohmann::json::array();
  for (std::size_t i = 0; i < matches.size(); ++i) {
    nlohmann::json match = nullptr;
    if (const auto& m = matches[i])
      match = {{"name", m->name},
               {"score", number(m->score)},
               {"second", number(m->second)},
               {"state", std::string(library::state_text(m->state))}};
    library_matches.push_back({{"cluster", i}, {"match", match}});
  }
  return {{"named", named},
          {"libraryMatches", library_matches},
          {"library", json::to_value(library::person_stats(db))}};
}

// Returns the report with a closing newline, or an empty string once it has been written to
// `options.output`.
std::string diarize_bench(const cli::Diarize& options) {
  const auto& preset = check_options(options, options.library ? config::data_dir() : std::filesystem::path{});
  const auto models = models::models_dir();
  diarize::prepare_models(preset, models, {});

  const auto t0 = std::chrono::steady_clock::now();
  diarize::AudioSamples audio = audio::decode_to_samples(options.file);
  const double decode_seconds = seconds_since(t0);

  double clip_start = 0;
  if (options.start || options.duration) {
    const double rate = audio.sample_rate;
    // Seconds to whole samples, rounded down: 1.5 s at 16000 Hz is 24000. Negative and non-finite
    // values give 0, and the cap at 1e18 keeps the cast to an integer in range.
    auto samples_of = [&](double secs) {
      const double n = std::floor(secs * rate);
      return std::isfinite(n) && n > 0 ? static_cast<std::size_t>(std::min(n, 1e18)) : std::size_t{0};
    };
    const std::size_t total = audio.samples.size();
    // Both ends are held within the audio: from a 100 s file, start 90 with duration 20 yields the
    // last 10 s.
    const std::size_t first = std::min(samples_of(options.start.value_or(0)), total);
    std::size_t end = total;
    if (options.duration) end = std::min(first + samples_of(*options.duration), total);
    audio.samples = std::vector<float>(audio.samples.begin() + static_cast<std::ptrdiff_t>(first),
                                       audio.samples.begin() + static_cast<std::ptrdiff_t>(end));
    clip_start = options.start.value_or(0);
  }

  diarize::DiarizeOptions d;
  // A count of 0 is treated like none given. `hardware_concurrency()` may itself return 0 when the
  // number is unknown, and that value is passed on as it is.
  d.threads = options.threads && *options.threads > 0
                  ? static_cast<std::uint32_t>(*options.threads)
                  : stage::diarization_threads(std::thread::hardware_concurrency());
  // Capped before the cast, since 4294967297 would otherwise wrap round to 1 speaker.
  if (options.speakers) d.speakers = static_cast<std::uint32_t>(std::min<std::uint64_t>(*options.speakers, UINT32_MAX));
  d.threshold = options.threshold;
  d.merge = options.merge;
  d.shift = options.shift;

  BenchRun run;
  run.model = std::string(preset.id);
  run.threads = d.threads;
  run.threshold = options.threshold.value_or(preset.clustering_threshold);
  run.audio_seconds = audio.sample_rate == 0 ? 0.0 : static_cast<double>(audio.samples.size()) / audio.sample_rate;
  run.decode_seconds = decode_seconds;
  run.clip_start = clip_start;
  run.result = diarize::diarize(audio, preset, models, d);

  std::optional<Reference> reference;
  if (options.reference) reference = read_reference(*options.reference);
  std::optional<std::vector<Cue>> cues;
  if (reference && options.cues) cues = parse_cues(os::read_file(*options.cues, kInputLimit));

  nlohmann::json report = build_report(run, reference, cues);
  if (options.library) report["endToEnd"] = end_to_end(options, preset, run.result, *options.library);
  const std::string text = report.dump(2);
  if (options.output) {
    os::write_file_atomic(*options.output, text, 0644);
    return {};
  }
  return text + "\n";
}

}  // namespace quillfen::speakers::debug

namespace quillfen::speakers::eval {

// Judges each word by its midpoint. Words outside the reference are not scored, while a word in a
// cue without a speaker, or in no cue, counts as wrong. With 10 words, 8 of them in reference
// turns and 6 of those matched, the result is 0.75 with 8 scored.
WordAccuracy word_speaker_accuracy(
    const std::vector<std::pair<double, double>>& words,
    const std::vector<std::pair<std::pair<double, double>, std::optional<std::uint32_t>>>& cues,
    const std::vector<RefTurn>& reference, const std::vector<std::pair<std::uint32_t, std::string>>& mapping) {
  std::uint64_t scored = 0, correct = 0;
  for (const auto& [ws, we] : words) {
    const double mid = (ws + we) * 0.5;
    // Turns are half open, so a midpoint on a shared boundary belongs to the later turn; where
    // turns overlap, the first in the list decides.
    const auto ref = std::find_if(reference.begin(), reference.end(),
                                  [&](const RefTurn& t) { return t.start <= mid && mid < t.end; });
    if (ref == reference.end()) continue;
    ++scored;
    const auto cue = std::find_if(cues.begin(), cues.end(), [&](const auto& c) {
      return c.first.first <= mid && mid < c.first.second;
    });
    if (cue == cues.end() || !cue->second) continue;
    // Clusters are numbers and reference speakers are names, so the two meet through the mapping;
    // a cluster absent from it is never correct.
    const auto named = std::find_if(mapping.begin(), mapping.end(),
                                    [&](const auto& m) { return m.first == *cue->second; });
    if (named != mapping.end() && named->second == ref->speaker) ++correct;
  }
  return {scored == 0 ? 0.0 : static_cast<double>(correct) / static_cast<double>(scored), scored};
}

}  // namespace quillfen::speakers::eval
