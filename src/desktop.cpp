/*
 * Recognises a running daemon by its status reply and turns a listen text into the address to
 * open. The functions share no state: the caller hands the client and the base address to the
 * probe.
 */
#include "desktop.h"

#include <nlohmann/json.hpp>

#include "config.h"
#include "platform/error.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "setup.h"

namespace quillfen::desktop {

bool fetch_launch_status(const http::Client& client, std::string_view base) {
  nlohmann::json doc;
  try {
    const http::ClientResponse reply = client.send(http::ClientRequest("GET", std::string(base) + "/api/status"));
    if (reply.status < 200 || reply.status > 299) return false;
    doc = json::parse(reply.body);
  } catch (const std::exception&) {
    return false;
  }
  if (!doc.is_object()) return false;
  if (auto product = doc.find("product"); product != doc.end() && *product == "Tavro by Quillfen") return true;
  // Without the product text all three members must fit.
  // {"mode":"phone","compiled":[],"backendReady":false} is accepted, since backendReady has to be
  // a boolean but not true.
  auto mode = doc.find("mode");
  auto compiled = doc.find("compiled");
  auto ready = doc.find("backendReady");
  return mode != doc.end() && (*mode == "phone" || *mode == "account") && compiled != doc.end() &&
         compiled->is_array() && ready != doc.end() && ready->is_boolean();
}

http::Client probe_client() { return config::http_client_builder().timeout(kProbeTimeout).no_redirects().build(); }

std::string dashboard_url(std::string_view listen) {
  constexpr std::string_view kInvalid = "invalid dashboard listen address";
  setup::ListenAddress address;
  try {
    address = setup::parse_listen_address(listen);
  } catch (const std::exception& e) {
    throw Error(std::string(kInvalid), e);
  }
  // Tested before loopback, so an address that fails both tests is reported for its port.
  if (address.port == 0) throw Error(std::vector<std::string>{std::string(kInvalid), "port 0 names no fixed address"});
  if (!address.loopback) throw Error("Desktop launch requires a loopback --listen address");
  return "http://" + address.text();
}

}  // namespace quillfen::desktop
