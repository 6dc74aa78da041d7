/*
 * Turns a diarization run into named cues and a stored learning record. Cues are first assigned to
 * speaker indexes, then evidence is gathered from the feed, a publisher transcript, voiceprint
 * matches and optionally a language model, and one naming call weighs it all. The speaker index
 * ties everything together: seconds, matches, names and rows are all addressed by it. The model
 * request is the optional part, and its ordinary failures end as missing names. Learning comes
 * last because it needs the final names.
 */
#include "speakers/stage.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>


#include "errors.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/text_utf8.h"
#include "processing/requests.h"
#include "speakers/assign.h"
#include "speakers/settings.h"

namespace quillfen::speakers::stage {
namespace {

constexpr std::string_view kLog = "quillfen::speakers::stage";

// Accepts decimal digits with one optional leading plus; an empty key, a lone "+", a sign of minus
// or any other character gives nullopt.
std::optional<std::uint64_t> parse_index(const std::string& key) {
  std::string_view s = key;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. For 18446744073709551615 the last digit 5 leaves a
    // limit of 1844674407370955161, which v just meets, so it passes; a last digit of 6 lowers the
    // limit by one and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Sends one chat completion and reads the names from it. Every problem is thrown, and model_naming
// decides which of them may be swallowed.
ModelNames ask_model(const naming::NamingInput& input, const processing::Processing& settings,
                     const std::filesystem::path& data_dir, const processing::Sleeper& sleep) {
  const auto& stage = settings.classification;
  const auto prompt = naming::build_llm_prompt(input);
  const auto& provider = processing::find_stage_provider(settings, stage);
  // A model without a configured price gets a default Price rather than stopping the request.
  const auto price = processing::price_for_model(settings, stage.model).value_or(processing::Price{});
  const auto client = processing::provider_client(processing::kProviderTimeout);
  const std::string url = processing::provider_url(provider.base_url, "chat/completions");
  const std::string key = processing::provider_key_for(data_dir, provider, url);

  nlohmann::json body = nlohmann::json::object();
  body["model"] = stage.model;
  body["temperature"] = 0.0;
  body["response_format"] = {{"type", "json_object"}};
  body["messages"] = nlohmann::json::array({{{"role", "system"}, {"content", prompt.system}},
                                            {{"role", "user"}, {"content", prompt.user}}});
  const std::string text = json::dump(body);

  const auto start = std::chrono::steady_clock::now();
  // The lambda builds a fresh request for each attempt from the same serialized body. The start
  // time is taken before the first attempt, so time measured from it includes the retries and
  // their waits.
  auto reply = processing::send_with_retries(
      client, [&] { return http::ClientRequest::post(url).bearer(key).json(text); }, sleep);
  processing::check_provider_status(reply, "model");

  const nlohmann::json answer = with_context("model provider returned invalid JSON", [&] { return json::parse(reply.body); });
  // Points into answer, which therefore has to stay alive and unchanged until the content is
  // parsed. Each level is checked for its type first, so an unexpected shape ends in the "no
  // content" error below.
  const nlohmann::json* content = nullptr;
  if (answer.is_object()) {
    auto choices = answer.find("choices");
    if (choices != answer.end() && choices->is_array() && !choices->empty()) {
      const auto& first = (*choices)[0];
      if (first.is_object()) {
        auto message = first.find("message");
        if (message != first.end() && message->is_object()) {
          auto c = message->find("content");
          if (c != message->end() && c->is_string()) content = &*c;
        }
      }
    }
  }
  if (!content) throw Error("model provider returned no content");
  nlohmann::json parsed;
  try {
    // The content is a string that itself holds JSON, hence a second parse after that of the
    // reply.
    parsed = json::parse(content->get_ref<const std::string&>());
  } catch (const std::exception& e) {
    throw Error("model provider returned invalid JSON", e);
  }
  ModelNames out;
  // Usage is taken whether or not usable names follow, so a reply whose names are all rejected
  // still counts.
  out.usage = processing::usage_from_response(answer, 0, start, price);
  out.names = parse_model_reply(parsed, input.speaker_count);
  return out;
}

}  // namespace

std::map<std::size_t, std::string> parse_model_reply(const nlohmann::json& content, std::size_t n) {
  std::map<std::size_t, std::string> out;
  if (!content.is_object()) return out;
  auto speakers = content.find("speakers");
  if (speakers == content.end() || !speakers->is_object()) return out;
  // Two keys can mean the same index, and the later one wins: "+1" sorts before "1", so the plain
  // form overwrites it.
  for (auto& [key, value] : speakers->items()) {  // ascending key order
    auto index = parse_index(key);
    if (!index || *index >= n || !value.is_string()) continue;
    auto name = utf8::trim(value.get_ref<const std::string&>());
    // The limit counts UTF-8 bytes, not characters, so 61 two-byte letters (122 bytes) are already
    // too long.
    if (name.empty() || name.size() > 120) continue;
    out[static_cast<std::size_t>(*index)] = std::string(name);
  }
  return out;
}

std::optional<ModelNames> model_naming(const naming::NamingInput& input, const processing::Processing& settings,
                                       const std::filesystem::path& data_dir, const processing::Sleeper& sleep) {
  if (settings.classification.provider == "local") return std::nullopt;
  // Checked before any request is built, so an episode without a major speaker costs nothing.
  if (naming::major_speakers(input.seconds).empty()) return std::nullopt;
  try {
    return ask_model(input, settings, data_dir, sleep);
  } catch (const JobCancelled&) {
    // A cancel has to reach the job; the general handler below would log it as a skipped naming
    // and let the stage carry on.
    throw;
  } catch (const std::exception& e) {
    log::info(kLog, fmt::format("speaker naming by the owner's model skipped: {}", e.what()));
    return std::nullopt;
  }
}

// Builds one row per entry of names. The other per-speaker vectors may be shorter: a missing entry
// counts as no match, zero seconds, not consistent or no voiceprint, which keeps such a speaker
// from teaching the library.
std::vector<library::LearnSpeaker> learn_rows(const std::vector<naming::SpeakerName>& names,
                                              const std::vector<std::optional<library::VoiceprintMatch>>& matches,
                                              const library::MatchThresholds& thresholds, bool library_on,
                                              bool auto_learn, const std::vector<double>& seconds,
                                              const Diarization& diarization, const std::string& preset_id) {
  std::vector<library::LearnSpeaker> rows;
  // Recognition alone must clear identification by a margin to count as strong: with the default
  // 0.62 the bar is 0.70, so 0.65 identifies a voice but does not teach it.
  const float strong_score = thresholds.identify + 0.08f;
  for (std::size_t k = 0; k < names.size(); ++k) {
    const auto& name = names[k];
    const auto* m = k < matches.size() && matches[k] ? &*matches[k] : nullptr;
    const double secs = k < seconds.size() ? seconds[k] : 0.0;
    // A speaker without a consistency value never contributes.
    const bool consistent = k < diarization.consistency.size() && diarization.consistency[k] >= 0.6f;
    const bool has_voiceprint = k < diarization.voiceprints.size() && diarization.voiceprints[k].has_value();

    const bool strong = (m && m->state == library::SpeakerState::Identified && m->score >= strong_score) ||
                        name.from_feed || name.source.find("publisher") != std::string::npos;
    // All conditions must hold together. A feed name with confidence 0.85, 75 seconds of speech
    // and consistency 0.7 contributes; the same speaker with 50 seconds does not.
    const bool contributes = library_on && auto_learn && name.kind == naming::NameKind::Evidence &&
                             name.confidence >= 0.8 && secs >= 60.0 && consistent && strong;

    library::LearnSpeaker row;
    auto& s = row.speaker;
    s.cluster = static_cast<std::int64_t>(k);
    s.label = name.label;
    s.source = name.source;
    s.confidence = name.confidence;
    // The row is tied to the matched person only if the final label agrees. When other evidence
    // chose a different name, the match survives only as a score.
    if (m && m->state == library::SpeakerState::Identified && m->name == name.label) s.person_id = m->person_id;
    if (name.library) s.candidate_person_id = name.library->person_id;
    if (m) s.match_score = static_cast<double>(m->score);
    s.seconds = secs;
    for (auto& span : naming::speaker_spans(diarization.turns, static_cast<std::uint32_t>(k))) s.segments.push_back(span);
    s.model = preset_id;
    // Stored even for speakers that do not contribute, as long as the library is on.
    if (library_on && has_voiceprint) s.embedding = diarization.voiceprints[k];
    s.learn = contributes;
    s.state = name.kind == naming::NameKind::Evidence  ? library::SpeakerState::Identified
              : name.kind == naming::NameKind::Library ? library::SpeakerState::Unsure
                                                       : library::SpeakerState::Unknown;
    // Person details travel only with a contributing row, so a weak name brings none.
    if (contributes && name.person) row.person = quillfen::api::PersonBody{name.person->name, name.person->url, std::nullopt};
    rows.push_back(std::move(row));
  }
  return rows;
}

// The steps run in a fixed order, since each feeds the next. The input's cues are moved out early,
// while d keeps referring to its diarization until the end.
NamingOutcome name_speakers(StageInput input, const StageOptions& options) {
  const std::filesystem::path data_dir = input.data_dir;
  const Settings settings = api::load_settings(data_dir);
  const Diarization& d = input.diarization;
  const std::size_t n = d.voiceprints.size();

  auto assigned = assign::assign_speakers(std::move(input.cues), d.turns);

  std::vector<double> seconds(n, 0.0);
  for (auto& t : d.turns)
    if (t.speaker < n) seconds[t.speaker] += t.end - t.start;

  const auto evidence = feed::episode_evidence(input.episode, options.feed);
  std::optional<std::vector<feed::JsonSegment>> publisher;
  // Stays nullopt when the feed lists no transcript; otherwise the fetchers from the options are
  // used, with the real ones as fallback.
  if (!evidence.transcripts.empty()) {
    publisher = feed::publisher_transcript(
        evidence, input.episode, options.feed.fetch ? options.feed.fetch : feed::Fetcher(feed::fetch_feed),
        options.feed.fetch_private ? options.feed.fetch_private : feed::PrivateFetcher(feed::fetch_private_feed));
  }

  const library::MatchThresholds thresholds{input.preset.identify, input.preset.unsure, 0.06f};
  // Starts as n empty matches, so the vector has one entry per speaker even when the library is
  // off.
  std::vector<std::optional<library::VoiceprintMatch>> matches(n);
  if (settings.library) matches = library::match_episode(data_dir, input.preset.id, d.voiceprints, thresholds);

  naming::NamingInput in;
  in.cues = std::move(assigned.cues);
  in.cue_speakers = std::move(assigned.speakers);
  // Seconds and matches are copied, not moved, because learn_rows reads them again after the
  // naming.
  in.seconds = seconds;
  in.feed_persons = evidence.persons;
  in.matches = matches;
  in.speaker_count = n;
  in.show_title = input.episode.show;
  in.publisher_segments = std::move(publisher);

  processing::Usage usage;
  if (settings.model_naming) {
    if (auto model = model_naming(in, input.processing, data_dir, options.sleep)) {
      // Has to be set before name_from_transcript, which takes the model's names as one more
      // input.
      in.model_names = std::move(model->names);
      usage = model->usage;
    }
  }

  auto names = naming::name_from_transcript(in);

  const std::size_t labelled = std::min(in.cues.size(), in.cue_speakers.size());
  for (std::size_t i = 0; i < labelled; ++i) {
    const auto& k = in.cue_speakers[i];
    // A cue without a speaker, or with an index outside the voiceprints, loses any label it came
    // with. Indexing names here relies on one name for each of the n speakers.
    if (k && *k < n) {
      in.cues[i].speaker = names[*k].label;
    } else {
      in.cues[i].speaker.reset();
    }
  }

  library::LearnRequest request;
  request.episode_id = input.episode.id;
  request.episode_title = input.episode.title;
  request.show_title = input.episode.show;
  request.speakers = learn_rows(names, matches, thresholds, settings.library, settings.auto_learn, seconds, d,
                                input.preset.id);
  request.retention_days = settings.retention_days;
  // Called even when the library setting is off; the rows then carry no embedding and no learn
  // flag.
  library::learn_episode(data_dir, request);

  return {std::move(in.cues), std::move(names), usage};
}

}  // namespace quillfen::speakers::stage
