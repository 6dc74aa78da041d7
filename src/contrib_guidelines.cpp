// The owner's stored acceptance of the crowd's community guidelines, and the
// gate that compares it with the guidelines the service names now.
#include <fmt/format.h>

#include "config_runtime.h"
#include "contrib.h"
#include "platform/json.h"
#include "platform/text_utf8.h"

namespace quillfen::contrib {

namespace {

constexpr std::string_view kAcceptLabel = "POST /contrib/guidelines/accept";

}  // namespace

std::optional<config::GuidelinesAcceptance> accepted_guidelines(const config::Config& config) {
  try {
    return config::load_settings(config.data_dir).crowd_guidelines;
  } catch (const std::exception&) {
    // Not readable counts as not accepted: nothing is shared on a guess.
    return std::nullopt;
  }
}

void accept_guidelines(const DeviceClient& client, std::string_view version) {
  http::ClientRequest req = client.request("POST", "/contrib/guidelines/accept");
  req.json(json::dump(nlohmann::json{{"version", std::string(version)}}));
  const device::Reply reply = client.send(req, kAcceptLabel);
  if (reply.success()) return;
  throw Error(fmt::format("{} → {}: {}", kAcceptLabel, device::status_text(reply.status),
                          device::body_excerpt(utf8::lossy(reply.body))));
}

void guidelines_gate(const config::Config& config, const DeviceClient& client) {
  with_context("community guidelines gate", [&] {
    // 1. The acceptance may have gone since the entry checks.
    const auto stored = accepted_guidelines(config);
    if (!stored) {
      throw Error(
          "Tavro shares nothing with the crowd until you accept the community guidelines (dashboard → Sharing → "
          "Community guidelines). Nothing was sent.");
    }
    // 2. The service's current version.
    const nlohmann::json current = client.crowd_guidelines();
    const auto version = current.is_object() ? current.find("version") : current.end();
    if (!current.is_object() || version == current.end() || !version->is_string()) {
      throw Error(fmt::format("GET /contrib/guidelines answered with no version: {}", json::dump(current)));
    }
    const std::string& now = version->get_ref<const std::string&>();
    if (stored->version != now) {
      throw Error(fmt::format(
          "The community guidelines changed (now version {}); accept the new version on the dashboard's Sharing "
          "page. Nothing was sent.",
          now));
    }
    // 3. The account records the owner's acceptance once.
    const auto accepted = current.find("accepted");
    if (accepted != current.end() && accepted->is_boolean() && accepted->get<bool>()) return;
    with_context("sending your guidelines acceptance to the account", [&] { accept_guidelines(client, now); });
  });
}

}  // namespace quillfen::contrib
