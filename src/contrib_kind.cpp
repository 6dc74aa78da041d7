// One kind of one episode's results: the checks that keep it here, its body,
// the send and its ledger row.
#include <cmath>

#include <fmt/format.h>

#include "contrib.h"
#include "platform/json.h"
#include "platform/log.h"
#include "speakers/privacy.h"
#include "spool.h"

namespace quillfen::contrib {

namespace {

constexpr std::string_view kTarget = "quillfen::contrib";

bool needs_language(std::string_view kind) { return kind == "transcript" || kind == "chapters"; }

// The fingerprint's id when the episode's "fingerprint" row holds one; a
// ledger that cannot be read links nothing.
std::optional<std::string> fingerprint_link(const SharedSpool& spool, std::string_view episode_id) {
  try {
    const auto rows = spool.with([&](Spool& s) { return spool::crowd_submissions(s, episode_id); });
    for (const auto& row : rows) {
      if (row.kind == "fingerprint") return row.contribution_id;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

std::variant<std::string, CrowdSubmission> contribution_text(const SharedSpool& spool, KindContribution& input) {
  const CrowdResult& result = *input.result;
  // 1-3. What keeps the kind here before any body is built.
  if (input.nothing_to_share) return skipped_row(input.kind, std::string(kNothingToShare));
  if (needs_language(input.kind) && !result.language) return skipped_row(input.kind, std::string(kNoLanguage));
  if (input.context && !kind_allowed(*input.context, input.kind)) {
    return skipped_row(input.kind, fmt::format("{}: sharing from this private feed is off in your Quillfen settings",
                                               input.kind));
  }
  // 4. The body; the payload moves in, as it may be large.
  nlohmann::json body = nlohmann::json::object();
  body["episodeGuid"] = input.crowd_key;
  body["kind"] = input.kind;
  body["payload"] = std::move(input.payload);
  body["audioDuration"] = std::isfinite(result.audio_duration) ? nlohmann::json(result.audio_duration) : nlohmann::json();
  body["origin"] = "companion";
  if (result.audio_sha256) body["audioSha256"] = *result.audio_sha256;
  if (needs_language(input.kind)) body["language"] = *result.language;
  // 5. The link to the fingerprint sent before.
  if (auto link = fingerprint_link(spool, input.episode_id)) body["fingerprintId"] = std::move(*link);
  // 6. Private-feed material is marked, and never carries the feed itself.
  if (input.context) {
    body["feedIsPrivate"] = true;
    body["privateFeedId"] = input.context->subscription_id;
  }
  std::string text = json::dump(body);
  if (carries_private_material(input.context, body, &text)) return skipped_row(input.kind, std::string(kPrivateMaterial));
  // 7. No biometric data leaves the machine.
  try {
    speakers::privacy::refuse_biometric_payload("crowd contribution", body);
  } catch (const speakers::privacy::BiometricPayloadRefused& e) {
    return blocked_row(input.kind, e);
  }
  // The payload goes back to the caller, whose copy outlives the send: a
  // large tree is then freed after the request rather than before it.
  input.payload = std::move(body["payload"]);
  return text;
}

CrowdSubmission submit_kind(const SharedSpool& spool, const DeviceClient& client, KindContribution input) {
  auto prepared = contribution_text(spool, input);
  if (auto* row = std::get_if<CrowdSubmission>(&prepared)) return record(spool, input.episode_id, std::move(*row));
  // 8-10. The send and its outcome.
  try {
    ContributionReply reply = send_contribution(client, std::get<std::string>(prepared));
    return record(spool, input.episode_id, submitted_row(input.kind, std::move(reply.id), reply.status));
  } catch (const std::exception& e) {
    log::warn(kTarget, "crowd contribution submission failed",
              {{"episode_id", input.episode_id}, {"kind", input.kind}, {"err", top_message(e)}});
    return record(spool, input.episode_id,
                  failure_status(e) == "blocked" ? blocked_row(input.kind, e) : error_row(input.kind, e));
  }
}

}  // namespace quillfen::contrib
