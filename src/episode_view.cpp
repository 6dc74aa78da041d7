/*
 * Answers the dashboard's requests about episodes: a paged list, one episode's detail, its crowd
 * sharing state and a submission on demand. The detail needs the job; metadata, stored rows and
 * proxy answers are extra sources, and one that fails leaves its fields to the next source or
 * null. Metadata requests and moderation lookups run outside `state.spool.with`, which wraps the
 * database work alone. Shared across requests are the metadata cache, the proxy pool and two sets
 * of episode ids, each set under its mutex, which stop an episode from having two proxy calls or
 * two submissions at once.
 */
#include "episode_view.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api.h"
#include "api_bodies.h"
#include "contrib.h"
#include "device.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/os.h"
#include "platform/runtime.h"
#include "private_feeds.h"
#include "proxy/artifacts.h"
#include "spool.h"
#include "spool/phone_segments.h"
#include "spool/crowd.h"
#include "spool/stats_events.h"

namespace quillfen::episode_view {

namespace {

constexpr std::string_view kTarget = "quillfen::episode_view";
constexpr std::int64_t kDefaultLimit = 100;
constexpr std::int64_t kMaxLimit = 200;

constexpr std::string_view kSubmittedNote =
    "Every contribution is pre-moderated: it is pending until the owner approves it in the moderation queue "
    "(/v1/admin/contrib/queue), never shown to other listeners before that.";
constexpr std::string_view kNotSubmittedNote =
    "Not yet submitted. Once you accept the community guidelines (Sharing page), public-feed episodes are shared by "
    "default (Sharing → \"Share to crowdsource\" to opt out); private feeds only for shows you opt in. Every "
    "contribution stays pending until it is moderated.";

nlohmann::json row_json(const spool::CrowdSubmission& row) {
  nlohmann::json j = nlohmann::json::object();
  j["checkedAt"] = row.checked_at ? nlohmann::json(*row.checked_at) : nlohmann::json();
  j["contributionId"] = row.contribution_id ? nlohmann::json(*row.contribution_id) : nlohmann::json();
  j["error"] = row.error ? nlohmann::json(*row.error) : nlohmann::json();
  j["kind"] = row.kind;
  j["status"] = row.status;
  j["submittedAt"] = row.submitted_at;
  return j;
}

// A failed read looks like an episode without submissions, so the panel then shows the note for
// "not yet submitted".
std::vector<spool::CrowdSubmission> rows_of(const AppState& state, std::string_view episode_id) {
  try {
    return state.spool.with([&](Spool& s) { return spool::crowd_submissions(s, episode_id); });
  } catch (const std::exception&) {
    return {};
  }
}

// The moderation state of one contribution, or none for any failure. The
// key goes into its header and nowhere else; a client of its own follows
// no redirect, which would carry the header to another host.
std::optional<std::string> moderation_state(const http::Client& http, const std::string& base_url,
                                            std::string_view contribution_id, const std::string& key) {
  // Dots need no percent-encoding, so an id of "." or ".." would remain a path step and address
  // another route; an empty id would leave the bare collection path.
  if (contribution_id.empty() || contribution_id == "." || contribution_id == "..") return std::nullopt;
  try {
    http::ClientRequest req("GET", base_url + "/v1/admin/contrib/" + device::encode_path_segment(contribution_id));
    req.header("X-Admin-Key", key);
    const http::ClientResponse r = http.send(req);
    if (r.status < 200 || r.status > 299) return std::nullopt;
    const nlohmann::json body = json::parse(r.body);
    if (!body.is_object()) return std::nullopt;
    auto status = body.find("status");
    if (status == body.end() || !status->is_string()) return std::nullopt;
    return status->get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void refresh_moderation(std::string_view episode_id, const AppState& state, const std::string& key) {
  const DeviceClient client = device::client_for_pairing(*state.config);
  std::vector<spool::CrowdSubmission> rows;
  try {
    // The rows are copied out first, so the network requests below run outside `with`; each change
    // is then written in a short call of its own.
    rows = state.spool.with([&](Spool& s) { return spool::crowd_submissions(s, episode_id); });
  } catch (const std::exception&) {
    return;
  }
  std::optional<http::Client> http;
  for (const auto& row : rows) {
    // Only a pending row with a contribution id has an answer to wait for; decided rows are never
    // asked about again.
    if (row.kind == "fingerprint" || !row.contribution_id || row.status != "pending") continue;
    if (!http) http = config::http_client_builder().timeout(DeviceClient::kTimeout).no_redirects().build();
    const auto answered = moderation_state(*http, client.base_url(), *row.contribution_id, key);
    if (!answered || *answered == row.status) continue;
    try {
      state.spool.with([&](Spool& s) {
        spool::set_crowd_submission_status(s, episode_id, row.kind, *answered);
      });
    } catch (const std::exception&) {
    }
  }
}

// ---- The detail's sources

constexpr std::string_view kNoJob = "no job for this episode";
constexpr std::string_view kDelivered =
    "Delivered to your Quillfen account; devices sync on their next connection.";
// A phone-mode daemon sends straight to the phone and never to an account.
constexpr std::string_view kDeliveredToPhone = "Delivered to your phone: the transcript is on it now.";
constexpr std::string_view kNotDelivered = "Not yet delivered.";
constexpr std::int64_t kActivityScan = 500;

// Show and artwork are kept when the metadata has none (viewing must not
// erase what the worker stored), except a private episode's artwork, which
// is always the metadata's: none.
constexpr std::string_view kRememberMetadata =
    "UPDATE jobs SET title=CASE WHEN title='' THEN ?2 ELSE title END,\n"
    "            show_title=coalesce(?3, show_title),"
    "artwork_url=CASE WHEN ?5 THEN ?4 ELSE coalesce(?4, artwork_url) END WHERE id=?1";

bool is_private_id(std::string_view id) { return id.starts_with("feed."); }

// Step 2: the cache, then a private feed's row, then one request of a 3 s
// client to the pairing. A failed lookup is neither cached nor logged.
std::optional<device::Episode> episode_metadata(const AppState& state, const std::string& id) {
  if (auto hit = meta_cache().find(id)) return hit;
  // The private feed's row comes before the request, so an id it resolves is not sent to the
  // pairing.
  if (auto found = private_feeds::resolve_private_episode(state, id, std::nullopt)) {
    meta_cache().insert(id, *found);
    return found;
  }
  try {
    const DeviceClient pairing = device::client_for_pairing(*state.config);
    // Same kind, address and token as the pairing's client, made anew so that kLookupLimit applies
    // to this request.
    const DeviceClient client = DeviceClient::make(pairing.kind(), pairing.base_url(), pairing.token(), kLookupLimit);
    device::Episode found = client.account_episode(id, std::nullopt);
    meta_cache().insert(id, found);
    return found;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// What step 3 reads; every part empty when its read fails.
struct Stored {
  std::vector<spool::ProcessingStageRow> stages;
  std::optional<JobResult> result;
  std::vector<Event> activity;
};

// T appears only in the return type, so callers must name it. Each use wraps a single read, so its
// failure empties that part and leaves the others alone.
template <class T, class F>
T or_empty(F&& read) {
  try {
    return read();
  } catch (const std::exception&) {
    return T{};
  }
}

Stored load_stored(const AppState& state, const Job& job, const std::optional<device::Episode>& meta) {
  try {
    return state.spool.with([&](Spool& s) {
      if (meta) {
        try {
          // Bound in order to ?1 to ?5: job id, title, show, artwork and the private flag. For a
          // private episode ?4 is stored even when null, which clears artwork saved earlier; a
          // title is set only over an empty one.
          s.db().cached(kRememberMetadata)
              .bind_all(job.id, meta->title, meta->show, meta->artwork_url, is_private_id(job.episode_id))
              .run();
        } catch (const std::exception&) {
        }
      }
      Stored out;
      out.stages = or_empty<std::vector<spool::ProcessingStageRow>>([&] { return spool::processing_stages(s, job.id); });
      out.result = or_empty<std::optional<JobResult>>([&] { return spool::job_result_by_episode(s, job.episode_id); });
      out.activity = or_empty<std::vector<Event>>([&] { return activity::recent(s.db(), kActivityScan); });
      return out;
    });
  } catch (const std::exception&) {
    return {};
  }
}

// The member `key` of an object answer, when there is one.
const nlohmann::json* member(const std::optional<nlohmann::json>& answer, std::string_view key) {
  if (!answer || !answer->is_object()) return nullptr;
  auto it = answer->find(key);
  // Points into `answer`, so it is valid only while that object lives; episode_detail holds its
  // answers to the end.
  return it == answer->end() ? nullptr : &*it;
}

std::optional<double> number_member(const std::optional<nlohmann::json>& answer, std::string_view key) {
  const nlohmann::json* v = member(answer, key);
  // A member of another type counts as missing, so the caller goes on to its next source instead
  // of meeting a type error.
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::string> text_member(const std::optional<nlohmann::json>& answer, std::string_view key) {
  const nlohmann::json* v = member(answer, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

nlohmann::json finite_or_null(std::optional<double> v) {
  return v && std::isfinite(*v) ? nlohmann::json(*v) : nlohmann::json();
}

template <class T>
nlohmann::json or_null(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json();
}

// `fail_code` says how a failed job ended ("cancelled", a permanent
// failure's code, "attempts_exhausted"); the page words it.
nlohmann::json job_json(const Job& job, const std::optional<std::string>& fail_code) {
  nlohmann::json j = nlohmann::json::object();
  j["attempts"] = job.attempts;
  j["engine"] = or_null(job.engine);
  j["episodeId"] = job.episode_id;
  j["error"] = or_null(job.error);
  j["failCode"] = or_null(fail_code);
  j["id"] = job.id;
  j["priorityRank"] = job.priority_rank;
  j["state"] = spool::job_state_text(job.state);
  j["whyQueued"] = or_null(job.why_queued);
  return j;
}

nlohmann::json processing_json(std::vector<spool::ProcessingStageRow> stages) {
  // Only stages with a numeric estimate add to the sum: costs 0.02 and 0.03 with a stage lacking
  // usage between them give 0.05. No stages give 0, not null.
  double total = 0;
  for (const auto& stage : stages) {
    if (!stage.is_object()) continue;
    auto usage = stage.find("usage");
    if (usage == stage.end() || !usage->is_object()) continue;
    auto cost = usage->find("estimatedCostUsd");
    if (cost != usage->end() && cost->is_number()) total += cost->get<double>();
  }
  nlohmann::json j = nlohmann::json::object();
  j["stages"] = nlohmann::json(std::move(stages));
  j["totalCostUsd"] = finite_or_null(total);
  return j;
}

// What a phone delivery did with the segments, {count, outcome}; null when
// the job has no such record.
nlohmann::json phone_segments_json(const std::optional<spool::PhoneSegments>& segments) {
  if (!segments) return nullptr;
  nlohmann::json j = nlohmann::json::object();
  j["count"] = segments->count;
  j["outcome"] = std::string(spool::phone_segments_outcome_text(segments->outcome));
  return j;
}

// The `at` of the first "written" entry of `episode_id` among `entries`
// (newest first, as activity::recent gives them): when its result was
// delivered.
std::optional<std::int64_t> delivered_at(const std::vector<Event>& entries, std::string_view episode_id) {
  for (const Event& e : entries) {
    if (e.episode_id && *e.episode_id == episode_id && e.kind == "written") return e.at;
  }
  return std::nullopt;
}

// The detail's own pool: a call that never returns keeps one of its two
// threads, never a listener's. Never destroyed, so that exit does not wait
// for such a call.
runtime::BlockingPool& proxy_pool() {
  static auto* pool = new runtime::BlockingPool(2);
  return *pool;
}

std::mutex proxy_calls_mutex;
std::set<std::string, std::less<>> proxy_calls;  // episodes with a call queued or running; guarded

void end_proxy_call(std::string_view episode_id) {
  std::lock_guard lock(proxy_calls_mutex);
  // Found first and erased by iterator, because std::set::erase takes a std::string_view as key
  // only from C++23.
  if (auto it = proxy_calls.find(episode_id); it != proxy_calls.end()) proxy_calls.erase(it);
}

// Episodes with a submission running from the dashboard.
std::mutex running_mutex;
std::set<std::string> running;  // guarded by running_mutex

}  // namespace

http::Response request_failed(const std::exception& failure) {
  log::warn(kTarget, "episode view request failed", {{"err", failure.what()}});
  return http::json(nlohmann::json{{"error", top_message(failure)}}, 500);
}

http::Response list_episodes(const AppState& state, http::Request& req) {
  const api::EpisodeListQuery query = api::read_episode_list_query(req);
  // No limit gives 100, 0 gives 1 and 500 gives 200; the reply returns the values used, not those
  // asked for.
  const std::int64_t limit = std::clamp<std::int64_t>(query.limit.value_or(kDefaultLimit), 1, kMaxLimit);
  const std::int64_t offset = std::max<std::int64_t>(query.offset.value_or(0), 0);
  try {
    std::vector<Event> activity;
    const auto page = state.spool.with([&](Spool& s) {
      auto rows = spool::history_page(s, limit, offset);
      // The delivery's time, read as the detail reads it, so that the list
      // and the episode page tell the same moment; a failed read leaves it
      // unknown, not the page.
      if (!rows.entries.empty()) {
        activity = or_empty<std::vector<Event>>([&] { return activity::recent(s.db(), kActivityScan); });
      }
      return rows;
    });
    // Newest first: the first "written" entry of an episode is its delivery.
    std::map<std::string_view, std::int64_t, std::less<>> delivered;
    // The map's keys are views into the strings of `activity`, so that vector must outlive the map
    // and stay unchanged.
    for (const Event& e : activity) {
      // try_emplace leaves an existing entry alone, so later, older events cannot replace the
      // newest delivery.
      if (e.episode_id && e.kind == "written") delivered.try_emplace(*e.episode_id, e.at);
    }
    nlohmann::json episodes = nlohmann::json::array();
    for (const auto& entry : page.entries) {
      nlohmann::json row = json::to_value(entry);
      const auto it = delivered.find(entry.episode_id);
      row["deliveredAt"] = it == delivered.end() ? nlohmann::json() : nlohmann::json(it->second);
      episodes.push_back(std::move(row));
    }
    return http::json(
        nlohmann::json{{"episodes", std::move(episodes)}, {"hasMore", page.has_more}, {"limit", limit}, {"offset", offset}});
  } catch (const std::exception& e) {
    return request_failed(e);
  }
}

MetaCache& meta_cache() {
  // Never destroyed, so a thread still busy while the process exits can go on using it.
  static auto* cache = new MetaCache();
  return *cache;
}

std::optional<device::Episode> MetaCache::find(std::string_view episode_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(episode_id);
  if (it == entries_.end()) return std::nullopt;
  // A copy, made while the lock is held; a reference could be changed by an insert from another
  // thread.
  return it->second;
}

void MetaCache::insert(std::string episode_id, device::Episode metadata) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(episode_id), std::move(metadata));
}

// Yields a value only for a 2xx answer whose whole body fits in kMaxAnswerBytes and parses as
// JSON. The body is either held in the answer or produced by streaming; the streamed one is
// gathered here first, and both end at the same parse.
std::optional<nlohmann::json> read_json_answer(const http::Response& answer) {
  if (answer.status < 200 || answer.status > 299) return std::nullopt;
  try {
    std::string streamed;
    const std::string* body = &answer.body;
    if (answer.chunked || answer.sized) {
      if (answer.sized && answer.sized_length > kMaxAnswerBytes) return std::nullopt;
      bool over = false;
      http::BodySink sink;
      sink.write = [&](std::string_view bytes) {
        // `streamed` never exceeds the limit, so the subtraction cannot wrap, as the sum of two
        // sizes might. With a limit of 10 and 8 bytes held, 3 more are over the 2 left and stop
        // the read.
        if (bytes.size() > kMaxAnswerBytes - streamed.size()) {
          over = true;
          return false;
        }
        streamed.append(bytes);
        return true;
      };
      // `over` is tested too, so a cut-off body is refused whatever read_body returns for a sink
      // that stopped.
      if (!http::read_body(answer, sink) || over) return std::nullopt;
      body = &streamed;
    }
    if (body->size() > kMaxAnswerBytes) return std::nullopt;
    return json::parse(*body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

nlohmann::json episode_timeline(const std::vector<Event>& entries, std::string_view episode_id) {
  nlohmann::json timeline = nlohmann::json::array();
  for (const Event& e : entries) {
    // Events without an episode belong to no timeline; the others keep the order of `entries`,
    // newest first.
    if (!e.episode_id || *e.episode_id != episode_id) continue;
    nlohmann::json entry = nlohmann::json::object();
    entry["at"] = e.at;
    entry["count"] = e.count;
    entry["detail"] = or_null(e.detail);
    entry["kind"] = e.kind;
    timeline.push_back(std::move(entry));
  }
  return timeline;
}

std::optional<nlohmann::json> proxy_answer_json(std::string_view episode_id, std::function<http::Response()> call,
                                                std::chrono::milliseconds limit) {
  {
    // Claims the episode; a second caller gets no value at once instead of queueing behind the
    // first. The lock is dropped before the pool is used.
    std::lock_guard lock(proxy_calls_mutex);
    if (!proxy_calls.emplace(episode_id).second) return std::nullopt;
  }
  // queued → running by the pool, or queued → dropped by a waiter that gave
  // up first; whichever side moves it ends the episode's call.
  enum Phase { kQueued, kRunning, kDropped };
  // Owned by both the waiter and the queued task, so a waiter that gives up leaves the task a
  // promise it can still fulfil.
  struct Call {
    std::atomic<int> phase{kQueued};
    std::promise<std::optional<nlohmann::json>> answer;
  };
  auto shared = std::make_shared<Call>();
  std::future<std::optional<nlohmann::json>> answer = shared->answer.get_future();
  proxy_pool().submit([shared, id = std::string(episode_id), call = std::move(call)] {
    int expected = kQueued;
    // Fails when the waiter has dropped the call; it has then freed the episode as well, and
    // nothing may be freed twice, since a newer call may hold the claim.
    if (!shared->phase.compare_exchange_strong(expected, kRunning)) return;
    std::optional<nlohmann::json> out;
    try {
      out = read_json_answer(call());
    } catch (const std::exception&) {
    }
    // Must come before set_value: the waiter wakes on the value and may at once ask for the same
    // episode again, as episode_detail does for the segments, and would find it still claimed.
    end_proxy_call(id);
    shared->answer.set_value(std::move(out));
  });
  if (answer.wait_for(limit) == std::future_status::ready) return answer.get();
  int expected = kQueued;
  // Only a call still queued is dropped here. A running one keeps its claim until it ends: with a
  // limit of 1 s and a call of 3 s, the caller leaves after 1 s and further calls for the episode
  // are turned away until 3 s.
  if (shared->phase.compare_exchange_strong(expected, kDropped)) end_proxy_call(episode_id);
  return std::nullopt;
}

http::Response episode_detail(const AppState& state, http::Request& req) {
  const std::string id = req.capture("id");
  // Step 1: the job.
  std::optional<Job> job;
  std::optional<std::string> fail_code;
  std::optional<spool::PhoneSegments> phone_segments;
  try {
    // A failure to read the job ends in a 500, since the page is built around that row.
    job = state.spool.with([&](Spool& s) {
      auto found = spool::job_by_episode(s, id);
      if (found) fail_code = spool::job_fail_code(s, found->id);
      // Only a delivered job's record tells of its delivery; one queued
      // again holds the last run's.
      if (found && found->state == JobState::Done) {
        // With or_empty inside, a failed read of this record loses the segment counts but keeps
        // the job.
        phone_segments = or_empty<std::optional<spool::PhoneSegments>>(
            [&] { return spool::phone_segments_delivery(s, found->id); });
      }
      return found;
    });
  } catch (const std::exception& e) {
    return request_failed(e);
  }
  // Comes before the metadata and proxy steps, so an unknown id costs neither a request nor a pool
  // thread.
  if (!job) return http::json(nlohmann::json{{"error", kNoJob}}, 404);
  // Step 2: what is known about the episode.
  const std::optional<device::Episode> meta = episode_metadata(state, id);
  // Step 3: the row updated from it, then stages, result and activity.
  Stored stored = load_stored(state, *job, meta);
  const std::optional<JobResult>& result = stored.result;
  // Step 4: timeline and delivery.
  nlohmann::json timeline = episode_timeline(stored.activity, id);
  const std::optional<std::int64_t> delivered = delivered_at(stored.activity, id);
  // Steps 5 and 6: the proxy's own answers, as the phone would get them
  // without headers.
  const std::optional<nlohmann::json> manifest =
      proxy_answer_json(id, [state, id] { return proxy::serve_episode_manifest(state, id, {}); });
  // Runs after the manifest call, not beside it, since an episode may have one call at a time; if
  // that one is still running past its limit, this returns nothing at once. State and id are
  // captured by value because the call can outlive the request.
  const std::optional<nlohmann::json> segments =
      proxy_answer_json(id, [state, id] { return proxy::serve_episode_artifact(state, id, "segments", {}); });
  // Step 7: each field from its first source that has it.
  std::optional<std::string> classifier = result ? result->classifier_version : std::nullopt;
  if (!classifier) classifier = text_member(manifest, "classifierVersion");
  std::optional<double> duration;
  // A stored length of 0 counts as unknown: with 0 in the result and 1800 in the metadata, 1800 is
  // used. The manifest is asked last.
  if (result && result->audio_seconds && *result->audio_seconds > 0) {
    duration = result->audio_seconds;
  } else if (meta && meta->duration) {
    duration = meta->duration;
  } else {
    // The manifest names its duration canonicalDurationSec.
    duration = number_member(manifest, "canonicalDurationSec");
  }
  if (duration && !std::isfinite(*duration)) duration.reset();
  std::optional<double> canonical = number_member(segments, "canonicalDurationSec");
  if (!canonical) canonical = duration;

  nlohmann::json audio = nlohmann::json::object();
  const nlohmann::json* bytes = member(manifest, "audioBytes");
  // Unsigned is tested first, because a value above the int64 maximum would not survive
  // get<std::int64_t>. A negative or fractional count falls through to the stored size.
  if (bytes && (bytes->is_number_unsigned() || (bytes->is_number_integer() && bytes->get<std::int64_t>() >= 0))) {
    audio["bytes"] = *bytes;
  } else {
    audio["bytes"] = result ? or_null(result->audio_bytes) : nlohmann::json();
  }
  const nlohmann::json* complete = member(manifest, "complete");
  audio["complete"] = complete && complete->is_boolean() && complete->get<bool>();
  std::optional<std::string> sha256 = text_member(manifest, "audioSha256");
  if (!sha256 && result) sha256 = result->audio_sha256;
  audio["sha256"] = or_null(sha256);
  audio["url"] = fmt::format("/proxy/episodes/{}/audio", id);

  nlohmann::json episode = nlohmann::json::object();
  episode["durationSeconds"] = finite_or_null(duration);
  // Null for a private id, so the page does not get the private feed's audio address.
  episode["publisherUrl"] = meta && !is_private_id(id) ? or_null(meta->audio_url) : nlohmann::json();
  episode["show"] = meta ? or_null(meta->show) : nlohmann::json();
  episode["title"] = meta && !meta->title.empty() ? meta->title : job->title;

  nlohmann::json delivery = nlohmann::json::object();
  delivery["deliveredAt"] = or_null(delivered);
  const bool account_mode = state.config->mode == config::Mode::account;
  delivery["note"] = !delivered ? kNotDelivered : account_mode ? kDelivered : kDeliveredToPhone;
  delivery["phoneSegments"] = phone_segments_json(phone_segments);

  const nlohmann::json* spans = member(segments, "contentSpans");
  const nlohmann::json* segment_list = member(segments, "segments");
  nlohmann::json doc = nlohmann::json::object();
  doc["audio"] = std::move(audio);
  doc["canonicalDurationSec"] = finite_or_null(canonical);
  doc["classifierVersion"] = or_null(classifier);
  doc["contentSpans"] = spans ? *spans : nlohmann::json();
  // Step 8: the crowd panel; another site's page gets the stored rows.
  doc["crowd"] = crowd_status(id, state, api::same_origin(req));
  doc["delivery"] = std::move(delivery);
  doc["episode"] = std::move(episode);
  doc["job"] = job_json(*job, fail_code);
  doc["processing"] = processing_json(std::move(stored.stages));
  doc["segments"] = segment_list ? *segment_list : nlohmann::json();
  doc["segmentsUrl"] = fmt::format("/proxy/episodes/{}/segments", id);
  doc["timeline"] = std::move(timeline);
  doc["transcriptUrl"] = fmt::format("/proxy/episodes/{}/transcript", id);
  // Step 9.
  return http::json(doc);
}

std::optional<std::string> contrib_admin_key() {
  auto key = os::env_var("ZADODIZEV_CONTRIB_ADMIN_KEY");
  // A variable set to nothing counts as unset, so the panel does not report a key.
  if (!key || key->empty()) return std::nullopt;
  return key;
}

nlohmann::json crowd_status(std::string_view episode_id, const AppState& state, bool refresh) {
  const config::Config& config = *state.config;
  const bool account = config.mode == config::Mode::account;
  // Refreshing precedes the read, so the rows below already show new statuses. Without account
  // mode or a key nothing is asked and the stored rows are returned.
  if (refresh && account) {
    if (auto key = contrib_admin_key()) refresh_moderation(episode_id, state, *key);
  }
  nlohmann::json submissions = nlohmann::json::array();
  for (const auto& row : rows_of(state, episode_id)) submissions.push_back(row_json(row));
  nlohmann::json doc = nlohmann::json::object();
  doc["accountMode"] = account;
  // Tells only whether a key is set; the key itself stays out of the reply.
  doc["adminKeyConfigured"] = contrib_admin_key().has_value();
  doc["guidelinesAccepted"] = contrib::accepted_guidelines(config).has_value();
  doc["note"] = submissions.empty() ? kNotSubmittedNote : kSubmittedNote;
  doc["shareToCrowdsourceEnabled"] = config.share_to_crowdsource.load();
  doc["submissions"] = std::move(submissions);
  return doc;
}

http::Response crowd_submit(const AppState& state, http::Request& req) {
  const std::string id = req.capture("id");
  {
    // The lock covers the claim alone, so submissions for other episodes can start while this one
    // runs; a second one for the same episode gets a 409.
    std::lock_guard lock(running_mutex);
    if (!running.insert(id).second) {
      return http::json(nlohmann::json{{"error", "a crowd submission for this episode is already running"}}, 409);
    }
  }
  // Frees the claim on each way out, exceptions included. It is created only after the insert
  // succeeded, so a refused request cannot free the running one's claim. It refers to `id`, which
  // is declared earlier and so destroyed later.
  struct Done {
    const std::string& id;
    ~Done() {
      std::lock_guard lock(running_mutex);
      running.erase(id);
    }
  } done{id};
  std::vector<contrib::CrowdSubmission> outcomes;
  try {
    outcomes = contrib::share_episode(state, id);
  } catch (const std::exception& e) {
    return http::json(nlohmann::json{{"error", e.what()}}, 400);
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& o : outcomes) list.push_back(contrib::outcome_json(o));
  // Built while the claim is still held, and after the submission, so the panel's rows are read
  // once it has finished.
  return http::json(nlohmann::json{{"crowd", crowd_status(id, state, api::same_origin(req))}, {"outcomes", list}});
}

}  // namespace quillfen::episode_view
