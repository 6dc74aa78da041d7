// The crowd service's two sends, their replies and refusals, and the rows of
// the submissions ledger.
#include <fmt/format.h>

#include "contrib.h"
#include "platform/json.h"
#include "platform/text_utf8.h"
#include "spool.h"

namespace quillfen::contrib {

namespace {

constexpr std::string_view kContribLabel = "POST /contrib";
constexpr std::string_view kFingerprintLabel = "POST /contrib/fingerprint";

// The pointer aims into `object`, so a caller copies the string before the JSON value goes away.
// Null covers a non-object, a missing key and a value of another type alike: {"id": 42} gives null
// for "id".
const std::string* string_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// The reply to a send: its text when 2xx, else the refusal. The text is read
// whatever the status; a body that could not be read is empty.
std::string sent(const DeviceClient& client, std::string_view path, std::string_view label, const std::string& body) {
  http::ClientRequest req = client.request("POST", path);
  req.json(body);
  const device::Reply reply = client.send(req, label);
  std::string text = utf8::lossy(reply.body);
  // The refusal is thrown as a ContribRefusal because failure_status picks its status by that
  // type.
  if (!reply.success()) throw crowd_error(label, reply.status, text);
  return text;
}

// Runs only on a 2xx text, so a throw here means the service answered success with a body that is
// not JSON; failure_status turns that into "error", not "blocked".
nlohmann::json decoded(std::string_view label, std::string_view text) {
  return with_context(fmt::format("decoding the reply to {}", label), [&] { return json::parse(text); });
}

}  // namespace

ContribRefusal crowd_error(std::string_view what, int status, std::string_view body) {
  std::optional<std::string> code;
  try {
    const nlohmann::json parsed = json::parse(body);
    // Copied here because `parsed`, which owns the string, ends with the try block.
    if (const std::string* c = string_member(parsed, "code")) code = *c;
  } catch (const std::exception&) {
    // A body that is not JSON simply has no code.
  }
  return ContribRefusal(std::string(what), static_cast<std::uint16_t>(status), std::move(code),
                        device::body_excerpt(body));
}

nlohmann::json decode_contrib_reply(std::string_view text) { return decoded(kContribLabel, text); }
nlohmann::json decode_fingerprint_reply(std::string_view text) { return decoded(kFingerprintLabel, text); }

std::string failure_status(const std::exception& failure) {
  // Failures of any other type, such as a reply that would not parse, skip this block and end as
  // "error".
  if (const auto* refusal = dynamic_cast<const ContribRefusal*>(&failure)) {
    // Tested before the status, so this code blocks even with a 429 or a 500.
    if (refusal->code() == "private_feed_sharing_off") return "blocked";
    // Without that code the number decides: 422 gives "blocked", while 401, 429 and 503 give
    // "error".
    const int s = refusal->status();
    // A stale login (401) says nothing about the material: the account
    // takes a fresh one and the send may pass later.
    if (s >= 400 && s <= 499 && s != 401 && s != 408 && s != 429) return "blocked";
  }
  return "error";
}

ContributionReply send_contribution(const DeviceClient& client, const std::string& body) {
  // The text returned by sent() lives until this whole statement ends, which keeps the string_view
  // passed to the decoder valid.
  const nlohmann::json reply = decode_contrib_reply(sent(client, "/contrib", kContribLabel, body));
  ContributionReply out;
  if (const std::string* id = string_member(reply, "id")) out.id = *id;
  // A reply that is valid JSON but no object, such as [], leaves the id empty and the status at
  // its default "pending".
  if (const std::string* status = string_member(reply, "status")) out.status = *status;
  return out;
}

std::optional<std::string> send_fingerprint(const DeviceClient& client, const std::string& body) {
  const nlohmann::json reply = decode_fingerprint_reply(sent(client, "/contrib/fingerprint", kFingerprintLabel, body));
  if (const std::string* id = string_member(reply, "id")) return *id;
  return std::nullopt;
}

// ===========================================================================
// The ledger

CrowdSubmission submitted_row(std::string_view kind, std::optional<std::string> contribution_id,
                              std::string_view status) {
  // The status is stored as given; submit_kind passes on the service's own word.
  return {std::string(kind), std::string(status), std::move(contribution_id), std::nullopt};
}

CrowdSubmission error_row(std::string_view kind, const std::exception& failure) {
  return {std::string(kind), "error", std::nullopt, std::string(failure.what())};
}

CrowdSubmission blocked_row(std::string_view kind, const std::exception& failure) {
  return {std::string(kind), "blocked", std::nullopt, std::string(failure.what())};
}

CrowdSubmission skipped_row(std::string_view kind, std::string reason) {
  return {std::string(kind), "skipped", std::nullopt, std::move(reason)};
}

// submit_kind calls this inside the try block around its send. If a failed write threw, its catch
// would report a contribution that had gone out as failed.
CrowdSubmission record(const SharedSpool& spool, std::string_view episode_id, CrowdSubmission row) {
  try {
    spool.with([&](Spool& s) {
      spool::upsert_crowd_submission(s, episode_id, row.kind, row.contribution_id, row.status, row.error);
    });
  } catch (const std::exception&) {
    // The outcome stands whether or not the ledger took it.
  }
  return row;
}

std::vector<CrowdSubmission> record_held_back(const SharedSpool& spool, std::string_view episode_id,
                                              const std::vector<std::string_view>& kinds, std::string_view reason) {
  std::vector<CrowdSubmission> rows;
  rows.reserve(kinds.size());
  // Each row is written by its own record() call, so the lock is taken once per kind and one
  // failed write does not stop the rest.
  for (std::string_view kind : kinds)
    rows.push_back(record(spool, episode_id, skipped_row(kind, fmt::format("held back: {}", reason))));
  return rows;
}

nlohmann::json outcome_json(const CrowdSubmission& row) {
  nlohmann::json out{{"kind", row.kind}, {"status", row.status}};
  if (row.contribution_id) out["id"] = *row.contribution_id;
  // A skipped row keeps its reason in this field, so "error" also appears for kinds that were held
  // back without any failure.
  if (row.error) out["error"] = *row.error;
  return out;
}

}  // namespace quillfen::contrib
