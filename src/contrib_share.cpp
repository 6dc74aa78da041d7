// Whether an episode may be shared at all, what of its result there is to
// share, and the three entry points that share it: the automatic run after
// a delivery, the dashboard's request and `retitle --crowd`.
#include <fmt/format.h>

#include "app_state.h"
#include "contrib.h"
#include "episode_key.h"
#include "language.h"
#include "platform/ascii.h"
#include "platform/detached.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/text_utf8.h"
#include "platform/url.h"
#include "speakers/privacy.h"
#include "spool.h"
#include "spool/private_episodes.h"
#include "spool/results.h"
#include "transcript.h"

namespace quillfen::contrib {

namespace {

// Passed as the first argument of the log calls in run_share_task and share_fingerprint, so both
// kinds of line carry the same target.
constexpr std::string_view kTarget = "quillfen::contrib";
constexpr auto kListAge = std::chrono::seconds(300);

constexpr std::string_view kNoAcceptance =
    "Tavro shares nothing with the crowd until you accept the community guidelines (dashboard → Sharing → "
    "Community guidelines). Nothing was sent.";
// Used both by private_feed_verdict and by settle, so a feed recognised at either stage is
// reported in the same words.
constexpr std::string_view kStaysOnAccount = "private feed: its work stays on your account unless you opt this show in";
constexpr std::string_view kShowOff =
    "private feed: sharing is off for this show (it stays on your account) — opt it in per show in your Quillfen "
    "settings";
// Two cases end here: an episode with a feed to compare but no list to compare it with, and a
// private episode whose feed list failed to load.
constexpr std::string_view kCouldNotConfirm =
    "could not confirm this is not one of your private feeds, so it was not shared";

// An episode that passed the verdict: its crowd key and, for a private
// episode, its context.
struct Keyed {
  std::string crowd_key;
  std::optional<PrivateFeedContext> context;
};

using Settled = std::variant<std::vector<CrowdSubmission>, Keyed>;

// The verdict and, when the episode may be shared, its key (steps 2 to 4 of
// a sharing run). Held-back kinds are recorded and returned.
Settled settle(const AppState& state, const DeviceClient& client, std::string_view episode_id,
               const std::vector<std::string_view>& kinds, private_feeds::PrivateFeedCache& cache) {
  // 1. What this daemon's records say.
  bool unreadable = false, private_row = false;
  // A failed read is kept apart from a missing row. Taken as "no row", it would let the episode go
  // on to the catalogue and perhaps come out as public.
  try {
    private_row = state.spool.with([&](Spool& s) { return spool::private_episode(s, episode_id); }).has_value();
  } catch (const std::exception&) {
    unreadable = true;
  }
  // 2. What the catalogue says, only for an episode that is not ours.
  std::optional<Episode> catalogue;
  // In the two skipped cases private_feed_verdict decides before it looks at the catalogue, so the
  // request would change nothing.
  if (!unreadable && !private_row) {
    try {
      catalogue = client.episode(episode_id);
    } catch (const std::exception&) {
      // Not found or not reachable: the verdict treats it as private.
    }
  }
  // 3. The account's private feeds.
  std::optional<std::vector<std::string>> hashes;
  // On failure hashes stays nullopt, which is not the same as an empty list. An empty list says
  // the account has no private feeds, so nothing can match; nullopt says nobody knows, and the
  // checks below hold the episode back when that matters.
  try {
    hashes = private_feed_hashes(private_feeds::list_private_feeds(state, kListAge, cache));
  } catch (const std::exception&) {
  }
  const Verdict verdict = private_feed_verdict(episode_id, unreadable, private_row, catalogue, hashes);
  const auto held_back = [&](std::string_view reason) -> Settled {
    return record_held_back(state.spool, episode_id, kinds, reason);
  };

  switch (verdict.form) {
    case Verdict::Form::Refused:
      return held_back(verdict.reason);
    case Verdict::Form::Public: {
      // It may have become one of ours meanwhile.
      if (private_feed_context(state, episode_id, cache)) return held_back(kStaysOnAccount);
      // private_feed_verdict reaches its public answers only after it has seen a catalogue
      // episode, so this guards the dereference on the next line should that order ever change.
      if (!catalogue) throw Error("no catalogue episode for a public verdict");
      // The flag is false here and true in the private case at the end, so the flag given to the
      // key has to follow the verdict. No context goes along, which is how later steps tell a
      // public episode.
      return Keyed{episode_key::episode_key(unknown_guid_error(*catalogue), false), std::nullopt};
    }
    case Verdict::Form::Private:
      break;
  }
  // A private episode whose feed list could not be read cannot be checked
  // for the feed's login: it stays here.
  if (!hashes) return held_back(kCouldNotConfirm);
  auto context = private_feed_context(state, episode_id, cache);
  if (!context) return held_back(kStaysOnAccount);
  // The episode is held back here only when not one requested kind is allowed. With chapters
  // allowed and transcript not, a run for both goes on, and the kinds must be checked again one by
  // one. A run for chapters alone, with chapters off, stops here.
  if (std::none_of(kinds.begin(), kinds.end(), [&](std::string_view k) { return kind_allowed(*context, k); }))
    return held_back(kShowOff);
  // A private episode may have come this far without a catalogue lookup, so its guid is taken from
  // the resolved source instead.
  const Episode source = private_feeds::resolve_episode_source(state, episode_id);
  return Keyed{episode_key::episode_key(unknown_guid_error(source), true), std::move(context)};
}

// The episode's fingerprint, sent or held back; its row recorded.
CrowdSubmission share_fingerprint(const AppState& state, const DeviceClient& client, std::string_view episode_id,
                                  const Keyed& keyed, const nlohmann::json& fingerprint) {
  constexpr std::string_view kind = "fingerprint";
  // Points into keyed, so it is valid only while the caller's Keyed lives. Null means a public
  // episode.
  const PrivateFeedContext* context = keyed.context ? &*keyed.context : nullptr;
  // settle lets an episode through when at least one requested kind is allowed, so the fingerprint
  // needs its own check.
  if (context && !kind_allowed(*context, kind)) {
    return record(state.spool, episode_id,
                  skipped_row(kind, fmt::format("{}: sharing from this private feed is off in your Quillfen settings",
                                                kind)));
  }
  // Works on a copy, and assigning the key replaces any episodeGuid the fingerprint already had.
  // The value must be a JSON object, because setting a member on an array or a string throws;
  // crowd_result keeps no other sort of fingerprint.
  nlohmann::json body = fingerprint;
  body["episodeGuid"] = keyed.crowd_key;
  if (context) {
    body["feedIsPrivate"] = true;
    body["privateFeedId"] = context->subscription_id;
  }
  // Serialised once, after the last change to body, so the text that is checked is also the text
  // that is sent. A member added below this line would be missing from what goes out.
  const std::string text = json::dump(body);
  if (carries_private_material(context, body, &text))
    return record(state.spool, episode_id, skipped_row(kind, std::string(kPrivateMaterial)));
  try {
    speakers::privacy::refuse_biometric_payload("crowd fingerprint", body);
  } catch (const speakers::privacy::BiometricPayloadRefused& e) {
    return record(state.spool, episode_id, blocked_row(kind, e));
  }
  try {
    return record(state.spool, episode_id, submitted_row(kind, send_fingerprint(client, text), "submitted"));
  } catch (const std::exception& e) {
    // A failed send becomes a recorded row instead of an exception, so share_episode still goes on
    // to the other kinds. The status "blocked" selects blocked_row and anything else error_row.
    const std::string status = failure_status(e);
    log::warn(kTarget, "crowd fingerprint submission failed",
              {{"episode_id", episode_id}, {"status", status}, {"err", e.what()}});
    return record(state.spool, episode_id, status == "blocked" ? blocked_row(kind, e) : error_row(kind, e));
  }
}

// The pointer leads into the object itself, so a caller can move the value out. It must not be
// used after the object is changed or destroyed.
nlohmann::json* member_or_null(nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// No tag gives no tag, and normalising may also leave none, so callers have to test the result
// even when they passed a tag.
std::optional<std::string> normalized(const std::optional<std::string>& tag) {
  return tag ? normalize_language_tag(*tag) : std::nullopt;
}

// Null, an object or a string counts as nothing, just as [] does; an array with one element counts
// as something. Members that crowd_result left unset are null and so fall on the empty side.
bool nothing_in(const nlohmann::json& value) { return !value.is_array() || value.empty(); }

}  // namespace

// ===========================================================================
// The verdict

bool url_has_login(std::string_view text) {
  // A username alone is enough: user@host counts as a login just as user:word@host does. Text that
  // does not parse as a URL gives false.
  const auto parsed = url::try_parse(text);
  return parsed && (!parsed->username.empty() || !parsed->password.empty());
}

// Gives back the guid with surrounding whitespace removed, so " abc " and "abc" lead to the same
// key. A missing guid and one made of whitespace alone both throw, which ends the run before
// anything is sent.
std::string unknown_guid_error(const Episode& episode) {
  if (episode.guid) {
    std::string guid(utf8::trim(*episode.guid));
    if (!guid.empty()) return guid;
  }
  throw Error(
      "this episode's publisher guid is not known to this Tavro, so it cannot be keyed for the crowd (nothing was "
      "sent)");
}

// Keeps one hash per feed, in order. It must use the same short_hash as private_feed_verdict,
// which compares the hashes as plain strings.
std::vector<std::string> private_feed_hashes(const std::vector<private_feeds::PrivateFeed>& feeds) {
  std::vector<std::string> hashes;
  hashes.reserve(feeds.size());
  for (const auto& feed : feeds) hashes.push_back(private_feeds::short_hash(feed.feed_url));
  return hashes;
}

// Works from its arguments alone; settle gathers them. The order matters: unreadable records
// outrank everything, a private row needs no catalogue, and from there on a missing catalogue
// entry is refused, so the dereferences below are valid.
Verdict private_feed_verdict(std::string_view episode_id, bool records_unreadable, bool private_row,
                             const std::optional<Episode>& catalogue,
                             const std::optional<std::vector<std::string>>& feed_hashes) {
  const auto refused = [](std::string_view reason) { return Verdict{Verdict::Form::Refused, std::string(reason)}; };
  if (records_unreadable) return refused("could not read this Tavro's records for this episode, so it was not shared");
  if (private_row) return Verdict{Verdict::Form::Private, {}};
  if (!catalogue) return refused("not found in the public catalogue, so it is treated as private and not shared");
  if (catalogue->feed_login) return refused(kStaysOnAccount);
  if ((catalogue->audio_url && url_has_login(*catalogue->audio_url)) ||
      (catalogue->feed_url && url_has_login(*catalogue->feed_url))) {
    return refused("this feed needs a login, so it is treated as private and not shared");
  }
  // Holds up to two hashes that could name the episode's feed: one from the id, when it parses as
  // a private episode id, and one from the catalogue's feed URL. A match on either is enough to
  // refuse.
  std::vector<std::string> candidates;
  if (auto parts = private_feeds::parse_private_episode_id(episode_id)) candidates.push_back(ascii::lowered(parts->first));
  if (catalogue->feed_url) candidates.push_back(private_feeds::short_hash(*catalogue->feed_url));
  // With nothing to compare, the account's list is not needed, so this comes before the check for
  // a missing list.
  if (candidates.empty()) return Verdict{Verdict::Form::Public, {}};
  if (!feed_hashes) return refused(kCouldNotConfirm);
  for (const auto& c : candidates) {
    if (std::find(feed_hashes->begin(), feed_hashes->end(), c) != feed_hashes->end()) return refused(kStaysOnAccount);
  }
  return Verdict{Verdict::Form::Public, {}};
}

// ===========================================================================
// The result

CrowdResult crowd_result(const AppState& state, const DeviceClient& client, std::string_view episode_id) {
  // 1. The local result, while the job still holds it.
  if (auto local = state.spool.with([&](Spool& s) { return spool::job_result_by_episode(s, episode_id); })) {
    CrowdResult r;
    r.cues = json::to_value(local->cues);
    r.chapters = json::to_value(local->chapters);
    r.segments = json::to_value(local->segments);
    r.content_spans = json::to_value(local->content_spans);
    // Anything but an object is dropped here, because share_fingerprint writes members into it.
    if (local->fingerprint && local->fingerprint->is_object()) r.fingerprint = std::move(local->fingerprint);
    r.audio_sha256 = std::move(local->audio_sha256);
    // An unknown length leaves the field at its default and does not fail the local path, whereas
    // the account's copy below is refused without a positive duration.
    if (local->audio_seconds) r.audio_duration = *local->audio_seconds;
    // A job given its language was never detected.
    r.language = normalized(local->language ? local->language : local->detected_language);
    return r;
  }
  // 2. The account's copy.
  std::optional<std::string> job_language;
  // The language is just a fallback for the account's copy, so a failed read is dropped and the
  // run goes on without it.
  try {
    job_language = state.spool.with([&](Spool& s) { return spool::episode_language(s, episode_id); });
  } catch (const std::exception&) {
  }
  auto copy = with_context("fetching the account's copy of this episode's result",
                           [&] { return client.account_result(episode_id, std::nullopt); });
  if (!copy) {
    throw Error("No transcribed result found — neither a local one (nothing pending) nor one on the account yet.");
  }
  nlohmann::json& doc = *copy;
  // Also settles that doc is an object, which the lookups below build on. A missing member, a text
  // such as "12", 0 and -1 all end in the same error; 0.5 passes.
  const nlohmann::json* duration = doc.is_object() ? member_or_null(doc, "audioDuration") : nullptr;
  if (!duration || !duration->is_number() || !(duration->get<double>() > 0)) {
    throw Error("The account's copy of this result has no measured audio duration to submit.");
  }
  CrowdResult r;
  r.audio_duration = duration->get<double>();
  // Moves the value out of the copy, so a key can be taken once. A missing key leaves the field
  // null, which nothing_in later reads as empty.
  const auto take = [&](const char* key, nlohmann::json& into) {
    if (auto* v = member_or_null(doc, key)) into = std::move(*v);
  };
  take("cues", r.cues);
  take("chapters", r.chapters);
  take("segments", r.segments);
  take("contentSpans", r.content_spans);
  // A fingerprint that is not an object cannot take the crowd's keys: none.
  if (auto* fp = member_or_null(doc, "fingerprint"); fp && fp->is_object()) r.fingerprint = std::move(*fp);
  if (auto* sha = member_or_null(doc, "audioSha256"); sha && sha->is_string()) r.audio_sha256 = sha->get<std::string>();
  if (auto* lang = member_or_null(doc, "language"); lang && lang->is_string())
    r.language = normalize_language_tag(lang->get_ref<const std::string&>());
  // Reached both when the copy names no language and when its tag did not normalise.
  if (!r.language) r.language = normalized(job_language);
  return r;
}

// ===========================================================================
// The entry points

std::vector<CrowdSubmission> share_episode(const AppState& state, std::string_view episode_id,
                                           private_feeds::PrivateFeedCache& cache) {
  const config::Config& config = *state.config;
  // 1. Consent before any byte.
  if (!config.share_to_crowdsource) {
    throw Error(
        "Sharing to crowdsource is off (Settings → Sharing → \"Share to crowdsource\"). The owner opted out; turn it "
        "back on to share public-feed episodes again.");
  }
  // Building the client sends nothing, so the pairing and the acceptance are both checked before
  // the first request.
  const DeviceClient client = device::client_for_pairing(config);
  if (client.kind() != device::TargetKind::Account) {
    throw Error("Crowd submission needs account mode (this Tavro is paired to a phone, not a Quillfen account).");
  }
  if (!accepted_guidelines(config)) throw Error(std::string(kNoAcceptance));
  // 2-4. The verdict and the key.
  const std::vector<std::string_view> kinds(kKinds.begin(), kKinds.end());
  Settled settled = settle(state, client, episode_id, kinds, cache);
  // Missing consent throws, but an episode held back by the verdict is an ordinary outcome: its
  // recorded rows are returned.
  if (auto* rows = std::get_if<std::vector<CrowdSubmission>>(&settled)) return std::move(*rows);
  // A reference into settled, which must stay alive and unchanged until the last send, because the
  // inputs below point at its context.
  const Keyed& keyed = std::get<Keyed>(settled);
  // 5. The result; 6. the guidelines, now that there is something to send.
  CrowdResult result = crowd_result(state, client, episode_id);
  guidelines_gate(config, client);
  // 7. The fingerprint; 8. the four other kinds, one after the other.
  std::vector<CrowdSubmission> out;
  // Without a fingerprint there is no row for it, while the other four kinds go to submit_kind
  // even when empty. The run therefore returns five rows with a fingerprint and four without.
  if (result.fingerprint) out.push_back(share_fingerprint(state, client, episode_id, keyed, *result.fingerprint));
  const std::pair<std::string_view, nlohmann::json*> payloads[] = {{"transcript", &result.cues},
                                                                   {"segments", &result.segments},
                                                                   {"contentSpans", &result.content_spans},
                                                                   {"chapters", &result.chapters}};
  for (const auto& [kind, value] : payloads) {
    // The transcript is the one kind whose payload member has another name: it is sent as {"cues":
    // ...}, while segments go as {"segments": ...}.
    const std::string key = kind == "transcript" ? "cues" : std::string(kind);
    // nothing_in has to look at the value here, before the move below leaves it null. After that
    // move the payload holds the content and the matching member of result no longer does.
    KindContribution input{std::string(episode_id), keyed.crowd_key, std::string(kind), nlohmann::json::object(),
                           nothing_in(*value), &result, keyed.context ? &*keyed.context : nullptr};
    input.payload[key] = std::move(*value);
    out.push_back(submit_kind(state.spool, client, std::move(input)));
  }
  return out;
}

// Tests the conditions first and returns silently, where share_episode would throw, so an owner
// who does not share gets no task and no warning in the log. share_episode tests consent, pairing
// and acceptance again when the task runs.
void spawn_share(const AppState& state, std::string episode_id) {
  const config::Config& config = *state.config;
  if (!config.share_to_crowdsource) return;
  try {
    if (config::load_settings(config.data_dir).auto_contribute == false) return;
  } catch (const std::exception&) {
    // An unreadable file is judged by the acceptance check below.
  }
  if (!accepted_guidelines(config)) return;
  if (device::client_for_pairing(config).kind() != device::TargetKind::Account) return;
  // The task can outlive this call, so it owns a copy of the state and the id itself and holds no
  // reference to the caller's.
  detached::spawn([copy = state, id = std::move(episode_id)]() mutable { run_share_task(std::move(copy), std::move(id)); });
}

void run_share_task(AppState state, std::string episode_id) {
  // An episode is shared by itself at most once.
  try {
    // Any row found stops the run, whatever its outcome. share_episode has no such check, so a
    // direct call can share the same episode again.
    if (!state.spool.with([&](Spool& s) { return spool::crowd_submissions(s, episode_id); }).empty()) return;
  } catch (const std::exception&) {
  }
  try {
    const auto outcomes = share_episode(state, episode_id);
    // The count covers all rows returned, those held back or failed included, so it is not a count
    // of successful sends.
    log::info(kTarget, "crowd contribution sent", {{"episode", episode_id}, {"outcomes", outcomes.size()}});
  } catch (const std::exception& e) {
    // Nobody waits for a detached task, so the failure ends here as a log line instead of leaving
    // the task as an exception.
    log::warn(kTarget, "crowd contribution not sent", {{"episode", episode_id}, {"error", e.what()}});
  }
}

CrowdSubmission submit_command(const AppState& state, std::string_view episode_id, nlohmann::json chapters,
                               private_feeds::PrivateFeedCache& cache) {
  const config::Config& config = *state.config;
  // 1-3. Consent, in the command's short words.
  if (!config.share_to_crowdsource) throw Error("Sharing to crowdsource is off; nothing was sent.");
  const DeviceClient client = device::client_for_pairing(config);
  if (client.kind() != device::TargetKind::Account) throw Error("Crowd submission needs account mode.");
  if (!accepted_guidelines(config)) throw Error(std::string(kNoAcceptance));
  // 4. The verdict, for the chapters alone.
  Settled settled = settle(state, client, episode_id, {"chapters"}, cache);
  // settle was given one kind, so the first row is the whole answer.
  if (auto* rows = std::get_if<std::vector<CrowdSubmission>>(&settled)) return std::move(rows->front());
  const Keyed& keyed = std::get<Keyed>(settled);
  // 5-7. The result's facts with the caller's chapters, and the gate.
  CrowdResult result = crowd_result(state, client, episode_id);
  // The result goes along for its other facts, such as duration, language and audio hash. Its own
  // chapters are cleared so that they cannot stand beside the caller's.
  result.chapters = nlohmann::json();
  guidelines_gate(config, client);
  // 8. The send.
  KindContribution input{std::string(episode_id), keyed.crowd_key, "chapters", nlohmann::json::object(),
                         nothing_in(chapters), &result, keyed.context ? &*keyed.context : nullptr};
  // Moved only after nothing_in has looked at it above; a moved-from value would count as empty.
  input.payload["chapters"] = std::move(chapters);
  return submit_kind(state.spool, client, std::move(input));
}

}  // namespace quillfen::contrib
