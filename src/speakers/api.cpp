/*
 * Serves the speaker routes and the remote correction command on top of the voiceprint library. A
 * route lambda reads path and body, and its handler runs the library call on the blocking pool and
 * answers with JSON or with a status picked from the error's wording. Corrections from the browser
 * and from the remote command share one path: the library is corrected first, then carry_changes
 * relabels the pending local result, and the account's copy only when no pending cue changed. That
 * order matters, because a pending result delivered later would overwrite the account's copy.
 * Problems after the correction are reported in the reply's `redelivered` text.
 */
#include "speakers/api.h"

#include <sqlite3.h>

#include <charconv>
#include <filesystem>
#include <mutex>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "main_app.h"
#include "platform/log.h"
#include "platform/sqlite.h"
#include "platform/text_utf8.h"
#include "spool/results.h"
#include "speakers/privacy.h"
#include "speakers/settings.h"
#include "transcript.h"

namespace quillfen::speakers::api {

namespace {

constexpr std::string_view kLogTarget = "quillfen::speakers::api";
constexpr std::string_view kPutLabel = "PUT account result (speaker labels)";
constexpr std::string_view kPendingRelabelled = "pending result relabelled; it goes out with the next delivery";

// Runs f on the runtime's blocking pool and waits for it; inline when no
// runtime runs. A failure of f comes back as its exception.
template <class F>
auto on_blocking(F f) -> decltype(f()) {
  if (runtime::Runtime* rt = main::running_runtime()) return rt->blocking().submit(std::move(f)).get();
  return f();
}

std::filesystem::path data_dir_of(const AppState& state) { return state.config->data_dir; }

nlohmann::json changes_json(const std::vector<library::LabelChange>& changes) {
  // Starts as an array, so an empty list of changes is sent as [] and not as null. Each change
  // becomes a two-element array, old label first.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [from, to] : changes) out.push_back(nlohmann::json::array({from, to}));
  return out;
}

std::string not_relabelled(const std::exception& e) {
  return fmt::format("account copy not relabelled: {}", e.what());
}

// Sends the relabelled copy; throws the failure that "not relabelled" reports.
void put_account_copy(const device::DeviceClient& client, std::string_view episode_id, const nlohmann::json& doc) {
  // Comes before the request is built. Its result is not looked at, so only an exception from it
  // keeps the document from being sent.
  privacy::refuse_biometric_payload("speaker labels", doc);
  const std::string path = "/v1/companions/results/" + device::id_path_segment(episode_id);
  const device::Reply reply = client.send(client.request("PUT", path).json(doc.dump()), kPutLabel);
  if (reply.success()) return;
  throw Error(fmt::format("{} → {}: {}", kPutLabel, device::status_text(reply.status),
                          device::body_excerpt(reply.body)));
}

// What happened to the account's copy: null, or the text of the outcome.
nlohmann::json relabel_account_copy(const AppState& state, std::string_view episode_id,
                                    const std::vector<library::LabelChange>& changes) {
  const device::DeviceClient client = device::client_for_pairing(*state.config);
  std::optional<nlohmann::json> doc;
  // A failed fetch becomes text instead of an exception: the correction is already stored in the
  // library, and the caller still has to report it as done.
  try {
    doc = client.account_result(episode_id, std::nullopt);
  } catch (const std::exception& e) {
    return not_relabelled(e);
  }
  // The account has no result for this episode, so there is nothing to relabel and nothing to
  // report.
  if (!doc) return nullptr;

  std::vector<Cue> cues;
  try {
    // Missing and undecodable cues end in the same message: this throw is caught just below,
    // together with the decoder's own errors.
    if (!doc->is_object() || !doc->contains("cues")) throw Error("no cues");
    cues = json::from_value<std::vector<Cue>>((*doc)["cues"]);
  } catch (const std::exception&) {
    return "account copy has no cues to relabel";
  }
  // relabel_cue_speakers edits `cues` in place and returns only a count, so this copy is what
  // shows which cues changed.
  const std::vector<Cue> before = cues;
  const std::int64_t changed = spool::relabel_cue_speakers(cues, changes);
  if (changed == 0) return nullptr;

  // Only the speaker of each changed cue is rewritten, so whatever else the
  // account keeps on a cue goes back as it came.
  nlohmann::json& stored = (*doc)["cues"];
  // `cues` was decoded from this same array, so index i means the same cue in both. Writing the
  // decoded cues back whole would drop any key that Cue does not know.
  for (std::size_t i = 0; i < cues.size(); ++i)
    if (cues[i].speaker != before[i].speaker) stored[i]["speaker"] = *cues[i].speaker;
  (*doc)["speakerLabelsRevision"] = library::now_secs();
  (*doc)["source"] = "companion";
  // Erasing a key that is absent does nothing, so the document need not have all four.
  for (const char* key : {"createdAt", "updatedAt", "tavroNodeId", "tavroNode"}) doc->erase(key);

  try {
    put_account_copy(client, episode_id, *doc);
  } catch (const std::exception& e) {
    return not_relabelled(e);
  }
  return fmt::format("account copy re-sent with {} relabelled cues", changed);
}

// Everything after a successful correction; never throws.
nlohmann::json carry_changes(const AppState& state, const std::string& episode_id,
                             const library::CorrectionResult& result) {
  nlohmann::json reply = nlohmann::json::object();
  reply["speaker"] = json::to_value(result.row);
  reply["changes"] = changes_json(result.changes);
  // The defaults go in before any early return, so all four keys are present whichever way the
  // function ends.
  reply["relabelledLocalCues"] = 0;
  reply["redelivered"] = nullptr;
  // No label changed, for example when the speaker already had this name, so neither the pending
  // result nor the account is touched.
  if (result.changes.empty()) return reply;

  std::int64_t local = 0;
  try {
    local = state.spool.with([&](Spool& s) { return spool::relabel_episode_cues(s, episode_id, result.changes); });
  } catch (const std::exception& e) {
    // The pending delivery would overwrite an account copy relabelled now,
    // so the account is left alone and the owner is told.
    log::warn(kLogTarget, "pending result not relabelled", {{"episode", episode_id}, {"err", e.what()}});
    reply["redelivered"] = fmt::format("pending result not relabelled: {}", e.what());
    return reply;
  }
  // The cues were still waiting locally. With 3 of them changed the reply says 3, and the account
  // gets the new labels with the next delivery, so no separate PUT is made.
  if (local > 0) {
    reply["relabelledLocalCues"] = local;
    reply["redelivered"] = kPendingRelabelled;
    return reply;
  }
  // Reached only when no pending cue changed, so no relabelled local result is waiting to replace
  // what is sent here.
  reply["redelivered"] = relabel_account_copy(state, episode_id, result.changes);
  return reply;
}

http::Response error_text_response(const std::string& text) {
  return http::json({{"error", text}}, error_status(text));
}

// A library the disk cannot hold: the file could not be made, or SQLite
// could not write or read it.
bool is_storage_failure(const std::exception& e, const std::filesystem::path& dir) {
  if (const auto* s = dynamic_cast<const sqlite::SqliteError*>(&e)) {
    // SQLite keeps the primary code in the low eight bits of an extended one: SQLITE_IOERR_READ is
    // 266, and 266 & 0xff is 10, SQLITE_IOERR.
    const int primary = s->code() & 0xff;
    if (primary == SQLITE_FULL || primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN || primary == SQLITE_READONLY)
      return true;
  }
  std::error_code ec;
  // Any other exception counts as a storage failure when the library file is not there. The
  // error_code overload does not throw and gives false when the check itself fails, which counts
  // as missing.
  return !std::filesystem::exists(library::library_path(dir), ec);
}

http::Response read_failure(const std::exception& e, const std::filesystem::path& dir) {
  const std::string text = e.what();
  const int status = error_status(text);
  // Only an error that the wording does not explain is looked at again, so "no such person" stays
  // 404 even when the file is missing.
  if (status == 500 && is_storage_failure(e, dir)) return http::json({{"error", text}}, 503);
  return http::json({{"error", text}}, status);
}

std::int64_t path_i64(http::Request& req, std::string_view name) {
  // Throws instead of returning an empty value, so a route that reads its number first refuses a
  // bad path before it decodes the body.
  const std::string& raw = req.capture(name);
  if (auto v = parse_path_i64(raw)) return *v;
  throw http::Refusal(400, fmt::format("Invalid URL: the path parameter `{}` is not a decimal 64-bit integer", name));
}

}  // namespace

// ---------------------------------------------------------------- replies

http::Response json_response(const nlohmann::json& value) {
  // When the check finds something, the reply holds only the finding and nothing of `value`.
  if (auto finding = privacy::check_payload(value)) return http::json({{"error", *finding}}, 500);
  return http::json(value);
}

// The status hangs on the wording of the messages: rewording one in the library can turn its 404
// or 400 into a 500. The 404 phrases are tried first and win when a text holds both kinds.
int error_status(std::string_view text) {
  for (std::string_view f : {"no speaker", "no such person", "Query returned no rows"})
    if (text.find(f) != std::string_view::npos) return 404;
  for (std::string_view f : {"must be", "is at most"})
    if (text.find(f) != std::string_view::npos) return 400;
  return 500;
}

http::Response error_response(const std::exception& error) { return error_text_response(error.what()); }

PersonBody tidy_person_body(PersonBody body) {
  // trim gives a view into body.name, so a new string is built before the old one is replaced.
  body.name = std::string(utf8::trim(body.name));
  auto blank_to_absent = [](std::optional<std::string>& v) {
    // A field of nothing but white space becomes absent. Other values keep their spaces, since
    // only the name is trimmed.
    if (v && utf8::trim(*v).empty()) v.reset();
  };
  blank_to_absent(body.url);
  blank_to_absent(body.guid);
  return body;
}

std::optional<std::int64_t> parse_path_i64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  if (digits.front() == '-') digits.remove_prefix(1);
  // Catches a lone "-" and forms such as "-+5".
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  // Parses the text with its sign, so the lowest 64-bit value is accepted although its digits
  // alone would not fit.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: "12a" parses without an error but stops at index 2, while a number that
  // is too large sets `ec`.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// ---------------------------------------------------------------- relabelling

nlohmann::json relabel_delivered(const AppState& state, const library::CorrectionRequest& request) {
  const auto dir = data_dir_of(state);
  // An exception here means the correction failed, and it goes to the caller before any
  // relabelling starts. `dir` and `request` are copied into the job.
  library::CorrectionResult result = on_blocking([dir, request] { return library::correct_speaker(dir, request); });
  return carry_changes(state, request.episode_id, result);
}

// ---------------------------------------------------------------- remote command

std::pair<std::string, nlohmann::json> run_speaker_correct(const AppState& state, const nlohmann::json& params) {
  // Refusals are returned as a "failed" pair and not thrown, so the sender of the command gets the
  // reason as its result.
  auto failed = [](const std::string& message) {
    return std::pair<std::string, nlohmann::json>{"failed", nlohmann::json{{"error", message}}};
  };
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = params.find(key);
    // A value of another type is treated like a missing key, so a number given as episodeId gets
    // the same answer as none at all.
    if (it == params.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (!params.is_object()) return failed("speaker_correct needs params.episodeId");
  const auto episode_id = text_of("episodeId");
  if (!episode_id) return failed("speaker_correct needs params.episodeId");

  // The 0 only fills the field: below, either the cluster or the label replaces it, or the command
  // fails.
  library::CorrectionRequest request{*episode_id, std::int64_t{0}, std::nullopt};
  std::optional<std::int64_t> cluster;
  if (auto it = params.find("cluster"); it != params.end() && it->is_number_integer()) {
    if (it->is_number_unsigned()) {
      const auto u = it->get<std::uint64_t>();
      // nlohmann::json parses non-negative integers as unsigned. One above the int64 limit, such
      // as 9223372036854775808, would turn negative in the cast, so it leaves `cluster` empty and
      // the label is tried instead.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        cluster = static_cast<std::int64_t>(u);
    } else {
      cluster = it->get<std::int64_t>();
    }
  }
  // The cluster number wins when both are given; the label is read only without a usable number.
  if (cluster) {
    request.speaker = *cluster;
  } else if (auto label = text_of("speaker")) {
    request.speaker = *label;
  } else {
    return failed("speaker_correct needs params.speaker (the label shown) or params.cluster");
  }

  // Leaving out the action means confirm, and "correct" is handled the same way. Only "reject"
  // leaves request.person empty, and that is how the library call tells the two apart.
  bool confirm = true;
  if (auto action = text_of("action")) {
    if (*action == "reject") confirm = false;
    else if (*action != "confirm" && *action != "correct")
      return failed("unknown speaker_correct action " + nlohmann::json(*action).dump());
  }
  if (confirm) {
    const auto name = text_of("name");
    if (!name) return failed("confirm needs params.name");
    // Trimmed before validation, so a name of spaces only is judged as an empty one.
    PersonBody person{std::string(utf8::trim(*name)), text_of("personUrl"), text_of("personGuid")};
    if (auto problem = library::validate_person(person)) return failed(*problem);
    request.person = std::move(person);
  }

  library::CorrectionResult result;
  try {
    const auto dir = data_dir_of(state);
    result = on_blocking([dir, request] { return library::correct_speaker(dir, request); });
  } catch (const std::exception& e) {
    return failed(e.what());
  }
  // The correction is stored by now, so the command counts as done even when `redelivered` tells
  // of a copy that could not be relabelled.
  return {"done", carry_changes(state, *episode_id, result)};
}

// ---------------------------------------------------------------- handlers

void prepare_library(const AppState& state) {
  const auto path = library::library_path(data_dir_of(state));
  try {
    // Opening creates the file when it is missing, and the lock keeps other holders of
    // library_lock() out meanwhile. A failure is logged and not passed on, so the caller carries
    // on without a library.
    std::lock_guard lock(library::library_lock());
    library::open_library(path);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "could not create the speaker library; its routes answer 503 until it can be made",
              {{"path", path.string()}, {"err", e.what()}});
  }
}

http::Response list_speakers(const AppState& state) {
  const auto dir = data_dir_of(state);
  const Settings settings = load_settings(dir);
  try {
    library::ReviewQueue queue = on_blocking([dir] { return library::review_queue(dir); });
    return json_response({{"settings", settings_to_json(settings)},
                          {"persons", json::to_value(queue.persons)},
                          {"review", json::to_value(queue.review)}});
  } catch (const std::exception& e) {
    return read_failure(e, dir);
  }
}

http::Response episode_speakers(const AppState& state, const std::string& episode_id) {
  const auto dir = data_dir_of(state);
  try {
    auto rows = on_blocking([dir, episode_id] { return library::episode_rows(dir, episode_id); });
    return json_response({{"speakers", json::to_value(rows)}});
  } catch (const std::exception& e) {
    return read_failure(e, dir);
  }
}

http::Response confirm_speaker(const AppState& state, const std::string& episode_id, std::int64_t cluster,
                               PersonBody body) {
  PersonBody person = tidy_person_body(std::move(body));
  // Checked before the library is touched. The problem's text also picks the status, so one that
  // says "must be" gives 400.
  if (auto problem = library::validate_person(person)) return error_text_response(*problem);
  try {
    return json_response(relabel_delivered(state, {episode_id, cluster, std::move(person)}));
  } catch (const std::exception& e) {
    return error_response(e);
  }
}

http::Response reject_speaker(const AppState& state, const std::string& episode_id, std::int64_t cluster) {
  try {
    // An absent person is what makes this a rejection; the rest of the path is the same as for
    // confirm_speaker, relabelling included.
    return json_response(relabel_delivered(state, {episode_id, cluster, std::nullopt}));
  } catch (const std::exception& e) {
    return error_response(e);
  }
}

http::Response update_person(const AppState& state, std::int64_t person_id, PersonBody body) {
  const auto dir = data_dir_of(state);
  PersonBody person = tidy_person_body(std::move(body));
  try {
    // Calls the library alone and does not go through relabel_delivered, so the reply is a plain
    // ok without a list of changes.
    on_blocking([dir, person_id, person] { library::update_person(dir, person_id, person); });
    return json_response({{"ok", true}});
  } catch (const std::exception& e) {
    return error_response(e);
  }
}

http::Response forget_person(const AppState& state, std::int64_t person_id) {
  const auto dir = data_dir_of(state);
  try {
    const auto report = on_blocking([dir, person_id] { return library::forget_person(dir, person_id); });
    // Logs the number only, so the name of a forgotten person does not live on in the log.
    log::info(kLogTarget, "speaker forgotten: voiceprints deleted", {{"person", person_id}});
    return http::json({{"forgotten", json::to_value(report)}});
  } catch (const std::exception& e) {
    return error_response(e);
  }
}

http::Response forget_all(const AppState& state) {
  const auto dir = data_dir_of(state);
  try {
    const auto report = on_blocking([dir] { return library::forget_all(dir); });
    log::info(kLogTarget, "speaker library erased");
    return http::json({{"forgotten", json::to_value(report)}});
  } catch (const std::exception& e) {
    return error_response(e);
  }
}

// `library_given` is needed because a missing key decodes to false: {"retentionDays": 60} would
// otherwise look like an order to switch the library off.
http::Response put_settings(const AppState& state, const Settings& given, bool library_given) {
  const auto dir = data_dir_of(state);
  const Settings stored = load_settings(dir);
  Settings next = given;
  // A body that does not mention the library keeps it as it is: a partial
  // change must not erase every voiceprint.
  if (!library_given) next.library = stored.library;
  try {
    // Erases only on the step from on to off. Saving "off" again, or any change while the library
    // stays on, leaves the voice data alone.
    if (stored.library && !next.library) {
      // Erase before saving: a failed erase leaves the switch on, so the
      // same request can be sent again.
      check_settings(next);
      on_blocking([dir] { return library::forget_voice_data(dir); });
    }
    save_settings(dir, next);
  } catch (const std::exception& e) {
    return error_response(e);
  }
  return json_response({{"settings", settings_to_json(next)}});
}

// ---------------------------------------------------------------- routes

void add_read_routes(http::Router& read, const AppState& state) {
  // The handlers hold a copy of `state`, since they run long after the reference passed in here
  // may have ended.
  read.get("/api/speakers", [state](http::Request&) { return list_speakers(state); });
  read.get("/api/speakers/episodes/:id",
           [state](http::Request& req) { return episode_speakers(state, req.capture("id")); });
}

void add_write_routes(http::Router& write, const AppState& state) {
  write.post("/api/speakers/episodes/:id/:cluster/confirm", [state](http::Request& req) {
    // The path is read before the body, so a bad cluster number is refused whatever the body
    // holds.
    const std::int64_t cluster = path_i64(req, "cluster");
    auto body = http::json_body<PersonBody>(req);
    return confirm_speaker(state, req.capture("id"), cluster, std::move(body));
  });
  write.post("/api/speakers/episodes/:id/:cluster/reject", [state](http::Request& req) {
    const std::int64_t cluster = path_i64(req, "cluster");
    return reject_speaker(state, req.capture("id"), cluster);
  });
  write.put("/api/speakers/persons/:id", [state](http::Request& req) {
    // Here :id is a person's number; in the episode routes the same name stands for the episode's
    // text id, which is passed on unparsed.
    const std::int64_t id = path_i64(req, "id");
    auto body = http::json_body<PersonBody>(req);
    return update_person(state, id, std::move(body));
  });
  write.post("/api/speakers/persons/:id/forget", [state](http::Request& req) {
    const std::int64_t id = path_i64(req, "id");
    return forget_person(state, id);
  });
  write.put("/api/speakers/settings", [state](http::Request& req) {
    const auto settings = http::json_body<Settings>(req);
    // json_body has read the body as one JSON object already.
    const bool library_given = nlohmann::json::parse(req.body()).contains("library");
    return put_settings(state, settings, library_given);
  });
  write.post("/api/speakers/forget-all", [state](http::Request&) { return forget_all(state); });
}

}  // namespace quillfen::speakers::api
