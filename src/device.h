// Account and device API client.
#pragma once
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json.h"

namespace quillfen::device {

// ===========================================================================
// Records: the account's devices

// One device of the account (GET /v1/devices).
struct AccountDevice {
  std::string device_id;
  std::string name;
  std::optional<std::string> platform;
  std::optional<std::string> form_factor;
  std::string connection;
  std::vector<std::string> capabilities;
  bool operator==(const AccountDevice&) const = default;
};

// One device in compact form, every key written.
std::string serialize_account_device(const AccountDevice& d);

}  // namespace quillfen::device

namespace quillfen {
using device::AccountDevice;
}

namespace quillfen::json {

template <>
struct Shape<device::AccountDevice> {
  using T = device::AccountDevice;
  static constexpr std::string_view name = "AccountDevice";
  static constexpr auto fields = std::tuple{
      json::required("deviceId", &T::device_id),      json::required("name", &T::name),
      json::optional("platform", &T::platform),       json::optional("formFactor", &T::form_factor),
      json::required("connection", &T::connection),   json::defaulted("capabilities", &T::capabilities)};
};

}  // namespace quillfen::json
