// The client's road for finished results: transcripts and segments to the
// phone or to the account's live devices, and the account's stored copy.
#include <cmath>

#include <fmt/format.h>

#include "device.h"
#include "errors.h"
#include "platform/text_utf8.h"
#include "segments.h"
#include "speakers/privacy.h"
#include "spool.h"
#include "transcript.h"
#include "worker.h"

namespace quillfen::device {

namespace {

// NaN, infinity, zero and negatives count as no duration, so callers leave the member out of the
// body.
std::optional<double> usable_duration(std::optional<double> d) {
  if (d && std::isfinite(*d) && *d > 0) return d;
  return std::nullopt;
}

// Members in the order the phone's routes document them, written as one
// compact object.
std::string ordered_object(const nlohmann::json& value, std::initializer_list<std::string_view> order) {
  // nlohmann::json keeps object members sorted by name, so a plain dump would begin a transcript
  // body with audioDuration or audioSha256 rather than cues. Only names in `order` are written: a
  // member added to a body must be added to its list too, or the phone never gets it.
  std::string out = "{";
  bool first = true;
  for (std::string_view key : order) {
    auto it = value.find(std::string(key));
    if (it == value.end()) continue;
    if (!first) out += ",";
    first = false;
    out += json::dump(nlohmann::json(std::string(key)));
    out += ":";
    out += json::dump(*it);
  }
  return out + "}";
}

// A 2xx body as one JSON value, null when empty or not JSON.
nlohmann::json reply_value(const Reply& reply, std::string_view label) {
  // Converted before the status is checked, because the same text feeds the error excerpt and the
  // parser.
  const std::string text = utf8::lossy(reply.body);
  if (!reply.success()) throw Error(fmt::format("{} → {}: {}", label, status_text(reply.status), body_excerpt(text)));
  try {
    return json::parse(text);
  } catch (const std::exception&) {
    return nullptr;
  }
}

nlohmann::json encoded(std::string_view context, const std::function<nlohmann::json()>& build) {
  // Gives a failure while a body is built the name of the step it broke in, with the cause passed
  // along.
  try {
    return build();
  } catch (const std::exception& e) {
    throw Error(std::string(context), e);
  }
}

}  // namespace

// Builds one body for both pairings. A phone gets it as a PUT with ordered members; an account
// gets it as a putTranscript command for each live device granting `transcripts`. Optional members
// are left out when unknown, never sent as null.
nlohmann::json DeviceClient::put_transcript(std::string_view episode_id, const std::vector<Cue>& cues,
                                            std::string_view engine, const std::vector<Chapter>& chapters,
                                            const std::optional<std::string>& audio_sha256,
                                            const std::optional<std::string>& language,
                                            std::optional<double> audio_duration, bool dry_run) const {
  const nlohmann::json body = encoded("encoding the transcript body", [&] {
    nlohmann::json b = nlohmann::json::object();
    b["cues"] = json::to_value(cues);
    if (language) b["language"] = *language;
    if (auto d = usable_duration(audio_duration)) b["audioDuration"] = *d;
    if (audio_sha256) b["audioSha256"] = *audio_sha256;
    if (!chapters.empty()) b["chapters"] = json::to_value(chapters);
    b["source"] = "companion";
    b["engine"] = std::string(engine);
    if (dry_run) b["dry_run"] = true;
    return b;
  });
  // Placed ahead of the branch so that the check covers both the phone path and the account path
  // before either sends the body.
  speakers::privacy::refuse_biometric_payload("transcript", body);

  if (kind_ == TargetKind::Phone) {
    http::ClientRequest req =
        request("PUT", fmt::format("/episodes/{}/transcript", id_path_segment(episode_id)));
    req.json(ordered_object(body, {"cues", "language", "audioDuration", "audioSha256", "chapters", "source", "engine",
                                   "dry_run"}));
    return reply_value(send(req, "PUT transcript"), "PUT transcript");
  }
  // The last argument lets the applying device's result into the answer; put_segments passes false
  // and returns the reports alone.
  return deliver_to_devices(episode_id, body, "transcripts", "putTranscript", "transcript", true);
}

// Takes the same two roads as put_transcript, with scope `segments` and command putSegments on an
// account.
nlohmann::json DeviceClient::put_segments(std::string_view episode_id, const std::vector<Segment>& segments,
                                          const std::optional<std::string>& audio_sha256,
                                          std::optional<double> audio_duration, bool dry_run) const {
  const nlohmann::json body = encoded("encoding the segments body", [&] {
    nlohmann::json b = nlohmann::json::object();
    b["segments"] = json::to_value(segments);
    if (auto d = usable_duration(audio_duration)) b["audioDuration"] = *d;
    if (audio_sha256) b["audioSha256"] = *audio_sha256;
    if (dry_run) b["dry_run"] = true;
    return b;
  });
  if (kind_ == TargetKind::Phone) {
    http::ClientRequest req = request("PUT", fmt::format("/episodes/{}/segments", id_path_segment(episode_id)));
    req.json(ordered_object(body, {"segments", "audioDuration", "audioSha256", "dry_run"}));
    return reply_value(send(req, "PUT segments"), "PUT segments");
  }
  return deliver_to_devices(episode_id, body, "segments", "putSegments", "segments", false);
}

nlohmann::json DeviceClient::deliver_to_devices(std::string_view episode_id, const nlohmann::json& body,
                                                std::string_view scope, std::string_view command,
                                                std::string_view what, bool merge_result) const {
  // Liveness and the grant are settled once, from one device list, and the loop then visits that
  // list in order.
  const std::vector<AccountDevice> live = live_devices_granting(devices(), scope);
  if (live.empty()) throw Error(fmt::format("no live device on this account grants `{}`", scope));
  const nlohmann::json params = {{"episodeID", std::string(episode_id)}};
  nlohmann::json reports = nlohmann::json::array();
  bool applied = false;
  nlohmann::json kept;  // the first applied device's non-null result
  for (const AccountDevice& d : live) {
    nlohmann::json report = {{"deviceId", d.device_id}, {"name", d.name}};
    // Each device has its own try, so one that fails is recorded as an error and the next is still
    // asked. With one device applied and one throwing, the call succeeds and returns two reports.
    try {
      const Outcome outcome = run_command(command, params, body, d.device_id);
      report["status"] = outcome.status;
      if (outcome.status == "applied") {
        applied = true;
        if (merge_result && kept.is_null() && !outcome.result.is_null()) kept = outcome.result;
      }
    } catch (const std::exception& e) {
      report["status"] = "error";
      report["detail"] = std::string(e.what());
    }
    reports.push_back(std::move(report));
  }
  // Throws only when not one device applied the body; the text carries each device's report.
  if (!applied) throw Error(fmt::format("no device applied the {}: {}", what, json::dump(reports)));
  nlohmann::json reply = {{"devices", reports}};
  // A kept result that is not an object has no members to merge and is dropped, leaving `devices`
  // alone in the answer.
  if (kept.is_object()) {
    for (auto it = kept.begin(); it != kept.end(); ++it) reply[it.key()] = it.value();
  }
  return reply;
}

// No value means either that this is not an account pairing or that the service answered 404.
// Other statuses outside 2xx throw, so a caller can tell "nothing stored" from a failed lookup.
std::optional<nlohmann::json> DeviceClient::account_result(std::string_view episode_id,
                                                           const std::optional<std::string>& audio_sha256) const {
  if (kind_ != TargetKind::Account) return std::nullopt;
  std::string path = fmt::format("/v1/companions/results/{}", id_path_segment(episode_id));
  if (audio_sha256) path += "?audioSha256=" + encode_path_segment(*audio_sha256);
  const Reply reply = send(request("GET", path), "account result lookup");
  if (reply.status == 404) return std::nullopt;
  if (!reply.success()) throw Error("account result lookup failed");
  return decode_reply("the account result", [&] { return json::parse(reply.body); });
}

nlohmann::json DeviceClient::put_account_result(std::string_view episode_id, const nlohmann::json& document) const {
  if (kind_ != TargetKind::Account) throw Error("account result requires account mode");
  // Ahead of the request, so a throw here stops the document from being sent.
  speakers::privacy::refuse_biometric_payload("account result", document);
  http::ClientRequest req = request("PUT", fmt::format("/v1/companions/results/{}", id_path_segment(episode_id)));
  req.json(json::dump(document));
  return reply_value(send(req, "PUT account result"), "PUT account result");
}

// Sends the same PUT as put_account_result but builds the document itself and returns the warnings
// found in the reply.
std::vector<std::string> DeviceClient::upload_account_result(const JobResult& result,
                                                             const std::vector<nlohmann::json>& stage_rows) const {
  if (kind_ != TargetKind::Account) throw Error("account result requires account mode");
  const nlohmann::json document = worker::account_result_document(result, stage_rows);
  speakers::privacy::refuse_biometric_payload("account result", document);
  http::ClientRequest req =
      request("PUT", fmt::format("/v1/companions/results/{}", id_path_segment(result.job.episode_id)));
  req.json(json::dump(document));
  const Reply reply = send(req, "PUT account result");
  const std::string text = utf8::lossy(reply.body);
  if (reply.success()) {
    try {
      return worker::warning_texts(json::parse(text));
    } catch (const std::exception&) {
      // The PUT has already succeeded at this point, so an unreadable reply costs only the
      // warnings, not the upload.
      return {};
    }
  }
  // A 4xx gets its own exception type with the status inside, so a caller can tell a refused
  // document from a 5xx or other failure: 413 lands here, 503 below.
  if (reply.status >= 400 && reply.status < 500) {
    throw AccountResultHttpError(static_cast<std::uint16_t>(reply.status), body_excerpt(text));
  }
  throw Error(fmt::format("PUT account result → {}: {}", status_text(reply.status), body_excerpt(text)));
}

}  // namespace quillfen::device
