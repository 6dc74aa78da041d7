// The crowd guidelines on the dashboard's Sharing page: the current version
// beside the stored acceptance, and the owner's acceptance of one version.
#include <chrono>

#include <nlohmann/json.hpp>

#include "api.h"
#include "api_bodies.h"
#include "config.h"
#include "contrib.h"
#include "device.h"

namespace quillfen::api {

namespace {

constexpr std::string_view kNeedsAccount = "Crowd sharing needs this Tavro paired to a Quillfen account.";

// The document's version text; any other type or none is "".
std::string version_of(const nlohmann::json& doc) {
  if (!doc.is_object()) return {};
  auto it = doc.find("version");
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t unix_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which is recorded as 0.
  return secs < 0 ? 0 : secs;
}

}  // namespace

config::GuidelinesAcceptance record_guidelines_acceptance(const std::filesystem::path& data_dir,
                                                          std::string_view version) {
  // The same record is written and returned, so the answer shows the very time that was stored. It
  // replaces an earlier acceptance.
  config::GuidelinesAcceptance stored{std::string(version), unix_now()};
  config::modify_settings(data_dir, [&](config::Settings& s) { s.crowd_guidelines = stored; });
  return stored;
}

http::Response get_crowd_guidelines(const AppState& state) {
  const auto stored = contrib::accepted_guidelines(*state.config);
  const DeviceClient client = device::client_for_pairing(*state.config);
  // Without an account pairing the guidelines are not requested; the answer is a normal one with
  // available false and the stored acceptance still shown.
  if (client.kind() != device::TargetKind::Account) {
    return http::json(
        {{"accepted", guidelines_acceptance_to_json(stored)}, {"available", false}, {"note", kNeedsAccount}});
  }
  nlohmann::json doc;
  try {
    doc = client.crowd_guidelines();
  } catch (const std::exception& e) {
    return internal_error(e);
  }
  const std::string version = version_of(doc);
  nlohmann::json markdown;
  bool account_accepted = false;
  if (doc.is_object()) {
    if (auto m = doc.find("markdown"); m != doc.end()) markdown = *m;
    // The type is tested before get<bool>, which throws on a value of another type; anything but a
    // true boolean counts as not accepted.
    auto a = doc.find("accepted");
    account_accepted = a != doc.end() && a->is_boolean() && a->get<bool>();
  }
  // needsAcceptance compares the acceptance stored here with the current version: stored "1"
  // against "2" gives true, even if accountAccepted is true. Markdown stays null when the document
  // has none.
  return http::json({{"accepted", guidelines_acceptance_to_json(stored)},
                     {"accountAccepted", account_accepted},
                     {"available", true},
                     {"markdown", std::move(markdown)},
                     {"needsAcceptance", !stored || stored->version != version},
                     {"version", version}});
}

http::Response accept_crowd_guidelines(const AppState& state, http::Request& req) {
  const auto body = http::json_body<AcceptGuidelines>(req);
  const DeviceClient client = device::client_for_pairing(*state.config);
  if (client.kind() != device::TargetKind::Account) return http::json({{"error", kNeedsAccount}}, 400);
  std::string current;
  try {
    current = version_of(client.crowd_guidelines());
  } catch (const std::exception& e) {
    return internal_error(e);
  }
  // A document without a version text yields "", which an empty version in the body would match,
  // so that case is refused first. A body of "1" while "2" is current also gets the 409, with
  // currentVersion "2".
  if (current.empty() || body.version != current) {
    return http::json({{"currentVersion", current},
                       {"error", "Those are not the current community guidelines; reload and review them again."}},
                      409);
  }
  config::GuidelinesAcceptance stored;
  try {
    // Stored here before the account is told; if this fails, the account hears nothing.
    stored = record_guidelines_acceptance(state.config->data_dir, body.version);
  } catch (const std::exception& e) {
    return internal_error(e);
  }
  nlohmann::json account_error;
  try {
    // A failure here does not undo the stored acceptance: the answer is still a success, with
    // accountRecorded false and the reason in accountError.
    contrib::accept_guidelines(client, body.version);
  } catch (const std::exception& e) {
    account_error = e.what();
  }
  return http::json({{"accepted", guidelines_acceptance_to_json(stored)},
                     {"accountError", account_error},
                     {"accountRecorded", account_error.is_null()}});
}

}  // namespace quillfen::api
